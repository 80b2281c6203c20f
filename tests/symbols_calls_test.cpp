// Call resolution over the extraction results of one pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/calls.hpp"
#include "symbols_support.hpp"

namespace {

using extract::CallSite;
using extract::FileExtraction;
using extract::FuncDef;

FileExtraction file(std::string id, std::vector<FuncDef> funcs, std::vector<CallSite> calls) {
  FileExtraction f;
  f.file_id = std::move(id);
  f.funcs = std::move(funcs);
  f.calls = std::move(calls);
  return f;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs edges(const std::vector<FileExtraction>& files) {
  Pairs out;
  for (const auto& e : extract::resolve_calls(files)) {
    EXPECT_FALSE(e.is_node());
    EXPECT_STREQ(e.edge().rel, model::CALLS);
    EXPECT_EQ(e.edge().props, model::props({{"resolution", "syntactic"}}));
    out.emplace_back(e.edge().from, e.edge().to);
  }
  return out;
}

TEST(ResolveCalls, UniqueNamesOnly) {
  auto a = file("a", {{"run", "a#run@L1", 0, 100}, {"save", "a#save@L20", 200, 300}},
                {{"save", 10}, {"normalize", 20}, {"missing", 30}});
  auto b = file("b", {{"normalize", "b#normalize@L1", 0, 50}}, {});
  auto c = file("c", {{"save", "c#save@L1", 0, 50}}, {});
  // save has two definitions in the pass: never resolved.
  EXPECT_EQ(edges({a, b, c}), (Pairs{{"a#run@L1", "b#normalize@L1"}}));
  // With c unchanged (not in the pass) save resolves to the one left.
  EXPECT_EQ(edges({a, b}), (Pairs{{"a#run@L1", "a#save@L20"}, {"a#run@L1", "b#normalize@L1"}}));
  // A duplicate of one definition (two matches of the same node) also makes it ambiguous.
  auto dup = file("d", {{"normalize", "b#normalize@L1", 0, 50}}, {});
  EXPECT_EQ(edges({a, b, dup}), (Pairs{{"a#run@L1", "a#save@L20"}}));
  EXPECT_TRUE(edges({}).empty());
  EXPECT_TRUE(edges({file("x", {}, {{"f", 1}})}).empty());
  EXPECT_TRUE(edges({file("x", {{"f", "x#f@L1", 0, 9}}, {})}).empty());
}

TEST(ResolveCalls, InnermostCallerAndBoundaries) {
  auto f = file("f",
                {{"outer", "f#outer@L1", 0, 100},
                 {"inner", "f#inner@L2", 10, 50},
                 {"twin", "f#twin@L2", 10, 50},
                 {"target", "f#target@L9", 200, 220}},
                {{"target", 20},    // inside outer, inner and twin: inner (first of equal spans)
                 {"target", 60},    // inside outer only
                 {"target", 0},     // at outer's start: inside
                 {"target", 100},   // at outer's end: outside, and in no other definition
                 {"target", 150},   // top level
                 {"target", 210},   // inside target itself: a self-call
                 {"target", 60},    // the same call again: kept, in order
                 {"target", 60}});
  EXPECT_EQ(edges({f}), (Pairs{{"f#inner@L2", "f#target@L9"},
                               {"f#outer@L1", "f#target@L9"},
                               {"f#outer@L1", "f#target@L9"},
                               {"f#outer@L1", "f#target@L9"},
                               {"f#outer@L1", "f#target@L9"}}));
}

TEST(ResolveCalls, CallersComeFromTheCallsOwnFile) {
  // The callee may be anywhere in the pass; the caller only in the call's file.
  auto a = file("a", {{"helper", "a#helper@L1", 0, 10}}, {});
  auto b = file("b", {{"main", "b#main@L1", 500, 600}}, {{"helper", 5}, {"helper", 550}});
  EXPECT_EQ(edges({a, b}), (Pairs{{"b#main@L1", "a#helper@L1"}}));
}

TEST(ResolveCalls, OverExtractedPython) {
  using lang::Lang;
  auto a = symtest::run(Lang::Python,
                        "class Job:\n    def run(self):\n        return normalize(self.x)\n"
                        "def rec(n):\n    return rec(n - 1)\n",
                        "a.py");
  auto b = symtest::run(Lang::Python, "def normalize(x):\n    return x\n", "b.py");
  auto c = symtest::run(Lang::Javascript, "function rec(n) { return n; }\n", "c.js");
  FileExtraction fa{a.elements, a.funcs, a.calls, a.file_id};
  FileExtraction fb{b.elements, b.funcs, b.calls, b.file_id};
  FileExtraction fc{c.elements, c.funcs, c.calls, c.file_id};
  EXPECT_EQ(edges({fa, fb}), (Pairs{{"r:a.py#run@L2", "r:b.py#normalize@L1"}}));
  // rec is recursive (no edge) and, with the JavaScript rec, also ambiguous.
  EXPECT_EQ(edges({fa, fb, fc}), (Pairs{{"r:a.py#run@L2", "r:b.py#normalize@L1"}}));
}

}  // namespace

namespace {

// The caller of a call by definition: the smallest span holding it, the first of equal ones.
const FuncDef* holder(const std::vector<FuncDef>& funcs, uint64_t pos) {
  const FuncDef* best = nullptr;
  for (const auto& f : funcs) {
    if (f.start_byte > pos || f.end_byte <= pos) continue;
    if (!best || f.end_byte - f.start_byte < best->end_byte - best->start_byte) best = &f;
  }
  return best;
}

TEST(ResolveCalls, CallersOfManyNestedOverlappingAndEmptySpansAreTheSmallestHolder) {
  uint64_t seed = 12345;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  size_t resolved = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<FuncDef> funcs;
    const size_t nf = 1 + next(60);
    for (size_t i = 0; i < nf; ++i) {
      uint64_t start = next(500), len = next(4) == 0 ? 0 : next(200);
      if (i > 0 && next(5) == 0) {  // the same span as an earlier definition
        start = funcs[i - 1].start_byte;
        len = funcs[i - 1].end_byte - start;
      }
      funcs.push_back({"f" + std::to_string(i), "id" + std::to_string(i), start, start + len});
    }
    std::vector<CallSite> calls;
    for (size_t i = 0, nc = next(80); i < nc; ++i) calls.push_back({"f" + std::to_string(next(nf)), next(720)});
    Pairs want;
    for (const auto& c : calls) {
      const FuncDef* caller = holder(funcs, c.start_byte);
      const std::string callee = "id" + c.name.substr(1);
      if (caller && caller->id != callee) want.emplace_back(caller->id, callee);
    }
    EXPECT_EQ(edges({file("a", funcs, calls)}), want);
    resolved += want.size();
  }
  EXPECT_GT(resolved, 200u);
}

}  // namespace
