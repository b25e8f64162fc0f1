#include "commands/command_table.hpp"

#include "commands/add.hpp"
#include "commands/attention_views.hpp"
#include "commands/attest.hpp"
#include "commands/change_history.hpp"
#include "commands/context_views.hpp"
#include "commands/diagram_view.hpp"
#include "commands/doc_views.hpp"
#include "commands/finding_views.hpp"
#include "commands/help.hpp"
#include "commands/install_wizard.hpp"
#include "commands/ledger_views.hpp"
#include "commands/login_command.hpp"
#include "commands/mcp_launch.hpp"
#include "commands/memory_views.hpp"
#include "commands/project.hpp"
#include "commands/rule_views.hpp"
#include "commands/session_board.hpp"
#include "commands/skill_views.hpp"
#include "commands/spec_views.hpp"
#include "commands/spend_report.hpp"
#include "commands/sync.hpp"
#include "commands/state_views.hpp"
#include "commands/workspace.hpp"

namespace trelbo::commands {
namespace {

using cli::CommandGroup;
using cli::FastPath;

// Every top-level command, by the name it is attached under.
constexpr CommandGroup COMMAND_GROUPS[] = {
    {"help", register_help, "Learn about trelbo concepts."},
    {"mcp", register_mcp, "MCP server commands."},
    {"ledger", register_ledger, "Record and inspect the process ledger for in-flight changes."},
    {"attention", register_attention, "Record human-needed attention signals."},
    {"auth", register_auth, "Authenticate trelbo with your account."},
    {"spec", register_spec, "Manage behavioral specifications."},
    {"add", register_add, "Add project resources."},
    {"project", register_project, "Manage trelbo projects."},
    {"log", register_log, "Show semantic change history for the current project."},
    {"findings", register_findings, "List and inspect check findings (incl. synthetic drift)."},
    {"spend", register_spend, "Spend by task type, most expensive session, totals."},
    {"diagram", register_diagram, "Show diagram geometry projections."},
    {"attest", register_attest, "Create .trelbo/.commit-attestation.yaml from structured flags."},
    {"rules", register_rules, "View and manage project rules."},
    {"context", register_context, "Context mode (local vs connected) and personal counts."},
    {"docs", register_docs, "View unstructured docs (reference content synced from the platform)."},
    {"workspace", register_workspace, "Manage the folders this machine works in."},
    {"setup", register_setup, "Set up trelbo \u2014 works inside a git repository or standalone."},
    {"memory", register_memory, "View and manage Trelbo memories."},
    {"skills", register_skills, "View and manage project skills."},
    {"session", register_session, "Inspect the session you are in, and other in-flight ones."},
    {"sync", register_sync, "Upload pending attestations to trelbo cloud."},
    {"state", register_state, "Navigate project state."},
};

// Hooks that run on every agent tool call: each reads its own arguments, so the
// run costs neither the parser nor a command tree.
constexpr FastPath FAST_PATHS[] = {
    run_context_fast_path,  // rules context
};

constexpr cli::CommandTable COMMAND_TABLE{COMMAND_GROUPS, FAST_PATHS};

}  // namespace

const cli::CommandTable& command_table() { return COMMAND_TABLE; }

}  // namespace trelbo::commands
