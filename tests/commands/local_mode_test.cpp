// The first commands a person or an agent runs offline, never signed in, in a
// repository set up locally: each exits as what it reports, and the remedy it names
// is one that can work from there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "support/closed_port.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

// Each test starts after a successful setup ensure for claude-code, so its own assertions judge
// the command under test and not an unprepared repository.
class LocalMode : public testing::ProgramTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it rely on the fixture's state: env_ is
    // filled here and the program is then run through trelbo().
    ProgramTest::SetUp();
    env_["TRELBO_SKIP_PLATFORM_SKILLS"] = "1";
    // An assertion that fails in SetUp makes GoogleTest skip the test body, so no test goes on in
    // a half-prepared repository.
    ASSERT_TRUE(trelbo({"setup", "ensure", "--agent", "claude-code"}).ok());
  }
  // Lets a check hold whichever stream carries the text. All of standard output comes before
  // standard error, so it tells nothing about the order in which lines appeared.
  std::string said(const core::RunResult& result) const { return result.out + result.err; }
};

TEST_F(LocalMode, CommandsExitAsTheyReportAndNameAWorkingRemedy) {
  // The remedy is matched as a substring of both streams joined, so the text around it may change
  // freely.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string remedy;
  };
  // Two wordings of this remedy exist: this one quotes the commands, while the state show row has
  // them bare. A search for one does not match the other, so each row must carry the form its
  // command prints.
  const std::string fill = "Sign in with 'trelbo auth login' and link a project with 'trelbo setup project <id>'";
  const std::vector<Case> cases = {
      {{"rules", "show"}, 0, "No rules yet. Add one with trelbo rules add."},
      {{"state", "show"}, 1, "Sign in with trelbo auth login and link a project with trelbo setup project <id>"},
      {{"state", "impact"}, 1, fill},
      {{"state", "lookup", "-f", "a.py"}, 1, fill},
      {{"project", "show"}, 1, "Sign in with trelbo auth login, then link it with trelbo setup project <id>"},
      {{"memory", "show", "no-such-key"}, 1, "no memory matching key 'no-such-key'"},
      {{"ledger", "show"}, 1, "A change starts with trelbo spec new, or at the first milestone an agent's hook records."},
      {{"project", "list"}, 1, "No API key found. Sign in with `trelbo auth login`."},
      {{"spec", "show"}, 1, "No API key found. Sign in with `trelbo auth login`."},
  };
  // The checks inside are EXPECTs, so a failing row does not hide the ones after it. The joined
  // command line in the message tells which row failed.
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    const std::string line = core::join(c.args, " ");
    EXPECT_EQ(result.exit_code, c.exit_code) << line << "\n" << said(result);
    EXPECT_NE(said(result).find(c.remedy), std::string::npos) << line << "\n" << said(result);
    // Holds for the successful row too: no command here may name this form of signing in.
    EXPECT_EQ(said(result).find("setup auth <key>"), std::string::npos) << line;
  }
}

// A value that names nothing (a project id below 1, an agent no registry knows) is
// refused with what would be right, and nothing is written.
TEST_F(LocalMode, ValuesThatNameNothingAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The text stops at the comma after codex, so agents listed later can be added without touching
  // the test.
  const std::string agents = "Unknown agent 'claud-code'. Valid: aider, claude-code, codex,";
  // The -- ends option parsing. Without it -5 would be read as an option and the refusal would be
  // about that, not about the project id.
  const std::vector<Case> cases = {
      {{"setup", "project", "--", "0"}, "'0' is not a project id (a whole number from 1)."},
      {{"setup", "project", "--", "-5"}, "'-5' is not a project id (a whole number from 1)."},
      {{"sync", "--agent", "claud-code"}, agents},
      {{"attest", "--agent", "claud-code", "--model", "m", "--summary", "s"}, agents},
  };
  // Taken once before the loop and compared once after it, so a write by any row is noticed,
  // though not which row made it.
  const std::string config_before = *core::read_file(repo_ / ".trelbo" / ".platform" / "config.yaml");
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    const std::string line = core::join(c.args, " ");
    // Status 2 sets a refused value apart from the status 1 that the other tests expect of a
    // command that could not do its work.
    EXPECT_EQ(result.exit_code, 2) << line << "\n" << said(result);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << line << "\n" << result.err;
    // The check mark opens a success line, so finding one in the output would mean that a refused
    // command also reported something as done.
    EXPECT_EQ(result.out.find("\u2713"), std::string::npos) << line << "\n" << result.out;
  }
  EXPECT_EQ(*core::read_file(repo_ / ".trelbo" / ".platform" / "config.yaml"), config_before);
  // The attest row is otherwise complete, with a model and a summary, so only the refused agent
  // name keeps this file from being written.
  EXPECT_FALSE(std::filesystem::exists(repo_ / ".trelbo" / ".commit-attestation.yaml"));
}

// A platform that is down is named with the cause, as auth login names it, and
// with what to check.
TEST_F(LocalMode, APlatformThatIsDownIsNamedWithItsCause) {
  const std::string origin = "127.0.0.1:" + std::to_string(support::closed_port());
  env_["TRELBO_API_KEY"] = "test-key";
  env_["TRELBO_API_URL"] = "http://" + origin;
  const std::filesystem::path config = repo_ / ".trelbo" / ".platform" / "config.yaml";
  // Links a project by adding a key to the end of the configuration that setup wrote. The old text
  // has to end in a newline, or the new key would join its last line.
  ASSERT_TRUE(core::atomic_write(config, *core::read_file(config) + "project_id: 42\n"));
  // The four commands take different paths to the platform, yet each has to report the same cause
  // and the same advice on standard error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"project", "list"}, {"setup", "project", "--check-access"}, {"project", "metadata"}, {"setup", "project"}}) {
    const core::RunResult result = trelbo(args);
    const std::string line = core::join(args, " ");
    EXPECT_EQ(result.exit_code, 1) << line;
    EXPECT_NE(result.err.find("could not connect to " + origin + " (Connection refused)."), std::string::npos)
        << line << "\n" << result.err;
    EXPECT_NE(result.err.find("Check the network and that http://" + origin + " is trelbo's address"),
              std::string::npos)
        << line << "\n" << result.err;
  }
}

// Advisory mode chosen with setup --no-hooks is a warning that names the choice,
// not a failure, until setup hooks undoes it; each agent's file is the one it reads.
TEST_F(LocalMode, TheDoctorTakesAdvisoryModeForTheChoiceItWas) {
  // A second agent is set up beside claude-code, so that the doctor's shareable harness row can be
  // checked for the file opencode reads.
  ASSERT_TRUE(trelbo({"setup", "ensure", "--agent", "opencode"}).ok());
  std::filesystem::remove(repo_ / ".git" / "hooks" / "pre-commit");
  std::filesystem::remove(repo_ / ".git" / "hooks" / "post-commit");
  const core::RunResult setup = trelbo({"setup", "--no-hooks"});
  ASSERT_EQ(setup.exit_code, 0) << said(setup);
  // Cuts one row out of the report, without its newlines. In "x\ngit hooks PASS\ny" the match is
  // at 1 and the next newline at 16, so 14 characters are taken from 2. The leading newline keeps
  // a check name inside another row from matching. An absent row gives an empty string, which
  // fails the EXPECT_NE searches below.
  auto row_of = [](const std::string& report, const std::string& check) {
    const std::size_t at = report.find("\n" + check + " ");
    return at == std::string::npos ? std::string() : report.substr(at + 1, report.find('\n', at + 1) - at - 1);
  };
  const std::string advisory = trelbo({"setup", "doctor"}).out;
  EXPECT_NE(row_of(advisory, "git hooks").find("WARN    advisory mode, chosen with trelbo setup --no-hooks"),
            std::string::npos)
      << advisory;
  EXPECT_NE(row_of(advisory, "shareable harness").find("opencode.json"), std::string::npos) << advisory;
  ASSERT_TRUE(trelbo({"setup", "hooks"}).ok());
  // The doctor is run anew here, since the earlier report was taken before setup hooks.
  EXPECT_NE(row_of(trelbo({"setup", "doctor"}).out, "git hooks").find("PASS"), std::string::npos);
  // Hooks removed after that are a failure again: the choice was undone.
  std::filesystem::remove(repo_ / ".git" / "hooks" / "pre-commit");
  // Only pre-commit was removed this time, so the loss of that one hook is enough to turn the row
  // from PASS to FAIL.
  EXPECT_NE(row_of(trelbo({"setup", "doctor"}).out, "git hooks").find("FAIL"), std::string::npos);
}

TEST_F(LocalMode, SessionStartCountsThePersonalRulesItHandsOver) {
  // Every call runs the program again, so a count reflects the rules stored at that moment. The
  // result is kept in a variable below where several checks must look at the same run.
  auto context_of = [&] { return trelbo({"sync", "--session-start"}).out; };
  EXPECT_NE(context_of().find("rules: 0 personal"), std::string::npos) << context_of();
  EXPECT_EQ(context_of().find("not cached"), std::string::npos);
  ASSERT_TRUE(trelbo({"rules", "add", "--type", "principle", "--name", "Small PRs", "--description", "d"}).ok());
  const std::string context = context_of();
  EXPECT_NE(context.find("rules: 1 personal"), std::string::npos) << context;
  // Adding a personal rule does not count as being linked: the advice to sign in has to stay
  // beside the new count.
  EXPECT_NE(context.find("sign in with 'trelbo auth login' and link a project"), std::string::npos) << context;

  const core::RunResult shown = trelbo({"rules", "show"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The rule was added as "Small PRs" and is listed under the key made from that name, in lower
  // case with a hyphen for the space.
  EXPECT_NE(shown.out.find("small-prs"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace trelbo::commands
