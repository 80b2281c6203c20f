/*
 * Compiles a tree-sitter query text into a Query and decides whether a raw match passes its text
 * predicates. Compiling asks tree-sitter for the query, then records a role for each capture id
 * and a parsed predicate list for each pattern, so later look-ups are plain vector indexing.
 * Tree-sitter only stores predicates as steps and leaves their evaluation to the caller, so a
 * match counts only once satisfies has accepted it. Faults in the text come back as failed results
 * from compile, while the per-language entry point turns them into an abort.
 */
#include "extract/query.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "extract/node_text.hpp"
#include "lang/grammars.hpp"
#include "lang/query_source.hpp"

namespace extract {

namespace {

struct RoleName {
  std::string_view name;
  Role role;
};

// Names are compared whole and without the leading @. A capture missing here is no error: it gets
// Role::None, so a misspelt name in a query text goes unreported.
constexpr RoleName ROLE_NAMES[] = {
    {"func.name", Role::FuncName},     {"func.def", Role::FuncDef},
    {"class.name", Role::ClassName},   {"class.def", Role::ClassDef},
    {"import.name", Role::ImportName}, {"const.name", Role::ConstName},
    {"const.def", Role::ConstDef},     {"const.value", Role::ConstValue},
    {"dflt.name", Role::DfltName},     {"dflt.value", Role::DfltValue},
    {"dflt.recv", Role::DfltRecv},     {"dflt.method", Role::DfltMethod},
    {"call.name", Role::CallName},
};

// Row and column (both 1-based) of a byte offset of the text.
std::pair<size_t, size_t> position(std::string_view text, size_t offset) {
  // The column counts bytes from the line start. For "(a)\n(b" and offset 5, the newline at 3 sets
  // row 2 and line_start 4, which gives column 2.
  size_t row = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      line_start = i + 1;
    }
  }
  return {row, offset - line_start + 1};
}

// The word (node type, field or capture name) that starts at `offset`.
std::string_view word_at(std::string_view text, size_t offset) {
  if (offset >= text.size()) return {};
  size_t end = offset;
  while (end < text.size()) {
    char c = text[end];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '.' || c == '?' || c == '!';
    if (!word) break;
    ++end;
  }
  return text.substr(offset, end - offset);
}

// For "(foo) @x" with a node type error at offset 1, the result is "Query error at 1:2. Invalid
// node type foo".
std::string describe(std::string_view text, uint32_t offset, TSQueryError error) {
  auto [row, col] = position(text, offset);
  std::string what;
  switch (error) {
    case TSQueryErrorNodeType: what = "Invalid node type "; break;
    case TSQueryErrorField: what = "Invalid field name "; break;
    case TSQueryErrorCapture: what = "Invalid capture name "; break;
    case TSQueryErrorStructure: what = "Impossible pattern "; break;
    case TSQueryErrorLanguage: what = "Incompatible language "; break;
    default: what = "Invalid syntax "; break;
  }
  std::string_view word = word_at(text, offset);
  // The fault may sit on a bracket or quote, where no word starts; up to 20 bytes of the text are
  // shown instead, and nothing when the offset is the end of the text.
  if (word.empty()) word = text.substr(offset, std::min<size_t>(20, text.size() - offset));
  return "Query error at " + std::to_string(row) + ":" + std::to_string(col) + ". " + what +
         std::string(word);
}

// The view points into storage owned by the query, so it must not outlive it.
std::string_view capture_name(const TSQuery* q, uint32_t id) {
  uint32_t len = 0;
  const char* s = ts_query_capture_name_for_id(q, id, &len);
  return {s, len};
}

std::string_view string_value(const TSQuery* q, uint32_t id) {
  uint32_t len = 0;
  const char* s = ts_query_string_value_for_id(q, id, &len);
  return {s, len};
}

// Turns the predicate steps of one pattern into text predicates. Predicates that only carry
// properties (#set!, #is? and the like) do not filter matches and are dropped.
qv::Result<std::vector<TextPredicate>> parse_predicates(const TSQuery* q, uint32_t pattern) {
  uint32_t count = 0;
  const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(q, pattern, &count);
  std::vector<TextPredicate> out;
  uint32_t i = 0;
  while (i < count) {
    // Steps of all the pattern's predicates lie in one array, each predicate closed by a Done
    // step. For #eq? @a "x" starting at 0, end stops at 3, n is 3 (operator included) and i moves
    // on to 4.
    uint32_t end = i;
    while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
    const TSQueryPredicateStep* p = steps + i;
    uint32_t n = end - i;
    i = end + 1;
    if (n == 0) continue;
    if (p[0].type != TSQueryPredicateStepTypeString)
      return qv::fail("predicate of pattern " + std::to_string(pattern) + " has no operator");
    std::string_view op = string_value(q, p[0].value_id);
    auto bad = [&](std::string_view why) {
      std::string msg = "#";
      msg.append(op).append(" in pattern ").append(std::to_string(pattern)).append(" ");
      return qv::fail(msg.append(why));
    };

    TextPredicate t;
    std::string_view base = op;
    // The prefixes are peeled in this order, any- before not-, so "any-not-eq?" clears both flags
    // and leaves "eq?".
    if (base.starts_with("any-")) {
      t.all_nodes = false;
      base.remove_prefix(4);
    }
    if (base.starts_with("not-")) {
      t.positive = false;
      base.remove_prefix(4);
    }
    if (base == "eq?" || base == "match?") {
      if (n != 3) return bad("takes two arguments");
      if (p[1].type != TSQueryPredicateStepTypeCapture) return bad("needs a capture first");
      t.capture = p[1].value_id;
      if (base == "eq?") {
        if (p[2].type == TSQueryPredicateStepTypeCapture) {
          t.kind = TextPredicate::Kind::EqCapture;
          t.other_capture = p[2].value_id;
        } else {
          t.kind = TextPredicate::Kind::EqString;
          t.text = std::string(string_value(q, p[2].value_id));
        }
      } else {
        if (p[2].type != TSQueryPredicateStepTypeString) return bad("needs a pattern text");
        RE2::Options opts;
        opts.set_log_errors(false);
        // RE2 cannot be copied, and the header only forward-declares it; a shared_ptr keeps the
        // predicate copyable and remembers how to delete the complete type.
        auto re = std::make_shared<RE2>(string_value(q, p[2].value_id), opts);
        if (!re->ok()) return bad("has an invalid pattern: " + re->error());
        t.kind = TextPredicate::Kind::Match;
        t.re = std::move(re);
      }
    } else if (op == "any-of?" || op == "not-any-of?") {
      // The "any-" of "any-of?" is part of its name, not the quantifier, so the flag cleared above
      // is set again.
      t.all_nodes = true;
      if (n < 2 || p[1].type != TSQueryPredicateStepTypeCapture) return bad("needs a capture first");
      t.kind = TextPredicate::Kind::AnyOf;
      t.capture = p[1].value_id;
      for (uint32_t k = 2; k < n; ++k) {
        if (p[k].type != TSQueryPredicateStepTypeString) return bad("takes only texts after it");
        t.values.emplace_back(string_value(q, p[k].value_id));
      }
    } else if (op.ends_with("?") && op != "is?" && op != "is-not?") {
      return bad("is not a known predicate");
    } else {
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool holds(const TextPredicate& p, std::string_view text) {
  switch (p.kind) {
    case TextPredicate::Kind::EqString: return text == p.text;
    // The pattern is unanchored: "get" also matches "forget" unless it carries its own ^ and $.
    case TextPredicate::Kind::Match: return RE2::PartialMatch(text, *p.re);
    case TextPredicate::Kind::AnyOf:
      for (const auto& v : p.values)
        if (text == v) return true;
      return false;
    // Comparing two captures needs both nodes, so satisfied handles that kind before it gets here.
    case TextPredicate::Kind::EqCapture: break;
  }
  return false;
}

// Tree-sitter's meaning: every node of the capture must pass (vacuously true without one), or,
// for the any- forms, at least one must.
bool satisfied(const TextPredicate& p, const TSQueryMatch& m, std::string_view source) {
  if (p.kind == TextPredicate::Kind::EqCapture) {
    // The nodes of the two captures are paired in match order, first with first, second with
    // second. When every node must pass, two nodes against three fail even if both pairs agree, as
    // the third is left without a partner.
    uint16_t a = 0, b = 0;
    for (;;) {
      while (a < m.capture_count && m.captures[a].index != p.capture) ++a;
      while (b < m.capture_count && m.captures[b].index != p.other_capture) ++b;
      if (a >= m.capture_count || b >= m.capture_count) break;
      bool same = extract::node_bytes(source, m.captures[a].node) ==
                  extract::node_bytes(source, m.captures[b].node);
      if (same != p.positive && p.all_nodes) return false;
      if (same == p.positive && !p.all_nodes) return true;
      ++a;
      ++b;
    }
    while (a < m.capture_count && m.captures[a].index != p.capture) ++a;
    while (b < m.capture_count && m.captures[b].index != p.other_capture) ++b;
    return a >= m.capture_count && b >= m.capture_count;
  }
  for (uint16_t i = 0; i < m.capture_count; ++i) {
    if (m.captures[i].index != p.capture) continue;
    // Comparing with positive flips the not- forms: for #not-eq? "x" and a node "y", holds gives
    // false, which equals positive, so the node passes.
    bool pass = holds(p, extract::node_bytes(source, m.captures[i].node)) == p.positive;
    if (p.all_nodes && !pass) return false;
    if (!p.all_nodes && pass) return true;
  }
  // Getting here means no node settled the result: none failed for the all form, none passed for
  // the any- form.
  return p.all_nodes;
}

}  // namespace

Role role_of(std::string_view name) {
  for (const auto& r : ROLE_NAMES)
    if (r.name == name) return r.role;
  return Role::None;
}

Query::~Query() {
  if (query_) ts_query_delete(query_);
}

qv::Result<std::unique_ptr<Query>> Query::compile(const TSLanguage* language,
                                                  std::string_view source) {
  if (!language) return qv::fail("no grammar");
  uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* ts = ts_query_new(language, source.data(), static_cast<uint32_t>(source.size()),
                             &offset, &error);
  if (!ts) return qv::fail(describe(source, offset, error));
  // The constructor is private, so make_unique cannot reach it. Ownership of ts passes to q at
  // once, so a predicate error below frees it through the destructor.
  std::unique_ptr<Query> q(new Query());
  q->query_ = ts;
  uint32_t captures = ts_query_capture_count(ts);
  q->roles_.reserve(captures);
  // Pushed in capture id order, which is what lets role() index by the id found in a match.
  for (uint32_t c = 0; c < captures; ++c) q->roles_.push_back(role_of(capture_name(ts, c)));
  uint32_t patterns = ts_query_pattern_count(ts);
  q->predicates_.reserve(patterns);
  // One list is pushed per pattern, even an empty one, to keep positions equal to pattern_index.
  // QV_TRY leaves compile with the first failure.
  for (uint32_t p = 0; p < patterns; ++p) q->predicates_.push_back(QV_TRY(parse_predicates(ts, p)));
  return q;
}

uint32_t Query::pattern_count() const { return ts_query_pattern_count(query_); }

// The match must come from this query, since its pattern and capture indexes are used unchecked,
// and source must be the text its nodes were parsed from.
bool Query::satisfies(const TSQueryMatch& match, std::string_view source) const {
  for (const auto& p : predicates_[match.pattern_index])
    if (!satisfied(p, match, source)) return false;
  return true;
}

// Nothing is cached: each call compiles the text and its regular expressions again and hands the
// caller a separate Query.
std::unique_ptr<Query> query(lang::Lang l) {
  auto q = Query::compile(lang::language(l), lang::query_source(l));
  if (!q.ok()) {
    std::fprintf(stderr, "invalid query for %s: %s\n", lang::name(l),
                 q.error().to_string().c_str());
    std::abort();
  }
  return std::move(q).value();
}

}  // namespace extract
