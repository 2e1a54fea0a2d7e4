// The fused row kernels (see linear_rows.h). For now only the plain loops of
// the definition; the block forms of each instruction set take their place.

#include "linear_rows.h"

namespace quantization_kernels_linear {
namespace {

int nibble_code(unsigned x) { return static_cast<int>((x & 0x0Fu) ^ 0x08u) - 0x08; }

// Column j of an int4 row: the even column is the high code of its byte.
int int4_code(const int8_t *row, int64_t j) {
  const unsigned byte = static_cast<uint8_t>(row[j / 2]);
  return nibble_code(j % 2 == 0 ? byte >> 4 : byte);
}

template <typename Code>
void multiply_rows(Code code, const float *scale_list, const float *bias, const float *x,
                   float *out, int64_t batch, int64_t n, int64_t k, int64_t first_row,
                   int64_t end_row) {
  for (int64_t r = 0; r < batch; ++r) {
    const float *x_row = x + r * k;
    for (int64_t i = first_row; i < end_row; ++i) {
      float lanes[kLinearLanes] = {};
      const int64_t padded = (k + kLinearLanes - 1) / kLinearLanes * kLinearLanes;
      for (int64_t j = 0; j < padded; ++j) {
        const float product =
            j < k ? static_cast<float>(code(i, j)) * x_row[j] : 0.0f;
        lanes[j % kLinearLanes] += product;
      }
      for (int64_t width = kLinearLanes; width > 1; width /= 2)
        for (int64_t l = 0; l < width / 2; ++l) lanes[l] += lanes[l + width / 2];
      float value = lanes[0] * scale_list[i];
      if (bias) value += bias[i];
      out[r * n + i] = value;
    }
  }
}

}  // namespace

void multiply_int8_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row) {
  multiply_rows([=](int64_t i, int64_t j) { return static_cast<int>(weight[i * k + j]); },
                scale_list, bias, x, out, batch, n, k, first_row, end_row);
}

void multiply_int4_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row) {
  multiply_rows([=](int64_t i, int64_t j) { return int4_code(weight + i * (k / 2), j); },
                scale_list, bias, x, out, batch, n, k, first_row, end_row);
}

}  // namespace quantization_kernels_linear
