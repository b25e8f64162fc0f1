#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include "support/build_paths.hpp"
#include "support/test_tree.hpp"

namespace {

namespace fs = std::filesystem;
using trelbo::core::RunOptions;
using trelbo::core::RunResult;

// The real program in a temporary repository, with a temporary home.
class McpInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("trelbo-mcp-install-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    ASSERT_TRUE(trelbo::core::run({"git", "init", "-q", repo_.string()}, base_options()).ok());
  }
  void TearDown() override { trelbo::support::remove_test_tree(base_); }

  RunOptions base_options() const {
    RunOptions options;
    options.env["HOME"] = (base_ / "home").string();
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
    options.env["TRELBO_API_KEY"] = "tb_live_secret";
    options.env["TRELBO_API_URL"] = std::nullopt;
    options.env["NO_COLOR"] = "1";
    return options;
  }

  RunResult install(const fs::path& cwd) {
    RunOptions options = base_options();
    options.cwd = cwd;
    return trelbo::core::run({TRELBO_BINARY, "mcp", "install"}, options);
  }

  std::string mcp_json() const { return trelbo::core::read_file(repo_ / ".mcp.json").value_or("<missing>"); }

  fs::path base_;
  fs::path repo_;
};

TEST_F(McpInstallTest, InstallsOnceThenWarns) {
  ASSERT_TRUE(trelbo::core::atomic_write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: 12\n"));
  RunResult first = install(repo_);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "  \u2713 trelbo MCP server installed in .mcp.json\n");
  EXPECT_EQ(first.err, "");
  const trelbo::core::Json document = trelbo::core::loads(mcp_json());
  EXPECT_EQ(document["mcpServers"]["trelbo"], trelbo::core::loads(R"({"command":"trelbo","args":["mcp","serve"]})"));
  EXPECT_EQ(mcp_json().find("tb_live_secret"), std::string::npos);

  // From a subdirectory too: the entry goes to the repository root.
  fs::create_directories(repo_ / "src");
  RunResult second = install(repo_ / "src");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "  \u26a0 trelbo MCP server already configured in .mcp.json\n");
  EXPECT_FALSE(fs::exists(repo_ / "src" / ".mcp.json"));
}

TEST_F(McpInstallTest, WorksWithoutLocalConfiguration) {
  RunResult result = install(repo_);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(mcp_json().find("\"trelbo\""), std::string::npos);
}

TEST_F(McpInstallTest, FailuresPrintNeitherLine) {
  ASSERT_TRUE(trelbo::core::atomic_write(repo_ / ".mcp.json", "{broken"));
  RunResult broken = install(repo_);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("is not a JSON object"), std::string::npos) << broken.err;
  EXPECT_EQ(mcp_json(), "{broken");

  RunResult outside = install(base_ / "home");
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.out, "");
  EXPECT_NE(outside.err.find("Not inside a git repository"), std::string::npos) << outside.err;
}

TEST_F(McpInstallTest, TakesNoOptions) {
  RunOptions options = base_options();
  options.cwd = repo_;
  RunResult result = trelbo::core::run({TRELBO_BINARY, "mcp", "install", "--force"}, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("Error: No such option: --force"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
  RunResult help = trelbo::core::run({TRELBO_BINARY, "mcp", "install", "--help"}, options);
  EXPECT_NE(help.out.find("  Equivalent to 'trelbo setup mcp'. Kept for backward compatibility.\n"), std::string::npos)
      << help.out;
}

}  // namespace
