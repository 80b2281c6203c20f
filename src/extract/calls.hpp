#pragma once
// Call resolution across the files of one pass.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/symbols.hpp"
#include "model/model.hpp"

namespace extract {

// The definitions and call sites of a pass's files, added one file at a time in pass order and
// kept small, so that a streamed pass need not keep the files' elements to resolve its calls at
// the end. It lives for the whole pass, so its size per file sets how memory grows with the
// repository: names and ids are kept as texts packed into large blocks (an id without the file
// id that leads it), not as strings of their own, and a call whose name already has two
// definitions, which can never resolve, is not kept.
class CallIndex {
 public:
  // Takes the file's definitions and call sites; calls outside every definition of their file
  // are dropped, as they have no caller.
  void add(FileExtraction& file);
  // The next CALLS edge, in the order of the files and of their calls: a call whose name has
  // exactly one definition among all added files, to another definition than its caller. Call
  // only after the last add(); the index is emptied after the last edge.
  std::optional<model::Element> next_edge();

 private:
  // A text in the index's blocks.
  struct Text {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // A definition's id: its file's id (NO_FILE: none) followed by `rest`.
  struct Id {
    uint32_t file = 0;
    Text rest;
  };
  struct Call {
    uint32_t name;
    uint32_t caller;  // index into callers_
  };
  struct Name {
    Text text;
    uint32_t count = 0;  // definitions with this name
    Id first;            // the first of them, the callee when it is the only one
  };
  static constexpr uint32_t NO_FILE = UINT32_MAX;

  Text keep(std::string_view text);
  std::string_view view(const Text& t) const;
  Id keep_id(std::string_view id, uint32_t file, std::string_view file_id);
  std::string id_text(const Id& id) const;
  uint32_t intern(std::string_view name);
  void grow_table();
  // Drops the calls kept before their name got a second definition.
  void drop_ambiguous();

  // Only what an edge can name is kept: per name the count and the first definition's id, and
  // the ids of the definitions that hold a call; a pass has far more definitions than calls.
  std::vector<std::string> blocks_;  // each filled within the capacity it was made with
  std::vector<Text> files_;          // the file ids, in the order of add()
  std::vector<Name> names_;
  std::vector<uint32_t> table_;      // open addressing over names_: index + 1, 0 when free
  std::deque<Id> callers_;
  std::deque<Call> calls_;
  size_t calls_after_drop_ = 0;
  size_t cursor_ = 0;
};

// CALLS edges for call sites whose name has exactly one definition among the files of the pass.
std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files);

// The same resolution in three steps that run on the pool: each file's calls tied to their
// callers by the thread that extracted it (file_calls), the names matched across all files in
// shards of the name space (resolve_callees), and each file's edges made on their own
// (append_call_edges). The edges come out as CallIndex gives them, file by file.
struct FileCalls {
  static constexpr size_t SHARDS = 64;
  // Items grouped by the shard of their name: the hash of each item's name, and the items' indices
  // ordered by shard, shard s holding index[start[s] .. start[s + 1]).
  struct ByName {
    std::vector<size_t> hash;
    std::vector<uint32_t> index;
    std::array<uint32_t, SHARDS + 1> start{};
  };
  struct Call {
    std::string name;
    uint32_t caller;  // index into callers
  };
  std::vector<FuncDef> defs;
  std::vector<std::string> callers;  // ids of the definitions that hold a call, in first-call order
  std::vector<Call> calls;           // only calls inside a definition, in the file's order
  ByName def_names, call_names;
  // Set by resolve_callees: the id of the one definition of the call's name among all files,
  // or null when the name has none or several.
  std::vector<const std::string*> callees;
};

// Takes the file's definitions and call sites.
FileCalls file_calls(FileExtraction& file);

// Sets every call's callee over all `files`. The ids stay owned by the files' definitions.
void resolve_callees(const std::vector<FileCalls*>& files);

// Appends the file's CALLS edges: each resolved call to another definition than its caller.
void append_call_edges(std::vector<model::Element>& out, const FileCalls& file);

}  // namespace extract
