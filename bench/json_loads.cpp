// Reading one large JSON document (records like those of the attestation log and
// the platform's answers) with core::loads, against python3's json.loads reading
// the same text. The two sides take turns, round after round, and each keeps its
// best time, so that a slow spell of the machine falls on both. A last, untimed
// read counts the peak heap the value takes, as a multiple of the text's size.
// Usage: build/bench_json_loads [megabytes, default 50] [rounds, default 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "loader_race.hpp"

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

std::string make_document(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ", ";
    text += core::dumps_default(record(i));
  }
  return text + "]";
}

// One timed json.loads; reading the file and the interpreter's start are not counted.
const char* kPython = R"(import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
start = time.perf_counter()
json.loads(text)
print(time.perf_counter() - start)
)";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string text = make_document(megabytes * 1000 * 1000);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const LoaderRace race = race_against_python(text, "document.json", kPython, rounds,
                                               [](const std::string& t) { const Json value = core::loads(t); });

  std::printf("document: %.1f MB of JSON records\n", mb);
  std::printf("core::loads: %8.1f ms %7.1f MB/s, peak heap %.1fx the text\n", race.best * 1e3, mb / race.best,
              race.peak_heap);
  if (!race.python_error.empty()) {
    std::printf("python3 baseline unavailable: %s\n", race.python_error.c_str());
    return 0;
  }
  std::printf("json.loads:  %8.1f ms %7.1f MB/s\n", race.baseline * 1e3, mb / race.baseline);
  std::printf("ratio: %.2fx faster than json.loads (target: at least 4x)\n", race.baseline / race.best);
}
