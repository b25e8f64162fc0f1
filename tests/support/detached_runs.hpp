#pragma once
// Waiting for the runs of the program that a test's steps left behind. A session
// start, a post-commit or a sync may start the program again detached (a catch-up,
// an upload, the recording of commits made without the hooks), in the repository as
// its working folder, and that run still writes under `.trelbo/` after the step has
// returned. A test that removes or replaces those files next waits for it first, or
// the run and the test race.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/build_paths.hpp"
#include "support/process_wait.hpp"

namespace trelbo::support {

namespace detached_detail {

// The link's target as the kernel shows it, without the mark of a removed target.
inline std::string proc_link(const std::filesystem::path& link) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(link, error).string();
  if (error) return {};
  constexpr std::string_view kGone = " (deleted)";
  if (target.size() > kGone.size() && target.ends_with(kGone)) target.resize(target.size() - kGone.size());
  return target;
}

inline bool lies_under(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The parent's id from /proc/<pid>/stat (its fourth field, after the name in
// parentheses, which may itself hold spaces or parentheses).
inline pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  try {
    return static_cast<pid_t>(std::stol(line.substr(close + 4)));
  } catch (const std::exception&) {
    return 0;
  }
}

inline std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace detached_detail

// The runs of the program (a process whose executable bears the program's name)
// that work under `folder` and that this process did not start itself: its own
// children it waits for where it runs them, and a run it holds open on purpose (a
// server, a terminal session) is not one to wait for. Another test's runs work
// under another folder. Ended processes (zombies) have no working folder and are
// left out.
inline std::vector<pid_t> detached_runs_under(const std::filesystem::path& folder) {
  std::error_code error;
  const std::string root = std::filesystem::weakly_canonical(folder, error).string();
  const std::string program = std::filesystem::path(TRELBO_BINARY).filename().string();
  const pid_t self = ::getpid();
  std::vector<pid_t> runs;
  if (root.empty() || root == "/") return runs;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    const std::string cwd = detached_detail::proc_link(entry.path() / "cwd");
    if (cwd.empty() || !detached_detail::lies_under(cwd, root)) continue;
    if (std::filesystem::path(detached_detail::proc_link(entry.path() / "exe")).filename() != program) continue;
    if (detached_detail::parent_of(pid) == self) continue;
    runs.push_back(pid);
  }
  return runs;
}

// Waits until no detached run of the program works under `folder` any more (a run
// that starts another is waited for too). Fails, naming what still runs, when some
// run outlives `limit`: a run that long is a fault to see, not to wait out.
inline ::testing::AssertionResult detached_runs_end(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds limit = PATIENCE) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> runs = detached_runs_under(folder);
    if (runs.empty()) return ::testing::AssertionSuccess();
    for (const pid_t pid : runs) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_ends(pid, left)) {
        auto failure = ::testing::AssertionFailure();
        failure << "runs of the program under " << folder.string() << " still going after " << limit.count()
                << " ms:";
        for (const pid_t still : detached_runs_under(folder))
          failure << "\n  " << still << ": " << detached_detail::command_line(still);
        return failure;
      }
    }
  }
}

}  // namespace trelbo::support
