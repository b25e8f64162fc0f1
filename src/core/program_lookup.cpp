/*
 * Answers three questions about a name by scanning fixed tables, without reading the environment
 * or the disk. The exec path query does read both: its first call looks at GIT_EXEC_PATH, then
 * searches for git and probes folders near the binary, and the outcome stays in a static for the
 * rest of the process. The table checks do not depend on that lookup, so the calls may come in any
 * order.
 */
#include "core/program_lookup.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace trelbo::core {
namespace {

// N is deduced from the array, so a table can grow without a count to update. The scan is linear
// and compares whole names, case included, so entry order does not matter.
template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

constexpr std::string_view GIT_COMMANDS[] = {
    "add", "am", "annotate", "apply", "archive", "bisect", "blame", "branch", "bugreport", "bundle", "cat-file",
    "check-attr", "check-ignore", "check-mailmap", "check-ref-format", "checkout", "checkout-index", "cherry",
    "cherry-pick", "citool", "clean", "clone", "column", "commit", "commit-graph", "commit-tree", "config",
    "count-objects", "credential", "describe", "diagnose", "diff", "diff-files", "diff-index", "diff-tree",
    "difftool", "fast-export", "fast-import", "fetch", "fetch-pack", "filter-branch", "for-each-ref",
    "format-patch", "fsck", "gc", "grep", "gui", "hash-object", "help", "hook", "init", "init-db", "instaweb",
    "interpret-trailers", "log", "ls-files", "ls-remote", "ls-tree", "mailinfo", "mailsplit", "maintenance",
    "merge", "merge-base", "merge-file", "merge-tree", "mergetool", "mktag", "mktree", "mv", "notes", "prune",
    "pull", "push", "range-diff", "read-tree", "rebase", "reflog", "remote", "repack", "replace", "rerere",
    "reset", "restore", "rev-list", "rev-parse", "revert", "rm", "send-email", "shortlog", "show",
    "show-branch", "show-ref", "sparse-checkout", "stash", "status", "stripspace", "submodule", "switch",
    "symbolic-ref", "tag", "update-index", "update-ref", "var", "verify-commit", "verify-tag", "version",
    "whatchanged", "worktree", "write-tree", "send-pack", "http-push", "receive-pack", "upload-pack",
    "pack-objects", "index-pack", "unpack-objects", "name-rev", "patch-id", "pack-refs", "merge-index",
    "prune-packed", "multi-pack-index", "verify-pack", "show-index", "fmt-merge-msg", "for-each-repo"};

// Not a subset of GIT_COMMANDS: "request-pull", "quiltimport", "subtree" and "web--browse" are
// only here, so a name can pass this check and fail is_git_command.
constexpr std::string_view GIT_SCRIPTS[] = {
    "bisect", "submodule", "filter-branch", "mergetool", "instaweb", "request-pull", "quiltimport", "subtree",
    "send-email", "gui", "citool", "web--browse"};

constexpr std::string_view SHELL_BUILTINS[] = {
    ".", ":", "[", "[[", "!", "{", "}", "alias", "bg", "bind", "break", "builtin", "caller", "case", "cd",
    "command", "compgen", "complete", "compopt", "continue", "declare", "dirs", "disown", "do", "done", "echo",
    "elif", "else", "enable", "esac", "eval", "exec", "exit", "export", "false", "fc", "fg", "fi", "for",
    "function", "getopts", "hash", "help", "history", "if", "jobs", "let", "local", "mapfile", "popd", "printf",
    "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift", "shopt", "source", "test", "then",
    "trap", "true", "type", "typeset", "umask", "unalias", "unset"};

std::optional<std::filesystem::path> find_git_own_exec_path() {
  // The variable wins before any search, and its folder is returned without checking that it
  // exists.
  if (std::optional<std::string> given = getenv_opt("GIT_EXEC_PATH")) return std::filesystem::path(*given);
  const std::optional<std::filesystem::path> git = which("git");
  if (!git) return std::nullopt;
  // Links are resolved first because the folders sit beside the real binary: a /usr/local/bin/git
  // linking to /opt/git/bin/git must give the prefix /opt/git. If resolving fails, the path as
  // found is used.
  const std::filesystem::path binary = real_path(*git).value_or(*git);
  const std::filesystem::path prefix = binary.parent_path().parent_path();
  for (const char* folder : {"libexec/git-core", "lib/git-core"})
    if (is_dir(prefix / folder)) return prefix / folder;
  // A git installed as git-core/git itself.
  if (binary.parent_path().filename() == "git-core") return binary.parent_path();
  // Also reached when git was found but no known folder lies near it.
  return std::nullopt;
}

}  // namespace

// Expects the bare subcommand: "commit" is listed, "git-commit" is not.
bool is_git_command(std::string_view name) { return listed(GIT_COMMANDS, name); }

bool git_may_run_as_script(std::string_view name) { return listed(GIT_SCRIPTS, name); }

bool is_shell_builtin(std::string_view name) { return listed(SHELL_BUILTINS, name); }

std::optional<std::filesystem::path> git_own_exec_path() {
  // Initialized once even with concurrent first calls. An empty result is kept too, and later
  // changes to PATH or GIT_EXEC_PATH go unseen.
  static const std::optional<std::filesystem::path> found = find_git_own_exec_path();
  return found;
}

}  // namespace trelbo::core
