/*
 * Derives memory keys from names and reads a repository's cached memories, treating a cache it
 * cannot use as absent.
 */
#include "config/memory_records.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "core/item_slug.hpp"
#include "paths.hpp"

namespace trelbo::config {

namespace fs = std::filesystem;

std::string derive_memory_key(std::string_view name) {
  return core::item_slug(name, {.kind = "memory", .keep = "_", .max_length = 40});
}

std::optional<Json> read_memories_cache(const fs::path& repo_root) {
  fs::path file = paths::memories_file(repo_root);
  if (!core::exists(file)) return std::nullopt;
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  auto document = core::try_loads(*bytes);
  if (!document) return std::nullopt;
  if (document->is_array()) return std::move(*document);
  if (document->is_object()) {
    // An object without "memories" counts as an empty list; a member that is there is returned as
    // it is, without a check that it is a list.
    const Json* memories = core::find(*document, "memories");
    return memories ? *memories : Json::array();
  }
  return Json::array();
}

}  // namespace trelbo::config
