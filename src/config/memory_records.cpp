#include "config/memory_records.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "paths.hpp"

namespace trelbo::config {

namespace fs = std::filesystem;

namespace {

// The slug of a text, empty when nothing in it can be part of a key.
std::string slug_or_empty(std::string_view text) {
  std::string slug = core::py_strip_chars(core::dash_other_runs(core::py_lower(core::py_strip(text)), "_-"), "-_");
  return core::py_strip_chars(slug.substr(0, std::min<std::size_t>(slug.size(), 40)), "-_");
}

}  // namespace

std::string slugify_memory_key(std::string_view text) {
  std::string slug = slug_or_empty(text);
  return slug.empty() ? "memory" : slug;
}

std::string derive_memory_key(std::string_view name, std::string_view content) {
  std::string slug = slug_or_empty(name);
  if (!slug.empty()) return slug;
  // Names in other scripts would all fall back to one shared key, and the next
  // such memory would collide with an unrelated one: the text tells them apart.
  return "memory-" + core::sha256_hex(content).substr(0, 12);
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
    const Json* memories = core::find(*document, "memories");
    return memories ? *memories : Json::array();
  }
  return Json::array();
}

}  // namespace trelbo::config
