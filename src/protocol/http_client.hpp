#pragma once
// The platform API client: one function per platform call, the error kind every
// failed call raises, and the network time budget of hook runs.
//
// Every authenticated call takes the API key and the API URL from its caller (the
// shared repository helpers resolve them) and sends the key, in the "x-api-key"
// header, to the API URL's own origin only, and only when that URL is permitted
// (is_permitted_api_url); a refused URL fails the call before anything is sent. Identifiers are percent-encoded into
// paths and queries; request bodies are JSON in Python's default form; answers are
// parsed as JSON and returned as the platform sent them. The endpoint of each call
// is listed in one table at the top of http_client.cpp.
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_limits.hpp"
#include "protocol/http_transport.hpp"

namespace trelbo::protocol {

using core::Json;

// Where the platform lives unless the settings say otherwise.
inline constexpr const char* DEFAULT_API_URL = "https://app.trelbo.dev";
// Environment variables the settings read the credential and the URL from.
inline constexpr const char* API_KEY_ENV = "TRELBO_API_KEY";
inline constexpr const char* API_URL_ENV = "TRELBO_API_URL";
// Per-request time-out in seconds, overriding the default of 30 (slow networks).
inline constexpr const char* HTTP_TIMEOUT_ENV = "TRELBO_HTTP_TIMEOUT";
// Header names the platform reads.
inline constexpr const char* API_KEY_HEADER = "x-api-key";
inline constexpr const char* SESSION_HEADER = "X-Agent-Session-Id";

// Total network time of `trelbo sync --hook`, in seconds: the post-commit hook must
// hand the terminal back to git quickly even when the platform is slow or gone.
inline constexpr double HOOK_NETWORK_BUDGET = 10.0;

// The platform's refusal codes, as the `code` of a refused call.
inline constexpr const char* CODE_KEY_REJECTED = "key_rejected";
inline constexpr const char* CODE_ACCOUNT_INACTIVE = "account_inactive";
inline constexpr const char* CODE_AMBIGUOUS_TEAM = "ambiguous_team";
inline constexpr const char* CODE_REPO_AMBIGUOUS = "repo_ambiguous";
inline constexpr const char* CODE_REPO_CONFLICT = "repo_conflict";
inline constexpr const char* CODE_NOT_A_MEMBER = "not_a_member";
inline constexpr const char* CODE_CAPACITY = "capacity";
inline constexpr const char* CODE_BAD_REMOTE = "bad_remote";

// The four declarative documents of a project, in fetch order.
inline constexpr std::array<std::string_view, 4> DECLARATIVE_ARTIFACTS = {
    "trelbostate", "trelbomap", "trelborules", "trelbodiagram"};

// --- Where the key may go ------------------------------------------------------------

// Where an API key may be sent: an https URL with a host, or plain http to this
// machine only (localhost, ::1, or 127.0.0.0/8 written as four numbers), for a
// platform run locally. Anything else would put the key on the wire in clear text,
// or is not a URL at all. Every authenticated call below applies this rule itself.
bool is_permitted_api_url(std::string_view url);
// Why the key may not go to `url`: a text for a person that quotes the URL without
// its user information or query; nullopt when the key may go there.
std::optional<std::string> api_url_refusal(std::string_view url);

// --- Reading answers ------------------------------------------------------------------

// The limits a platform answer or message of `body_bytes` is parsed within: the
// value may take a few times the body's size in memory (a dense answer is
// refused), and reading stops at `deadline` when one is given.
core::JsonReadLimits answer_read_limits(
    std::size_t body_bytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// --- The error kind -----------------------------------------------------------------

enum class ApiErrorKind {
  network,           // the platform could not be reached, or the connection broke
  timeout,           // no answer in time, or the network time budget is spent
  http,              // an error status without a refusal code (404, 500, ...)
  refused,           // the platform refused with a code (401 counts as key rejected)
  bad_response,      // the answer is not valid JSON, or not HTTP
  system_ambiguous,  // SystemAmbiguityError: "auto" matched several systems
  invalid_argument,  // an unusable API URL, scope or identifier; nothing was sent
};

// Every failure of a platform call. The message is fit to show to a person and never
// carries the API key or a header; `code` is set for refusals only; `status` is the
// HTTP status when an answer came, else 0.
class ZivuvEzoError : public std::runtime_error {
 public:
  ZivuvEzoError(ApiErrorKind kind, const std::string& message, int status = 0,
                std::string code = {}, std::optional<std::string> hint = std::nullopt);

  ApiErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::optional<std::string>& hint() const { return hint_; }
  bool refused() const { return kind_ == ApiErrorKind::refused; }

  // A short name of the failure's kind for result records and log lines that must
  // not carry a message ("ConnectionError", "Timeout", "HTTPError", ...).
  std::string_view kind_name() const;

 private:
  ApiErrorKind kind_;
  int status_;
  std::string code_;
  std::optional<std::string> hint_;
};

// The name the wider program knows this error kind by.
using TrelboApiError = ZivuvEzoError;

// get_system_changes with "auto" when the linked project belongs to several systems.
class SystemAmbiguityError : public ZivuvEzoError {
 public:
  SystemAmbiguityError(const std::string& message, int status, Json candidate_systems);
  // Maps with "id", "name" and "description", as the platform sent them.
  const Json& candidate_systems() const { return candidate_systems_; }

 private:
  Json candidate_systems_;
};

// --- Identifiers -------------------------------------------------------------------

// A project, team, system or other platform id as callers hold it: an integer, a
// text, or a JSON value read from a configuration file. Integral JSON numbers keep
// their digits; null and other values give the empty id, which no call accepts.
class PlatformId {
 public:
  PlatformId() = default;
  template <std::integral T>
  PlatformId(T value) : text_(std::to_string(value)) {}
  PlatformId(std::string text) : text_(std::move(text)) {}
  PlatformId(std::string_view text) : text_(text) {}
  PlatformId(const char* text) : text_(text ? text : "") {}
  PlatformId(const Json& value);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // For JSON bodies: a number when the id is all digits, else the text.
  Json to_json() const;

 private:
  std::string text_;
};

// --- The network time budget ------------------------------------------------------

// A scope that caps the total network time of every platform call made while it is
// alive (see NetworkBudget). A call made after the budget is spent fails at once
// with an ApiErrorKind::timeout error; whatever leaves the scope passes through.
//   auto budget = network_budget(HOOK_NETWORK_BUDGET);
NetworkBudget network_budget(double seconds);

// --- Project context and cache refresh -------------------------------------------

// The project context; its `systems` entry drives the system-context fetch.
Json fetch_context(const PlatformId& project_id, const std::string& api_key,
                   const std::string& api_url);

// The system context of the project's systems, or null without a request when
// `systems` is null or empty.
Json fetch_system_context(const PlatformId& project_id, const std::string& api_key,
                          const std::string& api_url, const Json& systems = nullptr);

struct DeclarativeStateDetailed {
  // Artifact name to YAML text, for each document that came with a 200; a 304, a
  // 404 or an error status leaves the name out.
  Json documents = Json::object();
  // Artifact name to ETag: the new one after a 200, the one sent after a 304.
  Json etags = Json::object();
  // Artifact name to the HTTP status of its fetch (200 and 304 are successes).
  Json statuses = Json::object();
};

// All four declarative documents, each sent conditionally with the ETag stored for
// it in `etags` (artifact name to ETag). An error status of one document is recorded
// in `statuses`; a failure to reach the platform, or an answer that is not JSON,
// throws.
DeclarativeStateDetailed fetch_declarative_state_detailed(const PlatformId& project_id,
                                                          const std::string& api_key,
                                                          const std::string& api_url,
                                                          const Json& etags = Json::object());

struct DeclarativeState {
  // Artifact name to YAML text, or null when the platform has no such document.
  Json documents = Json::object();
  // Artifact name to the ETag that came with it.
  Json validators = Json::object();
};

// The named declarative documents, unconditionally. A document the platform does
// not have is null; every other failure throws.
DeclarativeState fetch_declarative_state(
    const PlatformId& project_id, const std::string& api_key, const std::string& api_url,
    const std::vector<std::string>& artifact_names = {DECLARATIVE_ARTIFACTS.begin(),
                                                      DECLARATIVE_ARTIFACTS.end()});

struct SpecsBatch {
  // Lists `specs` ({domain, content}) and `canonical_docs` ({name, content}).
  Json response;
  // The answer's ETag, empty when it had none.
  std::string etag;
};

// Every spec and canonical doc of the project in one answer. With `etag`, asked
// conditionally: nullopt when the platform confirms nothing changed (304).
// Note the order: the key and URL come first here.
std::optional<SpecsBatch> fetch_all_specs(const std::string& api_key, const std::string& api_url,
                                          const PlatformId& project_id,
                                          const std::optional<std::string>& etag = std::nullopt);

// {rules: [...]}: the project's guardrails and constraints.
Json fetch_guardrails(const PlatformId& project_id, const std::string& api_key,
                      const std::string& api_url);

struct SkillFilter {
  std::optional<std::string> category;
  std::optional<std::string> persona;
};

// The project's skills: a list, or a map holding the list under `skills`.
Json fetch_skills(const PlatformId& project_id, const std::string& api_key,
                  const std::string& api_url, const SkillFilter& filter = {});

// Custom guidance docs under "system" and "project", each a list of {slug, content}.
Json fetch_custom_docs(const PlatformId& project_id, const std::string& api_key,
                       const std::string& api_url);

// The project's memories: a list, or a map holding it under `memories` or `data`.
Json fetch_memories(const PlatformId& project_id, const std::string& api_key,
                    const std::string& api_url);

// --- Project resolution and attestation upload ------------------------------------

// The project of the repository whose origin remote (credentials removed) is
// `remote`, created when none exists: {projectId, title, created}. A refusal throws
// with kind refused and one of the CODE_* constants.
Json resolve_project(const std::string& api_key, const std::string& api_url,
                     const std::string& remote, const std::optional<PlatformId>& team_id);

// Sends one batch of attestation records; the answer's optional "inserted" counts
// the records taken. `extra_headers` carries the session header; a header whose
// value holds a control character is left out rather than sent or failing the
// upload, and the key and framing headers cannot be overridden.
Json upload_attestations(const std::string& api_key, const std::string& api_url,
                         const PlatformId& project_id, const Json& batch,
                         const std::optional<HttpHeaders>& extra_headers = std::nullopt);

// Attestation cost statistics of the last `days` days.
Json fetch_attestation_stats(const std::string& api_key, const std::string& api_url,
                             const PlatformId& project_id, int days = 30);

// --- Projects, specs and rules ----------------------------------------------------

// {specs: [{domain, updated_at}, ...]}
Json fetch_specs_list(const std::string& api_key, const std::string& api_url,
                      const PlatformId& project_id);

// {content}: one spec in full.
Json fetch_spec_content(const std::string& api_key, const std::string& api_url,
                        const PlatformId& project_id, const std::string& domain);

// Creates a project: {projectId, title}.
Json create_project(const std::string& api_key, const std::string& api_url,
                    const std::string& title, const std::string& description,
                    const std::optional<std::string>& repository_remote = std::nullopt);

// The projects the key reaches. Throws what the request threw (TrelboApiError, a
// transport failure naming its cause), or std::runtime_error for an answer that is
// no project list.
Json fetch_projects(const std::string& api_key, const std::string& api_url);
// The same, or nullopt when they could not be fetched (any failure; nothing is thrown).
std::optional<Json> list_projects(const std::string& api_key, const std::string& api_url);

// The project's platform metadata; throws as fetch_projects does.
Json fetch_project_metadata(const std::string& api_key, const std::string& api_url, const PlatformId& project_id);
// The same, or nullopt when it could not be fetched (any failure; nothing is thrown).
std::optional<Json> get_project_metadata(const std::string& api_key, const std::string& api_url,
                                         const PlatformId& project_id);

// Creates a project rule from the record given (platform field names).
Json create_rule(const PlatformId& project_id, const std::string& api_key,
                 const std::string& api_url, const Json& rule);

struct FindingsQuery {
  std::optional<std::string> severity;
  std::optional<std::string> category;
  std::optional<std::string> feature_slug;
  std::optional<std::string> source;
  std::optional<std::string> since;
  std::optional<long long> limit;
};

// {findings: [...], syntheticDriftCount}; absent filters are not sent.
Json get_findings(const PlatformId& project_id, const std::string& api_key,
                  const std::string& api_url, const FindingsQuery& query = {});

// --- Change specs -------------------------------------------------------------------

// Sends one delta of one change ({domain, delta, branch_name?, proposal?, design?,
// tasks?}); the answer carries `status`, `skipped` and `merged`.
Json upload_change_spec_deltas(const std::string& api_key, const std::string& api_url,
                               const PlatformId& project_id, const std::string& change_slug,
                               const Json& payload);

// The project's change-spec rows ({feature_slug, status}); "all" gives every status.
Json fetch_change_specs(const std::string& api_key, const std::string& api_url,
                        const PlatformId& project_id,
                        const std::optional<std::string>& status = std::nullopt);

// --- Scoped rules, memories and skills (team, project, system) -------------------
//
// `scope` is "team", "project" or "system" (anything else throws invalid_argument);
// a team scope without an id means the caller's own team. An empty API key sends no
// credential and the platform refuses.

struct RuleFilter {
  std::optional<std::string> rule_type;
  std::optional<std::string> status;
};

// {rules: [...]} of the scope, filtered by the platform.
Json fetch_scoped_rules(const std::string& scope, const std::optional<PlatformId>& scope_id,
                        const std::string& api_key, const std::string& api_url,
                        const RuleFilter& filter = {});

// Creates a rule in the scope; the answer is the created rule, possibly with an
// `operation`.
Json write_scoped_rule(const std::string& scope, const std::optional<PlatformId>& scope_id,
                       const std::string& api_key, const std::string& api_url,
                       const Json& payload);

struct MemoryQuery {
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
  std::optional<std::string> key;
  std::optional<std::string> search;
  // Project fetches: false asks for the project's own memories only.
  std::optional<bool> resolved;
  std::optional<std::string> status;
};

// {memories: [...], facets: {...}} of the scope.
Json fetch_scoped_memories_with_facets(const std::string& scope,
                                       const std::optional<PlatformId>& scope_id,
                                       const std::string& api_key, const std::string& api_url,
                                       const MemoryQuery& query = {});

// Stores one memory ({key, content, metadata, force?}); {memory, operation}.
Json upload_scoped_memory(const std::string& scope, const std::optional<PlatformId>& scope_id,
                          const std::string& api_key, const std::string& api_url,
                          const Json& payload);

// Archives (or, with false, restores) the memory `memory_key` of the scope.
Json set_scoped_memory_archived(const std::string& scope,
                                const std::optional<PlatformId>& scope_id,
                                const std::string& memory_key, bool archived,
                                const std::string& api_key, const std::string& api_url);

// The skills of the scope: a list, or a map holding it under `skills`.
Json fetch_scoped_skills(const std::string& scope, const std::optional<PlatformId>& scope_id,
                         const std::string& api_key, const std::string& api_url,
                         const SkillFilter& filter = {});

// Creates or updates a skill in the scope; the answer may carry `operation`.
Json write_scoped_skill(const std::string& scope, const std::optional<PlatformId>& scope_id,
                        const std::string& api_key, const std::string& api_url,
                        const Json& payload);

// --- Change log ---------------------------------------------------------------------

struct ChangesQuery {
  std::optional<std::string> since;
  std::optional<std::vector<std::string>> primitive_type;
  std::optional<std::string> element;
  std::optional<std::vector<std::string>> source;
  std::optional<std::string> commit;
  std::optional<long long> pr;  // one pull request's changes
  std::optional<long long> limit;
  bool include_findings = true;
  bool include_attestations = false;
  std::optional<std::vector<std::string>> category;
  std::optional<std::string> severity;
};

// The semantic change log of a project.
Json get_changes(const PlatformId& project_id, const std::string& api_key,
                 const std::string& api_url, const ChangesQuery& query = {});

struct SystemChangesQuery {
  std::optional<std::string> since;
  std::optional<std::vector<std::string>> primitive_type;
  std::optional<std::string> element;
  std::optional<std::vector<std::string>> source;
  std::optional<std::string> commit;
  std::optional<long long> limit;
  bool include_surface = false;
  // With system id "auto": the project whose system is meant.
  std::optional<PlatformId> project_id;
};

// The change log of a system ({resolved_system, projects, ...}); `system_id` is an
// id or "auto". Throws SystemAmbiguityError when "auto" matches several systems.
Json get_system_changes(const PlatformId& system_id, const std::string& api_key,
                        const std::string& api_url, const SystemChangesQuery& query = {});

// --- Credentials ----------------------------------------------------------------------

// Whether the platform accepts the key, with a line for a person: who is signed in,
// or why not. Never throws.
std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url);

struct PostOptions {
  // Names the step in failure texts; begins with a blank (" starting device flow").
  std::string error_context;
  // false: an error status answers its decoded body instead of throwing.
  bool raise_on_error = true;
};

// POSTs `body` as JSON to the absolute `url` without any credential and answers the
// decoded JSON. Used by the sign-in flow, before a key exists.
Json post_json_unauthenticated(const std::string& url, const Json& body,
                               const PostOptions& options = {});

}  // namespace trelbo::protocol
