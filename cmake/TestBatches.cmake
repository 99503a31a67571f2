# Run by ctest (script mode) before the tests of a sanitizer tree: lists the
# tests of one executable and writes the ctest file that runs them in
# batches. Under ASan every process start registers the executable's globals
# and every exit scans its memory for leaks, well over half a CPU second for
# the larger executables: a test that takes less than that pays it twice.
# A batch holds up to BATCH tests of one suite, run in one process; a test
# known to be long (its time in COSTS reaches HEAVY seconds) or named in ALLOW
# (tests CI may skip) runs alone, under its own name, as in the plain tree.
#
# -D TEST_EXE, TEST_DIR (working directory), OUT (ctest file to write),
#    COSTS (ctest cost data: "name runs seconds" lines), ALLOW (skip list),
#    TIMEOUT (a batch's limit), HEAVY (seconds), BATCH (tests per batch)
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${TEST_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${listed})")
endif()

# Long tests and allowed skips, by their ctest names. The cost data names a
# parameterized test as the plain tree's ctest does, with its
# "  # GetParam() = ..." text, which the listing below drops: such tests stay
# in their suite's batches whatever their time, as their fixtures are often
# built once per process (the NTFS power-cut base volume), and alone each
# test would build them again; their times are found by the name before
# that text. Each entry gets the cost data's time of its tests as its COST,
# so ctest starts long batches first on a fresh clone, where it has timed
# none of them yet.
include("${CMAKE_CURRENT_LIST_DIR}/CostData.cmake")
bc_read_costs("${COSTS}")
set(alone "")
foreach(name IN LISTS bc_cost_plain)
  bc_cost_key(key "${name}")
  if(bc_cost_${key} MATCHES "^([0-9]+)")
    if(CMAKE_MATCH_1 GREATER_EQUAL HEAVY)
      list(APPEND alone "${name}")
    endif()
  endif()
endforeach()
if(EXISTS "${ALLOW}")
  file(STRINGS "${ALLOW}" allow_lines)
  foreach(line IN LISTS allow_lines)
    if(line MATCHES "^([^#\t][^\t]*)\t")
      list(APPEND alone "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(script "")
set(props "TIMEOUT ${TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] WORKING_DIRECTORY [==[${TEST_DIR}]==]")
macro(emit name filter tenths)
  math(EXPR whole "${tenths} / 10")
  math(EXPR tenth "${tenths} % 10")
  string(APPEND script "add_test([==[${name}]==] [==[${TEST_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
                       "set_tests_properties([==[${name}]==] PROPERTIES ${props} COST ${whole}.${tenth})\n")
endmacro()

# The cost data's tenths of seconds of a test (0 when it has none): CMake's
# arithmetic is integer only. A function, so that its match leaves the
# caller's CMAKE_MATCH_* alone.
function(cost_of out name)
  bc_cost_key(key "${name}")
  set(tenths 0)
  if(bc_cost_${key} MATCHES "^([0-9]+)(\\.[0-9]*)?$")
    string(SUBSTRING "${CMAKE_MATCH_2}00" 1 1 tenth)
    math(EXPR tenths "${CMAKE_MATCH_1} * 10 + ${tenth}")
  endif()
  set(${out} ${tenths} PARENT_SCOPE)
endfunction()

# "Suite.*", or "Suite.* (batch k of n)" when the suite takes several.
macro(batch_name)
  if(chunks EQUAL 1)
    set(batch "${pretty_suite}.*")
  else()
    set(batch "${pretty_suite}.* (batch ${k} of ${chunks})")
  endif()
endmacro()

# One suite's collected tests (their filters, and their names for the cost
# data), in batches of BATCH.
set(suite "")
set(batch_filters "")
set(batch_names "")
macro(flush_suite)
  list(LENGTH batch_filters n)
  if(n GREATER 0)
    math(EXPR chunks "(${n} + ${BATCH} - 1) / ${BATCH}")
    set(k 0)
    set(filter "")
    set(in_chunk 0)
    set(batch_cost 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      list(GET batch_filters ${i} f)
      list(GET batch_names ${i} fname)
      if(filter STREQUAL "")
        set(filter "${f}")
      else()
        string(APPEND filter ":${f}")
      endif()
      cost_of(cost "${fname}")
      math(EXPR batch_cost "${batch_cost} + ${cost}")
      math(EXPR in_chunk "${in_chunk} + 1")
      if(in_chunk EQUAL BATCH OR i EQUAL last)
        math(EXPR k "${k} + 1")
        batch_name()
        emit("${batch}" "${filter}" "${batch_cost}")
        set(filter "")
        set(in_chunk 0)
        set(batch_cost 0)
      endif()
    endforeach()
  endif()
  set(batch_filters "")
  set(batch_names "")
endmacro()

# gtest's listing: "Suite.  # TypeParam = x" lines, then "  Test  # GetParam() = y"
# lines. Semicolons and brackets would split or join CMake's list items: no
# suite or test name holds one, and parameter texts only name tests, so they
# are dropped.
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ][^ ]*)\\.( +# TypeParam = (.*))?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(pretty_suite "${suite}")
    if(NOT CMAKE_MATCH_3 STREQUAL "")
      string(REGEX REPLACE "/[0-9]+$" "/${CMAKE_MATCH_3}" pretty_suite "${suite}")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)( +# GetParam\\(\\) = (.*))?$")
    set(test "${CMAKE_MATCH_1}")
    set(pretty_test "${test}")
    if(NOT CMAKE_MATCH_3 STREQUAL "")
      string(REGEX REPLACE "/[0-9]+$" "/${CMAKE_MATCH_3}" pretty_test "${test}")
    endif()
    # Disabled tests are helpers other tests start themselves.
    if(suite MATCHES "^DISABLED_|/DISABLED_" OR test MATCHES "^DISABLED_")
      continue()
    endif()
    set(name "${pretty_suite}.${pretty_test}")
    if(name IN_LIST alone)
      cost_of(cost "${name}")
      emit("${name}" "${suite}.${test}" "${cost}")
    else()
      list(APPEND batch_filters "${suite}.${test}")
      list(APPEND batch_names "${name}")
    endif()
  endif()
endforeach()
flush_suite()

file(WRITE "${OUT}" "${script}")
