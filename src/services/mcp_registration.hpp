#pragma once
// Registration of the program's MCP server in the files agent hosts read to start
// MCP servers: the repository's `.mcp.json` (Claude Code) and each other agent's own
// workspace file (Devin's `.devin/config.json`, which also holds its hook rows).
//
// The entry runs the bare `trelbo mcp serve`. It carries no project id, address or
// key: the server resolves those from the local and user configuration and the
// environment when it starts, so these files can be committed and shared, and never
// hold a credential.
//
// The files are the user's too, so an entry is merged in and taken out as text (see
// services/json_text.hpp): other servers, members, comments and layout stay byte for
// byte, a file is written only when something changed (atomically, keeping its
// mode), and a file that does not parse, or whose server table is not a table, is
// left as it is and reported with McpConfigError. Files that lead outside the
// workspace through a link are refused the same way.
//
// Nothing here prints.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

// A configuration file the registration must not or cannot rewrite; what() names it.
struct McpConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
// line runs trelbo. Throws McpConfigError, leaving the file as it was, when
// the file is not a JSON object, its `mcpServers` is not an object, or it cannot
// be written.
bool install_trelbo_entry(const std::filesystem::path& repo_path, const TrelboEntryOptions& options = {});

// Where an agent reads its workspace MCP servers, below the workspace folder:
// Claude Code `.mcp.json`, Devin `.devin/config.json`, Cursor `.cursor/mcp.json`, Gemini CLI
// `.gemini/settings.json`, Codex CLI `.codex/config.toml`, OpenCode
// `opencode.json` (or an existing `opencode.jsonc`), GitHub Copilot
// `.vscode/mcp.json`. nullopt for an agent without one (aider, Windsurf, whose MCP
// configuration is only per user, or a name no agent has). Names are taken as
// typed, aliases included ("codex", "claude" ...).
std::optional<std::filesystem::path> mcp_config_for(std::string_view agent, const std::filesystem::path& workspace);

// Registers the server for one agent in one workspace folder (nothing changes when
// it is registered already). Throws McpConfigError when the agent has no workspace
// MCP configuration or its file cannot be edited.
void install_mcp_for_agent(std::string_view agent, const std::filesystem::path& target);

// Registers the server for each named agent that has a workspace MCP configuration;
// agents without one are passed over, nullopt or an empty list registers nothing.
// Every agent is tried; then one McpConfigError names each file that could not be
// edited.
void install_mcp_for_agents(const std::filesystem::path& repo_root,
                            const std::optional<std::vector<std::string>>& agents);

// Removes the server entry named "trelbo" from the files of the named agents (every
// agent's file when nullopt) and always from `.mcp.json`, which install_trelbo_entry
// writes whatever the agents. Servers of other names stay; a server table, and a
// file, that held nothing but the entry go with it. Every file is tried; then one
// McpConfigError names each file that could not be edited.
void remove_mcp_for_agents(const std::filesystem::path& repo_root,
                           const std::optional<std::vector<std::string>>& agents);

}  // namespace trelbo::services
