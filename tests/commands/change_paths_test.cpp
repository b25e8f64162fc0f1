/*
 * Checks the queries for uncommitted and staged changes against a real git repository, then the
 * folding of file paths as plain string work. Each fixture test writes files, runs git on them and
 * compares the resulting lists, status maps or diff text with fixed expectations. The fixture
 * gives each test its own home and repository under the temporary directory, and it does so by
 * changing environment variables of the whole process. Tests sharing a process must therefore run
 * one after another.
 */
#include "commands/change_paths.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace trelbo::commands;
using trelbo::commands::PathStatus;

// A temporary home (so no real git configuration is read) and a repository in it.
class ChangePathsTest : public ::testing::Test {
 protected:
  // HOME has to point at the private home, with its configuration written, before "git init" runs.
  // The initial branch name is read at that moment, and a later test checks out "main" by name.
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name does the same for
    // tests within one process.
    base_ = fs::temp_directory_path() / ("trelbo-change-paths-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory with the same name, and its files would show
    // up as changes.
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    old_home_ = trelbo::core::getenv_opt("HOME");
    trelbo::core::setenv_value("HOME", (base_ / "home").string());
    // A private HOME hides the user's configuration but not the system-wide one, which this
    // variable makes git skip.
    trelbo::core::setenv_value("GIT_CONFIG_NOSYSTEM", "1");
    // Commits need a name and an email, which git would otherwise have to guess or refuse to go on
    // without.
    write(base_ / "home" / ".gitconfig",
          "[user]\n\tname = Test\n\temail = test@example.test\n[init]\n\tdefaultBranch = main\n");
    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    git({"init", "-q"});
  }

  // Environment changes outlive a test, so a saved HOME is put back before the directory it was
  // replaced by is deleted.
  void TearDown() override {
    if (old_home_) trelbo::core::setenv_value("HOME", *old_home_);
    trelbo::core::unsetenv_value("GIT_CONFIG_NOSYSTEM");
    fs::remove_all(base_);
  }

  // ASSERT_TRUE returns from this helper alone. After a failed write the test is marked as failed,
  // but its body goes on.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(trelbo::core::atomic_write(path, text));
  }

  // The names are given as UTF-8 bytes, and u8path reads them as such whatever the platform's
  // native encoding is.
  void put(const std::string& relative, const std::string& text) { write(repo_ / fs::u8path(relative), text); }

  // Checks that git could be started but not how it exited. The merge test relies on this, because
  // a conflicting merge exits with an error.
  std::string git(const std::vector<std::string>& args) {
    trelbo::core::RunResult result = trelbo::core::run_git(repo_, args);
    EXPECT_TRUE(result.started);
    return result.out;
  }

  void commit_all(const std::string& message = "c") {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  fs::path base_;
  fs::path repo_;
  // Empty when HOME was not set at all, which differs from being set to an empty string.
  std::optional<std::string> old_home_;
};

TEST_F(ChangePathsTest, NothingOutsideAWorkTreeOrWithoutGit) {
  const std::vector<fs::path> places = {base_ / "home", base_ / "missing", repo_ / ".git"};
  for (const fs::path& place : places) {
    SCOPED_TRACE(place.string());
    EXPECT_TRUE(get_uncommitted_files(place).empty());
    EXPECT_TRUE(get_uncommitted_files_with_status(place).empty());
    EXPECT_TRUE(get_staged_files_with_status(place).empty());
    EXPECT_FALSE(get_uncommitted_diff(place).has_value());
    EXPECT_FALSE(get_staged_diff(place).has_value());
  }
  put("a.txt", "a\n");
  const std::string path = trelbo::core::getenv_or("PATH");
  // This directory is not created, so looking up git through PATH finds nothing.
  trelbo::core::setenv_value("PATH", (base_ / "empty").string());
  EXPECT_TRUE(get_uncommitted_files(repo_).empty());
  EXPECT_TRUE(get_uncommitted_files_with_status(repo_).empty());
  EXPECT_FALSE(get_uncommitted_diff(repo_).has_value());
  // With PATH restored the same file is listed, which shows that the empty results came from the
  // missing git and not from a clean tree.
  trelbo::core::setenv_value("PATH", path);
  EXPECT_EQ(get_uncommitted_files(repo_), std::vector<std::string>{"a.txt"});
}

TEST_F(ChangePathsTest, ACleanTreeHasNoChanges) {
  put("a.txt", "a\n");
  commit_all();
  EXPECT_TRUE(get_uncommitted_files(repo_).empty());
  EXPECT_TRUE(get_uncommitted_files_with_status(repo_).empty());
  EXPECT_TRUE(get_staged_files_with_status(repo_).empty());
  EXPECT_FALSE(get_uncommitted_diff(repo_).has_value());
  EXPECT_FALSE(get_staged_diff(repo_).has_value());
}

// There is no HEAD to compare with yet. Untracked files are listed one by one, so "dir/a.txt"
// appears rather than "dir/", and the diff has no value because git's diff leaves untracked files
// out.
TEST_F(ChangePathsTest, WithoutACommitOnlyUntrackedFilesShow) {
  put("b.txt", "b\n");
  put("dir/a.txt", "a\n");
  EXPECT_EQ(get_uncommitted_files(repo_), (std::vector<std::string>{"b.txt", "dir/a.txt"}));
  EXPECT_EQ(get_uncommitted_files_with_status(repo_), (StatusMap{{"b.txt", "A"}, {"dir/a.txt", "A"}}));
  EXPECT_FALSE(get_uncommitted_diff(repo_).has_value());
}

TEST_F(ChangePathsTest, ListsAndStatusMapsOfAMixedTree) {
  put(".gitignore", "*.log\n");
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  put("old.txt", "a file long enough to be recognised after its rename\n");
  put("del.txt", "d\n");
  put("caf\xc3\xa9 menu.txt", "v1\n");
  put("kept.txt", "k\n");
  commit_all();

  put("a.txt", "a changed, not staged\n");
  put("b.txt", "b changed and staged\n");
  git({"add", "b.txt"});
  git({"mv", "old.txt", "new.txt"});
  git({"rm", "-q", "del.txt"});
  git({"rm", "-q", "--cached", "kept.txt"});  // removed from the index, kept on disk
  put("caf\xc3\xa9 menu.txt", "v2\n");
  put("\xc3\xbc new.txt", "u\n");
  put("Zeta.txt", "z\n");
  put("debug.log", "ignored\n");

  // The order is by bytes: "Z" (0x5A) comes before "a" (0x61), and names starting with 0xC3 come
  // last. The rename shows under new.txt alone, and the ignored debug.log is absent.
  EXPECT_EQ(get_uncommitted_files(repo_),
            (std::vector<std::string>{"Zeta.txt", "a.txt", "b.txt", "caf\xc3\xa9 menu.txt", "del.txt", "kept.txt",
                                      "new.txt", "\xc3\xbc new.txt"}));
  // kept.txt is gone from the index but still on disk, so it counts as an untracked file here,
  // "A", while the staged map below reports it as "D".
  EXPECT_EQ(get_uncommitted_files_with_status(repo_), (StatusMap{
                                                          {"a.txt", "M"},
                                                          {"b.txt", "M"},
                                                          {"caf\xc3\xa9 menu.txt", "M"},
                                                          {"del.txt", "D"},
                                                          {"kept.txt", "A"},
                                                          {"new.txt", "M"},
                                                          {"Zeta.txt", "A"},
                                                          {"\xc3\xbc new.txt", "A"},
                                                      }));
  EXPECT_EQ(get_staged_files_with_status(repo_), (StatusMap{
                                                     {"b.txt", "M"},
                                                     {"del.txt", "D"},
                                                     {"kept.txt", "D"},
                                                     {"new.txt", "M"},
                                                 }));
}

TEST_F(ChangePathsTest, CopiesTypeChangesAndUnmergedPathsAreModifiedUnderTheirLastPath) {
  put("c.txt", "the source of a copy, long enough to be matched\n");
  put("f.txt", "base\n");
  commit_all();
  git({"checkout", "-q", "-b", "other"});
  put("f.txt", "theirs\n");
  commit_all();
  git({"checkout", "-q", "main"});
  put("f.txt", "ours\n");
  commit_all();
  // Both branches changed the single line of f.txt from the same base, so git can't merge it by
  // itself.
  git({"merge", "-q", "other"});  // conflicts: f.txt is unmerged
  EXPECT_EQ(get_staged_files_with_status(repo_), (StatusMap{{"f.txt", "M"}}));

  // Git then looks for copies too, taking as sources files changed in the same diff. That is why
  // c.txt must change while c2.txt keeps its committed text.
  git({"config", "diff.renames", "copies"});
  put("c.txt", "the source of a copy, long enough to be matched\nand changed\n");
  put("c2.txt", "the source of a copy, long enough to be matched\n");
  git({"add", "c2.txt"});
  fs::remove(repo_ / "c.txt");
  // Replacing a regular file by a symbolic link is what git reports as a type change, "T".
  fs::create_symlink("f.txt", repo_ / "c.txt");
  // Asserts git's own output first. Without the T and C lines, the map below could pass without
  // these two statuses having been tried.
  const std::string raw = git({"diff", "--name-status", "HEAD"});
  ASSERT_NE(raw.find("T\tc.txt"), std::string::npos) << raw;
  ASSERT_NE(raw.find("C100\tc.txt\tc2.txt"), std::string::npos) << raw;
  EXPECT_EQ(get_uncommitted_files_with_status(repo_), (StatusMap{{"c.txt", "M"}, {"c2.txt", "M"}, {"f.txt", "M"}}));
}

TEST_F(ChangePathsTest, DiffTextHasLineFeedsAndNoFinalBreak) {
  put("crlf.txt", "one\r\ntwo\r\n");
  put("caf\xc3\xa9.txt", "v1\n");
  commit_all();
  put("crlf.txt", "one\r\nthree\rlone\r\n");
  put("caf\xc3\xa9.txt", "v2\n");
  git({"add", "caf\xc3\xa9.txt"});

  const std::optional<std::string> diff = get_uncommitted_diff(repo_);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->rfind("diff --git", 0), 0u);
  EXPECT_EQ(diff->find("\r\n"), std::string::npos);
  // The file's "three\rlone\r\n" ends up as "three\rlone": the CR LF pair becomes a line feed, the
  // lone CR stays, and the final break is dropped.
  EXPECT_NE(diff->find("-two\n+three\rlone"), std::string::npos) << *diff;
  EXPECT_TRUE(diff->ends_with("+three\rlone"));
  // Git's default would print the name quoted with octal escapes, so this expects the plain UTF-8
  // bytes.
  EXPECT_NE(diff->find("a/caf\xc3\xa9.txt b/caf\xc3\xa9.txt"), std::string::npos) << *diff;

  const std::optional<std::string> staged = get_staged_diff(repo_);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->find("crlf.txt"), std::string::npos);
  EXPECT_TRUE(staged->ends_with("+v2")) << *staged;
}

// The root is matched by whole components, so "/repository/a.txt" is not under "/repo". It is also
// removed before ".." is folded: "/repo/../a.txt" becomes "../a.txt", not "/a.txt".
TEST(NormalizeFilepath, FoldsPathsIntoRepositoryRelativeForm) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/repo/src/./a.txt", "src/a.txt"},
      {"/repo", "."},
      {"/repo/", "."},
      {"//repo//src//a.txt", "src/a.txt"},
      {"/other/a.txt", "/other/a.txt"},
      {"/repository/a.txt", "/repository/a.txt"},
      {"/other/../x/./a.txt", "/x/a.txt"},
      {"/../a.txt", "/a.txt"},
      {"src/../lib/a.txt", "lib/a.txt"},
      {"./a.txt", "a.txt"},
      {"../a.txt", "../a.txt"},
      {"a/../../b", "../b"},
      {"/repo/../a.txt", "../a.txt"},
      {"src/", "src"},
      {"", "."},
      {".", "."},
      {"src\\lib\\a.txt", "src/lib/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(_normalize_filepath(c.input, "/repo"), c.expected);
  }
  EXPECT_EQ(_normalize_filepath("/repo/a.txt", "/repo/"), "a.txt");
  // With a relative root nothing absolute is under it.
  EXPECT_EQ(_normalize_filepath("/repo/a.txt", "repo"), "/repo/a.txt");
  // A relative path is not matched against the root, so its leading "repo" stays.
  EXPECT_EQ(_normalize_filepath("repo/a.txt", "repo"), "repo/a.txt");
}

}  // namespace
