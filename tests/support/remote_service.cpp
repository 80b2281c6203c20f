/*
 * Runs an HTTP server on its own thread and lets the test steer it through state guarded by `mu_`.
 * The stream route either plays a queued refusal or opens a chunked response whose provider sends
 * what `write` put in `pending_`. The post routes log each request, take the next scripted status
 * and collect accepted events in `accepted_`. Changes that a waiting thread looks for are followed
 * by a notify on `cv_`, which wakes both the providers and the `wait_` methods.
 */
#include "support/remote_service.hpp"

#include <httplib.h>

#include "util/text.hpp"

namespace qvtest {

namespace {

RemoteRequest record(const httplib::Request& req) {
  RemoteRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  // Stamped in the handler, so it marks when the request was recorded, not when the client began
  // sending.
  r.at = std::chrono::steady_clock::now();
  return r;
}

}  // namespace

std::optional<std::string> RemoteRequest::header(const std::string& name) const {
  // HTTP header names ignore case; when a name is repeated the first value wins.
  for (const auto& [k, v] : headers)
    if (text::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

// A body that doesn't parse gives a default-made value instead of an error.
qv::Json RemoteRequest::json() const { return json::parse(body).value_or(qv::Json()); }

RemoteService::RemoteService() : server_(std::make_unique<httplib::Server>()) {
  // An open stream holds its worker until it ends, so several are needed for posts to be served
  // meanwhile.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->Get("/api/v1/remote/stream", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    stream_reqs_.push_back(record(req));
    // Comes before the refusal check, so `wait_streams` counts refused requests too.
    cv_.notify_all();
    if (!stream_refusals_.empty()) {
      auto [status, body] = stream_refusals_.front();
      stream_refusals_.pop_front();
      res.status = status;
      res.set_content(body, "text/plain");
      return;
    }
    ++open_;
    // Remembers the count at opening, so only a later `close_stream` ends this stream: opened at
    // 2, it ends once the count is 3. A close made earlier has no effect on it.
    const uint64_t generation = close_generation_;
    lock.unlock();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, generation](size_t, httplib::DataSink& sink) {
          std::unique_lock l(mu_);
          // The 50 ms limit brings an idle stream down to the `is_writable` check, which is how a
          // client that went away is noticed.
          cv_.wait_for(l, std::chrono::milliseconds(50),
                       [&] { return stopping_ || !pending_.empty() || close_generation_ != generation; });
          if (stopping_) return false;
          // Pending text is looked at before the close count, so what was written before
          // `close_stream` still goes out first.
          if (!pending_.empty()) {
            std::string out;
            // Takes the whole text under the lock, so with two streams open just one of them sends
            // it. The lock is dropped before writing because the socket may block.
            out.swap(pending_);
            l.unlock();
            return sink.write(out.data(), out.size());
          }
          if (close_generation_ != generation) {
            l.unlock();
            sink.done();
            return true;
          }
          return sink.is_writable();
        },
        [this](bool) {
          // Balances the increment made at opening, whether or not the response ended well.
          std::lock_guard l(mu_);
          --open_;
          cv_.notify_all();
        });
  });
  // Builds the handler for either route; `images` is captured by value because the handler
  // outlives this call.
  auto poster = [this](bool images) {
    return [this, images](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto& statuses = images ? image_statuses_ : event_statuses_;
      (images ? image_posts_ : event_posts_).push_back(record(req));
      int status = 200;
      if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      // A post answered 503 is logged but its events aren't accepted, so a client's resend after
      // it adds them once. A scripted 202 accepts them.
      if (status < 400 && !images) {
        auto doc = json::parse(req.body);
        if (doc.ok() && doc->contains("events"))
          for (const auto& e : (*doc)["events"]) accepted_.push_back(e);
      }
      cv_.notify_all();
      res.status = status;
      res.set_content("{}", "application/json");
    };
  };
  server_->Post("/api/v1/remote/events", poster(false));
  server_->Post("/api/v1/remote/images", poster(true));
  // Binding before the thread starts makes the port known here; the wait below keeps the
  // constructor from returning before the server runs.
  port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RemoteService::~RemoteService() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a provider about to wait can't miss it, and before `stop` so that
    // idle streams end promptly.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void RemoteService::refuse_stream(int status, std::string body) {
  std::lock_guard lock(mu_);
  stream_refusals_.emplace_back(status, std::move(body));
}

void RemoteService::write(std::string text) {
  {
    std::lock_guard lock(mu_);
    // Appended, so several writes may leave as one chunk, and text written with no stream open
    // waits for the next.
    pending_ += text;
  }
  cv_.notify_all();
}

void RemoteService::command(const qv::Json& cmd, const std::optional<std::string>& id) {
  std::string text;
  if (id) text += "id: " + *id + "\n";
  // The empty line at the end is what makes an event-stream client dispatch the event.
  text += "event: command\ndata: " + json::compact(cmd) + "\n\n";
  write(std::move(text));
}

void RemoteService::close_stream() {
  {
    std::lock_guard lock(mu_);
    ++close_generation_;
  }
  cv_.notify_all();
}

std::vector<RemoteRequest> RemoteService::stream_requests() const {
  std::lock_guard lock(mu_);
  return stream_reqs_;
}

int RemoteService::open_streams() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool RemoteService::wait_streams(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return stream_reqs_.size() >= n; });
}

void RemoteService::refuse_events(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  event_statuses_.insert(event_statuses_.end(), statuses.begin(), statuses.end());
}

void RemoteService::refuse_images(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  image_statuses_.insert(image_statuses_.end(), statuses.begin(), statuses.end());
}

std::vector<RemoteRequest> RemoteService::event_posts() const {
  std::lock_guard lock(mu_);
  return event_posts_;
}

std::vector<RemoteRequest> RemoteService::image_posts() const {
  std::lock_guard lock(mu_);
  return image_posts_;
}

size_t RemoteService::accepted_count() const {
  std::lock_guard lock(mu_);
  return accepted_.size();
}

std::vector<qv::Json> RemoteService::events() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<qv::Json> RemoteService::events_of(const std::string& type) const {
  std::vector<qv::Json> out;
  // Walks the copy that `events` returns. Taking `mu_` here as well would deadlock, since that
  // method locks it.
  for (auto& e : events())
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

std::optional<qv::Json> RemoteService::wait_event(const std::function<bool(const qv::Json&)>& pred,
                                                  std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  std::optional<qv::Json> found;
  // The condition is tested before the first wait, so an event accepted earlier matches at once.
  // `pred` runs with `mu_` held and must not call this object's locking methods.
  cv_.wait_for(lock, within, [&] {
    for (const auto& e : accepted_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace qvtest
