/*
 * Checks two ways of finding a repository's root and git directory: from the environment git gives
 * its hooks, and by asking git. One repository with a linked working tree serves both. A table of
 * environments goes through git_hook_places, which must either give the exact places or decline;
 * then git_places is asked from a subfolder and from the linked tree.
 */
#include "services/commit_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "services/hook_installer_fixture.hpp"
#include "support/scoped_env.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;

class GitHookPlaces : public testing::InstallerWorld {};

// What git hands its hooks names the repository's places without a git call; any
// layout it does not fully name is left to git.
TEST_F(GitHookPlaces, AreReadFromWhatGitHandsItsHooks) {
  // The linked working tree below needs a commit to check out, and nothing is staged, hence the
  // empty one.
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "start"}).ok());
  const fs::path worktree = base_ / "linked";
  ASSERT_TRUE(git({"worktree", "add", "-q", worktree.string()}).ok());
  // Git names this directory after the last part of the working tree's path.
  const fs::path linked_git_dir = repo_ / ".git" / "worktrees" / "linked";
  fs::create_directories(repo_ / "sub");
  struct Case {
    const char* name;
    fs::path cwd;
    std::optional<std::string> index_file, git_dir, work_tree;
    // Empty where the variables do not settle the layout and the function has to decline.
    std::optional<GitPlaces> expected;
  };
  const Case cases[] = {
      {"a hook in the main working tree", repo_, ".git/index", std::nullopt, std::nullopt,
       GitPlaces{repo_, repo_ / ".git"}},
      {"a hook in a linked working tree", worktree, (linked_git_dir / "index").string(), linked_git_dir.string(),
       std::nullopt, GitPlaces{worktree, linked_git_dir}},
      {"no hook: git is asked", repo_, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a working tree named apart", repo_, ".git/index", std::nullopt, repo_.string(), std::nullopt},
      {"a `.git` file without GIT_DIR", worktree, "index", std::nullopt, std::nullopt, std::nullopt},
      {"not the root", repo_ / "sub", ".git/index", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are put in place for each case, so values inherited from a hook that
    // runs the tests cannot leak in. They are undone at the end of each round.
    support::ScopedEnv index("GIT_INDEX_FILE", c.index_file);
    support::ScopedEnv dir("GIT_DIR", c.git_dir);
    support::ScopedEnv tree("GIT_WORK_TREE", c.work_tree);
    std::optional<GitPlaces> got = git_hook_places(c.cwd);
    // Once both sides agree on having a value, checking `got` alone is enough before reading
    // either.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->root, c.expected->root);
    EXPECT_EQ(got->git_dir, c.expected->git_dir);
  }
  // Without a hook's variables git answers the same places.
  for (const auto& [cwd, root, git_dir] : {std::tuple{repo_ / "sub", repo_, repo_ / ".git"},
                                           std::tuple{worktree, worktree, linked_git_dir}}) {
    // The subfolder that the table expects to be declined is resolved here to the repository's
    // root.
    std::optional<GitPlaces> asked = git_places(cwd);
    ASSERT_TRUE(asked.has_value()) << cwd;
    EXPECT_EQ(asked->root, root);
    EXPECT_EQ(asked->git_dir, git_dir);
  }
}

}  // namespace
}  // namespace trelbo::services
