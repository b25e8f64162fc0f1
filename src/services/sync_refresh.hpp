#pragma once
// Refreshing the repository's cache from the platform: one project-context fetch,
// then seven fetches in parallel with the stored ETags (the memories among them), and the write stage: the
// declarative documents, specs and canonical docs (through the context cache's
// writer, after pruning what the platform stopped serving), the project's guardrails
// in the rules document, the skills cache, the custom docs, the memories file and,
// on interactive runs, the platform skills package, the agents' skill files and the
// agents' instruction blocks.
//
// The cache is repairable by design: an ETag goes out only for an artifact whose
// local copy exists and reads back, so a deleted or corrupt cache file is fetched in
// full by the next refresh. A successful fetch is the truth: rules, guardrails and
// skills the platform no longer serves are removed locally. Files that hooks read
// while a refresh may be writing them (the rules document, skill files, docs, the
// memories file) are replaced atomically.
//
// Nothing here prints. Log records go to the "trelbo.services.sync_core" logger;
// messages of best-effort side steps end in "(best-effort)".
#include <chrono>
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.hpp"
#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

// --- The refresh ----------------------------------------------------------------------

// What a refresh did about the platform skills package (refresh_platform_skills).
enum class SkillsInstallOutcome {
  not_run,      // switched off, inside a hook, or no npx: nothing to say
  unchanged,    // the installed skills are those the platform serves
  installed,    // the installer ran and succeeded
  failed,       // the installer ran and failed (see failure)
  backing_off,  // not run: an attempt failed within SKILLS_RETRY_AFTER (see failed_at)
};

struct SkillsInstallReport {
  SkillsInstallOutcome outcome = SkillsInstallOutcome::not_run;
  // failed: how ("exited 1", "timed out after 10 s", ...).
  std::string failure;
  // backing_off: when the failed attempt was made (UTC "%Y-%m-%dT%H:%M:%SZ").
  std::string failed_at;
  bool operator==(const SkillsInstallReport&) const = default;
};

// The detailed outcome of one refresh; true as a condition exactly when ok.
struct RefreshResult {
  bool ok = false;
  // On failure: "missing_project_id", or the stage in force when it failed:
  // "read_etags", "fetch_context", "fetch_system_context", "fetch_declarative_state",
  // "write_local_caches".
  std::optional<std::string> stage;
  // The failure's kind name alone (short_exc), never its message.
  std::optional<std::string> error;
  // The sync debug log, when debug logging is on and the failure was written there.
  std::optional<fs::path> log_path;
  // The HTTP status of the failed call, when the platform answered one.
  std::optional<int> status;
  // On success: the fetches that failed while the rest went through, each as the
  // refresh line names it ("trelborules (HTTP 500)", "guardrails"), in a fixed order;
  // what they would have replaced stays as cached.
  std::vector<std::string> failed_fetches;
  // What the platform skills install did (interactive runs only).
  SkillsInstallReport skills;

  explicit operator bool() const { return ok; }
  bool operator==(const RefreshResult&) const = default;
};

struct RefreshOptions {
  // False on the git-hook path: every write stays inside the gitignored `.trelbo`
  // cache (no skills install, no skill distribution, no instruction file), since a
  // hook that edits tracked files mid-commit hands the developer changes they did
  // not make, and the skills install can stall a commit for minutes.
  bool mutate_workspace = true;
};

// Pulls the project's context into the cache. Never throws for an ordinary failure:
// a missing project id (null, "", 0) is stage "missing_project_id" without a fetch;
// any other failure is the stage in force and the failure's kind name, written to
// the sync debug log first when TRELBO_DEBUG is on. Nothing written before a failure
// is undone, and the hydrate-attempt markers are cleared only on success.
RefreshResult refresh_context_store_detailed(const std::string& api_key, const std::string& api_url,
                                             const fs::path& repo_root, const Json& project_id,
                                             const RefreshOptions& options = {});
// The same, answering only whether it succeeded.
bool refresh_context_store(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                           const Json& project_id, const RefreshOptions& options = {});

// The name of a failure's kind, without namespaces and never its message: the API
// client's error gives its own kind ("ConnectionError", "Timeout", ...), others the
// names of utils::error_kind_name ("OSError", "ValueError", "YamlError", ...).
std::string short_exc(const std::exception& error);
std::string short_exc(const std::exception_ptr& error);

// Runs a fetch whose failure must not end the refresh: its answer, or nullopt after
// one DEBUG record "<label> fetch failed (non-fatal): <message>". Safe on any thread.
std::optional<Json> nf(std::string_view label, const std::function<Json()>& fn);

// The ETags worth sending: the stored ones whose local copy exists and reads back
// (a declarative document that loads as a mapping; for "specs", every spec and
// canonical doc the last full specs answer brought). Others are dropped so the
// refresh fetches them in full.
Json usable_etags(const fs::path& repo_root, const Json& stored_etags);

// --- Pruning --------------------------------------------------------------------------

// Removes each domain directory of the specs cache whose name is not in
// server_domains (exact, case-sensitive), with everything below it, ignoring errors.
// Files in the specs cache stay; a link to a directory is removed as a link, its
// target untouched. Nothing happens when the directory does not exist. Callers pass
// a non-empty set taken from a full specs answer; an empty one would clear it all.
void prune_spec_dirs(const fs::path& repo_root, const std::set<std::string>& server_domains);
// Deletes each regular file of the canonical docs directory whose suffix is exactly
// ".md" and whose stem is not in server_names; other entries stay. A file that
// vanished meanwhile is fine; any other failure to delete or to list is thrown.
void prune_canonical_docs_dir(const fs::path& repo_root, const std::set<std::string>& server_names);

// --- Platform skills package --------------------------------------------------------

inline constexpr std::string_view SKILLS_PACKAGE = "trelbo/engineering";
// The installer's argument vector ("-y" twice: once for npx, once for the installer).
// The installer is downloaded and run, so its release is pinned: npm then fetches
// exactly that version and checks it against the registry's integrity hash.
inline constexpr std::string_view SKILLS_INSTALLER = "skills@1.7.4";
inline constexpr std::array<std::string_view, 6> SKILLS_INSTALL_CMD = {"npx", "-y",           SKILLS_INSTALLER,
                                                                       "add", SKILLS_PACKAGE, "-y"};
inline constexpr std::chrono::seconds SKILLS_INSTALL_TIMEOUT{120};

struct SkillsInstallOptions {
  // After this the installer's whole process group is killed.
  std::chrono::milliseconds timeout = SKILLS_INSTALL_TIMEOUT;
};

// Runs the platform skills installer once. It is downloaded code, so it runs only
// when TRELBO_SKIP_PLATFORM_SKILLS is unset or empty and no hook's network time
// budget is active (a hook never waits for it), by the absolute path the PATH
// look-up found for `npx`, with standard input on the null device, in a new session
// and in a fresh private directory rather than the repository (so the repository's
// own npm configuration cannot redirect what is downloaded or run). What it installed
// there (`.agents/skills/trelbo-<slug>` folders that its `skills-lock.json` vouches
// for, without links) is then copied into the repository and entered in the
// repository's `skills-lock.json`. At the time-out the whole process group is killed.
// True only when the installer exited 0 in time; its output is discarded. Never
// throws; outcomes are DEBUG records.
bool install_platform_skills(const fs::path& repo_root, const SkillsInstallOptions& options = {});
// Runs the installer only when installed_platform_slugs finds no platform skill.
void ensure_platform_skills(const fs::path& repo_root, const SkillsInstallOptions& options = {});

// The refresh's own road to the installer. A failing installer (npm unreachable, say)
// would otherwise cost every sync its full wait, so the refresh runs it only when the
// platform's skill set changed since the last successful install, at most once per
// SKILLS_RETRY_AFTER after a failure (unless SKILLS_RETRY_ENV is set), and within
// SKILLS_REFRESH_BUDGET. What happened is recorded in `.trelbo/.platform/skills-install.json`.
inline constexpr std::chrono::seconds SKILLS_REFRESH_BUDGET{10};
inline constexpr std::chrono::hours SKILLS_RETRY_AFTER{24};
inline constexpr const char* SKILLS_RETRY_ENV = "TRELBO_RETRY_PLATFORM_SKILLS";

// The fingerprint of the platform's skill set in a skills answer (its records whose
// source is "platform", by slug and content), or nullopt when no answer came.
std::optional<std::string> platform_skill_set_hash(const std::optional<Json>& skills_answer);

// Installs the platform skills for a refresh, as described above. `skill_set` is the
// platform_skill_set_hash of this refresh's skills answer; without one only a
// repository with no installed platform skill gets an install. Never throws.
SkillsInstallReport refresh_platform_skills(const fs::path& repo_root, const std::optional<std::string>& skill_set,
                                            const SkillsInstallOptions& options = {.timeout = SKILLS_REFRESH_BUDGET});

// --- Skill distribution --------------------------------------------------------------

// Hands the fetched skills to each adapter, in order, and to the Cursor and Windsurf
// skills folders when those exist. Custom skills (source other than "platform") always
// go, first, and win over a platform skill of the same slug. Platform skills come
// from the npx install when it put any in place (else from the server); an adapter
// the install already serves (npx_covers_skills) gets none, the others, Cursor and
// Windsurf get a copy. One target's failed write is a DEBUG record and the others go
// on; a record that is not a mapping is thrown.
void distribute_skills(const fs::path& repo_root, const std::vector<Json>& skills_list,
                       const std::vector<agents::AdapterPtr>& adapters);

// --- Sync debug log ---------------------------------------------------------------------

// The only test of TRELBO_DEBUG: its value, trimmed and lower-cased, is "1", "true",
// "yes" or "on". Read anew on every call.
bool trelbo_debug_enabled();

inline constexpr std::uintmax_t SYNC_LOG_MAX_BYTES = 256000;
inline constexpr std::uintmax_t SYNC_LOG_KEEP_BYTES = 128000;

// Appends one entry to `.trelbo/.platform/logs/sync.log`: "\n--- <UTC time> stage=<stage>
// ---\n" and the failure's report (kind and message, the chain of failures it
// nests). The file is created owner-only before anything is written to it; a file
// over SYNC_LOG_MAX_BYTES is first cut to its last SYNC_LOG_KEEP_BYTES. Every text of
// `secrets` (the API key) and the values of Authorization and API-key headers are
// written as "[redacted]". Answers the log's path once the entry is written, nullopt
// on any failure; never throws.
std::optional<fs::path> write_sync_debug_log(const fs::path& repo_root, std::string_view stage,
                                             const std::exception_ptr& exc,
                                             const std::vector<std::string>& secrets = {});

}  // namespace trelbo::services
