// The Python package's quantized linear layer, its tile loop: converts a
// cache-sized tile of weight rows at a time with one of the library's
// extraction kernels and multiplies it with the BLAS that numpy uses, on
// threads of its own.
//
// The loop runs here rather than in Python because a thread going back to
// Python between two tiles has to take the interpreter lock back: with a
// dozen threads that hand-over, not the arithmetic, sets the pace. The
// package finds the kernel (in the library variant it loaded) and the BLAS
// functions, and passes their addresses; this file links neither.

#include "linear_tiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfenv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif
#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define LINEAR_TILES_SSE 1
#endif

namespace {

// A thread's floating-point settings: its C environment and, where SSE does
// the arithmetic, the SSE control register, which not every C library's
// environment holds (MinGW-w64's fegetenv leaves it out).
struct FloatingPointSettings {
  void save() {
    std::fegetenv(&environment);
#if defined(LINEAR_TILES_SSE)
    sse_control = _mm_getcsr();
#endif
  }
  void restore() const {
    std::fesetenv(&environment);
#if defined(LINEAR_TILES_SSE)
    _mm_setcsr(sse_control);
#endif
  }

  std::fenv_t environment{};
#if defined(LINEAR_TILES_SSE)
  unsigned sse_control = 0;
#endif
};

enum CblasValues { kRowMajor = 101, kNoTranspose = 111, kTranspose = 112 };

template <typename Integer>
using MatrixProduct = void (*)(int order, int transpose_a, int transpose_b, Integer m,
                               Integer n, Integer k, float alpha, const float *a,
                               Integer lda, const float *b, Integer ldb, float beta,
                               float *c, Integer ldc);
template <typename Integer>
using MatrixVectorProduct = void (*)(int order, int transpose, Integer m, Integer n,
                                     float alpha, const float *a, Integer lda,
                                     const float *x, Integer incx, float beta, float *y,
                                     Integer incy);

// The tile's products: out[:, start:start + rows] = x @ tile.T. One input
// row takes the matrix-vector product, as numpy's matmul does for it.
template <typename Integer>
void multiply(const LinearLayer &layer, const float *tile, int64_t rows, float *out) {
  const auto k = static_cast<Integer>(layer.k);
  if (layer.batch == 1) {
    reinterpret_cast<MatrixVectorProduct<Integer>>(layer.matrix_vector_product)(
        kRowMajor, kNoTranspose, static_cast<Integer>(rows), k, 1.0f, tile, k, layer.x, 1,
        0.0f, out, 1);
  } else {
    reinterpret_cast<MatrixProduct<Integer>>(layer.matrix_product)(
        kRowMajor, kNoTranspose, kTranspose, static_cast<Integer>(layer.batch),
        static_cast<Integer>(rows), k, 1.0f, layer.x, k, tile, k, 0.0f, out,
        static_cast<Integer>(layer.n));
  }
}

void multiply_tile(const LinearLayer &layer, int64_t start, float *scratch) {
  const int64_t rows = std::min(layer.rows_per_tile, layer.n - start);
  layer.convert(layer.weight + start * layer.stored_bytes, layer.scale_list + start, scratch,
                static_cast<int32_t>(rows), static_cast<int32_t>(layer.stored_bytes));
  float *out = layer.out + start;
  if (layer.k == 0) {
    // An empty sum: a BLAS refuses the leading dimension of 0, or returns
    // without writing anything.
    for (int64_t row = 0; row < layer.batch; ++row) {
      std::fill_n(out + row * layer.n, rows, 0.0f);
    }
  } else if (layer.blas_integer_bits == 64) {
    multiply<int64_t>(layer, scratch, rows, out);
  } else {
    multiply<int32_t>(layer, scratch, rows, out);
  }
  // While the tile's results are still in cache; a float addition, so the
  // same bits as adding the bias to the whole result afterwards.
  if (layer.bias != nullptr) {
    for (int64_t row = 0; row < layer.batch; ++row) {
      float *results = out + row * layer.n;
      for (int64_t column = 0; column < rows; ++column) {
        results[column] += layer.bias[start + column];
      }
    }
  }
}

// One call: its tiles, handed out one at a time to whichever thread asks
// first, so that a thread whose core is busy with other work takes fewer.
struct Call {
  explicit Call(const LinearLayer &called)
      : layer(called), tiles((called.n + called.rows_per_tile - 1) / called.rows_per_tile) {}

  void run_tiles(float *scratch) {
    for (int64_t tile = next_tile++; tile < tiles; tile = next_tile++) {
      multiply_tile(layer, tile * layer.rows_per_tile, scratch);
    }
  }

  const LinearLayer &layer;
  const int64_t tiles;
  FloatingPointSettings settings;
  std::atomic<int64_t> next_tile{0};
  std::atomic<int64_t> next_scratch{1};  // scratch 0 is the calling thread's
};

// Worker threads, started when first needed and kept. One call at a time
// has them; a call made meanwhile runs on its own thread.
//
// Between calls a worker keeps looking for the next one for a while before
// it sleeps: waking a sleeping thread costs tens to hundreds of microseconds
// (more in a virtual machine), as long as a whole small layer, and a model's
// layers come one after another. It yields its core while it looks.
class Pool {
 public:
  void run(const LinearLayer &layer) {
    Call call(layer);
    const int64_t helpers = std::min({layer.threads, call.tiles, kMostThreads}) - 1;
    const bool shared = helpers > 0 && !busy_.exchange(true, std::memory_order_acquire);
    if (shared) {
      open(call, helpers);
    }
    call.run_tiles(layer.scratch[0]);
    if (shared) {
      close();
      busy_.store(false, std::memory_order_release);
    }
  }

 private:
  // state_ holds the generation of the latest call (counting up from 0),
  // the workers running its tiles and the places for workers still free, so
  // that taking a place, and closing the call to more, are one atomic step.
  static constexpr int kFieldBits = 8;
  static constexpr uint64_t kFreeOne = 1;
  static constexpr uint64_t kRunningOne = uint64_t{1} << kFieldBits;
  static constexpr uint64_t kGenerationOne = uint64_t{1} << (2 * kFieldBits);
  static constexpr uint64_t kFieldMask = (uint64_t{1} << kFieldBits) - 1;
  static constexpr int64_t kMostThreads = int64_t{1} << kFieldBits;
  static constexpr auto kLookingTime = std::chrono::milliseconds(1);
  static constexpr const char *kWorkerName = "qk-linear";

  static uint64_t generation(uint64_t state) { return state / kGenerationOne; }
  static uint64_t free_places(uint64_t state) { return state & kFieldMask; }
  static uint64_t running(uint64_t state) { return (state / kRunningOne) & kFieldMask; }

  // Offers `call` to `helpers` workers, starting those not started yet.
  void open(Call &call, int64_t helpers) {
    call.settings.save();
    // New workers wait for a call newer than the previous one, so that they
    // join this one however late they start.
    const uint64_t previous = generation(state_.load());
    try {
      for (; workers_ < helpers; ++workers_) {
        std::thread worker([this, previous] { serve(previous); });
#if defined(__linux__)
        // So that thread listings show whose threads these are, named here
        // rather than by the worker, which may not have run yet when the
        // call returns.
        pthread_setname_np(worker.native_handle(), kWorkerName);
#endif
        worker.detach();
      }
    } catch (const std::system_error &) {
      // Fewer workers: the tiles are shared among those there are.
    }
    call_.store(&call, std::memory_order_relaxed);
    // No worker runs or may join the previous call any more.
    const uint64_t next = (previous + 1) * kGenerationOne +
                          static_cast<uint64_t>(helpers) * kFreeOne;
    state_.store(next);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      wake_.notify_all();
    }
  }

  // Lets no further worker join, then waits for those that did: they hold
  // a tile at most.
  void close() {
    uint64_t state = state_.load();
    while (!state_.compare_exchange_weak(state, state - free_places(state) * kFreeOne)) {
    }
    while (running(state_.load(std::memory_order_acquire)) != 0) {
      std::this_thread::yield();
    }
  }

  void serve(uint64_t seen) {
    FloatingPointSettings own_settings;
    own_settings.save();
    for (;;) {
      uint64_t state = next_call(seen);
      seen = generation(state);
      while (generation(state) == seen && free_places(state) != 0) {
        if (state_.compare_exchange_weak(state, state - kFreeOne + kRunningOne,
                                         std::memory_order_acquire)) {
          Call &call = *call_.load(std::memory_order_relaxed);
          float *scratch = call.layer.scratch[call.next_scratch++];
          // The caller's rounding mode and flush-to-zero settings, so that
          // the bits do not depend on which thread converted a tile.
          call.settings.restore();
          call.run_tiles(scratch);
          own_settings.restore();
          state_.fetch_sub(kRunningOne, std::memory_order_release);
          break;
        }
      }
    }
  }

  // The state once a call newer than generation `seen` is open.
  uint64_t next_call(uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + kLookingTime;
    for (unsigned looks = 1;; ++looks) {
      const uint64_t state = state_.load(std::memory_order_acquire);
      if (generation(state) != seen) {
        return state;
      }
      if (looks % 64 == 0 && std::chrono::steady_clock::now() > until) {
        break;
      }
      std::this_thread::yield();
    }
    ++sleepers_;
    {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      wake_.wait(lock, [&] { return generation(state_.load()) != seen; });
    }
    --sleepers_;
    return state_.load(std::memory_order_acquire);
  }

  std::atomic<uint64_t> state_{0};
  std::atomic<Call *> call_{nullptr};
  std::atomic<bool> busy_{false};
  int64_t workers_ = 0;  // changed only by the call that has the pool
  std::atomic<int> sleepers_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
};

// Never destroyed: workers may still use it while the process exits.
Pool *pool = nullptr;
std::once_flag pool_created;

#if !defined(_WIN32)
// A forked child has none of its parent's threads, nor a use for the state
// they left behind; the parent's pool is left as it is.
void forget_workers() { pool = new Pool; }
#endif

}  // namespace

LINEAR_TILES_API void multiply_weight_tiles(const LinearLayer *layer) {
  std::call_once(pool_created, [] {
    pool = new Pool;
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, forget_workers);
#endif
  });
  pool->run(*layer);
}
