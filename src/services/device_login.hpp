#pragma once
// Device login: the OAuth 2.0 device authorization grant (RFC 8628) against the
// platform, and storing the user-scoped API key it mints.
//
//   auto flow = start_device_flow(api_url, "trelbo-cli/" + version);
//   open_verification_browser(flow.verification_uri_complete);
//   auto token = poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
//   save_api_key(token.api_key);
//
// Nothing here prints or logs, and neither code of a flow nor the key ever goes into
// a log or an error text. Requests go only to a permitted API URL (https, or plain
// http to this machine), since the answer is a credential.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::services {

// --- Errors --------------------------------------------------------------------------

// Every failure of the device flow. The text is the whole message shown to the user;
// `hint`, when set, is a follow-up instruction shown on its own line below it.
class DeviceAuthError : public std::runtime_error {
 public:
  explicit DeviceAuthError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : std::runtime_error(message), hint_(std::move(hint)) {}
  const std::optional<std::string>& hint() const { return hint_; }

 private:
  std::optional<std::string> hint_;
};

// The code expired, or the local deadline passed while approval was still pending.
struct DeviceFlowExpiredError : DeviceAuthError {
  using DeviceAuthError::DeviceAuthError;
};
// The user refused the request on the approval page.
struct DeviceFlowDeniedError : DeviceAuthError {
  using DeviceAuthError::DeviceAuthError;
};
// The platform could not be reached while starting or polling; the message is the
// API client's failure text.
struct DeviceFlowNetworkError : DeviceAuthError {
  using DeviceAuthError::DeviceAuthError;
};

// --- Records -------------------------------------------------------------------------

// A started flow. Only device_code is exchanged for the key; user_code is what the
// user confirms on the approval page.
struct DeviceFlow {
  const std::string device_code;
  const std::string user_code;
  const long long interval;    // seconds between polls
  const long long expires_in;  // lifetime of the device code, in seconds
  const std::string verification_uri;           // the approval page
  const std::string verification_uri_complete;  // the same page with the user code
};

struct DeviceToken {
  const std::string api_key;
  const std::string user_email = "";
};

// --- Constants -----------------------------------------------------------------------

inline constexpr std::string_view DEVICE_INIT_PATH = "/api/auth/device/init";
inline constexpr std::string_view DEVICE_TOKEN_PATH = "/api/auth/device/token";
inline constexpr std::string_view DEVICE_PAGE_PATH = "/auth/device";
inline constexpr long long DEFAULT_POLL_INTERVAL = 5;
inline constexpr long long DEFAULT_CODE_LIFETIME = 900;
// RFC 8628 section 3.5: a slow_down answer lengthens every later pause by 5 seconds.
inline constexpr double SLOW_DOWN_STEP = 5.0;
// The shortest pause between polls, whatever the platform asks for.
inline constexpr double MIN_POLL_INTERVAL = 1.0;

// --- Operations ----------------------------------------------------------------------

// Starts a flow: POSTs {client_name} to the base URL (trailing "/" removed) followed
// by DEVICE_INIT_PATH. Both page addresses are built locally from the base URL, never
// taken from the answer. Throws DeviceFlowNetworkError when the platform cannot be
// reached and DeviceAuthError for an answer without both codes (or with an unusable
// interval or lifetime) and for an API URL that is not permitted.
DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name);

// The monotonic time a poll waits on; tests pass one that advances when it sleeps.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  // Seconds on a clock that wall-clock changes do not move.
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};
// steady_clock and a real sleep.
PollTimer& system_poll_timer();

struct PollOptions {
  // Called once for every pending answer, before the pause.
  std::function<void()> on_pending = {};
  PollTimer* timer = nullptr;  // system_poll_timer() when null
};

// Polls DEVICE_TOKEN_PATH with {device_code} until the platform hands out a key, the
// user denies, the code expires, or `expires_in` seconds have passed on the monotonic
// clock. The first request goes out at once; "authorization_pending" waits `interval`
// seconds (at least MIN_POLL_INTERVAL) and polls again; "slow_down" adds
// SLOW_DOWN_STEP to the interval and polls again. An answer carrying a non-empty
// api_key is a success even when it also names an error.
DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code, double interval,
                           double expires_in, const PollOptions& options = {});

// Asks the system's web browser to open `uri`; true when the request was handed
// over, which does not prove a browser came up. Only http and https addresses are
// opened, by starting the opener with an argument vector (never through a shell);
// false for any other address, without a display, or when no opener can start.
bool open_verification_browser(const std::string& uri);
// The opener's argument vector for this system ("xdg-open" <uri> on Linux).
std::vector<std::string> browser_command(const std::string& uri);

// Stores the key as `api_key`, with `credential_scope` "user", in the user
// configuration (merged under its lock with every other key there, written 0600 by
// temporary file and rename) and answers whether the file changed (the same key
// again writes nothing). Settings failures pass through unchanged.
bool save_api_key(const std::string& api_key);

}  // namespace trelbo::services
