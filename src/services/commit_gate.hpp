#pragma once
// The attestation gate the git pre-commit hook runs: a commit goes in when the
// pending attestation is bound to exactly what is being committed (its staged-diff
// hash equals the hash of the staged diff, as `trelbo attest` computes it).
//
// The whole check is one process: git is asked once for the repository's places and
// once for the staged diff, which is hashed here; the pending file is read by the
// reader every capture road uses, so the gate and the capture never disagree on
// which hash a file names. Where git cannot say what is committed (git missing or
// failing, a diff too large to hash) the commit goes in with a note; where trelbo
// cannot use the attestation (a link leading out of the repository) or its own
// check fails, the commit is refused with the reason.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::services {

struct GitPlaces {
  std::filesystem::path root;     // the working tree's top level
  std::filesystem::path git_dir;  // absolute
};

// The places of the repository git runs a hook for, from what git hands its hooks:
// the hook runs in the working tree's root with GIT_INDEX_FILE set, and GIT_DIR set
// when the git directory is not the root's `.git` folder. No git call. nullopt
// outside a hook or for a layout that needs git to resolve (GIT_WORK_TREE set, a
// `.git` file without GIT_DIR).
std::optional<GitPlaces> git_hook_places(const std::filesystem::path& cwd);
// git_hook_places, else what `git rev-parse` says of cwd; nullopt outside a
// repository or when git cannot run.
std::optional<GitPlaces> git_places(const std::filesystem::path& cwd);

// Where one of the notes the check and the post-commit side leave each other
// (hooks' ATTESTATION_*_FILE) lives in the working tree at root. Empty, with the
// reason in *why, when the data folder leads out of the repository through a link:
// nothing is read, written or removed at an empty path, so no note goes there.
std::filesystem::path gate_note(const std::filesystem::path& root, std::string_view relative,
                                std::string* why = nullptr);

struct GateVerdict {
  bool refused = false;
  // What the committer reads on standard error, one line each, in order.
  std::vector<std::string> notes;
};

// Checks the commit git is about to make from `cwd` (the working tree's root, where
// git runs its hooks). Without a refusal, also: nothing staged,
// TRELBO_SKIP_ATTESTATION=1 (which leaves word of the waiver for the post-commit
// hook), and a merge, cherry-pick or revert in progress whose staged content is all
// git's automatic merge of it (`git merge-tree`; with a git too old for that, every
// path only the replayed side changed); a conflict resolved by hand, or a path
// staged beside the replay, needs the attestation.
// A commit let in by its attestation leaves the hash it was checked with for the
// post-commit side. Never throws. `beside`, when given, runs on a thread of its own
// while the staged diff is read, when the data folder is where it belongs (neither
// lost nor stashed); it must not throw.
GateVerdict check_commit_gate(const std::filesystem::path& cwd, const std::function<void()>& beside = {});
// The same where the working tree and git folder are known already.
GateVerdict check_commit_gate(const GitPlaces& places);

// Whether the waiver the check left in the working tree at `root` (TRELBO_SKIP_ATTESTATION=1)
// was written for the commit that just went in (HEAD): a waiver binds one commit
// attempt (its staged changes, and the git process that runs both of its hooks), so
// one that another hook's refusal left behind does not waive the next commit (`git
// commit --no-verify` runs no check to replace it), even one of the same changes.
// False when there is no waiver.
bool waiver_covers_head(const std::filesystem::path& root);

// The staged-diff hash the check let the commit that just went in pass with, when
// that check ran in this commit attempt: the word a refused attempt left behind (a
// later pre-commit step failed) says nothing of the next commit, made without the
// check (`git commit --no-verify`). Empty when there is none.
std::string checked_hash_of_attempt(const std::filesystem::path& root);
// The tree of the index that check saw (`git write-tree`), noted beside its hash:
// a commit with that tree holds exactly the hashed changes, so the post-commit
// matches it without a second diff. Empty when the check noted none.
std::string checked_tree_of_attempt(const std::filesystem::path& root);

// What makes `given`, a hash `trelbo attest` was given, differ from the one it
// computes now, one line each for a person to act on: told from what the last refusal
// that named a hash saw (its tree, its index, where git read its settings from)
// against what is staged now, or, with `commit`, against that commit's tree. Says so
// when no refusal here named that hash.
std::vector<std::string> hash_mismatch_causes(const std::filesystem::path& root, const std::string& given,
                                              const std::string& commit = {});

}  // namespace trelbo::services
