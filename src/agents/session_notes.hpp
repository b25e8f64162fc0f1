#pragma once
// Local-only notes of one agent session, read from the agent's transcript in one
// walk: the per-tool trace, the files written, the milestones reached and the
// plain-English activity steps, plus the context-window size of Claude models.
//
// Nothing here is uploaded. The notes keep full paths and raw commands; the one
// uploaded view of a session is the telemetry built from tool_tally's keys, and
// nothing in these notes may feed it.
//
// Roles are canonical, display names are not: every agent's shell tool fills the
// shell role, but its trace row keeps the agent's own tool name.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/tool_tally.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"

namespace trelbo::agents {

// --- The notes record and tool vocabularies ---------------------------------------

inline constexpr int SESSION_NOTES_VERSION = 1;

inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;
inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;
// Distinct written paths an adapter walk keeps for one session.
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;

// One session's notes. Adapters fill the fields; the record checks nothing.
struct SessionNotes {
  std::optional<std::string> session_id;
  int version = SESSION_NOTES_VERSION;
  // {"used", "window"} in tokens, either null; some adapters add "segments".
  core::Json context_window = core::Json{{"used", nullptr}, {"window", nullptr}};
  core::Json trace = core::Json::array();  // rows of TraceAgg::finalize
  bool trace_supported = false;
  core::Json written_files = core::Json::array();  // {"path", "change"}
  // Distinct paths the session wrote, those beyond the capped list included;
  // unset where the adapter keeps no count past the list.
  std::optional<long long> written_files_total;
  bool writes_in_trace = false;
  std::optional<long long> first_stable_tokens;
  core::Json steps = core::Json::array();  // derive_activity_steps
  core::Json tokens = nullptr;             // a map or null
  core::Json trelbo_usage = nullptr;
  core::Json prefix_makeup = nullptr;
  core::Json context_sources = nullptr;

  // The well-formed record a caller emits when a session cannot be read.
  static SessionNotes empty(std::optional<std::string> session_id = std::nullopt);

  // The JSON map of the record, its keys in the order consumers read
  // (written_files_total last, where older readers stop).
  core::Json to_dict() const;
};

// The written files of one session walk: {"path", "change"} in the order paths were
// first written. A path written again keeps its place and takes the newer change;
// a new path beyond MAX_WRITTEN_FILES is dropped from the list but still counted.
class WrittenFiles {
 public:
  void record(const std::string& path, const std::string& change);
  std::size_t size() const { return entries_.size(); }
  // Distinct paths recorded, the dropped ones included.
  std::size_t total() const { return index_.size(); }
  const std::vector<core::Json>& entries() const { return entries_; }
  core::Json to_json() const { return core::Json(entries_); }

 private:
  // The index of a path counted but beyond the list.
  static constexpr std::size_t DROPPED = static_cast<std::size_t>(-1);
  std::vector<core::Json> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

using NameList = std::vector<std::string>;

inline const ToolSet FILE_READ_TOOLS{"Read", "Grep", "Glob"};
inline const ToolSet WRITE_TOOLS{"Edit", "Write", "NotebookEdit"};
inline const ToolSet AGENT_TOOLS{"Task", "Agent"};
inline const ToolSet WEB_TOOLS{"WebSearch", "WebFetch"};

// Which of one agent's tool names fill each role, and which argument keys carry the
// values each role reads (earlier keys win). Defaults are Claude Code's.
struct ToolVocabulary {
  std::string name;
  ToolSet read_tools = FILE_READ_TOOLS;
  ToolSet write_tools = WRITE_TOOLS;
  ToolSet delete_tools = {};
  ToolSet agent_tools = AGENT_TOOLS;
  ToolSet web_tools = WEB_TOOLS;
  ToolSet shell_tools = {"Bash"};
  NameList read_path_keys = {"file_path", "path"};
  NameList read_label_keys = {"pattern"};
  NameList write_path_keys = {"file_path", "notebook_path"};
  NameList agent_label_keys = {"description"};
  NameList web_label_keys = {"query", "url"};
  NameList command_keys = {"command"};
  // Drop a leading "cd <dir> &&" before reading the command.
  bool strip_cd = false;

  bool operator==(const ToolVocabulary&) const = default;
};

inline const ToolVocabulary CLAUDE_VOCAB{.name = "claude"};

// The context window in tokens of a Claude model id (matched as given: no
// trimming, no case folding); nullopt for an empty or unknown id.
std::optional<long long> claude_window_for(std::optional<std::string_view> model);

// --- The trace ---------------------------------------------------------------------

// Which tools a session used, how often and on what, under fixed caps. Rows keep
// the order of first use; children are ranked by count when finalized.
class TraceAgg {
 public:
  // One call of tool about child_label. A new tool beyond MAX_TRACE_ENTRIES leaves
  // no trace; a new child beyond MAX_CHILDREN_PER_TOOL is counted on its tool only.
  // A child keeps the full path of its first occurrence.
  void add(std::string_view tool, std::string_view child_label,
           std::optional<std::string_view> full_path = std::nullopt);
  // [{"tool", "count", "children": [{"label", "count", "fullPath"?}]}]
  core::Json finalize() const;

 private:
  struct Child {
    std::string label;
    long long count = 0;
    std::string full_path;
  };
  struct Entry {
    std::string tool;
    long long count = 0;
    std::vector<Child> children;
  };
  std::vector<Entry> tools_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One tool call into agg by the role vocab gives its name. tool_input must be a
// JSON object (std::invalid_argument otherwise); it may hold full paths, which stay
// in the local trace.
void classify_tool(std::string_view name, const core::Json& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab = CLAUDE_VOCAB);
// For stores that keep no tool input: our own MCP tools on the "trelbo" row, any
// other tool on its own row.
void classify_generic_tool(std::string_view name, TraceAgg& agg);
// "added", "modified" or "deleted" for a file a write or delete tool touched. Only
// the tool named exactly "Write" consults the disk (a relative path from the working
// directory): present now is "added", gone is "deleted".
std::string classify_write(std::string_view name, std::string_view fp,
                           const ToolVocabulary& vocab = CLAUDE_VOCAB);
// "test", "migration" or nullopt for a written path.
std::optional<std::string> classify_written_file_kind(std::string_view path);
// The first value over keys that is non-empty text.
std::optional<std::string> first_str(const core::Json& tool_input, const NameList& keys);
// The last "/"-separated piece of label, or label itself when that piece is empty.
std::string basename(std::string_view label);

// --- Milestone commands --------------------------------------------------------------

// "test", "commit", "push", "install", "lint" or nullopt for a shell command. The
// test and lint tools count wherever the line names them; the others when one of
// the line's simple commands runs them (`cd repo && git commit` is a commit).
std::optional<std::string> classify_milestone_command(std::string_view cmd);
// cmd trimmed and without one leading "cd <dir> &&" (the directory is discarded).
std::string strip_leading_cd(std::string_view cmd);

struct MilestoneSummaryEntry {
  long long count = 0;
  // The outcome of the category's latest occurrence once its result was read.
  std::optional<bool> last_failed;
  long long first_sequence = 0;
  long long last_sequence = 0;
};
// Category -> entry, in the order categories were first observed.
using MilestoneSummary = std::vector<std::pair<std::string, MilestoneSummaryEntry>>;

// Milestones of one session walk for agents that pair a shell call with its output
// only through a call id: the exit code is read from the real output, never guessed
// from the command.
class MilestoneTracker {
 public:
  static constexpr std::size_t MAX_PENDING = 200;

  // exit_code_re: the agent's output idiom; group 1 captures the exit code.
  explicit MilestoneTracker(core::Regex exit_code_re);

  // Counts a milestone command and, with a call id, waits for its result. Answers
  // its category, or nullopt for a command that is no milestone.
  std::optional<std::string> observe_command(
      std::string_view cmd, std::optional<std::string_view> call_id = std::nullopt);
  // The same for a command whose category classify_milestone_command already
  // gave (for walks that classify commands on other threads).
  void observe_category(const std::optional<std::string>& category,
                        std::optional<std::string_view> call_id = std::nullopt);
  // Pairs a result with its pending call. Only the latest occurrence of a category
  // sets its outcome. Throws std::invalid_argument when group 1 is no integer.
  void resolve(std::optional<std::string_view> call_id, std::optional<std::string_view> output);

  const MilestoneSummary& summary() const { return summary_; }
  // Whether a command observed under call_id still waits for its result, so a
  // walk reads that result's text only when it will be used.
  bool waits_for(std::string_view call_id) const;

 private:
  struct Pending {
    std::string category;
    long long sequence = 0;
  };
  core::Regex exit_code_re_;
  std::vector<std::pair<std::string, Pending>> pending_;  // oldest first
  long long sequence_ = 0;
  MilestoneSummary summary_;
};

// --- Activity steps ------------------------------------------------------------------

// The ordered plain-English steps of a session: [{"kind", "text", "failed"?}].
// trace: rows of TraceAgg::finalize; written_files: records with "path"; commands:
// null or records {"command", "failed"}; milestone_summary: a tracker's summary;
// written_total: the distinct paths written where the list was capped (the paths
// beyond it count as plain edits, their kind being unknown).
// A trace, written-file or command element that is not an object, a written file
// without a text "path" or a command that is not text throws std::invalid_argument.
core::Json derive_activity_steps(
    const core::Json& trace, const core::Json& written_files, const core::Json& commands = nullptr,
    const std::optional<MilestoneSummary>& milestone_summary = std::nullopt,
    const ToolVocabulary& vocab = CLAUDE_VOCAB, std::optional<long long> written_total = std::nullopt);

}  // namespace trelbo::agents
