#pragma once
// Shell-style wildcards with the semantics of Python's fnmatch.fnmatch, the one
// matcher of the program (rule file patterns, guardrail file patterns, file-name
// globs).
//
// The pattern matches the whole name: "*" matches any run of characters, "/" and
// line feeds included; "?" one character; "[set]" one character of the set, with
// a-z ranges (a reversed range matches nothing); "[!set]" one character outside
// it. A "]" right after "[" or "[!" is a member, a "-" first or last is a member,
// and a "[" without a closing "]" is an ordinary character. There is no escape
// character: a backslash matches itself. Characters are code points; a byte that
// is not part of valid UTF-8 counts as one character of its own (as Python's
// surrogateescape reads file names). Case-sensitive, except on Windows, where both
// sides are lower-cased and "/" is read as "\" (os.path.normcase).
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

// A pattern compiled once, for matching many names. Immutable; any number of
// threads may match with one pattern at once.
class FnmatchPattern {
 public:
  explicit FnmatchPattern(std::string_view pattern);

  bool matches(std::string_view name) const;

 private:
  struct Token {
    enum Kind { literal, any, star, set };
    explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool accepts(char32_t c) const;
  };
  bool match_code_points(std::u32string_view name) const;
  bool match_bytes(std::string_view name) const;

  std::vector<Token> tokens_;
  // Patterns made only of literal text and "*" match on the UTF-8 bytes directly:
  // the literal runs between the stars.
  bool bytes_only_ = false;
  bool starts_with_star_ = false;
  bool ends_with_star_ = false;
  std::vector<std::string> literal_runs_;
};

// fnmatch.fnmatch(name, pattern).
bool fnmatch(std::string_view name, std::string_view pattern);

}  // namespace trelbo::core
