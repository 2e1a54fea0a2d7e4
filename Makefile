# Thin front door over CMake. `make run` builds in Release and runs the demo;
# `make test` builds everything and runs the whole suite through ctest.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
NATIVE_BUILD ?= build-native
# The wider baseline for test-native and bench-native: any -march value.
NATIVE_ARCH ?= native
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake ninja-build g++ libgtest-dev
BENCH_PACKAGES = libbenchmark-dev python3-matplotlib

.PHONY: all build run test test-sanitize test-native bench bench-native clean deps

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

# The same suite against the wider-baseline build (run it on a machine that
# has the instructions).
test-native:
	@$(MAKE) --no-print-directory test BUILD=$(NATIVE_BUILD) \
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
	@$(MAKE) --no-print-directory bench BUILD=$(NATIVE_BUILD) RESULTS=$(RESULTS)/native \
	  CMAKE_FLAGS="-DQK_ARCH=$(NATIVE_ARCH) $(CMAKE_FLAGS)"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(NATIVE_BUILD)
