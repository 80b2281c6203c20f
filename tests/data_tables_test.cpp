// Leaving the interiors of a Go file's data tables out of its parse changes none of the walk's
// matches: the same nodes in the same roles at the same bytes, rows and columns as when the whole
// file is parsed. And only interiors that hold nothing but literals are left out.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "extract/budget.hpp"
#include "extract/data_tables.hpp"
#include "extract/tree_walk.hpp"
#include "lang/grammars.hpp"

namespace {

// One match as (role, start byte, end byte, start row, start column) of each node, by role.
using Flat = std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t, uint32_t>>;

// The Go tree of `src` read through `ranges` (none: the whole source).
TSTree* parse(const std::string& src, const std::vector<TSRange>& ranges) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, lang::language(lang::Lang::Go)));
  if (!ranges.empty()) {
    EXPECT_TRUE(ts_parser_set_included_ranges(parser, ranges.data(), static_cast<uint32_t>(ranges.size())));
  }
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
  ts_parser_delete(parser);
  return tree;
}

// Whether the parse of `src` with `ranges` has errors.
bool has_errors(const std::string& src, const std::vector<TSRange>& ranges) {
  TSTree* tree = parse(src, ranges);
  const bool errors = ts_node_has_error(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  return errors;
}

std::vector<Flat> walk_matches(const std::string& src, const std::vector<TSRange>& ranges) {
  TSTree* tree = parse(src, ranges);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree)));
  std::vector<Flat> out;
  budget::Meter meter(std::chrono::seconds(60));
  extract::tree_walk(lang::Lang::Go, ts_tree_root_node(tree), meter, [&](const extract::RoleMatch& m) {
    Flat f;
    for (int r = 0; r < extract::ROLE_COUNT; ++r) {
      auto role = static_cast<extract::Role>(r);
      if (!m.has(role)) continue;
      TSNode n = m.node(role);
      f.emplace_back(r, ts_node_start_byte(n), ts_node_end_byte(n), ts_node_start_point(n).row,
                     ts_node_start_point(n).column);
    }
    out.push_back(f);
  });
  ts_tree_delete(tree);
  return out;
}

// `count` elements made by `element(i)`, a few to a line, each line ending in a comma.
template <typename F>
std::string rows(int count, F element) {
  std::string s = "\n";
  for (int i = 0; i < count; ++i) s += element(i) + (i % 8 == 7 ? ",\n" : ", ");
  return s + "\n";
}

// The bytes a source's ranges leave out.
size_t left_out(const std::string& src, const std::vector<TSRange>& ranges) {
  size_t read = 0;
  for (const auto& r : ranges) read += r.end_byte - r.start_byte;
  return ranges.empty() ? 0 : src.size() - read;
}

struct Case {
  const char* name;
  std::string src;
  bool leaves_out;
};

TEST(DataTables, LeavingTablesOutKeepsEveryMatchInPlace) {
  const std::string numbers = rows(3000, [](int i) { return std::to_string(i * 7919 % 65536); });
  const std::string mixed = rows(600, [](int i) {
    const char* forms[] = {"0x1F", "-3", "1e+3", "0x1p-2", "'\\''", "\"a}b\"", "`{raw`", "1_000i", "+.5"};
    return std::string(forms[i % 9]) + (i % 5 == 0 ? " /* } */" : "");
  });
  const std::string keyed = rows(800, [](int i) { return std::to_string(i) + ": {" + std::to_string(-i) + ", 2}"; });
  const std::string text = rows(500, [](int i) { return "\"ÀÉ—日本" + std::to_string(i) + "\" + \"x\""; });
  const std::string with_calls = rows(700, [](int i) { return "{" + std::to_string(i) + ", f(" + std::to_string(i) + ")}"; });
  const std::string names = rows(700, [](int i) {
    const char* forms[] = {"jis<<14 | 0x0F<<7 | 0x4B", "pkg.Name", "^mask &^ 3", "!ok == false", "-x * y / 2 % 3",
                           "a >= b", "T{1, c}", "&T{}", "[3]byte{1, 2}", "a[1] + 2"};
    return std::string(forms[i % 10]);
  });
  std::string joined;
  for (int i = 0; i < 300; ++i) joined += std::string(i ? " +\n\t" : "") + "\"segment " + std::to_string(i) + " of the text\"";
  const std::string funcs = "func After(x int) int { return g(x) + h.k(1) }\n"
                            "type T struct{ v []uint16 }\nfunc (t *T) M() { t.v = nil; call() }\n";
  const std::vector<Case> cases = {
      {"numbers", "package p\n\nimport \"fmt\"\n\nvar t = []uint16{" + numbers + "}; func Same() { g() }\n\n" + funcs, true},
      {"literal forms and comments", "package p\n// {\nvar s = \"{\"\nvar t = [...]any{" + mixed + "}\n" + funcs, true},
      {"keyed and nested", "package p\nvar m = map[int][2]int{" + keyed + "}\n" + funcs, true},
      {"multibyte strings, CRLF",
       "package p\r\nconst é = \"日本\"\r\nvar t = []string{" + text + "}\r\n" + funcs, true},
      {"typed rows inside a table with names",
       "package p\nvar h = []T{\n\t{a, []uint16{" + numbers + "}},\n\t{b, nil},\n}\n" + funcs, true},
      {"names and operators", "package p\nvar t = [...]any{" + names + "}\n" + funcs, true},
      {"long texts joined by +",
       "package p\nvar bucket string = \"\" + // Size: 9000 bytes\n" + joined +
           "\nconst s = \"a\" + " + joined + " + name\nfunc F() { use(\"x\" + " + joined + ") }\n" + funcs,
       true},
      {"a text at the very end", "package p\n" + funcs + "var s = \"a\" + " + joined, true},
      {"calls inside the table", "package p\nvar t = [][2]int{" + with_calls + "}\n" + funcs, false},
      {"table inside a function", "package p\nfunc F() {\n\tx := []byte{" + numbers + "}\n\tuse(x)\n}\n" + funcs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TSRange> ranges = data_tables::go_ranges_to_parse(c.src, data_tables::MIN_TABLE_BYTES, 0);
    EXPECT_EQ(!ranges.empty(), c.leaves_out);
    if (c.leaves_out) {
      EXPECT_GT(left_out(c.src, ranges), data_tables::MIN_TABLE_BYTES);
    }
    const std::vector<Flat> whole = walk_matches(c.src, {});
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(walk_matches(c.src, ranges), whole);
  }
}

TEST(DataTables, OnlyWellFormedTablesOfLiteralsAreLeftOut) {
  const std::string numbers = rows(2000, [](int i) { return std::to_string(i); });
  const std::vector<Case> cases = {
      {"a call among the values", "package p\nvar t = []int{" + numbers + "f(1),\n}\n", false},
      {"an assignment", "package p\nvar t = []int{" + numbers + "x = 1,\n}\n", false},
      {"a statement", "package p\nfunc f() {" + numbers + "return\n}\n", false},
      {"two values without a comma", "package p\nvar t = []int{" + numbers + "1 2,\n}\n", false},
      {"a line ending without a comma", "package p\nvar t = []int{" + numbers + "1\n}\n", false},
      {"an increment", "package p\nvar t = []int{" + numbers + "1++,\n}\n", false},
      {"a second key", "package p\nvar t = []int{" + numbers + "1: 2: 3,\n}\n", false},
      {"an unclosed raw string", "package p\nvar t = []int{" + numbers + "}\nvar s = `open\n", false},
      {"a stray brace", "package p\n}\nvar t = []int{" + numbers + "}\n", false},
      {"short", "package p\nvar t = []int{1, 2, 3}\n", false},
      {"nesting no source has", "package p\nvar t = " + std::string(100000, '{') + numbers + std::string(100000, '}') + "\n",
       false},
      {"only comments", "package p\nfunc f() {\n" + std::string(5000, ' ') + "// nothing\n}\n", false},
      {"the well-formed table", "package p\nvar t = []int{" + numbers + "}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!data_tables::go_ranges_to_parse(c.src, data_tables::MIN_TABLE_BYTES, 0).empty(), c.leaves_out);
  }
  // A short source is parsed whole, its table with it.
  const std::string small = "package p\nvar t = []int{" + numbers + "}\n";
  ASSERT_LT(small.size(), data_tables::MIN_SOURCE_BYTES);
  EXPECT_TRUE(data_tables::go_ranges_to_parse(small).empty());
}

// Sources a few edits away from a real table: wherever the whole source still parses cleanly, a
// parse without its tables yields the same matches; wherever it does not, the extraction parses
// it whole, so only clean sources are compared.
TEST(DataTables, EditedTablesNeverLoseAMatch) {
  std::string table = "package p\nimport \"fmt\"\nvar t = [...]uint16{";
  for (int i = 0; i < 1500; ++i) table += std::to_string(i * 31 % 9973) + (i % 10 == 9 ? ",\n" : ", ");
  table += "}\nfunc F() { fmt.Println(t[0]) }\nvar s = \"a\" +\n";
  for (int i = 0; i < 200; ++i) table += "\t\"piece " + std::to_string(i) + " of a text\" +\n";
  table += "\t\"end\"\nfunc (r R) G() { r.h() }\n";
  const char* inserts[] = {"(", ")", "x", "f(1)", "\n", "{", "}", ",", ":", "\"", "`", "/*", "//", "'",
                           "++", "=", "[", "]", ".", "-", "type T int\n", "func H() { k() }\n"};
  std::mt19937 rng(20261219);
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::string src = table;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      const size_t at = rng() % src.size();
      const char* what = inserts[rng() % (sizeof inserts / sizeof *inserts)];
      if (rng() % 2) src.insert(at, what);
      else src.replace(at, 1, what);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<TSRange> ranges = data_tables::go_ranges_to_parse(src, data_tables::MIN_TABLE_BYTES, 0);
    if (ranges.empty() || has_errors(src, {}) || has_errors(src, ranges)) continue;
    EXPECT_EQ(walk_matches(src, ranges), walk_matches(src, {}));
    ++compared;
  }
  EXPECT_GT(compared, 40);
}

TEST(DataTables, RangesLeaveOutOnlyTheInteriorWithItsPlace) {
  const std::string head = "package p\nvar a = 1\nvar t = []int{";
  const std::string body = rows(1500, [](int i) { return std::to_string(i); });
  const std::string src = head + body + "}\nvar z = 2\n";
  const std::vector<TSRange> ranges = data_tables::go_ranges_to_parse(src, data_tables::MIN_TABLE_BYTES, 0);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].start_byte, 0u);
  EXPECT_EQ(ranges[0].end_byte, head.size());
  EXPECT_EQ(ranges[0].end_point.row, 2u);
  EXPECT_EQ(ranges[0].end_point.column, std::string("var t = []int{").size());
  EXPECT_EQ(ranges[1].start_byte, head.size() + body.size());
  EXPECT_EQ(src[ranges[1].start_byte], '}');
  size_t newlines = 0;
  for (char c : head + body) newlines += c == '\n';
  EXPECT_EQ(ranges[1].start_point.row, newlines);
  EXPECT_EQ(ranges[1].start_point.column, 0u);
  EXPECT_EQ(ranges[1].end_byte, src.size());
}

}  // namespace
