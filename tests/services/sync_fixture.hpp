#pragma once
// A scratch world for the upload, resolution and refresh tests: a private HOME, an
// environment without agent or platform variables, no agent adapters unless a test
// installs fakes, real git repositories with a local configuration, and captured log
// records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "support/git_env.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;
using core::Json;

class SyncTest : public ::testing::Test {
 public:
  // A fake full commit hash, distinct per number.
  static std::string sha(int n) { return fmt::format("{:040x}", n + 1); }
  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }


 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-sync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_);
    for (const char* name : kEnv) {
      saved_env_.emplace_back(name, core::getenv_opt(name));
      core::unsetenv_value(name);
    }
    support::use_private_git(home_, base_);
    core::setenv_value("TRELBO_HTTP_TIMEOUT", "5");
    // No real npx from the machine: tests that want one put a fake on PATH.
    core::setenv_value("TRELBO_SKIP_PLATFORM_SKILLS", "1");
    adapters_ = std::make_unique<agents::ScopedAdapters>(std::vector<agents::AdapterPtr>{});
    core::set_log_sink([this](core::LogLevel level, std::string_view logger, std::string_view message) {
      logs_.emplace_back(level, std::string(logger), std::string(message));
    });
    core::set_stderr_writer([this](std::string_view text) { stderr_ += text; });
  }

  void TearDown() override {
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
    adapters_.reset();
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name.c_str(), *value);
      else core::unsetenv_value(name.c_str());
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
  }

  // A git repository base/<name> with one commit and a local configuration.
  fs::path make_repo(const std::string& name = "repo", const std::string& origin = "",
                     const Json& config = Json::object({{"project_id", 42}})) {
    fs::path root = base_ / name;
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    write_file(root / "README.md", "hello\n");
    git(root, {"add", "README.md"});
    git(root, {"commit", "-q", "-m", "init"});
    if (!origin.empty()) git(root, {"remote", "add", "origin", origin});
    if (!config.is_null()) write_config(root, config);
    return root;
  }

  void write_config(const fs::path& root, const Json& config) {
    write_file(paths::config_yaml(root), core::yaml_dump(config, {.sort_keys = false}));
  }
  Json read_config(const fs::path& root) { return core::yaml_load(read_file(paths::config_yaml(root))); }

  std::string git(const fs::path& root, const std::vector<std::string>& args) {
    core::RunResult result = core::run_git(root, args);
    EXPECT_TRUE(result.ok()) << "git failed: " << result.err;
    return result.out;
  }

  // One attestation log line as the appender writes it.
  static Json log_entry(const std::string& commit, const Json& extra = Json::object()) {
    Json entry = Json::object({{"commit", commit},
                               {"branch", "main"},
                               {"timestamp", "2024-05-01T10:00:00Z"},
                               {"agent", "claude-code"},
                               {"summary", "work"},
                               {"synced", false}});
    for (const auto& [key, value] : extra.items()) entry[key] = value;
    return entry;
  }
  static void write_log(const fs::path& root, const std::vector<Json>& entries, const std::string& tail = "") {
    std::string text;
    for (const Json& entry : entries) text += core::dumps_default(entry) + "\n";
    write_file(paths::log_jsonl(root), text + tail);
  }
  // The log's lines parsed, in order (lines that do not parse are skipped).
  static std::vector<Json> log_lines(const fs::path& root) {
    std::vector<Json> lines;
    std::istringstream in(read_file(paths::log_jsonl(root)));
    for (std::string line; std::getline(in, line);) {
      if (auto parsed = core::try_loads(line)) lines.push_back(*parsed);
    }
    return lines;
  }

  // The messages logged at a level (any logger).
  std::vector<std::string> messages(core::LogLevel level) const {
    std::vector<std::string> found;
    for (const auto& [lvl, logger, message] : logs_)
      if (lvl == level) found.push_back(message);
    return found;
  }
  bool logged(core::LogLevel level, const std::string& prefix) const {
    for (const auto& [lvl, logger, message] : logs_)
      if (lvl == level && message.rfind(prefix, 0) == 0) return true;
    return false;
  }

  fs::path base_;
  fs::path home_;
  std::string stderr_;
  std::vector<std::tuple<core::LogLevel, std::string, std::string>> logs_;

 private:
  static constexpr const char* kEnv[] = {
      "HOME", "TRELBO_API_KEY", "TRELBO_API_URL", "TRELBO_DEBUG", "TRELBO_SKIP_PLATFORM_SKILLS",
      "TRELBO_HTTP_TIMEOUT", "TRELBO_AGENT", "TRELBO_SESSION_ID", "TRELBO_LOOP_SESSION_ID", "AGENT_SESSION_ID",
      "CLAUDE_CODE_SESSION_ID", "CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_THREAD_ID",
      "CODEX_HOME", "CODEX_ENV", "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "GEMINI_CLI", "AIDER_MODEL", "PATH",
      "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
      "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::unique_ptr<agents::ScopedAdapters> adapters_;
};

// An adapter whose answers a test chooses, recording what it was handed.
class FakeAdapter : public agents::AgentAdapter {
 public:
  explicit FakeAdapter(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }

  bool detected = false;
  std::optional<std::string> session_id;
  bool covers = false;
  bool fail_write = false;
  mutable std::vector<std::vector<Json>> written;

 protected:
  bool do_detect() const override { return detected; }
  std::optional<std::string> do_get_session_id(const fs::path&) const override { return session_id; }
  bool do_npx_covers_skills(const fs::path&) const override { return covers; }
  void do_write_skills(const fs::path&, const std::vector<Json>& skills) const override {
    written.push_back(skills);
    if (fail_write) throw std::runtime_error("disk full");
  }

 private:
  std::string name_;
};

}  // namespace trelbo::testing
