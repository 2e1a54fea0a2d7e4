// The portable build's forms: the element loops themselves, for any target.
// The fused row kernels have no forms here, only their order's parameters:
// their plain loop (linear_rows.cpp) is the definition.
#pragma once

#include "common.h"

namespace qk_blocks {
namespace plain {

using namespace ordinary_stores;

using ScaleVector = float;

QK_INLINE ScaleVector broadcast(float scale) { return scale; }

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < 16; ++x) out[x] = static_cast<float>(in[x]) * scale;
}

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < 8; ++x) out[x] = static_cast<float>(in[x]) * scale;
}

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  for (size_t x = 0; x < Bytes; ++x) {
    out[2 * x] = static_cast<float>(high_code(in[x])) * scale;
    out[2 * x + 1] = static_cast<float>(low_code(in[x])) * scale;
  }
}

constexpr size_t kWidePackPairs = 16;
constexpr size_t kWideInt4Bytes = 16;

template <size_t Pairs, bool Streaming>
QK_INLINE void pack_int4(const int8_t *in, int8_t *out) {
  for (size_t x = 0; x < Pairs; ++x) out[x] = pack_pair(in[2 * x], in[2 * x + 1]);
}

// ---- Fused row kernels -----------------------------------------------------

// The plain loops are slower than the tile path at every batch.
constexpr int kRowLanes = 16;
constexpr bool kFusedProducts = false;
constexpr FusedBatches kFusedBatches[2] = {{1, 0}, {1, 0}};

using namespace block_dots;

}  // namespace plain
}  // namespace qk_blocks
