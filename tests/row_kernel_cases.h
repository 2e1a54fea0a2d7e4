// What the tests of the fused row kernels share: a call's shape, the value
// that marks output a call must not write, and random floats of chosen
// magnitudes.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>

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
