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

// The fields of an ISO-8601 date or date-time as written, before any conversion.
struct IsoDateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // The stated UTC offset ("Z" is zero); nullopt for a naive time.
  std::optional<std::chrono::microseconds> utc_offset;

  // The instant, a naive time being taken as UTC.
  TimePoint utc() const;
};

// Parses what Python's datetime.fromisoformat (3.11) accepts, plus "Z":
// a date "2024-01-02" / "20240102" / week date "2024-W01-2", optionally followed by
// any one separator character ("T", " ") and a time "03", "03:04", "03:04:05",
// "030405", with a fraction of any length after the seconds ("." or ","; truncated
// to microseconds) and an offset "Z", "+01:00", "-0500", "+01" (or with seconds).
// A bare date is midnight. nullopt for anything else, including out-of-range fields,
// white space around the value and a lower-case "z"; it never throws.
std::optional<IsoDateTime> parse_iso8601_fields(std::string_view text);
// The same, as an instant (naive times taken as UTC); nullopt also for years a
// TimePoint cannot hold (before 1678, after 2261).
std::optional<TimePoint> parse_iso8601(std::string_view text);

}  // namespace trelbo::core
