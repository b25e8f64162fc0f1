// Every command that takes --json answers one JSON document on standard output,
// with the exit status the same command has without the flag, in local mode and
// against a platform that refuses or fails: the envelope, or the error document.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands/command_table.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/closed_port.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

using core::Json;

// Every command path of the program that declares --json.
void collect_json_commands(const CLI::App& app, const std::string& path, std::set<std::string>& out) {
  // CLI11 returns null here for an undeclared option instead of throwing, so a command without the
  // flag is passed over. The walk goes on into its subcommands either way.
  if (app.get_option_no_throw("--json") != nullptr) out.insert(path);
  // The empty filter makes CLI11 return every declared subcommand; the overload without an
  // argument returns those a parse selected, and nothing is parsed here. Paths grow by one word
  // per level: "" becomes "ledger", then "ledger mark".
  for (const CLI::App* sub : app.get_subcommands({}))
    collect_json_commands(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

// Builds the real parser from the program's command table without running it, so the set follows
// the declarations and needs no list kept by hand.
std::set<std::string> json_commands() {
  CLI::App root{"trelbo"};
  cli::build_root(root, command_table());
  std::set<std::string> out;
  collect_json_commands(root, "", out);
  return out;
}

// One command line per command that takes --json. "{side}" becomes "plain" or
// "json", so a command that writes does the same work on each side.
struct JsonCase {
  // Compared as a whole string with the collected paths, so words are joined by single spaces.
  std::string command;  // its path, as the parser names it
  std::vector<std::string> args;
};

// The rows run in this order within one repository, so "memory archive" has to stay ahead of
// "memory restore", which names the same entry.
const std::vector<JsonCase>& json_cases() {
  static const std::vector<JsonCase> cases = {
      {"attention record", {"attention", "record", "--text", "look {side}"}},
      {"attention show", {"attention", "show"}},
      {"context import-personal", {"context", "import-personal"}},
      {"context status", {"context", "status"}},
      {"diagram show", {"diagram", "show", "system"}},
      {"docs show", {"docs", "show"}},
      {"findings list", {"findings", "list"}},
      {"findings show", {"findings", "show", "f-1"}},
      {"ledger mark", {"ledger", "mark", "review-clean", "--slug", "change-{side}"}},
      {"ledger process", {"ledger", "process"}},
      {"ledger show", {"ledger", "show"}},
      {"log", {"log"}},
      {"memory add", {"memory", "add", "a fact", "-n", "Fact {side}"}},
      {"memory archive", {"memory", "archive", "kept-{side}"}},
      {"memory restore", {"memory", "restore", "kept-{side}"}},
      {"memory save", {"memory", "save", "another fact", "-n", "Saved {side}"}},
      {"memory show", {"memory", "show"}},
      {"project list", {"project", "list"}},
      {"project metadata", {"project", "metadata"}},
      {"project show", {"project", "show"}},
      {"rules add", {"rules", "add", "-t", "principle", "-n", "Rule {side}", "-d", "d"}},
      {"rules show", {"rules", "show"}},
      {"session context", {"session", "context"}},
      {"session list", {"session", "list"}},
      {"session show", {"session", "show"}},
      {"skills add", {"skills", "add", "-", "-n", "Skill {side}"}},
      {"skills show", {"skills", "show"}},
      {"spec list", {"spec", "list"}},
      {"spec show", {"spec", "show"}},
      {"spend show", {"spend", "show"}},
      {"state impact", {"state", "impact"}},
      {"state show", {"state", "show", "-c", "architecture"}},
      {"workspace add", {"workspace", "add", "."}},
      {"workspace show", {"workspace", "show"}},
  };
  return cases;
}

// The answer a script reads: one JSON object on one line, the versioned envelope
// or the error document, and the error document only for a failure.
::testing::AssertionResult one_json_answer(const core::RunResult& run) {
  // Text that does not parse yields no value, so empty output and plain prose both end in the
  // first failure below.
  const std::optional<Json> document = core::try_loads(run.out);
  if (!document || !document->is_object())
    return ::testing::AssertionFailure() << "no JSON document on standard output: [" << run.out << "]";
  // The count must be exactly one: indented JSON is turned down, and so is an answer without its
  // closing newline.
  if (std::count(run.out.begin(), run.out.end(), '\n') != 1)
    return ::testing::AssertionFailure() << "more than one line: " << run.out;
  // The session board's context is its own versioned object, which the cockpit polls.
  if (document->contains("version")) return ::testing::AssertionSuccess();
  // From here on the answer has to be the envelope or the error document; an object with a
  // "version" key has already returned.
  if ((*document)["v"] != 1) return ::testing::AssertionFailure() << "no version: " << run.out;
  const bool error = document->contains("error");
  // Equal flags mean that both keys are there or both are missing; exactly one of them is allowed.
  if (error == document->contains("data")) return ::testing::AssertionFailure() << "neither data nor error: " << run.out;
  // This holds in one direction only. A failing status with a "data" answer passes here, and the
  // comparison with the plain run judges that status.
  if (error && run.exit_code == 0) return ::testing::AssertionFailure() << "an error document for a success";
  if (error && (*document)["error"]["exit_code"] != run.exit_code)
    return ::testing::AssertionFailure() << "the error document's status is not the run's: " << run.out;
  return ::testing::AssertionSuccess();
}

// What the commands meet when they look for a platform: none configured, a port nobody listens on,
// or a server that answers 503.
enum class World { local, refused, failing };

class JsonAnswer : public testing::ProgramTest, public ::testing::WithParamInterface<World> {
 protected:
  // The setup and the two memories come first, while no key, URL or project id is set, so an
  // unreachable platform cannot disturb them.
  void SetUp() override {
    ProgramTest::SetUp();
    env_["TRELBO_SKIP_PLATFORM_SKILLS"] = "1";
    ASSERT_TRUE(trelbo({"setup", "ensure", "--agent", "claude-code"}).ok());
    // One entry per side: archiving kept-plain leaves kept-json for the second run, so both runs
    // find the same state.
    for (const char* side : {"plain", "json"}) {
      ASSERT_TRUE(trelbo({"memory", "add", "kept", "-n", std::string("Kept ") + side, "--local"}).ok());
    }
    // Local mode ends here and gets no project id, key or URL.
    if (GetParam() == World::local) return;
    const std::string url = GetParam() == World::refused
                                ? "http://127.0.0.1:" + std::to_string(support::closed_port())
                                : platform_.url();
    // Every request of a failing platform gets a server error.
    platform_.reply("GET", "/**", 503, Json{{"error", "down"}});
    platform_.reply("POST", "/**", 503, Json{{"error", "down"}});
    // The write replaces the whole file, so the text that setup left there is read first and the
    // project id is added at its end.
    ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / "config.yaml",
                                   *core::read_file(repo_ / ".trelbo" / ".platform" / "config.yaml") +
                                       "project_id: 42\n"));
    env_["TRELBO_API_KEY"] = "test-key";
    env_["TRELBO_API_URL"] = url;
  }

  // Fills in the side before the flag is added, so the two command lines differ only in names and
  // --json. Both sides get the same standard input.
  core::RunResult run_side(const JsonCase& c, const std::string& side) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(core::replace_all(arg, "{side}", side));
    if (side == "json") args.push_back("--json");
    return trelbo(args, "skill text\n");
  }

  support::PlatformServer platform_;
};

// Set equality fails both ways: for a command that gains --json without a row, and for a row whose
// command no longer takes it.
TEST(JsonAnswerTable, NamesEveryCommandThatTakesJson) {
  std::set<std::string> tabled;
  for (const JsonCase& c : json_cases()) tabled.insert(c.command);
  EXPECT_EQ(tabled, json_commands());
}

// Each plain run is followed at once by its JSON twin, and what the rows write stays for the rows
// after them.
TEST_P(JsonAnswer, ExitsAsThePlainCommandWithOneDocument) {
  for (const JsonCase& c : json_cases()) {
    const core::RunResult plain = run_side(c, "plain");
    const core::RunResult json = run_side(c, "json");
    // The two statuses are compared with each other and not with 0, since a command may rightly
    // fail when the platform does.
    EXPECT_EQ(json.exit_code, plain.exit_code) << c.command << "\nplain: " << plain.out << plain.err
                                               << "\njson: " << json.out << json.err;
    EXPECT_TRUE(one_json_answer(json)) << c.command << "\n" << json.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Worlds, JsonAnswer, ::testing::Values(World::local, World::refused, World::failing),
                         [](const ::testing::TestParamInfo<World>& info) {
                           switch (info.param) {
                             case World::local: return std::string("LocalMode");
                             case World::refused: return std::string("RefusingPlatform");
                             case World::failing: return std::string("FailingPlatform");
                           }
                           // Reached only for a value outside the enumerators; without it the
                           // lambda would have a path that returns nothing.
                           return std::string();
                         });

}  // namespace
}  // namespace trelbo::commands
