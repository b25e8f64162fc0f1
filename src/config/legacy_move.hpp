#pragma once
// Moving the personal tree of older releases (`context/` in the user configuration
// directory) to its current place (`user/` beside it).
//
// The move must never lose a file, whatever step it is interrupted at, and two
// processes must never run it at once (a hook and a command often start together):
//   1. lock: create the directory `.user-migration.lock` (creation is atomic; an
//      abandoned lock older than `stale_after` seconds is taken over);
//   2. copy every file of the legacy tree into the staging directory `.user.migrating`
//      (files 0600, directories 0700) and read each copy back to verify its bytes;
//   3. rename the staging directory to `user/` in one step;
//   4. back up the legacy tree by renaming it to `context.migrated-<UTC stamp>`.
// Until step 3 the legacy tree is untouched and a staging directory left behind is
// thrown away and rebuilt; after it every file is in `user/`, and the legacy files stay
// in place or in the backup. Nothing is ever deleted but a staging copy.
//
// A legacy tree that reappears next to an existing `user/` (an older release still
// writing there) is drained: each file missing from `user/` is copied in and verified;
// a file that `user/` already holds with other bytes keeps the `user/` version, and
// the legacy version stays in the backup. Symbolic links and special files are never
// followed or copied; they stay in the backup too.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::config {

namespace fs = std::filesystem;

// The move could not be done (the lock is held by another process, a copy failed
// or did not verify, a rename failed). The trees are left as described above.
struct LegacyMoveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LegacyMoveOptions {
  // Seconds to wait for another process's move before giving up.
  double lock_timeout = 5.0;
  // A lock directory older than this (seconds) was left by a process that died.
  double stale_after = 300.0;
  // Called after each step with its name ("staged", "verified", "installed",
  // "backed-up", "drained <relative path>"); an exception thrown from it stops the move
  // there, as an interruption would. For tests.
  std::function<void(std::string_view step)> after_step;
};

struct LegacyMoveReport {
  bool migrated = false;                // the legacy tree became `user/`
  bool drained = false;                 // a reappeared legacy tree was merged into `user/`
  std::vector<fs::path> copied;         // relative paths copied into `user/`
  std::vector<fs::path> kept_in_backup; // relative paths `user/` already held with other bytes
  fs::path backup;                      // where the legacy tree went (empty when it stayed)
};

// The legacy tree and the current tree inside a user configuration directory.
fs::path legacy_tree(const fs::path& config_dir);
fs::path current_tree(const fs::path& config_dir);

// Brings the personal tree of `config_dir` to its current place and answers what was
// done. With no legacy tree it does nothing (and creates nothing). When another
// process holds the lock past the time-out: with `user/` present the drain is left
// for a later call; without it LegacyMoveError is thrown. Other failures throw
// LegacyMoveError too.
LegacyMoveReport move_legacy_tree(const fs::path& config_dir, const LegacyMoveOptions& options = {});

}  // namespace trelbo::config
