/*
 * Drives the process runner against real shells and system tools, and judges it largely by what
 * the children report about themselves: their output, their ids from /proc and their open
 * descriptors. Short scripts go through `sh`, and the numbers they print come back through
 * `pids_in`. Each test gets a temporary directory that also serves as HOME, so scripts, FIFOs and
 * the git repository land there and are removed in TearDown. Where the outcome depends on how soon
 * a shell gets going, the test retries with growing time-outs or holds the child on a FIFO.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "support/process_wait.hpp"

namespace {

namespace core = trelbo::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::RunResult sh(const std::string& script, core::RunOptions options = {}) {
  return core::run({"/bin/sh", "-c", script}, options);
}

// Reading stops at the first word that is not a number, so scripts must print their ids before any
// other text.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  long pid;
  while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// An open descriptor without O_CLOEXEC, numbered well above what a shell uses for
// itself, that a careless spawn would hand on to the child.
int leaky_descriptor() {
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0) return -1;
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off on the copy. The
  // result is -1 on failure, which callers rule out with their `>= 3` check, and they close the
  // descriptor themselves.
  int high = ::fcntl(fd, F_DUPFD, 200);
  ::close(fd);
  return high;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::make_temp_dir("trelbo-process-test-");
    ASSERT_FALSE(dir_.empty());
    const char* home = std::getenv("HOME");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. An empty
    // optional means HOME was not set, and TearDown then unsets it again.
    if (home) saved_home_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The default mode makes the script executable; tests pass 0644 to get a file that exists but
  // cannot be run. The assertion inside returns from this helper only, not from the calling test.
  void script(const fs::path& path, const std::string& body, unsigned mode = 0755) {
    ASSERT_TRUE(core::atomic_write(path, "#!/bin/sh\n" + body + "\n", {.mode = mode}));
  }
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitStatus) {
  auto r = sh("printf 'out\\n'; printf 'err\\n' >&2; exit 3");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());

  auto quiet = sh("echo hidden >&2; echo shown", {.capture_stderr = false});
  EXPECT_TRUE(quiet.ok());
  EXPECT_EQ(quiet.out, "shown\n");
  EXPECT_EQ(quiet.err, "");

  // The shell signals itself. Death by a signal is reported as the negated signal number, which
  // keeps it apart from an ordinary exit status.
  auto killed = sh("kill -TERM $$");
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(killed.exit_code, -SIGTERM);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr first: a runner that reads stdout to the end before stderr would stall.
  auto r = sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000 /dev/zero >&2");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.size(), 5000000u);
  // 3,000,000 bytes before the stdout block and 1,000 after it, so stderr must still be read once
  // stdout has had its turn.
  EXPECT_EQ(r.err.size(), 3001000u);

  // Output past the cap must still be read and dropped: if reading merely stopped at 1000 bytes,
  // `head` would block on a full pipe and `done` would never be printed.
  auto capped = sh("head -c 3000000 /dev/zero; echo done >&2", {.max_output_bytes = 1000});
  EXPECT_TRUE(capped.ok());
  EXPECT_EQ(capped.out.size(), 1000u);
  EXPECT_EQ(capped.err, "done\n");
}

TEST_F(ProcessTest, StandardInputIsTheGivenTextOrTheNullDevice) {
  std::string big;
  // Far more than a pipe holds. `cat` stops reading once its own output pipe is full, so the
  // runner has to write input and read output in turns.
  for (int i = 0; big.size() < 3000000; ++i) big += "line " + std::to_string(i) + "\n";
  auto echoed = core::run({"cat"}, {.input = big});
  ASSERT_TRUE(echoed.ok()) << echoed.error;
  EXPECT_EQ(echoed.out, big);

  EXPECT_EQ(core::run({"cat"}, {.input = std::string()}).out, "");
  auto null = core::run({"cat"});
  EXPECT_TRUE(null.ok());
  EXPECT_EQ(null.out, "");

  // A child that never reads its input: our write hits a closed pipe, which must
  // neither kill this process (SIGPIPE) nor hang.
  auto ignored = sh("exec 0<&-; echo ran", {.input = big});
  EXPECT_TRUE(ignored.ok());
  EXPECT_EQ(ignored.out, "ran\n");
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreReportedNotRun) {
  script(dir_ / "not-executable", "echo no", 0644);
  struct Case {
    std::vector<std::string> argv;
    core::RunOptions options;
  };
  const Case cases[] = {
      {{"trelbo-no-such-program-xyz"}, {}},
      {{(dir_ / "missing").string()}, {}},
      {{(dir_ / "not-executable").string()}, {}},
      {{"/bin/sh", "-c", "true"}, {.cwd = dir_ / "no-such-dir"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto r = core::run(c.argv, c.options);
    // The last case has no argv[0] to print, hence the check before indexing.
    EXPECT_FALSE(r.started) << (c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(ProcessTest, EnvironmentOverridesRemovalsAndCwd) {
  ::setenv("TRELBO_TEST_REMOVED", "present", 1);
  ::setenv("TRELBO_TEST_KEPT", "kept", 1);
  core::RunOptions options;
  options.env["TRELBO_TEST_SET"] = "a b=c";
  options.env["TRELBO_TEST_REMOVED"] = std::nullopt;
  options.cwd = dir_;
  // `${NAME-unset}` falls back only when the variable does not exist, so a removal that merely
  // emptied it would show up as `||`. `pwd -P` resolves symbolic links, which is why the expected
  // path is canonical.
  auto r = sh("echo \"$TRELBO_TEST_SET|${TRELBO_TEST_REMOVED-unset}|$TRELBO_TEST_KEPT\"; pwd -P",
              options);
  EXPECT_EQ(r.out, "a b=c|unset|kept\n" + fs::canonical(dir_).string() + "\n");

  // The child gets no PATH here, so the program is named by its full path.
  auto bare = core::run({"/usr/bin/env"}, {.env = {{"ONLY", "1"}}, .inherit_env = false});
  EXPECT_EQ(bare.out, "ONLY=1\n");
  ::unsetenv("TRELBO_TEST_REMOVED");
  ::unsetenv("TRELBO_TEST_KEPT");

  // A bare program name is looked up on the child's PATH.
  fs::create_directories(dir_ / "bin");
  script(dir_ / "bin" / "trelbo-probe-tool", "echo probe");
  core::RunOptions with_path;
  with_path.env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
  EXPECT_EQ(core::run({"trelbo-probe-tool"}, with_path).out, "probe\n");
  // Without the override the same name is not found, so the PATH given to the previous run has not
  // stuck to this process.
  EXPECT_FALSE(core::run({"trelbo-probe-tool"}).started);
}

TEST_F(ProcessTest, TheChildLeadsItsOwnGroupOrSession) {
  // Fields 1, 5 and 6 of the stat line are the process id, group id and session id. Field 2 is the
  // command name in parentheses; splitting on blanks works because the shell's name has none.
  const std::string probe = "set -- $(cat /proc/$$/stat); echo $1 $5 $6";
  auto group = pids_in(sh(probe).out);
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[1], group[0]);  // pgid == pid
  // By default the child gets its own group but stays in the session of the test.
  EXPECT_EQ(group[2], ::getsid(0));

  auto session = pids_in(sh(probe, {.new_session = true}).out);
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[1], session[0]);
  EXPECT_EQ(session[2], session[0]);  // sid == pid
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  // The grandchild keeps the output pipe open; both must be gone after the kill.
  // The time-out grows until the shell had time to start the grandchild and say so.
  const bool started = trelbo::support::with_growing_timeout(300ms, [](std::chrono::milliseconds timeout) {
    // Prints the grandchild's id, then the shell's own; `wait` keeps the shell alive until the
    // time-out strikes.
    auto r = sh("sleep 60 & echo $!; echo $$; wait", {.timeout = timeout});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -SIGKILL);
    EXPECT_FALSE(r.ok());
    auto pids = pids_in(r.out);
    for (pid_t pid : pids) EXPECT_TRUE(trelbo::support::process_ends(pid)) << pid << " survived";
    // Fewer than two ids means the kill came before the shell had printed both, so the attempt
    // does not count.
    return pids.size() == 2;
  });
  EXPECT_TRUE(started) << "the shell never reported its grandchild";

  // A child that closed its streams but keeps running is timed out as well.
  auto silent = sh("exec >/dev/null 2>&1; sleep 60", {.timeout = 200ms});
  EXPECT_TRUE(silent.timed_out);
}

TEST_F(ProcessTest, ADescendantOutsideTheGroupDoesNotHoldUpTheReturn) {
  // setsid moves the grandchild out of the group, so the kill misses it and it
  // keeps the pipes open; run() must return anyway.
  const bool started = trelbo::support::with_growing_timeout(500ms, [](std::chrono::milliseconds timeout) {
    // `exec` lets the sleep take over the id that was just printed, so that id names the process
    // still holding the pipes. The second sleep keeps the first shell busy until the time-out.
    auto r = sh("setsid sh -c 'echo $$; exec sleep 60' & sleep 60", {.timeout = timeout});
    EXPECT_TRUE(r.timed_out);
    auto pids = pids_in(r.out);
    // The runner's kill does not reach this process, so the test ends it rather than leave it
    // sleeping for a minute.
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    EXPECT_LE(pids.size(), 1u) << r.out;
    return pids.size() == 1;
  });
  EXPECT_TRUE(started) << "the grandchild never reported itself";
}

TEST_F(ProcessTest, OurDescriptorsDoNotLeakIntoTheChild) {
  int leaky = leaky_descriptor();
  ASSERT_GE(leaky, 3);
  auto r = sh("ls /proc/$$/fd");
  ::close(leaky);
  auto fds = pids_in(r.out);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << r.out;
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOutputApart) {
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so no lock is needed.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // The argument after the script becomes `$0`, so each child prints a tag such as `3-7` on
        // both streams. It never reads its 100,000 bytes of input, so writes to a closing pipe
        // happen alongside the other threads' runs.
        auto r = core::run({"/bin/sh", "-c", "echo \"$0\"; echo \"$0\" >&2", tag},
                           {.input = std::string(100000, 'x'), .timeout = 30s});
        if (!r.ok() || r.out != tag + "\n" || r.err != tag + "\n") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

TEST_F(ProcessTest, SpawnDetachedOutlivesTheCallInANewSession) {
  fs::path report = dir_ / "report";
  core::RunOptions options;
  // The script names `go` and `report` without a directory, so it depends on this working
  // directory to find both FIFOs.
  options.cwd = dir_;
  options.env["TRELBO_DETACHED"] = "yes";
  // The child waits for the go signal, so it is certainly still running when
  // spawn_detached has returned; it writes its report into a FIFO the test reads.
  trelbo::support::GoFifo go(dir_ / "go");
  trelbo::support::ReportFifo report_fifo(report);
  ASSERT_TRUE(go.ok());
  std::string body =
      "read line < go; "
      "set -- $(cat /proc/$$/stat); "
      // Look at the shell's descriptors before any redirection of its own.
      "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); fds=$(ls /proc/$$/fd); "
      "printf '%s\\n' \"$1 $6\" \"$TRELBO_DETACHED\" \"$(pwd -P)\" \"$links\" \"$fds\" "
      "> report";
  int leaky = leaky_descriptor();
  ASSERT_GE(leaky, 3);
  bool spawned = core::spawn_detached({"/bin/sh", "-c", body}, options);
  ::close(leaky);
  ASSERT_TRUE(spawned);

  // Nothing is left for us to reap: the intermediate is gone, the child is not ours.
  errno = 0;
  // -1 with ECHILD means this process has no children at all, so the check also relies on nothing
  // else in the test leaving one unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(go.go());
  auto text = report_fifo.text();
  ASSERT_TRUE(text) << "the detached child never wrote its report";
  // The reads below follow the order of the script's printf: ids, variable, directory, three link
  // targets, then the descriptor list.
  std::istringstream lines(*text);
  std::string ids, env, cwd, in, out, err;
  std::getline(lines, ids);
  std::getline(lines, env);
  std::getline(lines, cwd);
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  auto pid_sid = pids_in(ids);
  ASSERT_EQ(pid_sid.size(), 2u);
  EXPECT_NE(pid_sid[1], ::getsid(0));
  EXPECT_EQ(env, "yes");
  EXPECT_EQ(cwd, fs::canonical(dir_).string());
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  std::string fd_list;
  // The descriptor list spans several lines; with a NUL as delimiter, which the text does not
  // contain, getline takes all that is left.
  std::getline(lines, fd_list, '\0');
  auto fds = pids_in(fd_list);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << fd_list;

  // Although the child is detached, a missing program, a bad directory or an empty command still
  // has to come back to the caller as false.
  EXPECT_FALSE(core::spawn_detached({"trelbo-no-such-program-xyz"}));
  EXPECT_FALSE(core::spawn_detached({"/bin/sh", "-c", "true"}, {.cwd = dir_ / "nowhere"}));
  EXPECT_FALSE(core::spawn_detached({}));
}

TEST_F(ProcessTest, WhichFindsExecutableRegularFilesInPathOrder) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c" / "tool");  // a directory of the same name
  script(dir_ / "a" / "plain", "true", 0644);  // not executable
  script(dir_ / "b" / "plain", "true");
  script(dir_ / "a" / "tool", "true");
  script(dir_ / "b" / "tool", "true");
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(),
                    c = (dir_ / "c").string();
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::optional<fs::path> expected;
  };
  // The directory called `tool` and the non-executable `plain` are passed over and the search goes
  // on to the next entry. A name containing a slash is checked as it stands: `a/plain` by full
  // path fails even though `b` holds a usable one.
  const Case cases[] = {
      {"tool", a + ":" + b, dir_ / "a" / "tool"},
      {"tool", c + ":" + b, dir_ / "b" / "tool"},
      {"plain", a + ":" + b, dir_ / "b" / "plain"},
      {"plain", a, std::nullopt},
      {"tool", "", std::nullopt},
      {"", a, std::nullopt},
      {(dir_ / "a" / "tool").string(), "", dir_ / "a" / "tool"},
      {(dir_ / "a" / "plain").string(), a, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::which(c.name, c.path), c.expected) << c.name << " on " << c.path.value_or("-");
  }
  EXPECT_EQ(core::which("sh", "/bin"), fs::path("/bin/sh"));
}

TEST_F(ProcessTest, RunGitRunsInTheGivenDirectory) {
  ASSERT_TRUE(core::run_git(dir_, {"init", "-q"}).ok());
  auto inside = core::run_git(dir_, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(inside.ok()) << inside.err;
  // git prints the resolved path, so the expected one is made canonical too.
  EXPECT_EQ(inside.out, fs::canonical(dir_).string() + "\n");

  // git runs but refuses the request, so the failure shows in the exit status and stderr, not in
  // `started`.
  auto bad = core::run_git(dir_, {"rev-parse", "--verify", "no-such-ref"});
  EXPECT_TRUE(bad.started);
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_FALSE(bad.err.empty());

  // `git var` prints the pager git would use; `cat` passes text straight through, so no call can
  // sit waiting for a key press.
  auto env = core::run_git(dir_, {"var", "GIT_PAGER"});
  EXPECT_EQ(env.out, "cat\n");
}

}  // namespace
