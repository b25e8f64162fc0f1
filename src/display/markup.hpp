#pragma once
// Console markup on a terminal: cell widths, padding, tabs, word wrapping, cropping
// and SGR rendering of the styled text core/markup reads.
#include <string>
#include <string_view>
#include <vector>

#include "core/markup.hpp"

namespace trelbo::display {

// The reader's types and functions, which every rendering step here takes.
using core::ATTR_BOLD; using core::ATTR_DIM; using core::ATTR_ITALIC; using core::ATTR_UNDERLINE;
using core::ATTR_BLINK; using core::ATTR_BLINK2; using core::ATTR_REVERSE; using core::ATTR_CONCEAL;
using core::ATTR_STRIKE; using core::ATTR_UNDERLINE2; using core::ATTR_FRAME; using core::ATTR_ENCIRCLE;
using core::ATTR_OVERLINE; using core::ATTRIBUTE_CODES; using core::Attribute; using core::Color;
using core::Line; using core::markup_to_plain; using core::parse_markup; using core::parse_style;
using core::Segment; using core::Style; using core::style_name; using core::Text;


// Terminal columns taken by UTF-8 text (wide characters count 2, combining
// marks 0; an invalid byte counts 1).
int cell_width(std::string_view text);
int cell_width(const Line& line);

// `text` left-aligned (pad_right) or right-aligned (pad_left) in `width`
// characters, counted in code points; a longer text stays whole.
std::string pad_right(const std::string& text, std::size_t width);
std::string pad_left(const std::string& text, std::size_t width);

// Tabs replaced by spaces up to the next multiple of tab_size.
Line expand_tabs(const Line& line, int tab_size = 8);

// Word wrap to `width` columns: breaks between words, folds a word wider than
// the line, drops the spaces at each break. width <= 0 leaves the line whole.
std::vector<Line> wrap_line(const Line& line, int width);

// The line cut to `width` columns, with "…" as the last column when cut.
Line crop_line(const Line& line, int width);

enum class ColorMode {
  plain,     // text only: no SGR, no hyperlinks
  no_color,  // attributes and hyperlinks, colours dropped (NO_COLOR)
  full,      // attributes, colours and hyperlinks
};

// The line as bytes for the terminal: each styled segment wrapped in its SGR
// codes and a reset, links as OSC 8 hyperlinks. No line end.
std::string render_line(const Line& line, ColorMode mode);

}  // namespace trelbo::display
