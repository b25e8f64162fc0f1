/*
 * Gathers what a session can know about its repository in dependent steps (root, project id, API
 * URL and key, repo key), then picks the mode from the result. A step that throws leaves its field
 * at the default and the later ones still run.
 */
#include "services/session_setting.hpp"

#include "config/local_config.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "protocol/http_client.hpp"
#include "services/remote_key.hpp"
#include "services/shared.hpp"

namespace trelbo::services {

SessionSetting resolve_session(const ResolveSessionOptions& options) {
  SessionSetting session;
  session.api_url = protocol::DEFAULT_API_URL;
  try {
    session.repo_root = options.repo_root ? options.repo_root : core::find_repo_root();
  } catch (...) {
    session.repo_root = std::nullopt;
  }
  if (session.repo_root) {
    try {
      core::Json config = config::load_local_config(*session.repo_root);
      // Only a non-empty string or non-zero integer counts: 0, "", true and 1.5 all leave the
      // project id unset.
      if (const core::Json* id = core::find(config, "project_id"); id && core::py_truthy(*id) &&
                                                                    (id->is_string() || id->is_number_integer() || id->is_number_unsigned()))
        session.project_id = *id;
    } catch (...) {
    }
  }
  try {
    ApiContext context = resolve_api_context(session.repo_root);
    // URL and key are taken together, so a key that came with a refused URL is never paired with
    // the default one.
    if (is_permitted_api_url(context.api_url)) {
      session.api_url = context.api_url;
      if (context.api_key && !core::py_strip(*context.api_key).empty()) session.api_key = context.api_key;
    }
  } catch (...) {
  }
  const bool remote_decides = session.api_key && !session.linked();
  if (session.repo_root && (remote_decides || !options.remote_only_when_deciding)) {
    try {
      session.repo_key = repo_key(session.repo_root);
    } catch (...) {
    }
  }

  // Forcing changes the mode alone; the fields found above stay filled.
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
