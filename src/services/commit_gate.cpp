#include "services/commit_gate.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "core/diff_hash.hpp"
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

bool replaying(const fs::path& git_dir) {
  for (std::string_view state : kReplayStates)
    if (core::exists(git_dir / std::string(state))) return true;
  return false;
}

// The waiver: word for the post-commit hook that this commit skipped the gate.
void note_waiver(const fs::path& skipped) {
  core::make_dirs(skipped.parent_path());
  core::atomic_write(skipped, "");
}

std::string first16(std::string_view text) { return core::strip_control(std::string(text.substr(0, 16))) + "..."; }

// Whether git builds this commit from an index of its own (`git commit -a` and
// `git commit <paths>` do): the staged hash is then that index's, which no command
// run outside the commit can see, so `trelbo attest` would refuse it.
bool committing_from_temporary_index() {
  const std::optional<std::string> index = core::getenv_opt("GIT_INDEX_FILE");
  return index && !index->empty() && fs::path(*index).filename() != "index";
}

GateVerdict refusal(std::string reason, const std::string& staged_hash) {
  GateVerdict verdict;
  verdict.refused = true;
  if (committing_from_temporary_index()) {
    verdict.notes = {
        std::move(reason),
        "git is committing from a temporary index (git commit -a, or git commit with paths): what it",
        "commits is not staged where trelbo attest can see it. Stage the changes first:",
        "  git add -u        (or: git add <paths>)",
        "then run git commit again without -a or paths; it names the hash trelbo attest takes.",
        "  (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 commits without an attestation)",
    };
    return verdict;
  }
  verdict.notes = {
      std::move(reason),
      "Describe the staged change, then commit again:",
      "  trelbo attest --staged-diff-hash " + staged_hash + " --model <model-id> --summary \"<one-line impact>\"",
      "  (trelbo attest --example shows every field; " + std::string(hooks::SKIP_ATTESTATION_ENV) +
          "=1 commits without one)",
  };
  return verdict;
}

GateVerdict passed(std::string note = {}) {
  GateVerdict verdict;
  if (!note.empty()) verdict.notes.push_back(std::move(note));
  return verdict;
}

// The binding: the pending file's hash against the staged one.
GateVerdict judge_binding(const fs::path& root, const std::string& staged_hash) {
  const fs::path pending = paths::commit_attestation(root);
  const std::string shown = pending.lexically_relative(root).generic_string();
  if (!core::is_file(pending)) return refusal("commit refused: no attestation for it (" + shown + ").", staged_hash);
  std::optional<std::string> text = core::read_file(pending, kMaxPendingBytes);
  std::string why;
  std::optional<core::Json> record = text ? parse_attestation_yaml(*text, &why) : std::nullopt;
  if (!record) {
    if (why.empty()) why = "it cannot be read";
    return refusal("commit refused: " + shown + " is not an attestation trelbo can read (" +
                       core::strip_control(why) + ").",
                   staged_hash);
  }
  const std::string recorded = pending_diff_hash(*record);
  if (recorded.empty()) return refusal("commit refused: " + shown + " names no staged_diff_hash.", staged_hash);
  if (recorded != staged_hash)
    return refusal("commit refused: the attestation was written for other changes than the staged ones (it names " +
                       first16(recorded) + ", the staged diff is " + first16(staged_hash) + ").",
                   staged_hash);
  return passed();
}

GateVerdict check(const fs::path& cwd) {
  std::optional<GitPlaces> places = git_places(cwd);
  if (!places) return passed();
  const fs::path skipped = places->root / std::string(hooks::ATTESTATION_SKIPPED_FILE);
  core::remove_file(skipped);
  if (replaying(places->git_dir)) return passed();
  if (core::getenv_or(std::string(hooks::SKIP_ATTESTATION_ENV).c_str()) == "1") {
    note_waiver(skipped);
    return passed("attestation skipped (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1).");
  }

  // Exactly the diff `trelbo attest` hashes, and as long as git takes: a slow diff is
  // still checked.
  core::RunResult diff = core::run_git(places->root, core::staged_diff_command(), std::chrono::milliseconds(0));
  if (!diff.ok()) return passed("could not read the staged diff; the attestation check is skipped.");
  if (diff.out.empty()) return passed();  // nothing staged: nothing to attest
  if (diff.out.size() >= core::MAX_HASHED_DIFF_BYTES)
    return passed("the staged diff is too large to attest; the attestation check is skipped.");
  return judge_binding(places->root, core::diff_hash_of_patch(diff.out));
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

GateVerdict check_commit_gate(const fs::path& cwd) {
  try {
    return check(cwd);
  } catch (const std::exception& error) {
    return passed(std::string("the attestation check could not run (") + error.what() +
                  "); the commit goes in unchecked.");
  }
}

}  // namespace trelbo::services
