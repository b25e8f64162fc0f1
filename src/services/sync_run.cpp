/*
 * Chains the local repairs, the attestation upload and the cache refresh into one call, and wraps
 * that call as a tool answering JSON. run_sync_tool settles the repository, the team id, the API
 * access and the project id, hands them to run_sync, and builds its answer from the two flags that
 * come back. The local steps run before the network ones, and an ordinary failure in a repair
 * becomes a DEBUG record, so it holds up neither the upload nor the refresh.
 */
#include "services/sync_run.hpp"

#include <exception>
#include <functional>
#include <vector>

#include "config/local_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/repo_root.hpp"
#include "hooks/scripts.hpp"
#include "mcp_server/server.hpp"
#include "paths.hpp"
#include "services/hook_installer.hpp"
#include "services/mcp_registration.hpp"
#include "services/shared.hpp"
#include "services/sync_core.hpp"
#include "services/sync_refresh.hpp"
#include "services/sync_upload.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {
namespace {

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.sync_core");
  return log;
}

// Catches only what derives from std::exception; the trace is logged under the given message and
// the caller goes on to its next step.
void guarded(std::string_view message, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception&) {
    logger().debug(std::string(message) + "\n" + utils::failure_trace(std::current_exception()));
  }
}

// The agents the repository is set up for, as the local configuration stores them;
// nullopt when the entry is missing or empty. Anything but a list of names throws,
// which skips the step that asked.
std::optional<std::vector<std::string>> configured_agents(const fs::path& repo_root) {
  Json config = config::load_local_config(repo_root);
  if (!config.is_object()) throw std::invalid_argument("the local configuration is not a mapping");
  const Json* agents = core::find(config, "agents");
  // A missing entry, null and false all count as no agents; true, a number or a string falls
  // through to the list test and throws.
  if (agents == nullptr || agents->is_null() || (agents->is_boolean() && !agents->get<bool>())) return std::nullopt;
  if (!agents->is_array()) throw std::invalid_argument("agents is not a list");
  if (agents->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& name : *agents) {
    if (!name.is_string()) throw std::invalid_argument("an agent name is not text");
    names.push_back(name.get<std::string>());
  }
  return names;
}

std::optional<long long> team_id_argument(const Json& arguments) {
  const Json* team = core::find(arguments, "team_id");
  if (team == nullptr || team->is_null()) return std::nullopt;
  if (team->is_number_integer()) return team->get<long long>();
  if (team->is_number_unsigned()) return static_cast<long long>(team->get<unsigned long long>());
  if (team->is_string()) {
    try {
      std::size_t used = 0;
      // stoll stops at the first character it cannot use, so the parsed length must equal the
      // whole text: "42" gives 42, while "42x" uses two of three characters and reaches the throw
      // below. An empty text or a number too large for long long makes stoll throw and ends there
      // too.
      long long value = std::stoll(team->get<std::string>(), &used);
      if (used == team->get_ref<const std::string&>().size()) return value;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument("team_id must be an integer");
}

}  // namespace

Json SyncRunResult::to_json() const {
  return Json::object({{"attestations_uploaded", attestations_uploaded}, {"cache_refreshed", cache_refreshed}});
}

void refresh_local_static_files(const fs::path& repo_root) {
  try {
    const fs::path target = paths::example_attestation(repo_root);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Whether the directory is there decides, not the error code of creating it; the code only
    // travels in the exception.
    if (!core::is_dir(target.parent_path())) throw fs::filesystem_error("cannot create directory", target.parent_path(), ec);
    // A failed write may leave the error code unset; io_error then stands in, so the exception
    // still names a cause.
    if (!core::atomic_write(target, hooks::example_attestation(), {}, &ec))
      throw fs::filesystem_error("cannot write", target, ec ? ec : std::make_error_code(std::errc::io_error));
  } catch (const std::exception&) {
    logger().debug("Failed to refresh example-attestation.yaml\n" + utils::failure_trace(std::current_exception()));
  }
}

SyncRunResult run_sync(const fs::path& repo_root, const std::optional<std::string>& api_key,
                       const std::string& api_url, const Json& project_id) {
  // Both flags start false and are set only in the last block, so false can mean skipped as well
  // as failed.
  SyncRunResult result;
  process_pending_attestation(repo_root);
  refresh_local_static_files(repo_root);

  guarded("Entire hook strip skipped (best-effort)", [&] { cleanup_entire(repo_root); });
  guarded("Gitignore self-heal skipped (best-effort)", [&] {
    ensure_gitignore(repo_root,
                     std::vector<std::string>(TRELBO_GITIGNORE_ENTRIES.begin(), TRELBO_GITIGNORE_ENTRIES.end()));
  });
  // configured_agents is called inside the guarded step, so a malformed agents entry skips the
  // step instead of ending the sync. The MCP step below reads the entry again for itself.
  guarded("Agent hook self-heal skipped (best-effort)",
          [&] { install_session_start_hooks(repo_root, configured_agents(repo_root)); });
  guarded("Agent MCP self-heal skipped (best-effort)",
          [&] { install_mcp_for_agents(repo_root, configured_agents(repo_root)); });

  // The key is tested here because the refresh dereferences it; an empty key counts as none.
  if (project_id_given(project_id) && api_key && !api_key->empty()) {
    const fs::path attestations = paths::attestations_dir(repo_root);
    result.attestations_uploaded = upload_attestations(api_key, api_url, repo_root, attestations, project_id).ok;
    result.cache_refreshed = refresh_context_store(*api_key, api_url, repo_root, project_id);
  }
  return result;
}

SyncToolAnswer run_sync_tool(const Json& arguments, const std::optional<fs::path>& start) {
  std::optional<fs::path> root = core::find_repo_root(start);
  if (!root) {
    return {"Not inside a git repository. Run this command from your repository (or run git init).", true};
  }
  std::optional<long long> team_id;
  try {
    // Parsed before anything is filed or resolved, so a bad team_id ends the call without changing
    // the repository.
    team_id = team_id_argument(arguments);
  } catch (const std::invalid_argument& error) {
    return {error.what(), true};
  }
  ApiContext api = resolve_api_context(*root);
  auto [archived, resolution] = resolve_if_unlinked(*root, api.api_key, api.api_url, team_id);

  Json project_id = nullptr;
  // A project resolved in this call wins over the stored one. With neither, the id stays null and
  // run_sync does only its local steps.
  if (resolution && resolution->ok()) {
    project_id = *resolution->project_id();
  } else {
    Json config = config::load_local_config(*root);
    if (const Json* stored = core::find(config, "project_id")) project_id = *stored;
  }
  SyncRunResult run = run_sync(*root, api.api_key, api.api_url, project_id);

  Json answer = run.to_json();
  // The commit comes from the filing done during resolution, since run_sync discards what its own
  // process_pending_attestation call returns.
  if (archived.found && archived.matched_commit) answer["attestation_commit"] = *archived.matched_commit;
  if (resolution) {
    if (resolution->ok()) {
      Json project = Json::object({{"id", *resolution->project_id()}, {"created", resolution->created()}});
      if (resolution->title()) project["title"] = *resolution->title();
      answer["project"] = std::move(project);
    } else {
      // A failed resolution is still a normal answer, not a tool error, because the local steps
      // have run. The code is written as null when there is none, so the key is present either
      // way.
      answer["reason"] = resolution->reason().value_or("");
      answer["code"] = resolution->code() ? Json(*resolution->code()) : Json(nullptr);
      answer["remedy"] = remedy(resolution->code());
    }
  }
  return {core::dumps_default(answer), false};
}

void register_mcp_sync_tool() {
  mcp_server::mcp().set_handler("sync", [](const Json& arguments) {
    SyncToolAnswer answer = run_sync_tool(arguments);
    return mcp_server::ToolResult{answer.text, answer.is_error};
  });
}

}  // namespace trelbo::services
