# The committed ctest cost data (tools/ctest-costs.txt, "name runs seconds"
# lines), read by one set of rules for the plain tree (TestCosts.cmake) and
# the sanitizer tree (TestBatches.cmake).
#
# A test's key is the MD5 of its name without gtest's "  # GetParam() = ..."
# or "  # TypeParam = ..." text (ctest finds a cost by the line's first word,
# so never by such a name) and without the characters []; on which CMake's
# lists split or join.
function(bc_cost_key out name)
  string(REGEX REPLACE "  # (GetParam\\(\\)|TypeParam) = .*$" "" base "${name}")
  string(REGEX REPLACE "[][;]" "" base "${base}")
  string(MD5 key "${base}")
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# bc_read_costs(<file>): sets, in the caller's scope, bc_cost_<key> to the
# seconds of each test's line (the last one wins) and bc_cost_plain to the
# names of the lines without a parameter text. Nothing when the file is
# missing; lines of other forms (ctest's "---" and the failed tests after it)
# are passed over.
function(bc_read_costs file)
  set(plain "")
  if(EXISTS "${file}")
    # Read whole and cleaned first: a bracket would join list items.
    file(READ "${file}" text)
    string(REGEX REPLACE "[][;]" "" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^(.+) [0-9]+ ([0-9]+(\\.[0-9]*)?)$")
        set(name "${CMAKE_MATCH_1}")
        set(seconds "${CMAKE_MATCH_2}")
        bc_cost_key(key "${name}")
        set(bc_cost_${key} "${seconds}" PARENT_SCOPE)
        if(NOT name MATCHES "  # (GetParam\\(\\)|TypeParam) = ")
          list(APPEND plain "${name}")
        endif()
      endif()
    endforeach()
  endif()
  set(bc_cost_plain "${plain}" PARENT_SCOPE)
endfunction()
