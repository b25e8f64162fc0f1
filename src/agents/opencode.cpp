#include "agents/opencode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>

#include "agents/registry.hpp"
#include "hooks/agent_signals.hpp"
#include "core/fs.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

const core::Logger& opencode_logger() {
  static const core::Logger instance = core::get_logger("trelbo.agents.opencode");
  return instance;
}

void log_failure(std::string_view message) { log_absorbed_failure(opencode_logger(), message); }

// Failures of the notes worker that are no exception (a statement the store
// refused) end it the same way.
struct StoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(const core::QueryResult& result) {
  if (!result) throw StoreFailure(result.error);
}

// The candidate names a legacy store's tables and columns are taken from.
constexpr std::array<std::string_view, 2> kMessageTables{"messages", "message"};
constexpr std::array<std::string_view, 3> kTokenColumns{"tokens", "usage", "token_usage"};
constexpr std::array<std::string_view, 2> kSessionColumns{"session_id", "sessionID"};
constexpr std::array<std::string_view, 3> kProbedTables{"session", "message", "part"};

template <std::size_t N>
std::optional<std::string_view> first_present(const std::array<std::string_view, N>& candidates,
                                              const std::vector<std::string>& present) {
  for (std::string_view name : candidates)
    if (std::find(present.begin(), present.end(), name) != present.end()) return name;
  return std::nullopt;
}

// {"input", "output", "cache_read", "cache_creation", "input_uncached"}: OpenCode
// records the input it did not read from or write to the cache apart from the cache
// counts, so the whole input the model took is their sum.
Json token_map(long long uncached_input, long long output, long long cache_read, long long cache_write) {
  return Json{{"input", uncached_input + cache_read + cache_write},
              {"output", output},
              {"cache_read", cache_read},
              {"cache_creation", cache_write},
              {"input_uncached", std::max(0LL, uncached_input)}};
}

// What the assistant messages of one session in the current store add up to: one
// message per model step, its "tokens" written when the step ends.
struct StepSums {
  long long sums[4] = {0, 0, 0, 0};
  long long steps = 0;
  bool unfinished = false;  // a step still running: its tokens are not written yet
  std::optional<std::string> model;
};

// The token map of the repository's session row in the current store, or nullopt
// when the store lacks the columns or the session is not the repository's.
std::optional<Json> session_row_tokens(const core::ReadOnlyDb& db, const std::string& session_id,
                                       const std::string& root) {
  if (!OpenCodeAdapter::has_columns(db, "session", {"id", "directory", "tokens_input", "tokens_output",
                                                    "tokens_cache_read", "tokens_cache_write"}))
    return std::nullopt;
  std::optional<Json> tokens;
  require(db.query(
      "SELECT tokens_input,tokens_output,tokens_cache_read,tokens_cache_write FROM session WHERE id = ? AND "
      "directory = ?",
      {std::string_view(session_id), std::string_view(root)}, [&](const core::SqlRow& row) {
        tokens = token_map(safe_int(row.json(0)), safe_int(row.json(1)), safe_int(row.json(2)),
                           safe_int(row.json(3)));
        return core::RowStep::stop;
      }));
  return tokens;
}

void add_token_object(const Json& usage, long long (&sums)[4]);

// The assistant messages of the repository's session in the current store, those
// created up to `until_ms` (milliseconds since the epoch) when given; nullopt when
// the store has no such table or the session is not the repository's.
std::optional<StepSums> session_steps(const core::ReadOnlyDb& db, const std::string& session_id,
                                      const std::string& root, std::optional<long long> until_ms) {
  if (!OpenCodeAdapter::has_columns(db, "message", {"session_id", "time_created", "data"}) ||
      !OpenCodeAdapter::has_columns(db, "session", {"id", "directory"}))
    return std::nullopt;
  bool owned = false;
  require(db.query("SELECT 1 FROM session WHERE id = ? AND directory = ?",
                   {std::string_view(session_id), std::string_view(root)}, [&](const core::SqlRow&) {
                     owned = true;
                     return core::RowStep::stop;
                   }));
  if (!owned) return std::nullopt;
  StepSums steps;
  const long long until = until_ms.value_or(std::numeric_limits<long long>::max());
  require(db.query("SELECT data FROM message WHERE session_id = ? AND time_created <= ? ORDER BY time_created",
                   {std::string_view(session_id), static_cast<std::int64_t>(until)}, [&](const core::SqlRow& row) {
                     const std::optional<std::string_view> text = row.text(0);
                     const std::optional<Json> data = text ? core::try_loads(*text) : std::nullopt;
                     if (!data || !data->is_object() || core::json_text(*data, "role") != "assistant")
                       return core::RowStep::next;
                     if (auto model = core::json_text(*data, "modelID"); model && !model->empty()) steps.model = model;
                     const Json* time = core::find(*data, "time");
                     steps.unfinished = !(time && time->is_object() && core::find(*time, "completed"));
                     const Json* tokens = core::find(*data, "tokens");
                     if (tokens && tokens->is_object()) add_token_object(*tokens, steps.sums);
                     ++steps.steps;
                     return core::RowStep::next;
                   }));
  return steps;
}

// When a bash tool part that runs `git commit` started (milliseconds since the
// epoch), or nullopt for any other part.
std::optional<long long> commit_call_start(const Json& data) {
  if (!data.is_object() || core::json_text(data, "tool") != "bash") return std::nullopt;
  const Json* state = core::find(data, "state");
  const Json* input = state && state->is_object() ? core::find(*state, "input") : nullptr;
  const std::optional<std::string> command =
      input && input->is_object() ? core::json_text(*input, "command") : std::nullopt;
  if (!command || command->find("git commit") == std::string::npos) return std::nullopt;
  const Json* time = core::find(*state, "time");
  const long long start = time && time->is_object() ? safe_int(core::find(*time, "start")) : 0;
  if (start <= 0) return std::nullopt;
  return start;
}

// When the step that issued a commit made at `commit_time` began (its message's
// creation, milliseconds since the epoch): the step of the last bash tool part
// running `git commit` that started within the producer window before the commit
// (whole seconds, as git records it). nullopt when no part ran one, or the store
// keeps no parts.
std::optional<long long> committing_step_start(const core::ReadOnlyDb& db, const std::string& session_id,
                                               double commit_time) {
  if (!OpenCodeAdapter::has_columns(db, "part", {"message_id", "session_id", "data"})) return std::nullopt;
  std::optional<std::string> message;
  long long latest = -1;
  require(db.query("SELECT message_id, data FROM part WHERE session_id = ?", {std::string_view(session_id)},
                   [&](const core::SqlRow& row) {
                     const std::optional<std::string_view> text = row.text(1);
                     if (!text || text->find("git commit") == std::string_view::npos) return core::RowStep::next;
                     const std::optional<Json> data = core::try_loads(*text);
                     const std::optional<long long> start = data ? commit_call_start(*data) : std::nullopt;
                     if (!start) return core::RowStep::next;
                     const double whole = static_cast<double>(*start / 1000);
                     if (whole > commit_time || commit_time - whole > PRODUCER_WINDOW_SECONDS || *start < latest)
                       return core::RowStep::next;
                     latest = *start;
                     message = std::string(row.text(0).value_or(""));
                     return core::RowStep::next;
                   }));
  if (!message) return std::nullopt;
  std::optional<long long> created;
  require(db.query("SELECT time_created FROM message WHERE id = ?", {std::string_view(*message)},
                   [&](const core::SqlRow& row) {
                     created = safe_int(row.json(0));
                     return core::RowStep::stop;
                   }));
  return created;
}

// The repository's sessions in the current store, those changed since `since`
// (seconds since the epoch) when given.
std::vector<std::string> repository_sessions(const core::ReadOnlyDb& db, const std::string& root,
                                             std::optional<double> since) {
  std::vector<std::string> ids;
  if (!OpenCodeAdapter::has_columns(db, "session", {"id", "directory", "time_updated"})) return ids;
  const auto from = static_cast<std::int64_t>(since.value_or(0) * 1000);
  require(db.query("SELECT id FROM session WHERE directory = ? AND time_updated >= ?",
                   {std::string_view(root), from}, [&](const core::SqlRow& row) {
                     if (const std::optional<std::string_view> id = row.text(0); id && !id->empty())
                       ids.emplace_back(*id);
                     return core::RowStep::next;
                   }));
  return ids;
}

// The session id of the first row, as text; nullopt without a row or with a null id.
std::optional<std::string> first_id(const core::ReadOnlyDb& db, std::string_view sql,
                                    const std::vector<core::SqlParam>& params) {
  std::optional<std::string> id;
  const core::QueryResult result = db.query(sql, params, [&](const core::SqlRow& row) {
    const Json value = row.json(0);
    if (!value.is_null()) id = core::py_str(value);
    return core::RowStep::stop;
  });
  if (!result) return std::nullopt;
  return id;
}

// Adds one legacy token object to the running sums.
void add_token_object(const Json& usage, long long (&sums)[4]) {
  sums[0] += safe_int(core::find(usage, "input"));
  sums[1] += safe_int(core::find(usage, "output"));
  const Json* cache = core::find(usage, "cache");
  if (cache && cache->is_object()) {
    sums[2] += safe_int(core::find(*cache, "read"));
    sums[3] += safe_int(core::find(*cache, "write"));
  } else {
    sums[2] += safe_int(core::find(usage, "cache.read"));
    sums[3] += safe_int(core::find(usage, "cache.write"));
  }
}

// Stored tool names that map onto the default vocabulary's.
std::optional<std::string_view> vocabulary_name(std::string_view stored) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
      {"read", "Read"},
      {"grep", "Grep"},
      {"glob", "Glob"},
      {"bash", "Bash"},
      {"write", "Write"},
      {"edit", "Edit"},
      {"patch", "Edit"},
  }};
  const std::string lowered = core::py_lower(stored);
  for (const auto& [from, to] : kNames)
    if (lowered == from) return to;
  return std::nullopt;
}

// What the tool parts of one session add up to.
struct PartTally {
  TraceAgg trace;
  WrittenFiles written;
  Json commands = Json::array();
  long long tools = 0;

  void add(const Json& part) {
    if (!part.is_object()) return;
    const Json* type = core::find(part, "type");
    if (!type || *type != "tool") return;
    const Json* tool = core::find(part, "tool");
    const Json* state = core::find(part, "state");
    const Json* input = state && state->is_object() ? core::find(*state, "input") : nullptr;
    if (!tool || !tool->is_string() || !input || !input->is_object()) return;
    ++tools;
    const std::string& stored = tool->get_ref<const std::string&>();
    const std::string name(vocabulary_name(stored).value_or(stored));
    Json arguments = *input;
    if (arguments.contains("path") && !arguments.contains("file_path")) arguments["file_path"] = arguments["path"];
    classify_tool(name, arguments, trace);
    const Json* path = core::find(arguments, "file_path");
    if ((name == "Write" || name == "Edit") && path && path->is_string())
      written.record(path->get<std::string>(), name == "Write" ? "added" : "modified");
    const Json* command = core::find(arguments, "command");
    if (name == "Bash" && command && command->is_string()) {
      const Json* status = core::find(*state, "status");
      commands.push_back(Json{{"command", *command}, {"failed", status && *status == "error"}});
    }
  }
};

}  // namespace

// --- Stores ------------------------------------------------------------------------------

std::optional<fs::path> OpenCodeAdapter::current_db() {
  const fs::path path = core::home_dir() / ".local" / "share" / "opencode" / "opencode.db";
  if (!core::is_file(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> OpenCodeAdapter::find_db_for_repo(const fs::path& repo_root) {
  const fs::path folder = repo_root / ".opencode";
  if (!core::is_dir(folder)) return std::nullopt;
  if (core::is_file(folder / "opencode.db")) return folder / "opencode.db";
  std::vector<std::string> databases, sqlites;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (core::ends_with(name, ".db")) databases.push_back(name);
    else if (core::ends_with(name, ".sqlite")) sqlites.push_back(name);
  }
  // Name order, so the answer does not depend on how the file system lists.
  std::sort(databases.begin(), databases.end());
  std::sort(sqlites.begin(), sqlites.end());
  if (!databases.empty()) return folder / databases.front();
  if (!sqlites.empty()) return folder / sqlites.front();
  return std::nullopt;
}

std::optional<core::ReadOnlyDb> OpenCodeAdapter::open_store(const fs::path& path) {
  return core::ReadOnlyDb::open(path, {.busy_timeout_ms = BUSY_TIMEOUT_MS, .label = "OpenCode store"});
}

bool OpenCodeAdapter::has_columns(const core::ReadOnlyDb& db, std::string_view table,
                                  const std::vector<std::string_view>& columns) {
  if (std::find(kProbedTables.begin(), kProbedTables.end(), table) == kProbedTables.end()) return false;
  return db.has_columns(table, columns);
}

std::string OpenCodeAdapter::resolved_root(const fs::path& repo_root) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(repo_root, error), error);
  if (error) resolved = fs::absolute(repo_root).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

static bool answer(hook::detect, const OpenCodeAdapter& self) { return hooks::agent_signalled(self.name()); }

// --- Identity ---------------------------------------------------------------------------

std::optional<std::string> OpenCodeAdapter::read_session_id(const fs::path& repo_root) const {
  if (const auto current = current_db()) {
    const auto db = open_store(*current);
    if (!db || !has_columns(*db, "session", {"id", "directory", "time_updated"})) return std::nullopt;
    return first_id(*db, "SELECT id FROM session WHERE directory = ? ORDER BY time_updated DESC LIMIT 1",
                    {std::string_view(resolved_root(repo_root))});
  }
  const auto legacy = find_db_for_repo(repo_root);
  if (!legacy) return std::nullopt;
  const auto db = open_store(*legacy);
  if (!db) return std::nullopt;
  // Everything in the repository's own file is the repository's.
  return first_id(*db, "SELECT id FROM sessions ORDER BY created_at DESC LIMIT 1", {});
}

static std::optional<std::string> answer(hook::session_id, const OpenCodeAdapter& self, const fs::path& repo_root) {
  try {
    return self.read_session_id(repo_root);
  } catch (const std::exception&) {
    log_failure("Failed to read OpenCode session ID");
    return std::nullopt;
  }
}

static std::vector<Json> answer(hook::list_sessions, const OpenCodeAdapter&, const fs::path& repo_root) {
  const auto current = OpenCodeAdapter::current_db();
  if (!current) return {};
  const auto db = OpenCodeAdapter::open_store(*current);
  if (!db || !OpenCodeAdapter::has_columns(*db, "session", {"id", "directory", "title", "time_updated"})) return {};
  std::vector<Json> sessions;
  const core::QueryResult result =
      db->query("SELECT id,title,time_updated FROM session WHERE directory = ? ORDER BY time_updated DESC",
                {std::string_view(OpenCodeAdapter::resolved_root(repo_root))}, [&](const core::SqlRow& row) {
                  const Json id = row.json(0);
                  if (id.is_null() || id == "" || id == 0) return core::RowStep::next;
                  Json entry = Json::object();
                  entry["id"] = core::py_str(id);
                  entry["title"] = std::string(row.text(1).value_or(""));
                  entry["updated_at"] = safe_int(row.json(2));
                  sessions.push_back(std::move(entry));
                  return core::RowStep::next;
                });
  if (!result) return {};
  return sessions;
}

// --- Telemetry ---------------------------------------------------------------------------

std::optional<AgentTelemetry> OpenCodeAdapter::extract_telemetry(const fs::path& repo_root,
                                                                 const std::optional<std::string>& session_id,
                                                                 std::optional<double> commit_time) const {
  // The id and the tokens come from the store the locator chose.
  const std::optional<std::string> id =
      session_id && !session_id->empty() ? session_id : read_session_id(repo_root);
  if (const auto current = current_db(); current && id) {
    if (const auto db = open_store(*current)) {
      // Step by step where the store keeps messages: a commit's own step was created
      // before its tool ran, so "up to the commit" is every step created by then.
      // The step that ran the commit, found by its tool part; without one, every step
      // begun by the commit's second.
      std::optional<long long> until_ms;
      if (commit_time) {
        until_ms = committing_step_start(*db, *id, *commit_time);
        if (!until_ms) until_ms = static_cast<long long>(*commit_time) * 1000 + 999;
      }
      if (std::optional<StepSums> steps = session_steps(*db, *id, resolved_root(repo_root), until_ms);
          steps && steps->steps > 0) {
        AgentTelemetry record;
        record.tokens = token_map(steps->sums[0], steps->sums[1], steps->sums[2], steps->sums[3]);
        record.model = steps->model;
        record.api_call_count = steps->steps;
        record.completeness = steps->unfinished ? "partial" : "complete";
        return record;
      }
      if (std::optional<Json> tokens = session_row_tokens(*db, *id, resolved_root(repo_root))) {
        AgentTelemetry record;
        record.tokens = std::move(*tokens);
        record.completeness = "complete";
        return record;
      }
    }
  }
  const auto legacy = find_db_for_repo(repo_root);
  if (!legacy) return std::nullopt;
  const auto db = open_store(*legacy);
  if (!db) return std::nullopt;
  return query_token_usage(*db, id);
}

std::optional<AgentTelemetry> OpenCodeAdapter::query_token_usage(const core::ReadOnlyDb& db,
                                                                 const std::optional<std::string>& session_id) {
  std::vector<std::string> tables;
  if (!db.query("SELECT name FROM sqlite_master WHERE type='table'", {}, [&](const core::SqlRow& row) {
        if (auto name = row.text(0)) tables.emplace_back(*name);
        return core::RowStep::next;
      }))
    return std::nullopt;
  const auto table = first_present(kMessageTables, tables);
  if (!table) return std::nullopt;
  const auto columns = db.columns(*table);
  if (!columns) return std::nullopt;
  const auto tokens = first_present(kTokenColumns, *columns);
  const auto session = first_present(kSessionColumns, *columns);
  // Without a session column every session's tokens would be summed as this one's.
  if (!tokens || !session) return std::nullopt;

  // Only names from the candidate lists above, found in the store, are spliced.
  const std::string select = "SELECT " + std::string(*tokens) + " FROM " + std::string(*table) + " WHERE " +
                             std::string(*session);
  std::string sql;
  std::vector<core::SqlParam> params;
  if (session_id && !session_id->empty()) {
    sql = select + " = ?";
    params.emplace_back(std::string_view(*session_id));
  } else {
    sql = select + " = (SELECT " + std::string(*session) + " FROM " + std::string(*table) +
          " ORDER BY rowid DESC LIMIT 1)";
  }
  long long sums[4] = {0, 0, 0, 0};
  long long calls = 0;
  if (!db.query(sql, params, [&](const core::SqlRow& row) {
        const auto text = row.text(0);
        const std::optional<Json> usage = text ? core::try_loads(*text) : std::nullopt;
        if (usage && usage->is_object()) {
          add_token_object(*usage, sums);
          ++calls;
        }
        return core::RowStep::next;
      }))
    return std::nullopt;
  if (calls == 0) return std::nullopt;
  AgentTelemetry record;
  record.tokens = token_map(sums[0], sums[1], sums[2], sums[3]);
  record.api_call_count = calls;
  record.completeness = "complete";
  return record;
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const OpenCodeAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  try {
    return self.extract_telemetry(repo_root, session_id, std::nullopt);
  } catch (const std::exception&) {
    log_failure("OpenCode telemetry extraction failed");
    return std::nullopt;
  }
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_commit, const OpenCodeAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id,
                                            double commit_time) {
  try {
    return self.extract_telemetry(repo_root, session_id, commit_time);
  } catch (const std::exception&) {
    log_failure("OpenCode telemetry extraction failed");
    return std::nullopt;
  }
}

// --- The commit-producer scan ---------------------------------------------------------------------

// The repository's sessions in the current store whose parts mention a commit or
// whose bash call made it. Throws when the store refuses a statement.
static ShaSessions answer(hook::sessions_mentioning, const OpenCodeAdapter&, const fs::path& repo_root,
                          const std::vector<std::string>& shas, const ScanOptions& options) {
  const ShaMatcher matcher(shas);
  const auto current = OpenCodeAdapter::current_db();
  if (!matcher || !current) return {};
  const auto db = OpenCodeAdapter::open_store(*current);
  if (!db || !OpenCodeAdapter::has_columns(*db, "part", {"session_id", "data"})) return {};
  ShaSessions mentioned;
  ShaSessions producers;
  for (const std::string& session :
       repository_sessions(*db, OpenCodeAdapter::resolved_root(repo_root), options.since)) {
    // Rows are stepped one at a time: a session's parts hold every tool output.
    require(db->query("SELECT data FROM part WHERE session_id = ?", {std::string_view(session)},
                      [&](const core::SqlRow& row) {
                        const std::optional<std::string_view> text = row.text(0);
                        if (!text) return core::RowStep::next;
                        for (const std::string& sha : matcher.found_in(*text)) add_session(mentioned, sha, session);
                        if (!options.commit_times || text->find("git commit") == std::string_view::npos)
                          return core::RowStep::next;
                        const std::optional<Json> data = core::try_loads(*text);
                        const std::optional<long long> start = data ? commit_call_start(*data) : std::nullopt;
                        if (!start) return core::RowStep::next;
                        const double called = static_cast<double>(*start / 1000);
                        if (std::optional<std::string> made = commit_made_by_call(called, *options.commit_times))
                          if (std::find(shas.begin(), shas.end(), *made) != shas.end())
                            add_session(producers, *made, session);
                        return core::RowStep::next;
                      }));
  }
  return merge_scan(mentioned, producers);
}

// --- Notes ------------------------------------------------------------------------------------

SessionNotesPtr OpenCodeAdapter::build_session_notes(const fs::path& repo_root,
                                                     const std::optional<std::string>& session_id) const {
  const auto current = current_db();
  if (!current) return nullptr;
  if (!session_id || session_id->empty()) return nullptr;
  const auto db = open_store(*current);
  if (!db) throw StoreFailure("the current store cannot be opened");
  const std::optional<Json> tokens = session_row_tokens(*db, *session_id, resolved_root(repo_root));
  if (!tokens) return nullptr;

  PartTally parts;
  if (has_columns(*db, "part", {"session_id", "data"})) {
    // Rows are stepped one at a time: a session's parts hold every tool output.
    require(db->query("SELECT data FROM part WHERE session_id = ?", {std::string_view(*session_id)},
                      [&](const core::SqlRow& row) {
                        auto data = row.text(0);
                        if (!data) data = row.blob(0);
                        if (data)
                          if (const std::optional<Json> part = core::try_loads(*data)) parts.add(*part);
                        return core::RowStep::next;
                      }));
  }
  const Json trace = parts.trace.finalize();
  const Json written = parts.written.to_json();

  auto notes = std::make_shared<SessionNotes>();
  notes->session_id = *session_id;
  notes->trace = trace;
  notes->trace_supported = parts.tools > 0;
  notes->written_files = written;
  notes->writes_in_trace = true;
  notes->written_files_total = static_cast<long long>(parts.written.total());
  notes->steps = derive_activity_steps(trace, written, parts.commands, std::nullopt, CLAUDE_VOCAB,
                                       notes->written_files_total);
  notes->tokens = *tokens;
  return notes;
}

static SessionNotesPtr answer(hook::session_notes, const OpenCodeAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  try {
    return self.build_session_notes(repo_root, session_id);
  } catch (const std::exception&) {
    log_failure("OpenCode session notes extraction failed");
    return nullptr;
  }
}

static std::optional<std::string> answer(hook::notes_failure_reason, const OpenCodeAdapter&, const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
  const auto current = OpenCodeAdapter::current_db();
  if (!current) return "store-missing";
  if (!session_id || session_id->empty()) return "session-missing";
  const auto db = OpenCodeAdapter::open_store(*current);
  if (!db || !OpenCodeAdapter::has_columns(*db, "session", {"id", "directory"})) return "parse-error";
  bool found = false;
  const core::QueryResult result =
      db->query("SELECT 1 FROM session WHERE id = ? AND directory = ?",
                {std::string_view(*session_id), std::string_view(OpenCodeAdapter::resolved_root(repo_root))},
                [&](const core::SqlRow&) {
                  found = true;
                  return core::RowStep::stop;
                });
  if (!result) return "parse-error";
  return found ? "parse-error" : "session-missing";
}

// --- Skills --------------------------------------------------------------------------------------

static void answer(hook::write_skills, const OpenCodeAdapter&, const fs::path& repo_root,
                   const std::vector<Json>& skills) {
  try {
    // Only into a repository OpenCode already uses; never through a link out of it.
    hooks::write_opencode_skills(repo_root, skills);
  } catch (const std::exception&) {
    log_failure("Skill distribution to OpenCode failed (best-effort)");
  }
}

AdapterPtr make_opencode_adapter() { return std::make_shared<const OpenCodeAdapter>(); }

template class AdapterFor<OpenCodeAdapter>;

}  // namespace trelbo::agents
