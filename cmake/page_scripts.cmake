# The agent browser's page scripts are kept as .js files in
# src/agent/page_scripts/ and compiled into vanto_core as byte strings: a
# generated header and source in the build folder (agent/page_script_files.{h,cpp}).
#
# This file plays two parts: included by the project, it adds the build rule;
# run with `cmake -P` by that rule, it writes the generated files.

set(VANTO_PAGE_SCRIPT_NAMES helpers reader click type element_info)

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: SOURCE_DIR, OUT_DIR and NAMES (a ';'-free comma list) are given.
  string(REPLACE "," ";" names "${NAMES}")
  set(header "// Generated from src/agent/page_scripts/*.js; do not edit.\n#pragma once\n\n#include <string_view>\n\n")
  string(APPEND header "namespace vanto_ai::agent::page_script_files {\n\n")
  set(source "// Generated from src/agent/page_scripts/*.js; do not edit.\n#include \"agent/page_script_files.h\"\n\n")
  string(APPEND source "namespace vanto_ai::agent::page_script_files {\n")
  foreach(name ${names})
    file(READ "${SOURCE_DIR}/${name}.js" bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Every byte as a \xNN escape, 40 bytes to a line of adjacent literals.
    set(lines "")
    set(at 0)
    while(at LESS hex_length)
      string(SUBSTRING "${bytes}" ${at} 80 chunk)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
      string(APPEND lines "    \"${chunk}\"\n")
      math(EXPR at "${at} + 80")
    endwhile()
    string(APPEND header "// src/agent/page_scripts/${name}.js\nextern const std::string_view ${name}_js;\n")
    string(APPEND source "\nconst std::string_view ${name}_js(\n${lines}    \"\", ${size});\n")
  endforeach()
  string(APPEND header "\n}  // namespace vanto_ai::agent::page_script_files\n")
  string(APPEND source "\n}  // namespace vanto_ai::agent::page_script_files\n")
  file(MAKE_DIRECTORY "${OUT_DIR}/agent")
  file(WRITE "${OUT_DIR}/agent/page_script_files.h" "${header}")
  file(WRITE "${OUT_DIR}/agent/page_script_files.cpp" "${source}")
  return()
endif()

set(VANTO_PAGE_SCRIPT_DIR ${PROJECT_SOURCE_DIR}/src/agent/page_scripts)
set(VANTO_PAGE_SCRIPT_OUT ${PROJECT_BINARY_DIR}/generated/page_scripts)
set(page_script_inputs)
foreach(name ${VANTO_PAGE_SCRIPT_NAMES})
  list(APPEND page_script_inputs ${VANTO_PAGE_SCRIPT_DIR}/${name}.js)
endforeach()
string(REPLACE ";" "," page_script_names "${VANTO_PAGE_SCRIPT_NAMES}")
add_custom_command(
  OUTPUT ${VANTO_PAGE_SCRIPT_OUT}/agent/page_script_files.h ${VANTO_PAGE_SCRIPT_OUT}/agent/page_script_files.cpp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${VANTO_PAGE_SCRIPT_DIR} -DOUT_DIR=${VANTO_PAGE_SCRIPT_OUT}
          -DNAMES=${page_script_names} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${page_script_inputs} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the agent browser's page scripts"
  VERBATIM)
target_sources(vanto_core PRIVATE ${VANTO_PAGE_SCRIPT_OUT}/agent/page_script_files.h
                                  ${VANTO_PAGE_SCRIPT_OUT}/agent/page_script_files.cpp)
target_include_directories(vanto_core PRIVATE ${VANTO_PAGE_SCRIPT_OUT})

# The agent browser's end-to-end programs share a harness and look at the X server.
foreach(target e2e_browser_pages e2e_browser_worker)
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/browser_harness.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
    target_link_libraries(${target} PRIVATE X11)
  endif()
endforeach()

# The reader's benchmark opens a window of its own.
if(TARGET bench_browser_reader)
  target_link_libraries(bench_browser_reader PRIVATE vanto_gtk)
endif()
