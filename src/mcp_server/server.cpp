#include "mcp_server/server.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace trelbo::mcp_server {
namespace {

// One message line may hold this much; a longer one is answered with a parse error
// and read past without being kept, so a client cannot fill the memory.
constexpr std::size_t kMaxLineBytes = 8u * 1024u * 1024u;
// A batch may hold this many messages; each answer can be large (a tool list), so
// a larger batch is refused as a whole rather than answered in full.
constexpr std::size_t kMaxBatchMessages = 100;

enum class LineRead { line, too_long, end };

// The next line of in without its line feed. A line over the cap is consumed to its
// line feed (or the end of input) but not kept.
LineRead read_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  bool read_any = false;
  bool too_long = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!read_any) return LineRead::end;
      break;
    }
    read_any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() >= kMaxLineBytes) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::too_long : LineRead::line;
}

Json make_error(const Json& id, int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

Json make_result(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

// Takes the result's text over: an answer can run to a few hundred kilobytes.
Json tool_answer(ToolResult result) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(result.text);
  Json out = Json::object();
  out["content"] = Json::array();
  out["content"].push_back(std::move(content));
  out["isError"] = result.is_error;
  return out;
}

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

bool fits(const Json& value, const Json& schema) {
  const Json* type = core::find(schema, "type");
  if (!type || !type->is_string()) return true;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "string") return value.is_string();
  if (name == "integer") return value.is_number_integer();
  if (name == "number") return value.is_number();
  if (name == "boolean") return value.is_boolean();
  if (name == "object") return value.is_object();
  if (name == "array") {
    if (!value.is_array()) return false;
    const Json* items = core::find(schema, "items");
    if (!items) return true;
    return std::all_of(value.begin(), value.end(), [items](const Json& item) { return fits(item, *items); });
  }
  return true;
}

// The problem with the arguments, or "" when they fit the tool's schema.
std::string check_arguments(const Json& arguments, const Json& schema) {
  if (const Json* required = core::find(schema, "required"); required && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string() && !arguments.contains(name.get_ref<const std::string&>())) {
        return "missing required argument '" + name.get<std::string>() + "'";
      }
    }
  }
  if (const Json* properties = core::find(schema, "properties"); properties && properties->is_object()) {
    for (const auto& [name, property] : properties->items()) {
      const Json* value = core::find(arguments, name);
      if (value && !fits(*value, property)) {
        return "argument '" + name + "' must be of type " + core::get_string(property, "type");
      }
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::string not_available_text(std::string_view tool_name) {
  return "The " + std::string(tool_name) + " tool is not available in this build of trelbo.";
}

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)), version_(std::move(version)), instructions_(std::move(instructions)) {}

void Server::add_tool(Tool tool) {
  for (Tool& existing : tools_) {
    if (existing.name == tool.name) {
      existing = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

bool Server::set_handler(std::string_view name, ToolHandler handler) {
  for (Tool& tool : tools_) {
    if (tool.name == name) {
      tool.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

Json Server::list_tools() const {
  Json out = Json::array();
  for (const Tool& tool : tools_) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    out.push_back(std::move(entry));
  }
  return out;
}

Json Server::call_tool(const Json& params, const Json& id) {
  const Json* name = core::find(params, "name");
  if (!name || !name->is_string()) return make_error(id, INVALID_PARAMS, "Invalid params: the tool name is missing");
  const std::string& tool_name = name->get_ref<const std::string&>();
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool_name; });
  if (tool == tools_.end()) return make_error(id, INVALID_PARAMS, "Unknown tool: " + tool_name);
  Json arguments = Json::object();
  if (const Json* given = core::find(params, "arguments"); given && !given->is_null()) {
    if (!given->is_object()) return make_error(id, INVALID_PARAMS, "Invalid params: arguments must be an object");
    arguments = *given;
  }
  if (std::string problem = check_arguments(arguments, tool->input_schema); !problem.empty()) {
    return make_result(id, tool_answer({"Invalid arguments for " + tool_name + ": " + problem, true}));
  }
  if (!tool->handler) return make_result(id, tool_answer({not_available_text(tool_name), true}));
  ToolResult result;
  try {
    result = tool->handler(arguments);
  } catch (const std::exception& e) {
    result = {"Error executing " + tool_name + ": " + e.what(), true};
  } catch (...) {
    result = {"Error executing " + tool_name, true};
  }
  return make_result(id, tool_answer(std::move(result)));
}

std::optional<Json> Server::handle_one(const Json& message) {
  if (!message.is_object()) return make_error(nullptr, INVALID_REQUEST, "Invalid Request");
  const Json* method = core::find(message, "method");
  const Json* id = core::find(message, "id");
  if (!method) {
    // A response to a request of ours (we send none) or garbage.
    if (id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return make_error(id && is_valid_id(*id) ? *id : Json(nullptr), INVALID_REQUEST, "Invalid Request");
  }
  if (core::get_string(message, "jsonrpc") != "2.0" || !method->is_string() || (id && !is_valid_id(*id))) {
    if (!id) return std::nullopt;
    return make_error(is_valid_id(*id) ? *id : Json(nullptr), INVALID_REQUEST, "Invalid Request");
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (!id) return std::nullopt;  // notifications: initialized, cancelled, progress ...

  Json params = Json::object();
  if (const Json* given = core::find(message, "params"); given && !given->is_null()) {
    if (!given->is_object()) return make_error(*id, INVALID_PARAMS, "Invalid params");
    params = *given;
  }
  if (name == "initialize") {
    const std::vector<std::string>& versions = supported_protocol_versions();
    std::string version = versions.front();
    const std::string asked = core::get_string(params, "protocolVersion");
    if (std::find(versions.begin(), versions.end(), asked) != versions.end()) version = asked;
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json::object({{"tools", Json::object({{"listChanged", false}})}});
    result["serverInfo"] = Json::object({{"name", name_}, {"version", version_}});
    if (!instructions_.empty()) result["instructions"] = instructions_;
    return make_result(*id, std::move(result));
  }
  if (name == "ping") return make_result(*id, Json::object());
  if (name == "tools/list") return make_result(*id, Json::object({{"tools", list_tools()}}));
  if (name == "tools/call") return call_tool(params, *id);
  return make_error(*id, METHOD_NOT_FOUND, "Method not found: " + name);
}

std::optional<Json> Server::handle(const Json& message) {
  if (!message.is_array()) return handle_one(message);
  if (message.empty()) return make_error(nullptr, INVALID_REQUEST, "Invalid Request");
  if (message.size() > kMaxBatchMessages) {
    return make_error(nullptr, INVALID_REQUEST,
                      "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchMessages) + " messages");
  }
  Json answers = Json::array();
  for (const Json& item : message) {
    if (std::optional<Json> answer = handle_one(item)) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

std::string Server::handle_line(std::string_view line) {
  const std::string text = core::py_strip(line);
  if (text.empty()) return {};
  std::optional<Json> message = core::try_loads(text);
  if (!message) return core::dumps_compact(make_error(nullptr, PARSE_ERROR, "Parse error"));
  std::optional<Json> answer;
  try {
    answer = handle(*message);
  } catch (const std::exception& e) {
    const Json* id = message->is_object() ? core::find(*message, "id") : nullptr;
    answer = make_error(id && is_valid_id(*id) ? *id : Json(nullptr), INTERNAL_ERROR, e.what());
  }
  return answer ? core::dumps_compact(*answer) : std::string();
}

void Server::serve(std::istream& in, std::ostream& out) {
  std::string line;
  for (LineRead read; (read = read_line(in, line)) != LineRead::end;) {
    const std::string answer =
        read == LineRead::too_long
            ? core::dumps_compact(make_error(nullptr, PARSE_ERROR, "Parse error: the message is larger than 8 MiB"))
            : handle_line(line);
    if (answer.empty()) continue;
    out << answer << '\n';
    out.flush();
    if (!out) return;  // the client has gone
  }
}

void Server::run(std::string_view transport) {
  if (transport != "stdio") throw std::invalid_argument("unknown MCP transport: " + std::string(transport));
  serve(std::cin, std::cout);
}

namespace {

Json schema(Json properties = Json::object(), Json required = Json::array()) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

Json property(const char* type, const char* description) {
  return Json::object({{"type", type}, {"description", description}});
}

// The tools of the program's server. Each service plugs its handler in where it
// is built (set_handler on mcp()); until then the tool answers not_available_text.
void register_product_tools(Server& server) {
  server.add_tool({"sync",
                   "Sync this repository with trelbo: record the pending attestation, upload the attestations not "
                   "yet sent and refresh the local context cache. A repository that is not linked yet is linked to "
                   "its project first.",
                   schema(Json::object({{"team_id", property("integer",
                                                             "The team to link the repository under when you "
                                                             "belong to several; it is saved, so this is asked "
                                                             "once.")}})),
                   {}});
  server.add_tool({"get_project_rules",
                   "The rules that apply in this repository: the team's cached rules with your personal rules "
                   "layered under them.",
                   schema(), {}});
  server.add_tool({"get_memories",
                   "The memories of this repository and your personal ones; with a key, the one memory stored "
                   "under it.",
                   schema(Json::object({{"key", property("string", "The key of one memory.")}})), {}});
  server.add_tool({"get_context",
                   "The project context to start from: the cached project state, the rules in force and the "
                   "system context.",
                   schema(), {}});
  Json files = property("array", "Repository-relative paths of the changed files.");
  files["items"] = Json::object({{"type", "string"}});
  server.add_tool({"get_impact",
                   "The architecture elements and rules that the given changed files touch, from the cached "
                   "project map.",
                   schema(Json::object({{"files", files}}), Json::array({"files"})), {}});
}

}  // namespace

Server& mcp() {
  static Server server = [] {
    Server s("trelbo", TRELBO_VERSION,
             "trelbo keeps this repository's rules, memories and architecture context. Ask it before changing "
             "code, and sync after committing.");
    register_product_tools(s);
    return s;
  }();
  return server;
}

}  // namespace trelbo::mcp_server
