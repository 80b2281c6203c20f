// Call resolution: a call site names exactly one definition among the files of a pass, and its
// caller is the innermost definition of its own file that encloses it.

#include <string_view>
#include <unordered_map>

#include "symbols/calls.hpp"

namespace extract {

namespace {

struct Definitions {
  const FuncDef* first = nullptr;
  size_t count = 0;
};

// The definition with the smallest span holding byte `pos` (half-open), the earliest on ties.
const FuncDef* innermost(const std::vector<FuncDef>& funcs, uint64_t pos) {
  const FuncDef* best = nullptr;
  for (const auto& f : funcs) {
    if (f.start_byte > pos || f.end_byte <= pos) continue;
    if (!best || f.end_byte - f.start_byte < best->end_byte - best->start_byte) best = &f;
  }
  return best;
}

}  // namespace

std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files) {
  std::unordered_map<std::string_view, Definitions> index;
  for (const auto& file : files) {
    for (const auto& f : file.funcs) {
      Definitions& d = index[f.name];
      if (!d.first) d.first = &f;
      ++d.count;
    }
  }

  std::vector<model::Element> edges;
  if (index.empty()) return edges;
  const model::Props props = model::props({{"resolution", "syntactic"}});
  for (const auto& file : files) {
    for (const auto& call : file.calls) {
      auto it = index.find(call.name);
      if (it == index.end() || it->second.count != 1) continue;
      const FuncDef* callee = it->second.first;
      const FuncDef* caller = innermost(file.funcs, call.start_byte);
      if (!caller || caller->id == callee->id) continue;
      edges.push_back(model::edge(model::CALLS, caller->id, callee->id, props));
    }
  }
  return edges;
}

}  // namespace extract
