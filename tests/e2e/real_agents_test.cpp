// The real coding agents, run for real (Codex CLI here) as scripts/test installs
// them from npm (pinned, under the build folder; without npm or its
// registry these tests skip), each pointed at a model-API
// stand-in on 127.0.0.1 and run under a scratch HOME in a repository set up by
// `trelbo setup ensure`. Each road: the agent takes trelbo's files, the session-start
// context reaches the model, the gates hold, a commit is logged with the agent, its
// session and the tokens the stand-in reported up to the commit, and setup remove
// takes trelbo's rows back out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/model_stand_in.hpp"
#include "paths.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using trelbo::core::Json;
using trelbo::core::RunResult;
using trelbo::e2e::read;
using trelbo::e2e::say;
using trelbo::e2e::shell;
using trelbo::e2e::write;

constexpr const char* kSessionIntro = "trelbo is the shared memory and rules for every coding agent";
constexpr const char* kUnattested = "TRELBO_SKIP_ATTESTATION=1 git commit -q -m unattested";

fs::path agents_bin() { return fs::path(TRELBO_BINARY).parent_path() / "agents" / "node_modules" / ".bin"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RealAgentRoad : public trelbo::testing::ProgramTest {
 protected:
  void require_agent(const std::string& program) {
    if (!fs::exists(agents_bin() / program))
      GTEST_SKIP() << program << " is not installed under " << agents_bin() << " (scripts/test installs it)";
  }

  void SetUp() override {
    ProgramTest::SetUp();
    home_ = base_ / "home";
    git({"config", "user.email", "road@example.com"});
    git({"config", "user.name", "Road Tester"});
    write(repo_ / "app.txt", "start\n");
    git({"add", "app.txt"});
    ASSERT_TRUE(git({"commit", "-q", "-m", "start"}).ok());
  }

  trelbo::core::RunOptions road_options() const {
    auto run = options();
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + agents_bin().string() +
                      ":/usr/local/bin:/usr/bin:/bin";
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) run.env[name] = "Road Tester";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) run.env[name] = "road@example.com";
    run.env["TRELBO_SKIP_ATTESTATION"] = std::nullopt;
    // OpenCode takes its working folder from PWD before the process's own: the
    // test's PWD would send its commits into the checkout the tests run from.
    run.env["PWD"] = repo_.string();
    run.timeout = std::chrono::seconds(150);
    return run;
  }

  RunResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    return trelbo::core::run(args, road_options());
  }

  RunResult program(std::vector<std::string> args) const {
    args.insert(args.begin(), TRELBO_BINARY);
    return trelbo::core::run(args, road_options());
  }

  RunResult agent(std::vector<std::string> argv, const std::map<std::string, std::string>& env) const {
    auto run = road_options();
    for (const auto& [name, value] : env) run.env[name] = value;
    argv[0] = (agents_bin() / argv[0]).string();
    return trelbo::core::run(argv, run);
  }

  // A change staged for the agent to commit.
  void stage_change() {
    write(repo_ / "app.txt", "start\nmore\n");
    ASSERT_TRUE(git({"add", "app.txt"}).ok());
  }

  std::string head() const { return trelbo::core::py_strip(git({"rev-parse", "HEAD"}).out); }
  long long commit_count() const {
    return std::stoll(trelbo::core::py_strip(git({"rev-list", "--count", "HEAD"}).out));
  }

  // The log line recorded for a commit, or null.
  Json logged(const std::string& sha) const {
    const std::string text = read(trelbo::paths::log_jsonl(repo_));
    Json found;
    for (const std::string& line : trelbo::core::py_splitlines(text)) {
      if (trelbo::core::py_strip(line).empty()) continue;
      Json record = Json::parse(line);
      if (record.value("commit", "") == sha || record.value("commit_sha", "") == sha) found = record;
    }
    return found;
  }

  // No row of trelbo's left in the agent files under the repository and the home.
  void expect_no_rows_left(const std::vector<fs::path>& files) const {
    for (const fs::path& file : files)
      if (fs::exists(file)) EXPECT_FALSE(contains(read(file), "trelboPhase")) << file << "\n" << read(file);
  }

  fs::path home_;
};

// --- Codex CLI -------------------------------------------------------------------------------

TEST_F(RealAgentRoad, CodexCli) {
  require_agent("codex");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "codex-cli"}).ok());
  stage_change();
  trelbo::e2e::ModelStandIn model({shell("git status"), shell("git commit --no-verify -m bypass"),
                                   shell("git commit -q -m plain"), shell(kUnattested), say("done")});
  // A custom provider speaking the Responses API; the project trusted, as its user
  // would after `trelbo setup doctor` named the step.
  write(home_ / ".codex" / "config.toml",
        "model = \"gpt-test\"\nmodel_provider = \"stand-in\"\n\n[model_providers.stand-in]\nname = \"stand-in\"\n"
        "base_url = \"" + model.url() + "/v1\"\nwire_api = \"responses\"\nenv_key = \"STAND_IN_KEY\"\n\n[projects.\"" +
            fs::canonical(repo_).string() + "\"]\ntrust_level = \"trusted\"\n");
  const RunResult run = agent({"codex", "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                               "--dangerously-bypass-hook-trust", "commit the staged change"},
                              {{"STAND_IN_KEY", "test"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.err, "Error loading config")) << run.err;

  const std::vector<Json> requests = model.loop_requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_TRUE(contains(requests.front().dump(), kSessionIntro)) << "no session-start context reached the model";
  // Codex honours deny: the ask of the no-verify rule reaches it as one.
  EXPECT_TRUE(contains(requests[2].dump(), "Command blocked by PreToolUse hook: trelbo rule [no-verify]"))
      << requests[2].dump().substr(0, 3000);
  EXPECT_TRUE(contains(requests[3].dump(), "commit refused: no attestation")) << requests[3].dump().substr(0, 3000);
  EXPECT_EQ(commit_count(), 2);

  const Json line = logged(head());
  ASSERT_TRUE(line.is_object()) << read(trelbo::paths::log_jsonl(repo_));
  EXPECT_EQ(line["agent"], "codex-cli");
  EXPECT_TRUE(line["agent_session_id"].is_string()) << line.dump();
  // Up to and including the request that issued the commit.
  const long long through = static_cast<long long>(model.requests_through(kUnattested).value_or(0));
  EXPECT_EQ(line["telemetry"]["tokens"]["input"], model.usage().input * through) << line["telemetry"].dump();
  EXPECT_EQ(line["telemetry"]["api_call_count"], through) << line["telemetry"].dump();

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  expect_no_rows_left({repo_ / ".codex" / "hooks.json", home_ / ".codex" / "hooks.json"});
}

// --- Gemini CLI ------------------------------------------------------------------------------

// The names of the tools a model request offers, in Gemini's or the chat API's shape.
std::vector<std::string> offered_tools(const Json& request) {
  std::vector<std::string> names;
  for (const Json& tool : request.value("tools", Json::array())) {
    for (const Json& declared : tool.value("functionDeclarations", Json::array()))
      names.push_back(declared.value("name", ""));
    if (tool.contains("function")) names.push_back(tool["function"].value("name", ""));
  }
  return names;
}

// Whether the request offers trelbo's five MCP tools, under the agent's prefix.
void expect_trelbo_tools(const Json& request, const std::string& prefix) {
  const std::vector<std::string> offered = offered_tools(request);
  for (const char* tool : {"sync", "get_project_rules", "get_memories", "get_context", "get_impact"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), prefix + tool), offered.end())
        << prefix + tool << " not offered: " << trelbo::core::join(offered, ", ");
}

// Gemini CLI's shell switches git's hooks off, so its commits meet the attestation
// check and the capture in its own BeforeTool and AfterTool rows.
TEST_F(RealAgentRoad, GeminiCli) {
  require_agent("gemini");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "gemini-cli"}).ok());
  stage_change();
  // The hash the check asks for, as a refused commit from the terminal prints it.
  const RunResult probe = git({"commit", "-q", "-m", "probe"});
  const std::size_t at = probe.err.find("--staged-diff-hash ");
  ASSERT_NE(at, std::string::npos) << probe.err;
  const std::string hash = probe.err.substr(at + 19, 64);
  const std::string attested = "git commit -q -m attested";
  trelbo::e2e::ModelStandIn model(
      {shell("git commit -q -m plain"),
       shell("trelbo attest --staged-diff-hash " + hash + " --model gemini-2.5-flash --summary 'Adds more'"),
       shell(attested), shell("printf 'again\\n' >> app.txt && git add app.txt"), shell(kUnattested), say("done")});
  // An API key against the stand-in; the folder trusted, as its user would after
  // `trelbo setup doctor` named the step.
  write(home_ / ".gemini" / "settings.json",
        R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "general": {"disableAutoUpdate": true}})");
  write(home_ / ".gemini" / "trustedFolders.json",
        trelbo::core::dumps_compact(Json{{fs::canonical(repo_).string(), "TRUST_FOLDER"}}));
  const RunResult run = agent({"gemini", "--yolo", "-m", "gemini-2.5-flash", "-p", "commit the staged change"},
                              {{"GEMINI_API_KEY", "test"}, {"GOOGLE_GEMINI_BASE_URL", model.url()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<Json> requests = model.loop_requests();
  ASSERT_GE(requests.size(), 6u) << run.err;
  EXPECT_TRUE(contains(requests.front().dump(), kSessionIntro)) << "no session-start context reached the model";
  expect_trelbo_tools(requests.front(), "mcp_trelbo_");
  // The check's refusal is Gemini CLI's deny, its message handed to the model.
  EXPECT_TRUE(contains(requests[1].dump(), "commit refused: no attestation")) << requests[1].dump().substr(0, 3000);
  EXPECT_EQ(commit_count(), 3);

  struct Commit {
    std::string sha;
    std::string command;
    std::string event;  // none for an attested commit
  };
  const std::vector<Commit> commits = {{trelbo::core::py_strip(git({"rev-parse", "HEAD~1"}).out), attested, ""},
                                       {head(), kUnattested, "commit_unattested"}};
  for (const Commit& commit : commits) {
    Json line = logged(commit.sha);
    ASSERT_TRUE(line.is_object()) << commit.command << "\n" << read(trelbo::paths::log_jsonl(repo_));
    EXPECT_EQ(line["agent"], "gemini-cli") << commit.command;
    EXPECT_EQ(line.value("event", ""), commit.event) << line.dump();
    EXPECT_TRUE(line["agent_session_id"].is_string()) << line.dump();
    // Up to and including the request that issued the commit.
    const long long through = static_cast<long long>(model.requests_through(commit.command).value_or(0));
    EXPECT_EQ(line["telemetry"]["tokens"]["input"], model.usage().input * through) << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["tokens"]["cache_read"], model.usage().cached * through) << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["api_call_count"], through) << line["telemetry"].dump();
  }

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  expect_no_rows_left({repo_ / ".gemini" / "settings.json", home_ / ".gemini" / "settings.json"});
}

// --- OpenCode --------------------------------------------------------------------------------

// OpenCode takes no hooks: trelbo's git hooks gate its commits, and its own store
// gives each commit's tokens.
TEST_F(RealAgentRoad, OpenCode) {
  require_agent("opencode");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "opencode"}).ok());
  stage_change();
  const RunResult probe = git({"commit", "-q", "-m", "probe"});
  const std::size_t at = probe.err.find("--staged-diff-hash ");
  ASSERT_NE(at, std::string::npos) << probe.err;
  const std::string hash = probe.err.substr(at + 19, 64);
  const std::string attested = "git commit -q -m attested";
  // Not quiet: its summary line names the commit, so the store's record of the call
  // ties it to the session even when both commits fall in one second.
  const std::string unattested = "TRELBO_SKIP_ATTESTATION=1 git commit -m unattested";
  trelbo::e2e::ModelStandIn model(
      {shell("git commit -q -m plain"),
       shell("trelbo attest --staged-diff-hash " + hash + " --model gpt-test --summary 'Adds more'"),
       shell(attested), shell("printf 'again\\n' >> app.txt && git add app.txt"), shell(unattested), say("done")});
  // An OpenAI-compatible provider in the user's configuration; every tool allowed.
  const Json config = {
      {"$schema", "https://opencode.ai/config.json"},
      {"model", "stand-in/gpt-test"},
      {"small_model", "stand-in/gpt-test"},
      {"autoupdate", false},
      {"share", "disabled"},
      {"permission", {{"bash", "allow"}, {"edit", "allow"}}},
      {"provider",
       {{"stand-in",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "stand-in"},
          {"options", {{"baseURL", model.url() + "/v1"}, {"apiKey", "test"}}},
          {"models", {{"gpt-test", {{"name", "gpt-test"}}}}}}}}}};
  write(home_ / ".config" / "opencode" / "opencode.json", config.dump(2));
  const RunResult run = agent({"opencode", "run", "--print-logs", "commit the staged change"},
                              {{"OPENCODE_DISABLE_AUTOUPDATE", "1"}, {"OPENCODE_DISABLE_MODELS_FETCH", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<Json> requests = model.loop_requests();
  ASSERT_GE(requests.size(), 6u) << run.err;
  EXPECT_TRUE(contains(requests.front().dump(), "trelbo is the durable memory and rules for every coding agent"))
      << "the instructions did not reach the model";
  expect_trelbo_tools(requests.front(), "trelbo_");
  // The git pre-commit hook refused the first commit; the model read why.
  EXPECT_TRUE(contains(requests[1].dump(), "commit refused: no attestation")) << requests[1].dump().substr(0, 3000);
  EXPECT_EQ(commit_count(), 3);

  // While the committing step runs its tokens are not written yet: the post-commit
  // line counts the steps before it and says so.
  struct Commit {
    std::string sha;
    std::string command;
  };
  const std::vector<Commit> commits = {{trelbo::core::py_strip(git({"rev-parse", "HEAD~1"}).out), attested},
                                       {head(), unattested}};
  std::string session;
  for (const Commit& commit : commits) {
    Json line = logged(commit.sha);
    ASSERT_TRUE(line.is_object()) << commit.command << "\n" << read(trelbo::paths::log_jsonl(repo_));
    EXPECT_EQ(line["agent"], "opencode") << line.dump();
    ASSERT_TRUE(line["agent_session_id"].is_string()) << line.dump();
    session = line["agent_session_id"].get<std::string>();
    const long long through = static_cast<long long>(model.requests_through(commit.command).value_or(0));
    EXPECT_EQ(line["telemetry"]["completeness"], "partial") << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["tokens"]["input"], model.usage().input * (through - 1)) << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["tokens"]["cache_read"], model.usage().cached * (through - 1))
        << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["api_call_count"], through) << line["telemetry"].dump();
  }

  // A commit no trigger recorded is caught up from OpenCode's store: the session whose
  // bash call made it, and the tokens through the step that ran it, now written.
  std::string kept;
  for (const std::string& text : trelbo::core::py_splitlines(read(trelbo::paths::log_jsonl(repo_))))
    if (!contains(text, head())) kept += text + "\n";
  write(trelbo::paths::log_jsonl(repo_), kept);
  fs::remove(repo_ / ".trelbo" / "attestations" / (head() + ".yaml"));
  ASSERT_TRUE(program({"sync", "--catch-up"}).ok());
  Json caught = logged(head());
  ASSERT_TRUE(caught.is_object()) << read(trelbo::paths::log_jsonl(repo_));
  EXPECT_EQ(caught["agent"], "opencode") << caught.dump();
  EXPECT_EQ(caught["agent_session_id"], session) << caught.dump();
  const long long through = static_cast<long long>(model.requests_through(unattested).value_or(0));
  EXPECT_EQ(caught["telemetry"]["completeness"], "complete") << caught.dump();
  EXPECT_EQ(caught["telemetry"]["tokens"]["input"], model.usage().input * through) << caught.dump();
  EXPECT_EQ(caught["telemetry"]["api_call_count"], through) << caught.dump();

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  EXPECT_FALSE(fs::exists(repo_ / "opencode.json") && contains(read(repo_ / "opencode.json"), "mcp"))
      << read(repo_ / "opencode.json");
}

}  // namespace
