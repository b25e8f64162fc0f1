#pragma once
// The ways a command's work ends other than by returning: wrong usage, a bad value,
// a failure the user must see, a chosen exit status. Services and utilities throw
// them as well as command bodies; the parser's run turns each into its message and
// exit status, so they live here rather than beside the parser.

#include <stdexcept>
#include <string>
#include <utility>

namespace trelbo::core {

// Wrong usage; exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad option or argument value: "Error: Invalid value for '<param>': <message>".
struct BadParameter : UsageError {
  explicit BadParameter(const std::string& message, std::string param_hint = {})
      : UsageError(message), param(std::move(param_hint)) {}
  std::string param;
};

// A command failure the user must see, as a command-line tool reports it:
// "Error: <message>" on standard error, exit status 1. Unlike other failures it is
// the command's own verdict, so failure boundaries let it pass.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A request to end the program with this status. Passes through the fail-open
// wrappers untouched.
struct Exit {
  int code = 0;
};

inline constexpr int USAGE_EXIT_CODE = 2;
inline constexpr int INTERRUPT_EXIT_CODE = 130;

}  // namespace trelbo::core
