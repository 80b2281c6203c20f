/*
 * Carries one command line from parsing to exit status. main parses, handles Supervise and Purge
 * itself because they return their own status, and passes every other command to run. There the
 * command variant is tested against one alternative after another, and the first match hands its
 * fields to the module that does the work. Failures come back as a qv::Error, which main prints to
 * stderr through error_report before returning 1; the stdin form of Notify returns 0 in either
 * case.
 */
#include "bin/quorvane-sync/cli/dispatch.hpp"

#include <cstdio>
#include <type_traits>

#include "bin/quorvane-sync/cli/connect.hpp"
#include "bin/quorvane-sync/cli/git_commands.hpp"
#include "bin/quorvane-sync/cli/hook_input.hpp"
#include "bin/quorvane-sync/cli/register_commands.hpp"
#include "bin/quorvane-sync/cli/remote_commands.hpp"
#include "bin/quorvane-sync/cli/report_commands.hpp"
#include "bin/quorvane-sync/cli/supervise.hpp"
#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/daemon/server.hpp"
#include "bin/quorvane-sync/integration/autostart.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "bin/quorvane-sync/integration/uninstall_guard.hpp"
#include "bin/quorvane-sync/integration/watchdog.hpp"
#include "bin/quorvane-sync/jobs/verify.hpp"

namespace dispatch {

namespace {

// Commands whose work lives in parts of the program that are not built yet: they refuse
// plainly instead of pretending to succeed.
qv::Result<void> not_built(const cli::Command& command) {
  return qv::fail("`quorvane-sync " + cli::command_name(command) + "` is not built into this version yet");
}

qv::Result<void> init(const cli::Init& c) {
  enroll::InitOneOpts opts;
  opts.api_url = c.api_url;
  opts.token = c.token;
  opts.refresh_token = c.refresh_token;
  opts.client_id = c.client_id;
  opts.repo_id = c.repo_id;
  opts.sync_git_state = c.sync_git_state;
  opts.include_ignored = c.include_ignored;
  opts.no_hooks = c.no_hooks;
  // A parent folder takes precedence: c.repo is not looked at when one is given.
  if (c.parent) return register_commands::init_parent(*c.parent, opts);
  return register_commands::init(c.repo, opts);
}

qv::Result<void> install_hooks(const cli::InstallHooks& c) {
  std::error_code ec;
  // canonical needs the path to exist, so a mistyped folder ends here with the system's message
  // and no hook is written.
  const std::filesystem::path repo = std::filesystem::canonical(c.repo, ec);
  if (ec) return qv::fail(ec.message());
  return hooks::install(repo);
}

qv::Result<void> autostart_action(const cli::Autostart& c) {
  switch (c.action) {
    case cli::AutostartAction::Install: return autostart::autostart_command(autostart::Action::Install);
    case cli::AutostartAction::Remove: return autostart::autostart_command(autostart::Action::Remove);
    case cli::AutostartAction::Status: return autostart::autostart_command(autostart::Action::Status);
    case cli::AutostartAction::Run: return autostart::autostart_command(autostart::Action::Run);
    case cli::AutostartAction::Watch: return autostart::autostart_command(autostart::Action::Watch);
  }
  // Reached only when c.action matches no case above. Leaving out a default label lets a compiler
  // that checks enum switches point out an action added without a case.
  return not_built(c);
}

}  // namespace

qv::Result<void> run(const cli::Cli& parsed) {
  const cli::Command& command = parsed.command;
  if (std::holds_alternative<cli::Daemon>(command)) {
    // Has to be assigned before run_daemon, because anything placed after that call would run only
    // once it had returned.
    sync_daemon::seams().arm_uninstall_guard = [](std::function<void()> stop_work) {
      return uninstall_guard::spawn_if_extension_install(std::move(stop_work));
    };
    return sync_daemon::run_daemon();
  }
  if (const auto* n = std::get_if<cli::Notify>(&command)) {
    // The hook form leaves n->repo and n->paths unused and reports success from here too, matching
    // the status 0 that main gives it.
    if (n->stdin_hook) {
      hook_input::run();
      return {};
    }
    return wake::notify(n->repo, n->paths);
  }
  if (const auto* c = std::get_if<cli::Catchup>(&command)) return wake::notify(c->repo, {});
  if (const auto* b = std::get_if<cli::BranchSwitch>(&command)) return git_commands::branch_switch(b->repo, b->from, b->to);
  if (const auto* g = std::get_if<cli::GitSync>(&command)) return git_commands::git_sync(g->repo);
  if (const auto* g = std::get_if<cli::GitStateSync>(&command)) return git_commands::git_state_sync(g->repo);
  if (const auto* g = std::get_if<cli::GitBackfill>(&command)) return git_commands::git_backfill(g->repo);
  if (const auto* i = std::get_if<cli::Init>(&command)) return init(*i);
  if (const auto* a = std::get_if<cli::AddRemote>(&command))
    return register_commands::add_remote({a->url, a->branch, a->api_url, a->token});
  if (const auto* h = std::get_if<cli::InstallHooks>(&command)) return install_hooks(*h);
  if (const auto* a = std::get_if<cli::Autostart>(&command)) return autostart_action(*a);
  if (const auto* c = std::get_if<cli::Connect>(&command)) return connect_command::run(c->repo);
  // The path is resolved first; if that fails, QV_TRY returns the error and verify does not start.
  if (const auto* v = std::get_if<cli::Verify>(&command)) return verify::run(QV_TRY(wake::repo_path(v->repo)));
  if (std::holds_alternative<cli::Status>(command)) return report_commands::status();
  if (const auto* r = std::get_if<cli::Recommend>(&command)) return report_commands::recommend(r->repo);
  if (const auto* r = std::get_if<cli::Remote>(&command)) return remote_commands::run(*r);
  // Supervise and Purge have no branch above, so a caller that bypasses main and passes one of
  // them gets this refusal.
  return not_built(command);
}

std::string error_report(const qv::Error& error) {
  const auto& chain = error.chain();
  // Counting starts at 1 because the first line already shows the message. A chain of three
  // entries gives one "Error:" line and two "caused by" lines; a chain of one adds nothing.
  std::string out = "Error: " + error.message() + "\n";
  for (size_t i = 1; i < chain.size(); ++i) out += "  caused by: " + chain[i] + "\n";
  return out;
}

int main(int argc, char** argv) {
  cli::ParseOutcome parsed = cli::parse(argc, argv);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  // The get_if pointers below point into this object, so it has to live until main returns.
  const cli::Cli command = std::move(*parsed.cli);
  parsed = {};
  // The bootstrap report is its own outcome: a degraded run ends with 1 without the error report.
  if (const auto* s = std::get_if<cli::Supervise>(&command.command)) return supervise::run(*s);
  // So is the purge's: a failed step is a line of the report and the status 1.
  if (const auto* p = std::get_if<cli::Purge>(&command.command)) return report_commands::purge(p->json);
  auto r = run(command);
  // The agent hook form never fails, whatever happened.
  if (const auto* n = std::get_if<cli::Notify>(&command.command); n && n->stdin_hook) return 0;
  if (r.ok()) return 0;
  // stdout may still hold buffered text; flushing it first keeps earlier output ahead of the error
  // when both streams go to the same place.
  std::fflush(stdout);
  std::fputs(error_report(r.error()).c_str(), stderr);
  return 1;
}

}  // namespace dispatch
