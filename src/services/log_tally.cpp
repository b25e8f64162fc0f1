#include "services/log_tally.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/jsonl.hpp"
#include "core/json.hpp"
#include "core/jsonl_fields.hpp"

namespace trelbo::services {

namespace {

namespace od = simdjson::ondemand;

// Log lines are flat records with a small telemetry map; anything nested deeper is
// left to the full reader, whose depth limit then decides.
constexpr std::size_t SKIM_DEPTH = 64;

// Raised where the skim cannot be sure of the full reader's answer; FastParser
// takes it as a refusal.
[[noreturn]] void unsure() { throw core::JsonError("left to the full reader"); }

// Whether the value counts as set (see is_set), reading and checking all of it.
bool read_is_set(od::value value, std::size_t depth) {
  switch (value.type().value()) {
    case od::json_type::object: {
      if (depth >= SKIM_DEPTH) unsure();
      bool any = false;
      for (od::field field : core::object_of(value)) {
        field.unescaped_key().value();
        read_is_set(field.value(), depth + 1);
        any = true;
      }
      return any;
    }
    case od::json_type::array: {
      if (depth >= SKIM_DEPTH) unsure();
      bool any = false;
      for (auto element : core::array_of(value)) {
        read_is_set(element.value(), depth + 1);
        any = true;
      }
      return any;
    }
    case od::json_type::string:
      return !value.get_string().value().empty();
    case od::json_type::number:
      switch (value.get_number_type().value()) {
        case od::number_type::signed_integer: return value.get_int64().value() != 0;
        case od::number_type::unsigned_integer: return value.get_uint64().value() != 0;
        default: return value.get_double().value() != 0.0;
      }
    case od::json_type::boolean:
      return value.get_bool().value();
    case od::json_type::null:
      if (!value.is_null().value()) unsure();
      return false;
  }
  unsure();
}

// The text the value holds, or nullopt (after checking it) for any other kind.
std::optional<std::string_view> read_text(od::value value) {
  if (value.type().value() == od::json_type::string) return value.get_string().value();
  read_is_set(value, 1);
  return std::nullopt;
}

LogLineClass::Event event_of(std::optional<std::string_view> event) {
  if (event == EVENT_SKIPPED) return LogLineClass::Event::skipped;
  if (event == EVENT_UNATTESTED) return LogLineClass::Event::unattested;
  return LogLineClass::Event::attested;
}

std::string_view without_blanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The class of a line that is one JSON object, read as the full reader would read
// it; nullopt when only the full reader can tell. A later duplicate of a member
// wins, as it does there.
std::optional<LogLineClass> skim_line(core::FastParser& parser, std::string_view raw) {
  // Neither brace is white space, so stripping more could not change such a line.
  const std::string_view line = without_blanks(raw);
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
  LogLineClass found{.kind = LogLineClass::Kind::entry};
  bool synced = false;
  bool uploaded = false;
  const bool read = parser.parse(line, [&](od::object& record) {
    for (od::field field : record) {
      const std::string_view key = field.unescaped_key().value();
      od::value value = field.value();
      if (key == "event") found.event = event_of(read_text(value));
      else if (key == "commit") found.addressable = is_valid_commit_hash(read_text(value).value_or(""));
      else if (key == "synced") synced = read_is_set(value, 1);
      else if (key == "uploaded") uploaded = read_is_set(value, 1);
      else read_is_set(value, 1);
    }
  });
  if (!read) return std::nullopt;
  found.sent = synced || uploaded;
  return found;
}

}  // namespace

namespace {

AttestationLogCounts count_text(std::string_view bytes) {
  AttestationLogCounts counts;
  std::optional<core::FastParser> parser;
  if (bytes.size() >= LOG_SKIM_FROM_BYTES) parser.emplace();
  for (std::string_view raw : split_log_lines(bytes)) {
    const std::optional<LogLineClass> line = parser ? skim_line(*parser, raw) : std::nullopt;
    counts.add(line ? *line : classify_log_line(raw));
  }
  return counts;
}

void add_counts(AttestationLogCounts& into, const AttestationLogCounts& more) {
  into.waiting += more.waiting;
  into.uploaded += more.uploaded;
  into.skipped += more.skipped;
  into.unaddressable += more.unaddressable;
  into.corrupt += more.corrupt;
  into.attested += more.attested;
  into.unattested += more.unattested;
}

// How far into the log something kept beside it reaches: its first `size` bytes (up
// to a line feed), with the file's identity and a hash of the bytes before that
// point. A log that only grew since still holds what was kept, so only what was
// appended is read; a log replaced (a rewrite renames a new file in), cut or changed
// before that point is read whole again.
struct KeptPoint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::string mark;  // SHA-256 of the (up to) 64 bytes before `size`
};

constexpr std::uint64_t MARK_BYTES = 64;

std::optional<std::string> mark_at(const std::filesystem::path& log_path, std::uint64_t size) {
  const std::uint64_t from = size > MARK_BYTES ? size - MARK_BYTES : 0;
  std::optional<std::string> bytes = core::read_bytes_at(log_path, from, static_cast<std::size_t>(size - from));
  if (!bytes) return std::nullopt;
  return core::sha256_hex(*bytes);
}

// Whether the log, as the stamp shows it, still holds what was kept up to `point`.
bool still_holds(const std::filesystem::path& log_path, const core::FileStamp& stamp, const KeptPoint& point) {
  return point.device == stamp.device && point.inode == stamp.inode && point.size <= stamp.size &&
         mark_at(log_path, point.size) == point.mark;
}

// The point with its values read from `kept`; nullopt when one is missing or wrong.
std::optional<KeptPoint> read_point(const core::Json& kept) {
  KeptPoint point;
  std::uint64_t* slots[] = {&point.device, &point.inode, &point.size};
  const char* names[] = {"device", "inode", "size"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const core::Json* value = core::find(kept, names[i]);
    if (value == nullptr || !value->is_number_integer() || value->get<long long>() < 0) return std::nullopt;
    *slots[i] = static_cast<std::uint64_t>(value->get<long long>());
  }
  const core::Json* mark = core::find(kept, "mark");
  if (mark == nullptr || !mark->is_string()) return std::nullopt;
  point.mark = mark->get<std::string>();
  return point;
}

void write_point(core::Json& out, const KeptPoint& point) {
  out["device"] = static_cast<long long>(point.device);
  out["inode"] = static_cast<long long>(point.inode);
  out["size"] = static_cast<long long>(point.size);
  out["mark"] = point.mark;
}

// How many of the bytes (read from a line start) are lines ended by a line feed.
std::size_t complete_lines_end(std::string_view bytes) {
  const std::size_t last = bytes.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

std::filesystem::path beside(const std::filesystem::path& log_path, std::string_view suffix) {
  return log_path.parent_path() / (log_path.filename().string() + std::string(suffix));
}

// The counts of the log's complete lines up to their kept point.
struct KeptCounts {
  AttestationLogCounts counts;
  KeptPoint point;
};

constexpr std::uint64_t KEPT_MAX_BYTES = 4096;

std::filesystem::path kept_path(const std::filesystem::path& log_path) { return beside(log_path, ".counts"); }

constexpr const char* COUNT_NAMES[] = {"waiting", "uploaded", "skipped", "unaddressable",
                                       "corrupt", "attested", "unattested"};

long long* count_named(AttestationLogCounts& counts, std::string_view name) {
  long long* slots[] = {&counts.waiting, &counts.uploaded, &counts.skipped, &counts.unaddressable,
                        &counts.corrupt, &counts.attested, &counts.unattested};
  for (std::size_t i = 0; i < std::size(COUNT_NAMES); ++i)
    if (name == COUNT_NAMES[i]) return slots[i];
  return nullptr;
}

std::optional<KeptCounts> read_kept(const std::filesystem::path& log_path) {
  const std::optional<std::string> text = core::read_file(kept_path(log_path), KEPT_MAX_BYTES);
  if (!text) return std::nullopt;
  const std::optional<core::Json> kept = core::try_loads(*text);
  if (!kept || !kept->is_object()) return std::nullopt;
  KeptCounts out;
  auto number = [&](const char* key) -> std::optional<long long> {
    const core::Json* value = core::find(*kept, key);
    if (value == nullptr || !value->is_number_integer() || value->get<long long>() < 0) return std::nullopt;
    return value->get<long long>();
  };
  for (const char* name : COUNT_NAMES) {
    const std::optional<long long> value = number(name);
    if (!value) return std::nullopt;
    *count_named(out.counts, name) = *value;
  }
  std::optional<KeptPoint> point = read_point(*kept);
  if (!point) return std::nullopt;
  out.point = std::move(*point);
  return out;
}

void keep(const std::filesystem::path& log_path, const KeptCounts& kept) {
  core::Json out = core::Json::object();
  AttestationLogCounts counts = kept.counts;
  for (const char* name : COUNT_NAMES) out[name] = *count_named(counts, name);
  write_point(out, kept.point);
  // Best effort: without the file the next count reads the whole log again.
  core::atomic_write(kept_path(log_path), core::dumps_compact(out) + "\n", {.make_parents = false});
}

}  // namespace

AttestationLogCounts count_attestation_log(const std::filesystem::path& log_path) {
  const std::optional<core::FileStamp> stamp = core::file_stamp(log_path);
  if (!stamp) return count_text(core::read_file(log_path).value_or(""));
  std::optional<KeptCounts> kept = read_kept(log_path);
  if (kept && !still_holds(log_path, *stamp, kept->point)) kept.reset();
  KeptCounts now = kept.value_or(KeptCounts{});
  now.point.device = stamp->device;
  now.point.inode = stamp->inode;
  // What came after the kept point; only its complete lines join the kept counts.
  const std::optional<std::string> rest =
      core::read_bytes_at(log_path, now.point.size, static_cast<std::size_t>(stamp->size - now.point.size));
  if (!rest) return count_text(core::read_file(log_path).value_or(""));
  const std::size_t whole = complete_lines_end(*rest);
  AttestationLogCounts counted = now.counts;
  add_counts(counted, count_text(std::string_view(*rest).substr(0, whole)));
  if (whole > 0) {
    now.counts = counted;
    now.point.size += whole;
    if (std::optional<std::string> mark = mark_at(log_path, now.point.size)) {
      now.point.mark = *mark;
      keep(log_path, now);
    }
  }
  add_counts(counted, count_text(std::string_view(*rest).substr(whole)));
  return counted;
}

// --- The commits the log names --------------------------------------------------------------

namespace {

// The filter sets 7 bits per name; it is made with 24 or more bits per name, and made
// again from the whole log before fewer than 12 remain, so that at most about one
// search in 300 for a commit the log does not name reads the log whole.
constexpr int PROBES = 7;
constexpr std::uint64_t BITS_PER_NAME_MADE = 24;
constexpr std::uint64_t BITS_PER_NAME_KEPT = 12;
constexpr std::uint64_t FEWEST_BITS = std::uint64_t{1} << 16;
constexpr std::uint64_t INDEX_MAX_BYTES = std::uint64_t{256} << 20;
constexpr std::size_t HEADER_MAX_BYTES = 4096;

// A commit name as the filter takes it: two numbers read from its first 32 hex
// digits, which git's hashes spread evenly.
struct NameKey {
  std::uint64_t first = 0;
  std::uint64_t step = 0;
};

// The value of the 16 hex digits at `digits`.
std::uint64_t hex_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = digits[i];
    value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

NameKey key_of(std::string_view name) { return {hex_value(name.substr(0, 16)), hex_value(name.substr(16, 16)) | 1}; }

// Every name a lookup could find in `text` (whole lines), and more. A value that is
// a full hash can only be written with \u escapes or as it is, and then it stands
// between two quotes: every run of 40 or 64 hex digits between quotes is taken
// (other hashes too, which cost a whole search only when one of them is asked for),
// and a line holding an escape is read as the lookup reads it.
void collect_names(std::string_view text, std::vector<NameKey>& keys) {
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
    for (const std::size_t length : {std::size_t{40}, std::size_t{64}}) {
      const std::size_t end = quote + 1 + length;
      if (end >= text.size() || text[end] != '"') continue;
      const std::string_view name = text.substr(quote + 1, length);
      if (is_valid_commit_hash(name)) keys.push_back(key_of(name));
    }
  }
  if (text.find("\\u") == std::string_view::npos) return;
  for (const std::string_view raw : split_log_lines(text)) {
    if (raw.find("\\u") == std::string_view::npos) continue;
    const std::optional<core::Json> line = read_logged_line(raw);
    const core::Json* commit = line ? core::find(*line, "commit") : nullptr;
    if (commit != nullptr && commit->is_string() && is_valid_commit_hash(commit->get_ref<const std::string&>()))
      keys.push_back(key_of(commit->get_ref<const std::string&>()));
  }
}

// The names of the log's lines up to `point`, as a filter that never answers no for
// a name they hold (and seldom yes for one they do not).
struct CommitIndex {
  KeptPoint point;
  std::uint64_t names = 0;
  std::string bits;  // a power of two of bytes

  std::uint64_t bit_at(const NameKey& key, int probe) const {
    return (key.first + static_cast<std::uint64_t>(probe) * key.step) & (bits.size() * 8 - 1);
  }
  void add(const NameKey& key) {
    for (int probe = 0; probe < PROBES; ++probe) {
      const std::uint64_t bit = bit_at(key, probe);
      bits[bit >> 3] = static_cast<char>(static_cast<unsigned char>(bits[bit >> 3]) | (1u << (bit & 7)));
    }
    ++names;
  }
  bool may_hold(const NameKey& key) const {
    for (int probe = 0; probe < PROBES; ++probe) {
      const std::uint64_t bit = bit_at(key, probe);
      if ((static_cast<unsigned char>(bits[bit >> 3]) & (1u << (bit & 7))) == 0) return false;
    }
    return true;
  }
};

std::filesystem::path index_path(const std::filesystem::path& log_path) { return beside(log_path, ".commits"); }

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A JSON line of what the filter reaches, then the filter's bytes.
std::optional<CommitIndex> read_index(const std::filesystem::path& log_path) {
  const std::filesystem::path file = index_path(log_path);
  // One that links elsewhere is no index of this log (a write replaces the link).
  if (core::is_symlink(file)) return std::nullopt;
  std::optional<std::string> text = core::read_file(file, INDEX_MAX_BYTES);
  if (!text) return std::nullopt;
  const std::size_t line_end = text->find('\n');
  if (line_end == std::string::npos || line_end > HEADER_MAX_BYTES) return std::nullopt;
  const std::optional<core::Json> header = core::try_loads(std::string_view(*text).substr(0, line_end));
  if (!header || !header->is_object()) return std::nullopt;
  std::optional<KeptPoint> point = read_point(*header);
  const core::Json* names = core::find(*header, "names");
  if (!point || names == nullptr || !names->is_number_integer() || names->get<long long>() < 0) return std::nullopt;
  CommitIndex index{.point = std::move(*point), .names = static_cast<std::uint64_t>(names->get<long long>())};
  index.bits = text->substr(line_end + 1);
  // A filter is made again long before it holds a name per bit.
  if (!is_power_of_two(index.bits.size()) || index.names > index.bits.size() * 8) return std::nullopt;
  return index;
}

void write_index(const std::filesystem::path& log_path, const CommitIndex& index) {
  core::Json header = core::Json::object();
  write_point(header, index.point);
  header["names"] = static_cast<long long>(index.names);
  // Best effort: without the file the next lookup makes it again from the log.
  core::atomic_write(index_path(log_path), core::dumps_compact(header) + "\n" + index.bits, {.make_parents = false});
}

std::size_t filter_bytes_for(std::uint64_t names) {
  std::uint64_t bits = FEWEST_BITS;
  while (bits < names * BITS_PER_NAME_MADE) bits <<= 1;
  return static_cast<std::size_t>(bits / 8);
}

// The index brought up to the log's last complete line: `kept` with the lines
// appended since, or, when there is none or it would grow too full, one made from the
// whole log. nullopt when the log could not be read through or was replaced meanwhile.
std::optional<CommitIndex> brought_up(const std::filesystem::path& log_path, const core::FileStamp& stamp,
                                      std::optional<CommitIndex> kept) {
  const std::uint64_t from = kept ? kept->point.size : 0;
  std::vector<NameKey> keys;
  std::uint64_t reached = from;
  const bool read = for_each_log_piece(log_path, from, [&](std::string_view text, std::uint64_t offset) {
    collect_names(text, keys);
    if (const std::size_t whole = complete_lines_end(text); whole > 0) reached = offset + whole;
    return true;
  });
  if (!read) return std::nullopt;
  const std::optional<core::FileStamp> after = core::file_stamp(log_path);
  if (!after || after->device != stamp.device || after->inode != stamp.inode || after->size < reached)
    return std::nullopt;
  std::optional<std::string> mark = mark_at(log_path, reached);
  if (!mark) return std::nullopt;
  if (kept && (kept->names + keys.size()) * BITS_PER_NAME_KEPT > kept->bits.size() * 8)
    return brought_up(log_path, stamp, std::nullopt);
  CommitIndex index = kept ? std::move(*kept) : CommitIndex{.bits = std::string(filter_bytes_for(keys.size()), '\0')};
  for (const NameKey& key : keys) index.add(key);
  index.point = {.device = stamp.device, .inode = stamp.inode, .size = reached, .mark = std::move(*mark)};
  write_index(log_path, index);
  return index;
}

}  // namespace

void index_replaced_log(const std::filesystem::path& log_path, std::string_view text) {
  if (text.size() < LOG_INDEX_FROM_BYTES) return;
  const std::optional<core::FileStamp> stamp = core::file_stamp(log_path);
  // Appended to meanwhile, by a writer that could not wait for the lock: the next
  // lookup makes the index from the file.
  if (!stamp || stamp->size != text.size()) return;
  std::vector<NameKey> keys;
  collect_names(text, keys);
  const std::size_t reached = complete_lines_end(text);
  CommitIndex index{.bits = std::string(filter_bytes_for(keys.size()), '\0')};
  for (const NameKey& key : keys) index.add(key);
  const std::size_t marked_from = reached > MARK_BYTES ? reached - MARK_BYTES : 0;
  index.point = {.device = stamp->device,
                 .inode = stamp->inode,
                 .size = reached,
                 .mark = core::sha256_hex(text.substr(marked_from, reached - marked_from))};
  write_index(log_path, index);
}

std::uint64_t log_search_start(const std::filesystem::path& log_path, std::string_view commit) {
  if (!is_valid_commit_hash(commit)) return 0;
  const std::optional<core::FileStamp> stamp = core::file_stamp(log_path);
  if (!stamp || stamp->size < LOG_INDEX_FROM_BYTES) return 0;
  std::optional<CommitIndex> index = read_index(log_path);
  if (index && !still_holds(log_path, *stamp, index->point)) index.reset();
  if (!index || stamp->size - index->point.size > LOG_UNINDEXED_MAX_BYTES) {
    index = brought_up(log_path, *stamp, std::move(index));
    if (!index) return 0;
  }
  return index->may_hold(key_of(commit)) ? 0 : index->point.size;
}

}  // namespace trelbo::services
