/*
 * Pins the rows that the doctor checks return for a repository, texts and suggested fixes
 * included, so rewording a message in a check means changing it here too. Most tests are tables:
 * the loop clears what the previous case left, arranges files, git configuration or environment,
 * calls one check and compares the row. The cases of a table share one repository, so a new kind
 * of file or setting has to be added to the reset at the top of its loop. The last tests go
 * through the whole run: its order, a check that throws, pipes in place of files, and that nothing
 * on disk changes.
 */
#include "services/health_checks.hpp"
#include "tools/git_ops.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/agent_trust.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_installer_fixture.hpp"
#include "support/scoped_env.hpp"

namespace trelbo::services {

// Rows print as their five fields in failure messages.
void PrintTo(const DoctorCheck& row, std::ostream* out) {
  *out << "{" << row.id << " | " << row.label << " | " << status_value(row.status) << " | " << row.detail << " | "
       << row.fix << "}";
}

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::InstallerWorld;
using testing::RowAdapter;

// These two commands are both what install_git_hooks passes to the installer and what the
// hand-written hook texts contain, so a hook counts as running the check when it holds this
// wording.
const std::string kPre = "bash scripts/trelbo-attestation-check.sh";
const std::string kPost = "bash scripts/trelbo-post-commit-upload.sh";

// Compares a row whole, except that a wanted detail ending in "…" is a prefix: the
// rest is the reader's own error message.
void expect_row(const DoctorCheck& got, DoctorCheck want) {
  // The escape and the "…" typed in the tables are the same UTF-8 text. A wanted detail of
  // "trelborules.yaml invalid: …" therefore asks that the row start with "trelborules.yaml
  // invalid: " and leaves the parser's own words open.
  const std::string ellipsis = "\u2026";
  if (core::ends_with(want.detail, ellipsis)) {
    std::string prefix = want.detail.substr(0, want.detail.size() - ellipsis.size());
    EXPECT_TRUE(core::starts_with(got.detail, prefix)) << got.detail;
    // Taking over the actual detail lets the comparison below still cover id, label, status and
    // fix. A wrong prefix has already been reported by the line above and is not reported twice.
    want.detail = got.detail;
  }
  EXPECT_EQ(got, want);
}

// Adds short cuts for the states the checks look at: hooks installed by the real installer, agent
// rows, config.yaml and a folder without a repository. The paths repo_, base_ and home_ and the
// git, read and write helpers come from the base class.
class HealthChecks : public InstallerWorld {
 protected:
  // Runs the real installer, so the tests see the blocks that setup writes and not a copy of them.
  // An ASSERT that fails here leaves this helper but not the calling test, which goes on and may
  // report further failures.
  void install_git_hooks() {
    services::InstallHooksResult result =
        services::install_hooks(repo_, {.pre_commit_command = kPre, .post_commit_command = kPost});
    ASSERT_TRUE(services::is_success(result.pre_commit.status)) << result.pre_commit.message;
    ASSERT_TRUE(services::is_success(result.post_commit.status)) << result.post_commit.message;
  }
  // The agents are passed directly and not read from config.yaml. A test that wants them checked
  // as well also calls configure, and one that leaves this call out gets the rows reported as
  // missing.
  void install_agents(const std::vector<std::string>& agents) {
    services::install_hooks(repo_, {.agents = agents});
  }
  void configure(const std::string& yaml) { write(paths::config_yaml(repo_), yaml); }
  // Lies beside the repository and has no .git, so the checks see a folder outside git. It may be
  // called repeatedly, since create_directories accepts a folder that exists.
  fs::path plain_folder() {
    fs::path folder = base_ / "plain";
    fs::create_directories(folder);
    return folder;
  }
  // This is git's default place. Once core.hooksPath is set git looks elsewhere, so tests that set
  // it can't expect a hook written here to run.
  fs::path hooks_dir() const { return repo_ / ".git" / "hooks"; }
};

// --- Git configuration -------------------------------------------------------------------

TEST_F(HealthChecks, GitConfigRows) {
  // The arrange step also chooses the root, which is how a case checks a plain folder or a
  // subdirectory. Detail is a function that the loop calls after arrange and after the check
  // itself.
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // answers the root to check
    CheckStatus status;
    std::function<std::string()> detail;
    std::string fix;
  };
  const std::string unset_fix = "git config --unset core.hooksPath  or  mkdir the directory and run trelbo setup hooks";
  std::vector<Case> cases = {
      {"not a repository", [&] { return plain_folder(); }, CheckStatus::WARN,
       [] { return std::string("not a git repository \u2014 hook checks may not apply"); }, ""},
      {"bare in capitals", [&] { git({"config", "core.bare", "TRUE"}); return repo_; }, CheckStatus::FAIL,
       [] { return std::string("core.bare is true \u2014 trelbo hooks require a normal working tree"); },
       "use a non-bare clone for development"},
      {"bare as yes is not true", [&] { git({"config", "core.bare", "yes"}); return repo_; }, CheckStatus::PASS,
       [] { return std::string("default .git/hooks"); }, ""},
      {"default hooks", [&] { return repo_; }, CheckStatus::PASS, [] { return std::string("default .git/hooks"); }, ""},
      {"empty hooksPath counts as unset", [&] { git({"config", "core.hooksPath", ""}); return repo_; },
       CheckStatus::PASS, [] { return std::string("default .git/hooks"); }, ""},
      {"relative hooksPath present",
       [&] { git({"config", "core.hooksPath", ".githooks"}); fs::create_directories(repo_ / ".githooks"); return repo_; },
       CheckStatus::PASS, [&] { return "core.hooksPath \u2192 " + (repo_ / ".githooks").string(); }, ""},
      {"relative hooksPath missing", [&] { git({"config", "core.hooksPath", ".githooks"}); return repo_; },
       CheckStatus::FAIL,
       [&] {
         // The row gives both the configured value and the path it leads to. The value .githooks
         // is relative and is joined to the top of the working tree.
         return "core.hooksPath='.githooks' but directory missing (" + (repo_ / ".githooks").string() +
                ") \u2014 git runs no hooks at all";
       },
       unset_fix},
      {"hooksPath names a file",
       [&] { git({"config", "core.hooksPath", "hookfile"}); write(repo_ / "hookfile", "x"); return repo_; },
       CheckStatus::FAIL,
       [&] {
         // The path exists here but is a plain file. Git needs a directory to find hooks in, so
         // the row uses the same words as for a path that is absent.
         return "core.hooksPath='hookfile' but directory missing (" + (repo_ / "hookfile").string() +
                ") \u2014 git runs no hooks at all";
       },
       unset_fix},
      {"quote in the value is shown as written",
       [&] { git({"config", "core.hooksPath", "it's"}); return repo_; }, CheckStatus::FAIL,
       [&] {
         // The value is normally shown in single quotes. Because it's contains one itself, the row
         // switches to double quotes and escapes nothing.
         return "core.hooksPath=\"it's\" but directory missing (" + (repo_ / "it's").string() +
                ") \u2014 git runs no hooks at all";
       },
       unset_fix},
      // git expands a leading ~ to the home directory, and runs the hooks there.
      {"hooksPath under the home directory",
       [&] { git({"config", "core.hooksPath", "~/myhooks"}); fs::create_directories(home_ / "myhooks"); return repo_; },
       CheckStatus::PASS, [&] { return "core.hooksPath \u2192 " + (home_ / "myhooks").string(); }, ""},
      {"subdirectory of a working tree",
       [&] { git({"config", "core.hooksPath", ".githooks"}); fs::create_directories(repo_ / ".githooks");
             // The check is asked about sub, yet the expected path is <repo>/.githooks and not
             // <repo>/sub/.githooks: a relative hooksPath counts from the top of the working tree.
             fs::create_directories(repo_ / "sub"); return repo_ / "sub"; },
       CheckStatus::PASS, [&] { return "core.hooksPath \u2192 " + (repo_ / ".githooks").string(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one repository, so both settings go back to their defaults before each one.
    // When core.hooksPath isn't set, git exits with an error here, and the result is ignored for
    // that reason.
    git({"config", "--unset-all", "core.hooksPath"});
    git({"config", "core.bare", "false"});
    // The names stand for a directory in some cases and a file in another. remove_all handles both
    // and accepts a missing path.
    for (const char* left : {".githooks", "hookfile", "sub"}) fs::remove_all(repo_ / left);
    fs::path root = c.arrange();
    DoctorCheck got = check_git_config(root);
    EXPECT_EQ(got, (DoctorCheck{"git_config", "git config", c.status, c.detail(), c.fix}));
  }
}

TEST_F(HealthChecks, AGitFileMarksALinkedWorkingTree) {
  write(repo_ / "seed.txt", "seed\n");
  git({"add", "seed.txt"});
  // git worktree add needs a commit to check out, and a new repository has none.
  ASSERT_TRUE(git({"commit", "-q", "-m", "seed"}).ok());
  fs::path tree = base_ / "tree";
  ASSERT_TRUE(git({"worktree", "add", "-q", tree.string()}).ok());
  // The rest of the test is about .git being a file that points to the repository. This makes sure
  // git really produced that layout before anything is concluded from it.
  ASSERT_TRUE(fs::is_regular_file(tree / ".git"));
  EXPECT_TRUE(tools::is_git_repo(tree));
  EXPECT_EQ(check_git_config(tree).detail, "default .git/hooks");
  // The hooks of a linked tree are the repository's; installing from the tree is seen from both.
  ASSERT_TRUE(services::is_success(services::install_hooks(tree, {.pre_commit_command = kPre, .post_commit_command = kPost})
                                    .pre_commit.status));
  // The installer was given the linked tree alone. Both calls pass because the two trees share the
  // hooks directory of the main repository.
  EXPECT_EQ(check_git_hooks(tree).status, CheckStatus::PASS);
  EXPECT_EQ(check_git_hooks(repo_).status, CheckStatus::PASS);
}

TEST_F(HealthChecks, GitConfigValuesAndRepositoryTest) {
  // The blanks around the value are stored by git, so they show that git_config trims what it
  // reads: two blanks on either side go and the one between the words stays.
  git({"config", "trelbo.sample", "  spaced value  "});
  EXPECT_EQ(git_config(repo_, "trelbo.sample"), "spaced value");
  // An unset key and a folder that doesn't exist both give nullopt, so a caller can't tell from
  // the result why there is no value.
  EXPECT_EQ(git_config(repo_, "trelbo.unset"), std::nullopt);
  EXPECT_EQ(git_config(base_ / "missing-folder", "core.bare"), std::nullopt);
  EXPECT_FALSE(tools::is_git_repo(plain_folder()));
  // Without a usable git a .git entry still counts, and the rows fall back to the defaults.
  core::setenv_value("PATH", (base_ / "no-programs").string());
  // PATH now names a folder that doesn't exist, and it stays so for the rest of the test. Anything
  // that needs git has to come before this point.
  EXPECT_NE(check_git_hooks(repo_).detail, "not a git repository \u2014 skipped");
  EXPECT_EQ(check_git_config(repo_).detail, "default .git/hooks");
}

// --- Git hooks ------------------------------------------------------------------------------

TEST_F(HealthChecks, GitHookRows) {
  const std::string marker(services::TRELBO_MARKER);
  const std::string post_marker(services::TRELBO_POST_COMMIT_MARKER);
  // A post-commit hook without a fault. Cases that use it can show a problem in the pre-commit
  // hook alone, which keeps the expected text to one part.
  const std::string good_post = "#!/bin/sh\n" + post_marker + "\n" + kPost + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> pre;   // nullopt: no file
    std::optional<std::string> post;
    // Holds the part after the directory. Several problems are joined with "; ", pre-commit before
    // post-commit, as in the case where both hooks are missing.
    std::string problems;             // empty: PASS
  };
  std::vector<Case> cases = {
      {"both missing", std::nullopt, std::nullopt, "pre-commit hook missing; post-commit hook missing"},
      {"marker without command", "#!/bin/sh\n" + marker + "\necho hi\n", good_post,
       "pre-commit missing attestation check command"},
      {"command without marker", "#!/bin/sh\n" + kPre + "\n", good_post, "pre-commit missing trelbo marker"},
      {"the older words are accepted", "#!/bin/sh\n# trelbo-precommit\ntrelbo check --staged\n", good_post, ""},
      {"post-commit without upload", "#!/bin/sh\n" + marker + "\n" + kPre + "\n", "#!/bin/sh\n" + post_marker + "\n",
       "post-commit missing upload command"},
      {"post-commit without marker", "#!/bin/sh\n" + marker + "\n" + kPre + "\n", "#!/bin/sh\n" + kPost + "\n",
       "post-commit missing trelbo marker"},
      // A hook is a shell script: bytes that are not UTF-8 (a Latin-1 comment) do not hide the block.
      {"hook in Latin-1", "#!/bin/sh\n# caf\xe9\n" + marker + "\n" + kPre + "\n", good_post, ""},
  };
  // The working tree holds the scripts the hooks run, as setup leaves it.
  for (std::string_view script : {hooks::PRE_COMMIT_SCRIPT, hooks::POST_COMMIT_SCRIPT})
    write(repo_ / "scripts" / std::string(script), "#!/usr/bin/env bash\n", 0755);
  // The hooks directory is built anew for each case, so a text left at nullopt really means that
  // no such hook exists, and nothing from the case before can satisfy the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hooks_dir());
    fs::create_directories(hooks_dir());
    if (c.pre) write(hooks_dir() / "pre-commit", *c.pre, 0755);
    if (c.post) write(hooks_dir() / "post-commit", *c.post, 0755);
    DoctorCheck got = check_git_hooks(repo_);
    if (c.problems.empty()) {
      // A passing row carries the bare directory as its detail and no fix. A failing one puts the
      // directory in front, as in "<repo>/.git/hooks: pre-commit missing trelbo marker".
      EXPECT_EQ(got, (DoctorCheck{"git_hooks", "git hooks", CheckStatus::PASS, hooks_dir().string(), ""}));
    } else {
      EXPECT_EQ(got, (DoctorCheck{"git_hooks", "git hooks", CheckStatus::FAIL,
                                  hooks_dir().string() + ": " + c.problems, "trelbo setup hooks"}));
    }
  }
}

// A working tree without scripts/ (a branch from before setup, a sparse checkout, a
// linked working tree whose copy is not committed): the hooks setup writes check and
// record there all the same; a hook that only runs the scripts by name cannot.
TEST_F(HealthChecks, AWorkingTreeWithoutTheScriptsFailsWhereTheHooksNeedThem) {
  const std::string marker(services::TRELBO_MARKER);
  const std::string post_marker(services::TRELBO_POST_COMMIT_MARKER);
  // Marker and command are both present, so the checks of the previous test would accept this
  // text. What decides here is whether the script it names exists in the working tree.
  const std::string by_name_pre = "#!/bin/sh\n" + marker + "\n" + kPre + "\n";
  const std::string by_name_post = "#!/bin/sh\n" + post_marker + "\n" + kPost + "\n";
  // This runner names neither trelbo nor the script. The check can learn what it runs from
  // lefthook.yml, which the loop writes for this text alone.
  const std::string lefthook = "#!/bin/sh\ncall_lefthook run \"pre-commit\" \"$@\"\n";
  const std::string pre_problem =
      "scripts/trelbo-attestation-check.sh is not in this working tree, and the pre-commit hook runs it by name: the "
      "attestation check cannot run here";
  const std::string post_problem =
      "scripts/trelbo-post-commit-upload.sh is not in this working tree, and the post-commit hook runs it by name: "
      "commits made here are not recorded";
  struct Case {
    const char* name;
    // When true, pre and post stay empty and the installer writes both hooks. The blocks it writes
    // pass without scripts/, unlike the ones that call the scripts by name.
    bool installed;                   // the hooks as setup writes them
    std::optional<std::string> pre;   // else these texts
    std::optional<std::string> post;
    // The check compares script by script. With the attestation check present and the upload
    // script absent, the post-commit problem is the sole one left.
    std::vector<const char*> scripts;  // present in the working tree
    std::string problems;             // empty: PASS
  };
  const std::vector<Case> cases = {
      {"setup's blocks, no scripts", true, {}, {}, {}, ""},
      {"blocks that run the scripts by name, no scripts", false, by_name_pre, by_name_post, {},
       pre_problem + "; " + post_problem},
      {"blocks that run the scripts by name, only the check", false, by_name_pre, by_name_post,
       {"trelbo-attestation-check.sh"}, post_problem},
      {"blocks that run the scripts by name, both scripts", false, by_name_pre, by_name_post,
       {"trelbo-attestation-check.sh", "trelbo-post-commit-upload.sh"}, ""},
      {"a hook that runs trelbo itself", false, "#!/bin/sh\n# trelbo-precommit\ntrelbo check --staged\n", by_name_post,
       {"trelbo-post-commit-upload.sh"}, ""},
      {"lefthook runs the check by name", false, lefthook, by_name_post, {"trelbo-post-commit-upload.sh"},
       pre_problem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hooks_dir());
    // Scripts go as well as hooks, since a script left over from an earlier case would hide the
    // very problem the next one expects.
    fs::remove_all(repo_ / "scripts");
    fs::remove(repo_ / "lefthook.yml");
    // Comparing an optional with a string is false when it is empty, so cases without a pre-commit
    // text don't get a lefthook configuration.
    if (c.pre == lefthook)
      write(repo_ / "lefthook.yml", "pre-commit:\n  commands:\n    trelbo:\n      run: " + kPre + "\n");
    // Setup runs before the directory is created and before the texts are written. Its case has no
    // texts of its own, so nothing overwrites the hooks that were installed.
    if (c.installed) install_git_hooks();
    fs::create_directories(hooks_dir());
    if (c.pre) write(hooks_dir() / "pre-commit", *c.pre, 0755);
    if (c.post) write(hooks_dir() / "post-commit", *c.post, 0755);
    for (const char* script : c.scripts) write(repo_ / "scripts" / script, "#!/usr/bin/env bash\n", 0755);
    const DoctorCheck got = check_git_hooks(repo_);
    if (c.problems.empty()) {
      // On success the status alone is compared; the detail is printed so that a failure says
      // which problem was found.
      EXPECT_EQ(got.status, CheckStatus::PASS) << got.detail;
    } else {
      EXPECT_EQ(got, (DoctorCheck{"git_hooks", "git hooks", CheckStatus::FAIL,
                                  hooks_dir().string() + ": " + c.problems, "trelbo setup hooks"}));
    }
  }
}

// A hook counts when it is a regular file. A directory and a pipe under the hook names are
// therefore reported in the same words as hooks that are absent.
TEST_F(HealthChecks, GitHookEntriesThatAreNoFiles) {
  fs::create_directories(hooks_dir() / "pre-commit");
  // A FIFO would wait for a writer forever if it were opened.
  ASSERT_EQ(::mkfifo((hooks_dir() / "post-commit").c_str(), 0755), 0);
  EXPECT_EQ(check_git_hooks(repo_).detail,
            hooks_dir().string() + ": pre-commit hook missing; post-commit hook missing");
  // Outside a repository the row is a warning without a fix, since there are no hooks that setup
  // could repair there.
  EXPECT_EQ(check_git_hooks(plain_folder()),
            (DoctorCheck{"git_hooks", "git hooks", CheckStatus::WARN, "not a git repository \u2014 skipped", ""}));
}

TEST_F(HealthChecks, HooksInstalledUnderHookManagersPass) {
  // husky 9: core.hooksPath .husky/_ whose stubs run the scripts in .husky.
  write(repo_ / ".husky" / "_" / "h", "#!/usr/bin/env sh\nexec sh \"$(dirname \"$(dirname \"$0\")\")/$(basename \"$0\")\"\n",
        0755);
  // The stubs source h, and in a sourced file $0 is still the path of the stub. From
  // .husky/_/pre-commit, h goes up two levels with dirname, adds the base name and so runs
  // .husky/pre-commit.
  for (const char* name : {"pre-commit", "post-commit"})
    write(repo_ / ".husky" / "_" / name, "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n", 0755);
  write(repo_ / ".husky" / "pre-commit", "npx lint-staged\n");
  // The path has to be set before the installer runs, because it decides which directory the hooks
  // belong to.
  git({"config", "core.hooksPath", ".husky/_"});
  install_git_hooks();
  // The two rows name different directories on purpose. The configuration row shows .husky/_,
  // where git looks, and the hooks row below shows .husky, where the hook scripts themselves are
  // kept.
  EXPECT_EQ(check_git_config(repo_), (DoctorCheck{"git_config", "git config", CheckStatus::PASS,
                                                  "core.hooksPath \u2192 " + (repo_ / ".husky" / "_").string(), ""}));
  EXPECT_EQ(check_git_hooks(repo_),
            (DoctorCheck{"git_hooks", "git hooks", CheckStatus::PASS, (repo_ / ".husky").string(), ""}));
}

TEST_F(HealthChecks, AHookManagerThatDroppedTheBlockFailsUntilSetupRunsAgain) {
  install_git_hooks();
  // Shows that the repository was in order first, so the failure below can come from nothing but
  // the rewritten hook.
  ASSERT_EQ(check_git_hooks(repo_).status, CheckStatus::PASS);
  // `lefthook install` rewrites .git/hooks/pre-commit with its own script.
  const std::string lefthook =
      "#!/bin/sh\n\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\ncall_lefthook run \"pre-commit\" \"$@\"\n";
  // The pre-commit hook alone is replaced. The post-commit hook keeps its block, which is why the
  // failing row lists a single problem.
  write(hooks_dir() / "pre-commit", lefthook, 0755);
  DoctorCheck broken = check_git_hooks(repo_);
  EXPECT_EQ(broken, (DoctorCheck{"git_hooks", "git hooks", CheckStatus::FAIL,
                                 hooks_dir().string() +
                                     ": pre-commit is lefthook's runner, and lefthook's configuration does not run "
                                     "trelbo-attestation-check.sh (lefthook install drops trelbo's block)",
                                 "trelbo setup hooks  (it adds a command running "
                                 "scripts/trelbo-attestation-check.sh under pre-commit to lefthook's configuration)"}));
  // Setup again puts the check into lefthook's configuration, which lefthook's runner
  // reads, and leaves the runner as lefthook wrote it.
  for (const char* script : {"trelbo-attestation-check.sh", "trelbo-post-commit-upload.sh"})
    write(repo_ / "scripts" / script, "exit 0\n", 0755);
  // The scripts were written first because lefthook's command calls them by name. Without them the
  // row would still fail, as the lefthook case in the test of missing scripts shows.
  install_git_hooks();
  EXPECT_EQ(check_git_hooks(repo_).status, CheckStatus::PASS) << check_git_hooks(repo_).detail;
  // Together these two lines fix where the check was added: the runner is unchanged to the byte,
  // and the command stands in lefthook.yml.
  EXPECT_EQ(read(hooks_dir() / "pre-commit"), lefthook);
  EXPECT_NE(read(repo_ / "lefthook.yml").find("run: bash scripts/trelbo-attestation-check.sh"), std::string::npos);
}

// --- Local configuration and rules cache --------------------------------------------------------

TEST_F(HealthChecks, ProjectConfigRows) {
  const std::string fix = "fix the file or run trelbo setup to recreate it";
  struct Case {
    const char* name;
    // The marker "<dir>" is never written to a file. The loop turns it into a directory at the
    // path of config.yaml, which must read as no configuration and not as an unreadable one.
    std::optional<std::string> config;  // nullopt: no file; "<dir>": a directory
    CheckStatus status;
    std::string detail;                 // ends in "…": a prefix
    std::string fix;
  };
  // Byte positions count from zero. In "project_id: caf" followed by 0xe9, the key, colon and
  // blank fill 0 to 11 and the three letters 12 to 14, so the bad byte is at 15. An id that is
  // empty, 0 or without a value counts as no id, and the file still passes. A file that holds no
  // mapping fails, even when it is empty.
  std::vector<Case> cases = {
      {"no file", std::nullopt, CheckStatus::PASS, "no .trelbo/.platform/config.yaml (no project linked)", ""},
      {"a directory", "<dir>", CheckStatus::PASS, "no .trelbo/.platform/config.yaml (no project linked)", ""},
      {"empty", "", CheckStatus::FAIL, "config.yaml must be a YAML mapping", fix},
      {"only comments", "# nothing\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping", fix},
      {"a list", "- a\n- b\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping", fix},
      {"not UTF-8", "project_id: caf\xe9\n", CheckStatus::FAIL,
       "config.yaml unreadable or invalid YAML: 'utf-8' codec can't decode byte 0xe9 in position 15: "
       "invalid continuation byte",
       fix},
      {"bad YAML", "project_id: [unclosed\n", CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: …", fix},
      {"text id", "project_id: abc123\n", CheckStatus::PASS, "project_id=abc123", ""},
      {"number id", "project_id: 42\n", CheckStatus::PASS, "project_id=42", ""},
      {"empty id", "project_id: ''\n", CheckStatus::PASS,
       "readable config, no project_id (harness-only / team-scoped rules)", ""},
      {"zero id", "project_id: 0\n", CheckStatus::PASS,
       "readable config, no project_id (harness-only / team-scoped rules)", ""},
      {"id without value", "project_id:\nagents: [cursor]\n", CheckStatus::PASS,
       "readable config, no project_id (harness-only / team-scoped rules)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory here, so remove_all is needed; a plain remove
    // fails on a directory that isn't empty.
    fs::remove_all(paths::config_yaml(repo_));
    if (c.config && *c.config == "<dir>") fs::create_directories(paths::config_yaml(repo_));
    else if (c.config) configure(*c.config);
    expect_row(check_project_config(repo_), {"project_config", "project config", c.status, c.detail, c.fix});
  }
}

TEST_F(HealthChecks, RulesCacheRows) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> rules;
    CheckStatus status;
    std::string detail;  // ends in "…": a prefix
    std::string fix;
  };
  // Whether a project is linked decides how missing rules are judged: with this text the row fails
  // and asks for a sync, without a configuration it passes.
  const std::string linked = "project_id: p-1\n";
  // An empty file and an explicit null are both YAML without a value and read as no rules yet. A
  // list passes with the path as detail, so this check asks whether the file parses and doesn't
  // judge its shape.
  std::vector<Case> cases = {
      {"nothing linked, no rules", std::nullopt, std::nullopt, CheckStatus::PASS,
       "no project linked \u2014 sign in and run trelbo sync to add one", ""},
      {"linked, no rules", linked, std::nullopt, CheckStatus::FAIL, "trelborules.yaml not found", "trelbo sync"},
      {"linked, empty rules", linked, "", CheckStatus::PASS, "no rules yet", ""},
      {"explicit null", std::nullopt, "~\n", CheckStatus::PASS, "no rules yet", ""},
      {"a list of rules", std::nullopt, "- one\n", CheckStatus::PASS, ".trelbo/.platform/trelborules.yaml", ""},
      {"broken YAML", linked, "rules: {\n", CheckStatus::FAIL, "trelborules.yaml invalid: …", "trelbo sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the configuration and the rules together, since the cases write both below this
    // directory. A case without a configuration would otherwise still be linked to p-1.
    fs::remove_all(paths::platform_dir(repo_));
    if (c.config) configure(*c.config);
    if (c.rules) write(paths::rules_yaml(repo_), *c.rules);
    expect_row(check_rules_cache(repo_), {"rules_cache", "rules cache", c.status, c.detail, c.fix});
  }
}

// --- Agent hook rows -------------------------------------------------------------------------------

TEST_F(HealthChecks, ExpectedRowsComeFromTheAdapter) {
  // The rows try one rule each. A missing type or event is filled in, an empty or missing command
  // drops the row, and user_level drops it when it is the JSON value true; the number 1 and the
  // text "true" do not.
  Json rows = Json::parse(R"J([
    {"type": "codex-hook", "event": "PreToolUse", "command": "first"},
    {"command": "defaults"},
    {"event": "Stop", "command": ""},
    {"event": "Stop"},
    {"event": "PostToolUse", "command": "at home", "user_level": true},
    {"event": "PostToolUse", "command": "one is not true", "user_level": 1},
    {"event": "PostToolUse", "command": "text is not true", "user_level": "true"}
  ])J");
  // Each adapter gets a session row and a list of further rows. The session row of devin has an
  // empty command and is dropped, while that of cursor has no fields at all.
  agents::ScopedAdapters scoped({
      std::make_shared<RowAdapter>("claude-code", Json{{"command", "start"}, {"event", "SessionStart"}}, rows),
      std::make_shared<RowAdapter>("cursor", Json::object(), Json::array()),
      std::make_shared<RowAdapter>("devin", Json{{"command", ""}}, Json::parse(R"J([{"command": "only"}])J")),
  });
  // The session row comes first and the others follow in the order given. The row with the command
  // "defaults" shows the values that are filled in: claude-code-hook and SessionStart. The row
  // marked "at home" is absent, because user_level is true there.
  EXPECT_EQ(expected_agent_hook_rows(repo_, "claude-code"),
            (std::vector<ExpectedHookRow>{{"claude-code-hook", "SessionStart", "start"},
                                          {"codex-hook", "PreToolUse", "first"},
                                          {"claude-code-hook", "SessionStart", "defaults"},
                                          {"claude-code-hook", "PostToolUse", "one is not true"},
                                          {"claude-code-hook", "PostToolUse", "text is not true"}}));
  // A known adapter without rows gives an empty list, whereas the unknown name claud below gives
  // nullopt. A caller needs the difference to tell an agent without hooks from a typing error.
  EXPECT_EQ(expected_agent_hook_rows(repo_, "cursor"), std::vector<ExpectedHookRow>{});
  // The fill-in values don't come from the adapter's session row: devin's names no event, and its
  // other row still ends up at SessionStart.
  EXPECT_EQ(expected_agent_hook_rows(repo_, "devin"),
            (std::vector<ExpectedHookRow>{{"claude-code-hook", "SessionStart", "only"}}));
  EXPECT_EQ(expected_agent_hook_rows(repo_, "claud"), std::nullopt);
}

TEST_F(HealthChecks, HookFileReaders) {
  struct Case {
    const char* name;
    std::string text;
    // The two readers are held to separate layouts. A command inside a group is seen by the
    // Claude-style reader alone, and a flat entry by the Cursor reader alone.
    std::set<std::string> claude;  // what the Claude-style reader finds at "Start"
    std::set<std::string> cursor;  // what the Cursor reader finds there
  };
  // The odd entries in the first two texts must be passed over without losing their neighbours: an
  // empty command, a number as command, plain text among objects. The command b stands there twice
  // and comes back once, as the result is a set.
  std::vector<Case> cases = {
      {"grouped layout", R"({"hooks": {"Start": [{"matcher": "", "hooks": [{"command": "a"}, {"command": ""}, {"command": 3}]}, "x", {"hooks": "no"}]}})",
       {"a"}, {}},
      {"flat layout", R"({"hooks": {"Start": [{"command": "b"}, {"command": "b"}, "text", 4, {}, {"command": 5}]}})",
       {}, {"b"}},
      {"other event only", R"({"hooks": {"Other": [{"command": "c"}]}})", {}, {}},
      {"no hooks key", R"({"Start": []})", {}, {}},
      {"hooks is a list", R"({"hooks": []})", {}, {}},
      {"top level list", R"([{"command": "d"}])", {}, {}},
      {"not JSON", "{", {}, {}},
  };
  fs::path file = base_ / "hooks.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.text);
    EXPECT_EQ(commands_in_claude_style_hook_file(file, "Start"), c.claude);
    EXPECT_EQ(commands_in_cursor_hook_file(file, "Start"), c.cursor);
  }
  EXPECT_TRUE(commands_in_cursor_hook_file(base_ / "absent.json", "Start").empty());
  // base_ is a directory. The readers answer with an empty set for it, just as for the absent file
  // above, and don't throw.
  EXPECT_TRUE(commands_in_claude_style_hook_file(base_, "Start").empty());
  // A file that is not UTF-8 holds no rows (its own row in the check names it).
  write(file, "{\"hooks\": {\"Start\": [{\"command\": \"caf\xe9\"}]}}");
  EXPECT_TRUE(commands_in_claude_style_hook_file(file, "Start").empty());
  EXPECT_TRUE(commands_in_cursor_hook_file(file, "Start").empty());
  // Comments are allowed, as the installer allows them.
  write(file, "{\"hooks\": {\"Start\": [{\"command\": \"e\"} /* note */]}}");
  EXPECT_EQ(commands_in_cursor_hook_file(file, "Start"), std::set<std::string>{"e"});
  // A hook type that no reader is known for gives no commands, so a row of that type would be
  // reported as missing.
  EXPECT_TRUE(commands_at_event(repo_, "unknown-hook", "Start").empty());
}

// Both tests below compare these texts in full. The first goes into the detail of a row and the
// second into its fix, either alone or joined to another agent's part with "; ".
const std::string AIDER_GAP =
    "aider's commits skip the pre-commit check: aider commits with --no-verify unless its own git-commit-verify is true";
const std::string AIDER_FIX = "add `git-commit-verify: true` to .aider.conf.yml (or set AIDER_GIT_COMMIT_VERIFY=true)";

TEST_F(HealthChecks, AgentHookRows) {
  const std::string no_agents_fix = "add agents in .trelbo/.platform/config.yaml and run trelbo setup hooks";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::string> installed;  // agents whose rows are installed first
    // Runs after the installation, so it can damage installed rows or add the user's own files in
    // the home folder.
    std::function<void()> tamper;
    CheckStatus status;
    std::string detail;
    std::string fix;
  };
  // A case without changes still needs something to call, since calling an empty std::function
  // throws.
  auto nothing = [] {};
  auto trust = [&] {
    // The trust entries are keyed by the real path. If the temporary folder is reached through a
    // symbolic link, repo_ itself would not match the entry.
    const std::string root = fs::canonical(repo_).string();
    write(home_ / ".codex" / "config.toml", "[projects.\"" + root + "\"]\ntrust_level = \"trusted\"\n");
    write(home_ / ".gemini" / "trustedFolders.json", "{\"" + root + "\": \"TRUST_FOLDER\"}");
  };
  // Positions in the messages can be checked by hand. In "{ not json" the n is column 3, counted
  // from one; in the settings with the bad byte the text before it is ten bytes long, so it stands
  // at position 10, counted from zero. Failures take precedence: beside the unknown name claud,
  // the verified cursor isn't mentioned.
  std::vector<Case> cases = {
      {"no configuration", std::nullopt, {}, nothing, CheckStatus::WARN,
       "no agents configured \u2014 phase injection hooks not verified", no_agents_fix},
      {"agents as one text", "agents: cursor\n", {}, nothing, CheckStatus::WARN,
       "no agents configured \u2014 phase injection hooks not verified", no_agents_fix},
      {"not YAML", "agents: [\n", {}, nothing, CheckStatus::WARN,
       "no agents configured \u2014 phase injection hooks not verified", no_agents_fix},
      {"falsy items dropped", "agents: [null, '', no, cursor]\n", {"cursor"}, nothing, CheckStatus::PASS,
       "verified for cursor", ""},
      {"everything installed", "agents: [claude-code, devin, gemini-cli]\n", {"claude-code", "devin", "gemini-cli"},
       trust, CheckStatus::PASS, "verified for claude-code, devin, gemini-cli", ""},
      // Codex CLI runs a trusted project's hooks only once each is reviewed with /hooks.
      {"a trusted folder whose Codex hooks were never reviewed", "agents: [claude-code, codex]\n",
       {"claude-code", "codex"}, trust, CheckStatus::WARN,
       "verified for claude-code, codex; written but not run until the hooks are reviewed in the agent",
       agents::trust_step(repo_, "codex-cli")},
      {"Codex hooks reviewed before one of them changed", "agents: [codex]\n", {"codex"},
       [&] {
         // The folder must be trusted first. Otherwise the row would speak of trust in the folder
         // and never reach the question of review.
         trust();
         // As /hooks leaves it for a row trelbo has since rewritten: an old hash.
         std::string states;
         // Writes a state for the groups 0, 1 and 2 of PreToolUse. A key is made of the file, the
         // event, the group and the entry, as in <repo>/.codex/hooks.json:pre_tool_use:1:0.
         for (int g = 0; g < 3; ++g)
           states += "\n[hooks.state.\"" + (repo_ / ".codex" / "hooks.json").string() + ":pre_tool_use:" +
                     std::to_string(g) + ":0\"]\ntrusted_hash = \"sha256:" + std::string(64, '0') + "\"\n";
         // Appends to what trust() wrote a moment ago. Writing the states alone would drop the
         // trust entry for the project.
         write(home_ / ".codex" / "config.toml", read(home_ / ".codex" / "config.toml") + states);
       },
       CheckStatus::WARN, "verified for codex; written but not run until the hooks are reviewed in the agent",
       agents::trust_step(repo_, "codex-cli")},
      {"OpenCode takes no hook rows", "agents: [claude-code, opencode]\n", {"claude-code"}, nothing, CheckStatus::PASS,
       "verified for claude-code; opencode gets instructions, skills and MCP, no hook context or enforcement (the git "
       "hooks gate its commits)",
       ""},
      // Codex CLI and Gemini CLI skip the rows of a folder their user has not trusted.
      {"written in a folder not trusted", "agents: [claude-code, codex, gemini-cli]\n",
       {"claude-code", "codex", "gemini-cli"}, nothing, CheckStatus::WARN,
       "verified for claude-code, codex, gemini-cli; written but not loaded until the folder is trusted",
       agents::trust_step(repo_, "codex-cli") + "; " + agents::trust_step(repo_, "gemini-cli")},
      {"an adapter without rows", "agents: [aider, aider]\n", {}, nothing, CheckStatus::WARN,
       "verified for aider, aider; " + AIDER_GAP, AIDER_FIX},
      {"unknown name fails beside a verified one", "agents: [cursor, claud]\n", {"cursor"}, nothing,
       CheckStatus::FAIL, "claud: unknown agent name (no adapter)", "trelbo setup hooks"},
      {"agents that take no hook rows", "agents: [claude-code, windsurf, copilot]\n", {"claude-code"}, nothing,
       CheckStatus::PASS, "verified for claude-code; no agent hooks for windsurf, copilot (instruction file only)", ""},
      {"only agents without hook rows", "agents: [copilot]\n", {}, nothing, CheckStatus::PASS,
       "no agent hooks for copilot (instruction file only)", ""},
      {"nothing installed", "agents: [gemini-cli, cursor]\n", {}, nothing, CheckStatus::FAIL,
       "gemini-cli: missing SessionStart; cursor: missing sessionStart", "trelbo setup hooks"},
      {"a row another tool rewrote", "agents: [codex]\n", {"codex"},
       [&] {
         // One blank is added to the end of the commands under PreToolUse. Commands are compared
         // exactly, so these rows count as missing, while the events left alone are still found
         // and not listed.
         Json doc = json(repo_ / ".codex" / "hooks.json");
         for (Json& group : doc["hooks"]["PreToolUse"])
           for (Json& entry : group["hooks"]) entry["command"] = entry["command"].get<std::string>() + " ";
         write(repo_ / ".codex" / "hooks.json", doc.dump(2));
       },
       CheckStatus::FAIL, "codex: missing PreToolUse", "trelbo setup hooks"},
      {"settings that do not parse", "agents: [claude-code]\n", {},
       [&] { write(repo_ / ".claude" / "settings.json", "{ not json"); }, CheckStatus::FAIL,
       "claude-code: " + (repo_ / ".claude" / "settings.json").string() +
           " is not valid JSON (expected a member name (line 1, column 3))",
       "fix or remove .claude/settings.json, then run trelbo setup hooks"},
      {"settings that are not UTF-8", "agents: [claude-code]\n", {},
       [&] { write(repo_ / ".claude" / "settings.json", "{\"a\": \"caf\xe9\"}"); }, CheckStatus::FAIL,
       "claude-code: " + (repo_ / ".claude" / "settings.json").string() + " is not UTF-8 text (byte 0xe9 at position 10)",
       "fix or remove .claude/settings.json, then run trelbo setup hooks"},
      {"a FIFO in place of the settings", "agents: [gemini-cli]\n", {},
       [&] {
         // mkfifo doesn't create parent directories, and the loop has just removed .gemini.
         fs::create_directories(repo_ / ".gemini");
         ASSERT_EQ(::mkfifo((repo_ / ".gemini" / "settings.json").c_str(), 0644), 0);
       },
       CheckStatus::FAIL, "gemini-cli: missing SessionStart", "trelbo setup hooks"},
      {"a command under another event", "agents: [gemini-cli]\n", {},
       [&] {
         // The command is the right one but stands under BeforeTool. A row is looked up at its own
         // event, so SessionStart is still missing.
         write(repo_ / ".gemini" / "settings.json",
               R"({"hooks": {"BeforeTool": [{"hooks": [{"command": "trelbo rules context --phase session_start --event SessionStart --agent gemini-cli"}]}]}})");
       },
       CheckStatus::FAIL, "gemini-cli: missing SessionStart", "trelbo setup hooks"},
      {"flat entries in a Claude-style file", "agents: [gemini-cli]\n", {},
       [&] {
         // Event and command are both right here, but the entry isn't inside a group. Gemini's
         // file is read in the grouped layout, so a flat entry isn't found.
         write(repo_ / ".gemini" / "settings.json",
               R"({"hooks": {"SessionStart": [{"command": "trelbo rules context --phase session_start --event SessionStart --agent gemini-cli"}]}})");
       },
       CheckStatus::FAIL, "gemini-cli: missing SessionStart", "trelbo setup hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed rows, tampered files and config.yaml all lie below these directories. Clearing the
    // two in the home folder matters as much: a trust entry left there would turn the case of the
    // untrusted folder into a pass.
    for (const char* dir : {".claude", ".codex", ".gemini", ".cursor", ".devin", ".trelbo"}) fs::remove_all(repo_ / dir);
    for (const char* dir : {".codex", ".gemini"}) fs::remove_all(home_ / dir);
    if (c.config) configure(*c.config);
    if (!c.installed.empty()) install_agents(c.installed);
    // Has to come after the installation, since several cases edit the files it wrote, and before
    // the check.
    c.tamper();
    EXPECT_EQ(check_agent_hooks(repo_), (DoctorCheck{"agent_hooks", "agent hooks", c.status, c.detail, c.fix}));
  }
}

// aider commits with --no-verify unless git-commit-verify is true, which aider reads
// from AIDER_GIT_COMMIT_VERIFY before its .aider.conf.yml files (the repository's
// before the home folder's).
TEST_F(HealthChecks, AiderCommitsAreSaidToSkipTheCheckUntilAiderRunsTheHooks) {
  struct Case {
    const char* name;
    // An empty value stands for an unset variable, which is different from one set to "false":
    // that one overrides a true in the repository's file.
    std::optional<std::string> env;
    std::optional<std::string> repo_file;
    std::optional<std::string> home_file;
    bool skips;
  };
  // The order is variable, repository, home folder, and the first place that gives a value
  // decides. A false there ends the search as well. A file that doesn't parse gives no value, so
  // the last case goes on to the home folder and finds true. In the third case yes counts as true.
  const Case cases[] = {
      {"aider's default", std::nullopt, std::nullopt, std::nullopt, true},
      {"set in the repository", std::nullopt, "git-commit-verify: true\n", std::nullopt, false},
      {"set in the home folder", std::nullopt, std::nullopt, "model: gpt-4o\ngit-commit-verify: yes\n", false},
      {"the repository's false wins over home", std::nullopt, "git-commit-verify: false\n",
       "git-commit-verify: true\n", true},
      {"the variable wins over the files", "false", "git-commit-verify: true\n", std::nullopt, true},
      {"the variable alone", "true", std::nullopt, std::nullopt, false},
      {"another setting only", std::nullopt, "auto-commits: false\n", std::nullopt, true},
      {"a file that is not YAML", std::nullopt, "git-commit-verify: [\n", "git-commit-verify: true\n", false},
  };
  // Written once, as the configuration is the same for the whole table. The loop changes nothing
  // but the places aider reads its setting from.
  configure("agents: [aider]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, including those without a value, so that a variable in the environment
    // of whoever runs the tests can't decide the result.
    support::ScopedEnv env("AIDER_GIT_COMMIT_VERIFY", c.env);
    fs::remove(repo_ / ".aider.conf.yml");
    fs::remove(home_ / ".aider.conf.yml");
    if (c.repo_file) write(repo_ / ".aider.conf.yml", *c.repo_file);
    if (c.home_file) write(home_ / ".aider.conf.yml", *c.home_file);
    const DoctorCheck check = check_agent_hooks(repo_);
    if (c.skips)
      EXPECT_EQ(check, (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::WARN, "verified for aider; " + AIDER_GAP,
                                    AIDER_FIX}));
    else
      EXPECT_EQ(check, (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::PASS, "verified for aider", ""}));
  }
  // Beside another agent's missing rows the note joins the failure.
  fs::remove(repo_ / ".aider.conf.yml");
  // The last case left a true in the home folder, which would silence the note. With both files
  // gone aider is back at its default.
  fs::remove(home_ / ".aider.conf.yml");
  configure("agents: [gemini-cli, aider]\n");
  // The missing row makes this a failure and no longer a warning. Details and fixes of both agents
  // are joined with "; " in the order of the configuration.
  EXPECT_EQ(check_agent_hooks(repo_),
            (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::FAIL, "gemini-cli: missing SessionStart; " + AIDER_GAP,
                         "trelbo setup hooks; " + AIDER_FIX}));
}

TEST_F(HealthChecks, ClaudeCodeRowsMissingAfterTheFileWasReplaced) {
  configure("agents: [claude-code]\n");
  install_agents({"claude-code"});
  ASSERT_EQ(check_agent_hooks(repo_).status, CheckStatus::PASS);
  // The file is valid JSON and merely lacks the hooks key, so the row speaks of missing events and
  // not of a file that can't be read.
  write(repo_ / ".claude" / "settings.json", R"({"permissions": {}})");
  // An event is named once, in the order the agent's rows are expected, however many rows belong
  // to it.
  EXPECT_EQ(check_agent_hooks(repo_).detail, "claude-code: missing SessionStart, PreToolUse, PostToolUse, Notification");
}

// --- Hook manager -----------------------------------------------------------------------------------

TEST_F(HealthChecks, HookManagerRows) {
  const std::string warn_detail =
      "npm install deletes trelbo's post-commit hook; add `preserveUnused: true` to the simple-git-hooks config";
  const std::string warn_fix = "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json";
  const std::string preserved = "simple-git-hooks preserves unmanaged hooks";
  // A piece of an object without its braces, so that a case can put other keys beside it before
  // closing the text.
  const std::string dep = R"("devDependencies": {"simple-git-hooks": "^2.11.0"})";
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // "<dir>": a directory of that name
    // Further files as name and text, for the standalone configurations that simple-git-hooks
    // reads beside package.json.
    std::vector<std::pair<std::string, std::string>> files;
    CheckStatus status;
    std::string detail;
  };
  // Hooks are preserved by the value true or by a list that names post-commit, and one source
  // saying so is enough: a script with true passes beside a JSON file with false. Scripts are
  // judged by their text and not run, so true on the line after the key is recognised, while a
  // quoted key, !0 and trueish are not. In doubt the row warns. An unreadable package.json is
  // skipped and passes.
  std::vector<Case> cases = {
      {"no package.json", std::nullopt, {}, CheckStatus::PASS, "no package.json"},
      {"a directory", "<dir>", {}, CheckStatus::PASS, "no package.json"},
      {"top level list", "[]", {}, CheckStatus::PASS, "package.json unreadable \u2014 skipped"},
      {"not UTF-8", "{\"name\": \"caf\xe9\"}", {}, CheckStatus::PASS, "package.json unreadable \u2014 skipped"},
      {"not JSON", "{", {}, CheckStatus::PASS, "package.json unreadable \u2014 skipped"},
      {"another dependency map only", R"({"peerDependencies": {"simple-git-hooks": "*"}})", {}, CheckStatus::PASS,
       "no hook manager detected"},
      {"used without preserving", "{" + dep + "}", {}, CheckStatus::WARN, warn_detail},
      {"dependencies as a list, found in devDependencies",
       R"({"dependencies": ["simple-git-hooks"], )" + dep + "}", {}, CheckStatus::WARN, warn_detail},
      {"preserveUnused true", "{" + dep + R"(, "simple-git-hooks": {"preserveUnused": true}})", {},
       CheckStatus::PASS, preserved},
      {"a list naming post-commit", "{" + dep + R"(, "simple-git-hooks": {"preserveUnused": ["post-commit"]}})", {},
       CheckStatus::PASS, preserved},
      // simple-git-hooks still deletes post-commit on these.
      {"a list without post-commit", "{" + dep + R"(, "simple-git-hooks": {"preserveUnused": ["commit-msg"]}})",
       {}, CheckStatus::WARN, warn_detail},
      {"the text false", "{" + dep + R"(, "simple-git-hooks": {"preserveUnused": "false"}})", {},
       CheckStatus::WARN, warn_detail},
      {"false", "{" + dep + R"(, "simple-git-hooks": {"preserveUnused": false}})", {}, CheckStatus::WARN,
       warn_detail},
      {"top-level key alone counts as use", R"({"simple-git-hooks": null})", {}, CheckStatus::WARN, warn_detail},
      {"standalone JSON false, script true", R"({"simple-git-hooks": "see files"})",
       {{".simple-git-hooks.json", R"({"preserveUnused": false})"},
        {"simple-git-hooks.cjs", "module.exports = {\n  preserveUnused:\n    true,\n}\n"}},
       CheckStatus::PASS, preserved},
      {"standalone JSON list", "{" + dep + "}", {{"simple-git-hooks.json", R"({"preserveUnused": ["post-commit"]})"}},
       CheckStatus::PASS, preserved},
      {"script with a list naming post-commit", "{" + dep + "}",
       {{".simple-git-hooks.js", "module.exports = { preserveUnused: ['pre-push', 'post-commit'] }\n"}},
       CheckStatus::PASS, preserved},
      {"script with quoted key", "{" + dep + "}", {{".simple-git-hooks.js", "module.exports = {\"preserveUnused\": true}\n"}},
       CheckStatus::WARN, warn_detail},
      {"script with another spelling of true", "{" + dep + "}",
       {{".simple-git-hooks.cjs", "module.exports = { preserveUnused: !0 }\n"}}, CheckStatus::WARN, warn_detail},
      {"script with a word that only begins with true", "{" + dep + "}",
       {{".simple-git-hooks.cjs", "module.exports = { preserveUnused: trueish }\n"}}, CheckStatus::WARN, warn_detail},
      {"files are not read without simple-git-hooks", R"({"dependencies": {"husky": "9"}})",
       {{".simple-git-hooks.json", R"({"preserveUnused": true})"}}, CheckStatus::PASS, "no hook manager detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All names used in the table are cleared, because a leftover script with preserveUnused would
    // turn a later warning into a pass. remove_all is needed for the case where package.json is a
    // directory.
    for (const char* name : {"package.json", ".simple-git-hooks.json", "simple-git-hooks.json", ".simple-git-hooks.js",
                             ".simple-git-hooks.cjs", "simple-git-hooks.js", "simple-git-hooks.cjs"})
      fs::remove_all(repo_ / name);
    if (c.manifest && *c.manifest == "<dir>") fs::create_directories(repo_ / "package.json");
    else if (c.manifest) write(repo_ / "package.json", *c.manifest);
    for (const auto& [name, text] : c.files) write(repo_ / name, text);
    // The warnings of this table share one fix and the passing rows have none, so it follows from
    // the status and needs no field.
    std::string fix = c.status == CheckStatus::WARN ? warn_fix : "";
    EXPECT_EQ(check_hook_manager(repo_), (DoctorCheck{"hook_manager", "hook manager", c.status, c.detail, fix}));
  }
}

// Every manager the repository is set up with is named, the one whose hook git runs
// first; simple-git-hooks in package.json joins them with its own note.
TEST_F(HealthChecks, HookManagerRowNamesEveryManagerSetUp) {
  // These endings follow the name of the first manager. Which one applies depends on the hook git
  // runs, not on which configuration files exist.
  const std::string runs = " \u2014 trelbo's check runs under it";
  const std::string not_run = " \u2014 trelbo's check does not run under it (see git hooks)";
  const std::string lefthook_runner = "#!/bin/sh\ncall_lefthook run pre-commit\n";
  const std::string pre_commit_runner = "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n";
  const std::string simple = R"({"devDependencies": {"simple-git-hooks": "2"}})";
  struct Case {
    const char* name;
    // Sets the path and creates nothing in .husky. The row has to recognise husky from the value
    // of core.hooksPath alone.
    bool husky;                                              // core.hooksPath at .husky/_
    // An absent value means no hook file at all. The marker "<trelbo>" asks for the installer,
    // other texts are written as they stand.
    std::optional<std::string> hook;                         // the pre-commit hook git runs; "<trelbo>": ours
    std::vector<std::pair<std::string, std::string>> files;  // repository files
    CheckStatus status;
    std::string detail;
    std::string fix;
  };
  // The two middle cases have the same configuration files and differ in the runner, which shows
  // that the hook decides who is named first. The others follow as "also configured". With
  // trelbo's own hook in place a configured manager is still named, and the row passes.
  const std::vector<Case> cases = {
      {"husky with a lefthook configuration", true, std::nullopt, {{"lefthook.yml", "pre-commit:\n"}},
       CheckStatus::WARN, "husky" + not_run + "; also configured: lefthook", "trelbo setup hooks"},
      {"lefthook's runner, pre-commit configured", false, lefthook_runner,
       {{"lefthook.yml", "pre-commit:\n"}, {".pre-commit-config.yaml", "repos: []\n"}}, CheckStatus::WARN,
       "lefthook" + not_run + "; also configured: pre-commit", "trelbo setup hooks"},
      {"pre-commit's runner comes before a lefthook configuration", false, pre_commit_runner,
       {{"lefthook.yml", "pre-commit:\n"}, {".pre-commit-config.yaml", "repos: []\n"}}, CheckStatus::WARN,
       "pre-commit" + not_run + "; also configured: lefthook", "trelbo setup hooks"},
      {"all three", true, std::nullopt, {{".lefthook.yaml", "{}\n"}, {".pre-commit-config.yaml", "repos: []\n"}},
       CheckStatus::WARN, "husky" + not_run + "; also configured: lefthook, pre-commit", "trelbo setup hooks"},
      {"trelbo's hooks with a manager only configured", false, "<trelbo>", {{"lefthook.yml", "pre-commit:\n"}},
       CheckStatus::PASS, "lefthook" + runs, ""},
      {"simple-git-hooks beside another manager", false, "<trelbo>",
       {{".pre-commit-config.yaml", "repos: []\n"}, {"package.json", simple}}, CheckStatus::WARN,
       "pre-commit" + runs +
           "; npm install deletes trelbo's post-commit hook; add `preserveUnused: true` to the simple-git-hooks config",
       "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hooks_dir());
    fs::create_directories(hooks_dir());
    for (const char* name : {"lefthook.yml", ".lefthook.yaml", ".pre-commit-config.yaml", "package.json"})
      fs::remove(repo_ / name);
    // Undone for the cases after a husky one; otherwise git would go on looking in .husky/_ and
    // husky would be named again.
    git({"config", "--unset-all", "core.hooksPath"});
    if (c.husky) git({"config", "core.hooksPath", ".husky/_"});
    // The installer runs before the configuration files below are written. It therefore finds no
    // manager and puts the block into the hook itself, which is the state this case is about.
    if (c.hook && *c.hook == "<trelbo>") install_git_hooks();
    else if (c.hook) write(hooks_dir() / "pre-commit", *c.hook);
    for (const auto& [name, text] : c.files) write(repo_ / name, text);
    EXPECT_EQ(check_hook_manager(repo_), (DoctorCheck{"hook_manager", "hook manager", c.status, c.detail, c.fix}));
  }
}

// Looks in the two dependency maps and nowhere else, and the name must match in case. The
// top-level key doesn't count for this function, although check_hook_manager takes it as use on
// its own, as the table above shows.
TEST_F(HealthChecks, ManifestProbe) {
  EXPECT_TRUE(declares_simple_git_hooks(Json::parse(R"({"dependencies": {"simple-git-hooks": "1"}})")));
  EXPECT_TRUE(declares_simple_git_hooks(Json::parse(R"({"devDependencies": {"simple-git-hooks": "1"}})")));
  EXPECT_FALSE(declares_simple_git_hooks(Json::parse(R"({"simple-git-hooks": {}})")));
  EXPECT_FALSE(declares_simple_git_hooks(Json::parse(R"({"dependencies": ["simple-git-hooks"]})")));
  EXPECT_FALSE(declares_simple_git_hooks(Json::parse(R"({"dependencies": {"Simple-Git-Hooks": "1"}})")));
}

// --- Shareable harness ----------------------------------------------------------------------------------

TEST_F(HealthChecks, HarnessFilesAndWhatGitKnowsOfThem) {
  // None of these files exists yet. The function lists the places a harness could be and leaves it
  // to the caller to see which are there.
  EXPECT_EQ(shareable_harness_paths(repo_),
            (std::vector<fs::path>{repo_ / ".mcp.json", repo_ / ".claude" / "settings.json",
                                   repo_ / ".codex" / "hooks.json", repo_ / ".gemini" / "settings.json",
                                   repo_ / ".cursor" / "hooks.json", repo_ / ".devin" / "config.json"}));
  write(repo_ / ".mcp.json", "{}");
  write(repo_ / ".claude" / "settings.json", "{}");
  std::vector<fs::path> both{repo_ / ".mcp.json", repo_ / ".claude" / "settings.json"};
  // Being present on disk isn't enough: both files were just written, but git's index holds
  // neither.
  EXPECT_TRUE(tracked_paths(repo_, both).empty());
  EXPECT_TRUE(ignored_paths(repo_, both).empty());  // git exits 1: none ignored
  git({"add", ".mcp.json"});                         // staged only
  // Being in the index is enough to count as tracked, although there is no commit yet.
  // check_shareable_harness therefore has to tell staged from committed by other means.
  EXPECT_EQ(tracked_paths(repo_, both), std::set<fs::path>{repo_ / ".mcp.json"});
  write(repo_ / ".gitignore", ".claude/\n");
  // The pattern names the directory, and the answer still gives the file inside it, in the same
  // form in which it was passed.
  EXPECT_EQ(ignored_paths(repo_, both), std::set<fs::path>{repo_ / ".claude" / "settings.json"});
  // An empty list gives an empty answer, and so does a folder outside a repository in the next
  // line; neither is treated as an error.
  EXPECT_TRUE(ignored_paths(repo_, {}).empty());
  EXPECT_TRUE(tracked_paths(plain_folder(), {plain_folder() / ".mcp.json"}).empty());
}

TEST_F(HealthChecks, ShareableHarnessRows) {
  // Stands after the lists of files and before the note on .gitignore, so the case with an ignored
  // file has its text on both sides of it.
  const std::string tail = " \u2014 a fresh clone or cloud container gets no trelbo harness";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> added;
    std::string ignore;
    CheckStatus status;
    std::string detail;
    std::string fix;
    bool commit = false;  // commit what was added
  };
  // Serves as the reset list of the loop and as the input of the last case. A new harness file
  // must be added here, or it would survive from one case to the next.
  const std::vector<std::string> all{".mcp.json", ".claude/settings.json", ".codex/hooks.json",
                                     ".gemini/settings.json", ".cursor/hooks.json", ".devin/config.json"};
  // Files are listed by name and not in the order written: .claude/settings.json comes before
  // .mcp.json although it is created second. The fix names what is still untracked, and once
  // everything is staged it becomes git commit.
  std::vector<Case> cases = {
      {"nothing written", {}, {}, "", CheckStatus::WARN, "no agent config or .mcp.json written yet", "trelbo setup"},
      {"two untracked", {".mcp.json", ".claude/settings.json"}, {}, "", CheckStatus::WARN,
       "not committed: .claude/settings.json, .mcp.json" + tail, "git add .claude/settings.json .mcp.json"},
      {"one staged, one untracked", {".mcp.json", ".cursor/hooks.json"}, {".mcp.json"}, "", CheckStatus::WARN,
       "not committed: .cursor/hooks.json; staged, not committed yet: .mcp.json" + tail,
       "git add .cursor/hooks.json"},
      {"an ignored one", {".mcp.json", ".claude/settings.json"}, {}, ".claude/\n", CheckStatus::WARN,
       "not committed: .claude/settings.json, .mcp.json" + tail + "; .gitignore excludes .claude/settings.json",
       "un-ignore them in .gitignore, then git add them"},
      // What doctor's own advice leads to: staged is not shared until committed.
      {"two staged", {".mcp.json", ".claude/settings.json"}, {".mcp.json", ".claude/settings.json"}, "",
       CheckStatus::WARN, "staged, not committed yet: .claude/settings.json, .mcp.json" + tail, "git commit"},
      {"all six committed", all, all, "", CheckStatus::PASS,
       "committed: .claude/settings.json, .codex/hooks.json, .cursor/hooks.json, .devin/config.json, "
       ".gemini/settings.json, .mcp.json",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the index and leaves the files to the lines below. Without --ignore-unmatch git
    // would report an error when nothing is tracked, as in the first case.
    git({"rm", "-rq", "--cached", "--ignore-unmatch", "."});
    for (const std::string& name : all) fs::remove_all(repo_ / name);
    fs::remove_all(repo_ / ".gitignore");
    for (const std::string& name : c.files) write(repo_ / name, "{}");
    if (!c.ignore.empty()) write(repo_ / ".gitignore", c.ignore);
    for (const std::string& name : c.added) git({"add", name});
    // The reset above doesn't take this commit back. The committing case stands last for that
    // reason; a case added after it would start with the six files already in HEAD.
    if (c.commit) git({"commit", "-qm", "harness"});
    EXPECT_EQ(check_shareable_harness(repo_),
              (DoctorCheck{"shareable_harness", "shareable harness", c.status, c.detail, c.fix}));
  }
}

TEST_F(HealthChecks, HarnessOutsideARepositoryOrWithoutGit) {
  EXPECT_EQ(check_shareable_harness(plain_folder()),
            (DoctorCheck{"shareable_harness", "shareable harness", CheckStatus::WARN,
                         "not a git repository \u2014 nothing to commit into", ""}));
  fs::create_directories(repo_ / ".mcp.json");  // a directory does not count
  EXPECT_EQ(check_shareable_harness(repo_).detail, "no agent config or .mcp.json written yet");
  fs::remove_all(repo_ / ".mcp.json");
  write(repo_ / ".mcp.json", "{}");
  git({"add", ".mcp.json"});
  // From here on git can't be started. The file was staged before, since git add would no longer
  // work afterwards.
  core::setenv_value("PATH", (base_ / "no-programs").string());
  DoctorCheck without_git = check_shareable_harness(repo_);
  EXPECT_EQ(without_git.status, CheckStatus::WARN);
  // The file is staged, but without git nothing can confirm it. The row then treats it as
  // untracked and advises adding it, where it would otherwise say git commit.
  EXPECT_EQ(without_git.fix, "git add .mcp.json");
}

// --- The run ---------------------------------------------------------------------------------------------

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

DoctorCheck passing(const fs::path&) { return {"first", "first", CheckStatus::PASS, "fine", ""}; }
// Throws a type declared in an unnamed namespace, to show that the row prints the bare name
// ParseError without any qualification.
DoctorCheck parse_failure(const fs::path&) { throw ParseError("bad value"); }
// The message is empty, so the detail ends right after the colon and blank, and the type name is
// all a reader has to go by.
DoctorCheck silent_failure(const fs::path&) { throw std::runtime_error(""); }

TEST_F(HealthChecks, AFailingCheckBecomesItsOwnFailRow) {
  // The failing checks stand after a passing one and one after the other, so the third row proves
  // that the run goes on after an exception. Id and label of a failed row come from this table,
  // since the check returned nothing.
  std::vector<DoctorCheckEntry> table{
      {"first", "first", passing}, {"second", "second label", parse_failure}, {"third", "third label", silent_failure}};
  EXPECT_EQ(run_checks(repo_, table),
            (std::vector<DoctorCheck>{{"first", "first", CheckStatus::PASS, "fine", ""},
                                      {"second", "second label", CheckStatus::FAIL, "check crashed: ParseError: bad value", ""},
                                      {"third", "third label", CheckStatus::FAIL, "check crashed: runtime_error: ", ""}}));
}

TEST_F(HealthChecks, TheRunListsSevenRowsAndChangesNothing) {
  configure("agents: [claude-code]\n");
  // The bad byte is at position 31: the text up to the opening quote of the value takes 0 to 27
  // and the three letters 28 to 30. The message further down repeats this number.
  write(repo_ / ".claude" / "settings.json", "{\"hooks\": {\"SessionStart\": \"caf\xe9\"}}");
  // Collects path and content of the regular files below base_, which covers more than the
  // repository. Git may refresh its index even when asked a question, so files of that name are
  // left out.
  auto snapshot = [&] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(base_))
      if (entry.is_regular_file() && entry.path().filename() != "index")
        files.emplace_back(entry.path().string(), read(entry.path()));
    // A directory is walked in no fixed order, and without sorting two equal states could compare
    // as different.
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = snapshot();
  std::vector<DoctorCheck> rows = run_doctor_checks(repo_);
  EXPECT_EQ(snapshot(), before);
  std::vector<std::string> ids;
  for (const DoctorCheck& row : rows) ids.push_back(row.id);
  // The order is part of the contract: the lines below pick rows by position, 1 for the git hooks,
  // 4 for the agents and 6 for the harness. A check inserted further up shifts them.
  EXPECT_EQ(ids, (std::vector<std::string>{"git_config", "git_hooks", "project_config", "rules_cache", "agent_hooks",
                                           "hook_manager", "shareable_harness", "hook_program", "data_folder"}));
  EXPECT_EQ(rows[4], (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::FAIL,
                                  "claude-code: " + (repo_ / ".claude" / "settings.json").string() +
                                      " is not UTF-8 text (byte 0xe9 at position 31)",
                                  "fix or remove .claude/settings.json, then run trelbo setup hooks"}));
  EXPECT_EQ(rows[1].status, CheckStatus::FAIL);  // no git hooks yet
  EXPECT_EQ(status_value(rows[0].status), "pass");
  EXPECT_EQ(status_value(rows[1].status), "fail");
  // The settings file written above exists but was never added to git, which is a warning for the
  // harness row and not a failure.
  EXPECT_EQ(status_value(rows[6].status), "warn");
}

// FIFOs where the configuration and a hook belong: the run reads neither (opening
// one would wait forever) and counts them as missing.
TEST_F(HealthChecks, TheRunReturnsOverFifos) {
  // mkfifo needs the parent directory, and nothing has been configured in this test that would
  // have created it.
  fs::create_directories(paths::config_yaml(repo_).parent_path());
  ASSERT_EQ(::mkfifo(paths::config_yaml(repo_).c_str(), 0644), 0);
  fs::create_directories(hooks_dir());
  ASSERT_EQ(::mkfifo((hooks_dir() / "post-commit").c_str(), 0755), 0);
  // Keyed by id, so the lines below don't depend on the order. An id that is missing from the run
  // gives an empty row here and fails on its text.
  std::map<std::string, DoctorCheck> rows;
  for (const DoctorCheck& row : run_doctor_checks(repo_)) rows.emplace(row.id, row);
  EXPECT_EQ(rows["git_hooks"].detail, hooks_dir().string() + ": pre-commit hook missing; post-commit hook missing");
  EXPECT_EQ(rows["project_config"].detail, "no .trelbo/.platform/config.yaml (no project linked)");
  // The pipe counts as no configuration, so no project is linked, and missing rules are then no
  // fault.
  EXPECT_EQ(rows["rules_cache"].status, CheckStatus::PASS);
}

}  // namespace
}  // namespace trelbo::services

namespace trelbo::services {
namespace {

// Which trelbo the hook scripts will run, against the one asking: the recorded program
// first, then PATH, as the scripts look.
TEST_F(HealthChecks, TheHooksTrelboIsTheOneRunningOrNamed) {
  const fs::path running = base_ / "installed" / "trelbo";
  const fs::path other = base_ / "other" / "trelbo";
  const fs::path empty = base_ / "empty";
  // Both are made executable because a search along PATH passes over files that aren't.
  for (const fs::path& program : {running, other}) write(program, "#!/bin/sh\n", 0755);
  fs::create_directories(empty);
  // Holds the path of the program that the hook scripts try first, followed by a line end as the
  // loop writes it.
  const fs::path record = repo_ / std::string(hooks::HOOK_PROGRAM_FILE);
  struct Case {
    const char* name;
    // A path that doesn't exist is different from no record: it stands for a program removed after
    // setup, and the search goes on to PATH.
    std::optional<fs::path> recorded;
    fs::path path_dir;
    CheckStatus status;
    std::string detail;
  };
  // In the second case the running program is on PATH and the row still names the other one, as
  // the record comes first. When both searches fail the row warns that commits go in unchecked.
  const Case cases[] = {
      {"recorded: this one", running, empty, CheckStatus::PASS, running.string()},
      {"recorded: another one", other, running.parent_path(), CheckStatus::WARN,
       "the git hooks run " + other.string() + ", not this trelbo (" + running.string() + ")"},
      {"recorded one gone, this one on PATH", base_ / "gone" / "trelbo", running.parent_path(), CheckStatus::PASS,
       running.string()},
      {"nothing recorded, another first on PATH", std::nullopt, other.parent_path(), CheckStatus::WARN,
       "the git hooks run " + other.string() + ", not this trelbo (" + running.string() + ")"},
      {"none at all", std::nullopt, empty, CheckStatus::WARN,
       "no trelbo for the git hooks: none recorded by setup and none on PATH, so commits go in unchecked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    if (c.recorded) write(record, c.recorded->string() + "\n");
    // PATH holds this one folder, so a trelbo installed on the machine that runs the tests can't
    // be found by accident.
    support::ScopedEnv path("PATH", c.path_dir.string());
    // The program asking is passed in as running. The test binary itself is a different file and
    // would never match the record.
    DoctorCheck got = check_hook_program(repo_, running);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.fix, c.status == CheckStatus::PASS ? "" : "trelbo setup hooks");
  }
}

}  // namespace
}  // namespace trelbo::services
