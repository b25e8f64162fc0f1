#pragma once
// Where Claude Code finds the project's MCP servers: the `.mcp.json` the MCP
// registration (services/mcp_registration.hpp) writes, looked up from a working
// directory the way the agent does.
#include <filesystem>
#include <optional>

namespace trelbo::agents {

// The project's `.mcp.json` for a working directory: the one in `cwd`, else the one
// at the root of the git working tree around it; nullopt when neither is a regular
// file. Never throws.
std::optional<std::filesystem::path> find_mcp_config(const std::filesystem::path& cwd);

}  // namespace trelbo::agents
