#pragma once
// Moving the attestation log to the platform: finding the platform project a
// repository belongs to, uploading the unsent log lines in bounded batches with the
// commit archives attached, and marking what the platform took.
//
// The attestation log `.trelbo/.platform/log.jsonl` is the outbox: a line stays
// unsent until a batch holding it was accepted, and every failure here leaves it
// unsent for the next run. So nothing in this module loses a record, and none of
// the failures it expects is raised: they come back in the result records, whose
// texts carry fixed wording, the platform's own refusal text, or an exception's kind
// name, never the message of a local exception (messages can carry paths, URLs and
// response bodies).
//
// Nothing here prints. Log records go to the "trelbo.services.sync_core" logger.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/sync_core.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

// --- Result records ------------------------------------------------------------------

// The outcome of one upload of the unsent attestation log lines.
struct UploadResult {
  // False when the upload could not be attempted (no API key, no project id) or a
  // batch failed.
  bool ok = true;
  // Records the platform accepted, summed over the batches sent (its "inserted"
  // count, else the batch's length).
  long long uploaded = 0;
  // Unsent lines left out because their commit is not a full hash.
  long long skipped_invalid = 0;
  // Unsent lines held back because their archived attestation exists but cannot be
  // read or parsed: they stay unsent until the archive is mended or removed.
  struct HeldBack {
    fs::path archive;
    std::string problem;  // what is wrong with it, for a person
    bool operator==(const HeldBack&) const = default;
  };
  std::vector<HeldBack> held_back;
  // Nothing to send: no local configuration, no log, or no unsent line (a held-back
  // line is still to send).
  bool already_synced = false;
  // When ok is false: "No API key configured", "no project id to address the upload
  // to", or the failed batch's error message.
  std::optional<std::string> error;

  bool operator==(const UploadResult&) const = default;
};

// The fields of a ProjectResolution, for building one by name:
//   ProjectResolution({.reason = "not signed in", .code = std::string(NOT_SIGNED_IN)})
struct ProjectResolutionFields {
  std::optional<long long> project_id;  // the platform project's id, saved locally
  std::optional<std::string> title;     // the project's title as the platform answered
  bool created = false;                 // the platform created the project on this request
  std::optional<std::string> reason;    // on failure, a short text for a person
  std::optional<std::string> code;      // on failure, the machine-readable code (see remedy)

  bool operator==(const ProjectResolutionFields&) const = default;
};

// The outcome of asking the platform which project this repository belongs to.
// Immutable: the fields are fixed at construction and only read afterwards.
class ProjectResolution {
 public:
  ProjectResolution() = default;
  explicit ProjectResolution(ProjectResolutionFields fields) : fields_(std::move(fields)) {}

  const std::optional<long long>& project_id() const { return fields_.project_id; }
  const std::optional<std::string>& title() const { return fields_.title; }
  bool created() const { return fields_.created; }
  const std::optional<std::string>& reason() const { return fields_.reason; }
  const std::optional<std::string>& code() const { return fields_.code; }
  // True exactly when a project id is present (0 counts as resolved).
  bool ok() const { return fields_.project_id.has_value(); }

  bool operator==(const ProjectResolution&) const = default;

 private:
  ProjectResolutionFields fields_;
};

// --- Batching --------------------------------------------------------------------------

// At most this many records, and this many bytes of serialized records, per batch.
inline constexpr std::size_t ATTESTATION_BATCH_SIZE = 100;
inline constexpr std::size_t ATTESTATION_BATCH_BYTES = 6291456;

struct ChunkLimits {
  std::size_t max_count = ATTESTATION_BATCH_SIZE;
  std::size_t max_bytes = ATTESTATION_BATCH_BYTES;
};

// Splits the records, in order, into batches: a batch closes before a record when it
// already holds max_count records or the record's bytes would take it past
// max_bytes (a batch may total exactly max_bytes). A record's bytes are the UTF-8
// length of its JSON text in the log's own form (", ", ": ", ASCII only); one that
// cannot be serialized counts 0. A record larger than max_bytes is never dropped or
// split: it goes out in a batch of its own. Every record is in exactly one batch.
std::vector<std::vector<Json>> chunk_attestations(const std::vector<Json>& entries, const ChunkLimits& limits = {});

// --- Synced marks ------------------------------------------------------------------------

// Marks the log lines of an accepted batch synced: `sent` are the log lines exactly
// as the upload read them (before the archives were attached). A line is marked only
// while it still holds what was sent, so a line rewritten meanwhile (telemetry added
// to it after the read) stays unsent and goes out with the next upload. A marked line
// gets `synced` true (in its place, else as the last key) and loses `uploaded`, and
// is written in the log's own form; every other line keeps its bytes, and the file
// ends in exactly one line feed.
//
// The rewrite replaces the log through an owner-only temporary file and one rename,
// and runs only while it holds the log's sidecar lock: without the lock an append
// landing between the read and the rename would be lost, whereas an unmarked batch
// is only sent again (the platform drops what it already has). Answers false when the
// lock could not be had (nothing changed), true otherwise (also when nothing needed
// marking). Throws std::filesystem::filesystem_error when the log cannot be read or
// replaced; the log is then as it was and no temporary file is left.
// `lock_timeout` is the wait for the lock, in seconds.
bool mark_synced(const fs::path& log_path, const std::vector<Json>& sent,
                 double lock_timeout = utils::LOCK_TIMEOUT);

// --- Upload ------------------------------------------------------------------------------

// Sends every unsent log line whose commit is a full hash to the project, each with
// the commit's archived attestation (`<sha>.yaml` in attestations_dir, first YAML
// document, under `attestation`) and archived ledger (`<sha>.ledger.jsonl`, under
// `ledger`) unless the line carries them already, in batches of chunk_attestations,
// each marked synced before the next is sent. Every batch carries the header
// X-Agent-Session-Id when a session id is known (the active agent's current one, else
// AGENT_SESSION_ID); a value holding a control character is never sent.
//
// Guards, in this order: no local configuration (and no legacy single-file one) or
// an empty one: already_synced; no project id (null, empty text, 0): not ok; no log:
// already_synced; no API key: not ok. An archive that cannot be read, is not UTF-8 or
// is not valid YAML leaves its line out (WARNING, listed in held_back, still
// unsent); an unreadable archived ledger just is not attached. A batch the platform
// fails or refuses ends the run: not ok with the error's message, the batches before
// it stay marked. Anything else (a failure to rewrite the log) is thrown.
//
// One upload runs at a time in a folder: while another holds it (the run a commit
// started detached), this one waits for it, and `on_wait`, when given, is called
// once first, so that a person is told what the wait is for.
UploadResult upload_attestations(const std::optional<std::string>& api_key, const std::string& api_url,
                                 const fs::path& repo_root, const fs::path& attestations_dir,
                                 const Json& project_id, const std::function<void()>& on_wait = {});

// True when a project id counts as given: not null, false, 0 or empty text.
bool project_id_given(const Json& project_id);

// --- Project resolution -----------------------------------------------------------------

// The resolver's own failure codes (the others are the API client's CODE_* constants,
// plus "unreachable" and "bad_response").
inline constexpr std::string_view NOT_SIGNED_IN = "not_signed_in";
inline constexpr std::string_view NO_ORIGIN = "no_origin";
inline constexpr std::string_view CONFIG_UNWRITABLE = "config_unwritable";
inline constexpr std::string_view CODE_UNREACHABLE = "unreachable";
inline constexpr std::string_view CODE_BAD_RESPONSE = "bad_response";

// Asks the platform for the project of the repository's origin remote (credentials
// removed), created when there is none, and saves `project_id` (and `team_id` when
// one is known: the one given, else the one the local configuration holds) in the
// local configuration. Never throws: not signed in (no key or no URL), no origin, a
// refusal (its text and code), an unreachable platform ("could not reach trelbo
// (<kind>)"), an answer without a usable `projectId`, and a configuration that cannot
// be written ("could not save the project id locally (<kind>)", no project id) all
// come back as reason and code.
ProjectResolution resolve_project_id(const fs::path& repo_root, const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& api_url,
                                     const std::optional<long long>& team_id = std::nullopt);

// Files the pending attestation first (offline, before anything can wait on the
// network), then resolves only when the local configuration names no project. Answers
// the filing's result, which callers must reuse (a second filing finds nothing), and
// the resolution, or nullopt when a project was already linked.
std::pair<AttestationResult, std::optional<ProjectResolution>> resolve_if_unlinked(
    const fs::path& repo_root, const std::optional<std::string>& api_key, const std::optional<std::string>& api_url,
    const std::optional<long long>& team_id = std::nullopt);

// The one-line advice for a failure code; unknown codes, none and "" get
// REMEDY_UNREACHABLE.
std::string remedy(const std::optional<std::string>& code);
inline constexpr std::string_view REMEDY_UNREACHABLE =
    "They will upload on the next `trelbo sync` that can reach a project.";

}  // namespace trelbo::services
