/* A C host that loads the layer library as a plugin: it opens the file it
 * is given, runs a layer on eight threads and closes the file again, round
 * after round, and must end normally. */
#define _POSIX_C_SOURCE 200809L
#include "quantization_kernels_linear.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

enum { ROUNDS = 20, N = 256, K = 4096, THREADS = 8 };

typedef qk_linear_status (*linear_function)(const float *, const int8_t *, const float *,
                                            const float *, float *, int64_t, int64_t, int64_t,
                                            int, int64_t);

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LAYER_LIBRARY\n", argv[0]);
    return 2;
  }
  static int8_t weight[N * K];
  static float x[K], scale_list[N], out[N];
  for (int i = 0; i < N * K; ++i) weight[i] = (int8_t)(i % 7 - 3);
  for (int j = 0; j < K; ++j) x[j] = 1.0f;
  for (int i = 0; i < N; ++i) scale_list[i] = 1.0f;
  for (int round = 0; round < ROUNDS; ++round) {
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "round %d: %s\n", round, dlerror());
      return 1;
    }
    linear_function linear;
    *(void **)&linear = dlsym(library, "qk_linear");
    if (linear == NULL) {
      fprintf(stderr, "round %d: no qk_linear: %s\n", round, dlerror());
      return 1;
    }
    const qk_linear_status status =
        linear(x, weight, scale_list, NULL, out, 1, N, K, 8, THREADS);
    /* Row i holds codes (i * K + j) % 7 - 3 for j < K, K = 4096 = 7 * 585 + 1. */
    if (status != QK_LINEAR_OK || out[0] != -3.0f) {
      fprintf(stderr, "round %d: status %d, out[0] = %g\n", round, (int)status, out[0]);
      return 1;
    }
    if (dlclose(library) != 0) {
      fprintf(stderr, "round %d: dlclose: %s\n", round, dlerror());
      return 1;
    }
  }
  puts("linear_plugin_host: ok");
  return 0;
}
