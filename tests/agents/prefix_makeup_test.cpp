#include "agents/prefix_makeup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hooks/briefing_fixture.hpp"
#include "mcp_server/server.hpp"

namespace trelbo::agents {
namespace {

namespace fs = std::filesystem;
using core::Json;

class Makeup : public testing::BriefingTest {
 protected:
  void SetUp() override {
    BriefingTest::SetUp();
    for (fs::path dir = base_.parent_path();; dir = dir.parent_path()) {
      if (fs::exists(dir / "CLAUDE.md")) GTEST_SKIP() << "a CLAUDE.md above the scratch folder: " << dir;
      if (dir == dir.parent_path()) break;
    }
  }

  Json makeup(long long anchor = 10000) {
    auto record = prefix_makeup(root_, anchor, "claude-code");
    return record ? *record : Json();
  }
  // The row of a kind, or null.
  Json row(const Json& record, const std::string& kind) {
    if (record.is_null()) return nullptr;
    for (const auto& r : record["rows"])
      if (r["kind"] == kind) return r;
    return nullptr;
  }
  fs::path cache_file() const { return home_ / ".trelbo" / "cache" / "mcp-schema.json"; }
  void mcp_json(const Json& servers) { write(".mcp.json", Json({{"mcpServers", servers}}).dump()); }
  void claude_json(const Json& content) { write_at(home_ / ".claude.json", content.dump()); }
  void cache(const Json& content) { write_at(cache_file(), content.dump()); }

  static std::pair<long long, long long> measured() {
    long long tools = 0, chars = 0;
    for (const auto& tool : mcp_server::mcp().tools()) {
      Json entry = {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}};
      chars += static_cast<long long>(core::dumps_default(entry).size());
      ++tools;
    }
    return {tools, chars};
  }
};

TEST(TokenEstimate, FloorDivision) {
  EXPECT_EQ(estimate_tokens_from_chars(0), 0);
  EXPECT_EQ(estimate_tokens_from_chars(3), 0);
  EXPECT_EQ(estimate_tokens_from_chars(7), 1);
  EXPECT_EQ(estimate_tokens_from_chars(8), 2);
}

TEST_F(Makeup, OnlyClaudeCodeWithAnAnchor) {
  EXPECT_EQ(prefix_makeup(root_, 10000, "codex-cli"), std::nullopt);
  EXPECT_EQ(prefix_makeup(root_, std::nullopt, "claude-code"), std::nullopt);
  EXPECT_EQ(prefix_makeup(root_, 0, "claude-code"), std::nullopt);
  EXPECT_EQ(makeup(), Json::parse(R"({"rows": [{"label": "System prompt & instructions", "kind": "base",
      "tokens": 10000, "confidence": "opaque"}]})"));
}

TEST_F(Makeup, InstructionFiles) {
  struct Case {
    std::string text;
    std::optional<long long> tokens;
  };
  for (const Case& c : std::vector<Case>{{"1234567", 1}, {"abc", 0}, {"", std::nullopt}, {"a\r\nb\r\nc\r\n", 1},
                                         {"\xff\xfe\xfd\xfc", 1}}) {
    write("CLAUDE.md", c.text);
    Json r = row(makeup(), "instructions");
    if (c.tokens) {
      EXPECT_EQ(r, Json::parse(R"({"label": "Custom instructions, rules & memory", "kind": "instructions",
          "tokens": )" + std::to_string(*c.tokens) + R"(, "confidence": "approx"})"));
    } else {
      EXPECT_TRUE(r.is_null()) << c.text;
    }
  }
  // The folder, its parent and the user-level file are summed, then estimated once.
  write("CLAUDE.md", std::string(5, 'a'));
  write_at(base_ / "CLAUDE.md", std::string(5, 'b'));
  write_at(home_ / ".claude" / "CLAUDE.md", std::string(6, 'c'));
  EXPECT_EQ(row(makeup(), "instructions")["tokens"], 4);
  // A session inside ~/.claude counts that file once.
  auto record = prefix_makeup(home_ / ".claude", 10000, "claude-code");
  ASSERT_TRUE(record);
  EXPECT_EQ(row(*record, "instructions")["tokens"], 2);  // 6, and 5 from the folder above the home
}

TEST_F(Makeup, SkillMenu) {
  fs::path claude_skills = home_ / ".claude" / "skills";
  struct Case {
    std::string text;
    std::size_t chars;  // 0: not counted
  };
  std::vector<Case> cases = {
      {"---\nname: x\n---\nbody\n", 15},
      {"---\r\nname: x\r\n---\r\nbody\r\n", 15},
      {"\xef\xbb\xbf---\nname: x\n---\n", 0},
      {"no front matter\n", 0},
      {"---\n---\nbody\n", 0},
      {"---\n\n---\nbody\n", 8},
      {"---\nname: x\n----\n", 15},
  };
  for (const Case& c : cases) {
    fs::remove_all(claude_skills);
    write_at(claude_skills / "one" / "SKILL.md", c.text);
    Json r = row(makeup(), "skills");
    if (c.chars == 0) {
      EXPECT_TRUE(r.is_null()) << c.text;
    } else {
      EXPECT_EQ(r, Json::parse(R"({"label": "Skill menu", "kind": "skills", "tokens": )" +
                               std::to_string(c.chars / 4) + R"(, "count": 1, "confidence": "approx"})"))
          << c.text;
    }
  }
  write_at(claude_skills / "review.disabled" / "SKILL.md", "---\nname: x\n---\n");
  write_at(claude_skills / "x.disabled.bak" / "SKILL.md", "---\nname: x\n---\n");
  write_at(claude_skills / "SKILL.md", "---\nname: x\n---\n");
  write_at(claude_skills / "deep" / "inner" / "SKILL.md", "---\nname: x\n---\n");
  write_at(claude_skills / ".hidden" / "SKILL.md", "---\nname: xx\n---\n");
  write_at(home_ / ".trelbo" / "user" / "skills" / "mine" / "SKILL.md", "---\nname: abcdefghijklmnopq\n---\n");
  Json r = row(makeup(), "skills");
  // one (15) + .hidden (16) + the personal skill (31): 62 characters.
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["tokens"], 15);
}

TEST_F(Makeup, BaseRowIsTheRemainder) {
  write("CLAUDE.md", std::string(4800, 'x'));                                      // 1200 tokens
  write_at(home_ / ".claude/skills/s/SKILL.md", "---\n" + std::string(1192, 'y') + "\n---\n");  // 300 tokens
  mcp_json({{"trelbo", {{"command", "trelbo"}, {"args", {"mcp", "serve"}}}}});
  cache({{"version", TRELBO_VERSION}, {"tool_count", 12}, {"schema_chars", 10000}});  // 2500 tokens
  Json record = makeup(10000);
  std::vector<std::string> kinds;
  for (const auto& r : record["rows"]) kinds.push_back(r["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"instructions", "skills", "mcp", "base"}));
  EXPECT_EQ(row(record, "base")["tokens"], 6000);

  EXPECT_EQ(row(makeup(4000), "base")["tokens"], 0);
  EXPECT_TRUE(messages_at(core::LogLevel::debug).empty());
  EXPECT_EQ(row(makeup(3000), "base")["tokens"], 0);
  auto debug = messages_at(core::LogLevel::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0],
            "prefix_makeup: measured rows (4000 tokens) overshoot first_stable_tokens (3000); clamping base to 0");
}

TEST_F(Makeup, WhichServersCountAsTheProgramsOwn) {
  cache({{"version", TRELBO_VERSION}, {"tool_count", 3}, {"schema_chars", 400}});
  struct Case {
    std::string name;
    Json servers;
    bool counts;
  };
  std::vector<Case> cases = {
      {"named trelbo, unrelated command", Json::parse(R"({"trelbo": {"command": "node"}})"), true},
      {"named Trelbo", Json::parse(R"({"Trelbo": {"command": "node", "args": ["server.js"]}})"), false},
      {"word in an argument", Json::parse(R"({"ctx": {"command": "uvx", "args": ["--from", "/opt/TRELBO/bin"]}})"), true},
      {"word only elsewhere", Json::parse(R"({"ctx": {"command": "node", "env": {"X": "trelbo"}, "args": [1, "x"]}})"),
       false},
      {"word in a non-string argument", Json::parse(R"({"ctx": {"command": "node", "args": [{"p": "trelbo"}]}})"), false},
      {"url only, named trelbo", Json::parse(R"({"trelbo": {"url": "http://x"}})"), true},
      {"url only, other name", Json::parse(R"({"remote": {"url": "http://trelbo.example"}})"), false},
      {"entry that is not an object", Json::parse(R"({"trelbo": "trelbo mcp serve"})"), false},
  };
  for (const Case& c : cases) {
    mcp_json(c.servers);
    Json r = row(makeup(), "mcp");
    if (c.counts) {
      EXPECT_EQ(r, Json::parse(R"({"label": "Tool schemas", "kind": "mcp", "tokens": 100, "count": 3,
          "confidence": "exact"})")) << c.name;
    } else {
      EXPECT_TRUE(r.is_null()) << c.name;
    }
  }
}

TEST_F(Makeup, ConfigurationSources) {
  cache({{"version", TRELBO_VERSION}, {"tool_count", 3}, {"schema_chars", 400}});
  // Both files matching still give one row.
  mcp_json({{"trelbo", {{"command", "trelbo"}}}});
  claude_json({{"mcpServers", {{"ctx", {{"command", "trelbo"}}}}}});
  Json record = makeup();
  EXPECT_EQ(record["rows"].size(), 2u);
  // The project file's entry wins a name; an entry that is not an object does not
  // reserve it.
  mcp_json({{"ctx", {{"command", "node"}}}});
  claude_json({{"mcpServers", {{"ctx", {{"command", "trelbo"}}}}}});
  EXPECT_TRUE(row(makeup(), "mcp").is_null());
  mcp_json({{"ctx", 5}});
  EXPECT_FALSE(row(makeup(), "mcp").is_null());

  // The project-scoped servers are found under the resolved folder only.
  fs::remove(root_ / ".mcp.json");
  link("../alias", root_);
  fs::path alias = base_ / "alias";
  Json scoped = Json::parse(R"({"mcpServers": {"trelbo": {"command": "x"}}})");
  claude_json({{"projects", {{alias.string(), scoped}}}});
  ASSERT_TRUE(prefix_makeup(alias, 10000, "claude-code"));
  EXPECT_TRUE(row(*prefix_makeup(alias, 10000, "claude-code"), "mcp").is_null());
  claude_json({{"projects", {{root_.string(), scoped}}}});
  EXPECT_FALSE(row(*prefix_makeup(alias, 10000, "claude-code"), "mcp").is_null());

  // A present, truthy mcpServers that is not an object drops only the MCP row.
  write("CLAUDE.md", "1234567");
  claude_json(Json::parse(R"({"mcpServers": ["trelbo"]})"));
  record = makeup();
  EXPECT_TRUE(row(record, "mcp").is_null());
  EXPECT_FALSE(row(record, "instructions").is_null());
  EXPECT_FALSE(row(record, "base").is_null());
  // Unreadable and malformed files contribute nothing.
  write_at(home_ / ".claude.json", "{not json");
  mcp_json({{"trelbo", {{"command", "trelbo"}}}});
  EXPECT_FALSE(row(makeup(), "mcp").is_null());
}

// The user file is scanned for its two members; what it holds reads as json.loads
// reads it, whichever parser saw the text.
TEST_F(Makeup, TheUserFileReadsAsJsonLoadsReadsIt) {
  cache({{"version", TRELBO_VERSION}, {"tool_count", 3}, {"schema_chars", 400}});
  const std::string root = Json(root_.string()).dump();  // quoted
  std::string escaped_root = root;
  for (std::size_t at = 0; (at = escaped_root.find('/', at)) != std::string::npos; at += 2) escaped_root.insert(at, "\\");
  const std::string trelbo = R"({"mcpServers": {"t": {"command": "trelbo"}}})";
  const std::string other = R"({"mcpServers": {"t": {"command": "node"}}})";
  struct Case {
    const char* name;
    std::string text;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"a later duplicate wins", R"({"mcpServers": {"t": {"command": "node"}}, "mcpServers": {"t": {"command": "trelbo"}}})",
       true},
      {"an earlier one loses", R"({"mcpServers": {"t": {"command": "trelbo"}}, "mcpServers": {}})", false},
      {"this folder's entry", R"({"projects": {"/elsewhere": )" + trelbo + ", " + root + ": " + trelbo + "}}", true},
      {"another folder's entry", R"({"projects": {"/elsewhere": )" + trelbo + ", " + root + ": " + other + "}}", false},
      {"a repeated folder entry", R"({"projects": {)" + root + ": " + trelbo + ", " + root + ": " + other + "}}", false},
      {"an escaped folder key", R"({"projects": {)" + escaped_root + ": " + trelbo + "}}", true},
      {"projects that are no map", R"({"projects": [1], "mcpServers": {"t": {"command": "trelbo"}}})", true},
      {"undecodable bytes elsewhere", "{\"history\": \"caf\xff\", \"mcpServers\": {\"t\": {\"command\": \"trelbo\"}}}",
       true},
      {"NaN elsewhere", R"({"n": NaN, "mcpServers": {"t": {"command": "trelbo"}}})", true},
      {"text after the object", R"({"mcpServers": {"t": {"command": "trelbo"}}} x)", false},
  };
  for (const Case& c : cases) {
    write_at(home_ / ".claude.json", c.text);
    EXPECT_EQ(!row(makeup(), "mcp").is_null(), c.configured) << c.name;
  }
}

TEST_F(Makeup, ProjectFileAtTheWorkingTreeRoot) {
  cache({{"version", TRELBO_VERSION}, {"tool_count", 3}, {"schema_chars", 400}});
  core::RunOptions options;
  options.cwd = root_;
  ASSERT_TRUE(core::run({"git", "init", "-q"}, options).ok());
  mcp_json({{"trelbo", {{"command", "trelbo"}}}});
  fs::path sub = mkdir("src/deep");
  auto record = prefix_makeup(sub, 10000, "claude-code");
  ASSERT_TRUE(record);
  EXPECT_FALSE(row(*record, "mcp").is_null());
}

TEST_F(Makeup, SchemaSizeCache) {
  // Nothing configured: the cache is never created.
  mcp_json({{"other", {{"command", "node"}}}});
  makeup();
  EXPECT_FALSE(fs::exists(cache_file()));

  mcp_json({{"trelbo", {{"command", "trelbo"}, {"args", {"mcp", "serve"}}}}});
  auto [tools, chars] = measured();
  ASSERT_GT(tools, 0);
  Json expected_row = {{"label", "Tool schemas"}, {"kind", "mcp"}, {"tokens", chars / 4}, {"count", tools},
                       {"confidence", "exact"}};
  std::string expected_cache = std::string(R"({"version": ")") + TRELBO_VERSION + R"(", "tool_count": )" +
                               std::to_string(tools) + R"(, "schema_chars": )" + std::to_string(chars) + "}";
  EXPECT_EQ(row(makeup(), "mcp"), expected_row);
  EXPECT_EQ(read_at(cache_file()), expected_cache);

  // A cache of this version is believed; another version, or a damaged one, is measured again.
  cache({{"version", TRELBO_VERSION}, {"tool_count", "7"}, {"schema_chars", 80.9}});
  EXPECT_EQ(row(makeup(), "mcp")["count"], 7);
  EXPECT_EQ(row(makeup(), "mcp")["tokens"], 20);
  for (const Json& stale : {Json{{"version", "0.0.1"}, {"tool_count", 7}, {"schema_chars", 80}},
                            Json{{"version", TRELBO_VERSION}, {"tool_count", "seven"}, {"schema_chars", 80}},
                            Json{{"tool_count", 7}, {"schema_chars", 80}}, Json::array()}) {
    cache(stale);
    EXPECT_EQ(row(makeup(), "mcp"), expected_row) << stale.dump();
    EXPECT_EQ(read_at(cache_file()), expected_cache) << stale.dump();
  }
  write_at(cache_file(), "{torn");
  EXPECT_EQ(row(makeup(), "mcp"), expected_row);
}

}  // namespace
}  // namespace trelbo::agents
