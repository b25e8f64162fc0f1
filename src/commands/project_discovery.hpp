#pragma once
// Project discovery for the setup command: whether the platform takes a key, the
// table of a key's projects, and the two ways setup lets the user pick a project
// (the wizard's discovery and the `setup project` picker).
//
// Everything a project record carries (titles, descriptions) comes from the
// platform and is escaped before it reaches the console. Prompts are asked only at
// a terminal; callers without one get the list and the command that takes an id.
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "display/output.hpp"

namespace trelbo::commands {

// Whether the platform accepts the key at that API URL, with a line for a person.
std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url);

// A description cell: up to 60 characters whole, a longer one cut to its first 57
// and "...".
std::string truncate_description(const core::Json& description);
// The "ID" / "Title" / "Description" table of project records, in list order.
display::Table projects_table(const std::string& title, const core::Json& projects);

// The id of a project record as text (a number without quotes, a text as it is).
std::string project_id_text(const core::Json& id);

// Lets the user choose the project to link: the key's projects are fetched; one
// project is taken without a question; several are listed and asked for by id at a
// terminal. With `allow_skip` an empty answer skips. Answers the chosen record with
// `name` set to its title (its id when it has none), or null when no project was
// chosen (after saying why).
core::Json discover_or_select_project(const std::string& api_key, const std::string& api_url, bool allow_skip);

// The picker of `setup project`: the chosen project's id as an integer, or nullopt
// when none can be chosen (after printing why).
std::optional<long long> prompt_for_project(const std::string& api_key, const std::string& api_url);

}  // namespace trelbo::commands
