// The layer library as a host calls it. Its tile way multiplies with CBLAS
// products of this file's own, given as the host's BLAS: they check every
// argument they get against the CBLAS rules and the layer, and record for
// each tile which thread multiplied it, when and under which floating-point
// settings. Its fused way is judged against one call of the plain row
// loops over the whole layer, on one thread.
//
// The products add no synchronisation of their own (per-tile records,
// relaxed counters): whatever orders a worker's results before the call
// returns is the layer's, for ThreadSanitizer to judge.

#include "quantization_kernels_linear.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffers.h"
#include "child_process.h"
#include "flush_to_zero.h"
#include "linear_call.h"
#include "reference.h"
#include "sse_control.h"

// The plain row loops, built into a namespace of their own (tests/CMakeLists.txt).
#define quantization_kernels_linear linear_rows_reference
#include "linear_rows.h"
#undef quantization_kernels_linear

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

enum CblasValues { kRowMajor = 101, kNoTranspose = 111, kTranspose = 112 };
enum class Product { none, matrix, matrix_vector };

// The one summation of the products and of the plain reference: the same
// code in both, so that the bits agree on every platform's arithmetic. It
// stores its result, so that x87 arithmetic rounds it to a float before
// the bias is added, as the layer does.
[[gnu::noinline]] void dot(const float *x, const float *w, int64_t k, float *result) {
  float sum = 0.0f;
  for (int64_t p = 0; p < k; ++p) sum += x[p] * w[p];
  *result = sum;
}

// What the products saw of one tile, recorded at the tile's first column.
struct TileRecord {
  std::atomic<int> multiplications{0};
  int64_t rows = 0;
  std::thread::id thread;
  Product product = Product::none;
  int integer_bits = 0;
  int rounding = 0;
  unsigned sse_control = 0;
  Clock::time_point start, end;
  const char *wrong_argument = nullptr;  // the first one, if any
};

struct Shape {
  const char *what;
  int bits;  // of the weight codes, 8 or 4
  int64_t n, k, batch;
  bool bias;
  int blas_integer_bits;
};

std::ostream &operator<<(std::ostream &stream, const Shape &shape) {
  return stream << shape.what << " (int" << shape.bits << ", n=" << shape.n << ", k="
                << shape.k << ", batch " << shape.batch << ", "
                << (shape.bias ? "bias" : "no bias") << ", " << shape.blas_integer_bits
                << "-bit BLAS integers)";
}

class TestLayer;

// Every layer alive, for the products to find theirs by its output. Changed
// only between calls, on the test's own thread.
std::vector<TestLayer *> layers;

// The last call that a thread reached the rendezvous of.
thread_local uint64_t arrived_in_call = 0;
std::atomic<uint64_t> calls_made{0};

template <typename Integer>
void fake_matrix_product(int order, int transpose_a, int transpose_b, Integer m, Integer n,
                         Integer k, float alpha, const float *a, Integer lda, const float *b,
                         Integer ldb, float beta, float *c, Integer ldc);
template <typename Integer>
void fake_matrix_vector_product(int order, int transpose, Integer m, Integer n, float alpha,
                                const float *a, Integer lda, const float *x, Integer incx,
                                float beta, float *y, Integer incy);

// The products of this file as the host's BLAS, of `integer_bits` bits, or
// none; every batch outside [smallest_fused, largest_fused] takes them.
void use_fake_blas(int integer_bits, int64_t smallest_fused = 1, int64_t largest_fused = 0) {
  if (integer_bits == 64) {
    ASSERT_EQ(qk_linear_use_blas64(fake_matrix_product<int64_t>,
                                   fake_matrix_vector_product<int64_t>), QK_LINEAR_OK);
  } else if (integer_bits == 32) {
    ASSERT_EQ(qk_linear_use_blas32(fake_matrix_product<int32_t>,
                                   fake_matrix_vector_product<int32_t>), QK_LINEAR_OK);
  } else {
    ASSERT_EQ(qk_linear_use_blas32(nullptr, nullptr), QK_LINEAR_OK);
  }
  for (int bits : {4, 8}) {
    ASSERT_EQ(qk_linear_set_fused_batches(bits, smallest_fused, largest_fused), QK_LINEAR_OK);
  }
}

// One layer with random inputs, and the records of its last call.
class TestLayer {
 public:
  TestLayer(const Shape &shape, int64_t threads, uint32_t seed)
      : shape_(shape), row_bytes_(shape.bits == 4 ? shape.k / 2 : shape.k), threads_(threads) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.001f, 0.1f);
    weight_ = random_codes(size_t(shape.n * row_bytes_), rng);
    for (int64_t row = 0; row < shape.n; ++row) {
      scale_list_.push_back(scale(rng));
      bias_.push_back(unit(rng));
    }
    for (int64_t i = 0; i < shape.batch * shape.k; ++i) x_.push_back(unit(rng));
    out_.resize(size_t(shape.batch * shape.n));
    records_.reset(new TileRecord[size_t(std::max<int64_t>(shape.n, 1))]);
    layers.push_back(this);
  }
  ~TestLayer() { layers.erase(std::find(layers.begin(), layers.end(), this)); }
  TestLayer(const TestLayer &) = delete;
  TestLayer &operator=(const TestLayer &) = delete;

  // Until this many threads have each reached a product of a call, or ten
  // seconds have passed, every product waits: the call's tiles are then
  // shared among that many threads.
  void set_rendezvous(int64_t threads) { rendezvous_ = threads; }

  qk_linear_status multiply() {
    std::fill(out_.begin(), out_.end(), kUnwritten);
    for (int64_t column = 0; column < shape_.n; ++column) {
      TileRecord &record = records_[size_t(column)];
      record.multiplications.store(0, std::memory_order_relaxed);
      record.rows = 0;
      record.thread = {};
      record.product = Product::none;
      record.wrong_argument = nullptr;
    }
    misplaced_.store(0, std::memory_order_relaxed);
    arrivals_.store(0, std::memory_order_relaxed);
    rendezvous_missed_.store(false, std::memory_order_relaxed);
    call_ = ++calls_made;
    rendezvous_until_ = Clock::now() + std::chrono::seconds(10);
    caller_ = std::this_thread::get_id();
    return qk_linear(x_.data(), weight_.data(), scale_list_.data(),
                     shape_.bias ? bias_.data() : nullptr, out_.data(), shape_.batch, shape_.n,
                     shape_.k, shape_.bits, threads_);
  }

  // x @ W.T + bias by plain loops under the calling thread's settings.
  std::vector<float> expected() const {
    std::vector<float> w(size_t(shape_.n * shape_.k));
    const auto n = static_cast<int32_t>(shape_.n);
    const auto m = static_cast<int32_t>(row_bytes_);
    (shape_.bits == 8 ? reference::extract_int8 : reference::extract_int4)(
        weight_.data(), scale_list_.data(), w.data(), n, m);
    std::vector<float> result(out_.size());
    for (int64_t i = 0; i < shape_.batch; ++i) {
      for (int64_t j = 0; j < shape_.n; ++j) {
        float &value = result[size_t(i * shape_.n + j)];
        dot(x_.data() + i * shape_.k, w.data() + j * shape_.k, shape_.k, &value);
        if (shape_.bias) value += bias_[size_t(j)];
      }
    }
    return result;
  }

  // The plain row loops' result for the whole layer in one call.
  std::vector<float> fused_expected() const {
    namespace rows = linear_rows_reference;
    std::vector<float> result(out_.size());
    std::vector<float> int4_x(size_t(shape_.batch * rows::int4_x_row_floats(shape_.k)));
    if (shape_.bits == 4) rows::prepare_int4_x(x_.data(), int4_x.data(), shape_.batch, shape_.k);
    (shape_.bits == 8 ? rows::multiply_int8_rows : rows::multiply_int4_rows)(
        weight_.data(), scale_list_.data(), shape_.bias ? bias_.data() : nullptr,
        shape_.bits == 8 ? x_.data() : int4_x.data(), result.data(), shape_.batch, shape_.n,
        shape_.k, 0, shape_.n);
    return result;
  }

  // Where the last call's tiles started, in order.
  std::vector<int64_t> tile_starts() const {
    std::vector<int64_t> starts;
    for (int64_t column = 0; column < shape_.n; ++column) {
      if (records_[size_t(column)].multiplications.load(std::memory_order_relaxed) != 0) {
        starts.push_back(column);
      }
    }
    return starts;
  }

  ::testing::AssertionResult same_result(const std::vector<float> &wanted) const {
    for (size_t e = 0; e < out_.size(); ++e) {
      if (bits_of(out_[e]) != bits_of(wanted[e])) {
        return ::testing::AssertionFailure()
               << shape_ << " on " << threads_ << " threads: " << std::setprecision(9)
               << "out[" << e / size_t(shape_.n) << "][" << e % size_t(shape_.n)
               << "] = " << out_[e] << ", not " << wanted[e];
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The last call's result and records, judged against the plain loops
  // under the calling thread's settings: the tiles cover the rows once each.
  ::testing::AssertionResult check() const {
    std::ostringstream faults;
    const ::testing::AssertionResult result = same_result(expected());
    if (!result) faults << result.message() << "\n";
    if (misplaced_.load(std::memory_order_relaxed) != 0) {
      faults << misplaced_.load(std::memory_order_relaxed)
             << " products wrote outside the layer's first row\n";
    }
    if (rendezvous_missed_.load(std::memory_order_relaxed)) {
      faults << "only " << arrivals_.load(std::memory_order_relaxed) << " of " << rendezvous_
             << " threads took part in the call\n";
    }
    const Product wanted_product = shape_.batch == 1 ? Product::matrix_vector : Product::matrix;
    std::set<std::thread::id> threads;
    int64_t covered = 0;
    for (int64_t column = 0; column < shape_.n;) {
      const TileRecord &record = records_[size_t(column)];
      const int times = record.multiplications.load(std::memory_order_relaxed);
      if (times != 1) {
        faults << "the tile at row " << column << " multiplied " << times << " times\n";
        break;
      }
      if (record.wrong_argument != nullptr) {
        faults << "the tile at row " << column << ": " << record.wrong_argument << "\n";
      }
      if (record.product != wanted_product || record.integer_bits != shape_.blas_integer_bits) {
        faults << "the tile at row " << column << " took the wrong product\n";
      }
      threads.insert(record.thread);
      covered = column + record.rows;
      column = covered;
    }
    if (int64_t(threads.size()) > threads_) {
      faults << threads.size() << " threads multiplied tiles, " << threads_ << " were allowed\n";
    }
    const std::string found = faults.str();
    if (found.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shape_ << " on " << threads_ << " threads:\n"
                                         << found;
  }

  // The span from the first worker's first tile to the last worker's last,
  // or nothing when the caller multiplied every tile alone.
  struct Span {
    Clock::time_point start, end;
  };
  bool worker_span(Span &span) const {
    bool any = false;
    for (int64_t start : tile_starts()) {
      const TileRecord &record = records_[size_t(start)];
      if (record.thread == caller_) continue;
      span.start = any ? std::min(span.start, record.start) : record.start;
      span.end = any ? std::max(span.end, record.end) : record.end;
      any = true;
    }
    return any;
  }

  const TileRecord &record(int64_t start) const { return records_[size_t(start)]; }

  // The record of the tile whose results start at `out`, with the thread,
  // the settings and the start time noted; null for any other place.
  TileRecord *begin_tile(const float *out, Product product, int integer_bits, int64_t rows) {
    const int64_t column = out - out_.data();
    if (column >= shape_.n) {
      misplaced_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    wait_for_rendezvous();
    TileRecord &record = records_[size_t(column)];
    record.multiplications.fetch_add(1, std::memory_order_relaxed);
    record.rows = rows;
    record.thread = std::this_thread::get_id();
    record.product = product;
    record.integer_bits = integer_bits;
    record.rounding = std::fegetround();
    record.sse_control = sse_control();
    record.start = Clock::now();
    return &record;
  }

  // Checks of the arguments that every product shares.
  void check_shared_arguments(TileRecord &record, const float *x, int64_t columns, float alpha,
                              float beta) const {
    if (record.rows < 1 || (&record - records_.get()) + record.rows > shape_.n) {
      note(record, "the product's rows are not within the layer");
    }
    if (columns != shape_.k) note(record, "the product's inner size is not k");
    if (x != x_.data()) note(record, "x is not the layer's");
    if (alpha != 1.0f || beta != 0.0f) note(record, "alpha is not 1 or beta not 0");
  }

  static void note(TileRecord &record, const char *wrong) {
    if (record.wrong_argument == nullptr) record.wrong_argument = wrong;
  }

  int64_t n() const { return shape_.n; }
  int64_t k() const { return shape_.k; }
  int64_t batch() const { return shape_.batch; }
  bool writes(const float *out) const {
    return out >= out_.data() && out < out_.data() + out_.size();
  }

 private:
  static constexpr float kUnwritten = std::numeric_limits<float>::quiet_NaN();

  void wait_for_rendezvous() {
    if (rendezvous_ == 0) return;
    if (arrived_in_call != call_) {
      arrived_in_call = call_;
      arrivals_.fetch_add(1, std::memory_order_relaxed);
    }
    while (arrivals_.load(std::memory_order_relaxed) < rendezvous_) {
      if (Clock::now() > rendezvous_until_) {
        rendezvous_missed_.store(true, std::memory_order_relaxed);
        return;
      }
      std::this_thread::yield();
    }
  }

  const Shape shape_;
  const int64_t row_bytes_;
  const int64_t threads_;
  std::vector<int8_t> weight_;
  std::vector<float> scale_list_, bias_, x_, out_;
  std::unique_ptr<TileRecord[]> records_;
  std::atomic<int> misplaced_{0};
  int64_t rendezvous_ = 0;
  std::atomic<int64_t> arrivals_{0};
  std::atomic<bool> rendezvous_missed_{false};
  uint64_t call_ = 0;
  Clock::time_point rendezvous_until_;
  std::thread::id caller_;
};

TestLayer &layer_writing(const float *out) {
  for (TestLayer *layer : layers) {
    if (layer->writes(out)) return *layer;
  }
  std::fprintf(stderr, "a product wrote to %p, outside every layer's output\n",
               static_cast<const void *>(out));
  std::abort();
}

// The CBLAS products, computed as the reference computes them. Wrong
// arguments are noted and nothing is written, as a BLAS would refuse them.
template <typename Integer>
void fake_matrix_product(int order, int transpose_a, int transpose_b, Integer m, Integer n,
                         Integer k, float alpha, const float *a, Integer lda, const float *b,
                         Integer ldb, float beta, float *c, Integer ldc) {
  TestLayer &layer = layer_writing(c);
  TileRecord *record = layer.begin_tile(c, Product::matrix, 8 * int(sizeof(Integer)), n);
  if (record == nullptr) return;
  layer.check_shared_arguments(*record, a, k, alpha, beta);
  if (order != kRowMajor || transpose_a != kNoTranspose || transpose_b != kTranspose) {
    TestLayer::note(*record, "not row-major x times the tile transposed");
  }
  if (m != layer.batch()) TestLayer::note(*record, "the product's rows are not the batch");
  // CBLAS: row-major leading dimensions of at least the row, and at least 1.
  const Integer one{1};
  if (lda < std::max(k, one) || ldb < std::max(k, one) || ldc < std::max(n, one)) {
    TestLayer::note(*record, "a leading dimension below its row");
  }
  if (lda != layer.k() || ldb != layer.k() || ldc != layer.n()) {
    TestLayer::note(*record, "the leading dimensions are not the layer's rows");
  }
  if (record->wrong_argument == nullptr) {
    for (Integer i = 0; i < m; ++i) {
      for (Integer j = 0; j < n; ++j) dot(a + i * lda, b + j * ldb, k, &c[i * ldc + j]);
    }
  }
  record->end = Clock::now();
}

template <typename Integer>
void fake_matrix_vector_product(int order, int transpose, Integer m, Integer n, float alpha,
                                const float *a, Integer lda, const float *x, Integer incx,
                                float beta, float *y, Integer incy) {
  TestLayer &layer = layer_writing(y);
  TileRecord *record = layer.begin_tile(y, Product::matrix_vector, 8 * int(sizeof(Integer)), m);
  if (record == nullptr) return;
  layer.check_shared_arguments(*record, x, n, alpha, beta);
  if (order != kRowMajor || transpose != kNoTranspose) {
    TestLayer::note(*record, "not the row-major tile times x");
  }
  if (layer.batch() != 1) TestLayer::note(*record, "a vector product for several rows of x");
  if (lda < std::max(n, Integer{1})) {
    TestLayer::note(*record, "a leading dimension below its row");
  }
  if (lda != layer.k() || incx != 1 || incy != 1) {
    TestLayer::note(*record, "the leading dimension or the increments are not the layer's");
  }
  if (record->wrong_argument == nullptr) {
    for (Integer i = 0; i < m; ++i) dot(x, a + i * lda, n, &y[i]);
  }
  record->end = Clock::now();
}

// Layers of every kind for the tile way. Rows of 16384 codes make tiles of
// 8 rows for one row of x and of 16 for more; rows of 131072 one row each.
constexpr int64_t kTileK = 16384;
const Shape kShapes[] = {
    {"one row of x, the last tile short", 8, 20, kTileK, 1, true, 32},
    {"several rows of x, the last tile short", 4, 35, kTileK, 5, false, 32},
    {"64-bit integers, whole tiles", 8, 32, kTileK, 3, false, 64},
    {"64-bit integers, one row of x", 4, 12, kTileK, 1, true, 64},
    {"one tile longer than the layer", 8, 5, kTileK, 2, true, 32},
    {"a tile per row", 4, 6, 131072, 1, true, 32},
};

// Every thread count: one, a few, more than the tiles; and for a layer of
// many tiles more than the cores and more than the workers the layer keeps.
// The tiles start at the same rows for every count.
TEST(LinearLayerTiles, ConcurrentTilesMultipliedOnceMatchThePlainLoops) {
  struct Case {
    Shape shape;
    int64_t threads;
  };
  std::vector<Case> cases;
  for (const Shape &shape : kShapes) {
    for (int64_t threads : {1, 2, 3, 8}) cases.push_back({shape, threads});
  }
  const Shape many_tiles = {"a tile per row, many rows", 8, 300, 131072, 1, true, 32};
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (int64_t threads : {int64_t{1}, cores + 1, int64_t{300}}) {
    cases.push_back({many_tiles, threads});
  }

  uint32_t seed = 1;
  std::map<std::string, std::vector<int64_t>> starts_of;
  for (const Case &test : cases) {
    use_fake_blas(test.shape.blas_integer_bits);
    TestLayer layer(test.shape, test.threads, seed++);
    ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
    EXPECT_TRUE(layer.check());
    const auto [first, inserted] = starts_of.emplace(test.shape.what, layer.tile_starts());
    if (!inserted) {
      EXPECT_EQ(layer.tile_starts(), first->second) << test.shape << " on " << test.threads;
    }
  }
  EXPECT_EQ(starts_of["one row of x, the last tile short"], (std::vector<int64_t>{0, 8, 16}));
  EXPECT_EQ(starts_of["several rows of x, the last tile short"],
            (std::vector<int64_t>{0, 16, 32}));
}

// The fused way: every output element is one kernel call's, so every
// thread count gives the bits of one call over the whole layer. Blocks of
// 16 KiB of codes: 4 rows of 4096 int8 codes, so 61 rows take 16 blocks.
TEST(LinearLayerFused, ConcurrentSameBitsForEveryThreadCount) {
  const Shape shapes[] = {
      {"many blocks, int8", 8, 61, 4096, 3, true, 0},
      {"many blocks, int4, one row of x", 4, 61, 8192, 1, false, 0},
      {"k not a multiple of the lanes", 8, 45, 1000 + 7, 2, true, 0},
      {"ragged int4 rows", 4, 33, 2 * 1111, 4, true, 0},
  };
  use_fake_blas(0);
  uint32_t seed = 20;
  for (const Shape &shape : shapes) {
    const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (int64_t threads : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, cores, int64_t{0}}) {
      TestLayer layer(shape, threads, seed);
      ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
      EXPECT_TRUE(layer.same_result(layer.fused_expected()));
    }
    ++seed;
  }
}

// The fused batches take the fused kernels even with a BLAS, the others
// the tiles; without a BLAS every batch is fused.
TEST(LinearLayer, TheFusedBatchesChooseTheWay) {
  struct Case {
    int64_t smallest, largest, batch;
    int blas_integer_bits;
    bool tiles;
  };
  const Case cases[] = {{2, 4, 4, 32, false}, {2, 4, 5, 32, true}, {2, 4, 1, 32, true},
                        {2, 4, 2, 32, false}, {1, 0, 1, 32, true}, {1, 0, 1, 0, false},
                        {1, 0, 9, 0, false}};
  for (const Case &test : cases) {
    SCOPED_TRACE("fused " + std::to_string(test.smallest) + " to " +
                 std::to_string(test.largest) + ", batch " + std::to_string(test.batch) +
                 ", BLAS " + std::to_string(test.blas_integer_bits));
    use_fake_blas(test.blas_integer_bits, test.smallest, test.largest);
    const Shape shape = {"a layer", 8, 20, kTileK, test.batch, true, test.blas_integer_bits};
    TestLayer layer(shape, 3, 30);
    ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
    EXPECT_EQ(qk_linear_uses_blas(test.batch, 20, kTileK, 8), test.tiles ? 1 : 0);
    if (test.tiles) {
      EXPECT_TRUE(layer.check());
    } else {
      EXPECT_TRUE(layer.tile_starts().empty());
      EXPECT_TRUE(layer.same_result(layer.fused_expected()));
    }
  }
  int64_t smallest = -1, largest = -1;
  EXPECT_EQ(qk_linear_set_fused_batches(4, 3, 7), QK_LINEAR_OK);
  EXPECT_EQ(qk_linear_fused_batches(4, &smallest, &largest), QK_LINEAR_OK);
  EXPECT_EQ(smallest, 3);
  EXPECT_EQ(largest, 7);
  EXPECT_EQ(qk_linear_fused_batches(5, &smallest, &largest), QK_LINEAR_INVALID_BITS);
  EXPECT_EQ(qk_linear_fused_batches(8, nullptr, &largest), QK_LINEAR_NULL_POINTER);
  EXPECT_EQ(qk_linear_set_fused_batches(5, 1, 3), QK_LINEAR_INVALID_BITS);
  EXPECT_EQ(qk_linear_set_fused_batches(8, 1, -1), QK_LINEAR_INVALID_SIZE);
  EXPECT_EQ(qk_linear_use_blas32(fake_matrix_product<int32_t>, nullptr), QK_LINEAR_INVALID_BLAS);
  // Calls that qk_linear refuses or that multiply nothing take no BLAS.
  use_fake_blas(32, 1, 0);
  EXPECT_EQ(qk_linear_uses_blas(4, 8, 16, 4), 1);
  EXPECT_EQ(qk_linear_uses_blas(4, 8, 16, 5), 0);
  EXPECT_EQ(qk_linear_uses_blas(4, 8, 15, 4), 0);
  EXPECT_EQ(qk_linear_uses_blas(0, 8, 16, 8), 0);
  EXPECT_EQ(qk_linear_uses_blas(4, 8, 0, 8), 0);
  EXPECT_EQ(qk_linear_uses_blas(-1, 8, 16, 8), 0);
  use_fake_blas(0);
  EXPECT_EQ(qk_linear_uses_blas(4, 8, 16, 8), 0);
}

// Rows of no codes: x @ W.T is all zeros, plus the bias, on both ways.
TEST(LinearLayer, ConcurrentEmptyRowsGiveTheBias) {
  const Shape shapes[] = {{"rows of no codes, one row of x", 8, 5, 0, 1, true, 32},
                          {"rows of no codes", 4, 5, 0, 3, false, 64}};
  for (int blas : {0, 1}) {
    for (const Shape &shape : shapes) {
      use_fake_blas(blas ? shape.blas_integer_bits : 0);
      TestLayer layer(shape, 2, 3);
      ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
      EXPECT_TRUE(layer.same_result(layer.expected()));
    }
  }
}

// Each refused call returns its status and leaves out as it was, with
// float activations and with int8 ones.
TEST(LinearLayer, RefusedCallsWriteNothing) {
  std::vector<float> buffer(64, 5.0f);
  const std::vector<int8_t> weight(64, 1);
  const std::vector<float> scale_list(4, 1.0f), x(32, 1.0f);
  float *out = buffer.data() + 32;
  struct Case {
    const char *what;
    LinearCall call;
    qk_linear_status status;
  };
  const float *x0 = x.data(), *s0 = scale_list.data();
  const int8_t *w0 = weight.data();
  const Case cases[] = {
      {"bits 5", {x0, w0, s0, nullptr, out, 2, 4, 16, 5, 1}, QK_LINEAR_INVALID_BITS},
      {"odd k for int4", {x0, w0, s0, nullptr, out, 2, 4, 15, 4, 1}, QK_LINEAR_INVALID_SIZE},
      {"negative batch", {x0, w0, s0, nullptr, out, -2, 4, 16, 8, 1}, QK_LINEAR_INVALID_SIZE},
      {"negative n", {x0, w0, s0, nullptr, out, 2, -4, 16, 8, 1}, QK_LINEAR_INVALID_SIZE},
      {"negative k", {x0, w0, s0, nullptr, out, 2, 4, -16, 8, 1}, QK_LINEAR_INVALID_SIZE},
      {"negative threads", {x0, w0, s0, nullptr, out, 2, 4, 16, 8, -1},
       QK_LINEAR_INVALID_THREADS},
      {"null x", {nullptr, w0, s0, nullptr, out, 2, 4, 16, 8, 1}, QK_LINEAR_NULL_POINTER},
      {"null weight", {x0, nullptr, s0, nullptr, out, 2, 4, 16, 8, 1}, QK_LINEAR_NULL_POINTER},
      {"null scales", {x0, w0, nullptr, nullptr, out, 2, 4, 16, 8, 1}, QK_LINEAR_NULL_POINTER},
      {"null out", {x0, w0, s0, nullptr, nullptr, 2, 4, 16, 8, 1}, QK_LINEAR_NULL_POINTER},
      {"out over the weight",
       {x0, reinterpret_cast<const int8_t *>(buffer.data() + 20), s0, nullptr, out, 2, 4, 16, 8, 1},
       QK_LINEAR_OVERLAP},
      {"out over x", {buffer.data(), w0, s0, nullptr, buffer.data() + 28, 2, 4, 16, 8, 1},
       QK_LINEAR_OVERLAP},
      {"out over the bias", {x0, w0, s0, buffer.data() + 36, out, 2, 4, 16, 8, 1},
       QK_LINEAR_OVERLAP},
      {"out over the scales", {x0, w0, buffer.data() + 39, nullptr, out, 2, 4, 16, 8, 1},
       QK_LINEAR_OVERLAP},
      {"sizes beyond int64_t",
       {x0, w0, s0, nullptr, out, int64_t{1} << 40, int64_t{1} << 40, 16, 8, 1},
       QK_LINEAR_TOO_LARGE},
  };
  use_fake_blas(0);
  for (const Case &test : cases) {
    for (auto entry : {qk_linear, qk_linear_int8_activations}) {
      EXPECT_EQ(test.call.run_through(entry), test.status) << test.what;
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 5.0f), 64) << test.what;
    }
    EXPECT_STRNE(qk_linear_status_message(test.status), "unknown status") << test.what;
  }
  // Empty buffers may be null, and overlap nothing.
  for (auto call : {qk_linear, qk_linear_int8_activations}) {
    EXPECT_EQ(call(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 16, 8, 1), QK_LINEAR_OK);
    EXPECT_EQ(call(nullptr, w0, s0, nullptr, nullptr, 0, 4, 16, 8, 1), QK_LINEAR_OK);
    EXPECT_EQ(call(x0, nullptr, nullptr, nullptr, nullptr, 2, 0, 16, 8, 1), QK_LINEAR_OK);
  }
  EXPECT_STREQ(qk_linear_status_message(static_cast<qk_linear_status>(15)), "unknown status");
}

TEST(LinearLayer, VersionIsTheProjects) {
  EXPECT_EQ(qk_linear_version(),
            QK_LINEAR_VERSION(QK_VERSION_MAJOR, QK_VERSION_MINOR, QK_VERSION_PATCH));
}

// The read pass folds every byte, the same for every thread count, and
// refuses what qk_linear refuses.
TEST(LinearLayer, ConcurrentReadFoldsEveryByte) {
  std::vector<unsigned char> data((3 << 20) + 5, 0);
  data[17] = 0x5a;
  const uint64_t folded = qk_linear_read(data.data(), int64_t(data.size()), 1);
  EXPECT_NE(folded, 0u);
  for (int64_t threads : {4, 0}) {
    EXPECT_EQ(qk_linear_read(data.data(), int64_t(data.size()), threads), folded)
        << threads << " threads";
  }
  data[data.size() - 1] = 0x0f;
  EXPECT_NE(qk_linear_read(data.data(), int64_t(data.size()), 4), folded);
  EXPECT_EQ(qk_linear_read(data.data(), int64_t(data.size()), -1), 0u);
  EXPECT_EQ(qk_linear_read(nullptr, 16, 1), 0u);
}

// The exception flags of a threaded call are those of the same call on one
// thread: rows that overflow, give NaN (an infinite scale times a sum of
// +0.0) or underflow lie in blocks far apart, most often run by workers.
TEST(LinearLayer, ConcurrentCallsRaiseTheFlagsOfOneThread) {
  constexpr int64_t n = 64, k = 4096;
  constexpr int64_t kInvalidRow = 40, kUnderflowRow = 52, kOverflowRow = 63;
  std::vector<float> x(k, 1.0f), scale_list(n, 1.0f), out(n);
  x[0] = 0.1f;  // the only column whose products are inexact, used by two rows
  std::vector<int8_t> weight(n * k);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 1; j < k; ++j) weight[size_t(i * k + j)] = int8_t((i + j) % 5 - 2);
  }
  std::fill_n(weight.begin() + kInvalidRow * k, k, int8_t{0});
  scale_list[kInvalidRow] = std::numeric_limits<float>::infinity();
  std::fill_n(weight.begin() + kUnderflowRow * k, k, int8_t{0});
  weight[size_t(kUnderflowRow * k)] = 1;
  scale_list[kUnderflowRow] = 0x1p-140f;
  std::fill_n(weight.begin() + kOverflowRow * k, k, int8_t{127});
  scale_list[kOverflowRow] = std::numeric_limits<float>::max();
  use_fake_blas(0);
  const auto flags_of_call = [&](int64_t threads) {
    std::feclearexcept(FE_ALL_EXCEPT);
    const qk_linear_status status = qk_linear(x.data(), weight.data(), scale_list.data(),
                                              nullptr, out.data(), 1, n, k, 8, threads);
    const int flags = std::fetestexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(status, QK_LINEAR_OK);
    return flags;
  };
  const int one_thread = flags_of_call(1);
  // (Some platforms add others: the denormal-operand flag, say.)
  constexpr int kRaised = FE_INVALID | FE_OVERFLOW | FE_INEXACT;
  EXPECT_EQ(one_thread & kRaised, kRaised);
  for (int call = 0; call < 20; ++call) {
    ASSERT_EQ(flags_of_call(8), one_thread) << "call " << call;
  }
}

#if !defined(_WIN32)
// The 32-bit BLAS never takes a layer whose sizes its integers cannot hold,
// here k past INT32_MAX (its inner size); the layer lies on virtual ranges
// that repeat one small window, and the fused kernels multiply it.
std::atomic<int> blas32_calls{0};
void counting_sgemm32(int, int, int, int32_t, int32_t, int32_t, float, const float *, int32_t,
                      const float *, int32_t, float, float *, int32_t) {
  ++blas32_calls;
}
void counting_sgemv32(int, int, int32_t, int32_t, float, const float *, int32_t, const float *,
                      int32_t, float, float *, int32_t) {
  ++blas32_calls;
}

TEST(LinearLayer, Blas32TakesNoLayerPastTheInt32Range) {
  if (sizeof(size_t) < 8) GTEST_SKIP() << "the layer takes more than 4 GiB of addresses";
  if (const char *emulator = std::getenv("QK_TEST_EMULATOR")) {
    GTEST_SKIP() << "under " << emulator << " a pass over 2^31 codes takes minutes";
  }
  // int8 codes +1 and -1 in even and odd columns (int4 would have the layer
  // lay out a copy of x as large as x). Over k = 2^31 + 2 columns of ones
  // the lanes of even columns reach 2^24 (where adding 1 no longer changes
  // a float), those of odd ones -2^24, and fold to 0.
  constexpr int64_t k = int64_t{INT32_MAX} + 3;
  constexpr size_t kWindow = size_t{4} << 20;  // few enough mappings for every system
  RepeatedWindow x(size_t(k) * 4, kWindow), weight(size_t(k), kWindow);
  if (!x.valid() || !weight.valid()) GTEST_SKIP() << "cannot map huge virtual ranges here";
  std::fill_n(x.data<float>(), kWindow / 4, 1.0f);
  for (size_t j = 0; j < kWindow; ++j) weight.data<int8_t>()[j] = j % 2 == 0 ? 1 : -1;
  const float scale = 1.0f, bias = 0.5f;
  float out = -1.0f;
  ASSERT_EQ(qk_linear_use_blas32(counting_sgemm32, counting_sgemv32), QK_LINEAR_OK);
  ASSERT_EQ(qk_linear_set_fused_batches(8, 1, 0), QK_LINEAR_OK);
  EXPECT_EQ(qk_linear(x.data<float>(), weight.data<int8_t>(), &scale, &bias, &out, 1, 1, k, 8, 0),
            QK_LINEAR_OK);
  EXPECT_EQ(blas32_calls.load(), 0);
  EXPECT_EQ(out, 0.5f);
  use_fake_blas(0);
}
#endif

// Workers join every call: the first, which starts them; the next at once,
// while they still look for it; one after they have gone to sleep; and one
// that wants more of them than there are, starting the rest.
TEST(LinearLayerTiles, ConcurrentWorkersJoinEveryCall) {
  const Shape shape = {"tiles for six threads", 8, 96, kTileK, 2, true, 32};
  struct Call {
    const char *when;
    int64_t threads;
    std::chrono::milliseconds pause_before;
  };
  const Call calls[] = {{"first", 3, std::chrono::milliseconds(0)},
                        {"at once", 3, std::chrono::milliseconds(0)},
                        {"after the workers slept", 3, std::chrono::milliseconds(50)},
                        {"wanting more workers", 6, std::chrono::milliseconds(0)}};
  use_fake_blas(32);
  for (const Call &call : calls) {
    SCOPED_TRACE(call.when);
    TestLayer layer(shape, call.threads, 4);
    layer.set_rendezvous(call.threads);
    std::this_thread::sleep_for(call.pause_before);
    ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
    EXPECT_TRUE(layer.check());
  }
}

// Each worker's tiles run under the caller's rounding mode and, where SSE
// arithmetic is used, its flush-to-zero settings; the caller's own are
// left as they were.
TEST(LinearLayerTiles, ConcurrentWorkersRunInTheCallersFloatingPointSettings) {
  struct Settings {
    int rounding;
    unsigned flush;
  };
  std::vector<Settings> settings = {{FE_UPWARD, 0}, {FE_DOWNWARD, 0}, {FE_TOWARDZERO, 0},
                                    {FE_TONEAREST, 0}};
#if defined(__SSE2__)
  settings.push_back({FE_UPWARD, kFlushToZero | kDenormalsAreZero});
#endif
  const Shape shape = {"several rows of x", 4, 64, kTileK, 3, true, 32};
  constexpr int64_t kThreads = 4;
  use_fake_blas(32);
  for (const Settings &wanted : settings) {
    SCOPED_TRACE("rounding mode " + std::to_string(wanted.rounding) + ", flush bits " +
                 std::to_string(wanted.flush));
    TestLayer layer(shape, kThreads, 5);
    layer.set_rendezvous(kThreads);
    std::fenv_t saved;
    std::fegetenv(&saved);
    std::fesetround(wanted.rounding);
#if defined(__SSE2__)
    set_flush_bits(wanted.flush);
#endif
    const unsigned wanted_control = sse_control();
    const qk_linear_status status = layer.multiply();
    const int caller_rounding = std::fegetround();
    const unsigned caller_control = sse_control();
    const ::testing::AssertionResult result = layer.check();  // under the same settings
    std::fesetenv(&saved);

    EXPECT_EQ(status, QK_LINEAR_OK);
    EXPECT_TRUE(result);
    EXPECT_EQ(caller_rounding, wanted.rounding);
    EXPECT_EQ(caller_control, wanted_control);
    for (int64_t start : layer.tile_starts()) {
      EXPECT_EQ(layer.record(start).rounding, wanted.rounding) << "tile at " << start;
      EXPECT_EQ(layer.record(start).sse_control, wanted_control) << "tile at " << start;
    }
  }
}

// Host threads calling at once each get their own result; while one call
// has the workers the others run on their calling threads alone, so no two
// calls' worker tiles overlap in time.
TEST(LinearLayerTiles, ConcurrentHostCallsEachGetTheirOwnResult) {
  constexpr int kHosts = 4, kRounds = 25;
  use_fake_blas(32);
  std::vector<std::unique_ptr<TestLayer>> host_layers;
  for (int host = 0; host < kHosts; ++host) {
    const Shape shape = {"a host's layer", host % 2 ? 8 : 4, 23, kTileK, host % 2 ? 1 : 3,
                         host % 2 == 0, 32};
    host_layers.emplace_back(new TestLayer(shape, 3, uint32_t(10 + host)));
  }
  std::vector<std::string> faults(kHosts);
  std::vector<std::vector<TestLayer::Span>> spans(kHosts);
  std::vector<std::thread> hosts;
  for (int host = 0; host < kHosts; ++host) {
    hosts.emplace_back([&, host] {
      TestLayer &layer = *host_layers[size_t(host)];
      for (int round = 0; round < kRounds; ++round) {
        const qk_linear_status status = layer.multiply();
        const ::testing::AssertionResult result = layer.check();
        if ((status != QK_LINEAR_OK || !result) && faults[size_t(host)].empty()) {
          faults[size_t(host)] = result.message();
        }
        TestLayer::Span span;
        if (layer.worker_span(span)) spans[size_t(host)].push_back(span);
      }
    });
  }
  for (std::thread &host : hosts) host.join();
  EXPECT_EQ(faults, std::vector<std::string>(kHosts));

  std::vector<TestLayer::Span> all;
  for (const auto &host_spans : spans) all.insert(all.end(), host_spans.begin(), host_spans.end());
  std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
  for (size_t s = 1; s < all.size(); ++s) {
    EXPECT_LE(all[s - 1].end, all[s].start) << "two calls had workers at once";
  }
}

#if !defined(_WIN32)
// A forked child has none of its parent's workers: its calls start their
// own, whether the parent's were still looking for a call or asleep at the
// fork, and the parent's go on serving the parent.
TEST(LinearLayerTiles, ForkedChildCallsOnWorkersOfItsOwn) {
  if (emulator_breaks_threads_in_forked_children()) {
    GTEST_SKIP() << "the emulator fails on threads started in a child forked from a threaded"
                 << " process; the native suite runs this";
  }
  const Shape shape = {"tiles for four threads", 8, 64, kTileK, 2, true, 32};
  constexpr int64_t kThreads = 4;
  use_fake_blas(32);
  TestLayer layer(shape, kThreads, 6);
  layer.set_rendezvous(kThreads);
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
    ASSERT_TRUE(layer.check());
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(run_in_child([&layer] {
                const qk_linear_status status = layer.multiply();
                const ::testing::AssertionResult result = layer.check();
                if (!result) std::fprintf(stderr, "in the child: %s\n", result.message());
                return result && status == QK_LINEAR_OK;
              }),
              "");
  }
  ASSERT_EQ(layer.multiply(), QK_LINEAR_OK);
  EXPECT_TRUE(layer.check()) << "after the forks";
}

// Children forked while other threads are inside calls, on workers or not,
// and change the layer's settings: each child's own threaded call ends.
TEST(LinearLayer, ForkedWhileOtherThreadsCallEveryChildsCallEnds) {
  if (emulator_breaks_threads_in_forked_children()) {
    GTEST_SKIP() << "the emulator fails on threads started in a child forked from a threaded"
                 << " process; the native suite runs this";
  }
  constexpr int kHosts = 3, kForks = 120;
  use_fake_blas(0);
  std::vector<std::unique_ptr<TestLayer>> host_layers;
  for (int host = 0; host < kHosts; ++host) {
    const Shape shape = {"a host's layer", 8, 61, 4096, 1 + host, host == 0, 0};
    host_layers.emplace_back(new TestLayer(shape, 4, uint32_t(40 + host)));
  }
  const Shape child_shape = {"the child's layer", 4, 61, 8192, 2, true, 0};
  TestLayer child_layer(child_shape, 4, 44);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int host = 0; host < kHosts; ++host) {
    threads.emplace_back([&stop, &layer = *host_layers[size_t(host)]] {
      while (!stop.load()) layer.multiply();
    });
  }
  threads.emplace_back([&stop] {
    for (int64_t largest = 0; !stop.load(); largest = (largest + 1) % 4) {
      qk_linear_set_fused_batches(8, 1, largest);
      qk_linear_use_blas32(largest % 2 ? fake_matrix_product<int32_t> : nullptr,
                           largest % 2 ? fake_matrix_vector_product<int32_t> : nullptr);
    }
  });
  std::string fault;
  for (int fork = 0; fork < kForks && fault.empty(); ++fork) {
    fault = run_in_child([&child_layer] {
      return qk_linear_use_blas32(nullptr, nullptr) == QK_LINEAR_OK &&
             child_layer.multiply() == QK_LINEAR_OK &&
             child_layer.same_result(child_layer.fused_expected());
    }, std::chrono::seconds(30));
  }
  stop = true;
  for (std::thread &thread : threads) thread.join();
  use_fake_blas(0);
  EXPECT_EQ(fault, "");
}
#endif

}  // namespace
