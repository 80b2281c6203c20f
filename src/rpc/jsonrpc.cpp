/*
 * Carries JSON-RPC messages as one JSON text per line over file descriptors and matches replies to
 * the calls that wait for them. Endpoint::call registers a slot under a fresh id, writes the
 * request and blocks, so another thread has to read the replies and pass them to Calls::deliver.
 * The slot map and each slot have separate locks that are never held together. close_all wakes the
 * waiting callers and makes later calls end at once.
 */
#include "rpc/jsonrpc.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace jsonrpc {

// A string "method" decides first, then the presence of "id". Every other object counts as a
// reply, even without an id; deliver turns such a message away.
std::optional<Kind> classify(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto m = message.find("method");
  if (m != message.end() && m->is_string())
    return message.contains("id") ? Kind::Request : Kind::Notification;
  return Kind::Reply;
}

std::optional<uint64_t> numeric_id(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  // Unsigned values were handled above, so this branch sees signed ones: 7 stored as signed is
  // accepted, -1 is not.
  if (id.is_number_integer()) {
    auto v = id.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  // Some peers send ids back as floating point: 3.0 is read as 3, while 3.5 is refused. The range
  // test has to precede the cast, which is undefined for values that do not fit.
  if (id.is_number_float()) {
    double d = id.get<double>();
    // 2^64 itself is not representable as an id.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::floor(d) != d)
      return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

Json request(const Json& id, std::string_view method, Json params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)},
              {"params", std::move(params)}};
}

Json notification(std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
}

Json result_reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", std::string(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

// ---- LineReader ----

LineReader::LineReader(int fd, Options opts)
    : fd_(fd), opts_(opts), buf_(new char[opts.buffer ? opts.buffer : 1]) {
  // A size of 0 would make read() return 0, which next() takes for the end of the input.
  if (opts_.buffer == 0) opts_.buffer = 1;
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    // Unread bytes lie in [start_, end_) and may hold several lines, so they are used up before
    // the descriptor is touched again. A line longer than the buffer is gathered in pieces over
    // several rounds.
    if (start_ < end_) {
      const char* from = buf_.get() + start_;
      const void* nl = std::memchr(from, '\n', end_ - start_);
      if (nl) {
        size_t n = static_cast<const char*>(nl) - from;
        line.append(from, n);
        start_ += n + 1;
        break;
      }
      line.append(from, end_ - start_);
      start_ = end_ = 0;
    }
    if (eof_) {
      // A last line without a newline is still returned as a line; the call after it finds nothing
      // and reports End.
      if (line.empty()) return Status::End;
      break;
    }
    // The wait is cut into slices of poll_every so that go_on is asked whenever a slice passes
    // without input. Without go_on the read below simply blocks.
    if (opts_.go_on) {
      struct pollfd p {fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(opts_.poll_every.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (!opts_.go_on()) return Status::Stopped;
        continue;
      }
    }
    ssize_t n = ::read(fd_, buf_.get(), opts_.buffer);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is
    // retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Failed;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    start_ = 0;
    end_ = static_cast<size_t>(n);
  }
  if (opts_.strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
  // The line is already consumed at this point, so after BadText the next call continues with the
  // following line.
  if (opts_.require_utf8 && !utf8::valid(line)) return Status::BadText;
  return Status::Line;
}

// ---- LineWriter ----

LineWriter::LineWriter(int fd, std::string closed_message)
    : fd_(fd), closed_message_(std::move(closed_message)) {}

LineWriter::~LineWriter() { close(); }

qv::Result<void> LineWriter::write(const Json& message) {
  // Text and newline are built into one string before the lock is taken. Holding the lock for the
  // whole write keeps lines of different threads from mixing.
  std::string line = json::compact(message);
  line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return qv::fail(closed_message_);
  return proc::write_all(fd_, line);
}

qv::Result<void> LineWriter::write_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return qv::fail(closed_message_);
  return proc::write_all(fd_, text);
}

void LineWriter::close() {
  // Waits for a write in progress, so the descriptor is not closed under it. Setting fd_ to -1
  // makes a second close do nothing and lets later writes fail with closed_message_ instead of
  // reaching a reused descriptor number.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineWriter::is_open() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

// ---- Calls ----

struct Calls::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
};

std::shared_ptr<Calls::Slot> Calls::open(uint64_t id) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  // After close_all no reply will come, so the slot is handed out already finished and wait()
  // returns Closed at once. It is not yet shared, hence no lock on it.
  if (closed_) {
    slot->outcome = Outcome{Outcome::Status::Closed, nullptr};
    return slot;
  }
  slots_[id] = slot;
  return slot;
}

void Calls::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  slots_.erase(id);
}

bool Calls::deliver(const Json& reply) {
  if (!reply.is_object()) return false;
  auto idv = reply.find("id");
  if (idv == reply.end()) return false;
  auto id = numeric_id(*idv);
  if (!id) return false;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(*id);
    if (it == slots_.end()) return false;
    // Taking the slot out of the map under the lock means that one id is answered once: a second
    // reply, or one after forget(), finds nothing and returns false.
    slot = std::move(it->second);
    slots_.erase(it);
  }
  Outcome out;
  if (auto e = reply.find("error"); e != reply.end()) {
    out.status = Outcome::Status::Error;
    out.value = *e;
  } else {
    out.status = Outcome::Status::Result;
    auto r = reply.find("result");
    // A reply with neither "error" nor "result" counts as a result of null.
    out.value = r == reply.end() ? Json(nullptr) : *r;
  }
  {
    std::lock_guard lock(slot->mu);
    slot->outcome = std::move(out);
  }
  slot->cv.notify_all();
  return true;
}

void Calls::close_all() {
  std::map<uint64_t, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The map is emptied under the lock and the callers are woken after it, because each of them
    // goes on to call forget(), which needs the same lock.
    taken.swap(slots_);
  }
  for (auto& [id, slot] : taken) {
    {
      std::lock_guard lock(slot->mu);
      if (!slot->outcome) slot->outcome = Outcome{Outcome::Status::Closed, nullptr};
    }
    slot->cv.notify_all();
  }
}

Outcome Calls::wait(uint64_t id, const std::shared_ptr<Slot>& slot,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  Outcome out{Outcome::Status::TimedOut, nullptr};
  {
    std::unique_lock lock(slot->mu);
    // Testing the outcome covers both spurious wake-ups and a reply that arrived before the wait
    // began.
    auto ready = [&] { return slot->outcome.has_value(); };
    bool got = true;
    if (deadline)
      got = slot->cv.wait_until(lock, *deadline, ready);
    else
      slot->cv.wait(lock, ready);
    if (got) out = std::move(*slot->outcome);
  }
  // Needed after a timeout, where the slot is still in the map; otherwise it has usually gone
  // already and erasing does nothing. The slot's lock is released before this call takes the
  // map's.
  forget(id);
  return out;
}

size_t Calls::waiting() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

// ---- Endpoint ----

qv::Result<Outcome> Endpoint::call(std::string_view method, Json params,
                                   std::optional<std::chrono::milliseconds> limit) {
  uint64_t id = calls_.next_id();
  // Registered before the request is written, since a fast reply could otherwise arrive while its
  // id is still unknown and be dropped.
  auto slot = calls_.open(id);
  if (auto w = out_->write(request(id, method, std::move(params))); !w) {
    calls_.forget(id);
    return std::move(w).error();
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The limit starts once the request is written, so time spent writing does not count. A timeout,
  // a closed connection and the peer's error come back as an Outcome; only a failed write is an
  // error of the Result.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  return calls_.wait(id, slot, deadline);
}

qv::Result<void> Endpoint::notify(std::string_view method, Json params) {
  return out_->write(notification(method, std::move(params)));
}

qv::Result<void> Endpoint::reply(const Json& id, Json result) {
  return out_->write(result_reply(id, std::move(result)));
}

qv::Result<void> Endpoint::reply_error(const Json& id, int code, std::string_view message) {
  return out_->write(error_reply(id, code, message));
}

}  // namespace jsonrpc
