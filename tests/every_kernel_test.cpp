// Properties every kernel must keep, each judged against its plain reference
// loop: every length and misalignment, the size tests, exact extents, the
// caller's floating-point environment, threads, reloading and huge matrices.
//
// Tests in the suite LibraryGuarantee check what this library promises
// beyond the contract, where another build may choose otherwise; leave them
// out (ctest -E '^LibraryGuarantee\.') when judging such a build.

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "buffers.h"
#include "flush_to_zero.h"
#include "kernels.h"
#include "library.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

struct Inputs {
  std::vector<int8_t> weight;
  std::vector<float> scales;
};

Inputs random_inputs(Kernel kernel, int32_t n, int32_t m, std::mt19937 &rng) {
  const Extents size = extents(kernel, n, m);
  return {random_codes(size.weight_bytes, rng), random_scales(size.scales, rng)};
}

// Output bytes of the reference loop for these inputs.
std::vector<unsigned char> reference_output(Kernel kernel, const Inputs &in, int32_t n,
                                            int32_t m) {
  std::vector<unsigned char> out(extents(kernel, n, m).out_bytes);
  run_reference(kernel, in.weight.data(), in.scales.data(), out.data(), n, m);
  return out;
}

std::vector<unsigned char> library_output(Kernel kernel, const Inputs &in, int32_t n,
                                          int32_t m) {
  std::vector<unsigned char> out(extents(kernel, n, m).out_bytes);
  run_library(kernel, in.weight.data(), in.scales.data(), out.data(), n, m);
  return out;
}

std::string sizes(int32_t n, int32_t m) {
  return "n=" + std::to_string(n) + " m=" + std::to_string(m);
}

class EveryKernel : public ::testing::TestWithParam<Kernel> {};
class EveryExtraction : public ::testing::TestWithParam<Kernel> {};

std::string param_name(const ::testing::TestParamInfo<Kernel> &info) {
  return kernel_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(, EveryKernel, ::testing::ValuesIn(kAllKernels), param_name);
INSTANTIATE_TEST_SUITE_P(, EveryExtraction,
                         ::testing::Values(Kernel::extract_int8, Kernel::extract_int4),
                         param_name);

// Row lengths on both sides of every block boundary, each with every
// misalignment of each buffer and an output prefilled with zeros or NaNs.
TEST_P(EveryKernel, MatchesReferenceAtEveryLengthAndMisalignment) {
  const Kernel kernel = GetParam();
  std::vector<int32_t> lengths;
  for (int32_t m = 1; m <= 70; ++m) lengths.push_back(m);
  for (int32_t m : {127, 128, 129, 255, 256, 257, 1000, 1023, 4099}) lengths.push_back(m);
  const bool floats = kernel != Kernel::compress_int4;
  std::mt19937 rng(1);
  for (int32_t m : lengths) {
    for (int32_t n = 1; n <= 4; ++n) {
      const Inputs in = random_inputs(kernel, n, m, rng);
      const std::vector<unsigned char> expected = reference_output(kernel, in, n, m);
      const Extents size = extents(kernel, n, m);
      for (size_t shift = 0; shift < 16; ++shift) {
        const size_t out_offset = floats ? 4 * (shift % 4) : shift;
        const size_t scale_offset = 4 * ((shift + 1) % 4);
        OffsetBuffer weight(size.weight_bytes, shift);
        OffsetBuffer scales(size.scales * sizeof(float), scale_offset);
        OffsetBuffer out(size.out_bytes + 1, out_offset);
        copy_into(weight.data(), in.weight);
        copy_into(scales.data(), in.scales);
        std::memset(out.data(), shift % 2 == 0 ? 0x00 : 0xFF, size.out_bytes + 1);
        run_library(kernel, weight.data<int8_t>(), scales.data<float>(), out.data(), n, m);
        ASSERT_TRUE(same_output(kernel, out.data(), expected.data(), size.out_bytes))
            << sizes(n, m) << ", weight +" << shift << ", out +" << out_offset << ", scales +"
            << scale_offset;
        ASSERT_EQ(out.data()[size.out_bytes], shift % 2 == 0 ? 0x00 : 0xFF)
            << sizes(n, m) << ": wrote past the output";
      }
    }
  }
}

// Outputs large enough to leave the caches, which the kernels write with
// streaming stores after carrying the output to vector alignment: every
// placement of the output within a 64-byte line, row lengths with and
// without remainders, and packing in place.
TEST_P(EveryKernel, MatchesReferenceOnOutputsPastTheCaches) {
  const Kernel kernel = GetParam();
  const bool floats = kernel != Kernel::compress_int4;
  constexpr size_t kOutputBytes = size_t{24} << 20;
  const size_t out_bytes_per_code_byte = kernel == Kernel::compress_int4  ? 1
                                         : kernel == Kernel::extract_int8 ? 4
                                                                          : 8;
  std::mt19937 rng(10);
  for (int32_t m : {4096, 4093, 9}) {
    const auto n = static_cast<int32_t>(kOutputBytes / out_bytes_per_code_byte / size_t(m));
    const Inputs in = random_inputs(kernel, n, m, rng);
    const std::vector<unsigned char> expected = reference_output(kernel, in, n, m);
    const Extents size = extents(kernel, n, m);
    const std::vector<size_t> offsets =
        floats ? std::vector<size_t>{0, 4, 8, 12, 36, 60} : std::vector<size_t>{0, 1, 15, 33, 63};
    for (size_t out_offset : offsets) {
      OffsetBuffer out(size.out_bytes + 1, out_offset);
      out.data()[size.out_bytes] = 0xA5;
      run_library(kernel, in.weight.data(), in.scales.data(), out.data(), n, m);
      ASSERT_TRUE(same_output(kernel, out.data(), expected.data(), size.out_bytes))
          << sizes(n, m) << ", out +" << out_offset;
      ASSERT_EQ(out.data()[size.out_bytes], 0xA5) << sizes(n, m) << ": wrote past the output";
    }
    if (kernel == Kernel::compress_int4) {
      std::vector<int8_t> buffer = in.weight;
      run_library(kernel, buffer.data(), nullptr, buffer.data(), n, m);
      ASSERT_TRUE(same_output(kernel, buffer.data(), expected.data(), size.out_bytes))
          << sizes(n, m) << ", in place";
    }
  }
}

// A call whose size test fails dereferences nothing and changes nothing.
TEST_P(EveryKernel, FailedSizeTestTouchesNothing) {
  const Kernel kernel = GetParam();
  const std::pair<int32_t, int32_t> failing[] = {{0, 0},  {0, 5},  {5, 0},   {-1, 5},
                                                 {5, -1}, {0, -3}, {-3, 0},  {-2, 3},
                                                 {3, -2}, {-2, -3}, {4, -5}};
  for (auto [n, m] : failing) {
    const bool packs = kernel == Kernel::compress_int4 && int64_t{n} * m > 0;
    if (packs) continue;  // two negative sizes pack like their magnitudes
    ASSERT_EQ(extents(kernel, n, m).out_bytes, 0u);
    run_library(kernel, nullptr, nullptr, nullptr, n, m);
    std::vector<int8_t> weight(64, 0x5A);
    std::vector<float> scales(8, 1.0f);
    std::vector<unsigned char> out(256, 0x5A);
    run_library(kernel, weight.data(), scales.data(), out.data(), n, m);
    EXPECT_EQ(out, std::vector<unsigned char>(256, 0x5A)) << sizes(n, m);
    EXPECT_EQ(weight, std::vector<int8_t>(64, 0x5A)) << sizes(n, m);
  }
}

// Every buffer placed flush against an inaccessible page, at its start and
// at its end: a read or write one byte outside the stated range faults.
TEST_P(EveryKernel, StaysWithinItsBuffers) {
  const Kernel kernel = GetParam();
  std::mt19937 rng(2);
  const std::pair<int32_t, int32_t> shapes[] = {{1, 1},  {1, 7},  {1, 8},  {1, 15}, {1, 16},
                                                {1, 17}, {3, 33}, {2, 64}, {4, 100}};
  for (auto [n, m] : shapes) {
    const Inputs in = random_inputs(kernel, n, m, rng);
    const std::vector<unsigned char> expected = reference_output(kernel, in, n, m);
    const Extents size = extents(kernel, n, m);
    for (Flush flush : {Flush::start, Flush::end}) {
      GuardedBuffer weight(size.weight_bytes, flush);
      GuardedBuffer scales(size.scales * sizeof(float), flush);
      GuardedBuffer out(size.out_bytes, flush);
      copy_into(weight.data(), in.weight);
      copy_into(scales.data(), in.scales);
      run_library(kernel, weight.data<int8_t>(), scales.data<float>(), out.data(), n, m);
      EXPECT_TRUE(same_output(kernel, out.data(), expected.data(), size.out_bytes))
          << sizes(n, m) << (flush == Flush::start ? ", flush at start" : ", flush at end");
    }
  }
}

// Ordinary scales with odd significands, so that every product by a code
// with more than one significant bit is inexact and the rounding shows.
Inputs inexact_inputs(Kernel kernel, int32_t n, int32_t m, std::mt19937 &rng) {
  Inputs in = random_inputs(kernel, n, m, rng);
  for (auto &s : in.scales) s = float_of((rng() & 0x807FFFFFu) | 0x3F800001u);
  return in;
}

TEST_P(EveryExtraction, RoundsInTheCallersMode) {
  const Kernel kernel = GetParam();
  std::mt19937 rng(3);
  const int32_t n = 5, m = 203;
  const Inputs in = inexact_inputs(kernel, n, m, rng);
  std::vector<std::vector<unsigned char>> results;
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const std::vector<unsigned char> actual = library_output(kernel, in, n, m);
    const std::vector<unsigned char> expected = reference_output(kernel, in, n, m);
    const int mode_after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(mode_after, mode) << "the kernel changed the rounding mode";
    EXPECT_TRUE(same_output(kernel, actual.data(), expected.data(), actual.size()))
        << "rounding mode " << mode;
    results.push_back(actual);
  }
  EXPECT_NE(results[1], results[2]) << "upward and downward rounding should differ here";
}

#if defined(QK_TESTS_FLUSH_TO_ZERO)
// Subnormal scales and products follow the caller's flush-to-zero settings.
TEST_P(EveryExtraction, FollowsTheCallersFlushToZero) {
  const Kernel kernel = GetParam();
  std::mt19937 rng(4);
  const int32_t n = 6, m = 77;
  Inputs in = random_inputs(kernel, n, m, rng);
  for (size_t i = 0; i < in.scales.size(); ++i) {
    in.scales[i] = (i % 2 == 0 ? 1.0f : -1.0f) * kTiny * static_cast<float>(i + 1);
  }
  const auto saved = flush_bits();
  for (auto setting : kFlushSettings) {
    set_flush_bits(setting);
    const std::vector<unsigned char> actual = library_output(kernel, in, n, m);
    const std::vector<unsigned char> expected = reference_output(kernel, in, n, m);
    const auto setting_after = flush_bits();
    set_flush_bits(saved);
    EXPECT_EQ(setting_after, setting) << "the kernel changed the flush-to-zero setting";
    EXPECT_TRUE(same_output(kernel, actual.data(), expected.data(), actual.size()))
        << "setting " << setting;
    std::vector<float> floats(actual.size() / sizeof(float));
    std::memcpy(floats.data(), actual.data(), actual.size());
    for (float value : floats) ASSERT_EQ(value, 0.0f) << "setting " << setting;
  }
}
#endif

#if defined(__i386__) || defined(__x86_64__)
// The x87 unit's own precision and rounding controls, which the floating-point
// environment functions keep in no portable field.
uint16_t x87_control_word() {
  uint16_t word;
  __asm__ __volatile__("fnstcw %0" : "=m"(word));
  return word;
}
#endif

// A kernel leaves the rounding mode and the raised exception flags alone, and
// the flags its own products raise stay raised.
TEST_P(EveryKernel, LeavesTheFloatingPointEnvironmentAsItWas) {
  const Kernel kernel = GetParam();
  std::mt19937 rng(5);
  const int32_t n = 3, m = 50;
  const Inputs in = inexact_inputs(kernel, n, m, rng);

  std::fesetround(FE_DOWNWARD);
  std::feraiseexcept(FE_ALL_EXCEPT);
#if defined(__SSE2__)
  // Some C libraries raise the flags only in the x87 status word; the kernels
  // compute in SSE, so its flags are raised here directly.
  _mm_setcsr(_mm_getcsr() | _MM_EXCEPT_MASK);
  const unsigned mxcsr_before = _mm_getcsr();
#endif
  ASSERT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_ALL_EXCEPT) << "could not raise every flag";
#if defined(__i386__) || defined(__x86_64__)
  const uint16_t x87_control_before = x87_control_word();
#endif
  library_output(kernel, in, n, m);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_ALL_EXCEPT) << "raised flags were cleared";
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
#if defined(__SSE2__)
  EXPECT_EQ(mxcsr_before, _mm_getcsr()) << "MXCSR changed";
#endif
#if defined(__i386__) || defined(__x86_64__)
  EXPECT_EQ(x87_control_before, x87_control_word()) << "x87 control word changed";
#endif

  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);
  library_output(kernel, in, n, m);
  const int raised = std::fetestexcept(FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
  if (kernel == Kernel::compress_int4) {
    EXPECT_EQ(raised, 0) << "packing does no floating-point arithmetic";
  } else {
    EXPECT_NE(raised & FE_INEXACT, 0) << "inexact products must leave FE_INEXACT raised";
  }
}

// Threads converting different matrices, and threads sharing one input with
// outputs of their own, each get exactly the result of a lone call.
TEST_P(EveryKernel, ConcurrentCallsGiveTheSoloResult) {
  const Kernel kernel = GetParam();
  constexpr int kThreads = 8, kRounds = 20;
  const int32_t n = 9, m = 517;
  std::mt19937 rng(6);
  std::vector<Inputs> inputs;
  std::vector<std::vector<unsigned char>> expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(random_inputs(kernel, n, m, rng));
    expected.push_back(reference_output(kernel, inputs.back(), n, m));
  }
  for (bool shared : {false, true}) {
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const size_t own = shared ? 0 : size_t(t);
        for (int round = 0; round < kRounds; ++round) {
          const std::vector<unsigned char> out = library_output(kernel, inputs[own], n, m);
          if (!same_output(kernel, out.data(), expected[own].data(), out.size())) {
            ++mismatches[size_t(t)];
          }
        }
      });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0)) << (shared ? "shared input" : "own input");
  }
}

// Outputs large enough to be streamed, handed to a consumer thread by an
// ordinary release store as soon as the call returns: the consumer must find
// every value, not lines left from the previous round, so the streaming
// stores must be fenced before the call returns.
TEST_P(EveryKernel, ConcurrentConsumerReadsStreamedOutput) {
  const Kernel kernel = GetParam();
  constexpr size_t kOutputBytes = size_t{17} << 20;
  const int32_t m = 4096;
  const auto n = static_cast<int32_t>(kOutputBytes / extents(kernel, 1, m).out_bytes);
  const Extents size = extents(kernel, n, m);
  std::mt19937 rng(11);
  // Two inputs in turn, so that a stale line holds the other one's values.
  const Inputs inputs[2] = {random_inputs(kernel, n, m, rng), random_inputs(kernel, n, m, rng)};
  const std::vector<unsigned char> expected[2] = {reference_output(kernel, inputs[0], n, m),
                                                  reference_output(kernel, inputs[1], n, m)};
  OffsetBuffer out(size.out_bytes, 0);
  constexpr int kRounds = 6;
  // The last round the producer published and the last the consumer read.
  std::atomic<int> published{-1}, consumed{-1};
  std::vector<int> mismatched_rounds;
  std::thread consumer([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (published.load(std::memory_order_acquire) < round) std::this_thread::yield();
      if (!same_output(kernel, out.data(), expected[round % 2].data(), size.out_bytes)) {
        mismatched_rounds.push_back(round);
      }
      consumed.store(round, std::memory_order_release);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    while (consumed.load(std::memory_order_acquire) < round - 1) std::this_thread::yield();
    const Inputs &in = inputs[round % 2];
    run_library(kernel, in.weight.data(), in.scales.data(), out.data(), n, m);
    published.store(round, std::memory_order_release);
  }
  consumer.join();
  EXPECT_TRUE(mismatched_rounds.empty())
      << "stale output in rounds " << ::testing::PrintToString(mismatched_rounds);
}

// The library can be unloaded and loaded again, with the same results.
TEST(Library, ReloadingChangesNothing) {
  std::mt19937 rng(8);
  const int32_t n = 3, m = 41;
  std::vector<Inputs> inputs;
  std::vector<std::vector<unsigned char>> before;
  for (Kernel kernel : kAllKernels) {
    inputs.push_back(random_inputs(kernel, n, m, rng));
    before.push_back(library_output(kernel, inputs.back(), n, m));
  }
  ASSERT_TRUE(reload_library()) << "the library stayed loaded after dlclose";
  for (size_t k = 0; k < std::size(kAllKernels); ++k) {
    EXPECT_EQ(library_output(kAllKernels[k], inputs[k], n, m), before[k])
        << kernel_name(kAllKernels[k]);
  }
}

// Matrices of more than 2^31 - 1 codes, on virtual ranges that repeat one
// small window: the kernels write in ascending order, so each output window
// ends up holding the last window's worth of the true result, and any offset
// formed in 32 bits would leave other values there.
void check_past_the_int32_range(Kernel kernel) {
  if (sizeof(size_t) < 8) {
    GTEST_SKIP() << "these matrices take more than the 4 GiB a 32-bit process can address";
  }
  if (const char *emulator = std::getenv("QK_TEST_EMULATOR")) {
    GTEST_SKIP() << "under " << emulator
                 << " a pass over 2^32 floats takes minutes; the native suite runs it";
  }
  const bool packing = kernel == Kernel::compress_int4;
  const int32_t n = packing ? 65536 : 2;
  const int32_t m = packing ? 32769 : (1 << 30) + 8;
  const Extents size = extents(kernel, n, m);
  ASSERT_GT(int64_t{n} * m, int64_t{INT32_MAX});
  constexpr size_t kInWindow = size_t{1} << 20, kOutWindow = size_t{4} << 20;
  RepeatedWindow weight(size.weight_bytes, kInWindow);
  RepeatedWindow out(size.out_bytes, kOutWindow);
  if (!weight.valid() || !out.valid()) GTEST_SKIP() << "cannot map huge virtual ranges here";
  std::mt19937 rng(9);
  for (size_t k = 0; k < kInWindow; ++k) weight.data<int8_t>()[k] = static_cast<int8_t>(rng());
  const float scales[2] = {1.5f, -0.75f};
  run_library(kernel, weight.data<int8_t>(), scales, out.data(), n, m);

  const int8_t *window = weight.data<int8_t>();
  const auto code_byte = [&](size_t k) { return window[k % kInWindow]; };
  const size_t element_bytes = packing ? 1 : sizeof(float);
  const size_t elements = size.out_bytes / element_bytes;
  const size_t slots = kOutWindow / element_bytes;
  size_t wrong = 0;
  for (size_t slot = 0; slot < slots; ++slot) {
    const size_t e = elements - 1 - (elements - 1 - slot) % slots;  // last element on this slot
    if (packing) {
      int8_t pair[2] = {code_byte(2 * e), code_byte(2 * e + 1)};
      int8_t packed;
      reference::compress_int4(pair, &packed, 1, 1);
      wrong += out.data<int8_t>()[slot] != packed;
    } else {
      const size_t k = kernel == Kernel::extract_int8 ? e : e / 2;
      const float scale = scales[k / size_t(m)];
      const int8_t b = code_byte(k);
      const int code = kernel == Kernel::extract_int8 ? b
                       : e % 2 == 0                   ? reference::high_code(b)
                                                      : reference::low_code(b);
      wrong += bits_of(out.data<float>()[slot]) != bits_of(static_cast<float>(code) * scale);
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << slots << " output slots";
}

TEST(ExtractInt4, ConvertsMatricesPastTheInt32Range) {
  check_past_the_int32_range(Kernel::extract_int4);
}

// Beyond the contract, which ends at n*m = 2^31 - 1 for these two: this
// library converts and packs all that the sizes say.
TEST(LibraryGuarantee, ExtractInt8ConvertsMatricesPastTheInt32Range) {
  check_past_the_int32_range(Kernel::extract_int8);
}

TEST(LibraryGuarantee, CompressInt4PacksPastTheInt32Range) {
  check_past_the_int32_range(Kernel::compress_int4);
}

}  // namespace
