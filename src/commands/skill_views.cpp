/*
 * Lists, shows and adds skills, the texts kept in the personal tree, in a repository's cache or on
 * the platform. For a listing, records are gathered from the chosen scope, narrowed by category
 * and persona, turned into one uniform shape by public_skill, and then printed as JSON, a list or
 * a detail view. For an addition, the text is read and checked first, then the resolved target
 * decides between a personal file and a platform request, and the outcome passes through the same
 * public_skill. The text builders return markup, so values taken from records are escaped before
 * they are joined into it.
 */
#include "commands/skill_views.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "config/local_config.hpp"
#include "config/personal_layer.hpp"
#include "core/fs.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/markup.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_domain.hpp"
#include "services/context_merge.hpp"
#include "services/shared.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace trelbo::commands {
namespace skill_views {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::member;
using core::escape_markup;

constexpr const char* GROUP_HELP =
    "View and manage project skills.\n"
    "\n"
    "Examples:\n"
    "    trelbo skills show                     # List all skills\n"
    "    trelbo skills show -c context          # Filter by category\n"
    "    trelbo skills show -p feature-developer # Filter by persona\n"
    "    trelbo skills show spec                # Show detail for a single skill";

constexpr const char* SHOW_HELP =
    "Display project skills. Optionally filter by category or persona, or show a single skill by slug.";

constexpr const char* ADD_HELP =
    "Add a skill from a file (or - for stdin).\n"
    "\n"
    "Signed into a project \u2192 the skill is created on the platform. Otherwise (or\n"
    "with --local) it's written to your personal (local) context and picked up by\n"
    "every agent in any workspace.\n"
    "\n"
    "Example:\n"
    "    trelbo skills add ./debug-flow.md -n \"Debug flow\"\n"
    "    cat SKILL.md | trelbo skills add - -n \"Release checklist\"";

// Shown by add_personal only when the target fell back to local, not when the caller asked for the
// personal scope.
constexpr const char* FALLBACK_WARNING =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";

core::Logger logger() { return core::get_logger("skill_views"); }

// Follows Python truthiness: null, false, zero, an empty string and an empty container all count
// as not set, so such a field falls through to the next source or default.
bool is_set(const Json& value) { return core::py_truthy(value); }

// Cuts the six characters of the prefix, once: "skill:debug-flow" becomes "debug-flow", while a
// text without the prefix comes back as it is.
std::string without_skill_prefix(const std::string& text) {
  return core::starts_with(text, "skill:") ? text.substr(6) : text;
}

// A skill's metadata mapping; anything else is an empty one.
Json metadata_of(const Json& skill) {
  const Json& meta = member(skill, "metadata");
  return meta.is_object() ? meta : Json::object();
}

// The provenance scope: the record's `source` when set, else the metadata's `scope`.
Json provenance(const Json& skill) {
  // A set `source` wins even when the metadata names another scope. The result is returned by
  // value, so it does not depend on the temporary metadata map of the last line.
  const Json& source = member(skill, "source");
  if (is_set(source)) return source;
  return member(metadata_of(skill), "scope");
}

// Accepts both a list and a single value, so personas written as one plain word still display. An
// unset value gives an empty list.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const Json& item : value) out.push_back(text_or(item));
  } else if (is_set(value)) {
    out.push_back(text_or(value));
  }
  return out;
}

// --- The repository's skill cache ----------------------------------------------------------

std::optional<Json> skill_row(const fs::path& file) {
  // A file that cannot be read or decoded costs only its own row: the caller skips nullopt and
  // goes on with the next file. The encoding is checked before the text is split, so only valid
  // UTF-8 reaches the JSON row.
  const std::optional<std::string> raw = core::read_file(file);
  if (!raw) {
    logger().warning("trelbo: skipping cached skill " + file.filename().string() + ": it cannot be read");
    return std::nullopt;
  }
  if (!core::is_valid_utf8(*raw)) {
    logger().warning("trelbo: skipping cached skill " + file.filename().string() + ": it is not UTF-8 text");
    return std::nullopt;
  }
  // The personal tree's splitter closes the front matter only at a line that is
  // "---", so a value holding "---" never cuts the metadata short.
  const config::FrontMatter split = config::split_front_matter(core::universal_newlines(*raw));
  // Unusable front matter leaves the whole text as the body, so the skill still shows.
  if (split.problem) logger().warning("trelbo: cached skill " + file.filename().string() + ": " + *split.problem);
  Json row = Json::object();
  // The slug comes from the file name, not from the front matter: debug-flow.md gives
  // "skill:debug-flow".
  row["contextType"] = "skill:" + file.stem().string();
  row["content"] = split.body;
  row["metadata"] = split.metadata;
  row["enabled"] = true;
  // When the front matter has no scope this stays unset, and public_skill then files the skill
  // under the listing's default scope.
  row["source"] = member(split.metadata, "scope");
  return row;
}

// The legacy cache file's skill objects, or nullopt when it is missing, unreadable,
// not JSON (a byte-order mark counts as not JSON) or not a list.
std::optional<Json> read_legacy_skills(const fs::path& file) {
  if (!core::is_file(file)) return std::nullopt;
  const std::optional<std::string> raw = core::read_file(file);
  if (!raw) return std::nullopt;
  const std::optional<Json> decoded = core::try_loads(*raw);
  if (!decoded || !decoded->is_array()) return std::nullopt;
  // List items that are not objects are dropped. A list that ends up empty is still returned as an
  // empty array, which automatic_listing takes as a cache hit and so does not ask the platform.
  Json rows = Json::array();
  for (const Json& item : *decoded) {
    if (item.is_object()) rows.push_back(item);
  }
  return rows;
}

// --- Views -----------------------------------------------------------------------------------

void display_skills_list(const Json& skills) {
  // The text is read as markup, so skills_list_text must already have escaped every value taken
  // from a record.
  display::section_display("Skills", skills_list_text(skills), {.is_markdown = false, .markup = true});
}

// The metadata lines as a markup section, then the body as Markdown.
void display_skill_detail(const Json& skill) {
  display::section_display("Skill", skill_detail_text(skill), {.is_markdown = false, .markup = true});
  display::console().print();
  const std::string content = text_or(member(skill, "content"));
  if (!content.empty()) display::markdown(content);
}

// --- show ------------------------------------------------------------------------------------------

struct ShowArgs {
  // These fields are the storage the option parser writes into. An unset optional and an empty
  // string both mean no filter to the code that reads slug, category and persona.
  std::optional<std::string> slug;
  std::optional<std::string> category;
  std::optional<std::string> persona;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool local = false;
  bool as_json = false;
};

// Maps a null id to no id at all, for scopes that are named without one.
std::optional<protocol::PlatformId> platform_id(const Json& id) {
  if (id.is_null()) return std::nullopt;
  return protocol::PlatformId(id);
}

// The skill list of a platform answer: its `skills` list, or the answer itself.
Json skills_of(const Json& result) {
  // An answer of an unexpected shape gives an empty list, not an error, and items that are not
  // objects are left out, so later code can treat each row as a map.
  const Json list = result.is_object() ? member(result, "skills") : result;
  Json rows = Json::array();
  if (!list.is_array()) return rows;
  for (const Json& item : list) {
    if (item.is_object()) rows.push_back(item);
  }
  return rows;
}

// The skills with the scope and scope id that public_skill gives to records that do not name their
// own. A null id also tells show that no particular scope is known, which keeps personal skills in
// the JSON list.
struct SkillListing {
  Json skills = Json::array();
  std::string default_scope;
  Json default_scope_id = nullptr;
};

// The repository's skills when nothing is cached: the linked project's from the
// platform. Offline, the personal skills are still listed, with a warning.
Json fetch_project_skills(const fs::path& repo_root, const Json& project_id, const ShowArgs& args) {
  const services::ApiContext api = services::resolve_api_context(repo_root);
  // Without a key the result is empty and no warning is printed; the warning below is for a
  // request that was made and failed.
  if (!api.api_key || api.api_key->empty()) return Json::array();
  try {
    return skills_of(protocol::fetch_skills(protocol::PlatformId(project_id), *api.api_key, api.api_url,
                                            {.category = args.category, .persona = args.persona}));
  } catch (const protocol::TrelboApiError& error) {
    // The error text goes into a markup message, so it is escaped; a bracket in it would otherwise
    // be read as a tag.
    display::warning("project skills unavailable (" + escape_markup(error.what()) + "); showing personal skills");
    return Json::array();
  }
}

// Combines the personal skills with those of the current repository. The repository's cache is
// tried first, and the platform is asked only when there is no cache and the local config links a
// project.
SkillListing automatic_listing(const ShowArgs& args) {
  const Json personal = config::load_personal_skills();
  Json repo_skills = Json::array();
  Json project_id = nullptr;
  // Outside a repository both repo_skills and project_id keep their empty values, so the listing
  // holds personal skills alone with no scope id.
  if (const std::optional<fs::path> found = core::find_repo_root()) {
    const fs::path repo_root = core::get_repo_root();
    const Json config = config::load_local_config(repo_root);
    const Json& linked = member(config, "project_id");
    // Copied because the config it comes from ends with this block, while the id is needed for the
    // listing afterwards.
    project_id = linked;
    if (std::optional<Json> cached = read_skills_from_cache(repo_root)) {
      repo_skills = std::move(*cached);
    } else if (is_set(linked)) {
      repo_skills = fetch_project_skills(repo_root, linked, args);
    }
  }
  SkillListing listing;
  listing.skills = services::context_merge::merge_skills(personal, repo_skills);
  // The default is chosen from what the repository yielded, not from whether a project is linked:
  // with no repository skills, records that name no scope are labelled personal.
  listing.default_scope = repo_skills.empty() ? "personal" : "project";
  listing.default_scope_id = project_id;
  return listing;
}

// Serves a scope the caller named, or --local. The repository cache plays no part here, and an API
// error is not turned into a warning as in fetch_project_skills but leaves this function.
SkillListing explicit_listing(const ShowArgs& args) {
  const services::ContextTarget target = services::resolve_context_target(
      args.scope, {.local = args.local, .team_id = args.team_id, .system_id = args.system_id});
  SkillListing listing;
  if (target.scope == "personal") {
    listing.skills = config::load_personal_skills();
  } else {
    listing.skills = skills_of(protocol::fetch_scoped_skills(target.scope, platform_id(target.scope_id),
                                                             target.api_key.value_or(""), target.api_url,
                                                             {.category = args.category, .persona = args.persona}));
  }
  listing.default_scope = target.scope;
  listing.default_scope_id = target.scope_id;
  return listing;
}

// The maps that pass the category and persona filters, in order.
Json filtered(const Json& skills, const ShowArgs& args) {
  // Runs on all listings, also those the platform was asked to filter, because personal and cached
  // skills have passed no filter before. With both filters given a skill must pass both. The
  // category must be equal as a whole, and the persona must equal one entry of a list; personas of
  // another kind do not match.
  Json out = Json::array();
  for (const Json& skill : skills) {
    const Json meta = metadata_of(skill);
    if (args.category && !args.category->empty()) {
      const Json& category = member(meta, "category");
      if (!category.is_string() || category.get<std::string>() != *args.category) continue;
    }
    if (args.persona && !args.persona->empty()) {
      const Json& personas = member(meta, "personas");
      if (!personas.is_array() ||
          std::find(personas.begin(), personas.end(), Json(*args.persona)) == personas.end())
        continue;
    }
    out.push_back(skill);
  }
  return out;
}

void show(const ShowArgs& args) {
  // --local overrides the default "auto" scope, so the merged listing is used only when neither a
  // scope nor --local was given.
  SkillListing listing = args.scope == "auto" && !args.local ? automatic_listing(args) : explicit_listing(args);
  const Json skills = filtered(listing.skills.is_array() ? listing.skills : Json::array(), args);
  std::vector<SkillItem> records;
  for (const Json& skill : skills) {
    // Normalised before the slug test, since a cached row carries only a contextType:
    // "skill:debug-flow" has to become the slug "debug-flow" to match what the user types.
    SkillItem item = public_skill(skill, listing.default_scope, listing.default_scope_id);
    // The JSON list of a known scope holds that scope's skills, not the personal ones.
    if (args.as_json && !listing.default_scope_id.is_null() && item.get("owningScope") == "personal") continue;
    if (args.slug && !args.slug->empty() && item.get("slug") != *args.slug) continue;
    records.push_back(std::move(item));
  }
  if (args.as_json) {
    // A slug without a match gives an empty skills list here and no error; only the human view
    // below exits with status 1.
    emit(SkillsData({{"skills", records}}));
    return;
  }
  if (args.slug && !args.slug->empty()) {
    if (records.empty()) {
      display::error("Skill not found: " + escape_markup(*args.slug));
      display::info("Run [bold]trelbo skills show[/bold] to list available skills.");
      throw cli::Exit{1};
    }
    // If several records share the slug, the first one in listing order is shown.
    display_skill_detail(records.front().to_map());
    return;
  }
  // At this point neither of the skips above applied, as there is no JSON output and no slug, so
  // records holds one entry for each entry of skills.
  if (skills.empty()) {
    display::info("No skills found.");
    return;
  }
  Json maps = Json::array();
  for (const SkillItem& record : records) maps.push_back(record.to_map());
  display_skills_list(maps);
}

// --- add ---------------------------------------------------------------------------------------------

struct AddArgs {
  std::string source;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool force = false;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};

// Reports in the form the output mode needs and ends the command with status 1. In JSON mode the
// plain message goes to stderr with control characters removed, and an escaped copy is noted for
// the JSON side. Callers rely on it not returning: read_skill_text uses the file's content
// straight after its check.
[[noreturn]] void fail(bool as_json, const std::string& message) {
  if (as_json) {
    std::cerr << core::strip_control(message) << "\n";
    std::cerr.flush();
    display::note_json_error(escape_markup(message));
  } else {
    display::error(escape_markup(message));
  }
  throw cli::Exit{1};
}

std::string read_skill_text(const AddArgs& args) {
  std::string raw;
  if (args.source == "-") {
    // Stream buffer iterators take the bytes as they are, so leading blanks and line breaks of the
    // piped text survive.
    raw.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    const fs::path path(args.source);
    // A directory, a missing file and a file that cannot be read all end as nullopt, and so in the
    // same message.
    std::optional<std::string> read = core::is_file(path) ? core::read_file(path) : std::nullopt;
    if (!read) fail(args.as_json, "File not found: " + args.source);
    raw = std::move(*read);
  }
  if (!core::is_valid_utf8(raw)) fail(args.as_json, "Skill content is not valid UTF-8.");
  // Line ends are unified after the encoding check, so personal and platform saves receive the
  // same form of text, whichever source it came from.
  return core::universal_newlines(raw);
}

// Compares slugs without the prefix, so the argument must be a bare slug such as "debug-flow".
bool personal_skill_exists(const std::string& slug) {
  for (const Json& row : config::load_personal_skills()) {
    if (without_skill_prefix(text_or(member(row, "contextType"))) == slug) return true;
  }
  return false;
}

void emit_mutation(const std::string& operation, const SkillItem& item) {
  emit(ContextMutationData({{"primitive", "skill"}, {"operation", operation}, {"item", item.to_map()}}));
}

void add_personal(const AddArgs& args, const std::string& content, const services::ContextTarget& target) {
  // Used only to tell an update from a creation. The save gets the options as given and returns
  // the slug it really used, which is the one reported.
  const std::string candidate =
      args.slug && !args.slug->empty() ? *args.slug : config::slugify_skill_name(args.name);
  // Must be looked up before the save; afterwards the new skill itself would be found and each
  // addition would be reported as updated.
  const bool existed = personal_skill_exists(candidate);
  std::string saved_slug;
  try {
    saved_slug = config::save_personal_skill(
        {.name = args.name, .content = content, .slug = args.slug, .description = args.description, .force = args.force});
  } catch (const config::PersonalLayerError& error) {
    fail(args.as_json, error.what());
  }
  // The reported record is built from the arguments and the saved slug without reading the file
  // back. For the slug debug-flow public_skill gives it the id "personal:skill:debug-flow", a null
  // scope id and the status "active".
  Json metadata = Json::object();
  metadata["name"] = args.name;
  metadata["description"] = args.description.value_or("");
  Json raw = Json::object();
  raw["contextType"] = "skill:" + saved_slug;
  raw["content"] = content;
  raw["metadata"] = std::move(metadata);
  const SkillItem item = public_skill(raw, "personal", nullptr);
  if (target.fell_back_to_local()) {
    // In JSON mode the warning goes to stderr, so that it does not mix with a record read from
    // standard output.
    if (args.as_json) {
      std::cerr << services::no_key_message(FALLBACK_WARNING, services::LOCAL_SAVE_KEY_WITHHELD) << "\n";
    } else {
      display::warning(services::no_key_message(FALLBACK_WARNING, services::LOCAL_SAVE_KEY_WITHHELD));
    }
  }
  if (args.as_json) {
    emit_mutation(existed ? "updated" : "created", item);
    return;
  }
  display::success("Skill saved: " + escape_markup(args.name) + " [dim](" + escape_markup(saved_slug) + ")[/dim]");
  const fs::path file = config::skills_dir() / saved_slug / "SKILL.md";
  display::console().print("  [dim]saved to your personal (local) context \u2014 " + escape_markup(file.string()) + "[/dim]");
}

// Creates the skill in the resolved project, team or other non-personal scope. Unlike add_personal
// it derives no slug itself: when none is given the field is left out of the request.
void add_hosted(const AddArgs& args, const std::string& content, const services::ContextTarget& target) {
  Json skill_data = Json::object();
  skill_data["name"] = args.name;
  skill_data["content"] = content;
  // Empty options are treated like absent ones, so the request never carries an empty slug or
  // description; force is sent only when it is on.
  if (args.slug && !args.slug->empty()) skill_data["slug"] = *args.slug;
  if (args.description && !args.description->empty()) skill_data["description"] = *args.description;
  if (args.force) skill_data["force"] = true;
  if (!args.as_json) display::info("Creating skill: " + escape_markup(args.name));
  Json result;
  try {
    result = protocol::write_scoped_skill(target.scope, platform_id(target.scope_id), target.api_key.value_or(""),
                                          target.api_url, skill_data);
  } catch (const protocol::TrelboApiError& error) {
    fail(args.as_json, std::string("Failed to create skill: ") + error.what());
  }
  // The target's scope and id fill in for an answer that does not name its own.
  const SkillItem item = public_skill(result, target.scope, target.scope_id);
  if (args.as_json) {
    const Json& operation = member(result, "operation");
    // An answer that names no operation is reported as "created".
    emit_mutation(operation.is_null() ? "created" : text_or(operation), item);
    return;
  }
  display::success("Skill created: " + escape_markup(args.name));
  display::console().print("  [dim]trelbo sync to update your local cache[/dim]");
}

void add(const AddArgs& args) {
  // The content is read and checked before the target is resolved, so a missing, badly encoded or
  // blank text fails before anything is looked up or written.
  const std::string content = read_skill_text(args);
  // Stripping serves only this test: text of nothing but whitespace is refused, while accepted
  // content is passed on with its outer blanks.
  if (core::py_strip(content).empty()) fail(args.as_json, "Skill content is empty.");
  const services::ContextTarget target = services::resolve_context_target(
      args.scope, {.local = args.local, .team_id = args.team_id, .system_id = args.system_id});
  if (target.scope == "personal") {
    add_personal(args, content, target);
  } else {
    add_hosted(args, content, target);
  }
}

// --- Declarations -----------------------------------------------------------------------------------

std::vector<std::string> scope_choices() {
  return {services::CONTEXT_DOMAINS.begin(), services::CONTEXT_DOMAINS.end()};
}

// The options keep references to these three variables and write to them during the parse, so they
// must outlive this call. Both callers pass fields of a shared argument block.
void add_scope_options(CLI::App& command, std::string& scope, std::optional<long long>& team_id,
                       std::optional<long long>& system_id) {
  command.add_option("--scope", scope)->check(cli::choice(scope_choices()))->capture_default_str();
  command.add_option("--team-id", team_id)->check(cli::integer())->type_name("INTEGER");
  command.add_option("--system-id", system_id)->check(cli::integer())->type_name("INTEGER");
}

void declare_show(CLI::App& group) {
  // Shared ownership keeps the block alive after this function returns: the options write into it
  // by reference while parsing, and the callback's copy of the pointer holds it until the command
  // has run.
  auto args = std::make_shared<ShowArgs>();
  CLI::App* cmd = group.add_subcommand("show", SHOW_HELP);
  cmd->add_option("SLUG", args->slug);
  cmd->add_option("-c,--category", args->category, "Filter by category");
  cmd->add_option("-p,--persona", args->persona, "Filter by persona");
  add_scope_options(*cmd, args->scope, args->team_id, args->system_id);
  cmd->add_flag("--local", args->local, "Alias for --scope personal.");
  cmd->add_flag("--json", args->as_json);
  cmd->callback([args] { show(*args); });
}

void declare_add(CLI::App& group) {
  // Held by the callback for the same reason as in declare_show; a local object would be gone
  // before the parser fills it.
  auto args = std::make_shared<AddArgs>();
  CLI::App* cmd = group.add_subcommand("add", ADD_HELP);
  cmd->add_option("SOURCE", args->source)->required();
  cmd->add_option("-n,--name", args->name, "Short name for the skill")->required();
  cmd->add_option("--slug", args->slug, "Stable slug (derived from name if omitted)");
  cmd->add_option("-d,--description", args->description, "One-line summary");
  cmd->add_flag("--force", args->force, "Overwrite an existing personal skill with the same slug.");
  cmd->add_flag("--local", args->local, "Force a write to your personal (local) context, even if signed in.");
  add_scope_options(*cmd, args->scope, args->team_id, args->system_id);
  cmd->add_flag("--json", args->as_json);
  cmd->callback([args] { add(*args); });
}

}  // namespace

std::optional<Json> read_skills_from_cache(const fs::path& repo_root) {
  const fs::path dir = paths::skills_dir(repo_root);
  // An existing directory decides alone. If it yields no usable row the result is nullopt, which
  // lets the caller turn to the platform, and the legacy file is not consulted; that is read only
  // when the directory is absent.
  if (core::is_dir(dir)) {
    Json rows = Json::array();
    for (const fs::path& file : core::files_with_suffix(dir, ".md")) {
      if (std::optional<Json> row = skill_row(file)) rows.push_back(std::move(*row));
    }
    if (rows.empty()) return std::nullopt;
    return rows;
  }
  return read_legacy_skills(paths::platform_dir(repo_root) / "skills.json");
}

// Brings a cached, personal or platform record to one shape, filling gaps from the defaults. The
// raw map is const and cannot gain missing keys, so it is indexed only after a check that the key
// is there.
SkillItem public_skill(const Json& raw, const std::string& default_scope, const Json& default_scope_id) {
  const std::string context_type = is_set(member(raw, "contextType")) ? text_or(raw["contextType"]) : "";
  const std::string slug = is_set(member(raw, "slug")) ? text_or(raw["slug"]) : without_skill_prefix(context_type);
  std::string owning_scope = default_scope;
  bool own_scope = false;
  // The order matters: a set owningScope wins over source. own_scope remembers that the record
  // named its scope itself, which decides below whether the result gets a source field.
  for (const char* name : {"owningScope", "source"}) {
    if (is_set(member(raw, name))) {
      owning_scope = text_or(raw[name]);
      own_scope = true;
      break;
    }
  }
  Json scope_id = nullptr;
  // Tests for the key and not for a set value: a record that states a null scopeId keeps null and
  // does not receive the default.
  if (raw.is_object() && raw.contains("scopeId")) {
    const Json& given = raw["scopeId"];
    // A scope id of another kind (a damaged cache or answer) cannot be a contract id.
    if (given.is_string() || given.is_number_integer()) scope_id = given;
  } else if (owning_scope == default_scope) {
    // The default id belongs to the default scope only. In a project listing with id 42, a record
    // without a scope gets 42, while one whose source is "personal" keeps null.
    scope_id = default_scope_id;
  }
  // Only a real false disables a skill; a missing field or a value of another type counts as
  // enabled.
  const bool enabled = !member(raw, "enabled").is_boolean() || raw["enabled"].get<bool>();
  const std::string status =
      is_set(member(raw, "status")) ? text_or(raw["status"]) : (enabled ? "active" : "disabled");
  // The made-up id joins scope and slug, as in "project:skill:debug-flow", so equal slugs in
  // different scopes keep different ids.
  const std::string id = is_set(member(raw, "id")) ? text_or(raw["id"]) : owning_scope + ":skill:" + slug;
  const std::string content = is_set(member(raw, "content")) ? text_or(raw["content"]) : "";
  Record::Args values = {{"id", id},
                         {"owningScope", owning_scope},
                         {"scopeId", scope_id},
                         {"status", status},
                         {"metadata", metadata_of(raw)},
                         {"slug", slug},
                         {"content", content},
                         {"enabled", enabled},
                         {"contextType", "skill:" + slug}};
  // Left out when the scope was merely assumed, so the list shows no badge for it unless the
  // metadata names a scope, which provenance reads next.
  if (own_scope) values.emplace_back("source", owning_scope);
  return SkillItem(std::move(values));
}

// Returns finished markup with a leading space, ready to append to a line. The displayed word can
// differ from the stored one, as "project" shows as "custom", and other values give no badge.
std::string source_badge(const Json& source) {
  if (!source.is_string()) return "";
  const std::string value = source.get<std::string>();
  if (value == "platform") return " [dim](trelbo)[/dim]";
  if (value == "system") return " [dim](system)[/dim]";
  if (value == "project") return " [dim](custom)[/dim]";
  if (value == "personal") return " [dim](personal)[/dim]";
  return "";
}

// Unlike source_badge it passes unfamiliar values through as plain text, so the caller has to
// escape the result. An empty value reads "unknown".
std::string source_label(const Json& source) {
  const std::string value = text_or(source);
  if (value == "platform") return "trelbo";
  if (value == "project") return "custom";
  return value.empty() ? "unknown" : value;
}

// Builds one line per skill. A skill named "Debug flow" with category "context", source "project"
// and persona "reviewer" renders as the name, then (context), then (custom), then an arrow and
// reviewer; parts without a value are left out.
std::string skills_list_text(const Json& skills) {
  std::vector<std::string> lines;
  for (const Json& skill : skills) {
    const Json meta = metadata_of(skill);
    const std::string name = meta.contains("name")                                ? text_or(meta["name"])
                             : skill.is_object() && skill.contains("contextType") ? text_or(skill["contextType"])
                                                                                  : "?";
    const std::string category = text_or(member(meta, "category"));
    const std::vector<std::string> personas = text_list(member(meta, "personas"));
    // A missing field counts as enabled, but a present one is judged by truthiness, so null or
    // zero marks the skill as disabled.
    const bool enabled = !skill.is_object() || !skill.contains("enabled") || is_set(skill["enabled"]);
    std::string line = "  [bold]" + escape_markup(name) + "[/bold]";
    if (!category.empty()) line += " [dim](" + escape_markup(category) + ")[/dim]";
    line += source_badge(provenance(skill));
    if (!personas.empty()) line += " [dim]\u2192 " + escape_markup(core::join(personas, ", ")) + "[/dim]";
    // The mark's bracket is escaped so it shows instead of reading as a tag.
    if (!enabled) line += " [dim]\\[disabled][/dim]";
    lines.push_back(std::move(line));
  }
  return core::join(lines, "\n");
}

// Builds the heading and metadata lines only; display_skill_detail prints the body separately as
// Markdown. Lines for source, category and personas appear only when they have a value.
std::string skill_detail_text(const Json& skill) {
  const Json meta = metadata_of(skill);
  const std::string name = meta.contains("name")                                ? text_or(meta["name"])
                           : skill.is_object() && skill.contains("contextType") ? text_or(skill["contextType"])
                                                                                : "Unknown";
  std::vector<std::string> lines = {"[bold]" + escape_markup(name) + "[/bold]"};
  const Json scope = provenance(skill);
  if (is_set(scope)) lines.push_back("  [dim]source:[/dim] " + escape_markup(source_label(scope)));
  const std::string category = text_or(member(meta, "category"));
  if (!category.empty()) lines.push_back("  [dim]category:[/dim] " + escape_markup(category));
  const std::vector<std::string> personas = text_list(member(meta, "personas"));
  if (!personas.empty()) lines.push_back("  [dim]personas:[/dim] " + escape_markup(core::join(personas, ", ")));
  const Json& enabled = member(skill, "enabled");
  // The status line depends on the field not being null, not on its truth, so a disabled skill
  // gets its line too.
  if (!enabled.is_null()) lines.push_back(std::string("  [dim]status:[/dim] ") + (is_set(enabled) ? "enabled" : "disabled"));
  return core::join(lines, "\n");
}

}  // namespace skill_views

// Only declares the commands. Their work runs later from the callbacks, during the parse of the
// command line, so the cli::Exit thrown by show or fail travels out through the parser.
void register_skills(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "skills", skill_views::GROUP_HELP);
  // A bare `trelbo skills` shows the group's help and runs nothing.
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });
  skill_views::declare_show(*group);
  skill_views::declare_add(*group);
}

}  // namespace trelbo::commands
