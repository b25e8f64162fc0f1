/*
 * Writes rows into a SQLite store and fingerprints its files, so a test can compare digests taken
 * before and after other code reads the store. SqliteWriter holds one connection from construction
 * until close() or destruction; exec and run both work on it and report SQLite errors as
 * GoogleTest failures. The digest functions use no connection and read the raw files.
 */
#include "support/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <type_traits>
#include <variant>

#include "core/fs.hpp"
#include "core/hash.hpp"

namespace trelbo::support {

SqliteWriter::SqliteWriter(const std::filesystem::path& path, bool wal) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << path;
  if (wal) {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA wal_autocheckpoint=0");
  }
}

SqliteWriter::~SqliteWriter() { close(); }

// Clearing db_ lets the destructor call this again harmlessly. Closing the last connection to a
// write-ahead-log store normally checkpoints it and deletes -wal, so keep the writer open while
// rows must stay there.
void SqliteWriter::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqliteWriter::exec(std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

void SqliteWriter::run(std::string_view sql, const std::vector<core::SqlParam>& params) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db_);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to position 1.
    const int position = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            sqlite3_bind_null(statement, position);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            sqlite3_bind_int64(statement, position, value);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(statement, position, value);
          } else {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
            sqlite3_bind_text64(statement, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        params[i]);
  }
  // A statement that yields a row stops at SQLITE_ROW and fails here.
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
}

std::string file_digest(const std::filesystem::path& path) {
  const auto bytes = core::read_file(path);
  return bytes ? core::sha256_hex(*bytes) : "<missing>";
}

std::vector<std::string> store_digests(const std::filesystem::path& path) {
  std::vector<std::string> out{file_digest(path)};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) out.push_back(file_digest(path.string() + suffix));
  return out;
}

std::vector<std::string> live_store_digests(const std::filesystem::path& path) {
  auto shm = core::read_file(path.string() + "-shm").value_or("<missing>");
  constexpr std::size_t read_marks = 100, read_marks_end = 120;
  // Zeroes bytes 100 to 119, five marks of four bytes. A missing -shm gives the nine-byte
  // placeholder, which is too short to be touched and is hashed as it is.
  if (shm.size() >= read_marks_end) shm.replace(read_marks, read_marks_end - read_marks, read_marks_end - read_marks, '\0');
  return {file_digest(path), file_digest(path.string() + "-wal"), core::sha256_hex(shm)};
}

}  // namespace trelbo::support
