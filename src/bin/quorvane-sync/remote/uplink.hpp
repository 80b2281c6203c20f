#pragma once
// The event uplink: a bounded queue that never blocks its producers, and one thread
// ("remote-uplink") that posts the queued events to the service in batches of at most 50,
// retrying a failed batch with a back-off and dropping one the service refuses. Images bypass
// the queue through `send_direct`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::uplink {

inline constexpr size_t QUEUE_CAPACITY = 10000;
inline constexpr size_t MAX_BATCH = 50;
inline constexpr std::chrono::milliseconds BATCH_WINDOW{200};

// The outcome of one POST: accepted, refused for good (400, 413, 422), or failed (may work
// later).
struct PostResult {
  enum class Kind { Ok, Refused, Failed };
  Kind kind = Kind::Ok;
  std::string text;
  bool ok() const { return kind == Kind::Ok; }
};

// POSTs `body` as JSON to `url` with the bearer credential of `base`, the machine id and the
// host instance; one more attempt with a replacement credential after a 401. A stop requested on
// `stop` ends the post as a failure.
PostResult post(const std::string& url, const std::string& base, const std::string& machine_id,
                const std::string& host_instance, const qv::Json& body, std::stop_token stop = {});

// The waits of the shared back-off after consecutive failures, in units of `unit` (1 s in the
// product): 1, 2, 4, 8, 16, 30, 30, …
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds unit);

// A bounded multi-producer queue with one consumer that can wait with a deadline.
class Queue {
 public:
  explicit Queue(size_t capacity = QUEUE_CAPACITY) : capacity_(capacity) {}
  // Accepts the event, or false when the queue is full or closed. Never waits on I/O.
  enum class Offer { Accepted, Full, Closed };
  Offer offer(qv::Json event);
  // Waits for the next event until `deadline` (none: without limit); none when the deadline
  // passed or the queue is closed and empty.
  std::optional<qv::Json> take(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the queue: producers are refused, the consumer drains what is left.
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<qv::Json> items_;
  size_t capacity_;
  bool closed_ = false;
};

// How the uplink thread posts and waits; the product's values by default. Tests shorten the
// back-off unit and the batch window, or post somewhere else.
struct Tuning {
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds batch_window = BATCH_WINDOW;
  size_t capacity = QUEUE_CAPACITY;
  // Replaces `post` (for the events URL); empty: `post`.
  std::function<PostResult(const std::string& url, const qv::Json& body)> poster;
};

// The product's tuning, with the back-off unit shortened by QUORVANE_REMOTE_BACKOFF_MS (tests).
Tuning default_tuning();

class Uplink {
 public:
  // Creates the queue and starts the thread "remote-uplink" (a failure to start it ends the
  // process).
  static std::shared_ptr<Uplink> spawn(std::string base, std::string machine_id, std::string host_instance,
                                       Tuning tuning = default_tuning());
  // Builds the queue without a thread: events wait until `run_once` takes them (tests).
  static std::shared_ptr<Uplink> unstarted(std::string base, std::string machine_id, std::string host_instance,
                                           Tuning tuning = default_tuning());

  // Offers the event without waiting; a full queue drops it and counts it in `dropped`.
  void push(qv::Json event);
  // POSTs one body to base + "/api/v1/remote/images" on the calling thread; the failure's text.
  qv::Result<void> send_direct(const qv::Json& body);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t queue_len() const { return queue_->size(); }
  const std::string& base() const { return base_; }

  // One round of the thread: waits for a first event (until `first_deadline`, none: without
  // limit), gathers a batch and posts it until it is accepted or refused. False when no event
  // came.
  // A stop requested on `stop` ends the retries of the batch (which is then dropped) and the
  // post under way.
  bool run_once(std::optional<std::chrono::steady_clock::time_point> first_deadline = std::nullopt,
                std::stop_token stop = {});
  // Closes the queue; the thread ends once it has sent what is queued (tests).
  void close() { queue_->close(); }
  // Closes the queue and stops the thread at once, without sending what is queued; waits for it.
  void stop();
  ~Uplink();

 private:
  Uplink(std::string base, std::string machine_id, std::string host_instance, Tuning tuning);
  PostResult post_batch(const qv::Json& body, std::stop_token stop);

  std::shared_ptr<Queue> queue_;
  std::string base_;
  std::string machine_id_;
  std::string host_instance_;
  Tuning tuning_;
  std::atomic<uint64_t> dropped_{0};
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace remote::uplink
