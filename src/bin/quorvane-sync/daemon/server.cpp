#include "bin/quorvane-sync/daemon/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bin/quorvane-sync/auth/key_check.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/local_server.hpp"
#include "bin/quorvane-sync/daemon/remote_routes.hpp"
#include "bin/quorvane-sync/daemon/router.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/daemon/worker.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace sync_daemon {

namespace fs = std::filesystem;

namespace {

void log(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

std::string bind_error(const std::string& addr, const std::string& why) {
  return "bind " + addr + ": " + why + " (is another quorvane-sync running?)";
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(a6)) return a6->s6_addr[12] == 127;
  }
  return false;
}

// The system's reason why binding `sa` fails now, for the error message (cpp-httplib only says
// that it failed).
std::string bind_reason(const sockaddr* sa, socklen_t len) {
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string why = "the address cannot be bound";
  if (::bind(fd, sa, len) != 0) why = std::strerror(errno);
  else if (::listen(fd, 1) != 0) why = std::strerror(errno);
  ::close(fd);
  return why;
}

// Binds the server to the first address the text resolves to that can be bound and returns the
// port it listens on (the system's choice when the text names port 0).
qv::Result<uint16_t> bind_server(LocalServer& svr, const std::string& addr) {
  auto parts = split_addr(addr);
  if (!parts) return qv::fail(bind_error(addr, "invalid socket address syntax"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parts->second);
  if (int rc = ::getaddrinfo(parts->first.c_str(), port.c_str(), &hints, &found); rc != 0)
    return qv::fail(bind_error(addr, ::gai_strerror(rc)));
  std::string why = "no address to bind";
  bool bound = false;
  bool loopback = true;
  uint16_t port_bound = parts->second;
  for (addrinfo* ai = found; ai && !bound; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {0};
    const void* src = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (!::inet_ntop(ai->ai_family, src, ip, sizeof ip)) continue;
    if (parts->second == 0) {
      const int p = svr.bind_to_any_port(ip);
      if (p > 0) port_bound = static_cast<uint16_t>(p);
      bound = p > 0;
    } else {
      bound = svr.bind_to_port(ip, parts->second);
    }
    if (bound) {
      loopback = is_loopback(ai->ai_addr);
    } else {
      why = bind_reason(ai->ai_addr, ai->ai_addrlen);
    }
  }
  ::freeaddrinfo(found);
  if (!bound) return qv::fail(bind_error(addr, why));
  if (!loopback)
    log("quorvane-sync: warning: the local interface listens on " + addr +
        ", which is not a loopback address; other machines that reach it can queue work and read status");
  return port_bound;
}

void set_json(httplib::Response& res, uint16_t status, const qv::Json& body) {
  res.status = status;
  res.set_content(json::compact(body), "application/json");
}

// Start-up catch-up: every registered repository is watched and gets a full pass, a git history
// sync and, where enabled, a live git state sync.
void catch_up(const SharedState& state, WatcherMap& watchers) {
  for (const auto& repo : config::registered_repos()) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(repo, ec);
    if (ec) {
      log("quorvane-sync: skipping " + repo.string() + ": " + ec.message());
      continue;
    }
    if (auto w = ensure_watched(state, watchers, canonical.string()); !w.ok()) {
      log("quorvane-sync: skipping " + repo.string() + ": " + w.error().message());
      continue;
    }
    enqueue_full(*state, repo.string(), false);
    enqueue_git(*state, repo.string());
    enqueue_git_state(*state, repo.string());
  }
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> split_addr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  auto port = text::parse_u64(addr.substr(colon + 1));
  if (!port || *port > 65535 || addr[colon + 1] == '+') return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(*port));
}

std::optional<std::string> refuse_request(std::string_view bound, const std::optional<std::string>& host,
                                          const std::optional<std::string>& origin,
                                          const std::optional<std::string>& fetch_site) {
  // A web page can make the browser send requests here; the browser always says so.
  if (origin) return "requests from web pages are refused (Origin: " + *origin + ")";
  if (fetch_site && !text::ascii_iequal(*fetch_site, "none") && !text::ascii_iequal(*fetch_site, "same-origin"))
    return "cross-site requests are refused (Sec-Fetch-Site: " + *fetch_site + ")";
  // A foreign name pointing at this address (DNS rebinding) shows in the Host header.
  if (host) {
    auto parts = split_addr(bound);
    const std::string port = parts ? std::to_string(parts->second) : std::string();
    const std::string allowed[] = {std::string(bound), "localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port};
    bool ok = false;
    for (const auto& a : allowed) ok = ok || text::ascii_iequal(*host, a);
    if (!ok) return "requests for host " + *host + " are refused";
  }
  return std::nullopt;
}

std::string listening_addr(std::string_view configured, uint16_t port) {
  auto parts = split_addr(configured);
  if (!parts || parts->second != 0) return std::string(configured);
  return std::string(configured.substr(0, configured.rfind(':') + 1)) + std::to_string(port);
}

fs::path pid_file() { return repo_key::state_home() / "daemon.pid"; }

std::function<void(const fs::path&)>& repo_sync_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

namespace {

// The signals that ask the daemon to stop. They are blocked in every thread the daemon starts
// (threads inherit the mask of the thread that starts them) and taken by one thread of their own,
// so a handler never runs in the middle of another thread's work.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for a stop signal and then stops the listener; ends without one when its own stop is
// requested.
std::jthread signal_thread(LocalServer& svr) {
  return std::jthread([&svr](std::stop_token stop) {
    const sigset_t set = stop_signals();
    const timespec step{0, 200'000'000};
    while (!stop.stop_requested()) {
      siginfo_t info{};
      const int sig = ::sigtimedwait(&set, &info, &step);
      if (sig < 0) continue;
      log("quorvane-sync: " + std::string(::strsignal(sig)) + "; stopping");
      // The server ignores a stop before its loop runs; this thread starts just before it.
      while (!svr.is_running() && !qv::stopped_within(stop, std::chrono::milliseconds(10))) {
      }
      svr.stop();
      // The job under way is finished, but not by waiting out a service that does not answer.
      ingest::give_up_uploads();
      return;
    }
  });
}

// Start-up, then the local interface until the listener stops; every thread started here is
// stopped and joined before this returns.
qv::Result<void> serve() {
  // Declared in the order they start, so that they stop and are joined in the reverse order as
  // this function returns: the listener first, then the watchers, the key check, the worker and
  // the guard. A job under way is finished before the worker ends.
  std::jthread guard;
  if (seams().arm_uninstall_guard) guard = seams().arm_uninstall_guard(stop_work);
  const std::string configured = config::daemon_addr();
  ServerLimits limits;
  limits.request_deadline = REQUEST_DEADLINE;
  limits.idle_timeout = CONNECTION_READ_TIMEOUT;
  limits.write_timeout = CONNECTION_READ_TIMEOUT;
  limits.max_body = MAX_REQUEST_BODY;
  LocalServer svr(limits);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second daemon share the
  // address with the first instead of failing to bind.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const uint16_t port = QV_TRY(bind_server(svr, configured));
  // With port 0 the system picks one; the address then names it wherever it is shown or checked,
  // so that whoever started the daemon can read it back.
  const std::string addr = listening_addr(configured, port);

  auto state = std::make_shared<StateMap>();
  auto watchers = std::make_shared<WatcherMap>();
  catch_up(state, *watchers);

  std::jthread worker(worker_loop, state);
  std::jthread key_checks = key_check::start();
  // Stops every watcher thread: a watcher stops when the map drops it. The remote-session
  // callback holds the map too, and may be left behind by a host that outlives the listener.
  struct DropWatchers {
    WatcherMap& map;
    ~DropWatchers() { map.lock()->clear(); }
  } drop_watchers{*watchers};
  repo_sync_hook() = [state, watchers](const fs::path& folder) {
    auto cfg = config::SyncConfig::load(folder);
    // Only registered folders are ever watched or synced.
    if (!cfg.ok() || cfg->sync_disabled) return;
    log("quorvane-sync remote: a session's turn ended; syncing " + folder.string() + " now");
    (void)ensure_watched(state, *watchers, folder.string());
    enqueue_paths(*state, folder.string(), {}, true);
    enqueue_git_state(*state, folder.string());
  };
  remote::install_sync_hook(repo_sync_hook());
  // The remote-session threads end with the daemon: the transcript relay (it writes its offsets
  // file) between two passes, the command stream and the uplink at once.
  struct StopRemote {
    ~StopRemote() {
      if (auto host = remote::current_host()) host->stop();
    }
  } stop_remote;
  (void)remote::start_if_enabled();

  // Requests are routed one at a time; the health route takes no lock and answers meanwhile.
  auto route_mu = std::make_shared<std::mutex>();
  auto handle = [state, watchers, route_mu](const httplib::Request& req, httplib::Response& res) {
    const std::string body = utf8::valid(req.body) ? req.body : std::string();
    Reply r;
    if (refused_remote_content_type(req.method, req.target, req.body, header(req, "Content-Type"))) {
      r = {415, {{"error", "remote-session requests take a JSON body (Content-Type: application/json)"}}};
    } else if (req.method == "GET" && req.target == "/healthz") {
      r = route(state, *watchers, req.method, req.target, body);
    } else {
      std::lock_guard lock(*route_mu);
      r = route(state, *watchers, req.method, req.target, body);
    }
    set_json(res, r.status, r.body);
  };
  svr.serve(handle);
  svr.set_gate([addr](const httplib::Request& req, httplib::Response& res) {
    if (auto why = refuse_request(addr, header(req, "Host"), header(req, "Origin"), header(req, "Sec-Fetch-Site"))) {
      set_json(res, 403, {{"error", *why}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST") {
      set_json(res, 404, {{"error", "unknown route"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      set_json(res, 413, {{"error", body_too_large_error(MAX_REQUEST_BODY)}});
    } else if (res.status == 404) {
      set_json(res, 404, {{"error", "unknown route"}});
    } else {
      set_json(res, res.status, {{"error", "bad request"}});
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  log("quorvane-sync daemon listening on http://" + addr);
  const qv::Json pid = {{"addr", addr}, {"pid", static_cast<uint64_t>(::getpid())}};
  // "addr" sorts before "pid", the order the file keeps.
  (void)files::create_dirs(pid_file().parent_path());
  (void)files::write_atomic(pid_file(), json::compact(pid));

  std::jthread signals_taken = signal_thread(svr);
  svr.listen_after_bind();
  log("quorvane-sync: the local interface stopped; ending the daemon's threads");
  return {};
}

}  // namespace

qv::Result<void> run_daemon() {
  install_default_seams();
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  QV_TRY(serve());
  log("quorvane-sync: daemon stopped; every thread it started has ended");
  return {};
}

}  // namespace sync_daemon
