/*
 * Turns markup, Markdown, tables and panels into lines and writes them to standard output or
 * standard error, and reads the answers to prompts. Text is parsed and laid out into Line values
 * here, then Console::Impl passes them through render_line in the ColorMode that mode() picks for
 * the stream. Impl holds the shared state: probe() fills it once on first use, so the columns and
 * terminal flags mean something only after probe() or mode() has run. Blocks of lines are written
 * under one recursive mutex. The console that console() answers can be replaced for a while by a
 * ConsoleOverride.
 */
#include "display/output.hpp"

#include "display/json_answer.hpp"

#include "core/terminal.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <numeric>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace trelbo::display {
namespace {

// The width of last resort, and also the longest a Markdown rule gets on a wider terminal.
constexpr int DEFAULT_WIDTH = 80;
// A long table goes to the stream in writes of about this size.
constexpr std::size_t TABLE_BATCH_BYTES = 1 << 16;

// A file or a pipe has no console mode, so on Windows the failing GetConsoleMode call is what
// tells a redirected stream from a console.
bool fd_is_terminal(int fd) {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
#else
  return isatty(fd) == 1;
#endif
}

// Answers 0 when the width can't be read, and probe() takes any value of 0 or less as a sign to
// try its next source.
int terminal_columns(int fd) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE handle = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // Both window edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns. The
  // visible window is measured, not the screen buffer, which may be wider.
  if (GetConsoleScreenBufferInfo(handle, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
  return 0;
#else
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
#endif
}

// Windows consoles need the UTF-8 code page for the box characters and glyphs, and virtual
// terminal processing before they act on SGR codes. The flag is added to the mode already set, so
// the other console settings stay. Elsewhere nothing has to be done.
void prepare_terminal(int fd) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  HANDLE handle = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  (void)fd;
#endif
}

// Switches terminal echo off for standard input while alive; a signal that ends
// the process meanwhile puts echo back (the guard).
class EchoOff {
 public:
  EchoOff() {
#ifdef _WIN32
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    // active_ becomes true only when the old mode was read and the new one was set, so the
    // destructor restores nothing it did not change.
    active_ = GetConsoleMode(handle_, &saved_) && SetConsoleMode(handle_, saved_ & ~ENABLE_ECHO_INPUT);
#else
    // This fails when standard input is not a terminal. The object then does nothing, and the
    // destructor leaves the terminal alone.
    active_ = tcgetattr(0, &saved_) == 0;
    if (active_) {
      termios quiet = saved_;
      // Only the ECHO bit is cleared. Line editing and signal keys work on, so the answer still
      // arrives as a whole line.
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      // TCSANOW, not TCSAFLUSH: a key pasted or typed just as the prompt appears is
      // part of the answer, not thrown away.
      active_ = tcsetattr(0, TCSANOW, &quiet) == 0;
    }
#endif
  }
  ~EchoOff() {
    if (!active_) return;
#ifdef _WIN32
    SetConsoleMode(handle_, saved_);
#else
    tcsetattr(0, TCSANOW, &saved_);
#endif
  }
  // A copy would put the saved mode back a second time, perhaps while another EchoOff still needs
  // echo off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Must stay the first member: it is built before the constructor body switches echo off and
  // destroyed after the destructor body has put it back, so it covers the whole time in between.
  core::TerminalModeGuard guard_;
  bool active_ = false;
#ifdef _WIN32
  HANDLE handle_;
  DWORD saved_ = 0;
#else
  termios saved_{};
#endif
};

// A definition that parse_style can't read gives the plain style instead of an error, so a bad
// style name costs the styling and not the text.
Style style_of(std::string_view definition) { return parse_style(definition).value_or(Style{}); }

// Counts pieces, not bytes: repeat("─", 3) is three columns wide but nine bytes long. A count of 0
// or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Zero or a negative count gives a line without segments, so callers can pass a computed gap
// without checking it first.
Line spaces(int count) {
  if (count <= 0) return {};
  return {Segment{std::string(static_cast<std::size_t>(count), ' '), Style{}}};
}

void append(Line& line, const Line& more) { line.insert(line.end(), more.begin(), more.end()); }

// Empty text adds no segment, which keeps a line without visible content empty for checks such as
// title.empty().
void append(Line& line, std::string text, const Style& style = {}) {
  if (!text.empty()) line.push_back({std::move(text), style});
}

// Pads only and never cuts: a line already as wide as the column comes back unchanged, so callers
// that need an exact width run crop_line first.
Line justify(const Line& line, int width, Justify how) {
  const int excess = width - cell_width(line);
  if (excess <= 0) return line;
  Line out;
  switch (how) {
    case Justify::left:
      out = line;
      append(out, spaces(excess));
      break;
    case Justify::right:
      out = spaces(excess);
      append(out, line);
      break;
    case Justify::center:
      out = spaces(excess / 2);
      append(out, line);
      // The right side takes the odd column: an excess of 5 puts 2 blanks on the left and 3 on the
      // right, and the full width is still reached.
      append(out, spaces(excess - excess / 2));
      break;
  }
  return out;
}

// Trailing blanks can span several segments. Segments of nothing but blanks are dropped from the
// end until one with text turns up, and that one is trimmed. Styled blanks go too; tabs stay.
Line rstrip(Line line) {
  while (!line.empty()) {
    std::string& text = line.back().text;
    std::size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos) {
      line.pop_back();
      continue;
    }
    text.erase(end + 1);
    break;
  }
  return line;
}

// The widest word of a line: the narrowest a wrapping cell can get without folding.
int widest_word(const Line& line) {
  int widest = 0;
  // Lives outside the segment loop because a style change does not end a word: a bold "ab"
  // followed by a plain "cd" counts as one word of 4 columns.
  int current = 0;
  for (const auto& segment : line) {
    std::size_t i = 0;
    const std::string& text = segment.text;
    while (i < text.size()) {
      if (text[i] == ' ') {
        widest = std::max(widest, current);
        current = 0;
        ++i;
        continue;
      }
      // Steps over the continuation bytes, so cell_width sees a whole code point. Fed single bytes
      // it would count each as invalid, and "é" would measure 2 columns instead of 1.
      std::size_t j = i + 1;
      while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
      current += cell_width(std::string_view(text).substr(i, j - i));
      i = j;
    }
  }
  // The last word has no blank after it, so it is compared here.
  return std::max(widest, current);
}

// Python's round(): halves go to the even neighbour.
int round_half_even(double value) { return static_cast<int>(std::nearbyint(value)); }

// Takes `total` columns off the entries with a ratio, in proportion, each at most
// its maximum (the renderer's reduction of too-wide tables).
std::vector<int> ratio_reduce(int total, std::vector<int> ratios, const std::vector<int>& maximums,
                              const std::vector<int>& values) {
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    // An entry that can't give anything must leave the ratio sum, or its share would be reserved
    // for it and the others would give too little.
    if (maximums[i] == 0) ratios[i] = 0;
  }
  int total_ratio = std::accumulate(ratios.begin(), ratios.end(), 0);
  if (total_ratio == 0) return values;
  int remaining = total;
  std::vector<int> result;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (ratios[i] && total_ratio > 0) {
      // Each share is taken from what remains, over the ratios that remain, so rounding errors
      // even out. With a total of 5 over three equal ratios and enough room: 5/3 gives 2, then 3/2
      // gives 2, then 1/1 gives 1, which makes exactly 5.
      const int distributed =
          std::min(maximums[i], round_half_even(static_cast<double>(ratios[i]) * remaining / total_ratio));
      result.push_back(values[i] - distributed);
      // When a maximum caps an entry, the part it could not give stays in remaining and falls to
      // the entries after it.
      remaining -= distributed;
      total_ratio -= ratios[i];
    } else {
      result.push_back(values[i]);
    }
  }
  return result;
}

// Narrows the widest wrapping columns step by step, never below their floor,
// until the table fits (the renderer's collapse of too-wide tables).
std::vector<int> collapse_widths(std::vector<int> widths, const std::vector<bool>& wrapable,
                                 const std::vector<int>& floors, int max_width) {
  // Worked through with widths 30, 20, 10, low floors and a limit of 40: the excess is 20. The
  // first round takes the 30 down to 20, the level of the next column. The second shares the
  // remaining 10 between the two columns of 20. The result is 15, 15, 10.
  int excess = std::accumulate(widths.begin(), widths.end(), 0) - max_width;
  while (excess > 0) {
    std::vector<bool> candidate(widths.size());
    int max_column = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      candidate[i] = wrapable[i] && widths[i] > floors[i];
      if (candidate[i]) max_column = std::max(max_column, widths[i]);
    }
    // No wrapping column is above its floor any more. The widths go back still too wide, and
    // fit_widths carries on with its next stage.
    if (max_column == 0) break;
    // The next width below the widest. Stopping a round there lets the columns that have become
    // equal shrink together from then on, instead of one column being squeezed alone.
    int second = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (candidate[i] && widths[i] != max_column) second = std::max(second, widths[i]);
    }
    std::vector<int> ratios(widths.size());
    std::vector<int> max_reduce(widths.size());
    for (std::size_t i = 0; i < widths.size(); ++i) {
      ratios[i] = (candidate[i] && widths[i] == max_column) ? 1 : 0;
      // Three caps in one: no more than the excess, no further than the second widest, and not
      // below the floor. For columns that are no candidates the value does not matter, since their
      // ratio is 0.
      max_reduce[i] = std::min({excess, max_column - second, widths[i] - floors[i]});
    }
    std::vector<int> reduced = ratio_reduce(excess, ratios, max_reduce, widths);
    // A round that changes nothing would repeat forever, so it ends the loop.
    if (reduced == widths) break;
    widths = std::move(reduced);
    excess = std::accumulate(widths.begin(), widths.end(), 0) - max_width;
  }
  return widths;
}

// Column widths (padding included) that fit max_width: wrapping columns narrow
// first, down to their widest word (at most 10 columns); then every column down
// to its floor, cutting no-wrap cells; then evenly, as a last resort.
std::vector<int> fit_widths(std::vector<int> widths, const std::vector<bool>& wrapable,
                            const std::vector<int>& floors, int max_width) {
  auto total = [&] { return std::accumulate(widths.begin(), widths.end(), 0); };
  if (total() <= max_width) return widths;
  widths = collapse_widths(std::move(widths), wrapable, floors, max_width);
  if (total() > max_width) {
    // What each column still has above its floor. Columns without any room get their ratio zeroed
    // in ratio_reduce, and the others share the cut equally.
    std::vector<int> room(widths.size());
    for (std::size_t i = 0; i < widths.size(); ++i) room[i] = std::max(0, widths[i] - floors[i]);
    widths = ratio_reduce(total() - max_width, std::vector<int>(widths.size(), 1), room, widths);
  }
  if (total() > max_width) {
    // Floors are ignored now, and the widths themselves are the maximums, so a column can shrink
    // to 0 but not below. table_lines has to cope with columns narrower than their padding because
    // of this.
    widths = ratio_reduce(total() - max_width, std::vector<int>(widths.size(), 1), widths, widths);
  }
  return widths;
}

// ---- Markdown -------------------------------------------------------------

struct MarkdownStyles {
  // Plain until render_markdown sets it from the accent its caller names; the other styles are
  // fixed.
  Style accent;
  Style code = style_of("bold cyan");
  Style code_block = style_of("cyan");
  Style link = style_of("blue underline");
  Style quote = style_of("dim");
};

// The ASCII punctuation ranges, which are the characters a backslash can escape. Comparing the
// ranges directly keeps the answer independent of the locale.
bool is_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
// Every byte of a non-ASCII character counts as part of a word, so an underscore next to "é" is
// treated like one next to a plain letter.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (static_cast<unsigned char>(c) >= 0x80);
}
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Walks the text once, gathering plain characters in a buffer and handing out styled pieces as
// they close. Link labels and emphasis call render again on the inner text with the combined
// style, which is how nesting works. It keeps a reference to the styles, so they must outlive it.
class InlineRenderer {
 public:
  InlineRenderer(const MarkdownStyles& styles, bool show_urls) : styles_(styles), show_urls_(show_urls) {}

  void render(std::string_view s, const Style& style, Text& out) const {
    std::string buffer;
    // Has to run before any styled piece is appended to out; otherwise the plain text gathered
    // before that piece would land after it.
    auto flush = [&] {
      out.append(buffer, style);
      buffer.clear();
    };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
      const char c = s[i];
      // A backslash before anything but punctuation is ordinary text, so a path such as C:\dir
      // keeps it.
      if (c == '\\' && i + 1 < n && is_punct(s[i + 1])) {
        buffer += s[i + 1];
        i += 2;
        continue;
      }
      if (c == '`') {
        std::size_t run = run_of(s, i, '`');
        // A code span closes only at a run of the same length, so a span opened with two backticks
        // can hold a single one.
        std::size_t close = find_run(s, i + run, '`', run);
        if (close != std::string_view::npos) {
          std::string_view code = s.substr(i + run, close - i - run);
          // One blank on each side is dropped, which lets a span begin or end with a backtick.
          // Code made of blanks alone is kept as it is.
          if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
              code.find_first_not_of(' ') != std::string_view::npos) {
            code = code.substr(1, code.size() - 2);
          }
          flush();
          out.append(code, style.combined(styles_.code));
          i = close + run;
          continue;
        }
        // Without a closing run the backticks are text. The whole run is skipped at once, so a
        // part of it is not tried again as a shorter opener.
        buffer.append(run, '`');
        i += run;
        continue;
      }
      if (c == '*' || c == '_' || c == '~') {
        // The next index after a span is at least i + 1, so 0 is free to mean that nothing paired
        // up. The whole run then goes out as text: in "**a*" both opening stars are printed.
        if (std::size_t next = emphasis(s, i, style, out, buffer, flush); next != 0) {
          i = next;
          continue;
        }
        std::size_t run = run_of(s, i, c);
        buffer.append(run, c);
        i += run;
        continue;
      }
      if (c == '[') {
        std::size_t close = s.find(']', i + 1);
        if (close != std::string_view::npos && close + 1 < n && s[close + 1] == '(') {
          std::size_t end = s.find(')', close + 2);
          if (end != std::string_view::npos) {
            std::string_view label = s.substr(i + 1, close - i - 1);
            std::string_view target = s.substr(close + 2, end - close - 2);
            std::size_t blank = target.find(' ');
            if (blank != std::string_view::npos) target = target.substr(0, blank);  // drop a "title"
            flush();
            Style link = style.combined(styles_.link);
            link.link = std::string(target);
            render(label, link, out);
            // Plain output carries no hyperlinks, so the target is spelled out: [docs](guide.md)
            // prints as "docs (guide.md)". A label equal to its target is not printed twice.
            if (show_urls_ && !target.empty() && target != label) out.append(" (" + std::string(target) + ")", style);
            i = end + 1;
            continue;
          }
        }
      }
      if (c == '<') {
        std::size_t close = s.find('>', i + 1);
        if (close != std::string_view::npos) {
          std::string_view target = s.substr(i + 1, close - i - 1);
          // Only these three schemes make an autolink. Anything else in angle brackets, such as
          // <name>, falls through and is printed with its brackets.
          const bool url = (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 ||
                            target.rfind("mailto:", 0) == 0) &&
                           target.find(' ') == std::string_view::npos;
          if (url) {
            flush();
            Style link = style.combined(styles_.link);
            link.link = std::string(target);
            out.append(target, link);
            i = close + 1;
            continue;
          }
        }
      }
      buffer += c;
      ++i;
    }
    flush();
  }

 private:
  static std::size_t run_of(std::string_view s, std::size_t i, char c) {
    std::size_t j = i;
    while (j < s.size() && s[j] == c) ++j;
    return j - i;
  }

  // The start of a run of exactly `length` c's at or after `from`.
  static std::size_t find_run(std::string_view s, std::size_t from, char c, std::size_t length) {
    std::size_t i = from;
    while (i < s.size()) {
      if (s[i] != c) {
        ++i;
        continue;
      }
      std::size_t run = run_of(s, i, c);
      // A longer or shorter run is passed over whole, so its tail can't be mistaken for a match.
      if (run == length) return i;
      i += run;
    }
    return std::string_view::npos;
  }

  // An emphasis span opening at i ("**", "__", "*", "_", "~~", "***"): renders it
  // and answers the index after it, or 0 when the delimiters do not pair up.
  template <typename Flush>
  std::size_t emphasis(std::string_view s, std::size_t i, const Style& style, Text& out, std::string& buffer,
                       Flush& flush) const {
    const char c = s[i];
    const std::size_t run = run_of(s, i, c);
    // Three marks are the most one span uses. In "**bold**" the run is 2, the inner text starts at
    // index 2, the closing run is found at 6, "bold" is rendered, and 8 is returned.
    std::size_t length = std::min<std::size_t>(run, 3);
    if (c == '~') {
      // A single tilde is common in paths and numbers, so only a pair strikes text through.
      if (run != 2) return 0;
    }
    const std::size_t inner_start = i + length;
    // An opener must touch its text, so the star in "2 * 3" stays a star.
    if (inner_start >= s.size() || is_blank_char(s[inner_start])) return 0;
    // An underscore inside a word does not open emphasis, which leaves names like snake_case_name
    // whole. Stars have no such limit.
    if (c == '_' && i > 0 && is_word_char(s[i - 1])) return 0;
    // The closing run: the same delimiter, not after a blank.
    std::size_t j = inner_start;
    while (j < s.size()) {
      if (s[j] == '\\') {
        // An escaped character can't close the span. This step may pass the end of the text, which
        // is why the check after the loop uses >=.
        j += 2;
        continue;
      }
      if (s[j] == '`') {
        std::size_t ticks = run_of(s, j, '`');
        std::size_t close = find_run(s, j + ticks, '`', ticks);
        // Marks inside a code span are code, so the search jumps behind its closing run, or just
        // over the backticks when they never close.
        j = close == std::string_view::npos ? j + ticks : close + ticks;
        continue;
      }
      if (s[j] == c) {
        std::size_t closing = run_of(s, j, c);
        const bool after_text = !is_blank_char(s[j - 1]);
        const bool word_end = c != '_' || j + closing >= s.size() || !is_word_char(s[j + closing]);
        // The closing run may be longer than the opener. Only length marks are used up, and the
        // rest are read again by render as ordinary input.
        if (closing >= length && after_text && word_end) break;
        j += closing;
        continue;
      }
      ++j;
    }
    if (j >= s.size()) return 0;
    Style inner = style;
    if (c == '~') {
      inner = inner.combined(style_of("strike"));
    } else if (length == 3) {
      inner = inner.combined(style_of("bold italic"));
    } else if (length == 2) {
      inner = inner.combined(style_of("bold"));
    } else {
      inner = inner.combined(style_of("italic"));
    }
    flush();
    (void)buffer;
    render(s.substr(inner_start, j - inner_start), inner, out);
    return j + length;
  }

  const MarkdownStyles& styles_;
  bool show_urls_;
};

struct MarkdownBlock {
  enum class Kind { paragraph, heading, code, item, quote, rule, raw };
  explicit MarkdownBlock(Kind kind, int level = 0, std::string marker = {}, std::vector<std::string> lines = {})
      : kind(kind), level(level), marker(std::move(marker)), lines(std::move(lines)) {}
  Kind kind;
  // Both uses steer the layout: a heading level picks the style, and list nesting starts at 0 and
  // indents by two columns a level.
  int level;           // heading level, or list nesting
  std::string marker;  // list marker: "•" or "3."
  std::vector<std::string> lines;
};

std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trim_blanks(std::string_view s) {
  std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(start, end - start + 1);
}

struct Fence {
  // The closing fence must use the same mark and be at least this long, so a longer fence can
  // enclose lines that look like shorter ones.
  char mark;
  std::size_t length;
  std::size_t indent;
};

std::optional<Fence> fence_of(std::string_view line) {
  std::size_t indent = leading_spaces(line);
  // Four or more blanks in front, or a line of blanks alone, are no fence. The second test also
  // keeps the index below in range.
  if (indent > 3 || indent >= line.size()) return std::nullopt;
  const char mark = line[indent];
  if (mark != '`' && mark != '~') return std::nullopt;
  std::size_t j = indent;
  while (j < line.size() && line[j] == mark) ++j;
  if (j - indent < 3) return std::nullopt;
  // A later backtick on the line means an inline code span such as ```x```, not the start of a
  // block. Tilde fences have no such conflict.
  if (mark == '`' && line.find('`', j) != std::string_view::npos) return std::nullopt;
  return Fence{mark, j - indent, indent};
}

std::optional<std::pair<int, std::string>> heading_of(std::string_view line) {
  std::size_t indent = leading_spaces(line);
  if (indent > 3) return std::nullopt;
  std::size_t j = indent;
  while (j < line.size() && line[j] == '#') ++j;
  const std::size_t level = j - indent;
  if (level == 0 || level > 6) return std::nullopt;
  // The marks need a blank behind them, so "#tag" stays text, while a lone "#" is an empty
  // heading.
  if (j < line.size() && !is_blank_char(line[j])) return std::nullopt;
  std::string_view text = trim_blanks(line.substr(j));
  // A closing run of #'s after a blank is not part of the heading.
  std::size_t hashes = text.size();
  while (hashes > 0 && text[hashes - 1] == '#') --hashes;
  // "## Title ##" leaves "Title ##" at this point: the closing marks follow a blank, so the text
  // becomes "Title". In "C#" no blank precedes the mark, so it stays. Text made only of marks
  // becomes an empty heading.
  if (hashes == 0) {
    text = {};
  } else if (hashes < text.size() && is_blank_char(text[hashes - 1])) {
    text = trim_blanks(text.substr(0, hashes));
  }
  return std::make_pair(static_cast<int>(level), std::string(text));
}

// Takes three or more of one mark, with blanks allowed between them, so "- - -" is a rule. "-*-"
// mixes marks and is not.
bool is_rule(std::string_view line) {
  if (leading_spaces(line) > 3) return false;
  char mark = 0;
  int count = 0;
  for (char c : line) {
    if (is_blank_char(c)) continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (mark && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

struct ListMarker {
  std::size_t indent;
  std::string marker;
  std::size_t content;  // index of the item text
};

// Reads a bullet or a number of up to nine digits. The blank after the marker is required, so "-5"
// and "3.14" are text. Both "3." and "3)" give the marker "3.", and the written number is kept
// rather than counted anew.
std::optional<ListMarker> list_marker_of(std::string_view line) {
  std::size_t indent = leading_spaces(line);
  if (indent >= line.size()) return std::nullopt;
  const char c = line[indent];
  if (c == '-' || c == '*' || c == '+') {
    if (indent + 1 < line.size() && !is_blank_char(line[indent + 1])) return std::nullopt;
    // The min covers a marker at the very end of the line: for "-" the content index is 1, the
    // size of the line, and the item text is empty.
    return ListMarker{indent, "•", std::min(line.size(), indent + 2)};
  }
  std::size_t j = indent;
  while (j < line.size() && j - indent < 9 && line[j] >= '0' && line[j] <= '9') ++j;
  if (j == indent || j >= line.size() || (line[j] != '.' && line[j] != ')')) return std::nullopt;
  if (j + 1 < line.size() && !is_blank_char(line[j + 1])) return std::nullopt;
  return ListMarker{indent, std::string(line.substr(indent, j - indent)) + ".", std::min(line.size(), j + 2)};
}

bool is_quote(std::string_view line) {
  std::size_t indent = leading_spaces(line);
  return indent <= 3 && indent < line.size() && line[indent] == '>';
}

bool is_table_row(std::string_view line) {
  std::string_view t = trim_blanks(line);
  return !t.empty() && t.front() == '|';
}

// Decides where a paragraph or list item stops without a blank line in between. A block kind added
// to parse_blocks has to be added here too, or paragraphs would swallow its first line.
bool starts_block(std::string_view line) {
  return fence_of(line) || heading_of(line) || is_rule(line) || list_marker_of(line) || is_quote(line) ||
         is_table_row(line);
}

// Reads the lines top to bottom, and each branch takes its whole block before the loop goes on.
// The order of the tests matters: a rule is checked before a list marker, because "- - -" would
// otherwise be read as a bullet.
std::vector<MarkdownBlock> parse_blocks(const std::vector<std::string>& lines) {
  std::vector<MarkdownBlock> blocks;
  std::vector<std::size_t> list_indents;  // open list levels, by marker indent
  std::size_t i = 0;
  const std::size_t n = lines.size();
  while (i < n) {
    std::string_view line = lines[i];
    // Blank lines do not close the open list levels, so a nested item after a gap keeps its
    // nesting.
    if (is_blank(line)) {
      ++i;
      continue;
    }
    if (auto fence = fence_of(line)) {
      MarkdownBlock block(MarkdownBlock::Kind::code);
      ++i;
      // Nothing inside the fence is parsed. A fence that never closes runs to the end of the text.
      while (i < n) {
        std::string_view body = lines[i];
        if (auto closing = fence_of(body);
            closing && closing->mark == fence->mark && closing->length >= fence->length &&
            is_blank(body.substr(closing->indent + closing->length))) {
          ++i;
          break;
        }
        // Code lines lose at most the indent of their opening fence, so a fenced block that is set
        // in keeps the relative indent of its code.
        std::size_t strip = std::min(fence->indent, leading_spaces(body));
        block.lines.emplace_back(body.substr(strip));
        ++i;
      }
      blocks.push_back(std::move(block));
      list_indents.clear();
      continue;
    }
    if (auto heading = heading_of(line)) {
      blocks.emplace_back(MarkdownBlock::Kind::heading, heading->first, std::string(), std::vector<std::string>{heading->second});
      list_indents.clear();
      ++i;
      continue;
    }
    if (is_rule(line)) {
      blocks.emplace_back(MarkdownBlock::Kind::rule);
      list_indents.clear();
      ++i;
      continue;
    }
    if (auto marker = list_marker_of(line)) {
      while (!list_indents.empty() && list_indents.back() > marker->indent) list_indents.pop_back();
      // Example with markers at indents 0, 2, 4 and then 1: the first three nest as levels 0, 1
      // and 2. The fourth pops 4 and 2, finds 0 below it and pushes 1, so it is level 1. Only the
      // order of indents counts, not their size.
      if (list_indents.empty() || list_indents.back() < marker->indent) list_indents.push_back(marker->indent);
      MarkdownBlock block(MarkdownBlock::Kind::item, static_cast<int>(list_indents.size()) - 1, marker->marker);
      block.lines.emplace_back(trim_blanks(line.substr(marker->content)));
      ++i;
      // Continuation lines of the item: anything up to a blank line or a new block.
      while (i < n && !is_blank(lines[i]) && !starts_block(lines[i])) {
        block.lines.emplace_back(trim_blanks(lines[i]));
        ++i;
      }
      blocks.push_back(std::move(block));
      continue;
    }
    // Any block but a list item ends the open lists, so a later indented marker starts again at
    // level 0.
    list_indents.clear();
    if (is_quote(line)) {
      MarkdownBlock block(MarkdownBlock::Kind::quote);
      // Each line must carry its own ">". The text behind it is not parsed for blocks; it is
      // joined like a paragraph later.
      while (i < n && is_quote(lines[i])) {
        std::string_view body = lines[i];
        body.remove_prefix(leading_spaces(body) + 1);
        if (!body.empty() && body.front() == ' ') body.remove_prefix(1);
        block.lines.emplace_back(body);
        ++i;
      }
      blocks.push_back(std::move(block));
      continue;
    }
    if (is_table_row(line)) {
      MarkdownBlock block(MarkdownBlock::Kind::raw);
      while (i < n && is_table_row(lines[i])) block.lines.emplace_back(trim_blanks(lines[i++]));
      blocks.push_back(std::move(block));
      continue;
    }
    MarkdownBlock block(MarkdownBlock::Kind::paragraph);
    // The first line is taken without asking starts_block, so the outer loop moves on in every
    // case.
    while (i < n && !is_blank(lines[i]) && (block.lines.empty() || !starts_block(lines[i]))) {
      block.lines.push_back(lines[i]);
      ++i;
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Paragraph lines joined: a soft break is a space, a line ending in two blanks or
// a backslash breaks the line.
std::string join_paragraph(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    bool hard = false;
    if (!last) {
      if (line.size() >= 2 && line.substr(line.size() - 2) == "  ") hard = true;
      if (!line.empty() && line.back() == '\\') {
        hard = true;
        // The backslash only marks the break and must not be printed. On the last line it breaks
        // nothing, so it stays as text.
        line.remove_suffix(1);
      }
    }
    out += trim_blanks(line);
    if (!last) out += hard ? '\n' : ' ';
  }
  return out;
}

// Parses the source into blocks and lays out each one, with a blank line between blocks. A
// wrap_width of 0 leaves lines whole. accent colours the first three heading levels and the
// bullets, and show_urls spells link targets out.
std::vector<Line> render_markdown(std::string_view source, std::string_view accent, int wrap_width,
                                  int rule_width, bool show_urls) {
  MarkdownStyles styles;
  styles.accent = style_of(accent);
  const InlineRenderer inline_renderer(styles, show_urls);

  std::vector<std::string> lines;
  {
    std::string text = core::clean_text(source);
    std::size_t start = 0;
    while (true) {
      std::size_t newline = text.find('\n', start);
      lines.push_back(text.substr(start, newline == std::string::npos ? std::string::npos : newline - start));
      if (newline == std::string::npos) break;
      start = newline + 1;
    }
    // A final line feed leaves an empty last entry, which is not a line of its own. Empty source
    // ends up with no lines and gives no output.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
  }

  // Tabs become blanks before wrapping, since their width depends on the column they start in.
  auto wrapped = [&](const Text& text, int width) {
    std::vector<Line> out;
    for (const Line& line : text.lines()) {
      for (Line& piece : wrap_line(expand_tabs(line), width)) out.push_back(std::move(piece));
    }
    return out;
  };

  std::vector<Line> out;
  const std::vector<MarkdownBlock> blocks = parse_blocks(lines);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const MarkdownBlock& block = blocks[b];
    // Items that follow each other stay together, even if the source had blank lines between them.
    const bool tight = b > 0 && block.kind == MarkdownBlock::Kind::item && blocks[b - 1].kind == MarkdownBlock::Kind::item;
    if (b > 0 && !tight) out.emplace_back();
    switch (block.kind) {
      case MarkdownBlock::Kind::heading: {
        Style style = style_of(block.level <= 2 ? "bold" : block.level == 3 ? "bold" : "italic");
        if (block.level <= 3) style = style.combined(styles.accent);
        if (block.level == 1) style = style.combined(style_of("underline"));
        Text text;
        inline_renderer.render(block.lines.front(), style, text);
        for (Line& line : wrapped(text, wrap_width)) out.push_back(std::move(line));
        break;
      }
      case MarkdownBlock::Kind::paragraph: {
        Text text;
        inline_renderer.render(join_paragraph(block.lines), Style{}, text);
        for (Line& line : wrapped(text, wrap_width)) out.push_back(std::move(line));
        break;
      }
      case MarkdownBlock::Kind::item: {
        const std::string prefix = std::string(static_cast<std::size_t>(2 * block.level), ' ') + block.marker + " ";
        // Measured in columns because "•" is several bytes long. A "3." at level 1 takes 2 + 2 + 1
        // = 5 columns, so at a width of 80 the text wraps at 75 and later lines start under it,
        // behind 5 blanks.
        const int prefix_width = cell_width(prefix);
        Text text;
        inline_renderer.render(join_paragraph(block.lines), Style{}, text);
        // At least one column is left for the text, because a width of 0 would mean no wrapping at
        // all.
        const int width = wrap_width > 0 ? std::max(1, wrap_width - prefix_width) : 0;
        bool first = true;
        for (Line& line : wrapped(text, width)) {
          Line row;
          if (first) {
            append(row, std::string(static_cast<std::size_t>(2 * block.level), ' '));
            append(row, block.marker, block.marker == "•" ? styles.accent : Style{});
            append(row, " ");
          } else {
            row = spaces(prefix_width);
          }
          append(row, line);
          out.push_back(std::move(row));
          first = false;
        }
        break;
      }
      case MarkdownBlock::Kind::quote: {
        Text text;
        inline_renderer.render(join_paragraph(block.lines), style_of("italic"), text);
        // The bar and its blank take two columns, and they are repeated before each wrapped line.
        const int width = wrap_width > 0 ? std::max(1, wrap_width - 2) : 0;
        for (Line& line : wrapped(text, width)) {
          Line row{{"│ ", styles.quote}};
          append(row, line);
          out.push_back(std::move(row));
        }
        break;
      }
      case MarkdownBlock::Kind::code:
        for (const std::string& code : block.lines) {
          Line row = spaces(4);
          append(row, code, styles.code_block);
          // The tabs are expanded after the indent is in place, so stops count from the screen
          // edge: a leading tab puts its code at column 8, not 12. Code is not wrapped.
          out.push_back(expand_tabs(row));
        }
        break;
      case MarkdownBlock::Kind::rule:
        out.push_back({{repeat("─", std::max(3, rule_width)), style_of("dim")}});
        break;
      case MarkdownBlock::Kind::raw:
        // Table rows go out as written, unwrapped and without inline styling, so columns aligned
        // in the source stay aligned.
        for (const std::string& raw : block.lines) out.push_back({{raw, Style{}}});
        break;
    }
  }
  return out;
}

// Null means that the shared console is in use. Only ConsoleOverride sets it.
Console* g_override = nullptr;

}  // namespace

// ---- Table ----------------------------------------------------------------

Table& Table::add_column(std::string header, ColumnOptions options) {
  columns_.push_back({std::move(header), std::move(options)});
  return *this;
}

Table& Table::add_row(std::vector<std::string> cells) {
  // Earlier rows keep the length they had: the renderer reads a cell past a row's
  // end as empty, so a wider row costs itself, not every row before it.
  if (cells.size() > columns_.size()) columns_.resize(cells.size());
  // A short row is filled up with empty cells. With three columns and one cell given, two empty
  // ones are added.
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
  return *this;
}

// ---- Console --------------------------------------------------------------

struct Console::Impl {
  ConsoleOptions options;
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
  int out_fd;  // -1 for an injected stream
  int err_fd;

  // Recursive because write_lines and write_table hold it while mode() calls probe(), which locks
  // it again on the same thread.
  mutable std::recursive_mutex mutex;
  mutable bool probed = false;
  mutable bool out_terminal = false;
  mutable bool err_terminal = false;
  mutable bool no_color = false;
  mutable bool dumb = false;
  // Valid only after probe(). Code that reads it directly calls mode() first for that reason.
  mutable int columns = DEFAULT_WIDTH;
  // A JSON answer owns standard output: the text for people goes to standard error.
  bool divert = false;

  explicit Impl(ConsoleOptions opts)
      : options(std::move(opts)),
        out(options.out ? options.out : &std::cout),
        err(options.err ? options.err : &std::cerr),
        in(options.in ? options.in : &std::cin),
        out_fd(options.out ? -1 : 1),
        err_fd(options.err ? -1 : 2) {}

  // Asks the environment and the descriptors once, at the first print.
  void probe() const {
    std::lock_guard lock(mutex);
    if (probed) return;
    probed = true;
    // An explicit option wins. An injected stream has descriptor -1 and counts as no terminal
    // unless the option says otherwise.
    out_terminal = options.terminal ? *options.terminal : (out_fd >= 0 && fd_is_terminal(out_fd));
    if (options.err_terminal) {
      err_terminal = *options.err_terminal;
    } else if (options.terminal && err_fd < 0) {
      err_terminal = *options.terminal;
    } else {
      err_terminal = err_fd >= 0 && fd_is_terminal(err_fd);
    }
    no_color = options.no_color ? *options.no_color : !core::getenv_or("NO_COLOR").empty();
    if (options.dumb) {
      dumb = *options.dumb;
    } else {
      std::string term = core::getenv_or("TERM");
      for (char& c : term) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      dumb = term == "dumb" || term == "unknown";
    }
    columns = 0;
    if (options.width) {
      columns = *options.width;
    } else {
      // With standard output going to a pipe, the terminal on standard error can still tell the
      // width. After that COLUMNS is asked, and DEFAULT_WIDTH closes the row.
      if (out_terminal && out_fd >= 0) columns = terminal_columns(out_fd);
      if (columns <= 0 && err_terminal && err_fd >= 0) columns = terminal_columns(err_fd);
      if (columns <= 0) {
        const std::string env = core::getenv_or("COLUMNS");
        try {
          columns = env.empty() ? 0 : std::stoi(env);
        } catch (const std::exception&) {
          columns = 0;
        }
      }
    }
    if (columns <= 0) columns = DEFAULT_WIDTH;
    // Output that stays plain carries no escape codes, so the console mode is left untouched.
    if (!options.echo_markup && !dumb) {
      if (out_terminal && out_fd >= 0) prepare_terminal(out_fd);
      if (err_terminal && err_fd >= 0) prepare_terminal(err_fd);
    }
  }

  // Plain wins over all else, so a redirected stream gets no escape codes whatever the colour
  // settings are.
  ColorMode mode(bool to_err) const {
    probe();
    const bool terminal = to_err ? err_terminal : out_terminal;
    if (!terminal || dumb || options.echo_markup) return ColorMode::plain;
    return no_color ? ColorMode::no_color : ColorMode::full;
  }

  // mode() is evaluated first and runs the probe, so columns is filled in by the time it is read.
  // Plain output answers 0, which means no wrapping.
  int wrap_width(bool to_err) const { return mode(to_err) == ColorMode::plain ? 0 : columns; }

  Text markup_text(std::string_view markup, const Style& base = {}) const {
    return options.echo_markup ? Text::plain(markup, base) : parse_markup(markup, base);
  }

  // Builds all bytes first and writes them in one go under the lock, so blocks from two threads do
  // not mix. With newline false the last line stays open, which keeps the cursor behind a prompt.
  void write_lines(const std::vector<Line>& lines, bool to_err, bool newline = true) const {
    std::lock_guard lock(mutex);
    to_err = to_err || divert;
    const ColorMode how = mode(to_err);
    std::ostream& os = to_err ? *err : *out;
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bytes += render_line(lines[i], how);
      if (newline || i + 1 < lines.size()) bytes += '\n';
    }
    os << bytes;
    // A prompt ends without a line feed, so without this flush it could sit in the buffer while
    // the program already waits for input.
    os.flush();
  }

  // A table as its lines are laid out, written in batches: a long table is never
  // held whole, neither as lines nor as bytes.
  void write_table(const Table& table) const {
    std::lock_guard lock(mutex);
    const ColorMode how = mode(divert);
    std::ostream& os = divert ? *err : *out;
    std::string bytes;
    table_lines(table, [&](const Line& line) {
      bytes += render_line(line, how);
      bytes += '\n';
      if (bytes.size() < TABLE_BATCH_BYTES) return;
      os << bytes;
      bytes.clear();
    });
    // Writes what is left below the batch size, which for a short table is all of it.
    os << bytes;
    os.flush();
  }

  void write_text(const Text& text, bool to_err) const {
    const int width = wrap_width(to_err);
    std::vector<Line> lines;
    for (const Line& line : text.lines()) {
      if (width > 0) {
        for (Line& piece : wrap_line(expand_tabs(line), width)) lines.push_back(std::move(piece));
      } else {
        lines.push_back(line);
      }
    }
    write_lines(lines, to_err);
  }

  // Hands each line of the table to emit, in order.
  void table_lines(const Table& table, const std::function<void(const Line&)>& emit) const;
  // The lines of each cell of one row of the table (row 0 is the header when shown).
  std::vector<std::vector<Line>> row_cells(const Table& table, const std::vector<Style>& styles,
                                           std::size_t row) const;
  std::vector<Line> panel_lines(const Panel& panel) const;
  // Whether a hidden answer is read from a terminal whose echo must be switched off.
  bool hides_input() const { return options.in == nullptr && fd_is_terminal(0); }
  // One line of input; a password line ends with a line feed written for it (the
  // caller has switched echo off before showing the prompt).
  std::string read_answer(bool password) const;
};

std::vector<std::vector<Line>> Console::Impl::row_cells(const Table& table, const std::vector<Style>& styles,
                                                        std::size_t row) const {
  const auto& columns_spec = table.columns();
  const bool header = table.show_header && row == 0;
  // With a header shown, row 1 is the first entry of rows(), hence the shift by one. The pointer
  // is null for the header row and is not followed there.
  const std::vector<std::string>* cells = header ? nullptr : &table.rows()[row - (table.show_header ? 1 : 0)];
  std::vector<std::vector<Line>> out(columns_spec.size());
  for (std::size_t c = 0; c < columns_spec.size(); ++c) {
    // A row added before the table grew wider has no cell there: it shows empty.
    const std::string_view markup = header                ? std::string_view(columns_spec[c].header)
                                    : c < cells->size()   ? std::string_view((*cells)[c])
                                                          : std::string_view();
    // styles holds the header styles at 0 to n-1 and the body styles at n to 2n-1, so with three
    // columns the body of column 1 uses entry 4.
    for (const Line& line : markup_text(markup, styles[header ? c : columns_spec.size() + c]).lines())
      out[c].push_back(expand_tabs(line));
  }
  return out;
}

// Two passes over the rows, each reading a row's markup and letting it go: the
// first finds the widths of the columns, the second lays out each row with them.
void Console::Impl::table_lines(const Table& table, const std::function<void(const Line&)>& emit) const {
  const auto& columns_spec = table.columns();
  const std::size_t ncols = columns_spec.size();
  if (ncols == 0) return;
  // Borders and wrapping come only with a decorated terminal; plain output takes the simple layout
  // further down.
  const bool boxed = mode(false) != ColorMode::plain;
  const std::size_t row_count = table.rows().size() + (table.show_header ? 1 : 0);

  // Each column's header style, then its body style.
  std::vector<Style> styles;
  const Style header_base = style_of(table.header_style);
  for (const auto& column : columns_spec) styles.push_back(header_base.combined(style_of(column.options.header_style)));
  for (const auto& column : columns_spec) styles.push_back(style_of(column.options.style));

  // Natural widths of the content.
  std::vector<int> widest(ncols, 0);
  std::vector<int> narrowest(ncols, 0);
  for (std::size_t r = 0; r < row_count; ++r) {
    const std::vector<std::vector<Line>> row = row_cells(table, styles, r);
    for (std::size_t c = 0; c < ncols; ++c) {
      for (const Line& line : row[c]) {
        widest[c] = std::max(widest[c], cell_width(line));
        narrowest[c] = std::max(narrowest[c], widest_word(line));
      }
    }
  }
  for (std::size_t c = 0; c < ncols; ++c) {
    const ColumnOptions& o = columns_spec[c].options;
    // The order settles conflicts, and the minimum has the last word: a width of 20 with a maximum
    // of 10 and a minimum of 15 goes 20, 10, 15.
    if (o.width) widest[c] = *o.width;
    if (o.max_width) widest[c] = std::min(widest[c], *o.max_width);
    if (o.min_width) widest[c] = std::max(widest[c], *o.min_width);
  }

  if (!boxed) {
    // Plain layout: columns two blanks apart, no borders, nothing wrapped.
    if (!table.title.empty()) {
      for (const Line& line : markup_text(table.title).lines()) emit(line);
    }
    for (std::size_t r = 0; r < row_count; ++r) {
      const std::vector<std::vector<Line>> row = row_cells(table, styles, r);
      std::size_t height = 1;
      for (const auto& cell : row) height = std::max(height, cell.size());
      for (std::size_t h = 0; h < height; ++h) {
        Line line;
        for (std::size_t c = 0; c < ncols; ++c) {
          if (c) append(line, "  ");
          Line piece = h < row[c].size() ? row[c][h] : Line{};
          // Without a set width or maximum the column is already as wide as its content, so only
          // these columns can need a cut.
          if (columns_spec[c].options.width || columns_spec[c].options.max_width) piece = crop_line(piece, widest[c]);
          append(line, justify(piece, widest[c], columns_spec[c].options.justify));
        }
        // The padding of the last column would leave blanks at the end of the line.
        emit(rstrip(std::move(line)));
      }
    }
    return;
  }

  const int padding = table.padding_left + table.padding_right;
  std::vector<int> widths(ncols);
  for (std::size_t c = 0; c < ncols; ++c) widths[c] = widest[c] + padding;
  // Two outer bars and one between each pair of columns: three columns need 2 + 3 - 1 = 4.
  const int extra = 2 + static_cast<int>(ncols) - 1;
  std::vector<bool> wrapable(ncols);
  std::vector<int> floors(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    const ColumnOptions& o = columns_spec[c].options;
    // A fixed width keeps a column out of the first narrowing stage. Its text still wraps inside
    // the cell unless no_wrap is set.
    wrapable[c] = !o.width && !o.no_wrap;
    // With a padding of 2, a wrapping column whose longest word is 14 gets the floor 2 + 10 = 12,
    // and a no-wrap column 12 wide gets 2 + 3 = 5.
    floors[c] = padding + (wrapable[c] ? std::min({narrowest[c], widest[c], 10}) : std::min(widest[c], 3));
  }
  widths = fit_widths(std::move(widths), wrapable, floors, columns - extra);
  for (int& w : widths) w = std::max(w, 0);
  const int table_width = std::accumulate(widths.begin(), widths.end(), 0) + extra;

  if (!table.title.empty()) {
    const Text title = markup_text(table.title, style_of("italic"));
    for (const Line& line : title.lines()) {
      for (const Line& piece : wrap_line(line, table_width)) emit(rstrip(justify(piece, table_width, Justify::center)));
    }
  }

  auto border = [&](std::string_view left, std::string_view fill, std::string_view joint, std::string_view right) {
    std::string text(left);
    for (std::size_t c = 0; c < ncols; ++c) {
      if (c) text += joint;
      // The widths include the padding, so the fill lines up with the cells without further sums.
      text += repeat(fill, widths[c]);
    }
    text += right;
    return Line{{std::move(text), Style{}}};
  };

  const bool header = table.show_header;
  emit(header ? border("┏", "━", "┳", "┓") : border("┌", "─", "┬", "┐"));
  for (std::size_t r = 0; r < row_count; ++r) {
    const bool is_header = header && r == 0;
    const std::string_view bar = is_header ? "┃" : "│";
    const std::vector<std::vector<Line>> row = row_cells(table, styles, r);
    std::vector<std::vector<Line>> cells(ncols);
    std::size_t height = 1;
    for (std::size_t c = 0; c < ncols; ++c) {
      const int content = widths[c] - padding;
      for (const Line& line : row[c]) {
        // Padding has used up the column. Empty lines stand in for the text, so the row keeps a
        // consistent shape.
        if (content <= 0) {
          cells[c].emplace_back();
        } else if (columns_spec[c].options.no_wrap) {
          cells[c].push_back(crop_line(line, content));
        } else {
          // The crop after the wrap holds each piece to the column, even for a two-column
          // character in a cell one column wide; a wider piece would push the right border out.
          for (Line& piece : wrap_line(line, content)) cells[c].push_back(crop_line(piece, content));
        }
      }
      height = std::max(height, cells[c].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      Line line{{std::string(bar), Style{}}};
      for (std::size_t c = 0; c < ncols; ++c) {
        if (c) append(line, std::string(bar));
        const int content = std::max(0, widths[c] - padding);
        // Padding is clipped when the column is narrower than it. A width of 1 with one blank on
        // each side gives 1 on the left, no content and 0 on the right, so the row still matches
        // its border.
        append(line, spaces(std::min(table.padding_left, widths[c])));
        Line piece = h < cells[c].size() ? cells[c][h] : Line{};
        append(line, justify(piece, content, columns_spec[c].options.justify));
        append(line, spaces(std::min(table.padding_right, std::max(0, widths[c] - table.padding_left))));
      }
      append(line, std::string(bar));
      emit(line);
    }
    // A table with a header and no rows skips the divider and goes straight to the bottom border.
    if (is_header && row_count > 1) emit(border("┡", "━", "╇", "┩"));
  }
  emit(border("└", "─", "┴", "┘"));
}

std::vector<Line> Console::Impl::panel_lines(const Panel& panel) const {
  const bool decorated = mode(false) != ColorMode::plain;
  const Style border = style_of(panel.border_style);
  std::vector<Line> body;
  for (const Line& line : markup_text(panel.body).lines()) body.push_back(expand_tabs(line));
  Line title;
  if (!panel.title.empty()) {
    for (const Line& line : markup_text(panel.title, border).lines()) {
      // A border has room for one title line, so the lines of a longer title are joined with
      // blanks.
      if (!title.empty()) append(title, " ", border);
      append(title, line);
    }
  }

  int natural = 0;
  for (const Line& line : body) natural = std::max(natural, cell_width(line));
  // Four columns go to the bars and the blank inside each. A title needs six: "╭─", a blank on
  // each side of it, and "─╮".
  natural += 4;
  if (!title.empty()) natural = std::max(natural, cell_width(title) + 6);
  int width = natural;
  // Only a decorated terminal limits or stretches the panel. Otherwise it takes the width of its
  // content, and no body line has to wrap.
  if (decorated) width = panel.expand ? columns : std::min(columns, natural);
  // Leaves at least one column of content, since wrap_line treats 0 as no wrapping.
  width = std::max(width, 5);
  const int content = width - 4;

  std::vector<Line> out;
  if (title.empty()) {
    out.push_back({{"╭" + repeat("─", width - 2) + "╮", border}});
  } else {
    Line label = spaces(1);
    append(label, crop_line(title, std::max(0, content - 2)));
    append(label, spaces(1));
    // For a width of 20 and the title "Info": content is 16, the label 6, the excess 10. The top
    // is 2 + 5 + 6 + 5 + 2 = 20, the same as the bottom.
    const int excess = std::max(0, content - cell_width(label));
    Line top{{"╭─" + repeat("─", excess / 2), border}};
    append(top, label);
    append(top, repeat("─", excess - excess / 2) + "─╮", border);
    out.push_back(std::move(top));
  }
  for (const Line& line : body) {
    for (Line& piece : wrap_line(line, content)) {
      Line row{{"│", border}};
      append(row, " ");
      append(row, justify(crop_line(piece, content), content, Justify::left));
      append(row, " ");
      append(row, "│", border);
      out.push_back(std::move(row));
    }
  }
  out.push_back({{"╰" + repeat("─", width - 2) + "╯", border}});
  return out;
}

// Reads up to the line feed. A last line without one still counts as an answer, while end of input
// with nothing read throws InputClosed, so the asking loops can't spin on a closed stream.
std::string Console::Impl::read_answer(bool password) const {
  std::string line;
  bool ok;
  if (password && hides_input()) {
    ok = static_cast<bool>(std::getline(*in, line));
    *out << '\n';
    out->flush();
  } else {
    ok = static_cast<bool>(std::getline(*in, line));
  }
  if (!ok) throw InputClosed();
  // Input with CRLF line ends would otherwise leave a carriage return that makes "y" or a choice
  // fail to match.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Console::Console() : Console(ConsoleOptions{}) {}
// Building a console asks nothing of the environment or the terminal; that waits for the first use
// that needs it.
Console::Console(ConsoleOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Console::~Console() = default;

void Console::divert_output_to_err(bool divert) { impl_->divert = divert; }

void Console::print() { impl_->write_lines({Line{}}, false); }

void Console::print(std::string_view text, const PrintOptions& options) {
  const Style base = style_of(options.style);
  // Echoed markup is written exactly as given, so neither the style nor wrapping is applied.
  if (impl_->options.echo_markup) {
    impl_->write_lines(Text::plain(text).lines(), options.to_err);
    return;
  }
  impl_->write_text(options.markup ? parse_markup(text, base) : Text::plain(text, base), options.to_err);
}

void Console::print(const Text& text, bool to_err) { impl_->write_text(text, to_err); }

void Console::print(const Table& table) { impl_->write_table(table); }

void Console::print(const Panel& panel) { impl_->write_lines(impl_->panel_lines(panel), false); }

void Console::print_markdown(std::string_view markdown, std::string_view accent) {
  if (impl_->options.echo_markup) {
    impl_->write_lines(Text::plain(markdown).lines(), false);
    return;
  }
  // Calling mode() first also makes sure that columns is filled before the next statement reads
  // it.
  const bool decorated = impl_->mode(false) != ColorMode::plain;
  impl_->write_lines(render_markdown(markdown, accent, decorated ? impl_->columns : 0,
                                     std::min(impl_->columns, DEFAULT_WIDTH), !decorated),
                     false);
}

// Asks until an answer fits. Choices "a" and "b" with the default "a" show as "question [a/b] (a):
// ". The question itself is read as markup, so literal brackets in it must be escaped by the
// caller.
std::string Console::ask(std::string_view question, const AskOptions& options) {
  std::string prompt(question);
  if (options.show_choices && !options.choices.empty()) {
    std::string listed;
    // Choices are data within a markup string; unescaped, one with brackets could be taken for a
    // tag and vanish from the prompt.
    for (const auto& choice : options.choices) listed += (listed.empty() ? "" : "/") + core::escape_markup(choice);
    prompt += " [bold magenta]\\[" + listed + "][/bold magenta]";
  }
  if (options.default_value && !options.default_value->empty()) {
    prompt += " [bold cyan](" + core::escape_markup(*options.default_value) + ")[/bold cyan]";
  }
  prompt += ": ";
  while (true) {
    std::string answer;
    {
      // Echo goes off before the prompt shows, so nothing typed once it is visible
      // reaches the screen; it is back on once the answer is read.
      std::optional<EchoOff> quiet;
      // Should read_answer throw, leaving the block destroys quiet, so echo comes back on that
      // path too.
      if (options.password && impl_->hides_input()) quiet.emplace();
      impl_->write_lines(impl_->markup_text(prompt).lines(), false, false);
      answer = impl_->read_answer(options.password);
    }
    // Tested before trimming, so only a truly empty line takes the default; blanks alone do not.
    // The default is returned as it is, without a check against the choices, and it may be an
    // empty string.
    if (answer.empty() && options.default_value) return *options.default_value;
    std::size_t start = answer.find_first_not_of(" \t");
    std::size_t end = answer.find_last_not_of(" \t");
    answer = start == std::string::npos ? std::string() : answer.substr(start, end - start + 1);
    // The comparison is exact, including case. Without choices any answer is accepted, even an
    // empty one.
    if (!options.choices.empty() &&
        std::find(options.choices.begin(), options.choices.end(), answer) == options.choices.end()) {
      print("[red]Please select one of the available options[/red]");
      continue;
    }
    return answer;
  }
}

// Accepts a single y or n in either case with blanks anywhere, so " Y " is yes. "yes" is asked
// again, and so is a line of blanks, even with a default.
bool Console::confirm(std::string_view question, std::optional<bool> default_answer) {
  std::string prompt(question);
  prompt += " [bold magenta]\\[y/n][/bold magenta]";
  if (default_answer) prompt += *default_answer ? " [bold cyan](y)[/bold cyan]" : " [bold cyan](n)[/bold cyan]";
  prompt += ": ";
  while (true) {
    impl_->write_lines(impl_->markup_text(prompt).lines(), false, false);
    std::string answer = impl_->read_answer(false);
    if (answer.empty() && default_answer) return *default_answer;
    std::string word;
    for (char c : answer) {
      if (c != ' ' && c != '\t') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (word == "y") return true;
    if (word == "n") return false;
    print("[red]Please enter Y or N[/red]");
  }
}

bool Console::is_terminal() const {
  impl_->probe();
  return impl_->out_terminal;
}

bool Console::is_decorated() const { return impl_->mode(false) != ColorMode::plain; }

int Console::width() const {
  impl_->probe();
  return impl_->columns;
}

// ---- Shared console and helpers --------------------------------------------

Console& console() {
  if (g_override) return *g_override;
  static Console shared;
  return shared;
}

// Makes no new console: it answers the same one as console().
Console& make_console() { return console(); }

// The old pointer is saved before the new one is set, so overrides can be nested. They must end in
// reverse order, and the replacement must outlive its override.
ConsoleOverride::ConsoleOverride(Console& replacement) : previous_(g_override) { g_override = &replacement; }
ConsoleOverride::~ConsoleOverride() { g_override = previous_; }

bool is_decorated(const Console& target) { return target.is_decorated(); }

namespace {
// The text joins the tagged glyph in one string without escaping, so both are read in the same
// way.
void message(Console& target, std::string_view glyph, std::string_view text, bool to_err) {
  std::string line = "  ";
  line += glyph;
  line += ' ';
  line += text;
  PrintOptions options;
  options.to_err = to_err;
  target.print(line, options);
}
}  // namespace

void info(Console& target, std::string_view text) { message(target, "[cyan]ℹ[/cyan]", text, false); }
void success(Console& target, std::string_view text) { message(target, "[green]✓[/green]", text, false); }
// The bare text is noted for the JSON answer before the line is printed. Warnings and errors go to
// standard error, while info and success go to standard output.
void warning(Console& target, std::string_view text) {
  note_json_warning(text);
  message(target, "[yellow]⚠[/yellow]", text, true);
}
void error(Console& target, std::string_view text) {
  note_json_error(text);
  message(target, "[bold red]✗[/bold red]", text, true);
}
// These overloads look the console up at each call, so they follow an active ConsoleOverride.
void info(std::string_view text) { info(console(), text); }
void success(std::string_view text) { success(console(), text); }
void warning(std::string_view text) { warning(console(), text); }
void error(std::string_view text) { error(console(), text); }

void command_header(std::string_view title, Console& target) {
  std::string line = "  [bold cyan]";
  line += SPARK;
  line += " trelbo[/bold cyan] [dim]";
  line += GLINT;
  // The title is escaped because it sits between tags; brackets in it are printed rather than read
  // as styling.
  line += "[/dim] [bold]" + core::escape_markup(title) + "[/bold]";
  target.print(line);
  target.print();
}

void bridge_banner(Console& target) {
  target.print();
  std::string line = "  [dim]repo[/dim] [cyan]───[/cyan] [bold cyan]";
  line += SPARK;
  line += " trelbo[/bold cyan] [cyan]───[/cyan] [dim]agents[/dim]";
  target.print(line);
  target.print("  [dim]rules, memory and evidence of work for your coding agents[/dim]");
}

void section_display(std::string_view title, std::string_view body, const SectionOptions& options,
                     Console& target) {
  const Style color = style_of(options.color);
  target.print();
  target.print(Text::plain(title, style_of("bold").combined(color)));
  // The underline is measured in columns, so a title of two wide characters gets four dashes. An
  // empty title still gets one.
  target.print(Text::plain(repeat("─", std::max(1, cell_width(core::clean_text(title)))), color));
  if (options.is_markdown) {
    // The section colour doubles as the accent for headings and bullets in the body.
    target.print_markdown(body, options.color);
  } else {
    PrintOptions print_options;
    print_options.markup = options.markup;
    target.print(body, print_options);
  }
}

void markdown(std::string_view text, Console& target) { target.print_markdown(text); }

void panel(std::string_view text, std::string_view title, Console& target) {
  target.print(Panel{std::string(text), std::string(title)});
}

}  // namespace trelbo::display
