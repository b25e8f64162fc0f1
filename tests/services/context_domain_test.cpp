/*
 * Checks how a requested context scope is turned into a target, using a scratch repository whose
 * project link and credential can be switched on separately. Each test sets up the state it needs,
 * moves the working directory there and compares either the resolved target or the refusal text.
 * The resolver receives no repository path, so the working directory, the config files and the
 * environment are its hidden inputs and have to be in place before the call. Refused requests go
 * through a helper that turns the usage error into a string.
 */
#include "services/context_domain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_errors.hpp"
#include "services/identity_fixture.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;

class ContextDomain : public trelbo::testing::IdentityTest {
 protected:
  // A repository (cwd), optionally linked to project 42, with or without a key.
  void world(bool linked, bool signed_in) {
    root_ = make_repo("repo", "https://github.com/acme/api.git");
    if (linked) write_local_config(root_, "project_id: 42\nproject_name: api\n");
    if (signed_in) write_user_config("api_key: sk-user\napi_url: https://platform.example\ncredential_scope: user\n");
    fs::current_path(root_);
  }
  // Returns "(accepted)" when the call succeeds, so an unexpected success shows up as a readable
  // mismatch. An exception of another type is not caught and fails the test.
  std::string refusal(std::string_view scope, const ContextTargetOptions& options = {}) {
    try {
      resolve_context_target(scope, options);
    } catch (const core::UsageError& error) {
      return error.what();
    }
    return "(accepted)";
  }
  fs::path root_;
};

TEST_F(ContextDomain, DomainsInOptionOrder) {
  EXPECT_EQ(std::vector<std::string_view>(CONTEXT_DOMAINS.begin(), CONTEXT_DOMAINS.end()),
            (std::vector<std::string_view>{"auto", "personal", "team", "project", "system"}));
}

TEST_F(ContextDomain, ConnectedRepository) {
  world(true, true);
  ContextTarget automatic = resolve_context_target("auto");
  EXPECT_EQ(automatic.requested_scope, "auto");
  // auto settles on project here because link and key are both present; without either one it ends
  // at personal.
  EXPECT_EQ(automatic.scope, "project");
  EXPECT_EQ(automatic.scope_id, 42);
  EXPECT_EQ(automatic.project_id, 42);
  EXPECT_EQ(automatic.repo_root, root_);
  EXPECT_EQ(automatic.api_key, "sk-user");
  EXPECT_EQ(automatic.api_url, "https://platform.example");
  EXPECT_TRUE(automatic.hosted());
  EXPECT_FALSE(automatic.fell_back_to_local());

  ContextTarget team = resolve_context_target("team", {.team_id = 5});
  EXPECT_EQ(team.scope, "team");
  EXPECT_EQ(team.scope_id, 5);
  // A team request may leave out its id and then carries a null scope_id, whereas a system request
  // without an id is refused.
  EXPECT_TRUE(resolve_context_target("team").scope_id.is_null());
  EXPECT_EQ(resolve_context_target("system", {.system_id = 8}).scope_id, 8);

  ContextTarget personal = resolve_context_target("personal");
  EXPECT_EQ(personal.scope, "personal");
  EXPECT_TRUE(personal.scope_id.is_null());
  EXPECT_FALSE(personal.hosted());
  EXPECT_FALSE(personal.fell_back_to_local());

  // --local turns auto into an explicit personal request: no fallback is reported.
  ContextTarget local = resolve_context_target("auto", {.local = true});
  EXPECT_EQ(local.requested_scope, "personal");
  EXPECT_EQ(local.scope, "personal");
  EXPECT_FALSE(local.fell_back_to_local());
}

TEST_F(ContextDomain, LinkedWithoutCredentialFallsBack) {
  world(true, false);
  ContextTarget target = resolve_context_target("auto");
  EXPECT_EQ(target.scope, "personal");
  EXPECT_TRUE(target.fell_back_to_local());
  EXPECT_FALSE(target.api_key.has_value());
  // The link exists in this world, yet the message speaks of a missing connection: a link without
  // a key does not count as connected.
  EXPECT_EQ(refusal("project"), "scope 'project' requires a connected project");
  EXPECT_EQ(refusal("team"), "scope 'team' requires a signed-in, user-scoped credential");
  EXPECT_EQ(refusal("system", {.system_id = 1}), "scope 'system' requires a signed-in, user-scoped credential");
  // The id is checked before the credential.
  EXPECT_EQ(refusal("system"), "scope 'system' requires a system id");
}

TEST_F(ContextDomain, UnlinkedAndOutsideARepository) {
  world(false, true);
  ContextTarget target = resolve_context_target("auto");
  EXPECT_EQ(target.scope, "personal");
  // With no link there was no hosted project to lose, so personal is the plain result here and not
  // a fallback.
  EXPECT_FALSE(target.fell_back_to_local());
  EXPECT_EQ(target.api_key, "sk-user");
  EXPECT_EQ(refusal("project"), "scope 'project' requires a connected project");
  // A team target needs the credential but no project link.
  EXPECT_EQ(resolve_context_target("team").scope, "team");

  fs::create_directories(base_ / "plain");
  fs::current_path(base_ / "plain");
  ContextTarget outside = resolve_context_target("auto");
  EXPECT_EQ(outside.scope, "personal");
  EXPECT_FALSE(outside.repo_root.has_value());
  EXPECT_TRUE(outside.project_id.is_null());
}

TEST_F(ContextDomain, RequestRefusals) {
  world(true, true);
  EXPECT_EQ(refusal("global"), "unknown context scope: global");
  // Scope names are matched with their case, so "Auto" is not "auto".
  EXPECT_EQ(refusal("Auto"), "unknown context scope: Auto");
  // The system id is supplied so that the system request cannot be refused for lacking one, which
  // leaves the clash with --local as the reason.
  for (std::string_view scope : {"team", "project", "system"})
    EXPECT_EQ(refusal(scope, {.local = true, .system_id = 1}), "--local cannot be combined with a hosted --scope");
  // The scope is checked before --local.
  EXPECT_EQ(refusal("nope", {.local = true}), "unknown context scope: nope");
  EXPECT_EQ(resolve_context_target("personal", {.local = true}).scope, "personal");
}

TEST_F(ContextDomain, EnvironmentKeyCountsAsSignedIn) {
  world(true, false);
  // This world has no user config, so the variable alone has to supply the key.
  core::setenv_value("TRELBO_API_KEY", "sk-env");
  ContextTarget target = resolve_context_target("auto");
  EXPECT_EQ(target.scope, "project");
  EXPECT_EQ(target.api_key, "sk-env");
}

}  // namespace
}  // namespace trelbo::services
