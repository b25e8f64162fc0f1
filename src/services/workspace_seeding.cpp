/*
 * Works out which coding agents are in use on the machine and writes their instruction blocks and
 * skills into a workspace. Detection joins the active session's agent with traces found under a
 * home directory, and gives instruction-file keys. Seeding with seed_agents gathers personal and
 * npx skills into one list and hands it to seed_local_workspace, which does the writing one agent
 * at a time. Skill records are checked on both levels, so seed_local_workspace can also be called
 * directly with its own list.
 */
#include "services/workspace_seeding.hpp"

#include <exception>
#include <set>

#include "agents/registry.hpp"
#include "config/personal_layer.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "hooks/agent_briefing.hpp"

namespace trelbo::services {

using core::Json;

// --- Agent detection ----------------------------------------------------------------

namespace {

// One agent and the paths, relative to the home directory, that reveal it; either marker alone is
// enough.
struct HomeArtifact {
  std::string_view agent;
  std::array<std::string_view, 2> markers;  // empty entries unused
};

// The agent names go into the detection result without passing through resolve_file_map_agent, so
// each must already be an instruction-file key.
constexpr std::array<HomeArtifact, 5> HOME_ARTIFACTS = {{
    {"claude-code", {".claude.json", ".claude/projects"}},
    {"codex", {".codex/config.toml", ""}},
    {"cursor", {".cursor/chats", ""}},
    {"gemini-cli", {".gemini/tmp", ""}},
    {"opencode", {".local/share/opencode", ""}},
}};

}  // namespace

std::vector<std::string> detect_agents_global(const std::optional<fs::path>& home) {
  std::set<std::string> found;
  if (agents::AdapterPtr adapter = agents::detect_active_agent()) {
    std::string name;
    // An adapter that throws here counts as having an empty name, so the search still goes on to
    // the home markers.
    try {
      name = adapter->name();
    } catch (const std::exception&) {
      name.clear();
    }
    if (auto key = resolve_file_map_agent(name); key && !key->empty()) found.insert(*key);
  }
  fs::path base = home ? *home : core::home_dir();
  // With an empty base the markers would be relative paths, looked up in the current directory
  // instead of a home.
  if (!base.empty()) {
    for (const auto& artifact : HOME_ARTIFACTS) {
      for (std::string_view marker : artifact.markers) {
        if (!marker.empty() && core::exists(base / fs::path(std::string(marker)))) {
          found.emplace(artifact.agent);
          break;
        }
      }
    }
  }
  return {found.begin(), found.end()};
}

std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
  if (hooks::is_agent_key(raw)) return std::string(raw);
  std::string candidate = agents::normalize_agent_name(raw);
  for (const auto& [registry_name, agent] : REGISTRY_TO_FILE_MAP_AGENT) {
    if (candidate == registry_name) candidate = std::string(agent);
  }
  // Tested again because a normalized name may still have no instruction file; such an agent gives
  // nullopt.
  if (hooks::is_agent_key(candidate)) return candidate;
  return std::nullopt;
}

// --- Workspace seeding --------------------------------------------------------------

namespace {

// Under the briefing's logger name, which the sync debug log has always given these
// records.
const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.hooks.agent_briefing");
  return instance;
}

// The records the listing and the writers can take; any other is reported and left
// out, so one broken record never stops the block of every agent.
std::vector<Json> usable_skill_records(std::vector<Json> records, std::string_view feed) {
  std::vector<Json> usable;
  for (auto& record : records) {
    try {
      hooks::check_skill_record(record);
    } catch (const std::exception& error) {
      logger().warning("Skipping " + std::string(feed) + " skill: " + error.what());
      continue;
    }
    usable.push_back(std::move(record));
  }
  return usable;
}

// Turns only an unsafe slug into nullopt; other exceptions pass to the caller.
std::optional<std::string> slug_or_none(const Json& skill) {
  try {
    return hooks::extract_slug(skill);
  } catch (const hooks::UnsafeSlugError&) {
    return std::nullopt;
  }
}

std::vector<Json> personal_skill_records() {
  try {
    Json rows = config::load_personal_skills();
    std::vector<Json> records;
    // Anything but an array counts as no skills.
    if (rows.is_array()) records.assign(rows.begin(), rows.end());
    return records;
  } catch (const std::exception& error) {
    logger().warning(std::string("Could not read the personal skills: ") + error.what());
    return {};
  }
}

}  // namespace

std::vector<std::string> seed_agents(const fs::path& target_dir, const std::vector<std::string>& agents,
                                     std::vector<SeedRefusal>* refused) {
  std::vector<Json> skills = usable_skill_records(personal_skill_records(), "personal");
  std::set<std::string> personal_slugs;
  for (const auto& skill : skills) {
    // Records without a usable slug stay in the list but cannot displace an npx skill.
    if (auto slug = slug_or_none(skill); slug && !slug->empty()) personal_slugs.insert(*slug);
  }
  for (auto& skill : usable_skill_records(hooks::read_platform_skills_from_npx(target_dir), "npx")) {
    auto slug = slug_or_none(skill);
    // With personal slugs a and b, npx skills b and c add only c, giving a, b, c. An npx record
    // with no slug is kept, and npx records are not compared with each other.
    if (slug && personal_slugs.count(*slug)) continue;
    skills.push_back(std::move(skill));
  }
  SeedOptions options;
  options.skills = std::move(skills);
  return seed_local_workspace(target_dir, agents, options, refused);
}

std::vector<std::string> seed_local_workspace(const fs::path& target_dir, const std::vector<std::string>& agents,
                                              const SeedOptions& options, std::vector<SeedRefusal>* refused) {
  const std::vector<Json> skills = usable_skill_records(options.skills, "seeded");
  std::vector<std::string> seeded;
  for (const auto& agent : agents) {
    // An unknown key is passed over silently: it appears neither in the answer nor in `refused`.
    if (!hooks::is_agent_key(agent)) continue;
    std::optional<std::string> project_id = hooks::declared_project_id(target_dir, agent);
    if (!project_id) project_id = hooks::config_project_id(target_dir);
    try {
      hooks::write_agent_briefing(target_dir, agent, project_id, skills);
      if (!skills.empty()) {
        hooks::write_cursor_skills(target_dir, skills);
        hooks::write_windsurf_skills(target_dir, skills);
      }
      agents::AdapterPtr adapter = agents::get_adapter_by_name(agent);
      if (adapter && !skills.empty()) {
        // Caught here so that an adapter failure does not reach the outer handler, which would
        // list the agent as refused although its block is written.
        try {
          adapter->write_skills(target_dir, skills);
        } catch (const std::exception& error) {
          logger().debug("write_skills failed for " + agent + ": " + error.what());
        }
      }
      seeded.push_back(agent);
    } catch (const std::exception& error) {
      logger().debug("Local seed failed for " + agent + ": " + error.what());
      // Entries are appended, so whatever the caller's list already held stays.
      if (refused) refused->push_back({agent, error.what()});
    }
  }
  return seeded;
}

}  // namespace trelbo::services
