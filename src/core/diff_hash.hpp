#pragma once
// The staged-diff hash that binds an attestation to its commit: the same change
// hashes the same before the commit (what is staged) and after it (what the commit
// introduced). Git always runs through run_git, in the repository root.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace trelbo::core {

namespace fs = std::filesystem;

// The git diff options both sides of the binding use. The repository's diff settings
// (colour, prefixes, algorithm, context, external and text-conversion drivers,
// relative mode) are all pinned, and object names are written in full, so the same
// change gives the same bytes before and after the commit, in SHA-1 and SHA-256
// repositories alike.
const std::vector<std::string>& diff_hash_options();
// Those of diff_hash_options that choose the pairs (renames, drivers, submodules,
// order, relative mode), without those that only shape the patch's text: what a
// raw listing of the same pairs is run with.
const std::vector<std::string>& diff_pair_options();
// The `-c name=value` words, for git's command line before the diff command, that
// pin the settings with no diff option of their own that shape the patch (name
// quoting, blank context lines, the binary threshold) to git's defaults, whatever
// the repository or the user configured.
const std::vector<std::string>& diff_setting_pins();
// diff_setting_pins, then `command` (the diff command and its own arguments), then
// `options` (diff_hash_options or diff_pair_options): the argv after "git".
std::vector<std::string> pinned_diff_command(std::initializer_list<std::string_view> command,
                                             const std::vector<std::string>& options);
// Runs a pinned_diff_command's argv as run_git does, without what a git command line
// hands down to the processes it starts: its `-c` and `--config-env` settings
// (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT), which may name any driver's binary or
// hunk-header setting or another attributes file, nor GIT_DIFF_OPTS and
// GIT_ATTR_SOURCE, which outrank the diff's own options. So a hook run by `git -c ...
// commit` writes the patch from the configuration files and attributes `trelbo
// attest` reads, and both hash the same bytes.
RunResult run_pinned_diff(const fs::path& repo_root, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The size from which a patch is too large to hash: its binding is not checked.
inline constexpr std::size_t MAX_HASHED_DIFF_BYTES = 64 * 1024 * 1024;
// The argv after "git" of the staged side: `diff --cached` with diff_hash_options,
// after diff_setting_pins.
std::vector<std::string> staged_diff_command();
// SHA-256 (64 lowercase hex digits) of a patch with every CR LF turned into LF.
std::string diff_hash_of_patch(std::string_view patch);
// The hash of what is staged in the repository (found from the current directory
// when `repo_root` is absent): nullopt when nothing is staged or git fails. Inherits
// GIT_INDEX_FILE, so inside a commit hook it sees the index being committed.
std::optional<std::string> get_staged_diff_hash(const std::optional<fs::path>& repo_root = std::nullopt);
// The staged diff read for its hash as long as git takes (as the pre-commit check
// reads it), and when there is no hash, why: nothing staged, a diff of
// MAX_HASHED_DIFF_BYTES or more, or git failing (its message kept).
struct StagedDiffReading {
  enum class Outcome { hashed, nothing_staged, too_large, git_failed };
  Outcome outcome = Outcome::git_failed;
  std::optional<std::string> hash;
  std::string git_error;
};
StagedDiffReading read_staged_diff(const fs::path& repo_root);
// The hash of the patch a commit introduced (`diff-tree` with the same options; a
// root commit against the empty tree): equal to get_staged_diff_hash of the staging
// the commit was made from. nullopt when git fails or the patch is empty (a merge).
std::optional<std::string> commit_diff_hash(const fs::path& repo_root, std::string_view commit);
// The hash of the change from one commit to another (`diff-tree <from> <to>` with the
// same options): what the staged diff was when `to` was committed on top of `from`
// (a merge on its first parent, an amended commit on the commit it replaced).
// nullopt when git fails or the two trees are equal.
std::optional<std::string> tree_diff_hash(const fs::path& repo_root, std::string_view from, std::string_view to);
struct NamedPatchHash {
  std::string commit;  // full object name
  std::string hash;    // as commit_diff_hash answers it
};
// HEAD's full name and commit_diff_hash, from one git call (diff-tree names the
// commit on its first line); nullopt when git fails, HEAD is a merge or its patch is
// empty or too large.
std::optional<NamedPatchHash> head_diff_hash(const fs::path& repo_root);

}  // namespace trelbo::core
