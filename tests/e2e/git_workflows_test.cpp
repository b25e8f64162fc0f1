// The git roads developers take every day, in repositories set up the way people set
// them up (`trelbo setup ensure --agent claude-code`, offline), with real git and the
// real binary only: linked worktrees, sparse and old checkouts, waivers, partial and
// empty commits, and the roads that write commits again or replay them (amend,
// rebase, cherry-pick, revert, merge, am, plumbing, hook lines that re-stage).
//
// Each row is a short script: the steps before, then the act whose exit status is
// the gate's verdict on its last commit, and what must follow: what it said, the
// line the repository's log holds for the commit the row names (its event and
// branch, whether it names the commit it was rewritten from), and whether a
// pending attestation is left in the working tree. Whatever the road, a commit is
// logged in the one log every sync reads (the main working tree's), and nothing
// made and replaced along the way is left with a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "services/commit_matching.hpp"
#include "support/detached_runs.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;
using trelbo::core::Json;

namespace {

using trelbo::e2e::read;

// Helpers every row's script can call. `attest SUMMARY` writes the pending
// attestation for what is staged, with the hash the check names, as an agent does.
constexpr const char* kPrelude = R"SH(set -e
attest() {
  local hash
  hash=$("$TRELBO" attest check 2>&1 | sed -n 's/.*--staged-diff-hash \([0-9a-f]\{64\}\).*/\1/p' | head -n 1)
  [ -n "$hash" ] || { echo "attest: the check named no hash" >&2; return 1; }
  "$TRELBO" attest --staged-diff-hash "$hash" --model m --summary "$1" >/dev/null
}
# notes.txt is shown through the `notes` driver .gitattributes names, main.c through
# the built-in cpp one, plain through the default one; `edit_drivers` stages a change
# deep inside each, below a line every hunk-header rule can pick.
driver_files() {
  printf '*.txt diff=notes\n*.c diff=cpp\n' > .gitattributes
  seq 1 30 > notes.txt && seq 1 30 > plain
  { printf 'int main(void)\n{\n'; seq 1 30 | sed 's/.*/  f(&);/'; printf '}\n'; } > main.c
}
edit_drivers() { sed -i 's/20/twenty/' notes.txt plain main.c && git add notes.txt plain main.c; }
# `attest_refusal SUMMARY COMMAND...` runs a commit that must be refused and attests
# the hash its refusal names, as a person does who reads it.
attest_refusal() {
  local summary=$1 hash
  shift
  hash=$("$@" 2>&1 | sed -n 's/.*--staged-diff-hash \([0-9a-f]\{64\}\).*/\1/p' | head -n 1)
  [ -n "$hash" ] || { echo "attest_refusal: the refusal named no hash" >&2; return 1; }
  "$TRELBO" attest --staged-diff-hash "$hash" --model m --summary "$summary" >/dev/null
}
change() { printf '%s\n' "$2" >> "$1"; git add -- "$1"; }
nohooks() { git -c core.hooksPath=/dev/null "$@"; }
# A clone whose master has one commit more, made there.
elsewhere() {
  git clone -q . ../elsewhere
  (cd ../elsewhere && printf 'far\n' > far.txt && git add far.txt && nohooks commit -q -m elsewhere)
}
commit_setup() { git add -A && TRELBO_SKIP_ATTESTATION=1 git commit -q -m 'trelbo setup'; }
commit_attested() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" > "$1"
  git add "$1"
  attest "$3"
  git commit -q -m "$3"
}
# A topic branch and master that both moved on from the set-up commit.
diverged() {
  git checkout -q -b topic
  commit_attested topic.txt topic "topic work"
  git checkout -q master
  commit_attested main.txt main "main work"
}
# Both sides changed the one line of shared.txt.
conflicting() {
  commit_attested shared.txt base "shared base"
  git checkout -q -b topic
  commit_attested shared.txt theirs "their side"
  git checkout -q master
  commit_attested shared.txt ours "our side"
}
# Both sides changed lines.txt, each a line of its own: git merges it by itself.
both_lines() {
  commit_attested lines.txt "$(printf '1\n2\n3\n4\n5\n6')" "lines base"
  git checkout -q -b topic
  commit_attested lines.txt "$(printf 'one\n2\n3\n4\n5\n6')" "their line"
  git checkout -q master
  commit_attested lines.txt "$(printf '1\n2\n3\n4\n5\nsix')" "our line"
}
# One commit on each side changes a line of lines.txt and the one line of
# shared.txt: git merges the first by itself, the second conflicts.
two_sided() {
  commit_attested lines.txt "$(printf '1\n2\n3\n4\n5\n6')" "lines base"
  commit_attested shared.txt base "shared base"
  git checkout -q -b topic
  printf 'one\n2\n3\n4\n5\n6\n' > lines.txt && git add lines.txt
  commit_attested shared.txt theirs "their side"
  git checkout -q master
  printf '1\n2\n3\n4\n5\nsix\n' > lines.txt && git add lines.txt
  commit_attested shared.txt ours "our side"
}
# A git in ../old-git that answers `merge-tree --write-tree` as releases before 2.38
# do, with their usage; the rest it hands to this machine's git.
old_git() {
  mkdir -p ../old-git
  printf '#!/bin/sh\nif [ "$1" = merge-tree ] && [ "$2" = --write-tree ]; then\n  echo "usage: git merge-tree <base-tree> <branch1> <branch2>" >&2; exit 129\nfi\nexec %s "$@"\n' \
    "$(command -v git)" > ../old-git/git
  chmod +x ../old-git/git
}
# git commit with that git for its hooks: git puts its exec path first on their PATH.
old_git_commit() { GIT_EXEC_PATH="$PWD/../old-git" PATH="$PWD/../old-git:$PATH" git commit "$@"; }
# git commit whose hooks see a git that takes 11 s to write a commit's patch, as a
# very large change does (the check's own patch, `--no-commit-id`, comes at once).
slow_patch_commit() {
  mkdir -p ../slow-git
  printf '#!/bin/sh
case " $* " in *" diff-tree "*" --no-commit-id "*) ;; *" diff-tree "*) sleep 11 ;; esac
exec %s "$@"
' \
    "$(command -v git)" > ../slow-git/git
  chmod +x ../slow-git/git
  GIT_EXEC_PATH="$PWD/../slow-git" PATH="$PWD/../slow-git:$PATH" git commit "$@"
}
# Twelve numbered lines; `edit_line FILE N` rewrites line N; `prepend FILE` adds three
# lines on top, so every later hunk of the file moves.
numbered() { seq 1 12 | sed 's/^/line /' > "$1"; git add "$1"; }
edit_line() { sed -i "s/^line $2\$/line $2, edited/" "$1"; git add "$1"; }
prepend() { { printf 'top\ntop\ntop\n'; cat "$1"; } > "$1.new" && mv "$1.new" "$1"; git add "$1"; }
# moved.txt attested on master, then line 8 edited and attested on topic, and the top
# of the file grown on master: topic's hunk sits three lines lower there.
moved_apart() {
  numbered moved.txt && attest base && git commit -q -m base
  git checkout -q -b topic && edit_line moved.txt 8 && attest 'line 8' && git commit -q -m 'line 8'
  git checkout -q master && prepend moved.txt && attest top && git commit -q -m top
}
# A colleague's clone of a bare origin: the colleague pushes the grown top of
# moved.txt while master here has its own attested edit of line 8.
pushed_apart() {
  numbered moved.txt && attest base && git commit -q -m base
  git clone -q --bare . ../origin.git && git remote add origin ../origin.git && git fetch -q origin
  git branch -q -u origin/master
  git clone -q ../origin.git ../colleague
  (cd ../colleague && prepend moved.txt && git -c core.hooksPath=/dev/null commit -q -m top && git push -q origin HEAD)
  edit_line moved.txt 8 && attest 'line 8' && git commit -q -m 'line 8'
}
# A formatter line after trelbo's in the pre-commit hook: it rewrites a staged file
# and stages it again, after the check has passed.
restaging_line() { printf 'sed -i "s/ *$//" a.txt && git add a.txt\n' >> .git/hooks/pre-commit; }
# Another hook line that refuses while .lint-fails exists.
failing_lint() { printf '%s\n' 'if [ -f .lint-fails ]; then echo lint failed >&2; exit 1; fi' >> .git/hooks/pre-commit; }
)SH";

enum class Gate { accepts, refuses };
enum class Pending { gone, kept };
// The line the log must hold for the commit a row names: none at all, one of the
// three events, or not looked at.
enum class Logged { none, attested, unattested, skipped, not_checked };

struct Road {
  const char* name;
  const char* before;  // steps in the repository's root after setup; every one must succeed
  const char* act;     // its exit status is the gate's verdict on its last commit
  Gate gate;
  Logged logged;       // of `commit`
  const char* branch;  // the log line's branch, when logged
  Pending pending;     // `.trelbo/.commit-attestation.yaml` remains in `tree`
  const char* says = "";         // a text the act printed
  const char* commit = "HEAD";   // the revision whose line is checked
  const char* tree = "repo";     // where the act runs, below the test's folder ("repo": the main one)
  bool rewritten = false;        // the line names the commit it was rewritten from
  const char* line_has = "";     // a member the line carries
  bool trelbo_on_path = true;
  const char* never_says = "";   // a text the act must not print
  const char* line_text = "";    // a text the line holds, in UTF-8
};

// gtest names a failing row by its name, not its bytes.
void PrintTo(const Road& row, std::ostream* out) { *out << row.name; }

constexpr const char* kRefused = "commit refused: no attestation";
constexpr const char* kRewritesHead = "rewrites HEAD without new changes (an amend or a reword), so its record follows";
constexpr const char* kWrittenByHand =
    "what is staged in shared.txt is not what the merge, cherry-pick or revert in progress brings";
constexpr const char* kNoneNeeded = "brings: no attestation needed";
constexpr const char* kSkipped = "attestation skipped";
constexpr const char* kWorktree = "git worktree add -q ../wt -b side";
constexpr const char* kSetUpWorktree = "commit_setup && git worktree add -q ../wt -b side";
constexpr const char* kSparse =
    "mkdir -p src && change src/a.txt one && commit_setup && git sparse-checkout set src && test ! -e scripts";
constexpr const char* kOldBranch = "commit_setup && git checkout -q -b old HEAD~1 && test ! -e scripts";
constexpr const char* kWaiverRefusedByLint =
    "commit_setup && failing_lint && touch .lint-fails && change a.txt one"
    " && ! TRELBO_SKIP_ATTESTATION=1 git commit -q -m a && rm .lint-fails";
constexpr const char* kTwoStaged = "commit_setup && change a.txt one && change b.txt two";

const Road kRoads[] = {
    // A linked working tree made right after setup, whose trelbo files are not
    // committed yet: it holds no scripts/ and no .trelbo/.
    {"WorktreeWithTrelboFilesUncommittedIsChecked", kWorktree, "change w.txt one && git commit -q -m w",
     Gate::refuses, Logged::not_checked, "", Pending::gone, kRefused, "HEAD", "wt"},
    {"WorktreeWithTrelboFilesUncommittedRecordsTheAttestedCommit", kWorktree,
     "change w.txt one && attest 'in the worktree' && git commit -q -m w", Gate::accepts, Logged::attested, "side",
     Pending::gone, "", "HEAD", "wt"},
    {"WorktreeWaivedCommitIsLoggedWhereSyncReads", kWorktree,
     "change w.txt one && TRELBO_SKIP_ATTESTATION=1 git commit -q -m w", Gate::accepts, Logged::skipped, "side",
     Pending::gone, kSkipped, "HEAD", "wt"},
    {"WorktreeUncheckedCommitIsLoggedWhereSyncReads", kWorktree, "change w.txt one && git commit -q --no-verify -m w",
     Gate::accepts, Logged::unattested, "side", Pending::gone, "", "HEAD", "wt"},
    // The worktree's shell has no trelbo on PATH: the hooks find the one setup
    // recorded in the common git directory.
    {"WorktreeWithoutTrelboOnPathIsChecked", kSetUpWorktree, "change w.txt one && git commit -q -m w", Gate::refuses,
     Logged::not_checked, "", Pending::gone, kRefused, "HEAD", "wt", false, "", false},
    {"WorktreeWithoutTrelboOnPathRecordsTheAttestedCommit", kSetUpWorktree,
     "change w.txt one && attest 'off PATH' && git commit -q -m w", Gate::accepts, Logged::attested, "side",
     Pending::gone, "", "HEAD", "wt", false, "", false},
    // A sparse checkout that leaves scripts/ out.
    {"SparseCheckoutWithoutScriptsIsChecked", kSparse, "change top.txt one && git commit -q -m t", Gate::refuses,
     Logged::not_checked, "", Pending::gone, kRefused},
    {"SparseCheckoutWithoutScriptsRecordsTheAttestedCommit", kSparse,
     "change top.txt one && attest sparse && git commit -q -m t", Gate::accepts, Logged::attested, "master",
     Pending::gone},
    // A branch made before the setup commit has no scripts/.
    {"BranchOlderThanTheSetupIsChecked", kOldBranch, "change o.txt one && git commit -q -m o", Gate::refuses,
     Logged::not_checked, "", Pending::gone, kRefused},
    {"BranchOlderThanTheSetupRecordsTheAttestedCommit", kOldBranch,
     "change o.txt one && attest old && git commit -q -m o", Gate::accepts, Logged::attested, "old", Pending::gone},
    {"BranchOlderThanTheSetupRecordsTheUncheckedCommit", kOldBranch, "change o.txt one && git commit -q --no-verify -m o",
     Gate::accepts, Logged::unattested, "old", Pending::gone},
    // A waived check whose commit a later hook refuses: the waiver was that
    // attempt's, and the next commit made without the gate is not a waived one.
    {"WaiverRefusedByAnotherHookWaivesNothingAfter", kWaiverRefusedByLint, "git commit -q --no-verify -m a",
     Gate::accepts, Logged::unattested, "master", Pending::gone},
    {"WaiverHonouredForItsOwnAttempt", kWaiverRefusedByLint, "TRELBO_SKIP_ATTESTATION=1 git commit -q -m a",
     Gate::accepts, Logged::skipped, "master", Pending::gone, kSkipped},
    // `git commit <paths>` with another change staged: the advice keeps the other
    // change out of the commit.
    {"CommitOfSomePathsSaysWhatItCommits", kTwoStaged, "git commit -q -m a a.txt", Gate::refuses, Logged::not_checked,
     "", Pending::gone, "Other staged changes stay out of this commit: b.txt"},
    {"CommitOfSomePathsAttestedOnceExactlyThoseAreStaged",
     "commit_setup && change a.txt one && change b.txt two && ! git commit -q -m a a.txt 2>/dev/null"
     " && git restore --staged -- b.txt",
     "attest 'a only' && git commit -q -m a", Gate::accepts, Logged::attested, "master", Pending::gone},
    {"CommitOfSomePathsWaived", kTwoStaged, "TRELBO_SKIP_ATTESTATION=1 git commit -q -m a a.txt", Gate::accepts,
     Logged::skipped, "master", Pending::gone, kSkipped},
    // A script that stages in an index of its own: the refusal names that index's
    // hash, and an attestation of it lets the commit in.
    {"OwnIndexRefusalNamesItsHash", "commit_setup && cp .git/index ../alt-index",
     "printf 'alt\\n' > alt.txt && GIT_INDEX_FILE=../alt-index git add alt.txt && GIT_INDEX_FILE=../alt-index git"
     " commit -q -m alt",
     Gate::refuses, Logged::not_checked, "", Pending::gone, "trelbo attest --staged-diff-hash "},
    {"OwnIndexAttested", "commit_setup && cp .git/index ../alt-index",
     "printf 'alt\\n' > alt.txt && export GIT_INDEX_FILE=../alt-index && git add alt.txt && attest 'own index'"
     " && git commit -q -m alt",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    // An empty commit has nothing to attest.
    {"EmptyCommitSaysThereIsNothingToAttest", "commit_setup", "git commit -q --allow-empty -m e", Gate::accepts,
     Logged::unattested, "master", Pending::gone, "an empty commit has nothing to attest", "HEAD", "repo", false, "",
     true, "rewrites"},
    {"EmptyCommitWaived", "commit_setup", "TRELBO_SKIP_ATTESTATION=1 git commit -q --allow-empty -m e", Gate::accepts,
     Logged::skipped, "master", Pending::gone, kSkipped},

    // Settings given to git for one commit reach the hook (GIT_CONFIG_PARAMETERS,
    // GIT_CONFIG_COUNT) but not `trelbo attest`: the hash is the same either way.
    {"CommandLineQuotePathHashesAsAttested", "commit_setup",
     "change caf\u00e9.txt one && attest 'accented name' && git -c core.quotePath=false commit -q -m accented",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"CommandLineBlankContextHashesAsAttested",
     "commit_setup && printf 'one\\n\\ntwo\\n' > blank.txt && git add blank.txt && TRELBO_SKIP_ATTESTATION=1 git"
     " commit -q -m blank",
     "change blank.txt three && attest 'after a blank line' && git -c diff.suppressBlankEmpty=true commit -q -m b",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"EnvironmentSettingsHashAsAttested", "commit_setup",
     "change caf\u00e9.txt one && attest 'accented name' && GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=core.quotePath"
     " GIT_CONFIG_VALUE_0=false GIT_CONFIG_KEY_1=core.bigFileThreshold GIT_CONFIG_VALUE_1=1 git commit -q -m env",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"RepositorySettingsHashAsAttested",
     "commit_setup && for n in 1 2; do seq 1 40 > moved$n.txt; done && git add . && TRELBO_SKIP_ATTESTATION=1 git"
     " commit -q -m moved && for n in 1 2; do git mv moved$n.txt gon\u00e9$n.txt && change gon\u00e9$n.txt x; done"
     " && attest 'two moves'",
     "git config core.quotePath false && git -c diff.renameLimit=1 commit -q -m moves", Gate::accepts,
     Logged::attested, "master", Pending::gone},

    // Any diff driver's settings (the one .gitattributes names, the one every other
    // path has, a built-in one) and another attributes file, given for one commit,
    // change nothing: the hash its refusal names is the one `trelbo attest` takes.
    {"CommandLineDriverSettingsHashAsAttested", "driver_files && commit_setup",
     "edit_drivers && attest_refusal drivers git -c diff.notes.binary=true -c 'diff.default.xfuncname=^[0-9]'"
     " -c 'diff.cpp.funcname=^[{]' commit -q -m d && git -c diff.notes.binary=true -c 'diff.default.xfuncname=^[0-9]'"
     " -c 'diff.cpp.funcname=^[{]' commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"ConfigParametersDriverSettingsHashAsAttested", "driver_files && commit_setup",
     "edit_drivers && p=\"'diff.notes.binary'='true' 'diff.cpp.xfuncname'='^[{]'\""
     " && attest_refusal drivers env GIT_CONFIG_PARAMETERS=\"$p\" git commit -q -m d"
     " && GIT_CONFIG_PARAMETERS=\"$p\" git commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"ConfigCountDriverSettingsHashAsAttested", "driver_files && commit_setup",
     "edit_drivers && attest drivers && GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=diff.default.binary GIT_CONFIG_VALUE_0=true"
     " GIT_CONFIG_KEY_1=diff.cpp.xfuncname GIT_CONFIG_VALUE_1='^[{]' git commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"CommandLineAttributesFileHashesAsAttested", "driver_files && commit_setup",
     "printf '* -diff\\n' > ../attributes && edit_drivers && attest drivers"
     " && git -c core.attributesFile=../attributes commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"DiffOptionsVariableHashesAsAttested", "driver_files && commit_setup",
     "edit_drivers && attest_refusal drivers env GIT_DIFF_OPTS=-u9 git commit -q -m d"
     " && GIT_DIFF_OPTS=-u9 git commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    // The repository's own driver settings hash alike on both sides.
    {"RepositoryDriverSettingsHashAsAttested", "driver_files && commit_setup",
     "git config diff.notes.xfuncname '^[0-9]' && edit_drivers && attest drivers && git commit -q -m d",
     Gate::accepts, Logged::attested, "master", Pending::gone},

    // A message and a name written in another encoding than UTF-8 are recorded as git
    // means them.
    {"CommitMessageEncodingIsReadAsWritten", "commit_setup && git config i18n.commitEncoding ISO-8859-1",
     "change a.txt one && TRELBO_SKIP_ATTESTATION=1 git commit -q -m \"$(printf 'caf\\351 na\\357ve r\\351sum\\351')\"",
     Gate::accepts, Logged::skipped, "master", Pending::gone, kSkipped, "HEAD", "repo", false, "", true, "",
     "caf\u00e9 na\u00efve r\u00e9sum\u00e9"},
    {"CommitAuthorEncodingIsReadAsWritten", "commit_setup && git config i18n.commitEncoding ISO-8859-1",
     "change a.txt one && GIT_AUTHOR_NAME=\"$(printf 'Ren\\351')\" git -c core.hooksPath=/dev/null commit -q -m w;"
     " commit_attested next.txt next 'after it'",
     Gate::accepts, Logged::unattested, "master", Pending::gone, "", "HEAD^", "repo", false, "", true, "", "Ren\u00e9"},

    // `git clean -x` takes trelbo's folder, which git ignores: the next hooked commit
    // says so, and the commits made since the setup get their lines again.
    {"CleanedFolderIsToldOfAtTheNextCommit", "commit_setup && commit_attested a.txt one 'first' && git clean -xdfq",
     "change b.txt two && TRELBO_SKIP_ATTESTATION=1 git commit -q -m b", Gate::accepts, Logged::skipped, "master",
     Pending::gone, "trelbo's folder .trelbo/ is gone"},
    {"CleanedFolderCommitsSinceTheSetupAreLoggedAgain",
     "commit_setup && commit_attested a.txt one 'first' && git clean -xdfq",
     "change b.txt two && TRELBO_SKIP_ATTESTATION=1 git commit -q -m b", Gate::accepts, Logged::unattested, "master",
     Pending::gone, "", "HEAD^"},
    // The setup's moment is the first setup's, whatever program a later one records:
    // a commit made between the two still gets its line once the folder is gone.
    {"CleanedFolderKeepsTheFirstSetupsMoment",
     "commit_setup && sed -i \"s/^installed_at: .*/installed_at: '$(date -u -d '2 days ago' +%FT%T+00:00)'/\""
     " .trelbo/.platform/config.yaml && rm .git/trelbo-hook-program && \"$TRELBO\" setup ensure --agent claude-code"
     " >/dev/null && change a.txt one && GIT_COMMITTER_DATE=\"@$(( $(date +%s) - 86400 )) +0000\""
     " TRELBO_SKIP_ATTESTATION=1 git commit -q -m a && mkdir ../other && cp \"$TRELBO\" ../other/trelbo"
     " && ../other/trelbo setup ensure --agent claude-code >/dev/null && grep -q other .git/trelbo-hook-program"
     " && git clean -xdfq",
     "change b.txt two && TRELBO_SKIP_ATTESTATION=1 git commit -q -m b", Gate::accepts, Logged::unattested, "master",
     Pending::gone, "", "HEAD^"},
    // `git stash --all` puts it in a stash: nothing is written there until the pop,
    // which then succeeds, and what was committed meanwhile is logged after it.
    {"StashedFolderRefusesTheCommitUntilThePop", "commit_setup && commit_attested a.txt one 'first' && git stash --all -q",
     "change b.txt two && TRELBO_SKIP_ATTESTATION=1 git commit -q -m b", Gate::refuses, Logged::not_checked, "",
     Pending::gone, "Run git stash pop first"},
    {"StashedFolderPopsAfterACommitWithoutTheCheck",
     "commit_setup && commit_attested a.txt one 'first' && git stash --all -q",
     "change b.txt two && git commit -q --no-verify -m b && test ! -e .trelbo && git stash pop -q"
     " && commit_attested c.txt three 'after the pop'",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"StashedFolderGetsNothingFromAnAgentsHookRow",
     "commit_setup && commit_attested a.txt one 'first' && git stash --all -q",
     "printf '%s' '{\"session_id\": \"s1\", \"hook_event_name\": \"Notification\", \"message\": \"Claude needs"
     " your permission\"}' | \"$TRELBO\" attention record --from-hook --agent claude-code"
     " && test ! -e .trelbo && git stash pop -q && commit_attested c.txt three 'after the pop'",
     Gate::accepts, Logged::attested, "master", Pending::gone, "Run git stash pop first"},

    // Without the check's note of the tree it saw, the post-commit reads the commit's
    // patch again: however long git takes over it, the attested commit is attested.
    {"ASlowPatchStillMatchesTheAttestation",
     "commit_setup && printf 'rm -f .trelbo/.attestation-checked\\n' >> .git/hooks/pre-commit"
     " && change a.txt one && attest one",
     "slow_patch_commit -q -m one", Gate::accepts, Logged::attested, "master", Pending::gone},
    // Amend matches what the check hashed (HEAD's step in the reflog); a rewrite
    // whose patch was attested keeps that attestation and names its origin.
    {"AmendWithAChange", "commit_setup && commit_attested a.txt one 'first'",
     "printf 'two\\n' >> a.txt; git add a.txt; attest 'first, amended'; git commit -q --amend -m 'first, amended'",
     Gate::accepts, Logged::attested, "master", Pending::gone, "", "HEAD", "repo", true},
    // An attested amend stands for its commit: a reword and a rebase of it keep it.
    {"AmendWithAChangeThenRewordThenRebase",
     "commit_setup && commit_attested a.txt one 'first' && printf 'two\\n' >> a.txt && git add a.txt"
     " && attest 'first, amended' && git commit -q --amend -m 'first, amended'"
     " && git commit -q --amend -m 'first, reworded' && git checkout -q -b side HEAD~1"
     " && commit_attested side.txt side 'side work' && git checkout -q master",
     "git rebase -q side", Gate::accepts, Logged::attested, "master", Pending::gone, "", "HEAD", "repo", true},
    // The same change where only line numbers moved is the attested one.
    {"PullRebaseOverMovedLines", "commit_setup && pushed_apart", "git pull -q --rebase", Gate::accepts,
     Logged::attested, "master", Pending::gone, "", "HEAD", "repo", true},
    {"RebaseOntoMovedCode", "commit_setup && moved_apart && git checkout -q topic", "git rebase -q master",
     Gate::accepts, Logged::attested, "topic", Pending::gone, "", "HEAD", "repo", true},
    {"CherryPickOntoMovedCode", "commit_setup && moved_apart", "git cherry-pick topic >/dev/null", Gate::accepts,
     Logged::attested, "master", Pending::gone, "", "HEAD", "repo", true},
    // A fold of attested commits is their attestation; one with an unattested commit
    // in it is not, and still names what it folded.
    {"SquashOfAttestedCommits",
     "commit_setup && commit_attested x.txt x 'x' && commit_attested y.txt y 'y'",
     "GIT_SEQUENCE_EDITOR=\"sed -i '2s/^pick/squash/'\" git rebase -q -i HEAD~2", Gate::accepts, Logged::attested,
     "master", Pending::gone, "", "HEAD", "repo", true},
    {"FixupOfAnAttestedCommitOntoMovedCode",
     "commit_setup && moved_apart && git checkout -q topic && edit_line moved.txt 9 && attest 'line 9'"
     " && git commit -q -m 'fixup! line 8'",
     "GIT_SEQUENCE_EDITOR=: git rebase -q -i --autosquash master", Gate::accepts, Logged::attested, "topic",
     Pending::gone, "", "HEAD", "repo", true},
    {"FixupOfAnUnattestedCommit",
     "commit_setup && commit_attested x.txt x 'x' && change x.txt more && git commit -q --no-verify -m 'fixup! x'",
     "GIT_SEQUENCE_EDITOR=: git rebase -q -i --autosquash HEAD~2", Gate::accepts, Logged::unattested, "master",
     Pending::gone, "", "HEAD", "repo", true},
    {"AmendThatOnlyRewords", "commit_setup && commit_attested a.txt one 'first'",
     "git commit -q --amend -m 'first, reworded'", Gate::accepts, Logged::attested, "master", Pending::gone,
     kRewritesHead, "HEAD", "repo", true, "", true, "an empty commit"},
    // A merge reworded keeps its record too, and names the merge it replaces.
    {"AmendOfAMergeThatOnlyRewords", "commit_setup && diverged && git merge -q --no-ff topic -m 'merge topic'",
     "git commit -q --amend -m 'merge topic, reworded'", Gate::accepts, Logged::unattested, "master", Pending::gone,
     kRewritesHead, "HEAD", "repo", true},
    {"AmendWithoutAnEditSaysItRewrites", "commit_setup && commit_attested a.txt one 'first'",
     // A committer date of its own: within the second, the same commit is made again.
     "GIT_COMMITTER_DATE='2030-01-01T00:00:00Z' git commit --amend --no-edit -q", Gate::accepts, Logged::attested, "master", Pending::gone, kRewritesHead,
     "HEAD", "repo", true, "", true, "an empty commit"},
    {"RewordInAnInteractiveRebaseSaysItRewrites",
     "commit_setup && commit_attested a.txt one 'first' && commit_attested b.txt two 'second'",
     "GIT_SEQUENCE_EDITOR=\"sed -i 1s/^pick/reword/\" GIT_EDITOR=\"sed -i s/second/reworded/\" git rebase -q -i HEAD~1",
     Gate::accepts, Logged::not_checked, "", Pending::gone, kRewritesHead, "HEAD", "repo", false, "", true,
     "an empty commit"},
    {"AmendOfAnEmptyCommitIsAnEmptyCommit", "commit_setup && git commit -q --allow-empty -m e",
     "git commit -q --amend --allow-empty -m 'e, reworded'", Gate::accepts, Logged::not_checked, "", Pending::gone,
     "an empty commit has nothing to attest", "HEAD", "repo", false, "", true, kRewritesHead},
    {"Rebase", "commit_setup && diverged", "git checkout -q topic; git rebase -q master", Gate::accepts,
     Logged::attested, "topic", Pending::gone, "", "HEAD", "repo", true},
    {"AutosquashLeavesNoTransientLine",
     "commit_setup && git checkout -q -b topic && commit_attested x.txt x 'x'"
     " && commit_attested x.txt 'x, fixed' 'fixup! x' && commit_attested z.txt z 'z'"
     " && git checkout -q master && commit_attested main.txt main 'main work' && git checkout -q topic",
     "GIT_SEQUENCE_EDITOR=: git rebase -q -i --autosquash master", Gate::accepts, Logged::attested, "topic",
     Pending::gone, "", "HEAD", "repo", true},
    {"CherryPickClean", "commit_setup && diverged", "git cherry-pick topic >/dev/null", Gate::accepts,
     Logged::attested, "master", Pending::gone, "", "HEAD", "repo", true},
    // What git replays by itself is waived (a path whose staged content is git's own
    // merge of it); a conflict resolved by hand, or a path staged beside the replay,
    // needs an attestation.
    {"CherryPickConflictResolvedByHandNeedsAnAttestation", "commit_setup && conflicting",
     "git cherry-pick topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::refuses, Logged::not_checked, "", Pending::gone, kWrittenByHand},
    {"CherryPickConflictKeptAsOursNeedsNothingForWhatGitMerged", "commit_setup && two_sided",
     "git cherry-pick topic >/dev/null 2>&1 || true; git checkout -q --ours shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::accepts, Logged::not_checked, "", Pending::gone, kNoneNeeded},
    {"RevertConflictResolvedByHandNeedsAnAttestation",
     "commit_setup && commit_attested shared.txt one 'first' && commit_attested shared.txt two 'second'",
     "git revert HEAD~1 >/dev/null 2>&1 || true; printf 'mine\\n' > shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::refuses, Logged::not_checked, "", Pending::gone, kWrittenByHand},
    {"CherryPickConflictedWithTheWaiverIsSkipped", "commit_setup && conflicting",
     "git cherry-pick topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "TRELBO_SKIP_ATTESTATION=1 git commit -q --no-edit",
     Gate::accepts, Logged::skipped, "master", Pending::gone},
    {"RevertWithANewFileNeedsAnAttestation", "commit_setup && commit_attested a.txt one 'first'",
     "git revert -n HEAD; printf 'new\\n' > new.txt; git add new.txt; git commit -q -m 'revert, and more'",
     Gate::refuses, Logged::attested, "master", Pending::gone, "new.txt"},
    {"RevertAloneIsWaived", "commit_setup && commit_attested a.txt one 'first'",
     "git revert -n HEAD; git commit -q -m 'revert first'", Gate::accepts, Logged::unattested, "master",
     Pending::gone},
    {"MergeNoCommitWithANewFileNeedsAnAttestation",
     "commit_setup && git checkout -q -b empty && git commit -q --allow-empty -m empty && git checkout -q master",
     "git merge -q --no-ff --no-commit empty; printf 'new\\n' > new.txt; git add new.txt; git commit -q -m 'merge'",
     Gate::refuses, Logged::skipped, "master", Pending::gone, "new.txt"},
    // A merge commit is matched on its first parent.
    {"MergeResolutionAttested", "commit_setup && conflicting",
     "git merge -q topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "attest 'resolved'; git commit -q --no-edit",
     Gate::accepts, Logged::attested, "master", Pending::gone},
    {"MergeResolvedByHandNeedsAnAttestation", "commit_setup && two_sided",
     "git merge -q topic >/dev/null 2>&1 || true; printf 'both\\n' > shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::refuses, Logged::not_checked, "", Pending::gone, kWrittenByHand, "HEAD", "repo", false, "", true,
     "lines.txt"},
    {"MergeConflictKeptAsOursNeedsNothingForWhatGitMerged", "commit_setup && two_sided",
     "git merge -q topic >/dev/null 2>&1 || true; git checkout -q --ours shared.txt; git add shared.txt; "
     "git commit -q --no-edit",
     Gate::accepts, Logged::unattested, "master", Pending::gone, kNoneNeeded},
    {"MergeOfBothSidesChangesToAFileNeedsNothing", "commit_setup && both_lines",
     "git merge -q --no-ff --no-commit topic >/dev/null; git commit -q --no-edit",
     Gate::accepts, Logged::unattested, "master", Pending::gone, kNoneNeeded},
    // A git too old to merge apart from the working tree leaves the paths to go on:
    // one both sides changed may hold a resolution written by hand.
    {"MergeOfBothSidesChangesToAFileNeedsAnAttestationWhereGitIsOld", "commit_setup && both_lines && old_git",
     "git merge -q --no-ff --no-commit topic >/dev/null; old_git_commit -q --no-edit",
     Gate::refuses, Logged::not_checked, "", Pending::gone,
     "what is staged in lines.txt is not what the merge, cherry-pick or revert in progress brings"},
    {"MergeOfOneSidesChangesNeedsNothingWhereGitIsOld", "commit_setup && diverged && old_git",
     "git merge -q --no-ff --no-commit topic >/dev/null; old_git_commit -q --no-edit",
     Gate::accepts, Logged::unattested, "master", Pending::gone, kNoneNeeded},
    // Commits made without the hooks are recorded at the next hooked commit.
    {"MergeThatCommitsItselfIsRecordedAtTheNextCommit", "commit_setup && diverged",
     "git merge -q --no-ff topic -m 'merge topic'; commit_attested next.txt next 'after the merge'", Gate::accepts,
     Logged::unattested, "master", Pending::gone, "", "HEAD^", "repo", false, "merge"},
    {"AmIsRecordedAtTheNextCommit",
     "commit_setup && git checkout -q -b topic && commit_attested mailed.txt mailed 'mailed'"
     " && git format-patch -q -1 -o ../mail && git checkout -q master && commit_attested main.txt main 'main work'",
     "git am -q ../mail/*.patch; commit_attested next.txt next 'after am'", Gate::accepts, Logged::attested,
     "master", Pending::gone, "", "HEAD^", "repo", true},
    {"RebaseWithTheHooksOffIsMatchedAtTheNextCommit", "commit_setup && moved_apart",
     "git checkout -q topic && git -c core.hooksPath=/dev/null rebase -q master && commit_attested n.txt n 'next'",
     Gate::accepts, Logged::attested, "topic", Pending::gone, "", "HEAD^", "repo", true},
    // A copy of a commit found in the same walk names it, though its line is not
    // written yet (the copy is dated later, so the walk meets it second).
    {"PickOfACommitMadeWithoutTheHooksNamesIt",
     "commit_setup && git checkout -q -b topic && change t.txt t && git -c core.hooksPath=/dev/null commit -q -m t"
     " && git checkout -q master",
     "GIT_COMMITTER_DATE=\"@$(( $(date +%s) + 60 )) +0000\" git -c core.hooksPath=/dev/null cherry-pick topic"
     " >/dev/null && git merge -q --no-ff topic -m 'merge topic' && commit_attested n.txt n 'next'",
     Gate::accepts, Logged::unattested, "master", Pending::gone, "", "HEAD^^", "repo", true},
    // On any branch, and by sync when no commit follows.
    {"MergeThenACommitOnAnotherBranch", "commit_setup && diverged",
     "git merge -q --no-ff topic -m 'merge topic'; git checkout -q -b other; commit_attested o.txt o 'other work'",
     Gate::accepts, Logged::unattested, "master", Pending::gone, "", "master", "repo", false, "merge"},
    {"MergeAtTheEndOfTheDayIsRecordedBySync", "commit_setup && diverged",
     "git merge -q --no-ff topic -m 'merge topic'; \"$TRELBO\" sync >/dev/null 2>&1; true", Gate::accepts,
     Logged::unattested, "master", Pending::gone, "", "HEAD", "repo", false, "merge"},
    // A post-commit that never ran to its end: the next hooked commit files it.
    {"PostCommitThatNeverFinished",
     "commit_setup && mv .git/hooks/post-commit ../post-commit && commit_attested a.txt one 'first'"
     " && mv ../post-commit .git/hooks/post-commit",
     "change b.txt two; git commit -q --no-verify -m second", Gate::accepts, Logged::attested, "master",
     Pending::gone, "", "HEAD^"},
    {"PostCommitThatNeverFinishedUnattested",
     "commit_setup && mv .git/hooks/post-commit ../post-commit && change a.txt one && git commit -q --no-verify -m a"
     " && mv ../post-commit .git/hooks/post-commit",
     "commit_attested b.txt two 'second'", Gate::accepts, Logged::unattested, "master", Pending::gone, "", "HEAD^"},
    {"PlumbingCommitIsRecordedAtTheNextCommit", "commit_setup && commit_attested a.txt one 'first'",
     "printf 'made\\n' > plumbed.txt; git add plumbed.txt; "
     "made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m plumbed); git update-ref refs/heads/master \"$made\"; "
     "commit_attested next.txt next 'after plumbing'",
     Gate::accepts, Logged::unattested, "master", Pending::gone, "", "HEAD^"},
    // A hook line that re-stages after the check: the commit says so, and the
    // attestation it leaves is named by the next refusal.
    {"RestagingHookLineIsNamedAtCommitTime", "commit_setup && restaging_line",
     "printf 'one   \\n' > a.txt; git add a.txt; attest 'trailing blanks'; git commit -q -m 'first'", Gate::accepts,
     Logged::unattested, "master", Pending::kept, "trelbo attest add --commit"},
    // An attested commit's attestation is never replaced, not even by one attached
    // by hand: the pending one stays for the change it was written for.
    {"AttachOntoAnAttestedCommitIsRefused",
     "commit_setup && commit_attested a.txt one 'first' && change b.txt two && attest 'second'",
     "\"$TRELBO\" attest add --commit \"$(git rev-parse --short HEAD)\"", Gate::refuses, Logged::attested, "master",
     Pending::kept, "is attested already (\u201cfirst\u201d)"},
    // The check passed and a later hook line refused: what the check noted was that
    // attempt's, and says nothing of a commit made next without it.
    {"CheckOfARefusedAttemptSaysNothingOfTheNextCommit",
     "commit_setup && failing_lint && touch .lint-fails && change a.txt one && attest 'a' && ! git commit -q -m a"
     " && rm .lint-fails",
     "change a.txt fixed; git commit -q --no-verify -m a", Gate::accepts, Logged::unattested, "master",
     Pending::kept, "", "HEAD", "repo", false, "", true, "the stage changed after the attestation check"},
    {"LeftoverAttestationIsNamedInTheNextRefusal",
     "commit_setup && restaging_line && printf 'one   \\n' > a.txt && git add a.txt && attest 'trailing blanks'"
     " && git commit -q -m 'first'",
     "printf 'two\\n' > b.txt; git add b.txt; git commit -q -m 'second'", Gate::refuses, Logged::unattested,
     "master", Pending::kept, "left over"},
};

// A repository set up as people set it up, and a developer's shell in it.
class GitRepo : public trelbo::testing::ProgramTest {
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
    options.env["GIT_EDITOR"] = ":";
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) options.env[name] = "Ada Flow";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) options.env[name] = "ada@example.com";
    options.timeout = std::chrono::seconds(120);
    return trelbo::core::run({"bash", "-c", std::string(kPrelude) + script}, options);
  }

  std::string rev(const std::string& revision, const fs::path& tree) const {
    return trelbo::core::py_strip(run("git rev-parse " + revision, tree).out);
  }

  std::vector<Json> log_lines(const fs::path& tree = {}) const {
    std::vector<Json> lines;
    const fs::path root = tree.empty() ? repo_ : tree;
    for (const std::string& line : trelbo::core::py_split(read(root / ".trelbo/.platform/log.jsonl"), "\n"))
      if (!trelbo::core::py_strip(line).empty()) lines.push_back(Json::parse(line));
    return lines;
  }

  std::optional<Json> line_of(const std::string& commit, const fs::path& tree = {}) const {
    for (const Json& line : log_lines(tree))
      if (line.value("commit", "") == commit) return line;
    return std::nullopt;
  }

  // The lines of these commits, once no run the hooks left detached writes the log.
  std::map<std::string, std::vector<Json>> lines_once_logged(const std::set<std::string>& commits) const {
    EXPECT_TRUE(trelbo::support::detached_runs_end(repo_));
    std::map<std::string, std::vector<Json>> found;
    for (const std::string& text : trelbo::core::py_split(read(repo_ / ".trelbo/.platform/log.jsonl"), "\n")) {
      const Json line = Json::parse(text, nullptr, false);
      if (!line.is_discarded() && commits.count(line.value("commit", ""))) found[line["commit"]].push_back(line);
    }
    return found;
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

class GitRoad : public GitRepo, public ::testing::WithParamInterface<Road> {};

std::string event_word(Logged logged) {
  switch (logged) {
    case Logged::unattested: return "commit_unattested";
    case Logged::skipped: return "attestation_skipped";
    default: return "";
  }
}

TEST_P(GitRoad, GateLogAndPendingFile) {
  const Road& row = GetParam();
  const trelbo::core::RunResult before = run(row.before, repo_);
  ASSERT_TRUE(before.ok()) << before.out << before.err;
  const fs::path tree = std::string(row.tree) == "repo" ? repo_ : base_ / row.tree;
  std::set<std::string> logged_before;
  for (const Json& line : log_lines()) logged_before.insert(line.value("commit", ""));
  const std::string head_before = rev("HEAD", tree);

  const trelbo::core::RunResult act = run(row.act, tree, row.trelbo_on_path);
  const std::string said = act.out + act.err;
  EXPECT_EQ(act.ok(), row.gate == Gate::accepts) << said;
  EXPECT_EQ(rev("HEAD", tree) != head_before, row.gate == Gate::accepts) << said;
  if (*row.says) EXPECT_NE(said.find(row.says), std::string::npos) << said;
  if (*row.never_says) EXPECT_EQ(said.find(row.never_says), std::string::npos) << said;

  if (row.logged != Logged::not_checked) {
    const std::string commit = rev(row.commit, tree);
    const std::optional<Json> line = line_of(commit);
    ASSERT_EQ(line.has_value(), row.logged != Logged::none)
        << commit << "\n" << said << read(repo_ / ".trelbo/.platform/log.jsonl");
    if (line) {
      EXPECT_EQ(line->value("event", ""), event_word(row.logged)) << line->dump();
      EXPECT_EQ(line->value("branch", ""), row.branch) << line->dump();
      EXPECT_EQ(line->contains("rewritten_from"), row.rewritten) << line->dump();
      if (*row.line_has) EXPECT_TRUE(line->contains(row.line_has)) << line->dump();
      if (*row.line_text) EXPECT_NE(line->dump().find(row.line_text), std::string::npos) << line->dump();
    }
  }
  EXPECT_EQ(fs::exists(tree / ".trelbo" / ".commit-attestation.yaml"), row.pending == Pending::kept);
  EXPECT_EQ(stray_logs(), std::vector<fs::path>{});

  for (const Json& logged : log_lines()) {
    const std::string name = logged.value("commit", "");
    if (logged_before.count(name)) continue;
    EXPECT_TRUE(run("git merge-base --is-ancestor " + name + " HEAD", tree).ok())
        << "a line for " << name << " which HEAD's history does not hold: " << logged.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, GitRoad, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The check notes the tree of the index it hashed, so the post-commit matches the
// commit without a second diff; the record is the one the diff gives.
TEST_F(GitRepo, TheCheckedTreeChangesNothingInTheRecord) {
  const char* keep_note = "printf '%s\\n' 'cp .trelbo/.attestation-checked ../noted' >> .git/hooks/pre-commit";
  const trelbo::core::RunResult noted =
      run(std::string("commit_setup && ") + keep_note + " && commit_attested a.txt one 'the change'", repo_);
  ASSERT_TRUE(noted.ok()) << noted.out << noted.err;
  const std::vector<std::string> note = trelbo::core::py_splitlines(read(base_ / "noted"));
  ASSERT_EQ(note.size(), 3u) << read(base_ / "noted");
  EXPECT_EQ(note[2], rev("HEAD^{tree}", repo_));
  std::optional<Json> with_tree = line_of(rev("HEAD", repo_));

  // A later hook line drops the noted tree: the post-commit diffs the commit instead.
  const trelbo::core::RunResult unnoted = run(
      "printf '%s\\n' 'sed -i 3d .trelbo/.attestation-checked' >> .git/hooks/pre-commit"
      " && commit_attested b.txt two 'the change'",
      repo_);
  ASSERT_TRUE(unnoted.ok()) << unnoted.out << unnoted.err;
  std::optional<Json> without_tree = line_of(rev("HEAD", repo_));
  ASSERT_TRUE(with_tree && without_tree);
  for (Json* line : {&*with_tree, &*without_tree})
    for (const char* varies : {"commit", "timestamp"}) line->erase(varies);
  EXPECT_EQ(*with_tree, *without_tree);
  EXPECT_FALSE(with_tree->contains("event")) << with_tree->dump();
}

// Commit times are whole seconds, the setup's stamp is not: a commit made without the
// hooks in the setup's own second gets its line at the next hooked commit, while the
// commits that existed at the setup stay out, one dated after it by a clock ahead
// included.
TEST_F(GitRepo, ACommitOfTheSetupsOwnSecondIsRecordedAndNoneFromBeforeIt) {
  const fs::path fresh = base_ / "fresh";
  const trelbo::core::RunResult made = run(R"SH(
git init -q ../fresh && cd ../fresh
git commit -q --allow-empty -m start
GIT_COMMITTER_DATE="@$(( $(date +%s) + 86400 )) +0000" git commit -q --allow-empty -m 'clock ahead'
git tag ahead
"$TRELBO" setup ensure --agent claude-code >/dev/null
stamp=$(sed -n "s/^installed_at: '\(.*\)'$/\1/p" .trelbo/.platform/config.yaml)
[ -n "$stamp" ]
change same.txt same && GIT_COMMITTER_DATE="@$(date -d "$stamp" +%s) +0000" git -c core.hooksPath=/dev/null commit -q -m same
git tag same
commit_attested next.txt next 'next'
)SH",
                                           repo_);
  ASSERT_TRUE(made.ok()) << made.out << made.err;
  const std::optional<Json> same = line_of(rev("same", fresh), fresh);
  ASSERT_TRUE(same) << read(fresh / ".trelbo/.platform/log.jsonl");
  EXPECT_EQ(same->value("event", ""), "commit_unattested") << same->dump();
  for (const char* existing : {"ahead", "ahead^"})
    EXPECT_FALSE(line_of(rev(existing, fresh), fresh)) << existing << "\n" << read(fresh / ".trelbo/.platform/log.jsonl");
}

// `rebase --rebase-merges` remakes a merge, and its steps move HEAD onto commits from
// before the setup. Whether the rebase ran the hooks (git runs the post-commit for the
// merge as for each pick) or not (an agent's session start then catches up): the
// remade commits name the ones they replace, and the old commits get no line.
TEST_F(GitRepo, ARebaseThatRemakesMergesNamesThemAndRecordsNothingOlder) {
  const std::vector<std::pair<const char*, const char*>> rebases = {
      {"hooks on", "git rebase -q --rebase-merges up"},
      {"hooks off, then a session start",
       "git -c core.hooksPath=/dev/null rebase -q --rebase-merges up && \"$TRELBO\" sync --catch-up"},
  };
  for (const auto& [name, rebase] : rebases) {
    SCOPED_TRACE(name);
    const fs::path remade = base_ / "remade";
    fs::remove_all(remade);
    const trelbo::core::RunResult made = run(R"SH(
git init -q ../remade && cd ../remade
GIT_COMMITTER_DATE="@$(( $(date +%s) - 100 )) +0000" git commit -q --allow-empty -m start
git tag start
"$TRELBO" setup ensure --agent claude-code >/dev/null
git checkout -q -b side && commit_attested s.txt s 'side work'
git checkout -q master && commit_attested m.txt m 'main work'
git merge -q --no-ff side -m 'merge side' && git tag old-merge
git checkout -q -b up start && commit_attested u.txt u 'upstream'
git checkout -q master && git rev-list master ^start > ../replaced
)SH" + std::string(rebase) + "\n",
                                             repo_);
    ASSERT_TRUE(made.ok()) << made.out << made.err;
    const std::string log = read(remade / ".trelbo/.platform/log.jsonl");
    EXPECT_FALSE(line_of(rev("start", remade), remade)) << log;
    const std::string merge = trelbo::core::py_strip(run("git rev-list --merges -1 master", remade).out);
    ASSERT_NE(merge, rev("old-merge", remade));
    const std::optional<Json> line = line_of(merge, remade);
    ASSERT_TRUE(line) << log;
    EXPECT_EQ(line->value("rewritten_from", ""), rev("old-merge", remade)) << line->dump();
    EXPECT_EQ(line->value("event", ""), "commit_unattested") << line->dump();
    std::set<std::string> named;
    for (const std::string& commit : trelbo::core::py_split(run("git rev-list master ^start", remade).out, "\n")) {
      if (commit.empty()) continue;
      const std::optional<Json> own = line_of(commit, remade);
      ASSERT_TRUE(own) << "no line for " << commit << "\n" << log;
      if (own->contains("rewritten_from")) named.insert(own->value("rewritten_from", ""));
    }
    for (const std::string& replaced : trelbo::core::py_split(read(base_ / "replaced"), "\n"))
      if (!replaced.empty()) EXPECT_TRUE(named.count(replaced)) << "nothing names " << replaced << "\n" << log;
  }
}

// Commits made without the hooks that no branch or HEAD reaches any more (left on a
// detached HEAD, amended, reset away) get no line at the next hooked commit; those
// still reached do, whichever way their reach is told.
TEST_F(GitRepo, OnlyTheHooklessCommitsStillReachedAreRecorded) {
  const trelbo::core::RunResult day = run(R"SH(
commit_setup
git checkout -q --detach && change d.txt d && nohooks commit -q -m detached && git rev-parse HEAD > ../gone
git checkout -q master
change a.txt a && nohooks commit -q -m amended && git rev-parse HEAD >> ../gone
nohooks commit -q --amend -m 'amended again' && git rev-parse HEAD > ../kept
change r.txt r && nohooks commit -q -m 'reset away' && git rev-parse HEAD >> ../gone && git reset -q --hard HEAD~1
change k.txt k && nohooks commit -q -m kept && git rev-parse HEAD >> ../kept
commit_attested n.txt n 'next'
)SH",
                                          repo_);
  ASSERT_TRUE(day.ok()) << day.out << day.err;
  for (const std::string& commit : trelbo::core::py_split(read(base_ / "kept"), "\n"))
    if (!commit.empty()) EXPECT_TRUE(line_of(commit)) << "no line for " << commit;
  for (const std::string& commit : trelbo::core::py_split(read(base_ / "gone"), "\n"))
    if (!commit.empty()) EXPECT_FALSE(line_of(commit)) << "a line for " << commit;
  EXPECT_EQ(line_of(rev("HEAD", repo_))->value("event", ""), "");
}

// Commits made without the hooks, past the few a post-commit records itself, go to a
// run of their own: git returns with the hooked commit's line written, and each of
// them then gets one line, the same as one recorded in line.
TEST_F(GitRepo, ManyHooklessCommitsAreRecordedByARunOfTheirOwn) {
  const std::string many = std::to_string(trelbo::services::HOOKLESS_IN_LINE_LIMIT + 4);
  const trelbo::core::RunResult day = run(R"SH(
commit_setup
change few.txt 1 && nohooks commit -q -m few && git rev-parse HEAD > ../few
commit_attested a.txt a 'after a few'
for i in $(seq )SH" + many + R"SH(); do change many.txt "$i" && nohooks commit -q -m "many $i" && git rev-parse HEAD >> ../many; done
commit_attested b.txt b 'after many'
)SH",
                                          repo_);
  ASSERT_TRUE(day.ok()) << day.out << day.err;
  const std::optional<Json> in_line = line_of(trelbo::core::py_strip(read(base_ / "few")));
  ASSERT_TRUE(in_line);
  EXPECT_TRUE(line_of(rev("HEAD", repo_)));

  std::set<std::string> left;
  for (const std::string& commit : trelbo::core::py_split(read(base_ / "many"), "\n"))
    if (!commit.empty()) left.insert(commit);
  const auto logged = lines_once_logged(left);
  ASSERT_EQ(logged.size(), left.size());
  auto shape = [](const Json& line) {
    std::set<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.insert(key);
    return std::make_pair(keys, line.value("event", ""));
  };
  for (const auto& [commit, lines] : logged) {
    EXPECT_EQ(lines.size(), 1u) << commit;
    EXPECT_EQ(shape(lines.front()), shape(*in_line)) << lines.front().dump();
  }
}

// What records the commits that arrived without the hooks: the next hooked commit, or
// a sync. Each table's rows run once after each.
constexpr const char* kNextHookedCommit = "commit_attested n.txt n next";
constexpr const char* kTriggers[] = {kNextHookedCommit, "\"$TRELBO\" sync >/dev/null 2>&1 || true"};

template <typename Row, std::size_t N>
std::vector<std::pair<Row, const char*>> with_each_trigger(const Row (&rows)[N]) {
  std::vector<std::pair<Row, const char*>> all;
  for (const Row& row : rows)
    for (const char* trigger : kTriggers) all.emplace_back(row, trigger);
  return all;
}

template <typename Row>
std::string row_and_trigger(const ::testing::TestParamInfo<std::pair<Row, const char*>>& info) {
  const bool hooked = std::string_view(info.param.second) == kNextHookedCommit;
  return std::string(info.param.first.name) + (hooked ? "ThenAHookedCommit" : "ThenSync");
}

// However many commits were made without the hooks, the next hooked commit or sync
// gives each of them one line: up to the few a post-commit records itself before git
// returns, more by the run it leaves them to, which is also where they go when git's
// newest commits cannot tell the post-commit how many there are. A long history
// from before the setup below them keeps none of the few from their line in line.
struct HooklessCount {
  const char* name;
  int hookless;
  int older = 0;  // commits before the setup, dated an hour before it
};

const HooklessCount kHooklessCounts[] = {
    {"AsManyAsAPostCommitRecords", static_cast<int>(trelbo::services::HOOKLESS_IN_LINE_LIMIT)},
    {"OneMoreThanAPostCommitRecords", static_cast<int>(trelbo::services::HOOKLESS_IN_LINE_LIMIT) + 1},
    {"MoreThanTheNewestCommitsShow", 60},
    {"AFewAboveALongHistory", 3, 60},
};

void PrintTo(const HooklessCount& row, std::ostream* out) { *out << row.name; }

class HooklessCounts : public GitRepo,
                       public ::testing::WithParamInterface<std::pair<HooklessCount, const char*>> {};

TEST_P(HooklessCounts, EachGetsOneLine) {
  const auto& [row, trigger] = GetParam();
  const fs::path counted = base_ / "counted";
  const bool hooked = std::string_view(trigger) == kNextHookedCommit;
  const trelbo::core::RunResult made = run(R"SH(
git init -q ../counted && cd ../counted
for i in $(seq )SH" + std::to_string(row.older) + R"SH(); do
  GIT_COMMITTER_DATE="@$(( $(date +%s) - 3600 + i )) +0000" git commit -q --allow-empty -m "older $i"
done
git commit -q --allow-empty -m start
"$TRELBO" setup ensure --agent claude-code >/dev/null
commit_setup && commit_attested a.txt a first
for i in $(seq )SH" + std::to_string(row.hookless) + R"SH(); do
  change h.txt "$i" && git -c core.hooksPath=/dev/null commit -q -m hookless && git rev-parse HEAD >> ../hookless
done
)SH" + trigger + "\n",
                                           repo_);
  ASSERT_TRUE(made.ok()) << made.out << made.err;
  std::set<std::string> hookless;
  for (const std::string& commit : trelbo::core::py_split(read(base_ / "hookless"), "\n"))
    if (!commit.empty()) hookless.insert(commit);
  ASSERT_EQ(hookless.size(), static_cast<std::size_t>(row.hookless));
  std::set<std::string> logged_at_once;
  for (const Json& line : log_lines(counted)) logged_at_once.insert(line.value("commit", ""));
  if (hooked && hookless.size() <= trelbo::services::HOOKLESS_IN_LINE_LIMIT)
    for (const std::string& commit : hookless) EXPECT_TRUE(logged_at_once.count(commit)) << "not in line: " << commit;

  EXPECT_TRUE(trelbo::support::detached_runs_end(counted));
  std::map<std::string, int> lines;
  for (const Json& line : log_lines(counted)) ++lines[line.value("commit", "")];
  for (const std::string& commit : hookless) {
    EXPECT_EQ(lines[commit], 1) << commit;
    const std::optional<Json> line = line_of(commit, counted);
    if (line) EXPECT_EQ(line->value("event", ""), "commit_unattested") << line->dump();
  }
  for (const auto& [commit, count] : lines) EXPECT_EQ(count, 1) << commit;
  const std::string older = run("git log --format=%H --grep '^older '", counted).out;
  for (const std::string& commit : trelbo::core::py_split(older, "\n"))
    if (!commit.empty()) EXPECT_FALSE(lines.count(commit)) << "a line for " << commit << ", from before the setup";
  if (hooked) EXPECT_EQ(lines[rev("HEAD", counted)], 1);
}

INSTANTIATE_TEST_SUITE_P(HooklessCounts, HooklessCounts, ::testing::ValuesIn(with_each_trigger(kHooklessCounts)),
                         row_and_trigger<HooklessCount>);

// However a commit arrives on a local branch without the hooks, the branches' reach
// finds it: the next hooked commit, or a sync, gives it exactly one line, whatever
// words its reflog entry carries, and none to a commit a fetch brought. A commit
// written again from a logged one names it, attested only where its change is the
// one attested.
struct Arrival {
  const char* name;
  const char* act;      // after setup and one attested commit; its commits arrive without the hooks
  const char* lines;    // revisions, as the act leaves them, that must hold exactly one line each
  const char* event;    // theirs: "" attested, else the event word
  const char* replaced = "";  // what their lines' rewritten_from must name, in the same order: a
                              // revision, or revisions joined by "+" for the list of a fold
  const char* no_line = "";   // revisions that must hold none
  const char* merge = "";     // the `merge` member the first of `lines` must carry
};

const Arrival kArrivals[] = {
    {"UpdateRefByHand", "change p.txt p && {} -m 'by hand' refs/heads/master \"$made\"", "HEAD", "commit_unattested"},
    {"UpdateRefWithoutAMessage", "change p.txt p && {} refs/heads/master \"$made\"", "HEAD", "commit_unattested"},
    {"UpdateRefSayingItCommitted", "change p.txt p && {} -m 'commit: plumbed' refs/heads/master \"$made\"", "HEAD",
     "commit_unattested"},
    {"UpdateRefSayingItFetched", "change p.txt p && {} -m 'fetch: fast-forward' refs/heads/master \"$made\"", "HEAD",
     "commit_unattested"},
    {"UpdateRefSayingARebaseFinished",
     "change p.txt p && {} -m 'rebase (finish): returning to refs/heads/master' refs/heads/master \"$made\"", "HEAD",
     "commit_unattested"},
    {"BranchMadeAtAnUnrecordedCommit",
     "change p.txt p && made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m loose) && git branch loose \"$made\""
     " && git reset -q",
     "loose", "commit_unattested"},
    {"MessagesRewrittenByFilterBranch",
     "commit_attested b.txt two second && [] --msg-filter 'sed s/^/re-/' HEAD~2..HEAD", "HEAD^ HEAD", "",
     "refs/original/refs/heads/master^ refs/original/refs/heads/master"},
    {"ContentRewrittenByFilterBranch",
     "commit_attested b.txt two second && [] --tree-filter 'echo more >> a.txt' HEAD~2..HEAD", "HEAD^",
     "commit_unattested", "refs/original/refs/heads/master^"},
    {"OnlyTheChangeFilterBranchKeptIsAttested",
     "commit_attested b.txt two second && [] --tree-filter 'echo more >> a.txt' HEAD~2..HEAD", "HEAD", "",
     "refs/original/refs/heads/master"},
    {"AmOfOwnPatchWithTheHooksOff",
     "git tag was && git format-patch -q -1 -o ../patches && git reset -q --hard HEAD^"
     " && GIT_COMMITTER_DATE=\"@$(( $(date +%s) + 60 )) +0000\" git -c core.hooksPath=/dev/null am -q ../patches/*.patch",
     "HEAD", "", "was"},
    {"RebaseWithTheHooksElsewhere",
     "git checkout -q -b topic && commit_attested t.txt t 'topic work' && git tag was && git checkout -q master"
     " && commit_attested m.txt m 'main work' && git checkout -q topic"
     " && git -c core.hooksPath=/dev/null rebase -q master",
     "HEAD", "", "was"},
    {"MergeThatTakesTheirSide",
     "two_sided && git -c core.hooksPath=/dev/null merge -q -X theirs topic -m 'merge, theirs' >/dev/null", "HEAD",
     "commit_unattested", "", "", "own changes"},
    {"MergeGitMadeByItself", "both_lines && git -c core.hooksPath=/dev/null merge -q topic -m 'merge lines' >/dev/null",
     "HEAD", "commit_unattested", "", "", "nothing of its own"},
    {"CommitsAFetchBrought",
     "git clone -q . ../elsewhere && (cd ../elsewhere && change far.txt far && git -c core.hooksPath=/dev/null"
     " commit -q -m elsewhere) && git remote add origin ../elsewhere && git fetch -q origin"
     " && git merge -q --ff-only origin/master",
     "", "", "", "HEAD"},
    {"CommitsAFetchedTagNames",
     "git clone -q . ../elsewhere && (cd ../elsewhere && change far.txt far && git -c core.hooksPath=/dev/null"
     " commit -q -m elsewhere && git tag -a -m 'far tag' far) && git fetch -q ../elsewhere tag far"
     " && git merge -q --ff-only far",
     "", "", "", "HEAD"},
    {"CommitsAPullMergedIn",
     "git clone -q . ../elsewhere && (cd ../elsewhere && change far.txt far && git -c core.hooksPath=/dev/null"
     " commit -q -m elsewhere) && change near.txt near && git -c core.hooksPath=/dev/null commit -q -m near"
     " && git -c core.hooksPath=/dev/null pull -q --no-rebase --no-edit ../elsewhere master",
     "HEAD HEAD^", "commit_unattested", "", "HEAD^2"},
    {"CherryPickWithTheHooksOff",
     "git checkout -q -b topic && commit_attested t.txt t 'topic work' && git tag was && git checkout -q master"
     " && commit_attested m.txt m 'main work' && git -c core.hooksPath=/dev/null cherry-pick topic",
     "HEAD", "", "was"},
    {"AmendThatResetsTheAuthorWithTheHooksOff",
     "git tag was && GIT_AUTHOR_DATE=\"@$(( $(date +%s) + 60 )) +0000\""
     " git -c core.hooksPath=/dev/null commit -q --amend --no-edit --reset-author",
     "HEAD", "", "was"},
    {"CommitsPushedBeforeTheNextEvent",
     "git clone -q --bare . ../pushed.git && git remote add origin ../pushed.git && git fetch -q origin"
     " && change near.txt near && git -c core.hooksPath=/dev/null commit -q -m near && git push -q origin master",
     "HEAD", "commit_unattested"},
    // Commits made on a branch nobody stands on.
    {"UpdateRefOfABranchNotCheckedOut",
     "git branch side && change p.txt p && {} refs/heads/side \"$made\" && git reset -q", "side", "commit_unattested"},
    {"CommitInAnotherWorktreeWithoutTheCheck",
     "git worktree add -q ../wt -b wt && cd ../wt && change w.txt w && git commit -q --no-verify -m w", "wt",
     "commit_unattested"},
    {"CommitInAnotherWorktreeWithTheHooksOff",
     "git worktree add -q ../wt -b wt && cd ../wt && change w.txt w && nohooks commit -q -m w", "wt",
     "commit_unattested"},
    {"BranchLeftBehindWithTheHooksOff",
     "git checkout -q -b x && change x.txt x && nohooks commit -q -m x && git checkout -q master", "x",
     "commit_unattested"},
    {"OrphanBranch",
     "git checkout -q --orphan lone && change l.txt l && nohooks commit -q -m lone && git checkout -q master", "lone",
     "commit_unattested"},
    {"DetachedHeadsOfTwoWorktrees",
     "for w in w1 w2; do git worktree add -q --detach ../$w && (cd ../$w && change $w.txt $w && nohooks commit -q -m $w"
     " && git tag $w); done",
     "w1 w2", "commit_unattested"},
    // Refs that are no branch move, and no commit of a branch is made.
    {"NotesAdded", "git notes add -m noted HEAD", "", "", "", "refs/notes/commits"},
    {"ParentsReplacedByAGraft", "git replace --graft HEAD && git tag graft \"refs/replace/$(git rev-parse HEAD)\"", "",
     "", "", "graft"},
    {"TagOfACommitNoBranchReaches",
     "change p.txt p && git tag loose \"$(git commit-tree \"$(git write-tree)\" -p HEAD -m loose)\" && git reset -q",
     "", "", "", "loose"},
    {"BranchDeletedAfterItsCommits",
     "git checkout -q -b gone && change g.txt g && nohooks commit -q -m gone && git tag gone-work"
     " && git checkout -q master && git branch -q -D gone",
     "", "", "", "gone-work"},
    {"BisectLeavesHeadAtAnOlderCommit",
     "commit_attested b.txt two second && git bisect start -q HEAD HEAD~2 >/dev/null", "", ""},
    // A commit reset away keeps its line; the one made after it gets its own.
    {"ResetHardThenACommit",
     "commit_attested b.txt two dropped && git tag dropped && git reset -q --hard HEAD^ && change c.txt c"
     " && nohooks commit -q -m after",
     "dropped", ""},
    // Local commits written again over fetched ones: they get lines, the fetched none.
    {"PullRebaseOfAnAttestedCommit",
     "elsewhere && commit_attested near.txt near near && git tag was && nohooks pull -q --rebase ../elsewhere master",
     "HEAD", "", "was", "HEAD^"},
    {"PullRebaseOfAnUnrecordedCommit",
     "elsewhere && change near.txt near && nohooks commit -q -m near && nohooks pull -q --rebase ../elsewhere master",
     "HEAD", "commit_unattested", "", "HEAD^"},
    {"RebaseOverARemoteBranch",
     "elsewhere && git remote add origin ../elsewhere && git fetch -q origin && commit_attested near.txt near near"
     " && git tag was && nohooks rebase -q origin/master",
     "HEAD", "", "was", "HEAD^"},
    {"BranchMovedToAFetchedCommit",
     "elsewhere && git fetch -q ../elsewhere master && git update-ref refs/heads/master FETCH_HEAD && git reset -q --hard",
     "", "", "", "HEAD"},
    {"BranchMovedToARemoteBranch",
     "elsewhere && git remote add origin ../elsewhere && git fetch -q origin"
     " && git update-ref refs/heads/master origin/master && git reset -q --hard",
     "", "", "", "HEAD"},
    // Merges made without the check.
    {"MergeWithoutTheCheck",
     "diverged && git merge -q --no-ff --no-verify topic -m 'merge topic' >/dev/null", "HEAD", "commit_unattested", "",
     "", "nothing of its own"},
    {"OctopusMerge",
     "for b in o1 o2 o3; do git checkout -q -b $b master && commit_attested $b.txt $b $b; done"
     " && git checkout -q master && nohooks merge -q o1 o2 o3 -m octopus >/dev/null",
     "HEAD", "commit_unattested", "", "", "nothing of its own"},
    // Copies and rewrites of an attested commit: the same change keeps its attestation,
    // another is unattested, and either names the commit it came from.
    {"CherryPickThatSaysWhatItPicked",
     "git checkout -q -b topic && commit_attested t.txt t 'topic work' && git checkout -q master"
     " && nohooks cherry-pick -x topic",
     "HEAD", "", "topic"},
    {"AmendOfTheMessageWithoutTheCheck", "git tag was && git commit -q --amend --no-verify -m reworded", "HEAD", "",
     "was"},
    {"AmendOfTheMessageWithTheHooksOff", "git tag was && nohooks commit -q --amend -m reworded", "HEAD", "", "was"},
    {"AmendOfTheContentWithTheHooksOff",
     "git tag was && change a.txt more && GIT_COMMITTER_DATE=\"@$(( $(date +%s) + 60 )) +0000\" nohooks commit -q"
     " --amend -m more",
     "HEAD", "commit_unattested", "was"},
    {"AmendOfTheContentWithoutTheCheck", "git tag was && change a.txt more && git commit -q --amend --no-verify -m more",
     "HEAD", "commit_unattested", "was"},
    {"FixupFoldedWithTheHooksOff",
     "git tag was && change a.txt fix && attest 'a fix' && git commit -q -m 'fixup! first' && git tag fix"
     " && GIT_SEQUENCE_EDITOR=: nohooks rebase -q -i --autosquash HEAD~2",
     "HEAD", "", "was+fix"},
    {"UncheckedFixupFoldedWithTheHooksOff",
     "git tag was && change a.txt fix && git commit -q --no-verify -m 'fixup! first' && git tag fix"
     " && GIT_SEQUENCE_EDITOR=: nohooks rebase -q -i --autosquash HEAD~2",
     "HEAD", "commit_unattested", "was+fix"},
    {"RevertWithTheHooksOff", "nohooks revert --no-edit HEAD", "HEAD", "commit_unattested"},
    {"BranchRenamed", "git checkout -q -b topic && commit_attested t.txt t topic && git branch -m topic renamed",
     "renamed", ""},
    // An attestation left pending is filed under the commit of exactly its change.
    {"PendingAttestationOfACommitMadeWithTheHooksOff",
     "change d.txt d && attest 'change d' && nohooks commit -q -m d && \"$TRELBO\" sync", "HEAD", ""},
    // Pushed, and a colleague's work fetched on top, before anything records them.
    {"MergePushedThenAColleaguesWorkFetched",
     "git clone -q --bare . ../pushed.git && git remote add origin ../pushed.git && git fetch -q origin"
     " && diverged && nohooks merge -q --no-ff topic -m 'merge topic' && git tag merged && git push -q origin master"
     " && git clone -q ../pushed.git ../colleague && (cd ../colleague && change far.txt far && nohooks commit -q -m far"
     " && git push -q origin master) && git fetch -q origin",
     "merged", "commit_unattested", "", "origin/master", "nothing of its own"},
    {"CommitPushedThenAColleaguesWorkPulled",
     "git clone -q --bare . ../pushed.git && git remote add origin ../pushed.git && git fetch -q origin"
     " && git branch -q -u origin/master && change near.txt near && nohooks commit -q -m near && git tag near"
     " && git push -q origin master && git clone -q ../pushed.git ../colleague && (cd ../colleague && change far.txt far"
     " && nohooks commit -q -m far && git push -q origin master) && nohooks pull -q --ff-only",
     "near", "commit_unattested", "", "HEAD"},
    // Made here since the setup and dated before it, on a commit made since.
    {"AmKeepingAnOlderDate",
     "elsewhere && (cd ../elsewhere && GIT_COMMITTER_DATE=\"@$(( $(date +%s) - 86400 )) +0000\" git commit -q --amend"
     " --no-edit --no-verify --date=\"@$(( $(date +%s) - 86400 )) +0000\" && git format-patch -q -1 -o ../patches)"
     " && nohooks am -q --committer-date-is-author-date ../patches/*.patch",
     "HEAD", "commit_unattested"},
    {"RebaseKeepingOlderDates",
     "git checkout -q -b topic && for n in 1 2 3; do change t$n.txt $n && GIT_AUTHOR_DATE=\"@$(( $(date +%s) - 86400 + n ))"
     " +0000\" nohooks commit -q -m \"topic $n\"; done && git checkout -q master && commit_attested m.txt m 'main work'"
     " && git checkout -q topic && git tag was && nohooks rebase -q --committer-date-is-author-date master",
     "HEAD HEAD^ HEAD~2", "commit_unattested", "was was^ was~2"},
    // A patch made elsewhere and applied here is a commit made here.
    {"AmOfAPatchMadeElsewhere",
     "elsewhere && (cd ../elsewhere && git format-patch -q -1 -o ../patches) && nohooks am -q ../patches/*.patch",
     "HEAD", "commit_unattested"},
};

void PrintTo(const Arrival& row, std::ostream* out) { *out << row.name; }

class Arrivals : public GitRepo, public ::testing::WithParamInterface<std::pair<Arrival, const char*>> {};

TEST_P(Arrivals, EveryCommitABranchReachesHoldsOneLine) {
  const auto& [row, trigger] = GetParam();
  std::string act = row.act;
  if (const std::size_t at = act.find("{}"); at != std::string::npos)
    act.replace(at, 2, "made=$(git commit-tree \"$(git write-tree)\" -p HEAD -m plumbed) && git update-ref");
  if (const std::size_t at = act.find("[]"); at != std::string::npos)
    act.replace(at, 2, "FILTER_BRANCH_SQUELCH_WARNING=1 git filter-branch -f");
  const std::string start = rev("HEAD", repo_);
  const trelbo::core::RunResult made =
      run(std::string("commit_setup && commit_attested a.txt one first && ") + act + " >/dev/null 2>&1", repo_);
  ASSERT_TRUE(made.ok()) << made.out << made.err;
  auto commits_of = [&](const char* revisions) {
    std::vector<std::string> commits;
    for (const std::string& revision : trelbo::core::py_split_ws(revisions)) commits.push_back(rev(revision, repo_));
    return commits;
  };
  const std::vector<std::string> expected = commits_of(row.lines);
  std::vector<Json> replaced;
  for (const std::string& named : trelbo::core::py_split_ws(row.replaced)) {
    std::string spaced = named;
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const std::vector<std::string> folded = commits_of(spaced.c_str());
    replaced.push_back(named.find('+') != std::string::npos ? Json(folded) : Json(folded.front()));
  }
  const std::vector<std::string> elsewhere = commits_of(row.no_line);
  const trelbo::core::RunResult triggered = run(trigger, repo_);
  ASSERT_TRUE(triggered.ok()) << triggered.out << triggered.err;
  // What the hooked commit leaves to a run of its own is recorded by the time it ends.
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));

  std::map<std::string, int> count;
  for (const Json& line : log_lines()) ++count[line.value("commit", "")];
  for (const auto& [commit, lines] : count) EXPECT_EQ(lines, 1) << commit << " has " << lines << " lines";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::optional<Json> line = line_of(expected[i]);
    ASSERT_TRUE(line) << expected[i] << " has no line\n" << read(repo_ / ".trelbo/.platform/log.jsonl");
    EXPECT_EQ(line->value("event", ""), row.event) << line->dump();
    if (i < replaced.size()) EXPECT_EQ(line->value("rewritten_from", Json()), replaced[i]) << line->dump();
    else EXPECT_FALSE(line->contains("rewritten_from")) << line->dump();
    if (i == 0 && *row.merge) EXPECT_EQ(line->value("merge", ""), row.merge) << line->dump();
  }
  for (const std::string& commit : elsewhere) EXPECT_FALSE(line_of(commit)) << commit << " came from elsewhere";
  // What git says the branches and every working tree's HEAD reach, made since the
  // setup and brought by no fetch.
  const trelbo::core::RunResult reached = run(
      "git rev-list $(git for-each-ref --format='%(objectname)' refs/heads) $(git worktree list --porcelain | sed -n "
      "'s/^HEAD //p') ^" + start + " --not --remotes $(cut -f1 .git/FETCH_HEAD 2>/dev/null)",
      repo_);
  ASSERT_TRUE(reached.ok()) << reached.err;
  for (const std::string& commit : trelbo::core::py_split_ws(reached.out))
    EXPECT_EQ(count[commit], 1) << commit << " is reached\n" << read(repo_ / ".trelbo/.platform/log.jsonl");
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Arrivals, ::testing::ValuesIn(with_each_trigger(kArrivals)),
                         row_and_trigger<Arrival>);

// A day that takes most of the roads above one after the other: every commit made
// here holds exactly one line, all of them attested but the merges, and every line of
// a commit that is in no history any more is named by a later line's rewritten_from.
TEST_F(GitRepo, ADayOfRewritesLeavesOneTrueLinePerCommit) {
  const trelbo::core::RunResult day = run(R"SH(
commit_setup && git tag setup
pushed_apart && git pull -q --rebase
commit_attested c.txt c 'c work'
change c.txt more && attest 'c, amended' && git commit -q --amend -m 'c, amended'
git commit -q --amend -m 'c, reworded'
git checkout -q -b side && commit_attested s.txt s 'side work' && git checkout -q master
git checkout -q -b topic && commit_attested x.txt x 'x'
change x.txt fix && attest 'x, fixed' && git commit -q -m 'fixup! x'
commit_attested z.txt z 'z'
git checkout -q master && commit_attested m.txt m 'main work' && git checkout -q topic
GIT_SEQUENCE_EDITOR=: git rebase -q -i --autosquash master
git checkout -q master && git merge -q --no-ff topic -m 'merge topic'
git checkout -q -b other && git cherry-pick side >/dev/null
mv .git/hooks/post-commit ../post-commit && commit_attested k.txt k 'killed' && mv ../post-commit .git/hooks/post-commit
git checkout -q master && git merge -q --no-ff other -m 'merge other'
"$TRELBO" sync >/dev/null 2>&1 || true
)SH",
                                          repo_);
  ASSERT_TRUE(day.ok()) << day.out << day.err;

  const std::string colleague = rev("HEAD", base_ / "colleague");
  std::set<std::string> history;
  for (const std::string& name : trelbo::core::py_split(run("git rev-list --branches ^setup", repo_).out, "\n"))
    if (!trelbo::core::py_strip(name).empty() && name != colleague) history.insert(name);
  ASSERT_GE(history.size(), 10u);

  std::map<std::string, int> lines_of;
  std::set<std::string> named;
  for (const Json& line : log_lines()) {
    ++lines_of[line.value("commit", "")];
    if (!line.contains("rewritten_from")) continue;
    const Json& from = line["rewritten_from"];
    if (from.is_string()) named.insert(from.get<std::string>());
    for (const Json& each : from.is_array() ? from : Json::array()) named.insert(each.get<std::string>());
  }
  for (const std::string& commit : history) {
    const std::optional<Json> line = line_of(commit);
    ASSERT_TRUE(line) << "no line for " << commit;
    EXPECT_EQ(lines_of[commit], 1) << commit;
    const bool merge = run("git rev-parse -q --verify " + commit + "^2", repo_).ok();
    EXPECT_EQ(line->value("event", ""), merge ? "commit_unattested" : "") << line->dump();
  }
  const std::string before_setup = run("git rev-list setup", repo_).out;
  for (const auto& [commit, count] : lines_of) {
    if (history.count(commit) || before_setup.find(commit) != std::string::npos) continue;
    EXPECT_TRUE(named.count(commit)) << "a replaced commit no line names: " << commit
                                     << "\n" << line_of(commit)->dump();
  }
}

}  // namespace
