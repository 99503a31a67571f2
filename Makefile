# Entry points: `make test`, `make demo`, `make bench`, `make asan`.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_TOOLS := $(shell grep -v '^\#' tools/test-tools.txt 2>/dev/null | tr '\n' ' ')

.PHONY: all deps bench-deps configure build test asan tsan bench demo clean

all: build

deps:
	@BC_TEST_TOOLS="$(TEST_TOOLS)" tools/install-deps.sh

bench-deps:
	@BC_TEST_TOOLS="$(TEST_TOOLS)" BC_BENCH=1 tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBC_SANITIZE=ON

asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

# ThreadSanitizer over the multi-threaded parts: threads, events and the block cache.
TSAN_TARGETS := core_tests cachemgm_tests platform_dispatch_tests platform_diskarbitration_tests mcom_tests platform_mach_tests machrs_tests
TSAN_RUNS := core/core_tests:ThreadTest.*:TimeManager.* cachemgm/cachemgm_tests:* platform/dispatch/platform_dispatch_tests:* platform/diskarbitration/platform_diskarbitration_tests:* mcom/mcom_tests:MountTest.* platform/mach/platform_mach_tests:* machrs/machrs_tests:*
build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_SANITIZE_THREAD=ON

tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@set -e; for r in $(TSAN_RUNS); do exe=$${r%%:*}; filt=$${r#*:}; \
	  echo "== tsan $$exe $$filt"; TSAN_OPTIONS=halt_on_error=1 build-tsan/$$exe --gtest_filter="$$filt"; done

build-bench/build.ninja:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBC_TESTS=OFF -DBC_BENCH=ON

bench: bench-deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in build-bench/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

demo: build
	@if [ -x tools/demo.sh ]; then tools/demo.sh $(BUILD); else echo "no demo yet"; fi

clean:
	rm -rf build build-asan build-tsan build-bench
