// The command table: names, about texts, options with their value kinds, defaults and help.
#include "bin/quorvane-sync/cli/surface_table.hpp"

namespace cli::table {

namespace {

// Shared by the twelve commands that take --repo, so its name, kind and default can only change
// for all of them at once. Kind::Path means the field holds a value even when the option is
// absent, so "init --parent x" and "init --repo . --parent x" end with the same repo value; a
// check that the two exclude each other must look at whether the option was given, not at what it
// holds. The "." repeats the initializer of the repo fields in surface.hpp, and the two must
// agree. Only literals and an enum go in, so it is initialized before any dynamic initializer
// could call root().
const OptSpec REPO{"repo", Kind::Path, nullptr, "."};

}  // namespace

// Builds the whole tree in one nested initializer on the first call; later calls return the same
// object, and the language makes that first call safe across threads. The initializers are
// positional: name, about, long_about, opts, positional, subs. A null in third place makes the
// long text fall back to about, which only add-remote overrides, and an empty fifth brace means no
// positional. An option id must stay the field's name, since the long name comes from it:
// "no_start_daemon" is typed --no-start-daemon. Top-level entries keep the order of the Command
// variant, so a new subcommand goes in the same place in both.
const CmdSpec& root() {
  static const CmdSpec ROOT{
      "quorvane-sync",
      "Keeps your Quorvane code graph in lockstep with your local git working tree",
      nullptr,
      {},
      std::nullopt,
      {
          {"daemon", "Run the sync daemon (HTTP on 127.0.0.1:7077; watches registered repos)", nullptr, {}, {}, {}},
          {"init",
           "Register a repo for sync: asks the app for a stable repo id, records it in ~/.quorvane/sync-repos.json "
           "(nothing is ever written inside the repo itself), installs git hooks, and triggers the initial ingest",
           nullptr,
           {REPO,
            {"parent", Kind::OptPath,
             "Instead of a single repo, treat this as a parent folder holding sibling checkouts: register every "
             "immediate subdirectory that is a git repo (skipping dotdirs and node_modules) and is not already "
             "registered. Mutually exclusive with --repo",
             nullptr},
            {"api_url", Kind::OptText, "Quorvane app base URL. Env: QUORVANE_API_URL", nullptr},
            {"token", Kind::OptText,
             "OAuth access token. Normally supplied by the editor extension, which stores it in the machine "
             "credential store",
             nullptr},
            {"refresh_token", Kind::OptText, nullptr, nullptr},
            {"client_id", Kind::OptText, nullptr, nullptr},
            {"repo_id", Kind::OptText,
             "Skip asking the server for a repo id and use this one. Offline dev and tests only \u2014 a hand-picked "
             "id can collide with another repo's",
             nullptr},
            {"sync_git_state", Kind::Flag,
             "Also mirror the live git state (index, stash, reflog, worktrees). Off by default: high churn, low "
             "value, and this is metered",
             nullptr},
            {"include_ignored", Kind::Flag,
             "Also ingest files excluded by .gitignore/.ignore and hidden paths (node_modules, virtualenvs, build "
             "output). Off by default",
             nullptr},
            {"no_hooks", Kind::Flag, "Skip git hook installation", nullptr}},
           {},
           {}},
          {"notify",
           "Wake the daemon for changed paths (or a full catch-up with no paths)",
           nullptr,
           {REPO,
            {"paths", Kind::List, "Changed paths (repo-relative or absolute), comma-separated", nullptr},
            {"stdin_hook", Kind::Flag,
             "Read a Claude Code PostToolUse hook JSON from stdin and derive repo/path from tool_input.file_path. "
             "Always exits 0",
             nullptr}},
           {},
           {}},
          {"branch-switch",
           "Sync a branch switch (post-checkout hook): delta between two SHAs",
           nullptr,
           {REPO, {"from", Kind::Text, nullptr, ""}, {"to", Kind::Text, nullptr, ""}},
           {},
           {}},
          {"catchup", "Full manifest-diff catch-up (startup / crash recovery / cron)", nullptr, {REPO}, {}, {}},
          {"verify",
           "Repair drift: re-extract and re-push every file regardless of the manifest, plus deletes for files the "
           "manifest knows but disk lost",
           nullptr,
           {REPO},
           {},
           {}},
          {"autostart",
           "Start the sync daemon at login (macOS LaunchAgent, Linux systemd user unit, Windows Run value), so "
           "syncing resumes after a restart without the editor being opened first",
           nullptr,
           {},
           {},
           {
               {"install", "Copy this binary to ~/.quorvane/bin and add the login entry", nullptr, {}, {}, {}},
               {"remove", "Remove the login entry", nullptr, {}, {}, {}},
               {"status", "Print whether the login entry is in place", nullptr, {}, {}, {}},
               {"run",
                "What the login entry ran before 0.4.408: start the daemon unless signed out, nothing is "
                "registered, or a daemon is already running",
                nullptr,
                {},
                {},
                {}},
               {"watch",
                "What the login entry runs: keep a daemon running, restarting one that crashes or stops answering. "
                "Exits when Quorvane or the login entry is removed. Interval: QUORVANE_WATCH_INTERVAL_MS (default "
                "5000)",
                nullptr,
                {},
                {},
                {}},
           }},
          {"install-hooks", "Install chain-preserving git hooks into .git/hooks", nullptr, {REPO}, {}, {}},
          {"connect",
           "Bootstrap agent CLIs (Claude Code, Codex, PATH, git hooks) so any local AI agent that edits this repo "
           "wakes quorvane-sync. Requires the repo to already be registered",
           nullptr,
           {REPO},
           {},
           {}},
          {"supervise",
           "Idempotent machine-readable bootstrap for MCP/SDK launchers: detect repo, start/reuse daemon, register, "
           "queue catch-up. Prints JSON with `--json`. Exit 0 when sync is ready; 1 when degraded",
           nullptr,
           {REPO,
            {"json", Kind::Flag, "Emit a single JSON object on stdout", nullptr},
            {"install_agents", Kind::Flag, "Also install Claude/Codex/git hooks + PATH shim", nullptr},
            {"start_daemon", Kind::Flag, "Spawn `quorvane-sync daemon` if healthz fails (default: true)", nullptr},
            {"no_start_daemon", Kind::Flag, "Do not attempt to spawn the daemon", nullptr}},
           {},
           {}},
          {"git-backfill",
           "Backfill the full local-git object model (commits, authors, branches, tags, per-commit file changes) "
           "into the context graph across all refs. Idempotent (MERGE on SHA); also seeds the delta watermark so "
           "later git-sync calls only push new commits",
           nullptr,
           {REPO},
           {},
           {}},
          {"git-sync",
           "Incremental git-graph sync (git hooks / ref-watch fire this): re-sync commits, branches, tags and file "
           "changes after a commit/checkout/merge/ fetch. Idempotent",
           nullptr,
           {REPO},
           {},
           {}},
          {"git-state-sync",
           "Reconcile the live git STATE (working tree/index, stash, reflog, remotes, config, submodules, "
           "worktrees, notes) into the graph with create/update/delete. Fired on saves and .git changes",
           nullptr,
           {REPO},
           {},
           {}},
          {"recommend",
           "Print the repositories this one plainly refers to (dependency manifests, submodules, env files). "
           "Deterministic; no network, no model",
           nullptr,
           {REPO},
           {},
           {}},
          {"add-remote",
           "Clone a repository Quorvane does not have on disk yet and register it",
           "Clone a repository Quorvane does not have on disk yet and register it.\n\nClones shallow into "
           "~/.quorvane/repos/<owner>/<name>. Repositories the user already has checked out are registered where "
           "they are \u2014 this is only for ones reachable through their git host but not present locally.",
           {{"url", Kind::RequiredText, "Clone URL", nullptr},
            {"branch", Kind::OptText, "Branch to track. Defaults to the remote's default branch", nullptr},
            {"api_url", Kind::OptText, nullptr, nullptr},
            {"token", Kind::OptText, nullptr, nullptr}},
           {},
           {}},
          {"remote",
           "Remote sessions (preview): follow and drive Claude Code sessions on this machine from the Quorvane web "
           "app. Off until `remote enable`",
           nullptr,
           {},
           {},
           {
               {"enable",
                "Turn remote sessions on for this machine: the daemon opens a command stream to the Quorvane server "
                "and relays the sessions it starts",
                nullptr,
                {},
                {},
                {}},
               {"disable", "Turn remote sessions off: the stream closes and running sessions stop", nullptr, {}, {}, {}},
               {"status", "Print whether remote sessions are on, and the sessions running", nullptr, {}, {}, {}},
               {"start",
                "Start a Claude Code session the Quorvane web app can follow and drive. The folder must be a repo "
                "registered with Quorvane",
                nullptr,
                {{"cwd", Kind::Path, nullptr, "."}, {"prompt", Kind::OptText, "First message for the session", nullptr}},
                {},
                {}},
               {"stop",
                "Stop a session this daemon is running",
                nullptr,
                {},
                PosSpec{"id", "Session id (from `quorvane-sync remote status`)"},
                {}},
           }},
          {"status", "Show daemon status", nullptr, {}, {}, {}},
          {"purge",
           "Remove every trace of Quorvane from this machine: daemon process, ~/.quorvane (account, credentials, "
           "ingestion state, managed clones), agent MCP entries and instruction blocks, git hooks (restoring any "
           "preserved .local originals), extension installs, cached VSIXs, and MCP logs. The uninstall guard runs "
           "this automatically when the extension is uninstalled; this command is the manual/support path",
           nullptr,
           {{"json", Kind::Flag, "Print the report as JSON instead of text", nullptr}},
           {},
           {}},
      }};
  // The tree is const and its vectors never grow after this point, so a reference or pointer to a
  // nested entry stays valid while the caller walks down, as do the literals behind each name and
  // help text. For "remote stop abc" the walk goes from the root to remote, whose non-empty subs
  // demand another word, then to stop, whose positional takes abc as id. For "git-sync" it ends
  // one level down, at an entry with no subs and the single option REPO, which supplies "." when
  // nothing is given.
  return ROOT;
}

}  // namespace cli::table
