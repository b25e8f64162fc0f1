/*
 * Opens a SQLite store through the C API and runs single read-only statements on it.
 * ReadOnlyDb::open picks between the file itself and an in-memory copy, passes the connection
 * through harden, and hands it to a ReadOnlyDb that owns it until close. The other lookups go
 * through query, which prepares, checks, binds and steps one statement and lends the callback an
 * SqlRow over the live statement. Views taken from a row point into SQLite's memory, so whatever
 * must outlive the callback has to be copied there. Failures come back as values, with a debug
 * line written by log_failure.
 */
#include "core/sqlite_ro.hpp"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace trelbo::core {

namespace {

const Logger& sqlite_logger() {
  static const Logger instance = get_logger("trelbo.core.sqlite_ro");
  return instance;
}

void log_failure(std::string_view label, std::string_view step, std::string_view message) {
  std::string line(label);
  line += ' ';
  line += step;
  line += " failed: ";
  line += message;
  sqlite_logger().debug(line);
}

// The text call comes first because it may convert the value to UTF-8, and the byte count must be
// that of the converted form. Taking the length from SQLite also keeps text with embedded NUL
// bytes whole.
std::string_view column_text(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

// Settings applied before any statement runs. The file is someone else's and may be
// crafted, so schema code (views, triggers) may call no function with side effects,
// the connection cannot write or corrupt it even by a bug of ours, and no extension
// can be loaded.
int harden(sqlite3* db, int busy_timeout_ms) {
  // Each step runs only if the ones before it succeeded, so the first error code is what the
  // caller gets, and open() then refuses the connection rather than using it half configured.
  int rc = sqlite3_extended_result_codes(db, 1);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  return rc;
}

// Positions count from 1. SQLITE_TRANSIENT makes SQLite copy the text during the call, so the
// caller's view need not outlive it. A view whose data() is null binds as NULL, not as empty text.
int bind(sqlite3_stmt* statement, int position, const SqlParam& param) {
  return std::visit(
      [&](const auto& value) -> int {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(statement, position);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(statement, position, value);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(statement, position, value);
        } else {
          return sqlite3_bind_text64(statement, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      param);
}

// A store in write-ahead-log mode whose log is gone (its owner closed it cleanly)
// holds everything in the main file. Opening it, even read-only, would create
// empty -wal and -shm files beside it (inside a repository they show up as
// untracked files), so such a store is read from a private copy in memory, up to
// this size; a bigger one is opened in place.
constexpr std::uint64_t kMaxCopyBytes = 256ull << 20;

bool idle_wal_store(const std::filesystem::path& path) {
  // Bytes 18 and 19 of the header hold the write and read format versions, and 2 in both means
  // write-ahead-log mode. A file shorter than 20 bytes is not treated as such a store and is
  // opened in place.
  const auto header = core::read_prefix(path, 20);
  if (!header || header->size() < 20 || (*header)[18] != 2 || (*header)[19] != 2) return false;
  std::filesystem::path wal = path;
  // Appends to the file name itself without a separator: "a.db" gives "a.db-wal", the name SQLite
  // uses for the log.
  wal += "-wal";
  return !core::exists(wal);
}

// The copy is marked as a rollback-journal file (format bytes 18 and 19), which an
// in-memory database needs; nothing else of it changes.
int open_copy(const std::filesystem::path& path, sqlite3** db) {
  const auto bytes = read_file(path, kMaxCopyBytes);
  // SQLITE_NOTFOUND tells open() that no copy was made and that it should open the file in place.
  // Other error codes end the attempt.
  if (!bytes || bytes->size() < 20) return SQLITE_NOTFOUND;
  // The buffer must come from SQLite's allocator, because SQLITE_DESERIALIZE_FREEONCLOSE has
  // SQLite release it with sqlite3_free.
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(bytes->size()));
  if (!buffer) return SQLITE_NOMEM;
  std::memcpy(buffer, bytes->data(), bytes->size());
  buffer[18] = buffer[19] = 1;
  int rc = sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  if (rc != SQLITE_OK) {
    // Only this path frees the buffer by hand. Once sqlite3_deserialize is called SQLite owns it,
    // even when that call fails, so freeing it afterwards would be a double free.
    sqlite3_free(buffer);
    return rc;
  }
  return sqlite3_deserialize(*db, "main", buffer, static_cast<sqlite3_int64>(bytes->size()),
                             static_cast<sqlite3_int64>(bytes->size()),
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

// --- SqlRow --------------------------------------------------------------------------

int SqlRow::size() const { return sqlite3_column_count(statement_); }

std::string_view SqlRow::name(int column) const {
  const char* text = sqlite3_column_name(statement_, column);
  return text ? std::string_view(text) : std::string_view();
}

// Names are compared exactly, case included. When two columns share a name, as in a join, the
// first one wins.
int SqlRow::index(std::string_view wanted) const {
  const int count = size();
  for (int column = 0; column < count; ++column) {
    if (name(column) == wanted) return column;
  }
  return -1;
}

SqlType SqlRow::type(int column) const {
  // The range check is what lets the lookups by name pass on index()'s -1: an unknown column reads
  // as null, so the typed getters answer nullopt and json answers null.
  if (column < 0 || column >= size()) return SqlType::null;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return SqlType::integer;
    case SQLITE_FLOAT: return SqlType::real;
    case SQLITE_TEXT: return SqlType::text;
    case SQLITE_BLOB: return SqlType::blob;
    default: return SqlType::null;
  }
}

SqlType SqlRow::type(std::string_view name) const { return type(index(name)); }

std::optional<std::string_view> SqlRow::text(int column) const {
  if (type(column) != SqlType::text) return std::nullopt;
  return column_text(statement_, column);
}

std::optional<std::string_view> SqlRow::text(std::string_view name) const { return text(index(name)); }

std::optional<std::int64_t> SqlRow::integer(int column) const {
  if (type(column) != SqlType::integer) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> SqlRow::integer(std::string_view name) const { return integer(index(name)); }

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. Use
// integer() where the exact value matters.
std::optional<double> SqlRow::number(int column) const {
  const SqlType kind = type(column);
  if (kind != SqlType::integer && kind != SqlType::real) return std::nullopt;
  return sqlite3_column_double(statement_, column);
}

std::optional<double> SqlRow::number(std::string_view name) const { return number(index(name)); }

std::optional<std::string_view> SqlRow::blob(int column) const {
  if (type(column) != SqlType::blob) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // SQLite returns a null pointer for a zero-length BLOB, so that case yields an empty view,
  // distinct from the nullopt of a column that is no BLOB.
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

Json SqlRow::json(int column) const {
  switch (type(column)) {
    case SqlType::integer: return sqlite3_column_int64(statement_, column);
    case SqlType::real: return sqlite3_column_double(statement_, column);
    case SqlType::text: return std::string(*text(column));
    case SqlType::blob: return std::string(*blob(column));
    case SqlType::null: break;
  }
  return nullptr;
}

Json SqlRow::json(std::string_view name) const { return json(index(name)); }

// --- ReadOnlyDb ----------------------------------------------------------------------

std::optional<ReadOnlyDb> ReadOnlyDb::open(const std::filesystem::path& path, const SqliteOpenOptions& options) {
  if (!is_file(path)) return std::nullopt;
  // An absolute name never begins with "file:", so even a library built to read
  // URIs everywhere takes it as a plain path.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    log_failure(options.label, "open", error.message());
    return std::nullopt;
  }
  sqlite3* db = nullptr;
  // Starts as "not opened yet", the same code open_copy returns when it declines, so one test
  // below covers both ways to the in-place open.
  int rc = SQLITE_NOTFOUND;
  if (idle_wal_store(absolute)) rc = open_copy(absolute, &db);
  if (rc == SQLITE_NOTFOUND) rc = sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = harden(db, options.busy_timeout_ms);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection and must be read before it is closed. db is still null
    // if open_copy ran out of memory before connecting, hence the generic text for the code. A
    // failed sqlite3_open_v2 can leave a handle that still needs closing, and closing null does
    // nothing.
    log_failure(options.label, "open", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::nullopt;
  }
  return ReadOnlyDb(db, options.label);
}

ReadOnlyDb::ReadOnlyDb(ReadOnlyDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), label_(std::move(other.label_)) {}

// The current connection is closed before its pointer is overwritten, or it would leak. Without
// the self check, assigning an object to itself would close its own connection.
ReadOnlyDb& ReadOnlyDb::operator=(ReadOnlyDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    label_ = std::move(other.label_);
  }
  return *this;
}

ReadOnlyDb::~ReadOnlyDb() { close(); }

// Clearing the pointer makes a second call harmless, and a moved-from object, whose db_ is null,
// has nothing to close.
void ReadOnlyDb::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

QueryResult ReadOnlyDb::query(std::string_view sql, const std::vector<SqlParam>& params, const RowCallback& on_row,
                              const QueryOptions& options) const {
  QueryResult result;
  auto fail = [&](std::string_view step) {
    result.ok = false;
    result.error = db_ ? sqlite3_errmsg(db_) : "no connection";
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY. Without the mask such variants would not be reported as busy.
    const int code = db_ ? (sqlite3_extended_errcode(db_) & 0xff) : SQLITE_MISUSE;
    result.busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    log_failure(label_, step, result.error);
    return result;
  };
  if (!db_) return fail("query");
  sqlite3_stmt* raw = nullptr;
  // The length is passed explicitly, so sql need not end in a NUL. Only the first statement in the
  // text is compiled. Text with no statement, such as a lone comment, gives SQLITE_OK and a null
  // handle, which counts as a failure here.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK || !raw) {
    sqlite3_finalize(raw);
    return fail("prepare");
  }
  std::unique_ptr<sqlite3_stmt, StatementCloser> statement(raw);
  // A statement that could write is refused before it runs, whatever its text says.
  if (!sqlite3_stmt_readonly(raw)) {
    // SQLite recorded no error for this refusal, so the message is set by hand instead of through
    // fail. The same holds for the parameter count below.
    result.error = "statement would write";
    log_failure(label_, "prepare", result.error);
    return result;
  }
  // SQLite treats an unbound parameter as NULL, so a missing value would otherwise quietly change
  // the answer instead of failing.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(raw)) {
    result.error = "parameter count does not match the statement";
    log_failure(label_, "bind", result.error);
    return result;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind(raw, static_cast<int>(i) + 1, params[i]) != SQLITE_OK) return fail("bind");
  }
  const SqlRow row(raw);
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("step");
    // Tested after the step, so capped is set only when a further row exists. With max_rows 2 and
    // two rows, the third step returns SQLITE_DONE and capped stays false; with three rows it
    // returns a row and capped becomes true.
    if (options.max_rows && result.rows == options.max_rows) {
      result.capped = true;
      break;
    }
    ++result.rows;
    if (on_row(row) == RowStep::stop) {
      result.stopped = true;
      break;
    }
  }
  // Reaching the cap or being stopped by the callback still counts as success. The row on which
  // the callback stopped is included in rows.
  result.ok = true;
  return result;
}

std::optional<std::string> ReadOnlyDb::query_text(std::string_view sql, const std::vector<SqlParam>& params) const {
  std::optional<std::string> answer;
  query(sql, params, [&](const SqlRow& row) {
    // The view dies with the statement when query returns, so the text is copied.
    if (auto value = row.text(0)) answer = std::string(*value);
    return RowStep::stop;
  });
  return answer;
}

// The name comparison is case-sensitive, although SQLite itself resolves table names without
// regard to case.
std::optional<bool> ReadOnlyDb::has_table(std::string_view table) const {
  bool found = false;
  const QueryResult result = query("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?",
                                   {table}, [&](const SqlRow&) {
                                     found = true;
                                     return RowStep::stop;
                                   });
  if (!result) return std::nullopt;
  return found;
}

std::optional<std::vector<std::string>> ReadOnlyDb::columns(std::string_view table) const {
  std::vector<std::string> names;
  const QueryResult result = query("SELECT name FROM pragma_table_info(?)", {table}, [&](const SqlRow& row) {
    if (auto name = row.text(0)) names.emplace_back(*name);
    return RowStep::next;
  });
  if (!result) return std::nullopt;
  return names;
}

// Names must match exactly, case included. An empty wanted list gives true whenever the schema can
// be read, even if the table does not exist, because columns() then returns an empty list rather
// than nullopt.
bool ReadOnlyDb::has_columns(std::string_view table, const std::vector<std::string_view>& wanted) const {
  const auto present = columns(table);
  if (!present) return false;
  for (std::string_view name : wanted) {
    bool found = false;
    for (const std::string& column : *present) found = found || column == name;
    if (!found) return false;
  }
  return true;
}

}  // namespace trelbo::core
