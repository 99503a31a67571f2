# Included by ctest after a plain test executable's discovered tests.
# ctest takes a test's time from its cost data by the line's first word, so a
# test whose name holds a space (gtest prints a parameter it has no name for
# as "  # GetParam() = ...", often with addresses that change every run) never
# gets one: the longest parameterized sweeps started last. Such tests get the
# committed time of their name before that text as their COST.
#
# bc_costs_file: the committed cost data ("name runs seconds" lines)
# bc_costs_tests: the executable's discovered test names
if(NOT EXISTS "${bc_costs_file}")
  return()
endif()
file(STRINGS "${bc_costs_file}" bc_costs_lines REGEX "  # (GetParam\\(\\)|TypeParam) = ")
foreach(bc_line IN LISTS bc_costs_lines)
  if(bc_line MATCHES "^([^#]+)  # .* [0-9]+ ([0-9]+(\\.[0-9]*)?)$")
    string(MD5 bc_key "${CMAKE_MATCH_1}")
    set(bc_cost_${bc_key} "${CMAKE_MATCH_2}")
  endif()
endforeach()
foreach(bc_test IN LISTS bc_costs_tests)
  if(bc_test MATCHES "^([^#]+)  # ")
    string(MD5 bc_key "${CMAKE_MATCH_1}")
    if(DEFINED bc_cost_${bc_key})
      set_tests_properties("${bc_test}" PROPERTIES COST ${bc_cost_${bc_key}})
    endif()
  endif()
endforeach()
