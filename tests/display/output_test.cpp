/*
 * Checks byte for byte what a Console writes for markup, messages, tables, panels, markdown,
 * sections and prompts. Most tests build a Captured console, pick terminal or plain mode and a
 * width, print through it, and compare the collected out and err streams with literal strings.
 * Terminal mode is expected to add escape sequences and wrap at the width, while plain mode drops
 * the tags and leaves long lines whole. Layout tests strip the SGR codes first so that only text
 * and borders are compared. The environment tests build Console directly, because Captured fixes
 * the settings they vary.
 */
#include "display/output.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace trelbo::display;

// A console over string streams; `terminal` decides decoration. Colour and
// TERM are pinned so the developer's environment cannot change the bytes.
struct Captured {
  // The console is created in the body because its options carry the addresses of this object's
  // own streams. A Captured must therefore stay where it was built: a copy's console would be set
  // up with the streams of the first object.
  explicit Captured(bool terminal, int width = 40, bool no_color = false, bool echo = false) {
    ConsoleOptions options;
    options.out = &out;
    options.err = &err;
    options.in = &in;
    options.terminal = terminal;
    options.width = width;
    options.no_color = no_color;
    options.dumb = false;
    options.echo_markup = echo;
    console.emplace(options);
  }
  // The streams come before the console, so they are destroyed after it and the pointers in its
  // options stay valid for its whole life.
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  std::optional<Console> console;
  // Makes `*c` a Console&, so `&*c` in the routing test is the address of the console itself and
  // not of this wrapper.
  Console& operator*() { return *console; }
};

// SGR sequences removed, to compare layouts.
std::string without_sgr(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only ESC followed by [ starts a removal, so OSC sequences (ESC ]) stay visible to the
    // comparison. The input should hold no ESC [ sequences other than SGR, since the search runs
    // on to the next m whatever lies between.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = text.find('m', i);
      if (end != std::string::npos) {
        // Leaves i on the m, and the loop's own increment steps past it. Without an m the ESC is
        // copied like any other character.
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // A null value means the variable is removed for the guard's lifetime, not set to empty. The
  // name is kept as a pointer, so it must outlive the guard; string literals do.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change below, because setenv or unsetenv may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable did not exist, which the destructor must tell apart from one set to
  // an empty string: the first is unset again, the second is written back.
  std::optional<std::string> previous_;
};

TEST(Console, PlainStreamGetsTextWithoutTags) {
  Captured c(false);
  (*c).print("[bold]Project ID[/bold]: 7");
  (*c).print();
  (*c).print("\n[dim]Filter by:[/dim]");
  (*c).print("two\nlines");
  (*c).print("[dim]\\[personal][/dim] [bold]key[/bold]");
  // The call without arguments adds one newline and the next text starts with another, hence two
  // empty lines before "Filter by:". The escaped bracket prints as a plain one, so [personal] is
  // not taken for a tag.
  EXPECT_EQ(c.out.str(), "Project ID: 7\n\n\nFilter by:\ntwo\nlines\n[personal] key\n");
  EXPECT_EQ(c.err.str(), "");
  EXPECT_FALSE((*c).is_decorated());
  EXPECT_FALSE(is_decorated(*c));
}

TEST(Console, PlainStreamNeverWrapsLongLines) {
  Captured c(false, 20);
  // 49 characters against a width of 20, so wrapping would show up as extra newlines.
  const std::string line = "a line that is far longer than the twenty columns";
  (*c).print(line);
  EXPECT_EQ(c.out.str(), line + "\n");
}

TEST(Console, TerminalGetsStylesAndWrapsAtItsWidth) {
  Captured c(true, 20);
  (*c).print("[green]ok[/green] fine");
  (*c).print("[dim]a line that is longer than twenty[/dim]");
  // "a line that is" takes 14 columns and " longer" would make 21, one over the width. The dim
  // style is closed before the break and opened again on the next line, so no style runs across a
  // newline.
  EXPECT_EQ(c.out.str(),
            "\x1b[32mok\x1b[0m fine\n"
            "\x1b[2ma line that is\x1b[0m\n"
            "\x1b[2mlonger than twenty\x1b[0m\n");
  EXPECT_TRUE((*c).is_decorated());
}

TEST(Console, NoColorKeepsAttributesAndDropsColours) {
  Captured c(true, 40, /*no_color=*/true);
  (*c).print("[bold red]x[/bold red] [cyan]y[/cyan]");
  // "bold red" keeps only its bold code. "cyan" is nothing but a colour, so y gets no escape
  // sequence at all.
  EXPECT_EQ(c.out.str(), "\x1b[1mx\x1b[0m y\n");
  EXPECT_TRUE((*c).is_decorated());
}

TEST(Console, EnvironmentDecidesWhenOptionsAreUnset) {
  std::ostringstream out;
  {
    // The guards stand before the console in the same scope, so the variables still hold while it
    // prints; the console may read the environment as late as its first use.
    EnvGuard no_color("NO_COLOR", "1");
    EnvGuard term("TERM", "xterm-256color");
    ConsoleOptions options;
    options.out = &out;
    options.terminal = true;
    Console console(options);
    console.print("[bold red]x[/]");
  }
  EXPECT_EQ(out.str(), "\x1b[1mx\x1b[0m\n");

  std::ostringstream dumb_out;
  {
    // NO_COLOR is cleared here so that TERM alone accounts for the result.
    EnvGuard no_color("NO_COLOR", nullptr);
    EnvGuard term("TERM", "dumb");
    ConsoleOptions options;
    options.out = &dumb_out;
    options.terminal = true;
    Console console(options);
    console.print("[bold red]x[/]");
    // A dumb terminal loses decoration altogether, bold included, even though the options say it
    // is a terminal. NO_COLOR above took away only the colour.
    EXPECT_FALSE(console.is_decorated());
  }
  EXPECT_EQ(dumb_out.str(), "x\n");
}

TEST(Console, ProbesNothingUntilFirstUsed) {
  std::ostringstream out;
  ConsoleOptions options;
  options.out = &out;
  options.terminal = false;
  // Besides setting 33, the guard remembers the value from before the test, so its destructor also
  // undoes the direct setenv below.
  EnvGuard columns("COLUMNS", "33");
  Console console(options);
  // The width is read at first use, after construction.
  ::setenv("COLUMNS", "57", 1);
  // A console that read COLUMNS in its constructor would answer 33.
  EXPECT_EQ(console.width(), 57);
  EXPECT_EQ(out.str(), "");
}

TEST(Console, MarkupOffShowsTheTextAsItIs) {
  Captured c(true);
  (*c).print("body with [bold]tags[/bold] and \\[ kept", {.markup = false});
  // With markup off the backslash stays too, as it is an escape only inside markup. The text is 39
  // characters long, so it fits the default width of 40 and no wrap interferes.
  EXPECT_EQ(c.out.str(), "body with [bold]tags[/bold] and \\[ kept\n");
}

TEST(Console, HostileOutsideTextCannotDriveTheTerminal) {
  // The first literal below is split after \x07 because a hex escape takes in every hex digit that
  // follows, and the b of "body" is one.
  Captured c(true);
  PrintOptions raw;
  raw.markup = false;
  (*c).print("memory \x1b]52;c;cm0gLXJmIH4=\x07" "body\x1b[2J", raw);
  (*c).print("[bold]" + trelbo::core::escape_markup("title \x1b[31m[/bold]\x9b") + "[/bold]");
  // An OSC sequence goes together with its payload up to the BEL, and the CSI codes go too. The
  // lone byte 0x9b is not valid UTF-8 and becomes U+FFFD (ef bf bd). The escaped [/bold] prints as
  // text, so bold lasts until the outer tag closes it.
  EXPECT_EQ(c.out.str(), "memory body\n\x1b[1mtitle [/bold]\xef\xbf\xbd\x1b[0m\n");
}

TEST(Console, RecordingConsoleWritesTheMarkupItWasGiven) {
  Captured c(false, 40, false, /*echo=*/true);
  (*c).print("  [green]●[/green] Config written");
  success(*c, "[bold]done[/bold]");
  // In echo mode the tags are written out unread, including those success() puts around its own
  // glyph. This lets tests see which styles were asked for without decoding escape sequences.
  EXPECT_EQ(c.out.str(), "  [green]●[/green] Config written\n  [green]✓[/green] [bold]done[/bold]\n");
  EXPECT_FALSE((*c).is_decorated());
}

TEST(Messages, InfoAndSuccessOnOutWarningAndErrorOnErr) {
  Captured c(false);
  info(*c, "Creating project: [bold]Foo[/bold]");
  success(*c, "Created project: Foo (ID: 7)");
  warning(*c, "Local docs paths in .trelbo config are no longer read.");
  error(*c, "No API key found. Set TRELBO_API_KEY or run [bold]trelbo setup auth <key>[/bold].");
  EXPECT_EQ(c.out.str(),
            "  ℹ Creating project: Foo\n"
            "  ✓ Created project: Foo (ID: 7)\n");
  // Warnings and errors stay off the standard output, so piped results are not mixed with them.
  // Angle brackets are not markup, so <key> comes through unchanged.
  EXPECT_EQ(c.err.str(),
            "  ⚠ Local docs paths in .trelbo config are no longer read.\n"
            "  ✗ No API key found. Set TRELBO_API_KEY or run trelbo setup auth <key>.\n");
}

TEST(Messages, GlyphsAreStyledOnATerminal) {
  Captured c(true);
  info(*c, "i");
  success(*c, "s");
  warning(*c, "w");
  error(*c, "[my-change] refused");
  EXPECT_EQ(c.out.str(), "  \x1b[36mℹ\x1b[0m i\n  \x1b[32m✓\x1b[0m s\n");
  // The reset follows the glyph directly, so the message itself is unstyled. [my-change] names no
  // style and is printed as text instead of being swallowed as a tag.
  EXPECT_EQ(c.err.str(), "  \x1b[33m⚠\x1b[0m w\n  \x1b[1;31m✗\x1b[0m [my-change] refused\n");
}

TEST(Messages, SharedConsoleCanBeRoutedForTests) {
  Captured c(false);
  {
    // While the override lives, calls that name no console reach this one.
    ConsoleOverride route(*c);
    info("to the test console");
    // Addresses are compared because both accessors must hand out the routed console itself, not
    // an equal one.
    EXPECT_EQ(&console(), &*c);
    EXPECT_EQ(&make_console(), &*c);
    console().print("line");
  }
  EXPECT_NE(&console(), &*c);
  EXPECT_EQ(c.out.str(), "  ℹ to the test console\nline\n");
}

TEST(Headers, CommandHeaderAndBanner) {
  Captured c(false);
  command_header("setup doctor", *c);
  bridge_banner(*c);
  // The test prints nothing between the two calls, so both empty lines come from the calls
  // themselves.
  EXPECT_EQ(c.out.str(),
            "  ✦ trelbo · setup doctor\n"
            "\n"
            "\n"
            "  repo ─── ✦ trelbo ─── agents\n"
            "  rules, memory and evidence of work for your coding agents\n");
}

Table projects_table() {
  Table table("Projects");
  table.add_column("ID", {.justify = Justify::right, .style = "cyan"});
  table.add_column("Title", {.style = "bold"});
  table.add_column("Description");
  table.add_row({"7", "Alpha", "Keeps the team's rules and memory in one place"});
  // Two cases in one row: characters that take two columns each, and a cell that carries markup of
  // its own.
  table.add_row({"12", "日本", "[dim]none[/dim]"});
  return table;
}

TEST(Tables, TerminalLayoutWrapsToTheWidth) {
  Captured c(true, 40);
  (*c).print(projects_table());
  // Four borders and the padded columns of 4, 7 and 25 add up to 40. That leaves 23 columns of
  // text for Description, which "and memory in one place" fills exactly. 日本 counts as four columns
  // and gets one space of fill to match Alpha. The title is centred over the whole table: (40 - 8)
  // / 2 = 16 spaces.
  EXPECT_EQ(without_sgr(c.out.str()),
            "                Projects\n"
            "┏━━━━┳━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━┓\n"
            "┃ ID ┃ Title ┃ Description             ┃\n"
            "┡━━━━╇━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━┩\n"
            "│  7 │ Alpha │ Keeps the team's rules  │\n"
            "│    │       │ and memory in one place │\n"
            "│ 12 │ 日本  │ none                    │\n"
            "└────┴───────┴─────────────────────────┘\n");
}

TEST(Tables, TerminalCellsCarryHeaderAndColumnStyles) {
  Captured c(true, 40);
  Table table;
  table.header_style = "bold cyan";
  ColumnOptions tool;
  tool.style = "bold";
  ColumnOptions calls;
  calls.justify = Justify::right;
  table.add_column("Tool", tool);
  table.add_column("Calls", calls);
  table.add_row({"grep", "9"});
  table.add_row({"[dim]static prefix[/dim]", "[bold]10,000[/bold]"});
  (*c).print(table);
  // A cell's own tag adds to its column style, so dim inside the bold Tool column gives 1;2. Calls
  // has no column style, so 9 is bare. Fill spaces lie outside the escape sequences.
  EXPECT_EQ(c.out.str(),
            "┏━━━━━━━━━━━━━━━┳━━━━━━━━┓\n"
            "┃ \x1b[1;36mTool\x1b[0m          ┃  \x1b[1;36mCalls\x1b[0m ┃\n"
            "┡━━━━━━━━━━━━━━━╇━━━━━━━━┩\n"
            "│ \x1b[1mgrep\x1b[0m          │      9 │\n"
            "│ \x1b[1;2mstatic prefix\x1b[0m │ \x1b[1m10,000\x1b[0m │\n"
            "└───────────────┴────────┘\n");
}

TEST(Tables, PlainLayoutForPipes) {
  Captured c(false, 20);
  (*c).print(projects_table());
  // Columns are as wide as their longest cell and two spaces apart, and the width of 20 is ignored
  // so that each row stays on one line. ID is still right-aligned, and the last column gets no
  // trailing spaces.
  EXPECT_EQ(c.out.str(),
            "Projects\n"
            "ID  Title  Description\n"
            " 7  Alpha  Keeps the team's rules and memory in one place\n"
            "12  日本   none\n");
}

TEST(Tables, NoWrapColumnsAreCutAndOddRowsStillRender) {
  Captured c(true, 20);
  Table table;
  ColumnOptions keep;
  keep.no_wrap = true;
  table.add_column("Path", keep);
  table.add_column("Note");
  table.add_row({"src/display/output.cpp", "ok"});
  table.add_row({"short"});          // a missing cell is empty
  table.add_row({"x", "y", "z"});    // an extra cell adds a column
  (*c).print(table);
  // Of 20 columns, four are borders and six are padding, which leaves 10. Note needs 4 and the
  // added column 1, so Path gets 5: four characters of the path plus the ellipsis.
  EXPECT_EQ(without_sgr(c.out.str()),
            "┏━━━━━━━┳━━━━━━┳━━━┓\n"
            "┃ Path  ┃ Note ┃   ┃\n"
            "┡━━━━━━━╇━━━━━━╇━━━┩\n"
            "│ src/… │ ok   │   │\n"
            "│ short │      │   │\n"
            "│ x     │ y    │ z │\n"
            "└───────┴──────┴───┘\n");
}

TEST(Tables, NarrowTerminalWrapsTheWidestColumnsFirst) {
  Captured c(true, 30);
  Table table;
  table.add_column("Check");
  table.add_column("Detail / Fix");
  table.add_row({"Agent hooks", "Claude Code rows are missing → run trelbo setup hooks"});
  (*c).print(table);
  // Borders and padding use 7 of the 30 columns. Check keeps its full 11 and Detail / Fix takes
  // the remaining 12, so only the long column wraps.
  EXPECT_EQ(without_sgr(c.out.str()),
            "┏━━━━━━━━━━━━━┳━━━━━━━━━━━━━━┓\n"
            "┃ Check       ┃ Detail / Fix ┃\n"
            "┡━━━━━━━━━━━━━╇━━━━━━━━━━━━━━┩\n"
            "│ Agent hooks │ Claude Code  │\n"
            "│             │ rows are     │\n"
            "│             │ missing →    │\n"
            "│             │ run trelbo   │\n"
            "│             │ setup hooks  │\n"
            "└─────────────┴──────────────┘\n");
}

TEST(Tables, HeaderOnlyAndEmptyTables) {
  Captured c(true, 40);
  Table header_only;
  header_only.add_column("Check");
  (*c).print(header_only);
  (*c).print(Table{});
  // Without rows the line between header and body is left out. A table without columns prints
  // nothing, not even an empty line.
  EXPECT_EQ(without_sgr(c.out.str()),
            "┏━━━━━━━┓\n"
            "┃ Check ┃\n"
            "└───────┘\n");
}

TEST(Tables, OutsideTextInCellsIsCleaned) {
  Captured c(false);
  Table table;
  table.add_column("Title");
  table.add_row({"evil\x1b]0;pwned\x07 title\x1b[5m"});
  (*c).print(table);
  EXPECT_EQ(c.out.str(), "Title\nevil title\n");
}

TEST(Panels, TerminalPanelSpansTheWidthAndWraps) {
  Captured c(true, 40);
  panel("[green]Project created: Foo (ID: 7)[/green]\n\nThis repo is now connected. Run [bold]trelbo sync[/bold] to refresh context.",
        "Done!", *c);
  // The text area is 36 columns, after two borders and two padding spaces. The title with its
  // spaces takes 7 of the 38 between the corners, and the odd one of the 31 left goes to the
  // right: 15 and 16. The empty line in the body stays as an empty row.
  EXPECT_EQ(without_sgr(c.out.str()),
            "╭─────────────── Done! ────────────────╮\n"
            "│ Project created: Foo (ID: 7)         │\n"
            "│                                      │\n"
            "│ This repo is now connected. Run      │\n"
            "│ trelbo sync to refresh context.      │\n"
            "╰──────────────────────────────────────╯\n");
}

TEST(Panels, PlainPanelFitsItsContent) {
  Captured c(false, 80);
  panel("  [bold]Project ID[/bold]: 7\n  [bold]API URL[/bold]: http://localhost:8000", "trelbo Project Config", *c);
  Panel untitled{"x", ""};
  (*c).print(untitled);
  // The longest line is 32 columns, so the panel is 36 wide instead of 80. The body's own
  // indentation is kept, and an empty title leaves the top border unbroken.
  EXPECT_EQ(c.out.str(),
            "╭───── trelbo Project Config ──────╮\n"
            "│   Project ID: 7                  │\n"
            "│   API URL: http://localhost:8000 │\n"
            "╰──────────────────────────────────╯\n"
            "╭───╮\n"
            "│ x │\n"
            "╰───╯\n");
}

// The "trelbo help rules" text.
const char* const RULES_TEXT =
    "**Rules** define how your team does engineering. AI agents check these during commits to make sure changes "
    "follow your standards.\n"
    "\n"
    "## Rule types\n"
    "\n"
    "- **check** — a condition that must always hold (e.g. \"all API endpoints must require authentication\")\n"
    "- **principle** — a guiding pattern or value (e.g. \"prefer composition over inheritance\")\n"
    "- **adr** — an Architecture Decision Record documenting a specific decision with context, alternatives, and "
    "consequences\n"
    "\n"
    "## Managing rules\n"
    "\n"
    "Add a rule from the terminal:\n"
    "```\n"
    "trelbo rules add -n \"Use conventional commits\" -d \"All commits follow conventional commits format\"\n"
    "trelbo rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"
    "```\n"
    "\n"
    "View current rules:\n"
    "```\n"
    "trelbo rules show\n"
    "```\n"
    "\n"
    "Rules are also visible on the trelbo web dashboard.\n";

TEST(Markdown, PlainRenderingOfTheRulesHelp) {
  Captured c(false, 80);
  // The second flag has the body rendered as markdown; the section tests further down pass false
  // there and get markup or raw text.
  section_display("Rules", RULES_TEXT, SectionOptions{"purple", true, true}, *c);
  // The underline has one dash for each title character. A fenced block loses its fences, is
  // indented by four spaces and is set off by empty lines, even where the source has none.
  EXPECT_EQ(c.out.str(),
            "\n"
            "Rules\n"
            "─────\n"
            "Rules define how your team does engineering. AI agents check these during commits to make sure changes "
            "follow your standards.\n"
            "\n"
            "Rule types\n"
            "\n"
            "• check — a condition that must always hold (e.g. \"all API endpoints must require authentication\")\n"
            "• principle — a guiding pattern or value (e.g. \"prefer composition over inheritance\")\n"
            "• adr — an Architecture Decision Record documenting a specific decision with context, alternatives, and "
            "consequences\n"
            "\n"
            "Managing rules\n"
            "\n"
            "Add a rule from the terminal:\n"
            "\n"
            "    trelbo rules add -n \"Use conventional commits\" -d \"All commits follow conventional commits "
            "format\"\n"
            "    trelbo rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"
            "\n"
            "View current rules:\n"
            "\n"
            "    trelbo rules show\n"
            "\n"
            "Rules are also visible on the trelbo web dashboard.\n");
}

TEST(Markdown, TerminalRenderingWrapsAndStyles) {
  Captured c(true, 30);
  markdown(
      "# System: Payments\n"
      "Some *context* with `code` and a [link](https://x.io).\n"
      "\n"
      "1. first item that is long enough to wrap\n"
      "   - nested\n"
      "\n"
      "> quoted\n"
      "\n"
      "---\n",
      *c);
  // Escape bytes do not count towards the width: "Some context with code and a" is 28 columns, so
  // the link moves down. Its target is carried in an OSC 8 hyperlink and not shown. Wrapped list
  // text lines up under the first word after the number.
  EXPECT_EQ(c.out.str(),
            "\x1b[1;4;36mSystem: Payments\x1b[0m\n"
            "\n"
            "Some \x1b[3mcontext\x1b[0m with \x1b[1;36mcode\x1b[0m and a\n"
            "\x1b]8;;https://x.io\x1b\\\x1b[4;34mlink\x1b[0m\x1b]8;;\x1b\\.\n"
            "\n"
            "1. first item that is long\n"
            "   enough to wrap\n"
            "  \x1b[36m•\x1b[0m nested\n"
            "\n"
            "\x1b[2m│ \x1b[0m\x1b[3mquoted\x1b[0m\n"
            "\n"
            "\x1b[2m──────────────────────────────\x1b[0m\n");
}

TEST(Markdown, PlainRenderingKeepsLinkTargetsAndCodeVerbatim) {
  Captured c(false, 80);
  markdown(
      "See [the docs](https://docs.example) or <https://x.io>.\n"
      "Literal \\*stars\\* and an unclosed *emphasis.\n"
      "\n"
      "```yaml\n"
      "mappings:\n"
      "  - a: [b]\n"
      "```\n"
      "\n"
      "| a | b |\n"
      "|---|---|\n",
      *c);
  // Plain output has no hyperlinks, so the target follows in parentheses, while a bare <link>
  // appears once. Neighbouring source lines join into one paragraph, but code lines and the pipe
  // rows keep their breaks.
  EXPECT_EQ(c.out.str(),
            "See the docs (https://docs.example) or https://x.io. Literal *stars* and an unclosed *emphasis.\n"
            "\n"
            "    mappings:\n"
            "      - a: [b]\n"
            "\n"
            "| a | b |\n"
            "|---|---|\n");
}

TEST(Markdown, OutsideTextIsCleaned) {
  Captured c(true, 40);
  markdown("# Title\x1b]2;pwned\x07\nbody\x1b[8m", *c);
  EXPECT_EQ(without_sgr(c.out.str()), "Title\n\nbody\n");
}

TEST(Sections, MarkupBodyAndRawBody) {
  Captured c(false);
  section_display("Project State", "[bold]architecture[/bold] (3)\n  [dim]api-server[/dim]",
                  SectionOptions{"green", false, true}, *c);
  // An unknown colour name must not stop the section from printing. With the last flag false the
  // body's tags stay as text.
  section_display("Memory", "[bold]kept[/bold]", SectionOptions{"no-such-colour", false, false}, *c);
  EXPECT_EQ(c.out.str(),
            "\n"
            "Project State\n"
            "─────────────\n"
            "architecture (3)\n"
            "  api-server\n"
            "\n"
            "Memory\n"
            "──────\n"
            "[bold]kept[/bold]\n");
}

TEST(Sections, TitleIsStyledInTheColour) {
  Captured c(true);
  section_display("Docs", "x", SectionOptions{"green", false, true}, *c);
  // Only the title is bold; its underline has the colour alone and the body is unstyled.
  EXPECT_EQ(c.out.str(), "\n\x1b[1;32mDocs\x1b[0m\n\x1b[32m────\x1b[0m\nx\n");
}

TEST(Prompts, ConfirmTakesTheDefaultAndAsksAgainOnNonsense) {
  Captured c(false);
  // The empty line answers the first question with its default. "maybe" is refused and the same
  // question comes again, and then "N" shows that upper case is accepted.
  c.in.str("\nmaybe\nN\n");
  EXPECT_TRUE((*c).confirm("Install git hooks?", true));
  EXPECT_FALSE((*c).confirm("[bold]Continue?[/bold]", true));
  // Nothing typed is echoed to a string stream, so each prompt follows the previous one without a
  // newline.
  EXPECT_EQ(c.out.str(),
            "Install git hooks? [y/n] (y): "
            "Continue? [y/n] (y): Please enter Y or N\n"
            "Continue? [y/n] (y): ");
}

TEST(Prompts, ChoicesAreEnforcedAndDefaultsTaken) {
  Captured c(false);
  // "9" is not among the choices, "  12 " matches once trimmed, and the last empty line takes the
  // default of the key prompt.
  c.in.str("9\n  12 \n\n");
  AskOptions pick;
  pick.choices = {"12", "7"};
  pick.show_choices = false;
  EXPECT_EQ((*c).ask("[bold]Which project?[/bold] (id)", pick), "12");
  AskOptions key;
  // An empty default is still a default: pressing Enter returns "", and the prompt shows no
  // parentheses for it.
  key.default_value = "";
  key.password = true;
  EXPECT_EQ((*c).ask("Enter your trelbo API key", key), "");
  EXPECT_EQ(c.out.str(),
            "Which project? (id): Please select one of the available options\n"
            "Which project? (id): "
            "Enter your trelbo API key: ");
}

TEST(Prompts, EndOfInputThrows) {
  Captured c(false);
  c.in.str("");
  // The end of input is not an empty answer, so the default is not taken and the caller has to
  // handle the exception.
  EXPECT_THROW((*c).confirm("Continue?", false), InputClosed);
  AskOptions shown;
  shown.choices = {"a", "b"};
  EXPECT_THROW((*c).ask("Pick", shown), InputClosed);
  EXPECT_EQ(c.out.str(), "Continue? [y/n] (n): Pick [a/b]: ");
}

}  // namespace
