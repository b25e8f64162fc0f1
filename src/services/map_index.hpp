#pragma once
// The file index of the cached map, kept beside it (`trelbomap.index`) so that a
// view that only looks files up reads a compact file instead of parsing the whole
// map document again on every run. The index is derived: written after the map
// was read, for the map's bytes as they were then, atomically, and never committed
// (it lies in the platform folder). It names those bytes by their size and
// SHA-256, and, when the map had settled before it was read, by the map's stamp
// (size, inode, modification and status-change times): while the stamp is the
// same the map is not read at all; otherwise its bytes are hashed, and a changed
// map is never taken for the indexed one. Whatever differs (another map, a torn or
// foreign index, another format) makes the index unusable, and the caller parses
// the map itself, with the same answers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "services/watch_data.hpp"

namespace trelbo::services::map_index {

// The index file kept for the map at map_path.
std::filesystem::path index_path(const std::filesystem::path& map_path);

// What the index holds of a map.
struct IndexedMap {
  watch_data::FileToElements files;
  bool has_entries = false;  // the map document is a mapping with at least one key
  std::optional<core::FileStamp> stamp;  // the map's settled stamp the index holds
};

// Whether a stamp taken at `now`, before the file was read, vouches for the bytes
// read: the file's last change lies so far before now that a later write gets
// another stamp, even on a file system whose clock counts in whole seconds.
bool stamp_is_settled(const core::FileStamp& stamp, core::TimePoint now);

// The map's bytes, with its stamp taken before they were read when it is settled.
struct MapText {
  std::string text;
  std::optional<core::FileStamp> settled_stamp;
};
// nullopt when the map cannot be read (or is over max_bytes, 0: no cap).
std::optional<MapText> read_map(const std::filesystem::path& map_path, std::uint64_t max_bytes = 0);

// The index stored for the map when the map's stamp now is the settled stamp the
// index was written with; the map itself is not read. nullopt otherwise.
std::optional<IndexedMap> read_index_if_unchanged(const std::filesystem::path& map_path);

// The index stored for the map whose bytes are map_text; nullopt when there is
// none, it was written for other bytes, or it cannot be read.
std::optional<IndexedMap> read_index(const std::filesystem::path& map_path, std::string_view map_text);

// Stores the index of the map whose bytes are map_text and whose document is
// `document` (a mapping), with the map's settled stamp when known. False when it
// could not be written; the views work on without it.
bool write_index(const std::filesystem::path& map_path, std::string_view map_text, const core::Json& document,
                 const watch_data::FileToElements& files,
                 const std::optional<core::FileStamp>& settled_stamp = std::nullopt);

// The index stored for the bytes of `map` (as read_index); one that lacks the
// stamp the map has settled into since is stored again with it, so that later runs
// need not read the map.
std::optional<IndexedMap> read_index_for(const std::filesystem::path& map_path, const MapText& map);

}  // namespace trelbo::services::map_index
