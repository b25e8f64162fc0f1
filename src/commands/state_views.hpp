#pragma once
// The `state` views over the platform's cached state, map and rules documents,
// and the MCP server's get_impact tool, which answers from the same map.
#include <CLI/CLI.hpp>

namespace trelbo::commands {

// Gives the MCP server's get_impact tool its answer: the impact of the given
// files on the architecture (elements, rules, unmapped files) as a JSON object.
void register_mcp_impact_tool();

}  // namespace trelbo::commands
