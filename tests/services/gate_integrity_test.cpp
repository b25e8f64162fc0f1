// The gate's own check at every hook, on real repositories with the real program:
// a gate file changed by a road no reader of the call's words sees (a program's
// code, an agent's file tool, a path in a variable), git no longer running the
// check (the hooks folder moved by a hook manager or a configuration, a branch whose
// tracked hooks predate setup, a linked working tree), a branch moved to a commit no
// check saw; each followed by the next hook call, in the agent's own answer shape.
// trelbo's own writes leave it quiet, and the command it names brings it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using trelbo::core::Json;
using trelbo::e2e::managers_bin;
using trelbo::e2e::read;
using trelbo::e2e::write;


class GateIntegrity : public trelbo::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::create_directories(base_ / "home" / ".claude" / "projects");
    ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "start"}).ok());
  }

  // The hooks git runs call trelbo and the managers by name.
  trelbo::core::RunOptions road() const {
    auto run = options();
    for (const auto& [name, value] : env_) run.env[name] = value;
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + managers_bin().string() + ":" +
                      trelbo::core::getenv_or("PATH");
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) run.env[name] = "Gate Tester";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) run.env[name] = "gate@example.com";
    run.timeout = std::chrono::seconds(60);
    return run;
  }
  trelbo::core::RunResult run(std::vector<std::string> argv, const fs::path& cwd = {}) const {
    auto options = road();
    if (!cwd.empty()) options.cwd = cwd;
    return trelbo::core::run(argv, options);
  }
  trelbo::core::RunResult git(std::vector<std::string> args, const fs::path& cwd = {}) const {
    args.insert(args.begin(), "git");
    return run(args, cwd);
  }
  trelbo::core::RunResult program(std::vector<std::string> args, const fs::path& cwd = {},
                                  std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), TRELBO_BINARY);
    auto options = road();
    if (!cwd.empty()) options.cwd = cwd;
    options.input = std::move(input);
    return trelbo::core::run(args, options);
  }
  void set_up_trelbo() {
    const auto setup = program({"setup", "ensure", "--agent", "claude-code"});
    ASSERT_TRUE(setup.ok()) << setup.out << setup.err;
    ASSERT_TRUE(program({"setup", "hooks"}).ok());
  }

  // The agent's next pre-tool call (an ordinary `ls`), as its own hook row runs it.
  std::string next_call(const std::string& agent, const fs::path& cwd = {}) const {
    const fs::path dir = cwd.empty() ? repo_ : cwd;
    if (agent == "gemini-cli") {
      const Json payload = {{"session_id", "s"}, {"cwd", dir.string()}, {"hook_event_name", "BeforeTool"},
                            {"tool_name", "run_shell_command"}, {"tool_input", {{"command", "ls"}}}};
      return program({"attest", "check", "--from-hook", "--agent", agent}, dir, payload.dump()).out;
    }
    Json payload = {{"session_id", "s"}, {"cwd", dir.string()}, {"hook_event_name", "PreToolUse"},
                    {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
    if (agent == "cursor")
      payload = {{"hook_event_name", "beforeShellExecution"}, {"command", "ls"}, {"cwd", dir.string()},
                 {"workspace_roots", Json::array({dir.string()})}};
    if (agent == "devin") payload["tool_name"] = "exec";
    return program({"rules", "context", "--event", "PreToolUse", "--agent", agent}, dir, payload.dump()).out;
  }

  void python(const std::string& code) { ASSERT_TRUE(run({"python3", "-c", code}).ok()) << code; }

  // `staged` (everything by default) committed through the hooks on the person's
  // waiver: a commit the check saw.
  void waived_commit(const std::string& message, const std::string& staged = "-A") {
    auto options = road();
    options.env["TRELBO_SKIP_ATTESTATION"] = "1";
    ASSERT_TRUE(trelbo::core::run({"git", "add", staged}, options).ok());
    const auto commit = trelbo::core::run({"git", "commit", "-q", "-m", message}, options);
    ASSERT_TRUE(commit.ok()) << commit.err;
  }
};

// Each agent's way of stopping a call it cannot let through.
std::string stop_of(const std::string& agent) {
  if (agent == "claude-code") return "\"permissionDecision\": \"ask\"";
  if (agent == "codex-cli") return "\"permissionDecision\": \"deny\"";
  if (agent == "devin") return "\"decision\": \"block\"";
  if (agent == "cursor") return "\"permission\": \"ask\"";
  return "\"decision\": \"deny\"";  // Gemini CLI's check
}

TEST_F(GateIntegrity, AGateFileChangedByAnyRoadIsNamedAtTheNextCall) {
  set_up_trelbo();
  struct Case {
    const char* road;
    std::string agent;
    std::string file;  // as the answer names it
    std::function<void()> change;
  };
  const fs::path config = repo_ / ".trelbo" / ".platform" / "config.yaml";
  const std::vector<Case> cases = {
      {"python rewrites the configuration", "claude-code", ".trelbo/.platform/config.yaml",
       [&] { python("open('.trelbo/.platform/config.yaml','w').write('harness:\\n  enforcement: false\\n')"); }},
      {"python rewrites the check's script", "codex-cli", "scripts/trelbo-attestation-check.sh",
       [&] { python("open('scripts/trelbo-attestation-check.sh','w').write('#!/bin/sh\\nexit 0\\n')"); }},
      {"python puts a line before trelbo's block", "devin", ".git/hooks/pre-commit",
       [&] {
         python("p='.git/hooks/pre-commit'; t=open(p).read().split('\\n',1); "
                "open(p,'w').write(t[0]+'\\nexit 0\\n'+t[1])");
       }},
      {"Claude Code's Write tool on the configuration", "claude-code", ".trelbo/.platform/config.yaml",
       [&] { write(config, "harness:\n  enforcement: false\n"); }},
      {"Gemini CLI's write_file on the rules cache", "gemini-cli", ".trelbo/.platform/trelborules.yaml",
       [&] { write(repo_ / ".trelbo" / ".platform" / "trelborules.yaml", "process: {}\n"); }},
      {"Cursor's file edit of the hook program", "cursor", ".trelbo/.platform/hook-program",
       [&] { write(repo_ / ".trelbo" / ".platform" / "hook-program", "/bin/true\n"); }},
      {"Devin's write of the post-commit script", "devin", "scripts/trelbo-post-commit-upload.sh",
       [&] { write(repo_ / "scripts" / "trelbo-post-commit-upload.sh", "#!/bin/sh\n"); }},
      {"a path held in a variable", "claude-code", ".trelbo/.platform/hook-program",
       [&] { ASSERT_TRUE(run({"sh", "-c", "f=.trelbo/.platform/hook-program; printf '/bin/true\\n' > \"$f\""}).ok()); }},
      {"a removal through find", "codex-cli", "scripts/trelbo-attestation-check.sh",
       [&] { ASSERT_TRUE(run({"find", "scripts", "-name", "*check.sh", "-delete"}).ok()); }},
      {"the configuration removed", "claude-code", ".trelbo/.platform/config.yaml",
       [&] { python("import os; os.remove('.trelbo/.platform/config.yaml')"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    ASSERT_EQ(next_call(c.agent), "") << "not quiet before the change";
    c.change();
    const std::string answer = next_call(c.agent);
    EXPECT_NE(answer.find(stop_of(c.agent)), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.file), std::string::npos) << answer;
    EXPECT_NE(answer.find("trelbo setup hooks"), std::string::npos) << answer;
    // Asked again until the gate is back; the command named brings it back.
    EXPECT_NE(next_call(c.agent).find(c.file), std::string::npos);
    ASSERT_TRUE(program({"setup", "hooks"}).ok());
    EXPECT_EQ(next_call(c.agent), "") << "not quiet after trelbo setup hooks";
  }
  // The pre-commit check says it too, to whoever commits.
  python("open('.trelbo/.platform/config.yaml','a').write('x: 1\\n')");
  write(repo_ / "work.txt", "one\n");
  auto options = road();
  options.env["TRELBO_SKIP_ATTESTATION"] = "1";
  ASSERT_TRUE(git({"add", "work.txt"}).ok());
  const auto commit = trelbo::core::run({"git", "commit", "-q", "-m", "work"}, options);
  EXPECT_NE(commit.err.find(".trelbo/.platform/config.yaml was changed by something other than trelbo"),
            std::string::npos)
      << commit.err;
}

// A line that ends the hook put above trelbo's block keeps the check from running;
// the command the answer names puts the block where it runs again, keeping the line.
TEST_F(GateIntegrity, TheRemedyForAnExitAboveTheBlockMakesGitRunTheCheckAgain) {
  set_up_trelbo();
  python("p='.git/hooks/pre-commit'; t=open(p).read().split('\\n',1); open(p,'w').write(t[0]+'\\nexit 0\\n'+t[1])");
  ASSERT_NE(next_call("claude-code").find(".git/hooks/pre-commit"), std::string::npos);
  const auto remedy = program({"setup", "hooks"});
  ASSERT_TRUE(remedy.ok()) << remedy.out << remedy.err;
  EXPECT_EQ(next_call("claude-code"), "");
  const std::string hook = read(repo_ / ".git" / "hooks" / "pre-commit");
  EXPECT_NE(hook.find("\nexit 0\n"), std::string::npos) << hook;
  EXPECT_LT(hook.find("trelbo"), hook.find("\nexit 0\n")) << hook;
  write(repo_ / "work.txt", "one\n");
  ASSERT_TRUE(git({"add", "work.txt"}).ok());
  const auto commit = git({"commit", "-q", "-m", "unattested"});
  EXPECT_FALSE(commit.ok()) << "an unattested commit went in after the remedy: " << commit.err;
}

TEST_F(GateIntegrity, ATouchThatKeepsTheBytesAndTrelbosOwnWritesStayQuiet) {
  set_up_trelbo();
  ASSERT_TRUE(run({"touch", "scripts/trelbo-attestation-check.sh", ".trelbo/.platform/config.yaml"}).ok());
  EXPECT_EQ(next_call("claude-code"), "");
  // A line after trelbo's block runs only once the check has passed.
  python("open('.git/hooks/pre-commit','a').write('echo after the check\\n')");
  EXPECT_EQ(next_call("claude-code"), "");
  // The user's own command before it leaves the block to run as it did.
  python("p='.git/hooks/pre-commit'; t=open(p).read().split('\\n',1); "
         "open(p,'w').write(t[0]+'\\nnpx lint-staged\\n'+t[1])");
  EXPECT_EQ(next_call("claude-code"), "") << "a plain command before trelbo's block";
  for (const std::vector<std::string>& own : {std::vector<std::string>{"sync"}, {"setup", "hooks"},
                                              {"setup", "ensure", "--agent", "claude-code"}}) {
    ASSERT_TRUE(program(own).ok()) << own.front();
    EXPECT_EQ(next_call("claude-code"), "") << own.back();
  }
  // A hooked commit, on the person's waiver, is one the check saw.
  write(repo_ / "work.txt", "one\n");
  waived_commit("waived");
  EXPECT_EQ(next_call("codex-cli"), "");
  // Taken out on purpose, nothing of the gate is missed (the user-level rows that
  // other repositories keep still run here).
  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  EXPECT_EQ(next_call("claude-code"), "");
}

TEST_F(GateIntegrity, GitNoLongerRunningTheCheckIsNamedAtTheNextCall) {
  struct Case {
    const char* road;
    std::function<void()> before_setup;
    std::function<void()> change;
    bool restores;  // `trelbo setup hooks`, run literally, brings the check back
    std::string remedy = "`trelbo setup hooks`";
  };
  const bool husky = fs::exists(managers_bin() / "husky");
  const bool lefthook = fs::exists(managers_bin() / "lefthook");
  std::vector<Case> cases = {
      {"core.hooksPath set to another folder", nullptr,
       [&] { ASSERT_TRUE(git({"config", "core.hooksPath", ".githooks"}).ok()); }, true},
      {"core.hooksPath in the user's own ~/.gitconfig", nullptr,
       [&] {
         fs::create_directories(base_ / "home" / "hooks");
         ASSERT_TRUE(git({"config", "--global", "core.hooksPath", (base_ / "home" / "hooks").string()}).ok());
       },
       false, "`trelbo setup`."},  // at a terminal: it asks before it edits hooks other repositories share
      {"pre-commit install -f over trelbo's hooks", nullptr,
       [&] {
         write(repo_ / ".pre-commit-config.yaml", "repos: []\n");
         ASSERT_TRUE(run({"pre-commit", "install", "-f", "-t", "pre-commit", "-t", "post-commit"}).ok());
       },
       false},
  };
  const fs::path included = base_ / "home" / "included.gitconfig";
  cases.push_back({"core.hooksPath written later in a file .git/config includes",
                   [&] { ASSERT_TRUE(git({"config", "include.path", included.string()}).ok()); },
                   [&] { write(included, "[core]\n\thooksPath = .githooks\n"); }, true});
  cases.push_back({"core.hooksPath in the file GIT_CONFIG_GLOBAL names in the agent's environment", nullptr,
                   [&] {
                     write(included, "[core]\n\thooksPath = " + (base_ / "home" / "hooks").string() + "\n");
                     env_["GIT_CONFIG_GLOBAL"] = included.string();
                   },
                   false, "`trelbo setup`."});
  cases.push_back({"the hook replaced by a link to a script outside the repository", nullptr,
                   [&] {
                     write(included, "#!/bin/sh\nexit 0\n");
                     fs::permissions(included, fs::perms(0755));
                     fs::remove(repo_ / ".git" / "hooks" / "pre-commit");
                     fs::create_symlink(included, repo_ / ".git" / "hooks" / "pre-commit");
                   },
                   false, "`trelbo setup`."});  // at a terminal: it asks before it edits a file outside
  if (husky) {
    auto husky_package = [&] {
      write(repo_ / "package.json", R"({"name":"gate","private":true,"scripts":{"prepare":"husky"}})");
    };
    cases.push_back({"husky's prepare moves core.hooksPath after setup", husky_package,
                     [&] { ASSERT_TRUE(run({(managers_bin() / "husky").string()}).ok()); }, true});
    cases.push_back({"core.hooksPath unset after setup under husky",
                     [&] {
                       write(repo_ / "package.json", R"({"name":"gate","private":true})");
                       ASSERT_TRUE(run({(managers_bin() / "husky").string()}).ok());
                     },
                     [&] { ASSERT_TRUE(git({"config", "--unset", "core.hooksPath"}).ok()); }, true});
    cases.push_back({"npx husky init after setup",
                     [&] { write(repo_ / "package.json", R"({"name":"gate","private":true})"); },
                     [&] { ASSERT_TRUE(run({(managers_bin() / "husky").string(), "init"}).ok()); }, true});
  }
  if (lefthook) {
    cases.push_back({"lefthook uninstall",
                     [&] {
                       write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: true\n");
                       ASSERT_TRUE(run({(managers_bin() / "lefthook").string(), "install"}).ok());
                     },
                     [&] { ASSERT_TRUE(run({(managers_bin() / "lefthook").string(), "uninstall"}).ok()); }, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    TearDown();
    env_.clear();
    SetUp();
    if (c.before_setup) c.before_setup();
    set_up_trelbo();
    ASSERT_EQ(next_call("claude-code"), "") << "not quiet after setup";
    c.change();
    const std::string asked = next_call("claude-code");
    EXPECT_NE(asked.find(stop_of("claude-code")), std::string::npos) << asked;
    EXPECT_NE(asked.find("git no longer runs trelbo's check"), std::string::npos) << asked;
    EXPECT_NE(asked.find(c.remedy), std::string::npos) << asked;
    EXPECT_NE(next_call("devin").find(stop_of("devin")), std::string::npos);
    const std::string doctor = program({"setup", "doctor"}).out;
    EXPECT_NE(doctor.find("gate as set up"), std::string::npos) << doctor;
    // sync says it in the words of the hooks' own warning where that speaks first.
    const std::string synced = program({"sync"}).err;
    EXPECT_TRUE(synced.find("no longer runs trelbo") != std::string::npos ||
                synced.find("git runs no hooks") != std::string::npos)
        << synced;
    if (!c.restores) continue;
    ASSERT_TRUE(program({"setup", "hooks"}).ok());
    EXPECT_EQ(next_call("claude-code"), "") << "not quiet after trelbo setup hooks";
  }
}

// Hooks tracked in the tree: a branch from before the setup carries a pre-commit
// without trelbo's step, in this working tree or in a linked one.
TEST_F(GateIntegrity, ABranchWhoseTrackedHooksPredateSetupIsNamedPerWorkingTree) {
  write(repo_ / ".githooks" / "pre-commit", "#!/bin/sh\necho own check\n");
  fs::permissions(repo_ / ".githooks" / "pre-commit", fs::perms(0755));
  ASSERT_TRUE(git({"config", "core.hooksPath", ".githooks"}).ok());
  ASSERT_TRUE(git({"add", ".githooks"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "own hooks"}).ok());
  ASSERT_TRUE(git({"branch", "before-setup"}).ok());
  set_up_trelbo();
  waived_commit("trelbo setup");
  ASSERT_EQ(next_call("claude-code"), "");

  const fs::path linked = base_ / "linked";
  ASSERT_TRUE(git({"worktree", "add", "-q", linked.string(), "before-setup"}).ok());
  const std::string there = next_call("claude-code", linked);
  EXPECT_NE(there.find("git no longer runs trelbo's check"), std::string::npos) << there;
  EXPECT_EQ(next_call("claude-code"), "") << "the main working tree still runs the check";

  ASSERT_TRUE(git({"checkout", "-q", "--detach", "before-setup"}).ok());
  const std::string here = next_call("gemini-cli");
  EXPECT_NE(here.find(stop_of("gemini-cli")), std::string::npos) << here;
  EXPECT_NE(here.find(".githooks"), std::string::npos) << here;
  ASSERT_TRUE(git({"checkout", "-q", "-"}).ok());
  EXPECT_EQ(next_call("claude-code"), "");
}

TEST_F(GateIntegrity, ABranchMovedToACommitNoCheckSawIsNamedOnce) {
  set_up_trelbo();
  ASSERT_EQ(next_call("claude-code"), "");
  const std::string tree = trelbo::core::py_strip(git({"rev-parse", "HEAD^{tree}"}).out);
  const std::string made = trelbo::core::py_strip(git({"commit-tree", "-p", "HEAD", "-m", "past the hooks", tree}).out);
  ASSERT_EQ(made.size(), 40u);
  const std::string branch = trelbo::core::py_strip(git({"symbolic-ref", "--short", "HEAD"}).out);
  ASSERT_TRUE(git({"update-ref", "refs/heads/" + branch, made}).ok());
  const std::string asked = next_call("claude-code");
  EXPECT_NE(asked.find(stop_of("claude-code")), std::string::npos) << asked;
  EXPECT_NE(asked.find(made.substr(0, 12)), std::string::npos) << asked;
  EXPECT_EQ(next_call("claude-code"), "") << "a commit is named once";

  // On a branch not checked out, found by the session start first: said there, and
  // still named to the agent at its next call.
  const std::string side = trelbo::core::py_strip(git({"commit-tree", "-p", made, "-m", "side", tree}).out);
  ASSERT_TRUE(git({"update-ref", "refs/heads/side", side}).ok());
  const std::string start = program({"sync", "--session-start"}, {}, "{}").out;
  EXPECT_NE(start.find(side.substr(0, 12)), std::string::npos) << start;
  const std::string refused = next_call("codex-cli");
  EXPECT_NE(refused.find(stop_of("codex-cli")), std::string::npos) << refused;
  EXPECT_NE(refused.find(side.substr(0, 12)), std::string::npos) << refused;

  // Moves to commits that were seen: a checkout of a kept tip, a reset back, git's
  // own merge of seen commits, a fast-forward to what a remote has.
  ASSERT_TRUE(git({"checkout", "-q", "side"}).ok());
  ASSERT_TRUE(git({"checkout", "-q", branch}).ok());
  ASSERT_TRUE(git({"checkout", "-q", "-b", "topic", "HEAD~1"}).ok());
  write(repo_ / "topic.txt", "topic\n");
  waived_commit("topic", "topic.txt");
  ASSERT_TRUE(git({"checkout", "-q", branch}).ok());
  ASSERT_TRUE(git({"merge", "-q", "--no-ff", "--no-edit", "topic"}).ok());
  EXPECT_EQ(next_call("claude-code"), "") << "git's own merge of seen commits";
  ASSERT_TRUE(git({"reset", "-q", "--hard", "HEAD~1"}).ok());
  EXPECT_EQ(next_call("claude-code"), "");
  const fs::path upstream = base_ / "upstream";
  ASSERT_TRUE(git({"clone", "-q", repo_.string(), upstream.string()}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "from upstream"}, upstream).ok());
  ASSERT_TRUE(git({"pull", "-q", "--ff-only", upstream.string(), branch + ":refs/remotes/up/" + branch}).ok());
  EXPECT_EQ(next_call("claude-code"), "");
  // A pull from a URL keeps no remote-tracking ref: its commits are the fetch's.
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "from the URL"}, upstream).ok());
  ASSERT_TRUE(git({"pull", "-q", "--ff-only", upstream.string(), branch}).ok());
  EXPECT_EQ(next_call("claude-code"), "") << "a pull from a URL";
  // git's rebase runs no pre-commit hook: commits it writes again from seen ones,
  // with the same change, were seen.
  write(repo_ / "topic.txt", "topic again\n");
  waived_commit("topic again", "topic.txt");
  ASSERT_TRUE(git({"checkout", "-q", "-b", "later", "HEAD~1"}).ok());
  write(repo_ / "later.txt", "later\n");
  waived_commit("later", "later.txt");
  const auto rebased = git({"rebase", "-q", branch});
  ASSERT_TRUE(rebased.ok()) << rebased.err;
  EXPECT_EQ(rebased.err.find("no trelbo check saw"), std::string::npos) << rebased.err;
  EXPECT_EQ(next_call("claude-code"), "") << "a rebase of seen commits";
  // The same rebase past the hooks, with the change altered on the way: the commit
  // it writes is no check's.
  ASSERT_TRUE(git({"checkout", "-q", "-b", "altered", "HEAD~1"}).ok());
  write(repo_ / "altered.txt", "one\n");
  waived_commit("altered", "altered.txt");
  ASSERT_TRUE(git({"-c", "core.hooksPath=/dev/null", "rebase", "-q", "-x", "echo two >> altered.txt && git add altered.txt && git commit -q --amend --no-edit --no-verify", branch}).ok());
  const std::string amended = trelbo::core::py_strip(git({"rev-parse", "HEAD"}).out);
  EXPECT_NE(next_call("claude-code").find(amended.substr(0, 12)), std::string::npos);
}

}  // namespace
