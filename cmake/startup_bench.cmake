# The bare start-up window can also show the program's own start page, whose
# files and init script it takes from the program's core library.
if(VANTO_BENCH AND TARGET bench_startup_bare)
  target_link_libraries(bench_startup_bare PRIVATE vanto_core)
endif()
