#pragma once
// Runs the real program the way a person or a hook row does: in a fresh git
// repository under a private HOME, with colour off and no agent in the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/build_paths.hpp"
#include "support/test_tree.hpp"

namespace trelbo::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::filesystem::temp_directory_path() /
            ("trelbo-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "home");
    repo_ = base_ / "repo";
    std::filesystem::create_directories(repo_);
    ASSERT_TRUE(core::run({"git", "init", "-q", repo_.string()}, options()).ok());
  }
  void TearDown() override { support::remove_test_tree(base_); }

  core::RunOptions options() const {
    core::RunOptions run;
    run.cwd = repo_;
    run.inherit_env = true;
    run.env["HOME"] = (base_ / "home").string();
    run.env["GIT_CONFIG_NOSYSTEM"] = "1";
    run.env["GIT_CEILING_DIRECTORIES"] = base_.string();
    run.env["NO_COLOR"] = "1";
    run.env["COLUMNS"] = "200";
    for (const char* name : {"TRELBO_API_KEY", "TRELBO_API_URL", "TRELBO_AGENT", "TRELBO_SESSION_ID",
                             "TRELBO_LOOP_SESSION_ID", "CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT",
                             "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID", "CODEX_HOME", "CODEX_ENV",
                             "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "CURSOR_AGENT", "GEMINI_CLI", "AIDER_MODEL",
                             "VORAZO_SESSION_DB", "AGENT_SESSION_ID"}) {
      run.env[name] = std::nullopt;
    }
    return run;
  }

  // The program with these arguments, standard input as given (the null device
  // when absent), and env_ on top of the environment.
  core::RunResult trelbo(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    core::RunOptions run = options();
    for (const auto& [name, value] : env_) run.env[name] = value;
    run.input = std::move(input);
    std::vector<std::string> argv{TRELBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return core::run(argv, run);
  }

  std::filesystem::path base_;
  std::filesystem::path repo_;
  std::map<std::string, std::string> env_;  // set for every run of the program
};

}  // namespace trelbo::testing
