#include "services/session_setting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/http_client.hpp"
#include "services/identity_fixture.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;

class SessionSettingTest : public trelbo::testing::IdentityTest {};

TEST(SessionSettingUrl, PermittedApiUrls) {
  struct Case {
    std::string url;
    bool permitted;
  };
  for (const auto& c : std::vector<Case>{
           {"https://app.trelbo.dev", true},
           {"https://platform.example:8443/base", true},
           {"HTTPS://Platform.Example", true},
           {"http://127.0.0.1:8080", true},
           {"http://localhost:3000/", true},
           {"http://[::1]:9000", true},
           {"http://127.1.2.3", true},
           {"http://platform.example", false},
           {"http://127.0.0.1.evil.example", false},
           {"http://localhost.evil.example", false},
           {"https://user:pw@platform.example", false},
           {"ftp://platform.example", false},
           {"platform.example", false},
           {"https://", false},
           {"https:///path", false},
           {"", false},
       }) {
    EXPECT_EQ(is_permitted_api_url(c.url), c.permitted) << c.url;
  }
}

TEST_F(SessionSettingTest, Modes) {
  fs::path root = make_repo("repo", "git@github.com:Acme/API.git");
  write_user_config("api_key: sk-user\napi_url: https://platform.example\n");

  SessionSetting resolvable = resolve_session({.repo_root = root});
  EXPECT_EQ(resolvable.mode, "resolvable");
  EXPECT_TRUE(resolvable.resolvable());
  EXPECT_TRUE(resolvable.in_repo());
  EXPECT_FALSE(resolvable.linked());
  EXPECT_EQ(resolvable.repo_key, "github.com/acme/api");
  EXPECT_EQ(resolvable.api_key, "sk-user");
  EXPECT_EQ(resolvable.api_url, "https://platform.example");

  write_local_config(root, "project_id: \"p-7\"\n");
  SessionSetting connected = resolve_session({.repo_root = root});
  EXPECT_EQ(connected.mode, "connected");
  EXPECT_TRUE(connected.connected());
  EXPECT_EQ(connected.project_id, "p-7");

  SessionSetting forced = resolve_session({.force_local = true, .repo_root = root});
  EXPECT_EQ(forced.mode, "local");
  EXPECT_EQ(forced.project_id, "p-7");

  // From the current directory, inside the repository.
  fs::create_directories(root / "src");
  fs::current_path(root / "src");
  SessionSetting found = resolve_session();
  EXPECT_EQ(found.repo_root, root);
  EXPECT_EQ(found.mode, "connected");
}

TEST_F(SessionSettingTest, LocalCases) {
  // Linked, no key.
  fs::path linked = make_repo("linked", "https://github.com/acme/api.git");
  write_local_config(linked, "project_id: 3\n");
  SessionSetting no_key = resolve_session({.repo_root = linked});
  EXPECT_EQ(no_key.mode, "local");
  EXPECT_TRUE(no_key.linked());
  EXPECT_EQ(no_key.api_url, protocol::DEFAULT_API_URL);

  // A key but no repository key: local-path origin, no origin, no repository at all.
  write_user_config("api_key: sk-user\n");
  EXPECT_EQ(resolve_session({.repo_root = make_repo("local-origin", "/srv/git/api.git")}).mode, "local");
  EXPECT_EQ(resolve_session({.repo_root = make_repo("no-origin")}).mode, "local");
  fs::create_directories(base_ / "plain");
  fs::current_path(base_ / "plain");
  SessionSetting outside = resolve_session();
  EXPECT_FALSE(outside.in_repo());
  EXPECT_EQ(outside.mode, "local");
  EXPECT_EQ(outside.api_key, "sk-user");
}

TEST_F(SessionSettingTest, RefusedUrlDropsTheKey) {
  fs::path root = make_repo("repo", "https://github.com/acme/api.git");
  write_local_config(root, "project_id: 3\n");
  write_user_config("api_key: sk-user\napi_url: http://platform.example\n");
  SessionSetting session = resolve_session({.repo_root = root});
  EXPECT_EQ(session.mode, "local");
  EXPECT_FALSE(session.api_key.has_value());
  EXPECT_EQ(session.api_url, protocol::DEFAULT_API_URL);

  core::setenv_value("TRELBO_API_URL", "http://127.0.0.1:8765");
  SessionSetting local_platform = resolve_session({.repo_root = root});
  EXPECT_EQ(local_platform.mode, "connected");
  EXPECT_EQ(local_platform.api_url, "http://127.0.0.1:8765");
}

TEST_F(SessionSettingTest, BrokenFilesDoNotThrow) {
  fs::path root = make_repo("repo", "https://github.com/acme/api.git");
  write_local_config(root, "project_id: [unclosed\n");
  write_user_config(": : not yaml [\n");
  SessionSetting session;
  EXPECT_NO_THROW(session = resolve_session({.repo_root = root}));
  EXPECT_EQ(session.mode, "local");
  EXPECT_EQ(session.repo_key, "github.com/acme/api");
  EXPECT_NO_THROW(resolve_session({.repo_root = base_ / "missing"}));
}

}  // namespace
}  // namespace trelbo::services
