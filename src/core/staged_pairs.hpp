#pragma once
// The staged change as the attestation's patch sees it (the renames and submodule
// choices of diff_pair_options), told by git's raw listing instead of the patch:
// the listing costs git about what `git diff --cached --name-status` costs, while
// writing the patch means reading every staged blob on both sides.
//
// For a view of the stage that only needs the patch's size class (nothing staged,
// below MAX_HASHED_DIFF_BYTES, or too large to hash), the size is bounded from the
// blobs' sizes, and git writes the patch only when the bound cannot settle it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/diff_hash.hpp"

namespace trelbo::core {

namespace fs = std::filesystem;

struct StagedPair {
  std::string status;              // git's letter and score: "M", "A", "D", "T", "U", "R086", ...
  std::vector<std::string> paths;  // raw bytes from the top of the work tree; old then new for a rename or copy
  std::string old_mode;            // six octal digits, "000000" when absent
  std::string new_mode;
  std::string old_object;          // full object names, all zeros when absent
  std::string new_object;
};

// `git diff --cached --raw -z` with the patch's rename, order, submodule and
// relative-path options, run in cwd; nullopt when git fails or its listing
// cannot be read whole.
std::optional<std::vector<StagedPair>> read_staged_pairs(const fs::path& cwd);

// Whether the repository's diff settings have `git diff --name-status --staged`
// choose and order its pairs as read_staged_pairs does: rename detection on
// without copies (git's default), no order file and no rename limit. Asks git for those settings;
// any doubt answers false.
bool name_status_settings_match(const fs::path& cwd);
// Whether a submodule is among the pairs: its ignore setting (read from
// .gitmodules too) may hide it from `git diff --name-status` alone.
bool has_submodule(const std::vector<StagedPair>& pairs);

// The patch bytes git can write for one pair at most, given the sizes of its
// blobs (0 for a side that is absent): every line of either side once with its
// prefix, a hunk header per seven unchanged lines (hunks closer than twice the
// three lines of context merge), and every header with its names quoted in full.
std::uint64_t patch_bytes_bound(const StagedPair& pair, std::uint64_t old_size, std::uint64_t new_size);

// The sum of patch_bytes_bound over the pairs, their blobs sized by one `git
// cat-file --batch-check` in cwd; nullopt for a submodule or an unmerged path
// among them, or an object git cannot size.
std::optional<std::uint64_t> staged_patch_bound(const fs::path& cwd, const std::vector<StagedPair>& pairs);

// What read_staged_diff(cwd) tells of the stage, without its hash: from the pairs
// and the blobs' sizes when those settle it, otherwise from git's patch itself
// (a submodule or an unmerged path among the pairs, an object git cannot size, a
// bound at MAX_HASHED_DIFF_BYTES or more, or no pairs to go by).
StagedDiffReading classify_staged_diff(const fs::path& cwd, const std::optional<std::vector<StagedPair>>& pairs);

}  // namespace trelbo::core
