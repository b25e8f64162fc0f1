#pragma once
// Streaming readers for JSON-lines stores (agent transcripts and rollouts, the
// attestation log, ledgers). One record at a time; a bad line is skipped and
// counted, never fatal; the whole file is never held as a DOM.
//
// The large-store path parses with simdjson's on-demand API. The library is
// loaded on first use, so commands that never read such a store do not pay for it
// at start-up; when it cannot be loaded, for_each_object says so and the caller
// walks the file with for_each_json instead.
//
// Files are read in chunks of up to 256 KiB and split at "\n" (a "\r" before it is
// dropped).
// Blank lines are skipped and not counted. With max_bytes the reader stops at the
// cap and drops the line the cap cuts (truncated is set); a long line is counted
// bad without being held whole in memory.
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// simdjson names the namespace of its on-demand types after the instruction set
// the compiler may assume. This program builds for the baseline, where simdjson
// picks "fallback" (the structural scan still runs the best kernel for the CPU,
// chosen at run time). Pinning it here makes the declaration below name the type
// simdjson.h defines, whichever of the two headers a file includes first.
#ifndef SIMDJSON_BUILTIN_IMPLEMENTATION
#define SIMDJSON_BUILTIN_IMPLEMENTATION fallback
#endif
namespace simdjson {
namespace SIMDJSON_BUILTIN_IMPLEMENTATION::ondemand {
class object;
}
namespace ondemand = SIMDJSON_BUILTIN_IMPLEMENTATION::ondemand;  // as simdjson.h declares it
}  // namespace simdjson

namespace trelbo::core {

// The longest line the attestation log and the ledgers hold as a record; one of
// their readers meets a longer line only where a write was torn or a tool wrote
// garbage, and passes over it as it reads, without holding it.
inline constexpr std::size_t STORE_LINE_MAX_BYTES = std::size_t{16} << 20;

struct JsonlStats {
  std::size_t lines = 0;       // non-blank lines seen
  std::size_t records = 0;     // lines handed to the callback
  std::size_t bad_lines = 0;   // not UTF-8, not JSON, or not an object
  std::size_t bytes_read = 0;
  bool truncated = false;      // stopped at max_bytes
  bool open_failed = false;
  bool fast_unavailable = false;
};

struct JsonlOptions {
  // Stop after this many bytes of the file (0: no cap). A partial last line is dropped.
  std::uint64_t max_bytes = 0;
  // Lines longer than this are skipped as bad (0: no cap).
  std::size_t max_line_bytes = 0;
};

// Callbacks answer true to go on, false to stop early.
using LineVisitor = std::function<bool(std::string_view line)>;
// `readable` bytes may be read from line.data() on (at least line.size() plus
// simdjson's padding), so a parser can work on the line where it lies.
using PaddedLineVisitor = std::function<bool(std::string_view line, std::size_t readable)>;
using JsonVisitor = std::function<bool(const Json& record)>;
using FastObjectVisitor = std::function<bool(simdjson::ondemand::object& record)>;

// Every non-blank line, raw (the line end is removed; CR LF tolerated).
JsonlStats for_each_line(const std::filesystem::path& path, const LineVisitor& visit,
                         const JsonlOptions& options = {});

// The same, with the room after each line. The line is valid only during the call.
JsonlStats for_each_padded_line(const std::filesystem::path& path, const PaddedLineVisitor& visit,
                                const JsonlOptions& options = {});

// The lines of a large store read on several threads at once. The file (up to the
// byte cap) is cut into `parts` equal byte ranges, and each line belongs to the
// range it starts in. Reader threads take the parts in file order; visit(part,
// line, readable, offset) sees each part's lines in order on whichever thread reads
// it, so it must keep the parts apart; offset is where the line starts in the file,
// so that a line can be read again later. part_done(part) runs on the calling thread once per
// part, in file order, as soon as that part is read, so the caller can use a part's
// results while later parts are still being read; readers keep at most twice
// their number of parts ahead of part_done, so the results waiting for it stay
// bounded. A false answer from visit ends
// its part. Stats are summed; bytes_read and truncated are those of the file's end.
// An exception from visit or part_done ends the walk and is thrown again once the
// readers have stopped. With no reader threads the calling thread reads each part
// and hands it to part_done in turn.
struct SplitOptions {
  std::size_t parts = 1;
  std::size_t threads = 1;  // reader threads started, besides the calling thread
};
using SplitLineVisitor =
    std::function<bool(std::size_t part, std::string_view line, std::size_t readable, std::uint64_t offset)>;
using PartDone = std::function<void(std::size_t part)>;
JsonlStats for_each_padded_line_split(const std::filesystem::path& path, const SplitOptions& split,
                                      const SplitLineVisitor& visit, const PartDone& part_done,
                                      const JsonlOptions& options = {});

// size bytes of the file from offset on (a line a split visit was handed, read
// again); nullopt when the file cannot be opened or no longer holds them.
std::optional<std::string> read_bytes_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t size);

// The file from byte `from` to the size it has when the call starts, handed to visit
// in pieces of at most piece_bytes (`last` for the final one), so a reader of a long
// store holds one piece at a time; visit answers false to stop. What is not a
// regular file (a FIFO, a device) is refused, as read_file refuses it, before
// anything is read. The error that stopped the reading, else none.
std::error_code for_each_file_piece(const std::filesystem::path& path, std::uint64_t from, std::size_t piece_bytes,
                                    const std::function<bool(std::string_view piece, bool last)>& visit);

// How a store of this size is best read: below 4 MiB, or when the process may use
// only one CPU, on the calling thread (one part), since threads cost more than they
// save there; a larger one in parts of about 2 MiB, on up to eight reader threads
// (never more than the usable CPUs less the calling one) while the calling thread
// uses the parts already read.
SplitOptions split_for_size(std::uintmax_t size);

// Every line that parses to a JSON object, as an ordered document. For small stores.
JsonlStats for_each_json(const std::filesystem::path& path, const JsonVisitor& visit,
                         const JsonlOptions& options = {});

// Every line that parses to a JSON object, as a simdjson on-demand object, for the
// hot transcript walks. The object is valid only during the call. A torn line or
// text after the object is refused before the visit; beyond that, on-demand
// parsing checks only what the visitor reads, so a simdjson_error raised while it
// reads a field counts the line as bad (not as a record) and the walk goes on.
// Unlike for_each_json: NaN and Infinity are refused, and with duplicate keys a
// field lookup finds the first one.
// When simdjson cannot be loaded nothing is visited and stats.fast_unavailable is
// set; callers then walk the file with for_each_json instead.
JsonlStats for_each_object(const std::filesystem::path& path, const FastObjectVisitor& visit,
                           const JsonlOptions& options = {});

// True when the simdjson library could be loaded. Code that uses simdjson's
// on-demand parser directly must check this first: without the library a parser
// cannot work. Only the on-demand API is provided (not the DOM API).
bool fast_json_available();

// True when no list or dict of the text lies deeper than JSON_MAX_DEPTH, the depth
// loads refuses past. simdjson's on-demand parser has no such limit of its own, so
// the readers that hand it a line ask this first and take a deeper line as a bad
// one. A text with too few opening brackets to nest that deep is not scanned.
bool within_json_depth(std::string_view text);

}  // namespace trelbo::core
