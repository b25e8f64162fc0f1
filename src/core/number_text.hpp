#pragma once
// Numbers as the human views print them, the same in every locale, and the
// floats that number texts stand for.
#include <optional>
#include <string>
#include <string_view>

namespace trelbo::core {

// The nearest whole number, an exact half going to the even neighbour (Python's
// round()), whatever rounding mode the process is in.
double round_half_even(double value);

// Decimal digits (an optional leading "-" first) with a comma between groups of
// three, counted from the right: "1234567" gives "1,234,567".
std::string group_digits(std::string digits);
// group_digits of the integer's decimal form: 0, 999, 1,000, -12,345.
std::string group_thousands(long long value);

// Python's float() of decimal text ("-1.5e3", "0.000...1", "5.", ".5"; an
// optional leading "-"): correctly rounded however many digits it has, and
// beyond the double range infinite or zero by the size of the value, never an
// error. nullopt when the text is not one whole decimal number.
std::optional<double> decimal_to_double(std::string_view text);

}  // namespace trelbo::core
