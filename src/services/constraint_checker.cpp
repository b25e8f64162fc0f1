/*
 * Evaluates configured rules against a change: its unified diff, its list of changed files and the
 * repository they sit in. evaluate_guardrails picks the rules that apply, reads each one's config
 * and hands it to one Evaluation, which parses the diff on first need and keeps compiled patterns
 * and search results for the rules that follow. Some checks search the added text of the diff,
 * others look at the working tree through paths confined to the repository root. A check that
 * cannot run ends as an unevaluated row, which does not count as passed. The functions in
 * constraint_checker expose the same steps singly, and count_text_lines there serves the line
 * limit check.
 */
#include "services/constraint_checker.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/fnmatch.hpp"
#include "core/fs.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;
using namespace constraint_checker;

namespace {

// Goes on the end of a reason, so it brings its own space and dash. It marks the messages of
// unevaluated results and is not used for a check that ran and failed.
constexpr std::string_view NOT_CHECKED = " — this constraint is not checked";

// ---------------------------------------------------------------------------
// Loosely typed configuration values


const Json* member(const Json& object, std::string_view key) { return core::find(object, key); }

// The value at key, or null when the key is absent.
const Json& value_or_null(const Json& object, std::string_view key) {
  // Static because the caller gets a reference: a local null would be gone by the time it is read.
  static const Json null_value;
  const Json* found = member(object, key);
  return found ? *found : null_value;
}

// A null pointer answers false, so the result of member() can be passed straight in and an absent
// key reads like a different text.
bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// evaluate_guardrails catches this and turns it into an unevaluated row; evaluate_check lets it
// through to its caller. Since it does not return, the readers below carry on after it as if the
// value had the right type.
[[noreturn]] void bad_config(std::string_view key, std::string_view what) {
  throw ConfigError("invalid config: '" + std::string(key) + "' must be " + std::string(what));
}

// A list of texts under key; absent gives the empty list. Anything else (a lone
// text included: walking it letter by letter would check nonsense) is refused.
std::vector<std::string> text_list(const Json& config, std::string_view key) {
  const Json* value = member(config, key);
  std::vector<std::string> out;
  if (!value) return out;
  // A null under the key is refused here too, as it is not an array. Keys where null means unset
  // go through optional_text_list.
  if (!value->is_array()) bad_config(key, "a list of texts");
  out.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) bad_config(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Like text_list, for keys where an unset value (null, an empty text) means "none".
std::vector<std::string> optional_text_list(const Json& config, std::string_view key) {
  const Json* value = member(config, key);
  if (!value || !core::py_truthy(*value)) return {};
  return text_list(config, key);
}

// A text under key, empty when absent or unset.
std::string optional_text(const Json& config, std::string_view key) {
  const Json* value = member(config, key);
  if (!value || !core::py_truthy(*value)) return {};
  if (!value->is_string()) bad_config(key, "a text");
  return value->get<std::string>();
}

// Whether text (valid UTF-8) is empty once stripped of white space, without
// copying it: the first character that is not white space settles it.
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the character takes: 0x41 takes 1, 0xC3 takes 2, 0xE2
    // takes 3. This holds because the text is valid UTF-8, which join_added sees to, so i always
    // stands on a lead byte.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    if (!core::py_isspace(core::to_u32(text.substr(i, length)).front())) return false;
    i += length;
  }
  return true;
}

// Items past max_items are dropped without a mark: seven missing files joined with a limit of 5
// show five names.
std::string join(const std::vector<std::string>& items, std::size_t max_items = SIZE_MAX) {
  std::string out;
  const std::size_t n = std::min(items.size(), max_items);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Wildcards

// Patterns compiled once for a list of changed files.
class WildcardSet {
 public:
  // An empty list compiles to a set that matches nothing. Callers for which no patterns means
  // every file must test for that before they ask.
  explicit WildcardSet(const std::vector<std::string>& patterns) {
    compiled_.reserve(patterns.size());
    for (const auto& p : patterns) compiled_.emplace_back(p);
  }
  bool any(std::string_view path) const {
    return std::any_of(compiled_.begin(), compiled_.end(),
                       [path](const core::FnmatchPattern& pattern) { return pattern.matches(path); });
  }

 private:
  std::vector<core::FnmatchPattern> compiled_;
};

// ---------------------------------------------------------------------------
// Unified diffs

// git's C-style quoting of a path ("\t", "\"", "\\", octal bytes).
std::string unquote_c_style(std::string_view quoted) {
  // Works on bytes, so a name outside ASCII comes back as its UTF-8: \303\251 becomes 0xC3 0xA9
  // (3*64+3 = 195, 2*64+5*8+1 = 169). Reading stops at the closing quote, and what follows it is
  // ignored.
  std::string out;
  std::size_t i = 1;  // past the opening quote
  while (i < quoted.size() && quoted[i] != '"') {
    char c = quoted[i++];
    // A backslash that ends the input has nothing to escape and is kept as it is.
    if (c != '\\' || i >= quoted.size()) {
      out += c;
      continue;
    }
    c = quoted[i++];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          // At most two more digits, three in all, so a digit in the name right after an escape
          // stays a character of its own.
          for (int d = 0; d < 2 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; ++d)
            value = value * 8 + (quoted[i++] - '0');
          out += static_cast<char>(value & 0xff);
        } else {
          out += c;  // \" and \\ and anything unknown
        }
    }
  }
  return out;
}

// The new-side path a "+++ " header names, when it is a b/ path.
std::optional<std::string> new_file_of_header(std::string_view line) {
  // Skips "+++ ". The caller has checked that prefix, and substr would throw on a line shorter
  // than it.
  std::string_view rest = line.substr(4);
  if (!rest.empty() && rest.front() == '"') {
    std::string name = unquote_c_style(rest);
    if (!core::starts_with(name, "b/")) return std::nullopt;
    return name.substr(2);
  }
  // The "/dev/null" that stands for the new side of a deleted file has no b/ and gives nullopt.
  if (!core::starts_with(rest, "b/")) return std::nullopt;
  rest.remove_prefix(2);
  // git ends the header with a tab when the name holds a space.
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  return std::string(rest);
}

// Takes the digits off the front of text, and answers false with text untouched when there are
// none. The value is held at the 32-bit maximum at each digit, so the next multiplication by ten
// still fits in 64 bits however long the number is.
bool parse_count(std::string_view& text, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
    ++i;
  }
  if (i == 0) return false;
  text.remove_prefix(i);
  return true;
}

// "-" or "+" start[,count]; the count is 1 when left out.
bool parse_range(std::string_view& text, char sign, std::uint64_t& count) {
  // "-12,3" gives a count of 3 and "-12" a count of 1. The start is read just to get past it. A
  // count of 0 is valid, as on the old side of a new file: "-0,0 +1,5".
  if (text.empty() || text.front() != sign) return false;
  text.remove_prefix(1);
  std::uint64_t start = 0;
  if (!parse_count(text, start)) return false;
  count = 1;
  if (!text.empty() && text.front() == ',') {
    text.remove_prefix(1);
    if (!parse_count(text, count)) return false;
  }
  return true;
}

// "@@ -a,b +c,d @@": the lines the hunk holds on each side.
bool parse_hunk_header(std::string_view line, std::uint64_t& old_lines, std::uint64_t& new_lines) {
  // Skips "@@ ", which the caller has checked. Whatever follows the closing "@@", such as the
  // function name git adds, is not looked at.
  std::string_view rest = line.substr(3);
  if (!parse_range(rest, '-', old_lines)) return false;
  if (!core::starts_with(rest, " ")) return false;
  rest.remove_prefix(1);
  if (!parse_range(rest, '+', new_lines)) return false;
  return core::starts_with(rest, " @@");
}

// The added texts are views into the diff that was parsed, so that diff must outlive this struct.
// The file names are copies, since unquoting can change them. A line that comes before any file
// header keeps NO_FILE.
struct ParsedDiff {
  static constexpr std::size_t NO_FILE = SIZE_MAX;
  struct Added {
    std::size_t file = NO_FILE;  // index into files
    std::string_view text;
  };
  std::vector<std::string> files;
  std::vector<Added> added;
};

// One pass over the diff. Inside a hunk, its line counts decide what is content:
// every line there that begins with "+" is an added line, whatever follows. Outside
// hunks, "+++ " lines are headers and any other line beginning with "+" is taken
// as added (so bare fragments without hunk headers still count).
ParsedDiff parse_diff(std::string_view diff) {
  ParsedDiff parsed;
  std::size_t current = ParsedDiff::NO_FILE;
  std::uint64_t old_left = 0, new_left = 0;
  std::size_t pos = 0;
  while (pos < diff.size()) {
    std::size_t end = diff.find('\n', pos);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(pos, end - pos);
    // Steps over the newline. On a last line without one this passes the end and stops the loop,
    // and a diff that ends in a newline yields no extra empty line.
    pos = end + 1;
    // Drops the carriage return of a CRLF line, so that a pattern anchored with $ matches at the
    // end of the visible text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (old_left > 0 || new_left > 0) {
      // A wholly empty line inside a hunk is read as a context line whose single space was trimmed
      // away.
      const char c = line.empty() ? ' ' : line.front();
      // The counts matter here: adding the source line "++ x" shows as "+++ x" in the diff, which
      // by its looks alone would be taken for a file header.
      if (c == '+' && new_left > 0) {
        parsed.added.push_back({current, line.substr(1)});
        --new_left;
        continue;
      }
      if (c == '-' && old_left > 0) {
        --old_left;
        continue;
      }
      if (c == ' ' && old_left > 0 && new_left > 0) {
        --old_left;
        --new_left;
        continue;
      }
      // The marker belongs to neither side, so it uses up no count. When it comes after the hunk's
      // last line, the code below finds nothing in it to take.
      if (c == '\\') continue;  // "\ No newline at end of file"
      // The counts did not fit the lines: read on as outside a hunk.
      old_left = new_left = 0;
    }

    if (core::starts_with(line, "@@ ")) {
      std::uint64_t old_lines = 0, new_lines = 0;
      // "@@ -1,2 +1,3 @@" sets 2 and 3: two context lines and one added line bring both to 0, and
      // the next line is read as outside the hunk. A header that does not parse leaves both at 0,
      // so its lines are read as a bare fragment.
      if (parse_hunk_header(line, old_lines, new_lines)) {
        old_left = old_lines;
        new_left = new_lines;
      }
      continue;
    }
    // Outside a hunk, a line that begins with "+++" is not taken as added text, whether or not a
    // path can be read from it.
    if (core::starts_with(line, "+++")) {
      if (core::starts_with(line, "+++ ")) {
        if (auto name = new_file_of_header(line)) {
          parsed.files.push_back(std::move(*name));
          current = parsed.files.size() - 1;
        }
      }
      continue;
    }
    if (core::starts_with(line, "+")) parsed.added.push_back({current, line.substr(1)});
  }
  return parsed;
}

// Regex subjects must be UTF-8; a stray byte of a Latin-1 file reads as U+FFFD.
std::string valid_text(std::string text) {
  if (core::is_valid_utf8(text)) return text;
  return core::decode_utf8_replace(text);
}

// With keep null every added line is joined, those without a file included. With keep set, lines
// without a file are left out, because no pattern can have selected them.
std::string join_added(const ParsedDiff& parsed, const std::vector<bool>* keep) {
  std::string out;
  bool first = true;
  for (const auto& line : parsed.added) {
    if (keep && (line.file == ParsedDiff::NO_FILE || !(*keep)[line.file])) continue;
    // The flag, not out.empty(), decides on the newline, so an empty first line still counts: ""
    // and "x" give a newline and then "x".
    if (!first) out += '\n';
    out.append(line.text);
    first = false;
  }
  return valid_text(std::move(out));
}

std::string added_text_for(const ParsedDiff& parsed, const std::vector<std::string>& changed_files,
                           const std::vector<std::string>& file_patterns) {
  // The patterns are tried on the changed files, not on the names in the diff. A line is kept when
  // its file is in the diff's headers, on the changed list and matched by a pattern, so the two
  // spellings of the name must agree exactly.
  const WildcardSet wildcards(file_patterns);
  std::set<std::string_view> selected;
  for (const auto& file : changed_files) {
    if (wildcards.any(file)) selected.insert(file);
  }
  if (selected.empty()) return {};
  std::vector<bool> keep(parsed.files.size(), false);
  for (std::size_t i = 0; i < parsed.files.size(); ++i) {
    keep[i] = !parsed.files[i].empty() && selected.count(parsed.files[i]) > 0;
  }
  return join_added(parsed, &keep);
}

// ---------------------------------------------------------------------------
// The working tree

fs::path path_of(std::string_view utf8) {
#ifdef _WIN32
  // Windows would read a plain narrow string in its own code page; the char8_t string says that
  // the bytes are UTF-8.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return fs::path(std::string(utf8));
#endif
}

// The real location of a path named by a rule or the change, when it lies inside
// the repository with every link resolved; nullopt for anything outside it.
std::optional<fs::path> inside_root(const fs::path& root, std::string_view text) {
  const fs::path path = path_of(text);
  if (!path.has_root_path()) return core::confined_join(root, path);
  // An absolute path stands for itself, but only within the repository.
  std::vector<fs::path> bases{root};
  // The root itself may be reached through a link, and an absolute path may be spelled either way,
  // so both the root as given and its resolved form are tried.
  if (auto real_root = core::confined_join(root, ".")) bases.push_back(*real_root);
  for (const auto& base : bases) {
    std::error_code ec;
    // With base /repo, "/repo/src/a.c" becomes "src/a.c", while "/other/a.c" becomes
    // "../other/a.c" and is passed over. This compares spelling alone, which is why the result
    // still goes through confined_join, where links are resolved.
    const fs::path rel = path.lexically_normal().lexically_relative(fs::absolute(base, ec));
    if (ec || rel.empty() || *rel.begin() == "..") continue;
    return core::confined_join(root, rel);
  }
  return std::nullopt;
}

// Something (file or directory) exists there, links followed, inside the root.
bool exists_inside(const fs::path& root, std::string_view text) {
  const auto real = inside_root(root, text);
  return real && core::exists(*real);
}

// A path group: alternatives separated by "|", each trimmed; the first that
// exists satisfies it.
bool group_satisfied(const fs::path& root, const std::string& group) {
  // "LICENSE | LICENSE.md" looks for LICENSE, then for LICENSE.md. The piece after the last bar,
  // or the whole group when it has no bar, is tried before the answer is false.
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = group.find('|', start);
    const std::string_view alternative =
        std::string_view(group).substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (exists_inside(root, core::py_strip(alternative))) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The "<=" gives a final component even when it is empty: "a/" splits into "a" and "", and an
  // empty path into one empty component. So the result has at least one part, and sibling_path can
  // drop the last without a test.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The source's directory joined with the sibling's name: "/" between components,
// empty and "." components dropped, ".." kept as written.
std::string sibling_path(std::string_view source, std::string_view expanded) {
  // "src/a/foo.cpp" with "../tests/foo_test.cpp" gives "src/a/../tests/foo_test.cpp"; the ".." is
  // left for the existence check to resolve. A sibling that starts with "/" ignores the source's
  // directory.
  std::vector<std::string_view> parts;
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  if (!absolute) {
    auto dir = split_components(source);
    dir.pop_back();
    parts = std::move(dir);
  }
  for (auto part : split_components(expanded)) parts.push_back(part);
  std::string out = absolute ? "/" : "";
  bool first = true;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    out.append(part);
    first = false;
  }
  return out;
}

// A file name split as "{name}" and "{ext}" read it: the extension starts at the
// last dot unless that dot is the first or the last character.
std::pair<std::string, std::string> name_and_ext(std::string_view path) {
  // "src/foo.test.ts" gives "foo.test" and "ts". ".gitignore" and "notes." keep their whole name
  // and get an empty extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size())
    return {std::string(base), std::string()};
  return {std::string(base.substr(0, dot)), std::string(base.substr(dot + 1))};
}

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The configured line limit, compared and written as configured (500, 500.5).
struct LineLimit {
  bool is_float = false;
  std::int64_t integer = 500;
  double real = 0;
  std::string text = "500";

  bool exceeded_by(std::uint64_t count) const {
    if (is_float) return static_cast<double>(count) > real;
    // Must come before the cast below: -1 as unsigned would be the largest 64-bit value, and
    // nothing would exceed it.
    if (integer < 0) return true;
    return count > static_cast<std::uint64_t>(integer);
  }
};

LineLimit line_limit(const Json& config) {
  LineLimit limit;
  const Json* value = member(config, "max_lines");
  if (!value) return limit;
  if (value->is_number_float()) {
    limit.is_float = true;
    limit.real = value->get<double>();
  } else if (value->is_number_integer()) {
    // A number above the signed range is held at INT64_MAX, because reading it as signed could
    // turn it negative and make every file exceed it. The message still shows the number as
    // configured, since text is taken from the value itself.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      limit.integer = INT64_MAX;
    } else {
      limit.integer = value->get<std::int64_t>();
    }
  } else {
    bad_config("max_lines", "a number");
  }
  limit.text = core::py_str_json_form(*value);
  return limit;
}

// ---------------------------------------------------------------------------
// One evaluation: the diff is parsed once and each pattern compiled once, however
// many rules use them.

class Evaluation {
 public:
  // Keeps a view of the diff and a reference to the file list, not copies, so both must live as
  // long as this object. An empty codebase path means the current directory.
  Evaluation(std::string_view diff_text, const std::vector<std::string>& changed_files,
             std::string_view codebase_path)
      : diff_text_(diff_text),
        changed_files_(changed_files),
        root_(path_of(codebase_path.empty() ? std::string_view(".") : codebase_path)) {}

  // A check_type that is not a text, or names no check here, gives an unevaluated result instead
  // of an exception. Config values of the wrong type make the checks throw ConfigError, which the
  // caller has to handle.
  CheckResult run(const Json& check_type, const Json& config) {
    const std::string type = check_type.is_string() ? check_type.get<std::string>() : "";
    if (check_type.is_string()) {
      if (type == "diff_must_contain") return diff_must_contain(config);
      if (type == "diff_must_not_contain") return diff_must_not_contain(config);
      if (type == "paths_must_exist") return paths_must_exist(config);
      if (type == "sibling_file_required") return sibling_file_required(config);
      if (type == "max_file_lines") return max_file_lines(config);
      if (type == "file_must_exist_when") return file_must_exist_when(config);
    }
    return {false, true,
            "unknown check_type '" + core::py_str_json_form(check_type) + "'" + std::string(NOT_CHECKED)};
  }

 private:
  enum class Search { found, absent, too_costly };

  const ParsedDiff& diff() {
    // Parsed on first need, so rules that just look at the tree or the file list do not pay for
    // it. The result stays for the object's life.
    if (!parsed_) parsed_ = std::make_unique<ParsedDiff>(parse_diff(diff_text_));
    return *parsed_;
  }

  // The added text the diff checks search: of the selected files when
  // "file_patterns" is set, else of every file (then shared by all rules).
  struct AddedText {
    std::string own;
    const std::string* shared = nullptr;
    // Chooses on each call instead of keeping a pointer to own, which would dangle once the struct
    // is moved.
    const std::string& text() const { return shared ? *shared : own; }
  };
  AddedText added_text(const Json& config) {
    const std::vector<std::string> file_patterns = optional_text_list(config, "file_patterns");
    if (!file_patterns.empty()) return {added_text_for(diff(), changed_files_, file_patterns)};
    // Filled once and not changed afterwards, so the pointers handed out below stay good for as
    // long as the Evaluation lives.
    if (!all_added_) all_added_ = join_added(diff(), nullptr);
    return {{}, &*all_added_};
  }

  // Searches over the shared text are remembered: rules often repeat a pattern.
  Search search(const std::string& pattern, const AddedText& added) {
    // Text of selected files differs from rule to rule, so its outcome must not be stored:
    // shared_outcomes_ is keyed by the pattern alone and would answer for the wrong text.
    if (!added.shared) return search_text(pattern, added.own);
    auto known = shared_outcomes_.find(pattern);
    if (known == shared_outcomes_.end())
      known = shared_outcomes_.emplace(pattern, search_text(pattern, *added.shared)).first;
    return known->second;
  }

  // The compiled form is kept for every text the pattern is run on. A pattern that does not
  // compile is kept as an empty optional, so it is not compiled again and goes to the plain search
  // each time.
  Search search_text(const std::string& pattern, const std::string& text) {
    auto it = regexes_.find(pattern);
    if (it == regexes_.end()) {
      core::RegexFlags flags;
      // Lets ^ and $ match at each added line, as the lines are searched as one joined text.
      flags.multiline = true;
      core::RegexLimits limits;
      limits.total_step_limit = PATTERN_STEP_BUDGET;
      it = regexes_.emplace(pattern, core::Regex::try_compile(pattern, flags, limits)).first;
    }
    if (!it->second) {
      // Not a regular expression: look for it as written.
      return text.find(pattern) != std::string::npos ? Search::found : Search::absent;
    }
    core::MatchStatus status;
    if (it->second->search(text, 0, &status)) return Search::found;
    // A search that ran out of steps says nothing about the text. Reporting it as absent would let
    // a forbidden pattern pass.
    return status.hit_limit ? Search::too_costly : Search::absent;
  }

  static CheckResult too_costly(const std::vector<std::string>& patterns) {
    return {false, true, "pattern too costly to run: " + join(patterns) + std::string(NOT_CHECKED)};
  }

  CheckResult diff_must_contain(const Json& config) {
    const std::vector<std::string> patterns = text_list(config, "patterns");
    const AddedText text = added_text(config);
    std::vector<std::string> missing, costly;
    for (const auto& pattern : patterns) {
      const Search outcome = search(pattern, text);
      if (outcome == Search::absent) missing.push_back(pattern);
      if (outcome == Search::too_costly) costly.push_back(pattern);
    }
    // One pattern known to be missing settles the check, so this comes before the costly ones: the
    // rule fails whatever they would have found.
    if (!missing.empty()) return {false, false, "Missing required patterns: " + join(missing)};
    if (!costly.empty()) return too_costly(costly);
    return {true, false, "All required patterns found"};
  }

  CheckResult diff_must_not_contain(const Json& config) {
    const std::vector<std::string> patterns = text_list(config, "patterns");
    const AddedText text = added_text(config);
    // Comes after the config has been read, so a malformed one is still refused on an empty
    // change. Added text that is nothing but white space passes before a pattern is tried, so one
    // that matches blanks cannot fire on it.
    if (blank(text.text())) return {true, false, "No added lines"};
    std::vector<std::string> found, costly;
    for (const auto& pattern : patterns) {
      if (core::py_len(pattern) > MAX_PATTERN_LEN) continue;
      const Search outcome = search(pattern, text);
      if (outcome == Search::found) found.push_back(pattern);
      if (outcome == Search::too_costly) costly.push_back(pattern);
    }
    // A forbidden pattern that was found fails the rule even if others were too costly; those
    // decide the result when nothing was found.
    if (!found.empty()) return {false, false, "Found forbidden patterns: " + join(found)};
    if (!costly.empty()) return too_costly(costly);
    return {true, false, "No forbidden patterns found"};
  }

  CheckResult paths_must_exist(const Json& config) {
    // Stops at the first group with no existing alternative, so the message names that one group
    // even when more are missing.
    for (const auto& group : text_list(config, "paths")) {
      if (!group_satisfied(root_, group)) return {false, false, "Required path not found: " + group};
    }
    return {true, false, "All required paths exist"};
  }

  CheckResult sibling_file_required(const Json& config) {
    const std::string source_pattern = optional_text(config, "source_pattern");
    const std::string sibling_pattern = optional_text(config, "sibling_pattern");
    if (source_pattern.empty() || sibling_pattern.empty())
      return {true, false, "No patterns configured"};
    const WildcardSet sources({source_pattern});
    std::vector<std::string> missing;
    for (const auto& source : changed_files_) {
      if (!sources.any(source)) continue;
      // A source the change removes needs no companion any more; a companion only
      // counts when it is there, so deleting a test never satisfies its source.
      if (!exists_inside(root_, source)) continue;
      const auto [name, ext] = name_and_ext(source);
      // For "src/foo.cpp" the sibling pattern "{name}_test.{ext}" expands to "foo_test.cpp", which
      // sibling_path then places at "src/foo_test.cpp".
      const std::string expanded =
          core::replace_all(core::replace_all(sibling_pattern, "{name}", name), "{ext}", ext);
      if (!exists_inside(root_, sibling_path(source, expanded))) missing.push_back(source);
    }
    if (!missing.empty()) return {false, false, "Missing sibling files for: " + join(missing, 5)};
    return {true, false, "All source files have siblings"};
  }

  CheckResult max_file_lines(const Json& config) {
    // Read before the files are looked at, so a bad max_lines is refused even when no file would
    // have been counted.
    const LineLimit limit = line_limit(config);
    const std::vector<std::string> file_patterns = optional_text_list(config, "file_patterns");
    const WildcardSet wildcards(file_patterns);
    std::vector<std::string> over;
    for (const auto& file : changed_files_) {
      if (!file_patterns.empty() && !wildcards.any(file)) continue;
      // Only regular files of the repository are counted: a link (the commit
      // stores the link, not its target), a submodule directory, a device or a
      // path through a linked directory out of the tree is left out.
      std::error_code ec;
      const fs::path joined = root_ / path_of(file);
      // symlink_status does not follow a link in the last component, which is how a link is left
      // out. Links in the directories above it are what inside_root checks next.
      if (!fs::is_regular_file(fs::symlink_status(joined, ec))) continue;
      const auto real = inside_root(root_, file);
      if (!real) continue;
      const auto count = count_text_lines(*real);
      // No count means the file could not be read as text within the size limit, for instance
      // because it is binary. It is left out and not reported as too long.
      if (!count) continue;
      if (limit.exceeded_by(*count))
        over.push_back(file + " (" + std::to_string(*count) + " lines)");
    }
    if (!over.empty())
      return {false, false, "Files exceed " + limit.text + " lines: " + join(over, 5)};
    return {true, false, "All files under " + limit.text + " lines"};
  }

  CheckResult file_must_exist_when(const Json& config) {
    const std::vector<std::string> triggers = optional_text_list(config, "trigger");
    const std::vector<std::string> required = optional_text_list(config, "required");
    if (triggers.empty() || required.empty()) return {true, false, "No trigger/required configured"};
    // Triggers and required entries are paired by index: trigger 0 needs required 0, and so on.
    // The first pair that fails ends the check.
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      const std::string& trigger = triggers[i];
      const WildcardSet wildcard({trigger});
      const bool fired = std::any_of(changed_files_.begin(), changed_files_.end(),
                                     [&](const std::string& file) {
                                       // The second test lets the trigger "package.json" fire on
                                       // "web/package.json" too. It compares the exact name,
                                       // without wildcards.
                                       return wildcard.any(file) || final_component(file) == trigger;
                                     });
      if (!fired) continue;
      // Looked at once the trigger has fired, so a trigger without a partner goes unreported until
      // a change touches it. It then counts as a failure, not as unevaluated.
      if (i >= required.size()) {
        return {false, false,
                "Constraint misconfigured: trigger '" + trigger + "' (index " + std::to_string(i) +
                    ") has no corresponding required entry"};
      }
      if (!group_satisfied(root_, required[i]))
        return {false, false, "Changed " + trigger + " but missing required: " + required[i]};
    }
    return {true, false, "All trigger conditions met"};
  }

  std::string_view diff_text_;
  const std::vector<std::string>& changed_files_;
  fs::path root_;
  std::unique_ptr<ParsedDiff> parsed_;
  // The added lines of the whole diff, joined. An optional, because an empty text is a valid
  // result that should not be built again.
  std::optional<std::string> all_added_;
  std::map<std::string, std::optional<core::Regex>> regexes_;
  // Outcomes of searches in all_added_ and in no other text.
  std::map<std::string, Search> shared_outcomes_;
};

// An unevaluated result is written as not passed whatever the check said, so reading passed alone
// cannot mistake it for a success.
ConstraintResult row(std::string slug, bool passed, bool unevaluated, std::string severity,
                     std::string message) {
  return {std::move(slug), passed && !unevaluated, unevaluated, std::move(severity),
          std::move(message)};
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<ConstraintResult> evaluate_guardrails(const std::vector<Json>& rules,
                                                  std::string_view diff_text,
                                                  const std::vector<std::string>& changed_files,
                                                  std::string_view codebase_path) {
  // Rules that are no objects, of another type or not in force leave no row. Each remaining rule
  // adds one, in the order of the rules, so the rows need not line up with the input by index.
  std::vector<ConstraintResult> rows;
  Evaluation evaluation(diff_text, changed_files, codebase_path);
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    const Json* rule_type = member(rule, "ruleType");
    if (!is_text(rule_type, "constraint") && !is_text(rule_type, "guardrail")) continue;
    // A rule without a status counts as in force; one that has a status must say active or
    // accepted.
    if (const Json* status = member(rule, "status")) {
      if (!is_text(status, "active") && !is_text(status, "accepted")) continue;
    }
    const Json* name = member(rule, "name");
    std::string slug = name ? core::py_str_json_form(*name) : "unknown";
    const Json* default_severity = member(rule, "defaultSeverity");
    const std::string base_severity = default_severity ? core::py_str_json_form(*default_severity) : "warning";

    const std::optional<Json> config = parse_config(rule);
    // No value means the condition was a text that could not be parsed. An empty object means
    // nothing was configured. Both are reported instead of being skipped, so the rule does not
    // vanish from the results.
    if (!config || !config->is_object() || config->empty()) {
      rows.push_back(row(std::move(slug), false, true, base_severity,
                         "no evaluable config" + std::string(NOT_CHECKED)));
      continue;
    }

    const Json* config_type = member(*config, "check_type");
    const Json* rule_type_key = member(rule, "checkType");
    // The config's own check_type wins, then the rule's checkType, then its check_type; an unset
    // value passes on to the next. Each branch is a reference to something that outlives the loop
    // body's use of it, so nothing is copied.
    const Json& check_type = config_type && core::py_truthy(*config_type)       ? *config_type
                             : rule_type_key && core::py_truthy(*rule_type_key) ? *rule_type_key
                                                                       : value_or_null(rule, "check_type");
    const Json* config_severity = member(*config, "severity");
    const std::string severity =
        config_severity && core::py_truthy(*config_severity) ? core::py_str_json_form(*config_severity) : base_severity;

    if (!core::py_truthy(check_type)) {
      rows.push_back(row(std::move(slug), false, true, severity,
                         "missing check_type" + std::string(NOT_CHECKED)));
      continue;
    }

    // One rule that cannot run must not take the others down with it.
    try {
      // Runs on a line of its own, before slug is moved into a row: if the check throws, the
      // handlers below still have the slug.
      const CheckResult result = evaluation.run(check_type, *config);
      rows.push_back(row(std::move(slug), result.passed, result.unevaluated, severity, result.message));
    } catch (const ConfigError& e) {
      // The text of a ConfigError names the key at fault, so it goes into the row. Other
      // exceptions get a general message.
      rows.push_back(row(std::move(slug), false, true, severity, e.what() + std::string(NOT_CHECKED)));
    } catch (const std::exception&) {
      rows.push_back(row(std::move(slug), false, true, severity,
                         "check failed" + std::string(NOT_CHECKED)));
    }
  }
  return rows;
}

std::vector<std::string> split_nul_list(std::string_view output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // An empty entry is dropped and the last one needs no closing NUL: "a", NUL, NUL, "b" gives "a"
  // and "b". Names that hold spaces or newlines come through whole.
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) out.emplace_back(output.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace constraint_checker {

std::optional<Json> parse_config(const Json& rule) {
  const Json* check_condition = member(rule, "checkCondition");
  const Json& condition = check_condition && core::py_truthy(*check_condition)
                              ? *check_condition
                              : value_or_null(rule, "invariantCondition");
  // A non-empty text has to parse: when it does not, the answer is nullopt and defaultConfig is
  // not tried, so a broken condition is not hidden by the defaults.
  if (condition.is_string() && !condition.get_ref<const std::string&>().empty()) {
    return core::try_loads(condition.get_ref<const std::string&>());
  }
  if (condition.is_object() && !condition.empty()) return condition;
  // Reached when the condition is absent, empty, or neither text nor object. The fallback is
  // returned whatever its type, so the caller must check that it is an object.
  if (const Json* fallback = member(rule, "defaultConfig")) return *fallback;
  return Json::object();
}

CheckResult evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                           const std::vector<std::string>& changed_files,
                           std::string_view codebase_path) {
  // Nothing is kept between calls: each one parses and compiles anew. For many rules on one
  // change, evaluate_guardrails shares that work.
  Evaluation evaluation(diff_text, changed_files, codebase_path);
  return evaluation.run(check_type, config);
}

std::string added_lines(std::string_view diff_text) {
  return join_added(parse_diff(diff_text), nullptr);
}

std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns) {
  return added_text_for(parse_diff(diff_text), changed_files, file_patterns);
}

bool file_matches_patterns(std::string_view path, const std::vector<std::string>& patterns) {
  return WildcardSet(patterns).any(path);
}

namespace {

// Where the last complete UTF-8 sequence of buffer ends: a sequence cut by the
// end of a read waits for the next one.
std::size_t complete_prefix(std::string_view buffer) {
  // Looks back over at most four bytes, the longest UTF-8 sequence, for the last lead byte. A
  // buffer ending in 0xE2 0x82 finds 0xE2 two bytes back, which needs three, so the cut is n - 2.
  // If no lead byte turns up the whole buffer is returned, and the validity check in feed refuses
  // it.
  const std::size_t n = buffer.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(buffer[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t length = 1;
    if (byte >= 0xF0) length = 4;
    else if (byte >= 0xE0) length = 3;
    else if (byte >= 0xC0) length = 2;
    return length > back ? n - back : n;
  }
  return n;
}

// Counts lines over chunks cut at any byte: feed takes them in order and finish gives the total
// after the last. LF, CR and CRLF each end one line.
class LineCounter {
 public:
  // False once the bytes seen are not UTF-8.
  bool feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        // The CR before it was already counted. last_ outlives the chunk, so a CRLF split between
        // two reads is still one line.
        if (last_ != '\r') ++lines_;
      } else if (c == '\r') {
        ++lines_;
      }
      last_ = c;
      any_ = true;
    }
    pending_.append(chunk);
    const std::size_t cut = complete_prefix(pending_);
    if (!core::is_valid_utf8(std::string_view(pending_).substr(0, cut))) return false;
    // Keeps just the cut sequence, at most three bytes, so memory does not grow with the file.
    pending_.erase(0, cut);
    return true;
  }

  std::optional<std::uint64_t> finish() const {
    if (!pending_.empty()) return std::nullopt;  // a sequence cut off by the end
    // A last line without an ending still counts: "a" and "a" with a newline are both 1 line, and
    // an empty file has 0.
    return lines_ + (any_ && last_ != '\n' && last_ != '\r' ? 1 : 0);
  }

 private:
  std::uint64_t lines_ = 0;
  char last_ = 0;
  bool any_ = false;
  std::string pending_;
};

}  // namespace

// Gives nullopt when the path is no regular file, cannot be opened or read, holds more than
// max_bytes, or is not valid UTF-8. A file of exactly max_bytes is still counted.
std::optional<std::uint64_t> count_text_lines(const fs::path& path, std::uint64_t max_bytes) {
  constexpr std::size_t CHUNK = 64 * 1024;
  LineCounter counter;
  std::uint64_t total = 0;
#ifdef _WIN32
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buffer(CHUNK, '\0');
  // The last read usually falls short and puts the stream in a failed state, but its bytes are
  // still taken through gcount before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    if (total > max_bytes) return std::nullopt;
    if (!counter.feed(std::string_view(buffer).substr(0, got))) return std::nullopt;
  }
  // Tells a read error from the ordinary end of the file, so a partial count is not returned as
  // the whole.
  if (in.bad()) return std::nullopt;
#else
  // No following of a link swapped in, and never a wait on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file that is checked is the one that is
  // read. A FIFO, which opens without waiting, is turned away here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::nullopt;
  std::string buffer(CHUNK, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data came; that is no error, and the read is
      // tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return std::nullopt;  // it grew while being read
    if (!counter.feed(std::string_view(buffer).substr(0, static_cast<std::size_t>(got))))
      return std::nullopt;
  }
#endif
  return counter.finish();
}

}  // namespace constraint_checker
}  // namespace trelbo::services
