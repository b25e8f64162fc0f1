/*
 * Loads a folder's configuration into a mapping, writes it back, and moves configurations from
 * older places to the current one. Loading, saving and the cleanup share read_config_file, whose
 * state decides what happens next: a missing file lets the search go on, a broken one ends it, and
 * on a save it is first set aside. The moves write the new file before they delete the old one, so
 * a failed write leaves the old content on disk.
 */
#include "config/local_config.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#define TRELBO_GETPID _getpid
#else
#include <unistd.h>
#define TRELBO_GETPID getpid
#endif

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "utils/gate_record.hpp"

namespace trelbo::config {
namespace {

// 4 MiB (4,194,304 bytes), the limit handed to each read of a configuration here.
constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;

// Records keep the logger name they have always carried.
const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.shared");
  return log;
}

// "missing" sends load_local_config on to the next place; "broken" stops it there with an empty
// mapping, so a damaged current file is not replaced by a legacy one.
enum class ConfigRead { missing, ok, broken };

struct LoadedConfig {
  ConfigRead state = ConfigRead::missing;
  Json data = Json::object();
  std::string problem;  // why a broken file could not be used
};

LoadedConfig read_config_file(const fs::path& path) {
  LoadedConfig loaded;
  std::error_code error;
  auto text = core::read_file(path, kMaxConfigBytes, &error);
  // Read first, asked after whether it is there: the hook reads this file on every
  // shell call, and a file that reads needs no stat of its own.
  if (!text && !core::exists(path)) return loaded;
  // From here on the file counts as broken until it has passed each test; the early returns below
  // rely on that.
  loaded.state = ConfigRead::broken;
  if (!text) {
    loaded.problem = "it cannot be read: " + (error ? error.message() : std::string("unknown error"));
    return loaded;
  }
  loaded.problem = "not a YAML mapping";
  Json data;
  try {
    data = path.extension() == ".json" ? core::loads(*text) : core::yaml_load(*text);
  } catch (const std::exception&) {
    return loaded;
  }
  // A document that loads as null holds no settings and counts as an empty mapping, not as broken.
  if (data.is_null()) data = Json::object();
  if (!data.is_object()) return loaded;
  loaded.state = ConfigRead::ok;
  loaded.data = std::move(data);
  return loaded;
}

// The order is the precedence: callers go through the list from the front, so `config.yaml` wins
// over `config.json`.
std::vector<fs::path> legacy_config_files(const fs::path& root) {
  const fs::path legacy = paths::legacy_dir(root);
  return {legacy / "config.yaml", legacy / "config.json"};
}

std::string dump_config(const Json& config) {
  core::YamlDumpOptions options;
  options.sort_keys = false;
  return core::yaml_dump(config, options);
}

}  // namespace

Json load_local_config(const fs::path& root) {
  const auto read = [](const fs::path& path) -> std::optional<Json> {
    LoadedConfig loaded = read_config_file(path);
    if (loaded.state == ConfigRead::missing) return std::nullopt;
    if (loaded.state == ConfigRead::broken)
      logger().warning_once("Ignoring unreadable local configuration " + path.string() + " (" + loaded.problem +
                            "); it is kept as config.yaml.bak on the next save");
    return std::move(loaded.data);
  };
  if (std::optional<Json> data = read(paths::config_yaml(root))) return std::move(*data);
  // The older places are named only when the configuration is not where it lives now.
  for (const fs::path& legacy : legacy_config_files(root))
    if (std::optional<Json> data = read(legacy)) return std::move(*data);
  return Json::object();
}

void save_local_config(const fs::path& root, const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("save_local_config needs a mapping");
  const fs::path path = paths::config_yaml(root);
  // Just the current file is looked at. When it is missing or loads well, nothing is set aside and
  // the write below simply replaces it.
  if (read_config_file(path).state == ConfigRead::broken) {
    // A file we could not read may still hold the user's project link; keep it aside
    // rather than write over it.
    std::error_code ec;
    core::rename_path(path, fs::path(path.string() + ".bak"), &ec);
    if (ec) throw LocalConfigError("Cannot keep " + path.string() + " aside: " + ec.message());
  }
  const std::string text = dump_config(config);
  // The gate record gets the very text that is written next, so any change to the text has to be
  // made before this call.
  utils::gate_record::note_write(path, text, root);
  std::error_code ec;
  if (!core::atomic_write(path, text, {}, &ec))
    throw LocalConfigError("Cannot write " + path.string() + ": " + ec.message());
}

bool local_config_exists(const fs::path& root) {
  if (core::is_file(paths::config_yaml(root))) return true;
  for (const fs::path& legacy : legacy_config_files(root))
    if (core::is_file(legacy)) return true;
  return false;
}

bool migrate_trelbo_file_to_dir(const fs::path& repo_root) {
  const fs::path legacy = paths::legacy_dir(repo_root);
  if (core::is_symlink(legacy) || !core::is_file(legacy)) return false;
  auto content = core::read_file(legacy, kMaxConfigBytes);
  if (!content) throw LocalConfigError("Cannot read the legacy configuration " + legacy.string());

  // The old file holds the name `.trelbo`, which the new layout needs for a directory, so it steps
  // aside first. The process id keeps two processes from parking under one name: process 4321 uses
  // `.trelbo.migrating-4321`.
  const fs::path parked = repo_root / (".trelbo.migrating-" + std::to_string(TRELBO_GETPID()));
  std::error_code ec;
  core::rename_path(legacy, parked, &ec);
  if (ec) throw LocalConfigError("Cannot move " + legacy.string() + ": " + ec.message());
  const fs::path target = paths::config_yaml(repo_root);
  std::error_code write_error;
  if (!core::atomic_write(target, *content, {}, &write_error)) {
    std::error_code ignored;
    // What the failed write may have created goes first, because the parked file needs that name
    // back. Errors of this undoing are ignored so that the write error is the one reported.
    fs::remove_all(paths::repo_dir(repo_root), ignored);
    core::rename_path(parked, legacy, &ignored);
    throw LocalConfigError("Cannot write " + target.string() + ": " + write_error.message());
  }
  // The parked file is dropped only now, when its bytes are in the new place.
  core::remove_file(parked);
  return true;
}

std::vector<fs::path> cleanup_legacy_repo_residue(const fs::path& repo_root) {
  std::vector<fs::path> touched;
  try {
    if (!core::exists(paths::config_yaml(repo_root)) && core::is_dir(paths::legacy_dir(repo_root))) {
      for (const fs::path& legacy : legacy_config_files(repo_root)) {
        if (core::is_symlink(legacy)) continue;
        LoadedConfig loaded = read_config_file(legacy);
        // A legacy file that does not load stays where it is, and the next candidate gets its
        // turn.
        if (loaded.state != ConfigRead::ok) continue;
        // Save before removal: if this throws, the legacy file is still there and the handler
        // below ends the cleanup.
        save_local_config(repo_root, loaded.data);
        touched.push_back(paths::config_yaml(repo_root));
        if (core::remove_file(legacy)) touched.push_back(legacy);
        break;
      }
    }
    const fs::path obsolete = paths::legacy_example_attestation(repo_root);
    if ((core::is_file(obsolete) || core::is_symlink(obsolete)) && core::remove_file(obsolete))
      touched.push_back(obsolete);
  } catch (const std::exception& error) {
    // Paths already recorded are still returned, so the caller learns of the steps that were
    // finished before the failure.
    logger().debug(std::string("Legacy layout cleanup failed: ") + error.what());
  }
  return touched;
}

}  // namespace trelbo::config
