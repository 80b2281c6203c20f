#pragma once
// The process-wide data-parallel pool of the extraction engine: one worker per processor, the
// calling thread included. Workers live until end_threads(), so per-thread state (parsers)
// survives from one pass to the next.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace pool {

// The number of threads a parallel run uses (the caller included).
size_t threads();

// Sets that number; 0 means one per processor. Not to be called while a run is in progress.
void set_threads(size_t n);

// Ends the pool's threads once the runs they are in are done; the next run starts them again.
// What each kept (its parsers, the allocator's cache of freed blocks) goes with it, so that the
// allocator can give that memory back: for a long-lived process between bursts of work. A run in
// progress meanwhile goes on with its caller alone.
void end_threads();

// Runs `fn(i)` for every i in [0, n) on the pool, the calling thread taking part, and returns
// when all have run. Each index runs exactly once; results that `fn` stores by index therefore
// come out in index order whatever the scheduling. The first exception `fn` throws is rethrown
// here after the other indices have run.
void for_each_index(size_t n, const std::function<void(size_t)>& fn);

// Runs `fn` once on each thread of the pool, the caller's included, for per-thread state; a
// thread busy with other work for longer than `wait` is passed over. Returns once every thread
// that took part has run it.
void on_each_thread(const std::function<void()>& fn, std::chrono::milliseconds wait);

struct Job;

// A run whose indices become known over time: the producer publishes a growing count while
// the workers already run the indices below it.
class Stream {
 public:
  explicit Stream(std::function<void(size_t)> fn);
  ~Stream();  // finishes the run when finish() was not called
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Indices [0, n) may run now; n never shrinks.
  void publish(size_t n);
  // Runs one published index that no worker has claimed yet on the calling thread; false when
  // there is none. A consumer waiting for a result helps with this instead of idling (with a
  // pool of one thread it is the only one running the indices).
  bool help_one();
  // No further indices: the caller helps with the rest and returns when every published index
  // has run, rethrowing the first exception `fn` threw.
  void finish();

 private:
  std::function<void(size_t)> fn_;
  std::shared_ptr<Job> job_;
  bool finished_ = false;
};

}  // namespace pool
