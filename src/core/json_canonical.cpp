/*
 * Rewrites one JSON text as canonical text straight from its characters, without building a Json
 * value. canonical_text_of makes a CanonicalReader for each call, and run sends the top value
 * through value, which picks the reader for an object, array, string or number by its first
 * character and recurses for nested values. All of them share the cursor at_ and append to the
 * string they are given. Strings are decoded to code points, so keys sort and compare by content,
 * and are escaped again on output. Bad input throws JsonError with the offset reached.
 * needs_text_canonical is a separate scan that decides whether this path is needed.
 */
#include "core/json_canonical.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trelbo::core {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Python's json.dumps of a text with ensure_ascii, over code points that may
// include lone surrogates.
void write_text(std::string& out, const std::u32string& s) {
  out += '"';
  auto escape = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
  };
  for (char32_t c : s) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // The upper bound leaves out 0x7F, so DEL is escaped like the control characters.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      escape(0xD800 | (v >> 10));
      escape(0xDC00 | (v & 0x3FF));
    } else {
      // A lone surrogate also lands here and comes out as the single escape it was read from.
      escape(c);
    }
  }
  out += '"';
}

// A recursive-descent reading of the text that writes the canonical form as it
// goes; only objects are held, to sort their members.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : text_(text) {}

  // Meant for one call per reader, as at_ is not rewound. The dropped key is passed to the top
  // value only; nested values get an empty one, and a top-level array or scalar ignores it.
  std::string run(std::string_view dropped_key) {
    skip_space();
    std::string out;
    value(out, 0, dropped_key);
    skip_space();
    if (at_ != text_.size()) fail();
    return out;
  }

 private:
  [[noreturn]] void fail() const { throw JsonError("invalid JSON text at offset " + std::to_string(at_)); }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void value(std::string& out, std::size_t depth, std::string_view dropped_key = {}) {
    // The top value has depth 0, so a value at depth 1001 is refused; this bounds the recursion.
    if (depth > JSON_MAX_DEPTH) fail();
    if (at_ >= text_.size()) fail();
    const char c = text_[at_];
    if (c == '{') return object(out, depth, dropped_key);
    if (c == '[') return array(out, depth);
    if (c == '"') return write_text(out, string());
    // The words must be tried before number, which would take the minus of -Infinity and then fail
    // for want of a digit.
    for (std::string_view word : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
      if (take(word)) {
        out += word;
        return;
      }
    }
    number(out);
  }

  void object(std::string& out, std::size_t depth, std::string_view dropped_key) {
    // The map orders keys by code point, not by UTF-16 unit: U+E000 comes before U+1F600, though
    // the latter's first unit, 0xD83D, is smaller.
    ++at_;
    // Python's dict: a key met again keeps the last value.
    std::map<std::u32string, std::string> members;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
    } else {
      for (;;) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != '"') fail();
        std::u32string key = string();
        skip_space();
        if (at_ >= text_.size() || text_[at_] != ':') fail();
        ++at_;
        skip_space();
        // Each member's text is built apart from out, because its place is known only once all
        // keys have been read.
        std::string member;
        value(member, depth + 1);
        members[std::move(key)] = std::move(member);
        skip_space();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
          break;
        }
        fail();
      }
    }
    // The member is removed after parsing, so its value must still be valid JSON. Comparing
    // decoded keys means a key spelled with escapes matches too.
    if (!dropped_key.empty()) members.erase(decode(dropped_key));
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out += ',';
      first = false;
      write_text(out, key);
      out += ':';
      out += member;
    }
    out += '}';
  }

  void array(std::string& out, std::size_t depth) {
    ++at_;
    out += '[';
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      out += ']';
      return;
    }
    for (bool first = true;; first = false) {
      if (!first) out += ',';
      skip_space();
      // After a comma a value is required: in [1,] the bracket reaches number, which fails on it.
      value(out, depth + 1);
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        out += ']';
        return;
      }
      fail();
    }
  }

  static std::u32string decode(std::string_view utf8) {
    std::u32string out;
    std::size_t i = 0;
    while (i < utf8.size()) out += decode_code_point(utf8, i);
    return out;
  }

  // The lead byte sets the length and each following byte adds six bits: C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9. Moves i past the sequence.
  static char32_t decode_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += length;
    return cp;
  }

  long unit_at(std::size_t i) const {
    if (i + 6 > text_.size() || text_[i] != '\\' || text_[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char h = text_[k];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    return unit;
  }

  // The text's code points; a surrogate escape pairs with a following one
  // where it can, as Python's scanner pairs them, and otherwise stays alone.
  std::u32string string() {
    ++at_;
    std::u32string out;
    for (;;) {
      if (at_ >= text_.size()) fail();
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) fail();
      if (c != '\\') {
        out += decode_code_point(text_, at_);
        continue;
      }
      if (at_ + 1 >= text_.size()) fail();
      const char e = text_[at_ + 1];
      // The two tables run in parallel: n is at index 5 in simple, and index 5 of meaning is the
      // newline.
      const std::string_view simple = "\"\\/bfnrt";
      const std::u32string_view meaning = U"\"\\/\b\f\n\r\t";
      if (std::size_t k = simple.find(e); k != std::string_view::npos) {
        out += meaning[k];
        at_ += 2;
        continue;
      }
      const long unit = unit_at(at_);
      if (unit < 0) fail();
      at_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = unit_at(at_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          at_ += 6;
          continue;
        }
      }
      out += static_cast<char32_t>(unit);
    }
  }

  // Integers keep their digits (Python's int has no bound); other numbers are
  // Python's float(), written by its repr.
  void number(std::string& out) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t first_digit = at_;
    const std::size_t whole = digits();
    // Refuses a bare minus, any character that starts no value, and leading zeros: 0 passes, 01
    // does not.
    if (whole == 0 || (whole > 1 && text_[first_digit] == '0')) fail();
    bool is_float = false;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) fail();
      is_float = true;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) fail();
      is_float = true;
    }
    // strtod needs a terminated string, which a view into the text does not give.
    const std::string token(text_.substr(start, at_ - start));
    if (!is_float) {
      // Python reads -0 as the integer 0, which has no sign; -0.0 is a float and goes on below.
      out += token == "-0" ? "0" : token;
      return;
    }
    const double value = std::strtod(token.c_str(), nullptr);
    // A literal such as 1e400 overflows to infinity, which json.dumps spells as a word.
    if (std::isinf(value)) {
      out += value < 0 ? "-Infinity" : "Infinity";
    } else {
      out += py_float_str(value);
    }
  }

  std::string_view text_;
  // Each value reader starts with this on its first character and leaves it just past its last;
  // white space between tokens is skipped by the callers.
  std::size_t at_ = 0;
};

}  // namespace

std::string canonical_text_of(std::string_view text, std::string_view dropped_key) {
  return CanonicalReader(text).run(dropped_key);
}

bool needs_text_canonical(std::string_view text) {
  // The value model holds integers from INT64_MIN to UINT64_MAX exactly. Twenty
  // digits or more may lie past UINT64_MAX; nineteen after a minus sign lie below
  // INT64_MIN from -9223372036854775809 on. Either way the number would come back
  // a float, so the text keeps it (a run inside a string or a fraction only costs
  // the slower path).
  static constexpr std::string_view kLeastNegative = "9223372036854775808";
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++digits >= 20) return true;
      // With equal lengths, text order is numeric order: -9223372036854775808 still fits and
      // passes, while a last digit of 9 answers true.
      if (digits == kLeastNegative.size()) {
        const std::size_t first = i + 1 - digits;
        if (first > 0 && text[first - 1] == '-' && text.substr(first, digits) > kLeastNegative) return true;
      }
      continue;
    }
    digits = 0;
    if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      const char next = i + 3 < text.size() ? text[i + 3] : '0';
      if ((next >= '8' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F')) return true;
    }
    if (c == '\\') ++i;  // an escaped backslash is no escape's start
  }
  return false;
}

}  // namespace trelbo::core
