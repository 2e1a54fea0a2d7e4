// The three kernels. Each result is defined by its plain element loop; the
// block forms below compute the same bits for 8 to 64 elements at a time and
// are used only where the input and output ranges share no byte. The library
// is built freestanding: it calls no function, keeps no data and runs nothing
// at load, so every helper here must inline into its kernel.

#include "quantization_kernels.h"

#include <stddef.h>
#include <stdint.h>

// The block forms use the target's baseline SIMD: SSE2 on x86-64 (AVX2 or
// AVX-512 forms where the build's baseline has them), Advanced SIMD on
// AArch64. QK_PORTABLE, or any other target, selects the plain loops; nothing
// is chosen at run time. MSVC-style compilers announce SSE2 by the target
// (x86-64 always has it; 32-bit x86 with /arch:SSE2 or wider) instead of
// __SSE2__.
#if !defined(QK_PORTABLE) &&                                                  \
    (defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64) ||             \
     (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define QK_X86_BLOCKS 1
#elif !defined(QK_PORTABLE) && defined(__aarch64__) && defined(__ARM_NEON)
#define QK_NEON_BLOCKS 1
#endif
#if defined(QK_X86_BLOCKS) && defined(__AVX512F__) && defined(__AVX512BW__) && \
    defined(__AVX512VL__)
#define QK_AVX512_BLOCKS 1
#endif

#if defined(QK_X86_BLOCKS) && defined(__i386__) && !defined(__SSE2_MATH__)
// The element loops would use x87 arithmetic, which ignores the flush-to-zero
// settings that the SSE2 blocks follow.
#error "32-bit x86 with SSE2 blocks needs SSE arithmetic too: -mfpmath=sse (QK_SSE2=ON)"
#endif

#if defined(QK_X86_BLOCKS)
// The intrinsics headers declare _mm_malloc, whose header reads the C
// library's <stdlib.h>. Nothing here allocates, and a toolchain without a C
// library must build this file, so that header is marked as already read.
#define _MM_MALLOC_H_INCLUDED
// SSE2 from its own header: clang's <immintrin.h> leaves it out of builds in
// MSVC style that do not define __SSE2__, as MSVC does not.
#include <emmintrin.h>
#if defined(__AVX2__)
// GCC 12's 512-bit intrinsics start from a self-initialised "undefined"
// vector, which -Wmaybe-uninitialized reports inside the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif
#elif defined(QK_NEON_BLOCKS)
#include <arm_neon.h>
#endif

#if defined(_MSC_VER)
#define QK_INLINE static __forceinline
#else
#define QK_INLINE static inline __attribute__((always_inline))
#endif

namespace {

// ---- Element definitions ---------------------------------------------------

// Sign-extends a 4-bit two's-complement code held in the low bits of x.
QK_INLINE int nibble_code(unsigned x) { return static_cast<int>((x & 0x0Fu) ^ 0x08u) - 0x08; }

QK_INLINE int high_code(int8_t packed) { return nibble_code(static_cast<uint8_t>(packed) >> 4); }

QK_INLINE int low_code(int8_t packed) { return nibble_code(static_cast<uint8_t>(packed)); }

QK_INLINE int8_t pack_pair(int8_t even, int8_t odd) {
  const unsigned high = (static_cast<unsigned>(static_cast<uint8_t>(even)) << 4) & 0xF0u;
  const unsigned low = static_cast<uint8_t>(odd) & 0x0Fu;
  return static_cast<int8_t>(high | low);
}

// Ranges compared as plain addresses: the block forms are only used where
// the bytes they write are not also bytes they read. Distances, not ends, so
// that a range reaching the top of a 32-bit address space cannot wrap.
QK_INLINE bool disjoint(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x <= y ? y - x >= a_bytes : x - y >= b_bytes;
}

// ---- Block forms -----------------------------------------------------------
//
// broadcast(s)                                the row's scale in every lane
// convert_int8x16<Streaming>(in, out, s)      16 int8 codes -> 16 floats
// convert_int8x8(in, out, s)                  8 int8 codes -> 8 floats, stored
//                                             as usual
// convert_int4_block<Bytes, Streaming>(in, out, s)
//                                             Bytes packed bytes -> 2 * Bytes
//                                             floats; Bytes is 16 or
//                                             kWideInt4Bytes (32 with AVX-512,
//                                             else 16)
// pack_int4<Pairs, Streaming>(in, out)        2 * Pairs unpacked bytes -> Pairs
//                                             packed bytes; Pairs is 16 or
//                                             kWidePackPairs (64 with AVX-512,
//                                             32 with AVX2, else 16)
//
// Every lane does the element definition's single-precision multiply of an
// exactly converted code, so the floats match the element loop bit for bit.
//
// Streaming blocks store with non-temporal stores, which bypass the caches
// and skip reading the output lines before writing them; their `out` must be
// aligned to kStreamAlignment bytes, a whole cache line, and a call that used
// them ends with store_fence() so that its output is ordered like ordinary
// stores. kStreamingStores is false where the blocks have no such stores.

#if defined(QK_X86_BLOCKS)

constexpr bool kStreamingStores = true;
constexpr size_t kStreamAlignment = 64;

QK_INLINE void store_fence() { _mm_sfence(); }

template <bool Streaming>
QK_INLINE void store(float *out, __m128 floats) {
  if constexpr (Streaming) {
    _mm_stream_ps(out, floats);
  } else {
    _mm_storeu_ps(out, floats);
  }
}

template <bool Streaming>
QK_INLINE void store(int8_t *out, __m128i bytes) {
  if constexpr (Streaming) {
    _mm_stream_si128(reinterpret_cast<__m128i *>(out), bytes);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
  }
}

QK_INLINE __m128i load16(const int8_t *in) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}

#if defined(__AVX2__)

template <bool Streaming>
QK_INLINE void store(float *out, __m256 floats) {
  if constexpr (Streaming) {
    _mm256_stream_ps(out, floats);
  } else {
    _mm256_storeu_ps(out, floats);
  }
}

// Eight signed bytes (the low eight of `bytes`) widened to 32-bit lanes.
QK_INLINE __m256i int8_codes8(__m128i bytes) { return _mm256_cvtepi8_epi32(bytes); }

// Eight codes times the row's scale.
template <bool Streaming>
QK_INLINE void store_products(float *out, __m256i codes, __m256 scale) {
  store<Streaming>(out, _mm256_mul_ps(_mm256_cvtepi32_ps(codes), scale));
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

#endif

#if defined(QK_AVX512_BLOCKS)

// Sixteen floats per 512-bit vector; eight per 256-bit half.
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

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  store_products<Streaming>(out, int8_codes16(load16(in)), scale);
}

// Sixteen code bytes, in output order, to 16 floats.
template <bool Streaming>
QK_INLINE void store_nibble_products16(float *out, __m128i bytes, ScaleVector scale) {
  store_products<Streaming>(out, top_nibble_codes16(bytes), scale);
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

#elif defined(__AVX2__)

// Eight floats per 256-bit vector.
using ScaleVector = __m256;

QK_INLINE ScaleVector broadcast(float scale) { return _mm256_set1_ps(scale); }

template <bool Streaming>
QK_INLINE void store(int8_t *out, __m256i bytes) {
  if constexpr (Streaming) {
    _mm256_stream_si256(reinterpret_cast<__m256i *>(out), bytes);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
  }
}

// Eight nibbles in the top four bits of the low eight bytes, widened with
// their sign.
QK_INLINE __m256i top_nibble_codes8(__m128i bytes) {
  return _mm256_srai_epi32(int8_codes8(bytes), 4);
}

QK_INLINE __m256 eight_lanes(ScaleVector scale) { return scale; }

template <bool Streaming>
QK_INLINE void convert_int8x16(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i bytes = load16(in);
  store_products<Streaming>(out, int8_codes8(bytes), scale);
  store_products<Streaming>(out + 8, int8_codes8(_mm_unpackhi_epi64(bytes, bytes)), scale);
}

// Sixteen code bytes, in output order, to 16 floats.
template <bool Streaming>
QK_INLINE void store_nibble_products16(float *out, __m128i bytes, ScaleVector scale) {
  store_products<Streaming>(out, top_nibble_codes8(bytes), scale);
  store_products<Streaming>(out + 8, top_nibble_codes8(_mm_unpackhi_epi64(bytes, bytes)), scale);
}

constexpr size_t kWidePackPairs = 32;
constexpr size_t kWideInt4Bytes = 16;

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

#else  // SSE2: four floats per vector.

using ScaleVector = __m128;

QK_INLINE ScaleVector broadcast(float scale) { return _mm_set1_ps(scale); }

// Eight int16 codes, sign-extended by interleaving with their sign masks
// (a compare runs on more of the processor's vector units than a shift).
template <bool Streaming>
QK_INLINE void store_int16_products8(float *out, __m128i words, ScaleVector scale) {
  const __m128i signs = _mm_cmplt_epi16(words, _mm_setzero_si128());
  store<Streaming>(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, signs)), scale));
  store<Streaming>(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(words, signs)), scale));
}

// Whole bytes widen with their sign masks, one step cheaper than shifting
// them down from the top of wider lanes.
QK_INLINE __m128i byte_signs(__m128i bytes) { return _mm_cmplt_epi8(bytes, _mm_setzero_si128()); }

QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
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
template <bool Streaming>
QK_INLINE void store_nibble_products4(float *out, __m128i codes_on_top, ScaleVector scale) {
  const __m128i codes = _mm_srai_epi32(codes_on_top, 28);
  store<Streaming>(out, _mm_mul_ps(_mm_cvtepi32_ps(codes), scale));
}

// Each byte repeated into a 16-bit lane and then a 32-bit lane puts its top
// nibble at the top of the lane.
template <bool Streaming>
QK_INLINE void store_nibble_products8(float *out, __m128i words, ScaleVector scale) {
  store_nibble_products4<Streaming>(out, _mm_unpacklo_epi16(words, words), scale);
  store_nibble_products4<Streaming>(out + 4, _mm_unpackhi_epi16(words, words), scale);
}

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

#endif

#if defined(__AVX2__)
QK_INLINE void convert_int8x8(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
  store_products<false>(out, int8_codes8(bytes), eight_lanes(scale));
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
#endif

template <bool Streaming>
QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i packed = load16(in);
  // A 16-bit shift moves each byte's low nibble into its top nibble; the bits
  // it drags in from the neighbouring byte fall away in the final shift.
  const __m128i low_on_top = _mm_slli_epi16(packed, 4);
  store_nibble_products16<Streaming>(out, _mm_unpacklo_epi8(packed, low_on_top), scale);
  store_nibble_products16<Streaming>(out + 16, _mm_unpackhi_epi8(packed, low_on_top), scale);
}

#if defined(QK_AVX512_BLOCKS)
template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  if constexpr (Bytes == 16) {
    convert_int4x16<Streaming>(in, out, scale);
  } else {
    static_assert(Bytes == kWideInt4Bytes, "16 bytes or the widest form");
    convert_int4x32<Streaming>(in, out, scale);
  }
}
#else
template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(Bytes == 16, "16 bytes");
  convert_int4x16<Streaming>(in, out, scale);
}
#endif

#elif defined(QK_NEON_BLOCKS)

// AArch64 Advanced SIMD arithmetic follows FPCR (rounding mode, flush-to-zero)
// exactly like scalar arithmetic, so each lane gives the element loop's bits.
using ScaleVector = float32x4_t;

QK_INLINE ScaleVector broadcast(float scale) { return vdupq_n_f32(scale); }

QK_INLINE void store_products4(float *out, int16x4_t codes, ScaleVector scale) {
  vst1q_f32(out, vmulq_f32(vcvtq_f32_s32(vmovl_s16(codes)), scale));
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

template <size_t Bytes, bool Streaming>
QK_INLINE void convert_int4_block(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(Bytes == 16, "16 bytes");
  const int8x16_t packed = vld1q_s8(in);
  // Arithmetic shifts within each byte sign-extend either nibble.
  const int8x16_t high = vshrq_n_s8(packed, 4);
  const int8x16_t low = vshrq_n_s8(vshlq_n_s8(packed, 4), 4);
  store_products16(out, vzip1q_s8(high, low), scale);
  store_products16(out + 16, vzip2q_s8(high, low), scale);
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

#else  // Portable build: the blocks are the element loops themselves.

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

#endif

#if !defined(QK_X86_BLOCKS)
// These blocks have no streaming stores; every call stores as usual.
constexpr bool kStreamingStores = false;
constexpr size_t kStreamAlignment = 1;

QK_INLINE void store_fence() {}
#endif

// ---- Rows ------------------------------------------------------------------
//
// Each row (each call, for packing) goes in blocks where its ranges are
// disjoint and one element at a time otherwise. With streaming stores the
// element loop first carries the output to a kStreamAlignment boundary, so
// that every streaming store is aligned; what follows the last block is
// written with ordinary stores, so a row's last line may be partly streamed.

// Outputs of at least this many bytes are written with streaming stores:
// they would not stay in the caches anyway, and skipping the reads of the
// output lines is most of what is left to gain there. Smaller outputs keep
// ordinary stores, so a host that reads them next finds them in cache.
#ifndef QK_STREAMING_MIN_BYTES
#error "the build sets QK_STREAMING_MIN_BYTES: its one default is in CMakeLists.txt"
#endif
constexpr size_t kStreamingMinBytes = QK_STREAMING_MIN_BYTES;

// Whether a call writing `bytes` at `out`, in steps of `step_bytes`, streams:
// only if the steps can reach kStreamAlignment.
QK_INLINE bool streams(const void *out, size_t bytes, size_t step_bytes) {
  return kStreamingStores && bytes >= kStreamingMinBytes &&
         reinterpret_cast<uintptr_t>(out) % step_bytes == 0;
}

// Steps of `step_bytes` from `out` to the next kStreamAlignment boundary, at
// most `limit`.
QK_INLINE size_t steps_to_alignment(const void *out, size_t step_bytes, size_t limit) {
  const size_t past = reinterpret_cast<uintptr_t>(out) % kStreamAlignment;
  const size_t steps = (kStreamAlignment - past) % kStreamAlignment / step_bytes;
  return steps < limit ? steps : limit;
}

QK_INLINE void pack_elements(const int8_t *weight, int8_t *out, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) out[k] = pack_pair(weight[2 * k], weight[2 * k + 1]);
}

QK_INLINE void convert_int8_elements(const int8_t *codes, const float *scale, float *floats,
                                     size_t from, size_t to) {
  for (size_t j = from; j < to; ++j) floats[j] = static_cast<float>(codes[j]) * *scale;
}

QK_INLINE void convert_int4_elements(const int8_t *packed, const float *scale, float *floats,
                                     size_t from, size_t to) {
  for (size_t j = from; j < to; ++j) {
    floats[2 * j] = static_cast<float>(high_code(packed[j])) * *scale;
    floats[2 * j + 1] = static_cast<float>(low_code(packed[j])) * *scale;
  }
}

// The three kernels' bodies, once with streaming stores and once without;
// the streaming one ends with the fence that orders its stores.

template <bool Streaming>
QK_INLINE void pack(const int8_t *weight, int8_t *out, size_t pairs) {
  size_t k = 0;
  // Overlapping ranges go by elements. The blocks would be exact with `out`
  // at or below `weight` too (each loads its input before it stores, below
  // what later blocks read), but `out` above `weight` inside the input has no
  // fixed result, and one ascending loop keeps every overlap to the element
  // definition's order.
  if (pairs >= 16 && disjoint(out, pairs, weight, 2 * pairs)) {
    if constexpr (Streaming) {
      k = steps_to_alignment(out, 1, pairs);
      pack_elements(weight, out, 0, k);
    }
    for (; k + kWidePackPairs <= pairs; k += kWidePackPairs) {
      pack_int4<kWidePackPairs, Streaming>(weight + 2 * k, out + k);
    }
    for (; k + 16 <= pairs; k += 16) pack_int4<16, Streaming>(weight + 2 * k, out + k);
  }
  pack_elements(weight, out, k, pairs);
  if constexpr (Streaming) store_fence();
}

template <bool Streaming>
QK_INLINE void convert_int8(const int8_t *weight, const float *scale_list, float *out,
                            size_t rows, size_t cols) {
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *codes = weight + i * cols;
    const float *scale = scale_list + i;
    float *floats = out + i * cols;
    size_t j = 0;
    if (cols >= 8 && disjoint(floats, cols * sizeof(float), codes, cols) &&
        disjoint(floats, cols * sizeof(float), scale, sizeof(float))) {
      if constexpr (Streaming) {
        j = steps_to_alignment(floats, sizeof(float), cols);
        convert_int8_elements(codes, scale, floats, 0, j);
      }
      const ScaleVector broadcast_scale = broadcast(*scale);
      for (; j + 16 <= cols; j += 16) {
        convert_int8x16<Streaming>(codes + j, floats + j, broadcast_scale);
      }
      if (j + 8 <= cols) {
        // Half a line, finished by the elements after it: ordinary stores.
        convert_int8x8(codes + j, floats + j, broadcast_scale);
        j += 8;
      }
    }
    convert_int8_elements(codes, scale, floats, j, cols);
  }
  if constexpr (Streaming) store_fence();
}

template <bool Streaming>
QK_INLINE void convert_int4(const int8_t *weight, const float *scale_list, float *out,
                            size_t rows, size_t cols) {
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *packed = weight + i * cols;
    const float *scale = scale_list + i;
    float *floats = out + 2 * i * cols;
    size_t j = 0;
    if (cols >= 16 && disjoint(floats, 2 * cols * sizeof(float), packed, cols) &&
        disjoint(floats, 2 * cols * sizeof(float), scale, sizeof(float))) {
      if constexpr (Streaming) {
        j = steps_to_alignment(floats, 2 * sizeof(float), cols);
        convert_int4_elements(packed, scale, floats, 0, j);
      }
      const ScaleVector broadcast_scale = broadcast(*scale);
      for (; j + kWideInt4Bytes <= cols; j += kWideInt4Bytes) {
        convert_int4_block<kWideInt4Bytes, Streaming>(packed + j, floats + 2 * j,
                                                      broadcast_scale);
      }
      for (; j + 16 <= cols; j += 16) {
        convert_int4_block<16, Streaming>(packed + j, floats + 2 * j, broadcast_scale);
      }
    }
    convert_int4_elements(packed, scale, floats, j, cols);
  }
  if constexpr (Streaming) store_fence();
}

}  // namespace

// ---- Kernels -----------------------------------------------------------------
//
// Sizes are widened to size_t before any product, so no offset wraps even for
// matrices past the 32-bit limits callers are asked to keep.

extern "C" QUANTIZATION_KERNELS_API void compress_int4_weight(const int8_t *weight, int8_t *out,
                                                              int32_t n, int32_t m) {
  const int64_t count = static_cast<int64_t>(n) * m;
  if (count <= 0) return;
  const size_t pairs = static_cast<size_t>(count);
  if (streams(out, pairs, 1)) {
    pack<true>(weight, out, pairs);
  } else {
    pack<false>(weight, out, pairs);
  }
}

extern "C" QUANTIZATION_KERNELS_API void extract_int8_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  if (streams(out, rows * cols * sizeof(float), sizeof(float))) {
    convert_int8<true>(weight, scale_list, out, rows, cols);
  } else {
    convert_int8<false>(weight, scale_list, out, rows, cols);
  }
}

extern "C" QUANTIZATION_KERNELS_API void extract_int4_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  if (streams(out, 2 * rows * cols * sizeof(float), 2 * sizeof(float))) {
    convert_int4<true>(weight, scale_list, out, rows, cols);
  } else {
    convert_int4<false>(weight, scale_list, out, rows, cols);
  }
}

#if defined(_WIN32)
// The Windows loader calls a DLL's entry routine when a process or thread
// attaches or detaches. There is nothing to set up or release, so every
// notice succeeds (TRUE). Linked as the entry point in place of a C runtime.
extern "C" int __stdcall DllMainCRTStartup(void *, unsigned long, void *) { return 1; }
#endif

#if defined(_MSC_VER)
// MSVC-style compilers make every object that does floating-point arithmetic
// refer to _fltused, which the C runtime would define; its value is unused.
extern "C" const int _fltused = 0;
#endif
