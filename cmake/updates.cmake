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
