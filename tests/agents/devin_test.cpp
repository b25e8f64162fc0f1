/*
 * Runs the Devin adapter against real SQLite databases that the tests fill themselves. Small
 * builders produce chat messages as JSON, DevinStore writes them as rows, and the tests compare
 * what the adapter reads back: session lookup, the walk over one session's messages, telemetry and
 * notes, and the scan that ties commits to sessions. The fixture points HOME and VORAZO_SESSION_DB
 * into a private temporary tree, so the adapter reaches the store through the environment. Log
 * messages are captured, because several failures show only as an empty answer plus a log line.
 * The last tests cover hook rows, attention items and skill files.
 */
#include "agents/devin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "services/health_checks.hpp"
#include "services/hook_installer.hpp"
#include "support/git_env.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_store.hpp"
#include "support/test_tree.hpp"

namespace {

namespace agents = trelbo::agents;
namespace core = trelbo::core;
namespace fs = std::filesystem;
using agents::DevinAdapter;
using core::Json;
using trelbo::support::ScopedEnv;
using trelbo::support::SqliteWriter;

// --- Devin's store, as Devin lays it out -------------------------------------------------

constexpr const char* kDevinSchema =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT NOT NULL, last_activity_at REAL, "
    "model TEXT);"
    "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "chat_message TEXT, created_at REAL NOT NULL);"
    "CREATE INDEX message_nodes_session ON message_nodes (session_id, row_id);";

// Writes rows in the schema above. The constructor creates the tables without IF NOT EXISTS, so
// the path must not already hold them.
class DevinStore {
 public:
  explicit DevinStore(const fs::path& path, bool wal = false) : writer_(path, wal) { writer_.exec(kDevinSchema); }

  // An absent last_activity or model becomes SQL NULL, while an empty model string is stored as
  // such; the walk test relies on that difference. The id is the primary key, so each session can
  // be inserted once per store.
  void session(const std::string& id, const std::string& directory, std::optional<double> last_activity = 1.0,
               std::optional<std::string> model = "claude-sonnet-4-5-20250929") {
    // The parameters are views into the arguments, which stay alive until run returns.
    std::vector<core::SqlParam> params{std::string_view(id), std::string_view(directory)};
    // Both branches are wrapped in SqlParam because a double and nullptr have no common type for
    // the conditional operator.
    params.push_back(last_activity ? core::SqlParam(*last_activity) : core::SqlParam(nullptr));
    params.push_back(model ? core::SqlParam(std::string_view(*model)) : core::SqlParam(nullptr));
    writer_.run("INSERT INTO sessions (id, working_directory, last_activity_at, model) VALUES (?, ?, ?, ?)", params);
  }
  // The default created_at is the same for each message, so tests that do not care about time
  // depend on insertion order alone.
  void message(const std::string& session_id, const Json& chat_message, double created_at = 1000.0) {
    raw(session_id, core::dumps_default(chat_message), created_at);
  }
  // Stores the text unchecked, which lets a test insert rows that are not JSON or not an object.
  // The ascending row_id records the order of the calls.
  void raw(const std::string& session_id, const std::string& text, double created_at = 1000.0) {
    writer_.run("INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES (?, ?, ?)",
                {std::string_view(session_id), std::string_view(text), created_at});
  }
  SqliteWriter& writer() { return writer_; }

 private:
  SqliteWriter writer_;
};

// The input argument is the uncached part of the prompt. The expected summaries add both cache
// counts to it, so metrics(10, 90, 5, 2) stands for a prompt of 10 + 90 + 5 = 105 tokens and 2
// output tokens.
Json metrics(long long input, long long cache_read, long long cache_creation, long long output) {
  return Json{{"input_tokens", input},
              {"cache_read_tokens", cache_read},
              {"cache_creation_tokens", cache_creation},
              {"output_tokens", output}};
}

// An empty id leaves the key out instead of storing an empty string, which is how the tests build
// a call that cannot be recognised when it is recorded again.
Json call(const std::string& id, const std::string& name, Json arguments) {
  Json out = Json::object();
  if (!id.empty()) out["id"] = id;
  out["name"] = name;
  out["arguments"] = std::move(arguments);
  return out;
}

// An empty request_id or a null usage leaves its key out of the metadata. The message_id is
// written even when empty, so a test can store a message with a blank id.
Json assistant(const std::string& message_id, const std::string& request_id, Json usage,
               Json tool_calls = Json::array()) {
  Json metadata = Json::object();
  if (!request_id.empty()) metadata["request_id"] = request_id;
  if (!usage.is_null()) metadata["metrics"] = std::move(usage);
  return Json{{"message_id", message_id},
              {"role", "assistant"},
              {"content", "Working on it."},
              {"metadata", std::move(metadata)},
              {"tool_calls", std::move(tool_calls)}};
}

// The call_id ties the result to an earlier tool call, and the walk test puts an "Exit code: N"
// line in the content to say whether that call succeeded.
Json tool_result(const std::string& message_id, const std::string& call_id, const std::string& content) {
  return Json{{"message_id", message_id}, {"role", "tool"}, {"tool_call_id", call_id}, {"content", content}};
}

// A private HOME, a repository and Devin's store named by VORAZO_SESSION_DB.
class DevinWorld : public ::testing::Test {
 protected:
  // Creates the folders but not the database file. A test that never calls store() therefore
  // starts with a store path where nothing exists.
  void SetUp() override {
    // The path is made canonical because sessions are matched by their directory string. If the
    // temporary folder lay behind a symlink, repo_ would differ from its resolved form and
    // repo_keys would return two keys where the tests expect one.
    base_ = fs::canonical(core::make_temp_dir("trelbo-devin-test-"));
    home_ = base_ / "home";
    repo_ = base_ / "repo";
    fs::create_directories(home_);
    fs::create_directories(repo_);
    store_path_ = base_ / "devin" / "sessions.db";
    fs::create_directories(store_path_.parent_path());
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_.string());
    db_env_ = std::make_unique<ScopedEnv>("VORAZO_SESSION_DB", store_path_.string());
    // The sink captures this fixture and keeps only the message text, so it has to be removed
    // before the fixture goes away.
    core::set_log_sink([this](core::LogLevel, std::string_view, std::string_view message) {
      debug_.emplace_back(message);
    });
  }
  // The sink goes first because it writes into debug_; the two environment overrides are then
  // dropped in the reverse order of their creation.
  void TearDown() override {
    core::set_log_sink(nullptr);
    db_env_.reset();
    home_env_.reset();
    trelbo::support::remove_test_tree(base_);
  }

  // Opens the database on first use, so wal counts only on the first call of a test. Tests that
  // need an absent, foreign or damaged file at store_path_ must not call this before they are done
  // with it.
  DevinStore& store(bool wal = false) {
    if (!store_) store_ = std::make_unique<DevinStore>(store_path_, wal);
    return *store_;
  }
  std::string repo() const { return repo_.string(); }
  // Matches only at the start of a message: rfind with position 0 cannot find the prefix further
  // in. Details after the prefix, such as an SQLite error text, stay free to vary.
  bool logged(std::string_view prefix) const {
    for (const auto& line : debug_)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  DevinAdapter adapter_;
  fs::path base_, home_, repo_, store_path_;
  std::unique_ptr<ScopedEnv> home_env_, db_env_;
  std::unique_ptr<DevinStore> store_;
  // Captured messages in the order they arrived. A test that cares only about a later step clears
  // the list first.
  std::vector<std::string> debug_;
};

// --- Store location and detection ----------------------------------------------------------

TEST_F(DevinWorld, TheVariableNamesTheStoreAndIsTheDetectionSignal) {
  // HOME is the private folder here, so the default location also lies inside the test tree.
  const fs::path fallback = home_ / ".local" / "share" / "devin" / "cli" / "sessions.db";
  struct Case {
    std::optional<std::string> value;
    bool detected;
    fs::path path;
  };
  // Surrounding blanks are trimmed, a value of blanks only counts as unset, and a leading tilde is
  // kept literally rather than expanded to HOME.
  for (const Case& c : std::vector<Case>{{"  /x/s.db \t", true, "/x/s.db"},
                                         {"   ", false, fallback},
                                         {std::nullopt, false, fallback},
                                         {"~/s.db", true, "~/s.db"}}) {
    // The variable changes while the same adapter stays in use, so detection has to read the
    // environment on each call and must not remember an earlier answer.
    db_env_->set(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(adapter_.detect(), c.detected);
    EXPECT_EQ(DevinAdapter::session_db_path(), c.path);
  }
}

// Falling back to the default store would report sessions from a database the user did not name,
// so an unusable named path has to yield nothing.
TEST_F(DevinWorld, AMissingNamedStoreIsNotReplacedByTheDefaultOne) {
  // A store at the default place holds a session of the repository...
  fs::create_directories(home_ / ".local" / "share" / "devin" / "cli");
  DevinStore fallback(home_ / ".local" / "share" / "devin" / "cli" / "sessions.db");
  fallback.session("s1", repo());
  // ...but the variable names a file that is not there, or a directory.
  for (const fs::path& named : {base_ / "absent.db", base_}) {
    db_env_->set(named.string());
    // Detection depends on the variable being set, not on the file being there, so it stays true
    // for both an absent file and a directory.
    EXPECT_TRUE(adapter_.detect());
    EXPECT_FALSE(DevinAdapter::connect(named));
    EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
    EXPECT_EQ(adapter_.session_notes_failure_reason(repo_), "store-missing");
  }
  // An absent store is an ordinary state, so none of the calls above may log anything.
  EXPECT_TRUE(debug_.empty());
}

// Sessions are looked up by these strings. A path that equals its resolved form gives one key, so
// nothing is matched twice; a link gives two, the given form first. The last case shows that
// doubled slashes, "." and a trailing slash are removed without resolving the link.
TEST_F(DevinWorld, RepositoryKeysAreTheGivenAndTheResolvedForm) {
  fs::create_symlink(repo_, base_ / "link");
  EXPECT_EQ(DevinAdapter::repo_keys(repo_), std::vector<std::string>{repo()});
  EXPECT_EQ(DevinAdapter::repo_keys(base_ / "link"), (std::vector<std::string>{(base_ / "link").string(), repo()}));
  EXPECT_EQ(DevinAdapter::repo_keys(base_.string() + "//link/./"),
            (std::vector<std::string>{(base_ / "link").string(), repo()}));
}

// --- Binding ---------------------------------------------------------------------------------

TEST_F(DevinWorld, OnlySessionsRecordedInTheRepositoryItselfBelongToIt) {
  fs::create_symlink(repo_, base_ / "link");
  store().session("newest", repo(), 30.0);
  store().session("older", (base_ / "link").string(), 20.0);
  // A session without a last activity still belongs to the repository but is listed after the
  // dated ones.
  store().session("undated", repo(), std::nullopt);
  // This session and the next two are more recent than "newest". They would win the lookup if
  // directories were matched by prefix, if a trailing slash were ignored, or if the directory were
  // not checked.
  store().session("sub", repo() + "/src", 40.0);
  store().session("slash", repo() + "/", 40.0);
  store().session("other", (base_ / "other").string(), 50.0);

  EXPECT_EQ(adapter_.get_session_id(repo_), "newest");
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"newest", "undated"}));
  // Through the link both forms match: the one recorded as given and the resolved one.
  EXPECT_EQ(adapter_.list_session_ids(base_ / "link"), (std::vector<std::string>{"newest", "older", "undated"}));
  // This folder is never created on disk; the lookup compares recorded strings and does not need
  // the directory to exist.
  EXPECT_EQ(adapter_.list_session_ids(base_ / "other"), std::vector<std::string>{"other"});
  EXPECT_EQ(adapter_.get_session_id(base_ / "nowhere"), std::nullopt);
}

// A name given by the caller has to pass a check of its form and also match a session recorded for
// this repository. A name that does neither gets no substitute, not even the newest session.
TEST_F(DevinWorld, ANamedSessionMustBeOneOfTheRepositorysOwn) {
  // One letter plus 127 more makes 128 characters, which is accepted; the table below adds one
  // more to get 129.
  const std::string long_id = "a" + std::string(127, 'b');
  store().session("newest", repo(), 30.0);
  store().session("older", repo(), 20.0);
  store().session(long_id, repo(), 10.0);
  store().session("a.b", repo(), 5.0);
  store().session("elsewhere", (base_ / "other").string(), 50.0);
  struct Case {
    std::optional<std::string> named;
    std::optional<std::string> resolved;
    std::string reason;
  };
  // "a.b" is refused although the store holds it for this repository, so the form check applies
  // even to existing ids. An empty name is not the same as no name: it resolves to nothing instead
  // of the newest session. "NEWEST" shows that case matters.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "newest", "parse-error"},
           {"older", "older", "parse-error"},
           {long_id, long_id, "parse-error"},
           {long_id + "b", std::nullopt, "session-missing"},
           {"", std::nullopt, "session-missing"},
           {"a.b", std::nullopt, "session-missing"},
           {"new est", std::nullopt, "session-missing"},
           {"_newest", std::nullopt, "session-missing"},
           {"NEWEST", std::nullopt, "session-missing"},
           {"elsewhere", std::nullopt, "session-missing"},
       }) {
    SCOPED_TRACE(c.named.value_or("<none>"));
    EXPECT_EQ(adapter_.resolve_session(repo_, c.named), c.resolved);
    // The reason follows the resolution: "session-missing" goes with a name that resolves to
    // nothing, and "parse-error" with one that does resolve, where any failure must lie in reading
    // the session.
    EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, c.named), c.reason);
  }
}

// Covers two kinds of unusable file: a valid database whose sessions table lacks the expected
// columns, and bytes that are no database. Both must give empty answers and throw nothing.
TEST_F(DevinWorld, AStoreOfAnotherShapeOrNotADatabaseAnswersNothing) {
  {
    // The inner scope closes this writer before the file is removed and replaced below.
    SqliteWriter foreign(store_path_);
    foreign.exec("CREATE TABLE sessions (id TEXT, cwd TEXT)");
  }
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(logged("Devin sessions query failed"));
  fs::remove(store_path_);
  std::ofstream(store_path_, std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_), std::nullopt);
  EXPECT_EQ(adapter_.get_session_notes(repo_), nullptr);
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {"0123456789abcdef"}).empty());
  // The reason is not "store-missing" as for an absent path, because a file does exist at the
  // named place.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_), "session-missing");
}

// --- The walk ------------------------------------------------------------------------------------

TEST_F(DevinWorld, TheWalkKeepsTheLastCopyOfEachMessageAndCountsEachRequestOnce) {
  // The empty model is expected to come back as no model at all.
  store().session("s", repo(), 1.0, "");
  // m1 is stored three times while request r1 grows; only its last copy counts.
  store().message("s", assistant("m1", "r1", metrics(1, 1, 1, 1)));
  store().raw("s", "{not json");
  store().message("s", assistant("m2", "r2", metrics(1000, 0, 0, 1)));
  store().message("s", assistant("m1", "r1", metrics(5, 5, 5, 5)));
  store().raw("s", "[1, 2]");
  store().message("s", assistant("m1", "r1", metrics(10, 90, 5, 2)));
  // A later message of r2 replaces r2's metrics but keeps its place after r1.
  store().message("s", assistant("m3", "r2", metrics(20, 0, 0, 3)));
  // This row and the next two must add nothing: one has the user role, one a blank message id, and
  // one belongs to another session. Each carries sevens, so a wrongly counted row would show in
  // the sums.
  store().message("s", Json{{"message_id", "u1"}, {"role", "user"}, {"metadata", {{"request_id", "r9"}, {"metrics", metrics(7, 7, 7, 7)}}}});
  store().message("s", assistant("", "r8", metrics(7, 7, 7, 7)));
  store().message("other", assistant("x", "r7", metrics(7, 7, 7, 7)));

  auto walk = DevinAdapter::walk_session("s");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->model, std::nullopt);
  // Request r1 counts 10 + 90 + 5 = 105 and r2 counts 20, giving 125 input, of which 10 + 20 = 30
  // is uncached; output is 2 + 3 = 5. The 1000 tokens of m2 are gone because m3 replaced the
  // metrics of r2.
  EXPECT_EQ(walk->token_summary(),
            (Json{{"input", 125}, {"output", 5}, {"cache_read", 90}, {"cache_creation", 5}, {"input_uncached", 30}}));
  EXPECT_EQ(walk->request_metrics.size(), 2u);
  EXPECT_EQ(walk->request_metrics.back().first, "r2");
  // Only the final request counts here: 20 + 0 + 0. This is the figure that shows how full the
  // context is, unlike the sum over requests.
  EXPECT_EQ(walk->last_request_prompt_total(), 20);

  EXPECT_FALSE(DevinAdapter::walk_session("absent"));
}

// One batch of calls drives each collector of the walk, so a call often matters to several of the
// checks below. Calls are recognised by id, and results are joined to them by the same id.
TEST_F(DevinWorld, ToolCallsFeedTheTallyTheTraceTheWrittenFilesAndTheMilestones) {
  fs::create_directories(repo_ / "src");
  // The file is created because the reported change of a write depends on whether its path exists
  // in the repository.
  std::ofstream(repo_ / "src" / "kept.py") << "x = 1\n";
  store().session("s", repo());
  Json calls = Json::array({
      call("c1", "exec", {{"command", "  pytest -q  "}}),
      call("c2", "write", {{"file_path", "src/kept.py"}, {"content", "x = 2\n"}}),
      call("c3", "write", {{"file_path", (repo_ / "gone.txt").string()}}),
      call("c4", "edit", {{"file_path", (repo_ / "gone.txt").string()}}),
      call("c5", "notebook_edit", {{"notebook_path", "nb.ipynb"}}),
      call("c6", "mcp_call_tool", {{"server_name", "trelbo"}, {"tool_name", "get_memories"},
                                   {"arguments", {{"key", "db-choice"}}}}),
      call("c7", "mcp_call_tool", {{"server_name", "trelbo"}, {"tool_name", "get_memories"},
                                   {"arguments", {{"key", "private"}}}}),
      call("c8", "mcp_call_tool", {{"server_name", "github"}, {"tool_name", "list_prs"}}),
      call("c9", "mcp_call_tool", {{"server_name", "github"}, {"tool_name", ""}}),
      call("c10", "skill", {{"skill", "trelbo-review"}}),
      call("c11", "skill", {{"command", "list"}, {"skill", "trelbo-review"}}),
      call("", "read", {{"file_path", "README.md"}}),
      call("c12", "", Json::object()),
      call("c13", "write", {{"command", "git commit -m x"}, {"file_path", "w.txt"}}),
      call("c14", "exec", {{"cwd", "/"}}),
  });
  store().message("s", tool_result("t0", "c1", "Exit code: 1"));  // before the call: resolves nothing
  store().message("s", assistant("m1", "r1", metrics(1, 0, 0, 1), calls));
  // The same calls re-recorded in a later message are not observed again, except the
  // one without an id.
  store().message("s", assistant("m2", "r2", metrics(1, 0, 0, 1), Json::array({calls[0], calls[11]})));
  // This result follows its call, so it decides the outcome of the pytest run; the earlier "Exit
  // code: 1" must leave no trace.
  store().message("s", tool_result("t1", "c1", "collected 3 items\nExit code: 0"));

  // The set limits which memory keys may be reported: "db-choice" is counted further down, while
  // the read of "private" must not appear.
  auto walk = DevinAdapter::walk_session("s", agents::ToolSet{"db-choice"}, repo_);
  ASSERT_TRUE(walk);
  EXPECT_TRUE(walk->saw_tool_event);
  // A write counts as added when the file exists (src/kept.py) and as deleted when it does not
  // (w.txt). An edit gives modified without that check, and the last call on a path wins: gone.txt
  // is absent, yet its write was followed by an edit. Paths keep the form the call used.
  EXPECT_EQ(walk->written.to_json(), Json::parse(R"([
      {"path": "src/kept.py", "change": "added"},
      {"path": ")" + (repo_ / "gone.txt").string() + R"(", "change": "modified"},
      {"path": "nb.ipynb", "change": "modified"},
      {"path": "w.txt", "change": "deleted"}])"));

  // The three writes are c2, c3 and c13. The read counts twice because it has no id to match its
  // second recording, while pytest counts once. Calls lacking a usable detail keep their plain
  // tool name: c9 has an empty tool_name, c14 no command, and c11 is a skill listing rather than a
  // skill run. The nameless c12 is not counted.
  const Json breakdown = *walk->histogram.result().tool_breakdown;
  EXPECT_EQ(breakdown.value("sh:pytest", 0), 1);
  EXPECT_EQ(breakdown.value("write", 0), 3);
  EXPECT_EQ(breakdown.value("mcp__github__list_prs", 0), 1);
  EXPECT_EQ(breakdown.value("mcp_call_tool", 0), 1);
  EXPECT_EQ(breakdown.value("Skill", 0), 1);
  EXPECT_EQ(breakdown.value("skill", 0), 1);
  EXPECT_EQ(breakdown.value("read", 0), 2);
  EXPECT_EQ(breakdown.value("exec", 0), 1);
  EXPECT_FALSE(breakdown.contains(""));
  EXPECT_EQ(walk->histogram.skill_calls(), (Json{{"trelbo-review", 1}}));
  EXPECT_EQ(walk->histogram.memory_reads(), (Json{{"db-choice", 1}}));

  // The trace groups differently from the tally: trelbo's own calls get a row with the short tool
  // name as label, while the tool of another server goes under "Other" with its full name.
  bool trelbo_row = false, other_full_name = false;
  for (const Json& row : walk->trace_agg.finalize()) {
    if (row["tool"] == "trelbo") trelbo_row = row["children"][0]["label"] == "get_memories";
    if (row["tool"] == "Other")
      for (const Json& child : row["children"]) other_full_name |= child["label"] == "mcp__github__list_prs";
  }
  EXPECT_TRUE(trelbo_row);
  EXPECT_TRUE(other_full_name);

  const auto& summary = walk->milestones.summary();
  ASSERT_EQ(summary.size(), 1u);  // the write's commit-like command is no milestone
  EXPECT_EQ(summary[0].first, "test");
  // The value comes from the "Exit code: 0" result; had the result stored ahead of its call been
  // joined to c1, the run could have shown as failed.
  EXPECT_EQ(summary[0].second.last_failed, false);
}

// Edits 201 distinct files, f0 to f200, one more than the list holds. The surplus path is dropped
// and no earlier one is pushed out to make room.
TEST_F(DevinWorld, WrittenFilesStopAtTheCapWhileKnownPathsStillChange) {
  store().session("s", repo());
  Json calls = Json::array();
  for (int i = 0; i < 201; ++i) calls.push_back(call("w" + std::to_string(i), "edit", {{"file_path", "f" + std::to_string(i)}}));
  // Comes after the list is full, yet must still change the entry of f0. That file is not on disk,
  // so its edit turns into deleted while it keeps its place at the front.
  calls.push_back(call("again", "write", {{"file_path", "f0"}}));
  store().message("s", assistant("m1", "r1", metrics(1, 0, 0, 1), calls));
  auto walk = DevinAdapter::walk_session("s", std::nullopt, repo_);
  ASSERT_TRUE(walk);
  ASSERT_EQ(walk->written.size(), agents::MAX_WRITTEN_FILES);
  EXPECT_EQ(walk->written.entries().front(), (Json{{"path", "f0"}, {"change", "deleted"}}));
  EXPECT_EQ(walk->written.entries().back()["path"], "f199");
}

// --- Views ------------------------------------------------------------------------------------

TEST_F(DevinWorld, TelemetryAndNotesOfOneSession) {
  // The four sessions differ in what they recorded: token metrics, only a tool call, neither of
  // these, and metrics in another directory. Their activity times make "tokens" the newest one of
  // this repository.
  store().session("tokens", repo(), 30.0, "claude-haiku-4-5-20251001");
  store().message("tokens", assistant("m1", "r1", metrics(10, 90, 5, 2)));
  store().message("tokens", assistant("m2", "r2", metrics(3, 100, 0, 4)));
  store().session("tools", repo(), 20.0, "gpt-5");
  store().message("tools", assistant("m1", "", nullptr, Json::array({call("c1", "exec", {{"command", "git status"}})})));
  store().session("quiet", repo(), 10.0);
  store().message("quiet", assistant("m1", "", nullptr));
  store().session("foreign", (base_ / "other").string(), 50.0);
  store().message("foreign", assistant("m1", "r1", metrics(10, 90, 5, 2)));

  auto heuristic = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(heuristic);
  // The two prompts are 10 + 90 + 5 = 105 and 3 + 100 + 0 = 103, together 208, with 13 uncached
  // and 2 + 4 = 6 output. The match is heuristic because no session id was given.
  EXPECT_EQ(heuristic->to_dict(), Json::parse(R"({
      "tokens": {"input": 208, "output": 6, "cache_read": 190, "cache_creation": 5, "input_uncached": 13},
      "model": "claude-haiku-4-5-20251001", "api_call_count": 2, "completeness": "complete",
      "session_id_match": "heuristic", "skill_calls": {}, "memory_reads": {}})"));

  auto partial = adapter_.get_telemetry_for_session(repo_, std::string("tools"));
  ASSERT_TRUE(partial);
  // Without metrics the token and call-count keys are left out entirely instead of being reported
  // as zero, and the result is marked partial.
  EXPECT_EQ(partial->to_dict(), Json::parse(R"({
      "model": "gpt-5", "completeness": "partial", "session_id_match": "explicit",
      "tool_breakdown": {"sh:git": 1}, "skill_calls": {}, "memory_reads": {}})"));

  // A session with neither metrics nor tool calls gives no telemetry, although its notes are still
  // available below. The foreign session is refused even when named explicitly.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("quiet")), std::nullopt);
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("foreign")), std::nullopt);
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("")), std::nullopt);
  EXPECT_EQ(adapter_.get_session_notes(repo_, std::string("foreign")), nullptr);

  auto notes = adapter_.get_session_notes(repo_);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->session_id, "tokens");
  // Uses the last request alone, 3 + 100 + 0 = 103, not the session total of 208.
  EXPECT_EQ(notes->context_window, (Json{{"used", 103}, {"window", 200000}}));
  EXPECT_EQ(notes->tokens["input"], 208);
  EXPECT_FALSE(notes->trace_supported);
  EXPECT_TRUE(notes->writes_in_trace);

  auto tools = adapter_.get_session_notes(repo_, std::string("tools"));
  ASSERT_TRUE(tools);
  // With no metrics the used figure is null, not 0, which would read as an empty context.
  EXPECT_EQ(tools->context_window, (Json{{"used", nullptr}, {"window", nullptr}}));
  EXPECT_TRUE(tools->tokens.is_null());
  EXPECT_TRUE(tools->trace_supported);
  EXPECT_EQ(tools->trace[0]["tool"], "exec");

  auto quiet = adapter_.get_session_notes(repo_, std::string("quiet"));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->trace_supported);
  EXPECT_TRUE(quiet->written_files.empty());
}

// --- Store safety -------------------------------------------------------------------------------

TEST_F(DevinWorld, ReadingALiveStoreInAnOddlyNamedFolderChangesNothing) {
  // In an SQLite file URI an unescaped "?" begins the query part and "#" the fragment. A path put
  // into such a URI without escaping would be cut after "dev" and name a different file.
  const fs::path odd = base_ / "dev?in#1" / "sessions.db";
  fs::create_directories(odd.parent_path());
  db_env_->set(odd.string());
  // Built directly because store() would open store_path_ instead. The writer stays open in WAL
  // mode for the whole test, so the adapter reads next to a live connection.
  DevinStore live(odd, /*wal=*/true);
  live.session("s", repo());
  live.message("s", assistant("m1", "r1", metrics(10, 90, 5, 2), Json::array({call("c1", "exec", {{"command", "git commit -m fix"}})})),
               1000.0);
  live.message("s", Json{{"message_id", "m2"}, {"role", "assistant"}, {"content", "made 0123456789abcdef"}}, 1001.0);
  // Lists the names in the base folder, sorted because directory order is unspecified. It runs
  // again after the reads, where a stray file created from a cut path would show up.
  const auto names_before = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto listing = names_before();
  // Taken after the last insert, so any later difference comes from the adapter's reads.
  const auto before = trelbo::support::live_store_digests(odd);

  EXPECT_EQ(adapter_.get_session_id(repo_), "s");
  EXPECT_TRUE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_TRUE(adapter_.get_session_notes(repo_));
  // The message holds only the first 16 digits of this 40-digit SHA, so the match works on an
  // abbreviated form, and the answer is keyed by the full SHA that was asked for.
  const auto found = adapter_.sessions_mentioning(repo_, {"0123456789abcdef0123456789abcdef01234567"},
                                                  {.commit_times = agents::CommitTimes{{"0123456789abcdef0123456789abcdef01234567", 1010.0}}});
  EXPECT_EQ(found, (agents::ShaSessions{{"0123456789abcdef0123456789abcdef01234567", {"s"}}}));

  EXPECT_EQ(trelbo::support::live_store_digests(odd), before);
  EXPECT_EQ(names_before(), listing);
}

// --- Commit scan ---------------------------------------------------------------------------------

std::string sha_for(int n) {
  // Every SHA starts differently within its first seven digits, so a batch of n
  // SHAs has n prefixes.
  char text[41];
  // Seven digits plus 33 make 40, and the buffer has one more place for the terminator. For n = 1
  // this gives 5eed001, then 29 zeros, then 1eef, since 7919 is 0x1eef.
  std::snprintf(text, sizeof text, "%07x%033x", 0x5eed000 + n, n * 7919);
  return text;
}

// The answer with its SHAs in name order (the store decides the order of rows).
agents::ShaSessions by_sha(agents::ShaSessions found) {
  // Sorts its own copy, so both the expected and the found value can pass through it before
  // comparison.
  std::sort(found.begin(), found.end());
  return found;
}

// Asks for few and many SHAs at once, to show that the size of the request neither loses a mention
// nor assigns it to the wrong session.
TEST_F(DevinWorld, MentionsAreFoundInBatchesOfAnySize) {
  store().session("a", repo(), 2.0);
  store().session("b", repo(), 1.0);
  store().session("elsewhere", (base_ / "other").string(), 3.0);
  // One transaction around the inserts avoids a separate commit for each of the roughly 3000 rows.
  store().writer().exec("BEGIN");
  for (int n = 0; n < 3000; ++n) {
    const std::string session = n % 2 ? "a" : "b";
    // Each message names its SHA twice in a ten-digit form, yet the session must be listed once.
    // Odd numbers go to "a" and even ones to "b", which the check below uses to work out the
    // owner.
    store().message(session, Json{{"message_id", "m" + std::to_string(n)}, {"role", "assistant"},
                                  {"content", "pushed " + sha_for(n).substr(0, 10) + " and " + sha_for(n).substr(0, 10)}});
  }
  // SHA 7 is also mentioned by "a". This session belongs to another directory, so it must not
  // appear beside it.
  store().message("elsewhere", Json{{"message_id", "x"}, {"content", sha_for(7)}});
  // Upper-case hex is still a mention; a longer run that merely begins the same way is not.
  store().message("b", Json{{"message_id", "up"}, {"content", core::py_upper(sha_for(3000))}});
  store().message("a", Json{{"message_id", "long"}, {"content", sha_for(3001) + "ff"}});
  store().writer().exec("COMMIT");

  for (std::size_t batch : {std::size_t{5}, std::size_t{200}, std::size_t{201}, std::size_t{3002}}) {
    std::vector<std::string> shas;
    // The batch of five starts at 2995, so it asks for mentions near the end of the table; the
    // others start at 0.
    for (std::size_t n = 0; n < batch; ++n) shas.push_back(sha_for(static_cast<int>(batch == 5 ? n + 2995 : n)));
    if (batch == 3002) {
      shas[3000] = sha_for(3000);
      shas[3001] = sha_for(3001);
    }
    SCOPED_TRACE(batch);
    const agents::ShaSessions found = adapter_.sessions_mentioning(repo_, shas);
    // The largest batch asks for 3002 SHAs but finds 3001, because number 3001 occurs only inside
    // a longer hex run.
    ASSERT_EQ(found.size(), std::min<std::size_t>(batch, 3001));
    for (const auto& [sha, sessions] : found) {
      // The position in the request gives back the number behind the SHA, shifted by 2995 for the
      // small batch, and the parity of that number names the owner.
      const int n = static_cast<int>(std::find(shas.begin(), shas.end(), sha) - shas.begin());
      const int which = batch == 5 ? n + 2995 : n;
      EXPECT_EQ(sessions, std::vector<std::string>{which == 3000 || which % 2 == 0 ? "b" : "a"}) << sha;
    }
  }
  // Not hex, too short, or nothing: the store is not even asked.
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {"%", "abc", "zzzzzzzzzz"}).empty());
  // The store does mention this SHA, but no session is recorded for the given path, so the answer
  // is empty.
  EXPECT_TRUE(adapter_.sessions_mentioning(base_ / "nowhere", {sha_for(1)}).empty());
}

// Places the matches in the first, middle and last of 1200 sessions. A scan that covered only some
// of the sessions, for instance the most recent ones, would lose at least one.
TEST_F(DevinWorld, ARepositoryWithManySessionsIsScannedWhole) {
  store().writer().exec("BEGIN");
  for (int n = 0; n < 1200; ++n) store().session("s" + std::to_string(n), repo(), n);
  store().message("s0", Json{{"message_id", "1"}, {"content", "see " + sha_for(1)}});
  store().message("s1199", Json{{"message_id", "1"}, {"content", "see " + sha_for(1)}});
  // Names no SHA. It can be linked to the second commit only because it was written ten seconds
  // before that commit's time.
  store().message("s600", Json{{"message_id", "1"}, {"content", "git commit -m two"}}, 4990.0);
  store().writer().exec("COMMIT");
  const auto found = adapter_.sessions_mentioning(repo_, {sha_for(1), sha_for(2)},
                                                  {.commit_times = agents::CommitTimes{{sha_for(2), 5000.0}}});
  ASSERT_EQ(found.size(), 2u);
  auto mentioned = *agents::sessions_for(found, sha_for(1));
  // Sorted because this test checks which sessions are found, not their order.
  std::sort(mentioned.begin(), mentioned.end());
  EXPECT_EQ(mentioned, (std::vector<std::string>{"s0", "s1199"}));
  EXPECT_EQ(*agents::sessions_for(found, sha_for(2)), std::vector<std::string>{"s600"});
}

// A message containing a git commit command claims a commit made within the window after it, even
// if no SHA is mentioned. The sessions sit at and around the limits of that window.
TEST_F(DevinWorld, AGitCommitMessageProducesTheCommitsOfItsWindow) {
  const double window = agents::PRODUCER_WINDOW_SECONDS;
  store().session("at", repo(), 5.0);
  store().session("edge", repo(), 4.0);
  store().session("late", repo(), 3.0);
  store().session("early", repo(), 2.0);
  store().session("loud", repo(), 1.0);
  // Two commits follow this message, at 1000.7 and 1001.0. It may claim only the first, so the
  // third SHA is absent from the answer.
  store().message("at", Json{{"message_id", "1"}, {"content", "git commit -m one"}}, 1000.5);
  // Exactly one full window before the commit at 2000.0, which still counts; "early" lies one
  // second further back and does not.
  store().message("edge", Json{{"message_id", "1"}, {"content", "git commit -m edge"}}, 2000.0 - window);
  // Written one second after the commit, so it cannot have produced it.
  store().message("late", Json{{"message_id", "1"}, {"content", "git commit -m late"}}, 2001.0);
  store().message("early", Json{{"message_id", "1"}, {"content", "git commit -m early"}}, 2000.0 - window - 1.0);
  // Upper case must be recognised as well.
  store().message("loud", Json{{"message_id", "1"}, {"content", "GIT COMMIT -M LOUD"}}, 1990.0);
  const std::string first = sha_for(1), second = sha_for(2), third = sha_for(3);
  const agents::CommitTimes times{{first, 1000.7}, {second, 2000.0}, {third, 1001.0}};

  const auto found = adapter_.sessions_mentioning(repo_, {first, second, third}, {.commit_times = times});
  // "at" made one commit, the first of its window; the one a breath later is not its.
  EXPECT_EQ(by_sha(found), by_sha({{first, {"at"}}, {second, {"edge", "loud"}}}));
  // Without commit times there is nothing to compare the messages with, and none of them mentions
  // a SHA, so the answer is empty.
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {first, second}).empty());
}

// The scan for mentions and the search for producing messages are separate steps, and a failure of
// the second must not discard what the first has found.
TEST_F(DevinWorld, AFailingProducerStatementKeepsTheMentions) {
  {
    SqliteWriter writer(store_path_);
    // The message table has no created_at column. Mentions can be found without it, but matching
    // messages to commit times cannot work.
    writer.exec("CREATE TABLE sessions (id TEXT, working_directory TEXT, last_activity_at REAL, model TEXT);"
                "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY, session_id TEXT, chat_message TEXT);");
    writer.run("INSERT INTO sessions VALUES ('s', ?, 1, 'm')", {std::string_view(repo_.string())});
    // The text holds both a SHA and a git commit command, so it concerns both steps; the comma
    // ends the hex run and leaves the SHA a complete mention.
    writer.run("INSERT INTO message_nodes (session_id, chat_message) VALUES ('s', ?)",
               {std::string_view("see " + sha_for(1) + ", git commit")});
  }
  const auto found = adapter_.sessions_mentioning(repo_, {sha_for(1)}, {.commit_times = agents::CommitTimes{{sha_for(1), 5.0}}});
  EXPECT_EQ(found, (agents::ShaSessions{{sha_for(1), {"s"}}}));
  EXPECT_TRUE(logged("Devin producer scan failed (best-effort)"));
}

// --- Hook rows, attention and skills ---------------------------------------------------------------

TEST_F(DevinWorld, HookRowsLandInDevinsConfigAsTheHealthCheckReadsThem) {
  // Checks the rows themselves first, then installs them for real and lets the health check judge
  // the result, so the installer and the check have to agree on place and shape.
  auto rows = adapter_.get_hook_configs();
  ASSERT_EQ(rows.size(), 6u);
  for (const Json& row : rows) {
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    // Comparing lists makes the order of the keys part of the check, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "event", "matcher", "command", "phase"}));
    EXPECT_EQ(row["type"], "devin-hook");
    EXPECT_TRUE(row["command"].get<std::string>().ends_with("--agent devin"));
  }
  EXPECT_EQ(rows[0]["matcher"], "");
  EXPECT_EQ(rows[5]["event"], "PermissionRequest");
  // Changing a returned row must not affect later calls, so callers are free to edit what they
  // receive.
  rows[0]["command"] = "changed";
  EXPECT_NE(adapter_.get_hook_configs()[0]["command"], "changed");
  EXPECT_EQ(adapter_.get_session_start_config(),
            (Json{{"type", "devin-hook"}, {"event", "SessionStart"}, {"command", "trelbo sync --session-start"},
                  {"phase", "session_sync"}}));

  // Installed through the installer, every row is where the doctor looks for it.
  std::vector<std::unique_ptr<ScopedEnv>> git_env;
  // Unset for the rest of the test. An inherited GIT_DIR or GIT_WORK_TREE, for example, would make
  // the git init below act on a different repository.
  for (const char* name : {"GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                           "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
    git_env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  trelbo::support::use_private_git(home_, base_);
  // Registers the adapter for the length of this test, so the services below can find it by the
  // name used in the configuration.
  agents::ScopedAdapters registered({agents::make_devin_adapter()});
  ASSERT_EQ(core::run({"git", "init", "-q", repo_.string()}, {}).exit_code, 0);
  const fs::path config = trelbo::paths::config_yaml(repo_);
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "agents:\n  - devin\n";
  // The check has to fail before installation; otherwise the pass at the end would prove nothing.
  EXPECT_EQ(trelbo::services::check_agent_hooks(repo_).status, trelbo::services::CheckStatus::FAIL);
  trelbo::services::install_hooks(repo_, {.agents = std::vector<std::string>{"devin"}});
  const auto check = trelbo::services::check_agent_hooks(repo_);
  EXPECT_EQ(check.status, trelbo::services::CheckStatus::PASS) << check.detail;
}

// Payloads come from outside, so wrong types and empty values must lead to a general text or to no
// item, never to an exception.
TEST_F(DevinWorld, PermissionRequestsBecomeAttentionItems) {
  struct Case {
    Json payload;
    std::optional<std::string> text;
  };
  // hook_event_name takes precedence, so "PreToolUse" there suppresses the item even though event
  // says PermissionRequest. When it is empty or not a string, event is used instead. A tool name
  // that is empty or not a string gives the general wording, and a payload that is not an object
  // gives nothing.
  for (const Case& c : std::vector<Case>{
           {Json{{"hook_event_name", "PermissionRequest"}, {"tool_name", "exec"}}, "Devin needs permission to use exec"},
           {Json{{"hook_event_name", ""}, {"event", "PermissionRequest"}}, "Devin needs permission to continue"},
           {Json{{"hook_event_name", 0}, {"event", "PermissionRequest"}, {"tool_name", 5}},
            "Devin needs permission to continue"},
           {Json{{"hook_event_name", "PreToolUse"}, {"event", "PermissionRequest"}}, std::nullopt},
           {Json{{"event", "PermissionRequest"}, {"tool_name", ""}}, "Devin needs permission to continue"},
           {Json::array({"PermissionRequest"}), std::nullopt},
           {Json("PermissionRequest"), std::nullopt},
       }) {
    SCOPED_TRACE(c.payload.dump());
    auto item = adapter_.map_attention_event(c.payload);
    // Has to stop the test on a mismatch, because the expected text is dereferenced below whenever
    // an item exists.
    ASSERT_EQ(item.has_value(), c.text.has_value());
    if (item) {
      EXPECT_EQ(item->kind, "permission");
      EXPECT_EQ(item->text, *c.text);
    }
  }
}

// First writes a skill into an ordinary repository, then into one whose .agents folder is a link
// leading outside it.
TEST_F(DevinWorld, SkillsGoToTheSharedAgentsFolderAndNeverThroughALinkOut) {
  const std::vector<Json> skills{Json{{"slug", "review"}, {"name", "Review"}, {"description", "d"}, {"content", "Body"}}};
  adapter_.write_skills(repo_, skills);
  // The slug "review" is expected in a folder with the trelbo- prefix.
  EXPECT_TRUE(fs::is_regular_file(repo_ / ".agents" / "skills" / "trelbo-review" / "SKILL.md"));
  EXPECT_FALSE(adapter_.npx_covers_skills(repo_));

  const fs::path other = base_ / "other-repo";
  const fs::path outside = base_ / "outside";
  fs::create_directories(other);
  fs::create_directories(outside);
  fs::create_symlink(outside, other / ".agents");
  // Drops earlier messages, so the failure found below must come from the second write.
  debug_.clear();
  adapter_.write_skills(other, skills);
  // Nothing may be written through the link. The refusal is logged and does not reach the caller
  // as an exception, since distributing skills is best effort.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(logged("Skill distribution to Devin failed (best-effort)"));
}

}  // namespace
