// Call resolution: a call site names exactly one definition among the files of a pass, and its
// caller is the innermost definition of its own file that encloses it.

#include "extract/calls.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <queue>
#include <set>
#include <unordered_map>

#include "extract/pool.hpp"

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

// A name with its hash taken once, on the thread that extracted its file.
struct HashedName {
  std::string_view text;
  size_t hash;
  bool operator==(const HashedName& o) const { return text == o.text; }
};
struct TakeHash {
  size_t operator()(const HashedName& n) const { return n.hash; }
};

size_t shard_of(size_t hash) { return (hash >> 7) % FileCalls::SHARDS; }

FileCalls::ByName by_name(const auto& items) {
  FileCalls::ByName out;
  out.hash.reserve(items.size());
  std::array<uint32_t, FileCalls::SHARDS + 1> count{};
  for (const auto& item : items) {
    out.hash.push_back(std::hash<std::string_view>{}(item.name));
    ++count[shard_of(out.hash.back()) + 1];
  }
  for (size_t s = 0; s < FileCalls::SHARDS; ++s) count[s + 1] += count[s];
  out.start = count;
  out.index.resize(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) out.index[count[shard_of(out.hash[i])]++] = i;
  return out;
}

const model::Props& syntactic() {
  static const model::Props props = model::props({{"resolution", "syntactic"}});
  return props;
}

}  // namespace

namespace {

// Texts are packed into blocks of this size; a longer one gets a block of its own.
constexpr size_t BLOCK = 64u << 10;
// Calls kept before the ambiguous ones are first dropped again.
constexpr size_t DROP_FROM = 64u << 10;

}  // namespace

CallIndex::Text CallIndex::keep(std::string_view text) {
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
    blocks_.emplace_back().reserve(std::max(BLOCK, text.size()));
  }
  std::string& block = blocks_.back();
  Text t{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size()),
         static_cast<uint32_t>(text.size())};
  block.append(text);
  return t;
}

std::string_view CallIndex::view(const Text& t) const {
  return std::string_view(blocks_[t.block]).substr(t.offset, t.size);
}

CallIndex::Id CallIndex::keep_id(std::string_view id, uint32_t file, std::string_view file_id) {
  if (id.substr(0, file_id.size()) == file_id) return Id{file, keep(id.substr(file_id.size()))};
  return Id{NO_FILE, keep(id)};
}

std::string CallIndex::id_text(const Id& id) const {
  std::string out;
  const std::string_view rest = view(id.rest);
  if (id.file != NO_FILE) {
    const std::string_view file = view(files_[id.file]);
    out.reserve(file.size() + rest.size());
    out.append(file);
  }
  out.append(rest);
  return out;
}

void CallIndex::grow_table() {
  std::vector<uint32_t> table(std::max<size_t>(1024, table_.size() * 2), 0);
  const size_t mask = table.size() - 1;
  for (uint32_t i = 0; i < names_.size(); ++i) {
    size_t at = std::hash<std::string_view>{}(view(names_[i].text)) & mask;
    while (table[at]) at = (at + 1) & mask;
    table[at] = i + 1;
  }
  table_ = std::move(table);
}

uint32_t CallIndex::intern(std::string_view name) {
  // At most half full, so that a probe ends soon.
  if ((names_.size() + 1) * 2 > table_.size()) grow_table();
  const size_t mask = table_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = table_[at];
    if (!slot) {
      names_.push_back(Name{keep(name), 0, {}});
      table_[at] = static_cast<uint32_t>(names_.size());
      return static_cast<uint32_t>(names_.size() - 1);
    }
    if (view(names_[slot - 1].text) == name) return slot - 1;
  }
}

void CallIndex::drop_ambiguous() {
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [&](const Call& c) { return names_[c.name].count > 1; }),
               calls_.end());
  calls_.shrink_to_fit();
  calls_after_drop_ = calls_.size();
}

void CallIndex::add(FileExtraction& file) {
  const uint32_t file_index = static_cast<uint32_t>(files_.size());
  files_.push_back(keep(file.file_id));
  // Callers first, while the definitions' ids are still in place.
  std::unordered_map<const FuncDef*, uint32_t> caller_index;
  const std::vector<const FuncDef*> holders = innermost(file.funcs, file.calls);
  for (size_t i = 0; i < file.calls.size(); ++i) {
    const FuncDef* caller = holders[i];
    if (!caller) continue;
    const uint32_t name = intern(file.calls[i].name);
    // Definitions are only ever added: a name defined twice already stays ambiguous.
    if (names_[name].count > 1) continue;
    auto [it, fresh] = caller_index.try_emplace(caller, static_cast<uint32_t>(callers_.size()));
    if (fresh) callers_.push_back(keep_id(caller->id, file_index, file.file_id));
    calls_.push_back(Call{name, it->second});
  }
  for (auto& f : file.funcs) {
    const uint32_t name = intern(f.name);
    if (names_[name].count++ == 0) names_[name].first = keep_id(f.id, file_index, file.file_id);
  }
  std::vector<FuncDef>().swap(file.funcs);
  std::vector<CallSite>().swap(file.calls);
  if (calls_.size() >= DROP_FROM && calls_.size() >= 2 * calls_after_drop_) drop_ambiguous();
}

std::optional<model::Element> CallIndex::next_edge() {
  while (cursor_ < calls_.size()) {
    const Call& call = calls_[cursor_++];
    const Name& n = names_[call.name];
    if (n.count != 1) continue;
    std::string caller = id_text(callers_[call.caller]);
    std::string callee = id_text(n.first);
    if (caller == callee) continue;
    return model::edge(model::CALLS, std::move(caller), std::move(callee), syntactic());
  }
  // The last edge is out: nothing of the index is needed any more.
  std::deque<Call>().swap(calls_);
  std::deque<Id>().swap(callers_);
  std::vector<uint32_t>().swap(table_);
  std::vector<Name>().swap(names_);
  std::vector<Text>().swap(files_);
  std::vector<std::string>().swap(blocks_);
  cursor_ = 0;
  calls_after_drop_ = 0;
  return std::nullopt;
}

std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files) {
  CallIndex index;
  for (const auto& file : files) {
    FileExtraction copy;
    copy.file_id = file.file_id;
    copy.funcs = file.funcs;
    copy.calls = file.calls;
    index.add(copy);
  }
  std::vector<model::Element> edges;
  while (auto e = index.next_edge()) edges.push_back(std::move(*e));
  return edges;
}

FileCalls file_calls(FileExtraction& file) {
  FileCalls out;
  const std::vector<const FuncDef*> holders = innermost(file.funcs, file.calls);
  std::unordered_map<const FuncDef*, uint32_t> caller_index;
  out.calls.reserve(file.calls.size());
  for (size_t i = 0; i < file.calls.size(); ++i) {
    const FuncDef* caller = holders[i];
    if (!caller) continue;
    auto [it, fresh] = caller_index.try_emplace(caller, static_cast<uint32_t>(out.callers.size()));
    if (fresh) out.callers.push_back(caller->id);
    out.calls.push_back(FileCalls::Call{std::move(file.calls[i].name), it->second});
  }
  out.defs = std::move(file.funcs);
  out.def_names = by_name(out.defs);
  out.call_names = by_name(out.calls);
  out.callees.assign(out.calls.size(), nullptr);
  std::vector<FuncDef>().swap(file.funcs);
  std::vector<CallSite>().swap(file.calls);
  return out;
}

void resolve_callees(const std::vector<FileCalls*>& files) {
  // Each shard of the name space counts its names' definitions across all files and answers its
  // calls, so every call is written by one shard alone. Only a name with exactly one definition
  // resolves, so the order in which a shard meets the definitions does not matter.
  pool::for_each_index(FileCalls::SHARDS, [&](size_t shard) {
    struct Seen {
      uint32_t count = 0;
      const std::string* id = nullptr;
    };
    std::unordered_map<HashedName, Seen, TakeHash> names;
    for (const FileCalls* f : files) {
      const FileCalls::ByName& by = f->def_names;
      for (uint32_t k = by.start[shard]; k < by.start[shard + 1]; ++k) {
        const uint32_t i = by.index[k];
        Seen& seen = names[HashedName{f->defs[i].name, by.hash[i]}];
        if (seen.count++ == 0) seen.id = &f->defs[i].id;
      }
    }
    if (names.empty()) return;
    for (FileCalls* f : files) {
      const FileCalls::ByName& by = f->call_names;
      for (uint32_t k = by.start[shard]; k < by.start[shard + 1]; ++k) {
        const uint32_t i = by.index[k];
        auto it = names.find(HashedName{f->calls[i].name, by.hash[i]});
        if (it != names.end() && it->second.count == 1) f->callees[i] = it->second.id;
      }
    }
  });
}

void append_call_edges(std::vector<model::Element>& out, const FileCalls& file) {
  for (size_t i = 0; i < file.calls.size(); ++i) {
    const std::string* callee = file.callees[i];
    if (!callee) continue;
    const std::string& caller = file.callers[file.calls[i].caller];
    if (caller == *callee) continue;
    out.push_back(model::edge(model::CALLS, caller, *callee, syntactic()));
  }
}

}  // namespace extract
