// The three kernels seen uniformly through the loaded library, so that one
// test can judge each of them against its plain reference loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <initializer_list>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "reference.h"

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kMax = std::numeric_limits<float>::max();
inline constexpr float kTiny = std::numeric_limits<float>::denorm_min();
// The float nearest to 0.1: 0.100000001490116119384765625.
inline constexpr float kTenth = 0.1f;

// Names the kernel in test names and failure messages.
void PrintTo(Kernel kernel, std::ostream *stream);

// Bytes written as hexadecimal or signed values alike.
inline std::vector<int8_t> bytes(std::initializer_list<int> values) {
  std::vector<int8_t> result;
  for (int value : values) result.push_back(static_cast<int8_t>(value));
  return result;
}

// Calls the library's kernel (`scale_list` is ignored for packing).
void run_library(Kernel kernel, const int8_t *weight, const float *scale_list, void *out,
                 int32_t n, int32_t m);

// Success when the two outputs of `kernel` hold the same bytes, or for the
// float kernels the same floats bit for bit, any two NaNs counting as equal.
::testing::AssertionResult same_output(Kernel kernel, const void *actual, const void *expected,
                                       size_t out_bytes);

// A worked example: sizes, inputs and the output bytes they must give.
struct Example {
  std::string what;
  int32_t n;
  int32_t m;
  std::vector<int8_t> weight;
  std::vector<float> scales;
  std::vector<unsigned char> expected;
};

Example float_example(std::string what, int32_t n, int32_t m, std::vector<int8_t> weight,
                      std::vector<float> scales, const std::vector<float> &expected);
Example byte_example(std::string what, int32_t n, int32_t m, std::vector<int8_t> weight,
                     const std::vector<int8_t> &expected);

// Runs the example as given, then with every row repeated until the row is
// long enough for the block forms and a remainder, expecting the repeated
// output: the element and the block paths must both give it.
void check_example(Kernel kernel, const Example &example);
