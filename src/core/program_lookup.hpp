#pragma once
// What the shell and git know of a program name before they look for it on a
// search path: the shell's own builtins, git's own commands, and the folder git
// keeps its own programs in. A reader of a command line asks these first, so that
// only a name neither knows sends it to the disk.
#include <filesystem>
#include <optional>
#include <string_view>

namespace trelbo::core {

// git's own commands, those compiled into git and those it ships as scripts in its
// exec path: an alias of one of these names is never used, and no other program
// runs in their place while git's own exec path is the one it searches.
bool is_git_command(std::string_view name);

// One of git's commands that some git versions ship as a script in the exec path
// rather than compile in (`bisect`, `submodule`, `filter-branch` ...): with another
// exec path, git looks for it there and on PATH as for a name of its own.
bool git_may_run_as_script(std::string_view name);

// A command the shell runs itself, without looking on PATH (`cd`, `echo`, `eval`,
// `export` ...), or one of its reserved words.
bool is_shell_builtin(std::string_view name);

// The folder of git's own programs for the git on the caller's PATH: the caller's
// GIT_EXEC_PATH when set, else `libexec/git-core` or `lib/git-core` beside the
// folder of the git binary (links followed), the first of them that exists; nothing
// when no git is found. Found once per process.
std::optional<std::filesystem::path> git_own_exec_path();

}  // namespace trelbo::core
