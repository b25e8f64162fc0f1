/*
 * Checks that digit strings and integers get a comma before each further group of three digits,
 * with a leading minus left out of the count.
 */
#include "core/number_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trelbo::core {
namespace {

TEST(NumberTextGroupDigits, CommasEveryThreeDigitsFromTheRight) {
  struct Case {
    std::string digits, grouped;
  };
  const Case cases[] = {
      {"", ""},           {"7", "7"},           {"12", "12"},         {"123", "123"},
      {"1234", "1,234"},  {"12345", "12,345"},  {"123456", "123,456"}, {"1234567", "1,234,567"},
      {"-1", "-1"},       {"-123", "-123"},     {"-1234", "-1,234"},  {"-123456789", "-123,456,789"},
      {"-", "-"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(group_digits(row.digits), row.grouped) << row.digits;
  }
  // The lowest 64-bit value is built by subtraction, as its magnitude does not fit a signed
  // literal.
  EXPECT_EQ(group_thousands(-9223372036854775807LL - 1), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace trelbo::core
