#pragma once
// The data rules of memories that the personal tree and the transcript tally share:
// the categories, how a memory's key is made, and the repository's memories cache.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::config {

using core::Json;

// The memory categories, in the order the commands offer them.
inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES = {"user", "feedback", "project",
                                                                           "reference"};

// The key a new memory gets when none is given: the item slug of its name
// (core::item_slug; "_" kept, at most 40 characters), or, when the name has
// nothing a key can carry, "memory-" and a short hash of the name.
std::string derive_memory_key(std::string_view name);

// The repository's memories cache `.trelbo/.platform/memories.json`: its rows (a
// top-level list as it is, the "memories" member of the legacy object form, an empty
// list for any other JSON value), or nullopt when the file is missing, unreadable,
// not UTF-8 or not JSON. Only reads the local file.
std::optional<Json> read_memories_cache(const std::filesystem::path& repo_root);

}  // namespace trelbo::config
