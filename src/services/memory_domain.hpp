#pragma once
// Memories as the whole system sees them: the canonical key of a memory row of any
// wire shape, the public memory record the views and the contract print,
// facets, filters and key lookup, the cache-first read of a project's memories and
// the hosted save with system-stamped provenance. The categories, key slugs and the
// cache file's reading are config/memory_records.
//
// Rows are loose JSON objects from three feeds (the repository's memories cache, the
// platform, the personal tree); every function here tolerates missing and oddly
// typed members. Only load_memories and save_memory touch anything outside memory.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

using core::Json;

// The stable key of a memory row: when `contextType` (or, when that is missing or
// blank, `context_type`) is text beginning with "memory:", the rest of it unchanged
// (so "memory:" alone gives ""); otherwise the row's `key` as text, "" when it is
// missing or blank. Throws std::invalid_argument for a row that is not an object.
std::string memory_key(const Json& row);

struct PublicMemoryOptions {
  std::string default_scope = "project";
  Json default_scope_id = nullptr;
};
// The public memory record: `key`, `scope`, `scopeId`, `content`, `metadata`, `status`
// and, only when the row is marked so, `conflict` true. A fresh object; the row is
// not changed.
Json public_memory(const Json& row, const PublicMemoryOptions& options = {});

// {categories, sourceAgents, tags}: the sorted distinct texts the rows' metadata holds.
Json compute_facets(const Json& rows);

struct MemoryFilter {
  std::optional<std::string> search;  // case-insensitive, in name, description or content
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
};
// The rows that pass every filter that is set, in input order.
Json filter_memories(const Json& rows, const MemoryFilter& filter = {});

// How resolve_key found its rows: "exact", "fuzzy" (one row by prefix or substring),
// "candidates" (several) or "none".
struct KeyResolution {
  Json rows = Json::array();
  std::string kind;
};
// Every row whose memory key equals `key`; else those whose key starts with it, or
// when none does, those whose key contains it (letter case counts throughout).
KeyResolution resolve_key(const Json& rows, std::string_view key);

// {items, facets, source}: the cached rows of the repository when its cache can be
// read ("cache"), else the project's memories from the platform ("api") when a key and
// a project id are known. Otherwise throws std::runtime_error "No cached memories and
// no API key. Run 'trelbo sync' first.". Platform failures pass through. Writes nothing.
Json load_memories(const std::optional<std::filesystem::path>& repo_root, const Json& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url);

struct SaveMemoryOptions {
  std::string name;
  std::string content;
  std::string source_tool;
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;
  std::optional<std::filesystem::path> repo_root;
  std::string scope = "project";
  Json scope_id = nullptr;
  bool force = false;
  // The agent stamped as the memory's source; the detected agent when absent.
  std::optional<std::string> source_agent;
};
// Saves one memory to the platform in a hosted scope and answers {memory, operation}:
// the platform's answer when it carries a `memory` object, else a record built from
// what was sent. Checks, in this order, throwing std::invalid_argument: the category
// ("Invalid category 'x'. Must be one of: user, feedback, project, reference"), the
// scope ("Invalid hosted memory scope 'x'"), an id for scopes other than team
// ("project scope requires an ID"). `project_id` is the id when `scope_id` is null.
// A project memory saved with `repo_root` also replaces (or joins) its row in the
// repository's memories cache when that cache exists, so cache-first reads see it at
// once. Platform failures pass through as the API client's error.
Json save_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const SaveMemoryOptions& options);

}  // namespace trelbo::services
