// Loading a rules-like YAML document (the shape of the rules cache the hooks
// read on every agent tool call), against PyYAML's C loader (yaml.CSafeLoader)
// reading the same text in the same run. Also prints the peak heap the load
// takes, as a multiple of the text's size.
// Usage: build/bench_yaml_load [megabytes, default 5]   (needs python3 with PyYAML)
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/json.hpp"
#include "core/yaml.hpp"

using trelbo::core::Json;
using Clock = std::chrono::steady_clock;

// Heap in use and its peak, counted by the program's own operator new.
namespace {
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = heap_now += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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
    if (i % 500 == 499) probe = trelbo::core::yaml_dump(Json{{"version", 3}, {"rules", rules}});
  }
  return trelbo::core::yaml_dump(Json{{"version", 3}, {"rules", rules}});
}

double python_seconds(const std::filesystem::path& file, int rounds) {
  std::string command =
      "python3 -c \"import sys, time, yaml\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "best = 1e9\n"
      "for _ in range(int(sys.argv[2])):\n"
      "    start = time.perf_counter(); yaml.load(text, Loader=yaml.CSafeLoader)\n"
      "    best = min(best, time.perf_counter() - start)\n"
      "print(best)\" '" + file.string() + "' " + std::to_string(rounds);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double seconds = 0;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  pclose(pipe);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const std::string text = make_document(megabytes * 1024 * 1024);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const auto file = std::filesystem::temp_directory_path() / ("bench_yaml_load_" + std::to_string(getpid()) + ".yaml");
  std::ofstream(file, std::ios::binary) << text;

  const int rounds = 5;
  double best = 1e9;
  std::size_t peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t before = heap_now.load();
    heap_peak = before;
    const auto start = Clock::now();
    Json value = trelbo::core::yaml_load(text);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    peak = std::max(peak, heap_peak.load() - before);
  }
  const double python = python_seconds(file, rounds);
  std::filesystem::remove(file);

  std::printf("document: %.1f MB of rules-like YAML\n", mb);
  std::printf("yaml_load:            %8.1f ms  %6.1f MB/s  peak heap %.1fx the text\n", best * 1e3, mb / best,
              static_cast<double>(peak) / static_cast<double>(text.size()));
  if (python > 0) {
    std::printf("PyYAML CSafeLoader:   %8.1f ms  %6.1f MB/s\n", python * 1e3, mb / python);
    std::printf("ratio (CSafeLoader time / yaml_load time): %.2fx\n", python / best);
  } else {
    std::printf("PyYAML CSafeLoader: not available (python3 with PyYAML)\n");
  }
}
