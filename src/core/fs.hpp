#pragma once
// The file-system seam: every read, write and directory operation of the system
// goes through these helpers, so rewrites are atomic and reads are bounded.
// None of them throws: failures are false, nullopt, an empty path or *error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

// Writes bytes to a temporary file in the same directory (a unique dot name ending
// in ".tmp", created exclusively with exactly options.mode, whatever the umask),
// then renames it over path in one step: readers see the old or the new content,
// never a mix. Returns false (with the cause in *error) on failure; the temporary
// is removed and the old file is untouched. A link at path is replaced, not followed.
bool atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options = {},
                  std::error_code* error = nullptr);

enum class CreateOutcome { created, exists, failed };
// Writes a file that must not exist yet, whole or not at all: readers never see it
// part-written, and of two writers exactly one creates it (the other gets exists).
// Its mode is 0666 less the umask. The folder must exist. On failure (the cause in
// *error) nothing is left behind.
CreateOutcome create_new_file(const fs::path& path, std::string_view bytes, std::error_code* error = nullptr);

enum class WriteOutcome { unchanged, written, failed };
// atomic_write only when the current content differs; an unchanged file keeps
// its bytes and modification time.
WriteOutcome write_if_changed(const fs::path& path, std::string_view bytes,
                              const WriteOptions& options = {}, std::error_code* error = nullptr);

// The error of a file refused because something other than a regular file stands at
// its path: a FIFO (whose open would wait for a writer for ever), a device or a
// socket. Its message names what is there: "not a regular file (a FIFO)". A folder
// gets the operating system's own error (std::errc::is_a_directory).
const std::error_category& not_regular_category();
bool is_not_regular(const std::error_code& error);
// The one line that tells a person why such a file was left alone.
std::string refusal_line(const fs::path& path, const std::error_code& error);
#ifndef _WIN32
// The refusal for a file of this mode; a regular file's mode gives no error.
std::error_code not_regular_error(mode_t mode);
#endif

// The whole file, or nullopt when it is missing, unreadable, not a regular file (a
// directory, a FIFO, a device: refused before it is opened) or larger than max_bytes
// (0: no cap). A file over the cap is refused from its size without
// being read, and reading stops at the cap for one that grows meanwhile. *error
// (when given) gets the cause of a nullopt: the operating system's, a refusal of
// not_regular_category, or std::errc::file_too_large.
std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = 0,
                                     std::error_code* error = nullptr);
// The first max_bytes of the file (fewer when shorter); nullopt when unreadable or
// not a regular file.
std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes);

#ifndef _WIN32
// A descriptor open for reading on path (links followed) when it is a regular file,
// else -1; *info (when given) gets its status. Non-regular files are refused before
// the open, so a FIFO never blocks the reader. For every reader of repository files.
int open_regular_for_reading(const fs::path& path, struct stat* info = nullptr,
                             std::error_code* error = nullptr);
// A descriptor open for appending (and reading) on path when it is a regular file
// (links followed) or nothing is there yet, then created with exactly mode (*created
// set); else -1 with the cause in *error. What is not a regular file is refused
// before the open (a FIFO would take the records, or block a writer), with an error
// of not_regular_category. For every appender to repository files.
int open_regular_for_append(const fs::path& path, unsigned mode, std::error_code* error = nullptr,
                            bool* created = nullptr);
#endif

// The one way a line file of the system (the attestation log, a ledger, the
// attention file, the sync log) is appended to; call it under the file's sidecar
// lock. Writes line and makes sure it ends with a newline (one is added when line
// lacks it; an empty line writes a lone newline). A missing file is created with
// exactly mode; an existing one is narrowed to mode when mode is owner-only; what
// is not a regular file is refused as open_regular_for_append refuses it.
// The file holds whole lines only, whatever fails:
//   - a last line without its newline is mended first: one that holds a whole
//     JSON object gets its newline (the new record starts on a line of its own);
//     in a file of JSON records (json_records) anything else is what a failed
//     write left, no record, and is cut off (its size in *cut), so it never joins
//     the next record; in a text log it stays, on a line of its own;
//   - a write that fails or stops short (a full disk) is cut back, so the file is
//     as it was and false tells the caller the record is not there.
// The record goes out in one write, so concurrent appenders do not interleave.
bool append_line(const fs::path& path, std::string_view line, unsigned mode = 0644,
                 std::error_code* error = nullptr, std::uint64_t* cut = nullptr, bool json_records = true);

// Never throw: false / nullopt on any error.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);
bool exists(const fs::path& path);
bool is_symlink(const fs::path& path);
std::optional<std::uint64_t> file_size(const fs::path& path);
std::optional<fs::file_time_type> mtime(const fs::path& path);
// Seconds since the epoch of the modification time.
std::optional<double> mtime_seconds(const fs::path& path);
// What a file's status says of its bytes' identity: size, device and inode, and the
// modification and status-change times in nanoseconds since the epoch. Any write
// changes the status-change time (no call sets it back) at the file system's clock
// granularity; a file replaced by a rename has another inode.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file this process can open for reading (links followed);
// nullopt otherwise, and on systems where it is not known.
std::optional<FileStamp> file_stamp(const fs::path& path);
// The stamp of whatever the path names (a folder too, links followed), from one
// stat call and no open: what a check that runs on every hook can afford. nullopt
// when nothing is there.
std::optional<FileStamp> path_stamp(const fs::path& path);
// Creates path and its missing parents, each new level with mode less the umask
// (as mkdir does). True when path is a directory afterwards; otherwise error (when
// given) holds the system's cause: the failing mkdir's, or "not a directory" for a
// file in the way.
bool make_dirs(const fs::path& path, unsigned mode = 0755, std::error_code* error = nullptr);
// Creates the one folder path names (its parent must exist), with 0777 less the
// umask. True when path is a directory afterwards.
bool make_dir(const fs::path& path, std::error_code* error = nullptr);
// Removes a file, a link or an empty directory. True when nothing is left at path
// (also when nothing was there).
bool remove_file(const fs::path& path, std::error_code* error = nullptr);
// Renames a file, a link or a folder in one step, replacing what stands at `to` as
// rename does. An open UndoRecord notes both places, unless a folder moves.
bool rename_path(const fs::path& from, const fs::path& to, std::error_code* error = nullptr);
// Sets the permission bits exactly (no umask).
bool set_mode(const fs::path& path, unsigned mode);

// The regular files directly in dir whose names end in suffix and are longer than
// it, in name order; empty when dir cannot be listed.
std::vector<fs::path> files_with_suffix(const fs::path& dir, std::string_view suffix);

// Joins a relative path under root and answers nullopt when the result, with every
// symbolic link resolved, would leave root, or when relative is absolute. Links are
// resolved like realpath (also dangling ones and those in missing tails), and the
// result is compared with the resolved root component by component. Answers the
// resolved path. For writes into agent and cache folders.
std::optional<fs::path> confined_join(const fs::path& root, const fs::path& relative);

// Whether path lies at or below root, compared component by component (no link is
// resolved: pass resolved paths).
bool is_within(const fs::path& path, const fs::path& root);

// The path absolute, with links resolved as far as it exists, lexically normal and
// without a trailing separator; nullopt on a file-system error.
std::optional<fs::path> real_path(const fs::path& path);

// The user's home directory: HOME, then USERPROFILE (Windows), then the password
// database (empty values count as unset).
fs::path home_dir();
// A path as people write the files of their home: "~/.claude/settings.json"; any
// other path (or any path, without a home) as it stands.
std::string home_relative(const fs::path& path);
// The running program's own executable, absolute; empty when it cannot be found.
fs::path executable_path();
// A fresh directory (mode 0700) under the system temporary directory; empty on failure.
fs::path make_temp_dir(std::string_view prefix = "trelbo-");

}  // namespace trelbo::core
