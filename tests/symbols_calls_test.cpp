// Call resolution over the extraction results of one pass.

#include <gtest/gtest.h>

#include <map>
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

Pairs pairs_of(const std::vector<model::Element>& found) {
  Pairs out;
  for (const auto& e : found) {
    EXPECT_FALSE(e.is_node());
    if (e.is_node()) continue;
    EXPECT_STREQ(e.edge().rel, model::CALLS);
    EXPECT_EQ(e.edge().props, model::props({{"resolution", "syntactic"}}));
    out.emplace_back(e.edge().from, e.edge().to);
  }
  return out;
}

// The edges as a full pass makes them: each file's calls tied to their callers on its own, the
// names matched across the files in shards, then each file's edges.
std::vector<model::Element> staged(std::vector<FileExtraction> files) {
  std::vector<extract::FileCalls> calls;
  for (auto& f : files) calls.push_back(extract::file_calls(f));
  std::vector<extract::FileCalls*> ptrs;
  for (auto& c : calls) ptrs.push_back(&c);
  extract::resolve_callees(ptrs);
  std::vector<model::Element> out;
  for (const auto& c : calls) extract::append_call_edges(out, c);
  return out;
}

// The edges of the index that a streamed pass keeps, checked to be those of the staged form.
Pairs edges(const std::vector<FileExtraction>& files) {
  Pairs out = pairs_of(extract::resolve_calls(files));
  EXPECT_EQ(pairs_of(staged(files)), out);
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

// Numbers below n from a seeded linear congruential generator, the same on every run.
struct Lcg {
  uint64_t seed;
  uint64_t operator()(uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  }
};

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
  Lcg next{12345};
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

TEST(ResolveCalls, StagedFormMatchesTheIndexAcrossManyFilesAndSharedNames) {
  // Names drawn from a small set, so that many have definitions in several files (never
  // resolved) and others exactly one, in whichever file and shard it lies.
  Lcg next{777};
  size_t resolved = 0, ambiguous_calls = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<FileExtraction> files;
    std::map<std::string, int> defs;
    for (size_t fi = 0, nfiles = 1 + next(40); fi < nfiles; ++fi) {
      const std::string id = "file" + std::to_string(fi);
      std::vector<FuncDef> funcs;
      for (size_t i = 0, nf = next(12); i < nf; ++i) {
        const uint64_t start = next(400);
        const std::string name = "n" + std::to_string(next(150));
        ++defs[name];
        funcs.push_back({name, id + "#" + name + "@" + std::to_string(i), start, start + next(150)});
      }
      std::vector<CallSite> calls;
      for (size_t i = 0, nc = next(30); i < nc; ++i) calls.push_back({"n" + std::to_string(next(160)), next(560)});
      files.push_back(file(id, std::move(funcs), std::move(calls)));
    }
    for (const auto& f : files)
      for (const auto& c : f.calls) ambiguous_calls += defs.count(c.name) && defs[c.name] > 1;
    resolved += edges(files).size();
  }
  EXPECT_GT(resolved, 100u);
  EXPECT_GT(ambiguous_calls, 100u);
}

}  // namespace

namespace {

// Across many files, with names defined again long after calls to them were taken, ids that do
// not start with their file's id and a name longer than the index's blocks: the same edges as
// resolving every call against all definitions at once.
TEST(ResolveCalls, ManyFilesGiveTheEdgesOfResolvingAgainstAllDefinitionsAtOnce) {
  Lcg next{987654321};
  const std::string long_name(100'000, 'x');
  auto name_of = [&](uint64_t k) { return k == 0 ? long_name : "n" + std::to_string(k); };
  std::vector<FileExtraction> files;
  for (size_t f = 0; f < 400; ++f) {
    const std::string fid = "repo:dir/file" + std::to_string(f) + ".go";
    std::vector<FuncDef> funcs;
    for (size_t i = 0, n = 1 + next(8); i < n; ++i) {
      const std::string name = name_of(next(3000));
      // Now and then an id of another form than the file's own.
      const std::string id = next(10) == 0 ? "elsewhere#" + name + "@" + std::to_string(f)
                                           : fid + "#" + name + "@L" + std::to_string(i + 1);
      funcs.push_back({name, id, i * 1000, i * 1000 + 900});
    }
    std::vector<CallSite> calls;
    for (size_t i = 0, n = 200 + next(200); i < n; ++i) calls.push_back({name_of(next(3000)), next(funcs.size() * 1000)});
    files.push_back(file(fid, std::move(funcs), std::move(calls)));
  }
  std::map<std::string, std::pair<size_t, std::string>> defs;  // name: count, first id
  for (const auto& f : files)
    for (const auto& d : f.funcs) {
      auto& [count, first] = defs[d.name];
      if (count++ == 0) first = d.id;
    }
  Pairs want;
  size_t calls = 0;
  for (const auto& f : files)
    for (const auto& c : f.calls) {
      ++calls;
      const FuncDef* caller = holder(f.funcs, c.start_byte);
      auto d = defs.find(c.name);
      if (caller && d != defs.end() && d->second.first == 1 && d->second.second != caller->id)
        want.emplace_back(caller->id, d->second.second);
    }
  ASSERT_GT(calls, 100'000u);
  EXPECT_GT(want.size(), 1'000u);
  EXPECT_EQ(edges(files), want);
}

}  // namespace
