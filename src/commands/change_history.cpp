#include "commands/change_history.hpp"
#include "commands/cockpit_contract.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "config/local_config.hpp"
#include "core/json_member.hpp"
#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "protocol/http_client.hpp"
#include "services/shared.hpp"
#include "utils/duration.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

namespace trelbo::commands {
namespace change_history {
namespace {

constexpr const char* DASH = "\u2014";

struct Glyph {
  std::string_view glyph;
  std::string_view colour;
};

constexpr std::array<std::pair<std::string_view, Glyph>, 9> CHANGE_GLYPHS{{
    {"created", {"+", "green"}},
    {"added", {"+", "green"}},
    {"modified", {"~", "yellow"}},
    {"updated", {"~", "yellow"}},
    {"deleted", {"-", "red"}},
    {"removed", {"-", "red"}},
    {"attested", {"\u00b7", "blue"}},
    {"implemented", {"\u2713", "green"}},
    {"deprecated", {"\u2298", "red"}},
}};

constexpr std::string_view HIDDEN_IN_COMPACT = "rule";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PLURALS{{
    {"capability", "capabilities"},
    {"surface_entry", "surface entries"},
    {"tech_stack_entry", "tech stack entries"},
    {"data_entity", "data entities"},
    {"data_flow", "data flows"},
    {"external_service", "external services"},
    {"element", "elements"},
    {"connection", "connections"},
}};

constexpr int UNRANKED = 99;

const core::Regex& json_name_re() {
  static const core::Regex pattern(R"re("name"\s*:\s*"([^"]*)")re");
  return pattern;
}
const core::Regex& json_desc_re() {
  static const core::Regex pattern(R"re("description"\s*:\s*"([^"]*)")re");
  return pattern;
}

using core::map_or_empty;
using core::member;

bool empty(const Json& value) { return !core::py_truthy(value); }

// The value's text form, as a printed line shows it ("None" for null).
std::string text(const Json& value) { return core::py_str_json_form(value); }
// The same, made safe for the console: no markup, no control characters.
std::string shown(const Json& value) { return core::escape_markup(text(value)); }

// A list member, or an empty list for anything empty.
const Json& list_or_empty(const Json& value) {
  static const Json none = Json::array();
  return empty(value) || !value.is_array() ? none : value;
}

std::optional<int> severity_rank(std::string_view severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  if (severity == "info") return 2;
  return std::nullopt;
}

std::string severity_of(const Json& finding) {
  const Json& severity = member(finding, "severity");
  return empty(severity) ? "info" : text(severity);
}

// int() of a summary count: whole numbers, fractions cut toward zero, the text of a
// whole number; anything else counts nothing.
long long count_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    return std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<long long>(number) : 0;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string digits = core::py_strip(value.get<std::string>());
    long long number = 0;
    const char* first = digits.data() + (digits.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) return number;
  }
  return 0;
}

void print(const std::string& markup) { display::console().print(markup); }

// --- Finding line and attestation block ----------------------------------------------

void print_finding_line(const Json& finding) {
  const std::string severity = core::py_lower(severity_of(finding));
  std::string colour = "white";
  std::string glyph = "\u00b7";
  if (severity == "error") {
    colour = "red";
    glyph = "\u2717";
  } else if (severity == "warning") {
    colour = "yellow";
    glyph = "!";
  } else if (severity == "info") {
    colour = "blue";
  }
  Json title = member(finding, "title");
  if (empty(title)) title = member(finding, "rule_name");
  const std::string title_text = empty(title) ? "(untitled finding)" : shown(title);

  std::string location;
  if (const Json& evidence = member(finding, "evidence"); evidence.is_object()) {
    Json file = member(evidence, "file");
    if (empty(file)) file = member(evidence, "path");
    if (!empty(file)) {
      location = shown(file);
      if (const Json& line = member(evidence, "line"); !empty(line)) location += ":" + shown(line);
    }
  }
  std::string first = "      [" + colour + "]" + glyph + "[/" + colour + "] " + title_text;
  if (!location.empty()) first += "  [dim]" + location + "[/dim]";
  print(first);
  if (const Json& suggestion = member(finding, "suggestion"); !suggestion.is_null() && !text(suggestion).empty()) {
    print("        [dim]\u2192 " + shown(suggestion) + "[/dim]");
  }
}

void print_attestation_block(const Json& run) {
  const Json& attestation = member(run, "attestation");
  if (empty(attestation)) return;
  auto part = [&](const char* key) {
    const Json& value = member(attestation, key);
    return empty(value) ? std::string(DASH) : shown(value);
  };
  print("    [dim]attestation:[/dim] [cyan]" + part("git_author_email") + "[/cyan] \u00b7 " + part("agent") + " (" +
        part("agent_provider") + "/" + part("agent_model") + ")");
}

// --- Findings block ---------------------------------------------------------------------

constexpr std::array<std::string_view, 6> FINDING_CATEGORIES = {"rules",        "security", "architecture",
                                                                 "capabilities", "impact",   "quality"};

void print_findings_block(const Json& run) {
  const Json& findings = list_or_empty(member(run, "findings"));
  if (findings.empty()) return;
  std::vector<std::pair<std::string, std::vector<const Json*>>> by_category;
  for (const Json& finding : findings) {
    const Json& category = member(finding, "category");
    const std::string key = empty(category) ? "unknown" : text(category);
    auto at = std::find_if(by_category.begin(), by_category.end(), [&](const auto& entry) { return entry.first == key; });
    if (at == by_category.end()) at = by_category.insert(by_category.end(), {key, {}});
    at->second.push_back(&finding);
  }
  std::vector<std::string> order(FINDING_CATEGORIES.begin(), FINDING_CATEGORIES.end());
  std::vector<std::string> extras;
  for (const auto& [key, _] : by_category) {
    if (std::find(order.begin(), order.end(), key) == order.end()) extras.push_back(key);
  }
  std::sort(extras.begin(), extras.end());
  order.insert(order.end(), extras.begin(), extras.end());

  for (const std::string& category : order) {
    auto at = std::find_if(by_category.begin(), by_category.end(), [&](const auto& entry) { return entry.first == category; });
    if (at == by_category.end()) continue;
    std::stable_sort(at->second.begin(), at->second.end(), [](const Json* a, const Json* b) {
      return severity_rank(severity_of(*a)).value_or(UNRANKED) < severity_rank(severity_of(*b)).value_or(UNRANKED);
    });
    print("    [bold]" + core::escape_markup(category) + "[/bold]");
    for (const Json* finding : at->second) print_finding_line(*finding);
  }
  if (member(run, "findings_truncated") == true) {
    print("    [dim](finding list truncated by server \u2014 re-query with tighter filters to see more)[/dim]");
  }
}

// --- Header, footer, commit header and change line -------------------------------------

std::string project_key(const Json& id) { return core::dumps_compact(id); }

void print_header(const Json& response, const Json& project_id, const Json& project_name,
                  const std::optional<Json>& project_map) {
  const Json& window = map_or_empty(member(response, "window"));
  const Json& filters = map_or_empty(member(response, "filters"));
  display::console().print();
  if (!project_map) {
    const std::string id = "#" + shown(project_id);
    print("[bold]PROJECT[/bold]  " + (empty(project_name) ? id : shown(project_name) + "  " + id));
  } else {
    const std::size_t count = project_map->size();
    print("[bold]SYSTEM[/bold]   #" + shown(project_id) + "  [dim](" + std::to_string(count) + " project" +
          (count == 1 ? "" : "s") + ")[/dim]");
    const Json& projects = list_or_empty(member(response, "projects"));
    const bool any_surface = std::any_of(projects.begin(), projects.end(),
                                         [](const Json& p) { return !member(p, "surface_area").is_null(); });
    if (any_surface) {
      for (const Json& project : projects) {
        const Json& surface = member(project, "surface_area");
        if (surface.is_null()) continue;
        const std::string title =
            project.is_object() && project.contains("title") ? shown(project["title"]) : "#" + shown(member(project, "project_id"));
        std::string line = "  [bold]" + title + "[/bold]  ";
        if (!surface.is_object() || surface.empty()) {
          line += "[dim]no surface recorded[/dim]";
        } else {
          std::vector<std::string> keys;
          for (const auto& item : surface.items()) {
            if (keys.size() == 3) break;
            keys.push_back(core::escape_markup(item.key()));
          }
          line += core::join(keys, "  ");
          if (surface.size() > 3) line += "  [dim](+" + std::to_string(surface.size() - 3) + " more)[/dim]";
        }
        print(line);
      }
      display::console().print();
    }
  }
  const Json& since = member(window, "since");
  const Json& until = member(window, "until");
  if (!empty(since) && !empty(until)) {
    print("[bold]WINDOW[/bold]   " + core::escape_markup(fmt_date(since)) + " \u2192 " + core::escape_markup(fmt_date(until)));
  }
  if (const std::string summary = format_filters(filters); !summary.empty()) {
    print("[bold]FILTERS[/bold]  " + core::escape_markup(summary));
  }
}

void print_footer(const Json& changes, bool truncated) {
  display::console().print();
  const std::string n = std::to_string(changes.size());
  if (truncated) {
    print("[dim](showing first " + n + " \u2014 more results exist; use --limit to see more)[/dim]");
  } else {
    print("[dim](showing " + n + " of " + n + " changes)[/dim]");
  }
}

std::string source_label(const Json& source) {
  if (empty(source)) return DASH;
  if (source == "attestation") return "agent commit attestation";
  if (source == "pr") return "pr review";
  return shown(source);
}

void print_commit_header(const Json& change, const Json* run, bool include_attestation,
                         const std::optional<Json>& project_map) {
  const Json* attestation = &member(change, "attestation");
  if (empty(*attestation)) attestation = run && !empty(*run) ? &member(*run, "attestation") : nullptr;
  if (attestation && empty(*attestation)) attestation = nullptr;

  std::vector<std::string> parts;
  parts.push_back(core::escape_markup(fmt_date(member(change, "created_at"))));
  const Json& sha = member(change, "commit_sha");
  parts.push_back(empty(sha) || sha == DASH ? std::string(DASH) : core::escape_markup(core::py_prefix(text(sha), 7)));
  if (project_map) {
    const Json& id = member(change, "project_id");
    if (!id.is_null()) {
      const Json& title = member(*project_map, project_key(id));
      if (!empty(title)) parts.push_back("[bold]" + shown(title) + "[/bold]");
    }
  }
  parts.push_back(source_label(member(change, "source")));
  if (include_attestation && attestation) {
    if (const Json& email = member(*attestation, "git_author_email"); !empty(email)) {
      parts.push_back("[cyan]" + shown(email) + "[/cyan]");
    }
    if (const Json& agent = member(*attestation, "agent"); !empty(agent)) parts.push_back("[dim](" + shown(agent) + ")[/dim]");
  }
  print(core::join(parts, "  "));
}

Glyph glyph_for(const Json& change_type) {
  const std::string type = empty(change_type) ? "" : core::py_lower(text(change_type));
  for (const auto& [name, glyph] : CHANGE_GLYPHS) {
    if (name == type) return glyph;
  }
  return {"*", "white"};
}

void print_change_line(const Json& change) {
  const Json& change_type = member(change, "change_type");
  const Glyph glyph = glyph_for(change_type);
  const auto [label, description] = extract_label(change);
  std::string line = "  [" + std::string(glyph.colour) + "]" + std::string(glyph.glyph) + "[/" +
                     std::string(glyph.colour) + "] ";
  if (const Json& ptype = member(change, "primitive_type"); !empty(ptype)) {
    line += "[dim]\\[" + shown(ptype) + "][/dim] ";
  }
  std::string label_text = text(label);
  const std::size_t width = core::py_len(label_text);
  if (width < 45) label_text += std::string(45 - width, ' ');
  line += core::escape_markup(label_text) + " [dim]" + (empty(change_type) ? "" : shown(change_type)) + "[/dim]";
  if (!empty(description)) line += "  [dim]" + shown(description) + "[/dim]";
  print(line);
}

// --- Label candidates -----------------------------------------------------------------------

std::string rendering(const Json& value) { return value.is_string() ? value.get<std::string>() : core::py_str(value); }

std::vector<Json> json_candidates(const Json& raw_id, const Json& name) {
  std::vector<Json> kept;
  for (const Json* value : {&raw_id, &name}) {
    if (value->is_object() || (value->is_string() && value->get<std::string>().starts_with('{'))) kept.push_back(*value);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return core::py_len(rendering(a)) > core::py_len(rendering(b));
  });
  return kept;
}

std::pair<Json, Json> label_of_object(const Json& object, const Json& whole) {
  Json label = member(object, "name");
  if (empty(label)) label = member(object, "primitive_key");
  if (empty(label)) label = whole.is_string() ? whole : Json(core::py_str(whole));
  const Json& description = member(object, "description");
  return {label, empty(description) ? Json("") : description};
}

}  // namespace

std::string fmt_date(const Json& iso) {
  if (empty(iso)) return DASH;
  const std::string raw = text(iso);
  std::string_view trimmed = raw;
  while (trimmed.ends_with('Z')) trimmed.remove_suffix(1);
  if (const auto fields = core::parse_iso8601_fields(trimmed)) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", fields->year, fields->month, fields->day);
    return date;
  }
  return core::py_prefix(raw, 10);
}

std::string plural(const std::string& ptype, long long count) {
  std::string word = ptype;
  if (count != 1) {
    word = ptype + "s";
    for (const auto& [type, label] : PLURALS) {
      if (type == ptype) word = label;
    }
  }
  return core::replace_all(word, "_", " ");
}

std::string format_filters(const Json& filters) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ITEMS{{
      {"primitive_types", "type="},
      {"primitive_key", "element="},
      {"sources", "source="},
      {"commit_sha", "commit="},
      {"categories", "category="},
      {"severity", "severity="},
  }};
  std::vector<std::string> items;
  for (const auto& [key, label] : ITEMS) {
    const Json& value = member(filters, key);
    if (empty(value)) continue;
    std::string shown_value;
    if (value.is_array()) {
      std::vector<std::string> parts;
      for (const Json& each : value) parts.push_back(text(each));
      shown_value = core::join(parts, ",");
    } else {
      shown_value = text(value);
    }
    items.push_back(std::string(label) + shown_value);
  }
  return core::join(items, " \u00b7 ");
}

std::pair<Json, Json> extract_label(const Json& change) {
  const Json raw_id = empty(member(change, "primitive_key")) ? Json("") : member(change, "primitive_key");
  const Json name = empty(member(change, "primitive_name")) ? Json("") : member(change, "primitive_name");
  for (const Json& candidate : json_candidates(raw_id, name)) {
    if (candidate.is_object()) return label_of_object(candidate, candidate);
    const std::string& candidate_text = candidate.get_ref<const std::string&>();
    if (const std::optional<Json> parsed = core::try_loads(candidate_text)) {
      return label_of_object(*parsed, candidate);
    }
    if (const auto name_match = json_name_re().search(candidate_text)) {
      const auto desc_match = json_desc_re().search(candidate_text);
      return {std::string(name_match->group(1)), desc_match ? std::string(desc_match->group(1)) : std::string()};
    }
  }
  if (name.is_string() && !name.get<std::string>().empty() && !name.get<std::string>().starts_with('{') &&
      name != "unknown") {
    return {name, ""};
  }
  return {empty(raw_id) ? Json("<unknown>") : raw_id, ""};
}

std::string format_findings_counter(const Json* run) {
  if (!run || empty(*run)) return DASH;
  long long errors = 0;
  long long warnings = 0;
  for (const auto& item : map_or_empty(member(*run, "findings_summary")).items()) {
    if (!item.value().is_object()) continue;
    errors += count_of(member(item.value(), "error"));
    warnings += count_of(member(item.value(), "warning"));
  }
  if (errors == 0 && warnings == 0) return DASH;
  std::vector<std::string> cells;
  if (errors != 0) cells.push_back("[red]" + std::to_string(errors) + "E[/red]");
  if (warnings != 0) cells.push_back("[yellow]" + std::to_string(warnings) + "W[/yellow]");
  return core::join(cells, " ");
}

bool has_blocking_finding(const Json& response, const std::string& threshold) {
  const int limit = severity_rank(threshold).value_or(0);
  auto blocks = [&](std::string_view severity) {
    const std::optional<int> rank = severity_rank(severity);
    return rank && *rank <= limit;
  };
  for (const Json& run : list_or_empty(member(response, "runs"))) {
    for (const auto& category : map_or_empty(member(run, "findings_summary")).items()) {
      if (!category.value().is_object()) continue;
      for (const auto& count : category.value().items()) {
        if (core::py_truthy(count.value()) && blocks(count.key())) return true;
      }
    }
    for (const Json& finding : list_or_empty(member(run, "findings"))) {
      const Json& severity = member(finding, "severity");
      if (!empty(severity) && blocks(core::py_lower(text(severity)))) return true;
    }
  }
  return false;
}

namespace {

struct Group {
  Json first;
  std::vector<const Json*> changes;
};

void print_count_line(const Group& group, const Json* run) {
  std::vector<std::pair<std::string, long long>> tally;
  for (const Json* change : group.changes) {
    const Json& ptype = member(*change, "primitive_type");
    const std::string type = empty(ptype) ? "unknown" : text(ptype);
    auto at = std::find_if(tally.begin(), tally.end(), [&](const auto& entry) { return entry.first == type; });
    if (at == tally.end()) {
      tally.emplace_back(type, 1);
    } else {
      ++at->second;
    }
  }
  std::stable_sort(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> entries;
  for (const auto& [type, count] : tally) {
    entries.push_back("[bold]" + std::to_string(count) + "[/bold] " + core::escape_markup(plural(type, count)));
  }
  print("    " + core::join(entries, "  ") + "    [dim]findings:[/dim] " + format_findings_counter(run));
}

std::vector<Group> group_changes(const Json& changes, bool hide_rules, bool system_mode) {
  std::vector<Group> groups;
  std::optional<std::array<Json, 3>> current_key;
  for (const Json& change : changes) {
    const Json& ptype = member(change, "primitive_type");
    if (hide_rules && !empty(ptype) && ptype == HIDDEN_IN_COMPACT) continue;
    std::array<Json, 3> key{member(change, "commit_sha"), system_mode ? member(change, "project_id") : Json(),
                            Json(fmt_date(member(change, "created_at")))};
    if (!current_key || *current_key != key) {
      current_key = key;
      groups.push_back({change, {&change}});
    } else {
      groups.back().changes.push_back(&change);
    }
  }
  return groups;
}

Json synthetic_record(const Json& run, bool with_attestation) {
  return Json{{"commit_sha", member(run, "commit_sha")},
              {"created_at", member(run, "created_at")},
              {"source", member(run, "source")},
              {"attestation", with_attestation ? member(run, "attestation") : Json()}};
}

}  // namespace

void render(const Json& response, const Json& project_id, const Json& project_name, const RenderOptions& options) {
  const Json& changes = list_or_empty(member(response, "changes"));
  const Json& runs = list_or_empty(member(response, "runs"));
  const bool truncated = core::py_truthy(member(response, "truncated"));
  if (changes.empty() && runs.empty()) {
    print("[dim]No semantic changes in window. Try `--since 30d`.[/dim]");
    return;
  }
  print_header(response, project_id, project_name, options.project_map);

  std::map<std::string, const Json*> runs_by_sha;
  for (const Json& run : runs) {
    if (const Json& sha = member(run, "commit_sha"); !empty(sha)) runs_by_sha[text(sha)] = &run;
  }
  const bool any_detail = options.show_changes || options.show_findings || options.show_attestations;
  std::vector<Group> groups = group_changes(changes, !any_detail, options.project_map.has_value());
  if (groups.empty() && runs.empty()) {
    print("[dim]No system state changes in window (only rule checks). Try --findings or --changes to see all.[/dim]");
    return;
  }
  if (groups.empty()) {
    for (const Json& run : runs) groups.push_back({synthetic_record(run, options.show_attestations), {}});
  }
  for (const Group& group : groups) {
    const Json& sha = member(group.first, "commit_sha");
    const auto found = empty(sha) ? runs_by_sha.end() : runs_by_sha.find(text(sha));
    const Json* run = found == runs_by_sha.end() ? nullptr : found->second;
    print_commit_header(group.first, run, !options.show_attestations, options.project_map);
    if (!group.changes.empty()) print_count_line(group, options.show_findings ? run : nullptr);
    if (options.show_changes) {
      for (const Json* change : group.changes) print_change_line(*change);
    }
    if (options.show_findings && run) print_findings_block(*run);
    if (options.show_attestations && run) print_attestation_block(*run);
  }
  print_footer(changes, truncated);
  if (!any_detail) print("[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]");
}

}  // namespace change_history

namespace {

namespace fs = std::filesystem;
using core::Json;
namespace ch = change_history;

constexpr const char* LOG_HELP =
    "Show semantic change history for the current project.\n"
    "\n"
    "Reads the project's change history from the trelbo platform. Findings are always fetched so the "
    "compact stream can show per-commit counters; scope flags (``--findings``, ``--changes``, ``--attestations``) "
    "control render detail only, not what the server returns.\n"
    "\n"
    "Pass ``--system`` to see changes across all projects in a system.";

const char* const NOT_SIGNED_IN = "This command requires authentication. Run `trelbo auth login`.";
const char* const NO_PROJECT = "No project linked. Pass --project-id or run `trelbo setup` in the repo.";

struct LogArgs {
  std::string since = "7d";
  std::vector<std::string> primitive_type;
  std::optional<std::string> element;
  std::vector<std::string> source;
  std::optional<std::string> commit;
  std::optional<long long> pr;
  long long limit = 50;
  bool json_output = false;
  bool show_findings = false;
  bool show_changes = false;
  bool show_attestations = false;
  bool verbose = false;
  std::vector<std::string> category;
  std::optional<std::string> severity;
  std::optional<std::string> fail_on;
  std::optional<long long> project_id_flag;
  std::optional<std::string> system_id;
  std::vector<std::string> system_values;  // "--system" with its value, if one was given
  bool interop = false;
};

std::optional<std::vector<std::string>> list_or_none(const std::vector<std::string>& values) {
  return values.empty() ? std::nullopt : std::optional(values);
}

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The linked project and its name, or the "No project linked" failure.
std::pair<long long, Json> resolve_project_id(const std::optional<long long>& flag,
                                              const std::optional<fs::path>& repo_root) {
  if (flag) return {*flag, nullptr};
  if (!repo_root) throw cli::Failure(NO_PROJECT);
  const Json config = config::load_local_config(*repo_root);
  const Json& id = ch::member(config, "project_id");
  long long project_id = 0;
  if (id.is_number_integer()) {
    project_id = id.get<long long>();
  } else if (id.is_number_float() && std::isfinite(id.get<double>()) && std::fabs(id.get<double>()) < 9.2e18) {
    project_id = static_cast<long long>(id.get<double>());
  } else if (id.is_string()) {
    const std::string digits = core::py_strip(id.get<std::string>());
    const char* first = digits.data() + (digits.starts_with('+') ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), project_id);
    if (ec != std::errc() || end != digits.data() + digits.size()) project_id = 0;
  }
  if (project_id == 0) throw cli::Failure(NO_PROJECT);
  const Json& name = ch::member(config, "project_name");
  return {project_id, name};
}

// The `--system` value as the platform takes it: "auto" or the id's integer.
std::optional<long long> explicit_system_id(const std::string& value) {
  if (value == "auto") return std::nullopt;
  const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  long long id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  if (!digits || ec != std::errc() || end != value.data() + value.size()) {
    throw cli::UsageError("--system expects an integer id or no value (auto-resolve); got " + core::py_repr(value) + ".");
  }
  return id;
}

// The platform's answer as it came (keys in received order) in the envelope.
void print_json(const Json& answer) { emit_data(answer); }

// The platform held something back: the gate cannot see every finding, so it fails.
bool truncated_answer(const Json& answer) {
  if (core::py_truthy(ch::member(answer, "truncated"))) return true;
  for (const Json& run : ch::list_or_empty(ch::member(answer, "runs"))) {
    if (core::py_truthy(ch::member(run, "findings_truncated"))) return true;
  }
  return false;
}

void run_system_mode(const LogArgs& args, const std::optional<fs::path>& repo_root, const std::string& key,
                     const std::string& url, const std::string& since_iso, const ch::RenderOptions& flags) {
  const std::optional<long long> explicit_id = explicit_system_id(*args.system_id);
  protocol::SystemChangesQuery query;
  query.since = since_iso;
  query.primitive_type = args.primitive_type;
  if (query.primitive_type->empty()) {
    query.primitive_type = args.interop ? std::vector<std::string>{"surface_entry", "external_service"}
                                        : std::optional<std::vector<std::string>>();
  }
  query.element = args.element;
  query.source = list_or_none(args.source);
  query.commit = args.commit;
  query.limit = args.limit;
  query.include_surface = args.interop;
  if (!explicit_id) query.project_id = protocol::PlatformId(resolve_project_id(std::nullopt, repo_root).first);

  Json answer;
  try {
    answer = protocol::get_system_changes(explicit_id ? protocol::PlatformId(*explicit_id) : protocol::PlatformId("auto"),
                                          key, url, query);
  } catch (const protocol::SystemAmbiguityError& e) {
    std::cerr << e.what() << "\nCandidates:\n";
    for (const Json& candidate : ch::list_or_empty(e.candidate_systems())) {
      const Json& name = ch::member(candidate, "name");
      std::cerr << "  " << core::strip_control(ch::text(ch::member(candidate, "id"))) << ": "
                << core::strip_control(ch::empty(name) ? "?" : ch::text(name));
      if (const Json& description = ch::member(candidate, "description"); !ch::empty(description)) {
        std::cerr << " \u2014 " << core::strip_control(ch::text(description));
      }
      std::cerr << "\n";
    }
    std::cerr << "Pass --system <id> to disambiguate.\n";
    throw cli::Exit{1};
  } catch (const protocol::TrelboApiError& e) {
    throw cli::Failure(e.what());
  }
  const Json& resolved = ch::member(answer, "resolved_system");
  long long system_id = 0;
  if (explicit_id) {
    system_id = *explicit_id;
  } else if (resolved.is_object() && resolved.contains("id")) {
    system_id = ch::count_of(resolved["id"]);
  }
  if (args.json_output) {
    print_json(answer);
    return;
  }
  if (resolved.is_object() && !resolved.empty()) {
    std::cerr << "Showing changes for system: "
              << core::strip_control(resolved.contains("name") ? ch::text(resolved["name"]) : "?")
              << " (id=" << core::strip_control(ch::text(ch::member(resolved, "id"))) << ")\n";
  }
  Json project_map = Json::object();
  for (const Json& project : ch::list_or_empty(ch::member(answer, "projects"))) {
    project_map[ch::project_key(ch::member(project, "project_id"))] = ch::member(project, "title");
  }
  ch::RenderOptions options = flags;
  options.project_map = project_map;
  ch::render(answer, system_id, nullptr, options);
}

void run_project_mode(const LogArgs& args, const std::optional<fs::path>& repo_root, const std::string& key,
                      const std::string& url, const std::string& since_iso, ch::RenderOptions flags) {
  const auto [project_id, project_name] = resolve_project_id(args.project_id_flag, repo_root);
  if ((args.commit && !args.commit->empty()) || args.pr) {
    flags.show_findings = flags.show_changes = flags.show_attestations = true;
  }
  if (!args.category.empty() || args.severity || args.fail_on) flags.show_findings = true;

  protocol::ChangesQuery query;
  query.since = since_iso;
  query.primitive_type = list_or_none(args.primitive_type);
  query.element = args.element;
  query.source = list_or_none(args.source);
  query.commit = args.commit;
  query.limit = args.limit;
  query.include_findings = true;
  query.include_attestations = flags.show_attestations;
  query.category = list_or_none(args.category);
  query.severity = args.severity;

  Json answer;
  Json judged;
  try {
    answer = protocol::get_changes(project_id, key, url, query);
    // The gate judges every severity: with a display filter it reads its own answer.
    if (args.fail_on && args.severity) {
      protocol::ChangesQuery unfiltered = query;
      unfiltered.severity.reset();
      judged = protocol::get_changes(project_id, key, url, unfiltered);
    }
  } catch (const protocol::TrelboApiError& e) {
    throw cli::Failure(e.what());
  }
  if (args.json_output) {
    print_json(answer);
  } else {
    ch::render(answer, project_id, project_name, flags);
  }
  if (!args.fail_on) return;
  const Json& gate_answer = judged.is_null() ? answer : judged;
  if (truncated_answer(gate_answer)) {
    std::cerr << "The platform's answer was cut short, so not every finding could be judged: failing. "
                 "Raise --limit or narrow --since to judge the whole window.\n";
    throw cli::Exit{1};
  }
  if (ch::has_blocking_finding(gate_answer, *args.fail_on)) throw cli::Exit{1};
}

void log(const LogArgs& args) {
  if (args.system_id) {
    if (args.project_id_flag) throw cli::UsageError("--system and --project-id are mutually exclusive.");
    if (args.fail_on) {
      throw cli::UsageError("--fail-on is not supported with --system (findings are not fetched in system mode).");
    }
    explicit_system_id(*args.system_id);
  }
  const std::optional<fs::path> repo_root = core::find_repo_root();
  const services::ApiContext api = services::resolve_api_context(repo_root);
  if (!api.api_key || api.api_key->empty()) throw cli::Failure(services::no_key_message(NOT_SIGNED_IN));
  const std::string url = without_trailing_slashes(api.api_url);

  ch::RenderOptions flags{.show_findings = args.show_findings || args.verbose,
                          .show_changes = args.show_changes || args.verbose,
                          .show_attestations = args.show_attestations || args.verbose};
  const std::chrono::seconds span = utils::parse_duration(args.since);
  const std::string since_iso = core::isoformat_utc(core::now() - span);
  if (args.system_id) {
    run_system_mode(args, repo_root, *api.api_key, url, since_iso, flags);
  } else {
    run_project_mode(args, repo_root, *api.api_key, url, since_iso, flags);
  }
}

}  // namespace

void register_log(CLI::App& root) {
  auto args = std::make_shared<LogArgs>();
  CLI::App* cmd = root.add_subcommand("log", LOG_HELP);
  cmd->add_option("--since", args->since, "How far back to look (e.g. 7d, 24h, 2w). Upper bound is always now.")
      ->capture_default_str();
  cmd->add_option("--type", args->primitive_type,
                  "Filter by primitive type (repeatable). Values: element, connection, capability, data_flow, "
                  "data_entity, surface_entry, external_service, tech_stack_entry, rule.")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--element", args->element, "Filter by primitive id (e.g. 'rule.no-source-code-in-db').");
  cmd->add_option("--source", args->source, "Filter by source (repeatable).")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(cli::choice({"live", "attestation"}));
  cmd->add_option("--commit", args->commit, "Filter by commit SHA.");
  cmd->add_option("--pr", args->pr, "Filter to a single PR (auto-implies all scopes).")
      ->check(cli::integer())
      ->type_name("INTEGER");
  cmd->add_option("--limit", args->limit)->check(cli::integer())->type_name("INTEGER")->capture_default_str();
  cmd->add_flag("--json", args->json_output, "Machine-readable JSON output.");
  cmd->add_flag("--findings", args->show_findings, "Include per-run finding detail grouped by category.");
  cmd->add_flag("--changes", args->show_changes, "Include primitive-change detail (legacy -v behavior).");
  cmd->add_flag("--attestations", args->show_attestations, "Include per-run attestation detail.");
  cmd->add_flag("-v,--verbose", args->verbose, "Shorthand for --findings --changes --attestations (everything).");
  cmd->add_option("--category", args->category, "Filter findings by category (repeatable). Implies --findings.")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(cli::choice({"rules", "security", "architecture", "capabilities", "impact", "quality"}));
  cmd->add_option("--severity", args->severity, "Filter findings by severity. Implies --findings.")
      ->check(cli::choice({"error", "warning", "info"}));
  cmd->add_option("--fail-on", args->fail_on,
                  "Exit 1 when findings of this severity (or worse) are present. Implies --findings filter "
                  "semantics. An answer the platform cut short (more changes or findings than it returned) "
                  "also exits 1, since not every finding could be judged.")
      ->check(cli::choice({"error", "warning"}));
  cmd->add_option("--project-id", args->project_id_flag, "Override repo-detected project id.")
      ->check(cli::integer())
      ->type_name("INTEGER");
  CLI::Option* system = cmd->add_option("--system", args->system_values,
                  "System id to filter by, or omit the value to auto-resolve from this project's system "
                  "membership. Bare `--system` resolves the system when the project belongs to exactly one; if "
                  "it belongs to several, the CLI lists them so you can pass the explicit id.")
      ->expected(0, 1)
      ->type_name("TEXT");
  cmd->add_flag("--interop", args->interop,
                "With --system: filter to surface_entry+external_service and embed each project's current surface "
                "area. Explicit --type overrides the type filter but surface snapshot is still included.");
  cmd->callback([args, system] {
    // A bare --system asks the platform to find the project's system.
    if (system->count() > 0) {
      const std::vector<std::string>& given = args->system_values;
      args->system_id = given.empty() || given.back().empty() ? "auto" : given.back();
    }
    log(*args);
  });
}

}  // namespace trelbo::commands
