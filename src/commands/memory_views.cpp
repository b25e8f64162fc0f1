#include "commands/memory_views.hpp"

#include <CLI/CLI.hpp>

#include "agents/registry.hpp"
#include "cli.hpp"
#include "config/memory_records.hpp"
#include "config/personal_layer.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "display/markup.hpp"
#include "mcp_server/server.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_domain.hpp"
#include "services/context_merge.hpp"
#include "services/memory_domain.hpp"
#include "services/shared.hpp"

#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace trelbo::commands {
namespace memory_views {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::member;
using core::escape_markup;

// The most memories the compact index lists.
constexpr std::size_t BROWSE_CAP = 50;

constexpr const char* GROUP_HELP =
    "View and manage Trelbo memories.\n"
    "\n"
    "Memories are durable, non-obvious facts shared across agents. Personal\n"
    "memory stays local; team, system, and project memory is hosted in Trelbo.\n"
    "Check what's known before you start; save what's worth keeping.\n"
    "\n"
    "Examples:\n"
    "    trelbo memory show                      # Compact index + available filters\n"
    "    trelbo memory show rfc-7807-errors      # One memory in full, by key\n"
    "    trelbo memory show -q \"error bodies\"    # Search name/description/content\n"
    "    trelbo memory show -t auth              # Only memories tagged 'auth'\n"
    "    trelbo memory show --json               # {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}\n"
    "    trelbo memory add \"All APIs return RFC-7807 error bodies\" -n \"RFC-7807 errors\"";

constexpr const char* SHOW_HELP =
    "Show memories \u2014 a compact index, one memory by KEY, or a search.\n"
    "\n"
    "Pass a KEY to read a single memory in full (forgiving: exact key, else a\n"
    "prefix/substring match). Use -q to search by topic when you don't know the\n"
    "key. Reads are cache-first, so they work offline after a `trelbo sync`.";

constexpr const char* ADD_HELP =
    "Add a single durable, non-obvious fact to shared memory.\n"
    "\n"
    "CONTENT is the fact itself. Save: conventions, gotchas, decisions and why,\n"
    "cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious\n"
    "from the code, secrets or customer data.\n"
    "\n"
    "Provenance (which tool, which agent) is recorded automatically.\n"
    "\n"
    "Example:\n"
    "    trelbo memory add \"Auth tokens refresh at the edge, not the server\" -n \"Token refresh\"";

constexpr const char* FALLBACK_WARNING =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";

std::vector<std::string> scope_choices() {
  return {services::CONTEXT_DOMAINS.begin(), services::CONTEXT_DOMAINS.end()};
}
std::vector<std::string> category_choices() {
  return {config::VALID_MEMORY_CATEGORIES.begin(), config::VALID_MEMORY_CATEGORIES.end()};
}

// A diagnostic on its own line of `out`, plain text: no markup is read, and control
// characters in quoted keys or errors never reach the terminal.
void diag(std::ostream& out, std::string_view message) {
  out << core::strip_control(message) << "\n";
  out.flush();
}

// "Set": present and neither null, false, zero nor empty.
bool is_set(const Json& value) { return core::py_truthy(value); }

// A value converted to text and escaped for the console.
std::string shown(const Json& value) { return escape_markup(value.is_string() ? value.get<std::string>() : core::py_str(value)); }

std::optional<protocol::PlatformId> platform_id(const Json& id) {
  if (id.is_null()) return std::nullopt;
  return protocol::PlatformId(id);
}
std::optional<protocol::PlatformId> platform_id(const std::optional<long long>& id) {
  if (!id) return std::nullopt;
  return protocol::PlatformId(*id);
}

// --- One memory in full --------------------------------------------------------------

void print_full(display::Console& console, const Json& m, const std::string& scope) {
  const Json& meta_value = member(m, "metadata");
  const Json meta = is_set(meta_value) && meta_value.is_object() ? meta_value : Json::object();
  const std::string key = services::memory_key(m);
  const Json& name_value = member(meta, "name");
  const Json name = is_set(name_value) ? name_value : Json(key);
  console.print("[dim]\\[" + escape_markup(scope) + "][/dim] [bold]" + shown(name) + "[/bold]  [dim](" + escape_markup(key) +
                ")[/dim]");

  std::vector<std::string> pieces;
  if (is_set(member(meta, "category"))) pieces.push_back(shown(meta["category"]));
  const Json& tags = member(meta, "tags");
  if (is_set(tags)) {
    if (tags.is_array()) {
      for (const Json& tag : tags) pieces.push_back("#" + shown(tag));
    } else {
      pieces.push_back("#" + shown(tags));
    }
  }
  if (is_set(member(meta, "source_agent"))) pieces.push_back("[dim]" + shown(meta["source_agent"]) + "[/dim]");
  if (!pieces.empty()) console.print("  " + core::join(pieces, "  "));
  if (is_set(member(meta, "description"))) console.print("  [dim]" + shown(meta["description"]) + "[/dim]");
  console.print();
  const Json& content = member(m, "content");
  const std::string body = content.is_string() ? content.get<std::string>() : content.is_null() ? "" : core::py_str(content);
  console.print(body, {.markup = false});
}

// --- The compact index and its footer ------------------------------------------------------

std::string index_line(const Json& row, const std::string& default_display_scope) {
  const Json& md_value = member(row, "metadata");
  const Json md = is_set(md_value) && md_value.is_object() ? md_value : Json::object();
  const std::string mkey = services::memory_key(row);
  const Json& name_value = member(md, "name");
  const Json& desc = member(md, "description");
  const Json& row_scope = member(row, "scope");
  const std::string mem_scope = is_set(row_scope) ? core::py_str(row_scope) : default_display_scope;
  std::string line = "[dim]\\[" + escape_markup(mem_scope) + "][/dim] [bold]" + escape_markup(mkey) + "[/bold]";
  if (is_set(name_value) && !(name_value.is_string() && name_value.get<std::string>() == mkey)) {
    line += "  " + shown(name_value);
  }
  if (is_set(desc)) line += "  [dim]\u2014 " + shown(desc) + "[/dim]";
  return line;
}

// The values joined with ", ", or an em dash when that gives nothing.
std::string facet_values(const Json& facets, std::string_view name) {
  const Json& values = member(facets, name);
  std::vector<std::string> parts;
  if (values.is_array()) {
    for (const Json& value : values) parts.push_back(value.is_string() ? value.get<std::string>() : core::py_str(value));
  }
  const std::string joined = core::join(parts, ", ");
  return joined.empty() ? "\u2014" : escape_markup(joined);
}

void print_footer(display::Console& console, const Json& facets) {
  const std::string categories = facet_values(facets, "categories");
  const std::string tags = facet_values(facets, "tags");
  const std::string sources = facet_values(facets, "sourceAgents");
  if (display::is_decorated(console)) {
    console.print("\n[dim]Filter by:[/dim]");
    console.print("  [dim]category[/dim] " + categories);
    console.print("  [dim]tag[/dim]      " + tags);
    console.print("  [dim]source[/dim]   " + sources);
  } else {
    console.print("filters: category=" + categories + " | tag=" + tags + " | source=" + sources);
  }
}

// --- Show: where the memories come from ------------------------------------------------------

struct Origin {
  std::string scope;  // "auto" while the resolver is not used, else the decided scope
  std::optional<fs::path> repo_root;
  Json project_id = nullptr;
  std::optional<std::string> api_key;
  std::string api_url;
  Json target_scope_id = nullptr;
};

Origin resolve_origin(const ShowArgs& args) {
  Origin origin;
  if (args.scope == "auto" && !args.local) {
    const services::ContextMode mode = services::resolve_context_mode();
    origin = {"auto", mode.repo_root, mode.project_id, mode.api_key, mode.api_url, mode.project_id};
    return origin;
  }
  const services::ContextTarget target = services::resolve_context_target(
      args.scope, {.local = args.local, .team_id = args.team_id, .system_id = args.system_id});
  return {target.scope, target.repo_root, target.scope_id, target.api_key, target.api_url, target.scope_id};
}

protocol::MemoryQuery hosted_query(const ShowArgs& args, std::optional<bool> resolved) {
  return {.category = args.category,
          .source_agent = args.source_agent,
          .tag = args.tag,
          .key = args.key,
          .search = args.search,
          .resolved = resolved,
          .status = args.status};
}

bool has_key(const std::optional<std::string>& api_key) { return api_key && !api_key->empty(); }

// What one run lists, before the output step.
struct Listing {
  Json memories = Json::array();
  Json facets = Json::object();
  std::string source = "personal";
  std::optional<std::string> key;  // cleared once the platform has applied it
};

// A row a view can show: a mapping whose content, when present, is text.
bool readable_memory_row(const Json& row) {
  if (!row.is_object()) return false;
  const Json* content = core::find(row, "content");
  return !content || content->is_null() || content->is_string();
}

// The project's rows as the views read them: one damaged row is skipped (with one
// warning naming where it came from) instead of failing the whole view, and a row
// that does not say whose it is belongs to the project it was loaded for.
Json project_rows(const Json& items, const Origin& origin, const std::optional<std::string>& source,
                  std::ostream& diag_out) {
  Json rows = Json::array();
  std::size_t skipped = 0;
  for (const Json& row : items) {
    if (!readable_memory_row(row)) {
      ++skipped;
      continue;
    }
    rows.push_back(row);
    if (!is_set(member(row, "scope")) && !is_set(member(row, "source"))) rows.back()["scope"] = "project";
  }
  if (skipped > 0) {
    const std::string where = source == "cache" && origin.repo_root
                                  ? paths::memories_file(*origin.repo_root).string()
                                  : std::string("the platform's answer");
    diag(diag_out, "skipped " + std::to_string(skipped) + (skipped == 1 ? " memory" : " memories") +
                       " that cannot be read in " + where);
  }
  return rows;
}

// The project's memories, cache first; a failure lists none (and says so, or ends a
// JSON run). Answers the rows and the origin marker of the load.
std::pair<Json, std::optional<std::string>> load_project_rows(const Origin& origin, const ShowArgs& args,
                                                              std::ostream& diag_out) {
  try {
    const Json data = services::load_memories(origin.repo_root, origin.project_id, origin.api_key, origin.api_url);
    std::optional<std::string> source;
    if (member(data, "source").is_string()) source = data["source"].get<std::string>();
    const Json& items = member(data, "items");
    return {project_rows(items.is_array() ? items : Json::array(), origin, source, diag_out), source};
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Failure&) {
    throw;
  } catch (const std::runtime_error& error) {
    if (origin.project_id.is_null()) return {Json::array(), std::nullopt};
    diag(diag_out, std::string("project memories unavailable (") + error.what() + "); showing personal scope");
    return {Json::array(), std::nullopt};
  }
}

Listing gather(const ShowArgs& args, const Origin& origin, std::ostream& diag_out) {
  const std::string& scope = origin.scope;
  const bool include_personal = (scope == "auto" || scope == "personal") &&
                                !(args.as_json && scope == "auto" && !origin.project_id.is_null());
  Json personal = include_personal ? config::load_personal_memories(args.status == "archived") : Json::array();
  Listing listing;
  listing.key = args.key;

  if (scope == "team" || scope == "system") {
    if (!has_key(origin.api_key))
      throw cli::UsageError("--scope " + scope + " requires a signed-in, user-scoped credential");
    const auto target_id = platform_id(scope == "team" ? args.team_id : args.system_id);
    const Json data = protocol::fetch_scoped_memories_with_facets(scope, target_id, *origin.api_key, origin.api_url,
                                                                  hosted_query(args, std::nullopt));
    listing.memories = data.at("memories");
    listing.facets = data.at("facets");
    listing.source = scope;
    listing.key.reset();
    return listing;
  }
  if (scope == "project" && !origin.repo_root && origin.project_id.is_null())
    throw cli::UsageError("--scope project requires a connected project");
  if (scope == "project" && (args.status == "archived" || args.owned)) {
    if (!has_key(origin.api_key) || origin.project_id.is_null())
      throw cli::UsageError("owned or archived project memory requires a signed-in credential");
    const Json data = protocol::fetch_scoped_memories_with_facets(
        "project", platform_id(origin.project_id), *origin.api_key, origin.api_url, hosted_query(args, false));
    listing.memories = data.at("memories");
    listing.facets = data.at("facets");
    listing.source = "project";
    listing.key.reset();
    return listing;
  }

  Json repo_items = Json::array();
  std::optional<std::string> loaded_source;
  if ((scope == "auto" || scope == "project") && (origin.repo_root || !origin.project_id.is_null())) {
    std::tie(repo_items, loaded_source) = load_project_rows(origin, args, diag_out);
    // Project rows it could not load leave the personal scope, with or without --json.
    if (!loaded_source && !include_personal && scope == "auto")
      personal = config::load_personal_memories(args.status == "archived");
  }
  const Json items = services::context_merge::merge_memories(personal, repo_items);
  if (!personal.empty() && !repo_items.empty()) {
    listing.source = "merged";
  } else if (scope == "project") {
    listing.source = repo_items.empty() ? "project" : loaded_source.value_or("project");
  } else if (loaded_source) {
    // Rows loaded for the project belong to it: its id is their scope id unless they say otherwise.
    listing.source = *loaded_source;
  }
  listing.facets = services::compute_facets(items);
  listing.memories = services::filter_memories(
      items, {.search = args.search, .category = args.category, .source_agent = args.source_agent, .tag = args.tag});
  return listing;
}

// Narrows the listing to a KEY, saying on `diag_out` how it matched.
// False when a key was asked for and no memory answers to it.
bool resolve_listing_key(Listing& listing, std::ostream& diag_out) {
  if (!listing.key || listing.key->empty()) return true;
  const std::string& key = *listing.key;
  services::KeyResolution found = services::resolve_key(listing.memories, key);
  listing.memories = std::move(found.rows);
  if (found.kind == "fuzzy") {
    diag(diag_out, "no exact key '" + key + "'; showing '" + services::memory_key(listing.memories.at(0)) + "'");
  } else if (found.kind == "candidates") {
    diag(diag_out, "no exact key '" + key + "'; " + std::to_string(listing.memories.size()) + " partial matches:");
  } else if (found.kind == "none") {
    diag(diag_out, "no memory matching key '" + key + "'");
    return false;
  }
  return true;
}

void emit_listing(const Listing& listing, const std::string& default_display_scope, const Json& target_scope_id) {
  std::vector<MemoryItem> items;
  for (const Json& row : listing.memories) items.push_back(contract_memory(row, default_display_scope, target_scope_id));
  emit(MemoriesData({{"memories", items}, {"facets", listing.facets}}));
}

void print_index(display::Console& console, const Listing& listing, const std::string& default_display_scope,
                 std::ostream& diag_out) {
  const std::size_t count = listing.memories.size();
  if (count == 0) {
    diag(diag_out, "No memories found for the current filters.");
  } else {
    for (std::size_t i = 0; i < count && i < BROWSE_CAP; ++i) {
      console.print(index_line(listing.memories[i], default_display_scope));
    }
    if (count > BROWSE_CAP) {
      diag(diag_out, "showing " + std::to_string(BROWSE_CAP) + " of " + std::to_string(count) +
                         " \u2014 narrow with a key, -q, or --category");
    }
  }
  print_footer(console, listing.facets);
}

// --- Add, archive, restore ---------------------------------------------------------------------

struct AddArgs {
  std::string content;
  std::string name;
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool force = false;
  bool as_json = false;
};

// Reports a failure of a change command and ends the run with status 1.
[[noreturn]] void fail(bool as_json, const std::string& message) {
  if (as_json) {
    diag(std::cerr, message);
    display::note_json_error(escape_markup(message));
  } else {
    display::error(escape_markup(message));
  }
  throw cli::Exit{1};
}

struct SavedMemory {
  std::string key;
  std::string operation;
  std::optional<fs::path> path;  // personal saves only
  Json raw = Json::object();     // the row the JSON item is built from
};

SavedMemory save_hosted(const AddArgs& args, const services::ContextTarget& target) {
  Json result;
  try {
    result = services::save_memory(target.scope_id, target.api_key.value_or(""), target.api_url,
                                   {.name = args.name,
                                    .content = args.content,
                                    .source_tool = "cli",
                                    .category = args.category,
                                    .description = args.description,
                                    .tags = args.tags,
                                    .key = args.key,
                                    .repo_root = target.repo_root,
                                    .scope = target.scope,
                                    .scope_id = target.scope_id,
                                    .force = args.force});
  } catch (const std::invalid_argument& error) {
    fail(args.as_json, error.what());
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Failure&) {
    throw;
  } catch (const std::runtime_error& error) {
    fail(args.as_json, std::string("Failed to save memory: ") + error.what());
  }
  SavedMemory saved;
  const Json& memory = member(result, "memory");
  if (memory.is_object()) saved.raw = memory;
  const Json& key = member(memory, "key");
  // The service always answers the key; the name's slug stands in should a platform
  // answer lack it.
  saved.key = is_set(key) ? core::py_str(key)
                          : (args.key && !args.key->empty() ? *args.key : config::derive_memory_key(args.name));
  const Json& operation = member(result, "operation");
  saved.operation = operation.is_null() ? "updated" : core::py_str(operation);
  return saved;
}

bool personal_memory_exists(const std::string& key) {
  for (const Json& row : config::load_personal_memories()) {
    if (services::memory_key(row) == key) return true;
  }
  return false;
}

SavedMemory save_personal(const AddArgs& args) {
  const std::string candidate =
      args.key && !args.key->empty() ? *args.key : config::derive_memory_key(args.name);
  // The write refuses a key another name holds, or one that exists without --force.
  const bool existed = personal_memory_exists(candidate);
  const std::string source_agent = agents::detect_source_agent_name();
  SavedMemory saved;
  try {
    // Without --force the write is an exclusive create: another writer that stored
    // the key since the check above is refused, never overwritten.
    saved.key = config::save_personal_memory({.name = args.name,
                                              .content = args.content,
                                              .source_tool = "cli",
                                              .source_agent = source_agent,
                                              .category = args.category,
                                              .description = args.description,
                                              .tags = args.tags,
                                              .key = args.key,
                                              .overwrite = args.force});
  } catch (const config::PersonalLayerError& error) {
    fail(args.as_json, error.what());
  }
  saved.path = config::memory_dir() / (saved.key + ".md");
  saved.operation = existed ? "updated" : "created";
  Json tags = Json::array();
  for (const std::string& tag : args.tags) tags.push_back(tag);
  Json metadata = Json::object();
  metadata["name"] = args.name;
  metadata["category"] = args.category;
  metadata["description"] = args.description ? Json(*args.description) : Json(nullptr);
  metadata["tags"] = std::move(tags);
  metadata["source_agent"] = source_agent;
  metadata["source_tool"] = "cli";
  saved.raw = Json::object();
  saved.raw["key"] = saved.key;
  saved.raw["scope"] = "personal";
  saved.raw["status"] = "active";
  saved.raw["content"] = args.content;
  saved.raw["metadata"] = std::move(metadata);
  return saved;
}

void add(const AddArgs& args) {
  // An empty memory or name (an unset shell variable, say) would be saved as one.
  if (core::py_strip(args.content).empty()) throw cli::UsageError("The memory content is empty.");
  if (core::py_strip(args.name).empty()) throw cli::UsageError("The memory name is empty.");
  const services::ContextTarget target = services::resolve_context_target(
      args.scope, {.local = args.local, .team_id = args.team_id, .system_id = args.system_id});
  const SavedMemory saved = target.hosted() ? save_hosted(args, target) : save_personal(args);
  if (!target.hosted() && target.fell_back_to_local()) {
    if (args.as_json) {
      diag(std::cerr, services::no_key_message(FALLBACK_WARNING, services::LOCAL_SAVE_KEY_WITHHELD));
    } else {
      display::warning(services::no_key_message(FALLBACK_WARNING, services::LOCAL_SAVE_KEY_WITHHELD));
    }
  }
  if (args.as_json) {
    const Json item = contract_memory(saved.raw, target.scope, target.scope_id).to_map();
    emit(ContextMutationData({{"primitive", "memory"}, {"operation", saved.operation}, {"item", item}}));
    return;
  }
  display::success("Memory saved: " + escape_markup(args.name) + " [dim](" + escape_markup(saved.key) + ", " +
                   escape_markup(target.scope) + ")[/dim]");
  if (saved.path) {
    display::console().print("  [dim]saved to your personal (local) context \u2014 " + escape_markup(saved.path->string()) +
                             "[/dim]");
  }
  display::console().print("  [dim]recall with: trelbo memory show " + escape_markup(saved.key) + "[/dim]");
}

struct ArchiveArgs {
  std::string key;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};

void change_archive_state(const ArchiveArgs& args, bool archived) {
  const services::ContextTarget target =
      services::resolve_context_target(args.scope, {.team_id = args.team_id, .system_id = args.system_id});
  const std::string verb = archived ? "archive" : "restore";
  try {
    if (target.scope == "personal") {
      config::set_personal_memory_archived(args.key, archived);
    } else {
      protocol::set_scoped_memory_archived(target.scope, platform_id(target.scope_id), args.key, archived,
                                           target.api_key.value_or(""), target.api_url);
    }
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Failure&) {
    throw;
  } catch (const std::invalid_argument& error) {
    fail(args.as_json, "Failed to " + verb + " memory: " + error.what());
  } catch (const std::runtime_error& error) {
    fail(args.as_json, "Failed to " + verb + " memory: " + error.what());
  }
  const std::string status = archived ? "archived" : "active";
  if (args.as_json) {
    Json row = Json::object();
    row["key"] = args.key;
    row["status"] = status;
    const Json item = contract_memory(row, target.scope, target.scope_id).to_map();
    emit(ContextMutationData(
        {{"primitive", "memory"}, {"operation", archived ? "archived" : "restored"}, {"item", item}}));
    return;
  }
  display::success("Memory " + std::string(archived ? "archived" : "restored") + ": " + escape_markup(args.key) +
                   " [dim](" + escape_markup(target.scope) + ")[/dim]");
}

// --- Declarations ------------------------------------------------------------------------------------

void add_scope_options(CLI::App& command, std::string& scope, std::optional<long long>& team_id,
                       std::optional<long long>& system_id, const char* scope_help, bool with_help) {
  command.add_option("--scope", scope, with_help ? scope_help : "")->check(cli::choice(scope_choices()))->capture_default_str();
  command.add_option("--team-id", team_id, with_help ? "Team ID when --scope team." : "")
      ->check(cli::integer())
      ->type_name("INTEGER");
  command.add_option("--system-id", system_id, with_help ? "System ID when --scope system." : "")
      ->check(cli::integer())
      ->type_name("INTEGER");
}

void declare_show(CLI::App& group, const std::shared_ptr<ShowArgs>& args) {
  CLI::App* cmd = group.add_subcommand("show", SHOW_HELP);
  cmd->add_option("KEY", args->key);
  cmd->add_option("-q,--search", args->search, "Substring search over name, description and content");
  cmd->add_option("-c,--category", args->category,
                  "Filter by category (" + core::join(category_choices(), ", ") + ")");
  cmd->add_option("-s,--source", args->source_agent, "Filter by the agent that recorded the memory");
  cmd->add_option("-t,--tag", args->tag, "Filter to memories carrying this tag");
  add_scope_options(*cmd, args->scope, args->team_id, args->system_id,
                    "Ownership scope. auto merges personal + resolved project memory.", true);
  cmd->add_flag("--local", args->local, "Alias for --scope personal.");
  cmd->add_option("--status", args->status)->check(cli::choice({"active", "archived"}))->capture_default_str();
  cmd->add_flag("--owned", args->owned, "Project scope: show only project-owned memories, without inheritance.");
  cmd->add_flag("--json", args->as_json,
                "Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}.");
  cmd->callback([args] { show(*args, display::console(), std::cerr); });
}

// `add` is declared under both of its names, so the group's listing shows both.
void declare_add(CLI::App& group, const char* name) {
  auto args = std::make_shared<AddArgs>();
  CLI::App* cmd = group.add_subcommand(name, ADD_HELP);
  cmd->add_option("CONTENT", args->content)->required();
  cmd->add_option("-n,--name", args->name, "Short name for the memory")->required();
  cmd->add_option("-c,--category", args->category, "Memory category (default: project)")
      ->check(cli::choice(category_choices()));
  cmd->add_option("--description", args->description, "Optional one-line summary shown in the memory index");
  // One value per -t, taken as typed: the parser would otherwise read "[a,b]" as a
  // list and drop the brackets of a tag such as "[edge]".
  cmd->add_option("-t,--tag", args->tags, "Freeform tag (repeatable)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--key", args->key, "Stable key (derived from name if omitted)");
  cmd->add_flag("--local", args->local, "Force a write to your personal (local) context, even if signed in.");
  add_scope_options(*cmd, args->scope, args->team_id, args->system_id,
                    "Ownership scope. auto uses project when connected, personal otherwise.", true);
  cmd->add_flag("--force", args->force, "Update an existing owned memory with the same key.");
  cmd->add_flag("--json", args->as_json,
                "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"...\", "
                "\"item\": {...}}}.");
  cmd->callback([args] { add(*args); });
}

void declare_archive_state(CLI::App& group, const char* name, const char* help, bool archived) {
  auto args = std::make_shared<ArchiveArgs>();
  CLI::App* cmd = group.add_subcommand(name, help);
  cmd->add_option("KEY", args->key)->required();
  add_scope_options(*cmd, args->scope, args->team_id, args->system_id, "", false);
  const std::string json_help = std::string("Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", ") +
                                "\"operation\": \"" + (archived ? "archived" : "restored") + "\", \"item\": {...}}}.";
  cmd->add_flag("--json", args->as_json, json_help);
  cmd->callback([args, archived] { change_archive_state(*args, archived); });
}

// The memory view as plain text, diagnostics first: what the MCP tool answers.
std::string memory_view_text(const std::optional<std::string>& key) {
  std::ostringstream out, notes;
  {
    display::Console plain({.out = &out, .err = &notes, .terminal = false, .no_color = true});
    ShowArgs args;
    args.key = key;
    // A key no memory answers to is still an answer for the agent: the text says so.
    try {
      show(args, plain, notes);
    } catch (const cli::Exit&) {
    }
  }
  return notes.str() + out.str();
}

}  // namespace

std::string display_scope(std::string_view source) {
  if (source == "cache" || source == "api" || source == "merged") return "project";
  return std::string(source);
}

MemoryItem contract_memory(const Json& memory, const std::string& default_scope, const Json& default_scope_id) {
  Json pm = services::public_memory(memory, {.default_scope = default_scope, .default_scope_id = default_scope_id});
  const Json& scope_value = member(pm, "scope");
  const std::string owning_scope = scope_value.is_string() ? scope_value.get<std::string>() : core::py_str(scope_value);
  Json scope_id = member(pm, "scopeId");
  // A scope id of another kind (a damaged row) cannot be a contract id.
  if (!scope_id.is_null() && !scope_id.is_string() && !scope_id.is_number_integer()) scope_id = nullptr;
  pm.erase("scope");
  pm.erase("scopeId");
  const Json& key_value = member(pm, "key");
  const std::string key = key_value.is_null() ? "" : key_value.is_string() ? key_value.get<std::string>() : core::py_str(key_value);
  const Json& own_id = member(memory, "id");
  const std::string id = is_set(own_id) ? core::py_str(own_id) : owning_scope + ":memory:" + key;
  Record::Args values = {{"id", id}, {"owningScope", owning_scope}, {"scopeId", scope_id}};
  for (auto& [name, value] : pm.items()) values.emplace_back(name, value);
  return MemoryItem(std::move(values));
}

void show(const ShowArgs& args, display::Console& console, std::ostream& diag_out) {
  const Origin origin = resolve_origin(args);
  if (origin.scope == "auto" && args.status == "archived")
    throw cli::UsageError("--status archived requires an explicit --scope");
  if (args.owned && origin.scope != "auto" && origin.scope != "project")
    throw cli::UsageError("--owned is only valid for project scope");

  Listing listing = gather(args, origin, diag_out);
  const bool key_found = resolve_listing_key(listing, diag_out);
  const std::string default_display_scope = display_scope(listing.source);
  if (args.as_json) {
    emit_listing(listing, default_display_scope, origin.target_scope_id);
    if (!key_found) throw cli::Exit{1};
    return;
  }
  if (!key_found) {
    print_index(console, listing, default_display_scope, diag_out);
    throw cli::Exit{1};
  }
  if (listing.key && !listing.key->empty() && listing.memories.size() == 1) {
    const Json& row = listing.memories[0];
    const Json& own_scope = member(row, "scope");
    print_full(console, row, is_set(own_scope) ? core::py_str(own_scope) : default_display_scope);
    return;
  }
  print_index(console, listing, default_display_scope, diag_out);
}

}  // namespace memory_views

void register_memory(CLI::App& root) {
  using namespace memory_views;
  CLI::App* group = cli::add_group(root, "memory", GROUP_HELP);
  auto show_args = std::make_shared<ShowArgs>();
  // A bare `trelbo memory` is `trelbo memory show` with every default.
  cli::run_default_when_bare(*group, [] { show(ShowArgs{}, display::console(), std::cerr); });
  declare_show(*group, show_args);
  declare_add(*group, "add");
  declare_add(*group, "save");
  declare_archive_state(*group, "archive", "Archive a memory. Hosted scopes require owner/admin authority.", true);
  declare_archive_state(*group, "restore", "Restore an archived memory. Hosted scopes require owner/admin authority.",
                        false);
}

void register_mcp_memory_tool() {
  mcp_server::mcp().set_handler("get_memories", [](const core::Json& arguments) {
    std::optional<std::string> key;
    const core::Json& given = core::member(arguments, "key");
    if (given.is_string() && !given.get<std::string>().empty()) key = given.get<std::string>();
    return mcp_server::ToolResult{memory_views::memory_view_text(key)};
  });
}

}  // namespace trelbo::commands
