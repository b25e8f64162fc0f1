// The platform client against hostile settings and remotes: a local platform on
// 127.0.0.1 stands in for the address a hostile URL would really reach, so a key
// that leaks shows up in the requests it recorded.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/http_client.hpp"
#include "services/device_login.hpp"
#include "services/identity_fixture.hpp"
#include "services/shared.hpp"
#include "services/sync_run.hpp"
#include "services/sync_upload.hpp"
#include "support/platform_server.hpp"

namespace trelbo::protocol {
namespace {

using core::Json;
using support::PlatformServer;
namespace fs = std::filesystem;

const std::string kKey = "tk_live_hostile_0123456789";

class HttpClientHostile : public trelbo::testing::IdentityTest {
 protected:
  // Every request the platform saw that carried the key.
  std::vector<support::RecordedRequest> keyed_requests() const {
    std::vector<support::RecordedRequest> keyed;
    for (const auto& request : platform_.requests())
      if (request.header(API_KEY_HEADER)) keyed.push_back(request);
    return keyed;
  }
  std::string port() const { return std::to_string(platform_.port()); }

  PlatformServer platform_;
};

// Addresses that reach the local platform, yet are not https and not this machine
// written plainly: the key must not go there.
std::vector<std::string> refused_urls(const std::string& port) {
  return {"http://127.1:" + port,          // short form of 127.0.0.1
          "http://2130706433:" + port,     // the same address as one number
          "http://0x7f.0.0.1:" + port,     // and in hex
          "http://0177.0.0.1:" + port + "/base"};  // and with the first number in octal
}

TEST_F(HttpClientHostile, EveryKeyedCallRefusesAUrlTheRuleRefuses) {
  platform_.reply("GET", "/**", 200, Json::object());
  platform_.reply("POST", "/**", 200, Json::object());
  struct Call {
    std::string name;
    std::function<void(const std::string& url)> run;
  };
  const std::vector<Call> calls = {
      {"fetch_context", [](const std::string& url) { fetch_context(7, kKey, url); }},
      {"upload_attestations",
       [](const std::string& url) { upload_attestations(kKey, url, 7, Json::array({Json::object()})); }},
      {"resolve_project",
       [](const std::string& url) { resolve_project(kKey, url, "https://example.com/a/b", std::nullopt); }},
      {"fetch_scoped_rules", [](const std::string& url) { fetch_scoped_rules("team", std::nullopt, kKey, url); }},
  };
  for (const std::string& url : refused_urls(port())) {
    EXPECT_FALSE(is_permitted_api_url(url)) << url;
    for (const Call& call : calls) {
      try {
        call.run(url);
        ADD_FAILURE() << call.name << " sent to " << url;
      } catch (const TrelboApiError& error) {
        EXPECT_EQ(error.kind(), ApiErrorKind::invalid_argument) << call.name << " " << url;
        EXPECT_NE(std::string(error.what()).find("Not sending the API key"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos) << error.what();
      }
    }
    auto [ok, detail] = verify_api_key(kKey, url);
    EXPECT_FALSE(ok) << url;
    EXPECT_NE(detail.find("must use https"), std::string::npos) << detail;
  }
  EXPECT_TRUE(keyed_requests().empty());
  // The permitted form of the same address still works.
  EXPECT_NO_THROW(fetch_context(7, kKey, platform_.url()));
  EXPECT_FALSE(keyed_requests().empty());
}

TEST_F(HttpClientHostile, SettingsWithARefusedUrlResolveToNoKeyAndSayWhy) {
  const std::string url = "http://127.1:" + port() + "/ok";
  core::setenv_value("TRELBO_API_KEY", "K-" + kKey);
  core::setenv_value("TRELBO_API_URL", url);
  fs::path root = make_repo("repo", "https://github.com/acme/api.git");
  write_local_config(root, "project_id: 7\n");

  services::ApiContext context = services::resolve_api_context(root);
  EXPECT_EQ(context.api_key, std::nullopt);
  EXPECT_EQ(context.api_url, url);
  EXPECT_NE(stderr_.find("Not sending the API key to 'http://127.1:" + port() + "/ok'"), std::string::npos)
      << stderr_;

  // What the MCP sync tool does with those settings: nothing reaches the platform
  // with the key.
  services::run_sync_tool(Json::object(), root);
  EXPECT_TRUE(keyed_requests().empty());
}

TEST_F(HttpClientHostile, ErrorTextsNeverQuoteUserInformation) {
  struct Case {
    std::string url;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"https://user:pw-secret@platform.example", "pw-secret"},
      {"http://tok-secret@127.0.0.1:" + port(), "tok-secret"},
      {"https://platform.example/?access_token=q-secret", "q-secret"},
      {"http://a:b@evil.example:99999", "a:b"},
  };
  for (const Case& c : cases) {
    try {
      fetch_context(7, kKey, c.url);
      ADD_FAILURE() << "sent to " << c.url;
    } catch (const TrelboApiError& error) {
      EXPECT_EQ(std::string(error.what()).find(c.secret), std::string::npos) << error.what();
    }
    if (std::optional<std::string> refusal = api_url_refusal(c.url)) {
      EXPECT_EQ(refusal->find(c.secret), std::string::npos) << *refusal;
      // Sign-in refuses the same addresses, without quoting the secret either.
      try {
        services::start_device_flow(c.url, "trelbo-test");
        ADD_FAILURE() << "sign-in started at " << c.url;
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).find(c.secret), std::string::npos) << error.what();
      }
    }
  }
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(HttpClientHostile, RemotesReachThePlatformWithoutTheirTokens) {
  platform_.reply("POST", "/api/agent/projects/resolve", 200, Json{{"projectId", 7}, {"title", "api"}});
  struct Case {
    std::string origin;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"persistent-https::https://TOKEN-A@example.com/acme/api.git", "persistent-https::https://example.com/acme/api.git"},
      {"git+https://TOKEN-B@example.com/acme/api.git", "git+https://example.com/acme/api.git"},
      {"https://example.com/acme/api.git?private_token=TOKEN-C", "https://example.com/acme/api.git"},
      {"https://example.com/acme/api.git#TOKEN-D", "https://example.com/acme/api.git"},
      {"https://x:TOKEN-E@example.com/acme/api.git?access_token=TOKEN-F", "https://example.com/acme/api.git"},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path root = make_repo("repo" + std::to_string(n++), c.origin);
    platform_.clear_requests();
    services::resolve_project_id(root, kKey, platform_.url());
    ASSERT_FALSE(platform_.requests().empty()) << c.origin;
    const std::string sent = platform_.last_request().json().value("repositoryRemote", "");
    EXPECT_EQ(sent, c.expected) << c.origin;
    EXPECT_EQ(sent.find("TOKEN"), std::string::npos) << sent;
  }
}

// Answers that cost far more to hold or to read than their size suggests: an
// object of very many keys reads in time linear in them, and a dense answer
// whose value would take many times its size in memory is refused, on every
// way an answer is read (a success, an error's detail, an unauthenticated post).
TEST_F(HttpClientHostile, AnswersAreReadInLinearTimeWithinBoundedMemory) {
  std::string many_keys = "{";
  for (int i = 0; i < 200'000; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many_keys += "\"k7\":\"last\"}";
  std::string dense = "[";
  for (int i = 0; i < 1'000'000; ++i) dense += i ? ",{}" : "{}";
  dense += "]";
  const auto serve = [&](const std::string& method, const std::string& path, int status, const std::string& body) {
    platform_.on(method, path, [status, body](const support::RecordedRequest&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  };

  serve("GET", "/api/agent/projects/1/context", 200, many_keys);
  const Json context = fetch_context(1, kKey, platform_.url());
  ASSERT_EQ(context.size(), 200'000u);
  EXPECT_EQ(context.items().begin().key(), "k0");
  EXPECT_EQ(context["k7"], "last");

  serve("GET", "/api/agent/projects/2/context", 200, dense);
  serve("GET", "/api/agent/projects/3/context", 500, dense);
  serve("POST", "/dense", 200, dense);
  struct Row {
    const char* name;
    std::function<void()> call;
    ApiErrorKind kind;
  };
  const Row rows[] = {
      {"success", [&] { fetch_context(2, kKey, platform_.url()); }, ApiErrorKind::bad_response},
      {"error detail", [&] { fetch_context(3, kKey, platform_.url()); }, ApiErrorKind::http},
      {"unauthenticated post", [&] { post_json_unauthenticated(platform_.url() + "/dense", Json::object()); },
       ApiErrorKind::bad_response},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "the dense answer was held";
    } catch (const TrelboApiError& error) {
      EXPECT_EQ(error.kind(), row.kind) << error.what();
      // The refused body is never quoted back.
      EXPECT_LT(std::string(error.what()).size(), 200u);
    }
  }

  // The same shape at an ordinary size reads as before.
  serve("GET", "/api/agent/projects/4/context", 200, "[{},{},{}]");
  EXPECT_EQ(fetch_context(4, kKey, platform_.url()).size(), 3u);
}

// A list of one-digit numbers under the size cap fills the memory cap with its
// items alone: it is refused while its storage grows, by every call that reads an
// answer, and the refusal never quotes the body.
TEST_F(HttpClientHostile, AnswersWhoseItemsAloneFillTheMemoryCapAreRefused) {
  std::string ones = "[1";
  for (int i = 1; i < 4'000'000; ++i) ones += ",1";
  ones += "]";
  const std::string wrapped = "{\"rules\":" + ones + "}";
  const struct {
    int project;
    const std::string& body;
  } rows[] = {{5, ones}, {6, wrapped}};
  for (const auto& row : rows) {
    const std::string path = "/api/agent/projects/" + std::to_string(row.project) + "/guardrails";
    SCOPED_TRACE(path);
    platform_.on("GET", path, [&body = row.body](const support::RecordedRequest&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    try {
      fetch_guardrails(row.project, kKey, platform_.url());
      ADD_FAILURE() << "the dense answer was held";
    } catch (const TrelboApiError& error) {
      EXPECT_EQ(error.kind(), ApiErrorKind::bad_response);
      EXPECT_EQ(std::string(error.what()), "trelbo sent an answer too large to read on GET " + path);
    }
  }
}

}  // namespace
}  // namespace trelbo::protocol
