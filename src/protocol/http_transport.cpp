/*
 * Sends an HTTP request over plain TCP or TLS and returns the answer as plain records.
 * send_request checks the input and turns away peers already known to be silent, then
 * send_within_time fixes one deadline and loops over same-origin redirects. Each pass calls
 * exchange, which resolves, connects, optionally does the TLS handshake, writes and reads, on an
 * io_context and a connection of its own. Two pieces of state are shared by the whole process: the
 * atomic budget deadline, which NetworkBudget scopes set and restore, and the mutex-guarded list
 * of silent peers. Failures are thrown as TransportError, whose kind decides whether a peer joins
 * that list.
 */
#include "protocol/http_transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/env.hpp"
#include "protocol/tls_context.hpp"

namespace trelbo::protocol {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The smallest 64-bit value serves as the marker because no real steady-clock deadline comes near
// it. Code that takes a minimum with a stored deadline must test for it first, since it would win
// every such comparison.
constexpr std::int64_t kNoBudget = std::numeric_limits<std::int64_t>::min();
// Deadline of the innermost NetworkBudget, in steady-clock ticks; kNoBudget when
// none is active. Read by every request, on whatever thread it runs.
std::atomic<std::int64_t> g_budget_deadline{kNoBudget};

// 65536 bytes. Beast reports a longer header block as one of its own HTTP errors, which
// write_and_read turns into a protocol failure.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// The origins (host:port) that left a request unanswered in time, in that order.
std::mutex g_unanswered_mutex;
// A vector rather than a set, because unanswered_origin reports the first entry. Entries are added
// once and not removed, so a mark lasts as long as the process. Hold g_unanswered_mutex for any
// access.
std::vector<std::string> g_unanswered;

bool left_unanswered(const std::string& origin) {
  const std::lock_guard<std::mutex> lock(g_unanswered_mutex);
  return std::find(g_unanswered.begin(), g_unanswered.end(), origin) != g_unanswered.end();
}

// Searching and appending happen under one lock, so two threads timing out on the same peer at
// once still add a single entry.
void note_unanswered(const std::string& origin) {
  const std::lock_guard<std::mutex> lock(g_unanswered_mutex);
  if (std::find(g_unanswered.begin(), g_unanswered.end(), origin) == g_unanswered.end())
    g_unanswered.push_back(origin);
}

// Folds ASCII letters only and ignores the locale, which suits header names; bytes outside A-Z
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_line_break_or_nul(std::string_view text) {
  // The length 3 is spelled out because a string_view built from the bare literal would stop at
  // the NUL and leave that byte out of the search.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string host_port(const Url& url) {
  // parse_url stores IPv6 hosts without brackets, so a colon in the host marks one and the
  // brackets go back on. Host ::1 with port 8080 gives [::1]:8080; without them the port could not
  // be told from the address.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + url.port;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  // Ports are compared as text, which works because parse_url stores them without leading zeros.
  // http on port 80 sends the host alone, while http on port 8080 sends host:8080.
  bool default_port = (url.scheme == "http" && url.port == "80") ||
                      (url.scheme == "https" && url.port == "443");
  return default_port ? host : host + ":" + url.port;
}

[[noreturn]] void fail(TransportErrorKind kind, const std::string& message) {
  throw TransportError(kind, message);
}

// Deadlines of one exchange, and whether the budget rather than the request's own
// time-out set them, so a time-out can say which one ran out.
struct Deadlines {
  // An absolute point in time, not a span, so the hops of a redirect chain draw on the same
  // allowance instead of starting it afresh.
  Clock::time_point total;
  bool budget_bound = false;
};

[[noreturn]] void fail_timeout(const Deadlines& deadlines, const Url& url, std::string_view phase) {
  // Both cases carry the same timeout kind and differ in wording only; send_request therefore asks
  // NetworkBudget itself when it must tell them apart.
  if (deadlines.budget_bound) {
    fail(TransportErrorKind::timeout,
         "network time budget exhausted while " + std::string(phase) + " " + host_port(url));
  }
  fail(TransportErrorKind::timeout, "timed out while " + std::string(phase) + " " + host_port(url));
}

// getaddrinfo cannot be cancelled, so it runs on a thread of its own and the
// request stops waiting for it at the deadline; a late answer is dropped.
std::vector<tcp::endpoint> resolve(const Url& url, Clock::time_point deadline,
                                   const Deadlines& deadlines) {
  // Cannot throw for a Url from parse_url, which admits only ports from 1 to 65535.
  unsigned short port = static_cast<unsigned short>(std::stoi(url.port));
  if (is_ip_literal(url.host)) {
    return {tcp::endpoint(net::ip::make_address(url.host), port)};
  }
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  // Shared ownership keeps the mutex, the condition variable and the results alive until both
  // sides are done. After a time-out the caller's stack is gone while the detached thread may
  // still be inside getaddrinfo.
  auto state = std::make_shared<State>();
  // Host and port are captured by value, since the Url reference may no longer be valid when a
  // late lookup finishes.
  std::thread([state, host = url.host, service = url.port] {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto results = resolver.resolve(host, service, ec);
    std::vector<tcp::endpoint> endpoints;
    if (!ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // The blocking lookup is over before the lock is taken, so a waiter that reaches its deadline
    // can always get the mutex back and leave.
    std::lock_guard lock(state->mutex);
    state->ec = ec;
    state->endpoints = std::move(endpoints);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers both a spurious wake-up and a lookup that finished before the wait began,
  // when the notification has already passed.
  if (!state->done_cv.wait_until(lock, deadline, [&] { return state->done; })) {
    fail_timeout(deadlines, url, "resolving");
  }
  if (state->ec || state->endpoints.empty()) {
    fail(TransportErrorKind::network, "could not resolve " + url.host + " (" +
                                          (state->ec ? state->ec.message() : "no address") + ")");
  }
  return state->endpoints;
}

// Runs one asynchronous operation to completion on ioc and answers its error code.
template <class Start>
beast::error_code run_io(net::io_context& ioc, Start&& start) {
  // Starts as an error, so an operation whose handler did not run cannot be taken for a success.
  beast::error_code result = net::error::would_block;
  // The trailing pack swallows whatever else an operation reports, such as a byte count or the
  // connected endpoint. Capturing result by reference works because run() below returns before
  // this frame ends.
  std::forward<Start>(start)([&result](beast::error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it is out of work, and a stopped context returns from
  // the next run() at once. Without the restart, the second operation on the same ioc would not be
  // carried out.
  ioc.restart();
  ioc.run();
  return result;
}

http::request<http::string_body> build_message(const Url& url, const std::string& method,
                                               const HttpHeaders& headers,
                                               const std::string& body) {
  http::request<http::string_body> message;
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    message.method_string(method);
  } else {
    message.method(verb);
  }
  message.target(url.target);
  message.version(11);
  message.set(http::field::host, host_header(url));
  message.set(http::field::user_agent, "trelbo/" TRELBO_VERSION);
  // set() replaces a field of the same name, so a caller's User-Agent overrides the default above,
  // and of two headers with equal names the last one is sent.
  for (const auto& [name, value] : headers) {
    // These four describe the connection and the framing of the body, which this function decides.
    // A caller's Content-Length, for instance, would be wrong after a redirect has dropped the
    // body.
    if (iequals(name, "host") || iequals(name, "content-length") ||
        iequals(name, "transfer-encoding") || iequals(name, "connection")) {
      continue;
    }
    message.set(name, value);
  }
  message.set(http::field::connection, "close");
  message.body() = body;
  // Sets Content-Length from the body. POST, PUT and PATCH get it even when empty, as
  // Content-Length: 0, so the server knows that no body follows; an empty GET carries no length at
  // all.
  if (!body.empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch) {
    message.prepare_payload();
  }
  return message;
}

template <class Stream>
HttpResponse write_and_read(Stream& stream, net::io_context& ioc, const Url& url,
                            http::request<http::string_body>& message,
                            std::size_t max_body_bytes, const Deadlines& deadlines) {
  auto& socket_layer = beast::get_lowest_layer(stream);
  // The time-out belongs to the TCP layer underneath, so the same line covers plain and TLS
  // streams. When it expires, the pending operation ends with beast::error::timeout.
  socket_layer.expires_at(deadlines.total);
  beast::error_code ec = run_io(ioc, [&](auto handler) {
    http::async_write(stream, message, std::move(handler));
  });
  if (ec == beast::error::timeout) fail_timeout(deadlines, url, "sending to");
  if (ec) fail(TransportErrorKind::network, "sending to " + host_port(url) + " failed (" + ec.message() + ")");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(max_body_bytes);
  socket_layer.expires_at(deadlines.total);
  // The header first: an answer that names a length past the cap is refused
  // before any of its body is read (the parser's own check on the named length
  // has let such a body through).
  ec = run_io(ioc, [&](auto handler) {
    http::async_read_header(stream, buffer, parser, std::move(handler));
  });
  if (!ec && parser.content_length() && *parser.content_length() > max_body_bytes) ec = http::error::body_limit;
  // Some answers are complete with their header, such as a 204 or one with Content-Length: 0, and
  // need no second read.
  if (!ec && !parser.is_done()) {
    ec = run_io(ioc, [&](auto handler) {
      http::async_read(stream, buffer, parser, std::move(handler));
    });
  }
  // A TLS peer that closes without close_notify ends an EOF-delimited body the same
  // way a plain TCP close does.
  if (ec == ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
    beast::error_code eof_ec;
    // put_eof succeeds when the close itself marks the end of the body. If a named length or a
    // chunked body is still short, it reports an error, ec keeps the truncation, and the answer is
    // rejected further down.
    parser.put_eof(eof_ec);
    if (!eof_ec) ec = {};
  } else if (ec == ssl::error::stream_truncated && parser.is_done()) {
    // The whole message had arrived before the abrupt close, so nothing of the answer is missing.
    ec = {};
  }
  if (ec == beast::error::timeout) fail_timeout(deadlines, url, "waiting for the answer of");
  if (ec == http::error::body_limit) {
    fail(TransportErrorKind::protocol, "the answer of " + host_port(url) + " is larger than " +
                                           std::to_string(max_body_bytes) + " bytes");
  }
  if (ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == http::error::partial_message) {
    fail(TransportErrorKind::network,
         "connection to " + host_port(url) + " closed before the answer was complete");
  }
  if (ec) {
    // Error categories are single objects, so comparing addresses tells whether the error came
    // from Beast's HTTP parser. bad_version merely stands for that category; any other http::error
    // value would do.
    bool malformed = &ec.category() == &http::make_error_code(http::error::bad_version).category();
    fail(malformed ? TransportErrorKind::protocol : TransportErrorKind::network,
         "reading the answer of " + host_port(url) + " failed (" + ec.message() + ")");
  }
  auto response = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(response.body());
  return out;
}

HttpResponse exchange(const Url& url, const std::string& method, const HttpHeaders& headers,
                      const std::string& body, const HttpRequest& request,
                      const Deadlines& deadlines) {
  // The earlier of the two limits wins. With 30 s in total and 10 s to connect, a hop that starts
  // 25 s in has 5 s for connecting, not 10. Each hop gets a new connect allowance but the same
  // total.
  Clock::time_point connect_deadline =
      std::min(deadlines.total, Clock::now() + request.connect_timeout);
  auto endpoints = resolve(url, connect_deadline, deadlines);
  net::io_context ioc;
  auto message = build_message(url, method, headers, body);

  auto connect = [&](beast::tcp_stream& socket_layer) {
    socket_layer.expires_at(connect_deadline);
    beast::error_code ec = run_io(ioc, [&](auto handler) {
      socket_layer.async_connect(endpoints, std::move(handler));
    });
    if (ec == beast::error::timeout) fail_timeout(deadlines, url, "connecting to");
    if (ec) {
      fail(TransportErrorKind::network,
           "could not connect to " + host_port(url) + " (" + ec.message() + ")");
    }
  };

  if (url.scheme == "http") {
    beast::tcp_stream stream(ioc);
    connect(stream);
    auto response = write_and_read(stream, ioc, url, message, request.max_body_bytes, deadlines);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return response;
  }

  auto context = tls_client_context();
  beast::ssl_stream<beast::tcp_stream> stream(ioc, *context);
  verify_peer_as(stream, url.host);
  connect(beast::get_lowest_layer(stream));
  // The handshake runs against the deadline already used for resolving and connecting, so the
  // three together fit into connect_timeout. write_and_read then moves the expiry to the total
  // deadline.
  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  beast::error_code ec = run_io(ioc, [&](auto handler) {
    stream.async_handshake(ssl::stream_base::client, std::move(handler));
  });
  if (ec == beast::error::timeout) fail_timeout(deadlines, url, "negotiating TLS with");
  if (ec) {
    fail(TransportErrorKind::tls,
         "TLS handshake with " + host_port(url) + " failed (" + ec.message() + ")");
  }
  // The connection is closed after one answer; no close_notify round trip, which
  // would only add a wait on a slow peer.
  return write_and_read(stream, ioc, url, message, request.max_body_bytes, deadlines);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header points at, relative to the URL it came from.
std::optional<Url> resolve_location(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  if (location.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(location));
  std::string authority = base.scheme + "://" + host_port(base);
  if (!location.empty() && location.front() == '/') return parse_url(authority + std::string(location));
  // A relative path replaces whatever follows the last slash of the base path, with the query cut
  // off first so that a slash inside it does not count. From /v1/items?page=2, the location next
  // becomes /v1/next.
  std::string directory = base.target.substr(0, base.target.find('?'));
  directory = directory.substr(0, directory.rfind('/') + 1);
  return parse_url(authority + directory + std::string(location));
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string Url::origin() const { return scheme + "://" + host_port(*this); }

std::optional<Url> parse_url(std::string_view text) {
  // Turning down spaces and control characters up front keeps line breaks out of the request line
  // and the Host header, which are built from these parts. It also applies to redirect locations,
  // which come through here too.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // Credentials written into the URL would be sent nowhere and leak into messages.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket: [::1]:8080 gives host ::1 and port 8080. Anything but a colon after the bracket is
  // refused.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    url.host = lower(authority);
  }
  if (url.host.empty()) return std::nullopt;
  if (port.empty()) {
    url.port = url.scheme == "https" ? "443" : "80";
  } else {
    // The five-digit cap keeps stoi within range, so it cannot throw; the range check below then
    // refuses values such as 70000 and 0.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    // Writing the number back drops leading zeros: 00080 becomes 80, so comparisons of ports and
    // origins as text hold.
    url.port = std::to_string(number);
  }
  // The fragment is for the client alone and is not sent. When there is no #, find gives npos and
  // the whole tail stays.
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    url.target = "/";
  } else if (tail.front() == '?') {
    url.target = "/" + std::string(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 0x7f shift to a valid index into kHex. The byte 0xC3 splits into
  // 12 and 3 and becomes %C3; a space, 0x20, becomes %20.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// The outer deadline is saved before this scope stores its own, and the destructor puts it back.
// Scopes must therefore end in the reverse order of their creation, or an old deadline would
// return. A negative number of seconds counts as zero, a budget spent from the start.
NetworkBudget::NetworkBudget(double seconds) : previous_(g_budget_deadline.load()) {
  // Clamped so that a huge budget cannot overflow the clock's range.
  double span = std::clamp(seconds, 0.0, 1.0e7);
  auto mine = (Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(span)))
                  .time_since_epoch()
                  .count();
  // With 5 s left outside, an inner scope of 60 s still ends after 5 s. The marker is excluded
  // first, because as the smallest value it would win the minimum and leave this scope without a
  // limit.
  if (previous_ != kNoBudget) mine = std::min<std::int64_t>(mine, previous_);
  g_budget_deadline.store(mine);
}

NetworkBudget::~NetworkBudget() { g_budget_deadline.store(previous_); }

std::optional<Clock::duration> NetworkBudget::remaining() {
  std::int64_t deadline = g_budget_deadline.load();
  if (deadline == kNoBudget) return std::nullopt;
  // Worked out afresh from the stored deadline at each call, so the result shrinks as time passes
  // and turns negative after the end.
  return Clock::time_point(Clock::duration(deadline)) - Clock::now();
}

namespace {
// Declared ahead because send_request calls it before its definition; the unnamed namespace
// reopened further down is the same one.
HttpResponse send_within_time(const HttpRequest& request, const Url& parsed_url);
}  // namespace

HttpResponse send_request(const HttpRequest& request) {
  auto parsed = parse_url(request.url);
  if (!parsed) fail(TransportErrorKind::invalid_request, "not an absolute http(s) URL");
  // Checked before any network work, because a line break in a name or value would begin a new
  // header line on the wire. The message quotes at most 40 characters of the name and leaves the
  // value out.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break_or_nul(name) || has_line_break_or_nul(value)) {
      fail(TransportErrorKind::invalid_request, "header " + std::string(name.substr(0, 40)) +
                                                    " carries a line break");
    }
  }
  if (has_line_break_or_nul(request.method) || request.method.empty()) {
    fail(TransportErrorKind::invalid_request, "invalid request method");
  }

  const std::string silent_key = host_port(*parsed);
  // This throw lies outside the try block below, and no connection is attempted for a marked peer.
  // The key is host and port without the scheme.
  if (left_unanswered(silent_key)) {
    fail(TransportErrorKind::timeout, "not asked again: " + silent_key + " gave no answer in time earlier in this run");
  }
  try {
    return send_within_time(request, *parsed);
  } catch (const TransportError& error) {
    // A spent network budget says nothing of the platform: only a request that ran
    // out of its own time marks it.
    const std::optional<Clock::duration> left = NetworkBudget::remaining();
    const bool budget_spent = left && *left <= Clock::duration::zero();
    // A time-out in any phase counts, resolving and connecting included. Redirects stay within one
    // origin, so the key also fits a time-out on a later hop. The plain throw below passes the
    // original error on unchanged.
    if (error.kind() == TransportErrorKind::timeout && !budget_spent) note_unanswered(silent_key);
    throw;
  }
}

std::optional<std::string> unanswered_origin() {
  const std::lock_guard<std::mutex> lock(g_unanswered_mutex);
  if (g_unanswered.empty()) return std::nullopt;
  return g_unanswered.front();
}

namespace {

HttpResponse send_within_time(const HttpRequest& request, const Url& parsed_url) {
  const Url* parsed = &parsed_url;
  Deadlines deadlines;
  Clock::time_point start = Clock::now();
  deadlines.total = start + request.timeout;
  if (auto left = NetworkBudget::remaining()) {
    if (*left <= Clock::duration::zero()) {
      fail(TransportErrorKind::timeout,
           "network time budget exhausted before contacting " + host_port(*parsed));
    }
    // With a timeout of 30 s and 12 s of budget left, the total becomes start + 12 s and later
    // time-outs are blamed on the budget. With 40 s left, the request's own limit stands.
    if (start + *left < deadlines.total) {
      deadlines.total = start + *left;
      deadlines.budget_bound = true;
    }
  }

  Url current = *parsed;
  // Taken once from the first URL and compared at every hop, because the caller's headers,
  // credentials among them, are sent again each time.
  const std::string origin = current.origin();
  std::string method = request.method;
  std::string body = request.body;
  HttpHeaders headers = request.headers;
  // With max_redirects at 3, hops 0, 1 and 2 may each follow a redirect, which makes four
  // exchanges at most; a redirect in the fourth answer fails.
  for (int hops = 0;; ++hops) {
    HttpResponse response = exchange(current, method, headers, body, request, deadlines);
    response.url = current.origin() + current.target;
    auto location = response.header("location");
    // A redirect status without a Location header is handed back as an ordinary answer, since
    // there is nowhere to go.
    if (!is_redirect(response.status) || request.max_redirects <= 0 || !location) {
      return response;
    }
    if (hops >= request.max_redirects) {
      fail(TransportErrorKind::redirect, "too many redirects from " + origin);
    }
    auto next = resolve_location(current, *location);
    if (!next) fail(TransportErrorKind::invalid_request, "redirect to an unusable location");
    if (next->origin() != origin) {
      fail(TransportErrorKind::redirect,
           "refused to follow a redirect from " + origin + " to " + next->origin());
    }
    // What browsers and common clients do: 303 always, and 301/302 after a POST,
    // continue as a GET without the body.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) &&
                                   iequals(method, "POST"))) {
      // The change lasts for the later hops too. A 307 or 308 skips this block and repeats the
      // method and body as they are. Content-Type goes along with the body it described.
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& header) { return iequals(header.first, "content-type"); });
    }
    current = *next;
  }
}

}  // namespace

}  // namespace trelbo::protocol
