#pragma once
// The attestation vocabulary (task types, provenance types, architecture-change
// primitives) and the checks of one attestation record's fields.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::core {


inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {
    "feature", "bug-fix", "refactor", "docs", "test", "chore"};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {
    "spec", "ticket", "bug-fix", "ad-hoc"};
// The architecture-change primitives an attestation's `changes` may hold, in the
// order they are written: the sections of the state document.
inline constexpr std::array<std::string_view, 7> V2_PRIMITIVES = {
    "architecture", "data_model", "data_flows", "capabilities",
    "tech_stack",   "surface_area", "external_services"};

struct FieldReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// Judges one attestation record (the mapping the attest command writes). Errors: a
// `staged_diff_hash` that is not 64 lowercase hex digits, an empty `agent_model` or
// `summary`, a `timestamp` that is not ISO 8601, a `task_type` or provenance `type`
// outside the vocabulary, `changes` that is not a mapping or names an unknown
// primitive. Warnings: a summary over several lines or longer than 200 characters,
// no `rules`.
FieldReport validate_attestation_fields(const Json& record);

// The text between the front-matter delimiters: every line that is exactly "---"
// (trailing white space allowed) is dropped, so the pending attestation file reads
// as one YAML document. Other lines keep their bytes.
std::string strip_yaml_delimiters(std::string_view text);

// The pending file's text as one YAML document: a mapping (an empty one for an empty
// or null document). nullopt, with the reason in *error, for text that is not UTF-8,
// not YAML, several documents, or a document that is neither empty nor a mapping.
std::optional<Json> parse_attestation_yaml(std::string_view content, std::string* error = nullptr);
// The staged-diff hash a parsed pending attestation names (`staged_diff_hash`, else
// the older `diff_hash`), as text; empty when it names none. The pre-commit check and
// every capture road read the binding through this one function.
std::string pending_diff_hash(const Json& parsed);

}  // namespace trelbo::core
