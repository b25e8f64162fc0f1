/*
 * Reads durations of the form digits plus one unit letter and turns them into seconds. form_of
 * alone decides the shape, for the yes-or-no tests and the parser alike, and parse_duration then
 * adds the range check. The JSON variants first require a string and then use the same path. For
 * example, "2w" splits into "2" and 604800 and gives 1209600 seconds.
 */
#include "utils/duration.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/command_errors.hpp"

namespace trelbo::utils {

namespace {

struct Form {
  // A view into the caller's string, valid only as long as that is.
  std::string_view count;  // the digits
  std::int64_t unit_seconds;
};

std::optional<Form> form_of(std::string_view s) {
  // At least one digit must precede the unit, so "s" fails. Signs, blanks and points fail the
  // digit test below, while "0s" and "007d" pass.
  if (s.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (s.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return std::nullopt;
  }
  std::string_view count = s.substr(0, s.size() - 1);
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return Form{count, unit};
}

// The longest span a system clock duration holds, in whole seconds.
constexpr std::int64_t MAX_SECONDS =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();

}  // namespace

std::chrono::seconds parse_duration(std::string_view s) {
  std::optional<Form> form = form_of(s);
  if (!form) {
    throw core::BadParameter("Invalid duration '" + std::string(s) +
                            "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.");
  }
  // Checked digit by digit, so that the count never overflows on the way.
  const std::int64_t max_count = MAX_SECONDS / form->unit_seconds;
  std::int64_t count = 0;
  for (char digit : form->count) {
    count = count * 10 + (digit - '0');
    // With a nanosecond system clock max_count for weeks is 15250, so "15251w" throws here, before
    // the multiplication below.
    if (count > max_count) throw core::BadParameter("Invalid duration '" + std::string(s) + "': too large.");
  }
  const std::int64_t seconds = count * form->unit_seconds;
  return std::chrono::seconds(seconds);
}

// Tests the shape only: a count that is too large passes here and still makes parse_duration
// throw.
bool is_duration_string(std::string_view s) noexcept { return form_of(s).has_value(); }

namespace detail {

std::chrono::seconds parse_duration_value(const core::Json& value) {
  if (!value.is_string()) {
    throw core::BadParameter(std::string("Invalid duration: expected string, got ") + std::string(core::py_type_name(value)) +
                            ".");
  }
  return parse_duration(std::string_view(value.get_ref<const std::string&>()));
}

bool is_duration_value(const core::Json& value) noexcept {
  return value.is_string() && is_duration_string(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace detail

}  // namespace trelbo::utils
