#pragma once
// The few settings of a repository's and its user's git configuration that decide
// what a git command line does with the hooks: the aliases, and the folder the
// hooks run from. Read from git's own files, without starting git (the enforcement
// hook runs on every agent shell call), and only when a line needs them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::utils {

class GitSettings {
 public:
  // The configuration git uses in the working tree at `repo_root`; an empty path
  // reads the user's and the system's files only.
  explicit GitSettings(std::filesystem::path repo_root);

  const std::filesystem::path& repo_root() const { return repo_root_; }

  // The value of alias.NAME (the name folded as git folds it), when one is set.
  std::optional<std::string> alias(std::string_view name) const;

  // True when core.hooksPath given as `value` names the folder the repository's
  // hooks run from already, so setting it skips nothing.
  bool is_own_hooks_dir(std::string_view value) const;

  // The folder git runs this repository's hooks from: core.hooksPath's, else the
  // `hooks` folder of the common git directory; absolute and lexically normal.
  // Nothing without a repository.
  std::optional<std::filesystem::path> hooks_dir() const;

  // What git prints, with a newline, for a command that only reads these places and
  // settings: `git rev-parse --git-path PATH`, `--show-toplevel`, `--git-dir`,
  // `--git-common-dir`, `git config [--get] core.hooksPath`. Nothing for any other.
  std::optional<std::string> output_of(const std::vector<std::string>& words) const;

  // The last value of `key` ("section.name", lower-cased) in the files git reads.
  std::optional<std::string> value(std::string_view key) const;

  // True when these files are all the configuration git reads here, so a value they
  // lack git lacks too: a repository was found, the environment adds no settings
  // and moves nothing, git is the system one, and no file includes others on a
  // condition.
  bool holds_all_settings() const;

  // Whether `folder` (relative to the working tree's root, or absolute) is, or lies
  // in, a repository one of this repository's remotes names by a local path.
  bool is_remote(const std::filesystem::path& folder) const;

 private:
  void load() const;
  std::filesystem::path resolved_dir(std::string_view path) const;

  std::filesystem::path repo_root_;
  mutable bool loaded_ = false;
  mutable std::map<std::string, std::string, std::less<>> values_;  // lower-cased key, last value
  mutable std::filesystem::path common_dir_;
  mutable std::filesystem::path git_dir_;
};

// The `key = value` settings of one git configuration text, keys lower-cased as
// git folds them (`section.name`, or `section.subsection.name` with the subsection
// kept as written), in file order. `[include] path` entries are listed like any
// other, for the caller to follow.
std::vector<std::pair<std::string, std::string>> parse_git_config(std::string_view text);

// The settings of a configuration file given to git (GIT_CONFIG_GLOBAL, an
// `include.path`), its includes followed, a later value winning; empty when it
// cannot be read.
std::map<std::string, std::string, std::less<>> read_config_settings(const std::filesystem::path& file);

// True when a configuration file given to git may change where its hooks run: it
// cannot be read, or it names hooksPath or includes other files.
bool config_file_may_move_hooks(const std::filesystem::path& file);

}  // namespace trelbo::utils
