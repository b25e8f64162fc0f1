#pragma once
// The session decision every command makes first: is this workspace connected to a
// platform project, resolvable to one, or local only.
//
//   connected   a project id is linked in the local configuration and an API key is known
//   resolvable  an API key is known and the origin remote gives a repository key, so
//               the project can be resolved (and linked) on the platform
//   local       anything else: nothing goes over the network
//
// The decision is gathered from disk and git on every call and kept nowhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/http_client.hpp"

namespace trelbo::services {

// The session of one workspace. Built by resolve_session and handed out by value.
struct SessionSetting {
  std::optional<std::filesystem::path> repo_root;  // nullopt outside a repository
  core::Json project_id = nullptr;                 // the linked id (integer or text), or null
  std::optional<std::string> api_key;              // nullopt: no usable credential
  std::string api_url;
  std::optional<std::string> repo_key;             // host/owner/name of the origin remote
  std::string mode = "local";                      // "connected", "resolvable" or "local"

  bool in_repo() const { return repo_root.has_value(); }
  bool linked() const { return !project_id.is_null(); }
  bool connected() const { return mode == "connected"; }
  bool resolvable() const { return mode == "resolvable"; }
  bool local() const { return mode == "local"; }
};

struct ResolveSessionOptions {
  // The mode is "local" whatever is known (the other fields are still filled in).
  bool force_local = false;
  // The workspace to describe; the repository around the current directory when absent.
  std::optional<std::filesystem::path> repo_root;
  // Ask git for the origin remote only when it decides the mode (a key is known and no
  // project is linked); `repo_key` is left unset otherwise. For the post-commit road,
  // where a git call is a noticeable share of what the commit costs.
  bool remote_only_when_deciding = false;
};

// The session of a workspace. Never throws for a workspace it can describe: a step
// that fails (git, an unreadable configuration) counts as "not known". An API URL that
// is not permitted makes the key unusable: the key is dropped and the URL is the
// platform's default, so the key is never sent there.
SessionSetting resolve_session(const ResolveSessionOptions& options = {});

// Where an API key may be sent (the platform client's rule, which every caller
// shares): https, or plain http to this machine only.
using protocol::is_permitted_api_url;

}  // namespace trelbo::services
