// The three kernels as their plain element loops, written from the
// definitions and independent of the library's code. One source, compiled
// three times: as the tests' and fuzzers' reference, and for the benchmarks
// with the compiler's vectorizers off and at plain -O3, the yardsticks the
// library's block forms have to beat.
#pragma once

#include <cstdint>

#define QK_DECLARE_PLAIN_LOOPS(space)                                                     \
  namespace space {                                                                       \
  void compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m);            \
  void extract_int8(const int8_t *weight, const float *scale_list, float *out, int32_t n, \
                    int32_t m);                                                           \
  void extract_int4(const int8_t *weight, const float *scale_list, float *out, int32_t n, \
                    int32_t m);                                                           \
  }

QK_DECLARE_PLAIN_LOOPS(reference)
QK_DECLARE_PLAIN_LOOPS(plain_scalar)
QK_DECLARE_PLAIN_LOOPS(plain_vectorized)

#undef QK_DECLARE_PLAIN_LOOPS

namespace reference {
// The int4 codes of a packed byte, by shifts on the signed byte.
inline int high_code(int8_t packed) { return packed >> 4; }
inline int low_code(int8_t packed) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(packed) << 4)) >> 4;
}
}  // namespace reference
