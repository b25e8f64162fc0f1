#pragma once
// An advisory, exclusive lock on a sidecar file beside a shared data file, so that
// appends and read-modify-replace rewrites of that file are serialised across
// processes (a commit hook and a sync run in the same repository, say).
//
// The lock is taken on "<file>.lock" in the data file's directory, never on the data
// file itself, so lock state cannot corrupt data and the data file need not exist.
// The lock file is created empty (with any missing parent directories), never
// written and never removed.
//
// Exclusion is between open handles of the lock file: flock on POSIX, a lock of the
// first byte on Windows. Two processes exclude each other, and so do two threads of
// one process. Within one thread the lock is re-entrant: a guard started while an
// enclosing guard of the same thread holds the lock of the same lock file is granted
// at once and gives nothing up when it ends. That is what lets the writers that a
// lock holder calls (the log appends made during the catch-up walk) go through
// without waiting out their own process; other processes still find the lock taken
// until the outermost guard ends.
//
// Taking the lock never throws for contention or for a locking error; the guard
// reports whether it holds the lock, and what happens without it is the caller's
// decision. The two kinds of writer decide differently:
//   - An appender fails open (`locked`): refusing to write would lose the record for
//     certain, whereas running unlocked risks only a rare interleaved line.
//   - A read-modify-replace rewriter must not run without the lock
//     (`locked_or_skip`): an append landing between its read and its rename would be
//     silently discarded. It skips instead, and the next run retries.
//
// Nothing here prints or logs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

namespace trelbo::utils {

// Seconds a guard waits for the lock unless told otherwise.
inline constexpr double LOCK_TIMEOUT = 5.0;
// Seconds between two attempts. Non-blocking attempts with a fixed pause mean a
// guard never waits much past its deadline, whatever the holder does.
inline constexpr double LOCK_POLL_INTERVAL = 0.05;

// The sidecar of a data file: its final name component followed by ".lock", in the
// same directory ("log.jsonl" -> "log.jsonl.lock"). "." components and trailing
// separators do not count as a final component. Throws std::invalid_argument for a
// path without one ("", ".", "/").
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// A scoped hold on the sidecar lock of a data file.
//
// The constructor creates the lock file's directory and the lock file when missing,
// then tries the lock without blocking, again every LOCK_POLL_INTERVAL seconds, until
// `timeout` seconds of the monotonic clock have passed since the lock file was
// opened. There is always at least one attempt, so a time-out of 0 (or a negative
// one) means exactly one. When the directory or the lock file cannot be created or
// opened, the guard does not hold the lock and makes no attempt. The only exception
// the constructor throws is lock_path_for's, for a path without a final component.
//
// The destructor gives up a lock this guard took and closes the lock file, ignoring
// errors of both. Guards are neither copied nor moved: the re-entrant grant relies on
// guards of one thread ending in the reverse order of their start, as scopes do.
class SidecarLock {
 public:
  explicit SidecarLock(const std::filesystem::path& path, double timeout = LOCK_TIMEOUT);
  ~SidecarLock();
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;

  // True when the lock is held for as long as this guard lasts (taken by this guard,
  // or by an enclosing guard of this thread).
  bool acquired() const noexcept { return acquired_; }
  explicit operator bool() const noexcept { return acquired_; }
  // True when the lock was granted because an enclosing guard of this thread holds it.
  bool reentered() const noexcept { return reentered_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

 private:
  std::filesystem::path lock_path_;
  // The open lock file: a descriptor on POSIX, a HANDLE on Windows; -1 for none.
  std::intptr_t handle_ = -1;
  bool acquired_ = false;
  bool reentered_ = false;
};

// For appenders: runs block(acquired) whether or not the lock could be had within
// `timeout`, and answers what the block answers. A failure of the block passes
// through unchanged after the lock is given up.
template <class Block>
auto locked(const std::filesystem::path& path, Block&& block, double timeout = LOCK_TIMEOUT)
    -> std::invoke_result_t<Block, bool> {
  SidecarLock lock(path, timeout);
  return std::invoke(std::forward<Block>(block), lock.acquired());
}

// For read-modify-replace rewriters: runs block() only while the lock is held. For a
// block that answers nothing, answers whether it ran; otherwise the block's answer, or
// nullopt when the lock could not be had and the block did not run. A failure of the
// block passes through unchanged after the lock is given up.
template <class Block>
auto locked_or_skip(const std::filesystem::path& path, Block&& block, double timeout = LOCK_TIMEOUT) {
  using Result = std::invoke_result_t<Block>;
  SidecarLock lock(path, timeout);
  if constexpr (std::is_void_v<Result>) {
    if (!lock.acquired()) return false;
    std::invoke(std::forward<Block>(block));
    return true;
  } else {
    if (!lock.acquired()) return std::optional<Result>{};
    return std::optional<Result>{std::invoke(std::forward<Block>(block))};
  }
}

}  // namespace trelbo::utils
