// What every x86 form shares (SSE2, AVX2, AVX-512): the intrinsics headers,
// the 16-byte loads and the streaming stores with their fence.
#pragma once

#include "common.h"

// The intrinsics headers declare _mm_malloc, whose header reads the C
// library's <stdlib.h>. Nothing here allocates, and a toolchain without a C
// library must build the kernels, so that header is marked as already read.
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

namespace qk_blocks {
namespace x86 {

// Streaming blocks store with non-temporal stores, which bypass the caches
// and skip reading the output lines before writing them; their `out` must be
// aligned to kStreamAlignment bytes, a whole cache line, and a call that used
// them ends with store_fence() so that its output is ordered like ordinary
// stores.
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

QK_INLINE __m128i load8(const int8_t *in) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
}

// Packed int4 bytes as code bytes in column order, each code in its byte's
// top four bits: `first` the codes of the low eight bytes, `second` of the
// high eight. A 16-bit shift moves each byte's low nibble into its top
// nibble; the bits it drags in from the neighbouring byte lie below the code
// and must be shifted out by the user.
QK_INLINE void int4_codes_on_top(__m128i packed, __m128i &first, __m128i &second) {
  const __m128i low_on_top = _mm_slli_epi16(packed, 4);
  first = _mm_unpacklo_epi8(packed, low_on_top);
  second = _mm_unpackhi_epi8(packed, low_on_top);
}

// The four lanes of a row kernel's partial sums folded in halves (lane l
// and l + 2, then l and l + 1), as the definition does for its last steps.
QK_INLINE float fold4(__m128 sums) {
  const __m128 two = _mm_add_ps(sums, _mm_movehl_ps(sums, sums));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

}  // namespace x86
}  // namespace qk_blocks
