#include "agents/gemini_cli.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <unordered_map>

#include "agents/claude_code.hpp"
#include "agents/hook_stages.hpp"
#include "agents/registry.hpp"
#include "hooks/agent_signals.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json_concat.hpp"
#include "core/jsonl.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "utils/git_invocation.hpp"
#include "utils/git_settings.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;

namespace {

core::Logger module_logger() { return core::get_logger("trelbo.agents.gemini_cli"); }

void log_failure(std::string_view message) { log_absorbed_failure(module_logger(), message); }

fs::path store_root() { return core::home_dir() / ".gemini" / "tmp"; }

// "session-*.jsonl" (what Gemini CLI writes now: one record a line) or
// "session-*.json" (one document, as older releases wrote it); the wildcard may match
// nothing.
bool is_lines_chat(const fs::path& file) { return file.extension() == ".jsonl"; }

bool is_chat_file_name(const std::string& name) {
  if (!core::starts_with(name, "session-")) return false;
  return (name.size() >= 13 && core::ends_with(name, ".json")) || (name.size() >= 14 && core::ends_with(name, ".jsonl"));
}

// The project root a project folder records, resolved (a relative text against the
// working directory); nullopt when the marker cannot be read or is not UTF-8.
std::optional<fs::path> recorded_root(const fs::path& project_dir) {
  std::optional<std::string> bytes = core::read_file(project_dir / ".project_root");
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  std::string text = core::py_strip(*bytes);
  return core::real_path(text.empty() ? fs::path(".") : fs::path(text));
}

// Whether path is root or lies beneath it, component by component.
bool at_or_beneath(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The chat files of a project folder, in listing order; none when it has no chats
// folder or that cannot be listed.
std::vector<fs::path> chat_files(const fs::path& project_dir) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(project_dir / "chats", error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error))
    if (is_chat_file_name(it->path().filename().string())) files.push_back(it->path());
  return files;
}

// The project folders of the store whose recorded root is the repository or one of
// its ancestors, in listing order. Listing the store root may throw.
std::vector<fs::path> matching_projects(const fs::path& real_repo) {
  std::vector<fs::path> projects;
  for (const fs::directory_entry& entry : fs::directory_iterator(store_root())) {
    std::error_code error;
    if (!entry.is_directory(error) || error) continue;
    std::optional<fs::path> root = recorded_root(entry.path());
    if (root && at_or_beneath(real_repo, *root)) projects.push_back(entry.path());
  }
  return projects;
}

// A chat written one record a line, as the one document older releases wrote: the
// first line is the session's own record ({"sessionId", "startTime", ...}); each
// later line is a message ({"id", "type", ...}), written again whole each time it
// changes (the last version holds, in the place of the first), or an update of the
// session's own fields ({"$set": {...}}). nullopt when the first record is no object.
std::optional<Json> chat_of_lines(std::string_view text) {
  std::optional<Json> chat;
  Json messages = Json::array();
  std::unordered_map<std::string, std::size_t> places;
  for (std::string_view line : core::py_splitlines(text)) {
    if (core::py_strip(line).empty()) continue;
    std::optional<Json> record = core::try_loads(line);
    if (!chat) {
      if (!record || !record->is_object()) return std::nullopt;
      chat = std::move(*record);
      continue;
    }
    if (!record || !record->is_object()) continue;  // a line cut short by a crash
    if (const Json* set = core::find(*record, "$set"); set && set->is_object()) {
      for (const auto& [key, value] : set->items()) (*chat)[key] = value;
      continue;
    }
    const Json* id = core::find(*record, "id");
    if (!id || !id->is_string()) continue;
    const auto [at, fresh] = places.emplace(id->get<std::string>(), messages.size());
    if (fresh)
      messages.push_back(std::move(*record));
    else
      messages[at->second] = std::move(*record);
  }
  if (!chat) return std::nullopt;
  (*chat)["messages"] = std::move(messages);
  return chat;
}

// A chat file as one JSON object with its "messages", or nullopt (too large,
// unreadable, not JSON, not an object).
std::optional<Json> read_chat(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error) || error) return std::nullopt;
  const std::optional<std::uint64_t> size = core::file_size(file);
  if (!size || *size > GEMINI_MAX_FILE_BYTES) return std::nullopt;
  std::optional<std::string> bytes = core::read_file(file, GEMINI_MAX_FILE_BYTES);
  if (!bytes) return std::nullopt;
  const std::string text = core::decode_utf8_replace(*bytes);
  if (is_lines_chat(file)) return chat_of_lines(text);
  std::optional<Json> document = core::try_loads(text);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

// The session id a chat file records: for a chat of lines its first line's, so the
// messages need not be read; nullopt when there is none.
// The session id a chat's head (or whole JSON chat) records.
std::optional<std::string> session_id_in(const std::optional<Json>& head) {
  const Json* id = head && head->is_object() ? core::find(*head, "sessionId") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> chat_session_id(const fs::path& file) {
  std::optional<Json> head;
  if (is_lines_chat(file)) {
    std::error_code error;
    if (!fs::is_regular_file(file, error) || error) return std::nullopt;
    std::optional<std::string> first;
    core::for_each_line(file, [&](std::string_view line) {
      first = std::string(line);
      return false;
    });
    if (first) head = core::try_loads(core::decode_utf8_replace(*first));
  } else {
    head = read_chat(file);
  }
  return session_id_in(head);
}

// The shell command of one of a message's tool calls, or nullopt.
std::optional<std::string> tool_call_command(const Json& call) {
  if (core::json_text(call, "name") != GEMINI_SHELL_TOOL) return std::nullopt;
  const Json* args = core::find(call, "args");
  return args && args->is_object() ? core::json_text(*args, "command") : std::nullopt;
}

bool is_commit_command(const std::string& command) { return command.find("git commit") != std::string::npos; }

// When a model message asked for a `git commit` (the message's own time, written as
// the model answered and before the tool ran; else its tool call's), or nullopt for a
// message that asked for none.
std::optional<double> commit_request_time(const Json& message) {
  if (core::json_text(message, "type") != "gemini") return std::nullopt;
  const Json* calls = core::find(message, "toolCalls");
  if (!calls || !calls->is_array()) return std::nullopt;
  for (const Json& call : *calls) {
    if (!call.is_object()) continue;
    const std::optional<std::string> command = tool_call_command(call);
    if (!command || !is_commit_command(*command)) continue;
    if (const Json* stamp = core::find(message, "timestamp"))
      if (std::optional<double> time = parse_iso_time(*stamp)) return time;
    const Json* stamp = core::find(call, "timestamp");
    return stamp ? parse_iso_time(*stamp) : std::nullopt;
  }
  return std::nullopt;
}

// --- Which call made a commit -----------------------------------------------------------------

// One shell call of the chat whose line runs a git commit: the message that asked for
// it, when it ran (from the model's answer to the call's last status; git's seconds
// are whole, so a commit made within it has floor(start) <= time <= ceil(end)), the
// subjects its commit runs give with -m, and what it printed.
struct CommitCall {
  std::size_t message = 0;
  double start = 0, end = 0;
  std::vector<std::string> subjects;
  std::string output;
};

// The value of a commit run's first message option (-m, -mTEXT, -qm TEXT,
// --message[=]TEXT), or nullopt.
std::optional<std::string> message_option(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (core::starts_with(arg, "--message=")) return arg.substr(10);
    if (arg == "--message") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    const std::size_t m = arg.find('m', 1);
    if (m == std::string::npos) continue;
    if (m + 1 < arg.size()) return arg.substr(m + 1);
    return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

// The subject git makes of a message: its first paragraph, lines joined by spaces.
std::string subject_of(std::string_view message) {
  std::vector<std::string> lines;
  for (std::string_view line : core::py_splitlines(message)) {
    std::string trimmed = core::py_strip(line);
    if (trimmed.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(std::move(trimmed));
  }
  return core::join(lines, " ");
}

// The subjects of the commit runs of a line, and whether it has any.
std::optional<std::vector<std::string>> commit_subjects(const std::string& command,
                                                        const utils::GitSettings& settings) {
  std::optional<std::vector<std::string>> subjects;
  for (const utils::GitInvocation& git : utils::git_invocations(command, &settings)) {
    if (git.subcommand != "commit") continue;
    if (!subjects) subjects.emplace();
    if (std::optional<std::string> message = message_option(git.arguments)) subjects->push_back(subject_of(*message));
  }
  if (!subjects && is_commit_command(command)) subjects.emplace();  // a line the reader cannot see into
  return subjects;
}

std::string call_output(const Json& call) {
  std::string output;
  if (const Json* results = core::find(call, "result"); results && results->is_array()) {
    for (const Json& result : *results) {
      const Json* response = result.is_object() ? core::find(result, "functionResponse") : nullptr;
      const Json* body = response && response->is_object() ? core::find(*response, "response") : nullptr;
      if (body && body->is_object()) output += core::json_text(*body, "output").value_or("") + "\n";
    }
  }
  return output + core::json_text(call, "resultDisplay").value_or("");
}

// The calls of a chat's messages that run a git commit (aliases read from the
// repository's settings), in order.
std::vector<CommitCall> commit_calls(const Json& messages, const utils::GitSettings& settings) {
  std::vector<CommitCall> calls;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& message = messages[i];
    if (!message.is_object() || core::json_text(message, "type") != "gemini") continue;
    const Json* tool_calls = core::find(message, "toolCalls");
    if (!tool_calls || !tool_calls->is_array()) continue;
    const Json* asked = core::find(message, "timestamp");
    const std::optional<double> asked_at = asked ? parse_iso_time(*asked) : std::nullopt;
    for (const Json& call : *tool_calls) {
      if (!call.is_object()) continue;
      const std::optional<std::string> command = tool_call_command(call);
      if (!command) continue;
      std::optional<std::vector<std::string>> subjects = commit_subjects(*command, settings);
      if (!subjects) continue;
      const Json* stamp = core::find(call, "timestamp");
      const std::optional<double> stamped = stamp ? parse_iso_time(*stamp) : std::nullopt;
      const std::optional<double> start = asked_at ? asked_at : stamped;
      if (!start) continue;
      // A call still scheduled has not told when it ended.
      const bool ended = core::json_text(call, "status").value_or("scheduled") != "scheduled";
      const double end = ended && stamped && *stamped >= *start ? *stamped : *start + PRODUCER_WINDOW_SECONDS;
      calls.push_back({i, *start, end, std::move(*subjects), call_output(call)});
    }
  }
  return calls;
}

struct MadeCommit {
  std::string sha;
  double time = 0;
  std::optional<std::string> subject;
};

// The call that made a commit: among the calls it falls in, the one whose output
// names it, else the first whose line gives its subject, else the first; nullptr
// when it falls in none.
const CommitCall* call_that_made(const std::vector<CommitCall>& calls, const MadeCommit& commit) {
  std::vector<const CommitCall*> within;
  for (const CommitCall& call : calls)
    if (std::floor(call.start) <= commit.time && commit.time <= std::ceil(call.end)) within.push_back(&call);
  if (within.empty()) return nullptr;
  if (commit.sha.size() >= MIN_SHA_PREFIX) {
    const std::string abbreviation = commit.sha.substr(0, MIN_SHA_PREFIX);
    for (const CommitCall* call : within)
      if (call->output.find(abbreviation) != std::string::npos) return call;
  }
  if (commit.subject) {
    for (const CommitCall* call : within)
      if (std::find(call->subjects.begin(), call->subjects.end(), *commit.subject) != call->subjects.end())
        return call;
  }
  return within.front();
}

// Each commit's time and subject (in UTF-8, whatever the commit's encoding), from one
// git call; commits git cannot name are left out.
std::vector<MadeCommit> made_commits(const fs::path& repo_root, const std::vector<std::string>& shas) {
  std::vector<MadeCommit> commits;
  if (shas.empty()) return commits;
  std::vector<std::string> args = {"show", "-s", "--no-show-signature", "--encoding=UTF-8",
                                   "--format=%H%x00%ct%x00%s"};
  for (const std::string& sha : shas)
    if (!sha.empty() && sha.front() != '-') args.push_back(sha);
  args.push_back("--");
  const core::RunResult shown = core::run_git(repo_root, args);
  if (!shown.ok()) return commits;
  for (std::string_view line : core::py_splitlines(shown.out)) {
    const std::vector<std::string> fields = core::py_split(line, std::string_view("\0", 1), 2);
    if (fields.size() != 3) continue;
    const std::optional<double> time = core::decimal_to_double(core::py_strip(fields[1]));
    if (time) commits.push_back({fields[0], *time, fields[2]});
  }
  return commits;
}

// The summed tokens of the model messages among `messages` (each message once, as
// its last version reports it), and how many reported any. Gemini CLI's "input"
// includes what was read from the cache ("cached"); thinking is output.
struct ChatTokens {
  long long input = 0, cached = 0, output = 0, requests = 0;
  std::optional<std::string> model;

  void add(const Json& message) {
    if (core::json_text(message, "type") != "gemini") return;
    if (std::optional<std::string> name = core::json_text(message, "model"); name && !name->empty()) model = name;
    const Json* tokens = core::find(message, "tokens");
    if (!tokens || !tokens->is_object()) return;
    input += safe_int(core::find(*tokens, "input"));
    cached += safe_int(core::find(*tokens, "cached"));
    output += safe_int(core::find(*tokens, "output")) + safe_int(core::find(*tokens, "thoughts"));
    ++requests;
  }

  Json map() const {
    Json out = Json::object();
    out["input"] = input;
    out["output"] = output;
    out["cache_read"] = cached;
    out["cache_creation"] = 0;
    out["input_uncached"] = std::max(input - cached, 0LL);
    return out;
  }
};

std::optional<std::string> truthy_session_id(const Json* attributes) {
  if (!attributes || !attributes->is_object()) return std::nullopt;
  const Json* id = core::find(*attributes, "session.id");
  if (!id || !core::py_truthy(*id)) return std::nullopt;
  return core::py_str(*id);
}

}  // namespace

// --- Detection ----------------------------------------------------------------------------

std::optional<fs::path> GeminiCliAdapter::find_settings() {
  fs::path folder = fs::canonical(fs::current_path());
  while (true) {
    fs::path candidate = folder / ".gemini" / "settings.json";
    if (fs::is_regular_file(candidate)) return candidate;
    if (folder.parent_path() == folder || folder.empty()) return std::nullopt;
    folder = folder.parent_path();
  }
}

static bool answer(hook::detect, const GeminiCliAdapter& self) { return hooks::agent_signalled(self.name()); }

// --- Session id from the telemetry outfile ------------------------------------------------------

bool GeminiCliAdapter::validate_outfile_path(const fs::path& path) {
  try {
    const std::optional<fs::path> real = core::real_path(path);
    const std::optional<fs::path> home = core::real_path(core::home_dir());
    if (!real || !home || home->empty()) return false;
    const std::string real_text = real->string();
    const std::string home_text = home->string();
    return real_text == home_text || core::starts_with(real_text, home_text + fs::path::preferred_separator);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> GeminiCliAdapter::record_session_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const Json* resource = core::find(record, "resource");
  if (resource && resource->is_object())
    if (auto id = truthy_session_id(core::find(*resource, "attributes"))) return id;
  return truthy_session_id(core::find(record, "attributes"));
}

std::optional<std::string> GeminiCliAdapter::session_id_from_outfile(const fs::path& path) {
  std::optional<std::string> found;
  const core::ConcatenatedFileScan scan =
      core::scan_concatenated_json_file(path, GEMINI_MAX_FILE_BYTES, [&](Json&& record) {
        found = record_session_id(record);
        return !found;
      });
  if (!found && scan.capped) module_logger().debug("Gemini telemetry outfile exceeds 50 MB ceiling");
  return found;
}

static std::optional<std::string> answer(hook::session_id, const GeminiCliAdapter&, const fs::path&) {
  try {
    if (const std::optional<std::string> own = core::getenv_opt("GEMINI_SESSION_ID");
        own && GeminiCliAdapter::is_session_id(*own))
      return own;
    const std::optional<std::string> value = core::getenv_opt("GEMINI_TELEMETRY_OUTFILE");
    if (!value || value->empty()) return std::nullopt;
    const fs::path path(*value);
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error) return std::nullopt;
    if (!GeminiCliAdapter::validate_outfile_path(path)) {
      module_logger().debug("Gemini telemetry outfile outside home directory: " + path.string());
      return std::nullopt;
    }
    return GeminiCliAdapter::session_id_from_outfile(path);
  } catch (const std::exception&) {
    log_failure("Failed to extract Gemini CLI session ID");
    return std::nullopt;
  }
}

// --- Chat files and session notes -------------------------------------------------------------

bool GeminiCliAdapter::is_session_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text.front())) return false;
  for (char c : text)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::optional<fs::path> GeminiCliAdapter::chat_path(const fs::path& repo_root, const std::string& session_id) const {
  if (!core::is_dir(store_root()) || !is_session_id(session_id)) return std::nullopt;
  const std::optional<fs::path> real_repo = core::real_path(repo_root);
  if (!real_repo) return std::nullopt;
  for (const fs::path& project : matching_projects(*real_repo)) {
    for (const fs::path& file : chat_files(project)) {
      if (chat_session_id(file) == session_id) return file;
    }
  }
  return std::nullopt;
}

static SessionNotesPtr answer(hook::session_notes, const GeminiCliAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return nullptr;
  const std::optional<fs::path> file = self.chat_path(repo_root, *session_id);
  if (!file) return nullptr;
  const std::optional<Json> chat = read_chat(*file);
  if (!chat) return nullptr;
  const Json* messages = core::find(*chat, "messages");
  if (!messages || !messages->is_array()) return nullptr;
  // Gemini CLI's chats carry nothing the notes measure: the notes only say that the
  // session exists and reads.
  return std::make_shared<const SessionNotes>(SessionNotes::empty(*session_id));
}

static std::optional<std::string> answer(hook::notes_failure_reason, const GeminiCliAdapter& self,
                                         const fs::path& repo_root, const std::optional<std::string>& session_id) {
  if (!core::is_dir(store_root())) return "store-missing";
  if (self.chat_path(repo_root, session_id.value_or(""))) return "parse-error";
  if (!session_id || session_id->empty()) return "session-missing";
  const std::optional<fs::path> real_repo = core::real_path(repo_root);
  if (!real_repo) return "session-missing";
  // A chat file named after the session that did not read counts as this session's.
  for (const fs::path& project : matching_projects(*real_repo))
    for (const fs::path& file : chat_files(project))
      if (file.filename().string().find(*session_id) != std::string::npos) return "parse-error";
  return "session-missing";
}

// --- Telemetry and the commit-producer scan ------------------------------------------------------

namespace {

// How many of the messages count toward a commit: those up to the model message that
// asked for the call that made it, not the turns that came after. Named, the commit's
// subject and the call's output tell apart calls of the same second. A commit that
// falls in no call's run is cut at the last message that asked for a commit up to
// PRODUCER_WINDOW_SECONDS before it; one with none of those counts every message.
std::size_t messages_through_commit(const fs::path& repo_root, const Json& messages, double commit_time,
                                    const std::string& commit) {
  MadeCommit made{commit, commit_time, std::nullopt};
  if (!commit.empty()) {
    const std::vector<MadeCommit> named = made_commits(repo_root, {commit});
    if (!named.empty()) made = named.front();
  }
  const std::vector<CommitCall> calls = commit_calls(messages, utils::GitSettings(repo_root));
  if (const CommitCall* call = call_that_made(calls, made)) return call->message + 1;
  std::size_t end = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::optional<double> asked = commit_request_time(messages[i]);
    if (!asked) continue;
    const double whole = std::floor(*asked);
    if (whole <= commit_time && commit_time - whole <= PRODUCER_WINDOW_SECONDS) end = i + 1;
  }
  return end;
}

}  // namespace

std::optional<AgentTelemetry> GeminiCliAdapter::chat_telemetry(const fs::path& repo_root,
                                                               const std::optional<std::string>& session_id,
                                                               std::optional<double> commit_time,
                                                               const std::string& commit) const {
  const std::optional<std::string> id = session_id ? session_id : do_get_session_id(repo_root);
  if (!id || id->empty()) return std::nullopt;
  const std::optional<fs::path> file = chat_path(repo_root, *id);
  if (!file) return std::nullopt;
  const std::optional<Json> chat = read_chat(*file);
  const Json* messages = chat ? core::find(*chat, "messages") : nullptr;
  if (!messages || !messages->is_array()) return std::nullopt;
  std::size_t end = messages->size();
  if (commit_time) end = messages_through_commit(repo_root, *messages, *commit_time, commit);
  ChatTokens sums;
  for (std::size_t i = 0; i < end; ++i) sums.add((*messages)[i]);
  AgentTelemetry record;
  record.model = sums.model;
  if (sums.requests == 0) {
    record.completeness = "partial";
    return record;
  }
  record.tokens = sums.map();
  record.api_call_count = sums.requests;
  record.completeness = "complete";
  return record;
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const GeminiCliAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  return self.chat_telemetry(repo_root, session_id, std::nullopt, {});
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_commit, const GeminiCliAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id,
                                            double commit_time, const std::string& commit) {
  return self.chat_telemetry(repo_root, session_id, commit_time, commit);
}

std::optional<double> gemini_commit_call_time(std::string_view line) {
  if (line.find("git commit") == std::string_view::npos) return std::nullopt;
  const std::optional<Json> record = core::try_loads(line);
  return record && record->is_object() ? commit_request_time(*record) : std::nullopt;
}

// The chats that mention a commit, and those whose shell call made it: the call it
// falls in (see call_that_made), so that a call may make several commits and calls
// of one second each keep their own.
static ShaSessions answer(hook::sessions_mentioning, const GeminiCliAdapter&, const fs::path& repo_root,
                          const std::vector<std::string>& shas, const ScanOptions& options) {
  const ShaMatcher matcher(shas);
  if (!matcher || !core::is_dir(store_root())) return {};
  const std::optional<fs::path> real_repo = core::real_path(repo_root);
  if (!real_repo) return {};
  std::vector<MadeCommit> made = made_commits(repo_root, shas);
  if (made.empty() && options.commit_times) {
    // Git cannot name them (a store read without the repository): their times alone.
    for (const auto& [sha, time] : *options.commit_times)
      if (std::find(shas.begin(), shas.end(), sha) != shas.end()) made.push_back({sha, time, std::nullopt});
  }
  const utils::GitSettings settings(repo_root);
  ShaSessions mentioned;
  ShaSessions producers;
  for (const fs::path& project : matching_projects(*real_repo)) {
    for (const fs::path& file : chat_files(project)) {
      if (older_than(file, options.since)) continue;
      // A JSON chat is read once, for its id and its calls; a lines chat's id is on
      // its first line.
      std::optional<Json> chat;
      if (!is_lines_chat(file)) chat = read_chat(file);
      const std::optional<std::string> session_id = chat ? session_id_in(chat) : chat_session_id(file);
      if (!session_id || !GeminiCliAdapter::is_session_id(*session_id)) continue;
      for (const std::string& sha : matcher.scan_transcript(file, std::nullopt, nullptr).first)
        add_session(mentioned, sha, *session_id, false);
      if (made.empty()) continue;
      if (!chat) chat = read_chat(file);
      const Json* messages = chat ? core::find(*chat, "messages") : nullptr;
      if (!messages || !messages->is_array()) continue;
      const std::vector<CommitCall> calls = commit_calls(*messages, settings);
      for (const MadeCommit& commit : made)
        if (call_that_made(calls, commit)) add_session(producers, commit.sha, *session_id, false);
    }
  }
  return merge_scan(mentioned, producers);
}

// --- Hook row and skills ---------------------------------------------------------------------

std::string gemini_git_call_filter(std::string_view cli, std::string_view platform) {
  return payload_filter(cli, platform, "*git*");
}

static std::vector<Json> answer(hook::hook_configs, const GeminiCliAdapter&) {
#ifdef _WIN32
  constexpr std::string_view platform = "win32";
#else
  constexpr std::string_view platform = "posix";
#endif
  return {
      hook_row("gemini-hook", "SessionStart", "", std::nullopt, GEMINI_SESSION_START_COMMAND, "session_start"),
      // The check reads every call itself: a filter on the payload's bytes is fooled
      // by a line that spells git without the word (`g\it`, `\u0067it`).
      hook_row("gemini-hook", "BeforeTool", GEMINI_SHELL_TOOL, std::nullopt, GEMINI_COMMIT_CHECK_CLI, "pre_commit"),
      hook_row("gemini-hook", "AfterTool", GEMINI_SHELL_TOOL, std::nullopt,
               gemini_git_call_filter(GEMINI_COMMIT_CAPTURE_CLI, platform), "commit_capture"),
  };
}

static void answer(hook::write_skills, const GeminiCliAdapter&, const fs::path& repo_root,
                   const std::vector<Json>& skills) {
  try {
    hooks::write_gemini_skills(repo_root, skills);
  } catch (const std::exception&) {
    log_failure("Skill distribution to Gemini CLI failed (best-effort)");
  }
}

AdapterPtr make_gemini_cli_adapter() { return std::make_shared<const GeminiCliAdapter>(); }

template class AdapterFor<GeminiCliAdapter>;

}  // namespace trelbo::agents
