#pragma once
// The identity of a repository as the platform knows it: the origin remote with its
// credentials removed (what project resolution and project creation send), and the
// canonical repository key `host/owner/name` derived from it (what decides whether a
// folder can be resolved to a project at all).
//
// Credentials never leave the machine: every remote this module answers has had its
// user information removed. Git is only queried, never changed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelbo::services {

// Host, owner and name of a git remote. `owner` may hold several path segments
// (GitLab groups: "group/subgroup").
struct RepoRef {
  std::string host;
  std::string owner;
  std::string name;

  // The lowercased "host/owner/name" that routes attestations to a project.
  std::string key() const;
  bool operator==(const RepoRef&) const = default;
};

// The remote with surrounding white space trimmed and, in a URL that names a scheme
// ("scheme://", also behind a remote helper: "<helper>::https://...",
// "git+https://..."), the user information and any query or fragment removed (see
// core::strip_url_credentials), so neither a user token nor an access token in the
// query leaves the machine. A remote without a scheme (the scp-like
// "user@host:path", or a local path) comes back trimmed but otherwise unchanged: it
// can name a user but not carry a password.
std::string strip_remote_credentials(std::string_view remote);

// Host, owner and name of a remote: "https://host[:port]/owner/name(.git)",
// "ssh://[user@]host[:port]/owner/name(.git)", "git://...", or scp-like
// "[user@]host:owner/name(.git)". The host is lowercased and loses any port; owner
// and name keep their case (key() folds it). nullopt for local paths, file URLs and
// remotes with fewer than two path segments.
std::optional<RepoRef> parse_remote(std::string_view remote);

// The URL of the repository's `origin` remote as git reports it, cleaned by
// strip_remote_credentials. nullopt when `repo_root` is absent, the repository has no
// origin remote (or none that is set), or anything fails. Never throws.
std::optional<std::string> origin_remote(const std::optional<std::filesystem::path>& repo_root);

// parse_remote of the origin remote; nullopt when there is none or it has no
// host/owner/name form. Never throws.
std::optional<RepoRef> origin_repo_ref(const std::optional<std::filesystem::path>& repo_root);
// The canonical repository key of the origin remote, or nullopt. Never throws.
std::optional<std::string> repo_key(const std::optional<std::filesystem::path>& repo_root);

}  // namespace trelbo::services
