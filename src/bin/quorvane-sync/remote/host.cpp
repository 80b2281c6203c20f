/*
 * Holds the machine's side of remote sessions: the registry of running ones, the remembered
 * settings that let a chat be continued later, and the threads that serve them. create() loads the
 * remembered file and sets up the uplink; new_host() adds the stream and transcript threads, and
 * stop() ends these before the uplink. Events leave through emit(), which wraps them and pushes
 * them to the uplink. Registry, remembered map, file writing, threads and seen command ids have
 * separate mutexes, and slow work is mostly done on copies taken under them.
 */
#include "bin/quorvane-sync/remote/host.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/remote/child.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/stream.hpp"
#include "bin/quorvane-sync/remote/relay.hpp"
#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace remote::host {

namespace {

// Limit on the remembered map and so on the file written from it; remember() drops an entry when a
// 501st is added.
constexpr size_t MAX_REMEMBERED = 500;

// Absent and null both mean no value. A value of another type sets `bad`, which is never cleared
// here, so a caller can read several members and test the flag once.
std::optional<std::string> opt_text(const qv::Json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

void name_thread(const char* name) { child::name_thread(name); }

}  // namespace

// For messages and events only: bytes that are not UTF-8 are replaced, so the result may no longer
// name the folder.
std::string display(const fs::path& path) { return utf8::lossy(path.native()); }

std::optional<std::string> parse_uuid(std::string_view t) { return uuid::parse(t); }

qv::Result<Command> parse_command(std::string_view text) {
  auto doc = QV_TRY(parse_strict(text));
  if (!doc.is_object()) return qv::fail("a command must be a JSON object");
  Command c;
  c.id = QV_TRY(required_text(doc, "id"));
  c.type = QV_TRY(required_text(doc, "type"));
  c.session_id = QV_TRY(nullable_text(doc, "session_id"));
  if (auto p = doc.find("payload"); p != doc.end()) c.payload = *p;
  if (auto e = doc.find("expires_in_ms"); e != doc.end() && !e->is_null()) {
    // is_number_integer() is true for unsigned values as well, so those are excluded here and
    // range-checked below. 9223372036854775807 is accepted; one more is refused instead of
    // wrapping to a negative number. Fractions such as 1.5 reach the error too.
    if (e->is_number_integer() && !e->is_number_unsigned()) {
      c.expires_in_ms = e->get<int64_t>();
    } else if (e->is_number_unsigned() && e->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      c.expires_in_ms = static_cast<int64_t>(e->get<uint64_t>());
    } else {
      return qv::fail("`expires_in_ms` must be a signed 64-bit integer or null");
    }
  }
  return c;
}

// --- remembered sessions file

qv::Result<qv::Json> remembered_to_json(const std::map<std::string, Extras>& remembered) {
  qv::Json out = qv::Json::object();
  auto text_of = [](const fs::path& p) -> qv::Result<std::string> {
    // Refused rather than replaced, because a path with substituted characters would name a
    // different folder when read back.
    if (!utf8::valid(p.native())) return qv::fail("path is not valid UTF-8: " + display(p));
    return p.native();
  };
  for (const auto& [id, ex] : remembered) {
    qv::Json e = qv::Json::object();
    qv::Json dirs = qv::Json::array();
    for (const auto& d : ex.add_dirs) dirs.push_back(QV_TRY(text_of(d)));
    e["add_dirs"] = std::move(dirs);
    // Written as null when unset, while the members below are left out; opt_text reads both forms
    // as no value.
    e["scope_root"] = ex.scope_root ? qv::Json(*ex.scope_root) : qv::Json(nullptr);
    if (ex.agent) e["agent"] = *ex.agent;
    if (ex.agent_session) e["agent_session"] = *ex.agent_session;
    if (ex.cwd) e["cwd"] = QV_TRY(text_of(*ex.cwd));
    out[id] = std::move(e);
  }
  return out;
}

std::optional<std::map<std::string, Extras>> remembered_from_text(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  std::map<std::string, Extras> out;
  for (const auto& [id, v] : doc->items()) {
    // One malformed entry rejects the whole text, not just itself, and create() then sets the file
    // aside.
    if (!v.is_object()) return std::nullopt;
    Extras ex;
    bool bad = false;
    if (auto d = v.find("add_dirs"); d != v.end()) {
      if (!d->is_array()) return std::nullopt;
      for (const auto& item : *d) {
        if (!item.is_string()) return std::nullopt;
        ex.add_dirs.emplace_back(item.get<std::string>());
      }
    }
    ex.scope_root = opt_text(v, "scope_root", bad);
    ex.agent = opt_text(v, "agent", bad);
    ex.agent_session = opt_text(v, "agent_session", bad);
    if (auto c = opt_text(v, "cwd", bad)) ex.cwd = fs::path(*c);
    if (bad) return std::nullopt;
    out.emplace(id, std::move(ex));
  }
  return out;
}

// --- Session

std::string Session::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}
void Session::set_state(std::string state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}
qv::Result<std::shared_ptr<AgentProc>> Session::proc() const {
  std::shared_ptr<AgentProc> p;
  {
    std::lock_guard lock(proc_mu_);
    // The copy keeps the agent alive for the caller even if another thread takes it out of the
    // session meanwhile.
    p = proc_;
  }
  if (!p) return qv::fail("session " + id + " has no running agent");
  return p;
}
void Session::set_proc(std::shared_ptr<AgentProc> proc) {
  std::lock_guard lock(proc_mu_);
  proc_ = std::move(proc);
}
std::shared_ptr<AgentProc> Session::take_proc() {
  std::lock_guard lock(proc_mu_);
  // Read and cleared in one locked step, so of several callers only one receives the agent.
  return std::exchange(proc_, nullptr);
}
void Session::busy() { set_idle_since(std::nullopt); }
std::optional<Instant> Session::idle_since() const {
  std::lock_guard lock(idle_mu_);
  return idle_since_;
}
void Session::set_idle_since(std::optional<Instant> at) {
  std::lock_guard lock(idle_mu_);
  idle_since_ = at;
}
void Session::mark_idle_if_unset(Instant now) {
  std::lock_guard lock(idle_mu_);
  // Keeps the earliest time: marked at 10 and again at 20, the session counts as idle since 10
  // until busy() clears it.
  if (!idle_since_) idle_since_ = now;
}

// --- construction

Hooks default_hooks() {
  Hooks h;
  h.enabled = [] { return remote::enabled(); };
  h.registered_repos = [] { return config::registered_repos(); };
  h.find_claude = [] { return std::optional<fs::path>(); };
  h.sync_repos = [](const std::vector<fs::path>& folders) { remote::sync_repos(folders); };
  h.turn_off = [] { return RemoteSettings::store(false); };
  return h;
}

Setup default_setup() {
  Setup s;
  s.base = api_base();
  s.machine_id = repo_key::machine_id();
  // New on each call; it is part of every event key, so keys of two runs do not collide although
  // the counter starts over.
  s.host_instance = uuid::v4();
  auto agent_home = env::get("QUORVANE_REMOTE_AGENT_HOME");
  // A variable that is set but empty counts as unset.
  s.agent_home = agent_home && !agent_home->empty() ? fs::path(*agent_home) : repo_key::home_dir();
  const fs::path state = repo_key::state_home();
  s.mcp_dir = state / "remote-mcp";
  s.log_path = state / "logs" / "remote.log";
  s.remembered_path = state / "remote-sessions.json";
  s.hooks = default_hooks();
  return s;
}

// Starts no thread. The uplink must already have been built from `setup`, whose members are moved
// away here.
Host::Host(Setup setup, std::shared_ptr<uplink::Uplink> up, std::map<std::string, Extras> remembered)
    : base(std::move(setup.base)),
      uplink(std::move(up)),
      machine_id(std::move(setup.machine_id)),
      host_instance(std::move(setup.host_instance)),
      agent_home(std::move(setup.agent_home)),
      mcp_dir(std::move(setup.mcp_dir)),
      log_path(std::move(setup.log_path)),
      remembered_path(std::move(setup.remembered_path)),
      idle_limit(setup.idle_limit),
      hooks(std::move(setup.hooks)),
      remembered_(std::move(remembered)) {}

std::shared_ptr<Host> Host::create(Setup setup) {
  std::map<std::string, Extras> remembered;
  // A file that is missing or cannot be read simply gives an empty map; only one that was read but
  // not understood is moved aside.
  if (auto text = files::read_file(setup.remembered_path); text.ok()) {
    if (auto parsed = remembered_from_text(*text)) {
      remembered = std::move(*parsed);
    } else {
      // Kept aside rather than overwritten by the next write, so that a damaged file can still
      // be looked at (and its sessions recovered by hand).
      std::error_code ec;
      fs::path aside = setup.remembered_path;
      // Appends to the file name, giving "remote-sessions.json.unreadable" for the default path. A
      // failed rename is ignored and the Host starts all the same.
      aside += ".unreadable";
      fs::rename(setup.remembered_path, aside, ec);
    }
  }
  auto up = setup.start_uplink
                ? uplink::Uplink::spawn(setup.base, setup.machine_id, setup.host_instance, setup.tuning)
                : uplink::Uplink::unstarted(setup.base, setup.machine_id, setup.host_instance, setup.tuning);
  return std::make_shared<Host>(std::move(setup), std::move(up), std::move(remembered));
}

std::shared_ptr<Host> Host::new_host() {
  auto host = create(default_setup());
  try {
    // The thread holds the Host until it is stopped (Host::stop).
    std::jthread stream([host, base = host->base](std::stop_token stop) {
      name_thread("remote-stream");
      stream::run(host, base, stream::default_tuning(), std::move(stop));
    });
    // relay_mu_ guards both thread members, stream_ as well as relay_.
    std::lock_guard lock(host->relay_mu_);
    host->stream_ = std::move(stream);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quorvane-sync: spawn remote stream thread: %s\n", e.what());
    std::abort();
  }
  host->start_relay();
  say("sessions turned on for this machine");
  return host;
}

void Host::start_relay() {
  std::lock_guard lock(relay_mu_);
  // A second call while the relay exists does nothing. The thread below uses a plain `this`, so it
  // must have ended before the Host goes away.
  if (relay_.joinable()) return;
  try {
    relay_ = std::jthread([this](std::stop_token stop) {
      name_thread("remote-transcripts");
      transcripts::run(*this, std::move(stop));
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quorvane-sync: spawn remote transcripts thread: %s\n", e.what());
    std::abort();
  }
}

// Call it from outside the stream thread, which cannot join itself. The uplink stops last, so
// events pushed by the other threads as they finish still find it running. A repeated call finds
// no thread left to join.
void Host::stop() {
  stop_relay();
  std::jthread stream;
  {
    std::lock_guard lock(relay_mu_);
    // Moved out so that the join happens without the lock; a thread that needs relay_mu_ to finish
    // would otherwise wait forever.
    stream = std::move(stream_);
  }
  if (stream.joinable()) {
    stream.request_stop();
    stream.join();
  }
  uplink->stop();
}

void Host::stop_relay() {
  std::jthread relay;
  {
    std::lock_guard lock(relay_mu_);
    // Leaves relay_ empty, so start_relay can start a new one later.
    relay = std::move(relay_);
  }
  // Dropping the thread asks it to stop and waits for it.
}

// --- events

qv::Json Host::envelope(const std::optional<std::string>& session_id, std::string_view type, qv::Json payload) {
  // The atomic increment gives concurrent events different numbers; number 7 yields the key
  // "c:INSTANCE:7". A clock set before 1970 is reported as 0 below.
  const uint64_t n = event_counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return {{"at", ms < 0 ? 0 : ms},
          {"key", "c:" + host_instance + ":" + std::to_string(n)},
          {"payload", std::move(payload)},
          {"seq", 0},
          {"session_id", session_id ? qv::Json(*session_id) : qv::Json(nullptr)},
          {"type", std::string(type)}};
}

void Host::emit(const std::optional<std::string>& session_id, std::string_view type, qv::Json payload) {
  uplink->push(envelope(session_id, type, std::move(payload)));
}

// --- session registry

qv::Result<std::shared_ptr<Session>> Host::find(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  // The returned pointer stays usable after the lock is released, even if the session leaves the
  // registry.
  for (const auto& s : sessions_)
    if (s->id == id) return s;
  return qv::fail("no session " + id + " on this machine");
}

qv::Json Host::snapshot() const {
  qv::Json out = qv::Json::array();
  // Each session's own state lock is taken while this one is held, so code holding a state lock
  // must not ask for the registry.
  std::lock_guard lock(sessions_mu_);
  for (const auto& s : sessions_) {
    qv::Json dirs = qv::Json::array();
    for (const auto& d : s->extras.add_dirs) dirs.push_back(display(d));
    out.push_back({{"add_dirs", std::move(dirs)},
                   {"cwd", display(s->cwd)},
                   {"id", s->id},
                   {"origin", s->origin},
                   {"scoped", s->extras.scope_root.has_value()},
                   {"state", s->state()}});
  }
  return out;
}

qv::Result<void> Host::stop_session(const std::string& id) {
  auto s = QV_TRY(find(id));
  // A known session without an agent is left as it is and still counts as success; only an unknown
  // id is an error.
  if (auto p = s->proc(); p.ok()) (*p)->stop();
  return {};
}

void Host::stop_all() {
  // Held while the agents are stopped, so an agent's stop(), or an event sink it calls, must not
  // lock the registry on the same thread.
  std::lock_guard lock(sessions_mu_);
  for (const auto& s : sessions_)
    if (auto p = s->proc(); p.ok()) (*p)->stop();
}

// Expects `registered` to be canonical already and resolves only `folder`. The match is exact:
// with /work/app registered, /work/app/src is not. A folder that cannot be resolved gives false.
bool Host::registered_folder(const std::vector<fs::path>& registered, const fs::path& folder) {
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  if (ec) return false;
  for (const auto& r : registered)
    if (r == canon) return true;
  return false;
}

Extras Host::extras_for(const std::string& id) const {
  std::optional<Extras> found;
  {
    std::lock_guard lock(remembered_mu_);
    // Copied out so that the hook and the file system calls below run without the lock.
    if (auto it = remembered_.find(id); it != remembered_.end()) found = it->second;
  }
  if (!found) return Extras{};
  std::vector<fs::path> registered;
  for (const auto& r : hooks.registered_repos()) {
    std::error_code ec;
    auto c = fs::canonical(r, ec);
    if (!ec) registered.push_back(std::move(c));
  }
  std::vector<fs::path> kept;
  // Checked again at every use, since a repo may have been unregistered after the chat was
  // remembered. Only the returned copy is trimmed; the map keeps the full list.
  for (const auto& d : found->add_dirs)
    if (registered_folder(registered, d)) kept.push_back(d);
  found->add_dirs = std::move(kept);
  return *found;
}

std::map<std::string, Extras> Host::remembered() const {
  std::lock_guard lock(remembered_mu_);
  return remembered_;
}

void Host::remember(const std::string& id, const Extras& extras) {
  {
    std::lock_guard lock(remembered_mu_);
    remembered_[id] = extras;
    while (remembered_.size() > MAX_REMEMBERED) {
      // The victim is the smallest id in map order, not the oldest entry. The id just stored is
      // spared, otherwise a small one would be dropped at once.
      auto victim = remembered_.begin();
      if (victim->first == id) ++victim;
      remembered_.erase(victim);
    }
  }
  // One writer at a time, each writing the newest map, so that two concurrent changes never
  // interleave in the file and an older copy never replaces a newer one.
  std::lock_guard write(remembered_write_mu_);
  // Must be taken after the write lock is held; a copy made earlier could be older than what
  // another writer has just saved.
  const auto copy = remembered();
  auto doc = remembered_to_json(copy);
  // One path that is not UTF-8 keeps the file as it was, while the change stays in memory.
  if (!doc.ok()) return;
  (void)files::create_dirs(remembered_path.parent_path());
  (void)files::write_atomic(remembered_path, json::pretty(*doc) + "\n");
}

void Host::remember_agent_session(const std::string& id, const std::string& agent_session) {
  std::optional<Extras> updated;
  {
    std::lock_guard lock(remembered_mu_);
    auto it = remembered_.find(id);
    // An unknown chat is not created here, and an unchanged id causes no file write.
    if (it == remembered_.end() || it->second.agent_session == agent_session) return;
    updated = it->second;
    updated->agent_session = agent_session;
  }
  // Called after the lock above is released, because remember() takes the same mutex again.
  remember(id, *updated);
}

LocalChat Host::local_chat(const std::string& id) {
  if (!hooks.enabled()) return LocalChat::NotFollowed;
  if (!parse_uuid(id)) return LocalChat::NotFollowed;
  // A chat that already has an agent here is not followed through its transcript as well.
  if (auto s = find(id); s.ok() && (*s)->proc().ok()) return LocalChat::NotFollowed;
  auto transcript = transcripts::find_transcript(agent_home, id);
  // Unknown means that no transcript, or none with a folder in its head, was found; NotFollowed is
  // a definite no.
  if (!transcript) return LocalChat::Unknown;
  auto head = transcripts::read_head(*transcript);
  if (!head.cwd) return LocalChat::Unknown;
  return transcripts::allowed(*head.cwd, hooks.registered_repos()) ? LocalChat::Followed : LocalChat::NotFollowed;
}

qv::Result<void> Host::resume_other(const std::string& id, const std::string& text) {
  if (!hooks.enabled()) return qv::fail("remote sessions are turned off on this machine (quorvane-sync remote enable)");
  Extras extras = extras_for(id);
  // A chat remembered without an agent, or with one not listed here, is called Claude Code.
  const std::string name = extras.agent == "codex" ? "Codex" : extras.agent == "opencode" ? "OpenCode" : "Claude Code";
  if (!extras.cwd) return qv::fail("this machine does not know the folder of " + name + " chat " + id);
  if (!extras.agent_session)
    return qv::fail("this machine does not know " + name + "'s own id for chat " + id + ", so it cannot continue it");
  const fs::path folder = *extras.cwd;
  // The registration is checked against the present list, so a chat remembered while its repo was
  // registered can be refused now.
  if (!transcripts::allowed(folder.native(), hooks.registered_repos()))
    return qv::fail(display(folder) + " is no longer a repo registered with Quorvane on this machine");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return qv::fail("the chat's folder " + display(folder) + " no longer exists");
  QV_TRY(launch(id, folder, true, text, "resume", extras));
  return {};
}

bool Host::seen_command(const std::string& id) {
  std::lock_guard lock(seen_mu_);
  // Test and insertion share one lock, so of two deliveries of the same id exactly one gets false.
  if (seen_ids_.count(id)) return true;
  seen_ids_.insert(id);
  seen_order_.push_back(id);
  // The queue holds the ids by age and the set answers lookups; both must change together. Once an
  // id has been pushed out by MAX_SEEN_COMMANDS newer ones, it counts as new again.
  if (seen_order_.size() > MAX_SEEN_COMMANDS) {
    seen_ids_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return false;
}

}  // namespace remote::host
