/*
 * Finds the Devin sessions recorded for a repository in Devin's SQLite store and turns them into
 * telemetry, session notes and lists of the sessions behind given commits. Binding comes first:
 * query_repo_sessions lists the repository's sessions newest first, and resolve_session takes the
 * front one or checks a named one against that list. walk_session then copies the session's
 * messages out of the store, closes it, and replays them in row order into a DevinSessionWalk,
 * from which both views are built. The commit scan skips the walk and searches the raw message
 * text of the repository's sessions with SQL. The static answer overloads, told apart by their
 * hook tag, are thin entries over these methods, and the store is opened anew for each lookup.
 */
#include "agents/devin.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "agents/hook_stages.hpp"
#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

const core::Logger& devin_logger() {
  // Built on the first call and shared afterwards; a function-local static avoids depending on the
  // order in which globals of different source files are initialised.
  static const core::Logger instance = core::get_logger("trelbo.agents.devin");
  return instance;
}

void log_failure(std::string_view message) { log_absorbed_failure(devin_logger(), message); }

// For failures that SQLite reports as a result; log_failure is the counterpart for exceptions,
// whose text is not logged.
void log_store_failure(std::string_view message, const core::QueryResult& result) {
  devin_logger().debug(std::string(message) + ": " + result.error);
}

// observe_tool_call binds a reference to this when a call has no usable arguments, so the object
// has to outlive the call; a temporary would not do.
const Json& empty_object() {
  static const Json instance = Json::object();
  return instance;
}

// The text at key, when it is text.
std::optional<std::string_view> text_at(const Json& object, std::string_view key) {
  // The answered view points into the JSON object itself, so it is valid only while that object
  // lives unchanged. A missing key, a null and a number all come back as nullopt.
  const Json* value = core::find(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// Treats an empty text like a missing one, which is what ids and names need: an empty id would
// make unrelated records look like repeats of each other.
std::optional<std::string_view> nonempty_text_at(const Json& object, std::string_view key) {
  auto text = text_at(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The path as Python prints a path value: repeated separators, "." segments and a
// trailing separator dropped, ".." kept.
std::string pure_path_text(const fs::path& path) {
  // For example "/a//b/./" splits into "", "a", "", "b", ".", "" and gives "/a/b"; "a/../b" stays
  // as it is, and an empty path gives ".". The result is compared as text with the store's
  // working_directory, so the spelling matters.
  const std::string text = path.string();
  const bool rooted = !text.empty() && text.front() == '/';
  std::string out = rooted ? "/" : "";
  for (const std::string& part : core::py_split(text, "/")) {
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

// Messages by message id: the content of the last row at the place of the first.
class MessageMap {
 public:
  // The index offered to try_emplace is the place the message takes if its id is new; for a known
  // id the stored index wins and only the content is replaced. Rows a, b, a therefore leave two
  // messages: the second a, then b.
  void put(const std::string& id, Json message) {
    auto [it, fresh] = index_.try_emplace(id, messages_.size());
    if (fresh) messages_.emplace_back(std::move(message));
    else messages_[it->second] = std::move(message);
  }
  const std::vector<Json>& in_order() const { return messages_; }

 private:
  // Entries are only appended or overwritten, never removed, so the positions held in index_ stay
  // right.
  std::vector<Json> messages_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The message of one stored row when it takes part in the walk.
std::optional<std::pair<std::string, Json>> walk_message(std::string_view chat_message) {
  // A row that is not a JSON object, or that lacks an id or a role, is passed over on its own and
  // does not fail the walk.
  std::optional<Json> message = core::try_loads(chat_message);
  if (!message || !message->is_object()) return std::nullopt;
  auto id = nonempty_text_at(*message, "message_id");
  auto role = text_at(*message, "role");
  if (!id || !role || (*role != "assistant" && *role != "tool")) return std::nullopt;
  // std::move is only a cast here: the id is copied into its own string as an argument before the
  // pair's constructor takes over the message that the view points into.
  return std::make_pair(std::string(*id), std::move(*message));
}

// Takes two independent things from the message: the token metrics of its request and its tool
// calls. Either may be missing without affecting the other.
void walk_assistant_message(DevinSessionWalk& walk, const Json& message, std::unordered_set<std::string>& seen_calls,
                            const fs::path& repo_root) {
  const Json* metadata = core::find(message, "metadata");
  if (metadata && metadata->is_object()) {
    auto request_id = nonempty_text_at(*metadata, "request_id");
    const Json* metrics = core::find(*metadata, "metrics");
    // Metrics without a request id are dropped, since several messages could carry the metrics of
    // one request and there would be no way to avoid counting them twice.
    if (request_id && metrics && metrics->is_object()) walk.record_metrics(std::string(*request_id), *metrics);
  }
  const Json* calls = core::find(message, "tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const Json& call : *calls) {
    if (!call.is_object()) continue;
    // A call without a usable id cannot be told from a repeat, so it always counts.
    if (auto id = nonempty_text_at(call, "id"); id && !seen_calls.emplace(*id).second) continue;
    DevinAdapter::observe_tool_call(walk, call, repo_root);
  }
}

// Devin wraps MCP calls in one tool, with the real server and tool among the arguments. The name
// is rebuilt as mcp__server__tool, so server "files" and tool "read" count as "mcp__files__read";
// if either part is missing the call counts under the wrapper's own name.
void observe_mcp_call(DevinSessionWalk& walk, const Json& arguments) {
  auto server = nonempty_text_at(arguments, "server_name");
  auto tool = nonempty_text_at(arguments, "tool_name");
  if (!server || !tool) {
    walk.histogram.observe("mcp_call_tool");
    walk.trace_agg.add("Other", "mcp_call_tool");
    return;
  }
  const std::string full = "mcp__" + std::string(*server) + "__" + std::string(*tool);
  // The memory key is looked up only for trelbo's memory tools, in the nested "arguments" object;
  // for other MCP tools it stays unset and their arguments are not looked into.
  std::optional<std::string_view> memory_key;
  if (is_trelbo_memory_tool(full))
    if (const Json* nested = core::find(arguments, "arguments"); nested && nested->is_object())
      memory_key = text_at(*nested, "key");
  walk.histogram.observe(full, std::nullopt, std::nullopt, memory_key);
  // trelbo's own tools are traced under their bare name in their own group, all other MCP tools
  // under the full name in "Other".
  if (auto bare = trelbo_mcp_tool(full)) walk.trace_agg.add("trelbo", *bare);
  else walk.trace_agg.add("Other", full);
}

void observe_skill_call(DevinSessionWalk& walk, const Json& arguments) {
  // A missing or non-text "command" counts as "invoke". Only an invocation that names a skill is
  // tallied with that name; another action, or an invocation without a name, counts as a plain
  // "skill" call.
  const std::string_view action = text_at(arguments, "command").value_or("invoke");
  auto skill = nonempty_text_at(arguments, "skill");
  if (action == "invoke" && skill) walk.histogram.observe("Skill", std::nullopt, skill);
  else walk.histogram.observe("skill");
  // The skill's name is uploaded through the tally only, never traced.
  walk.trace_agg.add("Other", "skill");
}

// A written path as the disk test sees it: relative paths are the agent's, from the
// repository, not from wherever this program runs.
std::string judged_path(const std::string& path, const fs::path& repo_root) {
  // With the repository at /work/repo, "src/a.cpp" becomes "/work/repo/src/a.cpp". An absolute
  // path, or an empty root, leaves the path as it was given.
  if (repo_root.empty() || fs::path(path).is_absolute()) return path;
  return (repo_root / path).string();
}

// The path is recorded just as the agent wrote it; the version joined to the repository root
// serves only to classify the write. A call without one of the vocabulary's path keys records
// nothing.
void observe_write(DevinSessionWalk& walk, std::string_view name, const Json& arguments, const fs::path& repo_root) {
  std::optional<std::string> path = first_str(arguments, DEVIN_VOCAB.write_path_keys);
  if (!path) return;
  // The tool named "write" is handed to classify_write as "Write"; other write tools keep their
  // own names.
  const std::string_view judged_as = name == "write" ? std::string_view("Write") : name;
  walk.written.record(*path, classify_write(judged_as, judged_path(*path, repo_root), DEVIN_VOCAB));
}

// A count of 3 gives "?,?,?". Values are bound as parameters and never pasted into the SQL, so the
// count has to match the number of parameters added for the list.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

// Runs one statement per slice of at most SESSIONS_PER_STATEMENT session ids: body
// gets the slice's ids as parameters and their count, and answers the statement's
// result. The first failed result ends the run and is answered.
template <class Body>
core::QueryResult for_each_slice(const std::vector<std::string>& sessions, Body&& body) {
  // Starts as a success, so an empty session list runs no statement and answers ok.
  core::QueryResult last{.ok = true};
  const std::size_t size = DevinAdapter::SESSIONS_PER_STATEMENT;
  // With a slice size of 3, seven ids run as three statements over positions 0-2, 3-5 and 6. The
  // test on `last` stops the loop after a failed slice, and what earlier slices collected is left
  // for the caller to discard.
  for (std::size_t start = 0; start < sessions.size() && last; start += size) {
    const std::size_t end = std::min(sessions.size(), start + size);
    std::vector<core::SqlParam> params;
    // The views point into `sessions`, which must stay unchanged until the last statement has run.
    // The ids come first in the parameter list; a body may append its own after them.
    for (std::size_t i = start; i < end; ++i) params.emplace_back(std::string_view(sessions[i]));
    last = body(std::move(params), end - start);
  }
  return last;
}

Json devin_row(std::string_view event, std::string_view matcher, std::string_view command, std::string_view phase) {
  return hook_row("devin-hook", event, matcher, std::nullopt, command, phase);
}

}  // namespace

// --- The walk record ----------------------------------------------------------------

DevinSessionWalk::DevinSessionWalk() : milestones(core::Regex(DEVIN_EXIT_CODE_PATTERN)) {}

// A repeated request id replaces the earlier metrics instead of adding to them, and keeps its
// first place. Requests r1, r2, r1 leave two entries with r2 last, so the size is the number of
// distinct requests and the back is the request that first appeared latest.
void DevinSessionWalk::record_metrics(const std::string& request_id, const Json& metrics) {
  auto [it, fresh] = request_index_.try_emplace(request_id, request_metrics.size());
  if (fresh) request_metrics.emplace_back(request_id, metrics);
  else request_metrics[it->second].second = metrics;
}

// Answers null when no request was recorded, which extract_telemetry tells apart from a summary of
// zeros.
Json DevinSessionWalk::token_summary() const {
  if (request_metrics.empty()) return nullptr;
  // With 100 input, 900 cache read and 50 cache creation tokens in total, "input" comes out as
  // 1050 and "input_uncached" as 100.
  long long uncached = 0, cache_read = 0, cache_creation = 0, output = 0;
  for (const auto& [request, metrics] : request_metrics) {
    uncached += safe_int(core::find(metrics, "input_tokens"));
    cache_read += safe_int(core::find(metrics, "cache_read_tokens"));
    cache_creation += safe_int(core::find(metrics, "cache_creation_tokens"));
    output += safe_int(core::find(metrics, "output_tokens"));
  }
  // Devin's input_tokens is only the uncached part of a prompt; the whole input is
  // the three parts together.
  return Json{{"input", uncached + cache_read + cache_creation},
              {"output", output},
              {"cache_read", cache_read},
              {"cache_creation", cache_creation},
              {"input_uncached", uncached}};
}

// The prompt size of the last request alone, not a sum over the session: the notes report it as
// the used part of the context window, and summing would count the same conversation again for
// each request.
std::optional<long long> DevinSessionWalk::last_request_prompt_total() const {
  if (request_metrics.empty()) return std::nullopt;
  const Json& last = request_metrics.back().second;
  return safe_int(core::find(last, "input_tokens")) + safe_int(core::find(last, "cache_read_tokens")) +
         safe_int(core::find(last, "cache_creation_tokens"));
}

// --- The store ------------------------------------------------------------------------

std::optional<fs::path> DevinAdapter::session_db_path() {
  // A value of nothing but spaces counts as unset. A named path takes precedence over the
  // platform's default, and whether a file exists there is not checked here.
  const std::string named = core::py_strip(core::getenv_opt(DEVIN_SESSION_DB_ENV.data()).value_or(""));
  if (!named.empty()) return fs::path(named);
#ifdef _WIN32
  const std::string appdata = core::getenv_opt("APPDATA").value_or("");
  // Without APPDATA there is no base to build on, and callers treat the missing path as having no
  // store.
  if (appdata.empty()) return std::nullopt;
  return fs::path(appdata) / "devin" / "cli" / "sessions.db";
#else
  return core::home_dir() / ".local" / "share" / "devin" / "cli" / "sessions.db";
#endif
}

// Waits up to BUSY_TIMEOUT_MS for a lock held by another process, unlike the probe in store_busy,
// which opens the store with no wait.
std::optional<core::ReadOnlyDb> DevinAdapter::connect(const fs::path& path) {
  return core::ReadOnlyDb::open(path, {.busy_timeout_ms = BUSY_TIMEOUT_MS, .label = "Devin sessions.db"});
}

// A session may have been recorded under the path as given or under its resolved form, so both are
// looked up. If /home/me/proj links to /data/proj, the keys are both paths; if the two agree, or
// resolving fails, there is one. The list is never empty, so the IN clause built from it always
// has a placeholder.
std::vector<std::string> DevinAdapter::repo_keys(const fs::path& repo_root) {
  std::vector<std::string> keys{pure_path_text(repo_root)};
  std::error_code error;
  const fs::path absolute = fs::absolute(repo_root, error);
  const fs::path resolved = error ? fs::path() : fs::weakly_canonical(absolute, error);
  const std::string second = error ? keys.front() : pure_path_text(resolved);
  if (second != keys.front()) keys.push_back(second);
  return keys;
}

// Accepts 1 to 128 ASCII letters, digits, "_" and "-", starting with a letter or digit: "a-1"
// passes, "-a" and "../a" do not. The ranges are spelled out so that the locale has no say.
bool DevinAdapter::is_session_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// Only the environment variable counts. A store at the default place shows that Devin was used at
// some time, not that it runs this command.
static bool answer(hook::detect, const DevinAdapter&) {
  return !core::py_strip(core::getenv_opt(DEVIN_SESSION_DB_ENV.data()).value_or("")).empty();
}

// --- Binding ----------------------------------------------------------------------------

std::vector<std::string> DevinAdapter::query_repo_sessions(const fs::path& repo_root) const {
  // An empty answer can mean no store, a store that did not open, a failed query or no sessions.
  // Callers that must know which, such as notes_failure_reason, have to probe further.
  const auto path = session_db_path();
  if (!path) return {};
  const auto db = connect(*path);
  if (!db) return {};
  const std::vector<std::string> keys = repo_keys(repo_root);
  std::vector<core::SqlParam> params(keys.begin(), keys.end());
  std::vector<std::string> ids;
  // The descending order is part of the contract: the session id hook and resolve_session both
  // take the first id as the current session.
  const core::QueryResult result = db->query(
      "SELECT id FROM sessions WHERE working_directory IN (" + placeholders(keys.size()) +
          ") ORDER BY last_activity_at DESC",
      params, [&](const core::SqlRow& row) {
        if (auto id = row.text("id")) ids.emplace_back(*id);
        return core::RowStep::next;
      });
  if (!result) {
    log_store_failure("Devin sessions query failed", result);
    // Ids gathered before the failure are dropped, so a partial list is never taken for the whole.
    return {};
  }
  return ids;
}

// Reading sqlite_master makes SQLite take a read lock, so a lock that blocks readers shows up as
// `busy` in the result, at once because the timeout is 0. No path or a failed open answers false:
// busy is claimed only when the query itself reports it.
bool DevinAdapter::store_busy() {
  const auto path = session_db_path();
  if (!path) return false;
  const auto db = core::ReadOnlyDb::open(*path, {.busy_timeout_ms = 0, .label = "Devin sessions.db"});
  if (!db) return false;
  return db->query("SELECT 1 FROM sqlite_master LIMIT 1", {}, [](const core::SqlRow&) { return core::RowStep::stop; })
      .busy;
}

static std::optional<std::string> answer(hook::session_id, const DevinAdapter& self, const fs::path& repo_root) {
  try {
    std::vector<std::string> ids = self.query_repo_sessions(repo_root);
    if (ids.empty()) return std::nullopt;
    return ids.front();
  } catch (const std::exception&) {
    log_failure("Devin session id lookup failed");
    return std::nullopt;
  }
}

static bool answer(hook::store_busy, const DevinAdapter&) { return DevinAdapter::store_busy(); }

static std::vector<Json> answer(hook::list_sessions, const DevinAdapter& self, const fs::path& repo_root) {
  std::vector<Json> sessions;
  for (const std::string& id : self.query_repo_sessions(repo_root)) sessions.push_back(Json{{"id", id}});
  return sessions;
}

std::optional<std::string> DevinAdapter::resolve_session(const fs::path& repo_root,
                                                         const std::optional<std::string>& session_id) const {
  // The list is needed in both cases: to pick the newest session, or to prove that a named one
  // belongs to this repository.
  const std::vector<std::string> ids = query_repo_sessions(repo_root);
  if (session_id) {
    // A named id may come from a hand-written record: it must be this repository's.
    if (!is_session_id(*session_id)) return std::nullopt;
    // A well-formed id of another repository's session ends here. So does a valid one when the
    // query failed and the list came back empty.
    if (std::find(ids.begin(), ids.end(), *session_id) == ids.end()) return std::nullopt;
    return session_id;
  }
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

// Explains a failure that has already happened, testing the causes from the outermost inwards; it
// does not itself establish that something failed.
static std::optional<std::string> answer(hook::notes_failure_reason, const DevinAdapter& self,
                                         const fs::path& repo_root, const std::optional<std::string>& session_id) {
  const auto path = DevinAdapter::session_db_path();
  if (!path || !core::is_file(*path)) return "store-missing";
  // The lookup that failed has already waited out the busy time; this probe does not
  // wait again.
  if (DevinAdapter::store_busy()) return "store-busy";
  // A store locked during this lookup also leaves the session unresolved, so the lock is probed
  // once more before the session is called missing.
  if (!self.resolve_session(repo_root, session_id))
    return DevinAdapter::store_busy() ? "store-busy" : "session-missing";
  // The store exists and the session resolves, so what is left is that its contents could not be
  // turned into notes.
  return "parse-error";
}

// --- The walk -----------------------------------------------------------------------------

std::optional<DevinSessionWalk> DevinAdapter::walk_session(const std::string& session_id,
                                                           const std::optional<ToolSet>& memory_keys,
                                                           const fs::path& repo_root) {
  const auto path = session_db_path();
  if (!path) return std::nullopt;
  auto db = connect(*path);
  if (!db) return std::nullopt;

  DevinSessionWalk walk;
  // Has to come before the first observation, because it replaces the whole tally.
  walk.histogram = ToolTally(memory_keys);
  // Kept apart from the model, since a session row with an empty or missing model is still a
  // session and its messages are walked.
  bool session_found = false;
  core::QueryResult result =
      db->query("SELECT model FROM sessions WHERE id = ?", {std::string_view(session_id)}, [&](const core::SqlRow& row) {
        session_found = true;
        if (auto model = row.text("model"); model && !model->empty()) walk.model = std::string(*model);
        return core::RowStep::stop;
      });
  // Every message that takes part is held in memory until the replay, which is what allows the
  // store to be closed early.
  MessageMap messages;
  if (result && session_found) {
    // Row order is what MessageMap keeps and the replay depends on: a command has to be observed
    // before the tool message with its output arrives, and the last metrics entry has to be the
    // latest request.
    result = db->query("SELECT chat_message FROM message_nodes WHERE session_id = ? ORDER BY row_id",
                       {std::string_view(session_id)}, [&](const core::SqlRow& row) {
                         if (auto text = row.text("chat_message"))
                           if (auto message = walk_message(*text)) messages.put(message->first, std::move(message->second));
                         return core::RowStep::next;
                       });
  }
  // Nothing below reads the store: Devin gets it back before any message is read.
  db.reset();
  // Covers both queries, as a failure of the first one skips the second. The result is a separate
  // object and can still be read after the database is closed.
  if (!result) {
    log_store_failure("Devin session walk query failed", result);
    return std::nullopt;
  }
  if (!session_found) return std::nullopt;

  // Shared by all messages of the walk, so a call id repeated in a later message counts once.
  std::unordered_set<std::string> seen_calls;
  for (const Json& message : messages.in_order()) {
    // A tool message holds the output of an earlier call. Its tool_call_id leads the milestones
    // back to the command that observe_tool_call registered under the same id.
    if (text_at(message, "role") == "tool") {
      walk.milestones.resolve(text_at(message, "tool_call_id"), text_at(message, "content"));
      continue;
    }
    walk_assistant_message(walk, message, seen_calls, repo_root);
  }
  return walk;
}

void DevinAdapter::observe_tool_call(DevinSessionWalk& walk, const Json& call, const fs::path& repo_root) {
  auto name = nonempty_text_at(call, "name");
  if (!name) return;
  const Json* given = core::find(call, "arguments");
  // Arguments that are missing or not an object, such as a plain string, become an empty object,
  // so the call still counts by name while its details are absent.
  const Json& arguments = given && given->is_object() ? *given : empty_object();
  // Set after the name check, so a nameless call does not make the session count as traceable; the
  // notes use this flag as trace_supported.
  walk.saw_tool_event = true;
  const std::optional<std::string_view> command = text_at(arguments, "command");

  // The two wrapper tools leave before the general path, which would otherwise count them a second
  // time under the wrapper's name.
  if (*name == "mcp_call_tool") return observe_mcp_call(walk, arguments);
  if (*name == "skill") return observe_skill_call(walk, arguments);

  walk.histogram.observe(*name, command, std::nullopt, std::nullopt, DEVIN_SHELL_TOOLS);
  classify_tool(*name, arguments, walk.trace_agg, DEVIN_VOCAB);
  // A write tool is never taken for a shell command, whatever its arguments say.
  if (DEVIN_VOCAB.write_tools.contains(*name)) return observe_write(walk, *name, arguments, repo_root);
  // The call's id goes along so that the later tool message can supply the outcome, for instance
  // the exit code of a test run.
  if (DEVIN_SHELL_TOOLS.contains(*name) && command && !command->empty())
    walk.milestones.observe_command(core::py_strip(*command), text_at(call, "id"));
}

// --- Views ------------------------------------------------------------------------------------

std::optional<AgentTelemetry> DevinAdapter::extract_telemetry(const fs::path& repo_root,
                                                              const std::optional<std::string>& session_id) const {
  const std::optional<std::string> resolved = resolve_session(repo_root, session_id);
  if (!resolved) return std::nullopt;
  const std::optional<DevinSessionWalk> walk = walk_session(*resolved, governed_memory_keys(repo_root), repo_root);
  if (!walk) return std::nullopt;
  const ToolTally::Result usage = walk->histogram.result();
  Json tokens = walk->token_summary();
  // A session with neither token metrics nor counted tools yields no record, rather than an empty
  // one.
  if (tokens.is_null() && !usage.tool_breakdown) return std::nullopt;

  AgentTelemetry record;
  record.tokens = tokens;
  record.model = walk->model;
  // Counts distinct request ids, not messages: three messages sharing two request ids give 2. With
  // no requests the field is left unset instead of 0.
  if (!walk->request_metrics.empty()) record.api_call_count = static_cast<long long>(walk->request_metrics.size());
  // "partial" here means that tool counts exist without token figures.
  record.completeness = tokens.is_null() ? "partial" : "complete";
  record.session_id_match = session_id ? "explicit" : "heuristic";
  record.tool_breakdown = usage.tool_breakdown.value_or(Json(nullptr));
  record.trelbo_tool_usage = usage.trelbo_tool_usage.value_or(Json(nullptr));
  record.skill_calls = walk->histogram.skill_calls();
  record.memory_reads = walk->histogram.memory_reads();
  return record;
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const DevinAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  try {
    return self.extract_telemetry(repo_root, session_id);
  } catch (const std::exception&) {
    log_failure("Devin telemetry extraction failed");
    return std::nullopt;
  }
}

SessionNotesPtr DevinAdapter::build_session_notes(const fs::path& repo_root,
                                                  const std::optional<std::string>& session_id) const {
  const std::optional<std::string> resolved = resolve_session(repo_root, session_id);
  if (!resolved) return nullptr;
  const std::optional<DevinSessionWalk> walk = walk_session(*resolved, governed_memory_keys(repo_root), repo_root);
  if (!walk) return nullptr;

  const Json trace = walk->trace_agg.finalize();
  const Json written = walk->written.to_json();
  const std::optional<long long> used = walk->last_request_prompt_total();
  const std::optional<long long> window =
      claude_window_for(walk->model ? std::optional<std::string_view>(*walk->model) : std::nullopt);

  auto notes = std::make_shared<SessionNotes>();
  // The resolved id is stored, so notes built without a named session still say which one they
  // describe.
  notes->session_id = *resolved;
  notes->context_window = Json::object();
  // An unknown size is written as null, since 0 would read as an empty context.
  notes->context_window["used"] = used ? Json(*used) : Json(nullptr);
  notes->context_window["window"] = window ? Json(*window) : Json(nullptr);
  notes->trace = trace;
  notes->trace_supported = walk->saw_tool_event;
  notes->written_files = written;
  notes->writes_in_trace = true;
  notes->first_stable_tokens = std::nullopt;
  // The total is kept beside the list and also passed to the step derivation below, so both work
  // from the same count.
  notes->written_files_total = static_cast<long long>(walk->written.total());
  notes->steps = derive_activity_steps(trace, written, nullptr, walk->milestones.summary(), DEVIN_VOCAB,
                                       notes->written_files_total);
  notes->tokens = walk->token_summary();
  notes->trelbo_usage = walk->histogram.result().trelbo_tool_usage.value_or(Json(nullptr));
  return notes;
}

static SessionNotesPtr answer(hook::session_notes, const DevinAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  try {
    return self.build_session_notes(repo_root, session_id);
  } catch (const std::exception&) {
    log_failure("Devin session notes extraction failed");
    return nullptr;
  }
}

// --- Commit scan ----------------------------------------------------------------------------------

static ShaSessions answer(hook::sessions_mentioning, const DevinAdapter& self, const fs::path& repo_root,
                          const std::vector<std::string>& shas, const ScanOptions& options) {
  try {
    const ShaMatcher matcher(shas);
    // No usable commit prefix was given, so the store is not opened at all.
    if (!matcher) return {};
    const std::vector<std::string> sessions = self.query_repo_sessions(repo_root);
    if (sessions.empty()) return {};
    const auto path = DevinAdapter::session_db_path();
    if (!path) return {};
    const auto db = DevinAdapter::connect(*path);
    if (!db) return {};

    // The prefixes are hex digits only (the matcher drops anything else), so none
    // of them can widen a LIKE pattern; the matcher's own test decides.
    const std::vector<std::string>& prefixes = matcher.prefixes();
    // Above MAX_LIKE_PREFIXES the LIKE filter is left out and every message of the sessions is
    // read. The answer is the same either way, because the matcher checks each row; only the
    // number of rows differs.
    const bool narrow = prefixes.size() <= DevinAdapter::MAX_LIKE_PREFIXES;
    std::vector<std::string> patterns;
    if (narrow)
      for (const std::string& prefix : prefixes) patterns.push_back("%" + prefix + "%");
    std::string like_clause;
    // Two prefixes give "chat_message LIKE ? OR chat_message LIKE ?".
    for (std::size_t i = 0; i < patterns.size(); ++i) like_clause += i ? " OR chat_message LIKE ?" : "chat_message LIKE ?";

    ShaSessions mentioned;
    const core::QueryResult scanned = for_each_slice(sessions, [&](std::vector<core::SqlParam> params,
                                                                   std::size_t count) {
      std::string sql = "SELECT session_id, chat_message FROM message_nodes WHERE session_id IN (" + placeholders(count) + ")";
      // The parentheses are needed because AND binds tighter than OR: without them, the second
      // pattern onwards would match messages of sessions outside the list.
      if (narrow) sql += " AND (" + like_clause + ")";
      // Parameters are bound by position, so the patterns must follow the session ids just as
      // their placeholders do. When the filter is left out, the pattern list is empty and nothing
      // is added.
      for (const std::string& pattern : patterns) params.emplace_back(std::string_view(pattern));
      return db->query(sql, params, [&](const core::SqlRow& row) {
        auto session = row.text("session_id");
        auto text = row.text("chat_message");
        if (session && text)
          for (const std::string& sha : matcher.found_in(*text)) add_session(mentioned, sha, std::string(*session));
        return core::RowStep::next;
      });
    });
    if (!scanned) {
      log_store_failure("Devin session scan failed", scanned);
      return {};
    }
    // The producer scan is an addition: it answers an empty set when it fails, so the mentions
    // found above are still returned.
    return merge_scan(mentioned, DevinAdapter::producers(*db, sessions, options.commit_times));
  } catch (const std::exception&) {
    log_failure("Devin session scan failed");
    return {};
  }
}

ShaSessions DevinAdapter::producers(const core::ReadOnlyDb& db, const std::vector<std::string>& sessions,
                                    const std::optional<CommitTimes>& commit_times) {
  // Also guarantees that front() below has an element to read.
  if (!commit_times || commit_times->empty() || sessions.empty()) return {};
  try {
    // One time range is made to cover all commits. With commits at 1000 and 5000 it runs from
    // PRODUCER_WINDOW_SECONDS before 1000 up to 5000, so it also lets in messages near no commit;
    // commit_made_by_call makes the actual match.
    double newest = commit_times->front().second;
    double oldest = newest;
    for (const auto& [sha, when] : *commit_times) {
      newest = std::max(newest, when);
      oldest = std::min(oldest, when);
    }
    // Whole-second bounds that widen, never narrow, the range: a message at 1000.5
    // before a commit at 1000.7 lies inside [.., 1001].
    const double lower = std::floor(oldest - PRODUCER_WINDOW_SECONDS);
    const double upper = std::ceil(newest);
    ShaSessions made;
    const core::QueryResult scanned = for_each_slice(sessions, [&](std::vector<core::SqlParam> params,
                                                                   std::size_t count) {
      // The bounds follow the session ids because the BETWEEN placeholders come after the IN list.
      params.emplace_back(lower);
      params.emplace_back(upper);
      // The LIKE test is a coarse filter on the raw message text, so a message that merely
      // mentions the command also passes it and is then judged by its time alone.
      return db.query(
          "SELECT session_id, created_at FROM message_nodes WHERE session_id IN (" + placeholders(count) +
              ") AND chat_message LIKE '%git commit%' AND created_at BETWEEN ? AND ?",
          params, [&](const core::SqlRow& row) {
            auto session = row.text("session_id");
            auto recorded = row.number("created_at");
            if (!session || !recorded) return core::RowStep::next;
            // git records committer times in whole seconds, so the call's time is too.
            const double called = std::floor(*recorded);
            if (std::optional<std::string> sha = commit_made_by_call(called, *commit_times))
              add_session(made, *sha, std::string(*session));
            return core::RowStep::next;
          });
    });
    if (!scanned) {
      log_store_failure("Devin producer scan failed (best-effort)", scanned);
      // As in the mention scan, results from slices before the failure are discarded.
      return {};
    }
    return made;
  } catch (const std::exception&) {
    log_failure("Devin producer scan failed (best-effort)");
    return {};
  }
}

// --- Hook rows, attention and skills ----------------------------------------------------------------

static std::vector<Json> answer(hook::hook_configs, const DevinAdapter&) {
  // The three PreToolUse rows on "exec" share event and matcher but differ in command and phase,
  // so the phase is what tells them apart. The row without a --phase argument is the enforcement
  // one.
  return {
      devin_row("SessionStart", "", "trelbo rules context --phase session_start --event SessionStart --agent devin",
                "session_start"),
      devin_row("PreToolUse", "exec", "trelbo rules context --phase pre_commit --event PreToolUse --agent devin",
                "pre_commit"),
      devin_row("PreToolUse", "exec", "trelbo rules context --phase pre_push --event PreToolUse --agent devin",
                "pre_push"),
      devin_row("PreToolUse", "exec", "trelbo rules context --event PreToolUse --agent devin", "enforcement"),
      devin_row("PostToolUse", "exit_plan_mode", "trelbo ledger mark spec-approved --from-hook --agent devin",
                "auto_mark_spec_approved"),
      devin_row("PermissionRequest", "", "trelbo attention record --from-hook --agent devin", "attention"),
  };
}

static Json answer(hook::session_start_config, const DevinAdapter&) {
  // Bound to session start only: the sync archives pending attestations, which a
  // per-tool binding would take away while a commit is being prepared.
  return hook_row("devin-hook", "SessionStart", std::nullopt, std::nullopt, "trelbo sync --session-start",
                  "session_sync");
}

static std::optional<AttentionEvent> answer(hook::attention_event, const DevinAdapter&, const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Json* named = core::find(payload, "hook_event_name");
  // A null or empty "hook_event_name" falls back to "event". One that is truthy but not text, such
  // as a number, is still chosen and then rejected by the type check below.
  const Json* event = named && core::py_truthy(*named) ? named : core::find(payload, "event");
  if (!event || !event->is_string() || event->get_ref<const std::string&>() != "PermissionRequest") return std::nullopt;
  auto tool = nonempty_text_at(payload, "tool_name");
  // With tool_name "exec" the message is "Devin needs permission to use exec"; an empty or missing
  // name gives the general wording.
  return AttentionEvent{"permission", tool ? "Devin needs permission to use " + std::string(*tool)
                                           : std::string("Devin needs permission to continue")};
}

static bool answer(hook::npx_covers_skills, const DevinAdapter&, const fs::path& repo_root) {
  return hooks::npx_covers_agents_skills(repo_root);
}

static void answer(hook::write_skills, const DevinAdapter&, const fs::path& repo_root,
                   const std::vector<Json>& skills) {
  // An exception ends here with a log line, so a failed skill write does not stop the caller's
  // remaining work.
  try {
    hooks::write_agents_skills(repo_root, skills);
  } catch (const std::exception&) {
    log_failure("Skill distribution to Devin failed (best-effort)");
  }
}

AdapterPtr make_devin_adapter() { return std::make_shared<const DevinAdapter>(); }

// Has to stand in this source file: the answer overloads above are static, so code instantiated
// elsewhere could not reach them.
template class AdapterFor<DevinAdapter>;

}  // namespace trelbo::agents
