#pragma once
// The aider adapter.
//
// aider keeps no session store this system reads and has no session id. It exports
// no variable of its own into the commands it runs (its AIDER_* variables are
// settings a person exports), and its chat history file stays behind after every
// run, so neither tells that aider runs now: the process is never detected as
// aider's. aider's commits are known from the commit itself, by what aider writes
// into it: " (aider)" after the author or committer name, or its
// "Co-authored-by: aider (<model>) <...>" trailer (made_commit).
// Every other operation is the base's default: no hook rows, no skills, no notes.
//
// aider commits on its own with `git commit --no-verify` unless its setting
// git-commit-verify is true, so by default git's pre-commit hook, and with it the
// attestation check, never runs for aider's commits.
#include <filesystem>
#include <optional>
#include <string>

#include "agents/base.hpp"

namespace trelbo::agents {

inline constexpr std::string_view AIDER_HISTORY_FILE = ".aider.chat.history.md";
// aider's configuration file, read from the home folder, the repository root and the
// working directory, the later ones winning.
inline constexpr std::string_view AIDER_CONFIG_FILE = ".aider.conf.yml";
// The setting that makes aider's commits run git's commit hooks (false by default).
inline constexpr std::string_view AIDER_COMMIT_VERIFY_SETTING = "git-commit-verify";
inline constexpr std::string_view AIDER_COMMIT_VERIFY_ENV = "AIDER_GIT_COMMIT_VERIFY";

class AiderAdapter final : public AdapterFor<AiderAdapter> {
 public:
  std::string name() const override { return "aider"; }
  std::string provider() const override { return "aider"; }

  // The nearest AIDER_HISTORY_FILE that is a regular file (a link to one counts),
  // from the working directory (links resolved) up to the file-system root; nullopt
  // when there is none. Throws on a file-system error (a removed working directory).
  static std::optional<std::filesystem::path> find_history();

  // Whether aider's own configuration has its commits run git's commit hooks:
  // AIDER_GIT_COMMIT_VERIFY when set, else git-commit-verify in the repository's
  // .aider.conf.yml, else in the home folder's; false when none says so (aider's
  // default). An unreadable or malformed file says nothing.
  static bool commits_run_git_hooks(const std::filesystem::path& repo_root);

  // Whether aider made a commit with these author and committer names and this
  // message: either name ends in " (aider)", or a message line is aider's co-author
  // trailer (the key in any letter case).
  static bool made_commit(std::string_view author_name, std::string_view committer_name, std::string_view message);
};

// Its overrides are instantiated in aider.cpp.
extern template class AdapterFor<AiderAdapter>;

}  // namespace trelbo::agents
