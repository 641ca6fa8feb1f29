# The program: installing it, the benchmark helper that times its start page,
# and the end-to-end tests that run the real executable.
if(TARGET vanto-ai)
  include(GNUInstallDirs)
  install(TARGETS vanto-ai RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(VANTO_BENCH)
  add_library(bench_load_probe MODULE ${PROJECT_SOURCE_DIR}/bench/startup/load_probe.cpp)
  target_link_libraries(bench_load_probe PRIVATE PkgConfig::WEBKIT)
  set_target_properties(bench_load_probe PROPERTIES PREFIX "")
endif()

# The e2e tests of the program start the executables themselves.
foreach(test_target e2e_program e2e_program_host e2e_road)
  if(TARGET ${test_target} AND TARGET vanto-ai)
    target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp
      ${PROJECT_SOURCE_DIR}/tests/e2e/program_harness.cpp)
    target_include_directories(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
    target_link_libraries(${test_target} PRIVATE X11)
    add_dependencies(${test_target} vanto-ai vanto_devservice)
    target_compile_definitions(${test_target} PRIVATE VANTO_AI_EXE="$<TARGET_FILE:vanto-ai>"
      VANTO_DEVSERVICE_EXE="$<TARGET_FILE:vanto_devservice>")
  endif()
endforeach()

# make run's script, run from make on a terminal of the test's own.
if(TARGET e2e_run_script AND TARGET vanto-ai)
  add_dependencies(e2e_run_script vanto-ai vanto_devservice)
  target_compile_definitions(e2e_run_script PRIVATE VANTO_BUILD_DIR="${PROJECT_BINARY_DIR}")
endif()

# make run's build needs none of the test packages.
if(TARGET vanto-ai)
  add_test(NAME unit_run_build COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check-run-build ${PROJECT_SOURCE_DIR})
  set_tests_properties(unit_run_build PROPERTIES LABELS unit)
endif()

# make install into a throwaway DESTDIR, then make uninstall's script, checked.
if(TARGET vanto-ai)
  add_test(NAME unit_install
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check-install ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(unit_install PROPERTIES LABELS unit)
endif()
