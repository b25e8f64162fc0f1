#include "commands/mcp_launch.hpp"

#include "cli.hpp"
#include "mcp_server/server.hpp"

namespace trelbo::commands {
namespace {

constexpr const char* SERVE_HELP =
    "Start the trelbo MCP server (stdio transport).\n"
    "\n"
    "Used by AI agent hosts (Claude Code, Cursor, etc.) via .mcp.json:\n"
    "    {\"command\": \"trelbo\", \"args\": [\"mcp\", \"serve\"]}\n"
    "\n"
    "When trelbo is not on the host's PATH, name the program by its full path:\n"
    "    {\"command\": \"/usr/local/bin/trelbo\", \"args\": [\"mcp\", \"serve\"]}";

void serve() {
  // Standard output belongs to the protocol from here on.
  mcp_server::mcp().run("stdio");
}

}  // namespace

void register_mcp(CLI::App& root) {
  CLI::App* mcp = cli::add_group(root, "mcp", "MCP server commands.");
  // A bare `trelbo mcp` shows the group's help.
  cli::run_default_when_bare(*mcp, [] { throw CLI::CallForHelp(); });
  mcp->add_subcommand("serve", SERVE_HELP)->callback(serve);
}

}  // namespace trelbo::commands
