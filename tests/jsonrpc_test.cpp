/*
 * Drives the JSON-RPC layer from single messages up to concurrent calls, using real pipes in place
 * of an agent process. Bytes written to one end of a pipe come out of a LineReader as lines, are
 * parsed and classified, and replies are matched by numeric id to the call that waits for them. In
 * the endpoint tests a reader thread carries the peer's output to accept_reply and reports its end
 * with output_ended, which releases calls still waiting. Closing a write end is what lets the
 * reading side finish, so it has to happen before the thread on that side is joined.
 */
#include "rpc/jsonrpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "util/proc.hpp"

using jsonrpc::Json;
using jsonrpc::LineReader;
using jsonrpc::Outcome;
using namespace std::chrono_literals;

namespace {

// Owns both ends of a pipe. The value -1 marks an end that was closed or handed to another owner,
// and the destructor skips it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
  // else. A second close could hit an unrelated file that has since been given the same number.
  int take_w() { return std::exchange(w, -1); }
  int take_r() { return std::exchange(r, -1); }
  void close_w() { ::close(take_w()); }
  void close_r() { ::close(take_r()); }
};

// A failed assertion here marks the test as failed but returns from this helper alone; the caller
// carries on.
void put(int fd, std::string_view bytes) {
  ASSERT_TRUE(proc::write_all(fd, bytes).ok());
}

TEST(JsonRpc, ClassifiesMessagesAndIds) {
  struct Case {
    const char* text;
    std::optional<jsonrpc::Kind> kind;
  };
  // A text method makes a request or a notification, and the mere presence of an id decides which,
  // so a null id still gives a request. Any other object counts as a reply, even an empty one;
  // arrays and bare text have no kind.
  const Case cases[] = {
      {R"({"id":1,"method":"a","params":{}})", jsonrpc::Kind::Request},
      {R"({"id":null,"method":"a"})", jsonrpc::Kind::Request},
      {R"({"id":"x","method":"a"})", jsonrpc::Kind::Request},
      {R"({"method":"a"})", jsonrpc::Kind::Notification},
      {R"({"id":1,"method":7})", jsonrpc::Kind::Reply},
      {R"({"id":1,"result":{}})", jsonrpc::Kind::Reply},
      {R"({})", jsonrpc::Kind::Reply},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonrpc::classify(Json::parse(c.text)), c.kind);
  }

  struct IdCase {
    const char* text;
    std::optional<uint64_t> id;
  };
  // Ids must be whole, non-negative and fit 64 bits. 3.0 passes as 3, while the text "7" is not
  // converted and 1e30 is out of range. The largest value must come back exactly; a detour through
  // a double would round it up to 2^64.
  const IdCase ids[] = {
      {"0", 0},          {"7", 7},        {"18446744073709551615", UINT64_MAX},
      {"3.0", 3},        {"-1", {}},      {"2.5", {}},
      {"\"7\"", {}},     {"null", {}},    {"1e30", {}},
      {"true", {}},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonrpc::numeric_id(Json::parse(c.text)), c.id);
  }
}

// Whole texts are compared, so key order matters: "error" sorts before "id", and "id" before
// "jsonrpc". Numeric and text ids both keep their type.
TEST(JsonRpc, BuildsMessagesWithSortedKeys) {
  EXPECT_EQ(json::compact(jsonrpc::request(4, "session/new", {{"cwd", "/w"}})),
            R"({"id":4,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w"}})");
  EXPECT_EQ(json::compact(jsonrpc::notification("session/cancel", {{"sessionId", "s"}})),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(json::compact(jsonrpc::result_reply("r-1", {{"ok", true}})),
            R"({"id":"r-1","jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(json::compact(jsonrpc::error_reply(9, jsonrpc::METHOD_NOT_FOUND, "no")),
            R"({"error":{"code":-32601,"message":"no"},"id":9,"jsonrpc":"2.0"})");
}

// Lines split across reads and across the buffer, with and without a final line end.
TEST(JsonRpc, LineReaderFramesLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    LineReader::Options opts;
    std::vector<std::string> lines;
    // The status that ended the read loop, which tells a normal end from a line that was rejected.
    LineReader::Status last;
  };
  // Three bytes force long lines through several fills. In the row with c3 a9 twice, a full buffer
  // ends after the second c3, so the text check must not judge a partly read character as invalid.
  LineReader::Options tiny{.buffer = 3, .strip_cr = false, .require_utf8 = true};
  LineReader::Options crlf{.buffer = 8192, .strip_cr = true, .require_utf8 = true};
  const Case cases[] = {
      {"plain", {"ab\ncd\n"}, {}, {"ab", "cd"}, LineReader::Status::End},
      {"split over writes", {"a", "b\nc", "d\n"}, {}, {"ab", "cd"}, LineReader::Status::End},
      {"longer than the buffer", {"abcdefgh\nij\n"}, tiny, {"abcdefgh", "ij"},
       LineReader::Status::End},
      {"last line without end", {"ab\ncd"}, {}, {"ab", "cd"}, LineReader::Status::End},
      {"empty lines kept", {"\n\nx\n"}, {}, {"", "", "x"}, LineReader::Status::End},
      {"cr kept by default", {"a\r\n"}, {}, {"a\r"}, LineReader::Status::End},
      {"cr dropped when asked", {"a\r\nb\r\n"}, crlf, {"a", "b"}, LineReader::Status::End},
      {"invalid utf-8 stops", {"ok\n\xff\xfe\nnever\n"}, {}, {"ok"}, LineReader::Status::BadText},
      {"utf-8 cut by the buffer", {"\xc3\xa9\xc3\xa9\n"}, tiny, {"\xc3\xa9\xc3\xa9"},
       LineReader::Status::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // Each chunk is a separate write, though the pipe may still merge them before they are read.
    // Closing the write end afterwards is what lets the reader report End.
    std::thread writer([&] {
      for (const auto& chunk : c.chunks) put(p.w, chunk);
      p.close_w();
    });
    LineReader reader(p.r, c.opts);
    std::vector<std::string> got;
    std::string line;
    LineReader::Status st;
    while ((st = reader.next(line)) == LineReader::Status::Line) got.push_back(line);
    // Also returns when the reader stopped early on bad text: the few bytes fit in the pipe, and
    // its read end stays open until p is destroyed.
    writer.join();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(st, c.last);
  }
}

// A stream that stays open but silent (a grandchild holding it) is given up when asked.
TEST(JsonRpc, LineReaderStopsWaitingWhenToldTo) {
  Pipe p;
  // The second piece has no line end and the write end stays open, so the next read can neither
  // complete a line nor reach the end of the stream.
  put(p.w, "first\npart");
  int looks = 0;
  LineReader::Options opts;
  opts.poll_every = std::chrono::milliseconds(5);
  // Answers true on looks 1 and 2 and false on look 3. The exact count checked below shows that
  // the reader quits at the first false and does not ask again.
  opts.go_on = [&] { return ++looks < 3; };
  LineReader reader(p.r, opts);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(reader.next(line), LineReader::Status::Stopped);
  EXPECT_EQ(looks, 3);
}

TEST(JsonRpc, WriterFailsCleanlyWhenClosedOrPeerGone) {
  Pipe p;
  // The writer takes over the write end. The text given here is what a write reports after
  // close(), as the end of the test shows.
  jsonrpc::LineWriter w(p.take_w(), "the agent's input is closed");
  ASSERT_TRUE(w.write(Json{{"a", 1}}).ok());
  LineReader reader(p.r);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, R"({"a":1})");

  // The reader is gone: the write reports the broken pipe and this process lives on.
  p.close_r();
  auto broken = w.write(Json{{"a", 2}});
  ASSERT_FALSE(broken.ok());
  // A failed system call passes on the system's own text for the error, which keeps it distinct
  // from the closed message below.
  EXPECT_EQ(broken.error().message(), std::strerror(EPIPE));

  // Closing twice is allowed, and the second call changes nothing.
  w.close();
  w.close();
  EXPECT_FALSE(w.is_open());
  auto closed = w.write(Json{{"a", 3}});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "the agent's input is closed");
}

TEST(JsonRpc, CallsMatchRepliesByIdAndEndByTimeOrClose) {
  jsonrpc::Calls calls;
  EXPECT_EQ(calls.next_id(), 1u);
  EXPECT_EQ(calls.next_id(), 2u);

  // A reply that arrives before the caller waits is kept for it.
  auto s3 = calls.open(3);
  EXPECT_TRUE(calls.deliver(Json::parse(R"({"id":3,"result":{"x":1}})")));
  auto o3 = calls.wait(3, s3, std::nullopt);
  EXPECT_EQ(o3.status, Outcome::Status::Result);
  EXPECT_EQ(o3.value, Json({{"x", 1}}));
  // Delivered once: a second reply with the same id finds nobody.
  EXPECT_FALSE(calls.deliver(Json::parse(R"({"id":3,"result":2})")));

  // The three replies that do not match leave call 4 open, so the proper one still reaches it. An
  // error reply counts as delivered, and its error object becomes the value.
  auto s4 = calls.open(4);
  EXPECT_FALSE(calls.deliver(Json::parse(R"({"id":"4","result":1})")));   // a text id
  EXPECT_FALSE(calls.deliver(Json::parse(R"({"id":-4,"result":1})")));    // negative
  EXPECT_FALSE(calls.deliver(Json::parse(R"({"result":1})")));            // none
  EXPECT_TRUE(calls.deliver(Json::parse(R"({"id":4,"error":{"code":1,"message":"m"}})")));
  auto o4 = calls.wait(4, s4, std::nullopt);
  EXPECT_EQ(o4.status, Outcome::Status::Error);
  EXPECT_EQ(o4.value["message"], "m");

  // A reply without a result gives null.
  auto s5 = calls.open(5);
  EXPECT_TRUE(calls.deliver(Json::parse(R"({"id":5})")));
  EXPECT_EQ(calls.wait(5, s5, std::nullopt).value, Json(nullptr));

  // The time limit ends the wait and unregisters the call; its late reply is dropped.
  auto s6 = calls.open(6);
  // The limit is a point in time, not a duration.
  auto o6 = calls.wait(6, s6, std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(o6.status, Outcome::Status::TimedOut);
  EXPECT_EQ(calls.waiting(), 0u);
  EXPECT_FALSE(calls.deliver(Json::parse(R"({"id":6,"result":1})")));

  // The end of the peer's output ends waiting calls and every later one.
  auto s7 = calls.open(7);
  // The short sleep gives the main thread time to enter wait before the calls are closed.
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    calls.close_all();
  });
  EXPECT_EQ(calls.wait(7, s7, std::nullopt).status, Outcome::Status::Closed);
  closer.join();
  // Opened after the close, when no reply can come any more; it must return at once instead of
  // waiting without limit.
  auto s8 = calls.open(8);
  EXPECT_EQ(calls.wait(8, s8, std::nullopt).status, Outcome::Status::Closed);
}

// A peer thread that answers every request in reverse order of arrival, in batches of `batch`,
// and asks one request of its own in between: each call still gets its own answer.
TEST(JsonRpc, EndpointConcurrentCallsGetTheirOwnReplies) {
  Pipe to_peer, from_peer;
  jsonrpc::Endpoint ep(std::make_unique<jsonrpc::LineWriter>(to_peer.take_w(), "closed"));
  // Both the number of callers and the size of the peer's batch. The peer holds its answers until
  // all eight requests are in, so fewer callers would wait until their time limit.
  constexpr int N = 8;

  std::thread peer([&] {
    LineReader in(to_peer.r);
    std::vector<Json> held;
    std::string line;
    while (in.next(line) == LineReader::Status::Line) {
      Json m = Json::parse(line);
      if (jsonrpc::classify(m) != jsonrpc::Kind::Request) continue;
      held.push_back(m);
      if (held.size() < N) continue;
      put(from_peer.w, json::compact(jsonrpc::request("peer-1", "fs/read", {})) + "\n");
      // Requests that arrive as 0 to 7 are answered as 7 to 0. Each reply echoes the params, so a
      // mix-up of ids would show as a wrong "n".
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        put(from_peer.w,
            json::compact(jsonrpc::result_reply((*it)["id"], (*it)["params"])) + "\n");
      held.clear();
    }
    // Ends the reader's loop in turn, so closing our output stops first the peer and then the
    // reader.
    from_peer.close_w();
  });

  std::vector<Json> peer_requests;
  std::thread reader([&] {
    LineReader in(from_peer.r);
    std::string line;
    while (in.next(line) == LineReader::Status::Line) {
      Json m = Json::parse(line);
      // A request from the peer must not be taken for a reply. The list needs no lock, because the
      // main thread reads it after joining this one.
      if (jsonrpc::classify(m) == jsonrpc::Kind::Reply)
        ep.accept_reply(m);
      else
        peer_requests.push_back(m);
    }
    ep.output_ended();
  });

  std::vector<std::thread> callers;
  // Sized up front so that each caller writes its own element without a lock. If a caller's
  // assertion fails, its element stays null and the comparison below fails too.
  std::vector<Json> got(N);
  for (int i = 0; i < N; ++i)
    callers.emplace_back([&, i] {
      auto r = ep.call("echo", Json{{"n", i}}, 5000ms);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->status, Outcome::Status::Result);
      got[i] = r->value;
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], Json({{"n", i}}));

  // After our side closes, the peer ends, its output ends, and a further call fails at once.
  ep.close_output();
  peer.join();
  reader.join();
  ASSERT_EQ(peer_requests.size(), 1u);
  EXPECT_EQ(peer_requests[0]["id"], "peer-1");
  // The request cannot be written, so the call fails with the writer's text and does not start to
  // wait.
  auto late = ep.call("echo", {}, std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "closed");
}

// The end of the peer's output while a call waits without limit ends it as Closed.
TEST(JsonRpc, EndpointCallEndsWhenPeerOutputEnds) {
  Pipe to_peer, from_peer;
  jsonrpc::Endpoint ep(std::make_unique<jsonrpc::LineWriter>(to_peer.take_w(), "closed"));
  std::thread reader([&] {
    LineReader in(from_peer.r);
    std::string line;
    while (in.next(line) == LineReader::Status::Line) ep.accept_reply(Json::parse(line));
    ep.output_ended();
  });
  std::thread ender([&] {
    LineReader in(to_peer.r);
    std::string line;
    // Reading the request first proves that the call was sent before the peer's output ends.
    ASSERT_EQ(in.next(line), LineReader::Status::Line);
    EXPECT_EQ(Json::parse(line)["id"], 1);
    from_peer.close_w();
  });
  auto r = ep.call("session/prompt", {}, std::nullopt);
  ASSERT_TRUE(r.ok());
  // A request that went out but got no answer is an outcome with status Closed; the error side of
  // the result is for a failed write, as in the test above.
  EXPECT_EQ(r->status, Outcome::Status::Closed);
  ender.join();
  reader.join();
}

}  // namespace
