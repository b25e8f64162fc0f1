#include "core/fs.hpp"

#include "core/json.hpp"
#include "core/jsonl.hpp"
#include "core/undo_record.hpp"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace trelbo::core {

namespace {

void set_error(std::error_code* error, std::error_code code) {
  if (error) *error = code;
}

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Per-thread generator for temporary names: no shared state between the threads
// that write files at the same time.
std::string random_suffix() {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(),
                       static_cast<unsigned>(
                           std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  }());
  static const char digits[] = "0123456789abcdef";
  std::string out(12, '0');
  std::uint64_t value = generator();
  for (auto& c : out) {
    c = digits[value & 0xf];
    value >>= 4;
  }
  return out;
}

fs::path temp_sibling(const fs::path& path) {
  // A dot name ending in ".tmp" so directory scans for "*.md" or "*.jsonl" pass it by.
  return path.parent_path() / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

#ifndef _WIN32

bool write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at most limit bytes (all of them when limit is 0); sets *over when more remain.
bool read_up_to(int fd, std::uint64_t limit, std::string& out, bool* over) {
  char buffer[65536];
  if (over) *over = false;
  for (;;) {
    std::size_t want = sizeof buffer;
    if (limit) {
      std::uint64_t room = limit - out.size();
      // Ask for one byte past the cap so a file that grew past it is noticed.
      if (room == 0) {
        if (!over) return true;
        want = 1;
      } else if (room < want) {
        want = static_cast<std::size_t>(room);
      }
    }
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (limit && out.size() == limit) {
      if (over) *over = true;
      return true;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

void fsync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

#endif

// Resolves every symbolic link of an absolute path the way realpath does, without
// requiring the path to exist: components that do not exist are taken as written.
// nullopt on a link loop or an unreadable link.
std::optional<fs::path> resolve_links(const fs::path& absolute) {
  std::deque<fs::path> pending;
  for (const auto& part : absolute.relative_path()) pending.push_back(part);
  fs::path result = absolute.root_path();
  int hops = 0;
  while (!pending.empty()) {
    fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (result.has_relative_path()) result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    std::error_code ec;
    auto status = fs::symlink_status(next, ec);
    if (ec || !fs::is_symlink(status)) {
      result = std::move(next);
      continue;
    }
    if (++hops > 40) return std::nullopt;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> parts;
    for (const auto& p : target.relative_path()) parts.push_back(p);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (target.has_root_path()) result = target.root_path();
  }
  return result;
}

}  // namespace

// --- Refused files ------------------------------------------------------------------

namespace {

enum class NotRegular { fifo = 1, socket, device, other };

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "trelbo.not_regular"; }
  std::string message(int value) const override {
    switch (static_cast<NotRegular>(value)) {
      case NotRegular::fifo: return "not a regular file (a FIFO)";
      case NotRegular::socket: return "not a regular file (a socket)";
      case NotRegular::device: return "not a regular file (a device)";
      default: return "not a regular file";
    }
  }
};

}  // namespace

const std::error_category& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

bool is_not_regular(const std::error_code& error) { return error && error.category() == not_regular_category(); }

std::string refusal_line(const fs::path& path, const std::error_code& error) {
  return path.string() + " is " + error.message() +
         "; trelbo does not read or write it there. Replace it with a regular file.";
}

#ifdef _WIN32

bool atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options,
                  std::error_code* error) {
  std::error_code ec;
  if (options.make_parents && !path.parent_path().empty()) {
    note_new_folders(path.parent_path());
    fs::create_directories(path.parent_path(), ec);
    if (ec) return set_error(error, ec), false;
  }
  note_change(path);
  fs::path temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temp_sibling(path);
    handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    set_error(error, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return false;
  }
  bool ok = true;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (ok && left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = WriteFile(handle, data, chunk, &written, nullptr) != 0;
    data += written;
    left -= written;
  }
  if (ok && options.durable) ok = FlushFileBuffers(handle) != 0;
  DWORD cause = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (ok) {
    // A reader holding the target without FILE_SHARE_DELETE makes the replace fail
    // for a moment; retry briefly before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (MoveFileExW(temp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | (options.durable ? MOVEFILE_WRITE_THROUGH : 0))) {
        return true;
      }
      cause = GetLastError();
      if (cause != ERROR_ACCESS_DENIED && cause != ERROR_SHARING_VIOLATION) break;
      Sleep(25);
    }
  }
  DeleteFileW(temp.c_str());
  set_error(error, std::error_code(static_cast<int>(cause), std::system_category()));
  return false;
}

#else

bool atomic_write(const fs::path& path, std::string_view bytes, const WriteOptions& options,
                  std::error_code* error) {
  std::error_code ec;
  if (path.filename().empty()) {
    set_error(error, std::make_error_code(std::errc::is_a_directory));
    return false;
  }
  if (options.make_parents && !path.parent_path().empty()) {
    note_new_folders(path.parent_path());
    fs::create_directories(path.parent_path(), ec);
    if (ec) return set_error(error, ec), false;
  }
  note_change(path);
  const mode_t mode = static_cast<mode_t>(options.mode & 07777);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_sibling(path);
    note_temporary(temp.c_str());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return note_temporary(nullptr), set_error(error, last_errno()), false;
  // The creation mode passes through the umask; set the requested bits exactly.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) &&
            (!options.durable || ::fsync(fd) == 0);
  std::error_code cause = ok ? std::error_code() : last_errno();
  if (::close(fd) != 0 && ok) {
    ok = false;
    cause = last_errno();
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    cause = last_errno();
  }
  if (!ok) ::unlink(temp.c_str());
  note_temporary(nullptr);
  if (!ok) return set_error(error, cause), false;
  if (options.durable) fsync_directory(parent_or_dot(path));
  return true;
}

#endif

namespace {

#ifdef _WIN32

// A temporary made whole, then moved to the name without replacing what is there.
CreateOutcome create_by_move(const fs::path& path, std::string_view bytes, std::error_code* error) {
  const fs::path temp = temp_sibling(path);
  HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    set_error(error, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return CreateOutcome::failed;
  }
  DWORD written = 0;
  bool ok = bytes.size() < (1u << 30) &&
            WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
            written == bytes.size();
  DWORD cause = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (ok && MoveFileExW(temp.c_str(), path.c_str(), 0)) return CreateOutcome::created;
  if (ok) cause = GetLastError();
  DeleteFileW(temp.c_str());
  if (cause == ERROR_ALREADY_EXISTS || cause == ERROR_FILE_EXISTS) return CreateOutcome::exists;
  set_error(error, std::error_code(static_cast<int>(cause ? cause : ERROR_WRITE_FAULT), std::system_category()));
  return CreateOutcome::failed;
}

#else

CreateOutcome failed_with(std::error_code* error, std::error_code cause) {
  set_error(error, cause);
  return CreateOutcome::failed;
}

// Writes the descriptor's file whole, gives it its name (a hard link, so that a file
// there already stays) and closes it.
CreateOutcome write_then_link(int fd, std::string_view bytes, const fs::path& from_temp, const fs::path& path,
                              std::error_code* cause) {
  CreateOutcome outcome = CreateOutcome::failed;
  if (!write_all(fd, bytes)) {
    *cause = last_errno();
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int linked = from_temp.empty()
                           ? ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                           : ::link(from_temp.c_str(), path.c_str());
    if (linked == 0) outcome = CreateOutcome::created;
    else if (errno == EEXIST) outcome = CreateOutcome::exists;
    else *cause = last_errno();
  }
  if (::close(fd) != 0 && outcome == CreateOutcome::created) {
    *cause = last_errno();
    ::unlink(path.c_str());
    outcome = CreateOutcome::failed;
  }
  return outcome;
}

// A file with no name (Linux's O_TMPFILE), named once written: one change to the
// folder instead of three. -1 where the system or file system has none.
int open_unnamed(const fs::path& path) {
#ifdef O_TMPFILE
  return ::open(parent_or_dot(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)path;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A file system without hard links: the file created exclusively under its own name,
// removed again when it cannot be written whole.
CreateOutcome create_in_place(const fs::path& path, std::string_view bytes, std::error_code* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno == EEXIST ? CreateOutcome::exists : failed_with(error, last_errno());
  bool ok = write_all(fd, bytes);
  std::error_code cause = ok ? std::error_code() : last_errno();
  if (::close(fd) != 0 && ok) ok = false, cause = last_errno();
  if (ok) return CreateOutcome::created;
  ::unlink(path.c_str());
  return failed_with(error, cause);
}

#endif

}  // namespace

CreateOutcome create_new_file(const fs::path& path, std::string_view bytes, std::error_code* error) {
  note_change(path);
#ifdef _WIN32
  return create_by_move(path, bytes, error);
#else
  std::error_code cause;
  if (const int fd = open_unnamed(path); fd >= 0) {
    const CreateOutcome outcome = write_then_link(fd, bytes, {}, path, &cause);
    // Without /proc the unnamed file cannot be named: the named way still can.
    if (outcome != CreateOutcome::failed) return outcome;
  }
  const fs::path temp = temp_sibling(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failed_with(error, last_errno());
  const CreateOutcome outcome = write_then_link(fd, bytes, temp, path, &cause);
  ::unlink(temp.c_str());
  const bool no_links = cause == std::errc::operation_not_permitted || cause == std::errc::operation_not_supported ||
                        cause == std::errc::function_not_supported;
  if (outcome == CreateOutcome::failed && no_links) return create_in_place(path, bytes, error);
  if (outcome == CreateOutcome::failed) set_error(error, cause);
  return outcome;
#endif
}

WriteOutcome write_if_changed(const fs::path& path, std::string_view bytes,
                              const WriteOptions& options, std::error_code* error) {
  auto size = core::file_size(path);
  if (size && *size == bytes.size() && is_file(path)) {
    auto current = read_file(path, bytes.size());
    if (current && *current == bytes) return WriteOutcome::unchanged;
  }
  return atomic_write(path, bytes, options, error) ? WriteOutcome::written : WriteOutcome::failed;
}

#ifndef _WIN32

std::error_code not_regular_error(mode_t mode) {
  NotRegular kind = NotRegular::other;
  if (S_ISREG(mode)) return {};
  // A folder keeps the operating system's own error, as reading one gives it.
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  if (S_ISFIFO(mode)) kind = NotRegular::fifo;
  else if (S_ISSOCK(mode)) kind = NotRegular::socket;
  else if (S_ISCHR(mode) || S_ISBLK(mode)) kind = NotRegular::device;
  return {static_cast<int>(kind), not_regular_category()};
}

namespace {

// Opens path with flags once stat says a regular file stands there (links followed),
// without blocking (should a FIFO be swapped in after the check), and checks the
// opened file again.
int open_checked(const fs::path& path, int flags, struct stat* info, std::error_code* error) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return set_error(error, last_errno()), -1;
  if (!S_ISREG(before.st_mode)) {
    // Refused before the open: opening a FIFO waits for a writer (forever, for a
    // hook), and opening a device can act on it.
    return set_error(error, not_regular_error(before.st_mode)), -1;
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return set_error(error, last_errno()), -1;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    set_error(error, stated ? not_regular_error(st.st_mode) : last_errno());
    ::close(fd);
    return -1;
  }
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  if (info) *info = st;
  return fd;
}

}  // namespace

int open_regular_for_reading(const fs::path& path, struct stat* info, std::error_code* error) {
  return open_checked(path, O_RDONLY, info, error);
}

int open_regular_for_append(const fs::path& path, unsigned mode, std::error_code* error, bool* created) {
  note_change(path);
  const mode_t wanted = static_cast<mode_t>(mode & 07777);
  if (created) *created = false;
  // A new file first, exclusively, so that its mode is ours; else the existing one.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, wanted & 0700);
  if (fd >= 0) {
    if (::fchmod(fd, wanted) != 0) {
      set_error(error, last_errno());
      ::close(fd);
      return -1;
    }
    if (created) *created = true;
    return fd;
  }
  if (errno != EEXIST) return set_error(error, last_errno()), -1;
  return open_checked(path, O_RDWR | O_APPEND, nullptr, error);
}

std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes, std::error_code* error) {
  struct stat st {};
  int fd = open_regular_for_reading(path, &st, error);
  if (fd < 0) return std::nullopt;
  if (max_bytes && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    set_error(error, std::make_error_code(std::errc::file_too_large));
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  bool over = false;
  bool ok = read_up_to(fd, max_bytes, out, &over);
  if (!ok) set_error(error, last_errno());
  else if (over) set_error(error, std::make_error_code(std::errc::file_too_large));
  ::close(fd);
  if (!ok || over) return std::nullopt;
  return out;
}

std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes) {
  int fd = open_regular_for_reading(path);
  if (fd < 0) return std::nullopt;
  std::string out;
  bool ok = max_bytes == 0 || read_up_to(fd, max_bytes, out, nullptr);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// Where the last line break of the file's first `size` bytes ends (0 when none):
// the file is read backwards a piece at a time, so a long torn tail is never held
// whole. nullopt when a read fails.
std::optional<std::uint64_t> end_of_last_whole_line(int fd, std::uint64_t size) {
  char buffer[65536];
  std::uint64_t end = size;
  while (end > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof buffer));
    ssize_t n;
    do {
      n = ::pread(fd, buffer, want, static_cast<off_t>(end - want));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(want)) return std::nullopt;
    for (std::size_t i = want; i > 0; --i)
      if (buffer[i - 1] == '\n') return end - want + i;
    end -= want;
  }
  return 0;
}

// A last line that lacks only its line break holds a whole record (one JSON object
// that a tool wrote without the break): the new record starts on a line of its own
// and it stays. Anything else there is what a write that failed part-way left: no
// record, so it is cut off before the append. A text log's lines are not told
// apart so: its last line stays, ended. The size the file has afterwards,
// and the bytes (a line break, or nothing) the new record must start with; nullopt
// when the file cannot be read or cut.
std::optional<std::uint64_t> repair_torn_tail(int fd, std::uint64_t size, bool json_records, std::string& lead,
                                              std::uint64_t* cut) {
  if (size == 0) return size;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  if (last == '\n') return size;
  if (!json_records) {
    lead = "\n";
    return size;
  }
  const std::optional<std::uint64_t> whole = end_of_last_whole_line(fd, size);
  if (!whole) return std::nullopt;
  const std::uint64_t tail = size - *whole;
  if (tail <= STORE_LINE_MAX_BYTES) {
    std::string fragment(static_cast<std::size_t>(tail), '\0');
    do {
      n = ::pread(fd, fragment.data(), fragment.size(), static_cast<off_t>(*whole));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(fragment.size())) return std::nullopt;
    if (const std::optional<Json> record = try_loads(fragment); record && record->is_object()) {
      lead = "\n";
      return size;
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(*whole)) != 0) return std::nullopt;
  if (cut) *cut = tail;
  return *whole;
}

// Writes bytes at the end; what a failed or short write left is cut back, so the
// file is as it was before. The cut happens only while the bytes at the end are
// this writer's own (an appender that runs without the lock could have added a
// record after them).
bool append_or_cut_back(int fd, std::uint64_t before, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int cause = n < 0 ? errno : ENOSPC;
      struct stat st {};
      if (written > 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == before + written)
        (void)::ftruncate(fd, static_cast<off_t>(before));
      errno = cause;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool append_line(const fs::path& path, std::string_view line, unsigned mode, std::error_code* error,
                 std::uint64_t* cut, bool json_records) {
  if (cut) *cut = 0;
  bool created = false;
  int fd = open_regular_for_append(path, mode, error, &created);
  if (fd < 0) return false;
  // A file this call created goes again with a record that did not land: as it was.
  auto fail = [&](std::error_code cause) {
    set_error(error, cause);
    close_quietly(fd);
    if (created) ::unlink(path.c_str());
    return false;
  };
  // A private file stays private: one that was made wider is narrowed before it
  // gets another record.
  const mode_t wanted = static_cast<mode_t>(mode & 07777);
  if (!created && (wanted & 077) == 0 && ::fchmod(fd, wanted) != 0) return fail(last_errno());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_errno());
  std::string record;
  const std::optional<std::uint64_t> before = repair_torn_tail(fd, static_cast<std::uint64_t>(st.st_size), json_records, record, cut);
  if (!before) return fail(last_errno());
  record.append(line);
  if (line.empty() || line.back() != '\n') record.push_back('\n');
  // One write call, so a concurrent appender cannot land inside the record.
  if (!append_or_cut_back(fd, *before, record)) return fail(last_errno());
  if (::close(fd) != 0) return set_error(error, last_errno()), false;
  return true;
}

#else

std::optional<std::string> read_file(const fs::path& path, std::uint64_t max_bytes, std::error_code* error) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return set_error(error, ec), std::nullopt;
  if (max_bytes && size > max_bytes) return set_error(error, std::make_error_code(std::errc::file_too_large)), std::nullopt;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return std::nullopt;
  std::string out;
  char buffer[65536];
  bool over = false;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
    out.append(buffer, n);
    if (max_bytes && out.size() > max_bytes) {
      over = true;
      break;
    }
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || over) return std::nullopt;
  return out;
}

std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t max_bytes) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return std::nullopt;
  std::string out(static_cast<std::size_t>(max_bytes), '\0');
  std::size_t n = max_bytes ? std::fread(out.data(), 1, out.size(), file) : 0;
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  out.resize(n);
  return out;
}

bool append_line(const fs::path& path, std::string_view line, unsigned mode, std::error_code* error,
                 std::uint64_t* cut, bool json_records) {
  (void)json_records;
  if (cut) *cut = 0;
  std::string record;
  {
    FILE* existing = _wfopen(path.c_str(), L"rb");
    if (existing) {
      if (std::fseek(existing, -1, SEEK_END) == 0) {
        int last = std::fgetc(existing);
        if (last != EOF && last != '\n') record.push_back('\n');
      }
      std::fclose(existing);
    }
  }
  record.append(line);
  if (line.empty() || line.back() != '\n') record.push_back('\n');
  note_change(path);
  FILE* file = _wfopen(path.c_str(), L"ab");
  if (!file) return set_error(error, std::error_code(errno, std::generic_category())), false;
  bool ok = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) set_error(error, std::error_code(errno, std::generic_category()));
  return ok;
}

#endif

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_symlink(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::optional<std::uint64_t> file_size(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::optional<fs::file_time_type> mtime(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::optional<double> mtime_seconds(const fs::path& path) {
#ifdef _WIN32
  auto time = mtime(path);
  if (!time) return std::nullopt;
  auto system = std::chrono::clock_cast<std::chrono::system_clock>(*time);
  return std::chrono::duration<double>(system.time_since_epoch()).count();
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
#endif
}

bool make_dirs(const fs::path& path, unsigned mode, std::error_code* error) {
  auto failed = [error](std::error_code cause) {
    if (error) *error = cause;
    return false;
  };
  if (path.empty()) return failed(std::make_error_code(std::errc::no_such_file_or_directory));
  if (is_dir(path)) return true;
  note_new_folders(path);
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return failed(ec);
#else
  // Each missing level is created with mode (less the umask, as mkdir does).
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST)
      return failed(std::error_code(errno, std::generic_category()));
  }
#endif
  return is_dir(path) || failed(std::make_error_code(std::errc::not_a_directory));
}

bool make_dir(const fs::path& path, std::error_code* error) {
  if (is_dir(path)) return true;
  note_new_folders(path);
  std::error_code ec;
  fs::create_directory(path, ec);
  if (ec) set_error(error, ec);
  return !ec && is_dir(path);
}

bool remove_file(const fs::path& path, std::error_code* error) {
  note_change(path);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) set_error(error, ec);
  return !ec;
}

bool rename_path(const fs::path& from, const fs::path& to, std::error_code* error) {
  // A folder moved is not noted: giving it back would need the move undone, not its
  // place emptied.
  if (core::is_symlink(from) || !core::is_dir(from)) {
    note_change(from);
    note_change(to);
  }
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) set_error(error, ec);
  return !ec;
}

bool set_mode(const fs::path& path, unsigned mode) {
  note_change(path);
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace, ec);
  return !ec;
}

std::optional<fs::path> confined_join(const fs::path& root, const fs::path& relative) {
  if (root.empty() || relative.has_root_path()) return std::nullopt;
  std::error_code ec;
  fs::path absolute_root = fs::absolute(root, ec);
  if (ec) return std::nullopt;
  auto real_root = resolve_links(absolute_root.lexically_normal());
  if (!real_root) return std::nullopt;
  auto joined = resolve_links(*real_root / relative);
  if (!joined || !is_within(*joined, *real_root)) return std::nullopt;
  return joined;
}

std::vector<fs::path> files_with_suffix(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        it->is_regular_file(kind))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator in root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  const fs::path real = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  std::string text = real.lexically_normal().string();
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return fs::path(text);
}

fs::path home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return fs::path(value);
  }
#ifndef _WIN32
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_dir) return fs::path(found->pw_dir);
#endif
  return {};
}

std::string home_relative(const fs::path& path) {
  const fs::path home = home_dir();
  const fs::path relative = path.lexically_relative(home);
  if (home.empty() || relative.empty() || *relative.begin() == "..") return path.string();
  return "~/" + relative.generic_string();
}

fs::path executable_path() {
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  auto real = fs::canonical(buffer, ec);
  return ec ? fs::path(buffer) : real;
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
#endif
}

#ifndef _WIN32
namespace {
FileStamp stamp_of(const struct stat& st) {
  constexpr std::int64_t kNs = 1'000'000'000;
#ifdef __APPLE__
  const struct timespec modified = st.st_mtimespec;
  const struct timespec changed = st.st_ctimespec;
#else
  const struct timespec modified = st.st_mtim;
  const struct timespec changed = st.st_ctim;
#endif
  return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino), modified.tv_sec * kNs + modified.tv_nsec,
                   changed.tv_sec * kNs + changed.tv_nsec};
}
}  // namespace
#endif

std::optional<FileStamp> file_stamp(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  // Through an open descriptor: the stamp of a file this process can read.
  struct stat st {};
  const int fd = open_regular_for_reading(path, &st);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return stamp_of(st);
#endif
}

std::optional<FileStamp> path_stamp(const fs::path& path) {
#ifdef _WIN32
  // No inode or change time there: the size and the write time stand for them.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  const bool regular = fs::is_regular_file(status);
  const std::uint64_t size = regular ? fs::file_size(path, error) : 0;
  const auto written = fs::last_write_time(path, error);
  const std::int64_t written_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
  return FileStamp{error ? 0 : size, 0, 0, written_ns, written_ns};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
#endif
}

fs::path make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = fs::path("/tmp");
#ifdef _WIN32
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + random_suffix());
    if (fs::create_directory(candidate, ec)) return candidate;
  }
  return {};
#else
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return fs::path(pattern);
#endif
}

}  // namespace trelbo::core
