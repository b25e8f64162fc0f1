#include "services/log_tally.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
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

AttestationLogCounts count_attestation_log(const std::filesystem::path& log_path) {
  AttestationLogCounts counts;
  const std::optional<std::string> bytes = core::read_file(log_path);
  if (!bytes) return counts;
  std::optional<core::FastParser> parser;
  if (bytes->size() >= LOG_SKIM_FROM_BYTES) parser.emplace();
  for (std::string_view raw : split_log_lines(*bytes)) {
    const std::optional<LogLineClass> line = parser ? skim_line(*parser, raw) : std::nullopt;
    counts.add(line ? *line : classify_log_line(raw));
  }
  return counts;
}

}  // namespace trelbo::services
