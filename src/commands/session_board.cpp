/*
 * Gathers what is known about coding-agent sessions and serves it as the `session` command group.
 * The functions in session_board build records from ledgers, agent adapters and attestation
 * archives, while the command functions below them print those records and decide how a failure
 * ends. For the panel, the adapter, workspace and session id are resolved first, because the
 * process and shipped-commit lookups depend on the id the adapter reports back. `context` and
 * `ids` turn failures into JSON, whereas `show`, `list` and `status` may let them propagate.
 * `status` is the one command that writes, appending to a file named after the session or the
 * directory.
 */
#include "commands/session_board.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

#include "agents/session_notes.hpp"
#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "config/personal_layer.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "display/json_answer.hpp"
#include "display/output.hpp"
#include "display/session_panel.hpp"
#include "paths.hpp"
#include "services/process_ledger.hpp"
#include "services/watch_data.hpp"

namespace trelbo::commands {
namespace session_board {
namespace {

using core::member;

// Built on first use, so no other static object's initialization order matters. It is handed to
// log_absorbed_failure wherever an error is swallowed but should still leave a trace.
const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.commands.session_board");
  return instance;
}

// Folds an empty string into nullopt, so that callers have one "no value" case to test instead of
// two.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  return value && !value->empty() ? value : std::nullopt;
}

}  // namespace

// --- list -------------------------------------------------------------------------------

SessionListData session_list(const fs::path& repo_root) {
  std::vector<Session> rows;
  for (const std::string& slug : services::in_flight_slugs(repo_root)) {
    // These defaults are what a ledger that cannot be read leaves behind: the slug is still
    // listed, with chain_verified false and nothing to fill the ledger fields from.
    Json last = nullptr;
    bool verified = false;
    try {
      services::StoredChain chain = services::walk_stored_ledger(repo_root, slug);
      // Asked before the next line moves the last entry out of the chain, so the verdict rests on
      // an intact object.
      verified = chain.verified();
      if (chain.last) last = std::move(*chain.last);
    } catch (const std::exception&) {
      agents::log_absorbed_failure(logger(), "Ledger of " + slug + " could not be read for the session list");
    }
    // Outside the try on purpose: one unreadable ledger costs its own details, not its row or the
    // rows after it.
    rows.emplace_back(Session::Args{{"slug", slug},
                                    {"agent", text_or_null(member(last, "agent"))},
                                    {"session_id", text_or_null(member(last, "session_id"))},
                                    {"head", text_or_null(member(last, "hash"))},
                                    {"chain_verified", verified},
                                    {"updated_at", text_or_null(member(last, "ts"))}});
  }
  return SessionListData({{"sessions", rows}});
}

// --- context and ids ------------------------------------------------------------------------

namespace {

// The workspace a cockpit command names: --cwd made absolute, or the current directory.
fs::path workspace_of(const std::optional<std::string>& cwd) {
  // An empty --cwd counts as absent. fs::absolute below neither checks that the directory exists
  // nor resolves symlinks, so a wrong path surfaces later, in whatever the adapter makes of it.
  if (!cwd || cwd->empty()) return fs::current_path();
  return fs::absolute(fs::path(*cwd));
}

// The one place the version 2 envelope is shaped, so success and failure carry the same five keys.
// Facts and reason are JSON null when there is nothing to say, rather than being left out.
Json context_object(std::string_view status, const Json& capabilities, Json facts, const Json& reason) {
  Json result = Json::object();
  result["version"] = 2;
  result["status"] = status;
  result["capabilities"] = capabilities;
  result["facts"] = std::move(facts);
  result["reason"] = reason;
  return result;
}

// A null adapter is a legal argument: an unknown agent gets the base capabilities, which keeps the
// capabilities key filled in for failed and unavailable answers too.
Json capabilities_of(const agents::AdapterPtr& adapter) {
  return adapter ? adapter->session_setting_capabilities().to_json()
                 : agents::AgentAdapter::base_session_setting_capabilities().to_json();
}

// Compares with the boolean true, so a string or a null counts as a missing capability. An empty
// object passes, since there is nothing in it to fail.
bool all_true(const Json& capabilities) {
  return std::all_of(capabilities.begin(), capabilities.end(), [](const Json& value) { return value == true; });
}

}  // namespace

// Needs no adapter, workspace or session, which is why both context_result and the command can
// fall back on it after something else has thrown.
Json failed_context_result() {
  return context_object("failed", agents::AgentAdapter::base_session_setting_capabilities().to_json(), nullptr,
                        "parse-error");
}

// Answers in two stages: the first try settles status, reason and facts, the second serializes
// them. The outcome is "ready" or "partial" with facts, "unavailable" for an unsupported agent, an
// unsafe id or a session without facts, and "failed" for a parse error or an exception. Exceptions
// derived from std::exception that arise inside either stage become a result instead of reaching
// the caller.
Json context_result(std::string_view agent_name, std::string_view session_id, const std::optional<std::string>& cwd) {
  std::string status = "failed";
  Json reason = "parse-error";
  // Declared outside the try so that the second stage can still use them: if reading the notes
  // throws, the answer reports the capabilities of the adapter that was found, not the base ones.
  agents::SessionNotesPtr facts;
  agents::AdapterPtr adapter;
  try {
    const fs::path workspace = workspace_of(cwd);
    adapter = agents::get_adapter_by_name(agents::normalize_agent_name(agent_name));
    if (!adapter) {
      status = "unavailable";
      reason = "unsupported";
    } else if (!agents::is_safe_session_id(session_id)) {
      // No adapter is handed an id that could name a path or reach a query: such an
      // id names no session.
      status = "unavailable";
      reason = "session-missing";
    } else {
      const agents::SessionNotesResult result =
          adapter->get_session_notes_result(workspace, std::string(session_id));
      facts = result.facts;
      reason = result.reason ? Json(*result.reason) : Json(nullptr);
      if (facts) {
        // Facts were read either way; "partial" tells the caller that at least one capability is
        // not true. With two capabilities true and one false, the status is "partial".
        status = all_true(capabilities_of(adapter)) ? "ready" : "partial";
      } else {
        // The reason is optional, and an absent one compares unequal to the text, so no facts and
        // no reason gives "unavailable" with a null reason.
        status = result.reason == "parse-error" ? "failed" : "unavailable";
      }
    }
  } catch (const std::exception&) {
    status = "failed";
    reason = "parse-error";
    // The facts may already be set when something later throws, for example the capability check.
    // Dropping them keeps a "failed" status from travelling with facts.
    facts.reset();
  }
  // Capabilities and facts are turned into JSON here, through code that can throw again, possibly
  // for the same cause as above, so this stage has its own fallback.
  try {
    return context_object(status, capabilities_of(adapter), facts ? facts->to_dict() : Json(nullptr), reason);
  } catch (const std::exception&) {
    return failed_context_result();
  }
}

// Builds two arrays in step: session_ids holds the id of the row at the same position in sessions.
// An unknown agent leaves both empty.
Json ids_record(std::string_view agent_name, std::string_view cwd) {
  Json ids = Json::array();
  Json rows = Json::array();
  agents::AdapterPtr adapter;
  try {
    if ((adapter = agents::get_adapter_by_name(agents::normalize_agent_name(agent_name)))) {
      for (const Json& row : adapter->list_sessions(workspace_of(std::string(cwd)))) {
        // One row without an id voids the whole listing. If the third of five rows lacks it, the
        // two already collected are discarded in the catch below, so a caller does not take a
        // partial list for a complete one.
        if (!row.is_object() || !row.contains("id")) throw std::invalid_argument("session row without an id");
        ids.push_back(row["id"]);
        rows.push_back(row);
      }
    }
  } catch (const std::exception&) {
    // Both arrays are reset together, or the ids and rows would no longer correspond.
    ids = Json::array();
    rows = Json::array();
  }
  // The adapter outlives the try, so the busy check below also runs after a listing that threw. An
  // exception from that check itself passes to ids(), which prints a plain empty record.
  Json record = Json::object();
  record["version"] = 1;
  record["session_ids"] = std::move(ids);
  record["sessions"] = std::move(rows);
  // An empty answer from a store its agent holds locked is no answer: the caller is
  // told to ask again rather than that the workspace has no sessions.
  if (record["session_ids"].empty() && adapter && adapter->session_store_busy()) record["reason"] = "store-busy";
  return record;
}

// --- show ---------------------------------------------------------------------------------

std::optional<Json> process_summary(const fs::path& workspace, const std::optional<std::string>& agent,
                                    const std::optional<std::string>& session_id) {
  try {
    // Only the pointer of exactly this session counts: the repository's default
    // pointer or its only change in flight may belong to another session.
    const std::optional<std::string> slug =
        services::resolve_session_slug(workspace, {.explicit_slug = std::nullopt, .session_id = session_id, .agent = agent});
    // Nothing is returned when the session has no change of its own. That differs from the slug
    // with an empty milestones list further down, which says a change exists but has no process
    // section yet.
    if (!slug || slug->empty()) return std::nullopt;
    if (std::optional<Json> section = services::derive_process_section(workspace, *slug);
        section && !section->empty()) {
      return section;
    }
    return Json{{"slug", *slug}, {"milestones", Json::array()}};
  } catch (const std::exception&) {
    agents::log_absorbed_failure(logger(), "Ledger summary unavailable for the session view");
    return std::nullopt;
  }
}

std::optional<Json> staged_impact(const fs::path& workspace) {
  try {
    const services::watch_data::StagedImpact impact = services::watch_data::derive_staged_impact(workspace);
    // With nothing staged the panel gets a null impact instead of an object full of empty lists.
    if (impact.staged_files.empty()) return std::nullopt;
    // Each element's files come as a sorted list, ready for the wire.
    return impact.to_json();
  } catch (const std::exception&) {
    agents::log_absorbed_failure(logger(), "Staged impact unavailable for the session view");
    return std::nullopt;
  }
}

namespace {

// The lines an archive records the session under at its top level, as the YAML
// writer spells the id: plain, or quoted when it would read back as another type.
std::vector<std::string> session_needles(const std::string& session_id) {
  // The id is matched as a whole line, so the spellings must be exact. For the id 42 they are
  // agent_session_id: 42, then '42' and "42" after the same key. Single quotes inside an id are
  // doubled, as YAML requires in single-quoted text: o'k becomes 'o''k'.
  const std::string key = "agent_session_id: ";
  return {key + session_id, key + "'" + core::replace_all(session_id, "'", "''") + "'",
          key + "\"" + session_id + "\""};
}

// Stops reading at the first matching line. A file that cannot be opened counts as no mention, and
// a hit is merely a candidate that archive_of_session has to confirm.
bool mentions_session(const fs::path& file, const std::vector<std::string>& needles) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // The file is read in binary mode, so a line may end in a carriage return; stripping removes
    // it along with any indentation. Invalid bytes are replaced rather than ending the scan.
    const std::string stripped = core::py_strip(core::decode_utf8_replace(line));
    if (std::find(needles.begin(), needles.end(), stripped) != needles.end()) return true;
  }
  return false;
}

// The archive's document when it parses as a mapping whose own agent_session_id is
// this session (a nested key or a line inside a block text matches the needle too).
std::optional<Json> archive_of_session(const fs::path& file, const std::string& session_id) {
  const std::optional<std::string> bytes = core::read_file(file);
  // Tested ahead of the parser, so an archive with broken encoding is passed over like one that
  // cannot be read.
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  Json document;
  try {
    document = core::yaml_load(*bytes);
  } catch (const core::YamlError&) {
    // Caught here so that a malformed archive drops out alone; left to shipped_commits, the
    // exception would discard the commits already found.
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const Json& recorded = member(document, "agent_session_id");
  // An id made of digits and written without quotes is loaded as a number, so 12345 is turned back
  // into text before it is compared with "12345".
  const bool same = recorded.is_string() ? recorded.get<std::string>() == session_id
                                         : recorded.is_number() && core::py_str(recorded) == session_id;
  if (!same) return std::nullopt;
  return document;
}

// Null and other falsy values become an empty string, which sort_newest_first places last. A
// truthy value keeps its type, so a timestamp need not be a string.
Json text_or_empty(const Json& value) { return core::py_truthy(value) ? value : Json(""); }

Json shipped_item(const std::string& sha, const Json& document) {
  Json item = Json::object();
  item["sha"] = sha;
  item["slug"] = member(document, "slug");
  item["summary"] = text_or_empty(member(document, "summary"));
  item["timestamp"] = text_or_empty(member(document, "timestamp"));
  return item;
}

// Newest first by the instant each timestamp names, so mixed UTC offsets order
// correctly; timestamps that name no instant come after, by their text, and empty
// ones last. Stable: equal keys keep the scan order.
void sort_newest_first(std::vector<Json>& items) {
  // Holds the sort keys beside the item, so each timestamp is parsed once and not again in every
  // comparison.
  struct Keyed {
    int tier;  // 0: an instant, 1: other text, 2: empty
    double instant;
    std::string text;
    Json item;
  };
  std::vector<Keyed> keyed;
  for (Json& item : items) {
    const Json& ts = item["timestamp"];
    // A copy, not a reference: the item that ts points into is moved away a few lines below.
    const std::string text = ts.is_string() ? ts.get<std::string>() : core::py_str(ts);
    const std::optional<double> instant = agents::parse_iso_time(text);
    const int tier = text.empty() ? 2 : instant ? 0 : 1;
    keyed.push_back({tier, instant.value_or(0), text, std::move(item)});
  }
  // 2024-05-01T10:00:00+02:00 is 08:00 UTC, so it sorts after 2024-05-01T09:00:00+00:00 although
  // its text is the greater one. Tiers are compared first, since the instant is just a filler 0
  // outside tier 0.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.tier == 0) return a.instant > b.instant;
    return a.text > b.text;
  });
  items.clear();
  for (Keyed& entry : keyed) items.push_back(std::move(entry.item));
}

}  // namespace

// Finds the archives that record this session and returns them newest first. The guard on an empty
// id matters: the needles would otherwise include agent_session_id: '' and claim archives that
// recorded an empty id.
std::vector<Json> shipped_commits(const fs::path& workspace, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return {};
  try {
    const fs::path dir = paths::attestations_dir(workspace);
    // A repository without archives is an ordinary case. Returning here avoids the exception
    // directory_iterator throws for a missing directory, and the log entry that would follow.
    if (!core::is_dir(dir)) return {};
    const std::vector<std::string> needles = session_needles(*session_id);
    std::vector<Json> items;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!core::ends_with(name, ".yaml") || name.find(".loop.") != std::string::npos) continue;
      // The one-line prefilter keeps the parse to the few archives of this session.
      if (!mentions_session(entry.path(), needles)) continue;
      if (std::optional<Json> document = archive_of_session(entry.path(), *session_id)) {
        // The commit id is the file name without the five characters of ".yaml": a1b2c3.yaml gives
        // a1b2c3.
        items.push_back(shipped_item(name.substr(0, name.size() - 5), *document));
      }
    }
    sort_newest_first(items);
    return items;
  } catch (const std::exception&) {
    agents::log_absorbed_failure(logger(), "Shipped-commit lookup failed for the session view");
    return {};
  }
}

// Assembles the panel record. Without an adapter, a safe id or facts it returns early with
// available false and a reason. Once there are facts, the process, shipped and impact sections are
// filled in independently, and a failure inside one of those lookups leaves that section null or
// empty.
SessionShowData gather_session_panel(const agents::AdapterPtr& adapter, const fs::path& workspace,
                                     const agents::ResolvedSession& resolved) {
  if (!adapter) {
    return SessionShowData({{"available", false}, {"session_source", resolved.source}, {"reason", "no-agent"}});
  }
  const std::string agent = adapter->name();
  const std::optional<std::string> resolved_id = non_empty(resolved.session_id);
  // The source is a parameter because a refused id must be reported as "unresolved", not under the
  // source that supplied it.
  auto unavailable = [&](const std::optional<std::string>& id, const std::string& reason,
                         const std::string& source) {
    return SessionShowData({{"available", false},
                            {"agent", agent},
                            {"session_id", id ? Json(*id) : Json(nullptr)},
                            {"session_source", source},
                            {"reason", reason}});
  };
  // An id from the environment that could name a path never reaches the adapter;
  // refused, it leaves the view with no session id at all.
  if (resolved_id && !agents::is_safe_session_id(*resolved_id))
    return unavailable(std::nullopt, "session-missing", "unresolved");

  // The id may be absent here; the adapter is then asked about the workspace without one, and the
  // facts may name the session it settled on.
  const agents::SessionNotesResult result = adapter->get_session_notes_result(workspace, resolved_id);
  if (!result.facts)
    return unavailable(resolved_id, non_empty(result.reason).value_or("session-missing"), resolved.source);

  // The id in the facts wins over the one asked for, so that the process and shipped sections
  // describe the session whose facts are shown. The resolved id serves when the facts carry none.
  const std::optional<std::string> view_id = non_empty(result.facts->session_id) ? result.facts->session_id
                                                                                  : resolved_id;
  Json facts = result.facts->to_dict();
  std::optional<Json> process = process_summary(workspace, agent, view_id);
  std::vector<Json> shipped = shipped_commits(workspace, view_id);
  std::optional<Json> impact = staged_impact(workspace);
  return SessionShowData({{"available", true},
                          {"agent", agent},
                          {"session_id", view_id ? Json(*view_id) : Json(nullptr)},
                          {"session_source", resolved.source},
                          {"facts", std::move(facts)},
                          {"process", process ? std::move(*process) : Json(nullptr)},
                          {"shipped", Json(std::move(shipped))},
                          {"impact", impact ? std::move(*impact) : Json(nullptr)}});
}

// --- status -----------------------------------------------------------------------------

namespace {

constexpr const char* STATUS_DIR = "session-status";

// Covers the ASCII controls including tab and newline, then DEL and the range up to 0x9f.
// Printable text such as é (0xe9) is outside it.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }
// ASCII letters and digits alone, so the resulting name does not depend on locale or on how a file
// system treats other characters.
bool is_filename_safe(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// Works on code points, not bytes, so the cut cannot split a UTF-8 sequence. Controls are removed
// before the length is measured: under a limit of 500, a note of 510 characters with 20 controls
// keeps its remaining 490 whole.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::u32string kept;
  for (char32_t c : core::to_u32(core::decode_utf8_replace(*note))) {
    if (!is_control(c)) kept.push_back(c);
  }
  if (kept.size() > NOTE_MAX_LEN) kept.resize(NOTE_MAX_LEN);
  return core::to_utf8(kept);
}

// Replaces unsafe characters one for one, then trims dashes at the ends: " feat/x y " becomes
// feat-x-y. A separator cannot survive, so the part adds no directory level. Input with nothing
// usable, such as "///", ends as nullopt and is treated like an unset variable.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string out;
  for (char32_t c : core::to_u32(core::decode_utf8_replace(core::py_strip(*raw)))) {
    out += is_filename_safe(c) ? static_cast<char>(c) : '-';
  }
  out = core::py_strip_chars(out, "-");
  if (out.empty()) return std::nullopt;
  return out;
}

// The path is resolved first, so entering a directory through a symlink gives the same 12 hex
// digits as entering it directly. If resolving fails, the current path is hashed as it stands.
std::string cwd_hash() {
  const fs::path here = core::real_path(fs::current_path()).value_or(fs::current_path());
  return core::sha256_hex(here.string()).substr(0, 12);
}

// Uses the exact session name when both environment variables yield something usable. Otherwise it
// falls back to a name per agent and directory; a session id without an agent is not used at all.
fs::path status_file_path() {
  const fs::path dir = config::user_dir() / STATUS_DIR;
  const std::optional<std::string> session = sanitize_filename_part(core::getenv_opt("TRELBO_SESSION_ID"));
  const std::optional<std::string> agent = sanitize_filename_part(core::getenv_opt("TRELBO_AGENT"));
  // The harness that reads a session's status finds it by this name: agent and
  // cleaned session id, nothing more.
  if (session && agent) return dir / (agents::normalize_agent_name(*agent) + "-" + *session + ".jsonl");
  std::string name = "unknown";
  if (agent) {
    name = agents::normalize_agent_name(*agent);
  } else {
    // Detection is a best effort: if it finds no agent or throws, the name stays "unknown" and the
    // status can still be recorded.
    try {
      if (const agents::AdapterPtr detected = agents::detect_active_agent()) name = detected->name();
    } catch (const std::exception&) {
    }
  }
  // Without a session id, the directory hash keeps turns in different workspaces out of each
  // other's file; sessions of one agent in the same directory share it.
  return dir / (name + "-unbound-" + cwd_hash() + ".jsonl");
}

}  // namespace session_board

// --- The commands ---------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
namespace board = session_board;
using core::Json;

constexpr const char* GROUP_HELP =
    "Inspect the session you are in, and other in-flight ones.\n"
    "\n"
    "Examples:\n"
    "    trelbo session                  # same as `session show`\n"
    "    trelbo session show             # this session: context, tools, files, commits, process\n"
    "    trelbo session show --json      # {\"v\": 1, \"data\": {...}}\n"
    "    trelbo session status done      # record how this turn ended\n"
    "    trelbo session list             # every in-flight change in this repo";

constexpr const char* CONTEXT_HELP =
    "Emit one session's typed, local-only context result as JSON.\n"
    "\n"
    "Fail-safe contract: this command is polled by the desktop app and must NEVER\n"
    "raise or exit non-zero without valid JSON on stdout. Any failure (unknown agent,\n"
    "missing/unparseable session, adapter exception) prints a well-formed v2 result\n"
    "envelope and exits 0.";

constexpr const char* SHOW_HELP =
    "Show this session: context, tools, files written, commits, impact, process.\n"
    "\n"
    "Zero arguments \u2014 the agent is detected and the session resolves through\n"
    "``session_finder.resolve_session``: the spawning harness's id, else the agent's\n"
    "own, else this workspace's transcripts.\n"
    "\n"
    "Distinct from ``session context``, which is the JSON-only, never-fails contract\n"
    "the desktop polls. This is the human/agent read of the same facts.";

constexpr const char* STATUS_HELP =
    "Record this turn's task status: done, needs-human, or needs-another-agent.\n"
    "\n"
    "Appends one JSON line to the session-scoped local status file under\n"
    "`~/.trelbo/user/session-status/`. Local-only \u2014 no network. Zero-exit for\n"
    "every case except an invalid status value.";

struct ContextArgs {
  std::string agent;
  std::string session;
  std::optional<std::string> cwd;
  bool as_json = true;
};

struct IdsArgs {
  std::string agent;
  std::string cwd;
};

struct StatusArgs {
  std::string status;
  std::optional<std::string> note;
};

// One line on standard output in one write, as the run's JSON answer; false when
// the stream refused it.
bool print_line(const std::string& line) {
  // Only a stream failure becomes false. Other exceptions pass to the caller, and context() and
  // ids() treat both outcomes alike by printing their fallback.
  try {
    display::write_json_line(line + "\n");
    return true;
  } catch (const std::ios_base::failure&) {
    return false;
  }
}

void list_(bool as_json) {
  const SessionListData data = board::session_list(core::get_repo_root());
  if (as_json) {
    emit(data);
    return;
  }
  const Json rows = data.to_map()["sessions"];
  if (rows.empty()) {
    display::console().print("No in-flight sessions.");
    return;
  }
  for (const Json& row : rows) {
    // The field can be null when the ledger gave no agent, and get<std::string>() would throw on
    // null, so truthiness is tested first. The same holds for updated_at below.
    const std::string agent = core::py_truthy(row["agent"]) ? row["agent"].get<std::string>() : "?";
    const std::string updated = core::py_truthy(row["updated_at"]) ? row["updated_at"].get<std::string>() : "";
    // Slug, agent and time come from stored data, so they are escaped; a square bracket in one
    // could otherwise be taken as console markup.
    display::console().print("  " + std::string(row["chain_verified"] == true ? "\u2713" : "\u2717") + " " +
                             core::escape_markup(row["slug"].get<std::string>()) + "  " + core::escape_markup(agent) + "  " +
                             core::escape_markup(updated));
  }
}

// Whatever fails, the cockpit gets one well-formed line and status 0.
void context(const ContextArgs& args) {
  // Returns only after a successful write. A false result and an exception both fall through to
  // the fallback line below.
  try {
    if (print_line(core::dumps_compact(board::context_result(args.agent, args.session, args.cwd)))) return;
  } catch (const std::exception&) {
  }
  try {
    // A failed write leaves the stream's error state set, and it would refuse the fallback too
    // until that state is cleared.
    std::cout.clear();
    print_line(core::dumps_compact(board::failed_context_result()));
  } catch (...) {
  }
}

// Follows the same two steps as context(): the real record first, then a fixed one if building or
// writing it failed.
void ids(const IdsArgs& args) {
  try {
    if (print_line(core::dumps_compact(board::ids_record(args.agent, args.cwd)))) return;
  } catch (const std::exception&) {
  }
  try {
    std::cout.clear();
    // Written out as a literal with the keys ids_record uses, so a reader can parse it the same
    // way and nothing here asks the adapter again.
    print_line(core::dumps_compact(Json{{"version", 1}, {"session_ids", Json::array()}, {"sessions", Json::array()}}));
  } catch (...) {
  }
}

// Unlike context() and ids(), this catches nothing, so a failed detection or resolution is
// reported by the program's ordinary error handling.
void show(bool as_json) {
  const agents::AdapterPtr adapter = agents::detect_active_agent();
  // Outside a repository the current directory serves as the workspace, so the command still works
  // there.
  const fs::path workspace = core::find_repo_root().value_or(fs::current_path());
  const agents::ResolvedSession resolved = agents::resolve_session(adapter, workspace);
  const SessionShowData data = board::gather_session_panel(adapter, workspace, resolved);
  if (as_json) {
    emit(data);
  } else {
    display::session_panel::render_session_panel(data.to_map());
  }
}

std::string valid_statuses_text() {
  std::vector<std::string> names(board::VALID_STATUSES.begin(), board::VALID_STATUSES.end());
  return core::join(names, ", ");
}

void status_cmd(const StatusArgs& args) {
  const auto& valid = board::VALID_STATUSES;
  // Checked before a path is computed or a directory made, so an invalid status leaves nothing on
  // disk.
  if (std::find(valid.begin(), valid.end(), args.status) == valid.end()) {
    display::error("invalid status " + core::escape_markup(core::py_repr(args.status)) + " \u2014 must be one of: " +
                   valid_statuses_text());
    throw cli::Exit{1};
  }
  Json line = Json::object();
  line["ts"] = services::utc_now();
  line["status"] = args.status;
  // Tested after cleaning: a note consisting of a lone newline becomes empty, and its key is then
  // left out of the line.
  if (const std::optional<std::string> note = board::sanitize_note(args.note); note && !note->empty()) {
    line["note"] = *note;
  }
  const fs::path file = board::status_file_path();
  std::error_code error;
  // The directory must exist before the append. Mode 0700 keeps it to its owner, matching the file
  // mode below.
  if (!core::make_dirs(file.parent_path(), 0700)) {
    throw cli::Failure("could not create " + file.parent_path().string());
  }
  // Owner-only, like every file of the personal tree.
  if (!core::append_line(file, core::dumps_compact(line), 0600, &error)) {
    throw cli::Failure("could not write " + file.string() + ": " + error.message());
  }
  display::success("status recorded: " + core::escape_markup(args.status));
}

}  // namespace

// Declares the subcommands and ties their options to argument objects. Nothing runs here; the
// callbacks fire when the command line is parsed.
void register_session(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "session", GROUP_HELP);
  cli::run_default_when_bare(*group, [] { show(false); });

  // The parser keeps a reference to the value and writes it after this function has returned, so a
  // local variable would be gone by then. The shared pointer captured by the callback keeps it
  // alive; the argument structs below rely on the same arrangement.
  auto list_json = std::make_shared<bool>(false);
  CLI::App* list_cmd = group->add_subcommand("list", "List in-flight (non-sealed) sessions.");
  list_cmd->add_flag("--json", *list_json, "Emit the versioned session-list contract.");
  list_cmd->callback([list_json] { list_(*list_json); });

  auto context_args = std::make_shared<ContextArgs>();
  CLI::App* context_cmd = group->add_subcommand("context", CONTEXT_HELP);
  // Both are needed for an answer, yet neither is marked required: the parser would
  // refuse a missing one with a usage error and no JSON, which the contract above
  // rules out. Without an agent there is no adapter ("unsupported"); without a
  // session id there is no session ("session-missing").
  context_cmd->add_option("--agent", context_args->agent, "Coding agent name (claude-code, codex-cli, ...).");
  context_cmd->add_option("--session", context_args->session, "Native session id.");
  context_cmd->add_option("--cwd", context_args->cwd, "Workspace directory (default: current dir).");
  context_cmd->add_flag("--json", context_args->as_json, "Emit JSON (default; this command is JSON-only).");
  context_cmd->callback([context_args] { context(*context_args); });

  auto show_json = std::make_shared<bool>(false);
  CLI::App* show_cmd = group->add_subcommand("show", SHOW_HELP);
  show_cmd->add_flag("--json", *show_json, "Machine-readable JSON for the desktop app / piping.");
  show_cmd->callback([show_json] { show(*show_json); });

  auto ids_args = std::make_shared<IdsArgs>();
  CLI::App* ids_cmd = group->add_subcommand("ids", "Emit native session ids scoped to one workspace for spawn capture.");
  // Required here, in contrast to `context`: leaving out the agent or directory is a usage error
  // from the parser, and ids() does not run.
  ids_cmd->add_option("--agent", ids_args->agent)->required();
  ids_cmd->add_option("--cwd", ids_args->cwd)->required();
  ids_cmd->callback([ids_args] { ids(*ids_args); });

  auto status_args = std::make_shared<StatusArgs>();
  CLI::App* status = group->add_subcommand("status", STATUS_HELP);
  // Accepted as free text by the parser; status_cmd does the check, so the error can list the
  // valid values.
  status->add_option("STATUS", status_args->status)->required();
  status->add_option("--note", status_args->note, "Short note (capped at 500 chars, control chars stripped).");
  status->callback([status_args] { status_cmd(*status_args); });
}

}  // namespace trelbo::commands
