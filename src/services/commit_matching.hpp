#pragma once
// Which earlier commit a new one stands for, and the commits git made without the
// hooks: the post-commit, session start and sync ask here before recording a commit
// as new work, so a commit git wrote again keeps the record of the one it replays.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/sync_core.hpp"

namespace trelbo::services {

// True when the rebase in progress folds the commit just made into the next one (its
// next command is a fixup or squash): that commit is transient and gets no record.
bool replaced_later_in_rebase(const fs::path& repo_root);
// The commit HEAD was written again from: the amended one, the one a cherry-pick or
// rebase is picking. nullopt when git's files do not say.
std::optional<std::string> rewrite_origin(const fs::path& repo_root, const HeadStep& step);
// Files HEAD, a commit written again by amend, cherry-pick or rebase, with the
// attestation already filed in this repository whose staged-diff hash its patch
// hashes to, and the commit it was rewritten from (`rewritten_from`). written false
// when HEAD is no rewrite or no filed attestation matches. Never throws.
BackfillResult record_rewritten_commit(const fs::path& repo_root, const HeadStep& step);
// Records the commits git made here without running the commit hooks (a merge that
// committed by itself, git am, a pull's merge, commit-tree with update-ref, any
// commit with the hooks switched off), found in HEAD's newest `limit` reflog
// entries back to the newest recorded one (none when no recorded one is that
// near): each unrecorded one still in HEAD's history, unattested, attributed to its
// author. Commits a fast-forward brought are not made here and stay out. Never
// throws.
std::vector<BackfillResult> record_hookless_commits(const fs::path& repo_root, int limit = 30);

}  // namespace trelbo::services
