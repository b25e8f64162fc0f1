/*
 * Tests the path of a memory from a raw row to the public form, and from a save call to the
 * platform and back into the local cache. The first tests feed hand-made JSON rows to pure
 * functions for keys, public shape, facets, filters and lookup. The MemoryCache tests then run
 * loading and saving against a stub HTTP server and a cache file in a temporary repository, and
 * inspect the last request and the file. Several comparisons are made on dumped text, so the order
 * of the members counts as well as their values.
 */
#include "services/memory_domain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "protocol/http_client.hpp"
#include "services/identity_fixture.hpp"
#include "support/platform_server.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;

// Builds rows that carry nothing but a context type, which is enough for a key lookup.
Json rows_of(std::initializer_list<const char*> keys) {
  Json rows = Json::array();
  for (const char* key : keys) rows.push_back(Json{{"contextType", std::string("memory:") + key}});
  return rows;
}

// Reduces rows to their keys in the given order, so the expectations check the order of a result
// and not just its members.
std::vector<std::string> keys_of(const Json& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(memory_key(row));
  return keys;
}

// A context type with the memory prefix decides the key even when nothing follows the prefix:
// "memory:" gives an empty key, and the key member is ignored. An empty or null contextType gives
// way to context_type. A value with another prefix, or one that is no string, gives way to key,
// where the number 42 becomes "42". The trailing blank in the first case shows that nothing is
// trimmed.
TEST(MemoryDomain, MemoryKey) {
  struct Case {
    Json row;
    std::string key;
  };
  std::vector<Case> cases = {
      {Json{{"contextType", "memory:Token Refresh "}}, "Token Refresh "},
      {Json{{"contextType", "memory:"}, {"key", "ignored"}}, ""},
      {Json{{"contextType", ""}, {"context_type", "memory:legacy"}}, "legacy"},
      {Json{{"contextType", nullptr}, {"context_type", "memory:legacy"}}, "legacy"},
      {Json{{"contextType", "skill:x"}, {"key", "k1"}}, "k1"},
      {Json{{"key", 42}}, "42"},
      {Json{{"key", ""}}, ""},
      {Json{{"key", nullptr}}, ""},
      {Json{{"contextType", 7}, {"key", "k"}}, "k"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_key(c.row), c.key) << c.row.dump();
  // A row that is no object is a caller's mistake and raises an error; an object without a usable
  // key merely gives an empty text.
  EXPECT_THROW(memory_key(Json(nullptr)), std::invalid_argument);
  EXPECT_THROW(memory_key(Json::array()), std::invalid_argument);
}

TEST(MemoryDomain, PublicMemory) {
  Json row = {{"contextType", "memory:auth"},
              {"source", "team"},
              {"teamId", 9},
              {"content", "Use the refresh token."},
              {"metadata",
               {{"name", "Auth"},
                {"source_agent", "codex-cli"},
                {"description", ""},
                {"tags", {"auth"}},
                {"source_tool", "cli"},
                {"sourceTool", nullptr},
                {"actorId", nullptr},
                {"actor_id", "u1"},
                {"actorKind", ""}}},
              {"enabled", false},
              {"conflict", true}};
  // The team scope takes its id from teamId, and enabled false turns into the status archived. In
  // the metadata, source_agent and source_tool come out in camel case, the null actorId gives way
  // to actor_id, and empty values such as description are dropped. The category is missing from
  // the row, so it becomes reference.
  Json expected = {{"key", "auth"},
                   {"scope", "team"},
                   {"scopeId", 9},
                   {"content", "Use the refresh token."},
                   {"metadata",
                    {{"name", "Auth"},
                     {"category", "reference"},
                     {"sourceAgent", "codex-cli"},
                     {"tags", {"auth"}},
                     {"sourceTool", "cli"},
                     {"actorId", "u1"}}},
                   {"status", "archived"},
                   {"conflict", true}};
  EXPECT_EQ(public_memory(row), expected);
  EXPECT_EQ(public_memory(row).dump(), expected.dump());  // key order too

  // Defaults: scope and id from the options, metadata from the key.
  Json bare = {{"key", "k"}};
  Json plain = public_memory(bare, {.default_scope = "project", .default_scope_id = 5});
  EXPECT_EQ(plain.dump(), Json({{"key", "k"},
                                {"scope", "project"},
                                {"scopeId", 5},
                                {"content", ""},
                                {"metadata", {{"name", "k"}, {"category", "reference"}, {"sourceAgent", "unknown"}}},
                                {"status", "active"}})
                              .dump());
  // The default id only belongs to the default scope.
  EXPECT_TRUE(public_memory(Json{{"key", "k"}, {"scope", "system"}}, {.default_scope_id = 5})["scopeId"].is_null());
  // An own scopeId wins; a status wins over enabled.
  Json own = public_memory(Json{{"key", "k"}, {"scopeId", "p-1"}, {"projectId", 3}, {"status", "draft"}, {"enabled", false}});
  // The row's own scopeId p-1 is preferred to projectId 3.
  EXPECT_EQ(own["scopeId"], "p-1");
  EXPECT_EQ(own["status"], "draft");
  // A row without a conflict flag gets none, and not an explicit false.
  EXPECT_FALSE(own.contains("conflict"));
}

TEST(MemoryDomain, FacetsFiltersAndKeys) {
  Json rows = Json::array({
      {{"contextType", "memory:auth-flow"}, {"content", "Refresh TOKENS hourly"},
       {"metadata", {{"name", "Auth"}, {"category", "project"}, {"sourceAgent", "claude-code"}, {"tags", {"auth", "security"}}}}},
      {{"contextType", "memory:auth"}, {"content", "x"},
       {"metadata", {{"name", "Login"}, {"category", "feedback"}, {"source_agent", "codex-cli"}, {"tags", {"auth"}}}}},
      {{"key", "style"}, {"content", "tabs"}, {"metadata", {{"description", "Code style"}, {"category", "project"}}}},
      {{"key", "bare"}},
  });
  // Values are sorted and listed once: project occurs in two rows and auth in two tag lists. Both
  // spellings of the source agent count. The last row has no metadata and adds nothing, not even a
  // default category.
  EXPECT_EQ(compute_facets(rows), Json({{"categories", {"feedback", "project"}},
                                       {"sourceAgents", {"claude-code", "codex-cli"}},
                                       {"tags", {"auth", "security"}}}));
  EXPECT_EQ(compute_facets(Json::array()),
            Json({{"categories", Json::array()}, {"sourceAgents", Json::array()}, {"tags", Json::array()}}));

  // The search ignores case, so tokens finds TOKENS in the content, and the next line finds a row
  // through its description.
  EXPECT_EQ(keys_of(filter_memories(rows, {.search = "tokens"})), std::vector<std::string>{"auth-flow"});
  EXPECT_EQ(keys_of(filter_memories(rows, {.search = "CODE STYLE"})), std::vector<std::string>{"style"});
  EXPECT_EQ(keys_of(filter_memories(rows, {.category = "project"})), (std::vector<std::string>{"auth-flow", "style"}));
  EXPECT_EQ(keys_of(filter_memories(rows, {.source_agent = "codex-cli"})), std::vector<std::string>{"auth"});
  // Filters narrow each other. The tag auth is on two rows, and the category project leaves one of
  // them.
  EXPECT_EQ(keys_of(filter_memories(rows, {.category = "project", .tag = "auth"})), std::vector<std::string>{"auth-flow"});
  EXPECT_EQ(filter_memories(rows).size(), 4u);

  struct Case {
    std::string key;
    std::string kind;
    std::vector<std::string> keys;
  };
  // The list mixes keys that contain one another with two spellings of style, so that exact,
  // single and multiple matches can be told apart.
  Json lookup = rows_of({"auth-flow", "auth", "oauth", "style", "Style-guide"});
  // An exact key wins although auth-flow and oauth contain it too. Otherwise one key containing
  // the text is a fuzzy match, and several are candidates for the caller to choose from. Case
  // matters: sty finds style but not Style-guide, and GUIDE finds nothing.
  for (const auto& c : std::vector<Case>{{"auth", "exact", {"auth"}},
                                         {"sty", "fuzzy", {"style"}},
                                         {"auth-", "fuzzy", {"auth-flow"}},
                                         {"uth", "candidates", {"auth-flow", "auth", "oauth"}},
                                         {"guide", "fuzzy", {"Style-guide"}},
                                         {"GUIDE", "none", {}},
                                         {"zzz", "none", {}}}) {
    auto found = resolve_key(lookup, c.key);
    EXPECT_EQ(found.kind, c.kind) << c.key;
    EXPECT_EQ(keys_of(found.rows), c.keys) << c.key;
  }
}

class MemoryCache : public trelbo::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    root_ = base_ / "repo";
    fs::create_directories(root_);
  }
  // Must name the same place in which load_memories and save_memory look for the cache; otherwise
  // the cached row would not be found.
  fs::path cache() const { return root_ / ".trelbo" / ".platform" / "memories.json"; }
  fs::path root_;
};

TEST_F(MemoryCache, LoadMemoriesPrefersTheCache) {
  trelbo::support::PlatformServer platform;
  platform.reply("GET", "/api/agent/context/project/memories", 200, core::loads(R"({
      "memories": [{"key": "remote", "metadata": {"category": "user"}}],
      "facets": {"categories": ["user"], "sourceAgents": [], "tags": []}})"));

  // The cache is a bare array here, while the save test uses an object with a memories member;
  // both forms are read. A bare array has no facets of its own, so the expected ones are worked
  // out from the rows.
  write_file(cache(), R"([{"key": "cached", "metadata": {"category": "project"}}])");
  Json cached = load_memories(root_, 7, "key-1", platform.url());
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(keys_of(cached["items"]), std::vector<std::string>{"cached"});
  EXPECT_EQ(cached["facets"]["categories"], Json::array({"project"}));
  // A cache hit needs no network at all, even though a key and a server are at hand.
  EXPECT_EQ(platform.request_count(), 0u);

  // Without the cache file the same call goes to the platform, with the project id as scopeId and
  // the key in a header.
  fs::remove(cache());
  Json remote = load_memories(root_, 7, "key-1", platform.url());
  EXPECT_EQ(remote["source"], "api");
  EXPECT_EQ(keys_of(remote["items"]), std::vector<std::string>{"remote"});
  EXPECT_EQ(remote["facets"]["categories"], Json::array({"user"}));
  auto request = platform.last_request();
  EXPECT_EQ(request.query_value("scopeId"), "7");
  EXPECT_EQ(request.header("x-api-key"), "key-1");

  // A null project id, a missing key and an empty key each rule out a request, and all three end
  // in the same advice to the user.
  for (auto [id, key] : std::vector<std::pair<Json, std::optional<std::string>>>{
           {nullptr, "key-1"}, {7, std::nullopt}, {7, ""}}) {
    try {
      load_memories(root_, id, key, platform.url());
      ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "No cached memories and no API key. Sign in with `trelbo auth login`, then run `trelbo sync`.");
    }
  }
  EXPECT_THROW(load_memories(std::nullopt, nullptr, std::nullopt, platform.url()), std::runtime_error);
}

TEST_F(MemoryCache, SaveMemoryChecksInOrder) {
  struct Case {
    SaveMemoryOptions options;
    Json project_id;
    std::string message;
  };
  // The first case breaks several rules at once, namely category, scope and missing id, and must
  // report the category. The second has a valid category and an id, so its scope is reported. The
  // last two fail just for want of an id.
  std::vector<Case> cases = {
      {{.name = "n", .category = "notes", .scope = "personal"}, nullptr,
       "Invalid category 'notes'. Must be one of: user, feedback, project, reference"},
      {{.name = "n", .scope = "personal"}, 1, "Invalid hosted memory scope 'personal'"},
      {{.name = "n", .scope = "system"}, nullptr, "system scope requires an ID"},
      {{.name = "n", .scope = "project"}, nullptr, "project scope requires an ID"},
  };
  for (const auto& c : cases) {
    try {
      // No server is set up for this address. The checks have to fail before a request is tried,
      // because a connection error would not carry the expected message.
      save_memory(c.project_id, "k", "http://127.0.0.1:9", c.options);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST_F(MemoryCache, SaveMemoryUploadsAndWritesThrough) {
  trelbo::support::PlatformServer platform;
  platform.reply("POST", "/api/agent/context/project/memories", 200,
                 {{"memory", {{"key", "token-refresh"}, {"content", "new"}, {"status", "active"}}},
                  {"operation", "created"}});
  // The old content of token-refresh shows whether the cached row was replaced. The row in front
  // of it must survive and keep its place.
  write_file(cache(), R"({"memories": [{"key": "other"}, {"key": "token-refresh", "content": "old"}]})");

  // No key is given, so it is made from the name: "Token refresh" becomes token-refresh. The
  // category falls back to project, and the empty description is left out of the upload.
  Json result = save_memory(7, "key-1", platform.url(),
                            {.name = "Token refresh", .content = "new", .source_tool = "cli",
                             .description = "", .tags = {"auth"}, .repo_root = root_, .source_agent = "claude-code"});
  EXPECT_EQ(result["operation"], "created");
  auto request = platform.last_request();
  EXPECT_EQ(request.query_value("scopeId"), "7");
  EXPECT_EQ(request.json().dump(),
            Json({{"key", "token-refresh"},
                  {"content", "new"},
                  {"metadata", {{"name", "Token refresh"}, {"category", "project"}, {"source_agent", "claude-code"},
                                {"source_tool", "cli"}, {"tags", {"auth"}}}},
                  {"force", false}})
                .dump());
  // The cached row is replaced in place; the legacy form is kept.
  EXPECT_EQ(core::loads(read_file(cache())),
            Json({{"memories", {{{"key", "other"}}, {{"key", "token-refresh"}, {"content", "new"}, {"status", "active"}}}}}));

  // No cache: nothing is created, or cache-first reads would lose the other memories.
  fs::remove(cache());
  save_memory(7, "key-1", platform.url(), {.name = "x", .repo_root = root_, .source_agent = "a"});
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(MemoryCache, SaveMemoryFallbackAnswerAndErrors) {
  trelbo::support::PlatformServer platform;
  // The answer holds no memory, so the result is put together from the values that were sent, with
  // the operation given as updated.
  platform.reply("POST", "/api/agent/context/team/memories", 200, {{"ok", true}});
  Json result = save_memory(nullptr, "key-1", platform.url(),
                            {.name = "Team note", .content = "c", .source_tool = "mcp", .category = "user",
                             .description = "d", .key = "custom", .scope = "team", .force = true,
                             .source_agent = "codex-cli"});
  EXPECT_EQ(result.dump(),
            Json({{"memory", {{"key", "custom"}, {"scope", "team"}, {"scopeId", nullptr}, {"content", "c"},
                              {"metadata", {{"name", "Team note"}, {"category", "user"}, {"sourceAgent", "codex-cli"},
                                            {"sourceTool", "mcp"}, {"description", "d"}}},
                              {"status", "active"}}},
                  {"operation", "updated"}})
                .dump());
  // The team scope was saved without an id, so the request carries no scopeId parameter instead of
  // an empty one.
  EXPECT_FALSE(platform.last_request().query_value("scopeId").has_value());
  EXPECT_EQ(platform.last_request().json()["force"], true);

  // A memory that is not an object is treated like a missing one. The result is built locally
  // again, and the scope id given as the text "12" comes back as a number.
  platform.reply("POST", "/api/agent/context/system/memories", 200, {{"memory", "not a map"}});
  Json system = save_memory(nullptr, "key-1", platform.url(),
                            {.name = "n", .scope = "system", .scope_id = "12", .source_agent = "a"});
  EXPECT_EQ(system["memory"]["scopeId"], 12);

  // A server failure reaches the caller as an exception; the local fallback is for successful
  // answers without a memory.
  platform.reply("POST", "/api/agent/context/project/memories", 500, {{"error", "boom"}});
  EXPECT_THROW(save_memory(3, "key-1", platform.url(), {.name = "n", .source_agent = "a"}), std::runtime_error);
}

TEST_F(MemoryCache, SaveMemoryStampsTheDetectedAgent) {
  trelbo::support::PlatformServer platform;
  platform.reply("POST", "/api/agent/context/project/memories", 200, {{"memory", {{"key", "n"}}}});
  save_memory(3, "key-1", platform.url(), {.name = "n"});
  // The expected name comes from the same detection the save uses, so the test holds whichever
  // agent, if any, it is run from.
  EXPECT_EQ(platform.last_request().json()["metadata"]["source_agent"], agents::detect_source_agent_name());
}

}  // namespace
}  // namespace trelbo::services
