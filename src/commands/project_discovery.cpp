#include "commands/project_discovery.hpp"

#include "commands/display_helpers.hpp"
#include "commands/install_wizard.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "protocol/http_client.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace trelbo::commands {
namespace {

using core::Json;
using core::escape_markup;

// Where a person creates a project, and the host name the line shows.
constexpr const char* PLATFORM_SITE = "https://app.trelbo.dev";
constexpr const char* PLATFORM_SITE_HOST = "app.trelbo.dev";

constexpr std::size_t DESCRIPTION_LIMIT = 60;
constexpr std::size_t DESCRIPTION_KEPT = 57;

std::string text_member(const Json& record, const char* key) {
  const Json* value = record.is_object() ? core::find(record, key) : nullptr;
  if (value == nullptr || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

std::vector<Json> as_list(const Json& projects) {
  std::vector<Json> out;
  if (projects.is_array())
    for (const Json& each : projects) out.push_back(each);
  return out;
}

// The title a line names a project by: its title, else its id.
std::string shown_name(const Json& project) {
  const Json* title = core::find(project, "title");
  if (title != nullptr && !title->is_null()) return title->is_string() ? title->get<std::string>() : title->dump();
  return project_id_text(core::member(project, "id"));
}

void print_fetch_failure(const std::exception& error, const std::string& api_url) {
  say_fetch_failed("projects", error, api_url);
  display::console().print("  [dim]Or link directly: [bold]trelbo setup project <pid>[/bold][/dim]");
}

void print_no_projects() {
  display::error("No projects found for this API key.");
  display::console().print(std::string("  [dim]Create one at [link=") + PLATFORM_SITE + "]" + PLATFORM_SITE_HOST +
                           "[/link] first.[/dim]");
}

// The listed ids as text, each once, sorted as text.
std::vector<std::string> listed_ids(const std::vector<Json>& projects) {
  std::set<std::string> ids;
  for (const Json& project : projects) ids.insert(project_id_text(core::member(project, "id")));
  return {ids.begin(), ids.end()};
}

const Json* find_by_id(const std::vector<Json>& projects, const std::string& id) {
  for (const Json& project : projects)
    if (project_id_text(core::member(project, "id")) == id) return &project;
  return nullptr;
}

Json with_name(const Json& project) {
  Json chosen = project.is_object() ? project : Json::object();
  chosen["name"] = shown_name(project);
  return chosen;
}

}  // namespace

std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url) {
  return protocol::verify_api_key(api_key, api_url);
}

std::string project_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return "";
  return id.dump();
}

std::string truncate_description(const Json& description) {
  std::string text = description.is_string() ? description.get<std::string>() : "";
  if (core::py_len(text) <= DESCRIPTION_LIMIT) return text;
  return core::py_prefix(text, DESCRIPTION_KEPT) + "...";
}

display::Table projects_table(const std::string& title, const Json& projects) {
  display::Table table(title);
  table.add_column("ID", {.justify = display::Justify::right, .style = "cyan"});
  table.add_column("Title", {.style = "bold"});
  table.add_column("Description");
  for (const Json& project : as_list(projects)) {
    table.add_row({escape_markup(project_id_text(core::member(project, "id"))), escape_markup(text_member(project, "title")),
                   escape_markup(truncate_description(core::member(project, "description")))});
  }
  return table;
}

namespace {

// The project the user picks from the key's projects: the only one without a
// question, else one asked for by id at a terminal (an empty answer skips when
// allowed). Null when none was chosen, after saying why.
Json pick_project(const std::string& api_key, const std::string& api_url, bool allow_skip) {
  std::optional<Json> answer;
  try {
    answer = protocol::fetch_projects(api_key, api_url);
  } catch (const std::exception& e) {
    print_fetch_failure(e, api_url);
    return nullptr;
  }
  std::vector<Json> projects = as_list(*answer);
  if (projects.empty()) {
    print_no_projects();
    return nullptr;
  }
  if (projects.size() == 1) {
    display::info("Linking the only project on this account: [bold]" + escape_markup(shown_name(projects.front())) +
                  "[/bold]");
    return projects.front();
  }
  display::console().print(projects_table("Your Projects", *answer));
  if (!setup::stdin_is_tty()) {
    display::error("Not an interactive terminal \u2014 pass the id: [bold]trelbo setup project <pid>[/bold]");
    return nullptr;
  }
  display::AskOptions ask{.choices = listed_ids(projects), .show_choices = false};
  std::string question = "[bold]Which project?[/bold] (id)";
  if (allow_skip) {
    ask.choices.push_back("");
    question += " [dim](blank to skip)[/dim]";
  }
  std::string typed = display::console().ask(question, ask);
  if (typed.empty()) return nullptr;
  return *find_by_id(projects, typed);
}

}  // namespace

Json discover_or_select_project(const std::string& api_key, const std::string& api_url, bool allow_skip) {
  Json project = pick_project(api_key, api_url, allow_skip);
  return project.is_null() ? project : with_name(project);
}

std::optional<long long> prompt_for_project(const std::string& api_key, const std::string& api_url) {
  Json project = pick_project(api_key, api_url, false);
  if (project.is_null()) return std::nullopt;
  const std::string chosen = project_id_text(core::member(project, "id"));
  try {
    std::size_t used = 0;
    long long id = std::stoll(chosen, &used, 10);
    if (used == chosen.size()) return id;
  } catch (const std::exception&) {
  }
  display::error("Project id " + escape_markup(core::py_repr(chosen)) + " is not a number \u2014 link it with " +
                 "[bold]trelbo setup project <pid>[/bold]");
  return std::nullopt;
}

}  // namespace trelbo::commands
