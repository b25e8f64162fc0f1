#include "core/process.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace trelbo::core {

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// --- environment and program look-up -------------------------------------------------

std::vector<std::string> build_environment(const RunOptions& options) {
  std::vector<std::string> entries;
  if (options.inherit_env) {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::optional<std::string> lookup(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string default_search_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a child exec()s: argv[0] as given when it names a path, else the
// first match on the child's PATH, made absolute so the child's cwd cannot change it.
std::optional<std::string> resolve_program(const std::string& name,
                                           const std::vector<std::string>& environment) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  auto path_env = lookup(environment, "PATH");
  auto found = which(name, path_env ? *path_env : default_search_path());
  if (!found) return std::nullopt;
  std::error_code ec;
  auto absolute = stdfs::absolute(*found, ec);
  return (ec ? *found : absolute).string();
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// A child starts with no signal blocked, and with the signals a pipe or file limit
// raises back at their defaults, whatever this process set for itself.
void give_child_default_signals(posix_spawnattr_t& attributes) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
}

// Starts the program with the file actions and attributes given, then frees both.
int spawn_and_release(pid_t& pid, const std::string& program, std::vector<std::string> args,
                      std::vector<std::string>& environment, posix_spawn_file_actions_t& actions,
                      posix_spawnattr_t& attributes) {
  auto c_args = c_strings(args);
  auto c_env = c_strings(environment);
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

std::string start_error(int code, const std::string& what) {
  return std::error_code(code, std::generic_category()).message() + ": '" + what + "'";
}

// --- descriptors -----------------------------------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

// Moves a descriptor above the standard three, so a parent that runs with a closed
// stdin or stdout cannot have a pipe end collide with the child's 0, 1 or 2.
bool lift(Fd& f) {
  if (f.fd > 2) return true;
  int moved = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  f = Fd(moved);
  return true;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return lift(read_end) && lift(write_end);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE for this thread only while we write to a child that may have
// gone away, and swallows the one our writes raised; the process-wide disposition
// stays as the program set it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int highest_fd() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Async-signal-safe: runs in a forked child.
void close_from(int first, int except, int max_fd) {
#ifdef SYS_close_range
  bool done = true;
  if (except >= first) {
    if (except > first && ::syscall(SYS_close_range, first, except - 1, 0) != 0) done = false;
    if (done && ::syscall(SYS_close_range, except + 1, ~0U, 0) != 0) done = false;
  } else if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
    done = false;
  }
  if (done) return;
#endif
  for (int fd = first; fd < max_fd; ++fd) {
    if (fd != except) ::close(fd);
  }
}

// A second fork from an already forked child of a threaded program: skip the
// fork handlers, which may wait for locks of threads that no longer exist here.
pid_t fork_in_child() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();
#endif
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  std::vector<std::string> environment = build_environment(options);
  auto program = resolve_program(argv[0], environment);
  if (!program) {
    result.error = start_error(ENOENT, argv[0]);
    return result;
  }

  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  bool pipes = make_pipe(out_read, out_write) &&
               (!options.capture_stderr || make_pipe(err_read, err_write)) &&
               (!options.input || make_pipe(in_read, in_write));
  if (!pipes) {
    result.error = start_error(errno, argv[0]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  give_child_default_signals(attributes);

  pid_t pid = -1;
  int rc = spawn_and_release(pid, *program, argv, environment, actions, attributes);
  out_write.reset();
  err_write.reset();
  in_read.reset();
  if (rc != 0) {
    // glibc reports a failed chdir the same way as a failed exec.
    std::error_code ec;
    bool bad_cwd = !cwd.empty() && !stdfs::is_directory(cwd, ec);
    result.error = start_error(rc, bad_cwd ? cwd : argv[0]);
    return result;
  }
  result.started = true;

  std::optional<SigpipeBlock> sigpipe;
  std::size_t input_offset = 0;
  if (in_write) {
    sigpipe.emplace();
    set_nonblocking(in_write.fd);
    if (options.input->empty()) in_write.reset();
  }
  set_nonblocking(out_read.fd);
  if (err_read) set_nonblocking(err_read.fd);

  const bool has_deadline = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  auto remaining_ms = [&]() -> int {
    if (!has_deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Round up so we do not spin on a sub-millisecond remainder.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
  };

  auto drain = [&](Fd& fd, std::string& sink) {
    char buffer[65536];
    // A bounded number of reads per round, so a child that writes without pause
    // cannot keep us from the deadline check or the other stream.
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        std::size_t room = options.max_output_bytes > sink.size()
                               ? options.max_output_bytes - sink.size()
                               : 0;
        sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream or a read error
      return;
    }
  };

  // Ends the child's process group and stops reading at once: a descendant
  // outside the group may hold the pipes open.
  auto end_child = [&] {
    kill_group(pid);
    out_read.reset();
    err_read.reset();
    in_write.reset();
  };

  while (out_read || err_read || in_write) {
    if (has_deadline && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t count = 0;
    for (Fd* f : {&out_read, &err_read}) {
      if (*f) {
        fds[count] = {f->fd, POLLIN, 0};
        owners[count++] = f;
      }
    }
    if (in_write) {
      fds[count] = {in_write.fd, POLLOUT, 0};
      owners[count++] = &in_write;
    }
    int ready = ::poll(fds, count, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll we can no longer drain the pipes; end the child rather than
      // wait for one that may be blocked writing to us.
      result.error = start_error(errno, "poll");
      end_child();
      result.exit_code = reap(pid);
      return result;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      Fd& f = *owners[i];
      if (&f == &in_write) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          in_write.reset();
          continue;
        }
        const std::string& text = *options.input;
        std::size_t chunk = std::min<std::size_t>(text.size() - input_offset, 65536);
        ssize_t n = ::write(in_write.fd, text.data() + input_offset, chunk);
        if (n > 0) input_offset += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) ||
            input_offset == text.size()) {
          in_write.reset();  // all written, or the child stopped reading (EPIPE)
        }
      } else {
        drain(f, &f == &out_read ? result.out : result.err);
      }
    }
  }

  if (!result.timed_out && has_deadline) {
    // The streams are closed; wait for the exit within what is left of the time-out.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_code = decode_status(status);
        return result;
      }
      if (done < 0 && errno != EINTR) return result;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  if (result.timed_out) end_child();
  result.exit_code = reap(pid);
  return result;
}

bool spawn_detached(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return false;
  std::vector<std::string> environment = build_environment(options);
  auto program = resolve_program(argv[0], environment);
  if (!program) return false;
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  auto c_env = c_strings(environment);
  std::string cwd = options.cwd.string();
  const int max_fd = highest_fd();

  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return false;

  // No handler of ours may run in the children between fork and exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t middle = ::fork();
  if (middle == 0) {
    // Intermediate: leave our session, fork the real child, and exit at once so
    // the child is adopted by init and never becomes our zombie.
    ::setsid();
    pid_t child = fork_in_child();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    int report = report_write.fd;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    close_from(3, report, max_fd);
    int error = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) error = errno;
    if (!error) {
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;
        bool ignored = action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO);
        if (!ignored || sig == SIGPIPE || sig == SIGXFSZ) {
          action = {};
          action.sa_handler = SIG_DFL;
          ::sigaction(sig, &action, nullptr);
        }
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program->c_str(), c_args.data(), c_env.data());
      error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (middle < 0) {
    errno = fork_errno;
    return false;
  }
  bool middle_ok = reap(middle) == 0;
  // The pipe closes on a successful exec; an error number arrives otherwise.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return middle_ok && n == 0;
}

bool spawn_unwaited(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return false;
  std::vector<std::string> environment = build_environment(options);
  auto program = resolve_program(argv[0], environment);
  if (!program) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // Without a way to close every other descriptor in the child, the two-step start.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawn_detached(argv, options);
#endif
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  give_child_default_signals(attributes);
  pid_t pid = -1;
  // glibc returns once the child has run exec, with its error when exec or chdir failed.
  int rc = spawn_and_release(pid, *program, argv, environment, actions, attributes);
  return rc == 0;
}

bool path_git_is_system_git() {
  const std::optional<std::filesystem::path> git = which("git");
  return git && (*git == "/usr/bin/git" || *git == "/bin/git" || *git == "/usr/lib/git-core/git");
}

std::optional<std::filesystem::path> which(const std::string& name,
                                           const std::optional<std::string>& path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string search;
  if (path_env) {
    search = *path_env;
  } else if (const char* value = std::getenv("PATH")) {
    search = value;
  } else {
    search = default_search_path();
  }
  if (search.empty()) return std::nullopt;
  std::set<std::string> seen;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
    if (seen.insert(dir).second) {
      std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir : dir + "/") + name;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout, std::optional<std::string> input) {
  RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  options.input = std::move(input);
  return run_git(args, std::move(options));
}

RunResult run_git(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  options.env["GIT_TERMINAL_PROMPT"] = "0";
  options.env["GIT_PAGER"] = "cat";
  return run(argv, options);
}

namespace {

// Read by the signal handler: set before the handler is installed, cleared after it
// is removed.
const std::string* volatile interrupt_message = nullptr;
struct sigaction previous_interrupt_action {};

extern "C" void write_message_and_exit(int) {
  const std::string* message = interrupt_message;
  if (message) {
    const char* data = message->data();
    std::size_t left = message->size();
    while (left > 0) {
      ssize_t written = ::write(1, data, left);
      if (written <= 0) break;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  ::_exit(130);
}

}  // namespace

InterruptMessage::InterruptMessage(std::string message) : message_(std::move(message)) {
  interrupt_message = &message_;
  struct sigaction action {};
  action.sa_handler = write_message_and_exit;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_interrupt_action);
}

InterruptMessage::~InterruptMessage() {
  ::sigaction(SIGINT, &previous_interrupt_action, nullptr);
  interrupt_message = nullptr;
}

namespace {

struct ProcessStat {
  std::string name;
  long long parent = 0;
  std::string started;  // clock ticks since boot
};

// `/proc/<pid>/stat`: the name sits in parentheses and may hold anything, so the
// fields are counted from the last closing one.
std::optional<ProcessStat> process_stat(long long pid) {
  std::optional<std::string> text = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::vector<std::string> fields = py_split_ws(std::string_view(*text).substr(close + 1));
  // After the name: state, parent, ... and the start time, the 22nd field of the line.
  if (fields.size() < 20) return std::nullopt;
  ProcessStat stat{text->substr(open + 1, close - open - 1), 0, fields[19]};
  try {
    stat.parent = std::stoll(fields[1]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace

namespace {

struct Ancestor {
  long long pid = 0;
  ProcessStat stat;
};

std::optional<Ancestor> nearest_ancestor(std::string_view name, int max_steps) {
  long long pid = static_cast<long long>(::getppid());
  for (int step = 0; step < max_steps && pid > 1; ++step) {
    std::optional<ProcessStat> stat = process_stat(pid);
    if (!stat) return std::nullopt;
    if (stat->name == name) return Ancestor{pid, std::move(*stat)};
    pid = stat->parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ancestor_identity(std::string_view name, int max_steps) {
  const std::optional<Ancestor> found = nearest_ancestor(name, max_steps);
  if (!found) return std::nullopt;
  return std::to_string(found->pid) + ":" + found->stat.started;
}

std::optional<std::vector<std::string>> ancestor_arguments(std::string_view name, int max_steps) {
  const std::optional<Ancestor> found = nearest_ancestor(name, max_steps);
  if (!found) return std::nullopt;
  std::optional<std::string> text = read_file("/proc/" + std::to_string(found->pid) + "/cmdline", 1 << 20);
  if (!text || text->empty()) return std::nullopt;
  if (text->back() == '\0') text->pop_back();
  std::vector<std::string> words = py_split(*text, std::string_view("\0", 1));
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace trelbo::core
