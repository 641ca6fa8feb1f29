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

# Test builds of a small program on the GTK shell that carries the updater as
# the program does, trusting the key and certificates the e2e test names: one
# as it is and one stating the next version (the package the test publishes).
# The ThreadSanitizer build runs no e2e tests, so it builds neither.
if(NOT VANTO_SANITIZE STREQUAL "thread")
  foreach(variant IN ITEMS current next)
    add_executable(vanto_update_app_${variant} ${PROJECT_SOURCE_DIR}/tests/fixtures/updateservice/update_app_main.cpp)
    vanto_target_defaults(vanto_update_app_${variant})
    target_link_libraries(vanto_update_app_${variant} PRIVATE vanto_gtk)
  endforeach()
  target_compile_definitions(vanto_update_app_next PRIVATE VANTO_TEST_APP_VERSION="0.1.0-build.12")
endif()

if(TARGET e2e_update)
  target_sources(e2e_update PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
  target_include_directories(e2e_update PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_update PRIVATE X11)
  add_dependencies(e2e_update vanto_update_app_current vanto_update_app_next)
  target_compile_definitions(e2e_update PRIVATE
    VANTO_UPDATE_APP="$<TARGET_FILE:vanto_update_app_current>"
    VANTO_UPDATE_APP_NEXT="$<TARGET_FILE:vanto_update_app_next>")
endif()
