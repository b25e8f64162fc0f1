#pragma once
// The `setup` command group: `trelbo setup` (the interactive wizard at a terminal,
// the promptless setup without one) and its subcommands auth, project, doctor,
// hooks, ensure, remove and mcp.
//
// Setup writes the user's own files (git hooks, agent settings, `.mcp.json`,
// instruction files) only through the installers, which change only what is
// trelbo's and keep everything else byte for byte. No key, URL or project id goes
// into a file a repository shares; the key lives in the user configuration only,
// and a key that came from the environment is stored there only when the user
// says so. Hook scripts a repository already holds are wired into git only when
// they are the scripts setup itself writes. The wizard stopped at one of its
// questions (Ctrl+C, a signal, the end of input) gives back every file it wrote.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace trelbo::commands {

// Attaches the `setup` group to the root.
void register_setup(CLI::App& root);

namespace setup {

namespace fs = std::filesystem;

// Whether standard input is a terminal (on Windows: a console), the one test every
// setup path asks before it prompts.
bool stdin_is_tty();

// "  ● label · detail" and "  ○ label — detail" (dim), the step lines of setup.
void step_done(std::string_view label, std::string_view detail = {});
void step_skip(std::string_view label, std::string_view detail = {});

// What wiring one agent into one folder did.
struct EnsureResult {
  std::string mode;                  // "project <id>" or "no project yet"
  std::vector<std::string> wired;    // what is in place, in the order of the success line
  std::vector<std::string> failures;  // each names the file and what to do about it
  std::vector<std::string> warnings;  // in place, but at risk (a hook manager may rewrite a hook)
  // The files outside the folder this call changed, in the order written: the user
  // configuration (the folder joined its wired list) and the user-level agent files.
  std::vector<fs::path> user_files;
  bool complete() const { return failures.empty(); }
};

// Wires one agent into one folder, locally: its session-start rows (workspace and
// user level), its instruction block and skills, in a folder with a `.git` entry the
// `.gitignore` entries and with `hooks` the hook scripts (written only when
// missing), the git hooks and the agent's other hook rows; then its MCP registration.
// A hook script already there that setup did not write is kept and not wired into
// git (a warning on the log says so). Every step is tried; the result lists what is
// in place ("instructions (<mode>)", "session-start hook", "git hooks", "mcp") and
// one failure per step that could not be done. A git hook outside the repository is
// never changed here (a failure says how to do it).
EnsureResult ensure_impl(const fs::path& target, const std::string& agent, bool hooks = true);

// Wires each agent in turn and prints one success line per agent with what is in
// place ("<agent>: instructions (<mode>), session-start hook[, git hooks][, mcp]"),
// followed by the files outside the folder its wiring changed (" · wrote
// ~/.claude/settings.json"), and one error line per step that failed. False when any
// step failed.
bool wire_agents(const fs::path& target, const std::vector<std::string>& agents, bool hooks);
// Wires the agents detected in a folder that is not a repository, without git hooks.
void wire_folder(const fs::path& target);

// Saves the agents as the repository's agent list (`keep_saved`: added to the list
// already saved), sorted and each once, stamping when setup first ran. Writes only
// when something changed.
void record_agents(const fs::path& repo_root, const std::vector<std::string>& agents, bool keep_saved = false);

// The unsynced attestation log lines a repository's `.trelbo/` holds.
long long unsynced_attestations(const fs::path& repo_root);

// Which user-level agent files the other repositories trelbo wired on this machine
// still rely on: every folder of the user configuration's wired list and `projects`
// map but this one that still exists and still holds trelbo's hooks, and the hook
// types of the agents each uses (its saved agent list and the agent files carrying
// trelbo's rows). A repository whose agents cannot be told relies on every type.
struct OtherWiredUse {
  std::vector<fs::path> repositories;
  std::set<std::string> hook_types;
};
OtherWiredUse other_wired_use(const fs::path& repo_root);

}  // namespace setup
}  // namespace trelbo::commands
