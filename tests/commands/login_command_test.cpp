/*
 * Runs the built program's auth login as a child process against a test platform server and checks
 * its exit status, its exact output, the requests it sent and the configuration file it left. The
 * fixture gives each test a temporary home and canned answers for starting the flow and verifying
 * a key; the test adds the answer to the token poll, which decides how the flow ends. Answers must
 * be in place before the program starts, because it talks to the server as it runs. Failure tests
 * also check that no key was stored or that the old file is unchanged.
 */
#include "commands/login_command.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/yaml.hpp"
#include "support/build_paths.hpp"
#include "support/platform_server.hpp"
#include "support/test_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using trelbo::core::Json;
using trelbo::core::RunOptions;
using trelbo::core::RunResult;
using trelbo::support::PlatformServer;

// Tests search the output for this exact text to prove that the key is stored and sent but not
// printed.
constexpr const char* kKey = "tb_user_0123456789abcdef";

// The real program against the test platform, with a temporary home.
class AuthLoginTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate directories.
  // A directory left by an earlier process with the same id is removed first, since a leftover
  // configuration would change what login does. No token answer is set here: each test chooses its
  // own.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("trelbo-auth-login-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    // An interval of one second keeps tests that poll more than once short, while the code's
    // lifetime of 600 seconds is well past the two-minute limit on a run.
    platform_.reply("POST", "/api/auth/device/init", 200,
                    {{"device_code", "dev-0001"}, {"user_code", "WDJB-MJHT"}, {"interval", 1}, {"expires_in", 600}});
    platform_.reply("GET", "/api/agent/auth/verify", 200, {{"email", "ada@example.com"}});
  }
  void TearDown() override { trelbo::support::remove_test_tree(base_); }

  // The entries set to nullopt are variables the child must not have, so that a key or a display
  // in the developer's own environment cannot change the outcome.
  RunOptions options(const std::string& input = "") const {
    RunOptions run;
    run.cwd = base_;
    run.env["HOME"] = (base_ / "home").string();
    // The slash is added on purpose. Expected texts are built from the URL without it, so a
    // program that kept it would print //auth/device and fail the comparison.
    run.env["TRELBO_API_URL"] = platform_.url() + "/";
    run.env["TRELBO_API_KEY"] = std::nullopt;
    run.env["DISPLAY"] = std::nullopt;
    run.env["WAYLAND_DISPLAY"] = std::nullopt;
    run.env["NO_COLOR"] = "1";
    run.input = input;
    // Turns a login that never stops polling into a failed test instead of a hung one.
    run.timeout = std::chrono::minutes(2);
    return run;
  }

  RunResult login(const std::vector<std::string>& flags, const RunOptions& run) {
    std::vector<std::string> argv = {TRELBO_BINARY, "auth", "login"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return trelbo::core::run(argv, run);
  }
  RunResult login(const std::vector<std::string>& flags) { return login(flags, options()); }

  // Sets what every poll gets from now on, so it has to be called before login. The status is 200
  // whatever the answer holds; refusals are set with reply directly.
  void approve_with(const Json& answer) { platform_.reply("POST", "/api/auth/device/token", 200, answer); }

  fs::path config_path() const { return base_ / "home" / ".trelbo" / "config.yaml"; }
  // An unreadable file yields a marker instead of an empty optional, so a failed comparison shows
  // what was wrong.
  std::string config_text() const { return trelbo::core::read_file(config_path()).value_or("<missing>"); }
  Json config() const { return trelbo::core::yaml_load(config_text()); }

  // Bodies of the token polls in the order they arrived; the size tells how often the program
  // polled.
  std::vector<std::string> token_requests() const {
    std::vector<std::string> bodies;
    for (const auto& request : platform_.requests()) {
      if (request.path == "/api/auth/device/token") bodies.push_back(request.body);
    }
    return bodies;
  }

  fs::path base_;
  // GoogleTest builds a new fixture object for each test, so request counts start at zero and
  // answers do not carry over.
  PlatformServer platform_;
};

// All of standard output up to the wait for approval. The code must match the user_code that SetUp
// has the server send. The text ends in a newline, so what follows can be appended as it is.
std::string code_lines(const std::string& url) {
  return "\n  If the browser doesn't open, visit " + url +
         "/auth/device and enter the code:\n\n    WDJB-MJHT\n\n  Waiting for approval...\n";
}

TEST_F(AuthLoginTest, SignsInStoresTheKeyAndVerifiesIt) {
  approve_with({{"api_key", kKey}, {"user_email", "ada@example.com"}});
  RunResult result = login({"--no-browser"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  // Compared whole, so an extra line or a changed blank line fails. The address comes from the
  // token answer's user_email.
  EXPECT_EQ(result.out, code_lines(platform_.url()) + "  \u2713 Authenticated as ada@example.com\n"
                            "  \u2713 API key saved to " + config_path().string() + "\n"
                            "  \u2713 Authentication verified.\n\n"
                            "  Run `trelbo setup` to connect a project.\n");
  EXPECT_EQ(result.out.find(kKey), std::string::npos);

  EXPECT_EQ(config()["api_key"], kKey);
  EXPECT_EQ(config()["credential_scope"], "user");
  // The mask keeps only the permission bits. The file must be readable and writable by its owner
  // alone, 0600, and its directory open to the owner alone, 0700.
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(config_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The trailing slash of the API URL is dropped everywhere, and the new key is what
  // the check sends.
  std::vector<std::string> paths;
  for (const auto& request : platform_.requests()) paths.push_back(request.method + " " + request.path);
  // The full list fixes both order and number: approval came on the first poll, so there is one
  // token request, and the check follows it.
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /api/auth/device/init", "POST /api/auth/device/token",
                                             "GET /api/agent/auth/verify"}));
  // The last request is the check, as the list above shows, so this header is the one sent with
  // the freshly issued key.
  EXPECT_EQ(platform_.last_request().header("x-api-key"), kKey);
  EXPECT_EQ(trelbo::core::loads(platform_.requests().front().body)["client_name"],
            std::string("trelbo-cli/") + TRELBO_VERSION);
}

TEST_F(AuthLoginTest, WaitsThroughPendingAnswersAndKeepsOtherSettings) {
  // The file holds settings but no key, so login does not ask about replacing one. The quoted '42'
  // is there to show that a string which looks like a number stays a string when the file is
  // rewritten.
  ASSERT_TRUE(trelbo::core::atomic_write(config_path(), "projects:\n  /work/app: '42'\nworkspaces:\n- /work\n"));
  // The handler runs on a server thread, hence the atomic. It is shared because the handler is
  // copied into the server and all copies must count together.
  auto polls = std::make_shared<std::atomic<int>>(0);
  platform_.on("POST", "/api/auth/device/token", [polls](const auto&, httplib::Response& response) {
    // The first poll raises the count to 1 and gets the pending error; the second raises it to 2
    // and gets the key. A 400 with this error therefore means keep waiting, not failure.
    if (++*polls == 1) {
      response.status = 400;
      response.set_content(R"({"error": "authorization_pending"})", "application/json");
    } else {
      response.set_content(R"({"api_key": "tb_user_later"})", "application/json");
    }
  });
  RunResult result = login({"--no-browser"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // This token answer has no user_email, so the line ends without a name even though the verify
  // answer carries an address.
  EXPECT_NE(result.out.find("  \u2713 Authenticated.\n"), std::string::npos) << result.out;
  EXPECT_EQ(token_requests().size(), 2u);
  Json stored = config();
  EXPECT_EQ(stored["api_key"], "tb_user_later");
  EXPECT_EQ(stored["projects"], Json({{"/work/app", "42"}}));
  EXPECT_EQ(stored["workspaces"], Json::array({"/work"}));
}

TEST_F(AuthLoginTest, WithoutADisplayTheBrowserLineSaysSo) {
  approve_with({{"api_key", kKey}});
  // Without --no-browser the program tries to open one, and options() has taken both display
  // variables away.
  RunResult result = login({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Compares everything before the first check mark, which is where the lines about success begin.
  EXPECT_EQ(result.out.substr(0, result.out.find("  \u2713")),
            "  Could not open browser automatically. Visit the URL below.\n" + code_lines(platform_.url()));
}

TEST_F(AuthLoginTest, FailedFlowsStoreNothing) {
  struct Case {
    std::string name;
    int status;
    Json answer;
    std::string err;
  };
  // All rounds share one home. That works because no round may write the file, so its absence can
  // be checked after each. The last answer is a 200 with neither a key nor an error, and its
  // square brackets must be printed as they came, not taken for colour markup.
  for (const auto& c : std::vector<Case>{
           {"denied", 403, {{"error", "access_denied"}}, "\n\u2717 The authorization request was denied.\n"},
           {"expired", 400, {{"error", "expired_token"}},
            "\n\u2717 The device code expired or was never approved.\n"
            "  Run `trelbo auth login` again to get a new code.\n"},
           {"unexpected", 200, {{"status", "[red]odd[/red]"}},
            "\n\u2717 Unexpected response from server: {\"status\": \"[red]odd[/red]\"}\n"},
       }) {
    // Replaces the answer of the round before on the same route.
    platform_.reply("POST", "/api/auth/device/token", c.status, c.answer);
    RunResult result = login({"--no-browser"});
    EXPECT_EQ(result.exit_code, 1) << c.name;
    // The code was already shown when the flow failed, so standard output stops at the waiting
    // line, and the error text opens with a newline to set itself apart from it.
    EXPECT_EQ(result.out, code_lines(platform_.url())) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_FALSE(fs::exists(config_path())) << c.name;
  }
}

TEST_F(AuthLoginTest, StartFailuresShowNoBlankLineAndNoHint) {
  // The answer lacks the user_code, so there is nothing to show the user. The flow ends before any
  // code lines are printed, which is why the error here has no leading newline.
  platform_.reply("POST", "/api/auth/device/init", 200, {{"device_code", "d"}});
  RunResult incomplete = login({"--no-browser"});
  EXPECT_EQ(incomplete.exit_code, 1);
  EXPECT_EQ(incomplete.out, "");
  EXPECT_EQ(incomplete.err,
            "\u2717 Server returned an incomplete device-flow response. Try again later, or check the trelbo "
            "status page.\n");

  RunOptions cleartext = options();
  cleartext.env["TRELBO_API_URL"] = "http://platform.example";
  RunResult refused = login({"--no-browser"}, cleartext);
  EXPECT_EQ(refused.exit_code, 1);
  // rfind with position 0 can match only at the very start, so this tests how the message begins
  // and leaves the rest of it free.
  EXPECT_EQ(refused.err.rfind("\u2717 Refusing to sign in through http://platform.example", 0), 0u) << refused.err;
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(AuthLoginTest, AConfigurationThatCannotTakeTheKeyIsFoundBeforeTheFlow) {
  // The flow would succeed if it were started, so the request count of zero below shows that the
  // file was examined first.
  approve_with({{"api_key", kKey}});
  // The open bracket begins a YAML list that is never closed, so the file cannot be parsed and a
  // key cannot be merged into it.
  ASSERT_TRUE(trelbo::core::atomic_write(config_path(), "api_url: [unclosed\n"));
  RunResult result = login({"--no-browser"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Mend or move " + config_path().string() + ", then run `trelbo auth login` again"),
            std::string::npos)
      << result.err;
  // Nothing was asked of the platform, and the file is as it was.
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_EQ(result.out.find("Authenticated"), std::string::npos);
  EXPECT_EQ(config_text(), "api_url: [unclosed\n");
}

TEST_F(AuthLoginTest, AnErrorPageFromThePlatformSaysThePlatformFailed) {
  struct Case {
    std::string path;
    std::string err_start;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/auth/device/token", "\n\u2717 trelbo failed (HTTP 500) polling device-flow token.\n"},
           {"/api/auth/device/init", "\u2717 trelbo failed (HTTP 500) starting device flow.\n"},
       }) {
    // A new server for each round, so the 500 set on the token route in the first round is gone in
    // the second.
    PlatformServer platform;
    platform.reply("POST", "/api/auth/device/init", 200,
                   {{"device_code", "dev-0001"}, {"user_code", "WDJB-MJHT"}, {"interval", 1}, {"expires_in", 600}});
    // Set after the init reply, and the order matters: in the second round both name the same
    // route and the later one has to win. In the first round init still succeeds, so the code is
    // shown and the expected error begins with a newline.
    platform.on("POST", c.path, [](const auto&, httplib::Response& response) {
      response.status = 500;
      response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
    });
    RunOptions run = options();
    run.env["TRELBO_API_URL"] = platform.url();
    RunResult result = login({"--no-browser"}, run);
    EXPECT_EQ(result.exit_code, 1) << c.path;
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("connection is back"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(config_path()));
  }
}

TEST_F(AuthLoginTest, AKnownKeyIsReplacedOnlyWhenAskedTo) {
  ASSERT_TRUE(trelbo::core::atomic_write(config_path(), "api_key: tb_old\n"));
  approve_with({{"api_key", kKey}});

  // The n answers the question on standard input. Declining is a normal end with status 0, and the
  // platform is not contacted.
  RunResult declined = login({"--no-browser"}, options("n\n"));
  EXPECT_EQ(declined.exit_code, 0) << declined.err;
  EXPECT_EQ(declined.out.rfind("You are already authenticated.\nRe-authenticate and replace the stored key?", 0),
            0u)
      << declined.out;
  EXPECT_NE(declined.out.find("Cancelled. No changes made.\n"), std::string::npos) << declined.out;
  // Checked before the next login, which adds requests to the same server.
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_EQ(config()["api_key"], "tb_old");

  RunResult accepted = login({"--no-browser"}, options("y\n"));
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(config()["api_key"], kKey);

  // A key from the environment is named as such: a stored key would change nothing.
  RunOptions with_env = options("n\n");
  // By now the file holds a key as well, so this also shows that the notice about the environment
  // takes the place of the one about a stored key.
  with_env.env["TRELBO_API_KEY"] = "tb_env";
  RunResult from_env = login({"--no-browser"}, with_env);
  EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
  EXPECT_EQ(from_env.out.rfind("TRELBO_API_KEY is set in this environment: trelbo uses that key, not a stored one.\n"
                               "Sign in anyway and store a key for when TRELBO_API_KEY is unset?",
                               0),
            0u)
      << from_env.out;
  EXPECT_EQ(from_env.out.find("already authenticated"), std::string::npos);

  // Puts the old key back, since the accepted login above already stored the new one and a forced
  // login that did nothing would go unnoticed.
  ASSERT_TRUE(trelbo::core::atomic_write(config_path(), "api_key: tb_old\n"));
  // The input is empty here, so nothing could answer a question: --force has to skip it.
  RunResult forced = login({"--no-browser", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out.find("already authenticated"), std::string::npos);
  EXPECT_EQ(config()["api_key"], kKey);
}

TEST_F(AuthLoginTest, AFailedCheckKeepsTheKeyAndStillSucceeds) {
  approve_with({{"api_key", kKey}});
  // Replaces the good verify answer from SetUp. The token answer stays valid, so only the check
  // after saving fails.
  platform_.reply("GET", "/api/agent/auth/verify", 401, {{"error", "invalid key"}});
  RunResult result = login({"--no-browser"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("  \u26a0 Saved the key, but verification failed: "), std::string::npos) << result.out;
  // The command named to diagnose it exists.
  EXPECT_NE(result.out.find("    The key is stored anyway. Run `trelbo setup doctor` to diagnose."), std::string::npos)
      << result.out;
  EXPECT_EQ(trelbo::core::run({TRELBO_BINARY, "setup", "doctor", "--help"}, options()).exit_code, 0);
  // The closing backtick matters. The advice to run `trelbo setup doctor` has a space after setup
  // and does not match, so this rules out only the next step that a verified login prints.
  EXPECT_EQ(result.out.find("Run `trelbo setup`"), std::string::npos);
  // Both streams are searched, because a failed check could also carry the key into an error
  // message.
  EXPECT_EQ((result.out + result.err).find(kKey), std::string::npos);
  EXPECT_EQ(config()["api_key"], kKey);
}

TEST_F(AuthLoginTest, CtrlCWhileWaitingCancelsAndStoresNothing) {
  // Tells the test that the program has reached the polling stage, so the signal arrives while it
  // waits and not during start-up.
  std::promise<void> polled;
  // A promise can be set only once and a second poll would throw, so the flag guards it. The flag
  // is held by a shared pointer because it cannot be copied, while the handler must be copyable.
  auto first = std::make_shared<std::once_flag>();
  platform_.on("POST", "/api/auth/device/token", [&polled, first](const auto&, httplib::Response& response) {
    response.status = 400;
    response.set_content(R"({"error": "authorization_pending"})", "application/json");
    std::call_once(*first, [&polled] { polled.set_value(); });
  });

  // Started by hand, to know its process id.
  fs::path out = base_ / "stdout";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to a file, which can be read after the process has ended without a pipe to drain
  // meanwhile.
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // This is the child's whole environment, as posix_spawn adds nothing to the list it is given. No
  // stored or exported key exists, so login asks nothing first.
  std::vector<std::string> env = {"HOME=" + (base_ / "home").string(), "TRELBO_API_URL=" + platform_.url(),
                                  "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  // The pointers refer into the strings of env, which must not change or go away before the spawn.
  // The list ends with a null pointer, as the call requires; argv below is built the same way.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {TRELBO_BINARY, "auth", "login", "--no-browser"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TRELBO_BINARY, &files, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&files);

  // Blocks until the first poll has been handled, and only then is SIGINT sent.
  polled.get_future().wait();
  ::kill(pid, SIGINT);
  int status = 0;
  // Waiting for the end comes before reading the output file, so the text is complete.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The program must catch the signal and exit by itself. Had the signal killed it, there would be
  // no exit status to compare with 130, which is 128 plus 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string printed = trelbo::core::read_file(out).value_or("");
  // The newline before the last word ends the line on which a terminal would show the interrupt.
  EXPECT_EQ(printed, code_lines(platform_.url()) + "\nCancelled.\n");
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(AuthLoginTest, HelpSaysWhatTheExitStatusMeans) {
  RunResult help = trelbo::core::run({TRELBO_BINARY, "auth", "login", "--help"}, options());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--no-browser"), std::string::npos);
  EXPECT_NE(help.out.find("--force"), std::string::npos);
  // The help has to explain that status 0 covers a saved key whose check failed, the case tested
  // in AFailedCheckKeepsTheKeyAndStillSucceeds.
  EXPECT_NE(help.out.find("even when the check of the new key"), std::string::npos) << help.out;
  // The group without a subcommand prints its description and counts as success, not as a usage
  // error.
  RunResult group = trelbo::core::run({TRELBO_BINARY, "auth"}, options());
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("Authenticate trelbo with your account."), std::string::npos) << group.out;
}

}  // namespace
