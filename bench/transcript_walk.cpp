// Cost of the Claude Code and Codex CLI telemetry walks over a session file at the
// 50 MiB cap, each against a python3 loop that only runs json.loads over every line
// of the same file. The walks run in the post-commit hook and over the machine's
// recent sessions at session start, so these are product numbers. The target is a
// ratio of at least 10 for each.
// The two sides take turns, round after round, and each keeps its best time, so
// that a slow spell of the machine falls on both and disturbs the ratio little.
// Usage: build/bench_transcript_walk [megabytes, default 50] [rounds, default 7]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/codex_cli.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "claude_transcript.hpp"

using trelbo::core::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace agents = trelbo::agents;
namespace core = trelbo::core;

namespace {

using trelbo::bench::filler;
using trelbo::bench::write_transcript;

std::string rollout_line(const std::string& type, Json payload, int n) {
  Json line = Json::object();
  line["timestamp"] = "2025-09-10T08:" + std::to_string(10 + n % 50) + ":31.118Z";
  line["type"] = type;
  line["payload"] = std::move(payload);
  return core::dumps_compact(line) + "\n";
}

// A Codex CLI session: its metadata, then turns of a user message, reasoning, a
// shell call or a patch with its output, an agent message and a token count, until
// the file has the asked size.
void write_rollout(const fs::path& path, const std::string& id, const std::string& cwd, std::size_t target) {
  std::mt19937 rng(11);
  std::ofstream out(path, std::ios::binary);
  std::string meta = rollout_line("session_meta",
                                  Json{{"id", id},
                                       {"timestamp", "2025-09-10T08:00:00.000Z"},
                                       {"cwd", cwd},
                                       {"originator", "codex_cli_rs"},
                                       {"cli_version", "0.36.0"},
                                       {"instructions", filler(rng, 2000)},
                                       {"git", {{"commit_hash", std::string(40, 'a')}, {"branch", "main"}}}},
                                  0);
  out << meta;
  std::size_t size = meta.size();
  const char* commands[] = {"rg -n \"TODO\" src", "npm test", "git status --short", "sed -n 1,80p src/f.ts",
                            "trelbo rules context --event PreToolUse"};
  long long input = 0;
  long long cached = 0;
  long long output = 0;
  for (int n = 1; size < target; ++n) {
    std::string chunk;
    if (n % 8 == 1) {
      chunk += rollout_line("turn_context",
                            Json{{"cwd", cwd},
                                 {"approval_policy", "on-request"},
                                 {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                                 {"model", "gpt-5-codex"},
                                 {"effort", "medium"},
                                 {"summary", "auto"}},
                            n);
      const std::string text = filler(rng, 400);
      chunk += rollout_line("response_item",
                            Json{{"type", "message"},
                                 {"role", "user"},
                                 {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}},
                            n);
      chunk += rollout_line("event_msg", Json{{"type", "user_message"}, {"message", text}, {"images", Json::array()}}, n);
    }
    chunk += rollout_line("response_item",
                          Json{{"type", "reasoning"},
                               {"summary", Json::array({Json{{"type", "summary_text"}, {"text", filler(rng, 300)}}})},
                               {"content", nullptr},
                               {"encrypted_content", std::string(1200 + rng() % 2000, 'g')}},
                          n);
    const std::string call_id = "call_" + std::to_string(n);
    if (n % 5 == 0) {
      const std::string file = "src/f" + std::to_string(n % 70) + ".ts";
      chunk += rollout_line("response_item",
                            Json{{"type", "custom_tool_call"},
                                 {"status", "completed"},
                                 {"call_id", call_id},
                                 {"name", "apply_patch"},
                                 {"input", "*** Begin Patch\n*** Update File: " + file + "\n@@\n-" + filler(rng, 500) +
                                               "\n+" + filler(rng, 600) + "\n*** End Patch\n"}},
                            n);
      chunk += rollout_line("response_item",
                            Json{{"type", "custom_tool_call_output"},
                                 {"call_id", call_id},
                                 {"output", "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the "
                                            "following files:\nM " + file + "\n"}},
                            n);
    } else {
      const std::string command = commands[rng() % (sizeof commands / sizeof *commands)];
      Json arguments = {{"command", Json::array({"bash", "-lc", command})}, {"workdir", cwd}, {"timeout_ms", 120000}};
      chunk += rollout_line("response_item",
                            Json{{"type", "function_call"},
                                 {"name", "shell"},
                                 {"arguments", core::dumps_compact(arguments)},
                                 {"call_id", call_id}},
                            n);
      const std::size_t result_size = n % 40 == 0 ? 60000 : 1500 + rng() % 4000;
      Json result = {{"output", filler(rng, result_size)},
                     {"metadata", {{"exit_code", n % 17 == 0 ? 1 : 0}, {"duration_seconds", 0.4}}}};
      chunk += rollout_line(
          "response_item",
          Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", core::dumps_compact(result)}}, n);
    }
    if (n % 3 == 0) {
      const std::string text = filler(rng, 250);
      chunk += rollout_line("event_msg", Json{{"type", "agent_message"}, {"message", text}}, n);
      chunk += rollout_line("response_item",
                            Json{{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}},
                            n);
    }
    const long long turn_input = 30000 + n * 40;
    input += turn_input;
    cached += turn_input - 900;
    output += 350;
    Json last = {{"input_tokens", turn_input},
                 {"cached_input_tokens", turn_input - 900},
                 {"output_tokens", 350},
                 {"reasoning_output_tokens", 200},
                 {"total_tokens", turn_input + 350}};
    Json total = {{"input_tokens", input},
                  {"cached_input_tokens", cached},
                  {"output_tokens", output},
                  {"reasoning_output_tokens", n * 200},
                  {"total_tokens", input + output}};
    chunk += rollout_line(
        "event_msg",
        Json{{"type", "token_count"},
             {"info", {{"total_token_usage", total}, {"last_token_usage", last}, {"model_context_window", 272000}}},
             {"rate_limits",
              {{"primary", {{"used_percent", 12.0}, {"window_minutes", 299}, {"resets_in_seconds", 7200}}}}}},
        n);
    if (size + chunk.size() > target) break;
    out << chunk;
    size += chunk.size();
  }
}

// One timed pass; the interpreter's start is not counted.
const char* kPython = R"(import json, sys, time
start = time.perf_counter()
with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
    for line in f:
        line = line.strip()
        if not line:
            continue
        try:
            json.loads(line)
        except ValueError:
            pass
print(time.perf_counter() - start)
)";

struct Case {
  const char* name;
  fs::path file;
  std::function<std::optional<agents::AgentTelemetry>()> walk;
  const char* unit;  // what the record's api_call_count counts
};

// Runs one case, the walk and the python3 loop taking turns, and prints its figures.
// False when the walk answered nothing.
bool run_case(const Case& c, const fs::path& script, int rounds) {
  const double mib = static_cast<double>(fs::file_size(c.file)) / (1024.0 * 1024.0);
  core::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  double best = 1e9;
  double baseline = 1e9;
  long long calls = 0;
  std::string python_error;
  for (int round = 0; round < rounds; ++round) {
    for (int walk = 0; walk < 2; ++walk) {
      const auto start = Clock::now();
      std::optional<agents::AgentTelemetry> record = c.walk();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      if (!record) {
        std::printf("%s: telemetry walk answered nothing\n", c.name);
        return false;
      }
      calls = record->api_call_count.value_or(0);
    }
    if (!python_error.empty()) continue;
    const core::RunResult python = core::run({"python3", script.string(), c.file.string()}, options);
    if (python.ok())
      baseline = std::min(baseline, std::strtod(python.out.c_str(), nullptr));
    else
      python_error = python.error.empty() ? python.err : python.error;
  }
  std::printf("%s: %.1f MiB, %lld %s\n", c.name, mib, calls, c.unit);
  std::printf("%s telemetry walk: %.1f ms (%.0f MiB/s)\n", c.name, best * 1000, mib / best);
  if (!python_error.empty()) {
    std::printf("python3 baseline unavailable: %s\n", python_error.c_str());
    return true;
  }
  std::printf("%s python3 json.loads loop: %.1f ms (%.0f MiB/s)\n", c.name, baseline * 1000, mib / baseline);
  std::printf("%s ratio: %.1fx faster (target: at least 10x)\n", c.name, baseline / best);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::size_t target = std::min<std::size_t>(megabytes * 1024 * 1024, agents::ClaudeCodeAdapter::MAX_SESSION_BYTES);
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  const fs::path home = base / "home";
  const fs::path repo = base / "repo";
  fs::create_directories(repo);
  core::setenv_value("HOME", home.string());
  core::setenv_value("CODEX_HOME", (base / "codex").string());
  const std::string id = "3f1c2b9a-0000-4000-8000-000000000001";
  const fs::path folder = home / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(repo.string());
  fs::create_directories(folder);
  const fs::path transcript = folder / (id + ".jsonl");
  write_transcript(transcript, target);
  const fs::path day = base / "codex" / "sessions" / "2025" / "09" / "10";
  fs::create_directories(day);
  const fs::path rollout = day / ("rollout-2025-09-10T08-00-00-" + id + ".jsonl");
  write_rollout(rollout, id, repo.string(), target);

  const fs::path script = base / "loads.py";
  std::ofstream(script) << kPython;

  const agents::ClaudeCodeAdapter claude;
  const agents::CodexCliAdapter codex;
  const Case cases[] = {
      {"claude transcript", transcript, [&] { return claude.get_telemetry_for_session(repo, id); }, "API responses"},
      {"codex rollout", rollout, [&] { return codex.get_telemetry_for_session(repo, id); }, "token counts"},
  };
  bool ok = true;
  for (const Case& c : cases) ok = run_case(c, script, rounds) && ok;
  std::error_code ec;
  fs::remove_all(base, ec);
  return ok ? 0 : 1;
}
