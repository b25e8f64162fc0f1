#pragma once
// Child processes: an argv is run directly (never through a shell), with a
// time-out that ends the whole process group.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace trelbo::core {

struct RunOptions {
  std::filesystem::path cwd;  // empty: the current directory
  // Variables set (or, with an empty optional, removed) on top of the environment.
  std::map<std::string, std::optional<std::string>> env;
  bool inherit_env = true;
  // Standard input: the null device unless text is given.
  std::optional<std::string> input;
  // Zero: no time-out.
  std::chrono::milliseconds timeout{0};
  // Cap on each captured stream; the rest is read and dropped.
  std::size_t max_output_bytes = 64 * 1024 * 1024;
  bool capture_stderr = true;  // false: the child's stderr is the null device
  // The child always leads a process group of its own (so a time-out ends all it
  // started); with new_session it leads a new session too, out of reach of the
  // terminal's signals.
  bool new_session = false;
};

struct RunResult {
  bool started = false;    // false: the program could not be started (see error)
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;      // exit status, or -signal when killed by a signal
  std::string out;
  std::string err;
  std::string error;       // why it did not start
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv and waits for it, reading both output streams as they come (a chatty
// child never stalls on a full pipe). argv[0] without a slash is looked up on the
// PATH of the child's environment. At the time-out the whole process group gets
// SIGKILL, the child is reaped and what was read so far is kept; a descendant
// that left the group and still holds the pipes does not delay the return.
// Safe to call from several threads at once.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv in a new session, detached from this process (no terminal, standard
// streams on the null device, no other descriptor of ours), and does not wait:
// the child outlives the caller and leaves no zombie behind. Uses cwd, env and
// inherit_env of options. False when it could not start (program missing, bad cwd).
bool spawn_detached(const std::vector<std::string>& argv, const RunOptions& options = {});
// The same start in one spawn, for a process that ends soon after: the child is
// never waited for, so it is this process's zombie if it ends first, until this
// process ends and init reaps it. Costs the caller far less than spawn_detached.
bool spawn_unwaited(const std::vector<std::string>& argv, const RunOptions& options = {});

// shutil.which: the path of the first executable regular file called name on PATH
// (or the given PATH text; when PATH is unset, the system default). A name with a
// slash is only checked. The result is the PATH entry joined with name.
std::optional<std::filesystem::path> which(const std::string& name,
                                           const std::optional<std::string>& path_env = std::nullopt);

// True when the git on PATH is the system's own (/usr/bin/git, /bin/git, or the copy
// in its exec path, which git puts first on PATH for the hooks it runs): the one whose
// system configuration is /etc/gitconfig, so its settings can be read from the files.
bool path_git_is_system_git();

// Who the nearest ancestor process called `name` is (this process's parent, its
// parent, and so on, at most max_steps up): its id and start time as one text, which
// no later process shares. nullopt when none is found or the system cannot say
// (read from /proc on Linux).
std::optional<std::string> ancestor_identity(std::string_view name, int max_steps = 8);
// The arguments (after the program's own name) that ancestor was started with;
// nullopt when none is found or the system cannot say.
std::optional<std::vector<std::string>> ancestor_arguments(std::string_view name, int max_steps = 8);

// git (found on PATH) with the given arguments in cwd, with the 10-second time-out
// the sync and hook paths use unless another is given. Standard input is the null
// device (or the given input), and GIT_TERMINAL_PROMPT=0 and GIT_PAGER=cat keep git
// from waiting on a person.
RunResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::optional<std::string> input = std::nullopt);
// The same with the caller's options (cwd, time-out, input, environment changes),
// GIT_TERMINAL_PROMPT and GIT_PAGER set on top.
RunResult run_git(const std::vector<std::string>& args, RunOptions options);

// While alive, Ctrl+C (SIGINT) writes `message` to standard output and ends the
// process at once with status 130, instead of the program's usual silent exit.
// For a command that blocks waiting on someone else and must say it was cancelled;
// flush buffered output before entering. Not nestable; leaving restores the
// previous handler.
class InterruptMessage {
 public:
  explicit InterruptMessage(std::string message);
  ~InterruptMessage();
  InterruptMessage(const InterruptMessage&) = delete;
  InterruptMessage& operator=(const InterruptMessage&) = delete;

 private:
  std::string message_;
};

}  // namespace trelbo::core
