#include "mcp_server/cache.hpp"

#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using trelbo::mcp_server::load_cache;

TEST(McpCache, LoadsTheThreeDocumentsOrNullForEachMissingOne) {
  const fs::path root = fs::temp_directory_path() / ("trelbo-mcp-cache-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dir = root / ".trelbo" / ".platform";

  auto none = load_cache(root);
  EXPECT_TRUE(none.state.is_null());
  EXPECT_TRUE(none.map.is_null());
  EXPECT_TRUE(none.rules.is_null());

  ASSERT_TRUE(trelbo::core::atomic_write(dir / "trelbomap.yaml", "architecture.api:\n  - file: src/api.py\n"));
  ASSERT_TRUE(trelbo::core::atomic_write(dir / "trelborules.yaml", "- not\n- a mapping\n"));
  ASSERT_TRUE(trelbo::core::atomic_write(dir / "trelbostate.yaml", "key: [unclosed\n"));
  auto some = load_cache(root);
  EXPECT_TRUE(some.state.is_null());
  EXPECT_EQ(some.map["architecture.api"][0]["file"], "src/api.py");
  EXPECT_TRUE(some.rules.is_null());
  fs::remove_all(root);
}

}  // namespace
