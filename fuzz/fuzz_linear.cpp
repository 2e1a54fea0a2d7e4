// Fuzzes qk_linear, the layer library's call, against its definition: the
// plain row loops for the fused way, and for the tile way the plain
// extraction followed by CBLAS products of this file's own, given as the
// host's BLAS. The input chooses the sizes (negative ones too), the bits,
// the thread count, null buffers, an output sharing memory with one input,
// the BLAS and its fused batches, the floating-point settings and the data.
// A refused call must return the status its arguments earn and change
// nothing; an accepted one must give the definition's bits, the same bits
// and exception flags on one thread, and change nothing but out.
//
// Input, little-endian, missing bytes read as zero:
//   int16 batch, n, k       folded to at most 8, 64 and 300 when none is
//                           negative
//   u8 bits                 0x80 and above: that value (refused unless 4
//                           or 8); else bit 0 picks int4 over int8
//   int8 threads            folded to at most 16 when not negative
//   u8 nulls                bits 0-4: x, weight, scales, bias, out is null
//                           (bit 3 clear and bit 5 set: no bias)
//   u8 placement            0 separate; 1-4 out shares one buffer with x,
//                           weight, scales or bias
//   int16 delta             where that input starts relative to out, in floats
//   u8 blas                 0 none, 1 32-bit integers, 2 64-bit; bits 4-7
//                           the largest fused batch (none below 1)
//   u8 settings             bits 0-1 rounding mode, bit 2 flush-to-zero
//   rest                    x, the scales, the bias (floats), then the
//                           codes, repeated to fill their buffers

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "fuzz_input.h"
#include "linear_call.h"
#include "reference.h"

// The plain row loops, built into a namespace of their own.
#define quantization_kernels_linear linear_rows_reference
#include "linear_rows.h"
#undef quantization_kernels_linear

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "qk_linear: %s\n", what);
  std::abort();
}

// The CBLAS products, each sum in ascending order as the reference takes it.
void dot(const float *a, const float *b, int64_t k, float *result) {
  float sum = 0.0f;
  for (int64_t p = 0; p < k; ++p) sum += a[p] * b[p];
  *result = sum;
}

enum { kRowMajor = 101, kNoTranspose = 111, kTranspose = 112 };

template <typename Integer>
void sgemm(int order, int transpose_a, int transpose_b, Integer m, Integer n, Integer k,
           float alpha, const float *a, Integer lda, const float *b, Integer ldb, float beta,
           float *c, Integer ldc) {
  if (order != kRowMajor || transpose_a != kNoTranspose || transpose_b != kTranspose ||
      alpha != 1.0f || beta != 0.0f || lda < k || ldb < k || ldc < n) {
    fail("sgemm called with arguments the layer never passes");
  }
  for (Integer i = 0; i < m; ++i) {
    for (Integer j = 0; j < n; ++j) dot(a + i * lda, b + j * ldb, k, &c[i * ldc + j]);
  }
}

template <typename Integer>
void sgemv(int order, int transpose, Integer m, Integer n, float alpha, const float *a,
           Integer lda, const float *x, Integer incx, float beta, float *y, Integer incy) {
  if (order != kRowMajor || transpose != kNoTranspose || alpha != 1.0f || beta != 0.0f ||
      lda < n || incx != 1 || incy != 1) {
    fail("sgemv called with arguments the layer never passes");
  }
  for (Integer i = 0; i < m; ++i) dot(a + i * lda, x, n, &y[i]);
}

bool overlap(const void *a, int64_t a_bytes, const void *b, int64_t b_bytes) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return a_bytes > 0 && b_bytes > 0 &&
         (x <= y ? y - x < uint64_t(a_bytes) : x - y < uint64_t(b_bytes));
}

// The status the header promises for `call` (its sizes are small).
qk_linear_status expected_status(const LinearCall &call) {
  if (call.bits != 4 && call.bits != 8) return QK_LINEAR_INVALID_BITS;
  if (call.batch < 0 || call.n < 0 || call.k < 0 || (call.bits == 4 && call.k % 2 != 0)) {
    return QK_LINEAR_INVALID_SIZE;
  }
  if (call.threads < 0) return QK_LINEAR_INVALID_THREADS;
  const int64_t row_bytes = call.bits == 8 ? call.k : call.k / 2;
  const int64_t out_bytes = call.batch * call.n * 4;
  const struct {
    const void *data;
    int64_t bytes;
  } inputs[] = {{call.x, call.batch * call.k * 4},
                {call.weight, call.n * row_bytes},
                {call.scale_list, call.n * 4},
                {call.bias, call.bias != nullptr ? call.n * 4 : 0}};
  if (call.out == nullptr && out_bytes != 0) return QK_LINEAR_NULL_POINTER;
  for (int b = 0; b < 3; ++b) {
    if (inputs[b].data == nullptr && inputs[b].bytes != 0) return QK_LINEAR_NULL_POINTER;
  }
  for (const auto &input : inputs) {
    if (overlap(call.out, out_bytes, input.data, input.bytes)) return QK_LINEAR_OVERLAP;
  }
  return QK_LINEAR_OK;
}

// out by the definition, from copies of the inputs.
std::vector<float> expected_out(const LinearCall &call, bool tiles) {
  std::vector<float> out(size_t(call.batch * call.n));
  const int64_t row_bytes = call.bits == 8 ? call.k : call.k / 2;
  const std::vector<float> x(call.x, call.x + call.batch * call.k);
  const std::vector<int8_t> weight(call.weight, call.weight + call.n * row_bytes);
  const std::vector<float> scales(call.scale_list, call.scale_list + call.n);
  std::vector<float> bias;
  if (call.bias != nullptr) bias.assign(call.bias, call.bias + call.n);
  if (call.k == 0) {
    for (int64_t e = 0; e < call.batch * call.n; ++e) {
      out[size_t(e)] = bias.empty() ? 0.0f : bias[size_t(e % call.n)] + 0.0f;
    }
  } else if (tiles) {
    std::vector<float> w(size_t(call.n * call.k));
    (call.bits == 8 ? reference::extract_int8 : reference::extract_int4)(
        weight.data(), scales.data(), w.data(), int32_t(call.n), int32_t(row_bytes));
    for (int64_t r = 0; r < call.batch; ++r) {
      for (int64_t i = 0; i < call.n; ++i) {
        float &value = out[size_t(r * call.n + i)];
        dot(x.data() + r * call.k, w.data() + i * call.k, call.k, &value);
        if (!bias.empty()) value += bias[size_t(i)];
      }
    }
  } else {
    // The int4 kernels take x laid out for them, as the layer lays it out.
    namespace rows = linear_rows_reference;
    std::vector<float> int4_x;
    if (call.bits == 4) {
      int4_x.resize(size_t(call.batch * rows::int4_x_row_floats(call.k)));
      rows::prepare_int4_x(x.data(), int4_x.data(), call.batch, call.k);
    }
    (call.bits == 8 ? rows::multiply_int8_rows : rows::multiply_int4_rows)(
        weight.data(), scales.data(), bias.empty() ? nullptr : bias.data(),
        call.bits == 8 ? x.data() : int4_x.data(), out.data(), call.batch, call.n, call.k, 0,
        call.n);
  }
  return out;
}

bool same_floats(const float *a, const float *b, int64_t count) {
  for (int64_t e = 0; e < count; ++e) {
    const bool both_nan = std::isnan(a[e]) && std::isnan(b[e]);
    if (!both_nan && std::memcmp(&a[e], &b[e], sizeof(float)) != 0) return false;
  }
  return true;
}

// The input's rounding mode and flush-to-zero setting while it lives.
class Settings {
 public:
  explicit Settings(uint8_t byte) { set(byte); }
  ~Settings() { set(0); }
  Settings(const Settings &) = delete;
  Settings &operator=(const Settings &) = delete;

 private:
  static void set(uint8_t byte) {
    static const int kModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    std::fesetround(kModes[byte & 3]);
#if defined(__SSE2__)
    _mm_setcsr((_mm_getcsr() & ~0x8040u) | (byte & 4 ? 0x8040u : 0u));
#endif
    std::feclearexcept(FE_ALL_EXCEPT);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t data_size) {
  Input input(data, data_size);
  int64_t batch = input.take<int16_t>(), n = input.take<int16_t>(), k = input.take<int16_t>();
  if (batch >= 0 && n >= 0 && k >= 0) {
    batch %= 9;
    n %= 65;
    k %= 301;
  }
  const uint8_t bits_byte = input.take<uint8_t>();
  const int bits = bits_byte >= 0x80 ? bits_byte : bits_byte & 1 ? 4 : 8;
  int64_t threads = input.take<int8_t>();
  if (threads > 0) threads %= 17;
  const uint8_t nulls = input.take<uint8_t>();
  const uint8_t placement = input.take<uint8_t>() % 5;
  const int64_t delta = input.take<int16_t>();
  const uint8_t blas = input.take<uint8_t>();
  const uint8_t settings = input.take<uint8_t>();

  // Buffers for the sizes, or for small ones where a size is negative, so
  // that refused calls have memory to point at too.
  const size_t rows = size_t(std::min<int64_t>(std::abs(batch), 8));
  const size_t features = size_t(std::min<int64_t>(std::abs(n), 64));
  const size_t columns = size_t(std::min<int64_t>(std::abs(k), 300));
  std::vector<float> x = input.repeated<float>(rows * columns);
  std::vector<float> scales = input.repeated<float>(features);
  std::vector<float> bias = input.repeated<float>(features);
  std::vector<int8_t> weight =
      input.repeated<int8_t>(features * (bits == 4 ? columns / 2 : columns));
  std::vector<float> out(rows * features, -7.0f);

  LinearCall call = {x.data(), weight.data(), scales.data(), bias.data(), out.data(),
               batch,    n,             k,             bits,        threads};
  // out and one input in one buffer, the input `delta` floats after out.
  std::vector<float> shared;
  if (placement != 0 && !out.empty()) {
    const size_t input_floats = placement == 1   ? x.size()
                                : placement == 2 ? (weight.size() + 3) / 4
                                : placement == 3 ? scales.size()
                                                 : bias.size();
    const int64_t lowest = -int64_t(input_floats) - 1;
    const int64_t steps = int64_t(input_floats + out.size()) + 3;
    const int64_t start = lowest + (delta % steps + steps) % steps;
    const size_t out_at = size_t(std::max<int64_t>(0, -start));
    const size_t input_at = size_t(std::max<int64_t>(0, start));
    shared.assign(std::max(out_at + out.size(), input_at + input_floats), -7.0f);
    call.out = shared.data() + out_at;
    float *moved = shared.data() + input_at;
    switch (placement) {
      case 1: std::copy(x.begin(), x.end(), moved); call.x = moved; break;
      case 2:
        if (!weight.empty()) std::memcpy(moved, weight.data(), weight.size());
        call.weight = reinterpret_cast<const int8_t *>(moved);
        break;
      case 3: std::copy(scales.begin(), scales.end(), moved); call.scale_list = moved; break;
      default: std::copy(bias.begin(), bias.end(), moved); call.bias = moved; break;
    }
  }
  if (nulls & 1) call.x = nullptr;
  if (nulls & 2) call.weight = nullptr;
  if (nulls & 4) call.scale_list = nullptr;
  if ((nulls & 8) || (nulls & 32)) call.bias = nullptr;
  if (nulls & 16) call.out = nullptr;

  const int64_t largest_fused = blas >> 4;
  const int integer_bits = (blas & 3) == 1 ? 32 : (blas & 3) == 2 ? 64 : 0;
  if (integer_bits == 32) {
    qk_linear_use_blas32(sgemm<int32_t>, sgemv<int32_t>);
  } else if (integer_bits == 64) {
    qk_linear_use_blas64(sgemm<int64_t>, sgemv<int64_t>);
  } else {
    qk_linear_use_blas32(nullptr, nullptr);
  }
  for (int b : {4, 8}) qk_linear_set_fused_batches(b, 1, largest_fused);

  const qk_linear_status wanted = expected_status(call);
  const Settings under(settings);
  std::vector<float> expected;
  if (wanted == QK_LINEAR_OK) {
    expected = expected_out(call, integer_bits != 0 && (batch < 1 || batch > largest_fused));
  }
  // Where out lies among the buffers, so that its bytes, and no others, may
  // change.
  float *out_start = call.out != nullptr ? call.out : out.data();
  const bool out_in_shared = out_start != out.data();
  const size_t out_at = out_in_shared ? size_t(out_start - shared.data()) : 0;
  const size_t out_end = out_at + out.size();
  std::vector<float> *const buffers[] = {&x, &scales, &bias, &shared, &out};
  std::vector<std::vector<float>> before;
  for (const std::vector<float> *buffer : buffers) before.push_back(*buffer);
  const std::vector<int8_t> weight_before = weight;

  std::feclearexcept(FE_ALL_EXCEPT);
  const qk_linear_status status = call.run(threads);
  const int flags = std::fetestexcept(FE_ALL_EXCEPT);
  if (status != wanted) fail("the wrong status");
  const bool accepted = status == QK_LINEAR_OK;
  if (accepted && !same_floats(call.out, expected.data(), batch * n)) {
    fail("out differs from the definition");
  }
  // Bytes outside out, and out itself after a refusal, are as they were.
  if (weight != weight_before) fail("the weight changed");
  for (size_t b = 0; b < 5; ++b) {
    const std::vector<float> &now = *buffers[b];
    const bool holds_out = b == 4 ? !out_in_shared : b == 3 && out_in_shared;
    const size_t from = b == 4 ? 0 : out_at, to = b == 4 ? out.size() : out_end;
    for (size_t e = 0; e < now.size(); ++e) {
      const bool in_out = holds_out && e >= from && e < to;
      if ((!accepted || !in_out) &&
          std::memcmp(&now[e], &before[b][e], sizeof(float)) != 0) {
        fail(accepted ? "a call wrote outside out" : "a refused call wrote to memory");
      }
    }
  }
  if (accepted && threads != 1) {
    const std::vector<float> first(call.out, call.out + batch * n);
    std::feclearexcept(FE_ALL_EXCEPT);
    if (call.run(1) != QK_LINEAR_OK) fail("one thread refused what several took");
    if (std::fetestexcept(FE_ALL_EXCEPT) != flags) fail("other flags than on one thread");
    if (!same_floats(call.out, first.data(), batch * n)) fail("other bits than on one thread");
  }
  return 0;
}
