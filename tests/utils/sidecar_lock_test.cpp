#include "utils/sidecar_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using trelbo::utils::lock_path_for;
using trelbo::utils::locked;
using trelbo::utils::locked_or_skip;
using trelbo::utils::SidecarLock;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trelbo-lock-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Another process taking the sidecar lock of a data file through the real guard.
class OtherProcess {
 public:
  // Starts the process and waits until its guard has ended its attempts; it then keeps
  // the guard until release(), or for hold_for when that is given.
  explicit OtherProcess(const fs::path& data, double timeout = 5.0,
                        std::optional<std::chrono::milliseconds> hold_for = std::nullopt) {
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      char answer;
      {
        SidecarLock lock(data, timeout);
        answer = lock.acquired() ? '1' : '0';
        (void)!write(ready[1], &answer, 1);
        if (hold_for) {
          std::this_thread::sleep_for(*hold_for);
        } else {
          (void)!read(go[0], &answer, 1);
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    waits_for_go_ = !hold_for;
    char answer = '0';
    if (read(ready[0], &answer, 1) != 1) answer = '?';
    close(ready[0]);
    acquired_ = answer == '1';
  }
  ~OtherProcess() { release(); }

  bool acquired() const { return acquired_; }

  // Lets the guard end and waits for the process to exit.
  void release() {
    if (pid_ <= 0) return;
    char go = 'g';
    if (waits_for_go_) (void)!write(go_, &go, 1);
    close(go_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool waits_for_go_ = true;
  bool acquired_ = false;
};

// Whether another process could take the lock right now (one attempt).
bool free_for_others(const fs::path& data) { return OtherProcess(data, 0.0).acquired(); }

}  // namespace

TEST(LockPath, IsTheDataFileNameWithLockAppended) {
  struct Case {
    fs::path data;
    fs::path lock;
  };
  for (const Case& c : {
           Case{"log.jsonl", "log.jsonl.lock"},
           Case{".trelbo/.platform/log.jsonl", ".trelbo/.platform/log.jsonl.lock"},
           Case{"/abs/dir/attention.jsonl", "/abs/dir/attention.jsonl.lock"},
           Case{"dir/sub/", "dir/sub.lock"},
           Case{"dir/./ledger.jsonl", "dir/ledger.jsonl.lock"},
           Case{"dir/..", "dir/...lock"},
       }) {
    EXPECT_EQ(lock_path_for(c.data), c.lock) << c.data;
  }
  for (const fs::path& nameless : {fs::path(""), fs::path("."), fs::path("/")}) {
    EXPECT_THROW(lock_path_for(nameless), std::invalid_argument) << nameless;
    EXPECT_THROW(SidecarLock{nameless}, std::invalid_argument) << nameless;
  }
}

TEST(SidecarLock, FirstUseCreatesDirectoriesAndAnEmptyLockFileButNotTheDataFile) {
  TempDir tmp;
  fs::path log = tmp.path() / "repo" / ".trelbo" / ".platform" / "log.jsonl";
  bool ran = false;
  locked(log, [&](bool acquired) {
    ran = true;
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(free_for_others(log));
  });
  EXPECT_TRUE(ran);
  fs::path lock_file = log.parent_path() / "log.jsonl.lock";
  ASSERT_TRUE(fs::is_regular_file(lock_file));
  EXPECT_EQ(fs::file_size(lock_file), 0u);
  EXPECT_FALSE(fs::exists(log));
  // The lock file stays, and the lock is free again.
  EXPECT_TRUE(free_for_others(log));
  EXPECT_TRUE(fs::exists(lock_file));
}

TEST(SidecarLock, AnExistingLockFileIsNeitherTruncatedNorWritten) {
  TempDir tmp;
  fs::path data = tmp.path() / "data.jsonl";
  { std::FILE* f = std::fopen((tmp.path() / "data.jsonl.lock").c_str(), "w"); std::fputs("x", f); std::fclose(f); }
  { SidecarLock lock(data); EXPECT_TRUE(lock.acquired()); }
  EXPECT_EQ(fs::file_size(tmp.path() / "data.jsonl.lock"), 1u);
}

TEST(SidecarLock, AHolderInAnotherProcessMakesTheGuardRunWithoutTheLock) {
  TempDir tmp;
  fs::path data = tmp.path() / "ledger.jsonl";
  OtherProcess holder(data);
  ASSERT_TRUE(holder.acquired());
  for (double timeout : {0.2, 0.0, -1.0}) {
    bool ran = false;
    locked(data, [&](bool acquired) {
      ran = true;
      EXPECT_FALSE(acquired) << timeout;
    }, timeout);
    EXPECT_TRUE(ran) << timeout;
  }
  // Leaving the guard that never got the lock gave nothing up.
  EXPECT_FALSE(free_for_others(data));
  holder.release();
  EXPECT_TRUE(free_for_others(data));
}

TEST(SidecarLock, AWaitingGuardGetsTheLockOnceTheHolderLetsGo) {
  TempDir tmp;
  fs::path data = tmp.path() / "log.jsonl";
  OtherProcess holder(data, 5.0, std::chrono::milliseconds(300));
  ASSERT_TRUE(holder.acquired());
  SidecarLock lock(data, 30.0);
  EXPECT_TRUE(lock.acquired());
  EXPECT_FALSE(lock.reentered());
}

TEST(SidecarLock, AFailingBlockGivesTheLockUpBeforeTheFailureReachesTheCaller) {
  TempDir tmp;
  fs::path data = tmp.path() / "log.jsonl";
  EXPECT_THROW(locked(data, [&](bool) -> int { throw std::runtime_error("block failed"); }), std::runtime_error);
  EXPECT_TRUE(free_for_others(data));
}

TEST(SidecarLock, AnUncreatableLockFileMeansNoLockAndNoWait) {
  TempDir tmp;
  // The lock file's name is taken by a directory.
  fs::create_directories(tmp.path() / "data.jsonl.lock");
  // The lock file's directory would have to be made where a file stands.
  { std::FILE* f = std::fopen((tmp.path() / "plain").c_str(), "w"); std::fclose(f); }
  for (const fs::path& data : {tmp.path() / "data.jsonl", tmp.path() / "plain" / "data.jsonl"}) {
    bool ran = false;
    locked(data, [&](bool acquired) {
      ran = true;
      EXPECT_FALSE(acquired) << data;
    }, 1e6);
    EXPECT_TRUE(ran) << data;
  }
}

// A link in the lock file's place, leading where no file is yet: following it would
// make a file there, outside the folder the data lives in.
TEST(SidecarLock, ALinkInTheLockFilesPlaceIsNotFollowed) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "repo");
  const fs::path outside = tmp.path() / "outside";
  fs::create_symlink(outside, tmp.path() / "repo" / "data.jsonl.lock");
  bool ran = false;
  locked(tmp.path() / "repo" / "data.jsonl", [&](bool acquired) {
    ran = true;
    EXPECT_FALSE(acquired);
  }, 1e6);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(outside));
}

TEST(SidecarLock, IsReentrantWithinOneThreadOnly) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "state");
  fs::path data = tmp.path() / "state" / "attention.jsonl";
  // Another spelling of the same file meets the same lock.
  fs::path other_spelling = tmp.path() / "state" / "." / ".." / "state" / "attention.jsonl";
  SidecarLock outer(data);
  ASSERT_TRUE(outer.acquired());
  EXPECT_FALSE(outer.reentered());
  {
    SidecarLock inner(other_spelling, 0.5);
    EXPECT_TRUE(inner.acquired());
    EXPECT_TRUE(inner.reentered());
    EXPECT_TRUE(locked(data, [](bool acquired) { return acquired; }));
  }
  // The inner guards gave nothing up.
  EXPECT_FALSE(free_for_others(data));

  // Another thread of the same process is excluded like another process.
  bool other_thread_got_it = true;
  std::thread([&] { other_thread_got_it = SidecarLock(data, 0.1).acquired(); }).join();
  EXPECT_FALSE(other_thread_got_it);
}

TEST(SidecarLock, AGuardWithoutTheLockIsNotAHolderForNestedGuards) {
  TempDir tmp;
  fs::path data = tmp.path() / "log.jsonl";
  OtherProcess holder(data);
  ASSERT_TRUE(holder.acquired());
  SidecarLock outer(data, 0.0);
  ASSERT_FALSE(outer.acquired());
  SidecarLock inner(data, 0.0);
  EXPECT_FALSE(inner.acquired());
  EXPECT_FALSE(inner.reentered());
}

TEST(LockedOrSkip, RunsTheRewriteOnlyUnderTheLock) {
  TempDir tmp;
  fs::path log = tmp.path() / "log.jsonl";
  int rewrites = 0;
  EXPECT_TRUE(locked_or_skip(log, [&] { ++rewrites; }));
  EXPECT_EQ(locked_or_skip(log, [&] { return ++rewrites; }), std::optional<int>(2));
  {
    OtherProcess holder(log);
    ASSERT_TRUE(holder.acquired());
    EXPECT_FALSE(locked_or_skip(log, [&] { ++rewrites; }, 0.1));
    EXPECT_EQ(locked_or_skip(log, [&] { return ++rewrites; }, 0.1), std::nullopt);
  }
  EXPECT_EQ(rewrites, 2);
  // Inside a holder of this thread (the catch-up walk) the rewrite goes through at once.
  SidecarLock walk(log, 30.0);
  ASSERT_TRUE(walk.acquired());
  EXPECT_TRUE(locked_or_skip(log, [&] { ++rewrites; }, 0.0));
  EXPECT_EQ(rewrites, 3);
}
