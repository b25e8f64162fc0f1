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
#include <ostream>
#include <set>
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

// The roads that write commits again or replay them: amend, rebase, cherry-pick,
// revert, merge, am, plumbing, and hook lines that re-stage. Each row's script runs
// in a repository set up by trelbo with `trelbo setup`; the row says what the gate
// does with its last commit, which line the log then holds for the commit it
// names, and whether the pending attestation is still there. Its scripts can call
// `attest SUMMARY` (what is staged, with the hash the check names) and
// `commit_attested FILE TEXT MESSAGE`.
namespace rewrites {

using trelbo::e2e::read;

enum class Gate { accepts, refuses };
enum class Pending { gone, kept };

// What a row expects of the commit it names once its script has run. `event` is
// the log line's event word, empty for an attested line, and nullopt when the
// commit must have no line at all.
struct Rewrite {
  const char* name;
  const char* setup;  // every command must succeed
  const char* act;    // its exit status is the gate's verdict on its last commit
  Gate gate;
  const char* commit;  // the revision whose line is checked
  std::optional<std::string> event;
  const char* branch;
  Pending pending;
  const char* says = "";      // a text the act's output holds
  bool rewritten = false;     // the line names the commit it was rewritten from
  const char* line_has = "";  // a member the line carries
};

// gtest names a failing row by its name, not its bytes.
void PrintTo(const Rewrite& row, std::ostream* out) { *out << row.name; }

constexpr const char* kPrelude = R"SH(set -e
attest() {
  local hash
  hash=$(trelbo attest check 2>&1 | sed -n 's/.*--staged-diff-hash \([0-9a-f]\{64\}\).*/\1/p' | head -n 1)
  [ -n "$hash" ] || { echo "attest: the check named no hash" >&2; return 1; }
  trelbo attest --staged-diff-hash "$hash" --model m --summary "$1" >/dev/null
}
commit_attested() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" > "$1"
  git add "$1"
  attest "$3"
  git commit -q -m "$3"
}
)SH";

// A topic branch and master that both moved on from the set-up commit.
constexpr const char* kDiverged = R"SH(
git checkout -q -b topic
commit_attested topic.txt topic "topic work"
git checkout -q master
commit_attested main.txt main "main work"
)SH";

// Both sides changed the one line of shared.txt.
constexpr const char* kConflicting = R"SH(
commit_attested shared.txt base "shared base"
git checkout -q -b topic
commit_attested shared.txt theirs "their side"
git checkout -q master
commit_attested shared.txt ours "our side"
)SH";

// A formatter line after trelbo's in the pre-commit hook: it rewrites a staged file
// and stages it again, after the check has passed.
constexpr const char* kRestagingLine = "printf 'sed -i \"s/ *$//\" a.txt && git add a.txt\\n' >> .git/hooks/pre-commit\n";

const Rewrite kRewrites[] = {
    {"AmendWithAChange", "commit_attested a.txt one 'first'",
     "printf 'two\\n' >> a.txt; git add a.txt; attest 'first, amended'; git commit -q --amend -m 'first, amended'",
     Gate::accepts, "HEAD", "", "master", Pending::gone},
    {"AmendThatOnlyRewords", "commit_attested a.txt one 'first'", "git commit -q --amend -m 'first, reworded'",
     Gate::accepts, "HEAD", "", "master", Pending::gone, "", true},
    {"Rebase", kDiverged, "git checkout -q topic; git rebase -q master", Gate::accepts, "HEAD", "", "topic",
     Pending::gone, "", true},
    {"AutosquashLeavesNoTransientLine",
     R"SH(
git checkout -q -b topic
commit_attested x.txt x 'x'
commit_attested x.txt 'x, fixed' 'fixup! x'
commit_attested z.txt z 'z'
git checkout -q master
commit_attested main.txt main 'main work'
git checkout -q topic
)SH",
     "GIT_SEQUENCE_EDITOR=: git rebase -q -i --autosquash master", Gate::accepts, "HEAD", "", "topic", Pending::gone,
     "", true},
    {"CherryPickClean", kDiverged, "git cherry-pick topic >/dev/null", Gate::accepts, "HEAD", "", "master",
     Pending::gone, "", true},
    {"CherryPickConflictedIsWaived", kConflicting,
     "git cherry-pick topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::accepts, "HEAD", "commit_unattested", "master", Pending::gone},
    {"CherryPickConflictedWithTheWaiverIsSkipped", kConflicting,
     "git cherry-pick topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "TRELBO_SKIP_ATTESTATION=1 git commit -q --no-edit",
     Gate::accepts, "HEAD", "attestation_skipped", "master", Pending::gone},
    {"RevertWithANewFileNeedsAnAttestation", "commit_attested a.txt one 'first'",
     "git revert -n HEAD; printf 'new\\n' > new.txt; git add new.txt; git commit -q -m 'revert, and more'",
     Gate::refuses, "HEAD", "", "master", Pending::gone, "new.txt"},
    {"RevertAloneIsWaived", "commit_attested a.txt one 'first'", "git revert -n HEAD; git commit -q -m 'revert first'",
     Gate::accepts, "HEAD", "commit_unattested", "master", Pending::gone},
    {"MergeThatCommitsItselfIsRecordedAtTheNextCommit", kDiverged,
     "git merge -q --no-ff topic -m 'merge topic'; commit_attested next.txt next 'after the merge'", Gate::accepts,
     "HEAD^", "commit_unattested", "master", Pending::gone, "", false, "merge"},
    {"MergeResolutionAttested", kConflicting,
     "git merge -q topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "attest 'resolved'; git commit -q --no-edit",
     Gate::accepts, "HEAD", "", "master", Pending::gone},
    {"MergeResolutionWaived", kConflicting,
     "git merge -q topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::accepts, "HEAD", "commit_unattested", "master", Pending::gone},
    {"MergeNoCommitWithANewFileNeedsAnAttestation",
     "git checkout -q -b empty; git commit -q --allow-empty -m empty; git checkout -q master",
     "git merge -q --no-ff --no-commit empty; printf 'new\\n' > new.txt; git add new.txt; git commit -q -m 'merge'",
     Gate::refuses, "HEAD", "attestation_skipped", "master", Pending::gone, "new.txt"},
    {"AmIsRecordedAtTheNextCommit",
     "git checkout -q -b topic; commit_attested mailed.txt mailed 'mailed'; git format-patch -q -1 -o ../mail; "
     "git checkout -q master; commit_attested main.txt main 'main work'",
     "git am -q ../mail/*.patch; commit_attested next.txt next 'after am'", Gate::accepts, "HEAD^",
     "commit_unattested", "master", Pending::gone},
    {"PlumbingCommitIsRecordedAtTheNextCommit", "commit_attested a.txt one 'first'",
     "printf 'made\\n' > plumbed.txt; git add plumbed.txt; "
     "made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m plumbed); git update-ref refs/heads/master \"$made\"; "
     "commit_attested next.txt next 'after plumbing'",
     Gate::accepts, "HEAD^", "commit_unattested", "master", Pending::gone},
    {"RestagingHookLineIsNamedAtCommitTime", kRestagingLine,
     "printf 'one   \\n' > a.txt; git add a.txt; attest 'trailing blanks'; git commit -q -m 'first'", Gate::accepts,
     "HEAD", "commit_unattested", "master", Pending::kept, "trelbo attest add --commit"},
    {"LeftoverAttestationIsNamedInTheNextRefusal",
     "printf 'sed -i \"s/ *$//\" a.txt && git add a.txt\\n' >> .git/hooks/pre-commit; "
     "printf 'one   \\n' > a.txt; git add a.txt; attest 'trailing blanks'; git commit -q -m 'first'",
     "printf 'two\\n' > b.txt; git add b.txt; git commit -q -m 'second'", Gate::refuses, "HEAD", "commit_unattested",
     "master", Pending::kept, "left over"},
};

class GitRewrite : public trelbo::testing::ProgramTest, public ::testing::WithParamInterface<Rewrite> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // Claude Code on this machine, so promptless setup wires an agent and the hooks.
    fs::create_directories(base_ / "home" / ".claude" / "projects");
    ASSERT_TRUE(shell("git commit -q --allow-empty -m start").ok());
    auto setup = trelbo({"setup"});
    ASSERT_TRUE(setup.ok()) << setup.out << setup.err;
    ASSERT_TRUE(shell("git add -A && TRELBO_SKIP_ATTESTATION=1 git commit -q -m 'set up trelbo'").ok());
  }

  trelbo::core::RunOptions road() const {
    auto run = options();
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + trelbo::core::getenv_or("PATH");
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) run.env[name] = "Road Tester";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) run.env[name] = "road@example.com";
    run.env["GIT_EDITOR"] = ":";
    run.env["TRELBO_SKIP_ATTESTATION"] = std::nullopt;
    run.timeout = std::chrono::seconds(120);
    return run;
  }

  trelbo::core::RunResult shell(const std::string& script) const {
    return trelbo::core::run({"bash", "-c", std::string(kPrelude) + script}, road());
  }

  std::string rev(const std::string& revision) const {
    return trelbo::core::py_strip(trelbo::core::run({"git", "rev-parse", revision}, road()).out);
  }

  std::vector<Json> log_lines() const {
    std::vector<Json> lines;
    for (const std::string& line : trelbo::core::py_split(read(repo_ / ".trelbo/.platform/log.jsonl"), "\n"))
      if (!trelbo::core::py_strip(line).empty()) lines.push_back(Json::parse(line));
    return lines;
  }

  std::optional<Json> line_of(const std::string& commit) const {
    for (const Json& line : log_lines())
      if (line.value("commit", "") == commit) return line;
    return std::nullopt;
  }
};

TEST_P(GitRewrite, GateLogAndPendingFile) {
  const Rewrite& row = GetParam();
  auto setup = shell(row.setup);
  ASSERT_TRUE(setup.ok()) << setup.out << setup.err;
  std::set<std::string> before;
  for (const Json& line : log_lines()) before.insert(line.value("commit", ""));

  auto act = shell(row.act);
  const std::string said = act.out + act.err;
  EXPECT_EQ(act.ok(), row.gate == Gate::accepts) << said;
  if (*row.says) EXPECT_NE(said.find(row.says), std::string::npos) << said;

  const std::string commit = rev(row.commit);
  std::optional<Json> line = line_of(commit);
  ASSERT_EQ(line.has_value(), row.event.has_value()) << read(repo_ / ".trelbo/.platform/log.jsonl");
  if (line) {
    EXPECT_EQ(line->value("event", ""), *row.event) << line->dump();
    EXPECT_EQ(line->value("branch", ""), row.branch) << line->dump();
    EXPECT_EQ(line->contains("rewritten_from"), row.rewritten) << line->dump();
    if (*row.line_has) EXPECT_TRUE(line->contains(row.line_has)) << line->dump();
  }
  EXPECT_EQ(fs::exists(repo_ / ".trelbo/.commit-attestation.yaml"), row.pending == Pending::kept);

  // Whatever the act logged names a commit of HEAD's history: nothing made and
  // replaced along the way is left with a line of its own.
  for (const Json& logged : log_lines()) {
    const std::string name = logged.value("commit", "");
    if (before.count(name)) continue;
    EXPECT_TRUE(trelbo::core::run({"git", "merge-base", "--is-ancestor", name, "HEAD"}, road()).ok())
        << "a line for " << name << " which HEAD's history does not hold: " << logged.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, GitRewrite, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

}  // namespace rewrites
