/*
 * Turns one source text into nodes, edges, functions and calls that a test can query without a
 * pipeline around it. The run function derives the file's id from the fixed repository name and
 * the path, then hands Out's vectors to extraction to be filled. The lookups afterwards scan those
 * vectors in the order extraction produced them and change nothing.
 */
#pragma once
// Runs symbol extraction on a text and looks up what it produced.

#include <string>
#include <string_view>
#include <vector>

#include "extract/symbols.hpp"
#include "lang/lang.hpp"
#include "model/model.hpp"

namespace symtest {

inline constexpr std::string_view REPO = "r";

struct Out {
  std::string file_id;
  std::vector<model::Element> elements;
  std::vector<extract::FuncDef> funcs;
  std::vector<extract::CallSite> calls;

  // The node with this id and label, or nullptr.
  const model::Node* node(std::string_view label, std::string_view id) const {
    // The first match wins and the pointer leads into elements, so it holds only while this Out
    // lives and its vector is left alone.
    for (const auto& e : elements)
      if (e.is_node() && e.node().id == id && label == e.node().label) return &e.node();
    return nullptr;
  }
  std::vector<const model::Node*> nodes(std::string_view label) const {
    std::vector<const model::Node*> out;
    for (const auto& e : elements)
      if (e.is_node() && label == e.node().label) out.push_back(&e.node());
    return out;
  }
  size_t edges(std::string_view rel, std::string_view from, std::string_view to) const {
    // A count rather than a flag, so that a test can tell an edge written twice from one written
    // once.
    size_t n = 0;
    for (const auto& e : elements)
      if (!e.is_node() && rel == e.edge().rel && e.edge().from == from && e.edge().to == to) ++n;
    return n;
  }
  std::vector<std::string> call_names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
};

inline Out run(lang::Lang l, std::string_view src, std::string_view rel) {
  Out o;
  o.file_id = model::file_pk(REPO, rel);
  extract::extract_symbols(l, src, REPO, rel, o.file_id, o.elements, o.funcs, o.calls);
  return o;
}

// "r:" + rel + "#" + local.
inline std::string sym(std::string_view rel, std::string_view local) {
  return model::symbol_pk(REPO, rel, local);
}

}  // namespace symtest
