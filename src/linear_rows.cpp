// The fused row kernels (see linear_rows.h, also for the options this file
// needs): in the portable build the plain loops of the definition, elsewhere
// the block forms of the build's baseline (blocks/), which give the same
// bits. QK_PLAIN_ROW_LOOPS builds the plain loops with the parameters of
// the baseline's order, to hold its block forms to them.

#include "linear_rows.h"

#include <cmath>

#include "blocks/select.h"

#if defined(__clang__)
// clang contracts within an expression unless told otherwise.
#pragma clang fp contract(off)
#endif

namespace quantization_kernels_linear {
namespace {

using namespace qk_blocks;
using isa::kFusedProducts;
using isa::kRowLanes;

// An int4 block: kRowLanes bytes, twice as many columns.
constexpr int64_t kInt4BlockColumns = 2 * kRowLanes;

#if !QK_ROW_BLOCKS || defined(QK_PLAIN_ROW_LOOPS)

QK_INLINE float add_product(float lane, int code, float x) {
  if constexpr (kFusedProducts) {
    return std::fma(static_cast<float>(code), x, lane);
  } else {
    return rounded(lane + rounded(static_cast<float>(code) * x));
  }
}

// `code(i, j)`, `lane_of(j)` and `x_of(r, j)` give column j's code, lane and
// x; `padded` is k rounded up to whole blocks.
template <typename Code, typename Lane, typename X>
void multiply_rows(Code code, Lane lane_of, X x_of, int64_t padded, const float *scale_list,
                   const float *bias, float *out, int64_t batch, int64_t n, int64_t k,
                   int64_t first_row, int64_t end_row) {
  for (int64_t r = 0; r < batch; ++r) {
    for (int64_t i = first_row; i < end_row; ++i) {
      float lanes[kRowLanes] = {};
      for (int64_t j = 0; j < padded; ++j) {
        float &lane = lanes[lane_of(j)];
        lane = j < k ? add_product(lane, code(i, j), x_of(r, j)) : rounded(lane + 0.0f);
      }
      for (int64_t width = kRowLanes; width > 1; width /= 2)
        for (int64_t l = 0; l < width / 2; ++l) lanes[l] = rounded(lanes[l] + lanes[l + width / 2]);
      out[r * n + i] = finish(lanes[0], scale_list, bias, i);
    }
  }
}

// Column j of an int4 row: the even column is the high code of its byte.
int int4_code(const int8_t *row, int64_t j) {
  return j % 2 == 0 ? high_code(row[j / 2]) : low_code(row[j / 2]);
}

#else

using namespace qk_blocks::isa;

enum class Codes { int8, int4 };

// An array of a template's count.
template <typename T, int Count>
using Array = T[static_cast<size_t>(Count)];

// One block of columns times every row of x, into each row's sums, a row
// of codes at a time: `codes(q)` converts row q's block, which then serves
// every row of x before the next is converted, so that only the sums stay
// in registers. `x_of(b)` loads row b of x.
template <int Rows, int Batch, typename CodesOf, typename XOf>
QK_INLINE void add_block(Array<Array<RowLanes, Batch>, Rows> &sums, CodesOf codes, XOf x_of) {
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q) {
    const RowLanes row_codes = codes(q);
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b) sums[q][b] = add_products(sums[q][b], row_codes, x_of(b));
  }
}

// An int4 block: `codes(q, high, low)` gives row q's high and low codes,
// which meet x's even and odd columns at `j` and `j` + kRowLanes.
template <int Rows, int Batch, typename CodesOf>
QK_INLINE void add_int4_block(Array<Array<RowLanes, Batch>, Rows> &sums, CodesOf codes,
                              const Array<const float *, Batch> &x_rows, int64_t j) {
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q) {
    RowLanes high, low;
    codes(q, high, low);
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b)
      sums[q][b] = add_products(sums[q][b], high, lanes_of_x(x_rows[b] + j));
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b)
      sums[q][b] = add_products(sums[q][b], low, lanes_of_x(x_rows[b] + j + kRowLanes));
  }
}

// Once a cache line of each row, at byte `at` of the rows of the next
// pass.
template <int Rows>
QK_INLINE void prefetch_rows(const Array<const int8_t *, Rows> &rows, int64_t row_bytes,
                             int64_t at) {
  if (at % 64 != 0) return;
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q) prefetch_ahead(rows[q] + at, Rows * row_bytes);
}

// Rows [i, i + Rows) of the output times rows [r, r + Batch) of x (rows of
// `x_stride` floats): each code vector converted once and used for every row
// of x.
template <Codes Format, int Rows, int Batch>
void multiply_block(const int8_t *weight, const float *scale_list, const float *bias,
                    const float *x, int64_t x_stride, float *out, int64_t n, int64_t k,
                    int64_t i, int64_t r) {
  const int64_t row_bytes = Format == Codes::int8 ? k : k / 2;
  Array<const int8_t *, Rows> rows;
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q) rows[q] = weight + (i + q) * row_bytes;
  Array<const float *, Batch> x_rows;
  QK_UNROLLED
  for (int b = 0; b < Batch; ++b) x_rows[b] = x + (r + b) * x_stride;
  Array<Array<RowLanes, Batch>, Rows> sums;
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q)
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b) sums[q][b] = zero_lanes();

  if constexpr (Format == Codes::int8) {
    int64_t j = 0;
    for (; j + kRowLanes <= k; j += kRowLanes) {
      prefetch_rows<Rows>(rows, row_bytes, j);
      add_block<Rows, Batch>(
          sums, [&](int q) { return lanes_of_int8(rows[q] + j); },
          [&](int b) { return lanes_of_x(x_rows[b] + j); });
    }
    if (j < k) {
      add_block<Rows, Batch>(
          sums, [&](int q) { return lanes_of_int8_tail(rows[q] + j, k - j); },
          [&](int b) { return lanes_of_x_tail(x_rows[b] + j, k - j); });
    }
  } else {
    // Prepared x: a block's even columns, then its odd ones, padded.
    int64_t at = 0;
    for (; at + kRowLanes <= row_bytes; at += kRowLanes) {
      prefetch_rows<Rows>(rows, row_bytes, at);
      add_int4_block<Rows, Batch>(
          sums,
          [&](int q, RowLanes &high, RowLanes &low) {
            if constexpr (Batch == 1) {
              int4_lanes_for_one_row_of_x(rows[q] + at, high, low);
            } else {
              int4_lanes(rows[q] + at, high, low);
            }
          },
          x_rows, 2 * at);
    }
    if (at < row_bytes) {
      add_int4_block<Rows, Batch>(
          sums,
          [&](int q, RowLanes &high, RowLanes &low) {
            int4_lanes_tail(rows[q] + at, row_bytes - at, high, low);
          },
          x_rows, 2 * at);
    }
  }

  QK_UNROLLED
  for (int q = 0; q < Rows; ++q)
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b)
      out[(r + b) * n + i + q] = finish(fold(sums[q][b]), scale_list, bias, i + q);
}

// multiply_block for `batch_rows` (1 .. Batch) rows of x.
template <Codes Format, int Rows, int Batch>
void multiply_chunk(int64_t batch_rows, const int8_t *weight, const float *scale_list,
                    const float *bias, const float *x, int64_t x_stride, float *out, int64_t n,
                    int64_t k, int64_t i, int64_t r) {
  if constexpr (Batch > 1) {
    if (batch_rows < Batch) {
      multiply_chunk<Format, Rows, Batch - 1>(batch_rows, weight, scale_list, bias, x, x_stride,
                                              out, n, k, i, r);
      return;
    }
  }
  multiply_block<Format, Rows, Batch>(weight, scale_list, bias, x, x_stride, out, n, k, i, r);
}

// Groups of `Rows` output rows, each through the batch in chunks of
// `Batch` rows of x: a group's codes are read from memory once and from the
// caches for the later chunks. The rows left over go in groups half as
// large.
template <Codes Format, int Rows, int Batch>
void multiply_groups(const int8_t *weight, const float *scale_list, const float *bias,
                     const float *x, int64_t x_stride, float *out, int64_t batch, int64_t n,
                     int64_t k, int64_t first_row, int64_t end_row) {
  int64_t i = first_row;
  for (; end_row - i >= Rows; i += Rows) {
    for (int64_t r = 0; r < batch; r += Batch) {
      const int64_t batch_rows = batch - r < Batch ? batch - r : Batch;
      multiply_chunk<Format, Rows, Batch>(batch_rows, weight, scale_list, bias, x, x_stride, out,
                                          n, k, i, r);
    }
  }
  if constexpr (Rows > 1) {
    if (i < end_row) {
      multiply_groups<Format, Rows / 2, Batch>(weight, scale_list, bias, x, x_stride, out, batch,
                                               n, k, i, end_row);
    }
  }
}

// One row of x takes more rows of codes at once, its only source of
// independent sums.
template <Codes Format>
void multiply_rows(const int8_t *weight, const float *scale_list, const float *bias,
                   const float *x, int64_t x_stride, float *out, int64_t batch, int64_t n,
                   int64_t k, int64_t first_row, int64_t end_row) {
  if (batch == 1) {
    multiply_groups<Format, kRowsForOneRowOfX, 1>(weight, scale_list, bias, x, x_stride, out,
                                                  batch, n, k, first_row, end_row);
  } else {
    multiply_groups<Format, kRowsAtOnce, kBatchAtOnce>(weight, scale_list, bias, x, x_stride, out,
                                                       batch, n, k, first_row, end_row);
  }
}

#endif

}  // namespace

int64_t int4_x_row_floats(int64_t k) {
  return (k + kInt4BlockColumns - 1) / kInt4BlockColumns * kInt4BlockColumns;
}

void prepare_int4_x(const float *x, float *prepared, int64_t batch, int64_t k) {
  const int64_t row_floats = int4_x_row_floats(k);
  for (int64_t r = 0; r < batch; ++r) {
    const float *from = x + r * k;
    float *to = prepared + r * row_floats;
    for (int64_t pair = 0; pair < row_floats / 2; ++pair) {
      float *block = to + pair / kRowLanes * kInt4BlockColumns + pair % kRowLanes;
      const bool inside = 2 * pair < k;
      block[0] = inside ? from[2 * pair] : 0.0f;
      block[kRowLanes] = inside ? from[2 * pair + 1] : 0.0f;
    }
  }
}

#if QK_ROW_BLOCKS && !defined(QK_PLAIN_ROW_LOOPS)

void multiply_int8_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row) {
  multiply_rows<Codes::int8>(weight, scale_list, bias, x, k, out, batch, n, k, first_row,
                             end_row);
}

void multiply_int4_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *prepared_x, float *out, int64_t batch, int64_t n,
                        int64_t k, int64_t first_row, int64_t end_row) {
  multiply_rows<Codes::int4>(weight, scale_list, bias, prepared_x, int4_x_row_floats(k), out,
                             batch, n, k, first_row, end_row);
}

#else

void multiply_int8_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                        int64_t first_row, int64_t end_row) {
  multiply_rows([=](int64_t i, int64_t j) { return static_cast<int>(weight[i * k + j]); },
                [](int64_t j) { return j % kRowLanes; },
                [=](int64_t r, int64_t j) { return x[r * k + j]; },
                (k + kRowLanes - 1) / kRowLanes * kRowLanes, scale_list, bias, out, batch, n, k,
                first_row, end_row);
}

void multiply_int4_rows(const int8_t *weight, const float *scale_list, const float *bias,
                        const float *prepared_x, float *out, int64_t batch, int64_t n,
                        int64_t k, int64_t first_row, int64_t end_row) {
  const int64_t row_floats = int4_x_row_floats(k);
  const auto lane_of = [](int64_t j) { return j % kInt4BlockColumns / 2; };
  multiply_rows([=](int64_t i, int64_t j) { return int4_code(weight + i * (k / 2), j); }, lane_of,
                [=](int64_t r, int64_t j) {
                  return prepared_x[r * row_floats + j / kInt4BlockColumns * kInt4BlockColumns +
                                    j % 2 * kRowLanes + lane_of(j)];
                },
                row_floats, scale_list, bias, out, batch, n, k, first_row, end_row);
}

#endif

}  // namespace quantization_kernels_linear
