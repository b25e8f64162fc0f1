#include "core/fnmatch.hpp"

#include <gtest/gtest.h>

namespace trelbo::core {
namespace {

// Expected values are Python's fnmatch.fnmatch on a POSIX system (names with
// bytes outside UTF-8 as os.fsdecode gives them).
TEST(Fnmatch, MatchesAsPythonsFnmatchDoes) {
  struct Case {
    const char* path;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"src/pkg/mod.py", "src/*.py", true},
      {"a/b/c.py", "*.py", true},
      {"src/a.py", "SRC/*.py", false},
      {"a.py", "*.py", true},
      {"a.pyc", "*.py", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a/c", "a?c", true},
      {"a]", "a[]]", true},
      {"a]", "a[!]]", false},
      {"ab", "a[!]]", true},
      {"a[", "a[", true},
      {"a[b", "a[b", true},
      {"ab", "a[b", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"-", "[a-]", true},
      {"-", "[-a]", true},
      {"b", "[!a-c]", false},
      {"d", "[!a-c]", true},
      {"b", "[c-a]", false},
      {"c", "[c-a]", false},
      {"a", "[c-a]", false},
      {"x", "[!]", false},
      {"[!]", "[!]", true},
      {"\xc3\xa9", "?", true},
      {"\xc3\xa9.txt", "?.txt", true},
      {"\xc3\xbc", "[\xc3\xa4-\xc3\xbc]", true},
      {"abc", "*", true},
      {"", "*", true},
      {"", "?", false},
      {"a*b", "a\\*b", false},
      {"a\\b", "a\\b", true},
      {"a\\xb", "a\\*b", true},
      {"migrations/0007_add.sql", "migrations/*", true},
      {"migrations", "migrations/*", false},
      {"web/package.json", "package.json", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*b", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*b", false},
      {"a-c", "[a--]", false},
      {"-", "[a--]", false},
      {"e", "[a-c-e]", true},
      {"-", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"^", "[^a]", true},
      {"b", "[^a]", false},
      {":", "[[:alpha:]]", false},
      {"a]", "[[:alpha:]]", true},
      {"a", "[[:alpha:]]", false},
      {"dir/file.test.ts", "*.test.*", true},
      {"x.ts", "*.test.*", false},
      {"a\nb", "a?b", true},
      {"a\nb", "a*", true},
      // Literal runs and stars only: the anchored ends must not overlap.
      {"a", "a*a", false},
      {"aa", "a*a", true},
      {"abab", "*ab*ab*", true},
      {"aba", "*ab*ab*", false},
      {"abc", "a*b*c", true},
      {"acb", "a*b*c", false},
      {"a.py.py", "*.py", true},
      {"src/x.py", "src/**/x.py", false},
      {"src/a/x.py", "src/**/x.py", true},
      {"a/b/c.py", "**.py", true},
      {"caf\xc3\xa9/x", "*\xc3\xa9*", true},
      {"[]", "[]", true},
      {"", "", true},
      {"a", "", false},
      // Bytes outside UTF-8 are one character each, never a replacement that
      // two different names would share.
      {"\xff.py", "?.py", true},
      {"\xff.py", "*.py", true},
      {"\xc3", "?", true},
      {"\xc3", "??", false},
      {"\xc0\xaf", "/", false},
      {"\xc0\xaf", "??", true},
      {"\xff" "a", "\xff*", true},
      {"\xfe" "a", "\xff*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnmatch(c.path, c.pattern), c.matches) << c.path << " ~ " << c.pattern;
    EXPECT_EQ(FnmatchPattern(c.pattern).matches(c.path), c.matches) << c.path << " ~ " << c.pattern;
  }
}

TEST(Fnmatch, OneCompiledPatternServesManyNames) {
  const FnmatchPattern pattern("src/*/[a-c]?.py");
  EXPECT_TRUE(pattern.matches("src/api/ax.py"));
  EXPECT_TRUE(pattern.matches("src/a/b/cz.py"));
  EXPECT_FALSE(pattern.matches("src/api/dx.py"));
  EXPECT_FALSE(pattern.matches("lib/api/ax.py"));
}

}  // namespace
}  // namespace trelbo::core
