#include "commands/mcp.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

#include <stdexcept>

namespace trelbo::commands {
namespace {

// A hand-edited configuration file is never that large; refuse to rewrite a bigger one.
constexpr std::uint64_t MAX_MCP_JSON_BYTES = 4 * 1024 * 1024;

bool runs_trelbo(const core::Json& entry) {
  if (!entry.is_object()) return false;
  std::string line;
  if (const core::Json* command = core::find(entry, "command"); command && command->is_string()) {
    line = command->get<std::string>();
  }
  if (const core::Json* args = core::find(entry, "args"); args && args->is_array()) {
    for (const core::Json& arg : *args) {
      if (arg.is_string()) line += " " + arg.get<std::string>();
    }
  }
  return core::py_lower(line).find("trelbo") != std::string::npos;
}

}  // namespace

core::Json trelbo_entry() {
  core::Json entry = core::Json::object();
  entry["command"] = "trelbo";
  entry["args"] = core::Json::array({"mcp", "serve"});
  return entry;
}

bool install_trelbo_entry(const std::filesystem::path& repo_path, const TrelboEntryOptions&) {
  const std::filesystem::path file = repo_path / ".mcp.json";
  core::Json document = core::Json::object();
  if (core::exists(file)) {
    std::optional<std::string> text = core::read_file(file, MAX_MCP_JSON_BYTES);
    if (!text) throw std::runtime_error("Could not read " + file.string());
    if (!core::py_strip(*text).empty()) {
      std::optional<core::Json> parsed = core::try_loads(*text);
      if (!parsed || !parsed->is_object()) {
        throw std::runtime_error(file.string() + " is not a JSON object; fix or remove it and try again");
      }
      document = std::move(*parsed);
    }
  }
  if (!document.contains("mcpServers") || document["mcpServers"].is_null()) document["mcpServers"] = core::Json::object();
  core::Json& servers = document["mcpServers"];
  if (!servers.is_object()) {
    throw std::runtime_error("mcpServers in " + file.string() + " is not a JSON object; fix it and try again");
  }
  if (servers.contains("trelbo")) return false;
  for (const auto& [name, entry] : servers.items()) {
    if (runs_trelbo(entry)) return false;
  }
  servers["trelbo"] = trelbo_entry();
  std::error_code error;
  if (!core::atomic_write(file, core::dumps_indented(document, 2) + "\n", {}, &error)) {
    throw std::runtime_error("Could not write " + file.string() + ": " + error.message());
  }
  return true;
}

}  // namespace trelbo::commands
