/*
 * Decides which session files a walk may read, and turns scan results and failures into answers
 * for its callers. Trouble in a folder listing or a size check comes back as nullopt, taken from
 * an error code. The commit scan runs each given file through the matcher, gathers mentions and
 * productions apart, and leaves combining them to merge_scan. The two failure functions test the
 * store first and the session next, so the first missing piece names the reason.
 */
#include "agents/session_walk.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"

namespace trelbo::agents {

std::optional<std::vector<fs::directory_entry>> sorted_dir_entries(const fs::path& dir) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, error);
  // The error is tested before each dereference, and a failed increment ends the loop. The test
  // after it then discards what was gathered, so a caller never gets a partial listing.
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(*it);
  if (error) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  return entries;
}

std::optional<std::string> recorded_folder(const core::Json& record) {
  const core::Json* cwd = core::find(record, "cwd");
  if (!cwd || !cwd->is_string() || cwd->get_ref<const std::string&>().empty()) return std::nullopt;
  return cwd->get<std::string>();
}

std::optional<std::uintmax_t> walkable_size(const fs::path& path, const SessionFileRules& rules,
                                            const core::Logger& logger) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    if (!rules.unreadable.empty())
      logger.debug(std::string(rules.unreadable) + ": " + path.string() + ": " + error.message());
    return std::nullopt;
  }
  if (size > rules.max_bytes) {
    logger.debug(std::string(rules.over_cap) + ": " + path.filename().string());
    return std::nullopt;
  }
  return size;
}

ShaSessions scan_session_files(const ShaMatcher& matcher, const std::vector<fs::path>& files,
                               const ScanOptions& options, const ShaMatcher::CommitCallTime& commit_call_time,
                               const ShaMatcher::FolderCheck* folder, const SessionOfFile& session_of) {
  ShaSessions mentioned;
  ShaSessions producers;
  for (const fs::path& path : files) {
    auto [found, produced] = matcher.scan_transcript(path, options.commit_times, commit_call_time, folder);
    if (found.empty() && produced.empty()) continue;
    // The session is looked up only after a hit, so files without a match cost no lookup. One file
    // may add its session to both collections.
    const std::optional<std::string> session_id = session_of(path);
    if (!session_id) continue;
    for (const std::string& sha : found) add_session(mentioned, sha, *session_id, false);
    for (const std::string& sha : produced) add_session(producers, sha, *session_id, false);
  }
  return merge_scan(mentioned, producers);
}

std::string notes_failure_reason(bool store_present, const std::function<bool()>& session_resolves) {
  if (!store_present) return "store-missing";
  if (!session_resolves()) return "session-missing";
  return "parse-error";
}

std::string notes_failure_reason_of_file(bool store_present,
                                         const std::function<std::optional<fs::path>()>& session_file,
                                         std::uint64_t max_bytes) {
  if (!store_present) return "store-missing";
  const std::optional<fs::path> file = session_file();
  if (!file) return "session-missing";
  const std::optional<std::uint64_t> size = core::file_size(*file);
  // A size that cannot be read falls through to "parse-error". The strict comparison agrees with
  // walkable_size: with a cap of 100, a file of 100 bytes is walkable, so its failure is a parse
  // error.
  if (size && *size > max_bytes) return std::string(SESSION_TOO_LARGE);
  return "parse-error";
}

}  // namespace trelbo::agents
