// Cost of `trelbo session context` on a Claude Code transcript (20 MiB by default),
// against the adapter's transcript walk alone over the same file. The desktop
// cockpit polls the command, so this is a product number: the target is at most
// 100 ms for the whole command, process start included. The home folder also holds
// a large ~/.claude.json, as a long-used Claude Code install has.
// The two sides take turns, round after round, and each keeps its best time.
// Usage: build/bench_session_context [megabytes, default 20] [rounds, default 9] [keep]
// With "keep" the files stay, and the command to profile is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agents/claude_code.hpp"
#include "claude_transcript.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace agents = trelbo::agents;
namespace core = trelbo::core;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr double TARGET_MS = 100.0;

// A ~/.claude.json with a few thousand projects, each with its history, about 8 MiB.
void write_claude_json(const fs::path& path, const fs::path& repo) {
  Json projects = Json::object();
  for (int i = 0; i < 3000; ++i) {
    Json history = Json::array();
    for (int h = 0; h < 8; ++h) {
      history.push_back(Json{{"display", "refactor the module " + std::to_string(h) + std::string(300, 'x')},
                             {"pastedContents", Json::object()}});
    }
    projects["/home/dev/project-" + std::to_string(i)] =
        Json{{"allowedTools", Json::array()}, {"history", history}, {"mcpServers", Json::object()}};
  }
  projects[repo.string()] = Json{{"allowedTools", Json::array()}, {"mcpServers", Json::object()}};
  std::ofstream(path, std::ios::binary) << core::dumps_default(
      Json{{"numStartups", 412}, {"projects", projects}, {"mcpServers", Json::object()}});
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const fs::path trelbo = core::executable_path().parent_path() / "trelbo";
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  const fs::path home = base / "home";
  const fs::path repo = base / "repo";
  fs::create_directories(repo);
  const std::string id = "3f1c2b9a-0000-4000-8000-000000000001";
  const fs::path folder = home / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(repo.string());
  fs::create_directories(folder);
  const fs::path transcript = folder / (id + ".jsonl");
  trelbo::bench::write_transcript(transcript, megabytes * 1024 * 1024);
  write_claude_json(home / ".claude.json", repo);
  core::setenv_value("HOME", home.string());

  core::RunOptions options;
  options.cwd = repo;
  options.inherit_env = true;
  options.env["HOME"] = home.string();
  for (const char* name : {"TRELBO_AGENT", "TRELBO_SESSION_ID", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"}) {
    options.env[name] = std::nullopt;
  }
  options.timeout = std::chrono::minutes(1);
  const std::vector<std::string> command = {trelbo.string(), "session", "context", "--agent", "claude-code",
                                            "--session",     id,        "--cwd",   repo.string()};

  double walk_best = 1e9;
  double command_best = 1e9;
  std::string status;
  long long entries = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto walk_start = Clock::now();
    const auto walk = agents::ClaudeCodeAdapter::walk_session(transcript);
    walk_best = std::min(walk_best, seconds_since(walk_start));
    if (!walk) {
      std::printf("the transcript walk answered nothing\n");
      return 1;
    }
    entries = walk->valid_entries;

    const auto command_start = Clock::now();
    const core::RunResult run = core::run(command, options);
    command_best = std::min(command_best, seconds_since(command_start));
    if (!run.ok()) {
      std::printf("session context failed: %s%s\n", run.err.c_str(), run.error.c_str());
      return 1;
    }
    const std::optional<Json> result = core::try_loads(run.out);
    status = result ? core::get_string(*result, "status") : "unreadable";
  }
  const double mib = static_cast<double>(fs::file_size(transcript)) / (1024.0 * 1024.0);
  const double claude_json_mib = static_cast<double>(fs::file_size(home / ".claude.json")) / (1024.0 * 1024.0);
  std::printf("claude transcript: %.1f MiB, %lld lines; ~/.claude.json %.1f MiB\n", mib, entries, claude_json_mib);
  std::printf("adapter walk alone:     %6.1f ms\n", walk_best * 1000);
  std::printf("session context (%s): %6.1f ms, process start included (target: at most %.0f ms)\n", status.c_str(),
              command_best * 1000, TARGET_MS);
  std::printf("ratio: the command takes %.2fx the walk alone\n", command_best / walk_best);
  if (argc > 3 && std::string(argv[3]) == "keep") {
    std::printf("kept: HOME=%s %s session context --agent claude-code --session %s --cwd %s\n", home.c_str(),
                trelbo.c_str(), id.c_str(), repo.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return status == "ready" && command_best * 1000 <= TARGET_MS ? 0 : 2;
}
