#include "services/map_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/hash.hpp"

namespace trelbo::services::map_index {

namespace fs = std::filesystem;

namespace {

// The layout: this line; the map's size and SHA-256; whether a stamp follows and
// the stamp's five numbers (zeros without one); whether the map has entries; then
// the number of paths and, for each path, its text and its elements' texts, each
// text led by its length; last the paths' positions in the order of their texts
// read backwards (the suffix lookups' order, so a run need not sort 50,000 paths
// again), each a 32-bit number.
// Numbers are 64-bit in this machine's byte order unless said otherwise: the file
// never leaves it.
constexpr std::string_view kMagic = "trelbo map index 3\n";

void put_number(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// Reads the layout front to back; any read past the end marks the whole as bad.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool take_magic() {
    if (!rest_.starts_with(kMagic)) return false;
    rest_.remove_prefix(kMagic.size());
    return true;
  }
  std::uint64_t number() {
    std::uint64_t value = 0;
    if (rest_.size() < sizeof value) {
      bad_ = true;
      return 0;
    }
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }
  std::string_view text() {
    const std::uint64_t size = number();
    if (bad_ || size > rest_.size()) {
      bad_ = true;
      return {};
    }
    const std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }
  // count 32-bit numbers, or nothing (and bad) when fewer are left.
  std::vector<std::uint32_t> numbers32(std::uint64_t count) {
    std::vector<std::uint32_t> out;
    if (count > rest_.size() / sizeof(std::uint32_t)) {
      bad_ = true;
      return out;
    }
    out.resize(count);
    if (count > 0) std::memcpy(out.data(), rest_.data(), count * sizeof(std::uint32_t));
    rest_.remove_prefix(count * sizeof(std::uint32_t));
    return out;
  }
  bool bad() const { return bad_; }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool bad_ = false;
};

// What the index says of the map it was written for.
struct Header {
  std::uint64_t size = 0;
  std::string_view sha256;
  std::optional<core::FileStamp> stamp;
};

std::optional<Header> read_header(Reader& reader) {
  if (!reader.take_magic()) return std::nullopt;
  Header header;
  header.size = reader.number();
  header.sha256 = reader.text();
  const bool stamped = reader.number() != 0;
  core::FileStamp stamp;
  stamp.size = reader.number();
  stamp.device = reader.number();
  stamp.inode = reader.number();
  stamp.modified_ns = static_cast<std::int64_t>(reader.number());
  stamp.changed_ns = static_cast<std::int64_t>(reader.number());
  if (reader.bad()) return std::nullopt;
  if (stamped) header.stamp = stamp;
  return header;
}

void put_stamp(std::string& out, const std::optional<core::FileStamp>& stamp) {
  const core::FileStamp none;
  const core::FileStamp& put = stamp ? *stamp : none;
  put_number(out, stamp ? 1 : 0);
  put_number(out, put.size);
  put_number(out, put.device);
  put_number(out, put.inode);
  put_number(out, static_cast<std::uint64_t>(put.modified_ns));
  put_number(out, static_cast<std::uint64_t>(put.changed_ns));
}

// The paths and their elements after the header.
std::optional<IndexedMap> read_body(Reader& reader, std::size_t file_size) {
  IndexedMap indexed;
  indexed.has_entries = reader.number() != 0;
  watch_data::FileToElements& index = indexed.files;
  const std::uint64_t paths = reader.number();
  // A damaged count must not make room for more than the file could hold.
  index.reserve(std::min<std::uint64_t>(paths, file_size / 16), file_size);
  for (std::uint64_t i = 0; i < paths && !reader.bad(); ++i) {
    const std::string_view path = reader.text();
    const std::uint64_t elements = reader.number();
    // Every path of the index has at least one element.
    if (elements == 0) return std::nullopt;
    for (std::uint64_t k = 0; k < elements && !reader.bad(); ++k) {
      const std::string_view element = reader.text();
      if (!reader.bad()) index.append(path, element);
    }
  }
  if (reader.bad() || index.size() != paths) return std::nullopt;
  const std::uint64_t ordered = reader.number();
  if (reader.bad() || ordered != paths) return std::nullopt;
  if (!index.adopt_ending_order(reader.numbers32(ordered)) || reader.bad() || !reader.at_end()) return std::nullopt;
  return indexed;
}

bool store(const fs::path& map_path, std::string_view map_text, bool has_entries,
           const watch_data::FileToElements& index, const std::optional<core::FileStamp>& stamp) {
  std::string out(kMagic);
  put_number(out, map_text.size());
  put_text(out, core::sha256_hex(map_text));
  put_stamp(out, stamp);
  put_number(out, has_entries ? 1 : 0);
  put_number(out, index.size());
  for (std::size_t position = 0; position < index.size(); ++position) {
    put_text(out, index.keys()[position]);
    const watch_data::ElementList elements = index.elements_at(position);
    put_number(out, elements.size());
    for (const std::string& element : elements) put_text(out, element);
  }
  const std::vector<std::uint32_t>& order = index.keys().ending_order();
  put_number(out, order.size());
  out.append(reinterpret_cast<const char*>(order.data()), order.size() * sizeof(std::uint32_t));
  return core::atomic_write(index_path(map_path), out, {.make_parents = false});
}

}  // namespace

fs::path index_path(const fs::path& map_path) {
  return map_path.parent_path() / (map_path.stem().string() + ".index");
}

bool stamp_is_settled(const core::FileStamp& stamp, core::TimePoint now) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr std::int64_t kNs = 1'000'000'000;
  // Times in whole seconds betray a coarse file system clock; otherwise a clock
  // tick is at most a few milliseconds.
  const bool whole_seconds = stamp.modified_ns % kNs == 0 && stamp.changed_ns % kNs == 0;
  const nanoseconds margin = whole_seconds ? nanoseconds(seconds(2)) : nanoseconds(milliseconds(100));
  const nanoseconds last_change(std::max(stamp.modified_ns, stamp.changed_ns));
  return last_change + margin < std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
}

std::optional<MapText> read_map(const fs::path& map_path, std::uint64_t max_bytes) {
  // The clock first, then the stamp, then the bytes: a write after the stamp is
  // taken gets a later stamp whenever the stamp is settled.
  const core::TimePoint now = core::now();
  const std::optional<core::FileStamp> stamp = core::file_stamp(map_path);
  std::optional<std::string> text = core::read_file(map_path, max_bytes);
  if (!text) return std::nullopt;
  MapText map{std::move(*text), std::nullopt};
  if (stamp && stamp->size == map.text.size() && stamp_is_settled(*stamp, now)) map.settled_stamp = stamp;
  return map;
}

std::optional<IndexedMap> read_index_if_unchanged(const fs::path& map_path) {
  const std::optional<std::string> bytes = core::read_file(index_path(map_path));
  if (!bytes) return std::nullopt;
  Reader reader(*bytes);
  const std::optional<Header> header = read_header(reader);
  if (!header || !header->stamp || header->stamp->size != header->size) return std::nullopt;
  if (core::file_stamp(map_path) != header->stamp) return std::nullopt;
  std::optional<IndexedMap> indexed = read_body(reader, bytes->size());
  if (indexed) indexed->stamp = header->stamp;
  return indexed;
}

std::optional<IndexedMap> read_index(const fs::path& map_path, std::string_view map_text) {
  const std::optional<std::string> bytes = core::read_file(index_path(map_path));
  if (!bytes) return std::nullopt;
  Reader reader(*bytes);
  const std::optional<Header> header = read_header(reader);
  if (!header || header->size != map_text.size() || header->sha256 != core::sha256_hex(map_text)) return std::nullopt;
  std::optional<IndexedMap> indexed = read_body(reader, bytes->size());
  if (indexed) indexed->stamp = header->stamp;
  return indexed;
}

bool write_index(const fs::path& map_path, std::string_view map_text, const core::Json& document,
                 const watch_data::FileToElements& index, const std::optional<core::FileStamp>& settled_stamp) {
  return store(map_path, map_text, document.is_object() && !document.empty(), index, settled_stamp);
}

std::optional<IndexedMap> read_index_for(const fs::path& map_path, const MapText& map) {
  std::optional<IndexedMap> indexed = read_index(map_path, map.text);
  if (indexed && map.settled_stamp && indexed->stamp != map.settled_stamp &&
      store(map_path, map.text, indexed->has_entries, indexed->files, map.settled_stamp)) {
    indexed->stamp = map.settled_stamp;
  }
  return indexed;
}

}  // namespace trelbo::services::map_index
