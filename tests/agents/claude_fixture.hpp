/*
 * Gives adapter tests an isolated environment and made-up transcripts, so results do not depend on
 * the user's real sessions. The builders return Json lines, jsonl joins them into text, and
 * transcript writes that text below the folder that folder_for derives from a launch directory.
 * SetUp changes process-wide state, namely environment variables, the log sink and the stderr
 * writer, and TearDown puts it back, so tests in one process must not run in parallel. A derived
 * fixture has to call this SetUp before it uses the paths.
 */
#pragma once
// A private HOME holding a Claude Code projects tree, repositories beside it,
// builders for transcript lines shaped like Claude Code's own, and the captured
// log records.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/claude_code.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;
using core::Json;

// A session id: 8-4-4-4-12 hex digits.
inline std::string session_uuid(int n) {
  // The text takes 36 characters and a terminator, which fits in 40. The same n gives the same id,
  // so tests can name a session again without storing it.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

inline Json usage_block(long long input, long long cache_creation, long long cache_read, long long output) {
  // The shape Claude Code writes, with the nested cache detail the walk ignores.
  return Json{{"input_tokens", input},
              {"cache_creation_input_tokens", cache_creation},
              {"cache_read_input_tokens", cache_read},
              {"cache_creation", {{"ephemeral_5m_input_tokens", cache_creation}, {"ephemeral_1h_input_tokens", 0}}},
              {"output_tokens", output},
              {"service_tier", "standard"}};
}

inline Json tool_use(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// Must stay an aggregate, because tests fill it with designated initializers. Those have to follow
// declaration order, so moving a field can break callers.
struct AssistantLine {
  Json content = Json::array();
  Json usage = nullptr;  // null: no usage block
  std::string model = "claude-sonnet-4-5-20250929";
  std::string message_id;  // empty: none
  std::string request_id;  // empty: none
  std::string cwd;         // empty: none recorded
  std::string timestamp = "2025-07-10T09:12:31.118Z";
};

inline Json assistant(const AssistantLine& a) {
  Json message = Json::object();
  // Optional fields are left out when empty rather than written as empty strings, so a test can
  // produce lines that lack an id, a usage block or a directory.
  if (!a.message_id.empty()) message["id"] = a.message_id;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = a.model;
  message["content"] = a.content;
  message["stop_reason"] = nullptr;
  if (!a.usage.is_null()) message["usage"] = a.usage;
  Json line = Json::object();
  line["parentUuid"] = "9a1c";
  line["isSidechain"] = false;
  line["userType"] = "external";
  if (!a.cwd.empty()) line["cwd"] = a.cwd;
  line["sessionId"] = "s";
  line["version"] = "1.0.51";
  line["gitBranch"] = "main";
  line["message"] = std::move(message);
  if (!a.request_id.empty()) line["requestId"] = a.request_id;
  line["type"] = "assistant";
  line["uuid"] = "u";
  line["timestamp"] = a.timestamp;
  return line;
}

// An assistant line with one usage block and no content.
inline Json usage_line(long long input, long long cache_creation, long long cache_read, long long output,
                       const std::string& model = "claude-sonnet-4-5-20250929") {
  // Both ids stay empty here; use an AssistantLine directly when lines must belong to the same
  // response.
  AssistantLine a;
  a.usage = usage_block(input, cache_creation, cache_read, output);
  a.model = model;
  a.content = Json::array({Json{{"type", "text"}, {"text", "ok"}}});
  return assistant(a);
}

inline Json tool_result(const std::string& id, Json is_error, const std::string& text = "done") {
  Json block{{"tool_use_id", id}, {"type", "tool_result"}, {"content", text}};
  // Three states are possible: true and false are written as given, while null leaves the field
  // out.
  if (!is_error.is_null()) block["is_error"] = std::move(is_error);
  return Json{{"parentUuid", "p"},
              {"type", "user"},
              {"message", {{"role", "user"}, {"content", Json::array({block})}}},
              {"timestamp", "2025-07-10T09:12:32.000Z"}};
}

// The line Claude Code writes as a tool call begins (before the assistant entry that
// issued the call reaches the file).
inline Json call_started(const std::string& tool_use_id, const std::string& command) {
  return Json{{"type", "call-started"},
              {"sessionId", "s"},
              {"timestamp", "2025-07-10T09:12:31.200Z"},
              {"toolUseId", tool_use_id},
              {"name", "Bash"},
              {"input", {{"command", command}, {"description", "run"}}}};
}

inline Json cwd_line(const std::string& cwd) {
  return Json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", "hello"}}}};
}

// Ends each line with a newline, including the last, so results can be joined or appended to an
// existing transcript. An empty list gives an empty string.
inline std::string jsonl(const std::vector<Json>& lines) {
  std::string text;
  for (const Json& line : lines) text += core::dumps_compact(line) + "\n";
  return text;
}

class ClaudeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-claude-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path, since /tmp itself may be one, so that paths made here
    // compare equal to paths resolved elsewhere.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    projects_ = home_ / ".claude" / "projects";
    fs::create_directories(projects_);
    // The old values must be saved before the calls below change them. An unset variable is kept
    // as an empty optional.
    for (const char* name :
         {"HOME", "USERPROFILE", "TRELBO_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE"})
      saved_env_.emplace_back(name, core::getenv_opt(name));
    core::setenv_value("HOME", home_.string());
    for (const char* name : {"USERPROFILE", "TRELBO_AGENT", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE"})
      core::unsetenv_value(name);
    // The sink captures this fixture, so it has to be removed before the fixture is destroyed;
    // TearDown does so first.
    core::set_log_sink([this](core::LogLevel, std::string_view logger, std::string_view message) {
      logs_.emplace_back(std::string(logger), std::string(message));
    });
    core::set_stderr_writer([](std::string_view) {});
  }

  void TearDown() override {
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
    for (const auto& [name, value] : saved_env_) {
      // A variable that was unset before is unset again, not set to an empty string.
      if (value)
        core::setenv_value(name, *value);
      else
        core::unsetenv_value(name);
    }
    std::error_code ec;
    // Gives the owner access to the base folder again in case a test took it away, as removal
    // would otherwise fail. The error code keeps cleanup from throwing.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  // Creates missing parent folders and replaces earlier content. The stream closes on return, so
  // the caller can read the file or set its time at once.
  static fs::path write_at(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  static void set_mtime(const fs::path& path, double seconds) {
    timeval times[2];
    // Sets access and modification time alike, splitting the fraction into microseconds: 1000.5
    // becomes 1000 seconds and 500000 microseconds.
    for (timeval& t : times) {
      t.tv_sec = static_cast<time_t>(seconds);
      t.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(t.tv_sec)) * 1e6);
    }
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
  }

  fs::path make_repo(const std::string& rel) {
    // Creates a plain folder, not a git repository; a test that needs commits runs git init in it.
    fs::path repo = base_ / rel;
    fs::create_directories(repo);
    return repo;
  }

  // The project folder Claude Code would name after a launch directory.
  fs::path folder_for(const fs::path& launch_dir) const {
    // Returns the path without creating it, which lets tests cover a repository that has no
    // project folder.
    return projects_ / agents::ClaudeCodeAdapter::project_key(launch_dir.string());
  }

  fs::path transcript(const fs::path& folder, const std::string& id, const std::string& content,
                      std::optional<double> mtime = std::nullopt) {
    fs::path file = write_at(folder / (id + ".jsonl"), content);
    // The time is set after writing, because the write would otherwise replace it with the current
    // time.
    if (mtime) set_mtime(file, *mtime);
    return file;
  }

  bool logged(const std::string& needle) const {
    for (const auto& [logger, message] : logs_)
      if (message.find(needle) != std::string::npos) return true;
    return false;
  }
  std::size_t log_count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& [logger, message] : logs_)
      if (message.find(needle) != std::string::npos) ++n;
    return n;
  }

  fs::path base_;
  fs::path home_;
  fs::path projects_;
  // Constructed before SetUp changes HOME, so the tests depend on it looking up HOME when a method
  // runs.
  agents::ClaudeCodeAdapter adapter_;
  std::vector<std::pair<std::string, std::string>> logs_;

 private:
  // The names point to string literals, which outlive the fixture.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
};

}  // namespace trelbo::testing
