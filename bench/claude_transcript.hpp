/*
 * Builds a synthetic JSONL session log one turn at a time: a turn is an optional user prompt,
 * three assistant lines and a user line with the tool's result. The text of a turn comes from
 * filler, and envelope wraps each message in the outer fields and ends its line. One random
 * generator is passed by reference through the whole run, so adding, removing or reordering a draw
 * changes everything generated after it. A turn is assembled in memory and then either written
 * whole or dropped.
 */
#pragma once
// A Claude Code transcript shaped like a real one, for the benchmarks: streamed
// responses (thinking, text, one tool call, each its own line repeating the usage),
// then the tool result, until the file has the asked size.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/json.hpp"

namespace trelbo::bench {

namespace fs = std::filesystem;
using core::Json;

// Text with what real tool output carries: newlines, quotes, tabs, backslashes and
// some non-ASCII.
inline std::string filler(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"const", "return", "value",       "\"quoted\"", "path/to/file.ts",
                                "\t",    "\n",     "caf\xc3\xa9", "if (x) {",   "}\n",
                                "\\n",   "42",     "error:",      "--flag",     "=>"};
  std::string out;
  // Size is tested before each append, so the result can overshoot: the longest word is 15 bytes
  // plus a space, hence at most 15 bytes over. Zero bytes gives an empty string.
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

// An empty request_id leaves the requestId key out, as the user lines need. Newlines inside the
// message are escaped by the JSON writer, so the one added at the end is the only line break.
inline std::string envelope(Json message, const std::string& type, const std::string& request_id, int n) {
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
inline void write_transcript(const fs::path& path, std::size_t target) {
  // The fixed seed, with plain modulo instead of library distributions, makes the same target give
  // the same draws on every run.
  std::mt19937 rng(7);
  std::ofstream out(path, std::ios::binary);
  std::size_t size = 0;
  const char* tools[] = {"Bash", "Read", "Edit", "Write", "Grep", "Skill", "mcp__trelbo__get_memories"};
  for (int n = 0; size < target; ++n) {
    std::string chunk;
    // Turn 0 meets this too, so a non-empty file opens with a prompt.
    if (n % 10 == 0) {
      chunk += envelope(Json{{"role", "user"}, {"content", filler(rng, 300)}}, "user", "", n);
    }
    const std::string id = "msg_01" + std::to_string(n);
    const std::string request = "req_01" + std::to_string(n);
    // Only output_tokens differs between the lines of one turn. The cache creation count wraps
    // while the read count keeps growing: turn 503 gives 1203 and 40503.
    auto usage = [&](long long output) {
      return Json{{"input_tokens", 4},
                  {"cache_creation_input_tokens", 1200 + n % 500},
                  {"cache_read_input_tokens", 40000 + n},
                  {"cache_creation", {{"ephemeral_5m_input_tokens", 1200}, {"ephemeral_1h_input_tokens", 0}}},
                  {"output_tokens", output},
                  {"service_tier", "standard"}};
    };
    // The three calls in a turn share id and request, which is what marks their lines as one
    // response.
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
    // Only Edit and Write draw filler here, so the tool picked also shifts the random sequence for
    // later turns.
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
    // Turns 0, 40, 80 and so on get a 60000-byte result without drawing a number; the others get
    // 1500 to 5499 bytes.
    const std::size_t result_size = n % 40 == 0 ? 60000 : 1500 + rng() % 4000;
    chunk += envelope(Json{{"role", "user"},
                           {"content", Json::array({Json{{"tool_use_id", tool_id},
                                                         {"type", "tool_result"},
                                                         {"content", filler(rng, result_size)},
                                                         {"is_error", n % 17 == 0}}})}},
                      "user", "", n);
    // Checked before writing, so the file never exceeds the target and ends on a complete turn.
    // Turn 0 alone is over 60000 bytes, so a smaller target leaves the file empty.
    if (size + chunk.size() > target) break;
    out << chunk;
    size += chunk.size();
  }
}

}  // namespace trelbo::bench
