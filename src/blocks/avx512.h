// The AVX-512 forms (F, BW and VL), for the x86-64-v4 baseline: sixteen
// floats per vector. Where a 256-bit form is as fast, the AVX2 one serves.
#pragma once

#include "avx2.h"

namespace qk_blocks {
namespace avx512 {

using namespace x86;
using avx2::fold8;
using x86::store;  // one overload set with the 512-bit stores below

using ScaleVector = __m512;

QK_INLINE ScaleVector broadcast(float scale) { return _mm512_set1_ps(scale); }

template <bool Streaming>
QK_INLINE void store(float *out, __m512 floats) {
  if constexpr (Streaming) {
    _mm512_stream_ps(out, floats);
  } else {
    _mm512_storeu_ps(out, floats);
  }
}

template <bool Streaming>
QK_INLINE void store(int8_t *out, __m512i bytes) {
  if constexpr (Streaming) {
    _mm512_stream_si512(reinterpret_cast<__m512i *>(out), bytes);
  } else {
    _mm512_storeu_si512(out, bytes);
  }
}

// Sixteen codes, each a signed byte or a nibble in a byte's top four bits.
QK_INLINE __m512i int8_codes16(__m128i bytes) { return _mm512_cvtepi8_epi32(bytes); }
QK_INLINE __m512i top_nibble_codes16(__m128i bytes) {
  return _mm512_srai_epi32(int8_codes16(bytes), 4);
}

template <bool Streaming>
QK_INLINE void store_products(float *out, __m512i codes, ScaleVector scale) {
  store<Streaming>(out, _mm512_mul_ps(_mm512_cvtepi32_ps(codes), scale));
}

QK_INLINE __m256 eight_lanes(ScaleVector scale) { return _mm512_castps512_ps256(scale); }

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  avx2::convert_int8x8(in, out, eight_lanes(scale));
}

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  store_products<Streaming>(out, int8_codes16(load16(in)), scale);
}

template <bool Streaming>
QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  __m128i first, second;
  int4_codes_on_top(load16(in), first, second);
  store_products<Streaming>(out, top_nibble_codes16(first), scale);
  store_products<Streaming>(out + 16, top_nibble_codes16(second), scale);
}

constexpr size_t kWideInt4Bytes = 32;

// The codes sign-extended while still bytes, two 16-byte halves at a time:
// that costs fewer 512-bit operations per float than shifting each widened
// lane down, the limit of these blocks in cache.
template <bool Streaming>
QK_INLINE void convert_int4x32(const int8_t *in, float *out, ScaleVector scale) {
  const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
  const __m256i nibbles = _mm256_set1_epi8(0x0F);
  const __m256i eights = _mm256_set1_epi8(0x08);
  // (x AND 0x0F) XOR 0x08 in one step, then - 0x08: the nibble's code.
  constexpr int kMaskThenFlip = 0x6A;
  const __m256i low = _mm256_sub_epi8(
      _mm256_ternarylogic_epi32(packed, nibbles, eights, kMaskThenFlip), eights);
  const __m256i high = _mm256_sub_epi8(
      _mm256_ternarylogic_epi32(_mm256_srli_epi16(packed, 4), nibbles, eights, kMaskThenFlip),
      eights);
  // Interleaved within 128-bit halves: codes 0-15 and 32-47 (of the 64 the
  // block makes) in `first`, 16-31 and 48-63 in `second`.
  const __m256i first = _mm256_unpacklo_epi8(high, low);
  const __m256i second = _mm256_unpackhi_epi8(high, low);
  store_products<Streaming>(out, int8_codes16(_mm256_castsi256_si128(first)), scale);
  store_products<Streaming>(out + 16, int8_codes16(_mm256_castsi256_si128(second)), scale);
  store_products<Streaming>(out + 32, int8_codes16(_mm256_extracti128_si256(first, 1)), scale);
  store_products<Streaming>(out + 48, int8_codes16(_mm256_extracti128_si256(second, 1)), scale);
}

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  if constexpr (Bytes == 16) {
    convert_int4x16<Streaming>(in, out, scale);
  } else {
    static_assert(Bytes == kWideInt4Bytes, "16 bytes or the widest form");
    convert_int4x32<Streaming>(in, out, scale);
  }
}

constexpr size_t kWidePackPairs = 64;

QK_INLINE __m512i pack_wide(const int8_t *in) {
  const __m512i nibbles = _mm512_set1_epi8(0x0F);
  const __m512i weights = _mm512_set1_epi16(0x0110);
  const __m512i packed = _mm512_packus_epi16(
      _mm512_maddubs_epi16(_mm512_and_si512(_mm512_loadu_si512(in), nibbles), weights),
      _mm512_maddubs_epi16(_mm512_and_si512(_mm512_loadu_si512(in + 64), nibbles), weights));
  // The pack works within 128-bit quarters: put the 8-byte groups in order.
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
}

template <size_t Pairs, bool Streaming>
QK_INLINE void pack_int4(const int8_t *in, int8_t *out) {
  if constexpr (Pairs == kWidePackPairs) {
    store<Streaming>(out, pack_wide(in));
  } else {
    avx2::pack_int4<Pairs, Streaming>(in, out);
  }
}

// ---- Fused row kernels -----------------------------------------------------

// Masks for the zero-masked forms with every lane kept: GCC's plain forms
// start from an "undefined" vector that it reports as uninitialized once
// inlined.
constexpr __mmask16 kAll32 = 0xFFFF;
constexpr __mmask8 kAll64 = 0xFF;

// One vector to a block, and fused multiply-adds. Eight rows of codes keep
// eight independent sums going for one row of x, enough to cover the
// multiply-adds' latency on both of their pipes; four rows of codes times
// four rows of x keep 16 sums, the codes (both halves of an int4 block) and
// x in the 32 registers.
constexpr int kRowLanes = 16;
constexpr bool kFusedProducts = true;
constexpr int kRowsForOneRowOfX = 8;
constexpr int kRowsAtOnce = 4;
constexpr int kBatchAtOnce = 4;
constexpr FusedBatches kFusedBatches[2] = {{1, 64}, {1, 64}};

// A struct, not the bare vector, so that arrays of it keep the vector's
// alignment as template arguments.
struct RowLanes {
  __m512 v;
};

QK_INLINE RowLanes zero_lanes() { return {_mm512_setzero_ps()}; }

QK_INLINE RowLanes lanes_of_x(const float *x) { return {_mm512_loadu_ps(x)}; }

QK_INLINE RowLanes lanes_of_int8(const int8_t *codes) {
  return {_mm512_cvtepi32_ps(int8_codes16(load16(codes)))};
}

// Sixteen packed bytes widened, each nibble's float looked up in a table
// of the sixteen codes: a lookup reads only its index's low four bits, so
// the widened byte indexes its low code as it is and its high code once
// shifted down, with no sign to extend and nothing to convert.
QK_INLINE void int4_lanes_of(__m128i packed, RowLanes &high, RowLanes &low) {
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1);
  const __m512i bytes = _mm512_cvtepu8_epi32(packed);
  high = {_mm512_maskz_permutexvar_ps(kAll32, _mm512_srli_epi32(bytes, 4), codes)};
  low = {_mm512_maskz_permutexvar_ps(kAll32, bytes, codes)};
}

QK_INLINE void int4_lanes(const int8_t *packed, RowLanes &high, RowLanes &low) {
  int4_lanes_of(load16(packed), high, low);
}

// One row of x takes the same form.
QK_INLINE void int4_lanes_for_one_row_of_x(const int8_t *packed, RowLanes &high, RowLanes &low) {
  int4_lanes(packed, high, low);
}

// The tails by masked loads, which read nothing past the mask and give
// zeros (+0.0f floats, code 0) in the lanes it leaves out.
QK_INLINE __mmask16 first_lanes(int64_t count) {
  return static_cast<__mmask16>((1u << count) - 1u);
}

QK_INLINE RowLanes lanes_of_x_tail(const float *x, int64_t count) {
  return {_mm512_maskz_loadu_ps(first_lanes(count), x)};
}

QK_INLINE RowLanes lanes_of_int8_tail(const int8_t *codes, int64_t count) {
  return {_mm512_cvtepi32_ps(int8_codes16(_mm_maskz_loadu_epi8(first_lanes(count), codes)))};
}

QK_INLINE void int4_lanes_tail(const int8_t *packed, int64_t bytes, RowLanes &high,
                               RowLanes &low) {
  int4_lanes_of(_mm_maskz_loadu_epi8(first_lanes(bytes), packed), high, low);
}

QK_INLINE RowLanes add_products(RowLanes sums, RowLanes codes, RowLanes x) {
  return {_mm512_fmadd_ps(codes.v, x.v, sums.v)};
}

// The halves through merge-masked extracts: GCC's plain extract and cast
// start from an "undefined" vector that it reports as uninitialized once
// inlined.
template <int Half>
QK_INLINE __m256 half(RowLanes sums) {
  const __m256d zero = _mm256_setzero_pd();
  return _mm256_castpd_ps(_mm512_mask_extractf64x4_pd(zero, 0xF, _mm512_castps_pd(sums.v), Half));
}

QK_INLINE float fold(RowLanes sums) {
  return fold8(_mm256_add_ps(half<0>(sums), half<1>(sums)));
}

}  // namespace avx512
}  // namespace qk_blocks

// ---- Fused row kernels, int8 activations -----------------------------------

namespace qk_blocks {
namespace avx512 {

// No sum across a vector's lanes: each lane's partial dot is converted and
// multiplied into its own float lane by a fused multiply-add. For int8 two
// blocks to a vector, four columns to a lane; for int4 a vector of 64
// packed bytes, four blocks, eight columns to a lane. Several rows of codes
// at a time share the work on x (its scales spread to the lanes), eight for
// one row of x, which keeps more reads going; with more rows of x, each
// code vector is made ready once and multiplied into four of them.
constexpr int kActivationInt8Partials = 8;
constexpr int kActivationInt4Partials = 4;
constexpr int kActivationLanes = 16;
constexpr bool kActivationFusedProducts = true;
constexpr int kActivationInt4Run = 4;
constexpr int kActivationRowsForOneRowOfX = 8;
constexpr int kActivationRowsAtOnce = 4;
constexpr int kActivationBatchAtOnce = 4;

// A group's partial dots, blocks 2v and 2v + 1 in vector v, and the float
// lanes.
struct GroupDots {
  __m512i v[4];
};
// A group's two runs of four blocks, for int4: block 4t + q's partial dots
// in quarter q of run t.
struct Int4GroupDots {
  __m512i runs[2];
};
struct GroupSums {
  __m512 lanes;
};

// Unsigned bytes times signed bytes, summed in fours: in one instruction
// where the build's baseline has VNNI, else through int16 pairs (at most
// 2 x 128 x 127, which fits).
QK_INLINE __m512i products_in_fours(__m512i unsigned_bytes, __m512i signed_bytes) {
#if defined(__AVX512VNNI__)
  return _mm512_dpbusd_epi32(_mm512_setzero_si512(), unsigned_bytes, signed_bytes);
#else
  return _mm512_madd_epi16(_mm512_maddubs_epi16(unsigned_bytes, signed_bytes),
                           _mm512_set1_epi16(1));
#endif
}

// |code| times x negated where the code is negative (no byte sign
// instruction here; the magnitude of -128 is 128 as an unsigned byte).
template <size_t Batch>
QK_INLINE void int8_group_dots(const int8_t *codes, const int8_t *const (&x)[Batch],
                               const int32_t *const (&)[Batch], GroupDots (&dots)[Batch]) {
  QK_UNROLLED
  for (int v = 0; v < 4; ++v) {
    const __m512i weights = _mm512_loadu_si512(codes + 64 * v);
    const __m512i magnitudes = _mm512_abs_epi8(weights);
    const __mmask64 negative = _mm512_movepi8_mask(weights);
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) {
      const __m512i x_codes = _mm512_loadu_si512(x[b] + 64 * v);
      dots[b].v[v] = products_in_fours(
          magnitudes, _mm512_mask_sub_epi8(x_codes, negative, _mm512_setzero_si512(), x_codes));
    }
  }
}

// 64 packed bytes, a run of four blocks, as their codes + 8: the low nibbles
// (odd columns) in place, the high ones shifted down, met by the run's odd
// and even columns of x, which lie apart for this. Less the offsets (8
// times x's sums, one to a lane, made once per call), that leaves the
// codes' own: lane l of quarter q, block 4t + q's columns 8l to 8l + 7.
template <size_t Batch>
QK_INLINE void int4_group_dots(const int8_t *packed, const int8_t *const (&x)[Batch],
                               const int32_t *const (&offsets)[Batch],
                               Int4GroupDots (&dots)[Batch]) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i flip = _mm512_set1_epi8(0x08);
  // (x AND 0x0F) XOR 0x08 in one step: the code + 8.
  constexpr int kMaskThenFlip = 0x6A;
  QK_UNROLLED
  for (int t = 0; t < 2; ++t) {
    const __m512i bytes = _mm512_loadu_si512(packed + 64 * t);
    const __m512i low = _mm512_ternarylogic_epi32(bytes, nibble, flip, kMaskThenFlip);
    const __m512i high =
        _mm512_ternarylogic_epi32(_mm512_srli_epi16(bytes, 4), nibble, flip, kMaskThenFlip);
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) {
      const __m512i odd = _mm512_loadu_si512(x[b] + 128 * t);
      const __m512i even = _mm512_loadu_si512(x[b] + 128 * t + 64);
      const __m512i pairs =
          _mm512_add_epi16(_mm512_maddubs_epi16(low, odd), _mm512_maddubs_epi16(high, even));
      dots[b].runs[t] = _mm512_sub_epi32(_mm512_madd_epi16(pairs, _mm512_set1_epi16(1)),
                                         _mm512_loadu_si512(offsets[b] + 16 * t));
    }
  }
}

QK_INLINE GroupSums zero_group_sums() { return {_mm512_setzero_ps()}; }

// A group's partial dots (exact as floats), in Count vectors of 8 / Count
// blocks each, times their blocks' scales spread to their lanes, each
// added in one rounding.
template <size_t Count>
QK_INLINE GroupSums add_partials(GroupSums sums, const __m512i (&dots)[Count],
                                 const float *scales) {
  constexpr int kBlocks = 8 / static_cast<int>(Count);
  const __m512 eight = _mm512_maskz_loadu_ps(0x00FF, scales);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i block_of_lane = _mm512_srli_epi32(lanes, kBlocks == 2 ? 3 : 2);
  QK_UNROLLED
  for (size_t v = 0; v < Count; ++v) {
    const __m512i blocks =
        _mm512_add_epi32(_mm512_set1_epi32(kBlocks * static_cast<int>(v)), block_of_lane);
    sums.lanes = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(kAll32, dots[v]),
                                 _mm512_maskz_permutexvar_ps(kAll32, blocks, eight), sums.lanes);
  }
  return sums;
}

QK_INLINE GroupSums add_group(GroupSums sums, const GroupDots &dots, const float *scales) {
  return add_partials(sums, dots.v, scales);
}

QK_INLINE GroupSums add_group(GroupSums sums, const Int4GroupDots &dots, const float *scales) {
  return add_partials(sums, dots.runs, scales);
}

QK_INLINE float fold_group(GroupSums sums) { return fold({sums.lanes}); }

}  // namespace avx512
}  // namespace qk_blocks
