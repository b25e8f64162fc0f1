#include "tools/git_ops.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::tools {

namespace fs = std::filesystem;

namespace {

enum class GitErrorKind {
  invalid_repository,  // no repository at the path or any parent
  no_such_path,        // the path does not exist
  git_missing,         // the git executable cannot be started
  timed_out,
  command_failed,
};

struct GitOutcome {
  bool ok = false;
  GitErrorKind kind = GitErrorKind::command_failed;
  std::string text;  // stdout on success, the error text otherwise
};

std::string seconds_text(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

std::string trim_trailing_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The directory git runs in: repo_root itself, or the directory holding it when
// it names a file. Discovery then walks up from there, as git does.
std::optional<fs::path> working_dir(const fs::path& repo_root, GitOutcome& failure) {
  std::error_code ec;
  auto status = fs::status(repo_root, ec);
  if (ec || !fs::exists(status)) {
    failure = {false, GitErrorKind::no_such_path, "No such path: " + repo_root.string()};
    return std::nullopt;
  }
  if (fs::is_directory(status)) return repo_root;
  fs::path parent = repo_root.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

GitOutcome run_git_command(const fs::path& cwd, const std::vector<std::string>& args,
                           const GitOptions& options, bool c_locale = false) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  core::RunOptions run_options;
  run_options.cwd = cwd;
  run_options.timeout = options.timeout;
  // Queries only: no index refresh written behind the caller's back, and never a
  // credential prompt.
  run_options.env["GIT_OPTIONAL_LOCKS"] = "0";
  run_options.env["GIT_TERMINAL_PROMPT"] = "0";
  run_options.env["GIT_PAGER"] = "cat";
  if (c_locale) run_options.env["LC_ALL"] = "C";
  core::RunResult result = core::run(argv, run_options);

  const std::string& sub = args.empty() ? std::string() : args.front();
  if (!result.started) {
    std::string why = result.error.empty() ? "cannot run git" : result.error;
    return {false, GitErrorKind::git_missing, "git executable not found: " + why};
  }
  if (result.timed_out) {
    return {false, GitErrorKind::timed_out,
            "git " + sub + " timed out after " + seconds_text(options.timeout)};
  }
  if (result.exit_code != 0) {
    std::string err = core::py_strip(core::decode_utf8_replace(result.err));
    if (err.find("not a git repository") != std::string::npos)
      return {false, GitErrorKind::invalid_repository, err};
    std::string text = "git " + sub + " failed with exit code " + std::to_string(result.exit_code);
    if (!err.empty()) text += ": " + err;
    return {false, GitErrorKind::command_failed, text};
  }
  return {true, GitErrorKind::command_failed, core::decode_utf8_replace(result.out)};
}

// Finds the repository (parent-directory search included) and tells the
// missing-repository case apart; git's message is read in the C locale.
std::optional<fs::path> open_repository(const fs::path& repo_root, const GitOptions& options,
                                        GitOutcome& failure) {
  auto cwd = working_dir(repo_root, failure);
  if (!cwd) return std::nullopt;
  GitOutcome probe = run_git_command(*cwd, {"rev-parse", "--git-dir"}, options, true);
  if (!probe.ok) {
    failure = std::move(probe);
    return std::nullopt;
  }
  return cwd;
}

ToolResult failure_result(const GitOutcome& failure) {
  if (failure.kind == GitErrorKind::invalid_repository)
    return ToolResult::fail("Not a git repository");
  return ToolResult::fail(failure.text);
}

ToolResult repository_tool(const fs::path& repo_root, const std::vector<std::string>& args,
                           const GitOptions& options) {
  GitOutcome failure;
  auto cwd = open_repository(repo_root, options, failure);
  if (!cwd) return failure_result(failure);
  GitOutcome outcome = run_git_command(*cwd, args, options);
  if (!outcome.ok) return failure_result(outcome);
  return ToolResult::ok(trim_trailing_newline(std::move(outcome.text)));
}

}  // namespace

ToolResult git_status(const fs::path& repo_root, const GitOptions& options) {
  return repository_tool(repo_root, {"status"}, options);
}

ToolResult git_log(const fs::path& repo_root, int n, const GitOptions& options) {
  return repository_tool(repo_root, {"log", "-" + std::to_string(n), "--oneline", "--encoding=UTF-8"}, options);
}

ToolResult get_diff(const fs::path& repo_root, std::string_view base, std::string_view head,
                    const GitOptions& options) {
  GitOutcome failure;
  auto cwd = open_repository(repo_root, options, failure);
  if (!cwd) return failure_result(failure);

  // Revisions come from agents: an option ("--output=...") could write files, and
  // a path would switch git diff to comparing arbitrary files. So each must be a
  // revision git can resolve, and the final "--" keeps them from being read as paths.
  std::vector<std::string> args{"diff", "--end-of-options"};
  for (std::string_view revision : {base, head}) {
    std::string rev(revision);
    if (rev.empty() || rev.front() == '-') return ToolResult::fail("Invalid revision: " + rev);
    GitOutcome resolved = run_git_command(
        *cwd, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev}, options);
    if (!resolved.ok) {
      if (resolved.kind == GitErrorKind::command_failed)
        return ToolResult::fail("Unknown revision: " + rev);
      return failure_result(resolved);
    }
    args.push_back(std::move(rev));
  }
  args.push_back("--");
  GitOutcome outcome = run_git_command(*cwd, args, options);
  if (!outcome.ok) return failure_result(outcome);
  return ToolResult::ok(trim_trailing_newline(std::move(outcome.text)));
}

std::optional<std::string> get_current_branch(const fs::path& repo_root,
                                              const GitOptions& options) {
  GitOutcome failure;
  auto cwd = working_dir(repo_root, failure);
  if (!cwd) return std::nullopt;
  // Exit status 1 (no output) when HEAD is detached.
  GitOutcome outcome = run_git_command(*cwd, {"symbolic-ref", "--quiet", "--short", "HEAD"}, options);
  if (!outcome.ok) return std::nullopt;
  std::string branch = core::py_strip(outcome.text);
  if (branch.empty()) return std::nullopt;
  return branch;
}

std::optional<std::string> get_remote_url(const fs::path& repo_root, const GitOptions& options) {
  GitOutcome failure;
  auto cwd = working_dir(repo_root, failure);
  if (!cwd) return std::nullopt;
  // Subsection names are case-sensitive, so a remote "Origin" does not answer.
  GitOutcome outcome = run_git_command(*cwd, {"config", "--get", "remote.origin.url"}, options);
  if (!outcome.ok) return std::nullopt;
  return core::strip_url_credentials(trim_trailing_newline(std::move(outcome.text)));
}

bool is_git_repo(const fs::path& repo_root, const GitOptions& options) {
  GitOutcome failure;
  return open_repository(repo_root, options, failure).has_value();
}

}  // namespace trelbo::tools
