#pragma once
// The attention file `.trelbo/state/attention.jsonl`: one record per moment an agent
// waits for a person (a question, a permission prompt, a review, a finished task), so
// the desktop cockpit can show who needs attention.
//
// Appends take the file's sidecar lock and fail open: when the lock cannot be had in
// time the record is written anyway, since a lost cue is worse than a rare
// interleaved line. Reads take no lock and skip lines that are not records.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::services::attention_log {

// The kinds of attention; any other kind is stored as "question".
inline constexpr std::array<std::string_view, 4> KINDS = {"question", "permission", "review", "task"};
// The most characters (code points) of an attention text that are stored.
inline constexpr std::size_t TEXT_CAP = 500;

struct AppendOptions {
  std::string kind;
  std::string text;
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
};

// Appends one record and answers it: `id` (a random UUID as 32 lowercase hex digits),
// `session_id`, `agent` (null when absent), `kind`, `text` (cut to TEXT_CAP), and
// `created_at` (UTC, "%Y-%m-%dT%H:%M:%SZ"), in that order. The file's directory is
// created when missing; the record is one compact, ASCII-escaped JSON line. A torn
// last line left by an interrupted writer is closed first, so it cannot swallow the
// new record. Failing to create the directory or to write throws std::system_error.
core::Json append(const std::filesystem::path& repo_root, const AppendOptions& options);

// The records in file order, oldest first. A missing file gives an empty list;
// blank lines, lines that are not JSON and JSON values that are not objects are
// skipped. A file that exists but cannot be read, or is not UTF-8, throws
// std::runtime_error.
core::Json read(const std::filesystem::path& repo_root);
// The same records handed to visit one at a time, the file read in pieces: only the
// record at hand is held. The file is checked to be UTF-8 before the first visit, so
// a file that throws has visited nothing.
void for_each_record(const std::filesystem::path& repo_root, const std::function<void(const core::Json&)>& visit);

}  // namespace trelbo::services::attention_log
