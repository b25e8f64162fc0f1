#pragma once
// A scratch world for the commit-capture tests: a real git repository in a temporary
// directory under a private HOME, scripted agent adapters in place of the registry's,
// and helpers to read the attestation log and the per-commit archives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "core/diff_hash.hpp"
#include "core/env.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "services/sync_core.hpp"
#include "tools/tool_test_support.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services::testing {

namespace fs = std::filesystem;
using core::Json;

// Holds the sidecar lock of `path` in a child process until released.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      utils::SidecarLock lock(path, 5.0);
      char byte = lock ? '1' : '0';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      ::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    held_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// An adapter whose every answer the test scripts.
class FakeAdapter : public agents::AgentAdapter {
 public:
  FakeAdapter(std::string name, std::string provider) : name_(std::move(name)), provider_(std::move(provider)) {}

  std::string name() const override { return name_; }
  std::string provider() const override { return provider_; }

  bool active = false;
  std::optional<std::string> current_session;
  // Telemetry by session id; "" is the answer for the adapter's current session.
  std::map<std::string, agents::AgentTelemetry> telemetry;
  bool telemetry_throws = false;
  agents::ShaSessions mentions;
  bool scan_throws = false;

  mutable std::atomic<int> telemetry_calls{0};
  mutable std::atomic<int> scan_calls{0};
  mutable std::optional<std::string> last_session_asked;
  mutable agents::ScanOptions last_scan;
  mutable std::vector<std::string> last_scan_shas;

  static agents::AgentTelemetry make_telemetry(const std::string& model, long long input = 10, long long output = 2) {
    agents::AgentTelemetry t;
    t.model = model;
    if (input || output) t.tokens = Json{{"input", input}, {"output", output}};
    t.api_call_count = 3;
    return t;
  }

 protected:
  bool do_detect() const override { return active; }
  std::optional<std::string> do_get_session_id(const fs::path&) const override { return current_session; }
  std::optional<agents::AgentTelemetry> do_get_telemetry_for_session(
      const fs::path&, const std::optional<std::string>& session_id) const override {
    ++telemetry_calls;
    last_session_asked = session_id;
    if (telemetry_throws) throw std::runtime_error("transcript unreadable");
    auto it = telemetry.find(session_id.value_or(""));
    if (it == telemetry.end()) return std::nullopt;
    return it->second;
  }
  agents::ShaSessions do_sessions_mentioning(const fs::path&, const std::vector<std::string>& shas,
                                             const agents::ScanOptions& options) const override {
    ++scan_calls;
    last_scan = options;
    last_scan_shas = shas;
    if (scan_throws) throw std::runtime_error("store locked");
    return mentions;
  }

 private:
  std::string name_;
  std::string provider_;
};

class CaptureTest : public tools::testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    for (const char* name : {"TRELBO_AGENT", "CLAUDECODE", "CLAUDE_CODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_THREAD_ID",
                             "CURSOR_TRACE_ID", "GEMINI_CLI", "AIDER_MODEL", "GIT_DIR", "GIT_WORK_TREE",
                             "GIT_INDEX_FILE", "TRELBO_DEBUG"}) {
      saved_env_.emplace_back(name, core::getenv_opt(name));
      core::unsetenv_value(name);
    }
    adapters_ = std::make_unique<agents::ScopedAdapters>(std::vector<agents::AdapterPtr>{});
  }
  void TearDown() override {
    adapters_.reset();
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name, *value);
      else core::unsetenv_value(name);
    }
    ToolTest::TearDown();
  }

  // Replaces the registry's adapters by these, in this order.
  void use_adapters(const std::vector<std::shared_ptr<FakeAdapter>>& list) {
    std::vector<agents::AdapterPtr> adapters(list.begin(), list.end());
    adapters_.reset();
    adapters_ = std::make_unique<agents::ScopedAdapters>(std::move(adapters));
  }

  // A repository with a local configuration and the given git identity.
  void init_configured(const std::string& config = "project_id: 7\n") {
    init_repo();
    git({"config", "user.name", "Config Dev"});
    git({"config", "user.email", "config.dev@example.com"});
    write(".trelbo/.platform/config.yaml", config);
  }
  std::string commit(const std::string& file, const std::string& content, const std::string& message) {
    commit_file(file, content, message);
    return head();
  }
  std::string head() { return core::py_strip(git({"rev-parse", "HEAD"})); }

  fs::path log_path() const { return paths::log_jsonl(root_); }
  fs::path archive(const std::string& sha) const { return paths::archived_attestation(root_, sha); }
  fs::path pending_file() const { return paths::commit_attestation(root_); }

  std::string log_text() const { return read(log_path()); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every object line of the log, parsed.
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    for (const std::string& line : core::py_split(log_text(), "\n")) {
      if (core::py_strip(line).empty()) continue;
      if (auto parsed = core::try_loads(line); parsed && parsed->is_object()) out.push_back(*parsed);
    }
    return out;
  }
  std::vector<Json> lines_for(const std::string& sha) const {
    std::vector<Json> out;
    for (const Json& line : log_lines())
      if (line.value("commit", "") == sha) out.push_back(line);
    return out;
  }
  Json archived(const std::string& sha) const { return core::yaml_load(read(archive(sha))); }

  // Appends records of other commits to the log, at least `bytes` of them, as the
  // history a folder without a project keeps unsent; written at once, since making
  // that many commits would take minutes.
  void grow_log(std::uint64_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      const Json entry = {{"commit", core::sha256_hex("earlier " + std::to_string(++earlier_records_)).substr(0, 40)},
                          {"branch", "main"},
                          {"timestamp", "2026-01-01T10:00:00Z"},
                          {"agent", "claude-code"},
                          {"summary", "An earlier change"},
                          {"synced", false}};
      text += log_line(entry) + "\n";
    }
    std::ofstream(log_path(), std::ios::binary | std::ios::app) << text;
  }

  // Writes the pending attestation the way `trelbo attest` does, bound to what is staged.
  void write_pending(const Json& record) {
    core::YamlDumpOptions options;
    options.sort_keys = false;
    write(".trelbo/.commit-attestation.yaml", "---\n" + core::yaml_dump(record, options));
  }
  Json attestation_for_staged(const std::string& summary) {
    std::optional<std::string> hash = core::get_staged_diff_hash(root_);
    EXPECT_TRUE(hash.has_value());
    return Json{{"staged_diff_hash", hash.value_or("")}, {"timestamp", "2024-05-01T10:00:00Z"},
                {"agent_model", "model-x"}, {"summary", summary}};
  }

  // True when a log record (any level) contains the text.
  bool logged(const std::string& needle) const {
    for (const auto& entry : logs_)
      if (std::get<2>(entry).find(needle) != std::string::npos) return true;
    return false;
  }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
  std::unique_ptr<agents::ScopedAdapters> adapters_;
  int sha_counter_ = 0;
  int earlier_records_ = 0;
};

}  // namespace trelbo::services::testing
