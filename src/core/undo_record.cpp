/*
 * Keeps a linked list of what stood at each path and walks it to restore the paths. note_change
 * and note_new_folders turn a path into a key, read its state through read_entry and publish the
 * finished Entry at the head of the open State's list. give_back_state walks from the head,
 * compares each entry with the disk and puts back those that differ. Noting allocates memory and
 * holds State::mutex; restoring takes no lock and uses system calls on strings already stored. On
 * Windows read_entry yields nothing, so nothing is noted or restored.
 */
#include "core/undo_record.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/fs.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

namespace trelbo::core {

namespace {

enum class Before { nothing, file, link, folder };

// One noted path. Built whole before it is published, never changed afterwards but
// for `put_back`, so a signal handler may walk the list at any moment.
struct Entry {
  const Entry* older = nullptr;
  std::string path;
  std::string name;       // on the line; empty: not shown
  // Composed when the path is noted, because building a string allocates memory, which a signal
  // handler must not do.
  std::string temporary;  // where a file's bytes are staged before they go back
  std::string bytes;      // a file's content, a link's target
  Before before = Before::nothing;
  unsigned mode = 0;
  bool put_back = false;
};

}  // namespace

struct UndoRecord::State {
  std::string heading;
  std::function<std::string(const fs::path&)> shown;
  std::mutex mutex;                             // noting threads; the handler never takes it
  std::set<std::string> noted;                  // paths already in the record
  std::vector<std::string> new_folders;         // folders that were absent: what is below goes with them
  // Growth moves the unique_ptrs but not the Entries they own, so `older` and `newest` stay valid.
  std::vector<std::unique_ptr<Entry>> entries;  // owners; `newest` links them
  std::atomic<const Entry*> newest{nullptr};
  std::atomic<bool> done{false};
};

namespace {

std::atomic<UndoRecord::State*> open_state{nullptr};
// Holds the caller's pointer, not a copy: the string must outlive its stay here, until another
// pointer or nullptr replaces it.
std::atomic<const char*> temporary_in_flight{nullptr};

// The path absolute and lexically normal, so one place is noted once.
std::string key_of(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  absolute = absolute.lexically_normal();
  // A trailing slash leaves an empty filename, so "/a/b/" is cut to "/a/b". The root has no
  // relative path and stays whole.
  if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return absolute.string();
}

// A common prefix is not enough: for the folder "/a/b", "/a/b/c" has '/' at index 4 and matches,
// while "/a/bc" has 'c' there and does not. The last test serves a folder such as "/", which ends
// in its own separator.
bool at_or_below(const std::string& path, const std::string& folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

bool below_new_folder(const UndoRecord::State& state, const std::string& key) {
  for (const std::string& folder : state.new_folders)
    if (at_or_below(key, folder)) return true;
  return false;
}

// `older` is set before the release store, so a handler that loads `newest` meets only complete
// entries. The caller holds the State's mutex, which keeps two notes from linking to the same
// head.
void publish(UndoRecord::State& state, std::unique_ptr<Entry> entry) {
  entry->older = state.newest.load(std::memory_order_acquire);
  state.newest.store(entry.get(), std::memory_order_release);
  state.entries.push_back(std::move(entry));
}

#ifndef _WIN32

// What stands at the path now, read for the record.
std::unique_ptr<Entry> read_entry(const std::string& key) {
  auto entry = std::make_unique<Entry>();
  entry->path = key;
  struct stat info {};
  // Absence is a state worth recording. Any other lstat failure gives no entry, and note then
  // leaves the path out of the record.
  if (::lstat(key.c_str(), &info) != 0) return errno == ENOENT ? std::move(entry) : nullptr;
  entry->mode = static_cast<unsigned>(info.st_mode & 07777);
  if (S_ISDIR(info.st_mode)) {
    entry->before = Before::folder;
  } else if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    fs::path target = fs::read_symlink(key, error);
    if (error) return nullptr;
    entry->before = Before::link;
    entry->bytes = target.string();
  } else if (S_ISREG(info.st_mode)) {
    std::optional<std::string> bytes = read_file(key);
    if (!bytes) return nullptr;
    entry->before = Before::file;
    entry->bytes = std::move(*bytes);
    const fs::path place(key);
    // Staged in the file's own folder, so that the rename stays within one file system: /d/a.txt
    // in process 42 gives /d/.a.txt.undo-42.tmp.
    entry->temporary =
        (place.parent_path() / ("." + place.filename().string() + ".undo-" + std::to_string(::getpid()) + ".tmp"))
            .string();
  } else {
    return nullptr;  // a FIFO or a device: the seam never writes one
  }
  return entry;
}

// --- Putting back: system calls only, on what the entries already hold ------------

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void say(const char* text) { write_all(STDERR_FILENO, text, std::strlen(text)); }

bool remove_at(int folder, const char* name, int depth);

#ifdef __linux__
// Laid over the bytes getdents64 returns, so field order and sizes must match the kernel's: the
// name starts at byte 19 and runs on past the one declared character to its NUL.
struct DirectoryRecord {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};
#endif

// Removes what a folder holds, as far as it can.
void empty_folder(int fd, int depth) {
#ifdef __linux__
  // A stack buffer and the raw system call stand in for opendir, which allocates. The alignment
  // suits the 64-bit fields read in place.
  alignas(8) char buffer[4096];
  for (;;) {
    // Each pass starts over at the beginning, since removing entries changes the listing being
    // read.
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    long read = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (read <= 0) return;
    bool removed = false;
    for (long at = 0; at < read;) {
      const auto* record = reinterpret_cast<const DirectoryRecord*>(buffer + at);
      at += record->length;
      if (std::strcmp(record->name, ".") == 0 || std::strcmp(record->name, "..") == 0) continue;
      // remove_at stands first in the "or", so it still runs after an earlier record was removed.
      removed = remove_at(fd, record->name, depth + 1) || removed;
    }
    // Ends the loop both when only "." and ".." are left and when what remains cannot be removed.
    if (!removed) return;
  }
#else
  (void)fd;
  (void)depth;
#endif
}

// Removes a file, a link or a folder with all it holds; true when nothing is left.
bool remove_at(int folder, const char* name, int depth) {
  if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return true;
  // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX; other errors are final.
  // The depth limit bounds the stack: depths 0 to 64 hold at most 65 buffers of 4 KiB, 260 KiB in
  // all.
  if ((errno != EISDIR && errno != EPERM) || depth > 64) return false;
  int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  empty_folder(fd, depth);
  ::close(fd);
  return ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
}

bool remove_path(const char* path) { return remove_at(AT_FDCWD, path, 0); }

bool same_file(const Entry& entry, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || static_cast<unsigned>(info.st_mode & 07777) != entry.mode ||
      static_cast<std::size_t>(info.st_size) != entry.bytes.size())
    return false;
  // O_NONBLOCK keeps the open from waiting should a FIFO have taken the file's place since the
  // lstat.
  int fd = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t seen = 0;
  bool same = true;
  while (same) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The length is tested before memcmp, because a file that grew since the lstat would otherwise
    // be compared past the end of the noted bytes.
    same = seen + got <= entry.bytes.size() && std::memcmp(buffer, entry.bytes.data() + seen, got) == 0;
    seen += got;
  }
  ::close(fd);
  return same && seen == entry.bytes.size();
}

bool same_link(const Entry& entry) {
  char target[4096];
  ssize_t n = ::readlink(entry.path.c_str(), target, sizeof target);
  return n >= 0 && static_cast<std::size_t>(n) == entry.bytes.size() &&
         std::memcmp(target, entry.bytes.data(), entry.bytes.size()) == 0;
}

// Whether the path still holds what was noted.
bool unchanged(const Entry& entry) {
  struct stat info {};
  // A path that cannot be examined counts as unchanged only when it was noted as absent.
  if (::lstat(entry.path.c_str(), &info) != 0) return entry.before == Before::nothing;
  switch (entry.before) {
    case Before::nothing: return false;
    // Contents are not compared here; changes inside the folder are noted under their own paths.
    case Before::folder: return S_ISDIR(info.st_mode) && static_cast<unsigned>(info.st_mode & 07777) == entry.mode;
    case Before::link: return S_ISLNK(info.st_mode) && same_link(entry);
    case Before::file: return same_file(entry, info);
  }
  return false;
}

void put_file(const Entry& entry) {
  const char* staged = entry.temporary.c_str();
  ::unlink(staged);
  // O_EXCL insists on a new file, hence the unlink before it. Mode 0600 keeps the bytes private
  // until fchmod sets the noted mode.
  int fd = ::open(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, entry.bytes.data(), entry.bytes.size()) &&
                       ::fchmod(fd, static_cast<mode_t>(entry.mode)) == 0;
  ::close(fd);
  // The path itself has not been touched yet, so a failed write, on a full disk for example,
  // leaves it as it is.
  if (!written) {
    ::unlink(staged);
    return;
  }
  if (::rename(staged, entry.path.c_str()) == 0) return;
  // A folder made where the file stood.
  if (remove_path(entry.path.c_str()) && ::rename(staged, entry.path.c_str()) == 0) return;
  ::unlink(staged);
}

void put_back(const Entry& entry) {
  const char* path = entry.path.c_str();
  switch (entry.before) {
    case Before::nothing: remove_path(path); return;
    case Before::file: put_file(entry); return;
    case Before::link:
      // symlink fails on a name that exists, so whatever stands there goes first.
      remove_path(path);
      ::symlink(entry.bytes.c_str(), path);
      return;
    case Before::folder: {
      struct stat info {};
      // A folder still standing keeps its contents and only gets its mode back. After mkdir the
      // chmod is needed too, as the umask cuts the mode: 0775 under umask 022 would become 0755.
      if (::lstat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
        remove_path(path);
        ::mkdir(path, static_cast<mode_t>(entry.mode));
      }
      ::chmod(path, static_cast<mode_t>(entry.mode));
      return;
    }
  }
}

// The names of what was put back, oldest first.
void say_names(const Entry* entry, bool& first) {
  if (entry == nullptr) return;
  // The links run from newest to oldest, so the recursion reaches the far end before anything is
  // written. `first` is shared by reference, so skipped entries leave no stray comma.
  say_names(entry->older, first);
  if (!entry->put_back || entry->name.empty()) return;
  say(first ? "" : ", ");
  say(entry->name.c_str());
  first = false;
}

bool give_back_state(UndoRecord::State& state) noexcept {
  // Only the first caller passes: a handler that interrupts a give_back under way returns here.
  if (state.done.exchange(true)) return false;
  if (const char* temporary = temporary_in_flight.exchange(nullptr)) ::unlink(temporary);
  const Entry* newest = state.newest.load(std::memory_order_acquire);
  bool any = false;
  bool named = false;
  // The order matters: if /d/f was removed and then /d, this walk makes /d again before it writes
  // /d/f.
  for (const Entry* entry = newest; entry != nullptr; entry = entry->older) {
    if (unchanged(*entry)) continue;
    put_back(*entry);
    // Marks an attempt, since put_back returns no result; say_names reads the flag afterwards.
    const_cast<Entry*>(entry)->put_back = true;
    any = true;
    named = named || !entry->name.empty();
  }
  if (named) {
    say("\n");
    say(state.heading.c_str());
    bool first = true;
    say_names(newest, first);
    say("\n");
  }
  return any;
}

#else

std::unique_ptr<Entry> read_entry(const std::string&) { return nullptr; }
bool give_back_state(UndoRecord::State& state) noexcept {
  state.done.store(true);
  return false;
}

#endif

// The open record, while it still takes notes.
UndoRecord::State* taking_notes() {
  UndoRecord::State* state = open_state.load(std::memory_order_acquire);
  // After a handler has given the record back, open_state still points to it, so `done` is checked
  // as well.
  return state != nullptr && !state->done.load() ? state : nullptr;
}

void note(UndoRecord::State& state, const std::string& key, bool named, bool folder) {
  std::unique_ptr<Entry> entry = read_entry(key);
  if (!entry) return;
  if (named) {
    try {
      entry->name = state.shown(fs::path(key));
    } catch (const std::exception&) {
      // A failing `shown` does not cost the note: the full path is named instead.
      entry->name = key;
    }
    if (!entry->name.empty() && (folder || entry->before == Before::folder) && entry->name.back() != '/')
      entry->name += "/";
  }
  if (entry->before == Before::nothing && folder) state.new_folders.push_back(key);
  state.noted.insert(key);
  publish(state, std::move(entry));
}

}  // namespace

UndoRecord::UndoRecord(std::string heading, std::function<std::string(const fs::path&)> shown)
    : state_(std::make_unique<State>()) {
  state_->heading = std::move(heading);
  state_->shown = std::move(shown);
  State* none = nullptr;
  // When another record is already open, this one starts out done, so its give_back returns false
  // without touching the disk.
  if (!open_state.compare_exchange_strong(none, state_.get())) state_->done.store(true);
}

UndoRecord::~UndoRecord() { keep(); }

bool UndoRecord::give_back() noexcept {
  if (!state_) return false;
  const bool any = give_back_state(*state_);
  keep();
  return any;
}

void UndoRecord::keep() noexcept {
  if (!state_) return;
  state_->done.store(true);
  // compare_exchange_strong overwrites its expected value on failure, hence the copy. A record
  // that was never the open one leaves open_state alone.
  State* mine = state_.get();
  open_state.compare_exchange_strong(mine, nullptr);
}

void note_change(const fs::path& path, bool named) {
  UndoRecord::State* state = taking_notes();
  if (state == nullptr) return;
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(state->mutex);
  // The first state noted is the one to restore, so a later change to the same path must not
  // replace it.
  if (state->noted.count(key) || below_new_folder(*state, key)) return;
  note(*state, key, named, false);
}

void note_new_folders(const fs::path& path) {
  UndoRecord::State* state = taking_notes();
  if (state == nullptr || path.empty()) return;
  fs::path first_missing;
  // Climbs until something exists: with only /a present, /a/b/c passes /a/b/c and /a/b and ends
  // with /a/b. A dangling link counts as existing, because symlink_status does not follow it.
  for (fs::path at = fs::path(key_of(path)); !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(at, error))) break;
    first_missing = at;
    // The root is its own parent; without this the climb would not end.
    if (at == at.parent_path()) break;
  }
  if (first_missing.empty()) return;
  const std::string key = first_missing.string();
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->noted.count(key) || below_new_folder(*state, key)) return;
  note(*state, key, true, true);
}

void note_temporary(const char* path) noexcept {
  // nullptr is stored even when no record takes notes, so a pointer set before the record closed
  // does not linger.
  if (path == nullptr || taking_notes() != nullptr) temporary_in_flight.store(path);
}

void give_back_open_record() noexcept {
  if (UndoRecord::State* state = open_state.load(std::memory_order_acquire)) give_back_state(*state);
}

}  // namespace trelbo::core
