/*
 * Runs worked examples through the loaded library and compares the output with the expected bytes.
 * Expected values are stored as raw bytes for packing and extraction alike, so one path serves
 * both. check_example passes an example to check_call, which sizes the output, calls the kernel
 * and reports the first difference, then usually does the same with wider rows.
 */
#include "kernels.h"

#include "library.h"

#include <cstdio>
#include <cstring>

void PrintTo(Kernel kernel, std::ostream *stream) { *stream << kernel_name(kernel); }

void run_library(Kernel kernel, const int8_t *weight, const float *scale_list, void *out,
                 int32_t n, int32_t m) {
  run_kernel(library(), kernel, weight, scale_list, out, n, m);
}

::testing::AssertionResult same_output(Kernel kernel, const void *actual, const void *expected,
                                       size_t out_bytes) {
  // The index counts bytes for packing and floats for extraction, so the value meaning "no
  // difference" is out_bytes in one case and out_bytes / sizeof(float) in the other.
  const size_t k = first_difference(kernel, actual, expected, out_bytes);
  char text[128];
  if (kernel == Kernel::compress_int4) {
    if (k == out_bytes) return ::testing::AssertionSuccess();
    std::snprintf(text, sizeof text, "byte %zu is %d, expected %d", k,
                  static_cast<const uint8_t *>(actual)[k], static_cast<const uint8_t *>(expected)[k]);
  } else {
    if (k == out_bytes / sizeof(float)) return ::testing::AssertionSuccess();
    // Hexadecimal floats print exactly, so results one rounding step apart look different in the
    // message.
    std::snprintf(text, sizeof text, "float %zu is %a, expected %a", k,
                  static_cast<double>(static_cast<const float *>(actual)[k]),
                  static_cast<double>(static_cast<const float *>(expected)[k]));
  }
  return ::testing::AssertionFailure() << text;
}

Example float_example(std::string what, int32_t n, int32_t m, std::vector<int8_t> weight,
                      std::vector<float> scales, const std::vector<float> &expected) {
  std::vector<unsigned char> bytes(expected.size() * sizeof(float));
  std::memcpy(bytes.data(), expected.data(), bytes.size());
  return {std::move(what), n, m, std::move(weight), std::move(scales), std::move(bytes)};
}

Example byte_example(std::string what, int32_t n, int32_t m, std::vector<int8_t> weight,
                     const std::vector<int8_t> &expected) {
  return {std::move(what), n, m, std::move(weight), {}, {expected.begin(), expected.end()}};
}

namespace {

template <class T>
std::vector<T> repeat_rows(const std::vector<T> &rows, size_t row_count, size_t times) {
  // Width counts elements of T, and row_count must not be zero. Two rows {a, b} and {c, d} with
  // times 2 become a b a b c d c d.
  const size_t width = rows.size() / row_count;
  std::vector<T> repeated;
  for (size_t row = 0; row < row_count; ++row) {
    for (size_t t = 0; t < times; ++t) {
      repeated.insert(repeated.end(), rows.begin() + long(row * width),
                      rows.begin() + long((row + 1) * width));
    }
  }
  return repeated;
}

void check_call(Kernel kernel, const Example &example, const std::string &form) {
  const Extents size = extents(kernel, example.n, example.m);
  // Both size checks come before the call because the kernel receives bare pointers; a failed one
  // returns from check_call without running it.
  ASSERT_EQ(size.out_bytes, example.expected.size()) << example.what;
  ASSERT_GE(example.weight.size(), size.weight_bytes) << example.what;
  // One extra byte past the output holds 0xA5 and must still hold it after the call.
  std::vector<unsigned char> out(example.expected.size() + 1, 0xA5);
  run_library(kernel, example.weight.data(), example.scales.data(), out.data(), example.n,
              example.m);
  EXPECT_TRUE(same_output(kernel, out.data(), example.expected.data(), size.out_bytes))
      << kernel_name(kernel) << ": " << example.what << " (" << form << ")";
  EXPECT_EQ(out.back(), 0xA5) << example.what << ": wrote past the output";
}

}  // namespace

void check_example(Kernel kernel, const Example &example) {
  check_call(kernel, example, "as given");
  const bool packing = kernel == Kernel::compress_int4;
  // Packing has no scale per row, so its n * m output bytes can be treated as one long row.
  const int64_t rows = packing ? 1 : example.n;
  const int64_t width = packing ? int64_t{example.n} * example.m : example.m;
  if (rows <= 0 || width <= 0) return;
  // The repeated width is at least 46: width 6 gives 8 repeats and 48 columns, while width 46 or
  // more gives a single repeat.
  const size_t times = size_t(45 / width + 1);
  Example longer = example;
  longer.n = int32_t(rows);
  longer.m = int32_t(width * int64_t(times));
  longer.weight = repeat_rows(example.weight, size_t(rows), times);
  longer.expected = repeat_rows(example.expected, size_t(rows), times);
  check_call(kernel, longer, "rows repeated to " + std::to_string(longer.m));
}
