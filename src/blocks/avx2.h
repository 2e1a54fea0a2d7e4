// The AVX2 forms, for the x86-64-v3 baseline: eight floats per vector. The
// AVX-512 forms take some of them (see avx512.h).
#pragma once

#include "x86.h"

namespace qk_blocks {
namespace avx2 {

using namespace x86;
using x86::store;  // one overload set with the 256-bit stores below

using ScaleVector = __m256;

QK_INLINE ScaleVector broadcast(float scale) { return _mm256_set1_ps(scale); }

template <bool Streaming>
QK_INLINE void store(float *out, __m256 floats) {
  if constexpr (Streaming) {
    _mm256_stream_ps(out, floats);
  } else {
    _mm256_storeu_ps(out, floats);
  }
}

template <bool Streaming>
QK_INLINE void store(int8_t *out, __m256i bytes) {
  if constexpr (Streaming) {
    _mm256_stream_si256(reinterpret_cast<__m256i *>(out), bytes);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
  }
}

// Sixteen floats in column order, eight to a vector: the codes of a block.
struct Lanes {
  __m256 low, high;
};

// Eight signed bytes (the low eight of `bytes`) as floats.
QK_INLINE __m256 int8_floats8(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

QK_INLINE Lanes int8_floats16(__m128i bytes) {
  return {int8_floats8(bytes), int8_floats8(_mm_unpackhi_epi64(bytes, bytes))};
}

// Eight codes in the top four bits of the low eight bytes, widened with
// their sign.
QK_INLINE __m256 top_nibble_floats8(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_cvtepi8_epi32(bytes), 4));
}

QK_INLINE Lanes top_nibble_floats16(__m128i bytes) {
  return {top_nibble_floats8(bytes), top_nibble_floats8(_mm_unpackhi_epi64(bytes, bytes))};
}

template <bool Streaming>
QK_INLINE void store_products(float *out, const Lanes &codes, ScaleVector scale) {
  store<Streaming>(out, _mm256_mul_ps(codes.low, scale));
  store<Streaming>(out + 8, _mm256_mul_ps(codes.high, scale));
}

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  store<false>(out, _mm256_mul_ps(int8_floats8(load8(in)), scale));
}

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  store_products<Streaming>(out, int8_floats16(load16(in)), scale);
}

constexpr size_t kWideInt4Bytes = 16;

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(Bytes == 16, "16 bytes");
  __m128i first, second;
  int4_codes_on_top(load16(in), first, second);
  store_products<Streaming>(out, top_nibble_floats16(first), scale);
  store_products<Streaming>(out + 16, top_nibble_floats16(second), scale);
}

// Multiplying the low nibble by 16 and adding the next byte's low nibble
// packs a pair within its 16-bit lane; every lane ends as 0..255, so the
// saturating pack to bytes keeps it exactly.
QK_INLINE __m128i pack_pairs16(__m128i first, __m128i second) {
  const __m128i nibbles = _mm_set1_epi8(0x0F);
  const __m128i weights = _mm_set1_epi16(0x0110);  // even byte x 16, odd byte x 1
  return _mm_packus_epi16(_mm_maddubs_epi16(_mm_and_si128(first, nibbles), weights),
                          _mm_maddubs_epi16(_mm_and_si128(second, nibbles), weights));
}

constexpr size_t kWidePackPairs = 32;

QK_INLINE __m256i pack_wide(const int8_t *in) {
  const __m256i nibbles = _mm256_set1_epi8(0x0F);
  const __m256i weights = _mm256_set1_epi16(0x0110);
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
  const __m256i packed =
      _mm256_packus_epi16(_mm256_maddubs_epi16(_mm256_and_si256(first, nibbles), weights),
                          _mm256_maddubs_epi16(_mm256_and_si256(second, nibbles), weights));
  // The pack works within 128-bit halves: put the 8-byte groups in order.
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

template <size_t Pairs, bool Streaming>
QK_INLINE void pack_int4(const int8_t *in, int8_t *out) {
  if constexpr (Pairs == 16) {
    store<Streaming>(out, pack_pairs16(load16(in), load16(in + 16)));
  } else {
    static_assert(Pairs == kWidePackPairs, "16 pairs or the widest form");
    store<Streaming>(out, pack_wide(in));
  }
}

// ---- Fused row kernels -----------------------------------------------------

// One vector to a block, and fused multiply-adds. Eight rows of codes keep
// eight sums going for one row of x, enough to cover the multiply-adds'
// latency on both of their pipes; three rows of codes times four rows of x
// keep 12 sums, with x and a code vector, in the 16 registers.
constexpr int kRowLanes = 8;
constexpr bool kFusedProducts = true;
constexpr int kRowsForOneRowOfX = 8;
constexpr int kRowsAtOnce = 3;
constexpr int kBatchAtOnce = 4;
constexpr FusedBatches kFusedBatches[2] = {{1, 32}, {1, 32}};

struct RowLanes {
  __m256 v;
};

QK_INLINE RowLanes zero_lanes() { return {_mm256_setzero_ps()}; }

QK_INLINE RowLanes lanes_of_x(const float *x) { return {_mm256_loadu_ps(x)}; }

QK_INLINE RowLanes lanes_of_int8(const int8_t *codes) { return {int8_floats8(load8(codes))}; }

// Eight packed bytes widened with their sign: the high nibble is the byte
// shifted down, the low one shifted to the top and back down.
QK_INLINE void int4_lanes(const int8_t *packed, RowLanes &high, RowLanes &low) {
  const __m256i bytes = _mm256_cvtepi8_epi32(load8(packed));
  high = {_mm256_cvtepi32_ps(_mm256_srai_epi32(bytes, 4))};
  low = {_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(bytes, 28), 28))};
}

// For one row of x, whose multiply-adds leave a multiply pipe free: the low
// code, shifted to the top, is converted there and brought down by an
// exact multiply, in place of a third shift on the pipes that the widening
// and the shifts share (with more rows of x the multiply pipes are the
// bound, and the shifts cost less).
QK_INLINE void int4_lanes_for_one_row_of_x(const int8_t *packed, RowLanes &high, RowLanes &low) {
  const __m256i bytes = _mm256_cvtepi8_epi32(load8(packed));
  high = {_mm256_cvtepi32_ps(_mm256_srai_epi32(bytes, 4))};
  low = {_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(bytes, 28)), _mm256_set1_ps(0x1p-28f))};
}

QK_STAGED_ROW_TAILS

QK_INLINE RowLanes add_products(RowLanes sums, RowLanes codes, RowLanes x) {
  return {_mm256_fmadd_ps(codes.v, x.v, sums.v)};
}

// Lane l and l + 4, then the last four.
QK_INLINE float fold8(__m256 sums) {
  return fold4(_mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
}

QK_INLINE float fold(RowLanes sums) { return fold8(sums.v); }

}  // namespace avx2
}  // namespace qk_blocks

// ---- Fused row kernels, int8 activations -----------------------------------

namespace qk_blocks {
namespace avx2 {

// An int8 block of 32 codes is one vector, its dot summed across the lanes
// as the blocks come; an int4 vector of 32 packed bytes is two blocks, a
// run, with each lane's partial dot (eight columns) converted and multiplied
// into its own float lane. Products by fused multiply-adds. Two rows of
// codes keep two groups' sums going for one row of x; with more rows of x,
// each code vector is made ready once and multiplied into four of them.
constexpr int kActivationInt8Partials = 1;
constexpr int kActivationInt4Partials = 4;
constexpr int kActivationLanes = 8;
constexpr bool kActivationFusedProducts = true;
constexpr int kActivationInt4Run = 2;
constexpr int kActivationRowsForOneRowOfX = 2;
constexpr int kActivationRowsAtOnce = 1;
constexpr int kActivationBatchAtOnce = 4;

// The int32 dots of a group's eight blocks, in block order, and its eight
// float lanes.
struct GroupDots {
  __m256i v;
};
// A group's four runs of two blocks, for int4: block 2v's partial dots in
// lanes 0-3 of run v, block 2v + 1's in lanes 4-7.
struct Int4GroupDots {
  __m256i runs[4];
};
struct GroupSums {
  __m256 lanes;
};

QK_INLINE __m256i load32(const int8_t *in) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
}

// Unsigned bytes times signed bytes, summed in fours (the pair sums, at most
// 2 x 128 x 127, fit the int16 lanes without saturating).
QK_INLINE __m256i products_in_fours(__m256i unsigned_bytes, __m256i signed_bytes) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(unsigned_bytes, signed_bytes),
                           _mm256_set1_epi16(1));
}

// `block_fours(b, fours)` gives block b's products in fours for each row of
// x; the horizontal adds sum each block's eight lanes as the blocks come.
template <size_t Batch, typename BlockFours>
QK_INLINE void group_dots(BlockFours block_fours, GroupDots (&dots)[Batch]) {
  __m256i quads[2][Batch];
  QK_UNROLLED
  for (int h = 0; h < 2; ++h) {
    __m256i pairs[2][Batch];
    QK_UNROLLED
    for (int p = 0; p < 2; ++p) {
      __m256i first[Batch], second[Batch];
      block_fours(4 * h + 2 * p, first);
      block_fours(4 * h + 2 * p + 1, second);
      QK_UNROLLED
      for (size_t b = 0; b < Batch; ++b) pairs[p][b] = _mm256_hadd_epi32(first[b], second[b]);
    }
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) quads[h][b] = _mm256_hadd_epi32(pairs[0][b], pairs[1][b]);
  }
  // quads[h]: lanes 0-3 summed for blocks 4h to 4h + 3 in its low half,
  // lanes 4-7 in its high half.
  QK_UNROLLED
  for (size_t b = 0; b < Batch; ++b) {
    dots[b].v = _mm256_add_epi32(_mm256_permute2x128_si256(quads[0][b], quads[1][b], 0x20),
                                 _mm256_permute2x128_si256(quads[0][b], quads[1][b], 0x31));
  }
}

// |code| times x with the code's sign: the magnitude of -128 is 128 as an
// unsigned byte, and no x code is -128.
template <size_t Batch>
QK_INLINE void int8_group_dots(const int8_t *codes, const int8_t *const (&x)[Batch],
                               const int32_t *const (&)[Batch], GroupDots (&dots)[Batch]) {
  group_dots<Batch>(
      [&](int block, __m256i (&fours)[Batch]) {
        const __m256i weights = load32(codes + 32 * block);
        const __m256i magnitudes = _mm256_abs_epi8(weights);
        QK_UNROLLED
        for (size_t b = 0; b < Batch; ++b) {
          fours[b] = products_in_fours(magnitudes,
                                       _mm256_sign_epi8(load32(x[b] + 32 * block), weights));
        }
      },
      dots);
}

// 32 packed bytes, a run of two blocks, as their codes + 8 (the top bits
// flipped): the low nibbles (odd columns) in place, the high ones shifted
// down, met by the run's odd and even columns of x, which lie apart for
// this. Less the offsets (8 times x's sums, one to a lane, made once per
// call), that leaves the codes' own.
template <size_t Batch>
QK_INLINE void int4_group_dots(const int8_t *packed, const int8_t *const (&x)[Batch],
                               const int32_t *const (&offsets)[Batch],
                               Int4GroupDots (&dots)[Batch]) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  QK_UNROLLED
  for (int v = 0; v < 4; ++v) {
    const __m256i bytes = _mm256_xor_si256(load32(packed + 32 * v), flip);
    const __m256i low = _mm256_and_si256(bytes, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) {
      const __m256i odd = load32(x[b] + 64 * v);
      const __m256i even = load32(x[b] + 64 * v + 32);
      const __m256i pairs =
          _mm256_add_epi16(_mm256_maddubs_epi16(low, odd), _mm256_maddubs_epi16(high, even));
      const auto *lanes = reinterpret_cast<const __m256i *>(offsets[b] + 8 * v);
      dots[b].runs[v] = _mm256_sub_epi32(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)),
                                         _mm256_loadu_si256(lanes));
    }
  }
}

QK_INLINE GroupSums zero_group_sums() { return {_mm256_setzero_ps()}; }

// Each block's dot (exact as a float) times its scale, added in one
// rounding.
QK_INLINE GroupSums add_group(GroupSums sums, GroupDots dots, const float *scales) {
  return {_mm256_fmadd_ps(_mm256_cvtepi32_ps(dots.v), _mm256_loadu_ps(scales), sums.lanes)};
}

// Each partial dot times its block's scale, spread to its lanes.
QK_INLINE GroupSums add_group(GroupSums sums, const Int4GroupDots &dots, const float *scales) {
  const __m256 eight = _mm256_loadu_ps(scales);
  QK_UNROLLED
  for (int v = 0; v < 4; ++v) {
    const __m256i blocks = _mm256_setr_epi32(2 * v, 2 * v, 2 * v, 2 * v, 2 * v + 1, 2 * v + 1,
                                             2 * v + 1, 2 * v + 1);
    sums.lanes = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots.runs[v]),
                                 _mm256_permutevar8x32_ps(eight, blocks), sums.lanes);
  }
  return sums;
}

QK_INLINE float fold_group(GroupSums sums) { return fold8(sums.lanes); }

}  // namespace avx2
}  // namespace qk_blocks
