/*
 * Exercises the move of a legacy `context` tree to `user` inside a temporary config folder,
 * including runs that are killed halfway or meet a held lock. A snapshot of the legacy files is
 * taken before the move, and afterwards each file is looked for, byte for byte, in the legacy
 * tree, the current tree and the backups. Crashes are made by forking a child that exits from the
 * move's step callback. The parent then checks what is left on disk and runs the move again to
 * finish it.
 */
#include "config/legacy_move.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "services/identity_fixture.hpp"

namespace trelbo::config {
namespace {

namespace fs = std::filesystem;

// Relative path -> bytes of every regular file below root.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, so callers can ask about trees that a step has not created
  // yet or has already removed.
  if (!fs::is_directory(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the second test is needed to keep a link to a regular file
    // out of the map.
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), root).generic_string()] =
          trelbo::testing::IdentityTest::read_file(entry.path());
  }
  return files;
}

class LegacyMove : public trelbo::testing::IdentityTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because config_ is built from home_.
    IdentityTest::SetUp();
    config_ = home_ / ".trelbo";
    fs::create_directories(config_);
  }
  fs::path legacy() const { return config_ / "context"; }
  fs::path user() const { return config_ / "user"; }

  // The legacy tree of an older release.
  void seed_legacy() {
    write_file(legacy() / "rules.yaml", "checks:\n  no-force-push:\n    title: No force push\n");
    write_file(legacy() / "memory" / "token-refresh.md", "---\nname: Token refresh\n---\n\nRefresh hourly.\n");
    // The hidden folder and the hidden .meta.yaml below make sure that dot names are moved along
    // with the rest.
    write_file(legacy() / "memory" / ".archive" / "old.md", "---\nname: Old\n---\nold\n");
    write_file(legacy() / "skills" / "deploy" / "SKILL.md", "# Deploy\n");
    write_file(legacy() / ".meta.yaml", "mode: local\nimported_at: null\n");
    // Taken last, so that the snapshot holds all five files written above.
    expected_ = files_below(legacy());
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    // rfind with position 0 matches only at the start of the name, which makes this a prefix test.
    // Directory order is unspecified, so the tests check that there is exactly one backup before
    // they use index 0.
    for (const auto& entry : fs::directory_iterator(config_))
      if (entry.path().filename().string().rfind("context.migrated-", 0) == 0) found.push_back(entry.path());
    return found;
  }

  // Every original file is still somewhere with its bytes: in the legacy tree, in the
  // current tree or in a backup.
  void expect_nothing_lost() {
    std::vector<std::map<std::string, std::string>> places = {files_below(legacy()), files_below(user())};
    for (const auto& backup : backups()) places.push_back(files_below(backup));
    for (const auto& [path, bytes] : expected_) {
      bool found = false;
      for (const auto& place : places) {
        auto it = place.find(path);
        // The same path with other bytes does not count as found, so a truncated copy is reported
        // as lost unless a full one exists elsewhere.
        if (it != place.end() && it->second == bytes) found = true;
      }
      EXPECT_TRUE(found) << path << " was lost";
    }
  }

  void expect_migrated() {
    // Comparing whole maps also catches extra files in the new tree, not just missing or changed
    // ones.
    EXPECT_EQ(files_below(user()), expected_);
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(config_ / ".user.migrating"));
    EXPECT_FALSE(fs::exists(config_ / ".user-migration.lock"));
  }

  fs::path config_;
  std::map<std::string, std::string> expected_;
};

TEST_F(LegacyMove, NothingToMove) {
  LegacyMoveReport report = move_legacy_tree(config_);
  EXPECT_FALSE(report.migrated);
  EXPECT_FALSE(report.drained);
  EXPECT_FALSE(fs::exists(user()));
  // With nothing to move, the call leaves no lock behind and creates no tree.
  EXPECT_FALSE(fs::exists(config_ / ".user-migration.lock"));
  // A file named like the legacy tree is not a tree.
  write_file(legacy(), "not a directory");
  EXPECT_FALSE(move_legacy_tree(config_).migrated);
}

TEST_F(LegacyMove, MigratesVerifiesAndBacksUp) {
  seed_legacy();
  LegacyMoveReport report = move_legacy_tree(config_);
  EXPECT_TRUE(report.migrated);
  // `copied` lists files and not folders, so it has five entries here.
  EXPECT_EQ(report.copied.size(), expected_.size());
  expect_migrated();
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(report.backup, backups()[0]);
  EXPECT_EQ(files_below(report.backup), expected_);
  // A private tree: files 0600, directories 0700.
  EXPECT_EQ(mode_of(user()), 0700u);
  EXPECT_EQ(mode_of(user() / "memory" / ".archive"), 0700u);
  EXPECT_EQ(mode_of(user() / "rules.yaml"), 0600u);
  EXPECT_EQ(mode_of(user() / "skills" / "deploy" / "SKILL.md"), 0600u);
  // Moving again finds nothing to do.
  EXPECT_FALSE(move_legacy_tree(config_).migrated);
}

// A process that dies at any step (no destructors run, the lock stays behind) loses
// nothing, and the next run finishes the move.
TEST_F(LegacyMove, CrashAtEveryStepLosesNothing) {
  for (std::string step : {"staged", "verified", "installed", "backed-up"}) {
    SCOPED_TRACE(step);
    // Each round starts from an empty folder, since the previous one ended with a current tree and
    // a backup that would change the path the move takes.
    fs::remove_all(config_);
    fs::create_directories(config_);
    seed_legacy();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LegacyMoveOptions options;
      options.after_step = [&](std::string_view name) {
        // _exit ends the child at once, without unwinding the stack, so the move gets no chance to
        // release its lock. Code 0 means that the wanted step was reached.
        if (name == step) _exit(0);
      };
      try {
        move_legacy_tree(config_, options);
      } catch (...) {
        _exit(2);
      }
      // The move finished without reporting the step. Code 1 then fails the parent's check, so a
      // renamed or dropped step cannot pass unnoticed.
      _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Proves that the child died while it held the lock, which is what the retry has to cope with.
    EXPECT_TRUE(fs::exists(config_ / ".user-migration.lock"));
    expect_nothing_lost();

    // The abandoned lock is taken over once it is old enough.
    LegacyMoveOptions retry;
    // A limit of zero makes the lock just left behind count as stale right away, and the zero
    // time-out below leaves no time to wait for it.
    retry.stale_after = 0.0;
    retry.lock_timeout = 0.0;
    move_legacy_tree(config_, retry);
    expect_migrated();
    expect_nothing_lost();
  }
}

TEST_F(LegacyMove, DrainsAReappearedLegacyTree) {
  // Both trees exist here, so the legacy files are merged into the current tree one at a time
  // instead of the tree being moved as a whole.
  write_file(user() / "rules.yaml", "checks: {}\n");
  write_file(user() / "memory" / "same.md", "same\n");
  write_file(user() / "memory" / "clash.md", "current\n");
  write_file(legacy() / "memory" / "same.md", "same\n");
  write_file(legacy() / "memory" / "clash.md", "legacy\n");
  write_file(legacy() / "memory" / "fresh.md", "fresh\n");
  write_file(legacy() / "docs" / "guide.md", "guide\n");
  fs::create_symlink("/etc/passwd", legacy() / "docs" / "link.md");

  LegacyMoveReport report = move_legacy_tree(config_);
  EXPECT_TRUE(report.drained);
  // same.md is in neither list because both trees hold equal bytes. The two lists are compared in
  // path order.
  EXPECT_EQ(report.copied, (std::vector<fs::path>{"docs/guide.md", "memory/fresh.md"}));
  // Files that cannot be merged stay in the backup: the link is not followed or copied, and
  // clash.md differs from the current file, which wins.
  EXPECT_EQ(report.kept_in_backup, (std::vector<fs::path>{"docs/link.md", "memory/clash.md"}));
  EXPECT_EQ(read_file(user() / "memory" / "clash.md"), "current\n");
  EXPECT_EQ(read_file(user() / "memory" / "fresh.md"), "fresh\n");
  EXPECT_EQ(mode_of(user() / "docs" / "guide.md"), 0600u);
  // symlink_status looks at the link itself. A plain exists would follow it and would miss a
  // dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(user() / "docs" / "link.md")));
  EXPECT_FALSE(fs::exists(legacy()));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read_file(backups()[0] / "memory" / "clash.md"), "legacy\n");
  EXPECT_TRUE(fs::is_symlink(backups()[0] / "docs" / "link.md"));
  EXPECT_TRUE(logged("were not moved into"));
}

TEST_F(LegacyMove, CrashWhileDrainingLosesNothing) {
  write_file(user() / "rules.yaml", "checks: {}\n");
  for (int i = 0; i < 4; ++i) write_file(legacy() / "memory" / ("m" + std::to_string(i) + ".md"), std::to_string(i));
  expected_ = files_below(legacy());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LegacyMoveOptions options;
    options.after_step = [](std::string_view name) {
      // The draining step carries the relative path of the file just handled, so the child dies
      // after m0 and m1 and before m2.
      if (name == "drained memory/m1.md") _exit(0);
    };
    move_legacy_tree(config_, options);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_nothing_lost();
  EXPECT_EQ(files_below(user()).size(), 3u);  // rules.yaml, m0, m1

  LegacyMoveOptions retry;
  retry.stale_after = 0.0;
  LegacyMoveReport report = move_legacy_tree(config_, retry);
  // m0 and m1 already have equal copies in the current tree, so the second run neither copies them
  // again nor treats them as clashes.
  EXPECT_EQ(report.copied, (std::vector<fs::path>{"memory/m2.md", "memory/m3.md"}));
  EXPECT_TRUE(report.kept_in_backup.empty());
  EXPECT_FALSE(fs::exists(legacy()));
  expect_nothing_lost();
}

TEST_F(LegacyMove, HeldLock) {
  seed_legacy();
  // The lock is a directory. This one is brand new, and stale_after keeps its default, so it must
  // be respected and not taken over.
  fs::create_directory(config_ / ".user-migration.lock");
  LegacyMoveOptions options;
  options.lock_timeout = 0.1;
  // Without a current tree there is nothing to fall back on, so the time-out is an error.
  EXPECT_THROW(move_legacy_tree(config_, options), LegacyMoveError);
  expect_nothing_lost();
  EXPECT_TRUE(fs::is_directory(legacy()));
  // With a current tree present the drain simply waits for a later call.
  fs::create_directories(user());
  EXPECT_FALSE(move_legacy_tree(config_, options).drained);
  EXPECT_TRUE(fs::is_directory(legacy()));
  // The lock belonged to someone else: it is left alone.
  EXPECT_TRUE(fs::exists(config_ / ".user-migration.lock"));
}

TEST_F(LegacyMove, CurrentTreeThatIsAFile) {
  seed_legacy();
  write_file(user(), "oops");
  EXPECT_THROW(move_legacy_tree(config_), LegacyMoveError);
  expect_nothing_lost();
  // A move that fails after taking the lock still has to release it, or later calls would be held
  // up.
  EXPECT_FALSE(fs::exists(config_ / ".user-migration.lock"));
}

// A hook and a command often start together: one of them moves the tree, the others
// find it moved.
TEST_F(LegacyMove, ConcurrentFirstTouches) {
  seed_legacy();
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // Each waits as long as the others may take on a busy machine: the time-out
        // is not what is checked here.
        LegacyMoveOptions patient;
        patient.lock_timeout = 60.0;
        LegacyMoveReport report = move_legacy_tree(config_, patient);
        // The exit code carries the result to the parent: 10 for the child that moved the tree, 11
        // for one that found it moved, 12 for an exception. Leaving through _exit also stops the
        // child from going on with the loop and forking more children.
        _exit(report.migrated ? 10 : 11);
      } catch (...) {
        _exit(12);
      }
    }
    children.push_back(pid);
  }
  int migrated = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 12);
    if (WEXITSTATUS(status) == 10) ++migrated;
  }
  // Exactly one child may report the move. Together with the single backup below, this shows that
  // the others did not repeat it.
  EXPECT_EQ(migrated, 1);
  expect_migrated();
  EXPECT_EQ(backups().size(), 1u);
}

}  // namespace
}  // namespace trelbo::config
