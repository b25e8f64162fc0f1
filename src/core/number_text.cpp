#include "core/number_text.hpp"

#include <cfenv>
#include <cmath>

namespace trelbo::core {

double round_half_even(double value) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value);
  std::fesetround(saved);
  return rounded;
}

std::string group_digits(std::string digits) {
  std::string sign;
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return sign + digits;
}

std::string group_thousands(long long value) { return group_digits(std::to_string(value)); }

}  // namespace trelbo::core
