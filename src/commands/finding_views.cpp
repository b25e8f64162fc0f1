#include "commands/finding_views.hpp"
#include "commands/cockpit_contract.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "config/local_config.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "protocol/http_client.hpp"
#include "services/shared.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
using core::escape_markup;
using display::pad_right;

constexpr std::size_t TITLE_LIMIT = 90;
constexpr std::size_t SEVERITY_WIDTH = 7;
constexpr std::size_t CATEGORY_WIDTH = 13;
constexpr std::size_t EVIDENCE_LIMIT = 10;
constexpr long long SHOW_SEARCH_LIMIT = 100;
constexpr std::string_view DRIFT_PREFIX = "drift:";

// The text form of the first of `keys` that is set, or `fallback`.
std::string first_set(const Json& finding, std::initializer_list<std::string_view> keys, std::string_view fallback = {}) {
  for (std::string_view key : keys) {
    const Json* value = core::find(finding, key);
    if (value && core::py_truthy(*value)) return core::py_str(*value);
  }
  return std::string(fallback);
}

std::string severity_color(const std::string& label) {
  if (label == "error") return "red";
  if (label == "warning") return "yellow";
  if (label == "info") return "cyan";
  return "dim";
}

std::string severity_label(const Json& finding) { return first_set(finding, {"severity"}, "info"); }

std::string cut_title(const std::string& title) {
  if (core::py_len(title) <= TITLE_LIMIT) return title;
  return core::py_prefix(title, TITLE_LIMIT - 3) + "...";
}

struct SortKey {
  int rank;
  std::string category;
  std::string created;
  bool operator<(const SortKey& other) const {
    return std::tie(rank, category, created) < std::tie(other.rank, other.category, other.created);
  }
};

SortKey sort_key(const Json& finding) {
  const Json* severity = core::find(finding, "severity");
  return {severity_rank(severity ? *severity : Json()), first_set(finding, {"category"}),
          first_set(finding, {"createdAt", "created_at"})};
}

void print_row(const Json& finding) {
  auto& console = display::console();
  std::string sev = severity_label(finding);
  std::string color = severity_color(sev);
  std::string slug = first_set(finding, {"featureSlug", "feature_slug"});
  std::string line = "  [" + color + "]" + escape_markup(pad_right(sev, SEVERITY_WIDTH)) + "[/" + color + "]  [bold]" +
                     escape_markup(pad_right(first_set(finding, {"category"}), CATEGORY_WIDTH)) + "[/bold]  " +
                     escape_markup(cut_title(first_set(finding, {"title"}, "(untitled)")));
  if (!slug.empty()) line += "  [dim]" + escape_markup(slug) + "[/dim]";
  console.print(line);
  std::string id = first_set(finding, {"id"});
  if (!id.empty()) console.print("            [dim]id: " + escape_markup(id) + "[/dim]");
}

// The platform's answer as it came (keys in received order) in the envelope.
void print_raw_json(const Json& value) { emit_data(value); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

struct Linked {
  Json project_id;
  std::string api_key;
  std::string api_url;
};

// The linked project and the credentials, or the run ends with the given message.
Linked require_linked() {
  auto root = core::get_repo_root();
  Json config = config::load_local_config(root);
  Json project_id = require_project(config.is_object() ? config : Json::object(), "Findings", true);
  services::ApiContext context = services::resolve_api_context(root);
  if (!context.api_key || context.api_key->empty()) {
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  return {project_id, *context.api_key, without_trailing_slashes(context.api_url)};
}

[[noreturn]] void fetch_failed(const std::exception& e) {
  display::error("Failed to fetch findings: " + escape_markup(services::describe_api_failure(e)));
  throw cli::Exit{1};
}

Json findings_of(const Json& answer) {
  const Json* findings = answer.is_object() ? core::find(answer, "findings") : nullptr;
  return findings && findings->is_array() ? *findings : Json::array();
}

// --- findings list ---------------------------------------------------------------------

struct ListOptions {
  std::optional<std::string> category;
  std::optional<std::string> severity;
  std::optional<std::string> feature_slug;
  std::optional<std::string> source;
  std::string since = "30d";
  long long limit = 50;
  bool as_json = false;
};

Json drift_count_of(const Json& answer) {
  if (!answer.is_object()) return 0;
  for (const char* key : {"syntheticDriftCount", "synthetic_drift_count"}) {
    const Json* count = core::find(answer, key);
    if (count) return *count;
  }
  return 0;
}

void list_findings(const ListOptions& options) {
  Linked linked = require_linked();
  Json answer;
  try {
    answer = protocol::get_findings(linked.project_id, linked.api_key, linked.api_url,
                                    {.severity = options.severity,
                                     .category = options.category,
                                     .feature_slug = options.feature_slug,
                                     .source = options.source,
                                     .since = options.since,
                                     .limit = options.limit});
  } catch (const protocol::TrelboApiError& e) {
    fetch_failed(e);
  }
  if (options.as_json) {
    print_raw_json(answer);
    return;
  }
  bool truncated = answer.is_object() && core::py_truthy(answer.value("truncated", Json()));
  render_findings_table(findings_of(answer), drift_count_of(answer), truncated);
}

// --- findings show ---------------------------------------------------------------------

const Json* matching(const Json& candidate, const std::string& finding_id) {
  if (!candidate.is_object()) return nullptr;
  const Json* id = core::find(candidate, "id");
  return id && !id->is_null() && core::py_str(*id) == finding_id ? &candidate : nullptr;
}

std::optional<Json> search_listing(const Linked& linked, const std::string& finding_id) {
  protocol::FindingsQuery query{.limit = SHOW_SEARCH_LIMIT};
  if (finding_id.starts_with(DRIFT_PREFIX)) query.category = "drift";
  Json answer;
  try {
    answer = protocol::get_findings(linked.project_id, linked.api_key, linked.api_url, query);
  } catch (const protocol::TrelboApiError& e) {
    fetch_failed(e);
  }
  for (const Json& finding : findings_of(answer))
    if (const Json* found = matching(finding, finding_id)) return *found;
  return std::nullopt;
}

void show_finding(const std::string& finding_id, bool as_json) {
  Linked linked = require_linked();
  const std::optional<Json> found = search_listing(linked, finding_id);
  if (!found) {
    display::warning("No finding with id '" + escape_markup(finding_id) + "' in the last 30 days.");
    throw cli::Exit{1};
  }
  if (as_json) {
    print_raw_json(*found);
    return;
  }
  render_finding_detail(*found);
}

constexpr std::string_view GROUP_HELP =
    "List and inspect check findings (incl. synthetic drift).\n"
    "\n"
    "Drift findings come back automatically when no category filter is applied (or when filtering by "
    "`architecture`). They carry `synthetic: true` and `source='drift-classifier'`.\n"
    "\n"
    "Examples:\n"
    "    trelbo findings list                        # last 30d, all categories\n"
    "    trelbo findings list --severity error       # blockers only\n"
    "    trelbo findings list --source drift-classifier   # drift findings only\n"
    "    trelbo findings list --feature-slug auth    # findings for one feature\n"
    "    trelbo findings show drift:42:element:auth-service";

constexpr std::string_view SHOW_HELP =
    "Show full detail for a single finding (by id).\n"
    "\n"
    "Synthetic drift findings have id `drift:<project>:<type>:<primitive_key>` and come back under "
    "`category='architecture'` with `source='drift-classifier'`. The command fetches with no category filter and "
    "matches on id, drift rows arriving alongside persisted findings.";

std::vector<std::string> choices(auto const& table) { return {table.begin(), table.end()}; }

void register_list(CLI::App& group) {
  CLI::App* list = group.add_subcommand("list", "List check findings filtered by category/severity/feature/source.");
  auto options = std::make_shared<ListOptions>();
  auto category = std::make_shared<std::string>();
  auto severity = std::make_shared<std::string>();
  auto feature = std::make_shared<std::string>();
  auto source = std::make_shared<std::string>();
  CLI::Option* category_opt =
      list->add_option("--category", *category,
                       "Filter by category. Drift findings bucket under 'architecture'; use --source drift-classifier "
                       "to filter to drift only. 'drift' is accepted transitionally \u2014 server normalizes to "
                       "architecture+drift-classifier.")
          ->transform(cli::choice(choices(FINDING_CATEGORY_CHOICES), false));
  CLI::Option* severity_opt = list->add_option("--severity", *severity, "error / warning / info.")
                                  ->transform(cli::choice(choices(FINDING_SEVERITIES), false));
  CLI::Option* feature_opt = list->add_option("--feature-slug", *feature, "Scope to a specific change spec.");
  CLI::Option* source_opt =
      list->add_option("--source", *source, "Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc.");
  list->add_option("--since", options->since,
                   "Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d.  [default: 30d]");
  list->add_option("--limit", options->limit, "Max rows (server caps at 100).  [default: 50]")->check(cli::integer());
  list->add_flag("--json", options->as_json, "The platform's answer as versioned JSON, for piping.");
  list->callback([=] {
    auto given = [](CLI::Option* option, const std::string& value) {
      return option->count() ? std::optional<std::string>(value) : std::nullopt;
    };
    options->category = given(category_opt, *category);
    options->severity = given(severity_opt, *severity);
    options->feature_slug = given(feature_opt, *feature);
    options->source = given(source_opt, *source);
    list_findings(*options);
  });
}

void register_show(CLI::App& group) {
  CLI::App* show = group.add_subcommand("show", std::string(SHOW_HELP));
  auto finding_id = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  show->add_option("FINDING_ID", *finding_id)->required();
  show->add_flag("--json", *as_json, "The finding as versioned JSON.");
  show->callback([finding_id, as_json] { show_finding(*finding_id, *as_json); });
}

}  // namespace

int severity_rank(const Json& severity) {
  if (severity.is_string()) {
    const std::string& text = severity.get_ref<const std::string&>();
    for (std::size_t i = 0; i < FINDING_SEVERITIES.size(); ++i)
      if (text == FINDING_SEVERITIES[i]) return static_cast<int>(i);
  }
  return 99;
}

void render_findings_table(const Json& rows, const Json& synthetic_drift_count, bool truncated) {
  std::vector<Json> sorted;
  for (const Json& row : rows) sorted.push_back(row.is_object() ? row : Json::object());
  if (sorted.empty()) {
    display::success("No findings.");
    return;
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
  auto& console = display::console();
  console.print();
  std::string header = "  [bold]Findings[/bold]  [dim](" + std::to_string(sorted.size()) + " total)[/dim]";
  if (core::py_truthy(synthetic_drift_count))
    header += "  [dim](" + escape_markup(core::py_str(synthetic_drift_count)) + " synthetic drift)[/dim]";
  console.print(header);
  if (truncated)
    console.print("  [yellow]The platform sent only part of the findings; narrow the filters to see the rest.[/yellow]");
  console.print();
  for (const Json& finding : sorted) print_row(finding);
  console.print();
}

void render_finding_detail(const Json& f) {
  const Json finding = f.is_object() ? f : Json::object();
  auto& console = display::console();
  std::string sev = severity_label(finding);
  std::string color = severity_color(sev);
  console.print();
  console.print("  [bold]" + escape_markup(first_set(finding, {"title"}, "(untitled)")) + "[/bold]");
  console.print("  [" + color + "]" + escape_markup(sev) + "[/" + color + "]  [bold]" +
                escape_markup(first_set(finding, {"category"})) + "[/bold]  [dim]source=" +
                escape_markup(first_set(finding, {"source"}, "(unknown)")) + "[/dim]");
  std::string slug = first_set(finding, {"featureSlug", "feature_slug"});
  if (!slug.empty()) console.print("  [dim]feature_slug: " + escape_markup(slug) + "[/dim]");
  std::string primitive_type = first_set(finding, {"primitiveType"});
  std::string primitive_key = first_set(finding, {"primitiveKey"});
  if (!primitive_type.empty() && !primitive_key.empty())
    console.print("  [dim]primitive: " + escape_markup(primitive_type) + " / " + escape_markup(primitive_key) + "[/dim]");
  if (core::py_truthy(finding.value("synthetic", Json())))
    console.print("  [dim]synthetic drift finding (computed from drift-classifier classification)[/dim]");
  console.print();
  std::string detail = first_set(finding, {"detail"});
  if (!detail.empty()) {
    console.print(detail, {.markup = false});
    console.print();
  }
  std::string suggestion = first_set(finding, {"suggestion"});
  if (!suggestion.empty()) {
    console.print("  [bold]Suggestion:[/bold] " + escape_markup(suggestion));
    console.print();
  }
  const Json* evidence = core::find(finding, "evidence");
  if (evidence && evidence->is_array() && !evidence->empty()) {
    console.print("  [bold]Evidence:[/bold]");
    std::size_t shown = 0;
    for (const Json& item : *evidence) {
      if (shown++ == EVIDENCE_LIMIT) break;
      console.print("    - " + escape_markup(core::py_str(item)));
    }
    console.print();
  }
}

void register_findings(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "findings", std::string(GROUP_HELP));
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });
  register_list(*group);
  register_show(*group);
}

}  // namespace trelbo::commands
