#include "mcp_server/server.hpp"

#include "core/fs.hpp"
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "support/build_paths.hpp"

namespace {

using trelbo::core::Json;
using trelbo::core::loads;
using namespace trelbo::mcp_server;

Server demo_server() {
  Server server("demo", "1.2.3");
  Json schema = loads(R"({"type":"object","properties":{"word":{"type":"string"},"times":{"type":"integer"},
                          "tags":{"type":"array","items":{"type":"string"}}},"required":["word"]})");
  server.add_tool({"echo", "Says the word back.", schema, [](const Json& args) {
                     std::string text;
                     const int times = args.contains("times") ? args["times"].get<int>() : 1;
                     for (int i = 0; i < times; ++i) text += args["word"].get<std::string>();
                     return ToolResult{text, false};
                   }});
  server.add_tool({"explode", "Fails.", loads(R"({"type":"object","properties":{}})"),
                   [](const Json&) -> ToolResult { throw std::runtime_error("boom"); }});
  server.add_tool({"later", "Not built yet.", loads(R"({"type":"object","properties":{}})"), {}});
  return server;
}

Json answer(Server& server, const std::string& line) {
  const std::string text = server.handle_line(line);
  EXPECT_FALSE(text.empty()) << line;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  return text.empty() ? Json() : loads(text);
}

TEST(McpServer, InitializeNegotiatesTheProtocolRevision) {
  Server server("demo", "1.2.3", "Use it well.");
  Json reply = answer(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",
                                  "capabilities":{},"clientInfo":{"name":"host","version":"9"}}})");
  EXPECT_EQ(reply, loads(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",
                            "capabilities":{"tools":{"listChanged":false}},
                            "serverInfo":{"name":"demo","version":"1.2.3"},"instructions":"Use it well."}})"));
  reply = answer(server, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(reply["id"], "a");
  EXPECT_EQ(reply["result"]["protocolVersion"], supported_protocol_versions().front());
}

TEST(McpServer, ToolsAreListedWithNameDescriptionAndSchema) {
  Server server = demo_server();
  Json reply = answer(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const Json& tools = reply["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Says the word back.");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"word"}));
  EXPECT_EQ(tools[2]["name"], "later");
}

TEST(McpServer, ToolCallsAnswerTextContentAndAnErrorFlag) {
  Server server = demo_server();
  struct Case {
    const char* params;
    const char* text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"echo","arguments":{"word":"ab","times":2}})", "abab", false},
      {R"({"name":"echo","arguments":{"word":"caf\u00e9 \ud83d\ude00"}})", "caf\xc3\xa9 \xf0\x9f\x98\x80", false},
      {R"({"name":"echo","arguments":{"word":"x","unknown":true}})", "x", false},
      {R"({"name":"echo","arguments":{}})", "Invalid arguments for echo: missing required argument 'word'", true},
      {R"({"name":"echo","arguments":{"word":3}})", "Invalid arguments for echo: argument 'word' must be of type string",
       true},
      {R"({"name":"echo","arguments":{"word":"x","tags":["a",1]}})",
       "Invalid arguments for echo: argument 'tags' must be of type array", true},
      {R"({"name":"explode"})", "Error executing explode: boom", true},
      {R"({"name":"later","arguments":null})", "The later tool is not available in this build of trelbo.", true},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Json reply = answer(server, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                    R"(,"method":"tools/call","params":)" + c.params + "}");
    EXPECT_EQ(reply["id"], id++);
    Json expected = Json::object();
    expected["content"] = Json::array({Json::object({{"type", "text"}, {"text", c.text}})});
    expected["isError"] = c.is_error;
    EXPECT_EQ(reply["result"], expected);
  }
}

TEST(McpServer, ProtocolErrorsCarryJsonRpcCodes) {
  Server server = demo_server();
  struct Case {
    const char* line;
    Json id;
    int code;
  };
  const std::vector<Case> cases = {
      {"{not json", nullptr, PARSE_ERROR},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 1, METHOD_NOT_FOUND},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})", 2, INVALID_PARAMS},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})", 3, INVALID_PARAMS},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 4,
       INVALID_PARAMS},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[]})", 5, INVALID_PARAMS},
      {R"({"id":6,"method":"ping"})", 6, INVALID_REQUEST},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, INVALID_REQUEST},
      {R"({"jsonrpc":"2.0","id":7})", 7, INVALID_REQUEST},
      {R"(42)", nullptr, INVALID_REQUEST},
      {R"([])", nullptr, INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Json reply = answer(server, c.line);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_TRUE(reply["error"]["message"].is_string());
  }
}

TEST(McpServer, NotificationsResponsesAndBlankLinesGetNoAnswer) {
  Server server = demo_server();
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"unknown/notification"})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})", "", "   \r"}) {
    EXPECT_EQ(server.handle_line(line), "") << line;
  }
  EXPECT_EQ(answer(server, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r"),
            loads(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

TEST(McpServer, BatchesAnswerEachRequest) {
  Server server = demo_server();
  Json reply = answer(server, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                                  {"jsonrpc":"2.0","method":"notifications/initialized"},
                                  {"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(reply.is_array());
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0]["id"], 1);
  EXPECT_EQ(reply[1]["error"]["code"], METHOD_NOT_FOUND);
}

TEST(McpServer, HandlersCanBePluggedInAndToolsReplaced) {
  Server server = demo_server();
  EXPECT_TRUE(server.set_handler("later", [](const Json&) { return ToolResult{"done", false}; }));
  EXPECT_FALSE(server.set_handler("missing", {}));
  Json reply = answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"later"}})");
  EXPECT_EQ(reply["result"]["content"][0]["text"], "done");
  server.add_tool({"echo", "Replaced.", Json::object({{"type", "object"}}), {}});
  EXPECT_EQ(server.tools().size(), 3u);
  EXPECT_EQ(server.tools()[0].description, "Replaced.");
}

TEST(McpServer, ServeAnswersLineByLineUntilInputEnds) {
  Server server = demo_server();
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
  std::ostringstream out;
  server.serve(in, out);
  EXPECT_EQ(out.str(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_THROW(server.run("sse"), std::invalid_argument);
}

TEST(McpServer, TheProgramsServerRegistersItsTools) {
  std::vector<std::string> names;
  for (const Tool& tool : mcp().tools()) {
    names.push_back(tool.name);
    EXPECT_FALSE(tool.description.empty());
    EXPECT_EQ(tool.input_schema["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sync", "get_project_rules", "get_memories", "get_context", "get_impact"}));
}

// The real program, driven over its standard streams the way an agent host does.
TEST(McpServe, ServesTheProtocolOverStandardStreams) {
  // An empty HOME outside any repository: no memories to serve.
  const std::filesystem::path home = trelbo::core::make_temp_dir("trelbo-mcp-serve-");
  trelbo::core::RunOptions options;
  options.cwd = home;
  options.env["HOME"] = home.string();
  options.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_memories","arguments":{"key":"style"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_impact","arguments":{}}})"
      "\n"
      "{oops\n"
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
      "\n";
  trelbo::core::RunResult result = trelbo::core::run({TRELBO_BINARY, "mcp", "serve"}, options);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  std::vector<Json> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(loads(line));
  ASSERT_EQ(replies.size(), 6u) << result.out;
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "trelbo");
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["version"], TRELBO_VERSION);
  EXPECT_EQ(replies[1]["result"]["tools"].size(), mcp().tools().size());
  EXPECT_EQ(replies[1]["result"]["tools"], mcp().list_tools());
  EXPECT_EQ(replies[2]["id"], 3);
  EXPECT_EQ(replies[2]["result"]["isError"], false);
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"],
            "no memory matching key 'style'\nNo memories found for the current filters.\n"
            "filters: category=\u2014 | tag=\u2014 | source=\u2014\n");
  EXPECT_EQ(replies[3]["result"]["content"][0]["text"],
            "Invalid arguments for get_impact: missing required argument 'files'");
  EXPECT_EQ(replies[4]["error"]["code"], PARSE_ERROR);
  EXPECT_EQ(replies[5], loads(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
  std::filesystem::remove_all(home);
}

TEST(McpServe, ReturnsWhenInputEndsAndTakesNoOptions) {
  trelbo::core::RunResult empty = trelbo::core::run({TRELBO_BINARY, "mcp", "serve"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  trelbo::core::RunResult bad = trelbo::core::run({TRELBO_BINARY, "mcp", "serve", "--port"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("Error: No such option: --port"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
  trelbo::core::RunResult bare = trelbo::core::run({TRELBO_BINARY, "mcp"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_NE(bare.out.find("Usage: trelbo mcp [OPTIONS] COMMAND [ARGS]..."), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("serve"), std::string::npos);
}

}  // namespace
