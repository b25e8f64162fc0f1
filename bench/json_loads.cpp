// Reading JSON documents with core::loads, against python3's json.loads reading
// the same text, in the shapes the program meets: a bare top-level list of
// records, the platform's answer shape {"meta": {...}, "records": [...]}, one
// 1 MiB top-level string, an 8 MiB list whose last item simdjson refuses (NaN,
// which Python writes by default), and below the size where simdjson takes
// over: a Write-tool hook payload with 55 KB of content, and a record holding
// a 60 KB text. The documents are written by python3's json module, not by our
// writer. Each side is a whole process that reads the file and loads it a
// number of times (this program started again with --load, and python3), the
// two interleaved; small documents are loaded many times in each process, so
// that reading them, not starting the interpreter, is what is timed. The goal of
// at least 4x is the two record shapes'; the others are shown for reference.
// Usage: build/bench_json_loads [megabytes, default 50] [runs, default 7]
//        build/bench_json_loads --load <file> <times>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "process_race.hpp"

using trelbo::core::Json;
namespace core = trelbo::core;

namespace {

Json record(int i) {
  Json r = Json::object();
  r["id"] = "att-" + std::to_string(1000000 + i);
  r["timestamp"] = "2024-05-06T07:08:" + std::to_string(10 + i % 50) + ".123456+00:00";
  r["session"] = "5f0c6a9e-3b1d-4c1e-9a77-" + std::to_string(100000000000LL + i);
  r["kind"] = i % 3 ? "tool_call" : "prompt";
  r["ok"] = i % 7 != 0;
  r["count"] = i % 1000;
  r["score"] = 0.5 + (i % 100) / 7.0;
  r["files"] = Json::array({"src/module_" + std::to_string(i % 97) + ".py", "tests/test_" + std::to_string(i % 31) + ".py"});
  r["summary"] = "Checked the staged diff against 12 rules; nothing to report for module " + std::to_string(i % 97) +
                 " (caf\u00e9 \"quoted\")";
  r["meta"] = Json{{"agent", "claude-code"}, {"version", "1.2." + std::to_string(i % 10)}, {"tags", {"a", "b"}}, {"parent", nullptr}};
  return r;
}

enum class Shape { list, answer, long_string, refused_large, hook_payload, long_string_record };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::list: return "a bare list";
    case Shape::answer: return "{\"meta\": ..., \"records\": [...]}";
    case Shape::long_string: return "one top-level string";
    case Shape::refused_large: return "a list ending in NaN";
    case Shape::hook_payload: return "a Write-tool hook payload";
    case Shape::long_string_record: return "a record with a 60 KB text";
  }
  return "";
}

// The large record documents carry the goal; the other shapes are measured to
// show where the reader stands on them, for reference.
bool has_goal(Shape shape) { return shape == Shape::list || shape == Shape::answer; }

// Loads in each process: enough that reading, not start-up, is most of a run.
int loads_per_process(Shape shape) {
  switch (shape) {
    case Shape::hook_payload:
    case Shape::long_string_record: return 3000;
    case Shape::long_string: return 50;
    default: return 1;
  }
}

// Text like a source file: indentation, quotes, backslashes, a little non-ASCII.
std::string source_text(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "    if (line_" + std::to_string(i) + " != \"caf\u00e9\") {\n\t\treturn path + \"\\\\\" + name;  // \u2014 note\n    }\n";
  }
  return text;
}

std::string make_document(std::size_t bytes, Shape shape) {
  if (shape == Shape::hook_payload) {
    Json payload = Json::object();
    payload["session_id"] = "7ecc73ad-eea2-4377-9bac-6beb6cfac62b";
    payload["transcript_path"] = "/home/dev/.claude/projects/-home-dev-shop/7ecc73ad-eea2-4377-9bac-6beb6cfac62b.jsonl";
    payload["cwd"] = "/home/dev/shop";
    payload["permission_mode"] = "default";
    payload["hook_event_name"] = "PreToolUse";
    payload["tool_name"] = "Write";
    payload["tool_input"] = Json{{"file_path", "/home/dev/shop/src/orders/checkout.py"}, {"content", source_text(55000)}};
    payload["tool_use_id"] = "toolu_01";
    return core::dumps_default(payload);
  }
  if (shape == Shape::long_string_record) {
    Json r = record(7);
    r["summary"] = source_text(60000);
    return core::dumps_default(r);
  }
  if (shape == Shape::long_string) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) text += "line " + std::to_string(i) + " of caf\u00e9 \"text\"\n";
    return core::dumps_default(Json(text));
  }
  if (shape == Shape::refused_large) bytes = std::size_t{8} << 20;
  const bool answer_shape = shape == Shape::answer;
  std::string text = answer_shape ? R"({"meta": {"v": 1, "project_id": 42, "next": null}, "records": [)" : "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ", ";
    text += core::dumps_default(record(i));
  }
  if (shape == Shape::refused_large) text += ", NaN";
  return text + (answer_shape ? "]}" : "]");
}

const char* kRewrite = R"(import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    document = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    json.dump(document, out, ensure_ascii=False)
)";

const char* kPython = R"(import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for _ in range(int(sys.argv[2])):
    document = json.loads(text)
print(len(document))
)";

// The --load side: read the file and load it `times` times.
int load(const char* path, int times) {
  const std::optional<std::string> text = core::read_file(path);
  if (!text) return 1;
  Json value;
  for (int i = 0; i < times; ++i) value = core::loads(*text);
  std::printf("%zu\n", value.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--load") return load(argv[2], std::atoi(argv[3]));
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  namespace fs = std::filesystem;
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  int status = 0;
  try {
    std::ofstream(base / "rewrite.py") << kRewrite;
    std::ofstream(base / "load.py") << kPython;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const Shape shape : {Shape::list, Shape::answer, Shape::long_string, Shape::refused_large, Shape::hook_payload,
                              Shape::long_string_record}) {
      const fs::path ours = base / "ours.json";
      const fs::path file = base / "document.json";
      std::ofstream(ours) << make_document(megabytes * 1000 * 1000, shape);
      core::RunOptions options;
      options.timeout = std::chrono::minutes(5);
      const core::RunResult written =
          core::run({"python3", (base / "rewrite.py").string(), ours.string(), file.string()}, options);
      if (!written.ok()) throw std::runtime_error("python3 could not write the document: " + written.err);
      fs::remove(ours);
      const std::string times = std::to_string(loads_per_process(shape));
      const trelbo::bench::Command python{"python3 json.loads",
                                          {"python3", (base / "load.py").string(), file.string(), times}};
      const trelbo::bench::Command loads{"trelbo core::loads", {self, "--load", file.string(), times}};
      const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
      char title[200];
      std::snprintf(title, sizeof title, "%.3f MB of JSON, %s, loaded %s times per process", mb, shape_name(shape),
                    times.c_str());
      const char* goal = has_goal(shape) ? "at least 4x faster, linear in the size" : "";
      trelbo::bench::race(python, loads, runs, {title, true, goal});
      fs::remove(file);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}
