// The fused row kernels with int8 activations (see
// linear_rows_int8_activations.h): one rounding of x for every form, then
// in the portable build the plain loops of the definition, elsewhere the
// block forms of the build's baseline (blocks/), which give the same bits.

#include "linear_rows_int8_activations.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "blocks/select.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// The block forms, unless this build is a variant's plain loops (for the
// tests), which follow that variant's order.
#if QK_ROW_BLOCKS && !defined(QK_PLAIN_ROW_LOOPS)
#define QK_ACTIVATION_BLOCK_FORMS 1
#else
#define QK_ACTIVATION_BLOCK_FORMS 0
#endif

namespace quantization_kernels_linear {
namespace {

using namespace qk_blocks;

// With the sign bit cleared, these bits compare as unsigned integers in the order of the
// magnitudes: zero lowest, then the finite values, then infinity, with every NaN on top. -3.0f and
// 3.0f give the same bits.
uint32_t magnitude_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits & 0x7FFFFFFFu;
}

// Takes the winner of the integer comparison back to a float; with the sign bit clear, the result
// is a magnitude.
float float_of(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The code of x in a block of scale `scale` (finite, above 0): truncated,
// plus the doubled remainder truncated (both exact), which rounds to nearest
// with ties away from zero whatever the rounding mode. A subnormal scale
// keeps few bits, so the quotient may pass 127 (but not 254).
int8_t code_of(float x, float scale) {
  // A quotient of 2.5 gives whole 2 and a doubled remainder of 1.0, so the code is 3; 2.4 leaves
  // 0.8, which truncates to 0, so the code is 2. For -2.5 both parts are negative and the code is
  // -3.
  const float quotient = rounded(x / scale);
  const int whole = static_cast<int>(quotient);
  const int half = static_cast<int>(rounded(2.0f * rounded(quotient - static_cast<float>(whole))));
  const int code = whole + half;
  // The limits are symmetric, so -128 is not produced and a code can always be negated within
  // int8_t.
  return static_cast<int8_t>(code > 127 ? 127 : code < -127 ? -127 : code);
}

}  // namespace

// Where column j's code lies in a row of codes. For int4 weights, blocks are taken in runs of
// kRun: the odd columns of the whole run come first, then its even ones. With blocks of 32 columns
// and runs of 2, column 35 (block 1, column 3) goes to 0 + 16 + 1 = 17, and column 34 to 32 + 16 +
// 1 = 49. quantize_activations and the plain loops both take the layout from here, so the two stay
// in step.
int64_t activation_slot(int64_t j, ActivationOrder order) {
  if (order == ActivationOrder::int8_weights) return j;
  constexpr int64_t kRun = qk_blocks::isa::kActivationInt4Run;
  const int64_t block = j / kActivationBlock, column = j % kActivationBlock;
  const int64_t in_run = block % kRun;
  const int64_t half = column % 2 != 0 ? 0 : kRun * kActivationBlock / 2;
  // The terms are the start of the run, the odd or even half of it, the block's share of that
  // half, and the place within that share.
  return (block - in_run) * kActivationBlock + half + in_run * kActivationBlock / 2 + column / 2;
}

// Counts the offsets of one row of x, which is also the stride between rows in int4_offsets.
int64_t activation_offsets(int64_t k) {
  return activation_blocks(k) * qk_blocks::isa::kActivationInt4Partials;
}

// Rows [first, end) are worked out independently, and each row's codes, scales and offsets are
// placed by r alone, so separate ranges of rows can be filled by separate calls. Codes are written
// in the layout of `order`, and the multiply that reads them must be the one for that layout.
void quantize_activations(const float *x, int64_t k, ActivationOrder order,
                          const Activations &into, int64_t first, int64_t end) {
  constexpr int64_t kPartials = qk_blocks::isa::kActivationInt4Partials;
  constexpr int64_t kPartialColumns = kActivationBlock / kPartials;
  const int64_t blocks = activation_blocks(k);
  for (int64_t r = first; r < end; ++r) {
    int8_t *codes = into.codes + r * activation_codes(k);
    for (int64_t block = 0; block < blocks; ++block) {
      // Whole blocks of columns, zeros past k (code 0, and no larger
      // magnitude), so that the compiler may take the loops in vectors.
      const int64_t start = block * kActivationBlock;
      // Columns of x that really exist in this block. With blocks of 32 and k = 70, the block at
      // 64 takes 6, and one at 96 takes 0 rather than a negative count.
      const int64_t count = k - start < kActivationBlock ? (k > start ? k - start : 0)
                                                         : kActivationBlock;
      float values[kActivationBlock] = {};
      std::memcpy(values, x + r * k + start, static_cast<size_t>(count) * sizeof(float));
      // The maximum is taken on bits, not floats: a float comparison with a NaN is false and could
      // lose it, while here a NaN wins and makes the scale NaN.
      uint32_t largest = 0;
      for (float value : values) {
        const uint32_t bits = magnitude_bits(value);
        largest = bits > largest ? bits : largest;
      }
      // Maps the block's largest magnitude to code 127. A largest of 254 gives scale 2, so x = 254
      // becomes 127 and x = 5 becomes 2.5, then code 3.
      const float scale = rounded(float_of(largest) / 127.0f);
      // The scale is stored even when the block is not coded. Codes of 0 then meet an infinite or
      // NaN scale, and 0 times either is NaN, so a non-finite x still shows in the output.
      into.scales[r * blocks + block] = scale;
      // False for NaN and, where denormals count as zero, for a subnormal.
      const bool coded = scale > 0.0f && scale <= 3.40282347e+38f;
      int8_t block_codes[kActivationBlock] = {};
      // Skipping uncoded blocks keeps code_of from dividing by zero and from converting an
      // infinity or NaN to int, which is undefined.
      if (coded) {
        for (int64_t j = 0; j < kActivationBlock; ++j) block_codes[j] = code_of(values[j], scale);
      }
      // Offsets are filled for both orders and follow the columns' natural order, not the slots,
      // so they are summed from block_codes before any reordering.
      int32_t *offsets = into.int4_offsets + (r * blocks + block) * kPartials;
      QK_UNROLLED
      for (int64_t p = 0; p < kPartials; ++p) {
        int32_t sum = 0;
        QK_UNROLLED
        for (int64_t c = 0; c < kPartialColumns; ++c) sum += block_codes[p * kPartialColumns + c];
        // Raising every weight code by 8 would raise its partial dot by 8 times the sum of the x
        // codes it meets, which is this value. Codes 3, -1, 5 and 0 give 8 * 7 = 56. The plain
        // loops use signed weight codes and do not read it.
        offsets[p] = 8 * sum;
      }
      if (order == ActivationOrder::int8_weights) {
        // In this order a column's slot is its own index, so the padded block is copied whole,
        // zeros past k included.
        std::memcpy(codes + start, block_codes, sizeof block_codes);
      } else {
        // Only the first odd and first even slot need computing: within a block, the slots of
        // either parity are consecutive.
        int8_t *odd = codes + activation_slot(start + 1, order);
        int8_t *even = codes + activation_slot(start, order);
        for (int64_t s = 0; s < kActivationBlock / 2; ++s) {
          odd[s] = block_codes[2 * s + 1];
          even[s] = block_codes[2 * s];
        }
      }
    }
  }
}

namespace {

#if !QK_ACTIVATION_BLOCK_FORMS

using qk_blocks::isa::kActivationFusedProducts;
using qk_blocks::isa::kActivationLanes;

// The partial dots of a block, each of its columns in one.
constexpr int64_t kMostPartials = 8;
// The order is chosen at run time in the plain loops, so one `dots` array must be large enough for
// either count.
static_assert(qk_blocks::isa::kActivationInt8Partials <= kMostPartials &&
                  qk_blocks::isa::kActivationInt4Partials <= kMostPartials,
              "at most eight partial dots to a block");

// lane + dot * scale, rounded once or twice as the order has it.
float add_product(float lane, float dot, float scale) {
  if constexpr (kActivationFusedProducts) {
    return rounded(std::fma(dot, scale, lane));
  } else {
    return rounded(lane + rounded(dot * scale));
  }
}

// The definition, one output at a time: exact integer dots per block, each scaled into a lane,
// then the lanes folded. `code(i, j)` gives the weight code of row i and column j, and `order`
// must be the one x was quantized with, as it sets both the slots and the number of partial dots.
template <typename Code>
void multiply_rows(Code code, ActivationOrder order, const float *scale_list, const float *bias,
                   const Activations &x, float *out, int64_t batch, int64_t n, int64_t k,
                   int64_t first_row, int64_t end_row) {
  const int64_t blocks = activation_blocks(k);
  const int64_t partials = order == ActivationOrder::int8_weights
                               ? qk_blocks::isa::kActivationInt8Partials
                               : qk_blocks::isa::kActivationInt4Partials;
  for (int64_t r = 0; r < batch; ++r) {
    const int8_t *x_codes = x.codes + r * activation_codes(k);
    const float *x_scales = x.scales + r * blocks;
    for (int64_t i = first_row; i < end_row; ++i) {
      float lanes[kActivationLanes] = {};
      for (int64_t block = 0; block < blocks; ++block) {
        const int64_t start = block * kActivationBlock;
        int32_t dots[kMostPartials] = {};
        // The bound on k keeps `code` from reading past the row of weights; the columns left out
        // would add 0 anyway.
        for (int64_t j = start; j < start + kActivationBlock && j < k; ++j) {
          // Neighbouring columns share a partial dot. With 32 columns and 8 partials, column 13
          // goes to 13 * 8 / 32 = 3. The sum stays in integers, so rounding begins only when the
          // dot is converted and scaled.
          dots[(j - start) * partials / kActivationBlock] +=
              code(i, j) * x_codes[activation_slot(j, order)];
        }
        for (int64_t p = 0; p < partials; ++p) {
          // Partial dots take the lanes in turn across blocks: with 8 partials and 16 lanes, block
          // 3 uses lanes 8 to 15. Blocks wholly past k are not skipped; they add a zero dot times
          // a +0 scale.
          float &lane = lanes[(block * partials + p) % kActivationLanes];
          lane = add_product(lane, static_cast<float>(dots[p]), x_scales[block]);
        }
      }
      // Float addition is not associative, so this order of folding is part of the result: four
      // lanes a, b, c, d give (a + c) + (b + d).
      for (int64_t width = kActivationLanes; width > 1; width /= 2)
        for (int64_t l = 0; l < width / 2; ++l) lanes[l] = rounded(lanes[l] + lanes[l + width / 2]);
      out[r * n + i] = finish(lanes[0], scale_list, bias, i);
    }
  }
}

#else

using namespace qk_blocks::isa;

enum class Codes { int8, int4 };

// An array of a template's count.
template <typename T, int Count>
using Each = T[static_cast<size_t>(Count)];

constexpr int64_t kGroupColumns = kActivationBlock * kActivationGroup;

// An int4 group has as many columns as an int8 one in half the bytes, two codes to a byte.
template <Codes Format>
constexpr int64_t kGroupBytes = Format == Codes::int8 ? kGroupColumns : kGroupColumns / 2;

template <Codes Format>
using GroupDotsOf = std::conditional_t<Format == Codes::int8, GroupDots, Int4GroupDots>;

// Chooses the instruction set's dots for the format. One group of a single row of codes meets
// Batch rows of x, giving one set of dots for each.
template <Codes Format, int Batch>
QK_INLINE void group_dots(const int8_t *codes, const Each<const int8_t *, Batch> &x,
                          const Each<const int32_t *, Batch> &offsets,
                          Each<GroupDotsOf<Format>, Batch> &dots) {
  if constexpr (Format == Codes::int8) {
    isa::int8_group_dots<static_cast<size_t>(Batch)>(codes, x, offsets, dots);
  } else {
    isa::int4_group_dots<static_cast<size_t>(Batch)>(codes, x, offsets, dots);
  }
}

// Rows [i, i + Rows) of the output times rows [r, r + Batch) of x, a group
// of eight blocks at a time. A last, partial group is copied into a zeroed
// group first, so that nothing past a row of codes is read: its missing
// columns meet x codes 0, its missing blocks scales +0.
template <Codes Format, int Rows, int Batch>
void multiply_block(const int8_t *weight, const float *scale_list, const float *bias,
                    const Activations &x, float *out, int64_t n, int64_t k, int64_t i,
                    int64_t r) {
  const int64_t row_bytes = Format == Codes::int8 ? k : k / 2;
  const int64_t blocks = activation_blocks(k);
  Each<Each<GroupSums, Batch>, Rows> sums;
  QK_UNROLLED
  for (int q = 0; q < Rows; ++q)
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b) sums[q][b] = isa::zero_group_sums();

  const int64_t offsets_per_row = activation_offsets(k);
  // Adds one group of columns to all the sums. `rows` points at the group's codes themselves, so
  // weights in place and the staged copy go through the same arithmetic; `group` only locates the
  // matching x codes, offsets and scales.
  const auto add_groups = [&](const Each<const int8_t *, Rows> &rows,
                              int64_t group) QK_INLINE_LAMBDA {
    Each<const int8_t *, Batch> x_codes;
    Each<const int32_t *, Batch> offsets;
    Each<const float *, Batch> scales;
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b) {
      x_codes[b] = x.codes + (r + b) * activation_codes(k) + group * kGroupColumns;
      // Codes, offsets and scales advance by different amounts per group: by columns, by partial
      // dots and by blocks.
      offsets[b] = x.int4_offsets + (r + b) * offsets_per_row +
                   group * kActivationGroup * kActivationInt4Partials;
      scales[b] = x.scales + (r + b) * blocks + group * kActivationGroup;
    }
    QK_UNROLLED
    for (int q = 0; q < Rows; ++q) {
      Each<GroupDotsOf<Format>, Batch> dots;
      group_dots<Format, Batch>(rows[q], x_codes, offsets, dots);
      QK_UNROLLED
      for (int b = 0; b < Batch; ++b) sums[q][b] = isa::add_group(sums[q][b], dots[b], scales[b]);
    }
  };

  // Rounds down, so these groups lie entirely inside the row and can be read in place. When k is
  // smaller than a group there are none, and the staged copy does all the work.
  const int64_t whole_groups = k / kGroupColumns;
  for (int64_t group = 0; group < whole_groups; ++group) {
    Each<const int8_t *, Rows> rows;
    QK_UNROLLED
    for (int q = 0; q < Rows; ++q) {
      rows[q] = weight + (i + q) * row_bytes + group * kGroupBytes<Format>;
      // Steps through the group by 64-byte cache lines; Rows * row_bytes is the distance to the
      // same place in the next set of rows.
      for (int64_t line = 0; line < kGroupBytes<Format>; line += 64)
        prefetch_ahead(rows[q] + line, Rows * row_bytes);
    }
    add_groups(rows, group);
  }
  if (whole_groups < blocks / kActivationGroup) {
    const int64_t done = whole_groups * kGroupBytes<Format>;
    // The zeros matter: columns past the row must hold defined codes, as the dots work on the full
    // group.
    alignas(64) Each<int8_t[kGroupBytes<Format>], Rows> staged = {};
    Each<const int8_t *, Rows> rows;
    QK_UNROLLED
    for (int q = 0; q < Rows; ++q) {
      // Copies just what is left of the row. For int4 with k = 300 and groups of 256 columns, a
      // row has 150 bytes, 128 are done and 22 are copied.
      std::memcpy(staged[q], weight + (i + q) * row_bytes + done,
                  static_cast<size_t>(row_bytes - done));
      rows[q] = staged[q];
    }
    add_groups(rows, whole_groups);
  }

  QK_UNROLLED
  for (int q = 0; q < Rows; ++q)
    QK_UNROLLED
    for (int b = 0; b < Batch; ++b)
      out[(r + b) * n + i + q] = finish(isa::fold_group(sums[q][b]), scale_list, bias, i + q);
}

// multiply_block for `batch_rows` (1 .. Batch) rows of x.
template <Codes Format, int Rows, int Batch = kActivationBatchAtOnce>
void multiply_tile(int64_t batch_rows, const int8_t *weight, const float *scale_list,
                   const float *bias, const Activations &x, float *out, int64_t n, int64_t k,
                   int64_t i, int64_t r) {
  // Turns a run-time count into a template argument by stepping down: 2 rows with Batch 4 pass
  // through 3 and stop at 2. A count of 0 would still run the one-row form, so callers must not
  // pass it.
  if constexpr (Batch > 1) {
    if (batch_rows < Batch) {
      multiply_tile<Format, Rows, Batch - 1>(batch_rows, weight, scale_list, bias, x, out, n, k,
                                             i, r);
      return;
    }
  }
  multiply_block<Format, Rows, Batch>(weight, scale_list, bias, x, out, n, k, i, r);
}

// Rows of codes `Rows` at a time (the rest fewer at a time), each through
// the batch: a row's codes come from memory once, from the caches after.
template <Codes Format, int Rows>
void multiply_rows(const int8_t *weight, const float *scale_list, const float *bias,
                   const Activations &x, float *out, int64_t batch, int64_t n, int64_t k,
                   int64_t first_row, int64_t end_row) {
  int64_t i = first_row;
  for (; i + Rows <= end_row; i += Rows) {
    for (int64_t r = 0; r < batch; r += kActivationBatchAtOnce) {
      // The last tile takes what remains: a batch of 10 in tiles of 4 goes as 4, 4 and 2.
      const int64_t rows_of_x =
          batch - r < kActivationBatchAtOnce ? batch - r : kActivationBatchAtOnce;
      multiply_tile<Format, Rows>(rows_of_x, weight, scale_list, bias, x, out, n, k, i, r);
    }
  }
  if constexpr (Rows > 1) {
    // Leftover rows go singly, starting at the i the loop stopped at. With Rows = 1 nothing can be
    // left over, which ends the recursion.
    multiply_rows<Format, 1>(weight, scale_list, bias, x, out, batch, n, k, i, end_row);
  }
}

// The batch size changes only how many rows of codes are taken together. With one row of x,
// multiply_tile steps down to the one-row form by itself.
template <Codes Format>
void multiply(const int8_t *weight, const float *scale_list, const float *bias,
              const Activations &x, float *out, int64_t batch, int64_t n, int64_t k,
              int64_t first_row, int64_t end_row) {
  if (batch == 1) {
    multiply_rows<Format, kActivationRowsForOneRowOfX>(weight, scale_list, bias, x, out, batch, n,
                                                       k, first_row, end_row);
  } else {
    multiply_rows<Format, kActivationRowsAtOnce>(weight, scale_list, bias, x, out, batch, n, k,
                                                 first_row, end_row);
  }
}

#endif

}  // namespace

#if QK_ACTIVATION_BLOCK_FORMS

// Must agree with the choice in multiply. Ranges of rows whose length is a multiple of this leave
// no rows for the slower one-at-a-time path.
int64_t activation_rows_at_once(int64_t batch) {
  return batch == 1 ? kActivationRowsForOneRowOfX : kActivationRowsAtOnce;
}

// x must have been quantized with ActivationOrder::int8_weights: the codes are read in column
// order.
void multiply_int8_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row) {
  multiply<Codes::int8>(weight, scale_list, bias, x, out, batch, n, k, first_row, end_row);
}

// x must have been quantized with ActivationOrder::int4_weights, as the codes are read with odd
// and even columns apart.
void multiply_int4_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row) {
  multiply<Codes::int4>(weight, scale_list, bias, x, out, batch, n, k, first_row, end_row);
}

#else

// The plain loops work a row at a time, so no split of the rows is better than another.
int64_t activation_rows_at_once(int64_t) { return 1; }

void multiply_int8_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row) {
  multiply_rows([=](int64_t i, int64_t j) { return static_cast<int32_t>(weight[i * k + j]); },
                ActivationOrder::int8_weights, scale_list, bias, x, out, batch, n, k, first_row,
                end_row);
}

void multiply_int4_rows_int8_activations(const int8_t *weight, const float *scale_list,
                                         const float *bias, const Activations &x, float *out,
                                         int64_t batch, int64_t n, int64_t k, int64_t first_row,
                                         int64_t end_row) {
  multiply_rows(
      [=](int64_t i, int64_t j) {
        // Two columns share a byte, the even one in its high code: column 5 is the low code of
        // byte 2. A row takes k / 2 bytes, so k must be even.
        const int8_t packed = weight[i * (k / 2) + j / 2];
        return static_cast<int32_t>(j % 2 == 0 ? high_code(packed) : low_code(packed));
      },
      ActivationOrder::int4_weights, scale_list, bias, x, out, batch, n, k, first_row, end_row);
}

#endif

}  // namespace quantization_kernels_linear
