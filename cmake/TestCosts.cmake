# Included by ctest after a plain test executable's discovered tests.
# ctest takes a test's time from its cost data by the line's first word, so a
# test whose name holds a space (gtest prints a parameter it has no name for
# as "  # GetParam() = ...", often with addresses that change every run) never
# gets one: the longest parameterized sweeps started last. Such tests get the
# committed time of their name before that text as their COST.
#
# bc_costs_file: the committed cost data ("name runs seconds" lines)
# bc_costs_tests: the executable's discovered test names
include("${CMAKE_CURRENT_LIST_DIR}/CostData.cmake")
bc_read_costs("${bc_costs_file}")
foreach(bc_test IN LISTS bc_costs_tests)
  if(bc_test MATCHES "  # (GetParam\\(\\)|TypeParam) = ")
    bc_cost_key(bc_key "${bc_test}")
    if(DEFINED bc_cost_${bc_key})
      set_tests_properties("${bc_test}" PROPERTIES COST ${bc_cost_${bc_key}})
    endif()
  endif()
endforeach()
