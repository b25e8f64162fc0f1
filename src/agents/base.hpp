#pragma once
// The contract every coding-agent adapter (Claude Code, Codex CLI, Devin, OpenCode,
// Gemini CLI, Cursor, aider) fulfils, the telemetry record it uploads, and the small
// helpers the adapters share: the commit-SHA matcher behind the commit-producer
// scans, timestamp parsing and tolerant integer conversion.
//
// Callers never name an adapter class: they take instances from the registry
// (agents/registry.hpp) and call the operations below. Every public operation catches
// its own ordinary failures (anything derived from std::exception), logs them at
// debug level on the adapter's logger and answers nothing (false, nullopt, an empty
// list), so a broken transcript or store never stops a commit or a hook. An adapter
// overrides the protected do_* hooks; the public operations wrap them.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

// Defined by the session-notes module (agents/session_notes.hpp).
struct SessionNotes;
using SessionNotesPtr = std::shared_ptr<const SessionNotes>;

// --- Records ------------------------------------------------------------------------

// Which parts of the session notes an adapter fills, in this order.
struct SessionCapabilities {
  bool tokens = false;
  bool trace = false;
  bool writes = false;
  bool steps = false;
  bool makeup = false;

  // {"tokens": .., "trace": .., "writes": .., "steps": .., "makeup": ..}
  Json to_json() const;
  bool all() const { return tokens && trace && writes && steps && makeup; }
};

// The uploaded view of one session: token sums, call count, completeness, model and
// tool usage, never paths, commands or content. Every field defaults to absent, so
// an adapter sets only what its agent reports.
struct AgentTelemetry {
  std::optional<std::string> session_id;
  Json tokens;  // {"input", "output", "cache_read", "cache_creation", "input_uncached"}, or null
  std::optional<std::string> model;
  std::optional<long long> api_call_count;
  std::optional<std::string> completeness;      // "complete" or "partial"
  std::optional<std::string> session_id_match;  // "explicit" or "heuristic"
  Json tool_breakdown;     // tool key -> count, or null
  Json trelbo_tool_usage;  // or null
  Json skill_calls;        // or null; an empty map is kept (the agent reports none)
  Json memory_reads;       // or null
  // Further entries an adapter attaches (subagent_tokens, prefix_makeup,
  // skills_used ...), in the order they were set; they travel with the record.
  Json extra = Json::object();

  void set_extra(const std::string& key, Json value);
  // The record's entries in field order, then the extras; absent (null) entries are
  // left out.
  Json to_dict() const;
};

// An attention cue an agent's hook payload carries: kind ("question", "permission",
// "review", "task") and the text as received.
struct AttentionEvent {
  std::string kind;
  std::string text;
};

// The facts of one session, or why there are none ("store-missing",
// "session-missing", "store-busy" while the agent holds its store locked,
// "parse-error").
struct SessionNotesResult {
  SessionNotesPtr facts;
  std::optional<std::string> reason;
};

// Commit SHA -> session ids, in insertion order.
using ShaSessions = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Commit SHA -> committer time in seconds since the epoch, in the caller's order.
using CommitTimes = std::vector<std::pair<std::string, double>>;

// Appends `session_id` to the list of `sha` (started when new); with `unique`, a
// session already listed for that SHA is not added again.
void add_session(ShaSessions& map, const std::string& sha, const std::string& session_id, bool unique = true);
// The list of `sha`, or nullptr.
const std::vector<std::string>* sessions_for(const ShaSessions& map, std::string_view sha);

struct ScanOptions {
  // Transcripts last changed before this time (seconds since the epoch) may be skipped.
  std::optional<double> since;
  std::optional<CommitTimes> commit_times;
};

// --- The adapter contract --------------------------------------------------------------

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  // The canonical name ("claude-code", "codex-cli", "devin", "opencode",
  // "gemini-cli", "cursor", "aider") and the provider ("anthropic", "openai",
  // "cognition", "opencode", "google", "anysphere", "aider").
  virtual std::string name() const = 0;
  virtual std::string provider() const = 0;
  // Environment variables that carry the agent's own session id (read by the
  // session finder, never by the adapter); none by default.
  virtual std::vector<std::string> session_id_env_vars() const { return {}; }
  // What the adapter's session notes hold; the base declares nothing.
  virtual SessionCapabilities session_setting_capabilities() const { return base_session_setting_capabilities(); }
  static SessionCapabilities base_session_setting_capabilities() { return {}; }

  // Whether this process runs inside the agent's session. A failure answers false
  // without a message.
  bool detect() const;
  // The agent's current session id for the repository, or nullopt.
  std::optional<std::string> get_session_id(const fs::path& repo_root) const;
  // The session's telemetry (nullopt session: the adapter's current one), or nullopt.
  std::optional<AgentTelemetry> get_telemetry_for_session(
      const fs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
  // The session's telemetry as it stood when a commit made at `commit_time` (seconds
  // since the epoch, whole as git records it) went in: the tokens up to and
  // including the request that issued the commit, where the agent's records say
  // when each request was made; otherwise the same as get_telemetry_for_session.
  // `commit`, the commit's full name when the caller knows it, tells apart commits
  // made in the same second, for the agents whose records can.
  std::optional<AgentTelemetry> get_telemetry_for_commit(const fs::path& repo_root,
                                                         const std::optional<std::string>& session_id,
                                                         double commit_time, const std::string& commit = {}) const;
  // The session's local-only notes, or nullptr.
  SessionNotesPtr get_session_notes(const fs::path& repo_root,
                                    const std::optional<std::string>& session_id = std::nullopt) const;
  // Why get_session_notes answered nothing, or nullopt.
  std::optional<std::string> session_notes_failure_reason(
      const fs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
  // The notes and, only when there are none, the failure reason for the same arguments.
  SessionNotesResult get_session_notes_result(const fs::path& cwd,
                                              const std::optional<std::string>& session_id = std::nullopt) const;
  // The agent's sessions recorded for a workspace, each a map holding at least "id";
  // empty by default.
  std::vector<Json> list_sessions(const fs::path& cwd) const;
  // The text ids of list_sessions, in order.
  std::vector<std::string> list_session_ids(const fs::path& cwd) const;
  // Whether the agent holds its session store locked at this moment, so that an empty
  // listing or a session not found may only mean "ask again shortly". False for
  // stores that are never locked against readers, and on any failure.
  bool session_store_busy() const;
  // Commit SHA -> ids of this machine's sessions that made that commit or, failing
  // that, mention it (see merge_scan). SHAs without a session may be missing.
  ShaSessions sessions_mentioning(const fs::path& repo_root, const std::vector<std::string>& shas,
                                  const ScanOptions& options = {}) const;
  // The hook rows the agent's configuration must carry (maps with type, event,
  // matcher, if, command, phase, user_level); none by default.
  std::vector<Json> get_hook_configs() const;
  // The session-start row, or an empty map.
  Json get_session_start_config() const;
  // The attention cue of a hook payload, or nullopt (the default for every payload).
  std::optional<AttentionEvent> map_attention_event(const Json& payload) const;
  // Whether the npx skills package already serves this agent in the repository;
  // false by default, so the agent gets its skills bridged.
  bool npx_covers_skills(const fs::path& repo_root) const;
  // Writes skill records into the agent's own skills directory; nothing by default.
  void write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const;

 protected:
  // The module logger failures are reported on: "trelbo.agents.<name with _>".
  core::Logger logger() const;
  // The id when it passes the one session-id check (is_safe_session_id), else
  // nullopt. Every id the public operations hand out went through it.
  std::optional<std::string> safe_session_id(std::optional<std::string> id) const;

  virtual bool do_detect() const { return false; }
  virtual std::optional<std::string> do_get_session_id(const fs::path&) const { return std::nullopt; }
  virtual std::optional<AgentTelemetry> do_get_telemetry_for_session(
      const fs::path&, const std::optional<std::string>&) const {
    return std::nullopt;
  }
  virtual std::optional<AgentTelemetry> do_get_telemetry_for_commit(const fs::path& repo_root,
                                                                    const std::optional<std::string>& session_id,
                                                                    double, const std::string&) const {
    return do_get_telemetry_for_session(repo_root, session_id);
  }
  virtual SessionNotesPtr do_get_session_notes(const fs::path&, const std::optional<std::string>&) const {
    return nullptr;
  }
  virtual std::optional<std::string> do_session_notes_failure_reason(
      const fs::path&, const std::optional<std::string>&) const {
    return std::nullopt;
  }
  virtual std::vector<Json> do_list_sessions(const fs::path&) const { return {}; }
  virtual bool do_session_store_busy() const { return false; }
  virtual ShaSessions do_sessions_mentioning(const fs::path&, const std::vector<std::string>&,
                                             const ScanOptions&) const {
    return {};
  }
  virtual std::vector<Json> do_get_hook_configs() const { return {}; }
  virtual Json do_get_session_start_config() const { return Json::object(); }
  virtual std::optional<AttentionEvent> do_map_attention_event(const Json&) const { return std::nullopt; }
  virtual bool do_npx_covers_skills(const fs::path&) const { return false; }
  virtual void do_write_skills(const fs::path&, const std::vector<Json>&) const {}
};

// --- The overrides of an agent's adapter, declared once -------------------------------

// The hooks an agent's adapter may answer. Its .cpp answers one with a function
// found by argument-dependent lookup, beside the adapter in this namespace:
//   static Answer answer(hook::<name>, const Agent& agent, the hook's arguments...);
// (static, so that one the adapter never calls, with a mistaken signature, is
// warned about as unused).
namespace hook {
struct detect {};
struct session_id {};
struct telemetry_for_session {};
struct telemetry_for_commit {};
struct session_notes {};
struct notes_failure_reason {};
struct list_sessions {};
struct store_busy {};
struct sessions_mentioning {};
struct hook_configs {};
struct session_start_config {};
struct attention_event {};
struct npx_covers_skills {};
struct write_skills {};
}  // namespace hook

// The adapter of one agent: `class Agent : public AdapterFor<Agent>`. Each do_*
// hook calls the agent's answer when its .cpp has one, else the base's default. The
// overrides are instantiated once, in the agent's .cpp (`template class
// AdapterFor<Agent>;` after its answers), and its header says so with `extern
// template class AdapterFor<Agent>;` after the class.
template <class Agent>
class AdapterFor : public AgentAdapter {
 protected:
  bool do_detect() const override;
  std::optional<std::string> do_get_session_id(const fs::path& repo_root) const override;
  std::optional<AgentTelemetry> do_get_telemetry_for_session(
      const fs::path& repo_root, const std::optional<std::string>& session_id) const override;
  std::optional<AgentTelemetry> do_get_telemetry_for_commit(const fs::path& repo_root,
                                                            const std::optional<std::string>& session_id,
                                                            double commit_time,
                                                            const std::string& commit) const override;
  SessionNotesPtr do_get_session_notes(const fs::path& repo_root,
                                       const std::optional<std::string>& session_id) const override;
  std::optional<std::string> do_session_notes_failure_reason(
      const fs::path& repo_root, const std::optional<std::string>& session_id) const override;
  std::vector<Json> do_list_sessions(const fs::path& repo_root) const override;
  bool do_session_store_busy() const override;
  ShaSessions do_sessions_mentioning(const fs::path& repo_root, const std::vector<std::string>& shas,
                                     const ScanOptions& options) const override;
  std::vector<Json> do_get_hook_configs() const override;
  Json do_get_session_start_config() const override;
  std::optional<AttentionEvent> do_map_attention_event(const Json& payload) const override;
  bool do_npx_covers_skills(const fs::path& repo_root) const override;
  void do_write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const override;

 private:
  // The agent's answer to Tag for these arguments when it has one, else default_answer().
  template <class Tag, class Default, class... Args>
  decltype(auto) agent_answer(const Default& default_answer, const Args&... args) const;
};

template <class Agent>
template <class Tag, class Default, class... Args>
decltype(auto) AdapterFor<Agent>::agent_answer(const Default& default_answer, const Args&... args) const {
  const Agent& agent = static_cast<const Agent&>(*this);
  if constexpr (requires { answer(Tag{}, agent, args...); })
    return answer(Tag{}, agent, args...);
  else
    return default_answer();
}

template <class Agent>
bool AdapterFor<Agent>::do_detect() const {
  return agent_answer<hook::detect>([this] { return AgentAdapter::do_detect(); });
}

template <class Agent>
std::optional<std::string> AdapterFor<Agent>::do_get_session_id(const fs::path& repo_root) const {
  return agent_answer<hook::session_id>([&] { return AgentAdapter::do_get_session_id(repo_root); }, repo_root);
}

template <class Agent>
std::optional<AgentTelemetry> AdapterFor<Agent>::do_get_telemetry_for_session(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto base = [&] { return AgentAdapter::do_get_telemetry_for_session(repo_root, session_id); };
  return agent_answer<hook::telemetry_for_session>(base, repo_root, session_id);
}

template <class Agent>
std::optional<AgentTelemetry> AdapterFor<Agent>::do_get_telemetry_for_commit(const fs::path& repo_root,
                                                                             const std::optional<std::string>& session_id,
                                                                             double commit_time,
                                                                             const std::string& commit) const {
  const auto base = [&] {
    return AgentAdapter::do_get_telemetry_for_commit(repo_root, session_id, commit_time, commit);
  };
  // An agent answers with the commit's name, or with its time alone.
  const Agent& agent = static_cast<const Agent&>(*this);
  if constexpr (requires { answer(hook::telemetry_for_commit{}, agent, repo_root, session_id, commit_time, commit); })
    return answer(hook::telemetry_for_commit{}, agent, repo_root, session_id, commit_time, commit);
  else
    return agent_answer<hook::telemetry_for_commit>(base, repo_root, session_id, commit_time);
}

template <class Agent>
SessionNotesPtr AdapterFor<Agent>::do_get_session_notes(const fs::path& repo_root,
                                                        const std::optional<std::string>& session_id) const {
  const auto base = [&] { return AgentAdapter::do_get_session_notes(repo_root, session_id); };
  return agent_answer<hook::session_notes>(base, repo_root, session_id);
}

template <class Agent>
std::vector<Json> AdapterFor<Agent>::do_list_sessions(const fs::path& repo_root) const {
  return agent_answer<hook::list_sessions>([&] { return AgentAdapter::do_list_sessions(repo_root); }, repo_root);
}

template <class Agent>
std::optional<std::string> AdapterFor<Agent>::do_session_notes_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto base = [&] { return AgentAdapter::do_session_notes_failure_reason(repo_root, session_id); };
  return agent_answer<hook::notes_failure_reason>(base, repo_root, session_id);
}

template <class Agent>
bool AdapterFor<Agent>::do_session_store_busy() const {
  return agent_answer<hook::store_busy>([this] { return AgentAdapter::do_session_store_busy(); });
}

template <class Agent>
ShaSessions AdapterFor<Agent>::do_sessions_mentioning(const fs::path& repo_root, const std::vector<std::string>& shas,
                                                      const ScanOptions& options) const {
  const auto base = [&] { return AgentAdapter::do_sessions_mentioning(repo_root, shas, options); };
  return agent_answer<hook::sessions_mentioning>(base, repo_root, shas, options);
}

template <class Agent>
std::vector<Json> AdapterFor<Agent>::do_get_hook_configs() const {
  return agent_answer<hook::hook_configs>([this] { return AgentAdapter::do_get_hook_configs(); });
}

template <class Agent>
std::optional<AttentionEvent> AdapterFor<Agent>::do_map_attention_event(const Json& payload) const {
  return agent_answer<hook::attention_event>([&] { return AgentAdapter::do_map_attention_event(payload); }, payload);
}

template <class Agent>
Json AdapterFor<Agent>::do_get_session_start_config() const {
  return agent_answer<hook::session_start_config>([this] { return AgentAdapter::do_get_session_start_config(); });
}

template <class Agent>
bool AdapterFor<Agent>::do_npx_covers_skills(const fs::path& repo_root) const {
  return agent_answer<hook::npx_covers_skills>([&] { return AgentAdapter::do_npx_covers_skills(repo_root); },
                                               repo_root);
}

template <class Agent>
void AdapterFor<Agent>::do_write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  agent_answer<hook::write_skills>([&] { AgentAdapter::do_write_skills(repo_root, skills); }, repo_root, skills);
}

// A debug line on `logger`: the message, then the failure being handled (its kind
// and trace). Only called inside a catch; never throws.
void log_absorbed_failure(const core::Logger& logger, std::string_view message);

// The answer of work(); when it fails with an ordinary failure (derived from
// std::exception), that failure logged with `message` (log_absorbed_failure) and an
// empty answer instead: false, nullopt, nullptr, an empty list; nothing for void.
template <class Work>
std::invoke_result_t<Work&> absorb_failure(const core::Logger& logger, std::string_view message, Work&& work) {
  using Answer = std::invoke_result_t<Work&>;
  try {
    return work();
  } catch (const std::exception&) {
    log_absorbed_failure(logger, message);
    if constexpr (!std::is_void_v<Answer>) return Answer{};
  }
}

// --- Commit-producer scans ---------------------------------------------------------------

// Shortest abbreviation of a commit SHA that counts as a mention (git's default).
inline constexpr std::size_t MIN_SHA_PREFIX = 7;
// How long before a commit's committer time a `git commit` call may have been made to
// count as that commit's producer: a commit hook that runs the test suite can take a
// few minutes between the call and the commit.
inline constexpr double PRODUCER_WINDOW_SECONDS = 300.0;

// Finds which commits of a batch a transcript or a stored message mentions or made.
class ShaMatcher {
 public:
  // The time of a `git commit` call on one raw transcript line (seconds since the
  // epoch), or nullopt.
  using CommitCallTime = std::function<std::optional<double>(std::string_view line)>;
  // The working folder one raw transcript line records, or nullopt.
  using LineFolder = std::function<std::optional<std::string>(std::string_view line)>;
  // How a transcript tells where its session works: a session counts for a
  // repository's commits only when the first folder it records is the repository's
  // root or lies below it (a session in a parent folder or in another repository
  // never does).
  struct FolderCheck {
    LineFolder line_folder;
    fs::path repo_root;
  };

  // SHAs that are not at least MIN_SHA_PREFIX hex digits are ignored.
  explicit ShaMatcher(const std::vector<std::string>& shas);

  // False when there is nothing to look for.
  explicit operator bool() const { return !shas_.empty(); }
  // The SHAs looked for, as the caller passed them.
  const std::vector<std::string>& shas() const { return shas_; }
  // Prefilter fragments for stores that search text (SQL LIKE): the first
  // MIN_SHA_PREFIX digits of each SHA, lowercase, without repeats, always in the same
  // order; at least one whenever the matcher is true.
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  // The SHAs the text mentions, in batch order: a run of at least MIN_SHA_PREFIX hex
  // digits, not part of a longer run, that begins a SHA of the batch (any letter case).
  std::vector<std::string> found_in(std::string_view text) const;
  // Reads a transcript line by line and answers (SHAs it mentions, in batch order;
  // SHAs whose commit it made, in `commit_times` order). Each `git commit` call that
  // `commit_call_time` dates made at most one commit: commit_made_by_call's. With a
  // folder check, a transcript whose session works elsewhere answers nothing. A file
  // that cannot be opened mentions nothing.
  std::pair<std::vector<std::string>, std::vector<std::string>> scan_transcript(
      const fs::path& path, const std::optional<CommitTimes>& commit_times,
      const CommitCallTime& commit_call_time, const FolderCheck* folder = nullptr) const;

 private:
  std::vector<std::string> shas_;
  std::vector<std::string> lowered_;
  std::vector<std::string> prefixes_;
};

// The commit a `git commit` call made at `called` (whole seconds): of `commit_times`
// (which should hold every recent commit, recorded or not, so a call is never handed
// the next commit after its own), the earliest not before the call and at most
// PRODUCER_WINDOW_SECONDS after it. One call makes one commit: nullopt when there is
// none, or when two commits share that earliest second and either could be it.
std::optional<std::string> commit_made_by_call(double called, const CommitTimes& commit_times);

// Whether a session's working folder (as the agent recorded it) is the repository's
// root or lies below it; links are resolved where the folder still exists.
bool folder_within_repo(std::string_view folder, const fs::path& repo_root);

// One answer from the two scans of sessions_mentioning: for each SHA, the sessions
// that made the commit when there are any, else the sessions that mention it (a
// session that only ran `git log` must not outvote the one that committed). SHAs in
// order of first appearance, mentions first; repeated ids dropped.
ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& producers);

// --- Value helpers -----------------------------------------------------------------------

// Seconds since the epoch of a record's timestamp value: ISO 8601 text ("Z", offsets
// and fractions accepted; without an offset it is UTC), or a number of seconds
// (milliseconds when it is larger than 1e11). nullopt for anything else.
std::optional<double> parse_iso_time(const Json& value);
std::optional<double> parse_iso_time(std::string_view text);
std::optional<double> parse_iso_time(const std::string& text);
std::optional<double> parse_iso_time(const char* text);

// An integer from any stored value, never failing: integers as they are, floats cut
// toward zero, booleans 1 or 0, text holding an integer (white space, a sign and
// "_" between digits allowed, as Python's int() reads it); 0 for a missing (nullptr),
// null, non-numeric or out-of-range value.
long long safe_int(const Json& value);
long long safe_int(const Json* value);

}  // namespace trelbo::agents
