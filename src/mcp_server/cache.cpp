#include "mcp_server/cache.hpp"

#include "core/fs.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"

namespace trelbo::mcp_server {
namespace {

// The bootstrap writers and the cache refresh store at most this much per document.
constexpr std::uint64_t MAX_DOCUMENT_BYTES = 10'000'000;

core::Json load_document(const std::filesystem::path& path) {
  std::optional<std::string> text = core::read_file(path, MAX_DOCUMENT_BYTES);
  if (!text) return nullptr;
  try {
    core::Json document = core::yaml_load(*text);
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

CachedDocuments load_cache(const std::filesystem::path& repo_root) {
  return {load_document(paths::state_yaml(repo_root)), load_document(paths::map_yaml(repo_root)),
          load_document(paths::rules_yaml(repo_root))};
}

}  // namespace trelbo::mcp_server
