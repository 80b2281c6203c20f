/*
 * Checks how an ingest upload is cut into chunks and how it reacts when a request is refused as
 * too large. map_needs first works out which universe entry each import element depends on;
 * next_part uses those costs and a byte budget to choose the next range of elements and deletes,
 * and map_for builds the map that goes with that range. After a refusal, shrunk_budget computes a
 * smaller budget, or none when splitting cannot help, and the too-large messages describe what was
 * refused. The body budget is process-wide state, so its test restores the initial value.
 */
#include "bin/quorvane-sync/upload/ingest_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bin/quorvane-sync/upload/push_router.hpp"

using ingest::PartRange;
using model::Element;

namespace {

Element small_node(size_t i) { return model::node(model::CODE_CHUNK, "r1:f.py#chunk:" + std::to_string(i)); }

// The index only keeps the row keys distinct; the symbol property is what gets resolved to a
// source path.
Element import_of(const std::string& symbol, size_t i = 0) {
  return model::node(model::CODE_IMPORT, "r1:a.py#import:" + symbol + std::to_string(i),
                     model::props({{"symbol", symbol}}));
}

qv::Json del(const std::string& pk) { return {{"cascade_prefix", true}, {"row_pk", pk}}; }

// Measures an element as the serializer writes it, so budgets in the tests are exact to the byte.
uint64_t size_of(const Element& e) {
  std::string s;
  model::write_json(s, e);
  return s.size();
}

TEST(NextPart, PlansChunksWithinTheBudget) {
  const std::vector<Element> none;
  const std::vector<qv::Json> no_deletes;
  std::vector<Element> thirty_k;
  for (size_t i = 0; i < 30'000; ++i) thirty_k.push_back(small_node(i));
  const qv::Json big_delete = del("r1:" + std::string(3000, 'x'));
  const std::vector<Element> big_first{model::node(model::CODE_FILE, "r1:" + std::string(5000, 'y')),
                                       small_node(1)};
  // Three deletes of equal size where the budget leaves room for two.
  const std::vector<qv::Json> three{del("r1:a.py"), del("r1:b.py"), del("r1:c.py")};
  // The extra byte is the comma that separates items in the JSON array. The budgets below add the
  // same byte for each element.
  const uint64_t one = json::compact(three[0]).size() + 1;
  const std::vector<Element> two_small{small_node(1), small_node(2)};

  // The lists are held by reference, which avoids copying 30,000 elements but requires them to
  // outlive the table. The wanted range reads element start, element end, delete start, delete
  // end, with exclusive ends: {0, 2, 2, 3} is two elements and the third delete.
  struct Case {
    const char* name;
    const std::vector<Element>& els;
    const std::vector<qv::Json>& dels;
    size_t el_start, del_start;
    uint64_t budget;
    PartRange want;
  } cases[] = {
      {"nothing left: one empty chunk", none, no_deletes, 0, 0, 1 << 20, {0, 0, 0, 0}},
      {"20,000 elements at most", thirty_k, no_deletes, 0, 0, 64 << 20, {0, 20'000, 0, 0}},
      {"then the rest", thirty_k, no_deletes, 20'000, 0, 64 << 20, {20'000, 30'000, 0, 0}},
      {"first element over budget goes alone", big_first, no_deletes, 0, 0, 2048, {0, 1, 0, 0}},
      {"two of three deletes fit, no element", two_small, three, 0, 0, 1024 + 2 * one, {0, 0, 0, 2}},
      {"last delete then elements", two_small, three, 0, 2, 1024 + 2 * one + 2 * size_of(two_small[0]) + 2,
       {0, 2, 2, 3}},
      {"budget stops the second element", two_small, no_deletes, 0, 0, 1024 + size_of(two_small[0]) + 1,
       {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a universe no element needs a map entry, so only the sizes of the items count here.
    auto needs = ingest::map_needs(c.els, nullptr);
    EXPECT_EQ(ingest::next_part(c.els, c.dels, needs, c.el_start, c.del_start, c.budget), c.want);
  }

  SCOPED_TRACE("a first delete over the budget goes alone");
  std::vector<qv::Json> big_then_small{big_delete, del("r1:z")};
  // A chunk takes its first item even when that alone exceeds the budget; otherwise the planner
  // would return empty ranges and never advance.
  EXPECT_EQ(ingest::next_part(none, big_then_small, {}, 0, 0, 2048), (PartRange{0, 0, 0, 1}));
}

TEST(NextPart, UniverseEntryCountsOncePerChunk) {
  const ingest::Universe universe{{"src/utils.py", "c3:abc"}};
  std::vector<Element> els{import_of("utils", 1), import_of("utils", 2), import_of("utils", 3)};
  auto needs = ingest::map_needs(els, &universe);
  ASSERT_TRUE(needs[0] && needs[1] && needs[2]);
  // The two strings take 14 and 8 bytes with their quotes, and the colon and comma add 2, so the
  // entry costs 24 bytes.
  const uint64_t cost = ingest::str_bytes("src/utils.py") + ingest::str_bytes("c3:abc") + 2;
  EXPECT_EQ(needs[0]->cost, cost);
  // Room for exactly two imports and one universe entry: a second entry cost would not fit.
  uint64_t budget = 1024 + size_of(els[0]) + 1 + size_of(els[1]) + 1 + cost;
  auto first = ingest::next_part(els, {}, needs, 0, 0, budget);
  EXPECT_EQ(first, (PartRange{0, 2, 0, 0}));
  // The second chunk is a separate request, so it pays for the entry again even though the first
  // one already carried it.
  auto second = ingest::next_part(els, {}, needs, 2, 0, budget);
  EXPECT_EQ(second, (PartRange{2, 3, 0, 0}));
  // Both chunks carry the entry.
  qv::Json want = {{"src/utils.py", "c3:abc"}};
  EXPECT_EQ(ingest::map_for(needs, &universe, 0, 2), want);
  EXPECT_EQ(ingest::map_for(needs, &universe, 2, 3), want);
}

TEST(MapNeeds, ResolvesOnlyUnambiguousSourceStems) {
  const ingest::Universe universe{{"a/utils.py", "k1"}, {"b/utils.ts", "k2"}, {".env", "k3"},
                                  {"Makefile", "k4"},   {"notes.txt", "k5"},  {"app/db.rs", "k6"},
                                  {"lib/Main.JAVA", "k7"}, {"x/models.py", "k8"}};
  struct Case {
    std::string symbol;
    const char* want;  // nullptr: no need
  } cases[] = {
      {"pkg.utils", nullptr},       // a/utils.py and b/utils.ts share the stem
      {"app::db::", "app/db.rs"},   // the last non-empty segment
      {"pkg/models", "x/models.py"},
      {"env", nullptr},             // ".env" has an empty stem
      {"Makefile", nullptr},        // no extension
      {"notes", nullptr},           // extension not indexed
      {"Main", nullptr},            // extensions match case-sensitively
      {"", nullptr},
  };
  std::vector<Element> els;
  for (const auto& c : cases) els.push_back(import_of(c.symbol));
  // These three must stay without a need although "models" resolves for an import: one is a
  // function, one has a number as its symbol and one is an edge.
  els.push_back(model::node(model::CODE_FUNCTION, "r1:f#models@L1", model::props({{"symbol", "models"}})));
  els.push_back(model::node(model::CODE_IMPORT, "r1:f#import:n", model::props({{"symbol", 7}})));
  els.push_back(model::edge(model::IMPORTS, "models", "models"));
  auto needs = ingest::map_needs(els, &universe);
  // Needs run parallel to the elements, which lets the loops below use one index for both: the
  // table rows come first, then the three extra elements.
  ASSERT_EQ(needs.size(), els.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].symbol);
    if (!cases[i].want) {
      EXPECT_FALSE(needs[i]);
    } else {
      ASSERT_TRUE(needs[i]);
      EXPECT_EQ(*needs[i]->path, cases[i].want);
    }
  }
  for (size_t i = std::size(cases); i < els.size(); ++i) EXPECT_FALSE(needs[i]) << "element " << i;
  EXPECT_TRUE(ingest::map_for(needs, nullptr, 0, els.size()).is_null());
  // Element 0 is the ambiguous `pkg.utils`, so the range holds no need and the result is null
  // rather than an empty object.
  EXPECT_TRUE(ingest::map_for(needs, &universe, 0, 1).is_null());
}

TEST(StrBytes, CountsEscapes) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"abc", 5}, {"", 2}, {"a\"b", 6}, {"a\\b", 6}, {"\n\t", 6}, {std::string("\x01", 1), 8}, {"é", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ingest::str_bytes(c.text), c.want);
    // Comparing with the real serializer ties the count to what is actually sent, not just to the
    // numbers in the table.
    EXPECT_EQ(ingest::str_bytes(c.text), json::compact(qv::Json(c.text)).size());
  }
}

TEST(TooLarge, BiggestElementAndMessages) {
  // Each element serializes to 11 bytes, as in {"id":"a1"}, and on a tie the last one is reported.
  qv::Json same = {{"elements", {{{"id", "a1"}}, {{"id", "b2"}}, {{"id", "c3"}}}}};
  EXPECT_EQ(ingest::body_biggest_element(same), std::make_pair(std::string("c3"), uint64_t{11}));
  // The largest element has no id, so its "from" value names it. The next case has an id that is
  // not a string and falls back to a placeholder.
  qv::Json mixed = {{"elements", {{{"from", "x"}, {"pad", std::string(100, 'p')}}, {{"id", 5}}, 3}}};
  EXPECT_EQ(ingest::body_biggest_element(mixed)->first, "x");
  qv::Json unnamed = {{"elements", {{{"id", 5}, {"pad", std::string(100, 'p')}}}}};
  EXPECT_EQ(ingest::body_biggest_element(unnamed)->first, "<unnamed>");
  EXPECT_FALSE(ingest::body_biggest_element(qv::Json::array()));
  EXPECT_FALSE(ingest::body_biggest_element({{"elements", qv::Json::array()}}));
  EXPECT_FALSE(ingest::body_biggest_element({{"deletes", qv::Json::array()}}));

  qv::Json one = {{"elements", {{{"id", "r1:big.py"}, {"props", {{"text", std::string(300 * 1024, 'z')}}}}}}};
  // The first value is the size of the refused request, the second the limit the server stated, if
  // any.
  ingest::BodyTooLarge with_limit{400 * 1024, 256 * 1024};
  EXPECT_EQ(with_limit.message(), "a 400 KiB ingest request was refused as too large (the server's limit is 256 KiB)");
  EXPECT_EQ(ingest::too_large_alone(3, one, with_limit),
            "chunk 3 rejected: a single element, `r1:big.py` at 300 KiB, is over the server's limit of 256 KiB on "
            "its own, so it cannot be split further. Its oversized property has to be truncated at extraction, or "
            "the limit raised.");
  // Sizes are rounded down to whole KiB, so the 5 extra bytes vanish. With no stated limit, the
  // message below blames a proxy rather than the server.
  ingest::BodyTooLarge proxy{70 * 1024 + 5, std::nullopt};
  EXPECT_EQ(proxy.message(), "a 70 KiB ingest request was refused as too large");
  EXPECT_EQ(ingest::too_large_alone(0, {{"elements", qv::Json::array()}, {"deletes", {del("x")}}}, proxy),
            "chunk 0 rejected: a request of 70 KiB holding at most one delete, so it cannot be split further, is "
            "over a size limit in front of the server (a proxy). The limit has to be raised.");
}

TEST(ShrunkBudget, NewBudgets) {
  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t sent;
    std::optional<uint64_t> limit;
    size_t items;
    std::optional<uint64_t> want;
  } cases[] = {
      {"stated limit", 6'291'456, 6'000'000, 4'194'304, 5000, 3'670'016},
      {"no limit: half of what was sent", 6'291'456, 5'000'000, std::nullopt, 5000, 2'500'000},
      {"no limit, sent more than the budget", 1'000'000, 3'000'000, std::nullopt, 10, 500'000},
      // A limit at or above the refused budget halves it rather than lowering it by one byte.
      {"limit equal to the budget", 1'000'000, 990'000, 1'000'000, 10, 500'000},
      {"limit above the budget", 1'000'000, 990'000, 8'000'000, 10, 500'000},
      {"limit just below the budget", 1'000'000, 990'000, 999'000, 10, 874'125},
      {"never below the floor", 100'000, 90'000, 1'000, 10, 65'536},
      {"halving near the floor", 70'000, 69'000, 70'000, 10, 65'536},
      {"single item cannot be split", 6'291'456, 7'000'000, std::nullopt, 1, std::nullopt},
      {"budget at its floor", 65'536, 65'000, std::nullopt, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stated limit below the budget is cut to seven eighths: 4,194,304 gives 3,670,016. Without
    // a limit, the smaller of budget and sent size is halved. Results are raised to 65,536 if
    // lower, and there is no new budget for a single item or a budget already at that floor.
    EXPECT_EQ(push_router::shrunk_budget(c.budget, {c.sent, c.limit}, c.items), c.want);
  }
}

TEST(BodyBudget, OnlyEverLowered) {
  ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
  std::vector<std::thread> threads;
  // The threads finish in no fixed order, yet the smallest request must win: a late 5,000,000 may
  // not overwrite 200,000.
  for (uint64_t n : {3'000'000u, 200'000u, 5'000'000u, 900'000u})
    threads.emplace_back([n] { ingest::lower_body_budget(n); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ingest::BODY_BUDGET.load(), 200'000u);
  ingest::lower_body_budget(6'000'000);
  EXPECT_EQ(ingest::BODY_BUDGET.load(), 200'000u);
  // A request below the minimum is raised to it, so the budget cannot sink to a useless size.
  ingest::lower_body_budget(10);
  EXPECT_EQ(ingest::BODY_BUDGET.load(), ingest::MIN_BODY_BUDGET);
  // The budget is shared by the whole process, so it is put back for tests that run later.
  ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
}

}  // namespace
