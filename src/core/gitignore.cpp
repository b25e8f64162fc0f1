/*
 * Decides whether a relative path is excluded by an ordered list of gitignore lines. The
 * constructor parses each line once into a Pattern and drops those that cannot be one. matches()
 * then tries every pattern on the path's leading directories and the path itself, and the last
 * pattern that fits decides. matches_one() picks the bare name or the whole prefix as the text,
 * and wildmatch() hands it to dowild(), a recursive matcher over C strings.
 */
#include "core/gitignore.hpp"

#include <cctype>
#include <cstring>

#include "core/text.hpp"

namespace trelbo::core {

namespace {

// The three answers of git's dowild: ABORT_ALL and ABORT_TO_STARSTAR let an outer
// "*" stop retrying positions that cannot succeed, which keeps the match
// polynomial however many stars a pattern holds.
enum class Wild { match, no_match, abort_all, abort_to_starstar };

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Pattern and text are NUL-terminated views (callers pass std::string data), as
// in git's implementation this follows step by step.
Wild dowild(const char* p, const char* text, bool pathname) {
  const char* pattern = p;
  for (char p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
    char t_ch = *text;
    // Only a star can still match at the end of the text. An outer star that starts further on
    // would leave even less text, so it is told to give up.
    if (t_ch == '\0' && p_ch != '*') return Wild::abort_all;
    switch (p_ch) {
      case '\\':
        // The escaped character is compared literally. A backslash ending the pattern yields NUL
        // here, which cannot equal t_ch, so the call returns before stepping past the end.
        p_ch = *++p;
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return Wild::no_match;
        continue;
      case '?':
        if (pathname && t_ch == '/') return Wild::no_match;
        continue;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          const char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern || *prev_p == '/') &&
              (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            if (p[0] == '/' && dowild(p + 1, text, pathname) == Wild::match) return Wild::match;
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(text, '/') != nullptr) return Wild::no_match;
          return Wild::match;
        }
        if (!match_slash && *p == '/') {
          const char* slash = std::strchr(text, '/');
          if (slash == nullptr) return Wild::no_match;
          text = slash;
          break;  // the slash is consumed by the loop
        }
        for (;;) {
          if (t_ch == '\0') break;
          // When a literal follows the star, positions that do not hold it are skipped, which
          // saves a recursive call for each.
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              ++text;
            }
            if (t_ch != p_ch) return Wild::no_match;
          }
          Wild matched = dowild(p, text, pathname);
          if (matched != Wild::no_match) {
            if (!match_slash || matched != Wild::abort_to_starstar) return matched;
          } else if (!match_slash && t_ch == '/') {
            // The star may not cross this separator, so only an enclosing "**" can still find a
            // match by starting further on.
            return Wild::abort_to_starstar;
          }
          t_ch = *++text;
        }
        return Wild::abort_all;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        char prev_ch = 0;
        bool matched = false;
        // The body runs before the test for "]", so a "]" right after the opening is a member:
        // "[]a]" matches "]" or "a".
        do {
          if (p_ch == '\0') return Wild::abort_all;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (p_ch == '\0') return Wild::abort_all;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            // A "-" is a range only between two ends; first, last or right after another range it
            // is a plain member.
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (p_ch == '\0') return Wild::abort_all;
            }
            auto t = static_cast<unsigned char>(t_ch);
            if (t <= static_cast<unsigned char>(p_ch) && t >= static_cast<unsigned char>(prev_ch)) {
              matched = true;
            }
            p_ch = 0;  // so that prev_ch becomes 0
          } else if (p_ch == '[' && p[1] == ':') {
            const char* start = p + 2;
            const char* end = std::strstr(start, ":]");
            if (end == nullptr) {
              // Not a class after all: "[" is a member like any other.
              if (t_ch == '[') matched = true;
            } else {
              std::string_view name(start, static_cast<std::size_t>(end - start));
              if (class_matches(name, static_cast<unsigned char>(t_ch))) matched = true;
              p = end + 1;  // on the "]" of ":]"
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
        } while ((p_ch = *++p) != ']');
        // In pathname mode "/" fails even for a negated set, so "a[!b]c" does not match "a/c".
        if (matched == negated || (pathname && t_ch == '/')) return Wild::no_match;
        continue;
      }
    }
  }
  return *text != '\0' ? Wild::no_match : Wild::match;
}

// Trailing blanks go, unless the last one is escaped with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    // An odd number of backslashes before the blank escapes it; with two, they escape each other
    // and the blank is dropped.
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

bool ends_in_lone_backslash(std::string_view glob) {
  std::size_t backslashes = 0;
  for (std::size_t i = glob.size(); i > 0 && glob[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 1;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  // Copies, because dowild() stops at a NUL and a string_view need not have one.
  const std::string p(pattern);
  const std::string t(text);
  return dowild(p.c_str(), t.c_str(), pathname) == Wild::match;
}

GitignoreMatcher::GitignoreMatcher(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Fresh for each line, since parse() may set flags before it refuses the line.
    Pattern pattern;
    if (parse(line, pattern)) patterns_.push_back(std::move(pattern));
  }
}

bool GitignoreMatcher::parse(std::string_view line, Pattern& out) {
  if (line.empty() || line.front() == '#') return false;
  if (line.find('\0') != std::string_view::npos) return false;
  std::string_view glob = trim_trailing_spaces(line);
  if (!glob.empty() && glob.front() == '!') {
    out.negated = true;
    glob.remove_prefix(1);
  }
  if (!glob.empty() && glob.back() == '/') {
    out.directory_only = true;
    glob.remove_suffix(1);
  }
  if (glob.empty() || ends_in_lone_backslash(glob)) return false;
  // Taken after the trailing "/" is gone and before the leading one is: "build/" still matches a
  // name at any depth, "/build" only at the root.
  out.basename_only = glob.find('/') == std::string_view::npos;
  if (!out.basename_only && glob.front() == '/') glob.remove_prefix(1);
  if (glob.empty()) return false;
  out.glob = std::string(glob);
  return true;
}

bool GitignoreMatcher::matches_one(const Pattern& pattern, std::string_view path,
                                   std::string_view name, bool is_directory) {
  if (pattern.directory_only && !is_directory) return false;
  if (pattern.basename_only) return wildmatch(pattern.glob, name, true);
  return wildmatch(pattern.glob, path, true);
}

bool GitignoreMatcher::matches(std::string_view rel_path) const {
  bool is_directory = !rel_path.empty() && rel_path.back() == '/';
  while (!rel_path.empty() && rel_path.back() == '/') rel_path.remove_suffix(1);
  while (starts_with(rel_path, "./")) rel_path.remove_prefix(2);
  if (rel_path.empty()) return false;

  // Every leading part of the path that ends at a separator is a parent directory;
  // a pattern that excludes one excludes what lies below it.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < rel_path.size(); ++i) {
    if (rel_path[i] == '/') ends.push_back(i);
  }
  ends.push_back(rel_path.size());

  bool excluded = false;
  for (const auto& pattern : patterns_) {
    std::size_t start = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      std::string_view prefix = rel_path.substr(0, ends[k]);
      std::string_view name = prefix.substr(start);
      start = ends[k] + 1;
      // Every prefix but the last is a directory by position, so for "build/a.o" the pattern
      // "build/" matches at the prefix "build".
      bool prefix_is_directory = k + 1 < ends.size() || is_directory;
      if (name.empty()) continue;  // a doubled separator
      if (matches_one(pattern, prefix, name, prefix_is_directory)) {
        // Later patterns overwrite earlier ones: for "logs/keep.log", "*.log" gives true and a
        // following "!keep.log" turns it to false. The break ends only this pattern's walk.
        excluded = !pattern.negated;
        break;
      }
    }
  }
  return excluded;
}

}  // namespace trelbo::core
