#include "protocol/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>

#include "core/env.hpp"
#include "core/heap.hpp"
#include "core/json_limits.hpp"
#include "core/text.hpp"

// Endpoints. Every path hangs off the API URL (which may carry a path prefix of its
// own); {…} are percent-encoded path segments. Authenticated calls send the key in
// "x-api-key"; bodies are JSON objects; answers are JSON.
//
//   call                               method path                                               body / answer
//   fetch_context                      GET    /api/agent/projects/{pid}/context                  → context map
//   fetch_system_context               GET    /api/agent/projects/{pid}/system-context           → {systems: [...]}; no request without systems
//   fetch_declarative_state[_detailed] GET    /api/agent/projects/{pid}/declarative/{artifact}   → {content}; ETag, If-None-Match, 304
//   fetch_all_specs                    GET    /api/agent/projects/{pid}/specs-batch              → {specs, canonical_docs}; ETag, If-None-Match, 304
//   fetch_specs_list                   GET    /api/agent/projects/{pid}/specs                    → {specs: [{domain, updated_at}]}
//   fetch_spec_content                 GET    /api/agent/projects/{pid}/specs/{domain}           → {content}
//   fetch_guardrails                   GET    /api/agent/projects/{pid}/guardrails               → {rules}
//   fetch_skills                       GET    /api/agent/projects/{pid}/skills ?category&persona → list | {skills}
//   fetch_custom_docs                  GET    /api/agent/projects/{pid}/custom-docs              → {system, project}
//   fetch_memories                     GET    /api/agent/projects/{pid}/memories                 → list | {memories} | {data}
//   resolve_project                    POST   /api/agent/projects/resolve                        {repositoryRemote, teamId?} → {projectId, title, created}
//   create_project                     POST   /api/agent/projects                                {title, description, repositoryRemote?} → {projectId, title}
//   list_projects                      GET    /api/agent/projects                                → list | {projects}
//   get_project_metadata               GET    /api/agent/projects/{pid}/metadata                 → metadata map
//   upload_attestations                POST   /api/agent/projects/{pid}/attestations             {attestations: [...]} + X-Agent-Session-Id → {inserted}
//   fetch_attestation_stats            GET    /api/agent/projects/{pid}/attestations/stats ?days → statistics map
//   create_rule                        POST   /api/agent/projects/{pid}/rules                    rule record → rule
//   get_findings                       GET    /api/agent/projects/{pid}/findings ?severity&category&featureSlug&source&since&limit → {findings, syntheticDriftCount}
//   get_changes                        GET    /api/agent/projects/{pid}/changes ?since&primitiveType*&element&source*&commit&pr&limit&includeFindings&includeAttestations&category*&severity → change log
//   get_system_changes                 GET    /api/agent/systems/{sid|auto}/changes ?since&primitiveType*&element&source*&commit&limit&includeSurface&projectId → change log; 409 {candidate_systems} → SystemAmbiguityError
//   upload_change_spec_deltas          POST   /api/agent/projects/{pid}/change-specs/{slug}/deltas  payload → {status, skipped, merged}
//   fetch_change_specs                 GET    /api/agent/projects/{pid}/change-specs ?status     → [{feature_slug, status}]
//   fetch_scoped_rules                 GET    /api/agent/context/{scope}/rules ?scopeId&ruleType&status → {rules}
//   write_scoped_rule                  POST   /api/agent/context/{scope}/rules ?scopeId          rule payload → rule (+operation)
//   fetch_scoped_memories_with_facets  GET    /api/agent/context/{scope}/memories ?scopeId&category&sourceAgent&tag&key&search&resolved&status → {memories, facets}
//   upload_scoped_memory               POST   /api/agent/context/{scope}/memories ?scopeId       {key, content, metadata, force?} → {memory, operation}
//   set_scoped_memory_archived         PATCH  /api/agent/context/{scope}/memories/{key} ?scopeId {status: "archived"|"active"} → memory
//   fetch_scoped_skills                GET    /api/agent/context/{scope}/skills ?scopeId&category&persona → list | {skills}
//   write_scoped_skill                 POST   /api/agent/context/{scope}/skills ?scopeId         skill payload → skill (+operation)
//   verify_api_key                     GET    /api/agent/auth/verify                             → {email?}
//   post_json_unauthenticated          POST   the URL given, no credential: /api/auth/device/init {client_name}, /api/auth/device/token {device_code}
//   (bootstrap client, its own request) POST  /api/agent/projects/{pid}/bootstrap/session        → {ws_url, token}
//
// "*" marks a list sent as one repeated query parameter. Error answers may carry
// {error|message|detail: text, code: text}; a code makes the failure a refusal.

namespace trelbo::protocol {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::size_t kDetailLimit = 300;

using Query = std::vector<std::pair<std::string, std::string>>;

void add(Query& query, const char* name, const std::optional<std::string>& value) {
  if (value) query.emplace_back(name, *value);
}
void add(Query& query, const char* name, const std::optional<long long>& value) {
  if (value) query.emplace_back(name, std::to_string(*value));
}
void add(Query& query, const char* name, const std::optional<bool>& value) {
  if (value) query.emplace_back(name, *value ? "true" : "false");
}
void add(Query& query, const char* name, const std::optional<std::vector<std::string>>& values) {
  if (!values) return;
  for (const auto& value : *values) query.emplace_back(name, value);
}

std::string encode_query(const Query& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    out += out.empty() ? "?" : "&";
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

// One path segment; "." and ".." would be taken as directory steps by the server
// even when written as they are, so they are refused like the empty segment.
std::string segment(std::string_view value, std::string_view what) {
  if (value.empty() || value == "." || value == "..") {
    throw ZivuvEzoError(ApiErrorKind::invalid_argument,
                        "invalid " + std::string(what) + " '" + std::string(value) + "'");
  }
  return percent_encode(value);
}

std::string project_path(const PlatformId& project_id) {
  return "/api/agent/projects/" + segment(project_id.text(), "project id");
}

std::string scope_path(const std::string& scope) {
  if (scope != "team" && scope != "project" && scope != "system") {
    throw ZivuvEzoError(ApiErrorKind::invalid_argument, "not a hosted scope: '" + scope + "'");
  }
  return "/api/agent/context/" + scope;
}

Query scope_query(const std::optional<PlatformId>& scope_id) {
  Query query;
  if (scope_id && !scope_id->empty()) query.emplace_back("scopeId", scope_id->text());
  return query;
}

// Removes every copy of the key from text that may have come from the platform or
// the transport, so no failure message can disclose it.
std::string redact(std::string text, const std::string& api_key) {
  if (api_key.size() < 4) return text;
  std::size_t at = 0;
  while ((at = text.find(api_key, at)) != std::string::npos) {
    text.replace(at, api_key.size(), "[redacted]");
    at += 10;
  }
  return text;
}

// A platform text made safe for one message line: control characters become blanks
// and the text is cut, at a character boundary, to a readable length.
std::string one_line(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  if (out.size() > kDetailLimit) {
    std::size_t cut = kDetailLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

std::chrono::milliseconds request_timeout() {
  if (auto text = core::getenv_opt(HTTP_TIMEOUT_ENV)) {
    try {
      double seconds = std::stod(*text);
      if (std::isfinite(seconds) && seconds > 0) {
        return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
      }
    } catch (const std::exception&) {
      // An unreadable setting falls back to the default.
    }
  }
  return kDefaultTimeout;
}

// A URL as messages may quote it: never with its user information or query.
std::string shown_url(std::string_view url) { return one_line(core::strip_url_credentials(url)); }

// The API URL without trailing slashes, checked once per call.
std::string base_url(const std::string& api_url) {
  std::string base = api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parsed = parse_url(base);
  if (!parsed || base.find_first_of("?#") != std::string::npos) {
    throw ZivuvEzoError(ApiErrorKind::invalid_argument,
                        "the API URL is not an absolute http(s) URL: '" + shown_url(base) + "'");
  }
  return base;
}

// 127.0.0.0/8 as four decimal numbers; the short and numeric forms ("127.1",
// "2130706433") that resolvers also accept are not taken for this machine.
bool is_loopback_v4(std::string_view host) {
  std::vector<std::string> parts = core::py_split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
    return !part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(part) <= 255;
  });
}

bool is_loopback(std::string_view host) { return host == "localhost" || host == "::1" || is_loopback_v4(host); }

ZivuvEzoError from_transport(const TransportError& error, const std::string& api_key,
                             const std::string& context = {}) {
  std::string detail = redact(error.what(), api_key);
  switch (error.kind()) {
    case TransportErrorKind::timeout:
      return ZivuvEzoError(ApiErrorKind::timeout, "No answer from trelbo in time" + context + ": " + detail);
    case TransportErrorKind::tls:
      return ZivuvEzoError(ApiErrorKind::network, "Secure connection to trelbo failed" + context + ": " + detail);
    case TransportErrorKind::protocol:
      return ZivuvEzoError(ApiErrorKind::bad_response, "Unusable answer from trelbo" + context + ": " + detail);
    case TransportErrorKind::redirect:
      return ZivuvEzoError(ApiErrorKind::http, "Redirect not followed" + context + ": " + detail);
    case TransportErrorKind::invalid_request:
      return ZivuvEzoError(ApiErrorKind::invalid_argument, "Request not sent" + context + ": " + detail);
    case TransportErrorKind::network:
      break;
  }
  return ZivuvEzoError(ApiErrorKind::network, "Cannot reach trelbo" + context + ": " + detail);
}

// What the platform said about a failure: the text of {error|message|detail} or a
// short plain-text body, and the refusal code.
struct ErrorDetail {
  std::string text;
  std::string code;
  Json body;
};

// An answer and the limits its body is read within.
struct Answer : HttpResponse {
  core::JsonReadLimits limits;
};

// Sends the request and answers with the limits its body is read within: reading
// counts against the request's own deadline (and the network budget's, when one
// is active), and the value may take a few times the body's size in memory.
Answer exchange(const HttpRequest& request) {
  const auto sent = std::chrono::steady_clock::now();
  auto deadline = sent + request.timeout;
  if (const auto left = NetworkBudget::remaining()) deadline = std::min(deadline, sent + *left);
  Answer answer;
  static_cast<HttpResponse&>(answer) = send_request(request);
  answer.limits = answer_read_limits(answer.body.size(), deadline);
  return answer;
}

// Answers past this size are parsed one at a time: a refresh fetches several at
// once, and each may take up to its memory cap while it is read, so together
// they would take that many caps.
constexpr std::size_t PARSED_ONE_AT_A_TIME_FROM_BYTES = std::size_t{1} << 20;

// What a refused one held is handed back before the next one is read.
Json parse_answer(const Answer& response) {
  static std::mutex large_answers;
  std::unique_lock<std::mutex> turn(large_answers, std::defer_lock);
  if (response.body.size() < PARSED_ONE_AT_A_TIME_FROM_BYTES) return core::loads(response.body, response.limits);
  turn.lock();
  try {
    return core::loads(response.body, response.limits);
  } catch (const core::JsonError&) {
    core::give_back_freed_memory();
    throw;
  }
}

ErrorDetail error_detail(const Answer& response, const std::string& api_key) {
  ErrorDetail detail;
  std::optional<Json> parsed;
  bool beyond_limits = false;
  try {
    parsed = parse_answer(response);
  } catch (const core::JsonLimitError&) {
    beyond_limits = true;
  } catch (const core::JsonError&) {
  }
  if (parsed) {
    detail.body = *parsed;
    if (parsed->is_object()) {
      for (const char* key : {"error", "message", "detail"}) {
        const Json* value = core::find(*parsed, key);
        if (value && value->is_string() && !value->get<std::string>().empty()) {
          detail.text = value->get<std::string>();
          break;
        }
      }
      const Json* code = core::find(*parsed, "code");
      if (code && code->is_string()) detail.code = code->get<std::string>();
    }
  } else if (!beyond_limits && !response.body.empty() && response.body.front() != '<') {
    detail.text = response.body;
  }
  detail.text = one_line(redact(detail.text, api_key));
  detail.code = one_line(detail.code);
  return detail;
}

[[noreturn]] void throw_for_status(const Answer& response, const std::string& what,
                                   const std::string& api_key) {
  ErrorDetail detail = error_detail(response, api_key);
  if (response.status == 401 && detail.code.empty()) detail.code = CODE_KEY_REJECTED;
  if (!detail.code.empty()) {
    std::optional<std::string> hint;
    if (detail.code == CODE_KEY_REJECTED) hint = "Run `trelbo auth login`.";
    std::string message = !detail.text.empty() ? detail.text
                          : detail.code == CODE_KEY_REJECTED
                              ? "trelbo rejected the API key (HTTP " + std::to_string(response.status) + ")"
                              : "trelbo refused the request (" + detail.code + ")";
    throw ZivuvEzoError(ApiErrorKind::refused, message, response.status, detail.code, hint);
  }
  std::string message = "trelbo API error " + std::to_string(response.status) + " on " + what;
  if (!detail.text.empty()) message += ": " + detail.text;
  throw ZivuvEzoError(ApiErrorKind::http, message, response.status);
}

// The answer's JSON, read within its limits.
Json decode(const Answer& response, const std::string& what) {
  if (response.body.empty()) return Json::object();
  try {
    return parse_answer(response);
  } catch (const core::JsonLimitError& error) {
    if (error.kind == core::JsonLimitError::Kind::deadline) {
      throw ZivuvEzoError(ApiErrorKind::timeout, "trelbo's answer on " + what + " could not be read in time",
                          response.status);
    }
    throw ZivuvEzoError(ApiErrorKind::bad_response, "trelbo sent an answer too large to read on " + what,
                        response.status);
  } catch (const std::exception&) {
    throw ZivuvEzoError(ApiErrorKind::bad_response,
                        "trelbo sent an answer that is not valid JSON on " + what, response.status);
  }
}

struct Call {
  std::string method = "GET";
  std::string path;  // already encoded
  Query query;
  std::optional<Json> body;
  HttpHeaders headers;
};

// Sends one authenticated call and answers the raw response when its status is a
// success or one of `accepted`; every other status throws.
Answer send_call(const std::string& api_key, const std::string& api_url, const Call& call,
                       std::initializer_list<int> accepted = {}) {
  std::string base = base_url(api_url);
  if (!api_key.empty()) {
    if (auto refusal = api_url_refusal(base)) throw ZivuvEzoError(ApiErrorKind::invalid_argument, *refusal);
  }
  HttpRequest request;
  request.method = call.method;
  request.url = base + call.path + encode_query(call.query);
  request.timeout = request_timeout();
  request.connect_timeout = std::min(kConnectTimeout, request.timeout);
  request.max_body_bytes = ANSWER_MAX_BYTES;
  request.headers.emplace_back("Accept", "application/json");
  if (!api_key.empty()) request.headers.emplace_back(API_KEY_HEADER, api_key);
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = core::dumps_default(*call.body);
  }
  for (const auto& header : call.headers) request.headers.push_back(header);

  std::string what = call.method + " " + call.path;
  Answer response;
  try {
    response = exchange(request);
  } catch (const TransportError& error) {
    throw from_transport(error, api_key);
  }
  bool ok = response.status >= 200 && response.status < 300;
  for (int status : accepted) ok = ok || response.status == status;
  if (!ok) throw_for_status(response, what, api_key);
  return response;
}

Json call_json(const std::string& api_key, const std::string& api_url, const Call& call) {
  Answer response = send_call(api_key, api_url, call);
  return decode(response, call.method + " " + call.path);
}

Json get(const std::string& api_key, const std::string& api_url, std::string path, Query query = {}) {
  Call call;
  call.path = std::move(path);
  call.query = std::move(query);
  return call_json(api_key, api_url, call);
}

Json send_json(const std::string& method, const std::string& api_key, const std::string& api_url,
               std::string path, Json body, Query query = {}) {
  Call call;
  call.method = method;
  call.path = std::move(path);
  call.query = std::move(query);
  call.body = std::move(body);
  return call_json(api_key, api_url, call);
}

bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The caller's extra headers that may travel: never one that would replace the
// credential or the message framing, never one whose value could break the line.
HttpHeaders allowed_extra_headers(const std::optional<HttpHeaders>& extra) {
  HttpHeaders out;
  if (!extra) return out;
  for (const auto& [name, value] : *extra) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "x-api-key" || lower == "authorization" || lower == "host" ||
        lower == "content-length" || lower == "content-type" || lower == "transfer-encoding" ||
        lower == "connection") {
      continue;
    }
    if (name.empty() || has_control(name) || name.find_first_of(" :") != std::string::npos ||
        value.empty() || has_control(value)) {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

struct ArtifactAnswer {
  int status = 0;
  std::optional<Json> content;  // set for 200
  std::string etag;
};

ArtifactAnswer fetch_artifact(const PlatformId& project_id, const std::string& api_key,
                              const std::string& api_url, const std::string& artifact,
                              const std::optional<std::string>& if_none_match, bool errors_as_status) {
  Call call;
  call.path = project_path(project_id) + "/declarative/" + segment(artifact, "artifact name");
  if (if_none_match && !if_none_match->empty()) {
    call.headers.emplace_back("If-None-Match", *if_none_match);
  }
  ArtifactAnswer answer;
  Answer response;
  try {
    response = send_call(api_key, api_url, call, {304, 404});
  } catch (const ZivuvEzoError& error) {
    if (!errors_as_status || error.status() == 0) throw;
    answer.status = error.status();
    return answer;
  }
  answer.status = response.status;
  answer.etag = response.header("etag").value_or("");
  if (response.status == 200) {
    Json body = decode(response, call.method + " " + call.path);
    const Json* content = core::find(body, "content");
    answer.content = content ? *content : Json(nullptr);
  }
  return answer;
}

// Runs one fetch per artifact at once; each runs inside whatever budget is active.
template <class Fetch>
std::vector<ArtifactAnswer> fetch_all_artifacts(const std::vector<std::string>& names, Fetch fetch) {
  std::vector<std::future<ArtifactAnswer>> pending;
  pending.reserve(names.size());
  for (const auto& name : names) {
    pending.push_back(std::async(std::launch::async, [&fetch, &name] { return fetch(name); }));
  }
  std::vector<ArtifactAnswer> answers;
  std::exception_ptr first_failure;
  for (auto& future : pending) {
    try {
      answers.push_back(future.get());
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
      answers.emplace_back();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  return answers;
}

}  // namespace

// --- The error kind -----------------------------------------------------------------

ZivuvEzoError::ZivuvEzoError(ApiErrorKind kind, const std::string& message, int status,
                             std::string code, std::optional<std::string> hint)
    : std::runtime_error(message),
      kind_(kind),
      status_(status),
      code_(std::move(code)),
      hint_(std::move(hint)) {}

std::string_view ZivuvEzoError::kind_name() const {
  switch (kind_) {
    case ApiErrorKind::network: return "ConnectionError";
    case ApiErrorKind::timeout: return "Timeout";
    case ApiErrorKind::http: return "HTTPError";
    case ApiErrorKind::refused: return "ZivuvEzoError";
    case ApiErrorKind::bad_response: return "BadResponse";
    case ApiErrorKind::system_ambiguous: return "SystemAmbiguityError";
    case ApiErrorKind::invalid_argument: return "ValueError";
  }
  return "ZivuvEzoError";
}

SystemAmbiguityError::SystemAmbiguityError(const std::string& message, int status,
                                           Json candidate_systems)
    : ZivuvEzoError(ApiErrorKind::system_ambiguous, message, status),
      candidate_systems_(std::move(candidate_systems)) {}

PlatformId::PlatformId(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    text_ = value.dump();
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e15) {
      text_ = std::to_string(static_cast<long long>(number));
    }
  } else if (value.is_string()) {
    text_ = value.get<std::string>();
  }
}

Json PlatformId::to_json() const {
  bool digits = !text_.empty() && text_.size() <= 18 &&
                text_.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return std::stoll(text_);
  return text_;
}

NetworkBudget network_budget(double seconds) { return NetworkBudget(seconds); }

// --- Project context and cache refresh -------------------------------------------

Json fetch_context(const PlatformId& project_id, const std::string& api_key,
                   const std::string& api_url) {
  return get(api_key, api_url, project_path(project_id) + "/context");
}

Json fetch_system_context(const PlatformId& project_id, const std::string& api_key,
                          const std::string& api_url, const Json& systems) {
  if (systems.is_null() || (systems.is_array() && systems.empty()) ||
      (systems.is_object() && systems.empty())) {
    return nullptr;
  }
  return get(api_key, api_url, project_path(project_id) + "/system-context");
}

DeclarativeStateDetailed fetch_declarative_state_detailed(const PlatformId& project_id,
                                                          const std::string& api_key,
                                                          const std::string& api_url,
                                                          const Json& etags) {
  std::vector<std::string> names(DECLARATIVE_ARTIFACTS.begin(), DECLARATIVE_ARTIFACTS.end());
  auto stored = [&](const std::string& name) -> std::optional<std::string> {
    const Json* etag = core::find(etags, name);
    if (etag && etag->is_string()) return etag->get<std::string>();
    return std::nullopt;
  };
  auto answers = fetch_all_artifacts(names, [&](const std::string& name) {
    return fetch_artifact(project_id, api_key, api_url, name, stored(name), true);
  });
  DeclarativeStateDetailed state;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    const auto& answer = answers[i];
    state.statuses[name] = answer.status;
    if (answer.status == 200) {
      if (answer.content && !answer.content->is_null()) state.documents[name] = *answer.content;
      if (!answer.etag.empty()) state.etags[name] = answer.etag;
    } else if (answer.status == 304) {
      std::string etag = !answer.etag.empty() ? answer.etag : stored(name).value_or("");
      if (!etag.empty()) state.etags[name] = etag;
    }
  }
  return state;
}

DeclarativeState fetch_declarative_state(const PlatformId& project_id, const std::string& api_key,
                                         const std::string& api_url,
                                         const std::vector<std::string>& artifact_names) {
  auto answers = fetch_all_artifacts(artifact_names, [&](const std::string& name) {
    return fetch_artifact(project_id, api_key, api_url, name, std::nullopt, false);
  });
  DeclarativeState state;
  for (std::size_t i = 0; i < artifact_names.size(); ++i) {
    const auto& answer = answers[i];
    state.documents[artifact_names[i]] = answer.content.value_or(Json(nullptr));
    if (!answer.etag.empty()) state.validators[artifact_names[i]] = answer.etag;
  }
  return state;
}

std::optional<SpecsBatch> fetch_all_specs(const std::string& api_key, const std::string& api_url,
                                          const PlatformId& project_id,
                                          const std::optional<std::string>& etag) {
  Call call;
  call.path = project_path(project_id) + "/specs-batch";
  if (etag && !etag->empty()) call.headers.emplace_back("If-None-Match", *etag);
  Answer response = send_call(api_key, api_url, call, {304});
  if (response.status == 304) return std::nullopt;
  SpecsBatch batch;
  batch.response = decode(response, call.method + " " + call.path);
  batch.etag = response.header("etag").value_or("");
  return batch;
}

Json fetch_guardrails(const PlatformId& project_id, const std::string& api_key,
                      const std::string& api_url) {
  return get(api_key, api_url, project_path(project_id) + "/guardrails");
}

Json fetch_skills(const PlatformId& project_id, const std::string& api_key,
                  const std::string& api_url, const SkillFilter& filter) {
  Query query;
  add(query, "category", filter.category);
  add(query, "persona", filter.persona);
  return get(api_key, api_url, project_path(project_id) + "/skills", std::move(query));
}

Json fetch_custom_docs(const PlatformId& project_id, const std::string& api_key,
                       const std::string& api_url) {
  return get(api_key, api_url, project_path(project_id) + "/custom-docs");
}

Json fetch_memories(const PlatformId& project_id, const std::string& api_key,
                    const std::string& api_url) {
  return get(api_key, api_url, project_path(project_id) + "/memories");
}

// --- Project resolution and attestation upload ------------------------------------

Json resolve_project(const std::string& api_key, const std::string& api_url,
                     const std::string& remote, const std::optional<PlatformId>& team_id) {
  Json body = {{"repositoryRemote", remote}};
  if (team_id && !team_id->empty()) body["teamId"] = team_id->to_json();
  return send_json("POST", api_key, api_url, "/api/agent/projects/resolve", std::move(body));
}

Json upload_attestations(const std::string& api_key, const std::string& api_url,
                         const PlatformId& project_id, const Json& batch,
                         const std::optional<HttpHeaders>& extra_headers) {
  Call call;
  call.method = "POST";
  call.path = project_path(project_id) + "/attestations";
  call.body = Json{{"attestations", batch}};
  call.headers = allowed_extra_headers(extra_headers);
  return call_json(api_key, api_url, call);
}

Json fetch_attestation_stats(const std::string& api_key, const std::string& api_url,
                             const PlatformId& project_id, int days) {
  return get(api_key, api_url, project_path(project_id) + "/attestations/stats",
             {{"days", std::to_string(days)}});
}

// --- Projects, specs and rules ----------------------------------------------------

Json fetch_specs_list(const std::string& api_key, const std::string& api_url,
                      const PlatformId& project_id) {
  return get(api_key, api_url, project_path(project_id) + "/specs");
}

Json fetch_spec_content(const std::string& api_key, const std::string& api_url,
                        const PlatformId& project_id, const std::string& domain) {
  return get(api_key, api_url, project_path(project_id) + "/specs/" + segment(domain, "spec domain"));
}

Json create_project(const std::string& api_key, const std::string& api_url,
                    const std::string& title, const std::string& description,
                    const std::optional<std::string>& repository_remote) {
  Json body = {{"title", title}, {"description", description}};
  if (repository_remote && !repository_remote->empty()) body["repositoryRemote"] = *repository_remote;
  return send_json("POST", api_key, api_url, "/api/agent/projects", std::move(body));
}

Json fetch_projects(const std::string& api_key, const std::string& api_url) {
  Json answer = get(api_key, api_url, "/api/agent/projects");
  if (answer.is_array()) return answer;
  const Json* projects = answer.is_object() ? core::find(answer, "projects") : nullptr;
  if (projects && projects->is_array()) return *projects;
  throw std::runtime_error("the platform's answer is not a project list");
}

std::optional<Json> list_projects(const std::string& api_key, const std::string& api_url) {
  try {
    return fetch_projects(api_key, api_url);
  } catch (const std::exception&) {
    return std::nullopt;  // the callers say the fetch failed
  }
}

Json fetch_project_metadata(const std::string& api_key, const std::string& api_url, const PlatformId& project_id) {
  Json answer = get(api_key, api_url, project_path(project_id) + "/metadata");
  if (!answer.is_object()) throw std::runtime_error("the platform's answer is not the project's metadata");
  return answer;
}

std::optional<Json> get_project_metadata(const std::string& api_key, const std::string& api_url,
                                         const PlatformId& project_id) {
  try {
    return fetch_project_metadata(api_key, api_url, project_id);
  } catch (const std::exception&) {
    return std::nullopt;  // as list_projects
  }
}

Json create_rule(const PlatformId& project_id, const std::string& api_key,
                 const std::string& api_url, const Json& rule) {
  return send_json("POST", api_key, api_url, project_path(project_id) + "/rules", rule);
}

Json get_findings(const PlatformId& project_id, const std::string& api_key,
                  const std::string& api_url, const FindingsQuery& query) {
  Query q;
  add(q, "severity", query.severity);
  add(q, "category", query.category);
  add(q, "featureSlug", query.feature_slug);
  add(q, "source", query.source);
  add(q, "since", query.since);
  add(q, "limit", query.limit);
  return get(api_key, api_url, project_path(project_id) + "/findings", std::move(q));
}

// --- Change specs -------------------------------------------------------------------

Json upload_change_spec_deltas(const std::string& api_key, const std::string& api_url,
                               const PlatformId& project_id, const std::string& change_slug,
                               const Json& payload) {
  return send_json("POST", api_key, api_url,
                   project_path(project_id) + "/change-specs/" + segment(change_slug, "change slug") +
                       "/deltas",
                   payload);
}

Json fetch_change_specs(const std::string& api_key, const std::string& api_url,
                        const PlatformId& project_id, const std::optional<std::string>& status) {
  Query query;
  add(query, "status", status);
  return get(api_key, api_url, project_path(project_id) + "/change-specs", std::move(query));
}

// --- Scoped rules, memories and skills --------------------------------------------

Json fetch_scoped_rules(const std::string& scope, const std::optional<PlatformId>& scope_id,
                        const std::string& api_key, const std::string& api_url,
                        const RuleFilter& filter) {
  Query query = scope_query(scope_id);
  add(query, "ruleType", filter.rule_type);
  add(query, "status", filter.status);
  return get(api_key, api_url, scope_path(scope) + "/rules", std::move(query));
}

Json write_scoped_rule(const std::string& scope, const std::optional<PlatformId>& scope_id,
                       const std::string& api_key, const std::string& api_url,
                       const Json& payload) {
  return send_json("POST", api_key, api_url, scope_path(scope) + "/rules", payload,
                   scope_query(scope_id));
}

Json fetch_scoped_memories_with_facets(const std::string& scope,
                                       const std::optional<PlatformId>& scope_id,
                                       const std::string& api_key, const std::string& api_url,
                                       const MemoryQuery& query) {
  Query q = scope_query(scope_id);
  add(q, "category", query.category);
  add(q, "sourceAgent", query.source_agent);
  add(q, "tag", query.tag);
  add(q, "key", query.key);
  add(q, "search", query.search);
  add(q, "resolved", query.resolved);
  add(q, "status", query.status);
  return get(api_key, api_url, scope_path(scope) + "/memories", std::move(q));
}

Json upload_scoped_memory(const std::string& scope, const std::optional<PlatformId>& scope_id,
                          const std::string& api_key, const std::string& api_url,
                          const Json& payload) {
  return send_json("POST", api_key, api_url, scope_path(scope) + "/memories", payload,
                   scope_query(scope_id));
}

Json set_scoped_memory_archived(const std::string& scope,
                                const std::optional<PlatformId>& scope_id,
                                const std::string& memory_key, bool archived,
                                const std::string& api_key, const std::string& api_url) {
  return send_json("PATCH", api_key, api_url,
                   scope_path(scope) + "/memories/" + segment(memory_key, "memory key"),
                   Json{{"status", archived ? "archived" : "active"}}, scope_query(scope_id));
}

Json fetch_scoped_skills(const std::string& scope, const std::optional<PlatformId>& scope_id,
                         const std::string& api_key, const std::string& api_url,
                         const SkillFilter& filter) {
  Query query = scope_query(scope_id);
  add(query, "category", filter.category);
  add(query, "persona", filter.persona);
  return get(api_key, api_url, scope_path(scope) + "/skills", std::move(query));
}

Json write_scoped_skill(const std::string& scope, const std::optional<PlatformId>& scope_id,
                        const std::string& api_key, const std::string& api_url,
                        const Json& payload) {
  return send_json("POST", api_key, api_url, scope_path(scope) + "/skills", payload,
                   scope_query(scope_id));
}

// --- Change log ---------------------------------------------------------------------

Json get_changes(const PlatformId& project_id, const std::string& api_key,
                 const std::string& api_url, const ChangesQuery& query) {
  Query q;
  add(q, "since", query.since);
  add(q, "primitiveType", query.primitive_type);
  add(q, "element", query.element);
  add(q, "source", query.source);
  add(q, "commit", query.commit);
  add(q, "pr", query.pr);
  add(q, "limit", query.limit);
  add(q, "includeFindings", std::optional<bool>(query.include_findings));
  add(q, "includeAttestations", std::optional<bool>(query.include_attestations));
  add(q, "category", query.category);
  add(q, "severity", query.severity);
  return get(api_key, api_url, project_path(project_id) + "/changes", std::move(q));
}

Json get_system_changes(const PlatformId& system_id, const std::string& api_key,
                        const std::string& api_url, const SystemChangesQuery& query) {
  Call call;
  call.path = "/api/agent/systems/" + segment(system_id.text(), "system id") + "/changes";
  add(call.query, "since", query.since);
  add(call.query, "primitiveType", query.primitive_type);
  add(call.query, "element", query.element);
  add(call.query, "source", query.source);
  add(call.query, "commit", query.commit);
  add(call.query, "limit", query.limit);
  add(call.query, "includeSurface", std::optional<bool>(query.include_surface));
  if (query.project_id && !query.project_id->empty()) {
    call.query.emplace_back("projectId", query.project_id->text());
  }
  Answer response = send_call(api_key, api_url, call, {409});
  if (response.status == 409) {
    ErrorDetail detail = error_detail(response, api_key);
    const Json* candidates = core::find(detail.body, "candidate_systems");
    if (candidates && candidates->is_array()) {
      throw SystemAmbiguityError(
          !detail.text.empty() ? detail.text : "The project belongs to several systems.",
          response.status, *candidates);
    }
    throw_for_status(response, call.method + " " + call.path, api_key);
  }
  return decode(response, call.method + " " + call.path);
}

// --- Where the key may go ------------------------------------------------------------

bool is_permitted_api_url(std::string_view url) {
  // parse_url refuses user information, blanks and control characters, and any
  // scheme but http and https.
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == "https" || is_loopback(parsed->host);
}

std::optional<std::string> api_url_refusal(std::string_view url) {
  if (is_permitted_api_url(url)) return std::nullopt;
  return "Not sending the API key to '" + shown_url(url) +
         "': the API URL must use https, or plain http to this machine only (localhost, 127.0.0.1, ::1). "
         "Set TRELBO_API_URL or the api_url setting to such an address.";
}

// A parsed answer may take this much memory per byte of its body, plus the floor:
// a few times the text, which ordinary answers stay well within, while a dense
// one ("[{},{},...]" takes some sixteen times its text) is refused. What reading
// holds at any moment is charged, so an answer at the cap is read within about
// nine times the cap, a refused one included.
constexpr std::size_t ANSWER_MEMORY_PER_BYTE = 8;
constexpr std::size_t ANSWER_MEMORY_FLOOR = std::size_t{1} << 20;

core::JsonReadLimits answer_read_limits(std::size_t body_bytes,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  core::JsonReadLimits limits;
  limits.deadline = deadline;
  limits.max_memory = ANSWER_MEMORY_FLOOR + ANSWER_MEMORY_PER_BYTE * body_bytes;
  return limits;
}

// --- Credentials ----------------------------------------------------------------------

std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url) {
  if (api_key.empty()) return {false, "no API key given"};
  try {
    Json answer = get(api_key, api_url, "/api/agent/auth/verify");
    std::string email = core::get_string(answer, "email");
    if (!email.empty()) return {true, "signed in as " + one_line(email)};
    return {true, "API key accepted"};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

Json post_json_unauthenticated(const std::string& url, const Json& body, const PostOptions& options) {
  const std::string& context = options.error_context;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = request_timeout();
  request.connect_timeout = std::min(kConnectTimeout, request.timeout);
  request.max_body_bytes = ANSWER_MAX_BYTES;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = core::dumps_default(body);
  Answer response;
  try {
    response = exchange(request);
  } catch (const TransportError& error) {
    throw from_transport(error, {}, context);
  }
  bool ok = response.status >= 200 && response.status < 300;
  if (!ok && options.raise_on_error) {
    ErrorDetail detail = error_detail(response, {});
    std::string message = "HTTP " + std::to_string(response.status) + context;
    if (!detail.text.empty()) message += ": " + detail.text;
    throw ZivuvEzoError(ApiErrorKind::http, message, response.status, detail.code);
  }
  if (response.body.empty()) return Json::object();
  try {
    return parse_answer(response);
  } catch (const core::JsonLimitError& error) {
    if (error.kind == core::JsonLimitError::Kind::deadline) {
      throw ZivuvEzoError(ApiErrorKind::timeout, "The answer could not be read in time" + context, response.status);
    }
    throw ZivuvEzoError(ApiErrorKind::bad_response, "The answer is too large to read" + context, response.status);
  } catch (const core::JsonError&) {
    throw ZivuvEzoError(ApiErrorKind::bad_response, "Invalid JSON in the answer" + context, response.status);
  }
}

}  // namespace trelbo::protocol
