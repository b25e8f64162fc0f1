#pragma once
// The `session` command group: the agent session the caller runs in, and the other
// changes in flight in the repository.
//
//   session list      one row per in-flight change (last ledger record, chain verdict)
//   session context   one session's local facts as a version-2 object; never fails
//   session ids       an agent's native session ids for one workspace, version 1
//   session show      the human view of this session (or the show contract line)
//   session status    appends this turn's outcome to the session's status file
//
// A bare `trelbo session` runs `show`. `context` and `ids` are polled by the desktop
// cockpit: each prints exactly one compact, ASCII-only JSON line and exits 0 once
// its options parsed, whatever the adapters or the transcripts do.
//
// A session id from the command line or TRELBO_SESSION_ID is checked
// (agents::is_safe_session_id) before any adapter sees it, since adapters build
// transcript paths and store queries from it.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.hpp"
#include "agents/session_finder.hpp"
#include "commands/cockpit_contract.hpp"
#include "core/json.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace trelbo::commands {

// Attaches the `session` group to the root.
void register_session(CLI::App& root);

namespace session_board {

namespace fs = std::filesystem;
using core::Json;

// --- list ---------------------------------------------------------------------------

// One row per in-flight change of the repository, in slug order. A field of the
// last record that is not text becomes null rather than failing the list; a ledger
// that cannot be read gives a row with only the slug and an unverified chain.
SessionListData session_list(const fs::path& repo_root);

// --- context and ids ------------------------------------------------------------------

// The version-2 context result of one agent session, keys version, status,
// capabilities, facts, reason. Never throws.
Json context_result(std::string_view agent_name, std::string_view session_id,
                    const std::optional<std::string>& cwd);
// The object a failure to build or print the result falls back to: status
// "failed", reason "parse-error", the base's capabilities, no facts.
Json failed_context_result();
// The version-1 record of an agent's native session ids: version, session_ids,
// sessions. Both lists are empty when anything about the listing fails; when they
// are empty because the agent holds its store locked, a fourth key, reason, says
// "store-busy".
Json ids_record(std::string_view agent_name, std::string_view cwd);

// --- show ---------------------------------------------------------------------------

// The record `session show` prints, gathered for `adapter` (nullptr: no agent) and
// its resolved session.
SessionShowData gather_session_panel(const agents::AdapterPtr& adapter, const fs::path& workspace,
                                     const agents::ResolvedSession& resolved);
// The process map of the change this exact session bound, {slug, milestones: []}
// when its ledger has no records yet, or nullopt (no binding, or the lookup failed).
std::optional<Json> process_summary(const fs::path& workspace, const std::optional<std::string>& agent,
                                    const std::optional<std::string>& session_id);
// The staged-impact map, or nullopt when nothing is staged or it cannot be derived.
std::optional<Json> staged_impact(const fs::path& workspace);
// The commits the session attested: {sha, slug, summary, timestamp} per archive that
// records this session as its top-level agent_session_id, newest first. Never throws.
std::vector<Json> shipped_commits(const fs::path& workspace, const std::optional<std::string>& session_id);

// --- status -------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> VALID_STATUSES = {"done", "needs-human", "needs-another-agent"};
inline constexpr std::size_t NOTE_MAX_LEN = 500;

// The note without control characters (C0, DEL, C1), cut to NOTE_MAX_LEN
// characters; nullopt for no note.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note);
// A value from the environment made safe inside a file name: stripped, every
// character other than ASCII letters, digits, ".", "_" and "-" as "-", hyphens
// trimmed from both ends; nullopt when nothing remains.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw);
// The first 12 hexadecimal digits of the SHA-256 of the current directory's real path.
std::string cwd_hash();
// The status file of this call: <agent>-<session>.jsonl for a session the harness
// bound (TRELBO_AGENT and TRELBO_SESSION_ID), else <agent>-unbound-<cwd hash>.jsonl,
// under the personal tree's session-status directory. A session id that had to be
// changed to fit a file name gets a short hash of the id as given, so two ids
// never share a file.
fs::path status_file_path();

}  // namespace session_board
}  // namespace trelbo::commands
