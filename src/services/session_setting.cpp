#include "services/session_setting.hpp"

#include "core/text.hpp"
#include "protocol/http_client.hpp"
#include "services/remote_key.hpp"
#include "services/shared.hpp"

namespace trelbo::services {

namespace {

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!core::starts_with(host, "127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

bool is_permitted_api_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string scheme = core::py_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A URL carrying user information is refused: it would be sent along with the key.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  }
  std::string host;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = core::py_lower(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback(core::py_lower(host));
}

SessionSetting resolve_session(const ResolveSessionOptions& options) {
  SessionSetting session;
  session.api_url = protocol::DEFAULT_API_URL;
  try {
    session.repo_root = options.repo_root ? options.repo_root : find_repo_root();
  } catch (...) {
    session.repo_root = std::nullopt;
  }
  if (session.repo_root) {
    try {
      session.repo_key = repo_key(session.repo_root);
    } catch (...) {
    }
    try {
      core::Json config = load_local_config(*session.repo_root);
      if (const core::Json* id = core::find(config, "project_id"); id && core::py_truthy(*id) &&
                                                                    (id->is_string() || id->is_number_integer() || id->is_number_unsigned()))
        session.project_id = *id;
    } catch (...) {
    }
  }
  try {
    ApiContext context = resolve_api_context(session.repo_root);
    if (is_permitted_api_url(context.api_url)) {
      session.api_url = context.api_url;
      if (context.api_key && !core::py_strip(*context.api_key).empty()) session.api_key = context.api_key;
    }
  } catch (...) {
  }

  if (options.force_local) {
    session.mode = "local";
  } else if (session.api_key && session.linked()) {
    session.mode = "connected";
  } else if (session.api_key && session.repo_key) {
    session.mode = "resolvable";
  } else {
    session.mode = "local";
  }
  return session;
}

}  // namespace trelbo::services
