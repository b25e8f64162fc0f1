#include "commands/state_views.hpp"

#include <string>
#include <vector>

#include "commands/change_paths.hpp"
#include "core/json.hpp"
#include "mcp_server/server.hpp"
#include "services/shared.hpp"
#include "services/watch_data.hpp"

namespace trelbo::commands {

using core::Json;

void register_mcp_impact_tool() {
  mcp_server::mcp().set_handler("get_impact", [](const Json& arguments) {
    const std::optional<std::filesystem::path> root = services::find_repo_root();
    if (!root) return mcp_server::ToolResult{"not inside a git repository", true};
    // Agents name files relative to the root or absolute; the map keys are relative.
    std::vector<std::string> files;
    for (const Json& file : arguments.at("files")) {
      files.push_back(_normalize_filepath(file.get<std::string>(), *root));
    }
    const services::watch_data::Impact impact = services::watch_data::impact_for_files(*root, files);
    return mcp_server::ToolResult{core::dumps_indented(impact.to_json(), 2, false, false)};
  });
}

}  // namespace trelbo::commands
