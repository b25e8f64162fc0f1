#pragma once
// Commit capture and the attestation log: every commit of a repository becomes
// exactly one local record, offline, before anything is uploaded.
//
// A record is two things: the commit's archive `.trelbo/attestations/<sha>.yaml`
// (the whole attestation, or the record written for a commit that carried none),
// and one line of the attestation log `.trelbo/.platform/log.jsonl` with `synced`
// false, which a later upload sends and marks. A change whose ledger the commit
// seals has that ledger moved beside the archive as `<sha>.ledger.jsonl`.
//
// The ways in: the git post-commit hook (record_commit), an agent's post-tool hook
// (capture_commit), `attest add` (attach_pending_attestation, record_backfill), the
// sync paths (process_pending_attestation) and the detached session-start walk
// (catch_up_commits). All of them end in the same archive and log-line writer, which
// files a commit at most once: a commit that already has a record is never filed
// again (only an explicit rewrite replaces its line in place), and a commit git
// cannot name is never filed under a made-up name.
//
// Locking: every write to the log happens under the log's sidecar lock. Appends fail
// open (after the lock's time-out they write anyway: a lost record is worse than a
// rare interleaving); rewrites of a line never run without the lock (they give up
// and the next run retries). The catch-up walk holds the lock for its whole walk and
// its own writes re-enter it. The arbiter of "exactly once" is the archive file,
// which is created exclusively, so two processes racing past a timed-out lock still
// record a commit once.
//
// Nothing here prints; warnings and debug records go to the "trelbo.services.sync_core"
// logger. Git runs in the repository root with the 10-second time-out; a failed git
// question is an empty answer, never an error.
#include <cstdint>
#include <functional>
#include <array>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/base.hpp"
#include "core/attestation_fields.hpp"
#include "core/json.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

// --- Result records ------------------------------------------------------------------

// The outcome of processing the pending attestation file.
struct AttestationResult {
  bool found = false;                         // a pending attestation file existed
  std::optional<std::string> matched_commit;  // the commit it was filed under, when known before writing
  std::optional<std::string> error;           // why it was not filed
  std::vector<std::string> change_spec_slugs;  // the change slugs it names
  // The pending file did not parse and was moved here, out of the way of later
  // commits (it is kept, never filed empty); `error` says why.
  std::optional<fs::path> set_aside;
  // The commit the attestation belongs to already has an attested record, so nothing
  // was filed and the pending file stays where it is; `error` names the commit.
  bool already_recorded = false;
  // No recent commit's patch hashes to the attestation's staged-diff hash (and no
  // commit was named): it describes a change still to be committed, so nothing was
  // filed and the pending file stays. Not an error.
  bool unmatched = false;
  // HEAD's full name as the match read it, when it did (see find_commit_by_diff_hash).
  std::optional<std::string> head_commit;
  // HEAD's parents, where the match read them with HEAD.
  std::optional<std::vector<std::string>> head_parents;
  // The staged-diff hash the pending attestation names, once it parsed.
  std::optional<std::string> diff_hash;
  // Attaching (replace_existing) went to a commit whose record is attested already:
  // an attestation is never replaced by another, so nothing was filed and the
  // pending file stays. Its full name; `already_recorded` and `error` say so too.
  std::optional<std::string> attested_already;
  // The commit a person named (attaching) has a patch the attestation's staged-diff
  // hash is not of: an attestation stands only for the change it was written for, so
  // nothing was filed and the pending file stays.
  bool other_changes = false;

  bool operator==(const AttestationResult&) const = default;
};

// One classification of the attestation log (read_attestation_log is its only
// producer). Invariants: uploaded + unaddressable + size() = skipped + unattested +
// attested = the object lines; adding corrupt gives the non-blank lines.
struct AttestationLog {
  std::vector<Json> pending;  // unsent lines with a full commit hash, in file order
  long long uploaded = 0;     // lines marked sent (`synced`, or else `uploaded`, set)
  long long skipped = 0;      // lines whose event is "attestation_skipped"
  long long unaddressable = 0;  // unsent lines whose commit is not a full hash
  long long corrupt = 0;      // non-blank lines that do not parse, are not UTF-8 or no object
  long long attested = 0;     // lines with neither reason event
  long long unattested = 0;   // lines whose event is "commit_unattested"

  std::size_t size() const { return pending.size(); }
  bool operator==(const AttestationLog&) const = default;
};

// What the classification makes of one line of the log.
struct LogLineClass {
  enum class Kind { blank, corrupt, entry };
  enum class Event { attested, skipped, unattested };
  Kind kind = Kind::blank;
  // The rest only for an entry (a line that is a JSON object).
  Event event = Event::attested;
  bool sent = false;         // `synced`, or else `uploaded`, set
  bool addressable = false;  // `commit` is a full hash

  bool operator==(const LogLineClass&) const = default;
};

// AttestationLog's counts without its records: `waiting` is what size() would be.
struct AttestationLogCounts {
  long long waiting = 0;
  long long uploaded = 0;
  long long skipped = 0;
  long long unaddressable = 0;
  long long corrupt = 0;
  long long attested = 0;
  long long unattested = 0;

  void add(const LogLineClass& line);
  bool operator==(const AttestationLogCounts&) const = default;
};

// The outcome for one commit handled by capture, backfill or the catch-up walk.
struct BackfillResult {
  std::string commit;   // the commit, a full hash once it resolved
  bool written = false;  // a record was written, or an existing one enriched
  std::string reason;   // why nothing was written ("already recorded" ...)
  bool tokens = false;  // the written record's telemetry carries token counts
  bool attested = false;  // a pending attestation now records this commit
  bool enriched = false;  // telemetry was added to a record that existed already

  bool operator==(const BackfillResult&) const = default;
};

// The result for a commit: whether a record was written, and why not where it was not.
inline BackfillResult backfill_result(std::string commit, bool written, std::string reason = {}) {
  BackfillResult result;
  result.commit = std::move(commit);
  result.written = written;
  result.reason = std::move(reason);
  return result;
}

// The `--record-commit` reason of the sync command and the event word its log line
// carries.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RECORD_REASON_EVENTS = {{
    {"skipped", "attestation_skipped"},
    {"unattested", "commit_unattested"},
}};
// The event word of a reason, or nullopt for a reason the table does not know.
std::optional<std::string_view> record_reason_event(std::string_view reason);

inline constexpr std::string_view EVENT_UNATTESTED = "commit_unattested";
inline constexpr std::string_view EVENT_SKIPPED = "attestation_skipped";
inline constexpr std::string_view REASON_ALREADY_RECORDED = "already recorded";
inline constexpr std::string_view REASON_NO_SUCH_COMMIT = "no such commit in this repo";
inline constexpr std::string_view REASON_ALREADY_ATTESTED = "attested already";
inline constexpr std::string_view REASON_NOTHING_PENDING = "no pending attestation file";
inline constexpr std::string_view REASON_OTHER_CHANGES = "written for other changes";

// A record that could not be written for a reason of the log's own (git could not
// name the commit; a rewrite could not get the log's lock). Callers treat it like an
// operating-system error: the record is not written and the caller's input stays.
struct LogWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- Git access ----------------------------------------------------------------------

// Time limit of each git question, and the search window of the diff-hash match.
inline constexpr int GIT_TIMEOUT_SECONDS = 10;
inline constexpr int DIFF_HASH_WINDOW = 20;

// `git <args>` in cwd (the current directory when empty): standard output decoded as
// UTF-8 (bad bytes as U+FFFD) and stripped; empty text when git cannot start, exits
// non-zero or runs past the time limit. `input`, when given, is its standard input.
std::string git_output(const std::vector<std::string>& args, const fs::path& cwd = {},
                       std::optional<std::string> input = std::nullopt);
// `git rev-parse <args>`: git's answer, or "unknown" when it is empty.
std::string git_rev_parse(const std::vector<std::string>& args, const fs::path& cwd = {});
// What `git rev-parse --abbrev-ref HEAD` says in repo_root ("unknown" when git
// cannot say; during a rebase, the branch being rebased), read from the repository's files when they say it plainly: HEAD on a
// branch that exists and that no tag, remote or other ref shares a name with, or a
// detached HEAD. Anything else (reftable, a layout only git resolves) asks git.
std::string head_branch(const fs::path& repo_root);
// The repository's git directory (the working tree's own, for a linked worktree),
// read without git where git's variables or the root's `.git` folder say it.
std::optional<fs::path> git_dir_of(const fs::path& repo_root);
// Where the refs and reflogs every working tree shares live: `git_dir` itself, or the
// folder a linked tree's `commondir` names.
fs::path common_dir_of(const fs::path& git_dir);
// The branch a rebase in progress in `git_dir` is rebasing (`rebase-merge/head-name`,
// `rebase-apply/head-name`), or nullopt.
std::optional<std::string> rebased_branch(const fs::path& git_dir);
// True for 40 or 64 lowercase hexadecimal digits (SHA-1 and SHA-256 repositories).
bool is_valid_commit_hash(std::string_view value);
// A ref name (or the part of one after "refs/heads/") git would have written, and no
// other: nothing that could walk out of the refs folder or that git would have to
// judge.
bool plain_branch_name(std::string_view name);

// The object packed-refs names for `ref`, as its "<object> <ref>" line spells it;
// nullopt when no line names the ref.
std::optional<std::string_view> packed_ref_object(std::string_view packed, std::string_view ref);
// The full hash of the commit a revision names (a hash, an abbreviation, "HEAD", a
// branch or a tag), or nullopt (no such commit, a tree or blob, an option-like text).
std::optional<std::string> resolve_full_sha(const fs::path& repo_root, std::string_view commit);
// How HEAD got where it is: its commit and parents, and from its reflog the action
// that moved it there ("commit", "commit (amend)", "rebase (pick)", "merge x" ...;
// empty without a reflog) and where it was before.
struct HeadStep {
  std::string commit;
  std::vector<std::string> parents;
  std::string action;
  std::optional<std::string> previous;
};
std::optional<HeadStep> head_step(const fs::path& repo_root);
// The commit an amend replaced, when the newest entry of HEAD's reflog (read from its
// file, without git) says `commit` was made by amending it; nullopt otherwise.
std::optional<std::string> amended_from(const fs::path& repo_root, std::string_view commit);
// What was staged when HEAD was committed, where that is not HEAD's own patch: a
// merge's change from its first parent, an amended commit's from the commit it
// replaced. nullopt otherwise.
std::optional<std::string> staged_hash_of_head(const fs::path& repo_root, const HeadStep& step);
// The newest of the last `max_commits` commits whose patch hashes to `diff_hash` (the
// staged-diff hash an attestation was written with), or nullopt. Both sides use the
// one pinned git invocation of the shared helpers, in the repository root. When
// `head` is given it receives HEAD's full name if the search read it (HEAD is asked
// first), so a caller that needs HEAD too does not ask git again; `head_parents`
// HEAD's parents, where the same git call told them.
std::optional<std::string> find_commit_by_diff_hash(const fs::path& repo_root, std::string_view diff_hash,
                                                    int max_commits = DIFF_HASH_WINDOW,
                                                    std::optional<std::string>* head = nullptr,
                                                    std::optional<std::vector<std::string>>* head_parents = nullptr);

// --- The attestation log ---------------------------------------------------------------

// One log line (without its line feed): the entry as Python's json.dumps writes it by
// default, keys in the entry's order, ", " and ": ", everything outside ASCII escaped.
std::string log_line(const Json& entry);
// The value counts as set: present and not null, false, zero, empty text, list or map.
bool is_set(const Json* value);
bool is_set(const Json& value);

// Appends one line under the log's sidecar lock (fail-open), creating the directory
// and the file; a last line left without its line feed is ended first. Throws
// std::system_error when the line cannot be written. lock_timeout: seconds to wait
// for the lock before writing without it.
void append_log_entry(const fs::path& log_path, const Json& entry,
                      double lock_timeout = utils::LOCK_TIMEOUT);

enum class ReplaceOutcome { replaced, not_found, busy };
// Rewrites, in place, the first line whose commit is entry's `commit`; every other
// line keeps its bytes, every line ends in LF. The new log replaces the old one by a
// rename from an owner-only ".tmp" file in the log's directory. Never runs without
// the log's lock: busy when it could not be had (nothing is changed). not_found when
// the file or the line does not exist. Throws std::system_error when the file cannot
// be read or replaced (the old log stays). lock_timeout: seconds to wait for the lock.
ReplaceOutcome replace_log_entry(const fs::path& log_path, const Json& entry,
                                 double lock_timeout = utils::LOCK_TIMEOUT);

// Changes the commit's line in place under the log's lock: `change` gets the parsed
// line and answers whether it changed it (only then is the log rewritten, as
// replace_log_entry does). busy, not_found and failures as there.
ReplaceOutcome amend_log_entry(const fs::path& log_path, std::string_view commit,
                               const std::function<bool(Json&)>& change, double lock_timeout = utils::LOCK_TIMEOUT);

// The log from byte `from` on (a line start), handed to visit(text, where it
// starts in the log) in pieces of whole lines so that a search of a long history
// holds one piece at a time (a line longer than a piece is handed over whole, a last
// line without its end as it is); a line longer than core::STORE_LINE_MAX_BYTES is
// passed over as it is read, never held. Each byte is looked at a bounded number of
// times however long its line. visit answers false to stop. False (after a refusal
// line, for what is not a regular file) when the log cannot be read.
using LogPieceVisitor = std::function<bool(std::string_view text, std::uint64_t offset)>;
bool for_each_log_piece(const fs::path& log_path, std::uint64_t from, const LogPieceVisitor& visit);
// One log line (without its break) as the lookups read it: stripped, parsed, and
// kept only when it is a JSON object.
std::optional<Json> read_logged_line(std::string_view raw);

// The first line whose `commit` is exactly `commit`, parsed; nullopt when there is
// none or the log cannot be read. Lines that do not parse (or are not UTF-8) are
// skipped. No lock. A grown log is searched only past the part its index of logged
// commits (see log_tally.hpp) says cannot name the commit.
std::optional<Json> logged_entry(const fs::path& log_path, std::string_view commit);
bool commit_already_logged(const fs::path& log_path, std::string_view commit);
// The commits of `candidates` (full hashes) that some line names as logged_entry
// reads it, in one read of the log whatever their number, from the first byte its
// index leaves to the search of any of them.
std::set<std::string> logged_among(const fs::path& log_path, const std::set<std::string>& candidates);
// True when the commit has an archive file, or else a log line.
bool already_recorded(const fs::path& repo_root, std::string_view full);

// Classifies every line of the log once (see AttestationLog). A missing or
// unreadable log is the empty log. No lock, no network, never throws for content.
AttestationLog read_attestation_log(const fs::path& log_path);
// One line of the log (without its line break) as read_attestation_log reads it.
LogLineClass classify_log_line(std::string_view raw);

// The lines of a log's bytes, split at LF, CR LF and a lone CR (never at other
// characters); a final line break ends the last line and does not start an empty one.
std::vector<std::string_view> split_log_lines(std::string_view text);

// Replaces the log's bytes at once (owner-only, as the log is written); the caller
// holds the log's lock. Throws fs::filesystem_error when the file cannot be replaced.
void replace_attestation_log(const fs::path& log_path, const std::string& text);

// --- The archive and log-line writer ------------------------------------------------------

// Records filed together by a caller that holds the log's lock and has found their
// commits unrecorded: each commit's archive is still created exclusively (the claim
// that files a commit once), but the log is not searched for it again, and the
// lines go out in one append when the batch is written.
class LogBatch {
 public:
  LogBatch(fs::path log_path, fs::path attestations_dir)
      : log_path_(std::move(log_path)), attestations_dir_(std::move(attestations_dir)) {}
  // Where the batch files, found once for all its records.
  const fs::path& log_path() const { return log_path_; }
  const fs::path& attestations_dir() const { return attestations_dir_; }
  // Keeps a commit's line; its archive was just created.
  void add(const fs::path& archive, const std::string& commit, std::string line);
  // Appends the lines kept, in one write. When that fails the batch's archives are
  // taken out again (an archive without its line would stand for a record never
  // uploaded) and LogWriteError names the commits left unrecorded.
  void write();
  const std::vector<std::string>& commits() const { return commits_; }

 private:
  fs::path log_path_;
  fs::path attestations_dir_;
  std::string lines_;
  std::vector<fs::path> archives_;
  std::vector<std::string> commits_;
};

struct LogAttestationOptions {
  std::optional<std::string> commit_override;  // absent or empty: HEAD of repo_root
  std::optional<fs::path> repo_root;  // git's directory; also a condition of the ledger archival
  bool archive_ledger = true;         // false for commits that did not just happen
  std::optional<std::string> event;   // the reason event of an unattested record
  bool replace_existing = false;      // rewrite the commit's line in place (an upgrade)
  std::optional<std::string> branch;  // the branch the commit's existing line holds
  double lock_timeout = utils::LOCK_TIMEOUT;  // seconds to wait for the log's lock
  LogBatch* batch = nullptr;  // files into the batch (not with replace_existing)
};

enum class LogOutcome { written, already_recorded };
// Files one record: archives `parsed` as `<commit>.yaml` (keys in the record's own
// order), moves the ledger of the change the commit finishes beside it, and writes
// the commit's log line with `synced` false.
//
// Without replace_existing a commit that already has a record is left alone
// (already_recorded, nothing written); the test is repeated under the log's lock and
// the archive is created exclusively, so concurrent writers file a commit once. With
// replace_existing the archive is overwritten and the line rewritten in place (or
// appended when there is none), all under the log's lock; LogWriteError when the
// lock cannot be had. LogWriteError too when git cannot name HEAD: nothing is filed
// under a made-up commit. std::system_error when a file cannot be written.
LogOutcome log_attestation(const fs::path& log_path, const fs::path& attestations_dir, const Json& parsed,
                           const LogAttestationOptions& options = {});

// Moves the live ledger of the change `parsed` names (its `process.slug`, else the
// first change slug of its provenance) to `<commit>.ledger.jsonl`, sealing it first
// when it is not sealed, and clears the change's session pointers. Never throws.
void archive_ledger_segment(const fs::path& repo_root, const fs::path& attestations_dir, const Json& parsed,
                            std::string_view commit);

// --- Pending attestation ---------------------------------------------------------------------

// The pending file is read by core::parse_attestation_yaml and bound to its change by
// core::pending_diff_hash (core/attestation_fields.hpp).
using core::parse_attestation_yaml;
using core::pending_diff_hash;

// Files the pending attestation `.trelbo/.commit-attestation.yaml` under its commit:
// the recent commit whose patch hashes to its staged-diff hash, else the commit a
// person named (`commit_override`, attest add --commit only); with neither it stays
// where it is (unmatched). Merges a legacy `.trelbolog` into the log first. Keeps
// what the commit's existing record answered and the attestation leaves blank,
// enriches the rest, replaces its `process` section by the one derived from the
// change's ledger, writes the record and deletes the pending file. Offline.
//
// The pending file is deleted only once its record is written. It stays where it is
// when it cannot be read, when the record cannot be written, and when the commit it
// belongs to already has an attested record; it is moved aside (set_aside) when it
// does not parse. A hash-matched commit that was recorded without an attestation is
// upgraded in place. Failures of those kinds are in the result; others propagate.
// What the trigger knows of the agent that made the commit: an agent's own hook row
// names its agent, and its payload the session. Used where this process's
// environment names no agent (Gemini CLI gives its hooks none of the variables its
// shell commands get).
struct AgentHint {
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
};

AttestationResult process_pending_attestation(const fs::path& repo_root,
                                              const std::optional<std::string>& commit_override = std::nullopt,
                                              bool replace_existing = false, const AgentHint& hint = {});

// --- Enrichment --------------------------------------------------------------------------

// Fills, in place, what only the committing machine knows: `rules.available` (the
// cached rule count, or null when it cannot be trusted), `developer`, and from the
// active agent's adapter `agent` (or its normalised form), `agent_provider`,
// `agent_session_id` and `telemetry`; the hint's agent where none is detected, and
// its session where the agent is the hint's. Every step fails open. A caller that
// started the developer lookup already (detect_git_author, beside other git work)
// hands it in as `developer_lookup`, and it is waited for instead of asked again.
// The key of a log record without telemetry that says why it has none, when the
// adapter can tell ("session-too-large": the transcript is over what a walk reads).
inline constexpr std::string_view TELEMETRY_MISSING_KEY = "telemetry_missing";
// That reason for a session, or nullopt; never throws.
std::optional<std::string> telemetry_gap(const agents::AgentAdapter& adapter, const fs::path& repo_root,
                                         const std::optional<std::string>& session_id);
// The reason as people read it.
std::string telemetry_gap_text(std::string_view gap);

void enrich_attestation(Json& parsed, const fs::path& repo_root, const AgentHint& hint = {},
                        std::future<std::optional<Json>>* developer_lookup = nullptr);

// The adapter's telemetry for a session (nullopt: the adapter's current one) as the
// map a record carries: the telemetry's own entries, then `source` and
// `agent_runtime`. nullopt when the adapter has none or fails. With a commit time, the
// telemetry as it stood when that commit went in (see get_telemetry_for_commit).
std::optional<Json> adapter_telemetry(const agents::AgentAdapter& adapter, const fs::path& repo_root,
                                      const std::optional<std::string>& session_id, std::string_view source,
                                      std::optional<double> commit_time = std::nullopt,
                                      const std::string& commit = {});

// Completes a commit's line whose telemetry was taken while the agent had not yet
// written all of it ("completeness": "partial"): the telemetry of the line's agent
// session is read again and, once it is complete, replaces the old in the line (its
// source and session id kept). True when the line was completed. Only for a moment
// when the session cannot have gone on past the commit (the agent's own
// after-the-call row). Never throws.
bool complete_partial_telemetry(const fs::path& repo_root, const std::string& commit);

// --- Unattested records --------------------------------------------------------------------

// What a record takes from a commit itself, read in one git call.
struct CommitFacts {
  std::string commit;  // the full hash
  std::string date;    // the author date, ISO 8601
  std::string author_name;
  std::string author_email;
  std::string committer_name;
  std::string subject;
  std::string message;  // the whole message
  std::vector<std::string> parents;  // full hashes, the first parent first
  double time = 0;                   // the commit time, seconds since the epoch
  std::string reached_by;             // the revision a walk reached it from
  std::optional<std::string> branch;  // the local branch it was found on, where a caller knows
};
// The facts of the commit a revision names (as resolve_full_sha takes it), or nullopt
// when it names none.
std::optional<CommitFacts> read_commit_facts(const fs::path& repo_root, std::string_view revision);
// The facts of many commits (full hashes), in one git call, in their order; one git
// does not have is left out, and none is there when git cannot run.
std::vector<CommitFacts> read_commits_facts(const fs::path& repo_root, const std::vector<std::string>& commits);
// The facts of the commits `tips` (branch names as refs, or commits) reach and no
// commit of `stops` does, whose commit time is from `since` (seconds since the epoch)
// on (any time with 0), oldest first, in one git call; each with the tip it was reached
// by. With `most`, only that many of the newest of them.
std::vector<CommitFacts> read_new_commits_facts(const fs::path& repo_root, const std::vector<std::string>& tips,
                                                const std::vector<std::string>& stops, long long since,
                                                std::size_t most = 0);

// The facts of the newest `count` commits `starts` (full hashes) reach, newest first
// by commit time, as far as git walks for that many and no further, in one git call;
// each with the start it was reached by.
std::vector<CommitFacts> read_newest_commits_facts(const fs::path& repo_root, const std::vector<std::string>& starts,
                                                   std::size_t count);

struct CommitRecordOptions {
  std::string source;      // the trigger; "backfill" adds the backfill provenance
  std::string agent_name;  // an adapter's name, or "unknown"
  std::optional<std::string> agent_provider;
  std::optional<std::string> session_id;
  std::optional<Json> telemetry;  // changed in place: its session_id is filled
  std::optional<std::string> telemetry_missing;  // why there is no telemetry, when known
  std::optional<std::string> task_type;  // declared by the caller
  bool archive_ledger = false;
  std::optional<std::string> branch;  // the commit's branch, a hint for task-type inference
  std::optional<Json> developer;
  bool developer_from_commit = false;  // take the developer from the commit's author
  std::optional<std::string> event;
  std::optional<CommitFacts> facts;  // read from git when not given
  std::optional<std::string> merge;  // a merge commit's MERGE_LABEL_*
  std::optional<Json> rewritten_from;  // the commit (or, for a fold, the commits) it replaces
  LogBatch* batch = nullptr;           // see LogAttestationOptions
};
// What the `merge` member of a merge commit's record says of it: a merge git made
// with nothing of its own, or one with changes of its own (a conflict resolved).
inline constexpr std::string_view MERGE_LABEL_NOTHING_OWN = "nothing of its own";
inline constexpr std::string_view MERGE_LABEL_OWN_CHANGES = "own changes";
// The label of a merge commit with these parents: nothing of its own when its tree is
// git's own clean merge of its two parents (or, where git cannot make that merge, its
// combined diff is empty); own changes otherwise.
std::string merge_label(const fs::path& repo_root, const std::string& commit, const std::vector<std::string>& parents);
// Builds the record of a commit that carried no attestation (subject, author date,
// agent, session, developer, task type, telemetry) and files it. written false with
// "already recorded" when the commit got a record meanwhile. Failures of the writer
// propagate.
BackfillResult write_commit_record(const fs::path& repo_root, const std::string& commit, CommitRecordOptions options);

// The task type a conventional-commit subject prefix ("feat(x)!: ...") names, else
// the first segment of the branch ("fix/login"), else nullopt.
std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch);

// --- Capture ---------------------------------------------------------------------------------

struct CaptureOptions {
  std::optional<std::string> session_id;  // the session the trigger believes made the commit
  std::optional<std::string> agent;       // the adapter to ask about it first
  std::string source = "harness";
  std::string event = std::string(EVENT_UNATTESTED);
  bool consume_pending = true;     // a pending attestation may be filed for this commit
  bool attribute_ambient = true;   // this process's context (agent, git identity, branch) made it
  // The commit's committer time when the session may have gone on since: its
  // telemetry is then taken as it stood at the commit.
  std::optional<double> commit_time;
  std::optional<Json> rewritten_from;  // the commit(s) it was written again from
  std::optional<std::string> branch;   // the branch it was made on, when the trigger knows it
  std::optional<CommitFacts> facts;  // the commit's facts, read already (of `sha`, a full hash)
  LogBatch* batch = nullptr;         // the caller found the commit unrecorded; see LogAttestationOptions
};
// Records one commit exactly once, whatever trigger saw it: through the pending
// attestation when there is one (and consume_pending), else as an unattested record
// attributed to the session an adapter recognises, the ambient agent, or "unknown".
// Never throws: a failure becomes written false with "<Kind>: <message>" as reason.
BackfillResult capture_commit(const fs::path& repo_root, const std::string& sha, const CaptureOptions& options = {});

// Captures HEAD for the post-commit hook (source "post_commit"); consume_pending false
// when the caller has dealt with the pending attestation already. The full hash when
// HEAD is recorded now or was before, else nullopt. Never throws.
std::optional<std::string> record_commit(const fs::path& repo_root, std::string_view event = EVENT_UNATTESTED,
                                         bool consume_pending = true);

// Attaches the pending attestation to a commit recorded without one, rewriting its
// log line in place. Never to one recorded attested: written false with
// REASON_ALREADY_ATTESTED (and that commit's name), the pending file left as it is;
// never to a commit whose patch is not the change it was written for (its staged-diff
// hash): REASON_OTHER_CHANGES, nothing changed; REASON_NOTHING_PENDING when there is
// none. Failures other than those the pending
// processing reports propagate.
BackfillResult attach_pending_attestation(const fs::path& repo_root, const std::string& commit);
// The summary a commit's log line records when that line is an attested one (no
// event); nullopt for a commit not logged, or logged unattested or waived.
std::optional<std::string> attested_summary(const fs::path& repo_root, std::string_view commit);

// --- Backfill ----------------------------------------------------------------------------------

// Records a past commit of a known agent session: the agent is whichever adapter
// recognises the session, model and tokens come from its telemetry. A commit already
// recorded without telemetry is enriched in place instead. Refusals are results;
// failures of the registry or the writer propagate.
BackfillResult record_backfill(const fs::path& repo_root, const std::string& commit, const std::string& session_id,
                               const std::optional<std::string>& task_type);

// The archived record (first YAML document of `<commit>.yaml`, a map without
// telemetry) and its log line, when both exist; nullopt otherwise.
std::optional<std::pair<Json, Json>> enrichable_record(const fs::path& repo_root, std::string_view commit);

// --- Catch-up walk -----------------------------------------------------------------------------

inline constexpr int CATCH_UP_LIMIT = 50;
inline constexpr double CATCH_UP_LOCK_TIMEOUT = 30.0;

// Records, newest first, the commits since the last recorded one (at most `limit`),
// attributing each to the one agent session that made or mentions it, or to
// "unknown". Runs only in a repository with a local configuration and only while it
// holds the log's lock (waiting up to lock_timeout seconds); on a first run commits
// older than the installation are skipped. Never throws.
std::vector<BackfillResult> catch_up_commits(const fs::path& repo_root, int limit = CATCH_UP_LIMIT,
                                             double lock_timeout = CATCH_UP_LOCK_TIMEOUT);

// True when the repository has never recorded a commit (an empty or missing log and
// no archived record).
bool nothing_recorded_yet(const fs::path& repo_root);
// When trelbo was set up here, seconds since the epoch: the `installed_at` stamp, else
// the modification time of the local configuration (whole seconds); nullopt when
// neither can be read.
std::optional<double> config_anchor(const fs::path& repo_root);
// The `installed_at` stamp of the local configuration in seconds since the epoch (a
// time without offset is UTC), or nullopt.
std::optional<double> installed_at(const fs::path& repo_root);

// The key beside `installed_at` naming the commits dated from the stamp's own second
// on that existed when setup ran.
inline constexpr std::string_view COMMITS_AT_INSTALL_KEY = "commits_at_install";

// When trelbo was set up here, told at the resolution of commit times (whole
// seconds): a commit of the setup's own second is one made since the setup unless it
// existed when setup ran.
struct SetupFloor {
  double at = 0;         // config_anchor: the stamp, fraction kept, else a file time
  bool stamped = false;  // `at` is the `installed_at` stamp
  // The commits dated from the stamp's second on that existed at setup; nullopt when
  // the configuration predates that record.
  std::optional<std::set<std::string>> existing;

  // Whether the commit, dated `time` in whole seconds, was made since the setup;
  // nullopt when that cannot be told (the stamp's own second, no record of what
  // existed then).
  std::optional<bool> made_since(const std::string& commit, double time) const;
};
// nullopt where config_anchor is.
std::optional<SetupFloor> setup_floor(const fs::path& repo_root);

// Stamps a configuration with the moment of the setup: `installed_at` now, and the
// commits that exist already from this second on (commit times are whole seconds, so
// those of this second are told from later ones by name). The list is left out when
// git cannot answer.
void stamp_installation(const fs::path& repo_root, Json& config);

// Starts `program sync` with sync_args detached (a new session, standard streams on
// the null device, the repository as working directory, no GIT_INDEX_FILE of the
// calling hook) and returns at once, without waiting for it (see
// core::spawn_unwaited). `program` defaults to this executable. False when it could
// not be started.
bool start_sync_detached(const fs::path& repo_root, const std::vector<std::string>& sync_args,
                         const fs::path& program = {});
// The same for `sync --catch-up`.
bool start_catch_up_detached(const fs::path& repo_root, const fs::path& program = {});

}  // namespace trelbo::services
