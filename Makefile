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

.PHONY: all build run test test-sanitize clean deps package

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

# A Debian package of the library, its header, CMake and pkg-config files and
# the Python package, in $(BUILD)/.
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
