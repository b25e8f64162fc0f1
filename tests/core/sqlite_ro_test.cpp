/*
 * Checks that ReadOnlyDb reads SQLite stores belonging to another program without altering them,
 * and reports a failure when it cannot read. SqliteWriter plays the owner: while it stays open the
 * store is live and may be locked, and once it is gone the store is idle. Tests take file digests
 * or directory listings, read, and compare them again. A query hands its rows to a callback that
 * answers next or stop, and returns a result telling success, row count, cap, stop and busy apart.
 */
#include "core/sqlite_ro.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "support/sqlite_store.hpp"

namespace {

namespace core = trelbo::core;
namespace fs = std::filesystem;
using trelbo::support::SqliteWriter;
using trelbo::support::store_digests;

using trelbo::support::live_store_digests;

// Shows companion files such as -wal, -shm or -journal as well as stray ones. Sorted because
// directory iteration has no set order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The debug lines logged while a scope lives.
class DebugLines {
 public:
  // The sink keeps a pointer to this object, so the object must stay where it is for as long as
  // the sink is set.
  DebugLines() {
    core::set_log_sink([this](core::LogLevel, std::string_view, std::string_view message) {
      lines.emplace_back(message);
    });
  }
  // Runs before the vector is destroyed, so no later message can reach a dead object.
  ~DebugLines() { core::set_log_sink(nullptr); }
  std::vector<std::string> lines;
};

std::vector<std::string> notes_of(const core::ReadOnlyDb& db) {
  std::vector<std::string> out;
  const auto result = db.query("SELECT note FROM t ORDER BY id", {}, [&](const core::SqlRow& row) {
    out.emplace_back(row.text("note").value_or("<not text>"));
    return core::RowStep::next;
  });
  // Not an ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(result) << result.error;
  return out;
}

// A store with table t holding `rows` copies of `note`, written in one transaction.
void fill_store(const fs::path& store, int rows, std::string_view note) {
  SqliteWriter writer(store);
  writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)");
  // Without an open transaction SQLite would commit each insert on its own, which is slow for
  // thousands of rows.
  writer.exec("BEGIN");
  for (int i = 0; i < rows; ++i) writer.run("INSERT INTO t (note) VALUES (?)", {note});
  writer.exec("COMMIT");
}

class SqliteRoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::make_temp_dir("trelbo-sqlite-ro-test-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SqliteRoTest, ReadsColumnsByNameWithTheirStorageClassAndBoundValues) {
  const fs::path store = dir_ / "store.db";
  {
    SqliteWriter writer(store);
    // The last three columns have no declared type, so SQLite stores each value in the class it
    // was bound with.
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note, n, x)");
    // Quote and semicolon have to arrive as data. The same text is bound again in the query below
    // and must find this one row.
    writer.run("INSERT INTO t (note, n, x) VALUES (?, ?, ?)", {std::string_view("it's; DROP TABLE t --"),
                                                               std::int64_t{7}, 2.5});
    writer.run("INSERT INTO t (note, n, x) VALUES (?, ?, ?)", {std::string_view("plain"), nullptr,
                                                               std::string_view("text")});
  }
  auto db = core::ReadOnlyDb::open(store);
  ASSERT_TRUE(db);
  std::vector<std::string> seen;
  const auto result = db->query("SELECT note, n, x FROM t WHERE note = ?", {std::string_view("it's; DROP TABLE t --")},
                                [&](const core::SqlRow& row) {
                                  EXPECT_EQ(row.index("x"), 2);
                                  EXPECT_EQ(row.index("missing"), -1);
                                  EXPECT_EQ(row.integer("n"), 7);
                                  // An integer can be read as a number, but the checks below show
                                  // that the reverse is refused.
                                  EXPECT_EQ(row.number("n"), 7.0);
                                  EXPECT_EQ(row.number("x"), 2.5);
                                  EXPECT_FALSE(row.integer("x"));  // a REAL is not an integer
                                  EXPECT_FALSE(row.text("n"));     // nor is an INTEGER text
                                  EXPECT_EQ(row.type("missing"), core::SqlType::null);
                                  seen.emplace_back(*row.text("note"));
                                  return core::RowStep::next;
                                });
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(seen, std::vector<std::string>{"it's; DROP TABLE t --"});
  EXPECT_EQ(notes_of(*db), (std::vector<std::string>{"it's; DROP TABLE t --", "plain"}));
  // IS is used because "= NULL" is true for no row. It picks the second row, whose n was bound as
  // null.
  EXPECT_EQ(db->query_text("SELECT x FROM t WHERE n IS ?", {nullptr}), "text");
  EXPECT_EQ(db->has_table("t"), true);
  // The name is treated as a value: spliced into SQL text, the quote would make the condition
  // true.
  EXPECT_EQ(db->has_table("t' OR '1'='1"), false);
  EXPECT_EQ(db->columns("t"), (std::vector<std::string>{"id", "note", "n", "x"}));
  // A missing table gives an empty list; a store that cannot be read gives no list at all, as a
  // later test checks.
  EXPECT_EQ(db->columns("nope"), std::vector<std::string>{});
  EXPECT_TRUE(db->has_columns("t", {"note", "x"}));
  EXPECT_FALSE(db->has_columns("t", {"note", "absent"}));
  EXPECT_FALSE(db->has_columns("nope", {"note"}));
}

TEST_F(SqliteRoTest, RowsAreSteppedUpToTheCapAndTheCapIsReported) {
  const fs::path store = dir_ / "rows.db";
  fill_store(store, 50, "row");
  auto db = core::ReadOnlyDb::open(store);
  ASSERT_TRUE(db);
  struct Case {
    std::size_t cap;
    std::size_t stop_after;  // 0: never stop
    std::size_t rows;
    bool capped;
    bool stopped;
  };
  // Fifty rows under a cap of 50 are not capped, because nothing was left out. A cap of 0 means no
  // cap. When cap and stop fall on the same row, as with 3 and 3, the stop is what gets reported.
  for (const Case& c : std::vector<Case>{{10, 0, 10, true, false},
                                         {50, 0, 50, false, false},
                                         {0, 0, 50, false, false},
                                         {0, 3, 3, false, true},
                                         {3, 3, 3, false, true}}) {
    std::size_t handed = 0;
    // The counter is raised before it is compared, so it is at least 1 and a stop_after of 0
    // cannot match.
    const auto result = db->query(
        "SELECT id FROM t", {},
        [&](const core::SqlRow&) { return ++handed == c.stop_after ? core::RowStep::stop : core::RowStep::next; },
        {.max_rows = c.cap});
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " stop " + std::to_string(c.stop_after));
    EXPECT_TRUE(result);
    EXPECT_EQ(result.rows, c.rows);
    EXPECT_EQ(handed, c.rows);
    EXPECT_EQ(result.capped, c.capped);
    EXPECT_EQ(result.stopped, c.stopped);
  }
}

TEST_F(SqliteRoTest, AQuestionMarkOrHashInADirectoryNameOpensExactlyThatFile) {
  // As a URI, ".../we?ird#x/s.db" would name ".../we" and create it.
  const fs::path odd = dir_ / "we?ird#x%20";
  // The name also holds "%20", which a URI would decode to a blank.
  ASSERT_TRUE(core::make_dirs(odd));
  const fs::path store = odd / "s.db";
  {
    SqliteWriter writer(store);
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('inside');");
  }
  const auto before_dir = names_in(dir_);
  const auto before_odd = names_in(odd);
  {
    auto db = core::ReadOnlyDb::open(store);
    ASSERT_TRUE(db);
    EXPECT_EQ(notes_of(*db), std::vector<std::string>{"inside"});
  }
  // The parent folder is listed too, since a file named after the part before "?" would turn up
  // there.
  EXPECT_EQ(names_in(dir_), before_dir);
  EXPECT_EQ(names_in(odd), before_odd);
}

TEST_F(SqliteRoTest, ReadingALiveWalStoreLeavesTheStoreAndItsCompanionsAsTheyWere) {
  const fs::path store = dir_ / "live.db";
  // Stays open for the whole test: closing the last connection would fold the log into the main
  // file and remove it.
  SqliteWriter writer(store, /*wal=*/true);
  writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)");
  writer.run("INSERT INTO t (note) VALUES (?)", {std::string_view("first")});
  ASSERT_TRUE(fs::exists(store.string() + "-wal"));

  auto read_and_compare = [&](const std::vector<std::string>& expected) {
    // Taken anew in each round, so that what the writer added in between does not count as a
    // change made by reading.
    const auto before = live_store_digests(store);
    {
      // The inner scope closes the database before the digests are compared, so closing it is
      // covered as well.
      auto db = core::ReadOnlyDb::open(store);
      ASSERT_TRUE(db);
      EXPECT_EQ(notes_of(*db), expected);
      EXPECT_EQ(db->has_table("t"), true);
      EXPECT_TRUE(db->has_columns("t", {"id", "note"}));
    }
    EXPECT_EQ(live_store_digests(store), before);
    EXPECT_FALSE(fs::exists(store.string() + "-journal"));
  };
  read_and_compare({"first"});
  writer.run("INSERT INTO t (note) VALUES (?)", {std::string_view("second")});
  read_and_compare({"first", "second"});
  // Reads again with no write in between, in case the previous reader left something behind.
  read_and_compare({"first", "second"});
  // The writer still owns the store: its rows never reached the main file.
  writer.run("INSERT INTO t (note) VALUES (?)", {std::string_view("third")});
  read_and_compare({"first", "second", "third"});
}

TEST_F(SqliteRoTest, AClosedWalStoreIsReadWithoutCreatingCompanions) {
  const fs::path store = dir_ / "idle.db";
  {
    SqliteWriter writer(store, /*wal=*/true);
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('one');");
    writer.run("INSERT INTO t (note) VALUES (?)", {std::string_view("two")});
  }
  // Closing the last connection removed the -wal and -shm files, but the store itself stays marked
  // as write-ahead logged. An ordinary reader would create them again.
  ASSERT_EQ(names_in(dir_), std::vector<std::string>{"idle.db"});
  const auto before = store_digests(store);
  // The second round would show any trace left by the first.
  for (int round = 0; round < 2; ++round) {
    auto db = core::ReadOnlyDb::open(store);
    ASSERT_TRUE(db);
    EXPECT_EQ(notes_of(*db), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(db->columns("t"), (std::vector<std::string>{"id", "note"}));
    // A refused write must not leave companions behind either.
    EXPECT_FALSE(db->query("DELETE FROM t", {}, [](const core::SqlRow&) { return core::RowStep::next; }));
  }
  EXPECT_EQ(store_digests(store), before);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"idle.db"});
}

TEST_F(SqliteRoTest, NoStatementCanChangeTheStore) {
  const fs::path store = dir_ / "keep.db";
  {
    SqliteWriter writer(store);
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('kept');");
  }
  const auto before = store_digests(store);
  const auto before_names = names_in(dir_);
  DebugLines debug;
  auto db = core::ReadOnlyDb::open(store, {.label = "Test store"});
  ASSERT_TRUE(db);
  // ATTACH creates a missing file once it is written to, hence the directory listing next to the
  // digests.
  const std::string attached = (dir_ / "other.db").string();
  for (const std::string& sql : {std::string("INSERT INTO t (note) VALUES ('x')"), std::string("DELETE FROM t"),
                                 std::string("CREATE TABLE u (a)"), std::string("PRAGMA user_version = 5"),
                                 std::string("PRAGMA journal_mode = DELETE"), std::string("VACUUM"),
                                 "ATTACH '" + attached + "' AS other"}) {
    EXPECT_FALSE(db->query(sql, {}, [](const core::SqlRow&) { return core::RowStep::next; })) << sql;
  }
  // The connection has to remain usable after all the refusals.
  EXPECT_EQ(notes_of(*db), std::vector<std::string>{"kept"});
  // Closed first, so that anything done on closing is part of the comparison.
  db.reset();
  EXPECT_EQ(store_digests(store), before);
  EXPECT_EQ(names_in(dir_), before_names);
  EXPECT_FALSE(debug.lines.empty());
  // rfind with start 0 tests for a prefix: each line has to open with the label given to open().
  for (const auto& line : debug.lines) EXPECT_EQ(line.rfind("Test store ", 0), 0u) << line;
}

TEST_F(SqliteRoTest, MissingCorruptLockedAndForeignStoresAnswerNothing) {
  const fs::path garbage = dir_ / "garbage.db";
  // Filled with one repeated byte, so it lacks the header SQLite looks for.
  std::ofstream(garbage, std::ios::binary) << std::string(8192, '\x5a');
  const fs::path store = dir_ / "locked.db";
  SqliteWriter writer(store);
  writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('x');");
  // A truncated database: its header promises pages the file no longer holds.
  const fs::path cut = dir_ / "cut.db";
  fill_store(cut, 2000, "a longer note");
  fs::resize_file(cut, fs::file_size(cut) / 3);

  DebugLines debug;
  EXPECT_FALSE(core::ReadOnlyDb::open(dir_ / "absent.db"));
  EXPECT_FALSE(core::ReadOnlyDb::open(dir_));
  EXPECT_TRUE(debug.lines.empty());  // nothing there is not worth a line

  auto not_a_db = core::ReadOnlyDb::open(garbage);
  // Either outcome is accepted, because SQLite may notice the bad header as late as the first
  // read. If the store does open, the answers must be empty.
  if (not_a_db) {
    // No value means the question could not be answered, which is different from false for a table
    // that does not exist.
    EXPECT_EQ(not_a_db->has_table("t"), std::nullopt);
    EXPECT_EQ(not_a_db->columns("t"), std::nullopt);
    EXPECT_FALSE(not_a_db->query_text("SELECT note FROM t", {}));
  }
  auto truncated = core::ReadOnlyDb::open(cut);
  ASSERT_TRUE(truncated);
  // Rows may be handed out before the damage is reached, so the query has to fail but the count is
  // not checked.
  std::size_t rows = 0;
  EXPECT_FALSE(truncated->query("SELECT note FROM t", {}, [&](const core::SqlRow&) {
    ++rows;
    return core::RowStep::next;
  }));

  auto other_schema = core::ReadOnlyDb::open(store);
  ASSERT_TRUE(other_schema);
  EXPECT_FALSE(other_schema->query("SELECT session_id FROM t", {}, [](const core::SqlRow&) {
    return core::RowStep::next;
  }));
  EXPECT_FALSE(other_schema->query("SELECT note FROM t WHERE id = ?", {}, [](const core::SqlRow&) {
    return core::RowStep::next;
  }));  // a parameter left unbound is refused, not taken as NULL

  writer.exec("BEGIN EXCLUSIVE");
  // Opening works under the lock because SQLite takes its own locks when it first reads. The short
  // timeout keeps the failing query from waiting long.
  auto locked = core::ReadOnlyDb::open(store, {.busy_timeout_ms = 10});
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->query_text("SELECT note FROM t", {}));
  writer.exec("COMMIT");
  // The same connection answers as soon as the owner has let go.
  EXPECT_EQ(locked->query_text("SELECT note FROM t", {}), "x");
  EXPECT_FALSE(debug.lines.empty());
}

// The owner's lock is told apart from every other failure, in both journal modes.
TEST_F(SqliteRoTest, AFailureUnderTheOwnersLockSaysTheStoreWasBusy) {
  struct Case {
    const char* name;
    bool wal;
    const char* hold;
  };
  // In write-ahead mode readers normally get past a writer, so that row also needs exclusive
  // locking mode to shut them out.
  const Case cases[] = {
      {"rollback journal, exclusive transaction", false, "BEGIN EXCLUSIVE"},
      {"write-ahead log, exclusive locking", true,
       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t (note) VALUES ('y')"},
  };
  for (const Case& c : cases) {
    // The row's index, from the pointer difference, gives each case its own file.
    const fs::path store = dir_ / (std::string(c.wal ? "wal" : "journal") + std::to_string(&c - cases) + ".db");
    SqliteWriter writer(store, c.wal);
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('x');");
    // Opened before the lock is taken, so the query is what runs into it.
    auto reader = core::ReadOnlyDb::open(store, {.busy_timeout_ms = 10});
    ASSERT_TRUE(reader) << c.name;
    writer.exec(c.hold);
    const core::QueryResult held = reader->query("SELECT note FROM t", {}, [](const core::SqlRow&) {
      return core::RowStep::next;
    });
    EXPECT_FALSE(held.ok) << c.name;
    EXPECT_TRUE(held.busy) << c.name << ": " << held.error;
    // Ends the owner's open transaction and releases its locks; the reader that was refused must
    // then succeed.
    writer.close();
    const core::QueryResult released = reader->query("SELECT note FROM t", {}, [](const core::SqlRow&) {
      return core::RowStep::next;
    });
    EXPECT_TRUE(released.ok) << c.name << ": " << released.error;
    EXPECT_FALSE(released.busy) << c.name;
  }
  const fs::path plain = dir_ / "plain.db";
  fill_store(plain, 1, "x");
  auto reader = core::ReadOnlyDb::open(plain);
  ASSERT_TRUE(reader);
  // No one holds this store, so a wrong column, a missing table and an unbound parameter must fail
  // without being called busy.
  for (const char* wrong : {"SELECT session_id FROM t", "SELECT note FROM missing", "SELECT note FROM t WHERE id = ?"}) {
    const core::QueryResult failed = reader->query(wrong, {}, [](const core::SqlRow&) { return core::RowStep::next; });
    EXPECT_FALSE(failed.ok) << wrong;
    EXPECT_FALSE(failed.busy) << wrong;
  }
}

}  // namespace
