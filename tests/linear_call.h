// One call of the layer library, its arguments by name.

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

  // qk_linear, or qk_linear_int8_activations, which takes the same arguments.
  using Entry = decltype(&qk_linear);

  qk_linear_status run(int64_t on_threads, Entry entry = qk_linear) const {
    return entry(x, weight, scale_list, bias, out, batch, n, k, bits, on_threads);
  }
  qk_linear_status run() const { return run(threads); }
  qk_linear_status run_through(Entry entry) const { return run(threads, entry); }
};

#endif  // QUANTIZATION_KERNELS_TESTS_LINEAR_CALL_H
