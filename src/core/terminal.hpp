#pragma once
// The terminal and Ctrl+C for interactive loops: key-at-a-time input that is
// always restored, a non-blocking key read, and an interruptible wait.
#include <chrono>
#include <optional>

namespace trelbo::core {

// Whether standard input is a terminal.
bool stdin_is_terminal();

// While alive, the attributes standard input's terminal had when the first guard
// began are kept where a signal handler can reach them, and SIGTERM, SIGHUP and
// SIGQUIT (Ctrl+backslash) put them back, and give back an open UndoRecord, before
// the process ends as the signal would have ended it (SIGINT's handler does the
// same through restore_saved_terminal and give_back_open_record). A mode that turns
// echo or line editing off holds one, so no way out leaves the user's terminal
// silent; so does a run that must give back its files when a signal ends it.
// Nestable; the last one to end disarms the handlers.
class TerminalModeGuard {
 public:
  TerminalModeGuard();
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
};

// Puts back the attributes a live TerminalModeGuard saved; nothing without one.
// Async-signal-safe: for signal handlers that end the process.
void restore_saved_terminal() noexcept;

// While alive, standard input (when it is a terminal) delivers keys one at a time
// without echo, and Ctrl+C still interrupts. The saved attributes come back when
// it ends, after queued output is written. Does nothing when standard input is no
// terminal or its attributes cannot be changed.
class CbreakMode {
 public:
  CbreakMode();
  ~CbreakMode();
  CbreakMode(const CbreakMode&) = delete;
  CbreakMode& operator=(const CbreakMode&) = delete;
  bool active() const { return active_; }

 private:
  TerminalModeGuard guard_;
  bool active_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

// A key already waiting on standard input, read without waiting; nullopt when none
// is (also at the end of a piped input).
std::optional<char> poll_key();

// While alive, Ctrl+C (SIGINT) does not end the process: it is noted and wakes
// wait(). The previous handler comes back when it ends. Not nestable.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  bool interrupted() const;
  // Waits for up to timeout; true as soon as Ctrl+C was pressed.
  bool wait(std::chrono::milliseconds timeout) const;
};

}  // namespace trelbo::core
