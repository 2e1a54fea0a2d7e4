# Thin front door over CMake. `make run` builds in Release and runs the demo;
# `make test` builds everything and runs the whole suite through ctest.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
# The wider baseline for test-native and bench-native: any -march value,
# built in build-<value>.
NATIVE_ARCH ?= native
NATIVE_BUILD ?= build-$(NATIVE_ARCH)
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake ninja-build g++ libgtest-dev
# The Python package's tests, the install tests, `make package` and `make wheel`.
BUILD_PACKAGES += python3 python3-numpy python3-pytest pkg-config dpkg-dev
BUILD_PACKAGES += python3-pip python3-setuptools python3-wheel python3-venv
# The quantized linear layers: numpy multiplies with the reference BLAS,
# several times slower, unless OpenBLAS is installed; threadpoolctl holds
# OpenBLAS to one thread inside the layers' own threads; torch for their
# torch module.
BUILD_PACKAGES += libopenblas0-pthread python3-threadpoolctl python3-torch
# The benchmarks, built with everything else.
BUILD_PACKAGES += libbenchmark-dev
BENCH_PACKAGES = python3-matplotlib

.PHONY: all build run test test-host test-sanitize test-streaming test-tsan test-valgrind fuzz
.PHONY: package install clean deps
.PHONY: test-native bench bench-native bench-python wheel wheel-aarch64 wheel-windows

all: build

deps:
	@tools/require-packages $(BUILD_PACKAGES)

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_WERROR=$(WERROR) \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quantization_kernels_demo

# The native suite, then the other platforms' suites (see "Other platforms").
test: test-host test-platforms

test-host: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer in both
# the library and the tests.
test-sanitize:
	@$(MAKE) --no-print-directory test-host BUILD=$(SANITIZE_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"

# The same suite against a build that streams every output it can (the
# threshold at 0 bytes), so that the streaming stores and their fence meet
# every test, not only the few large outputs.
STREAMING_BUILD ?= build-streaming
test-streaming:
	@$(MAKE) --no-print-directory test-host BUILD=$(STREAMING_BUILD) \
	  CMAKE_FLAGS="-DQK_STREAMING_MIN_BYTES=0 $(CMAKE_FLAGS)"

# The same suite against a build for any other -march value (the x86-64-v3
# and x86-64-v4 variants are already judged by test-host); run it on a
# machine that has the instructions.
test-native:
	@$(MAKE) --no-print-directory test-host BUILD=$(NATIVE_BUILD) \
	  CMAKE_FLAGS="-DQK_ARCH=$(NATIVE_ARCH) $(CMAKE_FLAGS)"

# Benchmarks: $(RESULTS)/bench.json, table.md and plot.png.
# BENCH_ARGS adds Google Benchmark options (for instance a filter); the
# benchmark thread is pinned to CPU $(BENCH_CPU).
RESULTS ?= results
BENCH_CPU ?= 1
BENCH_ARGS ?=
bench:
	@tools/require-packages $(BENCH_PACKAGES)
	@$(MAKE) --no-print-directory build
	@mkdir -p $(RESULTS)
	taskset -c $(BENCH_CPU) $(BUILD)/bench/quantization_kernels_bench \
	  --benchmark_repetitions=10 --benchmark_min_time=0.02 \
	  --benchmark_enable_random_interleaving=true \
	  --benchmark_out=$(RESULTS)/bench.json --benchmark_out_format=json $(BENCH_ARGS) >/dev/null
	/usr/bin/python3 bench/report.py $(RESULTS)/bench.json $(RESULTS)

bench-native:
	@$(MAKE) --no-print-directory bench BUILD=$(NATIVE_BUILD) RESULTS=$(RESULTS)/$(NATIVE_ARCH) \
	  CMAKE_FLAGS="-DQK_ARCH=$(NATIVE_ARCH) $(CMAKE_FLAGS)"

# The Python package's benchmark, on build/'s widest supported variant unless
# PYTHON_BENCH_ARGS says otherwise (for instance --variant baseline).
PYTHON_BENCH_ARGS ?=
bench-python: build
	PYTHONPATH=python /usr/bin/python3 -m quantization_kernels bench $(PYTHON_BENCH_ARGS)


# ThreadSanitizer over the tests that run the kernels on many threads, with
# the library and the tests both instrumented. ASLR is off for the run, as
# ThreadSanitizer cannot place its shadow under some kernels' address
# randomisation.
TSAN_BUILD ?= build-tsan
test-tsan:
	@tools/require-packages libtsan2
	@$(MAKE) --no-print-directory build BUILD=$(TSAN_BUILD) \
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

# Each fuzzer for FUZZ_SECONDS, in two builds: the library as shipped, and
# one that streams every output it can (the fuzzers' outputs are far below
# the shipped threshold). Each starts from its seeds in fuzz/corpus/ and
# keeps what it learns in <build>/corpus/; a finding is saved in
# <build>/findings/ and fails the target.
FUZZ_BUILD ?= build-fuzz
FUZZ_STREAMING_BUILD ?= build-fuzz-streaming
FUZZ_SECONDS ?= 180
FUZZ_KERNELS = compress_int4 extract_int8 extract_int4
# The fuzzers need clang and its fuzzer runtime, of this version.
CLANG_VERSION ?= 14
FUZZ_PACKAGES = cmake ninja-build clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev
fuzz:
	@tools/require-packages $(FUZZ_PACKAGES)
	@$(MAKE) --no-print-directory fuzz-build FUZZ_BUILD=$(FUZZ_BUILD)
	@$(MAKE) --no-print-directory fuzz-build FUZZ_BUILD=$(FUZZ_STREAMING_BUILD) \
	  CMAKE_FLAGS="-DQK_STREAMING_MIN_BYTES=0 $(CMAKE_FLAGS)"

.PHONY: fuzz-build
fuzz-build:
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-$(CLANG_VERSION) -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) \
	  -DQK_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@for kernel in $(FUZZ_KERNELS); do \
	  echo "== $(FUZZ_BUILD): fuzz_$$kernel for $(FUZZ_SECONDS) s"; \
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

# The same files installed under PREFIX (default: CMake's, /usr/local).
PREFIX ?=
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Python package as a wheel with the library files inside:
# $(DIST)/quantization_kernels-<version>-py3-none-<platform>.whl, built by
# pip from pyproject.toml and checked (tools/check-wheel). wheel-aarch64 and
# wheel-windows cross-build the linux_aarch64 and win_amd64 wheels.
DIST ?= dist

# Builds and checks the wheel, in place of any older one: $(1) toolchain file
# (empty: this machine), $(2) its platform tag.
define build-wheel
	rm -f $(DIST)/quantization_kernels-*-$(2).whl
	$(if $(1),CMAKE_TOOLCHAIN_FILE=$(CURDIR)/$(1)) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  /usr/bin/python3 -m pip wheel --no-build-isolation --no-index --no-deps --quiet \
	  --wheel-dir $(DIST) .
	tools/check-wheel $(DIST) $(2)
endef

wheel: deps
	$(call build-wheel,,linux_$(shell uname -m))

wheel-aarch64: deps
	@tools/require-packages g++-aarch64-linux-gnu
	$(call build-wheel,cmake/aarch64-linux-gnu.cmake,linux_aarch64)

wheel-windows: deps
	@tools/require-packages g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
	$(call build-wheel,cmake/x86_64-w64-mingw32.cmake,win_amd64)


# ---- Other platforms --------------------------------------------------------
# The portable build (plain loops only) runs on this machine; Linux aarch64
# runs under qemu-user and Windows x86-64 under wine. `make test` runs each
# cross suite whose tools are present and names the ones it skips (in CI a
# missing tool is an error); `make test-cross` installs the tools and runs all.

PORTABLE_BUILD ?= build-portable
AARCH64_BUILD ?= build-aarch64
WINDOWS_BUILD ?= build-windows
CROSS_PACKAGES = googletest g++-aarch64-linux-gnu qemu-user \
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64
AARCH64_TOOLS = aarch64-linux-gnu-g++ qemu-aarch64
WINDOWS_TOOLS = x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine

.PHONY: deps-cross test-cross test-platforms test-portable test-aarch64 test-windows

# Configure, build and run one suite: $(1) build folder, $(2) CMake flags.
define run-suite
	@cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_WERROR=$(WERROR) $(2) \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) -j $(JOBS)
	ctest --test-dir $(1) --output-on-failure -j $(JOBS)
endef

# Runs suite $(1) when all of the programs $(2) are on PATH.
define when-present
	@missing=""; for tool in $(2); do \
	  command -v $$tool >/dev/null 2>&1 || missing="$$missing $$tool"; \
	done; \
	if [ -z "$$missing" ]; then \
	  $(MAKE) --no-print-directory $(1); \
	elif [ "$${CI:-}" = true ]; then \
	  echo "$(1): missing$$missing (make test-cross installs it)" >&2; exit 1; \
	else \
	  echo "== skipped $(1): missing$$missing (make test-cross installs it)"; \
	fi
endef

deps-cross: deps
	@tools/require-packages $(CROSS_PACKAGES)

test-cross: deps-cross
	@$(MAKE) --no-print-directory test-portable test-aarch64 test-windows

test-platforms: test-portable
	$(call when-present,test-aarch64,$(AARCH64_TOOLS))
	$(call when-present,test-windows,$(WINDOWS_TOOLS))

test-portable: deps
	$(call run-suite,$(PORTABLE_BUILD),-DQK_PORTABLE=ON)

test-aarch64:
	$(call run-suite,$(AARCH64_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)

test-windows:
	$(call run-suite,$(WINDOWS_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake)

# Every build folder (the named ones, and any build-* that CI or an earlier
# version of this file made) and the wheels.
clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(NATIVE_BUILD) $(STREAMING_BUILD) $(TSAN_BUILD) \
	  $(FUZZ_BUILD) $(FUZZ_STREAMING_BUILD) \
	  $(PORTABLE_BUILD) $(AARCH64_BUILD) $(WINDOWS_BUILD) build-* $(DIST) \
	  python/quantization_kernels.egg-info
