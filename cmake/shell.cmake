# The shell's end-to-end program reads window state from the X server directly.
if(TARGET e2e_shell_window)
  target_sources(e2e_shell_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
  target_include_directories(e2e_shell_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_shell_window PRIVATE X11)
endif()

# Start-up benchmark: the same page in a window of the shell and in a bare
# WebKitGTK window (bench/startup/run.sh runs and compares them).
if(VANTO_BENCH)
  add_executable(bench_startup_shell ${PROJECT_SOURCE_DIR}/bench/startup/startup_shell.cpp)
  vanto_target_defaults(bench_startup_shell)
  target_link_libraries(bench_startup_shell PRIVATE vanto_gtk)
  add_executable(bench_startup_bare ${PROJECT_SOURCE_DIR}/bench/startup/startup_bare.cpp)
  vanto_target_defaults(bench_startup_bare)
  target_link_libraries(bench_startup_bare PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
endif()
