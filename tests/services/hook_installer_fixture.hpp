/*
 * Gives each installer test a fresh fixture: SetUp makes a temporary tree, redirects git and the
 * environment into it, puts a fixed adapter set in scope, and diverts log output into a string.
 * TearDown undoes this in the same process. Environment, stderr writer and adapter scope outlive a
 * single test, so the order of saving, changing and restoring matters. Test bodies then use the
 * small helpers to run git in the repository and to write or inspect files.
 */
#pragma once
// A scratch world for the installer tests: a private HOME, a real git repository,
// and adapters that declare the rows the real agents declare (so the tests do not
// depend on which adapter modules are registered).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "support/git_env.hpp"
#include "support/test_tree.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;
using core::Json;

// Hands back whatever JSON it was built with, so an adapter here is pure data. The session start
// config is kept apart from the hook rows and doesn't appear among them.
class RowAdapter : public agents::AgentAdapter {
 public:
  RowAdapter(std::string name, Json session_start, Json rows)
      : name_(std::move(name)), session_start_(std::move(session_start)), rows_(std::move(rows)) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }

 protected:
  // Copies the elements of the JSON array into a vector; an empty array gives an empty vector,
  // meaning no hooks.
  std::vector<Json> do_get_hook_configs() const override { return {rows_.begin(), rows_.end()}; }
  Json do_get_session_start_config() const override { return session_start_; }

 private:
  std::string name_;
  Json session_start_;
  Json rows_;
};

// Reads the whole hook payload from stdin before matching, then replays it to the command, since
// stdin can be consumed only once. The second pattern also accepts text between the two words, as
// in `git -C sub commit`. Discarded stderr and `|| true` keep a failing capture from failing the
// hook. The script sits inside single quotes, so it can't contain one itself.
inline const char* kCommitCapture =
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | trelbo attest add "
    "--from-hook --agent claude-code --user 2>/dev/null || true;; esac'";

// Rows may share event and matcher and differ only in command and phase, as the PreToolUse rows
// do, so those two fields alone don't identify a row.
inline std::vector<agents::AdapterPtr> declared_adapters() {
  Json claude_rows = Json::parse(R"J([
    {"type": "claude-code-hook", "event": "SessionStart", "matcher": "", "command": "trelbo rules context --phase session_start --event SessionStart", "phase": "session_start"},
    {"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "if": "Bash(git *)", "command": "trelbo rules context --phase pre_commit --event PreToolUse", "phase": "pre_commit"},
    {"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "if": "Bash(git *)", "command": "trelbo rules context --phase pre_push --event PreToolUse", "phase": "pre_push"},
    {"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "command": "trelbo rules context --event PreToolUse --agent claude-code", "phase": "enforcement"},
    {"type": "claude-code-hook", "event": "PostToolUse", "matcher": "ExitPlanMode", "command": "trelbo ledger mark spec-approved --from-hook --agent claude-code", "phase": "auto_mark_spec_approved"},
    {"type": "claude-code-hook", "event": "Notification", "matcher": "", "command": "trelbo attention record --from-hook --agent claude-code", "phase": "attention"}
  ])J");
  // Appended separately so the command's many double quotes need no JSON escaping. This is the one
  // row carrying `user_level`.
  claude_rows.push_back({{"type", "claude-code-hook"},
                         {"event", "PostToolUse"},
                         {"matcher", "Bash"},
                         {"command", kCommitCapture},
                         {"phase", "commit_capture"},
                         {"user_level", true}});
  // Builds the sync entry that three adapters return as their session start config; only the type
  // differs between them.
  auto sync_row = [](const char* type) {
    return Json{{"type", type}, {"event", "SessionStart"}, {"command", "trelbo sync --session-start"}, {"phase", "session_sync"}};
  };
  // The matcher is anchored here, unlike the plain `Bash` in the Claude rows, so a matcher can't
  // be assumed identical across agents.
  Json codex_rows = Json::parse(R"J([
    {"type": "codex-hook", "event": "SessionStart", "matcher": "", "command": "trelbo rules context --phase session_start --event SessionStart --agent codex-cli", "phase": "session_start"},
    {"type": "codex-hook", "event": "PreToolUse", "matcher": "^Bash$", "command": "trelbo rules context --phase pre_commit --event PreToolUse --agent codex-cli", "phase": "pre_commit"},
    {"type": "codex-hook", "event": "PreToolUse", "matcher": "^Bash$", "command": "trelbo rules context --phase pre_push --event PreToolUse --agent codex-cli", "phase": "pre_push"},
    {"type": "codex-hook", "event": "PreToolUse", "matcher": "^Bash$", "command": "trelbo rules context --event PreToolUse --agent codex-cli", "phase": "enforcement"}
  ])J");
  Json devin_rows = Json::parse(R"J([
    {"type": "devin-hook", "event": "SessionStart", "matcher": "", "command": "trelbo rules context --phase session_start --event SessionStart --agent devin", "phase": "session_start"},
    {"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", "command": "trelbo rules context --phase pre_commit --event PreToolUse --agent devin", "phase": "pre_commit"},
    {"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", "command": "trelbo rules context --phase pre_push --event PreToolUse --agent devin", "phase": "pre_push"},
    {"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", "command": "trelbo rules context --event PreToolUse --agent devin", "phase": "enforcement"},
    {"type": "devin-hook", "event": "PostToolUse", "matcher": "exit_plan_mode", "command": "trelbo ledger mark spec-approved --from-hook --agent devin", "phase": "auto_mark_spec_approved"},
    {"type": "devin-hook", "event": "PermissionRequest", "matcher": "", "command": "trelbo attention record --from-hook --agent devin", "phase": "attention"}
  ])J");
  Json gemini_rows = Json::parse(R"J([
    {"type": "gemini-hook", "event": "SessionStart", "matcher": "", "command": "trelbo rules context --phase session_start --event SessionStart --agent gemini-cli", "phase": "session_start"}
  ])J");
  // Sync is folded into the row's own command, as this adapter's session start config is empty.
  // The `;` runs the context step even if sync fails, and the redirect keeps sync output out of
  // the hook's output.
  Json cursor_rows = Json::parse(R"J([
    {"type": "cursor-hook", "event": "sessionStart", "command": "trelbo sync --session-start >/dev/null 2>&1; trelbo rules context --phase session_start --agent cursor", "phase": "session_start"}
  ])J");
  // An empty object stands for no session start config. The last adapter declares neither config
  // nor rows, covering an agent with nothing to install.
  return {
      std::make_shared<RowAdapter>("claude-code", sync_row("claude-code-hook"), claude_rows),
      std::make_shared<RowAdapter>("codex-cli", sync_row("codex-hook"), codex_rows),
      std::make_shared<RowAdapter>("devin", sync_row("devin-hook"), devin_rows),
      std::make_shared<RowAdapter>("gemini-cli", Json::object(), gemini_rows),
      std::make_shared<RowAdapter>("cursor", Json::object(), cursor_rows),
      std::make_shared<RowAdapter>("aider", Json::object(), Json::array()),
  };
}

class InstallerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place with a unique suffix.
    char tmpl[] = "/tmp/trelbo-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves symlinks, for instance where /tmp is itself a link, so paths compare equal to
    // resolved ones. The directory must already exist.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    repo_ = base_ / "repo";
    fs::create_directories(home_);
    fs::create_directories(repo_);
    // Saved before anything below alters the environment; otherwise TearDown would restore the
    // test's values.
    for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_AUTHOR_NAME",
                             "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR",
                             "GIT_INDEX_FILE", "GIT_WORK_TREE", "PATH"}) {
      saved_env_.emplace_back(name, core::getenv_opt(name));
    }
    // Inherited values, such as those set when tests run from a git hook, would point the commands
    // below at another repository.
    core::unsetenv_value("GIT_DIR");
    core::unsetenv_value("GIT_INDEX_FILE");
    core::unsetenv_value("GIT_WORK_TREE");
    support::use_private_git(home_, base_);
    // Naming the branch makes it independent of the configured default.
    git({"init", "-q", "-b", "main"});
    adapters_ = std::make_unique<agents::ScopedAdapters>(declared_adapters());
    core::set_stderr_writer([this](std::string_view text) { stderr_ += text; });
  }

  void TearDown() override {
    // Cleared first because the writer captures `this`, which dies with the fixture.
    core::set_stderr_writer(nullptr);
    adapters_.reset();
    // An empty optional means the variable was unset, which differs from set to an empty string,
    // so it is removed again.
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name.c_str(), *value);
      else core::unsetenv_value(name.c_str());
    }
    support::remove_test_tree(base_);
  }

  // Runs in `repo_` unless a directory is given. Only a failure to start is flagged as a test
  // failure; callers check the exit status themselves.
  core::RunResult git(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::RunOptions options;
    options.cwd = cwd.empty() ? repo_ : cwd;
    options.timeout = std::chrono::seconds(60);
    core::RunResult result = core::run(argv, options);
    EXPECT_TRUE(result.started) << result.error;
    return result;
  }

  static void write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // chmod. Setting the mode explicitly makes it exact whatever the umask.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  // A file that can't be opened yields an empty string, the same as an empty file.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps permissions plus setuid, setgid and sticky: 0100755
    // becomes 0755. A missing path gives 0, as `st` starts zeroed.
    return st.st_mode & 07777;
  }
  static Json json(const fs::path& path) { return core::loads(read(path)); }

  fs::path base_;
  fs::path home_;
  fs::path repo_;
  // Accumulates all text sent to the writer since SetUp; clear it to examine a single step.
  std::string stderr_;
  std::unique_ptr<agents::ScopedAdapters> adapters_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace trelbo::testing
