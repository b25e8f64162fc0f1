#pragma once
// Child processes: an argv is run directly (never through a shell), with a
// time-out that ends the whole process group.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv in a new session, detached from this process (no terminal, standard
// streams on the null device), and does not wait. False when it could not start.
bool spawn_detached(const std::vector<std::string>& argv, const RunOptions& options = {});

// shutil.which: the absolute path of name on PATH (or the given PATH text).
std::optional<std::filesystem::path> which(const std::string& name,
                                           const std::optional<std::string>& path_env = std::nullopt);

// git with the given arguments in cwd, with the 10-second time-out the sync and
// hook paths use unless another is given.
RunResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace trelbo::core
