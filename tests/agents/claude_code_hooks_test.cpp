// What the Claude Code adapter declares for Claude Code's configuration (hook rows,
// the commit-capture filter), the attention items of its notifications, detection
// from its environment and the skill folders it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/claude_fixture.hpp"
#include "agents/hook_stages.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace trelbo::agents {
namespace {

using ::testing::IsEmpty;
namespace fs = std::filesystem;

TEST(ClaudeHookRows, TheSevenRowsAndTheSessionStartRow) {
  ClaudeCodeAdapter adapter;
  std::vector<std::string> rows;
  for (const Json& row : adapter.get_hook_configs()) {
    rows.push_back(core::dumps_compact(row));
    EXPECT_TRUE(is_declared(row["phase"])) << row.dump();
  }
  const std::string capture = core::dumps_compact(Json(std::string(COMMIT_CAPTURE_COMMAND)));
  const std::vector<std::string> expected = {
      R"j({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"trelbo rules context --phase session_start --event SessionStart","phase":"session_start"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"trelbo rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"trelbo rules context --phase pre_push --event PreToolUse","phase":"pre_push"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash|Write|Edit|MultiEdit|NotebookEdit","command":"trelbo rules context --event PreToolUse --agent claude-code","phase":"enforcement"})j",
      R"j({"type":"claude-code-hook","event":"PostToolUse","matcher":"ExitPlanMode","command":"trelbo ledger mark spec-approved --from-hook --agent claude-code","phase":"auto_mark_spec_approved"})j",
      R"j({"type":"claude-code-hook","event":"Notification","matcher":"","command":"trelbo attention record --from-hook --agent claude-code","phase":"attention"})j",
      R"j({"type":"claude-code-hook","event":"PostToolUse","matcher":"Bash","command":)j" + capture +
          R"j(,"phase":"commit_capture","user_level":true})j"};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(
      core::dumps_compact(adapter.get_session_start_config()),
      R"({"type":"claude-code-hook","event":"SessionStart","command":"trelbo sync --session-start","phase":"session_sync"})");
  // Each call hands out new rows.
  std::vector<Json> first = adapter.get_hook_configs();
  first[0]["command"] = "changed";
  EXPECT_EQ(adapter.get_hook_configs()[0]["command"],
            "trelbo rules context --phase session_start --event SessionStart");
}

TEST(ClaudeHookRows, CommitCaptureCommandPerPlatform) {
  EXPECT_EQ(commit_capture_command_for("win32"), "trelbo attest add --from-hook --agent claude-code --user");
  const std::string posix =
      R"(sh -c 'p=$(cat); case "$p" in *"git commit"*|*"git"*"commit"*) printf %s "$p" | trelbo attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac')";
  EXPECT_EQ(commit_capture_command_for("linux"), posix);
  EXPECT_EQ(commit_capture_command_for("darwin"), posix);
  EXPECT_EQ(std::string(COMMIT_CAPTURE_COMMAND), posix);
  // Earlier releases wrote the same text; the installer still recognises it.
  EXPECT_TRUE(row_matches(nullptr, Json(posix), "commit_capture"));
}

using ClaudeCaptureFilter = testing::ClaudeHome;

TEST_F(ClaudeCaptureFilter, ShellFilterHandsOnOnlyPayloadsThatCanBeACommit) {
  // A stand-in for the program that records what it was given and fails loudly.
  const fs::path bin = base_ / "bin";
  const fs::path seen = base_ / "seen.txt";
  write_at(bin / "trelbo", "#!/bin/sh\ncat >> '" + seen.string() + "'\necho '<end>' >> '" + seen.string() +
                               "'\necho 'boom' >&2\nexit 3\n");
  fs::permissions(bin / "trelbo", fs::perms::owner_all);
  const struct {
    std::string payload;
    bool handed_on;
  } cases[] = {
      {R"({"tool_name":"Bash","tool_input":{"command":"git commit -m 'x'"}})", true},
      {R"({"tool_name":"Bash","tool_input":{"command":"git -C app commit -m x"}})", true},
      {R"({"tool_name":"Bash","tool_input":{"command":"npm test"}})", false},
      {R"({"tool_name":"Bash","tool_input":{"command":"echo commit; echo gitlab"}})", false},
  };
  for (const auto& c : cases) {
    fs::remove(seen);
    core::RunOptions options;
    options.input = c.payload;
    options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    options.timeout = std::chrono::seconds(20);
    const core::RunResult result = core::run({"sh", "-c", std::string(COMMIT_CAPTURE_COMMAND)}, options);
    EXPECT_TRUE(result.ok()) << c.payload << " exit " << result.exit_code;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");  // the program's errors never reach the agent
    const std::optional<std::string> got = core::read_file(seen);
    if (c.handed_on)
      EXPECT_EQ(got, c.payload + "<end>\n") << c.payload;
    else
      EXPECT_EQ(got, std::nullopt) << c.payload;
  }
}

TEST(ClaudeAttention, NotificationPayloads) {
  ClaudeCodeAdapter adapter;
  const std::string long_text(5000, 'w');
  const struct {
    Json payload;
    std::optional<std::pair<std::string, std::string>> item;
  } cases[] = {
      {Json{{"hook_event_name", "Notification"}, {"message", "Claude needs your permission to use Bash"}},
       std::pair<std::string, std::string>{"permission", "Claude needs your permission to use Bash"}},
      {Json{{"hook_event_name", "Notification"}, {"message", "Please APPROVE the plan"}},
       std::pair<std::string, std::string>{"permission", "Please APPROVE the plan"}},
      {Json{{"hook_event_name", "Notification"}, {"message", "a shallow answer"}},  // inside a longer word
       std::pair<std::string, std::string>{"permission", "a shallow answer"}},
      {Json{{"hook_event_name", "Notification"}, {"message", "  Claude is waiting for your input  "}},
       std::pair<std::string, std::string>{"question", "  Claude is waiting for your input  "}},
      {Json{{"hook_event_name", ""}, {"event", "Notification"}, {"message", "waiting"}},
       std::pair<std::string, std::string>{"question", "waiting"}},
      {Json{{"event", "Notification"}, {"message", long_text}},
       std::pair<std::string, std::string>{"question", long_text}},
      {Json{{"hook_event_name", "Stop"}, {"event", "Notification"}, {"message", "waiting"}}, std::nullopt},
      {Json{{"hook_event_name", 0}, {"event", "Notification"}, {"message", "waiting"}},
       std::pair<std::string, std::string>{"question", "waiting"}},
      {Json{{"hook_event_name", "Notification"}, {"message", " \t\n "}}, std::nullopt},
      {Json{{"hook_event_name", "Notification"}, {"message", 42}}, std::nullopt},
      {Json{{"hook_event_name", "Notification"}, {"message", Json::array({"x"})}}, std::nullopt},
      {Json{{"hook_event_name", "Notification"}, {"message", nullptr}}, std::nullopt},
      {Json{{"hook_event_name", "Notification"}}, std::nullopt},
      {Json::array({"Notification"}), std::nullopt},
      {Json("Notification"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<AttentionEvent> item = adapter.map_attention_event(c.payload);
    ASSERT_EQ(item.has_value(), c.item.has_value()) << c.payload.dump();
    if (item) {
      EXPECT_EQ(item->kind, c.item->first) << c.payload.dump();
      EXPECT_EQ(item->text, c.item->second);
    }
  }
}

using ClaudeDetection = testing::ClaudeHome;

TEST_F(ClaudeDetection, ExactValuesOfTheThreeVariables) {
  const struct {
    std::optional<std::string> claudecode, entrypoint, claude_code;
    bool detected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"1", std::nullopt, std::nullopt, true},
      {"true", std::nullopt, std::nullopt, false},
      {"1 ", std::nullopt, std::nullopt, false},
      {"0", "cli", std::nullopt, true},
      {std::nullopt, "CLI", std::nullopt, false},
      {std::nullopt, "sdk-ts", std::nullopt, false},
      {std::nullopt, std::nullopt, "1", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value)
        core::setenv_value(name, *value);
      else
        core::unsetenv_value(name);
    };
    set("CLAUDECODE", c.claudecode);
    set("CLAUDE_CODE_ENTRYPOINT", c.entrypoint);
    set("CLAUDE_CODE", c.claude_code);
    EXPECT_EQ(adapter_.detect(), c.detected)
        << c.claudecode.value_or("-") << " " << c.entrypoint.value_or("-") << " " << c.claude_code.value_or("-");
  }
}

class ClaudeSkills : public testing::ClaudeHome {
 protected:
  void SetUp() override {
    ClaudeHome::SetUp();
    repo_ = make_repo("repo");
  }
  static Json skill(const std::string& slug, const std::string& content = "Do the thing.") {
    return Json{{"contextType", "skill:" + slug},
                {"content", content},
                {"source", "platform"},
                {"metadata", {{"name", slug}, {"description", "About " + slug}, {"category", "skill"}}}};
  }
  // What the npx skills package leaves behind: its lock file and real folders.
  void npx_installed(const std::vector<std::string>& slugs) {
    Json skills = Json::object();
    for (const std::string& slug : slugs) {
      skills["trelbo-" + slug] = Json::object();
      write_at(repo_ / ".agents" / "skills" / ("trelbo-" + slug) / "SKILL.md", "---\nname: " + slug + "\n---\nBody\n");
    }
    write_at(repo_ / "skills-lock.json", core::dumps_default(Json{{"skills", skills}}));
  }
  fs::path links() const { return repo_ / ".claude" / "skills"; }
  void link(const std::string& name, const fs::path& target) {
    fs::create_directories(links());
    fs::create_symlink(target, links() / name);
  }
  fs::path repo_;
};

TEST_F(ClaudeSkills, NpxCoversSkillsThroughLiveLinksIntoAgentsSkills) {
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));  // no link folder
  npx_installed({"review"});
  const fs::path target = repo_ / ".agents" / "skills" / "trelbo-review";

  link("review-by-user", target);  // not ours by name
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
  link("trelbo-elsewhere", make_repo("other/skills"));
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));
  fs::create_directories(links() / "trelbo-copied");  // a copy where links were refused
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  link("trelbo-review", target);
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
  fs::remove_all(target);  // the link now dangles
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  link("trelbo-root", repo_ / ".agents" / "skills");  // the package folder itself counts
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
}

TEST_F(ClaudeSkills, NpxCoversSkillsWhenAgentsSkillsIsItselfALink) {
  const fs::path real = make_repo("shared-skills");
  fs::create_directories(real / "trelbo-review");
  fs::create_directories(repo_ / ".agents");
  fs::create_directory_symlink(real, repo_ / ".agents" / "skills");
  link("trelbo-review", real / "trelbo-review");
  EXPECT_TRUE(adapter_.npx_covers_skills(repo_));
}

TEST_F(ClaudeSkills, WriteSkillsIntoClaudeSkillsAndPruneOnlyBesideTheNpxPackage) {
  adapter_.write_skills(repo_, {skill("review"), skill("plan")});
  EXPECT_TRUE(core::is_file(links() / "trelbo-review" / "SKILL.md"));
  EXPECT_TRUE(core::is_file(links() / "trelbo-plan" / "SKILL.md"));
  const std::string before = *core::read_file(links() / "trelbo-review" / "SKILL.md");
  EXPECT_NE(before.find("Do the thing."), std::string::npos);

  // Without the npx package nothing is removed.
  adapter_.write_skills(repo_, {skill("review")});
  EXPECT_TRUE(core::is_dir(links() / "trelbo-plan"));
  EXPECT_EQ(*core::read_file(links() / "trelbo-review" / "SKILL.md"), before);

  // With it, a folder of a skill no longer listed goes; the package's links stay.
  npx_installed({"lint"});
  link("trelbo-lint", repo_ / ".agents" / "skills" / "trelbo-lint");
  fs::create_directories(links() / "my-own");
  adapter_.write_skills(repo_, {skill("review")});
  EXPECT_FALSE(fs::exists(links() / "trelbo-plan"));
  EXPECT_TRUE(fs::is_symlink(links() / "trelbo-lint"));
  EXPECT_TRUE(core::is_dir(links() / "my-own"));
  EXPECT_TRUE(core::is_file(links() / "trelbo-review" / "SKILL.md"));
  EXPECT_FALSE(logged("Skill distribution to Claude Code failed"));
}

TEST_F(ClaudeSkills, AFailedWriteIsLoggedAndSwallowed) {
  write_at(repo_ / ".claude", "a file where the folder belongs");
  adapter_.write_skills(repo_, {skill("review")});
  EXPECT_EQ(log_count("Skill distribution to Claude Code failed (best-effort)"), 1u);

  // A link out of the repository is never written through.
  fs::remove(repo_ / ".claude");
  const fs::path outside = make_repo("outside");
  fs::create_directory_symlink(outside, repo_ / ".claude");
  adapter_.write_skills(repo_, {skill("review")});
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(log_count("Skill distribution to Claude Code failed (best-effort)"), 2u);
}

}  // namespace
}  // namespace trelbo::agents
