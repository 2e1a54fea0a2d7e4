// Worked examples of the int4 extraction: the decoding of each nibble, one
// rounding per product, and the round trip through packing.

#include "kernels.h"
#include "library.h"

namespace {

// Nibbles are two's complement and the high one comes out first: 0xF7 gives -1 then 7, and 0x80
// gives -8 then 0.
TEST(ExtractInt4, DecodesEveryNibbleForm) {
  // Bytes 00 80 7F 08 F7 FF under scales 1, 0.5 and -0.25, one row each.
  const std::vector<int8_t> row = bytes({0x00, 0x80, 0x7F, 0x08, 0xF7, 0xFF});
  // The same six bytes fill the three rows, so differences between the expected rows come from the
  // scale alone.
  std::vector<int8_t> weight;
  for (int r = 0; r < 3; ++r) weight.insert(weight.end(), row.begin(), row.end());
  // Six bytes yield twelve floats, so three rows expect 36. Outputs are compared bit for bit:
  // under -0.25 a zero code must give -0.0f, not 0.0f, while -8 becomes 2 and 7 becomes -1.75.
  check_example(Kernel::extract_int4,
                float_example("decoding table", 3, 6, weight, {1.0f, 0.5f, -0.25f},
                              {0.0f,  0.0f,  -8.0f, 0.0f,  7.0f,   -1.0f, 0.0f,  -8.0f,  -1.0f,
                               7.0f,  -1.0f, -1.0f, 0.0f,  0.0f,   -4.0f, 0.0f,  3.5f,   -0.5f,
                               0.0f,  -4.0f, -0.5f, 3.5f,  -0.5f,  -0.5f, -0.0f, -0.0f,  2.0f,
                               -0.0f, -1.75f, 0.25f, -0.0f, 2.0f, 0.25f, -1.75f, 0.25f, 0.25f}));
}

TEST(ExtractInt4, WorkedExamples) {
  // An infinite scale turns the zero nibbles of 0x00 into NaN, while 0x1F, holding 1 and -1, gives
  // infinities of opposite sign. With kMax, 7 and -8 overflow to infinity but 1 and -1 stay
  // finite.
  const Example examples[] = {
      float_example("high code first", 1, 1, bytes({0x78}), {0.5f}, {3.5f, -4.0f}),
      float_example("each row its own scale", 2, 3, bytes({0x11, 0x11, 0x11, 0x11, 0x11, 0x11}),
                    {2.0f, 3.0f}, {2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}),
      float_example("one rounding", 1, 2, bytes({0x78, 0x30}), {kTenth},
                    {0.699999988079071044921875f, -0.800000011920928955078125f,
                     0.300000011920928955078125f, 0.0f}),
      float_example("signed zeros", 3, 1, bytes({0x01, 0xF0, 0x10}), {-2.0f, 0.0f, 2.0f},
                    {-0.0f, -2.0f, -0.0f, 0.0f, 2.0f, 0.0f}),
      float_example("NaN scale stays in its row", 2, 2, bytes({0x01, 0xF0, 0x01, 0xF0}),
                    {kNaN, 1.0f}, {kNaN, kNaN, kNaN, kNaN, 0.0f, 1.0f, -1.0f, 0.0f}),
      float_example("infinite scales", 2, 2, bytes({0x1F, 0x00, 0x1F, 0x00}), {kInf, -kInf},
                    {kInf, -kInf, kNaN, kNaN, -kInf, kInf, kNaN, kNaN}),
      float_example("overflow", 1, 2, bytes({0x78, 0x1F}), {kMax}, {kInf, -kInf, kMax, -kMax}),
      float_example("underflow", 1, 1, bytes({0x78}), {kTiny}, {7 * kTiny, -8 * kTiny}),
      float_example("one byte per row", 3, 1, bytes({0x7F, 0x80, 0x08}), {0.5f, 2.0f, -1.0f},
                    {3.5f, -0.5f, -16.0f, 0.0f, -0.0f, 8.0f}),
  };
  for (const Example &example : examples) check_example(Kernel::extract_int4, example);
}

// Packing then extracting with scale 1 gives back all 256 code pairs, and
// extracting then packing gives back all 256 bytes.
TEST(ExtractInt4, RoundTripsThroughPacking) {
  const KernelSet &lib = library();
  std::vector<int8_t> unpacked;
  // Sixteen by sixteen pairs make 512 codes. The first of a pair goes to the high nibble, so (-8,
  // -7) packs to 0x89.
  for (int even = -8; even < 8; ++even) {
    for (int odd = -8; odd < 8; ++odd) {
      unpacked.push_back(static_cast<int8_t>(even));
      unpacked.push_back(static_cast<int8_t>(odd));
    }
  }
  std::vector<int8_t> packed(256);
  // The last argument counts packed bytes per row, so this reads 512 codes and writes 256 bytes.
  lib.compress_int4_weight(unpacked.data(), packed.data(), 1, 256);
  const std::vector<float> ones(1, 1.0f);
  std::vector<float> floats(512);
  lib.extract_int4_weight_to_float(packed.data(), ones.data(), floats.data(), 1, 256);
  for (size_t k = 0; k < unpacked.size(); ++k) {
    ASSERT_EQ(floats[k], static_cast<float>(unpacked[k])) << "code " << k;
  }

  std::vector<int8_t> every_byte(256);
  for (int b = 0; b < 256; ++b) every_byte[size_t(b)] = static_cast<int8_t>(b);
  lib.extract_int4_weight_to_float(every_byte.data(), ones.data(), floats.data(), 1, 256);
  std::vector<int8_t> codes(512);
  // With scale 1 the floats are whole numbers from -8 to 7, so the cast back to int8_t loses
  // nothing.
  for (size_t k = 0; k < codes.size(); ++k) codes[k] = static_cast<int8_t>(floats[k]);
  lib.compress_int4_weight(codes.data(), packed.data(), 1, 256);
  EXPECT_EQ(packed, every_byte);

  // Unpacked bytes outside -8..7 stand for their low nibble: 8, 15, 16 -> -8, -1, 0.
  const std::vector<int8_t> wide = bytes({5, -4, 8, 15, 16, 0});
  // Three bytes are rewritten here and the rest of packed keeps the previous step's values, so the
  // checks below stop at three bytes and six floats. The pair 5, -4 gives 0x5C and the pair 8, 15
  // gives 0x8F.
  lib.compress_int4_weight(wide.data(), packed.data(), 1, 3);
  EXPECT_EQ(std::vector<int8_t>(packed.begin(), packed.begin() + 3), bytes({0x5C, 0x8F, 0x00}));
  lib.extract_int4_weight_to_float(packed.data(), ones.data(), floats.data(), 1, 3);
  EXPECT_EQ(std::vector<float>(floats.begin(), floats.begin() + 6),
            std::vector<float>({5.0f, -4.0f, -8.0f, -1.0f, 0.0f, 0.0f}));
}

}  // namespace
