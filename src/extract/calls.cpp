// Call resolution: a call site names exactly one definition among the files of a pass, and its
// caller is the innermost definition of its own file that encloses it.

#include "extract/calls.hpp"

#include <algorithm>
#include <numeric>
#include <queue>
#include <set>

namespace extract {

namespace {

// For each call, the definition with the smallest span holding its start byte (spans half-open),
// the earliest in `funcs` on equal spans; null when none holds it. One sweep over the positions,
// so that a generated file of thousands of definitions and calls costs no product of the two.
std::vector<const FuncDef*> innermost(const std::vector<FuncDef>& funcs, const std::vector<CallSite>& calls) {
  std::vector<const FuncDef*> out(calls.size(), nullptr);
  if (funcs.empty()) return out;
  std::vector<size_t> by_start(funcs.size()), by_pos(calls.size());
  std::iota(by_start.begin(), by_start.end(), size_t{0});
  std::iota(by_pos.begin(), by_pos.end(), size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](size_t a, size_t b) { return funcs[a].start_byte < funcs[b].start_byte; });
  std::stable_sort(by_pos.begin(), by_pos.end(),
                   [&](size_t a, size_t b) { return calls[a].start_byte < calls[b].start_byte; });
  auto span = [&](size_t f) { return funcs[f].end_byte - funcs[f].start_byte; };
  std::set<std::pair<uint64_t, size_t>> open;  // (span, index) of the definitions holding the position
  using End = std::pair<uint64_t, size_t>;
  std::priority_queue<End, std::vector<End>, std::greater<End>> ends;
  size_t next = 0;
  for (size_t c : by_pos) {
    const uint64_t pos = calls[c].start_byte;
    for (; next < by_start.size() && funcs[by_start[next]].start_byte <= pos; ++next) {
      const size_t f = by_start[next];
      if (funcs[f].end_byte <= funcs[f].start_byte) continue;
      open.emplace(span(f), f);
      ends.emplace(funcs[f].end_byte, f);
    }
    for (; !ends.empty() && ends.top().first <= pos; ends.pop()) open.erase({span(ends.top().second), ends.top().second});
    if (!open.empty()) out[c] = &funcs[open.begin()->second];
  }
  return out;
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
  const std::vector<const FuncDef*> holders = innermost(file.funcs, file.calls);
  for (size_t i = 0; i < file.calls.size(); ++i) {
    const CallSite& call = file.calls[i];
    const FuncDef* caller = holders[i];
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
