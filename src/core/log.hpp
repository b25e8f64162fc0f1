#pragma once
// The logging facility: named loggers, records of WARNING and above written to
// standard error as the bare message, DEBUG and INFO dropped unless a sink is
// installed (the sync debug log installs one).
#include <functional>
#include <string>
#include <utility>
#include <string_view>

namespace trelbo::core {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// A sink receives every record at or above its level, with the logger name, in
// addition to (never instead of) the standard-error output of warnings. Records
// reach it one at a time, under the facility's lock.
using LogSink = std::function<void(LogLevel, std::string_view logger, std::string_view message)>;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  // A warning given only the first time the process sees this message, for faults
  // every later call would repeat.
  void warning_once(std::string_view message) const { warning_once(message, message); }
  // The same, keyed by the fault rather than the words: two callers that word one
  // fault differently still say it once.
  void warning_once(std::string_view message, std::string_view fault) const;
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void log(LogLevel level, std::string_view message) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

Logger get_logger(std::string name);

// Installs an extra sink (replacing the previous one); nullptr removes it.
void set_log_sink(LogSink sink, LogLevel level = LogLevel::debug);
// Redirects the standard-error output of warnings (tests capture it); nullptr restores it.
void set_stderr_writer(std::function<void(std::string_view)> writer);

}  // namespace trelbo::core
