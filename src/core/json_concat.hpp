#pragma once
// Reads JSON values written one after another into one file (pretty-printed records
// with only white space between them, as an agent's telemetry exporter writes them),
// stepping over text that does not decode: garbage between records, a record cut
// off by a crash or still being written.
//
// Each top-level JSON object is handed on in file order; other top-level values
// (arrays, strings, numbers) are decoded and dropped. Where a value starting at some
// position does not decode, its complete nested values still count: a record cut off
// in the middle yields the complete objects inside it (its "resource" object, say),
// and the scan goes on after the damage.
//
// The scan is linear in the text, whatever the text: one forward pass finds each
// value's extent (strings and brackets), containers nested deeper than
// JSON_CONCAT_MAX_DEPTH count as damage, and a damaged value is only retried through
// the complete values nested in it, never character by character. Objects inside
// text that sits in a string are never picked out of it. Bytes that are not UTF-8
// are decoded as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::core {

inline constexpr std::size_t JSON_CONCAT_MAX_DEPTH = 64;

// Called for each top-level object; answer false to stop the scan.
using JsonObjectSink = std::function<bool(Json&& object)>;

// Scans buffer from its start. With final false, a value that runs to the end of the
// buffer is left for later: the answer is the offset of its start (everything before
// it is settled), so the caller can append more bytes and scan again from there.
// With final true the buffer's end is the text's end and the answer is its size.
// *stopped tells whether the sink asked to stop (the answer is then the offset
// reached).
std::size_t scan_concatenated_json(std::string_view buffer, bool final, const JsonObjectSink& sink,
                                   bool* stopped = nullptr);

// Every top-level object of the text, in order.
std::vector<Json> concatenated_json_objects(std::string_view text);

struct ConcatenatedFileScan {
  bool stopped = false;  // the sink asked to stop
  bool capped = false;   // max_bytes were read before the file's end
  std::uint64_t bytes_read = 0;
};

// Streams the file from its start into the scan, reading in growing pieces, so a
// caller that stops at the first record it wants reads little of a large file; at
// most max_bytes are read, and the text ends there. Throws std::system_error when
// the file cannot be opened or read.
ConcatenatedFileScan scan_concatenated_json_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                 const JsonObjectSink& sink);

}  // namespace trelbo::core
