/*
 * Lets a caller size, run and compare the three kernels through one interface, selected by a
 * Kernel value. Buffers sized by extents() go through run_kernel(), once per implementation, and
 * the two outputs then go to first_difference() with the same byte count. No state is kept between
 * calls.
 */
#include "reference.h"

#include <cmath>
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
  // Packing tests the product as its plain loop does, so two negative dimensions still give a
  // nonzero size.
  if (kernel == Kernel::compress_int4) {
    const int64_t pairs = int64_t{n} * m;
    if (pairs <= 0) return {0, 0, 0};
    return {2 * static_cast<size_t>(pairs), 0, static_cast<size_t>(pairs)};
  }
  if (n <= 0 || m <= 0) return {0, 0, 0};
  const size_t codes = size_t(n) * size_t(m);
  // Each int4 byte holds two codes: n = 2, m = 3 reads 6 bytes and 2 scales and writes 12 floats.
  const size_t floats = kernel == Kernel::extract_int8 ? codes : 2 * codes;
  return {codes, size_t(n), floats * sizeof(float)};
}

void run_kernel(const KernelSet &set, Kernel kernel, const int8_t *weight,
                const float *scale_list, void *out, int32_t n, int32_t m) {
  switch (kernel) {
    case Kernel::compress_int4:
      set.compress_int4_weight(weight, static_cast<int8_t *>(out), n, m);
      break;
    case Kernel::extract_int8:
      set.extract_int8_weight_to_float(weight, scale_list, static_cast<float *>(out), n, m);
      break;
    case Kernel::extract_int4:
      set.extract_int4_weight_to_float(weight, scale_list, static_cast<float *>(out), n, m);
      break;
  }
}

float special_scale(size_t index) {
  float scale;
  // Copying the bits keeps NaN payloads and signed zeros; `index` must be below
  // kSpecialScaleCount, as it is not checked here.
  std::memcpy(&scale, &kSpecialScaleBits[index], sizeof scale);
  return scale;
}

size_t first_difference(Kernel kernel, const void *actual, const void *expected,
                        size_t out_bytes) {
  if (kernel == Kernel::compress_int4) {
    const auto *a = static_cast<const uint8_t *>(actual);
    const auto *e = static_cast<const uint8_t *>(expected);
    size_t k = 0;
    while (k < out_bytes && a[k] == e[k]) ++k;
    return k;
  }
  const auto *a = static_cast<const float *>(actual);
  const auto *e = static_cast<const float *>(expected);
  const size_t floats = out_bytes / sizeof(float);
  size_t k = 0;
  // Comparing bytes tells +0 from -0, which == would not.
  while (k < floats && ((std::isnan(a[k]) && std::isnan(e[k])) ||
                        std::memcmp(&a[k], &e[k], sizeof(float)) == 0)) {
    ++k;
  }
  return k;
}
