#pragma once
// Registration of the program's MCP server in a repository's `.mcp.json`, the
// file agent hosts (Claude Code, Cursor ...) read to start MCP servers.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace trelbo::commands {

// What the caller knows about the repository's platform link. The entry written
// uses none of it: the server resolves the project, address and key when it
// runs, so `.mcp.json` can be committed and never carries a credential.
struct TrelboEntryOptions {
  core::Json project_id = nullptr;
  std::string api_url = {};
  std::optional<std::string> api_key = {};
};

// The server entry: {"command": "trelbo", "args": ["mcp", "serve"]}.
core::Json trelbo_entry();

// Adds the entry under `mcpServers` as "trelbo" in repo_path/.mcp.json (created
// when missing; other servers and members are kept). True when it was added;
// false when the file already has a "trelbo" server or a server whose command
// line runs trelbo. Throws std::runtime_error, leaving the file as it was, when
// the file is not a JSON object, its `mcpServers` is not an object, or it cannot
// be written.
bool install_trelbo_entry(const std::filesystem::path& repo_path, const TrelboEntryOptions& options = {});

}  // namespace trelbo::commands
