#pragma once
// Time: an injectable clock, ISO-8601 parsing and the UTC text form records use.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace trelbo::core {

using TimePoint = std::chrono::system_clock::time_point;

// The clock services read. Tests install a fixed or stepping clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process-wide clock (the system clock unless a test installed another).
const Clock& clock();
// Installs a clock for the current process; nullptr restores the system clock.
void set_clock(const Clock* replacement);

class FixedClock : public Clock {
 public:
  explicit FixedClock(TimePoint at) : at_(at) {}
  TimePoint now() const override { return at_; }
  void set(TimePoint at) { at_ = at; }
  void advance(std::chrono::duration<double> by) {
    at_ += std::chrono::duration_cast<TimePoint::duration>(by);
  }

 private:
  TimePoint at_;
};

TimePoint now();
// Seconds since the epoch, as Python's time.time().
double unix_seconds(TimePoint at);
TimePoint from_unix_seconds(double seconds);

// "%Y-%m-%dT%H:%M:%SZ" in UTC: the timestamp form of every record the system writes.
std::string format_utc(TimePoint at);
// strftime in UTC with the given format.
std::string format_utc(TimePoint at, const char* format);
// datetime.isoformat() of an aware UTC time: "2024-01-02T03:04:05.123456+00:00"
// (microseconds only when not zero).
std::string isoformat_utc(TimePoint at);

// Parses ISO-8601 date-times: "2024-01-02T03:04:05Z", "+01:00"/"-0500" offsets,
// fractions of any length, a space instead of "T", a bare date (midnight UTC).
// Naive times are taken as UTC. nullopt for anything else.
std::optional<TimePoint> parse_iso8601(std::string_view text);

}  // namespace trelbo::core
