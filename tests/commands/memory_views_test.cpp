#include "commands/memory_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/json_answer.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

class MemoryViewsTest : public trelbo::testing::ProgramTest {
 protected:
  fs::path memory_dir() const { return base_ / "home" / ".trelbo" / "user" / "memory"; }
  fs::path cache_file() const { return repo_ / ".trelbo" / ".platform" / "memories.json"; }

  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(core::atomic_write(path, text)); }
  void personal(const std::string& key, const std::string& front, const std::string& body, bool archived = false) {
    write((archived ? memory_dir() / ".archive" : memory_dir()) / (key + ".md"), "---\n" + front + "---\n\n" + body);
  }
  void link(const std::string& project_id = "42") {
    write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: " + project_id + "\n");
  }
  void sign_in(const std::string& url) {
    env_["TRELBO_API_KEY"] = "secret-key-123";
    env_["TRELBO_API_URL"] = url;
  }

  Json json_line(const core::RunResult& result) const {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    return Json::parse(result.out);
  }

};

Json cache_row(const std::string& key, const std::string& name, const std::string& category, Json tags = Json::array()) {
  return {{"contextType", "memory:" + key},
          {"content", "project body of " + key},
          {"metadata", {{"name", name}, {"category", category}, {"sourceAgent", "codex"}, {"tags", tags}}},
          {"scope", "project"},
          {"projectId", 42}};
}

TEST_F(MemoryViewsTest, ContractItemsTakeScopeIdAndIdFromTheRow) {
  struct Case {
    Json row;
    std::string scope;
    Json scope_id;
    std::string dump;
  };
  const Json base = {{"contextType", "memory:deploy-notes"}, {"content", "x"}, {"scope", "project"}, {"projectId", 12}};
  Json with_id = base;
  with_id["id"] = 981;
  Json zero_id = base;
  zero_id["id"] = 0;
  Json conflict = base;
  conflict["conflict"] = true;
  const std::string deploy =
      R"("owningScope":"project","scopeId":12,"status":"active","metadata":{"name":"deploy-notes","category":"reference","sourceAgent":"unknown"},"key":"deploy-notes","content":"x")";
  const std::vector<Case> cases = {
      {base, "project", 12, R"({"id":"project:memory:deploy-notes",)" + deploy + "}"},
      {with_id, "project", 12, R"({"id":"981",)" + deploy + "}"},
      {zero_id, "project", 12, R"({"id":"project:memory:deploy-notes",)" + deploy + "}"},
      {conflict, "project", 12, R"({"id":"project:memory:deploy-notes",)" + deploy + R"(,"conflict":true})"},
      {{{"key", "k"}, {"status", "archived"}}, "personal", nullptr,
       R"({"id":"personal:memory:k","owningScope":"personal","scopeId":null,"status":"archived","metadata":{"name":"k","category":"reference","sourceAgent":"unknown"},"key":"k","content":""})"},
      // Only rows of the default scope inherit its id.
      {{{"key", "p"}, {"scope", "personal"}}, "project", 12,
       R"({"id":"personal:memory:p","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"p","category":"reference","sourceAgent":"unknown"},"key":"p","content":""})"},
      {{{"key", "t"}, {"source", "team"}, {"teamId", 7}}, "project", 12,
       R"({"id":"team:memory:t","owningScope":"team","scopeId":7,"status":"active","metadata":{"name":"t","category":"reference","sourceAgent":"unknown"},"key":"t","content":""})"},
      {{{"key", "s"}, {"scopeId", "abc"}}, "project", 12,
       R"({"id":"project:memory:s","owningScope":"project","scopeId":"abc","status":"active","metadata":{"name":"s","category":"reference","sourceAgent":"unknown"},"key":"s","content":""})"},
      {Json::object(), "team", 3,
       R"({"id":"team:memory:","owningScope":"team","scopeId":3,"status":"active","metadata":{"name":"","category":"reference","sourceAgent":"unknown"},"key":"","content":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::dumps_compact(memory_views::contract_memory(c.row, c.scope, c.scope_id).to_map()), c.dump)
        << c.row.dump();
  }
  for (const auto& [marker, label] : std::vector<std::pair<std::string, std::string>>{
           {"cache", "project"}, {"api", "project"}, {"merged", "project"}, {"personal", "personal"},
           {"team", "team"}, {"CACHE", "CACHE"}}) {
    EXPECT_EQ(memory_views::display_scope(marker), label);
  }
}

TEST_F(MemoryViewsTest, PersonalIndexFullViewAndKeyLookup) {
  // No memories at all: a note on standard error and the empty footer.
  core::RunResult empty = trelbo({"memory"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "filters: category=\u2014 | tag=\u2014 | source=\u2014\n");
  EXPECT_EQ(empty.err, "No memories found for the current filters.\n");

  personal("token-refresh", "name: Token refresh\ncategory: project\nsource_agent: claude-code\ntags:\n- auth\n- '[bold]'\n"
                            "description: Edge [/api] refresh\n",
           "Tokens refresh at the edge. [red]not a tag[/red]\x1b]52;c;aGk=\x07 done\n");
  personal("token-rotation", "name: token-rotation\ncategory: reference\n", "Rotate monthly.\n");
  personal("deploy", "category: user\n", "Deploy on Fridays never.\n");

  const core::RunResult index = trelbo({"memory", "show"});
  EXPECT_EQ(index.exit_code, 0);
  EXPECT_EQ(index.err, "");
  EXPECT_EQ(index.out,
            "[personal] deploy\n"
            "[personal] token-refresh  Token refresh  \u2014 Edge [/api] refresh\n"
            "[personal] token-rotation\n"
            "filters: category=project, reference, user | tag=[bold], auth | source=claude-code\n");
  EXPECT_EQ(trelbo({"memory"}).out, index.out);
  const std::string help = trelbo({"memory", "--help"}).out;
  EXPECT_NE(help.find("  add      Add a single durable"), std::string::npos) << help;
  EXPECT_NE(help.find("  save     Add a single durable"), std::string::npos) << help;

  // The exact key: the memory in full, body printed as written without its escape sequence.
  const core::RunResult full = trelbo({"memory", "show", "token-refresh"});
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(full.out,
            "[personal] Token refresh  (token-refresh)\n"
            "  project  #auth  #[bold]  claude-code\n"
            "  Edge [/api] refresh\n"
            "\n"
            "Tokens refresh at the edge. [red]not a tag[/red] done\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string first_line;
    int exit_code = 0;  // a key that names no memory is a failed lookup
  };
  const std::vector<Case> cases = {
      {{"memory", "show", "deplo"}, "no exact key 'deplo'; showing 'deploy'\n", "[personal] deploy  (deploy)"},
      {{"memory", "show", "rotation"}, "no exact key 'rotation'; showing 'token-rotation'\n",
       "[personal] token-rotation  (token-rotation)"},
      {{"memory", "show", "token"}, "no exact key 'token'; 2 partial matches:\n",
       "[personal] token-refresh  Token refresh  \u2014 Edge [/api] refresh"},
      {{"memory", "show", "nothing"}, "no memory matching key 'nothing'\nNo memories found for the current filters.\n",
       "filters: category=project, reference, user | tag=[bold], auth | source=claude-code", 1},
      {{"memory", "show", "nothing", "--json"}, "no memory matching key 'nothing'\n", R"({"v":1,"data":{"memories":[])", 1},
      // The key is looked up among the filtered rows only.
      {{"memory", "show", "deploy", "-c", "project"},
       "no memory matching key 'deploy'\nNo memories found for the current filters.\n", "filters: category=project", 1},
      {{"memory", "show", "-q", "MONTHLY"}, "", "[personal] token-rotation"},
      {{"memory", "show", "-t", "auth"}, "", "[personal] token-refresh  Token refresh"},
      {{"memory", "show", "-s", "claude-code"}, "", "[personal] token-refresh  Token refresh"},
  };
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    EXPECT_EQ(result.out.substr(0, c.first_line.size()), c.first_line) << result.out;
  }

  // The archive is listed only for an explicit personal scope.
  personal("old-fact", "name: Old fact\n", "Gone.\n", true);
  EXPECT_EQ(trelbo({"memory", "show", "--local", "--status", "archived"}).out,
            "[personal] old-fact  Old fact\nfilters: category=\u2014 | tag=\u2014 | source=\u2014\n");

  // A file that is not UTF-8 is passed over with a warning; the listing goes on.
  write(memory_dir() / "latin.md", "---\nname: caf\xe9\n---\nx\n");
  const core::RunResult skipped = trelbo({"memory", "show"});
  EXPECT_EQ(skipped.out, index.out);
  EXPECT_NE(skipped.err.find("skipping malformed personal file"), std::string::npos) << skipped.err;
}

// Console text without its SGR sequences.
std::string without_styles(std::string text) {
  for (std::size_t at; (at = text.find("\x1b[")) != std::string::npos;) text.erase(at, text.find('m', at) - at + 1);
  return text;
}

TEST_F(MemoryViewsTest, DecoratedConsoleGetsTheFourLineFooter) {
  personal("k", "name: K\ncategory: user\ntags: [a, b]\n", "x\n");
  const std::optional<std::string> saved_home = core::getenv_opt("HOME");
  core::setenv_value("HOME", (base_ / "home").string());
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(base_);
  std::ostringstream out, err, diag;
  {
    display::Console terminal({.out = &out, .err = &err, .terminal = true, .width = 100, .no_color = true});
    memory_views::show({}, terminal, diag);
  }
  fs::current_path(saved_cwd);
  if (saved_home) core::setenv_value("HOME", *saved_home);
  else core::unsetenv_value("HOME");
  EXPECT_EQ(without_styles(out.str()),
            "[personal] k  K\n\nFilter by:\n  category user\n  tag      a, b\n  source   \u2014\n");
  EXPECT_EQ(diag.str(), "");
}

TEST_F(MemoryViewsTest, BrowseCapAndUsageRefusals) {
  Json rows = Json::array();
  for (int i = 0; i < 51; ++i) rows.push_back(cache_row(fmt::format("m{:02}", i), fmt::format("m{:02}", i), "project"));
  write(cache_file(), rows.dump());
  const core::RunResult capped = trelbo({"memory", "show"});
  EXPECT_EQ(std::count(capped.out.begin(), capped.out.end(), '\n'), 51);  // 50 rows and the footer
  EXPECT_EQ(capped.err, "showing 50 of 51 \u2014 narrow with a key, -q, or --category\n");
  rows.erase(rows.size() - 1);
  write(cache_file(), rows.dump());
  EXPECT_EQ(trelbo({"memory", "show"}).err, "");
  EXPECT_EQ(json_line(trelbo({"memory", "show", "--json"}))["data"]["memories"].size(), 50u);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"memory", "show", "--status", "archived"}, "Error: --status archived requires an explicit --scope"},
      {{"memory", "show", "--owned", "--local"}, "Error: --owned is only valid for project scope"},
      {{"memory", "show", "--owned", "--scope", "personal"}, "Error: --owned is only valid for project scope"},
      {{"memory", "show", "--scope", "project"}, "Error: scope 'project' requires a connected project"},
      {{"memory", "show", "--scope", "system"}, "Error: scope 'system' requires a system id"},
      {{"memory", "show", "--scope", "team"}, "Error: scope 'team' requires a signed-in, user-scoped credential"},
      {{"memory", "show", "--local", "--scope", "team"}, "Error: --local cannot be combined with a hosted --scope"},
      {{"memory", "show", "--scope", "global"}, "Invalid value for '--scope'"},
      {{"memory", "show", "--status", "gone"}, "Invalid value for '--status'"},
      {{"memory", "show", "--team-id", "seven"}, "'seven' is not a valid integer."},
      {{"memory", "--json"}, "No such option: --json"},
      {{"memory", "add", "x", "-n", "n", "-c", "misc"}, "Invalid value for '--category'"},
      {{"memory", "add", "x"}, "Missing option"},
      {{"memory", "archive"}, "Missing argument"},
      {{"memory", "restore", "k", "--local"}, "--local"},
      {{"memory", "add", "x", "-n", "n", "--local", "--scope", "team", "--json"},
       "Error: --local cannot be combined with a hosted --scope"},
      {{"memory", "archive", "k", "--scope", "system", "--json"}, "Error: scope 'system' requires a system id"},
      {{"memory", "add", "", "-n", "n"}, "Error: The memory content is empty."},
      {{"memory", "add", " \t\n ", "-n", "n", "--json"}, "Error: The memory content is empty."},
      {{"memory", "save", "x", "-n", "  "}, "Error: The memory name is empty."},
  };
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.args.back() << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // A group that takes no --json answers no JSON either.
    if (c.message == "No such option: --json") EXPECT_EQ(result.out, "");
    else EXPECT_TRUE(support::failed_run_output(c.args, result.out, 2));
  }
  EXPECT_FALSE(fs::exists(memory_dir() / "n.md"));
  // --owned with the default scope is accepted and changes nothing; show's
  // --category takes any text.
  EXPECT_EQ(trelbo({"memory", "show", "--owned"}).exit_code, 0);
  EXPECT_EQ(trelbo({"memory", "show", "-c", "Misc"}).exit_code, 0);
}

TEST_F(MemoryViewsTest, ConnectedRepositoryReadsTheCacheFirst) {
  support::PlatformServer platform;
  link();
  sign_in(platform.url());
  write(cache_file(), Json::array({cache_row("shared", "Shared", "project", {"api"}), cache_row("team-style", "Style", "user")})
                          .dump());
  personal("shared", "name: Mine\n", "personal copy\n");
  personal("solo", "name: Solo\ncategory: feedback\n", "only mine\n");

  const core::RunResult index = trelbo({"memory", "show"});
  EXPECT_EQ(index.err, "");
  EXPECT_EQ(index.out,
            "[project] shared  Shared\n"
            "[project] team-style  Style\n"
            "[personal] solo  Solo\n"
            "filters: category=feedback, project, user | tag=api | source=codex\n");
  // The JSON view of a connected repository carries the project's memories only.
  const Json data = json_line(trelbo({"memory", "show", "--json"}))["data"];
  ASSERT_EQ(data["memories"].size(), 2u);
  EXPECT_EQ(data["memories"][0]["id"], "project:memory:shared");
  EXPECT_EQ(data["memories"][0]["scopeId"], 42);
  EXPECT_EQ(data["facets"]["categories"], Json::array({"project", "user"}));
  // With --scope personal the JSON holds the personal memories.
  const Json mine = json_line(trelbo({"memory", "show", "--scope", "personal", "--json"}))["data"]["memories"];
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["owningScope"], "personal");
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST_F(MemoryViewsTest, CacheRowsBelongToTheProjectAndADamagedRowIsSkipped) {
  link();
  // Neither a scope nor a project id: the row takes both from the linked project.
  Json unscoped = cache_row("plain", "Plain", "project");
  unscoped.erase("scope");
  unscoped.erase("projectId");
  Json odd_content = cache_row("odd", "Odd", "project");
  odd_content["content"] = 5;
  struct Case {
    const char* name;
    Json rows;
    std::string warning;
  };
  const std::string file = cache_file().string();
  const std::vector<Case> cases = {
      {"a row without a scope", Json::array({unscoped}), ""},
      {"a null row", Json::array({nullptr, unscoped}), "skipped 1 memory that cannot be read in " + file + "\n"},
      {"a text row and content that is no text", Json::array({unscoped, "oops", odd_content}),
       "skipped 2 memories that cannot be read in " + file + "\n"},
  };
  for (const Case& c : cases) {
    write(cache_file(), c.rows.dump());
    const core::RunResult text = trelbo({"memory", "show"});
    EXPECT_EQ(text.exit_code, 0) << c.name << text.err;
    EXPECT_EQ(text.out.rfind("[project] plain  Plain\n", 0), 0u) << c.name << text.out;
    EXPECT_EQ(text.err, c.warning) << c.name;
    const core::RunResult json = trelbo({"memory", "show", "--json"});
    EXPECT_EQ(json.exit_code, 0) << c.name << json.err;
    const Json memories = Json::parse(json.out)["data"]["memories"];
    ASSERT_EQ(memories.size(), 1u) << c.name << json.out;
    EXPECT_EQ(memories[0]["owningScope"], "project") << c.name;
    EXPECT_EQ(memories[0]["scopeId"], 42) << c.name;
    EXPECT_EQ(json.err, c.warning) << c.name;
  }
}

TEST_F(MemoryViewsTest, UnreachableProjectFallsBackToPersonal) {
  std::string url;
  {
    support::PlatformServer gone;
    url = gone.url();
  }
  link();
  sign_in(url);
  personal("solo", "name: Solo\n", "only mine\n");
  const core::RunResult text = trelbo({"memory", "show"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out.substr(0, 22), "[personal] solo  Solo\n");
  EXPECT_NE(text.err.find("project memories unavailable ("), std::string::npos) << text.err;
  EXPECT_TRUE(text.err.ends_with("); showing personal scope\n")) << text.err;
  EXPECT_EQ(text.err.find("secret-key-123"), std::string::npos);

  // With --json as without it: the personal scope, and what was unavailable.
  const core::RunResult json = trelbo({"memory", "show", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json_line(json)["data"]["memories"][0]["key"], "solo");
  EXPECT_EQ(json.err, text.err);
  EXPECT_EQ(json.err.find("secret-key-123"), std::string::npos);

  // A linked repository without a credential or cache says what is missing.
  env_.erase("TRELBO_API_KEY");
  const core::RunResult offline = trelbo({"memory", "show"});
  EXPECT_EQ(offline.err,
            "project memories unavailable (No cached memories and no API key. Sign in with `trelbo auth login`, "
            "then run `trelbo sync`.); showing personal scope\n");
}

// A filtered listing where the project's memories cannot be loaded: the diagnostics
// go to standard error and the index and its footer to standard output, each message
// a line of its own, and so they stay when both streams go to one place.
TEST_F(MemoryViewsTest, FilteredListingsKeepEachMessageOnItsOwnLine) {
  personal("fact-one", "name: Fact one\ncategory: project\nsource_agent: unknown\n", "a fact\n");
  const std::string unavailable =
      "project memories unavailable (No cached memories and no API key. Sign in with `trelbo auth login`, then run "
      "`trelbo sync`.); showing personal scope\n";
  const std::string footer = "filters: category=project | tag=\u2014 | source=unknown\n";
  const std::string listed = "[personal] fact-one  Fact one\n";
  const std::string none = "No memories found for the current filters.\n";
  struct Case {
    bool linked;
    std::vector<std::string> filter;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {true, {"-s", "unknown"}, listed + footer, unavailable},
      {true, {"--source", "codex"}, footer, unavailable + none},
      {true, {"-c", "user"}, footer, unavailable + none},
      {true, {"-t", "auth", "-q", "fact"}, footer, unavailable + none},
      {false, {"-s", "unknown"}, listed + footer, ""},
      {false, {"-q", "nothing like it"}, footer, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.linked ? "linked: " : "unlinked: ") + core::join(c.filter, " "));
    fs::remove_all(repo_ / ".trelbo");
    if (c.linked) link();
    std::vector<std::string> args{"memory", "show"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const core::RunResult apart = trelbo(args);
    EXPECT_EQ(apart.exit_code, 0);
    EXPECT_EQ(apart.out, c.out);
    EXPECT_EQ(apart.err, c.err);

    std::vector<std::string> together{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", TRELBO_BINARY};
    together.insert(together.end(), args.begin(), args.end());
    const core::RunResult joined = core::run(together, options());
    EXPECT_EQ(joined.out, c.err + c.out);
  }
}

TEST_F(MemoryViewsTest, HostedScopesSendEncodedFiltersToThePlatform) {
  support::PlatformServer platform;
  sign_in(platform.url());
  platform.reply("GET", "/api/agent/context/team/memories", 200,
                 {{"memories", Json::array({{{"key", "only"}, {"scope", "team"}, {"metadata", {{"name", "Only one"}}}}})},
                  {"facets", {{"categories", Json::array({"user"})}, {"tags", Json::array()}}}});
  const core::RunResult team =
      trelbo({"memory", "show", "a/b&c", "--scope", "team", "--team-id", "7", "-t", "x y", "-q", "50%", "-c", "user"});
  EXPECT_EQ(team.err, "");
  // Listed as an index even with one row; the key went to the platform.
  EXPECT_EQ(team.out, "[team] only  Only one\nfilters: category=user | tag=\u2014 | source=\u2014\n");
  const support::RecordedRequest sent = platform.last_request();
  EXPECT_EQ(sent.query_value("scopeId"), "7");
  EXPECT_EQ(sent.query_value("key"), "a/b&c");
  EXPECT_EQ(sent.query_value("tag"), "x y");
  EXPECT_EQ(sent.query_value("search"), "50%");
  EXPECT_EQ(sent.query_value("status"), "active");
  EXPECT_EQ(sent.target.find("a/b&c"), std::string::npos) << sent.target;
  EXPECT_EQ(sent.header("x-api-key"), "secret-key-123");

  // The project's own memories come from the platform with resolved off.
  link();
  platform.reply("GET", "/api/agent/context/project/memories", 200,
                 {{"memories", Json::array({{{"key", "old"}, {"status", "archived"}}})}, {"facets", Json::object()}});
  const Json archived = json_line(trelbo({"memory", "show", "--scope", "project", "--status", "archived", "--json"}));
  EXPECT_EQ(platform.last_request().query_value("resolved"), "false");
  EXPECT_EQ(platform.last_request().query_value("scopeId"), "42");
  EXPECT_EQ(archived["data"]["memories"][0]["id"], "project:memory:old");
  EXPECT_EQ(archived["data"]["memories"][0]["scopeId"], 42);

  // A refusal of the platform ends the run with its message, never the key.
  platform.reply("GET", "/api/agent/context/system/memories", 403, {{"error", "not a member"}});
  const core::RunResult refused = trelbo({"memory", "show", "--scope", "system", "--system-id", "9"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.find("secret-key-123"), std::string::npos);
}

TEST_F(MemoryViewsTest, AddWritesPersonalMemoriesAndRefusesDuplicates) {
  const core::RunResult first = trelbo({"memory", "add", "Auth tokens refresh at the edge", "-n", "Token refresh", "-t",
                                     "auth", "-t", "[edge]", "--description", "Where [b]"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "  \u2713 Memory saved: Token refresh (token-refresh, personal)\n"
                       "  saved to your personal (local) context \u2014 " +
                           (memory_dir() / "token-refresh.md").string() +
                           "\n"
                           "  recall with: trelbo memory show token-refresh\n");
  const std::string stored = *core::read_file(memory_dir() / "token-refresh.md");
  EXPECT_NE(stored.find("source_tool: cli"), std::string::npos);
  EXPECT_NE(stored.find("- '[edge]'"), std::string::npos) << stored;

  const core::RunResult again = trelbo({"memory", "save", "Other text", "-n", "Token refresh", "--json"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, again.out, 1));
  EXPECT_EQ(again.err, "a memory 'token-refresh' already exists \u2014 use --force to overwrite\n");
  EXPECT_EQ(*core::read_file(memory_dir() / "token-refresh.md"), stored);

  const Json forced = json_line(trelbo({"memory", "add", "Replaced", "-n", "Token refresh", "--force", "--json"}));
  EXPECT_EQ(forced["data"]["operation"], "updated");
  EXPECT_EQ(forced["data"]["item"]["content"], "Replaced");
  const Json created = json_line(trelbo({"memory", "add", "Body", "-n", "Fresh one", "-c", "user", "--json"}));
  EXPECT_EQ(core::dumps_compact(created),
            R"({"v":1,"data":{"primitive":"memory","operation":"created","item":{"id":"personal:memory:fresh-one","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"Fresh one","category":"user","sourceAgent":"unknown","sourceTool":"cli"},"key":"fresh-one","content":"Body"}}})");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  personal("shelved", "name: Shelved\n", "x\n", true);
  const std::vector<Case> refusals = {
      {{"memory", "add", "x", "-n", "Shelved", "--json"}, "memory 'shelved' is archived \u2014 restore it before saving\n"},
      {{"memory", "add", "x", "-n", "n", "--key", "Bad Key", "--json"},
       "invalid memory key 'Bad Key': use lowercase letters, digits, hyphen or underscore (1-40 chars)\n"},
  };
  for (const Case& c : refusals) {
    const core::RunResult result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(support::failed_run_output(c.args, result.out, 1));
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(MemoryViewsTest, NamesWithoutALatinLetterNeverShareAKey) {
  const Json first = json_line(trelbo({"memory", "add", "Deploys wait for the tests", "-n", "\u03a9\u03a9\u03a9", "--json"}));
  const Json second = json_line(trelbo({"memory", "add", "Unrelated note", "-n", "\u03a8\u03a8\u03a8", "--json"}));
  const std::string first_key = first["data"]["item"]["key"];
  const std::string second_key = second["data"]["item"]["key"];
  EXPECT_NE(first_key, second_key);
  EXPECT_EQ(second["data"]["operation"], "created");
  EXPECT_NE(core::read_file(memory_dir() / (first_key + ".md"))->find("Deploys wait for the tests"), std::string::npos);
  EXPECT_NE(core::read_file(memory_dir() / (second_key + ".md"))->find("Unrelated note"), std::string::npos);
  // The same name again is the same memory: refused without --force.
  EXPECT_EQ(trelbo({"memory", "add", "Third", "-n", "\u03a9\u03a9\u03a9"}).exit_code, 1);
}

TEST_F(MemoryViewsTest, ConcurrentAddsOfOneKeyNeverOverwriteEachOther) {
  constexpr int writers = 6;
  std::vector<core::RunResult> results(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([this, i, &results] {
      results[i] = trelbo({"memory", "add", "writer " + std::to_string(i), "-n", "Race", "--json"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  int winners = 0;
  std::string winner_body;
  for (const core::RunResult& result : results) {
    if (result.exit_code == 0) {
      ++winners;
      winner_body = Json::parse(result.out)["data"]["item"]["content"].get<std::string>();
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, "a memory 'race' already exists \u2014 use --force to overwrite\n");
      EXPECT_TRUE(support::failed_run_output({"--json"}, result.out, 1));
    }
  }
  EXPECT_EQ(winners, 1);
  const std::string stored = *core::read_file(memory_dir() / "race.md");
  EXPECT_TRUE(stored.ends_with(winner_body + "\n")) << stored;
}

TEST_F(MemoryViewsTest, HostedAddAndTheFallbackWarning) {
  support::PlatformServer platform;
  link();
  // Linked, no credential: saved locally, with the warning.
  const core::RunResult fallback = trelbo({"memory", "add", "Fact", "-n", "Local fact", "--json"});
  EXPECT_EQ(Json::parse(fallback.out)["data"]["operation"], "created");
  EXPECT_EQ(fallback.err,
            "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.\n");
  EXPECT_EQ(trelbo({"memory", "add", "Fact", "-n", "Explicit", "--local", "--json"}).err, "");

  sign_in(platform.url());
  platform.reply("POST", "/api/agent/context/project/memories", 200,
                 {{"memory", {{"key", "edge-auth"}, {"scope", "project"}, {"content", "Fact"}}}});
  const core::RunResult hosted = trelbo({"memory", "add", "Fact", "-n", "Edge auth", "-t", "a"});
  EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
  EXPECT_EQ(hosted.out, "  \u2713 Memory saved: Edge auth (edge-auth, project)\n"
                        "  recall with: trelbo memory show edge-auth\n");
  const Json body = platform.last_request().json();
  EXPECT_EQ(body["key"], "edge-auth");
  EXPECT_EQ(body["metadata"]["tags"], Json::array({"a"}));
  EXPECT_EQ(platform.last_request().query_value("scopeId"), "42");
  const Json item = json_line(trelbo({"memory", "add", "Fact", "-n", "Edge auth", "--json"}))["data"];
  EXPECT_EQ(item["operation"], "updated");
  EXPECT_EQ(item["item"]["id"], "project:memory:edge-auth");

  platform.reply("POST", "/api/agent/context/project/memories", 500, {{"error", "boom"}});
  const core::RunResult failed = trelbo({"memory", "add", "Fact", "-n", "Edge auth", "--json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, failed.out, 1));
  EXPECT_TRUE(failed.err.starts_with("Failed to save memory: ")) << failed.err;
  EXPECT_EQ(failed.err.find("secret-key-123"), std::string::npos);
}

TEST_F(MemoryViewsTest, ArchiveAndRestore) {
  personal("k", "name: K\n", "x\n");
  const core::RunResult archived = trelbo({"memory", "archive", "k"});
  EXPECT_EQ(archived.out, "  \u2713 Memory archived: k (personal)\n");
  EXPECT_TRUE(core::is_file(memory_dir() / ".archive" / "k.md"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"memory", "archive", "k", "--json"}, 1, "Failed to archive memory: active memory 'k' does not exist\n"},
      {{"memory", "archive", "../x", "--json"}, 1,
       "Failed to archive memory: invalid memory key '../x': use lowercase letters, digits, hyphen or underscore "
       "(1-40 chars)\n"},
  };
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(support::failed_run_output(c.args, result.out, c.code));
  }
  EXPECT_EQ(core::dumps_compact(json_line(trelbo({"memory", "restore", "k", "--json"}))),
            R"({"v":1,"data":{"primitive":"memory","operation":"restored","item":{"id":"personal:memory:k","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"k","category":"reference","sourceAgent":"unknown"},"key":"k","content":""}}})");
  personal("k", "name: K\n", "again\n", true);
  const core::RunResult both = trelbo({"memory", "restore", "k"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_NE(both.err.find("Failed to restore memory: memory 'k' already exists at the destination"), std::string::npos);

  // Hosted: the key goes to the platform percent-encoded, as typed.
  support::PlatformServer platform;
  sign_in(platform.url());
  platform.on("PATCH", "/api/agent/context/team/memories/*", [](const support::RecordedRequest&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  const Json team = json_line(trelbo({"memory", "archive", "Odd Key/..", "--scope", "team", "--json"}));
  EXPECT_EQ(team["data"]["item"]["owningScope"], "team");
  EXPECT_EQ(team["data"]["item"]["scopeId"], nullptr);
  const support::RecordedRequest sent = platform.last_request();
  EXPECT_EQ(sent.path, "/api/agent/context/team/memories/Odd%20Key%2F..");
  EXPECT_EQ(sent.json()["status"], "archived");
  platform.reply("PATCH", "/api/agent/context/team/memories/*", 403, {{"error", "owner or admin only"}});
  const core::RunResult refused = trelbo({"memory", "restore", "k", "--scope", "team", "--team-id", "3"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Failed to restore memory: "), std::string::npos) << refused.err;
}

TEST_F(MemoryViewsTest, McpToolServesTheSameView) {
  personal("token-refresh", "name: Token refresh\n", "Refresh at the edge.\n");
  const std::string calls =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_memories","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_memories","arguments":{"key":"token-refresh"}}})"
      "\n";
  const core::RunResult served = trelbo({"mcp", "serve"}, calls);
  std::vector<Json> answers;
  std::istringstream lines(served.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 2u) << served.out << served.err;
  EXPECT_EQ(answers[0]["result"]["isError"], false);
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"],
            "[personal] token-refresh  Token refresh\nfilters: category=\u2014 | tag=\u2014 | source=\u2014\n");
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"],
            "[personal] Token refresh  (token-refresh)\n\nRefresh at the edge.\n");
}

}  // namespace
}  // namespace trelbo::commands
