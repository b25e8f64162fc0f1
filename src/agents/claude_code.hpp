#pragma once
// The Claude Code adapter.
//
// Claude Code keeps one JSON-lines transcript per session under
// ~/.claude/projects/<folder>/<session uuid>.jsonl, one folder per launch directory,
// named by an encoding of Claude Code's own that is only ever compared through
// project_key. Subagents write their own transcripts under
// <folder>/<session uuid>/subagents/agent-*.jsonl.
//
// A repository is bound to the newest transcript whose recorded working directory
// proves that the session worked in it; a wrong attribution is worse than none, so
// when nothing verifies the answer is none, never the newest transcript on trust.
//
// Each view of a session (telemetry, notes) resolves the transcript and makes its
// own single streaming pass over it (walk_session). Privacy boundary: the walk
// reads full tool inputs, but paths and command text only reach the local-only
// fields (trace_agg, written, commands_by_id) that the notes view reads; the
// uploaded telemetry reads token sums, the model, the first stable prompt size and
// the tool tally only.
//
// Token sums: Claude Code writes one streamed API response as several transcript
// lines, one per content block, each repeating the message's usage under the same
// message id and request id, with output_tokens growing towards the last one. The
// walk therefore counts every message once, with the usage of its last line; a line
// without a message id is a message of its own.
//
// Claude Code writes a "call-started" line as each tool call begins, and the
// assistant entry that issued the call (with its usage) only later, from a write
// queue: while the call runs, the file may hold the first and not the second. The
// telemetry then says "partial", and the commit capture row that runs after the call
// completes the commit's line (see complete_partial_telemetry).
//
// Everything here only reads Claude Code's files, except write_skills, which writes
// the system's own skill folders into the repository's .claude/skills. Nothing is
// cached between calls; all log lines are at debug level on
// "trelbo.agents.claude_code".
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "agents/session_notes.hpp"
#include "agents/tool_tally.hpp"
#include "core/json.hpp"
#include "core/jsonl.hpp"

namespace trelbo::agents {

// The tools the enforcement row runs for: the shell, and the file tools that could
// rewrite trelbo's own gate files.
inline constexpr std::string_view CLAUDE_ENFORCEMENT_MATCHER = "Bash|Write|Edit|MultiEdit|NotebookEdit";

// --- Commit capture from the agent -------------------------------------------------

// The attest command the commit-capture row runs.
inline constexpr std::string_view COMMIT_CAPTURE_CLI = "trelbo attest add --from-hook --agent claude-code --user";

// A row command that starts `cli` only for a payload that mentions "git" before
// "commit", for a platform identifier ("win32", "linux", ...): the bare command on
// Windows; elsewhere a POSIX sh filter that hands the payload on, passes the
// command's answer through, discards its errors and always exits 0. Rows that run
// on every shell call so cost one sh, not one trelbo, per call.
std::string commit_call_filter(std::string_view cli, std::string_view platform);
// The same filter for any sh `case` pattern the payload must match.
std::string payload_filter(std::string_view cli, std::string_view platform, std::string_view pattern);

// The commit-capture row's command for a platform identifier ("win32", "linux",
// "darwin" ...): the bare attest command on Windows; elsewhere a POSIX sh filter
// that hands the hook payload to it only when the payload mentions "git" before
// "commit", discards its errors and always exits 0.
std::string commit_capture_command_for(std::string_view platform);

// The command for the platform this program was built for.
#ifdef _WIN32
inline constexpr std::string_view COMMIT_CAPTURE_COMMAND = COMMIT_CAPTURE_CLI;
#else
inline constexpr std::string_view COMMIT_CAPTURE_COMMAND =
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | "
    "trelbo attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac'";
#endif

// --- Session-file helpers shared with the Codex CLI scan ----------------------------

// Whether child lies strictly below parent, as texts: parent followed by the
// platform's separator, then at least one more character.
bool is_below(const std::string& child, const std::string& parent);

// Whether a session file was last modified strictly before `since` (seconds since
// the epoch, links followed). False without a floor, without touching the file; a
// file that cannot be examined counts as too old.
bool older_than(const std::filesystem::path& path, std::optional<double> since);

// The time (seconds since the epoch) of the record on one raw transcript line when
// that record issues a tool call whose input command contains "git commit"; the
// record's own "timestamp" as parse_iso_time reads it. nullopt for any other line,
// malformed ones included. Lines without the text "\"tool_use\"" are not parsed.
std::optional<double> commit_call_time(std::string_view line);

// --- The walk state -----------------------------------------------------------------

// Token counts of a session, each API response counted once, and the number of
// responses.
struct ClaudeWalkTotals {
  long long input_uncached = 0;
  long long cache_creation = 0;
  long long cache_read = 0;
  long long output = 0;
  long long api_calls = 0;

  // {"input_uncached", "cache_creation", "cache_read", "output", "api_calls"}
  core::Json to_json() const;
};

// The uploaded and local token map: {"input" (uncached + cache creation + cache
// read), "output", "cache_read", "cache_creation", "input_uncached"}. The call count
// is never part of it.
core::Json claude_token_map(const ClaudeWalkTotals& totals);

// A shell command the agent ran and its outcome, once a tool result arrived.
struct ClaudeCommandRecord {
  std::string command;  // stripped
  std::optional<bool> failed;

  // {"command", "failed" (null until known)}
  core::Json to_json() const;
};

// What one pass over one transcript file gathers.
struct ClaudeSessionWalk {
  ClaudeWalkTotals totals;
  // Uploaded tool usage (names, allow-listed subcommands and programs, skills,
  // governed memory keys).
  ToolTally histogram;
  // Local only: trace rows, written files and shell commands.
  TraceAgg trace_agg;
  // Change records {"path", "change"}, first sighting of each path first, at most
  // MAX_WRITTEN_FILES.
  std::vector<core::Json> written;
  // Distinct paths written, those beyond the list included.
  long long written_total = 0;
  // Tool-use id -> command, in first-seen order; the program's own commands are
  // left out.
  std::vector<std::pair<std::string, ClaudeCommandRecord>> commands_by_id;
  // The token counts of the last line that had a usage block, under the keys of
  // ClaudeCodeAdapter::USAGE_TOKEN_KEYS present in it, values as read.
  std::optional<core::Json> latest_usage;
  // The model of the last assistant line whose usage carries tokens (never
  // "<synthetic>").
  std::optional<std::string> latest_model;
  // The model of the last assistant line that names one (never "<synthetic>"),
  // whether or not it had usage: who made a session that recorded no token counts.
  std::optional<std::string> named_model;
  // "cache_creation_input_tokens" of the first usage block that carries tokens,
  // when it is a number.
  std::optional<long long> first_stable_tokens;
  // Non-blank lines that parsed to a JSON object / that did not.
  long long valid_entries = 0;
  long long invalid_entries = 0;
  // Lines whose usage repeated an earlier line of the same API response (same
  // message id and request id) and replaced that line's counts instead of adding.
  long long repeated_usage_lines = 0;
  // Tool calls Claude Code has begun ("call-started" lines) whose issuing assistant
  // entry is not in the file: it queues that entry and writes it after the call has
  // started, so a hook run by the call (git's post-commit) may not see it yet.
  long long unissued_calls = 0;
};

// --- The adapter --------------------------------------------------------------------

class ClaudeCodeAdapter : public AdapterFor<ClaudeCodeAdapter> {
 public:
  // Largest transcript walked (50 MiB); a file of exactly this size is walked.
  static constexpr std::uint64_t MAX_SESSION_BYTES = 52428800;
  // Lines of a transcript examined for a recorded working directory.
  static constexpr std::size_t CWD_SCAN_LINES = 50;
  // Newest transcripts examined when binding without an explicit id.
  static constexpr std::size_t MAX_SESSIONS_VERIFIED = 25;
  // Most transcripts one commit-producer scan reads.
  static constexpr std::size_t MAX_SESSIONS_SCANNED = 500;
  // The token counts of a usage block, tested in this order.
  static constexpr std::array<std::string_view, 4> USAGE_TOKEN_KEYS{"input_tokens", "cache_creation_input_tokens",
                                                                    "cache_read_input_tokens", "output_tokens"};
  // A model value never taken as the session's model.
  static constexpr std::string_view SYNTHETIC_MODEL = "<synthetic>";

  std::string name() const override { return "claude-code"; }
  std::string provider() const override { return "anthropic"; }
  // Declared for the session finder; the adapter itself never reads it.
  std::vector<std::string> session_id_env_vars() const override { return {"CLAUDE_CODE_SESSION_ID"}; }
  // Every part of the notes is filled.
  SessionCapabilities session_setting_capabilities() const override { return {true, true, true, true, true}; }

  // --- Binding ---

  // ~/.claude/projects of the current home directory.
  static std::filesystem::path projects_dir();
  // Every character but ASCII letters and digits replaced by "-", one for one.
  static std::string project_key(std::string_view text);
  // Whether text is a session UUID (8-4-4-4-12 hex digits, either letter case).
  static bool is_session_uuid(std::string_view text);
  // The project folders that may hold the repository's sessions: those whose key is
  // the repository's key or extends it with "-", inside the projects folder (links
  // out of it refused), in listing order. Empty on any file-system error.
  static std::vector<std::filesystem::path> candidate_project_dirs(const std::filesystem::path& repo_root);
  // The first non-empty text "cwd" among the first CWD_SCAN_LINES lines, as recorded.
  static std::optional<std::string> session_cwd(const std::filesystem::path& path);
  // Whether the session of a transcript belongs to the repository: its recorded
  // working directory is the repository or lies inside its working tree; without
  // one, exactly when its folder's key is the repository's own (exact_dir).
  bool session_belongs(const std::filesystem::path& jsonl, const std::string& real_repo, bool exact_dir) const;
  // Whether a recorded working directory belongs to the repository whose real path
  // is real_repo: with links resolved it is the repository or a folder inside its
  // working tree that no nested checkout (clone, worktree, submodule) claims.
  static bool cwd_belongs(const std::string& cwd, const std::string& real_repo);
  // Whether a ".git" entry lies in real_cwd or a folder between it and real_repo (a
  // clone, worktree or submodule inside the repository). A failing test counts as one.
  static bool crosses_nested_checkout(const std::filesystem::path& real_cwd, const std::filesystem::path& real_repo);
  // "<id>.jsonl" in the repository's folders first, then in any project folder.
  std::optional<std::filesystem::path> session_file_by_id(const std::filesystem::path& repo_root,
                                                          const std::string& session_id) const;
  // The transcript of the named session, or of the newest of the 25 newest
  // candidate transcripts that belongs to the repository; nullopt when none. A
  // session id that is no UUID answers nullopt. File-system errors are handled
  // inside; anything else propagates.
  std::optional<std::filesystem::path> resolve_session_file(const std::filesystem::path& repo_root,
                                                            const std::optional<std::string>& session_id) const;

  // --- The walk ---

  // One pass over a transcript. nullopt when the file is over MAX_SESSION_BYTES or
  // cannot be examined, opened or read. Bad lines (torn, not JSON, not an object)
  // are counted in invalid_entries and skipped; fields of an unexpected kind make
  // just their step do nothing. memory_keys: the governed memory keys handed to the
  // tally (none: no memory reads are recorded). split: how the file is read (by
  // default chosen by its size: whole on this thread, or in parts on several
  // threads); the outcome is the same either way.
  static std::optional<ClaudeSessionWalk> walk_session(const std::filesystem::path& path,
                                                       const std::optional<ToolSet>& memory_keys = std::nullopt,
                                                       std::optional<core::SplitOptions> split = std::nullopt);

  // --- Views (the workers; they may throw, the public operations catch) ---

  std::optional<AgentTelemetry> extract_session_telemetry(const std::filesystem::path& repo_root,
                                                          const std::optional<std::string>& session_id) const;
  SessionNotesPtr build_session_notes(const std::filesystem::path& repo_root,
                                      const std::optional<std::string>& session_id) const;

  // --- Commit-producer scan ---

  // Every transcript of the machine (directly inside a project folder, UUID stem)
  // not modified before `since`, newest first, at most MAX_SESSIONS_SCANNED.
  std::vector<std::filesystem::path> all_session_files(std::optional<double> since) const;
};

// Its overrides are instantiated in claude_code.cpp.
extern template class AdapterFor<ClaudeCodeAdapter>;

}  // namespace trelbo::agents
