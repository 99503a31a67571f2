# Fuzzing with libFuzzer: one target per parser of on-disk or peer data.
#
# Build tree: the clang sanitizer tree, which builds the tests too (`make fuzz`
# does all of this):
#   CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
#         -DBC_SANITIZE=ON -DBC_FUZZ=ON
#   cmake --build build-asan --target fuzzers
#   tools/fuzz.sh build-asan 60          # each target 60 s; `make fuzz FUZZ_SECONDS=10`
# With BC_FUZZ every library is built with -fsanitize=fuzzer-no-link (and
# address,undefined, which BC_SANITIZE brings or BC_FUZZ adds alone). Only the
# fuzz targets link -fsanitize=fuzzer, whose main runs the fuzzer; the tests
# keep gtest_main.
#
# Adding a target (module M, parser P):
#   M/fuzz/fuzz_P.cpp       defines extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)
#                           and answers 0; corrupt input must give a status, never a crash.
#   M/fuzz/CMakeLists.txt   bc_add_fuzzer(fuzz_P SOURCES fuzz_P.cpp LIBS M
#                                         SEEDS ${CMAKE_SOURCE_DIR}/../shared/fixtures/<dir> <files>...)
#   M/CMakeLists.txt        if(BC_FUZZ) add_subdirectory(fuzz) endif()
# SOURCES are relative to M/fuzz; LIBS are link targets; SEEDS are absolute files
# or folders (taken recursively; missing ones are skipped). Sources see the
# module's src/ and testsupport/ headers.
#
# Seeds are gathered at configure time into <build>/fuzz/corpus/<target>/seeds:
# files as they are, .gz and .xz expanded, each cut to its first 1 MiB (parsers
# of disks look at the front; a fuzz/CMakeLists.txt may set BC_FUZZ_SEED_BYTES
# lower before its calls: small inputs fuzz faster). Nothing is copied into
# the source tree. A run
# keeps what it finds new in <build>/fuzz/corpus/<target>/work and a crash,
# timeout or sanitizer report as <build>/fuzz/artifacts/<target>-<kind>-<hash>;
# replay one with `<build>/fuzz/bin/<target> <file>`.
option(BC_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(BC_FUZZ_SEED_BYTES 1048576 CACHE STRING "Bytes of each fuzz seed file kept")

if(BC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BC_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(BC_SANITIZE)
    # ASan and UBSan come with BC_SANITIZE; only the fuzzer's coverage is added.
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  add_custom_target(fuzzers)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin ${CMAKE_BINARY_DIR}/fuzz/artifacts)
endif()

# Copies one seed file into dir, expanded and cut to BC_FUZZ_SEED_BYTES.
function(_bc_fuzz_seed file dir)
  get_filename_component(base ${file} NAME)
  string(MD5 tag "${file}:${BC_FUZZ_SEED_BYTES}")
  string(SUBSTRING ${tag} 0 8 tag)
  set(out ${dir}/${tag}-${base})
  if(EXISTS ${out} AND NOT ${file} IS_NEWER_THAN ${out})
    return()
  endif()
  if(file MATCHES "\\.gz$")
    set(cmd gzip -dc ${file})
  elseif(file MATCHES "\\.xz$")
    set(cmd xz -dc ${file})
  else()
    set(cmd cat ${file})
  endif()
  execute_process(COMMAND ${cmd} COMMAND head -c ${BC_FUZZ_SEED_BYTES}
                  OUTPUT_FILE ${out} ERROR_QUIET)
endfunction()

# bc_add_fuzzer(<name> SOURCES <files> LIBS <libs> SEEDS <dirs or files>)
function(bc_add_fuzzer name)
  if(NOT BC_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src ${CMAKE_SOURCE_DIR}/testsupport)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
  add_dependencies(fuzzers ${name})

  set(corpus ${CMAKE_BINARY_DIR}/fuzz/corpus/${name})
  file(MAKE_DIRECTORY ${corpus}/seeds ${corpus}/work)
  foreach(seed ${F_SEEDS})
    if(IS_DIRECTORY ${seed})
      file(GLOB_RECURSE files LIST_DIRECTORIES false ${seed}/*)
    elseif(EXISTS ${seed})
      set(files ${seed})
    else()
      message(STATUS "${name}: seed ${seed} not found, skipped")
      set(files)
    endif()
    foreach(f ${files})
      _bc_fuzz_seed(${f} ${corpus}/seeds)
    endforeach()
  endforeach()
endfunction()
