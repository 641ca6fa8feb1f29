# The dev service: a local stand-in for the web app's device API, used by the
# unit and e2e tests. Its library part is globbed into vanto_test_support; the
# executable (for e2e tests) is built here.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(vanto_test_support PUBLIC PkgConfig::HTTPLIB)

add_executable(vanto_devservice ${PROJECT_SOURCE_DIR}/tests/fixtures/devservice/devservice_main.cpp)
vanto_target_defaults(vanto_devservice)
target_link_libraries(vanto_devservice PRIVATE vanto_test_support)

# The dev service's own test also runs the executable.
if(TARGET unit_devservice)
  add_dependencies(unit_devservice vanto_devservice)
  target_compile_definitions(unit_devservice PRIVATE VANTO_DEVSERVICE_EXE="$<TARGET_FILE:vanto_devservice>")
endif()
