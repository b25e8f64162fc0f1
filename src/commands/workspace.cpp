#include "commands/workspace.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "commands/cockpit_contract.hpp"
#include "config/settings.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "utils/sidecar_lock.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trelbo::commands {
namespace workspace {
namespace {

using core::Json;

const Json& non_empty(const Json& config, const char* key, const Json& fallback) {
  if (!config.is_object()) return fallback;
  const auto at = config.find(key);
  return at == config.end() || !core::py_truthy(*at) ? fallback : *at;
}

}  // namespace

Json union_of(const Json& config) {
  static const Json no_projects = Json::object();
  static const Json no_folders = Json::array();
  const Json& projects = non_empty(config, "projects", no_projects);
  const Json& registered = non_empty(config, "workspaces", no_folders);
  Json rows = Json::array();
  std::set<std::string> seen;
  // An ordered object looks a key up member by member: indexed once, so a machine
  // with many folders does not pay for each folder once per project.
  std::unordered_map<std::string_view, const Json*> by_path;
  if (projects.is_object()) {
    for (const auto& [path, id] : projects.items()) by_path.emplace(path, &id);
  }
  auto project_of = [&](const std::string& path) {
    const auto at = by_path.find(path);
    return at == by_path.end() ? Json() : *at->second;
  };
  if (registered.is_array()) {
    for (const Json& entry : registered) {
      if (!entry.is_string() || !seen.insert(entry.get<std::string>()).second) continue;
      rows.push_back({{"path", entry}, {"project_id", project_of(entry.get<std::string>())}});
    }
  }
  if (projects.is_object()) {
    for (const auto& [path, id] : projects.items()) {
      if (!seen.insert(path).second) continue;
      rows.push_back({{"path", path}, {"project_id", id}});
    }
  }
  return rows;
}

}  // namespace workspace

namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* SHOW_HELP =
    "Show every folder trelbo knows about on this machine.\n"
    "\n"
    "Includes folders with no trelbo project \u2014 those show an empty Project ID.\n"
    "\n"
    "Examples:\n"
    "    trelbo workspace\n"
    "    trelbo workspace show --json";

constexpr const char* ADD_HELP =
    "Register a folder as a workspace.\n"
    "\n"
    "Idempotent: adding a folder that is already known is a no-op that still\n"
    "returns the current list. A folder that is already a mapped project is\n"
    "still recorded here \u2014 the user asked for it explicitly, so it should\n"
    "survive the project mapping going away.\n"
    "\n"
    "Examples:\n"
    "    trelbo workspace add ~/code/my-app\n"
    "    trelbo workspace add . --json";

// A row's project id as the contract carries it: text, or null.
Json contract_rows(const Json& rows) {
  Json out = Json::array();
  for (const Json& row : rows) {
    const Json& id = row["project_id"];
    out.push_back(Workspace::from_map({{"path", row["path"]},
                                       {"project_id", id.is_null() || id.is_string() ? id : Json(core::py_str(id))}})
                      .to_map());
  }
  return out;
}

void emit_list(const Json& config) {
  emit(WorkspaceListData::from_map({{"workspaces", contract_rows(workspace::union_of(config))}}));
}

void show(bool as_json) {
  const Json config = config::load_config();
  if (as_json) return emit_list(config);
  const Json rows = workspace::union_of(config);
  if (rows.empty()) {
    display::console().print("No workspaces yet. Add one with [bold]trelbo workspace add <path>[/bold].");
    return;
  }
  display::Table table("Workspaces");
  table.add_column("Path", {.style = "bold"});
  table.add_column("Project ID", {.justify = display::Justify::right, .style = "cyan"});
  for (const Json& row : rows) {
    const Json& id = row["project_id"];
    table.add_row({core::escape_markup(row["path"].get<std::string>()),
                   core::py_truthy(id) ? core::escape_markup(core::py_str(id)) : std::string()});
  }
  display::console().print(table);
}

bool already_registered(const Json& registered, const std::string& resolved) {
  for (const Json& entry : registered) {
    // Entries an older release stored unnormalised name the same folder too.
    if (entry.is_string() && (entry == resolved || config::resolve_folder(entry.get<std::string>()) == resolved)) {
      return true;
    }
  }
  return false;
}

void add(const std::string& path, bool as_json) {
  const std::string resolved = config::resolve_folder(path);
  // Load, check and save under the configuration's own lock, so two registrations
  // at once both stay; the save merges, so the key and `projects` are untouched.
  const Json config = utils::locked(config::get_config_path(), [&](bool) {
    Json current = config::load_config();
    Json registered = current.is_object() && current.contains("workspaces") && current["workspaces"].is_array()
                          ? current["workspaces"]
                          : Json::array();
    if (already_registered(registered, resolved)) return current;
    registered.push_back(resolved);
    config::save_config({{"workspaces", registered}});
    return config::load_config();
  });
  if (as_json) return emit_list(config);
  display::success("Workspace registered: " + core::escape_markup(resolved));
}

}  // namespace

void register_workspace(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "workspace", "Manage the folders this machine works in.");
  cli::run_default_when_bare(*group, [] { show(false); });

  auto show_json = std::make_shared<bool>(false);
  CLI::App* show_cmd = group->add_subcommand("show", SHOW_HELP);
  show_cmd->add_flag("--json", *show_json, "Emit the {v,data} JSON contract for tooling.");
  show_cmd->callback([show_json] { show(*show_json); });

  auto path = std::make_shared<std::string>();
  auto add_json = std::make_shared<bool>(false);
  CLI::App* add_cmd = group->add_subcommand("add", ADD_HELP);
  add_cmd->add_option("PATH", *path)->required()->check(cli::existing_directory())->type_name("");
  add_cmd->add_flag("--json", *add_json, "Emit the {v,data} JSON contract for tooling.");
  add_cmd->callback([path, add_json] { add(*path, *add_json); });
}

}  // namespace trelbo::commands
