/*
 * Runs one agent child per ClaudeProc and carries JSON lines both ways. spawn starts the child and
 * two detached threads: one keeps the latest error lines, the other runs read_stdout, which passes
 * each translated item to the sink and finally reports session.ended. Callers write through
 * send_user, decide and interrupt, which all go through write_line under stdin_mu_. Permission
 * requests wait in pending_ under pending_mu_ from the moment they are read until they are
 * decided, cancelled or the child ends.
 */
#include "bin/quorvane-sync/remote/claude_proc.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "bin/quorvane-sync/remote/redact.hpp"
#include "util/guarded.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace remote::claude {

namespace {

// Agent reader and stopper threads may still run while the process ends: never destroyed.
qv::Guarded<EndWait>& end_wait_cell() {
  static auto* cell = new qv::Guarded<EndWait>;
  return *cell;
}

// Lines of one of the child's streams, read through an 8 KiB buffer. A line that grows past
// MAX_LINE is dropped whole (it reaches the caller as an empty line), so a child that never
// writes a line end cannot make the daemon hold its output without bound.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  static constexpr size_t MAX_LINE = size_t{64} << 20;
  enum class Status { Line, End, Failed };

  // Returns the next line without its "\n" or "\r\n". The bytes left in buf_ belong to later
  // lines, so one read may serve several calls.
  Status next(std::string& line) {
    while (true) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (overlong_) {
          overlong_ = false;
          line.clear();
        }
        return Status::Line;
      }
      // The next search starts where this one ended, so a long line arriving in small chunks is
      // not searched again from its start each time.
      scanned_ = buf_.size();
      // The flag outlives the dropped text: what follows up to the line end belongs to the same
      // line and is discarded with it. Of a 70 MiB line, the first 64 MiB go here and the rest
      // when its end is found.
      if (buf_.size() > MAX_LINE) {
        overlong_ = true;
        buf_.clear();
        scanned_ = 0;
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Failed;
      if (n == 0) {
        // A last line without a line end is still handed out, unless it is the remainder of an
        // overlong one; the call after it reports End.
        if (buf_.empty() || overlong_) return Status::End;
        line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::Line;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool overlong_ = false;
};

// Proxy settings without their user name and password: an agent reaches the network through
// the same proxy but is never handed the daemon's proxy credentials.
std::optional<std::string> without_userinfo(const std::string& url) {
  size_t scheme = url.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", host_start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < host_start) return std::nullopt;
  return url.substr(0, host_start) + url.substr(at + 1);
}

}  // namespace

// Shared by the two reader threads, and so lives until the later of them is done with it.
struct ClaudeProc::Tail {
  std::mutex mu;
  std::deque<std::string> lines;
};

// Returns a copy made under the lock, so a later set_default_end_wait does not alter a wait
// already under way.
EndWait default_end_wait() {
  return *end_wait_cell().lock();
}

void set_default_end_wait(const EndWait& wait) {
  *end_wait_cell().lock() = wait;
}

// The same id either continues a stored session or names a new one, depending on the flag before
// it. Permission prompts are routed over the child's standard streams, which is how they reach
// read_stdout as control requests.
std::vector<std::string> child_args(const fs::path& program, const std::string& session_id, bool resume,
                                    const host::Extras& extras) {
  std::vector<std::string> args = {program.string(),
                                   "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
                                   "--permission-prompt-tool", "stdio", "--replay-user-messages",
                                   "--setting-sources", "user,project,local", "--permission-mode", "default",
                                   resume ? "--resume" : "--session-id", session_id};
  for (const auto& dir : extras.add_dirs) {
    args.push_back("--add-dir");
    args.push_back(dir.string());
  }
  if (extras.mcp_config) {
    args.push_back("--mcp-config");
    args.push_back(extras.mcp_config->string());
  }
  return args;
}

ChildEnv child_env(const host::Extras& extras) {
  ChildEnv e;
  // Without a scope the variable is removed, not merely left unset here, so a value in the
  // daemon's own environment cannot pass for this session's scope.
  if (extras.scope_root) e.set.push_back("QUORVANE_SCOPE_ROOT=" + *extras.scope_root);
  else e.unset.push_back("QUORVANE_SCOPE_ROOT");
  e.set.push_back("CLAUDE_CODE_SDK_READS_SESSION_STATE=1");
  e.set.push_back("QUORVANE_REMOTE_SESSION=1");
  for (const char* name : {"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "NODE_OPTIONS", "QUORVANE_TOKEN"})
    e.unset.push_back(name);
  // An empty agent home counts as unset: a child with an empty HOME would write its files
  // relative to whatever folder it runs in.
  if (auto home = env::get("QUORVANE_REMOTE_AGENT_HOME"); home && !home->empty()) {
    e.set.push_back("HOME=" + *home);
    e.set.push_back("USERPROFILE=" + *home);
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    if (auto value = env::get(name)) {
      if (auto bare = without_userinfo(*value)) e.set.push_back(std::string(name) + "=" + *bare);
    }
  }
  return e;
}

ClaudeProc::ClaudeProc(std::shared_ptr<proc::Process> child, proc::Fd in, host::EventSink sink)
    : sink_(std::move(sink)), child_(std::move(child)), stdin_(std::move(in)) {}

qv::Result<std::shared_ptr<ClaudeProc>> ClaudeProc::spawn(const fs::path& program, const std::string& session_id,
                                                          const fs::path& cwd, bool resume, const host::Extras& extras,
                                                          host::EventSink sink) {
  proc::PipedOptions opts;
  opts.cwd = cwd;
  ChildEnv e = child_env(extras);
  opts.set_env = std::move(e.set);
  opts.unset_env = std::move(e.unset);
  auto started = proc::spawn_piped(child_args(program, session_id, resume, extras), opts);
  if (!started.ok()) {
    // Keeps a single reason from the error's chain and puts this function's own "start {program}"
    // above it.
    const auto& chain = started.error().chain();
    return qv::Error(chain.size() > 1 ? chain.back() : started.error().message())
        .context("start " + utf8::lossy(program.native()));
  }
  proc::Piped piped = std::move(started).value();
  auto self = std::make_shared<ClaudeProc>(piped.process, std::move(piped.in), std::move(sink));
  auto tail = std::make_shared<Tail>();
  // The thread holds the tail and the descriptor but not the ClaudeProc, so it does not prolong
  // the session's life. Reading along also keeps the child from blocking on a full error pipe.
  std::thread([tail, err = std::move(piped.err)]() mutable {
    LineReader reader(err.get());
    std::string line;
    while (reader.next(line) == LineReader::Status::Line && utf8::valid(line)) {
      std::lock_guard lock(tail->mu);
      tail->lines.push_back(std::move(line));
      // Keeps the latest 20 lines: the 21st pushes out the oldest.
      if (tail->lines.size() > 20) tail->lines.pop_front();
    }
  }).detach();
  // The thread owns a reference to the object, so it stays alive until session.ended has been
  // sent, even if the caller has let go of its own.
  std::thread(read_stdout, self, std::move(piped.out), tail).detach();
  return self;
}

// Runs on its own thread for the child's whole life. After the last line it closes the input path,
// waits for the exit, drops the waiting requests and sends session.ended, in that order.
void ClaudeProc::read_stdout(std::shared_ptr<ClaudeProc> self, proc::Fd out, std::shared_ptr<Tail> tail) {
  LineReader reader(out.get());
  std::string line;
  LineReader::Status status;
  bool broken = false;
  while ((status = reader.next(line)) == LineReader::Status::Line) {
    if (!utf8::valid(line)) {
      broken = true;
      break;
    }
    auto value = json::parse_bounded(line);
    // A line that does not parse is skipped and reading goes on, while invalid UTF-8 above ends
    // the reading altogether.
    if (!value.ok()) continue;
    for (Out& item : translate(*value)) {
      switch (item.kind) {
        case Out::Kind::Event:
          self->sink_(item.event, std::move(item.payload));
          break;
        case Out::Kind::Ask: {
          // Replaces the clipped input that translate put in. It must come before the store below,
          // which moves the full input away.
          item.payload["input"] = transcripts::shown_input(item.input);
          {
            // Stored before the event goes out, because an answer may follow at once and decide
            // must find the entry. The lock is released before the sink runs, so a sink that calls
            // decide does not lock the same mutex twice.
            std::lock_guard lock(self->pending_mu_);
            self->pending_[item.request_id] = Pending{item.tool_use_id, std::move(item.input)};
          }
          self->sink_("permission.requested", std::move(item.payload));
          break;
        }
        case Out::Kind::Cancel: {
          {
            // Removed before the event, so a decision arriving afterwards is told that the request
            // was withdrawn.
            std::lock_guard lock(self->pending_mu_);
            self->pending_.erase(item.request_id);
          }
          self->sink_("permission.cancelled", qv::Json{{"request_id", item.request_id}});
          break;
        }
        case Out::Kind::Refuse: {
          // The child is told that the request failed, so it need not wait for an answer that
          // would not come. A failed write is ignored: if the child is gone, the reading loop
          // finds out by itself.
          qv::Json refusal = {{"type", "control_response"},
                              {"response",
                               {{"error", "not supported by this host"},
                                {"request_id", item.request_id},
                                {"subtype", "error"}}}};
          (void)self->write_line(refusal);
          break;
        }
      }
    }
  }
  if (status == LineReader::Status::Failed) broken = true;
  // Given up before the wait, so a child that is still writing gets an error rather than blocking
  // on a pipe that nobody reads.
  out.reset();
  // From here on write_line refuses, even though the input may still be open.
  self->ended_ = true;
  // Output that broke off leaves a child that may go on running: it is asked to finish first,
  // so the wait below sees it go.
  if (broken) self->stop();
  EndWait wait = default_end_wait();
  std::optional<int> code = proc::wait_exit(*self->child_, wait.limit, wait.step);
  // A broken stream has already led to stop above, so this covers only a child that ended its
  // output in the normal way.
  if (self->child_->poll() == proc::Process::Poll::Running && !broken) {
    // A child that closed its output and keeps running is ended and reaped by the stopper.
    self->stop();
  }
  {
    // Nobody is left to receive an answer; a later decide reports the request as no longer
    // waiting.
    std::lock_guard lock(self->pending_mu_);
    self->pending_.clear();
  }
  std::string joined;
  {
    // The error reader may still be adding lines at this point, hence the lock.
    std::lock_guard lock(tail->mu);
    for (size_t i = 0; i < tail->lines.size(); ++i) {
      if (i) joined += '\n';
      joined += tail->lines[i];
    }
  }
  // exit_code is null when the wait gave no code, for instance because the child was still running
  // at the limit.
  qv::Json payload = {{"exit_code", code ? qv::Json(*code) : qv::Json(nullptr)},
                      {"stderr_tail", clip(qv::Json(joined), CLIP_STDERR)}};
  self->sink_("session.ended", std::move(payload));
}

// The whole line is written under the lock, so lines from several threads do not mix. The checks
// sit under it as well: stop takes the same lock to close the input, so the descriptor cannot go
// away between the check and the write.
qv::Result<void> ClaudeProc::write_line(const qv::Json& value) {
  std::string text = json::compact(value);
  text += '\n';
  std::lock_guard lock(stdin_mu_);
  if (!stdin_) return qv::fail("the session's input is closed");
  if (ended_) return qv::fail("the session's agent has ended");
  return proc::write_all(stdin_.get(), text);
}

// Success means only that the line was written. The agent's reply arrives later as events through
// read_stdout.
qv::Result<void> ClaudeProc::send_user(const std::string& text) {
  qv::Json line = {{"type", "user"},
                   {"uuid", uuid::v4()},
                   {"session_id", ""},
                   {"parent_tool_use_id", nullptr},
                   {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return write_line(line);
}

// Answers a waiting request at most once: the entry is taken out under the lock, so of two racing
// decisions the second fails. It is not put back when the write fails.
qv::Result<void> ClaudeProc::decide(const std::string& request_id, bool allow, const std::optional<std::string>& message,
                                    const std::optional<qv::Json>& answers) {
  // An empty object or any other type counts as no answers.
  bool has_answers = answers && answers->is_object() && !answers->empty();
  Pending p;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end())
      return qv::fail("no permission request " + request_id + " is waiting (already answered or withdrawn)");
    // Checked before the entry is taken out, so a refused approval leaves the request waiting and
    // it can be decided again with answers. A denial needs none.
    if (allow && !has_answers && it->second.input.is_object()) {
      auto q = it->second.input.find("questions");
      if (q != it->second.input.end() && q->is_array()) return qv::fail("choose an answer to the question");
    }
    p = std::move(it->second);
    pending_.erase(it);
  }
  qv::Json decision;
  // The agent runs the tool with updatedInput, so it gets the full stored input, with the answers
  // merged in if there are any, and not the shortened form shown in the event.
  if (allow) {
    decision = {{"behavior", "allow"},
                {"updatedInput", has_answers ? asks::with_answers(p.input, *answers) : p.input},
                {"toolUseID", p.tool_use_id}};
  } else {
    decision = {{"behavior", "deny"},
                {"message", message ? *message : std::string("Denied from Quorvane")},
                {"interrupt", false},
                {"toolUseID", p.tool_use_id}};
  }
  qv::Json line = {{"type", "control_response"},
                   {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", decision}}}};
  return write_line(line);
}

// Uses a fresh id that is not kept: a control_response from the child matches no branch of
// translate and yields nothing. The effect shows in the events that follow.
qv::Result<void> ClaudeProc::interrupt() {
  qv::Json line = {{"type", "control_request"}, {"request_id", uuid::v4()}, {"request", {{"subtype", "interrupt"}}}};
  return write_line(line);
}

void ClaudeProc::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(stdin_mu_);
    // Ends the child's input, which lets it finish by itself, and makes later writes fail with a
    // clear error. A write in progress completes first because it holds the lock.
    stdin_.reset();
  }
  // Leaves the ending of the child to the stopper, so a caller, read_stdout included, does not
  // wait for the exit here.
  proc::stop_later(child_);
}

}  // namespace remote::claude
