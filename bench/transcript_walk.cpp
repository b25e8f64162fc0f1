// Cost of the Claude Code and Codex CLI telemetry walks over a session file at the
// 50 MiB cap, each against a python3 script that runs json.loads over every line of
// the same file and sums what the walk sums (token counts, tool calls). The walks
// run in the post-commit hook and over the machine's recent sessions at session
// start, once per process, so each side is a whole process doing one walk: this
// program started again with --walk, and python3. The files are written by
// python3's json module (compact, as the agents write them), not by our writer.
// The target is a ratio of at least 10 for each, with a peak resident set below
// the file's size.
// Usage: build/bench_transcript_walk [megabytes, default 50] [runs, default 11]
//        build/bench_transcript_walk --walk claude|codex <repo> <session id>
//        build/bench_transcript_walk --write <folder> [megabytes]: writes the two
//        files as the race reads them and keeps them there, for a profiler.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/codex_cli.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "claude_transcript.hpp"
#include "process_race.hpp"

using trelbo::core::Json;
namespace fs = std::filesystem;
namespace agents = trelbo::agents;
namespace core = trelbo::core;

namespace {

using trelbo::bench::filler;
using trelbo::bench::write_transcript;

// Builds one JSONL record: the payload sits under an outer timestamp and type, and the newline is
// part of the returned string. Callers can therefore join several records into a chunk and count
// its bytes directly.
std::string rollout_line(const std::string& type, Json payload, int n) {
  Json line = Json::object();
  // The minute stays between 10 and 59, so it needs no zero padding. It wraps rather than growing:
  // n = 49 gives 08:59 and n = 50 gives 08:10, so timestamps do not rise through the whole file.
  line["timestamp"] = "2025-09-10T08:" + std::to_string(10 + n % 50) + ":31.118Z";
  line["type"] = type;
  line["payload"] = std::move(payload);
  return core::dumps_compact(line) + "\n";
}

// A Codex CLI session: its metadata, then turns of a user message, reasoning, a
// shell call or a patch with its output, an agent message and a token count, until
// the file has the asked size.
void write_rollout(const fs::path& path, const std::string& id, const std::string& cwd, std::size_t target) {
  // The seed is fixed, so a run with the same target draws the same sequence of sizes and
  // commands, which keeps runs comparable.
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
  // The metadata goes out before any size check, so even a target of 0 leaves a file with its
  // session_meta record.
  out << meta;
  std::size_t size = meta.size();
  const char* commands[] = {"rg -n \"TODO\" src", "npm test", "git status --short", "sed -n 1,80p src/f.ts",
                            "trelbo rules context --event PreToolUse"};
  long long input = 0;
  long long cached = 0;
  long long output = 0;
  // size counts the bytes produced here, before python3 rewrites the file. Each pass builds its
  // records in chunk first, so that they are written together or not at all.
  for (int n = 1; size < target; ++n) {
    std::string chunk;
    // Passes 1, 9, 17 and so on open a user turn, so the first pass already has one. The seven
    // passes between them carry on the same turn.
    if (n % 8 == 1) {
      chunk += rollout_line("turn_context",
                            Json{{"cwd", cwd},
                                 {"approval_policy", "on-request"},
                                 {"sandbox_policy", {{"mode", "workspace-write"}, {"network_access", false}}},
                                 {"model", "gpt-5-codex"},
                                 {"effort", "medium"},
                                 {"summary", "auto"}},
                            n);
      // Drawn once and kept, because the same message appears in two records: the response_item
      // and the event_msg that mirrors it.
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
    // Joins a call to its output further down. It is unique in the file because n never repeats.
    const std::string call_id = "call_" + std::to_string(n);
    if (n % 5 == 0) {
      // Only multiples of 5 reach this branch, so n % 70 yields 14 names, from src/f0.ts to
      // src/f65.ts in steps of five: n = 75 patches src/f5.ts again.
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
      // The arguments are serialised on their own and then stored as a string, so the record holds
      // JSON inside JSON with its quotes escaped. Parsing the outer line leaves them as plain
      // text; reading the command would take a second parse.
      Json arguments = {{"command", Json::array({"bash", "-lc", command})}, {"workdir", cwd}, {"timeout_ms", 120000}};
      chunk += rollout_line("response_item",
                            Json{{"type", "function_call"},
                                 {"name", "shell"},
                                 {"arguments", core::dumps_compact(arguments)},
                                 {"call_id", call_id}},
                            n);
      const std::size_t result_size = n % 40 == 0 ? 60000 : 1500 + rng() % 4000;
      // Like the arguments, this object is stored as a string in the output field. The exit code
      // is 1 when n is a multiple of 17, such as 17 or 34, so some calls report a failure.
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
    // Each pass counts as one model call whose input grows by 40 tokens. For n = 1 the input is
    // 30040, of which 29140 is cached; for n = 2 it is 30080, which brings the running input to
    // 60120 and the running output to 700.
    const long long turn_input = 30000 + n * 40;
    input += turn_input;
    cached += turn_input - 900;
    output += 350;
    Json last = {{"input_tokens", turn_input},
                 {"cached_input_tokens", turn_input - 900},
                 {"output_tokens", 350},
                 {"reasoning_output_tokens", 200},
                 {"total_tokens", turn_input + 350}};
    // These are totals for the session so far, not for this call: after n = 2, total_tokens is
    // 60120 + 700 = 60820. That is why the Python script assigns the input total from each
    // token_count record instead of adding it up; the last record holds the sum. n * 200 matches
    // the 200 reasoning tokens reported for each call.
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
    // A chunk that would pass the target is dropped whole, so the generated text ends on a
    // complete pass, with every call followed by its output. The totals already advanced for that
    // pass are never written, so the last token count in the file still agrees with the records
    // before it.
    if (size + chunk.size() > target) break;
    out << chunk;
    size += chunk.size();
  }
}

// Writes each line again as python3's json module writes it, compact, non-ASCII
// text as it is.
const char* kRewrite = R"(import json, sys
with open(sys.argv[1], encoding="utf-8") as f, open(sys.argv[2], "w", encoding="utf-8") as out:
    for line in f:
        out.write(json.dumps(json.loads(line), ensure_ascii=False, separators=(",", ":")) + "\n")
)";

// One pass over the file, summing what the walks sum.
const char* kPython = R"(import json, sys
kind, path = sys.argv[1], sys.argv[2]
calls, tokens, tools = 0, 0, {}
with open(path, encoding="utf-8", errors="replace") as f:
    for line in f:
        line = line.strip()
        if not line:
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if kind == "claude":
            message = record.get("message")
            if record.get("type") == "assistant" and isinstance(message, dict):
                usage = message.get("usage") or {}
                calls += 1
                tokens += usage.get("input_tokens", 0) + usage.get("output_tokens", 0)
                for block in message.get("content") or []:
                    if isinstance(block, dict) and block.get("type") == "tool_use":
                        tools[block.get("name")] = tools.get(block.get("name"), 0) + 1
        else:
            payload = record.get("payload") or {}
            if payload.get("type") == "token_count" and payload.get("info"):
                calls += 1
                tokens = payload["info"]["total_token_usage"]["input_tokens"]
            elif payload.get("type") in ("function_call", "custom_tool_call"):
                tools[payload.get("name")] = tools.get(payload.get("name"), 0) + 1
print(calls, tokens, len(tools))
)";

// The --walk side: one telemetry walk, as the post-commit hook does it.
int walk_once(const std::string& kind, const fs::path& repo, const std::string& id) {
  // Stays empty when the adapter finds no telemetry. That case exits with 1 and an unknown kind
  // with 2, so a walk that read nothing is not taken for a fast one by its exit status.
  std::optional<agents::AgentTelemetry> record;
  if (kind == "claude") {
    record = agents::ClaudeCodeAdapter().get_telemetry_for_session(repo, id);
  } else if (kind == "codex") {
    record = agents::CodexCliAdapter().get_telemetry_for_session(repo, id);
  } else {
    std::fprintf(stderr, "unknown walk %s\n", kind.c_str());
    return 2;
  }
  if (!record) {
    std::fprintf(stderr, "%s telemetry walk answered nothing\n", kind.c_str());
    return 1;
  }
  // A record without a call count prints 0 and still counts as success.
  std::printf("%lld\n", record->api_call_count.value_or(0));
  return 0;
}

// Replaces the file with python3's rendering of it. The script opens its output for writing while
// still reading its input, so the two must be different paths; the result goes to a neighbour in
// the same folder and is renamed over the original only after python3 succeeds. A failure throws
// and leaves the original in place.
void rewrite_by_python(const fs::path& file, const fs::path& script) {
  const fs::path written = file.string() + ".python";
  core::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  const core::RunResult result = core::run({"python3", script.string(), file.string(), written.string()}, options);
  if (!result.ok()) throw std::runtime_error("python3 could not write " + file.string() + ": " + result.err);
  fs::rename(written, file);
}

}  // namespace

int main(int argc, char** argv) {
  // The race starts this same program for each walk, so the child must leave here, before any
  // folder is made or file generated.
  if (argc == 5 && std::string(argv[1]) == "--walk") return walk_once(argv[2], argv[3], argv[4]);
  // With --write, the folder comes first and the size after it.
  const bool keep = argc > 2 && std::string(argv[1]) == "--write";
  const int first = keep ? 3 : 1;
  const std::size_t megabytes = argc > first ? std::strtoul(argv[first], nullptr, 10) : 50;
  // With --write, argv[2] is the folder and must not be read as a run count. Otherwise the count
  // is at least 1, also for 0 or text that is not a number.
  const int runs = !keep && argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  // A larger request is cut to the adapter's own session limit.
  const std::size_t target = std::min<std::size_t>(megabytes * 1024 * 1024, agents::ClaudeCodeAdapter::MAX_SESSION_BYTES);
  // Made absolute because paths below it end up in the printed command, in the records and in the
  // environment, where they have to hold from another working directory.
  const fs::path base = keep ? fs::absolute(argv[2]) : core::make_temp_dir("trelbo-bench-");
  const fs::path home = base / "home";
  const fs::path repo = base / "repo";
  fs::create_directories(repo);
  const std::string id = "3f1c2b9a-0000-4000-8000-000000000001";
  // The folder name is derived from the repo path, and the walk is given only that path and the
  // session id. The same repo string must therefore be used here, as the rollout's cwd and in the
  // --walk arguments.
  const fs::path folder = home / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(repo.string());
  fs::create_directories(folder);
  const fs::path transcript = folder / (id + ".jsonl");
  const fs::path day = base / "codex" / "sessions" / "2025" / "09" / "10";
  fs::create_directories(day);
  // The date folders, the file name and the session_meta timestamp all say 2025-09-10 08:00:00,
  // and the id appears in both name and metadata. Change them together.
  const fs::path rollout = day / ("rollout-2025-09-10T08-00-00-" + id + ".jsonl");
  const fs::path rewrite = base / "rewrite.py";
  const fs::path sums = base / "sums.py";
  // The unnamed stream is closed at the end of the statement, so the script is fully on disk
  // before python3 is started on it.
  std::ofstream(rewrite) << kRewrite;
  std::ofstream(sums) << kPython;

  int status = 0;
  try {
    write_transcript(transcript, target);
    write_rollout(rollout, id, repo.string(), target);
    rewrite_by_python(transcript, rewrite);
    rewrite_by_python(rollout, rewrite);
    if (keep) {
      std::printf("HOME=%s CODEX_HOME=%s %s --walk claude|codex %s %s\n", home.c_str(), (base / "codex").c_str(),
                  fs::read_symlink("/proc/self/exe").c_str(), repo.c_str(), id.c_str());
      // Returning here skips the removal at the end of main, which is what keeps the written
      // files.
      return 0;
    }
    // The resolved path of the running binary, so the child starts whatever the working directory
    // or the way argv[0] was spelled.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Points both agents' homes into the generated tree, so the walk reads these files and not the
    // user's own sessions.
    const std::map<std::string, std::string> env = {{"HOME", home.string()}, {"CODEX_HOME", (base / "codex").string()}};
    struct Case {
      // Passed to both sides, as the script's first argument and after --walk. The script treats
      // any value but "claude" as Codex, while walk_once rejects unknown ones.
      const char* kind;
      const char* title;
      fs::path file;
    };
    for (const Case& c : {Case{"claude", "Claude Code transcript walk", transcript},
                          Case{"codex", "Codex CLI rollout walk", rollout}}) {
      // Measured after the rewrite, so the title shows the size both sides really read; adding 0.5
      // rounds it, so 49.7 is shown as 50.
      const double mib = static_cast<double>(fs::file_size(c.file)) / (1024.0 * 1024.0);
      const trelbo::bench::Command python{"python3 json.loads loop, same sums",
                                          {"python3", sums.string(), c.kind, c.file.string()}};
      const trelbo::bench::Command walk{std::string("trelbo walk, one per process"),
                                        {self, "--walk", c.kind, repo.string(), id}, {}, {}, env};
      const std::string title = std::string(c.title) + ", " + std::to_string(static_cast<int>(mib + 0.5)) + " MiB";
      trelbo::bench::race(python, walk, runs, {title, true, "at least 10x faster, peak resident set below the file's size"});
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up leaves the exit status alone. That
  // status is 1 only after a caught exception; the race's result is not examined here.
  fs::remove_all(base, ec);
  return status;
}
