/*
 * Runs the trelbo program in a test repository and checks what the state commands and the MCP tool
 * get_impact print, which exit code they return and what they leave on disk. The input is cached
 * documents under .trelbo/.platform, work tree files and git commits; for bootstrap, a local HTTP
 * server hands out the address of a WebSocket peer that plays a scripted session. MAP, STATE and
 * RULES share their element names, so a path leads through the map to an element, and from there
 * to its facts and rules. A change to one of the three shows up in many expected outputs.
 */
#include "commands/state_views.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <string>
#include <vector>

#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "support/closed_port.hpp"
#include "support/platform_server.hpp"
#include "support/process_wait.hpp"
#include "support/json_answer.hpp"
#include "support/program_fixture.hpp"
#include "support/pty_session.hpp"
#include "support/websocket_peer.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Keys are dotted element names, and an entry is either a plain path or a mapping with a role and
// methods. The entry src/api/ is a directory and catches files not listed by name, such as
// src/api/new.py. The name architecture.api-servers merely starts like architecture.api-server, so
// a lookup of child elements has to stop at the dot. The last path holds UTF-8 bytes outside
// ASCII.
const char* const MAP =
    "metadata: {version: 2}\n"
    "architecture.api-server:\n"
    "  - {file: src/api/server.py, role: entry point, methods: [serve, stop]}\n"
    "  - src/api/\n"
    "architecture.api-server.handlers: [src/api/handlers.py]\n"
    "architecture.api-servers: [src/other.py]\n"
    "architecture.db: [src/db.py, 'src/caf\xc3\xa9.py']\n";

// Each category has another shape: a mapping of entries, a list, a mapping with entities inside,
// and a plain string. Facts come as a list with a number in it and as a mapping. The [bold] and
// [/x] look like style tags and must come out as ordinary text.
const char* const STATE =
    "metadata: {version: 3, serial: 7, commit_sha: 0123456789abcdef}\n"
    "architecture:\n"
    "  api-server:\n"
    "    type: service\n"
    "    description: Serves the [bold]API\n"
    "    facts: [JWT tokens are checked before orders are cached, 'Closes [/x] tags', 42]\n"
    "  db: {description: Database, facts: {engine: postgres, replicas: 2}}\n"
    "tech_stack: [python]\n"
    "data_model:\n"
    "  entities: {order: {description: An order}}\n"
    "note: plain\n";

// The two rules reach a file in different ways: py-style by a file name pattern, api-guard by the
// element the file belongs to.
const char* const RULES =
    "checks:\n"
    "  py-style: {description: Python style, applicable_files: ['*.py']}\n"
    "guardrails:\n"
    "  api-guard: {title: API guard, scope: [architecture.api-server]}\n";

class StateCommand : public trelbo::testing::ProgramTest {
 protected:
  // An ASSERT in a helper returns from the helper only. The test is marked as failed but carries
  // on, so later failures may just be the result of a document that was not written.
  void cache(const std::string& name, const std::string& text) {
    ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / name, text));
  }
  void full_cache() {
    cache("trelbomap.yaml", MAP);
    cache("trelbostate.yaml", STATE);
    cache("trelborules.yaml", RULES);
  }
  void write(const std::string& rel, const std::string& text) { ASSERT_TRUE(core::atomic_write(repo_ / rel, text)); }
  // The author and committer come from the environment, so commits work on a machine without a git
  // identity. The command runs with the same options as the program under test.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    core::RunOptions run = options();
    run.env["GIT_AUTHOR_NAME"] = run.env["GIT_COMMITTER_NAME"] = "Test";
    run.env["GIT_AUTHOR_EMAIL"] = run.env["GIT_COMMITTER_EMAIL"] = "test@example.com";
    const core::RunResult result = core::run(args, run);
    ASSERT_TRUE(result.ok()) << result.err;
  }
  // Stages everything, the cached documents included, unless .gitignore names .trelbo/. The impact
  // tests write that .gitignore first for this reason. There must be something to commit, because
  // git fails otherwise and the helper with it.
  void commit(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  core::RunResult state(std::vector<std::string> args) {
    args.insert(args.begin(), "state");
    return trelbo(args);
  }
};

// --- The group and the cache loaders -----------------------------------------------------

TEST_F(StateCommand, BareGroupShowsItsHelpWithTheSixCommands) {
  const core::RunResult bare = trelbo({"state"});
  // A group without a subcommand is a request for help, not a usage error.
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_THAT(bare.out, HasSubstr("Navigate project state."));
  EXPECT_THAT(bare.out, HasSubstr("    trelbo state lookup -f <path>                   # File \u2192 elements (for hooks)"));
  for (const char* command : {"show", "lookup", "context", "impact", "diff"}) EXPECT_THAT(bare.out, HasSubstr(command));
}

TEST_F(StateCommand, FileViewsNeedTheMapAndSayWhy) {
  const std::string map_path = (repo_ / ".trelbo" / ".platform" / "trelbomap.yaml").string();
  const std::vector<std::vector<std::string>> commands = {
      {"lookup", "-f", "a.py"}, {"context", "-f", "a.py"}, {"impact"}};
  // Without a map the views fail with exit code 1 and leave stdout empty, so a caller that reads
  // stdout takes in no message as data. Plain impact fails in the same way, whereas impact --json
  // answers with has_map false.
  for (const auto& command : commands) {
    const core::RunResult missing = state(command);
    EXPECT_EQ(missing.exit_code, 1) << command[0];
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: trelbomap not found at " + map_path + "\nSign in with 'trelbo auth login' and link a project with "
                             "'trelbo setup project <id>', then run 'trelbo sync'.\n");
  }
  // Broken syntax is one way to be corrupt; a list or a bare string at the top parses well but is
  // no mapping, and is reported in the same words.
  for (const char* broken : {"a: [1, 2\n", "- a list\n", "just text\n"}) {
    cache("trelbomap.yaml", broken);
    const core::RunResult corrupt = state({"lookup", "-f", "a.py"});
    EXPECT_EQ(corrupt.exit_code, 1);
    EXPECT_EQ(corrupt.err, "Error: trelbomap at " + map_path +
                               " is corrupt or unparseable.\nRun 'trelbo sync' to regenerate the cache.\n");
  }
  // A document without content is a valid map with no elements, so the file is simply untracked
  // and the exit code is 0.
  cache("trelbomap.yaml", "---\n");
  const core::RunResult empty = state({"lookup", "-f", "a.py"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "a.py: not tracked in map\n");
}

// The file views keep an index of the map beside it; whatever happens to the map
// or to the index, they answer from the map as it is now.
TEST_F(StateCommand, FileViewsAnswerFromTheMapAsItIsNow) {
  const fs::path index = repo_ / ".trelbo" / ".platform" / "trelbomap.index";
  // Each lookup is a new run of the program, so whatever one run learns about the map can reach
  // the next only through files on disk.
  const auto lookup = [&] { return state({"lookup", "-f", "src/x.py"}); };
  cache("trelbomap.yaml", "arch.a: [src/x.py]\n");
  EXPECT_EQ(lookup().out, "arch.a\n");
  EXPECT_TRUE(fs::exists(index));
  struct Step {
    const char* what;
    std::string map;    // written before the lookup (empty: left as it is)
    std::string index;  // written over the index before the lookup (empty: left)
    std::string out;
  };
  // The first step swaps in a map of equal length right after a lookup, so neither its size nor a
  // coarse timestamp is enough to notice the change. The damaged index has a readable first line
  // followed by a stray byte, and must be passed over without an error. In the last step the index
  // on disk still describes arch.b when the map already says arch.c.
  const Step steps[] = {
      {"another map of the same size", "arch.b: [src/x.py]\n", "", "arch.b\n"},
      {"read again", "", "", "arch.b\n"},
      {"a damaged index", "", "trelbo map index 1\n\x05", "arch.b\n"},
      {"an index of another map", "arch.c: [src/x.py]\n", "", "arch.c\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.map.empty()) cache("trelbomap.yaml", step.map);
    if (!step.index.empty()) ASSERT_TRUE(core::atomic_write(index, step.index));
    const core::RunResult result = lookup();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, step.out);
  }
  // A map broken after a good one is reported, never answered from the index.
  cache("trelbomap.yaml", "arch.c: [src/x.py\n");
  const core::RunResult broken = lookup();
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_THAT(broken.err, HasSubstr("is corrupt or unparseable"));
  EXPECT_EQ(broken.out, "");
}

// --- state show -------------------------------------------------------------------------

TEST_F(StateCommand, OverviewCountsCategoriesInDocumentOrder) {
  full_cache();
  // The first System heading names the system; the tab before the name and the blanks after it are
  // trimmed, and the second heading is ignored.
  cache("system-context.md", "Intro\n# System: \tPayments  \n# System: Other\n");
  const core::RunResult overview = state({"show", "-v"});
  EXPECT_EQ(overview.exit_code, 0) << overview.err;
  EXPECT_THAT(overview.out, HasSubstr("Project State\n"));
  // Counting follows the shape of the category: architecture has two keys, data_model counts what
  // lies under entities, and a plain string such as note gets no count. Metadata feeds the version
  // line instead of being listed, and the commit is cut to its first eight characters.
  EXPECT_THAT(overview.out, HasSubstr("Version: 3  Serial: 7  Commit: 01234567\n\n"
                                      "  architecture (2 entries)\n  tech_stack (1 entry)\n"
                                      "  data_model (1 entity)\n  note\n\nPart of system: Payments\n"
                                      "Run trelbo state show --system for cross-project context."));

  // Metadata that is no mapping must not stop the view: each of the three values becomes a
  // question mark. An empty category is still listed, with a count of zero.
  cache("trelbostate.yaml", "metadata: not a mapping\ndata_model: {}\nitems: []\n");
  EXPECT_THAT(state({"show"}).out, HasSubstr("Version: ?  Serial: ?  Commit: ?\n\n  data_model (0 entities)\n"
                                             "  items (0 entries)"));
}

TEST_F(StateCommand, ShowRefusesWhatItCannotShow) {
  struct Case {
    std::vector<std::string> args;
    std::string state;  // "" leaves no state document
    int code;
    std::string message;
  } cases[] = {
      {{"show", "--json"}, STATE, 2, "--json requires -c/--category and is not combinable with -e, -v, or --system."},
      {{"show", "--json", "-c", ""}, STATE, 2, "--json requires -c/--category"},
      {{"show", "--json", "-c", "a", "-v"}, STATE, 2, "--json requires -c/--category"},
      {{"show", "--system", "-v"}, STATE, 1, "--system cannot be combined with -c, -e, or -v."},
      {{"show"}, "", 1, "No project state found. Run trelbo state bootstrap --help to get started."},
      {{"show"}, "a: [1, 2\n", 1, "State cache is corrupt. Run trelbo sync to refresh."},
      {{"show"}, "- a\n", 1, "State cache is empty or corrupt. Run trelbo sync to refresh."},
      {{"show"}, "# only a comment\n", 1, "State cache is empty or corrupt."},
      {{"show", "-c", "Architecture"}, STATE, 1, "Unknown category: Architecture"},
      {{"show", "-c", "missing"}, STATE, 1, "Available categories: architecture, tech_stack, data_model, note"},
      {{"show", "-c", "empty_cat"}, std::string(STATE) + "empty_cat: null\n", 1,
       "Available categories: architecture, tech_stack, data_model, note\n"},
      {{"show", "-e", "architecture.nope"}, STATE, 1, "Entry not found: architecture.nope"},
      {{"show", "-e", "note.deeper"}, STATE, 1, "Use trelbo state show to see available top-level keys."},
  };
  cache("trelbomap.yaml", MAP);
  for (const Case& c : cases) {
    // The document of the previous case has to go first, or a case that wants no state would find
    // the old one.
    fs::remove(repo_ / ".trelbo" / ".platform" / "trelbostate.yaml");
    if (!c.state.empty()) cache("trelbostate.yaml", c.state);
    const core::RunResult result = state(c.args);
    EXPECT_EQ(result.exit_code, c.code) << core::join(c.args, " ");
    EXPECT_THAT(result.out + result.err, HasSubstr(c.message)) << core::join(c.args, " ");
  }
}

TEST_F(StateCommand, CategoryAndEntryViewsShowValuesAsWritten) {
  full_cache();
  const core::RunResult compact = state({"show", "-c", "architecture"});
  EXPECT_EQ(compact.exit_code, 0) << compact.err;
  // Brackets in state values are text, not styles: nothing vanishes, nothing breaks.
  EXPECT_THAT(compact.out, HasSubstr("api-server (service) \u2014 Serves the [bold]API"));
  EXPECT_THAT(compact.out, Not(HasSubstr("src/api/server.py")));

  // Both -e and -c are given here, and the entry is what gets shown.
  const core::RunResult entry = state({"show", "-e", "architecture.api-server", "-v", "-c", "tech_stack"});
  EXPECT_EQ(entry.exit_code, 0) << entry.err;
  EXPECT_THAT(entry.out, HasSubstr("Entry: architecture.api-server"));
  EXPECT_THAT(entry.out, HasSubstr("Closes [/x] tags"));
  // The evidence lists the element's own files first, with role and methods where the map has
  // them, and then those of its child element handlers.
  EXPECT_THAT(entry.out, HasSubstr("evidence\n    src/api/server.py (entry point) \u00b7 serve, stop\n    src/api/\n"
                                   "  architecture.api-server.handlers\n    src/api/handlers.py"));
  EXPECT_THAT(entry.out, Not(HasSubstr("src/other.py")));  // api-servers is another element

  EXPECT_THAT(state({"show", "-e", "architecture.db", "-v"}).out, HasSubstr("evidence\n    src/db.py"));
  EXPECT_THAT(state({"show", "-e", "note", "-v"}).out, HasSubstr("No file evidence in map for this entry."));
  EXPECT_THAT(state({"show", "-e", "tech_stack"}).out, HasSubstr("  \u2022 python"));
  // For show, the map only adds evidence, so a corrupt one causes a warning and the view still
  // succeeds. The file views, which cannot answer without the map, fail on the same document.
  cache("trelbomap.yaml", "a: [1\n");
  const core::RunResult corrupt_map = state({"show", "-c", "architecture", "-v"});
  EXPECT_EQ(corrupt_map.exit_code, 0);
  EXPECT_THAT(corrupt_map.err, HasSubstr("Map cache is corrupt. Run trelbo sync to refresh."));
}

TEST_F(StateCommand, APlatformThatCannotBeReachedIsItsOwnReason) {
  // The link and the key are both needed for an attempt to fetch the state; with no state cached,
  // show tries the platform before it gives a reason.
  cache("config.yaml", "project_id: 42\n");
  env_["TRELBO_API_KEY"] = "tk_test_key";
  struct Case {
    std::string name;
    std::string api_url;
    std::string reason;
  };
  support::PlatformServer platform;
  platform.reply("GET", "/api/agent/projects/42/declarative/trelbostate", 404, Json{{"error", "none"}});
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(support::closed_port()), "unreachable"},
      // Asked again within the minute: no new attempt, and still the same reason.
      {"remembered", "http://127.0.0.1:" + std::to_string(support::closed_port()), "unreachable"},
      {"the platform has no analysis", platform.url(), "no_analysis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file remembers the failed attempt of the cases before. Without removing it, the last
    // case would repeat "unreachable" and never ask the server that is running now.
    if (c.reason == "no_analysis") core::remove_file(repo_ / ".trelbo" / ".hydrate-attempts.yaml");
    env_["TRELBO_API_URL"] = c.api_url;
    const core::RunResult run = state({"show", "--json", "-c", "architecture"});
    EXPECT_EQ(run.exit_code, 1) << run.err;  // as the plain view, which has nothing to show
    EXPECT_EQ(core::loads(run.out)["data"]["reason"], c.reason) << run.out;
  }
  // Only the last case may reach this server; the first two were given the address of a closed
  // port.
  EXPECT_EQ(platform.request_count(), 1u);
}

TEST_F(StateCommand, CategoryRecordIsOneLineInEveryOutcome) {
  const std::string no_analysis =
      R"({"v":1,"data":{"available":false,"category":"architecture","data":null,"reason":"no_analysis"}})"
      "\n";
  EXPECT_EQ(state({"show", "--json", "-c", "architecture"}).out, no_analysis);
  // An unquoted date is a timestamp to many YAML readers, but the record must carry it as the
  // string that was written.
  cache("trelbostate.yaml", "metadata: {version: 1}\narchitecture: {api: {since: 2024-01-02}}\nnote: text\n"
                            "nothing: null\n");
  struct Case {
    const char* category;
    std::string line;
    int exit_code;  // the plain view's: a category that is not there fails it
  } cases[] = {
      {"architecture",
       R"({"v":1,"data":{"available":true,"category":"architecture","data":{"api":{"since":"2024-01-02"}},"reason":null}})",
       0},
      {"metadata", R"({"v":1,"data":{"available":true,"category":"metadata","data":{"version":1},"reason":null}})", 0},
      {"note", R"({"v":1,"data":{"available":false,"category":"note","data":null,"reason":"unknown_category"}})", 0},
      {"nothing", R"({"v":1,"data":{"available":false,"category":"nothing","data":null,"reason":"unknown_category"}})",
       1},
      {"missing", R"({"v":1,"data":{"available":false,"category":"missing","data":null,"reason":"unknown_category"}})",
       1},
  };
  for (const Case& c : cases) {
    const core::RunResult result = state({"show", "--json", "-c", c.category});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.category;
    // The plain view runs on the same category, so the two forms cannot drift apart in their exit
    // codes.
    EXPECT_EQ(state({"show", "-c", c.category}).exit_code, c.exit_code) << c.category;
    EXPECT_EQ(result.out, c.line + "\n") << c.category;
  }
}

TEST_F(StateCommand, SystemContextAddsTheMappings) {
  full_cache();
  // The Windows line ends and the surplus blank lines around both documents must not disturb the
  // view.
  cache("system-context.md", "# System: Payments\r\n\r\nShared ledger.\n\n\n");
  cache("system-mappings.yaml", "\n\nmappings:\n  - a: b\n\n");
  const core::RunResult shown = state({"show", "--system"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Shared ledger."));
  EXPECT_THAT(shown.out, HasSubstr("Cross-Project Mappings"));
  EXPECT_THAT(shown.out, HasSubstr("mappings:"));
  cache("system-context.md", "  \n");
  EXPECT_THAT(state({"show", "--system"}).out, HasSubstr("System context cache is empty."));
  fs::remove(repo_ / ".trelbo" / ".platform" / "system-context.md");
  // A directory under the document's name exists but cannot be read as a file. Unlike removed
  // permissions, this also fails for root.
  fs::create_directories(repo_ / ".trelbo" / ".platform" / "system-context.md");
  const core::RunResult unreadable = state({"show", "--system"});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("Failed to read system context cache."));
}

// --- state lookup / context ---------------------------------------------------------------

TEST_F(StateCommand, LookupNormalizesThePathAndAnswersEachFormat) {
  full_cache();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-f", "src/api/server.py"}, "architecture.api-server\n"},
      {{"-f", "./src//api/handlers.py"}, "architecture.api-server.handlers\n"},
      {{"-f", "src\\db.py"}, "architecture.db\n"},
      {{"-f", (repo_ / "src/api/new.py").string()}, "architecture.api-server\n"},
      {{"-f", "server.py"}, "architecture.api-server\n"},
      {{"-f", "src/caf\xc3\xa9.py"}, "architecture.db\n"},
      {{"-f", "/elsewhere/x.py"}, "/elsewhere/x.py: not tracked in map\n"},
      {{"-f", "src/x/../missing.py"}, "src/missing.py: not tracked in map\n"},
      {{"-f", "src/api/server.py", "--format", "full"},
       "\u2726 Api Server (architecture.api-server)\n  methods: serve, stop\n  role: entry point\n"},
      {{"-f", "src/api/new.py", "--format", "full"}, "\u2726 Api Server (architecture.api-server)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const core::RunResult result = state(args);
    EXPECT_EQ(result.exit_code, 0) << core::join(c.args, " ") << result.err;
    EXPECT_EQ(result.out, c.out) << core::join(c.args, " ");
  }
  // The format names are case-sensitive, and -f is required; both mistakes are usage errors, while
  // an untracked file is not.
  EXPECT_EQ(state({"lookup", "-f", "a.py", "--format", "FULL"}).exit_code, 2);
  EXPECT_EQ(state({"lookup"}).exit_code, 2);
}

TEST_F(StateCommand, ContextShowsFactsAndTheFilesOwnRules) {
  full_cache();
  const core::RunResult server = state({"context", "-f", "src/api/server.py"});
  EXPECT_EQ(server.exit_code, 0) << server.err;
  // The facts keep their order and the number is printed like the rest. Both rules apply: the
  // guardrail because the element is in its scope, and the check because the *.py pattern also
  // matches a path with directories.
  EXPECT_EQ(server.out,
            "src/api/server.py\n\nElements:\n  \u2726 Api Server (architecture.api-server)\n"
            "    JWT tokens are checked before orders are cached\n    Closes [/x] tags\n    42\n\n"
            "Rules:\n  GUARDRAIL: API guard\n  CHECK: Python style\n");
  // Facts given as a mapping are printed as key and value. This element is outside the scope of
  // api-guard, so only the check remains.
  EXPECT_EQ(state({"context", "-f", "src/db.py"}).out,
            "src/db.py\n\nElements:\n  \u2726 Db (architecture.db)\n    engine: postgres\n    replicas: 2\n\n"
            "Rules:\n  CHECK: Python style\n");
  // Found by directory: elements, but no rules (those are keyed by exact path).
  EXPECT_EQ(state({"context", "-f", "src/api/new.py"}).out,
            "src/api/new.py\n\nElements:\n  \u2726 Api Server (architecture.api-server)\n"
            "    JWT tokens are checked before orders are cached\n    Closes [/x] tags\n    42\n");
  EXPECT_EQ(state({"context", "-f", "nope.py"}).out, "nope.py: not tracked in map\n");
}

TEST_F(StateCommand, ContextListsEachElementOnceAndOnlyForItsOwnFile) {
  // The same file is listed twice for one element, once as a path and once as a mapping, and the
  // element must still appear a single time.
  cache("trelbomap.yaml",
        "architecture.api: [src/a.py, {file: src/a.py, role: twice}]\n"
        "architecture.web: [web/page.py]\n");
  // STATE has no entry for architecture.api and no rules are cached, so the answer ends after the
  // element's title.
  cache("trelbostate.yaml", STATE);
  EXPECT_EQ(state({"context", "-f", "src/a.py"}).out, "src/a.py\n\nElements:\n  \u2726 Api (architecture.api)\n");
  // A root file of the same name is another file.
  write("a.py", "x = 1\n");
  EXPECT_EQ(state({"context", "-f", "a.py"}).out, "a.py: not tracked in map\n");
  // A tail typed for a file that is not there still finds the file it ends.
  EXPECT_EQ(state({"context", "-f", "page.py"}).out, "page.py\n\nElements:\n  \u2726 Web (architecture.web)\n");
}

// --- state impact -----------------------------------------------------------------------

TEST_F(StateCommand, ImpactRefusesConflictingModesInOrder) {
  full_cache();
  write("plan.md", "Edit src/db.py\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--brief", "-v", "--json"}, "Cannot use --brief with --verbose."},
      {{"--staged", "--live"}, "Cannot combine --staged with --file, --plan, or --live."},
      {{"--staged", "--json", "--plan"}, "Cannot combine --staged with --file, --plan, or --live."},
      {{"--json", "--live"}, "--json emits working-tree impact; not combinable with --file/--plan/--live."},
      {{"--plan", "--file", "plan.md"}, "Cannot use --plan with --file."},
      {{"--file", "plan.md", "--live"}, "Cannot use --live with --file."},
      {{"--live", "--debounce", "0"}, "--debounce"},
      {{"--live", "--debounce", "-5"}, "--debounce"},
      {{"--live", "--debounce", "soon"}, "--debounce"},
      {{"--file", "missing.md"}, "missing.md"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"impact"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const core::RunResult result = state(args);
    EXPECT_EQ(result.exit_code, 2) << core::join(c.args, " ");
    EXPECT_THAT(result.err, HasSubstr(c.message)) << core::join(c.args, " ");
    EXPECT_TRUE(support::failed_run_output(args, result.out, 2)) << core::join(c.args, " ");
  }
}

TEST_F(StateCommand, ImpactRecordOfTheWorkingTreeAndOfTheStage) {
  write("README.md", "hello\n");
  // Without this line the cached documents themselves would count as changes and turn up in
  // unmapped_files.
  write(".gitignore", ".trelbo/\n");
  commit("first");
  const std::string empty_no_map =
      R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false}})"
      "\n";
  EXPECT_EQ(state({"impact", "--json"}).out, empty_no_map);
  write("src/db.py", "x\n");
  EXPECT_EQ(state({"impact", "--json"}).out, empty_no_map);  // changes, but no map

  full_cache();
  // The file was never committed, so removing it leaves the work tree without changes. The record
  // is then empty like the earlier ones, except that has_map is now true.
  fs::remove(repo_ / "src/db.py");
  EXPECT_EQ(state({"impact", "--json", "--brief"}).out,
            R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":true}})"
            "\n");
  // Of the three new files only the first gets staged. The working tree record below must list all
  // three, the untracked ones included, and the staged record just the one.
  write("src/caf\xc3\xa9.py", "y\n");
  write("src/api/new.py", "z\n");
  write("notes.txt", "n\n");
  git({"add", "src/caf\xc3\xa9.py"});
  // The element api-server is affected, yet api-guard is missing from the rules: new.py was
  // matched only through the directory src/api/, and rules go by exact path. The check comes from
  // the file of architecture.db, which is mapped by name. The record stays pure ASCII by escaping
  // the accented letter.
  EXPECT_EQ(state({"impact", "--json"}).out,
            R"({"v":1,"data":{"affected_elements":{"architecture.api-server":["src/api/new.py"],)"
            R"("architecture.db":["src/caf\u00e9.py"]},"applicable_rules":{"py-style":{"slug":"py-style",)"
            R"("type":"check","label":"Python style"}},"unmapped_files":["notes.txt"],"has_map":true}})"
            "\n");
  EXPECT_EQ(state({"impact", "--json", "--staged"}).out,
            R"({"v":1,"data":{"affected_elements":{"architecture.db":["src/caf\u00e9.py"]},"applicable_rules":)"
            R"({"py-style":{"slug":"py-style","type":"check","label":"Python style"}},"unmapped_files":[],)"
            R"("has_map":true}})"
            "\n");
}

TEST_F(StateCommand, ImpactViewOfChangesShowsElementsRulesAndFacts) {
  write(".gitignore", ".trelbo/\n");
  write("src/db.py", "old\n");
  write("src/api/server.py", "pass\n");
  commit("first");
  full_cache();
  // The work tree has no changes at this point either; the files edited next are never staged, so
  // they are visible only to the view without --staged.
  EXPECT_THAT(state({"impact", "--staged"}).out, HasSubstr("No staged changes."));
  write("src/db.py", "new\n");
  // The diff's words select the facts shown.
  write("src/api/server.py", "# JWT tokens are checked before orders are cached\n");
  // This file is untracked, which the view shows as A, while the two edited files are shown as M.
  write("src/lonely.txt", "x\n");
  const core::RunResult view = state({"impact"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_THAT(view.out, HasSubstr("trelbo state impact \u2014 touchpoints of uncommitted changes"));
  EXPECT_THAT(view.out, HasSubstr("Api Server (architecture.api-server)\n      M src/api/server.py\n"
                                  "      JWT tokens are checked before orders are cached"));
  EXPECT_THAT(view.out, HasSubstr("Db (architecture.db)\n      M src/db.py"));
  EXPECT_THAT(view.out, HasSubstr("GUARDRAIL: API guard (api-guard)"));
  // src/lonely.txt inherits the elements of its mapped neighbours in src.
  EXPECT_THAT(view.out, HasSubstr("      A src/lonely.txt"));
  // The brief form leaves out the facts, even those the diff's words would select.
  EXPECT_THAT(state({"impact", "--brief"}).out, Not(HasSubstr("JWT tokens are checked")));
}

// The staged view says "No staged changes." only when nothing is staged: a staged
// diff too large to hash is named, with the ways out, as trelbo attest names it.
TEST_F(StateCommand, ImpactOfTheStageTellsNothingStagedFromADiffTooLargeToHash) {
  write(".gitignore", ".trelbo/\n");
  write("src/db.py", "old\n");
  commit("first");
  full_cache();
  // Just past the limit in text lines, so git writes it out as a patch.
  const std::string line(core::MAX_HASHED_DIFF_BYTES / 64 + 1, 'x');
  std::string oversize;
  for (int i = 0; i < 64; ++i) oversize += line + "\n";
  struct Case {
    const char* name;
    std::string path;  // staged with this text; nothing staged when empty
    std::string text;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  // The cases build on each other: nothing is staged for the first, and the third stages a new
  // text over the change of the second. Being too large does not stop the view. It still names the
  // element and the file, but replaces the line about attesting the commit with the way to skip
  // it.
  const std::vector<Case> cases = {
      {"nothing staged", "", "", {"No staged changes."}, {"too large to hash", "git could not"}},
      {"a normal change",
       "src/db.py",
       "new\n",
       {"touchpoints of staged changes", "Db (architecture.db)\n      M src/db.py",
        "when you attest the commit"},
       {"No staged changes.", "too large to hash"}},
      {"a diff too large to hash",
       "src/db.py",
       oversize,
       {"Db (architecture.db)\n      M src/db.py", "64 MiB or more, too large to hash",
        "TRELBO_SKIP_ATTESTATION=1"},
       {"No staged changes.", "when you attest the commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) {
      write(c.path, c.text);
      git({"add", c.path});
    }
    const core::RunResult view = state({"impact", "--staged", "--brief"});
    EXPECT_EQ(view.exit_code, 0) << view.err;
    // A failed match prints the whole text it searched, so the search is limited to the first 4000
    // characters. What a case expects must therefore come early in the output.
    const std::string head = view.out.substr(0, 4000);
    for (const std::string& text : c.said) EXPECT_THAT(head, HasSubstr(text));
    for (const std::string& text : c.not_said) EXPECT_THAT(head, Not(HasSubstr(text)));
    // Run from below the top of the work tree, the view is the same.
    core::RunOptions below = options();
    // Map keys are relative to the top of the repository. If the staged paths came out relative to
    // src, they would miss their elements and the two outputs would differ.
    below.cwd = repo_ / "src";
    const core::RunResult from_below = core::run({TRELBO_BINARY, "state", "impact", "--staged", "--brief"}, below);
    EXPECT_EQ(from_below.exit_code, 0) << from_below.err;
    EXPECT_EQ(from_below.out, view.out);
  }
}

// The staged view lists the stage as `git diff --name-status` does under the
// repository's own rename settings, from wherever it runs.
TEST_F(StateCommand, ImpactOfTheStageFollowsTheRepositorysRenameSettings) {
  write(".gitignore", ".trelbo/\n");
  write("src/db.py", "rows = []\n");
  write("src/api/server.py", "pass\n");
  commit("first");
  full_cache();
  // The move leaves the content unchanged, so git sees an exact rename. The new path belongs to
  // api-server through the directory entry src/api/, the old one to db.
  git({"mv", "src/db.py", "src/api/store.py"});
  struct Case {
    const char* renames;  // diff.renames, unset when empty
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  // With rename detection the move is one M line under the new path, and db is not touched. With
  // it turned off, the same stage is an added file in one element and a deleted file in the other.
  // Unset and "copies" must give the same view.
  const std::vector<Case> cases = {
      {"", {"Api Server (architecture.api-server)\n      M src/api/store.py"}, {"src/db.py"}},
      {"copies", {"Api Server (architecture.api-server)\n      M src/api/store.py"}, {"src/db.py"}},
      {"false",
       {"Api Server (architecture.api-server)\n      A src/api/store.py", "Db (architecture.db)\n      D src/db.py"},
       {"M src/api/store.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renames);
    // The setting stays in the repository's config from one case to the next, so the unset case
    // has to come first.
    if (*c.renames) git({"config", "diff.renames", c.renames});
    for (const fs::path& cwd : {repo_, repo_ / "src"}) {
      core::RunOptions run = options();
      run.cwd = cwd;
      const core::RunResult view = core::run({TRELBO_BINARY, "state", "impact", "--staged", "--brief"}, run);
      EXPECT_EQ(view.exit_code, 0) << view.err;
      for (const std::string& text : c.said) EXPECT_THAT(view.out, HasSubstr(text));
      for (const std::string& text : c.not_said) EXPECT_THAT(view.out, Not(HasSubstr(text)));
    }
  }
}

TEST_F(StateCommand, ImpactOfAPlanFile) {
  full_cache();
  write("plans/empty.md", "No files at all.\n");
  // One path is not in the map, and the other is part of a web address. If the address were
  // searched for paths, src/db.py would match and the plan would no longer look foreign.
  write("plans/other.md", "Touch lib/unknown.go and https://x.io/src/db.py\n");
  // The bare name in backticks is matched by its tail, and the view shows it as the plan wrote it.
  // The second line shares words with a fact without quoting it, which is enough to select that
  // fact. The a.py in the address must not be picked up.
  write("plans/real.md", "Change `server.py` and src/db.py; see https://example.com/a.py\n"
                         "JWT tokens checked before orders cached.\n");
  const core::RunResult empty = state({"impact", "--file", "plans/empty.md"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_THAT(empty.out, HasSubstr("plan: empty.md\n\n  No file paths found in plan."));
  const core::RunResult other = state({"impact", "-f", "plans/other.md"});
  EXPECT_THAT(other.out, HasSubstr("No extracted paths match this project's map"));
  EXPECT_THAT(other.out, HasSubstr("This plan may be for a different project."));
  const core::RunResult real = state({"impact", "-f", "plans/real.md"});
  EXPECT_EQ(real.exit_code, 0) << real.err;
  EXPECT_THAT(real.out, HasSubstr("Api Server (architecture.api-server)\n      server.py"));
  EXPECT_THAT(real.out, HasSubstr("JWT tokens are checked before orders are cached"));
  EXPECT_THAT(real.out, HasSubstr("\u00b7 plan: real.md"));
  EXPECT_THAT(real.out, Not(HasSubstr("a.py")));
}

TEST_F(StateCommand, LatestPlanComesFromTheRepositoryAndTheProjectStore) {
  full_cache();
  // Having no plan to look at is a usage error, and the message names the folders that were
  // searched.
  const core::RunResult none = state({"impact", "--plan"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_THAT(none.err, HasSubstr("No plan files found. Checked:\n  " + (repo_ / ".claude/plans").string() + "\n  " +
                                  (base_ / "home/.claude/plans").string()));

  // The user-wide folder is the fallback only.
  const fs::path global = base_ / "home/.claude/plans";
  ASSERT_TRUE(core::atomic_write(global / "global.md", "src/db.py\n"));
  EXPECT_THAT(state({"impact", "--plan"}).out, HasSubstr("plan: global.md"));

  // Claude Code folds every character but letters and digits into "-".
  std::string key = repo_.string();
  // For example /tmp/my_repo becomes -tmp-my-repo. The cast matters because isalnum is undefined
  // for a negative char, which bytes outside ASCII can be.
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const fs::path store = base_ / "home/.claude/projects" / key / "plans";
  // Between the repository's folder and the project's store the later modification time wins:
  // stored.md is fresh and local.md an hour old, then stored.md is set back two hours and local.md
  // wins. By then global.md is newer than both and still not chosen.
  ASSERT_TRUE(core::atomic_write(store / "stored.md", "src/db.py\n"));
  ASSERT_TRUE(core::atomic_write(repo_ / ".claude/plans/local.md", "src/db.py\n"));
  fs::last_write_time(repo_ / ".claude/plans/local.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_THAT(state({"impact", "--plan"}).out, HasSubstr("plan: stored.md"));
  fs::last_write_time(store / "stored.md", fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_THAT(state({"impact", "--plan"}).out, HasSubstr("plan: local.md"));
}

// --- state diff ---------------------------------------------------------------------------

TEST_F(StateCommand, DiffComparesTheCommittedStateOfTwoRefs) {
  // Only the older location .trelbo/cache/state.yaml holds a state in this commit. The defaults
  // compare HEAD~1 with HEAD, so the first diff fails for want of an earlier commit.
  write(".trelbo/cache/state.yaml", "metadata: {serial: 1}\narchitecture: {api: {description: Old}}\n");
  commit("legacy layout");
  const core::RunResult one_commit = state({"diff"});
  EXPECT_EQ(one_commit.exit_code, 1);
  EXPECT_THAT(one_commit.err, HasSubstr("No .trelbostate found at ref 'HEAD~1'"));

  write(".trelbostate", "");
  write("x.txt", "x\n");
  commit("empty new layout");  // an empty .trelbostate falls back to the legacy path
  EXPECT_THAT(state({"diff"}).out, HasSubstr("No differences found."));

  write(".trelbostate", "metadata: {serial: 2}\narchitecture: {api: {description: Caf\xc3\xa9}}\n");
  commit("new layout");
  // Marks a commit with a valid state. The broken documents at the end are compared against it, so
  // the fault can only lie in HEAD.
  git({"tag", "good"});
  const core::RunResult yaml = state({"diff"});
  EXPECT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_TRUE(core::ends_with(yaml.out, "\n\n")) << yaml.out;
  EXPECT_THAT(yaml.out, HasSubstr("metadata:\n  serial:\n    after: 2\n    before: 1\n"));
  // HEAD~2 is the commit with the older layout, so this compares a state read from one location
  // with a state read from the other.
  const core::RunResult json = state({"diff", "--format", "json", "--from", "HEAD~2", "--to", "HEAD"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"Caf\\u00e9\""));
  EXPECT_EQ(Json::parse(json.out)["metadata"]["serial"], Json::parse(R"({"before":1,"after":2})"));
  // Categories that are lists or mappings of settings are compared too.
  write(".trelbostate", "metadata: {serial: 2}\narchitecture: {api: {description: Caf\xc3\xa9}}\n"
                        "tech_stack: [go, rust]\nconventions: {naming: camel}\n");
  commit("stack");
  // The list gains one item and the setting changes its value. The diff names just the added item
  // for the list, gives before and after for the setting, and leaves out architecture and
  // metadata, which stayed the same.
  write(".trelbostate", "metadata: {serial: 2}\narchitecture: {api: {description: Caf\xc3\xa9}}\n"
                        "tech_stack: [go, rust, zig]\nconventions: {naming: kebab}\n");
  commit("stack grows");
  const core::RunResult categories = state({"diff", "--format", "json"});
  EXPECT_EQ(categories.exit_code, 0) << categories.err;
  EXPECT_EQ(Json::parse(categories.out), Json::parse(R"({"tech_stack": {"added": ["zig"]},
                                                        "conventions": {"naming": {"before": "camel", "after": "kebab"}}})"))
      << categories.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--from", "HEAD", "--to", "HEAD"}, 0, "No differences found."},
      {{"--from", "no-such-ref"}, 1, "No .trelbostate found at ref 'no-such-ref'"},
      {{"--from", "--output=" + (base_ / "written").string()}, 2, "a git ref cannot begin with '-'"},
      {{"--to", "-p"}, 2, "a git ref cannot begin with '-'"},
      {{"--format", "JSON"}, 2, "JSON"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const core::RunResult result = state(args);
    EXPECT_EQ(result.exit_code, c.code) << core::join(c.args, " ");
    EXPECT_THAT(result.out + result.err, HasSubstr(c.message)) << core::join(c.args, " ");
  }
  EXPECT_FALSE(fs::exists(base_ / "written"));

  // A file with nothing but a comment is an error, whereas an empty one falls back to the older
  // location, as tested above. The messages use Python's type names for what was found instead of
  // a mapping.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"# a comment\n", "expected YAML mapping, got NoneType"},
           {"- a\n", "expected YAML mapping, got list"},
           {"a: [1\n", "not valid YAML"}}) {
    // Each round replaces the broken text and commits it, so HEAD is the new document while the
    // tag good stays where it was.
    write(".trelbostate", text);
    commit("broken");
    const core::RunResult broken = state({"diff", "--from", "good"});
    EXPECT_EQ(broken.exit_code, 1) << text;
    EXPECT_THAT(broken.err, HasSubstr("Invalid state at ref 'HEAD'")) << text;
    EXPECT_THAT(broken.err, HasSubstr(message)) << text;
  }
}


// --- state bootstrap ----------------------------------------------------------------------

class StateBootstrap : public StateCommand {
 protected:
  void SetUp() override {
    StateCommand::SetUp();
    cache("config.yaml", "project_id: 42\n");
  }
  // The key and the address are set for this run alone, not for the fixture, so a test can leave
  // either out by running the program directly.
  core::RunResult bootstrap(const std::vector<std::string>& extra, const std::string& api_url) {
    core::RunOptions run = options();
    run.env["TRELBO_API_KEY"] = "tk_test_key";
    run.env["TRELBO_API_URL"] = api_url;
    std::vector<std::string> argv = {TRELBO_BINARY, "state", "bootstrap"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return core::run(argv, run);
  }
  // The marker keeps a missing document apart from an empty one, which matters where a rollback
  // has to remove a file.
  std::string document(const std::string& name) {
    return core::read_file(repo_ / ".trelbo" / ".platform" / name).value_or("<absent>");
  }
  // Builds the message with which the peer makes the program write a document; the content is the
  // complete text of the file.
  static Json tool_call(const std::string& id, const std::string& name, const std::string& content) {
    return {{"type", "tool_call"}, {"id", id}, {"name", name}, {"args", {{"content", content}}}};
  }
};

const std::string SESSION_PATH = "/api/agent/projects/42/bootstrap/session";

TEST_F(StateBootstrap, ASuccessfulRunRecordsItselfAndCountsTheSerial) {
  for (int round = 1; round <= 2; ++round) {
    // The program speaks first, and the peer waits for the answer to its tool call before it
    // declares the session complete.
    support::WebSocketPeer peer([&](support::PeerSession& session) {
      session.receive();
      session.send(tool_call("s", "write_state", "architecture: {api: {}}\n"));
      session.receive();
      session.send({{"type", "complete"}, {"state_written", true}});
      session.receive();
    });
    support::PlatformServer platform;
    platform.reply("POST", SESSION_PATH, 200, {{"ws_url", peer.url()}, {"token", "t"}});
    // The first round finds no state and may start without a flag; the second finds the one just
    // written and needs --refresh.
    const core::RunResult run = bootstrap(round == 1 ? std::vector<std::string>{} : std::vector<std::string>{"--refresh"},
                                          platform.url());
    peer.stop();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("State saved locally and synced to trelbo servers."));
    // The run is recorded in config.yaml beside the link, which must survive. The serial of the
    // second round is 2 because it is counted on from the record of the first. A time such as
    // 2024-01-02T03:04:05Z has 20 characters.
    const Json config = core::yaml_load(document("config.yaml"));
    EXPECT_EQ(config["project_id"], 42);
    EXPECT_EQ(config["state_bootstrap"]["method"], "websocket");
    EXPECT_EQ(config["state_bootstrap"]["serial"], round);
    EXPECT_EQ(config["state_bootstrap"]["completed_at"].get<std::string>().size(), 20u);
  }
  // State there and no --refresh: nothing starts.
  const core::RunResult again = bootstrap({}, "http://127.0.0.1:9");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.err, HasSubstr("State already exists. Use --refresh to re-analyze."));
  EXPECT_THAT(again.out, HasSubstr("Current state:"));
  EXPECT_THAT(again.out, HasSubstr("  Categories: architecture"));
}

TEST_F(StateBootstrap, TheClosingLineSaysWhetherThePlatformKeptTheState) {
  struct Case {
    Json complete;
    std::string closing;
  };
  // An answer that does not mention persisted counts as kept. With persisted false the local
  // documents are still good, so the exit code stays 0 and only the closing line and a warning
  // change.
  const std::vector<Case> cases = {
      {{{"type", "complete"}, {"state_written", true}}, "State saved locally and synced to trelbo servers."},
      {{{"type", "complete"}, {"state_written", true}, {"persisted", false}, {"persist_failures", {"state", "map"}}},
       "State saved locally, but not synced to trelbo servers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closing);
    support::WebSocketPeer peer([&](support::PeerSession& session) {
      session.receive();
      session.send(tool_call("s", "write_state", "architecture: {api: {}}\n"));
      session.receive();
      session.send(c.complete);
      session.receive();
    });
    support::PlatformServer platform;
    platform.reply("POST", SESSION_PATH, 200, {{"ws_url", peer.url()}, {"token", "t"}});
    const core::RunResult run = bootstrap({"--refresh"}, platform.url());
    peer.stop();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.closing));
    // A state the platform did not keep is never announced as synced.
    if (c.complete.contains("persisted")) {
      EXPECT_THAT(run.out, HasSubstr("Warning: could not sync state, map to trelbo servers."));
      EXPECT_THAT(run.out, Not(HasSubstr("saved locally and synced")));
    }
  }
}

TEST_F(StateBootstrap, TheWebSocketHostsTheUserNamedAreTakenFromTheSettings) {
  struct Case {
    std::optional<std::string> env;
    std::string file;
    int exit_code;
  };
  // The session answer sends the program to localhost, which is refused unless the user has named
  // that host. Names in the variable are trimmed and compared without regard to case. The config
  // file may hold a YAML list or one string with commas.
  const std::vector<Case> cases = {
      {std::nullopt, "", 1},
      {" LocalHost , other.example", "", 0},
      {std::nullopt, "ws_hosts: [localhost]\n", 0},
      {std::nullopt, "ws_hosts: other.example, localhost\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or(c.file));
    support::WebSocketPeer peer([&](support::PeerSession& session) {
      session.receive();
      // A session may complete without writing any document, and the run still counts as a
      // success.
      session.send({{"type", "complete"}});
      session.receive();
    });
    support::PlatformServer platform;
    platform.reply("POST", SESSION_PATH, 200, {{"ws_url", peer.url("/ws", "localhost")}, {"token", "t"}});
    ASSERT_TRUE(core::atomic_write(base_ / "home" / ".trelbo" / "config.yaml", c.file));
    core::RunOptions run = options();
    run.env["TRELBO_API_KEY"] = "tk_test_key";
    run.env["TRELBO_API_URL"] = platform.url();
    run.env["TRELBO_WS_HOSTS"] = c.env;
    const core::RunResult result = core::run({TRELBO_BINARY, "state", "bootstrap", "--refresh"}, run);
    peer.stop();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    // A refused host must not be contacted at all, so the peer sees a connection only when the run
    // succeeds.
    EXPECT_EQ(peer.connected(), c.exit_code == 0);
  }
}

TEST_F(StateBootstrap, AFailureHalfWayPutsEveryOldDocumentBack) {
  cache("trelbomap.yaml", "old map\n");
  cache("trelborules.yaml", "old rules\n");
  // The peer waits for the answer to each tool call, so both documents have been dealt with before
  // the error is sent. The rules are not part of this session and must come through unchanged.
  support::WebSocketPeer peer([&](support::PeerSession& session) {
    session.receive();
    session.send(tool_call("m", "write_map", "new map\n"));
    session.receive();
    session.send(tool_call("s", "write_state", "new state\n"));
    session.receive();
    session.send({{"type", "error"}, {"message", "analysis failed"}});
    session.receive();
  });
  support::PlatformServer platform;
  platform.reply("POST", SESSION_PATH, 200, {{"ws_url", peer.url()}, {"token", "t"}});
  const core::RunResult run = bootstrap({}, platform.url());
  peer.stop();
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("Bootstrap failed. Previous state has been restored."));
  // The documents that were there come back byte for byte; the one this run made goes.
  EXPECT_EQ(document("trelbomap.yaml"), "old map\n");
  EXPECT_EQ(document("trelborules.yaml"), "old rules\n");
  EXPECT_EQ(document("trelbostate.yaml"), "<absent>");
}

TEST_F(StateBootstrap, RefusesWithoutKeyOrLink) {
  core::RunOptions run = options();
  // The link from SetUp is in place here, so the missing key is the reason. The second run has a
  // key but an empty config, and is refused before the address it was given matters.
  const core::RunResult no_key = core::run({TRELBO_BINARY, "state", "bootstrap"}, run);
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_THAT(no_key.err, HasSubstr("No API key found. Sign in with `trelbo auth login`."));
  cache("config.yaml", "{}\n");
  const core::RunResult unlinked = bootstrap({}, "http://127.0.0.1:9");
  EXPECT_EQ(unlinked.exit_code, 1);
  EXPECT_THAT(unlinked.err, HasSubstr("Bootstrap: this repository is not linked"));
}

TEST_F(StateBootstrap, CtrlCPutsTheOldStateBackAndEndsWith130) {
  cache("trelbostate.yaml", "old state\n");
  support::WebSocketPeer peer([&](support::PeerSession& session) {
    session.receive();
    session.send(tool_call("s", "write_state", "half written\n"));
    session.receive();
    // Sent once the write has been answered, this message is the test's signal: when its text
    // shows on the terminal, the old state has already been replaced and there is something to
    // restore.
    session.send({{"type", "progress"}, {"phase", "analyzing"}, {"message", "deep in thought"}});
    // Keeps the connection open until the program ends it. If the peer left first, the run would
    // end for that reason and not because of Ctrl+C.
    while (session.receive()) {
    }
  });
  support::PlatformServer platform;
  platform.reply("POST", SESSION_PATH, 200, {{"ws_url", peer.url()}, {"token", "t"}});
  auto env = options().env;
  env["TRELBO_API_KEY"] = "tk_test_key";
  env["TRELBO_API_URL"] = platform.url();
  // The program gets a terminal of its own, since it is the terminal that turns the typed byte 3
  // into an interrupt signal.
  support::PtySession pty({TRELBO_BINARY, "state", "bootstrap", "--refresh"}, env, repo_);
  ASSERT_TRUE(pty.expect("deep in thought")) << pty.output();
  pty.type("\x03");
  // 130 is the shell convention of 128 plus the signal number, here 2 for SIGINT.
  EXPECT_EQ(pty.finish(), 130) << pty.output();
  peer.stop();
  EXPECT_THAT(pty.output(), HasSubstr("Bootstrap cancelled."));
  EXPECT_THAT(pty.output(), HasSubstr("Restored previous state files."));
  EXPECT_EQ(document("trelbostate.yaml"), "old state\n");
}

TEST_F(StateBootstrap, CtrlCWhileTheSessionRequestIsOutstandingEndsAtOnce) {
  cache("trelbostate.yaml", "old state\n");
  support::PlatformServer platform;
  // Tells the test that the request has reached the handler, so Ctrl+C is typed while the program
  // waits for an answer and not before. A promise can be set only once, which suits the single
  // request checked at the end.
  std::promise<void> arrived;
  platform.on("POST", SESSION_PATH, [&](const support::RecordedRequest&, httplib::Response& response) {
    arrived.set_value();
    // No answer until the server stops: only Ctrl+C can end the wait.
    platform.wait_unless_stopping(std::chrono::minutes(5));
    response.status = 503;
  });
  auto env = options().env;
  env["TRELBO_API_KEY"] = "tk_test_key";
  env["TRELBO_API_URL"] = platform.url();
  support::PtySession pty({TRELBO_BINARY, "state", "bootstrap", "--refresh"}, env, repo_);
  ASSERT_EQ(arrived.get_future().wait_for(support::PATIENCE), std::future_status::ready) << pty.output();
  pty.type("\x03");
  EXPECT_EQ(pty.finish(), 130) << pty.output();
  EXPECT_THAT(pty.output(), HasSubstr("Bootstrap cancelled."));
  EXPECT_EQ(platform.request_count(), 1u);
  EXPECT_EQ(document("trelbostate.yaml"), "old state\n");
  // The handler may still be waiting and refers to locals of this test, so the server is stopped
  // while they exist.
  platform.stop();
}

// --- MCP --------------------------------------------------------------------------------

class StateMcp : public trelbo::testing::ProgramTest {
 protected:
  void cache(const std::string& name, const std::string& text) {
    ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / name, text));
  }
  // The answers to get_impact calls with these file lists, made through the
  // program's MCP server the way an agent host calls it.
  std::vector<Json> ask(const std::vector<Json>& file_lists) {
    std::string requests =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    for (std::size_t i = 0; i < file_lists.size(); ++i) {
      const Json call = {{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                         {"params", {{"name", "get_impact"}, {"arguments", {{"files", file_lists[i]}}}}}};
      requests += call.dump() + "\n";
    }
    const core::RunResult run = trelbo({"mcp", "serve"}, requests);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Json> answers;
    const std::vector<std::string> lines = core::py_splitlines(run.out);
    // The first line answers the initialize request, so the tool results start at index 1. Callers
    // check the number of answers before they index them, because the expectation below does not
    // stop the test.
    for (std::size_t i = 1; i < lines.size(); ++i) answers.push_back(Json::parse(lines[i])["result"]);
    EXPECT_EQ(answers.size(), file_lists.size()) << run.out;
    return answers;
  }
};

TEST_F(StateMcp, GetImpactAnswersElementsRulesAndUnmappedFiles) {
  const std::vector<Json> before = ask({Json::array({"src/a.py"})});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["isError"], false);
  // The tool's record is JSON text inside the JSON answer, so it has to be parsed a second time. A
  // missing map is an ordinary answer here, not an error.
  EXPECT_EQ(Json::parse(before[0]["content"][0]["text"].get<std::string>())["has_map"], false);

  cache("trelbomap.yaml", "architecture.api: [src/a.py, 'src/caf\xc3\xa9.py']\narchitecture.ci: [.github/]\n");
  cache("trelborules.yaml", "checks:\n  py: {description: Python style, applicable_files: ['*.py']}\n");
  // The absolute path must come back relative to the repository, and the workflow file is found
  // through the directory entry .github/ with its leading dot kept. The second call passes an
  // empty list.
  const std::vector<Json> answers =
      ask({Json::array({(repo_ / "src" / "a.py").string(), "src/caf\xc3\xa9.py", ".github/workflows/ci.yml", "README.md"}),
           Json::array()});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["isError"], false);
  const std::string text = answers[0]["content"][0]["text"].get<std::string>();
  // Checked on the raw text, because parsing would hide the difference: here the letter stands as
  // UTF-8, whereas the command's --json output escapes it.
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos) << "paths are written as they are: " << text;
  EXPECT_EQ(Json::parse(text), Json::parse(R"({
      "affected_elements":{"architecture.api":["src/a.py","src/caf\u00e9.py"],
                           "architecture.ci":[".github/workflows/ci.yml"]},
      "applicable_rules":{"py":{"slug":"py","type":"check","label":"Python style"}},
      "unmapped_files":["README.md"],"has_map":true})"));
  // With no files to look up, has_map is false even though a map is cached.
  EXPECT_EQ(Json::parse(answers[1]["content"][0]["text"].get<std::string>())["has_map"], false);
}

TEST_F(StateMcp, GetImpactOutsideARepositoryIsAToolError) {
  const fs::path outside = base_ / "plain";
  fs::create_directories(outside);
  core::RunOptions run = options();
  run.cwd = outside;
  // A single request without initialize, so the whole of stdout is one answer and can be parsed as
  // it is. The failure arrives as a tool result with isError set, which is not the same as a
  // JSON-RPC error.
  run.input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_impact","arguments":{"files":["a.py"]}}})"
      "\n";
  const core::RunResult result = core::run({TRELBO_BINARY, "mcp", "serve"}, run);
  const Json answer = Json::parse(result.out)["result"];
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["content"][0]["text"], "not inside a git repository");
}

}  // namespace
}  // namespace trelbo::commands
