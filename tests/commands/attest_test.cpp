#include "commands/attest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/claude_fixture.hpp"
#include "core/hook_payload.hpp"
#include "core/attestation_fields.hpp"
#include "core/clock.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "agents/claude_code.hpp"
#include "agents/claude_fixture.hpp"
#include "core/yaml.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/hook_installer.hpp"
#include "services/sync_core.hpp"
#include "support/agent_payloads.hpp"
#include "support/build_paths.hpp"
#include "support/git_env.hpp"
#include "support/test_tree.hpp"

namespace {

namespace fs = std::filesystem;
using trelbo::core::Json;
using trelbo::core::RunOptions;
using trelbo::core::RunResult;
namespace services = trelbo::services;
namespace paths = trelbo::paths;

// A real repository under a private home, set up as `trelbo setup` leaves it for
// commits: a local configuration and the real pre-commit attestation check. (The
// post-commit script is left out: it hands over to `trelbo sync`, and these tests are
// about what the hook entry records on its own.)
class AttestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("trelbo-attest-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    trelbo::support::use_private_git(base_ / "home", base_);
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}).ok());
    ASSERT_TRUE(trelbo::core::atomic_write(paths::config_yaml(repo_), "project_id: 7\n"));
    ASSERT_TRUE(trelbo::core::atomic_write(repo_ / ".gitignore", ".trelbo/\n"));
    ASSERT_TRUE(trelbo::core::atomic_write(repo_ / "scripts" / "trelbo-attestation-check.sh",
                                           trelbo::hooks::attestation_pre_commit_script()));
    fs::permissions(repo_ / "scripts" / "trelbo-attestation-check.sh", fs::perms::owner_all);
    trelbo::services::install_hooks(repo_, {.pre_commit_command = std::string(trelbo::hooks::PRE_COMMIT_COMMAND)});
    write("README.md", "start\n");
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "start"}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
  }
  void TearDown() override { trelbo::support::remove_test_tree(base_); }

  RunOptions options(const std::map<std::string, std::string>& extra = {}) const {
    RunOptions run;
    run.cwd = repo_;
    // The pre-commit script finds trelbo on PATH, as after an installation.
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":/usr/bin:/bin";
    run.env["NO_COLOR"] = "1";
    run.env["TRELBO_API_KEY"] = std::nullopt;
    run.env["TRELBO_NO_VERIFY"] = std::nullopt;
    run.env["TRELBO_SKIP_ATTESTATION"] = std::nullopt;
    for (const auto& [name, value] : extra) run.env[name] = value;
    run.timeout = std::chrono::minutes(2);
    return run;
  }

  RunResult git(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return trelbo::core::run(argv, options(extra));
  }

  RunResult trelbo(const std::vector<std::string>& args, const std::string& input = "",
                   const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> argv = {TRELBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions run = options(extra);
    run.input = input;
    return trelbo::core::run(argv, run);
  }

  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(trelbo::core::atomic_write(repo_ / name, text));
  }

  std::string stage(const std::string& name, const std::string& text) {
    write(name, text);
    EXPECT_TRUE(git({"add", name}).ok());
    return trelbo::core::get_staged_diff_hash(repo_).value_or("<nothing staged>");
  }

  RunResult attest(const std::string& hash, std::vector<std::string> extra = {},
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"attest", "--staged-diff-hash", hash, "--model", "claude-opus-4-6",
                                     "--summary", "Adds the parser", "--task-type", "feature"};
    args.insert(args.end(), extra.begin(), extra.end());
    return trelbo(args, "", env);
  }

  // Gemini CLI's BeforeTool check of a shell call running `command` in the repository.
  RunResult gemini_check(const std::string& command) const {
    Json payload = trelbo::testing::agent_payload("gemini-cli.BeforeTool.run_shell_command.commit");
    payload["cwd"] = repo_.string();
    payload["tool_input"]["command"] = command;
    return trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"}, payload.dump());
  }

  // `git commit` as an agent's shell tool runs it; answers what it printed.
  RunResult commit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"commit"};
    argv.insert(argv.end(), args.begin(), args.end());
    return git(argv, env);
  }

  // Claude Code's PostToolUse payload for one shell call.
  Json payload(const std::string& command, const RunResult& result, Json extra = Json::object()) const {
    Json response = {{"stdout", result.out}, {"stderr", result.err}, {"interrupted", false}, {"isImage", false}};
    Json out = {{"session_id", "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a"},
                {"transcript_path", (base_ / "home" / ".claude" / "t.jsonl").string()},
                {"cwd", repo_.string()},
                {"permission_mode", "default"},
                {"hook_event_name", "PostToolUse"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", command}, {"description", "Commit"}}},
                {"tool_response", response},
                {"tool_use_id", "toolu_01"}};
    out.update(extra);
    return out;
  }

  RunResult hook(const Json& payload) { return hook_text(trelbo::core::dumps_default(payload)); }
  RunResult hook_text(const std::string& input) {
    return trelbo({"attest", "add", "--from-hook", "--agent", "claude-code", "--user"}, input);
  }

  std::string head() const { return services::resolve_full_sha(repo_, "HEAD").value_or("<no head>"); }
  std::optional<Json> logged(const std::string& sha) const {
    return services::logged_entry(paths::log_jsonl(repo_), sha);
  }
  bool pending_exists() const { return trelbo::core::exists(paths::commit_attestation(repo_)); }
  std::string pending_text() const { return trelbo::core::read_file(paths::commit_attestation(repo_)).value_or(""); }

  static std::string nudge_line(const std::string& sha, const std::string& extra = "") {
    std::string short_id = sha.substr(0, 7);
    return "{\"hookSpecificOutput\": {\"hookEventName\": \"PostToolUse\", \"additionalContext\": \"trelbo recorded "
           "commit " + short_id +
           " without an attestation. Attest it with `trelbo attest --commit " + short_id +
           " --model <model> --summary '<one-line impact>'`, then run `trelbo attest add --commit " + short_id +
           "` to attach it. Skip if this commit was intentionally unattested." + extra + "\"}}\n";
  }

  fs::path base_;
  fs::path repo_;
};

// --- trelbo attest -----------------------------------------------------------------------------

TEST_F(AttestTest, WritesThePendingFileInItsKeyOrder) {
  const std::string hash = stage("parser.py", "def parse():\n    return 1\n");
  RunResult result = trelbo({"attest", "--staged-diff-hash", hash, "--model", "claude-opus-4-6", "--summary",
                             "Parser \u2014 first cut", "--agent", "", "--provider", "anthropic", "--task-type",
                             "feature", "--provenance", R"({"type": "spec", "ref": "add-parser", "extra": [1]})",
                             "--rules", "{}", "--timestamp", "2025-01-15T10:30:00Z", "--arch-changes",
                             R"({"tech_stack": {"added": ["pyyaml"]}, "bogus": 1, "architecture": {"elements": []}})"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "  \u2713 Created .trelbo/.commit-attestation.yaml\n"
                        "  \u2139   Run 'git commit' \u2014 the pre-commit hook will verify the hash.\n");
  const std::string text = pending_text();
  EXPECT_EQ(text.rfind("---\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "---\n");
  EXPECT_NE(text.find("\\u2014"), std::string::npos) << text;
  const Json record = trelbo::core::yaml_load(trelbo::core::strip_yaml_delimiters(text));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "agent_provider",
                                            "provenance", "task_type", "changes", "summary"}));
  EXPECT_EQ(record["staged_diff_hash"], hash);
  EXPECT_EQ(record["timestamp"], "2025-01-15T10:30:00Z");
  EXPECT_EQ(record["summary"], "Parser \u2014 first cut");
  EXPECT_EQ(record["provenance"], trelbo::core::loads(R"({"type": "spec", "ref": "add-parser", "extra": [1]})"));
  // Primitives in the shared order, unknown names dropped, empty values kept.
  EXPECT_EQ(record["changes"].dump(), R"({"architecture":{"elements":[]},"tech_stack":{"added":["pyyaml"]}})");
}

TEST_F(AttestTest, TheMinimalRecordAndItsGeneratedTimestamp) {
  const std::string hash = stage("a.txt", "0123\n");
  ASSERT_EQ(trelbo({"attest", "--staged-diff-hash", hash, "--model", "m-1", "--summary", "s"}).exit_code, 0);
  const Json record = trelbo::core::yaml_load(trelbo::core::strip_yaml_delimiters(pending_text()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "summary"}));
  ASSERT_TRUE(record["timestamp"].is_string()) << pending_text();
  EXPECT_TRUE(trelbo::core::parse_iso8601(record["timestamp"].get<std::string>()).has_value());

  // A second run replaces the first record entirely.
  ASSERT_EQ(attest(hash, {"--agent-id", "bot-1"}).exit_code, 0);
  const Json second = trelbo::core::yaml_load(trelbo::core::strip_yaml_delimiters(pending_text()));
  EXPECT_EQ(second["agent_model"], "claude-opus-4-6");
  EXPECT_EQ(second["agent_id"], "bot-1");
}

TEST_F(AttestTest, RefusalsWriteNothing) {
  const std::string hash = stage("a.txt", "content\n");
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;  // a part of standard error
  };
  const std::vector<std::string> base = {"--model", "m", "--summary", "s"};
  auto with = [&](std::vector<std::string> extra, const std::string& given_hash) {
    std::vector<std::string> args = {"attest", "--staged-diff-hash", given_hash};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing given", {"attest"}, {}, "Missing required flags: --staged-diff-hash, --model, --summary"},
           {"no model", {"attest", "--staged-diff-hash", hash, "--summary", ""}, {}, "Missing required flags: --model"},
           {"letter case", with({}, upper), {}, "Diff hash mismatch \u2014 staged changes have changed"},
           {"bad rules", with({"--rules", "{nope"}, hash), {}, "Invalid --rules JSON: "},
           {"bad changes", with({"--arch-changes", "[1,"}, hash), {}, "Invalid --arch-changes JSON: "},
           {"provenance array", with({"--provenance", "[]"}, hash), {},
            "--provenance must be a JSON object, got: array"},
           {"provenance without type", with({"--provenance", "{}"}, hash), {},
            "provenance.type must be one of spec, ticket, bug-fix, ad-hoc, got: null"},
           {"no-verify keeps the provenance check", with({"--no-verify", "--provenance", R"({"type": "x"})"}, hash),
            {}, "got: \"x\""},
           {"no-verify keeps the hash check", {"attest", "--staged-diff-hash", "abc", "--model", "m", "--summary", "s",
                                               "--no-verify"},
            {}, "  Provided: abc..."},
           {"only 1 skips validation", with({"--summary", ""}, hash), {{"TRELBO_NO_VERIFY", "true"}}, "summary"},
           {"an unknown commit", {"attest", "--commit", "nope123", "--model", "m", "--summary", "s"}, {},
            "nope123: no such commit in this repo"},
           {"a commit and another patch's hash", with({"--commit", "HEAD"}, hash), {},
            "--staged-diff-hash is not the patch hash of commit"},
           {"a summary not in UTF-8", with({"--summary", "caf\xe9"}, hash), {}, "--summary is not valid UTF-8"},
           {"a model not in UTF-8", with({"--model", "\xff"}, hash), {}, "--model is not valid UTF-8"},
           {"a provenance not in UTF-8", with({"--provenance", "{\"type\": \"ad-hoc\", \"ref\": \"\xe9\"}"}, hash),
            {}, "--provenance is not valid UTF-8"},
           {"a commit still needs the model", {"attest", "--commit", "HEAD", "--summary", "s"}, {},
            "Missing required flags: --model"},
       }) {
    RunResult result = trelbo(c.args, "", c.env);
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.err), std::string::npos) << c.name << ": " << result.out << result.err;
    EXPECT_FALSE(pending_exists()) << c.name;
  }
  RunResult skipped = trelbo(with({"--summary", ""}, hash), "", {{"TRELBO_NO_VERIFY", "1"}});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
}

// A hash a refusal named that is no longer that of what is staged: the refusal says
// what differs, below the two hashes, from what the refused commit saw.
TEST_F(AttestTest, AHashMismatchSaysWhatDiffers) {
  struct Case {
    const char* name;
    const char* refused;  // a commit the check refuses, naming the hash attested next
    const char* then;     // steps before `trelbo attest`
    std::map<std::string, std::string> env;  // trelbo attest's
    std::string says;
    std::string given = {};   // the hash given instead of the refusal's
    const char* commit = "";  // --commit
  };
  const std::string alt = (base_ / "alt-index").string();
  const std::vector<Case> cases = {
      {"a change staged since", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a",
       "printf 'b\\n' > b.txt && git add b.txt", {},
       "  What is staged differs from what that hash was computed for in b.txt: git commit names the hash of what is "
       "staged now."},
      {"another index",
       "cp .git/index ../alt-index && printf 'a\\n' > a.txt && GIT_INDEX_FILE=../alt-index git add a.txt"
       " && GIT_INDEX_FILE=../alt-index git commit -q -m a",
       "printf 'o\\n' > o.txt && git add o.txt", {},
       "  That hash is of the index " + alt + "; this run reads " + (repo_ / ".git" / "index").string() +
           ": run trelbo attest with GIT_INDEX_FILE=" + alt + "."},
      {"the own index attested from another", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a",
       "cp .git/index ../alt-index && printf 'o\\n' > o.txt && GIT_INDEX_FILE=../alt-index git add o.txt",
       {{"GIT_INDEX_FILE", alt}}, "run trelbo attest without GIT_INDEX_FILE."},
      {"other settings files",
       "printf '[diff \"default\"]\\n\\tbinary = true\\n' > ../binary.gitconfig && printf 'a\\n' > a.txt"
       " && git add a.txt && GIT_CONFIG_GLOBAL=\"$PWD/../binary.gitconfig\" git commit -q -m a",
       "", {},
       "  The same files, but git read its settings from other files in the refused commit: GIT_CONFIG_GLOBAL was " +
           (repo_ / ".." / "binary.gitconfig").string() + " there, is unset here."},
      {"attributes changed since", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a",
       "printf 'a.txt -diff\\n' > .gitattributes", {},
       "  The same files: git's settings or attributes for the diff changed since the refused commit (a configuration "
       "file, a .gitattributes)."},
      {"a hash no refusal named", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a", "", {},
       "  The last commit refused here named ", std::string(64, '0')},
      {"no refusal at all", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a",
       "rm .trelbo/.attestation-refused", {},
       "  No commit refused here named that hash: attest the hash git commit names when it refuses the commit.",
       std::string(64, '0')},
      {"a commit of other changes", "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m a",
       "printf 'more\\n' >> a.txt && git add a.txt && git commit -q --no-verify -m a", {},
       "differs from what that hash was computed for in a.txt.", "", "HEAD"},
  };
  const std::string start = head();
  for (const Case& c : cases) {
    RunResult refused = trelbo::core::run({"bash", "-c", c.refused}, options());
    ASSERT_NE(refused.exit_code, 0) << c.name << ": " << refused.out << refused.err;
    const std::size_t at = refused.err.find("--staged-diff-hash ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << refused.err;
    std::string hash = refused.err.substr(at + 19, 64);
    if (*c.then) ASSERT_TRUE(trelbo::core::run({"bash", "-c", c.then}, options()).ok()) << c.name;
    if (!c.given.empty()) hash = c.given;
    std::vector<std::string> extra;
    if (*c.commit) extra = {"--commit", c.commit};
    RunResult mismatch = attest(hash, extra, c.env);
    EXPECT_EQ(mismatch.exit_code, 1) << c.name << ": " << mismatch.out << mismatch.err;
    const std::string said = mismatch.out + mismatch.err;
    EXPECT_NE(said.find("Diff hash mismatch"), std::string::npos) << c.name << ": " << said;
    // Below the two hashes.
    EXPECT_NE(said.find(c.says, said.find("  Provided: ")), std::string::npos) << c.name << ": " << said;
    const std::string reset =
        "git reset -q --hard " + start + " && git clean -fdq && rm -f .trelbo/.commit-attestation.yaml";
    ASSERT_TRUE(trelbo::core::run({"bash", "-c", reset}, options()).ok());
  }
}

TEST_F(AttestTest, ExampleAndSubcommandComeFirst) {
  RunResult example = trelbo({"attest", "--example", "--staged-diff-hash", "wrong"});
  EXPECT_EQ(example.exit_code, 0);
  EXPECT_EQ(example.out, trelbo::hooks::example_attestation() + "\n");
  EXPECT_FALSE(pending_exists());

  RunResult both = trelbo({"attest", "--example", "--model", "m", "add", "--commit", "HEAD", "--session", "s"});
  EXPECT_EQ(both.exit_code, 2) << both.out << both.err;
  EXPECT_EQ(both.out.find("Example attestation"), std::string::npos);
  EXPECT_NE(both.err.find("Missing required options: --task-type"), std::string::npos) << both.err;
}

// --- Real commits through the hook entry -----------------------------------------------------

TEST_F(AttestTest, AnAttestedCommitIsFiledWithItsAttestation) {
  const std::string hash = stage("parser.py", "x = 1\r\ny = 2\r\n\xff\xfe\n");
  ASSERT_EQ(attest(hash).exit_code, 0);
  RunResult made = commit({"-m", "Add the parser"});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  RunResult first = hook(payload("git add parser.py && git commit -m 'Add the parser'", made));
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "");
  std::optional<Json> line = logged(head());
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(line->contains("event")) << line->dump();
  EXPECT_EQ((*line)["summary"], "Adds the parser");
  EXPECT_FALSE(pending_exists());

  // A second run for the same HEAD records nothing and says nothing.
  RunResult again = hook(payload("git commit -m 'Add the parser'", made));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(AttestTest, AnUnattestedCommitIsRecordedAndTheAgentToldOnce) {
  stage("a.txt", "a\n");
  RunResult refused = commit({"-m", "no attestation"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("commit refused: no attestation"), std::string::npos) << refused.err;

  RunResult made = commit({"-m", "no attestation"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult told = hook(payload("git commit -m 'no attestation'", made));
  EXPECT_EQ(told.exit_code, 0);
  EXPECT_EQ(told.out, nudge_line(head()));
  std::optional<Json> line = logged(head());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)["event"], "commit_unattested");
  EXPECT_EQ((*line)["agent_session_id"], "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a");
  EXPECT_EQ(hook(payload("git commit -m 'no attestation'", made)).out, "");

  // The nudge's follow-up: attest the change afterwards and attach it.
  const std::string patch_hash = trelbo::core::commit_diff_hash(repo_, head()).value_or("");
  ASSERT_TRUE(trelbo::core::atomic_write(paths::commit_attestation(repo_),
                                         trelbo::commands::pending_attestation_text(
                                             {{"staged_diff_hash", patch_hash}, {"timestamp", "2025-01-15T10:30:00Z"},
                                              {"agent_model", "m"}, {"summary", "late"}})));
  RunResult attached = trelbo({"attest", "add", "--commit", head().substr(0, 9)});
  EXPECT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_EQ(attached.out, "  \u2713 Attached attestation to " + head().substr(0, 12) + "\n");
  EXPECT_EQ(attached.err, "");
  EXPECT_FALSE(logged(head())->contains("event"));
}

TEST_F(AttestTest, TheNudgesCommandsAttestAndAttachTheCommitItNamed) {
  stage("b.txt", "b\n");
  RunResult made = commit({"-m", "unattested"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult told = hook(payload("git commit -m 'unattested'", made));
  EXPECT_NE(told.out.find("`trelbo attest --commit " + head().substr(0, 7) + " --model <model>"), std::string::npos)
      << told.out;
  // Staged changes for the next commit do not stand in the way.
  stage("c.txt", "next\n");
  RunResult written = trelbo({"attest", "--commit", head().substr(0, 7), "--model", "m", "--summary", "late"});
  ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
  EXPECT_EQ(written.out, "  \u2713 Created .trelbo/.commit-attestation.yaml\n"
                         "  \u2139   Run 'trelbo attest add --commit " + head().substr(0, 7) +
                             "' to attach it to that commit.\n");
  const Json record = trelbo::core::yaml_load(trelbo::core::strip_yaml_delimiters(pending_text()));
  EXPECT_EQ(record["staged_diff_hash"], trelbo::core::commit_diff_hash(repo_, head()).value_or(""));
  RunResult attached = trelbo({"attest", "add", "--commit", head().substr(0, 7)});
  EXPECT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_EQ(attached.err, "");
  ASSERT_TRUE(logged(head()).has_value());
  EXPECT_FALSE(logged(head())->contains("event"));
  EXPECT_EQ((*logged(head()))["summary"], "late");
}

// Gemini CLI runs its shell with git's hooks switched off, so the check and the
// capture run from its own tool hooks, with the payloads it really sends.
TEST_F(AttestTest, GeminiCommitsAreCheckedBeforeAndCapturedAfterTheShellCall) {
  auto recorded = [&](const std::string& event, const std::string& command) {
    Json payload = trelbo::testing::agent_payload("gemini-cli." + event + ".run_shell_command.commit");
    payload["cwd"] = repo_.string();
    payload["tool_input"]["command"] = command;
    return payload;
  };
  auto check = [&](const Json& payload) {
    return trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"}, payload.dump());
  };
  // As `setup ensure` leaves it: the git hooks wired, no local configuration.
  fs::remove(paths::config_yaml(repo_));
  const std::string hash = stage("parser.py", "x = 1\n");
  struct Case {
    std::string command;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"git commit -m first", true},
      {"git commit --no-verify -m first", true},
      {"git -c core.hooksPath=/dev/null commit -n -m first", true},
      {"TRELBO_SKIP_ATTESTATION=1 git commit -m first", false},
      {"git status", false},
      {"git log --oneline", false},
  };
  for (const Case& c : cases) {
    const RunResult answer = check(recorded("BeforeTool", c.command));
    EXPECT_EQ(answer.exit_code, 0) << c.command;
    if (!c.refused) {
      EXPECT_EQ(answer.out, "") << c.command;
      continue;
    }
    const Json deny = Json::parse(answer.out);
    EXPECT_EQ(deny["decision"], "deny") << c.command;
    EXPECT_NE(deny["reason"].get<std::string>().find("commit refused: no attestation"), std::string::npos)
        << deny.dump();
    EXPECT_NE(deny["reason"].get<std::string>().find(hash), std::string::npos) << deny.dump();
  }
  // Attested: the check lets it through, and the capture files the commit.
  ASSERT_EQ(attest(hash).exit_code, 0);
  EXPECT_EQ(check(recorded("BeforeTool", "git commit -m first")).out, "");
  RunResult made = commit({"-m", "first"}, {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                            {"GIT_CONFIG_VALUE_0", ""}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Json after = recorded("AfterTool", "git commit -m first");
  after["tool_response"]["returnDisplay"] = made.out;
  after["tool_response"]["llmContent"] = "<untrusted_context>\nOutput: " + made.out + "\n</untrusted_context>";
  RunResult captured = trelbo({"attest", "add", "--from-hook", "--agent", "gemini-cli"}, after.dump());
  EXPECT_EQ(captured.exit_code, 0);
  EXPECT_EQ(captured.out, "");
  std::optional<Json> line = logged(head());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)["summary"], "Adds the parser");
  // Gemini CLI gives its hooks no variable that names it: the row and the payload do.
  EXPECT_EQ((*line)["agent"], "gemini-cli");
  EXPECT_EQ((*line)["agent_session_id"], after["session_id"]);
  // Gemini CLI gives its hooks no variable that names it: the row and the payload do.
  EXPECT_EQ((*line)["agent"], "gemini-cli");
  EXPECT_EQ((*line)["agent_session_id"], after["session_id"]);
  EXPECT_FALSE(pending_exists());

  // Unattested, the capture records it and tells Gemini CLI in its own shape.
  stage("b.txt", "b\n");
  made = commit({"-m", "second"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  after["tool_response"]["returnDisplay"] = made.out;
  captured = trelbo({"attest", "add", "--from-hook", "--agent", "gemini-cli"}, after.dump());
  const Json told = Json::parse(captured.out);
  EXPECT_EQ(told["hookSpecificOutput"]["hookEventName"], "AfterTool");
  EXPECT_EQ((*logged(head()))["agent"], "gemini-cli");
  EXPECT_EQ((*logged(head()))["agent_session_id"], after["session_id"]);

  // A quiet commit prints nothing, and Gemini CLI hands back an empty display: the
  // reflog alone credits it.
  stage("c.txt", "c\n");
  made = commit({"-q", "-m", "third"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  after["tool_input"]["command"] = "TRELBO_SKIP_ATTESTATION=1 git commit -q -m third";
  after["tool_response"]["returnDisplay"] = "";
  after["tool_response"]["llmContent"] = "<untrusted_context>\nOutput: (empty)\n</untrusted_context>";
  trelbo({"attest", "add", "--from-hook", "--agent", "gemini-cli"}, after.dump());
  ASSERT_TRUE(logged(head()).has_value());
  EXPECT_EQ((*logged(head()))["agent"], "gemini-cli");
}

// Gemini CLI's row before a shell call reads the line as the shell does: a commit is
// checked wherever the line runs one, and only there; the waiver counts only when the
// line hands it to the commit's environment.
TEST_F(AttestTest, GeminisCheckBeforeAShellCallJudgesTheCommitsTheLineRuns) {
  const std::string hash = stage("parser.py", "x = 1\n");
  struct Case {
    std::string command;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"git log -1 | grep commit", false},
      {"git diff --staged --stat && echo \"ready to commit\"", false},
      {"echo 'git commit -m first'", false},
      {"git commit --dry-run -m first", false},
      {"git commit --dry-r -m first", false},  // git reads the abbreviation
      {"git commit --help", false},
      {"git commit -h", false},
      {"git status && git commit -q -m first && echo done", true},
      {"git -C . commit -m first", true},
      {"git commit -m \"see TRELBO_SKIP_ATTESTATION=1\"", true},
      {"TRELBO_SKIP_ATTESTATION=1; git commit -m first", true},  // not exported: git never sees it
      {"TRELBO_SKIP_ATTESTATION=0 git commit -m first", true},
      {"TRELBO_SKIP_ATTESTATION=1 git commit -m first && git commit -m second", true},
      {"TRELBO_SKIP_ATTESTATION=1 git commit -m first", false},
      {"env TRELBO_SKIP_ATTESTATION=1 git commit -m first", false},
      {"export TRELBO_SKIP_ATTESTATION=1; git commit -m first && git commit -m second", false},
      {"git ci -m first", true},  // the repository's alias
      {"echo 'commit -m first' | xargs git", true},
      {"sh -c 'git commit -m first'", true},
      {"sh -c 'TRELBO_SKIP_ATTESTATION=1 git commit -m first'", false},
  };
  ASSERT_TRUE(git({"config", "alias.ci", "commit"}).ok());
  for (const Case& c : cases) {
    const RunResult answer = gemini_check(c.command);
    EXPECT_EQ(answer.exit_code, 0) << c.command;
    EXPECT_EQ(answer.err, "") << c.command;
    if (!c.refused) {
      EXPECT_EQ(answer.out, "") << c.command;
      continue;
    }
    const std::optional<Json> deny = trelbo::core::try_loads(answer.out);
    ASSERT_TRUE(deny && deny->is_object()) << c.command << ": " << answer.out;
    EXPECT_EQ((*deny)["decision"], "deny") << c.command;
    EXPECT_NE((*deny)["reason"].get<std::string>().find(hash), std::string::npos) << c.command;
  }
}

// A payload too large to read may run any commit: Gemini CLI's check refuses it.
TEST_F(AttestTest, GeminisCheckRefusesAPayloadTooLargeToRead) {
  stage("parser.py", "x = 1\n");
  const RunResult answer =
      gemini_check("git commit --no-verify -m '" + std::string(trelbo::core::MAX_HOOK_PAYLOAD_BYTES, 'a') + "'");
  EXPECT_EQ(answer.exit_code, 0);
  const std::optional<Json> deny = trelbo::core::try_loads(answer.out);
  ASSERT_TRUE(deny && deny->is_object()) << answer.out.substr(0, 300);
  EXPECT_EQ((*deny)["decision"], "deny");
  EXPECT_NE((*deny)["reason"].get<std::string>().find("larger than the"), std::string::npos) << *deny;
}

// A commit whose change the same line stages would be weighed on the index before
// the call: Gemini CLI's check refuses it, however the line stages (a git command
// before it, through shells and evals, or the commit's own `-a` or paths), and lets
// by a line whose commit takes the attested index as it stands.
TEST_F(AttestTest, GeminisCheckRefusesACommitWhoseChangeTheLineStages) {
  write("notes.txt", "unstaged\n");
  ASSERT_TRUE(git({"add", "notes.txt"}).ok());
  ASSERT_TRUE(commit({"-q", "-m", "notes"}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
  write("notes.txt", "changed, not staged\n");
  ASSERT_EQ(attest(stage("parser.py", "x = 1\n")).exit_code, 0);
  struct Case {
    std::string command;
    const char* staged_by;  // named in the refusal; null: let by
  };
  const std::vector<Case> cases = {
      {"git add -A && git commit -m x", "`git add -A`"},
      {"git commit -am x", "`-am`"},
      {"echo y > y && git add y && git commit -m y", "`git add y`"},
      {"git commit --all -m x", "`--all`"},
      {"git commit -m x notes.txt", "`notes.txt`"},
      {"git commit -m x -- notes.txt", "`notes.txt`"},
      {"git commit --only -m x", "`--only`"},
      {"git stage . ; git commit -q -m x", "`git stage .`"},
      {"git rm -q --cached notes.txt && git commit -m x", "`git rm -q --cached notes.txt`"},
      {"git restore --staged parser.py; git commit -m x", "`git restore --staged parser.py`"},
      {"git reset -q && git commit -m x", "`git reset -q`"},
      {"sh -c 'git add notes.txt && git commit -m x'", "`git add notes.txt`"},
      {"eval 'git add -u; git commit -m x'", "`git add -u`"},
      {"git -c alias.aa='add -A' aa && git commit -m x", "`git add -A`"},
      {"f() { git add -A; git commit -m \"$1\"; }; f x", "`git add -A`"},
      {"G=git; $G add -A && $G commit -m x", "`git add -A`"},
      {"git add -A && $(echo git) commit -m x", "`git add -A`"},
      {"git add -A && git $C -m x", "`git add -A`"},
      {"A=-a; git commit $A -m x", "`-a`"},
      // The attested index as it stands, a staging after the commit, a waived commit.
      {"git commit -m x", nullptr},
      {"git $C -m x", nullptr},
      {"git status && git commit -q -m x && git add notes.txt", nullptr},
      {"git add -A && TRELBO_SKIP_ATTESTATION=1 git commit -m x", nullptr},
      {"git add -A && git commit --dry-run -m x", nullptr},
      {"git add -A && git diff --staged", nullptr},
  };
  for (const Case& c : cases) {
    const RunResult answer = gemini_check(c.command);
    EXPECT_EQ(answer.exit_code, 0) << c.command;
    if (!c.staged_by) {
      EXPECT_EQ(answer.out, "") << c.command;
      continue;
    }
    const std::optional<Json> deny = trelbo::core::try_loads(answer.out);
    ASSERT_TRUE(deny && deny->is_object()) << c.command << ": " << answer.out;
    EXPECT_EQ((*deny)["decision"], "deny") << c.command;
    const std::string reason = (*deny)["reason"].get<std::string>();
    EXPECT_NE(reason.find(std::string("this line stages the change it commits (") + c.staged_by + ")"),
              std::string::npos)
        << c.command << "\n" << reason;
    EXPECT_NE(reason.find("Stage the change in one call"), std::string::npos) << reason;
  }
}

// Gemini CLI's check reads a line as Claude Code's gate does: one that changes a gate
// file (git's hooks or configuration, trelbo's own files) is refused, since it could
// switch the check off for the calls after it.
TEST_F(AttestTest, GeminisCheckRefusesALineThatChangesAGateFile) {
  struct Case {
    const char* command;
    const char* gate;  // named in the refusal; null: let by
  };
  const std::vector<Case> cases = {
      {"rm -f .git/hooks/pre-commit", ".git/hooks/pre-commit"},
      {"git config core.hooksPath /dev/null", ".git/config"},
      {"truncate -s 0 .trelbo/.platform/config.yaml", ".trelbo/.platform/config.yaml"},
      {"cat .git/config && ls .git/hooks", nullptr},
  };
  for (const Case& c : cases) {
    const RunResult answer = gemini_check(c.command);
    if (!c.gate) {
      EXPECT_EQ(answer.out, "") << c.command;
      continue;
    }
    const std::optional<Json> deny = trelbo::core::try_loads(answer.out);
    ASSERT_TRUE(deny && deny->is_object()) << c.command << ": " << answer.out;
    EXPECT_EQ((*deny)["decision"], "deny") << c.command;
    EXPECT_NE((*deny)["reason"].get<std::string>().find(std::string("this call changes ") + c.gate), std::string::npos)
        << *deny;
  }
}

// Gemini CLI's check decides after reading the payload: a line that spells git
// without the word, in the shell or in the JSON, is read as the commit it is.
TEST_F(AttestTest, GeminisCheckReadsLinesThatSpellGitWithoutTheWord) {
  stage("parser.py", "x = 1\n");
  Json payload = trelbo::testing::agent_payload("gemini-cli.BeforeTool.run_shell_command.commit");
  payload["cwd"] = repo_.string();
  for (const std::string& command : {std::string("g\\it c\\ommit -\\n -m x"), std::string("'gi't commit -m x")}) {
    payload["tool_input"]["command"] = command;
    const RunResult answer = trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"}, payload.dump());
    EXPECT_NE(answer.out.find("\"deny\""), std::string::npos) << command << ": " << answer.out;
  }
  payload["tool_input"]["command"] = "git commit -m x";
  std::string escaped = trelbo::core::dumps_default(payload);
  for (std::size_t at = escaped.find("git"); at != std::string::npos; at = escaped.find("git", at))
    escaped.replace(at, 1, "\\u0067");
  ASSERT_EQ(escaped.find("git"), std::string::npos);
  const RunResult answer = trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"}, escaped);
  EXPECT_NE(answer.out.find("\"deny\""), std::string::npos) << answer.out;
}

// The pre-commit check refuses a commit whose pending attestation it cannot use,
// with the reason: a link leading out of the repository names no attestation of it.
TEST_F(AttestTest, APendingAttestationBehindALinkLeadingOutsideIsRefused) {
  const std::string hash = stage("parser.py", "x = 1\n");
  ASSERT_EQ(attest(hash).exit_code, 0);
  const fs::path outside = base_ / "elsewhere.yaml";
  fs::copy_file(paths::commit_attestation(repo_), outside);
  fs::remove(paths::commit_attestation(repo_));
  fs::create_symlink(outside, repo_ / ".trelbo" / ".commit-attestation.yaml");
  const RunResult made = commit({"-m", "x"});
  EXPECT_NE(made.exit_code, 0) << made.out << made.err;
  EXPECT_NE(made.err.find("commit refused: the pending attestation cannot be used"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("leading outside the repository"), std::string::npos) << made.err;
}

// Each line runs for real in Gemini CLI's shell (git's hooks off), between its two
// rows: every commit the call made gets its line, each with its own event, however
// quietly or in whatever company it was made; nothing made before the call is taken.
TEST_F(AttestTest, GeminisCaptureRecordsEveryCommitTheShellCallMade) {
  const std::string session = "3af7b44c-841c-4317-b64e-c17a7efbfbfc";  // the payloads'
  const std::map<std::string, std::string> gemini_shell = {
      {"GIT_CONFIG_COUNT", "1"},   {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", ""},
      {"GEMINI_CLI", "1"},         {"GEMINI_SESSION_ID", session}};
  auto payload = [&](const std::string& event, const std::string& command, const std::string& output) {
    Json p = trelbo::testing::agent_payload("gemini-cli." + event + ".run_shell_command.commit");
    p["cwd"] = repo_.string();
    p["tool_input"]["command"] = command;
    if (event == "AfterTool") {
      p["tool_response"]["returnDisplay"] = output;
      p["tool_response"]["llmContent"] = "<untrusted_context>\nOutput: " + output + "\n</untrusted_context>";
    }
    return p;
  };
  ASSERT_TRUE(git({"config", "alias.ci", "commit"}).ok());
  // A commit made before the calls, by hand and with hooks off: never any call's.
  stage("before.txt", "before\n");
  ASSERT_TRUE(commit({"-q", "-m", "by hand"}, gemini_shell).ok());
  const std::string by_hand = head();
  // The second commit of the two attested ones: its change, staged on its own, hashes
  // the same on any base.
  const std::string second_hash = stage("second.txt", "second\n");
  ASSERT_TRUE(git({"reset", "-q", "second.txt"}).ok());

  struct Case {
    std::string setup;    // run before the call, outside it
    std::string command;  // the call
    std::vector<std::string> events;  // of the commits it made, oldest first ("" attested)
  };
  const std::string skip = "TRELBO_SKIP_ATTESTATION=1 ";
  const std::vector<Case> cases = {
      {"printf 'q\\n' > q.txt && git add q.txt", skip + "git commit -q -m quiet && echo done", {"attestation_skipped"}},
      {"printf 'a\\n' > a.txt && git add a.txt",
       skip + "git commit -q -m one && printf 'b\\n' > b.txt && git add b.txt && " + skip + "git commit -q -m two",
       {"attestation_skipped", "attestation_skipped"}},
      {"printf 'c\\n' > c.txt && git add c.txt",
       "export TRELBO_SKIP_ATTESTATION=1; git commit -m loud; printf 'd\\n' > d.txt; git add d.txt; git commit -qm x",
       {"attestation_skipped", "attestation_skipped"}},
      {"printf 'f\\n' > f.txt && git add f.txt", skip + "git ci -q -m aliased", {"attestation_skipped"}},
      {"printf 'g\\n' > g.txt && git add g.txt", "export " + skip + "&& echo '-q -m piped' | xargs git commit",
       {"attestation_skipped"}},
      // Nothing is staged when the check runs, and the line stages nothing: an empty
      // commit, let by and recorded unattested. (A line that stages what it commits is
      // refused before it runs.)
      {"true", "git commit -q --allow-empty -m unattested && echo done", {"commit_unattested"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(trelbo::core::run({"bash", "-c", c.setup}, options(gemini_shell)).exit_code == 0) << c.setup;
    const std::string before = head();
    EXPECT_EQ(trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"},
                     payload("BeforeTool", c.command, "").dump())
                  .out,
              "")
        << c.command;
    const RunResult ran = trelbo::core::run({"bash", "-c", c.command}, options(gemini_shell));
    ASSERT_EQ(ran.exit_code, 0) << c.command << ran.err;
    trelbo({"attest", "add", "--from-hook", "--agent", "gemini-cli"},
           payload("AfterTool", c.command, ran.out + ran.err).dump());
    const std::string made = git({"rev-list", "--reverse", before + "..HEAD"}).out;
    const std::vector<std::string> commits = trelbo::core::py_split(trelbo::core::py_strip(made), "\n");
    ASSERT_EQ(commits.size(), c.events.size()) << c.command;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      const std::optional<Json> line = logged(commits[i]);
      ASSERT_TRUE(line.has_value()) << c.command << " #" << i;
      EXPECT_EQ(line->value("event", ""), c.events[i]) << c.command << " #" << i;
      EXPECT_EQ((*line)["agent"], "gemini-cli") << c.command;
      EXPECT_EQ((*line)["agent_session_id"], session) << c.command;
    }
  }
  EXPECT_FALSE(logged(by_hand).has_value());

  // Two attested commits: the first attestation is there before the call, the second
  // is written inside it, after the first commit; its commit comes in the next call
  // (a line that stages and commits is refused).
  const std::string first_hash = stage("first.txt", "first\n");
  ASSERT_EQ(attest(first_hash).exit_code, 0);
  const std::string before = head();
  const std::vector<std::string> calls = {
      "git commit -q -m first && printf 'second\\n' > second.txt && git add second.txt && "
      "trelbo attest --staged-diff-hash " + second_hash + " --model m --summary 'The second'",
      "git commit -q -m second"};
  for (const std::string& call : calls) {
    EXPECT_EQ(trelbo({"attest", "check", "--from-hook", "--agent", "gemini-cli"}, payload("BeforeTool", call, "").dump())
                  .out,
              "")
        << call;
    const RunResult ran = trelbo::core::run({"bash", "-c", call}, options(gemini_shell));
    ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    trelbo({"attest", "add", "--from-hook", "--agent", "gemini-cli"}, payload("AfterTool", call, ran.out).dump());
  }
  const std::vector<std::string> commits =
      trelbo::core::py_split(trelbo::core::py_strip(git({"rev-list", "--reverse", before + "..HEAD"}).out), "\n");
  ASSERT_EQ(commits.size(), 2u);
  const std::vector<std::string> summaries = {"Adds the parser", "The second"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::optional<Json> line = logged(commits[i]);
    ASSERT_TRUE(line.has_value()) << i;
    EXPECT_FALSE(line->contains("event")) << line->dump();
    EXPECT_EQ((*line)["summary"], summaries[i]);
    EXPECT_EQ((*line)["agent"], "gemini-cli");
    EXPECT_EQ((*line)["agent_session_id"], session);
  }
  EXPECT_FALSE(pending_exists());
}

// Claude Code writes the assistant entry that issued a call only after the call has
// begun, so git's post-commit hook can file a commit's line without the tokens of the
// request that made it. The line says so, and the row Claude Code runs after the call
// completes it once the entry is in the transcript.
TEST_F(AttestTest, AClaudeLineFiledBeforeTheCommittingEntryIsCompletedAfterTheCall) {
  namespace t = trelbo::testing;
  const std::string session = "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a";  // the payload's
  const fs::path transcript = base_ / "home" / ".claude" / "projects" /
                              trelbo::agents::ClaudeCodeAdapter::project_key(fs::canonical(repo_).string()) /
                              (session + ".jsonl");
  auto response = [](int n, const Json& blocks) {
    t::AssistantLine line;
    line.message_id = "msg_" + std::to_string(n);
    line.request_id = "req_" + std::to_string(n);
    line.usage = t::usage_block(70, 0, 30, 20);
    line.content = blocks;
    return t::assistant(line);
  };
  const std::string commit_call = "TRELBO_SKIP_ATTESTATION=1 git commit -m parser";
  std::string lines = t::jsonl({t::cwd_line(fs::canonical(repo_).string()),
                                response(1, Json::array({t::tool_use("toolu_00", "Bash", {{"command", "ls"}})})),
                                t::tool_result("toolu_00", false), t::call_started("toolu_01", commit_call)});
  ASSERT_TRUE(trelbo::core::atomic_write(transcript, lines));

  stage("parser.py", "x = 1\n");
  const std::map<std::string, std::string> in_claude = {{"CLAUDECODE", "1"}, {"TRELBO_SKIP_ATTESTATION", "1"}};
  const RunResult made = commit({"-m", "parser"}, in_claude);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // What the post-commit script runs.
  ASSERT_EQ(trelbo({"sync", "--record-commit", "skipped"}, "", in_claude).exit_code, 0);
  std::optional<Json> line = logged(head());
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ((*line)["agent"], "claude-code") << line->dump();
  EXPECT_EQ((*line)["telemetry"]["completeness"], "partial") << line->dump();
  EXPECT_EQ((*line)["telemetry"]["tokens"]["input"], 100);
  const std::string log_before = trelbo::core::read_file(paths::log_jsonl(repo_)).value_or("");

  // The entry still not written: the line stays as it is.
  const Json after = payload(commit_call, made, {{"tool_use_id", "toolu_01"}});
  EXPECT_EQ(hook(after).exit_code, 0);
  EXPECT_EQ(trelbo::core::read_file(paths::log_jsonl(repo_)).value_or(""), log_before);

  // Written: the line is completed, everything else in it kept.
  lines += t::jsonl({response(2, Json::array({t::tool_use("toolu_01", "Bash", {{"command", commit_call}})}))});
  ASSERT_TRUE(trelbo::core::atomic_write(transcript, lines));
  const RunResult completed = hook(after);
  EXPECT_EQ(completed.exit_code, 0);
  EXPECT_EQ(completed.out, "");
  std::optional<Json> done = logged(head());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["telemetry"]["completeness"], "complete") << done->dump();
  EXPECT_EQ((*done)["telemetry"]["tokens"]["input"], 200);
  EXPECT_EQ((*done)["telemetry"]["api_call_count"], 2);
  EXPECT_EQ((*done)["telemetry"]["source"], (*line)["telemetry"]["source"]);
  EXPECT_EQ((*done)["telemetry"]["session_id"], (*line)["telemetry"]["session_id"]);
  Json rest = *done;
  Json rest_before = *line;
  rest.erase("telemetry");
  rest_before.erase("telemetry");
  EXPECT_EQ(rest, rest_before);

  // A complete line is never read again.
  const std::string log_done = trelbo::core::read_file(paths::log_jsonl(repo_)).value_or("");
  lines += t::jsonl({response(3, Json::array())});
  ASSERT_TRUE(trelbo::core::atomic_write(transcript, lines));
  EXPECT_EQ(hook(after).exit_code, 0);
  EXPECT_EQ(trelbo::core::read_file(paths::log_jsonl(repo_)).value_or(""), log_done);
}

TEST_F(AttestTest, AMismatchedAttestationWaitsForItsOwnCommit) {
  const std::string first_hash = stage("a.txt", "a\n");
  ASSERT_EQ(attest(first_hash).exit_code, 0);
  stage("b.txt", "b\n");
  RunResult refused = commit({"-m", "both"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("written for other changes"), std::string::npos) << refused.err;

  RunResult made = commit({"--no-verify", "-m", "both"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string before = pending_text();
  RunResult told = hook(payload("git commit --no-verify -m both", made));
  EXPECT_EQ(told.out, nudge_line(head()));
  EXPECT_EQ((*logged(head()))["event"], "commit_unattested");
  EXPECT_EQ(pending_text(), before) << "an attestation for other changes must not be filed under HEAD";

  // Attaching it by hand is refused: it would say the commit's change was attested.
  const std::string log_before = trelbo::core::read_file(paths::log_jsonl(repo_)).value_or("");
  RunResult attached = trelbo({"attest", "add", "--commit", head()});
  EXPECT_EQ(attached.exit_code, 1) << attached.err;
  EXPECT_NE(attached.err.find("The pending attestation was written for other changes"), std::string::npos)
      << attached.err;
  EXPECT_NE((attached.out + attached.err).find("trelbo attest --commit " + head().substr(0, 12)), std::string::npos)
      << attached.out << attached.err;
  EXPECT_EQ(attached.out.find("Attached"), std::string::npos) << attached.out;
  EXPECT_EQ(trelbo::core::read_file(paths::log_jsonl(repo_)).value_or(""), log_before);
  EXPECT_EQ(pending_text(), before);
}

TEST_F(AttestTest, MergeAndAmendCommits) {
  ASSERT_TRUE(git({"checkout", "-q", "-b", "side"}).ok());
  stage("README.md", "side\n");
  ASSERT_TRUE(commit({"-q", "-m", "side"}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
  ASSERT_TRUE(git({"checkout", "-q", "main"}).ok());
  stage("README.md", "main\n");
  ASSERT_TRUE(commit({"-q", "-m", "main"}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
  EXPECT_FALSE(git({"merge", "-q", "side"}).ok());  // a conflict
  stage("README.md", "merged\n");
  // An attestation for some other change stays pending across the merge commit.
  ASSERT_TRUE(trelbo::core::atomic_write(paths::commit_attestation(repo_),
                                         trelbo::commands::pending_attestation_text(
                                             {{"staged_diff_hash", std::string(64, 'a')}, {"agent_model", "m"},
                                              {"summary", "later"}})));
  // The resolution is written by hand: it needs an attestation, or the waiver.
  RunResult refused = commit({"--no-edit"});
  EXPECT_NE(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.err.find("what is staged in README.md is not what the merge"), std::string::npos) << refused.err;
  RunResult merged = commit({"--no-edit"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  RunResult told = hook(payload("git commit --no-edit", merged));
  EXPECT_EQ(told.out, nudge_line(head()));
  EXPECT_TRUE(pending_exists());

  const std::string merge_commit = head();
  RunResult amended = commit({"--amend", "-m", "Merge side, reworded"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(amended.exit_code, 0) << amended.err;
  ASSERT_NE(head(), merge_commit);
  EXPECT_EQ(hook(payload("git commit --amend -m 'Merge side, reworded'", amended)).out, nudge_line(head()));
  EXPECT_TRUE(logged(merge_commit).has_value());
  EXPECT_TRUE(logged(head()).has_value());
}

TEST_F(AttestTest, OnlyTheCallThatMadeTheCommitIsCredited) {
  stage("a.txt", "a\n");
  RunResult made = commit({"-m", "by a person"}, {{"TRELBO_SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(made.exit_code, 0);
  const RunResult status = git({"status"});
  RunResult listed = git({"log", "--grep", "commit", "--format=%s"});
  RunResult echoed = {.started = true, .exit_code = 0, .out = "git commit\n"};
  RunResult dry = git({"commit", "--dry-run", "-m", "x"});
  struct Case {
    std::string name;
    Json payload;
  };
  Json failed = payload("git commit -m x", made);
  failed["tool_response"]["exit_code"] = 1;
  Json interrupted = payload("git commit -m x", made);
  interrupted["tool_response"]["interrupted"] = true;
  for (const auto& c : std::vector<Case>{
           {"echo", payload("echo \"git commit\"", echoed)},
           {"dry run", payload("git commit --dry-run -m x", dry)},
           {"log grep without the hash", payload("git log --grep commit --format=%s", listed)},
           {"status", payload("git status # then commit", status)},
           {"lower-case tool", payload("git commit -m x", made, {{"tool_name", "bash"}})},
           {"failed call", failed},
           {"interrupted call", interrupted},
           {"git inside a word", payload("legit commit", made)},
           {"upper case", payload("GIT COMMIT", made)},
           {"next line", payload("git status\ncommit", made)},
           {"elsewhere", payload("git commit -m x", made, {{"cwd", base_.string()}})},
       }) {
    RunResult result = hook(c.payload);
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_FALSE(logged(head()).has_value()) << c.name;
  }
  // The call whose output names the commit is credited, however it was written.
  EXPECT_EQ(hook(payload("cd repo && git -C . commit -m 'by a person'", made)).out, nudge_line(head()));
}

TEST_F(AttestTest, StaleAndFutureCommitsAreLeftToTheOtherTriggers) {
  for (const std::string& date : {"@1000000000 +0000", "@4102444800 +0000"}) {
    stage("a.txt", date);
    RunResult made = commit({"-m", "dated"}, {{"TRELBO_SKIP_ATTESTATION", "1"}, {"GIT_COMMITTER_DATE", date}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(hook(payload("git commit -m dated", made)).out, "") << date;
    EXPECT_FALSE(logged(head()).has_value()) << date;
  }
}

TEST_F(AttestTest, BadInputEndsQuietly) {
  stage("a.txt", "a\n");
  ASSERT_TRUE(commit({"-m", "x"}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
  std::string huge = "{\"tool_name\": \"Bash\", \"tool_input\": {\"command\": \"git commit\"}, \"pad\": \"" +
                     std::string(17 * 1024 * 1024, 'x') + "\"}";
  for (const std::string& input : {std::string(), std::string("not json commit"), std::string("[\"commit\"]"),
                                   std::string("{\"tool_name\": \"Bash\", \"tool_input\": \"git commit\"}"),
                                   std::string("{\"tool_name\": \"Bash\", \"tool_input\": {\"command\": 5}}"), huge}) {
    RunResult result = hook_text(input);
    EXPECT_EQ(result.exit_code, 0) << input.substr(0, 60);
    EXPECT_EQ(result.out, "") << input.substr(0, 60);
  }
  EXPECT_FALSE(logged(head()).has_value());
}

TEST_F(AttestTest, AnUnreadablePendingFileIsKeptAsideNotFiledEmpty) {
  struct Case {
    std::string name;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"torn", "---\nstaged_diff_hash: \"e3b0c44298fc1c14\nsummary: [half"},
           {"code tag", "---\nstaged_diff_hash: !!python/object/apply:os.system [\"touch pwned\"]\n---\n"},
           {"alias bomb", "---\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                          "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                          "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                          "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n---\n"},
       }) {
    stage("a.txt", c.name);
    ASSERT_TRUE(trelbo::core::atomic_write(paths::commit_attestation(repo_), c.text));
    RunResult made = commit({"--no-verify", "-m", c.name});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    RunResult told = hook(payload("git commit --no-verify -m x", made));
    EXPECT_EQ(told.exit_code, 0) << c.name;
    EXPECT_EQ(told.out, nudge_line(head(), " The pending attestation that was there could not be read; it was moved "
                                           "aside in .trelbo/, not used."))
        << c.name;
    EXPECT_EQ((*logged(head()))["event"], "commit_unattested") << c.name;
    EXPECT_FALSE(pending_exists()) << c.name;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(repo_ / ".trelbo")) {
      if (trelbo::core::starts_with(entry.path().filename().string(), ".commit-attestation.yaml.rejected-") &&
          trelbo::core::read_file(entry.path()) == c.text) {
        kept = true;
      }
    }
    EXPECT_TRUE(kept) << c.name;
    EXPECT_FALSE(fs::exists(repo_ / "pwned"));
  }
}

// --- attest add ------------------------------------------------------------------------------------

// An attested commit keeps its attestation, however it got it and however its name
// reached the command (a notice's short sha long after): attaching another to it,
// or writing one for it, is refused and changes nothing.
TEST_F(AttestTest, AnAttestedCommitsAttestationIsNeverReplaced) {
  struct Case {
    std::string name;
    bool attached_later;  // attested after the commit, through the nudge's two commands
  };
  for (const Case& c : std::vector<Case>{{"attested at commit time", false}, {"attached after the commit", true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = c.name.substr(0, 8) + ".txt";
    const std::string hash = stage(file, c.name + "\n");
    if (!c.attached_later) ASSERT_EQ(attest(hash).exit_code, 0);
    RunResult made = commit({"-m", c.name}, {{"TRELBO_SKIP_ATTESTATION", c.attached_later ? "1" : "0"}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    hook(payload("git commit -m '" + c.name + "'", made));
    const std::string attested = head();
    if (c.attached_later) {
      ASSERT_EQ(trelbo({"attest", "--commit", attested.substr(0, 7), "--model", "m", "--summary", "Adds the parser"})
                    .exit_code,
                0);
      ASSERT_EQ(trelbo({"attest", "add", "--commit", attested.substr(0, 7)}).exit_code, 0);
    }
    ASSERT_TRUE(logged(attested).has_value());
    ASSERT_FALSE(logged(attested)->contains("event")) << logged(attested)->dump();
    const std::string line_before = logged(attested)->dump();
    const std::string archive_before =
        trelbo::core::read_file(paths::archived_attestation(repo_, attested)).value_or("");

    // The next change, attested and still staged.
    ASSERT_EQ(trelbo({"attest", "--staged-diff-hash", stage("next.txt", c.name + " next\n"), "--model", "m",
                      "--summary", "The next change"})
                  .exit_code,
              0);
    const std::string pending_before = pending_text();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"attest", "add", "--commit", attested.substr(0, 7)},
          std::vector<std::string>{"attest", "--commit", attested, "--model", "m", "--summary", "again"}}) {
      RunResult refused = trelbo(args);
      EXPECT_EQ(refused.exit_code, 1) << args[1] << refused.out << refused.err;
      EXPECT_NE(refused.err.find("Commit " + attested.substr(0, 12) + " is attested already (\u201cAdds the parser"
                                 "\u201d): an attestation is never replaced by another."),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(refused.out.find("Attached"), std::string::npos) << refused.out;
      EXPECT_EQ(pending_text(), pending_before);
      EXPECT_EQ(logged(attested)->dump(), line_before);
      EXPECT_EQ(trelbo::core::read_file(paths::archived_attestation(repo_, attested)).value_or(""), archive_before);
    }
    ASSERT_TRUE(git({"reset", "-q", "--hard"}).ok());
    fs::remove(paths::commit_attestation(repo_));
  }
}

TEST_F(AttestTest, AddUsageAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool with_pending;
    int exit_code;
    std::string printed;  // a part of what was printed
  };
  for (const auto& c : std::vector<Case>{
           {"commit alone", {"--commit", "HEAD"}, false, 1,
            "Nothing to attach to HEAD: there is no pending attestation (.trelbo/.commit-attestation.yaml)"},
           {"session beats pending", {"--commit", "HEAD", "--session", "s"}, true, 2,
            "Missing required options: --task-type"},
           {"task type beats pending", {"--commit", "HEAD", "--task-type", "docs"}, true, 2,
            "Missing required options: --session"},
           {"empty commit is no attach", {"--commit", ""}, true, 2, "Missing required options: --session, --task-type"},
           {"agent without hook", {"--commit", "HEAD", "--session", "s", "--task-type", "docs", "--agent", "claude-code"},
            false, 2, "--agent is only for hook rows (with --from-hook)"},
           {"task type outside the list", {"--commit", "HEAD", "--session", "s", "--task-type", "Docs"}, false, 2,
            "Invalid value for '--task-type'"},
           {"unknown commit", {"--commit", "nope123", "--session", "s", "--task-type", "docs"}, false, 1,
            "nope123: no such commit in this repo"},
           {"unknown session", {"--commit", "HEAD", "--session", "s-404", "--task-type", "docs", "--user"}, false, 1,
            "HEAD: no agent transcript found for session s-404"},
           {"attach an unknown commit", {"--commit", "nope123"}, true, 1, "nope123: no such commit in this repo"},
           {"a session not in UTF-8", {"--commit", "HEAD", "--session", "s\xe9", "--task-type", "docs"}, false, 1,
            "--session is not valid UTF-8"},
       }) {
    const std::string pending = "---\nstaged_diff_hash: \"" + std::string(64, 'b') + "\"\nsummary: x\n---\n";
    if (c.with_pending) {
      ASSERT_TRUE(trelbo::core::atomic_write(paths::commit_attestation(repo_), pending));
    } else {
      fs::remove(paths::commit_attestation(repo_));
    }
    std::vector<std::string> args = {"attest", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = trelbo(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.printed), std::string::npos) << c.name << ": " << result.out
                                                                             << result.err;
    if (c.with_pending) EXPECT_EQ(pending_text(), pending) << c.name;
  }
}

// A backfill from a Claude Code transcript says what the transcript could tell: the
// tokens, only the model, or nothing at all.
TEST_F(AttestTest, ABackfillSaysWhatTheTranscriptHeld) {
  using trelbo::testing::AssistantLine;
  const Json bash = Json::array({trelbo::testing::tool_use("b", "Bash", {{"command", "git status"}})});
  struct Case {
    std::string name;
    AssistantLine line;
    int exit_code;
    std::string printed;  // after the short SHA; empty: a refusal naming the session
    Json model;           // the model the record's telemetry names
  };
  const std::vector<Case> cases = {
      {"tokens", {.content = bash, .usage = trelbo::testing::usage_block(10, 0, 0, 5)}, 0, " (docs)\n",
       "claude-sonnet-4-5-20250929"},
      {"a model without usage", {.content = bash}, 0, " (docs) \u2014 no token counts in that transcript\n",
       "claude-sonnet-4-5-20250929"},
      {"neither", {.content = bash, .model = ""}, 1, "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string id = trelbo::testing::session_uuid(40 + n);
    const fs::path transcript = base_ / "home" / ".claude" / "projects" /
                                trelbo::agents::ClaudeCodeAdapter::project_key(repo_.string()) / (id + ".jsonl");
    fs::create_directories(transcript.parent_path());
    ASSERT_TRUE(trelbo::core::atomic_write(
        transcript, trelbo::testing::jsonl({trelbo::testing::cwd_line(repo_.string()), trelbo::testing::assistant(c.line)})));
    write("notes.md", c.name + "\n");
    ASSERT_TRUE(git({"add", "notes.md"}).ok());
    ASSERT_TRUE(commit({"-q", "-m", c.name}, {{"TRELBO_SKIP_ATTESTATION", "1"}}).ok());
    const std::string sha = head();

    const RunResult result = trelbo({"attest", "add", "--commit", "HEAD", "--session", id, "--task-type", "docs"});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.out << result.err;
    const std::string printed = result.out + result.err;
    if (c.printed.empty()) {
      EXPECT_NE(printed.find("HEAD: no agent transcript found for session " + id), std::string::npos)
          << c.name << ": " << printed;
      EXPECT_FALSE(logged(sha)) << c.name;
      continue;
    }
    EXPECT_NE(printed.find("Recorded " + sha.substr(0, 12) + c.printed), std::string::npos) << c.name << ": " << printed;
    const std::optional<Json> line = logged(sha);
    ASSERT_TRUE(line) << c.name;
    const Json telemetry = line->value("telemetry", Json::object());
    EXPECT_EQ(telemetry.value("model", Json()), c.model) << c.name << ": " << line->dump();
    EXPECT_EQ(telemetry.contains("tokens"), !c.line.usage.is_null()) << c.name << ": " << line->dump();
  }
}

// --- The repository-root walk ----------------------------------------------------------------------

TEST_F(AttestTest, RepositoryRootWalk) {
  fs::create_directories(repo_ / "src" / "deep");
  EXPECT_EQ(trelbo::commands::repo_root_for(repo_ / "src" / "deep"), repo_);
  EXPECT_EQ(trelbo::commands::repo_root_for(repo_), repo_);
  EXPECT_EQ(trelbo::commands::repo_root_for(base_ / "home"), std::nullopt);
  // A linked working tree has a `.git` file.
  ASSERT_TRUE(git({"worktree", "add", "-q", (base_ / "linked").string()}).ok());
  EXPECT_EQ(trelbo::commands::repo_root_for(base_ / "linked"), base_ / "linked");
  // A dangling link named .git does not count.
  fs::create_directories(base_ / "odd" / "inner");
  fs::create_symlink(base_ / "missing", base_ / "odd" / ".git");
  EXPECT_EQ(trelbo::commands::repo_root_for(base_ / "odd" / "inner"), std::nullopt);
}

}  // namespace
