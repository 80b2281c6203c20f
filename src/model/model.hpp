#pragma once
// Graph elements: nodes and edges with byte-ordered property objects, their ids, and the exact
// JSON forms the upload measures and sends.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace model {

using Props = qv::Json;  // always an object; keys in ascending byte order, never a null value

struct Node {
  const char* label;  // static text from the fixed label set
  std::string id;
  Props props = Props::object();
};

struct Edge {
  const char* rel;  // static text from the fixed relationship set
  std::string from;
  std::string to;
  Props props = Props::object();
};

// One graph element: a node or an edge.
struct Element {
  std::variant<Node, Edge> v;

  bool is_node() const { return v.index() == 0; }
  const Node& node() const { return std::get<0>(v); }
  const Edge& edge() const { return std::get<1>(v); }
  Node& node() { return std::get<0>(v); }
  Edge& edge() { return std::get<1>(v); }
};

// Builds a node or an edge element.
Element node(const char* label, std::string id, Props props = Props::object());
Element edge(const char* rel, std::string from, std::string to, Props props = Props::object());

// A property object from (key, value) pairs: null values skipped, the later of equal keys wins.
Props props(std::initializer_list<std::pair<std::string_view, qv::Json>> pairs);

// repo id + ":" + relative path.
std::string file_pk(std::string_view repo_id, std::string_view rel_path);
// repo id + ":" + relative path + "#" + local part. Nothing is escaped.
std::string symbol_pk(std::string_view repo_id, std::string_view rel_path, std::string_view local);

// The member order of an element's JSON text. Fixed: kind, label, id, props for a node; kind,
// rel, from, to, props for an edge (the form stored and dumped). Keys: members in byte order of
// their keys, the value form the upload sends (the bytes of json::compact(to_json(e))). Both hold
// the same members, so both texts have the same length.
enum class Order { Fixed, Keys };
// Appends the element's compact JSON in `order`: the one writer of element texts.
void write_json(std::string& out, const Element& e, Order order = Order::Fixed);
// The element's JSON value (members in key order when written).
qv::Json to_json(const Element& e);
// One JSON array holding each element's value in list order.
qv::Json to_json_array(const std::vector<Element>& elements);

// Labels and relationships.
inline constexpr const char* REPOSITORY = "Repository";
inline constexpr const char* CODE_FILE = "CodeFile";
inline constexpr const char* CODE_CHUNK = "CodeChunk";
inline constexpr const char* DOC_SECTION = "DocSection";
inline constexpr const char* CODE_FUNCTION = "CodeFunction";
inline constexpr const char* CODE_CLASS = "CodeClass";
inline constexpr const char* CODE_CONSTANT = "CodeConstant";
inline constexpr const char* CODE_DEFAULT = "CodeDefault";
inline constexpr const char* CODE_IMPORT = "CodeImport";
inline constexpr const char* CONTAINS = "CONTAINS";
inline constexpr const char* DEFINES = "DEFINES";
inline constexpr const char* IMPORTS = "IMPORTS";
inline constexpr const char* CALLS = "CALLS";

}  // namespace model
