#include "display/markup.hpp"

#include "core/text.hpp"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <utility>

namespace trelbo::display {
namespace {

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
struct AttributeCode {
  std::uint16_t bit;
  std::string_view name;
  std::string_view sgr;
};
constexpr std::array<AttributeCode, 13> ATTRIBUTE_CODES = {{
    {ATTR_BOLD, "bold", "1"},         {ATTR_DIM, "dim", "2"},
    {ATTR_ITALIC, "italic", "3"},     {ATTR_UNDERLINE, "underline", "4"},
    {ATTR_BLINK, "blink", "5"},       {ATTR_BLINK2, "blink2", "6"},
    {ATTR_REVERSE, "reverse", "7"},   {ATTR_CONCEAL, "conceal", "8"},
    {ATTR_STRIKE, "strike", "9"},     {ATTR_UNDERLINE2, "underline2", "21"},
    {ATTR_FRAME, "frame", "51"},      {ATTR_ENCIRCLE, "encircle", "52"},
    {ATTR_OVERLINE, "overline", "53"},
}};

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
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
    color.r = static_cast<std::uint8_t>(values[0] * 16 + values[1]);
    color.g = static_cast<std::uint8_t>(values[2] * 16 + values[3]);
    color.b = static_cast<std::uint8_t>(values[4] * 16 + values[5]);
    return color;
  }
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

std::string color_name(const Color& color) {
  switch (color.kind) {
    case Color::Kind::none:
      return {};
    case Color::Kind::default_color:
      return "default";
    case Color::Kind::standard:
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

void append_color_sgr(std::vector<std::string>& codes, const Color& color, bool background) {
  const int base = background ? 40 : 30;
  switch (color.kind) {
    case Color::Kind::none:
      return;
    case Color::Kind::default_color:
      codes.push_back(std::to_string(base + 9));
      return;
    case Color::Kind::standard:
      codes.push_back(std::to_string(color.index < 8 ? base + color.index : base + 60 + color.index - 8));
      return;
    case Color::Kind::eight_bit:
      codes.push_back(std::to_string(base + 8) + ";5;" + std::to_string(color.index));
      return;
    case Color::Kind::truecolor:
      codes.push_back(std::to_string(base + 8) + ";2;" + std::to_string(color.r) + ";" + std::to_string(color.g) +
                      ";" + std::to_string(color.b));
      return;
  }
}

// One code point at text[i]: its byte length and terminal width.
struct Glyph {
  std::size_t length;
  int width;
};

Glyph glyph_at(std::string_view text, std::size_t i) {
  utf8proc_int32_t code_point = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
  if (n <= 0) return {1, 1};
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return {static_cast<std::size_t>(n), 0};
  return {static_cast<std::size_t>(n), utf8proc_charwidth(code_point)};
}

bool is_tag_start(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

// A flattened character of a line, for wrapping and cropping.
struct Cell {
  std::string_view bytes;
  int width;
  std::size_t segment;
  bool space;
};

std::vector<Cell> cells_of(const Line& line) {
  std::vector<Cell> cells;
  for (std::size_t s = 0; s < line.size(); ++s) {
    std::string_view text = line[s].text;
    std::size_t i = 0;
    while (i < text.size()) {
      Glyph g = glyph_at(text, i);
      cells.push_back({text.substr(i, g.length), g.width, s, text[i] == ' '});
      i += g.length;
    }
  }
  return cells;
}

Line line_of(const Line& source, const std::vector<Cell>& cells, std::size_t begin, std::size_t end) {
  Line out;
  for (std::size_t i = begin; i < end; ++i) {
    const Cell& cell = cells[i];
    if (!out.empty() && out.back().style == source[cell.segment].style) {
      out.back().text.append(cell.bytes);
    } else {
      out.push_back({std::string(cell.bytes), source[cell.segment].style});
    }
  }
  return out;
}

}  // namespace

Style Style::combined(const Style& over) const {
  Style out = *this;
  if (over.fg.kind != Color::Kind::none) out.fg = over.fg;
  if (over.bg.kind != Color::Kind::none) out.bg = over.bg;
  out.on = static_cast<std::uint16_t>((on & ~over.off) | over.on);
  out.off = static_cast<std::uint16_t>((off & ~over.on) | over.off);
  if (!over.link.empty()) out.link = over.link;
  return out;
}

std::optional<Style> parse_style(std::string_view definition) {
  const std::string lowered = ascii_lower(trim(definition));
  if (lowered.empty() || lowered == "none") return Style{};
  // Links keep their case: read the words from the original text.
  const std::string_view original = trim(definition);
  const std::vector<std::string_view> words = split_words(lowered);
  const std::vector<std::string_view> original_words = split_words(original);
  Style style;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "on") {
      if (++i >= words.size()) return std::nullopt;
      auto color = parse_color(words[i]);
      if (!color) return std::nullopt;
      style.bg = *color;
    } else if (word == "not") {
      if (++i >= words.size()) return std::nullopt;
      auto bit = attribute_bit(words[i]);
      if (!bit) return std::nullopt;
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
  for (const auto& segment : other.segments) append(segment.text, segment.style);
}

std::vector<Line> Text::lines() const {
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

Text parse_markup(std::string_view markup, const Style& base) {
  const std::string source = core::clean_text(markup);
  const std::string_view src = source;
  struct Open {
    std::string key;
    Style style;
  };
  std::vector<Open> stack;
  Text out;
  std::string pending;

  auto flush = [&] {
    if (pending.empty()) return;
    Style style = base;
    for (const auto& open : stack) style = style.combined(open.style);
    out.append(pending, style);
    pending.clear();
  };

  // Answers whether tag (the text between the brackets) was taken as a tag.
  auto take_tag = [&](std::string_view tag) -> bool {
    if (tag.front() == '/') {
      std::string name = ascii_lower(trim(tag.substr(1)));
      if (name.empty()) {
        if (stack.empty()) return false;
        flush();
        stack.pop_back();
        return true;
      }
      std::string key = name;
      if (name != "link") {
        if (auto style = parse_style(name)) key = style_name(*style);
      }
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
    auto style = parse_style(tag);
    if (!style) return false;
    flush();
    stack.push_back({style_name(*style), std::move(*style)});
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
      if (j == n || src[j] == '[') {
        pending.append(count / 2, '\\');
        if (count % 2 == 1) {
          if (j == n) {
            pending += '\\';
            i = j;
          } else {
            pending += '[';
            i = j + 1;
          }
          continue;
        }
        i = j;
        continue;
      }
      pending.append(count, '\\');
      i = j;
      continue;
    }
    if (c == '[' && i + 1 < n && is_tag_start(src[i + 1])) {
      std::size_t close = src.find_first_of("[]", i + 1);
      if (close != std::string_view::npos && src[close] == ']') {
        std::string_view tag = src.substr(i + 1, close - i - 1);
        if (!take_tag(tag)) pending.append(src.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    pending += c;
    ++i;
  }
  flush();
  return out;
}

std::string markup_to_plain(std::string_view markup) { return parse_markup(markup).plain_text(); }

int cell_width(std::string_view text) {
  int width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    Glyph g = glyph_at(text, i);
    width += g.width;
    i += g.length;
  }
  return width;
}

int cell_width(const Line& line) {
  int width = 0;
  for (const auto& segment : line) width += cell_width(segment.text);
  return width;
}

std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t length = core::py_len(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t length = core::py_len(text);
  return length >= width ? text : std::string(width - length, ' ') + text;
}

Line expand_tabs(const Line& line, int tab_size) {
  bool has_tab = false;
  for (const auto& segment : line) has_tab = has_tab || segment.text.find('\t') != std::string::npos;
  if (!has_tab) return line;
  Line out;
  int column = 0;
  for (const auto& segment : line) {
    std::string text;
    std::size_t i = 0;
    while (i < segment.text.size()) {
      if (segment.text[i] == '\t') {
        const int spaces = tab_size - column % tab_size;
        text.append(static_cast<std::size_t>(spaces), ' ');
        column += spaces;
        ++i;
        continue;
      }
      Glyph g = glyph_at(segment.text, i);
      text.append(segment.text, i, g.length);
      column += g.width;
      i += g.length;
    }
    out.push_back({std::move(text), segment.style});
  }
  return out;
}

std::vector<Line> wrap_line(const Line& line, int width) {
  if (width <= 0 || cell_width(line) <= width) return {line};
  const std::vector<Cell> cells = cells_of(line);
  std::vector<Line> out;
  // Current line: cells[begin, end) with `used` columns; spaces at a break are dropped.
  std::size_t begin = 0;
  std::size_t end = 0;
  int used = 0;
  auto emit = [&](std::size_t stop) {
    std::size_t last = stop;
    while (last > begin && cells[last - 1].space) --last;
    out.push_back(line_of(line, cells, begin, last));
  };
  std::size_t i = 0;
  const std::size_t n = cells.size();
  while (i < n) {
    // One word: leading spaces (only where the line starts), letters, trailing spaces.
    std::size_t word_start = i;
    std::size_t j = i;
    while (j < n && cells[j].space) ++j;
    while (j < n && !cells[j].space) ++j;
    std::size_t letters_end = j;
    while (j < n && cells[j].space) ++j;
    int letters_width = 0;
    for (std::size_t k = word_start; k < letters_end; ++k) letters_width += cells[k].width;
    int word_width = letters_width;
    for (std::size_t k = letters_end; k < j; ++k) word_width += cells[k].width;

    if (used > 0 && used + letters_width > width) {
      emit(end);
      begin = word_start;
      while (begin < letters_end && cells[begin].space) ++begin;
      end = begin;
      used = 0;
      word_start = begin;
      letters_width = 0;
      for (std::size_t k = word_start; k < letters_end; ++k) letters_width += cells[k].width;
      word_width = letters_width;
      for (std::size_t k = letters_end; k < j; ++k) word_width += cells[k].width;
    }
    if (letters_width > width) {
      // Fold a word wider than the line.
      for (std::size_t k = word_start; k < j; ++k) {
        if (used > 0 && used + cells[k].width > width && !cells[k].space) {
          emit(end);
          begin = k;
          end = k;
          used = 0;
        }
        end = k + 1;
        used += cells[k].width;
      }
    } else {
      end = j;
      used += word_width;
    }
    i = j;
  }
  if (end > begin || out.empty()) {
    // The last line keeps what it holds, trailing spaces included, unless they overflow.
    std::size_t last = end;
    int total = 0;
    for (std::size_t k = begin; k < last; ++k) total += cells[k].width;
    while (last > begin && cells[last - 1].space && total > width) {
      total -= cells[last - 1].width;
      --last;
    }
    out.push_back(line_of(line, cells, begin, last));
  }
  return out;
}

Line crop_line(const Line& line, int width) {
  if (cell_width(line) <= width) return line;
  if (width <= 0) return {};
  const std::vector<Cell> cells = cells_of(line);
  std::size_t end = 0;
  int used = 0;
  while (end < cells.size() && used + cells[end].width <= width - 1) {
    used += cells[end].width;
    ++end;
  }
  Line out = line_of(line, cells, 0, end);
  const Style style = end < cells.size() ? line[cells[end].segment].style : Style{};
  if (!out.empty() && out.back().style == style) {
    out.back().text += "…";
  } else {
    out.push_back({"…", style});
  }
  return out;
}

std::string render_line(const Line& line, ColorMode mode) {
  std::string out;
  for (const auto& segment : line) {
    if (mode == ColorMode::plain || segment.text.empty()) {
      out += segment.text;
      continue;
    }
    std::vector<std::string> codes;
    for (const auto& code : ATTRIBUTE_CODES) {
      if (segment.style.on & code.bit) codes.emplace_back(code.sgr);
    }
    if (mode == ColorMode::full) {
      append_color_sgr(codes, segment.style.fg, false);
      append_color_sgr(codes, segment.style.bg, true);
    }
    const std::string& link = segment.style.link;
    if (!link.empty()) out += "\x1b]8;;" + link + "\x1b\\";
    if (codes.empty()) {
      out += segment.text;
    } else {
      out += "\x1b[";
      for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ';';
        out += codes[i];
      }
      out += 'm';
      out += segment.text;
      out += "\x1b[0m";
    }
    if (!link.empty()) out += "\x1b]8;;\x1b\\";
  }
  return out;
}

}  // namespace trelbo::display
