#include "util/json.hpp"

#include <algorithm>
#include <unordered_set>

#include "util/utf8.hpp"

namespace json {

std::string compact(const qv::Json& value) {
  return value.dump(-1, ' ', false, qv::Json::error_handler_t::replace);
}

std::string pretty(const qv::Json& value) {
  return value.dump(2, ' ', false, qv::Json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  // Plain valid UTF-8 (most ids, labels and paths) is copied as it is, which is what the
  // serializer would write for it.
  bool high = false;
  bool plain = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
    high |= c >= 0x80;
  }
  if (plain && (!high || utf8::valid(text))) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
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

qv::Result<Noted> parse_noting_repeats(std::string_view text) {
  struct Frame {
    bool object = false;
    std::string key;    // the member being read (objects)
    size_t index = 0;   // the next element's position (arrays)
    std::unordered_set<std::string> seen;  // hashed: a body of many members must not cost their square
  };
  Noted out;
  std::vector<Frame> open;
  // The place of the innermost open object, from the keys of the frames around it.
  auto place = [&] {
    std::vector<std::string> at;
    for (size_t i = 0; i + 1 < open.size(); ++i)
      at.push_back(open[i].object ? open[i].key : std::to_string(open[i].index));
    return at;
  };
  // A finished value moves the enclosing array to its next position.
  auto value_done = [&] {
    if (!open.empty() && !open.back().object) ++open.back().index;
  };
  auto cb = [&](int, qv::Json::parse_event_t ev, qv::Json& parsed) {
    switch (ev) {
      case qv::Json::parse_event_t::object_start:
      case qv::Json::parse_event_t::array_start:
        open.push_back(Frame{ev == qv::Json::parse_event_t::object_start, {}, 0, {}});
        break;
      case qv::Json::parse_event_t::object_end:
      case qv::Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        value_done();
        break;
      case qv::Json::parse_event_t::key: {
        if (open.empty()) break;
        Frame& f = open.back();
        f.key = parsed.get<std::string>();
        if (!f.seen.insert(f.key).second) out.repeats.push_back({place(), f.key});
        break;
      }
      case qv::Json::parse_event_t::value:
        value_done();
        break;
    }
    return true;
  };
  try {
    out.doc = qv::Json::parse(text.begin(), text.end(), cb);
  } catch (const qv::Json::exception& e) {
    return qv::fail(e.what());
  }
  return out;
}

// Notes repeats among the top-level members only, through the one strict reader.
qv::Result<qv::Json> parse_object_noting_duplicates(std::string_view text, std::vector<std::string>* duplicates) {
  auto noted = parse_noting_repeats(text);
  if (!noted) return qv::fail("not valid JSON");
  if (!noted->doc.is_object()) return qv::fail("not a JSON object");
  if (duplicates)
    for (const Repeat& r : noted->repeats)
      if (r.at.empty()) duplicates->push_back(r.key);
  return std::move(noted->doc);
}

namespace {

// Looks only at the numbers that the parser hands over as doubles, the only ones whose text can
// change on the way back: integers keep their digits.
struct NumberCheck : nlohmann::json_sax<qv::Json> {
  std::optional<std::string> changed;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& text) override {
    if (!changed && qv::Json(value).dump() != text) changed = text;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

qv::Result<qv::Json> parse_for_rewrite(std::string_view text) {
  auto doc = parse(text);
  if (!doc.ok()) return doc;
  NumberCheck check;
  qv::Json::sax_parse(text.begin(), text.end(), &check);
  if (check.changed)
    return qv::fail("the number " + *check.changed + " would not be written back as it stands");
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
