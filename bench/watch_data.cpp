// Cost of the staged-change impact (the session view, agents' get_impact and
// every change the live watch reports) on a large project: a generated map of
// 5,000 elements naming 50,000 files, 60 rules by scope and by file pattern, and
// 500 staged files, against git's own listing of the staged names
// (`git diff --staged --name-only -z`) in the same repository.
// Usage: build/bench_watch_data [elements, default 5000] [staged files, default 500]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "paths.hpp"
#include "services/watch_data.hpp"

namespace fs = std::filesystem;
namespace wd = trelbo::services::watch_data;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES_PER_ELEMENT = 10;
constexpr int RUNS = 15;

std::string file_path(int element, int file) {
  return "src/pkg_" + std::to_string(element / 50) + "/mod_" + std::to_string(element) + "/file_" +
         std::to_string(file) + (file % 3 ? ".py" : ".ts");
}

std::string make_map(int elements) {
  std::string text = "metadata:\n  version: 1\n";
  for (int e = 0; e < elements; ++e) {
    text += "architecture.svc_" + std::to_string(e) + ":\n";
    for (int f = 0; f < FILES_PER_ELEMENT; ++f) text += "- file: " + file_path(e, f) + "\n  role: implementation\n";
    if (e % 100 == 0) text += "- src/pkg_" + std::to_string(e / 50) + "/\n";
  }
  return text;
}

std::string make_rules(int elements) {
  std::string text = "checks:\n";
  for (int r = 0; r < 30; ++r) {
    text += "  scoped-" + std::to_string(r) + ":\n    description: Scoped rule " + std::to_string(r) +
            "\n    scope: [architecture.svc_" + std::to_string(r * (elements / 30)) + ", architecture.svc_" +
            std::to_string(r * (elements / 30) + 1) + "]\n";
  }
  text += "guardrails:\n";
  const char* patterns[] = {"*.ts", "src/pkg_1/*", "*/mod_42/*", "file_7.py", "src/pkg_?/mod_1*/file_[0-3].py",
                            "migrations"};
  for (int r = 0; r < 30; ++r) {
    text += "  pattern-" + std::to_string(r) + ":\n    title: Pattern rule " + std::to_string(r) +
            "\n    applicable_files: ['" + patterns[r % 6] + "']\n";
  }
  return text;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  trelbo::core::RunOptions options;
  options.cwd = repo;
  options.capture_stderr = false;
  const trelbo::core::RunResult result = trelbo::core::run(args, options);
  if (!result.ok()) {
    std::fprintf(stderr, "git %s failed\n", args[1].c_str());
    std::exit(1);
  }
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

template <class Work>
double median_ms(Work work) {
  std::vector<double> times;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int elements = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int staged = argc > 2 ? std::atoi(argv[2]) : 500;
  const fs::path repo = trelbo::core::make_temp_dir("trelbo-bench-watch-");
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.email", "bench@example.com"});
  git(repo, {"config", "user.name", "Bench"});
  for (int e = 0; e < elements; ++e) {
    for (int f = 0; f < FILES_PER_ELEMENT; ++f) write(repo / file_path(e, f), "value = 1\n");
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "tree"});
  // The staged change: files spread over the tree, a few new ones the map does not
  // name, each edited on one line.
  std::vector<std::string> changed;
  for (int i = 0; i < staged; ++i) {
    const int element = (i * 7919) % elements;
    const std::string path = i % 10 == 9 ? "src/pkg_" + std::to_string(element / 50) + "/new_" + std::to_string(i) + ".py"
                                         : file_path(element, i % FILES_PER_ELEMENT);
    write(repo / path, "value = 2\n");
    changed.push_back(path);
  }
  git(repo, {"add", "-A"});
  write(trelbo::paths::map_yaml(repo), make_map(elements));
  write(trelbo::paths::rules_yaml(repo), make_rules(elements));

  const double git_names = median_ms([&] {
    trelbo::core::run_git(repo, {"diff", "--staged", "--name-only", "-z"});
  });

  const auto cold_start = Clock::now();
  const wd::StagedImpact first = wd::derive_staged_impact(repo);
  const double cold = std::chrono::duration<double, std::milli>(Clock::now() - cold_start).count();

  std::size_t touched = 0;
  const double warm = median_ms([&] { touched = wd::derive_staged_impact(repo).impact.affected_elements.size(); });
  const double impact_only = median_ms([&] { wd::impact_for_files(repo, first.staged_files); });

  std::printf("map                         %d elements, %d files, 60 rules\n", elements, elements * FILES_PER_ELEMENT);
  std::printf("staged                      %zu files, %zu elements touched, %zu rules, %zu unmapped\n",
              first.staged_files.size(), touched, first.impact.applicable_rules.size(),
              first.impact.unmapped_files.size());
  std::printf("git diff --staged --name-only -z     %8.2f ms (baseline, median of %d)\n", git_names, RUNS);
  std::printf("derive_staged_impact                 %8.2f ms (indexes built, median of %d)\n", warm, RUNS);
  std::printf("  of which impact_for_files          %8.2f ms\n", impact_only);
  std::printf("first call (load and index the cache) %7.2f ms\n", cold);
  std::printf("ratio to baseline                    %8.1f\n", warm / git_names);
  std::error_code error;
  fs::remove_all(repo, error);
  return 0;
}
