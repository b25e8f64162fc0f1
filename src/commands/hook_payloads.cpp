#include "commands/hook_payloads.hpp"

#include "core/text.hpp"

#include <ostream>
#include <string>

namespace trelbo::commands {

std::optional<core::Json> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                              const HookContextOptions& options) {
  const std::string name = core::py_lower(core::py_strip(agent));
  if (name == "cursor") {
    core::Json payload = core::Json::object();
    payload["additional_context"] = std::string(text);
    return payload;
  }
  if (name != "claude-code" && name != "codex-cli" && name != "gemini-cli") return std::nullopt;
  core::Json inner = core::Json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(text);
  if (options.gate && name != "codex-cli") inner["permissionDecision"] = "allow";
  core::Json payload = core::Json::object();
  payload["hookSpecificOutput"] = std::move(inner);
  return payload;
}

void write_hook_payload(const std::optional<core::Json>& payload, std::ostream& out) {
  if (!payload) return;
  const std::string line = core::dumps_default(*payload) + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace trelbo::commands
