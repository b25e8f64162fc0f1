#pragma once
// The tool-usage keys of the uploaded session telemetry, and the tally that counts
// them over one transcript walk.
//
// This is a privacy boundary: the keys leave the machine. A key is only ever a
// tool name, "trelbo:cli:" and a subcommand of this program that is in its own
// command tree, or "sh:" and a program from a fixed allow-list. No command text,
// argument, path, branch, token or message ever becomes part of a key. Memory
// reads are recorded only for keys of the repository's synced memories cache, so
// reading someone's personal memory leaves no named trace. The platform reads the
// same prefixes.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::agents {

// A set of names that can be searched with a string_view.
using ToolSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view TRELBO_MCP_PREFIX = "trelbo:mcp:";
inline constexpr std::string_view TRELBO_CLI_PREFIX = "trelbo:cli:";
inline constexpr std::string_view SHELL_PROGRAM_PREFIX = "sh:";

// Tool names treated as shell tools unless a caller passes its own set.
inline const ToolSet DEFAULT_SHELL_TOOLS{"Bash"};

// Tokens that end the subcommand words of a product command.
inline constexpr std::array<std::string_view, 5> SHELL_STOPS{"&&", "||", ";", "|", "-"};

// Shell programs that may be named in a key (exact, case-sensitive).
inline constexpr std::array<std::string_view, 54> SHELL_PROGRAM_ALLOWLIST{
    "git",    "gh",     "glab",      "jj",      "pytest",    "vitest",  "jest", "tox",    "ruff",
    "mypy",   "eslint", "prettier",  "black",   "flake8",    "tsc",     "go",   "cargo",  "mvn",
    "gradle", "npm",    "pnpm",      "yarn",    "npx",       "pip",     "pip3", "uv",     "poetry",
    "make",   "bazel",  "docker",    "kubectl", "terraform", "helm",    "aws",  "gcloud", "az",
    "psql",   "mysql",  "redis-cli", "sqlite3", "ls",        "cat",     "grep", "rg",     "find",
    "sed",    "awk",    "curl",      "jq",      "python",    "python3", "node", "bash",   "sh",
};

// Every command path of this program ("sync", "rules context"): the subcommands a
// key may name. Kept here rather than read from the parser's tree, so a transcript
// walk never builds the command tree; a test holds it equal to that tree.
inline constexpr std::array<std::string_view, 80> TRELBO_COMMAND_PATHS{
    "add", "add rule", "attention", "attention record", "attention show", "attest", "attest add",
    "attest check", "auth", "auth login", "context", "context import-personal", "context status",
    "diagram", "diagram show", "docs", "docs show", "findings", "findings list", "findings show",
    "help", "help rules", "ledger", "ledger mark", "ledger process", "ledger show", "log", "mcp",
    "mcp install", "mcp serve", "memory", "memory add", "memory archive", "memory restore",
    "memory save", "memory show", "project", "project create", "project list", "project metadata",
    "project show", "rules", "rules add", "rules check", "rules context", "rules show", "session",
    "session context", "session ids", "session list", "session show", "session status", "setup",
    "setup auth", "setup doctor", "setup ensure", "setup hooks", "setup mcp", "setup project",
    "setup remove", "skills", "skills add", "skills show", "spec", "spec list", "spec new",
    "spec show", "spend", "spend show", "state", "state bootstrap", "state context", "state diff",
    "state impact", "state lookup", "state show", "sync", "workspace", "workspace add",
    "workspace show",
};

// --- Keys -------------------------------------------------------------------------

// The bare tool of one of this program's MCP tools ("mcp__trelbo__get_context",
// also with single underscores, any case up to the tool, or a server
// "trelbo-<suffix>"); nullopt for any other name.
std::optional<std::string> trelbo_mcp_tool(std::string_view name);

// The breakdown key of one tool call, or nullopt when the call must not be counted
// at all (no name, or one of our MCP tools in a shape the pattern refuses). command
// is read only when name is one of shell_tools.
std::optional<std::string> histogram_key_for_tool_call(
    std::optional<std::string_view> name, std::optional<std::string_view> command = std::nullopt,
    const ToolSet& shell_tools = DEFAULT_SHELL_TOOLS);

// The program word of a shell command for the local trace: the first word, or
// "npm run build" for the run idiom of npm, pnpm and yarn; "" for a blank command.
// Nothing is interpreted (no quotes, no environment assignments, no paths).
std::string bash_first_tokens(std::string_view cmd);

// The allow-listed program a shell command runs, else nullopt. The run idiom falls
// back to its package manager: a script name is never uploaded.
std::optional<std::string> extract_shell_program(std::optional<std::string_view> command);

// A known subcommand of this program (one word, or two joined by one blank) that a
// command beginning "trelbo " runs, else nullopt. Words stop at an option or a
// shell operator; positional arguments never reach the answer.
std::optional<std::string> extract_trelbo_subcommand(std::optional<std::string_view> command);

using SubcommandSet = std::set<std::string, std::less<>>;
// The same against a given set of known subcommands.
std::optional<std::string> extract_trelbo_subcommand(std::string_view command,
                                                     const SubcommandSet& known);

// TRELBO_COMMAND_PATHS as a set, made on first use and kept for the process.
const SubcommandSet& known_trelbo_subcommands();

// True for our MCP memory read ("get_memories", case-sensitive).
bool is_trelbo_memory_tool(std::string_view name);

// The keys of the repository's synced memories cache, the allow-list of recorded
// memory reads; nullopt when there is no cache, no row with a text key, or anything
// goes wrong. Reads only the local file, never the network.
std::optional<ToolSet> governed_memory_keys(const std::filesystem::path& repo_root);

// --- Tally ------------------------------------------------------------------------

inline constexpr std::size_t HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t TRELBO_SKILL_CAP = 50;
inline constexpr std::size_t SKILL_CALL_CAP = 30;
inline constexpr std::size_t MEMORY_READ_CAP = 40;

// Counts per text key in first-counted order.
class Counter {
 public:
  void add(std::string_view key, long long count = 1);
  long long get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, long long>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, long long>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A bounded copy of a breakdown counter as a JSON object: unchanged up to
// HISTOGRAM_KEY_CAP keys; beyond that the highest counts (ties in counter order)
// with the rest summed into "other", so the values still add up to every call.
core::Json cap_histogram(const Counter& counter);

// The tool usage of one session walk: feed every tool call to observe, then read
// the outputs that go into the uploaded telemetry.
class ToolTally {
 public:
  // memory_keys: the allow-list from governed_memory_keys; without one no memory
  // read is recorded.
  explicit ToolTally(std::optional<ToolSet> memory_keys = std::nullopt);

  // One tool call. command only serves to compute the key; skill is the skill name
  // of a "Skill" call; memory_key the key argument of a memory read.
  void observe(std::optional<std::string_view> name,
               std::optional<std::string_view> command = std::nullopt,
               std::optional<std::string_view> skill = std::nullopt,
               std::optional<std::string_view> memory_key = std::nullopt,
               const ToolSet& shell_tools = DEFAULT_SHELL_TOOLS);
  // Counts a call whose key histogram_key_for_tool_call already gave (for walks
  // that classify calls on other threads); nullopt or "" counts nothing.
  void observe_key(const std::optional<std::string>& key);
  // Records a read of an allow-listed memory key; anything else is dropped.
  void observe_memory_read(std::string_view memory_key);

  struct Result {
    std::optional<core::Json> tool_breakdown;     // key -> count
    std::optional<core::Json> trelbo_tool_usage;  // {"skills": [...]}
  };
  Result result() const;
  // Skill name -> count, most called first, at most SKILL_CALL_CAP; {} when none.
  core::Json skill_calls() const;
  // Memory key -> count, most read first, at most MEMORY_READ_CAP; {} when none.
  core::Json memory_reads() const;

  // Folds the tally of a sub-agent's transcript into this one: its bounded
  // breakdown and raw skill and memory counts are added, and its product skills
  // appended when new.
  void merge_subagent(const ToolTally& sub);

  // The raw tallies.
  const Counter& breakdown() const { return breakdown_; }
  const std::vector<std::string>& trelbo_skills() const { return trelbo_skills_; }
  const Counter& raw_skill_calls() const { return skill_calls_; }
  const Counter& raw_memory_reads() const { return memory_reads_; }

 private:
  Counter breakdown_;
  std::vector<std::string> trelbo_skills_;
  Counter skill_calls_;
  Counter memory_reads_;
  std::optional<ToolSet> memory_keys_;
};

}  // namespace trelbo::agents
