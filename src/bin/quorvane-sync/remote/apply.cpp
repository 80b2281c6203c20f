// Server commands: checking and carrying out each command of the stream, and reporting it.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/transcript_image.hpp"
#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace remote::host {

namespace {

// Gives null both for a missing key and for a payload that is not an object. The pointer refers
// into the payload and is valid as long as that is unchanged.
const qv::Json* member(const qv::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// A member of the wrong type reads as absent, so callers give one error for both cases.
std::optional<std::string> text_member(const qv::Json& payload, const char* key) {
  const qv::Json* m = member(payload, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// RFC 3339 in UTC with "+00:00" and as many fraction digits as the time needs.
std::string log_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long ns = ts.tv_nsec;
  // The shortest of three, six or nine digits that loses nothing is chosen: 250000000 ns gives
  // ".250", 1500000 ns gives ".001500", 123456789 ns gives all nine digits, and zero gives no
  // fraction.
  if (ns != 0) {
    char frac[32];
    if (ns % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03ld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06ld", ns / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09ld", ns);
    }
    out += frac;
  }
  return out + "+00:00";
}

// These two types can launch an agent, so handle sends them to the launch thread instead of
// running them on its caller's thread.
bool starts_agents(const std::string& type) { return type == "session.start" || type == "message.send"; }

}  // namespace

// Queue between hand_off and the launch thread. Both sides hold it by shared pointer, because the
// detached thread can outlive the Host.
struct Host::Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Command> queue;
  bool closed = false;
};

Host::~Host() {
  std::lock_guard lock(handoff_mu_);
  if (handoff_) {
    {
      std::lock_guard q(handoff_->mu);
      // Set under the queue's mutex so that the thread cannot miss it between testing its
      // condition and going to sleep.
      handoff_->closed = true;
    }
    handoff_->cv.notify_all();
  }
}

// Queues a command for a single launch thread, which is started on first use. One thread and one
// queue mean that starts and messages run in the order they were handed over, so a message sent
// after a start is applied after it.
void Host::hand_off(Command cmd) {
  std::shared_ptr<Handoff> h;
  {
    std::lock_guard lock(handoff_mu_);
    if (!handoff_) {
      auto fresh = std::make_shared<Handoff>();
      // The thread keeps a weak reference, since a strong one would keep the Host alive for as
      // long as the thread waits.
      std::weak_ptr<Host> weak = weak_from_this();
      try {
        std::thread([fresh, weak] {
          ::pthread_setname_np(::pthread_self(), "remote-launch");
          for (;;) {
            Command next;
            {
              std::unique_lock q(fresh->mu);
              // Waking on closed as well as on a queued command lets the thread end when the Host
              // goes away while the queue is empty.
              fresh->cv.wait(q, [&] { return fresh->closed || !fresh->queue.empty(); });
              if (fresh->queue.empty()) return;
              next = std::move(fresh->queue.front());
              fresh->queue.pop_front();
            }
            // Taken after the queue's mutex is released, so new commands can be queued while this
            // one runs. If the Host is gone, the commands still queued are dropped with the
            // thread.
            auto host = weak.lock();
            if (!host) return;
            auto outcome = host->apply(next);
            host->report(next, outcome);
          }
        }).detach();
      } catch (const std::system_error&) {
        // Without the thread the command runs here, as it would have without the hand-off.
        auto outcome = apply(cmd);
        report(cmd, outcome);
        return;
      }
      // Stored after the thread has started, so a failed start leaves the field empty and the next
      // command tries again.
      handoff_ = fresh;
    }
    h = handoff_;
  }
  {
    std::lock_guard q(h->mu);
    h->queue.push_back(std::move(cmd));
  }
  h->cv.notify_one();
}

// Chooses the thread a command runs on: image fetches get one each, commands that may launch an
// agent share the launch thread, and the rest run on the caller's thread before this returns.
void Host::handle(Command cmd) {
  if (cmd.type == "image.fetch") {
    // The strong reference keeps the Host alive until the detached thread has reported.
    auto self = shared_from_this();
    try {
      std::thread([self, cmd = std::move(cmd)] {
        ::pthread_setname_np(::pthread_self(), "remote-image");
        auto outcome = self->apply(cmd);
        self->report(cmd, outcome);
      }).detach();
    } catch (const std::system_error&) {
      say("could not start a thread for an image");
    }
    return;
  }
  if (starts_agents(cmd.type)) {
    hand_off(std::move(cmd));
    return;
  }
  auto outcome = apply(cmd);
  report(cmd, outcome);
}

std::optional<std::string> Host::message_of(const qv::Json& payload) { return text_member(payload, "message"); }

// Checks and carries out one command, returning the result or an error text that report passes on.
// It can run on several threads at once, as handle decides.
qv::Result<qv::Json> Host::apply(const Command& cmd) {
  if (!hooks.enabled()) return qv::fail("remote sessions are turned off on this machine");
  // An absent limit means no expiry, and zero already counts as expired.
  if (cmd.expires_in_ms && *cmd.expires_in_ms <= 0) return qv::fail("the command expired before it reached this machine");
  const qv::Json& payload = cmd.payload;
  const std::string& type = cmd.type;

  if (type == "image.fetch") {
    if (!cmd.session_id) return qv::fail("no session named");
    const std::string& id = *cmd.session_id;
    // The id must be a UUID before it is used to look for a transcript.
    if (!parse_uuid(id)) return qv::fail("no such chat on this machine");
    auto ref = text_member(payload, "ref");
    if (!ref) return qv::fail("no image named");
    auto transcript = transcripts::find_transcript(agent_home, id);
    if (!transcript) return qv::fail("this chat is not on this machine any more");
    auto head = transcripts::read_head(*transcript);
    if (!head.cwd) return qv::fail("this chat has no folder");
    // The folder is taken from the transcript, not from the command, so the sender cannot choose
    // which folder is checked.
    if (!transcripts::allowed(*head.cwd, hooks.registered_repos()))
      return qv::fail("this chat's folder is not shared with Quorvane");
    auto image = transcripts::read_image(*transcript, *ref);
    if (!image.ok()) return qv::fail(image.error().message());
    // The length is read before the next statement moves the data away.
    const size_t len = image->data.size();
    qv::Json body = {{"data", std::move(image->data)}, {"media_type", image->media_type}, {"ref", *ref}, {"session_id", id}};
    if (auto sent = uplink->send_direct(body); !sent.ok())
      return qv::fail("the image could not be uploaded: " + sent.error().message());
    // The image itself travels through send_direct. The result carries a size of three bytes per
    // full four characters of data, so 400 characters give 300.
    return qv::Json{{"bytes", len / 4 * 3}};
  }

  if (type == "message.send") {
    auto text = text_member(payload, "text");
    if (!text || text::trim_unicode(*text).empty()) return qv::fail("empty message");
    if (!cmd.session_id) return qv::fail("no session named");
    const std::string& id = *cmd.session_id;
    if (auto s = find(id); s.ok()) {
      // A running agent takes the message directly. One that is stopping accepts no more, so the
      // message falls through and continues the chat with a new agent.
      if (auto p = (*s)->proc(); p.ok() && !(*p)->stopping()) {
        (*s)->busy();
        if (auto r = (*p)->send_user(*text); !r.ok()) return qv::fail(r.error().message());
        return qv::Json{{"delivered", "running"}};
      }
    }
    Extras extras = extras_for(id);
    // Other agents are resumed by resume_other, because the checks below read Claude Code's
    // settings and transcripts.
    if (extras.agent && *extras.agent != "claude-code") {
      if (auto r = resume_other(id, *text); !r.ok()) return qv::fail(r.error().message());
      return qv::Json{{"delivered", "resumed"}};
    }
    if (!hooks.enabled()) return qv::fail("remote sessions are turned off on this machine (quorvane-sync remote enable)");
    if (remote_control_disabled_by_policy(*this))
      return qv::fail("Claude Code's disableRemoteControl setting is on; remote sessions are not allowed");
    if (!parse_uuid(id)) return qv::fail(id + " is not a Claude Code session id");
    // A chat the host still holds, for instance with its agent stopping, skips the checks for use
    // on the machine itself.
    const bool live = find(id).ok();
    auto transcript = transcripts::find_transcript(agent_home, id);
    if (!transcript) return qv::fail("this machine has no Claude Code chat " + id);
    auto head = transcripts::read_head(*transcript);
    if (!head.cwd) return qv::fail("the chat's folder is not recorded in its transcript");
    if (!transcripts::allowed(*head.cwd, hooks.registered_repos()))
      return qv::fail(*head.cwd +
                      " is not a repo registered with Quorvane on this machine, a folder inside one, or a folder "
                      "holding one");
    if (!live) {
      auto turn = activity.turn(id);
      // A recorded turn decides alone: Working refuses and Idle allows, whatever the transcript's
      // age.
      if (turn == activity::Turn::Working)
        return qv::fail(
            "this chat is in the middle of a turn on this machine; continue it here when the turn finishes, or "
            "answer it there");
      // With no recorded turn, the transcript's last write stands in for activity.
      if (!turn) {
        std::error_code ec;
        const auto mtime = fs::last_write_time(*transcript, ec);
        if (!ec) {
          const auto now = fs::file_time_type::clock::now();
          // Whole seconds are compared, so a write 59.9 seconds ago still refuses and one 60
          // seconds ago passes. A write time in the future, or one that cannot be read, does not
          // block.
          if (mtime <= now && std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() <= 59)
            return qv::fail(
                "this chat is active on the machine right now; continue it there, or here once it has been idle "
                "for a minute");
        }
      }
    }
    std::error_code ec;
    if (!fs::is_directory(*head.cwd, ec)) return qv::fail("the chat's folder " + *head.cwd + " no longer exists");
    if (auto r = launch(id, fs::path(*head.cwd), true, *text, "resume", extras_for(id)); !r.ok())
      return qv::fail(r.error().message());
    return qv::Json{{"delivered", "resumed"}};
  }

  if (type == "session.start") {
    auto cwd = text_member(payload, "cwd");
    if (!cwd) return qv::fail("no folder named");
    StartOptions opts;
    // Absent and null both mean no extra folders, while one entry that is not text fails the whole
    // command.
    if (const qv::Json* repos = member(payload, "repos"); repos && !repos->is_null()) {
      if (!repos->is_array()) return qv::fail("repos must be a list of folders");
      for (const auto& r : *repos) {
        if (!r.is_string()) return qv::fail("repos must be a list of folders");
        opts.repos.push_back(r.get<std::string>());
      }
    }
    auto prompt = text_member(payload, "prompt");
    opts.session_id = text_member(payload, "session_id");
    opts.scope_root = text_member(payload, "scope_root");
    opts.agent = text_member(payload, "agent");
    // The folder and options are passed on as received; start_session's error becomes the
    // command's error.
    auto id = start_session(*cwd, prompt, opts, "remote");
    if (!id.ok()) return qv::fail(id.error().message());
    return qv::Json{{"session_id", *id}};
  }

  if (type == "session.stop") {
    if (!cmd.session_id) return qv::fail("no session named");
    auto s = find(*cmd.session_id);
    if (!s.ok()) return qv::fail(s.error().message());
    if (auto r = stop_session((*s)->id); !r.ok()) return qv::fail(r.error().message());
    return qv::Json(nullptr);
  }

  if (type == "session.interrupt") {
    if (!cmd.session_id) return qv::fail("no session named");
    auto s = find(*cmd.session_id);
    if (!s.ok()) return qv::fail(s.error().message());
    auto p = (*s)->proc();
    if (!p.ok()) return qv::fail(p.error().message());
    if (auto r = (*p)->interrupt(); !r.ok()) return qv::fail(r.error().message());
    return qv::Json(nullptr);
  }

  if (type == "permission.decide") {
    auto request_id = text_member(payload, "request_id");
    if (!request_id) return qv::fail("no request named");
    auto decision = text_member(payload, "decision");
    // A missing decision differs from both words, so it is refused here and the dereference below
    // has a value.
    if (decision != "allow" && decision != "deny") return qv::fail("decision must be allow or deny");
    const bool allow = *decision == "allow";
    std::optional<qv::Json> answers;
    if (const qv::Json* a = member(payload, "answers"); a && a->is_object()) answers = *a;

    // Requests from local chats are in asks and are answered by storing the decision for the next
    // poll. Any other id is taken as a request of an agent this host runs.
    if (auto ask = asks.get(*request_id)) {
      auto message = message_of(payload);
      qv::Json stored;
      if (allow) {
        if (answers && !answers->empty()) {
          // The answers are merged into the tool's original input, so its other members are kept.
          stored = {{"behavior", "allow"}, {"updatedInput", asks::with_answers(ask->input, *answers)}};
        } else if (ask->tool_name == "AskUserQuestion") {
          // A bare allow would give this tool no answer to work with.
          return qv::fail("choose an answer to the question");
        } else {
          stored = {{"behavior", "allow"}};
        }
      } else {
        stored = {{"behavior", "deny"}, {"message", message.value_or("Denied from Quorvane")}};
      }
      const auto now = std::chrono::steady_clock::now();
      auto refusal = asks.with([&](auto& table) -> std::optional<std::string> {
        // The entry is looked up again because it may have been answered, closed or removed since
        // the copy was taken. The first stored decision wins.
        auto it = table.find(*request_id);
        if (it == table.end()) return "this request is no longer waiting";
        asks::Ask& a = it->second;
        if (a.decision || a.closed_at) return "this request was already answered";
        // Each poll renews polled_at. After a gap of 25 seconds nobody is likely to collect the
        // answer, so it is refused instead of being reported as delivered.
        if (now - a.polled_at > std::chrono::seconds(20))
          return "the machine stopped waiting for an answer from Quorvane; answer it there";
        a.decision = std::move(stored);
        return std::nullopt;
      });
      if (refusal) return qv::fail(*refusal);
      return qv::Json{{"delivered", "machine"}};
    }
    if (!cmd.session_id) return qv::fail("no session named");
    auto s = find(*cmd.session_id);
    if (!s.ok()) return qv::fail(s.error().message());
    (*s)->busy();
    auto p = (*s)->proc();
    if (!p.ok()) return qv::fail(p.error().message());
    // Here the agent itself takes the decision, with the optional message and answers unchanged.
    if (auto r = (*p)->decide(*request_id, allow, message_of(payload), answers); !r.ok())
      return qv::fail(r.error().message());
    return qv::Json(nullptr);
  }

  if (type == "remote.disable") {
    // Remote sessions are turned off before the running ones are stopped. If turning off fails,
    // those sessions are left running.
    if (auto r = hooks.turn_off(); !r.ok()) return qv::fail(r.error().message());
    stop_all();
    return qv::Json{{"enabled", false}};
  }

  return qv::fail("unknown command " + type);
}

// Writes the outcome to the log when a path is set, then emits it as an event. Log errors are
// ignored, so the server still hears of the command when the log cannot be written.
void Host::report(const Command& cmd, const qv::Result<qv::Json>& outcome) {
  if (log_path) {
    (void)files::create_dirs(log_path->parent_path());
    std::string line = log_time() + " " + cmd.id + " " + cmd.type + " session=" + cmd.session_id.value_or("-") + " ";
    line += outcome.ok() ? std::string("applied") : "failed: " + outcome.error().message();
    line += "\n";
    // The log names folders and session ids: readable by its owner only.
    const int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)files::write_all(fd, line);
      ::close(fd);
    }
  }
  if (outcome.ok()) {
    // The event names no session; the command id ties it to its command.
    emit(std::nullopt, "command.applied", {{"command_id", cmd.id}, {"result", outcome.value()}});
  } else {
    emit(std::nullopt, "command.failed", {{"command_id", cmd.id}, {"error", outcome.error().message()}});
  }
}

}  // namespace remote::host
