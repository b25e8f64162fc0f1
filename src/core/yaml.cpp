#include "core/yaml.hpp"

#include "core/text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <limits>
#include <optional>
#include <set>
#include <streambuf>
#include <unordered_map>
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
  static const std::set<std::string_view> words = {
      "yes", "Yes", "YES", "no",    "No",    "NO",    "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  return words.count(s) > 0;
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

// An integer kept exact while it fits 64 bits; past that only its float value
// is kept, which is what the document then gets.
struct Magnitude {
  unsigned __int128 exact = 0;
  double approx = 0;
  bool overflow = false;

  // this * factor + part; exact stays below 2^71, far inside 128 bits.
  void scale_add(unsigned factor, const Magnitude& part) {
    approx = approx * factor + part.approx;
    if (overflow) return;
    overflow = part.overflow;
    exact = exact * factor + part.exact;
    overflow = overflow || exact > std::numeric_limits<std::uint64_t>::max();
  }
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
    m.scale_add(base, Magnitude{static_cast<unsigned>(d), static_cast<double>(d)});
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
// infinity or zero, not an error.
double python_float(std::string_view s, std::string_view original) {
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  bool whole = !s.empty() && end == s.data() + s.size();
  if (whole && error == std::errc::result_out_of_range) {
    bool tiny = s.find("e-") != std::string_view::npos;
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (!whole || error != std::errc()) throw YamlError("invalid float: '" + std::string(original) + "'");
  return value;
}

// beyond_64_bits: the float an integer too large for Json becomes.
Json signed_integer(const Magnitude& m, bool negative, std::optional<double> beyond_64_bits = {}) {
  constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto value = static_cast<std::uint64_t>(m.exact);
  double approx = beyond_64_bits.value_or(m.overflow ? m.approx : static_cast<double>(value));
  if (m.overflow || (negative && value > min_magnitude)) return negative ? -approx : approx;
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
  if (d.starts_with("0")) return signed_integer(parse_digits(d, 8, raw), negative);
  if (d.find(':') != std::string_view::npos) return signed_integer(parse_base60(d, raw), negative);
  Magnitude m = parse_digits(d, 10, raw);
  // Decimal digits round to the nearest float, as Python's float(int) does.
  return signed_integer(m, negative, m.overflow ? std::optional(python_float(d, raw)) : std::nullopt);
}

double construct_float(std::string_view raw) {
  std::string v = py_lower(without_underscores(raw));
  if (v.empty()) throw YamlError("invalid float: ''");
  double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') == std::string::npos) return sign * python_float(v, raw);
  std::vector<std::string> parts = py_split(v, ":");
  double total = 0;
  double base = 1;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    total += python_float(*it, raw) * base;
    base *= 60;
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

void check_input(std::string_view text) {
  if (!is_valid_utf8(text)) throw YamlError("the text is not valid UTF-8");
  if (auto at = first_unprintable(text)) {
    throw YamlError("unacceptable character at byte " + std::to_string(*at) +
                    ": special characters are not allowed");
  }
}

// yaml-cpp writes the escapes \N and \_ as the single bytes 0x85 and 0xA0 instead
// of UTF-8; everything else in a scalar is valid UTF-8, so a continuation byte
// where a character should start is one of those.
std::string repair_escapes(std::string value) {
  if (is_valid_utf8(value)) return value;
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    auto b = static_cast<unsigned char>(value[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0) {
      append_utf8(out, b);
      ++i;
      continue;
    }
    out.append(value, i, length);
    i += length;
  }
  return out;
}

// Where yaml-cpp reads a quoted scalar differently from PyYAML, the source text
// decides: yaml-cpp takes a quote left open at the end of the input as closed
// there (a truncated file would load), and it clips the line breaks folded in
// before the closing quote to one ('a<LF><LF><LF>' is "a\n\n", not "a\n").
class QuotedScalars {
 public:
  explicit QuotedScalars(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
    // yaml-cpp's marks do not count a lone CR; positions could not be trusted.
    for (std::size_t at = text_.find('\r'); at != std::string_view::npos; at = text_.find('\r', at + 1)) {
      if (at + 1 == text_.size() || text_[at + 1] != '\n') usable_ = false;
    }
  }

  // mark: where yaml-cpp saw the node start (its first property, if any);
  // value: what yaml-cpp read.
  void correct(const YAML::Mark& mark, std::string& value) {
    if (!usable_) return;
    std::size_t open = skip_properties(offset(mark));
    if (open >= text_.size() || (text_[open] != '\'' && text_[open] != '"')) return;
    bool single = text_[open] == '\'';
    auto close = single ? single_close(open + 1) : double_close(open + 1);
    if (!close) {
      throw YamlError("found unexpected end of stream while scanning a quoted scalar (line " +
                      std::to_string(mark.line + 1) + ")");
    }
    std::size_t tail = *close;
    std::size_t breaks = 0;
    while (tail > open + 1 && is_blank(text_[tail - 1])) breaks += text_[--tail] == '\n';
    if (!single && escaped(tail)) return;  // "\<LF>": no clipping case worth guessing at
    if (breaks < 2) return;
    std::size_t folded = breaks - 1;
    std::size_t kept = value.empty() ? 0 : 1;
    value.append(folded - std::min(folded, kept), '\n');
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  std::size_t offset(const YAML::Mark& mark) {
    if (line_starts_.empty()) {
      line_starts_.push_back(bom_);
      for (std::size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n') line_starts_.push_back(i + 1);
      }
    }
    auto line = static_cast<std::size_t>(std::max(mark.line, 0));
    if (line >= line_starts_.size()) return text_.size();
    return line_starts_[line] + static_cast<std::size_t>(std::max(mark.column, 0));
  }
  std::size_t skip_properties(std::size_t at) const {
    while (at < text_.size() && (text_[at] == '&' || text_[at] == '!')) {
      while (at < text_.size() && !is_blank(text_[at])) ++at;
      while (at < text_.size() && (is_blank(text_[at]) || text_[at] == '#')) {
        if (text_[at] != '#') {
          ++at;
          continue;
        }
        while (at < text_.size() && text_[at] != '\n') ++at;
      }
    }
    return at;
  }
  std::optional<std::size_t> single_close(std::size_t at) const {
    for (; at < text_.size(); ++at) {
      if (text_[at] != '\'') continue;
      if (at + 1 < text_.size() && text_[at + 1] == '\'') {
        ++at;
        continue;
      }
      return at;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> double_close(std::size_t at) const {
    for (; at < text_.size(); ++at) {
      if (text_[at] == '\\') {
        ++at;
      } else if (text_[at] == '"') {
        return at;
      }
    }
    return std::nullopt;
  }
  // Whether the character at `at` follows an unescaped backslash.
  bool escaped(std::size_t at) const {
    std::size_t backslashes = 0;
    while (at > backslashes && text_[at - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
  }

  std::string_view text_;
  std::size_t bom_ = 0;
  bool usable_ = true;
  std::vector<std::size_t> line_starts_;
};

// ---------------------------------------------------------------------------
// One document as yaml-cpp reports it: nodes in document order, aliases kept as
// references so that their expansion can be metered.

struct YamlNode {
  enum class Kind { scalar, sequence, mapping, alias };
  Kind kind = Kind::scalar;
  std::string tag;  // "?" plain, "!" quoted or block scalar, else the full tag
  std::string value;
  std::vector<std::size_t> children;  // mapping: key, value, key, value ...
  std::size_t target = 0;
  YAML::Mark mark;
};

std::string at_mark(const YAML::Mark& mark) {
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

class DocumentBuilder final : public YAML::EventHandler {
 public:
  explicit DocumentBuilder(QuotedScalars& quoted) : quoted_(quoted) {}
  const std::vector<YamlNode>& nodes() const { return nodes_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // Some malformed streams make yaml-cpp report empty documents at one place
    // without end.
    if (documents_++ > 0 && mark.pos == last_start_.pos) {
      throw YamlError("the parser made no progress" + at_mark(mark));
    }
    last_start_ = mark;
    nodes_.clear();
    open_.clear();
    anchors_.clear();
    anchor_names_.clear();
    complete_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add_scalar(mark, "?", anchor, "");
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    std::string text = repair_escapes(value);
    if (tag != "?") quoted_.correct(mark, text);
    add_scalar(mark, tag, anchor, std::move(text));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_collection(YamlNode::Kind::sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close_collection(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_collection(YamlNode::Kind::mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close_collection(); }
  void OnAnchor(const YAML::Mark& mark, const std::string& name) override {
    if (!anchor_names_.insert(name).second) {
      throw YamlError("found duplicate anchor '" + name + "'" + at_mark(mark));
    }
  }

 private:
  std::size_t add(YamlNode node, YAML::anchor_t anchor) {
    std::size_t index = nodes_.size();
    if (!open_.empty()) nodes_[open_.back()].children.push_back(index);
    nodes_.push_back(std::move(node));
    complete_.push_back(false);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    return index;
  }
  void add_scalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  std::string value) {
    YamlNode node{YamlNode::Kind::scalar, tag, std::move(value), {}, 0, mark};
    complete_[add(std::move(node), anchor)] = true;
  }
  void open_collection(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
                       YAML::anchor_t anchor) {
    open_.push_back(add(YamlNode{kind, tag, {}, {}, 0, mark}, anchor));
  }
  void close_collection() {
    complete_[open_.back()] = true;
    open_.pop_back();
  }

  QuotedScalars& quoted_;
  std::size_t documents_ = 0;
  YAML::Mark last_start_;
  std::vector<YamlNode> nodes_;
  std::vector<std::size_t> open_;
  std::vector<bool> complete_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
  std::set<std::string> anchor_names_;
};

void DocumentBuilder::OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) {
  auto found = anchors_.find(anchor);
  if (found == anchors_.end()) throw YamlError("found undefined alias" + at_mark(mark));
  // An alias inside the node it names would make an endless value.
  if (!complete_[found->second]) throw YamlError("found recursive alias" + at_mark(mark));
  YamlNode node{YamlNode::Kind::alias, {}, {}, {}, found->second, mark};
  complete_[add(std::move(node), YAML::NullAnchor)] = true;
}

// ---------------------------------------------------------------------------
// Conversion of a document to Json, with PyYAML's merge keys and key rules.

struct ExpansionBudget {
  std::size_t aliases = 0;
  std::size_t bytes = 0;
};

struct Key {
  std::string text;      // the key json.dumps would write
  std::string identity;  // equal for keys Python treats as one
};

std::string float_key_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return float_repr(value);
}

class Converter {
 public:
  Converter(const std::vector<YamlNode>& nodes, const YamlLoadOptions& options,
            ExpansionBudget& budget)
      : nodes_(nodes), options_(options), budget_(budget) {}

  Json root() { return nodes_.empty() ? Json() : value_of(0, false, 0); }

 private:
  struct Pair {
    std::size_t key;
    std::size_t value;
    bool copied;
  };

  const YamlNode& deref(std::size_t index, bool& copied);
  const YamlNode& peek(std::size_t index) const;
  void charge(const YamlNode& node, bool copied);
  Json value_of(std::size_t index, bool copied, int depth);
  Json sequence_of(const YamlNode& node, bool copied, int depth);
  Json mapping_of(const YamlNode& node, bool copied, int depth);
  Json scalar_of(const YamlNode& node) const;
  Key key_of(std::size_t index, bool copied);
  bool is_merge_key(std::size_t index) const;
  void flatten(const YamlNode& mapping, bool copied, int depth, std::vector<Pair>& out);
  void merge_from(std::size_t value_index, bool copied, int depth, std::vector<Pair>& merged);

  const std::vector<YamlNode>& nodes_;
  const YamlLoadOptions& options_;
  ExpansionBudget& budget_;
};

ScalarType scalar_type(const YamlNode& node) {
  if (node.tag == "?") return implicit_type(node.value);
  if (node.tag == "!") return ScalarType::text;
  static const std::unordered_map<std::string, ScalarType> tags = {
      {"str", ScalarType::text},         {"int", ScalarType::integer},
      {"float", ScalarType::real},       {"bool", ScalarType::boolean},
      {"null", ScalarType::null_value},  {"timestamp", ScalarType::timestamp},
      {"merge", ScalarType::merge},      {"value", ScalarType::value}};
  if (node.tag.starts_with(kTagPrefix)) {
    auto found = tags.find(node.tag.substr(kTagPrefix.size()));
    if (found != tags.end()) return found->second;
  }
  throw YamlError("could not determine a constructor for the tag '" + node.tag + "'" + at_mark(node.mark));
}

void check_collection_tag(const YamlNode& node) {
  std::string expected = std::string(kTagPrefix) + (node.kind == YamlNode::Kind::mapping ? "map" : "seq");
  if (node.tag == "?" || node.tag == "!" || node.tag == expected) return;
  throw YamlError("could not determine a constructor for the tag '" + node.tag + "'" + at_mark(node.mark));
}

const YamlNode& Converter::deref(std::size_t index, bool& copied) {
  const YamlNode* node = &nodes_[index];
  if (node->kind == YamlNode::Kind::alias) {
    if (++budget_.aliases > options_.max_alias_expansions) {
      throw YamlError("too many alias expansions" + at_mark(node->mark));
    }
    copied = true;
    node = &nodes_[node->target];
  }
  return *node;
}

const YamlNode& Converter::peek(std::size_t index) const {
  const YamlNode& node = nodes_[index];
  return node.kind == YamlNode::Kind::alias ? nodes_[node.target] : node;
}

void Converter::charge(const YamlNode& node, bool copied) {
  if (!copied) return;
  budget_.bytes += 32 + node.value.size();
  if (budget_.bytes > options_.max_alias_bytes) {
    throw YamlError("alias expansion too large" + at_mark(node.mark));
  }
}

Json Converter::value_of(std::size_t index, bool copied, int depth) {
  if (depth > kMaxDepth) throw YamlError("the document is nested too deeply" + at_mark(nodes_[index].mark));
  const YamlNode& node = deref(index, copied);
  charge(node, copied);
  switch (node.kind) {
    case YamlNode::Kind::sequence:
      return sequence_of(node, copied, depth);
    case YamlNode::Kind::mapping:
      return mapping_of(node, copied, depth);
    default:
      return scalar_of(node);
  }
}

Json Converter::scalar_of(const YamlNode& node) const {
  switch (scalar_type(node)) {
    case ScalarType::null_value:
      return nullptr;
    case ScalarType::boolean:
      return construct_bool(node.value);
    case ScalarType::integer:
      return construct_int(node.value);
    case ScalarType::real:
      return construct_float(node.value);
    case ScalarType::timestamp:
      return construct_timestamp(node.value);
    case ScalarType::text:
      return node.value;
    default:
      throw YamlError("could not determine a constructor for the tag '" + std::string(kTagPrefix) +
                      (node.value == "=" ? "value" : "merge") + "'" + at_mark(node.mark));
  }
}

Json Converter::sequence_of(const YamlNode& node, bool copied, int depth) {
  check_collection_tag(node);
  Json list = Json::array();
  for (std::size_t child : node.children) list.push_back(value_of(child, copied, depth + 1));
  return list;
}

Json Converter::mapping_of(const YamlNode& node, bool copied, int depth) {
  check_collection_tag(node);
  std::vector<Pair> pairs;
  flatten(node, copied, depth, pairs);
  Json object = Json::object();
  std::unordered_map<std::string, std::string> spelling;  // identity -> first key text
  for (const Pair& pair : pairs) {
    Key key = key_of(pair.key, pair.copied);
    const std::string& text = spelling.emplace(key.identity, key.text).first->second;
    object[text] = value_of(pair.value, pair.copied, depth + 1);
  }
  return object;
}

Key Converter::key_of(std::size_t index, bool copied) {
  const YamlNode& node = deref(index, copied);
  charge(node, copied);
  if (node.kind != YamlNode::Kind::scalar) {
    throw YamlError("while constructing a mapping: found unhashable key" + at_mark(node.mark));
  }
  ScalarType type = scalar_type(node);
  if (type == ScalarType::value || type == ScalarType::text) return {node.value, "s" + node.value};
  Json value = scalar_of(node);
  if (value.is_null()) return {"null", "n"};
  if (value.is_boolean()) return {value.get<bool>() ? "true" : "false", value.get<bool>() ? "i1" : "i0"};
  if (value.is_number_integer()) return {value.dump(), "i" + value.dump()};
  if (value.is_number_float()) {
    double d = value.get<double>();
    bool integral = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
    std::string identity = integral ? "i" + std::to_string(static_cast<long long>(d)) : "f" + float_repr(d);
    return {float_key_text(d), identity};
  }
  return {value.get<std::string>(), "t" + value.get<std::string>()};
}

bool Converter::is_merge_key(std::size_t index) const {
  const YamlNode& node = peek(index);
  return node.kind == YamlNode::Kind::scalar && scalar_type(node) == ScalarType::merge;
}

// PyYAML's flatten_mapping: the pairs of merged mappings come first (earlier
// merge sources win over later ones), then the mapping's own pairs, which win
// over everything merged.
void Converter::flatten(const YamlNode& mapping, bool copied, int depth, std::vector<Pair>& out) {
  if (depth > kMaxDepth) throw YamlError("the document is nested too deeply" + at_mark(mapping.mark));
  std::vector<Pair> merged;
  std::vector<Pair> own;
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    std::size_t key = mapping.children[i];
    std::size_t value = mapping.children[i + 1];
    if (is_merge_key(key)) {
      merge_from(value, copied, depth, merged);
    } else {
      own.push_back({key, value, copied});
    }
  }
  out.insert(out.end(), merged.begin(), merged.end());
  out.insert(out.end(), own.begin(), own.end());
}

void Converter::merge_from(std::size_t value_index, bool copied, int depth, std::vector<Pair>& merged) {
  const YamlNode& value = deref(value_index, copied);
  charge(value, copied);
  if (value.kind == YamlNode::Kind::mapping) {
    flatten(value, copied, depth + 1, merged);
    return;
  }
  if (value.kind != YamlNode::Kind::sequence) {
    throw YamlError("expected a mapping or list of mappings for merging" + at_mark(value.mark));
  }
  std::vector<std::vector<Pair>> sources;
  for (std::size_t child : value.children) {
    bool child_copied = copied;
    const YamlNode& source = deref(child, child_copied);
    charge(source, child_copied);
    if (source.kind != YamlNode::Kind::mapping) {
      throw YamlError("expected a mapping for merging" + at_mark(source.mark));
    }
    flatten(source, child_copied, depth + 1, sources.emplace_back());
  }
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    merged.insert(merged.end(), it->begin(), it->end());
  }
}

// ---------------------------------------------------------------------------
// Parsing entry points.

// Reads a string_view in place, without copying the document.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

std::string describe(const YAML::Exception& error) {
  if (error.mark.is_null()) return error.msg;
  return error.msg + at_mark(error.mark);
}

// Calls on_document with each document's Json; stops early when it answers false.
template <class OnDocument>
void parse_stream(std::string_view text, const YamlLoadOptions& options, OnDocument on_document) {
  check_input(text);
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  ExpansionBudget budget;
  QuotedScalars quoted(text);
  DocumentBuilder builder(quoted);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
      if (!on_document(Converter(builder.nodes(), options, budget).root())) return;
    }
  } catch (const YAML::Exception& error) {
    throw YamlError(describe(error));
  }
}

}  // namespace

Json yaml_load(std::string_view text, const YamlLoadOptions& options) {
  std::optional<Json> document;
  parse_stream(text, options, [&](Json value) {
    if (document) throw YamlError("expected a single document in the stream");
    document = std::move(value);
    return true;
  });
  return document ? std::move(*document) : Json();
}

std::vector<Json> yaml_load_all(std::string_view text, const YamlLoadOptions& options) {
  std::vector<Json> documents;
  parse_stream(text, options, [&](Json value) {
    documents.push_back(std::move(value));
    return true;
  });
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
