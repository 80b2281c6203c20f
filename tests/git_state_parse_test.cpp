// The live git state's pure parts over canned git output: the status parser, the diff splitter,
// numstat, the worktree listing, the reflog window and its cap, the digest, the Builder, and the
// rules that keep credentials and large values out of nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "bin/quorvane-sync/git/reflog.hpp"
#include "bin/quorvane-sync/git/repo_items.hpp"
#include "bin/quorvane-sync/git/state_builder.hpp"
#include "bin/quorvane-sync/git/working_tree.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "util/files.hpp"

using namespace git_state;
using ::testing::ElementsAre;

namespace {

TEST(LiveStateDigest, FixedStartValueVectors) {
  EXPECT_EQ(digest(""), "14650fb0739d0383");
  EXPECT_EQ(digest("[]"), "9b8a3e00c63ea86f");
  EXPECT_EQ(elements_digest({}), digest("[]"));
  // Hashes below 2^60 keep their leading zeros: every digest has 16 digits.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(digest(std::to_string(i)).size(), 16u);
}

TEST(LiveStateBuilder, TrimmedIdsDuplicatesAndKindSets) {
  Builder b("r1");
  b.node("stash", GIT_STASH, node_id(b.repo_id, "stash", "abc"), {{"sha", "abc"}, {"gone", nullptr}});
  b.node("stash", GIT_STASH, node_id(b.repo_id, "stash", "abc"), {{"sha", "abc"}});
  ASSERT_EQ(b.elements.size(), 2u);
  EXPECT_EQ(b.elements[0].node().id, "r1:stash:abc");
  EXPECT_EQ(b.elements[0].node().props, qv::Json({{"repository_id", "repo:r1"}, {"sha", "abc"}}));
  EXPECT_THAT(b.keys["stash"], ElementsAre("r1:stash:abc"));
  EXPECT_EQ(b.keys.count("remote"), 0u);
}

TEST(LiveStateText, LinesAndFields) {
  EXPECT_THAT(lines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(lines("a\n"), ElementsAre("a"));
  EXPECT_TRUE(lines("").empty());
  EXPECT_THAT(fields("  origin\thttps://h/x \u00a0(fetch) "), ElementsAre("origin", "https://h/x", "(fetch)"));
}

TEST(PorcelainStatus, OrdinaryAndUntrackedEntriesOnly) {
  const char* out =
      "# branch.oid 1111\n"
      "# branch.head main\n"
      "1 .M N... 100644 100644 100644 aaaa aaaa src/a b.txt\r\n"
      "1 A. N... 000000 100644 100644 0000 bbbb new.txt\n"
      "1 MM N... 100644 100644 100644 cccc dddd both.txt\n"
      "1 M N... 100644 100644 100644 cccc dddd\n"           // seven fields: skipped
      "1 D. N... 100644 000000 000000 eeee 0000 \"caf\\303\\251.txt\"\n"
      "2 R. N... 100644 100644 100644 ffff ffff R100 new\told\n"
      "u UU N... 100644 100644 100644 100644 1 2 3 conflict.txt\n"
      "? dir/with blank.txt\n"
      "! ignored.o\n"
      "?";
  auto e = parse_status(out);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], (StatusEntry{"src/a b.txt", '.', 'M', false}));
  EXPECT_EQ(e[1], (StatusEntry{"new.txt", 'A', '.', false}));
  EXPECT_EQ(e[2], (StatusEntry{"both.txt", 'M', 'M', false}));
  EXPECT_EQ(e[3], (StatusEntry{"\"caf\\303\\251.txt\"", 'D', '.', false}));
  EXPECT_EQ(e[4], (StatusEntry{"dir/with blank.txt", '?', '?', true}));
}

TEST(SplitDiff, OneSectionPerFile) {
  const char* diff =
      "junk before\n"
      "diff --git a/x.txt b/x.txt\r\n"
      "--- a/x.txt\n"
      "+++ b/x.txt\n"
      "@@ -1 +1 @@\n"
      "-a\n"
      "+b\n"
      "diff --git a/dir/odd b/name b/dir/odd b/name\n"
      "+odd\n"
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
      "+q\n"
      "diff --git nothing\n"
      "+n\n"
      "diff --git a/x.txt b/x.txt\n"
      "+again";
  auto m = split_diff_by_file(diff);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["x.txt"], "diff --git a/x.txt b/x.txt\n+again\n");  // a later section replaces
  EXPECT_EQ(m["name"], "diff --git a/dir/odd b/name b/dir/odd b/name\n+odd\n");
  EXPECT_EQ(m["\"caf\\303\\251.txt\""], "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n+q\n");
  EXPECT_EQ(m["diff --git nothing"], "diff --git nothing\n+n\n");
  EXPECT_TRUE(split_diff_by_file("no header\n").empty());
}

TEST(SplitDiff, SectionsOverTheCapKeepOnlyTheirSize) {
  DiffSplitter d(30);
  for (std::string_view l : {"diff --git a/small b/small", "diff --git a/big b/big", "+0123456789", "+0123456789",
                             "diff --git a/small b/small", "+x"})
    d.line(l);
  d.finish();
  EXPECT_EQ(d.patches, (PatchMap{{"small", "diff --git a/small b/small\n+x\n"}}));
  EXPECT_EQ(d.omitted, (std::map<std::string, uint64_t>{{"big", 47}}));
}

TEST(Numstat, CountsBinaryAndOddFields) {
  auto m = parse_numstat("3\t1\ta.txt\n-\t-\tbin.png\n+2\tx\tb.txt\textra\n5\t2\n9999999999999999999999\t4\tbig\n1\t1\ta.txt\n");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["a.txt"], (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(m["bin.png"], (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m["b.txt"], (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_EQ(m["big"], (std::pair<int64_t, int64_t>{0, 4}));
}

TEST(Worktrees, PorcelainStateMachine) {
  const char* out =
      "worktree /w/main\n"
      "HEAD 1111\n"
      "branch refs/heads/feature/x\n"
      "\n"
      "worktree /w/detached\n"
      "HEAD 2222\n"
      "detached\n"
      "locked\n"
      "\n"
      "worktree /w/reason\n"
      "HEAD 3333\n"
      "branch refs/remotes/origin/main\n"
      "locked because it is on a stick\n"
      "prunable gitdir file points to non-existent location\n"
      "\n"
      "worktree /w/bare\n"
      "bare\n";
  auto w = parse_worktrees(out);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], (WorktreeRecord{"/w/main", "1111", "feature/x", false}));
  EXPECT_EQ(w[1], (WorktreeRecord{"/w/detached", "2222", "", true}));
  // Only a bare "locked" line sets the flag; a lock with a reason reads as unlocked.
  EXPECT_EQ(w[2], (WorktreeRecord{"/w/reason", "3333", "refs/remotes/origin/main", false}));
  EXPECT_EQ(w[3], (WorktreeRecord{"/w/bare", "", "", false}));
  EXPECT_TRUE(parse_worktrees("").empty());
}

std::string reflog_line(int i) {
  std::string sha = std::string(39, '0') + std::to_string(i % 10);
  return std::string(40, 'a') + " " + sha + " Test <t@example.test> " + std::to_string(1700000000 + i) +
         " +0000\tcommit: change " + std::to_string(i) + "\n";
}

// The line without its line end, as the digest sees it.
std::string text_of(std::string line) {
  line.pop_back();
  return line;
}

TEST(ReflogWindow, LastTwoHundredLinesAndFields) {
  std::string log;
  for (int i = 1; i <= 250; ++i) log += reflog_line(i);
  Builder b("r1");
  auto seen = reflog_window(b, "HEAD", log, {});
  EXPECT_EQ(seen.size(), 200u);
  ASSERT_EQ(b.elements.size(), 200u);
  const auto& first = b.elements.front().node();
  EXPECT_EQ(first.props["message"], "change 51");
  EXPECT_EQ(first.props["action"], "commit");
  EXPECT_EQ(first.props["timestamp"], "1700000051");
  EXPECT_EQ(first.props["ref"], "HEAD");
  EXPECT_EQ(first.props["gitcommit_id"], "r1:commit:" + std::string(39, '0') + "1");
  EXPECT_EQ(first.id, "r1:reflog:HEAD:" + digest(text_of(reflog_line(51))));

  // The same lines again give no nodes and the same set; one new line gives one node.
  Builder again("r1");
  EXPECT_EQ(reflog_window(again, "HEAD", log, seen), seen);
  EXPECT_TRUE(again.elements.empty());
  Builder more("r1");
  reflog_window(more, "HEAD", log + reflog_line(251), seen);
  EXPECT_EQ(more.elements.size(), 1u);
}

TEST(ReflogWindow, SeenSetFallsBackToTheWindowPastTheCap) {
  // 400 remembered digests, 50 of them lines of the window: with 150 new lines the union holds
  // 550, over the cap.
  std::set<std::string> old;
  for (int i = 0; i < 350; ++i) old.insert(digest("old " + std::to_string(i)));
  std::string log;
  for (int i = 1; i <= 200; ++i) log += reflog_line(i);
  for (int i = 1; i <= 50; ++i) old.insert(digest(text_of(reflog_line(i))));
  ASSERT_EQ(old.size(), 400u);
  Builder b("r1");
  auto seen = reflog_window(b, "refs/heads/main", log, old);
  EXPECT_EQ(b.elements.size(), 150u);
  EXPECT_EQ(seen.size(), 200u);
  // Under the cap the union is kept.
  Builder small("r1");
  EXPECT_EQ(reflog_window(small, "refs/heads/main", reflog_line(1), {"x"}).size(), 2u);
}

TEST(ReflogWindow, ActionAndMessageForms) {
  struct Case {
    std::string tail;
    std::string action, message;
  } cases[] = {
      {"\tcheckout: moving from main to topic", "checkout", "moving from main to topic"},
      {"\tcommit (initial): start", "commit (initial)", "start"},
      {"\treset", "reset", ""},
      {"", "", ""},
      // A token in a pulled or cloned URL never reaches the service.
      {"\tpull https://me:ghp_tok@host/x.git main: Fast-forward", "pull https://host/x.git main", "Fast-forward"},
      {"\tclone: from https://oauth2:glpat-1@host/x", "clone", "from https://host/x"},
      {"\tpull --rebase https://tok@a/x https://u:p@b/y: done", "pull --rebase https://a/x https://b/y", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Builder b("r1");
    reflog_window(b, "HEAD", std::string(40, 'a') + " " + std::string(40, 'b') + " T <t@e> 17 +0000" + c.tail, {});
    ASSERT_EQ(b.elements.size(), 1u);
    EXPECT_EQ(b.elements[0].node().props["action"], c.action);
    EXPECT_EQ(b.elements[0].node().props["message"], c.message);
  }
  Builder b("r1");
  auto seen = reflog_window(b, "HEAD", "too few fields\there", {});
  EXPECT_TRUE(b.elements.empty());
  EXPECT_EQ(seen.size(), 1u);  // recorded all the same
}

TEST(Redaction, AddressesLoseUserInformation) {
  struct Case {
    const char* in;
    const char* stripped;
    bool has;
  } cases[] = {
      {"https://user:token@host/x", "https://host/x", true},
      {"https://ghp_abc@host:8443/x.git", "https://host:8443/x.git", true},
      {"ssh://git@host/team/app", "ssh://host/team/app", true},
      {"https://host/x@y", "https://host/x@y", false},
      {"git@host:team/app", "git@host:team/app", false},
      {"/srv/repos/app", "/srv/repos/app", false},
      {"url.https://u:p@a/.insteadof", "url.https://a/.insteadof", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_userinfo(c.in), c.stripped);
    EXPECT_EQ(has_userinfo(c.in), c.has);
  }
}

TEST(Redaction, CredentialConfigValues) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;
  } cases[] = {
      {"http.https://host/.extraheader", "AUTHORIZATION: basic abc", REDACTED},
      {"github.Token", "ghp_1", REDACTED},
      {"sendemail.smtppassword", "pw", REDACTED},
      {"my.SECRET", "s", REDACTED},
      {"credential.helper", "store", REDACTED},
      {"http.proxyAuthMethod", "basic", REDACTED},
      {"remote.origin.url", "https://me:tok@host/x", REDACTED},
      {"remote.origin.url", "https://host/x", "https://host/x"},
      {"sendemail.smtppass", "pw", REDACTED},
      {"imap.pass", "pw", REDACTED},
      {"my.passwd", "pw", REDACTED},
      {"service.apikey", "k-1", REDACTED},
      {"lfs.accesskey", "k-2", REDACTED},
      {"deploy.privatekey", "-----BEGIN", REDACTED},
      {"http.sslKey", "/home/me/key.pem", REDACTED},
      {"http.cookieFile", "/home/me/cookies", REDACTED},
      {"tool.bearer", "b", REDACTED},
      {"core.bare", "false", "false"},
      {"core.autocrlf", "input", "input"},
      {"branch.main.merge", "refs/heads/main", "refs/heads/main"},
      {"user.email", "a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config_value(c.key, c.value), c.shown);
  }
}

TEST(Redaction, StashPatchLosesSecretSections) {
  const std::string patch =
      "diff --git a/.env b/.env\n+TOKEN=1\n"
      "diff --git a/src/main.c b/src/main.c\n+int x;\n"
      "diff --git a/keys/id_rsa b/keys/id_rsa\n+-----BEGIN\n"
      "diff --git a/credentials.json b/credentials.json\n+{}\n";
  EXPECT_EQ(drop_secret_sections(patch), "diff --git a/src/main.c b/src/main.c\n+int x;\n");
  EXPECT_TRUE(is_secret_path("\"d/secret\\303\\251.yaml\"") == is_secret_path("d/secret\xc3\xa9.yaml"));
}

TEST(Redaction, ValuesOverTheCapKeepOnlyTheirSize) {
  Pairs p;
  add_capped(p, "patch", std::string(VALUE_CAP, 'x'));
  add_capped(p, "big", std::string(VALUE_CAP + 1, 'x'));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].second.get<std::string>().size(), VALUE_CAP);
  EXPECT_EQ(p[1], (std::pair<std::string, qv::Json>{"big_omitted_bytes", VALUE_CAP + 1}));
  EXPECT_EQ(p[2], (std::pair<std::string, qv::Json>{"big", ""}));
}

TEST(QuotedPaths, UnquoteGitsCStyle) {
  EXPECT_EQ(unquote_path("\"caf\\303\\251 \\\"q\\\"\\t.txt\""), "caf\xc3\xa9 \"q\"\t.txt");
  EXPECT_EQ(unquote_path("plain name"), "plain name");
}

}  // namespace

namespace {

TEST(LiveStateSnapshot, FileFormatAndTolerantReading) {
  git_state::Snapshot s;
  s.digest = "0123456789abcdef";
  s.keys["stash"] = {"r:stash:b", "r:stash:a"};
  s.reflog["HEAD"] = {"d1"};
  EXPECT_EQ(render_snapshot(s),
            "{\n  \"digest\": \"0123456789abcdef\",\n  \"keys\": {\n    \"stash\": [\n      \"r:stash:a\",\n"
            "      \"r:stash:b\"\n    ]\n  },\n  \"reflog\": {\n    \"HEAD\": [\n      \"d1\"\n    ]\n  }\n}");

  const auto dir = std::filesystem::temp_directory_path() / ("qv-snap-" + std::to_string(getpid()));
  const auto file = dir / "git-state.json";
  ASSERT_TRUE(write_snapshot(file, s).ok());
  EXPECT_EQ(read_snapshot(file), s);
  struct Case {
    const char* text;
    git_state::Snapshot expect;
  } cases[] = {
      {"[1]", {}},
      {"{\"digest\": 5, \"keys\": {\"stash\": 3, \"note\": [\"n\", 1, \"n\"]}, \"reflog\": []}",
       {"", {{"stash", {}}, {"note", {"n"}}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(files::write_atomic(file, c.text).ok());
    EXPECT_EQ(read_snapshot(file), c.expect);
  }
  EXPECT_EQ(read_snapshot(dir / "missing.json"), git_state::Snapshot{});
  std::filesystem::remove_all(dir);

  // A kind recorded with a non-array value sends no deletes; a failed kind sends none either.
  git_state::Snapshot prev{"", {{"stash", {}}, {"note", {"r:note:1", "r:note:2"}}, {"remote", {"r:remote:o"}}}, {}};
  Builder b("r");
  b.node("note", GIT_NOTE, "r:note:2", {});
  b.listing_failed("remote", "git remote -v exited with status 128");
  EXPECT_THAT(deletes_for(prev, b), ElementsAre(qv::Json{{"row_pk", "r:note:1"}}));
}

}  // namespace
