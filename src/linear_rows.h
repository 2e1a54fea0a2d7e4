// The layer's fused row kernels: a block of output features computed straight
// from the codes, each code read once and used for every row of x, with no
// float copy of the weight written anywhere.
//
//   out[r * n + i] = scale_list[i] * dot(codes of row i, x[r]) (+ bias[i])
//
// for r in [0, batch) and i in [first_row, end_row). The summation order is
// part of the definition, so that every form of it (the plain loop below the
// block forms of each instruction set) gives the same bits, whatever the
// thread count, the tiling or the variant:
//
//   - the k columns are taken in blocks of kLinearLanes; column j adds to
//     lane j % kLinearLanes, in ascending j. A lane starts at +0.0f. The
//     last block is padded to kLinearLanes columns with products +0.0f.
//   - each product is the exactly converted code times x[r][j], rounded
//     once, then added to its lane, rounded once (no fused multiply-add).
//   - the lanes are folded in halves: lane l and lane l + w/2 for w = 16, 8,
//     4, 2, then the sum is multiplied by the row's scale, rounded once, and
//     the bias added, rounded once.
//
// Every operation rounds under the calling thread's floating-point settings.
// k counts codes per row (even for int4: k / 2 bytes per row). A NaN result
// is a NaN in every form; which NaN, when several meet, is not defined.
//
// The file must be compiled with -ffp-contract=off and -frounding-math (or
// /fp:strict): a fused multiply-add or constant folding under the default
// rounding would break the order.
#pragma once

#include <stdint.h>

namespace quantization_kernels_linear {

constexpr int64_t kLinearLanes = 16;

void multiply_int8_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row);

void multiply_int4_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row);

}  // namespace quantization_kernels_linear
