# The page tests (approval window and page, start page) drive real windows as a
# person would, with xdotool, and read them from the X server.
foreach(target e2e_approval_window e2e_approval_page e2e_start_page_probe)
  if(TARGET ${target})
    target_sources(${target} PRIVATE
      ${PROJECT_SOURCE_DIR}/tests/e2e/x11_person.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/page_driver.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
    target_link_libraries(${target} PRIVATE X11)
  endif()
endforeach()
