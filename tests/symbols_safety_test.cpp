// Symbol extraction on inputs that once crashed or stalled it: the parse budget on a file whose
// parse time explodes, and the scanner faults the grammar sweep found. Under the sanitizer build
// (QV_SANITIZE) the fixtures also catch reads and writes out of bounds.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "extract/budget.hpp"
#include "extract/file.hpp"
#include "extract/symbols.hpp"
#include "lang/grammars.hpp"

namespace {

using lang::Lang;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QV_FAULT_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

size_t count_label(const extract::FileExtraction& fx, std::string_view label) {
  size_t n = 0;
  for (const auto& e : fx.elements) n += e.is_node() && label == e.node().label;
  return n;
}

TEST(ParseBudget, GrowsWithTheFileSize) {
  EXPECT_EQ(budget::base(), std::chrono::milliseconds(budget::DEFAULT_BASE_MS));
  EXPECT_EQ(budget::for_size(0), budget::base());
  EXPECT_EQ(budget::for_size(1023), budget::base());
  EXPECT_EQ(budget::for_size(10 * 1024), budget::base() + budget::base() / 10);
}

TEST(ParseBudget, ASpentBudgetGivesNoTreeAndLeavesTheParserUsable) {
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, lang::language(Lang::C)));
  std::string code = repeat("int f(int x) { return x + 1; }\n", 2000);
  budget::Meter spent(std::chrono::microseconds(0));
  EXPECT_EQ(budget::parse(parser, code, spent), nullptr);
  EXPECT_TRUE(spent.spent());

  // The next parse starts afresh instead of resuming the one given up.
  budget::Meter ample(std::chrono::seconds(30));
  TSTree* tree = budget::parse(parser, "int g(void) { return 2; }\n", ample);
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(ample.spent());
  TSNode root = ts_tree_root_node(tree);
  EXPECT_FALSE(ts_node_has_error(root));
  EXPECT_EQ(ts_node_end_byte(root), 26u);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

TEST(ParseBudget, CountsTheThreadsCpuTimeNotTheTimeItWaited) {
  budget::Meter meter(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(meter.tick());  // past the limit on the wall clock, not on the thread's CPU clock
  // Working runs it out, however long a loaded machine takes to give the thread its 20 ms.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile uint64_t work = 0;
  while (!meter.tick() && std::chrono::steady_clock::now() < give_up)
    for (int i = 0; i < 10000; ++i) work = work + static_cast<uint64_t>(i);
  EXPECT_TRUE(meter.spent());
  EXPECT_TRUE(meter.tick());
}

// A C function opened and followed by "*)" again and again: the parse time grows with about the
// fourth power of the size (seconds at 2 KB, most of a minute at 8 KB) without the budget.
TEST(ParseBudget, APathologicalFileKeepsItsFileAndChunksWithoutSymbols) {
  std::string code = "int f(){" + repeat("*)", 4000);
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  auto fx = extract::extract_file(Lang::C, code, "r", "src/slow.c", std::string(64, '0'));
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_LT(took, std::chrono::seconds(20));  // a hang check, not a timing assertion
  EXPECT_EQ(count_label(fx, "CodeFile"), 1u);
  EXPECT_EQ(count_label(fx, "CodeChunk"), 1u);
  EXPECT_EQ(fx.elements.size(), 3u);  // file node, chunk, its DEFINES edge
  EXPECT_TRUE(fx.funcs.empty());
  EXPECT_TRUE(fx.calls.empty());
  EXPECT_NE(log.find("src/slow.c"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

struct Fault {
  const char* fixture;
  Lang lang;
  size_t functions;  // CodeFunction nodes the file yields
};

// Each of these ended the process, read or wrote out of bounds, or (svelte) took time quadratic in
// its length inside scanner calls that the parse budget cannot interrupt, before its scanner was
// mended. extract_symbols returning true also says the budget did not run out.
const Fault FAULTS[] = {
    {"matlab-backquote.m", Lang::Matlab, 0},
    {"matlab-brace.m", Lang::Matlab, 0},
    {"tlaplus-nested-algorithms.tla", Lang::Tlaplus, 0},
    {"swift-directive-at-end.swift", Lang::Swift, 1},
    {"svelte-unclosed-brace.svelte", Lang::Svelte, 0},
};

TEST(ScannerFaults, InputsThatCrashedAScannerParseToTheirElements) {
  for (const auto& f : FAULTS) {
    SCOPED_TRACE(f.fixture);
    std::string bytes = read_fixture(f.fixture);
    ASSERT_FALSE(bytes.empty());
    std::vector<model::Element> elements;
    std::vector<extract::FuncDef> funcs;
    std::vector<extract::CallSite> calls;
    EXPECT_TRUE(extract::extract_symbols(f.lang, bytes, "r", f.fixture, "r:f", elements, funcs, calls));
    EXPECT_EQ(funcs.size(), f.functions);
    // And the file as a whole: file node and chunks, whatever the scanner made of it.
    auto fx = extract::extract_file(f.lang, bytes, "r", f.fixture, std::string(64, '0'));
    EXPECT_EQ(count_label(fx, "CodeFile"), 1u);
    EXPECT_GE(count_label(fx, "CodeChunk"), 1u);
  }
}

}  // namespace

namespace {

// 2,000 nested functions: without a bound each function's snippet repeats the rest of the file,
// and the file's symbols carry a thousand times its size.
TEST(SymbolSources, AFileOfNestedFunctionsCarriesABoundedMultipleOfItsSize) {
  std::string code;
  const int depth = 2000;
  for (int i = 0; i < depth; ++i) code += "function f" + std::to_string(i) + "() {\n";
  code += "return 1;\n";
  for (int i = 0; i < depth; ++i) code += "}\n";
  std::vector<model::Element> elements;
  std::vector<extract::FuncDef> funcs;
  std::vector<extract::CallSite> calls;
  ASSERT_TRUE(extract::extract_symbols(Lang::Javascript, code, "r", "nest.js", "r:nest.js", elements,
                                       funcs, calls));
  ASSERT_EQ(funcs.size(), static_cast<size_t>(depth));
  size_t total = 0, whole = 0;
  for (const auto& e : elements) {
    if (!e.is_node() || std::string_view(e.node().label) != "CodeFunction") continue;
    const auto& n = e.node();
    size_t len = n.props["source"].get<std::string>().size();
    total += len;
    uint64_t span = n.props["span_end"].get<uint64_t>() - n.props["span_start"].get<uint64_t>();
    whole += len == span;
  }
  EXPECT_LE(total, extract::SOURCE_BYTES_PER_BYTE * code.size());
  EXPECT_GE(total, (extract::SOURCE_BYTES_PER_BYTE - 1) * code.size());  // the allowance is used
  EXPECT_GE(whole, 1u);  // the first snippets are whole
}

TEST(SymbolSources, OrdinaryFilesKeepEverySnippetWhole) {
  std::string code = "class A {\n  m() { return 1; }\n  n() { return 2; }\n}\nfunction g() { return 3; }\n";
  std::vector<model::Element> elements;
  std::vector<extract::FuncDef> funcs;
  std::vector<extract::CallSite> calls;
  ASSERT_TRUE(extract::extract_symbols(Lang::Javascript, code, "r", "a.js", "r:a.js", elements, funcs, calls));
  size_t symbols = 0;
  for (const auto& e : elements) {
    if (!e.is_node() || !e.node().props.contains("source")) continue;
    ++symbols;
    const auto& p = e.node().props;
    EXPECT_EQ(p["source"].get<std::string>().size(),
              p["span_end"].get<uint64_t>() - p["span_start"].get<uint64_t>());
  }
  EXPECT_EQ(symbols, 4u);  // the class and three functions
}

}  // namespace
