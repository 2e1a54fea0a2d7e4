// The three kernels. Each result is defined by its plain element loop; the
// block forms below compute the same bits for 8 to 32 elements at a time and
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

#if defined(QK_X86_BLOCKS) && defined(__i386__) && !defined(__SSE2_MATH__)
// The element loops would use x87 arithmetic, which ignores the flush-to-zero
// settings that the SSE2 blocks follow.
#error "32-bit x86 with SSE2 blocks needs SSE arithmetic too: -mfpmath=sse (QK_SSE2=ON)"
#endif

#if defined(QK_X86_BLOCKS) && defined(__AVX2__)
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
#elif defined(QK_X86_BLOCKS)
#include <emmintrin.h>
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

// Ranges compared as plain addresses: the block forms are only safe when the
// bytes they write are not also bytes they read later. Distances, not ends,
// so that a range reaching the top of a 32-bit address space cannot wrap.
QK_INLINE bool disjoint(const void *a, size_t a_bytes, const void *b, size_t b_bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x <= y ? y - x >= a_bytes : x - y >= b_bytes;
}

// ---- Block forms -----------------------------------------------------------
//
// broadcast(s)                             the row's scale in every lane
// convert_int8<N, Streaming>(in, out, s)   N = 8 or 16 int8 codes -> N floats
// convert_int4x16<Streaming>(in, out, s)   16 packed bytes -> 32 floats
// pack_int4x16<Streaming>(in, out)         32 unpacked bytes -> 16 packed bytes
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

#if defined(__AVX2__)
template <bool Streaming>
QK_INLINE void store(float *out, __m256 floats) {
  if constexpr (Streaming) {
    _mm256_stream_ps(out, floats);
  } else {
    _mm256_storeu_ps(out, floats);
  }
}

// Eight codes in the top CodeBits bits of the low eight bytes, as floats:
// the sign-extending widen and an arithmetic shift bring each down.
template <int CodeBits>
QK_INLINE __m256 codes8(__m128i bytes) {
  __m256i codes = _mm256_cvtepi8_epi32(bytes);
  if constexpr (CodeBits < 8) codes = _mm256_srai_epi32(codes, 8 - CodeBits);
  return _mm256_cvtepi32_ps(codes);
}
#endif

#if defined(__AVX512F__) && defined(__AVX2__)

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

// Codes sit in the top CodeBits bits of each byte.
template <int CodeBits, bool Streaming>
QK_INLINE void store_products16(float *out, __m128i bytes, ScaleVector scale) {
  __m512i codes = _mm512_cvtepi8_epi32(bytes);
  if constexpr (CodeBits < 8) codes = _mm512_srai_epi32(codes, 8 - CodeBits);
  store<Streaming>(out, _mm512_mul_ps(_mm512_cvtepi32_ps(codes), scale));
}

template <int CodeBits, bool Streaming>
QK_INLINE void store_products8(float *out, __m128i bytes, ScaleVector scale) {
  store<Streaming>(out, _mm256_mul_ps(codes8<CodeBits>(bytes), _mm512_castps512_ps256(scale)));
}

#elif defined(__AVX2__)

// Eight floats per 256-bit vector.
using ScaleVector = __m256;

QK_INLINE ScaleVector broadcast(float scale) { return _mm256_set1_ps(scale); }

// Codes sit in the top CodeBits bits of the low eight bytes.
template <int CodeBits, bool Streaming>
QK_INLINE void store_products8(float *out, __m128i bytes, ScaleVector scale) {
  store<Streaming>(out, _mm256_mul_ps(codes8<CodeBits>(bytes), scale));
}

template <int CodeBits, bool Streaming>
QK_INLINE void store_products16(float *out, __m128i bytes, ScaleVector scale) {
  store_products8<CodeBits, Streaming>(out, bytes, scale);
  store_products8<CodeBits, Streaming>(out + 8, _mm_unpackhi_epi64(bytes, bytes), scale);
}

#else  // SSE2: four floats per vector.

using ScaleVector = __m128;

QK_INLINE ScaleVector broadcast(float scale) { return _mm_set1_ps(scale); }

// Four codes sit in the top CodeBits bits of 32-bit lanes; an arithmetic
// shift brings each down with its sign.
template <int CodeBits, bool Streaming>
QK_INLINE void store_products4(float *out, __m128i codes_on_top, ScaleVector scale) {
  const __m128i codes = _mm_srai_epi32(codes_on_top, 32 - CodeBits);
  store<Streaming>(out, _mm_mul_ps(_mm_cvtepi32_ps(codes), scale));
}

// Eight codes held in the top bits of the 16-bit lanes of `words`.
template <int CodeBits, bool Streaming>
QK_INLINE void store_word_products8(float *out, __m128i words, ScaleVector scale) {
  store_products4<CodeBits, Streaming>(out, _mm_unpacklo_epi16(words, words), scale);
  store_products4<CodeBits, Streaming>(out + 4, _mm_unpackhi_epi16(words, words), scale);
}

// Eight int16 codes, sign-extended by interleaving with their sign masks.
template <bool Streaming>
QK_INLINE void store_int16_products8(float *out, __m128i words, ScaleVector scale) {
  const __m128i signs = _mm_srai_epi16(words, 15);
  store<Streaming>(out, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, signs)), scale));
  store<Streaming>(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(words, signs)), scale));
}

// Codes sit in the top CodeBits bits of the low eight (or all sixteen)
// bytes. Whole bytes widen with their sign masks, one step cheaper than
// shifting them down from the top.
template <int CodeBits, bool Streaming>
QK_INLINE void store_products8(float *out, __m128i bytes, ScaleVector scale) {
  if constexpr (CodeBits == 8) {
    const __m128i signs = _mm_cmplt_epi8(bytes, _mm_setzero_si128());
    store_int16_products8<Streaming>(out, _mm_unpacklo_epi8(bytes, signs), scale);
  } else {
    store_word_products8<CodeBits, Streaming>(out, _mm_unpacklo_epi8(bytes, bytes), scale);
  }
}

template <int CodeBits, bool Streaming>
QK_INLINE void store_products16(float *out, __m128i bytes, ScaleVector scale) {
  if constexpr (CodeBits == 8) {
    const __m128i signs = _mm_cmplt_epi8(bytes, _mm_setzero_si128());
    store_int16_products8<Streaming>(out, _mm_unpacklo_epi8(bytes, signs), scale);
    store_int16_products8<Streaming>(out + 8, _mm_unpackhi_epi8(bytes, signs), scale);
  } else {
    store_word_products8<CodeBits, Streaming>(out, _mm_unpacklo_epi8(bytes, bytes), scale);
    store_word_products8<CodeBits, Streaming>(out + 8, _mm_unpackhi_epi8(bytes, bytes), scale);
  }
}

#endif

template <int N, bool Streaming>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(N == 8 || N == 16, "block of 8 or 16 codes");
  if constexpr (N == 16) {
    store_products16<8, Streaming>(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)),
                                   scale);
  } else {
    store_products8<8, Streaming>(out, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in)),
                                  scale);
  }
}

template <bool Streaming>
QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  // A 16-bit shift moves each byte's low nibble into its top nibble; the bits
  // it drags in from the neighbouring byte fall away in the final shift.
  const __m128i low_on_top = _mm_slli_epi16(packed, 4);
  store_products16<4, Streaming>(out, _mm_unpacklo_epi8(packed, low_on_top), scale);
  store_products16<4, Streaming>(out + 16, _mm_unpackhi_epi8(packed, low_on_top), scale);
}

#if defined(__AVX2__)

// One 16-bit lane holds a pair: even byte low, odd byte high. All sixteen
// pairs in one vector; every lane ends as 0..255, so the saturating pack of
// the two halves keeps it exactly.
template <bool Streaming>
QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
  const __m256i even_nibble =
      _mm256_and_si256(_mm256_slli_epi16(pairs, 4), _mm256_set1_epi16(0x00F0));
  const __m256i odd_nibble =
      _mm256_and_si256(_mm256_srli_epi16(pairs, 8), _mm256_set1_epi16(0x000F));
  const __m256i packed = _mm256_or_si256(even_nibble, odd_nibble);
  store<Streaming>(out, _mm_packus_epi16(_mm256_castsi256_si128(packed),
                                         _mm256_extracti128_si256(packed, 1)));
}

#else

// One 16-bit lane holds a pair: even byte low, odd byte high.
QK_INLINE __m128i pack_pairs8(__m128i pairs) {
  const __m128i even_nibble = _mm_and_si128(_mm_slli_epi16(pairs, 4), _mm_set1_epi16(0x00F0));
  const __m128i odd_nibble = _mm_and_si128(_mm_srli_epi16(pairs, 8), _mm_set1_epi16(0x000F));
  return _mm_or_si128(even_nibble, odd_nibble);
}

template <bool Streaming>
QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
  // Every lane is 0..255, so the saturating pack keeps it exactly.
  store<Streaming>(out, _mm_packus_epi16(pack_pairs8(first), pack_pairs8(second)));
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

template <int N, bool Streaming>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  static_assert(N == 8 || N == 16, "block of 8 or 16 codes");
  if constexpr (N == 16) {
    store_products16(out, vld1q_s8(in), scale);
  } else {
    store_products8(out, vld1_s8(in), scale);
  }
}

template <bool Streaming>
QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  const int8x16_t packed = vld1q_s8(in);
  // Arithmetic shifts within each byte sign-extend either nibble.
  const int8x16_t high = vshrq_n_s8(packed, 4);
  const int8x16_t low = vshrq_n_s8(vshlq_n_s8(packed, 4), 4);
  store_products16(out, vzip1q_s8(high, low), scale);
  store_products16(out + 16, vzip2q_s8(high, low), scale);
}

template <bool Streaming>
QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  // De-interleaving load: val[0] holds the even bytes, val[1] the odd ones.
  const int8x16x2_t pairs = vld2q_s8(in);
  // Shift-left-and-insert keeps the odd byte's low nibble under the even's.
  vst1q_s8(out, vsliq_n_s8(pairs.val[1], pairs.val[0], 4));
}

#else  // Portable build: the blocks are the element loops themselves.

using ScaleVector = float;

QK_INLINE ScaleVector broadcast(float scale) { return scale; }

template <int N, bool Streaming>
QK_INLINE void convert_int8(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < N; ++x) out[x] = static_cast<float>(in[x]) * scale;
}

template <bool Streaming>
QK_INLINE void convert_int4x16(const int8_t *in, float *out, ScaleVector scale) {
  for (int x = 0; x < 16; ++x) {
    out[2 * x] = static_cast<float>(high_code(in[x])) * scale;
    out[2 * x + 1] = static_cast<float>(low_code(in[x])) * scale;
  }
}

template <bool Streaming>
QK_INLINE void pack_int4x16(const int8_t *in, int8_t *out) {
  for (int x = 0; x < 16; ++x) out[x] = pack_pair(in[2 * x], in[2 * x + 1]);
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
// element loop first carries the output up to a cache line, and only whole
// lines are streamed: a line written partly by streaming and partly by
// ordinary stores costs far more than it saves.

// Outputs of at least this many bytes are written with streaming stores:
// they would not stay in the caches anyway, and skipping the reads of the
// output lines is most of what is left to gain there. Smaller outputs keep
// ordinary stores, so a host that reads them next finds them in cache.
#ifndef QK_STREAMING_MIN_BYTES
#define QK_STREAMING_MIN_BYTES (16u << 20)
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

template <bool Streaming>
QK_INLINE void pack_run(const int8_t *weight, int8_t *out, size_t pairs) {
  size_t k = 0;
  // In place or overlapping: only the ascending element loop reads every
  // input byte before it is overwritten.
  if (pairs >= 16 && disjoint(out, pairs, weight, 2 * pairs)) {
    if constexpr (Streaming) {
      k = steps_to_alignment(out, 1, pairs);
      pack_elements(weight, out, 0, k);
    }
    for (; k + 16 <= pairs; k += 16) pack_int4x16<Streaming>(weight + 2 * k, out + k);
  }
  pack_elements(weight, out, k, pairs);
}

template <bool Streaming>
QK_INLINE void convert_int8_row(const int8_t *codes, const float *scale, float *floats,
                                size_t cols) {
  size_t j = 0;
  if (cols >= 8 && disjoint(floats, cols * sizeof(float), codes, cols) &&
      disjoint(floats, cols * sizeof(float), scale, sizeof(float))) {
    if constexpr (Streaming) {
      j = steps_to_alignment(floats, sizeof(float), cols);
      convert_int8_elements(codes, scale, floats, 0, j);
    }
    const ScaleVector broadcast_scale = broadcast(*scale);
    for (; j + 16 <= cols; j += 16) {
      convert_int8<16, Streaming>(codes + j, floats + j, broadcast_scale);
    }
    if (j + 8 <= cols) {
      // Half a line, which the element loop completes: ordinary stores.
      convert_int8<8, false>(codes + j, floats + j, broadcast_scale);
      j += 8;
    }
  }
  convert_int8_elements(codes, scale, floats, j, cols);
}

template <bool Streaming>
QK_INLINE void convert_int4_row(const int8_t *packed, const float *scale, float *floats,
                                size_t cols) {
  size_t j = 0;
  if (cols >= 16 && disjoint(floats, 2 * cols * sizeof(float), packed, cols) &&
      disjoint(floats, 2 * cols * sizeof(float), scale, sizeof(float))) {
    if constexpr (Streaming) {
      j = steps_to_alignment(floats, 2 * sizeof(float), cols);
      convert_int4_elements(packed, scale, floats, 0, j);
    }
    const ScaleVector broadcast_scale = broadcast(*scale);
    for (; j + 16 <= cols; j += 16) {
      convert_int4x16<Streaming>(packed + j, floats + 2 * j, broadcast_scale);
    }
  }
  convert_int4_elements(packed, scale, floats, j, cols);
}

template <bool Value>
struct StoreKind {
  static constexpr bool value = Value;
};

// Runs `body` with streaming stores, then the fence that orders them, or with
// ordinary stores: one body serves both.
template <class Body>
QK_INLINE void with_stores(bool streaming, Body body) {
  if (streaming) {
    body(StoreKind<true>{});
    store_fence();
  } else {
    body(StoreKind<false>{});
  }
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
  with_stores(streams(out, pairs, 1), [&](auto streaming) {
    pack_run<decltype(streaming)::value>(weight, out, pairs);
  });
}

extern "C" QUANTIZATION_KERNELS_API void extract_int8_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  with_stores(streams(out, rows * cols * sizeof(float), sizeof(float)), [&](auto streaming) {
    for (size_t i = 0; i < rows; ++i) {
      convert_int8_row<decltype(streaming)::value>(weight + i * cols, scale_list + i,
                                                   out + i * cols, cols);
    }
  });
}

extern "C" QUANTIZATION_KERNELS_API void extract_int4_weight_to_float(const int8_t *weight,
                                                                      const float *scale_list,
                                                                      float *out, int32_t n,
                                                                      int32_t m) {
  if (n <= 0 || m <= 0) return;
  const size_t rows = static_cast<size_t>(n);
  const size_t cols = static_cast<size_t>(m);
  with_stores(streams(out, 2 * rows * cols * sizeof(float), 2 * sizeof(float)),
              [&](auto streaming) {
                for (size_t i = 0; i < rows; ++i) {
                  convert_int4_row<decltype(streaming)::value>(weight + i * cols, scale_list + i,
                                                               out + 2 * i * cols, cols);
                }
              });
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
