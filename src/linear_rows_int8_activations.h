// The layer's fused row kernels with x rounded to int8 first: the products
// are integer dot products of the weight codes and x's codes, exact, and
// only their sums over blocks are float arithmetic.
//
// Rounding x (quantize_activations): each row of x is taken in blocks of
// kActivationBlock columns, the last one shorter where k is not a multiple
// of it. A block's scale is its largest magnitude divided by 127, rounded
// once; the largest magnitude is the largest of the blocks' |x| bit
// patterns, so a NaN (the one of largest payload) or an infinity in a block
// makes its scale NaN or infinity. A block's codes are 0 where its scale is
// not finite or compares equal to 0 (all zeros, or flushed subnormals);
// otherwise column j's code is x[j] / scale, rounded once, then rounded to
// the nearest integer with ties away from zero exactly (by truncation and
// the exact remainder), then clamped to -127..127. So only the two
// divisions follow the caller's rounding mode and flush-to-zero settings.
//
// The products: for output (r, i) and block b, its P partial dots: partial
// p = sum of code(i, j) * xcode(r, j) over the block's columns p * 32 / P
// to (p + 1) * 32 / P - 1, exact in int32. Then, with the blocks
// padded to a multiple of kActivationGroup with dots 0 and scale +0:
//
//   - partial p of block b adds float(partial) * scale[r][b] to lane
//     (b * P + p) % L, the product and the sum each rounded once or, where
//     products are fused, both at once; lanes start at +0.0f and take the
//     blocks in ascending order.
//   - the lanes are folded in halves: lane l and lane l + w/2 for w = L,
//     L/2, ..., 2, then the sum times the row's weight scale, rounded once,
//     and the bias added, rounded once.
//
// P (for each format), L and the fusing are the order's parameters, one set
// for each build's block forms (blocks/: kActivationInt8Partials,
// kActivationInt4Partials, kActivationLanes, kActivationFusedProducts):
// P = 1, L = 8, unfused (one dot per block) on SSE2, NEON and the plain
// loops; on AVX2 int4 P = 4, fused; on AVX-512 int8 P = 8, int4 P = 4,
// L = 16, fused. Every thread count, tiling and batch split of one build
// gives the same bits.
//
// A NaN or an infinity in a block of x therefore makes the outputs of that
// row of x NaN. Every operation rounds under the calling thread's settings;
// the file must be compiled with -ffp-contract=off and -frounding-math, as
// linear_rows.cpp.
//
// The codes of a row of x lie in kActivationBlock-byte blocks, zeros past k.
// For int4 weights the blocks come in runs of R (the build's
// kActivationInt4Run: 1, 2 on AVX2, 4 on AVX-512): a run holds the codes of
// its blocks' odd columns first, 16 to a block in order (block t's slot s:
// column 2s + 1), then those of their even columns (slot 16R + 16t + s:
// column 2s), the order in which the packed bytes' low and high nibbles
// come, so that a vector of packed bytes meets them in place.
#pragma once

#include <stdint.h>

// The codes' layout, in a namespace of its own: the plain loops' build (the
// kernels' namespace renamed, for the tests) shares it.
namespace quantization_kernels_activations {

constexpr int64_t kActivationBlock = 32;
constexpr int64_t kActivationGroup = 8;

enum class ActivationOrder { int8_weights, int4_weights };

// The scale slots of a row of x: its blocks, padded to whole groups.
inline int64_t activation_blocks(int64_t k) {
  const int64_t blocks = (k + kActivationBlock - 1) / kActivationBlock;
  return (blocks + kActivationGroup - 1) / kActivationGroup * kActivationGroup;
}

// The code bytes of a row of x.
inline int64_t activation_codes(int64_t k) { return activation_blocks(k) * kActivationBlock; }

// Rows of x as codes: per row activation_codes(k) codes, activation_blocks(k)
// scales and activation_offsets(k) int4 offsets: for each block, one for
// each of its int4 partial dots, 8 times the sum of the codes of the
// partial's columns, which the int4 forms subtract from their products
// with the nibbles + 8.
struct Activations {
  int8_t *codes;
  float *scales;
  int32_t *int4_offsets;
};

}  // namespace quantization_kernels_activations

namespace quantization_kernels_linear {

using namespace quantization_kernels_activations;

// Where column j of a row of x lies in its codes.
int64_t activation_slot(int64_t j, ActivationOrder order);

// The int4 offsets of a row of x.
int64_t activation_offsets(int64_t k);

// Rounds rows [first, end) of x (rows of k floats) into `into`.
void quantize_activations(const float *x, int64_t k, ActivationOrder order,
                          const Activations &into, int64_t first, int64_t end);

// The rows of codes that the kernels take at once for `batch` rows of x:
// blocks of rows of a multiple of it keep every pass whole.
int64_t activation_rows_at_once(int64_t batch);

void multiply_int8_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row);

void multiply_int4_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row);

}  // namespace quantization_kernels_linear
