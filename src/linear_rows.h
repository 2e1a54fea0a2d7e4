// The layer's fused row kernels: a block of output features computed straight
// from the codes, each code read once and used for every row of x, with no
// float copy of the weight written anywhere.
//
//   out[r * n + i] = scale_list[i] * dot(codes of row i, x[r]) (+ bias[i])
//
// for r in [0, batch) and i in [first_row, end_row). The summation order is
// part of the definition, so that every form of it (the block forms of the
// build's instruction set and the plain loop beside them) gives the same
// bits, whatever the thread count, the tiling or the batch split. Its two
// parameters are the build's (each blocks/<isa>.h declares them): L =
// kRowLanes lanes (16; 8 for AVX2) and whether products are fused.
//
//   - L lanes, each starting at +0.0f, take the columns in ascending j:
//     int8 column j adds to lane j % L; int4 column j to lane (j % 2L) / 2,
//     the place of its byte among a block's L bytes (the even column, the
//     byte's high code, first). A last, shorter block is padded with
//     products +0.0f.
//   - a product is the exactly converted code times x[r][j]. Fused, it is
//     added to its lane in one fused multiply-add, rounded once (AVX2,
//     AVX-512, Advanced SIMD); unfused, rounded, then added and rounded
//     (SSE2, portable builds).
//   - the lanes are folded in halves: lane l and lane l + w/2 for w = L,
//     ..., 2, then the sum is multiplied by the row's scale, rounded once,
//     and the bias added, rounded once.
//
// Every operation rounds under the calling thread's floating-point settings.
// k counts codes per row (even for int4: k / 2 bytes per row). A NaN result
// is a NaN in every form; which NaN, when several meet, is not defined.
//
// The int4 kernels read x as prepare_int4_x lays it out, once per call for
// every thread: each block's L even columns, then its L odd ones, so that a
// byte's two codes meet their x in the same lane.
//
// The file must be compiled with -ffp-contract=off and -frounding-math (or
// /fp:strict): a contraction the order has not got, or constant folding
// under the default rounding, would break the order.
#pragma once

#include <stdint.h>

namespace quantization_kernels_linear {

void multiply_int8_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row);

// The floats of one row of prepared x: k rounded up to whole blocks.
int64_t int4_x_row_floats(int64_t k);

// x (batch rows of k) into `prepared` (batch rows of int4_x_row_floats(k)),
// the columns past k +0.0f.
void prepare_int4_x(const float *x, float *prepared, int64_t batch, int64_t k);

void multiply_int4_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *prepared_x, float *out, int64_t batch, int64_t n,
                        int64_t k, int64_t first_row, int64_t end_row);

}  // namespace quantization_kernels_linear
