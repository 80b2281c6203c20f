// The turn queue the agent adapters share: one turn at a time in arrival order, a message that
// cannot start reported without holding up the ones behind it, and idle only once empty.
#include "bin/quorvane-sync/remote/turn_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using remote::turn_queue::TurnQueue;

namespace {

// A stand-in agent: records each start, refuses the texts in `refuse`.
struct Agent {
  std::set<std::string> refuse;
  std::vector<std::string> started;
  std::vector<std::string> failed;
  TurnQueue::Start start = [this](const std::string& text) -> qv::Result<void> {
    started.push_back(text);
    if (refuse.count(text)) return qv::fail("cannot start " + text);
    return {};
  };
  TurnQueue::Failed report = [this](const qv::Error& e) { failed.push_back(e.message()); };
};

TEST(TurnQueue, OneTurnAtATimeInOrderAndFailuresHoldNothingUp) {
  TurnQueue q;
  Agent a;
  a.refuse = {"b", "c"};
  EXPECT_TRUE(q.send("a", a.start, a.report).ok());  // starts at once
  for (const char* t : {"b", "c", "d", "e"}) EXPECT_TRUE(q.send(t, a.start, a.report).ok());
  EXPECT_THAT(a.started, ElementsAre("a"));

  q.next(a.start, a.report);  // a ended: b and c cannot start, d does
  EXPECT_THAT(a.started, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(a.failed, ElementsAre("cannot start b", "cannot start c"));
  q.next(a.start, a.report);  // d ended: e
  q.next(a.start, a.report);  // e ended: nothing waits, the queue is idle
  EXPECT_TRUE(q.send("f", a.start, a.report).ok());
  EXPECT_THAT(a.started, ElementsAre("a", "b", "c", "d", "e", "f"));
}

// A message that came while the first one was starting, which then failed, is not left waiting
// for a turn that never runs; an ended chat drops what waits and starts the next message at once.
TEST(TurnQueue, AFailedStartTriesWhatCameMeanwhileAndEndedChatsQueueNothing) {
  TurnQueue q;
  Agent a;
  a.refuse = {"a"};
  TurnQueue::Start start = [&](const std::string& text) -> qv::Result<void> {
    if (text == "a") {  // arrives while a starts
      EXPECT_TRUE(q.send("b", a.start, a.report).ok());
    }
    return a.start(text);
  };
  auto r = q.send("a", start, a.report);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot start a");
  EXPECT_THAT(a.started, ElementsAre("a", "b"));
  EXPECT_TRUE(a.failed.empty());  // the caller reports its own failure

  EXPECT_TRUE(q.send("c", a.start, a.report).ok());  // waits behind b
  q.clear();
  q.set_idle();
  EXPECT_TRUE(q.send("d", a.start, a.report).ok());
  EXPECT_THAT(a.started, ElementsAre("a", "b", "d"));
}

}  // namespace
