#pragma once
// The install health checks behind `trelbo setup doctor`: seven read-only checks,
// each a function of the repository root that answers exactly one DoctorCheck row.
//
// A check only reads: it writes, repairs and creates nothing, uses no network, and
// runs git at most with the 10-second time-out of core::run_git. A row's `fix` is
// advice for the user, never executed. A condition a check expects becomes a row of
// its own; anything else it raises is caught by run_doctor_checks, which puts a FAIL
// row in that check's place, so the report always has one row per check.
//
// Nothing here prints.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;

// --- Rows -------------------------------------------------------------------------------

enum class CheckStatus { PASS, FAIL, WARN };
// "pass", "fail", "warn".
std::string_view status_value(CheckStatus status);

struct DoctorCheck {
  std::string id;     // stable identifier, lower snake case
  std::string label;  // short name shown to the user
  CheckStatus status = CheckStatus::PASS;
  std::string detail = {};  // what was found, one line
  std::string fix = {};     // what the user should run; empty when nothing
  bool operator==(const DoctorCheck&) const = default;
};

// Bytes read as text that are not UTF-8. The message words the first bad sequence
// the way earlier releases did ("'utf-8' codec can't decode byte 0xff in position
// 3: invalid start byte").
struct UnicodeDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- The run ----------------------------------------------------------------------------

using CheckFunction = DoctorCheck (*)(const fs::path& repo_root);

struct DoctorCheckEntry {
  std::string_view id;
  std::string_view label;
  CheckFunction check;
};

// The eight checks in the order the report lists them.
const std::vector<DoctorCheckEntry>& doctor_checks();

// One row per entry, in order. A check that throws an ordinary error (anything
// derived from std::exception) gets the row {id, label, FAIL, "check crashed: " +
// the error's kind name + ": " + its message}; the other checks still run. Anything
// else (an exit request) passes through.
std::vector<DoctorCheck> run_checks(const fs::path& repo_root, const std::vector<DoctorCheckEntry>& checks);
// run_checks with doctor_checks().
std::vector<DoctorCheck> run_doctor_checks(const fs::path& repo_root);

// --- Git -----------------------------------------------------------------------------------

// `git config <key>` in the root, trimmed; nullopt when unset, empty, or git fails.
std::optional<std::string> git_config(const fs::path& repo_root, std::string_view key);

// id "git_config": not a repository (WARN), a bare one (FAIL), a core.hooksPath that
// is no directory (FAIL: git then runs no hook at all), or where the hooks run (PASS).
// core.hooksPath is resolved as git resolves it (git_hooks_dir).
DoctorCheck check_git_config(const fs::path& repo_root);
// id "git_hooks": the pre-commit and post-commit hooks in the directory the installer
// writes them to carry trelbo's marker and command.
DoctorCheck check_git_hooks(const fs::path& repo_root);
// The local configuration's key that keeps a setup's choice of advisory mode
// (`setup --no-hooks`): "hooks: false". `setup hooks` clears it.
inline constexpr std::string_view HOOKS_CHOICE_KEY = "hooks";
// check_git_hooks as the doctor reports it: hooks left out by that choice are no
// failure but a warning that names the mode and how to leave it.
DoctorCheck check_git_hooks_or_advisory(const fs::path& repo_root);
// The pre-commit hook git runs when it no longer runs trelbo's check: its block is
// gone (a hook manager rewrote the file) and no manager it belongs to runs the check
// instead (lefthook's configuration, the `.legacy` hook pre-commit's own hook runs).
// nullopt while the check runs, and where the post-commit hook carries no block of
// trelbo's (it was never installed there). Reads a few small files; starts git only where the
// hooks directory cannot be told without it.
std::optional<fs::path> pre_commit_check_lost(const fs::path& repo_root);
// Why the hooks git runs in this working tree do not run trelbo's check, where
// trelbo's hooks were installed: git runs none at all, its hooks folder missing here
// (husky's, generated and git-ignored, in a working tree husky has not installed in,
// a new linked one), or the pre-commit hook lost the check (pre_commit_check_lost).
// nullopt while the check runs. Reads a few small files; starts git only where the
// hooks directory cannot be told without it.
struct HooksGap {
  enum class Kind { no_hooks_run, check_lost };
  Kind kind;
  fs::path path;  // the missing hooks folder, or the pre-commit hook
};
std::optional<HooksGap> hooks_gap(const fs::path& repo_root);
// What makes husky install its hooks in the working tree at `repo_root`: `npx husky`,
// or the install of the package manager whose lock file is there.
std::string husky_install_fix(const fs::path& repo_root);
// id "hook_program": which trelbo the hook scripts run (the one setup recorded, else
// the first on PATH) against `running`, the program asking (this process when
// absent). WARN when it is another program or there is none (commits then go in
// unchecked), with `trelbo setup hooks` as the fix; PASS naming it otherwise.
DoctorCheck check_hook_program(const fs::path& repo_root, const std::optional<fs::path>& running = std::nullopt);

// --- Local configuration and rules cache ------------------------------------------------

// id "project_config": `.trelbo/.platform/config.yaml` readable, a mapping, and
// whether it links a project.
DoctorCheck check_project_config(const fs::path& repo_root);
// Names every folder or file of the data tree that is a link in the way of its
// reads and writes (paths::data_tree_links), which trelbo refuses to follow.
DoctorCheck check_data_folder(const fs::path& repo_root);
// id "rules_cache": the cached rules document is there (when a project is linked),
// readable and valid YAML.
DoctorCheck check_rules_cache(const fs::path& repo_root);

// --- Agent hook rows ------------------------------------------------------------------------

struct ExpectedHookRow {
  std::string hook_type;
  std::string event;
  std::string command;
  bool operator==(const ExpectedHookRow&) const = default;
};

// The rows the agent's adapter declares for the repository (session-start row first,
// then its hook rows; rows without a command and user-level rows left out); nullopt
// when no adapter answers to the name. The registry's and the adapter's failures
// pass through.
std::optional<std::vector<ExpectedHookRow>> expected_agent_hook_rows(const fs::path& repo_root,
                                                                      std::string_view agent_name);
// Commands installed at `event` in a Claude-style hook file (event -> groups ->
// "hooks" -> "command") / in Cursor's flat one (event -> entries -> "command").
// A missing, unreadable, unparsable or oddly shaped file gives the empty set; bytes
// that are not UTF-8 throw UnicodeDecodeError.
std::set<std::string> commands_in_claude_style_hook_file(const fs::path& settings_path, std::string_view event);
std::set<std::string> commands_in_cursor_hook_file(const fs::path& hooks_path, std::string_view event);
// The commands at `event` in the repository's file of that hook type (empty for a
// type without a file).
std::set<std::string> commands_at_event(const fs::path& repo_root, std::string_view hook_type, std::string_view event);

// id "agent_hooks": every row each configured agent's adapter declares is installed.
// A configured name no adapter and no agent of the instruction-file map answers to
// fails; an agent of that map without an adapter (Windsurf, GitHub Copilot: they
// read their instruction file and take no hook rows) is named as such and passes.
DoctorCheck check_agent_hooks(const fs::path& repo_root);

// --- Hook manager ---------------------------------------------------------------------------

// Whether a package manifest lists simple-git-hooks under "dependencies" or
// "devDependencies".
bool declares_simple_git_hooks(const core::Json& manifest);
// Whether a `preserveUnused` value keeps trelbo's post-commit hook through a
// simple-git-hooks reinstall: true, or a list naming "post-commit".
bool preserves_post_commit(const core::Json& preserve_unused);
// Whether one of simple-git-hooks' own configuration files in the root keeps it.
bool simple_git_hooks_config_preserves(const fs::path& repo_root);
// id "hook_manager": simple-git-hooks, when used, keeps the post-commit hook (WARN
// when it would delete it on the next `npm install`).
DoctorCheck check_hook_manager(const fs::path& repo_root);

// --- Shareable harness ----------------------------------------------------------------------

// `.mcp.json`, then each hook type's file (agents::HOOK_TYPE_FILES order), under the
// root; whether they exist is not looked at.
std::vector<fs::path> shareable_harness_paths(const fs::path& repo_root);
// The candidates git's index holds / git's ignore rules exclude (one git run each,
// all paths at once); the empty set when git fails. Candidates lie under the root.
std::set<fs::path> tracked_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates);
std::set<fs::path> ignored_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates);
// The candidates the HEAD commit holds, the same way; none before the first commit.
std::set<fs::path> committed_paths(const fs::path& repo_root, const std::vector<fs::path>& candidates);
// id "shareable_harness": the harness files that exist are committed (PASS), or
// which are not and how to commit them (WARN). Never FAIL.
DoctorCheck check_shareable_harness(const fs::path& repo_root);

}  // namespace trelbo::services
