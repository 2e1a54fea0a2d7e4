// The calling thread's flush-to-zero settings, on the targets whose tests
// set them: MXCSR's flush-to-zero and denormals-are-zero bits, or FPCR's
// flush-to-zero bit. kFlushSettings lists the settings worth testing.
#pragma once

#if defined(__SSE2__)
#include <xmmintrin.h>

#define QK_TESTS_FLUSH_TO_ZERO 1
using FlushBits = unsigned;
constexpr FlushBits kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
constexpr FlushBits kFlushSettings[] = {kFlushToZero, kDenormalsAreZero,
                                        kFlushToZero | kDenormalsAreZero};

inline FlushBits flush_bits() { return _mm_getcsr() & (kFlushToZero | kDenormalsAreZero); }

inline void set_flush_bits(FlushBits bits) {
  _mm_setcsr((_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero)) | bits);
}
#elif defined(__aarch64__)
#define QK_TESTS_FLUSH_TO_ZERO 1
using FlushBits = unsigned long;
constexpr FlushBits kFlushToZero = 1ul << 24;
constexpr FlushBits kFlushSettings[] = {kFlushToZero};

inline FlushBits fpcr() {
  FlushBits value;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
  return value;
}

inline FlushBits flush_bits() { return fpcr() & kFlushToZero; }

inline void set_flush_bits(FlushBits bits) {
  const FlushBits value = (fpcr() & ~kFlushToZero) | bits;
  __asm__ __volatile__("msr fpcr, %0" : : "r"(value));
}
#endif
