#include "utils/git_invocation.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "core/text.hpp"

namespace trelbo::utils {
namespace {

using core::ShellWords;

constexpr std::string_view HOOKS_PATH_KEY = "core.hookspath";

// --- Global options --------------------------------------------------------------

// Global options that take the next word as their value (also written `--name=value`
// where git allows it).
bool global_takes_value(std::string_view word) {
  for (std::string_view name : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix",
                                "--config-env", "--attr-source", "--shallow-file"})
    if (word == name) return true;
  return false;
}

bool global_flag(std::string_view word) {
  for (std::string_view name :
       {"-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
        "--no-literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs",
        "--no-optional-locks", "--no-lazy-fetch", "--no-advice"})
    if (word == name) return true;
  for (std::string_view prefix : {"--git-dir=", "--work-tree=", "--namespace=", "--super-prefix=", "--exec-path=",
                                  "--attr-source=", "--list-cmds="})
    if (core::starts_with(word, prefix)) return true;
  return false;
}

// Options that make git print something and stop before any subcommand.
bool global_answers_itself(std::string_view word) {
  for (std::string_view name : {"--exec-path", "--html-path", "--man-path", "--info-path", "-v", "--version",
                                "-h", "--help"})
    if (word == name) return true;
  return false;
}

// The configuration key that `-c key=value` sets: git folds the section and the key
// name, so the key is compared lower-cased.
bool names_hooks_path(std::string_view key) { return core::py_lower(key) == HOOKS_PATH_KEY; }

bool environment_sets_hooks_path(const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments) {
    const std::size_t equals = assignment.find('=');
    const std::string_view name = std::string_view(assignment).substr(0, equals);
    const std::string_view value = std::string_view(assignment).substr(equals + 1);
    if (core::starts_with(name, "GIT_CONFIG_KEY_") && names_hooks_path(value)) return true;
    if (name == "GIT_CONFIG_PARAMETERS" && core::py_lower(value).find(HOOKS_PATH_KEY) != std::string::npos)
      return true;
  }
  return false;
}

// --- Subcommand options -----------------------------------------------------------

enum class Arg { none, required, optional };

struct LongOption {
  std::string_view name;
  Arg arg = Arg::none;
  bool negatable = true;
};

struct ShortOption {
  char letter;
  Arg arg;
  std::string_view long_name;  // the long option the letter stands for, when it matters here
};

struct SubcommandGrammar {
  std::string_view name;
  std::vector<LongOption> longs;  // in git's declaration order: it decides ambiguity
  std::vector<ShortOption> shorts;
};

// "name" a flag, "name=" a required value, "name?" an optional one, "!name" not
// negatable (git refuses `--no-name`).
std::vector<LongOption> long_options(std::initializer_list<std::string_view> specs) {
  std::vector<LongOption> out;
  for (std::string_view spec : specs) {
    LongOption option;
    if (spec.front() == '!') {
      option.negatable = false;
      spec.remove_prefix(1);
    }
    if (spec.back() == '=') option.arg = Arg::required;
    if (spec.back() == '?') option.arg = Arg::optional;
    if (option.arg != Arg::none) spec.remove_suffix(1);
    option.name = spec;
    out.push_back(option);
  }
  return out;
}

// `named` gives the letters among the flags that stand for `--no-verify` or `--dry-run`.
std::vector<ShortOption> short_options(std::string_view flags, std::string_view required, std::string_view optional,
                                       std::initializer_list<std::pair<char, std::string_view>> named = {}) {
  std::vector<ShortOption> out;
  for (char c : flags) {
    std::string_view long_name;
    for (const auto& [letter, name] : named)
      if (letter == c) long_name = name;
    out.push_back({c, Arg::none, long_name});
  }
  for (char c : required) out.push_back({c, Arg::required, {}});
  for (char c : optional) out.push_back({c, Arg::optional, {}});
  return out;
}

// The subcommands whose hooks `--no-verify` switches off, with every option they
// declare (an abbreviation is only taken when it is unambiguous among all of them).
const std::vector<SubcommandGrammar>& hooked_subcommands() {
  static const std::vector<SubcommandGrammar> grammars = {
      {"commit",
       long_options({"quiet",
                     "verbose",
                     "file=",
                     "author=",
                     "date=",
                     "message=",
                     "reedit-message=",
                     "reuse-message=",
                     "fixup=",
                     "squash=",
                     "reset-author",
                     "!trailer=",
                     "signoff",
                     "template=",
                     "edit",
                     "cleanup=",
                     "status",
                     "gpg-sign?",
                     "all",
                     "include",
                     "interactive",
                     "patch",
                     "only",
                     "no-verify",
                     "dry-run",
                     "short",
                     "branch",
                     "ahead-behind",
                     "porcelain",
                     "long",
                     "null",
                     "amend",
                     "no-post-rewrite",
                     "untracked-files?",
                     "pathspec-from-file=",
                     "pathspec-file-nul",
                     "allow-empty",
                     "allow-empty-message"}),
       short_options("qvseaipnoz", "FmcCt", "Su", {{'n', "no-verify"}})},
      {"push",
       long_options({"verbose", "quiet", "repo=", "all", "mirror", "delete", "tags", "dry-run", "porcelain", "force",
                     "force-with-lease?", "force-if-includes", "recurse-submodules=", "thin", "receive-pack=", "exec=",
                     "set-upstream", "progress", "prune", "no-verify", "follow-tags", "signed?", "atomic",
                     "push-option=", "ipv4", "ipv6"}),
       short_options("vqdnfu46", "o", "", {{'n', "dry-run"}})},
      {"merge",
       long_options({"stat", "summary", "log?", "squash", "commit", "edit", "cleanup=", "ff", "!ff-only",
                     "rerere-autoupdate", "verify-signatures", "strategy=", "strategy-option=", "message=", "!file=",
                     "into-name=", "verbose", "quiet", "abort", "quit", "continue", "allow-unrelated-histories",
                     "progress", "gpg-sign?", "autostash", "overwrite-ignore", "signoff", "no-verify"}),
       short_options("nevq", "sXmF", "S")},
      {"am",
       long_options({"interactive", "binary", "3way", "quiet", "signoff", "utf8", "keep", "keep-non-patch",
                     "message-id", "!keep-cr", "!no-keep-cr", "scissors", "!quoted-cr=", "whitespace=",
                     "ignore-space-change", "ignore-whitespace", "directory=", "exclude=", "include=", "patch-format=",
                     "reject", "resolvemsg=", "!continue", "!resolved", "!skip", "!abort", "!quit",
                     "!show-current-patch?", "!allow-empty", "committer-date-is-author-date", "ignore-date",
                     "rerere-autoupdate", "gpg-sign?", "!empty=", "rebasing", "no-verify"}),
       short_options("i3qsukmcr", "Cp", "S")},
      {"rebase",
       long_options({"onto=",
                     "keep-base",
                     "no-verify",
                     "quiet",
                     "verbose",
                     "no-stat",
                     "signoff",
                     "committer-date-is-author-date",
                     "reset-author-date",
                     "ignore-date",
                     "ignore-whitespace",
                     "whitespace=",
                     "force-rebase",
                     "no-ff",
                     "!continue",
                     "!skip",
                     "!abort",
                     "!quit",
                     "!edit-todo",
                     "!show-current-patch",
                     "!apply",
                     "!merge",
                     "!interactive",
                     "preserve-merges",
                     "rerere-autoupdate",
                     "!empty=",
                     "keep-empty",
                     "autosquash",
                     "update-refs",
                     "gpg-sign?",
                     "autostash",
                     "exec=",
                     "allow-empty-message",
                     "rebase-merges?",
                     "fork-point",
                     "strategy=",
                     "strategy-option=",
                     "root",
                     "reschedule-failed-exec",
                     "reapply-cherry-picks"}),
       short_options("qvnfmi", "CxsX", "Sr")},
  };
  return grammars;
}

const SubcommandGrammar* grammar_of(std::string_view subcommand) {
  for (const SubcommandGrammar& grammar : hooked_subcommands())
    if (grammar.name == subcommand) return &grammar;
  return nullptr;
}

// One long option as git resolves it: the option, whether it was negated, and the
// value written after `=`.
struct LongMatch {
  const LongOption* option = nullptr;
  bool unset = false;
  std::optional<std::string_view> value;
};

enum class Resolution { found, ambiguous, unknown };

// Git's resolution of `--arg`: an exact name (or its `no-` negation) wins at once;
// otherwise one abbreviation of a name or a negated name is taken, two are refused.
Resolution resolve_long(std::string_view arg, const std::vector<LongOption>& options, LongMatch& match) {
  const std::size_t equals = arg.find('=');
  const std::string_view key = arg.substr(0, equals);
  const std::optional<std::string_view> value =
      equals == std::string_view::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
  std::optional<LongMatch> abbreviation;
  bool ambiguous = false;
  auto abbreviated = [&](const LongOption& option, bool unset) {
    if (abbreviation && abbreviation->option != &option) ambiguous = true;
    abbreviation = LongMatch{&option, unset, unset ? std::nullopt : value};
  };
  for (const LongOption& option : options) {
    std::string_view name = option.name;
    bool name_negated = false;  // the name itself is `no-...` and arg is its positive form
    for (;;) {
      if (key == name) {
        match = {&option, name_negated, value};
        return Resolution::found;
      }
      if (core::starts_with(name, key)) {
        abbreviated(option, name_negated);
        break;
      }
      if (!option.negatable) break;
      if (core::starts_with("no-", key)) {
        abbreviated(option, true);
        break;
      }
      if (!core::starts_with(key, "no-")) {
        if (core::starts_with(name, "no-")) {
          name.remove_prefix(3);
          name_negated = true;
          continue;
        }
        break;
      }
      const std::string_view positive = key.substr(3);
      if (positive == name) {
        match = {&option, !name_negated, value};
        return Resolution::found;
      }
      if (core::starts_with(name, positive)) abbreviated(option, !name_negated);
      break;
    }
  }
  if (ambiguous) return Resolution::ambiguous;
  if (!abbreviation) return Resolution::unknown;
  match = *abbreviation;
  return Resolution::found;
}

// The two switches that decide whether a run passes git's hooks by, as they stand
// after every option (the last spelling wins).
struct HookSwitches {
  bool no_verify = false;
  bool dry_run = false;  // nothing is committed or pushed, so nothing is let past
};

void set_switch(HookSwitches& switches, std::string_view name, bool on) {
  if (name == "no-verify") switches.no_verify = on;
  if (name == "dry-run") switches.dry_run = on;
}

// The subcommand's switches, reading its arguments as git does; nothing when git
// would refuse them.
std::optional<HookSwitches> hook_switches(const SubcommandGrammar& grammar, const std::vector<std::string>& args) {
  HookSwitches switches;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" || arg == "--end-of-options") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // a path, a revision, a remote
    if (arg[1] == '-') {
      LongMatch match;
      if (resolve_long(arg.substr(2), grammar.longs, match) != Resolution::found) return std::nullopt;
      const LongOption& option = *match.option;
      if (match.unset || option.arg == Arg::none) {
        if (match.value) return std::nullopt;  // "takes no value"
      } else if (option.arg == Arg::required && !match.value) {
        if (++i >= args.size()) return std::nullopt;
      }
      set_switch(switches, option.name, !match.unset);
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const auto found = std::find_if(grammar.shorts.begin(), grammar.shorts.end(),
                                      [&](const ShortOption& option) { return option.letter == arg[at]; });
      if (found == grammar.shorts.end()) return std::nullopt;  // unknown switch, or -h
      set_switch(switches, found->long_name, true);
      if (found->arg == Arg::none) continue;
      // The rest of the word is the value; a required one may be the next word.
      if (found->arg == Arg::required && at + 1 == arg.size() && ++i >= args.size()) return std::nullopt;
      break;
    }
  }
  return switches;
}

bool is_git_program(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == "git";
}

}  // namespace

std::optional<GitInvocation> git_invocation(const ShellWords& words, const std::vector<std::string>& exported) {
  std::optional<core::ShellInvocation> invocation = core::invoked_program(words);
  if (!invocation || !is_git_program(invocation->program.front())) return std::nullopt;
  const ShellWords& program = invocation->program;
  GitInvocation git;
  git.sets_hooks_path = environment_sets_hooks_path(invocation->assignments) || environment_sets_hooks_path(exported);
  git.environment = exported;
  git.environment.insert(git.environment.end(), invocation->assignments.begin(), invocation->assignments.end());
  std::size_t at = 1;
  for (; at < program.size(); ++at) {
    const std::string_view word = program[at];
    if (word.empty() || word[0] != '-') break;
    if (global_answers_itself(word)) return git;
    if (global_flag(word)) continue;
    if (core::starts_with(word, "--config-env=")) {
      const std::string_view spec = word.substr(13);
      git.sets_hooks_path |= names_hooks_path(spec.substr(0, spec.rfind('=')));
      continue;
    }
    if (!global_takes_value(word) || at + 1 >= program.size()) return std::nullopt;  // git refuses the line
    const std::string_view value = program[++at];
    if (word == "-c") git.sets_hooks_path |= names_hooks_path(value.substr(0, value.find('=')));
    if (word == "--config-env") git.sets_hooks_path |= names_hooks_path(value.substr(0, value.rfind('=')));
  }
  if (at >= program.size()) return git;
  git.subcommand = program[at];
  git.arguments.assign(program.begin() + static_cast<std::ptrdiff_t>(at) + 1, program.end());
  return git;
}

std::vector<GitInvocation> git_invocations(std::string_view line) {
  std::vector<GitInvocation> out;
  std::vector<std::string> exported;
  for (const ShellWords& words : core::shell_simple_commands(line)) {
    if (words.front() == "export") {
      for (std::size_t i = 1; i < words.size(); ++i)
        if (core::is_assignment(words[i])) exported.push_back(words[i]);
      continue;
    }
    if (std::optional<GitInvocation> git = git_invocation(words, exported)) out.push_back(std::move(*git));
  }
  return out;
}

std::optional<std::string> environment_value(const GitInvocation& git, std::string_view name) {
  for (auto pair = git.environment.rbegin(); pair != git.environment.rend(); ++pair) {
    const std::size_t equals = pair->find('=');
    if (equals != std::string::npos && std::string_view(*pair).substr(0, equals) == name) return pair->substr(equals + 1);
  }
  return std::nullopt;
}

bool skips_hooks(const GitInvocation& git) {
  if (git.subcommand.empty()) return false;
  const SubcommandGrammar* grammar = grammar_of(git.subcommand);
  const std::optional<HookSwitches> switches = grammar ? hook_switches(*grammar, git.arguments) : HookSwitches{};
  // A run git refuses, or a dry run, commits and pushes nothing.
  if (!switches || switches->dry_run) return false;
  return switches->no_verify || git.sets_hooks_path;
}

bool line_skips_git_hooks(std::string_view line) {
  const std::vector<GitInvocation> runs = git_invocations(line);
  return std::any_of(runs.begin(), runs.end(), [](const GitInvocation& git) { return skips_hooks(git); });
}

}  // namespace trelbo::utils
