#pragma once
// The process ledger: per change slug, one append-only JSON-lines file of validated
// milestones (plan approved, tests run, review rounds, sealed ...), each record
// chained to the one before it by the SHA-256 of its canonical text.
//
// The chain makes casual edits evident; it is no cryptographic proof (a local actor
// can rewrite a whole file consistently), so consumers report whether it verified
// and claim nothing more. Several sessions may append to one slug at once; appends
// serialise on the ledger's sidecar lock and fail open after its time-out, which at
// worst shows as a break in the chain.
//
// The canonical text and the stored line are byte-compatible with ledgers written
// by earlier releases and by the platform: the hash is SHA-256 over
// json.dumps(record without "hash", sort_keys=True, separators=(",", ":")).
//
// Agent sessions are bound to slugs through small pointer files next to the
// ledgers (".active-<key>", six hours of validity); a session that records a
// milestone before anything bound it gets a fresh ad-hoc slug of its own.
//
// Slugs become file names: every slug is checked in full against the change-slug
// pattern before a path is built from it.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

// --- Records and the chain ------------------------------------------------------------

// The only milestone kinds mark_milestone accepts.
inline const std::set<std::string, std::less<>> MILESTONE_KINDS{
    "spec-approved",   "wave-verified", "review-round", "review-clean",     "tests-run",
    "dod-checked",     "sealed",        "released",     "bypassed-control", "human-approved",
    "rules-evaluated", "scope-changed", "gate-yield"};
// Who witnessed an event: "self" for a claim typed by hand, "harness" for one the hook
// harness derived from an observed tool event.
inline const std::set<std::string, std::less<>> PROVENANCE_LEVELS{"self", "harness", "platform"};
inline constexpr std::string_view DEFAULT_PROVENANCE = "self";
// The prev_hash of a chain's first record.
inline constexpr std::string_view GENESIS = "genesis";
// Age limit of a session pointer, measured on the file's modification time.
inline constexpr double POINTER_TTL_SECONDS = 21600;

// A write refused before anything was written: invalid slug, unknown provenance or
// kind, a missing or outside reference, a review round that does not increase.
struct LedgerValidationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// True when slug matches the change-slug pattern in full.
bool is_valid_slug(std::string_view slug);

struct AppendOptions {
  std::optional<std::string> agent;  // none or empty: the detected agent, if any
  std::optional<std::string> session_id;
  std::string provenance = std::string(DEFAULT_PROVENANCE);
};

// Appends one chained record under the ledger's sidecar lock and answers it as
// written (all nine members). Throws LedgerValidationError for an invalid slug or an
// unknown provenance before touching any file; file-system errors pass through.
// A torn last line (no line break) is ended before the new record is written.
Json append(const fs::path& repo_root, std::string_view slug, std::string_view event,
            const Json& data, const AppendOptions& options = {});

// The slug's records, oldest first; empty for a missing ledger or an invalid slug.
// Blank lines, lines that are not valid UTF-8, do not parse as JSON or hold no JSON
// object are skipped silently (the chain check then shows the gap). An unreadable
// file throws std::filesystem::filesystem_error.
std::vector<Json> read(const fs::path& repo_root, std::string_view slug);

struct ChainCheck {
  bool ok = true;
  // The seq of the first record that fails (or the position it should have had when
  // its own seq is no integer); nullopt when ok.
  std::optional<long long> first_bad_seq;
  bool operator==(const ChainCheck&) const = default;
};
ChainCheck verify_chain(const std::vector<Json>& records);

// A stored ledger read line by line, its chain checked as its writer hashed it
// (Python-written lines with lone surrogate escapes or integers past 64 bits verify
// too): the memory this takes does not grow with the ledger (only with its damaged
// lines). each (when given) sees every record with its index, in order. An invalid
// slug or a missing ledger is an empty chain; an unreadable file throws
// std::filesystem::filesystem_error.
struct StoredChain {
  ChainCheck check;  // ok when not verified
  std::size_t records = 0;
  std::vector<std::size_t> unreadable_lines;  // the numbers (from 1) of lines holding no record
  std::optional<Json> last;                   // the last record
  // The one verdict every view gives: the chain held, and was there to check. A
  // ledger with lines but none readable is no evidence of an intact chain; one with
  // no lines at all is an intact empty chain.
  bool verified() const { return check.ok && (records > 0 || unreadable_lines.empty()); }
};
struct LedgerWalk {
  bool verify = true;
  std::function<void(std::size_t index, const Json& record)> each;
};
StoredChain walk_stored_ledger(const fs::path& repo_root, std::string_view slug, const LedgerWalk& walk = {});

// The canonical text a record's hash covers: every member but "hash", keys sorted,
// no white space, ASCII with \u escapes, Python float repr, NaN and Infinity.
std::string canonical_text(const Json& record);
// SHA-256 of the canonical text, 64 lowercase hexadecimal digits.
std::string record_hash(const Json& record);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (from the injectable clock).
std::string utc_now();
// The name of the coding agent this process runs inside, or nullopt; never throws.
std::optional<std::string> detect_agent();

// --- Milestones ------------------------------------------------------------------------

struct MarkOptions {
  // A file inside the repository (relative to the root or absolute) the milestone
  // refers to; its content hash is stored with it.
  std::optional<std::string> ref;
  std::optional<long long> round;
  std::optional<Json> evidence;  // a map; an empty one is left out
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::string provenance = std::string(DEFAULT_PROVENANCE);
};

// Validates and appends a milestone (event "milestone") and answers the record as
// append answers it. Checks in order: kind, reference (inside the repository and
// existing), review round (above every earlier one), then append's slug and
// provenance checks. A reference that is a directory or no regular file, and
// file-system errors, throw std::filesystem::filesystem_error; nothing is written.
Json mark_milestone(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});
// The milestone's data as mark_milestone would append it, checked the same way (the
// review round against the slug's ledger; an empty slug stands for a change without
// records); writes nothing. Lets a caller refuse a mark before it mints a change.
Json milestone_data(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});

// The milestone rows of ledger records, in order: the members of `data`, then
// `evidence` (always a map), `ts`, `seq`, `session_id` and `provenance` ("self" for a
// record written before provenance existed). Records of other events are passed
// over; records whose data is no map or whose kind is no text are passed over with a
// debug message.
std::vector<Json> milestones(const std::vector<Json>& records);
// The row's evidence when it is a map, else an empty map.
Json evidence_of(const Json& milestone);
// True when the slug's live ledger holds a "sealed" milestone.
bool is_sealed(const fs::path& repo_root, std::string_view slug);
// The changes in flight: change directories and live ledgers whose names are valid
// slugs and whose ledger holds no "sealed" milestone; sorted, each once.
std::vector<std::string> in_flight_slugs(const fs::path& repo_root);
// The ledger files that hold no ledger because something else stands at their place
// (a folder, a FIFO), each with what it is; they count as no change in flight, so a
// message that finds none names them. Looks at the entries only, never opens one.
std::vector<std::pair<fs::path, std::string>> unreadable_ledgers(const fs::path& repo_root);

// --- Crediting and the process section --------------------------------------------------

// Whether a milestone row counts as process evidence. Every recorded kind counts
// except a test run marked by the hook harness or reporting a failing exit (and a row
// without a kind). Never fails on a row's content.
bool is_credited(const Json& milestone);
// Why a row does not count, in plain words; "" exactly when it is credited.
std::string why_uncredited(const Json& milestone);
// The kinds of the credited rows.
std::set<std::string> credited_kinds(const std::vector<Json>& ms);
// The rows of `kind` that were recorded but do not count.
std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind);

// The `process` section of an attestation, derived from the slug's live ledger
// (never from what an agent wrote): tier, slug, ledger {records, head,
// chain_verified}, milestones, review_rounds, then tests and spec when there are any.
// nullopt when the ledger holds no record. The ledger is read in pieces, so what this
// holds is the section; without `lists` (a view that shows only the counts) the
// section has no tests and an empty milestone list, and the memory it takes does not
// grow with the ledger.
struct ProcessSectionOptions {
  bool lists = true;
};
std::optional<Json> derive_process_section(const fs::path& repo_root, std::string_view slug,
                                           const ProcessSectionOptions& options = {});

// --- Session pointers and slug resolution -------------------------------------------------

struct SessionIdentity {
  std::string provider;    // canonical agent name
  std::string session_id;  // verbatim
  bool operator==(const SessionIdentity&) const = default;
};

// The caller's (agent, session): agent from the argument or TRELBO_AGENT; session
// from TRELBO_LOOP_SESSION_ID, the argument, TRELBO_SESSION_ID, or the agent's own
// session variables, in that order. nullopt without both.
std::optional<SessionIdentity> session_identity(
    std::optional<std::string_view> agent = std::nullopt,
    std::optional<std::string_view> session_id = std::nullopt);
// "default" without an identity, else provider "-" session folded to letters, digits,
// "-" and "_" and cut to 128 characters (and so that the pointer's file name fits).
std::string resolve_pointer_key(std::optional<std::string_view> session_id = std::nullopt,
                                std::optional<std::string_view> agent = std::nullopt);

// The pointer of a key when it is fresh and names a valid slug; a stale one is
// deleted. Never fails on the file's content.
std::optional<Json> read_pointer(const fs::path& repo_root, std::string_view key);
// Replaces the pointer of a key in one step (temporary file and rename).
void write_pointer(const fs::path& repo_root, std::string_view key, std::string_view slug,
                   std::optional<std::string_view> session_id);
// A fresh ad-hoc slug "adhoc-<UTC date>-<n>": not in flight, without a ledger file,
// and reserved by an exclusive create so that no other session mints it too.
std::string mint_adhoc_slug(const fs::path& repo_root);

struct ResolveOptions {
  std::optional<std::string> explicit_slug;
  std::optional<std::string> session_id;
  std::optional<std::string> agent;
  bool allow_mint = true;
};
// The change an interactive command works on: the explicit slug, the session's
// pointer, the default pointer, the single change in flight, or (allow_mint) a newly
// minted slug bound to the session's key. An explicit slug that is not a valid slug
// throws LedgerValidationError.
std::optional<std::string> resolve_slug(const fs::path& repo_root,
                                        const ResolveOptions& options = {});
// The explicit slug or the exact binding of the caller's session; nothing else.
std::optional<std::string> resolve_session_slug(const fs::path& repo_root,
                                                const ResolveOptions& options = {});
// Mints a fresh slug and binds the caller's session to it; nullopt (nothing written)
// without a session identity.
std::optional<std::string> bind_session_slug(const fs::path& repo_root,
                                             const ResolveOptions& options = {});
// Forgets every binding (and reservation) of a finished change.
void clear_pointers_for_slug(const fs::path& repo_root, std::string_view slug);

}  // namespace trelbo::services
