#pragma once
// The Cursor adapter.
//
// Cursor comes as an editor and as the cursor-agent CLI. The chats store read here
// is the CLI's; the editor keeps its chats in its own storage, which is not read.
// So under the editor (CURSOR_TRACE_ID set, CURSOR_AGENT, which the CLI sets for the
// commands it runs, unset) no session is bound from this store and the session
// views answer "unsupported" rather than pass off a CLI session as the editor's;
// a session named by the caller is still read.
//
// Cursor sets no variable carrying its session id, so the session is found in its
// chats store, ~/.cursor/chats/<workspace>/<session id>/: `meta.json` records the
// directory the agent started in ("cwd") and when the session was last updated;
// `store.db` is the session's SQLite store, whose table `blobs` holds JSON message
// blobs (first byte "{") among binary index blobs. A repository is bound to the
// newest session started in its root or an ancestor of it, and a session named by
// the caller is used only when its recorded start directory binds it to this
// repository as well, so another repository's tool usage is never uploaded here.
//
// Privacy boundary: of a message only "content" is read, of a block only "type" and
// "toolName". Neither view can carry a path, a command or any text; the uploaded
// telemetry is the count of tool calls by tool name, and there are no token counts.
//
// Everything here only reads Cursor's files. Nothing is cached between calls; all log
// lines are at debug level on "trelbo.agents.cursor".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base.hpp"
#include "agents/session_notes.hpp"
#include "agents/tool_tally.hpp"
#include "core/json.hpp"

namespace trelbo::agents {

// The most message blobs (rows whose data begins with "{") one store walk reads.
inline constexpr std::size_t CURSOR_MAX_BLOB_ROWS = 20000;

inline constexpr std::string_view CURSOR_SESSION_START_COMMAND =
    "trelbo sync --session-start >/dev/null 2>&1; trelbo rules context --phase session_start --agent cursor";
// Runs before every shell command of Cursor's agent (beforeShellExecution) and
// answers a guarded one with Cursor's permission answer (ask or deny, never allow).
// The pre-commit and pre-push rules reach Cursor through its rules file instead:
// this hook can only speak by holding the command up.
inline constexpr std::string_view CURSOR_ENFORCEMENT_COMMAND = "trelbo rules context --event PreToolUse --agent cursor";

// What one pass over a session's store gathers.
struct CursorSessionWalk {
  ToolTally histogram;  // uploaded: one observation per tool-call block, by name
  TraceAgg trace_agg;   // local: one row per tool
  long long tool_call_count = 0;
  // The walk stopped at CURSOR_MAX_BLOB_ROWS message blobs with more left unread.
  bool truncated = false;
};

// Which Cursor runs this process, from the variables each sets for the commands it
// runs: the CLI (CURSOR_AGENT), else the editor (CURSOR_TRACE_ID), else neither.
enum class CursorFront { cli, editor, none };
CursorFront running_cursor();

class CursorAdapter final : public AdapterFor<CursorAdapter> {
 public:
  std::string name() const override { return "cursor"; }
  std::string provider() const override { return "anysphere"; }
  SessionCapabilities session_setting_capabilities() const override {
    return {.tokens = false, .trace = true, .writes = false, .steps = true, .makeup = false};
  }

  // Whether a session whose meta.json records `cwd` binds the repository root given
  // as `target` (text as the caller passed it): cwd equals it, or is an ancestor
  // (cwd without its trailing "/" followed by one "/" begins the target).
  static bool cwd_binds(std::string_view cwd, std::string_view target);
  // Whether text has the shape of a session id (a UUID, any letter case).
  static bool is_session_uuid(std::string_view text);
  // The store of the named session (which must be a UUID whose meta.json binds the
  // repository) or, without a name, of the bound session; nullopt when there is no
  // chats root, the name is refused or not found, or no session is bound or it has
  // no store. File-system failures while listing throw.
  std::optional<std::filesystem::path> resolve_store_db(const std::filesystem::path& repo_root,
                                                        const std::optional<std::string>& session_id) const;
  // One read-only pass over a store; nullopt when the store cannot be opened or read
  // as Cursor's.
  static std::optional<CursorSessionWalk> walk_session(const std::filesystem::path& db_path);
};

// Its overrides are instantiated in cursor.cpp.
extern template class AdapterFor<CursorAdapter>;

}  // namespace trelbo::agents
