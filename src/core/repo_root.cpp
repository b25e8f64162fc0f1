/*
 * Locates a repository in two ways: by running git, and by reading the small files git keeps in a
 * checkout. The root lookups build on each other, each turning one more failure into a UsageError.
 * The directory lookups start from a known root and follow `.git` to the common directory, from
 * which the main working tree is derived; a layout they cannot confirm yields nullopt or the given
 * root.
 */
#include "core/repo_root.hpp"

#include <string>
#include <system_error>

#include "core/command_errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::core {

std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start) {
  std::error_code ec;
  fs::path cwd = start ? *start : fs::current_path(ec);
  // ec can only be set when start is absent, since current_path is the one call that fills it; an
  // empty start is refused here too.
  if (ec || cwd.empty()) return std::nullopt;
  RunResult result = run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!result.ok()) return std::nullopt;
  std::string top = py_strip(result.out);
  if (top.empty()) return std::nullopt;
  return fs::path(top).lexically_normal();
}

bool inside_git_dir(const fs::path& folder) {
  RunResult result = run_git(folder, {"rev-parse", "--is-inside-git-dir"});
  return result.ok() && py_strip(result.out) == "true";
}

std::optional<fs::path> find_work_tree_root(const std::optional<fs::path>& start) {
  if (auto root = find_repo_root(start)) return root;
  std::error_code ec;
  const fs::path folder = start ? *start : fs::current_path(ec);
  // Asked only after the root lookup failed, so an ordinary working tree costs one git call.
  if (!ec && inside_git_dir(folder)) throw UsageError(std::string(NO_WORK_TREE));
  return std::nullopt;
}

fs::path get_repo_root(const std::optional<fs::path>& start) {
  if (auto root = find_work_tree_root(start)) return *root;
  throw UsageError(
      "Not inside a git repository. Run this command from your repository (or run git init).");
}

}  // namespace trelbo::core

namespace trelbo::core {

namespace {

// The first line of a small file git keeps, stripped; empty when it cannot be read.
std::string first_line(const fs::path& path) {
  std::optional<std::string> text = read_file(path, 64 * 1024);
  // Without a newline, find gives npos and substr keeps the whole text.
  return text ? py_strip(text->substr(0, text->find('\n'))) : std::string();
}

fs::path against(const fs::path& base, const fs::path& path) {
  fs::path joined = (path.is_relative() ? base / path : path).lexically_normal();
  // "a/b/.." is normalised to "a/": the folder is named without the last separator.
  if (joined.filename().empty() && joined.has_relative_path()) joined = joined.parent_path();
  return joined;
}

}  // namespace

std::optional<GitDirs> read_git_dirs(const fs::path& repo_root) {
  const fs::path dot_git = repo_root / ".git";
  if (is_dir(dot_git)) return GitDirs{dot_git.lexically_normal(), dot_git.lexically_normal()};
  if (!is_file(dot_git)) return std::nullopt;
  const std::string line = first_line(dot_git);
  if (!starts_with(line, "gitdir:")) return std::nullopt;
  const std::string named = py_strip(line.substr(7));
  if (named.empty()) return std::nullopt;
  const fs::path git_dir = against(repo_root, named);
  if (!is_dir(git_dir)) return std::nullopt;
  // A submodule's git directory has no `commondir`: it is its own common directory.
  if (!core::exists(git_dir / "commondir")) return GitDirs{git_dir, git_dir};
  const std::string common = first_line(git_dir / "commondir");
  if (common.empty()) return std::nullopt;
  // A relative `commondir` counts from git_dir, not repo_root: `../..` in `/r/.git/worktrees/w`
  // normalises to `/r/.git/`, and against drops the last separator. The filename test in
  // main_working_tree needs that, as `/r/.git/` has an empty filename.
  const fs::path common_dir = against(git_dir, common);
  if (!is_dir(common_dir)) return std::nullopt;
  return GitDirs{git_dir, common_dir};
}

fs::path main_working_tree(const fs::path& repo_root) {
  if (is_dir(repo_root / ".git")) return repo_root;
  std::optional<GitDirs> dirs = read_git_dirs(repo_root);
  if (!dirs || dirs->git_dir == dirs->common_dir || dirs->common_dir.filename() != ".git") return repo_root;
  // The common directory is the main working tree's `.git` folder only when that
  // tree says so itself; a bare repository's worktrees have no main one.
  const fs::path main = dirs->common_dir.parent_path();
  std::error_code error;
  // equivalent compares the folders themselves, so differing spellings or symlinks still match; on
  // an error it returns false and repo_root is kept.
  if (!is_dir(main / ".git") || !fs::equivalent(main / ".git", dirs->common_dir, error)) return repo_root;
  return main;
}

std::optional<fs::path> asked_common_dir(const fs::path& repo_root) {
  const RunResult git = run_git(repo_root, {"rev-parse", "--git-common-dir"});
  const std::string answer = git.ok() ? py_strip(git.out) : "";
  if (answer.empty()) return std::nullopt;
  fs::path common(answer);
  // A relative answer is taken from repo_root, the folder handed to git: `.git` becomes
  // `repo_root/.git`.
  if (common.is_relative()) common = repo_root / common;
  return common.lexically_normal();
}

}  // namespace trelbo::core
