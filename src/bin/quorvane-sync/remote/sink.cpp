// The session event sink: every event of a session's agent passes here on its way to the
// service, keeping the host's view of the session in step with the agent.

#include "bin/quorvane-sync/remote/host.hpp"

namespace remote::host {

EventSink make_event_sink(const std::shared_ptr<Host>& host, std::shared_ptr<Session> session,
                          std::vector<fs::path> folders, std::optional<fs::path> mcp_file) {
  struct State {
    std::vector<fs::path> folders;
    std::optional<fs::path> mcp_file;
    std::weak_ptr<Host> host;
    std::shared_ptr<Session> session;
  };
  auto st = std::make_shared<const State>(State{std::move(folders), std::move(mcp_file), host, std::move(session)});
  return [st](const std::string& kind, qv::Json payload) {
    auto h = st->host.lock();
    if (!h) return;
    Session& s = *st->session;
    if (kind == "turn.ended") {
      s.mark_idle_if_unset(std::chrono::steady_clock::now());
      h->hooks.sync_repos(st->folders);
    } else if (kind == "session.info") {
      if (auto agent_session = json::get_string(payload, "agent_session_id"))
        h->remember_agent_session(s.id, *agent_session);
    } else if (kind == "session.state") {
      if (auto state = json::get_string(payload, "state")) {
        s.set_state(*state);
        s.set_idle_since(*state == "idle" ? std::optional<Instant>(std::chrono::steady_clock::now()) : std::nullopt);
      }
    } else if (kind == "session.ended") {
      s.set_state("ended");
      // Dropping the agent breaks the cycle session -> agent -> sink -> session.
      (void)s.take_proc();
      h->hooks.sync_repos(st->folders);
      if (st->mcp_file) {
        std::error_code ec;
        fs::remove(*st->mcp_file, ec);
      }
      if (s.idled_out.load() && payload.is_object()) payload["reason"] = "idle";
    } else if (kind == "permission.requested") {
      s.busy();
    }
    h->emit(s.id, kind, std::move(payload));
  };
}

}  // namespace remote::host
