#pragma once
// The OpenCode adapter.
//
// OpenCode keeps its sessions in SQLite, in one of two layouts:
//   - the current store, one database per user (~/.local/share/opencode/opencode.db)
//     holding every project's sessions; a session belongs to a repository when its
//     recorded directory equals the repository root, resolved, as text;
//   - the legacy store, an older layout: one database file in the repository's own
//     .opencode folder, everything in it the repository's.
//
// One locator decides which store a repository's session facts come from: the
// current store when its file exists, else the repository's legacy file (opencode.db
// first, then the other *.db and *.sqlite files in name order). The session id and
// the uploaded token sums always come from the same store, so they cannot disagree.
// Tokens come from the current store's assistant messages (one per model step, its
// tokens written when the step ends: while a commit's own step runs, its tokens are
// not there yet, and the record says "partial"), else from the session row's token
// columns; the legacy message table is read only when the current store has neither.
// OpenCode counts input apart from what was read from or written to the cache. A legacy table
// without a session column is never summed for one session: it would count every
// other session's tokens too.
//
// The commit-producer scan reads the current store's tool parts: a commit belongs to
// the session whose bash call ran `git commit` just before it, else to the sessions
// whose parts mention its SHA. OpenCode takes no hooks, so this scan is how the
// catch-up walk finds its commits' sessions.
//
// Every store is opened through core/sqlite_ro, read-only, also the legacy file,
// which may come from a cloned repository. Table and column names found at run time
// enter a statement only after matching a fixed list of candidates.
//
// Nothing is cached between calls. Log lines are at debug level on
// "trelbo.agents.opencode".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base.hpp"
#include "agents/session_notes.hpp"
#include "core/json.hpp"
#include "core/sqlite_ro.hpp"

namespace trelbo::agents {

class OpenCodeAdapter : public AdapterFor<OpenCodeAdapter> {
 public:
  // How long a statement waits while OpenCode holds a store busy.
  static constexpr int BUSY_TIMEOUT_MS = 1000;

  std::string name() const override { return "opencode"; }
  std::string provider() const override { return "opencode"; }
  SessionCapabilities session_setting_capabilities() const override { return {true, true, true, true, false}; }

  // --- Stores ---

  // ~/.local/share/opencode/opencode.db when it is a regular file (a link to one
  // counts), else nullopt.
  static std::optional<std::filesystem::path> current_db();
  // The repository's legacy file: .opencode/opencode.db when it is a regular file,
  // else the first other *.db, then *.sqlite entry by name; nullopt without one.
  static std::optional<std::filesystem::path> find_db_for_repo(const std::filesystem::path& repo_root);
  static std::optional<core::ReadOnlyDb> open_store(const std::filesystem::path& path);
  // Whether `table` (only "session", "message" or "part") has every one of `columns`;
  // false for any other table and on any failure.
  static bool has_columns(const core::ReadOnlyDb& db, std::string_view table,
                          const std::vector<std::string_view>& columns);
  // The repository root made absolute with links resolved, as the stores record it.
  static std::string resolved_root(const std::filesystem::path& repo_root);

  // --- Identity ---

  // The repository's newest session: from the current store when it exists, else
  // from the legacy file's `sessions` table. nullopt when there is none.
  std::optional<std::string> read_session_id(const std::filesystem::path& repo_root) const;

  // --- Views (the workers; they may throw, the public operations catch) ---

  // With a commit time: only the steps created by then (whole seconds, as git
  // records it), the commit's own step included once its tokens are written.
  std::optional<AgentTelemetry> extract_telemetry(const std::filesystem::path& repo_root,
                                                  const std::optional<std::string>& session_id,
                                                  std::optional<double> commit_time) const;
  // Token sums of the legacy message table for one session (none given: the session
  // of the newest message), or nullopt.
  static std::optional<AgentTelemetry> query_token_usage(const core::ReadOnlyDb& db,
                                                         const std::optional<std::string>& session_id);
  SessionNotesPtr build_session_notes(const std::filesystem::path& repo_root,
                                      const std::optional<std::string>& session_id) const;
};

// Its overrides are instantiated in opencode.cpp.
extern template class AdapterFor<OpenCodeAdapter>;

}  // namespace trelbo::agents
