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

// One row of x takes the same form.
QK_INLINE void int4_lanes_for_one_row_of_x(const int8_t *packed, RowLanes &high, RowLanes &low) {
  int4_lanes(packed, high, low);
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

// ---- Fused row kernels, int8 activations -----------------------------------

namespace qk_blocks {
namespace sse2 {

// No byte multiply here (SSSE3 is not in the baseline): codes and x widen
// to int16 and multiply in pairs. A row of codes widened once serves two
// rows of x.
using namespace block_dots;
constexpr int kActivationRowsForOneRowOfX = 1;
constexpr int kActivationRowsAtOnce = 1;
constexpr int kActivationBatchAtOnce = 2;

// A group's dots and lanes, blocks 0-3 in `low` and 4-7 in `high`.
struct GroupDots {
  __m128i low, high;
};
using Int4GroupDots = GroupDots;
struct GroupSums {
  __m128 low, high;
};

QK_INLINE void widen_signed(__m128i bytes, __m128i &low, __m128i &high) {
  const __m128i signs = byte_signs(bytes);
  low = _mm_unpacklo_epi8(bytes, signs);
  high = _mm_unpackhi_epi8(bytes, signs);
}

// A block's 32 widened codes times its x codes, summed to four int32 lanes.
QK_INLINE __m128i block_fours(const __m128i (&codes)[4], const int8_t *x) {
  __m128i words[4];
  widen_signed(load16(x), words[0], words[1]);
  widen_signed(load16(x + 16), words[2], words[3]);
  return _mm_add_epi32(
      _mm_add_epi32(_mm_madd_epi16(codes[0], words[0]), _mm_madd_epi16(codes[1], words[1])),
      _mm_add_epi32(_mm_madd_epi16(codes[2], words[2]), _mm_madd_epi16(codes[3], words[3])));
}

// Four blocks' lanes to their four sums in order, by a transposing sum.
QK_INLINE __m128i block_sums(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(v0, v1), _mm_unpackhi_epi32(v0, v1));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(v2, v3), _mm_unpackhi_epi32(v2, v3));
  return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// `widen(b, codes)` gives block b's 32 codes as int16, in x's slot order.
template <size_t Batch, typename Widen>
QK_INLINE void group_dots(Widen widen, const int8_t *const (&x)[Batch],
                          GroupDots (&dots)[Batch]) {
  QK_UNROLLED
  for (int half = 0; half < 2; ++half) {
    __m128i fours[4][Batch];
    QK_UNROLLED
    for (int block = 0; block < 4; ++block) {
      __m128i codes[4];
      widen(4 * half + block, codes);
      QK_UNROLLED
      for (size_t b = 0; b < Batch; ++b) {
        fours[block][b] = block_fours(codes, x[b] + 32 * (4 * half + block));
      }
    }
    QK_UNROLLED
    for (size_t b = 0; b < Batch; ++b) {
      (half == 0 ? dots[b].low : dots[b].high) =
          block_sums(fours[0][b], fours[1][b], fours[2][b], fours[3][b]);
    }
  }
}

template <size_t Batch>
QK_INLINE void int8_group_dots(const int8_t *codes, const int8_t *const (&x)[Batch],
                               const int32_t *const (&)[Batch], GroupDots (&dots)[Batch]) {
  group_dots<Batch>(
      [&](int block, __m128i(&words)[4]) {
        widen_signed(load16(codes + 32 * block), words[0], words[1]);
        widen_signed(load16(codes + 32 * block + 16), words[2], words[3]);
      },
      x, dots);
}

// The nibbles with their top bits flipped, the codes + 8, widened with zeros: the low ones (odd
// columns) first, as x's codes are laid out for int4; less the offsets,
// the codes' products.
template <size_t Batch>
QK_INLINE void int4_group_dots(const int8_t *packed, const int8_t *const (&x)[Batch],
                               const int32_t *const (&offsets)[Batch],
                               GroupDots (&dots)[Batch]) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x88));
  const __m128i zero = _mm_setzero_si128();
  group_dots<Batch>(
      [&](int block, __m128i(&words)[4]) {
        const __m128i bytes = _mm_xor_si128(load16(packed + 16 * block), flip);
        const __m128i low = _mm_and_si128(bytes, nibble);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
        words[0] = _mm_unpacklo_epi8(low, zero);
        words[1] = _mm_unpackhi_epi8(low, zero);
        words[2] = _mm_unpacklo_epi8(high, zero);
        words[3] = _mm_unpackhi_epi8(high, zero);
      },
      x, dots);
  QK_UNROLLED
  for (size_t b = 0; b < Batch; ++b) {
    const auto *four = reinterpret_cast<const __m128i *>(offsets[b]);
    dots[b] = {_mm_sub_epi32(dots[b].low, _mm_loadu_si128(four)),
               _mm_sub_epi32(dots[b].high, _mm_loadu_si128(four + 1))};
  }
}

QK_INLINE GroupSums zero_group_sums() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }

// Each block's dot (exact as a float) times its scale, rounded, then added.
QK_INLINE GroupSums add_group(const GroupSums &sums, const GroupDots &dots, const float *scales) {
  return {_mm_add_ps(sums.low, _mm_mul_ps(_mm_cvtepi32_ps(dots.low), _mm_loadu_ps(scales))),
          _mm_add_ps(sums.high, _mm_mul_ps(_mm_cvtepi32_ps(dots.high), _mm_loadu_ps(scales + 4)))};
}

QK_INLINE float fold_group(const GroupSums &sums) { return fold4(_mm_add_ps(sums.low, sums.high)); }

}  // namespace sse2
}  // namespace qk_blocks
