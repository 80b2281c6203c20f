/*
 * Compares the hand-written chunk text with the same body built as a JSON value and written
 * compactly, byte for byte. EncodedElements holds the ready text of each element, window decides
 * which texts exist at a given moment, and next_part chooses how many go into one chunk. The order
 * of calls matters: window is called before texts are read or a part is planned, and again from
 * the end of the last part. Planning from the texts has to give the same parts as planning from
 * the elements themselves.
 */
#include "bin/quorvane-sync/upload/chunk_text.hpp"

#include <gtest/gtest.h>

namespace {

// The chunk body built as a JSON value, the form whose compact text chunk_text must match.
qv::Json body_value(const ingest::ChunkHeader& h, const std::vector<model::Element>& elements,
                    const std::vector<qv::Json>& deletes, const ingest::Needs& needs,
                    const ingest::Universe* universe, const ingest::PartRange& part) {
  // Both ranges are half-open, so equal start and end give an empty array that is still written,
  // never a missing key.
  qv::Json els = qv::Json::array();
  for (size_t i = part.el_start; i < part.el_end; ++i) els.push_back(model::to_json(elements[i]));
  qv::Json dels = qv::Json::array();
  for (size_t i = part.del_start; i < part.del_end; ++i) dels.push_back(deletes[i]);
  // Keys are listed in alphabetical order, the order in which chunk_text has to write them for the
  // texts to be equal.
  qv::Json body = {{"chunk_index", h.chunk_index},
                   {"deletes", std::move(dels)},
                   {"elements", std::move(els)},
                   {"file_universe", ingest::map_for(needs, universe, part.el_start, part.el_end)},
                   {"ingest_run_id", h.run_id},
                   {"is_final", h.is_final},
                   {"repo_id", h.repo_id},
                   {"ts", h.ts}};
  // The total is added only when the chunk is final and a total is known; otherwise the key is
  // absent rather than null.
  if (h.is_final && h.repo_bytes_total) body["repo_bytes_total"] = *h.repo_bytes_total;
  return body;
}

TEST(ChunkText, SameBytesAsWritingTheBodyAsAJsonValue) {
  std::vector<model::Element> els;
  els.push_back(model::node(model::REPOSITORY, "repo:r1", model::props({{"name", "r"}, {"working_tree_dirty", true}})));
  els.push_back(model::edge(model::CONTAINS, "repo:r1", "r1:dir/ä \"q\".py"));
  // This element gathers what a hand-written JSON writer can get wrong: control characters,
  // quotes, backslashes, DEL, fractions, negative numbers, nested values, invalid UTF-8 and a
  // four-byte character.
  els.push_back(model::node(model::CODE_FILE, "r1:dir/ä \"q\".py",
                            model::props({{"text", "line1\nline2\t\x01 \\ \x7f end"},
                                          {"lines", 12},
                                          {"ratio", 0.25},
                                          {"neg", -3},
                                          {"list", qv::Json::array({1, "two", qv::Json::object()})},
                                          {"bad_utf8", std::string("a\xff\xfe" "b")},
                                          {"emoji", "\xf0\x9f\x98\x80"}})));
  els.push_back(model::node(model::CODE_IMPORT, "r1:a.py#import:utils", model::props({{"symbol", "pkg.utils"}})));
  // The explicit length of 7 covers six plain characters and a lone \xc3, the first half of a
  // two-byte character, so the key ends in invalid UTF-8.
  els.push_back(model::node(model::CODE_CHUNK, std::string("r1:odd\xc3", 7), model::props({})));
  els.push_back(model::edge(model::CALLS, "r1:a.py#f@L1", "r1:b.py#g@L2", model::props({{"line", 3}})));
  std::vector<qv::Json> dels{{{"cascade_prefix", true}, {"row_pk", "r1:gone.py"}},
                             {{"children_only", true}, {"row_pk", "r1:dir/ä \"q\".py"}}};
  ingest::Universe universe{{"lib/utils.py", "c3:0123"}, {"other.rs", "c3:4567"}};
  // Index 3 is the import of pkg.utils, which could refer to lib/utils.py in the universe; if it
  // needed no map, the file_universe comparison below would test little.
  auto needs = ingest::map_needs(els, &universe);
  ASSERT_TRUE(needs[3]);

  // The deletes-only row carries a total of 5 that must not be written, since it is not final. The
  // third row sends elements 3 to 5 and no deletes, so it also checks that a part may start in the
  // middle.
  struct Case {
    const char* name;
    ingest::PartRange part;
    bool final;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"whole upload, final with a byte total", {0, els.size(), 0, dels.size()}, true, 987654321},
      {"deletes only, not final", {0, 0, 0, 2}, false, 5},
      {"final without a byte total", {3, els.size(), 2, 2}, true, std::nullopt},
      {"empty", {0, 0, 0, 0}, true, std::nullopt},
  };
  ingest::EncodedElements encoded(els);
  encoded.window(0);
  // One string serves every row, so chunk_text must replace what the previous row left there, not
  // append to it.
  std::string text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ingest::ChunkHeader header{"r1", "run-id", "ts", 4, c.final, c.bytes};
    ingest::chunk_text(text, header, encoded, dels, needs, &universe, c.part);
    EXPECT_EQ(text, json::compact(body_value(header, els, dels, needs, &universe, c.part)));
  }
  // Each text is the bytes the planning measures for its element.
  for (size_t i = 0; i < els.size(); ++i) {
    std::string sent;
    model::write_json(sent, els[i], model::Order::Keys);
    EXPECT_EQ(encoded[i], sent) << i;
  }
}

TEST(ChunkText, WindowFreesWhatWasSentAndPlansLikeTheElements) {
  std::vector<model::Element> els;
  // 30,000 elements are more than one window holds, so some texts have to be missing at first.
  for (size_t i = 0; i < 30'000; ++i)
    els.push_back(model::node(model::CODE_CHUNK, "r1:f#chunk:" + std::to_string(i), model::props({{"n", i}})));
  ingest::EncodedElements encoded(els);
  auto needs = ingest::map_needs(els, nullptr);
  encoded.window(0);
  EXPECT_FALSE(encoded[19'999].empty());
  // Texts past the most one chunk can hold (and the one element that shows it) are not made yet.
  EXPECT_EQ(encoded.size(), 20'001u);
  // The same limit is given to both overloads, and a.el_end is where the next part begins.
  auto a = ingest::next_part(encoded, {}, needs, 0, 0, 500'000);
  EXPECT_EQ(a, ingest::next_part(els, {}, needs, 0, 0, 500'000));
  encoded.window(a.el_end);
  EXPECT_EQ(encoded.first(), a.el_end);
  // The window reaches 19,999 places past its new start, capped at 29,999, the last valid index of
  // 30,000 elements.
  EXPECT_FALSE(encoded[std::min<size_t>(29'999, a.el_end + 19'999)].empty());
  // Planning again from the moved start shows that indexes still count from the beginning of the
  // upload, not from the window.
  EXPECT_EQ(ingest::next_part(encoded, {}, needs, a.el_end, 0, 500'000),
            ingest::next_part(els, {}, needs, a.el_end, 0, 500'000));
}

}  // namespace
