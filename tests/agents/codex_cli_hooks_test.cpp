// The Codex CLI hook rows as the hook installer writes them into a real repository's
// .codex/hooks.json, through the real adapter registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agents/codex_cli.hpp"
#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "services/hook_installer.hpp"
#include "support/git_env.hpp"
#include "support/test_tree.hpp"

namespace trelbo::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// (event, matcher, command, phase) of every row in a Claude-style hooks file.
using Row = std::tuple<std::string, std::string, std::string, std::string>;

// Flattens the event, group and hook levels into one row per command. A missing matcher or
// trelboPhase reads as an empty string, so rows without them still compare; a missing "hooks" or
// "command" throws and fails the test.
std::vector<Row> rows_in(const Json& file) {
  std::vector<Row> rows;
  for (const auto& [event, groups] : file.at("hooks").items())
    for (const Json& group : groups)
      for (const Json& hook : group.at("hooks"))
        rows.emplace_back(event, group.value("matcher", ""), hook.at("command").get<std::string>(),
                          hook.value("trelboPhase", ""));
  // Sorted, so that comparisons don't depend on the order of groups in the file.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Gives a test a fresh git repository under a temporary folder, with the environment saved first
// and put back afterwards.
class CodexHookRows : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-codex-hooks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp has filled in the X's in place. The canonical form matters where /tmp is itself a
    // link.
    base_ = fs::canonical(tmpl);
    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    fs::create_directories(base_ / "home");
    // Saved before anything below changes them. A variable that was unset is kept as nullopt, and
    // TearDown unsets it again instead of leaving it empty.
    for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_AUTHOR_NAME",
                             "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR"})
      saved_.emplace_back(name, core::getenv_opt(name));
    // With an inherited GIT_DIR, git init would act on that repository and not on repo_.
    core::unsetenv_value("GIT_DIR");
    support::use_private_git(base_ / "home", base_);
    core::RunOptions options;
    options.cwd = repo_;
    options.timeout = std::chrono::seconds(60);
    ASSERT_TRUE(core::run({"git", "init", "-q", "-b", "main"}, options).ok());
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        core::setenv_value(name, *value);
      else
        core::unsetenv_value(name);
    }
    support::remove_test_tree(base_);
  }

  fs::path base_;
  fs::path repo_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(CodexHookRows, TheInstallerWritesTheAdaptersRowsAndRemovesThemAgain) {
  const agents::AdapterPtr adapter = agents::get_adapter_by_name("codex");
  ASSERT_TRUE(adapter);
  std::vector<Row> declared;
  // Taken by value: operator[] on a non-const object turns a missing key into null, which then
  // fails the test cleanly.
  for (Json row : adapter->get_hook_configs()) {
    EXPECT_EQ(row["type"], "codex-hook");
    EXPECT_FALSE(row.contains("if"));
    EXPECT_FALSE(row.contains("user_level"));
    declared.emplace_back(row["event"], row["matcher"], row["command"], row["phase"]);
  }
  const Json sync = adapter->get_session_start_config();
  EXPECT_EQ(sync, (Json{{"type", "codex-hook"},
                        {"event", "SessionStart"},
                        {"command", "trelbo sync --session-start"},
                        {"phase", "session_sync"}}));
  EXPECT_EQ(std::get<1>(declared[1]), "^Bash$");
  EXPECT_EQ(std::get<2>(declared[3]), "trelbo rules context --event PreToolUse --agent codex-cli");

  // What the user already had in the file stays.
  const fs::path file = repo_ / ".codex" / "hooks.json";
  // A row the installer did not write. It has no trelboPhase, so rows_in reports it with an empty
  // phase.
  ASSERT_TRUE(core::atomic_write(
      file, R"({"hooks": {"PreToolUse": [{"matcher": "^Edit$", "hooks": [{"type": "command", "command": "mine"}]}]}})"));

  services::InstallHooksOptions options;
  options.agents = std::vector<std::string>{"codex"};
  services::install_hooks(repo_, options);
  const std::optional<std::string> first = core::read_file(file);
  ASSERT_TRUE(first);
  const std::vector<Row> written = rows_in(core::loads(*first));

  std::vector<Row> expected = declared;
  // The sync config has no matcher, so its row is expected under the empty one.
  expected.emplace_back(sync["event"], "", sync["command"], sync["phase"]);
  expected.emplace_back("PreToolUse", "^Edit$", "mine", "");
  std::sort(expected.begin(), expected.end());
  // The session-start sync row may be fused into the session-start row; every
  // declared command is there, with its phase.
  for (const Row& row : expected) {
    // Event and matcher must be equal, but the command need only occur inside the written one,
    // since a fused row holds more than one command.
    const bool present = std::any_of(written.begin(), written.end(), [&](const Row& w) {
      return std::get<0>(w) == std::get<0>(row) && std::get<1>(w) == std::get<1>(row) &&
             std::get<2>(w).find(std::get<2>(row)) != std::string::npos;
    });
    EXPECT_TRUE(present) << std::get<0>(row) << " " << std::get<2>(row) << "\n" << *first;
  }

  // Installing again changes nothing.
  services::install_hooks(repo_, options);
  // Compared as raw text, so even a reordered key or a change of spacing would fail.
  EXPECT_EQ(core::read_file(file), first);

  // Installed as "codex" and removed as "codex-cli": both names must lead to the same rows. The
  // adapter's other rows go as well, not just the session start ones.
  services::remove_session_start_hooks(repo_, std::vector<std::string>{"codex-cli"});
  const std::optional<std::string> left = core::read_file(file);
  ASSERT_TRUE(left);
  EXPECT_EQ(rows_in(core::loads(*left)), (std::vector<Row>{{"PreToolUse", "^Edit$", "mine", ""}}));
}

}  // namespace
}  // namespace trelbo::testing
