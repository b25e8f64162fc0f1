#pragma once
// The file-system seam: every read, write and directory operation of the system
// goes through these helpers, so rewrites are atomic and reads are bounded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace trelbo::core {

namespace fs = std::filesystem;

struct WriteOptions {
  // Mode of a newly created file (and of the temporary that replaces an old one).
  unsigned mode = 0644;
  // Create missing parent directories.
  bool make_parents = true;
  // fsync the temporary before the rename (for files that must survive a crash).
  bool durable = false;
};

// Writes bytes to a temporary file in the same directory, then renames it over
// path in one step: readers see the old or the new content, never a mix.
// Returns false (with the cause in *error) on failure; the old file is untouched.
bool atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options = {},
                  std::error_code* error = nullptr);

enum class WriteOutcome { unchanged, written, failed };
// atomic_write only when the current content differs; an unchanged file keeps
// its bytes and modification time.
WriteOutcome write_if_changed(const fs::path& path, std::string_view bytes,
                              const WriteOptions& options = {}, std::error_code* error = nullptr);

// The whole file, or nullopt when it is missing, unreadable or larger than max_bytes
// (0: no cap).
std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = 0);
// The first max_bytes of the file (fewer when shorter); nullopt when unreadable.
std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes);

// Appends bytes, creating the file (with mode) when missing. When the file does not
// end with a newline and is not empty, a newline is written first so a torn last
// line never swallows the new record.
bool append_line(const fs::path& path, std::string_view line, unsigned mode = 0644,
                 std::error_code* error = nullptr);

// Never throw: false / nullopt on any error.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);
bool exists(const fs::path& path);
bool is_symlink(const fs::path& path);
std::optional<std::uint64_t> file_size(const fs::path& path);
std::optional<fs::file_time_type> mtime(const fs::path& path);
// Seconds since the epoch of the modification time.
std::optional<double> mtime_seconds(const fs::path& path);
bool make_dirs(const fs::path& path, unsigned mode = 0755);
bool remove_file(const fs::path& path);
bool set_mode(const fs::path& path, unsigned mode);

// Joins a relative path under root and answers nullopt when the result, with every
// symbolic link resolved, would leave root. For writes into agent and cache folders.
std::optional<fs::path> confined_join(const fs::path& root, const fs::path& relative);

// The user's home directory: HOME, then USERPROFILE (Windows), then the password database.
fs::path home_dir();
// The running program's own executable, absolute.
fs::path executable_path();
// A fresh directory under the system temporary directory.
fs::path make_temp_dir(std::string_view prefix = "trelbo-");

}  // namespace trelbo::core
