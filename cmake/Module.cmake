# One test executable of a module; each of its tests runs as a process of its
# own, except in the sanitizer tree, which runs short tests in batches
# (cmake/TestBatches.cmake).
function(bc_test_executable target module srcs)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testsupport)
  target_link_libraries(${target} PRIVATE ${module} ${ARGN} GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${BC_TEST_COMPILE_OPTIONS})
  bc_use_test_paths(${target})
  if(BC_SANITIZE)
    bc_discover_test_batches(${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT ${BC_TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    # Included after the discovered tests (TEST_INCLUDE_FILES keeps its order).
    set(costs_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_costs_include.cmake)
    file(WRITE ${costs_include}
"set(bc_costs_file [==[${CMAKE_SOURCE_DIR}/tools/ctest-costs.txt]==])
set(bc_costs_tests \"\${${target}_TESTS}\")
include([==[${CMAKE_SOURCE_DIR}/cmake/TestCosts.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs_include})
  endif()
endfunction()

# Like gtest_discover_tests in PRE_TEST mode: ctest lists the executable's
# tests when it is newer than the list, and runs them in batches. A test that
# took BC_TEST_ALONE_SECONDS or more in the committed cost data runs alone.
set(BC_TEST_ALONE_SECONDS 8)
set(BC_TEST_BATCH 10)
function(bc_discover_test_batches target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(out ${dir}/${target}_batches.cmake)
  file(GENERATE OUTPUT ${dir}/${target}_batches_include.cmake CONTENT
"set(costs [==[${CMAKE_SOURCE_DIR}/tools/ctest-costs.txt]==])
set(allow [==[${CMAKE_SOURCE_DIR}/.ci/allowed-skips]==])
if(NOT EXISTS [==[${out}]==] OR [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${out}]==] OR
   \"\${costs}\" IS_NEWER_THAN [==[${out}]==] OR \"\${allow}\" IS_NEWER_THAN [==[${out}]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] [==[-DTEST_EXE=$<TARGET_FILE:${target}>]==]
    [==[-DTEST_DIR=${dir}]==] [==[-DOUT=${out}]==] \"-DCOSTS=\${costs}\" \"-DALLOW=\${allow}\"
    -DTIMEOUT=${BC_TEST_TIMEOUT} -DHEAVY=${BC_TEST_ALONE_SECONDS} -DBATCH=${BC_TEST_BATCH}
    -P [==[${CMAKE_SOURCE_DIR}/cmake/TestBatches.cmake]==] RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR \"listing the tests of ${target} failed\")
  endif()
endif()
include([==[${out}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/${target}_batches_include.cmake)
endfunction()

# bc_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#           [TEST_GROUPS <group> <file-name regex> ...])
# One static library per module: every source under src/ (recursively), the
# public headers under include/. Tests under tests/ become <name>_tests; the
# test files whose names match a group's pattern become <name>_<group>_tests
# instead. Under the sanitizers a process start grows with the executable
# (its globals are registered, its memory scanned for leaks at exit): large
# suites are split by file system.
function(bc_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_GROUPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(BC_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    set(groups ${M_TEST_GROUPS})
    while(groups)
      list(POP_FRONT groups group pattern)
      set(gsrcs ${tsrcs})
      list(FILTER gsrcs INCLUDE REGEX "/tests/${pattern}[^/]*$")
      list(FILTER tsrcs EXCLUDE REGEX "/tests/${pattern}[^/]*$")
      if(gsrcs)
        bc_test_executable(${name}_${group}_tests ${name} "${gsrcs}" ${M_TEST_DEPS})
      endif()
    endwhile()
    if(tsrcs)
      bc_test_executable(${name}_tests ${name} "${tsrcs}" ${M_TEST_DEPS})
    endif()
  endif()
endfunction()
