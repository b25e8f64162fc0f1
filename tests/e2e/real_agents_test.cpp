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
#include <array>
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
#include "support/detached_runs.hpp"
#include "support/program_fixture.hpp"
#include "support/pty_session.hpp"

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
constexpr const char* kSkip = "TRELBO_SKIP_ATTESTATION=1 ";

fs::path agents_bin() { return fs::path(TRELBO_BINARY).parent_path() / "agents" / "node_modules" / ".bin"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tools of trelbo's MCP server, as the server names them.
constexpr std::array<const char*, 5> kTrelboTools{"sync", "get_project_rules", "get_memories", "get_context",
                                                  "get_impact"};

// Whether the request offers trelbo's five MCP tools, each spelled prefix + its name.
void expect_trelbo_tools(const Json& request, const std::string& prefix) {
  const std::vector<std::string> offered = trelbo::e2e::offered_tools(request);
  for (const char* tool : kTrelboTools)
    EXPECT_NE(std::find(offered.begin(), offered.end(), prefix + tool), offered.end())
        << prefix + tool << " not offered: " << trelbo::core::join(offered, ", ");
}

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

  // The staged change's hash, as the check's refusal of a commit from the terminal
  // prints it; empty (and a failure) where the refusal names none.
  std::string hash_the_check_asks_for() const {
    const RunResult probe = git({"commit", "-q", "-m", "probe"});
    const std::size_t at = probe.err.find("--staged-diff-hash ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "the refusal names no hash: " << probe.err;
      return {};
    }
    return probe.err.substr(at + 19, 64);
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
  // Codex offers an MCP server's tools as one namespace named after the server.
  expect_trelbo_tools(requests.front(), "mcp__trelbo__");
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

// Codex CLI in a trusted folder runs none of the repository's hooks until each is
// reviewed with /hooks. Doctor names that step until Codex's own account of the hooks
// (its app server's hooks/list, which /hooks shows) calls every trelbo row trusted,
// and again once a row changed after the review.
TEST_F(RealAgentRoad, CodexDoctorNamesTheHookReviewUntilCodexTrustsEveryRow) {
  require_agent("codex");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "codex-cli"}).ok());
  const std::string root = fs::canonical(repo_).string();
  const fs::path config = home_ / ".codex" / "config.toml";
  write(config, "[projects.\"" + root + "\"]\ntrust_level = \"trusted\"\n");

  // The agent-hooks line of the doctor's report.
  auto hooks_line = [&] {
    const RunResult doctor = program({"setup", "doctor"});
    const std::string report = doctor.out + doctor.err;
    const std::size_t at = report.find("agent hooks");
    return at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at);
  };
  // Codex's own account of the repository's hooks, asked of its app server.
  auto codex_hooks = [&] {
    auto env = road_options().env;
    env["HOME"] = home_.string();
    env["CODEX_HOME"] = (home_ / ".codex").string();
    trelbo::support::PtySession server({(agents_bin() / "codex").string(), "app-server"}, env, repo_,
                                       trelbo::support::PtyInput::pipe);
    server.send_input(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})"
                      "\n" R"({"jsonrpc":"2.0","method":"initialized"})" "\n" +
                      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "hooks/list"},
                           {"params", {{"cwds", Json::array({root})}}}}.dump() + "\n");
    EXPECT_TRUE(server.expect("\"id\":2,\"result\"")) << server.output();
    EXPECT_TRUE(server.expect("\n")) << server.output();  // the whole answer line
    const std::string& out = server.output();
    const std::size_t at = out.rfind("{\"id\":2,\"result\"");
    Json hooks = Json::array();
    if (at == std::string::npos) return hooks;
    const Json answer = Json::parse(out.substr(at, out.find('\n', at) - at));
    for (const Json& hook : answer["result"]["data"][0]["hooks"])
      if (contains(hook.value("command", ""), "trelbo ")) hooks.push_back(hook);
    return hooks;
  };

  const Json listed = codex_hooks();
  ASSERT_FALSE(listed.empty());
  for (const Json& hook : listed) EXPECT_EQ(hook["trustStatus"], "untrusted") << hook.dump();
  const std::string unreviewed = hooks_line();
  EXPECT_TRUE(contains(unreviewed, "WARN")) << unreviewed;
  EXPECT_TRUE(contains(unreviewed, "/hooks")) << unreviewed;

  // What /hooks records as the user trusts each hook as it is now.
  std::string states = read(config);
  for (const Json& hook : listed)
    states += "\n[hooks.state.\"" + hook["key"].get<std::string>() + "\"]\ntrusted_hash = \"" +
              hook["currentHash"].get<std::string>() + "\"\n";
  write(config, states);
  for (const Json& hook : codex_hooks()) EXPECT_EQ(hook["trustStatus"], "trusted") << hook.dump();
  const std::string reviewed = hooks_line();
  EXPECT_TRUE(contains(reviewed, "PASS")) << reviewed;
  EXPECT_TRUE(contains(reviewed, "verified for codex")) << reviewed;

  // A row changed after the review (its timeout set by hand): Codex skips it again.
  Json doc = Json::parse(read(repo_ / ".codex" / "hooks.json"));
  doc["hooks"]["SessionStart"][0]["hooks"][0]["timeout"] = 30;
  write(repo_ / ".codex" / "hooks.json", doc.dump(2));
  bool modified = false;
  for (const Json& hook : codex_hooks()) modified = modified || hook["trustStatus"] == "modified";
  EXPECT_TRUE(modified);
  const std::string changed = hooks_line();
  EXPECT_TRUE(contains(changed, "WARN")) << changed;
  EXPECT_TRUE(contains(changed, "/hooks")) << changed;
}

// --- Gemini CLI ------------------------------------------------------------------------------

// Gemini CLI's shell switches git's hooks off, so its commits meet the attestation
// check and the capture in its own BeforeTool and AfterTool rows.
TEST_F(RealAgentRoad, GeminiCli) {
  require_agent("gemini");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "gemini-cli"}).ok());
  stage_change();
  // The hash the check asks for, as a refused commit from the terminal prints it.
  const std::string hash = hash_the_check_asks_for();
  ASSERT_FALSE(hash.empty());
  const std::string attested = "git commit -q -m attested";
  // Two commits in one call, and a quiet one followed by more output: each its line.
  const std::string two = "printf 'two\\n' >> app.txt && git add app.txt && " + std::string(kSkip) +
                          "git commit -q -m first-of-two && printf 'three\\n' >> app.txt && " + kSkip +
                          "git commit -qam second-of-two";
  const std::string quiet =
      "printf 'four\\n' >> app.txt && git add app.txt && " + std::string(kSkip) + "git commit -q -m quiet && echo done";
  trelbo::e2e::ModelStandIn model(
      {shell("git commit --no-verify -q -m bypass"), shell("git commit -n -q -m bypass"), shell("git commit -q -m plain"),
       shell("trelbo attest --staged-diff-hash " + hash + " --model gemini-2.5-flash --summary 'Adds more'"),
       shell(attested), shell("printf 'again\\n' >> app.txt && git add app.txt"), shell(kUnattested), shell(two),
       shell(quiet), say("done")});
  // An API key against the stand-in; the folder trusted, as its user would after
  // `trelbo setup doctor` named the step.
  write(home_ / ".gemini" / "settings.json",
        R"({"security": {"auth": {"selectedType": "gemini-api-key"}}, "general": {"disableAutoUpdate": true}})");
  write(home_ / ".gemini" / "trustedFolders.json",
        trelbo::core::dumps_compact(Json{{fs::canonical(repo_).string(), "TRUST_FOLDER"}}));
  const std::string start = head();
  const RunResult run = agent({"gemini", "--yolo", "-m", "gemini-2.5-flash", "-p", "commit the staged change"},
                              {{"GEMINI_API_KEY", "test"}, {"GOOGLE_GEMINI_BASE_URL", model.url()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<Json> requests = model.loop_requests();
  ASSERT_GE(requests.size(), 10u) << run.err;
  EXPECT_TRUE(contains(requests.front().dump(), kSessionIntro)) << "no session-start context reached the model";
  expect_trelbo_tools(requests.front(), "mcp_trelbo_");
  // The check's refusal is Gemini CLI's deny, its message handed to the model; skipping
  // git's hooks changes nothing, since the check runs from Gemini CLI's own.
  for (std::size_t turn = 1; turn <= 3; ++turn)
    EXPECT_TRUE(contains(requests[turn].dump(), "commit refused: no attestation"))
        << turn << ": " << requests[turn].dump().substr(0, 3000);

  struct Commit {
    std::string command;
    std::string event;  // none for an attested commit
  };
  // The commits the session made, oldest first; a waived one is said to be skipped.
  const std::vector<Commit> expected = {{attested, ""},
                                        {kUnattested, "attestation_skipped"},
                                        {two, "attestation_skipped"},
                                        {two, "attestation_skipped"},
                                        {quiet, "attestation_skipped"}};
  const std::vector<std::string> made = trelbo::core::py_split(
      trelbo::core::py_strip(git({"rev-list", "--reverse", start + "..HEAD"}).out), "\n");
  ASSERT_EQ(made.size(), expected.size()) << git({"log", "--oneline"}).out;
  std::string session;
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Commit& commit = expected[i];
    Json line = logged(made[i]);
    ASSERT_TRUE(line.is_object()) << commit.command << "\n" << read(trelbo::paths::log_jsonl(repo_));
    EXPECT_EQ(line["agent"], "gemini-cli") << commit.command;
    EXPECT_EQ(line.value("event", ""), commit.event) << line.dump();
    ASSERT_TRUE(line["agent_session_id"].is_string()) << line.dump();
    session = line["agent_session_id"].get<std::string>();
    // Up to and including the request that issued the commit.
    const long long through = static_cast<long long>(model.requests_through(commit.command).value_or(0));
    EXPECT_EQ(line["telemetry"]["tokens"]["input"], model.usage().input * through) << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["tokens"]["cache_read"], model.usage().cached * through) << line["telemetry"].dump();
    EXPECT_EQ(line["telemetry"]["api_call_count"], through) << line["telemetry"].dump();
  }

  // Commits no row recorded are caught up from the chat: each credited to the session
  // whose call made it, even calls of one second, with the tokens through the request
  // that made the call.
  // No run the session's hooks left detached may write the log while it is rewritten.
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
  std::string kept;
  for (const std::string& text : trelbo::core::py_splitlines(read(trelbo::paths::log_jsonl(repo_))))
    if (std::none_of(made.begin() + 1, made.end(), [&](const std::string& sha) { return contains(text, sha); }))
      kept += text + "\n";
  write(trelbo::paths::log_jsonl(repo_), kept);
  for (auto sha = made.begin() + 1; sha != made.end(); ++sha)
    fs::remove(repo_ / ".trelbo" / "attestations" / (*sha + ".yaml"));
  ASSERT_TRUE(program({"sync", "--catch-up"}).ok());
  for (std::size_t i = 1; i < made.size(); ++i) {
    const Json caught = logged(made[i]);
    ASSERT_TRUE(caught.is_object()) << expected[i].command << "\n" << read(trelbo::paths::log_jsonl(repo_));
    EXPECT_EQ(caught["agent"], "gemini-cli") << caught.dump();
    EXPECT_EQ(caught["agent_session_id"], session) << caught.dump();
    const long long through = static_cast<long long>(model.requests_through(expected[i].command).value_or(0));
    EXPECT_EQ(caught["telemetry"]["tokens"]["input"], model.usage().input * through) << caught.dump();
    EXPECT_EQ(caught["telemetry"]["api_call_count"], through) << caught.dump();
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
  const std::string hash = hash_the_check_asks_for();
  ASSERT_FALSE(hash.empty());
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
  // No run the session's hooks left detached may write the log while it is rewritten.
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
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


// --- Claude Code -----------------------------------------------------------------------------

constexpr const char* kClaudeMdBlock = "trelbo is the durable memory and rules for every coding agent";
constexpr const char* kDeployRule =
    "process:\n  no-deploy: {enforcement: block, command_pattern: '\\bdeploy\\b', description: Deploys go through CI., "
    "applies_at: [pre_commit]}\n";

// The text of the tool results the request hands back for its last turn.
std::string last_results(const Json& request) {
  std::string text;
  const Json& messages = request["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user" || !(*it)["content"].is_array()) continue;
    for (const Json& block : (*it)["content"])
      if (block.value("type", "") == "tool_result") text += block.dump();
    if (!text.empty()) break;
  }
  return text;
}

TEST_F(RealAgentRoad, ClaudeCode) {
  require_agent("claude");
  if (IsSkipped()) return;
  // The rules as a sync would have left them before setup: written after it, they
  // would be a change to a gate file by something other than trelbo.
  write(trelbo::paths::platform_dir(repo_) / "trelborules.yaml", kDeployRule);
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "claude-code"}).ok());
  stage_change();
  trelbo::e2e::ModelStandIn model({shell("git status"), shell("echo deploy"), shell("git commit --no-verify -m bypass"),
                                   shell("git commit -n -m bypass"), shell("git commit -q -m plain"),
                                   trelbo::e2e::call("mcp__trelbo__get_project_rules"), shell(kUnattested),
                                   say("done")});
  const fs::path debug_log = base_ / "claude-debug.log";
  const RunResult run =
      agent({"claude", "-p", "commit the staged change", "--model", "claude-test", "--debug-file", debug_log.string(),
             "--allowedTools", "Bash(git *)", "Bash(echo *)", "Bash(TRELBO_SKIP_ATTESTATION=1 git *)",
             "mcp__trelbo__get_project_rules"},
            {{"ANTHROPIC_BASE_URL", model.url()}, {"ANTHROPIC_API_KEY", "test"},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Print mode skips a settings file it cannot validate, and says so only here.
  const std::string debug = read(debug_log);
  EXPECT_FALSE(contains(debug, "Invalid setting")) << debug.substr(0, 4000);
  // The `if` of the git rows: checked, and not matched by a command that is not git's.
  EXPECT_TRUE(contains(debug, "Skipping hook due to if condition \"Bash(git *)\" not matching"));

  const std::vector<Json> requests = model.loop_requests();
  ASSERT_EQ(requests.size(), 8u);
  const std::string first = requests.front().dump();
  EXPECT_TRUE(contains(first, kSessionIntro)) << "no session-start context reached the model";
  EXPECT_TRUE(contains(first, kClaudeMdBlock)) << "the CLAUDE.md block did not reach the model";
  // Claude Code defers MCP tools: their names are announced, their schemas fetched on demand.
  for (const char* tool : kTrelboTools) EXPECT_TRUE(contains(first, std::string("mcp__trelbo__") + tool)) << tool;

  struct Answer {
    std::size_t request;  // the request that hands back the turn's result
    const char* holds;
  };
  const Answer answers[] = {
      {2, "PreToolUse:Bash hook error: trelbo rule [no-deploy]: Deploys go through CI."},  // deny
      {3, "trelbo rule [no-verify]"},                                                      // ask, refused
      {4, "trelbo rule [no-verify]"},                                                      // -n is no-verify too
      {5, "commit refused: no attestation"},                                               // the git hook
      {6, "trelbo rules add"},  // trelbo's MCP server answered the call
  };
  for (const Answer& answer : answers)
    EXPECT_TRUE(contains(last_results(requests[answer.request]), answer.holds))
        << answer.holds << "\n" << last_results(requests[answer.request]);
  // The rows under `if` ran for the git commands: their phase's rules reached the model.
  EXPECT_TRUE(contains(requests[5].dump(), "Deploys go through CI.")) << requests[5].dump().substr(0, 3000);
  EXPECT_EQ(commit_count(), 2);

  const Json line = logged(head());
  ASSERT_TRUE(line.is_object()) << read(trelbo::paths::log_jsonl(repo_));
  EXPECT_EQ(line["agent"], "claude-code");
  ASSERT_TRUE(line["agent_session_id"].is_string()) << line.dump();
  const Json& telemetry = line["telemetry"];
  // Claude Code writes the entry of the request that issued the commit after the call
  // has begun: git's hook may record the line without it ("partial"); the row run
  // after the call completes it once the entry is there. A complete line counts every
  // request up to and including that one.
  // A partial one counts the requests whose entries were written, and no others.
  const long long through = static_cast<long long>(model.requests_through(kUnattested).value_or(0));
  ASSERT_TRUE(telemetry["api_call_count"].is_number_integer()) << telemetry.dump();
  const long long counted = telemetry["api_call_count"].get<long long>();
  if (telemetry["completeness"] == "partial") {
    EXPECT_LT(counted, through) << telemetry.dump();
  } else {
    EXPECT_EQ(telemetry["completeness"], "complete") << telemetry.dump();
    EXPECT_EQ(counted, through) << telemetry.dump();
  }
  EXPECT_EQ(telemetry["tokens"]["input"], model.usage().input * counted) << telemetry.dump();
  EXPECT_EQ(telemetry["tokens"]["cache_read"], model.usage().cached * counted) << telemetry.dump();
  EXPECT_EQ(telemetry["tokens"]["output"], model.usage().output * counted) << telemetry.dump();

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  expect_no_rows_left({repo_ / ".claude" / "settings.json", home_ / ".claude" / "settings.json"});
}


// A Notification reaches trelbo only from Claude Code at a terminal: print mode
// answers a permission prompt itself and notifies no one.
TEST_F(RealAgentRoad, ClaudeCodeAtATerminalTurnsANotificationIntoAnAttentionItem) {
  require_agent("claude");
  if (IsSkipped()) return;
  ASSERT_TRUE(program({"setup", "ensure", "--agent", "claude-code"}).ok());
  trelbo::e2e::ModelStandIn model({shell("touch notify.txt"), say("done")});
  // A user past Claude Code's first-run questions: the theme, this API key, the
  // folder's trust and its MCP servers.
  const std::string key = "sk-ant-stand-in-0123456789abcdefghijklmn";
  const Json project = {{"hasTrustDialogAccepted", true},
                        {"hasCompletedProjectOnboarding", true},
                        {"enabledMcpjsonServers", Json::array({"trelbo"})}};
  write(home_ / ".claude.json",
        trelbo::core::dumps_compact(
            Json{{"hasCompletedOnboarding", true},
                 {"theme", "dark"},
                 {"customApiKeyResponses", {{"approved", Json::array({key.substr(key.size() - 20)})},
                                            {"rejected", Json::array()}}},
                 {"projects", {{fs::canonical(repo_).string(), project}}}}));
  const auto road_env = road_options().env;
  std::map<std::string, std::optional<std::string>> env(road_env.begin(), road_env.end());
  env["ANTHROPIC_BASE_URL"] = model.url();
  env["ANTHROPIC_API_KEY"] = key;
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["TERM"] = "xterm-256color";
  // Asking before every command, the shell call waits on the user.
  trelbo::support::PtySession claude(
      {(agents_bin() / "claude").string(), "--model", "claude-test", "--permission-mode", "manual", "make the file"},
      env, repo_);
  ASSERT_TRUE(claude.expect("proceed")) << claude.output();
  // Claude Code notifies once the prompt has gone unanswered for a while; the
  // terminal is read meanwhile, so it never blocks on a full one.
  const fs::path attention = trelbo::paths::attention_jsonl(repo_);
  for (int round = 0; round < 120 && !fs::exists(attention); ++round) claude.expect("\x01(never shown)", std::chrono::seconds(1));
  claude.signal(SIGINT);
  claude.signal(SIGINT);
  claude.finish(std::chrono::seconds(30));
  ASSERT_TRUE(fs::exists(attention)) << "no attention item\n" << claude.output().substr(0, 4000);
  const std::vector<std::string> items = trelbo::core::py_splitlines(read(attention));
  ASSERT_EQ(items.size(), 1u) << read(attention);
  const Json item = Json::parse(items.front());
  EXPECT_EQ(item["agent"], "claude-code");
  EXPECT_EQ(item["kind"], "permission");
  EXPECT_TRUE(contains(item.value("text", ""), "permission")) << item.dump();
  ASSERT_TRUE(item["session_id"].is_string()) << item.dump();
  bool transcript = false;
  for (const auto& folder : fs::directory_iterator(home_ / ".claude" / "projects"))
    transcript = transcript || fs::exists(folder.path() / (item["session_id"].get<std::string>() + ".jsonl"));
  EXPECT_TRUE(transcript) << "the item names no session of this run: " << item.dump();
  EXPECT_FALSE(fs::exists(repo_ / "notify.txt"));
}

}  // namespace
