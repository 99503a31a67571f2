# One test executable of a module; each of its tests runs as a process of its own.
function(bc_test_executable target module srcs)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testsupport)
  target_link_libraries(${target} PRIVATE ${module} ${ARGN} GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${BC_TEST_COMPILE_OPTIONS})
  bc_use_test_paths(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${BC_TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# bc_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#           [TEST_GROUPS <group> <file-name regex> ...])
# One static library per module: every source under src/ (recursively), the
# public headers under include/. Tests under tests/ become <name>_tests; the
# test files whose names match a group's pattern become <name>_<group>_tests
# instead. Every test starts its executable afresh, and under the sanitizers
# that start grows with the executable (its globals are registered, its
# memory scanned for leaks at exit): large suites are split by file system.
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
