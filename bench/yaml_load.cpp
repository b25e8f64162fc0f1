// Loading a rules-like YAML document (the shape of the rules cache the hooks
// read on every agent tool call), against PyYAML's C loader (yaml.CSafeLoader)
// reading the same text. The two sides take turns, round after round, and each
// keeps its best time. A last, untimed load counts the peak heap the load takes,
// as a multiple of the text's size.
// Usage: build/bench_yaml_load [megabytes, default 5] [rounds, default 5]   (needs python3 with PyYAML)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "loader_race.hpp"
#include "core/yaml.hpp"

using trelbo::core::Json;
namespace core = trelbo::core;

namespace {

Json rule(int i) {
  Json r = Json::object();
  r["id"] = "rule-" + std::to_string(i);
  r["name"] = "Keep module " + std::to_string(i % 97) + " free of debug output";
  r["ruleType"] = i % 3 ? "constraint" : "guideline";
  r["severity"] = i % 4 == 0 ? "error" : "warning";
  r["enabled"] = i % 5 != 0;
  r["priority"] = i % 10;
  r["weight"] = 0.25 * (i % 8);
  r["description"] = "Code under src/module_" + std::to_string(i) +
                     " must not print to the console; use the logger, which the hooks "
                     "collect, so that agents and people see the same record.";
  r["checkCondition"] = Json{{"check_type", "diff_must_not_contain"},
                             {"patterns", {"console\\.log\\(", "\\bdebugger\\b", "print\\("}},
                             {"file_patterns", {"src/module_" + std::to_string(i) + "/**/*.ts", "*.js"}}};
  r["tags"] = Json::array({"quality", "module-" + std::to_string(i % 13), "2024-01-02"});
  r["provenance"] = Json{{"type", "spec"}, {"ref", "specs/quality.md#L" + std::to_string(i)},
                         {"updated", "2024-05-06 07:08:09"}};
  return r;
}

std::string make_document(std::size_t bytes) {
  Json rules = Json::array();
  std::string probe;
  for (int i = 0; probe.size() < bytes; ++i) {
    rules.push_back(rule(i));
    if (i % 500 == 499) probe = core::yaml_dump(Json{{"version", 3}, {"rules", rules}});
  }
  return core::yaml_dump(Json{{"version", 3}, {"rules", rules}});
}

// One timed load; reading the file and the interpreter's start are not counted.
const char* kPython = R"(import sys, time, yaml
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
start = time.perf_counter()
yaml.load(text, Loader=yaml.CSafeLoader)
print(time.perf_counter() - start)
)";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string text = make_document(megabytes * 1024 * 1024);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const LoaderRace race = race_against_python(text, "document.yaml", kPython, rounds,
                                               [](const std::string& t) { const Json value = core::yaml_load(t); });

  std::printf("document: %.1f MB of rules-like YAML\n", mb);
  std::printf("yaml_load:          %8.1f ms %6.1f MB/s, peak heap %.1fx the text (target: 40 MB/s, 4x)\n", race.best * 1e3,
              mb / race.best, race.peak_heap);
  if (!race.python_error.empty()) {
    std::printf("PyYAML baseline unavailable: %s\n", race.python_error.c_str());
    return 0;
  }
  std::printf("PyYAML CSafeLoader: %8.1f ms %6.1f MB/s\n", race.baseline * 1e3, mb / race.baseline);
  std::printf("ratio: %.2fx faster than PyYAML's CSafeLoader\n", race.baseline / race.best);
}
