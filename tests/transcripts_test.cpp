// Transcript lines as the web sees them, and the lookups of a chat's transcript and folder.
#include "bin/quorvane-sync/remote/transcripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using remote::transcripts::allowed;
using remote::transcripts::find_transcript;
using remote::transcripts::image_ref;
using remote::transcripts::is_machine_text;
using remote::transcripts::parse_line;
using remote::transcripts::read_head;
using remote::transcripts::session_id_of;

qv::Json parse(const char* text) { return qv::Json::parse(text); }

// The default data is 10 base64 characters. Tests that check a computed size pass their own data,
// so this default matters mainly for being accepted as an image.
qv::Json image(const std::string& media = "image/png", const std::string& data = "AAAABBBBCC") {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}};
}

// Content may be a plain string or an array of blocks. With no uuid the field is left out
// entirely, which makes parse_line build the event key from the line's byte offset instead.
qv::Json user(qv::Json content, const char* uuid = nullptr) {
  qv::Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  if (uuid) line["uuid"] = uuid;
  return line;
}

// Joins the events as "kind@key " in order, each with a trailing space, so the expected strings
// end in a space too. A line without events gives the empty string. One comparison thus checks the
// number, order, kinds and keys of the events.
std::string keys_of(const remote::transcripts::ParsedLine& p) {
  std::string out;
  for (const auto& e : p.events) out += std::string(e.kind) + "@" + e.key + " ";
  return out;
}

TEST(TranscriptLine, DetailsAndLinesWithoutEvents) {
  EXPECT_TRUE(parse_line(parse("[1,2]"), 0).events.empty());
  EXPECT_FALSE(parse_line(parse("[1,2]"), 0).cwd);
  auto system = parse_line(parse(R"({"type":"system","cwd":"/r","gitBranch":"main"})"), 0);
  EXPECT_TRUE(system.events.empty());
  EXPECT_EQ(system.cwd.value_or(""), "/r");
  EXPECT_EQ(system.git_branch.value_or(""), "main");
  // An empty cwd counts as absent, so callers need not tell an empty folder from a missing one.
  EXPECT_FALSE(parse_line(parse(R"({"type":"system","cwd":""})"), 0).cwd);
  // An empty customTitle falls through to title. If both are empty there is no title at all,
  // rather than an empty one.
  EXPECT_EQ(parse_line(parse(R"({"type":"custom-title","customTitle":"","title":"T"})"), 0).title,
            "T");
  EXPECT_FALSE(parse_line(parse(R"({"type":"custom-title","customTitle":"","title":""})"), 0).title);
  EXPECT_EQ(parse_line(parse(R"({"type":"summary","summary":"S"})"), 0).title, "S");
  EXPECT_EQ(parse_line(parse(R"({"type":"ai-title","aiTitle":"A"})"), 0).title, "A");
  auto side = user("hello");
  side["isSidechain"] = true;
  EXPECT_TRUE(parse_line(side, 0).events.empty());
  side["isSidechain"] = "true";
  EXPECT_EQ(parse_line(side, 0).events.size(), 1u) << "only the JSON value true counts";
}

// A key is "t:", then the line's uuid or "o" plus its offset, then the index of the content block.
// For "hi" at offset 5120 without a uuid this gives t:o5120:0.
TEST(TranscriptLine, EventsKeysAndImages) {
  struct Case {
    const char* name;
    qv::Json line;
    uint64_t offset;
    std::string keys;
  };
  // The index counts every block, including those that yield no event. In "assistant blocks" the
  // thinking block (0) and the blank text (1) are dropped, so the text keeps index 2 and the tool
  // call index 3. Images before a text join that text's event, so two images and a text give one
  // event with index 2. Plain string content makes an event for a user line but none for an
  // assistant line.
  const Case cases[] = {
      {"plain string without uuid", user("hi"), 5120, "message.user@t:o5120:0 "},
      {"image then text", user({image(), {{"type", "text"}, {"text", "look"}}}, "u1"), 0,
       "message.user@t:u1:1 "},
      {"image alone", user({image()}, "u1"), 0, "message.user@t:u1:0 "},
      {"two images then text", user({image(), image(), {{"type", "text"}, {"text", "x"}}}, "u"), 0,
       "message.user@t:u:2 "},
      {"machine text skipped",
       user({{{"type", "text"}, {"text", "  <system-reminder>x"}}, {{"type", "text"}, {"text", "ok"}}},
            "u"),
       0, "message.user@t:u:1 "},
      {"tool result", user({{{"type", "tool_result"}, {"tool_use_id", "t1"}}}, "u"), 0,
       "tool.result@t:u:0 "},
      {"assistant blocks",
       {{"type", "assistant"},
        {"uuid", "a"},
        {"message",
         {{"model", "m1"},
          {"content",
           {{{"type", "thinking"}, {"thinking", "..."}},
            {{"type", "text"}, {"text", " \n "}},
            {{"type", "text"}, {"text", " hi "}},
            {{"type", "tool_use"}}}}}}},
       0, "message.assistant@t:a:2 tool.call@t:a:3 "},
      {"assistant string content", {{"type", "assistant"}, {"message", {{"content", "x"}}}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_line(c.line, c.offset);
    EXPECT_EQ(keys_of(parsed), c.keys);
    for (const auto& e : parsed.events) EXPECT_EQ(e.offset, c.offset);
  }

  // The images go to the first text after them and are not repeated on the second. A ref joins the
  // line's id, its offset and the image's block index with "~", so the second image of line "u" at
  // offset 0 is u~o0~b1.
  auto two = parse_line(user({image(), image(), {{"type", "text"}, {"text", "x"}},
                              {{"type", "text"}, {"text", "y"}}}, "u"), 0);
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(two.events[0].payload["images"].size(), 2u);
  EXPECT_EQ(two.events[0].payload["images"][1]["ref"], "u~o0~b1");
  EXPECT_FALSE(two.events[1].payload.contains("images"));

  // A message of images alone still makes an event, with an empty text, so that its images have
  // something to hang on.
  auto alone = parse_line(user({image()}, "u"), 0);
  EXPECT_EQ(alone.events[0].payload["text"], "");

  // Without a uuid the offset stands in for the id as well, hence o1200 twice in the ref. An image
  // inside a tool result adds its place in the result's own content: block 1 of the message, item
  // 1 of the result, so b1~c1. The string "yes" is not the JSON value true, so is_error becomes
  // false.
  auto result = parse_line(
      user({{{"type", "text"}, {"text", "see"}},
            {{"type", "tool_result"}, {"tool_use_id", 7}, {"is_error", "yes"},
             {"content", {{{"type", "text"}, {"text", "out"}}, image("image/jpeg")}}}}),
      1200);
  ASSERT_EQ(result.events.size(), 2u);
  const auto& r = result.events[1].payload;
  EXPECT_EQ(r["tool_use_id"], 7) << "ids keep their JSON type";
  EXPECT_EQ(r["is_error"], false);
  EXPECT_EQ(r["content"], "out");
  EXPECT_EQ(r["images"][0]["ref"], "o1200~o1200~b1~c1");
  EXPECT_EQ(r["images"][0]["media_type"], "image/jpeg");

  // Missing fields of a tool call appear as null instead of being left out. The comparison covers
  // the whole payload, so an added or dropped key fails here.
  auto call = parse_line(parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})"), 0);
  EXPECT_EQ(call.events[0].payload, (qv::Json{{"input", nullptr}, {"name", nullptr}, {"tool_use_id", nullptr}}));
  auto empty_result = parse_line(user({{{"type", "tool_result"}}}), 0);
  EXPECT_EQ(empty_result.events[0].payload["content"], "");
}

TEST(TranscriptLine, TimeClipAndModel) {
  auto line = parse(R"({"type":"assistant","timestamp":"2026-01-02T03:04:05.678912Z",
                        "message":{"model":"m","content":[{"type":"text","text":"t"}]}})");
  // The time is in milliseconds since the epoch and extra digits are cut, not rounded: .678912 s
  // gives 678, where rounding would give 679.
  auto parsed = parse_line(line, 3);
  ASSERT_EQ(parsed.events.size(), 1u);
  EXPECT_EQ(parsed.events[0].at, 1767323045678);
  EXPECT_EQ(parsed.events[0].payload["model"], "m");
  // An unreadable timestamp leaves the time unset but keeps the event.
  line["timestamp"] = "yesterday";
  EXPECT_FALSE(parse_line(line, 3).events[0].at);
  // The zone offset is applied: 04:04:05+01:00 is 03:04:05 UTC, the same second as above with no
  // fraction.
  line["timestamp"] = "2026-01-02T04:04:05+01:00";
  EXPECT_EQ(parse_line(line, 3).events[0].at, 1767323045000);

  // The text is cut after 16384 characters and a note tells how many were dropped: 20000 - 16384 =
  // 3616.
  std::string long_text(20000, 'x');
  auto clipped = parse_line(user(long_text), 0);
  const auto& text = clipped.events[0].payload["text"].get_ref<const std::string&>();
  EXPECT_TRUE(text.starts_with(std::string(16384, 'x')));
  EXPECT_NE(text.find("3616 more characters"), std::string::npos);
}

TEST(TranscriptLine, MachineTextImagesAndSessionIds) {
  const std::string caveat =
      "Caveat: The messages below were generated by the user while running local commands";
  EXPECT_EQ(caveat.size(), 82u);
  // Leading whitespace, including the ideographic space U+3000, is skipped before the prefix is
  // compared, and blank text counts as machine text. The match is case-sensitive, needs the tag's
  // closing bracket and holds only at the start, so a tag after "hello" does not count.
  struct { std::string text; bool machine; } texts[] = {
      {"", true}, {" \n\t", true}, {"\u3000<system-reminder>x", true}, {"<command-name>/x", true},
      {"<local-command-stdout>", true}, {caveat + ". DO NOT", true}, {"<system-reminder", false},
      {"hello <system-reminder>", false}, {"caveat: the messages", false}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(is_machine_text(t.text), t.machine);
  }

  // The size is worked out from whole groups of four base64 characters, three bytes each: 10
  // characters hold 2 groups, so 6 bytes, and "abc" holds none, so 0.
  EXPECT_EQ((*image_ref("k", 1, 2, std::nullopt, image("image/webp", "0123456789")))["bytes"], 6);
  EXPECT_EQ((*image_ref("k", 1, 2, std::nullopt, image("image/gif", "abc")))["bytes"], 0);
  EXPECT_FALSE(image_ref("k", 1, 2, std::nullopt, image("image/svg+xml")));
  qv::Json url = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x"}}}};
  EXPECT_FALSE(image_ref("k", 1, 2, std::nullopt, url));
  // An image of a type that is not accepted gives no ref, and with nothing else in the message
  // there is no event either.
  EXPECT_FALSE(parse_line(user({image("image/svg+xml")}), 0).events.size());

  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(session_id_of("/p/" + id + ".jsonl"), id) << "kept as written";
  EXPECT_EQ(session_id_of("/p/{" + id + "}.jsonl"), "{" + id + "}");
  EXPECT_FALSE(session_id_of("/p/" + id + ".bak.jsonl"));
  EXPECT_FALSE(session_id_of("/p/notes.jsonl"));
  // The form of 32 hex digits without hyphens is an id as well. Whatever form is accepted, the
  // result is the file name's text before .jsonl, not a normalised id.
  std::string simple = id;
  std::erase(simple, '-');
  EXPECT_EQ(session_id_of("/p/" + simple + ".jsonl"), simple);
  EXPECT_EQ(session_id_of("/p/urn:uuid:" + id + ".jsonl"), "urn:uuid:" + id);
  EXPECT_FALSE(session_id_of("/p/urn:uuid:" + simple + ".jsonl")) << "the URN form is hyphenated";
  EXPECT_FALSE(session_id_of("/"));
}

class TranscriptLookup : public ::testing::Test {
 protected:
  qvtest::TempDir home{"qv-transcripts-"};
  fs::path projects() { return home.path() / ".claude" / "projects"; }
  // Creates the parent folders first and writes in binary mode, so that line ends and invalid
  // bytes reach the file exactly as given.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(TranscriptLookup, FindsTheRegularFileOfTheId) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_FALSE(find_transcript(home.path(), id)) << "no .claude folder";
  fs::create_directories(projects() / "dir-only" / (id + ".jsonl"));
  EXPECT_FALSE(find_transcript(home.path(), id)) << "a folder of that name is no transcript";
  write(projects() / "proj" / (id + ".jsonl"), "{}\n");
  EXPECT_EQ(find_transcript(home.path(), id), projects() / "proj" / (id + ".jsonl"));
}

TEST_F(TranscriptLookup, AllowedFolders) {
  fs::path r = home.path() / "r";
  fs::create_directories(r / "app" / "src");
  fs::create_directories(r / "other");
  fs::create_directories(r / "application");
  fs::create_symlink(r / "app", home.path() / "link");
  // A folder passes if it lies inside a root or is an ancestor of one, so r passes for the root
  // r/app. The comparison goes by whole path components: r/application merely shares leading
  // letters with r/app. Links are resolved on both sides, and an empty list of roots allows
  // nothing.
  struct { fs::path cwd; std::vector<fs::path> roots; bool ok; } cases[] = {
      {r / "app" / "src", {r / "app"}, true},
      {r, {r / "app"}, true},
      {r / "other", {r / "app"}, false},
      {r / "application", {r / "app"}, false},
      {home.path() / "link" / "src", {r / "app"}, true},
      {r / "app", {home.path() / "link/"}, true},
      {r / "app", {}, false},
      {"/", {"/"}, true},
      // The system reads the folder up to its NUL byte, which alone would be inside the root.
      {(r / "app").string() + std::string(1, '\0') + "/../other", {r / "app"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    EXPECT_EQ(allowed(c.cwd, c.roots), c.ok);
  }
}

TEST_F(TranscriptLookup, HeadReadsOnlyWhatItNeeds) {
  fs::path t = home.path() / "t.jsonl";
  write(t, R"({"cwd":"/a","gitBranch":"b"})" "\n" R"({"type":"summary","summary":"late"})" "\n");
  auto head = read_head(t);
  EXPECT_EQ(head.cwd, "/a");
  EXPECT_FALSE(head.title) << "reading stops once folder and branch are known";

  std::string lines = R"({"type":"summary","summary":"one"})" "\r\nnot json\n";
  for (int i = 0; i < 398; ++i) lines += "{}\n";
  lines += R"({"cwd":"/late"})" "\n";
  write(t, lines);
  head = read_head(t);
  EXPECT_FALSE(head.cwd) << "line 401 is not read";
  EXPECT_EQ(head.title, "one");

  // The second line is not valid UTF-8. What was found before it is kept, and the cwd behind it is
  // not reached.
  write(t, R"({"gitBranch":"x"})" "\n\xff\xfe\n" R"({"cwd":"/c"})" "\n");
  head = read_head(t);
  EXPECT_EQ(head.git_branch, "x");
  EXPECT_FALSE(head.cwd) << "an invalid line ends the reading";

  // The first line alone is 614400 bytes of spaces, so the few lines of this file do not help: the
  // amount of data read is bounded as well as the number of lines.
  write(t, std::string(600 * 1024, ' ') + "\n" R"({"cwd":"/far"})" "\n");
  EXPECT_FALSE(read_head(t).cwd);
  EXPECT_FALSE(read_head(home.path() / "missing.jsonl").cwd);
  // A FIFO in a transcript's place has no writer: opening it to read must not wait for one.
  ASSERT_EQ(::mkfifo((home.path() / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(read_head(home.path() / "fifo.jsonl").cwd);
}

}  // namespace
