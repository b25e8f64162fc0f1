#include "agents/cursor.hpp"

#include <exception>
#include <memory>

#include "agents/registry.hpp"
#include "hooks/agent_signals.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite_ro.hpp"
#include "core/text.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

core::Logger module_logger() { return core::get_logger("trelbo.agents.cursor"); }

void log_failure(std::string_view message) { log_absorbed_failure(module_logger(), message); }

fs::path chats_root() { return core::home_dir() / ".cursor" / "chats"; }

// What a session's meta.json says, as far as binding needs it.
struct SessionMeta {
  std::string cwd;
  // Milliseconds; nullopt when the timestamp present is not a number, which makes
  // the session no candidate for binding (one odd file must not stop the others).
  std::optional<double> timestamp;
};

// The session's meta.json, or nullopt when it is not a regular file, cannot be read,
// is not a JSON object or records no text "cwd".
std::optional<SessionMeta> read_meta(const fs::path& session_dir) {
  const fs::path file = session_dir / "meta.json";
  std::error_code error;
  if (!fs::is_regular_file(file, error) || error) return std::nullopt;
  std::optional<std::string> bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  std::optional<Json> meta = core::try_loads(core::decode_utf8_replace(*bytes));
  if (!meta || !meta->is_object()) return std::nullopt;
  const Json* cwd = core::find(*meta, "cwd");
  if (!cwd || !cwd->is_string()) return std::nullopt;
  SessionMeta out{cwd->get<std::string>(), 0.0};
  const Json* stamp = nullptr;
  for (const char* key : {"updatedAtMs", "createdAtMs"}) {
    const Json* value = core::find(*meta, key);
    if (value && core::py_truthy(*value)) {
      stamp = value;
      break;
    }
  }
  if (stamp) {
    if (stamp->is_number() && !stamp->is_boolean())
      out.timestamp = stamp->get<double>();
    else
      out.timestamp = std::nullopt;
  }
  return out;
}

// The workspace folders of the chats root, in listing order. Throws on a listing
// failure.
std::vector<fs::path> workspace_dirs() {
  std::vector<fs::path> dirs;
  for (const fs::directory_entry& entry : fs::directory_iterator(chats_root()))
    if (entry.is_directory()) dirs.push_back(entry.path());
  return dirs;
}

// The newest session whose start directory binds the target; throws on a listing
// failure.
std::optional<std::string> newest_bound_session(const std::string& target) {
  std::optional<std::string> best;
  double best_stamp = 0.0;
  std::size_t best_depth = 0;
  for (const fs::path& workspace : workspace_dirs()) {
    for (const fs::directory_entry& entry : fs::directory_iterator(workspace)) {
      std::optional<SessionMeta> meta = read_meta(entry.path());
      if (!meta || !meta->timestamp || !CursorAdapter::cwd_binds(meta->cwd, target)) continue;
      // A chat started in the repository itself outranks one started in a folder
      // above it, however much newer that one is: the nearer folder first, then the
      // newer chat.
      std::string_view cwd = meta->cwd;
      while (cwd.size() > 1 && cwd.back() == '/') cwd.remove_suffix(1);
      const std::size_t depth = cwd.size();
      if (!best || depth > best_depth || (depth == best_depth && *meta->timestamp > best_stamp)) {
        best = entry.path().filename().string();
        best_stamp = *meta->timestamp;
        best_depth = depth;
      }
    }
  }
  return best;
}

// The first store of that session, across the workspace folders in listing order;
// with `bound_to`, only one whose meta.json binds that repository root.
std::optional<fs::path> find_store(const std::string& session_id, const std::optional<std::string>& bound_to) {
  for (const fs::path& workspace : workspace_dirs()) {
    const fs::path session_dir = workspace / session_id;
    const fs::path store = session_dir / "store.db";
    if (!fs::is_regular_file(store)) continue;
    if (bound_to) {
      std::optional<SessionMeta> meta = read_meta(session_dir);
      if (!meta || !CursorAdapter::cwd_binds(meta->cwd, *bound_to)) continue;
    }
    return store;
  }
  return std::nullopt;
}

// The tool-call blocks of one message blob, into the walk.
void observe_message(std::string_view bytes, CursorSessionWalk& walk) {
  std::optional<Json> message = core::try_loads(core::decode_utf8_replace(bytes));
  if (!message || !message->is_object()) return;
  const Json* content = core::find(*message, "content");
  if (!content || !content->is_array()) return;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = core::find(block, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool-call") continue;
    const Json* tool = core::find(block, "toolName");
    if (!tool || !tool->is_string() || tool->get_ref<const std::string&>().empty()) continue;
    const std::string& name = tool->get_ref<const std::string&>();
    walk.histogram.observe(name);
    ++walk.tool_call_count;
    classify_generic_tool(name, walk.trace_agg);
  }
}

}  // namespace

// --- Detection and binding ---------------------------------------------------------------

namespace {

bool set_and_not_empty(const char* name) {
  const std::optional<std::string> value = core::getenv_opt(name);
  return value && !value->empty();
}

// Under the editor the chats store holds only the CLI's sessions, none of which is
// the one running.
bool store_is_not_the_running_cursors() { return running_cursor() == CursorFront::editor; }

}  // namespace

CursorFront running_cursor() {
  if (set_and_not_empty("CURSOR_AGENT")) return CursorFront::cli;
  if (set_and_not_empty("CURSOR_TRACE_ID")) return CursorFront::editor;
  return CursorFront::none;
}

// Only the agent's shell counts: CURSOR_TRACE_ID is in every Cursor terminal, a
// person's too, so it tells which Cursor is installed, never who runs the command.
static bool answer(hook::detect, const CursorAdapter& self) { return hooks::agent_signalled(self.name()); }

bool CursorAdapter::cwd_binds(std::string_view cwd, std::string_view target) {
  if (cwd == target) return true;
  std::string prefix(cwd);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return core::starts_with(target, prefix);
}

bool CursorAdapter::is_session_uuid(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t group = 0; group < 5; ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[group]; ++k, ++at) {
      if (at >= text.size()) return false;
      const char c = static_cast<char>(text[at] | 0x20);
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  return at == text.size();
}

static std::optional<std::string> answer(hook::session_id, const CursorAdapter&, const fs::path& repo_root) {
  try {
    if (store_is_not_the_running_cursors() || !core::is_dir(chats_root())) return std::nullopt;
    return newest_bound_session(repo_root.string());
  } catch (const std::exception&) {
    // A store that cannot be listed binds nothing; Cursor may be rewriting it.
    return std::nullopt;
  }
}

std::optional<fs::path> CursorAdapter::resolve_store_db(const fs::path& repo_root,
                                                        const std::optional<std::string>& session_id) const {
  if (!core::is_dir(chats_root())) return std::nullopt;
  if (session_id) {
    if (!is_session_uuid(*session_id)) {
      module_logger().debug("Rejecting non-UUID cursor session_id: " + core::py_repr(core::py_prefix(*session_id, 50)));
      return std::nullopt;
    }
    return find_store(*session_id, repo_root.string());
  }
  const std::optional<std::string> bound = get_session_id(repo_root);
  if (!bound) return std::nullopt;
  return find_store(*bound, std::nullopt);
}

// --- The store walk ----------------------------------------------------------------------------

std::optional<CursorSessionWalk> CursorAdapter::walk_session(const fs::path& db_path) {
  core::SqliteOpenOptions options;
  options.busy_timeout_ms = 1000;
  options.label = "Cursor store.db";
  std::optional<core::ReadOnlyDb> db = core::ReadOnlyDb::open(db_path, options);
  if (!db) return std::nullopt;
  CursorSessionWalk walk;
  std::size_t messages = 0;
  const core::QueryResult result = db->query("SELECT id, data FROM blobs", {}, [&](const core::SqlRow& row) {
    // Binary index blobs are told apart by their first byte and cost no parsing;
    // only blobs that can be messages count toward the cap.
    const std::optional<std::string_view> data = row.blob(1);
    if (!data || data->empty() || data->front() != '{') return core::RowStep::next;
    if (++messages > CURSOR_MAX_BLOB_ROWS) {
      walk.truncated = true;
      module_logger().debug("Cursor store.db blob scan truncated at " + std::to_string(CURSOR_MAX_BLOB_ROWS) +
                            " rows");
      return core::RowStep::stop;
    }
    observe_message(*data, walk);
    return core::RowStep::next;
  });
  if (!result) return std::nullopt;
  return walk;
}

// --- Views -------------------------------------------------------------------------------------

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const CursorAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  try {
    const std::optional<fs::path> store = self.resolve_store_db(repo_root, session_id);
    if (!store) return std::nullopt;
    const std::optional<CursorSessionWalk> walk = CursorAdapter::walk_session(*store);
    if (!walk) return std::nullopt;
    ToolTally::Result tally = walk->histogram.result();
    if (!tally.tool_breakdown && !tally.trelbo_tool_usage) return std::nullopt;
    AgentTelemetry telemetry;
    telemetry.tool_breakdown = tally.tool_breakdown.value_or(nullptr);
    telemetry.trelbo_tool_usage = tally.trelbo_tool_usage.value_or(nullptr);
    telemetry.completeness = walk->truncated ? "partial" : "complete";
    telemetry.session_id_match = session_id ? "explicit" : "heuristic";
    return telemetry;
  } catch (const std::exception&) {
    log_failure("Cursor session telemetry extraction failed");
    return std::nullopt;
  }
}

static SessionNotesPtr answer(hook::session_notes, const CursorAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  try {
    const std::optional<fs::path> store = self.resolve_store_db(repo_root, session_id);
    if (!store) return nullptr;
    const std::optional<CursorSessionWalk> walk = CursorAdapter::walk_session(*store);
    if (!walk) return nullptr;
    auto notes = std::make_shared<SessionNotes>();
    notes->session_id = session_id ? session_id : self.get_session_id(repo_root);
    notes->trace = walk->trace_agg.finalize();
    notes->trace_supported = walk->tool_call_count > 0;
    notes->steps = derive_activity_steps(notes->trace, notes->written_files, Json::array());
    notes->trelbo_usage = walk->histogram.result().trelbo_tool_usage.value_or(nullptr);
    return notes;
  } catch (const std::exception&) {
    log_failure("Cursor session notes extraction failed");
    return nullptr;
  }
}

static std::optional<std::string> answer(hook::notes_failure_reason, const CursorAdapter& self,
                                         const fs::path& repo_root, const std::optional<std::string>& session_id) {
  if (!session_id && store_is_not_the_running_cursors()) return "unsupported";
  if (!core::is_dir(chats_root())) return "store-missing";
  if (!self.resolve_store_db(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

// --- Hook rows ---------------------------------------------------------------------------------

static std::vector<Json> answer(hook::hook_configs, const CursorAdapter&) {
  auto row = [](std::string_view event, std::string_view command, std::string_view phase) {
    Json made = Json::object();
    made["type"] = "cursor-hook";
    made["event"] = std::string(event);
    made["command"] = std::string(command);
    made["phase"] = std::string(phase);
    return made;
  };
  return {row("sessionStart", CURSOR_SESSION_START_COMMAND, "session_start"),
          row("beforeShellExecution", CURSOR_ENFORCEMENT_COMMAND, "enforcement")};
}

AdapterPtr make_cursor_adapter() { return std::make_shared<const CursorAdapter>(); }

template class AdapterFor<CursorAdapter>;

}  // namespace trelbo::agents
