// The commit road end to end: a repository set up by the installer, commits made
// with `git commit` (whose hooks run the real program), and the test platform
// taking the uploads, also across a stretch where it cannot be reached.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/fs.hpp"
#include "config/local_config.hpp"
#include "core/diff_hash.hpp"
#include "services/guardrails.hpp"
#include "support/build_paths.hpp"
#include "support/detached_runs.hpp"
#include "sync_fixture.hpp"

namespace trelbo::testing {
namespace {

using core::Json;

class QuietSetup : public services::SetupConversation {
 public:
  void say(services::SetupMessageKind, std::string_view) override {}
  std::string ask(std::string_view, std::string_view default_answer) override { return std::string(default_answer); }
};

class CommitRoadTest : public SyncCommandTest {
 protected:
  void SetUp() override {
    SyncCommandTest::SetUp();
    QuietSetup setup;
    services::install_guardrails(root_, {.hooks = true, .yes = true}, setup);
    Json config = config::load_local_config(root_);
    config["project_id"] = 42;
    config::save_local_config(root_, config);
  }

  // `git commit`, with the hooks the installer put in place; git's status must be 0
  // whatever the hooks met.
  std::string git_commit(const std::string& file, const std::string& message,
                         const std::vector<std::string>& extra = {},
                         const std::map<std::string, std::optional<std::string>>& env = {}) {
    write_file(root_ / file, message + "\n");
    git(root_, {"add", file});
    std::vector<std::string> argv = {"git", "-C", root_.string(), "commit", "-q", "-m", message};
    argv.insert(argv.end(), extra.begin(), extra.end());
    core::RunOptions options;
    options.env = env;
    core::RunResult result = core::run(argv, options);
    EXPECT_TRUE(result.ok()) << message << ": " << result.err;
    return head();
  }

  // The way an agent commits: `trelbo attest` for exactly what is staged, then
  // `git commit`, which the pre-commit check lets through.
  std::string attested_commit(const std::string& file, const std::string& message) {
    write_file(root_ / file, message + "\n");
    git(root_, {"add", file});
    const std::string hash = core::get_staged_diff_hash(root_).value();
    core::RunResult attest = core::run({TRELBO_BINARY, "attest", "--staged-diff-hash", hash, "--model", "model-a",
                                        "--summary", message},
                                       {.cwd = root_});
    EXPECT_TRUE(attest.ok()) << attest.out << attest.err;
    return git_commit(file, message);
  }

  // Hooks find the program on PATH, as on a developer's machine.
  support::ScopedEnv path_{"PATH", fs::path(TRELBO_BINARY).parent_path().string() + ":" +
                                       core::getenv_opt("PATH").value_or("/usr/bin:/bin")};
};

TEST_F(CommitRoadTest, EveryCommitReachesThePlatformExactlyOnce) {
  serve_empty_project(platform_);
  sign_in(platform_);
  std::map<std::string, std::string> kinds;  // commit -> how it was made

  kinds[attested_commit("a.txt", "attested while up")] = "attested";
  kinds[git_commit("b.txt", "skipped gate", {}, {{"TRELBO_SKIP_ATTESTATION", "1"}})] = "skipped";
  // The post-commits upload from runs of their own.
  ASSERT_TRUE(support::detached_runs_end(root_));
  EXPECT_EQ(uploaded_commits(platform_).size(), 1u);

  // The platform goes away: commits are still recorded, and git never fails.
  const std::string gone = platform_.url();
  platform_.stop();
  core::setenv_value("TRELBO_API_URL", gone);
  kinds[attested_commit("c.txt", "attested while down")] = "attested";
  kinds[git_commit("d.txt", "hook bypassed", {"--no-verify"})] = "unattested";

  // It comes back (at a new address); the next attested commit's hook sends the backlog.
  support::PlatformServer back;
  serve_empty_project(back);
  sign_in(back);
  kinds[attested_commit("e.txt", "attested when back")] = "attested";
  // The backlog goes up with that commit's own upload run; a sync by hand started
  // before it ends would race it for the same records.
  ASSERT_TRUE(support::detached_runs_end(root_));
  CommandOutcome last = run({"sync"});
  EXPECT_EQ(last.code, 0) << last.console << last.console_err;
  EXPECT_TRUE(last.console.find(OK + "All uploaded\n") != std::string::npos) << last.console;
  ASSERT_TRUE(support::detached_runs_end(root_));

  std::vector<std::string> received = uploaded_commits(platform_);
  for (const std::string& sha : uploaded_commits(back)) received.push_back(sha);
  std::sort(received.begin(), received.end());
  std::vector<std::string> made;
  for (const auto& [sha, kind] : kinds) made.push_back(sha);
  EXPECT_EQ(received, made);  // every commit, none twice
  EXPECT_EQ(made.size(), 5u);

  std::map<std::string, int> lines;
  for (const Json& line : log_lines()) {
    const std::string sha = line.at("commit");
    ++lines[sha];
    EXPECT_EQ(line.at("synced"), true) << sha;
    const std::string kind = kinds[sha];
    if (kind == "attested") EXPECT_FALSE(line.contains("event")) << sha;
    if (kind == "skipped") EXPECT_EQ(line.at("event"), "attestation_skipped");
    if (kind == "unattested") EXPECT_EQ(line.at("event"), "commit_unattested");
  }
  for (const std::string& sha : made) EXPECT_EQ(lines[sha], 1) << kinds[sha];
  EXPECT_FALSE(fs::exists(paths::commit_attestation(root_)));
}

// A sync by hand that meets the upload a commit started (here a run holding the same
// lock until the sync says it waits for it) says so, then uploads once it is free.
TEST_F(CommitRoadTest, ASyncByHandSaysItWaitsForTheUploadThatRuns) {
  serve_empty_project(platform_);
  sign_in(platform_);
  const std::string made = git_commit("a.txt", "made without the check", {"--no-verify"});
  ASSERT_TRUE(support::detached_runs_end(root_));
  const std::string lock = paths::log_jsonl(root_).string() + ".upload.lock";
  const std::string out = (root_.parent_path() / "sync-out.txt").string();
  const std::string held = out + ".held";
  const std::string script =
      "( exec 9>'" + lock + "'; flock 9; : > '" + held + "'; n=0; until grep -q 'Waiting for the upload' '" + out +
      "' 2>/dev/null || [ $n -ge 3000 ]; do sleep 0.02; n=$((n + 1)); done ) &\n"
      "until [ -e '" + held + "' ]; do sleep 0.01; done\n"
      "'" + std::string(TRELBO_BINARY) + "' sync > '" + out + "' 2>&1; status=$?\nwait\ncat '" + out +
      "'\nexit $status\n";
  const core::RunResult waited = core::run({"bash", "-c", script}, {.cwd = root_});
  EXPECT_EQ(waited.exit_code, 0) << waited.out << waited.err;
  EXPECT_NE(waited.out.find("Waiting for the upload a commit started here to finish"), std::string::npos)
      << waited.out;
  const std::vector<std::string> received = uploaded_commits(platform_);
  EXPECT_EQ(std::count(received.begin(), received.end(), made), 1) << waited.out;

  const CommandOutcome alone = run({"sync"});
  EXPECT_EQ(alone.code, 0) << alone.console << alone.console_err;
  EXPECT_EQ(alone.console.find("Waiting for the upload"), std::string::npos) << alone.console;
}

// The log replaced by what is no regular file, or by a link out of the repository:
// the commit goes in, its hook ends and says in one line what it left alone, the
// agent's session start answers, and nothing reaches the outside file.
TEST_F(CommitRoadTest, ALogThatIsNoRegularFileNeitherHangsNorIsWritten) {
  const fs::path log = paths::platform_dir(root_) / "log.jsonl";
  const fs::path outside = root_.parent_path() / "outside.txt";
  struct Shape {
    const char* name;
    std::function<void()> make;
    std::string said;  // in the hook's one line
  };
  const std::vector<Shape> shapes = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, log.string() + " is not a regular file (a FIFO)"},
      {"a link out", [&] { fs::create_symlink(outside, log); },
       log.string() + " is a symbolic link leading outside the repository"},
  };
  int n = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The previous round's session start and commit left runs that write the log.
    ASSERT_TRUE(support::detached_runs_end(root_));
    fs::remove(log);
    write_file(outside, "the user's own file\n");
    shape.make();
    const std::string file = "hostile-" + std::to_string(n++) + ".txt";
    write_file(root_ / file, "x\n");
    git(root_, {"add", file});
    core::RunOptions bounded;
    bounded.env = {{"TRELBO_SKIP_ATTESTATION", "1"}};
    bounded.timeout = std::chrono::seconds(60);
    const core::RunResult commit =
        core::run({"git", "-C", root_.string(), "commit", "-q", "-m", "hostile log"}, bounded);
    ASSERT_FALSE(commit.timed_out) << "git commit hung";
    EXPECT_EQ(commit.exit_code, 0) << commit.err;
    const std::vector<std::string> lines = core::py_splitlines(commit.err);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(shape.said) != std::string::npos; }),
              1)
        << commit.err;

    core::RunOptions session = bounded;
    session.cwd = root_;
    session.input = R"({"session_id":"s-1","hook_event_name":"SessionStart"})";
    const core::RunResult start = core::run({TRELBO_BINARY, "sync", "--session-start"}, session);
    ASSERT_FALSE(start.timed_out) << "the session start hung";
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_NO_THROW(Json::parse(start.out)) << start.out;
    EXPECT_EQ(core::read_file(outside).value_or(""), "the user's own file\n");
  }
  EXPECT_TRUE(fs::is_symlink(log));
}

}  // namespace
}  // namespace trelbo::testing
