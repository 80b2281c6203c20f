/*
 * Pins down how a path is mapped to a language: from its name alone where that settles it, from
 * the start of its content for a few shared extensions such as .h, .m, .pl and .d, and by a
 * separate check for plain text. The table tests create files in a temporary folder, pass their
 * paths to the lang functions and compare the results as strings through show. Other tests cover
 * the names and grammar entry points behind those results, the sorted extension list and the
 * single window of bytes that peek reads. The last ones use FIFOs and devices, where a careless
 * open could block, so the FIFO calls run on a second thread under a deadline.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "lang/grammars.hpp"
#include "lang/lang.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lang::Lang;

// Comparing strings makes a failed check print a readable name. Languages that share a wire name
// compare equal here: Ocaml and OcamlInterface both show as "ocaml".
std::string show(std::optional<Lang> l) { return l ? lang::name(*l) : "(none)"; }

struct DetectCase {
  const char* name;
  const char* content;  // nullptr: the file does not exist
  std::optional<Lang> want;
};

// Some rows fix which rule wins. In o.h both a namespace and an @interface appear, and Objective-C
// is expected. In b.d and nbsp.d the blank lines are passed over, Unicode spaces included, and the
// first real line starts with #, so the file is not taken for D.
TEST(LangDetect, ByNameAndContent) {
  const DetectCase cases[] = {
      // Direct extensions, lower-cased before lookup.
      {"a.py", nullptr, Lang::Python},
      {"x.MK", nullptr, Lang::Make},
      {"A.CPP", nullptr, Lang::Cpp},
      {"x.c++", nullptr, Lang::Cpp},
      {"x.tsx", nullptr, Lang::Tsx},
      {"x.mts", nullptr, Lang::Typescript},
      {"x.ml", nullptr, Lang::Ocaml},
      {"x.mli", nullptr, Lang::OcamlInterface},
      {"x.v", nullptr, Lang::Verilog},
      {"x.vh", nullptr, Lang::Verilog},
      {"x.sv", nullptr, Lang::Systemverilog},
      {"x.svh", nullptr, Lang::Systemverilog},
      {"x.exs", nullptr, Lang::Elixir},
      {"mix.exs", nullptr, Lang::Elixir},
      {"app.dockerfile", nullptr, Lang::Dockerfile},
      {"x.Containerfile", nullptr, Lang::Dockerfile},
      {"logo.svg", nullptr, Lang::Xml},
      {".eslintrc.json", nullptr, Lang::Json},
      {"..foo.rs", nullptr, Lang::Rust},
      {"README.md", nullptr, Lang::Markdown},
      {"ci.YAML", nullptr, Lang::Yaml},
      {"build.gradle", nullptr, Lang::Groovy},
      {"x.jq", nullptr, Lang::Jq},
      // Exact names are case-sensitive.
      {"Makefile", nullptr, Lang::Make},
      {"makefile", nullptr, Lang::Make},
      {"GNUmakefile", nullptr, Lang::Make},
      {"MAKEFILE", nullptr, std::nullopt},
      {"Dockerfile", nullptr, Lang::Dockerfile},
      {"Dockerfile.dev", nullptr, std::nullopt},
      {"CMakeLists.txt", nullptr, Lang::Cmake},
      {"notes.txt", nullptr, std::nullopt},
      {"BUILD.bazel", nullptr, Lang::Starlark},
      {"WORKSPACE", nullptr, Lang::Starlark},
      {"Jenkinsfile", nullptr, Lang::Groovy},
      {"Gemfile", nullptr, Lang::Ruby},
      // No extension.
      {".bashrc", nullptr, std::nullopt},
      {".env", nullptr, std::nullopt},
      {"x.", nullptr, std::nullopt},
      {"LICENSE", nullptr, std::nullopt},
      {"x.unknownextension", nullptr, std::nullopt},
      // Content rules, and their fixed answers for files that cannot be read.
      {"gone.h", nullptr, Lang::C},
      {"gone.m", nullptr, Lang::Matlab},
      {"gone.pl", nullptr, Lang::Perl},
      {"gone.d", nullptr, std::nullopt},
      {"inc.h", "#include <stdio.h>\nint f(void);\n", Lang::C},
      {"k.h", "namespace a { int f(); }\n", Lang::Cpp},
      {"t.h", "template<class T> T id(T);\n", Lang::Cpp},
      {"s.h", "int x = std::max(1, 2);\n", Lang::Cpp},
      {"o.h", "namespace a {}\n@interface Foo\n@end\n", Lang::Objectivec},
      {"i.H", "#import <Foundation/Foundation.h>\n", Lang::Objectivec},
      {"inc.m", "#include \"a.h\"\n", Lang::Objectivec},
      {"fn.m", "function y = f(x)\n  y = x;\nend\n", Lang::Matlab},
      {"p.pl", "parent(a, b).\nanc(X, Y) :- parent(X, Y).\n", Lang::Prolog},
      {"q.pl", "use strict;\nprint \"hi\";\n", Lang::Perl},
      {"a.d", "import std.stdio;\nvoid main() {}\n", Lang::D},
      {"b.d", "\n  \r\n# generated\nmodule x;\n", std::nullopt},
      {"c.d", "\n   \n\t\n", std::nullopt},
      {"nbsp.d", "\xC2\xA0\xE3\x80\x80\n\xC2\xA0# generated\nmodule x;\n", std::nullopt},
      {"dep.d", "main.o: main.c main.h\n", std::nullopt},
      {"e.D", "  \r\n  struct S { int x; }\n", Lang::D},
  };
  // All rows share this folder, so names must stay unique: a row with null content that reused a
  // written name would find that file instead of a missing one.
  qvtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path() / c.name;
    if (c.content) qvtest::write_file(p, c.content);
    EXPECT_EQ(show(lang::from_path(p)), show(c.want));
  }
}

TEST(LangDetect, MarkerPastPeekWindowIsNotSeen) {
  qvtest::TempDir dir;
  fs::path p = dir.path() / "late.h";
  // The 8192 newlines fill the window exactly, so "namespace" starts at offset 8192, the first
  // byte not read. The answer is then the same as for a header without any marker.
  qvtest::write_file(p, std::string(8192, '\n') + "namespace x {}\n");
  EXPECT_EQ(show(lang::from_path(p)), "c");
}

TEST(LangDetect, NonUtf8Names) {
  qvtest::TempDir dir;
  // The stem need not be valid UTF-8; the extension must be.
  EXPECT_EQ(show(lang::from_path(dir.path() / "caf\xE9.py")), "python");
  EXPECT_EQ(show(lang::from_path(dir.path() / "x.p\xFF")), "(none)");
  EXPECT_EQ(show(lang::from_path(dir.path() / "Makefile\xFF")), "(none)");
  EXPECT_EQ(show(lang::from_path(fs::path("/"))), "(none)");
  EXPECT_EQ(show(lang::from_path(dir.path() / "..")), "(none)");
  // The explicit length 5 keeps the NUL inside the string; without it the path would end after
  // "a".
  EXPECT_FALSE(lang::peek(std::string("a\0b.h", 5)));
}

TEST(LangNames, WireNamesAndGrammarFlags) {
  EXPECT_STREQ(lang::name(Lang::Python), "python");
  EXPECT_STREQ(lang::name(Lang::Ocaml), "ocaml");
  EXPECT_STREQ(lang::name(Lang::OcamlInterface), "ocaml");
  EXPECT_STREQ(lang::name(Lang::Shell), "shell");
  EXPECT_STREQ(lang::name(Lang::Jq), "jq");
  EXPECT_STREQ(lang::name(Lang::Text), "text");
  // Compares the text of the two entry point names: both languages are served by one grammar.
  EXPECT_STREQ(lang::entry_point(Lang::Verilog), lang::entry_point(Lang::Systemverilog));
  // The loop relies on the enum's order: everything from FIRST_PASSTHROUGH up to LANG_COUNT has no
  // grammar, so a language with one must be placed before that range.
  for (int i = lang::FIRST_PASSTHROUGH; i < lang::LANG_COUNT; ++i) {
    EXPECT_FALSE(lang::has_grammar(static_cast<Lang>(i)));
    EXPECT_EQ(lang::entry_point(static_cast<Lang>(i)), nullptr);
  }
}

// The upload indexes universe paths by the extensions of the rows marked as source and by every
// extension decided by content, sorted for binary search.
TEST(LangSourceExtensions, SourceRowsAndContentDecidedExtensions) {
  const auto& exts = lang::source_extensions();
  // binary_search below needs this order, and adjacent_find reveals duplicates only when equal
  // entries are neighbours.
  EXPECT_TRUE(std::is_sorted(exts.begin(), exts.end()));
  EXPECT_EQ(std::adjacent_find(exts.begin(), exts.end()), exts.end());
  struct Case {
    const char* ext;
    bool source;
  } cases[] = {
      {"py", true},    {"tsx", true},  {"jenkinsfile", true}, {"svg", true},  {"di", true},
      {"h", true},     {"m", true},    {"pl", true},          {"d", true},    {"pm", false},
      {"pod", false},  {"md", false},  {"json", false},       {"yaml", false}, {"Py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(std::binary_search(exts.begin(), exts.end(), std::string_view(c.ext)), c.source);
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the death
// check ahead of the tests here that start threads.
TEST(LangDeathTest, PassthroughHasNoGrammar) {
  EXPECT_DEATH(lang::language(Lang::Json), "passthrough lang json has no tree-sitter grammar");
}

TEST(LangPeek, ReadsOneWindowLossily) {
  qvtest::TempDir dir;
  fs::path p = dir.path() / "a.bin";
  // The file is 4 + 9000 = 9004 bytes, longer than one window, so the size check below also proves
  // that reading stops.
  qvtest::write_file(p, std::string("ok\xFFz") + std::string(9000, 'a'));
  auto text = lang::peek(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 6), "ok\xEF\xBF\xBDz");
  EXPECT_EQ(text->size(), 8192u + 2);  // one invalid byte became three
  EXPECT_FALSE(lang::peek(dir.path() / "missing"));
  EXPECT_FALSE(lang::peek(dir.path()));  // a folder is not read
}

// The content is a std::string, not a C string, so that NUL bytes inside it survive.
struct SniffCase {
  const char* name;
  std::string content;
  bool text;
};

TEST(LangSniffText, Rules) {
  const std::string euro = "\xE2\x82\xAC";
  // Sizes sit on each side of a limit: 524288 bytes pass, 524289 do not. In "cut" the euro sign
  // starts at offset 8191, so only its first byte falls in the window, and a character cut off
  // there is no error; "cut-4" leaves two of four bytes. A wrong byte after a lead byte is still
  // refused. "bad-lead" splits its literal because the hex escape would otherwise swallow "cd".
  const SniffCase cases[] = {
      {"CHANGELOG", "## 1.0\n- first\n", true},
      {"empty", "", false},
      {"max", std::string(524288, 'a'), true},
      {"over", std::string(524289, 'a'), false},
      {"nul", "abc" + std::string(1, '\0') + "def", false},
      {"late-nul", std::string(8192, 'a') + std::string(1, '\0'), true},
      {"cut", std::string(8191, 'a') + euro + "tail", true},
      {"cut-at-eof", "ab\xE2\x82", true},
      {"bad-lead", "ab\xFF" "cd", false},
      {"bad-last", "ab\xFF", false},
      {"cut-then-bad", "ab\xE2\x28", false},
      {"cut-4", std::string(8190, 'a') + "\xF0\x9F\x98\x80", true},
      {"bad-middle", std::string(100, 'a') + "\xE2\x28\xA1" + "x", false},
      {"latin1", "caf\xE9 au lait", false},
      {"notes.png", "plain words", false},
      {"yarn.lock", "plain words", false},
      {"client_secret.json", "{}", false},
      {".env.local", "A=1", false},
      {"unicode", "gr\xC3\xBC\xC3\x9F " + euro + "\n", true},
  };
  qvtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.path() / c.name;
    qvtest::write_file(p, c.content);
    EXPECT_EQ(show(lang::sniff_text(p)), c.text ? "text" : "(none)");
  }
  EXPECT_EQ(show(lang::sniff_text(dir.path() / "missing")), "(none)");
  EXPECT_EQ(show(lang::sniff_text(dir.path() / "caf\xE9")), "(none)");
}

// Runs `fn` on another thread and reports whether it returned within a generous deadline; a
// reader stuck in open() on the FIFO is released by opening the FIFO's other end.
template <class Fn>
bool finishes(const fs::path& fifo, Fn fn) {
  // The async policy is required: a deferred task would never become ready in wait_for and would
  // only run at wait.
  auto fut = std::async(std::launch::async, fn);
  if (fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  // On Linux O_RDWR opens a FIFO without waiting for a peer, so this call cannot get stuck itself.
  // Closing it again gives the released reader end of file.
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  // The callbacks write to the caller's locals by reference, so the thread must be done before
  // this returns.
  fut.wait();
  return false;
}

TEST(LangSpecialFiles, FifoNamedLikeSourceIsNeverOpened) {
  qvtest::TempDir dir;
  fs::path h = dir.path() / "x.h";
  fs::path txt = dir.path() / "x.txt";
  fs::path d = dir.path() / "x.d";
  // These must be hard assertions: missing files give the same answers as the ones expected below,
  // so a failed mkfifo would go unnoticed.
  ASSERT_EQ(::mkfifo(h.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(txt.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0);
  std::optional<Lang> got_h, got_d, got_txt;
  EXPECT_TRUE(finishes(h, [&] { got_h = lang::from_path(h); }));
  EXPECT_TRUE(finishes(d, [&] { got_d = lang::from_path(d); }));
  EXPECT_TRUE(finishes(txt, [&] { got_txt = lang::sniff_text(txt); }));
  EXPECT_EQ(show(got_h), "c");  // unreadable header
  EXPECT_EQ(show(got_d), "(none)");
  EXPECT_EQ(show(got_txt), "(none)");
}

TEST(LangSpecialFiles, DeviceIsNotRead) {
  // /dev/zero would otherwise read as a window of NUL bytes, and /dev/null as empty text.
  EXPECT_FALSE(lang::peek("/dev/zero"));
  EXPECT_EQ(show(lang::sniff_text("/dev/null")), "(none)");
}

}  // namespace
