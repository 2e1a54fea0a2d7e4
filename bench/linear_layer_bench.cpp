// The cost of a call of the layer library, threads included: int8 layers of
// 64 x 64 (one block of rows: always on the calling thread alone), 64 x 4096
// (16 blocks, little work per thread: mostly the threads' own cost) and
// 4096 x 4096, one row of x, on 1, 2 and 15 threads. `x_read` is the call's
// rate of codes over that of the library's read pass over the same codes on
// as many threads, timed right before each benchmark (best of five), so that
// the ratio holds on a loaded machine.
//
// Names: <n>x<k>/threads=<count>; each reports the time of one call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quantization_kernels_linear.h"

namespace {

struct Layer {
  Layer(int64_t rows, int64_t columns)
      : n(rows), k(columns), codes(size_t(n * k)), scales(size_t(n)), x(size_t(k)), out(size_t(n)) {
    std::mt19937 rng(1);
    for (auto &code : codes) code = static_cast<int8_t>(rng());
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    for (auto &s : scales) s = values(rng) / 64.0f;
    for (auto &v : x) v = values(rng);
  }
  int64_t n, k;
  std::vector<int8_t> codes;
  std::vector<float> scales, x, out;
};

double read_rate(const Layer &layer, int64_t threads) {
  const auto bytes = static_cast<int64_t>(layer.codes.size());
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qk_linear_read(layer.codes.data(), bytes, threads));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bytes) / took.count());
  }
  return best;
}

void register_all() {
  const struct {
    int64_t n, k;
  } shapes[] = {{64, 64}, {64, 4096}, {4096, 4096}};
  for (const auto &shape : shapes) {
    for (int64_t threads : {1, 2, 15}) {
      const std::string name = std::to_string(shape.n) + "x" + std::to_string(shape.k) +
                               "/threads=" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), [shape, threads](benchmark::State &state) {
        Layer layer(shape.n, shape.k);
        const double limit = read_rate(layer, threads);
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
          const qk_linear_status status =
              qk_linear(layer.x.data(), layer.codes.data(), layer.scales.data(), nullptr,
                        layer.out.data(), 1, layer.n, layer.k, 8, threads);
          if (status != QK_LINEAR_OK) state.SkipWithError(qk_linear_status_message(status));
          benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double bytes = static_cast<double>(state.iterations()) *
                             static_cast<double>(layer.codes.size());
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(layer.codes.size()));
        state.counters["x_read"] = bytes / took.count() / limit;
      })->UseRealTime();
    }
  }
}

// Registered before main runs, so that the benchmark library's own main
// serves.
const bool kRegistered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
