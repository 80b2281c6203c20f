// Call resolution: a call site names exactly one definition among the files of a pass, and its
// caller is the innermost definition of its own file that encloses it.

#include "extract/calls.hpp"

namespace extract {

namespace {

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

uint32_t CallIndex::intern(std::string_view name) {
  auto [it, fresh] = ids_.try_emplace(std::string(name), static_cast<uint32_t>(names_.size()));
  if (fresh) names_.emplace_back();
  return it->second;
}

void CallIndex::add(FileExtraction& file) {
  // Callers first, while the definitions' ids are still in place.
  std::unordered_map<const FuncDef*, uint32_t> caller_index;
  for (const auto& call : file.calls) {
    const FuncDef* caller = innermost(file.funcs, call.start_byte);
    if (!caller) continue;
    auto [it, fresh] = caller_index.try_emplace(caller, static_cast<uint32_t>(callers_.size()));
    if (fresh) callers_.push_back(caller->id);
    calls_.push_back(Call{intern(call.name), it->second});
  }
  for (auto& f : file.funcs) {
    Name& n = names_[intern(f.name)];
    if (n.count++ == 0) n.first_id = std::move(f.id);
  }
  std::vector<FuncDef>().swap(file.funcs);
  std::vector<CallSite>().swap(file.calls);
}

std::optional<model::Element> CallIndex::next_edge() {
  while (cursor_ < calls_.size()) {
    const Call& call = calls_[cursor_++];
    const Name& n = names_[call.name];
    if (n.count != 1) continue;
    const std::string& caller = callers_[call.caller];
    if (caller == n.first_id) continue;
    return model::edge(model::CALLS, caller, n.first_id, props_);
  }
  std::vector<Call>().swap(calls_);
  return std::nullopt;
}

std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files) {
  CallIndex index;
  for (const auto& file : files) {
    FileExtraction copy;
    copy.funcs = file.funcs;
    copy.calls = file.calls;
    index.add(copy);
  }
  std::vector<model::Element> edges;
  while (auto e = index.next_edge()) edges.push_back(std::move(*e));
  return edges;
}

}  // namespace extract
