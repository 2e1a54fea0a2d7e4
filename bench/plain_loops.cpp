// The element loops, built into the namespace PLAIN_LOOPS (see CMakeLists.txt).

#include <cstddef>

#include "plain_loops.h"

namespace PLAIN_LOOPS {

// Here m counts packed bytes per row, so 2 * n * m codes are read. Byte k is written after codes
// 2k and 2k + 1 are read, so out may equal weight.
void compress_int4(const int8_t *weight, int8_t *out, int32_t n, int32_t m) {
  const int64_t pairs = int64_t{n} * m;
  for (int64_t k = 0; k < pairs; ++k) {
    // The outer cast drops what the shift pushes past bit 7: codes -3 and 5 give 0xFD0 | 0x05,
    // stored as 0xD5.
    out[k] = static_cast<int8_t>((static_cast<uint8_t>(weight[2 * k]) << 4) | (weight[2 * k + 1] & 0x0F));
  }
}

void extract_int8(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                  int32_t m) {
  for (size_t i = 0; i < size_t(n); ++i) {
    for (size_t j = 0; j < size_t(m); ++j) {
      out[i * size_t(m) + j] = static_cast<float>(weight[i * size_t(m) + j]) * scale_list[i];
    }
  }
}

void extract_int4(const int8_t *weight, const float *scale_list, float *out, int32_t n,
                  int32_t m) {
  for (size_t i = 0; i < size_t(n); ++i) {
    for (size_t j = 0; j < size_t(m); ++j) {
      const int8_t packed = weight[i * size_t(m) + j];
      const int high = packed >> 4;
      // Moving the low nibble to the top puts its sign bit in bit 7, so the signed shift back
      // extends it: 0x78 becomes 0x80, then -8.
      const int low = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(packed) << 4)) >> 4;
      out[2 * (i * size_t(m) + j)] = static_cast<float>(high) * scale_list[i];
      out[2 * (i * size_t(m) + j) + 1] = static_cast<float>(low) * scale_list[i];
    }
  }
}

}  // namespace PLAIN_LOOPS
