/*
 * Changes how standard input's terminal delivers keys and undoes the change, also when SIGTERM,
 * SIGHUP or SIGQUIT ends the process. CbreakMode holds a TerminalModeGuard as a member, so the
 * guard saves the attributes and arms its handlers before the mode changes, and disarms them after
 * the mode is put back. Handlers reach their data through variables at file level, which makes the
 * order of saving, arming and disarming matter. InterruptCatcher pairs a flag with a pipe, so that
 * SIGINT cuts a wait short. On Windows the same interface leaves the terminal alone.
 */
#include "core/terminal.hpp"

#include "core/undo_record.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace trelbo::core {

#ifndef _WIN32

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

// The state the handlers read: written only while no guard's handlers are armed.
termios terminal_before{};
volatile std::sig_atomic_t terminal_saved = 0;
int guard_depth = 0;
struct sigaction previous_term {};
struct sigaction previous_hup {};
struct sigaction previous_quit {};

// The signal is blocked while its own handler runs, so the raised one stays pending and ends the
// process once this handler returns.
extern "C" void restore_and_end(int signal_number) {
  restore_saved_terminal();
  give_back_open_record();
  // End as the signal would have: the parent sees the signal, not an exit status.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void restore_saved_terminal() noexcept {
  if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

TerminalModeGuard::TerminalModeGuard() {
  // A nested guard must not save again: the attributes could by then be those of a mode in force,
  // and the "previous" handlers would be restore_and_end itself.
  if (guard_depth++ > 0) return;
  terminal_saved = stdin_is_terminal() && ::tcgetattr(STDIN_FILENO, &terminal_before) == 0 ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = restore_and_end;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, &previous_term);
  ::sigaction(SIGHUP, &action, &previous_hup);
  ::sigaction(SIGQUIT, &action, &previous_quit);
}

TerminalModeGuard::~TerminalModeGuard() {
  if (--guard_depth > 0) return;
  ::sigaction(SIGTERM, &previous_term, nullptr);
  ::sigaction(SIGHUP, &previous_hup, nullptr);
  ::sigaction(SIGQUIT, &previous_quit, nullptr);
  terminal_saved = 0;
}

struct CbreakMode::Saved {
  termios attributes{};
};

CbreakMode::CbreakMode() {
  if (!stdin_is_terminal()) return;
  auto* saved = new Saved;
  if (::tcgetattr(STDIN_FILENO, &saved->attributes) != 0) {
    delete saved;
    return;
  }
  termios cbreak = saved->attributes;
  // ISIG is left as it was, which is what lets Ctrl+C still raise SIGINT.
  cbreak.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  cbreak.c_cc[VMIN] = 1;
  cbreak.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &cbreak) != 0) {
    delete saved;
    return;
  }
  saved_ = saved;
  active_ = true;
}

CbreakMode::~CbreakMode() {
  if (!saved_) return;
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_->attributes);
  delete saved_;
}

std::optional<char> poll_key() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return std::nullopt;
  char key = 0;
  if (::read(STDIN_FILENO, &key, 1) != 1) return std::nullopt;
  return key;
}

namespace {

std::atomic<bool> interrupted_flag{false};
int wake_pipe[2] = {-1, -1};
struct sigaction previous_action {};

void on_interrupt(int) {
  interrupted_flag.store(true);
  const char byte = 1;
  const int saved_errno = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  interrupted_flag.store(false);
  // Non-blocking, so that a full pipe cannot hang the handler. Without a pipe both ends are -1,
  // and wait relies on the signal interrupting poll.
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_action);
}

// The old handler goes back first, so on_interrupt cannot write to a closed pipe end.
InterruptCatcher::~InterruptCatcher() {
  ::sigaction(SIGINT, &previous_action, nullptr);
  for (int& fd : wake_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool InterruptCatcher::interrupted() const { return interrupted_flag.load(); }

bool InterruptCatcher::wait(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!interrupted()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The handler's byte is never read back, so a Ctrl+C between the flag check and this call
    // still makes poll return at once.
    pollfd fd{wake_pipe[0], POLLIN, 0};
    ::poll(&fd, wake_pipe[0] >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return true;
}

#else

bool stdin_is_terminal() { return false; }
TerminalModeGuard::TerminalModeGuard() {}
TerminalModeGuard::~TerminalModeGuard() {}
void restore_saved_terminal() noexcept {}
struct CbreakMode::Saved {};
CbreakMode::CbreakMode() {}
CbreakMode::~CbreakMode() {}
std::optional<char> poll_key() { return std::nullopt; }
InterruptCatcher::InterruptCatcher() {}
InterruptCatcher::~InterruptCatcher() {}
bool InterruptCatcher::interrupted() const { return false; }
bool InterruptCatcher::wait(std::chrono::milliseconds timeout) const {
  std::this_thread::sleep_for(timeout);
  return false;
}

#endif

}  // namespace trelbo::core
