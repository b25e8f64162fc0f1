#pragma once
// Watching a directory tree for changes: one small interface, with a back-end per
// platform (inotify on Linux; FSEvents and ReadDirectoryChangesW fit the same
// shape), so the live views never poll.
#include <filesystem>
#include <functional>
#include <memory>

namespace trelbo::core {

enum class FsChange { created, modified, removed };

class DirectoryWatcher {
 public:
  // Called on the watcher's own thread with the full path of a changed file.
  using OnChange = std::function<void(const std::filesystem::path& path, FsChange change)>;
  // Directories for which this answers true are not watched (nor anything below).
  using SkipDir = std::function<bool(const std::filesystem::path& dir)>;

  virtual ~DirectoryWatcher() = default;
  // Starts watching root and every directory below it (links are not followed;
  // directories created later are watched as they appear, and the files already in
  // them are reported). Throws std::runtime_error when watching cannot start.
  virtual void start(const std::filesystem::path& root, OnChange on_change, SkipDir skip_dir) = 0;
  // Stops the thread and waits for it; no callback runs after it returns. Safe to
  // call more than once, and called by the destructor.
  virtual void stop() = 0;
};

// The platform's watcher, or nullptr where the platform has none.
std::unique_ptr<DirectoryWatcher> make_directory_watcher();

}  // namespace trelbo::core
