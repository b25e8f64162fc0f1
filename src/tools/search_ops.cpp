/*
 * Runs one compiled pattern over a named file or a whole tree and collects the matching lines
 * until a limit ends the search. grep resolves the path and picks the branch; both branches feed
 * decoded text to one Search object, which holds the matches, the byte total and the reason for
 * stopping across files. scan_lines does the line splitting and matching and knows nothing of
 * files. One deadline, fixed before the pattern is compiled, governs the walk, the lines and the
 * regex engine. A file that can't be served is an error when named, but is silently passed over in
 * a walk.
 */
#include "tools/search_ops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "tools/io_helpers.hpp"
#include "tools/repo_files.hpp"

namespace trelbo::tools {

namespace fs = std::filesystem;
using namespace search_ops;

namespace {

using Clock = std::chrono::steady_clock;

// 10000 ms reads "10 seconds", while 1500 ms, not a whole number of seconds, reads "1500 ms".
std::string budget_text(std::chrono::milliseconds budget) {
  auto ms = budget.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

class Search {
 public:
  enum class Stop { none, cap, full, timed_out, too_complex };

  Search(const core::Regex& regex, fs::path root, int cap, std::size_t max_bytes, Clock::time_point deadline)
      : regex_(regex), root_(std::move(root)), cap_(cap), max_bytes_(max_bytes), deadline_(deadline) {}

  Stop stop() const { return stop_; }
  bool stopped() const { return stop_ != Stop::none; }
  std::vector<std::string>& matches() { return matches_; }
  const fs::path& root() const { return root_; }

  // Records the timeout as well as reporting it, so callers need not set stop_ after a true
  // answer.
  bool out_of_time() {
    if (Clock::now() < deadline_) return false;
    stop_ = Stop::timed_out;
    return true;
  }
  // Compared as signed values: a negative cap counts as reached at once, where an unsigned
  // comparison would make it huge.
  bool capped() const { return static_cast<long long>(matches_.size()) >= cap_; }

  // Appends the matching lines of one file's text; stops this file at the cap.
  void scan(const std::string& text, const std::string& display) {
    const LineScan scanned = scan_lines(
        text, regex_, LineBreaks::every,
        [&](std::size_t number, std::string_view line) {
          std::string entry = display + ":" + std::to_string(number) + ":" + std::string(line);
          bytes_ += entry.size();
          matches_.push_back(std::move(entry));
          // Tested after the push, so the match that crosses the byte limit is kept. The total
          // runs over all files of the search.
          if (bytes_ >= max_bytes_) {
            stop_ = Stop::full;
            return false;
          }
          return !capped();
        },
        [this] { return out_of_time(); });
    if (scanned.end == LineScan::End::timed_out) stop_ = Stop::timed_out;
    if (scanned.end == LineScan::End::too_complex) stop_ = Stop::too_complex;
  }

  // Searches one file met in a tree walk; anything unsearchable is passed over. A
  // linked file is searched only when its target is servable inside the repository.
  void search_walked(const fs::path& entry) {
    const auto bytes = read_walked_file(entry, root_, MAX_FILE_SIZE);
    if (bytes) scan(decode_with_fallback(*bytes), display_path(entry));
  }

  // Every directory in walk order, not entering linked directories, hidden
  // directories or SKIP_DIRS; unreadable directories contribute nothing.
  void walk(const fs::path& dir) {
    TreeWalk rules;
    rules.prune = [](std::string_view name) { return should_skip_dir(name); };
    // The order matters: once the cap or another stop is reached, the clock is not asked, so a
    // search that already has its answer is not turned into a timeout. The visitor below repeats
    // the test before each file, as this one runs only between directories.
    rules.stop = [this] { return capped() || stopped() || out_of_time(); };
    walk_tree(
        root_, rules,
        [&](const WalkedDir& walked) {
          for (const WalkedDir::Entry& file : walked.files) {
            if (capped() || stopped() || out_of_time()) return true;
            search_walked(walked.path / file.name);
          }
          return false;
        },
        dir);
  }

  std::string display_path(const fs::path& file) const {
    if (is_within(file, root_)) return file.lexically_relative(root_).generic_string();
    return file.filename().string();
  }

 private:
  // Held by reference, so the regex must outlive the Search.
  const core::Regex& regex_;
  fs::path root_;
  long long cap_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Clock::time_point deadline_;
  Stop stop_ = Stop::none;
  std::vector<std::string> matches_;
};

}  // namespace

// Counts a line before testing it, so on an early end `scan.line` names the line that caused it; a
// full run resets it to 0. With LineBreaks::every the view given to on_match points into a string
// that does not outlive the loop, so a callback must copy what it keeps.
LineScan scan_lines(std::string_view text, const core::Regex& regex, LineBreaks breaks,
                    const std::function<bool(std::size_t number, std::string_view line)>& on_match,
                    const std::function<bool()>& out_of_time) {
  LineScan scan;
  auto one = [&](std::string_view line) {
    ++scan.line;
    if (out_of_time()) {
      scan.end = LineScan::End::timed_out;
      return false;
    }
    core::MatchStatus status;
    const bool hit = regex.search(line, 0, &status).has_value();
    // Looked at before `hit`, so a match attempt cut short is not mistaken for a line without a
    // match.
    if (status.timed_out || status.hit_limit) {
      scan.end = status.timed_out ? LineScan::End::timed_out : LineScan::End::too_complex;
      return false;
    }
    if (hit && !on_match(scan.line, line)) {
      scan.end = LineScan::End::stopped;
      return false;
    }
    return true;
  };
  if (breaks == LineBreaks::every) {
    for (const std::string& line : core::py_splitlines(text))
      if (!one(line)) return scan;
  } else {
    std::size_t begin = 0;
    while (true) {
      const std::size_t end = text.find('\n', begin);
      // A trailing newline yields a last empty line: "a\n" gives "a" and "", and empty text gives
      // one empty line.
      if (!one(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin))) return scan;
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  scan.line = 0;
  return scan;
}

// The dot test already covers names such as ".git"; the list decides for the likes of "build".
// walk_tree asks this only below its start, so naming "build" as the path still searches it.
bool should_skip_dir(std::string_view dir_name) {
  if (core::starts_with(dir_name, ".")) return true;
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), dir_name) != SKIP_DIRS.end();
}

ToolResult grep(std::string_view pattern, const fs::path& repo_root, std::string_view path,
                int max_results, const SearchLimits& limits) {
  const std::string shown(path);
  const std::string shown_pattern(pattern);

  // One deadline for the walk and for the pattern inside each line.
  const Clock::time_point deadline = Clock::now() + limits.time_budget;
  core::RegexLimits regex_limits = limits.regex;
  regex_limits.deadline = deadline;
  auto regex = core::Regex::try_compile(pattern, {}, regex_limits);
  if (!regex) return ToolResult::fail("Invalid regex pattern: " + shown_pattern);

  SafePath safe = resolve_safe_path(shown, repo_root);
  if (!safe) return ToolResult::fail(core::replace_all(safe.error, "Error: ", ""));
  const fs::path& resolved = *safe.path;

  const PathKind kind = stat_path_kind(resolved, shown);
  if (kind.found == PathKind::Found::missing) return ToolResult::fail("Path not found: " + shown);
  if (kind.found == PathKind::Found::failed) return ToolResult::fail(kind.error);

  const fs::path& root = safe.root;
  // With a ceiling of 10000, a request for 50000 matches is cut to 10000.
  const int cap = std::min(max_results, limits.max_results_ceiling);
  Search search(*regex, root, cap, limits.max_total_bytes, deadline);

  if (S_ISREG(kind.mode)) {
    ServableFile opened = open_servable(resolved, root);
    switch (opened.status) {
      case ServableFile::Status::ok:
      // Let through so that the size is judged first: an oversized binary file is reported as too
      // large, a smaller one gives an empty success.
      case ServableFile::Status::binary:
        break;
      case ServableFile::Status::protected_file:
        return ToolResult::fail("Protected file (never served): " + shown);
      case ServableFile::Status::not_found:
        return ToolResult::fail("Path not found: " + shown);
      case ServableFile::Status::outside:
        return ToolResult::fail("Path outside repository: " + shown);
      case ServableFile::Status::is_directory:
      case ServableFile::Status::not_regular:
        return ToolResult::fail("Invalid path type: " + shown);
      case ServableFile::Status::permission_denied:
        return ToolResult::fail("Cannot read file: " + shown);
      case ServableFile::Status::error:
        // The status is error with the file open only when its size could not be told; otherwise
        // the open itself failed.
        return ToolResult::fail(opened.file && opened.file->ok() ? "Cannot access file: " + shown
                                                                 : "Cannot read file: " + shown);
    }
    if (opened.size > MAX_FILE_SIZE) return ToolResult::fail("File too large: " + shown);
    if (opened.status == ServableFile::Status::binary) return ToolResult::ok(std::vector<std::string>{});
    auto bytes = read_servable(opened, MAX_FILE_SIZE);
    if (!bytes && opened.status == ServableFile::Status::protected_file)
      return ToolResult::fail("Protected file (never served): " + shown);
    if (!bytes) return ToolResult::fail("Cannot read file: " + shown);
    search.scan(decode_with_fallback(*bytes), search.display_path(resolved));
  } else if (S_ISDIR(kind.mode)) {
    search.walk(resolved);
  } else {
    return ToolResult::fail("Invalid path type: " + shown);
  }

  switch (search.stop()) {
    case Search::Stop::timed_out:
      return ToolResult::fail("Search timed out after " + budget_text(limits.time_budget) + ": " +
                              shown);
    case Search::Stop::too_complex:
      return ToolResult::fail("Regex pattern too complex: " + shown_pattern);
    // Reaching the match cap or the byte limit is a success with what was found. The two cases
    // above discard the matches gathered so far.
    default:
      return ToolResult::ok(std::move(search.matches()));
  }
}

}  // namespace trelbo::tools
