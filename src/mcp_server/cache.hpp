#pragma once
// The cached platform documents the MCP tools and the impact views read.
#include "core/json.hpp"

#include <filesystem>

namespace trelbo::mcp_server {

// The three declarative documents of the repository's platform cache, each the
// parsed mapping, or null when the file is missing, unreadable, larger than the
// cache writer ever writes, not YAML, or not a mapping.
struct CachedDocuments {
  core::Json state;  // trelbostate.yaml
  core::Json map;    // trelbomap.yaml
  core::Json rules;  // trelborules.yaml
};

// Reads the documents from the repository's platform directory. Never throws.
CachedDocuments load_cache(const std::filesystem::path& repo_root);

}  // namespace trelbo::mcp_server
