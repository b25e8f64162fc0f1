#include "commands/monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "support/program_fixture.hpp"
#include "support/pty_session.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// `trelbo state impact --live` on a pseudo-terminal: the test reads the screen
// back, changes files, presses keys and Ctrl+C.
std::unique_ptr<support::PtySession> live_session(const core::RunOptions& options, std::vector<std::string> args,
                                                  support::PtyInput input = support::PtyInput::terminal) {
  args.insert(args.begin(), TRELBO_BINARY);
  return std::make_unique<support::PtySession>(args, options.env, options.cwd, input);
}

class LiveWatch : public trelbo::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write(".gitignore", ".trelbo/\nbuild/\n");
    write("src/db.py", "old\n");
    write("src/api/server.py", "old\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "one"}}) {
      std::vector<std::string> argv = {"git", "-C", repo_.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      const core::RunResult result = core::run(argv, options());
      ASSERT_TRUE(result.ok()) << result.err;
    }
    write(".trelbo/.platform/trelbomap.yaml", "architecture.api: [src/api/server.py]\narchitecture.db: [src/db.py]\n");
    write(".trelbo/.platform/trelborules.yaml", "checks:\n  py: {description: Python style, applicable_files: ['*.py']}\n");
  }
  void write(const std::string& rel, const std::string& text) { ASSERT_TRUE(core::atomic_write(repo_ / rel, text)); }
};

TEST_F(LiveWatch, RedrawsOnChangesResetsOnRAndStopsOnCtrlC) {
  auto live = live_session(options(), {"state", "impact", "--live", "--debounce", "20"});
  ASSERT_TRUE(live->started());
  ASSERT_TRUE(live->expect("Press Ctrl+C to stop, 'r' to reset.")) << live->output();
  EXPECT_THAT(live->output(), HasSubstr("2 files tracked across map"));
  EXPECT_THAT(live->output(), HasSubstr("Rules loaded from trelborules"));
  // Keys arrive one by one without echo while watching.
  EXPECT_FALSE(live->attributes().c_lflag & ICANON);

  write("src/db.py", "new\n");
  ASSERT_TRUE(live->expect("Db (architecture.db)")) << live->output();
  ASSERT_TRUE(live->expect("src/db.py")) << live->output();
  // Ignored and cache paths, and new directories' files, are told apart.
  write("build/out.py", "generated\n");
  write("src/new/module.py", "fresh\n");
  ASSERT_TRUE(live->expect("A src/new/module.py")) << live->output();
  EXPECT_THAT(live->output(), ::testing::Not(HasSubstr("build/out.py")));
  EXPECT_THAT(live->output(), ::testing::Not(HasSubstr(".trelbo/")));

  live->press("r");
  ASSERT_TRUE(live->expect("Elements touched (0)")) << live->output();

  live->press("\x03");
  ASSERT_TRUE(live->expect("Stopped.")) << live->output();
  EXPECT_EQ(live->finish(), 0) << live->output();
  const termios restored = live->attributes();
  EXPECT_TRUE(restored.c_lflag & ICANON);
  EXPECT_TRUE(restored.c_lflag & ECHO);
}

// A terminal closed under the watch, or a `kill`, ends it as the signal does, and
// the terminal gets its echo and line editing back first.
TEST_F(LiveWatch, ASignalThatEndsTheWatchGivesTheTerminalBack) {
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    auto live = live_session(options(), {"state", "impact", "--live", "--debounce", "20"});
    ASSERT_TRUE(live->started());
    ASSERT_TRUE(live->expect("Press Ctrl+C to stop, 'r' to reset.")) << live->output();
    ASSERT_FALSE(live->attributes().c_lflag & ECHO);
    live->signal(number);
    EXPECT_EQ(live->finish(), -number) << live->output();
    const termios after = live->attributes();
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
  }
}

TEST_F(LiveWatch, SeedsTheUncommittedFilesAndRunsWithoutATerminalInput) {
  write("src/api/server.py", "changed before the watch\n");
  auto live = live_session(options(), {"state", "impact", "--live", "--diff", "--debounce", "20"}, support::PtyInput::pipe);
  ASSERT_TRUE(live->started());
  ASSERT_TRUE(live->expect("Press Ctrl+C to stop.\r\n")) << live->output();
  ASSERT_TRUE(live->expect("Api (architecture.api)")) << live->output();
  live->signal(SIGINT);
  ASSERT_TRUE(live->expect("Stopped.")) << live->output();
  EXPECT_EQ(live->finish(), 0);
}

TEST(MonitorState, FoldsChangesOfOnePath) {
  MonitorState state;
  EXPECT_FALSE(state.dirty());
  state.record("a.py", core::FsChange::modified);
  state.record("a.py", core::FsChange::created);
  state.record("b.py", core::FsChange::created);
  state.record("b.py", core::FsChange::modified);
  state.record("c.py", core::FsChange::created);
  state.record("c.py", core::FsChange::removed);  // made and gone again: no trace
  state.record("d.py", core::FsChange::removed);
  state.record("e.py", core::FsChange::removed);
  state.record("e.py", core::FsChange::created);  // replaced
  EXPECT_TRUE(state.dirty());
  using Changes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(state.take(), (Changes{{"a.py", "M"}, {"b.py", "A"}, {"d.py", "D"}, {"e.py", "M"}}));
  EXPECT_FALSE(state.dirty());
  state.reset();
  EXPECT_TRUE(state.dirty());
  EXPECT_TRUE(state.take().empty());
}

}  // namespace
}  // namespace trelbo::commands
