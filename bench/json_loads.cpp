// Reading one large JSON document (records like those of the attestation log and
// the platform's answers) with core::loads, against python3's json.loads reading
// the same text. The two sides take turns, round after round, and each keeps its
// best time, so that a slow spell of the machine falls on both. A last, untimed
// read counts the peak heap the value takes, as a multiple of the text's size.
// Usage: build/bench_json_loads [megabytes, default 50] [rounds, default 5]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

using trelbo::core::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace core = trelbo::core;

// Heap in use and its peak, counted by the program's own operator new only while
// `counting` is set, so the timed reads pay nothing for it.
namespace {
bool counting = false;
std::size_t heap_now = 0;
std::size_t heap_peak = 0;
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    heap_now += malloc_usable_size(p);
    heap_peak = std::max(heap_peak, heap_now);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (counting) heap_now -= std::min(heap_now, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  const fs::path file = base / "document.json";
  const fs::path script = base / "loads.py";
  std::ofstream(file, std::ios::binary) << text;
  std::ofstream(script) << kPython;

  core::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  double best = 1e9;
  double baseline = 1e9;
  std::string python_error;
  for (int round = 0; round < rounds; ++round) {
    for (int read = 0; read < 2; ++read) {
      const auto start = Clock::now();
      const Json value = core::loads(text);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (!python_error.empty()) continue;
    const core::RunResult python = core::run({"python3", script.string(), file.string()}, options);
    if (python.ok())
      baseline = std::min(baseline, std::strtod(python.out.c_str(), nullptr));
    else
      python_error = python.error.empty() ? python.err : python.error;
  }
  counting = true;
  { const Json value = core::loads(text); }
  counting = false;
  std::error_code ec;
  fs::remove_all(base, ec);

  std::printf("document: %.1f MB of JSON records\n", mb);
  std::printf("core::loads: %8.1f ms %7.1f MB/s, peak heap %.1fx the text\n", best * 1e3, mb / best,
              static_cast<double>(heap_peak) / static_cast<double>(text.size()));
  if (!python_error.empty()) {
    std::printf("python3 baseline unavailable: %s\n", python_error.c_str());
    return 0;
  }
  std::printf("json.loads:  %8.1f ms %7.1f MB/s\n", baseline * 1e3, mb / baseline);
  std::printf("ratio: %.2fx faster than json.loads (target: at least 4x)\n", baseline / best);
}
