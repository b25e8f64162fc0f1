#include "core/attestation_fields.hpp"

#include <algorithm>
#include <optional>

#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"

namespace trelbo::core {
namespace {

constexpr std::size_t kLongSummary = 200;

const Regex& full_hex_hash_re() {
  static const Regex re(R"(^[0-9a-f]{64}\Z)");
  return re;
}

}  // namespace

FieldReport validate_attestation_fields(const Json& record) {
  FieldReport report;
  if (!record.is_object()) {
    report.errors.push_back("attestation must be a mapping");
    return report;
  }
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = find(record, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  auto in = [](const auto& vocabulary, std::string_view word) {
    return std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end();
  };
  auto listed = [](const auto& vocabulary) {
    std::vector<std::string> words(vocabulary.begin(), vocabulary.end());
    return join(words, ", ");
  };

  auto hash = text_of("staged_diff_hash");
  if (!hash || !full_hex_hash_re().fullmatch(*hash))
    report.errors.push_back("staged_diff_hash must be the 64-character lowercase hex SHA-256 of the staged diff");

  auto model = text_of("agent_model");
  if (!model || py_strip(*model).empty()) report.errors.push_back("agent_model is required");

  auto summary = text_of("summary");
  if (!summary || py_strip(*summary).empty()) {
    report.errors.push_back("summary is required");
  } else {
    if (py_splitlines(py_strip(*summary)).size() > 1)
      report.warnings.push_back("summary spans several lines; keep it to one line of impact");
    else if (py_len(*summary) > kLongSummary)
      report.warnings.push_back("summary is longer than " + std::to_string(kLongSummary) +
                                " characters; keep it to one line of impact");
  }

  if (const Json* timestamp = find(record, "timestamp")) {
    if (!timestamp->is_string() || !parse_iso8601(timestamp->get<std::string>()))
      report.errors.push_back("timestamp must be an ISO 8601 date and time");
  }

  if (const Json* task_type = find(record, "task_type")) {
    if (!task_type->is_string() || !in(VALID_TASK_TYPES, task_type->get<std::string>()))
      report.errors.push_back("task_type must be one of " + listed(VALID_TASK_TYPES));
  }

  if (const Json* provenance = find(record, "provenance")) {
    const Json* type = provenance->is_object() ? find(*provenance, "type") : nullptr;
    if (!type || !type->is_string() || !in(VALID_PROVENANCE_TYPES, type->get<std::string>()))
      report.errors.push_back("provenance.type must be one of " + listed(VALID_PROVENANCE_TYPES));
  }

  if (const Json* changes = find(record, "changes")) {
    if (!changes->is_object()) {
      report.errors.push_back("changes must be a mapping of architecture primitives");
    } else {
      for (const auto& [name, value] : changes->items())
        if (!in(V2_PRIMITIVES, name))
          report.errors.push_back("changes holds an unknown primitive '" + name + "'; use one of " +
                                  listed(V2_PRIMITIVES));
    }
  }

  if (!find(record, "rules"))
    report.warnings.push_back("no rules recorded; pass --rules to say which rules you checked");
  return report;
}

std::string strip_yaml_delimiters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    std::size_t keep = line.size();
    while (keep > 0 && (line[keep - 1] == ' ' || line[keep - 1] == '\t' || line[keep - 1] == '\r')) --keep;
    if (line.substr(0, keep) != "---") out.append(text.substr(start, next - start));
    start = next;
  }
  return out;
}

std::optional<Json> parse_attestation_yaml(std::string_view content, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!is_valid_utf8(content)) return fail("the file is not UTF-8 text");
  Json loaded;
  try {
    loaded = yaml_load(strip_yaml_delimiters(content));
  } catch (const YamlError& e) {
    return fail(std::string("the file is not valid YAML: ") + e.what());
  }
  if (!py_truthy(loaded)) return Json::object();
  if (!loaded.is_object()) return fail("the file does not hold a mapping");
  return loaded;
}

std::string pending_diff_hash(const Json& parsed) {
  // Text as it is, a number in its JSON form; anything else names no hash.
  auto text_of = [](const Json* value) -> std::string {
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return dumps_default(*value);
    return {};
  };
  for (const char* key : {"staged_diff_hash", "diff_hash"})
    if (const Json* value = find(parsed, key); value != nullptr && py_truthy(*value)) return text_of(value);
  return {};
}

}  // namespace trelbo::core
