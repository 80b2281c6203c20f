#pragma once
// Chunk planning of an upload: which deletes and elements go into each request under the
// process-wide body budget, which file-universe entries a chunk must carry for its imports, and
// the wording of a refusal that cannot be split any further. Pure computations, except for the
// shared budget.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "util/json.hpp"

namespace ingest {

inline constexpr uint64_t INITIAL_BODY_BUDGET = 6'291'456;
inline constexpr uint64_t MIN_BODY_BUDGET = 65'536;
inline constexpr size_t MAX_CHUNK_ELEMENTS = 20'000;

// The size in bytes within which every upload of the process plans its chunks; only lowered.
extern std::atomic<uint64_t> BODY_BUDGET;
// Stores min(BODY_BUDGET, max(n, MIN_BODY_BUDGET)); concurrent lowerings keep the smallest.
void lower_body_budget(uint64_t n);

// Relative path -> content key: the new manifest of a source-file sync.
using Universe = std::map<std::string, std::string>;

// The universe entry one element obliges its chunk to carry. Borrows from the universe.
struct UniverseNeed {
  const std::string* path;
  uint64_t cost;  // str_bytes(path) + str_bytes(value) + 2
};
// One optional need per element, in element order.
using Needs = std::vector<std::optional<UniverseNeed>>;

// One chunk's share: deletes [del_start, del_end) and elements [el_start, el_end).
struct PartRange {
  size_t el_start = 0, el_end = 0, del_start = 0, del_end = 0;
  bool operator==(const PartRange&) const = default;
  size_t items() const { return (el_end - el_start) + (del_end - del_start); }
};

// Which universe entry an element needs: a "CodeImport" node whose "symbol" ends in the
// unambiguous stem of a universe path with a source extension. Borrows the universe.
class NeedIndex {
 public:
  explicit NeedIndex(const Universe* universe);
  std::optional<UniverseNeed> need(const model::Element& e) const;

 private:
  const Universe* universe_;
  // Stem -> path; nullptr once a second path shares the stem.
  std::unordered_map<std::string_view, const std::string*> stems_;
};

// The needs of every element.
Needs map_needs(const std::vector<model::Element>& elements, const Universe* universe);

// The next chunk from the given starts: deletes first, at most MAX_CHUNK_ELEMENTS elements, an
// estimated body within `budget` bytes; the first item of a chunk is always taken.
PartRange next_part(const std::vector<model::Element>& elements, const std::vector<qv::Json>& deletes,
                    const Needs& needs, size_t el_start, size_t del_start, uint64_t budget);

namespace detail {
// The need of element i, or nullptr.
using NeedOf = std::function<const UniverseNeed*(size_t)>;
// The planning of next_part over elements whose sizes `element_size` and needs `need_of` give.
PartRange plan(size_t element_count, const std::function<uint64_t(size_t)>& element_size,
               const std::vector<qv::Json>& deletes, const NeedOf& need_of, size_t el_start, size_t del_start,
               uint64_t budget);
// map_for over the needs `need_of` gives.
qv::Json map_for(const NeedOf& need_of, const Universe* universe, size_t el_start, size_t el_end);
// The need accessor of a needs list.
NeedOf need_of(const Needs& needs);
}  // namespace detail

// The chunk's "file_universe": null, or an object of the distinct paths its elements need.
qv::Json map_for(const Needs& needs, const Universe* universe, size_t el_start, size_t el_end);

// Bytes of the text written as a JSON string (quotes and escapes included).
uint64_t str_bytes(std::string_view text);

// The largest element of a chunk body: its label ("id", else "from", else "<unnamed>") and its
// compact size; the last of equal sizes wins. None without a non-empty "elements" array.
std::optional<std::pair<std::string, uint64_t>> body_biggest_element(const qv::Json& body);

// The service refused a request as too large.
struct BodyTooLarge {
  uint64_t sent = 0;                  // bytes of the compact body sent
  std::optional<uint64_t> max_bytes;  // the service's stated limit

  // "a {} KiB ingest request was refused as too large[ (the server's limit is {} KiB)]"
  std::string message() const;
};

// The message for a refused chunk that cannot be split further.
std::string too_large_alone(uint64_t chunk_index, const qv::Json& body, const BodyTooLarge& refusal);

}  // namespace ingest
