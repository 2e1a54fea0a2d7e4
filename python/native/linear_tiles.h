// The linear layer's tile loop as its callers see it: the one call and the
// description of a layer it takes. The Python package mirrors LinearLayer
// field by field, so its layout changes only together with that mirror.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define LINEAR_TILES_API extern "C" __declspec(dllexport)
#else
#define LINEAR_TILES_API extern "C" __attribute__((visibility("default")))
#endif

extern "C" {
// extract_int8_weight_to_float or extract_int4_weight_to_float.
typedef void (*ConvertRows)(const int8_t *weight, const float *scale_list, float *out,
                            int32_t n, int32_t m);

// One call's layer: out = x @ W.T (+ bias), W being what `convert` makes of
// weight and scale_list. The package fills it, with every argument checked
// and every size within the BLAS's integers.
struct LinearLayer {
  ConvertRows convert;
  // cblas_sgemm and cblas_sgemv, taking 32- or 64-bit integers.
  const void *matrix_product;
  const void *matrix_vector_product;
  int64_t blas_integer_bits;
  const int8_t *weight;  // n rows of stored_bytes
  int64_t stored_bytes;
  const float *scale_list;  // n
  const float *bias;        // n, or null
  const float *x;           // batch rows of k
  float *out;               // batch rows of n
  int64_t n;
  int64_t k;
  int64_t batch;
  // Tiles start every rows_per_tile rows, whatever the thread count, so
  // that each is multiplied in the same shape by every call.
  int64_t rows_per_tile;
  // One scratch tile of rows_per_tile * k floats per thread.
  float *const *scratch;
  int64_t threads;  // at most; one scratch tile for each
};
}

// Multiplies every tile of `layer` on the calling thread and on up to
// threads - 1 kept worker threads, which run in the caller's floating-point
// environment.
LINEAR_TILES_API void multiply_weight_tiles(const LinearLayer *layer);
