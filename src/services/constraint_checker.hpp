#pragma once
// The guardrail evaluator: checks the project's constraint rules against a staged
// change (its diff text, its paths) and the working tree. It runs inside commits
// and agent hooks, so it is deterministic and cheap: no network, no child process,
// nothing written, nothing kept between calls, every pattern compiled once per
// call, regex work and file reads bounded.
//
// Rules and their patterns and paths come from the platform or the repository.
// A rule that cannot be judged (no configuration, an unknown check type, a
// malformed configuration, a pattern too costly to run) answers a row marked
// unevaluated, never a pass, and never stops the other rules. Working-tree checks
// stay inside the repository: paths that lead out of it, directly or through
// symbolic links, count as absent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace trelbo::services {

// One row per selected rule, in rule order.
struct ConstraintResult {
  std::string slug;
  bool passed = false;
  // The constraint could not be checked; such a row never counts as passed.
  bool unevaluated = false;
  std::string severity;  // "error" and "warning" are the values callers act on
  std::string message;
};

// Evaluates the rules that are active constraints ("ruleType" "constraint" or
// "guardrail", "status" "active" or "accepted" or absent). diff_text is the whole
// output of STAGED_DIFF_GIT_ARGS, changed_files the staged paths relative to
// codebase_path (the repository root). Entries of rules that are not mappings
// are not constraints and give no row.
std::vector<ConstraintResult> evaluate_guardrails(const std::vector<core::Json>& rules,
                                                  std::string_view diff_text,
                                                  const std::vector<std::string>& changed_files,
                                                  std::string_view codebase_path);

// The git arguments (after "git") whose output the evaluator expects. The user's
// configuration must not change what is checked: other path prefixes
// (diff.mnemonicPrefix, diff.noprefix), paths relative to a subdirectory,
// external diff or text-conversion drivers and colour would all hide added lines
// or their files.
inline const std::vector<std::string> STAGED_DIFF_GIT_ARGS = {
    "-c",          "core.quotePath=false", "diff",          "--staged",     "--no-color",
    "--no-ext-diff", "--no-textconv",      "--no-relative", "--src-prefix=a/", "--dst-prefix=b/"};
// The staged paths, NUL-separated and unquoted (split with split_nul_list).
inline const std::vector<std::string> STAGED_NAMES_GIT_ARGS = {
    "-c", "core.quotePath=false", "diff", "--staged", "--name-only", "--no-relative", "-z"};

// The entries of a NUL-separated git listing, empty entries dropped.
std::vector<std::string> split_nul_list(std::string_view output);

// The parts of the evaluator, exposed for its tests and for callers that need one
// piece (the file-pattern test). Their contracts are those evaluate_guardrails
// relies on.
namespace constraint_checker {

// Longest pattern, in code points, that "diff_must_not_contain" runs.
inline constexpr std::size_t MAX_PATTERN_LEN = 1000;
// Work one pattern may spend on the added text of one call, in pattern items
// entered (about a quarter of a second); a pattern that needs more is reported,
// and its constraint is not checked.
inline constexpr std::uint64_t PATTERN_STEP_BUDGET = core::SEARCH_STEP_BUDGET;
// Files larger than this are not line-counted (they are skipped like unreadable
// ones); nothing that size is a source file anyone keeps under a line limit.
inline constexpr std::uint64_t MAX_COUNTED_FILE_BYTES = 64ull * 1024 * 1024;

struct CheckResult {
  bool passed = false;
  bool unevaluated = false;
  std::string message;
};

// The configuration of a rule: its checkCondition (or, when that is empty, its
// invariantCondition), decoded when it is a JSON text; else defaultConfig; else an
// empty object. Nullopt when a condition text is not valid JSON.
std::optional<core::Json> parse_config(const core::Json& rule);

// A configuration value of the wrong shape (a text where a list belongs, a
// pattern that is not a text, a limit that is not a number). What names the key.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the check named by check_type ("diff_must_contain", "diff_must_not_contain",
// "paths_must_exist", "sibling_file_required", "max_file_lines",
// "file_must_exist_when"); any other type answers an unevaluated result. Throws
// ConfigError, which evaluate_guardrails turns into an unevaluated row.
CheckResult evaluate_check(const core::Json& check_type, const core::Json& config,
                           std::string_view diff_text,
                           const std::vector<std::string>& changed_files,
                           std::string_view codebase_path);

// The text the added lines of a unified diff form: each added line without its
// "+", joined with "\n". Lines are read as git writes them ("\n"-terminated, a
// final "\r" dropped), and hunk line counts tell added lines from file headers, so
// an added line whose text begins with "++" is kept and cannot pose as a header.
std::string added_lines(std::string_view diff_text);
// The same, limited to the changed files that match at least one file pattern.
std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns);

// True when path matches at least one pattern (false for none), each pattern
// read as core::fnmatch reads it.
bool file_matches_patterns(std::string_view path, const std::vector<std::string>& patterns);

// Lines of a file as universal-newline text reading counts them ("\n", "\r\n" and
// a lone "\r" end a line; text after the last end is one more line). Nullopt when
// it is not a regular file (links are not followed), cannot be read, is larger
// than max_bytes or is not valid UTF-8. Streams the file.
std::optional<std::uint64_t> count_text_lines(const std::filesystem::path& path,
                                              std::uint64_t max_bytes = MAX_COUNTED_FILE_BYTES);

}  // namespace constraint_checker
}  // namespace trelbo::services
