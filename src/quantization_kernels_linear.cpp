// The quantized linear layer (see quantization_kernels_linear.h): argument
// checks, and the choice between the fused row kernels and converted tiles
// multiplied by the host's BLAS, both run on the kept worker threads of
// thread_pool.h.
//
// The kernels come from the shared sources compiled into this file's
// library (quantization_kernels.cpp for the tiles' conversion,
// linear_rows.cpp for the fused kernels), so the layer never loads the
// kernel library, and each variant of it has the same block forms as that
// variant of the kernels.

#include "quantization_kernels_linear.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "linear_rows.h"
#include "linear_rows_int8_activations.h"
#include "quantization_kernels.h"
#include "thread_pool.h"
// Which block forms the build's fused kernels have, for their measured
// batches below; after the standard headers, as it leaves out _mm_malloc.
#include "blocks/select.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// ---- The host's BLAS -----------------------------------------------------------

enum CblasValues { kRowMajor = 101, kNoTranspose = 111, kTranspose = 112 };

struct Blas {
  qk_linear_sgemm32 sgemm32 = nullptr;
  qk_linear_sgemv32 sgemv32 = nullptr;
  qk_linear_sgemm64 sgemm64 = nullptr;
  qk_linear_sgemv64 sgemv64 = nullptr;

  bool given() const { return sgemm32 != nullptr || sgemm64 != nullptr; }
  int integer_bits() const { return sgemm64 != nullptr ? 64 : 32; }
};

// The batches that take the fused kernels while a BLAS is given: the range
// measured for the build's block forms (blocks/select.h).
struct FusedBatches : qk_blocks::FusedBatches {
  bool contains(int64_t batch) const { return smallest <= batch && batch <= largest; }
};

// What the host chose, copied by each call: its BLAS and, for int4 and
// int8, the batches that take the fused kernels.
struct Choices {
  Blas blas;
  FusedBatches fused[2] = {{qk_blocks::isa::kFusedBatches[0]}, {qk_blocks::isa::kFusedBatches[1]}};
};

std::mutex choices_mutex;
Choices host_choices;

#if !defined(_WIN32)
// Held across fork, so that a child never inherits it locked by a thread
// it does not have.
[[maybe_unused]] const int choices_kept_over_fork = pthread_atfork(
    [] { choices_mutex.lock(); }, [] { choices_mutex.unlock(); },
    [] { choices_mutex.unlock(); });
#endif

Choices current_choices() {
  std::lock_guard<std::mutex> lock(choices_mutex);
  return host_choices;
}

// The index of `bits` in Choices::fused, or -1.
int bits_index(int bits) { return bits == 4 ? 0 : bits == 8 ? 1 : -1; }

// Makes sgemm and sgemv, stored in the given fields, the host's BLAS.
template <typename Sgemm, typename Sgemv>
qk_linear_status use_blas(Sgemm sgemm, Sgemv sgemv, Sgemm Blas::*sgemm_field,
                          Sgemv Blas::*sgemv_field) {
  if ((sgemm == nullptr) != (sgemv == nullptr)) return QK_LINEAR_INVALID_BLAS;
  Blas blas;
  blas.*sgemm_field = sgemm;
  blas.*sgemv_field = sgemv;
  std::lock_guard<std::mutex> lock(choices_mutex);
  host_choices.blas = blas;
  return QK_LINEAR_OK;
}

// ---- The two ways ------------------------------------------------------------------

struct Layer {
  const float *x;
  const int8_t *weight;
  const float *scale_list;
  const float *bias;
  float *out;
  int64_t batch, n, k;
  int bits;

  int64_t row_bytes() const { return bits == 8 ? k : k / 2; }
};

// Rows of a fused block: about this many bytes of codes, which stay in the
// first-level cache while every row of x passes over them, but at least as
// many rows as the row kernels take at once for one row of x, their
// independent sums (long rows made blocks of one or two).
constexpr int64_t kFusedBlockBytes = 16 << 10;
constexpr int64_t kMinFusedBlockRows = 8;

// A row kernel of the layer's for one width, taking x as `X`.
template <typename X>
using RowKernel = void (*)(const int8_t *weight, const float *scale_list, const float *bias, X x,
                           float *out, int64_t batch, int64_t n, int64_t k, int64_t first_row,
                           int64_t end_row);

// Blocks of output rows, each computed by the row kernel of the layer's width
// on x as those kernels take it, made once for every thread's blocks.
template <typename X, RowKernel<X> Int8Rows, RowKernel<X> Int4Rows>
class RowsWork final : public thread_pool::Work {
 public:
  RowsWork(const Layer &layer, X x, int64_t rows_per_block)
      : Work((layer.n + rows_per_block - 1) / rows_per_block),
        layer_(layer),
        x_(x),
        rows_per_block_(rows_per_block) {}

 private:
  void run_block(int64_t block) override {
    const int64_t first = block * rows_per_block_;
    const int64_t end = std::min(first + rows_per_block_, layer_.n);
    (layer_.bits == 8 ? Int8Rows : Int4Rows)(layer_.weight, layer_.scale_list, layer_.bias, x_,
                                             layer_.out, layer_.batch, layer_.n, layer_.k, first,
                                             end);
  }

  const Layer &layer_;
  X x_;
  const int64_t rows_per_block_;
};

// `x` is the layer's, or for int4 its x as the row kernels lay it out.
using FusedWork = RowsWork<const float *, quantization_kernels_linear::multiply_int8_rows,
                           quantization_kernels_linear::multiply_int4_rows>;

// Tiles, chosen by measurement on a machine with 1 MiB of L2 per core and
// OpenBLAS. For one row of x, kTileBytes of floats: a tile stays in its
// core's L2 between being converted and being multiplied even with every
// core at work (2 MiB tiles ran faster on one thread, but much slower on
// all cores). For more rows, as many rows as keep each product within
// kSmallProduct multiply-adds, which some BLAS kernels multiply without
// packing either side first, if that still leaves kMinSmallTileRows; else
// kLargeTileBytes. Every other product packs x afresh, which a tile of a
// few rows repeats for little work: thinner tiles ran several times slower
// on the kernels that pack, and faster only on those that do not, which
// run on AVX-512 processors, whose build takes those batches fused.
constexpr int64_t kTileBytes = 512 << 10;
constexpr int64_t kSmallProduct = 1 << 19;
constexpr int64_t kMinSmallTileRows = 32;
constexpr int64_t kLargeTileBytes = 1 << 20;

int64_t tile_rows(int64_t batch, int64_t k) {
  int64_t rows = kTileBytes / (4 * k);
  if (batch > 1) {
    const int64_t small_rows = kSmallProduct / (batch * k);
    rows = small_rows >= kMinSmallTileRows ? std::min(rows, small_rows)
                                           : kLargeTileBytes / (4 * k);
  }
  return std::max<int64_t>(1, rows);
}

// A thread's scratch tile, kept for its next calls: a new one costs the
// faults of first touching its pages, several times the work of a tile.
// Tiles start on a cache line, so that every tile of every call is laid
// out alike and the BLAS takes the same path, and gives the same bits.
class Scratch {
 public:
  float *floats(int64_t count) {
    constexpr size_t kAlignment = 64 / sizeof(float);
    const size_t wanted = static_cast<size_t>(count) + kAlignment;
    if (storage_.size() < wanted) storage_.resize(wanted);  // may throw
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    return storage_.data() + (-address / sizeof(float)) % kAlignment;
  }

 private:
  std::vector<float> storage_;
};

thread_local Scratch thread_scratch;

// The x that FusedWork takes, in the calling thread's scratch for int4, or
// null without the memory for it.
const float *fused_x(const Layer &layer) noexcept {
  if (layer.bits == 8) return layer.x;
  try {
    float *prepared = thread_scratch.floats(
        layer.batch * quantization_kernels_linear::int4_x_row_floats(layer.k));
    quantization_kernels_linear::prepare_int4_x(layer.x, prepared, layer.batch, layer.k);
    return prepared;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

class TileWork final : public thread_pool::Work {
 public:
  TileWork(const Layer &layer, const Blas &blas, int64_t rows_per_tile)
      : Work((layer.n + rows_per_tile - 1) / rows_per_tile),
        layer_(layer),
        blas_(blas),
        rows_per_tile_(rows_per_tile) {}

  // The calling thread's scratch, before anything is written.
  bool prepare_caller() noexcept {
    try {
      thread_scratch.floats(rows_per_tile_ * layer_.k);
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  }

  bool prepare_worker() noexcept override { return prepare_caller(); }

 private:
  void run_block(int64_t tile) override {
    const int64_t start = tile * rows_per_tile_;
    const int64_t rows = std::min(rows_per_tile_, layer_.n - start);
    float *scratch = thread_scratch.floats(rows_per_tile_ * layer_.k);
    (layer_.bits == 8 ? extract_int8_weight_to_float : extract_int4_weight_to_float)(
        layer_.weight + start * layer_.row_bytes(), layer_.scale_list + start, scratch,
        static_cast<int32_t>(rows), static_cast<int32_t>(layer_.row_bytes()));
    float *out = layer_.out + start;
    if (blas_.integer_bits() == 64) {
      multiply<int64_t>(blas_.sgemm64, blas_.sgemv64, scratch, rows, out);
    } else {
      multiply<int32_t>(blas_.sgemm32, blas_.sgemv32, scratch, rows, out);
    }
    // While the tile's results are still in cache; a float addition, so the
    // same bits as adding the bias to the whole result afterwards.
    if (layer_.bias != nullptr) {
      for (int64_t row = 0; row < layer_.batch; ++row) {
        float *results = out + row * layer_.n;
        for (int64_t column = 0; column < rows; ++column) {
          results[column] += layer_.bias[start + column];
        }
      }
    }
  }

  // out[:, start:start + rows] = x @ tile.T. One row of x takes the
  // matrix-vector product, as numpy's matmul does for it.
  template <typename Integer, typename Sgemm, typename Sgemv>
  void multiply(Sgemm sgemm, Sgemv sgemv, const float *tile, int64_t rows, float *out) const {
    const auto k = static_cast<Integer>(layer_.k);
    if (layer_.batch == 1) {
      sgemv(kRowMajor, kNoTranspose, static_cast<Integer>(rows), k, 1.0f, tile, k, layer_.x, 1,
            0.0f, out, 1);
    } else {
      sgemm(kRowMajor, kNoTranspose, kTranspose, static_cast<Integer>(layer_.batch),
            static_cast<Integer>(rows), k, 1.0f, layer_.x, k, tile, k, 0.0f, out,
            static_cast<Integer>(layer_.n));
    }
  }

  const Layer &layer_;
  const Blas blas_;
  const int64_t rows_per_tile_;
};

// Whether the tiles can be multiplied by `blas`: every size within its
// integers, and a row's bytes within the conversion's.
bool blas_can_multiply(const Blas &blas, const Layer &layer) {
  const int64_t largest = std::max({layer.batch, layer.n, layer.k});
  const bool within_blas =
      blas.integer_bits() == 64 || largest <= std::numeric_limits<int32_t>::max();
  return within_blas && layer.row_bytes() <= std::numeric_limits<int32_t>::max();
}

// Whether a checked, nonempty call of `layer` takes the tiles and the BLAS.
bool takes_tiles(const Choices &choices, const Layer &layer) {
  return choices.blas.given() && !choices.fused[bits_index(layer.bits)].contains(layer.batch) &&
         blas_can_multiply(choices.blas, layer);
}

// ---- Argument checks -------------------------------------------------------------

// A buffer's byte range, for the overlap check; empty ones overlap nothing.
struct Range {
  uintptr_t start, end;
  bool overlaps(const Range &other) const {
    return start < end && other.start < other.end && start < other.end && other.start < end;
  }
};

// The byte count of `count` elements of `size` bytes at `data`, or false
// where it exceeds int64_t or the address space.
bool byte_range(const void *data, int64_t count, int64_t size, Range &range) {
  if (count > std::numeric_limits<int64_t>::max() / size) return false;
  const auto bytes = static_cast<uint64_t>(count * size);
  const auto start = reinterpret_cast<uintptr_t>(data);
  if (bytes > std::numeric_limits<uintptr_t>::max() - start) return false;
  range = {start, start + static_cast<uintptr_t>(bytes)};
  return true;
}

qk_linear_status check(const Layer &layer, int64_t threads) {
  if (layer.bits != 4 && layer.bits != 8) return QK_LINEAR_INVALID_BITS;
  if (layer.batch < 0 || layer.n < 0 || layer.k < 0 || (layer.bits == 4 && layer.k % 2 != 0)) {
    return QK_LINEAR_INVALID_SIZE;
  }
  if (threads < 0) return QK_LINEAR_INVALID_THREADS;
  int64_t x_floats = 0, weight_bytes = 0, out_floats = 0;
  if (__builtin_mul_overflow(layer.batch, layer.k, &x_floats) ||
      __builtin_mul_overflow(layer.n, layer.row_bytes(), &weight_bytes) ||
      __builtin_mul_overflow(layer.batch, layer.n, &out_floats)) {
    return QK_LINEAR_TOO_LARGE;
  }
  const struct {
    const void *data;
    int64_t count, size;
  } buffers[] = {{layer.out, out_floats, 4},  {layer.x, x_floats, 4},
                 {layer.weight, weight_bytes, 1}, {layer.scale_list, layer.n, 4},
                 {layer.bias, layer.bias != nullptr ? layer.n : 0, 4}};
  Range ranges[5];
  for (size_t b = 0; b < 5; ++b) {
    if (buffers[b].data == nullptr && buffers[b].count != 0 && b != 4) {
      return QK_LINEAR_NULL_POINTER;
    }
    if (!byte_range(buffers[b].data, buffers[b].count, buffers[b].size, ranges[b])) {
      return QK_LINEAR_TOO_LARGE;
    }
  }
  // Only the output that will be written matters: with no output elements
  // nothing is read either.
  if (out_floats != 0) {
    for (size_t b = 1; b < 5; ++b) {
      if (ranges[0].overlaps(ranges[b])) return QK_LINEAR_OVERLAP;
    }
  }
  return QK_LINEAR_OK;
}

// ---- Reading, for the benchmark's limit ------------------------------------------

constexpr int64_t kReadBlockBytes = 256 << 10;

class ReadWork final : public thread_pool::Work {
 public:
  ReadWork(const unsigned char *data, int64_t bytes)
      : Work((bytes + kReadBlockBytes - 1) / kReadBlockBytes), data_(data), bytes_(bytes) {}

  uint64_t folded() const { return folded_.load(); }

 private:
#if defined(__GNUC__)
  // The compiler's widest vectors for the build's baseline.
  typedef uint64_t Vector __attribute__((vector_size(64)));
#else
  typedef uint64_t Vector;
#endif

  void run_block(int64_t block) override {
    const int64_t start = block * kReadBlockBytes;
    const int64_t end = std::min(start + kReadBlockBytes, bytes_);
    Vector lanes[4] = {};
    int64_t at = start;
    for (; at + 4 * int64_t{sizeof(Vector)} <= end; at += 4 * int64_t{sizeof(Vector)}) {
      for (int v = 0; v < 4; ++v) {
        Vector loaded;
        std::memcpy(&loaded, data_ + at + v * int64_t{sizeof(Vector)}, sizeof loaded);
        lanes[v] ^= loaded;
      }
    }
    uint64_t folded = 0;
    for (const Vector &lane : lanes) {
      uint64_t words[sizeof(Vector) / 8];
      std::memcpy(words, &lane, sizeof words);
      for (uint64_t word : words) folded ^= word;
    }
    for (; at < end; ++at) folded ^= data_[at];
    folded_.fetch_xor(folded, std::memory_order_relaxed);
  }

  const unsigned char *data_;
  const int64_t bytes_;
  std::atomic<uint64_t> folded_{0};
};

// ---- int8 activations ------------------------------------------------------------

using quantization_kernels_linear::Activations;
using quantization_kernels_linear::ActivationOrder;

// x as codes, in the calling thread's scratch, kept for its next calls (a
// new one costs the faults of first touching its pages): the codes, then
// the scales, then the int4 offsets, each row's on whole cache lines.
class ActivationScratch {
 public:
  // False where it cannot be allocated.
  bool prepare(int64_t batch, int64_t k) noexcept {
    using quantization_kernels_linear::activation_blocks;
    using quantization_kernels_linear::activation_codes;
    using quantization_kernels_linear::activation_offsets;
    int64_t codes = 0, blocks = 0, offsets = 0, bytes = 0;
    if (__builtin_mul_overflow(batch, activation_codes(k), &codes) ||
        __builtin_mul_overflow(batch, activation_blocks(k), &blocks) ||
        __builtin_mul_overflow(batch, activation_offsets(k), &offsets) ||
        __builtin_add_overflow(codes, 4 * blocks + 4 * offsets + kAlignment, &bytes)) {
      return false;
    }
    try {
      if (storage_.size() < static_cast<size_t>(bytes)) storage_.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc &) {
      return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    auto *codes_at = reinterpret_cast<int8_t *>(storage_.data() + (-address % kAlignment));
    activations_ = {codes_at, reinterpret_cast<float *>(codes_at + codes),
                    reinterpret_cast<int32_t *>(codes_at + codes + 4 * blocks)};
    return true;
  }

  const Activations &activations() const { return activations_; }

 private:
  static constexpr int64_t kAlignment = 64;
  std::vector<unsigned char> storage_;
  Activations activations_{};
};

thread_local ActivationScratch activation_scratch;

// Rows of x in blocks of about this many columns.
constexpr int64_t kQuantizedColumns = 16 << 10;

ActivationOrder activation_order(const Layer &layer) {
  return layer.bits == 8 ? ActivationOrder::int8_weights : ActivationOrder::int4_weights;
}

class QuantizingWork final : public thread_pool::Work {
 public:
  QuantizingWork(const Layer &layer, const Activations &into, int64_t rows_per_block)
      : Work((layer.batch + rows_per_block - 1) / rows_per_block),
        layer_(layer),
        into_(into),
        rows_per_block_(rows_per_block) {}

 private:
  void run_block(int64_t block) override {
    const int64_t first = block * rows_per_block_;
    quantization_kernels_linear::quantize_activations(
        layer_.x, layer_.k, activation_order(layer_), into_, first,
        std::min(first + rows_per_block_, layer_.batch));
  }

  const Layer &layer_;
  const Activations &into_;
  const int64_t rows_per_block_;
};

using Int8ActivationsWork =
    RowsWork<const Activations &, quantization_kernels_linear::multiply_int8_rows_int8_activations,
             quantization_kernels_linear::multiply_int4_rows_int8_activations>;

}  // namespace

extern "C" {

QUANTIZATION_KERNELS_LINEAR_API int qk_linear_version(void) {
  return QK_LINEAR_VERSION(QK_VERSION_MAJOR, QK_VERSION_MINOR, QK_VERSION_PATCH);
}

QUANTIZATION_KERNELS_LINEAR_API const char *qk_linear_status_message(qk_linear_status status) {
  switch (status) {
    case QK_LINEAR_OK: return "success";
    case QK_LINEAR_INVALID_BITS: return "bits must be 4 or 8";
    case QK_LINEAR_INVALID_SIZE:
      return "sizes must be 0 or more, and k even for int4 (codes are stored in pairs)";
    case QK_LINEAR_NULL_POINTER: return "a buffer of nonzero size is a null pointer";
    case QK_LINEAR_OVERLAP: return "out overlaps an input";
    case QK_LINEAR_INVALID_THREADS: return "threads must be 0 (one per core) or more";
    case QK_LINEAR_TOO_LARGE: return "a buffer's size in bytes exceeds int64_t or the address space";
    case QK_LINEAR_OUT_OF_MEMORY: return "no memory for the calling thread's scratch";
    case QK_LINEAR_INVALID_BLAS: return "give both BLAS functions, or neither";
  }
  return "unknown status";
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear(
    const float *x, const int8_t *weight, const float *scale_list, const float *bias,
    float *out, int64_t batch, int64_t n, int64_t k, int bits, int64_t threads) {
  const Layer layer{x, weight, scale_list, bias, out, batch, n, k, bits};
  const qk_linear_status status = check(layer, threads);
  if (status != QK_LINEAR_OK || batch == 0 || n == 0) return status;
  if (k == 0) {
    // Empty sums: +0.0f, whatever the scale, as on both ways for k > 0.
    for (int64_t row = 0; row < batch; ++row) {
      for (int64_t i = 0; i < n; ++i) out[row * n + i] = bias != nullptr ? bias[i] + 0.0f : 0.0f;
    }
    return QK_LINEAR_OK;
  }
  const Choices choices = current_choices();
  if (takes_tiles(choices, layer)) {
    TileWork work(layer, choices.blas, tile_rows(batch, k));
    if (!work.prepare_caller()) return QK_LINEAR_OUT_OF_MEMORY;
    thread_pool::run(work, threads);
  } else {
    const float *rows_x = fused_x(layer);
    if (rows_x == nullptr) return QK_LINEAR_OUT_OF_MEMORY;
    FusedWork work(layer, rows_x,
                   std::max(kMinFusedBlockRows, kFusedBlockBytes / layer.row_bytes()));
    thread_pool::run(work, threads);
  }
  return QK_LINEAR_OK;
}

QUANTIZATION_KERNELS_LINEAR_API int qk_linear_uses_blas(int64_t batch, int64_t n, int64_t k,
                                                        int bits) {
  const Layer layer{nullptr, nullptr, nullptr, nullptr, nullptr, batch, n, k, bits};
  if (bits_index(bits) < 0 || batch <= 0 || n <= 0 || k <= 0 || (bits == 4 && k % 2)) return 0;
  return takes_tiles(current_choices(), layer) ? 1 : 0;
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_use_blas32(qk_linear_sgemm32 sgemm,
                                                                     qk_linear_sgemv32 sgemv) {
  return use_blas(sgemm, sgemv, &Blas::sgemm32, &Blas::sgemv32);
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_use_blas64(qk_linear_sgemm64 sgemm,
                                                                     qk_linear_sgemv64 sgemv) {
  return use_blas(sgemm, sgemv, &Blas::sgemm64, &Blas::sgemv64);
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_fused_batches(int bits,
                                                                        int64_t *smallest,
                                                                        int64_t *largest) {
  const int index = bits_index(bits);
  if (index < 0) return QK_LINEAR_INVALID_BITS;
  if (smallest == nullptr || largest == nullptr) return QK_LINEAR_NULL_POINTER;
  const FusedBatches fused = current_choices().fused[index];
  *smallest = fused.smallest;
  *largest = fused.largest;
  return QK_LINEAR_OK;
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_set_fused_batches(int bits,
                                                                            int64_t smallest,
                                                                            int64_t largest) {
  const int index = bits_index(bits);
  if (index < 0) return QK_LINEAR_INVALID_BITS;
  if (smallest < 0 || largest < 0) return QK_LINEAR_INVALID_SIZE;
  std::lock_guard<std::mutex> lock(choices_mutex);
  host_choices.fused[index] = {smallest, largest};
  return QK_LINEAR_OK;
}

QUANTIZATION_KERNELS_LINEAR_API qk_linear_status qk_linear_int8_activations(
    const float *x, const int8_t *weight, const float *scale_list, const float *bias,
    float *out, int64_t batch, int64_t n, int64_t k, int bits, int64_t threads) {
  const Layer layer{x, weight, scale_list, bias, out, batch, n, k, bits};
  const qk_linear_status status = check(layer, threads);
  if (status != QK_LINEAR_OK || batch == 0 || n == 0) return status;
  // Empty sums: no x to round, the same outputs as float activations.
  if (k == 0) return qk_linear(x, weight, scale_list, bias, out, batch, n, k, bits, threads);
  ActivationScratch &scratch = activation_scratch;
  if (!scratch.prepare(batch, k)) return QK_LINEAR_OUT_OF_MEMORY;
  QuantizingWork quantizing(layer, scratch.activations(),
                            std::max<int64_t>(1, kQuantizedColumns / k));
  thread_pool::run(quantizing, threads);
  const int64_t pass = quantization_kernels_linear::activation_rows_at_once(batch);
  Int8ActivationsWork work(
      layer, scratch.activations(),
      std::max<int64_t>(1, kFusedBlockBytes / layer.row_bytes() / pass) * pass);
  thread_pool::run(work, threads);
  return QK_LINEAR_OK;
}

QUANTIZATION_KERNELS_LINEAR_API uint64_t qk_linear_read(const void *data, int64_t bytes,
                                                       int64_t threads) {
  if (data == nullptr || bytes <= 0 || threads < 0) return 0;
  ReadWork work(static_cast<const unsigned char *>(data), bytes);
  thread_pool::run(work, threads);
  return work.folded();
}

}  // extern "C"
