#include "services/commit_gate.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "core/attestation_fields.hpp"
#include "core/diff_hash.hpp"
#include "services/data_folder_loss.hpp"
#include "core/fs.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

namespace {

namespace fs = std::filesystem;

// The pending file is small; one far larger than any record is not read.
constexpr std::uint64_t kMaxPendingBytes = 16 * 1024 * 1024;

// States in which git makes a commit of work that is not new.
constexpr std::array<std::string_view, 3> kReplayStates = {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"};

// The NUL-separated paths of a `git diff --name-only -z` run, into `into`; false when
// git fails.
bool collect_paths(const fs::path& root, std::vector<std::string> args, std::set<std::string>& into) {
  core::RunResult listing = core::run_git(root, args, std::chrono::milliseconds(0));
  if (!listing.ok()) return false;
  for (std::string_view path : core::py_split(listing.out, std::string_view("\0", 1)))
    if (!path.empty()) into.emplace(path);
  return true;
}

// The commits named by a replay state file (MERGE_HEAD holds one a line, several for
// an octopus merge).
std::vector<std::string> replayed_commits(const fs::path& state_file) {
  std::vector<std::string> commits;
  std::optional<std::string> text = core::read_file(state_file, 64 * 1024);
  if (!text) return commits;
  for (const std::string& line : core::py_split(*text, "\n")) {
    std::string name = core::py_strip(line);
    if (is_valid_commit_hash(name)) commits.push_back(std::move(name));
  }
  return commits;
}

// The paths a merge, cherry-pick or revert in progress brings: a merge's from the
// merge base to each merged commit, a pick's or revert's those its commit touches.
// nullopt when no replay is in progress or git cannot say (then nothing is waived).
std::optional<std::set<std::string>> replay_paths(const GitPlaces& places) {
  std::optional<std::set<std::string>> paths;
  const std::vector<std::string> names = {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                          "--ignore-submodules=none"};
  for (std::string_view state : kReplayStates) {
    const fs::path file = places.git_dir / std::string(state);
    if (!core::exists(file)) continue;
    if (!paths) paths.emplace();
    for (const std::string& commit : replayed_commits(file)) {
      std::string from = commit + "^";
      if (state == "MERGE_HEAD") {
        from = core::py_strip(core::run_git(places.root, {"merge-base", "HEAD", commit}).out);
        if (!is_valid_commit_hash(from)) return std::nullopt;
      } else if (!core::run_git(places.root, {"rev-parse", "--verify", "--quiet", from}).ok()) {
        // A root commit: all its paths.
        std::vector<std::string> args = {"diff-tree", "--root", "-r", "--no-commit-id", "--name-only", "-z",
                                         "--no-renames", commit};
        if (!collect_paths(places.root, args, *paths)) return std::nullopt;
        continue;
      }
      std::vector<std::string> args = names;
      args.push_back(from);
      args.push_back(commit);
      if (!collect_paths(places.root, args, *paths)) return std::nullopt;
    }
  }
  return paths;
}

// The staged paths a replay in progress did not bring, when one is in progress.
std::optional<std::vector<std::string>> staged_beside_replay(const GitPlaces& places) {
  std::optional<std::set<std::string>> brought = replay_paths(places);
  if (!brought) return std::nullopt;
  std::set<std::string> staged;
  if (!collect_paths(places.root, {"diff", "--cached", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                   "--ignore-submodules=none"},
                     staged))
    return std::nullopt;
  std::vector<std::string> beside;
  for (const std::string& path : staged)
    if (!brought->count(path)) beside.push_back(path);
  return beside;
}

// The word the check leaves for the post-commit hook (a waiver, the hash it let the
// commit in with) belongs to one commit attempt: it names the git process making
// the commit, which runs both hooks. Two attempts that stage the same (a retry with
// --no-verify after another hook refused) differ in it.
void note_for_attempt(const fs::path& file, std::string_view binding) {
  core::make_dirs(file.parent_path());
  core::atomic_write(file, std::string(binding) + "\n" + core::ancestor_identity("git").value_or("") + "\n");
}

// What a note says for the commit being recorded: its first line when this commit
// attempt wrote it, or when it names no attempt (an older release's note, a system
// that cannot tell processes apart); nullopt for another attempt's or none.
std::optional<std::string> note_of_this_attempt(const fs::path& file) {
  std::optional<std::string> text = core::read_file(file, 4096);
  if (!text) return std::nullopt;
  const std::vector<std::string> lines = core::py_splitlines(*text);
  const std::string attempt = lines.size() < 2 ? "" : core::py_strip(lines[1]);
  if (!attempt.empty()) {
    const std::optional<std::string> committing = core::ancestor_identity("git");
    if (committing && *committing != attempt) return std::nullopt;
  }
  return lines.empty() ? "" : core::py_strip(lines[0]);
}

// What a waiver names of the staged changes: the staged-diff hash, kEmptyWaiver for
// an attempt that stages nothing, nothing when the diff cannot be hashed (too large,
// git failing).
constexpr std::string_view kEmptyWaiver = "empty";

std::string waiver_binding(const fs::path& root) {
  const core::StagedDiffReading staged = core::read_staged_diff(root);
  if (staged.outcome == core::StagedDiffReading::Outcome::nothing_staged) return std::string(kEmptyWaiver);
  return staged.hash.value_or("");
}

std::string first16(std::string_view text) { return core::strip_control(std::string(text.substr(0, 16))) + "..."; }

// The index git builds this commit from. `git commit -a` commits from the lock of
// the index (`index.lock`), `git commit <paths>` from a `next-index-*.lock` of its
// own: the staged hash is then that temporary index's, which no command run outside
// the commit can see, so `trelbo attest` would refuse it. Any other is an index
// someone stages in (the repository's, or one a script names in GIT_INDEX_FILE):
// `trelbo attest` run with the same GIT_INDEX_FILE sees it.
enum class CommitIndex { own, users, all_tracked, some_paths };
CommitIndex commit_index() {
  const std::optional<std::string> index = core::getenv_opt("GIT_INDEX_FILE");
  if (!index || index->empty()) return CommitIndex::own;
  const std::string name = fs::path(*index).filename().string();
  if (name == "index") return CommitIndex::own;
  if (core::starts_with(name, "next-index")) return CommitIndex::some_paths;
  return core::ends_with(name, ".lock") ? CommitIndex::all_tracked : CommitIndex::users;
}

// Paths staged against HEAD in the given index (the inherited one when empty).
std::vector<std::string> staged_paths(const fs::path& root, const fs::path& index = {}) {
  core::RunOptions run;
  run.cwd = root;
  run.timeout = std::chrono::seconds(10);
  run.env["GIT_TERMINAL_PROMPT"] = "0";
  if (!index.empty()) run.env["GIT_INDEX_FILE"] = index.string();
  core::RunResult git = core::run({"git", "diff", "--cached", "--name-only", "-z", "--no-renames"}, run);
  std::vector<std::string> paths;
  if (!git.ok()) return paths;
  for (std::string& path : core::py_split(git.out, std::string(1, '\0')))
    if (!path.empty()) paths.push_back(core::strip_control(path));
  return paths;
}

// A few paths, shell-quoted, for a command line to copy.
std::string path_words(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 6;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) words.push_back(hooks::shell_word(paths[i]));
  std::string text = core::join(words, " ");
  if (paths.size() > kShown) text += " ...";
  return text;
}

// `git commit <paths>`: the commit holds those paths only, whatever else is staged.
std::vector<std::string> some_paths_notes(const GitPlaces& places) {
  const std::vector<std::string> committed = staged_paths(places.root);
  std::vector<std::string> others;
  for (const std::string& path : staged_paths(places.root, places.git_dir / "index"))
    if (std::find(committed.begin(), committed.end(), path) == committed.end()) others.push_back(path);
  std::vector<std::string> notes{"git is committing some paths only (git commit <paths>) from a temporary index,",
                                 "which trelbo attest cannot see."};
  if (!others.empty())
    notes.push_back("Other staged changes stay out of this commit: " + path_words(others) + ".");
  notes.push_back("To attest it, stage exactly those paths and commit them without naming paths:");
  if (!others.empty()) notes.push_back("  git restore --staged -- " + path_words(others));
  notes.push_back("  git add -- " + path_words(committed));
  notes.push_back("then run git commit again; it names the hash trelbo attest takes.");
  notes.push_back("Or commit them waived:  " + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 git commit <paths>");
  return notes;
}

GateVerdict refusal(std::string reason, const std::string& staged_hash, const GitPlaces& places) {
  GateVerdict verdict;
  verdict.refused = true;
  switch (commit_index()) {
    case CommitIndex::some_paths:
      verdict.notes = some_paths_notes(places);
      verdict.notes.insert(verdict.notes.begin(), std::move(reason));
      return verdict;
    case CommitIndex::all_tracked:
      verdict.notes = {
          std::move(reason),
          "git is committing every tracked change (git commit -a) from a temporary index, which trelbo attest",
          "cannot see.",
          "Stage them first:  git add -u",
          "then run git commit again without -a; it names the hash trelbo attest takes.",
          "  (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 commits without an attestation)",
      };
      return verdict;
    case CommitIndex::own:
    case CommitIndex::users:
      break;
  }
  verdict.notes = {
      std::move(reason),
      "Describe the staged change, then commit again:",
      "  trelbo attest --staged-diff-hash " + staged_hash + " --model <model-id> --summary \"<one-line impact>\"",
      "  (trelbo attest --example shows every field; " + std::string(hooks::SKIP_ATTESTATION_ENV) +
          "=1 commits without one)",
  };
  if (commit_index() == CommitIndex::users)
    verdict.notes.push_back("git is committing from the index GIT_INDEX_FILE names (" +
                            core::strip_control(core::getenv_or("GIT_INDEX_FILE")) +
                            "): run trelbo attest with the same GIT_INDEX_FILE.");
  return verdict;
}

GateVerdict passed(std::string note = {}) {
  GateVerdict verdict;
  if (!note.empty()) verdict.notes.push_back(std::move(note));
  return verdict;
}

GateVerdict beside_replay_refusal(const std::vector<std::string>& beside, const std::string& staged_hash,
                                  const GitPlaces& places) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < beside.size() && i < kShown; ++i) shown.push_back(core::strip_control(beside[i]));
  std::string list = core::join(shown, ", ");
  if (beside.size() > kShown) list += " and " + std::to_string(beside.size() - kShown) + " more";
  return refusal("commit refused: staged beside the merge, cherry-pick or revert in progress, and not brought by it: " +
                     list + ". Those changes need an attestation (of the whole staged diff).",
                 staged_hash, places);
}

// The commit a pending attestation with this hash was left over from, when the
// post-commit side noted one.
std::optional<std::string> leftover_of(const fs::path& root, const std::string& recorded) {
  std::optional<std::string> text = core::read_file(root / std::string(hooks::ATTESTATION_LEFTOVER_FILE), 4096);
  if (!text) return std::nullopt;
  std::vector<std::string> words = core::py_split(core::py_strip(*text), " ");
  if (words.size() != 2 || words[1] != recorded || !is_valid_commit_hash(words[0])) return std::nullopt;
  return words[0];
}

// The binding: the pending file's hash against the staged one.
GateVerdict judge_binding(const GitPlaces& places, const std::string& staged_hash) {
  const fs::path& root = places.root;
  auto refusal = [&](std::string reason, const std::string& hash) { return services::refusal(std::move(reason), hash, places); };
  const fs::path pending = paths::commit_attestation(root);
  const std::string shown = pending.lexically_relative(root).generic_string();
  if (!core::is_file(pending)) return refusal("commit refused: no attestation for it (" + shown + ").", staged_hash);
  std::optional<std::string> text = core::read_file(pending, kMaxPendingBytes);
  std::string why;
  std::optional<core::Json> record = text ? core::parse_attestation_yaml(*text, &why) : std::nullopt;
  if (!record) {
    if (why.empty()) why = "it cannot be read";
    return refusal("commit refused: " + shown + " is not an attestation trelbo can read (" +
                       core::strip_control(why) + ").",
                   staged_hash);
  }
  const std::string recorded = core::pending_diff_hash(*record);
  if (recorded.empty()) return refusal("commit refused: " + shown + " names no staged_diff_hash.", staged_hash);
  if (recorded != staged_hash) {
    GateVerdict verdict =
        refusal("commit refused: the attestation was written for other changes than the staged ones (it names " +
                    first16(recorded) + ", the staged diff is " + first16(staged_hash) + ").",
                staged_hash);
    if (std::optional<std::string> commit = leftover_of(root, recorded))
      verdict.notes.insert(verdict.notes.begin() + 1,
                           "It is left over from commit " + commit->substr(0, 12) +
                               ", which it did not match; attach it there with: trelbo attest add --commit " +
                               commit->substr(0, 12));
    return verdict;
  }
  // Word for the post-commit side of what this commit was let in with.
  note_for_attempt(root / std::string(hooks::ATTESTATION_CHECKED_FILE), staged_hash);
  return passed();
}

GateVerdict check(const GitPlaces& places) {
  const fs::path skipped = places.root / std::string(hooks::ATTESTATION_SKIPPED_FILE);
  core::remove_file(skipped);
  core::remove_file(places.root / std::string(hooks::ATTESTATION_CHECKED_FILE));
  // The waiver comes first: a waived merge, pick or revert is recorded as waived.
  if (core::getenv_or(std::string(hooks::SKIP_ATTESTATION_ENV).c_str()) == "1") {
    note_for_attempt(skipped, waiver_binding(places.root));
    return passed("attestation skipped (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1).");
  }

  // Exactly the diff `trelbo attest` hashes, and as long as git takes: a slow diff is
  // still checked.
  core::RunResult diff = core::run_git(places.root, core::staged_diff_command(), std::chrono::milliseconds(0));
  if (!diff.ok()) return passed("could not read the staged diff; the attestation check is skipped.");
  if (diff.out.empty())
    return passed("nothing is staged: an empty commit has nothing to attest and is recorded as unattested (" +
                  std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 records it as waived).");
  if (diff.out.size() >= core::MAX_HASHED_DIFF_BYTES)
    return passed("the staged diff is too large to attest; the attestation check is skipped.");
  const std::string staged_hash = core::diff_hash_of_patch(diff.out);
  GateVerdict verdict = judge_binding(places, staged_hash);
  if (!verdict.refused) return verdict;
  // A merge, cherry-pick or revert needs no account of what it replays, only of what
  // is staged beside it.
  std::optional<std::vector<std::string>> beside = staged_beside_replay(places);
  if (!beside) return verdict;
  if (beside->empty())
    return passed("what is staged is what the merge, cherry-pick or revert in progress brings: no attestation needed "
                  "(to attest it all the same: trelbo attest --staged-diff-hash " +
                  staged_hash + " --model <model-id> --summary \"<one-line impact>\").");
  return beside_replay_refusal(*beside, staged_hash, places);
}

// A data folder a stash holds is left alone, waiver included, until it is popped; one
// that went otherwise is told of once, beside the verdict.
GateVerdict check_with_data_folder(const GitPlaces& places) {
  const DataFolderLoss loss = find_data_folder_loss(places.root);
  const std::vector<std::string> told = data_folder_loss_notes(loss);
  if (loss.state == DataFolderLoss::State::stashed) {
    GateVerdict verdict;
    verdict.refused = true;
    verdict.notes = {"commit refused: trelbo cannot check it while its folder is stashed."};
    verdict.notes.insert(verdict.notes.end(), told.begin(), told.end());
    verdict.notes.push_back("Then commit again.");
    return verdict;
  }
  GateVerdict verdict = check(places);
  if (loss.state == DataFolderLoss::State::gone) {
    restore_after_data_folder_loss(places.root);
    verdict.notes.insert(verdict.notes.begin(), told.begin(), told.end());
  }
  return verdict;
}

}  // namespace

std::optional<GitPlaces> git_hook_places(const fs::path& cwd) {
  if (!core::getenv_opt("GIT_INDEX_FILE") || core::getenv_opt("GIT_WORK_TREE") || cwd.empty() || !cwd.is_absolute())
    return std::nullopt;
  const fs::path dot_git = cwd / ".git";
  if (std::optional<std::string> git_dir = core::getenv_opt("GIT_DIR"); git_dir && !git_dir->empty()) {
    // Git takes the current directory for the working tree's root then; `.git` says
    // it is one.
    if (!core::exists(dot_git)) return std::nullopt;
    return GitPlaces{cwd.lexically_normal(), (cwd / *git_dir).lexically_normal()};
  }
  if (!core::is_dir(dot_git)) return std::nullopt;
  return GitPlaces{cwd.lexically_normal(), dot_git.lexically_normal()};
}

std::optional<GitPlaces> git_places(const fs::path& cwd) {
  if (std::optional<GitPlaces> places = git_hook_places(cwd)) return places;
  // Both places from one git call.
  core::RunResult result = core::run_git(cwd, {"rev-parse", "--show-toplevel", "--absolute-git-dir"});
  if (!result.ok()) return std::nullopt;
  std::vector<std::string> lines = core::py_split(core::py_strip(result.out), "\n");
  if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
  return GitPlaces{fs::path(lines[0]).lexically_normal(), fs::path(lines[1]).lexically_normal()};
}

bool waiver_covers_head(const fs::path& root) {
  const std::optional<std::string> binding = note_of_this_attempt(root / std::string(hooks::ATTESTATION_SKIPPED_FILE));
  if (!binding) return false;
  // An older release's waiver, or one whose diff could not be hashed, names no
  // changes: it counts for the commit that follows it, as it always did.
  if (binding->empty()) return true;
  const std::optional<std::string> head = core::commit_diff_hash(root, "HEAD");
  return *binding == kEmptyWaiver ? !head.has_value() : head == *binding;
}

std::string checked_hash_of_attempt(const fs::path& root) {
  return note_of_this_attempt(root / std::string(hooks::ATTESTATION_CHECKED_FILE)).value_or("");
}

GateVerdict check_commit_gate(const fs::path& cwd) {
  try {
    const std::optional<GitPlaces> places = git_places(cwd);
    return places ? check_with_data_folder(*places) : passed();
  } catch (const std::exception& error) {
    return passed(std::string("the attestation check could not run (") + error.what() +
                  "); the commit goes in unchecked.");
  }
}

GateVerdict check_commit_gate(const GitPlaces& places) {
  try {
    return check_with_data_folder(places);
  } catch (const std::exception& error) {
    return passed(std::string("the attestation check could not run (") + error.what() +
                  "); the commit goes in unchecked.");
  }
}

}  // namespace trelbo::services
