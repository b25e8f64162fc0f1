/*
 * Trims raw lines and turns simdjson on-demand values into Json values or text. Failures travel as
 * exceptions: each .value() throws simdjson_error when a read fails, and FastParser::parse catches
 * it and answers false, so the readers here are meant to run inside its callback.
 * parse_object_text shows the whole path: match_key picks the fields, fast_document builds their
 * values, and try_loads reads the text again if simdjson refused it. On-demand values are read in
 * document order, so a value has to be used before the loop moves to the next one.
 */
#include "core/jsonl_fields.hpp"

namespace trelbo::core {

namespace ondemand = simdjson::ondemand;

namespace {

bool is_ascii_space(unsigned char c) {
  // Python's str.strip also counts the separators 0x1c to 0x1f as white space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view strip_line(std::string_view line, std::string& scratch) {
  while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  // A byte of 0x80 or more at an end belongs to a multi-byte character, which may be Unicode white
  // space such as a no-break space (C2 A0). Such bytes in the middle do not matter.
  if (!line.empty() &&
      (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    scratch = py_strip(line);
    // This view points into scratch and is good only until scratch changes; the other return
    // points into the caller's line.
    return scratch;
  }
  return line;
}

std::string decoded(std::string_view line) {
  return is_valid_utf8(line) ? std::string(line) : decode_utf8_replace(line);
}

int match_key(ondemand::field& field, std::span<const std::string_view> keys) {
  const char* raw = field.key().raw();
  const char first = raw[0];
  if (first != '\\') {
    bool candidate = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string_view key = keys[i];
      if (key.front() != first) continue;
      candidate = true;
      // The document goes on after the key (at least its closing quote and the
      // parser's padding), so comparing key.size() bytes stays inside it.
      if (std::memcmp(raw, key.data(), key.size()) == 0 && raw[key.size()] == '"') return static_cast<int>(i);
    }
    if (!candidate) return -1;
    const char* end = raw;
    while (*end != '"' && *end != '\\') ++end;
    // The key ended without an escape, so the comparison of raw bytes was final.
    if (*end != '\\') return -1;
  }
  const std::string_view unescaped = field.unescaped_key().value();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == unescaped) return static_cast<int>(i);
  return -1;
}

Json fast_value(ondemand::value value) {
  switch (value.type().value()) {
    case ondemand::json_type::string:
      return std::string(value.get_string().value());
    case ondemand::json_type::number:
      switch (value.get_number_type().value()) {
        case ondemand::number_type::signed_integer:
          return value.get_int64().value();
        case ondemand::number_type::unsigned_integer:
          return value.get_uint64().value();
        default:
          return value.get_double().value();
      }
    case ondemand::json_type::boolean:
      return value.get_bool().value();
    case ondemand::json_type::null:
      // type() judges by the first character only, so a misspelt null gets here and has to be
      // refused.
      if (value.is_null().value()) return nullptr;
      throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    case ondemand::json_type::object: {
      ondemand::object object = value.get_object().value();
      return loads(object.raw_json().value());
    }
    case ondemand::json_type::array: {
      ondemand::array array = value.get_array().value();
      return loads(array.raw_json().value());
    }
  }
  throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
}

// Recurses once per nesting level; FastParser::parse has already refused text that is nested too
// deeply.
Json fast_document(ondemand::value value) {
  switch (value.type().value()) {
    case ondemand::json_type::object: {
      Json out = Json::object();
      for (ondemand::field field : object_of(value)) out[std::string(field.unescaped_key().value())] = fast_document(field.value());
      return out;
    }
    case ondemand::json_type::array: {
      Json out = Json::array();
      for (auto element : array_of(value)) out.push_back(fast_document(element.value()));
      return out;
    }
    default:
      return fast_value(value);
  }
}

std::optional<Json> parse_object_text(FastParser& parser, std::string_view text,
                                      std::span<const std::string_view> keys) {
  Json out = Json::object();
  const bool parsed = parser.parse(text, [&](ondemand::object& object) {
    for (ondemand::field field : object) {
      // An empty keys means that every field is kept.
      if (!keys.empty() && match_key(field, keys) < 0) continue;
      out[std::string(field.unescaped_key().value())] = fast_document(field.value());
    }
  });
  if (parsed) return out;
  // Whatever the callback had put into out before the refusal is dropped; the fallback starts
  // afresh from the text.
  std::optional<Json> value = try_loads(text);
  if (!value || !value->is_object()) return std::nullopt;
  if (keys.empty()) return value;
  Json kept = Json::object();
  for (const auto& item : value->items())
    if (std::find(keys.begin(), keys.end(), item.key()) != keys.end()) kept[item.key()] = item.value();
  return kept;
}

std::optional<std::string_view> fast_view(ondemand::value value) {
  if (value.type().value() != ondemand::json_type::string) return std::nullopt;
  return value.get_string().value();
}

// Copies the text, so it outlasts the parser's current document.
std::optional<std::string> fast_text(ondemand::value value) {
  if (const std::optional<std::string_view> text = fast_view(value)) return std::string(*text);
  return std::nullopt;
}

// The view points into the string held by object, so object must outlive it unchanged.
std::optional<std::string_view> json_view(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value && value->is_string()) return std::string_view(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> json_text(const Json& object, std::string_view key) {
  if (const std::optional<std::string_view> text = json_view(object, key)) return std::string(*text);
  return std::nullopt;
}

}  // namespace trelbo::core
