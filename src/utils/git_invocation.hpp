#pragma once
// Reading the git commands of a shell command line with git's own grammar: global
// options before the subcommand (`-C dir`, `-c name=value`, `--git-dir dir` ...),
// then the subcommand and its options, with bundled short flags and the
// unambiguous prefixes of long options that git accepts.
//
// The gates use it to tell which git subcommand a line runs, and the enforcement
// hook to tell whether a run switches git's hooks off: matching the raw text
// misses `git commit -n` and `--no-veri`, and takes a message that only mentions
// `--no-verify` for the flag.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_words.hpp"

namespace trelbo::utils {

struct GitInvocation {
  std::string subcommand;              // empty when git runs none (`git --version`)
  std::vector<std::string> arguments;  // the words after the subcommand
  // core.hooksPath is given for this run: by `-c`, `--config-env`, or the
  // GIT_CONFIG_COUNT / GIT_CONFIG_KEY_n / GIT_CONFIG_PARAMETERS environment.
  bool sets_hooks_path = false;
  // The NAME=value pairs the line hands this run's environment: those exported
  // earlier in the line, then those assigned to the command itself (a later pair
  // wins, as in the shell).
  std::vector<std::string> environment;
};

// The value the run's environment gets for `name` from the line, or nothing when the
// line sets none (the variable may still come from the caller's environment).
std::optional<std::string> environment_value(const GitInvocation& git, std::string_view name);

// The git invocation of one simple command, or nothing when it does not run git
// (or git would refuse its global options). `exported` holds the NAME=value pairs
// that earlier commands of the line exported.
std::optional<GitInvocation> git_invocation(const core::ShellWords& words,
                                            const std::vector<std::string>& exported = {});

// Every git invocation of a shell command line, in order.
std::vector<GitInvocation> git_invocations(std::string_view line);

// True when git would run this invocation with its hooks switched off: `commit`
// with `-n` / `--no-verify`, `push`, `merge`, `am` or `rebase` with `--no-verify`
// (in any spelling git accepts, the last of `--verify` / `--no-verify` winning),
// or core.hooksPath set for the run. A command git would refuse (an ambiguous or
// unknown option) and a dry run commit and push nothing, so they skip nothing.
bool skips_hooks(const GitInvocation& git);

// True when any git command of the line skips the hooks.
bool line_skips_git_hooks(std::string_view line);

}  // namespace trelbo::utils
