#include "commands/display_helpers.hpp"

#include <set>
#include <string>

#include "cli.hpp"
#include "core/text.hpp"
#include "display/output.hpp"

namespace trelbo::commands {

bool is_inactive_rule_status(const Json& status) {
  if (!status.is_string()) return false;
  std::string lowered = core::py_lower(status.get<std::string>());
  for (std::string_view inactive : INACTIVE_RULE_STATUSES)
    if (lowered == inactive) return true;
  return false;
}

std::string_view rule_type_of_section(std::string_view section) {
  for (const auto& [key, type] : RULE_SECTION_ORDER)
    if (key == section) return type;
  return {};
}

Json linked_project_id(const Json& local_config) {
  if (!local_config.is_object()) return nullptr;
  const Json* id = core::find(local_config, "project_id");
  if (!id || !core::py_truthy(*id)) return nullptr;
  return *id;
}

Json require_project(const Json& local_config, std::string_view feature, bool fatal) {
  Json id = linked_project_id(local_config);
  if (!id.is_null()) return id;
  std::string prefix = feature.empty() ? std::string() : display::escape(feature) + ": ";
  display::error(prefix +
                 "this repository is not linked to a trelbo project. Link it with "
                 "[bold]trelbo setup project <id>[/bold] or create one with [bold]trelbo project create[/bold].");
  if (fatal) throw cli::Exit{1};
  return nullptr;
}

// --- Rule renderers ---------------------------------------------------------------------

namespace {

using display::escape;

// Headings of the sections the rules cache knows; other sections show their key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SECTION_TITLES = {{
    {"principles", "Principles"},
    {"process", "Process"},
    {"adrs", "ADRs"},
    {"checks", "Checks"},
    {"invariants", "Invariants"},
    {"constraints", "Constraints"},
    {"guardrails", "Guardrails"},
}};

// Longest description line a listing shows, in characters.
constexpr std::size_t LISTED_DESCRIPTION_CHARS = 100;

std::string section_title(std::string_view section) {
  for (const auto& [key, title] : SECTION_TITLES)
    if (key == section) return std::string(title);
  return std::string(section);
}

// The text of a member that is set (not missing, null, false, zero or empty).
std::string text_of(const Json& entry, std::string_view key) {
  const Json* value = entry.is_object() ? core::find(entry, key) : nullptr;
  if (!value || !core::py_truthy(*value)) return {};
  return core::py_str(*value);
}

// The first member of `keys` that is set, or nullptr.
const Json* first_set(const Json& entry, const std::vector<std::string_view>& keys) {
  if (!entry.is_object()) return nullptr;
  for (std::string_view key : keys) {
    const Json* value = core::find(entry, key);
    if (value && core::py_truthy(*value)) return value;
  }
  return nullptr;
}

std::string first_line(std::string_view text) {
  std::vector<std::string> lines = core::py_splitlines(core::py_strip(text));
  return lines.empty() ? std::string() : core::py_strip(lines.front());
}

std::string cut(const std::string& text, std::size_t chars) {
  if (core::py_len(text) <= chars) return text;
  return core::py_prefix(text, chars - 1) + "\u2026";
}

std::string title_of(std::string_view slug, const Json& entry) {
  std::string title = text_of(entry, "title");
  if (title.empty()) title = text_of(entry, "name");
  return title.empty() ? std::string(slug) : title;
}

std::string description_of(const Json& entry) {
  if (!entry.is_object()) return entry.is_null() ? std::string() : core::py_str(entry);
  return text_of(entry, "description");
}

std::string rule_line(std::string_view slug, const Json& entry) {
  std::string line = "  [cyan]" + escape(slug) + "[/cyan]";
  const std::string title = title_of(slug, entry);
  if (title != slug) line += " [dim]" + std::string(display::GLINT) + "[/dim] " + escape(title);
  const std::string status = text_of(entry, "status");
  if (!status.empty() && core::py_lower(status) != "active") line += " [yellow](" + escape(status) + ")[/yellow]";
  if (text_of(entry, "source") == "personal") line += " [dim](personal)[/dim]";
  const std::string description = first_line(description_of(entry));
  if (!description.empty()) line += "\n    [dim]" + escape(cut(description, LISTED_DESCRIPTION_CHARS)) + "[/dim]";
  return line;
}

std::string section_block(std::string_view section, const Json& entries) {
  std::string block = "[bold]" + escape(section_title(section)) + "[/bold] [dim](" +
                      std::to_string(entries.size()) + ")[/dim]";
  for (const auto& [slug, entry] : entries.items()) block += "\n" + rule_line(slug, entry);
  return block;
}

// A value of a detail line: text as it is, anything else in its JSON form.
std::string detail_value(const Json& value) {
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const Json& item : value) parts.push_back(core::py_str_json_form(item));
    return core::join(parts, ", ");
  }
  return core::py_str_json_form(value);
}

}  // namespace

std::string format_declarative_rules(const Json& sections) {
  if (!sections.is_object()) return std::string(NO_RULES_DEFINED);
  std::vector<std::string> blocks;
  std::set<std::string> shown;
  auto add = [&](const std::string& section) {
    const Json* entries = core::find(sections, section);
    shown.insert(section);
    if (entries && entries->is_object() && !entries->empty()) blocks.push_back(section_block(section, *entries));
  };
  for (const auto& [section, type] : RULE_SECTION_ORDER) add(std::string(section));
  for (const auto& [section, value] : sections.items())
    if (!shown.count(section)) add(section);
  if (blocks.empty()) return std::string(NO_RULES_DEFINED);
  return core::join(blocks, "\n\n");
}

std::string render_rule_detail(std::string_view rule_type, std::string_view rule_id, const Json& entry) {
  std::vector<std::string> lines;
  lines.push_back("[bold]" + escape(title_of(rule_id, entry)) + "[/bold]");
  const std::string status = text_of(entry, "status");
  std::string facts = "[dim]id[/dim] " + escape(rule_id) + "  [dim]type[/dim] " + escape(rule_type) +
                      "  [dim]status[/dim] " + escape(status.empty() ? "active" : status);
  if (const Json* scope = first_set(entry, {"owningScope", "source"})) facts += "  [dim]scope[/dim] " + escape(core::py_str(*scope));
  lines.push_back(facts);
  const std::string description = description_of(entry);
  if (!description.empty()) {
    lines.emplace_back();
    lines.push_back(escape(description));
  }
  const std::string rationale = text_of(entry, "rationale");
  if (!rationale.empty()) {
    lines.emplace_back();
    lines.push_back("[bold]Rationale[/bold]");
    lines.push_back(escape(rationale));
  }
  const std::pair<const char*, std::vector<std::string_view>> details[] = {
      {"Enforcement", {"enforcement"}},
      {"Command pattern", {"commandPattern", "command_pattern"}},
      {"Applies at", {"appliesAt", "applies_at"}},
      {"Applicable files", {"applicableFilePatterns", "applicable_files"}},
      {"Check type", {"checkType", "check_type"}},
      {"Condition", {"condition", "config", "invariantCondition", "checkCondition"}},
  };
  bool first_detail = true;
  for (const auto& [label, keys] : details) {
    const Json* value = first_set(entry, keys);
    if (!value) continue;
    if (first_detail) lines.emplace_back();
    first_detail = false;
    lines.push_back("[dim]" + std::string(label) + ":[/dim] " + escape(detail_value(*value)));
  }
  return core::join(lines, "\n");
}

std::vector<SemanticRule> collect_semantic_rules(const Json& sections) {
  std::vector<SemanticRule> out;
  if (!sections.is_object()) return out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [section, type] : RULE_SECTION_ORDER) {
    if (type != "principle" && type != "adr" && type != "check") continue;
    const Json* entries = core::find(sections, section);
    if (!entries || !entries->is_object()) continue;
    for (const auto& [slug, entry] : entries->items()) {
      if (!seen.insert({std::string(type), slug}).second) continue;
      if (entry.is_object() && entry.contains("status") && is_inactive_rule_status(entry["status"])) continue;
      std::string label = title_of(slug, entry);
      if (label == slug) label = first_line(description_of(entry));
      out.push_back({slug, std::string(type), label});
    }
  }
  return out;
}

}  // namespace trelbo::commands
