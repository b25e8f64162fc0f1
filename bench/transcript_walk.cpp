// Cost of the Claude Code telemetry walk over a transcript at the 50 MiB cap, against
// a python3 loop that only runs json.loads over every line of the same file.
// The walk runs in the post-commit hook and over up to 500 transcripts at session
// start, so this is a product number. The target is a ratio of at least 10.
// The two sides take turns, round after round, and each keeps its best time, so
// that a slow spell of the machine falls on both and disturbs the ratio little.
// Usage: build/bench_transcript_walk [megabytes, default 50] [rounds, default 7]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

using trelbo::core::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace agents = trelbo::agents;
namespace core = trelbo::core;

namespace {

// Text with what real tool output carries: newlines, quotes, tabs, backslashes and
// some non-ASCII.
std::string filler(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"const", "return", "value",       "\"quoted\"", "path/to/file.ts",
                                "\t",    "\n",     "caf\xc3\xa9", "if (x) {",   "}\n",
                                "\\n",   "42",     "error:",      "--flag",     "=>"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

std::string envelope(Json message, const std::string& type, const std::string& request_id, int n) {
  Json line = Json::object();
  line["parentUuid"] = "5d2f" + std::to_string(n);
  line["isSidechain"] = false;
  line["userType"] = "external";
  line["cwd"] = "/home/dev/app";
  line["sessionId"] = "3f1c2b9a-0000-4000-8000-000000000001";
  line["version"] = "1.0.51";
  line["gitBranch"] = "main";
  line["message"] = std::move(message);
  if (!request_id.empty()) line["requestId"] = request_id;
  line["type"] = type;
  line["uuid"] = "a9c1" + std::to_string(n);
  line["timestamp"] = "2025-07-10T09:12:31.118Z";
  return core::dumps_compact(line) + "\n";
}

// One streamed response (thinking, text, a tool call, each its own line repeating
// the usage), then the tool result, until the file has the asked size.
void write_transcript(const fs::path& path, std::size_t target) {
  std::mt19937 rng(7);
  std::ofstream out(path, std::ios::binary);
  std::size_t size = 0;
  const char* tools[] = {"Bash", "Read", "Edit", "Write", "Grep", "Skill", "mcp__trelbo__get_memories"};
  for (int n = 0; size < target; ++n) {
    std::string chunk;
    if (n % 10 == 0) {
      chunk += envelope(Json{{"role", "user"}, {"content", filler(rng, 300)}}, "user", "", n);
    }
    const std::string id = "msg_01" + std::to_string(n);
    const std::string request = "req_01" + std::to_string(n);
    auto usage = [&](long long output) {
      return Json{{"input_tokens", 4},
                  {"cache_creation_input_tokens", 1200 + n % 500},
                  {"cache_read_input_tokens", 40000 + n},
                  {"cache_creation", {{"ephemeral_5m_input_tokens", 1200}, {"ephemeral_1h_input_tokens", 0}}},
                  {"output_tokens", output},
                  {"service_tier", "standard"}};
    };
    auto response = [&](Json block, long long output) {
      return envelope(Json{{"id", id},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "claude-sonnet-4-5-20250929"},
                           {"content", Json::array({std::move(block)})},
                           {"stop_reason", nullptr},
                           {"usage", usage(output)}},
                      "assistant", request, n);
    };
    chunk +=
        response(Json{{"type", "thinking"}, {"thinking", filler(rng, 800)}, {"signature", std::string(300, 'E')}}, 3);
    chunk += response(Json{{"type", "text"}, {"text", filler(rng, 200)}}, 9);
    const std::string tool = tools[rng() % (sizeof tools / sizeof *tools)];
    Json input = Json::object();
    if (tool == "Bash")
      input = {{"command", "npm test -- --runInBand"}, {"description", "Run the tests"}};
    else if (tool == "Read" || tool == "Grep")
      input = {{"file_path", "/home/dev/app/src/f" + std::to_string(n % 90) + ".ts"}};
    else if (tool == "Edit")
      input = {
          {"file_path", "/home/dev/app/src/f.ts"}, {"old_string", filler(rng, 600)}, {"new_string", filler(rng, 700)}};
    else if (tool == "Write")
      input = {{"file_path", "/home/dev/app/src/new" + std::to_string(n) + ".ts"}, {"content", filler(rng, 3000)}};
    else if (tool == "Skill")
      input = {{"skill", "trelbo-review"}};
    else
      input = {{"key", "deploy"}};
    const std::string tool_id = "toolu_01" + std::to_string(n);
    chunk += response(Json{{"type", "tool_use"}, {"id", tool_id}, {"name", tool}, {"input", input}}, 180);
    const std::size_t result_size = n % 40 == 0 ? 60000 : 1500 + rng() % 4000;
    chunk += envelope(Json{{"role", "user"},
                           {"content", Json::array({Json{{"tool_use_id", tool_id},
                                                         {"type", "tool_result"},
                                                         {"content", filler(rng, result_size)},
                                                         {"is_error", n % 17 == 0}}})}},
                      "user", "", n);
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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  const fs::path home = base / "home";
  const fs::path repo = base / "repo";
  fs::create_directories(repo);
  core::setenv_value("HOME", home.string());
  const std::string id = "3f1c2b9a-0000-4000-8000-000000000001";
  const fs::path folder = home / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(repo.string());
  fs::create_directories(folder);
  const fs::path transcript = folder / (id + ".jsonl");
  write_transcript(transcript,
                   std::min<std::size_t>(megabytes * 1024 * 1024, agents::ClaudeCodeAdapter::MAX_SESSION_BYTES));
  const double mib = static_cast<double>(fs::file_size(transcript)) / (1024.0 * 1024.0);

  const fs::path script = base / "loads.py";
  std::ofstream(script) << kPython;
  core::RunOptions options;
  options.timeout = std::chrono::minutes(2);

  agents::ClaudeCodeAdapter adapter;
  double best = 1e9;
  double baseline = 1e9;
  long long calls = 0;
  std::string python_error;
  for (int round = 0; round < rounds; ++round) {
    for (int walk = 0; walk < 2; ++walk) {
      const auto start = Clock::now();
      std::optional<agents::AgentTelemetry> record = adapter.get_telemetry_for_session(repo, id);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      if (!record) {
        std::printf("telemetry walk answered nothing\n");
        return 1;
      }
      calls = record->api_call_count.value_or(0);
    }
    if (!python_error.empty()) continue;
    const core::RunResult python = core::run({"python3", script.string(), transcript.string()}, options);
    if (python.ok())
      baseline = std::min(baseline, std::strtod(python.out.c_str(), nullptr));
    else
      python_error = python.error.empty() ? python.err : python.error;
  }
  std::error_code ec;
  fs::remove_all(base, ec);

  std::printf("transcript: %.1f MiB, %lld API responses\n", mib, calls);
  std::printf("telemetry walk: %.1f ms (%.0f MiB/s)\n", best * 1000, mib / best);
  if (!python_error.empty()) {
    std::printf("python3 baseline unavailable: %s\n", python_error.c_str());
    return 0;
  }
  std::printf("python3 json.loads loop: %.1f ms (%.0f MiB/s)\n", baseline * 1000, mib / baseline);
  std::printf("ratio: %.1fx faster (target: at least 10x)\n", baseline / best);
  return 0;
}
