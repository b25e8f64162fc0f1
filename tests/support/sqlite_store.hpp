#pragma once
// The agent's side of a SQLite store in tests: a read-write connection that creates
// the schema an agent would, inserts rows through bound parameters and may stay open
// (as a live agent does) while the code under test reads the file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_ro.hpp"

struct sqlite3;

namespace trelbo::support {

class SqliteWriter {
 public:
  // Creates the file when missing. With wal, the store is switched to write-ahead
  // logging and automatic checkpoints are off, so committed rows stay in -wal.
  explicit SqliteWriter(const std::filesystem::path& path, bool wal = false);
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;
  ~SqliteWriter();

  // Runs statements without parameters (DDL, BEGIN ...); fails the test on error.
  void exec(std::string_view sql);
  // Runs one statement with bound parameters; fails the test on error.
  void run(std::string_view sql, const std::vector<core::SqlParam>& params);
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// SHA-256 of the file's bytes, or "<missing>".
std::string file_digest(const std::filesystem::path& path);
// Digests of the store and of its -wal, -shm and -journal companions, in that order.
std::vector<std::string> store_digests(const std::filesystem::path& path);

// Digests of the store, its -wal and its -shm. In the -shm only the read marks are
// left out: every reader of a write-ahead-log store records there which frames it
// reads, so that the owner does not checkpoint over them while it reads.
std::vector<std::string> live_store_digests(const std::filesystem::path& path);

}  // namespace trelbo::support
