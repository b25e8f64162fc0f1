#include "commands/context_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

class ContextCommand : public trelbo::testing::ProgramTest {
 protected:
  fs::path user() const { return base_ / "home" / ".trelbo" / "user"; }
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(core::atomic_write(path, text)); }
  void personal_tree() {
    write(user() / "rules.yaml",
          "principles:\n"
          "  small-prs:\n"
          "    title: Small PRs\n"
          "  shared:\n"
          "    title: '  Shared Rule '\n"
          "process:\n"
          "  draft-one:\n"
          "    status: Active\n");
    write(user() / "memory" / "db-choice.md", "---\nname: DB\n---\nPostgres\n");
    write(user() / "memory" / "known.md", "known memory\n");
    write(user() / "skills" / "deploy" / "SKILL.md", "---\ndescription: Ship it\ncategory: ops\n---\nSteps\n");
    write(user() / "skills" / "already" / "SKILL.md", "---\nname: Already\n---\nx\n");
  }
  core::RunResult signed_in(const std::vector<std::string>& args) {
    core::RunOptions run = options();
    run.env["TRELBO_API_KEY"] = "tb_user";
    run.env["TRELBO_API_URL"] = platform_.url();
    std::vector<std::string> argv{TRELBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return core::run(argv, run);
  }
  support::PlatformServer platform_;
};

TEST_F(ContextCommand, StatusLinesAndContract) {
  personal_tree();
  const core::RunResult text = trelbo({"context", "status"});
  EXPECT_EQ(text.out, "mode: local\npersonal: 3 rules \u00b7 2 memories \u00b7 2 skills\n");
  EXPECT_EQ(trelbo({"context", "status", "--json"}).out,
            R"({"v":1,"data":{"mode":"local","personal_counts":{"rules":3,"memories":2,"skills":2},"connected":null}})"
            "\n");
}

TEST_F(ContextCommand, ImportedContextIsConnectedWhileAKeyIsStored) {
  write(user() / ".meta.yaml", "mode: connected\nimported_at: '2026-01-01T00:00:00+00:00'\n");
  EXPECT_EQ(trelbo({"context", "status", "--json"}).out,
            R"({"v":1,"data":{"mode":"local","personal_counts":{"rules":0,"memories":0,"skills":0},"connected":null}})"
            "\n");
  write(base_ / "home" / ".trelbo" / "config.yaml", "api_key: tb_stored\n");
  EXPECT_EQ(trelbo({"context", "status", "--json"}).out,
            R"({"v":1,"data":{"mode":"connected","personal_counts":{"rules":0,"memories":0,"skills":0},)"
            R"("connected":{"team":null,"tier":null,"last_answer":"2026-01-01T00:00:00+00:00","answering":true}}})"
            "\n");
}

// Signed in and linked is connected only where the platform answered, as the last
// refresh kept it: never refreshed, refreshed lately, or last answered long ago.
TEST_F(ContextCommand, ConnectedOnlyWhereThePlatformAnswered) {
  const std::string now = core::format_utc(core::now());
  const std::string old = "2026-01-01T00:00:00Z";
  struct Case {
    std::string cache;
    std::string line;
    std::string connected;
  };
  const std::vector<Case> cases = {
      {"", "mode: signed in; the platform has not answered yet \u2014 run `trelbo sync`",
       R"({"team":null,"tier":null,"last_answer":null,"answering":false})"},
      {"cache:\n  last_synced: '" + now + "'\n", "mode: connected (the platform last answered " + now + ")",
       R"({"team":null,"tier":null,"last_answer":")" + now + R"(","answering":true})"},
      {"cache:\n  last_synced: '" + old + "'\n  stale_after_hours: 24\n",
       "mode: signed in; no answer from the platform since " + old + " \u2014 run `trelbo sync`",
       R"({"team":null,"tier":null,"last_answer":")" + old + R"(","answering":false})"},
  };
  for (const Case& c : cases) {
    write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: 5\n" + c.cache);
    const core::RunResult text = signed_in({"context", "status"});
    EXPECT_TRUE(core::starts_with(text.out, c.line + "\n")) << text.out << text.err;
    const Json answer = Json::parse(signed_in({"context", "status", "--json"}).out);
    EXPECT_EQ(answer["data"]["mode"], "connected");
    EXPECT_EQ(answer["data"]["connected"].dump(), c.connected);
  }
  EXPECT_EQ(platform_.request_count(), 0u);  // the view asks nothing
}

TEST_F(ContextCommand, ImportSendsOnlyWhatTheTeamLacksThenRemembersIt) {
  personal_tree();
  // No category in its front matter: none is sent for it.
  write(user() / "skills" / "notes" / "SKILL.md", "---\nname: Notes\n---\nJot\n");
  platform_.reply("GET", "/api/agent/context/team/rules", 200,
                  {{"rules", {{{"type", "principle"}, {"name", "shared rule"}}}}});
  platform_.reply("GET", "/api/agent/context/team/memories", 200,
                  {{"memories", {{{"contextType", "memory:known"}}}}, {"facets", Json::object()}});
  platform_.reply("GET", "/api/agent/context/team/skills", 200, Json::array({{{"contextType", "skill:already"}}}));
  for (const char* kind : {"rules", "memories", "skills"}) {
    platform_.reply("POST", std::string("/api/agent/context/team/") + kind, 200, {{"operation", "created"}});
  }
  const core::RunResult run = signed_in({"context", "import-personal", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json line = Json::parse(run.out);
  EXPECT_EQ(line["data"]["primitive"], "personal-context");
  EXPECT_EQ(line["data"]["operation"], "imported");
  EXPECT_EQ(line["data"]["item"]["rules"], 1);
  EXPECT_EQ(line["data"]["item"]["memories"], 1);
  EXPECT_EQ(line["data"]["item"]["skills"], 2);

  std::vector<Json> bodies;
  for (const support::RecordedRequest& request : platform_.requests()) {
    EXPECT_EQ(request.header("x-api-key"), "tb_user");
    if (request.method == "POST") bodies.push_back(request.json());
  }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0].dump(), R"({"ruleType":"principle","name":"Small PRs","description":"","status":"active"})");
  EXPECT_EQ(bodies[1].dump(), R"({"key":"db-choice","content":"Postgres","metadata":{"name":"DB"}})");
  // A skill travels as its text: its front matter is sent as the record's own fields.
  EXPECT_EQ(bodies[2].dump(),
            R"({"slug":"deploy","name":"deploy","description":"Ship it",)"
            R"("content":"Steps","category":"ops"})");
  EXPECT_EQ(bodies[3].dump(), R"({"slug":"notes","name":"Notes","description":"","content":"Jot"})");

  const Json meta = core::yaml_load(core::read_file(user() / ".meta.yaml").value());
  EXPECT_EQ(meta["mode"], "connected");
  const std::string stamp = meta["imported_at"].get<std::string>();
  EXPECT_EQ(line["data"]["item"]["imported_at"], stamp);
  EXPECT_TRUE(core::ends_with(stamp, "+00:00")) << stamp;

  // Once imported, a run says so without the platform, even signed out.
  platform_.clear_requests();
  EXPECT_EQ(trelbo({"context", "import-personal"}).out, "Personal context was already imported.\n");
  EXPECT_EQ(Json::parse(trelbo({"context", "import-personal", "--json"}).out)["data"]["item"]["imported_at"], stamp);
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(ContextCommand, AFailedImportLeavesTheMetaRecordAlone) {
  personal_tree();
  platform_.reply("GET", "/api/agent/context/team/rules", 200, {{"rules", Json::array()}});
  platform_.reply("GET", "/api/agent/context/team/memories", 200, {{"memories", Json::array()}});
  platform_.reply("GET", "/api/agent/context/team/skills", 200, {{"skills", Json::array()}});
  platform_.reply("POST", "/api/agent/context/team/rules", 200, Json::object());
  platform_.reply("POST", "/api/agent/context/team/memories", 500, {{"detail", "down"}});
  const core::RunResult partial = signed_in({"context", "import-personal"});
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_EQ(partial.out, "");
  EXPECT_FALSE(fs::exists(user() / ".meta.yaml"));

  const core::RunResult signed_out = trelbo({"context", "import-personal"});
  EXPECT_EQ(signed_out.exit_code, 2);
  EXPECT_NE(signed_out.err.find("scope 'team' requires a signed-in, user-scoped credential"), std::string::npos);

  platform_.stop();
  const core::RunResult unreachable = signed_in({"context", "import-personal"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.err.find("tb_user"), std::string::npos);
  EXPECT_FALSE(fs::exists(user() / ".meta.yaml"));
}

TEST_F(ContextCommand, McpGetContextAnswersTheStatus) {
  write(repo_ / ".trelbo" / ".platform" / "system-context.md", "# System\nPayments \x1b[31mcore\n");
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_context","arguments":{}}})"
      "\n";
  const core::RunResult run = trelbo({"mcp", "serve"}, requests);
  const std::vector<std::string> lines = core::py_splitlines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  const Json answer = Json::parse(lines[1]);
  const std::string text = answer["result"]["content"][0]["text"].get<std::string>();
  EXPECT_TRUE(core::starts_with(text, "mode: local\npersonal: 0 rules")) << text;
  EXPECT_NE(text.find("Payments core"), std::string::npos) << text;
}

}  // namespace
}  // namespace trelbo::commands
