#include "agents/aider.hpp"

#include <memory>

#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;

namespace {

bool set_and_not_empty(const char* name) {
  const std::optional<std::string> value = core::getenv_opt(name);
  return value && !value->empty();
}

}  // namespace

std::optional<fs::path> AiderAdapter::find_history() {
  fs::path folder = fs::canonical(fs::current_path());
  while (true) {
    fs::path candidate = folder / std::string(AIDER_HISTORY_FILE);
    if (fs::is_regular_file(candidate)) return candidate;
    if (folder == folder.root_path() || !folder.has_parent_path() || folder.parent_path() == folder)
      return std::nullopt;
    folder = folder.parent_path();
  }
}

bool AiderAdapter::do_detect() const {
  if (set_and_not_empty("AIDER_MODEL")) return true;
  if (set_and_not_empty("AIDER_ANALYTICS_LOG")) return true;
  return find_history().has_value();
}

AdapterPtr make_aider_adapter() { return std::make_shared<const AiderAdapter>(); }

}  // namespace trelbo::agents
