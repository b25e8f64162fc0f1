#include "hooks/agent_signals.hpp"

#include <string>

#include "core/env.hpp"

namespace trelbo::hooks {

bool is_agent_environment() {
  for (std::string_view name : AGENT_ENV_VARS) {
    const auto value = core::getenv_opt(std::string(name).c_str());
    if (value && !value->empty()) return true;
  }
  return false;
}

}  // namespace trelbo::hooks
