#include "core/diff_hash.hpp"

#include <algorithm>
#include <chrono>

#include "core/hash.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"

namespace trelbo::core {
namespace {

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// run_git keeps at most this much of a child's output; a patch that reaches it was
// cut, and a hash over a cut patch would bind to the wrong change.
constexpr std::size_t kMaxPatchBytes = MAX_HASHED_DIFF_BYTES;

// A committed change is hashed to tell whether it is the attested one: cut short by a
// time-out, a large change would be recorded as unattested, so these diffs take as
// long as git does, as the pre-commit check's own reading of the stage does.
constexpr std::chrono::milliseconds kWholeDiff{0};

std::optional<std::string> hash_git_patch(const fs::path& repo_root, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RunResult result = run_pinned_diff(repo_root, args, timeout);
  if (!result.ok() || result.out.size() >= kMaxPatchBytes || is_blank(result.out)) return std::nullopt;
  return diff_hash_of_patch(result.out);
}

}  // namespace

namespace {

struct DiffOption {
  const char* text;
  bool chooses_pairs;  // false: it only shapes the patch's text
};

// core/staged_pairs lists the pairs with the options that choose them and bounds
// the patch the others write (three lines of context and none between hunks): the
// two change together.
constexpr DiffOption DIFF_OPTIONS[] = {
    {"-p", false},
    {"-M", true},
    // git's own default: a smaller limit gives up on renames among many files.
    {"-l1000", true},
    {"--full-index", false},
    {"--no-ext-diff", true},
    {"--no-textconv", true},
    {"--no-color", true},
    {"--diff-algorithm=myers", false},
    {"--indent-heuristic", false},
    {"--unified=3", false},
    {"--inter-hunk-context=0", false},
    {"--src-prefix=a/", false},
    {"--dst-prefix=b/", false},
    {"--no-relative", true},
    {"--ignore-submodules=none", true},
    {"--submodule=short", false},
    {"-O/dev/null", true},
};

// Settings that shape the patch and have no diff option of their own: passed as
// `-c` on the diff's own command line, they outrank the repository's and the user's
// configuration (what a `git -c` hands down is not passed on: run_pinned_diff). Each
// is git's default, so a repository that sets none hashes as it always did.
constexpr const char* PINNED_SETTINGS[] = {
    "core.quotePath=true",           // non-ASCII names quoted as octal escapes
    "diff.suppressBlankEmpty=false", // a blank context line keeps its space
    "core.bigFileThreshold=512m",    // from which a file shows as binary
};

std::vector<std::string> diff_options(bool pairs_only) {
  std::vector<std::string> options;
  for (const DiffOption& option : DIFF_OPTIONS) {
    if (option.chooses_pairs || !pairs_only) options.emplace_back(option.text);
  }
  return options;
}

}  // namespace

const std::vector<std::string>& diff_setting_pins() {
  static const std::vector<std::string> pins = [] {
    std::vector<std::string> words;
    for (const char* setting : PINNED_SETTINGS) {
      words.emplace_back("-c");
      words.emplace_back(setting);
    }
    return words;
  }();
  return pins;
}

std::vector<std::string> pinned_diff_command(std::initializer_list<std::string_view> command,
                                             const std::vector<std::string>& options) {
  std::vector<std::string> argv = diff_setting_pins();
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

RunResult run_pinned_diff(const fs::path& repo_root, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
  RunOptions options;
  options.cwd = repo_root;
  options.timeout = timeout;
  for (const char* handed_down : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_DIFF_OPTS", "GIT_ATTR_SOURCE"})
    options.env[handed_down] = std::nullopt;
  return run_git(argv, std::move(options));
}

const std::vector<std::string>& diff_hash_options() {
  static const std::vector<std::string> options = diff_options(false);
  return options;
}

const std::vector<std::string>& diff_pair_options() {
  static const std::vector<std::string> options = diff_options(true);
  return options;
}

std::vector<std::string> staged_diff_command() {
  return pinned_diff_command({"diff", "--cached"}, diff_hash_options());
}

std::string diff_hash_of_patch(std::string_view patch) {
  return sha256_hex(replace_all(patch, "\r\n", "\n"));
}

std::optional<std::string> get_staged_diff_hash(const std::optional<fs::path>& repo_root) {
  std::optional<fs::path> root = repo_root ? repo_root : find_repo_root();
  if (!root) return std::nullopt;
  return hash_git_patch(*root, staged_diff_command());
}

StagedDiffReading read_staged_diff(const fs::path& repo_root) {
  StagedDiffReading reading;
  RunResult result = run_pinned_diff(repo_root, staged_diff_command(), std::chrono::milliseconds(0));
  if (!result.ok()) {
    reading.git_error = py_strip(result.started ? result.err : result.error);
    return reading;
  }
  if (result.out.size() >= MAX_HASHED_DIFF_BYTES) {
    reading.outcome = StagedDiffReading::Outcome::too_large;
  } else if (is_blank(result.out)) {
    reading.outcome = StagedDiffReading::Outcome::nothing_staged;
  } else {
    reading.outcome = StagedDiffReading::Outcome::hashed;
    reading.hash = diff_hash_of_patch(result.out);
  }
  return reading;
}

std::optional<std::string> commit_diff_hash(const fs::path& repo_root, std::string_view commit) {
  std::string name = py_strip(commit);
  // A revision, never an option.
  if (name.empty() || name[0] == '-') return std::nullopt;
  std::vector<std::string> argv = pinned_diff_command({"diff-tree", "--no-commit-id", "--root"}, diff_hash_options());
  argv.push_back(name);
  return hash_git_patch(repo_root, argv, kWholeDiff);
}

std::optional<std::string> tree_diff_hash(const fs::path& repo_root, std::string_view from, std::string_view to) {
  std::string older = py_strip(from);
  std::string newer = py_strip(to);
  if (older.empty() || older[0] == '-' || newer.empty() || newer[0] == '-') return std::nullopt;
  std::vector<std::string> argv = pinned_diff_command({"diff-tree", "--no-commit-id", "-r"}, diff_hash_options());
  argv.push_back(older);
  argv.push_back(newer);
  return hash_git_patch(repo_root, argv, kWholeDiff);
}

std::optional<NamedPatchHash> head_diff_hash(const fs::path& repo_root) {
  std::vector<std::string> argv = pinned_diff_command({"diff-tree", "--root"}, diff_hash_options());
  argv.push_back("HEAD");
  RunResult result = run_pinned_diff(repo_root, argv, kWholeDiff);
  if (!result.ok()) return std::nullopt;
  const std::size_t newline = result.out.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string commit = result.out.substr(0, newline);
  std::string_view patch = std::string_view(result.out).substr(newline + 1);
  const bool full_name = (commit.size() == 40 || commit.size() == 64) &&
                         commit.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!full_name || patch.size() >= kMaxPatchBytes || is_blank(patch)) return std::nullopt;
  return NamedPatchHash{std::move(commit), diff_hash_of_patch(patch)};
}

}  // namespace trelbo::core
