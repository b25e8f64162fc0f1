#pragma once
// Readies a repository for attested commits: the example attestation, the
// pre-commit and post-commit scripts under `scripts/`, the `.gitignore` entries, the
// choice of coding agents, the git hooks with the agents' hook rows, and the MCP
// registration. Behind `trelbo setup` (its wizard and its `hooks` subcommand).
//
// The installation reports every step and may ask which agents the user works
// with, but it prints nothing itself: it speaks through a SetupConversation that
// the calling command provides (console lines, terminal prompt), in the order the
// steps run.
//
// Scripts a repository already holds under the script names are rewritten only when
// they are trelbo's own (they carry its marker); any other file there is kept, the
// user is warned, and the git hook that would run it is left as it was, so a cloned
// repository never chooses what git runs on every commit.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelbo::services {

namespace fs = std::filesystem;

enum class SetupMessageKind {
  line,     // a plain console line; an empty text is an empty line
  info,
  success,
  warning,
};

// The person running setup. Texts carry console markup; outside values in them are
// escaped.
class SetupConversation {
 public:
  virtual ~SetupConversation() = default;
  virtual void say(SetupMessageKind kind, std::string_view text) = 0;
  // Asks `question` on the terminal and answers what was typed, or default_answer
  // when nothing was. An interrupted or closed terminal throws.
  virtual std::string ask(std::string_view question, std::string_view default_answer) = 0;
};

// Display labels of the agents of the instruction-file map; an agent without one is
// shown by its name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> AGENT_LABELS = {{
    {"claude-code", "Claude Code"},
    {"gemini-cli", "Gemini CLI"},
    {"cursor", "Cursor"},
    {"codex", "Codex/OpenAI"},
    {"opencode", "OpenCode"},
    {"windsurf", "Windsurf"},
    {"copilot", "GitHub Copilot"},
}};
std::string agent_label(std::string_view agent);

// The agent a saved or typed name stands for: an agent of the instruction-file map
// (aliases resolved: "codex-cli" is codex), or a registered agent setup wires with
// the git hooks alone ("aider-chat" is aider); nullopt for any other name.
std::optional<std::string> resolve_setup_agent(std::string_view name);
// Every agent setup can wire, as the question lists them: those with an instruction
// file, then those it wires with the git hooks alone (aider).
std::vector<std::string> setup_agents();

// Shown when Codex is among the chosen agents: its hooks run only once approved.
inline constexpr std::string_view CODEX_TRUST_NOTE =
    "Codex hooks are trust-gated: open Codex once and approve them via [bold]/hooks[/bold], or they won't fire "
    "(no session brief, no auto-marks, no gate). For CI/automation, codex --dangerously-bypass-hook-trust turns "
    "that trust gate off: Codex then runs every hook the repository declares without asking, so use it only where "
    "you trust the repository's hook files.";

// Settles the agents for the repository. Proposes the agents whose instruction file
// exists in the repository, else those found on the machine; with `yes` takes the
// proposal (every agent when there is none) without asking, otherwise lists the
// agents by number and asks. A choice is saved as the local configuration's
// `agents` (replacing the earlier list) and seeded (guidance block and skills);
// "none" or an answer without a valid number changes nothing. Answers the chosen
// agents in the order chosen, possibly empty. Failures of detection, the prompt,
// the configuration and seeding pass through.
std::vector<std::string> select_agents(const fs::path& repo_root, bool yes, SetupConversation& conversation);

struct GuardrailsOptions {
  bool hooks = true;  // false: no git hooks, no MCP registration, no Codex note
  bool yes = false;   // handed to select_agents
  bool mcp = true;    // false: the caller registers the MCP server itself, once the user agreed
};

// Every step runs in order and each is reported; files written by earlier steps
// stay when a later one fails. Only the MCP registration is best effort: its
// failure is a warning. Git hooks that lie outside the repository are edited only
// when the user says yes to the question about them; otherwise a warning names them
// and the agents' rows are still installed. Every other failure (a file or
// directory that cannot be written, a link leading out of the repository, the agent
// choice, the hook installer) passes through as an error (hooks::InstallError for
// the files).
struct GuardrailsResult {
  std::vector<std::string> agents;  // the chosen agents
  // The files outside the repository the run changed, in the order written: the
  // user configuration (when this repository joined its wired list) and the
  // user-level agent files. A file that already held it all is not one.
  std::vector<fs::path> user_files;
  // Set when the git hooks were left as they are because they lie outside the
  // repository: whether the user was asked (and said no), and the hooks' place.
  struct HooksLeft {
    bool asked = false;
    fs::path place;
  };
  std::optional<HooksLeft> hooks_left;
  // The git hooks left without trelbo's block although they could be edited (a hook
  // in another language: its message says how to chain the check): until then no
  // commit is checked, so the run did not finish.
  std::vector<fs::path> hooks_missing;
};
GuardrailsResult install_guardrails(const fs::path& repo_root, const GuardrailsOptions& options,
                                    SetupConversation& conversation);

// Registers the MCP server for the agents, best effort, and says how that went.
void register_mcp(const fs::path& repo_root, const std::vector<std::string>& agents, SetupConversation& conversation);

}  // namespace trelbo::services
