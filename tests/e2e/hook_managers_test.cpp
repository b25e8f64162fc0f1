// The road in repositories whose git hooks belong to a hook manager: husky and
// lefthook as their npm packages install them (scripts/test puts them under the
// build folder; without npm or the registry these tests skip). The managers'
// own hooks keep running after setup and after removal, and a manager that
// drops our pre-commit block is reported by the doctor, not silently obeyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "services/hook_wiring.hpp"
#include "support/detached_runs.hpp"
#include "support/scoped_env.hpp"
#include "utils/git_invocation.hpp"
#include "core/text.hpp"
#include "e2e/e2e_support.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using trelbo::e2e::managers_bin;
using trelbo::e2e::read;
using trelbo::e2e::write;

class HookManagerRoad : public trelbo::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (!fs::exists(managers_bin() / "husky") || !fs::exists(managers_bin() / "lefthook")) {
      GTEST_SKIP() << "husky and lefthook are not installed under " << managers_bin();
    }
    // Claude Code on this machine, so promptless setup wires an agent.
    fs::create_directories(base_ / "home" / ".claude" / "projects");
    git({"commit", "-q", "--allow-empty", "-m", "start"});
  }

  // The hooks git runs call trelbo and the managers by name.
  trelbo::core::RunOptions road_options() const {
    auto run = options();
    run.env["PATH"] = fs::path(TRELBO_BINARY).parent_path().string() + ":" + managers_bin().string() + ":" +
                      trelbo::core::getenv_or("PATH");
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) run.env[name] = "Road Tester";
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) run.env[name] = "road@example.com";
    // npm asks its registry for a newer npm unless told not to.
    run.env["npm_config_update_notifier"] = "false";
    run.timeout = std::chrono::seconds(60);
    return run;
  }

  trelbo::core::RunResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    return trelbo::core::run(args, road_options());
  }

  trelbo::core::RunResult manager(const std::string& name, std::vector<std::string> args) const {
    args.insert(args.begin(), (managers_bin() / name).string());
    return trelbo::core::run(args, road_options());
  }

  trelbo::core::RunResult program(std::vector<std::string> args) const {
    args.insert(args.begin(), TRELBO_BINARY);
    return trelbo::core::run(args, road_options());
  }

  // Stages a change and commits it; true when the commit went in.
  bool commit(const std::string& content, const std::string& file = "work.txt") {
    write(repo_ / file, content);
    EXPECT_TRUE(git({"add", file}).ok());
    last_commit_ = git({"commit", "-q", "-m", "change"});
    return last_commit_.ok();
  }

  // Commits through the attestation check: refused first, then attested with
  // the hash the refusal names, then accepted.
  void attested_commit(const std::string& content, const std::string& file = "work.txt") {
    ASSERT_FALSE(commit(content, file)) << "went in without an attestation";
    const std::string refusal = last_commit_.err + last_commit_.out;  // lefthook relays on stdout
    auto at = refusal.find("--staged-diff-hash ");
    ASSERT_NE(at, std::string::npos) << refusal;
    std::string hash = refusal.substr(at + 19, 64);
    ASSERT_TRUE(program({"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "road"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "change"}).ok());
  }

  int marker_lines() const {
    std::string text = read(base_ / "marker");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string marker_command() const { return "echo ran >> '" + (base_ / "marker").string() + "'"; }

  // The wiring is read in this process: under the test's HOME, without the system's
  // git configuration, as the programs the test starts run.
  void read_wiring_as_the_programs_do() {
    home_.emplace("HOME", (base_ / "home").string());
    nosystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
  }

  // A new repository under the test's folder, made repo_ for what follows.
  void fresh_repo(const std::string& name) {
    repo_ = base_ / name;
    fs::create_directories(repo_);
    ASSERT_TRUE(git({"init", "-q"}).ok());
  }

  trelbo::core::RunResult last_commit_;
  std::optional<trelbo::support::ScopedEnv> home_;
  std::optional<trelbo::support::ScopedEnv> nosystem_;
};

TEST_F(HookManagerRoad, HuskyKeepsBothHooksAndGetsItsBytesBack) {
  write(repo_ / "package.json", R"({"name":"road","private":true})");
  ASSERT_TRUE(manager("husky", {}).ok());
  const fs::path user_hook = repo_ / ".husky" / "pre-commit";
  write(user_hook, marker_command() + "\n");
  // Committed as husky writes it: mode 644, run through sh.
  fs::permissions(user_hook, fs::perms(0644));
  ASSERT_TRUE(git({"add", ".husky/pre-commit", "package.json"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "husky"}).ok());
  const std::string husky_bytes = read(user_hook);

  ASSERT_TRUE(program({"setup"}).ok());
  attested_commit("one\n");
  // husky's own step runs before the check: on the refused attempt too.
  EXPECT_EQ(marker_lines(), 2) << "husky's own pre-commit did not run";
  auto doctor = program({"setup", "doctor"});
  EXPECT_EQ(doctor.out.find("FAIL"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("husky \u2014 trelbo's check runs under it"), std::string::npos) << doctor.out;

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  EXPECT_EQ(read(user_hook), husky_bytes);
  EXPECT_EQ(fs::status(user_hook).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(git({"diff", "--quiet", "--", ".husky/pre-commit"}).exit_code, 0) << git({"diff"}).out;
  EXPECT_TRUE(commit("two\n")) << last_commit_.err;
  EXPECT_EQ(marker_lines(), 3);
}

// husky's stubs are generated and git-ignored, so a linked working tree made after
// husky's install has none and git runs no hook there. Every road that can tell
// (doctor, sync, the session start, setup hooks) says so with a fix that works in
// that working tree only; setup hooks works there; once husky is installed in it,
// the check runs there.
TEST_F(HookManagerRoad, HuskyInANewLinkedWorkingTree) {
  write(repo_ / "package.json", R"({"name":"road","private":true})");
  ASSERT_TRUE(manager("husky", {}).ok());
  write(repo_ / ".husky" / "pre-commit", marker_command() + "\n");
  fs::permissions(repo_ / ".husky" / "pre-commit", fs::perms(0644));
  ASSERT_TRUE(git({"add", ".husky/pre-commit", "package.json"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "husky"}).ok());
  ASSERT_TRUE(program({"setup"}).ok());
  ASSERT_TRUE(git({"add", "-A"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "trelbo setup"}).ok());
  const fs::path tree = base_ / "linked";
  ASSERT_TRUE(git({"worktree", "add", "-q", tree.string(), "-b", "side"}).ok());
  ASSERT_FALSE(fs::exists(tree / ".husky" / "_"));
  auto in_tree = [&](std::vector<std::string> argv) {
    auto run = road_options();
    run.cwd = tree;
    return trelbo::core::run(argv, run);
  };
  auto line_of = [](const std::string& report, const std::string& label) {
    const auto at = report.find(label);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
  };
  const std::string says = "git runs no hooks in this working tree";

  const auto doctor = in_tree({TRELBO_BINARY, "setup", "doctor"});
  const std::string config_row = line_of(doctor.out, "git config");
  EXPECT_NE(config_row.find("FAIL"), std::string::npos) << doctor.out;
  EXPECT_NE(config_row.find("npx husky  or  npm install"), std::string::npos) << config_row;
  EXPECT_EQ(config_row.find("--unset core.hooksPath"), std::string::npos) << config_row;
  EXPECT_NE(line_of(doctor.out, "hook manager").find("not installed in this working tree"), std::string::npos)
      << doctor.out;

  for (const std::vector<std::string>& road : {std::vector<std::string>{TRELBO_BINARY, "sync"},
                                               std::vector<std::string>{TRELBO_BINARY, "sync", "--session-start"},
                                               std::vector<std::string>{TRELBO_BINARY, "setup", "hooks"}}) {
    SCOPED_TRACE(road.back());
    const auto ran = in_tree(road);
    EXPECT_TRUE(ran.ok()) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(says), std::string::npos) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find("npx husky"), std::string::npos) << ran.out << ran.err;
  }
  // setup hooks wrote no stubs of its own for git to run in husky's place, and
  // the catch-up the session start left wrote nothing git shows.
  EXPECT_FALSE(fs::exists(tree / ".husky" / "_"));
  ASSERT_TRUE(trelbo::support::detached_runs_end(tree));
  EXPECT_EQ(in_tree({"git", "status", "--porcelain"}).out, "");

  // The fix the doctor names: husky's install in that working tree.
  const auto installed = in_tree({(managers_bin() / "husky").string()});
  ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
  write(tree / "work.txt", "in the linked tree\n");
  ASSERT_TRUE(in_tree({"git", "add", "work.txt"}).ok());
  const auto refused = in_tree({"git", "commit", "-q", "-m", "linked"});
  EXPECT_FALSE(refused.ok()) << "went in without the check";
  const auto at = refused.err.find("--staged-diff-hash ");
  ASSERT_NE(at, std::string::npos) << refused.err;
  ASSERT_TRUE(in_tree({TRELBO_BINARY, "attest", "--staged-diff-hash", refused.err.substr(at + 19, 64), "--model", "m",
                       "--summary", "linked"})
                  .ok());
  const auto made = in_tree({"git", "commit", "-q", "-m", "linked"});
  ASSERT_TRUE(made.ok()) << made.err;
  EXPECT_EQ(marker_lines(), 2) << "husky's own pre-commit did not run";
  const auto healed = in_tree({TRELBO_BINARY, "setup", "doctor"});
  EXPECT_EQ(healed.out.find("FAIL"), std::string::npos) << healed.out;
  EXPECT_EQ(in_tree({TRELBO_BINARY, "sync"}).out.find(says), std::string::npos);
}

// lefthook's configuration without trelbo's command (a branch from before setup, an
// edit that dropped it) runs no check: the doctor fails naming the fix, and the fix
// brings the check back under lefthook.
TEST_F(HookManagerRoad, ALefthookConfigurationWithoutTheCheckIsAFailWithItsFix) {
  const std::string mine = "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n";
  write(repo_ / "lefthook.yml", mine);
  ASSERT_TRUE(program({"setup"}).ok());
  ASSERT_TRUE(manager("lefthook", {"install"}).ok());
  attested_commit("one\n");
  write(repo_ / "lefthook.yml", mine);

  EXPECT_TRUE(commit("two\n")) << last_commit_.err;
  auto doctor = program({"setup", "doctor"});
  std::string report = doctor.out + doctor.err;
  auto row = report.find("git hooks");
  ASSERT_NE(row, std::string::npos) << report;
  std::string line = report.substr(row, report.find('\n', row) - row);
  EXPECT_NE(line.find("FAIL"), std::string::npos) << line;
  EXPECT_NE(line.find("lefthook's configuration does not run"), std::string::npos) << line;
  EXPECT_NE(line.find("trelbo setup hooks"), std::string::npos) << line;

  ASSERT_TRUE(program({"setup", "hooks"}).ok());
  attested_commit("three\n");
  auto healed = program({"setup", "doctor"});
  EXPECT_EQ(healed.out.find("FAIL"), std::string::npos) << healed.out;
  EXPECT_NE(healed.out.find("lefthook \u2014 trelbo's check runs under it"), std::string::npos) << healed.out;

  ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
  EXPECT_EQ(read(repo_ / "lefthook.yml"), mine);
  int before = marker_lines();
  EXPECT_TRUE(commit("four\n")) << last_commit_.err;
  EXPECT_EQ(marker_lines(), before + 1) << "lefthook's own hook stopped running after removal";
}
// A manager's reinstall that drops trelbo's block is said on every commit by the
// post-commit hook, which still runs; lefthook's install keeps the check, which is a
// command of its configuration, and pre-commit's migration mode keeps it in the
// `.legacy` hook it runs, so nothing is said and the doctor passes.
TEST_F(HookManagerRoad, TheCommitSaysWhenThePreCommitHookLostTheCheck) {
  const std::string pre_commit = "/usr/bin/pre-commit";
  if (!fs::exists(pre_commit)) GTEST_SKIP() << "pre-commit is not installed";
  struct Case {
    std::string name;
    std::vector<std::string> reinstall;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"lefthook install", {(managers_bin() / "lefthook").string(), "install"}, false},
      {"pre-commit install -f", {pre_commit, "install", "-f"}, true},
      {"pre-commit install (migration mode)", {pre_commit, "install"}, false},
  };
  write(repo_ / ".pre-commit-config.yaml", "repos: []\n");
  write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n");
  ASSERT_TRUE(git({"add", "-A"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "-m", "managers' configuration"}).ok());
  const std::string warning = "no longer runs trelbo's attestation check";
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_TRUE(program({"setup"}).ok());
    auto reinstalled = trelbo::core::run(each.reinstall, road_options());
    ASSERT_TRUE(reinstalled.ok()) << reinstalled.out << reinstalled.err;
    auto doctor = program({"setup", "doctor"});
    const auto row = doctor.out.find("git hooks");
    ASSERT_NE(row, std::string::npos) << doctor.out;
    const std::string line = doctor.out.substr(row, doctor.out.find('\n', row) - row);
    if (each.lost) {
      EXPECT_TRUE(commit(each.name + "\n")) << last_commit_.err;
      EXPECT_NE((last_commit_.err + last_commit_.out).find(warning), std::string::npos) << last_commit_.err;
      EXPECT_NE(last_commit_.err.find("trelbo setup hooks"), std::string::npos) << last_commit_.err;
      EXPECT_NE(line.find("FAIL"), std::string::npos) << line;
    } else {
      attested_commit(each.name + "\n");
      EXPECT_EQ((last_commit_.err + last_commit_.out).find(warning), std::string::npos) << last_commit_.err;
      EXPECT_NE(line.find("PASS"), std::string::npos) << line;
    }
    ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
    for (const char* hook : {"pre-commit", "pre-commit.legacy", "pre-commit.old", "post-commit"})
      fs::remove(repo_ / ".git/hooks" / hook);
  }
}

// setup ensure, where lefthook owns the hooks, puts the check into lefthook's
// configuration, where no `lefthook install` drops it: there is no rewrite to warn of.
TEST_F(HookManagerRoad, EnsurePutsTheCheckWhereLefthookKeepsIt) {
  write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n");
  ASSERT_TRUE(manager("lefthook", {"install"}).ok());
  auto ensure = program({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_TRUE(ensure.ok()) << ensure.err;
  EXPECT_EQ(ensure.err.find("may rewrite"), std::string::npos) << ensure.err;
  EXPECT_NE(read(repo_ / "lefthook.yml").find("run: bash scripts/trelbo-attestation-check.sh"), std::string::npos);
  ASSERT_TRUE(manager("lefthook", {"install"}).ok());
  attested_commit("one\n");
}

// A manager installed after trelbo moves trelbo's hook aside and gives it back on
// its own uninstall: removal must take the block out where the manager left it, or
// the uninstall brings back a check of a tool the user removed.
TEST_F(HookManagerRoad, RemovalFindsTheBlockWhereAManagerMovedItAndNamesIt) {
  struct Case {
    std::string name;
    std::vector<std::string> install;    // the manager's install, after trelbo's setup
    std::vector<std::string> uninstall;  // what gives git the old hooks again
    std::string named;                   // the hook file removal names
  };
  const std::string pre_commit = "/usr/bin/pre-commit";
  const std::vector<Case> cases = {
      {"pre-commit migration mode", {pre_commit, "install"}, {pre_commit, "uninstall"}, ".git/hooks/pre-commit.legacy"},
      {"lefthook", {(managers_bin() / "lefthook").string(), "install"},
       {(managers_bin() / "lefthook").string(), "uninstall"}, ".git/hooks/pre-commit.old"},
      {"husky", {(managers_bin() / "husky").string()}, {"git", "config", "--unset", "core.hooksPath"},
       ".git/hooks/pre-commit"},
  };
  if (!fs::exists(pre_commit)) GTEST_SKIP() << "pre-commit is not installed";
  write(repo_ / "package.json", R"({"name":"road","private":true})");
  write(repo_ / ".pre-commit-config.yaml", "repos: []\n");
  write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n");
  ASSERT_TRUE(git({"add", "-A"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "-m", "managers' configuration"}).ok());
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_TRUE(program({"setup"}).ok());
    auto installed = trelbo::core::run(each.install, road_options());
    ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
    ASSERT_NE(read(repo_ / each.named).find("trelbo"), std::string::npos) << "the manager left no block there";

    auto removal = program({"setup", "remove", "--yes"});
    ASSERT_TRUE(removal.ok()) << removal.err;
    const auto line = removal.out.find("Git hooks removed");
    ASSERT_NE(line, std::string::npos) << removal.out;
    EXPECT_NE(removal.out.substr(line, removal.out.find('\n', line) - line).find(each.named), std::string::npos)
        << removal.out;
    EXPECT_EQ(read(repo_ / each.named).find("trelbo"), std::string::npos) << read(repo_ / each.named);

    // The manager's uninstall gives back the hooks it moved: none of them checks for
    // trelbo any more, so a change goes in without an attestation.
    auto uninstalled = trelbo::core::run(each.uninstall, road_options());
    ASSERT_TRUE(uninstalled.ok()) << uninstalled.out << uninstalled.err;
    EXPECT_EQ(read(repo_ / ".git/hooks/pre-commit").find("trelbo"), std::string::npos);
    EXPECT_TRUE(commit(each.name + "\n")) << last_commit_.out << last_commit_.err;
    for (const char* hook : {"pre-commit", "pre-commit.legacy", "pre-commit.old", "post-commit"})
      fs::remove(repo_ / ".git/hooks" / hook);
    fs::remove_all(repo_ / ".husky");
  }
}

// Where a hook manager owns the hooks, trelbo's check and capture live where the
// manager keeps its hooks (its configuration, husky's scripts), so that whatever
// order setup and the manager's install come in, and whatever the manager does
// later (its re-sync after an edit of its configuration, a reinstall), an
// unattested commit is refused and an attested one goes in and is recorded as
// attested, after a step of the manager's own that re-stages what it reformats.
// A manager's uninstall takes its runner away: the wiring says so, and setup again
// brings the check back. Its off-switch lets a commit past, and the gate asks for it.
// The JavaScript projects run the real lint-staged and prettier under husky, at the
// root and from a package folder of a workspace, and take husky's install from
// npm's `prepare`.
TEST_F(HookManagerRoad, TheCheckLivesWhereTheManagerKeepsItsHooks) {
  const std::string pre_commit = "/usr/bin/pre-commit";
  if (!fs::exists(pre_commit)) GTEST_SKIP() << "pre-commit is not installed";
  if (!fs::exists(managers_bin() / "lint-staged") || !fs::exists(managers_bin() / "prettier"))
    GTEST_SKIP() << "lint-staged and prettier are not installed under " << managers_bin();
  const std::optional<fs::path> npm = trelbo::core::which("npm");
  if (!npm) GTEST_SKIP() << "npm is not installed";
  // A manager's step that reformats what is staged and stages it again, as
  // lint-staged with prettier does: trailing blanks go.
  const std::string restage = "sed -i 's/ *$//' work.txt && git add work.txt";
  const std::string lefthook_yml = "pre-commit:\n  commands:\n    format:\n      run: " + restage +
                                   "\n    mine:\n      run: " + marker_command() + "\n";
  // Another configuration of the project's, which lefthook reads where LEFTHOOK_CONFIG names it.
  const std::string ci_lefthook_yml = "pre-commit:\n  commands:\n    ci:\n      run: \"true\"\n";
  const std::string framework_yml =
      "repos:\n- repo: local\n  hooks:\n  - id: format\n    name: format\n    entry: sh -c \"" + restage +
      "\"\n    language: system\n    pass_filenames: false\n    always_run: true\n";
  const std::string lefthook = (managers_bin() / "lefthook").string();
  const std::string husky = (managers_bin() / "husky").string();
  // prettier over every file lint-staged is given: trelbo's own files too.
  const std::string js_project =
      R"({"name":"road","private":true,"devDependencies":{"husky":"^9","lint-staged":"^17","prettier":"^3"},)"
      R"("lint-staged":{"*":"prettier --write --ignore-unknown"}})";
  // npm's install with nothing to fetch: lint-staged and prettier come from PATH.
  const std::string prepared_project =
      R"({"name":"road","version":"1.0.0","private":true,"scripts":{"prepare":"husky"},)"
      R"("lint-staged":{"*.js":"prettier --write"}})";
  const std::string workspace_root = R"({"name":"mono","private":true,"workspaces":["packages/*"]})";
  // husky's own advice for a project below the repository's root.
  const std::string workspace_package =
      R"({"name":"a","version":"1.0.0","private":true,"scripts":{"prepare":"cd ../.. && husky packages/a/.husky"},)"
      R"("lint-staged":{"*.js":"prettier --write"}})";
  const std::vector<std::string> package_prepare = {"sh", "-c", "cd packages/a && \"" + npm->string() + "\" run prepare"};
  using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // committed before anything
    Steps steps;  // "setup" runs trelbo's setup; every step after it is followed by a gated commit
    std::vector<std::string> off_switches;  // NAME=VALUE that let a commit past this manager's check
    std::string work = "work.txt";  // the file each gated commit changes, which the manager's step reformats
    bool node_modules = false;      // the project's packages are installed (linked in, git-ignored)
  };
  const std::vector<Case> cases = {
      {"lefthook, then setup",
       {{"lefthook.yml", lefthook_yml}, {"ci/lefthook.yml", ci_lefthook_yml}},
       {{"lefthook install", {lefthook, "install"}},
        {"setup", {}},
        {"lefthook.yml edited (lefthook re-syncs)", {"sh", "-c", "printf '    lint:\\n      run: true\\n' >> lefthook.yml"}},
        {"lefthook install again", {lefthook, "install"}},
        {"lefthook install --force", {lefthook, "install", "--force"}}},
       {"LEFTHOOK=0", "LEFTHOOK_EXCLUDE=trelbo-attestation", "LEFTHOOK_CONFIG=ci/lefthook.yml", "LEFTHOOK_BIN=true"}},
      {"setup, then lefthook",
       {{"lefthook.yml", lefthook_yml}, {"ci/lefthook.yml", ci_lefthook_yml}},
       {{"setup", {}}, {"lefthook install", {lefthook, "install"}}},
       {"LEFTHOOK=0", "LEFTHOOK_EXCLUDE=trelbo-attestation", "LEFTHOOK_CONFIG=ci/lefthook.yml", "LEFTHOOK_BIN=true"}},
      {"pre-commit, then setup",
       {{".pre-commit-config.yaml", framework_yml}},
       {{"pre-commit install", {pre_commit, "install"}},
        {"setup", {}},
        {"pre-commit install again", {pre_commit, "install"}},
        {"pre-commit install -f", {pre_commit, "install", "-f"}},
        {"pre-commit install -f -t pre-commit -t post-commit",
         {pre_commit, "install", "-f", "-t", "pre-commit", "-t", "post-commit"}}},
       {"SKIP=trelbo-attestation"}},
      {"setup, then pre-commit",
       {{".pre-commit-config.yaml", framework_yml}},
       {{"setup", {}}, {"pre-commit install", {pre_commit, "install"}}, {"pre-commit install -f", {pre_commit, "install", "-f"}}},
       {"SKIP=trelbo-attestation"}},
      {"pre-commit's runner beside a lefthook configuration",
       {{".pre-commit-config.yaml", framework_yml}, {"lefthook.yml", lefthook_yml}},
       {{"pre-commit install", {pre_commit, "install"}}, {"setup", {}}, {"pre-commit install -f", {pre_commit, "install", "-f"}}},
       {"SKIP=trelbo-attestation"}},
      {"husky, then setup",
       {{"package.json", R"({"name":"road","private":true,"devDependencies":{"husky":"^9"}})"},
        {".husky/pre-commit", restage + "\n" + marker_command() + "\n"}},
       {{"husky", {husky}}, {"setup", {}}, {"husky again", {husky}}},
       {"HUSKY=0"}},
      {"setup, then husky",
       {{"package.json", R"({"name":"road","private":true,"devDependencies":{"husky":"^9"}})"},
        {".husky/pre-commit", restage + "\n" + marker_command() + "\n"}},
       {{"setup", {}}, {"husky", {husky}}},
       {"HUSKY=0"}},
      {"husky with lint-staged and prettier, then setup",
       {{"package.json", js_project}, {".husky/pre-commit", "npx lint-staged\n"}, {".gitignore", "node_modules\n"}},
       {{"husky", {husky}}, {"setup", {}}, {"husky again", {husky}}},
       {"HUSKY=0"},
       "work.js",
       true},
      {"setup, then husky with lint-staged and prettier",
       {{"package.json", js_project}, {".husky/pre-commit", "npx lint-staged\n"}, {".gitignore", "node_modules\n"}},
       {{"setup", {}}, {"husky", {husky}}},
       {"HUSKY=0"},
       "work.js",
       true},
      {"setup, then npm install runs husky's prepare",
       {{"package.json", prepared_project}, {".husky/pre-commit", "lint-staged\n"}},
       {{"setup", {}}, {"npm install", {npm->string(), "install", "--no-audit", "--no-fund"}}},
       {"HUSKY=0"},
       "work.js"},
      {"husky from a package folder, then setup",
       {{"package.json", workspace_root},
        {"packages/a/package.json", workspace_package},
        {"packages/a/.husky/pre-commit", "cd packages/a\nnpx lint-staged\n"},
        {".gitignore", "node_modules\n"}},
       {{"npm run prepare in packages/a", package_prepare}, {"setup", {}}},
       {"HUSKY=0"},
       "packages/a/work.js",
       true},
      {"setup, then husky from a package folder",
       {{"package.json", workspace_root},
        {"packages/a/package.json", workspace_package},
        {"packages/a/.husky/pre-commit", "cd packages/a\nnpx lint-staged\n"},
        {".gitignore", "node_modules\n"}},
       {{"setup", {}}, {"npm run prepare in packages/a", package_prepare}},
       {"HUSKY=0"},
       "packages/a/work.js",
       true},
  };
  const fs::path base_repo = repo_;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("repo-" + std::to_string(&each - cases.data()));
    for (const auto& [name, text] : each.files) write(repo_ / name, text);
    if (each.node_modules) fs::create_directory_symlink(managers_bin().parent_path(), repo_ / "node_modules");
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "the manager's configuration"}).ok());
    bool set_up = false;
    bool installed = false;  // the manager's own install has run: its step reformats
    int round = 0;
    for (const auto& [what, argv] : each.steps) {
      SCOPED_TRACE(what);
      const auto ran = what == "setup" ? program({"setup"}) : trelbo::core::run(argv, road_options());
      ASSERT_TRUE(ran.ok()) << ran.out << ran.err;
      set_up = set_up || what == "setup";
      installed = installed || what != "setup";
      if (!set_up) continue;
      // What setup changed is committed with the next change, as a team does.
      ASSERT_TRUE(git({"add", "-A"}).ok());
      // A change the manager's own step reformats and stages again: trailing blanks
      // its sed takes out, or what prettier writes otherwise.
      const std::string n = std::to_string(++round);
      const bool js = trelbo::core::ends_with(each.work, ".js");
      attested_commit(js ? "const round = {n:" + n + "}\n" : "round " + n + "   \n", each.work);
      if (installed)
        EXPECT_EQ(git({"show", "HEAD:" + each.work}).out, js ? "const round = { n: " + n + " };\n" : "round " + n + "\n")
            << "the commit holds what the manager's step did not reformat";
      const std::string head = trelbo::core::py_strip(git({"rev-parse", "HEAD"}).out);
      const std::string log = read(repo_ / ".trelbo/.platform/log.jsonl");
      const auto at = log.find(head);
      ASSERT_NE(at, std::string::npos) << "not recorded:\n" << log;
      const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
      EXPECT_EQ(line.find("unattested"), std::string::npos) << line;
      auto doctor = program({"setup", "doctor"});
      const auto row = doctor.out.find("git hooks");
      ASSERT_NE(row, std::string::npos) << doctor.out;
      EXPECT_NE(doctor.out.substr(row, doctor.out.find('\n', row) - row).find("PASS"), std::string::npos) << doctor.out;
    }
    // The manager's off-switches: git runs the manager's hook, which skips the check.
    for (const std::string& off_switch : each.off_switches) {
      SCOPED_TRACE(off_switch);
      auto off = road_options();
      off.env[off_switch.substr(0, off_switch.find('='))] = off_switch.substr(off_switch.find('=') + 1);
      write(repo_ / "work.txt", "switched off: " + off_switch + "\n");
      ASSERT_TRUE(git({"add", "work.txt"}).ok());
      EXPECT_TRUE(trelbo::core::run({"git", "commit", "-q", "-m", "off"}, off).ok()) << "the switch is no switch";
      const std::optional<std::string> asked = trelbo::utils::line_hook_skip(off_switch + " git commit -m off");
      ASSERT_TRUE(asked.has_value());
      EXPECT_NE(asked->find(off_switch), std::string::npos) << *asked;
      auto doctor_off = trelbo::core::run({TRELBO_BINARY, "setup", "doctor"}, off);
      EXPECT_NE(doctor_off.out.find(off_switch), std::string::npos) << doctor_off.out;
      auto session_off = trelbo::core::run({TRELBO_BINARY, "sync", "--session-start"}, off);
      EXPECT_NE(session_off.out.find(off_switch), std::string::npos) << session_off.out;
      EXPECT_EQ(program({"sync", "--session-start"}).out.find(off_switch), std::string::npos);
    }
  }
  repo_ = base_repo;
}

// A manager's uninstall takes away the runner that ran the check: the wiring says git
// runs no check any more, and setup again brings it back.
TEST_F(HookManagerRoad, AfterAManagersUninstallSetupBringsTheCheckBack) {
  const std::string pre_commit = "/usr/bin/pre-commit";
  if (!fs::exists(pre_commit)) GTEST_SKIP() << "pre-commit is not installed";
  read_wiring_as_the_programs_do();
  struct Case {
    std::string name;
    std::string file, text;
    std::vector<std::string> install, uninstall;
  };
  const std::vector<Case> cases = {
      {"lefthook", "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n",
       {(managers_bin() / "lefthook").string(), "install"}, {(managers_bin() / "lefthook").string(), "uninstall"}},
      {"pre-commit", ".pre-commit-config.yaml",
       "repos:\n- repo: local\n  hooks:\n  - id: mine\n    name: mine\n    entry: \"true\"\n    language: system\n",
       {pre_commit, "install"}, {pre_commit, "uninstall"}},
  };
  const fs::path base_repo = repo_;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo(each.name);
    write(repo_ / each.file, each.text);
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "configuration"}).ok());
    ASSERT_TRUE(trelbo::core::run(each.install, road_options()).ok());
    ASSERT_TRUE(program({"setup"}).ok());
    ASSERT_TRUE(git({"add", each.file}).ok());
    EXPECT_TRUE(trelbo::services::hook_wiring(repo_).check.runs);
    ASSERT_TRUE(trelbo::core::run(each.uninstall, road_options()).ok());
    EXPECT_FALSE(trelbo::services::hook_wiring(repo_).check.runs);
    EXPECT_TRUE(commit("uninstalled\n")) << "a check still runs: the wiring must say so";
    ASSERT_TRUE(program({"setup"}).ok());
    ASSERT_TRUE(git({"add", each.file}).ok());
    EXPECT_TRUE(trelbo::services::hook_wiring(repo_).check.runs);
    attested_commit("set up again\n");
    ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
    EXPECT_EQ(read(repo_ / each.file), each.text);
  }
  repo_ = base_repo;
}

// What git runs at the next commit, as the wiring reads it from the files, for each
// shape a manager leaves the hooks in; the commit itself is the proof of the answer.
TEST_F(HookManagerRoad, TheWiringSaysWhetherGitRunsTheCheckAndThroughWhat) {
  using trelbo::services::HookCarrier;
  const std::string pre_commit = "/usr/bin/pre-commit";
  if (!fs::exists(pre_commit)) GTEST_SKIP() << "pre-commit is not installed";
  read_wiring_as_the_programs_do();
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after setup
    HookCarrier check;
    bool check_runs;
    HookCarrier capture;
    bool capture_runs;
  };
  // The framework configured after setup, as a project adopts it.
  auto framework = [&](std::vector<std::string> install) {
    write(repo_ / ".pre-commit-config.yaml",
          "repos:\n- repo: local\n  hooks:\n  - id: mine\n    name: mine\n    entry: \"true\"\n    language: system\n");
    ASSERT_TRUE(git({"add", ".pre-commit-config.yaml"}).ok());
    ASSERT_TRUE(trelbo::core::run(install, road_options()).ok());
  };
  const std::vector<Case> cases = {
      {"plain setup", [] {}, HookCarrier::hook_file, true, HookCarrier::hook_file, true},
      {"pre-commit install -f", [&] { framework({pre_commit, "install", "-f"}); },
       HookCarrier::pre_commit_framework, false, HookCarrier::hook_file, true},
      {"pre-commit migration mode", [&] { framework({pre_commit, "install"}); },
       HookCarrier::pre_commit_framework, true, HookCarrier::hook_file, true},
      {"pre-commit's configuration, setup again", [&] {
         framework({pre_commit, "install", "-f"});
         ASSERT_TRUE(program({"setup"}).ok());
         ASSERT_TRUE(git({"add", ".pre-commit-config.yaml"}).ok());
       },
       HookCarrier::pre_commit_framework, true, HookCarrier::pre_commit_framework, true},
      {"hook made unexecutable", [&] { fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms(0644)); },
       HookCarrier::none, false, HookCarrier::hook_file, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fs::remove(repo_ / ".pre-commit-config.yaml");
    ASSERT_TRUE(program({"setup"}).ok());
    each.arrange();
    const trelbo::services::HookWiring wiring = trelbo::services::hook_wiring(repo_);
    EXPECT_EQ(wiring.check.carrier, each.check) << trelbo::services::carrier_name(wiring.check.carrier);
    EXPECT_EQ(wiring.check.runs, each.check_runs);
    EXPECT_EQ(wiring.capture.carrier, each.capture) << trelbo::services::carrier_name(wiring.capture.carrier);
    EXPECT_EQ(wiring.capture.runs, each.capture_runs);
    if (each.check_runs) attested_commit(each.name + "\n");
    else EXPECT_TRUE(commit(each.name + "\n")) << last_commit_.out << last_commit_.err;
    ASSERT_TRUE(program({"setup", "remove", "--yes"}).ok());
    for (const char* hook : {"pre-commit", "pre-commit.legacy", "pre-commit.old", "post-commit", "post-commit.legacy"})
      fs::remove(repo_ / ".git/hooks" / hook);
    ASSERT_TRUE(git({"add", "-A"}).ok());
  }
}

// Hooks kept in the tree (a core.hooksPath folder of the repository, lefthook's
// configuration): a branch from before setup has no trelbo step, and the wiring says
// so while it is checked out, and again that the check runs once the branch with the
// step is back.
TEST_F(HookManagerRoad, TheWiringFollowsTheCheckedOutBranch) {
  read_wiring_as_the_programs_do();
  struct Case {
    std::string name;
    std::function<void()> arrange;  // before setup, committed on both branches
  };
  const std::vector<Case> cases = {
      {"core.hooksPath=.githooks",
       [&] {
         write(repo_ / ".githooks" / "pre-commit", "#!/bin/sh\n" + marker_command() + "\n");
         fs::permissions(repo_ / ".githooks" / "pre-commit", fs::perms(0755));
         ASSERT_TRUE(git({"config", "core.hooksPath", ".githooks"}).ok());
       }},
      {"lefthook.yml",
       [&] {
         write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n");
         ASSERT_TRUE(manager("lefthook", {"install"}).ok());
       }},
  };
  const fs::path base_repo = repo_;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("tree-" + std::to_string(&each - cases.data()));
    each.arrange();
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "before setup"}).ok());
    ASSERT_TRUE(git({"branch", "old"}).ok());
    ASSERT_TRUE(program({"setup"}).ok());
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "trelbo setup"}).ok());
    EXPECT_TRUE(trelbo::services::hook_wiring(repo_).check.runs);
    ASSERT_TRUE(git({"checkout", "-q", "old"}).ok());
    EXPECT_FALSE(trelbo::services::hook_wiring(repo_).check.runs);
    EXPECT_TRUE(commit("on the old branch\n")) << "a check ran: the wiring must say so";
    ASSERT_TRUE(git({"checkout", "-q", "-"}).ok());
    EXPECT_TRUE(trelbo::services::hook_wiring(repo_).check.runs);
  }
  repo_ = base_repo;
}

// lefthook reads the first main configuration it finds (YAML, JSON, then TOML; at
// the root or under `.config`) and merges its local file over it: setup puts the
// step in the file lefthook reads, never a lefthook.yml that would hide the user's,
// and the wiring judges the merged step, which a local file may skip, replace or
// leave out by its tags. The commit proves each answer.
TEST_F(HookManagerRoad, TheWiringReadsLefthooksFilesAsLefthookMergesThem) {
  read_wiring_as_the_programs_do();
  const std::string mine = "pre-commit:\n  commands:\n    mine:\n      run: " + marker_command() + "\n";
  const std::string mine_job = "pre-commit:\n  jobs:\n    - name: mine\n      run: " + marker_command() + "\n";
  const std::string mine_json = R"({"pre-commit":{"commands":{"mine":{"run":"echo ran >> ')" + (base_ / "marker").string() +
                                R"('"}}}})";
  const std::string mine_toml = "[pre-commit.commands.mine]\nrun = \"" + marker_command() + "\"\n";
  struct Case {
    std::string name;
    std::string file, text;  // lefthook's main configuration, before setup
    std::string local;       // lefthook-local.yml, after setup; empty for none
    bool runs;               // git runs trelbo's check at the next commit
    bool mine_runs = true;   // and the user's own command
  };
  const std::vector<Case> cases = {
      {".lefthook.yml with jobs", ".lefthook.yml", mine_job, "", true},
      {".config/lefthook.yml", ".config/lefthook.yml", mine, "", true},
      {"lefthook.json", "lefthook.json", mine_json, "", false},
      {"lefthook.toml", "lefthook.toml", mine_toml, "", false},
      {"a local command of the user's", "lefthook.yml", mine,
       "pre-commit:\n  commands:\n    other:\n      run: \"true\"\n", true},
      {"the local file skips trelbo's command", "lefthook.yml", mine,
       "pre-commit:\n  commands:\n    trelbo-attestation:\n      skip: true\n", false},
      {"the local file replaces its run", "lefthook.yml", mine,
       "pre-commit:\n  commands:\n    trelbo-attestation:\n      run: \"true\"\n", false},
      {"the local file skips the hook", "lefthook.yml", mine, "pre-commit:\n  skip: true\n", false, false},
      {"the local file excludes it by name", "lefthook.yml", mine,
       "pre-commit:\n  exclude_tags: [trelbo-attestation]\n", false},
      {"the local file skips trelbo's job", ".lefthook.yml", mine_job,
       "pre-commit:\n  jobs:\n    - name: trelbo-attestation\n      skip: true\n", false},
  };
  const fs::path base_repo = repo_;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    fresh_repo("lefthook-" + std::to_string(&each - cases.data()));
    write(repo_ / each.file, each.text);
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "lefthook's configuration"}).ok());
    ASSERT_TRUE(manager("lefthook", {"install"}).ok());
    ASSERT_TRUE(program({"setup"}).ok());
    if (each.file != "lefthook.yml") EXPECT_FALSE(fs::exists(repo_ / "lefthook.yml")) << "a lefthook.yml hides " << each.file;
    if (!each.local.empty()) write(repo_ / "lefthook-local.yml", each.local);
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(manager("lefthook", {"install"}).ok());
    EXPECT_EQ(trelbo::services::hook_wiring(repo_).check.runs, each.runs);
    const int before = marker_lines();
    EXPECT_EQ(commit(each.name + "\n"), !each.runs) << last_commit_.out << last_commit_.err;
    EXPECT_EQ(marker_lines(), before + (each.mine_runs ? 1 : 0)) << "the user's own command ran or did not";
  }
  repo_ = base_repo;
}

// husky's stubs run the scripts of `.husky`; a working tree without the stubs runs none.
TEST_F(HookManagerRoad, TheWiringReadsHuskysScriptsPerWorkingTree) {
  read_wiring_as_the_programs_do();
  write(repo_ / "package.json", R"({"name":"road","private":true})");
  ASSERT_TRUE(manager("husky", {}).ok());
  ASSERT_TRUE(program({"setup"}).ok());
  const trelbo::services::HookWiring wiring = trelbo::services::hook_wiring(repo_);
  EXPECT_EQ(wiring.check.carrier, trelbo::services::HookCarrier::husky);
  EXPECT_TRUE(wiring.check.runs);
  EXPECT_TRUE(wiring.capture.runs);
  EXPECT_EQ(wiring.check.step_file, repo_ / ".husky" / "pre-commit");
  // husky's start-up file, which its stubs source before they read HUSKY, switches it off.
  const fs::path init = base_ / "home" / ".config" / "husky" / "init.sh";
  write(init, "export HUSKY=0\n");
  EXPECT_FALSE(trelbo::services::hook_wiring(repo_).check.runs);
  EXPECT_TRUE(commit("husky switched off at start-up\n")) << "a check ran: the wiring must say so";
  const std::vector<fs::path> watched = trelbo::services::hook_wiring_files(repo_);
  EXPECT_NE(std::find(watched.begin(), watched.end(), init), watched.end());
  fs::remove(init);
  EXPECT_TRUE(trelbo::services::hook_wiring(repo_).check.runs);
  ASSERT_TRUE(git({"add", "-A"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "--no-verify", "-m", "trelbo setup"}).ok());
  const fs::path tree = base_ / "linked";
  ASSERT_TRUE(git({"worktree", "add", "-q", tree.string(), "-b", "side"}).ok());
  const trelbo::services::HookWiring linked = trelbo::services::hook_wiring(tree);
  EXPECT_EQ(linked.check.carrier, trelbo::services::HookCarrier::none);
  EXPECT_FALSE(linked.check.runs);
  EXPECT_FALSE(linked.capture.runs);
  const std::vector<fs::path> files = trelbo::services::hook_wiring_files(repo_);
  EXPECT_NE(std::find(files.begin(), files.end(), repo_ / ".husky" / "pre-commit"), files.end());
}

}  // namespace
