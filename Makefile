# Thin front door over CMake. `make run` builds in Release and runs the demo;
# `make test` builds everything and runs the whole suite through ctest.

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

BUILD_PACKAGES = cmake ninja-build g++ libgtest-dev

.PHONY: all build run test test-native test-sanitize clean deps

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
test: test-native test-platforms

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer in both
# the library and the tests.
test-sanitize:
	@$(MAKE) --no-print-directory test-native BUILD=$(SANITIZE_BUILD) \
	  CMAKE_FLAGS="-DQK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(PORTABLE_BUILD) $(AARCH64_BUILD) $(WINDOWS_BUILD)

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
