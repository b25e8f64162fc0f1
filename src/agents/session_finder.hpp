#pragma once
// Which agent session this process runs in, with the tier that answered, strongest
// first:
//   "bound"     TRELBO_SESSION_ID, minted by a harness that spawned the agent;
//   "agent-env" the agent's own per-process variable its adapter declares;
//   "detected"  the adapter's lookup in the agent's store: a guess, and labelled
//               as one, since it cannot tell two live sessions of one repository
//               apart.
// The first two are exact because environment variables are per process: a shell
// started inside one session cannot see another's. A caller that shows a
// surprising id can say whether it was told the id or guessed it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.hpp"

namespace trelbo::agents {

struct ResolvedSession {
  std::optional<std::string> session_id;  // absent exactly when unresolved
  std::string source;                     // "bound", "agent-env", "detected", "unresolved"

  bool operator==(const ResolvedSession&) const = default;
};

// The session of the agent `adapter` stands for (nullptr: no agent detected, and
// then no answer at all, whatever the environment holds). repo_root goes to the
// adapter's lookup unchanged.
ResolvedSession resolve_session(const AgentAdapter* adapter,
                                const std::filesystem::path& repo_root);
inline ResolvedSession resolve_session(const AdapterPtr& adapter,
                                       const std::filesystem::path& repo_root) {
  return resolve_session(adapter.get(), repo_root);
}

// The agent's own session id from the variables its adapter declares, for a caller
// that knows the agent only by name; never TRELBO_SESSION_ID, never the store.
std::optional<std::string> native_session_id(std::string_view agent_name);

// The first of the named variables whose value is not blank, stripped.
std::optional<std::string> first_env_value(const std::vector<std::string>& names);

// Longest session id handed to an adapter.
inline constexpr std::size_t MAX_SESSION_ID_LENGTH = 200;
// Whether a session id that came from outside (a command line, the environment, a
// hook payload) may be handed to an adapter, which builds file names and store
// queries from it: 1 to MAX_SESSION_ID_LENGTH letters, digits and ". _ : @ + = -",
// not starting with "." or "-" and without "..", so it can never name a path
// separator or a parent directory.
bool is_safe_session_id(std::string_view id);

}  // namespace trelbo::agents
