#include "utils/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/command_errors.hpp"

using trelbo::core::Json;
using trelbo::utils::is_duration_string;
using trelbo::utils::parse_duration;

namespace {

std::string refusal_of(const auto& value) {
  try {
    parse_duration(value);
  } catch (const trelbo::core::BadParameter& error) {
    EXPECT_EQ(error.param, "");
    return error.what();
  }
  return "(accepted)";
}

}  // namespace

TEST(Duration, ParsesCountTimesUnit) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    seconds span;
  };
  for (const Case& c : {
           Case{"7d", seconds(7 * 86400)},
           Case{"24h", seconds(86400)},
           Case{"2w", seconds(14 * 86400)},
           Case{"30m", seconds(1800)},
           Case{"60s", seconds(60)},
           Case{"007d", seconds(7 * 86400)},
           Case{"0s", seconds(0)},
           Case{"15250w", seconds(15250LL * 604800)},
       }) {
    EXPECT_EQ(parse_duration(c.text), c.span) << c.text;
    EXPECT_TRUE(is_duration_string(c.text)) << c.text;
  }
}

TEST(Duration, RefusesAnyOtherForm) {
  for (const char* text : {"", "7", "d", "7D", "7 d", " 7d", "7d ", "1.5h", "-1d", "+1d", "7dd", "1y", "7d\n",
                           "\xd9\xa7" "d", "1_000s"}) {
    EXPECT_EQ(refusal_of(std::string(text)),
              "Invalid duration '" + std::string(text) +
                  "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.")
        << text;
    EXPECT_FALSE(is_duration_string(text)) << text;
  }
}

TEST(Duration, RefusesASpanThePresentTimeCannotBeTakenBack) {
  for (const char* text : {"15251w", "99999999999999999999999s", "9223372037s"}) {
    EXPECT_EQ(refusal_of(std::string(text)), "Invalid duration '" + std::string(text) + "': too large.") << text;
    EXPECT_TRUE(is_duration_string(text)) << text;
  }
  EXPECT_EQ(parse_duration("9223372036s"), std::chrono::seconds(9223372036LL));
}

TEST(Duration, AValueThatIsNotTextIsRefusedByItsTypeName) {
  struct Case {
    const char* json;
    const char* type;
  };
  for (const Case& c : {Case{"null", "NoneType"}, Case{"7", "int"}, Case{"1.5", "float"}, Case{"true", "bool"},
                        Case{"[\"7d\"]", "list"}, Case{"{}", "dict"}}) {
    Json value = Json::parse(c.json);
    EXPECT_EQ(refusal_of(value), std::string("Invalid duration: expected string, got ") + c.type + ".");
    EXPECT_FALSE(is_duration_string(value)) << c.json;
  }
  EXPECT_EQ(parse_duration(Json("2w")), std::chrono::seconds(14 * 86400));
}
