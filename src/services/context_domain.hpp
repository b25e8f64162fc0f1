#pragma once
// Where one rules, memory or skills read or write goes: the user's personal tree, or
// a hosted scope (team, project, system) on the platform.
//
// The decision only routes: it authorizes nothing (the platform checks every id it
// is sent) and writes nothing. A refused request is the command-line parser's usage
// error, raised before the caller has done anything.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::services {

// The scopes a caller may ask for, in the order the --scope options list them.
inline constexpr std::array<std::string_view, 5> CONTEXT_DOMAINS = {"auto", "personal", "team", "project",
                                                                    "system"};

// One resolved target. Handed out by value.
struct ContextTarget {
  std::string requested_scope;                     // the request after --local was applied
  std::string scope;                               // "personal", "team", "project" or "system"
  core::Json scope_id = nullptr;                   // the team, project or system id; null for personal
  std::optional<std::filesystem::path> repo_root;  // nullopt outside a repository
  std::optional<std::string> api_key;              // set for every hosted target
  std::string api_url;
  core::Json project_id = nullptr;                 // the repository's linked project id, or null

  bool hosted() const { return scope != "personal"; }
  // A hosted write was meant ("auto" in a linked repository) but only the personal
  // tree is reachable, for want of a credential.
  bool fell_back_to_local() const {
    return scope == "personal" && requested_scope == "auto" && !project_id.is_null();
  }
};

struct ContextTargetOptions {
  bool local = false;
  std::optional<long long> team_id;
  std::optional<long long> system_id;
};

// Decides the target of `scope` (one of CONTEXT_DOMAINS) for the repository around the
// current directory:
//   - with `local` the request is "personal" ("auto" and "personal" only);
//   - "auto" is "project" when a project is connected (linked, with an API key), else
//     "personal";
//   - "project" takes the connected project's id, "team" the given team id (absent
//     means the caller's own team), "system" the given system id;
//   - every hosted target needs an API key.
// Refusals throw core::UsageError with: "unknown context scope: <scope>"; "--local
// cannot be combined with a hosted --scope"; "scope 'project' requires a connected
// project"; "scope 'system' requires a system id"; "scope '<scope>' requires a
// signed-in, user-scoped credential".
ContextTarget resolve_context_target(std::string_view scope, const ContextTargetOptions& options = {});

}  // namespace trelbo::services
