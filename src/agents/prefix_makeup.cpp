#include "agents/prefix_makeup.hpp"

#include <cerrno>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/mcp_config.hpp"
#include "config/personal_layer.hpp"
#include "config/settings.hpp"
#include "core/fs.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp_server/server.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.agents.prefix_makeup");
  return instance;
}

void log_failure(std::string_view message, const std::exception& error) {
  logger().debug(std::string(message) + "\n" + error.what());
}

Json make_row(std::string_view label, std::string_view kind, long long tokens, std::optional<long long> count,
              std::string_view confidence) {
  Json row = Json::object();
  row["label"] = label;
  row["kind"] = kind;
  row["tokens"] = tokens;
  if (count) row["count"] = *count;
  row["confidence"] = confidence;
  return row;
}

// Whether a regular file is at path. Absence answers false; any other failure of
// the test (a permission problem on the way) throws.
bool is_regular_file_strict(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    throw fs::filesystem_error("cannot test", path, ec);
  }
  return fs::is_regular_file(status);
}

// The text of a regular file: UTF-8 with undecodable bytes replaced, CR LF and a
// lone CR read as LF; nullopt when it is not a regular file or cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  if (!core::is_file(path)) return std::nullopt;
  auto bytes = core::read_file(path);
  if (!bytes) return std::nullopt;
  return core::universal_newlines(core::decode_utf8_replace(*bytes));
}

// --- Instruction files ------------------------------------------------------------------

std::vector<fs::path> claude_instruction_files(const fs::path& cwd) {
  fs::path start = cwd;
  std::error_code ec;
  fs::path absolute = fs::absolute(cwd, ec);
  if (!ec) {
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (!ec) start = resolved;
  }
  std::vector<fs::path> files;
  std::set<fs::path> seen;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    fs::path candidate = dir / "CLAUDE.md";
    if (seen.insert(candidate).second && is_regular_file_strict(candidate)) files.push_back(candidate);
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  fs::path home = core::home_dir();
  if (!home.empty()) {
    fs::path user_file = home / ".claude" / "CLAUDE.md";
    if (!seen.count(user_file) && is_regular_file_strict(user_file)) files.push_back(user_file);
  }
  return files;
}

std::optional<Json> instructions_row(const fs::path& cwd) {
  long long total = 0;
  for (const auto& file : claude_instruction_files(cwd)) {
    if (auto text = read_text(file)) total += static_cast<long long>(core::py_len(*text));
  }
  if (total == 0) return std::nullopt;
  return make_row("Custom instructions, rules & memory", "instructions", estimate_tokens_from_chars(total), std::nullopt,
                  "approx");
}

// --- Skill menu -----------------------------------------------------------------------

std::vector<fs::path> skill_frontmatter_dirs() {
  std::vector<fs::path> dirs = {core::home_dir() / ".claude" / "skills"};
  try {
    dirs.push_back(config::skills_dir());
  } catch (const std::exception& error) {
    log_failure("Could not resolve trelbo personal skills dir", error);
  }
  return dirs;
}

// The characters of the front matter at the very start of a text: "---", a line
// feed, the shortest run up to a line feed followed by "---", through those three
// hyphens (a closing line of four hyphens closes after its third). Zero when the
// text has none.
std::size_t frontmatter_chars(std::string_view text) {
  if (!core::starts_with(text, "---\n")) return 0;
  std::size_t close = text.find("\n---", 4);
  if (close == std::string_view::npos) return 0;
  return core::py_len(text.substr(0, close + 4));
}

std::optional<Json> skills_row() {
  long long total = 0;
  long long count = 0;
  for (const auto& dir : skill_frontmatter_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed, or stops listing, keeps what it gave so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& skill_dir = it->path();
      std::error_code type_ec;
      if (!fs::is_directory(skill_dir, type_ec)) continue;
      if (skill_dir.filename().string().find(".disabled") != std::string::npos) continue;
      auto text = read_text(skill_dir / "SKILL.md");
      if (!text) continue;
      std::size_t chars = frontmatter_chars(*text);
      if (chars == 0) continue;
      total += static_cast<long long>(chars);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return make_row("Skill menu", "skills", estimate_tokens_from_chars(total), count, "approx");
}

// --- MCP server rows --------------------------------------------------------------------

std::optional<Json> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto value = core::try_loads(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Adds the servers of a configuration object's `mcpServers`; a name already taken
// keeps its earlier entry, and only object entries are taken.
void merge_servers(Json& entries, const Json& config) {
  auto it = config.find("mcpServers");
  if (it == config.end() || !core::py_truthy(*it)) return;
  if (!it->is_object()) throw std::runtime_error("mcpServers is not an object");
  for (const auto& item : it->items()) {
    if (item.value().is_object() && !entries.contains(item.key())) entries[item.key()] = item.value();
  }
}

// The project's `.mcp.json` as the MCP registration finds it, else the one in the
// working directory.
std::optional<fs::path> project_mcp_config(const fs::path& cwd) {
  try {
    return find_mcp_config(cwd);
  } catch (const std::exception&) {
    fs::path candidate = cwd / ".mcp.json";
    if (core::is_file(candidate)) return candidate;
    return std::nullopt;
  }
}

std::string project_key(const fs::path& cwd) {
  std::error_code ec;
  fs::path absolute = fs::absolute(cwd, ec);
  if (ec) return cwd.string();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return cwd.string();
  return resolved.make_preferred().string();
}

// The two members of ~/.claude.json the MCP rows read: `mcpServers` and, of
// `projects`, only the entry of `key`. The file grows with every project and
// prompt (megabytes in a long-used install) and the session notes are polled, so
// the rest is skipped by simdjson's on-demand scan rather than built; a later
// duplicate key wins, as in json.loads. Text simdjson refuses (undecodable bytes,
// NaN) goes through read_json, which reads it as Python does.
std::optional<Json> read_user_servers(const fs::path& path, const std::string& key) {
  const std::optional<std::string> bytes = core::is_file(path) ? core::read_file(path) : std::nullopt;
  if (!bytes) return std::nullopt;
  static constexpr std::string_view wanted[] = {"mcpServers", "projects"};
  Json picked = Json::object();
  core::FastParser parser;
  const bool parsed = parser.parse(*bytes, [&](simdjson::ondemand::object& record) {
    for (simdjson::ondemand::field field : record) {
      const int which = core::match_key(field, wanted);
      if (which == 0) {
        picked["mcpServers"] = core::fast_value(field.value());
      } else if (which == 1) {
        simdjson::ondemand::value projects = field.value();
        if (projects.type().value() != simdjson::ondemand::json_type::object) {
          picked["projects"] = core::fast_value(projects);
          continue;
        }
        Json entry = Json::object();
        for (simdjson::ondemand::field project : core::object_of(projects)) {
          if (project.unescaped_key().value() == key) entry[key] = core::fast_value(project.value());
        }
        picked["projects"] = std::move(entry);
      }
    }
  });
  if (parsed) return picked;
  return read_json(path);
}

Json mcp_server_entries(const fs::path& cwd) {
  Json entries = Json::object();
  if (auto project_file = project_mcp_config(cwd)) {
    if (auto config = read_json(*project_file); config && !config->empty()) merge_servers(entries, *config);
  }
  fs::path home = core::home_dir();
  if (home.empty()) throw std::runtime_error("the home directory cannot be determined");
  auto user = read_user_servers(home / ".claude.json", project_key(cwd));
  if (!user || user->empty()) return entries;
  merge_servers(entries, *user);
  auto projects = user->find("projects");
  if (projects == user->end() || !projects->is_object()) return entries;
  auto project = projects->find(project_key(cwd));
  if (project == projects->end() || !project->is_object()) return entries;
  merge_servers(entries, *project);
  return entries;
}

// Whether an entry's command line runs this program.
bool is_trelbo_server(const Json& entry) {
  if (!entry.is_object()) return false;
  std::vector<std::string> parts;
  if (auto command = entry.find("command"); command != entry.end() && command->is_string()) {
    parts.push_back(command->get<std::string>());
  }
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) parts.push_back(arg.get<std::string>());
    }
  }
  return core::py_lower(core::join(parts, " ")).find("trelbo") != std::string::npos;
}

std::optional<fs::path> schema_cache_path() {
  try {
    fs::path dir = config::get_config_dir();
    if (dir.empty()) return std::nullopt;
    return dir / "cache" / "mcp-schema.json";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// int() of a cached member: integers, floats (truncated), booleans and decimal text.
std::optional<long long> to_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<long long>(std::trunc(number));
  }
  if (!value->is_string()) return std::nullopt;
  std::string text = core::py_strip(value->get<std::string>());
  std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  errno = 0;
  long long number = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return number;
}

std::optional<std::pair<long long, long long>> cached_schema_size(const fs::path& cache) {
  auto bytes = core::read_file(cache);
  if (!bytes) return std::nullopt;
  auto data = core::try_loads(*bytes);
  if (!data || !data->is_object()) return std::nullopt;
  const Json* version = core::find(*data, "version");
  if (!version || !version->is_string() || version->get<std::string>() != TRELBO_VERSION) return std::nullopt;
  auto tools = to_integer(core::find(*data, "tool_count"));
  auto chars = to_integer(core::find(*data, "schema_chars"));
  if (!tools || !chars) return std::nullopt;
  return std::make_pair(*tools, *chars);
}

// (tool count, JSON characters of their descriptions) of the program's own MCP
// tools, from the cache while it belongs to this version, else measured and stored.
std::optional<std::pair<long long, long long>> trelbo_tool_schema_size() {
  auto cache = schema_cache_path();
  if (cache) {
    if (auto cached = cached_schema_size(*cache)) return cached;
  }
  long long tools = 0;
  long long chars = 0;
  try {
    for (const auto& tool : mcp_server::mcp().tools()) {
      Json description = Json::object();
      description["name"] = tool.name;
      description["description"] = tool.description;
      description["parameters"] = tool.input_schema;
      chars += static_cast<long long>(core::py_len(core::dumps_default(description)));
      ++tools;
    }
  } catch (const std::exception& error) {
    log_failure("trelbo MCP tool schema introspection failed", error);
    return std::nullopt;
  }
  if (cache) {
    Json record = Json::object();
    record["version"] = TRELBO_VERSION;
    record["tool_count"] = tools;
    record["schema_chars"] = chars;
    // A reader never sees a torn cache: the file is replaced in one rename.
    core::atomic_write(*cache, core::dumps_default(record));
  }
  return std::make_pair(tools, chars);
}

std::vector<Json> mcp_rows(const fs::path& cwd) {
  Json entries = mcp_server_entries(cwd);
  bool configured = false;
  for (const auto& item : entries.items()) {
    if (item.key() == "trelbo" || is_trelbo_server(item.value())) {
      configured = true;
      break;
    }
  }
  if (!configured) return {};
  auto size = trelbo_tool_schema_size();
  if (!size) return {};
  return {make_row("Tool schemas", "mcp", estimate_tokens_from_chars(size->second), size->first, "exact")};
}

// --- The remainder ----------------------------------------------------------------------

std::optional<Json> base_row(std::optional<long long> first_stable_tokens, const std::vector<Json>& measured_rows) {
  if (!first_stable_tokens) return std::nullopt;
  long long measured = 0;
  for (const auto& row : measured_rows) {
    auto tokens = row.find("tokens");
    if (tokens != row.end() && tokens->is_number_integer()) measured += tokens->get<long long>();
  }
  long long base = *first_stable_tokens - measured;
  if (base < 0) {
    logger().debug("prefix_makeup: measured rows (" + std::to_string(measured) + " tokens) overshoot first_stable_tokens (" +
                   std::to_string(*first_stable_tokens) + "); clamping base to 0");
    base = 0;
  }
  return make_row("System prompt & instructions", "base", base, std::nullopt, "opaque");
}

}  // namespace

long long estimate_tokens_from_chars(long long chars) {
  long long quotient = chars / CHARS_PER_TOKEN;
  if (chars % CHARS_PER_TOKEN != 0 && chars < 0) --quotient;
  return quotient;
}

std::optional<Json> prefix_makeup(const fs::path& cwd, std::optional<long long> first_stable_tokens,
                                  std::string_view agent) {
  if (agent != "claude-code") return std::nullopt;
  if (!first_stable_tokens || *first_stable_tokens == 0) return std::nullopt;
  std::vector<Json> rows;
  try {
    if (auto row = instructions_row(cwd)) rows.push_back(std::move(*row));
  } catch (const std::exception& error) {
    log_failure("prefix_makeup: instructions row failed", error);
  }
  try {
    if (auto row = skills_row()) rows.push_back(std::move(*row));
  } catch (const std::exception& error) {
    log_failure("prefix_makeup: skills row failed", error);
  }
  try {
    for (auto& row : mcp_rows(cwd)) rows.push_back(std::move(row));
  } catch (const std::exception& error) {
    log_failure("prefix_makeup: mcp rows failed", error);
  }
  try {
    if (auto row = base_row(first_stable_tokens, rows)) rows.push_back(std::move(*row));
  } catch (const std::exception& error) {
    log_failure("prefix_makeup: base row failed", error);
  }
  if (rows.empty()) return std::nullopt;
  Json record = Json::object();
  record["rows"] = rows;
  return record;
}

}  // namespace trelbo::agents
