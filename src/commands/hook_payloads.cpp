#include "commands/hook_payloads.hpp"

#include "core/env.hpp"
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
  if (name != "claude-code" && name != "codex-cli" && name != "gemini-cli" && name != "devin") return std::nullopt;
  core::Json inner = core::Json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(text);
  if (options.gate && name != "codex-cli" && name != "devin") inner["permissionDecision"] = "allow";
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

namespace {

const core::Json* text_member(const core::Json& map, std::string_view key) {
  const core::Json* value = map.is_object() ? core::find(map, key) : nullptr;
  return value && value->is_string() ? value : nullptr;
}

}  // namespace

std::optional<std::string> payload_shell_command(const core::Json& payload, std::string_view agent) {
  if (!payload.is_object()) return std::nullopt;
  if (agent == "cursor")
    if (const core::Json* command = text_member(payload, "command")) return command->get<std::string>();
  // Codex CLI sends its apply_patch calls through the same rows, the patch text in
  // "command": that is a file edit, not a shell line.
  if (const core::Json* tool = text_member(payload, "tool_name"); tool && tool->get_ref<const std::string&>() == "apply_patch")
    return std::nullopt;
  const core::Json* tool_input = core::find(payload, "tool_input");
  if (!tool_input) return std::nullopt;
  if (const core::Json* command = text_member(*tool_input, "command")) return command->get<std::string>();
  return std::nullopt;
}

std::optional<std::filesystem::path> hook_project_dir(std::string_view agent,
                                                      const std::function<const core::Json&()>& payload) {
  if (agent != "cursor") return std::nullopt;
  if (std::optional<std::string> dir = core::getenv_opt("CURSOR_PROJECT_DIR"); dir && !dir->empty())
    return std::filesystem::path(*dir);
  const core::Json& sent = payload();
  const core::Json* roots = sent.is_object() ? core::find(sent, "workspace_roots") : nullptr;
  if (!roots || !roots->is_array() || roots->empty()) return std::nullopt;
  const core::Json& first = roots->front();
  if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
  return std::filesystem::path(first.get<std::string>());
}

}  // namespace trelbo::commands
