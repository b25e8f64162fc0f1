#include "protocol/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

#include "core/env.hpp"
#include "support/platform_server.hpp"
#include "support/test_certificate.hpp"

namespace trelbo::protocol {
namespace {

using core::Json;
using support::PlatformServer;
using support::RecordedRequest;
using support::make_certificate;
using namespace std::chrono_literals;

const std::string kKey = "tk_live_0123456789abcdef";

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), previous_(core::getenv_opt(name)) {
    set(value);
  }
  ~ScopedEnv() { set(previous_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      core::setenv_value(name_, *value);
    } else {
      core::unsetenv_value(name_);
    }
  }
  const char* name_;
  std::optional<std::string> previous_;
};

// A local port that refuses connections: bound, so no other process can take it
// while the test runs, but never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no local port to refuse connections on";
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

std::string closed_url() {
  static RefusingPort port;
  return port.url();
}

template <class Call>
ZivuvEzoError error_of(Call call) {
  try {
    call();
  } catch (const ZivuvEzoError& error) {
    return error;
  }
  ADD_FAILURE() << "the call did not fail";
  return ZivuvEzoError(ApiErrorKind::http, "none");
}

// --- Every call as it goes over the wire ---------------------------------------------

struct WireCase {
  const char* name;
  const char* method;
  const char* path;  // as sent, percent-encoded
  std::function<Json(const std::string& url)> call;
  std::vector<std::pair<std::string, std::string>> query = {};
  Json body = nullptr;  // the JSON body expected, null for none
  Json answer = {{"answer", true}};
  Json expected = nullptr;  // what the call returns; null: the answer itself
  bool authenticated = true;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

std::vector<WireCase> wire_cases() {
  const Json systems = Json::array({{{"id", 3}}});
  const Json rule = {{"ruleType", "check"}, {"name", "No secrets"}, {"description", "d"}, {"status", "active"}};
  const Json delta = {{"domain", "general"}, {"delta", "## Added"}, {"branch_name", "main"}};
  const Json memory = {{"key", "db-choice"}, {"content", "We use SQLite."}, {"metadata", Json::object()}};
  const Json skill = {{"slug", "review"}, {"name", "Review"}, {"description", ""}, {"content", "# Review"}};
  return {
      {"fetch_context", "GET", "/api/agent/projects/42/context",
       [](const std::string& url) { return fetch_context(42, kKey, url); }},
      {"fetch_system_context", "GET", "/api/agent/projects/42/system-context",
       [systems](const std::string& url) { return fetch_system_context(42, kKey, url, systems); }},
      {"fetch_guardrails", "GET", "/api/agent/projects/42/guardrails",
       [](const std::string& url) { return fetch_guardrails(42, kKey, url); }},
      {"fetch_skills", "GET", "/api/agent/projects/42/skills",
       [](const std::string& url) {
         return fetch_skills(42, kKey, url, {.category = "testing", .persona = "reviewer"});
       },
       {{"category", "testing"}, {"persona", "reviewer"}}},
      {"fetch_custom_docs", "GET", "/api/agent/projects/42/custom-docs",
       [](const std::string& url) { return fetch_custom_docs(42, kKey, url); }},
      {"fetch_memories", "GET", "/api/agent/projects/42/memories",
       [](const std::string& url) { return fetch_memories("42", kKey, url); }},
      {"resolve_project", "POST", "/api/agent/projects/resolve",
       [](const std::string& url) {
         return resolve_project(kKey, url, "https://github.com/acme/app", PlatformId(7));
       },
       {}, Json{{"repositoryRemote", "https://github.com/acme/app"}, {"teamId", 7}},
       Json{{"projectId", 42}, {"title", "app"}, {"created", true}}},
      {"upload_attestations", "POST", "/api/agent/projects/42/attestations",
       [](const std::string& url) {
         return upload_attestations(kKey, url, 42, Json::array({{{"commit", "abc"}, {"synced", false}}}),
                                    HttpHeaders{{"X-Agent-Session-Id", "sess-1"}});
       },
       {}, Json{{"attestations", Json::array({{{"commit", "abc"}, {"synced", false}}})}},
       Json{{"inserted", 1}}, nullptr, true, {{"X-Agent-Session-Id", "sess-1"}}},
      {"fetch_attestation_stats", "GET", "/api/agent/projects/42/attestations/stats",
       [](const std::string& url) { return fetch_attestation_stats(kKey, url, 42, 7); },
       {{"days", "7"}}},
      {"fetch_specs_list", "GET", "/api/agent/projects/42/specs",
       [](const std::string& url) { return fetch_specs_list(kKey, url, 42); }},
      {"fetch_spec_content", "GET", "/api/agent/projects/42/specs/auth",
       [](const std::string& url) { return fetch_spec_content(kKey, url, 42, "auth"); }},
      {"create_project", "POST", "/api/agent/projects",
       [](const std::string& url) {
         return create_project(kKey, url, "App", "The app", "git@github.com:acme/app.git");
       },
       {}, Json{{"title", "App"}, {"description", "The app"}, {"repositoryRemote", "git@github.com:acme/app.git"}}},
      {"list_projects", "GET", "/api/agent/projects",
       [](const std::string& url) { return list_projects(kKey, url).value_or(Json("absent")); },
       {}, nullptr, Json::array({{{"id", 1}, {"title", "A"}}})},
      {"get_project_metadata", "GET", "/api/agent/projects/42/metadata",
       [](const std::string& url) { return get_project_metadata(kKey, url, 42).value_or(Json("absent")); }},
      {"create_rule", "POST", "/api/agent/projects/42/rules",
       [rule](const std::string& url) { return create_rule(42, kKey, url, rule); }, {}, rule},
      {"get_findings", "GET", "/api/agent/projects/42/findings",
       [](const std::string& url) {
         return get_findings(42, kKey, url,
                             {.severity = "error", .category = "drift", .feature_slug = "auth",
                              .source = "rule-evaluator", .since = "30d", .limit = 50});
       },
       {{"severity", "error"}, {"category", "drift"}, {"featureSlug", "auth"},
        {"source", "rule-evaluator"}, {"since", "30d"}, {"limit", "50"}}},
      {"upload_change_spec_deltas", "POST", "/api/agent/projects/42/change-specs/add-auth/deltas",
       [delta](const std::string& url) { return upload_change_spec_deltas(kKey, url, 42, "add-auth", delta); },
       {}, delta, Json{{"status", "active"}}},
      {"fetch_change_specs", "GET", "/api/agent/projects/42/change-specs",
       [](const std::string& url) { return fetch_change_specs(kKey, url, 42, "all"); },
       {{"status", "all"}}, nullptr, Json::array({{{"feature_slug", "add-auth"}, {"status", "archived"}}})},
      {"fetch_scoped_rules", "GET", "/api/agent/context/team/rules",
       [](const std::string& url) {
         return fetch_scoped_rules("team", std::nullopt, kKey, url, {.rule_type = "check"});
       },
       {{"ruleType", "check"}}},
      {"write_scoped_rule", "POST", "/api/agent/context/project/rules",
       [rule](const std::string& url) { return write_scoped_rule("project", PlatformId(42), kKey, url, rule); },
       {{"scopeId", "42"}}, rule},
      {"fetch_scoped_memories_with_facets", "GET", "/api/agent/context/project/memories",
       [](const std::string& url) {
         return fetch_scoped_memories_with_facets(
             "project", PlatformId(42), kKey, url,
             {.category = "project", .source_agent = "claude-code", .tag = "db", .key = "db-choice",
              .search = "sqlite", .resolved = false, .status = "active"});
       },
       {{"scopeId", "42"}, {"category", "project"}, {"sourceAgent", "claude-code"}, {"tag", "db"},
        {"key", "db-choice"}, {"search", "sqlite"}, {"resolved", "false"}, {"status", "active"}}},
      {"upload_scoped_memory", "POST", "/api/agent/context/team/memories",
       [memory](const std::string& url) { return upload_scoped_memory("team", PlatformId(5), kKey, url, memory); },
       {{"scopeId", "5"}}, memory},
      {"set_scoped_memory_archived", "PATCH", "/api/agent/context/system/memories/old-fact",
       [](const std::string& url) {
         return set_scoped_memory_archived("system", PlatformId(9), "old-fact", true, kKey, url);
       },
       {{"scopeId", "9"}}, Json{{"status", "archived"}}},
      {"fetch_scoped_skills", "GET", "/api/agent/context/team/skills",
       [](const std::string& url) {
         return fetch_scoped_skills("team", PlatformId(5), kKey, url, {.persona = "dev"});
       },
       {{"scopeId", "5"}, {"persona", "dev"}}},
      {"write_scoped_skill", "POST", "/api/agent/context/project/skills",
       [skill](const std::string& url) { return write_scoped_skill("project", PlatformId(42), kKey, url, skill); },
       {{"scopeId", "42"}}, skill},
      {"get_changes", "GET", "/api/agent/projects/42/changes",
       [](const std::string& url) {
         return get_changes(42, kKey, url,
                            {.since = "2024-05-01T00:00:00+00:00",
                             .primitive_type = std::vector<std::string>{"element", "capability"},
                             .source = std::vector<std::string>{"commit"},
                             .limit = 50,
                             .include_findings = true,
                             .include_attestations = false,
                             .category = std::vector<std::string>{"rules"},
                             .severity = "error"});
       },
       {{"since", "2024-05-01T00:00:00+00:00"}, {"primitiveType", "element"},
        {"primitiveType", "capability"}, {"source", "commit"}, {"limit", "50"},
        {"includeFindings", "true"}, {"includeAttestations", "false"}, {"category", "rules"},
        {"severity", "error"}}},
      {"get_system_changes", "GET", "/api/agent/systems/auto/changes",
       [](const std::string& url) {
         return get_system_changes("auto", kKey, url,
                                   {.since = "2024-05-01T00:00:00+00:00",
                                    .primitive_type = std::vector<std::string>{"surface_entry"},
                                    .limit = 20,
                                    .include_surface = true,
                                    .project_id = PlatformId(42)});
       },
       {{"since", "2024-05-01T00:00:00+00:00"}, {"primitiveType", "surface_entry"}, {"limit", "20"},
        {"includeSurface", "true"}, {"projectId", "42"}}},
      {"verify_api_key", "GET", "/api/agent/auth/verify",
       [](const std::string& url) {
         auto [ok, detail] = verify_api_key(kKey, url);
         return Json::array({ok, detail});
       },
       {}, nullptr, Json{{"email", "dev@example.com"}}, Json::array({true, "signed in as dev@example.com"})},
      {"post_json_unauthenticated", "POST", "/api/auth/device/init",
       [](const std::string& url) {
         return post_json_unauthenticated(url + "/api/auth/device/init", {{"client_name", "trelbo-cli/0.1.0"}},
                                          {.error_context = " starting device flow"});
       },
       {}, Json{{"client_name", "trelbo-cli/0.1.0"}}, Json{{"device_code", "d"}, {"user_code", "U"}}, nullptr,
       false},
  };
}

TEST(HttpClientWire, EveryCallSendsItsRequestAndAnswersThePlatformsReply) {
  PlatformServer platform;
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    platform.clear_requests();
    platform.reply(c.method, c.path, 200, c.answer);

    Json result = c.call(platform.url());

    EXPECT_EQ(result, c.expected.is_null() ? c.answer : c.expected);
    ASSERT_EQ(platform.request_count(), 1u);
    RecordedRequest request = platform.last_request();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.header("x-api-key"), c.authenticated ? std::optional(kKey) : std::nullopt);
    EXPECT_FALSE(request.header("authorization"));
    if (c.body.is_null()) {
      EXPECT_EQ(request.body, "");
    } else {
      EXPECT_EQ(request.json(), c.body);
      EXPECT_EQ(request.header("content-type"), "application/json");
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(request.header(name), value);
  }
}

TEST(HttpClientWire, BodiesAreSentInPythonsDefaultJsonForm) {
  PlatformServer platform;
  platform.reply("POST", "/api/agent/projects/42/rules", 200, Json::object());
  create_rule(42, kKey, platform.url(), {{"name", "Caf\u00e9"}, {"applies_at", Json::array({"pre_commit"})}});
  EXPECT_EQ(platform.last_request().body, R"({"name": "Caf\u00e9", "applies_at": ["pre_commit"]})");
}

TEST(HttpClientWire, SystemContextNeedsSystems) {
  PlatformServer platform;
  EXPECT_TRUE(fetch_system_context(42, kKey, platform.url(), nullptr).is_null());
  EXPECT_TRUE(fetch_system_context(42, kKey, platform.url(), Json::array()).is_null());
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST(HttpClientWire, ApiUrlWithTrailingSlashesOrAPathPrefix) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/context", 200, Json::object());
  platform.reply("GET", "/prefix/api/agent/projects/42/context", 200, Json::object());
  fetch_context(42, kKey, platform.url() + "///");
  EXPECT_EQ(platform.last_request().path, "/api/agent/projects/42/context");
  fetch_context(42, kKey, platform.url() + "/prefix/");
  EXPECT_EQ(platform.last_request().path, "/prefix/api/agent/projects/42/context");
}

TEST(HttpClientWire, AnEmptyKeySendsNoCredential) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/context/team/rules", 200, {{"rules", Json::array()}});
  fetch_scoped_rules("team", std::nullopt, "", platform.url());
  EXPECT_FALSE(platform.last_request().header("x-api-key"));
}

TEST(HttpClientWire, ChunkedAnswersAreAssembled) {
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [](const RecordedRequest&, httplib::Response& response) {
    auto chunks = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{R"({"systems": [)", R"({"id": 1}, )", R"({"id": 2}]})"});
    response.set_chunked_content_provider("application/json", [chunks](size_t offset, httplib::DataSink& sink) {
      for (const auto& chunk : *chunks) sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  Json context = fetch_context(42, kKey, platform.url());
  EXPECT_EQ(context, Json::parse(R"({"systems": [{"id": 1}, {"id": 2}]})"));
}

// --- Conditional fetches ---------------------------------------------------------------

void reply_with_etag(PlatformServer& platform, const std::string& path, const Json& body,
                     const std::string& etag) {
  platform.on("GET", path, [text = body.dump(), etag](const RecordedRequest&, httplib::Response& response) {
    response.set_header("ETag", etag);
    response.set_content(text, "application/json");
  });
}

TEST(HttpClientConditional, DeclarativeStateSendsStoredEtagsAndRecordsEveryStatus) {
  PlatformServer platform;
  const std::string base = "/api/agent/projects/42/declarative/";
  reply_with_etag(platform, base + "trelbostate", {{"content", "architecture: {}\n"}}, "\"s2\"");
  platform.reply("GET", base + "trelbomap", 304, Json::object());
  platform.reply("GET", base + "trelborules", 500, {{"error", "database down"}});
  platform.reply("GET", base + "trelbodiagram", 404, {{"error", "no diagram yet"}});

  auto state = fetch_declarative_state_detailed(42, kKey, platform.url(),
                                                {{"trelbostate", "\"s1\""}, {"trelbomap", "\"m1\""}});

  EXPECT_EQ(state.documents, Json({{"trelbostate", "architecture: {}\n"}}));
  EXPECT_EQ(state.etags, Json({{"trelbostate", "\"s2\""}, {"trelbomap", "\"m1\""}}));
  EXPECT_EQ(state.statuses,
            Json({{"trelbostate", 200}, {"trelbomap", 304}, {"trelborules", 500}, {"trelbodiagram", 404}}));
  std::map<std::string, std::optional<std::string>> sent;
  for (const auto& request : platform.requests()) sent[request.path] = request.header("if-none-match");
  EXPECT_EQ(sent[base + "trelbostate"], "\"s1\"");
  EXPECT_EQ(sent[base + "trelbomap"], "\"m1\"");
  EXPECT_EQ(sent[base + "trelborules"], std::nullopt);
  EXPECT_EQ(sent[base + "trelbodiagram"], std::nullopt);
  EXPECT_EQ(platform.request_count(), 4u);
}

TEST(HttpClientConditional, HydrateFetchesOnlyTheNamedDocument) {
  PlatformServer platform;
  const std::string base = "/api/agent/projects/42/declarative/";
  platform.reply("GET", base + "trelbodiagram", 404, Json::object());
  reply_with_etag(platform, base + "trelbostate", {{"content", "a: 1\n"}}, "\"s9\"");

  auto missing = fetch_declarative_state(42, kKey, platform.url(), {"trelbodiagram"});
  EXPECT_EQ(missing.documents, Json({{"trelbodiagram", nullptr}}));
  EXPECT_EQ(platform.request_count(), 1u);

  auto state = fetch_declarative_state(42, kKey, platform.url(), {"trelbostate"});
  EXPECT_EQ(state.documents, Json({{"trelbostate", "a: 1\n"}}));
  EXPECT_EQ(state.validators, Json({{"trelbostate", "\"s9\""}}));
}

TEST(HttpClientConditional, HydrateFailsOnAnErrorStatus) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/declarative/trelbostate", 500, Json::object());
  auto error = error_of([&] { fetch_declarative_state(42, kKey, platform.url(), {"trelbostate"}); });
  EXPECT_EQ(error.kind(), ApiErrorKind::http);
  EXPECT_EQ(error.status(), 500);
}

TEST(HttpClientConditional, DeclarativeStateFailsWhenThePlatformIsUnreachable) {
  auto error = error_of([] { fetch_declarative_state_detailed(42, kKey, closed_url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::network);
}

TEST(HttpClientConditional, SpecsBatchIsConditionalOnItsEtag) {
  PlatformServer platform;
  const Json specs = {{"specs", Json::array({{{"domain", "auth"}, {"content", "# Auth"}}})},
                      {"canonical_docs", Json::array()}};
  platform.on("GET", "/api/agent/projects/42/specs-batch",
              [text = specs.dump()](const RecordedRequest& request, httplib::Response& response) {
                if (request.header("if-none-match") == "\"v1\"") {
                  response.status = 304;
                  return;
                }
                response.set_header("ETag", "\"v2\"");
                response.set_content(text, "application/json");
              });

  EXPECT_EQ(fetch_all_specs(kKey, platform.url(), 42, "\"v1\""), std::nullopt);

  auto batch = fetch_all_specs(kKey, platform.url(), 42);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->response, specs);
  EXPECT_EQ(batch->etag, "\"v2\"");
  EXPECT_FALSE(platform.last_request().header("if-none-match"));
}

// --- Failures ---------------------------------------------------------------------------

TEST(HttpClientFailure, ErrorStatusesBecomeNamedKinds) {
  struct Case {
    int status;
    std::string body;
    ApiErrorKind kind;
    std::string code;
    std::string message_has;
  };
  const std::vector<Case> cases = {
      {401, "", ApiErrorKind::refused, CODE_KEY_REJECTED, "rejected the API key"},
      {401, R"({"error": "API key revoked"})", ApiErrorKind::refused, CODE_KEY_REJECTED, "API key revoked"},
      {403, R"({"code": "ambiguous_team", "error": "You belong to several teams: 3, 8"})",
       ApiErrorKind::refused, CODE_AMBIGUOUS_TEAM, "You belong to several teams: 3, 8"},
      {402, R"({"code": "account_inactive", "message": "Account inactive"})", ApiErrorKind::refused,
       CODE_ACCOUNT_INACTIVE, "Account inactive"},
      {404, R"({"error": "Project not found"})", ApiErrorKind::http, "", "404"},
      {500, "<html><body>Internal error</body></html>", ApiErrorKind::http, "", "500"},
      {502, "upstream down", ApiErrorKind::http, "", "upstream down"},
  };
  PlatformServer platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    platform.on("POST", "/api/agent/projects/resolve", [c](const RecordedRequest&, httplib::Response& response) {
      response.status = c.status;
      response.set_content(c.body, "application/json");
    });
    auto error = error_of([&] { resolve_project(kKey, platform.url(), "https://github.com/a/b", std::nullopt); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_NE(std::string(error.what()).find(c.message_has), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("<html>"), std::string::npos);
    EXPECT_EQ(error.refused(), c.kind == ApiErrorKind::refused);
  }
}

TEST(HttpClientFailure, ARefusalCarriesThePlatformsTextAlone) {
  PlatformServer platform;
  platform.reply("POST", "/api/agent/projects/resolve", 409,
                 {{"code", "repo_conflict"}, {"error", "This repository already has a project."}});
  auto error = error_of([&] { resolve_project(kKey, platform.url(), "https://github.com/a/b", std::nullopt); });
  EXPECT_EQ(std::string(error.what()), "This repository already has a project.");
  EXPECT_EQ(error.code(), CODE_REPO_CONFLICT);
  EXPECT_EQ(error.kind_name(), "ZivuvEzoError");
}

TEST(HttpClientFailure, KeyRejectionCarriesTheSignInHint) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/context", 401, Json::object());
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.hint(), "Run `trelbo auth login`.");
}

TEST(HttpClientFailure, RefusedConnectionIsANetworkError) {
  auto error = error_of([] { fetch_context(42, kKey, closed_url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::network);
  EXPECT_EQ(error.kind_name(), "ConnectionError");
  EXPECT_EQ(error.status(), 0);
}

TEST(HttpClientFailure, ASlowAnswerPastTheTimeOutIsATimeout) {
  ScopedEnv timeout(HTTP_TIMEOUT_ENV, "0.2");
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [&platform](const RecordedRequest&, httplib::Response& response) {
    platform.wait_unless_stopping(10s);
    response.set_content("{}", "application/json");
  });
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::timeout);
  EXPECT_EQ(error.kind_name(), "Timeout");
}

TEST(HttpClientFailure, MalformedJsonIsABadResponse) {
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [](const RecordedRequest&, httplib::Response& response) {
    response.set_content("{\"systems\": [", "application/json");
  });
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::bad_response);
  EXPECT_EQ(error.status(), 200);
}

// An answer past the cap is refused while it arrives, whether it names its length
// or comes in chunks; an answer without end ends the reading at the cap too (the
// platform's writes fail once the client has hung up).
TEST(HttpClientFailure, AnAnswerPastTheCapIsRefusedWhileItArrives) {
  constexpr std::size_t kCapBytes = std::size_t{32} << 20;
  constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    bool chunked;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"60 MB in chunks", true, 60'000'000}, Case{"60 MB with its length", false, 60'000'000},
                        Case{"chunks without end", true, kEndless}}) {
    SCOPED_TRACE(c.name);
    PlatformServer platform;
    platform.on("GET", "/api/agent/projects/42/context", [c](const RecordedRequest&, httplib::Response& response) {
      // "{", spaces, "}": a document that would parse, had it been read.
      auto send = [bytes = c.bytes](std::size_t offset, httplib::DataSink& sink) {
        const std::string piece(std::size_t{1} << 16, ' ');
        if (offset == 0 && !sink.write("{", 1)) return false;
        for (std::size_t at = std::max<std::size_t>(offset, 1); at < bytes - 1; at += piece.size())
          if (!sink.write(piece.data(), std::min(piece.size(), bytes - 1 - at))) return false;
        sink.write("}", 1);
        if (sink.done) sink.done();
        return true;
      };
      if (c.chunked) {
        response.set_chunked_content_provider("application/json", send);
      } else {
        response.set_content("{" + std::string(c.bytes - 2, ' ') + "}", "application/json");
      }
    });
    auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
    EXPECT_EQ(error.kind(), ApiErrorKind::bad_response);
    EXPECT_NE(std::string(error.what()).find("larger than " + std::to_string(kCapBytes) + " bytes"), std::string::npos)
        << error.what();
  }
}

TEST(HttpClientFailure, ErrorTextsNeverCarryTheKey) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/context", 500, {{"error", "bad key " + kKey + " for project"}});
  platform.reply("POST", "/api/agent/projects/resolve", 403, {{"code", "not_a_member"}, {"error", "key " + kKey}});
  std::vector<ZivuvEzoError> errors = {
      error_of([&] { fetch_context(42, kKey, platform.url()); }),
      error_of([&] { resolve_project(kKey, platform.url(), "r", std::nullopt); }),
      error_of([&] { fetch_context(42, kKey, closed_url()); }),
  };
  for (const auto& error : errors) {
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos) << error.what();
  }
  EXPECT_EQ(verify_api_key(kKey, closed_url()).second.find(kKey), std::string::npos);
}

TEST(HttpClientFailure, SystemAmbiguityCarriesTheCandidates) {
  PlatformServer platform;
  const Json candidates = Json::array({{{"id", 1}, {"name", "Payments"}, {"description", "Billing"}},
                                       {{"id", 2}, {"name", "Core"}}});
  platform.reply("GET", "/api/agent/systems/auto/changes", 409,
                 {{"error", "Project 42 belongs to several systems."}, {"candidate_systems", candidates}});
  try {
    get_system_changes("auto", kKey, platform.url(), {.project_id = PlatformId(42)});
    ADD_FAILURE() << "no ambiguity error";
  } catch (const SystemAmbiguityError& error) {
    EXPECT_EQ(error.candidate_systems(), candidates);
    EXPECT_EQ(std::string(error.what()), "Project 42 belongs to several systems.");
    EXPECT_EQ(error.kind(), ApiErrorKind::system_ambiguous);
  }
  platform.reply("GET", "/api/agent/systems/7/changes", 409, {{"error", "conflict"}});
  auto error = error_of([&] { get_system_changes(7, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::http);
}

TEST(HttpClientFailure, ListingsAnswerNothingWhenTheyFail) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects", 500, Json::object());
  platform.reply("GET", "/api/agent/projects/42/metadata", 401, Json::object());
  EXPECT_EQ(list_projects(kKey, platform.url()), std::nullopt);
  EXPECT_EQ(get_project_metadata(kKey, platform.url(), 42), std::nullopt);
  EXPECT_EQ(list_projects(kKey, closed_url()), std::nullopt);
  EXPECT_EQ(list_projects(kKey, "not a url"), std::nullopt);

  platform.reply("GET", "/api/agent/projects", 200, {{"projects", Json::array({{{"id", 3}}})}});
  EXPECT_EQ(list_projects(kKey, platform.url()), Json::array({{{"id", 3}}}));
}

TEST(HttpClientFailure, UnusableArgumentsSendNothing) {
  PlatformServer platform;
  const std::string url = platform.url();
  std::vector<std::function<void()>> calls = {
      [&] { fetch_context(42, kKey, "ftp://example.com"); },
      [&] { fetch_context(42, kKey, ""); },
      [&] { fetch_context(42, kKey, url + "?x=1"); },
      [&] { fetch_context(PlatformId(), kKey, url); },
      [&] { fetch_context(Json(nullptr), kKey, url); },
      [&] { fetch_spec_content(kKey, url, 42, ".."); },
      [&] { fetch_spec_content(kKey, url, 42, "."); },
      [&] { upload_change_spec_deltas(kKey, url, 42, "", Json::object()); },
      [&] { fetch_scoped_rules("personal", std::nullopt, kKey, url); },
      [&] { set_scoped_memory_archived("project", PlatformId(42), "..", true, kKey, url); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    auto error = error_of(calls[i]);
    EXPECT_EQ(error.kind(), ApiErrorKind::invalid_argument);
  }
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST(HttpClientFailure, VerifyApiKeyNeverThrows) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/auth/verify", 401, {{"error", "Invalid API key"}});
  EXPECT_EQ(verify_api_key(kKey, platform.url()), std::make_pair(false, std::string("Invalid API key")));
  EXPECT_FALSE(verify_api_key("", platform.url()).first);
  EXPECT_FALSE(verify_api_key(kKey, closed_url()).first);
  platform.reply("GET", "/api/agent/auth/verify", 200, Json::object());
  EXPECT_EQ(verify_api_key(kKey, platform.url()), std::make_pair(true, std::string("API key accepted")));
}

TEST(HttpClientFailure, UnauthenticatedPostCanHandBackErrorBodies) {
  PlatformServer platform;
  platform.reply("POST", "/api/auth/device/token", 400, {{"error", "authorization_pending"}});
  const std::string url = platform.url() + "/api/auth/device/token";

  Json pending = post_json_unauthenticated(url, {{"device_code", "d"}},
                                           {.error_context = " polling device-flow token", .raise_on_error = false});
  EXPECT_EQ(pending, Json({{"error", "authorization_pending"}}));

  auto refused = error_of([&] {
    post_json_unauthenticated(url, {{"device_code", "d"}}, {.error_context = " polling device-flow token"});
  });
  EXPECT_EQ(refused.status(), 400);
  EXPECT_NE(std::string(refused.what()).find(" polling device-flow token"), std::string::npos);

  auto offline = error_of([&] {
    post_json_unauthenticated(closed_url() + "/api/auth/device/init", {{"client_name", "c"}},
                              {.error_context = " starting device flow"});
  });
  EXPECT_EQ(offline.kind(), ApiErrorKind::network);
  EXPECT_NE(std::string(offline.what()).find(" starting device flow: "), std::string::npos);
}

// --- The network time budget ---------------------------------------------------------

TEST(HttpClientBudget, ASpentBudgetFailsFastWithoutContactingThePlatform) {
  PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/context", 200, Json::object());
  {
    auto budget = network_budget(0.0);
    auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
    EXPECT_EQ(error.kind(), ApiErrorKind::timeout);
    EXPECT_NE(std::string(error.what()).find("budget"), std::string::npos);
    EXPECT_EQ(list_projects(kKey, platform.url()), std::nullopt);
  }
  EXPECT_EQ(platform.request_count(), 0u);
  EXPECT_NO_THROW(fetch_context(42, kKey, platform.url()));
}

TEST(HttpClientBudget, TheBudgetClipsASlowRequest) {
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [&platform](const RecordedRequest&, httplib::Response& response) {
    platform.wait_unless_stopping(10s);
    response.set_content("{}", "application/json");
  });
  auto budget = network_budget(0.3);
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::timeout);
  EXPECT_NE(std::string(error.what()).find("budget"), std::string::npos) << error.what();
}

TEST(HttpClientBudget, ScopesNestWithoutExtendingTheOuterOne) {
  EXPECT_EQ(NetworkBudget::remaining(), std::nullopt);
  {
    auto outer = network_budget(60.0);
    {
      auto inner = network_budget(3600.0);
      EXPECT_LE(*NetworkBudget::remaining(), std::chrono::seconds(60));
    }
    {
      auto spent = network_budget(0.0);
      EXPECT_LE(*NetworkBudget::remaining(), std::chrono::seconds(0));
    }
    EXPECT_GT(*NetworkBudget::remaining(), std::chrono::seconds(0));
  }
  EXPECT_EQ(NetworkBudget::remaining(), std::nullopt);
}

// --- Redirects ------------------------------------------------------------------------

TEST(HttpClientRedirect, RedirectsInsideTheOriginAreFollowed) {
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [](const RecordedRequest&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/api/v2/projects/42/context");
  });
  platform.reply("GET", "/api/v2/projects/42/context", 200, {{"moved", true}});
  platform.on("POST", "/api/agent/projects/42/rules", [](const RecordedRequest&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", "rules-v2");
  });
  platform.reply("POST", "/api/agent/projects/42/rules-v2", 200, {{"created", true}});

  EXPECT_EQ(fetch_context(42, kKey, platform.url()), Json({{"moved", true}}));
  EXPECT_EQ(platform.last_request().header("x-api-key"), kKey);

  EXPECT_EQ(create_rule(42, kKey, platform.url(), {{"name", "n"}}), Json({{"created", true}}));
  EXPECT_EQ(platform.last_request().json(), Json({{"name", "n"}}));
}

TEST(HttpClientRedirect, TheKeyNeverFollowsARedirectToAnotherOrigin) {
  PlatformServer elsewhere;
  PlatformServer platform;
  elsewhere.reply("GET", "/**", 200, Json::object());
  platform.on("GET", "/api/agent/projects/42/context",
              [target = elsewhere.url() + "/collect"](const RecordedRequest&, httplib::Response& response) {
                response.status = 301;
                response.set_header("Location", target);
              });
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
}

TEST(HttpClientRedirect, RedirectLoopsEnd) {
  PlatformServer platform;
  platform.on("GET", "/api/agent/projects/42/context", [](const RecordedRequest&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/api/agent/projects/42/context");
  });
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::http);
  EXPECT_LE(platform.request_count(), 4u);
}

// --- Encoding of identifiers ----------------------------------------------------------

TEST(HttpClientEncoding, HostileIdentifiersStayInsideTheirPathSegment) {
  struct Case {
    std::string id;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"../x", "..%2Fx"}, {"a b", "a%20b"}, {"?#", "%3F%23"}, {"a/../../admin", "a%2F..%2F..%2Fadmin"},
      {"100%", "100%25"}, {"caf\u00e9", "caf%C3%A9"}, {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
  };
  PlatformServer platform;
  platform.reply("GET", "/**", 200, Json::object());
  platform.reply("POST", "/**", 200, Json::object());
  platform.reply("PATCH", "/**", 200, Json::object());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fetch_context(c.id, kKey, platform.url());
    EXPECT_EQ(platform.last_request().path, "/api/agent/projects/" + c.encoded + "/context");
    fetch_spec_content(kKey, platform.url(), 42, c.id);
    EXPECT_EQ(platform.last_request().path, "/api/agent/projects/42/specs/" + c.encoded);
    upload_change_spec_deltas(kKey, platform.url(), 42, c.id, Json::object());
    EXPECT_EQ(platform.last_request().path, "/api/agent/projects/42/change-specs/" + c.encoded + "/deltas");
    set_scoped_memory_archived("team", std::nullopt, c.id, false, kKey, platform.url());
    EXPECT_EQ(platform.last_request().path, "/api/agent/context/team/memories/" + c.encoded);
    get_system_changes(c.id, kKey, platform.url());
    EXPECT_EQ(platform.last_request().path, "/api/agent/systems/" + c.encoded + "/changes");
  }
}

TEST(HttpClientEncoding, HostileQueryValuesArriveIntact) {
  PlatformServer platform;
  platform.reply("GET", "/**", 200, Json::object());
  const std::string search = "a&b=c d#e+f%2F/?";
  fetch_scoped_memories_with_facets("team", PlatformId("t&1"), kKey, platform.url(),
                                    {.key = "k=v", .search = search});
  RecordedRequest request = platform.last_request();
  EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{
                               {"scopeId", "t&1"}, {"key", "k=v"}, {"search", search}}));
  EXPECT_EQ(request.path, "/api/agent/context/team/memories");
}

TEST(HttpClientEncoding, SessionHeaderMustBeOneCleanLine) {
  PlatformServer platform;
  platform.reply("POST", "/api/agent/projects/42/attestations", 200, {{"inserted", 1}});
  upload_attestations(kKey, platform.url(), 42, Json::array(),
                      HttpHeaders{{SESSION_HEADER, "abc\r\nX-Evil: 1"}, {"x-api-key", "someone-else"}});
  RecordedRequest request = platform.last_request();
  EXPECT_FALSE(request.header(SESSION_HEADER));
  EXPECT_FALSE(request.header("X-Evil"));
  EXPECT_EQ(request.header("x-api-key"), kKey);

  upload_attestations(kKey, platform.url(), 42, Json::array(), HttpHeaders{{SESSION_HEADER, "7f3c-11"}});
  EXPECT_EQ(platform.last_request().header(SESSION_HEADER), "7f3c-11");
}

TEST(HttpClientEncoding, PlatformIdsKeepTheirDigits) {
  EXPECT_EQ(PlatformId(42).text(), "42");
  EXPECT_EQ(PlatformId(Json(42)).text(), "42");
  EXPECT_EQ(PlatformId(Json(42.0)).text(), "42");
  EXPECT_EQ(PlatformId(Json("p-7")).text(), "p-7");
  EXPECT_TRUE(PlatformId(Json(nullptr)).empty());
  EXPECT_TRUE(PlatformId(Json(4.5)).empty());
  EXPECT_EQ(PlatformId("007").to_json(), Json(7));
  EXPECT_EQ(PlatformId("t-1").to_json(), Json("t-1"));
}

// --- Transport pieces -----------------------------------------------------------------

TEST(HttpTransport, ParsesAbsoluteUrls) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> parts;  // scheme, host, port, target
  };
  const std::vector<Case> cases = {
      {"https://App.Trelbo.DEV/api?x=1", std::vector<std::string>{"https", "app.trelbo.dev", "443", "/api?x=1"}},
      {"http://127.0.0.1:8080", std::vector<std::string>{"http", "127.0.0.1", "8080", "/"}},
      {"HTTP://[::1]:9/x#frag", std::vector<std::string>{"http", "::1", "9", "/x"}},
      {"http://host?x=1", std::vector<std::string>{"http", "host", "80", "/?x=1"}},
      {"ftp://host/", std::nullopt},
      {"http://", std::nullopt},
      {"http://user:secret@host/", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://ho st/", std::nullopt},
      {"http://host/a\r\nb", std::nullopt},
      {"app.trelbo.dev", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    if (!c.parts) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ((std::vector<std::string>{url->scheme, url->host, url->port, url->target}), *c.parts);
  }
}

TEST(HttpTransport, PercentEncodesAllButTheUnreservedCharacters) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/?#&=%+\u00fc"), "a%20b%2F%3F%23%26%3D%25%2B%C3%BC");
  EXPECT_EQ(percent_encode(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(HttpTransport, RefusesHeadersThatWouldSplitTheRequest) {
  HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  request.headers = {{"X-Test", "a\nb"}};
  try {
    send_request(request);
    ADD_FAILURE() << "sent";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportErrorKind::invalid_request);
  }
}

// --- TLS --------------------------------------------------------------------------------

class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelbo-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(HttpClientTls, CertificatesAreVerifiedAgainstTheTrustStore) {
  auto files = make_certificate(dir_, "IP:127.0.0.1,DNS:localhost");
  PlatformServer platform(PlatformServer::Tls{files.cert_file, files.key_file});
  platform.reply("GET", "/api/agent/projects/42/context", 200, {{"secure", true}});

  {
    ScopedEnv trust(CA_BUNDLE_ENV, std::nullopt);
    auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
    EXPECT_EQ(error.kind(), ApiErrorKind::network);
    EXPECT_NE(std::string(error.what()).find("TLS"), std::string::npos) << error.what();
  }
  EXPECT_EQ(platform.request_count(), 0u);

  ScopedEnv trust(CA_BUNDLE_ENV, files.cert_file);
  EXPECT_EQ(fetch_context(42, kKey, platform.url()), Json({{"secure", true}}));
  EXPECT_EQ(platform.last_request().header("x-api-key"), kKey);
}

TEST_F(HttpClientTls, TheCertificateMustNameTheHost) {
  auto files = make_certificate(dir_, "DNS:elsewhere.example");
  PlatformServer platform(PlatformServer::Tls{files.cert_file, files.key_file});
  platform.reply("GET", "/api/agent/projects/42/context", 200, Json::object());
  ScopedEnv trust(CA_BUNDLE_ENV, files.cert_file);
  auto error = error_of([&] { fetch_context(42, kKey, platform.url()); });
  EXPECT_EQ(error.kind(), ApiErrorKind::network);
  EXPECT_EQ(platform.request_count(), 0u);
}

}  // namespace
}  // namespace trelbo::protocol
