#include "core/repo_root.hpp"

#include <system_error>

#include "core/command_errors.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::core {

std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start) {
  std::error_code ec;
  fs::path cwd = start ? *start : fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  RunResult result = run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!result.ok()) return std::nullopt;
  std::string top = py_strip(result.out);
  if (top.empty()) return std::nullopt;
  return fs::path(top).lexically_normal();
}

fs::path get_repo_root(const std::optional<fs::path>& start) {
  if (auto root = find_repo_root(start)) return *root;
  throw UsageError(
      "Not inside a git repository. Run this command from your repository (or run git init).");
}

}  // namespace trelbo::core
