#include <gtest/gtest.h>

#include "model/model.hpp"
#include "util/json.hpp"

namespace {

std::string written(const model::Element& e) {
  std::string out;
  model::write_json(out, e);
  return out;
}

TEST(Props, SortsSkipsNullsAndLaterKeyWins) {
  auto p = model::props({{"b", 1}, {"a", nullptr}, {"a", "x"}});
  EXPECT_EQ(json::compact(p), R"({"a":"x","b":1})");
  EXPECT_EQ(json::compact(model::props({{"k", 1}, {"k", 2}})), R"({"k":2})");
  EXPECT_EQ(json::compact(model::props({})), "{}");
}

TEST(Element, WriterAndValueFormsDifferOnlyInMemberOrder) {
  struct Case {
    model::Element e;
    std::string writer, value;
  } cases[] = {
      {model::node(model::CODE_FILE, "r:a.ts"), R"({"kind":"node","label":"CodeFile","id":"r:a.ts","props":{}})",
       R"({"id":"r:a.ts","kind":"node","label":"CodeFile","props":{}})"},
      {model::edge(model::CALLS, "r:a#f@L1", "r:a#g@L2", model::props({{"resolution", "syntactic"}})),
       R"({"kind":"edge","rel":"CALLS","from":"r:a#f@L1","to":"r:a#g@L2","props":{"resolution":"syntactic"}})",
       R"({"from":"r:a#f@L1","kind":"edge","props":{"resolution":"syntactic"},"rel":"CALLS","to":"r:a#g@L2"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.e), c.writer);
    EXPECT_EQ(json::compact(model::to_json(c.e)), c.value);
    std::string keys;
    model::write_json(keys, c.e, model::Order::Keys);
    EXPECT_EQ(keys, c.value);
  }
  auto arr = model::to_json_array({cases[0].e, cases[1].e});
  EXPECT_EQ(json::compact(arr), "[" + cases[0].value + "," + cases[1].value + "]");
}

TEST(Element, EscapesControlCharactersAndKeepsUtf8Raw) {
  auto e = model::node(model::CODE_CHUNK, "r:x", model::props({{"text", "a\tb\nc\x01\xC3\xA9/\x7F\"\\\b\f\r"}}));
  EXPECT_EQ(written(e), "{\"kind\":\"node\",\"label\":\"CodeChunk\",\"id\":\"r:x\",\"props\":{\"text\":"
                        "\"a\\tb\\nc\\u0001\xC3\xA9/\x7F\\\"\\\\\\b\\f\\r\"}}");
  // Invalid bytes never make the writer fail.
  auto bad = model::node(model::CODE_CHUNK, "r:\xFF");
  EXPECT_NE(written(bad).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(Ids, NothingIsEscaped) {
  EXPECT_EQ(model::file_pk("r", "a/b#c:d.ts"), "r:a/b#c:d.ts");
  EXPECT_EQ(model::symbol_pk("r", "a/b.ts", "L"), "r:a/b.ts#L");
  EXPECT_EQ(model::symbol_pk("r", "x#y.py", "f @L3"), "r:x#y.py#f @L3");
}

}  // namespace
