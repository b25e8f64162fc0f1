#pragma once
// What commands and services share around the platform: the credentials platform
// calls use and why a key was kept back, how a refused key is mended, the session
// mode, the git author and the `.gitignore` entries. The repository's own data
// rules sit lower: core/repo_root, core/change_slug, core/attestation_fields,
// core/diff_hash, core/hook_payload and config/local_config.
//
// Nothing here prints. Git always runs through core::run_git (10-second time-out, no
// prompt), in the repository root.
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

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
// What a command that needs the platform says when nobody is signed in: one remedy,
// the same everywhere.
inline constexpr std::string_view NO_KEY_FOUND = "No API key found. Sign in with `trelbo auth login`.";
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

// --- Git author, ignore entries ----------------------------------------------------------

// The developer identity from the repository's git configuration: a mapping with
// `git_author_name` (user.name) and `git_author_email` (user.email), empty values
// left out; nullopt when both are empty or git fails.
std::optional<Json> detect_git_author(const fs::path& repo_root);

// What every installation keeps out of version control.
inline constexpr std::array<std::string_view, 1> TRELBO_GITIGNORE_ENTRIES = {".trelbo/"};
// Appends to the repository's `.gitignore` every entry it lacks (an entry counts as
// present when a line equals it, with or without a leading "/" or a trailing "/") and
// answers the entries appended, empty when none was missing. Other lines keep their
// bytes. Throws config::LocalConfigError when `.gitignore` cannot be written.
std::vector<std::string> ensure_gitignore(const fs::path& repo_root,
                                          const std::vector<std::string>& entries);
std::vector<std::string> ensure_gitignore(const fs::path& repo_root);

}  // namespace trelbo::services
