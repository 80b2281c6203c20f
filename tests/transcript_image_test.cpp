// Images named by relayed transcript events, read back from the exact line that holds them.
#include "bin/quorvane-sync/remote/transcript_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "support/remote_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::transcripts::ImageLimits;
using remote::transcripts::parse_image_ref;
using remote::transcripts::read_image;

// These texts are compared in full, since they are what a caller gets to tell one refusal from
// another.
constexpr const char* NOT_A_REF = "not an image reference";
constexpr const char* GONE = "the image is no longer in this chat's transcript";
constexpr const char* NOT_SHOWABLE = "this kind of image cannot be shown on the web";
constexpr const char* TOO_LARGE = "the image is too large to show on the web";

// An image content block as transcripts store it, with the data given as base64 text.
qv::Json image(const std::string& media, const std::string& data) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}};
}

// A null uuid leaves the member out, and the line is then named by its offset instead.
qv::Json user_line(qv::Json content, const char* uuid) {
  qv::Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  if (uuid) line["uuid"] = uuid;
  return line;
}

// A transcript written line by line, remembering where each line starts.
struct Transcript {
  std::string text;
  std::vector<uint64_t> starts;
  // Returns the offset at which the line begins, which is the length of the text before it is
  // added. Every line written here ends in a line break.
  uint64_t add(const qv::Json& line) {
    starts.push_back(text.size());
    text += json::compact(line) + "\n";
    return starts.back();
  }
};

// Every image reference that the line parser hands out for the line at `offset`.
std::vector<std::string> refs_of(const qv::Json& line, uint64_t offset) {
  std::vector<std::string> out;
  // The offset is passed on because the references contain it. Events without images are skipped.
  for (const auto& e : remote::transcripts::parse_line(line, offset).events) {
    auto it = e.payload.find("images");
    if (it == e.payload.end()) continue;
    for (const auto& img : *it) out.push_back(img["ref"].get<std::string>());
  }
  return out;
}

// Puts success and failure into one string, such as "image/png AAAA" or the error text, so that
// one table column can hold either.
std::string outcome(const qv::Result<remote::transcripts::Image>& r) {
  if (!r.ok()) return r.error().message();
  return r->media_type + " " + r->data;
}

TEST(TranscriptImageRef, FieldsAndRefusals) {
  // Fields may come in any order after the line key, and one leading plus is accepted. A repeated
  // field takes its last value, so "k~o1~b2~o10" means offset 10. The largest unsigned 64-bit
  // number is valid, and the number one above it is refused rather than wrapped round to 0.
  struct Case {
    const char* ref;
    bool valid;
    // The refused rows leave these at their defaults, which are not looked at for them.
    uint64_t offset = 0, block = 0;
    std::optional<uint64_t> item = std::nullopt;
  } cases[] = {
      {"k~o10~b2", true, 10, 2},
      {"k~b2~o10", true, 10, 2},
      {"k~o+10~b2", true, 10, 2},
      {"k~o10~b2~c0", true, 10, 2, 0},
      {"k~c7~b+0~o0", true, 0, 0, 7},
      {"k~o1~b2~o10", true, 10, 2},
      {"k~o18446744073709551615~b2", true, UINT64_MAX, 2},
      {"k:x~y~o10~b2"},  // the line key ends at the first "~": "y" is a bad field
      {"k~o10"},
      {"k~b2"},
      {"~o10~b2"},
      {"k~o10~b2~"},
      {"k~o10~~b2"},
      {"k~o-1~b2"},
      {"k~o10~b2~x1"},
      {"k~O10~b2"},
      {"k~o10~b"},
      {"k~o++10~b2"},
      {"k~o+~b2"},
      {"k~o1 0~b2"},
      {"k~o0x1~b2"},
      {"k~o18446744073709551616~b2"},
      {"k~\xc3\xa9" "1~o10~b2"},
      {"k"},
      {""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto ref = parse_image_ref(c.ref);
    ASSERT_EQ(ref.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(ref->line_key, "k");
      EXPECT_EQ(ref->offset, c.offset);
      EXPECT_EQ(ref->block, c.block);
      EXPECT_EQ(ref->item, c.item);
    } else {
      // A missing file would give the "no longer in this chat's transcript" text, so getting this
      // one shows that the reference was checked first.
      EXPECT_EQ(outcome(read_image("/nonexistent", c.ref)), NOT_A_REF) << "refused before any file is read";
    }
  }
  EXPECT_EQ(parse_image_ref("k:x~o1~b2").value().line_key, "k:x");
}

TEST(TranscriptImage, ReadsTheNamedBlockOfTheNamedLine) {
  qvtest::TempDir dir;
  Transcript t;
  // A line in front, so that the lines under test do not begin at offset 0.
  const qv::Json head = {{"type", "summary"}, {"summary", "a chat"}};
  t.add(head);
  const qv::Json with_uuid = user_line({{{"type", "text"}, {"text", "see"}}, image("image/png", "AAAABBBB")}, "u-1");
  const uint64_t a = t.add(with_uuid);
  // The images sit one level deeper, inside the content of a tool result, so a reference needs an
  // item number as well as a block number. The line has no uuid.
  const qv::Json tool = user_line(
      {{{"type", "tool_result"}, {"tool_use_id", "t1"},
        {"content", {{{"type", "text"}, {"text", "out"}}, image("image/gif", "R0lG"), image("image/webp", "UklG")}}}},
      nullptr);
  const uint64_t b = t.add(tool);
  const uint64_t c = t.add(user_line({image("image/tiff", "SUkq"), {{"type", "text"}, {"text", "x"}}}, "u-3"));
  const uint64_t d = t.add(user_line({{{"type", "text"}, {"text", "not an image"}}}, "u-4"));
  // An image block with no source: it is found, but there is nothing that could be shown.
  const uint64_t no_desc = t.add(user_line({{{"type", "image"}}}, "u-5"));
  // The last line has no line break.
  const qv::Json last = user_line({image("image/jpeg", "")}, "u-6");
  // Taken before the text is added, because this line bypasses add() to stay without a line break.
  const uint64_t e = t.text.size();
  t.text += json::compact(last);
  const fs::path file = dir.path() / "chat.jsonl";
  qvtest::write_file(file, t.text);

  // The references the parser hands out lead back to their images.
  EXPECT_EQ(refs_of(with_uuid, a), std::vector<std::string>{"u-1~o" + std::to_string(a) + "~b1"});
  // For a line without a uuid the offset appears twice, once as the line key and once as the
  // offset field.
  const std::string ob = "o" + std::to_string(b) + "~o" + std::to_string(b);
  EXPECT_EQ(refs_of(tool, b), (std::vector<std::string>{ob + "~b0~c1", ob + "~b0~c2"}));

  const std::string A = std::to_string(a), B = std::to_string(b);
  // The offset 9223372036854775808 is one above the largest signed 64-bit number. It still parses
  // as a reference, so the answer is that the image is gone and not that the reference is bad.
  // Empty image data is a success, with nothing after the media type.
  struct Case {
    std::string ref;
    std::string expected;
  } cases[] = {
      {"u-1~o" + A + "~b1", "image/png AAAABBBB"},
      {"u-1~b1~o+" + A, "image/png AAAABBBB"},
      {ob + "~b0~c1", "image/gif R0lG"},
      {ob + "~b0~c2", "image/webp UklG"},  // c one less than the items
      {ob + "~b0~c3", GONE},               // c equal to the items
      {ob + "~b0", GONE},                  // the tool result itself is no image
      {ob + "~b1", GONE},                  // no such block
      {"u-1~o" + A + "~b0", GONE},         // a text block
      {"u-1~o" + A + "~b1~c0", GONE},      // an image has no items
      {"u-2~o" + A + "~b1", GONE},         // another line key
      {"o" + A + "~o" + A + "~b1", GONE},  // a line with a uuid is not named by its offset
      {"u-1~o" + std::to_string(a + 1) + "~b1", GONE},  // inside a line
      {"u-1~o" + std::to_string(t.text.size()) + "~b1", GONE},      // at the end of the file
      {"u-1~o" + std::to_string(t.text.size() + 100) + "~b1", GONE},  // past it
      {"u-1~o9223372036854775808~b1", GONE},  // past any file offset
      {"u-3~o" + std::to_string(c) + "~b0", NOT_SHOWABLE},
      {"u-4~o" + std::to_string(d) + "~b0", GONE},
      {"u-5~o" + std::to_string(no_desc) + "~b0", NOT_SHOWABLE},
      {"u-6~o" + std::to_string(e) + "~b0", "image/jpeg "},  // the last line, empty data
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.ref);
    EXPECT_EQ(outcome(read_image(file, cs.ref)), cs.expected);
  }
  EXPECT_EQ(outcome(read_image(dir.path() / "missing.jsonl", "u-1~o" + A + "~b1")), GONE);
  // A folder can be opened but not read as a file, and must give the same answer as a missing
  // file.
  EXPECT_EQ(outcome(read_image(dir.path(), "u-1~o0~b1")), GONE);
  const fs::path fifo = dir.path() / "fifo.jsonl";
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(read_image(fifo, "u-1~o0~b1")), GONE) << "a FIFO never blocks the read";
}

TEST(TranscriptImage, LineWithoutUuidIsNamedByItsOffset) {
  qvtest::TempDir dir;
  // 1233 spaces and a line break fill the offsets 0 to 1233, so the image line begins at 1234.
  std::string text(1233, ' ');
  text += "\n";
  ASSERT_EQ(text.size(), 1234u);
  text += json::compact(user_line({image("image/png", "AAAA")}, nullptr)) + "\n";
  const fs::path file = dir.path() / "chat.jsonl";
  qvtest::write_file(file, text);
  EXPECT_EQ(outcome(read_image(file, "o1234~o1234~b0")), "image/png AAAA");
  // The offset is right but the key names another line, and both have to agree.
  EXPECT_EQ(outcome(read_image(file, "o1233~o1234~b0")), GONE);
}

TEST(TranscriptImage, RewrittenTranscriptNoLongerHoldsTheImage) {
  qvtest::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl";
  Transcript before;
  before.add(user_line({{{"type", "text"}, {"text", "first"}}}, "aaaaaaaa"));
  const uint64_t at = before.add(user_line({image("image/png", "QUJD")}, "bbbbbbbb"));
  qvtest::write_file(file, before.text);
  const std::string ref = "bbbbbbbb~o" + std::to_string(at) + "~b0";
  ASSERT_EQ(outcome(read_image(file, ref)), "image/png QUJD");

  // The chat was compacted: another valid line of the same length starts at that offset now.
  Transcript after;
  // "FIRST" is as long as "first", and the uuids have equal lengths too, so the second line begins
  // at the same offset as before. Only the uuid can tell that it is a different line.
  after.add(user_line({{{"type", "text"}, {"text", "FIRST"}}}, "aaaaaaaa"));
  ASSERT_EQ(after.add(user_line({image("image/png", "WFla")}, "cccccccc")), at);
  qvtest::write_file(file, after.text);
  EXPECT_EQ(outcome(read_image(file, ref)), GONE);

  // Shorter now: the offset falls inside a line.
  qvtest::write_file(file, json::compact(user_line({image("image/png", "QUJD")}, "bbbbbbbb")) + "\n" +
                               std::string(static_cast<size_t>(at), 'x') + "\n");
  // The image line is still in the file, now at offset 0. The reader looks only at the offset
  // named by the reference and does not search for the uuid.
  EXPECT_EQ(outcome(read_image(file, ref)), GONE);
}

TEST(TranscriptImage, LineAndDataLimits) {
  qvtest::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl";
  const std::string line = json::compact(user_line({image("image/png", std::string(100, 'A'))}, "u")) + "\n";
  // The line is there twice, so the file goes on after the first one and the limit, not the end of
  // the file, decides where reading stops.
  qvtest::write_file(file, line + line);
  ImageLimits limits;
  // The length includes the line break, which counts towards the limit when there is one.
  limits.line = line.size();
  EXPECT_EQ(read_image(file, "u~o0~b0", limits)->data.size(), 100u) << "a line that ends at the limit";
  limits.line = line.size() - 1;
  EXPECT_EQ(outcome(read_image(file, "u~o0~b0", limits)), GONE) << "a line cut at the limit";
  limits.line = line.size() - 1;  // the last line without its break fits exactly
  qvtest::write_file(file, line.substr(0, line.size() - 1));
  EXPECT_EQ(read_image(file, "u~o0~b0", limits)->data.size(), 100u);

  // The data limit, at its real size.
  const size_t cap = ImageLimits{}.data;
  ASSERT_EQ(cap, 12582912u);
  // The limit is 12 MiB, 12 * 1024 * 1024 = 12582912, counted in base64 characters as stored. Data
  // of exactly that length passes and one character more is refused, while both lines stay well
  // below the line limit.
  for (size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    qvtest::write_file(file, json::compact(user_line({image("image/png", std::string(size, 'A'))}, "u")) + "\n");
    auto r = read_image(file, "u~o0~b0");
    if (size == cap) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->data.size(), cap);
    } else {
      EXPECT_EQ(outcome(r), TOO_LARGE);
    }
  }
  // 64 MiB for a line, which leaves plenty of room around the largest allowed image data.
  EXPECT_EQ(ImageLimits{}.line, size_t{64} << 20);
}

TEST(TranscriptImage, OnlyTheOneLineOfALargeSparseTranscriptIsRead) {
  qvtest::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl";
  const uint64_t at = uint64_t{5} << 30;  // past 4 GiB: offsets are 64-bit throughout
  const std::string line = json::compact(user_line({image("image/webp", "UklGRg==")}, "far")) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Writes a single line break just before the image line, so that the offset is the start of a
  // line. Everything before it is a hole that was never written.
  ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(at - 1)), 1);
  ASSERT_EQ(::pwrite(fd, line.data(), line.size(), static_cast<off_t>(at)), static_cast<ssize_t>(line.size()));
  ::close(fd);
  const std::string off = std::to_string(at);
  EXPECT_EQ(outcome(read_image(file, "far~o" + off + "~b0")), "image/webp UklGRg==");
  // This offset lies in the hole, far from any line that was written.
  EXPECT_EQ(outcome(read_image(file, "far~o1024~b0")), GONE) << "the hole reads as NUL bytes, no JSON";
}

// The image command through the host: the transcript found under the agent home, its folder
// shared, and the image uploaded to the service as the transcript stores it.
TEST(TranscriptImage, FetchCommandUploadsTheImage) {
  qvtest::TempHome home;
  qvtest::RemoteService svc;
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", "tok-1"};
  const fs::path repo = home.make_dir("repo");
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  Transcript t;
  // The working folder in this line ties the chat to the repository, which decides whether its
  // images may be fetched.
  t.add({{"type", "user"}, {"cwd", repo.string()}, {"uuid", "h"}, {"message", {{"content", "hello"}}}});
  // 24 base64 characters without padding, which stand for 24 / 4 * 3 = 18 bytes.
  const std::string data = "iVBORw0KGgoAAAANSUhEUgAA";
  const uint64_t at = t.add(user_line({{{"type", "text"}, {"text", "look"}}, image("image/png", data)}, "line-2"));
  qvtest::write_file(home.path() / ".claude" / "projects" / "-repo" / (id + ".jsonl"), t.text);

  remote::host::Setup s;
  s.base = svc.url();
  s.machine_id = "m-1";
  s.host_instance = "hi-1";
  s.agent_home = home.path();
  s.mcp_dir = home.path() / ".quorvane" / "remote-mcp";
  s.remembered_path = home.path() / ".quorvane" / "remote-sessions.json";
  // Captured by reference in the hook below, so the test can share the folder later without
  // building a new host. It is declared before the host and so outlives it.
  std::vector<fs::path> shared;
  s.hooks.enabled = [] { return true; };
  s.hooks.registered_repos = [&shared] { return shared; };
  s.hooks.find_claude = [] { return std::optional<fs::path>(); };
  s.hooks.sync_repos = [](const std::vector<fs::path>&) {};
  s.hooks.turn_off = []() -> qv::Result<void> { return {}; };
  // Commands are handed to apply() directly, so the test does without the uplink.
  s.start_uplink = false;
  auto host = remote::host::Host::create(s);

  remote::host::Command cmd;
  cmd.id = "c-1";
  cmd.type = "image.fetch";
  cmd.session_id = id;
  const std::string ref = "line-2~o" + std::to_string(at) + "~b1";
  cmd.payload = {{"ref", ref}};

  // No folder is shared yet. The refusal has to come before any upload, which the empty list of
  // posts confirms.
  auto refused = host->apply(cmd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "this chat's folder is not shared with Quorvane");
  EXPECT_TRUE(svc.image_posts().empty());

  // The same command on the same host now succeeds, so the shared folders are asked for anew with
  // each command.
  shared = {repo};
  auto done = host->apply(cmd);
  ASSERT_TRUE(done.ok()) << done.error().message();
  // The size reported is that of the decoded image, not of the base64 text that is sent.
  EXPECT_EQ(json::compact(*done), R"({"bytes":18})");
  auto posts = svc.image_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v1/remote/images");
  EXPECT_EQ(posts[0].json(),
            (qv::Json{{"data", data}, {"media_type", "image/png"}, {"ref", ref}, {"session_id", id}}));

  // Offset 0 holds the first line, whose uuid is "h" and which has no image.
  cmd.payload = {{"ref", "line-2~o0~b1"}};
  EXPECT_EQ(host->apply(cmd).error().message(), GONE) << "the reader's text reaches the web unchanged";
  svc.refuse_images({500});
  cmd.payload = {{"ref", ref}};
  auto failed = host->apply(cmd);
  ASSERT_FALSE(failed.ok());
  // Only the start of the message is fixed; rfind with position 0 tests for a prefix, and the rest
  // may describe the cause.
  EXPECT_EQ(failed.error().message().rfind("the image could not be uploaded: ", 0), 0u) << failed.error().message();
}

}  // namespace
