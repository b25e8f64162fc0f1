#include "commands/context_views.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "core/json_member.hpp"
#include "commands/cockpit_contract.hpp"
#include "config/personal_layer.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/markup.hpp"
#include "mcp_server/server.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_domain.hpp"
#include "services/context_store.hpp"
#include "services/memory_domain.hpp"
#include "services/shared.hpp"

#include <iostream>
#include <memory>
#include <set>

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* STATUS_HELP =
    "Show whether this session is signed in and linked, plus personal counts.\n"
    "\n"
    "Personal context (`~/.trelbo/user/`) always applies. Connected = signed in with a linked project on top of "
    "it; offline reads fall back to personal.";

using core::member;

void print_line(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

// --- status -------------------------------------------------------------------------------

// When the platform last answered, from what earlier runs kept (no request here):
// the last full refresh of the repository's cache, else the import of personal
// context. Answering while that refresh is not stale; an import is not judged.
Json platform_answer(const services::ContextMode& context, bool imported) {
  if (context.repo_root) {
    const Json config = config::load_local_config(*context.repo_root);
    const Json& last = member(member(config, "cache"), "last_synced");
    if (last.is_string() && !last.get_ref<const std::string&>().empty()) {
      return {{"last_answer", last}, {"answering", services::context_store::is_cache_stale(config) == false}};
    }
  }
  const Json meta = config::read_meta();
  const Json& imported_at = member(meta, "imported_at");
  if (imported && imported_at.is_string()) return {{"last_answer", imported_at}, {"answering", true}};
  return Json::object();
}

// The mode line: connected only where the platform answered, and since when.
std::string mode_line(const Json& data) {
  const std::string mode = data["mode"].get<std::string>();
  const Json& connected = member(data, "connected");
  if (mode != "connected" || !connected.is_object()) return "mode: " + mode;
  const Json& last = member(connected, "last_answer");
  if (!last.is_string()) return "mode: signed in; the platform has not answered yet \u2014 run `trelbo sync`";
  const std::string at = last.get<std::string>();
  if (member(connected, "answering") == true) return "mode: connected (the platform last answered " + at + ")";
  return "mode: signed in; no answer from the platform since " + at + " \u2014 run `trelbo sync`";
}

ContextStatusData status_record() {
  const Json counts = config::personal_counts();
  const services::ContextMode context = services::resolve_context_mode();
  std::string mode = context.mode;
  // Imported personal context counts as connected while a key is stored.
  bool imported = false;
  if (mode == "local" && member(config::read_meta(), "mode") == "connected") {
    const services::ApiContext api = services::resolve_api_context(context.repo_root);
    imported = api.api_key && !api.api_key->empty();
    if (imported) mode = "connected";
  }
  Json connected = nullptr;
  if (mode == "connected") connected = ConnectedInfo::from_map(platform_answer(context, imported)).to_map();
  return ContextStatusData::from_map(
      {{"mode", mode}, {"personal_counts", PersonalCounts::from_map(counts).to_map()}, {"connected", connected}});
}

void status(bool as_json) {
  const ContextStatusData record = status_record();
  if (as_json) {
    emit(record);
    return;
  }
  const Json data = record.to_map();
  const Json& counts = data["personal_counts"];
  print_line(mode_line(data));
  print_line("personal: " + core::py_str(counts["rules"]) + " rules \u00b7 " + core::py_str(counts["memories"]) +
             " memories \u00b7 " + core::py_str(counts["skills"]) + " skills");
}

// --- import-personal ----------------------------------------------------------------------

struct Scope {
  std::string api_key;
  std::string api_url;
};

// Every call goes to the user's own team: scope "team" with no scope id.
Json rows_of(const Json& answer, const char* key) {
  if (answer.is_object()) {
    const Json& rows = member(answer, key);
    return rows.is_array() ? rows : Json::array();
  }
  return answer.is_array() ? answer : Json::array();
}

std::pair<std::string, std::string> rule_key(const Json& row, bool type_fallback) {
  Json type = member(row, "ruleType");
  if (type_fallback && !core::py_truthy(type)) type = member(row, "type");
  const Json& name = member(row, "name");
  return {core::py_str(type), core::py_lower(core::py_strip(row.is_object() && row.contains("name") ? core::py_str(name) : ""))};
}

std::string skill_key(const Json& row, bool slug_first) {
  const Json& slug = member(row, "slug");
  std::string key = slug_first && core::py_truthy(slug) ? core::py_str(slug) : "";
  if (key.empty()) {
    const Json& type = member(row, "contextType");
    key = type.is_null() ? "" : core::py_str(type);
    if (core::starts_with(key, "skill:")) key = key.substr(6);
  }
  return key;
}

Json rule_payload(const Json& row) {
  Json payload = Json::object();
  for (const char* key : {"ruleType", "name", "description", "rationale", "status", "commandPattern", "enforcement",
                          "appliesAt", "applicableFilePatterns", "checkType"}) {
    if (const Json& value = member(row, key); !value.is_null()) payload[key] = value;
  }
  return payload;
}

Json skill_payload(const Json& row, const std::string& slug) {
  const Json& metadata = core::py_truthy(member(row, "metadata")) ? member(row, "metadata") : Json::object();
  const Json& name = member(metadata, "name");
  const Json& description = member(metadata, "description");
  Json payload = {{"slug", slug},
                  {"name", core::py_truthy(name) ? name : Json(slug)},
                  {"description", core::py_truthy(description) ? description : Json("")},
                  {"content", member(row, "content").is_null() ? Json("") : member(row, "content")}};
  // These travel only as the skill file wrote them: the loader's default category is
  // no category of the skill's own.
  const Json front_matter = config::personal_skill_front_matter(slug);
  for (const char* key : {"category", "personas", "triggers"}) {
    if (const Json& value = member(front_matter, key); !value.is_null()) payload[key] = value;
  }
  return payload;
}

void print_import_result(bool as_json, const std::string& operation, const Json& item) {
  if (as_json) {
    emit(ContextMutationData::from_map({{"primitive", "personal-context"}, {"operation", operation}, {"item", item}}));
    return;
  }
  if (operation == "skipped") {
    print_line("Personal context was already imported.");
    return;
  }
  print_line("Imported personal context: " + core::py_str(item["rules"]) + " rules, " +
             core::py_str(item["memories"]) + " memories, " + core::py_str(item["skills"]) + " skills");
}

void import_personal(bool as_json) {
  const Json meta = config::read_meta();
  if (const Json& imported_at = member(meta, "imported_at"); core::py_truthy(imported_at)) {
    print_import_result(as_json, "skipped",
                        {{"status", "already-imported"}, {"imported_at", imported_at}, {"rules", 0}, {"memories", 0},
                         {"skills", 0}});
    return;
  }
  const services::ContextTarget target = services::resolve_context_target("team");
  const std::string key = target.api_key.value_or("");
  const std::string& url = target.api_url;
  const std::optional<protocol::PlatformId> team;

  // What the team holds already is left out, so a run that stopped half way can be
  // run again.
  const Json remote_rules = rows_of(protocol::fetch_scoped_rules("team", team, key, url), "rules");
  const Json remote_memories = rows_of(protocol::fetch_scoped_memories_with_facets("team", team, key, url), "memories");
  const Json remote_skills = rows_of(protocol::fetch_scoped_skills("team", team, key, url), "skills");
  std::set<std::pair<std::string, std::string>> rule_ids;
  for (const Json& row : remote_rules) rule_ids.insert(rule_key(row, true));
  std::set<std::string> memory_ids;
  for (const Json& row : remote_memories) memory_ids.insert(services::memory_key(row));
  std::set<std::string> skill_ids;
  for (const Json& row : remote_skills) skill_ids.insert(skill_key(row, true));

  long long rules = 0;
  long long memories = 0;
  long long skills = 0;
  for (const Json& row : config::personal_rules_as_list()) {
    const Json status = row.contains("status") ? row["status"] : Json("active");
    if (status != "active" || rule_ids.contains(rule_key(row, false))) continue;
    protocol::write_scoped_rule("team", team, key, url, rule_payload(row));
    ++rules;
  }
  for (const Json& row : config::load_personal_memories()) {
    const std::string memory = services::memory_key(row);
    if (memory_ids.contains(memory)) continue;
    const Json& metadata = member(row, "metadata");
    protocol::upload_scoped_memory("team", team, key, url,
                                   {{"key", memory},
                                    {"content", member(row, "content").is_null() ? Json("") : member(row, "content")},
                                    {"metadata", metadata.is_null() ? Json::object() : metadata}});
    ++memories;
  }
  for (const Json& row : config::load_personal_skills()) {
    const std::string slug = skill_key(row, false);
    if (skill_ids.contains(slug)) continue;
    protocol::write_scoped_skill("team", team, key, url, skill_payload(row, slug));
    ++skills;
  }
  const std::string imported_at = core::isoformat_utc(core::now());
  config::write_meta("connected", imported_at);
  print_import_result(as_json, "imported",
                      {{"status", "imported"}, {"imported_at", imported_at}, {"rules", rules}, {"memories", memories},
                       {"skills", skills}});
}

// The cached project context an agent starts from, after the status lines.
std::string cached_context_text(const std::optional<fs::path>& root) {
  std::string text;
  if (!root) return text;
  for (const char* name : {"system-context.md", "architecture.txt"}) {
    const std::optional<std::string> content = core::read_file(paths::resolve(*root, name));
    if (content && !core::py_strip(*content).empty()) {
      text += "\n\n" + display::markup_to_plain(core::strip_control(*content));
    }
  }
  return text;
}

}  // namespace

Json context_status_data() { return status_record().to_map(); }

void register_mcp_context_tool() {
  mcp_server::mcp().set_handler("get_context", [](const Json&) {
    const Json data = context_status_data();
    const Json& counts = data["personal_counts"];
    std::string text = "mode: " + data["mode"].get<std::string>() + "\npersonal: " + core::py_str(counts["rules"]) +
                       " rules \u00b7 " + core::py_str(counts["memories"]) + " memories \u00b7 " +
                       core::py_str(counts["skills"]) + " skills";
    text += cached_context_text(core::find_repo_root());
    return mcp_server::ToolResult{text};
  });
}

void register_context(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "context", "Context mode (local vs connected) and personal counts.");
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  auto status_json = std::make_shared<bool>(false);
  CLI::App* status_cmd = group->add_subcommand("status", STATUS_HELP);
  status_cmd->add_flag("--json", *status_json, "Machine-readable JSON for the desktop app / piping.");
  status_cmd->callback([status_json] { status(*status_json); });

  auto import_json = std::make_shared<bool>(false);
  CLI::App* import_cmd = group->add_subcommand(
      "import-personal", "Import active local personal context into the authenticated personal team once.");
  import_cmd->add_flag("--json", *import_json);
  import_cmd->callback([import_json] { import_personal(*import_json); });
}

}  // namespace trelbo::commands
