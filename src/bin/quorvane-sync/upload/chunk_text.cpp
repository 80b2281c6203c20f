#include "bin/quorvane-sync/upload/chunk_text.hpp"

#include "extract/pool.hpp"
#include "util/utf8.hpp"

namespace ingest {

namespace {

// A JSON string literal: plain valid UTF-8 is copied as is; text with characters to escape or
// invalid bytes goes through the system's JSON writer.
void append_text(std::string& out, std::string_view s) {
  bool high = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      json::append_string(out, s);
      return;
    }
    high |= c >= 0x80;
  }
  if (high && !utf8::valid(s)) {
    json::append_string(out, s);
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

constexpr size_t ENCODE_BLOCK = 256;

}  // namespace

void write_element(std::string& out, const model::Element& e) {
  if (e.is_node()) {
    const auto& n = e.node();
    out += "{\"id\":";
    append_text(out, n.id);
    out += ",\"kind\":\"node\",\"label\":";
    append_text(out, n.label);
    out += ",\"props\":";
    json::append(out, n.props);
    out += '}';
  } else {
    const auto& d = e.edge();
    out += "{\"from\":";
    append_text(out, d.from);
    out += ",\"kind\":\"edge\",\"props\":";
    json::append(out, d.props);
    out += ",\"rel\":";
    append_text(out, d.rel);
    out += ",\"to\":";
    append_text(out, d.to);
    out += '}';
  }
}

EncodedElements::EncodedElements(const std::vector<model::Element>& elements)
    : elements_(elements), texts_(elements.size()) {}

void EncodedElements::window(size_t from) {
  for (; freed_ < from && freed_ < texts_.size(); ++freed_) std::string().swap(texts_[freed_]);
  size_t start = std::max(ready_, from);
  size_t end = std::min(texts_.size(), from + MAX_CHUNK_ELEMENTS);
  if (start >= end) return;
  size_t blocks = (end - start + ENCODE_BLOCK - 1) / ENCODE_BLOCK;
  pool::for_each_index(blocks, [&](size_t b) {
    size_t stop = std::min(end, start + (b + 1) * ENCODE_BLOCK);
    for (size_t i = start + b * ENCODE_BLOCK; i < stop; ++i) write_element(texts_[i], elements_[i]);
  });
  ready_ = end;
}

PartRange next_part(const EncodedElements& encoded, const std::vector<qv::Json>& deletes, const Needs& needs,
                    size_t el_start, size_t del_start, uint64_t budget) {
  return detail::plan(encoded.size(), [&](size_t i) { return static_cast<uint64_t>(encoded[i].size()); }, deletes,
                      needs, el_start, del_start, budget);
}

void chunk_text(std::string& out, const ChunkHeader& h, const EncodedElements& encoded,
                const std::vector<qv::Json>& deletes, const Needs& needs, const Universe* universe,
                const PartRange& part) {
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
  json::append(out, map_for(needs, universe, part.el_start, part.el_end));
  out += ",\"ingest_run_id\":";
  append_text(out, h.run_id);
  out += h.is_final ? ",\"is_final\":true" : ",\"is_final\":false";
  if (h.is_final && h.repo_bytes_total) {
    out += ",\"repo_bytes_total\":";
    out += std::to_string(*h.repo_bytes_total);
  }
  out += ",\"repo_id\":";
  append_text(out, h.repo_id);
  out += ",\"ts\":";
  append_text(out, h.ts);
  out += '}';
}

}  // namespace ingest
