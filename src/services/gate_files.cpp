#include "services/gate_files.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <map>
#include <system_error>
#include <vector>

#include "core/fnmatch.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/repo_root.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "utils/git_invocation.hpp"
#include "utils/git_settings.hpp"

namespace trelbo::services::gate_files {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::array<std::string_view, 3> PLATFORM_GATE_FILES = {"trelborules.yaml", "config.yaml", "hook-program"};
constexpr std::string_view HOOK_SCRIPT_PATTERN = "trelbo-*.sh";
// The hook scripts trelbo writes, by name.
constexpr std::array<std::string_view, 2> HOOK_SCRIPTS = {"trelbo-attestation-check.sh", "trelbo-post-commit-upload.sh"};
// The hooks git runs, by the names it looks for, those trelbo's checks use first.
constexpr std::array<std::string_view, 28> GIT_HOOKS = {
    "pre-commit",         "commit-msg",       "pre-push",              "post-commit",      "pre-merge-commit",
    "prepare-commit-msg", "post-rewrite",     "pre-rebase",            "applypatch-msg",   "pre-applypatch",
    "post-applypatch",    "post-checkout",    "post-merge",            "pre-receive",      "update",
    "proc-receive",       "post-receive",     "post-update",           "reference-transaction", "push-to-checkout",
    "pre-auto-gc",        "sendemail-validate", "fsmonitor-watchman",  "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",    "post-index-change"};

// A glob is matched against at most this many entries of its folder: enough for any
// folder a gate file lives in, and a bound on what one shell call can cost.
constexpr std::size_t MAX_GLOB_ENTRIES = 4096;

const core::FnmatchPattern& hook_script_pattern() {
  static const core::FnmatchPattern pattern(HOOK_SCRIPT_PATTERN);
  return pattern;
}

bool has_glob(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// The path absolute and lexically normal, without a trailing separator; `~/` is the
// home folder, as the shell reads it.
fs::path resolved(std::string_view word, const fs::path& cwd) {
  fs::path path;
  if (word == "~" || core::starts_with(word, "~/")) path = core::home_dir() / std::string(word.substr(std::min<std::size_t>(2, word.size())));
  else path = fs::path(std::string(word));
  if (!path.is_absolute()) path = cwd / path;
  path = path.lexically_normal();
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

std::vector<std::string> last_components(const fs::path& path, std::size_t count) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) parts.push_back(part.string());
  if (parts.size() > count) parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(count));
  return parts;
}

// The hook scripts live in a repository's own `scripts` folder, at its root: a
// `docs/scripts` folder holds none.
bool is_repository_root(const fs::path& folder) {
  return core::exists(folder / ".git") || core::is_dir(folder / ".trelbo");
}

// The gate file of git's own a normal absolute path names: a hook in a `.git/hooks`
// or `.husky` folder (husky points core.hooksPath into it), or the repository's own
// configuration (`.git/config`, a worktree's `config.worktree`).
std::optional<std::string> git_gate_tail(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) parts.push_back(part.string());
  for (std::size_t i = parts.size(); i-- > 0;) {
    const std::size_t after = parts.size() - i - 1;
    if (parts[i] == ".husky" && after >= 1) {
      // husky's folder sits at a repository's root; `examples/.husky` is an example.
      fs::path folder;
      for (std::size_t k = 0; k < i; ++k) folder /= parts[k];
      if (!is_repository_root(folder)) return std::nullopt;
      return core::join({parts.begin() + i, parts.end()}, "/");
    }
    if (parts[i] != ".git" || after == 0) continue;
    const std::string next = parts[i + 1];
    if ((next == "hooks" && after >= 2) || (after == 1 && (next == "config" || next == "config.worktree")) ||
        (after == 3 && next == "worktrees" && parts.back() == "config.worktree"))
      return core::join({parts.begin() + i, parts.end()}, "/");
    return std::nullopt;
  }
  return std::nullopt;
}

// The gate file a normal absolute path names by its last components.
std::optional<std::string> gate_tail(const fs::path& path) {
  const std::vector<std::string> parts = last_components(path, 3);
  const std::size_t n = parts.size();
  if (n >= 3 && parts[n - 3] == ".trelbo" && parts[n - 2] == ".platform" &&
      std::find(PLATFORM_GATE_FILES.begin(), PLATFORM_GATE_FILES.end(), parts[n - 1]) != PLATFORM_GATE_FILES.end())
    return ".trelbo/.platform/" + parts[n - 1];
  if (n >= 2 && parts[n - 2] == "scripts" && hook_script_pattern().matches(parts[n - 1]) &&
      is_repository_root(path.parent_path().parent_path()))
    return "scripts/" + parts[n - 1];
  return git_gate_tail(path);
}

// How a path is shown to the person: from the working tree's root when it lies in it.
std::string shown_path(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return path.generic_string();
  return relative.generic_string();
}

// Where git runs this repository's hooks from, which may be any folder
// (core.hooksPath); read once, and only when a named path is no gate file by name.
class GitMachinery {
 public:
  explicit GitMachinery(const utils::GitSettings* settings) : settings_(settings) {}

  // The hook a path names inside that folder, as shown to the person.
  std::optional<std::string> hook_at(const fs::path& path) const {
    const std::optional<fs::path>& folder = get();
    if (!folder || path == *folder) return std::nullopt;
    const fs::path inside = path.lexically_relative(*folder);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
    return shown_path(path, settings_->repo_root());
  }

  // The user's own git configuration (and the system's), which every repository's
  // commits read: core.hooksPath set there moves the hooks of all of them.
  static std::optional<std::string> user_config_at(const fs::path& path) {
    const std::array<fs::path, 3> configs = user_configs();
    if (path == configs[0]) return std::string("~/.gitconfig");
    if (path == configs[1] || path == configs[2]) return path.string();
    return std::nullopt;
  }

  // ~/.gitconfig, git's configuration under XDG_CONFIG_HOME, and the system's.
  static std::array<fs::path, 3> user_configs() {
    const fs::path home = core::home_dir();
    const std::optional<std::string> xdg = core::getenv_opt("XDG_CONFIG_HOME");
    const fs::path xdg_config = (xdg && !xdg->empty() ? fs::path(*xdg) : home / ".config") / "git" / "config";
    return {(home / ".gitconfig").lexically_normal(), xdg_config.lexically_normal(), fs::path("/etc/gitconfig")};
  }

  // Whether a path lies in this repository: its working tree, its git folders, or a
  // linked working tree of the same repository. Another repository's files are not
  // this one's gate. Without settings, every repository's count.
  bool belongs_here(const fs::path& path) const {
    if (!settings_ || settings_->repo_root().empty()) return true;
    if (!dirs_read_) {
      dirs_read_ = true;
      dirs_ = core::read_git_dirs(settings_->repo_root());
    }
    const auto inside = [&](const fs::path& folder) {
      const fs::path relative = path.lexically_relative(folder.lexically_normal());
      return !relative.empty() && *relative.begin() != "..";
    };
    if (dirs_ && (inside(dirs_->git_dir) || inside(dirs_->common_dir))) return true;
    // The nearest working tree above the path is the repository it belongs to; a
    // linked working tree shares this one's common git folder.
    std::error_code ec;
    const fs::path root = fs::absolute(settings_->repo_root(), ec).lexically_normal();
    for (fs::path folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
      if (folder == root) return true;
      if (!core::exists(folder / ".git")) continue;
      const std::optional<core::GitDirs> other = core::read_git_dirs(folder);
      return dirs_ && other && other->common_dir.lexically_normal() == dirs_->common_dir.lexically_normal();
    }
    return false;
  }

  // Every gate file of this repository by its full path, and the folders that hold
  // them: what a path the line could not resolve is weighed against. A hook is a
  // name git runs; husky's own helpers sit in `.husky/_`.
  struct Known {
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  const Known& known(const fs::path& cwd) const {
    if (known_) return *known_;
    known_.emplace();
    std::error_code ec;
    const fs::path root = this->root(cwd);
    std::vector<fs::path> git_dirs = {root / ".git"};
    if (!dirs_read_) {
      dirs_read_ = true;
      if (settings_ && !settings_->repo_root().empty()) dirs_ = core::read_git_dirs(settings_->repo_root());
    }
    if (dirs_) git_dirs.insert(git_dirs.end(), {dirs_->git_dir, dirs_->common_dir});
    std::vector<fs::path> hook_folders;
    if (const std::optional<fs::path>& moved = get()) hook_folders.push_back(fs::absolute(*moved, ec).lexically_normal());
    for (const fs::path& git_dir : git_dirs) {
      const fs::path dir = fs::absolute(git_dir, ec).lexically_normal();
      hook_folders.push_back(dir / "hooks");
      for (const char* config : {"config", "config.worktree"}) known_->files.push_back((dir / config).string());
      known_->folders.push_back(dir.string());
    }
    hook_folders.insert(hook_folders.end(), {root / ".husky", root / ".husky" / "_"});
    for (const fs::path& folder : hook_folders) {
      known_->folders.push_back(folder.string());
      for (std::string_view hook : GIT_HOOKS) known_->files.push_back((folder / hook).string());
    }
    for (const char* helper : {"h", "husky.sh"}) known_->files.push_back((root / ".husky" / "_" / helper).string());
    for (std::string_view file : PLATFORM_GATE_FILES)
      known_->files.push_back((root / ".trelbo" / ".platform" / file).string());
    for (std::string_view script : HOOK_SCRIPTS) known_->files.push_back((root / "scripts" / script).string());
    for (const fs::path& config : user_configs()) known_->files.push_back(config.string());
    for (const fs::path& folder : {root, root / ".trelbo", root / ".trelbo" / ".platform", root / "scripts"})
      known_->folders.push_back(folder.string());
    return *known_;
  }

  // The working tree's root: the repository's, or where the call runs without one.
  fs::path root(const fs::path& cwd) const {
    std::error_code ec;
    return fs::absolute(settings_ && !settings_->repo_root().empty() ? settings_->repo_root() : cwd, ec)
        .lexically_normal();
  }

  std::optional<std::string> folder_at(const fs::path& path) const {
    const std::optional<fs::path>& folder = get();
    if (!folder || path != *folder) return std::nullopt;
    return shown_path(path, settings_->repo_root());
  }

 private:
  const std::optional<fs::path>& get() const {
    if (!read_) {
      read_ = true;
      if (settings_) folder_ = settings_->hooks_dir();
    }
    return folder_;
  }

  const utils::GitSettings* settings_;
  mutable bool read_ = false;
  mutable std::optional<fs::path> folder_;
  mutable bool dirs_read_ = false;
  mutable std::optional<core::GitDirs> dirs_;
  mutable std::optional<Known> known_;
};

std::optional<std::string> gate_file_at(const fs::path& path, const GitMachinery& hooks) {
  if (std::optional<std::string> named = gate_tail(path); named && hooks.belongs_here(path)) return named;
  if (std::optional<std::string> hook = hooks.hook_at(path)) return hook;
  if (std::optional<std::string> config = GitMachinery::user_config_at(path)) return config;
  const std::optional<fs::path> real = core::real_path(path);
  if (!real || *real == path) return std::nullopt;
  if (std::optional<std::string> named = gate_tail(*real); named && hooks.belongs_here(*real)) return named;
  return hooks.hook_at(*real);
}

bool holds_hook_script(const fs::path& folder) {
  for (const fs::path& script : core::files_with_suffix(folder, ".sh"))
    if (hook_script_pattern().matches(script.filename().string())) return true;
  return false;
}

// The folder of gate files a normal absolute path names by itself: `.trelbo`,
// `.trelbo/.platform`, a `scripts` folder holding a hook script, a hooks folder
// (`.git/hooks`, `.husky`, core.hooksPath's).
std::optional<std::string> gate_folder_named(const fs::path& path, const GitMachinery& hooks) {
  const std::vector<std::string> parts = last_components(path, 2);
  const std::size_t n = parts.size();
  if (n >= 2 && parts[n - 2] == ".trelbo" && parts[n - 1] == ".platform") return std::string(".trelbo/.platform");
  if (n >= 2 && parts[n - 2] == ".git" && parts[n - 1] == "hooks") return std::string(".git/hooks");
  if (n >= 1 && (parts[n - 1] == ".trelbo" || parts[n - 1] == ".husky")) return parts[n - 1];
  if (n >= 1 && parts[n - 1] == "scripts" && is_repository_root(path.parent_path()) && holds_hook_script(path))
    return std::string("scripts");
  return hooks.folder_at(path);
}

// A folder whose removal or move takes gate files along: one named so, the git
// folder (its hooks and configuration), or a folder holding `.trelbo/.platform` (a
// repository's root).
std::optional<std::string> gate_folder_at(const fs::path& path, const GitMachinery& hooks) {
  if (std::optional<std::string> named = gate_folder_named(path, hooks)) return named;
  if (path.filename() == ".git" && core::is_dir(path / "hooks")) return std::string(".git");
  if (core::is_dir(path / ".trelbo" / ".platform")) return (path / ".trelbo").string();
  return std::nullopt;
}

// The paths a word stands for: itself, or the entries its last component's glob
// matches in its folder (a glob in a folder's name is not expanded).
std::vector<fs::path> expansions(std::string_view word, const fs::path& cwd) {
  const fs::path path = resolved(word, cwd);
  const std::string name = path.filename().string();
  if (!has_glob(name) || has_glob(path.parent_path().string())) return {path};
  std::vector<fs::path> out;
  const core::FnmatchPattern pattern(name);
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec), end;
  for (std::size_t seen = 0; !ec && it != end && seen < MAX_GLOB_ENTRIES; it.increment(ec), ++seen) {
    const std::string entry = it->path().filename().string();
    // As the shell globs: a leading dot is matched only by a pattern that starts with one.
    if (entry.front() == '.' && name.front() != '.') continue;
    if (pattern.matches(entry)) out.push_back(it->path());
  }
  return out;
}

// The shell's brace expansion of a word, into `out`: `f{,.bak}` is `f` and `f.bak`,
// `{a,b}/c` is `a/c` and `b/c`; a group without a comma is kept as written. Bounded,
// as one word cannot stand for more paths than a shell call could name.
void brace_expand(const std::string& word, std::vector<std::string>& out, int depth = 0) {
  constexpr int MAX_GROUPS = 8;
  for (std::size_t open = word.find('{'); open != std::string::npos && depth < MAX_GROUPS;
       open = word.find('{', open + 1)) {
    std::vector<std::size_t> commas;
    int nesting = 0;
    std::size_t close = open + 1;
    for (; close < word.size(); ++close) {
      if (word[close] == '{') ++nesting;
      if (word[close] == '}' && nesting-- == 0) break;
      if (word[close] == ',' && nesting == 0) commas.push_back(close);
    }
    if (close >= word.size()) break;
    if (commas.empty()) continue;
    commas.push_back(close);
    std::size_t from = open + 1;
    for (std::size_t comma : commas) {
      brace_expand(word.substr(0, open) + word.substr(from, comma - from) + word.substr(close + 1), out, depth + 1);
      from = comma + 1;
    }
    return;
  }
  out.push_back(word);
}

// --- Paths the line does not spell out -------------------------------------------
//
// A path the reader could not compute whole is known by its shape: the parts the
// line spells out, and core::UNKNOWN_PART for each part it could not (any text,
// separators included). A file's name taken from such a path (`cp "$f" dir/`)
// holds core::UNKNOWN_NAME instead: any text but a separator.
using core::UNKNOWN_NAME;
using core::UNKNOWN_PARTS;

bool holds_unknown(std::string_view text) { return text.find_first_of(UNKNOWN_PARTS) != std::string_view::npos; }

// Something besides the unknown parts and separators: `"$d"/` knows nothing of
// where it leads, `"$d/config"` knows its name.
bool knows_something(std::string_view shape) {
  return shape.find_first_not_of("\x1f\x1e/.") != std::string_view::npos;
}

// The shape of the path a word names from `base`, absolute unless it starts with an
// unknown part (which may itself be absolute), `.` and `..` taken as far as the
// known parts allow: a `..` after an unknown part may lead anywhere.
std::string shape_of(std::string_view word, const fs::path& base) {
  std::string path;
  if (!word.empty() && holds_unknown(word.substr(0, 1))) path = word;
  else if (word.starts_with("/")) path = word;
  else if (word == "~" || word.starts_with("~/")) path = core::home_dir().string() + "/" + std::string(word.substr(1));
  else path = base.string() + "/" + std::string(word);
  const bool absolute = path.starts_with("/");
  std::vector<std::string> parts;
  for (std::string_view part : core::py_split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.emplace_back(part);
    } else if (!parts.empty() && !holds_unknown(parts.back())) {
      parts.pop_back();
    } else if (!parts.empty()) {
      parts = {std::string(1, core::UNKNOWN_PART)};
    }
  }
  std::string out = absolute && !(!parts.empty() && parts[0] == std::string(1, core::UNKNOWN_PART)) ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // Unknown parts side by side are one: it keeps the matching below linear.
  out.erase(std::unique(out.begin(), out.end(), [](char a, char b) { return a == b && holds_unknown({&a, 1}); }),
            out.end());
  return out;
}

// The shape of a text that still holds expansions as written, where a variable or a
// parameter was handed one the reader could not compute (`sh -c 'cat > "$1/x"' _
// "$d"`): each `$NAME`, `${...}`, `$(...)` and backquoted part is unknown.
std::string unknown_expansions(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    std::size_t end = i + 1;
    if (c == '`') {
      end = std::min(text.find('`', i + 1), text.size() - 1) + 1;
    } else if (c == '$' && (next == '{' || next == '(')) {
      const char close = next == '{' ? '}' : ')';
      int depth = 0;
      for (end = i + 1; end < text.size(); ++end) {
        if (text[end] == next) ++depth;
        if (text[end] == close && --depth == 0) break;
      }
      end = std::min(end + 1, text.size());
    } else if (c == '$' && (std::isalnum(static_cast<unsigned char>(next)) || next == '_')) {
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    } else if (c == '$' && next != '\0' && std::string_view("@*#?!-").find(next) != std::string_view::npos) {
      end = i + 2;
    } else {
      out += c;
      ++i;
      continue;
    }
    if (out.empty() || out.back() != core::UNKNOWN_PART) out += core::UNKNOWN_PART;
    i = end;
  }
  return out;
}

// The name of the last component of a word, an unknown part in it standing for part
// of one name only.
std::string name_of(const std::string& word) {
  std::string name = fs::path(word).filename().string();
  std::replace(name.begin(), name.end(), core::UNKNOWN_PART, UNKNOWN_NAME);
  return name;
}

// Whether a path of this shape could be `path`. Not the program's fnmatch: an unknown
// part of a path may hold separators where a name's may not, a distinction that
// matcher has no wildcard for; and the known parts are literal text. One pass per
// character of the shape, whatever the number of unknown parts.
bool could_be(std::string_view shape, std::string_view path) {
  // reach[j]: the shape read so far can be the first j characters of the path.
  std::vector<char> reach(path.size() + 1, 0), next(path.size() + 1, 0);
  reach[0] = 1;
  for (const char c : shape) {
    for (std::size_t j = 0; j <= path.size(); ++j) {
      if (c == core::UNKNOWN_PART) next[j] = reach[j] || (j > 0 && next[j - 1]);
      else if (c == UNKNOWN_NAME) next[j] = reach[j] || (j > 0 && next[j - 1] && path[j - 1] != '/');
      else next[j] = j > 0 && reach[j - 1] && path[j - 1] == c;
    }
    reach.swap(next);
  }
  return reach[path.size()] != 0;
}

// The word as the person reads it in a reason: each unknown part as an ellipsis.
std::string shown_shape(std::string_view shape) {
  std::string out;
  for (char c : shape) out += holds_unknown({&c, 1}) ? std::string("\u2026") : std::string(1, c);
  return out;
}

// What a command may do to a path it names: write it (a redirection, a copy's
// destination), change it or a gate folder it names (any program that is not
// known only to read), or remove it with all it holds.
// The files a Codex patch touches: the paths of its file header lines.
std::vector<std::string> patch_paths(std::string_view patch) {
  static constexpr std::array<std::string_view, 4> HEADERS = {"*** Add File: ", "*** Update File: ",
                                                              "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> out;
  for (std::string_view line : core::py_splitlines(patch)) {
    for (std::string_view header : HEADERS)
      if (core::starts_with(line, header)) {
        std::string path = core::py_strip(line.substr(header.size()));
        if (!path.empty()) out.push_back(std::move(path));
      }
  }
  return out;
}

enum class Touch { Writes, Changes, Removes };

// A patch the line applies is read this far for the files it names.
constexpr std::uint64_t MAX_PATCH_BYTES = 1024 * 1024;

// The files a patch names: unified diff headers (`--- a/x`, `+++ b/x`, `diff --git
// a/x b/x`, renames and copies), each as written and with its first component
// stripped (`-p0` and `-p1`), and the headers of an apply_patch patch.
std::vector<std::string> diff_paths(std::string_view patch) {
  std::vector<std::string> out;
  auto add = [&](std::string_view path) {
    path = path.substr(0, path.find('\t'));
    const std::string trimmed = core::py_strip(path);
    if (trimmed.empty() || trimmed == "/dev/null") return;
    out.push_back(trimmed);
    if (const std::size_t slash = trimmed.find('/'); slash != std::string::npos) out.push_back(trimmed.substr(slash + 1));
  };
  for (std::string_view line : core::py_splitlines(patch)) {
    for (std::string_view header : {"--- ", "+++ ", "rename to ", "rename from ", "copy to "})
      if (core::starts_with(line, header)) add(line.substr(header.size()));
    if (core::starts_with(line, "diff --git "))
      for (const std::string& word : core::py_split(std::string(line.substr(11)), " ")) add(word);
  }
  for (std::string& path : patch_paths(patch)) out.push_back(std::move(path));
  return out;
}

struct Target {
  std::string word;
  Touch touch;
  // The command may change the path, as far as the reader knows (any program not
  // known only to read, `rm`): a word of it that is wholly unknown, or one read
  // from a folder the line could not resolve, is no path it names.
  bool guessed = false;
};

// Programs that only read the files they name (or create folders, which changes
// no file): naming a gate file to them changes nothing. git's own writes
// (checkout, restore, rm) are left to git.
constexpr std::array<std::string_view, 58> READ_ONLY_PROGRAMS = {
    "cat",       "tac",       "head",      "tail",      "less",      "more",      "grep",      "egrep",
    "fgrep",     "rg",        "ag",        "ack",       "diff",      "cmp",       "comm",      "wc",
    "md5sum",    "sha1sum",   "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum",     "shasum",
    "cksum",     "sum",       "ls",        "stat",      "file",      "du",        "tree",      "realpath",
    "readlink",  "basename",  "dirname",   "echo",      "printf",    "test",      "[",         "nl",
    "od",        "hexdump",   "strings",   "jq",        "shellcheck", "mkdir",    "git",       "xargs",
    "eval",      "which",     "type",      "true",      "cut",       "paste",     "column",    "fold",
    "base64",    "bat"};

bool only_reads(std::string_view program) {
  return std::find(READ_ONLY_PROGRAMS.begin(), READ_ONLY_PROGRAMS.end(), program) != READ_ONLY_PROGRAMS.end();
}

// Programs that only read the files they name unless an option has them write:
// `sort -o`, `yq -i`, `awk -i inplace`, `perl -i`, `ruby -i`.
struct WritingOption {
  std::string_view program;
  char letter;               // a short option, alone or in a bundle
  std::string_view long_name;
};
constexpr std::array<WritingOption, 7> WRITING_OPTIONS = {{{"sort", 'o', "--output"},
                                                           {"yq", 'i', "--inplace"},
                                                           {"awk", 'i', "--include"},
                                                           {"gawk", 'i', "--include"},
                                                           {"perl", 'i', ""},
                                                           {"ruby", 'i', ""},
                                                           {"uniq", 0, ""}}};

bool reads_unless_told(std::string_view program, const std::vector<std::string>& arguments) {
  const WritingOption* entry = nullptr;
  for (const WritingOption& option : WRITING_OPTIONS)
    if (option.program == program) entry = &option;
  if (!entry) return false;
  // uniq writes its second operand.
  if (program == "uniq") {
    std::size_t operands = 0;
    for (const std::string& word : arguments)
      if (word.empty() || word.front() != '-') ++operands;
    return operands < 2;
  }
  for (const std::string& word : arguments) {
    if (word == "--") break;
    if (!entry->long_name.empty() && core::starts_with(word, entry->long_name)) return false;
    if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find(entry->letter) != std::string::npos)
      return false;
  }
  return true;
}

// Programs that write the files they are given (`sed` here only in place): an operand
// of theirs is written, not merely a word that may be a path.
bool writes_its_operands(std::string_view program) {
  static constexpr std::array<std::string_view, 4> WRITERS = {"tee", "truncate", "sponge", "sed"};
  return std::find(WRITERS.begin(), WRITERS.end(), program) != WRITERS.end();
}

bool is_shell_program(std::string_view program) {
  static constexpr std::array<std::string_view, 6> SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};
  return std::find(SHELLS.begin(), SHELLS.end(), program) != SHELLS.end();
}

// What the commands of a line do to the files they name.
class LineReader {
 public:
  LineReader(const fs::path& cwd, const utils::GitSettings* settings) : bases_{cwd}, hooks_(settings) {}

  // One command the line runs: its program word, then its arguments; a word that is
  // an expansion names no path the reader knows.
  void read(const core::RunCommand& run) {
    if (run.program.empty()) return;
    const std::string program = fs::path(run.program.front()).filename().string();
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < run.program.size(); ++i) brace_expand(known_of(run, i), arguments);
    if (program == "cd" || program == "pushd") return change_directory(arguments);
    if (program == "git") return git_changes(run);
    if (program == "patch") return patched_files(run, arguments);
    if (only_reads(program)) return;
    if (program == "rm" || program == "unlink" || program == "rmdir") return all_operands(arguments, Touch::Removes);
    if (program == "sed" && !sed_in_place(arguments)) return;
    if (reads_unless_told(program, arguments)) return;
    // Told to write in place (`perl -i`, `yq -i`), such a program writes its operands.
    const bool in_place = std::any_of(WRITING_OPTIONS.begin(), WRITING_OPTIONS.end(), [&](const WritingOption& option) {
      return option.program == program && option.letter == 'i';
    });
    if (program == "mv") return copy_or_move(arguments, true);
    if (program == "cp" || program == "install") return copy_or_move(arguments, false);
    if (program == "ln") return link(arguments);
    if (program == "dd") return dd_output(arguments);
    if (program == "tar" || program == "zip") archive_output(program, arguments);
    if (program == "tar" || program == "unzip" || program == "cpio" || program == "bsdtar") return extraction(program, arguments);
    if (program == "zip") return;
    if (program == "rsync" || program == "scp") return sync(arguments);
    if (program == "find") return find_changes(arguments);
    if (is_shell_program(program) || program == "source" || program == ".") return shell_arguments(arguments);
    every_word(arguments, 0, in_place || writes_its_operands(program));
  }

  // A file the line writes; `as_written` is its text in the line, when the reader
  // could not resolve it.
  void written(std::string word, std::string as_written = {}) {
    if (!as_written.empty()) as_written_.try_emplace(word, std::move(as_written));
    targets_.push_back({std::move(word), Touch::Writes});
  }

  // What a path names through a link the line made before the target at `at`: the
  // link's name, or a path under it.
  std::optional<fs::path> through_link(const fs::path& path, std::size_t at) const {
    for (const auto& [name, link] : links_) {
      if (at < link.from) continue;
      const fs::path rest = path.lexically_relative(name);
      if (rest.empty() || *rest.begin() == "..") continue;
      return rest == "." ? link.to : (link.to / rest).lexically_normal();
    }
    return std::nullopt;
  }

  std::optional<GateChange> first_gate_file() const {
    if (!named_.empty()) return GateChange{named_, {}};
    for (std::size_t at = 0; at < targets_.size(); ++at) {
      const Target& target = targets_[at];
      for (const fs::path& base : bases_) {
        if (holds_unknown(target.word) || holds_unknown(base.string())) {
          if (std::optional<GateChange> change = unresolved_gate_file(target, shape_of(target.word, base), base))
            return change;
          continue;
        }
        for (const fs::path& path : expansions(target.word, base)) {
          if (std::optional<std::string> file = gate_file_at(path, hooks_)) return GateChange{*file, {}};
          // A name the line linked to a gate file or folder leads to it once linked,
          // though the link is not there yet: `hk/pre-commit` through `ln -s .git/hooks hk`.
          if (const std::optional<fs::path> through = through_link(path, at)) {
            if (holds_unknown(through->string())) {
              if (std::optional<GateChange> change = unresolved_gate_file(target, through->string(), base))
                return change;
            } else if (std::optional<std::string> file = gate_file_at(*through, hooks_)) {
              return GateChange{*file, {}};
            }
          }
          // A program handed a folder of hooks or of trelbo's files may change what it
          // holds; the common `scripts` folder counts only where it is removed or moved.
          if (target.touch == Touch::Changes && path.filename() != "scripts")
            if (std::optional<std::string> folder = gate_folder_named(path, hooks_)) return GateChange{*folder, {}};
          if (target.touch == Touch::Removes)
            if (std::optional<std::string> folder = gate_folder_at(path, hooks_)) return GateChange{*folder, {}};
        }
      }
    }
    return std::nullopt;
  }

 private:
  // A path the line names but does not spell out whole: the gate file (or, for a
  // command that may change or remove what a folder holds, the gate folder) it may
  // be, unless what is known of it rules every one out.
  std::optional<GateChange> unresolved_gate_file(const Target& target, const std::string& shape,
                                                 const fs::path& base) const {
    if (target.guessed && (holds_unknown(base.string()) || !knows_something(shape))) return std::nullopt;
    const GitMachinery::Known& known = hooks_.known(bases_.front());
    const auto may_be = [&](const std::vector<std::string>& paths) -> std::optional<std::string> {
      for (const std::string& path : paths)
        if (could_be(shape, path)) return path;
      return std::nullopt;
    };
    std::optional<std::string> found = may_be(known.files);
    if (!found && target.touch != Touch::Writes) found = may_be(known.folders);
    if (!found) return std::nullopt;
    std::string shown = as_written(target.word);
    if (holds_unknown(base.string()) && !holds_unknown(target.word))
      shown = shown_shape(base.string()) + "/" + shown;
    for (std::size_t twice = shown.find("//"); twice != std::string::npos; twice = shown.find("//"))
      shown.erase(twice, 1);
    // Named as the line naming that file would have it named.
    std::optional<std::string> file = gate_file_at(fs::path(*found), hooks_);
    if (!file) file = shown_path(*found, hooks_.root(bases_.front()));
    return GateChange{std::move(*file), std::move(shown)};
  }

  // A path as the line writes it: the word it came from, with what the reader added
  // to it (a copy's `dest/name`) or took off it (dd's `of=`); else its shape.
  std::string as_written(const std::string& word) const {
    if (const auto found = as_written_.find(word); found != as_written_.end()) return found->second;
    for (const auto& [shape, text] : as_written_) {
      if (word.starts_with(shape)) return text + shown_shape(word.substr(shape.size()));
      const std::size_t cut = shape.size() - std::min(shape.size(), word.size());
      if (shape.ends_with(word) && !holds_unknown(shape.substr(0, cut)) && text.starts_with(shape.substr(0, cut)))
        return text.substr(cut);
    }
    return shown_shape(word);
  }

  // The word at `at` as far as the reader knows it: its text, or what is known of an
  // expansion it could not compute.
  std::string known_of(const core::RunCommand& run, std::size_t at) {
    if (at >= run.unresolved.size() || run.unresolved[at].empty()) return run.program[at];
    as_written_.try_emplace(run.unresolved[at], run.program[at]);
    return run.unresolved[at];
  }

  static std::vector<std::string> operands(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    bool options_over = false;
    for (const std::string& word : arguments) {
      if (!options_over && word == "--") {
        options_over = true;
      } else if (options_over || word.size() < 2 || word.front() != '-') {
        out.push_back(word);
      }
    }
    return out;
  }

  void all_operands(const std::vector<std::string>& arguments, Touch touch) {
    for (std::string& word : operands(arguments)) targets_.push_back({std::move(word), touch, true});
  }

  // A program not known only to read may change any path it is given: each word
  // from `from` on, and the value of a `--name=value` or `name=value` word.
  void every_word(const std::vector<std::string>& arguments, std::size_t from, bool writes_operands = false) {
    for (std::size_t i = from; i < arguments.size(); ++i) {
      const std::string& word = arguments[i];
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) targets_.push_back({word.substr(equals + 1), Touch::Changes, true});
      if (word.empty() || word.front() != '-') targets_.push_back({word, Touch::Changes, !writes_operands});
    }
  }

  // A shell reads the script it runs (`bash -n` only checks it); the words after the
  // script, or after `-c`'s command (read as a line of its own), go to what it runs.
  void shell_arguments(const std::vector<std::string>& arguments) {
    std::size_t at = 0;
    bool reads_input = false;
    for (; at < arguments.size(); ++at) {
      const std::string& word = arguments[at];
      if (word == "--" || word == "-") {
        ++at;
        break;
      }
      if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
      if (word[0] == '-' && word[1] != '-' && word.find('s') != std::string::npos) reads_input = true;
      if ((word == "-o" || word == "-O" || word == "+o" || word == "+O") && at + 1 < arguments.size()) ++at;
    }
    every_word(arguments, reads_input ? at : at + 1);
  }

  // git's own writes are left to git, but for its configuration: `git config`
  // setting, unsetting or editing a key (core.hooksPath, an include) can move where
  // every later commit's hooks run from; and a patch `git apply` applies to the
  // working tree changes the files it names.
  void git_changes(const core::RunCommand& run) {
    const std::optional<utils::GitInvocation> git = utils::git_invocation(run.program);
    if (!git) return;
    if (git->subcommand == "config") return config_change(git->arguments);
    if (git->subcommand != "apply") return;
    for (std::string_view only_index_or_report : {"--cached", "--check", "--stat", "--numstat", "--summary"})
      if (std::find(git->arguments.begin(), git->arguments.end(), only_index_or_report) != git->arguments.end()) return;
    patch_targets(run, operands(git->arguments));
  }

  void config_change(const std::vector<std::string>& args) {
    static constexpr std::array<std::string_view, 7> WRITES = {"--unset",          "--unset-all", "--add",
                                                               "--replace-all",    "--edit",      "-e",
                                                               "--remove-section"};
    static constexpr std::array<std::string_view, 6> TAKE_VALUE = {"-f",     "--file",    "--blob",
                                                                   "--type", "--default", "--comment"};
    std::vector<std::string> rest;
    std::string file = ".git/config";
    bool writes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (std::find(WRITES.begin(), WRITES.end(), arg) != WRITES.end()) writes = true;
      if (arg == "--global") file = "~/.gitconfig";
      if (arg == "--system") file = "/etc/gitconfig";
      if ((arg == "-f" || arg == "--file") && i + 1 < args.size()) file = args[i + 1];
      if (core::starts_with(arg, "--file=")) file = arg.substr(7);
      if (std::find(TAKE_VALUE.begin(), TAKE_VALUE.end(), arg) != TAKE_VALUE.end()) ++i;
      else if (arg.empty() || arg.front() != '-') rest.push_back(arg);
    }
    if (!rest.empty() && (rest.front() == "set" || rest.front() == "unset" || rest.front() == "edit")) {
      writes = true;
      rest.erase(rest.begin());
    }
    if (rest.size() >= 2) writes = true;
    if (writes) named_ = file;
  }

  // A patch applied to the working tree changes the files its headers name: read
  // from a here-document, a here-string, an input file, or `-i FILE`.
  void patched_files(const core::RunCommand& run, const std::vector<std::string>& arguments) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if ((arguments[i] == "-i" || arguments[i] == "--input") && i + 1 < arguments.size()) files.push_back(arguments[i + 1]);
      if (core::starts_with(arguments[i], "--input=")) files.push_back(arguments[i].substr(8));
    }
    patch_targets(run, files);
    every_word(arguments, 0);  // `patch FILE PATCHFILE` names the file it patches
  }

  void patch_targets(const core::RunCommand& run, const std::vector<std::string>& patch_files) {
    std::vector<std::string> texts;
    // A patch the reader cannot name, or reads from a pipe, may name any file.
    std::optional<std::string> unknown_patch;
    for (const std::string& file : patch_files) {
      if (file.find_first_of("$`\x1f") != std::string::npos) unknown_patch = file;
      else if (std::optional<std::string> text = core::read_file(resolved(file, bases_.back()), MAX_PATCH_BYTES))
        texts.push_back(std::move(*text));
    }
    bool input_given = !patch_files.empty();
    if (run.written)
      for (const core::ShellRedirection& redirection : run.written->redirections) {
        if (redirection.fd > 0) continue;
        if (redirection.op == "<<" || redirection.op == "<<-") texts.push_back(redirection.body);
        if (redirection.op == "<<<") texts.push_back(redirection.target);
        if (redirection.op == "<" && redirection.target_expanded) unknown_patch = redirection.target;
        else if (redirection.op == "<")
          if (std::optional<std::string> text = core::read_file(resolved(redirection.target, bases_.back()), MAX_PATCH_BYTES))
            texts.push_back(std::move(*text));
        input_given = input_given || redirection.op.starts_with("<");
      }
    if (!input_given && run.written && run.written->piped_from) unknown_patch = "the patch piped to it";
    if (unknown_patch) written(std::string(1, core::UNKNOWN_PART), "a file named in " + *unknown_patch);
    for (const std::string& text : texts)
      for (std::string& path : diff_paths(text)) targets_.push_back({std::move(path), Touch::Writes});
  }

  // ln: the destination is written like a copy's; and the link's name leads to each
  // source from then on, so writing through it later in the line changes the source.
  void link(const std::vector<std::string>& arguments) {
    copy_or_move(arguments, false);
    std::vector<std::string> sources = operands(arguments);
    if (sources.size() < 2) return;
    const std::string destination = sources.back();
    sources.pop_back();
    for (const std::string& source : sources) {
      const fs::path target =
          holds_unknown(source) ? fs::path(shape_of(source, bases_.back())) : resolved(source, bases_.back());
      const Link to{target, targets_.size()};
      links_[resolved(destination, bases_.back())] = to;
      links_[resolved(destination + "/" + fs::path(source).filename().string(), bases_.back())] = to;
    }
  }

  // tar and zip read what they pack and write only their archive: tar's `-f` value,
  // zip's first operand. (What an extraction writes is named inside the archive.)
  void archive_output(const std::string& program, const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& word = arguments[i];
      if (program == "zip") {
        if (!word.empty() && word.front() != '-') return targets_.push_back({word, Touch::Writes});
        continue;
      }
      if (core::starts_with(word, "--file=")) targets_.push_back({word.substr(7), Touch::Writes});
      const bool bundle = word.size() > 1 && word[0] != '-' ? i == 0 : word.size() > 1 && word[1] != '-';
      if (word == "--file" || (bundle && word.back() == 'f'))
        if (i + 1 < arguments.size()) targets_.push_back({arguments[i + 1], Touch::Writes});
    }
  }

  // An extraction writes what the archive holds into its folder (`tar -C DIR`,
  // `--directory`, `unzip -d DIR`): a gate folder named there is written to.
  // cpio takes its folder by `-D DIR` (`-d` makes folders there), and copies in
  // pass-through mode (`-p`) into its operand.
  void extraction(const std::string& program, const std::vector<std::string>& arguments) {
    if (program == "cpio") return cpio_folder(arguments);
    const bool tar = program != "unzip";
    bool extracts = !tar;
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& word = arguments[i];
      const bool bundle = word.size() > 1 && word[0] == '-' && word[1] != '-';
      if (tar && (word == "--extract" || word == "--get" || (bundle && word.find('x') != std::string::npos) ||
                  (i == 0 && word[0] != '-' && word.find('x') != std::string::npos)))
        extracts = true;
      if ((word == "-C" || word == "--directory" || word == "-d") && i + 1 < arguments.size()) folder = arguments[i + 1];
      if (core::starts_with(word, "--directory=")) folder = word.substr(12);
    }
    if (extracts && folder) targets_.push_back({*folder, Touch::Changes});
  }

  void cpio_folder(const std::vector<std::string>& arguments) {
    bool passes = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& word = arguments[i];
      const bool bundle = word.size() > 1 && word[0] == '-' && word[1] != '-';
      if (word == "--pass-through" || (bundle && word.find('p') != std::string::npos)) passes = true;
      if ((word == "-D" || word == "--directory") && i + 1 < arguments.size())
        targets_.push_back({arguments[i + 1], Touch::Changes});
      if (core::starts_with(word, "--directory=")) targets_.push_back({word.substr(12), Touch::Changes});
    }
    const std::vector<std::string> named = operands(arguments);
    if (passes && !named.empty()) targets_.push_back({named.back(), Touch::Changes});
  }

  // rsync and scp read their sources and write into the last operand: each source
  // under its own name, or, for `SRC/`, the entries SRC holds; with `--delete` they
  // also remove what the destination holds beyond those.
  void sync(const std::vector<std::string>& arguments) {
    std::vector<std::string> sources = operands(arguments);
    if (sources.size() < 2) return;
    const std::string destination = sources.back();
    sources.pop_back();
    const bool deletes = std::any_of(arguments.begin(), arguments.end(), [](const std::string& word) {
      return core::starts_with(word, "--del") || word == "--remove-source-files";
    });
    targets_.push_back({destination, deletes ? Touch::Removes : Touch::Changes});
    for (const std::string& source : sources) {
      if (!source.ends_with("/")) {
        targets_.push_back({destination + "/" + name_of(source), Touch::Writes});
        continue;
      }
      std::error_code ec;
      std::size_t seen = 0;
      for (fs::directory_iterator it(resolved(source, bases_.back()), ec), end; !ec && it != end && seen < MAX_GLOB_ENTRIES;
           it.increment(ec), ++seen)
        targets_.push_back({destination + "/" + it->path().filename().string(), Touch::Writes});
    }
  }

  // dd writes only the file of its `of=` operand.
  void dd_output(const std::vector<std::string>& arguments) {
    for (const std::string& word : arguments)
      if (core::starts_with(word, "of=")) targets_.push_back({word.substr(3), Touch::Writes});
  }

  // find changes what it finds when it deletes it or hands it to a program not known
  // only to read; `-fprint` and its kin write the file they name.
  void find_changes(const std::vector<std::string>& arguments) {
    bool changes = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& word = arguments[i];
      if (word == "-delete") changes = true;
      if ((word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") && i + 1 < arguments.size() &&
          !only_reads(fs::path(arguments[i + 1]).filename().string()))
        changes = true;
      if ((word == "-fprint" || word == "-fprint0" || word == "-fprintf" || word == "-fls") && i + 1 < arguments.size())
        targets_.push_back({arguments[i + 1], Touch::Writes});
    }
    if (!changes || !may_find_gate_file(arguments)) return;
    // The starting points: the words before the first expression.
    for (const std::string& word : arguments) {
      if (!word.empty() && (word.front() == '-' || word == "(" || word == "!")) break;
      targets_.push_back({word, Touch::Removes, true});
    }
  }

  // Whether find's name tests let a gate file through: without one (or with a
  // negated one) anything may be found; otherwise one must match a gate file's name.
  static bool may_find_gate_file(const std::vector<std::string>& arguments) {
    static constexpr std::array<std::string_view, 19> GATE_NAMES = {
        "trelborules.yaml", "config.yaml",    "hook-program",       "trelbo-attestation-check.sh",
        "trelbo-post-commit-upload.sh", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
        "commit-msg",       "post-commit",    "pre-push",           "post-rewrite",
        "pre-rebase",       "config",         "config.worktree",    "hooks",
        ".husky",           ".trelbo",        ".platform"};
    bool named = false;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] != "-name" && arguments[i] != "-iname") continue;
      if (i > 0 && (arguments[i - 1] == "!" || arguments[i - 1] == "-not")) return true;
      named = true;
      std::string pattern = arguments[i + 1];
      if (arguments[i] == "-iname") pattern = core::py_lower(pattern);
      const core::FnmatchPattern matcher(pattern);
      for (std::string_view name : GATE_NAMES)
        if (matcher.matches(std::string(name))) return true;
    }
    return !named;
  }

  // `-i`, `-i.bak`, `-Ei`, `--in-place[=SUFFIX]`: a short bundle is read up to the first
  // letter that takes a value (`-e`, `-f`, `-l`), as sed reads it.
  static bool sed_in_place(const std::vector<std::string>& arguments) {
    for (const std::string& word : arguments) {
      if (word == "--") return false;
      if (core::starts_with(word, "--in-place")) return true;
      if (word.size() < 2 || word[0] != '-' || word[1] == '-') continue;
      for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] == 'i') return true;
        if (word[i] == 'e' || word[i] == 'f' || word[i] == 'l') break;
      }
    }
    return false;
  }

  // The destination is the target folder of `-t DIR` or the last operand; a folder
  // receives each source under its own name. A copy's sources are only read.
  void copy_or_move(const std::vector<std::string>& arguments, bool moves) {
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == "-t" && i + 1 < arguments.size()) folder = arguments[i + 1];
      if (core::starts_with(arguments[i], "--target-directory=")) folder = arguments[i].substr(19);
    }
    std::vector<std::string> sources = operands(arguments);
    if (folder) sources.erase(std::remove(sources.begin(), sources.end(), *folder), sources.end());
    if (!folder && sources.size() < 2) return;
    const std::string destination = folder ? *folder : sources.back();
    if (!folder) sources.pop_back();
    targets_.push_back({destination, Touch::Writes});
    for (const std::string& source : sources) {
      const std::string name = fs::path(source).filename().string();
      if (!name.empty()) targets_.push_back({destination + "/" + name_of(source), Touch::Writes});
      if (moves) targets_.push_back({source, Touch::Removes, true});
    }
  }

  void change_directory(const std::vector<std::string>& arguments) {
    const std::vector<std::string> to = operands(arguments);
    const fs::path next = to.empty()                   ? core::home_dir()
                          : holds_unknown(to.front()) ? fs::path(shape_of(to.front(), bases_.back()))
                                                      : resolved(to.front(), bases_.back());
    bases_.push_back(next);
  }

  std::vector<fs::path> bases_;
  std::vector<Target> targets_;
  struct Link {
    fs::path to;       // what the name leads to
    std::size_t from;  // the first target written after the link was made
  };
  std::map<fs::path, Link> links_;  // the names the line links
  std::map<std::string, std::string> as_written_;  // a path the reader could not resolve, as the line writes it
  std::string named_;                    // a gate the line changes that is no path it names
  GitMachinery hooks_;
};

const Json* text_member(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? core::find(object, key) : nullptr;
  return value && value->is_string() ? value : nullptr;
}

bool is_file_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 9> TOOLS = {"Write", "Edit",          "MultiEdit",  "NotebookEdit",
                                                            "write", "edit",          "notebook_edit",
                                                            "write_file", "replace"};
  return std::find(TOOLS.begin(), TOOLS.end(), name) != TOOLS.end();
}

}  // namespace

std::optional<std::string> gate_file_named(const fs::path& path, const fs::path& cwd,
                                           const utils::GitSettings* settings) {
  return gate_file_at(resolved(path.string(), cwd), GitMachinery(settings));
}

std::optional<GateChange> gate_file_in_shell_line(std::string_view line, const fs::path& cwd,
                                                 const utils::GitSettings* settings) {
  return gate_file_in_shell_line(line, cwd, settings, {}, nullptr);
}

std::optional<GateChange> gate_file_in_shell_line(std::string_view line, const fs::path& cwd,
                                                 const utils::GitSettings* settings,
                                                 const std::function<void(const core::RunCommand&)>& also,
                                                 std::optional<std::string>* stopped) {
  LineReader reader(cwd, settings);
  // Every command the line runs, also inside the shells, evals and runners it hands
  // a command to, with the files its redirections write (the paths the line spells
  // out through variables and substitutions resolved, git's own paths among them).
  // A command visited twice (xargs, then what it runs) names its targets twice, to
  // no harm.
  core::ReadOptions options;
  options.start = cwd;
  if (settings) options.known_output = [settings](const core::ShellWords& words) { return settings->output_of(words); };
  std::optional<std::string> ended = core::visit_run_commands(
      line,
      [&](const core::RunCommand& run) {
        reader.read(run);
        std::vector<const core::ShellRedirection*> opened;
        if (run.written)
          for (const core::ShellRedirection& redirection : run.written->redirections)
            if (core::opens_file_for_writing(redirection)) opened.push_back(&redirection);
        for (std::size_t i = 0; i < run.writes.size(); ++i) {
          // An expansion's text left in a path is a value handed on unresolved; a
          // quoted `$` is a name's own.
          const bool expanded = i < opened.size() && opened[i]->target_expanded;
          const std::string target = expanded && run.writes[i].find_first_of("$`") != std::string::npos
                                         ? unknown_expansions(run.writes[i])
                                         : run.writes[i];
          const bool unresolved = target.find(core::UNKNOWN_PART) != std::string::npos && i < opened.size();
          reader.written(target, unresolved ? opened[i]->target : std::string());
        }
        if (also) also(run);
      },
      options);
  if (stopped) *stopped = std::move(ended);
  // The line's own redirections, those of a command of redirections alone included.
  for (std::string& target : core::shell_redirection_targets(line)) reader.written(std::move(target));
  return reader.first_gate_file();
}

std::optional<std::string> gate_file_in_tool_call(std::string_view tool_name, const Json& tool_input,
                                                  const fs::path& cwd, const utils::GitSettings* settings) {
  const GitMachinery hooks(settings);
  if (tool_name == "apply_patch") {
    // Either member may carry the patch; one that carries both is judged on both.
    for (std::string_view member : {"command", "input"}) {
      const Json* patch = text_member(tool_input, member);
      if (!patch) continue;
      for (const std::string& path : patch_paths(patch->get_ref<const std::string&>()))
        if (std::optional<std::string> file = gate_file_at(resolved(path, cwd), hooks)) return file;
    }
    return std::nullopt;
  }
  if (!is_file_tool(tool_name)) return std::nullopt;
  const Json* path = text_member(tool_input, "file_path");
  if (!path) path = text_member(tool_input, "notebook_path");
  if (!path || path->get_ref<const std::string&>().empty()) return std::nullopt;
  return gate_file_at(resolved(path->get_ref<const std::string&>(), cwd), hooks);
}

}  // namespace trelbo::services::gate_files
