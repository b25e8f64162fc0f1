#pragma once
// Which coding agents a workspace is seeded for, and the seeding: the managed block
// in each agent's instruction file, the Cursor and Windsurf skill mirrors, and each
// agent adapter's own skills directory (the texts and writers are
// hooks/agent_briefing.hpp). Agents are named by their instruction-file key there
// (hooks::AGENT_FILE_MAP); names as typed or as the adapters know them are resolved
// to that key.
//
// Nothing here prints; what goes wrong for one agent or one skill is logged and the
// others are still seeded.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;

// --- Agent detection ----------------------------------------------------------------

// Registry names that differ from their agent key ("codex-cli" -> "codex").
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> REGISTRY_TO_FILE_MAP_AGENT = {{
    {"codex-cli", "codex"},
}};

// The agents in use on this machine: the active agent session, then per-agent
// markers in the home directory (`home`, else the user's). Sorted, each once.
std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home = std::nullopt);
// The agent key a raw agent name stands for (an exact key, else through the
// registry's canonical name), or nullopt.
std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// --- Workspace seeding --------------------------------------------------------------

// An agent seeding left out, and why (the error's text: the file and what is wrong
// with it).
struct SeedRefusal {
  std::string agent;
  std::string reason;
  bool operator==(const SeedRefusal&) const = default;
};

// Seeds the folder for the given agent keys without the platform: the personal
// skills, followed by the platform skills the npx install left in the folder (a
// personal skill wins a clash by slug), go to seed_local_workspace. Answers the
// agent keys seeded.
std::vector<std::string> seed_agents(const fs::path& target_dir, const std::vector<std::string>& agents,
                                     std::vector<SeedRefusal>* refused = nullptr);

struct SeedOptions {
  std::vector<core::Json> skills;
  std::vector<core::Json> memories;  // accepted and ignored: memories are never seeded
};
// For each agent key (others are skipped): the managed block with the project id
// the agent's own file declares, else the local configuration's; then, with skills,
// the Cursor and Windsurf mirrors and the adapter's own skills directory. An agent
// whose block cannot be written is left out of the answer (and, with `refused`,
// listed there with the reason); a failing skill write is logged and the agent
// still counts.
std::vector<std::string> seed_local_workspace(const fs::path& target_dir, const std::vector<std::string>& agents,
                                              const SeedOptions& options = {},
                                              std::vector<SeedRefusal>* refused = nullptr);

}  // namespace trelbo::services
