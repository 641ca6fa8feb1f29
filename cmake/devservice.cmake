# The dev service: a local stand-in for the web app's device API, used by the
# unit and e2e tests. Its library part is globbed into vanto_test_support; the
# executable (for e2e tests) is built here.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(vanto_test_support PUBLIC PkgConfig::HTTPLIB)

add_executable(vanto_devservice ${PROJECT_SOURCE_DIR}/tests/fixtures/devservice/devservice_main.cpp)
vanto_target_defaults(vanto_devservice)
target_link_libraries(vanto_devservice PRIVATE vanto_test_support)
