/*
 * Stands between the agent adapters and their callers, and supplies the transcript scans and value
 * readers that adapters share. A guarded operation runs its do_ counterpart and turns an ordinary
 * exception into a neutral answer; session ids that are not plain are dropped from session
 * listings and scans. For commit attribution, a ShaMatcher reads a transcript line by line and
 * yields the commits it mentions and those its calls made, and merge_scan lets producers outrank
 * mentions. The readers at the end turn loosely typed JSON into times and integers, answering
 * nullopt or 0 for what they cannot read.
 */
#include "agents/base.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "agents/session_finder.hpp"
#include "core/clock.hpp"
#include "core/jsonl.hpp"
#include "core/text.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::agents {

namespace {

// ASCII only, whatever the locale: the scans test every byte of every transcript.
bool is_hex(char c) {
  // Setting bit 0x20 lowers a letter ('F' 0x46 becomes 'f' 0x66). Digits are tested on the
  // untouched byte, since 0x10 would otherwise turn into '0'.
  const char lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

// Whether `run` (hex digits in any case) begins `lowered` (lowercase).
bool begins(std::string_view lowered, std::string_view run) {
  // A shortened hash in a transcript matches a full sha in the list, but a run longer than the
  // listed sha is no match for it.
  if (run.size() > lowered.size()) return false;
  for (std::size_t i = 0; i < run.size(); ++i)
    if (lower_ascii_char(run[i]) != lowered[i]) return false;
  return true;
}

// Python's int() of a text: surrounding white space, an optional sign, decimal digits
// with single underscores between them.
std::optional<long long> parse_int_text(std::string_view raw) {
  std::string text = core::py_strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  long long value = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1__0" and "1_"
      // give nullopt.
      if (!previous_digit || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1])))
        return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, as signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits and gives the largest long long; an 8 gives nullopt.
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    previous_digit = true;
  }
  return negative ? -value : value;
}

}  // namespace

// --- Records -----------------------------------------------------------------------------

Json SessionCapabilities::to_json() const {
  Json out = Json::object();
  out["tokens"] = tokens;
  out["trace"] = trace;
  out["writes"] = writes;
  out["steps"] = steps;
  out["makeup"] = makeup;
  return out;
}

void AgentTelemetry::set_extra(const std::string& key, Json value) { extra[key] = std::move(value); }

// Absent and null values leave no key, so a reader can tell an unknown count from a zero one: an
// api_call_count of 0 is written.
Json AgentTelemetry::to_dict() const {
  Json out = Json::object();
  auto put_text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  auto put = [&](const char* key, const Json& value) {
    if (!value.is_null()) out[key] = value;
  };
  put_text("session_id", session_id);
  put("tokens", tokens);
  put_text("model", model);
  if (api_call_count) out["api_call_count"] = *api_call_count;
  put_text("completeness", completeness);
  put_text("session_id_match", session_id_match);
  put("tool_breakdown", tool_breakdown);
  put("trelbo_tool_usage", trelbo_tool_usage);
  put("skill_calls", skill_calls);
  put("memory_reads", memory_reads);
  // Extras go last and yield to keys already written, so an extra "model" shows only when the
  // model field is unset.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      if (!value.is_null() && !out.contains(key)) out[key] = value;
  return out;
}

// The map is a list searched from the front, which keeps shas in the order they were first added.
// With unique false the same id may be stored twice.
void add_session(ShaSessions& map, const std::string& sha, const std::string& session_id, bool unique) {
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == sha; });
  if (it == map.end()) {
    map.emplace_back(sha, std::vector<std::string>{session_id});
    return;
  }
  if (unique && std::find(it->second.begin(), it->second.end(), session_id) != it->second.end()) return;
  it->second.push_back(session_id);
}

// The pointer leads into the map and may dangle once an entry is added; nullptr means the sha has
// no entry.
const std::vector<std::string>* sessions_for(const ShaSessions& map, std::string_view sha) {
  for (const auto& [key, ids] : map)
    if (key == sha) return &ids;
  return nullptr;
}

// --- The adapter contract ---------------------------------------------------------------------

namespace {

std::string logger_name_for(const AgentAdapter& adapter) {
  std::string module;
  try {
    module = core::replace_all(adapter.name(), "-", "_");
  } catch (const std::exception&) {
    module = "adapter";
  }
  return "trelbo.agents." + module;
}

void report_failure(const AgentAdapter& adapter, std::string_view operation, const std::exception& error) {
  try {
    core::get_logger(logger_name_for(adapter))
        .debug(std::string(operation) + " failed (best-effort): " + utils::error_kind_name(error) + ": " +
               error.what());
  } catch (...) {
    // Reporting must never turn an absorbed failure into a new one.
  }
}

// Runs one operation of the contract: an ordinary failure is reported and answered
// with `fallback`.
template <class T, class Body>
T guarded(const AgentAdapter& adapter, std::string_view operation, T fallback, Body&& body) {
  // T is spelled out at the calls because nullopt, nullptr and {} do not name the result type.
  // Only exceptions derived from std::exception are absorbed; others pass through to the caller.
  try {
    return body();
  } catch (const std::exception& error) {
    report_failure(adapter, operation, error);
    return fallback;
  }
}

}  // namespace

// Call it from a catch block: the trace comes from std::current_exception, which is null when no
// exception is being handled.
void log_absorbed_failure(const core::Logger& logger, std::string_view message) {
  try {
    logger.debug(std::string(message) + "\n" + utils::failure_trace(std::current_exception()));
  } catch (...) {
    // Reporting must never turn an absorbed failure into a new one.
  }
}

core::Logger AgentAdapter::logger() const { return core::get_logger(logger_name_for(*this)); }

// A probe that fails counts as not detected. Unlike the guarded operations, it writes no log line.
bool AgentAdapter::detect() const {
  try {
    return do_detect();
  } catch (const std::exception&) {
    return false;
  }
}

// Session ids come out of stores an agent (or a cloned repository) wrote; one that
// could name a path or carry shell or terminal text is dropped before anyone uses or
// records it.
std::optional<std::string> AgentAdapter::safe_session_id(std::optional<std::string> id) const {
  if (!id || is_safe_session_id(*id)) return id;
  logger().debug("Session id refused: it is not a plain session id");
  return std::nullopt;
}

std::optional<std::string> AgentAdapter::get_session_id(const fs::path& repo_root) const {
  return safe_session_id(guarded<std::optional<std::string>>(*this, "get_session_id", std::nullopt,
                                                             [&] { return do_get_session_id(repo_root); }));
}

// The id is checked on the way in and again on the way out, because the adapter may answer with
// telemetry that carries another id than the one asked for. Telemetry without an id is passed on.
std::optional<AgentTelemetry> AgentAdapter::get_telemetry_for_session(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  // An empty id asks for the adapter's current session, like an absent one.
  if (session_id && !session_id->empty() && !is_safe_session_id(*session_id)) return std::nullopt;
  std::optional<AgentTelemetry> telemetry = guarded<std::optional<AgentTelemetry>>(
      *this, "get_telemetry_for_session", std::nullopt,
      [&] { return do_get_telemetry_for_session(repo_root, session_id); });
  // Telemetry of a session whose id fails the check belongs to a session nobody can
  // name: it is not handed out at all.
  if (telemetry && telemetry->session_id && !safe_session_id(telemetry->session_id)) return std::nullopt;
  return telemetry;
}

std::optional<AgentTelemetry> AgentAdapter::get_telemetry_for_commit(const fs::path& repo_root,
                                                                   const std::optional<std::string>& session_id,
                                                                   double commit_time,
                                                                   const std::string& commit) const {
  return guarded<std::optional<AgentTelemetry>>(
      *this, "get_telemetry_for_commit", std::nullopt,
      [&] { return do_get_telemetry_for_commit(repo_root, session_id, commit_time, commit); });
}

SessionNotesPtr AgentAdapter::get_session_notes(const fs::path& repo_root,
                                                const std::optional<std::string>& session_id) const {
  return guarded<SessionNotesPtr>(*this, "get_session_notes", nullptr,
                                  [&] { return do_get_session_notes(repo_root, session_id); });
}

std::optional<std::string> AgentAdapter::session_notes_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  return guarded<std::optional<std::string>>(
      *this, "session_notes_failure_reason", std::nullopt,
      [&] { return do_session_notes_failure_reason(repo_root, session_id); });
}

// The reason is asked for only when there are no facts, and through its own guarded call, so a
// failure in both leaves a result with neither.
SessionNotesResult AgentAdapter::get_session_notes_result(const fs::path& cwd,
                                                          const std::optional<std::string>& session_id) const {
  SessionNotesResult result;
  result.facts = get_session_notes(cwd, session_id);
  if (!result.facts) result.reason = session_notes_failure_reason(cwd, session_id);
  return result;
}

std::vector<Json> AgentAdapter::list_sessions(const fs::path& cwd) const {
  return guarded<std::vector<Json>>(*this, "list_sessions", {}, [&] { return do_list_sessions(cwd); });
}

bool AgentAdapter::session_store_busy() const {
  return guarded<bool>(*this, "session_store_busy", false, [&] { return do_session_store_busy(); });
}

std::vector<std::string> AgentAdapter::list_session_ids(const fs::path& cwd) const {
  std::vector<std::string> ids;
  for (const Json& row : list_sessions(cwd)) {
    const Json* id = core::find(row, "id");
    if (id && id->is_string() && safe_session_id(id->get<std::string>())) ids.push_back(id->get<std::string>());
  }
  return ids;
}

ShaSessions AgentAdapter::sessions_mentioning(const fs::path& repo_root, const std::vector<std::string>& shas,
                                              const ScanOptions& options) const {
  ShaSessions found = guarded<ShaSessions>(*this, "sessions_mentioning", {},
                                           [&] { return do_sessions_mentioning(repo_root, shas, options); });
  // A sha whose ids are all refused loses its entry, so an entry in the answer has at least one
  // id.
  ShaSessions kept;
  for (auto& [sha, ids] : found) {
    std::vector<std::string> safe;
    for (std::string& id : ids)
      if (safe_session_id(id)) safe.push_back(std::move(id));
    if (!safe.empty()) kept.emplace_back(sha, std::move(safe));
  }
  return kept;
}

std::vector<Json> AgentAdapter::get_hook_configs() const {
  return guarded<std::vector<Json>>(*this, "get_hook_configs", {}, [&] { return do_get_hook_configs(); });
}

Json AgentAdapter::get_session_start_config() const {
  return guarded<Json>(*this, "get_session_start_config", Json::object(),
                       [&] { return do_get_session_start_config(); });
}

std::optional<AttentionEvent> AgentAdapter::map_attention_event(const Json& payload) const {
  return guarded<std::optional<AttentionEvent>>(*this, "map_attention_event", std::nullopt,
                                                [&] { return do_map_attention_event(payload); });
}

bool AgentAdapter::npx_covers_skills(const fs::path& repo_root) const {
  return guarded<bool>(*this, "npx_covers_skills", false, [&] { return do_npx_covers_skills(repo_root); });
}

void AgentAdapter::write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  try {
    do_write_skills(repo_root, skills);
  } catch (const std::exception& error) {
    report_failure(*this, "write_skills", error);
  }
}

// --- Commit-producer scans ----------------------------------------------------------------------

ShaMatcher::ShaMatcher(const std::vector<std::string>& shas) {
  // shas_ keeps the caller's spelling for the answers and lowered_ holds the trimmed lowercase
  // form at the same index, so both must grow together. Duplicates are judged by the caller's
  // spelling. A sha that is too short or not hex is dropped and so is never found.
  for (const std::string& sha : shas) {
    std::string lowered = lower_ascii(core::py_strip(sha));
    if (lowered.size() < MIN_SHA_PREFIX || !std::all_of(lowered.begin(), lowered.end(), is_hex)) continue;
    if (std::find(shas_.begin(), shas_.end(), sha) != shas_.end()) continue;
    shas_.push_back(sha);
    lowered_.push_back(lowered);
    std::string prefix = lowered.substr(0, MIN_SHA_PREFIX);
    if (std::find(prefixes_.begin(), prefixes_.end(), prefix) == prefixes_.end()) prefixes_.push_back(prefix);
  }
}

std::vector<std::string> ShaMatcher::found_in(std::string_view text) const {
  std::vector<bool> hit(shas_.size(), false);
  // A run long enough holds the byte MIN_SHA_PREFIX - 1 places on from where it
  // could start, so the scan looks only there until it meets a hex digit. Every
  // byte before `from` is settled, and the one just before it is no hex digit.
  std::size_t from = 0;
  while (from + MIN_SHA_PREFIX <= text.size()) {
    // If the minimum were 4, "xyz abcd" would go like this: probe 3 is a space, so from becomes 4;
    // probe 7 is 'd', the walk back reaches start 4, the walk forward end 8, and the run is
    // "abcd".
    const std::size_t probe = from + MIN_SHA_PREFIX - 1;
    if (!is_hex(text[probe])) {
      from = probe + 1;
      continue;
    }
    std::size_t start = probe;
    while (start > from && is_hex(text[start - 1])) --start;
    std::size_t end = probe + 1;
    while (end < text.size() && is_hex(text[end])) ++end;
    if (end - start >= MIN_SHA_PREFIX) {
      const std::string_view run = text.substr(start, end - start);
      for (std::size_t k = 0; k < lowered_.size(); ++k)
        if (!hit[k] && begins(lowered_[k], run)) hit[k] = true;
    }
    // The byte at end is no hex digit or lies past the text, so no run can start before end + 1.
    from = end + 1;
  }
  std::vector<std::string> found;
  for (std::size_t k = 0; k < shas_.size(); ++k)
    if (hit[k]) found.push_back(shas_[k]);
  return found;
}

// One pass over the file gives two lists: the shas its text mentions, and the shas whose commit
// time fits a commit call in it. The second does not depend on the first, so a sha can be in it
// without being mentioned.
std::pair<std::vector<std::string>, std::vector<std::string>> ShaMatcher::scan_transcript(
    const fs::path& path, const std::optional<CommitTimes>& commit_times,
    const CommitCallTime& commit_call_time, const FolderCheck* folder) const {
  std::vector<bool> mentioned(shas_.size(), false);
  std::vector<double> call_times;
  const bool dating = commit_times && !commit_times->empty() && commit_call_time;
  bool folder_known = folder == nullptr || !folder->line_folder;
  bool elsewhere = false;
  core::for_each_line(path, [&](std::string_view line) {
    if (!folder_known) {
      // Only the first folder a line names is judged. Returning false ends the reading, and
      // mentions gathered from earlier lines are dropped with the empty result.
      if (std::optional<std::string> where = folder->line_folder(line)) {
        folder_known = true;
        if (!folder_within_repo(*where, folder->repo_root)) {
          elsewhere = true;
          return false;
        }
      }
    }
    for (const std::string& sha : found_in(line)) {
      auto at = std::find(shas_.begin(), shas_.end(), sha) - shas_.begin();
      mentioned[static_cast<std::size_t>(at)] = true;
    }
    // Call times are cut to whole seconds because git stamps commits in whole seconds: a call at
    // 100.7 would otherwise seem later than its own commit stamped 100.
    if (dating)
      if (auto when = commit_call_time(line)) call_times.push_back(std::floor(*when));
    return true;
  });
  std::pair<std::vector<std::string>, std::vector<std::string>> result;
  // A transcript that never says where it works cannot be tied to this repository.
  if (elsewhere || !folder_known) return result;
  for (std::size_t k = 0; k < shas_.size(); ++k)
    if (mentioned[k]) result.first.push_back(shas_[k]);
  if (dating) {
    std::vector<std::string> made;
    for (double called : call_times)
      if (std::optional<std::string> sha = commit_made_by_call(called, *commit_times)) made.push_back(*sha);
    for (const auto& [sha, committed] : *commit_times)
      if (std::find(made.begin(), made.end(), sha) != made.end() &&
          std::find(result.second.begin(), result.second.end(), sha) == result.second.end())
        result.second.push_back(sha);
  }
  return result;
}

// Picks the earliest commit between called and called + PRODUCER_WINDOW_SECONDS, both ends
// included. Two different shas at that earliest time leave open which one the call made, so
// neither is answered.
std::optional<std::string> commit_made_by_call(double called, const CommitTimes& commit_times) {
  std::optional<std::string> first;
  std::optional<double> first_time;
  bool tied = false;
  for (const auto& [sha, committed] : commit_times) {
    if (committed < called || committed > called + PRODUCER_WINDOW_SECONDS) continue;
    // An earlier commit clears a tie. For a call at 100 and commits at 103, 103 and 101, all
    // within the window, the two at 103 tie and the one at 101 then wins.
    if (!first_time || committed < *first_time) {
      first = sha;
      first_time = committed;
      tied = false;
    } else if (committed == *first_time && sha != *first) {
      tied = true;
    }
  }
  if (tied) return std::nullopt;
  return first;
}

// The paths are first compared as text, which also works for a folder that no longer exists. Only
// if that fails are links resolved on both sides, for a repository reached by two names; a path
// that cannot be resolved then counts as outside.
bool folder_within_repo(std::string_view folder, const fs::path& repo_root) {
  if (folder.empty() || repo_root.empty()) return false;
  auto within = [](const fs::path& path, const fs::path& root) {
    // For the root /repo this gives "src" for /repo/src, "." for the root itself and "../repo-old"
    // for /repo-old, which a plain prefix test would take as inside. It is empty when one path is
    // absolute and the other relative.
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path path{std::string(folder)};
  if (within(path, repo_root)) return true;
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  if (error) return false;
  const fs::path real_root = fs::canonical(repo_root, error);
  return !error && within(real, real_root);
}

// Producers replace mentions sha by sha: with mentions a: s1, s2 and b: s3, and producer a: s2,
// the result is a: s2 and b: s3. Shas known only from producers follow the mentioned ones.
ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& producers) {
  ShaSessions merged;
  auto take = [&](const std::string& sha) {
    if (sessions_for(merged, sha)) return;
    const std::vector<std::string>* made = sessions_for(producers, sha);
    const std::vector<std::string>* seen = sessions_for(mentioned, sha);
    const std::vector<std::string>* source = (made && !made->empty()) ? made : seen;
    if (!source || source->empty()) return;
    for (const std::string& id : *source) add_session(merged, sha, id);
  };
  for (const auto& entry : mentioned) take(entry.first);
  for (const auto& entry : producers) take(entry.first);
  return merged;
}

// --- Value helpers ------------------------------------------------------------------------------

std::optional<double> parse_iso_time(std::string_view text) {
  std::string trimmed = core::py_strip(text);
  if (trimmed.empty()) return std::nullopt;
  auto at = core::parse_iso8601(trimmed);
  if (!at) return std::nullopt;
  return core::unix_seconds(*at);
}

// Without this overload and the next, a std::string or a literal would convert equally well to
// string_view and to Json, and the call would be ambiguous.
std::optional<double> parse_iso_time(const std::string& text) { return parse_iso_time(std::string_view(text)); }

std::optional<double> parse_iso_time(const char* text) {
  return text ? parse_iso_time(std::string_view(text)) : std::nullopt;
}

std::optional<double> parse_iso_time(const Json& value) {
  if (value.is_string()) return parse_iso_time(value.get_ref<const std::string&>());
  if (value.is_number() && !value.is_boolean()) {
    double seconds = value.get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    // Larger numbers are taken as milliseconds: 1700000000 stays, 1700000000000 becomes
    // 1700000000. As seconds, 1e11 lies beyond the year 5000, so present-day times in seconds stay
    // below it.
    if (std::fabs(seconds) > 1e11) seconds /= 1000.0;
    return seconds;
  }
  return std::nullopt;
}

// Booleans count as 1 and 0. Null, lists, objects and unreadable text give 0, so a caller cannot
// tell them from a real zero.
long long safe_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto raw = value.get<unsigned long long>();
    return raw > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? 0
                                                                                           : static_cast<long long>(raw);
  }
  if (value.is_number_float()) {
    double raw = value.get<double>();
    // Converting a double outside the range of long long is undefined, so the limit sits just
    // below 2^63, about 9.22e18. Smaller values lose their fraction toward zero: -2.7 gives -2.
    if (!std::isfinite(raw) || std::fabs(raw) >= 9.2e18) return 0;
    return static_cast<long long>(std::trunc(raw));
  }
  if (value.is_string()) return parse_int_text(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// Takes the pointer core::find answers, so a missing key counts as 0.
long long safe_int(const Json* value) { return value ? safe_int(*value) : 0; }

}  // namespace trelbo::agents
