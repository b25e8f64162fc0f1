/*
 * Checks the lookup of a project's .mcp.json from folders inside a git repository, using real git
 * in a scratch tree with HOME replaced for the length of each test.
 */
#include "agents/mcp_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace trelbo::agents {
namespace {

namespace fs = std::filesystem;

// A scratch folder with its own HOME, for the git the lookup starts.
class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-mcp-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ / "work";
    fs::create_directories(dir_);
    fs::create_directories(base_ / "home");
    saved_home_ = core::getenv_opt("HOME");
    core::setenv_value("HOME", (base_ / "home").string());
  }
  void TearDown() override {
    // An empty optional means HOME was unset at the start, so it is removed again.
    if (saved_home_) core::setenv_value("HOME", *saved_home_);
    else core::unsetenv_value("HOME");
    fs::remove_all(base_);
  }
  void put(const std::string& text) { put_at(".mcp.json", text); }
  void put_at(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(core::atomic_write(dir_ / relative, text));
  }

  fs::path base_;
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

TEST_F(McpConfigTest, FindsTheProjectFile) {
  ASSERT_TRUE(core::run({"git", "init", "-q", dir_.string()}).ok());
  fs::create_directories(dir_ / "src" / "deep");
  EXPECT_EQ(find_mcp_config(dir_ / "src" / "deep"), std::nullopt);
  put("{}");
  // The file lies two levels above the folder asked about. Both sides are resolved, so a temporary
  // folder reached through a link compares equal.
  EXPECT_EQ(fs::weakly_canonical(*find_mcp_config(dir_ / "src" / "deep")), fs::weakly_canonical(dir_ / ".mcp.json"));
  put_at("src/.mcp.json", "{}");
  // A file in the asked folder wins over the one at the root.
  EXPECT_EQ(find_mcp_config(dir_ / "src"), dir_ / "src" / ".mcp.json");
  EXPECT_EQ(find_mcp_config(dir_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace trelbo::agents
