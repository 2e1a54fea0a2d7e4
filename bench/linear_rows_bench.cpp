// Speed of the layer's fused row kernels, in the block forms this program was
// built for, beside a read-only pass over the same codes: every figure
// counts the bytes of codes read (bytes_per_second), and `x_read` is that
// rate over the read pass's, timed right before each benchmark (best of
// three), so that the ratio holds on a loaded machine.
//
// Names: <format>/<codes size>/b=<rows of x>, and <format>/<codes size>/read
// for the read pass alone; the formats "int8 x8" and "int4 x8" round x to
// int8 first, as each call of qk_linear_int8_activations does. Rows of 4096 codes; 512 KiB of codes stay in the
// cache, 64 MiB do not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "linear_rows.h"
#include "linear_rows_int8_activations.h"
#include "references.h"

namespace {

constexpr int64_t kColumns = 4096;
constexpr size_t KiB = 1024, MiB = 1024 * KiB;

struct Format {
  const char *name;
  int bits;
  decltype(&quantization_kernels_linear::multiply_int8_rows) kernel;
};

// An int8-activation kernel behind the float kernels' signature: x rounded
// into scratch, then multiplied.
template <quantization_kernels_activations::ActivationOrder Order,
          decltype(&quantization_kernels_linear::multiply_int8_rows_int8_activations) Multiply>
void with_int8_activations(const int8_t *weight, const float *scale_list, const float *bias,
                           const float *x, float *out, int64_t batch, int64_t n, int64_t k,
                           int64_t first_row, int64_t end_row) {
  using namespace quantization_kernels_activations;
  static std::vector<int8_t> codes;
  static std::vector<float> scales;
  static std::vector<int32_t> offsets;
  codes.resize(static_cast<size_t>(batch * activation_codes(k)));
  scales.resize(static_cast<size_t>(batch * activation_blocks(k)));
  offsets.resize(
      static_cast<size_t>(batch * quantization_kernels_linear::activation_offsets(k)));
  const Activations activations{codes.data(), scales.data(), offsets.data()};
  quantization_kernels_linear::quantize_activations(x, k, Order, activations, 0, batch);
  Multiply(weight, scale_list, bias, activations, out, batch, n, k, first_row, end_row);
}

using quantization_kernels_activations::ActivationOrder;

const Format kFormats[] = {
    {"int8", 8, quantization_kernels_linear::multiply_int8_rows},
    {"int4", 4, quantization_kernels_linear::multiply_int4_rows},
    {"int8 x8", 8,
     with_int8_activations<ActivationOrder::int8_weights,
                           quantization_kernels_linear::multiply_int8_rows_int8_activations>},
    {"int4 x8", 4,
     with_int8_activations<ActivationOrder::int4_weights,
                           quantization_kernels_linear::multiply_int4_rows_int8_activations>}};

// One layer's inputs: `code_bytes` of codes in rows of kColumns codes.
struct Layer {
  Layer(const Format &format, size_t code_bytes, int64_t batch)
      : n(static_cast<int64_t>(code_bytes) / (kColumns * format.bits / 8)),
        codes(code_bytes),
        scales(static_cast<size_t>(n)),
        bias(static_cast<size_t>(n)),
        x(static_cast<size_t>(batch * kColumns)),
        int4_x(static_cast<size_t>(batch * quantization_kernels_linear::int4_x_row_floats(kColumns))),
        out(static_cast<size_t>(batch * n)) {
    std::mt19937 rng(1);
    for (auto &code : codes) code = static_cast<int8_t>(rng());
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    for (auto &s : scales) s = values(rng) / 64.0f;
    for (auto &b : bias) b = values(rng);
    for (auto &v : x) v = values(rng);
  }
  int64_t n;
  std::vector<int8_t> codes;
  std::vector<float> scales, bias, x, int4_x, out;
};

// One call, with int4's x laid out for it as the layer does in each call
// (the int8-activation kernels round x in their own layout instead).
void multiply(const Format &format, Layer &layer, int64_t batch) {
  const float *x = layer.x.data();
  if (format.kernel == quantization_kernels_linear::multiply_int4_rows) {
    quantization_kernels_linear::prepare_int4_x(x, layer.int4_x.data(), batch, kColumns);
    x = layer.int4_x.data();
  }
  format.kernel(layer.codes.data(), layer.scales.data(), layer.bias.data(), x, layer.out.data(),
                batch, layer.n, kColumns, 0, layer.n);
}

double read_rate(const Layer &layer) {
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_all(layer.codes.data(), layer.codes.size()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(layer.codes.size()) / took.count();
    if (rate > best) best = rate;
  }
  return best;
}

void register_all() {
  for (size_t code_bytes : {512 * KiB, 64 * MiB}) {
    const std::string size = code_bytes >= MiB ? std::to_string(code_bytes / MiB) + "MiB"
                                               : std::to_string(code_bytes / KiB) + "KiB";
    for (const Format &format : kFormats) {
      const std::string prefix = std::string(format.name) + "/" + size + "/";
      benchmark::RegisterBenchmark((prefix + "read").c_str(), [&format, code_bytes](
                                                                  benchmark::State &state) {
        const Layer layer(format, code_bytes, 1);
        for (auto _ : state) benchmark::DoNotOptimize(read_all(layer.codes.data(), code_bytes));
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code_bytes));
      })->UseRealTime();
      for (int64_t batch : {1, 2, 4, 8, 16, 32, 64}) {
        benchmark::RegisterBenchmark(
            (prefix + "b=" + std::to_string(batch)).c_str(),
            [&format, code_bytes, batch](benchmark::State &state) {
              Layer layer(format, code_bytes, batch);
              const double limit = read_rate(layer);
              const auto start = std::chrono::steady_clock::now();
              for (auto _ : state) {
                multiply(format, layer, batch);
                benchmark::ClobberMemory();
              }
              const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
              const double bytes =
                  static_cast<double>(state.iterations()) * static_cast<double>(code_bytes);
              state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code_bytes));
              state.counters["x_read"] = bytes / took.count() / limit;
            })
            ->UseRealTime();
      }
    }
  }
}

// Registered before main runs, so that the benchmark library's own main
// serves.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
