#include "commands/diagram_view.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "core/json.hpp"
#include "core/json_member.hpp"
#include "core/repo_root.hpp"
#include "protocol/http_client.hpp"
#include "services/context_store.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
namespace store = services::context_store;
using core::Json;
using core::map_or_empty;
using core::member;

constexpr std::string_view DATA_FLOW = "data-flow";

// A pair of numbers under both keys, or null: a value the record cannot take as a
// number drops the whole position rather than the command.
Json number_pair(const Json& value, const char* first, const char* second) {
  if (!value.is_object()) return nullptr;
  const Json& a = member(value, first);
  const Json& b = member(value, second);
  if (!value.contains(first) || !value.contains(second) || !a.is_number() || !b.is_number()) return nullptr;
  return Json{{first, a.get<double>()}, {second, b.get<double>()}};
}

std::vector<DiagramElement> elements_of(const Json& document) {
  std::vector<DiagramElement> out;
  const Json elements = map_or_empty(member(document, "elements"));
  for (const auto& [slug, entry] : elements.items()) {
    if (!entry.is_object()) continue;
    Json position = number_pair(member(entry, "position"), "x", "y");
    Json dimensions = number_pair(member(entry, "dimensions"), "width", "height");
    out.emplace_back(DiagramElement({{"slug", slug},
                                     {"name", text_or_null(member(entry, "name"))},
                                     {"type", text_or_null(member(entry, "type"))},
                                     {"position", position.is_null() ? Arg(Json()) : Arg(DiagramPosition::from_map(position))},
                                     {"dimensions", dimensions.is_null() ? Arg(Json()) : Arg(DiagramDimensions::from_map(dimensions))},
                                     {"parent", text_or_null(member(entry, "parent"))},
                                     {"is_boundary", core::py_truthy(member(entry, "is_boundary"))}}));
  }
  return out;
}

std::vector<DiagramConnection> connections_of(const Json& document) {
  std::vector<DiagramConnection> out;
  const Json& connections = member(document, "connections");
  if (!connections.is_array()) return out;
  auto text = [](const Json& item, const char* key) {
    const Json& value = member(item, key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  for (const Json& item : connections) {
    if (!item.is_object()) continue;
    out.emplace_back(DiagramConnection({{"source", text(item, "source")},
                                        {"target", text(item, "target")},
                                        {"type", text(item, "type")},
                                        {"protocol", text_or_null(member(item, "protocol"))}}));
  }
  return out;
}

Json data_flows(const fs::path& root) {
  store::StateCategory category = store::read_state_category(root, "data_flows");
  if (!category.cache_present) {
    const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
    if (store::hydrate_declarative_cache(root, "trelbostate")) category = store::read_state_category(root, "data_flows");
  }
  return category.value;
}

std::vector<DiagramFlow> flows_of(const fs::path& root, const Json& document) {
  std::vector<DiagramFlow> out;
  Json index = map_or_empty(member(document, "data_flow_element_index"));
  Json flows = data_flows(root);
  if (!flows.is_object()) return out;
  for (const auto& [name, flow] : flows.items()) {
    if (!flow.is_object()) continue;
    std::vector<DiagramFlowStep> steps;
    const Json& listed = member(flow, "steps");
    if (listed.is_array()) {
      for (const Json& step : listed) {
        if (!step.is_object()) continue;
        const Json& element = member(step, "element");
        Json resolved = element.is_string() ? text_or_null(member(index, element.get<std::string>())) : Json();
        steps.emplace_back(DiagramFlowStep({{"element", resolved},
                                            {"raw_element", text_or_null(element)},
                                            {"description", text_or_null(member(step, "description"))}}));
      }
    }
    out.emplace_back(DiagramFlow({{"name", name}, {"steps", steps}}));
  }
  return out;
}

struct DiagramDocument {
  Json document;
  bool unreachable = false;  // missing, and the platform could not be reached for it
};

DiagramDocument read_or_hydrate_diagram(const fs::path& root) {
  DiagramDocument read{store::read_diagram(root)};
  if (!read.document.is_null()) return read;
  // The diagram is read by a polling cockpit: a slow platform gets the hook's short
  // budget, not the full request time-out.
  const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
  const store::HydrateOutcome outcome = store::hydrate_declarative_document(root, "trelbodiagram");
  if (outcome == store::HydrateOutcome::fetched) read.document = store::read_diagram(root);
  read.unreachable = outcome == store::HydrateOutcome::unreachable;
  return read;
}

void show(const std::string& mode, bool as_json) {
  if (!as_json) throw cli::UsageError("trelbo diagram show currently requires --json.");
  emit(project_diagram(core::get_repo_root(), mode));
}

}  // namespace

DiagramData project_diagram(const fs::path& repo_root, const std::string& mode) {
  DiagramDocument read = read_or_hydrate_diagram(repo_root);
  const Json& document = read.document;
  if (document.is_null()) {
    return DiagramData(
        {{"available", false}, {"mode", mode}, {"reason", read.unreachable ? "unreachable" : "no_analysis"}});
  }
  bool geometry = core::py_truthy(member(map_or_empty(member(document, "metadata")), "geometry_available"));
  std::vector<DiagramElement> elements = elements_of(document);
  std::vector<DiagramConnection> connections = connections_of(document);
  std::vector<DiagramFlow> flows;
  if (mode == DATA_FLOW) flows = flows_of(repo_root, document);
  DiagramData record({{"available", true},
                      {"mode", mode},
                      {"geometry_available", geometry},
                      {"elements", elements},
                      {"connections", connections},
                      {"flows", flows}});
  if (!geometry) record.set("reason", Json("geometry_unavailable"));
  return record;
}

void register_diagram(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "diagram", "Show diagram geometry projections.");
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });
  CLI::App* show_cmd = group->add_subcommand(
      "show",
      "Display the graph for MODE (architecture or data-flow).\n\n"
      "Currently JSON-only (--json is required) \u2014 this command exists to feed the desktop cockpit's diagram "
      "canvas, which is the sole consumer.");
  auto mode = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  show_cmd->add_option("MODE", *mode)->required()->check(cli::choice({"architecture", "data-flow"}));
  show_cmd->add_flag("--json", *as_json, "Emit the versioned diagram contract (for tooling).");
  show_cmd->callback([mode, as_json] { show(*mode, *as_json); });
}

}  // namespace trelbo::commands
