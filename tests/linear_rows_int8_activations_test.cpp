// The fused row kernels with int8 activations, in the block forms this
// program was built for, against their plain loops (the same source built
// portable) and against float64 arithmetic on the same codes; and the
// rounding of x itself. The inputs of every call, the codes of x among
// them, lie flush against an inaccessible page, so a read past any of them
// faults.

#include "linear_rows_int8_activations.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "buffers.h"
#include "reference.h"
#include "row_kernel_cases.h"

namespace linear_rows_reference {
decltype(quantization_kernels_linear::activation_slot) activation_slot;
decltype(quantization_kernels_linear::activation_offsets) activation_offsets;
decltype(quantization_kernels_linear::quantize_activations) quantize_activations;
decltype(quantization_kernels_linear::multiply_int8_rows_int8_activations)
    multiply_int8_rows_int8_activations;
decltype(quantization_kernels_linear::multiply_int4_rows_int8_activations)
    multiply_int4_rows_int8_activations;
}  // namespace linear_rows_reference

namespace {

namespace fused = quantization_kernels_linear;
namespace plain = linear_rows_reference;
using namespace quantization_kernels_activations;

using RowKernel = decltype(&fused::multiply_int8_rows_int8_activations);

struct Format {
  const char *name;
  int bits;
  ActivationOrder order;
  RowKernel fused;
  RowKernel plain;
};

const Format kFormats[] = {
    {"int8", 8, ActivationOrder::int8_weights, fused::multiply_int8_rows_int8_activations,
     plain::multiply_int8_rows_int8_activations},
    {"int4", 4, ActivationOrder::int4_weights, fused::multiply_int4_rows_int8_activations,
     plain::multiply_int4_rows_int8_activations},
};

void PrintTo(const Format &format, std::ostream *os) { *os << format.name; }

size_t bytes_of(int64_t count, size_t size) { return static_cast<size_t>(count) * size; }

// x rounded to codes, in buffers flush against guard pages.
class Codes {
 public:
  Codes(int64_t batch, int64_t k)
      : codes_(bytes_of(batch * activation_codes(k), 1), Flush::end),
        scales_(bytes_of(batch * activation_blocks(k), 4), Flush::end),
        offsets_(bytes_of(batch * fused::activation_offsets(k), 4), Flush::end) {}

  Activations activations() {
    return {codes_.data<int8_t>(), scales_.data<float>(), offsets_.data<int32_t>()};
  }

 private:
  GuardedBuffer codes_, scales_, offsets_;
};

// The codes of x's row r, column j, and its block's scale.
int code_at(Activations a, int64_t k, ActivationOrder order, int64_t r, int64_t j) {
  return a.codes[r * activation_codes(k) + fused::activation_slot(j, order)];
}

float scale_at(Activations a, int64_t k, int64_t r, int64_t j) {
  return a.scales[r * activation_blocks(k) + j / 32];
}

// One call's inputs, each flush against a guard page at its end.
class Problem {
 public:
  Problem(const Format &format, const Shape &shape)
      : format_(format),
        shape_(shape),
        weight_(code_bytes(), Flush::end),
        scales_(bytes_of(shape.n, 4), Flush::end),
        bias_(bytes_of(shape.n, 4), Flush::end),
        x_(bytes_of(shape.batch * shape.k, 4), Flush::end),
        fused_codes_(shape.batch, shape.k),
        plain_codes_(shape.batch, shape.k) {}

  int8_t *codes() { return weight_.data<int8_t>(); }
  size_t code_bytes() const {
    return static_cast<size_t>(shape_.n * (format_.bits == 8 ? shape_.k : shape_.k / 2));
  }
  float *scales() { return scales_.data<float>(); }
  float *bias() { return bias_.data<float>(); }
  float *x() { return x_.data<float>(); }
  size_t x_count() const { return static_cast<size_t>(shape_.batch * shape_.k); }
  const Shape &shape() const { return shape_; }
  const Format &format() const { return format_; }

  // The weight code of output i, column j.
  int weight_code(int64_t i, int64_t j) {
    if (format_.bits == 8) return codes()[i * shape_.k + j];
    const int8_t byte = codes()[i * (shape_.k / 2) + j / 2];
    return j % 2 == 0 ? reference::high_code(byte) : reference::low_code(byte);
  }

  // Random codes, x of mixed signs and magnitudes, random scales and bias.
  void fill_randomly(std::mt19937 &rng) {
    copy_into(weight_.data(), random_codes(code_bytes(), rng));
    for (int64_t i = 0; i < shape_.n; ++i) {
      scales()[i] = ordinary_float(rng, -12, 4);
      bias()[i] = ordinary_float(rng, -4, 4);
    }
    for (size_t j = 0; j < x_count(); ++j) x()[j] = ordinary_float(rng, -8, 8);
  }

  // x rounded by the fused build's code, checked against the plain build's.
  Activations quantized() {
    const Activations a = fused_codes_.activations(), b = plain_codes_.activations();
    fused::quantize_activations(x(), shape_.k, format_.order, a, 0, shape_.batch);
    plain::quantize_activations(x(), shape_.k, format_.order, b, 0, shape_.batch);
    for (int64_t c = 0; c < shape_.batch * activation_codes(shape_.k); ++c) {
      EXPECT_EQ(a.codes[c], b.codes[c]) << shape_ << ": code slot " << c;
    }
    for (int64_t s = 0; s < shape_.batch * activation_blocks(shape_.k); ++s) {
      EXPECT_EQ(bits_of(a.scales[s]), bits_of(b.scales[s])) << shape_ << ": scale " << s;
    }
    EXPECT_EQ(fused::activation_offsets(shape_.k), plain::activation_offsets(shape_.k));
    for (int64_t s = 0; s < shape_.batch * fused::activation_offsets(shape_.k); ++s) {
      EXPECT_EQ(a.int4_offsets[s], b.int4_offsets[s]) << shape_ << ": offset " << s;
    }
    return a;
  }

  std::vector<float> run(RowKernel kernel) {
    const Activations a = quantized();
    std::vector<float> out(static_cast<size_t>(shape_.batch * shape_.n), float_of(kUntouched));
    kernel(codes(), scales(), shape_.bias ? bias() : nullptr, a, out.data(), shape_.batch,
           shape_.n, shape_.k, shape_.first_row, shape_.end_row);
    return out;
  }

 private:
  const Format &format_;
  Shape shape_;
  GuardedBuffer weight_, scales_, bias_, x_;
  Codes fused_codes_, plain_codes_;
};

// a / b rounded to a float, also where x87 arithmetic keeps more bits.
float divided(float a, float b) {
  volatile float quotient = a / b;
  return quotient;
}

// The fused result has the plain loop's bits (any NaN for a NaN) and leaves
// the output outside the rows it was given as it was.
void expect_plain_bits(Problem &problem, const char *settings = "") {
  expect_plain_bits(problem.shape(), problem.run(problem.format().fused),
                    problem.run(problem.format().plain), settings);
}

class Int8ActivationRows : public testing::TestWithParam<Format> {};

// Every column count around the blocks of 32 and the groups of 256 (odd
// ones for int8), every batch size up to 64, at rows starting anywhere.
TEST_P(Int8ActivationRows, GiveThePlainLoopsBits) {
  const Format &format = GetParam();
  std::mt19937 rng(1);
  const int64_t ks[] = {1, 2, 7, 30, 31, 32, 33, 34, 62, 64, 66, 97, 224, 255, 256, 257, 258,
                        288, 480, 511, 512, 514, 1030, 2050};
  const int64_t batches[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 64};
  size_t shape_index = 0;
  for (int64_t k : ks) {
    if (format.bits == 4 && k % 2 != 0) continue;
    for (int64_t batch : batches) {
      const int64_t n = 1 + static_cast<int64_t>(rng() % 11);
      const int64_t first_row = shape_index % 3 == 0 ? 0 : static_cast<int64_t>(rng()) % n;
      const int64_t end_row = first_row + static_cast<int64_t>(rng()) % (n - first_row + 1);
      Problem problem(format, {batch, n, k, first_row, end_row, shape_index % 2 == 0});
      problem.fill_randomly(rng);
      expect_plain_bits(problem);
      ++shape_index;
    }
  }
  // Long rows, the layer's own shape at b = 1, in groups of every size.
  for (int64_t k : {4096, 4128}) {
    Problem problem(format, {1, 15, k, 0, 15, true});
    problem.fill_randomly(rng);
    expect_plain_bits(problem);
  }
}

// NaN, infinities, zeros of both signs, subnormals and the extremes, in x,
// the scales and the bias; and a NaN or an infinity in x makes every output
// of its row NaN.
TEST_P(Int8ActivationRows, GiveThePlainLoopsBitsForSpecialValues) {
  const Format &format = GetParam();
  std::mt19937 rng(2);
  const int64_t n = 2 * static_cast<int64_t>(kSpecialScaleCount);
  for (int64_t k : {32, 46, 300}) {
    Problem problem(format, {3, n, k, 0, n, true});
    problem.fill_randomly(rng);
    for (size_t j = 0; j < problem.x_count(); ++j) {
      if (rng() % 3 == 0) problem.x()[j] = special_scale(rng() % kSpecialScaleCount);
    }
    for (int64_t i = 0; i < n; ++i) {
      problem.scales()[i] = special_scale(static_cast<size_t>(i) % kSpecialScaleCount);
      problem.bias()[i] = special_scale(static_cast<size_t>(i / 2) % kSpecialScaleCount);
    }
    expect_plain_bits(problem);
  }
  Problem problem(format, {3, 4, 70, 0, 4, true});
  problem.fill_randomly(rng);
  problem.x()[69] = std::numeric_limits<float>::quiet_NaN();
  problem.x()[70 + 3] = -std::numeric_limits<float>::infinity();
  for (RowKernel kernel : {format.fused, format.plain}) {
    const std::vector<float> out = problem.run(kernel);
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_EQ(std::isnan(out[at]), at < 8) << "output " << at;
    }
  }
}

// Inexact products and sums everywhere, x's largest magnitudes not powers
// of two, so that the scales' divisions round too.
TEST_P(Int8ActivationRows, RoundInTheCallersMode) {
  std::mt19937 rng(3);
  Problem problem(GetParam(), {5, 7, 550, 0, 7, true});
  problem.fill_randomly(rng);
  for (size_t j = 0; j < problem.x_count(); ++j) {
    problem.x()[j] = float_of((bits_of(problem.x()[j]) & 0xFFFFFF00u) | 0x01u);
  }
  std::vector<std::vector<float>> results;
  ASSERT_NO_FATAL_FAILURE(in_each_rounding_mode(
      [&] {
        expect_plain_bits(problem, ", in a rounding mode");
        return problem.run(GetParam().fused);
      },
      results));
  EXPECT_NE(bits_of(results[1][0]), bits_of(results[2][0]))
      << "upward and downward rounding should differ here";
}

#if defined(QK_TESTS_FLUSH_TO_ZERO)

// Subnormal x (whole blocks of it, and mixed with normal values), subnormal
// block scales, and weight scales that make normal sums subnormal.
TEST_P(Int8ActivationRows, FollowTheCallersFlushToZero) {
  std::mt19937 rng(4);
  Problem problem(GetParam(), {3, 6, 140, 0, 6, true});
  problem.fill_randomly(rng);
  for (size_t j = 0; j < problem.x_count(); ++j) {
    problem.x()[j] =
        j % 64 < 32 ? ordinary_float(rng, -149, -127) : ordinary_float(rng, -130, -100);
  }
  for (int64_t i = 0; i < problem.shape().n; ++i) problem.scales()[i] = ordinary_float(rng, -30, 0);
  in_each_flush_setting([&] { expect_plain_bits(problem, ", flushing to zero"); });
}
#endif

// Within float32's rounding of the float64 sum of the same quantized x, in
// any order's lanes: each lane's sum of at most blocks / 2 products (whole
// blocks' dots or partial ones), the fold's four additions and the
// products' and scaling's own rounding, bounded by the sum of the columns'
// magnitudes.
TEST_P(Int8ActivationRows, StayWithinRoundingOfTheExactSumOfTheCodes) {
  const Format &format = GetParam();
  std::mt19937 rng(5);
  for (int64_t k : {2, 32, 50, 512, 4096, 11008}) {
    Problem problem(format, {4, 6, k, 0, 6, false});
    problem.fill_randomly(rng);
    const std::vector<float> out = problem.run(format.fused);
    const Activations a = problem.quantized();
    const double steps = static_cast<double>((k + 63) / 64 + 4 + 2);
    for (int64_t r = 0; r < 4; ++r) {
      for (int64_t i = 0; i < 6; ++i) {
        double exact = 0.0, magnitude = 0.0;
        for (int64_t block = 0; block * 32 < k; ++block) {
          int64_t dot = 0, size = 0;
          for (int64_t j = block * 32; j < std::min(k, block * 32 + 32); ++j) {
            const int64_t product = problem.weight_code(i, j) * code_at(a, k, format.order, r, j);
            dot += product;
            size += product < 0 ? -product : product;
          }
          const double block_scale = scale_at(a, k, r, block * 32);
          exact += static_cast<double>(dot) * block_scale;
          magnitude += static_cast<double>(size) * block_scale;
        }
        const double scale = problem.scales()[i];
        const double bound = steps * std::ldexp(1.0, -24) * magnitude * std::fabs(scale) * 1.01 +
                             std::numeric_limits<float>::denorm_min();
        EXPECT_NEAR(out[static_cast<size_t>(r * 6 + i)], exact * scale, bound)
            << "k " << k << ", row " << r << ", output " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Int8ActivationRows, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format> &format) {
                           return std::string(format.param.name);
                         });

// The rounding of x, in both builds: scales from the largest magnitude,
// codes rounded to nearest with ties away from zero, the last block short,
// blocks of zeros, NaN and infinity, and the int4 slot order.
TEST(ActivationCodes, FollowTheDefinition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float subnormal = std::ldexp(1.0f, -140);
  struct Case {
    const char *what;
    std::vector<float> x;  // one row; its first block is checked
    float scale;
    std::vector<int> codes;  // of the first columns, the rest 0
  };
  const Case cases[] = {
      {"ties away from zero", {254, 1, -1, 3, -3, 5, 0.999f, -0.999f, -254}, 2.0f,
       {127, 1, -1, 2, -2, 3, 0, 0, -127}},
      {"the largest magnitude negative", {-127.0f, 0.5f, 0.49999997f, 63.5f}, 1.0f,
       {-127, 1, 0, 64}},
      {"a block of zeros", {0.0f, -0.0f, 0.0f}, 0.0f, {0, 0, 0}},
      {"NaN", {1.0f, nan, 3.0f}, nan, {0, 0, 0}},
      {"an infinity", {1.0f, -inf, 3.0f}, inf, {0, 0, 0}},
      {"the largest float", {std::numeric_limits<float>::max(), 1.0f},
       divided(std::numeric_limits<float>::max(), 127.0f), {127, 0}},
      {"subnormal", {subnormal, -subnormal / 2}, divided(subnormal, 127.0f), {127, -64}},
  };
  for (const Case &test : cases) {
    for (auto quantize : {fused::quantize_activations, plain::quantize_activations}) {
      const int64_t k = static_cast<int64_t>(test.x.size());
      Codes codes(1, k);
      const Activations a = codes.activations();
      quantize(test.x.data(), k, ActivationOrder::int8_weights, a, 0, 1);
      EXPECT_TRUE(same(a.scales[0], test.scale)) << test.what << ": scale " << a.scales[0];
      // 8 times the sum of each partial dot's columns.
      const int64_t partials = fused::activation_offsets(k) / activation_blocks(k);
      std::vector<int32_t> sums(static_cast<size_t>(partials));
      for (int64_t j = 0; j < 32; ++j) {
        const int expected =
            j < static_cast<int64_t>(test.codes.size()) ? test.codes[size_t(j)] : 0;
        EXPECT_EQ(a.codes[j], expected) << test.what << ": column " << j;
        sums[static_cast<size_t>(j / (32 / partials))] += expected;
      }
      for (int64_t p = 0; p < partials; ++p) {
        EXPECT_EQ(a.int4_offsets[p], 8 * sums[size_t(p)]) << test.what << ": partial " << p;
      }
      for (int64_t b = 1; b < activation_blocks(k); ++b) {
        EXPECT_EQ(bits_of(a.scales[b]), 0u) << test.what << ": padding block " << b;
      }
    }
  }
  // Two blocks, the second of 6 columns, in the int4 order.
  std::vector<float> x(38);
  for (size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j < 32 ? j : 3 * j);
  Codes codes(1, 38);
  const Activations a = codes.activations();
  fused::quantize_activations(x.data(), 38, ActivationOrder::int4_weights, a, 0, 1);
  EXPECT_EQ(a.scales[0], divided(31.0f, 127.0f));
  EXPECT_EQ(a.scales[1], divided(111.0f, 127.0f));
  for (int64_t j = 0; j < 38; ++j) {
    const int expected = static_cast<int>(std::round(divided(x[size_t(j)], a.scales[j / 32])));
    EXPECT_EQ(code_at(a, 38, ActivationOrder::int4_weights, 0, j), expected) << "column " << j;
  }
  // Every column of the padded blocks in a slot of its own, in both builds.
  for (auto slot_of : {fused::activation_slot, plain::activation_slot}) {
    for (ActivationOrder order : {ActivationOrder::int8_weights, ActivationOrder::int4_weights}) {
      std::vector<int> columns(size_t(activation_codes(38)), -1);
      for (int64_t j = 0; j < activation_codes(38); ++j) {
        const int64_t slot = slot_of(j, order);
        ASSERT_TRUE(slot >= 0 && slot < activation_codes(38)) << "column " << j;
        EXPECT_EQ(columns[size_t(slot)], -1) << "columns " << columns[size_t(slot)] << " and " << j;
        columns[size_t(slot)] = int(j);
      }
    }
  }
}

}  // namespace
