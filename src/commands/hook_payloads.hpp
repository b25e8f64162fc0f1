#pragma once
// The agent-native answer of a hook command: advisory text wrapped in the JSON
// shape the named agent reads from standard output.
//
//   cursor                   {"additional_context": text}
//   claude-code, gemini-cli  {"hookSpecificOutput": {"hookEventName": event,
//                              "additionalContext": text[, "permissionDecision": "allow"]}}
//   codex-cli                the same, never with a permission decision
//   any other agent          no payload: the hook prints nothing
//
// Only "allow" is ever granted here; ask and deny decisions for guarded shell
// commands belong to the rules command.
#include "core/json.hpp"

#include <iosfwd>
#include <optional>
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

}  // namespace trelbo::commands
