// The git roads developers take every day, in repositories set up the way people set
// them up (`trelbo setup ensure --agent claude-code`, offline), with real git and the
// real binary only. Each row is a short script: the steps before the commit, the
// commit itself, and what must follow from it: whether the gate let it in and what
// it said, the line the repository's log holds for the commit (its event and
// branch), and whether a pending attestation is left in the working tree.
//
// Whatever the road, a commit is logged in the one log every sync reads (the main
// working tree's), never in a log of its own that nothing reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;
using trelbo::core::Json;

namespace {

using trelbo::e2e::read;

// Helpers every row's script can call. `attest` writes the pending attestation for
// what is staged, with the hash the gate's refusal names, as an agent does.
constexpr const char* kPrelude = R"SH(set -e
hash_named() { sed -n 's/.*--staged-diff-hash \([0-9a-f]\{64\}\).*/\1/p' | head -n 1; }
attest() {
  hash=$(git commit -q -m probe 2>&1 | hash_named || :)
  "$TRELBO" attest --staged-diff-hash "$hash" --model m --summary "$1" --no-verify >/dev/null
}
change() { printf '%s\n' "$2" >> "$1"; git add -- "$1"; }
commit_setup() { git add -A && git commit -q --no-verify -m 'trelbo setup'; }
)SH";

// What a row expects the log to say of the commit it made.
enum class Logged { not_checked, attested, unattested, skipped };

struct Workflow {
  const char* name;
  const char* before;  // steps in the repository's root, after setup
  const char* tree;    // where the commit is made, below the test's folder ("repo": the main one)
  const char* commit;  // the command whose verdict counts
  bool committed;      // the gate let it in
  const char* said;    // a text the commit printed ("" for none checked)
  Logged logged;
  const char* branch;  // the log line's branch, when logged
  bool pending_left;   // `.trelbo/.commit-attestation.yaml` remains in `tree`
  bool trelbo_on_path = true;
};

const Workflow kWorkflows[] = {
    // A linked working tree made right after setup, whose trelbo files are not
    // committed yet: it holds no scripts/ and no .trelbo/.
    {"WorktreeWithTrelboFilesUncommittedIsChecked", "git worktree add -q ../wt -b side", "wt",
     "change w.txt one && git commit -q -m w", false, "commit refused: no attestation", Logged::not_checked, "",
     false},
    {"WorktreeWithTrelboFilesUncommittedRecordsTheAttestedCommit", "git worktree add -q ../wt -b side", "wt",
     "change w.txt one && attest 'in the worktree' && git commit -q -m w", true, "", Logged::attested, "side",
     false},
    {"WorktreeWaivedCommitIsLoggedWhereSyncReads", "git worktree add -q ../wt -b side", "wt",
     "change w.txt one && TRELBO_SKIP_ATTESTATION=1 git commit -q -m w", true, "attestation skipped",
     Logged::skipped, "side", false},
    {"WorktreeUncheckedCommitIsLoggedWhereSyncReads", "git worktree add -q ../wt -b side", "wt",
     "change w.txt one && git commit -q --no-verify -m w", true, "", Logged::unattested, "side", false},
    // The worktree's shell has no trelbo on PATH: the hooks find the one setup
    // recorded in the common git directory.
    {"WorktreeWithoutTrelboOnPathIsChecked", "commit_setup && git worktree add -q ../wt -b side", "wt",
     "change w.txt one && git commit -q -m w", false, "commit refused: no attestation", Logged::not_checked, "",
     false, false},
    {"WorktreeWithoutTrelboOnPathRecordsTheAttestedCommit", "commit_setup && git worktree add -q ../wt -b side",
     "wt", "change w.txt one && attest 'off PATH' && git commit -q -m w", true, "", Logged::attested, "side", false,
     false},
    // A sparse checkout that leaves scripts/ out.
    {"SparseCheckoutWithoutScriptsIsChecked",
     "mkdir -p src && change src/a.txt one && commit_setup && git sparse-checkout set src && test ! -e scripts",
     "repo", "change top.txt one && git commit -q -m t", false, "commit refused: no attestation",
     Logged::not_checked, "", false},
    {"SparseCheckoutWithoutScriptsRecordsTheAttestedCommit",
     "mkdir -p src && change src/a.txt one && commit_setup && git sparse-checkout set src && test ! -e scripts",
     "repo", "change top.txt one && attest sparse && git commit -q -m t", true, "", Logged::attested, "master",
     false},
    // A branch made before the setup commit has no scripts/.
    {"BranchOlderThanTheSetupIsChecked", "commit_setup && git checkout -q -b old HEAD~1 && test ! -e scripts",
     "repo", "change o.txt one && git commit -q -m o", false, "commit refused: no attestation", Logged::not_checked,
     "", false},
    {"BranchOlderThanTheSetupRecordsTheAttestedCommit",
     "commit_setup && git checkout -q -b old HEAD~1 && test ! -e scripts", "repo",
     "change o.txt one && attest old && git commit -q -m o", true, "", Logged::attested, "old", false},
    {"BranchOlderThanTheSetupRecordsTheUncheckedCommit",
     "commit_setup && git checkout -q -b old HEAD~1 && test ! -e scripts", "repo",
     "change o.txt one && git commit -q --no-verify -m o", true, "", Logged::unattested, "old", false},
    // A waived check whose commit a later hook refuses: the waiver was that
    // attempt's, and the next commit made without the gate is not a waived one.
    {"WaiverRefusedByAnotherHookWaivesNothingAfter",
     "commit_setup && printf '%s\\n' 'if [ -f .lint-fails ]; then echo lint failed >&2; exit 1; fi' >> .git/hooks/pre-commit"
     " && touch .lint-fails && change a.txt one && ! TRELBO_SKIP_ATTESTATION=1 git commit -q -m a && rm .lint-fails",
     "repo", "git commit -q --no-verify -m a", true, "", Logged::unattested, "master", false},
    {"WaiverHonouredForItsOwnAttempt",
     "commit_setup && printf '%s\\n' 'if [ -f .lint-fails ]; then echo lint failed >&2; exit 1; fi' >> .git/hooks/pre-commit"
     " && touch .lint-fails && change a.txt one && ! TRELBO_SKIP_ATTESTATION=1 git commit -q -m a && rm .lint-fails",
     "repo", "TRELBO_SKIP_ATTESTATION=1 git commit -q -m a", true, "attestation skipped", Logged::skipped, "master",
     false},
    // `git commit <paths>` with another change staged: the advice keeps the other
    // change out of the commit.
    {"CommitOfSomePathsSaysWhatItCommits", "commit_setup && change a.txt one && change b.txt two", "repo",
     "git commit -q -m a a.txt", false, "Other staged changes stay out of this commit: b.txt", Logged::not_checked,
     "", false},
    {"CommitOfSomePathsAttestedOnceExactlyThoseAreStaged",
     "commit_setup && change a.txt one && change b.txt two && ! git commit -q -m a a.txt 2>/dev/null"
     " && git restore --staged -- b.txt",
     "repo", "attest 'a only' && git commit -q -m a", true, "", Logged::attested, "master", false},
    {"CommitOfSomePathsWaived", "commit_setup && change a.txt one && change b.txt two", "repo",
     "TRELBO_SKIP_ATTESTATION=1 git commit -q -m a a.txt", true, "attestation skipped", Logged::skipped, "master",
     false},
    // An empty commit has nothing to attest.
    {"EmptyCommitSaysThereIsNothingToAttest", "commit_setup", "repo", "git commit -q --allow-empty -m e", true,
     "an empty commit has nothing to attest", Logged::unattested, "master", false},
    {"EmptyCommitWaived", "commit_setup", "repo", "TRELBO_SKIP_ATTESTATION=1 git commit -q --allow-empty -m e", true,
     "attestation skipped", Logged::skipped, "master", false},
};

class GitWorkflow : public trelbo::testing::ProgramTest, public ::testing::WithParamInterface<Workflow> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::create_directories(base_ / "home" / ".claude" / "projects");  // Claude Code on this machine
    ASSERT_TRUE(run("git commit -q --allow-empty -m start", repo_).ok());
    const trelbo::core::RunResult setup = run("\"$TRELBO\" setup ensure --agent claude-code", repo_);
    ASSERT_TRUE(setup.ok()) << setup.out << setup.err;
  }

  // A shell script in `cwd` with the prelude, as a developer's shell runs it.
  trelbo::core::RunResult run(const std::string& script, const fs::path& cwd, bool trelbo_on_path = true) const {
    auto options = this->options();
    options.cwd = cwd;
    std::string path = trelbo::core::getenv_or("PATH");
    if (trelbo_on_path) path = fs::path(TRELBO_BINARY).parent_path().string() + ":" + path;
    options.env["PATH"] = path;
    options.env["TRELBO"] = TRELBO_BINARY;
    options.env["TRELBO_SKIP_ATTESTATION"] = std::nullopt;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) options.env[name] = "Ada Flow";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) options.env[name] = "ada@example.com";
    options.timeout = std::chrono::seconds(60);
    return trelbo::core::run({"bash", "-c", std::string(kPrelude) + script}, options);
  }

  // The log line of a commit in the repository's log, or nullopt.
  std::optional<Json> logged(const std::string& commit) const {
    const fs::path log = repo_ / ".trelbo" / ".platform" / "log.jsonl";
    for (const std::string& line : trelbo::core::py_splitlines(read(log))) {
      Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("commit", "") == commit) return entry;
    }
    return std::nullopt;
  }

  // Every attestation log under the test's folder other than the repository's own.
  std::vector<fs::path> stray_logs() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
      if (entry.path().filename() == "log.jsonl" && entry.path() != repo_ / ".trelbo" / ".platform" / "log.jsonl")
        found.push_back(entry.path());
    }
    return found;
  }
};

TEST_P(GitWorkflow, GateVerdictLogLineAndPendingFile) {
  const Workflow& row = GetParam();
  const trelbo::core::RunResult before = run(row.before, repo_);
  ASSERT_TRUE(before.ok()) << before.out << before.err;
  const fs::path tree = std::string(row.tree) == "repo" ? repo_ : base_ / row.tree;
  const std::string head_before = trelbo::core::py_strip(run("git rev-parse HEAD", tree).out);

  const trelbo::core::RunResult commit = run(row.commit, tree, row.trelbo_on_path);
  const std::string said = commit.out + commit.err;
  const std::string head = trelbo::core::py_strip(run("git rev-parse HEAD", tree).out);
  EXPECT_EQ(commit.ok(), row.committed) << said;
  EXPECT_EQ(head != head_before, row.committed) << said;
  if (*row.said) EXPECT_NE(said.find(row.said), std::string::npos) << said;

  if (row.logged != Logged::not_checked) {
    const std::optional<Json> line = logged(head);
    ASSERT_TRUE(line.has_value()) << "no log line for " << head << "\n" << said;
    const std::string event = line->value("event", "");
    const std::string expected = row.logged == Logged::attested     ? ""
                                 : row.logged == Logged::unattested ? "commit_unattested"
                                                                    : "attestation_skipped";
    EXPECT_EQ(event, expected) << line->dump();
    EXPECT_EQ(line->value("branch", ""), row.branch) << line->dump();
  }
  EXPECT_EQ(fs::exists(tree / ".trelbo" / ".commit-attestation.yaml"), row.pending_left);
  EXPECT_EQ(stray_logs(), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, GitWorkflow, ::testing::ValuesIn(kWorkflows),
                         [](const ::testing::TestParamInfo<Workflow>& info) { return std::string(info.param.name); });

}  // namespace
