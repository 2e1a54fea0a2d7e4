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
constexpr FusedBatches kFusedBatches[2] = {{1, 16}, {1, 16}};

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

// Sixteen packed bytes widened with their sign: the high nibble is the
// byte shifted down, the low one shifted to the top and back down.
QK_INLINE void int4_lanes_of(__m128i packed, RowLanes &high, RowLanes &low) {
  const __m512i bytes = int8_codes16(packed);
  high = {_mm512_cvtepi32_ps(_mm512_srai_epi32(bytes, 4))};
  low = {_mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(bytes, 28), 28))};
}

QK_INLINE void int4_lanes(const int8_t *packed, RowLanes &high, RowLanes &low) {
  int4_lanes_of(load16(packed), high, low);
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
