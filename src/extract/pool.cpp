#include "extract/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "util/heap.hpp"

namespace pool {

struct Job {
  const std::function<void(size_t)>* fn = nullptr;
  std::atomic<size_t> avail{0};  // indices below this one may run
  std::atomic<size_t> next{0};   // the next index to hand out
  std::mutex m;                  // guards done, closed and error
  std::condition_variable finished;
  size_t done = 0;
  bool closed = false;
  std::exception_ptr error;

  bool has_work() const { return next.load(std::memory_order_relaxed) < avail.load(std::memory_order_acquire); }

  // Runs indices while any are available.
  void work() {
    size_t ran = 0;
    std::exception_ptr err;
    for (;;) {
      size_t i = next.load(std::memory_order_relaxed);
      if (i >= avail.load(std::memory_order_acquire)) break;
      if (!next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) continue;
      try {
        (*fn)(i);
      } catch (...) {
        if (!err) err = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> lock(m);
    done += ran;
    if (err && !error) error = err;
    if (closed && done == avail.load()) finished.notify_all();
  }

  // Claims and runs one available index; false when none was available.
  bool work_one() {
    size_t i = next.load(std::memory_order_relaxed);
    do {
      if (i >= avail.load(std::memory_order_acquire)) return false;
    } while (!next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
    std::exception_ptr err;
    try {
      (*fn)(i);
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(m);
    ++done;
    if (err && !error) error = err;
    if (closed && done == avail.load()) finished.notify_all();
    return true;
  }

  // Marks the job complete in size and waits until every index has run.
  void close_and_wait() {
    {
      std::lock_guard<std::mutex> lock(m);
      closed = true;
    }
    work();
    std::unique_lock<std::mutex> lock(m);
    finished.wait(lock, [&] { return done == avail.load(); });
  }
};

namespace {

// Counts started threads down; a wait that outlasts its limit gives up.
class Countdown {
 public:
  explicit Countdown(size_t n) : left_(n) {}
  void arrive() {
    std::lock_guard<std::mutex> lock(m_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, limit, [&] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t left_;
};

class Pool {
 public:
  size_t threads() {
    std::lock_guard<std::mutex> lock(m_);
    return count_locked();
  }

  void set_threads(size_t n) {
    end_threads();
    std::lock_guard<std::mutex> lock(m_);
    configured_ = n;
  }

  void end_threads() {
    std::vector<std::thread> old;
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      old.swap(workers_);
    }
    cv_.notify_all();
    for (auto& t : old) t.join();
    std::lock_guard<std::mutex> lock(m_);
    stop_ = false;
  }

  void start(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(m_);
    size_t want = count_locked() - 1;
    // While the threads are being ended a new one would end at once and still count: the run
    // goes on with its caller, and the next run starts them again.
    if (!stop_ && workers_.size() < want) {
      // Each new worker makes its heap at full size before the window closes: extraction
      // threads fault in fresh pages at a high rate, and a heap grown a step at a time would
      // stall all of them at each step.
      heap::LargeFirstHeaps large;
      auto started = std::make_shared<Countdown>(want - workers_.size());
      while (workers_.size() < want)
        workers_.emplace_back([this, started] {
          heap::touch_heap();
          started->arrive();
          loop();
        });
      started->wait_for(std::chrono::seconds(1));
    }
    if (!workers_.empty()) jobs_.push_back(job);
  }

  // The lock orders the wake-up after any worker's test of its wait condition: without it a
  // worker that just found no work could miss the wake-up and sleep while work waits.
  void wake_all() {
    { std::lock_guard<std::mutex> lock(m_); }
    cv_.notify_all();
  }
  void wake_one() {
    { std::lock_guard<std::mutex> lock(m_); }
    cv_.notify_one();
  }

  void end(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(m_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  }

 private:
  size_t count_locked() const {
    if (configured_ > 0) return configured_;
    return std::max<size_t>(1, std::thread::hardware_concurrency());
  }

  std::shared_ptr<Job> pick() const {
    for (const auto& j : jobs_)
      if (j->has_work()) return j;
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      std::shared_ptr<Job> job;
      cv_.wait(lock, [&] { return stop_ || (job = pick()) != nullptr; });
      if (stop_) return;
      lock.unlock();
      job->work();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
  size_t configured_ = 0;
  bool stop_ = false;
};

Pool& instance() {
  static Pool* p = new Pool();  // never destroyed: workers may still wait at process exit
  return *p;
}

void rethrow(const std::shared_ptr<Job>& job) {
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace

size_t threads() { return instance().threads(); }

void set_threads(size_t n) { instance().set_threads(n); }

void end_threads() { instance().end_threads(); }

void for_each_index(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->avail = n;
  instance().start(job);
  instance().wake_all();
  job->close_and_wait();
  instance().end(job);
  rethrow(job);
}

void on_each_thread(const std::function<void()>& fn, std::chrono::milliseconds wait) {
  // Each index waits at a barrier until one index has reached every thread (or the wait is over),
  // so that no thread takes a second index while another has none; a thread that meets a second
  // index anyway (after the wait) passes it by.
  static std::atomic<uint64_t> rounds{0};
  thread_local uint64_t last_round = 0;
  const uint64_t round = ++rounds;
  const size_t n = threads();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::mutex m;
  std::condition_variable all_here;
  size_t arrived = 0;
  for_each_index(n, [&](size_t) {
    if (last_round == round) return;
    last_round = round;
    fn();
    std::unique_lock<std::mutex> lock(m);
    if (++arrived == n) all_here.notify_all();
    all_here.wait_until(lock, deadline, [&] { return arrived == n; });
  });
}

Stream::Stream(std::function<void(size_t)> fn) : fn_(std::move(fn)), job_(std::make_shared<Job>()) {
  job_->fn = &fn_;
  instance().start(job_);
}

Stream::~Stream() {
  if (finished_) return;
  try {
    finish();
  } catch (...) {
  }
}

void Stream::publish(size_t n) {
  if (n <= job_->avail.load(std::memory_order_relaxed)) return;
  job_->avail.store(n, std::memory_order_release);
  instance().wake_one();
}

bool Stream::help_one() { return job_->work_one(); }

void Stream::finish() {
  finished_ = true;
  job_->close_and_wait();
  instance().end(job_);
  rethrow(job_);
}

}  // namespace pool
