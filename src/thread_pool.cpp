// The kept worker threads (see thread_pool.h).

#include "thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif
#if defined(__APPLE__)
#include <dlfcn.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QK_POOL_SSE 1
#endif

namespace thread_pool {
namespace {

// What a waiting thread runs between two looks at shared state: it lets
// the core's other hardware thread, and the memory system, get on.
inline void pause() {
#if defined(QK_POOL_SSE)
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

#if defined(QK_POOL_SSE)
// The exception flags of the SSE control register, in the bit positions
// that every x86 C library gives the FE_ flags too.
constexpr unsigned kSseFlags = 0x3f;
static_assert((FE_ALL_EXCEPT & ~int{kSseFlags}) == 0, "FE_ flags beyond the SSE ones");
#endif

// A thread's floating-point settings: its C environment and, where SSE does
// the arithmetic, the SSE control register, which not every C library's
// environment holds (MinGW-w64's fegetenv leaves it out). Saved without
// exception flags: a worker starts with none raised.
struct FloatingPointSettings {
  void save() {
    std::fegetenv(&environment);
#if defined(QK_POOL_SSE)
    sse_control = _mm_getcsr() & ~kSseFlags;
#endif
  }
  void restore() const {
    std::fesetenv(&environment);
    std::feclearexcept(FE_ALL_EXCEPT);
#if defined(QK_POOL_SSE)
    _mm_setcsr(sse_control);
#endif
  }

  std::fenv_t environment{};
#if defined(QK_POOL_SSE)
  unsigned sse_control = 0;
#endif
};

// Raises `flags` on the calling thread as its own arithmetic would have,
// without trapping where the caller enabled traps: the flags are set, not
// raised by an operation.
void set_exception_flags(int flags) {
#if defined(QK_POOL_SSE)
  _mm_setcsr(_mm_getcsr() | (static_cast<unsigned>(flags) & kSseFlags));
#else
  std::fenv_t environment;
  std::feholdexcept(&environment);  // no traps until fesetenv
  std::feraiseexcept(flags);
  std::fexcept_t raised;
  std::fegetexceptflag(&raised, flags);
  std::fesetenv(&environment);
  std::fesetexceptflag(&raised, flags);
#endif
}

// Worker threads, started when first needed and kept. One call at a time
// has them; a call made meanwhile runs on its own thread.
//
// A call splits its blocks into a few equal contiguous parts per thread,
// and each thread, the caller too, takes the next part not taken yet, so
// that a worker slow to wake, or on a busy core, costs the call no more
// than a part. The caller then waits for the workers that took one: the
// call's one barrier.
//
// Between calls a worker keeps looking for the next one for a while before
// it sleeps: waking a sleeping thread costs tens to hundreds of
// microseconds (more in a virtual machine), as long as a whole small
// layer, and a model's layers come one after another. It spins at first,
// then yields its core.
class Pool {
 public:
  void run(Work &work, int64_t threads) {
    const int64_t helpers = std::min({threads, work.blocks(), kMostThreads}) - 1;
    if (helpers <= 0 || busy_.exchange(true, std::memory_order_acquire)) {
      work.run_blocks(0, work.blocks());
      return;
    }
    open(work, helpers);
    run_parts(work);
    close();
    busy_.store(false, std::memory_order_release);
  }

 private:
  // state_ holds the generation of the latest call (counting up from 0),
  // the workers running its parts and the places for workers still free,
  // so that taking a place, and closing the call to more, are one atomic
  // step.
  static constexpr int kFieldBits = 8;
  static constexpr uint64_t kFreeOne = 1;
  static constexpr uint64_t kRunningOne = uint64_t{1} << kFieldBits;
  static constexpr uint64_t kGenerationOne = uint64_t{1} << (2 * kFieldBits);
  static constexpr uint64_t kFieldMask = (uint64_t{1} << kFieldBits) - 1;
  static_assert(kMostThreads - 1 <= int64_t{kFieldMask}, "a call's workers fit their fields");
  // Parts per thread of a call: a thread whose core is busy with other
  // work holds up the call by one small part at most.
  static constexpr int64_t kPartsPerThread = 8;
  static constexpr auto kSpinningTime = std::chrono::microseconds(5);
  static constexpr auto kLookingTime = std::chrono::milliseconds(1);
  static constexpr const char *kWorkerName = "qk-linear";

  static uint64_t generation(uint64_t state) { return state / kGenerationOne; }
  static uint64_t free_places(uint64_t state) { return state & kFieldMask; }
  static uint64_t running(uint64_t state) { return (state / kRunningOne) & kFieldMask; }

  // Offers `work` to `helpers` workers, starting those not started yet.
  void open(Work &work, int64_t helpers) {
    settings_.save();
    raised_.store(0, std::memory_order_relaxed);
    work_.store(&work, std::memory_order_relaxed);
    parts_.store(std::min(work.blocks(), (helpers + 1) * kPartsPerThread),
                 std::memory_order_relaxed);
    next_part_.store(0, std::memory_order_relaxed);
    const uint64_t previous = generation(state_.load());
    start_workers(helpers, previous);
    // No worker runs or may join the previous call any more.
    state_.store((previous + 1) * kGenerationOne + static_cast<uint64_t>(helpers) * kFreeOne);
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
      wake_.notify_all();
    }
  }

  void start_workers(int64_t wanted, uint64_t previous) {
    if (workers_ >= wanted) return;
    if (workers_ == 0) keep_library_loaded();
    try {
      for (; workers_ < wanted; ++workers_) {
        // New workers wait for a call newer than the previous one, so that
        // they join this one however late they start.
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
      // Fewer workers: the parts are shared among those there are.
    }
  }

  // The workers run this file's code for as long as the process lives.
  // ELF builds link with -z nodelete; a DLL pins itself, a Mach-O image
  // opens itself again never to be closed.
  static void keep_library_loaded() {
#if defined(_WIN32)
    HMODULE module;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&core_count), &module);
#elif defined(__APPLE__)
    Dl_info image;
    if (dladdr(reinterpret_cast<const void *>(&core_count), &image) != 0) {
      dlopen(image.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
#endif
  }

  // Parts of equal size (give or take a block), taken in turn until none
  // are left.
  void run_parts(Work &work) {
    const int64_t parts = parts_.load(std::memory_order_relaxed);
    const int64_t size = work.blocks() / parts, longer = work.blocks() % parts;
    for (int64_t part = next_part_.fetch_add(1, std::memory_order_relaxed); part < parts;
         part = next_part_.fetch_add(1, std::memory_order_relaxed)) {
      const int64_t first = part * size + std::min(part, longer);
      work.run_blocks(first, first + size + (part < longer ? 1 : 0));
    }
  }

  // Lets no further worker join, waits for those that did, and raises the
  // exception flags they raised.
  void close() {
    uint64_t state = state_.load();
    while (!state_.compare_exchange_weak(state, state - free_places(state) * kFreeOne)) {
    }
    for (unsigned looks = 0; running(state_.load(std::memory_order_acquire)) != 0; ++looks) {
      if (looks < kSpinLooks) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
    const int raised = raised_.load(std::memory_order_relaxed);
    if ((raised & ~std::fetestexcept(FE_ALL_EXCEPT)) != 0) set_exception_flags(raised);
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
          Work &work = *work_.load(std::memory_order_relaxed);
          // The caller's rounding mode and flush-to-zero settings, so that
          // the bits do not depend on which thread ran a block.
          settings_.restore();
          if (work.prepare_worker()) {
            run_parts(work);
            raised_.fetch_or(std::fetestexcept(FE_ALL_EXCEPT), std::memory_order_relaxed);
          }
          own_settings.restore();
          state_.fetch_sub(kRunningOne, std::memory_order_release);
          break;
        }
      }
    }
  }

  // The state once a call newer than generation `seen` is open.
  uint64_t next_call(uint64_t seen) {
    const auto start = std::chrono::steady_clock::now();
    bool spinning = true;
    for (unsigned looks = 1;; ++looks) {
      const uint64_t state = state_.load(std::memory_order_acquire);
      if (generation(state) != seen) return state;
      if (looks % 64 == 0) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > kLookingTime) break;
        spinning = waited < kSpinningTime;
      }
      if (spinning) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
    ++sleepers_;
    {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      wake_.wait(lock, [&] { return generation(state_.load()) != seen; });
    }
    --sleepers_;
    return state_.load(std::memory_order_acquire);
  }

  // The caller's waits for its workers: a part's end is near.
  static constexpr unsigned kSpinLooks = 1 << 8;

  std::atomic<uint64_t> state_{0};
  std::atomic<Work *> work_{nullptr};
  std::atomic<int64_t> parts_{0};
  std::atomic<int64_t> next_part_{0};
  std::atomic<int> raised_{0};
  FloatingPointSettings settings_;  // written by the call that has the pool
  std::atomic<bool> busy_{false};
  int64_t workers_ = 0;  // changed only by the call that has the pool
  std::atomic<int> sleepers_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
};

// Made when the library loads and never destroyed: workers may still use
// it while the process exits. Made anew in a forked child, which has none
// of its parent's threads, whatever state they left its locks and fields
// in; the parent's is left as it is.
alignas(Pool) unsigned char pool_storage[sizeof(Pool)];

Pool &the_pool() { return *std::launder(reinterpret_cast<Pool *>(pool_storage)); }

void make_pool() { new (pool_storage) Pool; }

const bool pool_made = [] {
  make_pool();
#if !defined(_WIN32)
  pthread_atfork(nullptr, nullptr, make_pool);
#endif
  return true;
}();

}  // namespace

void run(Work &work, int64_t threads) {
  the_pool().run(work, threads == 0 ? core_count() : threads);
}

int64_t core_count() {
#if defined(__linux__)
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
#endif
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace thread_pool
