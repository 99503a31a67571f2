# Entry points: `make test`, `make demo`, `make bench`, `make asan`.
JOBS ?= $(shell nproc)
# Tests wait on loop devices, mounts and child programs: twice the cores keeps them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD ?= build
# The split-file benchmark's file size under `make bench` (its own default is 2 GiB).
BC_BENCH_IMAGEFILE_BYTES ?= 268435456
export BC_BENCH_IMAGEFILE_BYTES
# The image-format benchmark's disk size under `make bench` (its own default is 1 GiB).
BC_BENCH_IMAGES_BYTES ?= 268435456
export BC_BENCH_IMAGES_BYTES
TEST_TOOLS := $(shell grep -v '^\#' tools/test-tools.txt 2>/dev/null | tr '\n' ' ')
# Extra cmake options for every configuration, e.g. CMAKE_FLAGS=-DBC_WERROR=ON (CI).
CMAKE_FLAGS ?=

.PHONY: all deps bench-deps fuzz-deps configure build test asan asan-configure asan-build tsan tsan-build tsan-run bench bench-build \
        fuzz fuzz-build fuzz-run demo clean

all: build

deps:
	@BC_TEST_TOOLS="$(TEST_TOOLS)" tools/install-deps.sh

bench-deps:
	@BC_TEST_TOOLS="$(TEST_TOOLS)" BC_BENCH=1 tools/install-deps.sh

# The plain tree builds the benchmarks too (they must compile; `make bench`
# runs them from a Release tree).
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_BENCH=ON $(CMAKE_FLAGS)

configure: bench-deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# ctest starts the known long tests first: a run seeds its cost data from
# tools/ctest-costs.txt (the times of a full run) and keeps its own after that.
define seed_costs
	@mkdir -p $(1)/Testing/Temporary
	@[ -f $(1)/Testing/Temporary/CTestCostData.txt ] || cp tools/ctest-costs.txt $(1)/Testing/Temporary/CTestCostData.txt
endef

test: build
	$(call seed_costs,$(BUILD))
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure

# The sanitizer tree: clang with ASan and UBSan, the tests and the libFuzzer
# targets in one build (the fuzzers link -fsanitize=fuzzer, the tests
# gtest_main). BC_SAMPLE_SWEEPS=1 (CI sets it) runs sampled power-cut sweeps
# and fewer random seeds there; unset, every test runs in full. A build-asan
# made by another compiler is made afresh; one without the fuzzers or the
# tests is configured again.
asan-configure: deps fuzz-deps
	@if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-asan/CMakeCache.txt; then \
	  echo "build-asan was made by another compiler: configured afresh"; rm -rf build-asan; fi
	@if [ ! -f build-asan/build.ninja ] || ! grep -q '^BC_FUZZ:BOOL=ON' build-asan/CMakeCache.txt || \
	    grep -q '^BC_TESTS:BOOL=OFF' build-asan/CMakeCache.txt; then \
	  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBC_SANITIZE=ON -DBC_FUZZ=ON \
	    -DBC_TESTS=ON $(CMAKE_FLAGS); fi

asan-build: asan-configure
	cmake --build build-asan -j $(JOBS)

asan: asan-build
	$(call seed_costs,build-asan)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(TEST_JOBS) --output-on-failure

# ThreadSanitizer over the multi-threaded parts: threads, events and the block cache.
TSAN_TARGETS := core_tests cachemgm_tests platform_dispatch_tests platform_diskarbitration_tests mcom_tests platform_mach_tests machrs_tests
TSAN_RUNS := core/core_tests:ThreadTest.*:TimeManager.* cachemgm/cachemgm_tests:* platform/dispatch/platform_dispatch_tests:* platform/diskarbitration/platform_diskarbitration_tests:* mcom/mcom_tests:MountTest.* platform/mach/platform_mach_tests:* machrs/machrs_tests:*
# The engine's overlay under the block cache and its threads.
TSAN_TARGETS += ite_threads_tests
TSAN_RUNS += ite/ite_threads_tests:EngineDeviceMakers.*
# The data copy's writer thread.
TSAN_RUNS += ite/ite_threads_tests:CopyFiles.DeviceToDeviceWithAndWithoutTheWriter:CreateHfs.CopyWithTheWriterThreadAndItsFailure:CopyMove.AStoppedWriterEndsTheMoveWithItsError
# The dedup pass's read-ahead thread.
TSAN_RUNS += ite/ite_threads_tests:WorkerOrNot/Dedup.*
TSAN_TARGETS += app_tests
TSAN_RUNS += app/app_tests:HelperDelegateServer.*:HelperWorld.JobResultsCancelAndSelfRemoval:HelperWorld.AReplacedSessionsJobFinishes:HelperWorld.AHungApplicationDoesNotStallTheJob
build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_SANITIZE_THREAD=ON $(CMAKE_FLAGS)

tsan: tsan-build tsan-run

tsan-build: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)

# The runs go side by side, JOBS at a time (most of them wait on threads and
# timers); each prints its output whole when it ends, and any failure fails all.
tsan-run:
	@set -f; printf '%s\n' $(TSAN_RUNS) | xargs -P $(JOBS) -I{} sh -c 'exe=$${1%%:*}; filt=$${1#*:}; \
	  out=$$(TSAN_OPTIONS=halt_on_error=1 build-tsan/$$exe --gtest_filter="$$filt" 2>&1); rc=$$?; \
	  printf "== tsan %s %s\n%s\n" "$$exe" "$$filt" "$$out"; exit $$rc' _ {}

build-bench/build.ninja:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBC_TESTS=OFF -DBC_BENCH=ON $(CMAKE_FLAGS)

# Builds the benchmarks without running them (CI: they must not rot).
bench-build: bench-deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)

# Every benchmark in turn, then one table of all their rows (tools/bench-table.sh).
bench: bench-build
	@rows=$(CURDIR)/build-bench/bench-rows.tsv; times=$(CURDIR)/build-bench/bench-times.tsv; : > $$rows; : > $$times; \
	failed=; for b in build-bench/bench/bench_*; do [ -x "$$b" ] || continue; p=$${b##*/}; \
	  echo "== $$p (load $$(cut -d' ' -f1-3 /proc/loadavg))"; t0=$$(date +%s); \
	  BC_BENCH_TABLE=$$rows BC_BENCH_PROGRAM=$$p "$$b" || failed="$$failed $$p"; \
	  printf '%s\t%s\n' "$$p" $$(( $$(date +%s) - t0 )) >> $$times; done; \
	tools/bench-table.sh $$rows $$times "$$failed"

# libFuzzer targets (cmake/Fuzz.cmake) of the sanitizer tree, side by side,
# each run FUZZ_SECONDS from its seeds; a finding fails the run and stays in
# build-asan/fuzz/artifacts.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz-deps:
	@BC_FUZZ=1 tools/install-deps.sh

fuzz-build: asan-configure
	cmake --build build-asan -j $(JOBS) --target fuzzers

fuzz: fuzz-build fuzz-run

fuzz-run:
	tools/fuzz.sh build-asan $(FUZZ_SECONDS) $(FUZZ_TARGETS)

demo: build
	@if [ -x tools/demo.sh ]; then tools/demo.sh $(BUILD); else echo "no demo yet"; fi

clean:
	rm -rf build build-asan build-tsan build-bench
