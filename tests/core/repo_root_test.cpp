/*
 * Builds real repositories with git in a temporary folder and checks which main working tree is
 * found from each kind of checkout. The fixture gives each test a repository with one commit, and
 * the test adds the other checkouts around it. Where no main tree exists elsewhere, the expected
 * answer is the folder asked about.
 */
#include "core/repo_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.hpp"

namespace trelbo::core {
namespace {

namespace fs = std::filesystem;

class RepoRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart.
    base_ = fs::temp_directory_path() / ("trelbo-RepoRoot-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    main_ = base_ / "main";
    git(base_, {"init", "-q", main_.string()});
    // Adding a worktree and pushing HEAD both need a commit. The identity is passed along so that
    // the user's git configuration does not matter.
    git(main_, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "s"});
  }
  void TearDown() override { fs::remove_all(base_); }

  static void git(const fs::path& cwd, std::vector<std::string> args) {
    RunResult result = run_git(cwd, args);
    ASSERT_TRUE(result.ok()) << result.err;
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path base_;
  fs::path main_;
};

// Where the repository's shared files live, seen from each kind of checkout.
TEST_F(RepoRoot, TheMainWorkingTreeOfEachKindOfCheckout) {
  git(main_, {"worktree", "add", "-q", (base_ / "linked").string()});
  git(base_, {"init", "-q", "--bare", (base_ / "bare.git").string()});
  git(main_, {"push", "-q", (base_ / "bare.git").string(), "HEAD:refs/heads/master"});
  git(base_ / "bare.git", {"worktree", "add", "-q", (base_ / "of-bare").string(), "master"});
  // A submodule's `.git` file names a git directory that has no `commondir`.
  fs::create_directories(main_ / ".git" / "modules" / "sub");
  // The relative path is resolved from the folder that holds this file.
  write(main_ / "sub" / ".git", "gitdir: ../.git/modules/sub\n");

  struct Case {
    const char* name;
    fs::path root;
    fs::path main;
  };
  const Case cases[] = {
      {"the main working tree", main_, main_},
      {"a linked working tree", base_ / "linked", main_},
      {"a worktree of a bare repository has no main one", base_ / "of-bare", base_ / "of-bare"},
      {"a submodule is its own", main_ / "sub", main_ / "sub"},
      {"a folder outside any repository", base_, base_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main_working_tree(c.root), c.main);
  }
  std::optional<GitDirs> linked = read_git_dirs(base_ / "linked");
  ASSERT_TRUE(linked.has_value());
  // The common directory is shared by all worktrees, while git_dir below belongs to the linked
  // one.
  EXPECT_EQ(linked->common_dir, main_ / ".git");
  EXPECT_EQ(linked->git_dir, main_ / ".git" / "worktrees" / "linked");
}

}  // namespace
}  // namespace trelbo::core
