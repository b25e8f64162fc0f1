#pragma once
// A race of two commands run as whole processes, the way a hook or a person runs
// them, for the C++ benches. The running and the report are bench/alternate.py's,
// the one driver the shell benches use too: each run spawns the program afresh
// (start-up, reading its input and exit all counted), the two sides take turns run
// after run (A B, then B A, so neither always runs on a cache the other just
// warmed), both run the same number of times, and each run's wall time, CPU time
// (user and system of the child and what it waited for, from wait4) and peak
// resident set are kept. What is printed: each side's median and quartiles, the
// ratio of the medians, and the spread of the ratio (the quartiles of the
// run-by-run ratios), for wall and CPU time; and each side's median peak resident
// set.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"

extern char** environ;

namespace trelbo::bench {

struct Command {
  std::string label;
  std::vector<std::string> argv;
  std::filesystem::path cwd;                  // empty: this process's folder
  std::filesystem::path input;                // standard input; empty: /dev/null
  std::map<std::string, std::string> env;     // set on top of this process's environment
};

struct Runs {
  std::vector<double> wall;  // seconds
  std::vector<double> cpu;   // seconds, user + system
  std::vector<double> rss;   // peak resident set, MiB
};

struct RaceResult {
  Runs baseline;
  Runs program;
};

// How a race is told: its title, whether its ratio is how many times faster the
// program is (baseline / program) or how many times the baseline's cost it pays
// (program / baseline), and the goal printed beside (none: shown for reference).
struct RaceReport {
  std::string title;
  bool faster = false;
  std::string goal;
};

inline core::Json side_spec(const Command& command) {
  core::Json env = core::Json::object();
  for (const auto& [name, value] : command.env) env[name] = value;
  // Started through the small probe beside this bench, each side's own peak
  // resident set is told, not the driver's.
  const std::filesystem::path probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_peak_rss";
  return {{"label", command.label}, {"argv", command.argv},     {"cwd", command.cwd.string()},
          {"input", command.input.string()}, {"env", env}, {"rss_probe", probe.string()}};
}

inline std::vector<double> numbers(const core::Json& list) { return list.get<std::vector<double>>(); }

// `warmup` untimed turns of each side, then `runs` timed ones, run and reported by
// bench/alternate.py (its output goes to this process's standard output); answers
// each run's numbers. Throws when a side cannot start or does not exit 0.
inline RaceResult race(const Command& baseline, const Command& program, int runs, const RaceReport& report,
                       int warmup = 1) {
  const std::filesystem::path dir = core::make_temp_dir("trelbo-race-");
  const std::filesystem::path spec_file = dir / "race.json";
  const std::filesystem::path runs_file = dir / "runs.json";
  const core::Json spec = {{"title", report.title},     {"runs", runs},
                           {"warmup", warmup},          {"faster", report.faster},
                           {"goal", report.goal},       {"baseline", side_spec(baseline)},
                           {"program", side_spec(program)}, {"runs_out", runs_file.string()}};
  std::ofstream(spec_file) << core::dumps_compact(spec);
  std::fflush(stdout);

  std::vector<std::string> argv_text = {"python3", std::string(TRELBO_BENCH_DIR) + "/alternate.py", spec_file.string()};
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  const bool started = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  const bool finished = started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::stringstream text;
  if (finished) text << std::ifstream(runs_file).rdbuf();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!finished) throw std::runtime_error(report.title + ": the race did not finish (python3 bench/alternate.py)");

  const core::Json measured = core::loads(text.str());
  RaceResult result;
  for (auto [name, runs_of] : {std::pair{"baseline", &result.baseline}, std::pair{"program", &result.program}}) {
    runs_of->wall = numbers(measured[name]["wall"]);
    runs_of->cpu = numbers(measured[name]["cpu"]);
    runs_of->rss = numbers(measured[name]["rss"]);
  }
  return result;
}

// The value below which the given share of the values lie (linear between ranks).
inline double quantile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const double rank = share * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(rank);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

}  // namespace trelbo::bench
