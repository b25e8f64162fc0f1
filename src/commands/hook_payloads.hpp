#pragma once
// The agent-native answer of a hook command: advisory text wrapped in the JSON
// shape the named agent reads from standard output.
//
//   cursor                   {"additional_context": text}
//   claude-code, gemini-cli  {"hookSpecificOutput": {"hookEventName": event,
//                              "additionalContext": text[, "permissionDecision": "allow"]}}
//   codex-cli, devin         the same, never with a permission decision (Devin reads
//                              Claude Code's hook answers)
//   any other agent          no payload: the hook prints nothing
//
// Only "allow" is ever granted here; ask and deny decisions for guarded shell
// commands belong to the rules command.
//
// The reading side lives here too: where each agent puts the shell command and the
// project folder in what it sends.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace trelbo::commands {

struct HookContextOptions {
  // The requested phase is a gate phase: the agent may proceed ("allow").
  bool gate = false;
};

// Pure. `agent` is matched after trimming white space and lower-casing; `event`
// and `text` are placed exactly as given (no trimming, no length limit). No
// payload (nullopt) is distinct from an empty map.
std::optional<core::Json> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                              const HookContextOptions& options = {});

// Writes the payload as one line in the JSON writer's default form (", " and
// ": ", non-ASCII as \uXXXX escapes) and a line feed, then flushes; writes
// nothing at all for no payload.
void write_hook_payload(const std::optional<core::Json>& payload, std::ostream& out);

// The shell command a before-shell payload carries as text, or nullopt. Cursor's
// beforeShellExecution sends it at the top level ("command"), every other agent
// under "tool_input"; Cursor's payloads are also read there, as older releases did.
// Codex CLI's apply_patch calls carry a patch there, no shell command.
// `agent` is trimmed and lower-cased by the caller.
std::optional<std::string> payload_shell_command(const core::Json& payload, std::string_view agent);

// The project folder the agent names for a hook that may run outside it, or nullopt.
// Cursor runs user-level hooks from ~/.cursor and names the project in
// CURSOR_PROJECT_DIR and, in every payload, in "workspace_roots" (the first root is
// taken). `payload` is asked for only when the variable is unset; other agents are
// found from the folder the hook runs in, so nothing is read for them.
std::optional<std::filesystem::path> hook_project_dir(std::string_view agent,
                                                      const std::function<const core::Json&()>& payload);

}  // namespace trelbo::commands
