#pragma once
// The user configuration: the directory `~/.trelbo/` and its file `config.yaml`,
// which holds the API key and its scope, the API URL, the `projects` map from
// repository path to project id, the `workspaces` list and the `wired_repos` list of
// the repositories and folders setup wired on this machine.
//
// The file carries a secret, so it is only ever written whole to a temporary file
// created with mode 0600 and renamed into place, and a save never drops a key it was
// not asked to change: callers hand over the keys they set, or the whole mapping they
// loaded, and every other key of the file (and its order) survives.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "protocol/http_client.hpp"

namespace trelbo::config {

namespace fs = std::filesystem;
using core::Json;

// Where the platform lives unless the user configuration or TRELBO_API_URL says
// otherwise, and the variables the environment overrides the file with.
using protocol::API_KEY_ENV;
using protocol::API_URL_ENV;
using protocol::DEFAULT_API_URL;

// The user configuration could not be read (unreadable, not YAML, not a mapping) or
// written. The message names the file and the cause, never a value from it.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The user configuration directory: `.trelbo` in the home directory.
fs::path get_config_dir();
// The user configuration file `config.yaml` in that directory.
fs::path get_config_path();

// The file's own content as a mapping, keys in stored order: an empty mapping when
// the file does not exist or is empty. Values from the environment are never merged
// in. Throws SettingsError for a file that cannot be read or is not a YAML mapping,
// so that nobody rewrites a file they could not read.
Json load_config();

// Stores `updates` in the user configuration: each top-level key of `updates` gets
// its new value (in place when the file already has it, appended otherwise) and every
// other key of the file stays as it was. So a caller may pass the whole mapping it
// loaded, or only the keys it changed (`{"workspaces": [...]}`). The merge happens
// under the file's sidecar lock against what is on disk at that moment. The file is
// written with mode 0600; a missing directory is created with mode 0700. A save
// that changes no value writes nothing (the file keeps its bytes; only its mode is
// made private). Answers whether the file was written. Throws SettingsError when
// the current file cannot be read as a mapping (it is left untouched) or the new one
// cannot be written, and std::invalid_argument when `updates` is not a mapping.
bool save_config(const Json& updates);

// The key of the list of folders (repositories, mostly) whose agents setup wired on
// this machine: the user-level agent rows serve every one of them, so removal in one
// keeps the rows while another still uses them.
inline constexpr const char* WIRED_REPOS_KEY = "wired_repos";
// The folders of that list, as stored (resolve_folder form); empty when the file has
// none or cannot be read.
std::vector<std::string> wired_repositories();
// Adds / drops one folder (resolved with resolve_folder) under the file's lock,
// writing only when the list changes; each answers whether it wrote. Throws
// SettingsError as save_config does.
bool add_wired_repository(const fs::path& folder);
bool drop_wired_repository(const fs::path& folder);

// The normalized form of a folder as the `projects` and `workspaces` entries store
// it: a leading "~" expanded, made absolute, "." and ".." and symbolic links resolved
// (missing components allowed), in the system's native form.
std::string resolve_folder(const std::string& folder);

// The effective settings: the user configuration with the environment on top.
// The environment variable and configuration key of Settings::websocket_hosts.
inline constexpr const char* WS_HOSTS_ENV = "TRELBO_WS_HOSTS";
inline constexpr const char* WS_HOSTS_KEY = "ws_hosts";

struct Settings {
  std::optional<std::string> api_key;           // TRELBO_API_KEY, else the file's `api_key`
  std::string api_url = DEFAULT_API_URL;        // TRELBO_API_URL, else `api_url`, else the default
  // Hosts besides the API URL's that a bootstrap session's WebSocket may be on:
  // TRELBO_WS_HOSTS (comma-separated), else `ws_hosts` (a list or comma-separated
  // text). Lower-cased, blanks dropped.
  std::vector<std::string> websocket_hosts;
  std::optional<std::string> credential_scope;  // the file's `credential_scope`
  Json projects = Json::object();               // repository path -> project id (text)
  Json workspaces = Json::array();              // registered folders
  // The project id the `projects` map holds for the repository load_for_repo was
  // given (looked up as given, then in normalized form); nullopt when none.
  std::optional<std::string> project_id;

  // From the user configuration and the environment. An unreadable configuration
  // counts as empty (one warning on the logging facility), so commands still run.
  static Settings load();
  static Settings load_for_repo(const fs::path& repo_root);
};

}  // namespace trelbo::config
