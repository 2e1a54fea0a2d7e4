// What the tests of the fused row kernels share: a call's shape, the value
// that marks output a call must not write, random floats of chosen
// magnitudes, the comparison of block forms with their plain loops, and
// the floating-point settings each comparison runs under.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <ios>
#include <ostream>
#include <random>
#include <vector>

#include "buffers.h"
#include "flush_to_zero.h"

// Rows [first_row, end_row) of an n-row layer over k columns, for `batch`
// rows of x, with a bias or without.
struct Shape {
  int64_t batch, n, k, first_row, end_row;
  bool bias;
};

inline std::ostream &operator<<(std::ostream &os, const Shape &s) {
  return os << "batch " << s.batch << ", n " << s.n << ", k " << s.k << ", rows [" << s.first_row
            << ", " << s.end_row << ")" << (s.bias ? ", bias" : "");
}

// Written where a call must not write: a quiet NaN (x87 loads quiet a
// signalling one) that no kernel produces.
constexpr uint32_t kUntouched = 0x7FDADBADu;

// A normal float of either sign, its exponent in [min_exponent, max_exponent].
inline float ordinary_float(std::mt19937 &rng, int min_exponent, int max_exponent) {
  std::uniform_int_distribution<int> exponent(min_exponent, max_exponent);
  const float magnitude =
      std::ldexp(1.0f + static_cast<float>(rng() % 8388608) / 8388608.0f, exponent(rng));
  return rng() % 2 != 0 ? magnitude : -magnitude;
}

// The same bits, or both NaN (which NaN, where several meet, is not defined).
inline bool same(float a, float b) {
  return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

// The block forms' result has the plain loops' bits in the rows it was given
// and leaves the output outside them as it was.
inline void expect_plain_bits(const Shape &s, const std::vector<float> &fused,
                              const std::vector<float> &plain, const char *settings) {
  for (int64_t r = 0; r < s.batch; ++r) {
    for (int64_t i = 0; i < s.n; ++i) {
      const size_t at = static_cast<size_t>(r * s.n + i);
      if (i < s.first_row || i >= s.end_row) {
        ASSERT_EQ(bits_of(fused[at]), kUntouched) << s << ": wrote row " << r << ", output " << i;
        continue;
      }
      ASSERT_TRUE(same(fused[at], plain[at]))
          << s << settings << ": row " << r << ", output " << i << ": fused " << fused[at]
          << " (0x" << std::hex << bits_of(fused[at]) << "), plain " << plain[at] << " (0x"
          << bits_of(plain[at]) << ")";
    }
  }
}

// Runs `run` (which compares, and returns the block forms' result) in each
// rounding mode, round to nearest first, then upward, downward and toward
// zero, into `results`; the kernels must leave the mode as they found it.
template <typename Run>
void in_each_rounding_mode(Run run, std::vector<std::vector<float>> &results) {
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    results.push_back(run());
    const int mode_after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(mode_after, mode) << "the kernel changed the rounding mode";
  }
}

#if defined(QK_TESTS_FLUSH_TO_ZERO)
// Runs `check` under each flush-to-zero setting worth testing; the kernels
// must leave the setting as they found it.
template <typename Check>
void in_each_flush_setting(Check check) {
  const FlushBits saved = flush_bits();
  for (FlushBits bits : kFlushSettings) {
    set_flush_bits(bits);
    check();
    const FlushBits after = flush_bits();
    set_flush_bits(saved);
    EXPECT_EQ(after, bits) << "the kernel changed the flush-to-zero setting";
  }
}
#endif
