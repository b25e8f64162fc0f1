/*
 * Runs agent detection and skill seeding against folders built under the fixture's root_ and
 * home_, then checks the files left behind and the agent names returned. Detection tests combine
 * marker folders in a home directory with scripted adapters that claim an active session. Seeding
 * tests lay down skills, briefings and config first, call seed_agents or seed_local_workspace, and
 * read the results back. Registered adapters decide part of the outcome, so they are put in place
 * through ScopedAdapters before the call under test.
 */
#include "services/workspace_seeding.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "hooks/briefing_fixture.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using hooks::declared_project_id;
using hooks::generate_agent_briefing;
using hooks::wrap_in_tags;
using testing::BriefingTest;
using testing::skill;

// --- The npx install ----------------------------------------------------------------------

class NpxSeeding : public BriefingTest {
 protected:
  // Replaces the whole lock file; the argument is an object keyed by skill folder name.
  void lock(const Json& skills) { write("skills-lock.json", Json({{"skills", skills}}).dump()); }
};

// The npx install is another tool's: seeding reads it and leaves it be, and a
// second seeding finds every file as the first one left it.
TEST_F(NpxSeeding, SeedingAgainLeavesEveryFileAsItWas) {
  const std::string installed = "---\nname: Spec\ndescription: Specs\n---\nWrite the behaviour down first.\n";
  write(".agents/skills/trelbo-spec/SKILL.md", installed);
  lock({{"trelbo-spec", {{"source", "trelbo/engineering"}}}});
  write("AGENTS.md", "# Agents\n");
  write("CLAUDE.md", "# Claude\n");
  // Maps path to contents, so comparing two snapshots catches added, removed and rewritten files
  // alike. Empty folders do not show up.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) out[entry.path().string()] = read(entry.path().lexically_relative(root_).string());
    return out;
  };
  const std::vector<std::string> agents = {"claude-code", "codex", "gemini-cli", "devin", "opencode"};
  seed_agents(root_, agents);
  EXPECT_EQ(read(".agents/skills/trelbo-spec/SKILL.md"), installed);
  // Taken after the first seeding, because that run may create or extend files; only the second
  // run must change nothing.
  const auto first = files();
  seed_agents(root_, agents);
  EXPECT_EQ(files(), first);
}

// --- Agent detection ----------------------------------------------------------------------

class FakeAdapter : public agents::AgentAdapter {
 public:
  FakeAdapter(std::string name, bool active) : name_(std::move(name)), active_(active) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }

 protected:
  // Stands in for a real session probe: the answer is fixed at construction.
  bool do_detect() const override { return active_; }

 private:
  std::string name_;
  bool active_;
};

// By default the adapter is registered but reports no session, which lets a test show that
// registration alone does not count.
agents::AdapterPtr fake(std::string name, bool active = false) {
  return std::make_shared<FakeAdapter>(std::move(name), active);
}

class MachineDetection : public BriefingTest {};

TEST_F(MachineDetection, MachineSignals) {
  // With no adapters registered, the results below can come only from folders in the home
  // directory.
  agents::ScopedAdapters none({});
  EXPECT_TRUE(detect_agents_global().empty());
  fs::create_directories(home_ / ".claude/projects");
  EXPECT_EQ(detect_agents_global(), (std::vector<std::string>{"claude-code"}));
  fs::create_directories(home_ / ".gemini/tmp");
  // A bare .cursor folder is not a signal: the next check still lists two agents, and cursor
  // appears only once .cursor/chats exists.
  fs::create_directories(home_ / ".cursor");
  EXPECT_EQ(detect_agents_global(), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  fs::create_directories(home_ / ".cursor/chats");
  // The order does not follow creation: cursor's folder was made last, yet it is expected between
  // the other two.
  EXPECT_EQ(detect_agents_global(), (std::vector<std::string>{"claude-code", "cursor", "gemini-cli"}));
  // An explicit home: the real one is not looked at.
  fs::path other = base_ / "other-home";
  write_at(other / ".codex/config.toml", "");
  EXPECT_EQ(detect_agents_global(other), (std::vector<std::string>{"codex"}));
}

TEST_F(MachineDetection, ActiveSessionCountsOnceAndOnlyForFileMapAgents) {
  fs::path empty_home = base_ / "empty";
  fs::create_directories(empty_home);
  {
    // Both signals point at one agent here: the session of codex-cli resolves to codex, and the
    // .codex folder names codex too. The result holds it once.
    agents::ScopedAdapters adapters({fake("codex-cli", true)});
    write_at(empty_home / ".codex/config.toml", "");
    EXPECT_EQ(detect_agents_global(empty_home), (std::vector<std::string>{"codex"}));
    // Empties the home again so the blocks below see session signals only.
    fs::remove_all(empty_home / ".codex");
  }
  {
    agents::ScopedAdapters adapters({fake("devin", true)});
    EXPECT_EQ(detect_agents_global(empty_home), (std::vector<std::string>{"devin"}));
  }
  {
    // Neither adapter qualifies: aider is active but has no file-map name, and devin has one but
    // is inactive.
    agents::ScopedAdapters adapters({fake("aider", true), fake("devin")});
    EXPECT_TRUE(detect_agents_global(empty_home).empty());
  }
}

// Aliases, letter case and underscores lead to one canonical name, so Codex_CLI gives codex.
// Unknown and empty names give nullopt and are not echoed back.
TEST(ResolveFileMapAgent, Names) {
  EXPECT_EQ(resolve_file_map_agent("codex"), "codex");
  EXPECT_EQ(resolve_file_map_agent("codex-cli"), "codex");
  EXPECT_EQ(resolve_file_map_agent("Codex_CLI"), "codex");
  EXPECT_EQ(resolve_file_map_agent("claude-code"), "claude-code");
  EXPECT_EQ(resolve_file_map_agent("claude"), "claude-code");
  EXPECT_EQ(resolve_file_map_agent("aider"), std::nullopt);
  EXPECT_EQ(resolve_file_map_agent("aider-chat"), std::nullopt);
  EXPECT_EQ(resolve_file_map_agent(""), std::nullopt);
}

// --- Workspace seeding ------------------------------------------------------------------

// An adapter that records what it is asked to write, or fails.
class RecordingAdapter : public agents::AgentAdapter {
 public:
  RecordingAdapter(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }
  // Holds one list of contextType values per successful write. It is mutable because the write
  // hook is const.
  mutable std::vector<std::vector<std::string>> calls;

 protected:
  void do_write_skills(const fs::path&, const std::vector<Json>& skills) const override {
    // Throws before anything is recorded, so a failing adapter's calls stay empty.
    if (fail_) throw std::runtime_error("disk full");
    std::vector<std::string> slugs;
    for (const auto& s : skills) slugs.push_back(s["contextType"]);
    calls.push_back(slugs);
  }

 private:
  std::string name_;
  bool fail_;
};

// Gives each test a fresh pair of adapters, one that records and one that fails on writing skills.
// The fixture keeps shared pointers to them, so a test can inspect calls after seeding.
class Seeding : public BriefingTest {
 protected:
  void SetUp() override {
    BriefingTest::SetUp();
    claude_ = std::make_shared<RecordingAdapter>("claude-code", false);
    gemini_ = std::make_shared<RecordingAdapter>("gemini-cli", true);
    adapters_ = std::make_unique<agents::ScopedAdapters>(std::vector<agents::AdapterPtr>{claude_, gemini_});
  }
  void TearDown() override {
    // Ends the adapter scope before the base fixture is torn down, the reverse of the order in
    // SetUp.
    adapters_.reset();
    BriefingTest::TearDown();
  }
  void personal_skill(const std::string& slug, const std::string& text) {
    write_at(home_ / ".trelbo" / "user" / "skills" / slug / "SKILL.md", text);
  }
  // Writes both halves of an install, the skill file and its lock entry.
  void npx_skill(const std::string& dir, const std::string& text) {
    write(".agents/skills/" + dir + "/SKILL.md", text);
    // Starts from the existing lock so that a second call adds an entry and keeps the earlier
    // ones.
    Json lock = fs::exists(root_ / "skills-lock.json") ? Json::parse(read("skills-lock.json")) : Json::object();
    lock["skills"][dir] = Json::object();
    write("skills-lock.json", lock.dump());
  }

  std::shared_ptr<RecordingAdapter> claude_, gemini_;
  std::unique_ptr<agents::ScopedAdapters> adapters_;
};

TEST_F(Seeding, AgentsAndResults) {
  // An empty agent list must not create anything, not even a folder.
  EXPECT_TRUE(seed_agents(root_, {}).empty());
  EXPECT_TRUE(fs::is_empty(root_));
  // Five names go in and three come out. Seeding does not accept the alias codex-cli, although
  // resolve_file_map_agent does, and it skips aider. The repeated claude-code is processed and
  // reported twice.
  EXPECT_EQ(seed_agents(root_, {"claude-code", "codex-cli", "aider", "claude-code", "gemini-cli"}),
            (std::vector<std::string>{"claude-code", "claude-code", "gemini-cli"}));
  // Without skills: blocks only, no mirrors, no adapter writes.
  EXPECT_EQ(read("CLAUDE.md"), wrap_in_tags(generate_agent_briefing("claude-code", std::nullopt)));
  EXPECT_EQ(read("GEMINI.md"), wrap_in_tags(generate_agent_briefing("gemini-cli", std::nullopt)));
  EXPECT_FALSE(fs::exists(root_ / ".claude"));
  EXPECT_TRUE(claude_->calls.empty());
}

TEST_F(Seeding, PersonalSkillsWinAndPlatformSkillsFollow) {
  personal_skill("spec", "---\nname: My spec\ndescription: mine\n---\nPersonal body\n");
  personal_skill("alpha", "---\nname: Alpha\n---\nA\n");
  // Shares the slug spec with the personal skill once the trelbo- prefix is dropped, so this one
  // must lose.
  npx_skill("trelbo-spec", "---\nname: Platform spec\n---\nPlatform body\n");
  npx_skill("trelbo-review", "---\nname: Review\n---\nReview body\n");
  // The capital letter matters: this skill still reaches the adapter as skill:Bad, but gets no
  // Cursor mirror.
  npx_skill("trelbo-Bad", "---\nname: Bad\n---\nx\n");
  mkdir(".cursor");
  EXPECT_EQ(seed_agents(root_, {"claude-code", "gemini-cli"}), (std::vector<std::string>{"claude-code", "gemini-cli"}));

  ASSERT_EQ(claude_->calls.size(), 1u);
  // Personal skills come first, then platform skills, each group sorted by slug. Bad precedes
  // review because capitals sort before lower case in byte order.
  EXPECT_EQ(claude_->calls[0], (std::vector<std::string>{"skill:alpha", "skill:spec", "skill:Bad", "skill:review"}));
  // The failing adapter does not cost gemini-cli its place.
  std::string gemini = read("GEMINI.md");
  // The match is exact down to spacing. Alpha has no description and keeps a space after its
  // colon, while the closing Review line has none.
  EXPECT_NE(gemini.find("- **Alpha** (`alpha`): \n- **My spec** (`spec`): mine\n- **Review** (`review`):\n"),
            std::string::npos);
  EXPECT_EQ(gemini.find("Platform spec"), std::string::npos);
  EXPECT_EQ(read("CLAUDE.md").find("Available Skills"), std::string::npos);
  // The Cursor mirror is written for every agent processed, once its folder exists.
  EXPECT_NE(read(".cursor/skills/trelbo-spec/SKILL.md").find("Personal body"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / ".cursor/skills/trelbo-review/SKILL.md"));
  EXPECT_FALSE(fs::exists(root_ / ".cursor/skills/trelbo-Bad"));

  // Running again leaves every file as it was.
  auto before = identity(root_ / ".cursor/skills/trelbo-spec/SKILL.md");
  auto gemini_before = identity(root_ / "GEMINI.md");
  seed_agents(root_, {"claude-code", "gemini-cli"});
  EXPECT_EQ(identity(root_ / ".cursor/skills/trelbo-spec/SKILL.md"), before);
  EXPECT_EQ(identity(root_ / "GEMINI.md"), gemini_before);
}

TEST_F(Seeding, OneBadSkillOrFileNeverStopsTheOthers) {
  personal_skill("good", "---\nname: Good\n---\nG\n");
  // The byte 0xff never occurs in valid UTF-8, so this name cannot be read as text.
  personal_skill("broken", "---\nname: \xff\n---\n");
  npx_skill("trelbo-binary", "\xfe\xff");
  npx_skill("trelbo-fine", "---\nname: Fine\n---\nF\n");
  write("CLAUDE.md", "not \xff utf-8\n");
  // The unreadable CLAUDE.md drops claude-code from the result, while codex is still seeded with
  // the two readable skills.
  EXPECT_EQ(seed_agents(root_, {"claude-code", "codex"}), (std::vector<std::string>{"codex"}));
  std::string agents_md = read("AGENTS.md");
  EXPECT_NE(agents_md.find("(`good`)"), std::string::npos);
  EXPECT_NE(agents_md.find("(`fine`)"), std::string::npos);
  EXPECT_EQ(agents_md.find("binary"), std::string::npos);
  EXPECT_EQ(read("CLAUDE.md"), "not \xff utf-8\n");

  SeedOptions options;
  // The first entry is a plain string with no fields to read; it must be passed over without
  // losing the skill after it.
  options.skills = {Json("not a record"), skill("ok", "Ok", "fine")};
  options.memories = {Json({{"key", "m"}, {"content", "never seeded"}})};
  EXPECT_EQ(seed_local_workspace(root_, {"devin"}, options), (std::vector<std::string>{"devin"}));
  EXPECT_NE(read("AGENTS.md").find("(`ok`)"), std::string::npos);
  EXPECT_EQ(read("AGENTS.md").find("never seeded"), std::string::npos);
}

// An id already declared in an agent's own file beats the config: claude-code keeps 42, while
// gemini-cli, which has no file yet, takes 7.
TEST_F(Seeding, ProjectIdComesFromTheAgentsOwnFileFirst) {
  write(".trelbo/.platform/config.yaml", "project_id: 7\n");
  write("CLAUDE.md", "# Mine\n\n" + wrap_in_tags(generate_agent_briefing("claude-code", std::string("42"))));
  seed_agents(root_, {"claude-code", "gemini-cli"});
  EXPECT_EQ(declared_project_id(root_, "claude-code"), "42");
  EXPECT_EQ(declared_project_id(root_, "gemini-cli"), "7");
  // Text above the tagged block belongs to the user and must survive the rewrite.
  EXPECT_TRUE(core::starts_with(read("CLAUDE.md"), "# Mine\n\n"));

  // CLAUDE.md still declares 42 and GEMINI.md 7, yet copilot ends up with no id: another agent's
  // file is not a fallback.
  fs::remove(root_ / ".trelbo/.platform/config.yaml");
  seed_agents(root_, {"copilot"});
  EXPECT_EQ(read(".github/copilot-instructions.md"), wrap_in_tags(generate_agent_briefing("copilot", std::nullopt)));
}

// Both agents write AGENTS.md, so order matters: the opencode block replaces the codex one instead
// of joining it. The exact match also shows that no list with the skill one remains.
TEST_F(Seeding, SharedAgentsFileEndsWithTheLastAgent) {
  personal_skill("one", "---\nname: One\n---\nbody\n");
  seed_agents(root_, {"codex", "opencode"});
  EXPECT_EQ(read("AGENTS.md"), wrap_in_tags(generate_agent_briefing("opencode", std::nullopt)));
}

}  // namespace
}  // namespace trelbo::services
