#include "core/json.hpp"
#include "core/json_limits.hpp"

#include "core/cpus.hpp"
#include "core/heap.hpp"
#include "core/jsonl.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

struct Member {
  std::string_view key;
  const Json* value;
};

// The members as Python holds them: keys are text, so keys with undecodable
// bytes are read as their U+FFFD form, and two keys that read the same are one
// (at the first one's place, with the last value).
std::vector<Member> member_order(const Json::object_t& members, std::vector<std::string>& decoded_keys) {
  std::vector<Member> order;
  order.reserve(members.size());
  const bool all_text = std::all_of(members.begin(), members.end(),
                                    [](const auto& member) { return is_valid_utf8(member.first); });
  if (all_text) {
    for (const auto& member : members) order.push_back({member.first, &member.second});
    return order;
  }
  decoded_keys.reserve(members.size());  // filled once: the views below stay valid
  std::unordered_map<std::string_view, std::size_t> places;
  for (const auto& member : members) {
    decoded_keys.push_back(decode_utf8_replace(member.first));
    auto [at, added] = places.try_emplace(decoded_keys.back(), order.size());
    if (added) {
      order.push_back({decoded_keys.back(), &member.second});
    } else {
      order[at->second].value = &member.second;
    }
  }
  return order;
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
    std::vector<std::string> decoded_keys;
    std::vector<Member> order = member_order(members, decoded_keys);
    if (options_.sort_keys) {
      // Byte order of UTF-8 is code-point order, which is what Python sorts by.
      std::sort(order.begin(), order.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    out += '{';
    if (options_.indent >= 0) open_line(depth);
    bool first = true;
    for (const Member& member : order) {
      if (!first) item_gap(depth);
      first = false;
      write_string(out, member.key, options_.ensure_ascii);
      out += options_.key_separator;
      write(*member.value, depth);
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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, the whole token.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && is_ascii_digit(token[i])) ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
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
      // Only a whole JSON number is read as Python's float() would; "1e400x" or
      // "01e400" stay as they are, for the parser to refuse.
      if ((word.size() > 16 || word.find_first_of("eE") != std::string_view::npos) && is_json_number(word)) {
        // The parser refuses numbers past the double range, which Python reads
        // as infinite; those below it it reads as zero, as Python does.
        const std::optional<double> value = decimal_to_double(word);
        if (value && std::isinf(*value)) {
          prepared.specials.emplace_back(number_index, *value);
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

namespace {

// What a value costs in memory, as the allocator gives it: a block takes a
// header and is rounded up to 16 bytes, and is never under 32 (glibc's chunks
// on 64-bit systems; other allocators come close). A text longer than the
// string's inline buffer has its characters in a block of their own, every
// text, list and dict has its body in one, and the items and members of a list
// or dict are slots in one more, as many as its storage has room for.
constexpr std::size_t heap_block(std::size_t bytes) {
  return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}
constexpr std::size_t HEAP_BLOCK_COST = heap_block(sizeof(Json::array_t));  // a list's or dict's body
constexpr std::size_t text_cost(std::size_t capacity) {
  return heap_block(sizeof(std::string)) + (capacity > 15 ? heap_block(capacity + 1) : 0);
}
constexpr std::size_t key_cost(std::size_t capacity) { return capacity > 15 ? heap_block(capacity + 1) : 0; }
constexpr std::size_t ITEM_COST = sizeof(Json);
constexpr std::size_t MEMBER_COST = sizeof(Json::object_t::value_type);
// A dict's members while they are gathered.
constexpr std::size_t GATHERED_MEMBER_COST = sizeof(std::pair<std::string, Json>);
constexpr std::size_t storage_cost(std::size_t slots, std::size_t slot_bytes) {
  return slots == 0 ? 0 : heap_block(slots * slot_bytes);
}

// What reading may spend: the memory the value takes (estimated from what each
// value allocates) and the time until a deadline. Exceeding either throws
// JsonLimitError. Several readers of one text share one Budget.
class Budget {
 public:
  explicit Budget(const JsonReadLimits& limits)
      : limited_(limits.max_memory > 0 || limits.deadline.has_value()), limits_(limits) {}

  bool limited() const { return limited_; }

  // A reader's tally: charged locally and handed to the budget in batches, a
  // large block at once, so the budget stops the reading before it takes one.
  class Tally {
   public:
    explicit Tally(Budget& budget) : budget_(budget) {}
    ~Tally() { budget_.used_.fetch_add(pending_, std::memory_order_relaxed); }
    void charge(std::size_t bytes) {
      if (!budget_.limited_) return;
      pending_ += bytes;
      charged_ += bytes;
      if (bytes >= CHECK_FROM_BYTES || ++values_ % CHECK_EVERY == 0) flush();
    }
    // All this tally has charged, and a way to give some of it back: what a
    // reading that was given up spent is not spent twice, and storage that was
    // freed is no longer spent.
    std::size_t charged() const { return charged_; }
    void take_back(std::size_t bytes) {
      if (!budget_.limited_) return;
      const std::size_t from_pending = std::min(bytes, pending_);
      pending_ -= from_pending;
      budget_.used_.fetch_sub(bytes - from_pending, std::memory_order_relaxed);
      charged_ -= bytes;
    }
    void flush() {
      const std::size_t used = budget_.used_.fetch_add(pending_, std::memory_order_relaxed) + pending_;
      pending_ = 0;
      budget_.check(used);
    }

    // Room for one more item in `items` (a list's storage, or a dict's members
    // while gathered), grown as the standard library grows it: the new storage
    // is charged before it is taken, and the old given back once it is freed,
    // so the moment both are held counts too.
    template <class Items>
    void make_room(Items& items, std::size_t slot_bytes) {
      if (!budget_.limited_) return;
      if (items.size() < items.capacity()) {
        charge(0);
        return;
      }
      const std::size_t old_cost = storage_cost(items.capacity(), slot_bytes);
      const std::size_t capacity = std::max<std::size_t>(1, 2 * items.capacity());
      charge(storage_cost(capacity, slot_bytes));
      items.reserve(capacity);
      take_back(old_cost);
    }
    // Its hash index is charged once it has grown.
    void add_member(JsonObjectBuilder& members, std::string key, Json value) {
      make_room(members, GATHERED_MEMBER_COST);
      const std::size_t index_before = members.index_bytes();
      members.set(std::move(key), std::move(value));
      if (members.index_bytes() > index_before) charge(members.index_bytes() - index_before);
    }
    // The dict, charged at its own size before it is made; the storage the
    // members were gathered in is given back once take() has freed it.
    Json take_object(JsonObjectBuilder& members) {
      if (!budget_.limited_) return members.take();
      charge(storage_cost(members.size(), MEMBER_COST));
      const std::size_t gathered = storage_cost(members.capacity(), GATHERED_MEMBER_COST) + members.index_bytes();
      Json object = members.take();
      take_back(gathered);
      return object;
    }

   private:
    static constexpr std::size_t CHECK_EVERY = 1024;
    static constexpr std::size_t CHECK_FROM_BYTES = std::size_t{64} << 10;
    Budget& budget_;
    std::size_t pending_ = 0;
    std::size_t charged_ = 0;
    std::size_t values_ = 0;
  };

 private:
  void check(std::size_t used) const {
    if (limits_.max_memory > 0 && used > limits_.max_memory) {
      throw JsonLimitError(JsonLimitError::Kind::memory, "JSON value too large to hold in memory");
    }
    if (limits_.deadline && JsonReadLimits::Clock::now() >= *limits_.deadline) {
      throw JsonLimitError(JsonLimitError::Kind::deadline, "JSON reading ran past its deadline");
    }
  }

  bool limited_;
  const JsonReadLimits& limits_;
  std::atomic<std::size_t> used_{0};
};

// Empties the lists and dicts in a value from the leaves up. nlohmann's
// destructor first moves the items of a list into a stack of its own, a second
// copy of their slots; a value a reading gives up on is taken apart here
// instead, so giving up takes no more memory than the reading held.
void take_apart(Json& value) {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) take_apart(item);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) take_apart(member.second);
    members.clear();
  }
}

// Takes apart a list being read, unless its reading completed.
class TakeApartUnlessKept {
 public:
  explicit TakeApartUnlessKept(Json& value) : value_(value) {}
  ~TakeApartUnlessKept() {
    if (!kept_) take_apart(value_);
  }
  TakeApartUnlessKept(const TakeApartUnlessKept&) = delete;
  TakeApartUnlessKept& operator=(const TakeApartUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  Json& value_;
  bool kept_ = false;
};

// Builds the value from nlohmann's parse events, objects through a
// JsonObjectBuilder, and puts back the values prepare() blanked.
class SaxBuilder : public nlohmann::json_sax<Json> {
 public:
  SaxBuilder(const Prepared& prepared, Budget& budget) : specials_(prepared.specials), tally_(budget) {}
  ~SaxBuilder() override {
    for (Open& entry : open_) take_apart(entry.value);
  }
  SaxBuilder(const SaxBuilder&) = delete;
  SaxBuilder& operator=(const SaxBuilder&) = delete;

  Json result() { return std::move(root_); }
  std::size_t error_byte() const { return error_byte_; }

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return number(value); }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t value, const string_t&) override { return number(value); }
  bool string(string_t& value) override {
    tally_.charge(text_cost(value.capacity()));
    return add(std::move(value));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& value) override {
    tally_.charge(key_cost(value.capacity()));
    open_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_byte_ = position;
    return false;
  }

 private:
  struct Open {
    bool object = false;
    Json value;  // a list being filled
    JsonObjectBuilder members;
    std::string key;
  };

  template <class Number>
  bool number(Number value) {
    if (next_ < specials_.size() && specials_[next_].first == numbers_) {
      ++numbers_;
      return add(specials_[next_++].second);
    }
    ++numbers_;
    return add(value);
  }
  bool add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().object) {
      tally_.add_member(open_.back().members, std::move(open_.back().key), std::move(value));
    } else {
      auto& items = open_.back().value.get_ref<Json::array_t&>();
      tally_.make_room(items, ITEM_COST);
      items.push_back(std::move(value));
    }
    return true;
  }
  bool open(bool object) {
    tally_.charge(HEAP_BLOCK_COST);
    Open& entry = open_.emplace_back();
    entry.object = object;
    if (!object) entry.value = Json::array();
    return true;
  }
  bool close() {
    Open& entry = open_.back();
    Json value = entry.object ? tally_.take_object(entry.members) : std::move(entry.value);
    open_.pop_back();
    return add(std::move(value));
  }

  const std::vector<std::pair<std::size_t, double>>& specials_;
  Budget::Tally tally_;
  std::size_t numbers_ = 0;
  std::size_t next_ = 0;
  std::vector<Open> open_;
  Json root_;
  std::size_t error_byte_ = 0;
};

// ---- the plain reader ----

// Reads what json.loads reads in one pass, building the value as it goes:
// strings are scanned eight bytes at a time and copied in runs, numbers read
// by from_chars. It takes exactly the texts the parse-event reader above
// takes and gives the same values; on anything else (an error, nesting past
// the limit) it gives up, and the parse-event reader gives the answer or the
// error with its position. Charges the budget as that reader does.
class PlainReader {
 public:
  // `depth`: how deep the text's value stands in a larger text (0 at the top).
  PlainReader(std::string_view text, Budget& budget, std::size_t depth = 0)
      : text_(text), depth_(depth), tally_(budget) {}

  std::optional<Json> read() {
    skip_space();
    Json value;
    if (!read_value(value, depth_)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }

  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // NaN and the infinities stand as whole words, as Python reads them.
  bool take_word(std::string_view word) {
    if (!take(word)) return false;
    if (at_ == text_.size() || ends_word(text_[at_])) return true;
    at_ -= word.size();
    return false;
  }

  bool read_value(Json& out, std::size_t depth) {
    if (at_ >= text_.size()) return false;
    constexpr double INF = std::numeric_limits<double>::infinity();
    switch (text_[at_]) {
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        tally_.charge(text_cost(text.capacity()));
        out = std::move(text);
        return true;
      }
      case '[': return read_array(out, depth + 1);
      case '{': return read_object(out, depth + 1);
      case 't': out = true; return take("true");
      case 'f': out = false; return take("false");
      case 'n': out = nullptr; return take("null");
      case 'N': out = std::numeric_limits<double>::quiet_NaN(); return take_word("NaN");
      case 'I': out = INF; return take_word("Infinity");
      case '-':
        if (take_word("-Infinity")) {
          out = -INF;
          return true;
        }
        return read_number(out);
      default: return read_number(out);
    }
  }

  bool read_array(Json& out, std::size_t depth) {
    if (depth > JSON_MAX_DEPTH) return false;
    tally_.charge(HEAP_BLOCK_COST);
    ++at_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    TakeApartUnlessKept unless_read(out);
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      unless_read.keep();
      return true;
    }
    for (;;) {
      skip_space();
      Json item;
      if (!read_value(item, depth)) return false;
      tally_.make_room(items, ITEM_COST);
      items.push_back(std::move(item));
      skip_space();
      if (at_ >= text_.size()) return false;
      const char next = text_[at_++];
      if (next == ']') {
        unless_read.keep();
        return true;
      }
      if (next != ',') return false;
    }
  }

  bool read_object(Json& out, std::size_t depth) {
    if (depth > JSON_MAX_DEPTH) return false;
    tally_.charge(HEAP_BLOCK_COST);
    ++at_;
    JsonObjectBuilder members;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      out = tally_.take_object(members);
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !read_string(key)) return false;
      tally_.charge(key_cost(key.capacity()));
      skip_space();
      if (at_ >= text_.size() || text_[at_++] != ':') return false;
      skip_space();
      Json value;
      if (!read_value(value, depth)) return false;
      tally_.add_member(members, std::move(key), std::move(value));
      skip_space();
      if (at_ >= text_.size()) return false;
      const char next = text_[at_++];
      if (next == '}') break;
      if (next != ',') return false;
    }
    out = tally_.take_object(members);
    return true;
  }

  // True when one of the eight bytes is a quote, a backslash, a control
  // character or not ASCII: the bytes a string's scan must stop at.
  static bool any_special(std::uint64_t bytes) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    const auto zero_in = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    const std::uint64_t below_space = (bytes - ONES * 0x20) & ~bytes & HIGH;
    return ((bytes & HIGH) | below_space | zero_in(bytes ^ (ONES * '"')) | zero_in(bytes ^ (ONES * '\\'))) != 0;
  }

  // The end of the run of plain ASCII bytes starting at `at`.
  std::size_t plain_run_end(std::size_t at) const {
    const std::size_t n = text_.size();
    while (at + 8 <= n) {
      std::uint64_t bytes;
      std::memcpy(&bytes, text_.data() + at, 8);
      if (any_special(bytes)) break;
      at += 8;
    }
    for (; at < n; ++at) {
      const auto c = static_cast<unsigned char>(text_[at]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return at;
  }

  // The length of the well-formed UTF-8 sequence at `at`, or 0.
  std::size_t utf8_length(std::size_t at) const {
    std::size_t i = at;
    const char32_t cp = next_code_point(text_, i);
    if (cp == REPLACEMENT && !text_.substr(at).starts_with("\xEF\xBF\xBD")) return 0;
    return i - at;
  }

  bool read_string(std::string& out) {
    ++at_;  // the opening quote
    std::size_t run = at_;
    for (;;) {
      std::size_t end = plain_run_end(at_);
      if (end >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c >= 0x80) {
        const std::size_t length = utf8_length(end);
        if (length == 0) return false;
        at_ = end + length;
        continue;
      }
      if (c < 0x20) return false;
      out.append(text_.data() + run, end - run);
      at_ = end + 1;
      if (c == '"') return true;
      if (!read_escape(out)) return false;
      run = at_;
    }
  }

  // The escape after a backslash; a lone surrogate escape becomes U+FFFD.
  bool read_escape(std::string& out) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    const long unit = escape_unit(text_, at_ - 2);
    if (unit < 0) return false;
    at_ += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_unit(text_, at_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at_ += 6;
        append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        return true;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT : static_cast<char32_t>(unit));
    return true;
  }

  std::size_t digits_from(std::size_t at) const {
    while (at < text_.size() && is_ascii_digit(text_[at])) ++at;
    return at;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? as the parse-event reader
  // reads it: integers without a sign unsigned, with one signed, past 64 bits
  // and with a fraction or exponent a float.
  bool read_number(Json& out) {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    std::size_t i = at_ + (negative ? 1 : 0);
    if (i >= text_.size() || !is_ascii_digit(text_[i])) return false;
    const std::size_t integer_start = i;
    i = text_[i] == '0' ? i + 1 : digits_from(i);
    const std::size_t integer_end = i;
    bool is_float = false;
    if (i < text_.size() && text_[i] == '.') {
      const std::size_t fraction_end = digits_from(i + 1);
      if (fraction_end == i + 1) return false;
      i = fraction_end;
      is_float = true;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t k = i + 1;
      if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
      const std::size_t exponent_end = digits_from(k);
      if (exponent_end == k) return false;
      i = exponent_end;
      is_float = true;
    }
    if (i < text_.size() && !ends_word(text_[i])) return false;  // "01", "1x"
    at_ = i;
    const std::string_view token = text_.substr(start, i - start);
    if (!is_float && integer_end - integer_start <= 20) {
      std::uint64_t magnitude = 0;
      const auto [end, error] = std::from_chars(text_.data() + integer_start, text_.data() + integer_end, magnitude);
      if (error == std::errc() && end == text_.data() + integer_end) {
        constexpr auto MIN_MAGNITUDE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (!negative) {
          out = magnitude;
          return true;
        }
        if (magnitude <= MIN_MAGNITUDE) {
          out = magnitude == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
    }
    const std::optional<double> value = decimal_to_double(token);
    if (!value) return false;
    out = *value;
    return true;
  }

  std::string_view text_;
  std::size_t depth_;
  std::size_t at_ = 0;
  Budget::Tally tally_;
};

// The plain reader first; where it gives up, the parse-event reader, on a
// budget of its own, gives the answer or the error.
Json general_loads(std::string_view text, const JsonReadLimits& limits) {
  {
    Budget budget(limits);
    if (std::optional<Json> value = PlainReader(text, budget).read()) return std::move(*value);
  }
  Budget budget(limits);
  const Prepared prepared = prepare(text);
  const std::string_view source = prepared.rewritten.empty() ? text : prepared.rewritten;
  SaxBuilder builder(prepared, budget);
  try {
    if (!Json::sax_parse(source.begin(), source.end(), &builder)) throw_parse_error(text, builder.error_byte());
  } catch (const Json::exception&) {
    throw JsonError("invalid JSON");
  }
  return builder.result();
}

// ---- the simdjson reader ----

namespace od = simdjson::ondemand;

// Below this size the general reader is as fast, and simdjson is never loaded.
constexpr std::size_t FAST_FROM_BYTES = std::size_t{64} << 10;
// A list or dict at the top of a text at least this large is read in parts of
// about PART_BYTES (or one for each reader, where that makes more), on several
// threads.
constexpr std::size_t SPLIT_FROM_BYTES = std::size_t{4} << 20;
constexpr std::size_t PART_BYTES = std::size_t{2} << 20;
// A reader thread for each MiB of the text, up to MAX_READERS: a text of a
// few parts is read as many parts at once, not a few parts in turn.
constexpr std::size_t READER_BYTES = std::size_t{1} << 20;
constexpr std::size_t MAX_READERS = 12;

// Raised where simdjson cannot give Python's answer; the general reader decides.
struct NotFast {};

// simdjson reads a text in place but needs room after it.
std::string padded_copy(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  return padded;
}

// Builds the value from simdjson's on-demand events. Members and items are
// gathered on two stacks shared by every level and moved into their container
// once it closes, so each container is allocated once at its final size.
class FastBuilder {
 public:
  explicit FastBuilder(Budget& budget) : budget_(budget), tally_(budget) {}
  Budget& budget() { return budget_; }

  Json value(od::value value, std::size_t depth) {
    switch (value.type().value()) {
      case od::json_type::array: return array(value.get_array().value(), depth + 1);
      case od::json_type::object: return object(value.get_object().value(), depth + 1);
      case od::json_type::string: {
        const std::string_view text = value.get_string().value();
        tally_.charge(text_cost(text.size()));
        return Json(std::string(text));
      }
      case od::json_type::number: return number(value);
      case od::json_type::boolean: return value.get_bool().value();
      case od::json_type::null:
        if (!value.is_null().value()) throw NotFast{};
        return nullptr;
    }
    throw NotFast{};
  }

 private:
  // Below this many members a duplicate key is looked for by a scan.
  static constexpr std::size_t SCAN_MEMBERS_UP_TO = 16;

  static void check_depth(std::size_t depth) {
    if (depth > JSON_MAX_DEPTH) throw JsonError("invalid JSON: nested too deeply");
  }

  Json array(od::array items, std::size_t depth) {
    check_depth(depth);
    tally_.charge(HEAP_BLOCK_COST);
    const std::size_t first = values_.size();
    for (auto item : items) {
      Json built = value(item.value(), depth);
      tally_.charge(ITEM_COST);
      values_.push_back(std::move(built));
    }
    Json out(Json::value_t::array);
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(values_.size() - first);
    std::move(values_.begin() + static_cast<std::ptrdiff_t>(first), values_.end(), std::back_inserter(list));
    values_.resize(first);
    return out;
  }

  Json object(od::object fields, std::size_t depth) {
    check_depth(depth);
    tally_.charge(HEAP_BLOCK_COST);
    const std::size_t first = values_.size();
    const std::size_t first_key = keys_.size();
    for (auto field_result : fields) {
      od::field field;
      if (auto error = std::move(field_result).get(field)) throw simdjson::simdjson_error(error);
      const std::string_view key = field.unescaped_key().value();
      tally_.charge(MEMBER_COST + key_cost(key.size()));
      keys_.emplace_back(key);
      Json built = value(field.value(), depth);
      values_.push_back(std::move(built));
    }
    Json out(Json::value_t::object);
    add_members(out, first_key, first);
    keys_.resize(first_key);
    values_.resize(first);
    return out;
  }

 public:
  // Moves the members gathered from (first_key, first) on into `object`, a key
  // met again replacing the value at its first place, as in a dict.
  void add_members(Json& object, std::size_t first_key, std::size_t first) {
    const std::size_t count = keys_.size() - first_key;
    if (count <= SCAN_MEMBERS_UP_TO) {
      auto& members = object.get_ref<Json::object_t&>();
      members.reserve(count);
      for (std::size_t i = 0; i < count; ++i) add_scanning(members, keys_[first_key + i], values_[first + i]);
      return;
    }
    JsonObjectBuilder builder;
    builder.reserve(count);
    move_members(builder, first_key, first);
    object = builder.take();
  }
  void move_members(JsonObjectBuilder& builder, std::size_t first_key, std::size_t first) {
    const std::size_t count = keys_.size() - first_key;
    for (std::size_t i = 0; i < count; ++i) builder.set(std::move(keys_[first_key + i]), std::move(values_[first + i]));
  }

  // The members or items of the container at the top of a part's text, left
  // on the stacks for the caller to take; that container is `depth` deep in
  // the whole text.
  void gather_top(od::document& doc, od::json_type type, std::size_t depth) {
    if (type == od::json_type::array) {
      // Held in a variable: a range-for over get_array().value() would walk an
      // array living in a temporary result, gone before the first item.
      od::array items = doc.get_array().value();
      for (auto item : items) {
        Json built = value(item.value(), depth);
        tally_.charge(ITEM_COST);
        values_.push_back(std::move(built));
      }
      return;
    }
    od::object members = doc.get_object().value();
    for (auto field_result : members) {
      od::field field;
      if (auto error = std::move(field_result).get(field)) throw simdjson::simdjson_error(error);
      const std::string_view key = field.unescaped_key().value();
      tally_.charge(MEMBER_COST + key_cost(key.size()));
      keys_.emplace_back(key);
      Json built = value(field.value(), depth);
      values_.push_back(std::move(built));
    }
  }

  std::vector<Json>& values() { return values_; }
  std::vector<std::string>& keys() { return keys_; }
  Budget::Tally& tally() { return tally_; }

 private:
  static void add_scanning(Json::object_t& members, std::string& key, Json& value) {
    for (auto& member : members) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  // Each type read with its own getter: get_number() of this simdjson release
  // reads floats of twenty digits and more as 0.
  static Json number(od::value value) {
    switch (value.get_number_type().value()) {
      case od::number_type::signed_integer: {
        const std::int64_t n = value.get_int64().value();
        // As nlohmann reads them: integers without a sign are unsigned ("-0" is signed).
        if (n >= 0 && value.raw_json_token().front() != '-') return static_cast<std::uint64_t>(n);
        return n;
      }
      case od::number_type::unsigned_integer: return value.get_uint64().value();
      case od::number_type::floating_point_number: return value.get_double().value();
    }
    throw NotFast{};  // beyond 64 bits: Python's rounding decides
  }

  Budget& budget_;
  Budget::Tally tally_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

// Runs `read` inside simdjson's error handling: nullopt where simdjson refuses
// (the general reader then gives Python's answer or error).
template <class Read>
std::optional<Json> fast_attempt(const Read& read) {
  try {
    return read();
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  } catch (const NotFast&) {
    return std::nullopt;
  }
}

// Whole-document reading on this thread.
std::optional<Json> fast_loads_whole(std::string_view text, Budget& budget) {
  const std::string padded = padded_copy(text);
  return fast_attempt([&]() -> std::optional<Json> {
    od::parser parser;
    od::document doc = parser.iterate(padded.data(), text.size(), padded.size());
    const od::json_type root = doc.type().value();
    if (root != od::json_type::array && root != od::json_type::object) return std::nullopt;
    FastBuilder builder(budget);
    Json value = builder.value(doc.get_value().value(), 0);
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return value;
  });
}

// Runs `work` on up to `threads` threads, this one among them; fewer where the
// system has no more to give.
void run_on_threads(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& thread : started) thread.join();
}

// Where each part of the top container's members or items starts and ends in
// the text. Found by a scan that only follows strings and brackets; it needs no
// validation of its own, because each part is read as a whole container, and
// parts that each read as one join into the one reading of the whole text (a
// part that is not one sends the text to the whole-text readers).
struct Parts {
  od::json_type type = od::json_type::null;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

std::size_t trim_end(std::string_view text, std::size_t end) {
  while (end > 0 && is_json_space(text[end - 1])) --end;
  return end;
}

std::size_t trim_start(std::string_view text, std::size_t start) {
  while (start < text.size() && is_json_space(text[start])) ++start;
  return start;
}

// The first members of a dict cut apart, each a part of its own, so that a
// large list or dict after them ({"meta": ..., "records": [...]}) is a part
// alone, which is read in parts of its own.
constexpr std::size_t FIRST_MEMBERS_CUT = 16;
constexpr std::size_t LEADING_WINDOW_BYTES = std::size_t{64} << 10;

// Where a scan of the text stands: in a string or not, and how many brackets
// deep below the top container.
struct ScanState {
  bool in_string = false;
  long depth = 0;
};

// The offset just past the quote that closes the string the scan is in, found
// before `to`, or npos. The scan never starts just after a backslash, so the
// backslashes before a quote are all at or after `at`.
std::size_t string_end(std::string_view text, std::size_t at, std::size_t to) {
  for (;;) {
    const void* quote = std::memchr(text.data() + at, '"', to - at);
    if (quote == nullptr) return std::string_view::npos;
    const auto found = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t backslashes = 0;
    while (found - backslashes > at && text[found - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return found + 1;
    at = found + 1;
  }
}

// The first comma between the top container's members in text[from, to),
// where the scan begins in `state`; `to` if there is none.
std::size_t top_comma(std::string_view text, std::size_t from, std::size_t to, ScanState state) {
  for (std::size_t i = from; i < to;) {
    if (state.in_string) {
      const std::size_t end = string_end(text, i, to);
      if (end == std::string_view::npos) return to;
      state.in_string = false;
      i = end;
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      state.in_string = true;
    } else if (c == '[' || c == '{') {
      ++state.depth;
    } else if (c == ']' || c == '}') {
      --state.depth;
    } else if (c == ',' && state.depth == 0) {
      return i;
    }
    ++i;
  }
  return to;
}

// What one stretch of the text does to the scan. Its unescaped quotes cut it
// into runs that lie alternately outside and inside strings; which ones are
// outside depends only on how the stretch begins, so one pass counts the
// brackets of both kinds of run. The stretch never begins just after a
// backslash, so every run of backslashes before a quote lies within it.
struct StretchScan {
  bool flips_string = false;  // an odd count of quotes
  long depth_if_outside = 0;  // brackets added when it begins outside a string
  long depth_if_inside = 0;   // ... and when it begins inside one
  long lowest_if_outside = 0;  // the least that depth reaches within the stretch
  long lowest_if_inside = 0;
  bool has_nul = false;       // never valid JSON text
};

// For each byte: how much it adds to the bracket depth, and whether it is one
// of the rare bytes the scan must look at (a quote, a backslash, a NUL).
struct ByteKinds {
  std::array<signed char, 256> bracket{};
  std::array<bool, 256> rare{};
  constexpr ByteKinds() {
    bracket['['] = bracket['{'] = 1;
    bracket[']'] = bracket['}'] = -1;
    rare['"'] = rare['\\'] = rare[0] = true;
  }
};
constexpr ByteKinds BYTE_KINDS;

// The scan of a stretch so far. Two sums kept in registers: all brackets, and
// those in the odd runs.
struct StretchRun {
  long all = 0;
  long in_odd_runs = 0;
  long odd_run = 0;  // all ones in an odd run: the runs outside strings if the stretch begins inside one
  long lowest_outside = 0;
  long lowest_inside = 0;
  bool escaped = false;
  bool nul = false;

  void step(unsigned char c) {
    const long bracket = BYTE_KINDS.bracket[c];
    all += bracket;
    in_odd_runs += bracket & odd_run;
    lowest_outside = std::min(lowest_outside, all - in_odd_runs);
    lowest_inside = std::min(lowest_inside, in_odd_runs);
    if (!BYTE_KINDS.rare[c]) {
      escaped = false;
    } else if (c == '\\') {
      escaped = !escaped;
    } else {
      if (c == '"' && !escaped) odd_run = ~odd_run;
      nul = nul || c == 0;
      escaped = false;
    }
  }

  StretchScan result() const { return {odd_run != 0, all - in_odd_runs, in_odd_runs, lowest_outside, lowest_inside, nul}; }
};

#if defined(__SSE2__)
constexpr std::size_t BLOCK_BYTES = 64;

// One bit for each of the 64 bytes at `at` that equals `c`.
std::uint64_t bytes_equal(const char* at, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
    mask |= static_cast<std::uint64_t>(bits) << (16 * k);
  }
  return mask;
}

// Each bit set where an odd count of the bits up to and including it are set.
std::uint64_t prefix_xor(std::uint64_t bits) {
  for (unsigned shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

// The scan of 64 bytes without a backslash, not begun just after one: every
// quote in them flips the run, so the runs and bracket counts come from masks.
// The depth reaches its least just after a closing bracket, so only those are
// looked at one by one.
void step_block(StretchRun& run, const char* at) {
  const std::uint64_t quote = bytes_equal(at, '"');
  const std::uint64_t open = bytes_equal(at, '[') | bytes_equal(at, '{');
  const std::uint64_t close = bytes_equal(at, ']') | bytes_equal(at, '}');
  run.nul = run.nul || bytes_equal(at, 0) != 0;
  const std::uint64_t odd = prefix_xor(quote) ^ static_cast<std::uint64_t>(run.odd_run);
  const auto net = [](std::uint64_t up, std::uint64_t down) -> long {
    return __builtin_popcountll(up) - __builtin_popcountll(down);
  };
  for (std::uint64_t closes = close; closes != 0; closes &= closes - 1) {
    const std::uint64_t upto = closes ^ (closes - 1);  // the bits up to the lowest close left
    const long all = run.all + net(open & upto, close & upto);
    const long in_odd = run.in_odd_runs + net(open & odd & upto, close & odd & upto);
    run.lowest_outside = std::min(run.lowest_outside, all - in_odd);
    run.lowest_inside = std::min(run.lowest_inside, in_odd);
  }
  run.all += net(open, close);
  run.in_odd_runs += net(open & odd, close & odd);
  run.odd_run = (odd >> 63) != 0 ? ~0L : 0L;
}
#endif

StretchScan scan_stretch(std::string_view text, std::size_t from, std::size_t to) {
  StretchRun run;
  std::size_t i = from;
#if defined(__SSE2__)
  // Blocks with a backslash, or begun just after one, take the byte scan.
  for (; to - i >= BLOCK_BYTES; i += BLOCK_BYTES) {
    const char* at = text.data() + i;
    if (run.escaped || bytes_equal(at, '\\') != 0) {
      for (std::size_t j = i; j < i + BLOCK_BYTES; ++j) run.step(static_cast<unsigned char>(text[j]));
    } else {
      step_block(run, at);
    }
  }
#endif
  for (; i < to; ++i) run.step(static_cast<unsigned char>(text[i]));
  return run.result();
}

// Cuts the top container's members into about `wanted` parts. The stretches
// of the text are scanned on up to `readers` threads; joining what they did in
// order tells how each begins, and a part then begins at the first top-level
// comma from the start of each stretch.
std::optional<Parts> find_parts(std::string_view text, std::size_t wanted, std::size_t readers) {
  const std::size_t open = trim_start(text, 0);
  const std::size_t close = trim_end(text, text.size());
  if (open >= close || close - open < 2) return std::nullopt;
  Parts parts;
  if (text[open] == '[' && text[close - 1] == ']') {
    parts.type = od::json_type::array;
  } else if (text[open] == '{' && text[close - 1] == '}') {
    parts.type = od::json_type::object;
  } else {
    return std::nullopt;
  }
  const std::size_t first = open + 1;
  const std::size_t last = close - 1;
  std::vector<std::size_t> starts{first};
  for (std::size_t i = 1; i < wanted; ++i) {
    std::size_t at = first + (last - first) / wanted * i;
    while (at < last && text[at - 1] == '\\') ++at;
    if (at > starts.back() && at < last) starts.push_back(at);
  }
  starts.push_back(last);
  const std::size_t stretches = starts.size() - 1;

  std::vector<StretchScan> scanned(stretches);
  std::atomic<std::size_t> next{0};
  run_on_threads(std::min(readers, stretches), [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < stretches;) scanned[k] = scan_stretch(text, starts[k], starts[k + 1]);
  });

  for (const StretchScan& stretch : scanned)
    if (stretch.has_nul) return std::nullopt;
  std::size_t from = first;
  ScanState state;
  for (std::size_t k = 0; k < stretches; ++k) {
    if (state.depth < 0) return std::nullopt;
    if (k > 0) {
      // Only this stretch is searched: a stretch without a top-level comma
      // (inside one long member) cuts nothing, and the whole scan stays linear.
      // One whose brackets never come back to the top is not searched at all.
      const long lowest = state.depth + (state.in_string ? scanned[k].lowest_if_inside : scanned[k].lowest_if_outside);
      const std::size_t cut = lowest > 0 ? starts[k + 1] : top_comma(text, starts[k], starts[k + 1], state);
      if (cut > from && cut < starts[k + 1]) {
        parts.ranges.emplace_back(from, cut);
        from = cut + 1;
      }
    } else if (parts.type == od::json_type::object) {
      for (std::size_t cuts = 0; cuts < FIRST_MEMBERS_CUT; ++cuts) {
        const std::size_t cut = top_comma(text, from, starts[1], ScanState{});
        if (cut >= starts[1]) break;
        parts.ranges.emplace_back(from, cut);
        from = cut + 1;
      }
    }
    const StretchScan& stretch = scanned[k];
    state.depth += state.in_string ? stretch.depth_if_inside : stretch.depth_if_outside;
    state.in_string = state.in_string != stretch.flips_string;
  }
  parts.ranges.emplace_back(from, last);
  return parts;
}

// Reads parts one after another, each wrapped in its container's brackets,
// leaving their members or items on each part's builder. One reader keeps its
// parser and its copy of the text from part to part, so their memory is taken
// from the system once.
class PartReader {
 public:
  bool read(std::string_view text, const Parts& parts, std::size_t part, FastBuilder& builder, std::size_t depth) {
    const auto [from, to] = parts.ranges[part];
    const bool array = parts.type == od::json_type::array;
    wrapped_.clear();
    wrapped_.reserve(to - from + 2 + simdjson::SIMDJSON_PADDING);
    wrapped_ += array ? '[' : '{';
    wrapped_.append(text.substr(from, to - from));
    wrapped_ += array ? ']' : '}';
    const std::size_t length = wrapped_.size();
    wrapped_.append(simdjson::SIMDJSON_PADDING, ' ');
    const std::size_t charged = builder.tally().charged();
    const bool read = fast_attempt([&]() -> std::optional<Json> {
      od::document doc = parser_.iterate(wrapped_.data(), length, wrapped_.size());
      if (doc.type().value() != parts.type) return std::nullopt;
      const std::size_t before = builder.values().size();
      builder.gather_top(doc, parts.type, depth);
      if (builder.values().size() == before) return std::nullopt;  // an empty part: "[1,,2]"
      if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
      return Json();
    }).has_value();
    if (read) return true;
    builder.tally().take_back(builder.tally().charged() - charged);
    builder.keys().clear();
    builder.values().clear();
    return read_plainly(std::string_view(wrapped_.data(), length), array, builder, depth);
  }

 private:
  // A part simdjson refuses (NaN, an integer past 64 bits, a lone surrogate
  // escape) read by the plain reader, whose answers for those are Python's;
  // only a part it refuses as well sends the whole text to the general reader.
  static bool read_plainly(std::string_view wrapped, bool array, FastBuilder& builder, std::size_t depth) {
    std::optional<Json> value = PlainReader(wrapped, builder.budget(), depth - 1).read();
    if (!value || value->empty()) return false;  // an empty part: "[1,,2]"
    if (array) {
      auto& items = value->get_ref<Json::array_t&>();
      std::move(items.begin(), items.end(), std::back_inserter(builder.values()));
      return true;
    }
    for (auto& [key, member] : value->get_ref<Json::object_t&>()) {
      builder.keys().push_back(key);
      builder.values().push_back(std::move(member));
    }
    return true;
  }

  od::parser parser_;
  std::string wrapped_;
};

// A member of a dict read in parts whose value is itself a list or dict large
// enough to read in parts of its own: the records of {"meta": ..., "records":
// [...]}, which would otherwise be one part read on one thread.
struct NestedMember {
  std::string key;
  std::string_view value;  // the value's text
};

// The member in text[from, to) when it is such a member; nullopt otherwise,
// and when its key does not read (reading the part whole then decides).
std::optional<NestedMember> nested_member(std::string_view text, std::pair<std::size_t, std::size_t> range) {
  const auto [from, to] = range;
  const std::size_t key_start = trim_start(text, from);
  if (key_start >= to || text[key_start] != '"') return std::nullopt;
  const std::size_t key_end = string_end(text, key_start + 1, to);
  if (key_end == std::string_view::npos) return std::nullopt;
  const std::size_t colon = trim_start(text, key_end);
  if (colon >= to || text[colon] != ':') return std::nullopt;
  const std::size_t value_start = trim_start(text, colon + 1);
  const std::size_t value_end = trim_end(text, to);
  if (value_start >= value_end || value_end - value_start < SPLIT_FROM_BYTES) return std::nullopt;
  if (text[value_start] != '[' && text[value_start] != '{') return std::nullopt;
  const JsonReadLimits unlimited;
  Budget key_budget(unlimited);
  std::optional<Json> key = PlainReader(text.substr(key_start, key_end - key_start), key_budget).read();
  if (!key || !key->is_string()) return std::nullopt;
  return NestedMember{std::move(key->get_ref<std::string&>()), text.substr(value_start, value_end - value_start)};
}

// A large list or dict read in parts on several threads; `depth` is how deep
// it stands in the whole text (1 at the top). The members of a dict are joined
// in text order, so a key met again in a later part replaces the value at its
// first place, as in one reading. `refused` is set when a part was read and
// simdjson refused it: reading the whole text with simdjson would be refused
// as well.
// `guessed`: the parts are leading_members' guess, and a nested value that
// cannot be cut gives up instead of being read whole.
std::optional<Json> read_parts(std::string_view text, const std::optional<Parts>& parts, std::size_t readers,
                               Budget& budget, bool& refused, std::size_t depth, bool guessed = false);

std::optional<Json> fast_loads_split(std::string_view text, std::size_t readers, Budget& budget, bool& refused,
                                     std::size_t depth = 1) {
  return read_parts(text, find_parts(text, std::max(readers, text.size() / PART_BYTES), readers), readers, budget,
                    refused, depth);
}

// The parts of a dict whose first few members are small and whose last is a
// list or dict read in parts of its own, found from a scan of the text's start
// only: the first members, and the rest of the text taken as the last member.
// Where the rest is more than one member it does not read as one list or dict,
// and the scan of the whole text decides. The first members are looked for in
// the first `window` bytes of the members.
std::optional<Parts> leading_members(std::string_view text, std::size_t window) {
  const std::size_t open = trim_start(text, 0);
  const std::size_t close = trim_end(text, text.size());
  if (close - open < 2 || text[open] != '{' || text[close - 1] != '}') return std::nullopt;
  Parts parts;
  parts.type = od::json_type::object;
  std::size_t from = open + 1;
  const std::size_t last = close - 1;
  const std::size_t scanned = std::min(last, from + window);
  for (std::size_t cuts = 0; cuts < FIRST_MEMBERS_CUT; ++cuts) {
    const std::size_t cut = top_comma(text, from, scanned, ScanState{});
    if (cut >= scanned) break;
    parts.ranges.emplace_back(from, cut);
    from = cut + 1;
  }
  parts.ranges.emplace_back(from, last);
  if (!nested_member(text, parts.ranges.back())) return std::nullopt;
  return parts;
}

std::optional<Json> read_parts(std::string_view text, const std::optional<Parts>& parts, std::size_t readers,
                               Budget& budget, bool& refused, std::size_t depth, bool guessed) {
  if (!parts) return std::nullopt;
  const std::size_t count = parts->ranges.size();
  std::vector<std::optional<NestedMember>> nested(count);
  if (parts->type == od::json_type::object && depth < JSON_MAX_DEPTH) {
    for (std::size_t part = 0; part < count; ++part) nested[part] = nested_member(text, parts->ranges[part]);
  }
  const auto nested_count = static_cast<std::size_t>(
      std::count_if(nested.begin(), nested.end(), [](const auto& member) { return member.has_value(); }));
  if (count < 2 && nested_count == 0) return std::nullopt;

  std::vector<std::unique_ptr<FastBuilder>> builders;
  for (std::size_t i = 0; i < count; ++i) builders.push_back(std::make_unique<FastBuilder>(budget));
  std::vector<char> read(count, 0);
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    PartReader reader;
    for (std::size_t part; (part = next.fetch_add(1)) < count;) {
      if (nested[part]) continue;
      try {
        read[part] = reader.read(text, *parts, part, *builders[part], depth);
      } catch (...) {
        failures[part] = std::current_exception();
      }
    }
  };
  run_on_threads(std::min(readers, count - nested_count), work);
  // Each nested value in turn, on all the readers; one that cannot be cut is
  // read as an ordinary part.
  std::vector<Json> nested_values(count);
  for (std::size_t part = 0; part < count; ++part) {
    if (failures[part] || !nested[part]) continue;
    std::optional<Json> value = fast_loads_split(nested[part]->value, readers, budget, refused, depth + 1);
    if (value) {
      Budget::Tally tally(budget);
      const std::size_t key_size = nested[part]->key.size();
      tally.charge(MEMBER_COST + key_cost(key_size));
      nested_values[part] = std::move(*value);
      read[part] = 1;
      continue;
    }
    if (refused || guessed) return std::nullopt;
    nested[part].reset();
    try {
      read[part] = PartReader().read(text, *parts, part, *builders[part], depth);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  }
  for (std::size_t part = 0; part < count; ++part) {
    if (failures[part]) std::rethrow_exception(failures[part]);
    if (!read[part]) {
      refused = true;
      return std::nullopt;
    }
  }
  if (parts->type == od::json_type::array) {
    Json out(Json::value_t::array);
    auto& list = out.get_ref<Json::array_t&>();
    std::size_t total = 0;
    for (const auto& builder : builders) total += builder->values().size();
    list.reserve(total);
    for (const auto& builder : builders) {
      std::move(builder->values().begin(), builder->values().end(), std::back_inserter(list));
      builder->values().clear();
    }
    return out;
  }
  JsonObjectBuilder members;
  for (std::size_t part = 0; part < count; ++part) {
    if (nested[part]) {
      members.set(std::move(nested[part]->key), std::move(nested_values[part]));
      continue;
    }
    builders[part]->move_members(members, 0, 0);
    builders[part]->keys().clear();
    builders[part]->values().clear();
  }
  return members.take();
}

std::size_t reader_count(std::size_t bytes) {
  const std::size_t cores = usable_cpus();
  return std::min({MAX_READERS, cores, bytes / READER_BYTES});
}

// A large list or dict read in parts, when the text allows. Its readers look
// through every byte, so a text with a NUL is never read this way.
std::optional<Json> fast_loads_in_parts(std::string_view text, const JsonReadLimits& limits, bool& refused) {
  if (text.size() < SPLIT_FROM_BYTES || !fast_json_available()) return std::nullopt;
  const std::size_t readers = reader_count(text.size());
  if (readers < 2) return std::nullopt;
  // Only a process that reads a large text on several threads pays what this
  // keeps.
  grow_heaps_in_large_steps();
  free_small_blocks_as_they_go();
  // The first members are looked for in a short window first: a small "meta"
  // ends in it, and the records after it are not searched, on this one thread,
  // for a comma they never have at the top. First members that end past it are
  // looked for again in the longer window.
  std::optional<Parts> tried;
  for (const std::size_t window : {LEADING_WINDOW_BYTES, PART_BYTES}) {
    std::optional<Parts> leading = leading_members(text, window);
    if (!leading || (tried && tried->ranges == leading->ranges)) continue;
    // Each try on a budget of its own; a refusal or an error here only means
    // the guess was wrong.
    try {
      Budget budget(limits);
      bool guess_refused = false;
      if (auto value = read_parts(text, leading, readers, budget, guess_refused, 1, true)) return value;
    } catch (const JsonError&) {
    }
    tried = std::move(leading);
  }
  Budget budget(limits);
  return fast_loads_split(text, readers, budget, refused);
}

// A NUL is never valid JSON text (nlohmann's reader would take it as the end).
void refuse_nul(std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) throw_parse_error(text, nul + 1);
}

// Each reading that is tried gets a budget of its own: what a refused reading
// spent is not spent twice. Once simdjson has refused the text (NaN, an
// integer past 64 bits, a lone surrogate), the general reader reads it next.
Json loads_within(std::string_view text, const JsonReadLimits& limits) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonError("invalid JSON: unexpected UTF-8 BOM");
  }
  const bool too_large = limits.max_text_bytes > 0 && text.size() > limits.max_text_bytes;
  // The simdjson readers hold a padded copy of the text, parsers of several
  // times its size and the items of each part beside the value they are moved
  // into; under a memory cap only the readers whose every allocation the budget
  // follows read, so what the reading holds stays within the cap.
  const bool fast = limits.max_memory == 0;
  bool refused = false;
  if (!too_large && fast) {
    if (auto value = fast_loads_in_parts(text, limits, refused)) return std::move(*value);
  }
  refuse_nul(text);
  if (too_large) throw JsonLimitError(JsonLimitError::Kind::memory, "JSON text too large");
  if (fast && !refused && text.size() >= FAST_FROM_BYTES && fast_json_available()) {
    Budget budget(limits);
    if (auto value = fast_loads_whole(text, budget)) return std::move(*value);
  }
  return general_loads(text, limits);
}

}  // namespace

Json loads(std::string_view text) { return loads_within(text, JsonReadLimits{}); }

Json loads(std::string_view text, const JsonReadLimits& limits) { return loads_within(text, limits); }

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

std::size_t JsonObjectBuilder::find(std::string_view key) const {
  const std::size_t count = members_.size();
  if (slots_.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members_[i].first == key) return i;
    }
    return count;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) return count;
    if (members_[entry - 1].first == key) return entry - 1;
  }
}

void JsonObjectBuilder::index_member(std::size_t member) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_key(members_[member].first) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<std::uint32_t>(member + 1);
}

void JsonObjectBuilder::rebuild_index() {
  std::size_t size = 16;
  while (size < members_.size() * 2) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_member(i);
}

void JsonObjectBuilder::set(std::string key, Json value) {
  const std::size_t at = find(key);
  if (at < members_.size()) {
    members_[at].second = std::move(value);
    return;
  }
  if (members_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw JsonError("too many members in one object");
  }
  members_.emplace_back(std::move(key), std::move(value));
  if (slots_.empty()) {
    if (members_.size() >= INDEX_FROM) rebuild_index();
  } else if (members_.size() * 2 > slots_.size()) {
    rebuild_index();
  } else {
    index_member(members_.size() - 1);
  }
}

Json JsonObjectBuilder::take() {
  Json object(Json::value_t::object);
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(members_.size());
  for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
  members_ = {};
  slots_ = {};
  return object;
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
