#pragma once
// The tools the platform's remote bootstrap agent calls on this machine: bounded,
// read-only views of the repository (read a file or a window of its lines, list a
// directory, find files by name, search their contents) and the three writers of
// the state, map and rules documents.
//
// This is where a remote peer reads the user's repository, so every answer stays
// inside it:
// - a path is checked lexically first and then by its real path, before anything
//   on the way to it is opened, so no error text tells what exists outside the
//   root; links are followed only while they stay inside;
// - `.git/`, `.trelbo/.platform/` and credential files (see tools::is_protected_path) are
//   never read, listed or searched, whatever the ignore files say; nor is a file
//   that opens with a private key's armour or has a second hard link;
// - files are opened, checked and walked through tools/repo_files (the same code
//   that serves the local tools), so a pipe or a device is never read, a link
//   swapped in after the check is refused and a walk goes from handle to handle;
// - each call has a deadline (the tool call limit or the session's end, whichever
//   comes first) that walks and the peer's regular expression (which also runs
//   under the guardrail evaluator's PCRE2 limits) give up at;
// - the documents the peer writes are capped, refused when their YAML expands
//   aliases beyond the reader's limits, and replaced atomically, never through a
//   linked platform directory.
//
// Every outcome of a call is one text, with the exact wording the platform's own
// side of these tools uses; execute_tool never throws.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/gitignore.hpp"
#include "core/json.hpp"
#include "tools/io_helpers.hpp"
#include "tools/repo_files.hpp"

namespace trelbo::bootstrap {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_FILE_BYTES = 5000000;
inline constexpr std::uint64_t MAX_CHUNKED_FILE_BYTES = 50000000;
inline constexpr std::int64_t MAX_CHUNK_LINES = 1000;
inline constexpr std::size_t MAX_REGEX_LEN = 1000;
inline constexpr std::uint64_t MAX_WRITE_BYTES = 10000000;
// The binary test samples as many bytes as every tool does.
inline constexpr std::size_t BINARY_SAMPLE_BYTES = tools::DEFAULT_BINARY_SAMPLE;
// Longest a single tool call may run before it gives up with an error text.
inline constexpr std::chrono::seconds TOOL_CALL_TIME_LIMIT{30};

// Directory names the walking tools never enter or list.
inline constexpr std::array<std::string_view, 34> ALWAYS_PRUNE_DIRS = {
    ".git",   ".svn",       ".hg",         "node_modules", "__pycache__", ".venv",
    "venv",   "env",        ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox",
    ".eggs",  ".cache",     ".coverage",   ".idea",        ".vscode",     ".next",
    ".nuxt",  ".yarn",      ".pnp",        "htmlcov",      "coverage",    "dist",
    "build",  "target",     "out",         "output",       "bower_components",
    "vendor", "tmp",        "temp",        "logs",         "log"};

// A path the peer named that leaves the repository; what() is
// "Path traversal rejected: <path>".
struct PathRejected : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// When one call must stop: its deadline, and a cancellation asked for from
// outside (polled while the call runs).
struct CallLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;
};

class BootstrapToolRunner {
 public:
  // Resolves the root, reads its ignore files and creates the platform directory.
  // Throws when the directory cannot be created, or paths::UnsafePathError when
  // `.trelbo` or `.trelbo/.platform` is a symbolic link.
  explicit BootstrapToolRunner(const fs::path& repo_root);

  // Runs the tool called tool_name with the argument object args and answers its
  // text. Never throws.
  std::string execute_tool(const core::Json& tool_name, const core::Json& args,
                           const CallLimits& limits = {});

  // The real path inside the root that relative_path names (see the header
  // comment). Throws PathRejected, or std::invalid_argument for a path the system
  // cannot represent.
  fs::path resolve_path(std::string_view relative_path) const;
  // Whether the ignore files exclude rel_path ("/" separators, nothing added).
  bool is_ignored(std::string_view rel_path) const;
  static bool should_prune_dir(std::string_view dirname);

  const fs::path& repo_root() const { return repo_root_; }
  const fs::path& cache_dir() const { return cache_dir_; }

  // The tools, with the peer's values as they came (a wrong type is a failure
  // text, not an exception).
  std::string read_file(const core::Json& file_path) const;
  std::string read_file_chunked(const core::Json& file_path, const core::Json& start_line,
                                const core::Json& max_lines) const;
  std::string list_directory(const core::Json& directory_path) const;
  std::string search_files(const core::Json& pattern, const core::Json& max_results,
                           const CallLimits& limits = {}) const;
  std::string grep_search(const core::Json& pattern, const core::Json& file_pattern,
                          const core::Json& max_results, const CallLimits& limits = {}) const;
  std::string write_state(const core::Json& content) const;
  std::string write_map(const core::Json& content) const;
  std::string write_rules(const core::Json& content) const;

 private:
  std::variant<std::string, tools::ServableFile> open_for_reading(const core::Json& file_path,
                                                                  const std::string& shown) const;
  // The file's text; nullopt when what was read holds a private key.
  static std::optional<std::string> read_text(tools::ServableFile& opened);
  std::string write_cache_file(std::string_view filename, const core::Json& content) const;
  bool is_hidden_from_peer(const fs::path& real_path) const;
  // A file link whose target lies inside the root and is not protected.
  bool is_servable_link(const fs::path& link) const;
  std::string relative_text(const fs::path& real_path) const;
  void walk(const CallLimits& limits, const std::function<bool(const tools::WalkedDir&)>& visit) const;

  fs::path repo_root_;
  std::string root_basename_;
  fs::path cache_dir_;
  core::GitignoreMatcher ignore_;
};

// Characters (code points) divided by 4, rounded down.
std::size_t count_tokens_estimate(std::string_view text);

// The lines of ".gitignore" and then ".trelboignore", both directly in root, in
// that order (so a "!" line of the second re-includes what the first excludes).
// Only regular files inside the root are read (a link leading out of it, a pipe
// or a device counts as absent). Lines are split at every line boundary
// str.splitlines knows; a line that is not valid UTF-8 is left out on its own, so
// a file with one bad byte keeps its other lines.
std::vector<std::string> read_root_ignore_lines(const fs::path& root);

}  // namespace trelbo::bootstrap
