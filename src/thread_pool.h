// The layer library's kept worker threads.
//
// A call's work is a number of blocks, fixed by the work alone, so what a
// block covers never depends on the thread count; the pool shares them,
// in equal contiguous runs, among the calling thread and up to threads - 1
// workers. To add a kind of work:
//
//   class ScaleWork final : public thread_pool::Work {
//    public:
//     explicit ScaleWork(float *data, int64_t n) : Work((n + 255) / 256), ...
//    private:
//     void run_block(int64_t block) override { ...elements [256 * block, ...) }
//   };
//   ScaleWork work(data, n);
//   thread_pool::run(work, threads);
//
// run_block may run on any of the threads, each block exactly once, and
// must not throw. A worker runs its blocks under the calling thread's
// floating-point settings (rounding mode, flush-to-zero, enabled traps);
// the exception flags its arithmetic raises are raised on the calling
// thread before run returns, as if the caller had done all the work.
//
// Calls from several host threads at once are safe: one call at a time
// has the workers, the others run on their calling threads alone. A
// child forked from the process starts workers of its own. The workers
// keep the library loaded: it is never unloaded once they have started.

#ifndef QUANTIZATION_KERNELS_THREAD_POOL_H
#define QUANTIZATION_KERNELS_THREAD_POOL_H

#include <cstdint>

namespace thread_pool {

// The most threads one call runs on, the calling thread included.
constexpr int64_t kMostThreads = int64_t{1} << 8;

class Work {
 public:
  explicit Work(int64_t blocks) : blocks_(blocks) {}
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;

  int64_t blocks() const { return blocks_; }

  // Whether a worker can take part (its scratch, say, is allocated); the
  // blocks of a worker that cannot go to the calling thread.
  virtual bool prepare_worker() noexcept { return true; }

  // Blocks first to end - 1, in order.
  void run_blocks(int64_t first, int64_t end) {
    for (int64_t block = first; block < end; ++block) run_block(block);
  }

 protected:
  ~Work() = default;

 private:
  virtual void run_block(int64_t block) = 0;

  const int64_t blocks_;
};

// Runs every block of `work` once, on the calling thread and up to
// threads - 1 workers (threads 0: one per core; at most kMostThreads), and
// returns when all have run.
void run(Work &work, int64_t threads);

// The cores this process may run on.
int64_t core_count();

}  // namespace thread_pool

#endif  // QUANTIZATION_KERNELS_THREAD_POOL_H
