#include "utils/sidecar_lock.hpp"

#include "core/undo_record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace trelbo::utils {

namespace fs = std::filesystem;

namespace {

// Identity of an open lock file, so that two spellings of one path meet.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct Held {
  FileId id;
  const SidecarLock* owner;
};

// The locks this thread holds through a guard of its own, outermost first.
thread_local std::vector<Held> held_by_thread;

#ifndef _WIN32
// A forked child is another process: its guards must contend with the parent's, not
// take the parent's holds for their own.
[[maybe_unused]] const int forget_holds_in_child =
    pthread_atfork(nullptr, nullptr, [] { held_by_thread.clear(); });
#endif

constexpr std::intptr_t NO_HANDLE = -1;

#ifdef _WIN32

std::intptr_t open_lock_file(const fs::path& lock_path) {
  // Read and append, created when missing, never truncated; shared so that other
  // handles can open it to wait for the lock.
  HANDLE handle = CreateFileW(lock_path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return NO_HANDLE;
  return reinterpret_cast<std::intptr_t>(handle);
}

std::optional<FileId> identify(std::intptr_t handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// An exclusive lock of the first byte, refused at once when another handle holds it.
bool try_lock(std::intptr_t handle) {
  OVERLAPPED at_start{};
  return LockFileEx(reinterpret_cast<HANDLE>(handle),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start) != 0;
}

void unlock(std::intptr_t handle) {
  OVERLAPPED at_start{};
  UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &at_start);
}

void close_lock_file(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

#else

std::intptr_t open_lock_file(const fs::path& lock_path) {
  // "a+": read and append, created with the default permissions, never truncated;
  // not inherited by programs this one starts. A link in the lock's place is not
  // followed: it could make the lock file somewhere outside the repository; the
  // guard then runs without the lock, as with any lock it cannot open.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  return fd < 0 ? NO_HANDLE : fd;
}

std::optional<FileId> identify(std::intptr_t handle) {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// flock locks belong to the open file description, not to the process, so another
// handle of this process waits like any other holder would.
bool try_lock(std::intptr_t handle) { return ::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0; }

void unlock(std::intptr_t handle) { ::flock(static_cast<int>(handle), LOCK_UN); }

void close_lock_file(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

#endif

bool held_by_this_thread(const FileId& id) {
  return std::any_of(held_by_thread.begin(), held_by_thread.end(),
                     [&](const Held& held) { return held.id == id; });
}

}  // namespace

fs::path lock_path_for(const fs::path& path) {
  // As a pure path reads it: "a/./b/" names "b".
  fs::path cleaned;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    cleaned /= part;
  }
  fs::path name = cleaned.filename();
  if (name.empty()) {
    throw std::invalid_argument("path has no final component to name a lock file after: '" +
                                path.string() + "'");
  }
  name += ".lock";
  return cleaned.replace_filename(name);
}

SidecarLock::SidecarLock(const fs::path& path, double timeout) : lock_path_(lock_path_for(path)) {
  // From here on nothing stops the caller's block: every failure leaves the guard
  // without the lock.
  std::error_code ignored;
  if (lock_path_.has_parent_path()) {
    core::note_new_folders(lock_path_.parent_path());
    fs::create_directories(lock_path_.parent_path(), ignored);
  }
  // A lock file made while a run keeps an undo record goes when the run is given
  // back, without being named.
  core::note_change(lock_path_, false);
  handle_ = open_lock_file(lock_path_);
  if (handle_ == NO_HANDLE) return;

  std::optional<FileId> id = identify(handle_);
  if (id && held_by_this_thread(*id)) {
    // An enclosing guard of this thread holds the lock: a second handle would only
    // wait for it until the time-out.
    close_lock_file(handle_);
    handle_ = NO_HANDLE;
    acquired_ = true;
    reentered_ = true;
    return;
  }

  using Clock = std::chrono::steady_clock;
  // NaN and negative time-outs mean one attempt; an unbounded one is capped so the
  // deadline stays representable.
  double wait = timeout > 0 ? std::min(timeout, 1e9) : 0.0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  const auto pause = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(LOCK_POLL_INTERVAL));
  // Contention and every other refusal alike (a file system without lock support,
  // say) are tried again until the deadline.
  while (true) {
    if (try_lock(handle_)) {
      acquired_ = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  if (acquired_ && id) held_by_thread.push_back(Held{*id, this});
}

SidecarLock::~SidecarLock() {
  if (handle_ == NO_HANDLE) return;
  if (acquired_ && !reentered_) {
    unlock(handle_);
    auto mine = std::find_if(held_by_thread.rbegin(), held_by_thread.rend(),
                             [&](const Held& held) { return held.owner == this; });
    if (mine != held_by_thread.rend()) held_by_thread.erase(std::next(mine).base());
  }
  close_lock_file(handle_);
}

}  // namespace trelbo::utils
