// qk_linear_int8_activations as a host calls it: against one call of the
// plain loops over the whole layer on one thread, for every thread count
// and in the caller's rounding mode, and against float activations.

#include "quantization_kernels_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "buffers.h"

// The plain loops, built into a namespace of their own (tests/CMakeLists.txt).
#define quantization_kernels_linear linear_rows_reference
#include "linear_rows_int8_activations.h"
#undef quantization_kernels_linear

namespace {

using namespace quantization_kernels_activations;

struct Layer {
  int bits;
  int64_t n, k, batch;
  bool bias;

  int64_t row_bytes() const { return bits == 8 ? k : k / 2; }
};

std::ostream &operator<<(std::ostream &os, const Layer &layer) {
  return os << "int" << layer.bits << ", n " << layer.n << ", k " << layer.k << ", batch "
            << layer.batch << (layer.bias ? ", bias" : "");
}

struct Inputs {
  std::vector<int8_t> weight;
  std::vector<float> scale_list, bias, x;
};

Inputs random_inputs(const Layer &layer, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.001f, 0.1f);
  Inputs in;
  in.weight = random_codes(size_t(layer.n * layer.row_bytes()), rng);
  for (int64_t i = 0; i < layer.n; ++i) {
    in.scale_list.push_back(scale(rng));
    in.bias.push_back(unit(rng));
  }
  for (int64_t j = 0; j < layer.batch * layer.k; ++j) in.x.push_back(unit(rng));
  return in;
}

std::vector<float> int8_activations(const Layer &layer, const Inputs &in, int64_t threads) {
  std::vector<float> out(size_t(layer.batch * layer.n), -1.0f);
  EXPECT_EQ(qk_linear_int8_activations(in.x.data(), in.weight.data(), in.scale_list.data(),
                                       layer.bias ? in.bias.data() : nullptr, out.data(),
                                       layer.batch, layer.n, layer.k, layer.bits, threads),
            QK_LINEAR_OK);
  return out;
}

// The plain loops over the whole layer, on this thread.
std::vector<float> plain_result(const Layer &layer, const Inputs &in) {
  std::vector<int8_t> codes(size_t(layer.batch * activation_codes(layer.k)));
  std::vector<float> scales(size_t(layer.batch * activation_blocks(layer.k)));
  std::vector<int32_t> offsets(
      size_t(layer.batch * linear_rows_reference::activation_offsets(layer.k)));
  const Activations x{codes.data(), scales.data(), offsets.data()};
  linear_rows_reference::quantize_activations(
      in.x.data(), layer.k,
      layer.bits == 8 ? ActivationOrder::int8_weights : ActivationOrder::int4_weights, x, 0,
      layer.batch);
  std::vector<float> out(size_t(layer.batch * layer.n));
  (layer.bits == 8 ? linear_rows_reference::multiply_int8_rows_int8_activations
                   : linear_rows_reference::multiply_int4_rows_int8_activations)(
      in.weight.data(), in.scale_list.data(), layer.bias ? in.bias.data() : nullptr, x,
      out.data(), layer.batch, layer.n, layer.k, 0, layer.n);
  return out;
}

// Blocks of 16 KiB of codes: 61 rows of 4096 int8 codes take 16 blocks, so
// every count of threads shares them differently; x is rounded in blocks of
// rows of its own.
TEST(LinearLayerInt8Activations, ConcurrentSameBitsForEveryThreadCount) {
  const Layer layers[] = {
      {8, 61, 4096, 3, true},    {4, 61, 8192, 1, false}, {8, 45, 1000 + 7, 17, true},
      {4, 33, 2 * 1111, 4, true}, {8, 7, 33, 64, false},
  };
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  uint32_t seed = 1;
  for (const Layer &layer : layers) {
    const Inputs in = random_inputs(layer, seed++);
    for (int mode : {FE_TONEAREST, FE_UPWARD}) {
      ASSERT_EQ(std::fesetround(mode), 0);
      const std::vector<float> wanted = plain_result(layer, in);
      for (int64_t threads : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, cores, int64_t{0}}) {
        const std::vector<float> out = int8_activations(layer, in, threads);
        for (size_t at = 0; at < out.size(); ++at) {
          ASSERT_EQ(bits_of(out[at]), bits_of(wanted[at]))
              << layer << " on " << threads << " threads" << (mode == FE_UPWARD ? ", upward" : "")
              << ": output " << at;
        }
      }
      std::fesetround(FE_TONEAREST);
    }
  }
}

// Gaussian x and weights rounded per row to their largest magnitude: the
// outputs' relative RMS difference from float activations' stays within 1%.
TEST(LinearLayerInt8Activations, StayCloseToFloatActivations) {
  std::mt19937 rng(7);
  std::normal_distribution<float> gaussian;
  for (int bits : {8, 4}) {
    const Layer layer{bits, 256, 4096, 4, false};
    const int top = bits == 8 ? 127 : 7;
    Inputs in;
    std::vector<int8_t> codes(size_t(layer.k));
    for (int64_t i = 0; i < layer.n; ++i) {
      std::vector<float> row(size_t(layer.k));
      float largest = 0.0f;
      for (float &w : row) {
        w = gaussian(rng);
        largest = std::max(largest, std::fabs(w));
      }
      const float scale = largest / static_cast<float>(top);
      in.scale_list.push_back(scale);
      for (size_t j = 0; j < row.size(); ++j) {
        codes[j] = static_cast<int8_t>(std::lround(row[j] / scale));
      }
      for (int64_t j = 0; j < layer.row_bytes(); ++j) {
        if (bits == 8) {
          in.weight.push_back(codes[size_t(j)]);
          continue;
        }
        const auto even = static_cast<unsigned>(codes[size_t(2 * j)]);
        const auto odd = static_cast<unsigned>(codes[size_t(2 * j + 1)]);
        in.weight.push_back(static_cast<int8_t>((even << 4) | (odd & 0x0Fu)));
      }
    }
    for (int64_t j = 0; j < layer.batch * layer.k; ++j) in.x.push_back(gaussian(rng));
    std::vector<float> floats(size_t(layer.batch * layer.n));
    ASSERT_EQ(qk_linear(in.x.data(), in.weight.data(), in.scale_list.data(), nullptr,
                        floats.data(), layer.batch, layer.n, layer.k, bits, 0),
              QK_LINEAR_OK);
    const std::vector<float> out = int8_activations(layer, in, 0);
    double error = 0.0, magnitude = 0.0;
    for (size_t at = 0; at < out.size(); ++at) {
      error += std::pow(double(out[at]) - floats[at], 2);
      magnitude += std::pow(double(floats[at]), 2);
    }
    EXPECT_LE(std::sqrt(error / magnitude), 1e-2) << "int" << bits;
  }
}

// Rows of no codes give the bias, as with float activations; so does a
// layer whose x holds nothing but zeros.
TEST(LinearLayerInt8Activations, EmptyOrZeroRowsGiveTheBias) {
  for (int64_t k : {0, 40}) {
    const Layer layer{8, 5, k, 3, true};
    Inputs in = random_inputs(layer, 3);
    std::fill(in.x.begin(), in.x.end(), 0.0f);
    const std::vector<float> out = int8_activations(layer, in, 2);
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_EQ(out[at], in.bias[at % 5] + 0.0f) << "k " << k << ", output " << at;
    }
  }
}

}  // namespace
