#include "core/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace trelbo::core {

namespace {

struct LogState {
  std::recursive_mutex mutex;
  LogSink sink;
  LogLevel sink_level = LogLevel::debug;
  std::function<void(std::string_view)> stderr_writer;
};

LogState& state() {
  static LogState instance;
  return instance;
}

}  // namespace

void Logger::warning_once(std::string_view message, std::string_view fault) const {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!seen.emplace(fault).second) return;
  }
  warning(message);
}

void Logger::log(LogLevel level, std::string_view message) const {
  LogState& s = state();
  // One lock around both outputs keeps records whole and in order across threads;
  // it is recursive so a sink may itself log.
  std::lock_guard lock(s.mutex);
  if (level >= LogLevel::warning) {
    std::string line(message);
    line.push_back('\n');
    if (s.stderr_writer) {
      auto writer = s.stderr_writer;
      writer(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  if (s.sink && level >= s.sink_level) {
    auto sink = s.sink;  // a sink that replaces itself must not destroy the running call
    sink(level, name_, message);
  }
}

Logger get_logger(std::string name) { return Logger(std::move(name)); }

void set_log_sink(LogSink sink, LogLevel level) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  s.sink_level = level;
}

void set_stderr_writer(std::function<void(std::string_view)> writer) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.stderr_writer = std::move(writer);
}

}  // namespace trelbo::core
