#pragma once
// The skeleton the JSON-lines walks share (Claude Code transcripts, Codex CLI
// rollouts): the size check before a session file is read, reading it whole on the
// calling thread or in parts on several threads, handing each line's text to the
// adapter's reader, the producer scan over a list of session files, and the
// working folder a record names. Each adapter brings its own reader and walker; the
// reading is a template over them, so no line pays for an indirect call.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "core/json.hpp"
#include "core/jsonl.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"

namespace trelbo::agents {

// The entries directly in a folder, in name order so that ties between equal
// modification times, and the order tallies are merged in, do not depend on the
// file system. nullopt when the folder cannot be listed.
std::optional<std::vector<fs::directory_entry>> sorted_dir_entries(const fs::path& dir);

// The non-empty text a record keeps under "cwd", or nullopt.
std::optional<std::string> recorded_folder(const core::Json& record);

// What a walk is told about its agent's session files.
struct SessionFileRules {
  // Largest file walked; a file of exactly this size is walked.
  std::uint64_t max_bytes = 0;
  // Logged, with the file's name, for a file over max_bytes.
  std::string_view over_cap;
  // Logged, with the path and the error, when the size cannot be read; empty:
  // nothing is logged.
  std::string_view unreadable;
};

// The size of a session file that may be walked; nullopt (logged on `logger` as
// `rules` asks) when it cannot be examined or is over the cap.
std::optional<std::uintmax_t> walkable_size(const fs::path& path, const SessionFileRules& rules,
                                            const core::Logger& logger);

// Splits one line as the JSONL reader hands it (`readable` bytes may be read from
// its start) at lone CRs and calls on_text(text, in_place_end) for each stripped,
// non-empty piece. in_place_end is where the parser may read up to when the text
// lies in the reader's buffer, or nullptr when stripping copied it into scratch.
template <class OnText>
void for_each_line_text(std::string_view raw, std::size_t readable, std::string& scratch, OnText&& on_text) {
  const char* readable_end = raw.data() + readable;
  core::split_lone_cr(raw, [&](std::string_view line) {
    const std::string_view text = core::strip_line(line, scratch);
    if (text.empty()) return;
    on_text(text, text.data() == scratch.data() ? nullptr : readable_end);
  });
}

// Reads a session file's lines, at most max_bytes of it (it may grow while it is
// read). With one part, through `whole`, which applies each line as it reads it.
// With more, parts are read on other threads by readers from make_part() (of the
// whole reader's type or another), and each reader is handed to apply_part, in
// file order, as soon as its part is read. Readers: bool raw_line(std::string_view
// line, std::size_t readable); a part's reader may also take the line's offset in
// the file as a third argument.
template <class Reader, class MakePart, class ApplyPart>
core::JsonlStats read_session_lines(const fs::path& path, std::uint64_t max_bytes, const core::SplitOptions& split,
                                    Reader& whole, MakePart&& make_part, ApplyPart&& apply_part) {
  core::JsonlOptions options;
  options.max_bytes = max_bytes;
  if (split.parts <= 1) {
    return core::for_each_padded_line(
        path, [&whole](std::string_view line, std::size_t readable) { return whole.raw_line(line, readable); },
        options);
  }
  std::vector<std::invoke_result_t<MakePart&>> readers;
  readers.reserve(split.parts);
  for (std::size_t part = 0; part < split.parts; ++part) readers.push_back(make_part());
  return core::for_each_padded_line_split(
      path, split,
      [&readers](std::size_t part, std::string_view line, std::size_t readable, std::uint64_t offset) {
        if constexpr (requires { readers[part].raw_line(line, readable, offset); }) {
          return readers[part].raw_line(line, readable, offset);
        } else {
          return readers[part].raw_line(line, readable);
        }
      },
      [&](std::size_t part) { apply_part(readers[part]); }, options);
}

// The session a scanned file belongs to, or nullopt to pass the file over.
using SessionOfFile = std::function<std::optional<std::string>(const fs::path&)>;

// The producer scan over session files, in the order given: each is scanned by
// `matcher` (calls dated by commit_call_time; with a folder check, a file whose
// session works elsewhere answers nothing), and a file that mentions or made a
// commit counts for the session session_of names. The answer of merge_scan.
ShaSessions scan_session_files(const ShaMatcher& matcher, const std::vector<fs::path>& files,
                               const ScanOptions& options, const ShaMatcher::CommitCallTime& commit_call_time,
                               const ShaMatcher::FolderCheck* folder, const SessionOfFile& session_of);

// Why there are no notes for a session: "store-missing" when the agent's store is
// absent, "session-missing" when no session file resolves (asked only with a
// store), else "parse-error".
std::string notes_failure_reason(bool store_present, const std::function<bool()>& session_resolves);

// The same for an agent whose walk skips a session file over `max_bytes`: such a
// file is "session-too-large", not one that failed to parse.
std::string notes_failure_reason_of_file(bool store_present,
                                         const std::function<std::optional<fs::path>()>& session_file,
                                         std::uint64_t max_bytes);

// The reason "session-too-large" names, as people read it.
inline constexpr std::string_view SESSION_TOO_LARGE = "session-too-large";

}  // namespace trelbo::agents
