/*
 * Reads bracket markup such as "[bold red]text[/]" into segments of styled text, and translates
 * styles to and from their written definitions. parse_markup scans the cleaned source once,
 * gathers literal text in pending and keeps the open tags on a stack; each flush writes the
 * pending text with the base style and all open styles combined. Tags go through tag_style, which
 * remembers per thread what parse_style and style_name made of them, and the canonical name is
 * what lets a closing tag find its opening one. Text::append joins neighbours of equal style, and
 * Text::lines cuts the result at newlines.
 */
#include "core/markup.hpp"

#include "core/text.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace trelbo::core {
namespace {

// The order is part of the meaning: parse_color stores the position as the colour's index, and
// color_name looks the name up by it.
constexpr std::array<std::string_view, 16> STANDARD_COLORS = {
    "black",        "red",        "green",        "yellow",        "blue",        "magenta",
    "cyan",         "white",      "bright_black", "bright_red",    "bright_green", "bright_yellow",
    "bright_blue",  "bright_magenta", "bright_cyan", "bright_white",
};

// A few of the 256-colour names people write besides the sixteen standard ones.
struct NamedColor {
  std::string_view name;
  std::uint8_t index;
};
// These names are not kept: a parsed "grey" is written back as "color(8)", so "[grey]" may be
// closed by "[/gray]" or "[/color(8)]".
constexpr std::array<NamedColor, 14> EXTRA_COLORS = {{
    {"grey", 8},        {"gray", 8},       {"purple", 129},  {"orange1", 214},
    {"orange3", 172},   {"dark_orange", 208}, {"gold1", 220}, {"pink1", 218},
    {"grey50", 244},    {"gray50", 244},   {"grey70", 249},  {"gray70", 249},
    {"grey30", 239},    {"gray30", 239},
}};

struct NamedAttribute {
  std::string_view name;
  std::uint16_t bit;
};
// Long and short names share a bit, so "[b]" and "[/bold]" belong together.
constexpr std::array<NamedAttribute, 22> ATTRIBUTES = {{
    {"bold", ATTR_BOLD},           {"b", ATTR_BOLD},
    {"dim", ATTR_DIM},             {"d", ATTR_DIM},
    {"italic", ATTR_ITALIC},       {"i", ATTR_ITALIC},
    {"underline", ATTR_UNDERLINE}, {"u", ATTR_UNDERLINE},
    {"blink", ATTR_BLINK},         {"blink2", ATTR_BLINK2},
    {"reverse", ATTR_REVERSE},     {"r", ATTR_REVERSE},
    {"conceal", ATTR_CONCEAL},     {"c", ATTR_CONCEAL},
    {"strike", ATTR_STRIKE},       {"s", ATTR_STRIKE},
    {"underline2", ATTR_UNDERLINE2}, {"uu", ATTR_UNDERLINE2},
    {"frame", ATTR_FRAME},         {"encircle", ATTR_ENCIRCLE},
    {"overline", ATTR_OVERLINE},   {"o", ATTR_OVERLINE},
}};

// Canonical order and SGR codes of the attributes.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of white space count as one gap, so no word is empty. The words are views into text, which
// must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" stops at the x and is refused, as are an empty text
  // and a value too large for int.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Knows lower-case digits only; parse_style lowers its words before they get here.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Expects a word in lower case. A word that fits none of the forms, or has a component out of
// range, gives nullopt.
std::optional<Color> parse_color(std::string_view word) {
  Color color;
  if (word == "default") {
    color.kind = Color::Kind::default_color;
    return color;
  }
  for (std::size_t i = 0; i < STANDARD_COLORS.size(); ++i) {
    if (word == STANDARD_COLORS[i]) {
      color.kind = Color::Kind::standard;
      color.index = static_cast<std::uint8_t>(i);
      return color;
    }
  }
  for (const auto& named : EXTRA_COLORS) {
    if (word == named.name) {
      color.kind = Color::Kind::eight_bit;
      color.index = named.index;
      return color;
    }
  }
  if (word.size() == 7 && word[0] == '#') {
    int values[6];
    for (int i = 0; i < 6; ++i) {
      values[i] = hex_digit(word[1 + i]);
      if (values[i] < 0) return std::nullopt;
    }
    color.kind = Color::Kind::truecolor;
    // Two digits make a component: "#ff8000" gives 15*16+15 = 255, 8*16+0 = 128 and 0.
    color.r = static_cast<std::uint8_t>(values[0] * 16 + values[1]);
    color.g = static_cast<std::uint8_t>(values[2] * 16 + values[3]);
    color.b = static_cast<std::uint8_t>(values[4] * 16 + values[5]);
    return color;
  }
  // "color(" and ")" take 7 characters, so a longer word has something between them: "color(208)"
  // has 10, and the 3 from position 6 are the number.
  if (word.size() > 7 && word.substr(0, 6) == "color(" && word.back() == ')') {
    auto number = parse_int(word.substr(6, word.size() - 7));
    if (!number || *number < 0 || *number > 255) return std::nullopt;
    color.kind = Color::Kind::eight_bit;
    color.index = static_cast<std::uint8_t>(*number);
    return color;
  }
  if (word.size() > 5 && word.substr(0, 4) == "rgb(" && word.back() == ')') {
    std::string_view inner = word.substr(4, word.size() - 5);
    int parts[3];
    for (int i = 0; i < 3; ++i) {
      std::size_t comma = inner.find(',');
      std::string_view part = trim(i < 2 ? inner.substr(0, comma) : inner);
      // The first two parts must end at a comma and the last must hold none, so both "rgb(1,2)"
      // and "rgb(1,2,3,4)" are refused.
      if ((i < 2 && comma == std::string_view::npos) || (i == 2 && inner.find(',') != std::string_view::npos)) {
        return std::nullopt;
      }
      auto number = parse_int(part);
      if (!number || *number < 0 || *number > 255) return std::nullopt;
      parts[i] = *number;
      if (i < 2) inner.remove_prefix(comma + 1);
    }
    color.kind = Color::Kind::truecolor;
    color.r = static_cast<std::uint8_t>(parts[0]);
    color.g = static_cast<std::uint8_t>(parts[1]);
    color.b = static_cast<std::uint8_t>(parts[2]);
    return color;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> attribute_bit(std::string_view word) {
  for (const auto& attribute : ATTRIBUTES) {
    if (word == attribute.name) return attribute.bit;
  }
  return std::nullopt;
}

// Writes a form that parse_color reads back as the same colour. An unset colour gives an empty
// string, which style_name avoids by testing the kind first.
std::string color_name(const Color& color) {
  switch (color.kind) {
    case Color::Kind::none:
      return {};
    case Color::Kind::default_color:
      return "default";
    case Color::Kind::standard:
      // A standard colour's index must be below 16.
      return std::string(STANDARD_COLORS[color.index]);
    case Color::Kind::eight_bit:
      return "color(" + std::to_string(color.index) + ")";
    case Color::Kind::truecolor: {
      static constexpr char HEX[] = "0123456789abcdef";
      std::string out = "#";
      for (std::uint8_t v : {color.r, color.g, color.b}) {
        out += HEX[v >> 4];
        out += HEX[v & 15];
      }
      return out;
    }
  }
  return {};
}

// Decides which brackets can be tags at all: "[0]", "[ x]" and "[Bold]" stay text because of their
// first character.
bool is_tag_start(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

}  // namespace

// Lays over on top of this style. A colour of kind none means unset and lets the one below show,
// whereas default_color is a real choice and replaces it.
Style Style::combined(const Style& over) const {
  Style out = *this;
  if (over.fg.kind != Color::Kind::none) out.fg = over.fg;
  if (over.bg.kind != Color::Kind::none) out.bg = over.bg;
  // An attribute that over sets or clears wins over the one below. With on 3 and off 0 below, and
  // on 4 and off 1 in over, the result is on (3 & ~1) | 4 = 6 and off 1. If no bit is both on and
  // off in either style, none is in the result.
  out.on = static_cast<std::uint16_t>((on & ~over.off) | over.on);
  out.off = static_cast<std::uint16_t>((off & ~over.on) | over.off);
  if (!over.link.empty()) out.link = over.link;
  return out;
}

// One unknown word refuses the whole definition. An empty definition or "none" is valid and gives
// the empty style, which is not the same as nullopt.
std::optional<Style> parse_style(std::string_view definition) {
  const std::string lowered = ascii_lower(trim(definition));
  if (lowered.empty() || lowered == "none") return Style{};
  // Links keep their case: read the words from the original text.
  const std::string_view original = trim(definition);
  // Lowering changes neither length nor white space, so word i is the same word in both lists.
  const std::vector<std::string_view> words = split_words(lowered);
  const std::vector<std::string_view> original_words = split_words(original);
  Style style;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "on") {
      // Steps on to the colour that "on" applies to; a definition that ends in "on" is refused.
      if (++i >= words.size()) return std::nullopt;
      auto color = parse_color(words[i]);
      if (!color) return std::nullopt;
      style.bg = *color;
    } else if (word == "not") {
      if (++i >= words.size()) return std::nullopt;
      auto bit = attribute_bit(words[i]);
      if (!bit) return std::nullopt;
      // Setting one mask clears the bit in the other, so the last word wins: "bold not bold" ends
      // with bold off.
      style.off = static_cast<std::uint16_t>(style.off | *bit);
      style.on = static_cast<std::uint16_t>(style.on & ~*bit);
    } else if (word == "link") {
      if (++i >= words.size()) return std::nullopt;
      style.link = std::string(original_words[i]);
    } else if (auto bit = attribute_bit(word)) {
      style.on = static_cast<std::uint16_t>(style.on | *bit);
      style.off = static_cast<std::uint16_t>(style.off & ~*bit);
    } else if (auto color = parse_color(word)) {
      style.fg = *color;
    } else {
      return std::nullopt;
    }
  }
  return style;
}

// The order of the words is fixed whatever the order they were written in, so "red bold" and "bold
// red" get the same name and can close each other. The empty style is "none", which parse_style
// reads back.
std::string style_name(const Style& style) {
  std::vector<std::string> words;
  for (const auto& code : ATTRIBUTE_CODES) {
    if (style.on & code.bit) words.emplace_back(code.name);
  }
  for (const auto& code : ATTRIBUTE_CODES) {
    if (style.off & code.bit) words.push_back("not " + std::string(code.name));
  }
  if (style.fg.kind != Color::Kind::none) words.push_back(color_name(style.fg));
  if (style.bg.kind != Color::Kind::none) words.push_back("on " + color_name(style.bg));
  if (!style.link.empty()) words.push_back("link " + style.link);
  if (words.empty()) return "none";
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Brackets and backslashes are kept as they are here; only parse_markup gives them a meaning.
Text Text::plain(std::string_view text, const Style& style) {
  Text out;
  out.append(core::clean_text(text), style);
  return out;
}

void Text::append(std::string_view text, const Style& style) {
  if (text.empty()) return;
  if (!segments.empty() && segments.back().style == style) {
    segments.back().text.append(text);
  } else {
    segments.push_back({std::string(text), style});
  }
}

void Text::append(const Text& other) {
  // Going through the other append also joins the first new segment to the last old one when their
  // styles match.
  for (const auto& segment : other.segments) append(segment.text, segment.style);
}

std::vector<Line> Text::lines() const {
  // Starts with one empty line, so an empty text has one line, and "a\n" has two, the second
  // empty.
  std::vector<Line> out(1);
  for (const auto& segment : segments) {
    std::string_view text = segment.text;
    while (true) {
      std::size_t newline = text.find('\n');
      std::string_view piece = text.substr(0, newline);
      if (!piece.empty()) {
        Line& line = out.back();
        if (!line.empty() && line.back().style == segment.style) {
          line.back().text.append(piece);
        } else {
          line.push_back({std::string(piece), segment.style});
        }
      }
      if (newline == std::string_view::npos) break;
      out.emplace_back();
      text.remove_prefix(newline + 1);
    }
  }
  return out;
}

std::string Text::plain_text() const {
  std::string out;
  for (const auto& segment : segments) out += segment.text;
  return out;
}

namespace {

// A tag's text read as a style, with the style's canonical name.
struct TagStyle {
  // Empty when the text is no style; that answer is remembered too, and name then stays empty.
  std::optional<Style> style;
  std::string name;
};

// The same few tags open and close line after line: each text is read once per
// thread. The table is emptied should it grow past a few hundred texts.
const TagStyle& tag_style(std::string_view tag) {
  thread_local std::unordered_map<std::string, TagStyle, TextHash, std::equal_to<>> known;
  if (const auto found = known.find(tag); found != known.end()) return found->second;
  // Clearing invalidates references returned earlier, so a caller must be done with one before it
  // asks for another tag.
  if (known.size() >= 512) known.clear();
  TagStyle read{parse_style(tag), {}};
  if (read.style) read.name = style_name(*read.style);
  return known.emplace(std::string(tag), std::move(read)).first->second;
}

}  // namespace

// Tags still open at the end need no closing, and a bracket that is no valid tag comes out as
// text.
Text parse_markup(std::string_view markup, const Style& base) {
  const std::string source = core::clean_text(markup);
  const std::string_view src = source;
  struct Open {
    // The canonical style name, or "link" for a link with a target.
    std::string key;
    Style style;
  };
  std::vector<Open> stack;
  Text out;
  std::string pending;

  // Must run before every change of the stack; otherwise text read before a tag would take the
  // style that holds after it.
  auto flush = [&] {
    if (pending.empty()) return;
    Style style = base;
    for (const auto& open : stack) style = style.combined(open.style);
    out.append(pending, style);
    pending.clear();
  };

  // Answers whether tag (the text between the brackets) was taken as a tag.
  auto take_tag = [&](std::string_view tag) -> bool {
    // tag is never empty here: the scan passes only tags whose first character is_tag_start
    // accepted.
    if (tag.front() == '/') {
      std::string name = ascii_lower(trim(tag.substr(1)));
      // "[/]" closes the tag opened last; with nothing open it stays text.
      if (name.empty()) {
        if (stack.empty()) return false;
        flush();
        stack.pop_back();
        return true;
      }
      std::string key = name;
      if (name != "link") {
        if (const TagStyle& read = tag_style(name); read.style) key = read.name;
      }
      // Searches from the innermost tag outwards and removes only the match, so tags may overlap:
      // in "[bold][red]x[/bold]y" the y is still red.
      for (std::size_t i = stack.size(); i-- > 0;) {
        if (stack[i].key == key) {
          flush();
          stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
      }
      return false;
    }
    if (tag.front() == '@') return false;
    std::size_t equals = tag.find('=');
    // Only "link" may have a value. The first equals sign divides the tag, so later ones belong to
    // the target, which keeps its case.
    if (equals != std::string_view::npos) {
      if (ascii_lower(trim(tag.substr(0, equals))) != "link") return false;
      std::string_view target = trim(tag.substr(equals + 1));
      if (target.empty()) return false;
      flush();
      Style style;
      style.link = std::string(target);
      stack.push_back({"link", std::move(style)});
      return true;
    }
    const TagStyle& read = tag_style(tag);
    if (!read.style) return false;
    // read stays valid across this call because flush does not use tag_style.
    flush();
    stack.push_back({read.name, *read.style});
    return true;
  };

  std::size_t i = 0;
  const std::size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (c == '\\') {
      std::size_t j = i;
      while (j < n && src[j] == '\\') ++j;
      const std::size_t count = j - i;
      // Backslashes are escapes only before an opening bracket or at the end of the source. There
      // each pair gives one backslash, and an odd one left over makes the bracket literal: one
      // before "[b]" gives the text "[b]", two give a backslash and then the tag, three give a
      // backslash and the text "[b]".
      if (j == n || src[j] == '[') {
        pending.append(count / 2, '\\');
        if (count % 2 == 1) {
          if (j == n) {
            // At the end there is nothing to escape, so the odd backslash stands for itself.
            pending += '\\';
            i = j;
          } else {
            pending += '[';
            i = j + 1;
          }
          continue;
        }
        // Leaves the bracket unread, so that the next round can take it as a tag.
        i = j;
        continue;
      }
      pending.append(count, '\\');
      i = j;
      continue;
    }
    if (c == '[' && i + 1 < n && is_tag_start(src[i + 1])) {
      // If another opening bracket comes before the closing one, this bracket is text and the
      // inner one gets its own chance: "[a [bold]x" gives "[a " and a bold x.
      std::size_t close = src.find_first_of("[]", i + 1);
      if (close != std::string_view::npos && src[close] == ']') {
        std::string_view tag = src.substr(i + 1, close - i - 1);
        // A refused tag goes back into the text with its brackets.
        if (!take_tag(tag)) pending.append(src.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    pending += c;
    ++i;
  }
  // Writes the text after the last tag.
  flush();
  return out;
}

std::string markup_to_plain(std::string_view markup) { return parse_markup(markup).plain_text(); }

}  // namespace trelbo::core
