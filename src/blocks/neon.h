// The Advanced SIMD forms, for AArch64: four floats per vector. Its
// arithmetic follows FPCR (rounding mode, flush-to-zero) exactly like scalar
// arithmetic, so each lane gives the element loop's bits. No streaming
// stores.
#pragma once

#include <arm_neon.h>

#include "common.h"

namespace qk_blocks {
namespace neon {

using namespace ordinary_stores;

using ScaleVector = float32x4_t;

QK_INLINE ScaleVector broadcast(float scale) { return vdupq_n_f32(scale); }

QK_INLINE float32x4_t floats4(int16x4_t codes) { return vcvtq_f32_s32(vmovl_s16(codes)); }

QK_INLINE void store_products4(float *out, int16x4_t codes, ScaleVector scale) {
  vst1q_f32(out, vmulq_f32(floats4(codes), scale));
}

QK_INLINE void store_products8(float *out, int8x8_t codes, ScaleVector scale) {
  const int16x8_t words = vmovl_s8(codes);
  store_products4(out, vget_low_s16(words), scale);
  store_products4(out + 4, vget_high_s16(words), scale);
}

QK_INLINE void store_products16(float *out, int8x16_t codes, ScaleVector scale) {
  store_products8(out, vget_low_s8(codes), scale);
  store_products8(out + 8, vget_high_s8(codes), scale);
}

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  store_products8(out, vld1_s8(in), scale);
}

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  store_products16(out, vld1q_s8(in), scale);
}

// Sixteen packed bytes as 32 codes in column order: arithmetic shifts within
// each byte sign-extend either nibble.
QK_INLINE void int4_codes(int8x16_t packed, int8x16_t &first, int8x16_t &second) {
  const int8x16_t high = vshrq_n_s8(packed, 4);
  const int8x16_t low = vshrq_n_s8(vshlq_n_s8(packed, 4), 4);
  first = vzip1q_s8(high, low);
  second = vzip2q_s8(high, low);
}

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(Bytes == 16, "16 bytes");
  int8x16_t first, second;
  int4_codes(vld1q_s8(in), first, second);
  store_products16(out, first, scale);
  store_products16(out + 16, second, scale);
}

constexpr size_t kWidePackPairs = 16;
constexpr size_t kWideInt4Bytes = 16;

template <size_t Pairs, bool Streaming>
QK_INLINE void pack_int4(const int8_t *in, int8_t *out) {
  static_assert(Pairs == 16, "16 pairs");
  // De-interleaving load: val[0] holds the even bytes, val[1] the odd ones.
  const int8x16x2_t pairs = vld2q_s8(in);
  // Shift-left-and-insert keeps the odd byte's low nibble under the even's.
  vst1q_s8(out, vsliq_n_s8(pairs.val[1], pairs.val[0], 4));
}

// ---- Fused row kernels -----------------------------------------------------

// Sixteen floats in column order, four to a vector: the row kernels' lanes.
struct RowLanes {
  float32x4_t q0, q1, q2, q3;
};

QK_INLINE RowLanes int8_floats16(int8x16_t codes) {
  const int16x8_t low = vmovl_s8(vget_low_s8(codes));
  const int16x8_t high = vmovl_s8(vget_high_s8(codes));
  return {floats4(vget_low_s16(low)), floats4(vget_high_s16(low)), floats4(vget_low_s16(high)),
          floats4(vget_high_s16(high))};
}

// Four vectors to a block, and fused multiply-adds: four rows of codes for
// one row of x, or two rows of codes times two rows of x, keep 16 sums, with
// their code and x vectors, in the 32 registers.
constexpr int kRowLanes = 16;
constexpr bool kFusedProducts = true;
constexpr int kRowsForOneRowOfX = 4;
constexpr int kRowsAtOnce = 2;
constexpr int kBatchAtOnce = 2;
// Not measured: as the SSE2 forms, of the same width.
constexpr FusedBatches kFusedBatches[2] = {{1, 1}, {1, 1}};

QK_INLINE RowLanes zero_lanes() {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  return {zero, zero, zero, zero};
}

QK_INLINE RowLanes lanes_of_x(const float *x) {
  return {vld1q_f32(x), vld1q_f32(x + 4), vld1q_f32(x + 8), vld1q_f32(x + 12)};
}

QK_INLINE RowLanes lanes_of_int8(const int8_t *codes) { return int8_floats16(vld1q_s8(codes)); }

// Sixteen packed bytes: arithmetic shifts within each byte sign-extend
// either nibble.
QK_INLINE void int4_lanes(const int8_t *packed, RowLanes &high, RowLanes &low) {
  const int8x16_t bytes = vld1q_s8(packed);
  high = int8_floats16(vshrq_n_s8(bytes, 4));
  low = int8_floats16(vshrq_n_s8(vshlq_n_s8(bytes, 4), 4));
}

QK_STAGED_ROW_TAILS

QK_INLINE RowLanes add_products(const RowLanes &sums, const RowLanes &codes, const RowLanes &x) {
  return {vfmaq_f32(sums.q0, codes.q0, x.q0), vfmaq_f32(sums.q1, codes.q1, x.q1),
          vfmaq_f32(sums.q2, codes.q2, x.q2), vfmaq_f32(sums.q3, codes.q3, x.q3)};
}

QK_INLINE float fold(const RowLanes &sums) {
  const float32x4_t four =
      vaddq_f32(vaddq_f32(sums.q0, sums.q2), vaddq_f32(sums.q1, sums.q3));
  const float32x2_t two = vadd_f32(vget_low_f32(four), vget_high_f32(four));
  return vget_lane_f32(two, 0) + vget_lane_f32(two, 1);
}

}  // namespace neon
}  // namespace qk_blocks
