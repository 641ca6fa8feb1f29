# The sign-in's end-to-end test reads window state from the X server.
if(TARGET e2e_signin_window)
  target_sources(e2e_signin_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
  target_include_directories(e2e_signin_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_signin_window PRIVATE X11)
endif()

# The sign-in through the real program starts the executable itself.
if(TARGET e2e_signin_program AND TARGET vanto-ai)
  target_sources(e2e_signin_program PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/program_harness.cpp)
  target_include_directories(e2e_signin_program PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_signin_program PRIVATE X11)
  add_dependencies(e2e_signin_program vanto-ai vanto_devservice)
  target_compile_definitions(e2e_signin_program PRIVATE VANTO_AI_EXE="$<TARGET_FILE:vanto-ai>"
    VANTO_DEVSERVICE_EXE="$<TARGET_FILE:vanto_devservice>")
endif()
