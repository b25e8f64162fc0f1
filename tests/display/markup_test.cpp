/*
 * Checks how bracketed markup becomes styled terminal text. parse_markup builds a Text, its
 * lines() yields Lines of styled segments, and render_line, wrap_line, crop_line and expand_tabs
 * then each work on a single Line. Most tests are tables that compare the visible text from
 * markup_to_plain with an expected string and print the markup on a mismatch. The later tests
 * cover the pieces around that path: escaping and cleaning of outside text, style definitions,
 * cell widths and line layout.
 */
#include "display/markup.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace trelbo::display;
using trelbo::core::escape_markup;

// Puts the newline between lines and not after the last, so one-line cases can expect exactly the
// bytes of their segments.
std::string render(std::string_view markup, ColorMode mode) {
  std::string out;
  const std::vector<Line> lines = parse_markup(markup).lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += render_line(lines[i], mode);
  }
  return out;
}

// Both fields are C strings, so a case cannot hold an embedded NUL: the text would end there.
struct PlainCase {
  const char* markup;
  const char* plain;
};

// A closer may list its words in another order, as in [/green bold], or name nothing, as in [/]. A
// style left open runs to the end of the text.
TEST(Markup, TagsBecomeStylesAndVanishFromTheText) {
  const std::vector<PlainCase> cases = {
      {"[bold]Bold[/bold] text", "Bold text"},
      {"[dim]a[/dim] [cyan]b[/cyan] [yellow]c[/yellow]", "a b c"},
      {"[bold green]ok[/bold green]", "ok"},
      {"[bold green]ok[/green bold] after", "ok after"},
      {"[red]x[/] y", "x y"},
      {"[italic]i[/italic][underline]u[/underline]", "iu"},
      {"[bright_magenta]m[/bright_magenta]", "m"},
      {"[purple]p[/purple] [color(129)]q[/color(129)] [#ff0000]r[/#ff0000]", "p q r"},
      {"[white on blue]w[/white on blue]", "w"},
      {"[not bold]x[/not bold]", "x"},
      {"[bold]unclosed to the end", "unclosed to the end"},
      {"[link=https://trelbo.dev]trelbo.dev[/link]", "trelbo.dev"},
      {"[bold][link=https://a.io]a[/link][/bold]", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(markup_to_plain(c.markup), c.plain) << c.markup;
}

// A rejected tag stays in the text without disturbing the tags around it. In
// "[bold]a[/dim]b[/bold]" no dim is open, so [/dim] is printed, yet [/bold] still closes the bold:
// "a[/dim]b".
TEST(Markup, WhatIsNotATagStaysLiteral) {
  const std::vector<PlainCase> cases = {
      {"[my-change] sealed", "[my-change] sealed"},  // a slug, not a style
      {"[1] first", "[1] first"},                    // not a tag at all
      {"[Bold]x", "[Bold]x"},                        // tags are lower case
      {"[/bold] stray closer", "[/bold] stray closer"},
      {"[/] nothing open", "[/] nothing open"},
      {"[bold]a[/dim]b[/bold]", "a[/dim]b"},  // closes nothing that is open
      {"[link=]x", "[link=]x"},
      {"[foo=bar]x", "[foo=bar]x"},
      {"[@click]x", "[@click]x"},
      {"[blod]typo[/blod]", "[blod]typo[/blod]"},
      {"[on]x", "[on]x"},
      {"a [b [bold]c[/bold]", "a [b c"},
      {"open [ bracket", "open [ bracket"},
      {"close ] bracket", "close ] bracket"},
      {"list[0] = x", "list[0] = x"},
  };
  for (const auto& c : cases) EXPECT_EQ(markup_to_plain(c.markup), c.plain) << c.markup;
}

// C++ doubles each backslash in these literals. In the parsed text, every pair right before a
// bracket shows one backslash, and an odd one left over makes the bracket literal. So three
// backslashes and "[x]" give one backslash and "[x]".
TEST(Markup, BackslashEscapesAnOpeningBracket) {
  const std::vector<PlainCase> cases = {
      {"\\[literal]", "[literal]"},
      {"[dim]\\[API][/dim] element", "[API] element"},
      {"\\[bold]not bold\\[/bold]", "[bold]not bold[/bold]"},
      {"\\\\[bold]x[/bold]", "\\x"},       // two backslashes: one shown, the tag opens
      {"\\\\\\[x]", "\\[x]"},               // three: one shown and a literal bracket
      {"C:\\path\\file", "C:\\path\\file"},  // backslashes elsewhere are text
      {"trailing \\", "trailing \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(markup_to_plain(c.markup), c.plain) << c.markup;
}

TEST(Markup, LowerCaseWordInBracketsIsReadAsAStyleWhenItIsOne) {
  // Why outside values go through escape_markup(): "[i]" is italic, "[red]" is red.
  EXPECT_EQ(markup_to_plain("x[i]y"), "xy");
  // Only the tag vanishes; the spaces on both sides of it stay, hence two in the result.
  EXPECT_EQ(markup_to_plain("slug [red] done"), "slug  done");
  EXPECT_EQ(markup_to_plain("x" + escape_markup("[i]") + "y"), "x[i]y");
}

// Has no column for ColorMode::plain, because that output is compared with markup_to_plain
// instead.
struct AnsiCase {
  const char* markup;
  const char* full;
  const char* no_color;
};

TEST(Markup, RendersSgrAndHyperlinks) {
  // Each styled segment opens with its complete style and ends with a reset, so red inside bold is
  // written as 1;31 and not just 31. The no_color mode drops colours but keeps attributes and
  // hyperlinks, and a segment left without any style gets no sequences at all. Hex colours turn
  // into decimal: #102030 gives 16;32;48.
  const std::vector<AnsiCase> cases = {
      {"[bold]B[/bold]", "\x1b[1mB\x1b[0m", "\x1b[1mB\x1b[0m"},
      {"[dim]d[/dim] plain", "\x1b[2md\x1b[0m plain", "\x1b[2md\x1b[0m plain"},
      {"[red]r[/red]", "\x1b[31mr\x1b[0m", "r"},
      {"[bright_cyan]c[/]", "\x1b[96mc\x1b[0m", "c"},
      {"[bold green]g[/bold green]", "\x1b[1;32mg\x1b[0m", "\x1b[1mg\x1b[0m"},
      {"[bold]a[red]b[/red]c[/bold]", "\x1b[1ma\x1b[0m\x1b[1;31mb\x1b[0m\x1b[1mc\x1b[0m",
       "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m\x1b[1mc\x1b[0m"},
      {"[bold]a[not bold]b[/not bold][/bold]", "\x1b[1ma\x1b[0mb", "\x1b[1ma\x1b[0mb"},
      {"[purple]p[/]", "\x1b[38;5;129mp\x1b[0m", "p"},
      {"[#102030]t[/]", "\x1b[38;2;16;32;48mt\x1b[0m", "t"},
      {"[white on blue]w[/]", "\x1b[37;44mw\x1b[0m", "w"},
      {"[italic underline]iu[/]", "\x1b[3;4miu\x1b[0m", "\x1b[3;4miu\x1b[0m"},
      {"[link=https://x.io]x[/link]", "\x1b]8;;https://x.io\x1b\\x\x1b]8;;\x1b\\",
       "\x1b]8;;https://x.io\x1b\\x\x1b]8;;\x1b\\"},
      {"[my-change] ok", "[my-change] ok", "[my-change] ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.markup, ColorMode::full), c.full) << c.markup;
    EXPECT_EQ(render(c.markup, ColorMode::no_color), c.no_color) << c.markup;
    EXPECT_EQ(render(c.markup, ColorMode::plain), markup_to_plain(c.markup)) << c.markup;
  }
}

TEST(Markup, EscapeRoundTripsAnyText) {
  const std::vector<std::string> values = {
      "plain",        "[bold]",       "[/]",         "[/bold]",        "\\[x]",      "a\\",
      "\\",           "\\\\",         "\\\\[",       "[[]]",           "[link=https://evil.example]",
      "back\\slash",  "x[i]y",        "日本[語]",     "[red]alert[/red]", "]", "[",
  };
  for (const auto& value : values) {
    EXPECT_EQ(markup_to_plain(escape_markup(value)), value) << value;
    // Inside a styled span the value keeps its text and takes the span's style.
    const Text text = parse_markup("[bold]" + escape_markup(value) + "[/bold]");
    // A value ending in a backslash is the delicate case: unescaped, that backslash would touch
    // the closing tag and turn it into text.
    EXPECT_EQ(text.plain_text(), value) << value;
    // Compares the whole attribute set, so an extra attribute fails too. No value is empty, so the
    // text check above keeps this loop from passing on zero segments.
    for (const auto& segment : text.segments) EXPECT_EQ(segment.style.on, ATTR_BOLD) << value;
  }
  EXPECT_EQ(escape_markup("no brackets here"), "no brackets here");
  EXPECT_EQ(escape_markup("[bold]"), "\\[bold]");
}

TEST(Markup, OutsideTextLosesControlsAndEscapeSequences) {
  // Some literals are split, as in "\x07" "d", because a C++ hex escape swallows every hex digit
  // that follows it.
  const std::vector<PlainCase> cases = {
      {"a\x1b[31mred\x1b[0m b", "ared b"},                                    // CSI colour
      {"\x1b]52;c;ZXZpbA==\x07x", "x"},                                       // OSC 52 clipboard write
      {"\x1b]8;;http://evil\x1b\\click\x1b]8;;\x1b\\", "click"},              // OSC 8 link
      {"a\bb\rc\x07" "d\x7f", "abcd"},                                           // C0 and DEL
      {"tab\tand\nline", "tab\tand\nline"},                                   // kept
      {"\xc2\x9b" "31m", "31m"},                                              // C1 CSI
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},                             // invalid UTF-8
      {"[link=http://a\x1b]52;c;eA==\x07]t[/link]", "t"},                     // inside a tag
  };
  for (const auto& c : cases) EXPECT_EQ(markup_to_plain(c.markup), c.plain) << c.markup;
  // Styled rendering adds only its own sequences.
  EXPECT_EQ(render("[bold]\x1b[2Jwiped\x1b[H[/bold]", ColorMode::full), "\x1b[1mwiped\x1b[0m");
  // Text::plain removes the sequences too but reads no tags, so [bold] stays as text.
  EXPECT_EQ(Text::plain("\x1b[31mraw [bold]\x1b[0m").plain_text(), "raw [bold]");
}

TEST(Markup, ParsesStyleDefinitions) {
  // Style definitions are looser than tags: "BOLD Green" is accepted here, while [Bold] in markup
  // stays literal.
  for (const char* valid : {"bold", "b", "dim", "bold green", "green bold", "on red", "white on blue", "not bold",
                            "color(0)", "color(255)", "#a0b1c2", "rgb(1,2,3)", "link https://x.io", "none",
                            "BOLD Green", "default", "strike", "reverse"}) {
    EXPECT_TRUE(parse_style(valid).has_value()) << valid;
  }
  // One bad word rejects the whole definition, as in "bold purpleish". Palette indexes stop at
  // 255, and "not" needs an attribute after it, not a colour.
  for (const char* invalid : {"blod", "on", "not", "not red", "color(256)", "#12345", "#gg0000", "rgb(1,2)",
                              "link", "red=1", "bold purpleish"}) {
    EXPECT_FALSE(parse_style(invalid).has_value()) << invalid;
  }
  // Names come out in one fixed form whatever the input order: attributes first, short forms
  // spelled out, purple as its palette index.
  EXPECT_EQ(style_name(*parse_style("green bold")), "bold green");
  EXPECT_EQ(style_name(*parse_style("b  i")), "bold italic");
  EXPECT_EQ(style_name(*parse_style("purple on #ffffff")), "color(129) on #ffffff");
}

TEST(Markup, MeasuresTerminalCells) {
  EXPECT_EQ(cell_width("abc"), 3);
  EXPECT_EQ(cell_width("日本"), 4);
  EXPECT_EQ(cell_width("e\xcc\x81"), 1);  // e + combining acute
  // Three one-cell symbols plus two spaces.
  EXPECT_EQ(cell_width("✓ ● —"), 5);
  EXPECT_EQ(cell_width("\xff"), 1);
  EXPECT_EQ(cell_width(""), 0);
}

// Drops the styles so that tests can compare line breaks alone.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    std::string text;
    for (const auto& segment : line) text += segment.text;
    out.push_back(text);
  }
  return out;
}

TEST(Markup, WrapsAtWordsAndFoldsLongWords) {
  using Lines = std::vector<std::string>;
  auto wrap = [](std::string_view markup, int width) {
    return texts(wrap_line(parse_markup(markup).lines().front(), width));
  };
  // "the quick" takes 9 cells and " brown" would make 15, so the line breaks there and the space
  // at the break is dropped.
  EXPECT_EQ(wrap("the quick brown fox", 10), (Lines{"the quick", "brown fox"}));
  EXPECT_EQ(wrap("abcdefghijkl", 5), (Lines{"abcde", "fghij", "kl"}));
  EXPECT_EQ(wrap("go abcdefghijkl", 5), (Lines{"go", "abcde", "fghij", "kl"}));
  // The indent counts towards the width and is kept on the first line only.
  EXPECT_EQ(wrap("  [dim]indented text that wraps[/dim]", 12), (Lines{"  indented", "text that", "wraps"}));
  // Each character is two cells wide, so a third would need 6 of 5 cells and the lines stop at 4.
  EXPECT_EQ(wrap("日本語の文字", 5), (Lines{"日本", "語の", "文字"}));
  EXPECT_EQ(wrap("fits exactly", 12), (Lines{"fits exactly"}));
  // A width of 0 turns wrapping off.
  EXPECT_EQ(wrap("no width given", 0), (Lines{"no width given"}));

  // Styles stay with their characters across the break.
  const std::vector<Line> lines = wrap_line(parse_markup("[bold]bold words[/bold] plain").lines().front(), 6);
  // Must be an ASSERT, since the checks below index lines[1] and lines[2].
  ASSERT_EQ(texts(lines), (Lines{"bold", "words", "plain"}));
  EXPECT_EQ(lines[1].front().style.on, ATTR_BOLD);
  EXPECT_EQ(lines[2].front().style.on, 0);
}

TEST(Markup, CropsWithAnEllipsisAndExpandsTabs) {
  // The ellipsis uses one of the 5 cells, which leaves four letters; text that already fits is not
  // changed.
  EXPECT_EQ(texts({crop_line(parse_markup("abcdefgh").lines().front(), 5)}).front(), "abcd…");
  EXPECT_EQ(texts({crop_line(parse_markup("abc").lines().front(), 5)}).front(), "abc");
  // A tab fills up to the next multiple of 4, so after a one-cell letter it becomes three spaces.
  EXPECT_EQ(texts({expand_tabs(parse_markup("a\tb\tc").lines().front(), 4)}).front(), "a   b   c");
}

}  // namespace
