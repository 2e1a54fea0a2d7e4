// One call of the layer library's qk_linear, its arguments by name.

#ifndef QUANTIZATION_KERNELS_TESTS_LINEAR_CALL_H
#define QUANTIZATION_KERNELS_TESTS_LINEAR_CALL_H

#include "quantization_kernels_linear.h"

struct LinearCall {
  const float *x;
  const int8_t *weight;
  const float *scale_list, *bias;
  float *out;
  int64_t batch, n, k;
  int bits;
  int64_t threads;

  qk_linear_status run(int64_t on_threads) const {
    return qk_linear(x, weight, scale_list, bias, out, batch, n, k, bits, on_threads);
  }
  qk_linear_status run() const { return run(threads); }
};

#endif  // QUANTIZATION_KERNELS_TESTS_LINEAR_CALL_H
