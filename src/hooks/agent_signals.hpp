#pragma once
// Whether this process runs inside a coding agent, told from the variables the
// agents put into the environment of the commands they start.
#include <array>
#include <string_view>

namespace trelbo::hooks {

// Any of these set to a non-empty value means a coding agent started us.
inline constexpr std::array<std::string_view, 8> AGENT_ENV_VARS{
    "CLAUDE_CODE",             // Claude Code
    "CLAUDECODE",              // Claude Code
    "CLAUDE_CODE_ENTRYPOINT",  // Claude Code
    "CURSOR_SESSION_ID",       // Cursor
    "CURSOR_TRACE_ID",         // Cursor
    "AIDER_MODEL",             // aider
    "CODEX_ENV",               // Codex CLI
    "GEMINI_CLI",              // Gemini CLI
};

// True when one of AGENT_ENV_VARS is set and not empty; its content does not
// matter ("0" and "false" count too). Reads the environment on every call.
bool is_agent_environment();

}  // namespace trelbo::hooks
