#pragma once
// Repository helpers nearly every command and service shares: finding the repository
// root, the folder's local configuration, the credentials platform calls use, the
// session mode, the change-slug pattern, the attestation vocabulary and its
// validation, the staged-diff hash that binds an attestation to its commit, the hook
// payload on standard input, the git author and the `.gitignore` entries.
//
// Nothing here prints. Git always runs through core::run_git (10-second time-out, no
// prompt), in the repository root.
#include <array>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

// A local configuration that could not be written (or, for migrations, moved).
struct LocalConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- Repository root -------------------------------------------------------------

// The root of the git working tree around `start` (the current directory when
// absent), absolute; nullopt outside a working tree or when git cannot run.
std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start = std::nullopt);
// The same root; outside a working tree it throws core::UsageError (exit status 2)
// with "Not inside a git repository. Run this command from your repository (or run
// git init)."
fs::path get_repo_root(const std::optional<fs::path>& start = std::nullopt);

// --- Local configuration (.trelbo/.platform/config.yaml) -----------------------------

// The folder's local configuration as a mapping (an ordered JSON object), keys and
// their order as stored. Missing: an empty mapping. When the current file is missing
// but a legacy one exists (`.trelbo/config.yaml`, then `.trelbo/config.json`), that
// one is read. A file that cannot be read, does not parse or is not a mapping gives
// an empty mapping and one warning per file and process on the logging facility;
// save_local_config then keeps the unreadable file aside instead of destroying it.
Json load_local_config(const fs::path& root);
// Stores the whole mapping as the folder's local configuration: YAML block style in
// the mapping's own key order, written to a temporary file and renamed into place,
// missing directories created. When the file being replaced does not load as a
// mapping, it is first kept as `config.yaml.bak`. Throws LocalConfigError when the
// file cannot be written, std::invalid_argument when `config` is not a mapping.
void save_local_config(const fs::path& root, const Json& config);
// True when the folder has a local configuration: `.trelbo/.platform/config.yaml`, or
// `config.yaml` / `config.json` of the legacy directory. Creates nothing.
bool local_config_exists(const fs::path& root);
// Moves a legacy single-file configuration (a regular file `.trelbo` in the root)
// into the directory layout as `.trelbo/.platform/config.yaml`, bytes unchanged.
// True when a file was moved; false when there was none (or it is a symbolic link,
// which is left alone). Throws LocalConfigError when the move fails; the old file is
// then restored.
bool migrate_trelbo_file_to_dir(const fs::path& repo_root);
// Tidies what older layouts left behind; never throws. A legacy directory
// configuration (`.trelbo/config.yaml` or `.trelbo/config.json`) becomes the current
// `.trelbo/.platform/config.yaml` when there is none yet, and the legacy file is then
// removed; the obsolete `.trelbo/example-attestation.md` is removed. Answers the
// paths it moved or removed.
std::vector<fs::path> cleanup_legacy_repo_residue(const fs::path& repo_root);

// --- Credentials and session mode ----------------------------------------------------

// The credentials platform calls use.
struct ApiContext {
  std::optional<std::string> api_key;  // nullopt: nobody is signed in
  std::string api_url;
};
// The key is TRELBO_API_KEY when set and not empty, else the user configuration's
// `api_key`. The URL is TRELBO_API_URL, else the user configuration's `api_url`, else
// the platform's default address. Both come from the user only: a repository's own
// files never choose where the user's key is sent (a cloned repository is outside
// input), so a local `api_url` is informational. `repo_root` (may be absent) is the
// repository asked about; an unreadable user configuration counts as an empty one
// (with a warning), so every command can still run. A URL the key may not be sent
// to (protocol::is_permitted_api_url: https, or plain http to this machine) leaves
// the key out, with one warning per process saying why.
ApiContext resolve_api_context(const std::optional<fs::path>& repo_root = std::nullopt);
// Why resolve_api_context left a configured key out in this process (the API URL's
// refusal, already shown once); nullopt when it never did. Commands that find no key
// ask it first, so they never answer the refusal with "no API key found".
std::optional<std::string> withheld_key_refusal();
// The message for a command that found no key: `usual` when nobody is signed in,
// `when_withheld` when the key was kept back from the API URL.
inline constexpr std::string_view KEY_WITHHELD = "Not signed in to this API URL: the API key was kept back (see above).";
std::string no_key_message(std::string_view usual, std::string_view when_withheld = KEY_WITHHELD);
// The notice of a save that stayed local because the key was kept back.
inline constexpr std::string_view LOCAL_SAVE_KEY_WITHHELD =
    "Saved to your personal (local) context only: the API key was kept back from this API URL (see above).";

// How a person mends a key the platform refused: "run `trelbo auth login`", or
// "check TRELBO_API_KEY" when the key came from there.
std::string refused_key_remedy();
// Whether a failed platform call means the platform refused the key (401, 403, or
// the key-rejected code).
bool is_key_refusal(int status, std::string_view code = {});
// A failed platform call as a person should read it: a refused key says so and
// names refused_key_remedy; any other failure keeps its own text, which names the
// status the platform answered or why it could not be reached.
std::string describe_api_failure(const std::exception& error);

// The session decision of one folder, in the order callers unpack it.
struct ContextMode {
  std::string mode;                   // "connected", "resolvable" or "local"
  std::optional<fs::path> repo_root;  // nullopt outside a repository
  Json project_id;                    // the linked project id (integer or text), or null
  std::optional<std::string> api_key;
  std::string api_url;
};
// Connected when a project id and an API key are known, resolvable when an API key
// and a repository key (an origin remote of the form host/owner/name) are known, else
// local. Starts from the current directory (or `start`); never throws for an
// ordinary folder.
ContextMode resolve_context_mode(const std::optional<fs::path>& start = std::nullopt);

// --- Change slugs ------------------------------------------------------------------

// The shared change-slug pattern: a lowercase letter or digit, then up to 127
// lowercase letters, digits, "-" or "_". Anchored at both ends, so a match at the
// start of a text (Regex::match) is already a full match; a trailing newline fails.
inline constexpr std::string_view CHANGE_SPEC_SLUG_PATTERN = R"(^[a-z0-9][a-z0-9_-]{0,127}\Z)";
// The compiled pattern (CHANGE_SPEC_SLUG_RE of the other modules).
const core::Regex& change_spec_slug_re();
// True when the whole text is a change slug, safe as one path component.
bool is_change_slug(std::string_view text);
// The change-spec slugs an attestation's provenance names, in order and without
// repeats: for a provenance of type "spec" (or a list of such provenance maps), each
// text of `ref` / `refs` that is a change slug or a path through `changes/<slug>`.
std::vector<std::string> extract_change_spec_slugs(const Json& attestation);

// --- Attestation vocabulary -----------------------------------------------------------

inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {
    "feature", "bug-fix", "refactor", "docs", "test", "chore"};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {
    "spec", "ticket", "bug-fix", "ad-hoc"};
// The architecture-change primitives an attestation's `changes` may hold, in the
// order they are written: the sections of the state document.
inline constexpr std::array<std::string_view, 7> V2_PRIMITIVES = {
    "architecture", "data_model", "data_flows", "capabilities",
    "tech_stack",   "surface_area", "external_services"};

struct FieldReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// Judges one attestation record (the mapping the attest command writes). Errors: a
// `staged_diff_hash` that is not 64 lowercase hex digits, an empty `agent_model` or
// `summary`, a `timestamp` that is not ISO 8601, a `task_type` or provenance `type`
// outside the vocabulary, `changes` that is not a mapping or names an unknown
// primitive. Warnings: a summary over several lines or longer than 200 characters,
// no `rules`.
FieldReport validate_attestation_fields(const Json& record);

// The text between the front-matter delimiters: every line that is exactly "---"
// (trailing white space allowed) is dropped, so the pending attestation file reads
// as one YAML document. Other lines keep their bytes.
std::string strip_yaml_delimiters(std::string_view text);

// --- Staged-diff hash ----------------------------------------------------------------

// The git diff options both sides of the binding use. The repository's diff settings
// (colour, prefixes, algorithm, context, external and text-conversion drivers,
// relative mode) are all pinned, and object names are written in full, so the same
// change gives the same bytes before and after the commit, in SHA-1 and SHA-256
// repositories alike.
const std::vector<std::string>& diff_hash_options();
// The size from which a patch is too large to hash: its binding is not checked.
inline constexpr std::size_t MAX_HASHED_DIFF_BYTES = 64 * 1024 * 1024;
// The argv after "git" of the staged side: `diff --cached` with diff_hash_options.
std::vector<std::string> staged_diff_command();
// SHA-256 (64 lowercase hex digits) of a patch with every CR LF turned into LF.
std::string diff_hash_of_patch(std::string_view patch);
// The hash of what is staged in the repository (found from the current directory
// when `repo_root` is absent): nullopt when nothing is staged or git fails. Inherits
// GIT_INDEX_FILE, so inside a commit hook it sees the index being committed.
std::optional<std::string> get_staged_diff_hash(const std::optional<fs::path>& repo_root = std::nullopt);
// The staged diff read for its hash as long as git takes (as the pre-commit check
// reads it), and when there is no hash, why: nothing staged, a diff of
// MAX_HASHED_DIFF_BYTES or more, or git failing (its message kept).
struct StagedDiffReading {
  enum class Outcome { hashed, nothing_staged, too_large, git_failed };
  Outcome outcome = Outcome::git_failed;
  std::optional<std::string> hash;
  std::string git_error;
};
StagedDiffReading read_staged_diff(const fs::path& repo_root);
// The hash of the patch a commit introduced (`diff-tree` with the same options; a
// root commit against the empty tree): equal to get_staged_diff_hash of the staging
// the commit was made from. nullopt when git fails or the patch is empty (a merge).
std::optional<std::string> commit_diff_hash(const fs::path& repo_root, std::string_view commit);
struct NamedPatchHash {
  std::string commit;  // full object name
  std::string hash;    // as commit_diff_hash answers it
};
// HEAD's full name and commit_diff_hash, from one git call (diff-tree names the
// commit on its first line); nullopt when git fails, HEAD is a merge or its patch is
// empty or too large.
std::optional<NamedPatchHash> head_diff_hash(const fs::path& repo_root);

// --- Hook payload, git author, ignore entries -------------------------------------------

// The agent hook's JSON document on standard input: the parsed object, or null for
// anything else (no input, a terminal, malformed JSON, an array, more than 16 MiB).
// With `must_contain`, a payload whose text lacks those bytes is not parsed at all
// and counts as no payload: hooks that care about one word only skip the parse of
// the large tool outputs most payloads carry.
Json read_hook_payload(std::string_view must_contain = {});
Json read_hook_payload(std::istream& input, std::string_view must_contain = {});

// The developer identity from the repository's git configuration: a mapping with
// `git_author_name` (user.name) and `git_author_email` (user.email), empty values
// left out; nullopt when both are empty or git fails.
std::optional<Json> detect_git_author(const fs::path& repo_root);

// What every installation keeps out of version control.
inline constexpr std::array<std::string_view, 1> TRELBO_GITIGNORE_ENTRIES = {".trelbo/"};
// Appends to the repository's `.gitignore` every entry it lacks (an entry counts as
// present when a line equals it, with or without a leading "/" or a trailing "/") and
// answers the entries appended, empty when none was missing. Other lines keep their
// bytes. Throws LocalConfigError when `.gitignore` cannot be written.
std::vector<std::string> ensure_gitignore(const fs::path& repo_root,
                                          const std::vector<std::string>& entries);
std::vector<std::string> ensure_gitignore(const fs::path& repo_root);

}  // namespace trelbo::services
