// The branch a commit record names comes from the repository's files where they say
// it plainly, and from git otherwise: in every layout it must be git's own answer.
#include <gtest/gtest.h>

#include <vector>
#include <string>

#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "services/sync_core.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;

class HeadBranch : public tools::testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    init_repo();
    commit_file("a.txt", "one\n", "first");
  }

  // What git itself says, from dir with the process's environment.
  static std::string git_says(const fs::path& dir) {
    core::RunOptions options;
    options.cwd = dir;
    core::RunResult result = core::run({"git", "rev-parse", "--abbrev-ref", "HEAD"}, options);
    return result.ok() ? core::py_strip(result.out) : "unknown";
  }

  // Runs the check from dir as git runs a hook there: GIT_INDEX_FILE set, and GIT_DIR
  // when the git directory is not the folder's own `.git`.
  void expect_as_in_a_hook(const fs::path& dir, const std::optional<std::string>& git_dir) {
    fs::current_path(dir);
    core::setenv_value("GIT_INDEX_FILE", git_dir ? *git_dir + "/index" : ".git/index");
    if (git_dir) core::setenv_value("GIT_DIR", *git_dir);
    const std::string expected = git_says(dir);
    const std::string found = head_branch(dir);
    core::unsetenv_value("GIT_INDEX_FILE");
    core::unsetenv_value("GIT_DIR");
    EXPECT_EQ(found, expected);
  }
};

TEST_F(HeadBranch, AnswersAsGitDoesInEveryLayout) {
  using Steps = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    Steps git_steps;          // what builds the layout
    std::string git_answers;  // what git says there, so each case shows the layout it builds
  };
  const Case cases[] = {
      {"on a branch", {}, "main"},
      {"a branch with folders", {{"checkout", "-q", "-b", "feature/login"}}, "feature/login"},
      {"detached", {{"checkout", "-q", "--detach"}}, "HEAD"},
      {"a tag of the same name", {{"tag", "main"}}, "heads/main"},
      {"refs packed", {{"pack-refs", "--all"}}, "main"},
      {"a packed tag of the same name", {{"tag", "main"}, {"pack-refs", "--all"}}, "heads/main"},
      {"a remote of the same name", {{"update-ref", "refs/remotes/main/HEAD", "HEAD"}}, "heads/main"},
      {"a top-level ref of the same name", {{"update-ref", "refs/main", "HEAD"}}, "heads/main"},
      {"a tag that only starts like the branch", {{"tag", "main-1"}, {"pack-refs", "--all"}}, "main"},
      {"an unborn branch", {{"checkout", "-q", "--orphan", "fresh"}}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const std::vector<std::string>& step : c.git_steps) git(step);
    ASSERT_EQ(git_says(root_), c.git_answers);
    EXPECT_EQ(head_branch(root_), c.git_answers);
    expect_as_in_a_hook(root_, std::nullopt);
  }
}

// A linked working tree keeps its HEAD in its own git directory and the branches in
// the shared one.
TEST_F(HeadBranch, ALinkedWorkingTreeNamesItsOwnBranch) {
  const fs::path linked = base_ / "linked";
  git({"worktree", "add", "-q", "-b", "side", linked.string()});
  EXPECT_EQ(head_branch(linked), "side");
  const std::string git_dir = core::py_strip(git({"rev-parse", "--git-dir"}, linked));
  ASSERT_TRUE(fs::path(git_dir).is_absolute()) << git_dir;
  expect_as_in_a_hook(linked, git_dir);

  git({"tag", "side"});
  expect_as_in_a_hook(linked, git_dir);
  EXPECT_EQ(head_branch(linked), "heads/side");
}

}  // namespace
}  // namespace trelbo::services
