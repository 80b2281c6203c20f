#include "extract/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pool {

namespace {

struct Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::mutex m;  // guards done and error
  std::condition_variable finished;
  size_t done = 0;
  std::exception_ptr error;

  // Takes indices until none are left; true when this call ran the last one.
  void work() {
    size_t ran = 0;
    std::exception_ptr err;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        (*fn)(i);
      } catch (...) {
        if (!err) err = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0 && !err) return;
    std::lock_guard<std::mutex> lock(m);
    done += ran;
    if (err && !error) error = err;
    if (done == n) finished.notify_all();
  }
};

class Pool {
 public:
  ~Pool() { stop_workers(); }

  size_t threads() {
    std::lock_guard<std::mutex> lock(m_);
    return count_locked();
  }

  void set_threads(size_t n) {
    stop_workers();
    std::lock_guard<std::mutex> lock(m_);
    configured_ = n;
  }

  void run(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    {
      std::lock_guard<std::mutex> lock(m_);
      size_t want = count_locked() - 1;
      while (workers_.size() < want) workers_.emplace_back([this] { loop(); });
      if (!workers_.empty()) jobs_.push_back(job);
    }
    cv_.notify_all();
    job->work();
    {
      std::unique_lock<std::mutex> lock(job->m);
      job->finished.wait(lock, [&] { return job->done == job->n; });
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    }
    if (job->error) std::rethrow_exception(job->error);
  }

 private:
  size_t count_locked() const {
    if (configured_ > 0) return configured_;
    return std::max<size_t>(1, std::thread::hardware_concurrency());
  }

  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || has_work(); });
      if (stop_) return;
      std::shared_ptr<Job> job;
      for (const auto& j : jobs_) {
        if (j->next.load(std::memory_order_relaxed) < j->n) {
          job = j;
          break;
        }
      }
      lock.unlock();
      job->work();
      lock.lock();
    }
  }

  bool has_work() const {
    for (const auto& j : jobs_)
      if (j->next.load(std::memory_order_relaxed) < j->n) return true;
    return false;
  }

  void stop_workers() {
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

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
  size_t configured_ = 0;
  bool stop_ = false;
};

Pool& instance() {
  static Pool* p = new Pool();  // never destroyed: workers may outlive static destruction order
  return *p;
}

}  // namespace

size_t threads() { return instance().threads(); }

void set_threads(size_t n) { instance().set_threads(n); }

void for_each_index(size_t n, const std::function<void(size_t)>& fn) { instance().run(n, fn); }

}  // namespace pool
