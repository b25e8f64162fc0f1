#pragma once
// One client WebSocket connection (ws:// or wss://) over the same TLS setup as
// the HTTP transport: certificates and host names verified, SNI sent. Every wait
// is bounded by a deadline and can be cancelled from outside; a connection that
// is stopped that way is closed with the closing handshake.
//
// Boost.Beast stays inside websocket_client.cpp; callers see only these plain
// records. Failures throw TransportError (http_transport.hpp).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/http_transport.hpp"

namespace trelbo::protocol {

struct WebSocketOptions {
  // A larger incoming message fails the connection.
  std::size_t max_message_bytes = 10485760;
  // Resolving, connecting, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for the closing handshake.
  std::chrono::milliseconds close_timeout{10000};
};

// When a wait must end: a point on the monotonic clock, and a question asked
// every few tens of milliseconds.
struct WaitLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;
};

// Why a wait ended.
enum class WaitEnd { done, deadline, cancelled };

struct WebSocketMessage {
  // done: `data` holds one message; deadline / cancelled: the wait was stopped
  // (the connection is then closed); closed: the peer closed normally (code
  // 1000, 1001 or a close frame without a code).
  enum class Kind { message, closed, deadline, cancelled };
  Kind kind = Kind::message;
  std::string data;
  bool binary = false;
  int close_code = 0;  // 0 when the close frame had no code
};

class WebSocketClient {
 public:
  // Opens the connection and completes the opening handshake. Throws
  // TransportError: invalid_request for a URL that is not ws:// or wss://, tls for
  // a certificate that is not trusted or does not name the host, network or
  // timeout otherwise (a cancellation is a timeout).
  WebSocketClient(const std::string& url, const WebSocketOptions& options = {},
                  const WaitLimits& limits = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Sends one text message. A stopped wait answers deadline or cancelled (the
  // connection is closed then); a failed send throws TransportError.
  WaitEnd send_text(std::string_view text, const WaitLimits& limits = {});
  // Waits for the next message. Throws TransportError (network) when the
  // connection breaks or the peer closes with any other code, and (protocol) for
  // a message over max_message_bytes.
  WebSocketMessage read(const WaitLimits& limits = {});
  // The closing handshake with code 1000, waiting at most close_timeout; then the
  // socket is closed. Never throws; a second call does nothing.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelbo::protocol
