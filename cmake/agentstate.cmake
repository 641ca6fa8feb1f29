# Fuzz builds: instrument the core library for coverage too, so the fuzzers
# see the branches of the code they drive and not only of their own file.
if(VANTO_FUZZ)
  target_compile_options(vanto_core PRIVATE -fsanitize=fuzzer-no-link)
endif()
