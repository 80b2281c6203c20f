// Session start, agent launch with the session's MCP configuration, the idle watch, and the
// admin policy that keeps remote sessions off.

#include <set>
#include <thread>

#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/remote/acp.hpp"
#include "bin/quorvane-sync/remote/agent.hpp"
#include "bin/quorvane-sync/remote/child.hpp"
#include "bin/quorvane-sync/remote/claude_proc.hpp"
#include "bin/quorvane-sync/remote/codex.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mcp.hpp"
#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "identity/repo_key.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace remote::host {

namespace {

constexpr size_t MAX_ADD_DIRS = 20;
constexpr size_t MAX_SCOPE_ROOT = 4096;
constexpr size_t MAX_ENDED_LISTED = 50;

// Resolves the registered repos so that they compare equal to other canonical paths, even when
// registered through a symlink. A repo that cannot be resolved, such as a deleted folder, is left
// out.
std::vector<fs::path> canonical_repos(const Hooks& hooks) {
  std::vector<fs::path> out;
  for (const auto& r : hooks.registered_repos()) {
    std::error_code ec;
    fs::path c = fs::canonical(r, ec);
    if (!ec) out.push_back(std::move(c));
  }
  return out;
}

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& x : list)
    if (x == p) return true;
  return false;
}

// Compares component by component, not as text: /w/lib2 is not inside /w/lib, while /w/lib/src and
// /w/lib itself are.
bool inside(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == folder.end() || *f != *r) return false;
  return true;
}

// Ids whose start is between its existence check and its listing, across every Host of the
// process (keyed by the Host's instance), so two starts with one id cannot both pass the check.
struct Reservations {
  std::mutex mu;
  std::set<std::string> keys;
};
Reservations& reservations() {
  static Reservations* r = new Reservations;
  return *r;
}

// Owns one key in reservations() and gives it back on destruction. It can be moved but not copied,
// and an empty key_ means that it holds nothing.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::string key) : key_(std::move(key)) {}
  // A moved-from string may keep its text, so it is cleared; otherwise the old object's destructor
  // would free a key that the new one still holds.
  Reservation(Reservation&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  Reservation& operator=(Reservation&& o) noexcept {
    release();
    key_ = std::move(o.key_);
    o.key_.clear();
    return *this;
  }
  ~Reservation() { release(); }
  static std::optional<Reservation> take(std::string key) {
    auto& r = reservations();
    std::lock_guard lock(r.mu);
    // insert reports false when the key is already held, and the caller then gets no reservation.
    if (!r.keys.insert(key).second) return std::nullopt;
    return Reservation(std::move(key));
  }

 private:
  void release() {
    if (key_.empty()) return;
    auto& r = reservations();
    std::lock_guard lock(r.mu);
    r.keys.erase(key_);
    key_.clear();
  }
  std::string key_;
};

// Agent reader and stopper threads may still run while the process ends: never destroyed.
qv::Guarded<std::optional<fs::path>>& policy_cell() {
  static auto* cell = new qv::Guarded<std::optional<fs::path>>;
  return *cell;
}

fs::path managed_settings_path() {
  {
    // A path set through set_managed_settings_path wins over the platform's own; the lock is held
    // just for this block.
    auto policy = policy_cell().lock();
    if (*policy) return **policy;
  }
#if defined(__APPLE__)
  return "/Library/Application Support/ClaudeCode/managed-settings.json";
#elif defined(_WIN32)
  return "C:\\ProgramData\\ClaudeCode\\managed-settings.json";
#else
  return "/etc/claude-code/managed-settings.json";
#endif
}

qv::Error agent_not_found(const agent::Kind& kind) {
  return qv::fail(std::string(kind.display) + " (" + std::string(kind.program) + ") was not found on this machine");
}

// The one place where an agent kind picks its adapter.
qv::Result<std::shared_ptr<AgentProc>> start_agent(const agent::Kind& kind, const fs::path& program,
                                                   const std::string& id, const fs::path& cwd, bool resume,
                                                   const Extras& extras, const EventSink& sink) {
  // The agent's own chat id matters only on a resume; a fresh start ignores any that the extras
  // hold.
  std::optional<std::string> chat = resume ? extras.agent_session : std::nullopt;
  if (kind.kind == agent::CODEX.kind) {
    std::optional<std::string> version;
    // The version parts are joined with dots, so {1, 2, 3} becomes "1.2.3"; with no version the
    // event carries null.
    if (auto v = claude::cli_version(program)) {
      std::string text;
      for (size_t i = 0; i < v->size(); ++i) text += (i ? "." : "") + std::to_string((*v)[i]);
      version = text;
    }
    auto codex = codex::CodexProc::create(program, cwd, sink, chat);
    sink("session.info", {{"agent_session_id", chat ? qv::Json(*chat) : qv::Json(nullptr)},
                          {"cwd", display(cwd)},
                          {"model", nullptr},
                          {"version", version ? qv::Json(*version) : qv::Json(nullptr)}});
    // Through the sink this also starts the idle clock, so a session that never gets a prompt can
    // still reach the idle limit.
    sink("session.state", {{"state", "idle"}});
    return std::shared_ptr<AgentProc>(std::move(codex));
  }
  if (kind.kind == agent::OPENCODE.kind) {
    // Stays empty when there is no configuration or it cannot be read; the agent is then started
    // without servers.
    std::vector<qv::Json> servers;
    if (extras.mcp_config) {
      if (auto doc = mcp::read_json(*extras.mcp_config)) servers = acp::mcp_servers(*doc);
    }
    auto acp = acp::AcpProc::spawn(program, cwd, chat, servers, sink);
    if (!acp.ok()) return std::move(acp).error();
    return std::shared_ptr<AgentProc>(std::move(acp).value());
  }
  auto proc = claude::ClaudeProc::spawn(program, id, cwd, resume, extras, sink);
  if (!proc.ok()) return std::move(proc).error();
  return std::shared_ptr<AgentProc>(std::move(proc).value());
}

}  // namespace

// Passing nullopt brings back the platform's path.
void set_managed_settings_path(std::optional<fs::path> path) {
  *policy_cell().lock() = std::move(path);
}

bool remote_control_disabled_by_policy(const Host&) {
  // Claude Code's user settings are the file that also holds its hook entries.
  const fs::path user = agent_programs::in_home(agent_programs::of(agent_programs::Agent::ClaudeCode).hooks);
  // Either file is enough to turn remote sessions off: a false in one does not cancel a true in
  // the other.
  for (const fs::path& file : {user, managed_settings_path()}) {
    auto doc = mcp::read_json(file);
    if (doc && json::get_bool(*doc, "disableRemoteControl") == std::optional<bool>(true)) return true;
  }
  return false;
}

// Checks the request step by step, then stores the extras and leaves the start itself to launch. A
// refusal before remember() emits no event and stores nothing.
qv::Result<std::string> Host::start_session(const std::string& cwd, const std::optional<std::string>& prompt,
                                            const StartOptions& options, const std::string& origin) {
  if (!hooks.enabled()) return qv::fail("remote sessions are turned off on this machine (quorvane-sync remote enable)");
  if (remote_control_disabled_by_policy(*this))
    return qv::fail("Claude Code's disableRemoteControl setting is on; remote sessions are not allowed");
  std::error_code ec;
  // The resolved folder must equal a registered repo; a subfolder of one is refused.
  fs::path folder = fs::canonical(cwd, ec);
  if (ec) return qv::Error(ec.message()).context("folder " + cwd);
  std::vector<fs::path> repos = canonical_repos(hooks);
  if (!contains(repos, folder))
    return qv::fail(display(folder) + " is not a repo registered with Quorvane on this machine");

  std::vector<fs::path> add_dirs;
  for (const auto& entry : options.repos) {
    fs::path c = fs::canonical(entry, ec);
    if (ec) return qv::Error(ec.message()).context("folder " + entry);
    if (!contains(repos, c)) return qv::fail(entry + " is not a repo registered with Quorvane on this machine");
    // The main folder and repeats are skipped before the limit is checked, so 25 entries naming
    // one other repo count as one.
    if (c == folder || contains(add_dirs, c)) continue;
    add_dirs.push_back(std::move(c));
  }
  if (add_dirs.size() > MAX_ADD_DIRS)
    return qv::fail("a session can add at most " + std::to_string(MAX_ADD_DIRS) + " other repos");

  std::string id;
  // Declared at this level so that the id stays reserved until launch has returned, by which time
  // a started session is in the list.
  Reservation reserved;
  if (options.session_id) {
    auto parsed = uuid::parse(*options.session_id);
    if (!parsed) return qv::fail(*options.session_id + " is not a valid session id");
    id = *parsed;
    // The id is reserved before the lookups: the other way round, two starts could both find it
    // free. On a refusal, the destructor of taken releases it again.
    auto taken = Reservation::take(host_instance + ":" + id);
    if (!taken || find(id).ok() || transcripts::find_transcript(agent_home, id))
      return qv::fail("session " + id + " already exists on this machine");
    reserved = std::move(*taken);
  } else {
    id = uuid::v4();
  }

  std::optional<std::string> scope;
  if (options.scope_root) {
    std::string trimmed(text::trim(*options.scope_root));
    // A scope root of nothing but blanks counts as none.
    if (!trimmed.empty()) scope = std::move(trimmed);
  }
  // The length test comes before the subtraction, which would wrap around for a scope shorter than
  // the id. With a 36-character id and a scope of 50, the comparison starts at offset 14.
  if (scope && (scope->size() > MAX_SCOPE_ROOT || scope->size() < id.size() ||
                scope->compare(scope->size() - id.size(), id.size(), id) != 0))
    return qv::fail("the scope root must end with the session id");

  std::string kind = options.agent.value_or(std::string(agent::CLAUDE_CODE.kind));
  if (!agent::startable(kind)) return qv::fail(kind + " is not an agent remote sessions can run");

  Extras extras;
  extras.add_dirs = add_dirs;
  extras.scope_root = scope;
  // For Claude Code the agent stays unset, and launch reads an unset agent as that kind.
  if (kind != agent::CLAUDE_CODE.kind) {
    extras.agent = kind;
    extras.cwd = folder;
  }
  // A session with default settings has nothing to store.
  if (!extras.add_dirs.empty() || extras.scope_root || extras.agent || extras.cwd) remember(id, extras);
  return launch(id, folder, false, prompt, origin, extras);
}

// Starts the agent for a new or resumed session. Errors up to the configuration file are just
// returned; once session.started is out, a failed start is also reported as session.ended, so that
// the two stay paired.
qv::Result<std::string> Host::launch(const std::string& id, const fs::path& cwd, bool resume,
                                     const std::optional<std::string>& prompt, const std::string& origin,
                                     const Extras& given) {
  Extras extras = given;
  const agent::Kind& kind = agent::kind_of(extras.agent);
  std::optional<fs::path> program;
  if (!extras.agent) program = hooks.find_claude();
  else program = agent::find(kind.program);
  if (!program) return agent_not_found(kind);

  std::vector<fs::path> repos = canonical_repos(hooks);
  if (extras.scope_root) {
    // A path kept from an earlier launch is dropped, because that launch's file is deleted when it
    // ends. If no product entry is found, the session runs without a configuration file.
    extras.mcp_config.reset();
    if (auto entry = mcp::find_product_entry(agent_home, cwd, repos)) {
      // A file of its own per launch: the end of an earlier launch under the same id deletes
      // only its own file.
      fs::path file = mcp_dir / (id + "-" + uuid::v4().substr(0, 8) + ".json");
      QV_TRY(mcp::write_config(file, mcp::session_document(entry->first, std::move(entry->second), *extras.scope_root)));
      extras.mcp_config = file;
    }
  }
  // Marks the file this launch must delete, either through the sink at the session's end or below
  // when the start fails. A configuration that came with an unscoped session is never deleted
  // here.
  std::optional<fs::path> own_mcp = extras.scope_root ? extras.mcp_config : std::nullopt;

  std::vector<fs::path> folders;
  std::vector<fs::path> wanted = {cwd};
  wanted.insert(wanted.end(), extras.add_dirs.begin(), extras.add_dirs.end());
  // Finds the repos to sync for this session, taking the deepest one around each folder. With
  // repos /w and /w/lib, the folder /w/lib/src gives /w/lib, since that path has three components
  // against two.
  for (const auto& w : wanted) {
    std::error_code ec;
    fs::path c = fs::canonical(w, ec);
    if (ec) continue;
    const fs::path* best = nullptr;
    for (const auto& r : repos)
      if (inside(c, r) && (!best || std::distance(r.begin(), r.end()) > std::distance(best->begin(), best->end())))
        best = &r;
    if (best && !contains(folders, *best)) folders.push_back(*best);
  }

  // The session exists before its agent because the sink needs it, and the agent may send events
  // while it is still starting.
  auto session = std::make_shared<Session>(id, cwd, extras, origin);
  EventSink sink = make_event_sink(shared_from_this(), session, folders, own_mcp);

  qv::Json repos_json = qv::Json::array({display(cwd)});
  for (const auto& d : extras.add_dirs) repos_json.push_back(display(d));
  // Emitted before the agent starts, so that it comes ahead of the agent's own events.
  emit(id, "session.started",
       {{"agent", extras.agent.value_or(std::string(agent::CLAUDE_CODE.kind))},
        {"binary", display(*program)},
        {"cwd", display(cwd)},
        {"origin", origin},
        {"repos", std::move(repos_json)},
        {"resumed", resume},
        {"scoped", extras.scope_root.has_value()}});

  // An earlier agent under this id would share the chat with the new one; it is asked to
  // finish before the new one starts.
  with_sessions([&](std::vector<std::shared_ptr<Session>>& list) {
    // The earlier entry is only stopped here and stays in the list; it is replaced once the new
    // agent has started, so a failed start leaves it listed.
    for (const auto& s : list) {
      if (s->id != id) continue;
      if (auto running = s->proc(); running.ok()) (*running)->stop();
    }
  });

  auto started = start_agent(kind, *program, id, cwd, resume, extras, sink);
  if (!started.ok()) {
    // This goes straight to the host and not through the sink, so the sink's cleanup does not run
    // and the file is removed here.
    emit(id, "session.ended", {{"error", started.error().message()}});
    if (own_mcp) {
      std::error_code ec;
      fs::remove(*own_mcp, ec);
    }
    return std::move(started).error();
  }
  std::shared_ptr<AgentProc> agent_proc = *started;
  // Must come before watch_idle, whose thread quits as soon as it finds a session without an
  // agent.
  session->set_proc(agent_proc);

  with_sessions([&](std::vector<std::shared_ptr<Session>>& list) {
    // Any entry with the same id gives way to the new one, which goes to the end and keeps the
    // list in launch order.
    std::erase_if(list, [&](const std::shared_ptr<Session>& s) { return s->id == id; });
    list.push_back(session);
    std::vector<std::string> ended;
    for (const auto& s : list)
      if (s->state() == "ended") ended.push_back(s->id);
    // The ended sessions launched longest ago go first: with 53 of them, the first 3 are dropped.
    // Sessions in other states are not counted.
    if (ended.size() > MAX_ENDED_LISTED) {
      std::set<std::string> drop(ended.begin(), ended.begin() + static_cast<long>(ended.size() - MAX_ENDED_LISTED));
      std::erase_if(list, [&](const std::shared_ptr<Session>& s) { return drop.count(s->id) > 0; });
    }
  });

  watch_idle(session);

  // A blank prompt is not sent. If sending fails, the caller gets the error although the session
  // is already listed and its agent started.
  if (prompt && !text::trim(*prompt).empty()) QV_TRY(agent_proc->send_user(*prompt));
  return id;
}

// Polls the session from a detached thread of its own, which ends when the agent is gone or has
// been stopped for idling. The thread shares ownership of the session, so the session outlives its
// removal from the list until then.
void Host::watch_idle(const std::shared_ptr<Session>& session) {
  using namespace std::chrono;
  const milliseconds limit = idle_limit;
  // A tenth of the limit, kept between 10 ms and 30 s: a limit of one minute is checked every 6 s,
  // one of an hour every 30 s. A stop comes roughly one tick late at most.
  const milliseconds tick = std::clamp<milliseconds>(limit / 10, milliseconds(10), milliseconds(30000));
  try {
    std::thread([session, limit, tick] {
      child::name_thread("remote-idle");
      while (true) {
        std::this_thread::sleep_for(tick);
        auto running = session->proc();
        if (!running.ok()) return;
        auto since = session->idle_since();
        // No idle time means that the session is not idle at present, so the wait goes on.
        if (!since) continue;
        auto now = steady_clock::now();
        auto elapsed = now > *since ? now - *since : steady_clock::duration::zero();
        if (elapsed >= limit) {
          // Set before the stop, because the sink reads it when session.ended arrives and then
          // gives the reason as "idle".
          session->idled_out.exchange(true);
          (*running)->stop();
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // The session runs without a watcher.
  }
}

}  // namespace remote::host
