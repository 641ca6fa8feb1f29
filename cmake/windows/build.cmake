# The Windows build: the OS layer, the command runner and the token file with
# their tests, cross-built with mingw-w64 (toolchain.cmake) and run under wine.
# The rest of the program needs libraries that have no Windows build here
# (GTK, WebKit, libcurl, libsecret, libidn2, PCRE2) and a Windows web view.
#
# Included from the top-level CMakeLists.txt, which returns right after.

set(VANTO_WINDOWS_DEFINITIONS UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
set(VANTO_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2 -Werror)

# Header-only nlohmann-json from the build machine: only its own folder is put
# on the include path, never /usr/include (the Linux C library's headers).
set(VANTO_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/system-headers)
file(MAKE_DIRECTORY ${VANTO_WINDOWS_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${VANTO_WINDOWS_HEADERS}/nlohmann SYMBOLIC)
add_library(vanto_windows_json INTERFACE)
target_include_directories(vanto_windows_json SYSTEM INTERFACE ${VANTO_WINDOWS_HEADERS})

set(VANTO_WINDOWS_SOURCES
  src/agent/log.cpp
  src/agent/shell.cpp
  src/agent/token_file.cpp
  src/platform/os/command_line.cpp
  src/platform/os/computer_win.cpp
  src/platform/os/files_win.cpp
  src/platform/os/folders_win.cpp
  src/platform/os/paths.cpp
  src/platform/os/paths_win.cpp
  src/platform/os/process_win.cpp
  src/platform/os/protect_win.cpp
  src/platform/os/win_text_win.cpp
  src/platform/text/utf16.cpp
  src/platform/text/utf8.cpp)
list(TRANSFORM VANTO_WINDOWS_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(vanto_windows STATIC ${VANTO_WINDOWS_SOURCES})
target_compile_options(vanto_windows PRIVATE ${VANTO_WARNINGS})
target_compile_definitions(vanto_windows PUBLIC ${VANTO_WINDOWS_DEFINITIONS})
target_include_directories(vanto_windows PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vanto_windows PUBLIC vanto_windows_json crypt32 shell32 ole32 uuid)

# googletest from its source, built with the same compilers.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The tests run under wine through the emulator, in a prefix of this build's own.
set(VANTO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${VANTO_WINE_PREFIX})

enable_testing()
include(GoogleTest)

# tests/windows/*_test.cpp and the portable unit tests that also hold on
# Windows, one executable each, with the helpers of tests/windows/support and
# its main(), which also makes the executable a helper program for the tests.
file(GLOB VANTO_WINDOWS_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*_test.cpp)
list(APPEND VANTO_WINDOWS_TESTS ${PROJECT_SOURCE_DIR}/tests/unit/utf16_test.cpp)
file(GLOB VANTO_WINDOWS_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/support/*.cpp)
set(VANTO_WINDOWS_TEST_MAIN ${PROJECT_SOURCE_DIR}/tests/windows/support/main.cpp)
list(REMOVE_ITEM VANTO_WINDOWS_TEST_SUPPORT ${VANTO_WINDOWS_TEST_MAIN})
add_library(vanto_windows_test_support STATIC ${VANTO_WINDOWS_TEST_SUPPORT})
target_compile_options(vanto_windows_test_support PRIVATE ${VANTO_WARNINGS})
target_include_directories(vanto_windows_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/windows)
target_link_libraries(vanto_windows_test_support PUBLIC vanto_windows GTest::gtest)

foreach(f ${VANTO_WINDOWS_TESTS})
  get_filename_component(name ${f} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${name})
  set(target windows_${name})
  add_executable(${target} ${f} ${VANTO_WINDOWS_TEST_MAIN})
  target_compile_options(${target} PRIVATE ${VANTO_WARNINGS})
  target_link_libraries(${target} PRIVATE vanto_windows_test_support)
  # Listed when ctest starts, through wine; a new prefix takes a while to make.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180
    PROPERTIES LABELS windows FIXTURES_REQUIRED wine TIMEOUT 300)
endforeach()

# Stops this prefix's wine session once the tests are done (by prefix, never by name).
add_test(NAME windows_wine_stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine-stop.sh ${VANTO_WINE_PREFIX})
set_tests_properties(windows_wine_stop PROPERTIES LABELS windows FIXTURES_CLEANUP wine)
