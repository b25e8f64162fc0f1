#include "commands/project.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "core/fs.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/remote_key.hpp"
#include "services/shared.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::escape_markup;

constexpr std::size_t DESCRIPTION_LIMIT = 60;
constexpr std::string_view JSON_HELP = "Emit the {v,data} JSON contract for tooling.";
constexpr std::string_view NO_KEY = services::NO_KEY_FOUND;

// Reasons of an empty `--json` answer.
constexpr const char* REASON_NO_PROJECT = "no_project";
constexpr const char* REASON_NO_KEY = "no_api_key";
constexpr const char* REASON_FETCH_FAILED = "fetch_failed";

std::string text_field(const Json& map, std::string_view key) {
  const Json* value = core::find(map, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The member `key` of a mapping when it is text, else null (absent included).
Json text_member_or_null(const Json& map, std::string_view key) {
  const Json* value = core::find(map, key);
  return value ? text_or_null(*value) : Json();
}

bool has_key(const services::ApiContext& context) { return context.api_key && !context.api_key->empty(); }

// --- create -------------------------------------------------------------------------

struct CreateOptions {
  std::string title;
  std::string description;
  bool connect = true;
};

void link_repository(const fs::path& root, const Json& project_id, const std::string& api_url) {
  core::make_dirs(paths::repo_dir(root));
  Json local = local_config_or_empty(root);
  local["project_id"] = project_id;
  local["api_url"] = api_url;
  if (!local.contains("api_key_env")) local["api_key_env"] = protocol::API_KEY_ENV;
  config::save_local_config(root, local);
  display::success("Updated .trelbo/.platform/config.yaml");

  Json user = config::load_config();
  Json projects = user.is_object() && user.contains("projects") && user["projects"].is_object() ? user["projects"]
                                                                                               : Json::object();
  projects[root.string()] = text_or(project_id);
  // Only the key this command changes: the key and every other entry stay as stored.
  config::save_config(Json{{"projects", projects}});
  display::success("Saved project mapping to global config");
}

void create(const CreateOptions& options) {
  std::optional<fs::path> root = core::find_repo_root();
  services::ApiContext context = services::resolve_api_context(root);
  if (!has_key(context)) {
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  // Checked before the project is made: a re-run after this error must not leave a
  // second project behind.
  if (options.connect && !root) {
    display::error("Not in a git repository \u2014 cannot connect. Run from a git repo or use --no-connect.");
    throw cli::Exit{1};
  }
  display::info("Creating project: " + escape_markup(options.title));
  Json answer;
  try {
    answer = protocol::create_project(*context.api_key, context.api_url, options.title, options.description,
                                      services::origin_remote(root));
  } catch (const protocol::TrelboApiError& e) {
    display::error("Failed to create project: " + escape_markup(e.what()));
    throw cli::Exit{1};
  }
  const Json* project_id = answer.is_object() ? core::find(answer, "projectId") : nullptr;
  if (!project_id || !(project_id->is_number_integer() || project_id->is_string()) || !core::py_truthy(*project_id)) {
    display::error("Failed to create project: the platform's answer names no project id");
    throw cli::Exit{1};
  }
  std::string title = text_or(answer.value("title", Json()));
  std::string created = escape_markup(title) + " (ID: " + escape_markup(text_or(*project_id)) + ")";
  display::success("Created project: " + created);
  if (options.connect) link_repository(*root, *project_id, context.api_url);
  std::string body = "[green]Project created: " + created + "[/green]\n\n";
  body += options.connect ? "This repo is now connected. Run [bold]trelbo sync[/bold] to refresh context."
                          : "To connect this repo: [bold]trelbo setup project " + escape_markup(text_or(*project_id)) + "[/bold]";
  display::console().print();
  display::panel(body, "Done!");
}

// --- show ---------------------------------------------------------------------------

void show(bool as_json) {
  std::optional<fs::path> root = core::find_repo_root();
  if (!root) {
    display::error("Not in a git repository.");
    throw cli::Exit{1};
  }
  if (!config::local_config_exists(*root)) {
    display::error("No project config found. Run [bold]trelbo setup[/bold] first.");
    throw cli::Exit{1};
  }
  Json config = config::load_local_config(*root);
  if (!config.is_object() || config.empty()) {
    display::error("Invalid project config. Run [bold]trelbo setup[/bold] to recreate.");
    throw cli::Exit{1};
  }
  // The URL requests go to, as the client decides it; the copy setup left in the
  // local config is only a note of the one it saw.
  const std::string api_url = services::resolve_api_context(root).api_url;
  if (as_json) {
    auto id = project_id_integer(linked_project_id(config));
    const bool linked = id && *id != 0;
    emit(ProjectShowData({{"project_id", linked ? Json(*id) : Json()},
                          {"project_name", core::py_truthy(config.value("project_name", Json()))
                                               ? text_member_or_null(config, "project_name")
                                               : Json()},
                          {"api_url", api_url}}));
    // Not linked is a failure of this view, as below.
    if (!linked) throw cli::Exit{1};
    return;
  }
  // Not linked is a failure of this view: it has nothing to show.
  Json project_id = require_project(config, {}, true);
  std::vector<std::string> lines = {"  [bold]Project ID[/bold]: " + escape_markup(text_or(project_id))};
  // The default URL is left unsaid.
  if (api_url != protocol::DEFAULT_API_URL) lines.push_back("  [bold]API URL[/bold]: " + escape_markup(api_url));
  display::panel(core::join(lines, "\n"), "trelbo Project Config");
}

// --- list ---------------------------------------------------------------------------

std::string cut_description(const std::string& text) {
  if (core::py_len(text) <= DESCRIPTION_LIMIT) return text;
  return core::py_prefix(text, DESCRIPTION_LIMIT - 3) + "...";
}

// A project without an integer id cannot be a contract entry and is left out.
std::vector<ProjectSummary> summaries(const Json& projects) {
  std::vector<ProjectSummary> out;
  for (const Json& project : projects) {
    if (!project.is_object()) continue;
    auto id = project_id_integer(project.value("id", Json()));
    if (!id) continue;
    const Json* active = core::find(project, "active");
    out.emplace_back(ProjectSummary({{"id", *id},
                                     {"title", text_field(project, "title")},
                                     {"description", text_field(project, "description")},
                                     {"active", active && active->is_boolean() ? *active : Json(true)},
                                     {"github_owner", text_member_or_null(project, "githubRepoOwner")},
                                     {"github_repo", text_member_or_null(project, "githubRepoName")},
                                     {"github_branch", text_member_or_null(project, "githubBranch")}}));
  }
  return out;
}

void print_projects_table(const Json& projects) {
  display::Table table("Projects");
  table.add_column("ID", {.justify = display::Justify::right, .style = "cyan"});
  table.add_column("Title", {.style = "bold"});
  table.add_column("Description");
  for (const Json& project : projects) {
    Json map = project.is_object() ? project : Json::object();
    table.add_row({escape_markup(text_or(map.value("id", Json()))), escape_markup(text_or(map.value("title", Json()))),
                   escape_markup(cut_description(text_or(map.value("description", Json()))))});
  }
  display::console().print(table);
}

void list_cmd(bool as_json) {
  services::ApiContext context = services::resolve_api_context(core::find_repo_root());
  // The reason for the cockpit, and the plain command's failure status.
  auto empty_answer = [](const char* reason) {
    emit(ProjectListData({{"projects", Json::array()}, {"reason", reason}}));
    throw cli::Exit{1};
  };
  if (!has_key(context)) {
    if (as_json) return empty_answer(REASON_NO_KEY);
    display::error(services::no_key_message(NO_KEY));
    throw cli::Exit{1};
  }
  std::optional<Json> projects;
  try {
    projects = protocol::fetch_projects(*context.api_key, context.api_url);
  } catch (const std::exception& e) {
    say_fetch_failed("projects", e, context.api_url);
    if (as_json) empty_answer(REASON_FETCH_FAILED);
    throw cli::Exit{1};
  }
  if (as_json) {
    emit(ProjectListData({{"projects", summaries(*projects)}}));
    return;
  }
  if (projects->empty()) {
    display::info("No projects found for this API key.");
    return;
  }
  print_projects_table(*projects);
}

// --- metadata -----------------------------------------------------------------------

Json map_or_null(const Json& metadata, std::string_view key) {
  const Json* value = core::find(metadata, key);
  return value && value->is_object() ? *value : Json();
}

ProjectMetadataData metadata_record(const Json& metadata, long long linked_id) {
  auto own_id = project_id_integer(metadata.value("project_id", Json()));
  const Json* active = core::find(metadata, "active");
  Json automations = map_or_null(metadata, "automations");
  bool github = automations.is_object() && core::py_truthy(automations.value("github_connected", Json()));
  return ProjectMetadataData({{"project_id", own_id.value_or(linked_id)},
                              {"title", text_field(metadata, "title")},
                              {"active", active && active->is_boolean() ? *active : Json(true)},
                              {"github_connected", github},
                              {"team", map_or_null(metadata, "team")},
                              {"subscription", map_or_null(metadata, "subscription")},
                              {"automations", automations}});
}

std::string metadata_panel(const ProjectMetadataData& record) {
  std::vector<std::string> lines = {
      "  [bold]Project[/bold]: " + escape_markup(text_or(record.get("title"))) + " (ID: " + text_or(record.get("project_id")) + ")",
      std::string("  [bold]GitHub connected[/bold]: ") + (record.get("github_connected").get<bool>() ? "yes" : "no")};
  const Json& subscription = record.get("subscription");
  if (subscription.is_object() && !subscription.empty()) {
    const Json* tier = core::find(subscription, "effective_tier");
    lines.push_back("  [bold]Tier[/bold]: " + (tier ? escape_markup(text_or(*tier)) : std::string("unknown")));
  }
  const Json& team = record.get("team");
  if (team.is_object() && !team.empty()) lines.push_back("  [bold]Team[/bold]: " + escape_markup(text_or(team.value("name", Json()))));
  return core::join(lines, "\n");
}

void metadata(bool as_json) {
  std::optional<fs::path> root = core::find_repo_root();
  Json config = local_config_or_empty(root);
  Json stored_id = linked_project_id(config);
  auto fallback = [](long long id, const char* reason) {
    emit(ProjectMetadataData({{"project_id", id}, {"reason", reason}}));
    throw cli::Exit{1};
  };
  if (stored_id.is_null()) {
    if (as_json) return fallback(0, REASON_NO_PROJECT);
    require_project(config, {}, true);
  }
  long long linked_id = project_id_integer(stored_id).value_or(0);
  services::ApiContext context = services::resolve_api_context(root);
  if (!has_key(context)) {
    if (as_json) return fallback(linked_id, REASON_NO_KEY);
    display::error(services::no_key_message(NO_KEY));
    throw cli::Exit{1};
  }
  std::optional<Json> answer;
  try {
    answer = protocol::fetch_project_metadata(*context.api_key, context.api_url, stored_id);
  } catch (const std::exception& e) {
    say_fetch_failed("project metadata", e, context.api_url);
    if (as_json) fallback(linked_id, REASON_FETCH_FAILED);
    throw cli::Exit{1};
  }
  ProjectMetadataData record = metadata_record(*answer, linked_id);
  if (as_json) {
    emit(record);
    return;
  }
  display::panel(metadata_panel(record), "trelbo Project Metadata");
}

constexpr std::string_view CREATE_HELP =
    "Create a new trelbo project via the API.\n"
    "\n"
    "Examples:\n"
    "    trelbo project create -t \"My Service\"\n"
    "    trelbo project create -t \"My Service\" -d \"Backend API\" --no-connect";
constexpr std::string_view LIST_HELP =
    "List all accessible projects.\n"
    "\n"
    "Example:\n"
    "    trelbo project list\n"
    "    trelbo project list --json";
constexpr std::string_view SHOW_HELP =
    "Show current project details.\n"
    "\n"
    "Displays the project ID from .trelbo/.platform/config.yaml and the API URL\n"
    "requests go to.";
constexpr std::string_view METADATA_HELP =
    "Show platform metadata for the current repo's project.\n"
    "\n"
    "Team, subscription tier, GitHub-connection status, and configured\n"
    "automations \u2014 read-only, sourced from the platform.\n"
    "\n"
    "Example:\n"
    "    trelbo project metadata --json";

void add_json_command(CLI::App& group, const std::string& name, std::string_view help, void (*body)(bool)) {
  CLI::App* command = group.add_subcommand(name, std::string(help));
  auto as_json = std::make_shared<bool>(false);
  command->add_flag("--json", *as_json, std::string(JSON_HELP));
  command->callback([as_json, body] { body(*as_json); });
}

}  // namespace

std::optional<long long> project_id_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (!value.is_string()) return std::nullopt;
  std::string text = core::py_strip(value.get<std::string>());
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

void register_project(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "project", "Manage trelbo projects.");
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  CLI::App* create_cmd = group->add_subcommand("create", std::string(CREATE_HELP));
  auto options = std::make_shared<CreateOptions>();
  create_cmd->add_option("--title,-t", options->title, "Project title")->required();
  create_cmd->add_option("--description,-d", options->description, "Project description (optional)");
  create_cmd->add_flag("--connect,!--no-connect", options->connect,
                       "Connect this repo to the new project (default: yes)");
  create_cmd->callback([options] { create(*options); });

  add_json_command(*group, "list", LIST_HELP, list_cmd);
  add_json_command(*group, "show", SHOW_HELP, show);
  add_json_command(*group, "metadata", METADATA_HELP, metadata);
}

}  // namespace trelbo::commands
