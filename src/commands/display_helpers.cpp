#include "commands/display_helpers.hpp"

#include <string>

#include "cli.hpp"
#include "core/text.hpp"
#include "display/output.hpp"

namespace trelbo::commands {

bool is_inactive_rule_status(const Json& status) {
  if (!status.is_string()) return false;
  std::string lowered = core::py_lower(status.get<std::string>());
  for (std::string_view inactive : INACTIVE_RULE_STATUSES)
    if (lowered == inactive) return true;
  return false;
}

std::string_view rule_type_of_section(std::string_view section) {
  for (const auto& [key, type] : RULE_SECTION_ORDER)
    if (key == section) return type;
  return {};
}

Json linked_project_id(const Json& local_config) {
  if (!local_config.is_object()) return nullptr;
  const Json* id = core::find(local_config, "project_id");
  if (!id || !core::py_truthy(*id)) return nullptr;
  return *id;
}

Json require_project(const Json& local_config, std::string_view feature, bool fatal) {
  Json id = linked_project_id(local_config);
  if (!id.is_null()) return id;
  std::string prefix = feature.empty() ? std::string() : display::escape(feature) + ": ";
  display::error(prefix +
                 "this repository is not linked to a trelbo project. Link it with "
                 "[bold]trelbo setup project <id>[/bold] or create one with [bold]trelbo project create[/bold].");
  if (fatal) throw cli::Exit{1};
  return nullptr;
}

}  // namespace trelbo::commands
