#include "services/remote_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/identity_fixture.hpp"

namespace trelbo::services {
namespace {
namespace fs = std::filesystem;

TEST(RemoteKey, StripRemoteCredentials) {
  struct Case {
    std::string remote;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"https://github.com/acme/api.git", "https://github.com/acme/api.git"},
      {"https://x-access-token:ghp_secret@github.com/acme/api.git", "https://github.com/acme/api.git"},
      {"https://user@gitlab.com/acme/api", "https://gitlab.com/acme/api"},
      // The last "@" before the first slash ends the user information.
      {"https://a@b:p@ss@host.example/x/y", "https://host.example/x/y"},
      {"ssh://git:secret@host.example:2222/acme/api.git", "ssh://host.example:2222/acme/api.git"},
      {"ssh://git@host.example/acme/api.git", "ssh://host.example/acme/api.git"},
      // An "@" in the path is not user information.
      {"https://host.example/acme/a@b", "https://host.example/acme/a@b"},
      {"  https://tok@host.example/acme/api\n", "https://host.example/acme/api"},
      // scp-like remotes and local paths keep their form.
      {"git@github.com:acme/api.git", "git@github.com:acme/api.git"},
      {"/srv/git/api.git", "/srv/git/api.git"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_remote_credentials(c.remote), c.expected) << c.remote;
}

TEST(RemoteKey, ParseRemote) {
  struct Case {
    std::string remote;
    std::optional<std::string> key;
  };
  std::vector<Case> cases = {
      {"https://github.com/Acme/API.git", "github.com/acme/api"},
      {"https://GitHub.com/acme/api", "github.com/acme/api"},
      {"https://github.com/acme/api/", "github.com/acme/api"},
      {"https://tok:secret@github.com/acme/api.git", "github.com/acme/api"},
      {"http://host.example:8080/acme/api.git", "host.example/acme/api"},
      {"ssh://git@host.example:2222/acme/api.git", "host.example/acme/api"},
      {"git://host.example/acme/api", "host.example/acme/api"},
      {"git@github.com:Acme/api.git", "github.com/acme/api"},
      {"github.com:acme/api", "github.com/acme/api"},
      {"https://gitlab.com/group/sub/api.git", "gitlab.com/group/sub/api"},
      {"git@gitlab.com:group/sub/api.git", "gitlab.com/group/sub/api"},
      {"ssh://git@[::1]:22/acme/api.git", "::1/acme/api"},
      // Not host/owner/name remotes.
      {"/srv/git/api.git", std::nullopt},
      {"../api", std::nullopt},
      {"file:///srv/git/acme/api.git", std::nullopt},
      {"C:\\src\\api", std::nullopt},
      {"C:/src/api", std::nullopt},
      {"https://github.com/api.git", std::nullopt},
      {"https://github.com", std::nullopt},
      {"git@github.com:api.git", std::nullopt},
      {"https://host.example/acme/.git", std::nullopt},
      {"https://host.example/../api", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = parse_remote(c.remote);
    if (c.key) {
      ASSERT_TRUE(ref.has_value()) << c.remote;
      EXPECT_EQ(ref->key(), *c.key) << c.remote;
    } else {
      EXPECT_FALSE(ref.has_value()) << c.remote << " -> " << (ref ? ref->key() : "");
    }
  }
  auto ref = parse_remote("git@GitHub.com:Acme/My-Repo.git");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (RepoRef{"github.com", "Acme", "My-Repo"}));
}

class RemoteKeyRepo : public trelbo::testing::IdentityTest {};

TEST_F(RemoteKeyRepo, OriginRemoteOfARealRepository) {
  auto root = make_repo("repo", "https://x-access-token:ghp_secret@github.com/Acme/API.git");
  EXPECT_EQ(origin_remote(root), "https://github.com/Acme/API.git");
  EXPECT_EQ(repo_key(root), "github.com/acme/api");
  auto ref = origin_repo_ref(root);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->owner, "Acme");

  // From a subdirectory the repository is found by git.
  fs::create_directories(root / "src" / "deep");
  EXPECT_EQ(origin_remote(root / "src" / "deep"), "https://github.com/Acme/API.git");
}

TEST_F(RemoteKeyRepo, AbsentOriginAndAbsentRoot) {
  auto bare = make_repo("no-origin");
  EXPECT_EQ(origin_remote(bare), std::nullopt);
  EXPECT_EQ(repo_key(bare), std::nullopt);
  // Only a remote called exactly "origin" counts.
  git(bare, {"remote", "add", "upstream", "https://github.com/acme/api.git"});
  EXPECT_EQ(origin_remote(bare), std::nullopt);

  EXPECT_EQ(origin_remote(std::nullopt), std::nullopt);
  EXPECT_EQ(repo_key(std::nullopt), std::nullopt);
  fs::create_directories(base_ / "plain");
  EXPECT_EQ(origin_remote(base_ / "plain"), std::nullopt);
  EXPECT_EQ(origin_remote(base_ / "missing"), std::nullopt);

  // A local-path origin is a remote but has no repository key.
  auto local = make_repo("local-origin", "/srv/git/api.git");
  EXPECT_EQ(origin_remote(local), "/srv/git/api.git");
  EXPECT_EQ(repo_key(local), std::nullopt);
}

}  // namespace
}  // namespace trelbo::services
