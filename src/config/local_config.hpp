#pragma once
// The folder's local configuration (.trelbo/.platform/config.yaml): reading it, storing
// it, and tidying what older layouts left behind.
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/json.hpp"

namespace trelbo::config {

namespace fs = std::filesystem;
using core::Json;

// A local configuration that could not be written (or, for migrations, moved).
struct LocalConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

}  // namespace trelbo::config
