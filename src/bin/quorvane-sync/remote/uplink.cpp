/*
 * Carries events from producers to the service over HTTP, with a bounded queue between them. A
 * producer hands an event to `push`, which returns without waiting for the network; the thread
 * started by `spawn` repeats `run_once`, which takes events off the queue, joins them into one
 * body and posts it. The outcome kind from `post` steers that loop: Ok and Refused finish the
 * batch, Failed repeats it after a growing wait. `stop` asks the thread to end and closes the
 * queue, so it wakes from either a queue wait or a back-off wait.
 */
#include "bin/quorvane-sync/remote/uplink.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bin/quorvane-sync/remote/mod.hpp"
#include "net/agent.hpp"
#include "util/env.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace remote::uplink {

Queue::Offer Queue::offer(qv::Json event) {
  {
    std::lock_guard lock(mu_);
    // Closed is tested before Full, so an event offered after the close is not counted by `push`
    // as dropped, even when the queue is also full.
    if (closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(event));
  }
  cv_.notify_one();
  return Offer::Accepted;
}

std::optional<qv::Json> Queue::take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || closed_; };
  if (deadline) {
    // The predicate decides the result, not the clock: with a deadline already past, an event that
    // is waiting is still taken.
    if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  // Reached with no items only when the queue is closed; items left at the close are handed out
  // first.
  if (items_.empty()) return std::nullopt;
  qv::Json out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void Queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t Queue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::milliseconds unit) {
  // Capping before doubling makes 30 units the ceiling: with a 1000 ms unit, 8000 gives 16000,
  // 16000 is cut to 15000 and gives 30000, and 30000 stays there.
  return 2 * std::min(delay, 15 * unit);
}

Tuning default_tuning() {
  Tuning t;
  if (auto ms = env::get("QUORVANE_REMOTE_BACKOFF_MS")) {
    // Unparsable text and zero keep the default; a zero unit would make every back-off wait zero
    // and the retries would spin.
    if (auto n = text::parse_u64(*ms); n && *n > 0) t.backoff_unit = std::chrono::milliseconds(*n);
  }
  return t;
}

PostResult post(const std::string& url, const std::string& base, const std::string& machine_id,
                const std::string& host_instance, const qv::Json& body, std::stop_token stop) {
  using Kind = PostResult::Kind;
  auto cred = credential(base);
  if (!cred) return {Kind::Failed, "not signed in"};
  if (auto r = check_transport_url(url); !r.ok()) return {Kind::Failed, r.error().message()};
  auto agent = net::agent_for(url, std::chrono::seconds(30));
  if (!agent.ok()) return {Kind::Failed, agent.error().to_string()};
  const std::string sent = json::compact(body);
  auto send_with = [&](const std::string& c) {
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + c},
                   {"X-Quorvane-Machine-Id", machine_id},
                   {"X-Quorvane-Host-Instance", host_instance},
                   {"Content-Type", "application/json"}};
    req.body = sent;
    req.stop = stop;
    return agent->send(req);
  };
  auto r = send_with(*cred);
  if (!r.ok()) return {Kind::Failed, r.error().to_string()};
  // The rejected credential is passed along so that a different one can be looked up. A second 401
  // is not handled here again: it falls through to Failed below.
  if (r->status == 401) {
    auto next = credential_after_401(base, *cred);
    if (!next) return {Kind::Failed, "sign-in rejected"};
    r = send_with(*next);
    if (!r.ok()) return {Kind::Failed, r.error().to_string()};
  }
  const int status = r->status;
  if (status < 400) return {Kind::Ok, {}};
  const std::string text = "HTTP " + std::to_string(status);
  if (status == 400 || status == 413 || status == 422) return {Kind::Refused, text};
  return {Kind::Failed, text};
}

Uplink::Uplink(std::string base, std::string machine_id, std::string host_instance, Tuning tuning)
    : queue_(std::make_shared<Queue>(tuning.capacity)),
      base_(std::move(base)),
      machine_id_(std::move(machine_id)),
      host_instance_(std::move(host_instance)),
      tuning_(std::move(tuning)) {}

std::shared_ptr<Uplink> Uplink::unstarted(std::string base, std::string machine_id, std::string host_instance,
                                          Tuning tuning) {
  return std::shared_ptr<Uplink>(
      new Uplink(std::move(base), std::move(machine_id), std::move(host_instance), std::move(tuning)));
}

std::shared_ptr<Uplink> Uplink::spawn(std::string base, std::string machine_id, std::string host_instance,
                                      Tuning tuning) {
  auto up = unstarted(std::move(base), std::move(machine_id), std::move(host_instance), std::move(tuning));
  try {
    // The thread ends when the uplink is stopped (or its queue closed and drained); the uplink
    // joins it before it goes.
    up->thread_ = std::jthread([self = up.get()](std::stop_token stop) {
      // The lambda holds a plain pointer because a shared one would keep the uplink alive from its
      // own thread, and the destructor that stops the thread would not run.
      while (!stop.stop_requested() && self->run_once(std::nullopt, stop)) {
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quorvane-sync: spawn remote uplink thread: %s\n", e.what());
    std::abort();
  }
  return up;
}

void Uplink::stop() {
  thread_.request_stop();
  queue_->close();
  // An unstarted uplink has no thread to join, and a thread cannot join itself. After a first join
  // the thread is no longer joinable, so the destructor may call this again.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Uplink::~Uplink() { stop(); }

void Uplink::push(qv::Json event) {
  if (queue_->offer(std::move(event)) == Queue::Offer::Full) dropped_.fetch_add(1, std::memory_order_relaxed);
}

qv::Result<void> Uplink::send_direct(const qv::Json& body) {
  auto r = post(base_ + "/api/v1/remote/images", base_, machine_id_, host_instance_, body);
  if (!r.ok()) return qv::fail(r.text);
  return {};
}

PostResult Uplink::post_batch(const qv::Json& body, std::stop_token stop) {
  const std::string url = base_ + "/api/v1/remote/events";
  if (tuning_.poster) return tuning_.poster(url, body);
  return post(url, base_, machine_id_, host_instance_, body, std::move(stop));
}

bool Uplink::run_once(std::optional<std::chrono::steady_clock::time_point> first_deadline, std::stop_token stop) {
  auto first = queue_->take(first_deadline);
  if (!first) return false;
  qv::Json events = qv::Json::array();
  events.push_back(std::move(*first));
  // The window opens when the first event arrives, so a lone event is delayed by at most
  // `batch_window` before its post.
  const auto deadline = std::chrono::steady_clock::now() + tuning_.batch_window;
  while (events.size() < MAX_BATCH) {
    auto next = queue_->take(deadline);
    if (!next) break;
    events.push_back(std::move(*next));
  }
  // Counted now because the next statement moves the array away.
  const size_t count = events.size();
  qv::Json body = {{"events", std::move(events)}, {"host_instance", host_instance_}, {"machine_id", machine_id_}};
  auto delay = tuning_.backoff_unit;
  // Retries resend the same body while newer events stay queued behind it, which keeps their
  // order; during a long outage the queue can fill and `push` then drops.
  for (;;) {
    auto r = post_batch(body, stop);
    if (r.kind == PostResult::Kind::Ok) return true;
    if (r.kind == PostResult::Kind::Refused) {
      say("server refused " + std::to_string(count) + " events (" + r.text + "); dropped");
      return true;
    }
    // Seconds as the product counts them; a shortened unit (tests) keeps the same numbers.
    const auto secs = delay.count() / std::max<int64_t>(1, tuning_.backoff_unit.count());
    say("events not sent (" + r.text + "); retrying in " + std::to_string(secs) + "s");
    // True even though the batch was not sent: the caller's loop ends through its own stop check.
    if (qv::stopped_within(stop, delay)) return true;
    delay = next_delay(delay, tuning_.backoff_unit);
  }
}

}  // namespace remote::uplink
