/*
 * Builds graph elements, nodes and edges with JSON props, and turns them into JSON. The element
 * builders move the ids and props they are given, and the key helpers join such ids from a
 * repository, path and symbol. Output has two routes: one appends text directly from a table of
 * members, the other builds a qv::Json value. Both give the same members, so a field added to a
 * node or edge must go into both tables of its kind and into to_json.
 */
#include "model/model.hpp"

#include <span>

namespace model {

Element node(const char* label, std::string id, Props p) {
  return Element{Node{label, std::move(id), std::move(p)}};
}

Element edge(const char* rel, std::string from, std::string to, Props p) {
  return Element{Edge{rel, std::move(from), std::move(to), std::move(p)}};
}

Props props(std::initializer_list<std::pair<std::string_view, qv::Json>> pairs) {
  // The object's map keeps keys in byte order; assigning in input order lets the later of two
  // equal keys win.
  Props out = Props::object();
  for (const auto& [k, v] : pairs) {
    // A null is left out, not stored, so it does not erase an earlier value of the same key.
    if (v.is_null()) continue;
    out[std::string(k)] = v;
  }
  return out;
}

// For example, "r" and "src/a.c" give "r:src/a.c".
std::string file_pk(std::string_view repo_id, std::string_view rel) {
  std::string s;
  s.reserve(repo_id.size() + 1 + rel.size());
  s.append(repo_id).append(":").append(rel);
  return s;
}

// Extends the file_pk form: "r", "src/a.c" and "main" give "r:src/a.c#main".
std::string symbol_pk(std::string_view repo_id, std::string_view rel, std::string_view local) {
  std::string s;
  s.reserve(repo_id.size() + rel.size() + local.size() + 2);
  s.append(repo_id).append(":").append(rel).append("#").append(local);
  return s;
}

namespace {

// One member of an element's JSON text: its key and how its value is written.
struct Member {
  const char* key;  // with its quotes, colon and any separator: "\"id\":"
  void (*write)(std::string& out, const Element& e);
};

void text_of(std::string& out, std::string_view s) { json::append_string(out, s); }

// The members in the fixed order, then in key order.
constexpr Member NODE_FIXED[] = {
    {"{\"kind\":", [](std::string& o, const Element&) { o += "\"node\""; }},
    {",\"label\":", [](std::string& o, const Element& e) { text_of(o, e.node().label); }},
    {",\"id\":", [](std::string& o, const Element& e) { text_of(o, e.node().id); }},
    {",\"props\":", [](std::string& o, const Element& e) { json::append(o, e.node().props); }},
};
// Reuses the writers of NODE_FIXED by position, so reordering that table breaks this one. The
// opening brace belongs to whichever member comes first.
constexpr Member NODE_KEYS[] = {
    {"{\"id\":", NODE_FIXED[2].write},
    {",\"kind\":", NODE_FIXED[0].write},
    {",\"label\":", NODE_FIXED[1].write},
    {",\"props\":", NODE_FIXED[3].write},
};
constexpr Member EDGE_FIXED[] = {
    {"{\"kind\":", [](std::string& o, const Element&) { o += "\"edge\""; }},
    {",\"rel\":", [](std::string& o, const Element& e) { text_of(o, e.edge().rel); }},
    {",\"from\":", [](std::string& o, const Element& e) { text_of(o, e.edge().from); }},
    {",\"to\":", [](std::string& o, const Element& e) { text_of(o, e.edge().to); }},
    {",\"props\":", [](std::string& o, const Element& e) { json::append(o, e.edge().props); }},
};
// The indexes refer to positions in EDGE_FIXED and must change with it.
constexpr Member EDGE_KEYS[] = {
    {"{\"from\":", EDGE_FIXED[2].write},
    {",\"kind\":", EDGE_FIXED[0].write},
    {",\"props\":", EDGE_FIXED[4].write},
    {",\"rel\":", EDGE_FIXED[1].write},
    {",\"to\":", EDGE_FIXED[3].write},
};

}  // namespace

// Appends to out without clearing it, so several elements can share one buffer. The tables supply
// the opening brace and the commas; only the closing brace is added here.
void write_json(std::string& out, const Element& e, Order order) {
  const std::span<const Member> members =
      e.is_node() ? (order == Order::Keys ? std::span<const Member>(NODE_KEYS) : std::span<const Member>(NODE_FIXED))
                  : (order == Order::Keys ? std::span<const Member>(EDGE_KEYS) : std::span<const Member>(EDGE_FIXED));
  for (const Member& m : members) {
    out += m.key;
    m.write(out, e);
  }
  out += '}';
}

qv::Json to_json(const Element& e) {
  qv::Json j = qv::Json::object();
  if (e.is_node()) {
    const Node& n = e.node();
    j["kind"] = "node";
    j["label"] = n.label;
    j["id"] = n.id;
    j["props"] = n.props;
  } else {
    const Edge& d = e.edge();
    j["kind"] = "edge";
    j["rel"] = d.rel;
    j["from"] = d.from;
    j["to"] = d.to;
    j["props"] = d.props;
  }
  return j;
}

qv::Json to_json_array(const std::vector<Element>& elements) {
  qv::Json arr = qv::Json::array();
  // Reserving needs the underlying array type, reached through get_ref.
  arr.get_ref<qv::Json::array_t&>().reserve(elements.size());
  for (const auto& e : elements) arr.push_back(to_json(e));
  return arr;
}

}  // namespace model
