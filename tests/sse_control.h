// The SSE control register as the tests of the layer library's threads read it.

#ifndef QUANTIZATION_KERNELS_TESTS_SSE_CONTROL_H
#define QUANTIZATION_KERNELS_TESTS_SSE_CONTROL_H

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

// The SSE control register without its exception flags (0 without SSE): the
// rounding mode and flush-to-zero settings that SSE arithmetic follows,
// whatever the C library's rounding mode says.
inline unsigned sse_control() {
#if defined(__SSE2__)
  return _mm_getcsr() & ~unsigned{_MM_EXCEPT_MASK};
#else
  return 0;
#endif
}

#endif  // QUANTIZATION_KERNELS_TESTS_SSE_CONTROL_H
