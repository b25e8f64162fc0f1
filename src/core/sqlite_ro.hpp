#pragma once
// Read-only access to another program's SQLite database (an agent's session store).
// The file is opened by its plain path with SQLITE_OPEN_READONLY: never through a
// "file:" URI, so a '?', '#' or '%' in a directory name cannot change which file is
// opened or how, and never read-write, so the owner's write-ahead log is never
// checkpointed, the file never rewritten and its -wal/-shm companions never deleted.
// The store may come from a cloned repository, so the connection is hardened as for
// untrusted input: defensive mode, schema code untrusted, no extensions, query_only.
//
// Nothing here throws. A store that is missing, locked past the short busy wait,
// corrupt or of another schema answers "nothing" (nullopt, a failed QueryResult)
// and logs one debug line naming the step; callers decide what "nothing" means. A
// failed result says whether the lock was the reason, so a caller can tell "busy,
// ask again" from "not there".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace trelbo::core {

// A value bound to a "?" of a statement. Values always travel this way: no text of
// a session id, path or hash is ever spliced into the statement.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

enum class SqlType { integer, real, text, blob, null };

// The current row of a running statement; valid only inside the row callback.
// Columns are addressed by position or by the name the statement gives them.
class SqlRow {
 public:
  explicit SqlRow(sqlite3_stmt* statement) : statement_(statement) {}

  int size() const;
  std::string_view name(int column) const;
  // Position of the column named `name` (exact text), or -1.
  int index(std::string_view name) const;

  SqlType type(int column) const;
  SqlType type(std::string_view name) const;
  // The value only when the column holds that storage class (no conversions), so a
  // caller can branch on TEXT against BLOB against a number as the store wrote it.
  std::optional<std::string_view> text(int column) const;
  std::optional<std::string_view> text(std::string_view name) const;
  std::optional<std::int64_t> integer(int column) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  // An INTEGER or REAL value as a double.
  std::optional<double> number(int column) const;
  std::optional<double> number(std::string_view name) const;
  std::optional<std::string_view> blob(int column) const;
  // The value as JSON: an integer, a float, text (a BLOB's bytes as text too), or null.
  Json json(int column) const;
  Json json(std::string_view name) const;

 private:
  sqlite3_stmt* statement_;
};

// Answer the callback gives after each row.
enum class RowStep { next, stop };
using RowCallback = std::function<RowStep(const SqlRow&)>;

struct QueryOptions {
  // Rows handed to the callback at most (0: no cap). Rows are stepped one at a time,
  // so a cap also bounds the work done and the memory held.
  std::size_t max_rows = 0;
};

struct QueryResult {
  bool ok = false;
  std::size_t rows = 0;
  // The cap was reached while the store held further rows.
  bool capped = false;
  // The callback asked to stop.
  bool stopped = false;
  // SQLite's message when !ok (names tables and columns at most, never row values).
  std::string error;
  // The failure was the owner holding the store locked past the busy wait: the store
  // is there and may answer a moment later.
  bool busy = false;

  explicit operator bool() const { return ok; }
};

struct SqliteOpenOptions {
  // How long one statement waits while the owner holds the database busy.
  int busy_timeout_ms = 1000;
  // Names the store in debug lines ("Devin sessions.db").
  std::string label = "SQLite store";
};

class ReadOnlyDb {
 public:
  // Opens an existing regular file (a link to one counts) read-only and hardened.
  // nullopt, with one debug line unless the file is simply not there, when it is
  // missing, a directory, unreadable or refused by SQLite at open time. A file that
  // is not a database is often only told at the first statement.
  static std::optional<ReadOnlyDb> open(const std::filesystem::path& path, const SqliteOpenOptions& options = {});

  ReadOnlyDb(ReadOnlyDb&& other) noexcept;
  ReadOnlyDb& operator=(ReadOnlyDb&& other) noexcept;
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;
  ~ReadOnlyDb();

  // Prepares one statement (its text fixed by the caller, identifiers only from the
  // caller's own list), binds the parameters in order and steps the rows one at a
  // time into on_row. A failure at any step is a failed result with one debug line.
  QueryResult query(std::string_view sql, const std::vector<SqlParam>& params, const RowCallback& on_row,
                    const QueryOptions& options = {}) const;
  // The first column of the first row as text, or nullopt (no row, not text, failure).
  std::optional<std::string> query_text(std::string_view sql, const std::vector<SqlParam>& params) const;

  // Whether a table or view of that name exists; nullopt when the schema cannot be read.
  std::optional<bool> has_table(std::string_view table) const;
  // The column names of a table in declaration order (empty when there is no such
  // table), or nullopt when the schema cannot be read. The name is bound, never spliced.
  std::optional<std::vector<std::string>> columns(std::string_view table) const;
  // Whether the table has every one of the columns (false also when unreadable).
  bool has_columns(std::string_view table, const std::vector<std::string_view>& wanted) const;

  const std::string& label() const { return label_; }

 private:
  ReadOnlyDb(sqlite3* db, std::string label) : db_(db), label_(std::move(label)) {}
  void close();

  sqlite3* db_ = nullptr;
  std::string label_;
};

}  // namespace trelbo::core
