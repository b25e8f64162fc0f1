#include "core/yaml.hpp"

#include "core/cpus.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace trelbo::core {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// PyYAML stops at Python's recursion limit; nesting (through aliases too) this
// deep is refused instead of exhausting the stack.
constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------------------
// Implicit resolution of plain scalars (PyYAML's Resolver, YAML 1.1).

enum class ScalarType { null_value, boolean, integer, real, timestamp, merge, value, text };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
  bool eat(char c) {
    if (done() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool eat_any(std::string_view set) {
    if (done() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  bool eat_digit() {
    if (!is_digit(peek())) return false;
    ++i;
    return true;
  }
  template <class Pred>
  std::size_t eat_while(Pred pred) {
    std::size_t from = i;
    while (!done() && pred(s[i])) ++i;
    return i - from;
  }
};

template <class Pred>
bool all_nonempty(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// (?::[0-5]?[0-9])+
bool eat_base60_groups(Cursor& c) {
  bool any = false;
  while (c.peek() == ':' && is_digit(c.peek(1))) {
    bool two = c.peek(1) <= '5' && is_digit(c.peek(2));
    c.i += two ? 3 : 2;
    any = true;
  }
  return any;
}

// (?:[eE][-+][0-9]+)? followed by the end of the text.
bool exponent_then_end(Cursor& c) {
  if (c.eat('e') || c.eat('E')) {
    if (!c.eat_any("-+") || c.eat_while(is_digit) == 0) return false;
  }
  return c.done();
}

bool matches_int(std::string_view s) {
  Cursor c{s};
  c.eat_any("-+");
  std::string_view rest = s.substr(c.i);
  auto binary = [](char ch) { return ch == '0' || ch == '1' || ch == '_'; };
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) || ch == '_'; };
  auto octal = [](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; };
  if (rest.starts_with("0b")) return all_nonempty(rest.substr(2), binary);
  if (rest.starts_with("0x")) return all_nonempty(rest.substr(2), hex);
  if (rest.starts_with("0")) return rest.size() == 1 || all_nonempty(rest.substr(1), octal);
  if (!c.eat_any("123456789")) return false;
  c.eat_while(is_digit_or_underscore);
  if (c.done()) return true;
  return eat_base60_groups(c) && c.done();
}

bool matches_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  Cursor c{s};
  bool has_sign = c.eat_any("-+");
  if (c.eat('.')) {
    std::string_view rest = s.substr(c.i);
    if (rest == "inf" || rest == "Inf" || rest == "INF") return true;
    if (has_sign || !c.eat_digit()) return false;
    c.eat_while(is_digit_or_underscore);
    return exponent_then_end(c);
  }
  if (!c.eat_digit()) return false;
  c.eat_while(is_digit_or_underscore);
  if (c.eat('.')) {
    c.eat_while(is_digit_or_underscore);
    return exponent_then_end(c);
  }
  if (!eat_base60_groups(c) || !c.eat('.')) return false;
  c.eat_while(is_digit_or_underscore);
  return c.done();
}

bool matches_bool(std::string_view s) {
  static constexpr std::string_view words[] = {
      "yes", "Yes", "YES", "no",    "No",    "NO",    "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  // Keys and text mostly fail on their length or first letter.
  if (s.size() < 2 || s.size() > 5 || std::string_view("yYnNtTfFoO").find(s[0]) == std::string_view::npos) return false;
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool matches_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

struct Timestamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  std::string fraction;
  bool has_zone = false;
  int zone_minutes = 0;  // signed offset from UTC
  bool short_date = false;  // month or day written with one digit
};

int eat_number(Cursor& c, std::size_t min_digits, std::size_t max_digits) {
  std::size_t from = c.i;
  while (c.i - from < max_digits && c.eat_digit()) {
  }
  if (c.i - from < min_digits) return -1;
  int value = 0;
  for (std::size_t k = from; k < c.i; ++k) value = value * 10 + (c.s[k] - '0');
  return value;
}

bool parse_time_of_day(Cursor& c, Timestamp& t) {
  if (!c.eat_any("Tt") && c.eat_while([](char ch) { return ch == ' ' || ch == '\t'; }) == 0) {
    return false;
  }
  t.has_time = true;
  t.hour = eat_number(c, 1, 2);
  if (t.hour < 0 || !c.eat(':')) return false;
  t.minute = eat_number(c, 2, 2);
  if (t.minute < 0 || !c.eat(':')) return false;
  t.second = eat_number(c, 2, 2);
  if (t.second < 0) return false;
  if (c.eat('.')) {
    std::size_t from = c.i;
    c.eat_while(is_digit);
    t.fraction = std::string(c.s.substr(from, c.i - from));
  }
  return true;
}

bool parse_zone(Cursor& c, Timestamp& t) {
  c.eat_while([](char ch) { return ch == ' ' || ch == '\t'; });
  t.has_zone = true;
  if (c.eat('Z')) return true;
  char sign = c.peek();
  if (!c.eat_any("-+")) return false;
  int hours = eat_number(c, 1, 2);
  if (hours < 0) return false;
  int minutes = 0;
  if (c.eat(':')) {
    minutes = eat_number(c, 2, 2);
    if (minutes < 0) return false;
  }
  t.zone_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  return true;
}

// The grammar of PyYAML's timestamp constructor.
std::optional<Timestamp> parse_timestamp(std::string_view s) {
  Cursor c{s};
  Timestamp t;
  std::size_t month_at = 5;
  t.year = eat_number(c, 4, 4);
  if (t.year < 0 || !c.eat('-')) return std::nullopt;
  t.month = eat_number(c, 1, 2);
  if (t.month < 0 || !c.eat('-')) return std::nullopt;
  std::size_t day_at = c.i;
  t.day = eat_number(c, 1, 2);
  if (t.day < 0) return std::nullopt;
  t.short_date = day_at - month_at != 3 || c.i - day_at != 2;
  if (c.done()) return t;
  if (!parse_time_of_day(c, t)) return std::nullopt;
  if (c.done()) return t;
  if (!parse_zone(c, t) || !c.done()) return std::nullopt;
  return t;
}

bool matches_timestamp(std::string_view s) {
  if (s.empty() || !is_digit(s[0])) return false;
  auto t = parse_timestamp(s);
  return t && (t->has_time || !t->short_date);
}

ScalarType implicit_type(std::string_view s) {
  if (matches_null(s)) return ScalarType::null_value;
  if (matches_bool(s)) return ScalarType::boolean;
  if (matches_int(s)) return ScalarType::integer;
  if (matches_float(s)) return ScalarType::real;
  if (matches_timestamp(s)) return ScalarType::timestamp;
  if (s == "<<") return ScalarType::merge;
  if (s == "=") return ScalarType::value;
  return ScalarType::text;
}

// ---------------------------------------------------------------------------
// Construction of typed scalars (PyYAML's SafeConstructor).

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer of any size, kept exactly while its float can be finite: the
// float Json holds for integers past 64 bits is then Python's float(int),
// correctly rounded (half to even) however many digits there are.
class Magnitude {
 public:
  // this * factor + part
  void scale_add(unsigned factor, const Magnitude& part) {
    beyond_doubles_ = beyond_doubles_ || part.beyond_doubles_;
    if (beyond_doubles_) return;
    std::uint64_t carry = 0;
    const std::size_t used = std::max(size_, part.size_);
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint64_t sum = std::uint64_t{limbs_[i]} * factor + carry + part.limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size_ = used;
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
    // Past 2^1024 every float is infinite, and more digits only make it larger.
    beyond_doubles_ = size_ > MAX_LIMBS - 2;
  }
  // this * base + digit
  void add_digit(unsigned base, unsigned digit) {
    if (beyond_doubles_) return;
    std::uint64_t carry = digit;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t sum = std::uint64_t{limbs_[i]} * base + carry;
      limbs_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
    beyond_doubles_ = size_ > MAX_LIMBS - 2;
  }

  bool fits_64_bits() const { return !beyond_doubles_ && size_ <= 2; }
  std::uint64_t low_64_bits() const { return std::uint64_t{limbs_[1]} << 32 | limbs_[0]; }

  double to_double() const {
    if (beyond_doubles_) return std::numeric_limits<double>::infinity();
    if (fits_64_bits()) return static_cast<double>(low_64_bits());
    // The top 64 bits, the lowest of them set when any bit below is: rounding
    // those to 53 bits rounds as the whole number would.
    const int top_bits = 32 - std::countl_zero(limbs_[size_ - 1]);
    const int bits = static_cast<int>(size_ - 1) * 32 + top_bits;
    const int shift = bits - 64;
    std::uint64_t top = 0;
    bool below = false;
    for (std::size_t i = size_; i-- > 0;) {
      const int low = static_cast<int>(i) * 32;  // the place of this limb's lowest bit
      for (int b = 31; b >= 0; --b) {
        if (((limbs_[i] >> b) & 1U) == 0) continue;
        const int place = low + b;
        if (place >= shift) {
          top |= std::uint64_t{1} << (place - shift);
        } else {
          below = true;
        }
      }
    }
    return std::ldexp(static_cast<double>(top | (below ? 1 : 0)), shift);
  }

 private:
  // Room for 2^1024 and a multiplication's carry; the rest stay zero.
  static constexpr std::size_t MAX_LIMBS = 1024 / 32 + 3;
  std::array<std::uint32_t, MAX_LIMBS> limbs_{};  // least significant first
  std::size_t size_ = 0;
  bool beyond_doubles_ = false;
};

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Magnitude parse_digits(std::string_view digits, unsigned base, std::string_view original) {
  if (digits.empty()) throw YamlError("invalid integer: '" + std::string(original) + "'");
  Magnitude m;
  for (char c : digits) {
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) {
      throw YamlError("invalid integer: '" + std::string(original) + "'");
    }
    m.add_digit(base, static_cast<unsigned>(d));
  }
  return m;
}

// 190:20:30 is 190 * 3600 + 20 * 60 + 30.
Magnitude parse_base60(std::string_view v, std::string_view original) {
  Magnitude total;
  for (const std::string& part : py_split(v, ":")) total.scale_add(60, parse_digits(part, 10, original));
  return total;
}

// Python's float() on what the float constructor leaves: out of range is
// infinity or zero by the size of the value, not an error.
double python_float(std::string_view s, std::string_view original) {
  // float() also reads the words for the two values YAML spells .nan and .inf;
  // the text comes here in lower case and without its sign.
  if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (s == "inf" || s == "infinity") return std::numeric_limits<double>::infinity();
  const std::optional<double> value = decimal_to_double(s);
  if (!value) throw YamlError("invalid float: '" + std::string(original) + "'");
  return *value;
}

// Past 64 bits an integer becomes the float nearest to it.
Json signed_integer(const Magnitude& m, bool negative) {
  constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  const std::uint64_t value = m.low_64_bits();
  if (!m.fits_64_bits() || (negative && value > min_magnitude)) return negative ? -m.to_double() : m.to_double();
  if (!negative) return value;
  return value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(value);
}

Json construct_int(std::string_view raw) {
  std::string v = without_underscores(raw);
  if (v.empty()) throw YamlError("invalid integer: '" + std::string(raw) + "'");
  bool negative = v[0] == '-';
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  std::string_view d = v;
  if (d == "0") return 0;
  if (d.starts_with("0b")) return signed_integer(parse_digits(d.substr(2), 2, raw), negative);
  if (d.starts_with("0x")) return signed_integer(parse_digits(d.substr(2), 16, raw), negative);
  // int(value, 8) takes an "0o" prefix too ("!!int 0o17" is 15).
  if (d.starts_with("0o") || d.starts_with("0O")) return signed_integer(parse_digits(d.substr(2), 8, raw), negative);
  if (d.starts_with("0")) return signed_integer(parse_digits(d, 8, raw), negative);
  if (d.find(':') != std::string_view::npos) return signed_integer(parse_base60(d, raw), negative);
  return signed_integer(parse_digits(d, 10, raw), negative);
}

double construct_float(std::string_view raw) {
  std::string v = py_lower(without_underscores(raw));
  if (v.empty()) throw YamlError("invalid float: ''");
  double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') == std::string::npos) return sign * python_float(v, raw);
  // The place values are exact integers, each rounded to a float only to be
  // multiplied (a float base would drift from the 15th place on); one past the
  // floats' range makes the value unreadable, as int-to-float conversion does.
  std::vector<std::string> parts = py_split(v, ":");
  double total = 0;
  Magnitude base;
  base.add_digit(10, 1);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const double place = base.to_double();
    if (std::isinf(place)) throw YamlError("invalid float: '" + std::string(raw) + "'");
    total += python_float(*it, raw) * place;
    base.scale_add(60, Magnitude());
  }
  return sign * total;
}

bool construct_bool(std::string_view raw) {
  std::string v = py_lower(raw);
  if (v == "yes" || v == "true" || v == "on") return true;
  if (v == "no" || v == "false" || v == "off") return false;
  throw YamlError("invalid boolean: '" + std::string(raw) + "'");
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

void check_timestamp_ranges(const Timestamp& t, std::string_view raw) {
  bool date_ok = t.year >= 1 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                 t.day <= days_in_month(t.year, t.month);
  bool time_ok = t.hour <= 23 && t.minute <= 59 && t.second <= 59;
  bool zone_ok = std::abs(t.zone_minutes) < 24 * 60;
  if (!date_ok || !time_ok || !zone_ok) {
    throw YamlError("invalid timestamp: '" + std::string(raw) + "'");
  }
}

std::string two_digits(int n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

// str() of the date or datetime PyYAML builds.
std::string construct_timestamp(std::string_view raw) {
  auto parsed = parse_timestamp(raw);
  if (!parsed) throw YamlError("invalid timestamp: '" + std::string(raw) + "'");
  const Timestamp& t = *parsed;
  check_timestamp_ranges(t, raw);
  std::string year = std::to_string(t.year);
  std::string out = std::string(4 - year.size(), '0') + year + "-" + two_digits(t.month) + "-" +
                    two_digits(t.day);
  if (!t.has_time) return out;
  out += " " + two_digits(t.hour) + ":" + two_digits(t.minute) + ":" + two_digits(t.second);
  std::string micro = t.fraction.substr(0, 6);
  micro.resize(6, '0');
  if (micro != "000000") out += "." + micro;
  if (t.has_zone) {
    int offset = std::abs(t.zone_minutes);
    out += (t.zone_minutes < 0 ? "-" : "+") + two_digits(offset / 60) + ":" + two_digits(offset % 60);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Input checks (PyYAML's Reader refuses these before parsing).

// Valid UTF-8 is assumed; the refused code points are C0 controls other than
// tab, LF and CR, DEL, C1 controls other than NEL, and U+FFFE / U+FFFF.
std::optional<std::size_t> first_unprintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) continue;
    auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    bool c0 = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
    bool c1 = b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F && next(1) != 0x85;
    bool nonchar = b == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF);
    if (c0 || b == 0x7F || c1 || nonchar) return i;
  }
  return std::nullopt;
}

bool is_plain_ascii(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t' || b == '\r'; }

// Eight bytes at a time: only a word holding a byte below 0x20 or from 0x7F up
// (mostly a line end) is looked at byte by byte.
bool all_plain_ascii(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t flipped = word ^ (ones * 0x7F);  // DEL becomes zero
    const std::uint64_t del = (flipped - ones) & ~flipped & highs;
    if (((word & highs) | below_space | del) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (!is_plain_ascii(static_cast<unsigned char>(text[k]))) return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (!is_plain_ascii(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void check_input(std::string_view text) {
  // Most documents are printable ASCII through and through.
  if (all_plain_ascii(text)) return;
  if (!is_valid_utf8(text)) throw YamlError("the text is not valid UTF-8");
  if (auto at = first_unprintable(text)) {
    throw YamlError("unacceptable character at byte " + std::to_string(*at) +
                    ": special characters are not allowed");
  }
}

std::string at_mark(const yaml_mark_t& mark) {
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

// ---------------------------------------------------------------------------
// Where libyaml's scanner refuses what PyYAML's reads, the text is mended at the
// place the scanner stopped and read again.

// libyaml's marks count characters; the checks and mends above the events work
// on bytes. Lookups move forward mostly, so the walk resumes where the last one
// ended (and walks back when a mark lies behind it).
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) byte_ = 3;  // libyaml does not count the BOM
    ascii_ = std::all_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }

  std::size_t at(std::size_t char_index) {
    if (ascii_) return std::min(char_index, text_.size());
    while (char_ < char_index && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && is_continuation(text_[byte_])) ++byte_;
      ++char_;
    }
    while (char_ > char_index) {
      --byte_;
      while (byte_ > 0 && is_continuation(text_[byte_])) --byte_;
      --char_;
    }
    return byte_;
  }

 private:
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string_view text_;
  bool ascii_ = true;
  std::size_t char_ = 0;
  std::size_t byte_ = 0;
};

struct SyntaxError {
  std::string message;
  std::string problem;
  std::size_t index = 0;          // byte where the scanner stopped
  std::size_t context_index = 0;  // byte where the token it was reading starts
  int indent = -1;                // the scanner's block indentation then
};

// Mends allowed per document text: each costs one more reading of the text.
constexpr int kMaxMends = 64;

std::optional<long> hex_escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int d = digit_value(text[k]);
    if (d > 15) return std::nullopt;
    unit = unit * 16 + d;
  }
  return unit;
}

bool is_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// PyYAML reads "\uD83D\uDE00" as the two code units; the text Python would
// write back is the one character, and a lone surrogate has no UTF-8 form, so
// it becomes U+FFFD. Rewrites every surrogate escape of the double-quoted
// scalar the scanner stopped in.
bool mend_surrogates(std::string& text, std::size_t stopped_at) {
  std::size_t at = stopped_at;
  while (at > 0 && stopped_at - at < 6 && !(text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'u')) {
    --at;
  }
  auto first = hex_escape_unit(text, at);
  if (!first || !is_surrogate(*first)) return false;
  std::string mended = text.substr(0, at);
  std::size_t i = at;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      mended += text[i++];
      continue;
    }
    auto unit = hex_escape_unit(text, i);
    if (!unit || !is_surrogate(*unit)) {
      mended.append(text, i, std::min<std::size_t>(2, text.size() - i));
      i += 2;
      continue;
    }
    auto low = hex_escape_unit(text, i + 6);
    if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
      char buffer[11];
      long code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      std::snprintf(buffer, sizeof buffer, "\\U%08lX", code_point);
      mended += buffer;
      i += 12;
    } else {
      mended += "\\uFFFD";
      i += 6;
    }
  }
  mended.append(text, std::min(i, text.size()));
  text = std::move(mended);
  return true;
}

// In a flow collection PyYAML ends a plain scalar at a ':' followed by a flow
// indicator ("{a:[]}" is {a: []}); libyaml stops there. A space after the ':'
// reads the same for both.
bool mend_flow_colon(std::string& text, std::size_t stopped_at) {
  if (stopped_at + 1 >= text.size() || text[stopped_at] != ':') return false;
  if (std::string_view(",[]{}").find(text[stopped_at + 1]) == std::string_view::npos) return false;
  text.insert(stopped_at + 1, 1, ' ');
  return true;
}

// The length of the line break at `at` (LF, CR, CR LF, NEL, U+2028, U+2029), or 0.
std::size_t break_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with("\n") || rest.starts_with("\r")) return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

bool break_ends_at(std::string_view text, std::size_t at) {
  std::string_view before = text.substr(0, at);
  return before.ends_with('\n') || before.ends_with('\r') || before.ends_with("\xC2\x85") ||
         before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9");
}

std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && !break_ends_at(text, at)) --at;
  return at;
}

// A block scalar whose first line holds a tab after its indentation: PyYAML
// takes the spaces before the tab as the indentation (the tab is text); libyaml
// refuses while it is still guessing the indentation. Writing the indentation
// into the header ("|" -> "|2") reads the same for both.
bool mend_block_indentation(std::string& text, const SyntaxError& error) {
  std::size_t header = error.context_index;
  if (header >= text.size() || (text[header] != '|' && text[header] != '>')) return false;
  std::size_t after = header + 1;
  while (after < text.size() && (text[after] == '+' || text[after] == '-' || is_digit(text[after]))) {
    if (is_digit(text[after])) return false;
    ++after;
  }
  std::size_t tab = error.index;
  if (tab >= text.size() || text[tab] != '\t') return false;
  std::size_t column = tab - line_start(text, tab);
  // Only blank lines may come between, none indented further (PyYAML would
  // take that indentation, and then the tab is an error there too).
  std::size_t first_line = text.size();
  for (std::size_t at = after; at < text.size(); ++at) {
    if (std::size_t length = break_at(text, at)) {
      first_line = at + length;
      break;
    }
  }
  for (std::size_t at = first_line; at < line_start(text, tab);) {
    std::size_t spaces = 0;
    while (text[at + spaces] == ' ') ++spaces;
    std::size_t length = break_at(text, at + spaces);
    if (spaces > column || length == 0) return false;
    at += spaces + length;
  }
  long increment = static_cast<long>(column) - std::max(error.indent, 0);
  if (increment < 1 || increment > 9) return false;
  text.insert(header + 1, 1, static_cast<char>('0' + increment));
  return true;
}

bool mend(std::string& text, const SyntaxError& error) {
  if (error.problem == "found a tab character where an indentation space is expected") {
    return mend_block_indentation(text, error);
  }
  if (error.problem == "found invalid Unicode character escape code") return mend_surrogates(text, error.index);
  if (error.problem == "found unexpected ':'") return mend_flow_colon(text, error.index);
  return false;
}

// PyYAML's scanner skips only spaces between tokens: a tab outside quoted and
// block scalars and comments is an error there, where libyaml skips it.
class TabCheck {
 public:
  explicit TabCheck(std::string_view text) : text_(text), offsets_(text), any_tab_(text.find('\t') != text.npos) {}

  void event(const yaml_event_t& event) {
    if (!any_tab_) return;
    std::size_t start = offsets_.at(event.start_mark.index);
    if (start > seen_) check_gap(seen_, start, event.start_mark);
    std::size_t end = std::max(start, offsets_.at(event.end_mark.index));
    bool plain = event.type == YAML_SCALAR_EVENT && event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (plain && text_.substr(start, end - start).find('\t') != std::string_view::npos) fail(event.start_mark);
    if (!plain && has_properties(event)) check_properties(start, end, event.start_mark);
    seen_ = std::max(seen_, end);
  }

 private:
  void check_gap(std::size_t from, std::size_t to, const yaml_mark_t& mark) const {
    if (text_.substr(from, to - from).find('\t') == std::string_view::npos) return;
    for (std::size_t i = from; i < to; ++i) {
      if (text_[i] == '#') {
        while (i < to && text_[i] != '\n' && text_[i] != '\r') ++i;
      } else if (text_[i] == '\t') {
        fail(mark);
      }
    }
  }
  static bool has_properties(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return event.data.scalar.anchor != nullptr || event.data.scalar.tag != nullptr;
      case YAML_SEQUENCE_START_EVENT:
        return event.data.sequence_start.anchor != nullptr || event.data.sequence_start.tag != nullptr;
      case YAML_MAPPING_START_EVENT:
        return event.data.mapping_start.anchor != nullptr || event.data.mapping_start.tag != nullptr;
      default:
        return false;
    }
  }
  // Between a node's anchor or tag and where its content opens.
  void check_properties(std::size_t start, std::size_t end, const yaml_mark_t& mark) const {
    std::size_t open = text_.find_first_of("'\"|>[{", start);
    check_gap(start, std::min(open, end), mark);
  }
  [[noreturn]] static void fail(const yaml_mark_t& mark) {
    throw YamlError("found character '\\t' that cannot start any token" + at_mark(mark));
  }

  std::string_view text_;
  ByteOffsets offsets_;
  bool any_tab_;
  std::size_t seen_ = 0;
};

// ---------------------------------------------------------------------------
// libyaml's event parser over a text held by the caller.

class EventParser {
 public:
  explicit EventParser(std::string_view text) : text_(text) {
    if (yaml_parser_initialize(&parser_) == 0) throw YamlError("out of memory");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;
  ~EventParser() {
    release();
    yaml_parser_delete(&parser_);
  }

  const yaml_event_t& next() {
    release();
    if (yaml_parser_parse(&parser_, &event_) == 0) {
      SyntaxError error = syntax_error();
      ByteOffsets offsets(text_);
      error.context_index = offsets.at(parser_.context_mark.index);
      error.index = offsets.at(error.index);
      throw error;
    }
    held_ = true;
    return event_;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }
  SyntaxError syntax_error() const {
    std::string problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    std::string message = parser_.context != nullptr ? std::string(parser_.context) + ": " + problem : problem;
    return {message + at_mark(parser_.problem_mark), problem, parser_.problem_mark.index, 0, parser_.indent};
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Values built straight from the events, with PyYAML's merge keys, key rules and
// the guards against alias expansion.

ScalarType scalar_type(const char* tag, std::string_view value, bool plain_implicit, const yaml_mark_t& mark) {
  std::string_view name = tag != nullptr ? tag : "";
  // PyYAML resolves a scalar tagged "!" by its value, whatever its style.
  if (name == "!") return implicit_type(value);
  if (name.empty()) return plain_implicit ? implicit_type(value) : ScalarType::text;
  static const std::unordered_map<std::string_view, ScalarType> tags = {
      {"str", ScalarType::text},         {"int", ScalarType::integer},
      {"float", ScalarType::real},       {"bool", ScalarType::boolean},
      {"null", ScalarType::null_value},  {"timestamp", ScalarType::timestamp},
      {"merge", ScalarType::merge},      {"value", ScalarType::value}};
  if (name.starts_with(kTagPrefix)) {
    auto found = tags.find(name.substr(kTagPrefix.size()));
    if (found != tags.end()) return found->second;
  }
  throw YamlError("could not determine a constructor for the tag '" + std::string(name) + "'" + at_mark(mark));
}

void check_collection_tag(const char* tag, bool mapping, const yaml_mark_t& mark) {
  std::string_view name = tag != nullptr ? tag : "";
  if (name.empty() || name == "!") return;
  if (name.starts_with(kTagPrefix) && name.substr(kTagPrefix.size()) == (mapping ? "map" : "seq")) return;
  throw YamlError("could not determine a constructor for the tag '" + std::string(name) + "'" + at_mark(mark));
}

Json construct_scalar(ScalarType type, std::string value, const yaml_mark_t& mark) {
  switch (type) {
    case ScalarType::null_value:
      return nullptr;
    case ScalarType::boolean:
      return construct_bool(value);
    case ScalarType::integer:
      return construct_int(value);
    case ScalarType::real:
      return construct_float(value);
    case ScalarType::timestamp:
      return construct_timestamp(value);
    case ScalarType::text:
      return Json(std::move(value));
    default:
      throw YamlError("could not determine a constructor for the tag '" + std::string(kTagPrefix) +
                      (type == ScalarType::value ? "value" : "merge") + "'" + at_mark(mark));
  }
}

std::string float_key_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return float_repr(value);
}

struct Key {
  std::string text;      // the key json.dumps would write
  std::string identity;  // set for keys that are not text: equal for keys Python treats as one
  bool merge = false;
};

Key key_of_value(Json value) {
  if (value.is_string()) return {std::move(value.get_ref<std::string&>()), {}};
  if (value.is_null()) return {"null", "n"};
  if (value.is_boolean()) return {value.get<bool>() ? "true" : "false", value.get<bool>() ? "i1" : "i0"};
  if (value.is_number_integer()) return {value.dump(), "i" + value.dump()};
  double d = value.get<double>();
  bool integral = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
  std::string identity = integral ? "i" + std::to_string(static_cast<long long>(d)) : "f" + float_repr(d);
  return {float_key_text(d), identity};
}

// Which keys of a finished mapping were not text (key text -> identity), so
// that merging it into another mapping keeps Python's equal-key rule; for a
// sequence, the same for its items (kept only when one has any).
struct KeyIdentities {
  std::unordered_map<std::string, std::string> keys;
  std::vector<KeyIdentities> items;
  bool empty() const { return keys.empty() && items.empty(); }
};

// What copying a value through an alias costs: the aliases inside it (each
// counts again), its size (32 bytes a node plus its text) and its nesting.
struct Weight {
  std::size_t aliases = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;

  void add_child(const Weight& child) {
    aliases += child.aliases;
    bytes += child.bytes;
    height = std::max(height, child.height + 1);
  }
};

struct Anchor {
  Json value;
  KeyIdentities identities;
  Weight weight;
  bool complete = false;
};

// One sequence or mapping being filled.
struct Collection {
  bool mapping = false;
  Json value;                 // a sequence being filled
  JsonObjectBuilder members;  // a mapping's own pairs
  std::optional<Key> key;                                  // a key waiting for its value
  std::vector<Json> merged;                                // mappings merged in, in PyYAML's order
  std::vector<std::unordered_map<std::string, std::string>> merged_identities;  // theirs, alike
  std::vector<KeyIdentities> item_identities;              // a sequence's items', when any has some
  std::unordered_map<std::string, std::string> spellings;  // identity -> the first key text
  std::string anchor;
  Weight weight;
  yaml_mark_t mark{};
  bool at_margin = false;  // a block collection starting in the first column
};
// The stack of open collections grows by moving them, never by copying half-built values.
static_assert(std::is_nothrow_move_constructible_v<Collection>);

class DocumentBuilder {
 public:
  // outer_depth: collections open around what this builder reads (a part of a
  // document read in parts), counted against the nesting limit.
  DocumentBuilder(const YamlLoadOptions& options, std::size_t& aliases, std::size_t& bytes,
                  std::size_t outer_depth = 0)
      : options_(options), aliases_(aliases), bytes_(bytes), outer_depth_(outer_depth) {}

  // Feeds one event; true once the document has ended (the value is in root()).
  bool event(const yaml_event_t& event);
  Json& root() { return root_; }

  // For reading in parts: the open collections, and whether they are a block
  // sequence at the margin, alone or as the value of a block mapping at the
  // margin (under a key that is not a merge).
  std::size_t depth() const { return open_.size(); }
  bool in_margin_sequence() const;
  // Takes the items of the innermost open sequence, with what they weigh.
  Json::array_t take_items(Weight& weight);
  // Appends items read by another builder to the innermost open sequence.
  void add_items(Json::array_t items, const Weight& weight);
  std::vector<std::string> anchor_names() const;

 private:
  void scalar(const yaml_event_t& event);
  void alias(const yaml_event_t& event);
  void open(const yaml_event_t& event, bool mapping);
  void close();
  void anchor_started(const char* anchor, const yaml_mark_t& mark);
  // A finished node; type is set for scalars (merge keys and "=" are known by it).
  void add(Json value, const Weight& weight, const std::string& anchor, std::optional<ScalarType> type,
           const yaml_mark_t& mark, KeyIdentities identities = {});
  void add_to_mapping(Collection& mapping, Json value, std::optional<ScalarType> type, const yaml_mark_t& mark,
                      KeyIdentities identities);
  void merge(Collection& mapping, Json value, const yaml_mark_t& mark, KeyIdentities identities);
  void set_member(Collection& mapping, Key key, Json value);
  Json finish_mapping(Collection& mapping, KeyIdentities& identities);

  const YamlLoadOptions& options_;
  std::size_t& aliases_;
  std::size_t& bytes_;
  std::size_t outer_depth_;
  std::vector<Collection> open_;
  std::unordered_map<std::string, Anchor> anchors_;
  Json root_;
};

bool DocumentBuilder::event(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      anchors_.clear();
      root_ = nullptr;
      return false;
    case YAML_DOCUMENT_END_EVENT:
      return true;
    case YAML_SCALAR_EVENT:
      scalar(event);
      return false;
    case YAML_ALIAS_EVENT:
      alias(event);
      return false;
    case YAML_SEQUENCE_START_EVENT:
      open(event, false);
      return false;
    case YAML_MAPPING_START_EVENT:
      open(event, true);
      return false;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      close();
      return false;
    default:
      return false;
  }
}

void DocumentBuilder::anchor_started(const char* anchor, const yaml_mark_t& mark) {
  if (anchor == nullptr) return;
  if (!anchors_.try_emplace(anchor).second) {
    throw YamlError("found duplicate anchor '" + std::string(anchor) + "'" + at_mark(mark));
  }
}

void DocumentBuilder::scalar(const yaml_event_t& event) {
  const auto& data = event.data.scalar;
  std::string value(reinterpret_cast<const char*>(data.value), data.length);
  const char* tag = reinterpret_cast<const char*>(data.tag);
  ScalarType type = scalar_type(tag, value, data.plain_implicit != 0, event.start_mark);
  const char* anchor = reinterpret_cast<const char*>(data.anchor);
  anchor_started(anchor, event.start_mark);
  Weight weight{0, 32 + value.size(), 0};
  bool key_position = !open_.empty() && open_.back().mapping && !open_.back().key;
  bool special = type == ScalarType::merge || type == ScalarType::value;
  Json built = key_position && special ? Json(std::move(value)) : construct_scalar(type, std::move(value), event.start_mark);
  add(std::move(built), weight, anchor != nullptr ? anchor : "", type, event.start_mark);
}

void DocumentBuilder::alias(const yaml_event_t& event) {
  std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
  auto found = anchors_.find(name);
  if (found == anchors_.end()) throw YamlError("found undefined alias '" + name + "'" + at_mark(event.start_mark));
  // An alias inside the node it names would make an endless value.
  if (!found->second.complete) throw YamlError("found recursive alias '" + name + "'" + at_mark(event.start_mark));
  const Weight& weight = found->second.weight;
  aliases_ += 1 + weight.aliases;
  if (aliases_ > options_.max_alias_expansions) throw YamlError("too many alias expansions" + at_mark(event.start_mark));
  bytes_ += weight.bytes;
  if (bytes_ > options_.max_alias_bytes) throw YamlError("alias expansion too large" + at_mark(event.start_mark));
  if (outer_depth_ + open_.size() + weight.height > static_cast<std::size_t>(kMaxDepth)) {
    throw YamlError("the document is nested too deeply" + at_mark(event.start_mark));
  }
  Weight copied{1 + weight.aliases, weight.bytes, weight.height};
  add(Json(found->second.value), copied, "", std::nullopt, event.start_mark, found->second.identities);
}

void DocumentBuilder::open(const yaml_event_t& event, bool mapping) {
  if (outer_depth_ + open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
    throw YamlError("the document is nested too deeply" + at_mark(event.start_mark));
  }
  const char* tag = reinterpret_cast<const char*>(mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag);
  const char* anchor =
      reinterpret_cast<const char*>(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
  check_collection_tag(tag, mapping, event.start_mark);
  anchor_started(anchor, event.start_mark);
  Collection& collection = open_.emplace_back();
  collection.mapping = mapping;
  if (!mapping) collection.value = Json::array();
  collection.anchor = anchor != nullptr ? anchor : "";
  collection.weight.bytes = 32;
  collection.mark = event.start_mark;
  collection.at_margin = event.start_mark.column == 0 &&
                         (mapping ? event.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE
                                  : event.data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE);
}

bool DocumentBuilder::in_margin_sequence() const {
  if (open_.empty() || open_.size() > 2 || open_.back().mapping || !open_.back().at_margin) return false;
  if (open_.size() == 1) return true;
  const Collection& top = open_.front();
  return top.mapping && top.at_margin && top.key && !top.key->merge;
}

Json::array_t DocumentBuilder::take_items(Weight& weight) {
  weight = open_.back().weight;
  return std::move(open_.back().value.get_ref<Json::array_t&>());
}

void DocumentBuilder::add_items(Json::array_t items, const Weight& weight) {
  Collection& sequence = open_.back();
  auto& own = sequence.value.get_ref<Json::array_t&>();
  own.reserve(own.size() + items.size());
  std::move(items.begin(), items.end(), std::back_inserter(own));
  sequence.weight.aliases += weight.aliases;
  sequence.weight.bytes += weight.bytes - std::min<std::size_t>(weight.bytes, 32);  // one sequence, not two
  sequence.weight.height = std::max(sequence.weight.height, weight.height);
}

std::vector<std::string> DocumentBuilder::anchor_names() const {
  std::vector<std::string> names;
  names.reserve(anchors_.size());
  for (const auto& [name, anchor] : anchors_) names.push_back(name);
  return names;
}

void DocumentBuilder::close() {
  Collection& collection = open_.back();
  KeyIdentities identities;
  Json value;
  if (collection.mapping) {
    value = finish_mapping(collection, identities);
  } else {
    value = std::move(collection.value);
    identities.items = std::move(collection.item_identities);
  }
  Weight weight = collection.weight;
  std::string anchor = std::move(collection.anchor);
  yaml_mark_t mark = collection.mark;
  open_.pop_back();
  add(std::move(value), weight, anchor, std::nullopt, mark, std::move(identities));
}

void DocumentBuilder::add(Json value, const Weight& weight, const std::string& anchor,
                          std::optional<ScalarType> type, const yaml_mark_t& mark, KeyIdentities identities) {
  if (!anchor.empty()) {
    Anchor& named = anchors_[anchor];
    named.value = value;
    named.identities = identities;
    named.weight = weight;
    named.complete = true;
  }
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Collection& parent = open_.back();
  parent.weight.add_child(weight);
  if (!parent.mapping) {
    auto& items = parent.value.get_ref<Json::array_t&>();
    if (!identities.empty()) {
      parent.item_identities.resize(items.size());
      parent.item_identities.push_back(std::move(identities));
    }
    items.push_back(std::move(value));
    return;
  }
  add_to_mapping(parent, std::move(value), type, mark, std::move(identities));
}

void DocumentBuilder::add_to_mapping(Collection& mapping, Json value, std::optional<ScalarType> type,
                                     const yaml_mark_t& mark, KeyIdentities identities) {
  if (mapping.key) {
    Key key = std::move(*mapping.key);
    mapping.key.reset();
    if (key.merge) {
      merge(mapping, std::move(value), mark, std::move(identities));
    } else {
      set_member(mapping, std::move(key), std::move(value));
    }
    return;
  }
  if (value.is_structured()) throw YamlError("while constructing a mapping: found unhashable key" + at_mark(mark));
  if (type == ScalarType::merge) {
    mapping.key = Key{{}, {}, true};
  } else if (type == ScalarType::value) {
    mapping.key = Key{value.get<std::string>(), {}};
  } else {
    mapping.key = key_of_value(std::move(value));
  }
}

// PyYAML's flatten_mapping: the pairs of merged mappings come first (of a list
// of mappings, earlier ones win), then the mapping's own pairs, which win over
// everything merged.
void DocumentBuilder::merge(Collection& mapping, Json value, const yaml_mark_t& mark, KeyIdentities identities) {
  if (value.is_object()) {
    mapping.merged.push_back(std::move(value));
    mapping.merged_identities.push_back(std::move(identities.keys));
    return;
  }
  if (!value.is_array()) throw YamlError("expected a mapping or list of mappings for merging" + at_mark(mark));
  for (const Json& source : value) {
    if (!source.is_object()) throw YamlError("expected a mapping for merging" + at_mark(mark));
  }
  auto& sources = value.get_ref<Json::array_t&>();
  for (std::size_t i = sources.size(); i-- > 0;) {
    mapping.merged.push_back(std::move(sources[i]));
    auto& keys = mapping.merged_identities.emplace_back();
    if (i < identities.items.size()) keys = std::move(identities.items[i].keys);
  }
}

void DocumentBuilder::set_member(Collection& mapping, Key key, Json value) {
  if (key.identity.empty()) {
    mapping.members.set(std::move(key.text), std::move(value));
    return;
  }
  const std::string& text = mapping.spellings.emplace(std::move(key.identity), std::move(key.text)).first->second;
  mapping.members.set(text, std::move(value));
}

namespace {

std::unordered_map<std::string, std::string> texts_to_identities(
    const std::unordered_map<std::string, std::string>& spellings) {
  std::unordered_map<std::string, std::string> keys;
  for (const auto& [identity, text] : spellings) keys.emplace(text, identity);
  return keys;
}

const std::string* identity_of(const std::unordered_map<std::string, std::string>& keys, const std::string& text) {
  auto found = keys.find(text);
  return found == keys.end() ? nullptr : &found->second;
}

}  // namespace

// Merged pairs and the mapping's own pairs meet as one list of pairs, so keys
// Python holds equal (1, 1.0, true) are one key however they came in: the
// first spelling stays and the last value wins.
Json DocumentBuilder::finish_mapping(Collection& mapping, KeyIdentities& identities) {
  if (mapping.merged.empty()) {
    identities.keys = texts_to_identities(mapping.spellings);
    return mapping.members.take();
  }
  JsonObjectBuilder combined;
  std::unordered_map<std::string, std::string> spellings;  // identity -> the first key text
  auto set = [&](const std::string& text, const std::string* identity, Json value) {
    if (identity == nullptr) return combined.set(text, std::move(value));
    combined.set(spellings.emplace(*identity, text).first->second, std::move(value));
  };
  for (std::size_t i = 0; i < mapping.merged.size(); ++i) {
    const auto& keys = mapping.merged_identities[i];
    for (auto& [key, value] : mapping.merged[i].get_ref<Json::object_t&>()) set(key, identity_of(keys, key), std::move(value));
  }
  const auto own_keys = texts_to_identities(mapping.spellings);
  Json own = mapping.members.take();
  for (auto& [key, value] : own.get_ref<Json::object_t&>()) set(key, identity_of(own_keys, key), std::move(value));
  identities.keys = texts_to_identities(spellings);
  return combined.take();
}

// ---------------------------------------------------------------------------
// Parsing entry points.

// Calls on_document with each document's Json. Throws SyntaxError for what
// libyaml refuses.
template <class OnDocument>
void parse_events(std::string_view text, const YamlLoadOptions& options, OnDocument& on_document) {
  EventParser parser(text);
  TabCheck tabs(text);
  std::size_t aliases = 0;
  std::size_t bytes = 0;
  DocumentBuilder builder(options, aliases, bytes);
  for (;;) {
    const yaml_event_t& event = parser.next();
    tabs.event(event);
    if (event.type == YAML_STREAM_END_EVENT) return;
    if (builder.event(event)) on_document(std::move(builder.root()));
  }
}

// The text must have passed check_input.
template <class OnDocument>
void parse_stream(std::string_view text, const YamlLoadOptions& options, OnDocument on_document) {
  std::string mended;
  std::string_view source = text;
  // A mend lies in the document the scanner stopped in, so the documents
  // before it read the same again: each is delivered only the first time.
  std::size_t delivered = 0;
  for (int attempt = 0;; ++attempt) {
    std::size_t read = 0;
    auto deliver_new = [&](Json value) {
      if (read++ < delivered) return;
      ++delivered;
      on_document(std::move(value));
    };
    try {
      parse_events(source, options, deliver_new);
      return;
    } catch (const SyntaxError& error) {
      if (attempt == 0) mended.assign(text);
      if (attempt >= kMaxMends || !mend(mended, error)) throw YamlError(error.message);
      source = mended;
    }
  }
}


// ---------------------------------------------------------------------------
// Reading a large document in parts.
//
// Large documents are mostly one long block sequence at the margin: the whole
// document, or the value of its last key ("rules:\n- ...\n- ..."). Such a text
// is cut before items of that sequence ("- " at the start of a line), each part
// is read on a thread of its own, and the first part's builder takes the items
// in text order; the keys after the sequence are then read into that builder.
// A part read alone gives the events the whole text gives there: where a part
// ends, a quoted scalar or flow collection left open makes the part fail, and
// block and plain scalars inside a collection cannot go on into the first
// column. Anything else (a part that does not end inside that sequence, an
// alias to another part's anchor, an anchor given twice, a mend needed) sends
// the text to the one-pass reader, which gives the answer and the messages.

constexpr std::size_t kMaxPartReaders = 8;
// Read before the last part when the sequence is a key's value, so that the
// part is read where the whole text has it: inside a mapping's value.
constexpr std::string_view kKeyPrefix = "x:\n";

struct NotInParts {};

// An item line: "- ", or "-" ending the line, at a line's start.
bool is_item_line(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '-' || (at > 0 && text[at - 1] != '\n')) return false;
  return at + 1 == text.size() || text[at + 1] == ' ' || text[at + 1] == '\n' || text[at + 1] == '\r';
}

// The start of the first item line after `from`, or npos.
std::size_t item_line_after(std::string_view text, std::size_t from) {
  for (std::size_t at = from; (at = text.find("\n-", at)) != text.npos; ++at) {
    if (is_item_line(text, at + 1)) return at + 1;
  }
  return text.npos;
}

// Where the parts begin, and the text's end.
std::vector<std::size_t> part_starts(std::string_view text, std::size_t part_bytes) {
  const std::size_t cores = usable_cpus();
  const std::size_t readers = std::min({kMaxPartReaders, cores, text.size() / std::max<std::size_t>(part_bytes, 1)});
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < readers; ++i) {
    const std::size_t at = item_line_after(text, std::max(starts.back(), text.size() / readers * i));
    if (at == text.npos) break;
    starts.push_back(at);
  }
  starts.push_back(text.size());
  return starts;
}

// Whether the document starts with an item line (the sequence is the document)
// rather than a key; what the first part finds must agree.
bool starts_with_item(std::string_view text) {
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {  // past blank and comment lines and a bare "---"
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    const std::size_t content = line.find_first_not_of(" \r");
    const bool skipped = content == line.npos || line[content] == '#' || line == "---" || line == "---\r";
    if (!skipped || end == text.size()) break;
    at = end + 1;
  }
  return is_item_line(text.substr(at), 0);
}

void expect_event(EventParser& parser, TabCheck& tabs, yaml_event_type_t type) {
  const yaml_event_t& event = parser.next();
  tabs.event(event);
  if (event.type != type) throw NotInParts{};
  if (type == YAML_DOCUMENT_END_EVENT && event.data.document_end.implicit == 0) throw NotInParts{};
}

yaml_event_t bare_event(yaml_event_type_t type) {
  yaml_event_t event{};
  event.type = type;
  return event;
}

// Feeds the first part to the builder, but for the events that close the
// sequence and what holds it at the part's end.
void read_first_part(std::string_view part, std::size_t depth, DocumentBuilder& builder) {
  check_input(part);
  EventParser parser(part);
  TabCheck tabs(part);
  bool held_end = false;  // a sequence end, fed unless the part ends with it
  for (;;) {
    const yaml_event_t& event = parser.next();
    tabs.event(event);
    if (held_end) {
      if (depth == 2 && event.type == YAML_MAPPING_END_EVENT) break;
      if (depth == 1 && event.type == YAML_DOCUMENT_END_EVENT) {
        if (event.data.document_end.implicit == 0) throw NotInParts{};  // a document ends at the cut
        break;
      }
      builder.event(bare_event(YAML_SEQUENCE_END_EVENT));
      held_end = false;
    }
    if (event.type == YAML_SEQUENCE_END_EVENT && builder.depth() == depth && builder.in_margin_sequence()) {
      held_end = true;
    } else if (event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT) {
      throw NotInParts{};
    } else {
      builder.event(event);
    }
  }
  if (depth == 2) expect_event(parser, tabs, YAML_DOCUMENT_END_EVENT);
  expect_event(parser, tabs, YAML_STREAM_END_EVENT);
}

// What a part after the first holds: its items, and, when the sequence is a
// key's value and this is the last part, where the keys after it begin.
struct Part {
  Json::array_t items;
  Weight weight;
  std::size_t aliases = 0;
  std::size_t bytes = 0;
  std::vector<std::string> anchors;
  std::size_t tail = 0;  // in the part's text
};

// Reads items until the sequence ends; answers the event that ended it.
const yaml_event_t& read_items(EventParser& parser, TabCheck& tabs, std::size_t depth, DocumentBuilder& builder) {
  for (;;) {
    const yaml_event_t& event = parser.next();
    tabs.event(event);
    if (event.type == YAML_SEQUENCE_END_EVENT && builder.depth() == depth) {
      if (!builder.in_margin_sequence()) throw NotInParts{};
      return event;
    }
    if (event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT) throw NotInParts{};
    builder.event(event);
  }
}

// A part read as a sequence of its own, `depth - 1` collections deep in the document.
void read_part(std::string_view part, std::size_t depth, const YamlLoadOptions& options, Part& out) {
  check_input(part);
  EventParser parser(part);
  TabCheck tabs(part);
  DocumentBuilder builder(options, out.aliases, out.bytes, depth - 1);
  read_items(parser, tabs, 1, builder);
  out.items = builder.take_items(out.weight);
  expect_event(parser, tabs, YAML_DOCUMENT_END_EVENT);
  expect_event(parser, tabs, YAML_STREAM_END_EVENT);
  out.anchors = builder.anchor_names();
}

// The last part of a key's sequence, read as a key's value; the keys after
// the sequence are left for the first part's builder.
void read_last_part(std::string_view part, const YamlLoadOptions& options, Part& out) {
  check_input(part);
  std::string source;
  source.reserve(kKeyPrefix.size() + part.size());
  source.append(kKeyPrefix).append(part);
  EventParser parser(source);
  TabCheck tabs(source);
  DocumentBuilder builder(options, out.aliases, out.bytes);
  const yaml_event_t& end = read_items(parser, tabs, 2, builder);
  out.tail = ByteOffsets(source).at(end.start_mark.index) - kKeyPrefix.size();
  out.items = builder.take_items(out.weight);
  out.anchors = builder.anchor_names();
}

// The keys after a key's sequence, read as a mapping of their own into the
// builder, which holds the document's mapping open.
void read_tail(std::string_view tail, DocumentBuilder& builder) {
  EventParser parser(tail);
  TabCheck tabs(tail);
  expect_event(parser, tabs, YAML_STREAM_START_EVENT);
  const yaml_event_t& first = parser.next();
  tabs.event(first);
  if (first.type == YAML_STREAM_END_EVENT) {  // nothing after the sequence
    builder.event(bare_event(YAML_MAPPING_END_EVENT));
    builder.event(bare_event(YAML_DOCUMENT_END_EVENT));
    return;
  }
  if (first.type != YAML_DOCUMENT_START_EVENT || first.data.document_start.implicit == 0) throw NotInParts{};
  const yaml_event_t& mapping = parser.next();
  tabs.event(mapping);
  // The tail must open with a key, or it is not the same mapping going on.
  if (mapping.type != YAML_MAPPING_START_EVENT || mapping.start_mark.index != 0 ||
      mapping.data.mapping_start.style != YAML_BLOCK_MAPPING_STYLE || mapping.data.mapping_start.anchor != nullptr ||
      mapping.data.mapping_start.tag != nullptr) {
    throw NotInParts{};
  }
  for (;;) {
    const yaml_event_t& event = parser.next();
    tabs.event(event);
    if (builder.event(event)) break;
  }
  expect_event(parser, tabs, YAML_STREAM_END_EVENT);
}

std::optional<Json> load_in_parts(std::string_view text, const YamlLoadOptions& options) {
  const std::vector<std::size_t> starts = part_starts(text, options.parts_from_bytes / 4);
  const std::size_t count = starts.size() - 1;
  if (count < 2) return std::nullopt;
  const std::size_t depth = starts_with_item(text) ? 1 : 2;
  auto part_text = [&](std::size_t k) { return text.substr(starts[k], starts[k + 1] - starts[k]); };
  // Each part may expand aliases for its share of the budget, so that the parts
  // together never hold more than one reading may; a part that needs more
  // leaves the text to the one-pass reader.
  YamlLoadOptions share = options;
  share.max_alias_expansions = options.max_alias_expansions / count;
  share.max_alias_bytes = options.max_alias_bytes / count;

  std::vector<Part> parts(count);
  std::vector<char> read(count, 0);
  auto read_one = [&](std::size_t k) {
    try {
      if (k + 1 == count && depth == 2) {
        read_last_part(part_text(k), share, parts[k]);
      } else {
        read_part(part_text(k), depth, share, parts[k]);
      }
      read[k] = 1;
    } catch (...) {  // the one-pass reader decides
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < count; ++k) {
    try {
      threads.emplace_back(read_one, k);
    } catch (const std::system_error&) {
      read_one(k);  // out of threads: this one is read here
    }
  }
  std::size_t aliases = 0;
  std::size_t bytes = 0;
  DocumentBuilder builder(share, aliases, bytes);
  bool first_read = false;
  try {
    read_first_part(part_text(0), depth, builder);
    first_read = true;
  } catch (...) {
  }
  for (std::thread& thread : threads) thread.join();
  if (!first_read || std::find(read.begin() + 1, read.end(), 0) != read.end()) return std::nullopt;

  try {
    for (std::size_t k = 1; k < count; ++k) builder.add_items(std::move(parts[k].items), parts[k].weight);
    builder.event(bare_event(YAML_SEQUENCE_END_EVENT));
    if (depth == 2) {
      read_tail(text.substr(starts[count - 1] + parts[count - 1].tail), builder);
    } else {
      builder.event(bare_event(YAML_DOCUMENT_END_EVENT));
    }
  } catch (...) {
    return std::nullopt;
  }

  // Anchor names belong to the whole document: one given twice is refused there.
  std::unordered_set<std::string> anchors;
  for (const std::string& name : builder.anchor_names()) anchors.insert(name);
  for (std::size_t k = 1; k < count; ++k) {
    for (const std::string& name : parts[k].anchors) {
      if (!anchors.insert(name).second) return std::nullopt;
    }
  }
  return std::move(builder.root());
}

}  // namespace

Json yaml_load(std::string_view text, const YamlLoadOptions& options) {
  // Each part checks its own characters (parts begin at line starts, so no
  // character is cut); a part that fails leaves the message to the one pass.
  if (text.size() >= options.parts_from_bytes) {
    if (std::optional<Json> value = load_in_parts(text, options)) return std::move(*value);
  }
  check_input(text);
  std::optional<Json> document;
  parse_stream(text, options, [&](Json value) {
    if (document) throw YamlError("expected a single document in the stream");
    document = std::move(value);
  });
  return document ? std::move(*document) : Json();
}

std::vector<Json> yaml_load_all(std::string_view text, const YamlLoadOptions& options) {
  std::vector<Json> documents;
  check_input(text);
  parse_stream(text, options, [&](Json value) { documents.push_back(std::move(value)); });
  return documents;
}

// ---------------------------------------------------------------------------
// Emitting (PyYAML's Emitter driven by the SafeRepresenter's events).

namespace {

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(char32_t c) { return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c); }

struct ScalarAnalysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

struct ScalarFeatures {
  bool block_indicators = false;
  bool flow_indicators = false;
  bool line_breaks = false;
  bool special_characters = false;
  bool leading_space = false;
  bool leading_break = false;
  bool trailing_space = false;
  bool trailing_break = false;
  bool break_space = false;
  bool space_break = false;
};

bool is_printable_unicode(char32_t c) {
  return (c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
          (c >= 0x10000 && c < 0x10FFFF)) &&
         c != 0xFEFF;
}

void note_indicators(std::u32string_view s, std::size_t index, bool preceded_by_ws,
                     bool followed_by_ws, ScalarFeatures& f) {
  char32_t ch = s[index];
  auto in = [ch](std::u32string_view set) { return set.find(ch) != std::u32string_view::npos; };
  if (index == 0) {
    if (in(U"#,[]{}&*!|>'\"%@`")) f.flow_indicators = f.block_indicators = true;
    if (in(U"?:")) {
      f.flow_indicators = true;
      if (followed_by_ws) f.block_indicators = true;
    }
    if (ch == U'-' && followed_by_ws) f.flow_indicators = f.block_indicators = true;
    return;
  }
  if (in(U",?[]{}")) f.flow_indicators = true;
  if (ch == U':') {
    f.flow_indicators = true;
    if (followed_by_ws) f.block_indicators = true;
  }
  if (ch == U'#' && preceded_by_ws) f.flow_indicators = f.block_indicators = true;
}

void note_whitespace(std::u32string_view s, std::size_t index, bool& previous_space,
                     bool& previous_break, ScalarFeatures& f) {
  char32_t ch = s[index];
  bool first = index == 0;
  bool last = index + 1 == s.size();
  if (ch == U' ') {
    f.leading_space |= first;
    f.trailing_space |= last;
    f.break_space |= previous_break;
    previous_space = true;
    previous_break = false;
  } else if (is_break(ch)) {
    f.leading_break |= first;
    f.trailing_break |= last;
    f.space_break |= previous_space;
    previous_space = false;
    previous_break = true;
  } else {
    previous_space = previous_break = false;
  }
}

ScalarFeatures scalar_features(std::u32string_view s, bool allow_unicode) {
  ScalarFeatures f;
  if (s.starts_with(U"---") || s.starts_with(U"...")) f.block_indicators = f.flow_indicators = true;
  bool preceded_by_ws = true;
  bool followed_by_ws = s.size() == 1 || is_blank_or_end(s[1]);
  bool previous_space = false;
  bool previous_break = false;
  for (std::size_t index = 0; index < s.size(); ++index) {
    char32_t ch = s[index];
    note_indicators(s, index, preceded_by_ws, followed_by_ws, f);
    if (is_break(ch)) f.line_breaks = true;
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
      if (!is_printable_unicode(ch) || !allow_unicode) f.special_characters = true;
    }
    note_whitespace(s, index, previous_space, previous_break, f);
    preceded_by_ws = is_blank_or_end(ch);
    followed_by_ws = index + 2 >= s.size() || is_blank_or_end(s[index + 2]);
  }
  return f;
}

ScalarAnalysis analyze_scalar(std::u32string_view s, bool allow_unicode) {
  ScalarAnalysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    return a;
  }
  ScalarFeatures f = scalar_features(s, allow_unicode);
  a.multiline = f.line_breaks;
  if (f.leading_space || f.leading_break || f.trailing_space || f.trailing_break) {
    a.allow_flow_plain = a.allow_block_plain = false;
  }
  if (f.break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (f.space_break || f.special_characters) {
    a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  }
  if (f.line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (f.flow_indicators) a.allow_flow_plain = false;
  if (f.block_indicators) a.allow_block_plain = false;
  return a;
}

enum class ScalarStyle { plain, single_quoted, double_quoted };

struct Scalar {
  std::u32string text;
  bool implicit_plain = true;  // reads back as its own type when written plain
};

std::u32string decode_text(const std::string& text) {
  if (!is_valid_utf8(text)) throw YamlError("text to dump is not valid UTF-8");
  return to_u32(text);
}

Scalar text_scalar(const std::string& text) {
  return {decode_text(text), implicit_type(text) == ScalarType::text};
}

std::u32string ascii_u32(std::string_view s) { return std::u32string(s.begin(), s.end()); }

std::string represent_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string text = float_repr(value);
  auto e = text.find('e');
  if (text.find('.') == std::string::npos && e != std::string::npos) text.replace(e, 1, ".0e");
  return text;
}

Scalar json_scalar(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return text_scalar(value.get_ref<const std::string&>());
    case Json::value_t::null:
      return {U"null"};
    case Json::value_t::boolean:
      return {value.get<bool>() ? U"true" : U"false"};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return {ascii_u32(value.dump())};
    case Json::value_t::number_float:
      return {ascii_u32(represent_float(value.get<double>()))};
    default:
      throw YamlError("cannot represent this value in YAML");
  }
}

std::string escape_for_double_quotes(char32_t c) {
  static const std::unordered_map<char32_t, char> named = {
      {0, '0'},    {0x07, 'a'}, {0x08, 'b'},   {0x09, 't'},   {0x0A, 'n'},
      {0x0B, 'v'}, {0x0C, 'f'}, {0x0D, 'r'},   {0x1B, 'e'},   {U'"', '"'},
      {U'\\', '\\'}, {0x85, 'N'}, {0xA0, '_'}, {0x2028, 'L'}, {0x2029, 'P'}};
  if (auto found = named.find(c); found != named.end()) return std::string{'\\', found->second};
  char buffer[12];
  const char* format = c <= 0xFF ? "\\x%02X" : c <= 0xFFFF ? "\\u%04X" : "\\U%08X";
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(c));
  return buffer;
}

class Emitter {
 public:
  explicit Emitter(const YamlDumpOptions& options)
      : sort_keys_(options.sort_keys),
        allow_unicode_(options.allow_unicode),
        flow_style_(options.default_flow_style),
        explicit_start_(options.explicit_start) {
    if (options.indent > 1 && options.indent < 10) best_indent_ = options.indent;
    if (options.width > best_indent_ * 2) best_width_ = options.width;
  }

  std::string run(const Json& value);

 private:
  struct Context {
    bool root = false;
    bool mapping = false;
    bool simple_key = false;
  };
  using Items = std::vector<std::pair<const std::string*, const Json*>>;

  void node(const Json& value, Context context, int depth);
  void scalar(const Scalar& value, Context context);
  void block_sequence(const Json& list, Context context, int depth);
  void block_mapping(const Json& object, int depth);
  void flow_sequence(const Json& list, int depth);
  void flow_mapping(const Json& object, int depth);
  void mapping_key(const std::string& key, bool block);
  Items items(const Json& object) const;
  bool is_simple_key(const Scalar& key) const;
  ScalarStyle choose_style(const ScalarAnalysis& analysis, bool implicit_plain, Context context) const;

  void increase_indent(bool flow, bool indentless);
  void pop_indent();
  void write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false);
  void write_indent();
  void write_line_break(char32_t line_break = U'\n');
  void write_text(std::u32string_view text);
  void write_plain(std::u32string_view text, bool split, bool root);
  void write_single_quoted(std::u32string_view text, bool split);
  void write_folding(std::u32string_view text, bool split, bool quoted);
  void write_double_quoted(std::u32string_view text, bool split);
  void write_breaks(std::u32string_view text, std::ptrdiff_t start, std::ptrdiff_t end);

  bool sort_keys_;
  bool allow_unicode_;
  bool flow_style_;
  bool explicit_start_;
  int best_indent_ = 2;
  int best_width_ = 80;

  std::string out_;
  std::vector<int> indents_;
  int indent_ = -1;  // none yet
  int flow_level_ = 0;
  std::ptrdiff_t column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
};

std::string Emitter::run(const Json& value) {
  if (explicit_start_) {
    write_indent();
    write_indicator("---", true);
  }
  node(value, Context{.root = true}, 0);
  write_indent();
  if (open_ended_) {
    write_indicator("...", true);
    write_indent();
  }
  return std::move(out_);
}

void Emitter::node(const Json& value, Context context, int depth) {
  if (depth > kMaxDepth) throw YamlError("the value is nested too deeply to dump");
  bool flow = flow_level_ > 0 || flow_style_ || value.empty();
  if (value.is_object()) {
    flow ? flow_mapping(value, depth) : block_mapping(value, depth);
  } else if (value.is_array()) {
    flow ? flow_sequence(value, depth) : block_sequence(value, context, depth);
  } else {
    scalar(json_scalar(value), context);
  }
}

ScalarStyle Emitter::choose_style(const ScalarAnalysis& a, bool implicit_plain, Context context) const {
  bool plain_allowed = flow_level_ > 0 ? a.allow_flow_plain : a.allow_block_plain;
  if (implicit_plain && plain_allowed && !(context.simple_key && (a.empty || a.multiline))) {
    return ScalarStyle::plain;
  }
  if (a.allow_single_quoted && !(context.simple_key && a.multiline)) return ScalarStyle::single_quoted;
  return ScalarStyle::double_quoted;
}

void Emitter::scalar(const Scalar& value, Context context) {
  ScalarStyle style = choose_style(analyze_scalar(value.text, allow_unicode_), value.implicit_plain, context);
  increase_indent(true, false);
  bool split = !context.simple_key;
  if (style == ScalarStyle::plain) {
    write_plain(value.text, split, context.root);
  } else if (style == ScalarStyle::single_quoted) {
    write_single_quoted(value.text, split);
  } else {
    write_double_quoted(value.text, split);
  }
  pop_indent();
}

Emitter::Items Emitter::items(const Json& object) const {
  Items result;
  for (const auto& [key, value] : object.items()) result.emplace_back(&key, &value);
  if (sort_keys_) {
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  return result;
}

// The emitter's check_simple_key: the "!!str" tag it would prepare counts
// towards the 128-character limit.
bool Emitter::is_simple_key(const Scalar& key) const {
  ScalarAnalysis a = analyze_scalar(key.text, allow_unicode_);
  return key.text.size() + 5 < 128 && !a.empty && !a.multiline;
}

void Emitter::mapping_key(const std::string& key, bool block) {
  Scalar scalar_key = text_scalar(key);
  if (is_simple_key(scalar_key)) {
    scalar(scalar_key, Context{.mapping = true, .simple_key = true});
    write_indicator(":", false);
    return;
  }
  write_indicator("?", true, false, block);
  scalar(scalar_key, Context{.mapping = true});
  if (block) {
    write_indent();
  } else if (column_ > best_width_) {
    write_indent();
  }
  write_indicator(":", true, false, block);
}

void Emitter::block_mapping(const Json& object, int depth) {
  increase_indent(false, false);
  for (const auto& [key, value] : items(object)) {
    write_indent();
    mapping_key(*key, true);
    node(*value, Context{.mapping = true}, depth + 1);
  }
  pop_indent();
}

void Emitter::block_sequence(const Json& list, Context context, int depth) {
  increase_indent(false, context.mapping && !indention_);
  for (const Json& item : list) {
    write_indent();
    write_indicator("-", true, false, true);
    node(item, Context{}, depth + 1);
  }
  pop_indent();
}

void Emitter::flow_sequence(const Json& list, int depth) {
  write_indicator("[", true, true);
  ++flow_level_;
  increase_indent(true, false);
  bool first = true;
  for (const Json& item : list) {
    if (!first) write_indicator(",", false);
    if (column_ > best_width_) write_indent();
    node(item, Context{}, depth + 1);
    first = false;
  }
  pop_indent();
  --flow_level_;
  write_indicator("]", false);
}

void Emitter::flow_mapping(const Json& object, int depth) {
  write_indicator("{", true, true);
  ++flow_level_;
  increase_indent(true, false);
  bool first = true;
  for (const auto& [key, value] : items(object)) {
    if (!first) write_indicator(",", false);
    if (column_ > best_width_) write_indent();
    mapping_key(*key, false);
    node(*value, Context{.mapping = true}, depth + 1);
    first = false;
  }
  pop_indent();
  --flow_level_;
  write_indicator("}", false);
}

void Emitter::increase_indent(bool flow, bool indentless) {
  indents_.push_back(indent_);
  if (indent_ < 0) {
    indent_ = flow ? best_indent_ : 0;
  } else if (!indentless) {
    indent_ += best_indent_;
  }
}

void Emitter::pop_indent() {
  indent_ = indents_.back();
  indents_.pop_back();
}

void Emitter::write_indicator(std::string_view indicator, bool need_whitespace, bool whitespace,
                              bool indention) {
  if (!whitespace_ && need_whitespace) {
    out_ += ' ';
    ++column_;
  }
  out_ += indicator;
  column_ += static_cast<std::ptrdiff_t>(indicator.size());
  whitespace_ = whitespace;
  indention_ = indention_ && indention;
  open_ended_ = false;
}

void Emitter::write_indent() {
  std::ptrdiff_t indent = std::max(indent_, 0);
  if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
  if (column_ < indent) {
    whitespace_ = true;
    out_.append(static_cast<std::size_t>(indent - column_), ' ');
    column_ = indent;
  }
}

void Emitter::write_line_break(char32_t line_break) {
  whitespace_ = true;
  indention_ = true;
  column_ = 0;
  append_utf8(out_, line_break);
}

void Emitter::write_text(std::u32string_view text) {
  for (char32_t c : text) append_utf8(out_, c);
  column_ += static_cast<std::ptrdiff_t>(text.size());
}

// A run of breaks inside a quoted or plain scalar: a leading LF is doubled,
// because a single break would fold into a space on reading.
void Emitter::write_breaks(std::u32string_view text, std::ptrdiff_t start, std::ptrdiff_t end) {
  if (text[start] == U'\n') write_line_break();
  for (std::ptrdiff_t k = start; k < end; ++k) write_line_break(text[k]);
  write_indent();
}

void Emitter::write_plain(std::u32string_view text, bool split, bool root) {
  if (root) open_ended_ = true;
  if (text.empty()) return;
  if (!whitespace_) write_text(U" ");
  whitespace_ = indention_ = false;
  write_folding(text, split, false);
}

void Emitter::write_single_quoted(std::u32string_view text, bool split) {
  write_indicator("'", true);
  write_folding(text, split, true);
  write_indicator("'", false);
}

// The body of a plain or single-quoted scalar: a lone space past the width
// becomes a line break (in quotes not at either end), runs of breaks are written
// by write_breaks, and quotes double inside single quotes.
void Emitter::write_folding(std::u32string_view text, bool split, bool quoted) {
  bool spaces = false;
  bool breaks = false;
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(text.size());
  std::ptrdiff_t start = 0;
  for (std::ptrdiff_t end = 0; end <= n; ++end) {
    bool at_end = end == n;
    char32_t ch = at_end ? 0 : text[end];
    if (spaces) {
      if (at_end || ch != U' ') {
        bool inner = !quoted || (start != 0 && end != n);
        if (start + 1 == end && column_ > best_width_ && split && inner) {
          write_indent();
          if (!quoted) whitespace_ = indention_ = false;
        } else {
          write_text(text.substr(start, end - start));
        }
        start = end;
      }
    } else if (breaks) {
      if (at_end || !is_break(ch)) {
        write_breaks(text, start, end);
        if (!quoted) whitespace_ = indention_ = false;
        start = end;
      }
    } else if ((at_end || ch == U' ' || is_break(ch) || (quoted && ch == U'\'')) && start < end) {
      write_text(text.substr(start, end - start));
      start = end;
    }
    if (at_end) break;
    if (quoted && ch == U'\'') {
      write_text(U"''");
      start = end + 1;
    }
    spaces = ch == U' ';
    breaks = is_break(ch);
  }
}

bool needs_escape(char32_t c, bool allow_unicode) {
  if (c == U'"' || c == U'\\' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
  if (c >= 0x20 && c <= 0x7E) return false;
  return !(allow_unicode && ((c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)));
}

void Emitter::write_double_quoted(std::u32string_view text, bool split) {
  write_indicator("\"", true);
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(text.size());
  std::ptrdiff_t start = 0;
  for (std::ptrdiff_t end = 0; end <= n; ++end) {
    bool at_end = end == n;
    char32_t ch = at_end ? 0 : text[end];
    if (at_end || needs_escape(ch, allow_unicode_)) {
      if (start < end) {
        write_text(text.substr(start, end - start));
        start = end;
      }
      if (!at_end) {
        std::string escape = escape_for_double_quotes(ch);
        out_ += escape;
        column_ += static_cast<std::ptrdiff_t>(escape.size());
        start = end + 1;
      }
    }
    bool fold_here = 0 < end && end < n - 1 && (ch == U' ' || start >= end) &&
                     column_ + (end - start) > best_width_ && split;
    if (fold_here) {
      if (start < end) {
        write_text(text.substr(start, end - start));
        start = end;
      }
      write_text(U"\\");
      write_indent();
      whitespace_ = indention_ = false;
      if (text[start] == U' ') write_text(U"\\");
    }
  }
  write_indicator("\"", false);
}

}  // namespace

std::string yaml_dump(const Json& value, const YamlDumpOptions& options) {
  return Emitter(options).run(value);
}

}  // namespace trelbo::core
