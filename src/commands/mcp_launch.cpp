#include "commands/mcp_launch.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "commands/context_views.hpp"
#include "commands/memory_views.hpp"
#include "commands/rule_views.hpp"
#include "commands/state_views.hpp"
#include "config/local_config.hpp"
#include "core/repo_root.hpp"
#include "display/output.hpp"
#include "mcp_server/server.hpp"
#include "services/mcp_registration.hpp"
#include "services/shared.hpp"
#include "services/sync_run.hpp"
#include "core/text.hpp"

#include <exception>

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

constexpr const char* INSTALL_HELP =
    "Install trelbo MCP server entry in .mcp.json.\n"
    "\n"
    "Equivalent to 'trelbo setup mcp'. Kept for backward compatibility.";

void install() {
  const std::filesystem::path root = core::get_repo_root();  // outside a repository: usage error
  try {
    const core::Json config = config::load_local_config(root);
    core::Json project_id = nullptr;
    if (config.is_object() && !config.empty()) project_id = config.value("project_id", core::Json());
    const services::ApiContext api = services::resolve_api_context();
    const bool added = services::install_trelbo_entry(root, {.project_id = project_id, .api_url = api.api_url,
                                                   .api_key = api.api_key});
    if (added) {
      display::success("trelbo MCP server installed in .mcp.json");
    } else {
      display::warning("trelbo MCP server already configured in .mcp.json");
    }
  } catch (const std::exception& e) {
    // Neither line: the run ends unsuccessfully with the cause on standard error.
    display::error(core::escape_markup(e.what()));
    throw cli::Exit{1};
  }
}

void serve() {
  services::register_mcp_sync_tool();
  register_mcp_context_tool();
  register_mcp_impact_tool();
  register_mcp_memory_tool();
  register_mcp_rules_tool();
  // Standard output belongs to the protocol from here on.
  mcp_server::mcp().run("stdio");
}

}  // namespace

void register_mcp(CLI::App& root) {
  CLI::App* mcp = cli::add_group(root, "mcp", "MCP server commands.");
  // A bare `trelbo mcp` shows the group's help.
  cli::run_default_when_bare(*mcp, [] { throw CLI::CallForHelp(); });
  mcp->add_subcommand("serve", SERVE_HELP)->callback(serve);
  mcp->add_subcommand("install", INSTALL_HELP)->callback(install);
}

}  // namespace trelbo::commands
