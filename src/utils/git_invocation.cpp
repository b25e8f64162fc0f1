#include "utils/git_invocation.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include <map>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/program_lookup.hpp"
#include "core/text.hpp"
#include "utils/git_settings.hpp"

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

// A long option that, set (or unset, when `when` is false), makes the run commit
// nothing: `merge --no-commit`, `am --abort`.
struct IdleOption {
  std::string_view name;
  bool when = true;
};

struct SubcommandGrammar {
  std::string_view name;
  std::vector<LongOption> longs;  // in git's declaration order: it decides ambiguity
  std::vector<ShortOption> shorts;
  std::vector<IdleOption> idle = {};
};

// "name" a flag, "name=" a required value, "name?" an optional one, "!name" not
// negatable (git refuses `--no-name`).
std::vector<LongOption> long_options(std::initializer_list<std::string_view> specs) {
  std::vector<LongOption> out;
  out.reserve(specs.size());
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
  out.reserve(flags.size() + required.size() + optional.size());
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
       short_options("nevq", "sXmF", "S"),
       {{"commit", false}, {"squash"}, {"ff-only"}, {"abort"}, {"quit"}}},
      {"am",
       long_options({"interactive", "binary", "3way", "quiet", "signoff", "utf8", "keep", "keep-non-patch",
                     "message-id", "!keep-cr", "!no-keep-cr", "scissors", "!quoted-cr=", "whitespace=",
                     "ignore-space-change", "ignore-whitespace", "directory=", "exclude=", "include=", "patch-format=",
                     "reject", "resolvemsg=", "!continue", "!resolved", "!skip", "!abort", "!quit",
                     "!show-current-patch?", "!allow-empty", "committer-date-is-author-date", "ignore-date",
                     "rerere-autoupdate", "gpg-sign?", "!empty=", "rebasing", "no-verify"}),
       short_options("i3qsukmcr", "Cp", "S"),
       {{"abort"}, {"quit"}, {"show-current-patch"}}},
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
       short_options("qvnfmi", "CxsX", "Sr"),
       {{"abort"}, {"quit"}, {"edit-todo"}, {"show-current-patch"}}},
      {"pull",
       long_options({"verbose", "quiet", "progress", "recurse-submodules?", "rebase?", "stat", "summary", "log?",
                     "signoff?", "squash", "commit", "edit", "cleanup=", "ff", "!ff-only", "verify",
                     "verify-signatures", "autostash", "strategy=", "strategy-option=", "gpg-sign?",
                     "allow-unrelated-histories", "all", "append", "upload-pack=", "force", "tags", "prune",
                     "jobs?", "dry-run", "keep", "depth=", "shallow-since=", "shallow-exclude=", "deepen=",
                     "unshallow", "update-shallow", "refmap=", "server-option=", "ipv4", "ipv6",
                     "negotiation-tip=", "show-forced-updates", "set-upstream"}),
       short_options("vqnaftpk46", "sXoj", "rS")},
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
  bool idle = false;     // an option that makes the run commit nothing holds at the end
  std::string no_verify_word;  // the argument that switched the hooks off, as written
};

void set_switch(HookSwitches& switches, std::string_view name, bool on, std::string_view word) {
  // `pull` declares `--verify`, whose negation is `--no-verify`.
  if (name == "verify") {
    name = "no-verify";
    on = !on;
  }
  if (name == "no-verify") {
    switches.no_verify = on;
    if (on) switches.no_verify_word = word;
  }
  if (name == "dry-run") switches.dry_run = on;
}

// The subcommand's switches, reading its arguments as git does; nothing when git
// would refuse them.
std::optional<HookSwitches> hook_switches(const SubcommandGrammar& grammar, const std::vector<std::string>& args) {
  HookSwitches switches;
  std::vector<bool> idle(grammar.idle.size(), false);  // each idle option's state, the last spelling winning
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
      set_switch(switches, option.name, !match.unset, arg);
      for (std::size_t k = 0; k < grammar.idle.size(); ++k)
        if (grammar.idle[k].name == option.name) idle[k] = match.unset != grammar.idle[k].when;
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const auto found = std::find_if(grammar.shorts.begin(), grammar.shorts.end(),
                                      [&](const ShortOption& option) { return option.letter == arg[at]; });
      if (found == grammar.shorts.end()) return std::nullopt;  // unknown switch, or -h
      set_switch(switches, found->long_name, true, arg);
      if (found->arg == Arg::none) continue;
      // The rest of the word is the value; a required one may be the next word.
      if (found->arg == Arg::required && at + 1 == arg.size() && ++i >= args.size()) return std::nullopt;
      break;
    }
  }
  switches.idle = std::find(idle.begin(), idle.end(), true) != idle.end();
  return switches;
}

// The first argument of the run that is an expansion the line does not spell out
// where git reads an option, not an option's value: it may be `-n` as well as a path.
std::optional<std::string> unresolved_option(const SubcommandGrammar* grammar, const std::vector<std::string>& args,
                                             const std::vector<bool>& expanded) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" && !expanded[i]) break;
    if (expanded[i]) return std::string(arg);
    if (!grammar || arg.size() < 2 || arg[0] != '-') continue;
    if (arg[1] == '-') {
      LongMatch match;
      if (resolve_long(arg.substr(2), grammar->longs, match) == Resolution::found && !match.unset &&
          match.option->arg == Arg::required && !match.value)
        ++i;
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const auto found = std::find_if(grammar->shorts.begin(), grammar->shorts.end(),
                                      [&](const ShortOption& option) { return option.letter == arg[at]; });
      if (found == grammar->shorts.end() || found->arg == Arg::none) continue;
      if (found->arg == Arg::required && at + 1 == arg.size()) ++i;
      break;
    }
  }
  return std::nullopt;
}

// The first word of a commit's arguments that has it stage changes itself, as git
// reads them; nothing when it commits the index as it stands or git would refuse.
std::optional<std::string> own_staging_word(const std::vector<std::string>& args) {
  const SubcommandGrammar& grammar = *grammar_of("commit");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" || arg == "--end-of-options") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (arg.size() < 2 || arg[0] != '-') return arg;  // a path: git commits it from the working tree
    if (arg[1] == '-') {
      LongMatch match;
      if (resolve_long(std::string_view(arg).substr(2), grammar.longs, match) != Resolution::found) return std::nullopt;
      const LongOption& option = *match.option;
      if (option.arg == Arg::required && !match.value && !match.unset) ++i;
      for (std::string_view name : {"all", "include", "only", "patch", "interactive", "pathspec-from-file"})
        if (!match.unset && option.name == name) return arg;
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const auto found = std::find_if(grammar.shorts.begin(), grammar.shorts.end(),
                                      [&](const ShortOption& option) { return option.letter == arg[at]; });
      if (found == grammar.shorts.end()) return std::nullopt;
      if (std::string_view("aiop").find(arg[at]) != std::string_view::npos) return arg;
      if (found->arg == Arg::none) continue;
      if (found->arg == Arg::required && at + 1 == arg.size()) ++i;
      break;
    }
  }
  return std::nullopt;
}

bool is_git_program(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == "git";
}

// The subcommands whose hooks core.hooksPath moves away: those that commit or push.
bool runs_commit_or_push_hooks(std::string_view subcommand) {
  for (std::string_view name : {"commit", "merge", "am", "rebase", "push", "pull", "cherry-pick", "revert"})
    if (subcommand == name) return true;
  return false;
}

std::string shell_quoted(std::string_view word) { return "'" + core::replace_all(word, "'", "'\\''") + "'"; }

bool is_include_key(std::string_view key) {
  const std::string lowered = core::py_lower(key);
  return lowered == "include.path" || (core::starts_with(lowered, "includeif.") && core::ends_with(lowered, ".path"));
}

// A word a line carries that switches hooks off wherever it lands: a flag that reads
// as `--no-verify` or `-n`, or a setting that moves the hooks.
bool is_skip_marker(std::string_view token) {
  if (token.size() >= 6 && core::starts_with("--no-verify", token)) return true;
  if (token.size() >= 2 && token[0] == '-' && token[1] != '-' && token.find('n') != std::string_view::npos &&
      std::all_of(token.begin() + 1, token.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
    return true;
  const std::string lowered = core::py_lower(token);
  return lowered.find("hookspath") != std::string::npos || lowered.find("include.path") != std::string::npos ||
         lowered.find("git_config") != std::string::npos;
}

// The first word of the line, anywhere in it (inside quotes and assignments too),
// that reads as a hook-skipping flag or setting. A short flag like `-n` counts only
// on a line that also names git or a subcommand that commits or pushes: `pytest -n 4`
// beside `eval "$(pyenv init -)"` skips nothing.
std::optional<std::string> skip_marker(std::string_view line) {
  std::optional<std::string> marker;
  std::optional<std::string> short_flag;
  bool names_git = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && std::string_view(" \t\n'\"`;&|()=$").find(line[i]) == std::string_view::npos) continue;
    const std::string_view token = line.substr(start, i - start);
    start = i + 1;
    if (token.empty()) continue;
    names_git = names_git || is_git_program(token) || runs_commit_or_push_hooks(token);
    if (!is_skip_marker(token)) continue;
    const bool short_one = token[0] == '-' && token.size() > 1 && token[1] != '-';
    if (short_one && !short_flag) short_flag = std::string(token);
    if (!short_one && !marker) marker = std::string(token);
  }
  if (marker) return marker;
  if (short_flag && names_git) return short_flag;
  return std::nullopt;
}

// The settings GIT_CONFIG_PARAMETERS holds, as git writes them there: `'key'='value'`
// (or `'key'` alone), separated by spaces.
std::vector<std::pair<std::string, std::string>> config_parameters(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> quoted;
  std::string current;
  bool in_quote = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      if (in_quote) {
        quoted.push_back(current);
        current.clear();
      }
      in_quote = !in_quote;
    } else if (in_quote) {
      current += c;
    } else if (c == '\\' && i + 1 < text.size()) {
      current += text[++i];
    } else if (c == '=' && !quoted.empty()) {
      continue;
    } else if (c == ' ' && !quoted.empty()) {
      out.emplace_back(quoted.front(), quoted.size() > 1 ? quoted[1] : "true");
      quoted.clear();
    }
  }
  if (!quoted.empty()) out.emplace_back(quoted.front(), quoted.size() > 1 ? quoted[1] : "true");
  return out;
}

// One setting the command line gives git: `-c key=value`, or `--config-env key=VAR`,
// whose value the environment holds.
struct Setting {
  std::string key;
  std::optional<std::string> value;
  std::string words;  // as the line wrote them, for the reason
};

Setting from_environment(std::string_view spec) {
  return {std::string(spec.substr(0, spec.rfind('='))), std::nullopt, "--config-env=" + std::string(spec)};
}

// The git commands of a line and what it says about them, read command by command
// as the shell reader finds them.
class GitReader {
 public:
  explicit GitReader(const GitSettings* settings) : settings_(settings) {}

  void line(std::string_view text, int depth) {
    // A line git runs itself (a `!` alias) runs at the repository's root.
    const std::filesystem::path base = std::exchange(base_, {});
    std::optional<std::string> stopped =
        core::visit_run_commands(text, [&](const core::RunCommand& run) { command(run, depth); }, options());
    base_ = base;
    if (stopped) stop(std::move(*stopped));
  }

  core::ReadOptions options() const {
    core::ReadOptions options;
    if (settings_) {
      options.start = base_.empty() ? settings_->repo_root() : (settings_->repo_root() / base_).lexically_normal();
      options.known_output = [settings = settings_](const core::ShellWords& program) {
        return settings->output_of(program);
      };
    }
    return options;
  }

  // The reading of the line, made by the caller, stopped at this limit.
  void stopped_at(std::string why) { stop(std::move(why)); }

  // The line starts at `start`, not at the repository's root.
  void starts_at(const std::filesystem::path& start) {
    if (!settings_ || start.empty()) return;
    const std::filesystem::path inside = start.lexically_relative(settings_->repo_root());
    base_ = inside.empty() ? start : inside == "." ? std::filesystem::path() : inside;
  }

  // The first limit the reading stopped at, in words.
  std::optional<std::string> limit;

  void command(const core::RunCommand& run, int depth_offset) {
    if (run.program.empty()) return;
    cwd_ = run.cwd;
    const bool program_expanded = !run.expanded.empty() && run.expanded.front();
    // `$(which git) commit` and `$G commit` are read as git: a program word the text
    // cannot name is judged by the plain word after it; with none, it stays unknown.
    const bool readable = run.program.size() > 1 && !run.expanded[1];
    if (program_expanded && !readable && !unsure_word) unsure_word = run.program.front();
    if (!is_git_program(run.program.front()) && !(program_expanded && readable)) return;
    read(run.program, run.expanded, run.environment, run.depth + depth_offset, 0, {});
  }

  std::vector<GitInvocation> found;
  std::optional<std::string> unsure_word;  // the first program or subcommand word that is an expansion
  // The first expansion the line leaves unresolved where a run that commits or pushes reads an option.
  std::optional<std::string> unsure_option;

 private:
  void stop(std::string why) {
    if (!limit) limit = std::move(why);
  }

  static std::string too_deep() { return "it nests git aliases more than " + std::to_string(MAX_ALIAS_DEPTH) + " deep"; }

  struct Alias {
    std::string name;
    std::string value;
  };

  // One git program: its global options, then its subcommand, aliases resolved.
  void read(const core::ShellWords& program, const std::vector<bool>& expanded,
            const std::vector<std::string>& environment, int depth, int alias_depth, const Alias& through) {
    GitInvocation git;
    git.environment = environment;
    git.depth = depth;
    git.alias = through.name;
    git.alias_value = through.value;
    std::vector<Setting> given;  // `-c key=value` and `--config-env key=VAR`, in order
    place(git, program);
    std::size_t at = 1;
    for (; at < program.size(); ++at) {
      const std::string_view word = program[at];
      if (word.empty() || word[0] != '-') break;
      if (global_answers_itself(word)) {
        found.push_back(std::move(git));
        return;
      }
      if (global_flag(word)) continue;
      if (core::starts_with(word, "--config-env=")) {
        given.push_back(from_environment(word.substr(13)));
        continue;
      }
      if (!global_takes_value(word) || at + 1 >= program.size()) return;  // git refuses the line
      const std::string& value = program[++at];
      if (word == "-c") {
        const std::size_t equals = value.find('=');
        given.push_back({value.substr(0, equals), equals == std::string::npos ? "true" : value.substr(equals + 1),
                         "-c " + value});
      }
      if (word == "--config-env") given.push_back(from_environment(value));
    }
    if (at < program.size()) {
      git.subcommand = program[at];
      git.unsure = at < expanded.size() && expanded[at];
      git.arguments.assign(program.begin() + static_cast<std::ptrdiff_t>(at) + 1, program.end());
      if (!git.unsure && !core::is_git_command(git.subcommand)) {
        if (std::optional<std::string> value = alias_value(git.subcommand, given, environment)) {
          if (alias_depth >= MAX_ALIAS_DEPTH) return stop(too_deep());
          expand_alias(program, at, *value, environment, depth, alias_depth,
                       through.name.empty() ? Alias{git.subcommand, *value} : through);
          return;
        }
        // No alias found, but a file the run is given may define one: one the line
        // writes first is not there yet to be read.
        for (const std::string& file : config_files(given, environment))
          if (file != "/dev/null" && !core::read_file(file, 1 << 20)) git.unread_config = file;
      }
    }
    judge_hooks_path(git, given);
    if (git.subcommand == "config") remember_config(git.arguments);
    if (!git.unsure && !unsure_option && at < program.size()) note_unresolved_option(git, expanded, at + 1);
    found.push_back(std::move(git));
  }

  // Where an option may switch the run's hooks off (`--no-verify`), an expansion the
  // line leaves unresolved among its options may be that option; a dry run or a run
  // told to commit nothing skips nothing whatever it is.
  void note_unresolved_option(const GitInvocation& git, const std::vector<bool>& expanded, std::size_t first) {
    const SubcommandGrammar* grammar = grammar_of(git.subcommand);
    if (!grammar || first > expanded.size()) return;
    const std::vector<bool> marks(expanded.begin() + static_cast<std::ptrdiff_t>(first), expanded.end());
    if (marks.size() != git.arguments.size()) return;
    const std::optional<HookSwitches> switches = hook_switches(*grammar, git.arguments);
    if (switches && (switches->dry_run || switches->idle)) return;
    unsure_option = unresolved_option(grammar, git.arguments, marks);
    options_made_when_run(git);
  }

  // Words a runner read from an input the line does not spell out (`cat f | xargs
  // git commit`) are options no one has seen: they may turn the hooks off, with no
  // flag on the line to tell.
  void options_made_when_run(const GitInvocation& git) {
    if (unsure_option && unsure_option->find(core::RUNTIME_INPUT) != std::string::npos)
      stop("it hands `git " + git.subcommand + "` options made only as it runs (`" + *unsure_option + "`)");
  }

  // The configuration files the run is given besides the usual ones: the command
  // line's absolute `include.path`s (git refuses a relative one there),
  // GIT_CONFIG_GLOBAL and, unless GIT_CONFIG_NOSYSTEM holds, GIT_CONFIG_SYSTEM.
  static std::vector<std::string> config_files(const std::vector<Setting>& given,
                                               const std::vector<std::string>& environment) {
    GitInvocation env_only;
    env_only.environment = environment;
    std::vector<std::string> files;
    for (const Setting& setting : given)
      if (is_include_key(setting.key) && setting.value && !std::filesystem::path(*setting.value).is_relative())
        files.push_back(*setting.value);
    // The line's own GIT_CONFIG_NOSYSTEM wins over the caller's; an empty one is false.
    const std::optional<std::string> nosystem = environment_value(env_only, "GIT_CONFIG_NOSYSTEM");
    const bool no_system = nosystem ? !nosystem->empty() && *nosystem != "0" && core::py_lower(*nosystem) != "false"
                                    : core::env_flag("GIT_CONFIG_NOSYSTEM");
    for (const char* variable : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
      if (std::optional<std::string> file = environment_value(env_only, variable))
        if (!no_system || std::string_view(variable) != "GIT_CONFIG_SYSTEM") files.push_back(*file);
    return files;
  }

  // An alias, from every route git reads configuration by, the last read winning:
  // the command line's `-c` (and GIT_CONFIG_PARAMETERS, where git keeps them),
  // GIT_CONFIG_COUNT's pairs, the files `include.path`, GIT_CONFIG_GLOBAL and
  // GIT_CONFIG_SYSTEM name, then the line's `git config`, then the repository's and
  // the user's files.
  std::optional<std::string> alias_value(std::string_view name, const std::vector<Setting>& given,
                                         const std::vector<std::string>& environment) const {
    const std::string key = "alias." + core::py_lower(name);
    std::optional<std::string> value;
    for (const Setting& setting : given)
      if (core::py_lower(setting.key) == key && setting.value) value = setting.value;
    if (value) return value;
    GitInvocation env_only;
    env_only.environment = environment;
    if (std::optional<std::string> parameters = environment_value(env_only, "GIT_CONFIG_PARAMETERS"))
      for (const auto& [set_key, set_value] : config_parameters(*parameters))
        if (core::py_lower(set_key) == key) value = set_value;
    if (value) return value;
    const std::optional<std::string> count = environment_value(env_only, "GIT_CONFIG_COUNT");
    const int pairs = count && !count->empty() && count->size() < 4 && std::all_of(count->begin(), count->end(), ::isdigit)
                          ? std::stoi(*count)
                          : 0;
    for (int i = 0; i < pairs; ++i) {
      const std::optional<std::string> set_key = environment_value(env_only, "GIT_CONFIG_KEY_" + std::to_string(i));
      if (set_key && core::py_lower(*set_key) == key)
        value = environment_value(env_only, "GIT_CONFIG_VALUE_" + std::to_string(i));
    }
    if (value) return value;
    for (const std::string& file : config_files(given, environment)) {
      const auto settings = read_config_settings(file);
      if (const auto found = settings.find(key); found != settings.end()) return found->second;
    }
    if (const auto set = config_.find(key); set != config_.end()) return set->second.value;
    if (settings_) return settings_->alias(name);
    return std::nullopt;
  }

  // An alias stands for its words in place of the subcommand, git's global options
  // kept; a `!` alias is a shell line, run with the arguments after it.
  void expand_alias(const core::ShellWords& program, std::size_t at, const std::string& value,
                    const std::vector<std::string>& environment, int depth, int alias_depth, const Alias& through) {
    if (core::starts_with(value, "!")) {
      std::string text = value.substr(1);
      for (std::size_t i = at + 1; i < program.size(); ++i) text += " " + shell_quoted(program[i]);
      const std::size_t before = found.size();
      ++shell_aliases_;
      if (shell_aliases_ <= MAX_ALIAS_DEPTH) {
        std::string exports;
        for (const std::string& assignment : environment) exports += "export " + shell_quoted(assignment) + "; ";
        line(exports + text, depth + 1);
      } else {
        stop(too_deep());
      }
      for (std::size_t i = before; i < found.size(); ++i) {
        if (found[i].alias.empty()) {
          found[i].alias = through.name;
          found[i].alias_value = through.value;
        }
      }
      return;
    }
    core::ShellWords words(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<bool> marks(words.size(), false);
    for (core::ShellWords& command : core::shell_simple_commands(value)) {
      words.insert(words.end(), command.begin(), command.end());
      break;  // git splits an alias into words; it runs no separators
    }
    marks.resize(words.size(), false);
    words.insert(words.end(), program.begin() + static_cast<std::ptrdiff_t>(at) + 1, program.end());
    marks.resize(words.size(), false);
    read(words, marks, environment, depth, alias_depth + 1, through);
  }

  // Where the run works: the shell's folder, moved by `-C`, or the git folder
  // `--git-dir` or GIT_DIR names.
  void place(GitInvocation& git, const core::ShellWords& program) const {
    std::filesystem::path folder = cwd_;
    std::string by = folder.empty() ? std::string() : "cd " + folder.generic_string() + " && ";
    std::optional<std::filesystem::path> git_dir;
    if (std::optional<std::string> value = environment_value(git, "GIT_DIR")) {
      git_dir = folder / *value;
      by += "GIT_DIR=" + *value + " ";
    }
    by += "git";
    for (std::size_t at = 1; at < program.size() && program[at].starts_with("-"); ++at) {
      const std::string& word = program[at];
      const bool next = at + 1 < program.size();
      if (word == "-C" && next && !program[at + 1].empty()) folder /= program[at + 1];
      if (word == "--git-dir" && next) git_dir = folder / program[at + 1];
      if (word.starts_with("--git-dir=")) git_dir = folder / word.substr(10);
      by += " " + word;
      if (global_takes_value(word) && next) by += " " + program[++at];
    }
    git.place = (base_ / (git_dir ? *git_dir : folder)).lexically_normal();
    if (git.place == ".") git.place.clear();
    if (!git.place.empty()) git.place_by = std::move(by);
  }

  bool own_hooks(std::string_view value) const { return settings_ && settings_->is_own_hooks_dir(value); }

  void moved_by(GitInvocation& git, std::string words) const {
    if (git.sets_hooks_path) return;
    git.sets_hooks_path = true;
    git.hooks_path_by = std::move(words);
  }

  // Whether this run's configuration moves the hooks away from the repository's own
  // folder, and by which words.
  void judge_hooks_path(GitInvocation& git, const std::vector<Setting>& given) const {
    // Only a run of a command that runs hooks can skip them: no configuration file
    // is read for the others.
    if (!runs_commit_or_push_hooks(git.subcommand)) return;
    const Setting* last_hooks_path = nullptr;
    for (const Setting& setting : given) {
      if (names_hooks_path(setting.key)) last_hooks_path = &setting;
      if (is_include_key(setting.key) && (!setting.value || config_file_may_move_hooks(*setting.value)))
        moved_by(git, setting.words);
    }
    // The command line's settings are read after every other source, in order: the
    // last core.hooksPath there is the one git uses.
    if (last_hooks_path) {
      if (!last_hooks_path->value || !own_hooks(*last_hooks_path->value)) moved_by(git, last_hooks_path->words);
      return;
    }
    for (const std::string& assignment : git.environment) {
      const std::size_t equals = assignment.find('=');
      const std::string name = assignment.substr(0, equals);
      const std::string value = assignment.substr(equals + 1);
      if (core::starts_with(name, "GIT_CONFIG_KEY_") && (names_hooks_path(value) || is_include_key(value))) {
        const std::optional<std::string> set = environment_value(git, "GIT_CONFIG_VALUE_" + name.substr(15));
        if (is_include_key(value) || !set || !own_hooks(*set)) moved_by(git, assignment);
      }
      const std::string lowered = core::py_lower(value);
      if (name == "GIT_CONFIG_PARAMETERS" &&
          (lowered.find(HOOKS_PATH_KEY) != std::string::npos || lowered.find("include") != std::string::npos))
        moved_by(git, assignment);
      if ((name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_SYSTEM") && config_file_may_move_hooks(value))
        moved_by(git, assignment);
      // Another home is another user configuration, which the line may have written.
      if (name == "HOME" || name == "XDG_CONFIG_HOME") moved_by(git, assignment);
    }
    for (const auto& [key, set] : config_) {
      if (key == HOOKS_PATH_KEY && !own_hooks(set.value)) moved_by(git, set.words);
      if (is_include_key(key)) moved_by(git, set.words);
    }
  }

  // `git config [options] [set] NAME VALUE` earlier in the line holds for the git
  // commands after it; `--unset NAME` takes it back.
  void remember_config(const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    bool unset = false;
    bool other_action = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.size() > 1 && arg[0] == '-') {
        if (arg == "--unset" || arg == "--unset-all") unset = true;
        else if (arg == "-f" || arg == "--file" || arg == "--blob" || arg == "--type" || arg == "--default" ||
                 arg == "--comment")
          ++i;
        else if (arg != "--add" && arg != "--replace-all" && arg != "--global" && arg != "--system" &&
                 arg != "--local" && arg != "--worktree" && !core::starts_with(arg, "--file=") &&
                 !core::starts_with(arg, "--type=") && arg != "--bool" && arg != "--int" && arg != "--path" &&
                 arg != "--bool-or-int" && arg != "--fixed-value" && arg != "--includes" && arg != "--no-includes")
          other_action = true;
        continue;
      }
      operands.push_back(arg);
    }
    if (!operands.empty() && (operands.front() == "set" || operands.front() == "unset")) {
      unset = unset || operands.front() == "unset";
      operands.erase(operands.begin());
    }
    if (other_action || operands.empty()) return;
    const std::string key = core::py_lower(operands.front());
    if (unset) {
      config_.erase(key);
      return;
    }
    if (operands.size() < 2) return;  // a read
    config_[key] = {operands[1], "git config " + operands[0] + " " + operands[1]};
  }

  static constexpr int MAX_ALIAS_DEPTH = 8;

  struct SetValue {
    std::string value;
    std::string words;  // the command that set it, for the reason
  };

  const GitSettings* settings_;
  std::filesystem::path cwd_;  // where the command being read runs, as the shell reader follows `cd`
  // Where the line itself starts, relative to the repository's root (or absolute);
  // empty at the root.
  std::filesystem::path base_;
  std::map<std::string, SetValue, std::less<>> config_;
  int shell_aliases_ = 0;
};

std::optional<std::string> through_alias(const GitInvocation& git, std::string phrase) {
  if (git.alias.empty()) return phrase;
  return phrase + " through the alias `" + git.alias + "` (`" + git.alias_value + "`)";
}

// The commands that write a commit object with no hook run, named as the line
// runs them: `commit-tree`, `stash create`, `fast-import`, `hash-object -t commit -w`.
std::optional<std::string> hookless_commit(const GitInvocation& git) {
  const std::vector<std::string>& args = git.arguments;
  const auto has = [&](std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (git.subcommand == "commit-tree" || git.subcommand == "fast-import") return git.subcommand;
  if (git.subcommand == "stash" && !args.empty() && args.front() == "create") return std::string("stash create");
  if (git.subcommand == "hash-object" && has("-w") && (has("commit") || has("-tcommit") || has("--type=commit")))
    return std::string("hash-object");
  return std::nullopt;
}

// The commands that can point a branch or HEAD at a commit they are given: with a
// commit made earlier in the line by no hook, what they point at is unchecked.
bool moves_a_ref(const GitInvocation& git) {
  for (std::string_view name : {"update-ref", "reset", "merge", "checkout", "switch", "branch", "rebase", "fetch",
                                "pull", "worktree", "symbolic-ref", "cherry-pick", "tag"})
    if (git.subcommand == name) return true;
  return false;
}

// The commands that write refs of the repository they run in.
bool changes_refs(const GitInvocation& git) {
  if (moves_a_ref(git)) return true;
  for (std::string_view name : {"commit", "am", "revert", "fast-import", "receive-pack", "replace", "notes", "stash",
                                "filter-branch"})
    if (git.subcommand == name) return true;
  return false;
}

// A run that changes another repository's refs with no pre-push hook: git's
// plumbing that sends refs itself.
std::optional<std::string> hookless_push(const GitInvocation& git) {
  if (git.subcommand == "send-pack" || git.subcommand == "http-push")
    return "`git " + git.subcommand + "`, which updates another repository's refs with no pre-push hook,";
  return std::nullopt;
}

// The words a cherry-pick or revert gives that make it commit nothing.
bool commits_nothing(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--abort" || arg == "--quit" || arg == "-h") return true;
    if (arg.size() >= 6 && core::starts_with("--no-commit", arg)) return true;
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && arg.find_first_of("mXS") == std::string::npos &&
        arg.find('n') != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

std::optional<GitInvocation> git_invocation(const ShellWords& words) {
  std::optional<core::ShellInvocation> invocation = core::invoked_program(words);
  if (!invocation || !is_git_program(invocation->program.front())) return std::nullopt;
  core::RunCommand run;
  run.environment = invocation->assignments;
  run.program = invocation->program;
  run.expanded.assign(run.program.size(), false);
  // One command alone: nothing earlier in a line, no configuration files.
  GitReader reader(nullptr);
  reader.command(run, 0);
  for (GitInvocation& git : reader.found)
    if (git.alias.empty()) return std::move(git);
  return std::nullopt;
}

std::vector<GitInvocation> git_invocations(std::string_view line, const GitSettings* settings) {
  GitReader reader(settings);
  reader.line(line, 0);
  return std::move(reader.found);
}

std::optional<std::string> environment_value(const GitInvocation& git, std::string_view name) {
  for (auto pair = git.environment.rbegin(); pair != git.environment.rend(); ++pair) {
    const std::size_t equals = pair->find('=');
    if (equals != std::string::npos && std::string_view(*pair).substr(0, equals) == name) return pair->substr(equals + 1);
  }
  return std::nullopt;
}

namespace {

// A comma-separated list (pre-commit's SKIP, lefthook's LEFTHOOK_EXCLUDE) with an item
// that names one of trelbo's steps.
bool names_trelbo_step(std::string_view list) {
  for (const std::string& item : core::py_split(list, ",")) {
    const std::string trimmed = core::py_strip(item);
    if (core::starts_with(trimmed, "trelbo")) return true;
  }
  return false;
}

struct OffSwitch {
  std::string_view name;
  std::string_view what;  // what the value does, for the person asked
  bool (*switches_off)(std::string_view value);
};

const std::vector<OffSwitch>& off_switches() {
  static const std::vector<OffSwitch> switches = {
      {"HUSKY", "switches husky's hooks off", [](std::string_view value) { return value == "0"; }},
      {"HUSKY_SKIP_HOOKS", "switches husky's hooks off", [](std::string_view value) { return !value.empty(); }},
      {"LEFTHOOK", "switches lefthook's hooks off",
       [](std::string_view value) { return value == "0" || core::py_lower(value) == "false"; }},
      {"LEFTHOOK_EXCLUDE", "has lefthook leave trelbo's command out", names_trelbo_step},
      // lefthook's runner reads the configuration this names, which may not hold the step.
      {"LEFTHOOK_CONFIG", "has lefthook read another configuration, which may not run trelbo's command",
       [](std::string_view value) { return !value.empty(); }},
      // git's lefthook hooks run this program with the hook's arguments.
      {"LEFTHOOK_BIN", "has git's lefthook hooks run another program in lefthook's place",
       [](std::string_view value) {
         return !value.empty() && std::filesystem::path(std::string(value)).filename() != "lefthook";
       }},
      {"SKIP", "has the pre-commit framework leave trelbo's hook out", names_trelbo_step},
  };
  return switches;
}

}  // namespace

std::optional<std::string> manager_off_switch(std::string_view name, std::string_view value) {
  for (const OffSwitch& each : off_switches())
    if (each.name == name && each.switches_off(value))
      return "`" + std::string(name) + "=" + std::string(value) + "`, which " + std::string(each.what) + ",";
  return std::nullopt;
}

const std::vector<std::string_view>& manager_off_switch_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const OffSwitch& each : off_switches()) out.push_back(each.name);
    return out;
  }();
  return names;
}

namespace {

// The off-switch this run of git's hooks gets: the line's own assignment of a
// variable wins over the environment it inherits.
std::optional<std::string> off_switch_of(const GitInvocation& git) {
  for (std::string_view name : manager_off_switch_names()) {
    std::optional<std::string> value = environment_value(git, name);
    if (!value) value = core::getenv_opt(std::string(name).c_str());
    if (!value) continue;
    if (std::optional<std::string> reason = manager_off_switch(name, *value)) return reason;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hook_skip_reason(const GitInvocation& git) {
  if (git.subcommand.empty()) return std::nullopt;
  const SubcommandGrammar* grammar = grammar_of(git.subcommand);
  const std::optional<HookSwitches> switches = grammar ? hook_switches(*grammar, git.arguments) : HookSwitches{};
  // A run git refuses, a dry run, or one told to commit nothing, commits and pushes nothing.
  if (!switches || switches->dry_run || switches->idle) return std::nullopt;
  if (switches->no_verify) {
    const std::string& word = switches->no_verify_word;
    return through_alias(git, word == "--no-verify" ? "`--no-verify`" : "`" + word + "` (--no-verify)");
  }
  if (git.sets_hooks_path) {
    // A folder the line computes in a way the reader cannot follow may be the hooks' own.
    const bool unresolved = git.hooks_path_by.find_first_of("$`") != std::string::npos;
    return through_alias(git, "`" + git.hooks_path_by + "`, which " +
                                  (unresolved ? "sets git's hooks folder to a path trelbo could not resolve,"
                                              : "moves git's hooks away,"));
  }
  // trelbo's steps are the commit's hooks: a push or merge the switch also reaches
  // passes over none of them.
  if (git.subcommand == "commit")
    if (std::optional<std::string> off = off_switch_of(git)) return through_alias(git, *off);
  if ((git.subcommand == "cherry-pick" || git.subcommand == "revert") && !commits_nothing(git.arguments))
    return through_alias(git, "`git " + git.subcommand + "`, which runs no pre-commit hook,");
  return std::nullopt;
}

bool makes_commit(const GitInvocation& git) {
  if (git.subcommand != "commit") return false;
  // `git commit --help` and `-h` are options git reads as no commit's.
  const std::optional<HookSwitches> switches = hook_switches(*grammar_of("commit"), git.arguments);
  return switches && !switches->dry_run;
}

namespace {

// What the git runs a reader found make of the line.
std::optional<std::string> hook_skip_of(GitReader& reader, std::string_view line, const GitSettings* settings,
                                        std::string* unread) {
  if (unread && reader.limit) *unread = *reader.limit;
  std::optional<std::string> maker;  // the first command that made a commit no hook saw
  for (const GitInvocation& git : reader.found) {
    if (std::optional<std::string> reason = hook_skip_reason(git)) return reason;
    if (std::optional<std::string> reason = hookless_push(git)) return reason;
    if (!git.unread_config.empty())
      return "`git " + git.subcommand + "`, which a configuration file trelbo could not read (`" + git.unread_config +
             "`) may make an alias of,";
    if (settings && changes_refs(git) && !git.place.empty() && settings->is_remote(git.place))
      return "`" + git.place_by + " " + git.subcommand + "`, which changes a remote's refs with no pre-push hook,";
    if (maker && moves_a_ref(git))
      return "`git " + *maker + "` with `git " + git.subcommand + "`, which make a commit no hook sees,";
    if (std::optional<std::string> made = hookless_commit(git)) {
      // fast-import writes the refs its stream names itself.
      if (git.subcommand == "fast-import") return "`git fast-import`, which makes commits no hook sees,";
      if (!maker) maker = made;
    }
    if (git.unsure && !reader.unsure_word) reader.unsure_word = git.subcommand;
  }
  if (!reader.unsure_word && !reader.unsure_option) return std::nullopt;
  const std::optional<std::string> marker = skip_marker(line);
  if (!marker) return std::nullopt;
  if (reader.unsure_word)
    return "`" + *reader.unsure_word + "`, an expansion the line runs as a command, with `" + *marker + "` on the line,";
  return "`" + *reader.unsure_option + "`, an expansion git reads among its options, with `" + *marker +
         "` on the line,";
}

}  // namespace

std::optional<std::string> line_hook_skip(std::string_view line, const GitSettings* settings, std::string* unread) {
  GitReader reader(settings);
  reader.line(line, 0);
  return hook_skip_of(reader, line, settings, unread);
}

struct HookSkipReader::State {
  const GitSettings* settings;
  GitReader reader;
};

HookSkipReader::HookSkipReader(const GitSettings* settings, const std::filesystem::path& start)
    : state_(new State{settings, GitReader(settings)}) {
  state_->reader.starts_at(start);
}
HookSkipReader::~HookSkipReader() = default;

core::ReadOptions HookSkipReader::read_options() const { return state_->reader.options(); }

void HookSkipReader::read(const core::RunCommand& run) { state_->reader.command(run, 0); }

LineHookSkip HookSkipReader::answer(std::string_view line, std::optional<std::string> stopped) {
  if (stopped) state_->reader.stopped_at(std::move(*stopped));
  LineHookSkip skip;
  skip.finding = hook_skip_of(state_->reader, line, state_->settings, &skip.unread);
  return skip;
}

bool line_skips_git_hooks(std::string_view line, const GitSettings* settings) {
  return line_hook_skip(line, settings).has_value();
}

std::optional<std::string> commit_own_staging(const GitInvocation& git) {
  if (git.subcommand != "commit") return std::nullopt;
  std::optional<std::string> word = own_staging_word(git.arguments);
  if (!word) return std::nullopt;
  return "`" + *word + "`" + (git.alias.empty() ? "" : " (through the alias `" + git.alias + "`)");
}

}  // namespace trelbo::utils
