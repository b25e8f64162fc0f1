#include "config/memory_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/identity_fixture.hpp"

namespace trelbo::config {
namespace {

namespace fs = std::filesystem;

// Expected values from Python: re.sub(r"[^a-z0-9_-]+", "-", t.strip().lower()).strip("-_"),
// "memory" when empty, then [:40].strip("-_").
TEST(MemoryRecords, SlugifyMemoryKey) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Token refresh", "token-refresh"},
      {"  Ünïcode Straße  ", "n-code-stra-e"},
      {"__init__ values", "init__-values"},
      {std::string(45, 'a') + "-b", std::string(40, 'a')},
      {std::string(39, 'x') + "_y", std::string(39, 'x')},
      {"---", "memory"},
      {"İstanbul", "i-stanbul"},
      {"snake_case-Name", "snake_case-name"},
      {"日本語", "memory"},
      {"", "memory"},
      {"emoji 🎉 party", "emoji-party"},
      {"A--B__C", "a--b__c"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify_memory_key(text), slug) << text;
}

TEST(MemoryRecords, DerivedKeysFallBackToTheTextNotToOneSharedKey) {
  EXPECT_EQ(derive_memory_key("Token refresh", "any text"), "token-refresh");
  EXPECT_EQ(derive_memory_key("memory", "any text"), "memory");
  for (const char* name : {"\u03a9\u03a9\u03a9", "\u65e5\u672c\u8a9e", "---", ""}) {
    const std::string first = derive_memory_key(name, "first text");
    EXPECT_TRUE(first.starts_with("memory-")) << name << " " << first;
    EXPECT_NE(first, derive_memory_key(name, "second text")) << name;
    EXPECT_EQ(first, derive_memory_key(name, "first text")) << name;
    EXPECT_LE(first.size(), 40u);
  }
}

using MemoryRecordsCache = trelbo::testing::IdentityTest;

TEST_F(MemoryRecordsCache, ReadCacheForms) {
  const fs::path root = base_ / "repo";
  const fs::path cache = root / ".trelbo" / ".platform" / "memories.json";
  fs::create_directories(root);
  EXPECT_EQ(read_memories_cache(root), std::nullopt);
  struct Case {
    std::string text;
    std::optional<Json> rows;
  };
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
