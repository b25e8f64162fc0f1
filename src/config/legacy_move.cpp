#include "config/legacy_move.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace trelbo::config {

namespace {

constexpr const char* kLockName = ".user-migration.lock";
constexpr const char* kStagingName = ".user.migrating";
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

struct TreeEntry {
  fs::path relative;
  enum Kind { directory, file, other } kind;
};

// Every entry below root, parents before children, sorted; links are not followed.
std::vector<TreeEntry> list_tree(const fs::path& root) {
  std::vector<TreeEntry> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) throw LegacyMoveError("cannot list " + root.string() + ": " + error.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw LegacyMoveError("cannot list " + root.string() + ": " + error.message());
    fs::file_status status = it->symlink_status(error);
    if (error) throw LegacyMoveError("cannot inspect " + it->path().string() + ": " + error.message());
    TreeEntry entry{it->path().lexically_relative(root), TreeEntry::other};
    if (fs::is_directory(status)) entry.kind = TreeEntry::directory;
    else if (fs::is_regular_file(status)) entry.kind = TreeEntry::file;
    entries.push_back(std::move(entry));
  }
  if (error) throw LegacyMoveError("cannot list " + root.string() + ": " + error.message());
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.relative < b.relative; });
  return entries;
}

std::string read_or_throw(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) throw LegacyMoveError("cannot read " + file.string());
  return *bytes;
}

void make_private_dirs(const fs::path& dir) {
  std::error_code error;
  if (!core::make_dirs(dir, kDirMode, &error))
    throw LegacyMoveError("cannot create " + dir.string() + ": " + error.message());
}

// Writes a private copy and reads it back: a copy only counts once its bytes are
// known to be on disk as they were read.
void copy_verified(const fs::path& destination, const std::string& bytes) {
  std::error_code error;
  if (!core::atomic_write(destination, bytes, {.mode = kFileMode, .make_parents = false, .durable = true}, &error))
    throw LegacyMoveError("cannot write " + destination.string() + ": " + error.message());
  auto written = core::read_file(destination);
  if (!written || *written != bytes) throw LegacyMoveError("copy of " + destination.string() + " did not verify");
}

bool occupied(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

fs::path backup_path(const fs::path& config_dir) {
  std::string base = "context.migrated-" + core::format_utc(core::now(), "%Y%m%dT%H%M%SZ");
  fs::path candidate = config_dir / base;
  for (int n = 2; occupied(candidate); ++n) candidate = config_dir / (base + "-" + std::to_string(n));
  return candidate;
}

// Moves the legacy tree aside once its files are all in the current tree. A failure
// here loses nothing and leaves the current tree complete, so it is only reported:
// the next call finds the legacy tree again, drains nothing new and retries.
fs::path back_up(const fs::path& config_dir, const fs::path& legacy) {
  fs::path backup = backup_path(config_dir);
  std::error_code error;
  fs::rename(legacy, backup, error);
  if (error) {
    core::get_logger("legacy_move")
        .warning("trelbo: could not move the legacy personal tree " + legacy.string() + " aside (" +
                 error.message() + ")");
    return {};
  }
  return backup;
}

// The migration lock: a directory, since creating one is atomic on every platform
// and file system the configuration directory may live on.
class DirectoryLock {
 public:
  DirectoryLock(fs::path path, const LegacyMoveOptions& options) : path_(std::move(path)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.lock_timeout);
    bool took_over = false;
    while (true) {
      std::error_code error;
      if (fs::create_directory(path_, error) && !error) {
        held_ = true;
        return;
      }
      // Only an existing lock is worth waiting for; any other failure will not pass.
      if (error) return;
      if (!took_over && is_stale(options.stale_after)) {
        // An abandoned lock: the process that made it died mid-move. Every step of the
        // move can be redone, so taking it over is safe.
        fs::remove(path_, error);
        took_over = true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~DirectoryLock() {
    if (held_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return held_; }

 private:
  bool is_stale(double stale_after) const;

  fs::path path_;
  bool held_ = false;
};

double file_age(const fs::path& path) {
  auto modified = core::mtime_seconds(path);
  if (!modified) return -1.0;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - *modified;
}

// A lock left by a process that died after its last step would otherwise outlive the
// move it guarded.
void remove_stale_lock(const fs::path& lock, double stale_after) {
  if (file_age(lock) > stale_after) {
    std::error_code ignored;
    fs::remove(lock, ignored);
  }
}

void step(const LegacyMoveOptions& options, std::string_view name) {
  if (options.after_step) options.after_step(name);
}

bool DirectoryLock::is_stale(double stale_after) const { return file_age(path_) > stale_after; }

void migrate(const fs::path& config_dir, const fs::path& legacy, const fs::path& user,
             const LegacyMoveOptions& options, LegacyMoveReport& report) {
  fs::path staging = config_dir / kStagingName;
  std::error_code error;
  // Left by an interrupted move: only ever a partial copy of the intact legacy tree.
  if (occupied(staging)) {
    fs::remove_all(staging, error);
    if (error) throw LegacyMoveError("cannot clear " + staging.string() + ": " + error.message());
  }
  make_private_dirs(staging);
  auto entries = list_tree(legacy);
  for (const auto& entry : entries) {
    if (entry.kind == TreeEntry::directory) make_private_dirs(staging / entry.relative);
  }
  for (const auto& entry : entries) {
    if (entry.kind == TreeEntry::file) {
      copy_verified(staging / entry.relative, read_or_throw(legacy / entry.relative));
      report.copied.push_back(entry.relative);
    } else if (entry.kind == TreeEntry::other) {
      report.kept_in_backup.push_back(entry.relative);
    }
  }
  step(options, "staged");
  for (const auto& entry : entries) {
    if (entry.kind != TreeEntry::file) continue;
    auto copy = core::read_file(staging / entry.relative);
    if (!copy || *copy != read_or_throw(legacy / entry.relative))
      throw LegacyMoveError("copy of " + (legacy / entry.relative).string() + " did not verify");
  }
  step(options, "verified");
  fs::rename(staging, user, error);
  if (error) throw LegacyMoveError("cannot install " + user.string() + ": " + error.message());
  report.migrated = true;
  step(options, "installed");
  report.backup = back_up(config_dir, legacy);
  step(options, "backed-up");
}

void drain(const fs::path& config_dir, const fs::path& legacy, const fs::path& user,
           const LegacyMoveOptions& options, LegacyMoveReport& report) {
  for (const auto& entry : list_tree(legacy)) {
    if (entry.kind == TreeEntry::directory) continue;
    if (entry.kind == TreeEntry::other) {
      report.kept_in_backup.push_back(entry.relative);
      continue;
    }
    fs::path destination = user / entry.relative;
    std::string bytes = read_or_throw(legacy / entry.relative);
    if (occupied(destination)) {
      auto current = core::is_file(destination) && !core::is_symlink(destination) ? core::read_file(destination)
                                                                                   : std::nullopt;
      if (!current || *current != bytes) report.kept_in_backup.push_back(entry.relative);
      continue;
    }
    // A parent that is a file in the current tree cannot take the copy: that file
    // wins, and the legacy copy waits in the backup.
    if (!core::make_dirs(destination.parent_path(), kDirMode)) {
      report.kept_in_backup.push_back(entry.relative);
      continue;
    }
    copy_verified(destination, bytes);
    report.copied.push_back(entry.relative);
    step(options, "drained " + entry.relative.generic_string());
  }
  report.drained = true;
  report.backup = back_up(config_dir, legacy);
  step(options, "backed-up");
}

}  // namespace

fs::path legacy_tree(const fs::path& config_dir) { return config_dir / "context"; }
fs::path current_tree(const fs::path& config_dir) { return config_dir / "user"; }

LegacyMoveReport move_legacy_tree(const fs::path& config_dir, const LegacyMoveOptions& options) {
  LegacyMoveReport report;
  fs::path legacy = legacy_tree(config_dir);
  fs::path user = current_tree(config_dir);
  if (!core::is_dir(legacy)) {
    remove_stale_lock(config_dir / kLockName, options.stale_after);
    return report;
  }

  DirectoryLock lock(config_dir / kLockName, options);
  if (!lock.held()) {
    if (core::is_dir(user)) return report;
    throw LegacyMoveError("the personal tree is being moved by another process (" +
                          (config_dir / kLockName).string() + " exists)");
  }
  // Another process may have finished while this one waited.
  if (!core::is_dir(legacy)) return report;
  if (occupied(user)) {
    if (!core::is_dir(user)) throw LegacyMoveError(user.string() + " is not a directory");
    drain(config_dir, legacy, user, options, report);
  } else {
    migrate(config_dir, legacy, user, options, report);
  }
  if (!report.kept_in_backup.empty()) {
    core::get_logger("legacy_move")
        .warning("trelbo: " + std::to_string(report.kept_in_backup.size()) +
                 " legacy personal file(s) were not moved into " + user.string() +
                 " (it already holds them, or they are links); they are kept in " +
                 (report.backup.empty() ? legacy : report.backup).string());
  }
  return report;
}

}  // namespace trelbo::config
