#include "commands/state_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

class StateMcp : public trelbo::testing::ProgramTest {
 protected:
  void cache(const std::string& name, const std::string& text) {
    ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / name, text));
  }
  // The answers to get_impact calls with these file lists, made through the
  // program's MCP server the way an agent host calls it.
  std::vector<Json> ask(const std::vector<Json>& file_lists) {
    std::string requests =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    for (std::size_t i = 0; i < file_lists.size(); ++i) {
      const Json call = {{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                         {"params", {{"name", "get_impact"}, {"arguments", {{"files", file_lists[i]}}}}}};
      requests += call.dump() + "\n";
    }
    const core::RunResult run = trelbo({"mcp", "serve"}, requests);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Json> answers;
    const std::vector<std::string> lines = core::py_splitlines(run.out);
    for (std::size_t i = 1; i < lines.size(); ++i) answers.push_back(Json::parse(lines[i])["result"]);
    EXPECT_EQ(answers.size(), file_lists.size()) << run.out;
    return answers;
  }
};

TEST_F(StateMcp, GetImpactAnswersElementsRulesAndUnmappedFiles) {
  const std::vector<Json> before = ask({Json::array({"src/a.py"})});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["isError"], false);
  EXPECT_EQ(Json::parse(before[0]["content"][0]["text"].get<std::string>())["has_map"], false);

  cache("trelbomap.yaml", "architecture.api: [src/a.py, 'src/caf\xc3\xa9.py']\narchitecture.ci: [.github/]\n");
  cache("trelborules.yaml", "checks:\n  py: {description: Python style, applicable_files: ['*.py']}\n");
  const std::vector<Json> answers =
      ask({Json::array({(repo_ / "src" / "a.py").string(), "src/caf\xc3\xa9.py", ".github/workflows/ci.yml", "README.md"}),
           Json::array()});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["isError"], false);
  const std::string text = answers[0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos) << "paths are written as they are: " << text;
  EXPECT_EQ(Json::parse(text), Json::parse(R"({
      "affected_elements":{"architecture.api":["src/a.py","src/caf\u00e9.py"],
                           "architecture.ci":[".github/workflows/ci.yml"]},
      "applicable_rules":{"py":{"slug":"py","type":"check","label":"Python style"}},
      "unmapped_files":["README.md"],"has_map":true})"));
  EXPECT_EQ(Json::parse(answers[1]["content"][0]["text"].get<std::string>())["has_map"], false);
}

TEST_F(StateMcp, GetImpactOutsideARepositoryIsAToolError) {
  const fs::path outside = base_ / "plain";
  fs::create_directories(outside);
  core::RunOptions run = options();
  run.cwd = outside;
  run.input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_impact","arguments":{"files":["a.py"]}}})"
      "\n";
  const core::RunResult result = core::run({TRELBO_BINARY, "mcp", "serve"}, run);
  const Json answer = Json::parse(result.out)["result"];
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["content"][0]["text"], "not inside a git repository");
}

}  // namespace
}  // namespace trelbo::commands
