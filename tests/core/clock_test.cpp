#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

// Expected instants and offsets were produced once with CPython 3.11's
// datetime.fromisoformat and are kept here as literals.

namespace trelbo::core {
namespace {

using namespace std::chrono;

TimePoint at_us(long long us) { return TimePoint(duration_cast<TimePoint::duration>(microseconds(us))); }

TEST(Clock, ParseIso8601AcceptsWhatFromisoformatAccepts) {
  struct Case {
    std::string_view text;
    bool ok;
    long long epoch_us;  // naive times read as UTC
    std::optional<long long> offset_us;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", true, 1704164645000000LL, 0},
      {"2024-01-02T03:04:05+00:00", true, 1704164645000000LL, 0},
      {"2024-01-02T03:04:05.1234567+01:00", true, 1704161045123456LL, 3600000000},
      {"2024-01-02 03:04:05-05:30", true, 1704184445000000LL, -19800000000},
      {"2024-01-02T03:04:05-0530", true, 1704184445000000LL, -19800000000},
      {"2024-01-02T03:04:05+01", true, 1704161045000000LL, 3600000000},
      {"2024-01-02T03:04:05.5", true, 1704164645500000LL, std::nullopt},
      {"2024-01-02T03:04:05,25Z", true, 1704164645250000LL, 0},
      {"2024-01-02T03:04", true, 1704164640000000LL, std::nullopt},
      {"2024-01-02T03", true, 1704164400000000LL, std::nullopt},
      {"2024-01-02", true, 1704153600000000LL, std::nullopt},
      {"20240102", true, 1704153600000000LL, std::nullopt},
      {"20240102T030405Z", true, 1704164645000000LL, 0},
      {"2024-01-02T0304", true, 1704164640000000LL, std::nullopt},
      {"2024-W01-2", true, 1704153600000000LL, std::nullopt},
      {"2024W012", true, 1704153600000000LL, std::nullopt},
      {"2024-W01", true, 1704067200000000LL, std::nullopt},
      {"2020-W53-7", true, 1609632000000000LL, std::nullopt},
      {"2021-W53-1", false, 0, std::nullopt},  // Invalid isoformat string: '2021-W53-1'
      {"2024-01-02x03:04:05", true, 1704164645000000LL, std::nullopt},
      {"2024-02-29", true, 1709164800000000LL, std::nullopt},
      {"2023-02-29", false, 0, std::nullopt},  // day is out of range for month
      {"2024-13-01", false, 0, std::nullopt},  // month must be in 1..12
      {"2024-01-02T24:00:00", false, 0, std::nullopt},  // hour must be in 0..23
      {"2024-01-02T23:59:60", false, 0, std::nullopt},  // second must be in 0..59
      {"2024-01-02T03:04:05 ", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"  2024-01-02", false, 0, std::nullopt},  // Invalid isoformat string: '  2024-01-02'
      {"2024-01", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01'
      {"2024-001", false, 0, std::nullopt},  // Invalid isoformat string: '2024-001'
      {"2024-01-02T03:04:05z", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"2024-01-02T", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T'
      {"2024-01-02T03:04:05+24:00", false, 0, std::nullopt},  // offset must be a timedelta strictly betw
      {"2024-01-02T03:04:05+23:59", true, 1704078305000000LL, 86340000000},
      {"2024-01-02T03:04:05+01:00:30", true, 1704161015000000LL, 3630000000},
      {"2024-01-02T03:04:05.123Z", true, 1704164645123000LL, 0},
      {"2024-01-02T03:04:05.000000001Z", true, 1704164645000000LL, 0},
      {"2024-01-02T03:04:5", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"2024-1-2", false, 0, std::nullopt},  // Invalid isoformat string: '2024-1-2'
      {"1970-01-01T00:00:00Z", true, 0LL, 0},
      {"1969-12-31T23:59:59.999999Z", true, -1LL, 0},
      {"2024-01-02T03:04:05+01:00Z", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"2024-01-02T03:0405", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"2024-01-02T0304:05", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"", false, 0, std::nullopt},  // Invalid isoformat string: ''
      {"garbage", false, 0, std::nullopt},  // Invalid isoformat string: 'garbage'
      {"2024-01-02T03:04:05.", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
      {"2024-01-02T03:04:05Z ", false, 0, std::nullopt},  // Invalid isoformat string: '2024-01-02T03
  };
  for (const auto& c : cases) {
    const auto fields = parse_iso8601_fields(c.text);
    const auto parsed = parse_iso8601(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    ASSERT_EQ(fields.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(*parsed, at_us(c.epoch_us)) << c.text;
    ASSERT_EQ(fields->utc_offset.has_value(), c.offset_us.has_value()) << c.text;
    if (c.offset_us) EXPECT_EQ(fields->utc_offset->count(), *c.offset_us) << c.text;
  }
}

TEST(Clock, FieldsKeepTheStatedDate) {
  // Late evening west of Greenwich is already the next day in UTC.
  const auto fields = parse_iso8601_fields("2024-01-02T23:30:00-05:00");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->day, 2);
  EXPECT_EQ(fields->hour, 23);
  EXPECT_EQ(format_utc(fields->utc()), "2024-01-03T04:30:00Z");
}

TEST(Clock, InstantsATimePointCannotHoldAreRefused) {
  EXPECT_TRUE(parse_iso8601_fields("0001-01-01").has_value());
  EXPECT_FALSE(parse_iso8601("0001-01-01").has_value());
  EXPECT_FALSE(parse_iso8601("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(parse_iso8601_fields("0000-01-01").has_value());
}

TEST(Clock, FormatsUtcText) {
  const TimePoint t = at_us(1704164645123456LL);  // 2024-01-02T03:04:05.123456Z
  EXPECT_EQ(format_utc(t), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M"), "20240102-0304");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d"), "2024-01-02");
  // Before the epoch the second is floored, as gmtime does for negative times.
  EXPECT_EQ(format_utc(at_us(-1)), "1969-12-31T23:59:59Z");

  EXPECT_EQ(isoformat_utc(t), "2024-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(isoformat_utc(at_us(1704164645000000LL)), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(isoformat_utc(at_us(1704164645000001LL)), "2024-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(isoformat_utc(TimePoint{}), "1970-01-01T00:00:00+00:00");
  // Sub-microsecond parts are dropped, not rounded up.
  EXPECT_EQ(isoformat_utc(TimePoint{} + nanoseconds(999)), "1970-01-01T00:00:00+00:00");
}

TEST(Clock, FormatAndParseRoundTrip) {
  const TimePoint t = at_us(1717171717654321LL);
  EXPECT_EQ(parse_iso8601(isoformat_utc(t)), t);
  EXPECT_EQ(parse_iso8601(format_utc(t)), floor<seconds>(t));
}

TEST(Clock, UnixSeconds) {
  EXPECT_DOUBLE_EQ(unix_seconds(at_us(1500000)), 1.5);
  EXPECT_EQ(from_unix_seconds(1.5), at_us(1500000));
  EXPECT_EQ(from_unix_seconds(-0.25), at_us(-250000));
  EXPECT_EQ(from_unix_seconds(1704164645.123456), at_us(1704164645123456LL));
}

TEST(Clock, InstalledClockServesNow) {
  FixedClock fixed(at_us(1704164645000000LL));
  set_clock(&fixed);
  EXPECT_EQ(now(), at_us(1704164645000000LL));
  fixed.advance(duration<double>(2.5));
  EXPECT_EQ(format_utc(now()), "2024-01-02T03:04:07Z");
  EXPECT_EQ(&clock(), &fixed);
  set_clock(nullptr);
  EXPECT_NE(&clock(), &fixed);
  EXPECT_GT(now(), at_us(1704164645000000LL));
}

}  // namespace
}  // namespace trelbo::core
