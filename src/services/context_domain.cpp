/*
 * Checks the scope request, then reads the repository's local config and API context, and from
 * these settles one ContextTarget. The scope and --local refusals come before any lookup, and the
 * later refusals depend on what the lookups found. A project counts as connected only with both a
 * usable id and a non-blank API key.
 */
#include "services/context_domain.hpp"

#include <algorithm>

#include "config/local_config.hpp"
#include "core/command_errors.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "services/shared.hpp"

namespace trelbo::services {

namespace {

// A project id of 0, an empty string, a boolean, a float or null leaves the repository unlinked.
bool usable_id(const core::Json& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  return false;
}

}  // namespace

ContextTarget resolve_context_target(std::string_view scope, const ContextTargetOptions& options) {
  if (std::find(CONTEXT_DOMAINS.begin(), CONTEXT_DOMAINS.end(), scope) == CONTEXT_DOMAINS.end())
    throw core::UsageError("unknown context scope: " + std::string(scope));
  if (options.local && scope != "auto" && scope != "personal")
    throw core::UsageError("--local cannot be combined with a hosted --scope");

  ContextTarget target;
  target.requested_scope = options.local ? "personal" : std::string(scope);
  target.repo_root = core::find_repo_root();
  if (target.repo_root) {
    core::Json config = config::load_local_config(*target.repo_root);
    if (const core::Json* id = core::find(config, "project_id"); id && usable_id(*id)) target.project_id = *id;
  }
  ApiContext context = resolve_api_context(target.repo_root);
  // A key of only whitespace is dropped here, so has_value() below means a non-blank key; the
  // stored key itself is not stripped.
  if (context.api_key && !core::py_strip(*context.api_key).empty()) target.api_key = context.api_key;
  target.api_url = context.api_url;
  bool connected = !target.project_id.is_null() && target.api_key.has_value();

  const std::string& requested = target.requested_scope;
  if (requested == "auto") {
    target.scope = connected ? "project" : "personal";
  } else {
    target.scope = requested;
  }
  if (target.scope == "project") {
    if (!connected) throw core::UsageError("scope 'project' requires a connected project");
    target.scope_id = target.project_id;
  } else if (target.scope == "team") {
    // Without a team id, scope_id stays null and the target is still accepted.
    if (options.team_id) target.scope_id = *options.team_id;
  } else if (target.scope == "system") {
    if (!options.system_id) throw core::UsageError("scope 'system' requires a system id");
    target.scope_id = *options.system_id;
  }
  // For "project" the key was already proven by `connected`, so this refusal concerns "team" and
  // "system".
  if (target.hosted() && !target.api_key)
    throw core::UsageError("scope '" + target.scope + "' requires a signed-in, user-scoped credential");
  return target;
}

}  // namespace trelbo::services
