#pragma once
// Shared fixture for the repository tool tests: a scratch tree in a temporary
// directory, a private HOME (so git never reads the developer's configuration)
// and helpers to write files, links and git history.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "core/process.hpp"
#include "support/git_env.hpp"

namespace trelbo::tools::testing {

namespace fs = std::filesystem;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test may move into its scratch tree; the next one starts where this one did.
    saved_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/trelbo-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Canonical, so expected paths compare equal even where /tmp is a link.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    root_ = base_ / "repo";
    fs::create_directories(home_);
    fs::create_directories(root_);
    support::use_private_git(home_, base_);
    core::set_log_sink([this](core::LogLevel level, std::string_view logger, std::string_view message) {
      logs_.emplace_back(level, std::string(logger), std::string(message));
    });
    core::set_stderr_writer([](std::string_view) {});
  }

  void TearDown() override {
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    // Directories made unreadable by a test must be opened up before removal.
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
  }

  // Writes bytes to root/rel, creating parent directories.
  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path file = root_ / rel;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  fs::path mkdir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  // A symbolic link at root/rel pointing at target (as written).
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  void fifo(const std::string& rel) { ASSERT_EQ(::mkfifo((root_ / rel).c_str(), 0644), 0); }

  // git with argv in dir (the repository by default); the test fails on error.
  std::string git(const std::vector<std::string>& args, const fs::path& dir = {}) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::RunOptions options;
    options.cwd = dir.empty() ? root_ : dir;
    options.timeout = std::chrono::seconds(30);
    core::RunResult result = core::run(argv, options);
    EXPECT_TRUE(result.ok()) << "git " << args.front() << ": " << result.err << result.error;
    return result.out;
  }
  void init_repo() { git({"init", "-q", "-b", "main"}); }
  void commit_file(const std::string& rel, const std::string& content, const std::string& message) {
    write(rel, content);
    git({"add", rel});
    git({"commit", "-q", "-m", message});
  }

  std::vector<std::string> messages_at(core::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& [lvl, logger, message] : logs_)
      if (lvl == level) out.push_back(message);
    return out;
  }

  // Runs fn where permissions apply: as is for an ordinary user, in a forked child
  // that dropped to "nobody" when the tests run as root. Answers fn's text.
  std::string without_privileges(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      std::string out = fn();
      ssize_t ignored = ::write(fds[1], out.data(), out.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
  }

  fs::path saved_cwd_;
  fs::path base_;
  fs::path home_;
  fs::path root_;
  std::vector<std::tuple<core::LogLevel, std::string, std::string>> logs_;
};

}  // namespace trelbo::tools::testing
