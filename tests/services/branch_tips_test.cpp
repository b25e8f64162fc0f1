// What the refs' files say the branches and HEADs point at must be what git says, in
// every layout git writes them in; and a hooked commit passes without a walk only
// when nothing but its own step happened since the last one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "services/branch_tips.hpp"
#include "services/sync_core.hpp"
#include "services/git_script_fixture.hpp"

namespace trelbo::services {
namespace {

class BranchTips : public testing::GitScriptTest {
 protected:
  void SetUp() override {
    GitScriptTest::SetUp();
    fresh_repo("repo");
  }

  std::string commit_of(const std::string& name, const fs::path& tree = {}) {
    return core::py_strip(git({"rev-parse", name + "^{commit}"}, tree));
  }

  // The branches as git lists them, and each working tree's HEAD when detached.
  RefTips tips_by_git() {
    RefTips tips;
    for (const std::string& line : core::py_split(git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"}), "\n")) {
      const std::vector<std::string> words = core::py_split(core::py_strip(line), " ");
      if (words.size() == 2) tips[words[1]] = words[0];
    }
    const std::string listed = git({"worktree", "list", "--porcelain"});
    std::string tree;
    for (const std::string& line : core::py_split(listed, "\n")) {
      if (core::starts_with(line, "worktree ")) tree = line.substr(9);
      if (line == "detached") {
        const fs::path dir = core::py_strip(git({"rev-parse", "--absolute-git-dir"}, tree));
        const fs::path common = core::py_strip(git({"rev-parse", "--path-format=absolute", "--git-common-dir"}, tree));
        tips[(dir / "HEAD").lexically_relative(common).generic_string()] = commit_of("HEAD", tree);
      }
    }
    return tips;
  }
};

TEST_F(BranchTips, TheFilesSayWhatGitSays) {
  struct Case {
    std::string name;
    std::string steps;
    std::string head_key;
  };
  const Case cases[] = {
      {"loose refs", "git checkout -q -b topic; commit t1; git checkout -q main; commit m1", "refs/heads/main"},
      {"packed refs, one moved since", "git branch side; git branch deep/er/name; git pack-refs --all; commit m1",
       "refs/heads/main"},
      {"a detached HEAD", "commit m1; git checkout -q --detach HEAD~1; commit d1", "HEAD"},
      {"a linked working tree, detached", "git worktree add -q --detach ../linked HEAD; cd ../linked; commit l1",
       "refs/heads/main"},
      {"a branch made by plumbing", "made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m plumbed); "
                                    "git update-ref refs/heads/plumbed \"$made\"",
       "refs/heads/main"},
  };
  int count = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("case-" + std::to_string(++count));
    script(each.steps);
    const std::optional<Tips> tips = read_tips_from_files(root_);
    ASSERT_TRUE(tips);
    EXPECT_EQ(tips->local, tips_by_git());
    EXPECT_EQ(tips->head_key, each.head_key);
    // Each ref's newest step, as the tail of its reflog says, left where git's reflog
    // had it before (a ref's first step came from nothing).
    for (const auto& [key, commit] : tips->local) {
      const bool linked = core::starts_with(key, "worktrees/");
      const std::vector<std::string> steps = core::py_split(
          core::py_strip(git({"reflog", "show", "--format=%H", "-n", "2", linked || key == "HEAD" ? "HEAD" : key},
                             linked ? root_.parent_path() / "linked" : fs::path())),
          "\n");
      const std::optional<std::string> from = stepped_from(root_, key);
      ASSERT_TRUE(from) << key;
      EXPECT_EQ(*from, steps.size() == 2 ? steps[1] : std::string(40, '0')) << key;
    }
  }
}

// What a fetch brought bounds the walk; what a push from here moved a remote-tracking
// ref over does not, and neither does a ref git would have to judge.
TEST_F(BranchTips, TheRemotesBoundWhatCameFromThem) {
  script("git clone -q --bare . ../origin.git; git remote add origin ../origin.git; git fetch -q origin; commit m1;"
         " git push -q origin main; git clone -q ../origin.git ../other; cd ../other; commit o1; git push -q origin HEAD");
  const std::string fetched = commit_of("m1^");
  std::optional<Tips> tips = read_tips_from_files(root_);
  ASSERT_TRUE(tips);
  EXPECT_EQ(std::set<std::string>(tips->from_remotes.begin(), tips->from_remotes.end()),
            std::set<std::string>{fetched});
  // A fetch on top of the push: while what the push carried has no record, the fetch
  // is told apart from it rather than hide it; once recorded, it bounds the walk.
  script("git fetch -q origin");
  tips = read_tips_from_files(root_);
  ASSERT_TRUE(tips);
  const std::string far = commit_of("origin/main");
  EXPECT_EQ(std::set<std::string>(tips->from_remotes.begin(), tips->from_remotes.end()),
            std::set<std::string>{fetched});
  EXPECT_EQ(brought_over_pushes(root_, *tips), std::set<std::string>{far});
  write(".trelbo/attestations/" + commit_of("m1") + ".yaml", "commit: x\n");
  tips = read_tips_from_files(root_);
  ASSERT_TRUE(tips);
  EXPECT_NE(std::find(tips->from_remotes.begin(), tips->from_remotes.end(), far), tips->from_remotes.end());
  EXPECT_TRUE(brought_over_pushes(root_, *tips).empty());

  script("git symbolic-ref refs/heads/alias refs/heads/main; printf 'not a ref\\n' > .git/refs/heads/odd");
  EXPECT_FALSE(read_tips_from_files(root_));
}

// The walked tips trust a recorded tip only while its record is there, and let a
// commit pass unwalked only when it is the one step since them.
TEST_F(BranchTips, ACommitPassesUnwalkedOnlyAsTheOneStepSinceTheWalk) {
  script("commit c1");
  const std::string c1 = commit_of("c1");
  const std::string base = commit_of("c1^");
  std::optional<Tips> walked = read_tips_from_files(root_);
  ASSERT_TRUE(walked);
  store_walked_tips(root_, walked->local);
  EXPECT_EQ(walked_tips(root_), walked->local) << "an unrecorded tip is a bound";

  script("commit c2; git branch other c1");
  const std::string c2 = commit_of("c2");
  std::optional<Tips> now = read_tips_from_files(root_);
  ASSERT_TRUE(now);
  EXPECT_FALSE(only_this_commit_since(*now, walked->local, c2, {c1})) << "a branch was made since";
  script("git branch -D other");
  now = read_tips_from_files(root_);
  EXPECT_TRUE(only_this_commit_since(*now, walked->local, c2, {c1}));
  EXPECT_FALSE(only_this_commit_since(*now, walked->local, c2, {base})) << "its parent is no walked tip";
  EXPECT_FALSE(only_this_commit_since(*now, walked->local, c2, {c1, base})) << "a merge brings more";
  EXPECT_FALSE(only_this_commit_since(*now, walked->local, c1, {base})) << "HEAD is elsewhere";

  // A tip stored as recorded, whose record is gone, no longer stands for what it reaches.
  write(".trelbo/attestations/" + c2 + ".yaml", "commit: x\n");
  store_walked_tips(root_, now->local);
  EXPECT_EQ(walked_tips(root_).at("refs/heads/main"), c2);
  fs::remove(root_ / ".trelbo" / "attestations" / (c2 + ".yaml"));
  EXPECT_FALSE(walked_tips(root_).count("refs/heads/main"));
}

TEST_F(BranchTips, ACommitGitNoLongerHasSpoilsNoOthersFacts) {
  script("commit c1");
  const std::vector<CommitFacts> facts = read_commits_facts(root_, {commit_of("c1"), std::string(40, '1')});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts.front().commit, commit_of("c1"));
  EXPECT_EQ(facts.front().subject, "c1");
}

}  // namespace
}  // namespace trelbo::services
