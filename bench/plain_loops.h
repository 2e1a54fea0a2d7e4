// The three kernels as their plain element loops, compiled twice: once with
// the compiler's vectorizers off and once at -O3 with them on. They are the
// yardsticks the library's hand-written forms have to beat.
#pragma once

#include <cstdint>

#define QK_DECLARE_PLAIN_LOOPS(space)                                                  \
  namespace space {                                                                    \
  void compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m);         \
  void extract_int8(const int8_t *weight, const float *scale_list, float *out, int32_t n, \
                    int32_t m);                                                        \
  void extract_int4(const int8_t *weight, const float *scale_list, float *out, int32_t n, \
                    int32_t m);                                                        \
  }

QK_DECLARE_PLAIN_LOOPS(plain_scalar)
QK_DECLARE_PLAIN_LOOPS(plain_vectorized)
