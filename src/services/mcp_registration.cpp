#include "services/mcp_registration.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "agents/registry.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "services/json_text.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A hand-edited configuration file is never that large; refuse to rewrite a bigger one.
constexpr std::uint64_t MAX_CONFIG_BYTES = 4 * 1024 * 1024;
constexpr std::string_view SERVER_NAME = "trelbo";

Json copilot_entry() {
  return Json{{"type", "stdio"}, {"command", "trelbo"}, {"args", Json::array({"mcp", "serve"})}};
}
Json opencode_entry() {
  return Json{{"type", "local"}, {"command", Json::array({"trelbo", "mcp", "serve"})}, {"enabled", true}};
}

enum class Format { json, toml };

struct Target {
  std::string_view agent;  // canonical agent name
  std::string_view file;   // below the workspace
  Format format;
  std::string_view table;  // the member that holds the servers
  Json (*entry)();
};

constexpr Target TARGETS[] = {
    {"claude-code", ".mcp.json", Format::json, "mcpServers", trelbo_entry},
    // Devin's project settings hold its servers beside its hooks.
    {"devin", ".devin/config.json", Format::json, "mcpServers", trelbo_entry},
    {"cursor", ".cursor/mcp.json", Format::json, "mcpServers", trelbo_entry},
    {"gemini-cli", ".gemini/settings.json", Format::json, "mcpServers", trelbo_entry},
    {"codex-cli", ".codex/config.toml", Format::toml, "mcp_servers", nullptr},
    {"opencode", "opencode.json", Format::json, "mcp", opencode_entry},
    {"copilot", ".vscode/mcp.json", Format::json, "servers", copilot_entry},
};

const Target* target_for(std::string_view agent) {
  std::string name = agents::normalize_agent_name(agent);
  if (name == "github-copilot") name = "copilot";
  for (const Target& target : TARGETS)
    if (target.agent == name) return &target;
  return nullptr;
}

std::string display(const fs::path& path) { return path.string(); }

// The target's file in a workspace, refused when its real location is elsewhere.
// The target's file below the workspace as the agent reads it: OpenCode takes either
// spelling, and an existing `.jsonc` is the one in use.
fs::path file_in(const Target& target, const fs::path& workspace) {
  fs::path relative(target.file);
  if (target.agent == "opencode" && !core::exists(workspace / relative) && core::exists(workspace / "opencode.jsonc"))
    relative = "opencode.jsonc";
  return relative;
}

fs::path locate(const Target& target, const fs::path& workspace) {
  const fs::path relative = file_in(target, workspace);
  auto confined = core::confined_join(workspace, relative);
  if (!confined)
    throw McpConfigError(display(workspace / relative) + " leads outside " + display(workspace) +
                         "; trelbo does not write through it");
  return *confined;
}

std::optional<unsigned> mode_of(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  return static_cast<unsigned>(status.permissions()) & 07777u;
}

void write_file(const fs::path& path, std::string_view text) {
  core::WriteOptions options;
  options.mode = mode_of(path).value_or(0644);
  std::error_code error;
  if (!core::atomic_write(path, text, options, &error))
    throw McpConfigError("Could not write " + display(path) + ": " + error.message());
}

// Deletes a file that was left with nothing, and the folder trelbo made for it when
// that is empty now.
void delete_emptied(const fs::path& path, const fs::path& workspace) {
  if (!core::remove_file(path)) throw McpConfigError("Could not remove " + display(path));
  fs::path parent = path.parent_path();
  std::error_code ignored;
  if (parent != workspace && parent.filename().string().rfind('.', 0) == 0) fs::remove(parent, ignored);
}

std::optional<std::string> read_existing(const fs::path& path) {
  if (!core::exists(path)) return std::nullopt;
  if (!core::is_file(path)) throw McpConfigError(display(path) + " is not a regular file; trelbo leaves it alone");
  auto text = core::read_file(path, MAX_CONFIG_BYTES);
  if (!text) throw McpConfigError("Could not read " + display(path) + " (unreadable, or larger than trelbo expects)");
  return text;
}

bool blank(std::string_view text) { return core::py_strip(text).empty(); }

// --- JSON files ----------------------------------------------------------------------

JsonText parse(const fs::path& path, const std::string& text) {
  if (blank(text)) return JsonText();
  try {
    JsonText doc(text);
    if (!doc.value().is_object())
      throw McpConfigError(display(path) + " is not a JSON object; fix or remove it and try again");
    return doc;
  } catch (const JsonTextError& error) {
    throw McpConfigError(display(path) + " is not a JSON object (it does not parse: " + error.what() +
                         "); trelbo leaves it as it is. Fix or remove it and try again");
  }
}

// Whether a server entry starts the program (its command line names trelbo).
bool runs_trelbo(const Json& entry) {
  if (!entry.is_object()) return false;
  std::string line;
  auto take = [&](const Json* value) {
    if (!value) return;
    if (value->is_string()) line += " " + value->get<std::string>();
    if (value->is_array())
      for (const Json& part : *value)
        if (part.is_string()) line += " " + part.get<std::string>();
  };
  take(core::find(entry, "command"));
  take(core::find(entry, "args"));
  return core::py_lower(line).find("trelbo") != std::string::npos;
}

bool add_json_server(const fs::path& path, std::string_view table, const Json& entry) {
  std::optional<std::string> text = read_existing(path);
  JsonText doc = text ? parse(path, *text) : JsonText();
  const std::string key(table);
  const Json* servers = doc.at({key});
  if (servers && !servers->is_null() && !servers->is_object())
    throw McpConfigError(std::string(table) + " in " + display(path) + " is not a JSON object; fix it and try again");
  if (!servers || servers->is_null()) {
    doc.set_member({}, key, Json{{std::string(SERVER_NAME), entry}});
  } else {
    if (servers->contains(SERVER_NAME)) return false;
    for (const auto& [name, existing] : servers->items())
      if (runs_trelbo(existing)) return false;
    doc.set_member({key}, std::string(SERVER_NAME), entry);
  }
  write_file(path, doc.text());
  return true;
}

void remove_json_server(const fs::path& path, std::string_view table, const fs::path& workspace) {
  std::optional<std::string> text = read_existing(path);
  if (!text || blank(*text)) return;
  JsonText doc = parse(path, *text);
  const std::string key(table);
  const Json* servers = doc.at({key});
  if (!servers || !servers->is_object() || !servers->contains(SERVER_NAME)) return;
  if (servers->size() > 1) {
    doc.erase({key, std::string(SERVER_NAME)});
  } else {
    doc.erase({key});
    if (doc.value().empty()) {
      delete_emptied(path, workspace);
      return;
    }
  }
  write_file(path, doc.text());
}

// --- Codex CLI's TOML -------------------------------------------------------------------

struct TomlLine {
  std::size_t begin;
  std::size_t end;  // past the line break
  std::string body;  // trimmed
};

std::vector<TomlLine> toml_lines(std::string_view text) {
  std::vector<TomlLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eol = text.find('\n', start);
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    lines.push_back({start, next, core::py_strip(text.substr(start, next - start))});
    start = next;
  }
  return lines;
}

// The name of a table header line ("[a . 'b']" -> "a.b"), or nullopt for any other
// line. Arrays of tables count as headers too.
std::optional<std::string> toml_header(const std::string& line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::size_t close = line.rfind(']');
  if (close == std::string::npos) return std::nullopt;
  std::string inner;
  for (char c : line.substr(1, close - 1))
    if (c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '[' && c != ']') inner += c;
  return inner;
}

bool is_trelbo_table(const std::string& name) {
  return name == "mcp_servers.trelbo" || core::starts_with(name, "mcp_servers.trelbo.");
}

bool toml_has_trelbo(std::string_view text) {
  std::string table;
  for (const TomlLine& line : toml_lines(text)) {
    if (auto header = toml_header(line.body)) {
      table = *header;
      if (is_trelbo_table(table)) return true;
      continue;
    }
    std::string key = line.body.substr(0, line.body.find('='));
    std::string compact;
    for (char c : key)
      if (c != ' ' && c != '\t' && c != '"' && c != '\'') compact += c;
    if (table == "mcp_servers" && (compact == "trelbo" || core::starts_with(compact, "trelbo."))) return true;
    if (table.empty() && (compact == "mcp_servers.trelbo" || core::starts_with(compact, "mcp_servers.trelbo.")))
      return true;
  }
  return false;
}

constexpr std::string_view CODEX_TABLE = "[mcp_servers.trelbo]\ncommand = \"trelbo\"\nargs = [\"mcp\", \"serve\"]\n";

bool add_toml_server(const fs::path& path) {
  std::string text = read_existing(path).value_or("");
  if (toml_has_trelbo(text)) return false;
  std::string next = text;
  if (!blank(next)) {
    if (next.back() != '\n') next += "\n";
    next += "\n";
  } else {
    next.clear();
  }
  next += CODEX_TABLE;
  write_file(path, next);
  return true;
}

void remove_toml_server(const fs::path& path, const fs::path& workspace) {
  std::optional<std::string> text = read_existing(path);
  if (!text) return;
  auto lines = toml_lines(*text);
  std::string out;
  std::size_t i = 0;
  bool removed = false;
  while (i < lines.size()) {
    auto header = toml_header(lines[i].body);
    if (!header || !is_trelbo_table(*header)) {
      out.append(*text, lines[i].begin, lines[i].end - lines[i].begin);
      ++i;
      continue;
    }
    // The table runs to the next header that is not one of its own sub-tables; its
    // trailing blank lines stay with what follows, and the blank line that set it
    // apart from what came before goes with it.
    std::size_t last = i;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      auto next = toml_header(lines[j].body);
      if (next && !is_trelbo_table(*next)) break;
      if (!lines[j].body.empty()) last = j;
    }
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
    if (!out.empty())
      for (std::size_t k = last + 1; k < j; ++k) out.append(*text, lines[k].begin, lines[k].end - lines[k].begin);
    i = j;
    removed = true;
  }
  if (!removed) return;
  if (blank(out)) {
    delete_emptied(path, workspace);
    return;
  }
  write_file(path, out);
}

// --- Both -------------------------------------------------------------------------------

bool add_server(const Target& target, const fs::path& workspace) {
  fs::path path = locate(target, workspace);
  return target.format == Format::toml ? add_toml_server(path) : add_json_server(path, target.table, target.entry());
}

void remove_server(const Target& target, const fs::path& workspace) {
  fs::path path = locate(target, workspace);
  if (target.format == Format::toml) remove_toml_server(path, workspace);
  else remove_json_server(path, target.table, workspace);
}

// Runs step for each target once per file, collecting the failures.
template <class Step>
void for_each_file(const std::vector<const Target*>& targets, Step&& step) {
  std::set<std::string_view> done;
  std::vector<std::string> failures;
  for (const Target* target : targets) {
    if (!done.insert(target->file).second) continue;
    try {
      step(*target);
    } catch (const McpConfigError& error) {
      failures.push_back(error.what());
    }
  }
  if (!failures.empty()) throw McpConfigError(core::join(failures, "; "));
}

}  // namespace

core::Json trelbo_entry() {
  core::Json entry = core::Json::object();
  entry["command"] = "trelbo";
  entry["args"] = core::Json::array({"mcp", "serve"});
  return entry;
}

bool install_trelbo_entry(const std::filesystem::path& repo_path, const TrelboEntryOptions&) {
  return add_server(TARGETS[0], repo_path);
}

std::optional<fs::path> mcp_config_for(std::string_view agent, const fs::path& workspace) {
  const Target* target = target_for(agent);
  if (!target) return std::nullopt;
  return workspace / file_in(*target, workspace);
}

void install_mcp_for_agent(std::string_view agent, const fs::path& target) {
  const Target* where = target_for(agent);
  if (!where)
    throw McpConfigError(std::string(agent) + " has no workspace MCP configuration trelbo can register the server in");
  add_server(*where, target);
}

void install_mcp_for_agents(const fs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  if (!agents) return;
  std::vector<const Target*> targets;
  for (const std::string& agent : *agents)
    if (const Target* target = target_for(agent)) targets.push_back(target);
  for_each_file(targets, [&](const Target& target) { add_server(target, repo_root); });
}

void remove_mcp_for_agents(const fs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<const Target*> targets{&TARGETS[0]};
  for (const Target& target : TARGETS)
    if (!agents) targets.push_back(&target);
  if (agents)
    for (const std::string& agent : *agents)
      if (const Target* target = target_for(agent)) targets.push_back(target);
  for_each_file(targets, [&](const Target& target) { remove_server(target, repo_root); });
}

}  // namespace trelbo::services
