#pragma once
// The one way the program does best-effort side work.
//
// The program runs inside other people's git commits and agent sessions, where a side
// concern of its own failing (hook rows that would not install, an upload from the
// commit hook) must never take the user's work down with it. Such spans fail open,
// but never quietly: an absorbed failure is logged as a warning unless the caller
// asks for silence, and reports go through the logging facility, never to standard
// output, which agents parse.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace trelbo::utils {

struct SoftFailOptions {
  // false only where nothing the user asked for is lost when the step fails (a probe
  // that came up empty, a detection that did not fire): the failure is then a forensic
  // matter, recorded at debug level only.
  bool audible = true;
};

// Runs block, one independent step of side work. `what` says what the user loses if
// it fails, phrased for the user ("attestation upload from the commit hook").
//
// An ordinary failure, that is any exception derived from std::exception, abandons
// the rest of the block and is absorbed; the code after the call runs as after
// success. Logged on the "trelbo.utils.soft_fail" logger:
//   - when audible, a WARNING "<what> did not complete (<kind>: <message>)", with
//     the failure's kind name (error_kind_name) and its what() text;
//   - in every case then a DEBUG record "<what> failed" followed, on further lines,
//     by failure_trace of the failure.
// Anything not derived from std::exception passes through untouched and unlogged:
// core::Exit, the request to end the program with an exit status, above all. (A user
// interrupt ends the process from the SIGINT handler and never unwinds through here.)
// A block that completes logs nothing.
void soft_fail(std::string_view what, const std::function<void()>& block, SoftFailOptions options = {});

// Error types whose kind name is not their C++ type name (one type carrying a family
// of kinds, for instance) also derive from this.
class KindNamed {
 public:
  virtual ~KindNamed() = default;
  virtual std::string kind_name() const = 0;
};

// The short name of a failure's kind, without any qualifier:
//   - a KindNamed error's own kind_name();
//   - the names earlier releases (written in Python) showed for the failures they
//     share with this one: "OSError" for std::system_error and its kin (filesystem_error,
//     ios_base::failure), "MemoryError" for std::bad_alloc, "ValueError" for
//     std::invalid_argument, and for the JSON library's errors "JSONDecodeError"
//     (parse_error), "TypeError" (type_error) and "KeyError" (out_of_range);
//   - otherwise the dynamic type's own name with namespaces and template arguments
//     dropped: "BadParameter", "JsonError", "LedgerValidationError".
std::string error_kind_name(const std::exception& error);

// The message of a failure as the warning shows it: what() in general, and for an
// operating-system error "[Errno 13] Permission denied: '/x'", as Python words one.
std::string error_message(const std::exception& error);

// "<kind>: <message>" of one failure, as a warning or debug record names it.
std::string kind_and_message(const std::exception& error);

// Everything known about a failure, for debug records: "<kind>: <message>" for the
// failure and for each failure nested in it (std::throw_with_nested), the innermost
// first, joined as Python joins chained exceptions. C++ exceptions carry no stack
// trace, so none is shown. An exception not derived from std::exception reads as
// "unknown failure".
std::string failure_trace(const std::exception_ptr& failure);

}  // namespace trelbo::utils
