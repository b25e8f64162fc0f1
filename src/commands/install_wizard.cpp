#include "commands/install_wizard.hpp"

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "agents/agent_trust.hpp"
#include "agents/aider.hpp"
#include "agents/hook_stages.hpp"
#include "agents/registry.hpp"
#include "bootstrap/socket_client.hpp"
#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "commands/project_discovery.hpp"
#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "core/undo_record.hpp"
#include "display/output.hpp"
#include "hooks/agent_briefing.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/device_login.hpp"
#include "services/gate_integrity.hpp"
#include "services/guardrails.hpp"
#include "services/health_checks.hpp"
#include "services/hook_installer.hpp"
#include "services/mcp_registration.hpp"
#include "services/data_folder_loss.hpp"
#include "services/setup_files.hpp"
#include "services/shared.hpp"
#include "services/sync_core.hpp"
#include "services/sync_refresh.hpp"
#include "services/workspace_seeding.hpp"
#include "utils/soft_fail.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <unordered_set>

namespace trelbo::commands {
namespace setup {
namespace {

using core::Json;
using core::escape_markup;

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.commands.install_wizard");
  return log;
}

void print(const std::string& markup) { display::console().print(markup); }
void blank() { display::console().print(); }

// --- Files outside the repository ------------------------------------------------------

// Files in the home directory as people write them: "~/.claude/settings.json, ~/.codex/hooks.json".
std::string home_relative_list(const std::vector<fs::path>& files) {
  std::vector<std::string> shown;
  for (const fs::path& file : files) shown.push_back(escape_markup(core::home_relative(file)));
  return core::join(shown, ", ");
}

// A file as the user knows it: relative to the repository inside it, home-relative
// under the home directory.
std::string shown_path(const fs::path& root, const fs::path& file) {
  const fs::path relative = file.lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  return core::home_relative(file);
}

// What a step wrote outside the repository, for the end of its line: "wrote
// ~/.claude/settings.json, ~/.trelbo/config.yaml" (the agents' files first, each
// once); empty when it wrote nothing there.
std::string wrote_outside(const std::vector<fs::path>& files) {
  std::vector<fs::path> once;
  for (const fs::path& file : files)
    if (std::find(once.begin(), once.end(), file) == once.end()) once.push_back(file);
  std::stable_partition(once.begin(), once.end(), [](const fs::path& file) { return file != config::get_config_path(); });
  return once.empty() ? std::string() : "wrote " + home_relative_list(once);
}

// A step line's detail with what the step wrote outside the repository after it.
std::string with_writes(std::string detail, const std::vector<fs::path>& files) {
  const std::string wrote = wrote_outside(files);
  if (wrote.empty()) return detail;
  return detail.empty() ? wrote : detail + " " + std::string(display::GLINT) + " " + wrote;
}

// The user configuration, when a save wrote it.
std::vector<fs::path> user_config_if(bool written) {
  if (!written) return {};
  return {config::get_config_path()};
}

// --- Agent names ---------------------------------------------------------------------

// The agents `setup ensure` can wire.
std::vector<std::string> sorted_agent_keys() {
  std::vector<std::string> keys = services::setup_agents();
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string sorted_agent_list() { return core::join(sorted_agent_keys(), ", "); }

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The saved agent list of a folder, each entry resolved to an agent key (aider's,
// which has no instruction file, too); entries that name no agent drop out, repeats
// stay.
std::vector<std::string> configured_agents(const fs::path& target) {
  Json config = config::load_local_config(target);
  const Json* saved = config.is_object() ? core::find(config, "agents") : nullptr;
  std::vector<std::string> out;
  if (saved == nullptr || !saved->is_array()) return out;
  for (const Json& entry : *saved) {
    if (entry.is_null()) continue;
    if (std::optional<std::string> key = services::resolve_setup_agent(json_text(entry))) out.push_back(*key);
  }
  return out;
}

// The wizard keeps a no to one of its parts in the local configuration ("mcp:
// false" for the MCP question, "hooks: false" for advisory mode), so later runs that
// wire agents do not register what the user declined, and the doctor takes the
// missing part for the choice it was.
bool declined(const Json& config, std::string_view key) {
  const Json& choice = core::member(config, key);
  return choice.is_boolean() && !choice.get<bool>();
}
bool mcp_declined(const Json& config) { return declined(config, "mcp"); }

// Saves the answer for one part; a yes leaves no key behind.
void save_choice(const fs::path& repo_root, std::string_view key, bool enabled) {
  Json config = config::load_local_config(repo_root);
  if (!config.is_object()) config = Json::object();
  if (enabled == !declined(config, key)) return;
  if (enabled) config.erase(std::string(key));
  else config[std::string(key)] = false;
  config::save_local_config(repo_root, config);
}
void save_mcp_choice(const fs::path& repo_root, bool enabled) { save_choice(repo_root, "mcp", enabled); }

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// The agents whose session-start rows the folder's agent files carry: what setup
// wired there before, with or without a saved list (a folder wired before its git
// init has none).
std::vector<std::string> agents_with_rows(const fs::path& target) {
  std::vector<std::string> agents;
  for (const std::string& agent : sorted_agent_keys())
    if (services::repo_has_session_start_row(target, agent)) agents.push_back(agent);
  return agents;
}

// The first non-empty of: the folder's instruction files, the saved list, the
// agents wired there, the machine.
std::vector<std::string> inferred_agents(const fs::path& target) {
  std::vector<std::string> agents = hooks::detect_agents(target);
  if (agents.empty()) agents = configured_agents(target);
  if (agents.empty()) agents = agents_with_rows(target);
  if (agents.empty()) agents = services::detect_agents_global();
  return agents;
}

// --- The conversation the guardrail installer speaks through -----------------------

class ConsoleConversation : public services::SetupConversation {
 public:
  void say(services::SetupMessageKind kind, std::string_view text) override {
    switch (kind) {
      case services::SetupMessageKind::line:
        if (text.empty()) {
          blank();
        } else {
          display::console().print(text);
        }
        break;
      case services::SetupMessageKind::info: display::info(text); break;
      case services::SetupMessageKind::success: display::success(text); break;
      case services::SetupMessageKind::warning: display::warning(text); break;
    }
  }
  std::string ask(std::string_view question, std::string_view default_answer) override {
    return display::console().ask(question, {.default_value = std::string(default_answer)});
  }
};

// --- Repository root ------------------------------------------------------------------

fs::path current_dir() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  return error ? fs::path(".") : cwd;
}

// What setup writes next into `.trelbo/`, or removes with it, must not bury what its
// loss (git clean -x) took: the commits since the first setup get their records back
// first (so removal keeps them as it keeps any not uploaded), and a folder a stash
// holds stops the run.
fs::path with_data_folder_back(const fs::path& root) {
  commands::data_folder_usable(root, false);
  return root;
}

// The working tree a setup command wires, found from `start` as git finds it (the
// root from any subfolder, of a linked working tree, of a sparse checkout): what git
// runs at a commit lives there, so nothing of setup belongs in a subfolder. nullopt
// outside any repository. Inside a git directory (a bare repository, `.git` itself)
// there is nothing to wire and nothing is written: the run ends with status 1.
std::optional<fs::path> repository_to_wire(const fs::path& start) {
  try {
    if (std::optional<fs::path> root = core::find_work_tree_root(start)) return with_data_folder_back(*root);
    return std::nullopt;
  } catch (const cli::UsageError& no_work_tree) {
    throw cli::Failure(no_work_tree.what());
  }
}

// The repository root, found as repository_to_wire finds it; outside one the
// command fails (exit status 1) with the helpers' own message.
fs::path repo_root_or_fail() {
  try {
    return core::get_repo_root();
  } catch (const cli::UsageError& outside) {
    throw cli::Failure(outside.what());
  }
}

fs::path repository_to_wire_or_fail() { return with_data_folder_back(repo_root_or_fail()); }

// Wired outside a repository, agents get their files, but no commit is checked: git
// runs the hooks, so they come with the repository, and this is how they get there.
constexpr std::string_view HOOKS_COME_WITH_A_REPOSITORY =
    "git hooks come with the repository \u2014 after git init, run trelbo setup hooks";

void say_hooks_come_with_a_repository() {
  step_skip("Git hooks", "not a git repository: " + std::string(HOOKS_COME_WITH_A_REPOSITORY));
}

// --- Hook scripts -------------------------------------------------------------------

// Writes a hook script when nothing is there; answers whether the file at that place
// is setup's own script (written now, or carrying its marker), the only kind git may
// be told to run.
bool script_is_ours(const fs::path& path, std::string (*text)()) {
  if (!core::is_symlink(path) && !core::exists(path)) {
    services::write_shell_script(path, text());
    services::make_executable(path);
    return true;
  }
  if (core::is_symlink(path) || !core::is_file(path)) return false;
  std::optional<std::string> existing = core::read_prefix(path, 4096);
  return existing && hooks::is_trelbo_script(*existing);
}

// A script of that name trelbo did not write is never run by the hook: the check is
// not in place, so wiring is incomplete and the line says how to finish it.
std::string foreign_script_failure(const fs::path& target, std::string_view script, std::string_view hook) {
  return "scripts/" + std::string(script) + " in " + target.string() +
         " is not a script trelbo wrote: kept as it is, and the " + std::string(hook) +
         " hook is not set to run it (move it aside and run trelbo setup ensure again)";
}

// The repository's `scripts` folder, made when missing. It comes with the
// repository, so a link there (a clone may carry one) is never written through.
fs::path scripts_folder(const fs::path& target) {
  const fs::path scripts = target / "scripts";
  if (!core::confined_join(target, "scripts"))
    throw hooks::InstallError(scripts.string() + " leads outside the repository; trelbo does not write through it");
  if (core::is_symlink(scripts))
    throw hooks::InstallError(scripts.string() + " is a link; trelbo does not write through it");
  if (core::exists(scripts) && !core::is_dir(scripts))
    throw hooks::InstallError(scripts.string() + " is a file, not a folder: move it aside and run trelbo setup ensure again");
  std::error_code error;
  if (!core::make_dir(scripts, &error))
    throw hooks::InstallError("Could not create " + scripts.string() + ": " + error.message());
  return scripts;
}

// The git-hook part of wiring one agent; true when both hooks now run setup's
// scripts. A hook trelbo cannot edit is a failure that says how to chain the check.
bool install_git_hooks(const fs::path& target, std::vector<std::string>& failures,
                       std::vector<std::string>& warnings) {
  const fs::path scripts = scripts_folder(target);
  const bool pre = script_is_ours(scripts / hooks::PRE_COMMIT_SCRIPT, hooks::attestation_pre_commit_script);
  const bool post = script_is_ours(scripts / hooks::POST_COMMIT_SCRIPT, hooks::post_commit_upload_script);
  if (!pre) failures.push_back(foreign_script_failure(target, hooks::PRE_COMMIT_SCRIPT, "pre-commit"));
  if (!post) failures.push_back(foreign_script_failure(target, hooks::POST_COMMIT_SCRIPT, "post-commit"));
  services::InstallHooksOptions options;
  options.pre_commit_command = pre ? std::string(hooks::PRE_COMMIT_COMMAND) : "";
  options.post_commit_command = post ? std::string(hooks::POST_COMMIT_COMMAND) : "";
  services::InstallHooksResult result = services::install_hooks(target, options);
  for (const services::HookResult* hook : {&result.pre_commit, &result.post_commit})
    if (hook->status == services::HookStatus::not_shell) failures.push_back(hook->message);
    else if (!hook->rewrite_warning.empty()) warnings.push_back(hook->rewrite_warning);
  return pre && post && services::is_success(result.pre_commit.status) && services::is_success(result.post_commit.status);
}

// The user-level rows about to be written serve this folder too: removal elsewhere
// keeps them while it is wired. A user configuration that cannot be written costs
// only that. True when the configuration was written.
bool note_wired(const fs::path& target) {
  try {
    return config::add_wired_repository(target);
  } catch (const std::exception& error) {
    logger().warning(utils::error_message(error));
    return false;
  }
}

void append(std::vector<fs::path>& to, const std::vector<fs::path>& files) { to.insert(to.end(), files.begin(), files.end()); }

// Whether the folder is the working tree of a git repository: a `.git` entry, or
// (GIT_DIR and GIT_WORK_TREE apart) git's own answer naming this folder.
bool has_git_entry(const fs::path& target) {
  if (core::exists(target / ".git") || core::is_symlink(target / ".git")) return true;
  if (!core::getenv_opt("GIT_DIR")) return false;
  std::optional<fs::path> top = core::find_repo_root(target);
  std::error_code error;
  return top && fs::equivalent(*top, target, error);
}

// Runs one wiring step; a failure is kept (once: several steps may trip over the
// same file) and answers false.
bool attempt(std::vector<std::string>& failures, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    std::string message = utils::error_message(error);
    if (std::find(failures.begin(), failures.end(), message) == failures.end()) failures.push_back(message);
    return false;
  }
}

}  // namespace

// --- Terminal probe and step lines -------------------------------------------------

bool stdin_is_tty() {
#ifdef _WIN32
  // A NUL device passes _isatty; only a console has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
  return isatty(STDIN_FILENO) == 1;
#endif
}

void step_done(std::string_view label, std::string_view detail) {
  std::string line = "  [green]\u25cf[/green] " + std::string(label);
  if (!detail.empty()) line += " [dim]" + std::string(display::GLINT) + " " + std::string(detail) + "[/dim]";
  print(line);
}

void step_skip(std::string_view label, std::string_view detail) {
  std::string line = "  [dim]\u25cb[/dim] [dim]" + std::string(label);
  if (!detail.empty()) line += " \u2014 " + std::string(detail);
  print(line + "[/dim]");
}

// --- Agent wiring --------------------------------------------------------------------

EnsureResult ensure_impl(const fs::path& target, const std::string& agent, bool hooks) {
  Json config = config::load_local_config(target);
  const Json* project_id = config.is_object() ? core::find(config, "project_id") : nullptr;
  const std::vector<std::string> one{agent};
  EnsureResult result;
  result.mode = project_id != nullptr && core::py_truthy(*project_id) ? "project " + json_text(*project_id)
                                                                      : "no project yet";
  attempt(result.failures, [&] { services::install_session_start_hooks(target, one); });
  attempt(result.failures, [&] { append(result.user_files, services::install_user_session_start_hooks(one)); });
  std::vector<services::SeedRefusal> refused;
  bool seeded = false;
  attempt(result.failures, [&] {
    std::vector<std::string> done = services::seed_agents(target, one, &refused);
    seeded = std::find(done.begin(), done.end(), agent) != done.end();
  });
  for (const services::SeedRefusal& refusal : refused) result.failures.push_back(refusal.reason);

  bool git_hooks = false;
  // The local log and cache are no repository content, whichever road made them.
  const bool in_git = has_git_entry(target);
  if (in_git) attempt(result.failures, [&] { services::ensure_gitignore(target); });
  if (hooks && in_git) {
    attempt(result.failures, [&] { git_hooks = install_git_hooks(target, result.failures, result.warnings); });
    attempt(result.failures, [&] { append(result.user_files, services::install_agent_rows(target, one)); });
    if (git_hooks) services::gate_integrity::accept_as_is(target);
  }
  bool mcp = false;
  if (!mcp_declined(config) && services::mcp_config_for(agent, target))
    mcp = attempt(result.failures, [&] { services::install_mcp_for_agent(agent, target); });

  if (seeded) result.wired.push_back("instructions (" + result.mode + ")");
  if (services::repo_has_session_start_row(target, agent)) result.wired.emplace_back("session-start hook");
  if (git_hooks) result.wired.emplace_back("git hooks");
  if (mcp) result.wired.emplace_back("mcp");
  if (result.wired.empty() && result.failures.empty())
    result.failures.push_back("nothing wired: " + target.string() +
                              (in_git ? " holds nothing of " + agent + " to wire"
                                      : " is not a git repository, and " + agent + " is wired through git's hooks") +
                              " \u2014 run trelbo setup ensure inside your repository");
  // Only a folder that holds trelbo's hooks relies on the user-level rows.
  if (services::footprint(target).any() && note_wired(target)) result.user_files.push_back(config::get_config_path());
  return result;
}

bool wire_agents(const fs::path& target, const std::vector<std::string>& agents, bool hooks) {
  bool complete = true;
  for (const std::string& agent : agents) {
    EnsureResult result = ensure_impl(target, agent, hooks);
    std::vector<std::string> parts;
    for (const std::string& part : result.wired) parts.push_back(escape_markup(part));
    std::string line = core::join(parts, ", ");
    // One line per agent: a wiring with a failed step is a failure, naming what is
    // in place beside what is not.
    if (!result.complete()) {
      std::vector<std::string> failures;
      for (const std::string& failure : result.failures) failures.push_back(escape_markup(failure));
      line = core::join(failures, "; ") + (line.empty() ? "" : " \u2014 in place: " + line);
    }
    line = with_writes(line, result.user_files);
    if (!result.complete()) display::error(escape_markup(agent) + ": " + line);
    else if (!line.empty()) display::success(escape_markup(agent) + ": " + line);
    for (const std::string& warning : result.warnings) display::warning(escape_markup(agent) + ": " + escape_markup(warning));
    complete = complete && result.complete();
  }
  return complete;
}

void wire_folder(const fs::path& target) {
  std::vector<std::string> agents = hooks::detect_agents(target);
  if (agents.empty()) agents = services::detect_agents_global();
  if (agents.empty()) {
    step_skip("Agents", "none detected \u2014 trelbo setup ensure --agent <a>");
    return;
  }
  wire_agents(target, agents, false);
}

void record_agents(const fs::path& repo_root, const std::vector<std::string>& agents, bool keep_saved) {
  Json config = config::load_local_config(repo_root);
  if (!config.is_object()) config = Json::object();
  std::vector<std::string> saved;
  const Json* raw = core::find(config, "agents");
  if (raw != nullptr && raw->is_array())
    for (const Json& entry : *raw) saved.push_back(json_text(entry));
  std::vector<std::string> chosen = agents;
  if (keep_saved) {
    std::vector<std::string> known = configured_agents(repo_root);
    chosen.insert(chosen.end(), known.begin(), known.end());
  }
  chosen = sorted_unique(chosen);
  const bool stamped = core::find(config, "installed_at") != nullptr;
  if (!stamped || sorted_unique(saved) != chosen) {
    config["agents"] = chosen;
    if (!stamped) services::stamp_installation(repo_root, config);
    config::save_local_config(repo_root, config);
  }
}

// --- Repository state the removal weighs ------------------------------------------

long long unsynced_attestations(const fs::path& repo_root) {
  services::AttestationLog log = services::read_attestation_log(paths::log_jsonl(repo_root));
  return static_cast<long long>(log.size()) + log.unaddressable;
}

namespace {

// The folders the user configuration knows trelbo wired: its wired list, then the
// repositories of its `projects` map, each once, resolved.
std::vector<std::string> known_wired_folders() {
  std::vector<std::string> folders;
  for (const std::string& folder : config::wired_repositories()) folders.push_back(config::resolve_folder(folder));
  Json config;
  try {
    config = config::load_config();
  } catch (const std::exception&) {
  }
  if (const Json* projects = core::find(config, "projects"); projects != nullptr && projects->is_object())
    for (const auto& [path, id] : projects->items())
      if (!path.empty()) folders.push_back(config::resolve_folder(path));
  // Each once, kept in order, looked up in a set: a configuration naming many
  // folders would pay for each once per folder before it.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& folder : folders)
    if (seen.insert(folder).second) unique.push_back(std::move(folder));
  return unique;
}

}  // namespace

OtherWiredUse other_wired_use(const fs::path& repo_root) {
  OtherWiredUse use;
  const std::string self = config::resolve_folder(repo_root.string());
  for (const std::string& folder : known_wired_folders()) {
    const fs::path path(folder);
    if (folder == self || !core::is_dir(path)) continue;
    const services::RepositoryFootprint held = services::footprint(path);
    if (!held.any()) continue;
    use.repositories.push_back(path);
    use.hook_types.insert(held.hook_types.begin(), held.hook_types.end());
    const Json saved = config::load_local_config(path);
    const Json* agents = saved.is_object() ? core::find(saved, "agents") : nullptr;
    if (agents == nullptr || !agents->is_array() || agents->empty()) {
      for (const auto& entry : agents::HOOK_TYPE_FILES) use.hook_types.emplace(entry.hook_type);
      continue;
    }
    for (const Json& agent : *agents)
      if (agent.is_string())
        if (std::string type = services::hook_type_of(agent.get<std::string>()); !type.empty())
          use.hook_types.insert(type);
  }
  return use;
}


namespace {

using core::Json;
using core::escape_markup;

constexpr const char* SKIP_SKILLS_ENV = "TRELBO_SKIP_PLATFORM_SKILLS";
constexpr const char* API_KEY_ENV_NAME = "TRELBO_API_KEY";

// --- Help texts ----------------------------------------------------------------------

constexpr const char* SETUP_HELP =
    "Set up trelbo \u2014 works inside a git repository or standalone.\n"
    "\n"
    "Running ``trelbo setup`` with no subcommand launches the interactive wizard.\n"
    "Inside a git repo it configures hooks, MCP, and project linking.\n"
    "Outside a repo it saves your API key for remote project browsing.\n"
    "\n"
    "Subcommands for non-interactive use:\n"
    "    trelbo setup auth <api-key>         Save and verify an API key\n"
    "    trelbo setup project <pid>          Link this repo to a project\n"
    "    trelbo setup project --check-access List accessible projects\n"
    "    trelbo setup ensure [--agent <a>]   Wire agents up promptlessly (local, idempotent)\n"
    "    trelbo setup hooks                  Install git hooks\n"
    "    trelbo setup mcp                    Install MCP server entry\n"
    "    trelbo setup doctor                 Read-only install health check\n"
    "    trelbo setup remove                 Uninstall trelbo from this repo\n"
    "\n"
    "Upgrading: installing a newer trelbo binary (or rebuilding it) only replaces the CLI\n"
    "binary \u2014 it does not touch any repo. Re-run ``trelbo setup`` in each repo\n"
    "afterward to refresh that repo's hooks/config to the new version (an\n"
    "existing ``.trelbo/.platform/config.yaml`` is detected and this becomes a refresh,\n"
    "not a fresh setup). Pass --no-hooks on that re-run to keep your existing\n"
    "(pre-upgrade) hook behavior instead of picking up the new hooks.\n"
    "\n"
    "Note: without hooks installed, trelbo runs in advisory mode \u2014 commands like\n"
    "``trelbo sync``, ``trelbo state show``, ``trelbo rules show`` all work normally,\n"
    "you just lose the pre-commit attestation gate and auto-sync-after-commit.";

constexpr const char* AUTH_HELP =
    "Save and verify an API key.\n"
    "\n"
    "Without API_KEY the key is read from standard input: at a terminal it is\n"
    "asked for without echo, otherwise the first line piped in is taken. A key\n"
    "given as an argument lands in your shell history and in the process list,\n"
    "so prefer leaving it out.\n"
    "\n"
    "Example:\n"
    "    trelbo setup auth tb_live_0123456789abcdef";

constexpr const char* PROJECT_HELP =
    "Link this repo to a project, or list accessible projects.\n"
    "\n"
    "Examples:\n"
    "    trelbo setup project                 # Pick from your projects\n"
    "    trelbo setup project 42              # Link to project 42 directly\n"
    "    trelbo setup project --check-access  # List projects without linking";

constexpr const char* DOCTOR_HELP =
    "Read-only repo-health check for trelbo install integrity.\n"
    "\n"
    "Diagnoses silently-broken installs (dangling core.hooksPath, missing hook\n"
    "rows, stale agent hooks). Always exits 0 \u2014 reports pass/fail with fix hints.\n"
    "\n"
    "Example:\n"
    "    trelbo setup doctor";

constexpr const char* HOOKS_HELP =
    "Install/refresh git hooks, attestation scripts, and agent guidance.\n"
    "\n"
    "Safe to re-run after upgrading trelbo \u2014 picks up new hook scripts,\n"
    "guidance content, and formats. Reads existing project config, no prompts;\n"
    "a repository without one (a folder wired before git init) is configured\n"
    "for the agents it shows.\n"
    "\n"
    "Example:\n"
    "    cmake --build build && trelbo setup hooks";

constexpr const char* ENSURE_HELP =
    "Ensure agents are fully wired up in ONE workspace \u2014 instruction block,\n"
    "hooks, and MCP registration. Local filesystem only, no network round trip.\n"
    "\n"
    "Built for callers (e.g. an IDE/desktop launch path) that need a specific\n"
    "agent usable in a specific workspace right before spawning it, without\n"
    "paying for a full `trelbo sync` (which talks to the cloud for a\n"
    "project-linked workspace). Whether the block carries a project line needs\n"
    "no network either: it reads whether .trelbo/.platform/config.yaml already\n"
    "has a project_id, the same file `trelbo setup`/`trelbo sync` themselves\n"
    "write \u2014 so the answer is already on disk by the time a workspace is\n"
    "linked.\n"
    "\n"
    "Idempotent \u2014 safe to call before every launch. Exits 0 even when\n"
    "everything was already in place. With no --agent, infers targets from\n"
    "workspace files, machine signals, and the saved config agent list.\n"
    "\n"
    "Example:\n"
    "    trelbo setup ensure --agent codex --dir /path/to/workspace";

constexpr const char* REMOVE_HELP =
    "Remove trelbo from this repo \u2014 git hooks, MCP entries, and .trelbo/.\n"
    "\n"
    "Undoes everything ``trelbo setup`` installs: strips the trelbo-marked\n"
    "blocks from git pre-commit/post-commit hooks (any other content in\n"
    "those files is left intact), removes agent session-start hooks and\n"
    "MCP server entries, the agents' instruction blocks, the hook scripts\n"
    "and a .gitignore setup created, and deletes the local .trelbo/\n"
    "config/cache dir. A file with lines of yours keeps them, and a file\n"
    "git tracks that would go whole stays; each kept file is named.\n"
    "Does not uninstall the trelbo CLI package itself (delete the trelbo binary).\n"
    "\n"
    "User-level agent hooks that other linked repos still rely on stay\n"
    "unless --user-hooks is given. With --yes, a .trelbo/ holding attestation\n"
    "records that are not synced yet stays (sign in and run trelbo sync to\n"
    "upload them, or remove without --yes and confirm to delete them).\n"
    "\n"
    "To reinstall in advisory mode only (no git hooks), run afterward:\n"
    "    trelbo setup --no-hooks";

constexpr const char* MCP_HELP = "Install trelbo MCP server entry in Claude Code config.";

// --- Promptless setup ----------------------------------------------------------------

// Records the agents in the repository's configuration; a failure is printed and
// answers false.
bool record_or_report(const fs::path& repo_root, const std::vector<std::string>& agents, bool keep_saved) {
  try {
    setup::record_agents(repo_root, agents, keep_saved);
    return true;
  } catch (const std::exception& error) {
    display::error(escape_markup(utils::error_message(error)));
    return false;
  }
}

[[noreturn]] void non_interactive_setup(const std::optional<fs::path>& repo_path, bool no_hooks) {
  print("  [dim]non-interactive shell detected \u2014 running promptless setup[/dim]");
  const fs::path target = repo_path ? *repo_path : current_dir();
  std::vector<std::string> agents = inferred_agents(target);
  if (agents.empty()) {
    display::info("No coding agent detected in this workspace or on this machine.");
    print("  [dim]Wire one up with[/dim] [bold]trelbo setup ensure --agent <a>[/bold]  [dim](options: " +
          sorted_agent_list() + ")[/dim]");
    print("  [dim]Then authenticate with[/dim] [bold]trelbo auth login[/bold] [dim]and connect via[/dim] "
          "[bold]trelbo setup[/bold][dim].[/dim]");
    throw cli::Exit{0};
  }
  bool complete = true;
  if (repo_path) complete = record_or_report(target, agents, false);
  complete = setup::wire_agents(target, agents, !no_hooks) && complete;
  if (repo_path && core::is_file(paths::config_yaml(*repo_path)))
    save_choice(*repo_path, services::HOOKS_CHOICE_KEY, !no_hooks);
  services::ApiContext api = services::resolve_api_context(repo_path);
  if (!repo_path) {
    say_hooks_come_with_a_repository();
    print("  [dim]Run [bold]trelbo sync[/bold] inside a git repo to link it to a project.[/dim]");
  } else if (api.api_key && !api.api_key->empty()) {
    print("  [dim]API key found \u2014 run[/dim] [bold]trelbo sync[/bold] [dim]to link this repo to its "
          "project.[/dim]");
  } else {
    print("  [dim]To link this repo to its trelbo project: run[/dim] [bold]trelbo auth login[/bold] "
          "[dim](browser sign-in), then[/dim] [bold]trelbo sync[/bold][dim].[/dim]");
  }
  // An agent left half wired is not a finished setup, whoever runs it.
  throw cli::Exit{complete ? 0 : 1};
}

// --- Sign-in -------------------------------------------------------------------------

std::string client_name() { return std::string("trelbo-cli/") + TRELBO_VERSION; }

services::DeviceToken run_inline_device_flow(const std::string& api_url) {
  services::DeviceFlow flow = services::start_device_flow(api_url, client_name());
  if (services::open_verification_browser(flow.verification_uri_complete)) {
    print("  Opening browser to [cyan]" + escape_markup(flow.verification_uri) + "[/cyan]");
  } else {
    print("  Could not open browser automatically. Visit the URL below.");
  }
  blank();
  print("  If the browser doesn't open, visit [cyan]" + escape_markup(flow.verification_uri) + "[/cyan] and enter the code:");
  blank();
  print("    [bold green]" + escape_markup(flow.user_code) + "[/bold green]");
  blank();
  print("  [dim]Waiting for approval...[/dim]");
  std::cout.flush();
  services::DeviceToken token = services::poll_for_token(api_url, flow.device_code, static_cast<double>(flow.interval),
                                                         static_cast<double>(flow.expires_in));
  const bool saved = services::save_api_key(token.api_key);
  step_done("Signed in", with_writes(token.user_email.empty() ? std::string("via browser") : escape_markup(token.user_email),
                                     user_config_if(saved)));
  return token;
}

// The key `setup auth` was given, else read from standard input: hidden at a
// terminal, the first line of a pipe otherwise. Blanks around it are dropped.
std::string key_from_input(const CLI::Option* given, const std::string& argument) {
  if (given->count() > 0) return core::py_strip(argument);
  std::string typed;
  if (setup::stdin_is_tty()) {
    try {
      typed = display::console().ask("[bold]Enter your trelbo API key[/bold]", {.password = true});
    } catch (const display::InputClosed&) {
    }
  } else {
    std::getline(std::cin, typed);
  }
  return core::py_strip(typed);
}

void auth_cmd(const CLI::Option* given, const std::string& argument) {
  const std::string key = key_from_input(given, argument);
  if (key.empty()) throw cli::UsageError("Missing argument 'API_KEY'.");
  std::optional<fs::path> root = core::find_repo_root();
  const std::string api_url = services::resolve_api_context(root).api_url;
  display::command_header("setup auth");
  auto [accepted, message] = commands::verify_api_key(key, api_url);
  if (!accepted) {
    display::error("API key verification failed \u2014 " + escape_markup(message));
    throw cli::Exit{1};
  }
  config::save_config(Json{{"api_key", key}, {"api_url", api_url}});
  display::success("API key verified and saved to global config");
}

// --- setup project -------------------------------------------------------------------

// Keeps the `.trelbo/` just made out of git, on the roads that install no git hooks
// too; a `.gitignore` trelbo must not write is named.
void ignore_local_dir(const fs::path& repo_root) {
  try {
    services::ensure_gitignore(repo_root);
  } catch (const std::exception& error) {
    display::warning(escape_markup(utils::error_message(error)));
  }
}

// The user configuration's `projects` map with this repository's entry set, read
// from the file as it is now.
Json projects_with(const fs::path& repo_root, const std::string& project_id) {
  Json current = config::load_config();
  const Json* stored = core::find(current, "projects");
  Json projects = stored != nullptr && stored->is_object() ? *stored : Json::object();
  projects[repo_root.string()] = project_id;
  return projects;
}

void check_access(const services::ApiContext& api) {
  display::command_header("setup project");
  std::optional<Json> projects;
  try {
    projects = protocol::fetch_projects(*api.api_key, api.api_url);
  } catch (const std::exception& e) {
    commands::say_fetch_failed("projects", e, api.api_url);
    throw cli::Exit{1};
  }
  if (!projects->is_array() || projects->empty()) {
    print("  [dim]No projects found for this API key.[/dim]");
    return;
  }
  display::console().print(commands::projects_table("Accessible Projects", *projects));
}

void project_cmd(std::optional<long long> project_id, bool list_only) {
  // Listing writes nothing, so it works anywhere; linking writes into the repository.
  std::optional<fs::path> root = list_only ? core::find_repo_root() : repository_to_wire(current_dir());
  services::ApiContext api = services::resolve_api_context(root);
  if (!api.api_key || api.api_key->empty()) {
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  if (list_only) return check_access(api);
  if (!project_id) {
    project_id = commands::prompt_for_project(*api.api_key, api.api_url);
    if (!project_id) throw cli::Exit{1};
  }
  if (!root) {
    display::error("Not in a git repository \u2014 linking a project requires a repo");
    throw cli::Exit{1};
  }
  core::make_dirs(paths::repo_dir(*root));
  Json local = config::load_local_config(*root);
  if (!local.is_object()) local = Json::object();
  // A name saved for another project would now mislabel this one.
  const Json* previous = core::find(local, "project_id");
  if (previous == nullptr || commands::project_id_text(*previous) != std::to_string(*project_id))
    local.erase("project_name");
  local["project_id"] = *project_id;
  local["api_url"] = api.api_url;
  if (core::find(local, "api_key_env") == nullptr) local["api_key_env"] = API_KEY_ENV_NAME;
  config::save_local_config(*root, local);
  ignore_local_dir(*root);
  const bool saved = config::save_config(Json{{"projects", projects_with(*root, std::to_string(*project_id))}});
  display::success(with_writes("Linked to project " + std::to_string(*project_id), user_config_if(saved)));
}

// --- setup doctor --------------------------------------------------------------------

std::string result_cell(services::CheckStatus status) {
  if (status == services::CheckStatus::PASS) return "[green]PASS[/green]";
  if (status == services::CheckStatus::WARN) return "[yellow]WARN[/yellow]";
  return "[red]FAIL[/red]";
}

// Where doctor runs: the setup commands its fixes name wire a working tree, which a
// folder outside any repository gets from git init, and a git directory (a bare
// repository, `.git` itself) only from a clone or a checkout of its own.
enum class DoctorPlace { work_tree, outside, git_dir };

// A fix as it runs from where doctor ran: a setup command comes after the step that
// gives it a working tree, since it refuses without one.
std::string fix_from(DoctorPlace place, const std::string& fix) {
  if (place == DoctorPlace::work_tree || fix.find("trelbo setup") == std::string::npos) return fix;
  if (place == DoctorPlace::outside) return "git init, then " + fix;
  return "in a clone or a `git worktree add` checkout of this repository: " + fix;
}

std::string detail_cell(const services::DoctorCheck& row, DoctorPlace place) {
  std::string cell = escape_markup(row.detail);
  if (row.fix.empty() || row.status == services::CheckStatus::PASS) return cell;
  const std::string fix = escape_markup(fix_from(place, row.fix));
  if (cell.empty()) return "[dim]" + fix + "[/dim]";
  return cell + " \u2192 [dim]" + fix + "[/dim]";
}

// The rows read `.trelbo/` as it is: after git clean took it they would show a
// repository merely not configured. Doctor writes nothing, so the records come back
// at the next command that does; it says what went and what brings it back.
void tell_data_folder_loss(const fs::path& root) {
  for (const std::string& line : services::data_folder_loss_notes(services::find_data_folder_loss(root)))
    display::warning(escape_markup(line));
}

void doctor_cmd() {
  fs::path dir = current_dir();
  DoctorPlace place = DoctorPlace::outside;
  try {
    if (std::optional<fs::path> root = core::find_work_tree_root()) {
      dir = *root;
      place = DoctorPlace::work_tree;
    }
  } catch (const cli::UsageError&) {
    place = DoctorPlace::git_dir;
  }
  display::command_header("setup doctor");
  if (place == DoctorPlace::work_tree) tell_data_folder_loss(dir);
  const std::vector<services::DoctorCheck> rows = services::run_doctor_checks(dir);
  display::Table table;
  table.header_style = "bold cyan";
  table.add_column("Check", {.style = "bold"});
  table.add_column("Result");
  table.add_column("Detail / Fix");
  long long passed = 0, warned = 0, failed = 0;
  for (const services::DoctorCheck& row : rows) {
    table.add_row({escape_markup(row.label), result_cell(row.status), detail_cell(row, place)});
    passed += row.status == services::CheckStatus::PASS;
    warned += row.status == services::CheckStatus::WARN;
    failed += row.status == services::CheckStatus::FAIL;
  }
  display::console().print(table);
  blank();
  std::vector<std::string> parts{std::to_string(passed) + "/" + std::to_string(rows.size()) + " passed"};
  if (warned > 0) parts.push_back(std::to_string(warned) + " warning(s)");
  if (failed > 0) parts.push_back(std::to_string(failed) + " failed");
  print("  [dim]" + core::join(parts, " \u00b7 ") + "[/dim]");
  blank();
}

// --- setup hooks, setup mcp ----------------------------------------------------------

// The hooks written are not ones git runs in a working tree whose hooks folder is
// missing (husky's stubs, which husky makes and git ignores): the way to make it.
void warn_if_no_hooks_run(const fs::path& root) {
  std::optional<services::HooksGap> gap;
  try {
    gap = services::hooks_gap(root);
  } catch (const std::exception&) {
    return;
  }
  if (!gap || gap->kind != services::HooksGap::Kind::no_hooks_run) return;
  display::warning("git runs no hooks in this working tree until " + escape_markup(gap->path.string()) +
                   " is made here \u2014 run [bold]" + escape_markup(services::husky_install_fix(root)) + "[/bold]");
}

// Why the git hooks were left as they are, as a closing line says it.
std::string hooks_left_line(const services::GuardrailsResult::HooksLeft& left) {
  return "Git hooks not installed: " + escape_markup(left.place.string()) + " is outside this repository and " +
         (left.asked ? "you answered no" : "no terminal was there to ask") +
         " \u2014 commits here are not checked";
}

// A hook that did not take trelbo's block leaves commits unchecked: the line names
// it, the lines above say how to chain the check.
std::string hooks_missing_line(const fs::path& root, const std::vector<fs::path>& hooks) {
  std::vector<std::string> shown;
  for (const fs::path& hook : hooks) shown.push_back(escape_markup(shown_path(root, hook)));
  return "Git hooks not installed: " + core::join(shown, ", ") +
         " runs no trelbo check \u2014 chain it as said above, then commits here are checked";
}

void hooks_cmd() {
  const fs::path root = repository_to_wire_or_fail();
  Json config = config::load_local_config(root);
  if (!config.is_object() || config.empty()) {
    // A repository setup has not configured yet (a folder wired before its git
    // init, a fresh clone of a wired one) is configured here as promptless setup
    // configures it: doctor and the refusals name this command for its hooks.
    const std::vector<std::string> agents = inferred_agents(root);
    if (agents.empty()) {
      display::error("No coding agent detected here \u2014 run [bold]trelbo setup ensure --agent <agent>[/bold] (one of: " +
                     sorted_agent_list() + ")");
      throw cli::Exit{1};
    }
    if (!record_or_report(root, agents, false)) throw cli::Exit{1};
    config = config::load_local_config(root);
  }
  ConsoleConversation conversation;
  const services::GuardrailsResult done = services::install_guardrails(
      root, {.hooks = true, .yes = true, .mcp = !mcp_declined(config)}, conversation);
  if (!done.hooks_missing.empty()) {
    display::error(with_writes(hooks_missing_line(root, done.hooks_missing), done.user_files));
    throw cli::Exit{1};
  }
  if (!done.hooks_left) {
    save_choice(root, services::HOOKS_CHOICE_KEY, true);
    display::success(with_writes("Hooks installed", done.user_files));
    return warn_if_no_hooks_run(root);
  }
  // The agents' rows went in, but without the git hooks no commit is checked.
  const std::string line = with_writes(hooks_left_line(*done.hooks_left), done.user_files);
  if (done.hooks_left->asked) return print("  [dim]\u25cb[/dim] " + line);
  display::error(line);
  throw cli::Exit{1};
}

// With a saved agent list the server is registered for those agents only, in their
// own files: a Gemini-only repository gets no `.mcp.json`.
bool mcp_for_saved_agents(const fs::path& root) {
  const std::vector<std::string> saved = configured_agents(root);
  if (saved.empty() || std::find(saved.begin(), saved.end(), "claude-code") != saved.end()) return false;
  std::vector<std::string> agents;
  for (const std::string& agent : saved)
    if (services::mcp_config_for(agent, root)) agents.push_back(agent);
  std::vector<std::string> changed, kept;
  for (const std::string& agent : sorted_unique(agents)) {
    const fs::path file = *services::mcp_config_for(agent, root);
    const std::optional<std::string> before = core::read_file(file);
    services::install_mcp_for_agent(agent, root);
    const std::string shown = file.lexically_relative(root).generic_string();
    (core::read_file(file) != before ? changed : kept).push_back(shown);
  }
  if (!changed.empty()) display::success("MCP server installed in " + escape_markup(core::join(changed, ", ")));
  if (!kept.empty()) display::warning("MCP server already configured in " + escape_markup(core::join(kept, ", ")));
  if (changed.empty() && kept.empty()) display::warning("None of this repo's agents reads a workspace MCP file");
  return true;
}

void mcp_cmd() {
  const fs::path root = repository_to_wire_or_fail();
  // Asked for by name: an earlier no to the wizard's question no longer stands.
  if (core::is_file(paths::config_yaml(root))) save_mcp_choice(root, true);
  Json config = config::load_local_config(root);
  if (mcp_for_saved_agents(root)) return;
  Json project_id = config.is_object() && !config.empty() ? core::member(config, "project_id") : Json();
  services::ApiContext api = services::resolve_api_context(root);
  if (services::install_trelbo_entry(root, {.project_id = project_id, .api_url = api.api_url, .api_key = api.api_key})) {
    display::success("MCP server installed in .mcp.json");
  } else {
    display::warning("MCP server already configured in .mcp.json");
  }
}

// --- setup ensure --------------------------------------------------------------------

// aider commits with --no-verify unless its own git-commit-verify is true: the git
// hooks just wired would never see its commits.
void warn_about_commits_without_hooks(const fs::path& target, const std::vector<std::string>& wired) {
  if (std::find(wired.begin(), wired.end(), "aider") == wired.end()) return;
  if (agents::AiderAdapter::commits_run_git_hooks(target)) return;
  display::warning("aider commits with --no-verify, so its commits skip the pre-commit check: add `" +
                   std::string(agents::AIDER_COMMIT_VERIFY_SETTING) + ": true` to " +
                   std::string(agents::AIDER_CONFIG_FILE));
}

// Codex CLI and Gemini CLI load the rows just written only in a folder their user
// trusted; until then no trelbo context or gate reaches them from the repository.
void warn_about_untrusted_folder(const fs::path& target, const std::vector<std::string>& wired) {
  for (const std::string& agent : wired) {
    if (agents::loads_repo_rows(target, agent)) continue;
    const std::string step = agents::trust_step(target, agent);
    if (!step.empty()) display::warning(escape_markup(step));
  }
}

void ensure_cmd(const CLI::Option* agent_given, const std::string& agent, const std::string& dir) {
  fs::path target = current_dir();
  if (!dir.empty()) {
    std::error_code error;
    target = fs::weakly_canonical(fs::absolute(dir), error);
    if (error) target = fs::absolute(dir);
  }
  if (!core::is_dir(target)) {
    display::error("Not a directory: " + escape_markup(target.string()));
    throw cli::Exit{1};
  }
  const std::optional<fs::path> repository = repository_to_wire(target);
  if (repository) target = *repository;
  std::vector<std::string> agents;
  if (agent_given->count() > 0) {
    std::optional<std::string> resolved = services::resolve_setup_agent(agent);
    if (!resolved) {
      display::error("Unknown agent " + escape_markup(core::py_repr(agent)) + ". Valid: " + sorted_agent_list());
      throw cli::Exit{1};
    }
    agents.push_back(*resolved);
  } else {
    agents = inferred_agents(target);
    if (agents.empty()) {
      display::error("No agent inferable. Pass --agent (one of: " + sorted_agent_list() + ")");
      throw cli::Exit{1};
    }
  }
  // The commit hooks and the catch-up walk read the agent list from the local
  // configuration, so a repository gets one, as promptless setup writes it.
  bool complete = !has_git_entry(target) || record_or_report(target, agents, true);
  complete = setup::wire_agents(target, agents, true) && complete;
  if (!repository) say_hooks_come_with_a_repository();
  warn_about_commits_without_hooks(target, agents);
  warn_about_untrusted_folder(target, agents);
  if (!complete) throw cli::Exit{1};
}

// --- setup remove --------------------------------------------------------------------

// The agent list setup recorded, agent names only; nullopt when none was recorded.
std::optional<std::vector<std::string>> recorded_agents(const Json& config) {
  const Json* raw = core::py_truthy(config) ? core::find(config, "agents") : nullptr;
  if (raw == nullptr || !raw->is_array()) return std::nullopt;
  std::vector<std::string> agents;
  for (const Json& entry : *raw)
    if (entry.is_string() && hooks::is_agent_key(entry.get<std::string>())) agents.push_back(entry.get<std::string>());
  return agents;
}

// What a removal run took away, for its closing line.
struct Removal {
  bool anything = false;
};

// One removal step: the call answers what it took away, as shown, and the step's
// done line names it; a call that found nothing says so on the skip line, so no line
// claims a removal that did not happen. A failure becomes its skip line.
void removal_step(Removal& run, const std::string& done_label, const std::string& skip_label,
                  const std::function<std::vector<std::string>()>& call) {
  std::vector<std::string> removed;
  try {
    removed = call();
  } catch (const std::exception& error) {
    step_skip(skip_label, "error: " + escape_markup(utils::error_message(error)));
    return;
  }
  if (removed.empty()) return step_skip(skip_label, "none found");
  run.anything = true;
  step_done(done_label, core::join(removed, ", "));
}

std::string records_phrase(long long count) {
  return std::to_string(count) + (count == 1 ? " attestation record" : " attestation records");
}

// How the records that keep .trelbo/ can go: uploaded, which needs a key (a sync
// without one keeps them local), or deleted on purpose through the confirmation.
std::string unsynced_remedy(const fs::path& root) {
  const services::ApiContext api = services::resolve_api_context(root);
  const std::string upload = api.api_key && !api.api_key->empty()
                                 ? "run trelbo sync to upload them"
                                 : "sign in with trelbo auth login and run trelbo sync to upload them";
  return upload + ", then trelbo setup remove again; or run trelbo setup remove without --yes and confirm to "
                  "delete them";
}

// Removes .trelbo/; true when it stays because records in it are not synced yet.
bool remove_repo_dir(Removal& run, const fs::path& root, bool yes, long long unsynced) {
  const fs::path dir = paths::repo_dir(root);
  if (!core::exists(dir) && !core::is_symlink(dir)) {
    step_skip(".trelbo/", "not found");
    return false;
  }
  if (yes && unsynced > 0) {
    step_skip(".trelbo/", "kept \u2014 " + records_phrase(unsynced) + " not synced yet: " + unsynced_remedy(root));
    return true;
  }
  std::error_code error;
  fs::remove_all(dir, error);
  if (error) {
    step_skip(".trelbo/", "error: " + escape_markup(error.message()));
    return false;
  }
  run.anything = true;
  step_done(".trelbo/ removed", escape_markup(dir.string()));
  return false;
}

std::vector<std::string> shown_paths(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> shown;
  for (const fs::path& file : files) shown.push_back(escape_markup(shown_path(root, file)));
  return shown;
}

// The files among `watched` that a call changed or took away: what a step whose
// call answers nothing of its own did, seen on the disk.
std::vector<fs::path> files_changed_by(const std::vector<fs::path>& watched, const std::function<void()>& call) {
  std::map<fs::path, std::optional<std::string>> before;
  for (const fs::path& file : watched) before.emplace(file, core::read_file(file));
  call();
  std::vector<fs::path> changed;
  for (const auto& [file, bytes] : before)
    if (core::read_file(file) != bytes) changed.push_back(file);
  return changed;
}

// Each hook file trelbo's block came out of is named: a manager may have moved one
// aside (pre-commit.legacy, pre-commit.old) or away from git's sight (husky).
void remove_git_hooks(Removal& run, const fs::path& root) {
  removal_step(run, "Git hooks removed", "Git hooks", [&] { return shown_paths(root, services::remove_hooks(root)); });
}

void remove_entire_leftovers(Removal& run, const fs::path& root) {
  removal_step(run, "Leftover Entire install cleaned up", "Leftover Entire install", [&] {
    std::vector<std::string> shown;
    for (const services::EntireLeftover& leftover : services::cleanup_entire(root))
      shown.push_back(escape_markup(shown_path(root, leftover.file) + ": " + leftover.command));
    return shown;
  });
}

void remove_agent_rows(Removal& run, const fs::path& root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<fs::path> files;
  for (const agents::HookTypeFile& entry : agents::HOOK_TYPE_FILES)
    if (std::optional<fs::path> file = agents::hook_file_for(root, entry.hook_type)) files.push_back(*file);
  removal_step(run, "Agent session-start hooks removed", "Agent session-start hooks", [&] {
    return shown_paths(root, files_changed_by(files, [&] { services::remove_session_start_hooks(root, agents); }));
  });
}

void remove_mcp_entries(Removal& run, const fs::path& root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<fs::path> files{root / ".mcp.json"};
  for (const std::string& agent : services::setup_agents())
    if (std::optional<fs::path> file = services::mcp_config_for(agent, root))
      if (std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(*file);
  removal_step(run, "MCP entries removed", "MCP entries", [&] {
    return shown_paths(root, files_changed_by(files, [&] { services::remove_mcp_for_agents(root, agents); }));
  });
}

// Why a file of setup's stays, as its line says it.
std::string kept_reason(services::SetupFileOutcome::Kind kind) {
  using Kind = services::SetupFileOutcome::Kind;
  switch (kind) {
    case Kind::kept_committed: return "kept: git tracks it (git rm it to take it out of the repository)";
    case Kind::kept_changed: return "kept: not as setup writes it (changed since, or from another release)";
    case Kind::kept_users_lines: return "kept: it holds lines of yours (its .trelbo/ line stays)";
    case Kind::removed:
    case Kind::block_removed: break;
  }
  return "kept";
}

// The instruction blocks, hook scripts and ignore file setup wrote: what nobody
// changed goes, each file kept is named with the reason.
void remove_setup_files(Removal& run, const fs::path& root, bool folder_gone) {
  using Kind = services::SetupFileOutcome::Kind;
  std::vector<services::SetupFileOutcome> outcomes;
  try {
    outcomes = services::remove_setup_files(root, folder_gone);
  } catch (const std::exception& error) {
    step_skip("Files setup wrote", "error: " + escape_markup(utils::error_message(error)));
    return;
  }
  std::vector<fs::path> removed, emptied;
  for (const services::SetupFileOutcome& outcome : outcomes)
    if (outcome.kind == Kind::removed) removed.push_back(outcome.file);
    else if (outcome.kind == Kind::block_removed) emptied.push_back(outcome.file);
  if (!removed.empty()) step_done("Files setup wrote removed", core::join(shown_paths(root, removed), ", "));
  if (!emptied.empty())
    step_done("Instruction blocks removed", core::join(shown_paths(root, emptied), ", ") + " (your own lines stay)");
  for (const services::SetupFileOutcome& outcome : outcomes)
    if (outcome.kind != Kind::removed && outcome.kind != Kind::block_removed)
      step_skip(escape_markup(shown_path(root, outcome.file)), kept_reason(outcome.kind));
  if (outcomes.empty()) step_skip("Files setup wrote", "none found");
  run.anything = run.anything || !removed.empty() || !emptied.empty();
}

// Whether setup ever wired this repository: it is on the user configuration's list,
// or holds trelbo's directory or hooks. Asked before removal starts.
bool was_set_up(const fs::path& root) {
  const std::vector<std::string> listed = known_wired_folders();
  const std::string self = config::resolve_folder(root.string());
  if (std::find(listed.begin(), listed.end(), self) != listed.end()) return true;
  return core::exists(paths::repo_dir(root)) || services::footprint(root).any();
}

// The user-level rows serve every repository of the machine: those of an agent
// another wired repository still uses stay unless the user asks for them too. The
// rows go by trelbo's own marker on them, whichever road wrote them.
void remove_user_rows(Removal& run, const fs::path& root, bool user_hooks, bool set_up) {
  constexpr std::string_view label = "User-level agent hooks";
  if (!set_up) {
    step_skip(label, "left as they are \u2014 trelbo is not set up in this repo");
    return;
  }
  const setup::OtherWiredUse others = user_hooks ? setup::OtherWiredUse{} : setup::other_wired_use(root);
  std::vector<fs::path> removed;
  try {
    removed = services::remove_user_level_rows(others.hook_types);
  } catch (const std::exception& error) {
    step_skip(label, "error: " + escape_markup(utils::error_message(error)));
    return;
  }
  std::vector<fs::path> kept;
  for (const auto& [type, file] : services::user_level_row_files())
    if (others.hook_types.count(type)) kept.push_back(file);
  run.anything = run.anything || !removed.empty();
  if (!removed.empty()) step_done("User-level agent hooks removed", home_relative_list(removed));
  if (!kept.empty())
    step_skip(label, "kept " + home_relative_list(kept) + " for " + std::to_string(others.repositories.size()) +
                         " other wired repo(s) \u2014 --user-hooks removes them too");
  if (removed.empty() && kept.empty()) step_skip(label, "none found");
}

// This repository no longer needs the user-level rows; the line names the user
// configuration the entry went from.
void forget_repository(Removal& run, const fs::path& root) {
  try {
    if (!config::drop_wired_repository(root)) return;
    run.anything = true;
    const fs::path file = config::get_config_path();
    if (core::exists(file)) return step_done("Wired-repo entry removed", with_writes("", user_config_if(true)));
    step_done("Wired-repo entry removed",
              "removed " + escape_markup(core::home_relative(file)) + ", which held nothing else");
  } catch (const std::exception& error) {
    display::warning(escape_markup(utils::error_message(error)));
  }
}

void remove_cmd(bool yes, bool user_hooks) {
  const fs::path root = repository_to_wire_or_fail();
  const Json config = config::load_local_config(root);
  const std::optional<std::vector<std::string>> agents = recorded_agents(config);
  const long long unsynced = setup::unsynced_attestations(root);
  const bool set_up = was_set_up(root);
  if (!yes) {
    if (unsynced > 0)
      display::warning(".trelbo/ holds " + records_phrase(unsynced) +
                       " not synced yet; removing deletes them (run [bold]trelbo sync[/bold] first to keep them).");
    if (!display::console().confirm("  This removes trelbo's hooks, MCP entries, instruction blocks and scripts, and "
                                    ".trelbo/ config/cache from this repo (including any local memory/state \u2014 "
                                    "irreversible). Continue?",
                                    false)) {
      print("  [dim]Cancelled.[/dim]");
      return;
    }
  }
  blank();
  display::command_header("setup remove");
  Removal run;
  remove_git_hooks(run, root);
  remove_entire_leftovers(run, root);
  remove_agent_rows(run, root, agents);
  remove_user_rows(run, root, user_hooks, set_up);
  remove_mcp_entries(run, root, agents);
  const bool kept = remove_repo_dir(run, root, yes, unsynced);
  remove_setup_files(run, root, !kept && !core::exists(paths::repo_dir(root)));
  if (set_up) forget_repository(run, root);
  blank();
  if (kept && run.anything)
    print("  [dim]trelbo's hooks and agent entries removed from this repo; .trelbo/ stays, with its " +
          records_phrase(unsynced) + ". The CLI itself is still installed \u2014[/dim]");
  else if (kept)
    print("  [dim]Nothing was removed: .trelbo/ stays, with its " + records_phrase(unsynced) +
          ". The CLI itself is still installed \u2014[/dim]");
  else if (run.anything)
    print("  [dim]trelbo removed from this repo. The CLI itself is still installed \u2014[/dim]");
  else
    print("  [dim]Nothing of trelbo was found in this repo. The CLI itself is still installed \u2014[/dim]");
  print("  [dim]to uninstall it, delete " + escape_markup(core::executable_path().string()) + " if desired.[/dim]");
  blank();
}

// --- The interactive wizard ---------------------------------------------------------

struct WizardRun {
  bool no_hooks = false;
  std::optional<fs::path> repo_path;
  bool in_repo = false;
  std::string api_url;
  std::string resolved_key;
  std::optional<std::string> key_source;  // "env", "config", "prompt", "device"
  bool use_remote = false;
  Json existing_cfg = Json::object();
  Json project_info = nullptr;  // {id, name, clone_context?}
  bool upgrade_mode = false;
  std::optional<bool> skills_consent;
  std::vector<std::string> agents;  // the agents the commit-hook stage settled on
};

bool has_project(const WizardRun& run) { return run.project_info.is_object(); }
const Json& project_id(const WizardRun& run) { return core::member(run.project_info, "id"); }

// Stage 5: where the key comes from, or going on without one.
void obtain_key(WizardRun& run, const services::ApiContext& api) {
  std::optional<std::string> env_key = core::getenv_opt(API_KEY_ENV_NAME);
  if (env_key && !env_key->empty()) {
    run.resolved_key = *env_key;
    run.key_source = "env";
    run.use_remote = true;
    return;
  }
  if (api.api_key && !api.api_key->empty()) {
    run.resolved_key = *api.api_key;
    run.key_source = "config";
    run.use_remote = true;
    return;
  }
  run.use_remote = run.in_repo ? display::console().confirm("[bold]Sign in to trelbo so your work syncs?[/bold]", true)
                               : true;
  if (!run.use_remote) {
    print("  [dim]Continuing with your personal rules and memory. Run [bold]trelbo auth login[/bold] later to "
          "connect this repo.[/dim]");
    return;
  }
  blank();
  print("[dim]No API key found. Paste one below, or leave blank to sign in via your browser.[/dim]");
  blank();
  run.resolved_key = core::py_strip(display::console().ask(
      "[bold]Enter your trelbo API key[/bold] (blank to sign in via browser)", {.default_value = "", .password = true}));
  if (!run.resolved_key.empty()) {
    run.key_source = "prompt";
    return;
  }
  if (!setup::stdin_is_tty()) {
    blank();
    print("[dim]No key entered. Run[/dim] [bold]trelbo auth login[/bold] [dim]to authenticate via browser, then "
          "re-run[/dim] [bold]trelbo setup[/bold][dim].[/dim]");
    throw cli::Exit{0};
  }
  if (!display::console().confirm("[bold]Sign in via your browser now?[/bold]", true)) {
    display::warning("Skipping sign-in.");
    print("  [dim]Run[/dim] [bold]trelbo auth login[/bold] [dim]later to connect.[/dim]");
    run.use_remote = false;
    return;
  }
  try {
    run.resolved_key = run_inline_device_flow(run.api_url).api_key;
    run.key_source = "device";
  } catch (const services::DeviceAuthError& failure) {
    display::warning("Browser sign-in failed: " + escape_markup(failure.what()));
    print("  [dim]Continuing without a sign-in. Run[/dim] [bold]trelbo auth login[/bold] [dim]later to connect.[/dim]");
    run.use_remote = false;
    run.key_source.reset();
  }
}

void key_step(const WizardRun& run) {
  if (run.key_source == "env") return step_done("API key", "from TRELBO_API_KEY");
  if (run.key_source == "config") return step_done("API key", "from config");
  if (run.key_source == "device") return step_done("API key", "via browser sign-in");
  step_done("API key");
}

// The re-run check: whether the repository's saved link still names a project of
// this key; a listing that fails counts as valid. Ids compare as text, so "42" and
// 42 are the same project.
bool existing_link_valid(const WizardRun& run, const Json& existing_pid, std::string& project_name) {
  try {
    std::optional<Json> projects = protocol::list_projects(run.resolved_key, run.api_url);
    if (!projects || !projects->is_array()) return true;
    const std::string wanted = commands::project_id_text(existing_pid);
    for (const Json& project : *projects) {
      if (!project.is_object() || core::find(project, "id") == nullptr) return true;
      if (commands::project_id_text(project["id"]) != wanted) continue;
      if (const Json* title = core::find(project, "title")) project_name = json_text(*title);
      return true;
    }
    display::warning("Project " + escape_markup(wanted) + " not found on platform \u2014 running full setup");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// Stage 9.3-9.4: keep the project the repository is already linked to?
void offer_existing_link(WizardRun& run) {
  run.existing_cfg = config::load_local_config(*run.repo_path);
  if (!run.existing_cfg.is_object()) run.existing_cfg = Json::object();
  const Json& existing_pid = core::member(run.existing_cfg, "project_id");
  if (!core::py_truthy(existing_pid)) return;
  const Json& saved_name = core::member(run.existing_cfg, "project_name");
  std::string project_name = core::py_truthy(saved_name) ? json_text(saved_name) : json_text(existing_pid);
  if (!existing_link_valid(run, existing_pid, project_name)) return;
  if (!display::console().confirm("  Found existing project: [bold]" + escape_markup(project_name) + "[/bold] (" +
                                  escape_markup(json_text(existing_pid)) + "). Keep and refresh hooks + MCP?",
                                  true))
    return;
  run.project_info = Json{{"id", existing_pid}, {"name", project_name}};
  run.upgrade_mode = true;
}

// Stage 9.7: the user configuration gets only the keys the wizard owns, merged into
// the file as it is now, so what the sign-in wrote (credential_scope) stays. A key
// from the environment is stored only when the user says so. True when the file was
// written.
bool save_user_config(const WizardRun& run) {
  Json updates{{"api_url", run.api_url}};
  bool store_key = run.key_source == "prompt";
  if (run.key_source == "env") {
    Json current = config::load_config();
    if (core::get_string(current, "api_key") != run.resolved_key)
      store_key = display::console().confirm("  Also save the key from TRELBO_API_KEY to ~/.trelbo/config.yaml?", false);
  }
  if (store_key) updates["api_key"] = run.resolved_key;
  if (run.in_repo && has_project(run))
    updates["projects"] = projects_with(*run.repo_path, commands::project_id_text(project_id(run)));
  return config::save_config(updates);
}

// Stage 9: verify the key, keep or choose the project, store the user configuration.
void link_project(WizardRun& run) {
  if (!run.use_remote) {
    step_skip("API key");
    step_skip("Project");
    return;
  }
  key_step(run);
  auto [key_ok, key_detail] = commands::verify_api_key(run.resolved_key, run.api_url);
  if (!key_ok) {
    display::error("API key verification failed \u2014 " + escape_markup(key_detail));
    throw cli::Exit{1};
  }
  if (run.in_repo) offer_existing_link(run);
  if (!run.upgrade_mode) {
    run.project_info = commands::discover_or_select_project(run.resolved_key, run.api_url, !run.in_repo);
    if (!has_project(run) && run.in_repo) throw cli::Exit{1};
  }
  // Saved before the step line, which names the file when the save wrote it.
  const std::vector<fs::path> wrote = user_config_if(save_user_config(run));
  if (has_project(run)) {
    const Json* name = core::find(run.project_info, "name");
    std::string shown = name != nullptr ? json_text(*name) : json_text(project_id(run));
    step_done("Project linked", with_writes(escape_markup(shown + " (" + json_text(project_id(run)) + ")"), wrote));
  } else {
    step_skip("Project", with_writes("skipped", wrote));
  }
}

// Stage 10 inside a repository: the local configuration.
void write_local_config(const WizardRun& run) {
  const fs::path& repo = *run.repo_path;
  if (core::is_file(paths::legacy_dir(repo))) config::migrate_trelbo_file_to_dir(repo);
  core::make_dirs(paths::repo_dir(repo));
  if (run.upgrade_mode) {
    Json config = run.existing_cfg;
    config["api_url"] = run.api_url;
    config["api_key_env"] = API_KEY_ENV_NAME;
    config["project_name"] = core::member(run.project_info, "name");
    config::save_local_config(repo, config);
    ignore_local_dir(repo);
    step_done("Config updated");
    return;
  }
  Json config = config::load_local_config(repo);
  if (!config.is_object() || config.empty()) config = Json::object();
  config["api_url"] = run.api_url;
  config["api_key_env"] = API_KEY_ENV_NAME;
  if (has_project(run)) {
    config["project_id"] = project_id(run);
  } else if (core::find(config, "project_id") == nullptr) {
    config["project_id"] = nullptr;
  }
  config::save_local_config(repo, config);
  ignore_local_dir(repo);
  step_done("Config written");
}

// Stage 11.
void commit_hooks_stage(WizardRun& run) {
  bool do_guardrails = !run.no_hooks;
  if (do_guardrails && !run.upgrade_mode) {
    blank();
    print("  [dim]trelbo collects rich information for you about how your agents are changing your system, and helps "
          "your agents adhere to your rules.\n  Commit hooks are the mechanism that makes this happen. When enabled, "
          "your agent will naturally be steered to consider system architecture\n  and rules while implementing, and "
          "the system will collect telemetry alongside each commit.[/dim]");
    blank();
    do_guardrails = display::console().confirm("  Enable trelbo commit hooks?", true);
  }
  if (!do_guardrails) {
    save_choice(*run.repo_path, services::HOOKS_CHOICE_KEY, false);
    step_skip("Hooks", run.no_hooks ? "--no-hooks \u2014 run trelbo setup hooks later" : "run trelbo setup hooks later");
    return;
  }
  save_choice(*run.repo_path, services::HOOKS_CHOICE_KEY, true);
  ConsoleConversation conversation;
  // The MCP server is registered only once its own question is answered yes.
  const services::GuardrailsResult done = services::install_guardrails(
      *run.repo_path, {.hooks = true, .yes = run.upgrade_mode, .mcp = false}, conversation);
  run.agents = done.agents;
  if (done.hooks_left) return step_skip("Hooks", with_writes(hooks_left_line(*done.hooks_left), done.user_files));
  if (!done.hooks_missing.empty())
    return step_skip("Hooks", with_writes(hooks_missing_line(*run.repo_path, done.hooks_missing), done.user_files));
  step_done(run.upgrade_mode ? "Hooks refreshed" : "Hooks installed", with_writes("", done.user_files));
}

// Stage 12. The commit hooks may have registered the server already; that counts
// as configured by this run, not as found.
void mcp_stage(const WizardRun& run, const std::optional<std::string>& mcp_before) {
  const bool declined = mcp_declined(config::load_local_config(*run.repo_path));
  if (run.upgrade_mode && declined) return step_skip("MCP server", "declined earlier \u2014 run trelbo setup mcp to add it");
  bool do_mcp = run.upgrade_mode;
  if (!do_mcp) {
    blank();
    print("  [dim]The trelbo MCP server lets agents fetch additional detailed context from the trelbo cloud.\n  "
          "Without it, your priority repo context is still available locally.[/dim]");
    blank();
    do_mcp = display::console().confirm("  Enable trelbo MCP server?", true);
  }
  save_mcp_choice(*run.repo_path, do_mcp);
  if (!do_mcp) return step_skip("MCP server", "run trelbo setup mcp later");
  if (!run.agents.empty()) {
    ConsoleConversation conversation;
    services::register_mcp(*run.repo_path, run.agents, conversation);
  }
  const fs::path config_path = *run.repo_path / ".mcp.json";
  bool installed = services::install_trelbo_entry(
      *run.repo_path, {.project_id = has_project(run) ? project_id(run) : Json(), .api_url = run.api_url,
                       .api_key = run.resolved_key});
  installed = installed || core::read_file(config_path) != mcp_before;
  if (installed) return step_done("MCP server configured");
  step_done("MCP server", "already configured");
}

bool npx_available() { return core::which("npx").has_value(); }
bool skills_skipped_by_env() { return !core::getenv_or(SKIP_SKILLS_ENV).empty(); }

// The platform skills package is downloaded code: it runs only when the user agrees,
// asked once per run.
bool skills_consent(WizardRun& run) {
  if (run.skills_consent) return *run.skills_consent;
  bool allowed = false;
  if (!hooks::installed_platform_slugs(*run.repo_path).empty()) {
    allowed = true;
  } else if (npx_available() && !skills_skipped_by_env()) {
    blank();
    allowed = display::console().confirm("  Install the platform skills? This runs [bold]npx " +
                                             std::string(services::SKILLS_INSTALLER) + " add " +
                                             std::string(services::SKILLS_PACKAGE) +
                                             "[/bold], which downloads and runs code from npm.",
                                         true);
  }
  run.skills_consent = allowed;
  return allowed;
}

// Sets TRELBO_SKIP_PLATFORM_SKILLS for its lifetime when the skills must not run.
class SkillsGate {
 public:
  explicit SkillsGate(bool allowed) : previous_(core::getenv_opt(SKIP_SKILLS_ENV)), active_(!allowed) {
    if (active_) core::setenv_value(SKIP_SKILLS_ENV, "1");
  }
  ~SkillsGate() {
    if (!active_) return;
    if (previous_) {
      core::setenv_value(SKIP_SKILLS_ENV, *previous_);
    } else {
      core::unsetenv_value(SKIP_SKILLS_ENV);
    }
  }
  SkillsGate(const SkillsGate&) = delete;
  SkillsGate& operator=(const SkillsGate&) = delete;

 private:
  std::optional<std::string> previous_;
  bool active_;
};

// Stage 13.
bool context_sync_stage(WizardRun& run) {
  if (!run.use_remote || !has_project(run) || !run.in_repo) return false;
  SkillsGate gate(skills_consent(run));
  bool ok = services::refresh_context_store(run.resolved_key, run.api_url, *run.repo_path, project_id(run));
  if (ok) {
    step_done("Context synced");
  } else {
    step_skip("Context sync", "failed");
  }
  return ok;
}

// Stage 14.
void platform_skills_stage(WizardRun& run) {
  const fs::path& repo = *run.repo_path;
  if (skills_consent(run)) services::ensure_platform_skills(repo);
  if (!hooks::installed_platform_slugs(repo).empty()) return step_done("Platform skills", "installed via npx");
  // The command offered is the pinned one this step runs, never a floating release.
  std::string command;
  for (std::string_view word : services::SKILLS_INSTALL_CMD) command += (command.empty() ? "" : " ") + std::string(word);
  std::string why = !npx_available()            ? "needs Node"
                    : skills_skipped_by_env()   ? std::string(SKIP_SKILLS_ENV) + " is set"
                    : !*run.skills_consent      ? "declined"
                                                : "not installed";
  step_skip("Platform skills", why + " \u2014 run `" + command + "`");
}

// The platform's project id as the bootstrap session names it; nullopt for an id
// that is no whole number.
std::optional<std::int64_t> numeric_project_id(const Json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (!id.is_string()) return std::nullopt;
  const std::string& text = id.get_ref<const std::string&>();
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used, 10);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Stage 15: a cloned project's state is reconciled with this codebase.
void bootstrap_stage(const WizardRun& run) {
  const Json& clone_context = core::member(run.project_info, "clone_context");
  if (!run.use_remote || !has_project(run) || !run.in_repo || !core::py_truthy(clone_context)) return;
  blank();
  print("  [dim]Running bootstrap to reconcile cloned state with your codebase...[/dim]");
  bool bootstrap_ok = false;
  std::optional<std::int64_t> id = numeric_project_id(project_id(run));
  if (id) {
    bootstrap::BootstrapOptions options;
    options.repo_root = *run.repo_path;
    options.project_id = *id;
    options.api_url = run.api_url;
    options.api_key = run.resolved_key;
    options.websocket_hosts = config::Settings::load().websocket_hosts;
    options.refresh = true;
    options.clone_context = clone_context;
    options.on_line = [](std::string_view markup) { display::console().print(markup); };
    try {
      bootstrap_ok = bootstrap::run_bootstrap(options).completed;
    } catch (const std::exception& failure) {
      // A repository the session cannot work in fails the step, not the setup.
      display::error(escape_markup(utils::error_message(failure)));
    }
  }
  if (bootstrap_ok) {
    step_done("Bootstrap complete");
  } else {
    step_skip("Bootstrap", "failed \u2014 run trelbo state bootstrap to retry");
  }
}

void closing(const WizardRun& run, bool sync_ok) {
  blank();
  const std::string glint(display::GLINT);
  std::string hint = sync_ok            ? "trelbo rules show " + glint + " trelbo state show"
                     : !run.use_remote ? "trelbo auth login " + glint + " trelbo sync"
                                       : "trelbo sync to download project context";
  print("  [green]" + std::string(display::SPARKLE) + "[/green] [bold]Ready[/bold] [dim]" + glint + " " + hint +
        "[/dim]");
  blank();
  print("  [dim]Now what?? Just use your coding agents like normal. They'll automatically get your trelbo\n  rules, "
        "context, and skills, saving tokens and producing better-aligned outputs.\n  All changes are tracked, giving "
        "you full visibility + control as your system evolves.[/dim]");
  blank();
}

// From the wizard's first write to its last question, every question may still be
// answered with Ctrl+C, a `kill` or the end of input: what the run wrote by then is
// given back, so the files are as the run found them and a later run starts clean.
// The browser sign-in, done before, stays: it is finished work of its own.
class GivenBackWhenStopped {
 public:
  explicit GivenBackWhenStopped(const fs::path& root)
      : record_("Setup interrupted \u2014 gave back what it wrote: ",
                [root](const fs::path& file) { return shown_path(root, file); }) {}
  GivenBackWhenStopped(const GivenBackWhenStopped&) = delete;
  GivenBackWhenStopped& operator=(const GivenBackWhenStopped&) = delete;

  // Runs the stages; at the end of input what they and the earlier ones wrote goes
  // back before the run ends as it would have.
  template <class Stages>
  void run(Stages&& stages) {
    try {
      stages();
    } catch (const display::InputClosed&) {
      std::cout.flush();
      record_.give_back();
      throw;
    }
  }
  // The questions are over: what was written stays.
  void keep() { record_.keep(); }

 private:
  core::TerminalModeGuard signals_;  // its handlers give the record back
  core::UndoRecord record_;
};

void interactive_wizard(bool no_hooks) {
  WizardRun run;
  run.no_hooks = no_hooks;
  run.repo_path = repository_to_wire(current_dir());
  run.in_repo = run.repo_path.has_value();
  if (!setup::stdin_is_tty()) non_interactive_setup(run.repo_path, no_hooks);

  display::bridge_banner();
  services::ApiContext api = services::resolve_api_context(run.repo_path);
  run.api_url = api.api_url;
  if (run.api_url != protocol::DEFAULT_API_URL) {
    print("  [dim]API: " + escape_markup(run.api_url) + "[/dim]");
    blank();
  }
  obtain_key(run, api);

  blank();
  display::command_header("setup");
  if (run.in_repo) {
    step_done("Git repository");
  } else {
    step_skip("Git repository", "not a repo: " + std::string(HOOKS_COME_WITH_A_REPOSITORY));
  }
  GivenBackWhenStopped stopped(run.repo_path.value_or(current_dir()));
  stopped.run([&] { link_project(run); });

  if (!run.in_repo) {
    stopped.keep();
    setup::wire_folder(current_dir());
    return closing(run, false);
  }
  stopped.run([&] {
    write_local_config(run);
    const std::optional<std::string> mcp_before = core::read_file(*run.repo_path / ".mcp.json");
    commit_hooks_stage(run);
    mcp_stage(run, mcp_before);
    // The last question, asked here as the stages below would ask it first.
    skills_consent(run);
  });
  stopped.keep();
  const bool sync_ok = context_sync_stage(run);
  platform_skills_stage(run);
  bootstrap_stage(run);
  closing(run, sync_ok);
}

}  // namespace
}  // namespace setup

void register_setup(CLI::App& root) {
  using namespace setup;
  CLI::App* group = cli::add_group(root, "setup", SETUP_HELP);
  auto no_hooks = std::make_shared<bool>(false);
  group->add_flag("--no-hooks", *no_hooks,
                  "On re-run/upgrade, don't touch existing git commit hooks \u2014 keep prior hook behavior.");
  cli::run_default_when_bare(*group, [no_hooks] { interactive_wizard(*no_hooks); });

  CLI::App* auth = group->add_subcommand("auth", AUTH_HELP);
  auto key = std::make_shared<std::string>();
  CLI::Option* key_option = auth->add_option("API_KEY", *key);
  auth->callback([key, key_option] { auth_cmd(key_option, *key); });

  CLI::App* project = group->add_subcommand("project", PROJECT_HELP);
  auto pid = std::make_shared<std::string>();
  auto list_only = std::make_shared<bool>(false);
  CLI::Option* pid_option = project->add_option("PROJECT_ID", *pid)->check(cli::positive_id("a project id"));
  project->add_flag("--check-access", *list_only, "List accessible projects instead of linking");
  project->callback([pid, pid_option, list_only] {
    std::optional<long long> id;
    if (pid_option->count() > 0) id = std::stoll(*pid);
    project_cmd(id, *list_only);
  });

  group->add_subcommand("doctor", DOCTOR_HELP)->callback(doctor_cmd);
  group->add_subcommand("hooks", HOOKS_HELP)->callback(hooks_cmd);

  CLI::App* ensure = group->add_subcommand("ensure", ENSURE_HELP);
  auto agent = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();
  CLI::Option* agent_option =
      ensure->add_option("--agent", *agent, "Agent to ensure. One of: " + sorted_agent_list() +
                                                ". Omit to infer from the workspace/machine.");
  ensure->add_option("--dir", *dir, "Workspace directory to ensure (defaults to the current directory).");
  ensure->callback([agent, dir, agent_option] { ensure_cmd(agent_option, *agent, *dir); });

  CLI::App* remove = group->add_subcommand("remove", REMOVE_HELP);
  auto yes = std::make_shared<bool>(false);
  auto user_hooks = std::make_shared<bool>(false);
  remove->add_flag("--yes", *yes, "Skip the confirmation prompt.");
  remove->add_flag("--user-hooks", *user_hooks,
                   "Also remove the user-level agent hooks when other linked repos still use them.");
  remove->callback([yes, user_hooks] { remove_cmd(*yes, *user_hooks); });

  group->add_subcommand("mcp", MCP_HELP)->callback(mcp_cmd);
}

}  // namespace trelbo::commands
