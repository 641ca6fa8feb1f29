# The command runner's tests start processes that try to escape a stop or a
# time-out (tests/fixtures/escape); they are plain C programs with no sanitizer.
if(TARGET unit_shell_containment)
  add_executable(escape_helper ${PROJECT_SOURCE_DIR}/tests/fixtures/escape/escape.c)
  target_compile_options(escape_helper PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(escape_helper PRIVATE -fno-sanitize=all)
  add_dependencies(unit_shell_containment escape_helper)
  target_compile_definitions(unit_shell_containment PRIVATE VANTO_ESCAPE_HELPER="$<TARGET_FILE:escape_helper>")
endif()
