#pragma once
// A program run on a pseudo-terminal, the way a person at a terminal runs it: the
// test waits for a question to appear and then types the answer, or presses keys
// one by one as a full-screen view reads them.
//
//   PtySession wizard({TRELBO_BINARY, "setup"}, env, repo);
//   ASSERT_TRUE(wizard.expect("Enable trelbo commit hooks?"));
//   wizard.type("y");
//   EXPECT_EQ(wizard.finish(), 0);
//
// With PtyInput::pipe the program's standard input is a pipe held open instead of
// the terminal (its output still goes to the terminal), as when it runs in a
// pipeline.
//
// Waiting is on the program's output, never on time: expect() returns as soon as
// the text is there, and gives up only after a generous limit (the program is
// then killed), so a slow machine only makes a test slower.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace trelbo::support {

// Where the program's standard input comes from.
enum class PtyInput { terminal, pipe };

class PtySession {
 public:
  // The child's environment is this process's with `env` laid over it (nullopt
  // removes a variable); the terminal is 200 columns wide.
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& cwd, PtyInput input = PtyInput::terminal) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      auto eq = text.find('=');
      if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    // Everything the child needs is built before fork: after it only exec.
    std::vector<char*> envp, args;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& text : argv_copy) args.push_back(text.data());
    args.push_back(nullptr);
    const std::string dir = cwd.string();
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    int pipe_ends[2] = {-1, -1};
    if (input == PtyInput::pipe && pipe(pipe_ends) != 0) return;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (input == PtyInput::pipe) dup2(pipe_ends[0], STDIN_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (input == PtyInput::pipe) {
      close(pipe_ends[0]);
      input_pipe_ = pipe_ends[1];
    }
  }

  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (input_pipe_ >= 0) close(input_pipe_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until `text` appears in the output after what earlier expects consumed.
  // Carriage returns in `text` are passed over, as they are in the output.
  bool expect(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string wanted;
    for (char c : text)
      if (c != '\r') wanted.push_back(c);
    while (true) {
      auto found = output_.find(wanted, consumed_);
      if (found != std::string::npos) {
        consumed_ = found + wanted.size();
        return true;
      }
      if (closed_ || !read_some(deadline)) return false;
    }
  }

  // Types one answer and Enter.
  void type(const std::string& answer) { press(answer + "\r"); }

  // Presses keys as they are, without Enter: "r", "\x03" (Ctrl+C), an escape
  // sequence. A program that turned echo and line editing off reads them at once.
  void press(const std::string& keys) {
    std::size_t sent = 0;
    while (sent < keys.size()) {
      ssize_t n = write(master_, keys.data() + sent, keys.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Writes text to the program's standard input pipe (PtyInput::pipe only), as a
  // peer speaking a line protocol on it would; the pipe stays open.
  void send_input(const std::string& text) {
    std::size_t sent = 0;
    while (input_pipe_ >= 0 && sent < text.size()) {
      ssize_t n = write(input_pipe_, text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads to the end of the output and answers the exit status (-1 when the child
  // had to be killed at the limit).
  int finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!read_some(deadline)) break;
    }
    int status = 0;
    if (!closed_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // Sends the program a signal (as a terminal, a window manager or `kill` would).
  void signal(int number) { kill(pid_, number); }

  // The pseudo-terminal's attributes, which the program shares (also after it ended).
  termios attributes() const {
    termios out{};
    tcgetattr(master_, &out);
    return out;
  }

  // Everything the program wrote (and the terminal echoed) as text: carriage
  // returns and the terminal's control sequences (styles, cursor moves, clearing)
  // dropped.
  const std::string& output() const { return output_; }

 private:
  // One read; false at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{master_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      closed_ = true;  // EIO: the child closed its side
      return true;
    }
    for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
    return true;
  }

  // One byte of output into the text. A control sequence may be split between
  // reads, so where one stands is kept between calls.
  void take(char c) {
    if (in_sequence_) {
      in_sequence_ = !(c >= '@' && c <= '~');  // a sequence ends at its final byte
      return;
    }
    if (after_escape_) {
      after_escape_ = false;
      if (c == '[') {
        in_sequence_ = true;
        return;
      }
    }
    if (c == '\x1b') {
      after_escape_ = true;
      return;
    }
    if (c != '\r') output_.push_back(c);
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int input_pipe_ = -1;  // the write end of the program's standard input, with PtyInput::pipe
  bool closed_ = false;
  bool after_escape_ = false;
  bool in_sequence_ = false;
  bool reaped_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
};

}  // namespace trelbo::support
