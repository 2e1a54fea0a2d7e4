// The Python package's linear layer, its tile loop, on its own: the
// library's own extraction kernels convert the tiles, and CBLAS products of
// this file's own multiply them. The products check every argument they get
// against the CBLAS rules and the layer, and record for each tile which
// thread multiplied it, in which scratch, when and under which
// floating-point settings.
//
// The products add no synchronisation of their own (per-tile records,
// relaxed counters): whatever orders a worker's results before the call
// returns is the loop's, for ThreadSanitizer to judge.

#include "linear_tiles.h"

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
#include "library.h"
#include "plain_loops.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#if !defined(_WIN32)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

enum CblasValues { kRowMajor = 101, kNoTranspose = 111, kTranspose = 112 };
enum class Product { none, matrix, matrix_vector };

// The flush-to-zero and denormals-are-zero bits of the SSE control register.
constexpr unsigned kFlushBits = 0x8040;

// The SSE control register without its exception flags (0 without SSE): the
// rounding mode and flush-to-zero settings that SSE arithmetic follows,
// whatever the C library's rounding mode says.
unsigned sse_control() {
#if defined(__SSE2__)
  return _mm_getcsr() & ~unsigned{_MM_EXCEPT_MASK};
#else
  return 0;
#endif
}

// The one summation of the products and of the plain reference: the same
// code in both, so that the bits agree on every platform's arithmetic. It
// stores its result, so that x87 arithmetic rounds it to a float before
// the bias is added, as the loop does.
[[gnu::noinline]] void dot(const float *x, const float *w, int64_t k, float *result) {
  float sum = 0.0f;
  for (int64_t p = 0; p < k; ++p) sum += x[p] * w[p];
  *result = sum;
}

struct TileRecord {
  std::atomic<int> multiplications{0};
  std::thread::id thread;
  const float *scratch = nullptr;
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
  int64_t n, stored_bytes, batch, rows_per_tile;
  bool bias;
  int blas_integer_bits;
};

std::ostream &operator<<(std::ostream &stream, const Shape &shape) {
  return stream << shape.what << " (int" << shape.bits << ", n=" << shape.n
                << ", stored bytes " << shape.stored_bytes << ", batch " << shape.batch
                << ", tiles of " << shape.rows_per_tile << ", "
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

// One layer with random inputs, its scratch, and the records of its last call.
class TestLayer {
 public:
  TestLayer(const Shape &shape, int64_t threads, uint32_t seed)
      : shape_(shape), k_(shape.stored_bytes * (shape.bits == 4 ? 2 : 1)), threads_(threads) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), scale(0.001f, 0.1f);
    weight_ = random_codes(size_t(shape.n * shape.stored_bytes), rng);
    for (int64_t row = 0; row < shape.n; ++row) {
      scale_list_.push_back(scale(rng));
      bias_.push_back(unit(rng));
    }
    for (int64_t i = 0; i < shape.batch * k_; ++i) x_.push_back(unit(rng));
    out_.resize(size_t(shape.batch * shape.n));
    // Each its own allocation, so that a tile overrunning one is caught.
    for (int64_t t = 0; t < threads; ++t) {
      scratch_.emplace_back(new float[size_t(std::max<int64_t>(shape.rows_per_tile * k_, 1))]);
      scratch_addresses_.push_back(scratch_.back().get());
    }
    tiles_ = (shape.n + shape.rows_per_tile - 1) / shape.rows_per_tile;
    records_.reset(new TileRecord[size_t(tiles_)]);
    layers.push_back(this);
  }
  ~TestLayer() { layers.erase(std::find(layers.begin(), layers.end(), this)); }
  TestLayer(const TestLayer &) = delete;
  TestLayer &operator=(const TestLayer &) = delete;

  // Until this many threads have each reached a product of a call, or ten
  // seconds have passed, every product waits: the call's tiles are then
  // shared among that many threads.
  void set_rendezvous(int64_t threads) { rendezvous_ = threads; }

  void multiply() {
    std::fill(out_.begin(), out_.end(), kUnwritten);
    for (int64_t t = 0; t < tiles_; ++t) {
      TileRecord &record = records_[size_t(t)];
      record.multiplications.store(0, std::memory_order_relaxed);
      record.thread = {};
      record.scratch = nullptr;
      record.product = Product::none;
      record.wrong_argument = nullptr;
    }
    misplaced_.store(0, std::memory_order_relaxed);
    arrivals_.store(0, std::memory_order_relaxed);
    rendezvous_missed_.store(false, std::memory_order_relaxed);
    call_ = ++calls_made;
    rendezvous_until_ = Clock::now() + std::chrono::seconds(10);
    caller_ = std::this_thread::get_id();

    LinearLayer layer{};
    layer.convert = shape_.bits == 8 ? library().extract_int8_weight_to_float
                                     : library().extract_int4_weight_to_float;
    if (shape_.blas_integer_bits == 64) {
      layer.matrix_product = reinterpret_cast<const void *>(&fake_matrix_product<int64_t>);
      layer.matrix_vector_product =
          reinterpret_cast<const void *>(&fake_matrix_vector_product<int64_t>);
    } else {
      layer.matrix_product = reinterpret_cast<const void *>(&fake_matrix_product<int32_t>);
      layer.matrix_vector_product =
          reinterpret_cast<const void *>(&fake_matrix_vector_product<int32_t>);
    }
    layer.blas_integer_bits = shape_.blas_integer_bits;
    layer.weight = weight_.data();
    layer.stored_bytes = shape_.stored_bytes;
    layer.scale_list = scale_list_.data();
    layer.bias = shape_.bias ? bias_.data() : nullptr;
    layer.x = x_.data();
    layer.out = out_.data();
    layer.n = shape_.n;
    layer.k = k_;
    layer.batch = shape_.batch;
    layer.rows_per_tile = shape_.rows_per_tile;
    layer.scratch = scratch_addresses_.data();
    layer.threads = threads_;
    multiply_weight_tiles(&layer);
  }

  // x @ W.T + bias by plain loops under the calling thread's settings.
  std::vector<float> expected() const {
    std::vector<float> w(size_t(shape_.n * k_));
    const auto n = static_cast<int32_t>(shape_.n);
    const auto m = static_cast<int32_t>(shape_.stored_bytes);
    (shape_.bits == 8 ? reference::extract_int8 : reference::extract_int4)(
        weight_.data(), scale_list_.data(), w.data(), n, m);
    std::vector<float> result(out_.size());
    for (int64_t i = 0; i < shape_.batch; ++i) {
      for (int64_t j = 0; j < shape_.n; ++j) {
        float &value = result[size_t(i * shape_.n + j)];
        dot(x_.data() + i * k_, w.data() + j * k_, k_, &value);
        if (shape_.bias) value += bias_[size_t(j)];
      }
    }
    return result;
  }

  // The last call's result and records, judged against the plain loops
  // under the calling thread's settings.
  ::testing::AssertionResult check() const {
    std::ostringstream faults;
    const std::vector<float> wanted = expected();
    for (size_t e = 0; e < out_.size(); ++e) {
      if (bits_of(out_[e]) != bits_of(wanted[e])) {
        faults << std::setprecision(9) << "out[" << e / size_t(shape_.n) << "]["
               << e % size_t(shape_.n) << "] = " << out_[e] << ", not " << wanted[e] << "\n";
        break;
      }
    }
    if (misplaced_.load(std::memory_order_relaxed) != 0) {
      faults << misplaced_.load(std::memory_order_relaxed)
             << " products wrote outside the start of a tile\n";
    }
    if (rendezvous_missed_.load(std::memory_order_relaxed)) {
      faults << "only " << arrivals_.load(std::memory_order_relaxed) << " of " << rendezvous_
             << " threads took part in the call\n";
    }
    const Product wanted_product = shape_.batch == 1 ? Product::matrix_vector : Product::matrix;
    std::map<std::thread::id, const float *> scratch_of;
    for (int64_t t = 0; t < tiles_; ++t) {
      const TileRecord &record = records_[size_t(t)];
      const int times = record.multiplications.load(std::memory_order_relaxed);
      // An empty sum needs no product.
      if (times == 0 && k_ == 0) continue;
      if (times != 1) {
        faults << "tile " << t << " multiplied " << times << " times\n";
        continue;
      }
      if (record.wrong_argument != nullptr) {
        faults << "tile " << t << ": " << record.wrong_argument << "\n";
      }
      if (record.product != wanted_product || record.integer_bits != shape_.blas_integer_bits) {
        faults << "tile " << t << " took the wrong product\n";
      }
      if (record.thread == caller_ && record.scratch != scratch_addresses_[0]) {
        faults << "the calling thread multiplied tile " << t << " in another's scratch\n";
      }
      const auto [own, first] = scratch_of.emplace(record.thread, record.scratch);
      if (!first && own->second != record.scratch) {
        faults << "one thread multiplied in two scratch tiles\n";
      }
    }
    std::set<const float *> scratch_used;
    for (const auto &thread : scratch_of) scratch_used.insert(thread.second);
    if (scratch_used.size() != scratch_of.size()) {
      faults << "two threads multiplied in one scratch tile\n";
    }
    if (int64_t(scratch_of.size()) > threads_) {
      faults << scratch_of.size() << " threads multiplied tiles, " << threads_
             << " were allowed\n";
    }
    const std::string found = faults.str();
    if (found.empty()) return ::testing::AssertionSuccess();
    std::ostringstream described;
    described << shape_ << " on " << threads_ << " threads:\n" << found;
    return ::testing::AssertionFailure() << described.str();
  }

  // The span from the first worker's first tile to the last worker's last,
  // or nothing when the caller multiplied every tile alone.
  struct Span {
    Clock::time_point start, end;
  };
  bool worker_span(Span &span) const {
    bool any = false;
    for (int64_t t = 0; t < tiles_; ++t) {
      const TileRecord &record = records_[size_t(t)];
      if (record.thread == caller_ || record.product == Product::none) continue;
      span.start = any ? std::min(span.start, record.start) : record.start;
      span.end = any ? std::max(span.end, record.end) : record.end;
      any = true;
    }
    return any;
  }

  const TileRecord &record(int64_t tile) const { return records_[size_t(tile)]; }
  int64_t tiles() const { return tiles_; }

  // The record of the tile whose results start at `out`, with the thread,
  // the settings and the start time noted; null for any other place.
  TileRecord *begin_tile(const float *out, Product product, int integer_bits) {
    const int64_t column = out - out_.data();
    if (column % shape_.rows_per_tile != 0 || column >= shape_.n) {
      misplaced_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    wait_for_rendezvous();
    TileRecord &record = records_[size_t(column / shape_.rows_per_tile)];
    record.multiplications.fetch_add(1, std::memory_order_relaxed);
    record.thread = std::this_thread::get_id();
    record.product = product;
    record.integer_bits = integer_bits;
    record.rounding = std::fegetround();
    record.sse_control = sse_control();
    record.start = Clock::now();
    return &record;
  }

  // Checks of the arguments that every product shares.
  void check_shared_arguments(TileRecord &record, const float *tile, const float *x,
                              int64_t rows, int64_t columns, float alpha, float beta) const {
    const int64_t tile_rows = std::min(shape_.rows_per_tile, shape_.n - column_of(record));
    if (rows != tile_rows) note(record, "the product's rows are not the tile's");
    if (columns != k_) note(record, "the product's inner size is not k");
    if (x != x_.data()) note(record, "x is not the layer's");
    if (alpha != 1.0f || beta != 0.0f) note(record, "alpha is not 1 or beta not 0");
    record.scratch = tile;
    const auto own = std::find(scratch_addresses_.begin(), scratch_addresses_.end(), tile);
    if (own == scratch_addresses_.end()) note(record, "the tile is in no scratch of the call");
  }

  static void note(TileRecord &record, const char *wrong) {
    if (record.wrong_argument == nullptr) record.wrong_argument = wrong;
  }

  int64_t n() const { return shape_.n; }
  int64_t k() const { return k_; }
  int64_t batch() const { return shape_.batch; }
  bool writes(const float *out) const {
    return out >= out_.data() && out < out_.data() + out_.size();
  }

 private:
  static constexpr float kUnwritten = std::numeric_limits<float>::quiet_NaN();

  int64_t column_of(const TileRecord &record) const {
    return (&record - records_.get()) * shape_.rows_per_tile;
  }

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
  const int64_t k_;
  const int64_t threads_;
  std::vector<int8_t> weight_;
  std::vector<float> scale_list_, bias_, x_, out_;
  std::vector<std::unique_ptr<float[]>> scratch_;
  std::vector<float *> scratch_addresses_;
  int64_t tiles_;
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
  TileRecord *record = layer.begin_tile(c, Product::matrix, 8 * int(sizeof(Integer)));
  if (record == nullptr) return;
  layer.check_shared_arguments(*record, b, a, n, k, alpha, beta);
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
  TileRecord *record = layer.begin_tile(y, Product::matrix_vector, 8 * int(sizeof(Integer)));
  if (record == nullptr) return;
  layer.check_shared_arguments(*record, a, x, m, n, alpha, beta);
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
  // A BLAS returns at once, writing nothing, for an empty matrix.
  if (record->wrong_argument == nullptr && m != 0 && n != 0) {
    for (Integer i = 0; i < m; ++i) dot(x, a + i * lda, n, &y[i]);
  }
  record->end = Clock::now();
}

// Layers of every kind, each small enough for tiles of a few rows.
const Shape kShapes[] = {
    {"one row of x, the last tile short", 8, 10, 37, 1, 3, true, 32},
    {"several rows of x, the last tile short", 4, 10, 19, 5, 4, false, 32},
    {"64-bit integers, whole tiles", 8, 9, 16, 3, 3, false, 64},
    {"64-bit integers, one row of x", 4, 7, 8, 1, 2, true, 64},
    {"one tile longer than the layer", 8, 5, 12, 2, 8, true, 32},
    {"a tile per row", 4, 6, 3, 2, 1, true, 32},
};

// Every thread count: one, a few, as many as the tiles, more than the tiles;
// and for a layer of many tiles more than the cores and more than the
// workers the loop keeps.
TEST(LinearTiles, ConcurrentTilesMultipliedOnceMatchThePlainLoops) {
  struct Case {
    Shape shape;
    int64_t threads;
  };
  std::vector<Case> cases;
  for (const Shape &shape : kShapes) {
    const int64_t tiles = (shape.n + shape.rows_per_tile - 1) / shape.rows_per_tile;
    for (int64_t threads : {int64_t{1}, int64_t{2}, int64_t{3}, tiles, tiles + 2}) {
      cases.push_back({shape, threads});
    }
  }
  const Shape many_tiles = {"a tile per row, many rows", 8, 300, 5, 2, 1, true, 32};
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (int64_t threads : {cores + 1, int64_t{300}}) cases.push_back({many_tiles, threads});

  uint32_t seed = 1;
  for (const Case &test : cases) {
    TestLayer layer(test.shape, test.threads, seed++);
    layer.multiply();
    EXPECT_TRUE(layer.check());
  }
}

// Rows of no codes: x @ W.T is all zeros, plus the bias.
TEST(LinearTiles, ConcurrentEmptyRowsGiveTheBias) {
  const Shape shapes[] = {{"rows of no codes, one row of x", 8, 5, 0, 1, 2, true, 32},
                          {"rows of no codes", 4, 5, 0, 3, 2, false, 64}};
  for (const Shape &shape : shapes) {
    TestLayer layer(shape, 2, 3);
    layer.multiply();
    EXPECT_TRUE(layer.check());
  }
}

// Workers join every call: the first, which starts them; the next at once,
// while they still look for it; one after they have gone to sleep; and one
// that wants more of them than there are, starting the rest.
TEST(LinearTiles, ConcurrentWorkersJoinEveryCall) {
  const Shape shape = {"tiles for six threads", 8, 12, 24, 2, 2, true, 32};
  struct Call {
    const char *when;
    int64_t threads;
    std::chrono::milliseconds pause_before;
  };
  const Call calls[] = {{"first", 3, std::chrono::milliseconds(0)},
                        {"at once", 3, std::chrono::milliseconds(0)},
                        {"after the workers slept", 3, std::chrono::milliseconds(50)},
                        {"wanting more workers", 6, std::chrono::milliseconds(0)}};
  for (const Call &call : calls) {
    SCOPED_TRACE(call.when);
    TestLayer layer(shape, call.threads, 4);
    layer.set_rendezvous(call.threads);
    std::this_thread::sleep_for(call.pause_before);
    layer.multiply();
    EXPECT_TRUE(layer.check());
  }
}

// Each worker's tiles run under the caller's rounding mode and, where SSE
// arithmetic is used, its flush-to-zero settings; the caller's own are
// left as they were.
TEST(LinearTiles, ConcurrentWorkersRunInTheCallersFloatingPointSettings) {
  struct Settings {
    int rounding;
    unsigned flush;
  };
  std::vector<Settings> settings = {{FE_UPWARD, 0}, {FE_DOWNWARD, 0}, {FE_TOWARDZERO, 0},
                                    {FE_TONEAREST, 0}};
#if defined(__SSE2__)
  settings.push_back({FE_UPWARD, kFlushBits});
#endif
  const Shape shape = {"several rows of x", 4, 16, 20, 3, 2, true, 32};
  constexpr int64_t kThreads = 4;
  for (const Settings &wanted : settings) {
    SCOPED_TRACE("rounding mode " + std::to_string(wanted.rounding) + ", flush bits " +
                 std::to_string(wanted.flush));
    TestLayer layer(shape, kThreads, 5);
    layer.set_rendezvous(kThreads);
    std::fenv_t saved;
    std::fegetenv(&saved);
    std::fesetround(wanted.rounding);
#if defined(__SSE2__)
    _mm_setcsr((_mm_getcsr() & ~kFlushBits) | wanted.flush);
#endif
    const unsigned wanted_control = sse_control();
    layer.multiply();
    const int caller_rounding = std::fegetround();
    const unsigned caller_control = sse_control();
    const ::testing::AssertionResult result = layer.check();  // under the same settings
    std::fesetenv(&saved);

    EXPECT_TRUE(result);
    EXPECT_EQ(caller_rounding, wanted.rounding);
    EXPECT_EQ(caller_control, wanted_control);
    for (int64_t t = 0; t < layer.tiles(); ++t) {
      EXPECT_EQ(layer.record(t).rounding, wanted.rounding) << "tile " << t;
      EXPECT_EQ(layer.record(t).sse_control, wanted_control) << "tile " << t;
    }
  }
}

// Host threads calling at once each get their own result; while one call
// has the workers the others run on their calling threads alone, so no two
// calls' worker tiles overlap in time.
TEST(LinearTiles, ConcurrentHostCallsEachGetTheirOwnResult) {
  constexpr int kHosts = 4, kRounds = 25;
  std::vector<std::unique_ptr<TestLayer>> host_layers;
  for (int host = 0; host < kHosts; ++host) {
    const Shape shape = {"a host's layer", host % 2 ? 8 : 4, 23, 21, host % 2 ? 1 : 3, 2,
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
        layer.multiply();
        const ::testing::AssertionResult result = layer.check();
        if (!result && faults[size_t(host)].empty()) faults[size_t(host)] = result.message();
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
TEST(LinearTiles, ForkedChildCallsOnWorkersOfItsOwn) {
  const char *emulator = std::getenv("QK_TEST_EMULATOR");
  if (emulator != nullptr && std::strstr(emulator, "qemu") != nullptr) {
    GTEST_SKIP() << emulator << " fails on threads started in a child forked from a threaded"
                 << " process; the native suite runs this";
  }
  const Shape shape = {"tiles for four threads", 8, 8, 16, 2, 2, true, 32};
  constexpr int64_t kThreads = 4;
  TestLayer layer(shape, kThreads, 6);
  layer.set_rendezvous(kThreads);
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    layer.multiply();
    ASSERT_TRUE(layer.check());
    std::this_thread::sleep_for(pause);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      layer.multiply();
      const ::testing::AssertionResult result = layer.check();
      if (!result) std::fprintf(stderr, "in the child: %s\n", result.message());
      _exit(result ? 0 : 1);
    }
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's call did not end";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's call failed (status " << status << ")";
  }
  layer.multiply();
  EXPECT_TRUE(layer.check()) << "after the forks";
}
#endif

}  // namespace
