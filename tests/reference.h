// The three kernels named uniformly, their extents, their plain reference
// loops and the special scales they are tried with. Free of any test
// framework, so that the fuzzers and benchmarks link it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plain_loops.h"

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

inline constexpr KernelSet kReference = {reference::compress_int4, reference::extract_int8,
                                         reference::extract_int4};
inline void run_reference(Kernel kernel, const int8_t *weight, const float *scale_list,
                          void *out, int32_t n, int32_t m) {
  run_kernel(kReference, kernel, weight, scale_list, out, n, m);
}

// Scales at the edges of single precision and where its rules are special,
// by bit pattern: the tests mix them into their random scales and the
// fuzzers pick them by index (fuzz/make_corpus.py reads this list too).
inline constexpr uint32_t kSpecialScaleBits[] = {
    0x00000000,  // +0
    0x80000000,  // -0
    0x00000001,  // the smallest subnormal
    0x80000001,  // its negative
    0x007FFFFF,  // the largest subnormal
    0x00800000,  // the smallest normal
    0x7F7FFFFF,  // the largest finite
    0xFF7FFFFF,  // its negative
    0x7F800000,  // +infinity
    0xFF800000,  // -infinity
    0x7FC00000,  // a quiet NaN
    0xFFA00001,  // a signalling NaN with a payload
    0x3F800000,  // 1
    0xBF800000,  // -1
    0x3F800001,  // 1 + 2^-23, where products round to even
    0x3DCCCCCD,  // the float nearest to 0.1
};
inline constexpr size_t kSpecialScaleCount =
    sizeof kSpecialScaleBits / sizeof kSpecialScaleBits[0];
float special_scale(size_t index);

// The index of the first output element (a byte for packing, a float for
// extraction) in which `actual` and `expected` differ, or `out_bytes` divided
// by the element size when they agree. Floats compare bit for bit, except
// that any two NaNs count as equal.
size_t first_difference(Kernel kernel, const void *actual, const void *expected,
                        size_t out_bytes);
