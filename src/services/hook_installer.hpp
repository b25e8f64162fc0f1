#pragma once
// Installs and removes what makes git and the coding agents run trelbo: the blocks
// in the repository's git pre-commit and post-commit hooks, and the hook rows in
// each agent's own configuration file.
//
// Both live in files the user owns and other tools write too, so every operation
// changes only what is trelbo's own and keeps everything else byte for byte:
//   - A git hook file gets one marked block (TRELBO_MARKER ... its end line) right
//     after its interpreter line. An existing hook of a hook manager (husky,
//     lefthook, pre-commit, simple-git-hooks) or a hand-written script keeps its
//     content and keeps running after the block. Installing again rewrites the
//     block in place; removal takes out the block and nothing else. A hook that is
//     a link is edited where it points, except that a hook inside the working tree
//     (not under `.git`) must not lead out of the repository.
//   - An agent row is recognised by the phase it carries under "trelboPhase" (or,
//     for rows written before phases, by its exact legacy command; see
//     agents/hook_stages.hpp). Rows are merged into the file: other keys, groups and
//     rows stay where they are, a changed row is updated where it stands, a
//     duplicate of it is collapsed, and the file is rewritten only when something
//     changed, atomically, in the file's own layout. A file that does not parse, or
//     whose shape is not the agent's, is never rewritten: the operation throws
//     InstallError naming the file.
//
// The rows come from the agents' adapters (agents/registry.hpp): an agent name no
// adapter answers to has no rows and is passed over. Repository files are found with
// agents::hook_file_for under the repository root, user-level files with
// agents::user_hook_file_for under the home directory (`~/.claude/settings.json`,
// Devin's `~/.config/devin/config.json` ...). Repository files
// whose real location lies outside the repository (a link out of a cloned
// repository) are refused.
//
// Nothing here prints.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hooks/install_error.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;

// A file trelbo must not or cannot rewrite (see hooks/install_error.hpp).
using hooks::InstallError;

// A git hook that lies outside the repository and its git directory: a hook that
// links to a shared file, or a core.hooksPath folder other repositories use too.
// Editing it changes what every one of them runs, so it is changed only with the
// user's consent (InstallHooksOptions::outside_allowed). `path` is the file as
// found, `target` where it really is.
struct OutsideHookError : InstallError {
  OutsideHookError(std::string message, fs::path hook, fs::path real)
      : InstallError(std::move(message)), path(std::move(hook)), target(std::move(real)) {}
  fs::path path;
  fs::path target;
};

// --- Git hooks ---------------------------------------------------------------------

// The first and last line of trelbo's block in the pre-commit and post-commit hooks.
inline constexpr std::string_view TRELBO_MARKER = "# >>> trelbo pre-commit >>>";
inline constexpr std::string_view TRELBO_END_MARKER = "# <<< trelbo pre-commit <<<";
inline constexpr std::string_view TRELBO_POST_COMMIT_MARKER = "# >>> trelbo post-commit >>>";
inline constexpr std::string_view TRELBO_POST_COMMIT_END_MARKER = "# <<< trelbo post-commit <<<";

// What install_hooks did with one hook file. The first three are success; the
// others leave the hook without trelbo's block and say why in the message.
enum class HookStatus {
  installed,          // the hook file was created
  added_to_existing,  // the block was added to a hook that was there
  updated,            // the block was there; it was rewritten (or already current)
  not_shell,          // the hook is a program in another language: add the command by hand
  skipped,            // no command was given for this hook
};
// "installed", "added_to_existing", "updated", "not_shell", "skipped".
std::string_view status_value(HookStatus status);
bool is_success(HookStatus status);

struct HookResult {
  HookStatus status = HookStatus::skipped;
  std::string message;  // for the user: what was done, and where
  fs::path path;        // the hook file
  // When the hook is a hook manager's, which may rewrite it without trelbo's block:
  // which manager and when to run setup again. Empty otherwise.
  std::string rewrite_warning;
};

struct InstallHooksResult {
  HookResult pre_commit;
  HookResult post_commit;
  // The user-level agent files (home directory) the agents' rows changed.
  std::vector<fs::path> user_files;
};

struct InstallHooksOptions {
  // The shell commands the hooks run, relative to the working tree's root (where
  // git runs hooks). Empty: that hook is left alone. One line each.
  std::string pre_commit_command;
  std::string post_commit_command;
  // The agents whose hook rows are installed with the git hooks (all of each
  // agent's rows: the session-start row and every row it declares, user-level rows
  // in the home directory). nullopt or empty: no agent rows.
  std::optional<std::vector<std::string>> agents;
  // Whether a hook outside the repository (see OutsideHookError) may be edited; the
  // caller has asked the user. Otherwise such a hook throws OutsideHookError before
  // anything is written.
  bool outside_allowed = false;
};

// Installs the pre-commit and post-commit blocks in the directory git runs the
// repository's hooks from (created when missing), then the agents' rows. The
// pre-commit block stops the commit when its command refuses (exits with a status
// other than 0, or than 126 and 127, which mean it could not run at all); the
// post-commit block never fails a commit. Throws InstallError when repo_root is not
// a git repository or a hook or agent file cannot be read or written (every agent
// file is still tried), std::invalid_argument for a command of more than one line.
InstallHooksResult install_hooks(const fs::path& repo_root, const InstallHooksOptions& options);

// The hook files install_hooks would edit for these commands (empty command: that
// hook is left out) that lie outside the repository and its git directory, as
// (path as found, real location). Empty when git cannot say where the hooks are.
std::vector<std::pair<fs::path, fs::path>> hooks_outside(const fs::path& repo_root,
                                                         const InstallHooksOptions& options);

// Takes trelbo's blocks out of the pre-commit and post-commit hooks, leaving the
// rest of each file as it was; a hook file that held nothing but the block (one
// install_hooks created) is deleted. Missing hooks are fine. Every place a block may
// have been left is cleaned (trelbo_hook_places): a hook manager installed after
// trelbo moves the hook aside and puts it back on its own uninstall. Answers the
// files it changed, as found. Throws InstallError, after trying every file, when a
// hook cannot be rewritten or holds a block without its end line.
std::vector<fs::path> remove_hooks(const fs::path& repo_root);

// Where trelbo's blocks may be: pre-commit and post-commit, and the copies hook
// managers keep of a hook they replaced (`.legacy`: pre-commit's migration mode,
// `.old`: lefthook), in the hooks directory git runs and, when core.hooksPath moved
// it (husky), in the git directory's own `hooks`.
std::vector<fs::path> trelbo_hook_places(const fs::path& repo_root);

// The directory git runs the repository's hooks from, as git itself resolves it
// (`git rev-parse --git-path hooks`): core.hooksPath with a leading `~` expanded and
// a relative value taken from the working tree's root, the common hooks directory of
// linked working trees. nullopt when git cannot answer.
std::optional<fs::path> git_hooks_dir(const fs::path& repo_root);

// The directory whose pre-commit and post-commit files run at a commit: git's own
// answer (`git rev-parse --git-path hooks`, which honours core.hooksPath and linked
// working trees), except that for husky's stub directory (core.hooksPath
// `.husky/_`, whose stubs husky regenerates on every install and which run the
// scripts one level up) it is that parent `.husky`. Without a usable git, the
// `hooks` directory of the repository's git directory.
fs::path resolve_hooks_dir(const fs::path& repo_root);
// The two halves of resolve_hooks_dir: the directory git runs hooks from (found
// without git where nothing can move it), and the directory whose files are the
// hooks to edit for it (husky's scripts for its stubs, also where a working tree
// has no stubs yet; the directory itself otherwise).
fs::path hooks_dir_git_runs(const fs::path& repo_root);
fs::path hook_scripts_dir(const fs::path& git_runs);
// The hooks directory found without starting git, where nothing can move it from
// the common directory's `hooks`: no core.hooksPath or include in any configuration
// file git reads, no variable pointing git elsewhere, git at /usr/bin or /bin. The
// same path `git rev-parse --git-path hooks` names; nullopt when it may differ.
std::optional<fs::path> plain_hooks_dir(const fs::path& repo_root);

// Writes a script file with exactly `text` (atomically; mode 0755 when new, the old
// mode otherwise). A link at the path is replaced, not followed. Throws InstallError.
void write_shell_script(const fs::path& path, std::string_view text);
// Adds the executable bits that match the file's read bits (no-op on Windows).
// Throws InstallError.
void make_executable(const fs::path& path);

// --- Agent hook rows -----------------------------------------------------------------

// Installs the session-start rows of the agents in the workspace's agent files: the
// session-start sync row and the session-start context row of each agent's adapter.
// nullopt or an empty list installs nothing. Throws InstallError.
void install_session_start_hooks(const fs::path& workspace_root,
                                 const std::optional<std::vector<std::string>>& agents);

// Installs every row the agents' adapters declare (the session-start rows, the gate,
// enforcement, milestone and attention rows; user-level ones in the home directory).
// Answers the user-level files it changed (a file that already held the rows is
// not one). Every file is tried; throws InstallError naming each file that could
// not be handled.
std::vector<fs::path> install_agent_rows(const fs::path& repo_root, const std::vector<std::string>& agents);

// Installs the agents' user-level session-start rows in the home directory: the
// adapter's session-start context command with `--user` added (so it stays silent
// in a repository that carries its own row), without any sync a repository row may
// fuse into it. Answers the files it changed. Throws InstallError.
std::vector<fs::path> install_user_session_start_hooks(const std::vector<std::string>& agents);

// Removes trelbo's rows from the repository's agent files: every row of any known
// phase (session start, gates, enforcement, milestones, attention, retired ones),
// for the named agents, or for every agent file when `agents` is nullopt. An empty
// list removes nothing. What the user wrote stays; groups, events and files that
// held only trelbo's rows go with them. Throws InstallError.
void remove_session_start_hooks(const fs::path& repo_root,
                                const std::optional<std::vector<std::string>>& agents);

// Removes the agents' user-level rows from the home directory (the user-level
// session-start row and the rows their adapters mark user-level, such as Claude
// Code's commit capture), also from the places earlier releases wrote them to. An
// empty list removes nothing. Throws InstallError.
void remove_user_level_hooks(const std::vector<std::string>& agents);

// Removes every row trelbo installed in the user-level agent files of the home
// directory, whichever agent or release wrote it: rows are found by the phase they
// carry (or their exact legacy command), not by an agent list, which setup may never
// have recorded. The files of the hook types in `keep` are left alone. The files it
// changed, in HOOK_TYPE_FILES order. Throws InstallError (after the other files were
// handled).
std::vector<fs::path> remove_user_level_rows(const std::set<std::string>& keep = {});

// The user-level agent files that carry a row of trelbo's, as (hook type, file), in
// HOOK_TYPE_FILES order. A file that cannot be read counts as carrying none.
std::vector<std::pair<std::string, fs::path>> user_level_row_files();

// What of trelbo a repository (or wired folder) holds: a block in the pre-commit or
// post-commit hook git runs, and the hook types whose repository file carries a row
// of trelbo's. Only reads; unreadable files count as holding nothing.
struct RepositoryFootprint {
  bool git_hooks = false;
  std::set<std::string> hook_types;
  bool any() const { return git_hooks || !hook_types.empty(); }
};
RepositoryFootprint footprint(const fs::path& repo_root);

// The hook type of an agent's rows (claude-code -> claude-code-hook); empty for an
// agent without rows or an unknown name.
std::string hook_type_of(std::string_view agent);

// True when the repository's own configuration for the agent (`--agent` value as
// typed) carries a session-start context row. Never throws: an unreadable file or an
// unknown agent answers false.
bool repo_has_session_start_row(const fs::path& repo_root, std::string_view agent);

// Removes rows of retired phases (rows earlier releases installed) from every agent
// file of the repository. Cheap when there are none: files are only read. Throws
// InstallError.
void sweep_retired_rows(const fs::path& repo_root);

// One line or row an earlier install of Entire left: the file and its command.
struct EntireLeftover {
  fs::path file;
  std::string command;
};

// Removes what an install of the outside tool Entire left behind: agent rows whose
// command runs `entire`, and lines of the git hooks that run `entire hooks ...`, each
// only when its program is gone (an absolute path that names no file, a bare name
// found nowhere on PATH). A line naming an installed program belongs to a working
// install and stays. Answers what it removed. Throws InstallError.
std::vector<EntireLeftover> cleanup_entire(const fs::path& repo_root);

}  // namespace trelbo::services
