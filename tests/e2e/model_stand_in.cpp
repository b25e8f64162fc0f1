/*
 * Plays a model for several HTTP APIs from one script of turns. Each handler parses the request
 * body, gets a Turn from take_turn() or a fixed side answer, and writes that turn in its own API's
 * wire format. The position in the script is not stored: it is the number of bodies recorded so
 * far, so recording a request is what advances the script. The recorded bodies and handed-out
 * commands are shared by the handlers and the test's queries, under one mutex. Handlers that
 * number their call ids read the count after take_turn().
 */
#include "e2e/model_stand_in.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace trelbo::e2e {

using core::Json;

namespace {

// Frames one server-sent event. The blank line ends the frame, and the JSON has to stay on one
// line, since a raw newline would cut the data field short. Without `event` no event line is
// written, as gemini() and chat() need.
std::string sse(const Json& data, const std::optional<std::string>& event = std::nullopt) {
  std::string out;
  if (event) out += "event: " + *event + "\n";
  return out + "data: " + core::dumps_compact(data) + "\n\n";
}

// The whole stream is built beforehand and set as one body, so the client gets finished events,
// not a live trickle.
void send_events(httplib::Response& response, const std::string& events) {
  response.status = 200;
  response.set_content(events, "text/event-stream");
}

// A non-object, a missing key and a value of another type all give "", so callers can read request
// fields without checking the shape first.
std::string text_or_empty(const Json& object, const char* key) {
  const Json* value = object.is_object() ? core::find(object, key) : nullptr;
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The match is exact and case-sensitive: anthropic() looks for "Bash", chat() for "bash".
bool offers_tool(const Json& body, const std::string& name) {
  const std::vector<std::string> names = offered_tools(body);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A body that is not a JSON object becomes {}, which offers no tools; handlers that test for a
// tool then treat it as a side request.
Json parsed(const support::RecordedRequest& request) {
  std::optional<Json> body = core::try_loads(request.body);
  return body && body->is_object() ? *body : Json::object();
}

}  // namespace

// The shapes are tried one after another on each tool, not as alternatives, so one entry can give
// several names: {"name": "a", "tools": [{"name": "b"}]} yields "a" and "a__b". Request order and
// duplicates are kept.
std::vector<std::string> offered_tools(const Json& body) {
  std::vector<std::string> names;
  const Json* tools = body.is_object() ? core::find(body, "tools") : nullptr;
  if (!tools || !tools->is_array()) return names;
  // Dropping "" here lets the lookups below pass text_or_empty() straight in.
  auto add = [&names](const std::string& name) {
    if (!name.empty()) names.push_back(name);
  };
  for (const Json& tool : *tools) {
    if (!tool.is_object()) continue;
    add(text_or_empty(tool, "name"));
    // A namespace of tools (Codex's MCP servers): each as <namespace>__<tool>.
    if (const Json* members = core::find(tool, "tools"); members && members->is_array())
      for (const Json& member : *members)
        if (!text_or_empty(member, "name").empty())
          add(text_or_empty(tool, "name") + "__" + text_or_empty(member, "name"));
    if (const Json* function = core::find(tool, "function"); function && function->is_object())
      add(text_or_empty(*function, "name"));
    // Here a single tool entry can hold many declarations, so each one adds a name.
    if (const Json* declarations = core::find(tool, "functionDeclarations"); declarations && declarations->is_array())
      for (const Json& declaration : *declarations) add(text_or_empty(declaration, "name"));
  }
  return names;
}

// The routes capture `this`; the mutex member keeps the object from being copied or moved, so that
// pointer holds. server_ is declared last, so it is built after the state its handlers use and
// destroyed before it.
ModelStandIn::ModelStandIn(std::vector<Turn> script, Usage usage) : script_(std::move(script)), usage_(usage) {
  // take_turn() computes script_.size() - 1, which would wrap around on an empty script.
  if (script_.empty()) script_.push_back(say("done"));
  server_.on("POST", "/v1/messages", [this](const auto& request, auto& response) { anthropic(request, response); });
  server_.on("POST", "/v1/messages/count_tokens", [](const auto&, auto& response) {
    response.set_content(R"({"input_tokens": 10})", "application/json");
  });
  server_.on("POST", "/v1/responses", [this](const auto& request, auto& response) { responses(request, response); });
  server_.on("POST", "/v1/chat/completions", [this](const auto& request, auto& response) { chat(request, response); });
  // The wildcard takes in model name and method alike, so gemini() tells the methods apart by
  // path.
  server_.on("POST", "/v1beta/models/*", [this](const auto& request, auto& response) { gemini(request, response); });
  server_.on("GET", "/v1/models", [](const auto&, auto& response) {
    response.set_content(R"({"object": "list", "data": [{"id": "gpt-test", "object": "model"}]})", "application/json");
  });
}

// loop_ and handed_ grow together under the lock, so handed_[i] is the answer to loop_[i]. Tool
// calls by name leave "" there, as texts do.
Turn ModelStandIn::take_turn(const Json& body) {
  std::lock_guard lock(mutex_);
  // Must run before the push below, which changes the index. With three turns, requests one to
  // four get indexes 0, 1, 2 and 2.
  const Turn turn = script_[std::min(loop_.size(), script_.size() - 1)];
  loop_.push_back(body);
  handed_.push_back(turn.shell.value_or(""));
  return turn;
}

// Returns a copy, so the caller can read it while handlers go on recording.
std::vector<Json> ModelStandIn::loop_requests() const {
  std::lock_guard lock(mutex_);
  return loop_;
}

// The last match wins: for handed_ of "a", "b", "b", "" the command "b" gives 3. A shell turn at
// the end of the script therefore raises its count each time it repeats.
std::optional<std::size_t> ModelStandIn::requests_through(const std::string& command) const {
  std::lock_guard lock(mutex_);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < handed_.size(); ++i)
    if (handed_[i] == command) found = i + 1;
  return found;
}

void ModelStandIn::anthropic(const support::RecordedRequest& request, httplib::Response& response) {
  const Json body = parsed(request);
  const Turn turn = offers_tool(body, "Bash") ? take_turn(body) : say("ok");
  // Input here excludes cached tokens: the default 100 and 30 go out as 70 plus 30 read. `cached`
  // must not exceed `input`, or the count turns negative.
  const Json usage = {{"input_tokens", usage_.input - usage_.cached},
                      {"cache_read_input_tokens", usage_.cached},
                      {"cache_creation_input_tokens", 0},
                      {"output_tokens", 1}};
  std::string events = sse({{"type", "message_start"},
                            {"message",
                             {{"id", "msg_" + std::to_string(server_.request_count())}, {"type", "message"}, {"role", "assistant"},
                              {"model", text_or_empty(body, "model")}, {"content", Json::array()},
                              {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"usage", usage}}}},
                           "message_start");
  // Of the handlers, only this one reads turn.tool. A turn made by shell() names no tool and falls
  // back to "Bash".
  if (turn.shell || turn.tool) {
    const Json input = turn.shell ? Json{{"command", *turn.shell}, {"description", "run"}} : turn.input;
    events += sse({{"type", "content_block_start"}, {"index", 0},
                   {"content_block", {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(loop_requests().size())},
                                      {"name", turn.tool.value_or("Bash")}, {"input", Json::object()}}}},
                  "content_block_start");
    // The block opens with an empty input; the arguments follow as JSON text inside a string, all
    // in one delta.
    events += sse({{"type", "content_block_delta"}, {"index", 0},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", core::dumps_compact(input)}}}},
                  "content_block_delta");
  } else {
    events += sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                  "content_block_start");
    events += sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", turn.text}}}},
                  "content_block_delta");
  }
  // Both branches opened block 0, so one stop serves either.
  events += sse({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop");
  // The stop reason has to agree with the block sent, as it tells the agent whether to run a tool
  // or finish. The output count is cumulative and supersedes the 1 in message_start.
  events += sse({{"type", "message_delta"},
                 {"delta",
                  {{"stop_reason", turn.shell || turn.tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                 {"usage", {{"output_tokens", usage_.output}}}},
                "message_delta");
  events += sse({{"type", "message_stop"}}, "message_stop");
  send_events(response, events);
}

void ModelStandIn::responses(const support::RecordedRequest& request, httplib::Response& response) {
  const Json body = parsed(request);
  // No test for an offered tool here: every request on this route takes a turn and is recorded.
  const Turn turn = take_turn(body);
  const std::string n = std::to_string(loop_requests().size());
  Json item = turn.shell ? Json{{"type", "function_call"}, {"id", "fc_" + n}, {"call_id", "call_" + n},
                                {"name", "exec_command"}, {"arguments", core::dumps_compact({{"cmd", *turn.shell}})}}
                         : Json{{"type", "message"}, {"role", "assistant"}, {"id", "msg_" + n},
                                {"content", Json::array({{{"type", "output_text"}, {"text", turn.text}}})}};
  // The event name is taken from the payload's own type, so the two cannot differ; each payload
  // needs a string "type".
  auto event = [](Json data) { return sse(data, data["type"].get<std::string>()); };
  std::string events = event({{"type", "response.created"}, {"response", {{"id", "resp_" + n}}}});
  events += event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
  events += event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  // Input already includes the cached part, so the total is input plus output: 120 by default.
  events += event({{"type", "response.completed"},
                   {"response",
                    {{"id", "resp_" + n},
                     {"usage",
                      {{"input_tokens", usage_.input}, {"input_tokens_details", {{"cached_tokens", usage_.cached}}},
                       {"output_tokens", usage_.output}, {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", usage_.input + usage_.output}}}}}});
  send_events(response, events);
}

void ModelStandIn::gemini(const support::RecordedRequest& request, httplib::Response& response) {
  const Json body = parsed(request);
  const bool stream = request.path.find(":streamGenerateContent") != std::string::npos;
  // Answered before any turn is taken, so counting tokens leaves the script where it was.
  if (request.path.find(":countTokens") != std::string::npos) {
    response.set_content(R"({"totalTokens": 10})", "application/json");
    return;
  }
  // Both conditions matter: a request that does not stream takes no turn even if it offers the
  // shell tool. The side text is itself JSON, so a caller that parses it gets an object.
  const bool loop = stream && offers_tool(body, "run_shell_command");
  const Turn turn = loop ? take_turn(body) : say("{\"complexity_reasoning\": \"simple\", \"complexity_score\": 1}");
  // Arguments are a nested object here, unlike the encoded string in responses() and chat().
  const Json part = turn.shell ? Json{{"functionCall", {{"name", "run_shell_command"},
                                                        {"args", {{"command", *turn.shell}, {"description", "run"}}}}}}
                               : Json{{"text", turn.text}};
  const Json answer = {
      {"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({part})}}},
                                   {"finishReason", "STOP"}, {"index", 0}}})},
      {"usageMetadata", {{"promptTokenCount", usage_.input}, {"candidatesTokenCount", usage_.output},
                         {"cachedContentTokenCount", usage_.cached}, {"totalTokenCount", usage_.input + usage_.output}}},
      {"modelVersion", "gemini-test"}};
  if (stream) {
    send_events(response, sse(answer));
  } else {
    response.set_content(core::dumps_compact(answer), "application/json");
  }
}

void ModelStandIn::chat(const support::RecordedRequest& request, httplib::Response& response) {
  const Json body = parsed(request);
  const Turn turn = offers_tool(body, "bash") ? take_turn(body) : say("ok");
  const Json base = {{"id", "chatcmpl-stand-in"}, {"object", "chat.completion.chunk"}, {"created", 1},
                     {"model", text_or_empty(body, "model")}};
  // Each chunk starts from a copy of `base`, so usage set on one does not leak into another.
  auto chunk = [&](Json choices, std::optional<Json> usage = std::nullopt) {
    Json out = base;
    out["choices"] = std::move(choices);
    if (usage) out["usage"] = *usage;
    return sse(out);
  };
  const std::string n = std::to_string(loop_requests().size());
  Json delta = turn.shell
                   ? Json{{"role", "assistant"},
                          {"tool_calls", Json::array({{{"index", 0}, {"id", "call_" + n}, {"type", "function"},
                                                       {"function", {{"name", "bash"},
                                                                     {"arguments", core::dumps_compact(
                                                                                       {{"command", *turn.shell},
                                                                                        {"description", "run"}})}}}}})}}
                   : Json{{"role", "assistant"}, {"content", turn.text}};
  std::string events = chunk(Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}));
  events += chunk(Json::array({{{"index", 0}, {"delta", Json::object()},
                                {"finish_reason", turn.shell ? "tool_calls" : "stop"}}}));
  // Usage travels in a chunk of its own with no choices, after the one that gives the finish
  // reason.
  events += chunk(Json::array(), Json{{"prompt_tokens", usage_.input}, {"completion_tokens", usage_.output},
                                      {"total_tokens", usage_.input + usage_.output},
                                      {"prompt_tokens_details", {{"cached_tokens", usage_.cached}}}});
  // The end marker is not JSON, so it is written by hand rather than through sse(), which would
  // quote it.
  events += "data: [DONE]\n\n";
  send_events(response, events);
}

}  // namespace trelbo::e2e
