# The shell's end-to-end program reads window state from the X server directly.
if(TARGET e2e_shell_window)
  target_sources(e2e_shell_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
  target_include_directories(e2e_shell_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_shell_window PRIVATE X11)
endif()
