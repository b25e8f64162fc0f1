#pragma once
// Where the repository is: the root of the git working tree around a folder, and the
// places git keeps for it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace trelbo::core {

namespace fs = std::filesystem;

// The root of the git working tree around `start` (the current directory when
// absent), absolute; nullopt outside a working tree or when git cannot run.
std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start = std::nullopt);
// The same root, nullopt outside any repository; inside a git directory (a bare
// repository, a `.git` folder), where there is no working tree to write into, it
// throws core::UsageError with NO_WORK_TREE.
std::optional<fs::path> find_work_tree_root(const std::optional<fs::path>& start = std::nullopt);
// The same root; outside a working tree it throws core::UsageError (exit status 2)
// with "Not inside a git repository. Run this command from your repository (or run
// git init).", or NO_WORK_TREE inside a bare repository or a `.git` folder.
fs::path get_repo_root(const std::optional<fs::path>& start = std::nullopt);

// True when folder is a bare repository or lies inside a git directory: git itself
// refuses what needs a working tree there, and trelbo writes nothing there either.
bool inside_git_dir(const fs::path& folder);
inline constexpr std::string_view NO_WORK_TREE =
    "This is a git directory without a working tree (a bare repository or .git itself): this operation must be "
    "run in a work tree. Run it from a clone or a `git worktree add` checkout.";

// The git directory of the working tree whose `.git` is in repo_root, and the common
// directory its linked working trees share, read from the files git keeps there (the
// folder `.git` itself, or the `gitdir:` line of a `.git` file and the `commondir` it
// leads to), lexically normal; no git call. nullopt when `.git` is neither.
struct GitDirs {
  fs::path git_dir;
  fs::path common_dir;
};
std::optional<GitDirs> read_git_dirs(const fs::path& repo_root);

// The working tree whose `.trelbo/` holds what belongs to the whole repository rather
// than to one checkout (the local configuration, the attestation log, the archived
// records, the caches): for a linked working tree (`git worktree add`) the main one,
// whose `.git` folder is the common directory; otherwise repo_root itself. Cheap: one
// look at repo_root/.git in a main working tree, two small reads in a linked one.
fs::path main_working_tree(const fs::path& repo_root);

// The common git directory as git itself names it (`git rev-parse --git-common-dir`),
// absolute and lexically normal; nullopt when git cannot say. For where the files
// read_git_dirs reads do not answer (GIT_DIR set, a layout they do not cover).
std::optional<fs::path> asked_common_dir(const fs::path& repo_root);

}  // namespace trelbo::core
