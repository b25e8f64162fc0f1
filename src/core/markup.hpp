#pragma once
// Console markup read: the square-bracket style tags that every human-readable line
// of the program carries ("[bold]", "[dim]", "[red]", "[bold green]", "[link=URL]",
// closers "[/bold]" and "[/]"), and the styled text built from it. Rendering it for a
// terminal (cell widths, wrapping, SGR codes) is the display's; reading it is here,
// so that a service can log a markup line as plain text.
//
// The reader is lenient on purpose: values from the platform, from files and
// from agents are pasted into markup lines, so a bracketed word that is not a
// tag, a closer with nothing to close or an unknown style is printed as the
// characters it is and never raises.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

struct Color {
  enum class Kind : std::uint8_t { none, default_color, standard, eight_bit, truecolor };
  Kind kind = Kind::none;
  std::uint8_t index = 0;  // standard: 0-15; eight_bit: 0-255
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

// Text attributes, as bits of Style::on and Style::off.
enum Attribute : std::uint16_t {
  ATTR_BOLD = 1 << 0,
  ATTR_DIM = 1 << 1,
  ATTR_ITALIC = 1 << 2,
  ATTR_UNDERLINE = 1 << 3,
  ATTR_BLINK = 1 << 4,
  ATTR_BLINK2 = 1 << 5,
  ATTR_REVERSE = 1 << 6,
  ATTR_CONCEAL = 1 << 7,
  ATTR_STRIKE = 1 << 8,
  ATTR_UNDERLINE2 = 1 << 9,
  ATTR_FRAME = 1 << 10,
  ATTR_ENCIRCLE = 1 << 11,
  ATTR_OVERLINE = 1 << 12,
};

// Each attribute's name in a style definition and its SGR code.
struct AttributeCode {
  std::uint16_t bit;
  std::string_view name;
  std::string_view sgr;
};
inline constexpr std::array<AttributeCode, 13> ATTRIBUTE_CODES = {{
    {ATTR_BOLD, "bold", "1"},         {ATTR_DIM, "dim", "2"},
    {ATTR_ITALIC, "italic", "3"},     {ATTR_UNDERLINE, "underline", "4"},
    {ATTR_BLINK, "blink", "5"},       {ATTR_BLINK2, "blink2", "6"},
    {ATTR_REVERSE, "reverse", "7"},   {ATTR_CONCEAL, "conceal", "8"},
    {ATTR_STRIKE, "strike", "9"},     {ATTR_UNDERLINE2, "underline2", "21"},
    {ATTR_FRAME, "frame", "51"},      {ATTR_ENCIRCLE, "encircle", "52"},
    {ATTR_OVERLINE, "overline", "53"},
}};

struct Style {
  Color fg;
  Color bg;
  std::uint16_t on = 0;   // attributes switched on
  std::uint16_t off = 0;  // attributes switched off ("not bold"), for layering
  std::string link;       // hyperlink target, empty for none

  bool is_null() const { return fg.kind == Color::Kind::none && bg.kind == Color::Kind::none && on == 0 && off == 0 && link.empty(); }
  // This style with `over` laid on top: over's colours, attributes and link win.
  Style combined(const Style& over) const;
  bool operator==(const Style&) const = default;
};

// Reads a style definition: attribute words (bold, dim, italic, underline,
// strike, reverse, blink, ... and their short forms b, d, i, u, s, r), "not
// <attribute>", a colour (red, bright_cyan, purple, color(N), #rrggbb,
// default), "on <colour>" for the background, "link <url>", or "none".
// Case-insensitive. Answers nothing for a definition that is not a style.
std::optional<Style> parse_style(std::string_view definition);

// The canonical text of a style; two definitions that mean the same style
// ("green bold" and "bold green") give the same text. Closing tags match
// opening tags by it.
std::string style_name(const Style& style);

struct Segment {
  std::string text;
  Style style;
};
// One screen line: no line feed inside.
using Line = std::vector<Segment>;

// Styled text; segments may hold line feeds.
struct Text {
  std::vector<Segment> segments;

  // Outside text as it is, with control characters removed; no markup read.
  static Text plain(std::string_view text, const Style& style = {});
  void append(std::string_view text, const Style& style = {});
  void append(const Text& other);
  // Split at line feeds; an empty text is one empty line.
  std::vector<Line> lines() const;
  std::string plain_text() const;
};

// Reads markup into styled text over `base`. Never throws. A backslash before
// "[" shows the bracket itself (two backslashes show one backslash and leave the
// bracket to open a tag). A "[...]" that is not a tag, a closer that closes
// nothing, and an unknown style are kept as literal text; tags still open at the
// end close there. The input is cleaned first (core::clean_text);
// outside values go in through core::escape_markup.
Text parse_markup(std::string_view markup, const Style& base = {});

// Markup removed: what a plain (undecorated) console shows.
std::string markup_to_plain(std::string_view markup);

}  // namespace trelbo::core
