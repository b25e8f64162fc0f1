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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_words.hpp"

namespace trelbo::utils {

class GitSettings;

struct GitInvocation {
  std::string subcommand;              // empty when git runs none (`git --version`); an alias resolved
  std::vector<std::string> arguments;  // the words after the subcommand
  // core.hooksPath is given for this run, naming another folder than the
  // repository's own hooks: by `-c`, `--config-env`, the GIT_CONFIG_COUNT /
  // GIT_CONFIG_KEY_n / GIT_CONFIG_PARAMETERS environment, a `git config` earlier in
  // the line, or a configuration file that may set it (`include.path`,
  // GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM).
  bool sets_hooks_path = false;
  std::string hooks_path_by;  // the words that set it, as the line wrote them
  // The repository it runs in when the line moves it elsewhere (`cd DIR`, `-C DIR`,
  // `--git-dir DIR`, GIT_DIR), relative to where the line starts or absolute; and
  // the words that did, as the line wrote them. Empty where it runs where the line starts.
  std::filesystem::path place;
  std::string place_by;
  // The NAME=value pairs the line hands this run's environment: those exported
  // earlier in the line, then those assigned to the command itself (a later pair
  // wins, as in the shell).
  std::vector<std::string> environment;
  std::string alias;        // the alias the line wrote in place of the subcommand, when it did
  std::string alias_value;  // what that alias stands for
  // The subcommand word is an expansion (`git $X`): the text does not say what runs.
  bool unsure = false;
  // A configuration file the run is given that could not be read, when the
  // subcommand is no git command: it may define it as an alias.
  std::string unread_config;
  int depth = 0;  // how many shells and runners the line runs it through
};

// The value the run's environment gets for `name` from the line, or nothing when the
// line sets none (the variable may still come from the caller's environment).
std::optional<std::string> environment_value(const GitInvocation& git, std::string_view name);

// The git invocation of one simple command, or nothing when it does not run git
// (or git would refuse its global options).
std::optional<GitInvocation> git_invocation(const core::ShellWords& words);

// Every git invocation of a shell command line, in order, through the shells and
// runners the line runs it with (core::visit_run_commands), aliases resolved: `-c
// alias.NAME=...` on the command, `git config alias.NAME ...` earlier in the line,
// then the repository's and the user's configuration in `settings` (when given). A
// `!` alias is read as the shell line it is; the git commands in it are listed.
std::vector<GitInvocation> git_invocations(std::string_view line, const GitSettings* settings = nullptr);

// The variables with which a hook manager lets one run of its hooks pass over
// trelbo's step (git still runs the manager's hook, which then skips it): husky's
// `HUSKY=0` (and husky 4's `HUSKY_SKIP_HOOKS`), lefthook's `LEFTHOOK=0` and a
// `LEFTHOOK_EXCLUDE` naming trelbo's command, the pre-commit framework's `SKIP`
// naming trelbo's hook. The words for the person asked ("`HUSKY=0`, which switches
// husky's hooks off,") when `name=value` is one; nothing otherwise.
std::optional<std::string> manager_off_switch(std::string_view name, std::string_view value);
// The names manager_off_switch knows, for reading them from an environment.
const std::vector<std::string_view>& manager_off_switch_names();

// What makes this run skip the hooks, in words for the person asked (the words the
// line wrote: "`-n` (--no-verify)", "`-c core.hooksPath=/dev/null`, which moves
// git's hooks away", through "the alias `ci`"); nothing when it skips none. git runs
// this invocation with its hooks switched off for `commit` with `-n` /
// `--no-verify`, `push`, `merge`, `am`, `rebase` or `pull` with `--no-verify` (in
// any spelling git accepts, the last of `--verify` / `--no-verify` winning),
// core.hooksPath set for a run of one of those or of `cherry-pick` / `revert`, or a
// `cherry-pick` or `revert` that commits (git runs no pre-commit hook for them). A
// command git would refuse (an ambiguous or unknown option) and a dry run commit
// and push nothing, so they skip nothing. A hook manager's off-switch
// (manager_off_switch) set on the line, or else in this process's environment (the
// agent's, which the commands it runs inherit), skips trelbo's step for a `commit`
// too.
std::optional<std::string> hook_skip_reason(const GitInvocation& git);

// Whether git makes a commit when it runs this invocation: a `commit` git reads the
// options of (abbreviations included) and does not refuse, that is no dry run and
// no request for help.
bool makes_commit(const GitInvocation& git);

// What makes the line skip git's hooks, in those words: a git command that skips
// them, `git commit-tree` with `git update-ref` (a commit made with no hook), or a
// program or subcommand word that is an expansion (`$X`, `$(which git)`, an alias
// the line defines) on a line that also carries a hook-skipping flag or setting.
// Nothing when it skips none. When the reading stopped at one of its limits (see
// core::visit_run_commands, and git aliases nested past a fixed depth), `unread`
// (when given) gets that limit in words: the line may skip the hooks past it.
std::optional<std::string> line_hook_skip(std::string_view line, const GitSettings* settings = nullptr,
                                          std::string* unread = nullptr);

// line_hook_skip's answer, kept for every caller that asks it of the same line.
struct LineHookSkip {
  std::optional<std::string> finding;
  std::string unread;
};

// line_hook_skip over a reading of the line that the caller makes and shares with
// another reader of it, with read_options(): each command it visits is handed to
// read(), then answer() gets what core::visit_run_commands answered. `start` is
// where the line runs, when the caller knows it: the files it runs are found from
// there, and the folders its git commands work in (a remote's, say) are taken from
// there; without it the line runs at the repository's root, as line_hook_skip takes it.
class HookSkipReader {
 public:
  explicit HookSkipReader(const GitSettings* settings, const std::filesystem::path& start = {});
  ~HookSkipReader();
  HookSkipReader(const HookSkipReader&) = delete;
  HookSkipReader& operator=(const HookSkipReader&) = delete;
  // Where the files the line runs are found, and what git prints.
  core::ReadOptions read_options() const;
  void read(const core::RunCommand& run);
  LineHookSkip answer(std::string_view line, std::optional<std::string> stopped);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What has a `git commit` run stage changes of its own before it commits, in the
// words the line wrote: "`-am`", "`--all`", "`--only`", "`--patch`", "`src/a.c`" (a
// path, committed from the working tree) ...; nothing for a commit of the index as
// it stands, for another subcommand, or for arguments git would refuse.
std::optional<std::string> commit_own_staging(const GitInvocation& git);

// True when line_hook_skip has an answer.
bool line_skips_git_hooks(std::string_view line, const GitSettings* settings = nullptr);

}  // namespace trelbo::utils
