// The Claude Code adapter's pure side: clipping, message text, stream-json translation, and the
// discovery and choice of agent programs against temporary PATH and extension folders.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "bin/quorvane-sync/remote/agent.hpp"
#include "bin/quorvane-sync/remote/claude.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using remote::claude::clip;
using remote::claude::Out;
using remote::claude::translate;
using remote::claude::Version;
using Json = qv::Json;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limit covers only the kept text; the mark comes on top, so a clipped string can be longer
// than its limit. "abcde" at 4 keeps "abcd" and reports 1 character left out.
TEST(Clip, CountsCharactersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one over", "abcde", 4, "abcd\u2026 [1 more characters]"},
      {"zero limit", "abc", 0, "\u2026 [3 more characters]"},
      {"empty at zero", "", 0, ""},
      {"two-byte characters count once", repeat("\u00e9", 5), 4, repeat("\u00e9", 4) + "\u2026 [1 more characters]"},
      {"four-byte characters are never split", repeat("\U0001F600", 3), 1, "\U0001F600\u2026 [2 more characters]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip(Json(c.text), c.limit), Json(c.want));
  }
  // The bound of messages is in characters: 16,385 two-byte ones keep 16,384, not 8,192.
  Json long_text = clip(Json(repeat("\u00e9", 16385)), remote::claude::CLIP_TEXT);
  EXPECT_EQ(long_text.get<std::string>(), repeat("\u00e9", 16384) + "\u2026 [1 more characters]");
}

TEST(Clip, WalksEveryDepthAndLeavesKeysAndScalars) {
  // The key is ten times the limit used below, so clipping keys as well as values would show at
  // once.
  std::string long_key(40, 'k');
  // The extra braces make an array holding one object, so the walk has to pass through an object,
  // an array and another object to reach "s". Its 10 characters at limit 4 leave 6 to report.
  Json v = {{long_key, {{{"s", "0123456789"}, {"n", 12345678901234LL}, {"b", true}, {"z", nullptr}}}},
            {"list", {"abcdefgh", 3.5}}};
  Json want = {{long_key, {{{"s", "0123\u2026 [6 more characters]"}, {"n", 12345678901234LL}, {"b", true}, {"z", nullptr}}}},
               {"list", {"abcd\u2026 [4 more characters]", 3.5}}};
  // The 14-digit number must come back as a number, since the limit applies to strings only.
  EXPECT_EQ(clip(v, 4), want);
  EXPECT_EQ(v[long_key][0]["s"], "0123456789") << "the input is left unchanged";
}

// A plain string comes back whole, even at 20,000 characters, so clipping is left to a separate
// step. From an array only items of type text with a string in "text" count, joined by a newline;
// a lone object is not treated as a one-item array.
TEST(TextOf, JoinsTextItemsOnly) {
  struct Case {
    const char* name;
    Json content;
    std::string want;
  };
  const Case cases[] = {
      {"string", Json(std::string(20000, 'x')), std::string(20000, 'x')},
      {"items", Json::parse(R"([{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}])"), "A\nB"},
      {"no text items", Json::parse(R"([{"type":"image"},"plain",{"type":"text","text":5}])"), ""},
      {"empty array", Json::array(), ""},
      {"object", Json::parse(R"({"type":"text","text":"A"})"), ""},
      {"null", Json(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote::claude::text_of(c.content), c.want);
  }
}

TEST(Translate, ControlRequests) {
  // The count check does not stop the test, so an empty result yields a default Out instead of an
  // access past the end.
  auto one = [](const char* line) {
    auto out = translate(Json::parse(line));
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? Out{} : out[0];
  };
  // A can_use_tool request gives an Ask holding two views of the call: typed fields, and a
  // payload.
  Out ask = one(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",
      "tool_name":"Bash","title":"Run","input":{"command":"ls"},"tool_use_id":"tu1"}})");
  EXPECT_EQ(ask.kind, Out::Kind::Ask);
  EXPECT_EQ(ask.request_id, "r1");
  EXPECT_EQ(ask.tool_use_id, "tu1");
  EXPECT_EQ(ask.input, Json::parse(R"({"command":"ls"})"));
  // Payload fields the line did not send are null rather than absent, so its set of keys is the
  // same for each request.
  EXPECT_EQ(ask.payload, Json::parse(R"({"request_id":"r1","tool_name":"Bash","display_name":null,"title":"Run",
      "description":null,"decision_reason":null,"tool_use_id":"tu1","input":{"command":"ls"}})"));

  // A missing request_id becomes an empty string in both views. A tool_use_id of the wrong type is
  // empty in the typed field only, so code using that field can rely on a string.
  Out no_id = one(R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_use_id":7}})");
  EXPECT_EQ(no_id.kind, Out::Kind::Ask);
  EXPECT_EQ(no_id.request_id, "");
  EXPECT_EQ(no_id.payload["request_id"], "");
  EXPECT_EQ(no_id.tool_use_id, "") << "a tool-use id that is not a string";
  EXPECT_EQ(no_id.payload["tool_use_id"], 7) << "the payload keeps the value as sent";

  struct Refused {
    const char* line;
    const char* id;
  };
  // A control request is refused when its subtype is another one, when the request is missing, or
  // when it is not an object. The result still carries the request_id, and a numeric id such as 5
  // becomes empty.
  const Refused refused[] = {
      {R"({"type":"control_request","request_id":"r2","request":{"subtype":"interrupt"}})", "r2"},
      {R"({"type":"control_request","request_id":"r3"})", "r3"},
      {R"({"type":"control_request","request_id":"r4","request":"can_use_tool"})", "r4"},
      {R"({"type":"control_request","request_id":5,"request":{"subtype":"hook"}})", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.line);
    Out o = one(r.line);
    EXPECT_EQ(o.kind, Out::Kind::Refuse);
    EXPECT_EQ(o.request_id, r.id);
  }

  // 20,000 characters exceed the message bound of 16,384 by 3,616, the number the mark must show.
  // The input is kept apart from the payload so that clipping one cannot change the other.
  std::string big(20000, 'x');
  Json line = {{"type", "control_request"},
               {"request_id", "r9"},
               {"request", {{"subtype", "can_use_tool"}, {"input", {{"text", big}}}}}};
  auto out = translate(line);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].input["text"].get<std::string>().size(), 20000u) << "the kept input is never clipped";
  EXPECT_EQ(out[0].payload["input"]["text"], std::string(16384, 'x') + "\u2026 [3616 more characters]");
}

TEST(Translate, CancelsSystemLinesAndResults) {
  auto cancel = translate(Json::parse(R"({"type":"control_cancel_request","request_id":"r1"})"));
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].kind, Out::Kind::Cancel);
  EXPECT_EQ(cancel[0].request_id, "r1");

  // Three keys are renamed on the way: session_id to claude_session_id, permissionMode to
  // permission_mode, and claude_code_version to version. The missing model becomes null.
  auto init = translate(Json::parse(
      R"({"type":"system","subtype":"init","session_id":"s","permissionMode":"default","claude_code_version":"2.0","cwd":"/w"})"));
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].event, "session.info");
  EXPECT_EQ(init[0].payload, Json::parse(
      R"({"claude_session_id":"s","model":null,"permission_mode":"default","version":"2.0","cwd":"/w"})"));

  auto state = translate(Json::parse(R"({"type":"system","subtype":"session_state_changed","state":"idle"})"));
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].event, "session.state");
  EXPECT_EQ(state[0].payload, Json::parse(R"({"state":"idle"})"));

  // The list of denials is reduced to its length, so [1,2] becomes 2, while usage is passed on as
  // it came.
  auto result = translate(Json::parse(
      R"({"type":"result","subtype":"success","is_error":false,"result":"done","permission_denials":[1,2],"usage":{"x":1}})"));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].event, "turn.ended");
  EXPECT_EQ(result[0].payload, Json::parse(R"({"subtype":"success","is_error":false,"num_turns":null,"duration_ms":null,
      "total_cost_usd":null,"usage":{"x":1},"result":"done","permission_denials":2})"));
  // Only an array is counted: an object with one member gives 0, not 1. A missing result is
  // present as null.
  auto bare = translate(Json::parse(R"({"type":"result","permission_denials":{"a":1}})"));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].payload["permission_denials"], 0);
  EXPECT_TRUE(bare[0].payload["result"].is_null());

  // Each of these lines must give an empty list without throwing. A cancel needs a string id, the
  // type must match exactly in case and spacing, and a line may be any JSON value, not just an
  // object.
  for (const char* nothing : {R"({"type":"control_cancel_request"})", R"({"type":"control_cancel_request","request_id":3})",
                              R"({"type":"system","subtype":"other"})", R"({"type":"system"})",
                              R"({"type":"Result"})", R"({"type":"result "})", R"({"type":"assistant","message":{}})",
                              R"({"type":"user"})", R"([1,2])", R"("result")", R"({"type":5})", R"({})"}) {
    SCOPED_TRACE(nothing);
    EXPECT_TRUE(translate(Json::parse(nothing)).empty());
  }
}

TEST(ParseVersion, NumbersUpToTheFirstNonNumber) {
  struct Case {
    const char* text;
    Version want;
  };
  // Parts are split at dots and reading stops at the first one that is not wholly a number. In
  // "1.0.0-beta.2" the third part is "0-beta", so {1, 0} remains; in "1..2" the empty second part
  // ends it at {1}. A leading plus is accepted, a minus is not. The largest 64-bit value still
  // fits, and one more overflows and ends the reading like any other non-number.
  const Case cases[] = {
      {"2.0.14", {2, 0, 14}},  {"1.0.0-beta.2", {1, 0}}, {"1..2", {1}},          {"", {}},
      {"v1.2", {}},            {"+3.4", {3, 4}},          {"-1.2", {}},          {"1.+", {1}},
      {"18446744073709551615.1", {18446744073709551615ull, 1}}, {"18446744073709551616", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remote::claude::parse_version(c.text), c.want);
  }
}

// A program that prints `output` for --version and appends a line to `log` each time it runs.
fs::path version_script(const fs::path& path, const std::string& output, const fs::path& log,
                        const std::string& extra = "") {
  // The log path and the output stand inside single quotes in the script, so neither may contain
  // one. The extra text comes before the printing, which lets a trap set there act after the
  // version is out.
  qvtest::write_file(path, "#!/bin/sh\necho run >> '" + log.string() + "'\n" + extra + "printf '%s\\n' '" + output + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

size_t runs(const fs::path& log) {
  std::string text = qvtest::read_text(log);
  // Each run adds exactly one line, so the newlines in the log count the runs.
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CliVersion, ReadsTheFirstNumericWordAndCachesPerModificationTime) {
  qvtest::TempDir dir;
  struct Case {
    const char* name;
    std::string output;
    std::string extra;
    std::optional<Version> want;
  };
  // A word has to begin with a digit to count: "Claude 3.4.5" gives 3.4.5, but "v3.4.5" gives
  // nothing. The trap makes the program exit with 1 after printing, and the version still stands.
  const Case cases[] = {
      {"word then number", "Claude 3.4.5", "", Version{3, 4, 5}},
      {"letter glued to number", "v3.4.5", "", std::nullopt},
      {"exit status ignored", "3.4", "trap 'exit 1' EXIT\n", Version{3, 4}},
      {"nothing numeric", "hello", "", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own log and its own program path, so an answer cached for one case cannot
    // serve another.
    fs::path log = dir.path() / ("log" + std::to_string(i));
    fs::path p = version_script(dir.path() / ("prog" + std::to_string(i++)), c.output, log, c.extra);
    EXPECT_EQ(remote::claude::cli_version(p), c.want);
    // The rows without a version pass through here too, so the lack of an answer is cached like an
    // answer.
    EXPECT_EQ(remote::claude::cli_version(p), c.want);
    EXPECT_EQ(runs(log), 1u) << "the second answer comes from the cache";
  }

  fs::path log = dir.path() / "touched.log";
  fs::path p = version_script(dir.path() / "touched", "1.0", log);
  EXPECT_EQ(remote::claude::cli_version(p), (Version{1, 0}));
  version_script(p, "1.1", log);
  // The access time is set to now and the modification time to a fixed moment far from it. Without
  // this, both writes could fall within the same timestamp and the old answer would rightly be
  // served.
  struct timespec times[2] = {{0, UTIME_NOW}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  EXPECT_EQ(remote::claude::cli_version(p), (Version{1, 1})) << "a changed file is asked again";
  EXPECT_EQ(runs(log), 2u);

  // Once the file is gone the cached 1.1 must not be returned, and nothing is run, so the count
  // stays at 2.
  fs::remove(p);
  EXPECT_EQ(remote::claude::cli_version(p), std::nullopt);
  EXPECT_EQ(remote::claude::cli_version(p), std::nullopt);
  EXPECT_EQ(runs(log), 2u);
}

// All programs made through one Tree share one log, so runs(log) is a total over them. The log is
// declared after home because its initialiser uses home, and members are initialised in the order
// of declaration.
struct Tree {
  qvtest::TempHome home;
  fs::path log = home.make_dir("logs") / "runs.log";

  fs::path prog(const fs::path& dir, const std::string& name, const std::string& version) {
    fs::create_directories(dir);
    return version_script(dir / name, version, log);
  }
};

TEST(PickNewest, NewestKnownVersionWinsOnceEachRealFile) {
  Tree t;
  fs::path a = t.home.make_dir("a"), b = t.home.make_dir("b"), c = t.home.make_dir("c");
  t.prog(a, "claude", "1.2.0");
  t.prog(b, "claude", "1.10.0");
  // The link in c leads to the file in a, so the two paths are one candidate.
  fs::create_symlink(a / "claude", c / "claude");
  // As numbers 10 is more than 2, so 1.10.0 wins; compared as text, 1.2.0 would.
  EXPECT_EQ(remote::claude::pick_newest({a / "claude", c / "claude", b / "claude"}, std::nullopt), b / "claude")
      << "numbers, not texts, are compared";
  EXPECT_EQ(runs(t.log), 2u) << "the link to a seen file is not asked again";

  std::vector<fs::path> asked;
  auto fixed = [&](std::map<fs::path, Version> versions) {
    return [&asked, versions](const fs::path& p) -> std::optional<Version> {
      asked.push_back(p);
      auto it = versions.find(p);
      return it == versions.end() ? std::nullopt : std::optional<Version>(it->second);
    };
  };
  struct Case {
    const char* name;
    std::map<fs::path, Version> versions;
    std::optional<remote::claude::ExtensionCandidate> ext;
    fs::path want;
  };
  fs::path x = "/ext/claude";
  // Versions compare part by part, and with an equal start the longer one is newer, so {1, 2, 0}
  // beats {1, 2}. The extension must be strictly newer than the best program, yet wins even with
  // an empty version when no program has one. Without any version or extension, the first usable
  // path is taken.
  const Case cases[] = {
      {"1.2.0 beats 1.2", {{a / "claude", {1, 2}}, {b / "claude", {1, 2, 0}}}, std::nullopt, b / "claude"},
      {"tie keeps the earlier", {{a / "claude", {2}}, {b / "claude", {2}}}, std::nullopt, a / "claude"},
      {"no version: first usable", {}, std::nullopt, a / "claude"},
      {"equal extension is not taken", {{a / "claude", {2, 1, 0}}}, remote::claude::ExtensionCandidate{x, {2, 1, 0}},
       a / "claude"},
      {"newer extension is taken", {{a / "claude", {2, 0, 9}}}, remote::claude::ExtensionCandidate{x, {2, 1, 0}}, x},
      {"extension beats unversioned", {}, remote::claude::ExtensionCandidate{x, {}}, x},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The list also holds a missing path and the folder a itself; neither may be chosen or stop
    // the search.
    EXPECT_EQ(remote::claude::pick_newest({a / "claude", c / "claude", t.home.path() / "missing", a, b / "claude"},
                                          cs.ext, fixed(cs.versions)),
              cs.want);
  }
  // With no usable file and no extension there is no answer, rather than an unusable path.
  EXPECT_EQ(remote::claude::pick_newest({t.home.path() / "missing", a}, std::nullopt), std::nullopt);
}

TEST(FindClaude, OverridePathInstallFoldersAndExtensions) {
  Tree t;
  fs::path p1 = t.home.make_dir("p1"), p2 = t.home.make_dir("p2");
  // The double colon leaves an empty entry, which a shell takes as the current folder, and
  // "relative" depends on that folder too.
  qvtest::ScopedEnv path("PATH", p1.string() + "::relative:" + p2.string());
  // The override variables are cleared so that the settings of whoever runs the tests cannot
  // decide the result.
  qvtest::ScopedEnv over("QUORVANE_CLAUDE_BIN", std::nullopt);
  qvtest::ScopedEnv codex_over("QUORVANE_CODEX_BIN", std::nullopt);

  // No claude program exists in either folder yet, so this list holds possible paths in PATH
  // order; whether a file is there is settled later.
  auto cands = remote::claude::path_candidates("claude");
  EXPECT_EQ(cands, (std::vector<fs::path>{p1 / "claude", p2 / "claude"}))
      << "empty and relative PATH entries are never candidates";

  // A copy in the daemon's working folder is never chosen through an empty PATH entry.
  qvtest::TempDir work;
  t.prog(work.path(), "claude", "9.9.9");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // other checks and before the temporary folder is removed.
  fs::path old_cwd = fs::current_path();
  fs::current_path(work.path());
  t.prog(p2, "claude", "2.0.9");
  // Version 9.9.9 would win if the working folder were searched, so the answer 2.0.9 proves it was
  // not.
  EXPECT_EQ(remote::claude::find_claude(), p2 / "claude");
  fs::current_path(old_cwd);

  t.prog(t.home.path() / ".local/bin", "claude", "2.1.0");
  // 2.1.0 in an install folder beats 2.0.9 on PATH: both places are compared by version, and PATH
  // has no precedence.
  EXPECT_EQ(remote::claude::find_claude(), t.home.path() / ".local/bin/claude");

  fs::path ext = t.home.path() / ".vscode/extensions/anthropic.claude-code-2.1.1-linux-x64/resources/native-binary";
  fs::create_directories(ext);
  // The file is plain text that prints no version, so 2.1.1 can only come from the name of the
  // extension folder.
  qvtest::write_file(ext / "claude", "not run\n");
  EXPECT_EQ(remote::claude::find_claude(), ext / "claude") << "a strictly newer extension build wins";

  // 0.1 is older than every other copy, so only the override can make it the answer.
  fs::path named = t.prog(t.home.make_dir("named"), "my-claude", "0.1");
  {
    qvtest::ScopedEnv set("QUORVANE_CLAUDE_BIN", named.string());
    EXPECT_EQ(remote::claude::find_claude(), named);
  }
  {
    qvtest::ScopedEnv set("QUORVANE_CLAUDE_BIN", t.home.path().string());
    EXPECT_EQ(remote::claude::find_claude(), ext / "claude") << "a folder as override is ignored";
  }

  EXPECT_EQ(remote::agent::find("codex"), std::nullopt);
  t.prog(t.home.path() / ".opencode/bin", "codex", "0.5");
  // The copy on PATH is the older one, so 0.5 from the installer folder is expected until the
  // override below names 0.4.
  t.prog(p1, "codex", "0.4");
  EXPECT_EQ(remote::agent::find("codex"), t.home.path() / ".opencode/bin/codex");
  {
    qvtest::ScopedEnv set("QUORVANE_CODEX_BIN", (p1 / "codex").string());
    EXPECT_EQ(remote::agent::find("codex"), p1 / "codex") << "the override wins over a newer copy";
  }
  {
    // An override that names no existing file is ignored and the normal search goes on, instead of
    // ending with no answer.
    qvtest::ScopedEnv set("QUORVANE_CODEX_BIN", (p1 / "nothing").string());
    EXPECT_EQ(remote::agent::find("codex"), t.home.path() / ".opencode/bin/codex");
  }
}

// The agent programs' own names, override variables and installer folders, as users know them.
TEST(FindClaude, EachAgentsOverrideAndInstallerFolder) {
  Tree t;
  const fs::path h = t.home.path();
  // PATH points at a folder that does not exist, so programs can come only from install folders or
  // an override.
  qvtest::ScopedEnv path("PATH", std::string("/nonexistent"));
  // The order is part of the check, because between equal versions the earlier candidate is kept.
  EXPECT_EQ(remote::claude::install_dirs(h),
            (std::vector<fs::path>{h / ".local/bin", h / ".claude/local", h / ".npm-global/bin", h / ".bun/bin",
                                   "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  {
    qvtest::ScopedEnv over("QUORVANE_CLAUDE_BIN", std::nullopt);
    t.prog(h / ".claude/local", "claude", "1.0");
    EXPECT_EQ(remote::claude::find_claude(), h / ".claude/local/claude");
  }
  t.prog(h / ".opencode/bin", "opencode", "0.1");
  struct Case {
    const char* program;
    const char* variable;
  } cases[] = {{"claude", "QUORVANE_CLAUDE_BIN"}, {"codex", "QUORVANE_CODEX_BIN"}, {"opencode", "QUORVANE_OPENCODE_BIN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // 0.0.1 is older than the claude 1.0 and opencode 0.1 installed above, so finding it proves
    // that the variable for that program was read.
    fs::path chosen = t.prog(t.home.make_dir(std::string("chosen-") + c.program), c.program, "0.0.1");
    qvtest::ScopedEnv over(c.variable, chosen.string());
    // Claude has its own search function, while the others go through the general one. The
    // string_view makes == compare the characters; two const char pointers would be compared by
    // address.
    auto found = std::string_view(c.program) == "claude" ? remote::claude::find_claude() : remote::agent::find(c.program);
    EXPECT_EQ(found, chosen);
  }
  qvtest::ScopedEnv none("QUORVANE_OPENCODE_BIN", std::nullopt);
  // The override from the loop ended with its scope, so the copy in the installer folder is found
  // again.
  EXPECT_EQ(remote::agent::find("opencode"), h / ".opencode/bin/opencode");
}

// kind_of never fails: no kind or an unknown one falls back to Claude. startable is the strict
// check, matching the kind exactly, so the display name "Codex" is turned down although "codex" is
// a known kind.
TEST(AgentKinds, NamesAndTheKindsAStartAccepts) {
  EXPECT_EQ(remote::agent::kind_of(std::nullopt).program, "claude");
  EXPECT_EQ(remote::agent::kind_of(std::string("codex")).display, "Codex");
  EXPECT_EQ(remote::agent::kind_of(std::string("opencode")).display, "OpenCode");
  EXPECT_EQ(remote::agent::kind_of(std::string("other")).kind, "claude-code");
  EXPECT_TRUE(remote::agent::startable("claude-code"));
  EXPECT_FALSE(remote::agent::startable("Codex"));
}

}  // namespace
