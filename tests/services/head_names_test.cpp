// HEAD's commit, tree and parents read from the repository's files must be what git
// names, in every layout git leaves them in; where the files cannot say it as git
// would, git is asked and still answers.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "services/head_names.hpp"
#include "services/git_script_fixture.hpp"

namespace trelbo::services {

// GoogleTest finds this through the namespace of its argument, so it stays outside the unnamed
// namespace below. A root commit prints nothing after the word parents.
void PrintTo(const HeadNames& names, std::ostream* out) {
  *out << names.commit << " (tree " << names.tree << ", parents " << core::join(names.parents, " ") << ")";
}

namespace {

namespace fs = std::filesystem;

class HeadNamesTest : public testing::GitScriptTest {
 protected:
  std::optional<HeadNames> names_by_git(const fs::path& tree) {
    core::RunOptions options;
    options.cwd = tree;
    // rev-parse prints one name per line: the commit, its tree, then the parents that HEAD^@
    // expands to. A root commit gives two lines and so an empty parent list, a merge of two
    // branches gives four.
    const core::RunResult result = core::run({"git", "rev-parse", "HEAD", "HEAD^{tree}", "HEAD^@"}, options);
    // On an unborn branch git fails, and this nullopt is then what head_names must return as well.
    if (!result.ok()) return std::nullopt;
    const std::vector<std::string> lines = core::py_split(core::py_strip(result.out), "\n");
    // Braced initialisers run left to right, so at(1) throws on short output before begin() + 2
    // can step past the end.
    return HeadNames{lines.at(0), lines.at(1), std::vector<std::string>(lines.begin() + 2, lines.end())};
  }
};

TEST_F(HeadNamesTest, TheFilesNameWhatGitNamesOrLeaveItToGit) {
  struct Case {
    std::string name;
    std::string steps;
    std::string where;  // the working tree read, from the repository's root
    // False means head_names_from_files must decline, so that head_names has to get its answer
    // from git.
    bool files_answer;
  };
  const Case cases[] = {
      {"a root commit", "", "", true},
      {"a commit on a loose branch", "commit m1", "", true},
      {"a merge", "git checkout -q -b topic; commit t1; git checkout -q main; commit m1; git merge -q --no-edit topic",
       "", true},
      {"a packed branch", "commit m1; git pack-refs --all", "", true},
      {"a detached HEAD", "commit m1; git checkout -q --detach HEAD~1; commit d1", "", true},
      {"a symbolic ref chain",
       "git symbolic-ref refs/heads/alias refs/heads/main; git symbolic-ref HEAD refs/heads/alias; commit a1", "",
       true},
      {"a linked working tree", "git worktree add -q -b side ../linked; cd ../linked; commit l1", "../linked", true},
      {"a linked working tree, detached", "git worktree add -q --detach ../loose; cd ../loose; commit l1", "../loose",
       true},
      {"a SHA-256 repository",
       "git init -q --object-format=sha256 -b main ../wide; cd ../wide; commit w1; commit w2", "../wide", true},
      {"packed objects", "commit m1; git gc -q", "", false},
      {"a replaced commit", "commit m1; git replace --graft HEAD", "", false},
      {"a shallow clone", "commit m1; git clone -q --depth 1 \"file://$PWD\" ../shallow; cd ../shallow; commit s1",
       "../shallow", false},
      {"an unborn branch", "git checkout -q --orphan fresh", "", false},
  };
  int count = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("case-" + std::to_string(++count));
    script(each.steps);
    // A where of "../linked" is folded textually, so <root>/../linked becomes the sibling folder
    // that the steps created.
    const fs::path tree = (root_ / each.where).lexically_normal();
    EXPECT_EQ(head_names_from_files(tree).has_value(), each.files_answer);
    EXPECT_EQ(head_names(tree), names_by_git(tree));
  }
}

// A loose object that is not what git writes is no answer: git is asked.
TEST_F(HeadNamesTest, ACorruptLooseCommitIsLeftToGit) {
  fresh_repo("corrupt");
  const std::string head = core::py_strip(git({"rev-parse", "HEAD"}));
  const fs::path object = root_ / ".git" / "objects" / head.substr(0, 2) / head.substr(2);
  // Git leaves loose objects read-only, and the loop below has to overwrite this one.
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  const std::optional<std::string> whole = core::read_file(object);
  ASSERT_TRUE(whole);
  // One text fails at the first bytes; the other starts as a valid stream and breaks off halfway.
  for (const std::string& bytes : {std::string("not zlib at all"), whole->substr(0, whole->size() / 2)}) {
    write(".git/objects/" + head.substr(0, 2) + "/" + head.substr(2), bytes);
    EXPECT_FALSE(head_names_from_files(root_));
  }
}

}  // namespace
}  // namespace trelbo::services
