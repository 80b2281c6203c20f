// The transcript relay in-process: the scan, start positions and the offsets file as pure pieces;
// the tailer over real transcript files with a host whose uplink the test drains; forwarding with
// asks and turns; the upkeep sweeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/redact.hpp"
#include "bin/quorvane-sync/remote/relay.hpp"
#include "support/host_setup.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tr = remote::transcripts;
using remote::host::Host;
using Clock = std::chrono::system_clock;

const std::string SID_A = "0b3f8c52-1d7e-4a89-9f65-2c4d8e1a7b30";
const std::string SID_B = "5e9a2d14-7c3b-4f06-8a1e-93b7c6d5f042";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

// Sets access and modification time to the nanosecond, so that age limits can be checked exactly.
// A time of 1,500,000,000 ns is split into 1 s and 500,000,000 ns. A symbolic link would be
// changed itself, not its target.
void set_mtime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The line feed is what makes a line whole for the relay. Tests that need a half-written line
// append raw text instead.
std::string line(const qv::Json& v) { return json::compact(v) + "\n"; }

// The fixed timestamp lets a test check the event's time. Without a cwd the line says nothing
// about the chat's folder, which some tests depend on.
qv::Json user(const std::string& uuid, const qv::Json& content, const std::string& cwd = "") {
  qv::Json l = {{"type", "user"}, {"uuid", uuid}, {"message", {{"content", content}}},
                {"timestamp", "2026-01-02T03:04:05.678Z"}};
  if (!cwd.empty()) l["cwd"] = cwd;
  return l;
}

qv::Json assistant(const std::string& uuid, const qv::Json& content) {
  return {{"type", "assistant"}, {"uuid", uuid}, {"message", {{"content", content}, {"model", "m1"}}}};
}

// A host whose uplink has no thread: `drain` posts what waits into `posted`.
struct World {
  qvtest::TempHome home;
  fs::path repo = home.path() / "work" / "app";
  fs::path projects = home.path() / ".claude" / "projects" / "-work-app";
  fs::path state = home.path() / ".quorvane" / "remote-transcripts.json";
  // Atomic because the host asks for it through a hook, and one test runs the relay on a thread of
  // its own.
  std::atomic<bool> on{true};
  std::vector<qv::Json> posted;
  // Declared last and so released first: the hook and the poster given to the host capture this
  // World and use the members above.
  std::shared_ptr<Host> host;

  World() {
    fs::create_directories(repo);
    fs::create_directories(projects);
    remote::host::Setup s = qvtest::host_setup(home.path(), "http://127.0.0.1:9", {repo});
    s.hooks.enabled = [this] { return on.load(); };
    s.start_uplink = false;
    s.tuning.batch_window = 1ms;
    // Takes the place of the network post, so the address given to the setup is not contacted. The
    // default result counts as accepted, and the events leave the queue.
    s.tuning.poster = [this](const std::string&, const qv::Json& body) {
      for (auto& e : body["events"]) posted.push_back(e);
      return remote::uplink::PostResult{};
    };
    host = Host::create(std::move(s));
  }
  // Everything posted since the last call.
  std::vector<qv::Json> drain() {
    // Clearing first makes each call return only what was still queued. The loop runs until the
    // uplink reports nothing more to do, so several batches come back as one list in order.
    posted.clear();
    while (host->uplink->run_once(std::chrono::steady_clock::now())) {
    }
    return posted;
  }
  fs::path transcript(const std::string& sid) const { return projects / (sid + ".jsonl"); }
  // A transcript of a chat in the repository, its first line giving the folder and branch.
  fs::path start_chat(const std::string& sid, const std::string& rest = "") {
    // The text in `rest` goes straight after the first line, so it has to bring its own line
    // feeds. An existing transcript is overwritten.
    const fs::path p = transcript(sid);
    qvtest::write_file(p, line({{"type", "system"}, {"cwd", repo.string()}, {"gitBranch", "main"}}) + rest);
    return p;
  }
};

std::vector<std::string> types(const std::vector<qv::Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

TEST(RelayFiles, StartPositionOfANewFile) {
  qvtest::TempDir dir;
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<uint64_t> line_feeds;  // positions of the file's line feeds
    uint64_t start;
  };
  // The tail is 614,400 - 90,112 = 524,288 bytes. A larger file is entered after the first line
  // feed in that tail, so reading never begins in the middle of a line.
  const uint64_t tail_from = 614400 - tr::TAIL_BYTES;  // 90,112
  // In the third case the feed at 100 lies before the tail and is ignored. The next one is at
  // 90,122, so the start is 90,123, and the later feed at 90,132 plays no part.
  const Case cases[] = {
      {"small file from its start", 1000, {10, 500}, 0},
      {"exactly the tail size from its start", tr::TAIL_BYTES, {10}, 0},
      {"after the first line feed at or after the tail's start", 614400, {100, tail_from + 10, tail_from + 20}, tail_from + 11},
      {"a line feed right at the tail's start", 614400, {tail_from}, tail_from + 1},
      {"a line feed far past the first block", 614400, {tail_from + 300000}, tail_from + 300001},
      {"no line feed in the tail: the end", 614400, {50}, 614400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "t.jsonl";
    std::string bytes(c.size, 'x');
    for (auto at : c.line_feeds) bytes[at] = '\n';
    qvtest::write_file(p, bytes);
    EXPECT_EQ(tr::start_position(p, c.size), c.start);
  }
  // A large sparse file: only its end is read.
  const fs::path sparse = dir.path() / "sparse.jsonl";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t size = 8ull << 30;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - 6)), 0);
    // The six bytes end exactly at the file's size. The first line feed is at size - 6 and the
    // line after it begins at size - 5. The empty line at the end must not be taken instead.
    ASSERT_EQ(::pwrite(fd, "\nabc\n\n", 6, static_cast<off_t>(size - 6)), 6);
    ::close(fd);
    EXPECT_EQ(tr::start_position(sparse, size), size - 5);
  }
  // A file that cannot be read gives the tail's plain start, 600,000 - 524,288 = 75,712, and no
  // error.
  EXPECT_EQ(tr::start_position(dir.path() / "missing", 600000), 600000 - tr::TAIL_BYTES);
}

TEST(RelayFiles, CandidatesNewestFirstAndStable) {
  const auto t0 = Clock::now();
  // b and e share a time, as do a and c. Within such a pair the input order has to survive, which
  // gives d, b, e, a, c.
  std::vector<tr::Candidate> c = {{"a", t0, 1}, {"b", t0 + 1s, 1}, {"c", t0, 1}, {"d", t0 + 2s, 1}, {"e", t0 + 1s, 1}};
  tr::sort_candidates(c);
  std::vector<std::string> order;
  for (auto& x : c) order.push_back(x.path.string());
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "e", "a", "c"}));
}

TEST(RelayFiles, ScanKeepsRecentTranscriptsDirectlyInProjectFolders) {
  qvtest::TempDir dir;
  const fs::path proj = dir.path() / ".claude" / "projects" / "p";
  // The same instant dates the files and goes into the scan. A file of exactly the maximum age
  // therefore stays on the limit, however long the test takes.
  const auto now = Clock::now();
  struct Case {
    std::string name;
    Clock::duration age;
    bool kept;
  };
  const Case cases[] = {
      {SID_A + ".jsonl", 0s, true},
      {"6f1c0a3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b.jsonl", tr::MAX_AGE, true},          // exactly 30 days
      {"7a2b1c4d-3e5f-4a6b-9c8d-1e2f3a4b5c6d.jsonl", tr::MAX_AGE + 1ms, false},   // a little more
      {"8b3c2d5e-4f6a-4b7c-8d9e-2f3a4b5c6d7e.jsonl", -1h, true},                  // in the future
      {SID_B + ".json", 0s, false},
      {"not-a-uuid.jsonl", 0s, false},
      {".jsonl", 0s, false},
  };
  for (const auto& c : cases) {
    qvtest::write_file(proj / c.name, "{}\n");
    set_mtime(proj / c.name, now - c.age);
  }
  // One folder too deep and one too high. Both names are valid and both files fresh, so only their
  // place can exclude them.
  qvtest::write_file(proj / "deeper" / (SID_B + ".jsonl"), "{}\n");
  qvtest::write_file(dir.path() / ".claude" / "projects" / (SID_B + ".jsonl"), "{}\n");
  std::set<std::string> kept;
  for (const auto& c : tr::scan(dir.path(), now)) {
    kept.insert(c.path.filename().string());
    EXPECT_EQ(c.size, 3u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept.count(c.name), c.kept ? 1u : 0u);
  }
  // SID_B's transcript name is in no case above, so the total is what proves that the two
  // misplaced files were left out.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(tr::scan(dir.path() / "nothing", now).empty());
}

TEST(RelayFiles, OffsetsFileRoundTripAndBrokenForms) {
  qvtest::TempDir dir;
  const fs::path state = dir.path() / "q" / "remote-transcripts.json";
  tr::Files files;
  // Zero is a real position and has to be saved, unlike a missing offset. The next entry is the
  // largest 64-bit value, which would lose digits if it passed through a floating-point number.
  files["/h/.claude/projects/p/a.jsonl"].offset = 0;
  files["/h/p/\"quoted\"\\.jsonl"].offset = 18446744073709551615ull;
  // A lone 0xE9 byte is not valid UTF-8, which JSON text requires. The path must still come back
  // byte for byte, or its offset would not be found again.
  files[fs::path(std::string("/h/p/caf\xe9/x.jsonl"))].offset = 42;  // not UTF-8
  // Only the head is known here. With no offset there is nothing to save, so three of the four
  // entries come back.
  files["/h/p/unpositioned.jsonl"].head = tr::TranscriptHead{};
  ASSERT_TRUE(tr::save_offsets(state, files));
  const std::string text = read_text(state);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("unpositioned"), std::string::npos);
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(fs::exists(dir.path() / "q" / "remote-transcripts.json.tmp"));
  auto back = tr::load_offsets(state);
  ASSERT_EQ(back.size(), 3u);
  for (const auto& [path, f] : files) {
    if (!f.offset) continue;
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(back.count(path));
    EXPECT_EQ(back[path].offset, f.offset);
    // Heads are not stored, so a new tailer has to read them from the transcripts again.
    EXPECT_FALSE(back[path].head);
  }

  struct Case {
    const char* text;
    size_t entries;
  };
  // The file is taken whole or not at all. Text after the object, or one value that is not an
  // unsigned 64-bit integer, gives no entries, even where a good pair came first.
  // 18446744073709551616 is one more than the largest value allowed.
  const Case cases[] = {
      {" {\"/a\":1,\"/b\":2}\n", 2},
      {"{}", 0},
      {"{\"/a\":1} x", 0},
      {"{\"/a\":-1}", 0},
      {"{\"/a\":1.5}", 0},
      {"{\"/a\":\"1\"}", 0},
      {"{\"/a\":18446744073709551616}", 0},
      {"[1]", 0},
      {"", 0},
      {"{\"/a\":1,", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tr::offsets_from_text(c.text).size(), c.entries);
  }
  EXPECT_TRUE(tr::load_offsets(dir.path() / "missing.json").empty());
}

TEST(Relay, RelaysNewWholeLinesInOrderOnceAndSavesOffsets) {
  World w;
  const fs::path p = w.start_chat(SID_A);
  append(p, line(user("u1", "first question")));
  append(p, line(assistant("a1", qv::Json::array({{{"type", "text"}, {"text", "an answer"}},
                                                  {{"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}))));
  append(p, "   \n");
  append(p, "not json\n");
  append(p, line(user("u2", qv::Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "ok"}}}))));
  // The text stops inside a string. The relay must leave these bytes unread and come back to them
  // once the line feed is there.
  append(p, R"({"type":"user","uuid":"u3","message":{"content":"half)");  // no line feed yet
  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  // The blank line and the one that is not JSON give no event and do not stop the lines after
  // them.
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "message.assistant", "tool.call", "tool.result", "session.meta"}));
  EXPECT_EQ(ev[0]["key"], "t:u1:0");
  EXPECT_EQ(ev[0]["session_id"], SID_A);
  EXPECT_EQ(ev[0]["at"], 1767323045678);
  EXPECT_EQ(ev[1]["key"], "t:a1:0");
  // The key is made of the line's uuid and the block's index. Two blocks of one line share its seq
  // and differ only in that index.
  EXPECT_EQ(ev[2]["key"], "t:a1:1");
  EXPECT_EQ(ev[1]["seq"], ev[2]["seq"]);
  const std::string text = read_text(p);
  // The seq is the byte position at which the line begins. The written keys are sorted, so the
  // line opens with "message" and the search finds its first byte.
  EXPECT_EQ(ev[0]["seq"], text.find("{\"message\":{\"content\":\"first"));
  EXPECT_EQ(json::compact(ev[4]["payload"]),
            json::compact({{"cwd", w.repo.string()}, {"git_branch", "main"}, {"title", nullptr}}));
  // The key comes from a hash of the payload, so equal details have the same key and a changed
  // title gives a new one.
  EXPECT_EQ(ev[4]["key"], "m:" + text::blake3_hex(json::compact(ev[4]["payload"])).substr(0, 16));
  // Reading stopped where the half line begins. That position is both the seq of the details and
  // the saved offset, so the next pass starts with this line.
  const uint64_t before_half = text.rfind("{\"type\":\"user\",\"uuid\":\"u3\"");
  EXPECT_EQ(ev[4]["seq"], before_half);
  auto saved = tr::load_offsets(w.state);
  EXPECT_EQ(saved[p].offset, before_half);
  EXPECT_FALSE(t.dirty());

  // Nothing new: nothing sent, the offsets file left alone.
  fs::remove(w.state);
  t.pass();
  EXPECT_TRUE(w.drain().empty());
  EXPECT_FALSE(fs::exists(w.state));

  // The cut line completed, then a title line: its events, then the new details, once.
  append(p, "\"}}\n");
  append(p, line({{"type", "custom-title"}, {"customTitle", "Fix the build"}}));
  t.pass();
  ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "session.meta"}));
  EXPECT_EQ(ev[0]["payload"]["text"], "half");
  EXPECT_EQ(ev[1]["payload"]["title"], "Fix the build");
  EXPECT_EQ(ev[1]["seq"], fs::file_size(p));
  t.pass();
  EXPECT_TRUE(w.drain().empty());

  // A restart with the offsets file: no old event, the details once.
  tr::Tailer again(*w.host, w.state);
  again.pass();
  ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"session.meta"}));
  // The head gives the folder and branch on its first line, so it stops there.
  EXPECT_EQ(ev[0]["payload"]["git_branch"], "main");

  // Truncated below the offset: positioned anew from the start.
  qvtest::write_file(p, line({{"type", "system"}, {"cwd", w.repo.string()}}) + line(user("n1", "new start")));
  again.pass();
  ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user"}));
  EXPECT_EQ(ev[0]["payload"]["text"], "new start");
}

TEST(Relay, ALargeTranscriptSeenFirstIsRelayedFromItsLastPart) {
  World w;
  const fs::path p = w.start_chat(SID_A, line(user("old", "long ago")));
  // Four GiB of holes, then the chat's latest lines.
  const uint64_t hole = 4ull << 30;
  {
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Growing the file this way keeps its two first lines and adds zero bytes that take no disk
    // space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(hole)), 0);
    ::close(fd);
  }
  // The leading line feed ends the run of zero bytes at position `hole`, so reading begins at hole
  // + 1. Without it the first question would belong to one huge line.
  append(p, "\n" + line(user("recent", "latest question")) + line(user("last", "and another")));
  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  // The lines in the tail name no folder. It is known only from the file's first line, so the head
  // must be read even though relaying starts near the end.
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "message.user", "session.meta"}));
  EXPECT_EQ(ev[0]["payload"]["text"], "latest question");
  EXPECT_EQ(ev[0]["seq"], hole + 1);
  EXPECT_EQ(t.files().at(p).offset, fs::file_size(p));
}

TEST(Relay, FollowsOnlyAllowedChatsAndTheNewestHundred) {
  World w;
  const auto now = Clock::now();
  // Outside the registered folders, without a folder, and switched off: nothing.
  const fs::path outside = w.transcript(SID_B);
  qvtest::write_file(outside, line({{"type", "system"}, {"cwd", (w.home.path() / "elsewhere").string()}}) +
                                  line(user("x", "not for the web")));
  const fs::path folderless = w.transcript("9c4d3e6f-5a7b-4c8d-9e0f-3a4b5c6d7e8f");
  qvtest::write_file(folderless, line(user("y", "no folder known")));
  tr::Tailer t(*w.host, w.state);
  t.pass();
  EXPECT_TRUE(w.drain().empty());
  // The file is known but has no position, so none of its lines count as read.
  EXPECT_FALSE(t.files().at(outside).offset);
  EXPECT_FALSE(t.files().at(folderless).offset);

  // 101 chats: the oldest is not looked at.
  std::vector<fs::path> chats;
  for (int i = 0; i < 101; ++i) {
    // A UUID has 36 characters: 8 digits, the fixed middle of 16 and 12 more digits. The last
    // place is for the closing NUL.
    char sid[37];
    std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-%012x", i + 1, i + 1);
    chats.push_back(w.start_chat(sid, line(user("m", "hello " + std::to_string(i)))));
    // Each chat is a minute older than the one before. The first is the newest, and the last, at
    // 101 minutes, is the one left over.
    set_mtime(chats.back(), now - std::chrono::minutes(i + 1));
  }
  // Both files are made older than all the chats, so they take none of the hundred places.
  set_mtime(outside, now - 200min);
  set_mtime(folderless, now - 201min);
  // The pass while switched off must not move any position. The same lines are all still due when
  // relaying is on again.
  w.on = false;
  t.pass();
  EXPECT_TRUE(w.drain().empty()) << "switched off";
  w.on = true;
  t.pass();
  auto ev = w.drain();
  std::set<std::string> sessions;
  for (auto& e : ev) sessions.insert(e["session_id"].get<std::string>());
  EXPECT_EQ(sessions.size(), 100u);
  EXPECT_FALSE(sessions.count(chats.back().stem().string()));
  EXPECT_EQ(ev.front()["session_id"], chats.front().stem().string()) << "newest first";
  // The chat beyond the hundred was not even opened, so it has no entry, unlike the two files that
  // were looked at and refused.
  EXPECT_FALSE(t.files().count(chats.back()));
}

TEST(Relay, AsksTiedAndClosedByTheTranscript) {
  World w;
  // Inputs that clipping and redaction change: still the same call as the hook's.
  const std::string long_text(20000, 'q');
  const std::string token = "gh" + std::string("p_") + std::string(36, 'A');
  struct Case {
    const char* name;
    qv::Json input;
  };
  const Case cases[] = {
      {"plain", {{"command", "ls"}}},
      {"longer than the clip", {{"command", long_text}}},
      {"credential-shaped", {{"command", "curl -H 'Authorization: token " + token + "'"}}},
  };
  const fs::path p = w.start_chat(SID_A);
  auto now = std::chrono::steady_clock::now();
  int n = 0;
  for (const auto& c : cases) {
    remote::asks::Ask a;
    a.session_id = SID_A;
    a.tool_name = "Bash";
    // A fresh poll time keeps the upkeep at the end of the pass from closing the ask as abandoned.
    // Only the transcript can close it.
    a.polled_at = now;
    a.input = c.input;
    w.host->asks.insert(std::string("r-") + c.name, a);
    const std::string id = "tu" + std::to_string(n++);
    // The call ties the ask to its id, and the result on the next line closes the ask by that id.
    // The first case uses tu0 for both.
    append(p, line(assistant("a" + id, qv::Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", c.input}}}))));
    append(p, line(user("u" + id, qv::Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "done"}}}))));
  }
  // Another chat's ask with the same tool and input stays open.
  remote::asks::Ask other;
  other.session_id = SID_B;
  other.tool_name = "Bash";
  other.polled_at = now;
  other.input = cases[0].input;
  w.host->asks.insert("r-other", other);
  // The cancellations report whether a turn is running, so one is set here for `turn_active` to be
  // true.
  w.host->activity.set(SID_A, remote::activity::Turn::Working, std::nullopt);

  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = w.host->asks.get(std::string("r-") + c.name);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->tool_use_id) << "tied";
    EXPECT_FALSE(a->open()) << "closed";
  }
  EXPECT_TRUE(w.host->asks.get("r-other")->open());
  EXPECT_FALSE(w.host->asks.get("r-other")->tool_use_id);
  // Each result comes before the cancellation it causes; the credential never leaves.
  std::vector<std::string> order;
  for (const auto& e : ev) {
    // The comparison uses the raw input, but what is sent must be redacted. Every event is
    // searched, the tool calls included.
    EXPECT_EQ(json::compact(e).find(token), std::string::npos);
    if (e["type"] == "tool.result") order.push_back("result " + e["payload"]["tool_use_id"].get<std::string>());
    if (e["type"] == "permission.cancelled") {
      EXPECT_EQ(e["payload"]["reason"], "answered on the machine");
      EXPECT_EQ(e["payload"]["turn_active"], true);
      order.push_back("cancelled " + e["payload"]["request_id"].get<std::string>());
    }
  }
  // A single pass handles all three pairs, so results and cancellations have to alternate and must
  // not be grouped by kind.
  EXPECT_EQ(order, (std::vector<std::string>{"result tu0", "cancelled r-plain", "result tu1",
                                             "cancelled r-longer than the clip", "result tu2",
                                             "cancelled r-credential-shaped"}));
}

TEST(Relay, ForwardingBindsOnlyMatchingOpenAsksAndEndsInterruptedTurns) {
  World w;
  auto now = std::chrono::steady_clock::now();
  auto ask = [&](std::string tool, qv::Json input, bool closed = false, std::optional<std::string> tu = {}) {
    remote::asks::Ask a;
    a.session_id = SID_A;
    a.tool_name = std::move(tool);
    a.polled_at = now;
    a.input = std::move(input);
    if (closed) a.closed_at = now;
    a.tool_use_id = std::move(tu);
    return a;
  };
  w.host->asks.insert("r-null", ask("Read", nullptr));
  // This ask and the next both match the call t3 by tool and input. One is closed and the other
  // already has a call, so neither may take it.
  w.host->asks.insert("r-closed", ask("Bash", {{"c", 1}}, true));
  w.host->asks.insert("r-bound", ask("Bash", {{"c", 1}}, false, "old"));
  // Goes straight to the forwarding step, without a transcript or a tailer, so payloads can be
  // given that lack a name or an input.
  auto call = [&](qv::Json payload) {
    tr::TEvent e;
    e.kind = "tool.call";
    e.key = "t:l:0";
    e.payload = std::move(payload);
    tr::forward_event(*w.host, SID_A, std::move(e));
  };
  call({{"tool_use_id", "t1"}, {"input", nullptr}});                   // no name: nothing
  EXPECT_FALSE(w.host->asks.get("r-null")->tool_use_id);
  // A missing input counts as null and equals the null input of the waiting ask. In the call
  // before, the missing name alone prevented a tie.
  call({{"tool_use_id", "t2"}, {"name", "Read"}});                     // no input matches null
  EXPECT_EQ(w.host->asks.get("r-null")->tool_use_id, "t2");
  call({{"tool_use_id", "t3"}, {"name", "Bash"}, {"input", {{"c", 1}}}});
  EXPECT_FALSE(w.host->asks.get("r-closed")->tool_use_id);
  EXPECT_EQ(w.host->asks.get("r-bound")->tool_use_id, "old");

  auto message = [&](std::string_view kind, std::string text) {
    tr::TEvent e;
    e.kind = kind;
    e.key = "t:i:0";
    e.payload = {{"text", std::move(text)}};
    tr::forward_event(*w.host, SID_A, std::move(e));
  };
  // Discards the tool calls forwarded above, so the list checked below holds only messages and
  // activity.
  w.drain();
  message("message.user", "  [Request interrupted by user]");  // no turn known: nothing
  message("message.assistant", "[Request interrupted by user]");
  w.host->activity.set(SID_A, remote::activity::Turn::Working, std::nullopt);
  // A turn is running now, but the assistant only quotes the words. The same text ends a turn only
  // when it comes from the user.
  message("message.assistant", "[Request interrupted by user]");
  EXPECT_EQ(w.host->activity.turn(SID_A), remote::activity::Turn::Working);
  // The tab, the em space and the blank before the marker are ignored, and more words may follow
  // its opening part.
  message("message.user", "\t\u2003 [Request interrupted by user for tool use]");
  EXPECT_EQ(w.host->activity.turn(SID_A), remote::activity::Turn::Idle);
  auto ev = w.drain();
  // The message goes out before the activity it causes. Only the last of the four messages brings
  // one.
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "message.assistant", "message.assistant",
                                                 "message.user", "session.activity"}));
  EXPECT_EQ(json::compact(ev.back()["payload"]), R"({"local":true,"reason":"interrupted","state":"open"})");
  // Without a time of its own, an event is sent with the current time.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // The events carried no timestamp. A minute of tolerance allows for a slow run and still rules
  // out a zero or a wrong unit.
  EXPECT_LE(std::abs(ev[0]["at"].get<int64_t>() - ms), 60000);
}

TEST(Relay, UpkeepOfAsksPendingPromptsAndPresence) {
  World w;
  const auto now = std::chrono::steady_clock::now();
  // Times are given as ages counted back from `now`. The sweep gets the same `now`, so the limits
  // are met exactly.
  auto ask = [&](std::chrono::milliseconds polled, std::optional<std::chrono::seconds> closed) {
    remote::asks::Ask a;
    a.session_id = SID_A;
    a.tool_name = "Bash";
    a.polled_at = now - polled;
    if (closed) a.closed_at = now - *closed;
    return a;
  };
  // An ask may go 20 seconds without a poll, and exactly 20 is still within the limit. At 20.5
  // seconds it is closed, with an event.
  w.host->asks.insert("fresh", ask(20000ms, {}));
  w.host->asks.insert("gone", ask(20500ms, {}));
  // Closed asks stay for a while and are then removed: 299 seconds is kept, 300 is not. Their
  // removal sends nothing.
  w.host->asks.insert("closed-299", ask(0ms, 299s));
  w.host->asks.insert("closed-300", ask(0ms, 300s));
  tr::sweep_asks(*w.host, now);
  EXPECT_TRUE(w.host->asks.get("fresh")->open());
  EXPECT_FALSE(w.host->asks.get("gone")->open());
  EXPECT_TRUE(w.host->asks.get("closed-299"));
  EXPECT_FALSE(w.host->asks.get("closed-300"));
  auto ev = w.drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "permission.cancelled");
  EXPECT_EQ(ev[0]["payload"]["request_id"], "gone");
  EXPECT_EQ(ev[0]["payload"]["reason"], "no longer waiting for Quorvane");
  // The first sweep closed "gone" at `now`, so 300 seconds later it reaches the age for removal.
  // By then "fresh" has gone unpolled too long as well, and the drain discards its cancellation.
  tr::sweep_asks(*w.host, now + 300s);
  EXPECT_FALSE(w.host->asks.get("gone"));
  w.drain();

  // Pending prompts: one whose transcript appears, one never recognised, one outside.
  const std::string late = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  w.host->activity.add_pending(SID_A, {remote::activity::Turn::Working, 77, now});
  w.host->activity.add_pending(late, {remote::activity::Turn::Working, std::nullopt, now});
  w.host->activity.add_pending("not-a-uuid", {remote::activity::Turn::Working, std::nullopt, now});
  tr::sweep_pending(*w.host, now + 10s);
  // The id that is no UUID can never have a transcript, so it does not wait out its time. The two
  // others remain and nothing is sent.
  EXPECT_EQ(w.host->activity.pending().size(), 2u);
  EXPECT_TRUE(w.drain().empty());
  // The transcript shows that the chat is in a registered folder, so the next sweep turns its
  // waiting prompt into a working turn.
  w.start_chat(SID_A);
  tr::sweep_pending(*w.host, now + 30s);
  EXPECT_EQ(w.host->activity.turn(SID_A), remote::activity::Turn::Working);
  EXPECT_EQ(w.host->activity.pending().count(late), 1u) << "exactly 30 seconds is not enough";
  ev = w.drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(json::compact(ev[0]["payload"]), R"({"local":true,"reason":"prompt","state":"working"})");
  tr::sweep_pending(*w.host, now + 31s);
  // A prompt that is given up leaves without an event, since its chat was never known to be one to
  // follow.
  EXPECT_TRUE(w.host->activity.pending().empty());
  EXPECT_TRUE(w.drain().empty());

  // Presence: an ended process and an impossible pid are gone; pid 1 (another user's) lives.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Waiting for the child frees its pid. Until then the ended process would still exist in the
  // process table.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  w.host->activity.set(SID_A, remote::activity::Turn::Working, static_cast<uint32_t>(child));
  // This does not fit a signed 32-bit pid. Converted as it stands it would become -294,967,296,
  // and a negative pid means a process group to kill, so it has to be refused before that.
  w.host->activity.set(SID_B, remote::activity::Turn::Idle, 4000000000u);
  w.host->activity.set(late, remote::activity::Turn::Idle, 1u);
  // Without a pid nothing can show that the window has closed, so this chat must stay.
  w.host->activity.set("no-pid", remote::activity::Turn::Idle, std::nullopt);
  w.drain();
  tr::sweep_presence(*w.host);
  ev = w.drain();
  std::set<std::string> closed;
  for (auto& e : ev) {
    EXPECT_EQ(json::compact(e["payload"]), R"({"local":true,"reason":"its window closed","state":"closed"})");
    closed.insert(e["session_id"].get<std::string>());
  }
  EXPECT_EQ(closed, (std::set<std::string>{SID_A, SID_B}));
  EXPECT_TRUE(w.host->activity.turn(late));
  EXPECT_TRUE(w.host->activity.turn("no-pid"));
  // Closing also removes the chat's turn, so a later sweep finds nothing to close again.
  EXPECT_FALSE(w.host->activity.turn(SID_A));
}

TEST(Relay, StopsAtTheUplinksHighWaterMarkWithoutLosingEvents) {
  World w;
  const fs::path p = w.start_chat(SID_A);
  for (int i = 0; i < 30; ++i) append(p, line(user("u" + std::to_string(i), "line " + std::to_string(i))));
  // Leaves exactly ten free places below the mark. The fillers only take up room in the queue.
  for (size_t i = 0; i + 10 < tr::UPLINK_HIGH_WATER; ++i) w.host->uplink->push({{"filler", i}});
  tr::Tailer t(*w.host, w.state);
  t.pass();
  EXPECT_EQ(w.host->uplink->queue_len(), tr::UPLINK_HIGH_WATER + 1) << "ten lines and the details";
  // The queue is at its mark: the next pass reads nothing, but still closes an ask whose hook
  // has gone.
  remote::asks::Ask gone;
  gone.session_id = SID_A;
  gone.tool_name = "Bash";
  // One second past the 20 an ask may go without a poll.
  gone.polled_at = std::chrono::steady_clock::now() - 21s;
  w.host->asks.insert("gone", gone);
  t.pass();
  EXPECT_EQ(w.host->uplink->queue_len(), tr::UPLINK_HIGH_WATER + 2) << "only the ask's end";
  EXPECT_FALSE(w.host->asks.get("gone")->open());
  w.drain();
  t.pass();
  auto ev = w.drain();
  ASSERT_EQ(ev.size(), 20u);
  EXPECT_EQ(ev.front()["payload"]["text"], "line 10");
  EXPECT_EQ(ev.back()["payload"]["text"], "line 29");
  EXPECT_EQ(w.host->uplink->dropped(), 0u);
}

TEST(Relay, LineLongerThanTheReadWindowIsSkippedOnce) {
  World w;
  const fs::path p = w.start_chat(SID_A, line(user("before", "before")));
  // The line alone is larger than one read and has no line feed, so reading a full window cannot
  // find its end.
  const std::string huge = R"({"type":"user","uuid":"big","message":{"content":")" + std::string(tr::READ_WINDOW + 1000, 'z');
  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "session.meta"}));
  append(p, huge);
  // Capturing starts before the first pass that meets the long line and goes on over all four
  // passes, so a repeated message would be seen.
  testing::internal::CaptureStderr();
  t.pass();
  const uint64_t at = fs::file_size(p) - huge.size();
  // The position stays at the start of the line, although a full window has been read without
  // finding its end.
  EXPECT_EQ(t.files().at(p).offset, at) << "the long line is not complete yet";
  t.pass();
  // The line now gets its end and a normal line follows. That line must be relayed, while the long
  // one gives no event even when complete.
  append(p, std::string(100, 'z') + "\"}}\n" + line(user("after", "after")));
  t.pass();
  t.pass();
  const std::string err = testing::internal::GetCapturedStderr();
  ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user"}));
  EXPECT_EQ(ev[0]["payload"]["text"], "after");
  EXPECT_EQ(t.files().at(p).offset, fs::file_size(p));
  // The whole output is compared, so the notice must appear exactly once, with the byte at which
  // the skipped line begins.
  EXPECT_EQ(err, "quorvane-sync remote: transcript " + p.string() + ": skipping a line of more than 8 MiB at byte " +
                     std::to_string(at) + "\n");
}

TEST(Relay, RestartKeepsOffsetsOfPathsThatAreNotUtf8) {
  World w;
  const fs::path folder = w.home.path() / ".claude" / "projects" / std::string("caf\xe9");
  const fs::path p = folder / (SID_A + ".jsonl");
  qvtest::write_file(p, line({{"type", "system"}, {"cwd", w.repo.string()}}) + line(user("u", "once")));
  {
    tr::Tailer t(*w.host, w.state);
    t.pass();
    EXPECT_EQ(types(w.drain()), (std::vector<std::string>{"message.user", "session.meta"}));
  }
  tr::Tailer again(*w.host, w.state);
  again.pass();
  EXPECT_EQ(types(w.drain()), (std::vector<std::string>{"session.meta"}));
}

TEST(Relay, TheHostsRelayThreadRunsPassesAndStopsWhenAsked) {
  World w;
  // Passes ten minutes apart: only a stop that ends the sleep lets the test finish in time.
  qvtest::ScopedEnv slow{"QUORVANE_REMOTE_RELAY_INTERVAL_MS", "600000"};
  w.start_chat(SID_A, line(user("u", "from the thread")));
  w.host->start_relay();
  const fs::path offsets = w.home.path() / ".quorvane" / "remote-transcripts.json";
  // The offsets are saved once a pass has relayed something, so the file shows that the first pass
  // got that far and the long sleep is next.
  ASSERT_TRUE(qvtest::wait_for([&] { return fs::exists(offsets); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  w.host->stop_relay();
  // Far below the ten minutes between passes, so the stop must have woken the thread. The wide
  // limit allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  // Drained only after the stop, when the relay thread no longer adds events.
  EXPECT_EQ(types(w.drain()), (std::vector<std::string>{"message.user", "session.meta"}));
}

TEST(Relay, RedactsTheMachinesOwnTokensAsTheyChange) {
  World w;
  const fs::path creds = w.home.path() / ".quorvane" / "credentials.json";
  const std::string first = "tok" + std::string(20, '1');
  const std::string second = "tok" + std::string(20, '2');
  qvtest::write_file(creds, json::compact({{"auth_token", first}}));
  const fs::path p = w.start_chat(SID_A, line(user("a", "my token is " + first)));
  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]["payload"]["text"], "my token is [redacted]");
  // The same tailer goes on. It has to notice the changed file by itself and hide the new token
  // from the next pass on.
  qvtest::write_file(creds, json::compact({{"auth_token", second}, {"refresh_token", "ref" + std::string(20, '3')}}));
  append(p, line(user("b", "now " + second + " and " + first)));
  t.pass();
  ev = w.drain();
  ASSERT_EQ(ev.size(), 1u);
  // Only what the file holds now is hidden. The first token has left it and passes as ordinary
  // text.
  EXPECT_EQ(ev[0]["payload"]["text"], "now [redacted] and " + first);

  // A credentials file that is no sign-in record (or no file) redacts nothing more and stops
  // nothing; a FIFO in its place is not waited on.
  const std::string garbage[] = {"not json", "[1,2]", R"({"auth_token":5,"api_keys":[1]})",
                                 R"({"api_keys":{"a":""},"refresh_token":null})", std::string(100000, '['), "fifo", "folder"};
  int n = 0;
  for (const auto& g : garbage) {
    SCOPED_TRACE(g.substr(0, 40));
    // The entry before may have been a file, a FIFO or a folder, and this removes each of them.
    fs::remove_all(creds);
    if (g == "fifo") {
      // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The
      // pass can finish only if it does not wait.
      ASSERT_EQ(::mkfifo(creds.c_str(), 0600), 0);
    } else if (g == "folder") {
      fs::create_directories(creds);
    } else {
      qvtest::write_file(creds, g);
    }
    // The number makes each text different, so an event left from an earlier round could not pass
    // for this one.
    const std::string text = "try " + std::to_string(++n) + " " + second;
    append(p, line(user("g" + std::to_string(n), text)));
    t.pass();
    ev = w.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["payload"]["text"], text);
    // Inputs shown for an ask follow the same rule, so the token must come through unchanged here
    // too.
    EXPECT_EQ(tr::shown_input(qv::Json(text)), text);
  }
}

TEST(Relay, HostileTranscriptsAndLinesAreSkippedWithoutStallingThePass) {
  World w;
  const fs::path p = w.start_chat(SID_A, line(user("u0", "first")));
  // Things named like transcripts that are none: a FIFO without a writer, a link to it, a folder.
  const std::string sid_c = "11111111-2222-4333-8444-555555555555";
  const std::string sid_d = "22222222-2222-4333-8444-555555555555";
  // The names are valid, so the scan alone cannot tell these from real transcripts. Waiting on the
  // FIFO, directly or through the link, would hold up every other chat.
  ASSERT_EQ(::mkfifo(w.transcript(SID_B).c_str(), 0600), 0);
  fs::create_symlink(w.transcript(SID_B), w.transcript(sid_c));
  fs::create_directories(w.transcript(sid_d));
  const std::string open_user = R"({"type":"user","uuid":"x","message":{"content":)";
  // Each bad line is whole and ends in a line feed, so the relay can drop it and go on with the
  // next.
  append(p, open_user + "\"bad \xff byte\"}}\n");                       // not UTF-8
  append(p, open_user + "\"lone \\ud800 surrogate\"}}\n");              // not a character
  append(p, open_user + "\"raw " + std::string(1, '\0') + " byte\"}}\n");  // a raw NUL in a string
  append(p, std::string(200000, '[') + "\n");                           // nested past the limit
  // The length is given because a plain C string would end at the NUL: 8 characters, the NUL and 4
  // more make 13. Written as JSON the NUL is escaped, so unlike the raw one above it is valid and
  // must arrive intact.
  append(p, line(user("u1", std::string("escaped \0 NUL", 13))));
  tr::Tailer t(*w.host, w.state);
  t.pass();
  auto ev = w.drain();
  ASSERT_EQ(types(ev), (std::vector<std::string>{"message.user", "message.user", "session.meta"}));
  EXPECT_EQ(ev[0]["payload"]["text"], "first");
  EXPECT_EQ(ev[1]["payload"]["text"], std::string("escaped \0 NUL", 13));
  // Dropped lines count as read. Otherwise each pass would meet them again.
  EXPECT_EQ(t.files().at(p).offset, fs::file_size(p));
  // All three are listed but get no position, so nothing was read from them.
  for (const auto& sid : {SID_B, sid_c, sid_d}) EXPECT_FALSE(t.files().at(w.transcript(sid)).offset);
}

}  // namespace
