#pragma once
// Waiting on other processes without guessing how long they take: a process's
// end through a pidfd, a child's report through a FIFO, and time-outs that grow
// until the child had time to get ready. The limits here only stop a broken test
// from hanging; no check depends on them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace trelbo::support {

inline constexpr std::chrono::seconds PATIENCE{60};

// True once the process has ended (a zombie counts: it runs no more), false when it
// still runs after `limit`.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = PATIENCE) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // No pidfds (an old kernel): only what the process's state says right now.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  pollfd watch{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

// A FIFO made at `path` and held open by the test with `flags`.
class Fifo {
 public:
  Fifo(std::filesystem::path path, int flags) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 protected:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A FIFO the test reads what a child process writes into it. Open for reading
// from construction, so the child's open for writing never blocks; text() waits
// until the writer has closed it.
class ReportFifo : public Fifo {
 public:
  explicit ReportFifo(std::filesystem::path path) : Fifo(std::move(path), O_RDONLY) {}

  // Everything written until the (last) writer closed the FIFO; nullopt when no
  // writer came and went within `limit`.
  std::optional<std::string> text(std::chrono::milliseconds limit = PATIENCE) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd watch{fd_, POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return out;  // the writer has closed its end
      } else if (errno != EAGAIN && errno != EINTR) {
        return std::nullopt;
      }
    }
  }
};

// A FIFO a child process waits on (`read line < path`) until the test lets it go.
// The test holds both ends, so the child's open never blocks and the signal is
// kept until the child reads it.
class GoFifo : public Fifo {
 public:
  explicit GoFifo(std::filesystem::path path) : Fifo(std::move(path), O_RDWR) {}

  bool go() { return fd_ >= 0 && ::write(fd_, "go\n", 3) == 3; }
};

// Runs attempt(timeout) with growing time-outs until it answers true: for tests of
// a time-out that must first let the child get somewhere (start a grandchild, say),
// which a busy machine can delay past any fixed time-out. Answers whether an
// attempt succeeded.
inline bool with_growing_timeout(std::chrono::milliseconds first,
                                 const std::function<bool(std::chrono::milliseconds)>& attempt) {
  for (std::chrono::milliseconds timeout = first; timeout <= first * 64; timeout *= 4)
    if (attempt(timeout)) return true;
  return false;
}

}  // namespace trelbo::support
