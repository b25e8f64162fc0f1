// Cost of `trelbo state impact --staged` (and of its --json record, which agents'
// get_impact answers too) on a large project: a generated map of 5,000 elements
// naming 50,000 files, 60 rules by scope and by file pattern, and 500 staged
// files, against git's own listing of the staged names (`git diff --staged
// --name-only`) in the same repository. Every run of the command is a process of
// its own that reads the cache afresh, so that is what is timed: whole processes,
// the two sides interleaved. The target is at most 3 times git's listing.
// Usage: build/bench_watch_data [elements, default 5000] [staged files, default 500] [runs, default 21]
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
#include "process_race.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int FILES_PER_ELEMENT = 10;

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

}  // namespace

int main(int argc, char** argv) {
  const int elements = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int staged = argc > 2 ? std::atoi(argv[2]) : 500;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;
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

  const fs::path trelbo = fs::read_symlink("/proc/self/exe").parent_path() / "trelbo";
  const trelbo::bench::Command git_names{"git diff --staged --name-only", {"git", "diff", "--staged", "--name-only"}, repo};
  std::printf("map: %d elements, %d files, 60 rules; %d files staged\n", elements, elements * FILES_PER_ELEMENT, staged);
  int status = 0;
  try {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"state", "impact", "--staged"},
                                                 std::vector<std::string>{"state", "impact", "--staged", "--json"}}) {
      trelbo::bench::Command impact{"trelbo", {trelbo.string()}, repo};
      for (const std::string& arg : args) {
        impact.label += " " + arg;
        impact.argv.push_back(arg);
      }
      trelbo::bench::race(git_names, impact, runs, {impact.label, false, "at most 3x the baseline"});
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  std::error_code error;
  fs::remove_all(repo, error);
  return status;
}
