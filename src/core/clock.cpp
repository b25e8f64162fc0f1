#include "core/clock.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace trelbo::core {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock system_clock_instance;
std::atomic<const Clock*> installed{nullptr};

// gmtime in a thread-safe form.
bool to_utc_tm(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return gmtime_s(&out, &t) == 0;
#else
  return gmtime_r(&t, &out) != nullptr;
#endif
}

// The inverse of gmtime: broken-down UTC fields to seconds since the epoch.
std::time_t from_utc_tm(std::tm& fields) {
#ifdef _WIN32
  return _mkgmtime(&fields);
#else
  return timegm(&fields);
#endif
}

struct Split {
  std::time_t seconds;
  int microseconds;
};

Split split(TimePoint at) {
  using namespace std::chrono;
  const auto s = floor<seconds>(at);
  const auto us = duration_cast<microseconds>(at - s).count();
  return {static_cast<std::time_t>(s.time_since_epoch().count()), static_cast<int>(us)};
}

// ---- ISO-8601 reading ------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  std::size_t left() const { return s_.size() - i_; }
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
  }
  bool digit_at(std::size_t ahead) const {
    const char c = peek(ahead);
    return c >= '0' && c <= '9';
  }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  void skip(std::size_t n) { i_ += n; }
  // Exactly n digits.
  bool digits(std::size_t n, int& value) {
    if (left() < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!digit_at(k)) return false;
      v = v * 10 + (s_[i_ + k] - '0');
    }
    value = v;
    i_ += n;
    return true;
  }
  // One or more digits read as a fraction of a second, truncated to microseconds.
  bool fraction(int& micro) {
    if (!digit_at(0)) return false;
    int v = 0, n = 0;
    while (digit_at(0)) {
      if (n < 6) {
        v = v * 10 + (s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    for (; n < 6; ++n) v *= 10;
    micro = v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// ISO week date to calendar date, as date.fromisocalendar.
bool from_iso_week(int year, int week, int weekday, IsoDateTime& out) {
  if (weekday < 1 || weekday > 7 || week < 1) return false;
  const long long jan4 = days_from_civil(year, 1, 4);
  // 1970-01-01 was a Thursday: (days + 3) % 7 is 0 for Monday.
  const long long jan4_weekday = ((jan4 + 3) % 7 + 7) % 7;
  const long long week1_monday = jan4 - jan4_weekday;
  if (week > 52) {
    // Only years that start on a Thursday, or leap years that start on a
    // Wednesday, have a week 53.
    const long long jan1_weekday = ((days_from_civil(year, 1, 1) + 3) % 7 + 7) % 7;
    if (week > 53 || !(jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(year)))) return false;
  }
  civil_from_days(week1_monday + (week - 1) * 7 + (weekday - 1), out.year, out.month, out.day);
  return true;
}

// Where the date ends, following fromisoformat's reading of the ambiguous week forms.
std::size_t date_length(std::string_view s) {
  if (s.size() == 7) return 7;
  if (s.size() < 8) return s.size();
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (s.size() > 8 && s[8] == '-') {
      if (s.size() > 10 && digit(10)) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    std::size_t idx = 7;
    while (idx < s.size() && digit(idx)) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool parse_date(std::string_view s, IsoDateTime& out) {
  Reader r(s);
  int year = 0;
  if (!r.digits(4, year) || year < 1) return false;
  const bool extended = r.eat('-');
  if (r.eat('W')) {
    int week = 0, weekday = 1;
    if (!r.digits(2, week)) return false;
    if (!r.at_end()) {
      if (extended && !r.eat('-')) return false;
      if (!r.digits(1, weekday)) return false;
    }
    if (!r.at_end()) return false;
    return from_iso_week(year, week, weekday, out);
  }
  int month = 0, day = 0;
  if (!r.digits(2, month)) return false;
  if (extended && !r.eat('-')) return false;
  if (!r.digits(2, day) || !r.at_end()) return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  out.year = year;
  out.month = month;
  out.day = day;
  return true;
}

// HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]], the separator style fixed by the first one.
bool parse_clock(Reader& r, int& hour, int& minute, int& second, int& micro) {
  hour = minute = second = micro = 0;
  if (!r.digits(2, hour)) return false;
  if (r.at_end() || r.peek() == '+' || r.peek() == '-' || r.peek() == 'Z') return true;
  const bool extended = r.eat(':');
  if (!r.digits(2, minute)) return false;
  if (r.at_end() || r.peek() == '+' || r.peek() == '-' || r.peek() == 'Z') return true;
  if (extended && !r.eat(':')) return false;
  if (!r.digits(2, second)) return false;
  if (r.eat('.') || r.eat(',')) return r.fraction(micro);
  return true;
}

bool parse_time(std::string_view s, IsoDateTime& out) {
  Reader r(s);
  if (!parse_clock(r, out.hour, out.minute, out.second, out.microsecond)) return false;
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return false;
  if (r.at_end()) return true;
  if (r.eat('Z')) {
    if (!r.at_end()) return false;
    out.utc_offset = std::chrono::microseconds(0);
    return true;
  }
  const bool negative = r.peek() == '-';
  if (!r.eat('+') && !r.eat('-')) return false;
  int h = 0, m = 0, sec = 0, us = 0;
  if (!parse_clock(r, h, m, sec, us) || !r.at_end()) return false;
  if (m > 59 || sec > 59) return false;
  using namespace std::chrono;
  const microseconds offset = hours(h) + minutes(m) + seconds(sec) + microseconds(us);
  if (offset >= hours(24)) return false;
  out.utc_offset = negative ? -offset : offset;
  return true;
}

}  // namespace

const Clock& clock() {
  const Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : system_clock_instance;
}

void set_clock(const Clock* replacement) {
  installed.store(replacement, std::memory_order_release);
}

TimePoint now() { return clock().now(); }

double unix_seconds(TimePoint at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

TimePoint from_unix_seconds(double seconds) {
  if (!std::isfinite(seconds)) return TimePoint{};
  return TimePoint(
      std::chrono::round<TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

std::string format_utc(TimePoint at) { return format_utc(at, "%Y-%m-%dT%H:%M:%SZ"); }

std::string format_utc(TimePoint at, const char* format) {
  std::tm fields{};
  if (!to_utc_tm(split(at).seconds, fields)) return {};
  if (!format || !*format) return {};
  std::string buffer(64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &fields);
    if (n > 0) {
      buffer.resize(n);
      return buffer;
    }
    // 0 means "too small" or an empty expansion (e.g. "%p" in some locales).
    buffer.assign(buffer.size() * 4, '\0');
  }
  return {};
}

std::string isoformat_utc(TimePoint at) {
  const Split parts = split(at);
  std::tm f{};
  if (!to_utc_tm(parts.seconds, f)) return {};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.tm_year + 1900,
                        f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (parts.microseconds != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", parts.microseconds);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

TimePoint IsoDateTime::utc() const {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const std::time_t t = from_utc_tm(fields);
  TimePoint at = std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(microsecond);
  if (utc_offset) at -= *utc_offset;
  return at;
}

std::optional<IsoDateTime> parse_iso8601_fields(std::string_view text) {
  if (text.size() < 7) return std::nullopt;
  const std::size_t date_len = date_length(text);
  IsoDateTime out;
  if (!parse_date(text.substr(0, date_len), out)) return std::nullopt;
  if (date_len == text.size()) return out;
  // Any one (ASCII) character separates the date from the time, as fromisoformat
  // allows.
  if (static_cast<unsigned char>(text[date_len]) >= 0x80) return std::nullopt;
  const std::string_view time = text.substr(date_len + 1);
  if (time.empty() || !parse_time(time, out)) return std::nullopt;
  return out;
}

std::optional<TimePoint> parse_iso8601(std::string_view text) {
  const auto fields = parse_iso8601_fields(text);
  // TimePoint counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  if (!fields || fields->year < 1678 || fields->year > 2261) return std::nullopt;
  return fields->utc();
}

}  // namespace trelbo::core
