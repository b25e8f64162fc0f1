#pragma once
// The Devin adapter (Devin CLI and Devin Local share one harness, so one adapter
// serves both).
//
// Devin keeps every session of every repository in one SQLite file, sessions.db,
// and tells the tool processes it starts where that file is through
// VORAZO_SESSION_DB; no variable names the current session. The adapter only reads
// that store, through core/sqlite_ro (read-only, never a write lock against a live
// Devin), and nothing else of Devin's.
//
// A session belongs to a repository when its recorded working directory equals,
// character for character, the repository root as given or fully resolved. An
// explicitly named session is accepted only when it is one of the repository's own,
// so a hand-written id never pulls another repository's session into this one.
//
// Devin re-records the chain of messages for every model request, so one message is
// stored in several rows, the last one finished. The walk keeps one message per
// message id (the content of its last row at the place of its first) and keys token
// usage by request id, so no request is counted twice. Privacy boundary: paths and
// commands reach only the local-only trace, written files and milestones; the
// uploaded telemetry reads the request metrics, the model and the tool tally.
//
// Nothing is cached between calls. Log lines are at debug level on
// "trelbo.agents.devin".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "agents/session_notes.hpp"
#include "agents/tool_tally.hpp"
#include "core/json.hpp"
#include "core/sqlite_ro.hpp"

namespace trelbo::agents {

// The variable naming Devin's store; its presence means the process runs under Devin.
inline constexpr std::string_view DEVIN_SESSION_DB_ENV = "VORAZO_SESSION_DB";
// Devin's shell tools.
inline const ToolSet DEVIN_SHELL_TOOLS{"exec", "shell_command"};
// Group 1 is the exit code a shell tool reports in its output.
inline constexpr std::string_view DEVIN_EXIT_CODE_PATTERN = R"(Exit code:\s*(\d+))";

// Which Devin tool plays which role, and where its arguments keep paths and labels.
inline const ToolVocabulary DEVIN_VOCAB{
    .name = "devin",
    .read_tools = {"read", "grep", "find_file_by_name", "notebook_read"},
    .write_tools = {"write", "edit", "notebook_edit"},
    .delete_tools = {},
    .agent_tools = {"run_subagent"},
    .web_tools = {"webfetch", "web_search"},
    .shell_tools = DEVIN_SHELL_TOOLS,
    .read_path_keys = {"file_path", "path", "notebook_path"},
    .read_label_keys = {"pattern"},
    .write_path_keys = {"file_path", "notebook_path"},
    .agent_label_keys = {"title", "task"},
    .web_label_keys = {"query", "url"},
    .command_keys = {"command"},
    .strip_cd = false,
};

// What one pass over one session's stored messages gathers.
struct DevinSessionWalk {
  DevinSessionWalk();

  // Request id -> its "metrics" object as stored; a later copy replaces an earlier
  // one at the request's first place.
  std::vector<std::pair<std::string, core::Json>> request_metrics;
  // The session row's model, when it is non-empty text.
  std::optional<std::string> model;
  // Uploaded tool usage.
  ToolTally histogram;
  // Local only.
  TraceAgg trace_agg;
  bool saw_tool_event = false;
  // Local only, at most MAX_WRITTEN_FILES.
  WrittenFiles written;
  MilestoneTracker milestones;

  void record_metrics(const std::string& request_id, const core::Json& metrics);

  // {"input" (uncached + cache read + cache creation), "output", "cache_read",
  // "cache_creation", "input_uncached"} summed over the requests, or null when no
  // request recorded usage.
  core::Json token_summary() const;
  // The whole prompt of the last request (uncached input, cache reads and cache
  // writes): the context window's occupancy. nullopt without usage.
  std::optional<long long> last_request_prompt_total() const;

 private:
  std::unordered_map<std::string, std::size_t> request_index_;
};

class DevinAdapter : public AdapterFor<DevinAdapter> {
 public:
  // How long a statement waits while Devin holds the store busy.
  static constexpr int BUSY_TIMEOUT_MS = 2000;
  // Commit prefixes one mention statement narrows by. Each is one LIKE term of an OR
  // chain, and SQLite refuses a chain deeper than 1000 (the whole statement would
  // fail and every mention be lost), so larger batches are filtered here instead.
  static constexpr std::size_t MAX_LIKE_PREFIXES = 200;
  // Session ids bound in one statement, far below SQLite's limit on parameters.
  static constexpr std::size_t SESSIONS_PER_STATEMENT = 500;

  std::string name() const override { return "devin"; }
  std::string provider() const override { return "cognition"; }
  SessionCapabilities session_setting_capabilities() const override { return {true, true, true, true, false}; }

  // --- The store ---

  // VORAZO_SESSION_DB trimmed when it holds anything (used as given, not tested);
  // else %APPDATA%\devin\cli\sessions.db on Windows (none without APPDATA), and
  // ~/.local/share/devin/cli/sessions.db elsewhere.
  static std::optional<std::filesystem::path> session_db_path();
  // The store opened read-only, or nullopt (missing, not a file, refused).
  static std::optional<core::ReadOnlyDb> connect(const std::filesystem::path& path);
  // The repository root as given (normalised, no trailing separator) and, when it
  // differs, fully resolved: the forms Devin may have recorded.
  static std::vector<std::string> repo_keys(const std::filesystem::path& repo_root);
  // 1 to 128 ASCII letters, digits, "_" and "-", the first a letter or digit.
  static bool is_session_id(std::string_view text);

  // --- Binding ---

  // The repository's session ids, most recently active first; empty when the store
  // is missing or the query fails.
  std::vector<std::string> query_repo_sessions(const std::filesystem::path& repo_root) const;
  // Whether Devin holds the store locked right now: one read that does not wait.
  static bool store_busy();
  // The named session when it has the id form and is one of the repository's (case
  // respected), else nullopt; with none named, the most recently active one.
  std::optional<std::string> resolve_session(const std::filesystem::path& repo_root,
                                             const std::optional<std::string>& session_id) const;

  // --- The walk ---

  // One pass over a session's messages; nullopt when the store is missing or fails,
  // or has no row for the session. Relative written paths are judged from repo_root.
  static std::optional<DevinSessionWalk> walk_session(const std::string& session_id,
                                                      const std::optional<ToolSet>& memory_keys = std::nullopt,
                                                      const std::filesystem::path& repo_root = {});
  // Feeds one stored tool call into the walk.
  static void observe_tool_call(DevinSessionWalk& walk, const core::Json& call,
                                const std::filesystem::path& repo_root = {});

  // --- Views (the workers; they may throw, the public operations catch) ---

  std::optional<AgentTelemetry> extract_telemetry(const std::filesystem::path& repo_root,
                                                  const std::optional<std::string>& session_id) const;
  SessionNotesPtr build_session_notes(const std::filesystem::path& repo_root,
                                      const std::optional<std::string>& session_id) const;

  // --- Commit scan ---

  // SHA -> sessions whose "git commit" message was recorded at most
  // PRODUCER_WINDOW_SECONDS before that commit (and not after it, in whole
  // seconds). Empty without commit times, and on any failure (logged).
  static ShaSessions producers(const core::ReadOnlyDb& db, const std::vector<std::string>& sessions,
                               const std::optional<CommitTimes>& commit_times);
};

// Its overrides are instantiated in devin.cpp.
extern template class AdapterFor<DevinAdapter>;

}  // namespace trelbo::agents
