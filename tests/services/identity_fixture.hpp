/*
 * Gives each test a directory of its own under /tmp, with a home folder in it, and puts the
 * process back afterwards. SetUp saves the current directory and the variables in kEnv, clears
 * those variables, hands the new home to the git setup and then redirects log and stderr output
 * into members. TearDown takes the redirections off first, restores directory and variables, and
 * deletes the tree last. Tests build repositories with make_repo and look at results through
 * read_file, mode_of and logged.
 */
#pragma once
// A scratch world for the identity, scope and personal-tree tests: a private HOME
// (so nothing reads or writes the developer's own configuration), a directory for
// repositories, helpers to make real git repositories and write files, and captured
// log records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "support/git_env.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the path, for instance where /tmp itself is a link, so that paths built
    // from base_ compare equal to resolved ones.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_);
    saved_cwd_ = fs::current_path();
    for (const char* name : kEnv) {
      auto value = core::getenv_opt(name);
      // An empty optional records that the variable was not set, so TearDown can unset it again
      // instead of leaving it as an empty string.
      saved_env_.emplace_back(name, value);
      core::unsetenv_value(name);
    }
    // Has to follow the loop, which unsets HOME and several GIT_ variables and would wipe such
    // settings made earlier.
    support::use_private_git(home_, base_);
    core::set_log_sink([this](core::LogLevel level, std::string_view logger, std::string_view message) {
      logs_.emplace_back(level, std::string(logger), std::string(message));
    });
    core::set_stderr_writer([this](std::string_view text) { stderr_ += text; });
  }

  void TearDown() override {
    // Both callbacks hold this, so they must be gone before the fixture is destroyed.
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name, *value);
      else core::unsetenv_value(name);
    }
    // A test may leave folders without access rights, which would stop remove_all. Each folder
    // gets the owner's rights when it is visited, before the increment goes into it. Links are
    // passed over because fs::permissions follows them and could change something outside the
    // tree.
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
  }

  // A fresh git repository base/<name> with one commit; origin set when given.
  fs::path make_repo(const std::string& name, const std::string& origin = "") {
    fs::path root = base_ / name;
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    write_file(root / "README.md", "hello\n");
    git(root, {"add", "README.md"});
    git(root, {"commit", "-q", "-m", "init"});
    if (!origin.empty()) git(root, {"remote", "add", "origin", origin});
    return root;
  }

  void git(const fs::path& root, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = core::run(argv);
    // A failed ASSERT leaves only this helper: the test counts as failed, but make_repo runs on.
    ASSERT_TRUE(result.ok()) << result.err << result.error;
  }

  // File helpers, also for free functions of the tests.
 public:
  static void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A missing file reads as an empty string, so a test that cares must check existence itself.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  }

 protected:
  // The user configuration ~/.trelbo/config.yaml.
  void write_user_config(const std::string& yaml) { write_file(home_ / ".trelbo" / "config.yaml", yaml); }
  // The repository's local configuration .trelbo/.platform/config.yaml.
  static void write_local_config(const fs::path& root, const std::string& yaml) {
    write_file(root / ".trelbo" / ".platform" / "config.yaml", yaml);
  }

  bool logged(const std::string& needle) const {
    for (const auto& entry : logs_)
      if (std::get<2>(entry).find(needle) != std::string::npos) return true;
    return false;
  }

  static constexpr const char* kEnv[] = {"HOME", "TRELBO_API_KEY", "TRELBO_API_URL", "TRELBO_AGENT",
                                         "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                         "CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT",
                                         "CODEX_THREAD_ID", "CURSOR_TRACE_ID", "GEMINI_CLI",
                                         "AIDER_MODEL", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES"};

  fs::path base_;
  fs::path home_;
  fs::path saved_cwd_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
  std::vector<std::tuple<core::LogLevel, std::string, std::string>> logs_;
  std::string stderr_;
};

}  // namespace trelbo::testing
