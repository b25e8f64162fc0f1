#pragma once
// The program's MCP (Model Context Protocol) server: JSON-RPC 2.0 over the stdio
// transport, one JSON message per line on standard input and standard output.
//
// It speaks the lifecycle (initialize, notifications/initialized, ping) and the
// tools feature (tools/list, tools/call). Agent hosts start it as
// `trelbo mcp serve` through their `.mcp.json` entry.
//
// Tools are registered with a description and an input schema; their work is
// done by the services behind them, plugged in as handlers. A tool whose service
// is not part of this build answers a tool error saying so, so the tool list
// (which hosts and the context makeup measure) is the same in every build.
#include "core/json.hpp"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::mcp_server {

using core::Json;

// What a tool call answers: one text, and whether it reports a failure.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// Runs a tool with its arguments (a JSON object, already checked against the
// input schema). An exception becomes a tool error carrying its message.
using ToolHandler = std::function<ToolResult(const Json& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;   // a JSON Schema object: "type", "properties", "required"
  ToolHandler handler;  // empty: the service is not available in this build
};

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The protocol revisions this server speaks, newest first. A client asking for
// one of them gets it; any other request gets the newest.
const std::vector<std::string>& supported_protocol_versions();

class Server {
 public:
  Server(std::string name, std::string version, std::string instructions = {});

  // Adds a tool, or replaces the one of the same name (keeping its place).
  void add_tool(Tool tool);
  // Plugs a service into a registered tool; false when there is no such tool.
  bool set_handler(std::string_view name, ToolHandler handler);
  const std::vector<Tool>& tools() const { return tools_; }
  // The tools/list entries: name, description and inputSchema of each tool.
  Json list_tools() const;

  // One JSON-RPC message (or batch) in; the answer out, or nullopt when none is
  // due (notifications, responses). A batch of more than 100 messages is refused
  // with one Invalid Request error, so no answer grows without bound.
  std::optional<Json> handle(const Json& message);
  // One line of the transport in; the answer line (no line feed) or "" when none.
  std::string handle_line(std::string_view line);

  // Serves the stdio transport on in/out until in ends. Each answer is written as
  // one line and flushed; nothing else is ever written to out. A line of more than
  // 8 MiB gets a parse error, and its bytes are skipped up to its line feed without
  // being held.
  void serve(std::istream& in, std::ostream& out);
  // Runs on the named transport until it closes. Only "stdio" (standard input
  // and output) exists; any other name throws std::invalid_argument.
  void run(std::string_view transport = "stdio");

 private:
  Json call_tool(const Json& params, const Json& id);
  std::optional<Json> handle_one(const Json& message);

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::vector<Tool> tools_;
};

// The text of the tool error a tool gives while its service is missing.
std::string not_available_text(std::string_view tool_name);

// The program's MCP server, created on first use with every tool registered.
Server& mcp();

}  // namespace trelbo::mcp_server
