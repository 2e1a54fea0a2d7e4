// Speed of the three kernels beside the limits that judge them, on the same
// buffers in the same run. Every figure counts the bytes of the output
// written (items: output elements), so kernels and references compare
// directly; a kernel's input traffic comes on top (packing reads two bytes
// per byte written, int8 extraction one per four, int4 extraction one per
// eight).
//
// Names: <kernel>/<size>/<layout>/<who>, with <who> one of
//   library          the kernel in quantization_kernels.so
//   plain_scalar     the element loop, vectorizers off
//   plain_vectorized the element loop at -O3
//   fill_nonzero     memset of the output bytes with 0x5A
//   stream_fill      non-temporal stores over the output bytes
//   stream_copy      (packing) read 2T bytes, stream T bytes
// and <who>+read for the kernel followed by one read of the whole output,
// the way a host uses what it just converted.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "plain_loops.h"
#include "quantization_kernels.h"
#include "reference.h"
#include "references.h"

namespace {

constexpr size_t KiB = 1024, MiB = 1024 * KiB;
constexpr size_t kSlack = 4096;

// One pool for every benchmark, each using a prefix: room for the largest
// input (packing's 2T bytes) and output of the calls that have run, faulted
// in and filled. It grows only when a larger call starts, before its timed
// loop, so a filtered run allocates no more than it uses. The codes and
// scales come from one seeded sequence: every prefix holds the same values
// whatever the pool's size.
struct Pool {
  size_t out_capacity;
  int8_t *weight;
  unsigned char *out;
  float *scales;
};

void *allocate(size_t bytes) {
  void *memory = std::aligned_alloc(4096, bytes);
  if (memory == nullptr) std::abort();
  return memory;
}

const Pool &pool(size_t out_bytes) {
  static Pool p{};
  if (out_bytes <= p.out_capacity) return p;
  std::free(p.weight);
  std::free(p.out);
  std::free(p.scales);
  const size_t weight_bytes = 2 * out_bytes + kSlack;
  const size_t scales = out_bytes / 64 + 1;
  p.out_capacity = out_bytes;
  p.weight = static_cast<int8_t *>(allocate(weight_bytes));
  p.out = static_cast<unsigned char *>(allocate(out_bytes + kSlack));
  p.scales = static_cast<float *>(allocate(scales * sizeof(float)));
  std::mt19937_64 codes(1);
  auto *words = reinterpret_cast<uint64_t *>(p.weight);
  for (size_t k = 0; k < weight_bytes / 8; ++k) words[k] = codes();
  std::mt19937_64 scale_values(2);
  for (size_t i = 0; i < scales; ++i) {
    p.scales[i] = static_cast<float>(scale_values() % 1000 + 1) / 4096.0f;
  }
  std::memset(p.out, 0, out_bytes + kSlack);
  return p;
}

// The row length of the shapes used here (the 64 MiB shapes are 8192 x 8192,
// 4096 x 4096 and 4096 x 2048).
int32_t row_length(Kernel kernel) {
  return kernel == Kernel::compress_int4 ? 8192 : kernel == Kernel::extract_int8 ? 4096 : 2048;
}

enum class Layout { aligned, odd_rows, misaligned };

const char *name(Layout layout) {
  switch (layout) {
    case Layout::aligned: return "aligned";
    case Layout::odd_rows: return "odd_rows";
    case Layout::misaligned: return "misaligned";
  }
  return "";
}

// One call's place in the pool and its sizes.
struct Call {
  Kernel kernel;
  size_t shift;  // codes moved by this many bytes, the output by as many elements
  int32_t n;
  int32_t m;
  size_t out_bytes;
  size_t elements;
};

struct Buffers {
  const int8_t *weight;
  const float *scales;
  void *out;
};

size_t element_bytes(Kernel kernel) {
  return kernel == Kernel::compress_int4 ? 1 : sizeof(float);
}

// The call's buffers, growing the pool first if it is too small.
Buffers buffers(const Call &call) {
  const Pool &p = pool(call.out_bytes);
  return {p.weight + call.shift, p.scales, p.out + call.shift * element_bytes(call.kernel)};
}

// An output of about `bytes`: whole rows of the kernel's row length, or
// with odd_rows 3 bytes shorter (not a multiple of 16); misaligned moves the
// codes by 1 byte and the output by one element off 16-byte alignment.
Call make_call(Kernel kernel, size_t bytes, Layout layout) {
  int32_t m = row_length(kernel);
  const size_t rows = bytes / extents(kernel, 1, m).out_bytes;
  const auto n = static_cast<int32_t>(rows > 0 ? rows : 1);
  if (layout == Layout::odd_rows) m -= 3;
  const size_t shift = layout == Layout::misaligned ? 1 : 0;
  const size_t out_bytes = extents(kernel, n, m).out_bytes;
  return {kernel, shift, n, m, out_bytes, out_bytes / element_bytes(kernel)};
}

struct Implementation {
  const char *who;
  KernelSet kernels;
};

const Implementation kImplementations[] = {
    {"library",
     {compress_int4_weight, extract_int8_weight_to_float, extract_int4_weight_to_float}},
    {"plain_scalar", {plain_scalar::compress_int4, plain_scalar::extract_int8,
                      plain_scalar::extract_int4}},
    {"plain_vectorized", {plain_vectorized::compress_int4, plain_vectorized::extract_int8,
                          plain_vectorized::extract_int4}},
};

void run(const Implementation &impl, const Call &c, const Buffers &b) {
  run_kernel(impl.kernels, c.kernel, b.weight, b.scales, b.out, c.n, c.m);
}

// Reads every output byte once, as a host consuming the result would.
uint64_t read_back(const void *out, size_t bytes) {
  const auto *words = static_cast<const uint64_t *>(out);
  uint64_t sum = 0;
  for (size_t k = 0; k < bytes / 8; ++k) sum += words[k];
  return sum;
}

// Registers `body` as one benchmark; rates count the call's output.
void add(const std::string &name, const Call &call, std::function<void(const Buffers &)> body) {
  benchmark::RegisterBenchmark(name.c_str(), [call, body](benchmark::State &state) {
    const Buffers b = buffers(call);
    for (auto _ : state) {
      body(b);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(call.out_bytes));
    state.SetItemsProcessed(state.iterations() * int64_t(call.elements));
  })->UseRealTime();
}

std::string size_label(size_t bytes) {
  return bytes >= MiB ? std::to_string(bytes / MiB) + "MiB" : std::to_string(bytes / KiB) + "KiB";
}

void register_all() {
  const size_t sizes[] = {16 * KiB, 512 * KiB, 8 * MiB, 64 * MiB, 256 * MiB};
  const size_t read_back_sizes[] = {1 * MiB, 2 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB,
                                    64 * MiB};
  for (Kernel kernel : {Kernel::extract_int8, Kernel::extract_int4, Kernel::compress_int4}) {
    for (size_t size : sizes) {
      const std::string prefix = kernel_name(kernel) + "/" + size_label(size) + "/";
      for (Layout layout : {Layout::aligned, Layout::odd_rows, Layout::misaligned}) {
        const Call call = make_call(kernel, size, layout);
        for (const Implementation &impl : kImplementations) {
          add(prefix + name(layout) + "/" + impl.who, call,
              [call, &impl](const Buffers &b) { run(impl, call, b); });
        }
      }
      const Call call = make_call(kernel, size, Layout::aligned);
      add(prefix + "aligned/fill_nonzero", call,
          [call](const Buffers &b) { fill_nonzero(b.out, call.out_bytes); });
#if defined(QK_HAVE_STREAMING_REFERENCES)
      add(prefix + "aligned/stream_fill", call,
          [call](const Buffers &b) { stream_fill(b.out, call.out_bytes); });
      if (kernel == Kernel::compress_int4) {
        add(prefix + "aligned/stream_copy", call,
            [call](const Buffers &b) {
              stream_read_two_write_one(b.weight, b.out, call.out_bytes);
            });
      }
#endif
    }
    for (size_t size : read_back_sizes) {
      const Call call = make_call(kernel, size, Layout::aligned);
      const std::string prefix = kernel_name(kernel) + "/" + size_label(size) + "/aligned/";
      for (const Implementation *impl : {&kImplementations[0], &kImplementations[2]}) {
        add(prefix + impl->who + "+read", call, [call, impl](const Buffers &b) {
          run(*impl, call, b);
          benchmark::DoNotOptimize(read_back(b.out, call.out_bytes));
        });
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
