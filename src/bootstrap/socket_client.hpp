#pragma once
// One bootstrap session: the platform's remote analysis agent studies the
// repository and writes its state, map and rules documents through the local
// tools (tool_runner.hpp).
//
// The run asks the platform for a session over HTTP, opens the WebSocket the
// platform names, sends the directory tree, answers every tool call in turn and
// ends when the agent reports completion, a time-out or an error, when the peer
// closes, when session_timeout passes (a running tool call is stopped too) or when
// the caller cancels.
//
// The session is a security boundary. The API URL must be https (or plain http to
// this machine, for a platform run locally); the WebSocket must be wss (ws only to
// this machine) on the API URL's own host; certificates and host names are
// verified (TRELBO_CA_BUNDLE names extra trust anchors, as for every request); the
// key goes only to the API URL. A WebSocket on another host is taken only when the
// user named that host (TRELBO_WS_HOSTS or `ws_hosts`). Text from the peer is shown stripped of control
// characters and escape sequences, and escaped for markup.
//
// Typical call, from a command:
//
//   bootstrap::BootstrapOptions options;
//   options.repo_root = repo_root;
//   options.project_id = project_id;
//   auto api = services::resolve_api_context(repo_root);
//   options.api_url = api.api_url;
//   options.api_key = api.api_key.value_or("");
//   options.on_line = [&](std::string_view markup) { console.print(markup); };
//   auto outcome = bootstrap::run_bootstrap(options);
//   if (!outcome.completed) throw core::Exit(1);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::bootstrap {

namespace fs = std::filesystem;

// Upper bound on the conversation after the opening message.
inline constexpr std::chrono::seconds SESSION_TIMEOUT{600};
inline constexpr std::chrono::seconds SESSION_REQUEST_TIMEOUT{30};
inline constexpr std::chrono::seconds WEBSOCKET_CLOSE_TIMEOUT{10};
inline constexpr std::size_t MAX_INCOMING_MESSAGE_BYTES = 10485760;
inline constexpr int DIRECTORY_TREE_DEPTH = 4;

struct BootstrapOptions {
  fs::path repo_root;
  std::int64_t project_id = 0;
  // The platform's base URL; the session path is appended to it unchanged.
  std::string api_url;
  // Sent only as the session request's x-api-key header.
  std::string api_key;
  // Hosts besides the API URL's the session's WebSocket may be on, as the user set
  // them (config::Settings::websocket_hosts); lower-case.
  std::vector<std::string> websocket_hosts;
  // Send the cached state document as the existing state.
  bool refresh = false;
  // Sent with the opening message when it is an object that is not empty.
  core::Json clone_context = nullptr;
  // Receives each terminal line of the run as console markup (display::Console
  // prints it); outside text in it is already escaped. Unset: nothing is shown.
  std::function<void(std::string_view markup)> on_line;
  // Asked every few tens of milliseconds, also during the session request and while
  // a tool runs; answering true ends the run at once (outcome cancelled), the close
  // frame sent when a connection is open.
  std::function<bool()> cancelled;
  std::chrono::milliseconds session_timeout = SESSION_TIMEOUT;
  // How long a closing handshake may take, either side starting it.
  std::chrono::milliseconds close_timeout = WEBSOCKET_CLOSE_TIMEOUT;
};

enum class BootstrapEnd {
  completed,          // the agent sent "complete"
  refused,            // the API or WebSocket URL may not be used (see above)
  session_failed,     // the session request failed or was answered with an error
  no_websocket_url,   // the session answer named no WebSocket
  connection_failed,  // the WebSocket failed, closed abnormally or sent something unusable
  closed_by_peer,     // the peer closed normally before the end of the conversation
  agent_timeout,      // the agent sent "timeout"
  agent_error,        // the agent sent "error"
  timed_out,          // session_timeout passed
  cancelled,          // options.cancelled answered true
};

struct BootstrapOutcome {
  bool completed = false;  // end == completed
  BootstrapEnd end = BootstrapEnd::session_failed;
  // Plain text of the failure (the red line's text without its prefix); empty on success.
  std::string message;
  // From the agent's completion message.
  bool state_written = false;
  bool map_written = false;
  bool rules_written = false;
  bool persisted = true;
  std::vector<std::string> persist_failures;
};

// Runs one bootstrap session to its end. Failures the run reports come back as
// the outcome; the tool runner's construction (an unusable platform directory:
// std::runtime_error, paths::UnsafePathError for a linked `.trelbo`) and the
// directory tree throw, as programming or environment errors the caller presents.
BootstrapOutcome run_bootstrap(const BootstrapOptions& options);

// The one-line summary of a tool call's arguments: key=value joined by ", ", each
// value cut to 57 characters and "..." when longer than 60.
std::string summarize_args(const core::Json& args);

}  // namespace trelbo::bootstrap
