/*
 * Drives the OpenCode adapter against real SQLite files and checks which session it names, the
 * tokens and notes it derives, the commits it ties to sessions and the skill files it writes.
 * Tests build a current store under a scratch HOME, a legacy file in a repository's .opencode
 * folder, or both, and then question the adapter, which finds the current store through HOME. When
 * both exist, the current store decides the session and the legacy file serves only as a fallback
 * for tokens. The fixture captures log lines, because a failed skill write shows up nowhere else.
 */
#include "agents/opencode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_store.hpp"

namespace {

namespace agents = trelbo::agents;
namespace core = trelbo::core;
namespace fs = std::filesystem;
using agents::OpenCodeAdapter;
using core::Json;
using trelbo::support::ScopedEnv;
using trelbo::support::SqliteWriter;

// --- OpenCode's stores, as OpenCode lays them out ------------------------------------------------

constexpr const char* kCurrentSchema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, directory TEXT NOT NULL, title TEXT, "
    "time_created INTEGER, time_updated INTEGER, tokens_input INTEGER, tokens_output INTEGER, "
    "tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT);"
    "CREATE TABLE part (id INTEGER PRIMARY KEY, message_id TEXT, session_id TEXT, data);";

// The counts of one session row. Input leaves the cache out, so {1000, 50, 700, 400} is reported
// as a total input of 1000 + 700 + 400 = 2100.
struct Tokens {
  long long input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// Holds its connection open for its whole life. A test that needs the writer closed before the
// adapter reads puts the store in a block of its own.
class CurrentStore {
 public:
  // The schema can be replaced, but session() and part() name fixed columns. A table that lacks
  // them has to be filled through writer().
  explicit CurrentStore(const fs::path& path, bool wal = false, const char* schema = kCurrentSchema)
      : writer_(path, wal) {
    writer_.exec(schema);
  }
  // An absent title is stored as NULL, which is a different input from an empty one. Only the
  // columns named here are filled; project_id and time_created stay NULL.
  void session(const std::string& id, const std::string& directory, long long updated, Tokens tokens = {},
               std::optional<std::string> title = "A session") {
    writer_.run(
        "INSERT INTO session (id, directory, title, time_updated, tokens_input, tokens_output, tokens_cache_read, "
        "tokens_cache_write) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {std::string_view(id), std::string_view(directory),
         title ? core::SqlParam(std::string_view(*title)) : core::SqlParam(nullptr), std::int64_t{updated},
         std::int64_t{tokens.input}, std::int64_t{tokens.output}, std::int64_t{tokens.cache_read},
         std::int64_t{tokens.cache_write}});
  }
  void part(const std::string& session_id, const Json& data) { raw_part(session_id, core::dumps_default(data)); }
  // Takes any SQL value, so a test can store NULL or torn JSON. With the default schema SQLite
  // numbers the parts itself, in the order of insertion, and no message row called 'm' has to
  // exist.
  void raw_part(const std::string& session_id, core::SqlParam data) {
    writer_.run("INSERT INTO part (message_id, session_id, data) VALUES ('m', ?, ?)",
                {std::string_view(session_id), data});
  }
  SqliteWriter& writer() { return writer_; }

 private:
  SqliteWriter writer_;
};

// Passing nullopt leaves the status key out altogether, which is a different shape from a call
// that reports being unfinished.
Json tool_part(const std::string& tool, Json input, std::optional<std::string> status = "completed") {
  Json state = Json{{"input", std::move(input)}, {"output", "secret output"}};
  if (status) state["status"] = *status;
  return Json{{"id", "prt"}, {"type", "tool"}, {"tool", tool}, {"callID", "c"}, {"state", std::move(state)}};
}

// A legacy file: `sessions` plus a message table whose layout the test chooses.
void legacy_store(const fs::path& path, const std::string& message_table_sql,
                  const std::vector<std::string>& inserts = {}, const std::string& newest_session = "ses_legacy") {
  // SQLite creates a missing file but not a missing folder.
  fs::create_directories(path.parent_path());
  // Local to this function, so no writer is left on the file when the adapter opens it.
  SqliteWriter writer(path);
  writer.exec("CREATE TABLE sessions (id TEXT, created_at INTEGER)");
  // Creation time 2 beats 1, so newest_session is the one the file names when no id is given. The
  // ses_old row is there to lose.
  writer.run("INSERT INTO sessions VALUES ('ses_old', 1), (?, 2)", {std::string_view(newest_session)});
  if (!message_table_sql.empty()) writer.exec(message_table_sql);
  for (const std::string& sql : inserts) writer.exec(sql);
}

// Gives each test its own HOME and repository. The adapter reads HOME from the process
// environment, so these tests cannot share a process with others running at the same moment.
class OpenCodeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved at the start because rows hold directories as text: the adapter resolves the
    // repository it is asked about, but a row stored under a link's path does not match. A link
    // inside the temporary path would therefore hide every session stored through repo().
    base_ = fs::canonical(core::make_temp_dir("trelbo-opencode-test-"));
    // Both ? and # have a meaning in an SQLite file: address, so a path put into one without
    // escaping would lead to another file.
    home_ = base_ / "ho?me#1";
    repo_ = base_ / "repo";
    fs::create_directories(home_);
    fs::create_directories(repo_);
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_.string());
    // Keeps messages of every level, without level or component, for logged() to search.
    core::set_log_sink([this](core::LogLevel, std::string_view, std::string_view message) {
      debug_.emplace_back(message);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before the fixture does.
    core::set_log_sink(nullptr);
    home_env_.reset();
    // current_ may still hold its file open. POSIX allows an open file to be removed, and the
    // connection closes when the fixture is destroyed.
    fs::remove_all(base_);
  }

  fs::path current_path() const { return home_ / ".local" / "share" / "opencode" / "opencode.db"; }
  // Created on first use, so a test that never calls this has no current store, and that absence
  // is what lets the legacy file name a session. The wal flag counts only in the call that creates
  // the store; later calls return the same writer and ignore it.
  CurrentStore& current(bool wal = false) {
    if (!current_) {
      fs::create_directories(current_path().parent_path());
      current_ = std::make_unique<CurrentStore>(current_path(), wal);
    }
    return *current_;
  }
  std::string repo() const { return repo_.string(); }
  bool logged(std::string_view prefix) const {
    // With position 0, rfind can match only at the start of the line, which makes this a prefix
    // test.
    return std::any_of(debug_.begin(), debug_.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }

  OpenCodeAdapter adapter_;
  fs::path base_, home_, repo_;
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<CurrentStore> current_;
  std::vector<std::string> debug_;
};

// --- Detection and discovery ---------------------------------------------------------------------

TEST_F(OpenCodeWorld, DetectionIsTheVariableOpenCodeSetsForItsTools) {
  // The working directory belongs to the whole process, so it is put back before TearDown deletes
  // the tree it points into.
  const fs::path before = fs::current_path();
  const fs::path dir = base_ / "cwd";
  // The folder and the two config files are decoys. They are present for every row, yet the first
  // row expects no detection.
  fs::create_directories(dir / ".opencode");
  std::ofstream(dir / ".opencode.json") << "{}";
  std::ofstream(dir / "opencode.json") << "{}";
  fs::current_path(dir);
  const struct {
    const char* opencode;
    const char* terminal;
    bool detected;
  } cases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"1", nullptr, true},
      {"1", "", true},
      // The terminal OpenCode opens for a person inherits its variables.
      {"1", "1", false},
      {"true", nullptr, false},
  };
  for (const auto& c : cases) {
    // A null pointer unsets the variable and an empty string sets it to nothing, so the two are
    // separate inputs. Both variables are set or unset for each row, so no row inherits a value
    // from the one before.
    for (const auto& [name, value] : {std::pair{"OPENCODE", c.opencode}, std::pair{"OPENCODE_TERMINAL", c.terminal}}) {
      if (value) core::setenv_value(name, value);
      else core::unsetenv_value(name);
    }
    EXPECT_EQ(adapter_.detect(), c.detected) << (c.opencode ? c.opencode : "-") << " " << (c.terminal ? c.terminal : "-");
  }
  core::unsetenv_value("OPENCODE");
  core::unsetenv_value("OPENCODE_TERMINAL");
  fs::current_path(before);
}

TEST_F(OpenCodeWorld, TheLegacyFileIsChosenByNameAndKind) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> chosen;
  };
  int n = 0;
  // The rows fix the order of choice: the name opencode.db first, then .db before .sqlite, then
  // the alphabet. So b.db beats a.sqlite although it sorts later, and b.db beats c.db although it
  // is listed later.
  for (const Case& c : std::vector<Case>{{{"a.db", "opencode.db"}, "opencode.db"},
                                         {{"b.db", "a.sqlite"}, "b.db"},
                                         {{"x.sqlite"}, "x.sqlite"},
                                         {{"c.db", "b.db"}, "b.db"},
                                         {{"notes.txt"}, std::nullopt}}) {
    const fs::path root = base_ / ("legacy" + std::to_string(n++));
    fs::create_directories(root / ".opencode");
    // The files are empty, so the choice can rest on their names alone.
    for (const std::string& name : c.files) std::ofstream(root / ".opencode" / name) << "";
    const auto found = OpenCodeAdapter::find_db_for_repo(root);
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (found) EXPECT_EQ(found->filename(), *c.chosen);
  }
  EXPECT_FALSE(OpenCodeAdapter::find_db_for_repo(repo_));

  EXPECT_FALSE(OpenCodeAdapter::current_db());
  fs::create_directories(current_path());
  EXPECT_FALSE(OpenCodeAdapter::current_db());  // a directory
  fs::remove(current_path());
  { SqliteWriter real(base_ / "real.db"); }
  fs::create_symlink(base_ / "real.db", current_path());
  // A link to a database counts as the store, and the answer is the path of the link, not of its
  // target.
  EXPECT_EQ(OpenCodeAdapter::current_db(), current_path());
}

TEST_F(OpenCodeWorld, TheColumnProbeKnowsThreeTablesAndExactNames) {
  {
    CurrentStore store(base_ / "probe.db", false,
                       "CREATE TABLE session (id TEXT, Directory TEXT); CREATE TABLE sessions (id TEXT);");
  }
  auto db = OpenCodeAdapter::open_store(base_ / "probe.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(OpenCodeAdapter::has_columns(*db, "session", {"id"}));
  // SQLite itself ignores case in column names and would accept directory for the column
  // Directory. The probe compares names exactly, so it says no.
  EXPECT_FALSE(OpenCodeAdapter::has_columns(*db, "session", {"id", "directory"}));
  EXPECT_FALSE(OpenCodeAdapter::has_columns(*db, "Session", {"id"}));
  // This table exists and has an id column. The answer is still no, because the probe does not
  // know the table's name.
  EXPECT_FALSE(OpenCodeAdapter::has_columns(*db, "sessions", {"id"}));
  EXPECT_FALSE(OpenCodeAdapter::has_columns(*db, "part", {"data"}));
  // With no columns asked for, none can be lacking, so the answer is yes although the file has no
  // part table. A caller who wants to know that a table exists must name a column.
  EXPECT_TRUE(OpenCodeAdapter::has_columns(*db, "part", {}));
}

// --- Identity and the session list --------------------------------------------------------------------

TEST_F(OpenCodeWorld, TheCurrentStoreAloneNamesTheSessionWhenItExists) {
  fs::create_symlink(repo_, base_ / "link");
  // Names ses_legacy as its newest session, an id that must not appear below while the current
  // store exists.
  legacy_store(repo_ / ".opencode" / "opencode.db", "");
  current().session("ses_old", repo(), 10);
  current().session("ses_new", repo(), 30, {}, std::nullopt);
  current().session("ses_mid", repo(), 20, {}, "");
  // This row and the next two are newer than the wanted ones. If the filter took in subfolders,
  // other directories or directories stored through a link, one of them would come first with 99.
  current().session("ses_sub", repo() + "/src", 99);
  current().session("ses_other", (base_ / "other").string(), 99);
  current().session("ses_link", (base_ / "link").string(), 99);

  EXPECT_EQ(adapter_.get_session_id(repo_), "ses_new");
  EXPECT_EQ(adapter_.get_session_id(base_ / "link"), "ses_new");  // compared resolved
  // Ordered by time_updated, newest first: 30, 20, 10. The rows went in as 10, 30, 20, so
  // insertion order would give another list.
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"ses_new", "ses_mid", "ses_old"}));
  const auto listed = adapter_.list_sessions(repo_);
  ASSERT_EQ(listed.size(), 3u);
  // The NULL title is reported as an empty string, so the value stays text.
  EXPECT_EQ(listed[0], (Json{{"id", "ses_new"}, {"title", ""}, {"updated_at", 30}}));
  EXPECT_EQ(listed[2], (Json{{"id", "ses_old"}, {"title", "A session"}, {"updated_at", 10}}));
  // Another directory's sessions never stand in, and the legacy file is not asked.
  EXPECT_EQ(adapter_.get_session_id(base_ / "elsewhere"), std::nullopt);
  fs::create_directories(base_ / "elsewhere" / ".opencode");
  fs::copy_file(repo_ / ".opencode" / "opencode.db", base_ / "elsewhere" / ".opencode" / "opencode.db");
  EXPECT_EQ(adapter_.get_session_id(base_ / "elsewhere"), std::nullopt);
}

TEST_F(OpenCodeWorld, ACurrentStoreOfAnotherShapeAnswersNothing) {
  fs::create_directories(current_path().parent_path());
  {
    // A row for this repository exists, but the table has no time_updated, title or token columns.
    // The adapter then names no session instead of answering from the columns it does find.
    CurrentStore store(current_path(), false, "CREATE TABLE session (id TEXT, directory TEXT);");
    store.writer().run("INSERT INTO session VALUES ('ses_a', ?)", {std::string_view(repo_.string())});
  }
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
  EXPECT_EQ(adapter_.get_session_notes(repo_, std::string("ses_a")), nullptr);
  // The row for ses_a is there but cannot be turned into notes, hence parse-error. There is no row
  // for ses_b, and that is told apart as session-missing.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, std::string("ses_a")), "parse-error");
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, std::string("ses_b")), "session-missing");

  fs::remove(current_path());
  // These bytes are no SQLite header, so the file cannot be read as a database. The answers stay
  // empty and the reason is parse-error; no exception reaches the caller.
  std::ofstream(current_path(), std::ios::binary) << std::string(4096, '\x01');
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  EXPECT_TRUE(adapter_.list_sessions(repo_).empty());
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("ses_a")), std::nullopt);
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, std::string("ses_a")), "parse-error");
}

TEST_F(OpenCodeWorld, WithoutACurrentStoreTheLegacyFileNamesTheSession) {
  const fs::path only_sqlite = base_ / "r1";
  legacy_store(only_sqlite / ".opencode" / "x.sqlite", "");
  {
    SqliteWriter writer(only_sqlite / ".opencode" / "x.sqlite");
    // The id column is declared TEXT, so SQLite stores the number 7 as text. Creation time 99
    // beats the 2 of ses_legacy, and the id comes back as "7".
    writer.exec("INSERT INTO sessions VALUES (7, 99)");
  }
  EXPECT_EQ(adapter_.get_session_id(only_sqlite), "7");

  const fs::path no_table = base_ / "r2";
  fs::create_directories(no_table / ".opencode");
  { SqliteWriter writer(no_table / ".opencode" / "a.db"); writer.exec("CREATE TABLE other (x)"); }
  // A readable database without a sessions table gives no id, the same answer as the unreadable
  // file and the missing folder below.
  EXPECT_EQ(adapter_.get_session_id(no_table), std::nullopt);

  const fs::path garbage = base_ / "r3";
  fs::create_directories(garbage / ".opencode");
  std::ofstream(garbage / ".opencode" / "a.db") << "not a database at all, not at all";
  EXPECT_EQ(adapter_.get_session_id(garbage), std::nullopt);
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt);
  // The legacy file can name its newest session, "7" above, but it does not supply a session list.
  EXPECT_TRUE(adapter_.list_session_ids(only_sqlite).empty());
}

// --- Telemetry ------------------------------------------------------------------------------------

const std::string kMessages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT, usage TEXT, sessionID TEXT)";

TEST_F(OpenCodeWorld, OneLocatorGivesTheSessionAndItsTokens) {
  // Two legacy files: the session id and the sums both come from opencode.db.
  legacy_store(repo_ / ".opencode" / "opencode.db", kMessages,
               {R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_legacy', '{"input": 100, "output": 20, "cache": {"read": 30, "write": 10}, "cache.read": 999}'))",
                R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_legacy', '{"input": 5, "cache.read": 2}'))",
                R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_legacy', NULL))",
                R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_legacy', '{torn'))",
                R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_legacy', '[1]'))",
                R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_old', '{"input": 1000}'))"});
  // Sorts before opencode.db and is just as readable, so a choice by alphabet would give ses_a and
  // an input of 7.
  legacy_store(repo_ / ".opencode" / "a.db", kMessages,
               {R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_a', '{"input": 7}'))"}, "ses_a");
  EXPECT_EQ(adapter_.get_session_id(repo_), "ses_legacy");
  auto telemetry = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(telemetry);
  // Two rows count. Uncached input is 100 + 5 = 105, cache reads are 30 + 2 = 32 and cache writes
  // 10, so input is 105 + 32 + 10 = 147. In the first row the nested cache object wins over the
  // flat cache.read of 999; the second row has only the flat key. The NULL, the torn text and the
  // array add neither tokens nor calls, and they do not make the record partial.
  EXPECT_EQ(telemetry->to_dict(), Json::parse(R"({
      "tokens": {"input": 147, "output": 20, "cache_read": 32, "cache_creation": 10, "input_uncached": 105},
      "api_call_count": 2, "completeness": "complete"})"));
  auto older = adapter_.get_telemetry_for_session(repo_, std::string("ses_old"));
  ASSERT_TRUE(older);
  // A named session is summed alone: the 1000 of ses_old, without the 105 of ses_legacy.
  EXPECT_EQ(older->tokens["input_uncached"], 1000);
}

TEST_F(OpenCodeWorld, WithACurrentStoreTheTokensComeFromTheSessionRow) {
  current().session("ses_a", repo(), 20, {1000, 50, 700, 400});
  current().session("ses_b", repo(), 10, {1000, 50, 300, 200});
  // The newest row of all, at 30, belongs to another directory. For this repository ses_a at 20 is
  // the newest.
  current().session("ses_x", (base_ / "other").string(), 30, {9, 9, 9, 9});
  auto newest = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(newest);
  // Input is 1000 + 700 + 400 = 2100, as the row keeps the cached parts apart. The message table
  // is empty, so there are no calls to count and api_call_count is left out.
  EXPECT_EQ(newest->to_dict(), Json::parse(R"({
      "tokens": {"input": 2100, "output": 50, "cache_read": 700, "cache_creation": 400, "input_uncached": 1000},
      "completeness": "complete"})"));
  auto named = adapter_.get_telemetry_for_session(repo_, std::string("ses_b"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->tokens["input_uncached"], 1000);
  // The uncached 1000 plus 300 read from the cache and 200 written to it.
  EXPECT_EQ(named->tokens["input"], 1500);
  // Another directory's session is not this repository's, here or in a legacy file.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("ses_x")), std::nullopt);
  // A session the current store does not hold falls back to the legacy table.
  legacy_store(repo_ / ".opencode" / "opencode.db", kMessages,
               {R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_gone', '{"input": 3}'))"});
  auto fallback = adapter_.get_telemetry_for_session(repo_, std::string("ses_gone"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->tokens["input"], 3);
}

// The store as OpenCode 1.19 writes it: one assistant message per model step, its
// tokens (input apart from the cache) written when the step ends.
constexpr const char* kStepSchema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, directory TEXT NOT NULL, title TEXT, "
    "time_created INTEGER, time_updated INTEGER, tokens_input INTEGER, tokens_output INTEGER, "
    "tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, "
    "time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
    "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data);";

TEST_F(OpenCodeWorld, StepsAreSummedWithTheirCacheCountedOnceAndCutAtTheCommit) {
  fs::create_directories(current_path().parent_path());
  // Built here because current() offers no choice of schema. Calling current() as well would try
  // to create the same tables in the same file a second time.
  CurrentStore store(current_path(), false, kStepSchema);
  // The session row holds what the steps add up to; the steps say when each began.
  store.session("ses_d48a", repo(), 1798372597204, {210, 60, 90, 0});
  auto message = [&](const std::string& id, long long created, const Json& data) {
    // The string_view over the dumped JSON points into a temporary that lives until the end of
    // this statement, so the insert has to happen within it, as it does.
    store.writer().run("INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES (?, ?, ?, ?, ?)",
                       {std::string_view(id), std::string_view("ses_d48a"), std::int64_t{created},
                        std::int64_t{created}, std::string_view(core::dumps_default(data))});
  };
  // A finished step splits its total of 120 into 70 uncached input, 30 read from the cache and 20
  // output. An unfinished one has zero tokens and no completed time. The finish value is the same
  // in both, so it cannot be used to tell them apart.
  auto step = [&](long long created, bool finished) {
    Json time = {{"created", created}};
    if (finished) time["completed"] = created + 400;
    Json tokens = finished ? Json{{"total", 120}, {"input", 70}, {"output", 20}, {"reasoning", 0},
                                  {"cache", {{"write", 0}, {"read", 30}}}}
                           : Json{{"input", 0}, {"output", 0}, {"reasoning", 0}, {"cache", {{"read", 0}, {"write", 0}}}};
    return Json{{"role", "assistant"}, {"modelID", "gpt-test"}, {"providerID", "stand"}, {"time", time},
                {"tokens", tokens}, {"finish", "tool-calls"}};
  };
  // A user message carries no tokens and is not a step, so the first four messages make three
  // steps.
  message("msg_1", 1798372589294, {{"role", "user"}, {"time", {{"created", 1798372589294}}}});
  message("msg_2", 1798372592638, step(1798372592638, true));
  message("msg_3", 1798372596417, step(1798372596417, true));  // issued the commit
  message("msg_4", 1798372596850, step(1798372596850, true));  // began in the commit's own second
  auto bash = [&](const std::string& message_id, const std::string& command, long long start) {
    store.writer().run("INSERT INTO part (id, message_id, session_id, data) VALUES (?, ?, ?, ?)",
                       {std::string_view("prt_" + message_id), std::string_view(message_id), std::string_view("ses_d48a"),
                        std::string_view(core::dumps_default(
                            {{"type", "tool"}, {"tool", "bash"}, {"callID", "call_" + message_id},
                             {"state", {{"status", "completed"}, {"input", {{"command", command}, {"description", "run"}}},
                                        {"time", {{"start", start}, {"end", start + 72}}}}}}))});
  };
  bash("msg_2", "git status", 1798372596100);
  bash("msg_3", "git commit -m first", 1798372596598);
  // The clock alone cannot place the cut: msg_3 began at .417 and msg_4 at .850 of this same
  // second. What sets msg_3 apart in the data is its git commit call, which started at .598.
  const double commit_time = 1798372596;  // git's whole second, while msg_3's tool ran

  struct Case {
    const char* name;
    std::optional<double> commit_time;
    long long steps;
  };
  // The whole session has 3 steps, so 300 input tokens. Up to the commit there are 2, msg_2 and
  // msg_3, so 200.
  for (const Case& c : {Case{"the whole session", std::nullopt, 3}, Case{"caught up after the commit", commit_time, 2}}) {
    const std::optional<agents::AgentTelemetry> record =
        c.commit_time ? adapter_.get_telemetry_for_commit(repo_, std::string("ses_d48a"), *c.commit_time)
                      : adapter_.get_telemetry_for_session(repo_, std::string("ses_d48a"));
    ASSERT_TRUE(record) << c.name;
    // What the model API reported: 100 prompt tokens a step, 30 of them cached.
    EXPECT_EQ(record->tokens, (Json{{"input", 100 * c.steps},
                                    {"output", 20 * c.steps},
                                    {"cache_read", 30 * c.steps},
                                    {"cache_creation", 0},
                                    {"input_uncached", 70 * c.steps}}))
        << c.name;
    // The call count and the model can only come from the message rows, as the session table has
    // no column for either.
    EXPECT_EQ(record->api_call_count, c.steps) << c.name;
    EXPECT_EQ(record->model, "gpt-test") << c.name;
    EXPECT_EQ(record->completeness, "complete") << c.name;
  }
  // While the last step still runs its tokens are not written: the record says so.
  message("msg_5", 1798372600000, step(1798372600000, false));
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("ses_d48a"))->completeness, "partial");
  // Another directory's session is not the repository's.
  EXPECT_EQ(adapter_.get_telemetry_for_session(base_ / "other", std::string("ses_d48a")), std::nullopt);
}

// A commit no trigger recorded is tied to the session whose bash call made it, else to
// the sessions that mention it; only the repository's sessions, changed since the
// walk's oldest commit, are read.
TEST_F(OpenCodeWorld, TheCommitScanFindsTheSessionThatMadeOrMentionsACommit) {
  fs::create_directories(current_path().parent_path());
  CurrentStore store(current_path(), false, kStepSchema);
  // Repeated hex digits at the full length of a git hash, so each one can be searched for in the
  // stored text.
  const std::string made(40, 'a'), mentioned(40, 'b'), untouched(40, 'c'), stale(40, 'd');
  const long long call = 1798372596598;  // the bash call's start, in milliseconds
  store.session("ses_maker", repo(), call + 500);
  store.session("ses_reader", repo(), call + 900);
  store.session("ses_elsewhere", (base_ / "other").string(), call + 500);
  store.session("ses_old", repo(), 1000);
  // The id is a text primary key in this schema and SQLite will not number it, so the counter
  // keeps the ids distinct across sessions.
  int parts = 0;
  auto add = [&](const std::string& session, const Json& data) {
    store.writer().run("INSERT INTO part (id, message_id, session_id, data) VALUES (?, 'm', ?, ?)",
                       {std::string_view("prt_" + std::to_string(++parts)), std::string_view(session),
                        std::string_view(core::dumps_default(data))});
  };
  auto bash = [&](const std::string& command, long long start, const std::string& output) {
    return Json{{"type", "tool"}, {"tool", "bash"},
                {"state", {{"status", "completed"}, {"input", {{"command", command}}}, {"output", output},
                           {"time", {{"start", start}, {"end", start + 72}}}}}};
  };
  // The command printed nothing, so the hash of made occurs nowhere in ses_maker. Only the git
  // commit command and its start time can link the two.
  add("ses_maker", bash("git commit -q -m first", call, ""));
  // Prints both hashes but is expected for mentioned alone. The session that made a commit takes
  // precedence over one that only shows its hash.
  add("ses_reader", bash("git log -2 --format=%H", call + 700, made + "\n" + mentioned + "\n"));
  // The same command at the same moment as in ses_maker, with only the directory different. A scan
  // that ignored directories would find two makers.
  add("ses_elsewhere", bash("git commit -q -m first", call, ""));
  // The hash stands in plain text, but the session was last updated at 1000 ms, long before
  // scan.since, so stale stays unlisted.
  add("ses_old", Json{{"type", "text"}, {"text", "see " + stale}});

  agents::ScanOptions scan;
  // Rows keep milliseconds while git and the scan use seconds. The integer division gives
  // 1798372596, and taking off 10 keeps ses_maker and ses_reader inside the range.
  scan.since = static_cast<double>(call / 1000) - 10;
  // The call ran from 1798372596.598 to .670 and made is dated 1798372597, so the match has to
  // accept a commit time slightly after the call's end. The time of mentioned lies about 50
  // seconds before the call, which rules that call out as its maker.
  scan.commit_times = agents::CommitTimes{{mentioned, call / 1000 - 50}, {made, call / 1000 + 1}};
  const agents::ShaSessions found = adapter_.sessions_mentioning(repo_, {made, mentioned, untouched, stale}, scan);
  struct Case {
    std::string sha;
    std::vector<std::string> sessions;  // empty: not listed
  };
  for (const Case& c : {Case{made, {"ses_maker"}}, Case{mentioned, {"ses_reader"}}, Case{untouched, {}},
                        Case{stale, {}}}) {
    // A hash that no session accounts for gives a null pointer, not an empty list, so callers must
    // check before they dereference.
    const std::vector<std::string>* sessions = agents::sessions_for(found, c.sha);
    if (c.sessions.empty()) {
      EXPECT_EQ(sessions, nullptr) << c.sha;
      continue;
    }
    ASSERT_NE(sessions, nullptr) << c.sha;
    EXPECT_EQ(*sessions, c.sessions) << c.sha;
  }
  // Without its store OpenCode mentions nothing.
  fs::remove(current_path());
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {made}, scan).empty());
}

TEST_F(OpenCodeWorld, LegacyLayoutsArePickedByPriorityAndNeverSumOtherSessions) {
  struct Case {
    std::string name;
    std::string schema;
    std::vector<std::string> inserts;
    std::optional<std::string> session;
    std::optional<long long> input;  // nullopt: no telemetry
  };
  // The inserted numbers differ by source, so the total shows what was read: in the first case 1
  // means messages and 2 means message. Where both spellings of the session column exist,
  // session_id decides and gives 3, not 1. Without a session column the rows belong to nobody in
  // particular, so there is no telemetry rather than a sum of 12.
  const std::vector<Case> cases{
      {"messages over message",
       "CREATE TABLE messages (session_id TEXT, tokens TEXT); CREATE TABLE message (session_id TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('s', '{"input": 1}'))", R"(INSERT INTO message VALUES ('s', '{"input": 2}'))"},
       "s", 1},
      {"message alone", "CREATE TABLE message (session_id TEXT, tokens TEXT)",
       {R"(INSERT INTO message VALUES ('s', '{"input": 2}'))"}, "s", 2},
      {"tokens over usage", "CREATE TABLE messages (session_id TEXT, usage TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('s', '{"input": 8}', '{"input": 4}'))"}, "s", 4},
      {"token_usage last", "CREATE TABLE messages (session_id TEXT, token_usage TEXT)",
       {R"(INSERT INTO messages VALUES ('s', '{"input": 6}'))"}, "s", 6},
      {"session_id over sessionID", "CREATE TABLE messages (sessionID TEXT, session_id TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('s', 'x', '{"input": 1}'))", R"(INSERT INTO messages VALUES ('x', 's', '{"input": 3}'))"},
       "s", 3},
      {"sessionID", "CREATE TABLE messages (sessionID TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('s', '{"input": 5}'))"}, "s", 5},
      {"no session column", "CREATE TABLE messages (tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('{"input": 5}'))", R"(INSERT INTO messages VALUES ('{"input": 7}'))"}, "s",
       std::nullopt},
      {"an empty id: the file's newest session", "CREATE TABLE messages (session_id TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('ses_old', '{"input": 1}'))",
        R"(INSERT INTO messages VALUES ('ses_legacy', '{"input": 2}'))",
        R"(INSERT INTO messages VALUES ('ses_legacy', '{"input": 4}'))"},
       "", 6},
      {"no token column", "CREATE TABLE messages (session_id TEXT, body TEXT)", {}, "s", std::nullopt},
      {"an empty object", "CREATE TABLE messages (session_id TEXT, tokens TEXT)",
       {R"(INSERT INTO messages VALUES ('s', '{}'))"}, "s", 0},
      {"only bad rows", "CREATE TABLE messages (session_id TEXT, tokens)",
       {R"(INSERT INTO messages VALUES ('s', NULL), ('s', '{x'), ('s', 12), ('s', X'7B7D'))"}, "s", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base_ / ("legacy" + std::to_string(n++));
    // Each case gets its own root, and no current store exists in this test. The file's sessions
    // are ses_old at 1 and ses_legacy at 2, so an empty id resolves to ses_legacy, whose rows add
    // up to 2 + 4 = 6.
    legacy_store(root / ".opencode" / "opencode.db", c.schema, c.inserts);
    auto telemetry = adapter_.get_telemetry_for_session(root, c.session);
    // Zero and absent are different answers. An empty object is a readable row with an input of 0,
    // while NULL, torn text, a bare number and a blob leave no telemetry. The column in that last
    // case has no declared type, so the number 12 stays a number.
    ASSERT_EQ(telemetry.has_value(), c.input.has_value());
    if (telemetry) EXPECT_EQ(telemetry->tokens["input"], *c.input);
  }
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_), std::nullopt);  // no legacy file at all
}

// --- Notes ------------------------------------------------------------------------------------------

TEST_F(OpenCodeWorld, NotesCountToolPartsByTheirVocabularyName) {
  current().session("ses_a", repo(), 20, {1000, 50, 300, 200});
  current().part("ses_a", tool_part("READ", {{"filePath", "x"}, {"path", "src/a.py"}}));
  // Counts as an Edit in the trace. Where both keys are present file_path wins over path, so this
  // call touches src/c.py, and that puts it ahead of src/b.py in the list of written files.
  current().part("ses_a", tool_part("Patch", {{"path", "src/b.py"}, {"file_path", "src/c.py"}}));
  current().part("ses_a", tool_part("write", {{"file_path", "src/b.py"}}));
  current().part("ses_a", tool_part("write", {{"file_path", "src/c.py"}}));
  // By now src/c.py has been patched, written and edited. The last change decides, so it is
  // reported as modified, but it keeps the place of its first change.
  current().part("ses_a", tool_part("edit", {{"file_path", "src/c.py"}}));
  // A path that is not a string names no file, so this call adds nothing to the written files.
  current().part("ses_a", tool_part("write", {{"file_path", 12}}));
  current().part("ses_a", tool_part("bash", {{"command", "npm test"}}, "error"));
  current().part("ses_a", tool_part("bash", {{"command", "git push"}}, std::nullopt));
  current().part("ses_a", tool_part("bash", {{"command", 5}}));
  current().part("ses_a", tool_part("webfetch", {{"url", "https://example.com"}}));
  current().part("ses_a", tool_part("WebFetch", {{"url", "https://example.com"}}));
  // This row and the next three are a NULL, torn JSON, a state that is not an object and a state
  // without input. None of them may stop the reading, because the glob part further down still has
  // to reach the trace.
  current().raw_part("ses_a", nullptr);
  current().raw_part("ses_a", std::string_view("{torn"));
  current().part("ses_a", Json{{"type", "tool"}, {"tool", "read"}, {"state", "running"}});
  current().part("ses_a", Json{{"type", "tool"}, {"tool", "read"}, {"state", {{"status", "pending"}}}});
  // Only the type makes a part a tool call. Text that happens to read like a command does not.
  current().part("ses_a", Json{{"type", "text"}, {"text", "git push --force"}});
  current().raw_part("ses_a", std::string_view(core::dumps_default(tool_part("glob", {{"pattern", "*.py"}}))));
  current().part("ses_other", tool_part("bash", {{"command", "rm -rf /"}}));

  auto notes = adapter_.get_session_notes(repo_, std::string("ses_a"));
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->tokens,
            (Json{{"input", 1500}, {"output", 50}, {"cache_read", 300}, {"cache_creation", 200}, {"input_uncached", 1000}}));
  // The keys stay present with null values, so a reader can tell an unknown window from one of
  // size zero.
  EXPECT_EQ(notes->context_window, (Json{{"used", nullptr}, {"window", nullptr}}));
  EXPECT_TRUE(notes->trace_supported);
  EXPECT_EQ(notes->written_files, Json::parse(R"([
      {"path": "src/c.py", "change": "modified"},
      {"path": "src/b.py", "change": "added"}])"));
  std::vector<std::string> tools;
  for (const Json& row : notes->trace) tools.push_back(row["tool"]);
  // One row per vocabulary name, in the order of first appearance. READ becomes Read, and Patch
  // shares the Edit row with edit. The lower-case webfetch is not recognised and goes under Other,
  // while WebFetch has a row of its own.
  EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Edit", "Write", "Bash", "Other", "WebFetch", "Glob"}));
  for (const Json& row : notes->trace)
    if (row["tool"] == "Other") {
      std::vector<std::string> labels;
      // The raw tool name survives as the label of a child, so an unrecognised tool can still be
      // identified.
      for (const Json& child : row["children"]) labels.push_back(child["label"]);
      EXPECT_EQ(labels, std::vector<std::string>{"webfetch"});
    }
  bool failed_test = false;
  // Steps without a failed key read as false, so the flag turns true only if some step carries it.
  // The npm test call is the part stored with status error.
  for (const Json& step : notes->steps) failed_test |= step.value("failed", false);
  EXPECT_TRUE(failed_test);
}

TEST_F(OpenCodeWorld, NotesNeedTheRepositorysSessionRowAndSayWhyNot) {
  // Without a store file the missing store is the reason, even for an empty id. Once the store
  // exists, the same empty id gives session-missing.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, std::string("")), "store-missing");
  EXPECT_EQ(adapter_.get_session_notes(repo_, std::string("ses_a")), nullptr);
  current().session("ses_a", repo(), 20, {10, 1, 0, 0});
  current().session("ses_x", (base_ / "other").string(), 20);
  struct Case {
    std::optional<std::string> session;
    std::string reason;
  };
  // Notes do not fall back to the newest session when the id is null or empty, although telemetry
  // does. ses_x has a row, but for another directory, so it is reported just like an id with no
  // row.
  for (const Case& c : std::vector<Case>{{std::nullopt, "session-missing"},
                                         {"", "session-missing"},
                                         {"ses_x", "session-missing"},
                                         {"ses_none", "session-missing"}}) {
    EXPECT_EQ(adapter_.get_session_notes(repo_, c.session), nullptr);
    EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, c.session), c.reason);
  }
  // A session with its row but no part table: tokens and an empty trace.
  current().writer().exec("DROP TABLE part");
  // The row alone is enough for the tokens, so a missing part table yields notes with
  // trace_supported off and not a null result.
  auto notes = adapter_.get_session_notes(repo_, std::string("ses_a"));
  ASSERT_TRUE(notes);
  EXPECT_FALSE(notes->trace_supported);
  EXPECT_TRUE(notes->trace.empty());
  EXPECT_EQ(notes->tokens["input"], 10);
}

TEST_F(OpenCodeWorld, NotesStepThePartsAndKeepAtMostTwoHundredWrittenFiles) {
  current().session("ses_a", repo(), 20);
  // One transaction for the 301 inserts. Without it SQLite would commit each insert separately,
  // which is far slower.
  current().writer().exec("BEGIN");
  for (int i = 0; i < 300; ++i) current().part("ses_a", tool_part("edit", {{"file_path", "f" + std::to_string(i)}}));
  // Touches f0 a second time. Its change turns from modified to added, yet it stays first, so the
  // limit on the list does not push it out.
  current().part("ses_a", tool_part("write", {{"file_path", "f0"}}));
  current().writer().exec("COMMIT");
  auto notes = adapter_.get_session_notes(repo_, std::string("ses_a"));
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->written_files.size(), agents::MAX_WRITTEN_FILES);
  EXPECT_EQ(notes->written_files[0], (Json{{"path", "f0"}, {"change", "added"}}));
  // The limit cuts only the file list. All 300 edits are still counted in the trace, where the
  // single write has its own row.
  EXPECT_EQ(notes->trace[0]["count"], 300);
}

// --- Store safety -----------------------------------------------------------------------------------

TEST_F(OpenCodeWorld, ReadingLiveStoresChangesNeitherThemNorTheirCompanions) {
  // The current store lives below a home folder named "ho?me#1"; it is open in a
  // writer, as OpenCode keeps it, with its rows still in the -wal.
  current(/*wal=*/true).session("ses_a", repo(), 20, {5, 1, 0, 0});
  current().part("ses_a", tool_part("bash", {{"command", "ls"}}));
  // A legacy file OpenCode closed cleanly: write-ahead-log mode, no companions.
  const fs::path legacy = repo_ / ".opencode" / "opencode.db";
  // The journal mode is recorded in the database file, and closing the last connection removes the
  // -wal and -shm files. An ordinary open for reading would create them again beside the database,
  // and the listing below would show that.
  legacy_store(legacy, kMessages, {"PRAGMA journal_mode=WAL",
                                   R"(INSERT INTO messages (session_id, tokens) VALUES ('ses_gone', '{"input": 3}'))"});
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(base_)) names.push_back(entry.path().string());
    // Directory iteration has no fixed order, so the names are sorted before two listings are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names = listing();
  // The listing and both digests are taken after the last write and before the first read, so a
  // difference at the end can only come from the adapter's calls.
  const auto live = trelbo::support::live_store_digests(current_path());
  const auto idle = trelbo::support::store_digests(legacy);

  EXPECT_EQ(adapter_.get_session_id(repo_), "ses_a");
  EXPECT_EQ(adapter_.list_session_ids(repo_), std::vector<std::string>{"ses_a"});
  EXPECT_TRUE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_TRUE(adapter_.get_telemetry_for_session(repo_, std::string("ses_gone")));
  EXPECT_TRUE(adapter_.get_session_notes(repo_, std::string("ses_a")));
  // Notes for ses_a were just read without trouble and the answer is still parse-error: it is what
  // a session with a row gets. The reason therefore means something only after get_session_notes
  // has returned null.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, std::string("ses_a")), "parse-error");

  EXPECT_EQ(trelbo::support::live_store_digests(current_path()), live);
  EXPECT_EQ(trelbo::support::store_digests(legacy), idle);
  EXPECT_EQ(listing(), names);
}

// --- Skills ------------------------------------------------------------------------------------------

TEST_F(OpenCodeWorld, SkillsAreWrittenOnlyIntoTheRepositorysOwnOpenCodeFolder) {
  const std::vector<Json> skills{Json{{"slug", "review"}, {"name", "Review"}, {"description", "d"}, {"content", "Body"}},
                                 Json{{"slug", "ship"}, {"name", "Ship"}, {"description", "d"}, {"content", "Go"}}};
  adapter_.write_skills(repo_, skills);
  // The call must not create .opencode itself, so a repository without that folder stays as it
  // was.
  EXPECT_FALSE(fs::exists(repo_ / ".opencode"));

  fs::create_directories(repo_ / ".opencode");
  adapter_.write_skills(repo_, skills);
  const fs::path file = repo_ / ".opencode" / "skills" / "trelbo-review" / "SKILL.md";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_regular_file(repo_ / ".opencode" / "skills" / "trelbo-ship" / "SKILL.md"));
  const auto written = fs::last_write_time(file);
  // Moves the file's time back an hour, since a quick rewrite could leave the same time stamp and
  // go unnoticed. The second call brings the same content, so it must leave the file alone and the
  // older time must remain.
  fs::last_write_time(file, written - std::chrono::hours(1));
  adapter_.write_skills(repo_, skills);
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));

  // A skills entry that is a file, and an .opencode that leads out through a link.
  const fs::path blocked = base_ / "blocked";
  fs::create_directories(blocked / ".opencode");
  // A plain file occupies the name of the skills folder, so the folders for the skills cannot be
  // created beneath it.
  std::ofstream(blocked / ".opencode" / "skills") << "";
  const fs::path linked = base_ / "linked";
  const fs::path outside = base_ / "outside";
  fs::create_directories(linked);
  fs::create_directories(outside);
  fs::create_symlink(outside, linked / ".opencode");
  for (const fs::path& root : {blocked, linked}) {
    // Cleared for each root, so the message logged for blocked cannot satisfy the check for
    // linked.
    debug_.clear();
    adapter_.write_skills(root, skills);
    // A failed write throws nothing and returns nothing to the caller, so the log line is the only
    // sign of it.
    EXPECT_TRUE(logged("Skill distribution to OpenCode failed (best-effort)")) << root;
  }
  // The link must be refused before anything is created, as even an empty skills folder made
  // through it would show up here.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
