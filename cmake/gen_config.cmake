# The generated configuration: tools/gen_config turns config/app.json and every
# file of ui/ into C++ constant data compiled into vanto_core. It reruns whenever
# the configuration file or a front-end file changes (a new ui/ file re-globs).
add_executable(gen_config
  ${PROJECT_SOURCE_DIR}/tools/gen_config/main.cpp
  ${PROJECT_SOURCE_DIR}/tools/gen_config/gen_config.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/version/semver.cpp)
vanto_target_defaults(gen_config)
target_include_directories(gen_config PRIVATE ${PROJECT_SOURCE_DIR}/tools/gen_config)
target_link_libraries(gen_config PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI PkgConfig::SODIUM)

file(GLOB_RECURSE VANTO_UI_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(VANTO_GENERATED_CONFIG ${PROJECT_BINARY_DIR}/generated/app_config_generated.cpp)
add_custom_command(
  OUTPUT ${VANTO_GENERATED_CONFIG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND gen_config ${PROJECT_SOURCE_DIR}/config/app.json ${VANTO_GENERATED_CONFIG}
  DEPENDS gen_config ${PROJECT_SOURCE_DIR}/config/app.json ${VANTO_UI_FILES}
  COMMENT "Generating the application configuration from config/app.json and ui/"
  VERBATIM)
target_sources(vanto_core PRIVATE ${VANTO_GENERATED_CONFIG})

# The generator's checks are unit-tested with its code linked in.
if(TARGET unit_app_config)
  target_sources(unit_app_config PRIVATE ${PROJECT_SOURCE_DIR}/tools/gen_config/gen_config.cpp)
  target_include_directories(unit_app_config PRIVATE ${PROJECT_SOURCE_DIR}/tools/gen_config)
endif()

# The Windows resource script must compile (the Windows build compiles it for real).
find_program(VANTO_WINDRES NAMES x86_64-w64-mingw32-windres)
if(VANTO_WINDRES)
  add_test(NAME unit_windows_resources
    COMMAND ${PROJECT_SOURCE_DIR}/tools/check-windows-resources ${VANTO_WINDRES} ${PROJECT_BINARY_DIR}/windows-resources)
  set_tests_properties(unit_windows_resources PROPERTIES LABELS unit)
else()
  message(STATUS "x86_64-w64-mingw32-windres not found: the Windows resource check is skipped")
endif()

# Desktop integration on Linux: the launcher entry and the icon theme set
# (rendered by tools/make-icons).
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/config/vanto-ai.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The launcher entry passes the desktop's validator with nothing to say: no
# error, warning or hint.
find_program(VANTO_DESKTOP_FILE_VALIDATE NAMES desktop-file-validate)
if(VANTO_DESKTOP_FILE_VALIDATE)
  add_test(NAME unit_desktop_entry
    COMMAND ${VANTO_DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/config/vanto-ai.desktop)
  set_tests_properties(unit_desktop_entry PROPERTIES LABELS unit FAIL_REGULAR_EXPRESSION ".")
else()
  message(STATUS "desktop-file-validate not found: the launcher entry check is skipped")
endif()
