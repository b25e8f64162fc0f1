#include "services/health_checks.hpp"
#include "tools/git_ops.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_trust.hpp"
#include "agents/aider.hpp"
#include "build_info.hpp"
#include "agents/hook_stages.hpp"
#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json_member.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/gate_integrity.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_wiring.hpp"
#include "config/local_config.hpp"
#include "services/json_text.hpp"
#include "services/mcp_registration.hpp"
#include "services/rules_index.hpp"
#include "services/workspace_seeding.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {

namespace {

using core::Json;

// --- Reading files -------------------------------------------------------------------------

// The whole file; an operating-system error throws filesystem_error carrying errno.
std::string read_bytes(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int code = errno != 0 ? errno : EIO;
    throw fs::filesystem_error("cannot open file", path, std::error_code(code, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::error_code(EIO, std::generic_category()));
  return bytes;
}

// The bytes as text, strictly: anything that is not UTF-8 throws UnicodeDecodeError.
const std::string& require_utf8(const std::string& bytes) {
  if (auto fault = core::first_utf8_fault(bytes)) {
    throw UnicodeDecodeError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                         static_cast<unsigned char>(bytes[fault->position]), fault->position,
                                         fault->reason));
  }
  return bytes;
}

// A JSON document read from a file, or nullopt when the file is missing, unreadable
// or not JSON. Bytes that are not UTF-8 throw UnicodeDecodeError.
std::optional<Json> read_json_file(const fs::path& path) {
  if (!core::is_file(path)) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_bytes(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  return core::try_loads(require_utf8(bytes));
}

std::string relative_text(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).string();
}

std::string joined_sorted(std::vector<std::string> names, std::string_view separator) {
  std::sort(names.begin(), names.end());
  return core::join(names, separator);
}

DoctorCheck row(std::string_view id, std::string_view label, CheckStatus status, std::string detail,
                std::string fix = {}) {
  return DoctorCheck{std::string(id), std::string(label), status, std::move(detail), std::move(fix)};
}

// --- Git ----------------------------------------------------------------------------------------

constexpr std::string_view kGitConfig = "git_config";
constexpr std::string_view kGitConfigLabel = "git config";
constexpr std::string_view kGitHooks = "git_hooks";
constexpr std::string_view kGitHooksLabel = "git hooks";

// Where core.hooksPath sends git when git itself cannot say: the value under the
// root, a leading `~` taken as the home directory, as git reads it.
fs::path hooks_path_without_git(const fs::path& repo_root, const std::string& raw) {
  fs::path value(raw);
  if (raw == "~") value = core::home_dir();
  else if (core::starts_with(raw, "~/")) value = core::home_dir() / raw.substr(2);
  return value.is_absolute() ? value : repo_root / value;
}

// The first problem of one hook file, or nothing. Hooks are shell scripts, not
// necessarily UTF-8: the marker and command tests look at the bytes.
std::optional<std::string> hook_problem(const fs::path& path, std::string_view hook,
                                        std::initializer_list<std::string_view> markers,
                                        std::initializer_list<std::string_view> commands,
                                        std::string_view command_problem) {
  auto has_any = [](const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
  };
  if (!core::is_file(path)) return std::string(hook) + " hook missing";
  std::string text;
  try {
    text = read_bytes(path);
  } catch (const fs::filesystem_error&) {
    return std::string(hook) + " hook unreadable";
  }
  if (!has_any(text, markers)) return std::string(hook) + " missing trelbo marker";
  if (!has_any(text, commands)) return std::string(command_problem);
  return std::nullopt;
}

// --- Hook managers that own the hook file ----------------------------------------------------

// lefthook writes its own runner into each hook it manages on every `lefthook
// install` (which many projects run from `npm install`), dropping whatever else the
// file held, trelbo's block included. Its configuration is then what runs trelbo.
bool lefthook_runner(const fs::path& hook) { return is_lefthook_runner(hook); }

// Whether a lefthook configuration of the repository runs the script at that hook.
bool lefthook_runs(const fs::path& repo_root, std::string_view hook, std::string_view script) {
  return lefthook_step_file(repo_root, hook, script).has_value();
}

// pre-commit's migration mode: `pre-commit install` moves the hook it found to
// `<hook>.legacy` and its own hook runs that one first, so trelbo's block there
// still gates the commit.
bool pre_commit_runner(const fs::path& hook) { return is_pre_commit_runner(hook); }

std::string lefthook_fix(std::string_view hook, std::string_view script) {
  return "trelbo setup hooks  (it adds a command running scripts/" + std::string(script) + " under " +
         std::string(hook) + " to lefthook's configuration)";
}

// --- Configuration and rules ------------------------------------------------------------------

constexpr std::string_view kConfigFix = "fix the file or run trelbo setup to recreate it";

// The parsed YAML document of a file; the three failures a check turns into a row
// (operating system, decoding, YAML) throw with the message the row shows.
struct YamlReadError {
  std::string message;
};

Json read_yaml_document(const fs::path& path) {
  try {
    return core::yaml_load(require_utf8(read_bytes(path)));
  } catch (const fs::filesystem_error& error) {
    throw YamlReadError{utils::error_message(error)};
  } catch (const UnicodeDecodeError& error) {
    throw YamlReadError{error.what()};
  } catch (const core::YamlError& error) {
    throw YamlReadError{error.what()};
  }
}

// The local configuration when it is a regular file that reads as YAML; an empty
// mapping otherwise (the project-config row names what is wrong with it).
Json local_config_if_regular(const fs::path& repo_root) {
  const fs::path path = paths::config_yaml(repo_root);
  if (!core::is_file(path)) return Json::object();
  try {
    return read_yaml_document(path);
  } catch (const YamlReadError&) {
    return Json::object();
  }
}

bool project_linked(const Json& config) {
  const Json* project = core::find(config, "project_id");
  return project != nullptr && core::py_truthy(*project);
}

// --- Agent hooks -------------------------------------------------------------------------------

constexpr std::string_view kAgentHooks = "agent_hooks";
constexpr std::string_view kAgentHooksLabel = "agent hooks";

// The truthy items of the local configuration's "agents" list, as text; empty for
// anything else (no file, unreadable, not YAML, not a mapping, no list).
std::vector<std::string> configured_agents(const fs::path& repo_root) {
  std::vector<std::string> names;
  fs::path path = paths::config_yaml(repo_root);
  if (!core::is_file(path)) return names;
  Json document;
  try {
    document = read_yaml_document(path);
  } catch (const YamlReadError&) {
    return names;
  }
  const Json* agents = core::find(document, "agents");
  if (agents == nullptr || !agents->is_array()) return names;
  for (const Json& item : *agents)
    if (core::py_truthy(item)) names.push_back(core::py_str(item));
  return names;
}

// An agent the instruction-file map knows that has no adapter: it reads its
// instruction file and takes no hook rows, so there is nothing to verify.
bool instruction_file_only(const std::string& name) {
  return resolve_file_map_agent(name).has_value();
}

// An agent hook file as the installer reads it (JSON with comments), or why it
// cannot be read. A missing file, or one that is no regular file (a FIFO, a
// folder), holds no rows and is no problem of its own.
struct HookFile {
  std::optional<Json> document;
  std::optional<std::string> problem;
};

HookFile read_hook_file(const fs::path& path) {
  HookFile file;
  if (!core::is_file(path)) return file;
  // The installer reads no agent file over this size: said at once, not parsed.
  constexpr std::uintmax_t kReadersCap = 16 * 1024 * 1024;
  std::error_code size_error;
  if (const std::uintmax_t size = fs::file_size(path, size_error); !size_error && size > kReadersCap) {
    file.problem = fmt::format("{} is too large ({} MiB; trelbo reads agent files up to 16 MiB)", path.string(),
                               size / (1024 * 1024));
    return file;
  }
  std::string bytes;
  try {
    bytes = read_bytes(path);
  } catch (const fs::filesystem_error& error) {
    file.problem = path.string() + " is unreadable (" + utils::error_message(error) + ")";
    return file;
  }
  if (auto fault = core::first_utf8_fault(bytes)) {
    file.problem = fmt::format("{} is not UTF-8 text (byte 0x{:02x} at position {})", path.string(),
                               static_cast<unsigned char>(bytes[fault->position]), fault->position);
    return file;
  }
  if (core::py_strip(bytes).empty()) return file;
  try {
    file.document = JsonText(std::move(bytes)).value();
  } catch (const JsonTextError& error) {
    file.problem = path.string() + " is not valid JSON (" + error.what() + ")";
    return file;
  }
  if (!file.document->is_object()) {
    file.problem = path.string() + " does not hold a JSON object";
    file.document.reset();
  }
  return file;
}

// The list under `event` in a hook file's "hooks" map; nothing when the file is
// missing, unreadable, not JSON or of another shape, or the event has no list.
std::optional<Json> event_list(const fs::path& path, std::string_view event) {
  std::optional<Json> document = read_hook_file(path).document;
  if (!document) return std::nullopt;
  const Json* hooks = core::find(*document, "hooks");
  if (hooks == nullptr || !hooks->is_object()) return std::nullopt;
  const Json* list = core::find(*hooks, event);
  if (list == nullptr || !list->is_array()) return std::nullopt;
  return *list;
}

// Adds the non-empty text "command" of every object entry.
void add_commands(const Json& entries, std::set<std::string>& commands) {
  for (const Json& entry : entries) {
    const Json* command = entry.is_object() ? core::find(entry, "command") : nullptr;
    if (command != nullptr && command->is_string() && !command->get_ref<const std::string&>().empty())
      commands.insert(command->get<std::string>());
  }
}

std::optional<ExpectedHookRow> expected_row(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("hook row is not a mapping");
  const Json* command = core::find(map, "command");
  if (command == nullptr || !core::py_truthy(*command)) return std::nullopt;
  auto text = [&](std::string_view key, std::string_view fallback) {
    const Json* value = core::find(map, key);
    return value == nullptr ? std::string(fallback) : core::py_str(*value);
  };
  return ExpectedHookRow{text("type", "claude-code-hook"), text("event", "SessionStart"), core::py_str(*command)};
}

// --- Hook manager -------------------------------------------------------------------------------

constexpr std::string_view kHookManager = "hook_manager";
constexpr std::string_view kHookManagerLabel = "hook manager";

// In a JavaScript configuration: `preserveUnused: true`, or a list that names
// post-commit. The script is only searched, never run.
const core::Regex& preserve_in_script() {
  static const core::Regex pattern(R"(preserveUnused\s*:\s*(?:true\b|\[[^\]]*['"`]post-commit['"`]))");
  return pattern;
}

// --- Shareable harness --------------------------------------------------------------------------

constexpr std::string_view kHarness = "shareable_harness";
constexpr std::string_view kHarnessLabel = "shareable harness";

// One git run over the candidates; the root joined with each line it prints, or
// nothing when git fails (an exit status not in `accepted`).
std::set<fs::path> git_listing(const fs::path& repo_root, std::vector<std::string> args,
                               const std::vector<fs::path>& candidates, std::initializer_list<int> accepted) {
  args.emplace_back("--");
  for (const fs::path& candidate : candidates) args.push_back(relative_text(candidate, repo_root));
  core::RunResult git = core::run_git(repo_root, args);
  std::set<fs::path> answer;
  if (!git.started || git.timed_out) return answer;
  if (std::find(accepted.begin(), accepted.end(), git.exit_code) == accepted.end()) return answer;
  for (const std::string& line : core::py_splitlines(core::decode_utf8_replace(git.out)))
    if (!line.empty()) answer.insert(repo_root / line);
  return answer;
}

std::vector<std::string> display_names(const std::vector<fs::path>& files, const fs::path& repo_root) {
  std::vector<std::string> names;
  for (const fs::path& file : files) names.push_back(relative_text(file, repo_root));
  return names;
}

}  // namespace

// --- Rows and the run -------------------------------------------------------------------------

std::string_view status_value(CheckStatus status) {
  switch (status) {
    case CheckStatus::PASS: return "pass";
    case CheckStatus::FAIL: return "fail";
    case CheckStatus::WARN: return "warn";
  }
  return "fail";
}

const std::vector<DoctorCheckEntry>& doctor_checks() {
  static const std::vector<DoctorCheckEntry> checks{
      {kGitConfig, kGitConfigLabel, check_git_config},
      {kGitHooks, kGitHooksLabel, check_git_hooks_or_advisory},
      {"project_config", "project config", check_project_config},
      {"rules_cache", "rules cache", check_rules_cache},
      {kAgentHooks, kAgentHooksLabel, check_agent_hooks},
      {kHookManager, kHookManagerLabel, check_hook_manager},
      {kHarness, kHarnessLabel, check_shareable_harness},
      {"hook_program", "hooks' trelbo", [](const fs::path& root) { return check_hook_program(root); }},
      {"data_folder", "data folder", check_data_folder},
  };
  return checks;
}

std::vector<DoctorCheck> run_checks(const fs::path& repo_root, const std::vector<DoctorCheckEntry>& checks) {
  std::vector<DoctorCheck> rows;
  for (const DoctorCheckEntry& entry : checks) {
    try {
      rows.push_back(entry.check(repo_root));
    } catch (const std::exception& error) {
      rows.push_back(row(entry.id, entry.label, CheckStatus::FAIL,
                         "check crashed: " + utils::error_kind_name(error) + ": " + utils::error_message(error)));
    }
  }
  return rows;
}

std::vector<DoctorCheck> run_doctor_checks(const fs::path& repo_root) {
  std::vector<DoctorCheck> rows = run_checks(repo_root, doctor_checks());
  // Shown only when something is found: a gate as setup left it has nothing to add.
  const std::vector<gate_integrity::Finding> found = gate_integrity::for_a_person(gate_integrity::inspect(repo_root));
  if (!found.empty()) {
    std::vector<std::string> lines;
    for (const gate_integrity::Finding& finding : found) lines.push_back(gate_integrity::describe(finding));
    rows.push_back(row("gate_integrity", "gate as set up", CheckStatus::FAIL, core::join(lines, "; "),
                       gate_integrity::remedies(found)));
  }
  return rows;
}

DoctorCheck check_data_folder(const fs::path& repo_root) {
  std::vector<std::string> named;
  for (const fs::path& link : paths::data_tree_links(repo_root))
    named.push_back(link.lexically_relative(repo_root).generic_string() + " is a symbolic link");
  if (named.empty()) return row("data_folder", "data folder", CheckStatus::PASS, "no links in .trelbo/");
  return row("data_folder", "data folder", CheckStatus::FAIL, core::join(named, "; "),
             "replace it with a real folder or file: trelbo does not read or write its data through links");
}

// --- Git -----------------------------------------------------------------------------------------

std::optional<std::string> git_config(const fs::path& repo_root, std::string_view key) {
  core::RunResult git = core::run_git(repo_root, {"config", std::string(key)});
  if (!git.ok()) return std::nullopt;
  std::string value = core::py_strip(core::decode_utf8_replace(git.out));
  if (value.empty()) return std::nullopt;
  return value;
}

// A `.git` entry counts on its own, so a missing or broken git does not turn a
// working tree into "not a git repository"; otherwise git itself is asked.
namespace {
bool is_working_tree(const fs::path& repo_root) {
  return core::exists(repo_root / ".git") || tools::is_git_repo(repo_root);
}
}  // namespace

DoctorCheck check_git_config(const fs::path& repo_root) {
  auto answer = [](CheckStatus status, std::string detail, std::string fix = {}) {
    return row(kGitConfig, kGitConfigLabel, status, std::move(detail), std::move(fix));
  };
  if (!is_working_tree(repo_root))
    return answer(CheckStatus::WARN, "not a git repository \u2014 hook checks may not apply");
  std::optional<std::string> bare = git_config(repo_root, "core.bare");
  if (bare && core::py_lower(*bare) == "true")
    return answer(CheckStatus::FAIL, "core.bare is true \u2014 trelbo hooks require a normal working tree",
                  "use a non-bare clone for development");
  std::optional<std::string> hooks_path = git_config(repo_root, "core.hooksPath");
  if (!hooks_path) return answer(CheckStatus::PASS, "default .git/hooks");
  // The directory git really runs hooks from, the one the installer writes to.
  std::optional<fs::path> resolved = git_hooks_dir(repo_root);
  fs::path dir = resolved ? *resolved : hooks_path_without_git(repo_root, *hooks_path);
  if (!core::is_dir(dir))
    return answer(CheckStatus::FAIL,
                  "core.hooksPath=" + core::py_repr(*hooks_path) + " but directory missing (" + dir.string() +
                      ") \u2014 git runs no hooks at all",
                  hook_scripts_dir(dir) != dir
                      ? husky_install_fix(repo_root)
                      : "git config --unset core.hooksPath  or  mkdir the directory and run trelbo setup hooks");
  return answer(CheckStatus::PASS, "core.hooksPath \u2192 " + dir.string());
}

namespace {

// A hook that runs one of trelbo's scripts by name cannot run it in a working tree
// that lacks the file (a branch from before setup, a sparse checkout, a linked
// working tree whose copy is not committed yet). The blocks setup writes now do the
// script's work themselves there; a block of an older release, a line added by
// hand or lefthook's runner does not.
std::optional<std::string> missing_script_problem(const fs::path& repo_root, const fs::path& hook,
                                                  std::string_view name, std::string_view script,
                                                  std::string_view consequence) {
  if (core::is_file(repo_root / "scripts" / std::string(script))) return std::nullopt;
  const std::string by_name = "scripts/" + std::string(script);
  // pre-commit (the framework) runs the hook it found as `<hook>.legacy`.
  for (const fs::path& file : {hook, fs::path(hook.string() + ".legacy")}) {
    std::optional<std::string> text = core::read_file(file, 4 * 1024 * 1024);
    if (!text || text->find(hooks::HOOK_PROGRAM_GIT_FILE) != std::string::npos) continue;
    const bool by_lefthook = lefthook_runner(file) && lefthook_runs(repo_root, name, script);
    if (by_lefthook || text->find(by_name) != std::string::npos)
      return by_name + " is not in this working tree, and the " + std::string(name) + " hook runs it by name: " +
             std::string(consequence);
  }
  return std::nullopt;
}

}  // namespace

DoctorCheck check_git_hooks_or_advisory(const fs::path& repo_root) {
  DoctorCheck checked = check_git_hooks(repo_root);
  if (checked.status != CheckStatus::FAIL) return checked;
  Json config;
  try {
    config = config::load_local_config(repo_root);
  } catch (const std::exception&) {
    return checked;
  }
  const Json& choice = core::member(config, HOOKS_CHOICE_KEY);
  if (!choice.is_boolean() || choice.get<bool>()) return checked;
  return row(kGitHooks, kGitHooksLabel, CheckStatus::WARN,
             "advisory mode, chosen with trelbo setup --no-hooks: commits go in without the attestation check and "
             "are not recorded",
             "trelbo setup hooks");
}

DoctorCheck check_git_hooks(const fs::path& repo_root) {
  if (!is_working_tree(repo_root))
    return row(kGitHooks, kGitHooksLabel, CheckStatus::WARN, "not a git repository \u2014 skipped");
  fs::path dir = resolve_hooks_dir(repo_root);
  std::vector<std::string> problems;
  std::vector<std::string> lefthook_fixes;
  const HookWiring wiring = hook_wiring(repo_root);
  auto check = [&](std::string_view hook, std::optional<std::string> problem, std::string_view script,
                   const std::optional<std::string>& legacy_problem) {
    const StageWiring& stage = hook == "pre-commit" ? wiring.check : wiring.capture;
    if (stage.runs) return;
    // A hook file that holds the block but that git passes over.
    if (!problem && stage.carrier == HookCarrier::none && core::is_file(wiring.hooks_dir / std::string(hook)))
      problem = std::string(hook) + " hook is not executable, so git does not run it";
    if (!problem) return;
    if (pre_commit_runner(dir / std::string(hook)) && !legacy_problem) return;
    if (lefthook_runner(dir / std::string(hook))) {
      if (lefthook_runs(repo_root, hook, script)) return;
      problems.push_back(std::string(hook) + " is lefthook's runner, and lefthook's configuration does not run " +
                         std::string(script) + " (lefthook install drops trelbo's block)");
      lefthook_fixes.push_back(lefthook_fix(hook, script));
      return;
    }
    problems.push_back(*problem);
  };
  auto pre_commit = [&](const fs::path& file) {
    return hook_problem(file, "pre-commit", {TRELBO_MARKER, "trelbo-precommit"},
                        {"trelbo-attestation-check", "trelbo check"}, "pre-commit missing attestation check command");
  };
  auto post_commit = [&](const fs::path& file) {
    return hook_problem(file, "post-commit", {TRELBO_POST_COMMIT_MARKER}, {"trelbo-post-commit-upload"},
                        "post-commit missing upload command");
  };
  check("pre-commit", pre_commit(dir / "pre-commit"), hooks::PRE_COMMIT_SCRIPT, pre_commit(dir / "pre-commit.legacy"));
  check("post-commit", post_commit(dir / "post-commit"), hooks::POST_COMMIT_SCRIPT,
        post_commit(dir / "post-commit.legacy"));
  if (problems.empty()) {
    for (auto problem : {missing_script_problem(repo_root, dir / "pre-commit", "pre-commit", hooks::PRE_COMMIT_SCRIPT,
                                                "the attestation check cannot run here"),
                         missing_script_problem(repo_root, dir / "post-commit", "post-commit",
                                                hooks::POST_COMMIT_SCRIPT, "commits made here are not recorded")})
      if (problem) problems.push_back(*problem);
  }
  if (!problems.empty()) {
    std::string fix = lefthook_fixes.empty() ? "trelbo setup hooks" : core::join(lefthook_fixes, "; ");
    return row(kGitHooks, kGitHooksLabel, CheckStatus::FAIL, dir.string() + ": " + core::join(problems, "; "), fix);
  }
  return row(kGitHooks, kGitHooksLabel, CheckStatus::PASS, dir.string());
}

namespace {

// Whether trelbo's hooks were installed in `dir`: its post-commit block is the proof.
bool trelbo_hooks_in(const fs::path& dir) {
  std::optional<std::string> post = core::is_file(dir / "post-commit") ? core::read_file(dir / "post-commit", 1 << 20)
                                                                       : std::nullopt;
  return post && post->find(TRELBO_POST_COMMIT_MARKER) != std::string::npos;
}

// pre_commit_check_lost for the hooks in `dir`, where trelbo's were installed.
std::optional<fs::path> check_lost_in(const fs::path& repo_root, const fs::path& dir) {
  const fs::path hook = dir / "pre-commit";
  auto problem = [](const fs::path& file) {
    return hook_problem(file, "pre-commit", {TRELBO_MARKER, "trelbo-precommit"},
                        {"trelbo-attestation-check", "trelbo check"}, "");
  };
  if (!problem(hook)) return std::nullopt;
  if (hook_wiring(repo_root).check.runs) return std::nullopt;
  return hook;
}

}  // namespace

std::optional<fs::path> pre_commit_check_lost(const fs::path& repo_root) {
  const fs::path dir = resolve_hooks_dir(repo_root);
  if (!trelbo_hooks_in(dir)) return std::nullopt;
  return check_lost_in(repo_root, dir);
}

std::optional<HooksGap> hooks_gap(const fs::path& repo_root) {
  const fs::path runs = hooks_dir_git_runs(repo_root);
  const fs::path dir = hook_scripts_dir(runs);
  if (!trelbo_hooks_in(dir)) return std::nullopt;
  if (!core::is_dir(runs)) return HooksGap{HooksGap::Kind::no_hooks_run, runs};
  if (std::optional<fs::path> hook = check_lost_in(repo_root, dir)) return HooksGap{HooksGap::Kind::check_lost, *hook};
  return std::nullopt;
}

std::string husky_install_fix(const fs::path& repo_root) {
  // The install of the package manager the lock file names runs husky by its
  // prepare script.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLockFiles = {{
      {"pnpm-lock.yaml", "pnpm install"}, {"yarn.lock", "yarn install"}, {"bun.lockb", "bun install"},
      {"bun.lock", "bun install"}}};
  std::string install = "npm install";
  for (const auto& [lock, command] : kLockFiles)
    if (core::is_file(repo_root / std::string(lock))) install = std::string(command);
  return "npx husky  or  " + install + "  (in this working tree: husky makes its hooks folder there)";
}

DoctorCheck check_hook_program(const fs::path& repo_root, const std::optional<fs::path>& running) {
  constexpr std::string_view id = "hook_program", label = "hooks' trelbo";
  if (!is_working_tree(repo_root)) return row(id, label, CheckStatus::WARN, "not a git repository \u2014 skipped");
  const std::optional<fs::path> hooks_run = hooks::hook_program(repo_root);
  if (!hooks_run)
    return row(id, label, CheckStatus::WARN,
               "no trelbo for the git hooks: none recorded by setup and none on PATH, so commits go in unchecked",
               "trelbo setup hooks");
  const fs::path self = running ? *running : running_program();
  std::error_code error;
  if (!self.empty() && !fs::equivalent(*hooks_run, self, error))
    return row(id, label, CheckStatus::WARN,
               "the git hooks run " + hooks_run->string() + ", not this trelbo (" + self.string() + ")",
               "trelbo setup hooks");
  return row(id, label, CheckStatus::PASS, hooks_run->string());
}

// --- Local configuration and rules cache ------------------------------------------------------

DoctorCheck check_project_config(const fs::path& repo_root) {
  constexpr std::string_view id = "project_config", label = "project config";
  fs::path path = paths::config_yaml(repo_root);
  if (!core::is_file(path))
    return row(id, label, CheckStatus::PASS, "no .trelbo/.platform/config.yaml (no project linked)");
  Json document;
  try {
    document = read_yaml_document(path);
  } catch (const YamlReadError& error) {
    return row(id, label, CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: " + error.message,
               std::string(kConfigFix));
  }
  if (!document.is_object())
    return row(id, label, CheckStatus::FAIL, "config.yaml must be a YAML mapping", std::string(kConfigFix));
  if (project_linked(document))
    return row(id, label, CheckStatus::PASS, "project_id=" + core::py_str(document["project_id"]));
  return row(id, label, CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)");
}

namespace {

// A cache larger than a hook reads is weighed only through the index the refresh
// writes beside it; without that index every shell command is asked about.
std::optional<DoctorCheck> oversize_rules_cache(std::string_view id, std::string_view label, const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size <= rules_index::MAX_HOOK_DOCUMENT_BYTES) return std::nullopt;
  const std::string what = "trelborules.yaml is " + std::to_string(size) + " bytes, over the " +
                           std::to_string(rules_index::MAX_HOOK_DOCUMENT_BYTES) + " bytes a hook reads itself";
  if (rules_index::index_matches(path))
    return row(id, label, CheckStatus::WARN, what + "; the hooks answer from its index");
  return row(id, label, CheckStatus::FAIL,
             what + ", and no index of it is written: every shell command is asked about", "trelbo sync");
}

}  // namespace

DoctorCheck check_rules_cache(const fs::path& repo_root) {
  constexpr std::string_view id = "rules_cache", label = "rules cache";
  fs::path path = paths::rules_yaml(repo_root);
  if (!core::is_file(path)) {
    if (project_linked(local_config_if_regular(repo_root)))
      return row(id, label, CheckStatus::FAIL, "trelborules.yaml not found", "trelbo sync");
    return row(id, label, CheckStatus::PASS, "no project linked \u2014 sign in and run trelbo sync to add one");
  }
  if (std::optional<DoctorCheck> oversize = oversize_rules_cache(id, label, path)) return *oversize;
  Json document;
  try {
    document = read_yaml_document(path);
  } catch (const YamlReadError& error) {
    return row(id, label, CheckStatus::FAIL, "trelborules.yaml invalid: " + error.message, "trelbo sync");
  }
  if (document.is_null()) return row(id, label, CheckStatus::PASS, "no rules yet");
  return row(id, label, CheckStatus::PASS, relative_text(path, repo_root));
}

// --- Agent hook rows ---------------------------------------------------------------------------

std::optional<std::vector<ExpectedHookRow>> expected_agent_hook_rows(const fs::path& repo_root,
                                                                      std::string_view agent_name) {
  (void)repo_root;  // the rows depend on the agent alone
  agents::AdapterPtr adapter = agents::get_adapter_by_name(agent_name);
  if (!adapter) return std::nullopt;
  std::vector<ExpectedHookRow> rows;
  Json session_start = adapter->get_session_start_config();
  if (session_start.is_object() && !session_start.empty())
    if (auto expected = expected_row(session_start)) rows.push_back(*expected);
  for (const Json& map : adapter->get_hook_configs()) {
    auto expected = expected_row(map);
    if (!expected) continue;
    const Json* user_level = core::find(map, "user_level");
    if (user_level != nullptr && user_level->is_boolean() && user_level->get<bool>()) continue;
    rows.push_back(*expected);
  }
  return rows;
}

std::set<std::string> commands_in_claude_style_hook_file(const fs::path& settings_path, std::string_view event) {
  std::set<std::string> commands;
  std::optional<Json> groups = event_list(settings_path, event);
  if (!groups) return commands;
  for (const Json& group : *groups) {
    const Json* entries = group.is_object() ? core::find(group, "hooks") : nullptr;
    if (entries != nullptr && entries->is_array()) add_commands(*entries, commands);
  }
  return commands;
}

std::set<std::string> commands_in_cursor_hook_file(const fs::path& hooks_path, std::string_view event) {
  std::set<std::string> commands;
  if (std::optional<Json> entries = event_list(hooks_path, event)) add_commands(*entries, commands);
  return commands;
}

std::set<std::string> commands_at_event(const fs::path& repo_root, std::string_view hook_type, std::string_view event) {
  std::optional<fs::path> file = agents::hook_file_for(repo_root, hook_type);
  if (!file) return {};
  if (hook_type == "cursor-hook") return commands_in_cursor_hook_file(*file, event);
  return commands_in_claude_style_hook_file(*file, event);
}

namespace {

// The rows of the agent that live in the user's home configuration (Claude Code's
// commit capture): they serve every repository, so this one relies on them too.
std::vector<ExpectedHookRow> expected_user_level_rows(std::string_view agent_name) {
  std::vector<ExpectedHookRow> rows;
  agents::AdapterPtr adapter = agents::get_adapter_by_name(agent_name);
  if (!adapter) return rows;
  for (const Json& map : adapter->get_hook_configs()) {
    const Json* user_level = map.is_object() ? core::find(map, "user_level") : nullptr;
    if (user_level == nullptr || !user_level->is_boolean() || !user_level->get<bool>()) continue;
    if (auto expected = expected_row(map)) rows.push_back(*expected);
  }
  return rows;
}

// The user-level files holding rows the agent relies on.
std::vector<fs::path> user_level_files(std::string_view agent_name) {
  std::vector<fs::path> files;
  const fs::path home = core::home_dir();
  if (home.empty()) return files;
  for (const ExpectedHookRow& expected : expected_user_level_rows(agent_name)) {
    std::optional<fs::path> file = agents::user_hook_file_for(home, expected.hook_type);
    if (file && std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(*file);
  }
  return files;
}

// The user-level rows of the agent that are missing, as "user-level <event>
// (<file>)".
std::vector<std::string> missing_user_level_rows(std::string_view agent_name) {
  std::vector<std::string> missing;
  const fs::path home = core::home_dir();
  if (home.empty()) return missing;
  for (const ExpectedHookRow& expected : expected_user_level_rows(agent_name)) {
    std::optional<fs::path> file = agents::user_hook_file_for(home, expected.hook_type);
    if (!file) continue;
    const std::set<std::string> installed = expected.hook_type == "cursor-hook"
                                                ? commands_in_cursor_hook_file(*file, expected.event)
                                                : commands_in_claude_style_hook_file(*file, expected.event);
    if (installed.count(expected.command) == 0)
      missing.push_back("user-level " + expected.event + " (" + core::home_relative(*file) + ")");
  }
  return missing;
}

}  // namespace

// aider commits with `git commit --no-verify` unless its own git-commit-verify is
// true, so its commits pass by the pre-commit check; the row says so and names the
// setting. Empty when no configured agent is aider, or aider runs the hooks.
std::string aider_commit_gap(const fs::path& repo_root, const std::vector<std::string>& names) {
  const bool aider = std::any_of(names.begin(), names.end(), [](const std::string& name) {
    agents::AdapterPtr adapter = agents::get_adapter_by_name(name);
    return adapter && adapter->name() == "aider";
  });
  if (!aider || agents::AiderAdapter::commits_run_git_hooks(repo_root)) return {};
  return "aider's commits skip the pre-commit check: aider commits with --no-verify unless its own " +
         std::string(agents::AIDER_COMMIT_VERIFY_SETTING) + " is true";
}

// Agents that take no hook rows of trelbo's at all, though they take its
// instructions, skills and MCP server: their commits meet only the git hooks.
bool hookless_agent(const std::string& name) { return core::py_lower(core::py_strip(name)) == "opencode"; }

// The trust steps of the configured agents that will not run the repository's rows
// yet: Codex CLI and Gemini CLI in a folder their user has not trusted (`unloaded`
// says so), and Codex CLI in a trusted one while its hooks are not all reviewed.
std::vector<std::string> untrusted_agent_steps(const fs::path& repo_root, const std::vector<std::string>& names,
                                               bool* unloaded) {
  std::vector<std::string> steps;
  for (const std::string& name : names) {
    const bool loads = agents::loads_repo_rows(repo_root, name);
    if (loads && agents::repo_rows_reviewed(repo_root, name)) continue;
    if (!loads && unloaded) *unloaded = true;
    std::string step = agents::trust_step(repo_root, name);
    if (!step.empty() && std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(std::move(step));
  }
  return steps;
}

DoctorCheck check_agent_hooks(const fs::path& repo_root) {
  std::vector<std::string> names = configured_agents(repo_root);
  if (names.empty())
    return row(kAgentHooks, kAgentHooksLabel, CheckStatus::WARN,
               "no agents configured \u2014 phase injection hooks not verified",
               "add agents in .trelbo/.platform/config.yaml and run trelbo setup hooks");
  std::vector<std::string> problems, verified, without_hooks, broken_files, without_enforcement;
  for (const std::string& name : names) {
    std::optional<std::vector<ExpectedHookRow>> rows = expected_agent_hook_rows(repo_root, name);
    if ((!rows || rows->empty()) && hookless_agent(name)) {
      without_enforcement.push_back(name);
      continue;
    }
    if (!rows) {
      if (instruction_file_only(name)) without_hooks.push_back(name);
      else problems.push_back(name + ": unknown agent name (no adapter)");
      continue;
    }
    // A file that cannot be read is named as such, not as every row it lacks; the
    // user-level file the agent relies on too.
    std::vector<std::string> unreadable;
    auto note_unreadable = [&](const fs::path& file, std::string shown) {
      std::optional<std::string> problem = read_hook_file(file).problem;
      if (!problem || std::find(unreadable.begin(), unreadable.end(), *problem) != unreadable.end()) return;
      unreadable.push_back(*problem);
      if (std::find(broken_files.begin(), broken_files.end(), shown) == broken_files.end())
        broken_files.push_back(std::move(shown));
    };
    for (const ExpectedHookRow& expected : *rows)
      if (std::optional<fs::path> file = agents::hook_file_for(repo_root, expected.hook_type))
        note_unreadable(*file, relative_text(*file, repo_root));
    for (const fs::path& file : user_level_files(name)) note_unreadable(file, core::home_relative(file));
    if (!unreadable.empty()) {
      problems.push_back(name + ": " + core::join(unreadable, "; "));
      continue;
    }
    std::vector<std::string> missing;
    for (const ExpectedHookRow& expected : *rows)
      if (commands_at_event(repo_root, expected.hook_type, expected.event).count(expected.command) == 0 &&
          std::find(missing.begin(), missing.end(), expected.event) == missing.end())
        missing.push_back(expected.event);
    for (std::string& user_row : missing_user_level_rows(name)) missing.push_back(std::move(user_row));
    if (missing.empty()) verified.push_back(name);
    else problems.push_back(name + ": missing " + core::join(missing, ", "));
  }
  const std::string aider_gap = aider_commit_gap(repo_root, names);
  const std::string aider_fix = "add `" + std::string(agents::AIDER_COMMIT_VERIFY_SETTING) + ": true` to " +
                                std::string(agents::AIDER_CONFIG_FILE) + " (or set " +
                                std::string(agents::AIDER_COMMIT_VERIFY_ENV) + "=true)";
  if (!problems.empty()) {
    if (!aider_gap.empty()) problems.push_back(aider_gap);
    std::string fix = "trelbo setup hooks";
    if (!broken_files.empty()) fix = "fix or remove " + core::join(broken_files, ", ") + ", then run trelbo setup hooks";
    if (!aider_gap.empty()) fix += "; " + aider_fix;
    return row(kAgentHooks, kAgentHooksLabel, CheckStatus::FAIL, core::join(problems, "; "), fix);
  }
  std::vector<std::string> parts;
  if (!verified.empty()) parts.push_back("verified for " + core::join(verified, ", "));
  if (!without_hooks.empty())
    parts.push_back("no agent hooks for " + core::join(without_hooks, ", ") + " (instruction file only)");
  if (!without_enforcement.empty())
    parts.push_back(core::join(without_enforcement, ", ") +
                    " gets instructions, skills and MCP, no hook context or enforcement (the git hooks gate its commits)");
  // Every agent's own steps are named: aider's gap does not hide another agent's trust step.
  std::string detail = core::join(parts, "; ");
  std::vector<std::string> fixes;
  if (!aider_gap.empty()) {
    detail += "; " + aider_gap;
    fixes.push_back(aider_fix);
  }
  bool unloaded = false;
  if (const std::vector<std::string> steps = untrusted_agent_steps(repo_root, names, &unloaded); !steps.empty()) {
    detail += unloaded ? "; written but not loaded until the folder is trusted"
                       : "; written but not run until the hooks are reviewed in the agent";
    fixes.insert(fixes.end(), steps.begin(), steps.end());
  }
  if (!fixes.empty()) return row(kAgentHooks, kAgentHooksLabel, CheckStatus::WARN, detail, core::join(fixes, "; "));
  return row(kAgentHooks, kAgentHooksLabel, CheckStatus::PASS, detail);
}

// --- Hook manager ----------------------------------------------------------------------------------

bool declares_simple_git_hooks(const Json& manifest) {
  for (std::string_view key : {"dependencies", "devDependencies"}) {
    const Json* map = core::find(manifest, key);
    if (map != nullptr && map->is_object() && map->contains("simple-git-hooks")) return true;
  }
  return false;
}

bool preserves_post_commit(const Json& preserve_unused) {
  if (preserve_unused.is_boolean()) return preserve_unused.get<bool>();
  if (!preserve_unused.is_array()) return false;
  return std::any_of(preserve_unused.begin(), preserve_unused.end(),
                     [](const Json& hook) { return hook.is_string() && hook.get_ref<const std::string&>() == "post-commit"; });
}

bool simple_git_hooks_config_preserves(const fs::path& repo_root) {
  for (std::string_view name : {".simple-git-hooks.json", "simple-git-hooks.json"}) {
    std::optional<Json> config;
    try {
      config = read_json_file(repo_root / name);
    } catch (const UnicodeDecodeError&) {
      continue;
    }
    const Json* preserve = config ? core::find(*config, "preserveUnused") : nullptr;
    if (preserve != nullptr && preserves_post_commit(*preserve)) return true;
  }
  for (std::string_view name :
       {".simple-git-hooks.js", ".simple-git-hooks.cjs", "simple-git-hooks.js", "simple-git-hooks.cjs"}) {
    fs::path path = repo_root / name;
    if (!core::is_file(path)) continue;
    std::string text;
    try {
      text = read_bytes(path);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    if (!core::is_valid_utf8(text)) continue;
    if (preserve_in_script().contains(text)) return true;
  }
  return false;
}

namespace {

// The hook managers set up in the repository other than simple-git-hooks, by the
// traces they leave: husky's core.hooksPath, lefthook's configuration or runner,
// pre-commit's configuration or runner. The one whose hook git runs comes first;
// a manager only configured (say lefthook.yml beside husky, which lefthook refuses
// to install over) follows.
std::vector<std::string> hook_managers(const fs::path& repo_root) {
  const fs::path hook = resolve_hooks_dir(repo_root) / "pre-commit";
  const std::optional<std::string> hooks_path = git_config(repo_root, "core.hooksPath");
  const bool husky = hooks_path && (core::ends_with(*hooks_path, ".husky/_") || core::ends_with(*hooks_path, ".husky"));
  const std::vector<std::string_view>& configs = lefthook_config_names();
  const bool lefthook_config = std::any_of(configs.begin(), configs.end(), [&](std::string_view name) {
    return core::is_file(repo_root / std::string(name));
  });
  const bool pre_commit_config = core::is_file(repo_root / ".pre-commit-config.yaml");
  std::vector<std::string> running;
  std::vector<std::string> present;
  if (husky) running.push_back("husky");
  if (lefthook_runner(hook)) running.push_back("lefthook");
  else if (lefthook_config) present.push_back("lefthook");
  if (pre_commit_runner(hook)) running.push_back("pre-commit");
  else if (pre_commit_config) present.push_back("pre-commit");
  running.insert(running.end(), present.begin(), present.end());
  return running;
}

struct HookManagerNote {
  CheckStatus status = CheckStatus::PASS;
  std::string detail;
  std::string fix;
};

// What simple-git-hooks, declared in package.json, does to trelbo's post-commit
// hook; nothing when package.json does not name it.
std::optional<HookManagerNote> simple_git_hooks_note(const Json& manifest, const fs::path& repo_root) {
  if (!declares_simple_git_hooks(manifest) && !manifest.contains("simple-git-hooks")) return std::nullopt;
  const Json& block = core::member(manifest, "simple-git-hooks");
  const Json* preserve = block.is_object() ? core::find(block, "preserveUnused") : nullptr;
  if ((preserve != nullptr && preserves_post_commit(*preserve)) || simple_git_hooks_config_preserves(repo_root))
    return HookManagerNote{CheckStatus::PASS, "simple-git-hooks preserves unmanaged hooks", ""};
  return HookManagerNote{
      CheckStatus::WARN,
      "npm install deletes trelbo's post-commit hook; add `preserveUnused: true` to the simple-git-hooks config",
      "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json"};
}

HookManagerNote managers_note(const fs::path& repo_root, const std::vector<std::string>& managers) {
  std::string detail = managers.front();
  HookManagerNote note;
  const std::optional<HooksGap> gap = hooks_gap(repo_root);
  if (gap && gap->kind == HooksGap::Kind::no_hooks_run) {
    detail += " \u2014 not installed in this working tree, so git runs none of its hooks here (see git config)";
    note = {CheckStatus::WARN, "", husky_install_fix(repo_root)};
  } else if (check_git_hooks(repo_root).status == CheckStatus::PASS) {
    detail += " \u2014 trelbo's check runs under it";
  } else {
    detail += " \u2014 trelbo's check does not run under it (see git hooks)";
    note = {CheckStatus::WARN, "", "trelbo setup hooks"};
  }
  if (managers.size() > 1)
    detail += "; also configured: " + core::join(std::vector<std::string>(managers.begin() + 1, managers.end()), ", ");
  note.detail = std::move(detail);
  return note;
}

}  // namespace

DoctorCheck check_hook_manager(const fs::path& repo_root) {
  auto answer = [](CheckStatus status, std::string detail, std::string fix = {}) {
    return row(kHookManager, kHookManagerLabel, status, std::move(detail), std::move(fix));
  };
  const std::vector<std::string> managers = is_working_tree(repo_root) ? hook_managers(repo_root)
                                                                        : std::vector<std::string>{};
  std::optional<Json> manifest;
  const fs::path path = repo_root / "package.json";
  const bool has_manifest = core::is_file(path);
  if (has_manifest) {
    try {
      manifest = read_json_file(path);
    } catch (const UnicodeDecodeError&) {
      manifest.reset();
    }
    if (manifest && !manifest->is_object()) manifest.reset();
  }
  const std::optional<HookManagerNote> simple = manifest ? simple_git_hooks_note(*manifest, repo_root) : std::nullopt;
  if (!managers.empty()) {
    if (const std::optional<ExportedOffSwitch> off = exported_off_switch(repo_root))
      return answer(CheckStatus::WARN,
                    managers.front() + " \u2014 " + off->reason + " is exported here, so every commit skips trelbo's check",
                    "unset " + off->name);
    HookManagerNote note = managers_note(repo_root, managers);
    if (simple) {
      note.detail += "; " + simple->detail;
      if (simple->status == CheckStatus::WARN) {
        note.status = CheckStatus::WARN;
        note.fix = note.fix.empty() ? simple->fix : note.fix + "; " + simple->fix;
      }
    }
    return answer(note.status, note.detail, note.fix);
  }
  if (!has_manifest) return answer(CheckStatus::PASS, "no package.json");
  if (!manifest) return answer(CheckStatus::PASS, "package.json unreadable \u2014 skipped");
  if (!simple) return answer(CheckStatus::PASS, "no hook manager detected");
  return answer(simple->status, simple->detail, simple->fix);
}

// --- Shareable harness -------------------------------------------------------------------------------

std::vector<fs::path> shareable_harness_paths(const fs::path& repo_root) {
  // Each configured agent's own MCP file (OpenCode reads opencode.json), else the
  // one most agents share.
  std::vector<fs::path> paths;
  for (const std::string& agent : configured_agents(repo_root))
    if (std::optional<fs::path> file = mcp_config_for(agent, repo_root);
        file && std::find(paths.begin(), paths.end(), *file) == paths.end())
      paths.push_back(*file);
  if (paths.empty()) paths.push_back(repo_root / ".mcp.json");
  for (const agents::HookTypeFile& entry : agents::HOOK_TYPE_FILES)
    if (auto file = agents::hook_file_for(repo_root, entry.hook_type);
        file && std::find(paths.begin(), paths.end(), *file) == paths.end())
      paths.push_back(*file);
  return paths;
}

std::set<fs::path> tracked_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates) {
  return git_listing(repo_root, {"ls-files"}, candidates, {0});
}

std::set<fs::path> committed_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates) {
  return git_listing(repo_root, {"ls-tree", "--name-only", "HEAD"}, candidates, {0});
}

std::set<fs::path> ignored_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates) {
  return git_listing(repo_root, {"check-ignore"}, candidates, {0, 1});
}

DoctorCheck check_shareable_harness(const fs::path& repo_root) {
  auto answer = [](CheckStatus status, std::string detail, std::string fix = {}) {
    return row(kHarness, kHarnessLabel, status, std::move(detail), std::move(fix));
  };
  if (!is_working_tree(repo_root))
    return answer(CheckStatus::WARN, "not a git repository \u2014 nothing to commit into");
  std::vector<fs::path> present;
  for (const fs::path& candidate : shareable_harness_paths(repo_root))
    if (core::is_file(candidate)) present.push_back(candidate);
  if (present.empty()) return answer(CheckStatus::WARN, "no agent config or .mcp.json written yet", "trelbo setup");
  // A clone gets what a commit holds: a file only staged (in the index, not in
  // HEAD) is not shared yet, nor is one whose removal is staged.
  std::set<fs::path> tracked = tracked_paths(repo_root, present);
  std::set<fs::path> committed = committed_paths(repo_root, present);
  std::vector<fs::path> untracked, staged;
  for (const fs::path& file : present) {
    if (tracked.count(file) == 0) untracked.push_back(file);
    else if (committed.count(file) == 0) staged.push_back(file);
  }
  if (untracked.empty() && staged.empty())
    return answer(CheckStatus::PASS, "committed: " + joined_sorted(display_names(present, repo_root), ", "));
  std::vector<std::string> untracked_names = display_names(untracked, repo_root);
  std::vector<std::string> parts;
  if (!untracked.empty()) parts.push_back("not committed: " + joined_sorted(untracked_names, ", "));
  if (!staged.empty()) parts.push_back("staged, not committed yet: " + joined_sorted(display_names(staged, repo_root), ", "));
  std::string detail = core::join(parts, "; ") + " \u2014 a fresh clone or cloud container gets no trelbo harness";
  if (untracked.empty()) return answer(CheckStatus::WARN, detail, "git commit");
  std::set<fs::path> ignored_set = ignored_paths(repo_root, untracked);
  std::vector<fs::path> ignored;
  for (const fs::path& file : untracked)
    if (ignored_set.count(file) > 0) ignored.push_back(file);
  if (!ignored.empty())
    return answer(CheckStatus::WARN,
                  detail + "; .gitignore excludes " + joined_sorted(display_names(ignored, repo_root), ", "),
                  "un-ignore them in .gitignore, then git add them");
  // One command at a time, each as it stands: once added, the row names the commit.
  return answer(CheckStatus::WARN, detail, "git add " + joined_sorted(untracked_names, " "));
}

}  // namespace trelbo::services
