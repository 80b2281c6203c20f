#include "model/model.hpp"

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
    if (v.is_null()) continue;
    out[std::string(k)] = v;
  }
  return out;
}

std::string file_pk(std::string_view repo_id, std::string_view rel) {
  std::string s;
  s.reserve(repo_id.size() + 1 + rel.size());
  s.append(repo_id).append(":").append(rel);
  return s;
}

std::string symbol_pk(std::string_view repo_id, std::string_view rel, std::string_view local) {
  std::string s;
  s.reserve(repo_id.size() + rel.size() + local.size() + 2);
  s.append(repo_id).append(":").append(rel).append("#").append(local);
  return s;
}

void write_json(std::string& out, const Element& e) {
  if (e.is_node()) {
    const Node& n = e.node();
    out += "{\"kind\":\"node\",\"label\":";
    json::append_string(out, n.label);
    out += ",\"id\":";
    json::append_string(out, n.id);
    out += ",\"props\":";
    json::append(out, n.props);
    out += '}';
  } else {
    const Edge& d = e.edge();
    out += "{\"kind\":\"edge\",\"rel\":";
    json::append_string(out, d.rel);
    out += ",\"from\":";
    json::append_string(out, d.from);
    out += ",\"to\":";
    json::append_string(out, d.to);
    out += ",\"props\":";
    json::append(out, d.props);
    out += '}';
  }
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
  arr.get_ref<qv::Json::array_t&>().reserve(elements.size());
  for (const auto& e : elements) arr.push_back(to_json(e));
  return arr;
}

}  // namespace model
