/*
 * Exercises the device login flow end to end against an in-process HTTP server: asking for a code,
 * polling for the token, saving the key, and opening the approval page in a browser. Poll tests
 * feed scripted answers to the server and hand the poll a fake timer, then compare the result or
 * error with the recorded pauses, requests and callback calls. The file and browser tests work
 * through process-wide environment variables, so their fixtures point HOME, PATH and DISPLAY at a
 * temporary directory or test value before the body runs and put saved values back afterwards.
 */
#include "services/device_login.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "support/platform_server.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using support::PlatformServer;

// Monotonic time that only moves when the poll sleeps, so no test waits for real.
class SteppingTimer : public PollTimer {
 public:
  double now() override { return now_; }
  // Recording the pause and advancing the clock together lets a test check both the exact waits
  // and the deadline arithmetic that depends on them.
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    now_ += seconds;
  }
  std::vector<double> sleeps;

 private:
  // The start is far from zero, so a poll that compared now() with the lifetime alone would time
  // out at once: 5000 is already past 900.
  double now_ = 5000.0;
};

struct Answer {
  int status;
  std::string body;  // sent as it is, so a test can send something that is not JSON
};

// The token endpoint answering a script of answers in turn (the last one repeats).
void script_token_answers(PlatformServer& platform, std::vector<Answer> answers) {
  // The handler outlives this function, so the script and its lock are shared pointers captured by
  // value. They also let the non-mutable lambda change the deque it points to.
  auto script = std::make_shared<std::deque<Answer>>(answers.begin(), answers.end());
  auto lock = std::make_shared<std::mutex>();
  platform.on("POST", "/api/auth/device/token", [script, lock](const auto&, httplib::Response& response) {
    // The server runs handlers on its own threads, so reading and popping the script happen under
    // one lock.
    std::lock_guard<std::mutex> guard(*lock);
    // The script must hold at least one answer, because front() on an empty deque is undefined.
    Answer answer = script->front();
    // Popping stops at one entry. A script of just pending() therefore answers every request the
    // same way, which the deadline case needs for its three requests.
    if (script->size() > 1) script->pop_front();
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
  });
}

// Pending arrives with status 400, so the poll has to read the body of an error response before it
// can tell waiting from failure.
Answer pending() { return {400, R"({"error": "authorization_pending"})"}; }
Answer json_answer(int status, const Json& body) { return {status, core::dumps_default(body)}; }

// The server's reply carries page addresses on a foreign host, and the flow must ignore them: the
// expected ones are the platform URL plus a fixed path. The reply has no interval or lifetime
// either, so 5 and 900 are the defaults.
TEST(DeviceFlowStart, BuildsThePagesLocallyAndSendsTheClientName) {
  PlatformServer platform;
  platform.reply("POST", "/api/auth/device/init", 200,
                 {{"device_code", "dev-secret"},
                  {"user_code", "WDJB-MJHT"},
                  {"verification_uri", "https://evil.example/phish"},
                  {"verification_uri_complete", "https://evil.example/phish?code=x"}});
  // Trailing slashes on the base URL must be dropped, however many there are, or the pages and the
  // request path would contain a double slash.
  for (const std::string& suffix : {"", "/", "///"}) {
    // Clearing here ties last_request() below to this pass and not to an earlier suffix.
    platform.clear_requests();
    DeviceFlow flow = start_device_flow(platform.url() + suffix, "trelbo-cli/1.2.3");
    EXPECT_EQ(flow.device_code, "dev-secret");
    EXPECT_EQ(flow.user_code, "WDJB-MJHT");
    EXPECT_EQ(flow.interval, 5);
    EXPECT_EQ(flow.expires_in, 900);
    EXPECT_EQ(flow.verification_uri, platform.url() + "/auth/device");
    EXPECT_EQ(flow.verification_uri_complete, platform.url() + "/auth/device?code=WDJB-MJHT");
    auto request = platform.last_request();
    EXPECT_EQ(request.path, "/api/auth/device/init");
    EXPECT_EQ(request.json(), Json({{"client_name", "trelbo-cli/1.2.3"}}));
    EXPECT_FALSE(request.header("x-api-key").has_value());
  }
}

TEST(DeviceFlowStart, ReadsTheAnswer) {
  struct Case {
    std::string name;
    Json answer;
    long long interval;
    long long expires_in;
    std::string complete_suffix;  // after "?code="
  };
  const Json codes = {{"device_code", "d"}, {"user_code", "ABCD-1234"}};
  // Starts from a copy of the valid codes and lets the extra keys win, so a case can replace
  // user_code or just add an interval.
  auto with = [&codes](Json extra) {
    Json answer = codes;
    answer.update(extra);
    return answer;
  };
  // Numbers may come as text or fractions: "10" gives 10 and 7.9 truncates to 7. The code is
  // percent-encoded as UTF-8 with the slash left alone, so é becomes %C3%A9. Encoding & and = as
  // %26 and %3D keeps a code from adding a second query parameter.
  for (const auto& c : std::vector<Case>{
           {"text interval", with({{"interval", "10"}, {"expires_in", 600}}), 10, 600, "ABCD-1234"},
           {"fractions truncate", with({{"interval", 7.9}, {"expires_in", "120"}}), 7, 120, "ABCD-1234"},
           {"blank", with({{"user_code", "AB CD"}}), 5, 900, "AB%20CD"},
           {"slash stays", with({{"user_code", "AB/CD"}}), 5, 900, "AB/CD"},
           {"non-ASCII", with({{"user_code", "\xc3\xa9&x=1"}}), 5, 900, "%C3%A9%26x%3D1"},
       }) {
    PlatformServer platform;
    platform.reply("POST", "/api/auth/device/init", 200, c.answer);
    DeviceFlow flow = start_device_flow(platform.url(), "client");
    EXPECT_EQ(flow.interval, c.interval) << c.name;
    EXPECT_EQ(flow.expires_in, c.expires_in) << c.name;
    EXPECT_EQ(flow.verification_uri_complete, platform.url() + "/auth/device?code=" + c.complete_suffix)
        << c.name;
  }
}

TEST(DeviceFlowStart, RefusesUnusableAnswers) {
  const std::string incomplete =
      "Server returned an incomplete device-flow response. Try again later, or check the trelbo status page.";
  // An empty, null or absent code, a body that is not an object, and an interval that is not a
  // number must all end in the same message.
  for (const Json& answer : std::vector<Json>{
           {{"device_code", "d"}, {"user_code", ""}},
           {{"device_code", nullptr}, {"user_code", "U"}},
           {{"user_code", "U"}},
           Json::array({"d", "U"}),
           {{"device_code", "d"}, {"user_code", "U"}, {"interval", "soon"}},
       }) {
    PlatformServer platform;
    platform.reply("POST", "/api/auth/device/init", 200, answer);
    try {
      start_device_flow(platform.url(), "client");
      ADD_FAILURE() << "no error for " << answer.dump();
    } catch (const DeviceFlowNetworkError&) {
      // The network error is a kind of DeviceAuthError, so it has to be caught first. A server
      // that answered badly must not be reported as a connection problem.
      ADD_FAILURE() << "network error for " << answer.dump();
    } catch (const DeviceAuthError& error) {
      EXPECT_EQ(std::string(error.what()), incomplete) << answer.dump();
      EXPECT_FALSE(error.hint().has_value());
    }
  }
}

TEST(DeviceFlowStart, NetworkFailuresKeepTheClientText) {
  PlatformServer platform;
  platform.reply("POST", "/api/auth/device/init", 503, {{"error", "maintenance"}});
  try {
    start_device_flow(platform.url(), "client");
    ADD_FAILURE() << "no error";
  } catch (const DeviceFlowNetworkError& error) {
    // An HTTP error status at the start counts as a network failure. It names the step but carries
    // no hint, unlike a network failure during polling.
    EXPECT_NE(std::string(error.what()).find("starting device flow"), std::string::npos) << error.what();
    EXPECT_FALSE(error.hint().has_value());
    // The client's failure stays attached as the cause.
    EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error);
  }

  // With the server stopped, the same address refuses connections, and that must give the same
  // error type as the 503 above.
  std::string gone = platform.url();
  platform.stop();
  EXPECT_THROW(start_device_flow(gone, "client"), DeviceFlowNetworkError);
}

TEST(DeviceFlowUrls, OnlyPermittedUrlsAreAsked) {
  // These fail for different reasons: plain http to a remote host, a scheme other than http even
  // on loopback, credentials inside an https address, and text that is no URL.
  for (const std::string& url : {"http://platform.example", "ftp://127.0.0.1", "https://user:pw@platform.example",
                                 "not a url"}) {
    try {
      start_device_flow(url, "client");
      ADD_FAILURE() << url;
    } catch (const DeviceFlowNetworkError&) {
      // Refusal has to come before any traffic. A network error here would mean the address got
      // past the check and failed only on connecting.
      ADD_FAILURE() << "a request was attempted for " << url;
    } catch (const DeviceAuthError& error) {
      EXPECT_NE(std::string(error.what()).find("must be https://"), std::string::npos) << error.what();
    }
    EXPECT_THROW(poll_for_token(url, "d", 1, 10), DeviceAuthError) << url;
  }
}

// What a poll ends with, for one script of token answers.
struct PollCase {
  std::string name;
  std::vector<Answer> answers;
  double interval;
  double expires_in;
  std::string api_key;      // a token is expected when set
  // Stays empty when the answer has a key but no address, as in the "k2" case.
  std::string user_email;
  std::string error_kind;   // "expired", "denied", "network", "auth"
  std::string message;      // the error's text, or a part of it for "network"
  // For an error case, an empty optional means the error must carry no hint; success cases never
  // look at it.
  std::optional<std::string> hint;
  // The exact pauses in order, in seconds as the timer receives them, so a raised or slowed
  // interval shows here and not in the interval field.
  std::vector<double> sleeps;
  std::size_t requests;
  int on_pending;  // calls of the pending callback
};

// Tests the specific types first and falls back to "auth" for the plain base error. Casting
// pointers gives null on a mismatch where casting references would throw.
std::string kind_of(const DeviceAuthError& error) {
  if (dynamic_cast<const DeviceFlowExpiredError*>(&error)) return "expired";
  if (dynamic_cast<const DeviceFlowDeniedError*>(&error)) return "denied";
  if (dynamic_cast<const DeviceFlowNetworkError*>(&error)) return "network";
  return "auth";
}

TEST(DeviceFlowPoll, Outcomes) {
  const Answer approved = json_answer(200, {{"api_key", "tb_user_key"}, {"user_email", "ada@example.com"}});
  const std::string reconnect = "Run `trelbo auth login` again once your connection is back.";
  const std::string timed_out = "Timed out waiting for approval. Run `trelbo auth login` again.";
  // With slow_down the interval goes from 5 to 10 and stays there, so the later pending also waits
  // 10; slow_down itself does not call the callback. With interval 5 and lifetime 12, requests go
  // out at 0, 5 and 10. The third pause is not shortened, the clock reaches 15, and the poll times
  // out without a fourth request. A lifetime of 0 shows that the deadline is checked before the
  // first request.
  for (const auto& c : std::vector<PollCase>{
           {"approved at once", {approved}, 5, 900, "tb_user_key", "ada@example.com", "", "", {}, {}, 1, 0},
           {"pending keeps polling", {pending(), pending(), approved}, 5, 900, "tb_user_key", "ada@example.com",
            "", "", {}, {5, 5}, 3, 2},
           {"slow_down adds five seconds for good", {json_answer(400, {{"error", "slow_down"}}), pending(), approved},
            5, 900, "tb_user_key", "ada@example.com", "", "", {}, {10, 10}, 3, 1},
           {"an interval under a second is raised", {pending(), approved}, 0, 900, "tb_user_key",
            "ada@example.com", "", "", {}, {1}, 2, 1},
           {"key and error together is a success", {json_answer(200, {{"api_key", "k2"}, {"error", "x"}})}, 5, 900,
            "k2", "", "", "", {}, {}, 1, 0},
           {"expired", {pending(), json_answer(400, {{"error", "expired_token"}})}, 5, 900, "", "", "expired",
            "The device code expired or was never approved.",
            std::string("Run `trelbo auth login` again to get a new code."), {5}, 2, 1},
           {"denied", {json_answer(403, {{"error", "access_denied"}})}, 5, 900, "", "", "denied",
            "The authorization request was denied.", std::nullopt, {}, 1, 0},
           {"empty key without error", {json_answer(200, {{"api_key", ""}})}, 5, 900, "", "", "auth",
            "Unexpected response from server: {\"api_key\": \"\"}", std::nullopt, {}, 1, 0},
           {"not an object", {{200, "[1, 2]"}}, 5, 900, "", "", "auth", "Unexpected response from server: [1, 2]",
            std::nullopt, {}, 1, 0},
           {"malformed answer", {{200, "<html>gateway</html>"}}, 5, 900, "", "", "network",
            "polling device-flow token", reconnect, {}, 1, 0},
           {"deadline ends after the last pause", {pending()}, 5, 12, "", "", "expired", timed_out, std::nullopt,
            {5, 5, 5}, 3, 3},
           {"no lifetime sends nothing", {approved}, 5, 0, "", "", "expired", timed_out, std::nullopt, {}, 0, 0},
       }) {
    // A fresh server for each case makes requests() count only this poll's traffic.
    PlatformServer platform;
    script_token_answers(platform, c.answers);
    SteppingTimer timer;
    int pending_calls = 0;
    // The options point at the local timer and callback counter, both of which outlive the poll
    // call.
    PollOptions options{.on_pending = [&pending_calls] { ++pending_calls; }, .timer = &timer};
    try {
      // The added slash checks that the poll trims the base URL as the start does; the path
      // comparison below would show a double slash.
      DeviceToken token = poll_for_token(platform.url() + "/", "dev-secret", c.interval, c.expires_in, options);
      EXPECT_EQ(token.api_key, c.api_key) << c.name;
      EXPECT_EQ(token.user_email, c.user_email) << c.name;
      // Reached only when a token came back, so a case that names an error kind fails here.
      EXPECT_TRUE(c.error_kind.empty()) << c.name << ": expected an error";
    } catch (const DeviceAuthError& error) {
      EXPECT_EQ(kind_of(error), c.error_kind) << c.name << ": " << error.what();
      if (c.error_kind == "network") {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
      } else {
        EXPECT_EQ(std::string(error.what()), c.message) << c.name;
      }
      EXPECT_EQ(error.hint(), c.hint) << c.name;
    }
    // These checks sit after the try block so that they cover successes and errors alike.
    EXPECT_EQ(timer.sleeps, c.sleeps) << c.name;
    auto requests = platform.requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& request : requests) {
      EXPECT_EQ(request.path, "/api/auth/device/token") << c.name;
      EXPECT_EQ(request.json(), Json({{"device_code", "dev-secret"}})) << c.name;
      EXPECT_FALSE(request.header("x-api-key").has_value()) << c.name;
    }
    EXPECT_EQ(pending_calls, c.on_pending) << c.name;
  }
}

TEST(DeviceFlowPoll, AServerThatNeverAnswersIsANetworkFailure) {
  // Set before the poll starts so that the client gives up quickly; the handler below waits far
  // longer than this.
  core::setenv_value("TRELBO_HTTP_TIMEOUT", "0.3");
  PlatformServer platform;
  platform.on("POST", "/api/auth/device/token", [&platform](const auto&, httplib::Response& response) {
    platform.wait_unless_stopping(std::chrono::minutes(5));
    response.status = 200;
  });
  SteppingTimer timer;
  try {
    poll_for_token(platform.url(), "d", 5, 900, {.timer = &timer});
    ADD_FAILURE() << "no error";
  } catch (const DeviceFlowNetworkError& error) {
    EXPECT_EQ(error.hint(), std::optional<std::string>("Run `trelbo auth login` again once your connection is back."));
  }
  // No pause means the timeout ended the poll at once and was not treated like a pending answer to
  // retry.
  EXPECT_TRUE(timer.sleeps.empty());
  // The environment belongs to the whole process, so leaving this set would shorten the timeout
  // for later tests.
  core::unsetenv_value("TRELBO_HTTP_TIMEOUT");
}

TEST(DeviceFlowErrors, KindsAndHints) {
  DeviceFlowExpiredError expired("gone");
  EXPECT_EQ(std::string(expired.what()), "gone");
  EXPECT_FALSE(expired.hint().has_value());
  DeviceFlowDeniedError denied("no", "try again");
  EXPECT_EQ(denied.hint(), std::optional<std::string>("try again"));
  // Each specific error must be catchable both as DeviceAuthError and as std::runtime_error, so
  // callers can handle the family with one catch.
  for (const std::exception_ptr& thrown :
       {std::make_exception_ptr(expired), std::make_exception_ptr(denied),
        std::make_exception_ptr(DeviceFlowNetworkError("down"))}) {
    EXPECT_THROW(std::rethrow_exception(thrown), DeviceAuthError);
    EXPECT_THROW(std::rethrow_exception(thrown), std::runtime_error);
  }
  DeviceToken token{"k"};
  EXPECT_EQ(token.user_email, "");
}

// Gives each test its own HOME, so that saving a key writes below a temporary directory and leaves
// the real configuration of whoever runs the tests alone.
class DeviceLoginFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and the removal below clears what an
    // earlier run with the same id may have left.
    base_ = fs::temp_directory_path() /
            ("trelbo-device-login-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    saved_home_ = core::getenv_opt("HOME");
    core::setenv_value("HOME", (base_ / "home").string());
  }
  void TearDown() override {
    if (saved_home_) core::setenv_value("HOME", *saved_home_);
    fs::remove_all(base_);
  }
  fs::path base_;
  std::optional<std::string> saved_home_;
};

TEST_F(DeviceLoginFiles, SaveKeepsTheOtherKeysAndLocksTheFileDown) {
  // Only the home directory exists at this point, so the first save has to create both the
  // settings directory and the file.
  fs::path config = base_ / "home" / ".trelbo" / "config.yaml";
  EXPECT_TRUE(save_api_key("tb_first"));
  // Masking with perms::all keeps just the nine read, write and execute bits. The file must come
  // out as 0600 and its directory as 0700.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(config.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(core::atomic_write(config,
                                 "api_key: tb_old\ncredential_scope: team\napi_url: https://platform.example\n"
                                 "projects:\n  /work/a: '42'\nworkspaces:\n- /work/b\n"));
  // Saving over an existing file replaces the key and turns the scope from team to user, while the
  // URL, projects and workspaces survive the rewrite. The quoted '42' must also stay text and not
  // become a number.
  save_api_key("tb_new");
  Json stored = config::load_config();
  EXPECT_EQ(stored["api_key"], "tb_new");
  EXPECT_EQ(stored["credential_scope"], "user");
  EXPECT_EQ(stored["api_url"], "https://platform.example");
  EXPECT_EQ(stored["projects"], Json({{"/work/a", "42"}}));
  EXPECT_EQ(stored["workspaces"], Json::array({"/work/b"}));
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceLoginFiles, EnvironmentValuesAreNeverWritten) {
  // Environment values that differ from the saved key make it visible if a save writes the
  // effective settings back instead of the stored ones.
  core::setenv_value("TRELBO_API_KEY", "tb_from_env");
  core::setenv_value("TRELBO_API_URL", "https://env.example");
  save_api_key("tb_saved");
  core::unsetenv_value("TRELBO_API_KEY");
  core::unsetenv_value("TRELBO_API_URL");
  // Reads the raw text, since loading through the settings code could mix in other values or hide
  // an unexpected key.
  std::string text = core::read_file(base_ / "home" / ".trelbo" / "config.yaml").value_or("");
  EXPECT_EQ(text.find("tb_from_env"), std::string::npos) << text;
  EXPECT_EQ(text.find("env.example"), std::string::npos) << text;
  // A missing file reads as empty text and would satisfy the two checks above; this one makes that
  // case fail.
  EXPECT_NE(text.find("tb_saved"), std::string::npos) << text;
}

TEST(DeviceFlowBrowser, TheAddressIsOneArgument) {
  // The space, semicolon, $( ) and backticks would each mean something to a shell, so the address
  // must travel as one untouched argument.
  const std::string hostile = "https://platform.example/auth/device?code=A;rm -rf ~ $(id) `id`";
  std::vector<std::string> argv = browser_command(hostile);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), hostile);
  // Looks at every argument but the last, so the address cannot also appear inside a command
  // string earlier in the list.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) EXPECT_EQ(argv[i].find("platform.example"), std::string::npos);
}

// A stand-in opener on PATH that writes the address it was given into a FIFO, so
// the test reads exactly what the opener received.
class BrowserOpener : public DeviceLoginFiles {
 protected:
  void SetUp() override {
    // Runs first because the paths below are built on base_.
    DeviceLoginFiles::SetUp();
    fs::path bin = base_ / "bin";
    fs::create_directories(bin);
    fifo_ = base_ / "opened";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // The script prints its argument count, a bar and the first argument. A count of 1 proves that
    // the address was not split on the way.
    ASSERT_TRUE(core::atomic_write(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" +
                                                          fifo_.string() + "'\n"));
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    saved_path_ = core::getenv_opt("PATH");
    saved_display_ = core::getenv_opt("DISPLAY");
    // Putting the directory in front makes this xdg-open win over an installed one.
    core::setenv_value("PATH", bin.string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    // Opening is refused without a display, so a value must be present even on a headless machine.
    core::setenv_value("DISPLAY", ":99");
    // Read and write, so opening does not wait for the opener and reads wait for it.
    fd_ = ::open(fifo_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, possibly before the FIFO was opened, and fd_
    // is then still -1.
    if (fd_ >= 0) ::close(fd_);
    if (saved_path_) core::setenv_value("PATH", *saved_path_);
    if (saved_display_) core::setenv_value("DISPLAY", *saved_display_);
    else core::unsetenv_value("DISPLAY");
    DeviceLoginFiles::TearDown();
  }
  // Waits up to a minute, because the opener is a separate process that may write after the
  // launching call has returned. A timeout or failed read gives a marker that cannot match the
  // count-and-address form, so the test fails with readable text instead of hanging.
  std::string read_opened() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) return "<nothing opened>";
    char buffer[4096];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "<nothing opened>";
  }
  fs::path fifo_;
  int fd_ = -1;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_display_;
};

TEST_F(BrowserOpener, OpensWebAddressesAsOneArgument) {
  const std::string uri = "https://platform.example/auth/device?code=AB;CD$(id)";
  ASSERT_TRUE(open_verification_browser(uri));
  EXPECT_EQ(read_opened(), "1|" + uri + "\n");
}

TEST_F(BrowserOpener, RefusesEverythingElse) {
  for (const std::string& uri : {"file:///etc/passwd", "javascript:alert(1)", "ftp://platform.example/x",
                                 "-e https://x", ""}) {
    EXPECT_FALSE(open_verification_browser(uri)) << uri;
  }
  // The address is now acceptable and only the display is gone, which isolates that second
  // condition. TearDown restores the variable.
  core::unsetenv_value("DISPLAY");
  EXPECT_FALSE(open_verification_browser("https://platform.example/auth/device"));
}

}  // namespace
}  // namespace trelbo::services
