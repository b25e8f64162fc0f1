#pragma once
// Repository search: lines of text files that match a regular expression, as
// "file:line:content". Patterns and paths come from agents, so the search is
// confined to the repository (each walked file included), and the pattern's
// work, the total time and the size of the answer are bounded.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/regex.hpp"
#include "tools/executor.hpp"

namespace trelbo::tools::search_ops {

// The largest file searched, in bytes; a file of exactly this size is searched.
inline constexpr std::uint64_t MAX_FILE_SIZE = 1048576;

// Directory names whose contents a tree search passes over, compared whole and
// exactly ("*.egg-info" is a literal name, not a pattern).
inline constexpr std::array<std::string_view, 16> SKIP_DIRS = {
    ".git", ".hg",  ".svn",          "node_modules",  "__pycache__", ".venv",
    "venv", ".env", ".tox",          ".pytest_cache", ".mypy_cache", ".ruff_cache",
    "dist", "build", ".eggs",        "*.egg-info"};

}  // namespace trelbo::tools::search_ops

namespace trelbo::tools {

struct SearchLimits {
  // Work the regex engine may spend on one line before the search gives up ("Regex
  // pattern too complex"). The search sets the deadline itself.
  core::RegexLimits regex{.total_step_limit = core::SEARCH_STEP_BUDGET};
  // Wall-clock budget of one search, checked between files and lines and inside a
  // line while the pattern runs on it ("Search timed out").
  std::chrono::milliseconds time_budget = std::chrono::seconds(10);
  // A larger max_results is lowered to this.
  int max_results_ceiling = 10000;
  // The search stops once the match texts reach this many bytes.
  std::size_t max_total_bytes = 8 * 1024 * 1024;
};

// Searches the file or directory tree `path` (relative to repo_root, or absolute
// inside it) for lines matching `pattern`, stopping at max_results matches.
// Success: the list of "file:line:content" texts, paths relative to the root with
// "/" separators. In a tree, hidden and SKIP_DIRS directories, binary files and
// files over 1 MiB are passed over, as are linked files whose target lies outside
// the repository and every file open_servable refuses (a named one is an error).
ToolResult grep(std::string_view pattern, const std::filesystem::path& repo_root,
                std::string_view path = ".", int max_results = 100,
                const SearchLimits& limits = {});

// True for a directory name a tree search passes over: hidden or in SKIP_DIRS.
bool should_skip_dir(std::string_view dir_name);

// Where one text's lines end: at every boundary the file reader knows (CR, LF, and
// the rest of str.splitlines'), or at LF only (a text already in LF form, shown to
// a peer line by line as its reader counts them).
enum class LineBreaks { every, newline_only };

struct LineScan {
  enum class End { done, stopped, timed_out, too_complex };
  End end = End::done;
  // The 1-based number of the line the scan ended on (0 when it ran through).
  std::size_t line = 0;
};

// The pattern run on each line of `text` in turn: each matching line goes to
// on_match (its 1-based number and the line without its break), which answers false
// to stop; out_of_time is asked before each line. The regex's own limits end the
// scan as timed out (its deadline) or too complex (its work budget).
LineScan scan_lines(std::string_view text, const core::Regex& regex, LineBreaks breaks,
                    const std::function<bool(std::size_t number, std::string_view line)>& on_match,
                    const std::function<bool()>& out_of_time);

}  // namespace trelbo::tools
