// The three kernels named uniformly, their extents and their plain reference
// loops, written from the definitions and independent of the library's code.
// Free of any test framework, so that the fuzzers link it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class Kernel { compress_int4, extract_int8, extract_int4 };

inline constexpr Kernel kAllKernels[] = {Kernel::compress_int4, Kernel::extract_int8,
                                         Kernel::extract_int4};

std::string kernel_name(Kernel kernel);

// The bytes a call may read from `weight`, the floats from `scale_list` and
// the bytes it writes to `out`; all zero when its size test fails.
struct Extents {
  size_t weight_bytes;
  size_t scales;
  size_t out_bytes;
};
Extents extents(Kernel kernel, int32_t n, int32_t m);

using CompressFn = void (*)(const int8_t *weight, int8_t *out, int32_t n, int32_t m);
using ExtractFn = void (*)(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                           int32_t m);

// One implementation of each of the three functions.
struct KernelSet {
  CompressFn compress_int4_weight;
  ExtractFn extract_int8_weight_to_float;
  ExtractFn extract_int4_weight_to_float;
};

// Calls `kernel` of `set`; `scale_list` is ignored for packing.
void run_kernel(const KernelSet &set, Kernel kernel, const int8_t *weight,
                const float *scale_list, void *out, int32_t n, int32_t m);

void reference_compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m);
void reference_extract_int8(const int8_t *weight, const float *scale_list, float *out,
                            int32_t n, int32_t m);
void reference_extract_int4(const int8_t *weight, const float *scale_list, float *out,
                            int32_t n, int32_t m);
inline constexpr KernelSet kReference = {reference_compress_int4, reference_extract_int8,
                                         reference_extract_int4};
inline void run_reference(Kernel kernel, const int8_t *weight, const float *scale_list,
                          void *out, int32_t n, int32_t m) {
  run_kernel(kReference, kernel, weight, scale_list, out, n, m);
}

// The int4 codes of a packed byte, by shifts on the signed byte.
inline int reference_high_code(int8_t packed) { return packed >> 4; }
inline int reference_low_code(int8_t packed) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(packed) << 4)) >> 4;
}

// The index of the first output element (a byte for packing, a float for
// extraction) in which `actual` and `expected` differ, or `out_bytes` divided
// by the element size when they agree. Floats compare bit for bit, except
// that any two NaNs count as equal.
size_t first_difference(Kernel kernel, const void *actual, const void *expected,
                        size_t out_bytes);
