#pragma once
// Which files of a git working tree carry uncommitted or staged changes, of
// which kind, and their diff text; and the repository-relative form of a path a
// user typed. For the `state` commands.
//
// Every query fails soft: when git cannot run (not installed, no work tree, no
// commit yet, a time-out) a list comes back empty, a status map empty and a diff
// as nothing. Nothing is printed, logged or raised. Paths are read NUL-separated,
// so names with non-ASCII characters, blanks or quotes come back as they are on
// disk, never in git's quoted form; a backslash in a path becomes "/".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/staged_pairs.hpp"

namespace trelbo::commands {

// One entry of a status map: "M" (modified, also renames under their new path,
// copies, type changes, unmerged and any other change), "A" (added or untracked)
// or "D" (deleted).
struct PathStatus {
  std::string path;
  std::string status;
  bool operator==(const PathStatus&) const = default;
};
// In insertion order: first the paths in git's diff order, then the untracked
// ones; a later entry for a path replaces the value in the first entry's place.
using StatusMap = std::vector<PathStatus>;

// Paths that differ between HEAD and the working tree (staged or not), plus the
// untracked files git does not ignore; each once, sorted by code point.
std::vector<std::string> get_uncommitted_files(const std::filesystem::path& repo_root);
// The same changes with their status; untracked files are "A".
StatusMap get_uncommitted_files_with_status(const std::filesystem::path& repo_root);
// The staged changes with their status; never holds untracked files.
StatusMap get_staged_files_with_status(const std::filesystem::path& repo_root);
// The status map of the records of `git diff --name-status -z` (each decoded as
// UTF-8 with bad bytes replaced, empty ones dropped), as the lists above read them.
StatusMap status_map_of_name_status(const std::vector<std::string>& records);
// The same map of the pairs of git's raw listing, which name the same changes.
StatusMap status_map_of_pairs(const std::vector<core::StagedPair>& pairs);
// `git diff HEAD` / `git diff --staged`, CRLF turned into LF and stripped of
// surrounding white space; nothing when empty or when git fails.
std::optional<std::string> get_uncommitted_diff(const std::filesystem::path& repo_root);
std::optional<std::string> get_staged_diff(const std::filesystem::path& repo_root);

// A typed file path in the form the lists use: an absolute path under repo_root
// becomes relative to it ("." for the root itself), "." and "name/.." are folded
// lexically, and separators are "/". A relative path is taken as relative to the
// root already; an absolute path elsewhere stays absolute. Touches no file.
std::string _normalize_filepath(std::string_view filepath, const std::filesystem::path& repo_root);

}  // namespace trelbo::commands
