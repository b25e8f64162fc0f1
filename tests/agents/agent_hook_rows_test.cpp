// The hook rows the Gemini CLI and Cursor adapters declare, installed by the real
// installer into a real repository, read back by the health check, and removed.
#include <gtest/gtest.h>

#include <memory>

#include "agents/aider.hpp"
#include "agents/cursor.hpp"
#include "agents/gemini_cli.hpp"
#include "agents/registry.hpp"
#include "services/health_checks.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_installer_fixture.hpp"

namespace trelbo::agents {
namespace {

namespace fs = std::filesystem;
using core::Json;

class AdapterRows : public testing::InstallerWorld {
 protected:
  void SetUp() override {
    InstallerWorld::SetUp();
    adapters_.reset();
    adapters_ = std::make_unique<ScopedAdapters>(
        std::vector<AdapterPtr>{make_cursor_adapter(), make_aider_adapter(), make_gemini_cli_adapter()});
  }

  static services::InstallHooksOptions agents(std::vector<std::string> names) {
    services::InstallHooksOptions options;
    options.agents = std::move(names);
    return options;
  }
};

TEST_F(AdapterRows, RowsRoundTripThroughTheInstallerBesideTheUsersOwn) {
  const fs::path gemini = repo_ / ".gemini" / "settings.json";
  const fs::path cursor = repo_ / ".cursor" / "hooks.json";
  write(gemini, R"({
  "theme": "GitHub",
  "hooks": {
    "SessionStart": [
      {"matcher": "", "hooks": [{"type": "command", "command": "echo mine"}]}
    ]
  }
}
)");
  write(cursor, R"({
  "version": 1,
  "hooks": {
    "sessionStart": [{"command": "./mine.sh"}],
    "stop": [{"command": "./audit.sh"}]
  }
}
)");
  services::install_hooks(repo_, agents({"gemini-cli", "cursor", "aider"}));

  Json settings = json(gemini);
  EXPECT_EQ(settings["theme"], "GitHub");
  EXPECT_EQ(services::commands_in_claude_style_hook_file(gemini, "SessionStart"),
            (std::set<std::string>{"echo mine", std::string(GEMINI_SESSION_START_COMMAND)}));
  Json hooks_json = json(cursor);
  EXPECT_EQ(hooks_json["version"], 1);
  EXPECT_EQ(services::commands_in_cursor_hook_file(cursor, "sessionStart"),
            (std::set<std::string>{"./mine.sh", std::string(CURSOR_SESSION_START_COMMAND)}));
  EXPECT_EQ(services::commands_in_cursor_hook_file(cursor, "stop"), std::set<std::string>{"./audit.sh"});
  // Flat: the entry sits in the event's list itself.
  for (const Json& entry : hooks_json["hooks"]["sessionStart"]) EXPECT_FALSE(entry.contains("hooks")) << entry.dump();

  // What the doctor expects is what was installed.
  for (const char* name : {"gemini-cli", "cursor"}) {
    std::optional<std::vector<services::ExpectedHookRow>> expected = services::expected_agent_hook_rows(repo_, name);
    ASSERT_TRUE(expected) << name;
    ASSERT_FALSE(expected->empty()) << name;
    for (const auto& row : *expected)
      EXPECT_TRUE(services::commands_at_event(repo_, row.hook_type, row.event).count(row.command))
          << name << " " << row.event;
  }
  EXPECT_EQ(services::commands_in_cursor_hook_file(cursor, "beforeShellExecution"),
            std::set<std::string>{std::string(CURSOR_ENFORCEMENT_COMMAND)});
  // Gemini CLI's shell runs no git hooks: the check and the capture are its own rows.
  EXPECT_EQ(services::commands_in_claude_style_hook_file(gemini, "BeforeTool").size(), 1u);
  EXPECT_EQ(services::commands_in_claude_style_hook_file(gemini, "AfterTool").size(), 1u);
  std::optional<std::vector<services::ExpectedHookRow>> aider = services::expected_agent_hook_rows(repo_, "aider");
  ASSERT_TRUE(aider);
  EXPECT_TRUE(aider->empty());

  // Installing again changes nothing.
  const std::string gemini_bytes = read(gemini);
  const std::string cursor_bytes = read(cursor);
  services::install_hooks(repo_, agents({"gemini-cli", "cursor"}));
  EXPECT_EQ(read(gemini), gemini_bytes);
  EXPECT_EQ(read(cursor), cursor_bytes);

  // Removal takes only trelbo's rows.
  services::remove_session_start_hooks(repo_, std::vector<std::string>{"gemini-cli", "cursor"});
  EXPECT_EQ(services::commands_in_claude_style_hook_file(gemini, "SessionStart"), std::set<std::string>{"echo mine"});
  EXPECT_TRUE(services::commands_in_claude_style_hook_file(gemini, "BeforeTool").empty());
  EXPECT_EQ(services::commands_in_cursor_hook_file(cursor, "sessionStart"), std::set<std::string>{"./mine.sh"});
  EXPECT_EQ(json(gemini)["theme"], "GitHub");
  EXPECT_EQ(json(cursor)["version"], 1);
}

TEST_F(AdapterRows, FilesCreatedForTheRowsGoAwayWithThem) {
  services::install_hooks(repo_, agents({"gemini", "cursor-agent"}));
  EXPECT_EQ(json(repo_ / ".cursor" / "hooks.json"),
            Json::parse(R"({"version": 1, "hooks": {"sessionStart": [{"command": ")" +
                        std::string(CURSOR_SESSION_START_COMMAND) +
                        R"(", "trelboPhase": "session_start"}], "beforeShellExecution": [{"command": ")" +
                        std::string(CURSOR_ENFORCEMENT_COMMAND) + R"(", "trelboPhase": "enforcement"}]}})"));
  EXPECT_EQ(services::commands_in_claude_style_hook_file(repo_ / ".gemini" / "settings.json", "SessionStart"),
            std::set<std::string>{std::string(GEMINI_SESSION_START_COMMAND)});
  services::remove_session_start_hooks(repo_, std::nullopt);
  EXPECT_FALSE(fs::exists(repo_ / ".gemini"));
  EXPECT_FALSE(fs::exists(repo_ / ".cursor"));
}

TEST(RegisteredAdapters, TheThreeAnswerToTheirNames) {
  const struct {
    const char* typed;
    const char* name;
    const char* provider;
  } cases[] = {
      {"gemini", "gemini-cli", "google"}, {"cursor-agent", "cursor", "anysphere"}, {"aider-chat", "aider", "aider"}};
  for (const auto& c : cases) {
    AdapterPtr adapter = get_adapter_by_name(c.typed);
    ASSERT_NE(adapter, nullptr) << c.typed;
    EXPECT_EQ(adapter->name(), c.name);
    EXPECT_EQ(adapter->provider(), c.provider);
  }
}

}  // namespace
}  // namespace trelbo::agents
