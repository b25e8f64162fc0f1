#include "commands/sync.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>

#include "agents/registry.hpp"
#include "commands/attest.hpp"
#include "commands/display_helpers.hpp"
#include "cli.hpp"
#include "commands/hook_payloads.hpp"
#include "commands/spec_views.hpp"
#include "commands/spend_report.hpp"
#include "config/local_config.hpp"
#include "config/personal_layer.hpp"
#include "config/settings.hpp"
#include "core/change_slug.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "services/gate_integrity.hpp"
#include "services/guardrails.hpp"
#include "services/health_checks.hpp"
#include "hooks/agent_briefing.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/commit_gate.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_wiring.hpp"
#include "services/log_tally.hpp"
#include "services/session_setting.hpp"
#include "services/shared.hpp"
#include "services/spec_stubs.hpp"
#include "services/commit_matching.hpp"
#include "services/sync_core.hpp"
#include "services/sync_refresh.hpp"
#include "services/sync_state.hpp"
#include "services/sync_upload.hpp"
#include "services/workspace_seeding.hpp"
#include "tools/git_ops.hpp"
#include "utils/sidecar_lock.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
using display::console;
using core::escape_markup;

constexpr const char* SYNC_HELP =
    "Upload pending attestations to trelbo cloud.\n"
    "\n"
    "Reads the local .trelbo/.platform/log.jsonl file and uploads any entries\n"
    "that haven't been sent yet.\n"
    "\n"
    "Examples:\n"
    "    trelbo sync                  # Upload pending attestations\n"
    "    trelbo sync --session-start  # Print cached session context (offline, no network)\n"
    "    trelbo sync --record-commit unattested  # Record a commit that carried no attestation (offline)\n"
    "    trelbo sync --dir . --agent claude-code  # Seed a local workspace (no account)";

constexpr const char* CATCH_UP_LABEL = "commit catch-up at session start";
constexpr const char* EM_DASH = "\u2014";

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.commands.sync");
  return log;
}

const Json* config_value(const Json& config, std::string_view key) {
  return config.is_object() ? core::find(config, key) : nullptr;
}

bool truthy(const Json* value) { return value != nullptr && core::py_truthy(*value); }

Json project_id_of(const Json& config) {
  const Json* value = config_value(config, "project_id");
  return value != nullptr ? *value : Json(nullptr);
}

// A path for the console: its text, escaped.
std::string shown(const fs::path& path) { return escape_markup(path.string()); }

// --- Session start ---------------------------------------------------------------------

// What an agent sees when the summary cannot be built: still one payload, telling it
// the cache needs a sync.
constexpr const char* MINIMAL_SUMMARY =
    "trelbo session context loaded\n  cache: incomplete \u2014 run 'trelbo sync' to refresh";

std::optional<std::string> active_agent_name() {
  try {
    if (agents::AdapterPtr adapter = agents::detect_active_agent()) return adapter->name();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The offline summary as Claude Code's SessionStart payload: one ASCII line with ", "
// and ": ". A summary that cannot be built (a broken cache) gives the minimal one, so
// a session start never fails.
// Below, beside the other words on git's hooks.
std::optional<services::HooksGap> hooks_gap_of(const fs::path& repo_root);
// What the gate's own check finds, as lines for a person; without git's wiring when
// the hooks' gap was said already.
std::vector<std::string> gate_lines(const fs::path& repo_root, bool gap_told);
std::pair<std::string, std::string> gap_text(const fs::path& repo_root, const services::HooksGap& gap);
void warn_if_gate_lost(const fs::path& repo_root);

void print_session_summary(const fs::path& repo_root, const Json& project_id) {
  std::string summary;
  try {
    summary = services::generate_session_summary(paths::platform_dir(repo_root), project_id, active_agent_name());
  } catch (const std::exception& error) {
    logger().debug(std::string("session summary failed: ") + utils::error_kind_name(error));
    summary = MINIMAL_SUMMARY;
  }
  const std::optional<services::HooksGap> gap = hooks_gap_of(repo_root);
  if (gap) {
    const auto [problem, fix] = gap_text(repo_root, *gap);
    summary += "\n  git hooks: " + problem + " \u2014 run '" + fix + "'";
  }
  if (const std::optional<services::ExportedOffSwitch> off = services::exported_off_switch(repo_root))
    summary += "\n  git hooks: " + off->reason + " is exported in this session, so every commit skips trelbo's check "
               "\u2014 unset " + off->name;
  for (const std::string& line : gate_lines(repo_root, gap.has_value())) summary += "\n  gate: " + line;
  write_hook_payload(render_hook_context("claude-code", "SessionStart", summary), std::cout);
}

// The walk records nothing where trelbo is not set up: no process is started for it.
void spawn_catch_up(const fs::path& repo_root) {
  if (config::local_config_exists(repo_root)) services::start_catch_up_detached(repo_root);
}

// Housekeeping of the agent's rows, then the detached walk and the payload. Nothing
// else reaches standard output, and nothing here fails the session start.
void session_start_road(const fs::path& repo_root, const Json& config) {
  try {
    services::cleanup_entire(repo_root);
  } catch (const std::exception&) {
  }
  try {
    services::sweep_retired_rows(repo_root);
  } catch (const std::exception&) {
  }
  utils::soft_fail(CATCH_UP_LABEL, [&] { spawn_catch_up(repo_root); }, {.audible = false});
  print_session_summary(repo_root, project_id_of(config));
}

// --- Seeding ------------------------------------------------------------------------------

std::string agent_options_list() {
  std::vector<std::string> keys;
  for (const hooks::AgentFile& entry : hooks::AGENT_FILE_MAP) keys.emplace_back(entry.agent);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return core::join(keys, ", ");
}

fs::path seed_target(const services::SessionSetting& session) {
  return session.repo_root ? *session.repo_root : fs::current_path();
}

// True when the folder is the user configuration directory or lies below it; an
// operating-system error answers false (the guard is skipped).
bool inside_config_dir(const fs::path& target_dir, const fs::path& config_dir) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(target_dir, ec), ec);
  if (ec) return false;
  fs::path config = fs::weakly_canonical(fs::absolute(config_dir, ec), ec);
  if (ec) return false;
  auto c = config.begin();
  auto f = folder.begin();
  for (; c != config.end(); ++c, ++f) {
    if (f == folder.end() || *c != *f) return false;
  }
  return true;
}

std::vector<std::string> registered_agents(const fs::path& target_dir) {
  const Json config = config::load_local_config(target_dir);
  const Json* agents = config_value(config, "agents");
  std::vector<std::string> names;
  if (agents == nullptr || !core::py_truthy(*agents)) return names;
  if (agents->is_string()) {
    names.push_back(agents->get<std::string>());
  } else if (agents->is_array()) {
    for (const Json& item : *agents) names.push_back(item.is_string() ? item.get<std::string>() : core::py_str(item));
  }
  return names;
}

std::size_t platform_skill_count(const fs::path& target_dir) {
  std::set<std::string> kinds;
  for (const Json& record : hooks::read_platform_skills_from_npx(target_dir)) {
    const Json* kind = config_value(record, "contextType");
    if (kind != nullptr && kind->is_string()) kinds.insert(kind->get<std::string>());
  }
  return kinds.size();
}

long long count_of(const Json& counts, std::string_view key) {
  const Json* value = config_value(counts, key);
  return value != nullptr && value->is_number_integer() ? value->get<long long>() : 0;
}

// --- Change-spec delta upload ----------------------------------------------------------

std::string plural(std::size_t n) { return n == 1 ? "delta" : "deltas"; }

// The file's text when it is a regular file (not a link) that lies inside the
// repository and reads as UTF-8; CR LF and lone CR become LF. nullopt otherwise.
std::optional<std::string> read_repo_text(const fs::path& repo_root, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  std::optional<fs::path> root = core::real_path(repo_root);
  std::optional<fs::path> real = core::real_path(path);
  if (!root || !real || !core::confined_join(*root, real->lexically_relative(*root))) return std::nullopt;
  std::optional<std::string> bytes = core::read_file(path);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  return core::universal_newlines(*bytes);
}

struct DeltaTallies {
  std::vector<std::string> uploaded, unchanged, archived;
  std::vector<std::pair<std::string, std::string>> unexpected, failed;
};

void classify(const std::string& domain, const Json& response, DeltaTallies& tallies) {
  const Json* status = config_value(response, "status");
  auto status_is = [&](const char* word) { return status != nullptr && status->is_string() && *status == word; };
  if (status_is("archived")) tallies.archived.push_back(domain);
  else if (truthy(config_value(response, "skipped"))) tallies.unchanged.push_back(domain);
  else if (status_is("active") || truthy(config_value(response, "merged"))) tallies.uploaded.push_back(domain);
  else tallies.unexpected.emplace_back(domain, core::py_str(response));
}

void report_change(const std::string& slug, const DeltaTallies& tallies) {
  const std::string name = escape_markup(slug);
  const std::size_t up = tallies.uploaded.size(), same = tallies.unchanged.size(), merged = tallies.archived.size();
  const int kinds = (up > 0) + (same > 0) + (merged > 0);
  if (kinds == 0 && tallies.failed.empty() && tallies.unexpected.empty()) return;  // only stubs
  if (kinds == 1) {
    if (up > 0) display::success(name + " " + EM_DASH + " uploaded " + std::to_string(up) + " " + plural(up) + " (pending PR merge)");
    if (same > 0) display::success(name + " " + EM_DASH + " " + std::to_string(same) + " " + plural(same) + " tracked");
    if (merged > 0) display::success(name + " " + EM_DASH + " already merged (" + std::to_string(merged) + " " + plural(merged) + ")");
  } else if (kinds > 1) {
    std::vector<std::string> parts;
    if (up > 0) parts.push_back(std::to_string(up) + " uploaded");
    if (same > 0) parts.push_back(std::to_string(same) + " tracked");
    if (merged > 0) parts.push_back(std::to_string(merged) + " already merged");
    display::success(name + " " + EM_DASH + " " + core::join(parts, ", "));
  }
  for (const auto& [domain, error] : tallies.failed)
    display::warning("  " + name + "/" + escape_markup(domain) + ": upload failed " + EM_DASH + " " + escape_markup(error));
  for (const auto& [domain, response] : tallies.unexpected)
    display::warning("  " + name + "/" + escape_markup(domain) + ": unexpected response " + escape_markup(response));
}

// The `*.md` entries of the source folder, by name.
std::vector<fs::path> delta_files(const fs::path& source) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (core::ends_with(it->path().filename().string(), ".md")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

constexpr std::array<const char*, 3> COMPANIONS = {"proposal", "design", "tasks"};

void upload_change(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                   const Json& project_id, const fs::path& changes, const std::string& slug,
                   const std::optional<std::string>& branch) {
  const std::string name = escape_markup(slug);
  if (!core::is_change_slug(slug)) {
    display::warning("Referenced change spec " + escape_markup(core::py_repr(slug)) + " is not a change slug " + EM_DASH +
                     " skipping");
    return;
  }
  const fs::path folder = changes / slug;
  if (!core::is_dir(folder)) {
    display::warning("Referenced change spec '" + name + "' not found in .trelbo/changes/ " + EM_DASH + " skipping");
    return;
  }
  fs::path source = folder / "deltas";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) {
    source = folder / "specs";
    if (!fs::exists(fs::symlink_status(source, ec))) {
      display::warning("Change spec '" + name + "' has no delta specs " + EM_DASH + " skipping");
      return;
    }
    display::warning("Change spec '" + name + "' uses legacy 'specs/' folder " + EM_DASH +
                     " rename it to 'deltas/' (trelbo sync auto-migrates when no 'deltas/' folder already exists)");
  }
  const std::vector<fs::path> files = delta_files(source);
  if (files.empty()) {
    display::warning("Change spec '" + name + "' has no delta specs in " +
                     shown(source.lexically_relative(repo_root)) + " " + EM_DASH + " skipping");
    return;
  }

  DeltaTallies tallies;
  for (const fs::path& file : files) {
    const std::string stem = file.filename().string().substr(0, file.filename().string().size() - 3);
    const std::string domain = stem == "delta" ? "general" : stem;
    std::optional<std::string> text = read_repo_text(repo_root, file);
    if (!text) {
      tallies.failed.emplace_back(domain, "not sent: " + file.filename().string() +
                                              " is not a readable UTF-8 file inside the repository");
      continue;
    }
    if (is_stub_delta(stem, *text)) continue;
    Json payload = Json::object();
    payload["domain"] = domain;
    payload["delta"] = *text;
    if (branch && !branch->empty()) payload["branch_name"] = *branch;
    for (const char* companion : COMPANIONS) {
      const fs::path path = folder / (std::string(companion) + ".md");
      if (!fs::exists(fs::symlink_status(path, ec))) continue;
      if (std::optional<std::string> companion_text = read_repo_text(repo_root, path)) payload[companion] = *companion_text;
      else display::warning("  " + name + "/" + companion + ".md: not sent " + EM_DASH +
                            " not a readable UTF-8 file inside the repository");
    }
    try {
      classify(domain, protocol::upload_change_spec_deltas(api_key, api_url, project_id, slug, payload), tallies);
    } catch (const protocol::TrelboApiError& error) {
      tallies.failed.emplace_back(domain, error.what());
    }
  }
  report_change(slug, tallies);
}

// --- Archived change-spec clean-up ------------------------------------------------------

std::vector<std::string> local_change_names(const fs::path& changes) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(changes), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && !name.starts_with(".")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when `inner` lies strictly below `outer` (both resolved).
bool strictly_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

// A name for an earlier archived copy while the new one moves in.
fs::path aside_name(const fs::path& archive_root, const std::string& slug) {
  for (int n = 0;; ++n) {
    fs::path candidate = archive_root / (".replaced-" + slug + "-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

// A rename, else (across devices) a copy of the tree, links as links, then removal
// of the source.
void move_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

std::string error_text(const std::exception& error) { return escape_markup(utils::error_message(error)); }

// The change-spec folder when it exists as a real folder. One reached through a link
// could lie outside the repository: it is named in a warning and left alone.
std::optional<fs::path> change_specs_folder(const fs::path& repo_root) {
  fs::path changes;
  try {
    changes = paths::changes_dir(repo_root);
  } catch (const paths::UnsafePathError& error) {
    display::warning(escape_markup(error.what()));
    return std::nullopt;
  }
  if (!core::is_dir(changes)) return std::nullopt;
  return changes;
}

}  // namespace

// --- Public operations ---------------------------------------------------------------------

bool is_stub_delta(std::string_view domain_stem, std::string_view content) {
  const std::string text = core::py_strip(core::universal_newlines(content));
  auto same = [&](std::string_view stub) { return text == core::py_strip(core::universal_newlines(stub)); };
  // The capability scaffold is never real content, whatever file it was written to.
  if (same(services::capability_delta_for(domain_stem))) return true;
  if (const std::string_view* technical = services::technical_delta_template(domain_stem)) return same(*technical);
  if (domain_stem == "delta") return same(services::DELTA_SPEC_TEMPLATE);
  return false;
}

void upload_pending_deltas(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                           const Json& project_id, const std::vector<std::string>& change_spec_slugs) {
  if (change_spec_slugs.empty()) return;
  const std::optional<fs::path> changes = change_specs_folder(repo_root);
  if (!changes) return;
  const std::optional<std::string> branch = tools::get_current_branch(repo_root);
  console().print("  [dim]change specs[/dim]");
  for (const std::string& slug : change_spec_slugs) upload_change(api_key, api_url, repo_root, project_id, *changes, slug, branch);
  console().print();
}

void archive_locally(const fs::path& repo_root, const fs::path& feature_dir) {
  const std::string slug = feature_dir.filename().string();
  const std::string quoted = escape_markup(core::py_repr(slug));
  if (!core::is_change_slug(slug)) {
    display::warning("Refusing to archive invalid slug: " + quoted);
    return;
  }
  const fs::path archive_root = feature_dir.parent_path() / ".archived";
  fs::path archive_resolved, destination;
  try {
    archive_resolved = fs::weakly_canonical(archive_root);
    destination = fs::weakly_canonical(archive_resolved / slug);
    const fs::path root = fs::canonical(repo_root);
    if (fs::is_symlink(fs::symlink_status(archive_root)) || !strictly_inside(root, archive_resolved)) {
      display::warning("Refusing to archive " + quoted + ": .archived/ is a link or lies outside the repository");
      return;
    }
    if (!strictly_inside(archive_resolved, destination) || fs::is_symlink(fs::symlink_status(archive_resolved / slug))) {
      display::warning("Refusing to archive " + quoted + ": destination escapes .archived/");
      return;
    }
  } catch (const std::exception& error) {
    display::warning("Could not resolve archive destination for " + quoted + ": " + error_text(error));
    return;
  }
  try {
    fs::create_directories(archive_root);
  } catch (const std::exception& error) {
    display::warning("Could not create .archived/ directory: " + error_text(error));
    return;
  }
  // An earlier archived copy goes aside first and is deleted only once the new one
  // is in place, so a failed move never loses it.
  std::optional<fs::path> aside;
  std::error_code ec;
  const fs::file_status existing = fs::symlink_status(destination, ec);
  if (fs::exists(existing)) {
    try {
      if (!fs::is_directory(existing)) throw fs::filesystem_error("not a directory", destination,
                                                                  std::make_error_code(std::errc::not_a_directory));
      aside = aside_name(archive_resolved, slug);
      fs::rename(destination, *aside);
    } catch (const std::exception& error) {
      display::warning("Could not remove pre-existing " + shown(destination) + ": " + error_text(error));
      return;
    }
  }
  try {
    move_tree(feature_dir, destination);
  } catch (const std::exception& error) {
    if (aside) {
      std::error_code restore;
      if (fs::exists(fs::symlink_status(destination, restore))) fs::remove_all(destination, restore);
      fs::rename(*aside, destination, restore);
    }
    display::warning("Could not archive " + quoted + " locally: " + error_text(error));
    return;
  }
  if (aside) {
    std::error_code removal;
    fs::remove_all(*aside, removal);
    if (removal) display::warning("Could not remove the earlier archived copy " + shown(*aside) + ": " + escape_markup(removal.message()));
  }
  display::success(escape_markup(slug) + " " + EM_DASH + " merged upstream, moved local copy to " + shown(destination));
}

ArchivedCleanup start_archived_cleanup(const std::string& api_key, const std::string& api_url,
                                      const fs::path& repo_root, const Json& project_id) {
  ArchivedCleanup cleanup;
  if (!services::project_id_given(project_id)) return cleanup;
  const std::optional<fs::path> changes = change_specs_folder(repo_root);
  if (!changes) return cleanup;
  cleanup.local = local_change_names(*changes);
  if (cleanup.local.empty()) return cleanup;
  cleanup.changes = *changes;
  cleanup.rows = std::async(std::launch::async, [api_key, api_url, project_id] {
    return protocol::fetch_change_specs(api_key, api_url, project_id, std::string("all"));
  });
  return cleanup;
}

void finish_archived_cleanup(const fs::path& repo_root, ArchivedCleanup& cleanup) {
  if (!cleanup.rows.valid()) return;
  Json rows;
  try {
    rows = cleanup.rows.get();
  } catch (const protocol::TrelboApiError& error) {
    display::warning("Could not query change specs: " + escape_markup(error.what()));
    return;
  }
  if (!rows.is_array()) {
    display::warning("Could not query change specs: the platform's answer is not a list");
    return;
  }
  std::set<std::string> active, archived;
  for (const Json& row : rows) {
    const Json* slug = config_value(row, "feature_slug");
    if (slug == nullptr || !slug->is_string()) continue;
    const Json* status = config_value(row, "status");
    if (status == nullptr || !status->is_string()) continue;
    if (*status == "active") active.insert(slug->get<std::string>());
    else if (*status == "archived") archived.insert(slug->get<std::string>());
  }
  for (const std::string& slug : cleanup.local) {
    if (archived.count(slug) && !active.count(slug)) archive_locally(repo_root, cleanup.changes / slug);
  }
}

void cleanup_archived_locals(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                             const Json& project_id) {
  ArchivedCleanup cleanup = start_archived_cleanup(api_key, api_url, repo_root, project_id);
  finish_archived_cleanup(repo_root, cleanup);
}

// Seeds the folder's instruction files; the caller has printed the header.
void seed_local(const fs::path& target_dir, const std::vector<std::string>& explicit_agents) {
  const fs::path config_dir = config::get_config_dir();
  if (inside_config_dir(target_dir, config_dir)) {
    display::warning("Refusing to seed inside the trelbo data directory (" + shown(config_dir) + ")");
    return;
  }
  const std::string options = agent_options_list();
  std::set<std::string> targets;
  for (const std::string& name : explicit_agents) {
    if (std::optional<std::string> agent = services::resolve_file_map_agent(name)) targets.insert(*agent);
    else display::warning("Unknown agent '" + escape_markup(name) + "' (options: " + options + ")");
  }
  // The saved agent list is the choice made; the folder's files only stand in where
  // none was made.
  // An agent setup wires with the git hooks alone (aider) is a choice too, with
  // nothing to seed.
  bool saved = false;
  for (const std::string& name : registered_agents(target_dir)) {
    if (std::optional<std::string> agent = services::resolve_file_map_agent(name)) {
      targets.insert(*agent);
      saved = true;
    } else if (services::resolve_setup_agent(name)) {
      saved = true;
    }
  }
  if (!saved)
    for (const std::string& agent : hooks::detect_agents(target_dir)) targets.insert(agent);
  // A file holding trelbo's block alone is no sign of an agent, but it is there and
  // trelbo's to keep: it is refreshed rather than reported missing.
  if (targets.empty() && !saved)
    for (const std::string& agent : hooks::agents_with_trelbo_block(target_dir)) targets.insert(agent);

  if (targets.empty() && saved) return;
  if (targets.empty()) {
    display::warning("No agent instruction files found in " + shown(target_dir));
    console().print("  [dim]seed one explicitly, e.g. [bold]trelbo sync --agent claude-code[/bold]  (options: " +
                    options + ")[/dim]");
    return;
  }
  std::vector<services::SeedRefusal> refused;
  const std::vector<std::string> seeded =
      services::seed_agents(target_dir, std::vector<std::string>(targets.begin(), targets.end()), &refused);
  // Every agent left out says why, so none vanishes from the list unexplained.
  for (const services::SeedRefusal& refusal : refused)
    display::warning(escape_markup(refusal.agent) + " not seeded: " + escape_markup(refusal.reason));
  const bool named_refused = std::any_of(refused.begin(), refused.end(), [&](const services::SeedRefusal& refusal) {
    return std::any_of(explicit_agents.begin(), explicit_agents.end(), [&](const std::string& name) {
      return services::resolve_file_map_agent(name) == refusal.agent;
    });
  });
  if (!seeded.empty()) {
    const Json counts = config::personal_counts();
    const long long skills = count_of(counts, "skills") + static_cast<long long>(platform_skill_count(target_dir));
    display::success("Seeded " + escape_markup(core::join(seeded, ", ")));
    console().print("  [dim]" + std::to_string(count_of(counts, "rules")) + " rules \u00b7 " +
                    std::to_string(count_of(counts, "memories")) + " memories \u00b7 " + std::to_string(skills) +
                    " skills available to your agents here[/dim]");
    if (named_refused) throw cli::Exit{1};
    return;
  }
  if (!refused.empty()) throw cli::Exit{named_refused ? 1 : 0};
  const std::string mode = services::resolve_session({.repo_root = target_dir}).mode;
  if (mode == "local") display::warning("Nothing seeded (unknown agents?)");
  else display::warning(std::string("Nothing seeded ") + EM_DASH + " that workspace is " + mode +
                        ", not local. Run [bold]trelbo sync[/bold] inside it to link its project instead.");
}

// --- The run ------------------------------------------------------------------------------

namespace {

void print_spend_summary(const std::string& api_key, const std::string& api_url, const Json& project_id,
                         int days = 30) {
  Json stats;
  try {
    stats = protocol::fetch_attestation_stats(api_key, api_url, project_id, days);
  } catch (const std::exception&) {
    return;
  }
  const std::vector<std::string> lines = render_spend_summary(stats);
  for (const std::string& line : lines) console().print(line);
  console().print("  [dim]trelbo spend show --json for the full payload[/dim]");
  console().print();
}

void legacy_paths_notice(const Json& config) {
  for (const char* key : {"local_arch_path", "local_rules_path", "local_docs_path"}) {
    if (!truthy(config_value(config, key))) continue;
    display::warning("Local docs paths in .trelbo config are no longer read.");
    console().print(
        "  [dim]Sign in ([bold]trelbo auth login[/bold]) and sync again to get rules and architecture from trelbo "
        "instead.[/dim]");
    return;
  }
}

// Whether the project could not be resolved because the platform failed (it could
// not be reached, or it refused): a signed-in run whose records then stay local is a
// failed upload, as it is in a linked repository. Not being signed in, or a
// repository without an origin, is local use, not a failure.
bool platform_failed(const services::ProjectResolution& resolution) {
  const std::string code = resolution.code().value_or("");
  return !resolution.ok() && code != services::NOT_SIGNED_IN && code != services::NO_ORIGIN;
}

// What a folder without a project keeps locally, and why it is not sent. True when
// the platform failed to resolve the project: the run reached nothing it was asked
// to reach, whether or not records wait.
bool local_records_notice(const fs::path& repo_root, const std::optional<services::ProjectResolution>& resolution) {
  const services::AttestationLogCounts log = services::count_attestation_log(paths::log_jsonl(repo_root));
  const long long waiting = log.waiting;
  const std::string noun = log.unattested == 0 ? "attestation" : "commit record";
  const std::optional<std::string> declared = hooks::workspace_declared_project(repo_root);
  const bool has_declared = declared && !declared->empty();
  if (waiting > 0 && has_declared) {
    display::warning(std::to_string(waiting) + " " + noun + "(s) recorded locally and not uploaded " + EM_DASH +
                     " cannot reach project " + escape_markup(*declared) + " from this checkout.");
    console().print(
        "  [dim]They are kept in .trelbo/.platform/log.jsonl. Run [bold]trelbo auth login[/bold], then "
        "[bold]trelbo sync[/bold] again to restore the link.[/dim]",
        {.to_err = true});
    return false;
  }
  if (has_declared || !resolution || resolution->ok()) return false;
  // Not being signed in is local use: it is worth a word only while records wait.
  if (waiting == 0 && resolution->code() == services::NOT_SIGNED_IN) return false;
  const std::string held =
      waiting > 0 ? std::to_string(waiting) + " " + noun + "(s) recorded locally and not uploaded " + EM_DASH + " " : "";
  const std::string reason = core::py_rstrip_chars(resolution->reason().value_or("no reason was given"), ".");
  display::warning(held + "could not resolve a project: " + escape_markup(reason) + ".");
  const std::string kept = waiting > 0 ? "They are kept in .trelbo/.platform/log.jsonl. " : "";
  // The remedy belongs to the warning: the same stream, right after it.
  console().print("  [dim]" + kept + escape_markup(services::remedy(resolution->code())) + "[/dim]", {.to_err = true});
  return platform_failed(*resolution);
}

// One line for a pending file that could not be read: where it went, and that the
// commit was recorded without it.
std::string set_aside_line(const services::AttestationResult& att) {
  return "The pending attestation could not be read; it was moved to " + escape_markup(att.set_aside->string()) +
         " and the commit was recorded without it.";
}

void report_archive(const services::AttestationResult& att) {
  if (!att.found) return;
  if (att.set_aside) {
    display::warning(set_aside_line(att));
  } else if (att.unmatched) {
    display::warning(std::string("No recent commit matches the pending attestation ") + EM_DASH +
                     " it was kept for the change it describes");
  } else if (att.error && !att.error->empty()) {
    display::warning("Could not archive attestation: " + escape_markup(*att.error));
    console().print("  [dim]File kept for retry \u2014 run [bold]trelbo sync[/bold] again[/dim]");
  } else if (att.matched_commit && !att.matched_commit->empty()) {
    display::success("Matched to commit [bold]" + escape_markup(att.matched_commit->substr(0, 12)) + "[/bold]");
  }
}

void local_road(const SyncOptions& options, const std::optional<fs::path>& repo_root, const Json& config,
                const services::SessionSetting& session,
                const std::optional<services::ProjectResolution>& resolution,
                const std::optional<services::AttestationResult>& att) {
  // The header opens the run: what waits unsent and the seeding are told under it.
  if (!options.hook_mode) display::command_header("sync");
  // The pending attestation is named here as on the connected road: one no commit
  // matched would otherwise only surface as the next commit's refusal.
  // The commit hook says only what went wrong with it.
  if (att && options.hook_mode && att->set_aside) display::warning(set_aside_line(*att));
  else if (att && !options.hook_mode) report_archive(*att);
  bool upload_failed = false;
  if (repo_root) {
    legacy_paths_notice(config);
    upload_failed = local_records_notice(*repo_root, resolution);
  }
  if (!options.hook_mode) {
    const bool named = options.target_dir && !options.target_dir->empty();
    seed_local(named ? fs::path(*options.target_dir) : seed_target(session), options.agents);
  }
  if (upload_failed) throw cli::Exit{1};
}

// Lines whose archived attestation is broken stay unsent on every run until the file
// is mended or removed, so each file is named with what is wrong and the way out.
void report_held_back(const fs::path& repo_root, const std::vector<services::UploadResult::HeldBack>& held_back) {
  if (held_back.empty()) return;
  display::warning(std::to_string(held_back.size()) + " attestation(s) not uploaded " + EM_DASH +
                   " the archived attestation cannot be read:");
  for (const services::UploadResult::HeldBack& item : held_back) {
    std::error_code ec;
    fs::path shown_path = fs::relative(item.archive, repo_root, ec);
    if (ec || shown_path.empty()) shown_path = item.archive;
    console().print("    [dim]" + shown(shown_path) + ": " + escape_markup(core::strip_control(item.problem)) + "[/dim]");
  }
  console().print("  [dim]Repair the file, or delete it to upload the commit without its attestation, then run "
                  "[bold]trelbo sync[/bold] again.[/dim]");
}

// One line when the platform skills install failed or was held off, with the way to
// retry; nothing when it had nothing to do.
void report_skills(const services::SkillsInstallReport& skills) {
  const std::string retry = std::string(services::SKILLS_RETRY_ENV) + "=1 trelbo sync";
  switch (skills.outcome) {
    case services::SkillsInstallOutcome::installed:
      display::success("Platform skills installed");
      break;
    case services::SkillsInstallOutcome::failed:
      display::warning("Platform skills not installed \u2014 the installer " + escape_markup(skills.failure) +
                       "; it is tried again in 24 h, or now with [bold]" + retry + "[/bold]");
      break;
    case services::SkillsInstallOutcome::backing_off:
      console().print("  [dim]Platform skills install skipped \u2014 it failed at " + escape_markup(skills.failed_at) +
                      "; retry now with [bold]" + retry + "[/bold][/dim]");
      break;
    case services::SkillsInstallOutcome::not_run:
    case services::SkillsInstallOutcome::unchanged:
      break;
  }
}

// What the post-commit side tells the committer when the commit it just recorded
// did not match the pending attestation: whose leftover that attestation now is
// (the next refusal names it), and, when the check had let the commit in with it,
// that the stage changed after the check.
void note_unmatched_attestation(const fs::path& repo_root, const std::string& head, const std::string& pending_hash,
                                const std::string& checked_hash) {
  core::atomic_write(services::gate_note(repo_root, hooks::ATTESTATION_LEFTOVER_FILE), head + " " + pending_hash + "\n");
  if (checked_hash != pending_hash) return;
  const std::string shown = head.substr(0, 12);
  std::cerr << "trelbo: commit " << shown
            << " differs from what was attested: the stage changed after the attestation check (a later pre-commit "
               "step re-staged files). The attestation stays pending.\n"
            << "trelbo: To attest this commit as it went in:\n"
            << "trelbo:   trelbo attest --commit " << shown
            << " --model <model-id> --summary \"<one-line impact>\"   (an attestation of what it holds)\n"
            << "trelbo:   trelbo attest add --commit " << shown << "   (attaches the pending one to it)\n";
  std::cerr.flush();
}

// The post-commit record of HEAD, when the pending attestation (if any) did not go
// to it: a commit replaced later in the same rebase gets none; a rewritten commit
// (amend, pick, rebase) whose patch has an attestation filed already gets that one;
// any other gets a line with `event`. Then the commits git made here without its
// hooks since the last event trelbo saw, when they are few; true when they are too
// many to record here, for the caller to hand them to a detached run. A waived gate
// (the pre-commit check's marker) is logged as skipped and used up.
bool record_post_commit(const fs::path& repo_root, const services::AttestationResult* att, std::string_view event,
                        services::HooklessLookahead& lookahead) {
  const fs::path skipped = services::gate_note(repo_root, hooks::ATTESTATION_SKIPPED_FILE);
  // A waiver counts for the attempt it was written for; one another hook's refusal
  // left behind makes this commit no waived one. Either way it is used up here.
  const bool waiver_left = core::exists(skipped);
  const bool waived = waiver_left && services::waiver_covers_head(repo_root);
  if (waived) event = services::EVENT_SKIPPED;
  else if (waiver_left && event == services::EVENT_SKIPPED) event = services::EVENT_UNATTESTED;
  const fs::path checked_file = services::gate_note(repo_root, hooks::ATTESTATION_CHECKED_FILE);
  const std::string checked = services::checked_hash_of_attempt(repo_root);
  core::remove_file(checked_file);
  // HEAD's step is asked of git only when the attestation did not go to HEAD.
  const bool attested_head = att && att->head_commit && att->matched_commit == att->head_commit;
  const std::optional<services::HeadStep> step =
      attested_head ? std::nullopt : services::head_step(repo_root);
  const std::optional<std::string> head =
      att && att->head_commit ? att->head_commit : (step ? std::optional(step->commit) : std::nullopt);
  bool transient = false;
  if (head && (!att || att->matched_commit != head)) {
    transient = !waived && services::replaced_later_in_rebase(repo_root);
    if (!transient) {
      const bool rewritten = step && step->commit == *head &&
                             services::record_rewritten_commit(repo_root, *step, event, att == nullptr).written;
      if (!rewritten) services::record_commit(repo_root, event, att == nullptr);
      if (att && att->unmatched && att->diff_hash && !waived)
        note_unmatched_attestation(repo_root, *head, *att->diff_hash, checked);
    }
  }
  // HEAD's parents, as the record of HEAD read them, let a commit on the walked tips
  // pass without a walk.
  std::optional<services::HeadStep> recorded = step;
  if (!recorded && head && att && att->head_parents) recorded = services::HeadStep{*head, *att->head_parents, {}, {}};
  const bool hookless_left = !transient && !services::record_few_hookless_commits(
                                               repo_root, lookahead, recorded ? &*recorded : nullptr);
  core::remove_file(skipped);
  return hookless_left;
}

// The commits made without the hooks that were too many for the post-commit go to a
// detached run; where none can start, they are recorded here after all.
void hand_over_hookless(const fs::path& repo_root) {
  if (!services::start_sync_detached(repo_root, {"--record-hookless"})) services::record_hookless_commits(repo_root);
}

// What the post-commit with a pending attestation did: where the attestation went,
// and whether it left commits made without the hooks for a detached run.
struct HookCommitRecord {
  services::AttestationResult att;
  bool hookless_left = false;
};

// The post-commit road with a pending attestation: it goes to the commit it was
// written for, and HEAD gets its own line whenever that commit is not HEAD, so a
// commit that bypassed the gate after an attested one is recorded too.
HookCommitRecord record_hook_commit(const fs::path& repo_root) {
  services::HooklessLookahead lookahead(repo_root);
  HookCommitRecord record{services::process_pending_attestation(repo_root)};
  record.hookless_left = record_post_commit(repo_root, &record.att, services::EVENT_UNATTESTED, lookahead);
  return record;
}

void report_refresh(const services::RefreshResult& refresh) {
  if (refresh.ok && refresh.failed_fetches.empty()) {
    display::success("Context refreshed");
    report_skills(refresh.skills);
    return;
  }
  if (refresh.ok) {
    display::warning("Context refreshed in part " + std::string(EM_DASH) + " these fetches failed: " +
                     escape_markup(core::join(refresh.failed_fetches, ", ")) +
                     "; their cached copies were kept. Run [bold]trelbo sync[/bold] again later.");
    report_skills(refresh.skills);
    return;
  }
  if (refresh.status && services::is_key_refusal(*refresh.status)) {
    display::warning("Could not refresh context \u2014 trelbo refused the API key (HTTP " +
                     std::to_string(*refresh.status) + "); " + escape_markup(services::refused_key_remedy()));
    return;
  }
  const bool has_error = refresh.error && !refresh.error->empty();
  const std::string detail = has_error ? " (" + escape_markup(*refresh.error) + ")" : "";
  display::warning(std::string("Could not refresh context ") + EM_DASH + " " + escape_markup(refresh.stage.value_or("")) +
                   " failed" + detail);
  if (refresh.log_path && !refresh.log_path->empty()) {
    console().print("  [dim]details: " + shown(*refresh.log_path) + "[/dim]");
  } else if (has_error) {
    console().print("  [dim]for the full error, re-run with debug logging enabled:[/dim]");
    console().print("  [dim]    macOS/Linux:          TRELBO_DEBUG=1 trelbo sync[/dim]");
    console().print("  [dim]    Windows PowerShell:   $env:TRELBO_DEBUG=1; trelbo sync[/dim]");
    console().print("  [dim]    Windows cmd.exe:      set TRELBO_DEBUG=1 && trelbo sync[/dim]");
  }
}

void connected_road(const SyncOptions& options, const fs::path& repo_root, const Json& config,
                    const std::optional<services::AttestationResult>& linked_att) {
  const services::AttestationResult att = linked_att ? *linked_att : services::process_pending_attestation(repo_root);
  display::command_header("sync");
  const Json project_id = project_id_of(config);
  const services::ApiContext api = services::resolve_api_context(repo_root);
  if (!api.api_key || api.api_key->empty()) {
    report_archive(att);
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  const std::string& api_key = *api.api_key;
  const std::string& api_url = api.api_url;

  console().print("  [dim]attestations[/dim]");
  report_archive(att);
  // A sync by hand right after a commit meets the upload that commit started: it says
  // what it waits for rather than seeming to hang.
  const auto waiting = [] {
    console().print("  [dim]Waiting for the upload a commit started here to finish\u2026[/dim]");
  };
  const services::UploadResult upload = services::upload_attestations(
      api_key, api_url, repo_root, paths::attestations_dir(repo_root), project_id,
      options.hook_mode ? std::function<void()>() : std::function<void()>(waiting));
  if (upload.ok) {
    if (upload.already_synced) display::success("All uploaded");
    else if (upload.uploaded != 0 || upload.held_back.empty())
      display::success("Uploaded " + std::to_string(upload.uploaded) + " attestation(s)");
  } else {
    display::warning("Upload failed: " + escape_markup(upload.error.value_or("")) + " " + EM_DASH + " saved locally");
  }
  report_held_back(repo_root, upload.held_back);
  if (upload.skipped_invalid != 0) {
    display::warning("Skipped " + std::to_string(upload.skipped_invalid) + " attestation(s) with invalid commit hashes");
  }
  console().print();
  if (upload.ok && !upload.already_synced && upload.uploaded != 0 && !options.hook_mode) {
    print_spend_summary(api_key, api_url, project_id);
  }

  auto_migrate_specs_to_deltas(repo_root);
  config::cleanup_legacy_repo_residue(repo_root);
  if (att.matched_commit && !att.matched_commit->empty() && !att.change_spec_slugs.empty()) {
    upload_pending_deltas(api_key, api_url, repo_root, project_id, att.change_spec_slugs);
  }
  // The change-spec query and the context refresh do not depend on each other: both
  // go out at once, so a slow platform costs one wait, not two.
  ArchivedCleanup cleanup = start_archived_cleanup(api_key, api_url, repo_root, project_id);
  std::future<services::RefreshResult> refresh = std::async(std::launch::async, [&] {
    return services::refresh_context_store_detailed(api_key, api_url, repo_root, project_id,
                                                    {.mutate_workspace = !options.hook_mode});
  });
  finish_archived_cleanup(repo_root, cleanup);

  console().print("  [dim]context[/dim]");
  const services::RefreshResult refreshed = refresh.get();
  report_refresh(refreshed);
  console().print();
  warn_if_gate_lost(repo_root);
  if (!upload.ok) throw cli::Exit{1};
  // A run by hand that refreshed nothing and sent nothing reached nothing it was
  // asked to reach: it failed, though nothing was waiting to go.
  if (!refreshed.ok && upload.uploaded == 0 && !options.hook_mode) throw cli::Exit{1};
}

std::string shown_hook(const fs::path& repo_root, const fs::path& hook) {
  const fs::path relative = hook.lexically_relative(repo_root);
  return !relative.empty() && *relative.begin() != ".." ? relative.generic_string() : hook.string();
}

// The repository the run is for. From the post-commit hook, where git runs it, the
// root is known without asking git; a session start finds it from the nearest
// `.git`, as the rules hook does: starting git for it would double what the hook
// costs the agent.
std::optional<fs::path> repo_root_of_run(const SyncOptions& options) {
  std::error_code error;
  if (options.hook_mode || options.record_commit_reason) {
    if (auto places = services::git_hook_places(fs::current_path(error))) return places->root;
  }
  if (options.session_start) {
    const fs::path cwd = fs::current_path(error);
    if (error) return std::nullopt;
    std::optional<fs::path> root = repo_root_for(cwd);
    return root ? std::optional(root->lexically_normal()) : std::nullopt;
  }
  return core::find_repo_root();
}

// What the hooks git runs here no longer do, in plain text, and its fix.
std::pair<std::string, std::string> gap_text(const fs::path& repo_root, const services::HooksGap& gap) {
  const std::string hook = shown_hook(repo_root, gap.path);
  if (gap.kind == services::HooksGap::Kind::no_hooks_run)
    return {"git runs no hooks in this working tree (" + hook + " is missing here), so commits go in unchecked and "
            "unrecorded",
            services::husky_install_fix(repo_root)};
  return {hook + " no longer runs trelbo's attestation check (a hook manager rewrote it?), so commits go in unchecked",
          "trelbo setup hooks"};
}

std::vector<std::string> gate_lines(const fs::path& repo_root, bool gap_told) {
  std::vector<services::gate_integrity::Finding> found = services::gate_integrity::check(repo_root);
  if (gap_told)
    std::erase_if(found, [](const auto& finding) {
      return finding.kind == services::gate_integrity::Finding::Kind::check_not_run;
    });
  return services::gate_integrity::person_lines(found);
}

std::optional<services::HooksGap> hooks_gap_of(const fs::path& repo_root) {
  try {
    return services::hooks_gap(repo_root);
  } catch (const std::exception& error) {
    logger().debug(std::string("git hooks not checked: ") + error.what());
    return std::nullopt;
  }
}

// What the gate's check found: the hooks' gap, and the lines of the integrity check.
struct GateFindings {
  std::optional<services::HooksGap> gap;
  std::vector<std::string> lines;
};

GateFindings find_gate_findings(const fs::path& repo_root) {
  GateFindings found{hooks_gap_of(repo_root), {}};
  found.lines = gate_lines(repo_root, found.gap.has_value());
  return found;
}

void tell_gate_findings(const fs::path& repo_root, const GateFindings& found) {
  if (found.gap) {
    const auto [problem, fix] = gap_text(repo_root, *found.gap);
    display::warning("trelbo: " + escape_markup(problem) + " \u2014 run [bold]" + escape_markup(fix) + "[/bold]");
  }
  for (const std::string& line : found.lines) display::warning("trelbo: " + escape_markup(line));
}

// Said by every road that runs while the hooks git runs do not run trelbo's check
// (the post-commit hook, which still runs when a manager's reinstall dropped the
// block from the pre-commit hook; sync), until that is mended.
void warn_if_gate_lost(const fs::path& repo_root) { tell_gate_findings(repo_root, find_gate_findings(repo_root)); }

// The attestation the post-commit filed, as the detached run is told of it.
services::AttestationResult attestation_of_commit(const SyncOptions& options) {
  services::AttestationResult att;
  att.found = options.attested_commit.has_value();
  att.matched_commit = options.attested_commit;
  att.change_spec_slugs = options.change_specs;
  return att;
}

// The detached run that uploads the commit's line, recording first the commits made
// without the hooks the post-commit left to it.
void upload_after_commit(const fs::path& repo_root, const services::AttestationResult& att, bool hookless_left) {
  std::vector<std::string> args = {"--hook", "--after-commit"};
  if (hookless_left) args.emplace_back("--record-hookless");
  if (att.matched_commit && !att.matched_commit->empty()) {
    args.insert(args.end(), {"--attested-commit", *att.matched_commit});
    for (const std::string& slug : att.change_spec_slugs) args.insert(args.end(), {"--change-spec", slug});
  }
  if (services::start_sync_detached(repo_root, args)) return;
  logger().debug("the upload after the commit could not be started; the next sync sends it");
  if (hookless_left) services::record_hookless_commits(repo_root);
}

// The detached record of the commits made without the hooks, under one hold of the
// log's lock that waits out a short holder (the post-commit that started it, say).
void record_hookless_detached(const fs::path& repo_root) {
  if (!config::local_config_exists(repo_root)) return;
  utils::SidecarLock lock(paths::log_jsonl(repo_root), services::CATCH_UP_LOCK_TIMEOUT);
  if (lock) services::record_hookless_commits(repo_root);
}

void sync_body(const SyncOptions& options) {
  const std::optional<fs::path> repo_root = repo_root_of_run(options);
  const bool hook_road =
      options.session_start || options.catch_up_only || options.record_commit_reason || options.record_hookless;
  if (repo_root && !data_folder_usable(*repo_root, hook_road || options.hook_mode)) return;
  // Once a session and at every sync by hand (not at each commit): what a linked
  // data folder keeps trelbo from recording.
  if (repo_root && (options.session_start || !(hook_road || options.hook_mode)))
    for (const fs::path& link : paths::data_tree_links(*repo_root))
      display::warning("trelbo: " + escape_markup(link.string()) +
                       " is a symbolic link; trelbo records nothing through it until it is a real folder or file.");
  Json config = Json::object();
  try {
    if (repo_root) config = config::load_local_config(*repo_root);
  } catch (const std::exception& error) {
    // A hook answers and ends with status 0 whatever it finds (a data folder that is
    // a link, say); a person running sync is told.
    if (!hook_road) throw;
    logger().debug(std::string("local configuration unreadable: ") + error.what());
  }

  // Hook roads first: offline, and nothing on standard output but the agent's payload.
  if (options.session_start) {
    // Outside a repository there is nothing to summarise and no folder of the
    // agent's may be written: the hook answers nothing.
    if (repo_root) session_start_road(*repo_root, config);
    return;
  }
  if (options.catch_up_only) {
    // The walk runs detached, so it can wait out a short holder of the log's lock (a
    // post-commit append, a synced mark) instead of recording nothing this time.
    if (repo_root && config::local_config_exists(*repo_root)) {
      // Under one hold of the lock: first the commits git wrote again without the
      // hooks (a rebase with them off, the merges `--rebase-merges` remakes), matched
      // to what they replay, which the walk down HEAD's history would take for new
      // work; then that walk; then what it cannot see: commits made on other
      // branches without the hooks. A walk that runs already does all of it.
      utils::SidecarLock lock(paths::log_jsonl(*repo_root), services::CATCH_UP_LOCK_TIMEOUT);
      if (!lock) return;
      services::record_hookless_commits(*repo_root, true, true);
      services::catch_up_commits(*repo_root, services::CATCH_UP_LIMIT, services::CATCH_UP_LOCK_TIMEOUT);
      services::record_hookless_commits(*repo_root, true);
    }
    return;
  }
  if (options.record_hookless && repo_root) record_hookless_detached(*repo_root);
  if (options.record_hookless && !options.after_commit) return;
  if (options.record_commit_reason) {
    std::optional<std::string_view> event = services::record_reason_event(*options.record_commit_reason);
    if (repo_root && event) {
      services::HooklessLookahead lookahead(*repo_root);
      if (record_post_commit(*repo_root, nullptr, *event, lookahead)) hand_over_hookless(*repo_root);
    }
    if (repo_root) warn_if_gate_lost(*repo_root);
    return;
  }

  // A person's sync records first what git committed here without the hooks.
  if (repo_root && !options.hook_mode) services::record_hookless_commits(*repo_root, true);
  // The root is known already: git is not asked again.
  const services::SessionSetting session =
      services::resolve_session({.repo_root = repo_root, .remote_only_when_deciding = options.hook_mode});
  std::optional<services::AttestationResult> att;
  bool hookless_left = false;
  if (options.after_commit) {
    att = attestation_of_commit(options);
  } else if (options.hook_mode && repo_root) {
    HookCommitRecord record = record_hook_commit(*repo_root);
    att = std::move(record.att);
    hookless_left = record.hookless_left;
  }
  const bool uploads_after =
      options.hook_mode && !options.after_commit && repo_root && session.api_key && !session.api_key->empty();
  if (hookless_left && !uploads_after) hand_over_hookless(*repo_root);
  if (uploads_after) {
    // The commit's line is written: what needs the platform runs detached, so git
    // hands the terminal back whatever the network does; what it cannot send now
    // the next sync sends.
    if (att->set_aside) display::warning(set_aside_line(*att));
    upload_after_commit(*repo_root, *att, hookless_left);
    warn_if_gate_lost(*repo_root);
    return;
  }
  std::optional<services::ProjectResolution> resolution;
  if (session.in_repo() && !session.linked()) {
    const fs::path& root = *session.repo_root;
    std::optional<services::AttestationResult> resolved_att;
    std::tie(resolved_att, resolution) =
        services::resolve_if_unlinked(root, session.api_key, session.api_url, options.team_id);
    if (!att || resolved_att->found) att = std::move(resolved_att);
    if (resolution && resolution->ok()) {
      config = config::load_local_config(root);
      const std::string name = resolution->title() && !resolution->title()->empty()
                                   ? *resolution->title()
                                   : "project " + std::to_string(*resolution->project_id());
      if (resolution->created()) display::success("Created [bold]" + escape_markup(name) + "[/bold] for this repository.");
      else display::success("Linked to [bold]" + escape_markup(name) + "[/bold].");
    }
  }

  if (!repo_root || !truthy(config_value(config, "project_id"))) {
    // At a commit the gate's check runs beside the local road's count of the log:
    // neither writes a file the other reads, and its findings are told after the
    // road's words as before. Not where the road may end the run first (a platform
    // that failed) or writes files the check reads (a sync by hand seeds the agents').
    std::future<GateFindings> gate;
    if (repo_root && options.hook_mode && !(resolution && platform_failed(*resolution)))
      gate = std::async(std::launch::async, [&root = *repo_root] { return find_gate_findings(root); });
    local_road(options, repo_root, config, session, resolution, att);
    if (repo_root) tell_gate_findings(*repo_root, gate.valid() ? gate.get() : find_gate_findings(*repo_root));
    return;
  }
  connected_road(options, *repo_root, config, att);
}

}  // namespace

void sync(const SyncOptions& options) {
  std::optional<protocol::NetworkBudget> budget;
  if (options.hook_mode) budget.emplace(protocol::HOOK_NETWORK_BUDGET);
  const bool by_hand = !options.hook_mode && !options.session_start && !options.catch_up_only &&
                       !options.record_commit_reason && !options.record_hookless;
  try {
    sync_body(options);
  } catch (const cli::Exit&) {
    if (by_hand) say_if_platform_not_answering();
    throw;
  }
  if (by_hand) say_if_platform_not_answering();
}

void register_sync(CLI::App& root) {
  CLI::App* command = root.add_subcommand("sync", SYNC_HELP);
  auto options = std::make_shared<SyncOptions>();
  auto team_text = std::make_shared<std::string>();
  auto reason = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();

  command->add_flag("--session-start", options->session_start,
                    "Print a structured session summary from cache, offline (used by agent session-start hooks).");
  cli::hide(*command->add_flag("--catch-up", options->catch_up_only,
                               "Internal: run only the commit catch-up walk. Spawned detached by --session-start."));
  CLI::Option* record =
      command
          ->add_option("--record-commit", *reason,
                       "Record the HEAD commit and its agent session locally (offline, no network). Used by the "
                       "post-commit hook. 'skipped' means the human waived the gate; 'unattested' means the gate "
                       "never ran.")
          ->check(cli::choice({"unattested", "skipped"}));
  CLI::Option* team = command
                          ->add_option("--team-id", *team_text,
                                       "Which team owns this repo's project. Only needed when you belong to several "
                                       "shared teams; saved after the first successful sync.")
                          ->check(cli::integer());
  cli::hide(*command->add_flag("--record-hookless", options->record_hookless,
                               "Internal: record the commits git made here without the hooks. Spawned detached by the "
                               "post-commit when they are too many to record in line."));
  cli::hide(*command->add_flag("--after-commit", options->after_commit,
                               "Internal: the network part of --hook, started detached once the commit is recorded."));
  cli::hide(*command->add_option("--attested-commit", options->attested_commit, "Internal: with --after-commit."));
  cli::hide(*command->add_option("--change-spec", options->change_specs, "Internal: with --after-commit.")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
  command->add_flag("--hook", options->hook_mode,
                    "Running inside a git hook: cap network time and never touch the working tree. Set by the "
                    "post-commit hook; not meant to be typed.");
  CLI::Option* target =
      command->add_option("--dir", *dir, "Workspace directory to seed (defaults to the current directory).")
          ->check(CLI::Validator(
              [folder = cli::existing_directory()](std::string& value) {
                return value.empty() ? std::string() : folder(value);
              },
              "DIRECTORY"));
  command
      ->add_option("--agent", options->agents, "Agent(s) to seed instruction files for even if absent (repeatable).")
      ->check(known_agent())
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  for (CLI::Option* single : {record, team, target}) single->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  command->callback([options, record, team, target, reason, team_text, dir] {
    SyncOptions parsed = *options;
    if (record->count() > 0) parsed.record_commit_reason = *reason;
    if (team->count() > 0) parsed.team_id = std::stoll(*team_text);
    // An empty --dir is no --dir.
    if (target->count() > 0 && !dir->empty()) parsed.target_dir = *dir;
    sync(parsed);
  });
}

}  // namespace trelbo::commands
