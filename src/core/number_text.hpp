#pragma once
// Numbers as the human views print them, the same in every locale.
#include <string>

namespace trelbo::core {

// The nearest whole number, an exact half going to the even neighbour (Python's
// round()), whatever rounding mode the process is in.
double round_half_even(double value);

// Decimal digits (an optional leading "-" first) with a comma between groups of
// three, counted from the right: "1234567" gives "1,234,567".
std::string group_digits(std::string digits);
// group_digits of the integer's decimal form: 0, 999, 1,000, -12,345.
std::string group_thousands(long long value);

}  // namespace trelbo::core
