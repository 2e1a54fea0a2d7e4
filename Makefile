# The project's targets. Each installs the Debian packages it needs (when run
# as root; otherwise it prints the command), then builds with CMake only what
# it runs: `make run` the library files and the demo, `make test` the tests
# too, every suite through ctest. `make help` lists the targets (the text
# after `## ` on each target's line); `make deps` installs every target's
# packages at once.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
# The wider baseline for test-native and bench-native: any -march value,
# built in build-<value>.
NATIVE_ARCH ?= native
NATIVE_BUILD ?= build-$(NATIVE_ARCH)
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_FLAGS ?=

# The library files, the layer library and the demo.
LIBRARY_PACKAGES = cmake ninja-build g++
# The Python package. Its quantized linear layers: numpy multiplies with the
# reference BLAS, several times slower, unless OpenBLAS is installed;
# threadpoolctl holds OpenBLAS to one thread inside the layers' own threads.
PYTHON_PACKAGES = python3 python3-numpy libopenblas0-pthread python3-threadpoolctl
# Building a wheel, and installing the package with pip.
WHEEL_PACKAGES = $(LIBRARY_PACKAGES) python3 python3-pip python3-setuptools python3-wheel
# The suites: GoogleTest, the Python package's tests (torch for its torch
# module, scikit-learn's digits for the accuracy command's trained network),
# and the install tests (pkg-config, a virtual environment, the Debian
# package's tools).
TEST_PACKAGES = $(LIBRARY_PACKAGES) $(PYTHON_PACKAGES) $(WHEEL_PACKAGES) libgtest-dev \
  python3-pytest python3-torch python3-sklearn python3-venv pkg-config dpkg-dev
BENCH_PACKAGES = $(LIBRARY_PACKAGES) libbenchmark-dev python3 python3-matplotlib

.PHONY: all help build run test test-host test-sanitize test-streaming test-tsan test-valgrind
.PHONY: fuzz package install clean deps
.PHONY: test-native bench bench-variant bench-native bench-python wheel wheel-aarch64 wheel-windows

all: build

help: ## this list
	@echo "make [target] [JOBS=n] [WERROR=ON] [CMAKE_FLAGS=...]; the default target is build"
	@sed -n 's/^\([a-z0-9-]*\):.*## \(.*\)/\1|\2/p' $(MAKEFILE_LIST) | \
	  awk -F'|' '{ printf "  %-14s %s\n", $$1, $$2 }'

deps: ## install every target's Debian packages but the cross tools' (as root; else print the command)
	@tools/require-packages $(sort $(TEST_PACKAGES) $(BENCH_PACKAGES) $(FUZZ_PACKAGES) \
	  $(TSAN_PACKAGES) $(VALGRIND_PACKAGES))

# Configures and builds $(BUILD) in Release: $(1) the CMake flags for what
# the target needs beyond the library files and the demo, $(2) the targets
# to build (empty: all of the tree's). A new tree has neither tests nor
# benchmarks unless $(1) asks for them; an existing one keeps what it has.
define build-tree
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_WERROR=$(WERROR) \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCHMARKS=OFF) \
	  $(1) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) $(if $(2),--target $(2))
endef

build: ## build the library files and the demo in Release (build/; a tree with tests builds them too)
	@tools/require-packages $(LIBRARY_PACKAGES)
	$(call build-tree)

run: ## build the demo host and the library files it loads, and run it
	@tools/require-packages $(LIBRARY_PACKAGES)
	$(call build-tree,,quantization_kernels_demo)
	$(BUILD)/quantization_kernels_demo

# The tree of `build` with the tests.
.PHONY: build-tests
build-tests:
	@tools/require-packages $(sort $(TEST_PACKAGES))
	$(call build-tree,-DQK_BUILD_TESTS=ON)

# The native suite, then the other platforms' suites (see "Other platforms"),
# closing with one line of counts over all of them. Every suite runs ctest
# through tools/ctest-counted so that the line counts it; TOOLS_<suite> names
# the programs a suite needs, without which it is skipped (an error in CI).
TEST_SUITES = test-host $(PLATFORM_SUITES)
run-suites = MAKE='$(MAKE)' tools/test-suites $(foreach suite,$(1),'$(suite) $(TOOLS_$(suite))')

test: ## every suite: native, portable and each cross platform whose tools are here
	@$(call run-suites,$(TEST_SUITES))

test-host: build-tests ## the suite against the library built here
	tools/ctest-counted $(BUILD) -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer in both
# the library and the tests.
test-sanitize: ## the suite with ASan and UBSan (build-sanitize/)
	@$(MAKE) --no-print-directory test-host BUILD=$(SANITIZE_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"

# The same suite against a build that streams every output it can (the
# threshold at 0 bytes), so that the streaming stores and their fence meet
# every test, not only the few large outputs.
STREAMING_BUILD ?= build-streaming
test-streaming: ## the suite against a build that streams every output it can (build-streaming/)
	@$(MAKE) --no-print-directory test-host BUILD=$(STREAMING_BUILD) \
	  CMAKE_FLAGS="-DQK_STREAMING_MIN_BYTES=0 $(CMAKE_FLAGS)"

# The same suite against a build for any other -march value (the x86-64-v3
# and x86-64-v4 variants are already judged by test-host); run it on a
# machine that has the instructions.
test-native: ## the suite against the -march=NATIVE_ARCH build (default native; build-native/)
	@$(MAKE) --no-print-directory test-host BUILD=$(NATIVE_BUILD) \
	  CMAKE_FLAGS="-DQK_ARCH=$(NATIVE_ARCH) $(CMAKE_FLAGS)"

# Benchmarks: $(RESULTS)/bench.json, table.md and plot.png.
# BENCH_ARGS adds Google Benchmark options (for instance a filter); the
# benchmark thread is pinned to CPU $(BENCH_CPU), by default the second one
# this process may use (the first takes more of the system's interrupts).
# The benchmark program's banner goes to $(RESULTS)/bench.log: its warning
# "Library was built as DEBUG" is about Debian's build of the benchmark
# library, not about the kernels; report.py prints the machine instead.
RESULTS ?= results
BENCH_CPU ?= $(shell /usr/bin/python3 -c 'import os; print(sorted(os.sched_getaffinity(0))[:2][-1])')
BENCH_ARGS ?=
BENCH_ENV ?=
BENCH_BUILD ?= default build, the baseline file
bench: ## benchmarks on one pinned thread: results/table.md and plot.png
	@tools/require-packages $(BENCH_PACKAGES)
	$(call build-tree,-DQK_BUILD_BENCHMARKS=ON)
	@mkdir -p $(RESULTS)
	@$(BENCH_ENV) ldd $(BUILD)/bench/quantization_kernels_bench 2>/dev/null | \
	  grep -o 'quantization_kernels.so => [^ ]*' || true
	$(BENCH_ENV) taskset -c $(BENCH_CPU) $(BUILD)/bench/quantization_kernels_bench \
	  --benchmark_repetitions=10 --benchmark_min_time=0.02 \
	  --benchmark_enable_random_interleaving=true \
	  --benchmark_out=$(RESULTS)/bench.json --benchmark_out_format=json $(BENCH_ARGS) \
	  >/dev/null 2>$(RESULTS)/bench.log || { cat $(RESULTS)/bench.log; exit 1; }
	/usr/bin/python3 bench/report.py $(RESULTS)/bench.json $(RESULTS) "$(BENCH_BUILD)"

# The same benchmarks on a variant file of the default build, the file hosts
# load on processors with its instructions: the benchmark links the baseline
# by name, and LD_LIBRARY_PATH puts the variant's folder before its run path.
# By default the widest variant this processor runs; one it does not run is
# refused, with the ones it does, before its first wide instruction would stop
# the benchmark.
RUNNABLE_VARIANTS = $(shell QK_CPUINFO='$(QK_CPUINFO)' tools/variants --runnable)
VARIANT ?= $(firstword $(RUNNABLE_VARIANTS))
bench-variant: ## the same on a variant file (VARIANT; default: the widest this processor runs), in results/VARIANT/
	@[ -n "$(VARIANT)" ] || { echo "this processor runs no variant file, only the baseline: make bench" >&2; exit 1; }
	@tools/variants --require $(VARIANT) || { echo "$(if $(RUNNABLE_VARIANTS),make bench-variant VARIANT=$(firstword $(RUNNABLE_VARIANTS)) times the widest it runs; )make bench times the baseline" >&2; exit 1; }
	@$(MAKE) --no-print-directory bench RESULTS=$(RESULTS)/$(VARIANT) \
	  BENCH_BUILD="$(VARIANT) variant file, plain loops built for the baseline" BENCH_ENV="LD_LIBRARY_PATH=$(CURDIR)/$(BUILD)/$(VARIANT)"

bench-native: ## the same for the -march=NATIVE_ARCH build, in results/NATIVE_ARCH/
	@$(MAKE) --no-print-directory bench BUILD=$(NATIVE_BUILD) RESULTS=$(RESULTS)/$(NATIVE_ARCH) \
	  BENCH_BUILD="-march=$(NATIVE_ARCH) build" \
	  CMAKE_FLAGS="-DQK_ARCH=$(NATIVE_ARCH) $(CMAKE_FLAGS)"

# The Python package's benchmark, on build/'s widest supported variant unless
# PYTHON_BENCH_ARGS says otherwise (for instance --variant baseline).
PYTHON_BENCH_ARGS ?=
bench-python: build ## the Python package's benchmark (PYTHON_BENCH_ARGS, e.g. --variant baseline)
	@tools/require-packages $(PYTHON_PACKAGES)
	PYTHONPATH=python /usr/bin/python3 -m quantization_kernels bench $(PYTHON_BENCH_ARGS)


# ThreadSanitizer over the tests that run the kernels on many threads, with
# the library and the tests both instrumented. ASLR is off for the run, as
# ThreadSanitizer cannot place its shadow under some kernels' address
# randomisation.
TSAN_BUILD ?= build-tsan
TSAN_PACKAGES = libtsan2
test-tsan: ## the threaded tests under ThreadSanitizer (build-tsan/)
	@tools/require-packages $(TSAN_PACKAGES)
	@$(MAKE) --no-print-directory build-tests BUILD=$(TSAN_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"
	setarch "$$(uname -m)" -R tools/ctest-counted $(TSAN_BUILD) -j $(JOBS) -R Concurrent

# One valgrind memcheck pass over the release suite. Left out: the huge-matrix
# tests (more virtual memory than valgrind can shadow) and the tests of the
# caller's floating-point settings, since valgrind's simulated processor keeps
# no rounding mode, flush-to-zero or exception flags of its own.
VALGRIND_SKIP = *PastTheInt32Range*:*RoundsInTheCallersMode*:*FollowsTheCallersFlushToZero*:*LeavesTheFloatingPointEnvironmentAsItWas*
VALGRIND_PACKAGES = valgrind
test-valgrind: build-tests ## the suite under valgrind's memcheck
	@tools/require-packages $(VALGRIND_PACKAGES)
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
# The fuzzers need clang and its fuzzer runtime, of this version; the LLVM
# cross builds below use the same version's tools.
CLANG_VERSION ?= 14
FUZZ_PACKAGES = cmake ninja-build clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev
fuzz: ## each fuzzer for FUZZ_SECONDS seconds, default 180, shipped and always-streaming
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
	@# Every fuzzer the build made: one for each kernel the header declares, and
	@# the layer's (fuzz_linear).
	@for fuzzer in $(FUZZ_BUILD)/fuzz/fuzz_*; do \
	  [ -f "$$fuzzer" ] && [ -x "$$fuzzer" ] || continue; \
	  kernel=$${fuzzer##*/fuzz_}; \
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
package: build ## a Debian package in build/
	cmake --build $(BUILD) --target package

# The same files installed under PREFIX (default: CMake's, /usr/local).
PREFIX ?=
install: build ## install under PREFIX (default: CMake's, /usr/local)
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

wheel: ## the Python package as a wheel with the library files inside, in dist/
	@tools/require-packages $(WHEEL_PACKAGES)
	$(call build-wheel,,linux_$(shell uname -m))

wheel-aarch64: ## the same for Linux aarch64
	@tools/require-packages $(WHEEL_PACKAGES) g++-aarch64-linux-gnu
	$(call build-wheel,cmake/aarch64-linux-gnu.cmake,linux_aarch64)

wheel-windows: ## the same for Windows x86-64
	@tools/require-packages $(WHEEL_PACKAGES) g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
	$(call build-wheel,cmake/x86_64-w64-mingw32.cmake,win_amd64)


# ---- Other platforms --------------------------------------------------------
# The portable build (plain loops only) runs on this machine; Linux aarch64
# and s390x run under qemu-user, Linux i386 natively through its own loader,
# Windows x86-64 under wine (built by MinGW-w64, and by clang-cl and lld-link
# for the library judged by the MinGW-built suite); the macOS libraries are
# cross-built and checked as files. `make test` runs each suite whose tools
# are present and names the ones it skips (in CI a missing tool is an
# error); `make test-cross` installs the tools and runs all.
# A new platform's suite goes into PLATFORM_SUITES, with its TOOLS_<suite>.

PORTABLE_BUILD ?= build-portable
AARCH64_BUILD ?= build-aarch64
WINDOWS_BUILD ?= build-windows
WINDOWS_MSVC_BUILD ?= build-windows-msvc
I386_BUILD ?= build-i386
S390X_BUILD ?= build-s390x
MACOS_BUILD ?= build-macos
LLVM_SUFFIX = -$(CLANG_VERSION)
CROSS_PACKAGES = googletest g++-aarch64-linux-gnu qemu-user \
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 \
  g++-i686-linux-gnu g++-s390x-linux-gnu clang$(LLVM_SUFFIX) lld$(LLVM_SUFFIX) llvm$(LLVM_SUFFIX)
PLATFORM_SUITES = test-portable test-aarch64 test-windows test-windows-msvc test-i386 \
  test-s390x test-macos
TOOLS_test-aarch64 = aarch64-linux-gnu-g++ qemu-aarch64
TOOLS_test-windows = x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine
TOOLS_test-windows-msvc = $(TOOLS_test-windows) clang-cl$(LLVM_SUFFIX) lld-link$(LLVM_SUFFIX) \
  llvm-objdump$(LLVM_SUFFIX)
TOOLS_test-i386 = i686-linux-gnu-g++
TOOLS_test-s390x = s390x-linux-gnu-g++ qemu-s390x
TOOLS_test-macos = clang++$(LLVM_SUFFIX) ld64.lld$(LLVM_SUFFIX) llvm-objdump$(LLVM_SUFFIX) \
  llvm-nm$(LLVM_SUFFIX)

.PHONY: deps-cross test-cross $(PLATFORM_SUITES)

# Configure and build one suite: $(1) build folder, $(2) CMake flags.
define build-suite
	@cmake -S . -B $(1) -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
	  -DQK_WERROR=$(WERROR) $(2) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

# The same, then run it.
define run-suite
	$(call build-suite,$(1),$(2))
	tools/ctest-counted $(1) -j $(JOBS)
endef

deps-cross: ## install what the suites need, and the cross compilers, qemu-user, wine, clang and lld
	@tools/require-packages $(sort $(TEST_PACKAGES) $(CROSS_PACKAGES))

test-cross: deps-cross ## install the cross tools, then run every platform's suite
	@$(call run-suites,$(PLATFORM_SUITES))

test-portable: ## the suite against the plain-loop build (build-portable/)
	@tools/require-packages $(sort $(TEST_PACKAGES))
	$(call run-suite,$(PORTABLE_BUILD),-DQK_PORTABLE=ON)

test-aarch64: ## the Linux aarch64 suite under qemu-user (build-aarch64/)
	$(call run-suite,$(AARCH64_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)

WINDOWS_FLAGS = -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
test-windows: ## the Windows x86-64 suite under wine (build-windows/)
	$(call run-suite,$(WINDOWS_BUILD),$(WINDOWS_FLAGS))

# The clang-cl library's own file checks, then the MinGW-built suite on it
# (its variant suites judge the MinGW variants, so they are left out here).
test-windows-msvc: ## the clang-cl DLL's checks, then the MinGW suite on it under wine
	$(call build-suite,$(WINDOWS_BUILD),$(WINDOWS_FLAGS))
	$(call run-suite,$(WINDOWS_MSVC_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-windows-msvc.cmake \
	  -DQK_LLVM_SUFFIX=$(LLVM_SUFFIX))
	QUANTIZATION_KERNELS_LIBRARY=$(CURDIR)/$(WINDOWS_MSVC_BUILD)/quantization_kernels.so \
	  tools/ctest-counted $(WINDOWS_BUILD) -j $(JOBS) -E "^x86-64-v"

test-i386: ## the Linux i386 suites, plain and SSE2, run natively (build-i386*/)
	$(call run-suite,$(I386_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake)
	$(call run-suite,$(I386_BUILD)-sse2,-DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DQK_SSE2=ON)

test-s390x: ## the Linux s390x (big-endian) suite under qemu-user (build-s390x/)
	$(call run-suite,$(S390X_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake)

MACOS_FLAGS = -DCMAKE_TOOLCHAIN_FILE=cmake/apple-darwin.cmake -DQK_LLVM_SUFFIX=$(LLVM_SUFFIX)
test-macos: ## both macOS libraries, checked as files (build-macos-*/)
	$(call run-suite,$(MACOS_BUILD)-arm64,$(MACOS_FLAGS) -DCMAKE_OSX_ARCHITECTURES=arm64)
	$(call run-suite,$(MACOS_BUILD)-x86_64,$(MACOS_FLAGS) -DCMAKE_OSX_ARCHITECTURES=x86_64)

# Every build folder (the named ones, and any build-* that CI or an earlier
# version of this file made) and the wheels.
clean: ## remove every build folder and the wheels
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(NATIVE_BUILD) $(STREAMING_BUILD) $(TSAN_BUILD) \
	  $(FUZZ_BUILD) $(FUZZ_STREAMING_BUILD) \
	  $(PORTABLE_BUILD) $(AARCH64_BUILD) $(WINDOWS_BUILD) build-* $(DIST) \
	  python/quantization_kernels.egg-info
