#pragma once
// Compact duration strings for options that take a time window ("7d", "24h", "2w",
// "30m", "60s"). Refusals raise the command-line parser's bad-parameter error, so the
// command-line layer reports them and the calling command need not.
#include <chrono>
#include <concepts>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::utils {

// The span a duration string denotes: a count of ASCII digits (leading zeros allowed,
// no sign) followed by one lower-case unit letter, s, m, h, d or w (1, 60, 3600, 86400
// or 604800 seconds), with nothing before or after: no blanks, no trailing newline.
// Throws core::BadParameter, carrying only the message:
//   "Invalid duration '<s>'. Use a number followed by s, m, h, d, or w. Examples: 7d,
//   24h, 2w, 30m, 60s." for text of any other form;
//   "Invalid duration '<s>': too large." for a well-formed span longer than a system
//   clock duration holds (about 292 years), so that the present time minus the span
//   is always defined for the caller.
std::chrono::seconds parse_duration(std::string_view s);

// Whether s is a well-formed duration string (by the same test as parse_duration's
// form check; a span too large to parse still counts). Never throws.
bool is_duration_string(std::string_view s) noexcept;

// The same for a value read from a document, which need not be text. One that is not
// throws "Invalid duration: expected string, got <type>." with Python's name of its
// type (NoneType, bool, int, float, list, dict), and is no duration string.
namespace detail {
std::chrono::seconds parse_duration_value(const core::Json& value);
bool is_duration_value(const core::Json& value) noexcept;
}  // namespace detail

template <class J>
  requires std::same_as<J, core::Json>
std::chrono::seconds parse_duration(const J& value) {
  return detail::parse_duration_value(value);
}

template <class J>
  requires std::same_as<J, core::Json>
bool is_duration_string(const J& value) noexcept {
  return detail::is_duration_value(value);
}

}  // namespace trelbo::utils
