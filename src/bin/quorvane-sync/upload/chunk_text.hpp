#pragma once
// The upload's wire text, written directly: each element's compact JSON (members in key order)
// is encoded once, on all processors, a window of elements ahead of the chunk being planned,
// then measured by the planning and copied into the chunk body, instead of building a JSON tree
// per chunk and writing it out again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "model/model.hpp"
#include "util/json.hpp"

namespace ingest {

// The compact JSON texts of an upload's elements, kept for a window that starts at the next
// chunk's first element and spans the most elements one chunk can hold.
class EncodedElements {
 public:
  explicit EncodedElements(const std::vector<model::Element>& elements);

  // Encodes the texts of [from, from + MAX_CHUNK_ELEMENTS) that are not ready yet and frees
  // those before `from`. `from` never decreases.
  void window(size_t from);
  size_t size() const { return texts_.size(); }
  // The text of element i, which must lie in the current window.
  const std::string& operator[](size_t i) const { return texts_[i]; }

 private:
  const std::vector<model::Element>& elements_;
  std::vector<std::string> texts_;
  size_t freed_ = 0;  // texts before this index are released
  size_t ready_ = 0;  // texts before this index are encoded
};

// Appends the element's compact JSON value form: {"id","kind","label","props"} for a node,
// {"from","kind","props","rel","to"} for an edge; the same bytes as writing model::to_json(e).
void write_element(std::string& out, const model::Element& e);

// next_part with the element sizes taken from their encoded texts (window(el_start) first).
PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, const Needs& needs,
                    size_t el_start, size_t del_start, uint64_t budget);

// What one chunk body says besides its items.
struct ChunkHeader {
  std::string_view repo_id;
  std::string_view run_id;
  std::string_view ts;
  uint64_t chunk_index = 0;
  bool is_final = false;
  std::optional<uint64_t> repo_bytes_total;  // written only on a final chunk
};

// Writes the chunk body's compact text into `out` (replacing its content, keeping its capacity),
// byte for byte what writing the body as a JSON value gives.
void chunk_text(std::string& out, const ChunkHeader& header, const EncodedElements& encoded,
                const std::vector<qv::Json>& deletes, const Needs& needs, const Universe* universe,
                const PartRange& part);

}  // namespace ingest
