#include "commands/add.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

#include "cli.hpp"
#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "protocol/http_client.hpp"
#include "services/shared.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
using core::escape_markup;

struct RuleOptions {
  std::string rule_type = "check";
  std::string name;
  std::string description;
  std::string rationale;  // empty: not sent
  std::string status = "active";
};

// The platform's field names, in the order it documents them.
Json rule_record(const RuleOptions& options) {
  Json rule = {{"ruleType", options.rule_type},
               {"name", options.name},
               {"description", options.description},
               {"status", options.status}};
  if (!options.rationale.empty()) rule["rationale"] = options.rationale;
  return rule;
}

void add_rule(const RuleOptions& options) {
  auto root = core::get_repo_root();
  Json config = config::load_local_config(root);
  const Json* project_id = config.is_object() ? core::find(config, "project_id") : nullptr;
  if (!project_id || !core::py_truthy(*project_id)) {
    display::error("No project_id found. Run [bold]trelbo setup[/bold] first.");
    throw cli::Exit{1};
  }
  config::Settings settings = config::Settings::load_for_repo(root);
  if (!settings.api_key || settings.api_key->empty()) {
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  display::info("Creating " + escape_markup(options.rule_type) + ": " + escape_markup(options.name));
  try {
    protocol::create_rule(*project_id, *settings.api_key, settings.api_url, rule_record(options));
  } catch (const protocol::TrelboApiError& e) {
    display::error("Failed to create rule: " + escape_markup(e.what()));
    throw cli::Exit{1};
  }
  display::success("Rule created: " + escape_markup(options.name));
  display::console().print("  [dim]Run [bold]trelbo sync[/bold] to update your local cache.[/dim]");
}

}  // namespace

void register_add(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "add", "Add project resources.");
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });
  CLI::App* rule = group->add_subcommand("rule", "Add a rule to the project.");
  auto options = std::make_shared<RuleOptions>();
  rule->add_option("--type,-t", options->rule_type, "Rule type (default: check)")
      ->check(cli::choice({ADD_RULE_TYPES.begin(), ADD_RULE_TYPES.end()}));
  rule->add_option("--name,-n", options->name, "Rule name")->required();
  rule->add_option("--description,-d", options->description, "Rule description")->required();
  rule->add_option("--rationale", options->rationale, "Why this rule exists");
  rule->add_option("--status", options->status, "Rule status (default: active)");
  rule->callback([options] { add_rule(*options); });
}

}  // namespace trelbo::commands
