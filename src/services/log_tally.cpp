#include "services/log_tally.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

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

// The counts of the log's first `size` bytes (up to a line feed), kept beside it
// with the file's identity and a hash of the bytes before that point: a log that
// only grew since is counted from there on, so a commit's notice reads what was
// appended, not the whole history. A log replaced (a rewrite renames a new file
// in), cut or changed before that point is counted whole again.
struct KeptCounts {
  AttestationLogCounts counts;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::string mark;  // SHA-256 of the (up to) 64 bytes before `size`
};

constexpr std::uint64_t MARK_BYTES = 64;
constexpr std::uint64_t KEPT_MAX_BYTES = 4096;

std::filesystem::path kept_path(const std::filesystem::path& log_path) {
  return log_path.parent_path() / (log_path.filename().string() + ".counts");
}

std::optional<std::string> mark_at(const std::filesystem::path& log_path, std::uint64_t size) {
  const std::uint64_t from = size > MARK_BYTES ? size - MARK_BYTES : 0;
  std::optional<std::string> bytes = core::read_bytes_at(log_path, from, static_cast<std::size_t>(size - from));
  if (!bytes) return std::nullopt;
  return core::sha256_hex(*bytes);
}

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
  const std::optional<long long> device = number("device");
  const std::optional<long long> inode = number("inode");
  const std::optional<long long> size = number("size");
  const core::Json* mark = core::find(*kept, "mark");
  if (!device || !inode || !size || mark == nullptr || !mark->is_string()) return std::nullopt;
  out.device = static_cast<std::uint64_t>(*device);
  out.inode = static_cast<std::uint64_t>(*inode);
  out.size = static_cast<std::uint64_t>(*size);
  out.mark = mark->get<std::string>();
  return out;
}

void keep(const std::filesystem::path& log_path, const KeptCounts& kept) {
  core::Json out = core::Json::object();
  AttestationLogCounts counts = kept.counts;
  for (const char* name : COUNT_NAMES) out[name] = *count_named(counts, name);
  out["device"] = static_cast<long long>(kept.device);
  out["inode"] = static_cast<long long>(kept.inode);
  out["size"] = static_cast<long long>(kept.size);
  out["mark"] = kept.mark;
  // Best effort: without the file the next count reads the whole log again.
  core::atomic_write(kept_path(log_path), core::dumps_compact(out) + "\n", {.make_parents = false});
}

}  // namespace

AttestationLogCounts count_attestation_log(const std::filesystem::path& log_path) {
  const std::optional<core::FileStamp> stamp = core::file_stamp(log_path);
  if (!stamp) return count_text(core::read_file(log_path).value_or(""));
  std::optional<KeptCounts> kept = read_kept(log_path);
  if (kept && (kept->device != stamp->device || kept->inode != stamp->inode || kept->size > stamp->size ||
               mark_at(log_path, kept->size) != kept->mark))
    kept.reset();
  KeptCounts now = kept.value_or(KeptCounts{});
  now.device = stamp->device;
  now.inode = stamp->inode;
  // What came after the kept point; only its complete lines join the kept counts.
  const std::optional<std::string> rest =
      core::read_bytes_at(log_path, now.size, static_cast<std::size_t>(stamp->size - now.size));
  if (!rest) return count_text(core::read_file(log_path).value_or(""));
  const std::size_t whole = rest->rfind('\n') == std::string::npos ? 0 : rest->rfind('\n') + 1;
  AttestationLogCounts counted = now.counts;
  add_counts(counted, count_text(std::string_view(*rest).substr(0, whole)));
  if (whole > 0) {
    now.counts = counted;
    now.size += whole;
    if (std::optional<std::string> mark = mark_at(log_path, now.size)) {
      now.mark = *mark;
      keep(log_path, now);
    }
  }
  add_counts(counted, count_text(std::string_view(*rest).substr(whole)));
  return counted;
}

}  // namespace trelbo::services
