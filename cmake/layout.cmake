# The layers of src/: no include runs from a lower layer back up to a higher one.
add_test(NAME unit_layers COMMAND ${PROJECT_SOURCE_DIR}/tests/layout/check-layers ${PROJECT_SOURCE_DIR})
set_tests_properties(unit_layers PROPERTIES LABELS unit)
