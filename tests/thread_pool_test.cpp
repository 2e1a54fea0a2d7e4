// The layer library's worker threads on their own: works of this file's
// own record which thread ran each block, and under which floating-point
// settings.

#include "thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "flush_to_zero.h"
#include "sse_control.h"

namespace {

// Records, for each block, how often it ran, on which thread and under
// which settings.
class RecordingWork final : public thread_pool::Work {
 public:
  explicit RecordingWork(int64_t blocks, bool workers_prepare = true)
      : Work(blocks), workers_prepare_(workers_prepare), runs_(new Run[size_t(blocks)]) {}

  // Until `threads` threads have each reached a block, or ten seconds have
  // passed, every block waits: the blocks are then shared among that many.
  void set_rendezvous(int threads) {
    rendezvous_ = threads;
    rendezvous_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }

  bool prepare_worker() noexcept override { return workers_prepare_; }

  // Blocks run by any thread but the calling one raise `flags`.
  void raise_on_workers(int flags) {
    caller_ = std::this_thread::get_id();
    worker_flags_ = flags;
  }

  int times_run(int64_t block) const { return runs_[size_t(block)].times.load(); }
  std::thread::id thread(int64_t block) const { return runs_[size_t(block)].thread; }
  int rounding(int64_t block) const { return runs_[size_t(block)].rounding; }
  unsigned control(int64_t block) const { return runs_[size_t(block)].control; }

  std::set<std::thread::id> threads() const {
    std::set<std::thread::id> ids;
    for (int64_t block = 0; block < blocks(); ++block) ids.insert(thread(block));
    return ids;
  }

  // Every block run exactly once, by at most `allowed` threads.
  ::testing::AssertionResult ran_once_each(int64_t allowed) const {
    for (int64_t block = 0; block < blocks(); ++block) {
      if (times_run(block) != 1) {
        return ::testing::AssertionFailure()
               << "block " << block << " of " << blocks() << " ran " << times_run(block)
               << " times";
      }
    }
    if (int64_t(threads().size()) > allowed) {
      return ::testing::AssertionFailure() << threads().size() << " threads ran blocks, "
                                           << allowed << " were allowed";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  struct Run {
    std::atomic<int> times{0};
    std::thread::id thread;
    int rounding = 0;
    unsigned control = 0;
  };

  void run_block(int64_t block) override {
    // Works by their number: a later one may lie where an earlier one did.
    thread_local uint64_t arrived_in = 0;
    if (rendezvous_ > 0 && arrived_in != number_) {
      arrived_in = number_;
      ++arrivals_;
    }
    while (arrivals_.load() < rendezvous_ && std::chrono::steady_clock::now() < rendezvous_until_) {
      std::this_thread::yield();
    }
    Run &run = runs_[size_t(block)];
    run.times.fetch_add(1, std::memory_order_relaxed);
    run.thread = std::this_thread::get_id();
    run.rounding = std::fegetround();
    run.control = sse_control();
    if (worker_flags_ != 0 && run.thread != caller_) std::feraiseexcept(worker_flags_);
    // Long enough that every thread asked for takes part.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  static std::atomic<uint64_t> works_made_;
  const uint64_t number_ = ++works_made_;
  const bool workers_prepare_;
  std::unique_ptr<Run[]> runs_;
  std::thread::id caller_;
  int worker_flags_ = 0;
  int rendezvous_ = 0;
  std::atomic<int> arrivals_{0};
  std::chrono::steady_clock::time_point rendezvous_until_;
};

std::atomic<uint64_t> RecordingWork::works_made_{0};

TEST(ThreadPool, ConcurrentEveryBlockRunsOnce) {
  const int64_t cores = thread_pool::core_count();
  struct Case {
    int64_t blocks, threads;
  };
  const Case cases[] = {{0, 4},  {1, 4},      {5, 1},   {7, 3},  {3, 8},
                        {64, 5}, {61, cores}, {40, 0},  {300, thread_pool::kMostThreads + 9}};
  for (const Case &test : cases) {
    SCOPED_TRACE(std::to_string(test.blocks) + " blocks on " + std::to_string(test.threads) +
                 " threads");
    RecordingWork work(test.blocks);
    thread_pool::run(work, test.threads);
    EXPECT_TRUE(work.ran_once_each(test.threads == 0 ? cores : test.threads));
    if (test.threads == 1) {
      EXPECT_EQ(work.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// A worker that cannot take part leaves its blocks to the caller.
TEST(ThreadPool, ConcurrentBlocksOfWorkersThatCannotTakePartRunOnTheCaller) {
  RecordingWork work(12, false);
  thread_pool::run(work, 4);
  EXPECT_TRUE(work.ran_once_each(4));
  EXPECT_EQ(work.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

// Workers run under the caller's rounding mode and flush-to-zero settings,
// and their exception flags are raised on the caller, which keeps its own.
TEST(ThreadPool, ConcurrentWorkersTakeTheCallersSettingsAndGiveBackTheirFlags) {
  struct Settings {
    int rounding;
    unsigned flush;
  };
  std::vector<Settings> settings = {{FE_UPWARD, 0}, {FE_TOWARDZERO, 0}, {FE_TONEAREST, 0}};
#if defined(__SSE2__)
  settings.push_back({FE_DOWNWARD, kFlushToZero | kDenormalsAreZero});
#endif
  for (const Settings &wanted : settings) {
    SCOPED_TRACE("rounding " + std::to_string(wanted.rounding));
    constexpr int64_t kBlocks = 16;
    RecordingWork work(kBlocks);
    work.raise_on_workers(FE_OVERFLOW | FE_INEXACT);
    work.set_rendezvous(4);
    std::fenv_t saved;
    std::fegetenv(&saved);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(wanted.rounding);
#if defined(__SSE2__)
    set_flush_bits(wanted.flush);
#endif
    std::feraiseexcept(FE_DIVBYZERO);
    const unsigned wanted_control = sse_control();
    thread_pool::run(work, 4);
    const int flags = std::fetestexcept(FE_ALL_EXCEPT);
    const int rounding = std::fegetround();
    const unsigned control = sse_control();
    std::fesetenv(&saved);

    EXPECT_TRUE(work.ran_once_each(4));
    EXPECT_EQ(work.threads().size(), 4u);
    EXPECT_EQ(flags, FE_OVERFLOW | FE_INEXACT | FE_DIVBYZERO);
    EXPECT_EQ(rounding, wanted.rounding);
    EXPECT_EQ(control, wanted_control);
    for (int64_t block = 0; block < kBlocks; ++block) {
      EXPECT_EQ(work.rounding(block), wanted.rounding) << "block " << block;
      EXPECT_EQ(work.control(block), wanted_control) << "block " << block;
    }
  }
}

// Host threads running works at once each get all of theirs run once; the
// workers serve one of them at a time.
TEST(ThreadPool, ConcurrentCallsFromSeveralHostThreads) {
  constexpr int kHosts = 4, kRounds = 30;
  std::vector<std::string> faults(kHosts);
  std::vector<std::thread> hosts;
  for (int host = 0; host < kHosts; ++host) {
    hosts.emplace_back([&faults, host] {
      for (int round = 0; round < kRounds && faults[size_t(host)].empty(); ++round) {
        RecordingWork work(9 + host);
        thread_pool::run(work, 3);
        const ::testing::AssertionResult result = work.ran_once_each(3);
        if (!result) faults[size_t(host)] = result.message();
      }
    });
  }
  for (std::thread &host : hosts) host.join();
  EXPECT_EQ(faults, std::vector<std::string>(kHosts));
}

#if !defined(_WIN32)
// A child forked while the parent's workers are busy, looking for work or
// asleep runs its works on workers of its own.
TEST(ThreadPool, ForkedChildrenStartWorkersOfTheirOwn) {
  if (emulator_breaks_threads_in_forked_children()) GTEST_SKIP() << "threads in forked children";
  std::atomic<bool> stop{false};
  std::thread busy_host([&stop] {
    while (!stop.load()) {
      RecordingWork work(8);
      thread_pool::run(work, 4);
    }
  });
  std::string fault;
  for (int child = 0; child < 50 && fault.empty(); ++child) {
    fault = run_in_child([] {
      RecordingWork work(8);
      work.set_rendezvous(2);
      thread_pool::run(work, 4);
      return work.ran_once_each(4) && work.threads().size() > 1;
    }, std::chrono::seconds(20));
  }
  stop = true;
  busy_host.join();
  EXPECT_EQ(fault, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the workers asleep
  EXPECT_EQ(run_in_child([] {
              RecordingWork work(8);
              thread_pool::run(work, 4);
              return bool(work.ran_once_each(4));
            }),
            "");
}
#endif

}  // namespace
