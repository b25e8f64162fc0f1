/*
 * Checks which log records reach standard error and which reach an installed sink, and how both
 * cope with re-entry and threads. The writer and the sink are set through free functions and
 * outlast a test, so the fixture puts in a string-collecting writer before each of its tests and
 * clears both afterwards. The last test stays outside the fixture because it needs the default
 * writer, and captures the real stream instead.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace core = trelbo::core;
using core::LogLevel;

// Routes the standard-error output into a string for one test, and drops any sink.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_stderr_writer([this](std::string_view text) { err_ += text; });
  }
  void TearDown() override {
    core::set_stderr_writer(nullptr);
    core::set_log_sink(nullptr);
  }
  std::string err_;
};

TEST_F(LogTest, WarningsReachStandardErrorAsTheBareMessage) {
  auto log = core::get_logger("trelbo.utils.soft_fail");
  log.debug("debug line");
  log.info("info line");
  log.warning("sync did not complete (OSError: boom)");
  log.error("an error");
  log.log(LogLevel::critical, "critical");
  EXPECT_EQ(err_, "sync did not complete (OSError: boom)\nan error\ncritical\n");
}

TEST_F(LogTest, ASinkGetsRecordsFromItsLevelUpBesideStandardError) {
  std::vector<std::tuple<LogLevel, std::string, std::string>> records;
  core::set_log_sink(
      [&](LogLevel level, std::string_view logger, std::string_view message) {
        // The views are copied into strings here, so the records stay readable after the log call
        // that produced them.
        records.emplace_back(level, logger, message);
      },
      LogLevel::info);
  auto log = core::get_logger("trelbo.services.sync_core");
  log.debug("not for the sink");
  log.info("refresh started");
  log.warning("refresh failed");
  EXPECT_EQ(records, (std::vector<std::tuple<LogLevel, std::string, std::string>>{
                         {LogLevel::info, "trelbo.services.sync_core", "refresh started"},
                         {LogLevel::warning, "trelbo.services.sync_core", "refresh failed"}}));
  EXPECT_EQ(err_, "refresh failed\n");

  core::set_log_sink(nullptr);
  log.info("after removal");
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(LogTest, ASinkMayLogItself) {
  int depth = 0;
  core::set_log_sink([&](LogLevel, std::string_view, std::string_view message) {
    // The counter ends the recursion: "first" arrives at depth 0 and logs the echo, whose own
    // record arrives at depth 1 and logs nothing more.
    if (depth++ == 0) core::get_logger("inner").warning(std::string("echo: ") + std::string(message));
  });
  core::get_logger("outer").warning("first");
  EXPECT_EQ(err_, "first\necho: first\n");
}

TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto log = core::get_logger("t" + std::to_string(t));
      for (int i = 0; i < 500; ++i) log.warning("thread " + std::to_string(t) + " record");
    });
  }
  for (auto& thread : threads) thread.join();
  // The writer appends to the string without a lock, so whole lines depend on the logger calling
  // it from one thread at a time. 8 threads with 500 records each give 4000 lines.
  std::size_t lines = 0, start = 0;
  for (std::size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = err_.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" record")) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 4000u);
  // Nothing may follow the last newline.
  EXPECT_EQ(start, err_.size());
}

TEST(LogDefault, WritesToTheRealStandardError) {
  ::testing::internal::CaptureStderr();
  core::get_logger("trelbo").warning("to stderr");
  core::get_logger("trelbo").debug("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
