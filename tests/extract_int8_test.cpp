// Worked examples of the int8 extraction: each product rounded once in single
// precision, with the signs, infinities and NaNs of IEEE 754.

#include "kernels.h"

namespace {

TEST(ExtractInt8, WorkedExamples) {
  std::vector<int8_t> ramp;
  std::vector<float> ramp_floats;
  // The codes differ from one another and a quarter of each is exact in a float, so an element
  // written to the wrong place shows up as a wrong value, with no rounding involved.
  for (int code = -10; code < 10; ++code) {
    ramp.push_back(static_cast<int8_t>(code));
    ramp_floats.push_back(0.25f * static_cast<float>(code));
  }
  // In the tie case, 3 * (1 + 2^-23) is 3 + 3 * 2^-23, halfway between floats spaced 2^-22 apart,
  // and the even neighbour is 3 + 2^-21. Zero signs count because the comparison is by bits: 5
  // times -0 is -0, but -5 times -0 is +0. The subnormal products are exact and match as long as
  // subnormals are not flushed to zero.
  const Example examples[] = {
      float_example("two rows", 2, 3, bytes({0x01, 0xFE, 0x7F, 0x00, 0x80, 0x03}),
                    {0.5f, -0.25f}, {0.5f, -1.0f, 63.5f, -0.0f, 32.0f, -0.75f}),
      float_example("each row its own scale", 2, 3, bytes({1, 1, 1, 1, 1, 1}), {2.0f, 3.0f},
                    {2.0f, 2.0f, 2.0f, 3.0f, 3.0f, 3.0f}),
      float_example("zero code, negative scale", 1, 1, bytes({0}), {-0.5f}, {-0.0f}),
      float_example("scale -0", 1, 3, bytes({0, 5, -5}), {-0.0f}, {-0.0f, -0.0f, 0.0f}),
      float_example("scale +0", 1, 3, bytes({0, 5, -5}), {0.0f}, {0.0f, 0.0f, -0.0f}),
      float_example("extreme codes", 1, 2, bytes({-128, 127}), {1.0f}, {-128.0f, 127.0f}),
      float_example("quarter scale", 1, 2, bytes({-128, 127}), {0.25f}, {-32.0f, 31.75f}),
      float_example("one rounding", 1, 3, bytes({127, -128, 3}), {kTenth},
                    {12.69999980926513671875f, -12.80000019073486328125f,
                     0.300000011920928955078125f}),
      float_example("ties to even", 1, 3, bytes({3, 127, -128}), {1.0f + 0x1p-23f},
                    {3.0f + 0x1p-21f, 127.0f + 0x1p-16f, -(128.0f + 0x1p-16f)}),
      float_example("overflow", 1, 5, bytes({1, -1, 2, -128, 0}), {kMax},
                    {kMax, -kMax, kInf, -kInf, 0.0f}),
      float_example("NaN scale stays in its row", 2, 3, bytes({0, 1, -1, 0, 1, -1}),
                    {kNaN, 2.0f}, {kNaN, kNaN, kNaN, 0.0f, 2.0f, -2.0f}),
      float_example("infinite scales", 2, 4, bytes({0, 1, 127, -1, 0, 1, 127, -1}),
                    {kInf, -kInf}, {kNaN, kInf, kInf, -kInf, kNaN, -kInf, -kInf, kInf}),
      float_example("subnormal scale", 1, 3, bytes({7, -8, 127}), {kTiny},
                    {7 * kTiny, -8 * kTiny, 127 * kTiny}),
      float_example("one code per row", 3, 1, bytes({0x02, 0xFD, 0x00}), {0.5f, 2.0f, -1.0f},
                    {1.0f, -6.0f, -0.0f}),
      float_example("one row", 1, 20, ramp, {0.25f}, ramp_floats),
  };
  // Each example also runs with widened rows: three columns become 48 and the 20-column ramp
  // becomes 60, which puts the same values at further positions in a row.
  for (const Example &example : examples) check_example(Kernel::extract_int8, example);
}

}  // namespace
