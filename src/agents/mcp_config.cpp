#include "agents/mcp_config.hpp"

#include <exception>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;

std::optional<fs::path> find_mcp_config(const fs::path& cwd) {
  try {
    fs::path here = cwd / ".mcp.json";
    if (core::is_file(here)) return here;
    core::RunResult top = core::run_git(cwd, {"rev-parse", "--show-toplevel"});
    if (!top.ok()) return std::nullopt;
    fs::path root = core::py_strip(top.out);
    if (root.empty()) return std::nullopt;
    fs::path there = root / ".mcp.json";
    if (core::is_file(there)) return there;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace trelbo::agents
