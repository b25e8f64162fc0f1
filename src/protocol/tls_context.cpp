#include "protocol/tls_context.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <mutex>

#include "core/env.hpp"

namespace trelbo::protocol {

namespace ssl = boost::asio::ssl;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

std::shared_ptr<ssl::context> tls_client_context() {
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_bundle;
  std::string bundle = core::getenv_or(CA_BUNDLE_ENV);
  std::lock_guard lock(mutex);
  if (cached && cached_bundle == bundle) return cached;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (!bundle.empty()) {
    context->load_verify_file(bundle, ec);
    if (ec) {
      throw TransportError(TransportErrorKind::tls,
                           "cannot load the CA bundle named by TRELBO_CA_BUNDLE (" + ec.message() + ")");
    }
  } else {
    context->set_default_verify_paths(ec);
    if (ec) {
      throw TransportError(TransportErrorKind::tls, "cannot load the system's trusted certificates");
    }
  }
  cached = context;
  cached_bundle = bundle;
  return cached;
}

}  // namespace trelbo::protocol
