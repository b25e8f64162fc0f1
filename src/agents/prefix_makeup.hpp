#pragma once
// The itemized makeup of a coding agent's cached static prompt prefix: what its
// instruction files, its skill menu and the tool schemas of the program's own MCP
// server take, and the rest as one opaque remainder found by subtraction from the
// size of the session's stable prefix.
//
// Only Claude Code reports that size, so only Claude Code sessions get a makeup.
// Everything here only reads (the one exception is the tool-schema size cache in the
// user configuration directory) and never fails: a step that goes wrong leaves its
// row out and logs at debug level.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::agents {

// Characters per token in every estimate made from text.
inline constexpr long long CHARS_PER_TOKEN = 4;

// chars // CHARS_PER_TOKEN (0 to 3 characters give 0, 7 give 1).
long long estimate_tokens_from_chars(long long chars);

// The makeup record {"rows": [...]} for a session of `agent` working in `cwd`, or
// nullopt: for any agent but "claude-code", without an anchor (absent or 0), or
// when no row could be made. Rows, in this order, each
// {"label", "kind", "tokens", ["count",] "confidence"}:
// - "Custom instructions, rules & memory" (instructions, approx): every CLAUDE.md
//   from cwd up to the root, then ~/.claude/CLAUDE.md;
// - "Skill menu" (skills, approx, count): the front matter of each SKILL.md one
//   level below ~/.claude/skills and the personal skills folder;
// - "Tool schemas" (mcp, exact, count): the program's own MCP tools, when its server
//   is configured for cwd in .mcp.json or ~/.claude.json;
// - "System prompt & instructions" (base, opaque): the anchor less the rows above,
//   never below 0.
std::optional<core::Json> prefix_makeup(const std::filesystem::path& cwd, std::optional<long long> first_stable_tokens,
                                        std::string_view agent);

}  // namespace trelbo::agents
