// The block forms of the build's baseline, as the namespace qk_blocks::isa.
// Nothing is chosen at run time: the target's baseline SIMD is SSE2 on x86
// (AVX2 or AVX-512 where the build's baseline has them), Advanced SIMD on
// AArch64. QK_PORTABLE, or any other target, selects the plain forms. MSVC-
// style compilers announce SSE2 by the target (x86-64 always has it; 32-bit
// x86 with /arch:SSE2 or wider) instead of __SSE2__.
//
// Every target's namespace has, for the kernels:
//
//   broadcast(s)                                the row's scale in every lane
//   convert_int8x16<Streaming>(in, out, s)      16 int8 codes -> 16 floats
//   convert_int8x8(in, out, s)                  8 int8 codes -> 8 floats,
//                                               stored as usual
//   convert_int4_block<Bytes, Streaming>(in, out, s)
//                                               Bytes packed bytes -> 2 * Bytes
//                                               floats; Bytes is 16 or
//                                               kWideInt4Bytes
//   pack_int4<Pairs, Streaming>(in, out)        2 * Pairs unpacked bytes ->
//                                               Pairs packed bytes; Pairs is
//                                               16 or kWidePackPairs
//   kStreamingStores, kStreamAlignment, store_fence()
//
// Every lane does the element definition's single-precision multiply of an
// exactly converted code, so the floats match the element loop bit for bit.
// Streaming blocks store with non-temporal stores; their `out` is aligned to
// kStreamAlignment and the call ends with store_fence(). kStreamingStores is
// false where the blocks have no such stores.
//
// Where QK_ROW_BLOCKS is 1, also the fused row kernels' forms, over Lanes
// (16 floats in column order):
//
//   zero_lanes()                                16 x +0.0f
//   lanes_of_x(x), lanes_of_x_tail(x, count)    16 floats of x (count < 16,
//                                               the rest +0.0f)
//   lanes_of_int8(codes), lanes_of_int8_tail(codes, count)
//   lanes_of_int4(packed), lanes_of_int4_tail(packed, codes)
//                                               16 codes (count, codes < 16,
//                                               the rest 0) as floats
//   lanes_of_int4_pair(packed, first, second)   32 codes from 16 bytes
//   add_products(sums, codes, x)                sums + codes * x per lane,
//                                               each step rounded
//   fold(sums)                                  the halving fold to one float
//   kRowsAtOnce, kBatchAtOnce                   rows of codes and of x that
//                                               one pass keeps in registers
//   kRowsForOneRowOfX                           rows of codes a pass takes
//                                               when x has one row
#pragma once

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

#if defined(QK_AVX512_BLOCKS)
#include "avx512.h"
namespace qk_blocks {
namespace isa = avx512;
}
#elif defined(QK_X86_BLOCKS) && defined(__AVX2__)
#include "avx2.h"
namespace qk_blocks {
namespace isa = avx2;
}
#elif defined(QK_X86_BLOCKS)
#include "sse2.h"
namespace qk_blocks {
namespace isa = sse2;
}
#elif defined(QK_NEON_BLOCKS)
#include "neon.h"
namespace qk_blocks {
namespace isa = neon;
}
#else
#include "plain.h"
namespace qk_blocks {
namespace isa = plain;
}
#endif

#if defined(QK_X86_BLOCKS) || defined(QK_NEON_BLOCKS)
#define QK_ROW_BLOCKS 1
#else
#define QK_ROW_BLOCKS 0
#endif
