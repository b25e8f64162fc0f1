#pragma once
// The template texts of a change spec: what `spec new` writes into a fresh change
// folder, and what the sync compares delta files with to tell an unedited stub from
// a real delta.
//
// The texts hold no braces except their own placeholders ({affected_elements} in
// DESIGN_TEMPLATE, {domain} in CAPABILITY_DELTA_TEMPLATE), so a plain replace of the
// placeholder is all a caller needs. Changing a text changes which files the sync
// takes for untouched stubs, so existing change folders written from the old text
// would start to upload: edit them with care.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace trelbo::services {

// proposal.md: why the change is wanted and what it touches.
extern const std::string_view PROPOSAL_TEMPLATE;
// design.md with the project's architecture elements as context: the one
// placeholder {affected_elements} sits under "### Affected Elements".
extern const std::string_view DESIGN_TEMPLATE;
// design.md when no architecture elements are known: the same skeleton without the
// affected-elements section.
extern const std::string_view DESIGN_TEMPLATE_NO_CONTEXT;
// tasks.md: the task checklist.
extern const std::string_view TASKS_TEMPLATE;

// deltas/delta.md of older change folders: the generic ADDED / MODIFIED / REMOVED stub.
extern const std::string_view DELTA_SPEC_TEMPLATE;
// deltas/<domain>.md: the capability delta; {domain} appears twice (title and file name).
extern const std::string_view CAPABILITY_DELTA_TEMPLATE;

// deltas/<primitive>.md, one per primitive type of the project state.
extern const std::string_view ARCHITECTURE_DELTA_TEMPLATE;
extern const std::string_view DATA_MODEL_DELTA_TEMPLATE;
extern const std::string_view SURFACE_AREA_DELTA_TEMPLATE;
extern const std::string_view DATA_FLOWS_DELTA_TEMPLATE;
extern const std::string_view EXTERNAL_SERVICES_DELTA_TEMPLATE;
extern const std::string_view TECH_STACK_DELTA_TEMPLATE;
extern const std::string_view RULES_DELTA_TEMPLATE;

// Primitive type to its delta stub, in the order `spec new` writes the files.
using DeltaTemplate = std::pair<std::string_view, std::string_view>;
extern const std::array<DeltaTemplate, 7> TECHNICAL_DELTA_TEMPLATES;

// The stub of a technical delta key, or nullptr for any other key.
const std::string_view* technical_delta_template(std::string_view key);

// CAPABILITY_DELTA_TEMPLATE with every {domain} replaced by `domain`.
std::string capability_delta_for(std::string_view domain);
// DESIGN_TEMPLATE with {affected_elements} replaced by `affected_elements`.
std::string design_with_context(std::string_view affected_elements);

}  // namespace trelbo::services
