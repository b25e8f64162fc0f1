#pragma once
// The live watch of `state impact --live`: file changes below the repository root,
// reported by the platform's directory watcher, folded into a live state and
// redrawn against the loaded map and rules at most once per debounce interval.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/state_views.hpp"
#include "core/fs_watch.hpp"
#include "display/output.hpp"

namespace trelbo::commands {

// The files changed while watching, each with its status ("A", "M" or "D"), in the
// order first seen. Shared by the watcher's thread and the loop.
class MonitorState {
 public:
  void record(const std::string& path, core::FsChange change);
  void reset();
  bool dirty() const;
  // The changes so far; the state is clean afterwards.
  std::vector<std::pair<std::string, std::string>> take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> changes_;
  bool dirty_ = false;
};

// Which repository paths the watch leaves out: git's own folder, the platform
// cache, and what git ignores (asked once per path).
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(std::filesystem::path repo_root);
  bool ignored(const std::string& rel_path);

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::unordered_map<std::string, bool> known_;
};

// Records one change of an absolute path in the state, unless it lies outside the
// repository or is ignored.
void handle_event(const std::filesystem::path& path, core::FsChange change, const std::filesystem::path& repo_root,
                  MonitorState& state, IgnoreMatcher& ignore);

// Draws the live view of the changes so far.
void render_live(display::Console& console, MonitorState& state, const std::filesystem::path& repo_root,
                 const LoadedCache& cache, bool verbose);

struct LiveWatchOptions {
  std::filesystem::path repo_root;
  const LoadedCache& cache;
  bool seed_diff = false;
  std::chrono::milliseconds debounce{500};
  bool verbose = false;
};

// Watches until Ctrl+C. The watcher is stopped and joined and the terminal
// restored on every way out. Exit status 1 when the platform offers no watcher.
void run_live_watcher(const LiveWatchOptions& options);

}  // namespace trelbo::commands
