// Loading a rules-like YAML document (the shape of the rules cache the hooks
// read on every agent tool call), against PyYAML's C loader (yaml.CSafeLoader)
// reading the same text. The document is written by PyYAML's dumper, in block
// style and in its default style (innermost lists and mappings in flow style),
// not by our own dumper: our
// reader must not be measured on the text it knows best. Each side is a whole
// process that reads the file and loads it once (this program started again with
// --load, and python3), the two interleaved.
// Usage: build/bench_yaml_load [megabytes, default 5] [runs, default 11]   (needs python3 with PyYAML)
//        build/bench_yaml_load --load <file>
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
#include "core/yaml.hpp"
#include "process_race.hpp"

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

// The document as JSON text (python3 turns it into YAML).
std::string make_document(std::size_t bytes) {
  Json rules = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    rules.push_back(rule(i));
    size += core::dumps_compact(rules.back()).size() * 3 / 2;  // about what YAML takes
  }
  return core::dumps_compact(Json{{"version", 3}, {"rules", rules}});
}

const char* kDump = R"(import json, sys, yaml
with open(sys.argv[1], encoding="utf-8") as f:
    document = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    yaml.dump(document, out, Dumper=yaml.CSafeDumper, sort_keys=False, allow_unicode=True,
              default_flow_style=False if sys.argv[3] == "block" else None)
)";

const char* kPython = R"(import sys, yaml
with open(sys.argv[1], encoding="utf-8") as f:
    document = yaml.load(f.read(), Loader=yaml.CSafeLoader)
print(len(document))
)";

// The --load side: read the file and load it, as a command reads a cache file.
int load_once(const char* path) {
  const std::optional<std::string> text = core::read_file(path);
  if (!text) return 1;
  const Json value = core::yaml_load(*text);
  std::printf("%zu\n", value.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return load_once(argv[2]);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  namespace fs = std::filesystem;
  const fs::path base = core::make_temp_dir("trelbo-bench-");
  int status = 0;
  try {
    std::ofstream(base / "document.json") << make_document(megabytes * 1024 * 1024);
    std::ofstream(base / "dump.py") << kDump;
    std::ofstream(base / "load.py") << kPython;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char* style : {"block", "default"}) {
      const fs::path yaml = base / (std::string(style) + ".yaml");
      core::RunOptions options;
      options.timeout = std::chrono::minutes(5);
      const core::RunResult dumped = core::run(
          {"python3", (base / "dump.py").string(), (base / "document.json").string(), yaml.string(), style}, options);
      if (!dumped.ok()) throw std::runtime_error("python3 with PyYAML could not write the document: " + dumped.err);
      const trelbo::bench::Command python{"PyYAML CSafeLoader", {"python3", (base / "load.py").string(), yaml.string()}};
      const trelbo::bench::Command ours{"trelbo yaml_load", {self, "--load", yaml.string()}};
      const double mb = static_cast<double>(fs::file_size(yaml)) / 1e6;
      char title[160];
      std::snprintf(title, sizeof title, "%.1f MB of rules-like YAML, PyYAML's %s style", mb, style);
      const trelbo::bench::RaceResult result =
          trelbo::bench::race(python, ours, runs, {title, true, "faster than PyYAML's C loader"});
      std::printf("  yaml_load: %.1f MB/s (whole process)\n", mb / trelbo::bench::quantile(result.program.wall, 0.5));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}
