#pragma once
// Whether an agent loads the hook rows a repository carries for it. Codex CLI loads
// a project's `.codex/hooks.json` only for a folder the user trusted (a
// `[projects."<root>"]` table with `trust_level = "trusted"` in its config.toml, and
// then runs each hook only once the user reviewed it with /hooks, which that file
// records too); Gemini CLI loads a
// project's `.gemini/settings.json` only in a folder its trustedFolders.json trusts,
// unless folder trust is switched off in the user's settings. Every other agent loads
// the repository's rows as they are.
//
// Only the agents' own files are read, never written: granting trust is the user's
// step, which trust_step names with its command.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelbo::agents {

// False when the agent (canonical name or an alias) will not load the repository's
// own rows, because the folder is not trusted in the agent's own settings. An
// unreadable settings file counts as no trust given. Never throws.
bool loads_repo_rows(const std::filesystem::path& repo_root, std::string_view agent);

// False when the agent loads the repository's rows but will not run them all yet:
// Codex CLI runs a project hook only once the user reviewed and trusted it, as it is
// now, with /hooks (it keeps that in its config.toml). True for the other agents.
// Never throws; a state it cannot read counts as not reviewed.
bool repo_rows_reviewed(const std::filesystem::path& repo_root, std::string_view agent);

// What Codex CLI's /hooks records when the user trusts each of trelbo's rows in the
// repository's .codex/hooks.json as they are now: (hook key, trusted_hash) pairs, the
// key naming the file, the event, the group and the handler. Never throws.
std::vector<std::pair<std::string, std::string>> codex_hook_reviews(const std::filesystem::path& repo_root);

// The step that makes the agent load the repository's rows, with its command, for
// agents that need one ("" for the others). It is the same whether or not the step
// was already taken.
std::string trust_step(const std::filesystem::path& repo_root, std::string_view agent);

}  // namespace trelbo::agents
