// `status` and `recommend` run as the built program in a temporary HOME: the daemon's report
// printed as given, the failure report without a daemon, and the recommendation list's form.
#include <gtest/gtest.h>

#include <fstream>

#include "bin/quorvane-sync/cli/report_commands.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;

namespace {

// Each test runs the built program as a child process through run(), which puts the daemon's
// address in the child's environment, and then checks exit code, stdout and stderr. The status
// tests point it at a FakeDaemon with a canned /status reply, or at an address where nothing
// listens. The recommend tests use only the closed address and compare stdout with the same scan
// made inside the test process. The temporary home is set up before the first run in each test.
proc::Output run(const std::vector<std::string>& args, const std::string& addr) {
  std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.env = {"QUORVANE_DAEMON_ADDR=" + addr};
  opts.timeout = std::chrono::seconds(30);
  auto out = proc::run(argv, opts);
  EXPECT_TRUE(out.ok());
  // EXPECT_TRUE above does not stop the test, so a failed launch still needs a value here: an
  // empty Output, against which the caller's own checks go on.
  return out.ok() ? std::move(out).value() : proc::Output{};
}

TEST(StatusCommand, PrintsTheDaemonsReportPrettyWithSortedKeys) {
  qvtest::TempHome home;
  qvtest::FakeDaemon daemon;
  // The body has "repos" before "ok" and "state" before "pending", so passing it through unsorted
  // would fail the comparison below.
  daemon.service().set_default(
      "GET", "/status", qvtest::Reply::text(200, R"({"repos":{"/w/r":{"state":"idle","pending":0}},"ok":true})",
                                            "application/json"));
  auto out = run({"status"}, daemon.addr());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out,
            "{\n  \"ok\": true,\n  \"repos\": {\n    \"/w/r\": {\n      \"pending\": 0,\n      \"state\": \"idle\"\n"
            "    }\n  }\n}\n");
  EXPECT_EQ(out.err, "");
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].method, "GET");
}

TEST(StatusCommand, FailuresAreTheUnreachableReportWithTheReasonBelow) {
  qvtest::TempHome home;
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    const char* body;
    const char* first_line;
  } cases[] = {
      {"no daemon", 0, "", "Error: daemon unreachable \u2014 start it with `quorvane-sync daemon`, or open a repo with "
                           "the Quorvane extension installed\n"},
      {"error status", 500, "{}", "Error: daemon unreachable \u2014 start it with `quorvane-sync daemon`, or open a "
                                  "repo with the Quorvane extension installed\n"},
      {"not JSON", 200, "<html>", "Error: daemon /status reply\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::FakeDaemon daemon;
    if (c.status) daemon.service().set_default("GET", "/status", qvtest::Reply::text(c.status, c.body));
    auto out = run({"status"}, c.status ? daemon.addr() : qvtest::closed_addr());
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    // Only the start is compared, because the text after it depends on the cause. If stderr is
    // shorter, substr returns what there is and the check fails without throwing.
    EXPECT_EQ(out.err.substr(0, std::string(c.first_line).size()), c.first_line);
    EXPECT_NE(out.err.find("\n  caused by: "), std::string::npos) << out.err;
  }
}

TEST(RecommendCommand, PrintsTheScanInItsMemberOrder) {
  qvtest::TempHome home;
  qvtest::GitRepo repo{home.path() / "repo"};
  {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the child reads it.
    std::ofstream(repo.path() / "package.json")
        << R"({"dependencies": {"widgets": "git+https://github.com/acme/widgets.git"}, "devDependencies": {"@acme/tools": "^1.0.0"}})";
  }
  // Nothing listens at this address, so exit code 0 shows that recommend works without a daemon.
  auto out = run({"recommend", "--repo", repo.path().string()}, qvtest::closed_addr());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const auto list = recommend::scan(fs::canonical(repo.path()), std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(out.out, report_commands::recommendations_text(list) + "\n");
  // Key order is the record's, and an absent host is left out.
  EXPECT_NE(out.out.find("\"slug\": \"acme/tools\",\n    \"reasons\""), std::string::npos) << out.out;
  // The git URL yields a host, github.com, while the scoped package name @acme/tools yields only a
  // slug.
  EXPECT_NE(out.out.find("\"slug\": \"acme/widgets\",\n    \"host\": \"github.com\",\n    \"reasons\""),
            std::string::npos)
      << out.out;

  fs::remove(repo.path() / "package.json");
  // Finding nothing is a success with an empty array, unlike the missing folder below, which exits
  // with 1.
  out = run({"recommend", "--repo", repo.path().string()}, qvtest::closed_addr());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "[]\n");

  out = run({"recommend", "--repo", (home.path() / "missing").string()}, qvtest::closed_addr());
  EXPECT_EQ(out.exit_code, 1);
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(out.err.rfind("Error: repo path\n  caused by: ", 0), 0u) << out.err;
}

}  // namespace
