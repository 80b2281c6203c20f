#pragma once
// The upload's wire text, written directly: each element's compact JSON (members in key order)
// is encoded once, on all processors, a window of elements ahead of the chunk being planned,
// then measured by the planning and copied into the chunk body, instead of building a JSON tree
// per chunk and writing it out again.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "model/model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ingest {

// Elements of one upload, handed over in upload order.
class ElementSource {
 public:
  virtual ~ElementSource() = default;
  // The next elements, valid until the next call; empty after the last. A failure ends the
  // upload with it.
  virtual qv::Result<std::span<const model::Element>> next_batch() = 0;
};

// The compact JSON texts of an upload's elements, with each one's universe need, kept for a
// window that starts at the next chunk's first element and reaches just past the most that one
// chunk can hold: more than MAX_CHUNK_ELEMENTS elements, or texts over the chunk's budget. The
// elements themselves are needed only while their texts are made, so a source may drop them.
class EncodedElements {
 public:
  // Over elements the caller holds; without `needs`, needs come from the caller (map_needs).
  explicit EncodedElements(const std::vector<model::Element>& elements, const NeedIndex* needs = nullptr);
  // Over elements a source hands over; each one's need comes from `needs` (none without).
  EncodedElements(ElementSource& source, const NeedIndex* needs);
  ~EncodedElements();

  // Frees the texts before `from` and makes those of the window from `from` for a chunk planned
  // within `budget` bytes. `from` never decreases. Fails with the source's failure.
  qv::Result<void> fill(size_t from, uint64_t budget);
  // fill(from) for the most elements one chunk can hold, whatever their size.
  void window(size_t from);
  // Elements taken so far; the texts of [first(), size()) are held.
  size_t size() const { return base_ + texts_.size(); }
  size_t first() const { return base_; }
  // True once the source has no more elements: size() is then their number.
  bool complete() const { return done_; }
  // Node elements taken so far.
  uint64_t nodes() const { return nodes_; }
  // The text of element i, which must lie in the current window.
  const std::string& operator[](size_t i) const { return texts_[i - base_]; }
  // The need of element i (from the NeedIndex), which must lie in the current window.
  const UniverseNeed* need(size_t i) const;

 private:
  std::unique_ptr<ElementSource> own_;  // the source over a caller's vector
  ElementSource* source_;
  const NeedIndex* index_ = nullptr;
  std::deque<std::string> texts_;
  std::deque<std::optional<UniverseNeed>> needs_;
  std::span<const model::Element> batch_;
  size_t batch_pos_ = 0;
  size_t base_ = 0;
  uint64_t held_bytes_ = 0;  // texts of [first(), size()), each with one separator byte
  uint64_t nodes_ = 0;
  bool done_ = false;
};

// next_part with the element sizes taken from their encoded texts (window(el_start) first) and
// the needs from `needs`, or, in the second form, from the encoded elements' own index. The
// chunk is the upload's final one when it ends at size() of a complete() window and takes every
// delete.
PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, const Needs& needs,
                    size_t el_start, size_t del_start, uint64_t budget);
PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, size_t el_start,
                    size_t del_start, uint64_t budget);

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
// The same with the needs of the encoded elements' own index.
void chunk_text(std::string& out, const ChunkHeader& header, const EncodedElements& encoded,
                const std::vector<qv::Json>& deletes, const Universe* universe, const PartRange& part);

}  // namespace ingest
