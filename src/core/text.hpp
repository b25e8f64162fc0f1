#pragma once
// Text operations with the semantics of Python's str, on UTF-8 strings.
//
// Character properties and simple case mappings come from utf8proc (a newer Unicode
// version than some Python releases, so characters assigned since then may differ);
// Python's full case mappings (SpecialCasing) and the final-sigma rule are applied
// on top.
//
// Invalid UTF-8: functions that cut the text (strip, split, slices) keep its bytes
// as they are; functions that rebuild it (case mapping, repr, to_u32, strip_control)
// read each bad sequence as U+FFFD, as decode_utf8_replace does.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

// Hashes texts and views alike, so that an unordered container keyed by std::string
// (with std::equal_to<>) finds a key from a view without copying it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// str.lower() / str.upper() with the full Unicode case mapping.
std::string py_lower(std::string_view text);
std::string py_upper(std::string_view text);
// str.title().
std::string py_title(std::string_view text);
// str.isspace() for one code point (the Unicode white-space class Python uses).
bool py_isspace(char32_t code_point);
// str.isprintable(), str.isalpha(), str.isalnum(), str.isdecimal() for one code point.
bool py_isprintable(char32_t code_point);
bool py_isalpha(char32_t code_point);
bool py_isalnum(char32_t code_point);
bool py_isdecimal(char32_t code_point);
// str.strip() / lstrip() / rstrip() with no argument (Unicode white space).
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
// str.strip(chars) / lstrip(chars) / rstrip(chars): chars is a set of code points.
std::string py_strip_chars(std::string_view text, std::string_view chars);
std::string py_lstrip_chars(std::string_view text, std::string_view chars);
std::string py_rstrip_chars(std::string_view text, std::string_view chars);
// re.sub(r"[^a-z0-9<keep>]+", "-", text): each run of bytes other than a-z, 0-9 and
// those in `keep` becomes one "-" (a non-ASCII character is such a run). For slugs.
std::string dash_other_runs(std::string_view text, std::string_view keep);
// str.split() with no argument: runs of Unicode white space, empty parts dropped.
std::vector<std::string> py_split_ws(std::string_view text);
// str.split(sep, maxsplit): maxsplit < 0 means no limit. An empty sep throws
// std::invalid_argument, as Python's ValueError.
std::vector<std::string> py_split(std::string_view text, std::string_view sep, int maxsplit = -1);
// str.splitlines(): breaks at \n \r \r\n \v \f \x1c \x1d \x1e \x85 U+2028 U+2029.
std::vector<std::string> py_splitlines(std::string_view text, bool keepends = false);
// Universal-newline reading: CR LF and a lone CR become LF.
std::string universal_newlines(std::string_view text);

// True when text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);
// Where well-formed UTF-8 first breaks, and why: "invalid start byte", "invalid
// continuation byte" or "unexpected end of data"; nullopt for valid text.
struct Utf8Fault {
  std::size_t position;
  std::string_view reason;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);
// bytes.decode("utf-8", errors="replace"): one U+FFFD per maximal invalid subpart
// (the Unicode recommendation Python follows): b"\xe2\x82" gives one, b"\xed\xa0\x80"
// (a surrogate) and b"\xc0\xaf" (an overlong) give one per byte.
std::string decode_utf8_replace(std::string_view bytes);
// bytes.decode("latin-1") written back as UTF-8.
std::string decode_latin1(std::string_view bytes);
// Code points of valid UTF-8 text, as a UTF-32 string, and back.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);
// len(str): code points.
std::size_t py_len(std::string_view utf8);
// str[:n] in code points.
std::string py_prefix(std::string_view utf8, std::size_t code_points);
// str[start:end] in code points (end clipped to the length).
std::string py_slice(std::string_view utf8, std::size_t start, std::size_t end);

// Whether int(text) is zero, for texts Python's int() accepts (white space around,
// an optional sign, decimal digits of any script, single underscores between
// digits); nullopt for anything int() refuses. Exit codes are read this way.
std::optional<bool> py_int_is_zero(std::string_view text);

// repr(str): single quotes unless the text holds ' and no ", Python's escapes
// (\\ \t \n \r, \xhh, \uhhhh, \Uhhhhhhhh for what str.isprintable() rejects).
std::string py_repr(std::string_view utf8);
// str(float): same as repr in Python 3.
std::string py_float_str(double value);

// Removes control characters and terminal escape sequences from text that came from
// outside, before it can reach a terminal: C0 controls other than \n and \t, DEL, C1
// controls, CSI (ESC [ ... final byte), string sequences (ESC ] / P / X / ^ / _ up
// to BEL or ESC \, or to the end when unterminated) and other ESC sequences. The
// result is valid UTF-8.
std::string strip_control(std::string_view text);

// Makes outside text safe to show: invalid UTF-8 becomes U+FFFD, and control
// characters and terminal escape sequences are removed (line feed and tab stay).
std::string clean_text(std::string_view text);

// Console markup (the "[bold]...[/bold]" tags of every human-readable line) that
// shows exactly `text`: every "[" is escaped, and a run of backslashes before a
// bracket or at the end of the value is doubled, so the value can sit directly
// before a closing tag ("[bold]" + escape_markup(v) + "[/bold]"). The value is
// cleaned first (clean_text). One limit remains: a value that ends in backslashes
// and is followed by more plain text shows the doubled run.
std::string escape_markup(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// str.replace(from, to): an empty from inserts to around every code point.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A URL made safe to send or show: after the first "://" (so also in the
// "<helper>::https://..." and "git+https://..." forms), the user information (up to
// the last "@" before the first "/") and everything from the first "?" or "#" on
// (where tokens travel as query parameters) are removed. Text without "://" (an
// scp-like "user@host:path", a local path) comes back unchanged.
std::string strip_url_credentials(std::string_view url);

}  // namespace trelbo::core
