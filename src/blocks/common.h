// What the block forms of every instruction set share: the inline marker,
// the element definitions of the int4 codes, the ordinary stores of the
// targets without streaming stores, and the fused row kernels' shared parts.
// Everything here must inline into its caller: the kernel library calls no
// function and keeps no data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER)
#define QK_INLINE static __forceinline
#else
#define QK_INLINE static inline __attribute__((always_inline))
#endif

// The same for a lambda, which holds its caller's sums in registers only
// where it is inlined.
#if defined(__GNUC__)
#define QK_INLINE_LAMBDA __attribute__((always_inline))
#else
#define QK_INLINE_LAMBDA
#endif

namespace qk_blocks {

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

// Targets whose blocks have no streaming stores: every call stores as usual.
namespace ordinary_stores {
constexpr bool kStreamingStores = false;
constexpr size_t kStreamAlignment = 1;
QK_INLINE void store_fence() {}
}  // namespace ordinary_stores

// ---- Fused row kernels -----------------------------------------------------
//
// Each target's fused section declares its order's parameters (see
// linear_rows.h): kRowLanes, the columns of a block and one lane each, and
// kFusedProducts, whether a product and its sum round once, as a fused
// multiply-add. The range of batches its kernels beat the tile path in,
// measured, is kFusedBatches. A last, shorter block is copied into a zeroed
// block first, so that nothing past the row is read and its missing columns
// give products +0.0f (a code 0 times x = +0.0f), where a target has no
// masked loads.

// The batches, {smallest, largest}, for int4 and then int8, that take the
// fused kernels while the layer has a BLAS.
struct FusedBatches {
  int64_t smallest, largest;
};

// x87 arithmetic keeps intermediate results in extended precision: storing
// each to a float rounds it as the orders say. (Rounding first to the wider
// precision changes no result, which has more than twice the bits.)
QK_INLINE float rounded(float value) {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
  volatile float stored = value;
  return stored;
#else
  return value;
#endif
}

// An output from its row's sum: times the row's scale, then plus its bias.
QK_INLINE float finish(float sum, const float *scale_list, const float *bias, int64_t i) {
  const float scaled = rounded(sum * scale_list[i]);
  return bias ? rounded(scaled + bias[i]) : scaled;
}

// The loops over a pass's rows of codes and of x, unrolled completely so
// that their sums and code vectors stay in registers instead of arrays in
// memory.
#if defined(__GNUC__)
#define QK_UNROLLED _Pragma("GCC unroll 16")
#else
#define QK_UNROLLED
#endif

// Asks for the cache line `distance` bytes past `at`, which a row kernel
// reads later: the kernels pass over several rows of codes at once, and
// ask for each row's line as far into the rows of their next pass, which
// the processor's own prefetchers, following that many streams, fetch too
// late. The line goes to the outer caches only, where it displaces nothing
// the pass is using: asked into the first level too, the same lines came
// more slowly than with no prefetch at all. A prefetch never faults,
// wherever the address falls.
QK_INLINE void prefetch_ahead(const void *at, int64_t distance) {
#if defined(__GNUC__)
  __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(at) +
                                                    static_cast<uintptr_t>(distance)),
                     0, 2);
#else
  (void)at, (void)distance;
#endif
}

// Copies `count` elements into a block of `Count`, the rest zero.
template <size_t Count, typename T>
QK_INLINE void stage(const T *from, int64_t count, T (&block)[Count]) {
  for (size_t l = 0; l < Count; ++l) block[l] = l < static_cast<size_t>(count) ? from[l] : T(0);
}

// The tails of a target without masked loads, from its full forms
// lanes_of_x, lanes_of_int8 and int4_lanes: written once here, expanded in
// each such target's namespace.
#define QK_STAGED_ROW_TAILS                                                       \
  QK_INLINE RowLanes lanes_of_x_tail(const float *x, int64_t count) {            \
    float block[kRowLanes];                                                       \
    stage(x, count, block);                                                       \
    return lanes_of_x(block);                                                     \
  }                                                                               \
  QK_INLINE RowLanes lanes_of_int8_tail(const int8_t *codes, int64_t count) {    \
    int8_t block[kRowLanes];                                                      \
    stage(codes, count, block);                                                   \
    return lanes_of_int8(block);                                                  \
  }                                                                               \
  QK_INLINE void int4_lanes_tail(const int8_t *packed, int64_t bytes, RowLanes &high, \
                                 RowLanes &low) {                                 \
    int8_t block[kRowLanes];                                                      \
    stage(packed, bytes, block);                                                  \
    int4_lanes(block, high, low);                                                 \
  }

}  // namespace qk_blocks

// ---- Fused row kernels, int8 activations -----------------------------------

namespace qk_blocks {

// The order's parameters (see linear_rows_int8_activations.h) of the targets
// that sum each block's products into one dot before any float arithmetic.
namespace block_dots {
constexpr int kActivationInt8Partials = 1;
constexpr int kActivationInt4Partials = 1;
constexpr int kActivationLanes = 8;
constexpr bool kActivationFusedProducts = false;
constexpr int kActivationInt4Run = 1;
}  // namespace block_dots

}  // namespace qk_blocks
