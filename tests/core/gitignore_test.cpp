#include "core/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelbo::core {
namespace {

TEST(Wildmatch, FollowsGitsGlobRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.log", "a.log", true},         {"*.log", "dir/a.log", false},   {"a?c", "abc", true},
      {"a?c", "a/c", false},            {"**/x", "x", true},             {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},          {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},
      {"[a-c]at", "bat", true},         {"[!a-c]at", "bat", false},      {"[!a-c]at", "rat", true},
      {"[[:digit:]]x", "7x", true},     {"\\*", "*", true},              {"\\*", "a", false},
      {"[abc", "a", false},             {"***", "deep/path", true},      {"a*b*c*d", "aXbXcXd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
  // Many stars against a long text that almost matches still finish quickly.
  EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(GitignoreMatcher, LastMatchingPatternDecidesForThePathAndItsParents) {
  struct Case {
    std::vector<std::string> lines;
    const char* path;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {{"*.log"}, "a.log", true},
      {{"*.log"}, "deep/dir/a.log", true},
      {{"*.log", "!keep.log"}, "keep.log", false},
      {{"*.log", "!keep.log"}, "other.log", true},
      {{"build/"}, "build", false},
      {{"build/"}, "build/", true},
      {{"build/"}, "build/x.o", true},
      {{"build/"}, "src/build/x.o", true},
      {{"/root.txt"}, "root.txt", true},
      {{"/root.txt"}, "sub/root.txt", false},
      {{"docs/*.md"}, "docs/a.md", true},
      {{"docs/*.md"}, "docs/sub/a.md", false},
      {{"**/gen"}, "a/b/gen/file", true},
      {{"node_modules"}, "web/node_modules/pkg/index.js", true},
      {{"# comment", "", "   "}, "# comment", false},
      {{"\\#hash"}, "#hash", true},
      {{"trailing  "}, "trailing", true},
      {{"space\\ "}, "space ", true},
      {{"!"}, "x", false},
      {{"bad\\", "*.tmp"}, "a.tmp", true},
      {{"secret", "!secret"}, "secret", false},
      {{"dir/", "!dir/keep.txt"}, "dir/keep.txt", false},
  };
  for (const auto& c : cases) {
    GitignoreMatcher matcher(c.lines);
    EXPECT_EQ(matcher.matches(c.path), c.ignored) << c.path << " with first line '" << c.lines.front() << "'";
  }
  EXPECT_TRUE(GitignoreMatcher({"#", ""}).empty());
  EXPECT_EQ(GitignoreMatcher({"bad\\", "*.tmp", "/"}).size(), 1u);
}

}  // namespace
}  // namespace trelbo::core
