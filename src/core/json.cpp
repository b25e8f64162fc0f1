#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace trelbo::core {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char32_t REPLACEMENT = 0xFFFD;

// One code point of UTF-8 text at text[i], advancing i. A bad sequence gives
// U+FFFD and consumes its longest valid prefix (at least one byte), which is how
// Python's decoder with errors="replace" splits it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    if (k >= text.size()) {
      i = k;
      return REPLACEMENT;
    }
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < lo || b > hi) {
      i = k;
      return REPLACEMENT;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX_DIGITS[(unit >> 12) & 0xF];
  out += HEX_DIGITS[(unit >> 8) & 0xF];
  out += HEX_DIGITS[(unit >> 4) & 0xF];
  out += HEX_DIGITS[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i >= s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case 0x7F:
          if (ensure_ascii) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default: append_u_escape(out, c); break;
      }
      continue;
    }
    const char32_t cp = next_code_point(s, i);
    if (!ensure_ascii) {
      core::append_utf8(out, cp);
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

template <typename Int>
void write_integer(std::string& out, Int value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

class Writer {
 public:
  explicit Writer(const JsonDumpOptions& options)
      : options_(options),
        item_separator_(options.item_separator ? *options.item_separator
                                               : (options.indent >= 0 ? "," : ", ")) {}

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: write_integer(out, value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: write_integer(out, value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: write_float(value.get<double>()); return;
      case Json::value_t::string:
        write_string(out, value.get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case Json::value_t::array: write_array(value, depth + 1); return;
      case Json::value_t::object: write_object(value, depth + 1); return;
      case Json::value_t::binary: throw JsonError("binary values are not JSON serializable");
      case Json::value_t::discarded: throw JsonError("a discarded value is not JSON serializable");
    }
  }

  std::string out;

 private:
  void write_float(double value) {
    if (std::isfinite(value)) {
      out += float_repr(value);
      return;
    }
    if (!options_.allow_nan) throw JsonError("Out of range float values are not JSON compliant");
    if (std::isnan(value)) {
      out += "NaN";
    } else {
      out += value > 0 ? "Infinity" : "-Infinity";
    }
  }

  void open_line(std::size_t depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
  }

  void item_gap(std::size_t depth) {
    out += item_separator_;
    if (options_.indent >= 0) open_line(depth);
  }

  void check_depth(std::size_t depth) const {
    if (depth > JSON_MAX_DEPTH) throw JsonError("JSON nested too deeply");
  }

  void write_array(const Json& value, std::size_t depth) {
    check_depth(depth);
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    if (options_.indent >= 0) open_line(depth);
    bool first = true;
    for (const auto& item : value) {
      if (!first) item_gap(depth);
      first = false;
      write(item, depth);
    }
    if (options_.indent >= 0) open_line(depth - 1);
    out += ']';
  }

  void write_object(const Json& value, std::size_t depth) {
    check_depth(depth);
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out += "{}";
      return;
    }
    std::vector<const Json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    if (options_.sort_keys) {
      // Byte order of UTF-8 is code-point order, which is what Python sorts by.
      std::sort(order.begin(), order.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += '{';
    if (options_.indent >= 0) open_line(depth);
    bool first = true;
    for (const auto* member : order) {
      if (!first) item_gap(depth);
      first = false;
      write_string(out, member->first, options_.ensure_ascii);
      out += options_.key_separator;
      write(member->second, depth);
    }
    if (options_.indent >= 0) open_line(depth - 1);
    out += '}';
  }

  const JsonDumpOptions& options_;
  std::string item_separator_;
};

// ---- reading ----

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_word(char c) {
  return is_json_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '"';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
long escape_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hex_value(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// True when a JSON number token is too large for a double, where Python's float()
// gives infinity and nlohmann refuses the document. Only called for tokens that
// from_chars could not represent (too large or too small).
bool overflows_to_infinity(std::string_view token) {
  std::size_t i = token.empty() || token[0] != '-' ? 0 : 1;
  long magnitude = 0;  // decimal exponent of the leading digit
  bool seen_digit = false;
  long integer_digits = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (token[i] != '0' || seen_digit) {
      seen_digit = true;
      ++integer_digits;
    }
  }
  if (seen_digit) {
    magnitude = integer_digits - 1;
  } else if (i < token.size() && token[i] == '.') {
    long position = 0;
    for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      --position;
      if (token[i] != '0') {
        magnitude = position;
        seen_digit = true;
        break;
      }
    }
  }
  if (!seen_digit) return false;
  const std::size_t e = token.find_first_of("eE");
  if (e != std::string_view::npos) {
    long exponent = 0;
    std::size_t k = e + 1;
    bool negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) negative = token[k++] == '-';
    for (; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
      exponent = std::min<long>(exponent * 10 + (token[k] - '0'), 1L << 40);
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// What nlohmann's parser cannot take as Python writes it, found in one pass over
// the text: the NaN / Infinity / -Infinity tokens and numbers beyond the double
// range (kept aside and blanked to "0" plus spaces, so offsets stay the same),
// unpaired surrogate escapes (rewritten in place to \ufffd), and the depth.
struct Prepared {
  std::string rewritten;  // empty unless something had to be changed
  // (index among the number tokens, value) of each blanked token, in text order.
  std::vector<std::pair<std::size_t, double>> specials;
};

Prepared prepare(std::string_view text) {
  Prepared prepared;
  const auto writable = [&]() -> std::string& {
    if (prepared.rewritten.empty()) prepared.rewritten.assign(text);
    return prepared.rewritten;
  };
  const auto blank = [&](std::size_t start, std::size_t length) {
    std::string& out = writable();
    out[start] = '0';
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(start) + 1, length - 1, ' ');
  };
  const std::size_t n = text.size();
  std::size_t depth = 0;
  std::size_t number_index = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d != '\\') {
          ++i;
          continue;
        }
        const long unit = escape_unit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escape_unit(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          writable().replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        i += 2;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_DEPTH) throw JsonError("invalid JSON: nested too deeply");
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (ends_word(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && !ends_word(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    constexpr double INF = std::numeric_limits<double>::infinity();
    if (word == "NaN" || word == "Infinity" || word == "-Infinity") {
      const double value = word == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                                         : (word[0] == '-' ? -INF : INF);
      prepared.specials.emplace_back(number_index++, value);
      blank(start, word.size());
    } else if (word[0] == '-' || (word[0] >= '0' && word[0] <= '9')) {
      if (word.size() > 16 || word.find_first_of("eE") != std::string_view::npos) {
        double ignored = 0;
        const auto result = std::from_chars(word.data(), word.data() + word.size(), ignored);
        if (result.ec == std::errc::result_out_of_range && overflows_to_infinity(word)) {
          prepared.specials.emplace_back(number_index, word[0] == '-' ? -INF : INF);
          blank(start, word.size());
        }
      }
      ++number_index;
    }
  }
  return prepared;
}

[[noreturn]] void throw_parse_error(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t k = 0; k < end; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  throw JsonError("invalid JSON: line " + std::to_string(line) + " column " +
                  std::to_string(column));
}

}  // namespace

std::string dumps(const Json& value, const JsonDumpOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  return std::move(writer.out);
}

std::string dumps_default(const Json& value) { return dumps(value); }

std::string dumps_compact(const Json& value) {
  JsonDumpOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  return dumps(value, options);
}

std::string dumps_canonical(const Json& value) {
  JsonDumpOptions options;
  options.sort_keys = true;
  options.item_separator = ",";
  options.key_separator = ":";
  return dumps(value, options);
}

std::string dumps_indented(const Json& value, int indent, bool sort_keys, bool ensure_ascii) {
  JsonDumpOptions options;
  options.indent = indent;
  options.sort_keys = sort_keys;
  options.ensure_ascii = ensure_ascii;
  return dumps(value, options);
}

std::string float_repr(double value) { return py_float_str(value); }

namespace {

// Inside a list or dict Python writes the repr of each item, so texts get quotes.
std::string py_str_at(const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(value.get<double>());
    case Json::value_t::string:
      return nested ? py_repr(value.get_ref<const std::string&>()) : value.get<std::string>();
    case Json::value_t::array: {
      std::string text = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ", ";
        text += py_str_at(value[i], true);
      }
      return text + "]";
    }
    case Json::value_t::object: {
      std::string text = "{";
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) text += ", ";
        first = false;
        text += py_repr(name) + ": " + py_str_at(member, true);
      }
      return text + "}";
    }
    default: return value.dump();
  }
}

}  // namespace

std::string py_str(const Json& value) { return py_str_at(value, false); }

std::string py_str_json_form(const Json& value) { return value.is_structured() ? dumps_default(value) : py_str(value); }

std::string_view py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    default: return "object";
  }
}

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

Json loads(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonError("invalid JSON: unexpected UTF-8 BOM");
  }
  const Prepared prepared = prepare(text);
  const std::string_view source = prepared.rewritten.empty() ? text : prepared.rewritten;
  try {
    if (prepared.specials.empty()) return Json::parse(source.begin(), source.end());
    std::size_t seen = 0;
    std::size_t next = 0;
    const Json::parser_callback_t restore = [&](int, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::value && parsed.is_number()) {
        if (next < prepared.specials.size() && prepared.specials[next].first == seen) {
          parsed = prepared.specials[next++].second;
        }
        ++seen;
      }
      return true;
    };
    return Json::parse(source.begin(), source.end(), restore);
  } catch (const Json::parse_error& error) {
    throw_parse_error(text, error.byte);
  } catch (const Json::exception&) {
    throw JsonError("invalid JSON");
  }
}

std::optional<Json> try_loads(std::string_view text) {
  try {
    return loads(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

namespace {

// Below this many members a scan is faster than hashing.
constexpr std::size_t INDEX_FROM = 8;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

JsonObjectBuilder::JsonObjectBuilder(Json& object) : members_(&object.get_ref<Json::object_t&>()) {
  if (members_->size() >= INDEX_FROM) rebuild_index();
}

std::size_t JsonObjectBuilder::find(std::string_view key) const {
  const std::size_t count = members_->size();
  if (slots_.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members_->begin()[i].first == key) return i;
    }
    return count;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) return count;
    if (members_->begin()[entry - 1].first == key) return entry - 1;
  }
}

void JsonObjectBuilder::index_member(std::size_t member) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_key(members_->begin()[member].first) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(member + 1);
}

void JsonObjectBuilder::rebuild_index() {
  std::size_t size = 16;
  while (size < members_->size() * 2) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < members_->size(); ++i) index_member(i);
}

void JsonObjectBuilder::set(std::string key, Json value) {
  const std::size_t at = find(key);
  if (at < members_->size()) {
    members_->begin()[at].second = std::move(value);
    return;
  }
  if (members_->size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw JsonError("too many members in one object");
  }
  members_->emplace_back(std::move(key), std::move(value));
  if (slots_.empty()) {
    if (members_->size() >= INDEX_FROM) rebuild_index();
  } else if (members_->size() * 2 > slots_.size()) {
    rebuild_index();
  } else {
    index_member(members_->size() - 1);
  }
}

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string get_string(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = find(object, key);
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

long long get_int(const Json& object, std::string_view key, long long fallback) {
  const Json* value = find(object, key);
  if (value == nullptr) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      return static_cast<long long>(unsigned_value);
    }
  }
  return fallback;
}

double get_number(const Json& object, std::string_view key, double fallback) {
  const Json* value = find(object, key);
  if (value != nullptr && value->is_number()) return value->get<double>();
  return fallback;
}

bool get_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* value = find(object, key);
  if (value != nullptr && value->is_boolean()) return value->get<bool>();
  return fallback;
}

}  // namespace trelbo::core
