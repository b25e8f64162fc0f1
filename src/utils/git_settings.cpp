#include "utils/git_settings.hpp"

#include <algorithm>
#include <utility>

#include "core/repo_root.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::utils {
namespace {

namespace fs = std::filesystem;

// A configuration file is small; one past this is not read.
constexpr std::uint64_t MAX_CONFIG_BYTES = 1024 * 1024;
constexpr int MAX_INCLUDE_DEPTH = 5;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

class ConfigParser {
 public:
  explicit ConfigParser(std::string_view text) : text_(text) {}

  std::vector<std::pair<std::string, std::string>> run() {
    while (at_ < text_.size()) {
      skip_blanks();
      if (at_ >= text_.size()) break;
      const char c = text_[at_];
      if (c == '\n') {
        ++at_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        section();
      } else if (is_key_char(c)) {
        entry();
      } else {
        skip_line();
      }
    }
    return std::move(out_);
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
  }
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // `[section]`, `[section "sub"]` or the old `[section.sub]`.
  void section() {
    ++at_;
    std::string name;
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '"' && text_[at_] != ' ' && text_[at_] != '\n')
      name += text_[at_++];
    section_ = core::py_lower(name);
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == '"') {
      ++at_;
      std::string sub;
      while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\n') {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        sub += text_[at_++];
      }
      section_ += "." + sub;
    }
    // An entry may follow the header on its line.
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '\n') ++at_;
    if (at_ < text_.size() && text_[at_] == ']') ++at_;
  }

  void entry() {
    std::string key;
    while (at_ < text_.size() && is_key_char(text_[at_])) key += text_[at_++];
    skip_blanks();
    std::string value = "true";
    if (at_ < text_.size() && text_[at_] == '=') {
      ++at_;
      value = read_value();
    } else {
      skip_line();
    }
    out_.emplace_back(section_ + "." + core::py_lower(key), std::move(value));
  }

  // A value as git reads it: quotes group, backslashes escape, `#` and `;` outside
  // quotes end it, a backslash at the end of a line continues it, and blanks at its
  // ends that are not quoted are dropped.
  std::string read_value() {
    skip_blanks();
    std::string value;
    std::size_t kept = 0;  // the length up to the last quoted or non-blank character
    bool quoted = false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n' && !quoted) break;
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        break;
      }
      ++at_;
      if (c == '"') {
        quoted = !quoted;
        kept = value.size();
        continue;
      }
      if (c == '\\' && at_ < text_.size()) {
        const char next = text_[at_++];
        if (next == '\n') continue;
        value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
        kept = value.size();
        continue;
      }
      value += c;
      if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = value.size();
    }
    value.resize(kept);
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string section_;
  std::vector<std::pair<std::string, std::string>> out_;
};

fs::path expand_home(std::string_view path) {
  if (core::starts_with(path, "~/")) return core::home_dir() / path.substr(2);
  return fs::path(path);
}

void read_config_file(const fs::path& file, int depth, std::map<std::string, std::string, std::less<>>& values) {
  if (depth > MAX_INCLUDE_DEPTH) return;
  std::optional<std::string> text = core::read_file(file, MAX_CONFIG_BYTES);
  if (!text) return;
  for (auto& [key, value] : parse_git_config(*text)) {
    if (key == "include.path") {
      fs::path included = expand_home(value);
      if (included.is_relative()) included = file.parent_path() / included;
      read_config_file(included, depth + 1, values);
      continue;
    }
    values[key] = std::move(value);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_git_config(std::string_view text) {
  return ConfigParser(text).run();
}

std::map<std::string, std::string, std::less<>> read_config_settings(const fs::path& file) {
  std::map<std::string, std::string, std::less<>> values;
  read_config_file(expand_home(file.string()), 0, values);
  return values;
}

bool config_file_may_move_hooks(const fs::path& file) {
  if (file == "/dev/null") return false;
  std::optional<std::string> text = core::read_file(file, MAX_CONFIG_BYTES);
  if (!text) return true;
  const std::string lowered = core::py_lower(*text);
  return lowered.find("hookspath") != std::string::npos || lowered.find("include") != std::string::npos;
}

GitSettings::GitSettings(fs::path repo_root) : repo_root_(std::move(repo_root)) {}

void GitSettings::load() const {
  if (loaded_) return;
  loaded_ = true;
  // Lowest precedence first, as git reads them.
  std::vector<fs::path> files;
  if (!core::env_flag("GIT_CONFIG_NOSYSTEM"))
    files.push_back(core::getenv_or("GIT_CONFIG_SYSTEM", "/etc/gitconfig"));
  if (std::optional<std::string> global = core::getenv_opt("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    const std::string xdg = core::getenv_or("XDG_CONFIG_HOME");
    files.push_back(xdg.empty() ? core::home_dir() / ".config" / "git" / "config" : fs::path(xdg) / "git" / "config");
    files.push_back(core::home_dir() / ".gitconfig");
  }
  std::optional<core::GitDirs> dirs;
  if (!repo_root_.empty()) dirs = core::read_git_dirs(repo_root_);
  if (dirs) {
    common_dir_ = dirs->common_dir;
    git_dir_ = dirs->git_dir;
    files.push_back(dirs->common_dir / "config");
    files.push_back(dirs->git_dir / "config.worktree");
  }
  for (const fs::path& file : files) read_config_file(file, 0, values_);
}

std::optional<std::string> GitSettings::value(std::string_view key) const {
  load();
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool GitSettings::holds_all_settings() const {
  load();
  if (common_dir_.empty()) return false;
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"})
    if (core::getenv_opt(name)) return false;
  // Another git reads another system file.
  if (!core::path_git_is_system_git()) return false;
  return std::none_of(values_.begin(), values_.end(),
                      [](const auto& entry) { return core::starts_with(entry.first, "includeif."); });
}

std::optional<std::string> GitSettings::alias(std::string_view name) const {
  load();
  const auto found = values_.find("alias." + core::py_lower(name));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

// A folder named in the configuration, as git takes it: relative to the working
// tree's root, `~/` the home folder.
fs::path GitSettings::resolved_dir(std::string_view path) const {
  fs::path dir = expand_home(path);
  if (dir.is_relative()) dir = repo_root_ / dir;
  dir = dir.lexically_normal();
  return dir.has_filename() ? dir : dir.parent_path();
}

std::optional<fs::path> GitSettings::hooks_dir() const {
  load();
  if (repo_root_.empty() || common_dir_.empty()) return std::nullopt;
  const auto configured = values_.find("core.hookspath");
  return resolved_dir(configured == values_.end() ? (common_dir_ / "hooks").string() : configured->second);
}

std::optional<std::string> GitSettings::output_of(const std::vector<std::string>& words) const {
  if (words.size() < 3 || words.size() > 4 || fs::path(words[0]).filename() != "git") return std::nullopt;
  const std::string& command = words[1];
  const std::string& option = words[2];
  // Only these read anything: every other git command is left before the files are.
  const bool asks_path = command == "rev-parse" &&
                         (option == "--git-path" || option == "--show-toplevel" || option == "--git-dir" ||
                          option == "--git-common-dir");
  if (!asks_path && !(command == "config" && core::py_lower(words.back()) == "core.hookspath")) return std::nullopt;
  load();
  if (common_dir_.empty()) return std::nullopt;
  if (command == "rev-parse" && words.size() == 3) {
    if (option == "--show-toplevel") return repo_root_.string() + "\n";
    if (option == "--git-dir") return git_dir_.string() + "\n";
    if (option == "--git-common-dir") return common_dir_.string() + "\n";
    return std::nullopt;
  }
  if (command == "rev-parse" && option == "--git-path") {
    const fs::path asked = fs::path(words[3]).lexically_normal();
    const auto first = asked.begin();
    if (first != asked.end() && *first == "hooks" && hooks_dir()) {
      fs::path inside = *hooks_dir();
      for (auto part = std::next(first); part != asked.end(); ++part) inside /= *part;
      return inside.string() + "\n";
    }
    return (git_dir_ / asked).string() + "\n";
  }
  const bool get = words.size() == 4 && option == "--get";
  if (command == "config" && (words.size() == 3 || get) && core::py_lower(words.back()) == "core.hookspath") {
    const auto found = values_.find("core.hookspath");
    return found == values_.end() ? std::string() : found->second + "\n";
  }
  return std::nullopt;
}

bool GitSettings::is_remote(const fs::path& folder) const {
  load();
  const fs::path place = (folder.is_absolute() ? folder : repo_root_ / folder).lexically_normal();
  for (const auto& [key, url] : values_) {
    if (!core::starts_with(key, "remote.") || !core::ends_with(key, ".url")) continue;
    std::string path = url;
    if (core::starts_with(path, "file://")) path = path.substr(7);
    else if (path.find("://") != std::string::npos || (path.find(':') != std::string::npos && path.front() != '/'))
      continue;  // another host's
    const fs::path remote = resolved_dir(path);
    const fs::path inside = place.lexically_relative(remote);
    if (!inside.empty() && *inside.begin() != "..") return true;
  }
  return false;
}

bool GitSettings::is_own_hooks_dir(std::string_view value) const {
  const std::optional<fs::path> own = hooks_dir();
  if (!own || value.empty()) return false;
  const fs::path given = resolved_dir(value);
  if (given == *own) return true;
  const std::optional<fs::path> real_given = core::real_path(given);
  const std::optional<fs::path> real_own = core::real_path(*own);
  return real_given && real_own && *real_given == *real_own;
}

}  // namespace trelbo::utils
