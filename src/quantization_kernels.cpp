// The three kernels. Each result is defined by its plain element loop; the
// block forms below compute the same bits for 8 to 32 elements at a time and
// are used only where the input and output ranges share no byte. The library
// is built freestanding: it calls no function, keeps no data and runs nothing
// at load, so every helper here must inline into its kernel.

#include "quantization_kernels.h"

#include <stddef.h>
#include <stdint.h>

// The block forms use the target's baseline 128-bit SIMD: SSE2 on x86-64,
// Advanced SIMD on AArch64. QK_PORTABLE, or any other target, selects the
// plain loops; nothing is chosen at run time.
#if defined(__SSE2__) && !defined(QK_PORTABLE)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QK_PORTABLE)
#include <arm_neon.h>
#endif

#define QK_INLINE static inline __attribute__((always_inline))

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

// Ranges compared as plain addresses: the block forms are only safe when the
// bytes they write are not also bytes they read later.
QK_INLINE bool disjoint(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x + a_bytes <= y || y + b_bytes <= x;
}

// ---- Block forms -----------------------------------------------------------
//
// broadcast(s)                   the row's scale in every lane
// convert_int8<N>(in, out, s)    N = 8 or 16 int8 codes -> N floats
// convert_int4x16(in, out, s)    16 packed bytes -> 32 floats
// pack_int4x16(in, out)          32 unpacked bytes -> 16 packed bytes
//
// Every lane does the element definition's single-precision multiply of an
// exactly converted code, so the floats match the element loop bit for bit.

#if defined(__SSE2__) && !defined(QK_PORTABLE)

using ScaleVector = __m128;

QK_INLINE ScaleVector broadcast(float scale) { return _mm_set1_ps(scale); }

// Four codes sit in the top 8 (int8) or top 4 (int4) bits of 32-bit lanes;
// an arithmetic shift brings each down with its sign.
template <int CodeBits>
QK_INLINE void store_products4(float *out, __m128i codes_on_top, ScaleVector scale) {
  const __m128i codes = _mm_srai_epi32(codes_on_top, 32 - CodeBits);
  _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(codes), scale));
}

// Eight codes held in the top bits of the 16-bit lanes of `words`.
template <int CodeBits>
QK_INLINE void store_products8(float *out, __m128i words, ScaleVector scale) {
  store_products4<CodeBits>(out, _mm_unpacklo_epi16(words, words), scale);
  store_products4<CodeBits>(out + 4, _mm_unpackhi_epi16(words, words), scale);
}

// Sixteen codes held in the top bits of the bytes of `bytes`.
template <int CodeBits>
QK_INLINE void store_products16(float *out, __m128i bytes, ScaleVector scale) {
  store_products8<CodeBits>(out, _mm_unpacklo_epi8(bytes, bytes), scale);
  store_products8<CodeBits>(out + 8, _mm_unpackhi_epi8(bytes, bytes), scale);
}

template <int N>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(N == 8 || N == 16, "block of 8 or 16 codes");
  if constexpr (N == 16) {
    store_products16<8>(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), scale);
  } else {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
    store_products8<8>(out, _mm_unpacklo_epi8(bytes, bytes), scale);
  }
}

QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  // A 16-bit shift moves each byte's low nibble into its top nibble; the bits
  // it drags in from the neighbouring byte fall away in the final shift.
  const __m128i low_on_top = _mm_slli_epi16(packed, 4);
  store_products16<4>(out, _mm_unpacklo_epi8(packed, low_on_top), scale);
  store_products16<4>(out + 16, _mm_unpackhi_epi8(packed, low_on_top), scale);
}

// One 16-bit lane holds a pair: even byte low, odd byte high.
QK_INLINE __m128i pack_pairs8(__m128i pairs) {
  const __m128i even_nibble = _mm_and_si128(_mm_slli_epi16(pairs, 4), _mm_set1_epi16(0x00F0));
  const __m128i odd_nibble = _mm_and_si128(_mm_srli_epi16(pairs, 8), _mm_set1_epi16(0x000F));
  return _mm_or_si128(even_nibble, odd_nibble);
}

QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
  // Every lane is 0..255, so the saturating pack keeps it exactly.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_packus_epi16(pack_pairs8(first), pack_pairs8(second)));
}

#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QK_PORTABLE)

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

template <int N>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(N == 8 || N == 16, "block of 8 or 16 codes");
  if constexpr (N == 16) {
    store_products16(out, vld1q_s8(in), scale);
  } else {
    store_products8(out, vld1_s8(in), scale);
  }
}

QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  const int8x16_t packed = vld1q_s8(in);
  // Arithmetic shifts within each byte sign-extend either nibble.
  const int8x16_t high = vshrq_n_s8(packed, 4);
  const int8x16_t low = vshrq_n_s8(vshlq_n_s8(packed, 4), 4);
  store_products16(out, vzip1q_s8(high, low), scale);
  store_products16(out + 16, vzip2q_s8(high, low), scale);
}

QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  // De-interleaving load: val[0] holds the even bytes, val[1] the odd ones.
  const int8x16x2_t pairs = vld2q_s8(in);
  // Shift-left-and-insert keeps the odd byte's low nibble under the even's.
  vst1q_s8(out, vsliq_n_s8(pairs.val[1], pairs.val[0], 4));
}

#else  // Portable build: the blocks are the element loops themselves.

using ScaleVector = float;

QK_INLINE ScaleVector broadcast(float scale) { return scale; }

template <int N>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < N; ++x) out[x] = static_cast<float>(in[x]) * scale;
}

QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < 16; ++x) {
    out[2 * x] = static_cast<float>(high_code(in[x])) * scale;
    out[2 * x + 1] = static_cast<float>(low_code(in[x])) * scale;
  }
}

QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  for (int x = 0; x < 16; ++x) out[x] = pack_pair(in[2 * x], in[2 * x + 1]);
}

#endif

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
  size_t k = 0;
  // In place or overlapping: only the ascending element loop reads every
  // input byte before it is overwritten.
  if (pairs >= 16 && disjoint(out, pairs, weight, 2 * pairs)) {
    for (; k + 16 <= pairs; k += 16) pack_int4x16(weight + 2 * k, out + k);
  }
  for (; k < pairs; ++k) out[k] = pack_pair(weight[2 * k], weight[2 * k + 1]);
}

extern "C" QUANTIZATION_KERNELS_API void extract_int8_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *codes = weight + i * cols;
    float *floats = out + i * cols;
    size_t j = 0;
    if (cols >= 8 && disjoint(floats, cols * sizeof(float), codes, cols) &&
        disjoint(floats, cols * sizeof(float), scale_list + i, sizeof(float))) {
      const ScaleVector scale = broadcast(scale_list[i]);
      for (; j + 16 <= cols; j += 16) convert_int8<16>(codes + j, floats + j, scale);
      if (j + 8 <= cols) {
        convert_int8<8>(codes + j, floats + j, scale);
        j += 8;
      }
    }
    for (; j < cols; ++j) floats[j] = static_cast<float>(codes[j]) * scale_list[i];
  }
}

extern "C" QUANTIZATION_KERNELS_API void extract_int4_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  for (size_t i = 0; i < rows; ++i) {
    const int8_t *packed = weight + i * cols;
    float *floats = out + 2 * i * cols;
    size_t j = 0;
    if (cols >= 16 && disjoint(floats, 2 * cols * sizeof(float), packed, cols) &&
        disjoint(floats, 2 * cols * sizeof(float), scale_list + i, sizeof(float))) {
      const ScaleVector scale = broadcast(scale_list[i]);
      for (; j + 16 <= cols; j += 16) convert_int4x16(packed + j, floats + 2 * j, scale);
    }
    for (; j < cols; ++j) {
      floats[2 * j] = static_cast<float>(high_code(packed[j])) * scale_list[i];
      floats[2 * j + 1] = static_cast<float>(low_code(packed[j])) * scale_list[i];
    }
  }
}

#if defined(_WIN32)
// The Windows loader calls a DLL's entry routine when a process or thread
// attaches or detaches. There is nothing to set up or release, so every
// notice succeeds (TRUE). Linked as the entry point in place of a C runtime.
extern "C" int __stdcall DllMainCRTStartup(void *, unsigned long, void *) { return 1; }
#endif
