#pragma once
// Call resolution across the files of one pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extract/symbols.hpp"
#include "model/model.hpp"

namespace extract {

// The definitions and call sites of a pass's files, added one file at a time in pass order and
// kept small (names shared, each call reduced to its caller), so that a streamed pass need not
// keep the files' elements to resolve its calls at the end.
class CallIndex {
 public:
  // Takes the file's definitions and call sites; calls outside every definition of their file
  // are dropped, as they have no caller.
  void add(FileExtraction& file);
  // The next CALLS edge, in the order of the files and of their calls: a call whose name has
  // exactly one definition among all added files, to another definition than its caller. Call
  // only after the last add().
  std::optional<model::Element> next_edge();

 private:
  struct Call {
    uint32_t name;
    uint32_t caller;  // index into callers_
  };
  struct Name {
    uint32_t count = 0;     // definitions with this name
    std::string first_id;   // id of the first of them, the callee when it is the only one
  };
  uint32_t intern(std::string_view name);

  // Only what an edge can name is kept: per name the count and the first definition's id, and
  // the ids of the definitions that hold a call; a pass has far more definitions than calls.
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<Name> names_;
  std::vector<std::string> callers_;
  std::vector<Call> calls_;
  size_t cursor_ = 0;
  model::Props props_ = model::props({{"resolution", "syntactic"}});
};

// CALLS edges for call sites whose name has exactly one definition among the files of the pass.
std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files);

}  // namespace extract
