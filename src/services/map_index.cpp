#include "services/map_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/hash.hpp"

namespace trelbo::services::map_index {

namespace fs = std::filesystem;

namespace {

// The layout: this line, the map's size and SHA-256, whether the map has
// entries, then the number of paths and, for each path, its text and its
// elements' texts, each text led by its length; last the paths' positions in the
// order of their texts read backwards (the suffix lookups' order, so a run need
// not sort 50,000 paths again), each a 32-bit number.
// Numbers are 64-bit in this machine's byte order unless said otherwise: the file
// never leaves it.
constexpr std::string_view kMagic = "trelbo map index 2\n";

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
    std::memcpy(out.data(), rest_.data(), count * sizeof(std::uint32_t));
    rest_.remove_prefix(count * sizeof(std::uint32_t));
    return out;
  }
  bool bad() const { return bad_; }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool bad_ = false;
};

}  // namespace

fs::path index_path(const fs::path& map_path) {
  return map_path.parent_path() / (map_path.stem().string() + ".index");
}

std::optional<IndexedMap> read_index(const fs::path& map_path, std::string_view map_text) {
  const std::optional<std::string> bytes = core::read_file(index_path(map_path));
  if (!bytes) return std::nullopt;
  Reader reader(*bytes);
  if (!reader.take_magic()) return std::nullopt;
  const std::uint64_t size = reader.number();
  if (reader.bad() || size != map_text.size() || reader.text() != core::sha256_hex(map_text)) return std::nullopt;
  IndexedMap indexed;
  indexed.has_entries = reader.number() != 0;
  watch_data::FileToElements& index = indexed.files;
  const std::uint64_t paths = reader.number();
  // A damaged count must not make room for more than the file could hold.
  index.reserve(std::min<std::uint64_t>(paths, bytes->size() / 16));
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

bool write_index(const fs::path& map_path, std::string_view map_text, const core::Json& document,
                 const watch_data::FileToElements& index) {
  std::string out(kMagic);
  put_number(out, map_text.size());
  put_text(out, core::sha256_hex(map_text));
  put_number(out, document.is_object() && !document.empty() ? 1 : 0);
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

}  // namespace trelbo::services::map_index
