/*
 * Runs a sync against scripted HTTP replies and checks both what it leaves on disk and what it
 * reports. The fixture answers for project 42 and can plant a pending attestation; run_sync moves
 * that attestation into the local log, brings local files up to date, uploads the log and
 * refreshes the cache, and its result holds the outcome of the last two. The later tests reach the
 * same sync through the MCP tool, which links the repository to a project first and answers in
 * JSON. A test can script a route again after SetUp to make one step fail.
 */
#include "services/sync_run.hpp"

#include <gtest/gtest.h>

#include "core/diff_hash.hpp"
#include "hooks/scripts.hpp"
#include "mcp_server/server.hpp"
#include "services/sync_core.hpp"
#include "services/sync_fixture.hpp"
#include "services/sync_upload.hpp"
#include "support/platform_server.hpp"

namespace trelbo::services {
namespace {

using testing::SyncTest;

class RunSync : public SyncTest {
 protected:
  // Gives project 42 empty but well-formed answers, so a refresh succeeds unless a test scripts a
  // route differently. The id in these paths must match the one the tests pass or get back from
  // the resolve call.
  void SetUp() override {
    SyncTest::SetUp();
    const std::string base = "/api/agent/projects/42";
    for (const char* path : {"/context", "/guardrails", "/custom-docs"})
      platform_.reply("GET", base + path, 200, Json::object());
    platform_.reply("GET", base + "/skills", 200, Json::array());
    platform_.reply("GET", base + "/memories", 200, Json::array());
    platform_.reply("GET", base + "/specs-batch", 200, Json::object());
    // With this 404 in place the tests still expect cache_refreshed to be true, so a missing
    // declarative document must not fail the refresh.
    platform_.reply("GET", base + "/declarative/*", 404, {{"error", "none"}});
    platform_.reply("POST", base + "/attestations", 200, {{"inserted", 1}});
  }
  // The attestation of the repository's HEAD, bound to its patch as `trelbo attest`
  // bound it to the staged diff.
  void pend_attestation(const fs::path& root) {
    // If HEAD yields no diff hash, 64 filler characters keep the field filled and the document
    // well formed.
    const std::string hash = core::commit_diff_hash(root, "HEAD").value_or(std::string(64, 'a'));
    write_file(paths::commit_attestation(root), "staged_diff_hash: " + hash +
                                                    "\ntimestamp: '2024-05-01T10:00:00Z'\nagent_model: m\n"
                                                    "summary: work\n");
  }
  support::PlatformServer platform_;
};

TEST_F(RunSync, OfflineWithoutProjectOrKeyButLocalStepsRun) {
  // A key is given but no project, so nothing can be uploaded or fetched, while the list of agents
  // gives the local agent step something to do.
  fs::path root = make_repo("repo", "", Json::object({{"agents", {"claude-code"}}}));
  pend_attestation(root);
  SyncRunResult result = run_sync(root, std::string("key"), platform_.url(), nullptr);
  EXPECT_EQ(result, SyncRunResult{});
  EXPECT_EQ(result.to_json(), Json::object({{"attestations_uploaded", false}, {"cache_refreshed", false}}));
  // Moving the pending attestation into the log needs no network: the file is gone and the log
  // holds its one entry, ready for a later upload.
  EXPECT_FALSE(fs::exists(paths::commit_attestation(root)));
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 1u);
  EXPECT_EQ(read_file(paths::example_attestation(root)), hooks::example_attestation());
  EXPECT_NE(read_file(root / ".gitignore").find(".trelbo/"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / ".mcp.json"));

  fs::path keyless = make_repo("keyless");
  EXPECT_EQ(run_sync(keyless, std::string(), platform_.url(), 42), SyncRunResult{});
  EXPECT_EQ(run_sync(keyless, std::nullopt, platform_.url(), 42), SyncRunResult{});
  // The counter covers all three runs above, because they share one server: a missing project, an
  // empty key and an absent key each stop before any request.
  EXPECT_EQ(platform_.request_count(), 0u);
  // No agents configured: no agent file gets registrations.
  EXPECT_FALSE(fs::exists(keyless / ".mcp.json"));
}

TEST_F(RunSync, UploadsAndRefreshesWhateverTheUploadsOutcome) {
  fs::path root = make_repo();
  pend_attestation(root);
  SyncRunResult result = run_sync(root, std::string("key"), platform_.url(), 42);
  EXPECT_TRUE(result.attestations_uploaded);
  EXPECT_TRUE(result.cache_refreshed);
  // A successful upload empties the log, so the same entry is not sent again by the next run.
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 0u);

  write_log(root, {log_entry(sha(1))});
  // Replaces the reply from SetUp for this route. The upload now fails, yet the refresh must still
  // run and succeed.
  platform_.reply("POST", "/api/agent/projects/42/attestations", 500, {{"error", "down"}});
  result = run_sync(root, std::string("key"), platform_.url(), 42);
  EXPECT_FALSE(result.attestations_uploaded);
  EXPECT_TRUE(result.cache_refreshed);

  // An unusable API URL: both are attempted and report failure.
  result = run_sync(root, std::string("key"), "", 42);
  EXPECT_EQ(result, SyncRunResult{});
}

TEST_F(RunSync, SelfHealStepsFailOnTheirOwn) {
  // Here agents is a plain string instead of a list, which makes both agent steps fail. Each
  // failure is logged at debug level and swallowed, so .gitignore and the cache refresh are still
  // done.
  fs::path root = make_repo("repo", "", Json::object({{"project_id", 42}, {"agents", "claude-code"}}));
  SyncRunResult result = run_sync(root, std::string("key"), platform_.url(), 42);
  EXPECT_TRUE(logged(core::LogLevel::debug, "Agent hook self-heal skipped (best-effort)"));
  EXPECT_TRUE(logged(core::LogLevel::debug, "Agent MCP self-heal skipped (best-effort)"));
  EXPECT_TRUE(fs::exists(root / ".gitignore"));
  EXPECT_TRUE(result.cache_refreshed);
}

TEST_F(RunSync, ExampleAttestationIsRewrittenEveryTime) {
  fs::path root = make_repo();
  write_file(paths::example_attestation(root), "old example\n");
  refresh_local_static_files(root);
  EXPECT_EQ(read_file(paths::example_attestation(root)), hooks::example_attestation());

  // The regular file has to go first, since create_directories cannot make a directory where a
  // file exists.
  fs::remove(paths::example_attestation(root));
  fs::create_directories(paths::example_attestation(root));  // cannot be replaced by a file
  refresh_local_static_files(root);
  EXPECT_TRUE(logged(core::LogLevel::debug, "Failed to refresh example-attestation.yaml"));
  EXPECT_TRUE(fs::is_directory(paths::example_attestation(root)));
}

TEST_F(RunSync, McpToolLinksTheRepositoryFirst) {
  fs::path root = make_repo("repo", "git@github.com:acme/app.git", Json::object());
  pend_attestation(root);
  core::setenv_value("TRELBO_API_KEY", "key");
  core::setenv_value("TRELBO_API_URL", platform_.url());
  // The resolved id is 42 so that the sync that follows hits the routes scripted in SetUp.
  platform_.reply("POST", "/api/agent/projects/resolve", 200, {{"projectId", 42}, {"title", "App"}, {"created", true}});

  SyncToolAnswer answer = run_sync_tool(Json::object({{"team_id", 3}}), root);
  ASSERT_FALSE(answer.is_error) << answer.text;
  Json body = core::loads(answer.text);
  EXPECT_EQ(body["attestations_uploaded"], true);
  EXPECT_EQ(body["cache_refreshed"], true);
  EXPECT_EQ(body["project"], Json::object({{"id", 42}, {"created", true}, {"title", "App"}}));
  // The link is written to the repository's config, which is what lets the second call below run
  // without arguments.
  EXPECT_EQ(read_config(root)["project_id"], 42);
  EXPECT_EQ(read_config(root)["team_id"], 3);

  // Linked now: nothing is resolved again.
  platform_.clear_requests();
  body = core::loads(run_sync_tool(Json::object(), root).text);
  EXPECT_FALSE(body.contains("project"));
  for (const auto& request : platform_.requests()) EXPECT_NE(request.path, "/api/agent/projects/resolve");
}

TEST_F(RunSync, McpToolReportsWhyItCouldNotLink) {
  fs::path root = make_repo("repo", "", Json::object());
  core::setenv_value("TRELBO_API_KEY", "key");
  core::setenv_value("TRELBO_API_URL", platform_.url());
  // Failing to link is not fatal: the answer is still a JSON body with the sync result, plus the
  // reason, a code and the remedy looked up by that code.
  Json body = core::loads(run_sync_tool(Json::object(), root).text);
  EXPECT_EQ(body["reason"], "this repo has no origin remote");
  EXPECT_EQ(body["code"], "no_origin");
  EXPECT_EQ(body["remedy"], remedy(std::string("no_origin")));
  EXPECT_EQ(body["attestations_uploaded"], false);

  // A team_id of the wrong type is a tool error, unlike a repository that merely cannot be linked.
  EXPECT_TRUE(run_sync_tool(Json::object({{"team_id", "x"}}), root).is_error);
  EXPECT_TRUE(run_sync_tool(Json::object(), base_).is_error);  // not a repository
}

TEST_F(RunSync, RegisteredAsTheMcpSyncTool) {
  register_mcp_sync_tool();
  bool found = false;
  for (const mcp_server::Tool& tool : mcp_server::mcp().tools()) {
    if (tool.name != "sync") continue;
    found = true;
    EXPECT_TRUE(static_cast<bool>(tool.handler));
  }
  // Without this check the loop would pass even if no tool were named sync.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace trelbo::services
