// Worked examples of int4 packing: nibble placement, ignored high bits, the
// flat treatment of rows, and packing in place.

#include <numeric>
#include <random>

#include "kernels.h"
#include "library.h"

namespace {

// The expected bytes show the rule: the first code of a pair lands in the high nibble and the
// second in the low one, so 1, 2 packs to 0x12. The second size counts pairs, not codes, which is
// why a 1 x 12 example takes 24 input bytes and yields 12.
TEST(CompressInt4, WorkedExamples) {
  const std::vector<int8_t> twelve = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<int8_t> packed_twelve = bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
  const std::vector<int8_t> sixteen = bytes({0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
                                             0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
  // 34 codes, one pair more than 16: the sixteen codes twice, then -8 and -7, whose low nibbles 8
  // and 9 form the final 0x89.
  std::vector<int8_t> seventeen = sixteen;
  seventeen.insert(seventeen.end(), sixteen.begin(), sixteen.end());
  seventeen.insert(seventeen.end(), {-8, -7});
  // In the high-bits example 0x10, 0x7F gives 0x0F, since only the low nibbles 0 and F count. The
  // shapes 2 x 3, 1 x 6, 6 x 1 and -2 x -3 share one input and one result because each product is
  // 6.
  const Example examples[] = {
      byte_example("pairs of codes", 1, 12,
                   bytes({0x00, 0x00, 0x07, 0x07, 0xF8, 0xF8, 0xFF, 0x00, 0x00, 0xFF, 0x07,
                          0xF8, 0xF8, 0x07, 0xFF, 0xFF, 0x01, 0xFE, 0x03, 0x05, 0x08, 0x10,
                          0x0F, 0xF7}),
                   bytes({0x00, 0x77, 0x88, 0xF0, 0x0F, 0x78, 0x87, 0xFF, 0x1E, 0x35, 0x80,
                          0xF7})),
      byte_example("high bits ignored", 1, 6,
                   bytes({0x10, 0x10, 0x7F, 0x7F, 0x10, 0x7F, 0x7F, 0x10, 0x80, 0x01, 0x08,
                          0x08}),
                   bytes({0x00, 0xFF, 0x0F, 0xF0, 0x01, 0x88})),
      byte_example("2 x 3", 2, 3, twelve, packed_twelve),
      byte_example("1 x 6", 1, 6, twelve, packed_twelve),
      byte_example("6 x 1", 6, 1, twelve, packed_twelve),
      byte_example("-2 x -3 packs like 2 x 3", -2, -3, twelve, packed_twelve),
      byte_example("17 pairs", 1, 17, seventeen,
                   bytes({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0x01, 0x23, 0x45, 0x67, 0x89})),
  };
  for (const Example &example : examples) check_example(Kernel::compress_int4, example);
}

// Packing inside one buffer, `out` at or below `weight`: every input byte is
// read before it is overwritten, whatever the length.
TEST(CompressInt4, InPlaceAndOutBelowWeight) {
  const KernelSet &lib = library();
  // `buffer` is the whole memory before the call and `expected` the whole memory after it; the
  // input starts at `weight_at`, the output at byte 0.
  struct Case {
    const char *what;
    std::vector<int8_t> buffer;
    size_t weight_at;
    int32_t pairs;
    std::vector<int8_t> expected;
  };
  std::vector<int8_t> ascending(32);
  std::iota(ascending.begin(), ascending.end(), int8_t{0});
  std::vector<int8_t> ascending_packed =
      bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
             0xCD, 0xEF});
  // 16 pairs fill only the first 16 bytes, so the second half must keep its old values 16 to 31.
  ascending_packed.insert(ascending_packed.end(), ascending.begin() + 16, ascending.end());
  const Case cases[] = {
      {"in place, 2 pairs", bytes({1, 2, 3, 4}), 0, 2, bytes({0x12, 0x34, 3, 4})},
      {"in place, extreme codes", bytes({0xFF, 0x01, 0xF8, 0x07}), 0, 2,
       bytes({0xF1, 0x87, 0xF8, 0x07})},
      {"in place, 16 pairs", ascending, 0, 16, ascending_packed},
      {"out two bytes below", bytes({0xAA, 0xBB, 1, 2, 3, 4}), 2, 2,
       bytes({0x12, 0x34, 1, 2, 3, 4})},
  };
  for (const Case &c : cases) {
    std::vector<int8_t> buffer = c.buffer;
    lib.compress_int4_weight(buffer.data() + c.weight_at, buffer.data(), 1, c.pairs);
    // Comparing the whole buffer also catches a write past the packed bytes.
    EXPECT_EQ(buffer, c.expected) << c.what;
  }

  // Long runs: each block of the output lies inside the input it came from.
  std::mt19937 rng(7);
  // Lengths just below, at and above 16 and 32, then longer runs. With 100 pairs and `out` 16
  // bytes below, output byte 16 lands on the first input byte, which output byte 0 has already
  // used.
  for (int32_t pairs : {15, 16, 17, 31, 32, 33, 100, 1000}) {
    for (size_t below : {size_t{0}, size_t{1}, size_t{16}, size_t{31}}) {
      std::vector<int8_t> buffer(below + 2 * size_t(pairs));
      for (auto &b : buffer) b = static_cast<int8_t>(rng());
      // Starts as a copy so that the bytes after the output are expected unchanged.
      std::vector<int8_t> expected = buffer;
      // The reference must run first, while the input is still intact; it writes to a separate
      // vector, so overlap cannot affect the expected result.
      reference::compress_int4(buffer.data() + below, expected.data(), 1, pairs);
      lib.compress_int4_weight(buffer.data() + below, buffer.data(), 1, pairs);
      EXPECT_EQ(buffer, expected) << pairs << " pairs, out " << below << " bytes below";
    }
  }
}

}  // namespace
