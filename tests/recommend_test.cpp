#include "bin/quorvane-sync/recommend/recommend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "support/temp_home.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Pair = std::pair<std::string, std::string>;

// One line per recommendation: "slug @host w=N: reason | reason" ("@-" without a host).
std::vector<std::string> render(const std::vector<recommend::Recommendation>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    std::string line = r.slug + " @" + r.host.value_or("-") + " w=" + std::to_string(r.weight) + ":";
    for (size_t i = 0; i < r.reasons.size(); ++i) line += (i ? " | " : " ") + r.reasons[i];
    EXPECT_EQ(r.weight, r.reasons.size()) << r.slug;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> scan_files(const std::map<std::string, std::string>& files,
                                    std::optional<std::string> origin = std::nullopt) {
  qvtest::TempDir dir("qv-recommend-");
  for (const auto& [name, content] : files) qvtest::write_file(dir.path() / name, content);
  return render(recommend::scan(dir.path(), origin));
}

TEST(RecommendSlug, AddressForms) {
  struct Case {
    const char* address;
    std::optional<Pair> want;
  };
  const Pair widgets{"github.com", "acme/widgets"};
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", widgets},
      {"https://github.com/acme/widgets/tree/main", widgets},
      {"\"https://github.com/acme/widgets\",", widgets},
      {"  'https://github.com/acme/widgets',  ", widgets},
      {"https://github.com/acme/widgets.git#main", widgets},
      {"https://github.com/acme/widgets.git.git", widgets},
      {"https://github.com/acme/widgets?tab=readme", widgets},
      {"github.com/acme/widgets", widgets},  // the normalised origin form
      {"https://GitHub.COM/Acme/Widgets", Pair{"github.com", "Acme/Widgets"}},
      {"https://gitlab.com//acme///tools", Pair{"gitlab.com", "acme/tools"}},
      {"git@bitbucket.org:team/repo", Pair{"bitbucket.org", "team/repo"}},
      {"https://api.github.com/acme/widgets", Pair{"api.github.com", "acme/widgets"}},
      {"https://github.example.org/acme/widgets", Pair{"github.example.org", "acme/widgets"}},
      {"https://github.com/acme", std::nullopt},               // no name
      {"https://github.com/acme/.git", std::nullopt},          // empty name
      {"git@github.com/acme/widgets", std::nullopt},           // "@" without ":" after it
      {"https://user@github.com/acme/widgets", std::nullopt},  // the user name stays in the host
      {"https://example.com/acme/widgets", std::nullopt},
      {"https://mygithub.com/acme/widgets", std::nullopt},
      {"https://sub.gitlab.com/acme/widgets", std::nullopt},
      {"", std::nullopt},
      {"\"',", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(recommend::slug_from_url(c.address), c.want);
  }
}

TEST(RecommendSlug, KnownHosts) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"github.com", true},      {"gitlab.com", true},       {"bitbucket.org", true},
      {"gist.github.com", true}, {"github.corp.io", true},   {"GitHub.com", false},
      {"mygithub.com", false},   {"gitlab.example", false},  {"github", false},
      {".github.com", true},     {"www.bitbucket.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(recommend::is_host(c.host), c.want);
  }
}

TEST(RecommendScan, OneFixturePerRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing to read", {}, {}},
      {"no known host",
       {{"package.json", R"({"dependencies": {"left-pad": "^1.0.0"}})"},
        {".env", "API=https://example.com/acme/widgets\n"}},
       {}},
      {"go.mod requires",
       {{"go.mod",
         "module github.com/me/thing\n\ngo 1.21\n\nrequire (\n"
         "\tgithub.com/acme/widgets/sub v1.2.0\n\texample.com/acme/other v1.0.0\n"
         "\tGitHub.com/acme/capital v1.0.0\n)\n"
         "require gitlab.com/acme/single v0.1.0\n"
         "replace github.com/acme/rep => ../rep\n"
         "// github.com/acme/commented v1\n"}},
       {"acme/single @gitlab.com w=1: go.mod requires gitlab.com/acme/single",
        "acme/widgets @github.com w=1: go.mod requires github.com/acme/widgets/sub"}},
      {"package.json sections and repository",
       {{"package.json", R"({
          "dependencies": {"widgets": "git+https://github.com/acme/widgets.git", "plain": "^1.0.0"},
          "devDependencies": {"@acme/widgets": "^1.2.0", "@solo": "1"},
          "peerDependencies": {"@scope/pkg": "git@github.com:other/pkg.git"},
          "optionalDependencies": {"@scope/x": "https://example.com/a/b"},
          "repository": {"type": "git", "url": "git+https://github.com/acme/app.git"}})"}},
       {"acme/widgets @github.com w=2: dependencies widgets → git+https://github.com/acme/widgets.git"
        " | devDependencies on @acme/widgets",
        "acme/app @github.com w=1: package.json repository",
        "other/pkg @github.com w=1: peerDependencies @scope/pkg → git@github.com:other/pkg.git",
        "scope/x @- w=1: optionalDependencies on @scope/x"}},
      {"package.json repository as text",
       {{"package.json", R"({"repository": "github.com/acme/app"})"}},
       {"acme/app @github.com w=1: package.json repository"}},
      {"package.json that is not JSON is read as text",
       {{"package.json", "{ \"repository\": \"https://github.com/acme/broken\",\n"}},
       {"acme/broken @github.com w=1: referenced in package.json"}},
      {"Cargo.toml git dependencies",
       {{"Cargo.toml",
         "[dependencies]\nwidgets = { git = \"https://github.com/acme/widgets\" }\n"
         "# old = { git = \"https://github.com/acme/old\" }\nserde = \"1.0\"\n"
         "short = { git = \"git@gitlab.com:acme/short.git\", branch = \"main\" }\n"}},
       {"acme/short @gitlab.com w=1: Cargo.toml git dependency",
        "acme/widgets @github.com w=1: Cargo.toml git dependency"}},
      {"pyproject.toml and Pipfile",
       {{"pyproject.toml", "dependencies = [\"tool @ git+https://github.com/acme/tool.git\"]\n"},
        {"Pipfile", "widgets = {git = \"https://github.com/acme/widgets.git\", ref = \"main\"}\n"}},
       {"acme/tool @github.com w=1: pyproject.toml git dependency",
        "acme/widgets @github.com w=1: Pipfile git dependency"}},
      {".gitmodules url lines",
       {{".gitmodules",
         "[submodule \"lib\"]\n\turl = git@github.com:acme/lib.git\n\turl=git@github.com:acme/lib2.git\n"
         "\turl  = git@github.com:acme/nope.git\n\turl =\tgit@github.com:acme/tab.git\n"}},
       {"acme/lib @github.com w=1: git submodule", "acme/lib2 @github.com w=1: git submodule"}},
      {"every plain-text file, and comments",
       {{"requirements.txt", "# https://github.com/acme/no\n-e git+https://github.com/acme/reqs.git#egg=reqs\n"},
        {"composer.json", R"({"repositories": [{"url": "https://github.com/acme/composer"}]})"},
        {"Gemfile", "gem 'g', git: 'https://github.com/acme/gem.git'\n"},
        {"pom.xml", "<scm>\n  <url>https://github.com/acme/pom</url>\n</scm>\n"},
        {"build.gradle", "maven { url 'https://gitlab.com/acme/gradle' }\n"},
        {"docker-compose.yml", "    build: https://github.com/acme/compose.git\n"},
        {".env", "WIDGETS=https://github.com/acme/env\n  # OLD=https://github.com/acme/old\r\n"},
        {".env.example", "X=https://github.com/acme/example\n"},
        {".env.sample", "X=https://github.com/acme/sample\n"},
        {".env.template", "X=https://github.com/acme/template\n"}},
       {"acme/compose @github.com w=1: referenced in docker-compose.yml",
        "acme/composer @github.com w=1: referenced in composer.json",
        "acme/env @github.com w=1: referenced in .env",
        "acme/example @github.com w=1: referenced in .env.example",
        "acme/gem @github.com w=1: referenced in Gemfile",
        "acme/gradle @gitlab.com w=1: referenced in build.gradle",
        // Tags do not split tokens: the "<" of the closing tag stays on the name.
        "acme/pom< @github.com w=1: referenced in pom.xml",
        "acme/reqs @github.com w=1: referenced in requirements.txt",
        "acme/sample @github.com w=1: referenced in .env.sample",
        "acme/template @github.com w=1: referenced in .env.template"}},
      {"capitals hide a host from the plain-text rule",
       {{".env", "X=https://GitHub.com/acme/hidden\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_files(c.files), c.want);
  }
}

TEST(RecommendScan, MergingOwnOriginAndOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> origin;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"own repository dropped, other case kept",
       {{".gitmodules", "url = https://github.com/acme/app\nurl = https://github.com/Acme/App\n"}},
       "github.com/acme/app",
       {"Acme/App @github.com w=1: git submodule"}},
      {"a scoped package later seen with a host takes the host",
       {{"package.json", R"({"dependencies": {"@acme/lib": "^2"}})"},
        {".gitmodules", "url = git@github.com:acme/lib.git\n"}},
       std::nullopt,
       {"acme/lib @github.com w=2: dependencies on @acme/lib | git submodule"}},
      {"a repeated reason counts once",
       {{".env", "A=https://github.com/acme/w\nB=https://github.com/acme/w.git\n"}},
       std::nullopt,
       {"acme/w @github.com w=1: referenced in .env"}},
      {"heaviest first, then bytewise by slug",
       {{".env", "A=https://github.com/acme/abc\nB=https://github.com/acme/Zed\n"
                 "C=https://github.com/acme/one\nD=https://github.com/acme/two\n"},
        {".env.example", "A=https://github.com/acme/one\nB=https://github.com/acme/two\n"}},
       std::nullopt,
       {"acme/one @github.com w=2: referenced in .env | referenced in .env.example",
        "acme/two @github.com w=2: referenced in .env | referenced in .env.example",
        "acme/Zed @github.com w=1: referenced in .env", "acme/abc @github.com w=1: referenced in .env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_files(c.files, c.origin), c.want);
  }
}

TEST(RecommendScan, UnreadableAndSpecialFilesContributeNothing) {
  qvtest::TempDir dir("qv-recommend-");
  // Not UTF-8: skipped whole, the address in it included.
  qvtest::write_file(dir.path() / ".env", "A=https://github.com/acme/bad\xff\n");
  // A folder and a dangling link under scanned names.
  std::filesystem::create_directory(dir.path() / "go.mod");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "Gemfile");
  // A FIFO that no writer ever opens: reading it would block the scan for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "package.json").c_str(), 0600), 0);
  qvtest::write_file(dir.path() / ".env.example", "A=https://github.com/acme/good\n");

  auto scan = std::async(std::launch::async, [&] { return render(recommend::scan(dir.path(), std::nullopt)); });
  if (scan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked reader so the test can end, then fail.
    int fd = ::open((dir.path() / "package.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "the scan blocked on a FIFO";
  }
  EXPECT_THAT(scan.get(), ElementsAre("acme/good @github.com w=1: referenced in .env.example"));
}

TEST(RecommendScan, AccumulatorRules) {
  recommend::Acc acc(std::string("acme/app"));
  acc.add(std::nullopt, "acme/lib", "first");
  acc.add(std::string("gitlab.com"), "acme/lib", "second");
  acc.add(std::string("github.com"), "acme/lib", "third");  // the first host found stays
  acc.add(std::string("github.com"), "acme/lib", "first");
  acc.add(std::string("github.com"), "acme/app", "own");
  acc.add_url("https://example.com/x/y", "unknown host");
  EXPECT_THAT(render(acc.finish()), ElementsAre("acme/lib @gitlab.com w=3: first | second | third"));
  EXPECT_THAT(render(recommend::Acc().finish()), IsEmpty());
}

}  // namespace
