#pragma once
// The Codex CLI adapter.
//
// Codex CLI keeps every session as one JSON-lines rollout below its sessions folder
// ($CODEX_HOME/sessions, else ~/.codex/sessions), filed by date, not by project:
// sessions/YYYY/MM/DD/rollout-<time>-<session uuid>.jsonl. The first record is the
// session's metadata ({"type": "session_meta", "payload": {"id", "cwd", ...}});
// the others are turn contexts, event messages (token counts, applied patches) and
// response items (tool calls and their outputs).
//
// A repository is bound to the newest of the 300 newest rollouts whose recorded
// start folder belongs to it by the Claude Code adapter's rule (links resolved, a
// launch from a subfolder counts, a nested clone or worktree does not); never to
// another folder's rollout because it is the newest. An explicit session id is
// looked up by file name, and only when it is a UUID.
//
// Each view of a session (telemetry, notes) resolves the rollout and makes its own
// single streaming pass over it (walk_session). Privacy boundary: the walk reads
// patch texts and command text only into the local-only fields (trace_agg,
// written, milestones); the uploaded telemetry reads the cumulative token usage,
// the number of usage reports, the model and the tool tally.
//
// Codex CLI reports tokens cumulatively: the last "total_token_usage" is the
// session's total. Its "input_tokens" include "cached_input_tokens"; no cache
// writes are reported, so "cache_creation" is 0. An absent count reads as 0.
//
// Session ids read from a rollout (its metadata or its file name) are only handed
// on when they are UUIDs: they become file patterns and request headers.
//
// Everything here only reads Codex CLI's files, except write_skills, which adds
// the system's skill folders to the repository's shared .agents/skills. Nothing is
// cached between calls; all log lines are at debug level on
// "trelbo.agents.codex_cli".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "agents/claude_code.hpp"
#include "agents/session_notes.hpp"
#include "agents/tool_tally.hpp"
#include "core/json.hpp"

namespace trelbo::agents {

// The tools the enforcement row runs for: the shell, and apply_patch, which could
// rewrite trelbo's own gate files.
inline constexpr std::string_view CODEX_ENFORCEMENT_MATCHER = "^(Bash|apply_patch)$";
// The function calls that run a shell command: "shell" (the command as a list of
// words), "shell_command" and "exec_command" (the command as text).
inline const ToolSet CODEX_SHELL_TOOL_NAMES{"shell", "shell_command", "exec_command"};
// The custom tool that runs a shell command.
inline const ToolSet CODEX_CUSTOM_SHELL_TOOLS{"run"};

// The command a shell call really runs: for a login or plain shell invocation
// (`bash -lc "<script>"`, `sh -c <script>`, `zsh -lc ...`, given as words or as
// one text), the script; any other command unchanged. Surrounding white space
// removed.
std::string inner_shell_command(std::string_view command);
// The same for a command given as words; words that are not all text give nullopt.
std::optional<std::string> inner_shell_words(const core::Json& words);

// The time (seconds since the epoch) of a rollout line's record when it is a
// function call whose command (the script of a `bash -lc` call) contains
// "git commit"; the record's own "timestamp" as parse_iso_time reads it. nullopt
// for any other line, tool outputs and malformed lines included. Lines without
// the text "\"function_call\"" are not parsed.
std::optional<double> codex_commit_call_time(std::string_view line);

// Change records proposed by patch calls that wait for their output, by call id,
// oldest first, at most MAX_PENDING_CALLS.
using PendingPatches = std::vector<std::pair<std::string, std::vector<core::Json>>>;

// The counts of one token-usage map that the views read, each as written (null
// when absent): the walk keeps these, not the whole map.
struct CodexTokenUsage {
  core::Json input_tokens;
  core::Json cached_input_tokens;
  core::Json output_tokens;

  // The counts of a usage map the JSON library parsed.
  static CodexTokenUsage of(const core::Json& usage);
};

// The session's running token total as it stood at the request that issued a
// commit, and how many requests had been made by then.
struct CodexUsageAtCommit {
  CodexTokenUsage total;
  long long requests = 0;
};

// Reads a rollout up to the `git commit` call that made a commit at `commit_time`
// (the last such call dated within PRODUCER_WINDOW_SECONDS before it, in whole
// seconds) and answers the running total of the first usage report after that
// call: the usage record of the response that issued it, or in older rollouts the
// token count written after the tool ran. When no report follows yet, the last one
// before the call. nullopt when the rollout holds no such call, or no report at all.
std::optional<CodexUsageAtCommit> codex_usage_at_commit(const std::filesystem::path& rollout, double commit_time);

// What one pass over one rollout gathers.
struct CodexSessionWalk {
  CodexSessionWalk();

  // The model of the last turn context that named one, trimmed.
  std::optional<std::string> model;
  // The session's running total as last reported: "total_token_usage" of a token
  // count, or "thread_token_usage" of a usage record (written per response, before
  // its tool calls run), whichever came last; and how many of each carried one.
  std::optional<CodexTokenUsage> last_total_token_usage;
  long long token_count_entries = 0;
  long long usage_record_entries = 0;
  // Requests made: one usage record each where the rollout has them; older
  // rollouts only have token counts.
  long long request_count() const { return usage_record_entries > 0 ? usage_record_entries : token_count_entries; }
  // "last_token_usage" of the last token count whose "input_tokens" is a number, and
  // that count's "model_context_window" when it is a number.
  std::optional<CodexTokenUsage> last_turn_usage;
  std::optional<core::Json> last_context_window;
  // Estimated tokens of the instructions and of the included skills text of the
  // last full world-state snapshot.
  std::optional<long long> context_instruction_tokens;
  std::optional<long long> context_skill_tokens;
  // Uploaded tool usage.
  ToolTally histogram;
  // Local only.
  TraceAgg trace_agg;
  bool saw_tool_event = false;
  // The files the session's patches changed, one change record per path.
  WrittenFiles written;
  MilestoneTracker milestones;
  PendingPatches pending_patch_changes;
};

class CodexCliAdapter : public AdapterFor<CodexCliAdapter> {
 public:
  // Newest rollouts the repository binding and the commit-producer scan examine.
  static constexpr std::size_t MAX_SCAN_FILES = 300;
  // Most patch calls waiting for their output at one time.
  static constexpr std::size_t MAX_PENDING_CALLS = 200;
  // Largest rollout walked, the Claude Code transcript cap.
  static constexpr std::uint64_t MAX_SESSION_BYTES = ClaudeCodeAdapter::MAX_SESSION_BYTES;

  std::string name() const override { return "codex-cli"; }
  std::string provider() const override { return "openai"; }
  // Declared for the session finder; the adapter itself never reads it.
  std::vector<std::string> session_id_env_vars() const override { return {"CODEX_THREAD_ID"}; }
  // Everything but the static-prefix makeup.
  SessionCapabilities session_setting_capabilities() const override { return {true, true, true, true, false}; }

  // --- Discovery ---

  // "sessions" in $CODEX_HOME, or in ~/.codex when CODEX_HOME is unset or empty.
  static std::filesystem::path sessions_dir();
  // Calls visit with every regular file (links followed) below the sessions folder,
  // at any depth, whose name matches the wildcard pattern and whose real path lies
  // inside the real sessions folder, in name order, folder by folder, until visit
  // answers false. Links to folders are not descended. Nothing when the sessions
  // folder is not a directory; a folder that cannot be listed is passed over.
  static void for_each_rollout(std::string_view pattern,
                               const std::function<bool(const std::filesystem::path&)>& visit);
  // Every rollout, most recently modified first (ties in walk order); rollouts whose
  // time cannot be read are left out.
  static std::vector<std::filesystem::path> rollouts_newest_first();
  // The text "cwd" of the session metadata when that is the rollout's first JSON
  // object; nullopt otherwise or when the file cannot be read.
  static std::optional<std::string> rollout_cwd(const std::filesystem::path& path);
  // The "id" of the first session-metadata record that has a non-empty one, as text
  // (a number in its text form); nullopt when none or when the file cannot be read.
  static std::optional<std::string> extract_session_id_from_file(const std::filesystem::path& path);
  // The newest of the MAX_SCAN_FILES newest rollouts whose recorded folder belongs to
  // the repository, or nullopt.
  static std::optional<std::filesystem::path> find_most_recent_session_file(const std::filesystem::path& repo_root);
  // The first rollout named "rollout-*-<id>.jsonl"; nullopt (logged) for an id that
  // is not a UUID.
  static std::optional<std::filesystem::path> find_session_file_by_id(std::string_view session_id);
  // The named session's rollout when session_id is given and not empty, else the
  // repository's bound rollout.
  static std::optional<std::filesystem::path> resolve_session_file(const std::filesystem::path& repo_root,
                                                                   const std::optional<std::string>& session_id);

  // --- The walk ---

  // One pass over a rollout. nullopt (logged) when the file is over
  // MAX_SESSION_BYTES or cannot be opened or read. Bad lines (torn, not JSON, not
  // an object) are skipped; fields of an unexpected kind make their rule do nothing.
  // The rollout is read as core::split_for_size says for its size unless `split`
  // says otherwise: in one part, on the calling thread, each line applied as it is
  // read; or in parts on reader threads, each part turned into the few facts its
  // records' rules read, applied in file order as one pass would. Tool outputs the
  // walk does not wait for are never unescaped: a part reads an output's text only
  // when the output's call came earlier in that part, and an output whose call an
  // earlier part holds is read again from the file if the walk turns out to wait
  // for it.
  static std::optional<CodexSessionWalk> walk_session(const std::filesystem::path& path,
                                                      std::optional<core::SplitOptions> split = std::nullopt);

  // --- Pieces of the walk ---

  // Counts one function call in the tally: a shell tool under "Bash" with its
  // command (text "command", else "cmd"; a list of words joined; a `bash -lc`
  // script unwrapped), any other name as it is. raw_arguments: the call's
  // "arguments" (nullptr when absent); only text is parsed.
  static void observe_codex_tool_call(ToolTally& histogram, std::string_view tool_name,
                                      const core::Json* raw_arguments);
  // Stores value under call_id: in place when present, else at the end after
  // dropping the oldest entry when MAX_PENDING_CALLS wait.
  static void remember_pending(PendingPatches& pending, std::string_view call_id, std::vector<core::Json> value);
  // The change records a patch text's "*** Add/Update/Delete File: <path>" lines
  // propose, in order, at most MAX_WRITTEN_FILES; empty for a value that is not text.
  static std::vector<core::Json> raw_patch_changes(const core::Json* patch_input);
  static std::vector<core::Json> raw_patch_changes(std::string_view patch_text);
  // The change records of a successful patch-applied event's "changes" (a move is a
  // deletion and an addition), at most MAX_WRITTEN_FILES.
  static std::vector<core::Json> structured_patch_changes(const core::Json& payload);
  // Folds change records into the walk's written files.
  static void record_written_changes(CodexSessionWalk& state, const std::vector<core::Json>& changes);
  // The shell command a custom tool call carries in its "input" (JSON text or an
  // object with "command" or "cmd", as text or words; text that is not JSON is the
  // command itself), or nullopt.
  static std::optional<std::string> custom_tool_command(const core::Json& payload);

  // --- Views (the workers; they may throw, the public operations catch) ---

  std::optional<AgentTelemetry> extract_codex_telemetry(const std::filesystem::path& repo_root,
                                                        const std::optional<std::string>& session_id) const;
  SessionNotesPtr build_session_notes(const std::filesystem::path& repo_root,
                                      const std::optional<std::string>& session_id) const;
};

// Its overrides are instantiated in codex_cli.cpp.
extern template class AdapterFor<CodexCliAdapter>;

}  // namespace trelbo::agents
