#include "commands/spec_views.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "config/local_config.hpp"
#include "core/change_slug.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_store.hpp"
#include "services/shared.hpp"
#include "services/spec_stubs.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
using core::escape_markup;

constexpr std::size_t DESCRIPTION_LIMIT = 80;
constexpr std::string_view SLUG_MESSAGE = "FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores";
constexpr std::string_view DOMAIN_MESSAGE = "DOMAIN must use lowercase letters, digits, hyphens, or underscores";
constexpr std::string_view NO_KEY_MESSAGE = services::NO_KEY_FOUND;

bool is_reserved_slug(std::string_view slug) {
  return std::find(RESERVED_CHANGE_SLUGS.begin(), RESERVED_CHANGE_SLUGS.end(), slug) != RESERVED_CHANGE_SLUGS.end();
}

// A scalar of an element line: text as it is, a number in decimal.
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return core::py_str(value);
}

// nullopt when the description cannot be shown, which drops the whole block.
std::optional<std::string> description_text(const Json& element) {
  const Json* description = core::find(element, "description");
  if (!description) return std::string();
  if (!description->is_string()) return std::nullopt;
  std::string text = description->get<std::string>();
  if (core::py_len(text) > DESCRIPTION_LIMIT) text = core::py_prefix(text, DESCRIPTION_LIMIT) + "...";
  return text;
}

std::optional<std::string> element_lines(const Json& architecture) {
  std::vector<std::string> lines;
  for (const auto& [key, element] : architecture.items()) {
    if (!element.is_object()) continue;
    const Json* type = core::find(element, "type");
    auto description = description_text(element);
    if (!description) return std::nullopt;
    lines.push_back("- **" + key + "** (" + (type ? scalar_text(*type) : "unknown") + "): " + *description);
  }
  if (lines.empty()) return std::string();
  return "The following architecture elements may be affected:\n\n" + core::join(lines, "\n");
}

std::string relative_change_path(const fs::path& repo_root, const fs::path& change_folder) {
  return change_folder.lexically_relative(repo_root).make_preferred().string();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

void fill_change_folder(const fs::path& folder, const std::string& slug, const std::string& affected) {
  fs::create_directories(folder / "deltas");
  write_text(folder / "proposal.md", services::PROPOSAL_TEMPLATE);
  write_text(folder / "design.md", affected.empty() ? std::string(services::DESIGN_TEMPLATE_NO_CONTEXT)
                                                    : services::design_with_context(affected));
  write_text(folder / "tasks.md", services::TASKS_TEMPLATE);
  for (const auto& [key, text] : services::TECHNICAL_DELTA_TEMPLATES)
    write_text(folder / "deltas" / (std::string(key) + ".md"), text);
  write_text(folder / "deltas" / (slug + ".md"), services::capability_delta_for(slug));
}

// A hidden name beside the change folder: the migration and the ledger skip dot names.
fs::path staging_sibling(const fs::path& folder) {
  std::random_device seed;
  std::string suffix = std::to_string(seed()) + std::to_string(seed());
  return folder.parent_path() / ("." + folder.filename().string() + ".new-" + suffix);
}

void print_scaffold_done(const std::string& relative, const std::string& slug, bool with_context) {
  auto& console = display::console();
  std::string capability = escape_markup(slug + ".md");
  display::success("Created change spec: " + escape_markup(relative));
  console.print("  [dim]proposal.md \u2014 what and why[/dim]");
  console.print("  [dim]design.md \u2014 architectural approach[/dim]");
  console.print("  [dim]tasks.md \u2014 implementation checklist[/dim]");
  console.print("  [dim]deltas/<primitive-type>.md \u2014 declared intent per primitive type[/dim]");
  console.print("  [dim]deltas/" + capability + " \u2014 capabilities for this domain[/dim]");
  console.print();
  console.print("  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename " +
                capability + " or add more <domain>.md files for capability domains beyond '" + escape_markup(slug) +
                "'.[/dim]");
  if (with_context) {
    console.print();
    display::info("Architectural context injected into design.md from cached state");
  }
}

void spec_new(const std::string& slug) {
  if (!core::is_change_slug(slug)) throw cli::UsageError(std::string(SLUG_MESSAGE));
  if (is_reserved_slug(slug)) {
    throw cli::UsageError("FEATURE_SLUG '" + slug +
                          "' names a delta file of every change spec; choose a name for the feature");
  }
  fs::path root = core::get_repo_root();
  fs::path folder = paths::changes_dir(root) / slug;
  std::string relative = relative_change_path(root, folder);
  std::string affected = affected_elements_text(root);
  if (!scaffold_change_spec(root, slug, affected)) {
    display::error("Change spec already exists: " + escape_markup(relative));
    throw cli::Exit{1};
  }
  print_scaffold_done(relative, slug, !affected.empty());
}

// --- spec show ----------------------------------------------------------------------

// The key and the project id the human views need, or the run ends.
std::pair<services::ApiContext, Json> require_key_and_project(const fs::path& root) {
  services::ApiContext context = services::resolve_api_context(root);
  if (!context.api_key || context.api_key->empty()) {
    display::error(services::no_key_message(NO_KEY_MESSAGE));
    throw cli::Exit{1};
  }
  Json project_id = require_project(local_config_or_empty(root), "Specs", true);
  return {context, project_id};
}

[[noreturn]] void fail_fetch(std::string_view prefix, const std::exception& e) {
  display::error(std::string(prefix) + escape_markup(e.what()));
  throw cli::Exit{1};
}

std::string text_or(const Json& entry, std::string_view key, std::string_view fallback) {
  const Json* value = core::find(entry, key);
  if (!value || value->is_null()) return std::string(fallback);
  return scalar_text(*value);
}

void show_index(const fs::path& root, bool as_json) {
  if (as_json) {
    list_specs_json(root);
    return;
  }
  auto [context, project_id] = require_key_and_project(root);
  Json specs = Json::array();
  try {
    Json answer = protocol::fetch_specs_list(*context.api_key, context.api_url, project_id);
    const Json* listed = answer.is_object() ? core::find(answer, "specs") : nullptr;
    if (!answer.is_object() || (listed && !listed->is_array() && !listed->is_null()))
      throw std::runtime_error("the platform's answer is not a spec list");
    if (listed && listed->is_array()) specs = *listed;
  } catch (const std::exception& e) {
    fail_fetch("Failed to fetch specs: ", e);
  }
  if (specs.empty()) {
    display::info("No domain specs found. Run an analysis to generate initial specs.");
    return;
  }
  auto& console = display::console();
  console.print();
  console.print("  [bold]Domain Specs[/bold]  [dim](" + std::to_string(specs.size()) + " domains)[/dim]");
  console.print();
  for (const Json& entry : specs) {
    Json map = entry.is_object() ? entry : Json::object();
    console.print("    [cyan]" + escape_markup(text_or(map, "domain", "unknown")) + "[/cyan]  [dim]" +
                  escape_markup(text_or(map, "updated_at", "")) + "[/dim]");
  }
  console.print();
  console.print("  [dim]trelbo spec show <domain> to view full spec[/dim]");
}

void show_one(const fs::path& root, const std::string& domain) {
  if (!core::is_change_slug(domain)) throw cli::BadParameter(std::string(DOMAIN_MESSAGE), "DOMAIN");
  auto [context, project_id] = require_key_and_project(root);
  std::string content;
  try {
    Json answer = protocol::fetch_spec_content(*context.api_key, context.api_url, project_id, domain);
    if (!answer.is_object()) throw std::runtime_error("the platform's answer is not a spec");
    const Json* value = core::find(answer, "content");
    if (value && value->is_string()) content = value->get<std::string>();
    else if (value && !value->is_null()) throw std::runtime_error("the document's content is not text");
  } catch (const std::exception& e) {
    fail_fetch("Failed to fetch spec: ", e);
  }
  if (content.empty()) {
    display::error("No spec found for domain: " + escape_markup(domain));
    throw cli::Exit{1};
  }
  display::console().print();
  display::console().print(content, {.markup = false});
}

void show(const std::optional<std::string>& domain, bool as_json) {
  fs::path root = core::get_repo_root();
  if (!domain) {
    show_index(root, as_json);
    return;
  }
  if (as_json) {
    show_spec_json(root, *domain);
    return;
  }
  show_one(root, *domain);
}

// --- JSON producers -------------------------------------------------------------------

bool linked(const fs::path& root) { return !linked_project_id(config::load_local_config(root)).is_null(); }

constexpr std::string_view GROUP_HELP =
    "Manage behavioral specifications.\n"
    "\n"
    "Examples:\n"
    "    trelbo spec new add-payments       # Scaffold a change spec\n"
    "    trelbo spec show                   # Index of domain specs from platform\n"
    "    trelbo spec show auth              # One domain spec in full";

constexpr std::string_view NEW_HELP =
    "Scaffold a new change spec for a feature.\n"
    "\n"
    "Creates .trelbo/changes/<feature_slug>/ with proposal.md, design.md, tasks.md, and a deltas/ directory for "
    "delta specs.";

constexpr std::string_view LIST_HELP =
    "Deprecated alias for `trelbo spec show`.\n"
    "\n"
    "Kept (hidden) because the desktop cockpit ships a pinned CLI and still calls\n"
    "`spec list --json`; it delegates rather than duplicating, so the two spellings\n"
    "cannot drift.";

}  // namespace

std::string affected_elements_text(const fs::path& repo_root) {
  fs::path state = paths::resolve(repo_root, "trelbostate.yaml");
  if (!core::exists(state)) return {};
  try {
    auto bytes = core::read_file(state);
    if (!bytes || !core::is_valid_utf8(*bytes)) return {};
    Json document = core::yaml_load(*bytes);
    if (!document.is_object() || document.empty()) return {};
    const Json* architecture = core::find(document, "architecture");
    if (!architecture || !architecture->is_object() || architecture->empty()) return {};
    return element_lines(*architecture).value_or(std::string());
  } catch (const std::exception&) {
    return {};
  }
}

bool scaffold_change_spec(const fs::path& repo_root, const std::string& slug, const std::string& affected) {
  fs::path folder = paths::change_dir(repo_root, slug);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return false;
  fs::create_directories(folder.parent_path());
  fs::path staging = staging_sibling(folder);
  try {
    fill_change_folder(staging, slug, affected);
    if (fs::exists(fs::symlink_status(folder, ec))) {
      fs::remove_all(staging, ec);
      return false;
    }
    fs::rename(staging, folder);
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  return true;
}

MigrationCounts auto_migrate_specs_to_deltas(const fs::path& repo_root) {
  MigrationCounts counts;
  fs::path changes = paths::changes_dir(repo_root);
  if (!core::is_dir(changes)) return counts;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(changes)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    std::string name = entry.filename().string();
    std::error_code ec;
    if (!fs::is_directory(entry, ec) || core::starts_with(name, ".")) continue;
    fs::path legacy = entry / "specs";
    fs::path target = entry / "deltas";
    bool has_legacy = fs::exists(fs::symlink_status(legacy, ec));
    bool has_target = fs::exists(fs::symlink_status(target, ec));
    if (!has_legacy) {
      if (has_target) ++counts.skipped_already;
      continue;
    }
    if (has_target) {
      display::warning(escape_markup(name) +
                       ": both specs/ and deltas/ exist \u2014 manual merge required (keep the authoritative "
                       "content in deltas/ and remove the legacy specs/ folder)");
      ++counts.skipped_conflict;
      continue;
    }
    fs::rename(legacy, target, ec);
    if (ec) {
      display::warning(escape_markup(name) + ": rename failed: " + escape_markup(ec.message()));
      ++counts.skipped_conflict;
      continue;
    }
    ++counts.upgraded;
    display::console().print("  [green]auto-migrated[/green] " + escape_markup(name) + "/specs \u2192 deltas");
  }
  return counts;
}

void list_specs_json(const fs::path& repo_root) {
  Json cached = services::context_store::list_cached_specs(repo_root);
  if (cached.empty()) {
    // A polled record: a slow platform gets the hook's short budget.
    const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
    if (services::context_store::hydrate_specs_cache(repo_root)) cached = services::context_store::list_cached_specs(repo_root);
  }
  if (!cached.empty()) {
    std::vector<SpecSummary> specs;
    for (const Json& entry : cached)
      specs.emplace_back(SpecSummary({{"domain", entry.at("domain")}, {"updated_at", entry.value("updated_at", Json())}}));
    emit(SpecListData({{"available", true}, {"specs", specs}}));
    return;
  }
  emit(SpecListData({{"available", false}, {"reason", linked(repo_root) ? "not_synced" : "no_project"}}));
  // The plain index fails here too: no project, or a platform it could not read.
  throw cli::Exit{1};
}

void show_spec_json(const fs::path& repo_root, const std::string& domain) {
  // A DOMAIN that is no slug can name no cached spec and is never sent anywhere.
  if (!core::is_change_slug(domain)) {
    emit(SpecShowData({{"available", false}, {"domain", domain}, {"reason", "not_found"}}));
    throw cli::Exit{cli::USAGE_EXIT_CODE};  // the plain view refuses such a DOMAIN as a usage error
  }
  services::context_store::CachedDocument spec = services::context_store::read_cached_spec(repo_root, domain);
  if (!spec.content) {
    const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
    if (services::context_store::hydrate_specs_cache(repo_root, domain))
      spec = services::context_store::read_cached_spec(repo_root, domain);
  }
  if (spec.content) {
    emit(SpecShowData({{"available", true},
                       {"domain", domain},
                       {"content", *spec.content},
                       {"updated_at", spec.updated_at ? Json(*spec.updated_at) : Json()}}));
    return;
  }
  std::string reason = "no_project";
  if (linked(repo_root)) {
    auto key = services::resolve_api_context(repo_root).api_key;
    reason = key && !key->empty() ? "not_found" : "not_synced";
  }
  emit(SpecShowData({{"available", false}, {"domain", domain}, {"reason", reason}}));
  throw cli::Exit{1};
}

void register_spec(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "spec", std::string(GROUP_HELP));
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  CLI::App* create = group->add_subcommand("new", std::string(NEW_HELP));
  auto slug = std::make_shared<std::string>();
  create->add_option("FEATURE_SLUG", *slug)->required();
  create->callback([slug] { spec_new(*slug); });

  CLI::App* show_cmd = group->add_subcommand("show", "Show domain specs \u2014 an index, or one DOMAIN in full.");
  auto domain = std::make_shared<std::string>();
  auto show_json = std::make_shared<bool>(false);
  CLI::Option* domain_arg = show_cmd->add_option("DOMAIN", *domain);
  show_cmd->add_flag("--json", *show_json, "Emit the versioned spec contract (for tooling).");
  show_cmd->callback([domain, domain_arg, show_json] {
    show(domain_arg->count() ? std::optional<std::string>(*domain) : std::nullopt, *show_json);
  });

  CLI::App* list = group->add_subcommand("list", std::string(LIST_HELP));
  cli::hide(*list);
  auto list_json = std::make_shared<bool>(false);
  list->add_flag("--json", *list_json);
  list->callback([list_json] { show(std::nullopt, *list_json); });
}

}  // namespace trelbo::commands
