#include "util/json.hpp"

#include <set>

namespace json {

std::string compact(const qv::Json& value) {
  return value.dump(-1, ' ', false, qv::Json::error_handler_t::replace);
}

std::string pretty(const qv::Json& value) {
  return value.dump(2, ' ', false, qv::Json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  // nlohmann's serializer already writes the fixed escaping: \" \\ \b \t \n \f \r, \u00xx for the
  // other control characters, everything else raw.
  out += qv::Json(std::string(text)).dump(-1, ' ', false, qv::Json::error_handler_t::replace);
}

void append(std::string& out, const qv::Json& value) { out += compact(value); }

qv::Result<qv::Json> parse(std::string_view text) {
  try {
    return qv::Json::parse(text.begin(), text.end());
  } catch (const qv::Json::exception& e) {
    return qv::fail(e.what());
  }
}

qv::Result<qv::Json> parse_bounded(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return qv::fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return parse(text);
}

// Notes repeats among the top-level members only (apart from the registry's reader, which notes
// them per entry, and the history's, which refuses them in any object).
qv::Result<qv::Json> parse_object_noting_duplicates(std::string_view text, std::vector<std::string>* duplicates) {
  std::set<std::string> seen;
  auto cb = [&](int depth, qv::Json::parse_event_t event, qv::Json& parsed) {
    if (event == qv::Json::parse_event_t::key && depth == 1 && duplicates) {
      std::string k = parsed.get<std::string>();
      if (!seen.insert(k).second) duplicates->push_back(k);
    }
    return true;
  };
  qv::Json doc = qv::Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return qv::fail("not valid JSON");
  if (!doc.is_object()) return qv::fail("not a JSON object");
  return doc;
}

std::optional<std::string> get_string(const qv::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const qv::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<uint64_t> get_u64(const qv::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool read_opt_text(const qv::Json& obj, std::string_view key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace json
