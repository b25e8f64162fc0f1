/*
 * Reduces the text of a git remote to host, owner and name, and to one lowercase key. The origin
 * functions build on each other: the URL is fetched and cleaned, `parse_remote` tells the scheme
 * form from the scp-like one, and both end in `from_host_and_path`, which applies the shared
 * checks. Whatever does not fit comes back as nullopt.
 */
#include "services/remote_key.hpp"

#include <vector>

#include "core/text.hpp"
#include "tools/git_ops.hpp"

namespace trelbo::services {

namespace {

// Empty segments vanish, so leading, doubled and trailing slashes do not matter: "/team//app/"
// gives "team" and "app".
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      if (!current.empty()) segments.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

std::optional<RepoRef> from_host_and_path(std::string_view host, std::string_view path) {
  if (host.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
  auto segments = path_segments(path);
  if (segments.size() < 2) return std::nullopt;
  std::string name = segments.back();
  segments.pop_back();
  // The suffix goes before the name is checked, because removing it can leave nothing (".git") or
  // a dot name ("...git" becomes "..").
  if (core::ends_with(name, ".git")) name.resize(name.size() - 4);
  if (name.empty()) return std::nullopt;
  for (const auto& segment : segments) {
    if (segment == "." || segment == "..") return std::nullopt;
  }
  if (name == "." || name == "..") return std::nullopt;
  return RepoRef{core::py_lower(host), core::join(segments, "/"), name};
}

// The host of an authority "host", "host:port" or "[v6]:port", without the port.
std::string_view host_of(std::string_view authority) {
  // Brackets come first since an IPv6 address has colons of its own: "[::1]:22" gives "::1". An
  // unclosed bracket gives an empty host, which `from_host_and_path` refuses.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

// Folding case here makes remotes that differ only in case share a key, though their RepoRefs
// compare unequal.
std::string RepoRef::key() const { return core::py_lower(host + "/" + owner + "/" + name); }

std::string strip_remote_credentials(std::string_view remote) {
  return core::strip_url_credentials(core::py_strip(remote));
}

std::optional<RepoRef> parse_remote(std::string_view remote) {
  // Cleaning must come first: `host_of` cuts at the first colon and would take the user in
  // "user:word@host" for the host.
  std::string text = strip_remote_credentials(remote);
  auto scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = core::py_lower(std::string_view(text).substr(0, scheme_end));
    if (scheme == "file") return std::nullopt;
    std::string_view rest = std::string_view(text).substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return from_host_and_path(host_of(rest.substr(0, slash)), rest.substr(slash));
  }
  // scp-like: [user@]host:path, where no "/" comes before the ":" (git's own rule
  // for telling it from a local path).
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto slash = text.find('/');
  if (slash != std::string::npos && slash < colon) return std::nullopt;
  std::string_view authority = std::string_view(text).substr(0, colon);
  // Cleaning leaves a scheme-less remote's user in place, so it is cut here:
  // "git@host:team/app.git" gives host "host", owner "team" and name "app".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // "C:\repo" and "C:/repo" are Windows paths, not a host called "C".
  if (authority.size() == 1) return std::nullopt;
  return from_host_and_path(authority, std::string_view(text).substr(colon + 1));
}

std::optional<std::string> origin_remote(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return std::nullopt;
  try {
    auto url = tools::get_remote_url(*repo_root);
    if (!url) return std::nullopt;
    std::string cleaned = strip_remote_credentials(*url);
    // A URL that is blank once trimmed counts as no remote.
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RepoRef> origin_repo_ref(const std::optional<std::filesystem::path>& repo_root) {
  try {
    auto remote = origin_remote(repo_root);
    if (!remote) return std::nullopt;
    return parse_remote(*remote);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> repo_key(const std::optional<std::filesystem::path>& repo_root) {
  auto ref = origin_repo_ref(repo_root);
  if (!ref) return std::nullopt;
  return ref->key();
}

}  // namespace trelbo::services
