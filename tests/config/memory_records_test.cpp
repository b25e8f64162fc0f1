/*
 * Checks how a memory's name becomes its key and how the cached memories file of a repository is
 * read. Key derivation is compared with fixed results where the name survives, and only with
 * general rules where a digest is involved. The cache reader is given good, odd and broken files,
 * to tell "no rows" from "not readable".
 */
#include "config/memory_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/personal_layer.hpp"
#include "services/identity_fixture.hpp"

namespace trelbo::config {
namespace {

namespace fs = std::filesystem;

// A memory's key keeps "_" and stops at 40 characters; what it cannot keep
// (another script, the rest of a long name) leaves a digest of the name.
TEST(MemoryRecords, DerivedKeysKeepWhatTellsNamesApart) {
  // Leading underscores are dropped but inner ones stay, and runs such as "--" and "__" are not
  // shortened. The emoji vanishes together with its spare separator and leaves no digest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Token refresh", "token-refresh"},
      {"__init__ values", "init__-values"},
      {"snake_case-Name", "snake_case-name"},
      {"A--B__C", "a--b__c"},
      {"emoji \U0001F389 party", "emoji-party"},
      {"\u0130stanbul", "istanbul"},
      {"memory", "memory"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(derive_memory_key(name), key) << name;
  // Two names without any Latin letter and one of 45 characters. The exact digest is not fixed
  // here, only that it is repeatable, fits in 40 characters and forms a valid key.
  for (const std::string& name : std::vector<std::string>{"\u03a9\u03a9\u03a9", "\u65e5\u672c\u8a9e", std::string(45, 'a')}) {
    const std::string key = derive_memory_key(name);
    EXPECT_EQ(key, derive_memory_key(name)) << name;
    EXPECT_LE(key.size(), 40u) << key;
    EXPECT_TRUE(is_valid_memory_key(key)) << key;
  }
}

using MemoryRecordsCache = trelbo::testing::IdentityTest;

TEST_F(MemoryRecordsCache, ReadCacheForms) {
  const fs::path root = base_ / "repo";
  const fs::path cache = root / ".trelbo" / ".platform" / "memories.json";
  fs::create_directories(root);
  // A missing cache file gives nullopt, not an empty list.
  EXPECT_EQ(read_memories_cache(root), std::nullopt);
  struct Case {
    std::string text;
    std::optional<Json> rows;
  };
  // Valid JSON without a list of memories gives an empty array, while text that does not parse, or
  // is not UTF-8 like the last case, gives nullopt.
  for (const auto& c : std::vector<Case>{
           {R"([{"key": "a"}])", Json::array({{{"key", "a"}}})},
           {R"({"memories": [{"key": "b"}], "etag": "x"})", Json::array({{{"key", "b"}}})},
           {R"({"other": 1})", Json::array()},
           {"42", Json::array()},
           {"not json", std::nullopt},
           {"[1,", std::nullopt},
           {"[\"\xff\"]", std::nullopt},
       }) {
    write_file(cache, c.text);
    EXPECT_EQ(read_memories_cache(root), c.rows) << c.text;
  }
}

}  // namespace
}  // namespace trelbo::config
