#include "services/guardrails.hpp"

#include <algorithm>
#include <optional>

#include "agents/registry.hpp"
#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/gate_integrity.hpp"
#include "services/hook_installer.hpp"
#include "services/mcp_registration.hpp"
#include "services/shared.hpp"
#include "services/workspace_seeding.hpp"

namespace trelbo::services {

namespace {

using core::escape_markup;

// Scripts trelbo writes are small; anything larger under their names is not one.
constexpr std::uint64_t kMaxScriptBytes = 1024 * 1024;

std::string shown(const fs::path& path, const fs::path& repo_root) {
  return escape_markup(path.lexically_relative(repo_root).generic_string());
}

// A directory inside the repository, refused when a link on the way leads out of it
// (a cloned repository must not make setup write elsewhere). A link in place of a
// file itself is replaced, never written through.
fs::path inside(const fs::path& repo_root, const fs::path& path) {
  if (!core::confined_join(repo_root, path.lexically_relative(repo_root)))
    throw hooks::InstallError(path.string() + " leads outside the repository; trelbo does not write through it");
  return path;
}

void make_directory(const fs::path& repo_root, const fs::path& dir) {
  if (!core::make_dirs(inside(repo_root, dir)))
    throw hooks::InstallError("Could not create the directory " + dir.string());
}

// The agents with an instruction file: what a promptless run wires when nothing
// points at any agent.
std::vector<std::string> instruction_file_agents() {
  std::vector<std::string> names;
  for (const hooks::AgentFile& entry : hooks::AGENT_FILE_MAP) names.emplace_back(entry.agent);
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string instruction_file(std::string_view agent) {
  return std::string(hooks::agent_instruction_file(agent).value_or("git hooks only"));
}

// The menu's default answer: the numbers of the proposed agents, ascending.
std::string default_answer(const std::vector<std::string>& agents, const std::vector<std::string>& proposed) {
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < agents.size(); ++i)
    if (contains(proposed, agents[i])) numbers.push_back(std::to_string(i + 1));
  return numbers.empty() ? "none" : core::join(numbers, ",");
}

struct Answer {
  std::vector<std::string> chosen;  // in the order typed
  std::vector<std::string> wrong;   // parts that are no number of the menu
};

// The agents an answer's numbers name, and the parts that name none.
Answer parse_answer(std::string_view answer, const std::vector<std::string>& agents) {
  Answer parsed;
  for (const std::string& raw : core::py_split(answer, ",")) {
    std::string part = core::py_strip(raw);
    if (part.empty()) continue;
    bool digits = part.size() <= 9 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::size_t number = digits ? std::stoul(part) : 0;
    if (number >= 1 && number <= agents.size()) {
      parsed.chosen.push_back(agents[number - 1]);
    } else {
      parsed.wrong.push_back(part);
    }
  }
  return parsed;
}

// What was wrong with an answer that chose no agent, or named something else too.
std::string answer_problem(const Answer& parsed, std::size_t count) {
  std::string range = "answer with numbers from 1 to " + std::to_string(count) + ", separated by commas, or 'none'";
  if (parsed.wrong.empty()) return "No agent number given \u2014 " + range;
  std::vector<std::string> quoted;
  for (const std::string& part : parsed.wrong) quoted.push_back("'" + escape_markup(part) + "'");
  return "Not an agent number: " + core::join(quoted, ", ") + " \u2014 " + range;
}

// The saved agent list, each entry as its agent key (aider's too); names of no
// agent drop out.
std::vector<std::string> saved_agents(const fs::path& repo_root) {
  core::Json config = config::load_local_config(repo_root);
  const core::Json* saved = config.is_object() ? core::find(config, "agents") : nullptr;
  std::vector<std::string> out;
  if (saved == nullptr || !saved->is_array()) return out;
  for (const core::Json& entry : *saved) {
    if (!entry.is_string()) continue;
    std::optional<std::string> key = resolve_setup_agent(entry.get<std::string>());
    if (key && !contains(out, *key)) out.push_back(*key);
  }
  return out;
}

void show_menu(const std::vector<std::string>& agents, const std::vector<std::string>& detected,
               SetupConversation& conversation) {
  auto line = [&](std::string_view text) { conversation.say(SetupMessageKind::line, text); };
  line("");
  line("[bold]Agent instruction files[/bold]");
  line("Select which coding agents you use \u2014 guidance will be installed on next sync.");
  line("");
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::string mark = contains(detected, agents[i]) ? " [dim](detected)[/dim]" : "";
    line("  " + std::to_string(i + 1) + ". " + agent_label(agents[i]) + mark + "  \u2192  " +
         instruction_file(agents[i]));
  }
  line("");
}

// --- Scripts ------------------------------------------------------------------------------

struct ScriptSpec {
  std::string_view name;
  std::string (*text)();
};

// Whether the file at a script's place may be rewritten: nothing there, or a regular
// file that carries trelbo's script marker.
bool ours_or_absent(const fs::path& path) {
  if (!core::is_symlink(path) && !core::exists(path)) return true;
  if (core::is_symlink(path) || !core::is_file(path)) return false;
  std::optional<std::string> text = core::read_file(path, kMaxScriptBytes);
  return text && hooks::is_trelbo_script(*text);
}

// Writes one script, over whatever holds its place: the hook runs this file, so it
// is always trelbo's own text. A file trelbo did not write (a cloned repository's,
// an edited copy) is named as replaced; git still has it if it was committed.
void write_script(const fs::path& repo_root, const ScriptSpec& spec, SetupConversation& conversation) {
  fs::path path = repo_root / "scripts" / spec.name;
  const bool foreign = !ours_or_absent(path);
  if (foreign && core::is_symlink(path) && !core::remove_file(path))
    throw hooks::InstallError("Could not remove the link " + path.string());
  write_shell_script(path, spec.text());
  make_executable(path);
  if (foreign) {
    conversation.say(SetupMessageKind::warning,
                     "Replaced " + shown(path, repo_root) + ": it was not a script trelbo wrote");
  } else {
    conversation.say(SetupMessageKind::success, "Created " + shown(path, repo_root));
  }
}

void report_hook(std::string_view prefix, const HookResult& result, SetupConversation& conversation) {
  conversation.say(is_success(result.status) ? SetupMessageKind::success : SetupMessageKind::warning,
                   std::string(prefix) + escape_markup(result.message));
}

enum class Consent { not_needed, yes, no, unasked };

// Whether the git hooks may be edited where they lie outside the repository (a hook
// linked to a shared file, a core.hooksPath folder other repositories use): asked
// once per run, no by default; a terminal that cannot answer leaves them unasked.
Consent outside_consent(const fs::path& repo_root, const InstallHooksOptions& hook_options,
                        SetupConversation& conversation) {
  const auto outside = hooks_outside(repo_root, hook_options);
  if (outside.empty()) return Consent::not_needed;
  std::vector<std::string> places;
  for (const auto& [path, real] : outside) places.push_back(escape_markup(real.string()));
  conversation.say(SetupMessageKind::warning,
                   "The git hooks of this repository are outside it: " + core::join(places, ", ") +
                       ". Other repositories may run them too.");
  try {
    // The question shows its own default: an empty answer is no.
    std::string answer = conversation.ask("Add trelbo's block to them anyway? (y/N)", "");
    std::string word = core::py_lower(core::py_strip(answer));
    return word == "y" || word == "yes" ? Consent::yes : Consent::no;
  } catch (const std::exception&) {
    return Consent::unasked;
  }
}

}  // namespace

std::string agent_label(std::string_view agent) {
  for (const auto& [name, label] : AGENT_LABELS)
    if (name == agent) return std::string(label);
  return std::string(agent);
}

std::vector<std::string> setup_agents() {
  std::vector<std::string> names = instruction_file_agents();
  for (const agents::AdapterPtr& adapter : agents::iter_adapters())
    if (!resolve_file_map_agent(adapter->name())) names.push_back(adapter->name());
  return names;
}

std::optional<std::string> resolve_setup_agent(std::string_view name) {
  if (std::optional<std::string> key = resolve_file_map_agent(name)) return key;
  agents::AdapterPtr adapter = agents::get_adapter_by_name(name);
  if (!adapter || resolve_file_map_agent(adapter->name())) return std::nullopt;
  return adapter->name();
}

std::vector<std::string> select_agents(const fs::path& repo_root, bool yes, SetupConversation& conversation) {
  const std::vector<std::string> agents = setup_agents();
  const std::vector<std::string> saved = saved_agents(repo_root);
  const std::vector<std::string> detected = hooks::detect_agents(repo_root);
  // A choice already made stands; detection only proposes where none was made.
  const std::vector<std::string> proposed = !saved.empty()      ? saved
                                            : !detected.empty() ? detected
                                                                : detect_agents_global();
  std::vector<std::string> chosen;
  if (yes) {
    chosen = !proposed.empty() ? proposed : instruction_file_agents();
  } else {
    show_menu(agents, detected, conversation);
    const std::string fallback = default_answer(agents, proposed);
    while (true) {
      std::string answer = conversation.ask("Which agents? (comma-separated numbers, or 'none' to skip)", fallback);
      if (answer.empty()) answer = fallback;
      if (core::py_lower(core::py_strip(answer)) == "none") {
        conversation.say(SetupMessageKind::info,
                         "No agents selected \u2014 you can add them later in .trelbo/.platform/config.yaml");
        return {};
      }
      Answer parsed = parse_answer(answer, agents);
      if (!parsed.chosen.empty() && parsed.wrong.empty()) {
        chosen = std::move(parsed.chosen);
        break;
      }
      conversation.say(SetupMessageKind::warning, answer_problem(parsed, agents.size()));
    }
  }

  core::Json config = config::load_local_config(repo_root);
  if (!(yes && !saved.empty())) {
    config["agents"] = chosen;
    config::save_local_config(repo_root, config);
  }
  for (const std::string& agent : chosen)
    conversation.say(SetupMessageKind::info,
                     "Agent registered: " + agent_label(agent) + " \u2192 " + instruction_file(agent));
  std::vector<std::string> seeded = seed_agents(repo_root, chosen);
  if (!seeded.empty())
    conversation.say(SetupMessageKind::success, "Agent guidance installed: " + core::join(seeded, ", "));
  const core::Json* project = core::find(config, "project_id");
  if (project != nullptr && core::py_truthy(*project))
    conversation.say(SetupMessageKind::info, "Run [bold]trelbo sync[/bold] to refresh rules and skills from trelbo.");
  return chosen;
}

namespace {

// The git hooks (or, where they may not be changed, the agents' rows alone), the
// MCP registration and the Codex note.
void install_hook_steps(const fs::path& repo_root, const GuardrailsOptions& options, SetupConversation& conversation,
                        GuardrailsResult& done) {
  const std::vector<std::string>& agents = done.agents;

  InstallHooksOptions hook_options;
  hook_options.pre_commit_command = std::string(hooks::PRE_COMMIT_COMMAND);
  hook_options.post_commit_command = std::string(hooks::POST_COMMIT_COMMAND);
  hook_options.agents = agents;
  const Consent consent = outside_consent(repo_root, hook_options, conversation);
  hook_options.outside_allowed = consent == Consent::yes;
  try {
    InstallHooksResult result = install_hooks(repo_root, hook_options);
    report_hook("Pre-commit hook: ", result.pre_commit, conversation);
    report_hook("Post-commit hook: ", result.post_commit, conversation);
    for (const HookResult* hook : {&result.pre_commit, &result.post_commit})
      if (!is_success(hook->status)) done.hooks_missing.push_back(hook->path);
    done.user_files.insert(done.user_files.end(), result.user_files.begin(), result.user_files.end());
  } catch (const OutsideHookError& refused) {
    const bool asked = consent == Consent::no;
    conversation.say(SetupMessageKind::warning,
                     "Git hooks left as they are: " + escape_markup(refused.target.string()) +
                         " is outside this repository (run trelbo setup hooks " +
                         (asked ? "again" : "at a terminal") + " to be asked, or add `" +
                         std::string(hooks::PRE_COMMIT_COMMAND) + "` and `" + std::string(hooks::POST_COMMIT_COMMAND) +
                         "` to the hooks by hand)");
    done.hooks_left = GuardrailsResult::HooksLeft{asked, refused.target};
    const std::vector<fs::path> changed = install_agent_rows(repo_root, agents);
    done.user_files.insert(done.user_files.end(), changed.begin(), changed.end());
  }

  if (options.mcp) register_mcp(repo_root, agents, conversation);

  if (contains(agents, "codex")) {
    conversation.say(SetupMessageKind::line, "");
    conversation.say(SetupMessageKind::warning, CODEX_TRUST_NOTE);
  }
}

}  // namespace

GuardrailsResult install_guardrails(const fs::path& repo_root, const GuardrailsOptions& options,
                                    SetupConversation& conversation) {
  make_directory(repo_root, paths::repo_dir(repo_root));
  // The records and settings every working tree shares are in the main one's folder.
  make_directory(core::main_working_tree(repo_root), paths::platform_dir(repo_root));

  const fs::path example = paths::example_attestation(repo_root);
  inside(repo_root, example.parent_path());
  std::error_code error;
  if (!core::atomic_write(example, hooks::example_attestation(), {}, &error))
    throw hooks::InstallError("Could not write " + example.string() + ": " + error.message());
  conversation.say(SetupMessageKind::success, "Created " + shown(example, repo_root));

  const fs::path obsolete = paths::legacy_example_attestation(repo_root);
  if (core::is_symlink(obsolete) || core::exists(obsolete)) {
    if (!core::remove_file(obsolete)) throw hooks::InstallError("Could not remove " + obsolete.string());
    conversation.say(SetupMessageKind::info, "Removed obsolete " + shown(obsolete, repo_root));
  }

  make_directory(repo_root, repo_root / "scripts");
  write_script(repo_root, {hooks::PRE_COMMIT_SCRIPT, hooks::attestation_pre_commit_script}, conversation);
  write_script(repo_root, {hooks::POST_COMMIT_SCRIPT, hooks::post_commit_upload_script}, conversation);

  std::vector<std::string> added = ensure_gitignore(repo_root);
  if (!added.empty()) conversation.say(SetupMessageKind::info, "Added to .gitignore: " + escape_markup(core::join(added, ", ")));

  GuardrailsResult done;
  done.agents = select_agents(repo_root, options.yes, conversation);
  cleanup_entire(repo_root);

  if (!options.hooks) {
    conversation.say(SetupMessageKind::info, "Skipping hook installation (--no-hooks)");
    gate_integrity::accept_as_is(repo_root);
    return done;
  }
  install_hook_steps(repo_root, options, conversation, done);
  // What later checks compare with: the gate as this setup leaves it.
  gate_integrity::accept_as_is(repo_root);
  // The hooks include user-level rows, which every wired repository shares: a
  // repository that holds trelbo's hooks keeps them in place for removal elsewhere.
  if (footprint(repo_root).any()) {
    try {
      if (config::add_wired_repository(repo_root)) done.user_files.push_back(config::get_config_path());
    } catch (const config::SettingsError& error) {
      conversation.say(SetupMessageKind::warning, escape_markup(error.what()));
    }
  }
  return done;
}

void register_mcp(const fs::path& repo_root, const std::vector<std::string>& agents, SetupConversation& conversation) {
  try {
    install_mcp_for_agents(repo_root, agents);
    conversation.say(SetupMessageKind::success, "MCP server registered for configured agents");
  } catch (const std::exception&) {
    conversation.say(SetupMessageKind::warning, "MCP registration skipped (best-effort)");
  }
}

}  // namespace trelbo::services
