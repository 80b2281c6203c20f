// The history readers over canned git output, and the git graph's elements over a real,
// deterministic repository: a merge, a rename, a binary file, both kinds of tag, an upstream
// branch, a remote-tracking ref and a detached head.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "bin/quorvane-sync/git/git_graph_elements.hpp"
#include "bin/quorvane-sync/git/git_graph_read.hpp"
#include "support/git_history.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace git_graph;

namespace {

std::string rec(std::initializer_list<std::string_view> fields) {
  std::string s;
  bool first = true;
  for (auto f : fields) {
    if (!first) s += US;
    first = false;
    s += f;
  }
  return s;
}

TEST(GitGraphParse, CommitRecords) {
  const std::string sha(40, 'a'), p1(40, 'b'), p2(40, 'c');
  struct Case {
    const char* name;
    std::string record;
    std::optional<RawCommit> want;
  } cases[] = {
      {"root commit, empty body, git's line break before the next record",
       rec({" " + sha + " ", "aaaaaaa", "", "Ann", "ann@x.test", "2024-01-01T00:00:00+01:00", "Cy", "cy@x.test",
            "2024-01-02T00:00:00+00:00", "subject line", ""}) + "\n",
       RawCommit{sha, "aaaaaaa", {}, "Ann", "ann@x.test", "2024-01-01T00:00:00+01:00", "Cy", "cy@x.test",
                 "2024-01-02T00:00:00+00:00", "subject line", ""}},
      {"merge: parents split at blanks; body keeps US, loses trailing blank lines",
       rec({sha, "aaaaaaa", p1 + "  " + p2, "Ann", "ann@x.test", "d1", "Cy", "cy@x.test", "d2", "Merge",
            "body\x1fwith unit\n\n\n"}),
       RawCommit{sha, "aaaaaaa", {p1, p2}, "Ann", "ann@x.test", "d1", "Cy", "cy@x.test", "d2", "Merge",
                 "body\x1fwith unit"}},
      {"ten fields are not a commit", rec({sha, "a", "", "n", "e", "d", "n", "e", "d", "s"}), std::nullopt},
      {"blank record", " \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_commit(c.record), c.want);
  }
  // A whole output: text before the first RS and malformed records are skipped; an RS inside a
  // message cuts the record there and the rest is dropped for lack of fields.
  std::string out = "noise" + std::string(1, RS) + cases[0].record + RS + cases[2].record + RS + cases[1].record;
  auto all = parse_commits(out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].subject, "subject line");
  EXPECT_EQ(all[1].parents.size(), 2u);
}

TEST(GitGraphParse, RefLines) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    const char* name;
    std::string line;
    std::optional<RawRef> want;
  } cases[] = {
      {"checked-out branch with upstream", rec({"refs/heads/main", a, "", "origin/main", "*"}),
       RawRef{"refs/heads/main", a, "", "origin/main", true}},
      {"annotated tag: tag object and peeled commit", rec({"refs/tags/v2", b, a, "", " "}) + "\r",
       RawRef{"refs/tags/v2", b, a, "", false}},
      {"remote default branch", rec({"refs/remotes/origin/HEAD", a, "", "", ""}),
       RawRef{"refs/remotes/origin/HEAD", a, "", "", false}},
      {"four fields", rec({"refs/heads/x", a, "", ""}), std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ref(c.line), c.want);
    out += c.line + "\n";
  }
  EXPECT_EQ(parse_refs(out).size(), 3u);
}

TEST(GitGraphParse, NulSeparatedChangeLogs) {
  using namespace std::string_literals;
  const std::string sha(40, 'a');
  // A rename with its score, a modification of a name git's line output would quote, a type
  // change, a copy, then the separator git writes before the next commit.
  std::string ns = sha + "\nR087\0old/a.txt\0new/a.txt\0M\0dir/\xc3\xbc \"q\"\ttab.txt\0T\0link\0C100\0x\0y\0\0"s;
  auto got = parse_name_status(ns);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, sha);
  EXPECT_THAT(got->second, ElementsAre(RawChange{"R", "new/a.txt", "old/a.txt"},
                                       RawChange{"M", "dir/\xc3\xbc \"q\"\ttab.txt", std::nullopt},
                                       RawChange{"T", "link", std::nullopt}, RawChange{"C", "y", "x"}));

  std::string nu = sha + "\n3\t1\t\0old/a.txt\0new/a.txt\0-\t-\tlogo.bin\0+2\tx\tbad.txt\0only\tone\0"s + "5\t0\tz\0\0"s;
  auto counts = parse_numstat(nu);
  ASSERT_TRUE(counts);
  EXPECT_THAT(counts->second, ElementsAre(LineCount{3, 1, false}, LineCount{0, 0, true}, LineCount{2, 0, false},
                                          LineCount{5, 0, false}));

  struct Case {
    const char* name;
    std::string record;
    size_t changes;
  } cases[] = {
      {"merge: header alone, git's separator after it", sha + "\0"s, 0},
      {"header at the end of the output", sha, 0},
      {"a status without its path", sha + "\nM\0"s, 0},
      {"a rename without its new path", sha + "\nR100\0a\0"s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_name_status(c.record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, sha);
    EXPECT_EQ(r->second.size(), c.changes);
  }
  EXPECT_FALSE(parse_name_status("  \nM\0a\0"s));
  EXPECT_FALSE(parse_numstat(""));
}

TEST(GitGraphParse, CommandLines) {
  EXPECT_THAT(commit_log_args(Range::whole()),
              ElementsAre("log", "--all", "--no-show-signature", "--no-color",
                          "--pretty=format:\x1e%H\x1f%h\x1f%P\x1f%an\x1f%ae\x1f%aI\x1f%cn\x1f%ce\x1f%cI\x1f%s\x1f%b"));
  EXPECT_THAT(name_status_args(Range::since({"x"}, {"y"})),
              ElementsAre("log", "--stdin", "--no-show-signature", "-M", "--name-status", "-z", "--pretty=format:\x1e%H"));
  EXPECT_THAT(ref_list_args(),
              ElementsAre("for-each-ref", "--format=%(refname)\x1f%(objectname)\x1f%(*objectname)\x1f%(upstream:short)\x1f%(HEAD)",
                          "refs/heads", "refs/remotes", "refs/tags"));
  EXPECT_EQ(Range::since({"t1", "t2"}, {"s1"}).stdin_text(), "t1\nt2\n^s1\n");
  EXPECT_EQ(Range::whole().stdin_text(), "");
}

class GitGraphRepo : public ::testing::Test {
 protected:
  qvtest::TempDir tmp;
  qvtest::HistoryFixture fx{tmp.path() / "repo"};
  Context cx{"r1", " r1 "};

  std::map<std::string, qv::Json> by_id(const std::vector<model::Element>& els) {
    std::map<std::string, qv::Json> out;
    for (const auto& e : els) out[e.node().id] = model::to_json(e);
    return out;
  }
};

TEST_F(GitGraphRepo, ExactNodesOfTheWholeHistory) {
  auto refs = read_refs(fx.repo.path());
  ASSERT_TRUE(refs.ok()) << refs.error().to_string();
  auto els = extract_git_graph(fx.repo.path(), cx, Range::whole(), *refs);
  ASSERT_TRUE(els.ok()) << els.error().to_string();

  // Order: each commit (newest first) followed by its changes, then authors, then refs.
  std::vector<std::string> ids;
  for (const auto& e : *els) ids.push_back(e.node().id);
  const auto& f = fx;
  EXPECT_THAT(ids, ElementsAre("r1:commit:" + f.merge,                                      //
                               "r1:commit:" + f.binary, "r1:change:" + f.binary + ":logo.bin",  //
                               "r1:commit:" + f.feature, "r1:change:" + f.feature + ":b.txt",   //
                               "r1:commit:" + f.rename, "r1:change:" + f.rename + ":b.txt",     //
                               "r1:commit:" + f.root, "r1:change:" + f.root + ":a.txt",
                               "r1:change:" + f.root + ":docs/\xc3\xbc note.md", "r1:change:" + f.root + ":logo.bin",
                               "r1:author:author@example.test", "r1:author:other@example.test",
                               "r1:branch:feature", "r1:branch:main", "r1:branch:origin/main", "r1:tag:v1",
                               "r1:tag:v2"));

  auto n = by_id(*els);
  EXPECT_EQ(n["r1:commit:" + f.rename],
            (qv::Json{{"kind", "node"},
                      {"label", "GitCommit"},
                      {"id", "r1:commit:" + f.rename},
                      {"props",
                       {{"author_date", "2024-01-02T00:00:00+00:00"},
                        {"author_email", "Author@Example.Test"},
                        {"author_name", "Renamer"},
                        {"commit_date", "2024-01-02T00:00:00+00:00"},
                        {"committer_email", "committer@example.test"},
                        {"committer_name", "Test Committer"},
                        {"gitauthor_id", "r1:author:author@example.test"},
                        {"is_merge", false},
                        {"message", "move a to b\n\nWhy: b is the better name."},
                        {"parent_commit_ids", {"r1:commit:" + f.root}},
                        {"parent_shas", {f.root}},
                        {"project_id", " r1 "},
                        {"repository_id", "repo:r1"},
                        {"sha", f.rename},
                        {"short_sha", f.rename.substr(0, 7)},
                        {"subject", "move a to b"}}}}));
  EXPECT_EQ(n["r1:change:" + f.rename + ":b.txt"]["props"],
            (qv::Json{{"additions", 0},
                      {"codefile_id", "r1:b.txt"},
                      {"deletions", 0},
                      {"gitcommit_id", "r1:commit:" + f.rename},
                      {"is_binary", false},
                      {"old_path", "a.txt"},
                      {"path", "b.txt"},
                      {"project_id", " r1 "},
                      {"repository_id", "repo:r1"},
                      {"sha", f.rename},
                      {"status", "R"}}));
  auto bin = n["r1:change:" + f.binary + ":logo.bin"]["props"];
  EXPECT_EQ(bin["is_binary"], true);
  EXPECT_EQ(bin["additions"], 0);
  EXPECT_EQ(bin["status"], "M");
  EXPECT_FALSE(bin.contains("old_path"));
  auto feat = n["r1:change:" + f.feature + ":b.txt"]["props"];
  EXPECT_EQ(feat["additions"], 1);
  EXPECT_EQ(feat["deletions"], 0);
  // The exact bytes of a name that git's line output would have quoted.
  EXPECT_EQ(n["r1:change:" + f.root + ":docs/\xc3\xbc note.md"]["props"]["codefile_id"], "r1:docs/\xc3\xbc note.md");

  auto merge = n["r1:commit:" + f.merge]["props"];
  EXPECT_EQ(merge["is_merge"], true);
  EXPECT_EQ(merge["parent_shas"], (qv::Json{f.binary, f.feature}));
  EXPECT_EQ(n["r1:commit:" + f.root]["props"]["parent_shas"], qv::Json::array());
  EXPECT_EQ(n["r1:commit:" + f.root]["props"]["message"], "first");

  // Two spellings of one e-mail are one author, named as the newest commit names them.
  EXPECT_EQ(n["r1:author:author@example.test"]["props"],
            (qv::Json{{"commit_count", 4},
                      {"email", "author@example.test"},
                      {"first_commit_date", "2024-01-01T00:00:00+00:00"},
                      {"last_commit_date", "2024-01-05T00:00:00+00:00"},
                      {"name", "Test Author"},
                      {"project_id", " r1 "},
                      {"repository_id", "repo:r1"}}));
  EXPECT_EQ(n["r1:author:other@example.test"]["props"]["commit_count"], 1);

  EXPECT_EQ(n["r1:branch:main"]["props"],
            (qv::Json{{"gitcommit_id", "r1:commit:" + f.merge},
                      {"is_current", true},
                      {"is_remote", false},
                      {"name", "main"},
                      {"project_id", " r1 "},
                      {"repository_id", "repo:r1"},
                      {"tip_sha", f.merge}}));
  EXPECT_EQ(n["r1:branch:feature"]["props"]["upstream"], "origin/main");
  EXPECT_EQ(n["r1:branch:feature"]["props"]["is_current"], false);
  auto remote = n["r1:branch:origin/main"]["props"];
  EXPECT_EQ(remote["is_remote"], true);
  EXPECT_FALSE(remote.contains("upstream"));
  EXPECT_EQ(remote["tip_sha"], f.binary);
  EXPECT_EQ(n["r1:tag:v1"]["props"],
            (qv::Json{{"gitcommit_id", "r1:commit:" + f.root},
                      {"name", "v1"},
                      {"project_id", " r1 "},
                      {"repository_id", "repo:r1"},
                      {"target_sha", f.root}}));
  // The annotated tag points at the commit, not at the tag object.
  EXPECT_EQ(n["r1:tag:v2"]["props"]["target_sha"], f.binary);
  EXPECT_NE(fx.repo.rev("refs/tags/v2").size(), 0u);
}

TEST_F(GitGraphRepo, RangesDetachedHeadAndRefusedRanges) {
  // Only the commits after the synced ones, but every author and ref.
  auto refs = *read_refs(fx.repo.path());
  auto els = extract_git_graph(fx.repo.path(), cx, Range::since({fx.merge}, {fx.binary}), refs);
  ASSERT_TRUE(els.ok()) << els.error().to_string();
  auto n = by_id(*els);
  EXPECT_TRUE(n.count("r1:commit:" + fx.merge));
  EXPECT_TRUE(n.count("r1:commit:" + fx.feature));
  EXPECT_FALSE(n.count("r1:commit:" + fx.binary));
  EXPECT_FALSE(n.count("r1:commit:" + fx.rename));
  EXPECT_EQ(n["r1:author:author@example.test"]["props"]["commit_count"], 4);
  EXPECT_TRUE(n.count("r1:tag:v2"));
  auto range = read_commits(fx.repo.path(), Range::since({fx.merge}, {fx.binary}));
  ASSERT_TRUE(range.ok()) << range.error().to_string();
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].sha, fx.merge);
  EXPECT_EQ((*range)[1].sha, fx.feature);
  EXPECT_EQ((*range)[1].author_email, "other@example.test");

  // A detached head makes no branch current.
  fx.repo.git({"checkout", "-q", "--detach", fx.feature});
  for (const auto& e : ref_nodes(cx, *read_refs(fx.repo.path()))) {
    EXPECT_EQ(e.node().props.value("is_current", false), false) << e.node().id;
  }

  // A range whose excluded tip git does not have is walked whole, and says so.
  Walk walk;
  std::vector<std::string> commits;
  ::testing::internal::CaptureStderr();
  auto r = extract_git_graph(fx.repo.path(), cx, Range::since({fx.merge}, {std::string(40, 'e')}), refs,
                             [&](model::Element&& e) -> qv::Result<void> {
                               if (std::string_view(e.node().label) == GIT_COMMIT) commits.push_back(e.node().id);
                               return {};
                             });
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->fell_back);
  EXPECT_EQ(commits.size(), 5u);
  EXPECT_THAT(err, HasSubstr("walking the whole history"));
}

TEST_F(GitGraphRepo, ACommitLostToASeparatorInItsSubjectKeepsTheOthersInStep) {
  // The separator cuts the commit's record short of its fields, so that commit is not read; the
  // change logs still list it, and every older commit must keep its own changes.
  qvtest::GitRepo::set_date("2024-01-06T00:00:00Z");
  fx.repo.write("cut.txt", "c\n");
  const std::string cut = fx.repo.commit_all("odd \x1e subject");
  auto els = extract_git_graph(fx.repo.path(), cx, Range::whole(), *read_refs(fx.repo.path()));
  ASSERT_TRUE(els.ok()) << els.error().to_string();
  auto n = by_id(*els);
  EXPECT_FALSE(n.count("r1:commit:" + cut));
  EXPECT_FALSE(n.count("r1:change:" + cut + ":cut.txt"));
  EXPECT_TRUE(n.count("r1:change:" + fx.binary + ":logo.bin"));
  EXPECT_TRUE(n.count("r1:change:" + fx.rename + ":b.txt"));
  EXPECT_EQ(n["r1:change:" + fx.feature + ":b.txt"]["props"]["additions"], 1);
}

TEST_F(GitGraphRepo, GitThatCannotRunIsAnErrorNotAnEmptyHistory) {
  auto refs = *read_refs(fx.repo.path());
  {
    qvtest::ScopedEnv no_git("PATH", "/nonexistent");
    auto r = extract_git_graph(fx.repo.path(), cx, Range::whole(), refs);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), HasSubstr("start git"));
    EXPECT_FALSE(read_refs(fx.repo.path()).ok());
  }
  // Not a repository: git's own reason comes through.
  auto r = read_refs(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("not a git repository"));
}

}  // namespace
