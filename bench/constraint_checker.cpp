// Cost of checking a large staged diff against a typical rule set, against the
// cost of one plain pass over the same text (counting its lines).
// `rules check` runs before commits and in agent hooks, so this is a product number.
// Usage: build/bench_constraint_checker [megabytes of diff, default 8]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/constraint_checker.hpp"

using trelbo::core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Appends each path to files as its section is written, so the list names exactly the files in the
// diff, in order. Size is tested between files only, so the text runs past the target by less than
// one section.
std::string make_diff(std::size_t megabytes, std::vector<std::string>& files) {
  std::string diff;
  const std::size_t target = megabytes * 1024 * 1024;
  for (int f = 0; diff.size() < target; ++f) {
    // Files 0, 3, 6 and so on end in .ts and the rest in .py, so the rules limited by
    // file_patterns each have files to apply to.
    const std::string path = "src/module_" + std::to_string(f) + (f % 3 ? ".py" : ".ts");
    files.push_back(path);
    diff += "diff --git a/" + path + " b/" + path + "\nindex 1111111..2222222 100644\n--- a/" +
            path + "\n+++ b/" + path + "\n@@ -1,400 +1,400 @@\n";
    // Each pass adds one removed, one added and one context line, so 200 passes give 400 old and
    // 400 new lines, as the hunk header states.
    for (int i = 0; i < 200; ++i) {
      diff += "-    value_" + std::to_string(i) + " = compute(items[" + std::to_string(i) + "])\n";
      // The two trailing spaces are there for the "trailing" rule's pattern, and cache=True for
      // the "typed" rule's.
      diff += "+    value_" + std::to_string(i) + " = compute_fast(items[" + std::to_string(i) +
              "], cache=True)  \n";
      diff += "     return value_" + std::to_string(i) + "\n";
    }
  }
  return diff;
}

// The condition stays a string holding JSON, not a nested object.
Json rule(const std::string& name, const std::string& config) {
  return Json{{"ruleType", "constraint"}, {"name", name}, {"checkCondition", config}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  std::vector<std::string> files;
  const std::string diff = make_diff(megabytes, files);
  const std::vector<Json> rules = {
      rule("secrets", R"({"check_type":"diff_must_not_contain","patterns":["(?i)(api[_-]?key|secret|password)\\s*[:=]\\s*['\"][^'\"]{8,}['\"]","AKIA[0-9A-Z]{16}","-----BEGIN [A-Z ]*PRIVATE KEY-----"]})"),
      rule("debug", R"({"check_type":"diff_must_not_contain","patterns":["console\\.log\\(","\\bdebugger\\b","print\\("],"file_patterns":["*.ts","*.js"]})"),
      rule("trailing", R"({"check_type":"diff_must_not_contain","patterns":["[ \\t]+$"]})"),
      rule("todo", R"J({"check_type":"diff_must_not_contain","patterns":["TODO(?!\\()","FIXME"]})J"),
      rule("typed", R"({"check_type":"diff_must_contain","patterns":["cache=True"],"file_patterns":["*.py"]})"),
      rule("size", R"({"check_type":"max_file_lines","max_lines":800})"),
  };

  // Printed below, so the counting loop has a used result and cannot be optimised away.
  std::size_t baseline_lines = 0;
  const auto b0 = Clock::now();
  for (char c : diff) baseline_lines += c == '\n';
  const double baseline = seconds_since(b0);

  const auto e0 = Clock::now();
  const auto rows = trelbo::services::evaluate_guardrails(rules, diff, files, ".");
  const double evaluation = seconds_since(e0);

  std::printf("diff                 %zu bytes, %zu lines, %zu files, %zu rules\n", diff.size(),
              baseline_lines, files.size(), rules.size());
  // A rule marked unevaluated did not get its full check, so read the timing with these rows in
  // view.
  for (const auto& r : rows)
    std::printf("  %-10s %s%s\n", r.slug.c_str(), r.unevaluated ? "unevaluated " : "",
                r.message.substr(0, 70).c_str());
  std::printf("baseline line count  %.3f ms\n", baseline * 1000);
  std::printf("evaluate_guardrails  %.3f ms\n", evaluation * 1000);
  std::printf("ratio                %.1f\n", evaluation / baseline);
  return 0;
}
