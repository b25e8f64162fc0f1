#include "commands/display_helpers.hpp"

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "cli.hpp"
#include "config/local_config.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "protocol/http_transport.hpp"
#include "services/data_folder_loss.hpp"
#include "services/guardrails.hpp"
#include "services/shared.hpp"

namespace trelbo::commands {

bool hook_row_held_by_stash() {
  try {
    const std::optional<std::filesystem::path> root = core::find_repo_root();
    if (!root) return false;
    const services::DataFolderLoss loss = services::find_data_folder_loss(*root);
    if (loss.state != services::DataFolderLoss::State::stashed) return false;
    for (const std::string& line : services::data_folder_loss_notes(loss)) std::cerr << "trelbo: " << line << "\n";
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool data_folder_usable(const std::filesystem::path& repo_root, bool from_hook) {
  const services::DataFolderLoss loss = services::find_data_folder_loss(repo_root);
  if (loss.state == services::DataFolderLoss::State::intact) return true;
  const std::vector<std::string> told = services::data_folder_loss_notes(loss);
  const bool stashed = loss.state == services::DataFolderLoss::State::stashed;
  for (const std::string& line : told) {
    if (stashed && !from_hook) display::error(core::escape_markup(line));
    else display::warning("trelbo: " + core::escape_markup(line));
  }
  if (!stashed) services::restore_after_data_folder_loss(repo_root);
  else if (!from_hook) throw cli::Exit{1};
  return !stashed;
}

CLI::Validator known_agent() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // An empty name is no name given: the caller fills it in.
        if (value.empty() || services::resolve_setup_agent(value)) return {};
        std::vector<std::string> names = services::setup_agents();
        std::sort(names.begin(), names.end());
        return "Unknown agent " + core::py_repr(value) + ". Valid: " + core::join(names, ", ");
      },
      "");
}

void write_from_hook(std::string_view what, const std::function<void()>& write) {
  std::string cause;
  try {
    write();
    return;
  } catch (const std::system_error& error) {
    cause = core::strip_control(error.what());
  } catch (const paths::UnsafePathError& error) {
    cause = core::strip_control(error.what());
  } catch (...) {
    // A payload that is none of the agent's, a run outside a repository: nothing
    // was to be written, and the hook stays quiet.
    return;
  }
  try {
    std::cerr << "trelbo: " << what << " was not written: " << cause << "\n";
    std::cerr.flush();
  } catch (...) {
  }
}

void say_fetch_failed(std::string_view what, const std::exception& error, const std::string& api_url) {
  const std::string cause = core::py_rstrip_chars(services::describe_api_failure(error), ".");
  const auto* api = dynamic_cast<const protocol::TrelboApiError*>(&error);
  // Where nothing answered, the network or the address is what to look at.
  const bool unreached =
      api && (api->kind() == protocol::ApiErrorKind::network || api->kind() == protocol::ApiErrorKind::timeout);
  std::string line = "Could not fetch " + std::string(what) + ": " + cause + ".";
  if (unreached)
    line += " Check the network and that " + api_url + " is trelbo's address (" + protocol::API_URL_ENV +
            ", or api_url in ~/.trelbo/config.yaml).";
  display::error(core::escape_markup(line));
  say_if_platform_not_answering();
}

std::string text_or(const Json& value, std::string_view if_null) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string(if_null);
  return core::py_str(value);
}

std::string escaped_text(const Json& value) { return core::escape_markup(core::py_str(value)); }

Json text_or_null(const Json& value) { return value.is_string() ? value : Json(); }

Json local_config_or_empty(const std::optional<std::filesystem::path>& root) {
  if (!root) return Json::object();
  Json config = config::load_local_config(*root);
  return config.is_object() ? config : Json::object();
}

bool is_inactive_rule_status(const Json& status) {
  if (!status.is_string()) return false;
  const std::string lowered = core::py_lower(status.get_ref<const std::string&>());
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

bool signed_in(const std::optional<std::filesystem::path>& root) {
  const services::ApiContext api = services::resolve_api_context(root);
  return api.api_key && !api.api_key->empty();
}

Json require_project(const Json& local_config, std::string_view feature, bool fatal) {
  Json id = linked_project_id(local_config);
  if (!id.is_null()) return id;
  std::string prefix = feature.empty() ? std::string() : core::escape_markup(feature) + ": ";
  // Linking asks the platform: nobody signed in, signing in comes first.
  display::error(prefix + "this repository is not linked to a trelbo project. " +
                 (signed_in(core::find_repo_root()) ? "Link it with " : "Sign in with [bold]trelbo auth login[/bold], then link it with ") +
                 "[bold]trelbo setup project <id>[/bold] or create one with [bold]trelbo project create[/bold].");
  if (fatal) throw cli::Exit{1};
  return nullptr;
}

// --- Rule renderers ---------------------------------------------------------------------

namespace {

using core::escape_markup;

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
  std::string line = "  [cyan]" + escape_markup(slug) + "[/cyan]";
  const std::string title = title_of(slug, entry);
  if (title != slug) line += " [dim]" + std::string(display::GLINT) + "[/dim] " + escape_markup(title);
  const std::string status = text_of(entry, "status");
  if (!status.empty() && core::py_lower(status) != "active") line += " [yellow](" + escape_markup(status) + ")[/yellow]";
  if (text_of(entry, "source") == "personal") line += " [dim](personal)[/dim]";
  const std::string description = first_line(description_of(entry));
  if (!description.empty()) line += "\n    [dim]" + escape_markup(cut(description, LISTED_DESCRIPTION_CHARS)) + "[/dim]";
  return line;
}

std::string section_block(std::string_view section, const Json& entries) {
  std::string block = "[bold]" + escape_markup(section_title(section)) + "[/bold] [dim](" +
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
  lines.push_back("[bold]" + escape_markup(title_of(rule_id, entry)) + "[/bold]");
  const std::string status = text_of(entry, "status");
  std::string facts = "[dim]id[/dim] " + escape_markup(rule_id) + "  [dim]type[/dim] " + escape_markup(rule_type) +
                      "  [dim]status[/dim] " + escape_markup(status.empty() ? "active" : status);
  if (const Json* scope = first_set(entry, {"owningScope", "source"})) facts += "  [dim]scope[/dim] " + escape_markup(core::py_str(*scope));
  lines.push_back(facts);
  const std::string description = description_of(entry);
  if (!description.empty()) {
    lines.emplace_back();
    lines.push_back(escape_markup(description));
  }
  const std::string rationale = text_of(entry, "rationale");
  if (!rationale.empty()) {
    lines.emplace_back();
    lines.push_back("[bold]Rationale[/bold]");
    lines.push_back(escape_markup(rationale));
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
    lines.push_back("[dim]" + std::string(label) + ":[/dim] " + escape_markup(detail_value(*value)));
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

// --- State views ------------------------------------------------------------------------

#include <algorithm>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "paths.hpp"

namespace trelbo::commands {

namespace {

namespace wd = services::watch_data;

std::string spaces(int count) { return std::string(static_cast<std::size_t>(std::max(count, 0)), ' '); }

}  // namespace

SyncedCache require_synced_cache() {
  SyncedCache cache;
  cache.root = core::get_repo_root();
  cache.cache_dir = paths::platform_dir(cache.root);
  const bool synced = core::exists(paths::state_yaml(cache.root)) || core::exists(paths::map_yaml(cache.root)) ||
                      core::exists(paths::rules_yaml(cache.root));
  if (!synced) {
    display::error("No project cache found. " + cache_fill_remedy(cache.root, true));
    throw cli::Exit{1};
  }
  cache.config = config::load_local_config(cache.root);
  return cache;
}

std::string cache_fill_remedy(const std::filesystem::path& root, bool markup) {
  auto command = [&](std::string_view text) {
    return markup ? "[bold]" + std::string(text) + "[/bold]" : "'" + std::string(text) + "'";
  };
  const bool linked = !linked_project_id(config::load_local_config(root)).is_null();
  const bool has_key = signed_in(root);
  if (linked && has_key) return "Run " + command("trelbo sync") + " to populate the cache.";
  if (linked) return "Sign in with " + command("trelbo auth login") + ", then run " + command("trelbo sync") + ".";
  std::string steps = has_key ? "Link a project with " + command("trelbo setup project <id>")
                                : "Sign in with " + command("trelbo auth login") + " and link a project with " +
                                      command("trelbo setup project <id>");
  return steps + ", then run " + command("trelbo sync") + ".";
}

void render_dict(std::vector<std::string>& lines, const Json& mapping, int indent) {
  if (!mapping.is_object()) return;
  for (const auto& [key, value] : mapping.items()) {
    const std::string head = spaces(indent) + "[bold]" + core::escape_markup(key) + "[/bold]";
    if (value.is_object()) {
      lines.push_back(head + ":");
      render_dict(lines, value, indent + 2);
    } else if (value.is_array()) {
      lines.push_back(head + ":");
      for (const Json& item : value) lines.push_back(spaces(indent + 2) + "\u2022 " + escaped_text(item));
    } else {
      lines.push_back(head + ": " + escaped_text(value));
    }
  }
}

std::string format_file_entry(const Json& entry) {
  if (!entry.is_object()) return escaped_text(entry);
  const Json* file = core::find(entry, "file");
  std::string line = file ? escaped_text(*file) : "?";
  if (const Json* role = core::find(entry, "role"); role && core::py_truthy(*role)) {
    line += " [dim](" + escaped_text(*role) + ")[/dim]";
  }
  if (const Json* methods = core::find(entry, "methods"); methods && methods->is_array() && !methods->empty()) {
    std::string names;
    for (const Json& method : *methods) names += (names.empty() ? "" : ", ") + escaped_text(method);
    line += " [dim]\u00b7 " + names + "[/dim]";
  }
  return line;
}

namespace {

std::string metadata_line(const Json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return "[dim]No metadata[/dim]";
  std::string line;
  for (const auto& [key, value] : metadata.items()) {
    if (value.is_structured()) continue;
    line += (line.empty() ? "" : "  ") + std::string("[dim]") + core::escape_markup(key) + ":[/dim] " + escaped_text(value);
  }
  return line.empty() ? "[dim]No metadata[/dim]" : line;
}

// The first line of an entry: its slug, its type when it has one, its description.
std::string entry_summary(const std::string& slug, const Json& entry) {
  std::string line = "  [bold]" + core::escape_markup(slug) + "[/bold]";
  if (!entry.is_object()) return line + (entry.is_null() ? "" : ": " + escaped_text(entry));
  if (const Json* type = core::find(entry, "type"); type && core::py_truthy(*type)) {
    line += " [dim](" + escaped_text(*type) + ")[/dim]";
  }
  if (const Json* description = core::find(entry, "description"); description && core::py_truthy(*description)) {
    line += " \u2014 " + escaped_text(*description);
  }
  return line;
}

void append_entry_files(std::vector<std::string>& lines, const Json& map_data, const std::string& dot_path) {
  const Json* files = core::find(map_data, dot_path);
  if (!files || !files->is_array() || files->empty()) return;
  lines.push_back("    [dim]files:[/dim]");
  for (const Json& file : *files) lines.push_back("      " + format_file_entry(file));
}

void append_category(std::vector<std::string>& lines, const std::string& category, const Json& value,
                     const std::optional<Json>& map_data, bool compact) {
  lines.push_back("[bold]" + core::escape_markup(category) + "[/bold]");
  const Json* entries = &value;
  std::string prefix = category + ".";
  if (category == "data_model" && value.is_object() && value.contains("entities")) {
    entries = core::find(value, "entities");
    prefix = "data_model.entities.";
  }
  if (entries->is_object()) {
    for (const auto& [slug, entry] : entries->items()) {
      lines.push_back(entry_summary(slug, entry));
      if (compact) continue;
      if (entry.is_object()) {
        Json rest = Json::object();
        for (const auto& [key, field] : entry.items()) {
          if (key != "type" && key != "description") rest[key] = field;
        }
        render_dict(lines, rest, 4);
      }
      if (map_data) append_entry_files(lines, *map_data, prefix + slug);
    }
  } else if (entries->is_array()) {
    for (const Json& item : *entries) lines.push_back("  \u2022 " + escaped_text(item));
  } else {
    lines.push_back("  " + escaped_text(*entries));
  }
}

}  // namespace

std::string format_declarative_state(const Json& subset, const std::optional<Json>& map_data, bool compact) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : subset.items()) {
    if (key == "metadata") {
      lines.push_back(metadata_line(value));
      if (subset.size() == 1) render_dict(lines, value.is_object() ? value : Json::object());
      continue;
    }
    lines.emplace_back();
    append_category(lines, key, value, map_data, compact);
  }
  return core::join(lines, "\n");
}

namespace {

// The status the view gives each file, looked up by path; the first one listed
// for a path counts.
class FileStatuses {
 public:
  explicit FileStatuses(const ImpactView& view) {
    if (!view.file_statuses) return;
    by_path_.reserve(view.file_statuses->size());
    for (const auto& [file, status] : *view.file_statuses) by_path_.emplace(file, &status);
  }
  const std::string* of(const std::string& path) const {
    const auto found = by_path_.find(path);
    return found == by_path_.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string_view, const std::string*> by_path_;
};

std::string counted(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void print_element(display::Console& console, const wd::TreeEntry& node, const std::set<std::string>& files,
                   const ImpactView& view, const FileStatuses& statuses) {
  const std::string indent = spaces(2 + 2 * node.depth);
  console.print(indent + "[cyan]" + std::string(display::SPARK) + "[/cyan] [bold]" +
                core::escape_markup(wd::get_element_display_name(node.dot_path)) + "[/bold] [dim](" +
                core::escape_markup(node.dot_path) + ")[/dim]");
  for (const std::string& file : files) {
    const std::string* status = statuses.of(file);
    console.print(indent + "    " + (status ? "[yellow]" + *status + "[/yellow] " : std::string()) +
                  core::escape_markup(file));
  }
  if (!view.verbose || !view.relevant_facts) return;
  if (const Json* facts = core::find(*view.relevant_facts, node.dot_path); facts && facts->is_array()) {
    for (const Json& fact : *facts) console.print(indent + "    [dim]" + escaped_text(fact) + "[/dim]");
  }
}

}  // namespace

void render_impact(display::Console& console, const wd::Ordered<std::set<std::string>>& touched,
                   const wd::Ordered<wd::RuleInfo>& rules, const std::set<std::string>& unmapped,
                   const std::optional<Json>& state_data, bool has_rules, const ImpactView& view) {
  console.print("  [cyan]" + std::string(display::SPARK) + "[/cyan] [bold]" + core::escape_markup(view.header) + "[/bold]");
  console.print();
  std::vector<std::string> elements;
  for (const auto& [dot_path, files] : touched) elements.push_back(dot_path);
  console.print("  [bold]Elements touched[/bold] [dim](" + std::to_string(elements.size()) + ")[/dim]");
  if (elements.empty()) console.print("    [dim]none[/dim]");
  const Json no_state = Json::object();
  const FileStatuses statuses(view);
  for (const wd::TreeEntry& node : wd::build_element_tree(elements, state_data ? *state_data : no_state)) {
    print_element(console, node, *touched.find(node.dot_path), view, statuses);
  }
  if (!rules.empty()) {
    console.print();
    console.print("  [bold]Rules that apply[/bold] [dim](" + std::to_string(rules.size()) + ")[/dim]");
    for (const auto& [slug, rule] : rules) {
      console.print("    [yellow]" + core::escape_markup(core::py_upper(rule.type)) + ":[/yellow] " +
                    core::escape_markup(rule.label) + " [dim](" + core::escape_markup(slug) + ")[/dim]");
    }
  } else if (!has_rules) {
    console.print();
    console.print("  [dim]No rules cached; run [bold]trelbo sync[/bold] to fetch them.[/dim]");
  }
  if (!unmapped.empty()) {
    console.print();
    console.print("  [bold]Not in the map[/bold] [dim](" + std::to_string(unmapped.size()) + ")[/dim]");
    for (const std::string& path : unmapped) {
      const std::string* status = statuses.of(path);
      console.print("    " + (status ? "[yellow]" + *status + "[/yellow] " : std::string()) + core::escape_markup(path));
    }
  }
  console.print();
  std::string footer = counted(elements.size(), "element") + " \u00b7 " + counted(rules.size(), "rule") + " \u00b7 " +
                       std::to_string(unmapped.size()) + " unmapped";
  if (!view.footer_suffix.empty()) footer += " \u00b7 " + core::escape_markup(view.footer_suffix);
  console.print("  [dim]" + footer + "[/dim]");
  if (view.attest_hint && !elements.empty()) {
    console.print("  [dim]Name these elements under [bold]changes[/bold] when you attest the commit "
                  "([bold]trelbo attest[/bold]).[/dim]");
  }
}

void say_if_platform_not_answering() {
  const std::optional<std::string> origin = protocol::unanswered_origin();
  if (!origin) return;
  display::warning("trelbo is not answering: " + core::escape_markup(*origin) +
                   " gave no answer in time, so nothing more was asked of it. Try again once the network is back.");
}

}  // namespace trelbo::commands
