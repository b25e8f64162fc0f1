#include "services/device_login.hpp"

#include "config/settings.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "protocol/http_client.hpp"
#include "protocol/http_transport.hpp"
#include "services/session_setting.hpp"

#include <charconv>
#include <cmath>
#include <thread>

namespace trelbo::services {

namespace {

using core::Json;

constexpr const char* kIncompleteAnswer =
    "Server returned an incomplete device-flow response. Try again later, or check the trelbo status page.";
constexpr const char* kStartContext = " starting device flow";
constexpr const char* kPollContext = " polling device-flow token";
constexpr const char* kConnectionHint = "Run `trelbo auth login` again once your connection is back.";
constexpr const char* kPlatformFailedHint =
    "The platform could not answer; run `trelbo auth login` again later, or check the trelbo status page.";
// An unexpected answer is quoted in the error; a long one is cut, so a platform
// page cannot flood the terminal.
constexpr std::size_t kQuotedAnswerLimit = 500;

std::string base_url(const std::string& api_url) {
  std::string base = core::py_rstrip_chars(api_url, "/");
  // The answer is a credential: it must not come over a line others can read or
  // from a host the address only pretends to be.
  if (!is_permitted_api_url(base)) {
    throw DeviceAuthError("Refusing to sign in through " + core::strip_url_credentials(base) +
                              ": the API URL must be https:// (plain http only to this machine).",
                          "Set TRELBO_API_URL or `api_url` in ~/.trelbo/config.yaml to an https address.");
  }
  return base;
}

// A whole number of seconds as the platform may write it: an integer, a number with
// a fraction (truncated toward zero) or a text holding an integer.
std::optional<long long> whole_seconds(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(number));
  }
  if (value.is_string()) {
    std::string text = core::py_strip(value.get<std::string>());
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    long long parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
  }
  return std::nullopt;
}

long long seconds_field(const Json& answer, const char* key, long long fallback) {
  if (!answer.contains(key)) return fallback;
  auto seconds = whole_seconds(answer[key]);
  if (!seconds) throw DeviceAuthError(kIncompleteAnswer);
  return *seconds;
}

std::string code_field(const Json& answer, const char* key) {
  if (!answer.contains(key)) return {};
  const Json& value = answer[key];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return core::py_str(value);
}

// RFC 3986 encoding of the user code; "/" stays as it is.
std::string encode_user_code(std::string_view code) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t slash = code.find('/', start);
    out += protocol::percent_encode(code.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

Json post(const std::string& url, const Json& body, const protocol::PostOptions& options,
          std::optional<std::string> hint) {
  try {
    return protocol::post_json_unauthenticated(url, body, options);
  } catch (const protocol::ZivuvEzoError& failure) {
    // An error page from the platform is no lost connection: it says the platform failed.
    if (failure.status() >= 500) {
      if (hint) hint = kPlatformFailedHint;
      std::throw_with_nested(DeviceFlowNetworkError(
          "trelbo failed (HTTP " + std::to_string(failure.status()) + ")" + options.error_context + ".",
          std::move(hint)));
    }
    std::throw_with_nested(DeviceFlowNetworkError(failure.what(), std::move(hint)));
  } catch (const std::runtime_error& failure) {
    std::throw_with_nested(DeviceFlowNetworkError(failure.what(), std::move(hint)));
  }
}

std::string quoted_answer(const Json& answer) {
  std::string text = core::dumps_default(answer);
  if (text.size() > kQuotedAnswerLimit) text = text.substr(0, kQuotedAnswerLimit) + "...";
  return text;
}

class SystemPollTimer : public PollTimer {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

bool has_display() {
#if defined(__linux__) || defined(__FreeBSD__)
  return !core::getenv_or("DISPLAY").empty() || !core::getenv_or("WAYLAND_DISPLAY").empty();
#else
  return true;
#endif
}

}  // namespace

DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name) {
  const std::string base = base_url(api_url);
  Json answer = post(base + std::string(DEVICE_INIT_PATH), Json{{"client_name", client_name}},
                     {.error_context = kStartContext}, std::nullopt);
  if (!answer.is_object()) throw DeviceAuthError(kIncompleteAnswer);
  std::string device_code = code_field(answer, "device_code");
  std::string user_code = code_field(answer, "user_code");
  long long interval = seconds_field(answer, "interval", DEFAULT_POLL_INTERVAL);
  long long expires_in = seconds_field(answer, "expires_in", DEFAULT_CODE_LIFETIME);
  if (device_code.empty() || user_code.empty()) throw DeviceAuthError(kIncompleteAnswer);
  std::string page = base + std::string(DEVICE_PAGE_PATH);
  std::string complete = page + "?code=" + encode_user_code(user_code);
  return DeviceFlow{std::move(device_code), std::move(user_code), interval, expires_in,
                    std::move(page), std::move(complete)};
}

PollTimer& system_poll_timer() {
  static SystemPollTimer timer;
  return timer;
}

DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code, double interval,
                           double expires_in, const PollOptions& options) {
  const std::string url = base_url(api_url) + std::string(DEVICE_TOKEN_PATH);
  PollTimer& timer = options.timer ? *options.timer : system_poll_timer();
  // A zero, negative or missing interval would poll in a busy loop.
  double pause = std::isfinite(interval) ? std::max(interval, MIN_POLL_INTERVAL) : DEFAULT_POLL_INTERVAL;
  const double deadline = timer.now() + expires_in;
  const Json body{{"device_code", device_code}};
  while (timer.now() < deadline) {
    const Json decoded =
        post(url, body, {.error_context = kPollContext, .raise_on_error = false}, kConnectionHint);
    // Anything but an object counts as an object without keys.
    static const Json no_keys = Json::object();
    const Json& answer = decoded.is_object() ? decoded : no_keys;
    std::string api_key = core::get_string(answer, "api_key");
    if (!api_key.empty()) return DeviceToken{api_key, core::get_string(answer, "user_email")};
    std::string error = core::get_string(answer, "error");
    if (error == "authorization_pending") {
      if (options.on_pending) options.on_pending();
    } else if (error == "slow_down") {
      pause += SLOW_DOWN_STEP;
    } else if (error == "expired_token") {
      throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                   "Run `trelbo auth login` again to get a new code.");
    } else if (error == "access_denied") {
      throw DeviceFlowDeniedError("The authorization request was denied.");
    } else {
      throw DeviceAuthError("Unexpected response from server: " + quoted_answer(decoded));
    }
    timer.sleep(pause);
  }
  throw DeviceFlowExpiredError("Timed out waiting for approval. Run `trelbo auth login` again.");
}

std::vector<std::string> browser_command(const std::string& uri) {
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", uri};
#elif defined(__APPLE__)
  return {"open", uri};
#else
  return {"xdg-open", uri};
#endif
}

bool open_verification_browser(const std::string& uri) {
  // Anything but a web address could make the opener run a program or open a file.
  std::string lower = core::py_lower(uri.substr(0, 8));
  if (!core::starts_with(lower, "https://") && !core::starts_with(lower, "http://")) return false;
  if (!protocol::parse_url(uri)) return false;
  if (!has_display()) return false;
  try {
    return core::spawn_detached(browser_command(uri));
  } catch (const std::exception&) {
    return false;
  }
}

bool save_api_key(const std::string& api_key) {
  // Only the two keys are handed over: the settings component merges them under the
  // file's lock with whatever the file holds at that moment.
  return config::save_config(Json{{"api_key", api_key}, {"credential_scope", "user"}});
}

}  // namespace trelbo::services
