# The release tool: signs a package with minisign and writes the release
# manifest (tools/release/release.cpp). Its test runs the built tool.
add_executable(vanto-release ${PROJECT_SOURCE_DIR}/tools/release/release.cpp)
vanto_target_defaults(vanto-release)
target_compile_definitions(vanto-release PRIVATE VANTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(vanto-release PRIVATE vanto_core)
if(TARGET unit_release)
  add_dependencies(unit_release vanto-release)
  target_compile_definitions(unit_release PRIVATE VANTO_RELEASE_TOOL="$<TARGET_FILE:vanto-release>")
endif()

# Test builds of the program for the self-update e2e test: the same program
# with tests/e2e/update_test_build.cpp linked in, which makes it trust the key
# and certificates the test names. One states the running version, the other
# the next one (the package the test publishes). The ThreadSanitizer build
# runs no e2e tests, so it builds neither.
if(TARGET vanto-ai AND NOT VANTO_SANITIZE STREQUAL "thread")
  foreach(variant IN ITEMS current next)
    add_executable(vanto-ai-updatetest-${variant} ${PROJECT_SOURCE_DIR}/src/main.cpp
      ${PROJECT_SOURCE_DIR}/tests/e2e/update_test_build.cpp)
    vanto_target_defaults(vanto-ai-updatetest-${variant})
    target_link_libraries(vanto-ai-updatetest-${variant} PRIVATE vanto_gtk)
  endforeach()
  target_compile_definitions(vanto-ai-updatetest-next PRIVATE VANTO_TEST_BUILD_VERSION="0.1.0-build.12")

  if(TARGET e2e_update)
    target_sources(e2e_update PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp
      ${PROJECT_SOURCE_DIR}/tests/e2e/program_harness.cpp)
    target_include_directories(e2e_update PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
    target_link_libraries(e2e_update PRIVATE X11)
    add_dependencies(e2e_update vanto-ai-updatetest-current vanto-ai-updatetest-next)
    target_compile_definitions(e2e_update PRIVATE
      VANTO_AI_EXE="$<TARGET_FILE:vanto-ai>"
      VANTO_UPDATE_PROGRAM="$<TARGET_FILE:vanto-ai-updatetest-current>"
      VANTO_UPDATE_PROGRAM_NEXT="$<TARGET_FILE:vanto-ai-updatetest-next>")
  endif()
endif()
