#pragma once
// Console output: the one way commands write human-readable text.
//
// Every text handed to the console may carry markup (see markup.hpp): "[bold]",
// "[dim]", colours, "[bold green]", "[link=URL]", closers "[/dim]" and "[/]",
// and "\[" for a literal bracket. Put outside values in with core::escape_markup() so that a
// bracketed word in them prints as written.
//
// Decoration follows the stream: on a terminal the tags become SGR styles and
// OSC 8 links and long lines wrap at the terminal width; NO_COLOR keeps bold, dim
// and the like but drops colours; TERM=dumb, a pipe or a file get plain text with
// the tags removed, one printed line per line, tables in a plain column layout.
// Control characters and escape sequences in the text are removed before it
// reaches the stream, so text from the platform, files or agents cannot drive
// the terminal.
//
// Streams: print, info and success write standard output; warning and error
// write standard error, so a JSON line or a hook payload on standard output
// stays clean.
//
// Message helpers (the glyph is styled, the message keeps its own markup):
//   info(m)     "  ℹ m"   (cyan glyph)     standard output
//   success(m)  "  ✓ m"   (green glyph)    standard output
//   warning(m)  "  ⚠ m"   (yellow glyph)   standard error
//   error(m)    "  ✗ m"   (red glyph)      standard error
// None of them ends the run; the caller sets the exit status.
#include "display/markup.hpp"

#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::display {

// Decorative glyphs.
inline constexpr std::string_view GLINT = "·";    // separator: "label · detail"; listing bullet
inline constexpr std::string_view SPARK = "✦";    // status mark of the state views and headers
inline constexpr std::string_view SPARKLE = "✧";  // opens the setup wizard's "Ready" line

// Status symbols.
inline constexpr std::string_view SYMBOL_INFO = "ℹ";
inline constexpr std::string_view SYMBOL_SUCCESS = "✓";
inline constexpr std::string_view SYMBOL_WARNING = "⚠";
inline constexpr std::string_view SYMBOL_ERROR = "✗";
inline constexpr std::string_view SYMBOL_DONE = "●";     // a completed step
inline constexpr std::string_view SYMBOL_SKIPPED = "○";  // a skipped step
inline constexpr std::string_view SYMBOL_ARROW = "→";
inline constexpr std::string_view SYMBOL_BLOCKED = "⊘";

enum class Justify { left, center, right };

// Column options of a table, as the renderer's column settings.
struct ColumnOptions {
  Justify justify = Justify::left;
  std::string style = {};         // style of the body cells ("bold", "cyan")
  std::string header_style = {};  // laid over the table's header style
  bool no_wrap = false;           // never wrap: cut with "…" when the column is too narrow
  std::optional<int> width = {};  // fixed content width
  std::optional<int> min_width = {};
  std::optional<int> max_width = {};
};

struct Column {
  std::string header = {};  // markup
  ColumnOptions options = {};
};

// A table in the renderer's default look: heavy head box on a terminal, a header
// row, one space of padding left and right. Cells are markup texts.
class Table {
 public:
  explicit Table(std::string title = {}) : title(std::move(title)) {}

  std::string title;  // markup, shown above the table
  std::string header_style = "bold";
  bool show_header = true;
  int padding_left = 1;
  int padding_right = 1;

  Table& add_column(std::string header, ColumnOptions options = {});
  // Missing cells are empty; extra cells add columns with default options.
  Table& add_row(std::vector<std::string> cells);

  const std::vector<Column>& columns() const { return columns_; }
  // Each row as added, with as many cells as there were columns then: a later row
  // or column that widens the table leaves earlier rows as they are, and their
  // missing cells print empty.
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// A titled box (rounded corners) around a markup text.
struct Panel {
  std::string body = {};   // markup
  std::string title = {};  // markup, centred in the top border
  std::string border_style = "cyan";
  bool expand = true;      // on a terminal: as wide as the console
};

struct ConsoleOptions {
  std::ostream* out = nullptr;           // standard output when null
  std::ostream* err = nullptr;           // standard error when null
  std::istream* in = nullptr;            // standard input when null (prompts)
  std::optional<bool> terminal = {};     // out is a terminal; asked of the descriptor when unset
  std::optional<bool> err_terminal = {}; // err is a terminal; follows `terminal` when that is set
  std::optional<int> width = {};         // columns; terminal size, else COLUMNS, else 80 when unset
  std::optional<bool> no_color = {};     // NO_COLOR (non-empty) when unset
  std::optional<bool> dumb = {};         // TERM=dumb when unset
  // Writes every text unrendered, markup and all (tables and panels plain), so a
  // test can assert on the exact texts a command handed to the console.
  bool echo_markup = false;
};

struct PrintOptions {
  bool markup = true;      // false: the text is shown as it is, brackets and all
  bool to_err = false;     // write standard error instead of standard output
  std::string style = {};  // a style laid under the whole text
};

// Prompt input ended (end of file) before an answer was given.
struct InputClosed : std::runtime_error {
  InputClosed() : std::runtime_error("input closed") {}
};

struct AskOptions {
  std::optional<std::string> default_value = {};  // taken for an empty answer
  bool password = false;                          // no echo on a terminal
  std::vector<std::string> choices = {};          // when set, only these answers are taken
  bool show_choices = true;                       // list the choices in the prompt
};

class Console {
 public:
  Console();  // the standard streams; nothing is probed until the first print
  explicit Console(ConsoleOptions options);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One empty line.
  void print();
  // The text as one or more lines (a line feed in it starts a new line).
  void print(std::string_view text, const PrintOptions& options = {});
  void print(const char* text, const PrintOptions& options = {}) { print(std::string_view(text), options); }
  void print(const std::string& text, const PrintOptions& options = {}) { print(std::string_view(text), options); }
  void print(const Text& text, bool to_err = false);
  void print(const Table& table);
  void print(const Panel& panel);
  // Renders Markdown: headings, paragraphs, bullet and numbered lists, quotes,
  // rules, fenced code blocks, **bold**, *italic*, `code`, [links](url).
  // Headings take the accent style ("cyan", "purple" ...).
  void print_markdown(std::string_view markdown, std::string_view accent = "cyan");

  // Asks on standard output and reads one line. With choices, asks again until
  // one of them is typed. Surrounding blanks are dropped. Throws InputClosed at
  // end of input.
  std::string ask(std::string_view question, const AskOptions& options = {});
  // "question [y/n] (y): ", takes y or n (any case); asks again otherwise.
  bool confirm(std::string_view question, std::optional<bool> default_answer = std::nullopt);

  // Sends what would go to standard output to standard error instead (while a
  // JSON answer owns standard output).
  void divert_output_to_err(bool divert);

  bool is_terminal() const;   // standard output is a terminal
  bool is_decorated() const;  // markup on standard output becomes styling
  int width() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared console, created on first use over the standard streams.
Console& console();
// The console that all human output of a run goes to (the shared one).
Console& make_console();
// Routes the shared console to another one for the guard's lifetime (tests).
class ConsoleOverride {
 public:
  explicit ConsoleOverride(Console& replacement);
  ~ConsoleOverride();
  ConsoleOverride(const ConsoleOverride&) = delete;
  ConsoleOverride& operator=(const ConsoleOverride&) = delete;

 private:
  Console* previous_;
};

// Whether the console renders markup as styling.
bool is_decorated(const Console& target);

void info(std::string_view message);
void success(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
void info(Console& target, std::string_view message);
void success(Console& target, std::string_view message);
void warning(Console& target, std::string_view message);
void error(Console& target, std::string_view message);

// The header block of a command view: "  ✦ trelbo · <title>", then an empty line.
void command_header(std::string_view title, Console& target = console());
// The opening banner of the setup wizard.
void bridge_banner(Console& target = console());

struct SectionOptions {
  std::string color = "cyan";
  bool is_markdown = true;  // the body is Markdown
  bool markup = true;       // when not Markdown: read the body's markup (false: as it is)
};
// One titled section: an empty line, the title in bold colour, a rule under it,
// then the body.
void section_display(std::string_view title, std::string_view body, const SectionOptions& options = {},
                     Console& target = console());

// Markdown rendered on the console.
void markdown(std::string_view text, Console& target = console());

// The text in a box titled `title`.
void panel(std::string_view text, std::string_view title, Console& target = console());

}  // namespace trelbo::display
