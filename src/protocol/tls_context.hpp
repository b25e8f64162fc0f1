#pragma once
// The one TLS client setup of the program, shared by the HTTP and the WebSocket
// transports: TLS 1.2 or later, the peer's certificate verified against the
// system's trust store (or the PEM bundle named by CA_BUNDLE_ENV), and the host
// name checked against it. Only the transports' own .cpp files include this
// header, so the rest of the program compiles without Asio.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "protocol/http_transport.hpp"

namespace trelbo::protocol {

// The shared client context, configured once per CA bundle and safe to share
// between threads. Throws TransportError (tls) when the trusted certificates
// cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> tls_client_context();

// True for an IPv4 or IPv6 literal (no SNI is sent for those).
bool is_ip_literal(const std::string& host);

// Sends the server name (for host names) and turns on certificate and host-name
// verification of `host` for one connection. Throws TransportError (tls).
template <class SslStream>
void verify_peer_as(SslStream& stream, const std::string& host) {
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw TransportError(TransportErrorKind::tls, "cannot set the TLS server name for " + host);
  }
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

}  // namespace trelbo::protocol
