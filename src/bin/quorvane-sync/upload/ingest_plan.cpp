/*
 * Measures deletes and elements as the compact JSON they will be sent as, and cuts them into
 * consecutive ranges that fit a byte budget. NeedIndex ties import symbols to universe paths, plan
 * charges each needed path once per range, and map_for then gathers the paths of the range that
 * was cut. The ends of one range are the starts of the next, so a caller walks both lists by
 * feeding them back. The budget is shared by the whole process and only falls, through
 * lower_body_budget.
 */
#include "bin/quorvane-sync/upload/ingest_plan.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lang/lang.hpp"


namespace ingest {

std::atomic<uint64_t> BODY_BUDGET{INITIAL_BODY_BUDGET};

void lower_body_budget(uint64_t n) {
  n = std::max(n, MIN_BODY_BUDGET);
  uint64_t cur = BODY_BUDGET.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has meanwhile stored
  // a value at or below n.
  while (n < cur && !BODY_BUDGET.compare_exchange_weak(cur, n)) {
  }
}

uint64_t str_bytes(std::string_view text) {
  uint64_t n = 2;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') n += 2;
    else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}

namespace {

// Where the estimate of every range starts, before any item is added. At the smallest budget of
// 65,536 it leaves 64,512 bytes for items.
constexpr uint64_t BODY_ALLOWANCE = 1024;

bool source_extension(std::string_view ext) {
  const auto& exts = lang::source_extensions();
  // Binary search requires the extension list to be sorted; an unsorted list would miss entries
  // without any error.
  return std::binary_search(exts.begin(), exts.end(), ext);
}

// The stem of a universe path whose extension is indexed; empty when it has none.
std::string_view indexed_stem(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot is not an extension separator, so a name such as ".py" has no stem.
  if (dot == std::string_view::npos || dot == 0) return {};
  if (!source_extension(name.substr(dot + 1))) return {};
  return name.substr(0, dot);
}

// The last non-empty segment of an import's symbol split at "/", "." and ":".
std::string_view last_segment(std::string_view symbol) {
  size_t end = symbol.size();
  // Each round steps over one trailing separator: "a/b/" first finds nothing after the last slash,
  // then returns "b". A symbol made only of separators comes back whole.
  while (end > 0) {
    size_t start = symbol.find_last_of("/.:", end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (from < end) return symbol.substr(from, end - from);
    if (start == std::string_view::npos) break;
    end = start;
  }
  return symbol;
}

// The size an item's compact JSON text adds, measured in a scratch buffer with the writer and
// the member order of the bytes sent.
uint64_t element_size(std::string& scratch, const model::Element& e) {
  scratch.clear();
  model::write_json(scratch, e, model::Order::Keys);
  return scratch.size();
}

uint64_t delete_size(std::string& scratch, const qv::Json& d) {
  scratch.clear();
  json::append(scratch, d);
  return scratch.size();
}

}  // namespace

// The stems are views into the universe's keys and the values point at those same keys, so the
// universe must outlive the index and keep its entries.
NeedIndex::NeedIndex(const Universe* universe) : universe_(universe) {
  if (!universe) return;
  for (const auto& [path, value] : *universe) {
    std::string_view stem = indexed_stem(path);
    if (stem.empty()) continue;
    auto [it, fresh] = stems_.emplace(stem, &path);
    // The entry is blanked rather than erased, so a third path with the same stem cannot make it
    // look unambiguous again. With "a/util.py" and "b/util.py", importing "util" needs neither.
    if (!fresh) it->second = nullptr;
  }
}

std::optional<UniverseNeed> NeedIndex::need(const model::Element& e) const {
  if (stems_.empty()) return std::nullopt;
  if (!e.is_node() || std::string_view(e.node().label) != model::CODE_IMPORT) return std::nullopt;
  auto sym = e.node().props.find("symbol");
  if (sym == e.node().props.end() || !sym->is_string()) return std::nullopt;
  const auto& symbol = sym->get_ref<const std::string&>();
  auto it = stems_.find(last_segment(symbol));
  if (it == stems_.end() || !it->second) return std::nullopt;
  const std::string* path = it->second;
  // The extra 2 covers the colon and the comma: path "a.py" with value "k1" costs 6 + 4 + 2 = 12
  // bytes.
  return UniverseNeed{path, str_bytes(*path) + str_bytes(universe_->at(*path)) + 2};
}

Needs map_needs(const std::vector<model::Element>& elements, const Universe* universe) {
  Needs needs(elements.size());
  const NeedIndex index(universe);
  for (size_t i = 0; i < elements.size(); ++i) needs[i] = index.need(elements[i]);
  return needs;
}

namespace detail {

NeedOf need_of(const Needs& needs) {
  // The accessor refers to the list without copying it, so it must not outlive needs.
  return [&needs](size_t i) -> const UniverseNeed* { return i < needs.size() && needs[i] ? &*needs[i] : nullptr; };
}

// With a budget of 65,536 and two elements of 40,000 bytes, the first brings the estimate to 1,024
// + 40,001 = 41,025; the second would make it 81,026 and is left for the next range.
PartRange plan(size_t element_count, const std::function<uint64_t(size_t)>& size_of,
               const std::vector<qv::Json>& deletes, const NeedOf& need_of, size_t el_start, size_t del_start,
               uint64_t budget) {
  PartRange r{el_start, el_start, del_start, del_start};
  std::string scratch;
  scratch.reserve(128);
  uint64_t estimate = BODY_ALLOWANCE;

  size_t d = del_start;
  for (; d < deletes.size(); ++d) {
    uint64_t add = delete_size(scratch, deletes[d]) + 1;
    // The first delete is taken whatever its size, otherwise an oversized one would yield an empty
    // range and the caller would never advance.
    if (d != del_start && estimate + add > budget) break;
    estimate += add;
  }
  r.del_end = d;
  // Elements join only the range that holds the last delete, so every delete goes out before or
  // together with the first element.
  if (d < deletes.size()) return r;

  std::unordered_set<const std::string*> counted;
  size_t e = el_start;
  for (; e < element_count; ++e) {
    uint64_t add = size_of(e) + 1;
    const UniverseNeed* need = need_of(e);
    // Comparing pointers is enough to spot a repeated path, since each one points at a unique key
    // of the universe.
    bool new_path = need && !counted.count(need->path);
    if (new_path) add += need->cost;
    // Only an element that opens the range is exempt from the limits; after a delete it has to fit
    // like any other.
    bool first_item = r.del_end == r.del_start && e == el_start;
    if (!first_item && (e - el_start >= MAX_CHUNK_ELEMENTS || estimate + add > budget)) break;
    estimate += add;
    if (new_path) counted.insert(need->path);
  }
  r.el_end = e;
  return r;
}

qv::Json map_for(const NeedOf& need_of, const Universe* universe, size_t el_start, size_t el_end) {
  if (!universe) return nullptr;
  qv::Json out = qv::Json::object();
  for (size_t i = el_start; i < el_end; ++i) {
    const UniverseNeed* need = need_of(i);
    if (!need) continue;
    auto it = universe->find(*need->path);
    if (it != universe->end()) out[*need->path] = it->second;
  }
  if (out.empty()) return nullptr;
  return out;
}

}  // namespace detail

PartRange next_part(const std::vector<model::Element>& elements, const std::vector<qv::Json>& deletes,
                    const Needs& needs, size_t el_start, size_t del_start, uint64_t budget) {
  std::string scratch;
  scratch.reserve(128);
  return detail::plan(
      elements.size(), [&](size_t i) { return element_size(scratch, elements[i]); }, deletes, detail::need_of(needs),
      el_start, del_start, budget);
}

qv::Json map_for(const Needs& needs, const Universe* universe, size_t el_start, size_t el_end) {
  return detail::map_for(detail::need_of(needs), universe, el_start, std::min(el_end, needs.size()));
}

std::optional<std::pair<std::string, uint64_t>> body_biggest_element(const qv::Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto els = body.find("elements");
  if (els == body.end() || !els->is_array() || els->empty()) return std::nullopt;
  std::optional<std::pair<std::string, uint64_t>> best;
  for (const auto& el : *els) {
    uint64_t size = json::compact(el).size();
    std::string label = "<unnamed>";
    if (el.is_object()) {
      auto it = el.find("id");
      if (it == el.end()) it = el.find("from");
      if (it != el.end() && it->is_string()) label = it->get<std::string>();
    }
    if (!best || size >= best->second) best = std::make_pair(std::move(label), size);
  }
  return best;
}

std::string BodyTooLarge::message() const {
  // KiB figures are rounded down: 65,535 bytes read as 63 KiB.
  std::string m = "a " + std::to_string(sent / 1024) + " KiB ingest request was refused as too large";
  if (max_bytes) m += " (the server's limit is " + std::to_string(*max_bytes / 1024) + " KiB)";
  return m;
}

std::string too_large_alone(uint64_t chunk_index, const qv::Json& body, const BodyTooLarge& refusal) {
  std::string limit = refusal.max_bytes
                          ? "the server's limit of " + std::to_string(*refusal.max_bytes / 1024) + " KiB"
                          : "a size limit in front of the server (a proxy)";
  std::string idx = std::to_string(chunk_index);
  if (auto big = body_biggest_element(body)) {
    return "chunk " + idx + " rejected: a single element, `" + big->first + "` at " +
           std::to_string(big->second / 1024) + " KiB, is over " + limit +
           " on its own, so it cannot be split further. Its oversized property has to be truncated at "
           "extraction, or the limit raised.";
  }
  return "chunk " + idx + " rejected: a request of " + std::to_string(refusal.sent / 1024) +
         " KiB holding at most one delete, so it cannot be split further, is over " + limit +
         ". The limit has to be raised.";
}

}  // namespace ingest
