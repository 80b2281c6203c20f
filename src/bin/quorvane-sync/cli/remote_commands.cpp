#include "bin/quorvane-sync/cli/remote_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "util/utf8.hpp"

namespace remote_commands {

namespace {

constexpr std::chrono::seconds LIMIT{10};

void print(const qv::Json& doc) {
  const std::string text = json::pretty(doc) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

qv::Result<qv::Json> parse_reply(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return qv::fail("the daemon's reply is not JSON: " + doc.error().message());
  return std::move(*doc);
}

qv::Result<void> switch_to(bool on, std::string_view route) {
  QV_TRY(remote::RemoteSettings::store(on));
  auto reply = remote_command(route, qv::Json::object());
  if (reply.ok()) {
    print(*reply);
  } else {
    print({{"daemon", "not running; takes effect when it starts"}, {"enabled", on}});
  }
  return {};
}

qv::Result<void> status() {
  auto answer = daemon_client::exchange(config::daemon_addr(), "/remote/status", std::nullopt, LIMIT);
  if (!answer.ok() || answer->status >= 400) {
    print({{"daemon", "not running"}, {"enabled", remote::enabled()}});
    return {};
  }
  print(QV_TRY(parse_reply(answer->body)));
  return {};
}

qv::Result<void> start(const cli::RemoteStart& s) {
  std::error_code ec;
  const auto cwd = std::filesystem::canonical(s.cwd, ec);
  if (ec) return qv::Error(ec.message()).context("folder");
  if (!utf8::valid(cwd.native())) return qv::fail("folder " + utf8::lossy(cwd.native()) + " is not valid UTF-8");
  qv::Json body = {{"cwd", cwd.native()}, {"prompt", s.prompt ? qv::Json(*s.prompt) : qv::Json(nullptr)}};
  print(QV_TRY(remote_command("/remote/sessions", body)));
  return {};
}

qv::Result<void> stop(const cli::RemoteStop& s) {
  print(QV_TRY(remote_command("/remote/sessions/" + s.id + "/stop", qv::Json::object())));
  return {};
}

}  // namespace

qv::Result<qv::Json> remote_command(std::string_view route, const qv::Json& body) {
  const std::string addr = config::daemon_addr();
  auto answer = daemon_client::exchange(addr, route, body, LIMIT);
  if (!answer.ok())
    return qv::fail("daemon unreachable at " + addr + " (" + answer.error().message() +
                    "); start it with `quorvane-sync daemon`");
  if (answer->status >= 400) {
    auto doc = json::parse(answer->body);
    if (doc.ok() && doc->is_object())
      if (auto e = json::get_string(*doc, "error")) return qv::fail(*e);
    return qv::fail("the daemon refused the request");
  }
  return parse_reply(answer->body);
}

qv::Result<void> run(const cli::Remote& command) {
  return std::visit(
      [](const auto& a) -> qv::Result<void> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, cli::RemoteEnable>) return switch_to(true, "/remote/enable");
        if constexpr (std::is_same_v<A, cli::RemoteDisable>) return switch_to(false, "/remote/disable");
        if constexpr (std::is_same_v<A, cli::RemoteStatus>) return status();
        if constexpr (std::is_same_v<A, cli::RemoteStart>) return start(a);
        if constexpr (std::is_same_v<A, cli::RemoteStop>) return stop(a);
      },
      command.action);
}

}  // namespace remote_commands
