/*
 * Measures, wraps, crops and renders lines made of styled segments. Widths come from decoding the
 * text one code point at a time, so wrapping and cropping count terminal columns and not bytes.
 * Both flatten a line into cells that remember their segment, choose a range of cells, and rebuild
 * styled segments from that range. Rendering is a separate last step that turns each segment into
 * text with escape sequences, which the measuring code does not expect in its input.
 */
#include "display/markup.hpp"

#include "core/text.hpp"

#include <utf8proc.h>

#include <utility>

namespace trelbo::display {
namespace {

// Appends the SGR parameters for one color, and nothing for Kind::none. Standard colors 0 to 7
// count up from 30 (background 40), and 8 upwards from 90 (background 100): foreground 1 gives 31,
// foreground 9 gives 30 + 60 + 9 - 8 = 91.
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

// An undecodable byte counts as one byte and one column, so the length is at least 1 and loops
// that advance by it always end. Control characters take no column, which is why tabs need
// expand_tabs before a line is measured.
Glyph glyph_at(std::string_view text, std::size_t i) {
  utf8proc_int32_t code_point = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
  if (n <= 0) return {1, 1};
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return {static_cast<std::size_t>(n), 0};
  return {static_cast<std::size_t>(n), utf8proc_charwidth(code_point)};
}


// A flattened character of a line, for wrapping and cropping.
struct Cell {
  // Points into the source line's text, so that line must outlive its cells.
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

// Rebuilds cells [begin, end) as segments. Neighbours of equal style are joined even when they
// came from different source segments.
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

// Length here is core::py_len, not cell_width; text already long enough is returned whole, never
// cut.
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
  // Runs on across segments, so tab stops are counted from the start of the line.
  int column = 0;
  for (const auto& segment : line) {
    std::string text;
    std::size_t i = 0;
    while (i < segment.text.size()) {
      if (segment.text[i] == '\t') {
        // Fills up to the next stop: with tab_size 8, a tab at column 2 becomes 6 spaces, and one
        // at column 8 becomes 8. tab_size must not be zero here.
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

// Breaks greedily at spaces and folds words that are too wide. At width 7, "aaa bbb ccc" gives
// "aaa bbb" and "ccc". A width of zero or less returns the line unwrapped.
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

    // Only the letters have to fit; trailing spaces may run past the edge because emit trims them.
    // In the example the second word fits as 4 + 3 = 7, although its space brings `used` to 8.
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
        // A word this wide always starts on an empty line, as the check above has just broken any
        // started one. At width 3, "abcdefgh" folds into "abc", "def", "gh". Requiring used > 0
        // lets a glyph wider than the whole line be placed instead of emitting empty lines.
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
    // At width 4, "abc" followed by three spaces totals 6 columns and loses two of them.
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
  // One column is held back for the ellipsis. A two-column glyph that does not fit is dropped
  // whole, so the result can be narrower than `width`: three such glyphs at width 4 leave one
  // glyph and the ellipsis, 3 columns.
  while (end < cells.size() && used + cells[end].width <= width - 1) {
    used += cells[end].width;
    ++end;
  }
  Line out = line_of(line, cells, 0, end);
  // The ellipsis takes the style of the first cell cut off, and joins the last kept segment when
  // the styles match.
  const Style style = end < cells.size() ? line[cells[end].segment].style : Style{};
  if (!out.empty() && out.back().style == style) {
    out.back().text += "…";
  } else {
    out.push_back({"…", style});
  }
  return out;
}

// Plain mode drops attributes, colors and links alike; colors need ColorMode::full, while
// attributes and links appear in any mode but plain. Each styled segment ends with its own reset,
// so no style leaks into the next.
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
    // Opens an OSC 8 hyperlink around the styled text; the same sequence with an empty target
    // closes it after the reset.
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
