// Symbol extraction: parse one file with its language's grammar, run the language's query (or the
// direct walk that stands in for it, extract/tree_walk.hpp) and turn the matches into function,
// class, constant, default and import elements, function definitions and call sites.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "extract/budget.hpp"
#include "extract/data_tables.hpp"
#include "extract/node_text.hpp"
#include "extract/symbols.hpp"
#include "extract/tooling.hpp"
#include "extract/tree_walk.hpp"
#include "extract/tuning.hpp"
#include "util/chars.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace {

// Turns one parsed file into graph elements, function definitions and call sites. extract_symbols
// takes this thread's tools, parses under a time budget and feeds each match, from the tree walk
// or the query, to a Collector. Import elements, functions and call sites go straight into the
// caller's vectors, while classes, constants and defaults wait in the Collector until finish()
// emits them along with the function nodes. finish() must therefore run once, after the last
// match. If the budget runs out first, the caller's vectors are cut back to their earlier lengths.
constexpr size_t CONST_VALUE_CHARS = 200;
constexpr size_t DEFAULT_VALUE_CHARS = 160;
// Counted in bytes of the name: "ttl" is kept as a default, "id" is dropped.
constexpr size_t MIN_DEFAULT_NAME = 3;

// One log line for a file whose parse budget ran out; true when it did.
bool give_up(const budget::Meter& meter, std::string_view rel_path) {
  // A null tree can also come from a parse that failed with budget left; that case logs nothing
  // here.
  if (!meter.spent()) return false;
  std::string path = utf8::lossy(rel_path);
  std::fprintf(stderr, "extract: %s: parse budget of %lld ms ran out; the file is kept without symbols\n",
               path.c_str(), static_cast<long long>(meter.limit().count() / 1000));
  return true;
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// A class held back until finish(), which needs all the byte spans to find each function's owner.
// The end is exclusive, as tree-sitter gives it.
struct ClassRecord {
  std::string name, id;
  uint32_t start, end;
};

struct ConstRecord {
  std::string name, id, value;
  uint32_t start, end;
};

// Carries a line instead of a byte span, so a default gets no source snippet and uses none of the
// snippet allowance.
struct DefaultRecord {
  std::string name, id, value;
  uint32_t line;
};

// Every character an ASCII capital, digit or "_", with at least one capital.
bool screaming_case(std::string_view name) {
  // "MAX_2" passes; "_1" has no capital and fails, as does the empty name; "Max" fails at its
  // first small letter.
  bool capital = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') capital = true;
    else if (!(c >= '0' && c <= '9') && c != '_') return false;
  }
  return capital;
}

// Looks at the direct parent only: a definition nested any deeper below the export statement does
// not count.
bool parent_is_export(TSNode node) {
  TSNode parent = ts_node_parent(node);
  return !ts_node_is_null(parent) && std::strcmp(ts_node_type(parent), "export_statement") == 0;
}

// The longest prefix made of ASCII letters, digits, "$" and "_".
std::string_view identifier_prefix(std::string_view s) {
  size_t n = 0;
  while (n < s.size()) {
    char c = s[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '$' || c == '_';
    if (!ok) break;
    ++n;
  }
  return s.substr(0, n);
}

// One file's symbol extraction: reads the matches, then emits the elements in their fixed order.
class Collector {
 public:
  // The function vector may already hold entries, so its length is kept and finish() emits only
  // those added after it. The snippet allowance is fixed here too: a 1,000-byte file gets 4,000
  // bytes for all its symbols together.
  Collector(std::string_view bytes, std::string_view repo_id, std::string_view rel_path,
            std::string_view file_id, std::vector<model::Element>& elements,
            std::vector<FuncDef>& funcs, std::vector<CallSite>& calls)
      : bytes_(bytes), repo_id_(repo_id), rel_path_(rel_path), file_id_(file_id),
        elements_(elements), funcs_(funcs), calls_(calls), first_func_(funcs.size()),
        source_left_(SOURCE_BYTES_PER_BYTE * static_cast<uint64_t>(bytes.size())) {}

  void add_match(const TSQueryMatch& m, const Query& q);
  void add(const RoleMatch& m);
  void finish();

 private:
  std::string_view raw(TSNode n) const { return extract::node_bytes(bytes_, n); }
  std::string text(TSNode n) const { return utf8::lossy(extract::trim_quotes(raw(n))); }
  // Tree-sitter rows start at 0, the reported lines at 1.
  static uint32_t line(TSNode n) { return ts_node_start_point(n).row + 1; }
  std::string id(std::string_view local_name, uint32_t line) const {
    std::string local(local_name);
    local += "@L";
    local += std::to_string(line);
    return model::symbol_pk(repo_id_, rel_path_, local);
  }
  void add_edge(const char* rel, std::string from, std::string to) {
    elements_.push_back(model::edge(rel, std::move(from), std::move(to)));
  }
  void add_default(std::string name, uint32_t line, TSNode value);
  // Name, span and source properties of a definition.
  // Snippets are cut once the file's symbols together carry SOURCE_BYTES_PER_BYTE times its size.
  model::Props span_props(std::string name, uint32_t start, uint32_t end);
  // The node and its DEFINES edge from the file.
  void define(const char* label, const std::string& id, model::Props props);

  std::string_view bytes_, repo_id_, rel_path_, file_id_;
  std::vector<model::Element>& elements_;
  std::vector<FuncDef>& funcs_;
  std::vector<CallSite>& calls_;
  size_t first_func_;
  uint64_t source_left_;
  std::vector<ClassRecord> classes_;
  std::vector<ConstRecord> consts_;
  std::vector<DefaultRecord> defaults_;
  std::unordered_set<std::string> default_ids_;
};

// Reduces a query match to the same role form the tree walk delivers, so that add() is the one
// place where matches are interpreted. Captures without a role are skipped.
void Collector::add_match(const TSQueryMatch& m, const Query& q) {
  RoleMatch roles;
  for (uint16_t i = 0; i < m.capture_count; ++i) {
    Role r = q.role(m.captures[i].index);
    if (r != Role::None) roles.set(r, m.captures[i].node);
  }
  add(roles);
}

// The first branch whose roles are all present takes the match, so the order of the tests matters:
// a match with both function roles is never read as a call, even if it also carries a call name.
void Collector::add(const RoleMatch& m) {
  auto has = [&](Role r) { return m.has(r); };
  auto node = [&](Role r) { return m.node(r); };

  if (has(Role::FuncName) && has(Role::FuncDef)) {
    TSNode def = node(Role::FuncDef);
    std::string name = text(node(Role::FuncName));
    // The id is built before the name is moved into the record.
    std::string fid = id(name, line(def));
    funcs_.push_back(FuncDef{std::move(name), std::move(fid), ts_node_start_byte(def),
                             ts_node_end_byte(def)});
  } else if (has(Role::ClassName) && has(Role::ClassDef)) {
    TSNode def = node(Role::ClassDef);
    std::string name = text(node(Role::ClassName));
    std::string cid = id(name, line(def));
    classes_.push_back(
        ClassRecord{std::move(name), std::move(cid), ts_node_start_byte(def), ts_node_end_byte(def)});
  } else if (has(Role::ImportName)) {
    std::string symbol = text(node(Role::ImportName));
    if (symbol.empty()) return;
    std::string iid(file_id_);
    iid += "#import:";
    iid += symbol;
    model::Props p = model::Props::object();
    p["resolved"] = false;
    p["symbol"] = std::move(symbol);
    // Imports are emitted at once, so they precede the file's other symbols in the element list.
    elements_.push_back(model::node(model::CODE_IMPORT, iid, std::move(p)));
    add_edge(model::IMPORTS, std::string(file_id_), std::move(iid));
  } else if (has(Role::ConstName) && has(Role::ConstDef)) {
    TSNode def = node(Role::ConstDef);
    std::string name = text(node(Role::ConstName));
    // A constant counts when its name is all capitals or when it is exported directly; an exported
    // "timeout" is kept, an unexported one is not.
    if (name.empty() || !(screaming_case(name) || parent_is_export(def))) return;
    std::string value;
    if (has(Role::ConstValue))
      value = extract::collapse_whitespace(utf8::lossy(raw(node(Role::ConstValue))),
                                           CONST_VALUE_CHARS);
    std::string cid = id(name, line(def));
    consts_.push_back(ConstRecord{std::move(name), std::move(cid), std::move(value),
                                  ts_node_start_byte(def), ts_node_end_byte(def)});
  } else if (has(Role::DfltName) && has(Role::DfltValue)) {
    TSNode name_node = node(Role::DfltName);
    std::string name = text(name_node);
    if (name.size() < MIN_DEFAULT_NAME) return;
    add_default(std::move(name), line(name_node), node(Role::DfltValue));
  } else if (has(Role::DfltRecv) && has(Role::DfltMethod) && has(Role::DfltValue)) {
    if (text(node(Role::DfltMethod)) != "default") return;
    TSNode recv = node(Role::DfltRecv);
    // The prefix is a view into the temporary converted text, so it is copied into a string within
    // the same expression. A receiver reading "port.x" gives "port"; "z.string()" gives "z", which
    // the length test drops.
    std::string name(identifier_prefix(utf8::lossy(raw(recv))));
    if (name.size() < MIN_DEFAULT_NAME || (name[0] >= '0' && name[0] <= '9')) return;
    add_default(std::move(name), line(recv), node(Role::DfltValue));
  } else if (has(Role::CallName)) {
    TSNode call = node(Role::CallName);
    calls_.push_back(CallSite{text(call), ts_node_start_byte(call)});
  }
}

void Collector::add_default(std::string name, uint32_t line, TSNode value) {
  std::string local = "default:" + name;
  std::string did = id(local, line);
  // The same name on the same line gives the same id; the first value found stays and later ones
  // are ignored.
  if (!default_ids_.insert(did).second) return;
  defaults_.push_back(DefaultRecord{
      std::move(name), std::move(did),
      std::string(chars::take(utf8::lossy(raw(value)), DEFAULT_VALUE_CHARS)), line});
}

model::Props Collector::span_props(std::string name, uint32_t start, uint32_t end) {
  model::Props p = model::Props::object();
  p["name"] = std::move(name);
  // The snippet is limited by both the per-snippet maximum and what is left for the file. With 40
  // bytes left, a 90-byte function gets at most 40 and leaves 0.
  uint64_t cap = std::min(max_snippet_bytes(), source_left_);
  uint64_t hi = std::min<uint64_t>(end, bytes_.size());
  // Clamping the start to the clamped end keeps hi - lo from wrapping around. The charge never
  // exceeds cap, which is at most source_left_, so that cannot wrap either.
  uint64_t lo = std::min<uint64_t>(start, hi);
  source_left_ -= std::min(cap, hi - lo);
  p["source"] = snippet_capped(bytes_, start, end, cap);
  p["span_end"] = end;
  p["span_start"] = start;
  return p;
}

void Collector::define(const char* label, const std::string& id, model::Props props) {
  elements_.push_back(model::node(label, id, std::move(props)));
  add_edge(model::DEFINES, std::string(file_id_), id);
}

// The emission order also decides who gets the snippet allowance: constants first, then classes,
// then functions. Class nodes come before the CONTAINS edges that name them.
void Collector::finish() {
  for (auto& d : defaults_) {
    model::Props p = model::Props::object();
    p["line"] = d.line;
    p["name"] = std::move(d.name);
    p["value"] = std::move(d.value);
    define(model::CODE_DEFAULT, d.id, std::move(p));
  }
  for (auto& c : consts_) {
    model::Props p = span_props(std::move(c.name), c.start, c.end);
    p["value"] = std::move(c.value);
    define(model::CODE_CONSTANT, c.id, std::move(p));
  }
  for (const auto& c : classes_) define(model::CODE_CLASS, c.id, span_props(c.name, c.start, c.end));
  for (size_t i = first_func_; i < funcs_.size(); ++i) {
    const FuncDef& f = funcs_[i];
    // The smallest class span holding the whole function, the earliest on equal spans.
    const ClassRecord* owner = nullptr;
    // Classes at bytes 0–500 and 100–300 both hold a function at 150–200, and the second becomes
    // its owner. Functions nested inside a method get the enclosing class as well.
    for (const auto& c : classes_) {
      if (c.start > f.start_byte || c.end < f.end_byte) continue;
      if (!owner || c.end - c.start < owner->end - owner->start) owner = &c;
    }
    // The name is copied, not moved, because the definition stays in the caller's vector.
    model::Props p = span_props(f.name, static_cast<uint32_t>(f.start_byte),
                                static_cast<uint32_t>(f.end_byte));
    p["is_method"] = owner != nullptr;
    define(model::CODE_FUNCTION, f.id, std::move(p));
    if (owner) add_edge(model::CONTAINS, owner->id, f.id);
  }
}

}  // namespace

// The caller owns the returned tree and must delete it.
TSTree* parse_for_symbols(lang::Lang lang, TSParser* parser, std::string_view bytes, budget::Meter& meter) {
  if (lang == lang::Lang::Go) {
    const std::vector<TSRange> ranges = data_tables::go_ranges_to_parse(bytes);
    // Without ranges, or when the parser refuses them, the file is parsed whole below.
    if (!ranges.empty() &&
        ts_parser_set_included_ranges(parser, ranges.data(), static_cast<uint32_t>(ranges.size()))) {
      TSTree* tree = budget::parse(parser, bytes, meter);
      // The thread reuses this parser, so ranges left set would make later parses skip parts of
      // their text.
      ts_parser_set_included_ranges(parser, nullptr, 0);
      // A null tree is returned without a second try. A tree with errors is dropped and the whole
      // file parsed on the same meter, so both parses share one budget.
      if (!tree || !ts_node_has_error(ts_tree_root_node(tree))) return tree;
      ts_tree_delete(tree);
    }
  }
  return budget::parse(parser, bytes, meter);
}

bool extract_symbols(lang::Lang lang, std::string_view bytes, std::string_view repo_id,
                     std::string_view rel_path, std::string_view file_id,
                     std::vector<model::Element>& elements, std::vector<FuncDef>& funcs,
                     std::vector<CallSite>& calls) {
  Tools* tools = TOOLING.get(lang);
  if (!tools) return true;
  budget::Meter meter(budget::for_size(bytes.size()));
  std::unique_ptr<TSTree, TreeDeleter> tree(parse_for_symbols(lang, tools->parser, bytes, meter));
  // True when the parse failed with budget left, false when the budget ran out; nothing has been
  // appended in either case.
  if (!tree) return !give_up(meter, rel_path);

  size_t elements_before = elements.size(), funcs_before = funcs.size(), calls_before = calls.size();
  Collector collect(bytes, repo_id, rel_path, file_id, elements, funcs, calls);
  // This test must agree with the one in Tooling::get, which leaves the query null for languages
  // with a tree walk; the other branch dereferences it.
  if (has_tree_walk(lang)) {
    tree_walk(lang, ts_tree_root_node(tree.get()), meter, [&](const RoleMatch& m) { collect.add(m); });
  } else {
    const Query& q = *tools->query;
    TSQueryCursor* cursor = TOOLING.cursor();
    // The cursor consults these options while it advances, so they must outlive the loop.
    TSQueryCursorOptions options = budget::cursor_options(meter);
    ts_query_cursor_exec_with_options(cursor, q.ts(), ts_tree_root_node(tree.get()), &options);
    TSQueryMatch m;
    while (ts_query_cursor_next_match(cursor, &m)) {
      // Tree-sitter does not evaluate a query's text predicates itself, so they are checked here
      // against the file's bytes.
      if (m.capture_count == 0 || !q.satisfies(m, bytes)) continue;
      collect.add_match(m, q);
    }
  }
  // Tested after the loop because running out of budget can end the matches early, which looks
  // like a normal end. The records still in the Collector are simply never emitted.
  if (meter.spent()) {
    // Half a file's symbols would look complete to a reader: give them all up.
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(elements_before), elements.end());
    funcs.erase(funcs.begin() + static_cast<std::ptrdiff_t>(funcs_before), funcs.end());
    calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
    return !give_up(meter, rel_path);
  }
  // Only now are all classes known, so a function finds its owner whatever order the matches came
  // in.
  collect.finish();
  return true;
}

}  // namespace extract
