#pragma once
// The aider adapter.
//
// aider keeps no session store this system reads and has no session id, so the
// adapter only tells whether aider is in use: from the two variables aider sets while
// it runs, or from its chat history file in the working directory or above it.
// Every other operation is the base's default: no hook rows, no skills, no notes.
//
// The history file is left behind by every earlier aider run, so it also marks as
// aider's the commits a person makes later in that tree (or anywhere below a home
// folder that holds one).
#include <filesystem>
#include <optional>
#include <string>

#include "agents/base.hpp"

namespace trelbo::agents {

inline constexpr std::string_view AIDER_HISTORY_FILE = ".aider.chat.history.md";

class AiderAdapter final : public AgentAdapter {
 public:
  std::string name() const override { return "aider"; }
  std::string provider() const override { return "aider"; }

  // The nearest AIDER_HISTORY_FILE that is a regular file (a link to one counts),
  // from the working directory (links resolved) up to the file-system root; nullopt
  // when there is none. Throws on a file-system error (a removed working directory).
  static std::optional<std::filesystem::path> find_history();

 protected:
  // AIDER_MODEL, then AIDER_ANALYTICS_LOG (non-empty), then find_history.
  bool do_detect() const override;
  // aider has no session id.
  std::optional<std::string> do_get_session_id(const std::filesystem::path&) const override { return std::nullopt; }
};

}  // namespace trelbo::agents
