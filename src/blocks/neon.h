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

// One row of x takes the same form.
QK_INLINE void int4_lanes_for_one_row_of_x(const int8_t *packed, RowLanes &high, RowLanes &low) {
  int4_lanes(packed, high, low);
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

// ---- Fused row kernels, int8 activations -----------------------------------

namespace qk_blocks {
namespace neon {

// Two rows of codes keep two groups of sums going for one row of x; with
// more rows of x, each row of codes serves four of them.
using namespace block_dots;
constexpr int kActivationRowsForOneRowOfX = 2;
constexpr int kActivationRowsAtOnce = 1;
constexpr int kActivationBatchAtOnce = 4;

// A group's dots and lanes, blocks 0-3 in `low` and 4-7 in `high`.
struct GroupDots {
  int32x4_t low, high;
};
using Int4GroupDots = GroupDots;
struct GroupSums {
  float32x4_t low, high;
};

// sums + the products of 16 byte pairs, in fours: one instruction where the
// target has the dot product, else widening multiplies (pair sums of at
// most 2 x 128 x 127 fit int16) added pairwise.
QK_INLINE int32x4_t add_dot16(int32x4_t sums, int8x16_t a, int8x16_t b) {
#if defined(__ARM_FEATURE_DOTPROD)
  return vdotq_s32(sums, a, b);
#else
  const int16x8_t pairs = vmlal_high_s8(vmull_s8(vget_low_s8(a), vget_low_s8(b)), a, b);
  return vpadalq_s16(sums, pairs);
#endif
}

// `codes_of(b, first, second)` gives block b's 32 codes in x's slot order.
template <size_t Batch, typename CodesOf>
QK_INLINE void group_dots(CodesOf codes_of, const int8_t *const (&x)[Batch],
                          GroupDots (&dots)[Batch]) {
  QK_UNROLLED
  for (int half = 0; half < 2; ++half) {
    int32x4_t fours[4][Batch];
    QK_UNROLLED
    for (int block = 0; block < 4; ++block) {
      int8x16_t first, second;
      const int at = 32 * (4 * half + block);
      codes_of(4 * half + block, first, second);
      QK_UNROLLED
      for (size_t b = 0; b < Batch; ++b) {
        fours[block][b] = add_dot16(add_dot16(vdupq_n_s32(0), first, vld1q_s8(x[b] + at)), second,
                                    vld1q_s8(x[b] + at + 16));
      }
    }
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) {
      (half == 0 ? dots[b].low : dots[b].high) = vpaddq_s32(
          vpaddq_s32(fours[0][b], fours[1][b]), vpaddq_s32(fours[2][b], fours[3][b]));
    }
  }
}

template <size_t Batch>
QK_INLINE void int8_group_dots(const int8_t *codes, const int8_t *const (&x)[Batch],
                               const int32_t *const (&)[Batch], GroupDots (&dots)[Batch]) {
  group_dots<Batch>(
      [&](int block, int8x16_t &first, int8x16_t &second) {
        first = vld1q_s8(codes + 32 * block);
        second = vld1q_s8(codes + 32 * block + 16);
      },
      x, dots);
}

// The nibbles with their top bits flipped, the codes + 8: the low ones (odd columns) first, as x's
// codes are laid out for int4; less the offsets, the codes' products.
template <size_t Batch>
QK_INLINE void int4_group_dots(const int8_t *packed, const int8_t *const (&x)[Batch],
                               const int32_t *const (&offsets)[Batch],
                               GroupDots (&dots)[Batch]) {
  group_dots<Batch>(
      [&](int block, int8x16_t &first, int8x16_t &second) {
        const uint8x16_t bytes = veorq_u8(
            vld1q_u8(reinterpret_cast<const uint8_t *>(packed + 16 * block)), vdupq_n_u8(0x88));
        first = vreinterpretq_s8_u8(vandq_u8(bytes, vdupq_n_u8(0x0F)));
        second = vreinterpretq_s8_u8(vshrq_n_u8(bytes, 4));
      },
      x, dots);
  QK_UNROLLED
  for (size_t b = 0; b < Batch; ++b) {
    dots[b] = {vsubq_s32(dots[b].low, vld1q_s32(offsets[b])),
               vsubq_s32(dots[b].high, vld1q_s32(offsets[b] + 4))};
  }
}

QK_INLINE GroupSums zero_group_sums() { return {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}; }

// Each block's dot (exact as a float) times its scale, rounded, then added
// (vmulq then vaddq, never the fused vfmaq).
QK_INLINE GroupSums add_group(const GroupSums &sums, const GroupDots &dots, const float *scales) {
  return {vaddq_f32(sums.low, vmulq_f32(vcvtq_f32_s32(dots.low), vld1q_f32(scales))),
          vaddq_f32(sums.high, vmulq_f32(vcvtq_f32_s32(dots.high), vld1q_f32(scales + 4)))};
}

QK_INLINE float fold_group(const GroupSums &sums) {
  const float32x4_t four = vaddq_f32(sums.low, sums.high);
  const float32x2_t two = vadd_f32(vget_low_f32(four), vget_high_f32(four));
  return vget_lane_f32(two, 0) + vget_lane_f32(two, 1);
}

}  // namespace neon
}  // namespace qk_blocks
