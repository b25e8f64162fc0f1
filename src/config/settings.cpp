#include "config/settings.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::config {

namespace {

// Far beyond any real configuration; a larger file is not ours to parse.
constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.config.settings");
  return log;
}

// The file as a mapping; nullopt when it does not exist. Throws SettingsError.
std::optional<Json> read_mapping(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw SettingsError("Cannot read " + path.string() + ": " + ec.message());
  if (!fs::is_regular_file(status)) throw SettingsError("Cannot read " + path.string() + ": not a file");
  auto text = core::read_file(path, kMaxConfigBytes);
  if (!text) throw SettingsError("Cannot read " + path.string());
  Json data;
  try {
    data = core::yaml_load(*text);
  } catch (const std::exception&) {
    // The parser's message may quote the file, and the file holds the API key.
    throw SettingsError("Cannot read " + path.string() + ": not valid YAML");
  }
  if (data.is_null()) return Json::object();
  if (!data.is_object()) throw SettingsError("Cannot read " + path.string() + ": not a YAML mapping");
  return data;
}

std::optional<std::string> non_empty_text(const Json& config, std::string_view key) {
  const Json* value = core::find(config, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  text = core::py_strip(text);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> env_text(const char* name) {
  auto value = core::getenv_opt(name);
  if (!value || core::py_strip(*value).empty()) return std::nullopt;
  return core::py_strip(*value);
}

// A project id as the `projects` map holds it, in text form.
std::optional<std::string> project_id_text(const Json& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  return std::nullopt;
}

void warn_once(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> guard(mutex);
  if (seen.insert(message).second) logger().warning(message);
}

}  // namespace

fs::path get_config_dir() { return core::home_dir() / ".trelbo"; }

fs::path get_config_path() { return get_config_dir() / "config.yaml"; }

Json load_config() {
  auto data = read_mapping(get_config_path());
  return data ? *data : Json::object();
}

namespace {

// Reads the file under its sidecar lock, lets `edit` change the mapping and writes
// it back when edit answers true and the mapping is no longer what the file holds
// (removes it when the mapping is left empty). True when the file was written. A file left unchanged is still made private: it
// may hold the key.
template <class Edit>
bool edit_config(Edit&& edit) {
  const fs::path dir = get_config_dir();
  const fs::path path = get_config_path();
  if (!core::is_dir(dir)) {
    if (!core::make_dirs(dir, 0700)) throw SettingsError("Cannot create " + dir.string());
    core::set_mode(dir, 0700);
  }
  // Fail open after the time-out: refusing would lose what the user just did, and the
  // merge below still keeps every key a concurrent writer left on disk before us.
  utils::SidecarLock lock(path);
  const std::optional<Json> stored = read_mapping(path);
  Json merged = stored.value_or(Json::object());
  if (!edit(merged) || (stored && merged == *stored) || (!stored && merged.empty())) {
    if (stored) core::set_mode(path, 0600);
    return false;
  }

  // A configuration the edit emptied (setup's wired list, the last key, gone) holds
  // nothing of anyone's: the file goes rather than stay as "{}".
  if (merged.empty()) {
    std::error_code ec;
    if (!core::remove_file(path, &ec)) throw SettingsError("Cannot remove " + path.string() + ": " + ec.message());
    return true;
  }
  core::YamlDumpOptions options;
  options.sort_keys = false;
  const std::string text = core::yaml_dump(merged, options);
  core::WriteOptions write;
  write.mode = 0600;
  std::error_code ec;
  if (!core::atomic_write(path, text, write, &ec))
    throw SettingsError("Cannot write " + path.string() + ": " + ec.message());
  return true;
}

std::vector<std::string> folders_in(const Json& config) {
  std::vector<std::string> folders;
  const Json* list = core::find(config, WIRED_REPOS_KEY);
  if (list == nullptr || !list->is_array()) return folders;
  for (const Json& entry : *list)
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) folders.push_back(entry.get<std::string>());
  return folders;
}

}  // namespace

bool save_config(const Json& updates) {
  if (!updates.is_object()) throw std::invalid_argument("save_config needs a mapping");
  return edit_config([&](Json& merged) {
    for (const auto& [key, value] : updates.items()) merged[key] = value;
    return true;
  });
}

std::vector<std::string> wired_repositories() {
  try {
    return folders_in(load_config());
  } catch (const SettingsError&) {
    return {};
  }
}

namespace {

// Puts the folder on the wired list or takes it off; true when the list changed.
// Setup runs before every agent launch: a list already as wanted costs one read.
bool set_wired(const fs::path& folder, bool listed) {
  const std::string resolved = resolve_folder(folder.string());
  auto on = [&](const std::vector<std::string>& folders) {
    return std::find(folders.begin(), folders.end(), resolved) != folders.end();
  };
  if (on(folders_in(load_config())) == listed) return false;
  return edit_config([&](Json& merged) {
    std::vector<std::string> folders = folders_in(merged);
    if (on(folders) == listed) return false;
    if (listed) folders.push_back(resolved);
    else folders.erase(std::find(folders.begin(), folders.end(), resolved));
    // The list is setup's own key: with its last folder gone, it goes too.
    if (folders.empty()) merged.erase(WIRED_REPOS_KEY);
    else merged[WIRED_REPOS_KEY] = folders;
    return true;
  });
}

}  // namespace

bool add_wired_repository(const fs::path& folder) { return set_wired(folder, true); }

bool drop_wired_repository(const fs::path& folder) { return set_wired(folder, false); }

std::string resolve_folder(const std::string& folder) {
  fs::path path = folder;
  if (!folder.empty() && folder[0] == '~' && (folder.size() == 1 || folder[1] == '/' || folder[1] == '\\'))
    path = core::home_dir() / fs::path(folder.size() > 2 ? folder.substr(2) : std::string());
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  // weakly_canonical keeps a trailing separator of a missing tail; the stored form never has one.
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

namespace {

// Host names from a comma-separated text or a list of texts.
std::vector<std::string> host_list(const Json& value) {
  std::vector<std::string> parts;
  if (value.is_string()) {
    for (const std::string& part : core::py_split(value.get<std::string>(), ",")) parts.push_back(part);
  } else if (value.is_array()) {
    for (const Json& item : value)
      if (item.is_string()) parts.push_back(item.get<std::string>());
  }
  std::vector<std::string> hosts;
  for (const std::string& part : parts) {
    std::string host = core::py_lower(core::py_strip(part));
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace

Settings Settings::load() {
  Settings settings;
  Json file = Json::object();
  try {
    file = load_config();
  } catch (const SettingsError& error) {
    warn_once(std::string(error.what()) + "; using no stored credentials");
  }
  settings.api_key = non_empty_text(file, "api_key");
  if (auto url = non_empty_text(file, "api_url")) settings.api_url = *url;
  settings.credential_scope = non_empty_text(file, "credential_scope");
  if (const Json* projects = core::find(file, "projects"); projects && projects->is_object())
    settings.projects = *projects;
  if (const Json* workspaces = core::find(file, "workspaces"); workspaces && workspaces->is_array())
    settings.workspaces = *workspaces;

  if (const Json* hosts = core::find(file, WS_HOSTS_KEY)) settings.websocket_hosts = host_list(*hosts);

  if (auto key = env_text(API_KEY_ENV)) settings.api_key = key;
  if (auto url = env_text(API_URL_ENV)) settings.api_url = *url;
  if (auto hosts = env_text(WS_HOSTS_ENV)) settings.websocket_hosts = host_list(Json(*hosts));
  return settings;
}

Settings Settings::load_for_repo(const fs::path& repo_root) {
  Settings settings = load();
  for (const std::string& key : {repo_root.string(), resolve_folder(repo_root.string())}) {
    if (const Json* id = core::find(settings.projects, key)) {
      settings.project_id = project_id_text(*id);
      if (settings.project_id) break;
    }
  }
  return settings;
}

}  // namespace trelbo::config
