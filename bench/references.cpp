/*
 * Touches buffers with almost no arithmetic, so that timing a pass shows what the memory traffic
 * alone costs. The read pass folds its input into a returned value, which keeps the loads from
 * being dropped as unused. The streaming passes exist only with SSE2, write whole 16-byte vectors
 * and end with a fence.
 */
#include "references.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void fill_nonzero(void *out, size_t bytes) { std::memset(out, 0x5A, bytes); }

uint64_t read_all(const void *in, size_t bytes) {
  const auto *from = static_cast<const unsigned char *>(in);
  size_t k = 0;
  uint64_t folded = 0;
#if defined(__SSE2__)
  // Four independent 16-byte loads a step, so that only memory limits it:
  // one stream in order, which the processor's own prefetchers follow best.
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
  for (; k + 64 <= bytes; k += 64) {
    for (int v = 0; v < 4; ++v) {
      sums[v] = _mm_xor_si128(sums[v], _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                           from + k + 16 * static_cast<size_t>(v))));
    }
  }
  alignas(16) uint64_t words[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(words),
                  _mm_xor_si128(_mm_xor_si128(sums[0], sums[1]), _mm_xor_si128(sums[2], sums[3])));
  folded = words[0] ^ words[1];
#endif
  // With SSE2 this takes the last bytes % 64 bytes (36 of 100), otherwise the whole input, so the
  // value returned differs between builds.
  for (; k < bytes; ++k) folded = folded * 31 + from[k];
  return folded;
}

#if defined(__SSE2__)
void stream_fill(void *out, size_t bytes) {
  const __m128i value = _mm_set1_epi8(0x5A);
  auto *to = static_cast<__m128i *>(out);
  for (size_t k = 0; k < bytes / 16; ++k) _mm_stream_si128(to + k, value);
  // Non-temporal stores are weakly ordered; the fence completes them before any later store.
  _mm_sfence();
}

void stream_read_two_write_one(const void *in, void *out, size_t bytes) {
  const auto *from = static_cast<const __m128i *>(in);
  auto *to = static_cast<__m128i *>(out);
  for (size_t k = 0; k < bytes / 16; ++k) {
    // Both loads and the store below fault on addresses off 16-byte alignment.
    const __m128i first = _mm_load_si128(from + 2 * k);
    const __m128i second = _mm_load_si128(from + 2 * k + 1);
    // The second load must happen but feeds nothing.
    __asm__ volatile("" : : "x"(second));
    _mm_stream_si128(to + k, first);
  }
  _mm_sfence();
}
#endif
