#include "commands/add.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace trelbo::testing {
namespace {

using core::Json;

class AddRule : public CommandTest {
 protected:
  fs::path linked_repo() {
    fs::path root = make_repo();
    write_local_config(root, "project_id: 42\n");
    sign_in(platform_);
    platform_.reply("POST", "/api/agent/projects/42/rules", 201, Json{{"id", "r1"}, {"name", "Stored Otherwise"}});
    return root;
  }
  support::PlatformServer platform_;
};

TEST_F(AddRule, SendsTheRecordInThePlatformsFieldNames) {
  linked_repo();
  struct Case {
    std::vector<std::string> args;
    Json record;
  };
  const std::vector<Case> cases = {
      {{"-n", "Use TLS", "-d", "Everywhere"},
       Json{{"ruleType", "check"}, {"name", "Use TLS"}, {"description", "Everywhere"}, {"status", "active"}}},
      {{"--type", "adr", "--name", "PG", "--description", "db", "--rationale", "team", "--status", "Draft!"},
       Json{{"ruleType", "adr"}, {"name", "PG"}, {"description", "db"}, {"status", "Draft!"}, {"rationale", "team"}}},
      {{"-t", "process", "-n", " x ", "-d", "", "--rationale", ""},
       Json{{"ruleType", "process"}, {"name", " x "}, {"description", ""}, {"status", "active"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"add", "rule"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandOutcome outcome = run(args);
    ASSERT_EQ(outcome.code, 0) << outcome.console_err;
    support::RecordedRequest request = platform_.last_request();
    EXPECT_EQ(request.json().dump(), c.record.dump());
    EXPECT_EQ(request.header("x-api-key"), "test-key");
  }
  CommandOutcome outcome = run({"add", "rule", "-n", "[red]Use TLS", "-d", "d"});
  EXPECT_EQ(outcome.console, INFO + "Creating check: \\[red]Use TLS\n" + OK + "Rule created: \\[red]Use TLS\n" +
                                 "  [dim]Run [bold]trelbo sync[/bold] to update your local cache.[/dim]\n");
}

TEST_F(AddRule, RefusalsAndMissingPiecesEndWithOneErrorLine) {
  fs::path root = linked_repo();
  platform_.reply("POST", "/api/agent/projects/42/rules", 409, Json{{"error", "duplicate\x1b[2J rule"}});
  CommandOutcome refused = run({"add", "rule", "-n", "a", "-d", "b"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.console_err.starts_with(ERR + "Failed to create rule: ")) << refused.console_err;
  EXPECT_EQ(refused.console_err.find('\x1b'), std::string::npos);

  write_local_config(root, "project_id: 0\n");
  core::unsetenv_value("TRELBO_API_KEY");
  CommandOutcome neither = run({"add", "rule", "-n", "a", "-d", "b"});
  EXPECT_EQ(neither.code, 1);
  EXPECT_EQ(neither.console_err, ERR + "No project_id found. Run [bold]trelbo setup[/bold] first.\n");

  write_local_config(root, "project_id: '42'\n");
  CommandOutcome no_key = run({"add", "rule", "-n", "a", "-d", "b"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(no_key.console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  EXPECT_EQ(platform_.request_count(), 1u) << "only the refused call reached the platform";
}

TEST_F(AddRule, TheParserRefusesBadUsage) {
  linked_repo();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"add", "rule", "-d", "b"}, {"add", "rule", "-n", "a"}, {"add", "rule", "-t", "Check", "-n", "a", "-d", "b"},
           {"add", "rule", "-t", "rule", "-n", "a", "-d", "b"}}) {
    EXPECT_EQ(run(args).code, 2) << args.back();
  }
  EXPECT_EQ(platform_.request_count(), 0u);
}

}  // namespace
}  // namespace trelbo::testing
