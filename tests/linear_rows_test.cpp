// The layer's fused row kernels, in the block forms this program was built
// for, against their plain loops (the same source built portable), and
// against a float64 dot product. The inputs of every call lie flush against
// an inaccessible page, so a read past a row of codes or of x faults.

#include "linear_rows.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "blocks/select.h"
#include "buffers.h"
#include "reference.h"
#include "row_kernel_cases.h"

// The plain loops of the definition, with this build's order, built from the
// same source into a namespace of their own.
namespace linear_rows_reference {
decltype(quantization_kernels_linear::multiply_int8_rows) multiply_int8_rows;
decltype(quantization_kernels_linear::multiply_int4_rows) multiply_int4_rows;
}  // namespace linear_rows_reference

namespace rows = quantization_kernels_linear;
using qk_blocks::isa::kFusedProducts;
using qk_blocks::isa::kRowLanes;

namespace {

using RowKernel = decltype(&quantization_kernels_linear::multiply_int8_rows);

struct Format {
  const char *name;
  int bits;
  RowKernel fused;
  RowKernel plain;
};

const Format kFormats[] = {
    {"int8", 8, quantization_kernels_linear::multiply_int8_rows,
     linear_rows_reference::multiply_int8_rows},
    {"int4", 4, quantization_kernels_linear::multiply_int4_rows,
     linear_rows_reference::multiply_int4_rows},
};

void PrintTo(const Format &format, std::ostream *os) { *os << format.name; }

// One call's inputs, each flush against a guard page at its end.
class Problem {
 public:
  Problem(const Format &format, const Shape &shape)
      : format_(format),
        shape_(shape),
        weight_(code_bytes(), Flush::end),
        scales_(static_cast<size_t>(shape.n) * sizeof(float), Flush::end),
        bias_(static_cast<size_t>(shape.n) * sizeof(float), Flush::end),
        x_(static_cast<size_t>(shape.batch * shape.k) * sizeof(float), Flush::end),
        int4_x_(static_cast<size_t>(shape.batch * rows::int4_x_row_floats(shape.k)) *
                    sizeof(float),
                Flush::end) {}

  int8_t *codes() { return weight_.data<int8_t>(); }
  size_t code_bytes() const {
    return static_cast<size_t>(shape_.n * shape_.k * format_.bits / 8);
  }
  float *scales() { return scales_.data<float>(); }
  float *bias() { return bias_.data<float>(); }
  float *x() { return x_.data<float>(); }
  size_t x_count() const { return static_cast<size_t>(shape_.batch * shape_.k); }
  const Shape &shape() const { return shape_; }

  // Random codes, x of mixed signs and magnitudes, random scales and bias.
  void fill_randomly(std::mt19937 &rng) {
    const std::vector<int8_t> codes = random_codes(code_bytes(), rng);
    copy_into(weight_.data(), codes);
    for (int64_t i = 0; i < shape_.n; ++i) {
      scales()[i] = ordinary_float(rng, -12, 4);
      bias()[i] = ordinary_float(rng, -4, 4);
    }
    for (size_t j = 0; j < x_count(); ++j) x()[j] = ordinary_float(rng, -8, 8);
  }

  // int4 kernels take x as the layer lays it out for them.
  std::vector<float> run(RowKernel kernel) {
    std::vector<float> out(static_cast<size_t>(shape_.batch * shape_.n), float_of(kUntouched));
    const float *x_for_rows = x();
    if (format_.bits == 4) {
      rows::prepare_int4_x(x(), int4_x_.data<float>(), shape_.batch, shape_.k);
      x_for_rows = int4_x_.data<float>();
    }
    kernel(codes(), scales(), shape_.bias ? bias() : nullptr, x_for_rows, out.data(),
           shape_.batch, shape_.n, shape_.k, shape_.first_row, shape_.end_row);
    return out;
  }

  std::vector<float> fused() { return run(format_.fused); }
  std::vector<float> plain() { return run(format_.plain); }

 private:
  const Format &format_;
  Shape shape_;
  GuardedBuffer weight_, scales_, bias_, x_, int4_x_;
};

// The fused result has the plain loop's bits (any NaN for a NaN) and leaves
// the output outside the rows it was given as it was.
void expect_plain_bits(Problem &problem, const char *settings = "") {
  expect_plain_bits(problem.shape(), problem.fused(), problem.plain(), settings);
}

class FusedRows : public testing::TestWithParam<Format> {};

// Every column count around the blocks of 16 and 32 codes and every batch
// size up to 64, at rows whose groups start anywhere.
TEST_P(FusedRows, GiveThePlainLoopsBits) {
  std::mt19937 rng(1);
  const int64_t ks[] = {0, 2, 6, 14, 16, 18, 30, 32, 34, 46, 48, 50, 62, 64, 66, 98, 254, 1030};
  const int64_t batches[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 64};
  size_t shape_index = 0;
  for (int64_t k : ks) {
    for (int64_t batch : batches) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % 11);
      const int64_t first_row = shape_index % 3 == 0 ? 0 : static_cast<int64_t>(rng()) % n;
      const int64_t end_row = first_row + static_cast<int64_t>(rng()) % (n - first_row + 1);
      Problem problem(GetParam(), {batch, n, k, first_row, end_row, shape_index % 2 == 0});
      problem.fill_randomly(rng);
      expect_plain_bits(problem);
      ++shape_index;
    }
  }
  // Long rows, the layer's own shape at b = 1, in groups of every size.
  for (int64_t k : {4096, 4110}) {
    Problem problem(GetParam(), {1, 15, k, 0, 15, true});
    problem.fill_randomly(rng);
    expect_plain_bits(problem);
  }
}

// NaN, infinities, zeros of both signs, subnormals and the extremes, in x,
// the scales and the bias, and sums that overflow.
TEST_P(FusedRows, GiveThePlainLoopsBitsForSpecialValues) {
  std::mt19937 rng(2);
  for (int64_t k : {16, 46, 80}) {
    Problem problem(GetParam(), {3, 2 * static_cast<int64_t>(kSpecialScaleCount), k, 0,
                                 2 * static_cast<int64_t>(kSpecialScaleCount), true});
    problem.fill_randomly(rng);
    for (size_t j = 0; j < problem.x_count(); ++j) {
      if (rng() % 3 == 0) problem.x()[j] = special_scale(rng() % kSpecialScaleCount);
    }
    for (int64_t i = 0; i < problem.shape().n; ++i) {
      problem.scales()[i] = special_scale(static_cast<size_t>(i) % kSpecialScaleCount);
      problem.bias()[i] = special_scale(static_cast<size_t>(i / 2) % kSpecialScaleCount);
    }
    expect_plain_bits(problem);
  }
  // Sums of zeros only, all of one sign. Rounding down, +0 + -0 is -0: the
  // padding of the last block must add +0.0f products, as the definition
  // does, or a sum of +0.0f products turns -0.
  Problem zeros(GetParam(), {2, 5, 22, 0, 5, false});
  zeros.fill_randomly(rng);
  for (size_t b = 0; b < zeros.code_bytes(); ++b) zeros.codes()[b] = 0;
  for (int64_t i = 0; i < zeros.shape().n; ++i) zeros.scales()[i] = i % 2 == 0 ? 1.0f : -1.0f;
  for (float sign : {1.0f, -1.0f}) {
    for (size_t j = 0; j < zeros.x_count(); ++j) {
      zeros.x()[j] = j % 2 == 0 ? std::copysign(0.0f, sign) : sign;
    }
    for (int mode : {FE_TONEAREST, FE_DOWNWARD}) {
      ASSERT_EQ(std::fesetround(mode), 0);
      expect_plain_bits(zeros, mode == FE_DOWNWARD ? ", rounding down" : "");
      std::fesetround(FE_TONEAREST);
    }
  }
}

// Inexact products everywhere: the scales' and x's significands are odd.
void fill_inexactly(Problem &problem, std::mt19937 &rng) {
  problem.fill_randomly(rng);
  for (size_t j = 0; j < problem.x_count(); ++j) {
    problem.x()[j] = float_of((bits_of(problem.x()[j]) & 0xFFFFFF00u) | 0x01u);
  }
}

TEST_P(FusedRows, RoundInTheCallersMode) {
  std::mt19937 rng(3);
  Problem problem(GetParam(), {5, 7, 150, 0, 7, true});
  fill_inexactly(problem, rng);
  std::vector<std::vector<float>> results;
  ASSERT_NO_FATAL_FAILURE(in_each_rounding_mode(
      [&] {
        expect_plain_bits(problem, ", in a rounding mode");
        return problem.fused();
      },
      results));
  EXPECT_NE(bits_of(results[1][0]), bits_of(results[2][0]))
      << "upward and downward rounding should differ here";
}

#if defined(QK_TESTS_FLUSH_TO_ZERO)
TEST_P(FusedRows, FollowTheCallersFlushToZero) {
  std::mt19937 rng(4);
  Problem problem(GetParam(), {3, 6, 70, 0, 6, true});
  problem.fill_randomly(rng);
  // Subnormal x, products and sums; scales that make normal sums subnormal.
  for (size_t j = 0; j < problem.x_count(); ++j) problem.x()[j] = ordinary_float(rng, -149, -120);
  for (int64_t i = 0; i < problem.shape().n; ++i) problem.scales()[i] = ordinary_float(rng, -10, 0);
  in_each_flush_setting([&] { expect_plain_bits(problem, ", flushing to zero"); });
}
#endif

// Each product is rounded before its sum, or fused with it where the order
// says so, and the scaled sum is rounded before the bias: a contraction the
// order has not got, or one missing, gives other values. Row 0 sums -3 and
// 3 * (1 + 2^-23) in lane 0: the product rounds (a tie, to even) to
// 3 + 2^-21, or fused the sum is exactly 3 * 2^-23. Row 1 sums -3 and
// scales it by 1 + 2^-23, which rounds to -3 - 2^-21, then adds 3.
TEST_P(FusedRows, RoundProductsAsTheOrderSays) {
  const Format &format = GetParam();
  const float one_up = float_of(0x3F800001u);
  Problem problem(format, {1, 2, 32, 0, 2, true});
  for (size_t b = 0; b < problem.code_bytes(); ++b) problem.codes()[b] = 0;
  for (size_t j = 0; j < problem.x_count(); ++j) problem.x()[j] = 0.0f;
  // Lane 0 takes int8 column 0 and kRowLanes, int4 column 0 and 1, the
  // high and low codes of byte 0; row 1 has code 1 in column 0.
  const int64_t second = format.bits == 8 ? kRowLanes : 1;
  if (format.bits == 8) {
    problem.codes()[0] = 1;
    problem.codes()[second] = 3;
    problem.codes()[32] = 1;
  } else {
    problem.codes()[0] = 0x13;
    problem.codes()[16] = 0x10;
  }
  problem.x()[0] = -3.0f;
  problem.x()[second] = one_up;
  problem.scales()[0] = 1.0f;
  problem.bias()[0] = 0.0f;
  problem.scales()[1] = one_up;
  problem.bias()[1] = 3.0f;
  const float row_0 = kFusedProducts ? 3.0f * std::ldexp(1.0f, -23) : std::ldexp(1.0f, -21);
  for (RowKernel kernel : {format.fused, format.plain}) {
    const std::vector<float> out = problem.run(kernel);
    const char *who = kernel == format.fused ? "fused" : "plain";
    EXPECT_EQ(out[0], row_0) << who << (kFusedProducts ? ", products fused" : "");
    EXPECT_EQ(out[1], -std::ldexp(1.0f, -21)) << who;
  }
}

// Within float32's rounding of the float64 dot product: each lane's sum of
// about k / kRowLanes products, the fold's additions, the scale and, unless
// fused with its sum, the product's own rounding, each at most half an ulp
// of the magnitudes summed.
TEST_P(FusedRows, StayWithinRoundingOfTheExactDotProduct) {
  const Format &format = GetParam();
  std::mt19937 rng(5);
  for (int64_t k : {2, 16, 50, 512, 4096}) {
    Problem problem(format, {4, 6, k, 0, 6, false});
    problem.fill_randomly(rng);
    const std::vector<float> out = problem.fused();
    const int64_t row_bytes = k * format.bits / 8;
    const double fold_steps = std::log2(static_cast<double>(kRowLanes));
    const double steps = static_cast<double>((k + kRowLanes - 1) / kRowLanes) + fold_steps + 1 +
                         (kFusedProducts ? 0 : 1);
    const double unit = std::ldexp(1.0, -24);
    for (int64_t r = 0; r < 4; ++r) {
      for (int64_t i = 0; i < 6; ++i) {
        double exact = 0.0, magnitude = 0.0;
        for (int64_t j = 0; j < k; ++j) {
          const int8_t byte = problem.codes()[i * row_bytes + (format.bits == 8 ? j : j / 2)];
          const int code = format.bits == 8 ? byte
                           : j % 2 == 0     ? reference::high_code(byte)
                                            : reference::low_code(byte);
          const double product = code * static_cast<double>(problem.x()[r * k + j]);
          exact += product;
          magnitude += std::fabs(product);
        }
        const double scale = problem.scales()[i];
        const double bound = steps * unit * magnitude * std::fabs(scale) * 1.01 +
                             std::numeric_limits<float>::denorm_min();
        EXPECT_NEAR(out[static_cast<size_t>(r * 6 + i)], exact * scale, bound)
            << "k " << k << ", row " << r << ", output " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FusedRows, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format> &format) {
                           return std::string(format.param.name);
                         });

}  // namespace
