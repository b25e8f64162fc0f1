#pragma once
// Where the repository is: the root of the git working tree around a folder.
#include <filesystem>
#include <optional>

namespace trelbo::core {

namespace fs = std::filesystem;

// The root of the git working tree around `start` (the current directory when
// absent), absolute; nullopt outside a working tree or when git cannot run.
std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start = std::nullopt);
// The same root; outside a working tree it throws core::UsageError (exit status 2)
// with "Not inside a git repository. Run this command from your repository (or run
// git init)."
fs::path get_repo_root(const std::optional<fs::path>& start = std::nullopt);

}  // namespace trelbo::core
