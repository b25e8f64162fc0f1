/*
 * Checks the git configuration reader against the installed git, and the alias and hooks-folder
 * answers built on it. The first test feeds small texts both to parse_git_config and to `git
 * config --list` and compares the two results whole. The other tests set up a repository through
 * git commands, build a GitSettings for it and query that object. Alias answers are checked a
 * second time against what git reports for the same repository.
 */
#include "utils/git_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::utils {
namespace {

namespace fs = std::filesystem;

// git's own reading of a configuration text is the reference.
TEST(GitConfigText, SettingsAreReadAsGitReadsThem) {
  // Between them the texts cover letter case, trailing blanks, comments, quoting, escapes, line
  // continuation and a key without a value. The second, for example, must give alias.ci with the
  // value "commit -n", while the subsection in "Sub.Name" keeps its capitals.
  const char* texts[] = {
      "[alias]\n\tci = commit\n\tnv = commit --no-verify\n",
      "[Alias]\n  CI=commit -n   \n",
      "[alias]\n\tx = \"!git commit --no-verify\" # a comment\n\ty = a ; b\n",
      "[alias]\n\tq = \"a \\\"b\\\" \\\\ c\"\n\tz = one \\\n two\n",
      "[core]\n\thooksPath\n[core \"Sub.Name\"]\n\tkey = v\n",
      "# only a comment\n\n[alias] ci = commit\n",
      "[alias]\n\tsp = \"  spaced  \"  \n\tt = a\\tb\n",
  };
  const fs::path dir = core::make_temp_dir();
  for (const char* text : texts) {
    const fs::path file = dir / "config";
    {
      // The inner block closes the stream, so the text is on disk before git opens the file.
      // Binary mode keeps the line ends as written.
      std::ofstream out(file, std::ios::binary);
      out << text;
    }
    // With --null each entry is key, newline, value, NUL, so a value may itself hold newlines
    // without blurring where the entry ends.
    const core::RunResult git = core::run({"git", "config", "--file", file.string(), "--null", "--list"});
    ASSERT_TRUE(git.ok()) << text << git.err;
    // git lists a key written without `=` bare; it reads as true.
    std::string listed = git.out;
    std::string mine;
    // The NUL is added as a one-character string because a "\0" literal would append nothing.
    // Comparing the joined text also checks the order of the entries.
    for (const auto& [key, value] : parse_git_config(text)) mine += key + "\n" + value + std::string(1, '\0');
    for (std::size_t start = 0, end; (end = listed.find('\0', start)) != std::string::npos; start = end + 1) {
      if (listed.substr(start, end - start).find('\n') != std::string::npos) continue;
      listed.insert(end, "\ntrue");
      // The insertion moved the NUL five characters on; end must follow it, or the next entry
      // would start inside "\ntrue".
      end += 5;
    }
    EXPECT_EQ(mine, listed) << text;
  }
  fs::remove_all(dir);
}

class GitSettingsTest : public testing::CommandTest {};

TEST_F(GitSettingsTest, AliasesComeFromTheUsersAndTheRepositorysFilesTheRepositoryWinning) {
  const fs::path repo = make_repo("repo");
  write_file(base_ / "extra.cfg", "[alias]\n\tfromInclude = log\n");
  core::run({"git", "config", "--global", "alias.both", "user"});
  core::run({"git", "config", "--global", "alias.mine", "status"});
  core::run({"git", "config", "--global", "include.path", (base_ / "extra.cfg").string()});
  // The same alias now stands in both files, and the later, narrower one must win: "repository",
  // not "user".
  git(repo, {"config", "alias.both", "repository"});
  const GitSettings settings(repo);
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // Variable names ignore case, so MINE finds mine, and fromInclude is found as frominclude.
  const Case cases[] = {{"both", "repository"}, {"mine", "status"}, {"MINE", "status"},
                       {"frominclude", "log"},  {"none", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(settings.alias(c.name), c.value) << c.name;
    const core::RunResult git_says = core::run({"git", "-C", repo.string(), "config", std::string("alias.") + c.name});
    // git exits with an error for a key that is not set, which matches nullopt here.
    EXPECT_EQ(c.value.has_value(), git_says.ok()) << c.name;
    if (c.value) EXPECT_EQ(core::py_strip(git_says.out), *c.value) << c.name;
  }
}

TEST_F(GitSettingsTest, OnlyTheFolderTheHooksRunFromIsTheirOwn) {
  const fs::path repo = make_repo("repo");
  const GitSettings plain(repo);
  struct Case {
    std::string value;
    bool own;
  };
  // The first three values spell one folder in different ways: relative, with extra "./" and a
  // trailing slash, and absolute. An empty value counts as no match.
  for (const Case& c : std::vector<Case>{{".git/hooks", true},
                                          {"./.git/hooks/", true},
                                          {(repo / ".git" / "hooks").string(), true},
                                          {"/dev/null", false},
                                          {".husky", false},
                                          {"", false}})
    EXPECT_EQ(plain.is_own_hooks_dir(c.value), c.own) << c.value;
  // Once core.hooksPath is set, the answers for .husky and .git/hooks swap. A new GitSettings is
  // built after the change to see it.
  git(repo, {"config", "core.hooksPath", ".husky"});
  const GitSettings husky(repo);
  EXPECT_TRUE(husky.is_own_hooks_dir(".husky"));
  EXPECT_FALSE(husky.is_own_hooks_dir(".git/hooks"));
}

}  // namespace
}  // namespace trelbo::utils
