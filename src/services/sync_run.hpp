#pragma once
// The whole sync as one call, for callers other than the command line (the MCP
// server's `sync` tool): file the pending attestation, rewrite the example
// attestation, repair the parts of an installation that drift, then upload and
// refresh when a project id and an API key are given.
//
// Nothing here prints. Log records go to the "trelbo.services.sync_core" logger.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

struct SyncRunResult {
  // The upload's ok, when it ran.
  bool attestations_uploaded = false;
  // Whether the refresh succeeded, when it ran.
  bool cache_refreshed = false;

  // {"attestations_uploaded": ..., "cache_refreshed": ...}
  Json to_json() const;
  bool operator==(const SyncRunResult&) const = default;
};

// The steps, in order, each on every call: process_pending_attestation; the example
// attestation; four self-heal steps, each on its own (Entire's leftover hook rows,
// the `.gitignore` entries, the configured agents' session-start rows, their MCP
// registrations), a failure of one being a DEBUG record; then, only when project_id
// and api_key are both given, the upload and the refresh (with workspace writes),
// the refresh running whatever the upload's outcome. It does not resolve a project:
// an unlinked repository is resolved by the caller first (resolve_if_unlinked). A
// failure of the upload other than the ones it reports (rewriting the log) is thrown.
SyncRunResult run_sync(const fs::path& repo_root, const std::optional<std::string>& api_key,
                       const std::string& api_url, const Json& project_id);

// Writes the program's example attestation to `example-attestation.yaml`, replacing
// the repository's copy (atomically). A file-system failure is one DEBUG record
// "Failed to refresh example-attestation.yaml"; never throws.
void refresh_local_static_files(const fs::path& repo_root);

// The MCP `sync` tool: in the repository of the current directory, files the pending
// attestation and links an unlinked repository to its project (the tool's optional
// `team_id` is passed on and saved), then runs run_sync. Answers one JSON text with
// the two flags and, when a resolution ran, its project or its reason and remedy.
struct SyncToolAnswer {
  std::string text;
  bool is_error = false;
};
SyncToolAnswer run_sync_tool(const Json& arguments, const std::optional<fs::path>& start = std::nullopt);

// Plugs run_sync_tool into the program's MCP server as the `sync` tool's handler.
void register_mcp_sync_tool();

}  // namespace trelbo::services
