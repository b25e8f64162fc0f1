#include "core/number_text.hpp"

#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace trelbo::core {

double round_half_even(double value) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value);
  std::fesetround(saved);
  return rounded;
}

std::string group_digits(std::string digits) {
  // Built forward into a new string: inserting commas into the text in place copies
  // its tail once per comma.
  const bool negative = !digits.empty() && digits.front() == '-';
  const std::string_view body = std::string_view(digits).substr(negative ? 1 : 0);
  std::string grouped;
  grouped.reserve(digits.size() + body.size() / 3);
  if (negative) grouped += '-';
  const std::size_t lead = body.size() % 3 == 0 ? std::min<std::size_t>(3, body.size()) : body.size() % 3;
  grouped.append(body.substr(0, lead));
  for (std::size_t at = lead; at < body.size(); at += 3) {
    grouped += ',';
    grouped.append(body.substr(at, 3));
  }
  return grouped;
}

std::string group_thousands(long long value) { return group_digits(std::to_string(value)); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of the first significant digit of decimal text (2 for
// "123.4", -3 for "0.00123e0"); 0 when every digit is zero.
long leading_digit_exponent(std::string_view text) {
  std::size_t i = 0;
  long exponent = 0;
  bool found = false;
  long integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0' || integer_digits > 0) ++integer_digits;
  }
  if (integer_digits > 0) {
    exponent = integer_digits - 1;
    found = true;
  } else if (i < text.size() && text[i] == '.') {
    for (long place = -1; ++i < text.size() && is_digit(text[i]); --place) {
      if (text[i] != '0') {
        exponent = place;
        found = true;
        break;
      }
    }
  }
  if (!found) return 0;
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return exponent;
  std::size_t k = e + 1;
  const bool negative = k < text.size() && text[k] == '-';
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
  long written = 0;
  constexpr long FAR_BEYOND = 1L << 40;  // any exponent past this is the same
  for (; k < text.size() && is_digit(text[k]); ++k) written = std::min(written * 10 + (text[k] - '0'), FAR_BEYOND);
  return exponent + (negative ? -written : written);
}

}  // namespace

std::optional<double> decimal_to_double(std::string_view text) {
  const std::string_view unsigned_part = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
  if (unsigned_part.empty() || !(is_digit(unsigned_part.front()) || unsigned_part.front() == '.')) {
    return std::nullopt;  // from_chars would take "inf" and "nan" as well
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc()) return value;
  if (error != std::errc::result_out_of_range) return std::nullopt;
  // Out of range only when the nearest double is zero or infinite: a value
  // whose first digit stands at 10^1 or above can only be too large.
  const bool negative = text.front() == '-';
  const double size = leading_digit_exponent(unsigned_part) > 0
                          ? std::numeric_limits<double>::infinity()
                          : 0.0;
  return negative ? -size : size;
}

}  // namespace trelbo::core
