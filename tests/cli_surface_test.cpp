// The parser: what each command line becomes, and what it refuses with which status.
#include "bin/quorvane-sync/cli/surface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Args = std::vector<std::string>;

// Puts the program's own path in front, so the tables below list only what follows the program
// name. The path has folders in it, yet the refusals must still say "Usage: quorvane-sync", so the
// name shown cannot be this first argument copied whole.
cli::ParseOutcome parse(Args args) {
  args.insert(args.begin(), "/usr/local/bin/quorvane-sync");
  return cli::parse(args);
}

// Accepted values are checked by comparing whole commands, so a default that changes shows here as
// well. Repeated --paths add up: "a.rs,b.rs" and then "c.rs" give three entries. A value that
// begins with a dash gets through as --prompt=-x or, for a positional, after "--".
TEST(CliSurface, AcceptedLinesBecomeTheirCommand) {
  cli::Init parent_only;
  parent_only.parent = "/src";
  cli::Init empty_repo_id;
  // An empty --repo-id= is accepted as a value, unlike the empty paths that the next test sees
  // refused.
  empty_repo_id.repo_id = "";
  empty_repo_id.api_url = "http://x";
  empty_repo_id.sync_git_state = true;
  empty_repo_id.no_hooks = true;
  struct Case {
    Args args;
    cli::Command want;
  } cases[] = {
      {{"daemon"}, cli::Daemon{}},
      {{"init", "--parent", "/src"}, parent_only},
      {{"init", "--repo-id=", "--api-url", "http://x", "--sync-git-state", "--no-hooks"}, empty_repo_id},
      {{"notify", "--paths", "a.rs,b.rs", "--paths", "c.rs"}, cli::Notify{".", {"a.rs", "b.rs", "c.rs"}, false}},
      {{"notify"}, cli::Notify{".", {}, false}},
      {{"notify", "--stdin-hook", "--repo=/r"}, cli::Notify{"/r", {}, true}},
      {{"branch-switch", "--repo", "/r"}, cli::BranchSwitch{"/r", "", ""}},
      {{"branch-switch", "--from", "abc", "--to=def"}, cli::BranchSwitch{".", "abc", "def"}},
      {{"catchup", "--repo", "/a b"}, cli::Catchup{{"/a b"}}},
      {{"git-sync"}, cli::GitSync{{"."}}},
      {{"supervise"}, cli::Supervise{".", false, false, true, false}},
      {{"supervise", "--start-daemon"}, cli::Supervise{".", false, false, true, false}},
      {{"supervise", "--no-start-daemon", "--json"}, cli::Supervise{".", true, false, true, true}},
      {{"add-remote", "--url", "https://h/o/n.git"}, cli::AddRemote{"https://h/o/n.git", {}, {}, {}}},
      {{"remote", "stop", "s-1"}, cli::Remote{cli::RemoteStop{"s-1"}}},
      {{"remote", "stop", "--", "-s"}, cli::Remote{cli::RemoteStop{"-s"}}},
      {{"remote", "start"}, cli::Remote{cli::RemoteStart{".", {}}}},
      {{"remote", "start", "--prompt=-x"}, cli::Remote{cli::RemoteStart{".", "-x"}}},
      {{"autostart", "watch"}, cli::Autostart{cli::AutostartAction::Watch}},
      {{"purge", "--json"}, cli::Purge{true}},
      // A path is any bytes; only texts must be UTF-8.
      {{"verify", "--repo", "/r\xff"}, cli::Verify{{"/r\xff"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    // Must stop the test here, since the next line reads through the optional; the parser's own
    // message then explains the failure.
    ASSERT_TRUE(r.cli.has_value()) << r.err;
    EXPECT_TRUE(r.cli->command == c.want);
    EXPECT_EQ(r.status, 0);
    // Joined so that one comparison shows both streams empty: an accepted line prints nothing.
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Options that take one value, and switches too, are refused the second time; --paths in the table
// above is the exception that may repeat. An empty path is refused whether written as a separate
// word or after "=". Each row ends in status 2 with no command to run.
TEST(CliSurface, RefusedLinesExitTwoWithTheReasonOnStandardError) {
  struct Case {
    Args args;
    std::string reason;
  } cases[] = {
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"--repo", "."}, "unexpected argument '--repo' found"},
      {{"notify", "-r", "."}, "unexpected argument '-r' found"},
      {{"notify", "--repo", ".", "--repo", "."}, "'--repo <REPO>' cannot be used multiple times"},
      {{"supervise", "--json", "--json"}, "'--json' cannot be used multiple times"},
      {{"purge", "--json=true"}, "unexpected value 'true' for '--json'"},
      {{"notify", "--paths"}, "a value is required for '--paths <PATHS>'"},
      {{"add-remote"}, "required arguments were not provided:\n  --url <URL>"},
      {{"remote", "stop"}, "required arguments were not provided:\n  <ID>"},
      {{"remote", "stop", "a", "b"}, "unexpected argument 'b' found"},
      {{"init", "--repo", ".", "--parent", "/src"}, "'--parent <PARENT>' cannot be used with '--repo <REPO>'"},
      {{"init", "--repo", ""}, "'--repo <REPO>': a path must not be empty"},
      {{"init", "--parent="}, "'--parent <PARENT>': a path must not be empty"},
      {{"remote", "start", "--cwd", ""}, "'--cwd <CWD>': a path must not be empty"},
      {{"remote", "start", "--prompt", "-x"}, "a value is required for '--prompt <PROMPT>'"},
      {{"init", "--token", "a\xff"}, "'--token <TOKEN>': not valid UTF-8"},
      {{"notify", "--paths", "\xc3"}, "'--paths <PATHS>': not valid UTF-8"},
      {{"status", "extra"}, "unexpected argument 'extra' found"},
      {{"daemon", "--version"}, "unexpected argument '--version' found"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    EXPECT_FALSE(r.cli.has_value());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The message has fixed parts around the reason: the "error: " prefix first, then somewhere
    // the usage line and a pointer to --help. Only the prefix has its place checked.
    EXPECT_THAT(r.err, StartsWith("error: "));
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_THAT(r.err, HasSubstr("Usage: quorvane-sync"));
    EXPECT_THAT(r.err, HasSubstr("--help"));
  }
}

// Help that was asked for is a success on standard output, while a command line that stops before
// its subcommand is status 2 with the same kind of text on standard error. The short -h and the
// long --help differ for add-remote: -h points to the longer text, and --help holds it.
TEST(CliSurface, HelpAndVersionGoToStandardOutputAndBareCommandsToStandardError) {
  struct Case {
    Args args;
    int status;
    bool on_stdout;
    std::string text;
  } cases[] = {
      {{"--version"}, 0, true, "quorvane-sync 0.1.0\n"},
      {{"-V"}, 0, true, "quorvane-sync 0.1.0\n"},
      {{}, 2, false, "Usage: quorvane-sync <COMMAND>"},
      {{"autostart"}, 2, false, "Usage: quorvane-sync autostart <COMMAND>"},
      {{"remote"}, 2, false, "Usage: quorvane-sync remote <COMMAND>"},
      {{"--help"}, 0, true, "Keeps your Quorvane code graph in lockstep with your local git working tree"},
      {{"help", "remote", "stop"}, 0, true, "Session id (from `quorvane-sync remote status`)"},
      {{"notify", "--repo", ".", "-h"}, 0, true, "--stdin-hook"},
      {{"init", "--help"}, 0, true, "--parent <PARENT>"},
      {{"add-remote", "-h"}, 0, true, "Print help (see more with '--help')"},
      {{"add-remote", "--help"}, 0, true, "Clones shallow into ~/.quorvane/repos/<owner>/<name>."},
      {{"autostart", "help"}, 0, true, "QUORVANE_WATCH_INTERVAL_MS (default 5000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    // Even with status 0 there is no command, so a caller has to test for one before it runs
    // anything.
    EXPECT_FALSE(r.cli.has_value());
    EXPECT_EQ(r.status, c.status);
    // The row picks the stream that holds the text, and the next check wants the other one empty.
    EXPECT_THAT(c.on_stdout ? r.out : r.err, HasSubstr(c.text));
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
  }
}

TEST(CliSurface, RootHelpListsEverySubcommandInOrderWithHelpLast) {
  auto r = parse({"help"});
  const char* names[] = {"daemon",    "init",         "notify",   "branch-switch",  "catchup",   "verify",
                         "autostart", "install-hooks", "connect", "supervise",      "git-backfill", "git-sync",
                         "git-state-sync", "recommend", "add-remote", "remote",     "status",    "purge", "help"};
  // The search starts at this heading, so a name used in the introduction above it cannot count as
  // a list entry.
  size_t at = r.out.find("Commands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // The line break and two spaces before the name, and the space after it, tie the match to a
    // list entry: "remote" does not match inside "add-remote". Each search begins where the
    // previous one matched, so a name listed too early is not found and the order is checked too.
    size_t next = r.out.find("\n  " + std::string(n) + " ", at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
}

}  // namespace
