#include "bootstrap/socket_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bootstrap/dir_tree.hpp"
#include "bootstrap/tool_runner.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "protocol/http_transport.hpp"
#include "protocol/websocket_client.hpp"
#include "tools/io_helpers.hpp"

namespace trelbo::bootstrap {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kShownValueLength = 60;
constexpr auto kCancelPollInterval = std::chrono::milliseconds(25);
constexpr std::string_view kRetryHint = " Retry with [bold]trelbo state bootstrap --refresh[/bold].";

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.bootstrap.socket_client");
  return instance;
}

// A conversation that cannot go on: a message the client cannot use.
struct ConversationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Outside text as markup that shows it literally, without control sequences.
std::string shown(std::string_view text) { return core::escape_markup(core::strip_control(text)); }

Json member_or(const Json& object, const char* key, Json fallback) {
  auto found = object.find(key);
  return found == object.end() ? std::move(fallback) : *found;
}

class Lines {
 public:
  explicit Lines(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void styled(std::string_view style, std::string_view markup) const {
    emit("[" + std::string(style) + "]" + std::string(markup) + "[/" + std::string(style) + "]");
  }
  void emit(std::string_view markup) const {
    if (sink_) sink_(markup);
  }
  void blank() const { emit(""); }

 private:
  const std::function<void(std::string_view)>& sink_;
};

BootstrapOutcome ended(BootstrapEnd end, std::string message = {}) {
  BootstrapOutcome outcome;
  outcome.end = end;
  outcome.completed = end == BootstrapEnd::completed;
  outcome.message = std::move(message);
  return outcome;
}

// The cached state document for a refresh: nullopt when there is none. Read only
// through a handle confined to the root, so a linked document cannot carry a file
// from elsewhere to the peer.
struct ExistingState {
  bool present = false;
  std::optional<std::string> text;  // absent when present but unreadable
};

ExistingState read_existing_state(const fs::path& root) {
  ExistingState state;
  fs::path path;
  try {
    path = paths::resolve(root, "trelbostate.yaml");
  } catch (const paths::UnsafePathError&) {
    state.present = true;  // a document linked out of the repository: there, but not read
    return state;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return state;
  state.present = true;
  try {
    auto file = tools::ConfinedFile::open(tools::canonical_form(path), root);
    if (!file.ok()) return state;
    auto size = file.size();
    if (!size) return state;
    auto bytes = file.read_at(0, static_cast<std::size_t>(*size));
    if (!bytes || !core::is_valid_utf8(*bytes)) return state;
    state.text = core::universal_newlines(*bytes);
  } catch (const std::exception&) {
  }
  return state;
}

// Why the WebSocket the platform named may not be used; nullopt when it may.
std::optional<std::string> websocket_refusal(const std::string& ws_url, const std::string& api_url,
                                             const std::vector<std::string>& allowed_hosts) {
  auto separator = ws_url.find("://");
  std::string scheme = separator == std::string::npos ? "" : core::py_lower(ws_url.substr(0, separator));
  if (scheme != "ws" && scheme != "wss") return "the platform's WebSocket address is not a ws:// or wss:// URL";
  // The same rule as for the key: encrypted, or plain only on this machine.
  std::string as_http = (scheme == "wss" ? "https" : "http") + ws_url.substr(separator);
  auto ws = protocol::parse_url(as_http);
  if (!ws) return "the platform's WebSocket address is not a usable URL";
  if (!protocol::is_permitted_api_url(as_http)) {
    return "the platform named an unencrypted WebSocket (ws://) on " + ws->host +
           "; only wss:// is accepted outside this machine";
  }
  auto api = protocol::parse_url(api_url);
  if (api && api->host == ws->host) return std::nullopt;
  const std::string host = core::py_lower(ws->host);
  if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end()) return std::nullopt;
  return "the platform named a WebSocket on " + ws->host + ", which is not the API host" +
         (api ? " " + api->host : std::string()) + "; if that host is yours, add it to " + config::WS_HOSTS_ENV +
         " (or `" + config::WS_HOSTS_KEY + "` in ~/.trelbo/config.yaml)";
}

struct SessionAnswer {
  Json ws_url;
  Json token;
};

class SessionRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The session request was given up on because the caller cancelled.
struct SessionRequestCancelled {};

// Sends the request on a thread of its own and waits for it while asking whether
// to give up: the transport's wait cannot be interrupted, and a person pressing
// Ctrl+C must not sit out its time-out. A request given up on finishes (or times
// out) on its own; only its shared state outlives the wait.
protocol::HttpResponse send_cancellable(const protocol::HttpRequest& request, const std::function<bool()>& cancelled) {
  if (!cancelled) return protocol::send_request(request);
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    protocol::HttpResponse response;
    std::exception_ptr failure;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, request] {
    protocol::HttpResponse response;
    std::exception_ptr failure;
    try {
      response = protocol::send_request(request);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->response = std::move(response);
    shared->failure = failure;
    shared->done = true;
    shared->finished.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  while (!shared->finished.wait_for(lock, kCancelPollInterval, [&] { return shared->done; })) {
    lock.unlock();
    const bool stop = cancelled();
    lock.lock();
    if (stop && !shared->done) throw SessionRequestCancelled{};
  }
  if (shared->failure) std::rethrow_exception(shared->failure);
  return std::move(shared->response);
}

// What a refusal's text may quote of the platform's answer: its first line,
// stripped, cut short, with the key and any URL's credentials taken out, so an
// echoing proxy or an error page cannot put a secret on the screen or in a log.
std::string body_prefix(std::string_view body, std::string_view api_key) {
  constexpr std::size_t kMaxChars = 120;
  std::string text = core::py_strip(body);
  text = core::py_strip(std::string_view(text).substr(0, text.find_first_of("\r\n")));
  if (!api_key.empty()) text = core::replace_all(text, api_key, "***");
  std::string cut;
  for (std::string_view word : core::py_split_ws(text)) {
    if (!cut.empty()) cut += ' ';
    cut += core::strip_url_credentials(word);
  }
  if (core::py_len(cut) <= kMaxChars) return cut;
  return core::py_slice(cut, 0, kMaxChars) + "...";
}

// The JSON of a platform answer or message, read within the memory a platform
// answer may take; `what` names it when it cannot be read.
template <class Error>
Json platform_json(std::string_view text, const std::string& what) {
  try {
    return core::loads(text, protocol::answer_read_limits(text.size()));
  } catch (const core::JsonLimitError&) {
    throw Error(what + " is too large to read");
  } catch (const core::JsonError&) {
    throw Error(what + " is not JSON");
  }
}

SessionAnswer create_session(const BootstrapOptions& options) {
  protocol::HttpRequest request;
  request.method = "POST";
  request.url = options.api_url + "/api/agent/projects/" + std::to_string(options.project_id) +
                "/bootstrap/session";
  request.headers.emplace_back(protocol::API_KEY_HEADER, options.api_key);
  request.timeout = SESSION_REQUEST_TIMEOUT;
  request.connect_timeout = std::min<std::chrono::milliseconds>(request.connect_timeout, request.timeout);
  request.max_redirects = 0;
  protocol::HttpResponse response;
  try {
    response = send_cancellable(request, options.cancelled);
  } catch (const protocol::TransportError& error) {
    throw SessionRequestError(error.what());
  }
  if (response.status < 200 || response.status >= 300) {
    const std::string quoted = body_prefix(response.body, options.api_key);
    throw SessionRequestError(std::to_string(response.status) + (quoted.empty() ? "" : " " + quoted));
  }
  const Json body = platform_json<SessionRequestError>(response.body, "the session answer");
  SessionAnswer answer;
  if (body.is_object()) {
    answer.ws_url = member_or(body, "ws_url", nullptr);
    answer.token = member_or(body, "token", "");
  }
  return answer;
}

Json init_message(const BootstrapOptions& options, const std::string& tree, const Json& token,
                  const std::optional<std::string>& existing_state) {
  Json init = Json::object();
  init["type"] = "bootstrap_init";
  init["project_id"] = options.project_id;
  init["directory_tree"] = tree;
  init["token"] = token;
  if (existing_state && !existing_state->empty()) init["existing_state"] = *existing_state;
  if (options.clone_context.is_object() && !options.clone_context.empty()) {
    init["clone_context"] = options.clone_context;
  }
  return init;
}

std::vector<std::string> failure_items(const Json& failures) {
  std::vector<std::string> items;
  if (failures.is_null()) return items;
  if (!failures.is_array()) return {core::py_str(failures)};
  for (const auto& item : failures) items.push_back(core::py_str(item));
  return items;
}

// The conversation after the opening message.
class Conversation {
 public:
  Conversation(const BootstrapOptions& options, const Lines& lines, BootstrapToolRunner& runner,
               protocol::WebSocketClient& socket)
      : options_(options), lines_(lines), runner_(runner), socket_(socket) {}

  BootstrapOutcome run() {
    deadline_ = Clock::now() + options_.session_timeout;
    for (;;) {
      auto message = socket_.read(limits());
      switch (message.kind) {
        case protocol::WebSocketMessage::Kind::deadline:
          return timed_out();
        case protocol::WebSocketMessage::Kind::cancelled:
          return ended(BootstrapEnd::cancelled, "cancelled");
        case protocol::WebSocketMessage::Kind::closed:
          return ended(BootstrapEnd::closed_by_peer, "the analysis service closed the connection");
        case protocol::WebSocketMessage::Kind::message:
          break;
      }
      const Json parsed = platform_json<ConversationError>(message.data, "an incoming message");
      if (!parsed.is_object()) throw ConversationError("an incoming message is not a JSON object");
      if (auto outcome = handle(parsed)) return *outcome;
    }
  }

 private:
  protocol::WaitLimits limits() const { return {deadline_, options_.cancelled}; }

  BootstrapOutcome timed_out() const {
    lines_.styled("red", "Bootstrap timed out after 10 minutes.");
    return ended(BootstrapEnd::timed_out, "Bootstrap timed out after 10 minutes.");
  }

  std::optional<BootstrapOutcome> handle(const Json& message) {
    const Json type = member_or(message, "type", "");
    const std::string kind = type.is_string() ? type.get<std::string>() : std::string();
    if (type.is_string() && kind == "tool_call") return tool_call(message);
    if (type.is_string() && kind == "progress") {
      progress(message);
      return std::nullopt;
    }
    if (type.is_string() && kind == "complete") return complete(message);
    if (type.is_string() && kind == "timeout") {
      lines_.blank();
      std::string text = core::py_str(member_or(message, "message", "Session timed out"));
      lines_.styled("red", shown(text));
      return ended(BootstrapEnd::agent_timeout, text);
    }
    if (type.is_string() && kind == "error") {
      lines_.blank();
      std::string text = core::py_str(member_or(message, "message", "Unknown error"));
      lines_.styled("red", "Bootstrap error: " + shown(text));
      return ended(BootstrapEnd::agent_error, text);
    }
    logger().debug("Unknown message type: " + core::py_str(type));
    return std::nullopt;
  }

  std::optional<BootstrapOutcome> tool_call(const Json& message) {
    const Json name = member_or(message, "name", "");
    const Json args = member_or(message, "args", Json::object());
    const Json id = member_or(message, "id", "");
    if (!args.is_object()) throw ConversationError("a tool call's arguments are not a JSON object");
    lines_.emit("  [dim]" + shown(core::py_str(name) + "(" + summarize_args(args) + ")") + "[/dim]");

    std::string result = runner_.execute_tool(name, args, {deadline_, options_.cancelled});
    if (Clock::now() >= deadline_) return timed_out();
    if (options_.cancelled && options_.cancelled()) return ended(BootstrapEnd::cancelled, "cancelled");

    Json answer = Json::object();
    answer["type"] = "tool_result";
    answer["id"] = id;
    answer["result"] = std::move(result);
    switch (socket_.send_text(core::dumps_default(answer), limits())) {
      case protocol::WaitEnd::deadline:
        return timed_out();
      case protocol::WaitEnd::cancelled:
        return ended(BootstrapEnd::cancelled, "cancelled");
      case protocol::WaitEnd::done:
        break;
    }
    return std::nullopt;
  }

  void progress(const Json& message) const {
    const std::string phase = core::py_str(member_or(message, "phase", ""));
    const Json text = member_or(message, "message", "");
    const std::string detail = core::py_truthy(text) ? core::py_str(text) : core::py_str(member_or(message, "detail", ""));
    lines_.emit("  [cyan]" + shown(phase) + "[/cyan] " + shown(detail));
  }

  BootstrapOutcome complete(const Json& message) const {
    BootstrapOutcome outcome = ended(BootstrapEnd::completed);
    outcome.state_written = core::py_truthy(member_or(message, "state_written", false));
    outcome.map_written = core::py_truthy(member_or(message, "map_written", false));
    outcome.rules_written = core::py_truthy(member_or(message, "rules_written", false));
    outcome.persisted = core::py_truthy(member_or(message, "persisted", true));
    lines_.blank();
    lines_.styled("bold green", "Bootstrap complete!");
    if (outcome.state_written) lines_.emit("  .trelbostate written");
    if (outcome.map_written) lines_.emit("  .trelbomap written");
    if (outcome.rules_written) lines_.emit("  .trelborules written");
    if (!outcome.persisted) {
      // Items that are not texts are shown in their text form: the documents
      // were written, so the run still counts as complete.
      outcome.persist_failures = failure_items(member_or(message, "persist_failures", Json::array()));
      lines_.blank();
      lines_.styled("yellow", "Warning: could not sync " + shown(core::join(outcome.persist_failures, ", ")) +
                                  " to trelbo servers." + std::string(kRetryHint));
    }
    return outcome;
  }

  const BootstrapOptions& options_;
  const Lines& lines_;
  BootstrapToolRunner& runner_;
  protocol::WebSocketClient& socket_;
  Clock::time_point deadline_{};
};

bool asked_to_cancel(const BootstrapOptions& options) { return options.cancelled && options.cancelled(); }

}  // namespace

std::string summarize_args(const Json& args) {
  std::vector<std::string> parts;
  if (!args.is_object()) return {};
  for (const auto& [key, value] : args.items()) {
    std::string text = core::py_str(value);
    if (core::py_len(text) > kShownValueLength) text = core::py_prefix(text, kShownValueLength - 3) + "...";
    parts.push_back(key + "=" + text);
  }
  return core::join(parts, ", ");
}

BootstrapOutcome run_bootstrap(const BootstrapOptions& options) {
  const Lines lines(options.on_line);
  BootstrapToolRunner runner(options.repo_root);

  std::optional<std::string> existing_state;
  if (options.refresh) {
    ExistingState state = read_existing_state(runner.repo_root());
    if (state.present && state.text) {
      existing_state = std::move(state.text);
      lines.styled("dim", "Loaded existing state for refresh...");
    } else if (state.present) {
      lines.styled("yellow", "Could not read existing state, bootstrapping from scratch");
    }
  }

  lines.styled("dim", "Creating bootstrap session...");
  if (auto refusal = protocol::api_url_refusal(options.api_url)) {
    lines.styled("red", "Failed to create session: " + shown(*refusal));
    return ended(BootstrapEnd::refused, *refusal);
  }
  SessionAnswer session;
  try {
    session = create_session(options);
  } catch (const SessionRequestCancelled&) {
    return ended(BootstrapEnd::cancelled, "cancelled");
  } catch (const SessionRequestError& error) {
    lines.styled("red", "Failed to create session: " + shown(error.what()));
    return ended(BootstrapEnd::session_failed, error.what());
  }
  if (!core::py_truthy(session.ws_url)) {
    lines.styled("red", "Server did not return a WebSocket URL.");
    return ended(BootstrapEnd::no_websocket_url, "Server did not return a WebSocket URL.");
  }
  const std::string ws_url = core::py_str(session.ws_url);
  if (auto refusal = websocket_refusal(ws_url, options.api_url, options.websocket_hosts)) {
    lines.styled("red", "WebSocket error: " + shown(*refusal));
    return ended(BootstrapEnd::refused, *refusal);
  }

  lines.styled("dim", "Scanning directory tree...");
  const std::string tree = generate_directory_tree(runner.repo_root().string(), DIRECTORY_TREE_DEPTH);

  lines.styled("dim", "Connecting to analysis service...");
  std::optional<protocol::WebSocketClient> socket;
  try {
    protocol::WebSocketOptions socket_options;
    socket_options.max_message_bytes = MAX_INCOMING_MESSAGE_BYTES;
    socket_options.close_timeout = options.close_timeout;
    socket.emplace(ws_url, socket_options, protocol::WaitLimits{std::nullopt, options.cancelled});
    const Json init = init_message(options, tree, session.token, existing_state);
    switch (socket->send_text(core::dumps_default(init), {std::nullopt, options.cancelled})) {
      case protocol::WaitEnd::done:
        break;
      default:
        return ended(BootstrapEnd::cancelled, "cancelled");
    }
    lines.styled("green", "Connected. Bootstrap agent is analyzing your codebase...");
    BootstrapOutcome outcome = Conversation(options, lines, runner, *socket).run();
    socket->close();
    return outcome;
  } catch (const std::exception& error) {
    if (socket) socket->close();
    if (asked_to_cancel(options)) return ended(BootstrapEnd::cancelled, "cancelled");
    lines.styled("red", "WebSocket error: " + shown(error.what()));
    return ended(BootstrapEnd::connection_failed, error.what());
  }
}

}  // namespace trelbo::bootstrap
