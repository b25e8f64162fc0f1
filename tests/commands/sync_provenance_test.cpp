// Who a commit is credited to, and which attestation it carries, on the roads users
// take: repositories set up by `trelbo setup ensure`, the agents' ordinary home
// files in place, and `git commit` running the real hook scripts, which run the real
// program. An agent is in the environment only as the variables it really sets for
// the commands it runs.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/codex_fixture.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/yaml.hpp"
#include "services/guardrails.hpp"
#include "support/build_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_store.hpp"
#include "sync_fixture.hpp"

namespace trelbo::testing {
namespace {

using core::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// Every variable an agent sets, or a person exports, that could be taken for an
// agent; the suite may itself run inside one.
constexpr const char* kAgentVariables[] = {
    "CLAUDECODE",       "CLAUDE_CODE",       "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID",
    "CODEX_SESSION_ID", "CODEX_CI",          "CODEX_HOME",             "CURSOR_AGENT",           "CURSOR_TRACE_ID",
    "VORAZO_SESSION_DB", "OPENCODE",         "OPENCODE_PID",           "OPENCODE_TERMINAL",      "GEMINI_CLI",
    "GEMINI_API_KEY",   "AIDER_MODEL",       "TRELBO_AGENT",           "TRELBO_SESSION_ID",      "TRELBO_SKIP_ATTESTATION",
    "GIT_AUTHOR_NAME",  "GIT_COMMITTER_NAME"};

class QuietSetup : public services::SetupConversation {
 public:
  void say(services::SetupMessageKind, std::string_view) override {}
  std::string ask(std::string_view, std::string_view default_answer) override { return std::string(default_answer); }
};

class CommitProvenanceTest : public SyncCommandTest {
 protected:
  void SetUp() override {
    SyncCommandTest::SetUp();
    for (const char* name : kAgentVariables) {
      saved_.emplace(name, core::getenv_opt(name));
      core::unsetenv_value(name);
    }
    core::setenv_value("GIT_AUTHOR_NAME", "Ann Dev");
    core::setenv_value("GIT_COMMITTER_NAME", "Ann Dev");
    commit("README.md", "hello\n", "init");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) core::setenv_value(name.c_str(), *value);
      else core::unsetenv_value(name.c_str());
    }
    SyncCommandTest::TearDown();
  }

  // `trelbo setup ensure --agent <agent>`, as a person runs it; aider, which setup
  // does not take by name, gets the git hooks alone.
  void set_up_for(const std::string& agent) {
    if (agent == "aider") {
      QuietSetup setup;
      services::install_guardrails(root_, {.hooks = true, .yes = true}, setup);
      return;
    }
    core::RunResult result = core::run({TRELBO_BINARY, "setup", "ensure", "--agent", agent}, {.cwd = root_});
    ASSERT_TRUE(result.ok()) << agent << ": " << result.out << result.err;
    ASSERT_TRUE(fs::exists(root_ / ".git" / "hooks" / "post-commit")) << agent;
  }

  // Stages `file` and runs `git commit` with the hooks in place and `env` on top;
  // git's status must be 0 whatever the hooks met. HEAD afterwards.
  std::string git_commit(const std::string& file, const std::string& message, const Env& env,
                         const std::vector<std::string>& extra = {}, core::RunResult* outcome = nullptr) {
    write_file(root_ / file, message + "\n");
    git(root_, {"add", file});
    std::vector<std::string> argv = {"git", "-C", root_.string(), "commit", "-q", "-m", message};
    argv.insert(argv.end(), extra.begin(), extra.end());
    core::RunOptions options;
    options.env = env;
    core::RunResult result = core::run(argv, options);
    EXPECT_TRUE(result.ok()) << message << ": " << result.err;
    if (outcome) *outcome = result;
    return head();
  }
  std::string waived_commit(const std::string& file, const std::string& message, Env env) {
    env["TRELBO_SKIP_ATTESTATION"] = "1";
    return git_commit(file, message, env);
  }
  // `trelbo attest` for exactly what is staged.
  void attest_staged(const std::string& summary) {
    const std::string hash = core::get_staged_diff_hash(root_).value();
    core::RunResult attest = core::run(
        {TRELBO_BINARY, "attest", "--staged-diff-hash", hash, "--model", "model-a", "--summary", summary},
        {.cwd = root_});
    ASSERT_TRUE(attest.ok()) << attest.out << attest.err;
  }

  // The commit's one log line.
  Json line_for(const std::string& sha) {
    std::vector<Json> found;
    for (const Json& line : log_lines())
      if (line.value("commit", "") == sha) found.push_back(line);
    EXPECT_EQ(found.size(), 1u) << sha;
    return found.empty() ? Json::object() : found.front();
  }
  void expect_nobodys(const Json& line, const std::string& context) {
    EXPECT_EQ(line.value("agent", "?"), "unknown") << context << ": " << line.dump();
    EXPECT_FALSE(line.contains("agent_provider")) << context;
    EXPECT_FALSE(line.contains("agent_session_id")) << context;
    EXPECT_FALSE(line.contains("telemetry")) << context;
  }
  fs::path pending() const { return paths::commit_attestation(root_); }

  // --- The agents' own files, as a machine that uses them holds them ---

  // A Claude Code transcript of `session` started in `cwd`, with one request's usage.
  void claude_transcript(const std::string& session, const fs::path& cwd, long long input, long long output) {
    const fs::path dir = home_ / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(cwd.string());
    write_file(dir / (session + ".jsonl"), jsonl({cwd_line(cwd.string()), usage_line(input, 0, 0, output)}));
  }
  // A Codex rollout of `id` whose working folder is `cwd`, with its token totals.
  void codex_rollout(const std::string& id, const fs::path& cwd, long long input, long long output,
                     const std::string& day = "2026/12/27") {
    write_file(home_ / ".codex" / "config.toml", "model = \"gpt-5\"\n");
    std::string stamp = day;
    for (char& c : stamp)
      if (c == '/') c = '-';
    write_file(home_ / ".codex" / "sessions" / day / ("rollout-" + stamp + "T08-00-00-" + id + ".jsonl"),
               jsonl({session_meta(id, cwd.string()), turn_context("gpt-5"), token_totals(input, 0, output)}));
  }
  // The legacy OpenCode store a repository may carry, committed by anyone.
  void opencode_store(const std::string& newest_session) {
    fs::remove_all(root_ / ".opencode");
    fs::create_directories(root_ / ".opencode");
    support::SqliteWriter writer(root_ / ".opencode" / "opencode.db");
    writer.exec("CREATE TABLE sessions (id TEXT, created_at INTEGER)");
    writer.run("INSERT INTO sessions VALUES (?, 2)", {std::string_view(newest_session)});
    writer.exec("CREATE TABLE messages (session_id TEXT, tokens TEXT)");
    writer.run("INSERT INTO messages VALUES (?, '{\"input\": 5000, \"output\": 700}')",
               {std::string_view(newest_session)});
  }

  std::map<std::string, std::optional<std::string>> saved_;
  support::ScopedEnv path_{"PATH", fs::path(TRELBO_BINARY).parent_path().string() + ":" +
                                       core::getenv_opt("PATH").value_or("/usr/bin:/bin")};
};

const std::string kCodexSession = "01a2b73b-89e8-7231-bbb5-2ddd5b397794";
const std::string kClaudeSession = "3f1c2b9a-0000-4000-8000-000000000001";

// --- A person's commit --------------------------------------------------------------------------

TEST_F(CommitProvenanceTest, APersonsCommitIsNobodysWhateverAgentTheMachineUses) {
  const struct {
    std::string agent;
    // The home files and the variables a person's terminal holds on such a machine.
    std::function<void()> seed;
    Env terminal;
  } cases[] = {
      {"claude", [this] { claude_transcript(kClaudeSession, root_, 5000, 700); }, {}},
      {"codex", [this] { codex_rollout(kCodexSession, root_, 5000, 700); }, {}},
      {"gemini",
       [this] { write_file(home_ / ".gemini" / "settings.json", "{}\n"); },
       {{"GEMINI_API_KEY", "key-from-profile"}}},
      {"opencode", [this] { opencode_store("ses_legacy"); }, {}},
      // A Cursor terminal, and the terminal OpenCode opens for a person.
      {"cursor",
       [this] { write_file(home_ / ".cursor" / "cli-config.json", "{}\n"); },
       {{"CURSOR_TRACE_ID", "4f1e9c"}}},
      {"opencode",
       [this] { opencode_store("ses_legacy"); },
       {{"OPENCODE", "1"}, {"OPENCODE_TERMINAL", "1"}}},
      {"devin", [this] { write_file(home_ / ".config" / "devin" / "config.json", "{}\n"); }, {}},
      {"aider",
       [this] {
         write_file(home_ / ".aider.chat.history.md", "# aider chat started\n");
         write_file(root_ / ".aider.chat.history.md", "# aider chat started\n");
       },
       {{"AIDER_MODEL", "gpt-4o"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    set_up_for(c.agent);
    c.seed();
    const std::string sha = waived_commit("f" + std::to_string(n++) + ".txt", "typed by a human", c.terminal);
    const Json line = line_for(sha);
    expect_nobodys(line, c.agent);
    EXPECT_EQ(line.value("event", ""), "attestation_skipped");
  }
}

// --- An agent's commit ------------------------------------------------------------------------------

TEST_F(CommitProvenanceTest, AnAgentsCommitIsItsOwnSessions) {
  const fs::path other = base_ / "other-repo";
  fs::create_directories(other);
  const struct {
    std::string agent;
    std::function<void()> seed;
    Env shell;  // what the agent exports to the commands it runs
    std::string name;
    std::string provider;
    std::optional<std::string> session;
    bool tokens;
  } cases[] = {
      {"claude",
       [&] {
         claude_transcript(kClaudeSession, root_, 1200, 80);
         claude_transcript("3f1c2b9a-0000-4000-8000-000000000002", other, 9000, 900);
       },
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}},
       "claude-code", "anthropic", kClaudeSession, true},
      // The thread id names the session: a newer rollout of the same repository loses.
      {"codex",
       [this] {
         codex_rollout(kCodexSession, root_, 603, 63, "2026/12/26");
         codex_rollout("01a2b73b-89e8-7231-bbb5-000000000009", root_, 5000, 700, "2026/12/27");
       },
       {{"CODEX_THREAD_ID", kCodexSession}, {"CODEX_SESSION_ID", kCodexSession}, {"CODEX_CI", "1"}},
       "codex-cli", "openai", kCodexSession, true},
      {"gemini", [] {}, {{"GEMINI_CLI", "1"}}, "gemini-cli", "google", std::nullopt, false},
      {"cursor", [] {}, {{"CURSOR_AGENT", "1"}, {"CURSOR_TRACE_ID", "4f1e9c"}}, "cursor",
       "anysphere", std::nullopt, false},
      {"devin", [] {}, {{"VORAZO_SESSION_DB", "/nowhere/sessions.db"}}, "devin", "cognition",
       std::nullopt, false},
      // A store committed into the repository names a session id no check passes.
      {"opencode", [this] { opencode_store("../../..$(id)\x1b]0;x\x07"); },
       {{"OPENCODE", "1"}, {"OPENCODE_PID", "4242"}}, "opencode", "opencode", std::nullopt, false},
      {"aider", [] {}, {{"GIT_AUTHOR_NAME", "Ann Dev (aider)"}, {"GIT_COMMITTER_NAME", "Ann Dev (aider)"}},
       "aider", "aider", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    set_up_for(c.agent);
    c.seed();
    const std::string sha = waived_commit("g" + std::to_string(n++) + ".txt", "made by " + c.agent, c.shell);
    const Json line = line_for(sha);
    EXPECT_EQ(line.value("agent", ""), c.name) << line.dump();
    EXPECT_EQ(line.value("agent_provider", ""), c.provider);
    if (c.session) EXPECT_EQ(line.value("agent_session_id", ""), *c.session) << line.dump();
    else EXPECT_FALSE(line.contains("agent_session_id")) << line.dump();
    EXPECT_EQ(line.contains("telemetry") && line["telemetry"].contains("tokens"), c.tokens) << line.dump();
    EXPECT_EQ(read_file(paths::log_jsonl(root_)).find("$(id)"), std::string::npos);
  }
  // The tokens are the session's own, not the other repository's or the newer rollout's.
  const std::vector<Json> lines = log_lines();
  EXPECT_EQ(lines[0]["telemetry"]["tokens"]["input"], 1200);
  EXPECT_EQ(lines[1]["telemetry"]["tokens"]["output"], 63);
}

// A long Claude Code session: a transcript of 80 MB, over the 50 MB a walk reads, made
// of requests, tool calls and their results as a real one is. The commit and the
// session view say the session is over the limit, not that its file is broken.
TEST_F(CommitProvenanceTest, ASessionOverTheSizeLimitSaysSoInItsViewAndItsCommitsLine) {
  set_up_for("claude");
  {
    const fs::path dir = home_ / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(root_.string());
    fs::create_directories(dir);
    std::ofstream out(dir / (kClaudeSession + ".jsonl"), std::ios::binary);
    out << jsonl({cwd_line(root_.string())});
    std::uint64_t written = 0;
    for (int i = 0; written < 80ull * 1024 * 1024; ++i) {
      AssistantLine call;
      call.message_id = "msg_" + std::to_string(i);
      call.request_id = "req_" + std::to_string(i);
      call.usage = usage_block(10 + i % 7, i % 3 == 0 ? 400 : 0, 30000 + i, 20 + i % 11);
      const std::string id = "toolu_" + std::to_string(i);
      call.content = Json::array({Json{{"type", "text"}, {"text", std::string(200 + i % 900, 'a' + i % 26)}},
                                  tool_use(id, i % 2 ? "Bash" : "Read",
                                           i % 2 ? Json{{"command", "npm test -- --shard " + std::to_string(i)}}
                                                 : Json{{"file_path", "src/f" + std::to_string(i % 97) + ".ts"}})});
      const std::string lines = jsonl({assistant(call), tool_result(id, false, std::string(i % 1500, 'r'))});
      out << lines;
      written += lines.size();
    }
  }
  const Env agent_shell{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}};

  write_file(root_ / "long.txt", "after a long session\n");
  git(root_, {"add", "long.txt"});
  attest_staged("made in a long session");
  const std::string sha = git_commit("long.txt", "after a long session", agent_shell);
  const Json line = line_for(sha);
  EXPECT_FALSE(line.contains("event")) << line.dump();  // attested
  EXPECT_EQ(line.value("agent_session_id", ""), kClaudeSession) << line.dump();
  EXPECT_FALSE(line.contains("telemetry")) << line.dump();
  EXPECT_EQ(line.value("telemetry_missing", ""), "session-too-large") << line.dump();

  core::RunOptions options{.cwd = root_};
  options.env = agent_shell;
  const core::RunResult json = core::run({TRELBO_BINARY, "session", "show", "--json"}, options);
  const Json shown = Json::parse(json.out)["data"];
  EXPECT_EQ(shown["available"], false) << json.out;
  EXPECT_EQ(shown["reason"], "session-too-large") << json.out;
  EXPECT_EQ(core::run({TRELBO_BINARY, "session", "show"}, options).out,
            "Session view is not available for claude-code: the session transcript is larger than 50 MB\n");
}

// --- The pending attestation on each road --------------------------------------------------------------

TEST_F(CommitProvenanceTest, APendingAttestationGoesOnlyToTheCommitItDescribes) {
  set_up_for("claude");

  // Matched: the gate lets it through, and the commit carries its summary.
  write_file(root_ / "a.txt", "a\n");
  git(root_, {"add", "a.txt"});
  attest_staged("describes a");
  const std::string a = git_commit("a.txt", "a", {});
  EXPECT_EQ(line_for(a).value("summary", ""), "describes a");
  EXPECT_FALSE(line_for(a).contains("event"));
  EXPECT_FALSE(fs::exists(pending()));

  // Written for X; X unstaged, Y committed around the gate: Y is recorded without it,
  // and the attestation waits for X.
  write_file(root_ / "x.txt", "x\n");
  git(root_, {"add", "x.txt"});
  attest_staged("describes x");
  git(root_, {"reset", "-q", "x.txt"});
  const std::string y = git_commit("y.txt", "y", {}, {"--no-verify"});
  EXPECT_EQ(line_for(y).value("summary", ""), "y");
  EXPECT_EQ(line_for(y).value("event", ""), "commit_unattested");
  EXPECT_TRUE(fs::exists(pending()));

  // A waived gate with that leftover present is logged as skipped, not as attested.
  const std::string w = waived_commit("w.txt", "w", {});
  EXPECT_EQ(line_for(w).value("summary", ""), "w");
  EXPECT_EQ(line_for(w).value("event", ""), "attestation_skipped");
  EXPECT_TRUE(fs::exists(pending()));

  // X committed where no hook runs; the next commit's hook files X's attestation under
  // X and records itself too.
  git(root_, {"add", "x.txt"});
  git(root_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "x"});
  const std::string x = head();
  const std::string q = git_commit("q.txt", "q", {}, {"--no-verify"});
  EXPECT_EQ(line_for(x).value("summary", ""), "describes x");
  EXPECT_FALSE(line_for(x).contains("event"));
  EXPECT_EQ(line_for(q).value("event", ""), "commit_unattested");
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(CommitProvenanceTest, ATornPendingFileIsSetAsideAndTheCommitStillRecorded) {
  set_up_for("claude");
  write_file(pending(), "summary: [broken\n");
  const std::string sha = waived_commit("t.txt", "torn", {});
  const Json line = line_for(sha);
  EXPECT_EQ(line.value("event", ""), "attestation_skipped");
  EXPECT_EQ(line.value("summary", ""), "torn");
  EXPECT_FALSE(fs::exists(pending()));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(pending().parent_path()))
    kept = kept || entry.path().filename().string().rfind(".commit-attestation.yaml.rejected-", 0) == 0;
  EXPECT_TRUE(kept);

  // The next commit after it is recorded as well: nothing is stuck behind it.
  const std::string next = waived_commit("u.txt", "after", {});
  EXPECT_EQ(line_for(next).value("summary", ""), "after");
}

TEST_F(CommitProvenanceTest, TheHookRoadSaysInOneLineThatThePendingFileWasSetAside) {
  set_up_for("claude");
  write_file(pending(), "summary: [broken\n");
  write_file(root_ / "t.txt", "t\n");
  git(root_, {"add", "t.txt"});
  core::RunOptions options;
  options.env = {{"TRELBO_SKIP_ATTESTATION", "1"}};
  core::RunResult result = core::run({"git", "-C", root_.string(), "commit", "-m", "torn"}, options);
  ASSERT_TRUE(result.ok()) << result.err;
  const std::string said = result.out + result.err;
  const std::string line = "could not be read; it was moved to";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  EXPECT_NE(said.find("recorded without it"), std::string::npos) << said;
}

// --- The refusal and attest speak of what git really hashes -----------------------------------------

TEST_F(CommitProvenanceTest, ATemporaryIndexRefusalSaysToStageFirstAndThenThePrintedCommandWorks) {
  set_up_for("claude");
  waived_commit("t.txt", "one", {});
  write_file(root_ / "t.txt", "two\n");  // an unstaged edit, committed with -a
  core::RunResult refused = core::run({"git", "-C", root_.string(), "commit", "-a", "-m", "all"});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.err.find("temporary index"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("git add -u"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("trelbo attest --staged-diff-hash"), std::string::npos) << refused.err;

  // As it says: stage, commit again, and the hash it names is one trelbo attest takes.
  git(root_, {"add", "-u"});
  core::RunResult named = core::run({"git", "-C", root_.string(), "commit", "-m", "all"});
  EXPECT_FALSE(named.ok());
  const std::size_t at = named.err.find("--staged-diff-hash ");
  ASSERT_NE(at, std::string::npos) << named.err;
  const std::string hash = named.err.substr(at + 19, 64);
  core::RunResult attest = core::run(
      {TRELBO_BINARY, "attest", "--staged-diff-hash", hash, "--model", "model-a", "--summary", "all"}, {.cwd = root_});
  EXPECT_TRUE(attest.ok()) << attest.out << attest.err;
  EXPECT_TRUE(core::run({"git", "-C", root_.string(), "commit", "-q", "-m", "all"}).ok());
  EXPECT_EQ(line_for(head()).value("summary", ""), "all");
}

TEST_F(CommitProvenanceTest, AttestSaysWhyThereIsNoCurrentHash) {
  set_up_for("claude");
  const std::string wanted(64, 'e');
  auto attest_says = [&] {
    core::RunResult run = core::run(
        {TRELBO_BINARY, "attest", "--staged-diff-hash", wanted, "--model", "m", "--summary", "s"}, {.cwd = root_});
    EXPECT_FALSE(run.ok());
    return run.out + run.err;
  };
  // Nothing staged is no mismatch: an empty commit has nothing to attest, and a commit
  // of some paths is attested once exactly those are staged.
  const std::string empty = attest_says();
  EXPECT_NE(empty.find("Nothing is staged, so there is nothing to attest"), std::string::npos) << empty;
  EXPECT_NE(empty.find("TRELBO_SKIP_ATTESTATION=1 git commit --allow-empty"), std::string::npos) << empty;
  EXPECT_NE(empty.find("git add -- <paths>"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("Diff hash mismatch"), std::string::npos) << empty;

  // A staged diff past the hashing limit is named as such, with the ways out.
  std::string big(core::MAX_HASHED_DIFF_BYTES / 64 + 1, 'x');
  std::string text;
  for (int line = 0; line < 64; ++line) text += big + "\n";
  write_file(root_ / "big.txt", text);
  git(root_, {"add", "big.txt"});
  const std::string said = attest_says();
  EXPECT_NE(said.find("too large to hash"), std::string::npos) << said.substr(0, 400);
  EXPECT_EQ(said.find("Nothing is staged"), std::string::npos);
  EXPECT_NE(said.find("TRELBO_SKIP_ATTESTATION=1"), std::string::npos);
}

// --- Catch-up: which session a commit no trigger saw belongs to -------------------------------------

TEST_F(CommitProvenanceTest, CatchUpCreditsOnlyTheSessionThatWorkedHereAndOnlyItsOwnCommit) {
  const fs::path other = base_ / "other-repo";
  fs::create_directories(other);
  // A Claude Code session working in `cwd` that ran one `git commit` at 10:0<minute>:04.
  auto session_that_committed = [&](const std::string& id, const fs::path& cwd, int minute) {
    AssistantLine call;
    call.cwd = cwd.string();
    call.timestamp = "2026-12-27T10:0" + std::to_string(minute) + ":04.000Z";
    call.content = Json::array({tool_use("toolu_1", "Bash", Json{{"command", "git commit -m work"}})});
    call.usage = usage_block(100, 0, 0, 10);
    const fs::path dir = home_ / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(cwd.string());
    write_file(dir / (id + ".jsonl"), jsonl({cwd_line(cwd.string()), assistant(call)}));
  };
  // Commits no hook recorded, at fixed committer times.
  auto unseen_commit = [&](const std::string& file, const std::string& stamp) {
    write_file(root_ / file, file + "\n");
    git(root_, {"add", file});
    core::RunOptions options;
    options.env = {{"GIT_COMMITTER_DATE", stamp}, {"GIT_AUTHOR_DATE", stamp}};
    EXPECT_TRUE(core::run({"git", "-C", root_.string(), "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", file},
                          options)
                    .ok());
    return head();
  };
  const struct {
    std::string name;
    fs::path session_cwd;
    bool first_credited;
  } cases[] = {
      {"a session in another repository", other, false},
      {"a session in a parent folder", base_, false},
      {"a session in this repository", root_, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".claude");
    const std::string id = session_uuid(40 + n);
    const std::string minute = std::to_string(n);
    session_that_committed(id, c.session_cwd, n++);
    // The call's own commit, then a person's a second later.
    const std::string first = unseen_commit("c" + minute + "a.txt", "2026-12-27T10:0" + minute + ":05Z");
    const std::string second = unseen_commit("c" + minute + "b.txt", "2026-12-27T10:0" + minute + ":06Z");
    write_local_config(root_, "installed_at: '2020-01-01T00:00:00Z'\n");
    core::RunResult walk = core::run({TRELBO_BINARY, "sync", "--catch-up"}, {.cwd = root_});
    ASSERT_TRUE(walk.ok()) << walk.err;
    const Json made = line_for(first);
    if (c.first_credited) {
      EXPECT_EQ(made.value("agent", ""), "claude-code") << made.dump();
      EXPECT_EQ(made.value("agent_session_id", ""), id);
    } else {
      expect_nobodys(made, c.name);
    }
    expect_nobodys(line_for(second), c.name + ": the commit after the call's");
    EXPECT_EQ(line_for(second).value("event", ""), "commit_unattested");
  }
}

// --- Attaching from a terminal keeps what the hook recorded ------------------------------------------------

TEST_F(CommitProvenanceTest, AttachingAnAttestationKeepsTheAgentSessionAndTokens) {
  set_up_for("codex");
  codex_rollout(kCodexSession, root_, 603, 63);
  const std::string w = waived_commit("w.txt", "agent work", {{"CODEX_THREAD_ID", kCodexSession}});
  const Json captured = line_for(w);
  ASSERT_EQ(captured.value("agent", ""), "codex-cli");

  // From a plain terminal: an attestation for W, attached by hand.
  write_file(pending(), "staged_diff_hash: " + core::commit_diff_hash(root_, w).value() +
                            "\nagent_model: gpt-5\nsummary: the account of w\n");
  core::RunResult attach = core::run({TRELBO_BINARY, "attest", "add", "--commit", w}, {.cwd = root_});
  ASSERT_TRUE(attach.ok()) << attach.out << attach.err;

  const Json line = line_for(w);
  EXPECT_EQ(line.value("summary", ""), "the account of w");
  EXPECT_FALSE(line.contains("event"));
  for (const char* key : {"agent", "agent_provider", "agent_session_id", "telemetry", "developer"})
    EXPECT_EQ(line.value(key, Json()), captured.value(key, Json())) << key;
  const Json archived = core::yaml_load(read_file(paths::archived_attestation(root_, w)));
  EXPECT_EQ(archived.value("source", ""), "post_commit");
  EXPECT_EQ(archived.value("agent_session_id", ""), kCodexSession);
}

}  // namespace
}  // namespace trelbo::testing
