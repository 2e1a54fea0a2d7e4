// The element loops, built into the namespace PLAIN_LOOPS (see plain_loops.h).

#include "plain_loops.h"

namespace PLAIN_LOOPS {

void compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m) {
  // Only the product's sign matters, so n = -2, m = -3 still packs 6 pairs; widening first keeps
  // it from overflowing int32_t.
  const int64_t pairs = int64_t{n} * m;
  for (int64_t k = 0; k < pairs; ++k) {
    const auto even = static_cast<uint8_t>(weight[2 * k]);
    const auto odd = static_cast<uint8_t>(weight[2 * k + 1]);
    // Without the mask the odd code's sign bits would overwrite the even code: 3 and -2 (0xFE)
    // give 0x30 | 0x0E = 0x3E.
    out[k] = static_cast<int8_t>(static_cast<uint8_t>(even << 4) | (odd & 0x0F));
  }
}

void extract_int8(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                  int32_t m) {
  if (n <= 0 || m <= 0) return;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      out[i * m + j] = static_cast<float>(weight[i * m + j]) * scale_list[i];
    }
  }
}

void extract_int4(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                  int32_t m) {
  if (n <= 0 || m <= 0) return;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      // `m` counts packed bytes, so a row yields 2 * m floats: at scale 0.5, 0x3E becomes 1.5 and
      // -1.
      const int64_t k = i * m + j;
      out[2 * k] = static_cast<float>(reference::high_code(weight[k])) * scale_list[i];
      out[2 * k + 1] = static_cast<float>(reference::low_code(weight[k])) * scale_list[i];
    }
  }
}

}  // namespace PLAIN_LOOPS
