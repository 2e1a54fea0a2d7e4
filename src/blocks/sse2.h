// The SSE2 forms: the x86-64 baseline, and 32-bit x86 built with QK_SSE2.
// Four floats per vector.
#pragma once

#include "x86.h"

namespace qk_blocks {
namespace sse2 {

using namespace x86;

using ScaleVector = __m128;

QK_INLINE ScaleVector broadcast(float scale) { return _mm_set1_ps(scale); }

// Sixteen floats in column order, four to a vector: the codes of a block and
// the fused row kernels' lanes.
struct Lanes {
  __m128 q0, q1, q2, q3;
};

// Eight int16 codes as floats, sign-extended by interleaving with their sign
// masks (a compare runs on more of the processor's vector units than a
// shift).
QK_INLINE void int16_floats8(__m128i words, __m128 &low, __m128 &high) {
  const __m128i signs = _mm_cmplt_epi16(words, _mm_setzero_si128());
  low = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, signs));
  high = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, signs));
}

template <bool Streaming>
QK_INLINE void store_int16_products8(float *out, __m128i words, ScaleVector scale) {
  __m128 low, high;
  int16_floats8(words, low, high);
  store<Streaming>(out, _mm_mul_ps(low, scale));
  store<Streaming>(out + 4, _mm_mul_ps(high, scale));
}

// Whole bytes widen with their sign masks, one step cheaper than shifting
// them down from the top of wider lanes.
QK_INLINE __m128i byte_signs(__m128i bytes) { return _mm_cmplt_epi8(bytes, _mm_setzero_si128()); }

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i bytes = load8(in);
  store_int16_products8<false>(out, _mm_unpacklo_epi8(bytes, byte_signs(bytes)), scale);
}

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i bytes = load16(in);
  const __m128i signs = byte_signs(bytes);
  store_int16_products8<Streaming>(out, _mm_unpacklo_epi8(bytes, signs), scale);
  store_int16_products8<Streaming>(out + 8, _mm_unpackhi_epi8(bytes, signs), scale);
}

// Four nibbles in the top four bits of 32-bit lanes; an arithmetic shift
// brings each down with its sign.
QK_INLINE __m128 nibble_floats4(__m128i codes_on_top) {
  return _mm_cvtepi32_ps(_mm_srai_epi32(codes_on_top, 28));
}

// Each byte repeated into a 16-bit lane and then a 32-bit lane puts its top
// nibble at the top of the lane.
template <bool Streaming>
QK_INLINE void store_nibble_products8(float *out, __m128i words, ScaleVector scale) {
  store<Streaming>(out, _mm_mul_ps(nibble_floats4(_mm_unpacklo_epi16(words, words)), scale));
  store<Streaming>(out + 4, _mm_mul_ps(nibble_floats4(_mm_unpackhi_epi16(words, words)), scale));
}

// Sixteen code bytes, in column order and each code in its byte's top four
// bits, to 16 floats.
template <bool Streaming>
QK_INLINE void store_nibble_products16(float *out, __m128i bytes, ScaleVector scale) {
  store_nibble_products8<Streaming>(out, _mm_unpacklo_epi8(bytes, bytes), scale);
  store_nibble_products8<Streaming>(out + 8, _mm_unpackhi_epi8(bytes, bytes), scale);
}

constexpr size_t kWidePackPairs = 16;
constexpr size_t kWideInt4Bytes = 16;

// One 16-bit lane holds a pair: even byte low, odd byte high.
QK_INLINE __m128i pack_pairs8(__m128i pairs) {
  const __m128i even_nibble = _mm_and_si128(_mm_slli_epi16(pairs, 4), _mm_set1_epi16(0x00F0));
  const __m128i odd_nibble = _mm_and_si128(_mm_srli_epi16(pairs, 8), _mm_set1_epi16(0x000F));
  return _mm_or_si128(even_nibble, odd_nibble);
}

template <size_t Pairs, bool Streaming>
QK_INLINE void pack_int4(const int8_t *in, int8_t *out) {
  static_assert(Pairs == 16, "16 pairs");
  // Every lane is 0..255, so the saturating pack keeps it exactly.
  store<Streaming>(out, _mm_packus_epi16(pack_pairs8(load16(in)), pack_pairs8(load16(in + 16))));
}

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(Bytes == 16, "16 bytes");
  __m128i first, second;
  int4_codes_on_top(load16(in), first, second);
  store_nibble_products16<Streaming>(out, first, scale);
  store_nibble_products16<Streaming>(out + 16, second, scale);
}

// ---- Fused row kernels -----------------------------------------------------

// Four vectors to a block, each its own sum: one row of codes keeps four
// sums going for one row of x, and two rows of codes times two rows of x
// keep 16, as many as there are registers (the code vectors spill, to L1).
// No fused multiply-add.
constexpr int kRowLanes = 16;
constexpr bool kFusedProducts = false;
constexpr int kRowsForOneRowOfX = 1;
constexpr int kRowsAtOnce = 2;
constexpr int kBatchAtOnce = 2;
constexpr FusedBatches kFusedBatches[2] = {{1, 1}, {1, 1}};

using RowLanes = Lanes;

QK_INLINE RowLanes zero_lanes() {
  const __m128 zero = _mm_setzero_ps();
  return {zero, zero, zero, zero};
}

QK_INLINE RowLanes lanes_of_x(const float *x) {
  return {_mm_loadu_ps(x), _mm_loadu_ps(x + 4), _mm_loadu_ps(x + 8), _mm_loadu_ps(x + 12)};
}

QK_INLINE RowLanes lanes_of_int8(const int8_t *codes) {
  const __m128i bytes = load16(codes);
  const __m128i signs = byte_signs(bytes);
  RowLanes floats;
  int16_floats8(_mm_unpacklo_epi8(bytes, signs), floats.q0, floats.q1);
  int16_floats8(_mm_unpackhi_epi8(bytes, signs), floats.q2, floats.q3);
  return floats;
}

// Four bytes, each repeated through its 32-bit lane: the high nibble is the
// lane shifted down from the top, the low one moved to the top first.
QK_INLINE void nibble_floats4(__m128i repeated, __m128 &high, __m128 &low) {
  high = nibble_floats4(repeated);
  low = nibble_floats4(_mm_slli_epi32(repeated, 4));
}

QK_INLINE void int4_lanes(const int8_t *packed, RowLanes &high, RowLanes &low) {
  const __m128i bytes = load16(packed);
  const __m128i first = _mm_unpacklo_epi8(bytes, bytes);
  const __m128i second = _mm_unpackhi_epi8(bytes, bytes);
  nibble_floats4(_mm_unpacklo_epi16(first, first), high.q0, low.q0);
  nibble_floats4(_mm_unpackhi_epi16(first, first), high.q1, low.q1);
  nibble_floats4(_mm_unpacklo_epi16(second, second), high.q2, low.q2);
  nibble_floats4(_mm_unpackhi_epi16(second, second), high.q3, low.q3);
}

QK_STAGED_ROW_TAILS

// sums + codes * x, the product rounded before the sum.
QK_INLINE __m128 add_products4(__m128 sums, __m128 codes, __m128 x) {
  return _mm_add_ps(sums, _mm_mul_ps(codes, x));
}

QK_INLINE RowLanes add_products(const RowLanes &sums, const RowLanes &codes, const RowLanes &x) {
  return {add_products4(sums.q0, codes.q0, x.q0), add_products4(sums.q1, codes.q1, x.q1),
          add_products4(sums.q2, codes.q2, x.q2), add_products4(sums.q3, codes.q3, x.q3)};
}

QK_INLINE float fold(const RowLanes &sums) {
  return fold4(_mm_add_ps(_mm_add_ps(sums.q0, sums.q2), _mm_add_ps(sums.q1, sums.q3)));
}

}  // namespace sse2
}  // namespace qk_blocks
