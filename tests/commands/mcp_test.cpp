#include "commands/mcp.hpp"

#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using trelbo::commands::install_trelbo_entry;
using trelbo::commands::trelbo_entry;
using trelbo::core::Json;
using trelbo::core::loads;

class McpEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trelbo-mcp-entry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& text) { ASSERT_TRUE(trelbo::core::atomic_write(dir_ / ".mcp.json", text)); }
  std::string text() const { return trelbo::core::read_file(dir_ / ".mcp.json").value_or("<missing>"); }

  fs::path dir_;
};

TEST_F(McpEntryTest, AddsTheBareCommandOnceAndNoCredential) {
  const trelbo::commands::TrelboEntryOptions options{
      .project_id = 12, .api_url = "https://api.example.test", .api_key = "tb_secret_key"};
  EXPECT_TRUE(install_trelbo_entry(dir_, options));
  EXPECT_EQ(text(), "{\n  \"mcpServers\": {\n    \"trelbo\": {\n      \"command\": \"trelbo\",\n      \"args\": [\n"
                    "        \"mcp\",\n        \"serve\"\n      ]\n    }\n  }\n}\n");
  EXPECT_EQ(text().find("tb_secret_key"), std::string::npos);
  const std::string first = text();
  EXPECT_FALSE(install_trelbo_entry(dir_, options));
  EXPECT_EQ(text(), first);
}

TEST_F(McpEntryTest, KeepsOtherServersAndMembers) {
  put(R"({"mcpServers": {"docs": {"command": "docs-server", "args": ["--stdio"]}}, "note": "caf\u00e9"})");
  EXPECT_TRUE(install_trelbo_entry(dir_));
  Json document = loads(text());
  EXPECT_EQ(document["note"], "caf\xc3\xa9");
  EXPECT_EQ(document["mcpServers"]["docs"]["command"], "docs-server");
  EXPECT_EQ(document["mcpServers"]["trelbo"], trelbo_entry());
  EXPECT_EQ(document["mcpServers"].begin().key(), "docs");
}

TEST_F(McpEntryTest, AnyServerRunningTrelboCountsAsConfigured) {
  for (const char* existing :
       {R"({"mcpServers": {"trelbo-dev": {"command": "/opt/bin/TRELBO", "args": ["mcp", "serve"]}}})",
        R"({"mcpServers": {"x": {"command": "npx", "args": ["-y", "trelbo", 3]}}})",
        R"({"mcpServers": {"trelbo": {"command": "something-else"}}})"}) {
    SCOPED_TRACE(existing);
    put(existing);
    EXPECT_FALSE(install_trelbo_entry(dir_));
    EXPECT_EQ(text(), existing);
  }
  for (const char* empty : {"", "  \n", R"({})", R"({"mcpServers": null})"}) {
    SCOPED_TRACE(empty);
    put(empty);
    EXPECT_TRUE(install_trelbo_entry(dir_));
    EXPECT_EQ(loads(text())["mcpServers"]["trelbo"], trelbo_entry());
  }
}

TEST_F(McpEntryTest, AFileItCannotReadAsAnObjectIsLeftAlone) {
  for (const char* bad : {"{broken", "[]", R"({"mcpServers": []})", R"({"mcpServers": "trelbo"})"}) {
    SCOPED_TRACE(bad);
    put(bad);
    EXPECT_THROW(install_trelbo_entry(dir_), std::runtime_error);
    EXPECT_EQ(text(), bad);
  }
}

}  // namespace
