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

// A valid memory key from any text: trimmed, lowercased, each run of characters other
// than a-z, 0-9, "_" and "-" replaced by one "-", "-" and "_" trimmed from both ends;
// then at most 40 characters, trimmed again. Never empty ("memory").
std::string slugify_memory_key(std::string_view text);

// The key a new memory gets when none is given: the slug of its name, or, when
// the name has nothing a key can carry, "memory-" and a short hash of its text.
std::string derive_memory_key(std::string_view name, std::string_view content);

// The repository's memories cache `.trelbo/.platform/memories.json`: its rows (a
// top-level list as it is, the "memories" member of the legacy object form, an empty
// list for any other JSON value), or nullopt when the file is missing, unreadable,
// not UTF-8 or not JSON. Only reads the local file.
std::optional<Json> read_memories_cache(const std::filesystem::path& repo_root);

}  // namespace trelbo::config
