// The strict readers of the daemon's request bodies and the order of recommendation lists.
#include "bin/quorvane-sync/daemon/bodies.hpp"

#include <gtest/gtest.h>

namespace {

using sync_daemon::NotifyReq;

// An object may give its members in any order and carry unknown ones; an array gives them by
// position as repo, paths, retry. Left out, paths is empty and retry false. Escapes are decoded, a
// surrogate pair to its four UTF-8 bytes.
TEST(NotifyBody, AcceptedForms) {
  struct Case {
    const char* body;
    NotifyReq want;
  };
  const Case cases[] = {
      {R"({"repo":"/r"})", {"/r", {}, false}},
      {R"({"paths":["a","b"],"repo":"/r","retry":true})", {"/r", {"a", "b"}, true}},
      {R"({"repo":"/r","x":{"y":[1,{"z":null}],"w":"\u00e9"},"paths":[]})", {"/r", {}, false}},
      {"[\"/r\"]", {"/r", {}, false}},
      {R"(["/r", ["a"], true])", {"/r", {"a"}, true}},
      {"{\"repo\":\"/r\"}\n", {"/r", {}, false}},
      {R"({"repo":"a\"b\\c\ud83d\ude00"})", {"a\"b\\c\xF0\x9F\x98\x80", {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = sync_daemon::read_notify_req(c.body);
    // Fatal, because the value is read on the next line; the error text goes into the failure
    // message.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(NotifyBody, RefusalsNameTheFaultAndItsPosition) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"paths":[]})", "missing field `repo` at line 1 column 12"},
      {"{}", "missing field `repo` at line 1 column 2"},
      {R"({"repo":"/a","repo":"/b"})", "duplicate field `repo` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct NotifyReq with 3 elements at line 1 column 2"},
      {R"(["/r",[],false,1])", "invalid length 4, expected struct NotifyReq with 3 elements at line 1 column 15"},
      {R"({"repo":"/r","paths":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"repo":"/r","retry":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
      {R"({"repo":"/r","paths":[1]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct NotifyReq at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct NotifyReq at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"repo\":\"/r\"} x", "trailing characters at line 1 column 15"},
      {"{\n\"repo\": 1}", "invalid type: integer `1`, expected a string at line 2 column 9"},
      {"{\"repo\":\"/r\"", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = sync_daemon::read_notify_req(c.body);
    ASSERT_FALSE(r.ok());
    // The full text is compared, so wording and position are both fixed.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Members absent from the body become empty strings. The second body lists them in reverse, which
// shows that they are matched by name.
TEST(BranchSwitchBody, DefaultsAndItsOwnRecordName) {
  auto r = sync_daemon::read_branch_switch_req(R"({"repo":"/r"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (sync_daemon::BranchSwitchReq{"/r", "", ""}));
  auto both = sync_daemon::read_branch_switch_req(R"({"to":"b","from":"a","repo":"/r"})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (sync_daemon::BranchSwitchReq{"/r", "a", "b"}));
  auto empty = sync_daemon::read_branch_switch_req("[]");
  ASSERT_FALSE(empty.ok());
  // The message must name this body's own record, not the one of the notify reader.
  EXPECT_EQ(empty.error().message(), "invalid length 0, expected struct BranchSwitchReq with 3 elements at line 1 column 2");
}

TEST(Recommendations, WeightThenBytewiseSlugStable) {
  struct Rec {
    uint32_t weight;
    std::string slug;
    int tag;
  };
  // Each tag is the entry's place in the input. Among the entries of weight 3, B/z leads because
  // the byte of B is below that of a; then come both a/a entries in input order, 2 before 4, then
  // the longer a/ab, then b/b. Weight 1 comes last.
  std::vector<Rec> list = {{1, "a/a", 0}, {3, "b/b", 1}, {3, "a/a", 2}, {3, "a/ab", 3}, {3, "a/a", 4}, {3, "B/z", 5}};
  sync_daemon::sort_recommendations(list);
  std::vector<int> order;
  for (const auto& r : list) order.push_back(r.tag);
  EXPECT_EQ(order, (std::vector<int>{5, 2, 4, 3, 1, 0}));
}

}  // namespace
