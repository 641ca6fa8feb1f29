# The dev service: a local stand-in for the web app's device API, used by make
# run and by the unit and e2e tests. Its library, linked into vanto_test_support,
# needs nothing of the test helpers, so make run builds the executable alone.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
file(GLOB VANTO_DEVSERVICE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/devservice/*.cpp)
list(FILTER VANTO_DEVSERVICE_SOURCES EXCLUDE REGEX "_main\\.cpp$")
add_library(vanto_devservice_lib STATIC ${VANTO_DEVSERVICE_SOURCES})
vanto_target_defaults(vanto_devservice_lib)
target_include_directories(vanto_devservice_lib PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(vanto_devservice_lib PRIVATE VANTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(vanto_devservice_lib PUBLIC vanto_core PkgConfig::HTTPLIB)
target_link_libraries(vanto_test_support PUBLIC vanto_devservice_lib)

add_executable(vanto_devservice ${PROJECT_SOURCE_DIR}/tests/fixtures/devservice/devservice_main.cpp)
vanto_target_defaults(vanto_devservice)
target_link_libraries(vanto_devservice PRIVATE vanto_devservice_lib)

# The dev service's own test also runs the executable.
if(TARGET unit_devservice)
  add_dependencies(unit_devservice vanto_devservice)
  target_compile_definitions(unit_devservice PRIVATE VANTO_DEVSERVICE_EXE="$<TARGET_FILE:vanto_devservice>")
endif()
