#pragma once
// The repository's platform cache under `.trelbo/`: the one writer of the cached
// documents and of the `cache` block of the local configuration, the readers the
// views use, the on-demand hydrates that fetch one missing item, the marker that
// keeps a failing hydrate off the network for a minute, the architecture summary
// and the staleness judgement.
//
// Layout (every path comes from the repository path component):
//   .trelbo/.platform/trelbostate.yaml, trelbomap.yaml, trelborules.yaml,
//                     trelbodiagram.yaml   the declarative documents, bytes as received
//                     architecture.txt     the architecture summary (console markup)
//                     system-context.md    the systems the project belongs to
//                     system-mappings.yaml the cross-project element mappings
//   .trelbo/specs/<domain>/spec.md         one spec per domain
//   .trelbo/docs/<name>.md                 one canonical doc per name
//   .trelbo/.hydrate-attempts.yaml         the hydrate-attempt marker
//
// Every file is written through a temporary file and a rename, and only when its
// content changed: hooks read `trelborules.yaml` on every agent tool call while a
// refresh may be rewriting it, and a desktop viewer re-reads the repository on every
// file event. Names that arrive from the platform become file names only after they
// pass the change-slug pattern (spec domains, doc names) or the known set
// (declarative artifacts), and no write leaves its cache directory.
//
// Nothing here prints. Warnings are console markup handed to the caller's sink
// (commands pass display::warning, which writes standard error) and also returned.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "config/local_config.hpp"

namespace trelbo::services::context_store {

namespace fs = std::filesystem;
using core::Json;

// Receives one warning line in console markup; outside values in it are escaped.
using WarningSink = std::function<void(std::string_view markup)>;

// The address the invalid-document warning points people to.
inline constexpr std::string_view SUPPORT_EMAIL = "support@trelbo.dev";

// The declarative documents the platform serves, and the only names the writer
// accepts for them.
inline constexpr std::array<std::string_view, 4> DECLARATIVE_ARTIFACTS = {
    "trelbostate", "trelbomap", "trelborules", "trelbodiagram"};

// --- The cache writer ---------------------------------------------------------------

struct CacheWriteOptions {
  // The system context; only its `systems` list is read. Null: none given.
  Json system_context = nullptr;
  // Artifact name to YAML text (null or empty text: nothing to write).
  Json declarative_state = nullptr;
  // Spec domain to Markdown.
  Json specs = nullptr;
  // Canonical doc name to Markdown. Shares no namespace with specs.
  Json canonical_docs = nullptr;
  // Name of a fetched item to its conditional-fetch validator.
  Json etags = nullptr;
  // Name of a fetched item to the HTTP status of its last fetch.
  Json fetch_statuses = nullptr;
  // Called with each warning as it arises.
  WarningSink warn = {};
};

struct CacheWriteResult {
  // Every warning, in the order given to the sink.
  std::vector<std::string> warnings;
  // What the cache now holds exactly as given in this call (written now or already
  // identical): declarative artifact names, spec domains, canonical doc names.
  std::vector<std::string> documents;
  std::vector<std::string> specs;
  std::vector<std::string> canonical_docs;
  // The files this call actually rewrote.
  std::vector<fs::path> written;
};

// Writes what a fetch brought into the cache.
//
// With a project context (a refresh): architecture.txt from its `architecture`
// value (a missing one gives the no-data summary), the system files when
// `systems` is non-empty, then the declarative documents, specs and docs, and
// finally the `cache` block is rebuilt: `last_synced` (now, UTC), `stale_after_hours`
// (kept, 24 when none), `etags` and `fetch_status` (old maps updated by the new
// ones, each only when not empty); other keys of the old block are dropped.
//
// Without a context (std::nullopt, as a hydrate passes it: it fetched one kind of
// item; a null Json is a context, an empty one): only the given items are written;
// architecture.txt, `last_synced` and the rest of the block stay as they were,
// validators and statuses are merged in, and the configuration is saved only when
// the block changed. So a hydrate never replaces a good summary with
// the no-data text, and never makes a stale cache look fresh.
//
// A declarative document that is not YAML, holds several documents or is not a
// mapping is skipped with warnings and the previous file is kept; its new validator
// is not stored either, so the block keeps describing the file on disk. Unknown
// artifact names, spec domains and doc names that are not change slugs, and names
// whose cache folder leads outside its directory are skipped with a warning.
// Failures to create directories, write files or load and save the configuration
// throw (std::filesystem::filesystem_error, LocalConfigError); what was written
// before stays written and the block is then not stamped.
CacheWriteResult write_cache_files(const fs::path& repo_root, const std::optional<Json>& context,
                                   const CacheWriteOptions& options = {});

// --- Hydrates on a cache miss --------------------------------------------------------

struct HydrateOptions {
  // Run even inside the suppression window (an explicit sync or refresh).
  bool force = false;
  // Receives the cache writer's warnings.
  WarningSink warn = {};
};

// Fetches one declarative document ("trelbostate", "trelbomap", "trelborules" or
// "trelbodiagram") and writes it. True exactly when the document came back and is
// now in the cache as a valid mapping. False without a network call when the name is
// not one of the four, nobody is signed in or the repository is not linked; false
// when the fetch fails, the platform has no such document, or the document was
// empty or refused. Guarded under the key "declarative:<artifact>".
// resolve_api_context, load_local_config and cache-writer failures propagate.
bool hydrate_declarative_cache(const fs::path& repo_root, const std::string& artifact,
                               const HydrateOptions& options = {});
// The same, telling a platform that could not be reached (no connection, no answer
// in time; also remembered through the suppression window) from a document that is
// not there (or no attempt could be made).
enum class HydrateOutcome { fetched, missing, unreachable };
HydrateOutcome hydrate_declarative_document(const fs::path& repo_root, const std::string& artifact,
                                            const HydrateOptions& options = {});

// Fetches the specs batch and writes every usable spec (a map row whose `domain` is
// a change slug and whose `content` is non-empty text; a later row for the same
// domain wins). With a domain: true when that domain is now cached; without one (or
// empty): true when any spec was. Guarded under "specs:<domain>" or "specs:*".
bool hydrate_specs_cache(const fs::path& repo_root,
                         const std::optional<std::string>& domain = std::nullopt,
                         const HydrateOptions& options = {});

// The same for canonical docs (rows keyed by `name`), under "canonical_docs:<name>"
// or "canonical_docs:*". Only the batch's `canonical_docs` list is used.
bool hydrate_canonical_docs_cache(const fs::path& repo_root,
                                  const std::optional<std::string>& name = std::nullopt,
                                  const HydrateOptions& options = {});

// Deletes the hydrate-attempt marker, so no key stays suppressed; called after a
// successful sync and after anything a cockpit refresh drives. Never throws.
void clear_all_hydrate_attempts(const fs::path& repo_root);

// --- Readers --------------------------------------------------------------------------

struct StateCategory {
  Json value;          // the category's value, null when missing, unreadable or null
  bool cache_present;  // false only when trelbostate.yaml does not exist
};
// One category of the cached state document. A file that is unreadable, not YAML
// or not a mapping gives {null, true}.
StateCategory read_state_category(const fs::path& repo_root, std::string_view category);

// The cached diagram document, or null when it is missing, unreadable, not YAML or
// not a mapping.
Json read_diagram(const fs::path& repo_root);

struct CachedDocument {
  std::optional<std::string> content;
  // The file's modification time, UTC "%Y-%m-%dT%H:%M:%SZ". Set exactly when content is.
  std::optional<std::string> updated_at;
};
// A cached spec, or nothing when the domain is not a change slug (so a value from
// the command line never reaches a path join), the file is missing, unreadable or
// not UTF-8.
CachedDocument read_cached_spec(const fs::path& repo_root, std::string_view domain);
// A cached canonical doc, checked the same way.
CachedDocument read_cached_canonical_doc(const fs::path& repo_root, std::string_view name);

// One entry per directory of the specs directory (a link to one counts) that holds
// a `spec.md`: {"domain": name, "updated_at": stamp or null}, ascending by domain.
// A missing specs directory gives an empty list; one that cannot be listed throws.
Json list_cached_specs(const fs::path& repo_root);

// --- Architecture summary ------------------------------------------------------------------

// The summary architecture.txt holds, in console markup: "Architecture Overview",
// an empty line, then the sections "[bold]Elements:[/bold]", "[bold]Connections:[/bold]"
// and "[bold]Decisions:[/bold]" that have entries, or "No architecture data
// available."; lines joined by LF, ending in one LF. `architecture` is a map of the
// lists `elements`, `connections` and `decisions`, or a plain list of elements;
// anything else, and entries that are not maps, count as nothing. Values are copied
// as their plain text, unescaped: the file's bytes are what its readers expect.
std::string format_architecture_rich(const Json& architecture);
// The name the cache writer calls it by.
inline std::string format_architecture_txt(const Json& architecture) {
  return format_architecture_rich(architecture);
}

// --- Staleness -------------------------------------------------------------------------------

// Whether the cache recorded in a local configuration has gone stale: nullopt when
// there is no `cache` block or no `last_synced`; true when more than
// `stale_after_hours` (24 when missing) hours have passed, and when the record cannot
// be judged (not a date and time, no UTC offset, a threshold that is not a number, a
// block that is not a map); false otherwise (a stamp in the future too).
std::optional<bool> is_cache_stale(const Json& config);

// --- The hydrate guard (internal to the hydrates; exposed for their tests) --------------------

// The window, in seconds, in which a failed hydrate of a key is not retried unless forced.
inline constexpr int HYDRATE_ATTEMPT_TTL_SECONDS = 60;

// The marker's mapping of key to stamp; empty when the file is missing, unreadable,
// not YAML or not a mapping.
Json read_hydrate_attempts(const fs::path& repo_root);
// Replaces the marker with the mapping (block-style YAML; an empty mapping is "{}").
// Throws std::filesystem::filesystem_error when it cannot be written.
void write_hydrate_attempts(const fs::path& repo_root, const Json& attempts);
// Stamps the key with the current UTC time.
void mark_hydrate_attempt(const fs::path& repo_root, const std::string& key);
// Removes the key; a marker without it is left untouched.
void clear_hydrate_attempt(const fs::path& repo_root, const std::string& key);
// True when the key holds a text stamp at most HYDRATE_ATTEMPT_TTL_SECONDS old
// (strictly younger). A stamp in the future (a clock that was set back) is not recent;
// a stamp without an offset is read as UTC; anything that is not a date and time
// counts as no attempt.
bool recently_attempted(const fs::path& repo_root, const std::string& key);
// Runs `attempt` unless force is false and the key is recently attempted (then false,
// without running it). A true answer clears the key, a false one stamps it after the
// attempt finished; the answer is returned unchanged. An exception from the attempt
// passes through and leaves the marker as it was.
bool guarded_hydrate(const fs::path& repo_root, const std::string& key, bool force,
                     const std::function<bool()>& attempt);

// The specs batch ({specs: [...], canonical_docs: [...]}) of the linked project, or
// nullopt when nobody is signed in (nothing else is read), no project is linked, the
// fetch fails in any way or the answer is empty. Failures of resolve_api_context and
// load_local_config propagate.
std::optional<Json> fetch_specs_batch(const fs::path& repo_root);

}  // namespace trelbo::services::context_store
