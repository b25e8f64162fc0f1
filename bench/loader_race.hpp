#pragma once
// What the loader benches share: the program's own operator new counting the peak
// heap of one untimed load, and a race against a python3 script reading the same
// text, the two sides taking turns round after round and each keeping its best
// time, so that a slow spell of the machine falls on both.
// Replaces operator new: include it from the one source file of a bench.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace bench_heap {
// Counted only while `counting` is set, so the timed loads pay nothing for it.
// Loaders may allocate on several threads at once. Signed: a block allocated
// before counting began may be freed while counting.
inline std::atomic<bool> counting = false;
inline std::atomic<long long> now = 0;
inline std::atomic<long long> peak = 0;
}  // namespace bench_heap

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (bench_heap::counting.load(std::memory_order_relaxed)) {
    const auto size = static_cast<long long>(malloc_usable_size(p));
    const long long total = bench_heap::now.fetch_add(size) + size;
    long long seen = bench_heap::peak.load();
    while (total > seen && !bench_heap::peak.compare_exchange_weak(seen, total)) {
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (bench_heap::counting.load(std::memory_order_relaxed)) bench_heap::now.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

struct LoaderRace {
  double best = 1e9;        // seconds, the program's best load
  double baseline = 1e9;    // seconds, the script's best load
  std::string python_error; // why the script could not run, if it could not
  double peak_heap = 0;     // peak heap of one load, as a multiple of the text's size
};

// The script gets the text's file as its argument and prints the seconds its one
// load took (reading the file and the interpreter's start not counted).
template <class Load>
LoaderRace race_against_python(const std::string& text, const std::string& file_name, const char* script,
                               int rounds, Load&& load) {
  namespace fs = std::filesystem;
  const fs::path base = trelbo::core::make_temp_dir("trelbo-bench-");
  const fs::path file = base / file_name;
  const fs::path script_file = base / "load.py";
  std::ofstream(file, std::ios::binary) << text;
  std::ofstream(script_file) << script;

  trelbo::core::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  LoaderRace race;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = std::chrono::steady_clock::now();
      load(text);
      race.best = std::min(race.best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!race.python_error.empty()) continue;
    const trelbo::core::RunResult python = trelbo::core::run({"python3", script_file.string(), file.string()}, options);
    if (python.ok())
      race.baseline = std::min(race.baseline, std::strtod(python.out.c_str(), nullptr));
    else
      race.python_error = python.error.empty() ? python.err : python.error;
  }
  bench_heap::counting = true;
  load(text);
  bench_heap::counting = false;
  race.peak_heap = static_cast<double>(bench_heap::peak.load()) / static_cast<double>(text.size());
  std::error_code ec;
  fs::remove_all(base, ec);
  return race;
}
