#include "services/sync_upload.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "agents/registry.hpp"
#include "config/local_config.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/remote_key.hpp"
#include "services/sync_refresh.hpp"
#include "utils/sidecar_lock.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {
namespace {

// How long an upload waits for another one in the same folder to end: longer than
// the network budget of the run a commit starts detached.
constexpr double UPLOAD_LOCK_WAIT = protocol::HOOK_NETWORK_BUDGET + 5.0;

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.sync_core");
  return log;
}

const Json* member(const Json& object, std::string_view key) { return core::find(object, key); }

std::optional<Json> parse_line(std::string_view line) {
  std::string stripped = core::py_strip(line);
  if (stripped.empty() || !core::is_valid_utf8(stripped)) return std::nullopt;
  return core::try_loads(stripped);
}

// The whole file; throws filesystem_error when it cannot be read.
std::string read_or_throw(const fs::path& path) {
  if (std::optional<std::string> text = core::read_file(path)) return *text;
  std::error_code ec(errno != 0 ? errno : EIO, std::generic_category());
  std::error_code probe;
  if (!fs::exists(path, probe)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  throw fs::filesystem_error("cannot read", path, ec);
}

std::size_t serialized_size(const Json& entry) {
  try {
    return log_line(entry).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The lengths of the batches chunk_attestations makes, in order.
std::vector<std::size_t> batch_lengths(const std::vector<Json>& entries, const ChunkLimits& limits) {
  std::vector<std::size_t> lengths;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const Json& entry : entries) {
    std::size_t size = serialized_size(entry);
    if (count > 0 && (count >= limits.max_count || bytes + size > limits.max_bytes)) {
      lengths.push_back(count);
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += size;
  }
  if (count > 0) lengths.push_back(count);
  return lengths;
}

// A header value is sent only when it is UTF-8 without control characters (C0, DEL
// and C1): a session id read from the environment or an agent's own files must not
// be able to add a header line.
bool is_header_safe(std::string_view value) {
  if (value.empty() || !core::is_valid_utf8(value)) return false;
  for (char32_t c : core::to_u32(value)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

std::optional<std::string> session_header_value(const fs::path& repo_root) {
  std::optional<std::string> session;
  try {
    if (agents::AdapterPtr adapter = agents::detect_active_agent()) session = adapter->get_session_id(repo_root);
  } catch (const std::exception&) {
    logger().debug("Agent detection for session header failed\n" + utils::failure_trace(std::current_exception()));
    session.reset();
  }
  if (session && !is_header_safe(*session)) {
    logger().debug("Agent session id not usable as a header value; ignored");
    session.reset();
  }
  if (!session || session->empty()) {
    session = core::getenv_opt("AGENT_SESSION_ID");
    if (session && !session->empty() && !is_header_safe(*session)) {
      logger().debug("AGENT_SESSION_ID not usable as a header value; ignored");
      session.reset();
    }
  }
  if (!session || session->empty()) return std::nullopt;
  return session;
}

// The archived attestation as JSON, or nullopt with the reason when it is unusable.
std::optional<Json> load_archived_attestation(const fs::path& file, std::string& error) {
  std::optional<std::string> text = core::read_file(file);
  if (!text) {
    error = "the file cannot be read";
    return std::nullopt;
  }
  if (!core::is_valid_utf8(*text)) {
    error = "the file is not UTF-8 text";
    return std::nullopt;
  }
  try {
    // Every document must parse, although only the first is sent.
    std::vector<Json> documents = core::yaml_load_all(*text);
    if (documents.empty()) return Json::object();
    return documents.front();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<Json> load_archived_ledger(const fs::path& file) {
  std::optional<std::string> text = core::read_file(file);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  Json records = Json::array();
  for (std::string_view line : split_log_lines(*text)) {
    std::string stripped = core::py_strip(line);
    if (stripped.empty()) continue;
    std::optional<Json> record = core::try_loads(stripped);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The `projectId` of a resolve answer as an integer: an integer, an integral float or
// a decimal text; nullopt for anything else.
std::optional<long long> project_id_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Json* value = member(answer, "projectId");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_unsigned()) {
    auto unsigned_value = value->get<unsigned long long>();
    if (unsigned_value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(unsigned_value);
  }
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value->is_string()) {
    std::string text = core::py_strip(value->get<std::string>());
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    if (i >= text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
    try {
      return std::stoll(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ProjectResolution failed(std::string reason, std::string_view code) {
  ProjectResolutionFields fields;
  fields.reason = std::move(reason);
  fields.code = std::string(code);
  return ProjectResolution(std::move(fields));
}

Json config_or_empty(const fs::path& repo_root) {
  Json config = config::load_local_config(repo_root);
  if (!config.is_object()) return Json::object();
  return config;
}

}  // namespace

// --- Batching ---------------------------------------------------------------------------

std::vector<std::vector<Json>> chunk_attestations(const std::vector<Json>& entries, const ChunkLimits& limits) {
  std::vector<std::vector<Json>> batches;
  std::size_t next = 0;
  for (std::size_t length : batch_lengths(entries, limits)) {
    batches.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(next),
                         entries.begin() + static_cast<std::ptrdiff_t>(next + length));
    next += length;
  }
  return batches;
}

// --- Synced marks -------------------------------------------------------------------------

bool mark_synced(const fs::path& log_path, const std::vector<Json>& sent, double lock_timeout) {
  // Commit -> the texts of the lines sent for it.
  std::map<std::string, std::set<std::string>> sent_lines;
  for (const Json& entry : sent) {
    const Json* commit = member(entry, "commit");
    if (commit == nullptr || !commit->is_string() || commit->get_ref<const std::string&>().empty()) continue;
    sent_lines[commit->get<std::string>()].insert(log_line(entry));
  }
  if (sent_lines.empty()) return true;

  bool ran = utils::locked_or_skip(log_path, [&] {
    std::string text = read_or_throw(log_path);
    std::string out;
    out.reserve(text.size() + 64 * sent.size());
    bool first = true;
    const std::string stripped = core::py_strip(text);
    for (std::string_view line : split_log_lines(stripped)) {
      if (!first) out += '\n';
      first = false;
      std::optional<Json> parsed = parse_line(line);
      if (parsed && parsed->is_object()) {
        const Json* commit = member(*parsed, "commit");
        if (commit != nullptr && commit->is_string()) {
          auto found = sent_lines.find(commit->get<std::string>());
          if (found != sent_lines.end() && found->second.count(log_line(*parsed)) > 0) {
            parsed->erase("uploaded");
            (*parsed)["synced"] = true;
            out += log_line(*parsed);
            continue;
          }
        }
      }
      out.append(line);
    }
    out += '\n';
    replace_attestation_log(log_path, out);
  }, lock_timeout);
  if (!ran) logger().debug("Attestation log busy; synced marks left for the next upload");
  return ran;
}

// --- Upload -------------------------------------------------------------------------------

bool project_id_given(const Json& project_id) {
  if (project_id.is_null()) return false;
  if (project_id.is_string()) return !project_id.get_ref<const std::string&>().empty();
  if (project_id.is_boolean()) return project_id.get<bool>();
  if (project_id.is_number()) return project_id.get<double>() != 0.0;
  return !project_id.empty();
}

UploadResult upload_attestations(const std::optional<std::string>& api_key, const std::string& api_url,
                                 const fs::path& repo_root, const fs::path& attestations_dir,
                                 const Json& project_id, const std::function<void()>& on_wait) {
  UploadResult result;
  if (!config::local_config_exists(repo_root) && !core::is_file(paths::legacy_dir(repo_root))) {
    result.already_synced = true;
    return result;
  }
  Json config = config::load_local_config(repo_root);
  if (config.is_null() || config.empty()) {
    result.already_synced = true;
    return result;
  }
  if (!project_id_given(project_id)) {
    result.ok = false;
    result.error = "no project id to address the upload to";
    return result;
  }
  const fs::path log_path = paths::log_jsonl(repo_root);
  if (!entry_exists(log_path)) {
    result.already_synced = true;
    return result;
  }
  if (!api_key || api_key->empty()) {
    result.ok = false;
    result.error = "No API key configured";
    return result;
  }

  // One upload at a time in a folder: the run a commit starts detached and a sync run
  // by hand would otherwise both send the lines neither has marked sent yet. The wait
  // outlasts the detached run's network budget.
  const fs::path upload_lock(log_path.string() + ".upload");
  if (on_wait && !utils::SidecarLock(upload_lock, 0)) on_wait();
  const utils::SidecarLock sending(upload_lock, UPLOAD_LOCK_WAIT);
  if (!sending) {
    result.ok = false;
    result.error = "another trelbo sync is uploading in this folder";
    return result;
  }
  AttestationLog log = read_attestation_log(log_path);
  long long skipped = log.unaddressable;
  std::vector<Json> records;
  std::vector<Json> sent_lines;  // the lines as read, parallel to records
  for (const Json& entry : log.pending) {
    std::string commit;
    if (const Json* value = member(entry, "commit"); value != nullptr && value->is_string())
      commit = value->get<std::string>();
    Json record = entry;
    if (!entry.contains("attestation") && !entry.contains("raw_attestation")) {
      fs::path file = attestations_dir / (commit + ".yaml");
      if (entry_exists(file)) {
        std::string error;
        std::optional<Json> attestation = load_archived_attestation(file, error);
        if (!attestation) {
          logger().warning(fmt::format("Corrupt attestation file {}: {}", file.string(), error));
          result.held_back.push_back({file, error});
          continue;
        }
        record["attestation"] = std::move(*attestation);
      }
    }
    if (!entry.contains("ledger")) {
      fs::path file = attestations_dir / (commit + ".ledger.jsonl");
      if (entry_exists(file)) {
        if (std::optional<Json> ledger = load_archived_ledger(file)) record["ledger"] = std::move(*ledger);
      }
    }
    records.push_back(std::move(record));
    sent_lines.push_back(entry);
  }
  result.skipped_invalid = skipped;
  if (records.empty()) {
    result.already_synced = result.held_back.empty();
    return result;
  }

  std::optional<protocol::HttpHeaders> headers;
  if (std::optional<std::string> session = session_header_value(repo_root))
    headers = protocol::HttpHeaders{{protocol::SESSION_HEADER, *session}};

  const protocol::PlatformId pid(project_id);
  std::size_t next = 0;
  try {
    for (std::size_t length : batch_lengths(records, {})) {
      Json batch = Json::array();
      for (std::size_t i = next; i < next + length; ++i) batch.push_back(records[i]);
      Json answer = protocol::upload_attestations(*api_key, api_url, pid, batch, headers);
      long long inserted = static_cast<long long>(length);
      if (const Json* value = member(answer, "inserted"); value != nullptr && value->is_number_integer())
        inserted = value->get<long long>();
      result.uploaded += inserted;
      // The whole batch is marked whatever the count says: what the platform did not
      // insert it already had.
      mark_synced(log_path, std::vector<Json>(sent_lines.begin() + static_cast<std::ptrdiff_t>(next),
                                              sent_lines.begin() + static_cast<std::ptrdiff_t>(next + length)));
      next += length;
    }
  } catch (const protocol::ZivuvEzoError& error) {
    result.ok = false;
    result.error = error.what();
  }
  return result;
}

// --- Project resolution ---------------------------------------------------------------------

ProjectResolution resolve_project_id(const fs::path& repo_root, const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& api_url,
                                     const std::optional<long long>& team_id) {
  if (!api_key || api_key->empty() || !api_url || api_url->empty())
    return failed("not signed in", NOT_SIGNED_IN);

  Json team = team_id ? Json(*team_id) : Json(nullptr);
  if (!team_id) {
    try {
      Json config = config_or_empty(repo_root);
      if (const Json* stored = member(config, "team_id")) team = *stored;
    } catch (const std::exception&) {
      team = nullptr;
    }
  }

  std::optional<std::string> remote = origin_remote(repo_root);
  if (!remote || remote->empty()) return failed("this repo has no origin remote", NO_ORIGIN);

  Json answer;
  try {
    std::optional<protocol::PlatformId> team_ref;
    if (!team.is_null()) team_ref = protocol::PlatformId(team);
    answer = protocol::resolve_project(*api_key, *api_url, *remote, team_ref);
  } catch (const protocol::ZivuvEzoError& error) {
    if (error.refused()) return failed(error.what(), error.code());
    // An answer with an error status came from a platform that was reached: its
    // text names the status, which is what the person needs to know.
    if (error.status() != 0) return failed(error.what(), CODE_UNREACHABLE);
    return failed("could not reach trelbo (" + short_exc(error) + ")", CODE_UNREACHABLE);
  } catch (const std::exception& error) {
    return failed("could not reach trelbo (" + short_exc(error) + ")", CODE_UNREACHABLE);
  }

  std::optional<long long> project_id = project_id_of(answer);
  if (!project_id) return failed("the server returned no usable project id", CODE_BAD_RESPONSE);

  try {
    Json config = config_or_empty(repo_root);
    config["project_id"] = *project_id;
    if (!team.is_null()) config["team_id"] = team;
    config::save_local_config(repo_root, config);
  } catch (const std::exception& error) {
    return failed("could not save the project id locally (" + short_exc(error) + ")", CONFIG_UNWRITABLE);
  }

  ProjectResolutionFields fields;
  fields.project_id = *project_id;
  if (const Json* title = member(answer, "title"); title != nullptr && !title->is_null())
    fields.title = title->is_string() ? title->get<std::string>() : core::dumps_default(*title);
  if (const Json* created = member(answer, "created")) fields.created = is_set(*created);
  return ProjectResolution(std::move(fields));
}

std::pair<AttestationResult, std::optional<ProjectResolution>> resolve_if_unlinked(
    const fs::path& repo_root, const std::optional<std::string>& api_key, const std::optional<std::string>& api_url,
    const std::optional<long long>& team_id) {
  AttestationResult archived = process_pending_attestation(repo_root);
  Json config = config_or_empty(repo_root);
  if (is_set(member(config, "project_id"))) return {std::move(archived), std::nullopt};
  return {std::move(archived), resolve_project_id(repo_root, api_key, api_url, team_id)};
}

std::string remedy(const std::optional<std::string>& code) {
  static const std::map<std::string, std::string, std::less<>> REMEDIES = {
      {protocol::CODE_KEY_REJECTED, "Run `trelbo auth login`."},
      {protocol::CODE_ACCOUNT_INACTIVE, "Add a payment method to activate the account, then run `trelbo sync`."},
      {protocol::CODE_AMBIGUOUS_TEAM,
       "You belong to several teams. Retry naming one of the ids above \u2014 `trelbo sync --team-id <id>` on the "
       "CLI, the `team_id` argument on the MCP sync tool. It is saved, so this is asked once."},
      {protocol::CODE_REPO_AMBIGUOUS,
       "Two projects on your team claim this repository. Someone has to decide which one owns it before this repo "
       "can sync."},
      {protocol::CODE_REPO_CONFLICT,
       "This repository already has a project. Run `trelbo sync` again; the next resolve should find it."},
      {protocol::CODE_NOT_A_MEMBER, "Ask a team admin to add you, or pass a `--team-id` you belong to."},
      {protocol::CODE_CAPACITY,
       "This team is at its project limit. Link this repo to an existing project with `trelbo setup project <id>`, "
       "or contact trelbo."},
      {protocol::CODE_BAD_REMOTE, "trelbo identifies a repo by its origin remote. Check `git remote -v`."},
      {std::string(NOT_SIGNED_IN), "Run `trelbo auth login` and they upload on the next `trelbo sync`."},
      {std::string(NO_ORIGIN),
       "trelbo identifies a repo by its origin remote, and this one has none. Add one with `git remote add origin "
       "<url>`."},
      {std::string(CONFIG_UNWRITABLE),
       "The project resolved but the id could not be saved. Fix permissions on .trelbo/.platform/config.yaml \u2014 "
       "until then every sync re-resolves."},
  };
  auto found = REMEDIES.find(code.value_or(""));
  if (found == REMEDIES.end()) return std::string(REMEDY_UNREACHABLE);
  return found->second;
}

}  // namespace trelbo::services
