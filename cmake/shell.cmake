# The shell's end-to-end programs read window state from the X server directly.
foreach(shell_e2e e2e_shell_window e2e_shell_bridge)
  if(TARGET ${shell_e2e})
    target_sources(${shell_e2e} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
    target_include_directories(${shell_e2e} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
    target_link_libraries(${shell_e2e} PRIVATE X11)
  endif()
endforeach()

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

# GLib's module library asks every program to export all its symbols
# (-Wl,--export-dynamic). The web engine then binds its own copies of inline
# C++ library functions to the program's sanitizer-instrumented ones, which
# the undefined-behaviour checker reports as bad casts. Nothing here loads
# modules that look up the program's symbols, so the export is turned off.
foreach(imported PkgConfig::GTK PkgConfig::WEBKIT)
  if(TARGET ${imported})
    get_target_property(options ${imported} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${imported} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endif()
endforeach()

# The web engine also calls the program's copies of inline C++ library
# functions that any shared library defines (the linker exports those anyway).
# With the undefined-behaviour checker on, a copy built with type checks sees the
# engine's objects as of unknown type and stops the program. Programs built on
# the shell build their own sources, which come first at link time, without that
# one check, so theirs are the copies everyone uses.
if(VANTO_SANITIZE MATCHES "undefined" AND TARGET vanto_gtk)
  get_target_property(gtk_type vanto_gtk TYPE)
  if(gtk_type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(vanto_gtk INTERFACE -fno-sanitize=vptr)
  else()
    target_compile_options(vanto_gtk PUBLIC -fno-sanitize=vptr)
  endif()
endif()
