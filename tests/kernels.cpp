#include "kernels.h"

#include "library.h"

#include <cmath>
#include <cstdio>
#include <cstring>

std::string kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::compress_int4: return "compress_int4_weight";
    case Kernel::extract_int8: return "extract_int8_weight_to_float";
    case Kernel::extract_int4: return "extract_int4_weight_to_float";
  }
  return "?";
}

Extents extents(Kernel kernel, int32_t n, int32_t m) {
  if (kernel == Kernel::compress_int4) {
    const int64_t pairs = int64_t{n} * m;
    if (pairs <= 0) return {0, 0, 0};
    return {2 * static_cast<size_t>(pairs), 0, static_cast<size_t>(pairs)};
  }
  if (n <= 0 || m <= 0) return {0, 0, 0};
  const size_t codes = size_t(n) * size_t(m);
  const size_t floats = kernel == Kernel::extract_int8 ? codes : 2 * codes;
  return {codes, size_t(n), floats * sizeof(float)};
}

void run_library(Kernel kernel, const int8_t *weight, const float *scale_list, void *out,
                 int32_t n, int32_t m) {
  const Library &lib = library();
  switch (kernel) {
    case Kernel::compress_int4:
      lib.compress_int4_weight(weight, static_cast<int8_t *>(out), n, m);
      break;
    case Kernel::extract_int8:
      lib.extract_int8_weight_to_float(weight, scale_list, static_cast<float *>(out), n, m);
      break;
    case Kernel::extract_int4:
      lib.extract_int4_weight_to_float(weight, scale_list, static_cast<float *>(out), n, m);
      break;
  }
}

void reference_compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m) {
  const int64_t pairs = int64_t{n} * m;
  for (int64_t k = 0; k < pairs; ++k) {
    const int8_t even = weight[2 * k];
    const int8_t odd = weight[2 * k + 1];
    out[k] = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(even) << 4) | (odd & 0x0F));
  }
}

void reference_extract_int8(const int8_t *weight, const float *scale_list, float *out,
                            int32_t n, int32_t m) {
  if (n <= 0 || m <= 0) return;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      out[i * m + j] = static_cast<float>(weight[i * m + j]) * scale_list[i];
    }
  }
}

void reference_extract_int4(const int8_t *weight, const float *scale_list, float *out,
                            int32_t n, int32_t m) {
  if (n <= 0 || m <= 0) return;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      const int64_t k = i * m + j;
      out[2 * k] = static_cast<float>(reference_high_code(weight[k])) * scale_list[i];
      out[2 * k + 1] = static_cast<float>(reference_low_code(weight[k])) * scale_list[i];
    }
  }
}

void run_reference(Kernel kernel, const int8_t *weight, const float *scale_list, void *out,
                   int32_t n, int32_t m) {
  switch (kernel) {
    case Kernel::compress_int4:
      reference_compress_int4(weight, static_cast<int8_t *>(out), n, m);
      break;
    case Kernel::extract_int8:
      reference_extract_int8(weight, scale_list, static_cast<float *>(out), n, m);
      break;
    case Kernel::extract_int4:
      reference_extract_int4(weight, scale_list, static_cast<float *>(out), n, m);
      break;
  }
}

::testing::AssertionResult same_output(Kernel kernel, const void *actual, const void *expected,
                                       size_t out_bytes) {
  if (kernel == Kernel::compress_int4) {
    const auto *a = static_cast<const uint8_t *>(actual);
    const auto *e = static_cast<const uint8_t *>(expected);
    for (size_t k = 0; k < out_bytes; ++k) {
      if (a[k] != e[k]) {
        return ::testing::AssertionFailure() << "byte " << k << " is " << int{a[k]}
                                             << ", expected " << int{e[k]};
      }
    }
    return ::testing::AssertionSuccess();
  }
  const auto *a = static_cast<const float *>(actual);
  const auto *e = static_cast<const float *>(expected);
  for (size_t k = 0; k < out_bytes / sizeof(float); ++k) {
    const bool both_nan = std::isnan(a[k]) && std::isnan(e[k]);
    if (!both_nan && std::memcmp(&a[k], &e[k], sizeof(float)) != 0) {
      char text[128];
      std::snprintf(text, sizeof text, "float %zu is %a, expected %a", k,
                    static_cast<double>(a[k]), static_cast<double>(e[k]));
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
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
  ASSERT_EQ(size.out_bytes, example.expected.size()) << example.what;
  ASSERT_GE(example.weight.size(), size.weight_bytes) << example.what;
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
  const int64_t rows = packing ? 1 : example.n;
  const int64_t width = packing ? int64_t{example.n} * example.m : example.m;
  if (rows <= 0 || width <= 0) return;
  const size_t times = size_t(45 / width + 1);
  Example longer = example;
  longer.n = int32_t(rows);
  longer.m = int32_t(width * int64_t(times));
  longer.weight = repeat_rows(example.weight, size_t(rows), times);
  longer.expected = repeat_rows(example.expected, size_t(rows), times);
  check_call(kernel, longer, "rows repeated to " + std::to_string(longer.m));
}
