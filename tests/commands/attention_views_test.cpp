#include "commands/attention_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "services/attention_log.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

using core::Json;

class AttentionCommand : public trelbo::testing::ProgramTest {
 protected:
  Json records() const { return services::attention_log::read(repo_); }
  static std::string notification(const std::string& message) {
    return Json({{"session_id", "s-9"}, {"hook_event_name", "Notification"}, {"message", message}}).dump();
  }
};

TEST_F(AttentionCommand, HookRecordsTheCueTheAgentsAdapterMaps) {
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    std::string kind;  // empty: nothing recorded
  };
  const std::vector<Case> cases = {
      {{}, notification("Claude needs your permission to use Bash"), "permission"},
      {{}, notification("Which database should I use?"), "question"},
      {{"--kind", "review"}, notification("Claude needs your permission to use Bash"), "review"},
      {{"--text", "ignored"}, notification("Done?"), "question"},
      {{}, notification("   "), ""},
      {{}, R"({"hook_event_name":"Stop","message":"x"})", ""},
      {{}, "[1, 2]", ""},
      {{}, "", ""},
      {{}, "{broken", ""},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"attention", "record", "--from-hook", "--agent", "claude-code"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const core::RunResult run = trelbo(args, c.input);
    EXPECT_EQ(run.exit_code, 0) << c.input;
    EXPECT_EQ(run.out + run.err, "") << c.input;
    if (!c.kind.empty()) ++expected;
    ASSERT_EQ(records().size(), expected) << c.input;
    if (c.kind.empty()) continue;
    const Json all = records();
    const Json& last = all.back();
    EXPECT_EQ(last["kind"], c.kind);
    EXPECT_EQ(last["agent"], "claude-code");
    EXPECT_EQ(last["session_id"], "s-9");
  }
  // An agent the registry does not know, or none detected, records nothing.
  EXPECT_TRUE(trelbo({"attention", "record", "--from-hook", "--agent", "windsurf"}, notification("hi?")).ok());
  EXPECT_TRUE(trelbo({"attention", "record", "--from-hook"}, notification("hi?")).ok());
  EXPECT_EQ(records().size(), expected);
}

TEST_F(AttentionCommand, HookSessionIdComesFromThePayloadAsText) {
  const std::vector<std::string> hook = {"attention", "record", "--from-hook", "--agent", "claude-code", "--json"};
  const Json empty_id = Json::parse(
      trelbo(hook, R"({"session_id":"","hook_event_name":"Notification","message":"Allow this?"})").out)["data"];
  EXPECT_EQ(empty_id["session_id"], "");
  const Json number_id = Json::parse(
      trelbo(hook, R"({"session_id":7,"hook_event_name":"Notification","message":"Allow this?"})").out)["data"];
  EXPECT_TRUE(number_id["session_id"].is_null());  // no Claude Code session in this HOME
}

TEST_F(AttentionCommand, ManualRecordsNeedText) {
  for (const auto& args : {std::vector<std::string>{"attention", "record"},
                           {"attention", "record", "--text", ""}}) {
    const core::RunResult run = trelbo(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: --text is required (non-hook use)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(repo_ / ".trelbo" / "state" / "attention.jsonl"));

  const core::RunResult plain = trelbo({"attention", "record", "--text", "look at this", "--kind", "urgent"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "");
  const Json stored = records().back();
  EXPECT_EQ(stored["kind"], "question");
  EXPECT_TRUE(stored["agent"].is_null());

  const core::RunResult json = trelbo({"attention", "record", "--text", std::string(600, 'x') + "é", "--kind",
                                       "task", "--agent", "windsurf", "--json"});
  const Json answer = Json::parse(json.out);
  EXPECT_EQ(json.out, core::dumps_compact(answer) + "\n");
  EXPECT_EQ(answer["v"], 1);
  const Json& printed = answer["data"];
  std::vector<std::string> keys;
  for (const auto& item : printed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "agent", "kind", "text", "created_at"}));
  EXPECT_EQ(printed["text"], std::string(500, 'x'));
  EXPECT_EQ(printed["agent"], "windsurf");
  EXPECT_TRUE(printed["session_id"].is_null());
}

TEST_F(AttentionCommand, ShowListsEveryRecordAsWritten) {
  EXPECT_EQ(trelbo({"attention", "show"}).out, "  (no attention records)\n");
  EXPECT_EQ(trelbo({"attention", "show", "--json"}).out, "{\"v\":1,\"data\":{\"records\":[]}}\n");

  const std::filesystem::path file = repo_ / ".trelbo" / "state" / "attention.jsonl";
  ASSERT_TRUE(core::atomic_write(
      file,
      "{\"created_at\":\"2026-01-02T00:00:00Z\",\"kind\":\"task\",\"text\":\"use [bold]care[/bold] \\u00e9\"}\n"
      "not json\n"
      "[1]\n"
      "{\"kind\":\"question\"}\n"
      "{\"created_at\":\"2025-01-01T00:00:00Z\",\"kind\":null,\"text\":\"\\u001b[31mred\"}\n"));
  const std::vector<std::string> lines = core::py_splitlines(trelbo({"attention", "show"}).out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  \u00b7 2026-01-02T00:00:00Z  task  use [bold]care[/bold] \u00e9");
  EXPECT_EQ(lines[1], "  \u00b7 ?  question  ");
  EXPECT_EQ(lines[2], "  \u00b7 2025-01-01T00:00:00Z  None  red");

  const Json json = Json::parse(trelbo({"attention", "show", "--json"}).out)["data"]["records"];
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0], Json::parse(R"({"created_at": "2026-01-02T00:00:00Z", "kind": "task", "text": "use [bold]care[/bold] \u00e9"})"));
}

}  // namespace
}  // namespace trelbo::commands
