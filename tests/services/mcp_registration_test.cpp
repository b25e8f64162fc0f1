/*
 * Exercises how a trelbo server entry is put into, and taken out of, the MCP configuration files
 * of a workspace. The tests run in a scratch directory, where they write a starting file, call an
 * install or remove function, and compare the bytes or the parsed JSON left on disk. The first
 * fixture deals with .mcp.json alone; the second builds on it with a redirected HOME and helpers
 * for files at other relative paths. Two promises recur: repeating an install changes nothing, and
 * a file that cannot be understood keeps its bytes.
 */
#include "services/mcp_registration.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include <vector>

namespace {

namespace fs = std::filesystem;
using trelbo::services::install_trelbo_entry;
using trelbo::services::trelbo_entry;
using trelbo::core::Json;
using trelbo::core::loads;

class McpEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id together with the test name keeps test processes that run at the same time
    // out of each other's directories.
    dir_ = fs::temp_directory_path() / ("trelbo-mcp-entry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left files under a process id that is now in use again. A
    // leftover .mcp.json would turn the first install into a no-op.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed ASSERT in a helper returns from the helper and not from the test, so the test carries
  // on but is still marked as failed.
  void put(const std::string& text) { ASSERT_TRUE(trelbo::core::atomic_write(dir_ / ".mcp.json", text)); }
  // A missing file reads as a marker text, so a comparison fails with a readable difference
  // instead of dereferencing an empty optional.
  std::string text() const { return trelbo::core::read_file(dir_ / ".mcp.json").value_or("<missing>"); }

  fs::path dir_;
};

// The return value says whether the file was changed: true for the first install, false for the
// repeat, which must leave the same bytes. A key is passed in on purpose, so that the search for
// it in the written text means something.
TEST_F(McpEntryTest, AddsTheBareCommandOnceAndNoCredential) {
  const trelbo::services::TrelboEntryOptions options{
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
  // The raw string puts the six characters of the JSON escape into the file. After parsing, the
  // value compares equal to the two UTF-8 bytes c3 a9.
  put(R"({"mcpServers": {"docs": {"command": "docs-server", "args": ["--stdio"]}}, "note": "caf\u00e9"})");
  EXPECT_TRUE(install_trelbo_entry(dir_));
  Json document = loads(text());
  EXPECT_EQ(document["note"], "caf\xc3\xa9");
  EXPECT_EQ(document["mcpServers"]["docs"]["command"], "docs-server");
  EXPECT_EQ(document["mcpServers"]["trelbo"], trelbo_entry());
  // The server that was there first stays first; the new entry goes behind it.
  EXPECT_EQ(document["mcpServers"].begin().key(), "docs");
}

// An entry counts as configured in three ways: its command is a path whose last part is trelbo in
// either case, one of its arguments is trelbo, or its name is trelbo whatever it runs. The number
// 3 among the arguments must be passed over without an error.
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
  // Empty text, blank text, an empty object and a null mcpServers all mean that nothing is
  // configured yet, so the entry is added and no parse error is raised.
  for (const char* empty : {"", "  \n", R"({})", R"({"mcpServers": null})"}) {
    SCOPED_TRACE(empty);
    put(empty);
    EXPECT_TRUE(install_trelbo_entry(dir_));
    EXPECT_EQ(loads(text())["mcpServers"]["trelbo"], trelbo_entry());
  }
}

// Broken JSON, a top-level array, and an mcpServers that is an array or a string all raise an
// error. Writing an entry in these cases would throw away whatever the user had there.
TEST_F(McpEntryTest, AFileItCannotReadAsAnObjectIsLeftAlone) {
  for (const char* bad : {"{broken", "[]", R"({"mcpServers": []})", R"({"mcpServers": "trelbo"})"}) {
    SCOPED_TRACE(bad);
    put(bad);
    EXPECT_THROW(install_trelbo_entry(dir_), std::runtime_error);
    EXPECT_EQ(text(), bad);
  }
}

}  // namespace

// --- Registration in each agent's workspace file ------------------------------------------

namespace {

using trelbo::services::install_mcp_for_agent;
using trelbo::services::install_mcp_for_agents;
using trelbo::services::McpConfigError;
using trelbo::services::mcp_config_for;
using trelbo::services::remove_mcp_for_agents;

class McpAgentsTest : public McpEntryTest {
 protected:
  // The base SetUp has to run first, because home_ is derived from dir_. The home folder sits
  // beside the workspace and not in it, since one test expects the workspace to be empty.
  void SetUp() override {
    McpEntryTest::SetUp();
    home_ = dir_.string() + "-home";
    fs::create_directories(home_);
    saved_home_ = trelbo::core::getenv_opt("HOME");
    trelbo::core::setenv_value("HOME", home_.string());
  }
  void TearDown() override {
    if (saved_home_) trelbo::core::setenv_value("HOME", *saved_home_);
    fs::remove_all(home_);
    McpEntryTest::TearDown();
  }
  // Callers pass paths such as .gemini/settings.json without making the folder first, so the write
  // has to create it.
  void put_at(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(trelbo::core::atomic_write(dir_ / relative, text));
  }
  std::string at(const std::string& relative) const {
    return trelbo::core::read_file(dir_ / relative).value_or("<missing>");
  }
  fs::path home_;
  std::optional<std::string> saved_home_;
};

// Nine names but seven files: aider and windsurf have no workspace file, and a bulk install passes
// over them without an error.
const std::vector<std::string> kAllAgents = {"claude-code", "codex", "cursor", "gemini", "opencode",
                                             "copilot",     "devin", "aider",  "windsurf"};

TEST_F(McpAgentsTest, EachAgentGetsItsOwnFileAndShape) {
  install_mcp_for_agents(dir_, kAllAgents);
  EXPECT_EQ(loads(at(".mcp.json"))["mcpServers"]["trelbo"], trelbo_entry());
  EXPECT_EQ(loads(at(".cursor/mcp.json"))["mcpServers"]["trelbo"], trelbo_entry());
  EXPECT_EQ(loads(at(".gemini/settings.json"))["mcpServers"]["trelbo"], trelbo_entry());
  EXPECT_EQ(loads(at(".devin/config.json")), loads(R"({"mcpServers": {"trelbo": {"command": "trelbo", "args": ["mcp", "serve"]}}})"));
  EXPECT_EQ(loads(at(".vscode/mcp.json")),
            loads(R"({"servers": {"trelbo": {"type": "stdio", "command": "trelbo", "args": ["mcp", "serve"]}}})"));
  EXPECT_EQ(loads(at("opencode.json")),
            loads(R"({"mcp": {"trelbo": {"type": "local", "command": ["trelbo", "mcp", "serve"], "enabled": true}}})"));
  EXPECT_EQ(at(".codex/config.toml"), "[mcp_servers.trelbo]\ncommand = \"trelbo\"\nargs = [\"mcp\", \"serve\"]\n");
  // codex-cli is accepted as another name for codex and leads to the same file. An agent without a
  // workspace file gives nullopt.
  EXPECT_EQ(mcp_config_for("codex-cli", dir_), dir_ / ".codex" / "config.toml");
  EXPECT_EQ(mcp_config_for("aider", dir_), std::nullopt);
  EXPECT_EQ(mcp_config_for("windsurf", dir_), std::nullopt);

  std::vector<std::string> before;
  for (const char* file : {".mcp.json", ".cursor/mcp.json", ".gemini/settings.json", ".vscode/mcp.json",
                           "opencode.json", ".codex/config.toml", ".devin/config.json"})
    before.push_back(at(file));
  // The second round, and the single install under the alias claude, must find every entry in
  // place and leave the files alone. The loop below compares by position, so both file lists have
  // to keep the same order.
  install_mcp_for_agents(dir_, kAllAgents);
  install_mcp_for_agent("claude", dir_);
  std::size_t i = 0;
  for (const char* file : {".mcp.json", ".cursor/mcp.json", ".gemini/settings.json", ".vscode/mcp.json",
                           "opencode.json", ".codex/config.toml", ".devin/config.json"})
    EXPECT_EQ(at(file), before[i++]) << file;

  // For removal nullopt covers all agents, whereas an install with nullopt adds nothing. Files
  // that held just the trelbo entry go away, and so do the folders that were made for them.
  remove_mcp_for_agents(dir_, std::nullopt);
  for (const char* path : {".mcp.json", ".cursor", ".gemini", ".vscode", "opencode.json", ".codex", ".devin"})
    EXPECT_FALSE(fs::exists(dir_ / path)) << path;
}

// The inputs use four-space indents, a JSON escape and a line comment, all of which parsing and
// dumping again would lose. Install and remove therefore have to edit the text in place for the
// final comparison to hold.
TEST_F(McpAgentsTest, TheUsersFilesComeBackByteForByte) {
  const std::string mcp = "{\n    \"mcpServers\": {\n        \"docs\": { \"command\": \"docs-server\" }\n    },\n"
                          "    \"note\": \"caf\\u00e9\"\n}\n";
  const std::string gemini = "{\n  // my settings\n  \"theme\": \"dark\"\n}\n";
  const std::string codex = "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n";
  const std::string opencode = "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n";
  put(mcp);
  put_at(".gemini/settings.json", gemini);
  put_at(".codex/config.toml", codex);
  put_at("opencode.jsonc", opencode);
  install_mcp_for_agents(dir_, kAllAgents);
  EXPECT_NE(text().find("\"caf\\u00e9\""), std::string::npos);
  EXPECT_EQ(loads(text())["mcpServers"]["docs"]["command"], "docs-server");
  EXPECT_NE(at(".gemini/settings.json").find("// my settings"), std::string::npos);
  EXPECT_EQ(at(".codex/config.toml"), codex + "\n[mcp_servers.trelbo]\ncommand = \"trelbo\"\nargs = [\"mcp\", \"serve\"]\n");
  // An existing opencode.jsonc is used as it is; a second file named opencode.json must not appear
  // next to it.
  EXPECT_FALSE(fs::exists(dir_ / "opencode.json"));
  EXPECT_NE(at("opencode.jsonc").find("\"trelbo\""), std::string::npos);

  remove_mcp_for_agents(dir_, kAllAgents);
  EXPECT_EQ(text(), mcp);
  EXPECT_EQ(at(".gemini/settings.json"), gemini);
  EXPECT_EQ(at(".codex/config.toml"), codex);
  EXPECT_EQ(at("opencode.jsonc"), opencode);
}

TEST_F(McpAgentsTest, CodexTablesTrelboDidNotWriteStay) {
  // Already configured by hand, in either TOML spelling: nothing is added.
  for (const char* existing : {"[mcp_servers]\ntrelbo = { command = \"/opt/trelbo\" }\n",
                               "mcp_servers.trelbo.command = \"trelbo\"\n",
                               "[mcp_servers.\"trelbo\"]\ncommand = \"x\"\n"}) {
    SCOPED_TRACE(existing);
    put_at(".codex/config.toml", existing);
    install_mcp_for_agent("codex-cli", dir_);
    EXPECT_EQ(at(".codex/config.toml"), existing);
  }
  // The table goes with its sub-tables; what surrounds it stays.
  const std::string text = "a = 1\n\n[mcp_servers.trelbo]\ncommand = \"trelbo\"\n\n[mcp_servers.trelbo.env]\nX = \"1\"\n\n"
                           "[profiles.fast]\nmodel = \"o4\"\n";
  put_at(".codex/config.toml", text);
  remove_mcp_for_agents(dir_, std::vector<std::string>{"codex"});
  EXPECT_EQ(at(".codex/config.toml"), "a = 1\n\n[profiles.fast]\nmodel = \"o4\"\n");
}

// Removal goes by the server's name alone. An entry such as trelbo-dev is enough for an install to
// add nothing, yet it is not removed, because the user may have written it.
TEST_F(McpAgentsTest, OnlyTheServerNamedTrelboIsRemoved) {
  put(R"({"mcpServers": {"trelbo-dev": {"command": "trelbo"}, "trelbo": {"command": "trelbo"}}})");
  // Even an empty agent list cleans .mcp.json.
  remove_mcp_for_agents(dir_, std::vector<std::string>{});
  EXPECT_EQ(text(), R"({"mcpServers": {"trelbo-dev": {"command": "trelbo"}}})");
  remove_mcp_for_agents(dir_, std::vector<std::string>{});
  EXPECT_EQ(text(), R"({"mcpServers": {"trelbo-dev": {"command": "trelbo"}}})");
}

TEST_F(McpAgentsTest, AgentsWithoutAWorkspaceFileAndBadFiles) {
  EXPECT_THROW(install_mcp_for_agent("aider", dir_), McpConfigError);
  EXPECT_THROW(install_mcp_for_agent("nobody", dir_), McpConfigError);
  install_mcp_for_agents(dir_, std::nullopt);
  install_mcp_for_agents(dir_, std::vector<std::string>{"aider", "windsurf"});
  EXPECT_TRUE(fs::is_empty(dir_));

  // Cursor's file cannot be parsed while the other agent has no file yet. The error must name the
  // bad file, but it is raised after the remaining agents were served, and removal follows the
  // same rule.
  put_at(".cursor/mcp.json", "{\"mcpServers\": [}");
  try {
    install_mcp_for_agents(dir_, std::vector<std::string>{"cursor", "gemini-cli"});
    ADD_FAILURE() << "expected McpConfigError";
  } catch (const McpConfigError& error) {
    EXPECT_NE(std::string(error.what()).find(".cursor/mcp.json"), std::string::npos) << error.what();
  }
  EXPECT_EQ(at(".cursor/mcp.json"), "{\"mcpServers\": [}");
  EXPECT_TRUE(fs::exists(dir_ / ".gemini" / "settings.json"));  // the other agent still got its entry
  EXPECT_THROW(remove_mcp_for_agents(dir_, std::nullopt), McpConfigError);
  EXPECT_FALSE(fs::exists(dir_ / ".gemini" / "settings.json"));
}

TEST_F(McpAgentsTest, LinksOutOfTheWorkspaceAreRefused) {
  // This folder lies outside dir_, so TearDown does not reach it and the test deletes it itself.
  fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
  fs::create_directories(outside);
  // With the whole .cursor folder being a link, a plain write to .cursor/mcp.json would land in
  // the outside folder. That folder must still be empty after the refusal.
  fs::create_symlink(outside, dir_ / ".cursor");
  EXPECT_THROW(install_mcp_for_agent("cursor", dir_), McpConfigError);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

}  // namespace
