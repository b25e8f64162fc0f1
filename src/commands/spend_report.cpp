#include "commands/spend_report.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "cli.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "config/local_config.hpp"
#include "core/json_member.hpp"
#include "core/number_text.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "protocol/http_client.hpp"
#include "services/shared.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
using core::map_or_empty;
using core::member;
using core::escape_markup;
using display::pad_left;
using display::pad_right;

constexpr std::string_view DOT = " \u00b7 ";
constexpr std::size_t TASK_WIDTH = 10;
constexpr std::size_t AMOUNT_WIDTH = 8;
constexpr std::size_t LABEL_LIMIT = 48;
constexpr std::size_t SHIPPED_SHOWN = 2;

// A cost is a number; anything else counts as no cost.
std::optional<double> cost_of(const Json& map) {
  const Json& cost = member(map, "estimated_cost_usd");
  if (cost.is_number()) return cost.get<double>();
  return std::nullopt;
}

std::string count_text(const Json& value, std::string_view fallback = "0") {
  if (value.is_null()) return std::string(fallback);
  return escape_markup(value.is_string() ? value.get<std::string>() : core::py_str(value));
}

std::string tokens_text(const Json& row) {
  const Json& input = member(map_or_empty(member(row, "tokens")), "input");
  if (input.is_number_integer()) return core::group_digits(std::to_string(input.get<long long>()));
  if (input.is_number()) return core::group_digits(fmt::format("{:.0f}", input.get<double>()));
  return "0";
}

std::string totals_line(const Json& totals) {
  std::string line = "  " + count_text(member(totals, "sessions")) + " sessions" + std::string(DOT) +
                     count_text(member(totals, "commits")) + " commits";
  if (auto cost = cost_of(totals)) line += std::string(DOT) + "est. " + format_dollars(*cost);
  const Json& backfilled = member(totals, "backfilled");
  if (core::py_truthy(backfilled)) line += std::string(DOT) + count_text(backfilled) + " backfilled";
  return line;
}

std::vector<Json> ranked_rows(const Json& stats) {
  std::vector<Json> rows;
  const Json& listed = member(stats, "by_task_type");
  if (listed.is_array())
    for (const Json& row : listed) rows.push_back(map_or_empty(row));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return cost_of(a).value_or(0) > cost_of(b).value_or(0); });
  return rows;
}

std::string task_row(const Json& row, double total_cost) {
  std::optional<double> cost = cost_of(row);
  std::string amount = cost ? format_dollars(*cost) : tokens_text(row) + " in";
  std::string share;
  if (cost && total_cost != 0) share = " (" + fmt::format("{:.0f}", core::round_half_even(*cost / total_cost * 100)) + "%)";
  return "    " + escape_markup(pad_right(text_or(member(row, "task_type"), "?"), TASK_WIDTH)) + " " +
         pad_left(amount, AMOUNT_WIDTH) + share + std::string(DOT) + count_text(member(row, "commits")) + " commits";
}

std::string commit_label(const Json& commit) {
  const Json& summary = member(commit, "summary");
  std::string label = core::py_truthy(summary) ? text_or(summary, "") : text_or(member(commit, "sha"), "");
  return core::py_prefix(label, LABEL_LIMIT);
}

std::string session_line(const Json& session) {
  std::optional<double> cost = cost_of(session);
  std::vector<std::string> labels;
  const Json& commits = member(session, "commits");
  if (commits.is_array())
    for (std::size_t i = 0; i < commits.size() && i < SHIPPED_SHOWN; ++i) labels.push_back(commit_label(commits[i]));
  std::string shipped = core::join(labels, ", ");
  if (shipped.empty()) shipped = "nothing shipped";
  return "  most expensive session: " + (cost ? format_dollars(*cost) : std::string("unpriced")) + std::string(DOT) +
         escape_markup(text_or(member(session, "model"), "?")) + std::string(DOT) + escape_markup(shipped);
}

std::optional<std::string> unpriced_line(const Json& stats) {
  const Json& models = member(map_or_empty(member(stats, "pricing")), "unpriced_models");
  if (!models.is_array() || models.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& model : models) names.push_back(text_or(model, "None"));
  return "  [dim]token-only (no price table): " + escape_markup(core::join(names, ", ")) + "[/dim]";
}

void show(int days, bool as_json) {
  auto root = core::get_repo_root();
  Json config = config::load_local_config(root);
  Json project_id = require_project(config.is_object() ? config : Json::object(), "Spend", true);
  services::ApiContext context = services::resolve_api_context(root);
  if (!context.api_key || context.api_key->empty())
    throw cli::Failure(services::no_key_message("Not signed in \u2014 run trelbo auth login"));
  Json stats;
  try {
    stats = protocol::fetch_attestation_stats(*context.api_key, context.api_url, project_id, days);
  } catch (const protocol::TrelboApiError& e) {
    throw cli::Failure(services::describe_api_failure(e));
  }
  if (as_json) {
    // The statistics have no record type: the envelope carries them as received.
    emit_data(stats);
    return;
  }
  for (const std::string& line : render_spend_summary(stats)) display::console().print(line);
}

constexpr std::string_view GROUP_HELP =
    "Spend by task type, most expensive session, totals.\n"
    "\n"
    "Examples:\n"
    "    trelbo spend                    # same as `spend show`\n"
    "    trelbo spend show --days 7\n"
    "    trelbo spend show --json        # the stats endpoint payload, verbatim";

}  // namespace

std::string format_dollars(double amount) {
  return "$" + core::group_digits(fmt::format("{:.0f}", core::round_half_even(amount)));
}

std::vector<std::string> render_spend_summary(const Json& stats_in) {
  const Json& stats = map_or_empty(stats_in);
  std::vector<std::string> lines;
  const Json& days = member(stats, "days");
  lines.push_back("  [dim]spend" + std::string(DOT) + "last " + (days.is_null() ? "30" : count_text(days)) +
                  " days[/dim]");
  lines.push_back(totals_line(map_or_empty(member(stats, "totals"))));
  std::vector<Json> rows = ranked_rows(stats);
  double total_cost = 0;
  for (const Json& row : rows) total_cost += cost_of(row).value_or(0);
  for (const Json& row : rows) lines.push_back(task_row(row, total_cost));
  const Json& session = member(stats, "most_expensive_session");
  if (session.is_object() && !session.empty()) lines.push_back(session_line(session));
  if (auto unpriced = unpriced_line(stats)) lines.push_back(*unpriced);
  return lines;
}

void register_spend(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "spend", std::string(GROUP_HELP));
  CLI::App* show_cmd = group->add_subcommand("show", "Estimated cost by task type, the most expensive session, and totals.");
  auto days = std::make_shared<int>(30);
  auto as_json = std::make_shared<bool>(false);
  show_cmd->add_option("--days", *days, "Window ending now.  [default: 30]")->check(cli::int_range(1, 365));
  show_cmd->add_flag("--json", *as_json, "Machine-readable; same shape as GET .../attestations/stats.");
  show_cmd->callback([days, as_json] { show(*days, *as_json); });
  cli::run_default_when_bare(*group, [] { show(30, false); });
}

}  // namespace trelbo::commands
