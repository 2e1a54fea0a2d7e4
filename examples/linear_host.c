/* linear_host.c: a C host of the layer library. One quantized linear layer,
 * out = x @ W.T + bias with int4 weights, for two rows of x, printed beside
 * its inputs and checked against the same sums in double precision.
 *
 * Build against an install (see the README):
 *   cc linear_host.c $(pkg-config --cflags --libs quantization_kernels_linear) \
 *      -Wl,-rpath,$(pkg-config --variable=libdir quantization_kernels_linear)
 */
#include <quantization_kernels_linear.h>

#include <stdio.h>

enum { BATCH = 2, N = 3, K = 4 };

/* Code j of row i of a packed int4 matrix: the even code in the high bits. */
static int int4_code(const int8_t *weight, int i, int j) {
  const unsigned byte = (unsigned)(uint8_t)weight[i * (K / 2) + j / 2];
  const unsigned nibble = (j % 2 == 0 ? byte >> 4 : byte) & 0x0Fu;
  return (int)(nibble ^ 0x08u) - 0x08;
}

int main(void) {
  const float x[BATCH * K] = {1.0f, 2.0f, 3.0f, 4.0f, -0.5f, 0.25f, 8.0f, -1.0f};
  /* Codes (7, -8, 1, -2), (0, 3, -3, 5), (-1, -1, 2, 2), two per byte. */
  const int8_t weight[N * K / 2] = {0x78, 0x1E, 0x03, (int8_t)0xD5, (int8_t)0xFF, 0x22};
  const float scale_list[N] = {0.5f, 0.25f, 2.0f};
  const float bias[N] = {1.0f, 0.0f, -1.0f};
  float out[BATCH * N];
  int wrong = 0;

  const qk_linear_status status =
      qk_linear(x, weight, scale_list, bias, out, BATCH, N, K, 4, /* threads: every core */ 0);
  if (status != QK_LINEAR_OK) {
    fprintf(stderr, "qk_linear: %s\n", qk_linear_status_message(status));
    return 1;
  }
  for (int r = 0; r < BATCH; ++r) {
    printf("x[%d] = (", r);
    for (int j = 0; j < K; ++j) printf("%s%g", j ? ", " : "", x[r * K + j]);
    printf(")  ->  out[%d] = (", r);
    for (int i = 0; i < N; ++i) {
      double sum = 0.0;
      for (int j = 0; j < K; ++j) sum += int4_code(weight, i, j) * (double)x[r * K + j];
      const double expected = sum * scale_list[i] + bias[i];
      /* Small integers and halves: every sum is exact in float too. */
      if ((double)out[r * N + i] != expected) wrong = 1;
      printf("%s%g", i ? ", " : "", out[r * N + i]);
    }
    printf(")\n");
  }
  if (wrong) {
    fprintf(stderr, "linear_host: a result differs from the double-precision sum\n");
    return 1;
  }
  puts("linear_host: ok");
  return 0;
}
