#include "references.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void fill_nonzero(void *out, size_t bytes) { std::memset(out, 0x5A, bytes); }

#if defined(__SSE2__)
void stream_fill(void *out, size_t bytes) {
  const __m128i value = _mm_set1_epi8(0x5A);
  auto *to = static_cast<__m128i *>(out);
  for (size_t k = 0; k < bytes / 16; ++k) _mm_stream_si128(to + k, value);
  _mm_sfence();
}

void stream_read_two_write_one(const void *in, void *out, size_t bytes) {
  const auto *from = static_cast<const __m128i *>(in);
  auto *to = static_cast<__m128i *>(out);
  for (size_t k = 0; k < bytes / 16; ++k) {
    const __m128i first = _mm_load_si128(from + 2 * k);
    const __m128i second = _mm_load_si128(from + 2 * k + 1);
    // The second load must happen but feeds nothing.
    __asm__ volatile("" : : "x"(second));
    _mm_stream_si128(to + k, first);
  }
  _mm_sfence();
}
#endif
