# Thin front door over CMake. `make run` builds in Release and runs the demo;
# `make test` builds everything and runs the whole suite through ctest.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake ninja-build g++ libgtest-dev
# The Python package's tests, the install tests and `make package`.
BUILD_PACKAGES += python3 python3-numpy python3-pytest pkg-config

.PHONY: all build run test test-sanitize test-tsan test-valgrind fuzz package clean deps

all: build

deps:
	@tools/require-packages $(BUILD_PACKAGES)

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_WERROR=$(WERROR) \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quantization_kernels_demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer in both
# the library and the tests.
test-sanitize:
	@$(MAKE) --no-print-directory test BUILD=$(SANITIZE_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"

# ThreadSanitizer over the tests that run the kernels on many threads, with
# the library and the tests both instrumented. ASLR is off for the build (it
# runs the tests to list them) and the run, as ThreadSanitizer cannot place
# its shadow under some kernels' address randomisation.
TSAN_BUILD ?= build-tsan
test-tsan:
	@tools/require-packages libtsan2
	@setarch "$$(uname -m)" -R $(MAKE) --no-print-directory build BUILD=$(TSAN_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"
	setarch "$$(uname -m)" -R ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R Concurrent

# One valgrind memcheck pass over the release suite. Left out: the huge-matrix
# tests (more virtual memory than valgrind can shadow) and the tests of the
# caller's floating-point settings, since valgrind's simulated processor keeps
# no rounding mode, flush-to-zero or exception flags of its own.
VALGRIND_SKIP = *PastTheInt32Range*:*RoundsInTheCallersMode*:*FollowsTheCallersFlushToZero*:*LeavesTheFloatingPointEnvironmentAsItWas*
test-valgrind: build
	@tools/require-packages valgrind
	valgrind -q --error-exitcode=1 --leak-check=full $(BUILD)/tests/quantization_kernels_tests \
	  --gtest_brief=1 --gtest_filter=-$(VALGRIND_SKIP)

# Each fuzzer for FUZZ_SECONDS, starting from its seeds in fuzz/corpus/ and
# keeping what it learns in $(FUZZ_BUILD)/corpus/; a finding is saved in
# $(FUZZ_BUILD)/findings/ and fails the target.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_KERNELS = compress_int4 extract_int8 extract_int4
FUZZ_PACKAGES = cmake ninja-build clang-14 libclang-rt-14-dev
fuzz:
	@tools/require-packages $(FUZZ_PACKAGES)
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DQK_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@for kernel in $(FUZZ_KERNELS); do \
	  echo "== fuzz_$$kernel for $(FUZZ_SECONDS) s"; \
	  log=$(FUZZ_BUILD)/fuzz_$$kernel.log; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$kernel; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$kernel -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$kernel- \
	    $(FUZZ_BUILD)/corpus/$$kernel fuzz/corpus/$$kernel >$$log 2>&1 \
	    && grep -E '^(Done|stat::number_of_executed_units)' $$log \
	    || { tail -n 60 $$log; exit 1; }; \
	done

# A Debian package of the library, its header, CMake and pkg-config files and
# the Python package, in $(BUILD)/.
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
