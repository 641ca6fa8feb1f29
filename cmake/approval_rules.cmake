# The approval rules test drives the real approval window as a person would,
# with xdotool, and reads it from the X server, like the approval attacks test.
if(TARGET e2e_approval_rules)
  target_sources(e2e_approval_rules PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/page_driver.cpp)
  target_include_directories(e2e_approval_rules PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
  target_link_libraries(e2e_approval_rules PRIVATE X11)
endif()
