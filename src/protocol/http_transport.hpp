#pragma once
// The wire under the platform API client: one HTTP/1.1 exchange over plain TCP or
// TLS, with deadlines, same-origin redirects and the process-wide network time
// budget of hook runs.
//
// Boost.Beast stays inside http_transport.cpp; callers see only these plain
// records, so the rest of the program compiles without Asio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelbo::protocol {

// A PEM bundle of trusted certificates to use instead of the system's trust store.
inline constexpr const char* CA_BUNDLE_ENV = "TRELBO_CA_BUNDLE";

// The platform's largest answers (rules, docs, specs) are a few MiB. A larger one
// is refused while it arrives: reading stops at this many bytes (at once, when the
// answer names its length), so an oversized answer costs neither the rest of its
// transfer nor the memory to hold it.
inline constexpr std::size_t ANSWER_MAX_BYTES = std::size_t{32} << 20;

// Header lines in the order they were given or received; names compare without
// regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called name, or nullopt.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  // Absolute http:// or https:// URL; the target is sent as written (callers
  // percent-encode what they put in it).
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Whole exchange: resolving, connecting, TLS, sending and reading the answer.
  std::chrono::milliseconds timeout{30000};
  // Resolving plus connecting plus the TLS handshake, within `timeout`.
  std::chrono::milliseconds connect_timeout{10000};
  // Redirects followed, and only within the request's own origin (scheme, host,
  // port): credentials in the headers never travel to another host. 0 hands a
  // redirect answer back like any other.
  int max_redirects = 3;
  // Larger answers fail instead of filling memory.
  std::size_t max_body_bytes = ANSWER_MAX_BYTES;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The URL that produced this answer (differs from the request's after a redirect).
  std::string url;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

enum class TransportErrorKind {
  invalid_request,  // not an absolute http(s) URL, a bad redirect target, or a
                    // header carrying a line break
  network,          // resolving or connecting failed, or the connection broke
  timeout,          // a deadline passed, or the network time budget was already spent
  tls,              // handshake or certificate verification failed
  protocol,         // the peer's answer is not valid HTTP/1.1, or is too large
  redirect,         // a redirect that leaves the origin, or too many redirects
};

// A failed exchange. The message names the host and port, never a header value.
class TransportError : public std::runtime_error {
 public:
  TransportError(TransportErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  TransportErrorKind kind() const { return kind_; }

 private:
  TransportErrorKind kind_;
};

// Sends one request and answers whatever status came back (redirects inside the
// origin already followed). Throws TransportError. Safe to call from several
// threads at once; each call uses its own connection.
//
// https: the peer's certificate is verified against the system's default trust
// store, or against the PEM bundle named by CA_BUNDLE_ENV when set, and must
// match the host name (SNI is sent).
//
// An origin that let a request run out of time without an answer (it accepts
// connections and never answers: a captive portal, a VPN half up) is not asked
// again in this process: every later request to it fails at once with a timeout,
// so a run waits for a silent platform once, not once per request.
HttpResponse send_request(const HttpRequest& request);

// The host and port of the first origin that left a request of this process
// unanswered in time; nullopt while every origin answered.
std::optional<std::string> unanswered_origin();

// The parts of an absolute URL, as far as the transport needs them.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // always set: the default of the scheme when not written
  std::string target;  // path and query, at least "/"

  // scheme://host:port, the unit inside which credentials may travel.
  std::string origin() const;
};
std::optional<Url> parse_url(std::string_view url);

// RFC 3986 percent-encoding: ASCII letters, digits and "-._~" stay, every other
// byte becomes %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// A process-wide limit on the network time of every request made while it is
// alive, on any thread: each request's deadline is clipped to the time left, and a
// request made once the budget is spent fails at once with a timeout. Scopes nest;
// an inner scope never extends the outer one, and leaving it restores the outer
// deadline. Enter and leave a scope on one thread (the one that owns the run).
class NetworkBudget {
 public:
  explicit NetworkBudget(double seconds);
  ~NetworkBudget();
  NetworkBudget(const NetworkBudget&) = delete;
  NetworkBudget& operator=(const NetworkBudget&) = delete;

  // Time left in the innermost active scope, or nullopt when none is active.
  // Zero or negative once spent.
  static std::optional<std::chrono::steady_clock::duration> remaining();

 private:
  std::int64_t previous_;
};

}  // namespace trelbo::protocol
