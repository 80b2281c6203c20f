/*
 * Checks the shared helpers for results, text, UTF-8, UUIDs, JSON, environment tuning and file
 * writes. Most tests run a table of inputs through one call and compare with a literal answer,
 * with SCOPED_TRACE naming the row that failed. The tests do not rely on each other's order: what
 * they need from the system is a temporary folder, child processes of their own, or a variable
 * that is unset at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "extract/tuning.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace {

qv::Result<int> parse_positive(int v) {
  if (v <= 0) return qv::fail("not positive");
  return v;
}

qv::Result<int> doubled(int v) {
  // On failure the macro returns from doubled at once, with the text put in front of the inner
  // error; on success it yields the plain int.
  int x = QV_TRY_CTX(parse_positive(v), "double " + std::to_string(v));
  return x * 2;
}

TEST(Result, ContextChainsOutermostFirst) {
  auto ok = doubled(2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "double -1: not positive");
  auto outer = std::move(bad).context("upload chunk 3/7");
  // The three links are "upload chunk 3/7", "double -1" and "not positive"; message() gives the
  // outermost one alone.
  EXPECT_EQ(outer.error().chain().size(), 3u);
  EXPECT_EQ(outer.error().message(), "upload chunk 3/7");
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one maximal subpart.
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      // Overlong and surrogate encodings: each byte is its own subpart.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8::lossy(c.in), c.out);
    // Lossy conversion changes a string exactly when it is malformed, so whether the two columns
    // match is also the right answer for valid(). The row with the lone FF byte differs and must
    // be invalid.
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
  }
}

// The largest uint64_t is accepted and the number one above it must fail instead of wrapping to 0.
// A leading plus is fine before digits but is not a number by itself, and blanks are not skipped
// on either side.
TEST(Text, ParseU64AcceptsOnlyPlainDecimal) {
  struct Case {
    const char* in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"40", 40},   {"+40", 40},  {"0", 0},           {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt},       {" 4", std::nullopt}, {"4 ", std::nullopt},
      {"18446744073709551615", UINT64_MAX},             {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::parse_u64(c.in), c.out);
  }
}

// The multi-byte characters are the no-break space, the ideographic space and the line separator.
// The blank between x and y stays, and a malformed byte such as FF counts as content, so only the
// blank after it goes.
TEST(Text, TrimUnicodeRemovesWhiteSpaceOfEveryScript) {
  struct Case {
    std::string in, trimmed;
  } cases[] = {{"  x  ", "x"}, {"\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8", "x y"}, {" \t\n", ""}, {"", ""},
               {"\xff ", "\xff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim_unicode(c.in), c.trimmed);
  }
}

// The last two pairs differ by 0x20, just as ASCII capitals and small letters do (84 and A4, 5B
// and 7B). A comparison that ignored that bit without first checking for a letter would wrongly
// call them equal.
TEST(Text, AsciiIequalFoldsAsciiLettersOnly) {
  EXPECT_TRUE(text::ascii_iequal("Content-Type", "content-TYPE"));
  EXPECT_TRUE(text::ascii_iequal("", ""));
  EXPECT_FALSE(text::ascii_iequal("Content-Type", "Content-Typ"));
  EXPECT_FALSE(text::ascii_iequal("\xC3\x84", "\xC3\xA4"));  // Ä and ä
  EXPECT_FALSE(text::ascii_iequal("[", "{"));
}

TEST(Uuid, V4HasItsVersionVariantAndLayout) {
  const std::string a = uuid::v4();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(a[i], '-');
    else EXPECT_NE(std::string_view("0123456789abcdef").find(a[i]), std::string_view::npos);
  }
  // The third group starts at 8 + 1 + 4 + 1 = 14, and its first digit is the version.
  EXPECT_EQ(a[14], '4');
  // The fourth group starts at 14 + 4 + 1 = 19. The top two bits of its first digit are 10, which
  // leaves 8, 9, a and b.
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos);
  EXPECT_NE(uuid::v4(), a);
}

TEST(Text, Rfc3339) { EXPECT_EQ(text::rfc3339(0), "1970-01-01T00:00:00Z"); }

// Zero is treated like text that does not parse, or a number too large for the type: the default
// of 80 is used. A leading plus is accepted here as in parse_u64.
TEST(Tuning, EnvUsizeFallsBackToDefault) {
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{"0", 80}, {"-5", 80}, {" 40", 80}, {"40 ", 80}, {"+", 80},
               {"99999999999999999999999", 80}, {"+40", 40}, {"7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("QV_TEST_TUNING", c.value, 1);
    // A new cell for each row, because a cell keeps the first value it read; a shared one would
    // answer 80 from the first row onwards.
    extract::EnvCell cell;
    EXPECT_EQ(extract::env_usize(cell, "QV_TEST_TUNING", 80), c.want);
    // Read once: later changes are not seen.
    setenv("QV_TEST_TUNING", "3", 1);
    EXPECT_EQ(extract::env_usize(cell, "QV_TEST_TUNING", 80), c.want);
  }
  unsetenv("QV_TEST_TUNING");
  extract::EnvCell unset;
  EXPECT_EQ(extract::env_usize(unset, "QV_TEST_TUNING", 80), 80u);
}

// The numbers are a start offset, an end offset and a cap, in bytes. An end of 100 is cut to the
// five bytes there are, and a start behind the end gives an empty string. A cap of 3 leaves a, b
// and the first byte of é, and that lone byte becomes the replacement character.
TEST(Tuning, SnippetClampsAndCuts) {
  std::string file = "ab\xC3\xA9z";  // "abéz", é is two bytes
  EXPECT_EQ(extract::snippet_capped(file, 0, 100, 100), file);
  EXPECT_EQ(extract::snippet_capped(file, 0, 100, 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(extract::snippet_capped(file, 4, 2, 100), "");
  EXPECT_EQ(extract::snippet_capped(file, 1, 2, 100), "b");
}

TEST(Fs, WriteAtomicReplacesAndLeavesNoTemporary) {
  qvtest::TempDir dir;
  auto target = dir.path() / "state.json";
  ASSERT_TRUE(files::write_atomic(target, "one"));
  ASSERT_TRUE(files::write_atomic(target, "two", 0600));
  auto back = files::read_file(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "two");
  // The mode given to the second write must hold for the finished file, even though the first
  // write created it without that argument.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  // Only the target may be left, so a temporary file that survived either write would raise the
  // count.
  EXPECT_EQ(entries, 1);
  auto missing = files::read_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("read "), std::string::npos);
}

// A process of its own for the test: ended and reaped (its pid runs nothing), or running until
// the test ends.
class ChildProcess {
 public:
  explicit ChildProcess(bool keep_running) {
    pid = ::fork();
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its copy of buffered output. One that keeps running sits in pause until the
    // destructor kills it.
    if (pid == 0) {
      if (keep_running) ::pause();
      ::_exit(0);
    }
    // An ended child holds its pid until it is waited for, so it is reaped before the constructor
    // returns.
    if (!keep_running) reap();
  }
  ~ChildProcess() {
    // Once the child is reaped, the system may give its pid to another process, so a kill is sent
    // only while the child is still unreaped.
    if (running) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
  pid_t pid = -1;

 private:
  void reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    running = false;
  }
  bool running = true;
};

// A write cut short by a kill leaves "<file>.<pid>.<12 hex>.tmp" beside the file. The next write
// of the same file removes those whose writer is gone (no process under the pid, or one that
// started after the temporary was written), and leaves every other file alone: a live writer's
// temporary, this process's own, other files' temporaries and names of another shape.
TEST(Fs, TheNextWriteRemovesTheTemporariesOfWritersThatAreGone) {
  // The live child starts before the files are made: one written now is younger than the child,
  // one dated an hour back is older.
  ChildProcess dead(false), live(true);
  const std::string d = std::to_string(dead.pid), l = std::to_string(live.pid), me = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;  // last written an hour ago, before the live child started
    bool removed;
  };
  // The live child's pid appears with both outcomes: the fresh file may be its own, while the old
  // one predates it and must come from an earlier holder of that pid. This process's file stays
  // even when old. The other kept rows each break the name pattern in one point, such as eleven
  // hex digits, capitals, a zero before the pid or another target name.
  const Case cases[] = {
      {"settings.json." + d + ".0123456789ab.tmp", false, true},
      {"settings.json." + d + ".0123456789ab.tmp.keep", false, false},
      {"settings.json." + l + ".a1b2c3d4e5f6.tmp", false, false},
      {"settings.json." + l + ".b1b2c3d4e5f6.tmp", true, true},
      {"settings.json." + me + ".c1b2c3d4e5f6.tmp", true, false},
      {"settings.json." + d + ".0123456789a.tmp", false, false},
      {"settings.json." + d + ".0123456789AB.tmp", false, false},
      {"settings.json.0" + d + ".0123456789ab.tmp", false, false},
      {"settings.json.x" + d + ".0123456789ab.tmp", false, false},
      {"settings.jsonx." + d + ".0123456789ab.tmp", false, false},
      {"other.json." + d + ".0123456789ab.tmp", false, false},
      {"settings." + d + ".0123456789ab.tmp", false, false},
  };
  auto make = [](const std::filesystem::path& p, bool old) {
    std::ofstream(p) << "partial";
    if (!old) return;
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    // The array holds the access time and the modification time, both set an hour back. A failed
    // ASSERT leaves only this lambda, which is possible because it returns void.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  using Write = std::function<qv::Result<void>(const std::filesystem::path&)>;
  // Both ways of writing must clean up alike; the lambdas give them one signature.
  const std::pair<const char*, Write> writers[] = {
      {"own state file", [](const std::filesystem::path& p) { return files::write_atomic(p, "{}"); }},
      {"another program's file", [](const std::filesystem::path& p) { return files::write_foreign(p, "{}"); }},
  };
  for (const auto& [what, write] : writers) {
    SCOPED_TRACE(what);
    // Each writer gets a new folder, since the write before it has already removed some of the
    // files.
    qvtest::TempDir dir;
    const auto target = dir.path() / "settings.json";
    for (const auto& c : cases) make(dir.path() / c.name, c.old);
    // A folder of the right shape is not ours to remove.
    std::filesystem::create_directory(dir.path() / ("settings.json." + d + ".fedcba987654.tmp"));
    ASSERT_TRUE(write(target));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ("settings.json." + d + ".fedcba987654.tmp")));
    EXPECT_EQ(*files::read_file(target), "{}");
  }
}

// Capitals, missing hyphens, braces and the urn prefix are all reduced to the lower-case
// hyphenated form. Refused are a missing digit, an underscore in place of a hyphen, the letter g,
// and braces around the form without hyphens.
TEST(Uuid, ParseAcceptsTheUsualFormsAndWritesOne) {
  const std::string want = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const char* text : {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                           "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
                           "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(uuid::parse(text), want);
  }
  for (const char* text : {"", "abc", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                           "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", "{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(uuid::parse(text), std::nullopt);
  }
  EXPECT_EQ(uuid::parse(uuid::v4()).has_value(), true);
}

TEST(Json, BoundedParseRefusesDeepNestingAndKeepsWorking) {
  // 100,000 levels: refused before anything is built, without taking the process down.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::parse_bounded(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nested deeper than"), std::string::npos);
  // The limit is inclusive: exactly MAX_DEPTH nested arrays pass, and one more pair around them
  // fails.
  std::string at_limit = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
  EXPECT_TRUE(json::parse_bounded(at_limit).ok());
  EXPECT_FALSE(json::parse_bounded("[" + at_limit + "]").ok());
  // Brackets inside strings do not count, escaped quotes included.
  auto s = json::parse_bounded(R"({"a":"[[[[\"[[[[","b":[1]})", 2);
  // The object and the array [1] use up the limit of 2 exactly, so counting even one of the eight
  // brackets in the string would make this fail.
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["a"], "[[[[\"[[[[");
  EXPECT_TRUE(json::parse_bounded("{\"ok\":true}").ok());
}

}  // namespace

// A repeat is the path of the enclosing object plus the key, with array positions written as
// decimal strings: in the fifth row {"1", "0"} leads to the first element of the second array
// item. Keys are counted afresh for each object, so the x in the first r and the x in the second
// do not clash. A repeated key is noted before the repeats inside its value.
TEST(Json, StrictReaderNotesEveryRepeatWithItsPlace) {
  struct Case {
    const char* text;
    std::vector<json::Repeat> repeats;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{{}, "a"}}},
      {R"({"r":{"x":1,"y":[1,{"x":2}],"x":3}})", {{{"r"}, "x"}}},
      {R"({"r":{"x":1},"r":{"x":2,"x":3}})", {{{}, "r"}, {{"r"}, "x"}}},
      {R"([{"k":1},[{"k":2,"k":3}],{"k":4,"k":5}])", {{{"1", "0"}, "k"}, {{"2"}, "k"}}},
      {R"({"a":{"b":{"c":1,"c":2}},"d":[0,{"e":1,"e":1}]})", {{{"a", "b"}, "c"}, {{"d", "1"}, "e"}}},
      {R"({"s":"x","t":[[],{}],"s":"y"})", {{{}, "s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto noted = json::parse_noting_repeats(c.text);
    ASSERT_TRUE(noted.ok()) << noted.error().to_string();
    EXPECT_EQ(noted->repeats, c.repeats);
    // Noting repeats must not change which value wins, so the document has to equal the one from
    // the plain parser.
    EXPECT_EQ(noted->doc, *json::parse(c.text));
  }
  // Text after the end of the document is an error, and so is empty input.
  EXPECT_FALSE(json::parse_noting_repeats(R"({"a":1} x)").ok());
  EXPECT_FALSE(json::parse_noting_repeats("").ok());
}
