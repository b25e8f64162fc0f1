// The whole road as a user meets it, with the real binary only: sign-in by device
// flow, setup with a project link, a Claude Code session and its hook payloads,
// a guarded command, attested and unattested commits through git's hooks, the
// platform going away and coming back, a session start's catch-up. Every commit
// reaches the platform exactly once, and nothing lands outside the repository
// and the user's own configuration.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/claude_fixture.hpp"
#include "commands/sync_fixture.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "services/commit_matching.hpp"
#include "support/platform_server.hpp"
#include "support/detached_runs.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;
using trelbo::core::Json;
using trelbo::support::PlatformServer;

namespace {

using trelbo::e2e::read;
using trelbo::e2e::tree;
using trelbo::e2e::write;




void serve_device_flow(PlatformServer& platform) {
  platform.reply("POST", "/api/auth/device/init", 200,
                 {{"device_code", "dev-road"}, {"user_code", "ROAD-0001"}, {"interval", 1}, {"expires_in", 600}});
  platform.reply("POST", "/api/auth/device/token", 200,
                 {{"api_key", "tb_road_0123456789abcdef"}, {"user_email", "ada@example.com"}});
  platform.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
}

class Road : public trelbo::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    serve_device_flow(platform_);
    trelbo::testing::serve_empty_project(platform_);
    api_url_ = platform_.url();
    fs::create_directories(home() / ".claude" / "projects");  // Claude Code on this machine
    ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "start"}).ok());
  }

  fs::path home() const { return base_ / "home"; }

  trelbo::core::RunOptions road(std::optional<std::string> input = std::nullopt) const {
    auto run = options();
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + trelbo::core::getenv_or("PATH");
    run.env["TRELBO_API_URL"] = api_url_;
    run.env["TRELBO_SKIP_PLATFORM_SKILLS"] = "1";
    run.env["DISPLAY"] = std::nullopt;
    run.env["WAYLAND_DISPLAY"] = std::nullopt;
    run.env["BROWSER"] = "true";
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) run.env[name] = "Ada Road";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) run.env[name] = "ada@example.com";
    run.input = std::move(input);
    run.timeout = std::chrono::minutes(2);
    return run;
  }

  trelbo::core::RunResult git(std::vector<std::string> args, bool as_agent = false) const {
    args.insert(args.begin(), "git");
    auto run = road();
    if (as_agent) run.env["CLAUDECODE"] = "1";
    return trelbo::core::run(args, run);
  }

  trelbo::core::RunResult program(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                  bool as_agent = false) const {
    args.insert(args.begin(), TRELBO_BINARY);
    auto run = road(std::move(input));
    if (as_agent) run.env["CLAUDECODE"] = "1";
    return trelbo::core::run(args, run);
  }

  std::string head() const {
    std::string sha = git({"rev-parse", "HEAD"}).out;
    return sha.substr(0, sha.find('\n'));
  }

  void stage(const std::string& file, const std::string& text) {
    write(repo_ / file, text);
    ASSERT_TRUE(git({"add", file}).ok());
  }

  // What an agent does: the commit is refused, it attests the hash the refusal
  // names, and commits again.
  std::string attested_commit(const std::string& file, const std::string& message) {
    stage(file, message + "\n");
    auto refused = git({"commit", "-q", "-m", message}, true);
    EXPECT_FALSE(refused.ok()) << "went in without an attestation";
    auto at = refused.err.find("--staged-diff-hash ");
    EXPECT_NE(at, std::string::npos) << refused.err;
    if (at == std::string::npos) return {};
    auto attest = program({"attest", "--staged-diff-hash", refused.err.substr(at + 19, 64), "--model",
                           "claude-sonnet-4-5", "--summary", message},
                          std::nullopt, true);
    EXPECT_TRUE(attest.ok()) << attest.out << attest.err;
    auto done = git({"commit", "-q", "-m", message}, true);
    EXPECT_TRUE(done.ok()) << done.err;
    return head();
  }

  // The Claude Code transcript of a session working in the repository.
  std::string start_transcript() {
    const std::string session = trelbo::testing::session_uuid(7);
    fs::path folder = home() / ".claude" / "projects" /
                      trelbo::agents::ClaudeCodeAdapter::project_key(fs::canonical(repo_).string());
    transcript_ = folder / (session + ".jsonl");
    trelbo::testing::AssistantLine line;
    line.usage = trelbo::testing::usage_block(1200, 0, 300, 450);
    line.cwd = fs::canonical(repo_).string();
    line.content = Json::array({trelbo::testing::tool_use("t1", "Bash", {{"command", "git commit -m work"}})});
    write(transcript_, trelbo::core::dumps_compact(trelbo::testing::assistant(line)) + "\n");
    return session;
  }

  std::string hook_payload(const std::string& session, const std::string& event, Json extra = Json::object()) const {
    Json payload = {{"session_id", session},
                    {"transcript_path", transcript_.string()},
                    {"cwd", repo_.string()},
                    {"hook_event_name", event}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return trelbo::core::dumps_compact(payload);
  }

  PlatformServer platform_;
  std::string api_url_;
  fs::path transcript_;
};

// Signed in, the commits made without the hooks that were too many for the
// post-commit are recorded by the detached run that uploads the hooked commit's
// line, before it uploads: they go up with it, each once.
TEST_F(Road, HooklessCommitsLeftByThePostCommitGoUpWithIt) {
  ASSERT_EQ(program({"auth", "login"}).exit_code, 0);
  ASSERT_EQ(program({"setup"}).exit_code, 0);
  ASSERT_EQ(program({"setup", "project", "42"}).exit_code, 0);
  std::vector<std::string> made;
  for (std::size_t i = 0; i <= trelbo::services::HOOKLESS_IN_LINE_LIMIT; ++i) {
    stage("many.txt", std::to_string(i) + "\n");
    ASSERT_TRUE(git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "unhooked"}).ok());
    made.push_back(head());
  }
  made.push_back(attested_commit("a.txt", "attested after them"));
  std::sort(made.begin(), made.end());

  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
  std::vector<std::string> received = trelbo::testing::uploaded_commits(platform_);
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, made) << "every commit, none twice";
}

TEST_F(Road, EveryCommitReachesThePlatformOnceAndNothingLandsOutside) {
  const auto outside_before = tree(base_);

  // Sign-in by device flow: the key lands in the user's configuration.
  auto login = program({"auth", "login"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("ROAD-0001"), std::string::npos) << login.out;
  EXPECT_NE(read(home() / ".trelbo" / "config.yaml").find("tb_road_0123456789abcdef"), std::string::npos);

  // Setup, then the link to project 42.
  auto setup = program({"setup"});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  auto link = program({"setup", "project", "42"});
  ASSERT_EQ(link.exit_code, 0) << link.out << link.err;
  EXPECT_NE(link.out.find("Linked to project 42"), std::string::npos) << link.out;
  for (const char* shared : {".mcp.json", ".claude/settings.json", "CLAUDE.md"}) {
    EXPECT_EQ(read(repo_ / shared).find("tb_road_"), std::string::npos) << shared << " holds the key";
  }

  // A Claude Code session starts: one payload line, exit 0.
  const std::string session = start_transcript();
  auto started = program({"sync", "--session-start"}, hook_payload(session, "SessionStart", {{"source", "startup"}}),
                         true);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  ASSERT_FALSE(started.out.empty());
  EXPECT_EQ(started.out.find('\n'), started.out.size() - 1) << started.out;
  EXPECT_TRUE(trelbo::core::try_loads(started.out).has_value()) << started.out;

  // The agent tries to skip the hooks: the built-in rule asks the human, in
  // Claude Code's shape; no rules cache yet is not a degraded one.
  auto guarded = program({"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                         hook_payload(session, "PreToolUse",
                                      {{"tool_name", "Bash"},
                                       {"tool_input", {{"command", "git commit --no-verify -m sneaky"}}}}),
                         true);
  EXPECT_EQ(guarded.exit_code, 0) << guarded.err;
  auto decision = trelbo::core::try_loads(guarded.out);
  ASSERT_TRUE(decision.has_value()) << guarded.out;
  EXPECT_EQ((*decision)["hookSpecificOutput"]["permissionDecision"], "ask") << guarded.out;
  EXPECT_NE(guarded.out.find("[no-verify]"), std::string::npos) << guarded.out;
  EXPECT_EQ(guarded.out.find("degraded"), std::string::npos) << guarded.out;

  std::map<std::string, std::string> made;  // commit -> how
  made[attested_commit("a.txt", "attested while up")] = "attested";
  // The commit's upload runs detached; a sync waits for it to end and sends what
  // it left, so nothing is in flight when the platform goes.
  auto sent = program({"sync"});
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;

  // The platform goes away; git never fails, commits are kept locally.
  platform_.stop();
  made[attested_commit("b.txt", "attested while down")] = "attested";
  stage("c.txt", "bypassed\n");
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "bypassed"}).ok());
  made[head()] = "unattested";
  // A commit no hook saw at all: the catch-up walk finds it.
  stage("d.txt", "unhooked\n");
  ASSERT_TRUE(git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "unhooked"}).ok());
  made[head()] = "unhooked";

  // It comes back at another address; a session start and the catch-up walk,
  // then a sync sends the backlog.
  PlatformServer back;
  trelbo::testing::serve_empty_project(back);
  api_url_ = back.url();
  auto resumed = program({"sync", "--session-start"}, hook_payload(session, "SessionStart", {{"source", "resume"}}),
                         true);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  // The walk the session start spawned records the commit no hook saw.
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
  EXPECT_NE(read(repo_ / ".trelbo" / ".platform" / "log.jsonl").find(head()), std::string::npos);
  auto synced = program({"sync"});
  EXPECT_EQ(synced.exit_code, 0) << synced.out << synced.err;

  std::vector<std::string> received = trelbo::testing::uploaded_commits(platform_);
  for (const auto& sha : trelbo::testing::uploaded_commits(back)) received.push_back(sha);
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected;
  for (const auto& [sha, how] : made) expected.push_back(sha);
  EXPECT_EQ(received, expected) << "every commit, none twice";
  EXPECT_EQ(expected.size(), 4u);
  // Attested commits carry the agent session they were made in, with its telemetry.
  for (const PlatformServer* server : {&platform_, &back}) {
    for (const auto& request : server->requests()) {
      if (request.path != trelbo::testing::PROJECT + "/attestations") continue;
      const Json body = request.json();
      for (const Json& record : body.at("attestations")) {
        if (made[record.at("commit")] != "attested") continue;
        EXPECT_EQ(record.value("agent_session_id", ""), session) << record.dump();
        EXPECT_TRUE(record.contains("telemetry")) << record.dump();
      }
    }
  }

  // The key went only to the platform, in its header.
  for (const auto& request : back.requests()) {
    EXPECT_EQ(request.body.find("tb_road_"), std::string::npos) << request.target;
    EXPECT_EQ(request.target.find("tb_road_"), std::string::npos) << request.target;
  }

  // Beside the repository and the home folder nothing appeared.
  std::set<std::string> outside_after;
  for (const auto& path : tree(base_)) {
    if (path.rfind("repo", 0) == 0 || path.rfind("home", 0) == 0) continue;
    outside_after.insert(path);
  }
  std::set<std::string> outside_expected;
  for (const auto& path : outside_before) {
    if (path.rfind("repo", 0) == 0 || path.rfind("home", 0) == 0) continue;
    outside_expected.insert(path);
  }
  EXPECT_EQ(outside_after, outside_expected);
  // In the home folder only the user's configuration and the agent's own.
  for (const auto& path : tree(home())) {
    bool allowed = path.rfind(".trelbo", 0) == 0 || path.rfind(".claude", 0) == 0;
    EXPECT_TRUE(allowed) << "home/" << path;
  }
}

}  // namespace
