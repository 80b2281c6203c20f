/*
 * Turns an upload's elements into JSON text a window at a time and joins those texts into chunk
 * bodies. Control runs in a loop over chunks: fill or window moves the window to the chunk's first
 * element, next_part plans a range from the lengths of the held texts, and chunk_text copies that
 * range into the body. All three index by position in the whole upload, and base_ maps such a
 * position to a slot in the two deques. A range must be written before the window moves past it,
 * because fill frees what lies before its start.
 */
#include "bin/quorvane-sync/upload/chunk_text.hpp"

#include <algorithm>
#include <cstdint>

#include "extract/pool.hpp"

namespace ingest {

namespace {

// Elements encoded in one step, and per task of the pool within a step.
constexpr size_t ENCODE_STEP = 512;
// Grouping 64 elements into one task keeps the pool's hand-over cost small beside the encoding
// work.
constexpr size_t ENCODE_BLOCK = 64;

// Hands the caller's vector over in one batch.
class VectorSource : public ElementSource {
 public:
  explicit VectorSource(const std::vector<model::Element>& elements) : elements_(elements) {}
  qv::Result<std::span<const model::Element>> next_batch() override {
    if (given_) return std::span<const model::Element>();
    given_ = true;
    return std::span<const model::Element>(elements_);
  }

 private:
  // Held by reference, so the caller's vector must outlive the EncodedElements built over it.
  const std::vector<model::Element>& elements_;
  bool given_ = false;
};

}  // namespace

// source_ can take own_.get() because own_ is declared first in the class and so is initialised
// first.
EncodedElements::EncodedElements(const std::vector<model::Element>& elements, const NeedIndex* needs)
    : own_(std::make_unique<VectorSource>(elements)), source_(own_.get()), index_(needs) {}

EncodedElements::EncodedElements(ElementSource& source, const NeedIndex* needs) : source_(&source), index_(needs) {}

EncodedElements::~EncodedElements() = default;

// Null when there is no index or the index has no need for the element. The pointer stays good
// until fill moves the window past i.
const UniverseNeed* EncodedElements::need(size_t i) const {
  const auto& n = needs_[i - base_];
  return n ? &*n : nullptr;
}

// Frees from the front, then encodes at the back until `enough` holds or the source ends. `from`
// must not lie beyond size(), since the counts below subtract it unsigned.
qv::Result<void> EncodedElements::fill(size_t from, uint64_t budget) {
  while (base_ < from && !texts_.empty()) {
    // Takes off the same sum that was added when the element was encoded, so held_bytes_ keeps
    // matching the held texts.
    held_bytes_ -= texts_.front().size() + 1 + (needs_.front() ? needs_.front()->cost : 0);
    texts_.pop_front();
    needs_.pop_front();
    ++base_;
  }
  // Past the plan's reach: a chunk never takes its last element here (at least two, beyond the
  // count limit, or beyond the budget, which the held texts alone exceed), so every chunk is
  // planned as over the whole list, and one that ends at size() is the final one only when the
  // source is done.
  auto enough = [&] {
    // With a budget of 100 and texts of 60 and 70 bytes without needs, 61 + 71 = 132 is over the
    // budget at n = 2, so the filling stops there.
    const size_t n = size() - from;
    return n >= 2 && (n > MAX_CHUNK_ELEMENTS || held_bytes_ > budget);
  };
  while (!done_ && !enough()) {
    // Every text of the old batch is made by now, so the source may drop those elements. An empty
    // batch is the end mark, not a pause.
    if (batch_pos_ == batch_.size()) {
      batch_ = QV_TRY(source_->next_batch());
      batch_pos_ = 0;
      if (batch_.empty()) done_ = true;
      continue;
    }
    const size_t held = size() - from;
    // Stops at one element past the count limit, which is what `enough` asks for; the other branch
    // keeps the subtraction from wrapping.
    const size_t to_limit = held <= MAX_CHUNK_ELEMENTS ? MAX_CHUNK_ELEMENTS + 1 - held : 1;
    const size_t take = std::min({batch_.size() - batch_pos_, ENCODE_STEP, to_limit});
    const size_t at = texts_.size();
    // The slots are made before the tasks start, so the tasks write to separate strings and the
    // deque itself does not change under them.
    texts_.resize(at + take);
    const model::Element* els = batch_.data() + batch_pos_;
    auto encode = [&](size_t b) {
      const size_t stop = std::min(take, (b + 1) * ENCODE_BLOCK);
      for (size_t i = b * ENCODE_BLOCK; i < stop; ++i) model::write_json(texts_[at + i], els[i], model::Order::Keys);
    };
    // Rounds up: 130 elements give (130 + 63) / 64 = 3 blocks, the last one holding elements 128
    // and 129.
    const size_t blocks = (take + ENCODE_BLOCK - 1) / ENCODE_BLOCK;
    if (blocks > 1) pool::for_each_index(blocks, encode);
    else encode(0);
    // Runs on the calling thread after the encoding is done, because it needs the text sizes and
    // changes shared counters. nodes_ is not lowered when texts are freed, so it counts the whole
    // upload so far.
    for (size_t i = 0; i < take; ++i) {
      needs_.push_back(index_ ? index_->need(els[i]) : std::nullopt);
      held_bytes_ += texts_[at + i].size() + 1 + (needs_.back() ? needs_.back()->cost : 0);
      if (els[i].is_node()) ++nodes_;
    }
    batch_pos_ += take;
  }
  return {};
}

// With this budget only the count limit or the end of the source stops the filling.
void EncodedElements::window(size_t from) { (void)fill(from, UINT64_MAX); }

PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, const Needs& needs,
                    size_t el_start, size_t del_start, uint64_t budget) {
  return detail::plan(encoded.size(), [&](size_t i) { return static_cast<uint64_t>(encoded[i].size()); }, deletes,
                      detail::need_of(needs), el_start, del_start, budget);
}

PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, size_t el_start,
                    size_t del_start, uint64_t budget) {
  return detail::plan(
      encoded.size(), [&](size_t i) { return static_cast<uint64_t>(encoded[i].size()); }, deletes,
      [&](size_t i) { return encoded.need(i); }, el_start, del_start, budget);
}

namespace {

// Members are written in alphabetical order, which is the order a JSON value with sorted keys
// gives; a new member must go in at its sorted place.
void write_chunk(std::string& out, const ChunkHeader& h, const EncodedElements& encoded,
                 const std::vector<qv::Json>& deletes, const qv::Json& file_universe, const PartRange& part) {
  // Only a first guess at the size: deletes and the universe map are not measured, and the string
  // grows if they need more.
  size_t size = 256;
  for (size_t i = part.el_start; i < part.el_end; ++i) size += encoded[i].size() + 1;
  out.clear();
  out.reserve(size);
  out += "{\"chunk_index\":";
  out += std::to_string(h.chunk_index);
  out += ",\"deletes\":[";
  for (size_t i = part.del_start; i < part.del_end; ++i) {
    if (i != part.del_start) out += ',';
    json::append(out, deletes[i]);
  }
  out += "],\"elements\":[";
  for (size_t i = part.el_start; i < part.el_end; ++i) {
    if (i != part.el_start) out += ',';
    out += encoded[i];
  }
  out += "],\"file_universe\":";
  json::append(out, file_universe);
  out += ",\"ingest_run_id\":";
  json::append_string(out, h.run_id);
  out += h.is_final ? ",\"is_final\":true" : ",\"is_final\":false";
  if (h.is_final && h.repo_bytes_total) {
    out += ",\"repo_bytes_total\":";
    out += std::to_string(*h.repo_bytes_total);
  }
  out += ",\"repo_id\":";
  json::append_string(out, h.repo_id);
  out += ",\"ts\":";
  json::append_string(out, h.ts);
  out += '}';
}

}  // namespace

void chunk_text(std::string& out, const ChunkHeader& header, const EncodedElements& encoded,
                const std::vector<qv::Json>& deletes, const Needs& needs, const Universe* universe,
                const PartRange& part) {
  write_chunk(out, header, encoded, deletes, map_for(needs, universe, part.el_start, part.el_end), part);
}

void chunk_text(std::string& out, const ChunkHeader& header, const EncodedElements& encoded,
                const std::vector<qv::Json>& deletes, const Universe* universe, const PartRange& part) {
  write_chunk(out, header, encoded, deletes,
              detail::map_for([&](size_t i) { return encoded.need(i); }, universe, part.el_start, part.el_end),
              part);
}

}  // namespace ingest
