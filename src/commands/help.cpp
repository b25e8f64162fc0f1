#include "commands/help.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "display/output.hpp"

namespace trelbo::commands {

const std::string_view CONCEPTS_TEXT =
    "**trelbo** tracks your project's architecture, rules, and capabilities \u2014 giving AI coding agents the "
    "context they need to make good decisions.\n"
    "\n"
    "## Core concepts\n"
    "\n"
    "- **Rules** \u2014 team processes, patterns, principles, and ADRs. Run `trelbo help rules` to learn more.\n"
    "- **Architecture** \u2014 C4-style elements, connections, and layers. View with `trelbo state show -c "
    "architecture`.\n"
    "- **Capabilities** \u2014 what your project can do, organized by feature. View with `trelbo state show -c "
    "capabilities`.\n"
    "- **State** \u2014 full project snapshot in Terraform-style format. View with `trelbo state show`.\n"
    "\n"
    "## Common workflows\n"
    "\n"
    "- `trelbo setup project <pid>` \u2014 link a repo to a trelbo project\n"
    "- `trelbo sync` \u2014 upload recorded commits and refresh the cached rules and context\n"
    "- `trelbo rules add` \u2014 define a new rule from the terminal\n"
    "- `trelbo rules show` \u2014 view current project rules\n";

const std::string_view RULES_TEXT =
    "**Rules** define how your team does engineering. AI agents check these during commits to make sure changes "
    "follow your standards.\n"
    "\n"
    "## Rule types\n"
    "\n"
    "- **check** \u2014 a condition that must always hold (e.g. \"all API endpoints must require "
    "authentication\")\n"
    "- **principle** \u2014 a guiding pattern or value (e.g. \"prefer composition over inheritance\")\n"
    "- **adr** \u2014 an Architecture Decision Record documenting a specific decision with context, alternatives, "
    "and consequences\n"
    "- **constraint** \u2014 a check run on the staged change before each commit (e.g. \"no TODO markers in the "
    "diff\")\n"
    "- **process** \u2014 how the work is done, which can ask about or block a command an agent runs (e.g. "
    "\"never force-push to main\")\n"
    "\n"
    "## Managing rules\n"
    "\n"
    "Add a rule from the terminal:\n"
    "```\n"
    "trelbo rules add -n \"Use conventional commits\" -d \"All commits follow conventional commits format\"\n"
    "trelbo rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"
    "trelbo rules add -t adr -n \"Use PostgreSQL\" -d \"PostgreSQL for all relational data\" --rationale \"Team "
    "expertise\"\n"
    "```\n"
    "\n"
    "View current rules:\n"
    "```\n"
    "trelbo rules show\n"
    "```\n"
    "\n"
    "Rules are also visible on the trelbo web dashboard.\n";

void register_help(CLI::App& root) {
  CLI::App* help_group = cli::add_group(root, "help", "Learn about trelbo concepts.");
  cli::run_default_when_bare(*help_group, [] {
    display::section_display("trelbo concepts", CONCEPTS_TEXT, {.color = "blue"});
  });
  CLI::App* rules = help_group->add_subcommand("rules", "Learn about rules \u2014 processes, patterns, and principles.");
  rules->callback([] { display::section_display("Rules", RULES_TEXT, {.color = "purple"}); });
}

}  // namespace trelbo::commands
