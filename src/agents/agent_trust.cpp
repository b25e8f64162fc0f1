#include "agents/agent_trust.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The largest agent settings file read; a larger one grants nothing.
constexpr std::uint64_t MAX_SETTINGS_BYTES = 4 * 1024 * 1024;

std::string canonical_name(std::string_view agent) {
  const AdapterPtr adapter = get_adapter_by_name(agent);
  return adapter ? adapter->name() : std::string(agent);
}

std::string root_text(const fs::path& repo_root) {
  const std::optional<fs::path> real = core::real_path(repo_root);
  return (real ? *real : repo_root).string();
}

fs::path codex_home() {
  if (std::optional<std::string> home = core::getenv_opt("CODEX_HOME"); home && !home->empty()) return *home;
  return core::home_dir() / ".codex";
}

// Whether a TOML table header line names the project table of `root`, with the key
// quoted either way: [projects."/w/app"] or [projects.'/w/app'].
bool is_project_header(std::string_view line, const std::string& root) {
  return line == "[projects.\"" + root + "\"]" || line == "[projects.'" + root + "']";
}

// Codex CLI's own reading of its config.toml, cut down to the one key it takes:
// trust_level inside the repository's project table.
bool codex_trusts(const fs::path& repo_root) {
  const std::optional<std::string> text = core::read_file(codex_home() / "config.toml", MAX_SETTINGS_BYTES);
  if (!text) return false;
  const std::string root = root_text(repo_root);
  bool inside = false;
  for (std::string_view raw : core::py_splitlines(*text)) {
    const std::string line = core::py_strip(raw);
    if (!line.empty() && line.front() == '[') {
      inside = is_project_header(line, root);
      continue;
    }
    if (!inside || !core::starts_with(line, "trust_level")) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = core::py_strip(std::string_view(line).substr(equals + 1));
    if (const std::size_t hash = value.find('#'); hash != std::string::npos) value = core::py_strip(value.substr(0, hash));
    return value == "\"trusted\"" || value == "'trusted'";
  }
  return false;
}

// --- Codex CLI's review of hooks -----------------------------------------------------------
//
// Codex runs a hook of a trusted project only once the user trusted that hook as it
// is now, in /hooks: config.toml then holds, for the hook's key
// "<hooks.json path>:<event>:<group index>:<handler index>", a table
// [hooks.state."<key>"] with trusted_hash = "sha256:<hex>", the hash of the hook's
// normalised definition. A changed hook has another hash and is skipped until it is
// reviewed again; `enabled = false` there switches it off.

struct HookState {
  std::optional<std::string> trusted_hash;
  bool disabled = false;
};

// The text of a TOML key as written, quotes and the escapes Codex writes undone.
std::string toml_key_text(std::string_view quoted) {
  if (quoted.size() < 2) return std::string(quoted);
  const char quote = quoted.front();
  if ((quote != '"' && quote != '\'') || quoted.back() != quote) return std::string(quoted);
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (quote == '\'') return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

// The value of `name = "text"` or `name = false` in a line, as text; nothing when the
// line does not set it.
std::optional<std::string> toml_value(std::string_view line, std::string_view name) {
  std::size_t at = line.find(name);
  while (at != std::string_view::npos) {
    const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '{' || line[at - 1] == ',' || line[at - 1] == '.';
    std::size_t next = at + name.size();
    while (next < line.size() && line[next] == ' ') ++next;
    if (starts && next < line.size() && line[next] == '=') {
      ++next;
      while (next < line.size() && line[next] == ' ') ++next;
      if (next < line.size() && (line[next] == '"' || line[next] == '\'')) {
        const std::size_t close = line.find(line[next], next + 1);
        if (close != std::string_view::npos) return std::string(line.substr(next + 1, close - next - 1));
      }
      const std::size_t end = line.find_first_of(" ,}#", next);
      return std::string(line.substr(next, end == std::string_view::npos ? std::string_view::npos : end - next));
    }
    at = line.find(name, at + 1);
  }
  return std::nullopt;
}

void read_state_line(std::string_view line, HookState& state) {
  if (std::optional<std::string> hash = toml_value(line, "trusted_hash")) state.trusted_hash = *hash;
  if (std::optional<std::string> enabled = toml_value(line, "enabled")) state.disabled = *enabled == "false";
}

// Every [hooks.state."<key>"] table of Codex's config.toml (also written as
// "<key>" = { ... } lines under [hooks.state]).
std::map<std::string, HookState> codex_hook_states() {
  std::map<std::string, HookState> states;
  const std::optional<std::string> text = core::read_file(codex_home() / "config.toml", MAX_SETTINGS_BYTES);
  if (!text) return states;
  constexpr std::string_view TABLE = "[hooks.state.";
  HookState* inside = nullptr;
  bool in_state_table = false;
  for (std::string_view raw : core::py_splitlines(*text)) {
    const std::string line = core::py_strip(raw);
    if (!line.empty() && line.front() == '[') {
      inside = nullptr;
      in_state_table = line == "[hooks.state]";
      if (core::starts_with(line, TABLE) && line.back() == ']')
        inside = &states[toml_key_text(std::string_view(line).substr(TABLE.size(), line.size() - TABLE.size() - 1))];
      continue;
    }
    if (inside) {
      read_state_line(line, *inside);
    } else if (in_state_table && !line.empty() && (line.front() == '"' || line.front() == '\'')) {
      const std::size_t close = line.find(line.front(), 1);
      if (close == std::string::npos) continue;
      read_state_line(std::string_view(line).substr(close + 1), states[toml_key_text(line.substr(0, close + 1))]);
    }
  }
  return states;
}

// "PreToolUse" -> "pre_tool_use", as Codex labels an event in a hook's key and hash.
std::string event_label(std::string_view event) {
  std::string out;
  for (std::size_t i = 0; i < event.size(); ++i) {
    const char c = event[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The hash Codex records for a command hook: SHA-256 of the sorted, compact JSON of
// the event label, the group's matcher as written, and the one handler normalised
// (its timeout filled in with 600 seconds, no Windows command).
std::string codex_hook_hash(const std::string& label, const Json* matcher, const Json& handler) {
  Json normal = Json::object();
  normal["type"] = "command";
  normal["command"] = handler["command"];
  long long timeout = 600;
  for (std::string_view key : {"timeout", "timeoutSec"})
    if (const Json* given = core::find(handler, key); given && given->is_number_integer()) {
      timeout = std::max<long long>(1, given->get<long long>());
      break;
    }
  normal["timeout"] = timeout;
  const Json* async = core::find(handler, "async");
  normal["async"] = async && async->is_boolean() && async->get<bool>();
  if (const Json* status = core::find(handler, "statusMessage"); status && status->is_string())
    normal["statusMessage"] = *status;
  Json identity = Json::object();
  identity["event_name"] = label;
  if (matcher && matcher->is_string()) identity["matcher"] = *matcher;
  identity["hooks"] = Json::array({std::move(normal)});
  return "sha256:" + core::sha256_hex(core::dumps_canonical(identity));
}

bool is_trelbo_command(const Json& handler) {
  const Json* command = core::find(handler, "command");
  return command && command->is_string() && core::starts_with(command->get_ref<const std::string&>(), "trelbo ");
}

// Each trelbo row of the repository's .codex/hooks.json: its key after `source` (the
// file's path) and the hash of the row as it is now.
struct CodexRow {
  std::string key_suffix;
  std::string hash;
};

std::vector<CodexRow> codex_trelbo_rows(const fs::path& file) {
  std::vector<CodexRow> rows;
  const std::optional<std::string> text = core::read_file(file, MAX_SETTINGS_BYTES);
  if (!text) return rows;
  const std::optional<Json> doc = core::try_loads(*text);
  const Json* events = doc && doc->is_object() ? core::find(*doc, "hooks") : nullptr;
  if (!events || !events->is_object()) return rows;
  for (const auto& [event, groups] : events->items()) {
    if (!groups.is_array()) continue;
    const std::string label = event_label(event);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Json* handlers = groups[g].is_object() ? core::find(groups[g], "hooks") : nullptr;
      if (!handlers || !handlers->is_array()) continue;
      for (std::size_t h = 0; h < handlers->size(); ++h) {
        const Json& handler = (*handlers)[h];
        if (!handler.is_object() || !is_trelbo_command(handler)) continue;
        rows.push_back({":" + label + ":" + std::to_string(g) + ":" + std::to_string(h),
                        codex_hook_hash(label, core::find(groups[g], "matcher"), handler)});
      }
    }
  }
  return rows;
}

fs::path codex_hooks_file(const fs::path& repo_root) { return repo_root / ".codex" / "hooks.json"; }

// Whether Codex will run every trelbo row of the repository's .codex/hooks.json: each
// reviewed and trusted as it is now, none switched off. No rows: nothing to review
// (the hooks check names missing ones).
bool codex_rows_reviewed(const fs::path& repo_root) {
  const fs::path file = codex_hooks_file(repo_root);
  const std::vector<CodexRow> rows = codex_trelbo_rows(file);
  if (rows.empty()) return true;
  const std::map<std::string, HookState> states = codex_hook_states();
  std::vector<std::string> sources{file.lexically_normal().string()};
  if (const std::optional<fs::path> real = core::real_path(file); real && real->string() != sources.front())
    sources.push_back(real->string());
  return std::all_of(rows.begin(), rows.end(), [&](const CodexRow& row) {
    return std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
      const auto found = states.find(source + row.key_suffix);
      return found != states.end() && !found->second.disabled && found->second.trusted_hash == row.hash;
    });
  });
}

std::optional<Json> json_file(const fs::path& path) {
  const std::optional<std::string> text = core::read_file(path, MAX_SETTINGS_BYTES);
  if (!text) return std::nullopt;
  std::optional<Json> value = core::try_loads(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool gemini_folder_trust_off() {
  const std::optional<Json> settings = json_file(core::home_dir() / ".gemini" / "settings.json");
  if (!settings) return false;
  const Json* security = core::find(*settings, "security");
  const Json* trust = security && security->is_object() ? core::find(*security, "folderTrust") : nullptr;
  const Json* enabled = trust && trust->is_object() ? core::find(*trust, "enabled") : nullptr;
  return enabled && enabled->is_boolean() && !enabled->get<bool>();
}

bool at_or_below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Gemini CLI's rules: a folder is trusted when it or a folder above it is marked
// TRUST_FOLDER, or when it lies below the parent of a folder marked TRUST_PARENT; the
// deepest mark decides, so a DO_NOT_TRUST below a trusted folder wins.
bool gemini_trusts(const fs::path& repo_root) {
  if (gemini_folder_trust_off()) return true;
  const std::optional<Json> marks = json_file(core::home_dir() / ".gemini" / "trustedFolders.json");
  if (!marks) return false;
  const fs::path root = root_text(repo_root);
  std::size_t deepest = 0;
  bool trusted = false;
  for (const auto& [folder, mark] : marks->items()) {
    if (!mark.is_string()) continue;
    const std::string& kind = mark.get_ref<const std::string&>();
    fs::path scope = fs::path(folder).lexically_normal();
    if (kind == "TRUST_PARENT") scope = scope.parent_path();
    if (!at_or_below(root, scope)) continue;
    const std::size_t depth = static_cast<std::size_t>(std::distance(scope.begin(), scope.end()));
    if (depth < deepest) continue;
    deepest = depth;
    trusted = kind == "TRUST_FOLDER" || kind == "TRUST_PARENT";
  }
  return trusted;
}

}  // namespace

bool loads_repo_rows(const fs::path& repo_root, std::string_view agent) {
  try {
    const std::string name = canonical_name(agent);
    if (name == "codex-cli") return codex_trusts(repo_root);
    if (name == "gemini-cli") return gemini_trusts(repo_root);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool repo_rows_reviewed(const fs::path& repo_root, std::string_view agent) {
  try {
    return canonical_name(agent) != "codex-cli" || codex_rows_reviewed(repo_root);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::pair<std::string, std::string>> codex_hook_reviews(const fs::path& repo_root) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    const fs::path file = codex_hooks_file(repo_root);
    const std::optional<fs::path> real = core::real_path(file);
    const std::string source = (real ? *real : file.lexically_normal()).string();
    for (CodexRow& row : codex_trelbo_rows(file)) out.emplace_back(source + row.key_suffix, std::move(row.hash));
  } catch (const std::exception&) {
  }
  return out;
}

std::string trust_step(const fs::path& repo_root, std::string_view agent) {
  const std::string name = canonical_name(agent);
  const std::string root = root_text(repo_root);
  if (name == "codex-cli")
    return "Codex CLI runs this repository's hooks only in a trusted project, once each hook is reviewed: run "
           "`codex` in " + root + " and trust the folder (or add [projects.\"" + root +
           "\"] trust_level = \"trusted\" to ~/.codex/config.toml), then review and trust trelbo's hooks with /hooks";
  if (name == "gemini-cli")
    return "Gemini CLI loads this repository's settings and hooks only in a trusted folder: run `gemini` in " + root +
           " and trust the folder (or /permissions trust there)";
  return {};
}

}  // namespace trelbo::agents
