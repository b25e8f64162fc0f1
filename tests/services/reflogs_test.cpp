// What the reflogs show of a commit's reach must never contradict git: a commit they
// show live is in a branch's or HEAD's history.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "services/reflogs.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::services {
namespace {

class ReflogReach : public tools::testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    fresh_repo("repo");
  }

  // A repository of its own in the test's folder, with one commit.
  void fresh_repo(const std::string& name) {
    root_ = base_ / name;
    fs::create_directories(root_);
    init_repo();
    commit_file("base.txt", "base\n", "base");
  }

  // Runs a shell script in the repository; `commit NAME` commits a change and tags it.
  void script(const std::string& text) {
    core::RunOptions options;
    options.cwd = root_;
    options.timeout = std::chrono::seconds(60);
    const std::string prelude =
        "set -e\ncommit() { echo \"$1 $RANDOM\" >> \"$1.txt\"; git add \"$1.txt\"; git commit -q -m \"$1\"; "
        "git tag \"$1\"; }\n";
    const core::RunResult result = core::run({"bash", "-c", prelude + text}, options);
    ASSERT_TRUE(result.ok()) << result.out << result.err;
  }

  std::string commit_of(const std::string& name) { return core::py_strip(git({"rev-parse", name + "^{commit}"})); }

  // Every commit the reflogs name, judged from them and their facts alone.
  std::set<std::string> judged() {
    const std::vector<ReflogEntry> entries = reflogs_since(root_, 0);
    std::set<std::string> named;
    for (const ReflogEntry& entry : entries) named.insert(entry.commit);
    std::map<std::string, CommitFacts> facts;
    const std::set<std::string> witnesses = reach_witnesses(entries, named);
    for (CommitFacts& each : read_commits_facts(root_, {witnesses.begin(), witnesses.end()}))
      facts.emplace(each.commit, std::move(each));
    return live_in_reflogs(entries, named, facts);
  }

  std::set<std::string> reached_by_git() {
    std::set<std::string> reached;
    for (const std::string& line : core::py_split(git({"rev-list", "--branches", "HEAD"}), "\n"))
      if (!core::py_strip(line).empty()) reached.insert(core::py_strip(line));
    return reached;
  }
};

TEST_F(ReflogReach, NeverContradictsGitAndShowsTheCommonSteps) {
  struct Case {
    std::string name;
    std::string steps;
    std::map<std::string, bool> expected;  // shown live, by tag; every other commit only checked against git
  };
  const Case cases[] = {
      {"commits in a row", "commit c1; commit c2", {{"c1", true}, {"c2", true}}},
      {"an amend replaces the amended commit", "commit c1; git commit -q --amend -m again; git tag a1",
       {{"c1", false}, {"a1", true}}},
      {"an amend keeps what lies below", "commit c1; commit c2; git commit -q --amend -m again",
       {{"c1", true}, {"c2", false}}},
      {"a reset below two commits", "commit c1; commit c2; git reset -q --hard HEAD~2",
       {{"c1", false}, {"c2", false}}},
      {"a reset, then work again", "commit c1; git reset -q --hard HEAD~1; commit c3",
       {{"c1", false}, {"c3", true}}},
      {"an amend undone", "commit c1; git commit -q --amend -m again; git tag a1; git reset -q --hard c1",
       {{"c1", true}, {"a1", false}}},
      {"a branch keeps the amended commit", "commit c1; git branch keep; git commit -q --amend -m again",
       {{"c1", true}}},
      {"a merge made here", "git checkout -q -b topic; commit t1; git checkout -q main; commit m1; "
                            "git merge -q --no-ff topic -m merged; git tag merged",
       {{"t1", true}, {"m1", true}, {"merged", true}}},
      {"a cherry-pick", "git checkout -q -b topic; commit t1; git checkout -q main; git cherry-pick t1 >/dev/null; "
                        "git tag picked",
       {{"picked", true}, {"t1", true}}},
      {"a commit made by plumbing", "echo p > p.txt; git add p.txt; "
                                    "made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m plumbed); "
                                    "git update-ref refs/heads/main \"$made\"; git tag plumbed \"$made\"",
       {{"plumbed", true}}},
      // Where the steps cannot show it, a commit is not shown live.
      {"a detached commit left behind", "git checkout -q --detach; commit d1; git checkout -q main; commit c2",
       {{"c2", true}}},
      {"a rebase", "git checkout -q -b topic; commit t1; git checkout -q main; commit m1; git checkout -q topic; "
                   "git rebase -q main; git tag rebased",
       {{"rebased", true}, {"m1", true}}},
      // Its reset to the new base takes the picked side out of HEAD's history, and the
      // remade merge brings it back.
      {"a rebase that remakes a merge",
       "git checkout -q -b side; commit s1; git checkout -q main; commit m1; git merge -q --no-ff side -m merged; "
       "git checkout -q -b up main~2; commit u1; git checkout -q main; git rebase -q --rebase-merges up",
       {}},
  };
  int count = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("case-" + std::to_string(++count));
    script(each.steps);
    const std::set<std::string> live = judged();
    const std::set<std::string> reached = reached_by_git();
    for (const std::string& commit : live) EXPECT_TRUE(reached.count(commit)) << commit << " shown live, git reaches it not";
    for (const auto& [tag, expected] : each.expected) EXPECT_EQ(live.count(commit_of(tag)) > 0, expected) << tag;
  }
}

TEST_F(ReflogReach, ACommitGitNoLongerHasSpoilsNoOthersFacts) {
  script("commit c1");
  const std::vector<CommitFacts> facts = read_commits_facts(root_, {commit_of("c1"), std::string(40, '1')});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts.front().commit, commit_of("c1"));
  EXPECT_EQ(facts.front().subject, "c1");
}

TEST_F(ReflogReach, AskedOfNoCommitItNeedsNoFacts) {
  script("commit c1; commit c2");
  EXPECT_TRUE(reach_witnesses(reflogs_since(root_, 0), {}).empty());
}

}  // namespace
}  // namespace trelbo::services
