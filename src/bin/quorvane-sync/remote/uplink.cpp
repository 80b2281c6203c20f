#include "bin/quorvane-sync/remote/uplink.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bin/quorvane-sync/remote/mod.hpp"
#include "net/agent.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace remote::uplink {

Queue::Offer Queue::offer(qv::Json event) {
  {
    std::lock_guard lock(mu_);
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
    if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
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
  return 2 * std::min(delay, 15 * unit);
}

Tuning default_tuning() {
  Tuning t;
  if (auto ms = env::get("QUORVANE_REMOTE_BACKOFF_MS")) {
    if (auto n = text::parse_u64(*ms); n && *n > 0) t.backoff_unit = std::chrono::milliseconds(*n);
  }
  return t;
}

PostResult post(const std::string& url, const std::string& base, const std::string& machine_id,
                const std::string& host_instance, const qv::Json& body) {
  using Kind = PostResult::Kind;
  auto cred = credential(base);
  if (!cred) return {Kind::Failed, "not signed in"};
  if (auto r = check_transport_url(url); !r.ok()) return {Kind::Failed, r.error().message()};
  auto agent = net::agent_for(url, std::chrono::seconds(30));
  if (!agent.ok()) return {Kind::Failed, agent.error().to_string()};
  auto headers_for = [&](const std::string& c) {
    return net::Headers{{"Authorization", "Bearer " + c},
                        {"X-Quorvane-Machine-Id", machine_id},
                        {"X-Quorvane-Host-Instance", host_instance}};
  };
  auto r = agent->post_json(url, body, headers_for(*cred));
  if (!r.ok()) return {Kind::Failed, r.error().to_string()};
  if (r->status == 401) {
    auto next = credential_after_401(base, *cred);
    if (!next) return {Kind::Failed, "sign-in rejected"};
    r = agent->post_json(url, body, headers_for(*next));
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
    // The thread holds the uplink for the life of the process; it ends only when the queue is
    // closed (tests).
    std::thread([up] {
      while (up->run_once()) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quorvane-sync: spawn remote uplink thread: %s\n", e.what());
    std::abort();
  }
  return up;
}

void Uplink::push(qv::Json event) {
  if (queue_->offer(std::move(event)) == Queue::Offer::Full) dropped_.fetch_add(1, std::memory_order_relaxed);
}

qv::Result<void> Uplink::send_direct(const qv::Json& body) {
  auto r = post(base_ + "/api/v1/remote/images", base_, machine_id_, host_instance_, body);
  if (!r.ok()) return qv::fail(r.text);
  return {};
}

PostResult Uplink::post_batch(const qv::Json& body) {
  const std::string url = base_ + "/api/v1/remote/events";
  if (tuning_.poster) return tuning_.poster(url, body);
  return post(url, base_, machine_id_, host_instance_, body);
}

bool Uplink::run_once(std::optional<std::chrono::steady_clock::time_point> first_deadline) {
  auto first = queue_->take(first_deadline);
  if (!first) return false;
  qv::Json events = qv::Json::array();
  events.push_back(std::move(*first));
  const auto deadline = std::chrono::steady_clock::now() + tuning_.batch_window;
  while (events.size() < MAX_BATCH) {
    auto next = queue_->take(deadline);
    if (!next) break;
    events.push_back(std::move(*next));
  }
  const size_t count = events.size();
  qv::Json body = {{"events", std::move(events)}, {"host_instance", host_instance_}, {"machine_id", machine_id_}};
  auto delay = tuning_.backoff_unit;
  for (;;) {
    auto r = post_batch(body);
    if (r.kind == PostResult::Kind::Ok) return true;
    if (r.kind == PostResult::Kind::Refused) {
      say("server refused " + std::to_string(count) + " events (" + r.text + "); dropped");
      return true;
    }
    // Seconds as the product counts them; a shortened unit (tests) keeps the same numbers.
    const auto secs = delay.count() / std::max<int64_t>(1, tuning_.backoff_unit.count());
    say("events not sent (" + r.text + "); retrying in " + std::to_string(secs) + "s");
    std::this_thread::sleep_for(delay);
    delay = next_delay(delay, tuning_.backoff_unit);
  }
}

}  // namespace remote::uplink
