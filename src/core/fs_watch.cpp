/*
 * Turns inotify events for a directory tree into callbacks on one background thread. start() opens
 * the descriptors, adds a watch for each directory and only then launches the thread; run() waits
 * in poll and cuts each read into events, and handle() turns an event's watch descriptor into a
 * path through dirs_. New directories go back through watch_tree(), so that map grows while the
 * thread runs. stop() writes to a pipe to end the poll, joins, then closes. Outside Linux the
 * factory returns nullptr.
 */
#include "core/fs_watch.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace trelbo::core {

namespace fs = std::filesystem;

#ifdef __linux__
namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

class InotifyWatcher final : public DirectoryWatcher {
 public:
  ~InotifyWatcher() override { stop(); }

  void start(const fs::path& root, OnChange on_change, SkipDir skip_dir) override {
    // Assigning to a joinable std::thread ends the process, so a second start() is refused before
    // it touches any state.
    if (thread_.joinable()) throw std::runtime_error("the watcher is already running");
    on_change_ = std::move(on_change);
    skip_dir_ = std::move(skip_dir);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("inotify is not available: ") + std::strerror(errno));
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      close_all();
      throw std::runtime_error(std::string("cannot create the watcher's wake pipe: ") + std::strerror(errno));
    }
    if (!watch_tree(root, false)) {
      // Saved first because the close calls in close_all() may overwrite errno.
      const int error = errno;
      close_all();
      throw std::runtime_error(error == ENOSPC ? "the inotify watch limit is reached (fs.inotify.max_user_watches)"
                                               : std::string("cannot watch ") + root.string() + ": " +
                                                     std::strerror(error));
    }
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (thread_.joinable()) {
      const char byte = 1;
      // An interrupted write is tried again: without the byte the thread stays in poll and join()
      // does not return.
      while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    close_all();
  }

 private:
  // Adds a watch on dir and every directory below it; with report, the files found
  // are reported as created (they appeared before the watch could see them). False
  // when dir itself cannot be watched.
  bool watch_tree(const fs::path& dir, bool report) {
    // The watch goes in before the listing, so a file created in between is not lost; it may be
    // reported twice, by its event and by the listing.
    if (!add_watch(dir)) return false;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      const fs::file_status status = it->symlink_status(error);
      if (error) break;
      if (fs::is_directory(status)) {
        // A subdirectory that is skipped or cannot be watched is left out with all below it,
        // without failing the rest.
        if ((skip_dir_ && skip_dir_(it->path())) || !add_watch(it->path())) it.disable_recursion_pending();
      } else if (report) {
        deliver(it->path(), FsChange::created);
      }
    }
    return true;
  }

  bool add_watch(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    return true;
  }

  void deliver(const fs::path& path, FsChange change) {
    try {
      on_change_(path, change);
    } catch (...) {
      // A failing handler must not end the watch.
    }
  }

  void run() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the inotify descriptor, so a stop does not wait for queued events to be
      // delivered.
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) continue;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        // Records vary in size: len counts the name with its padding, and is 0 when there is no
        // name.
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const struct inotify_event& event) {
    if (event.mask & IN_IGNORED) {
      dirs_.erase(event.wd);
      return;
    }
    auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end() || event.len == 0) return;
    const fs::path path = dir->second / event.name;
    if (event.mask & IN_ISDIR) {
      // Only a directory's arrival matters: it is watched and its files are reported, while the
      // directory itself is not passed to on_change_.
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !(skip_dir_ && skip_dir_(path))) watch_tree(path, true);
      return;
    }
    // A rename between watched directories gives a removed for the old path and a created for the
    // new one.
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      deliver(path, FsChange::created);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      deliver(path, FsChange::removed);
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      deliver(path, FsChange::modified);
    }
  }

  void close_all() {
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    dirs_.clear();
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unordered_map<int, fs::path> dirs_;  // touched by start() and then the thread only
  OnChange on_change_;
  SkipDir skip_dir_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DirectoryWatcher> make_directory_watcher() { return std::make_unique<InotifyWatcher>(); }

#else

std::unique_ptr<DirectoryWatcher> make_directory_watcher() { return nullptr; }

#endif

}  // namespace trelbo::core
