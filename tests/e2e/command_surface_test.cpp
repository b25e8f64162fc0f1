// The program as a user meets it: every command answers --help, usage errors
// read as Click writes them, and every hook entry survives whatever an agent or
// a broken tool pipes into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "support/program_fixture.hpp"

namespace fs = std::filesystem;
using trelbo::testing::ProgramTest;

namespace {

// The command names a help text lists under its "Commands:" heading.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::size_t at = help.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  at += 11;
  while (at < help.size()) {
    std::size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  ", 0) != 0) break;
    std::size_t first = line.find_first_not_of(' ');
    if (first != 2) continue;  // a wrapped description line
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}


class CommandSurface : public ProgramTest {
 protected:
  // What a command's --json prints: one JSON line, or JSON lines (JSONL).
  enum class Producer { none, one_line, json_lines };

  struct Command {
    std::vector<std::string> path;
    trelbo::core::RunResult help;  // what `trelbo <path> --help` gave
  };

  // Every command path the help screens list, root first, with its help.
  std::vector<Command> commands() const {
    std::vector<Command> found;
    std::vector<std::vector<std::string>> pending{{}};
    while (!pending.empty()) {
      std::vector<std::string> path = pending.back();
      pending.pop_back();
      std::vector<std::string> args = path;
      args.push_back("--help");
      found.push_back({path, trelbo(args)});
      for (const auto& name : listed_commands(found.back().help.out)) {
        auto next = path;
        next.push_back(name);
        pending.push_back(next);
      }
    }
    return found;
  }

  static Producer producer_of(const std::string& help) {
    auto json = help.find("\n  --json");
    if (json == std::string::npos) return Producer::none;
    return help.substr(json, help.find('\n', json + 1) - json).find("JSONL") != std::string::npos
               ? Producer::json_lines
               : Producer::one_line;
  }

  void expect_json_producers_hold();
  void expect_hooks_survive();
};

TEST_F(CommandSurface, EveryCommandAnswersHelp) {
  const auto all = commands();
  for (const auto& [path, result] : all) {
    std::string shown;
    for (const auto& part : path) shown += part + " ";
    ASSERT_EQ(result.exit_code, 0) << "trelbo " << shown << "--help\n" << result.err;
    EXPECT_EQ(result.out.rfind("Usage: trelbo", 0), 0u) << shown << result.out;
    EXPECT_TRUE(result.err.empty()) << shown << result.err;
  }
  EXPECT_GT(all.size(), 1u);
}

// A group's help lists every command its own text shows in use ("trelbo ledger
// mark ..." in its examples): help never points at a command it keeps hidden.
TEST_F(CommandSurface, EveryCommandAGroupsHelpUsesIsListed) {
  for (const auto& [path, help] : commands()) {
    const std::vector<std::string> listed = listed_commands(help.out);
    if (path.empty() || listed.empty()) continue;
    std::string prefix = "trelbo";
    for (const auto& part : path) prefix += " " + part;
    prefix += " ";
    for (std::size_t at = help.out.find(prefix); at != std::string::npos; at = help.out.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      const std::string word = help.out.substr(start, help.out.find_first_of(" \n", start) - start);
      if (word.empty() || word[0] == '-' || word[0] == '[' || !std::isalpha(static_cast<unsigned char>(word[0])))
        continue;
      const bool is_listed = std::find(listed.begin(), listed.end(), word) != listed.end();
      // A word that is no command of the group is an argument of its default command.
      trelbo::core::RunResult probe = trelbo([&] {
        std::vector<std::string> args = path;
        args.push_back(word);
        args.push_back("--help");
        return args;
      }());
      const bool is_command = probe.out.rfind("Usage: " + prefix + word, 0) == 0;
      EXPECT_TRUE(is_listed || !is_command) << prefix << word << " is used in the help but not listed";
    }
  }
}

TEST_F(CommandSurface, EveryGroupCalledBareShowsItsHelp) {
  // Groups whose bare form runs a command of its own instead of the help.
  const std::set<std::string> run_a_default{"attest", "help", "memory", "session", "setup", "spend", "workspace"};
  std::size_t groups = 0;
  for (const auto& [path, help] : commands()) {
    if (path.empty() || listed_commands(help.out).empty()) continue;
    std::string shown;
    for (const auto& part : path) shown += part + " ";
    if (path.size() == 1 && run_a_default.count(path[0])) continue;
    ++groups;
    auto bare = trelbo(path);
    EXPECT_EQ(bare.exit_code, 0) << "trelbo " << shown << bare.err;
    EXPECT_EQ(bare.out, help.out) << "trelbo " << shown;
  }
  EXPECT_GT(groups, 0u);
}

// What every --json producer prints, in the repository as it stands.
void CommandSurface::expect_json_producers_hold() {
  std::size_t producers = 0;
  for (const auto& [path, help] : commands()) {
    const Producer kind = producer_of(help.out);
    if (kind == Producer::none) continue;
    ++producers;
    auto args = path;
    args.push_back("--json");
    std::string shown;
    for (const auto& part : args) shown += part + " ";
    auto result = trelbo(args);
    if (result.exit_code == 2) continue;  // needs arguments this walk does not invent
    EXPECT_GE(result.exit_code, 0) << shown << "was killed\n" << result.err;
    std::string out = result.out;
    if (kind == Producer::json_lines) {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(trelbo::core::try_loads(line).has_value()) << shown << line;
      }
      continue;
    }
    if (out.empty()) {
      // Where the command's own contract ends it on a failure (an unlinked
      // repository, say), it says so on standard error and fails.
      EXPECT_NE(result.exit_code, 0) << shown << "printed nothing and succeeded";
      EXPECT_FALSE(result.err.empty()) << shown << "failed without a word";
      continue;
    }
    EXPECT_EQ(out.back(), '\n') << shown;
    std::string line = out.substr(0, out.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << shown << "printed more than one line:\n" << out;
    EXPECT_TRUE(trelbo::core::try_loads(line).has_value()) << shown << out;
  }
  EXPECT_GT(producers, 0u);
}

TEST_F(CommandSurface, EveryJsonProducerPrintsOneParseableLine) {
  expect_json_producers_hold();  // nothing set up
  // Caches and configuration that hold garbage.
  fs::create_directories(repo_ / ".trelbo" / ".platform");
  for (const char* name : {"config.yaml", ".platform/rules.yaml", ".platform/state.yaml", ".platform/map.yaml",
                           ".platform/log.jsonl", ".platform/context.json"}) {
    std::ofstream(repo_ / ".trelbo" / name) << "{{{ not: [valid\n\xff";
  }
  expect_json_producers_hold();
}

TEST_F(CommandSurface, GroupListingsShortenHelpAsClickDoes) {
  // The first sentence, or a cut at a word with "..." past the width.
  EXPECT_NE(trelbo({"auth", "--help"}).out.find("\n  login  Log in via a browser.\n"), std::string::npos);
  // Option help is refilled into the column left of Click's 78-column width.
  EXPECT_NE(trelbo({"attest", "--help"}).out.find("  --agent TEXT                    Agent name (e.g. claude-code, cursor,\n"
                                                  "                                  aider). Optional \u2014 sync fills it from the\n"),
            std::string::npos);
  auto root = trelbo({"--help"}).out;
  // A cut or a sentence end never falls inside a parenthesis or after an abbreviation.
  EXPECT_NE(root.find("\n  docs       View unstructured docs...\n"), std::string::npos) << root;
  EXPECT_NE(root.find("\n  findings   List and inspect check findings (incl. synthetic drift).\n"), std::string::npos)
      << root;
  std::istringstream lines(root.substr(root.find("\nCommands:\n")));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '('), std::count(line.begin(), line.end(), ')')) << line;
    EXPECT_FALSE(line.ends_with("incl.") || line.ends_with("e.g.") || line.ends_with("i.e.")) << line;
  }
}

TEST_F(CommandSurface, HelpTextsNameTheFilesTheCommandsRead) {
  // The attestation log lives with the platform's files, not beside the configuration.
  const std::string sync = trelbo({"sync", "--help"}).out;
  EXPECT_NE(sync.find(".trelbo/.platform/log.jsonl"), std::string::npos) << sync;
  EXPECT_EQ(sync.find(".trelbo/log.jsonl"), std::string::npos) << sync;
}

TEST_F(CommandSurface, RepeatableOptionsTakeEachValueAsTyped) {
  // Click's multiple=True: one value per occurrence, brackets and commas kept.
  auto result = trelbo({"ledger", "mark", "tests-run", "--evidence", "[a=b]", "--evidence", "c=[d,e]", "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto record = trelbo::core::try_loads(result.out);
  ASSERT_TRUE(record.has_value()) << result.out;
  EXPECT_EQ((*record)["data"]["data"]["evidence"], trelbo::core::Json({{"[a", "b]"}, {"c", "[d,e]"}})) << result.out;
  // A word after a repeatable option's value is an argument, not a second value.
  auto extra = trelbo({"ledger", "mark", "tests-run", "--evidence", "a=b", "stray"});
  EXPECT_EQ(extra.exit_code, 2) << extra.out << extra.err;
}

TEST_F(CommandSurface, UsageErrorsExitTwoWithClickText) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"no-such-command"}, "Usage: trelbo [OPTIONS] COMMAND [ARGS]...", "Error: No such command 'no-such-command'."},
      {{"--no-such-option"}, "Usage: trelbo [OPTIONS] COMMAND [ARGS]...", "Error: No such option: --no-such-option"},
      {{"ledger", "--bogus"}, "Usage: trelbo ledger [OPTIONS] COMMAND [ARGS]...", "Error: No such option: --bogus"},
  };
  for (const auto& c : cases) {
    auto result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.error;
    EXPECT_EQ(result.err.rfind(c.usage + "\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\nTry 'trelbo"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\n" + c.error + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
  }
}

// The commands the installer writes into agent hook rows, with the payload on
// standard input.
const std::vector<std::vector<std::string>>& hook_entries() {
  static const std::vector<std::vector<std::string>> entries{
      {"attention", "record", "--from-hook", "--agent", "claude-code"},
      {"attention", "record", "--from-hook", "--agent", "devin"},
      {"attest", "add", "--from-hook", "--agent", "claude-code"},
      {"attest", "add", "--from-hook", "--agent", "claude-code", "--user"},
      {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
      {"ledger", "mark", "tests-run", "--from-hook", "--agent", "codex-cli"},
      {"ledger", "mark", "tests-run", "--from-hook", "--agent", "cursor"},
      {"ledger", "mark", "tests-run", "--from-hook"},
      {"rules", "context"},
      {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
      {"rules", "context", "--event", "PreToolUse", "--agent", "codex-cli"},
      {"rules", "context", "--event", "PreToolUse", "--agent", "devin"},
      {"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
      {"rules", "context", "--phase", "pre_push", "--event", "PreToolUse", "--agent", "codex-cli"},
      {"rules", "context", "--phase", "session_start", "--agent", "cursor"},
      {"rules", "context", "--phase", "session_start", "--event", "SessionStart"},
      {"sync", "--session-start"},
      {"sync", "--session-start", "--agent", "codex-cli"},
  };
  return entries;
}

std::vector<std::pair<std::string, std::string>> hostile_payloads() {
  std::string huge = R"({"tool_name":"Bash","tool_input":{"command":")" + std::string(8u << 20, 'a') + R"("}})";
  return {
      {"empty", ""},
      {"not JSON", "this is not json\n"},
      {"truncated", R"({"tool_name":"Bash","tool_input":{"comm)"},
      {"an array", "[1,2,3]"},
      {"a string", R"("PreToolUse")"},
      {"wrong shapes", R"({"tool_name":5,"tool_input":"rm -rf /","session_id":[],"cwd":{},"transcript_path":7})"},
      {"paths outside", R"({"session_id":"../../etc","cwd":"/","transcript_path":"/etc/passwd","tool_name":"Bash"})"},
      {"invalid UTF-8", "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"\xff\xfe\xc3\x28 npm test\"}}"},
      {"NUL inside", std::string("{\"tool_name\":\"Ba\0sh\"}", 20)},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"huge", huge},
  };
}

// Every hook entry under every hostile payload, in the repository as it stands:
// exit 0, and nothing kept outside the repository's and the user's .trelbo.
void CommandSurface::expect_hooks_survive() {
  const fs::path home = base_ / "home";
  const auto repo_before = trelbo::e2e::tree(repo_);
  const auto home_before = trelbo::e2e::tree(home);
  for (const auto& entry : hook_entries()) {
    for (const auto& [name, payload] : hostile_payloads()) {
      std::string shown;
      for (const auto& part : entry) shown += part + " ";
      auto result = trelbo(entry, payload);
      ASSERT_TRUE(result.started) << result.error;
      EXPECT_EQ(result.exit_code, 0) << shown << "<- " << name << "\n" << result.err;
    }
  }
  auto outside_trelbo = [](const std::set<std::string>& files) {
    std::set<std::string> kept;
    for (const auto& file : files) {
      if (file.rfind(".trelbo", 0) != 0) kept.insert(file);
    }
    return kept;
  };
  EXPECT_EQ(outside_trelbo(trelbo::e2e::tree(repo_)), outside_trelbo(repo_before));
  EXPECT_EQ(outside_trelbo(trelbo::e2e::tree(home)), outside_trelbo(home_before));
}

TEST_F(CommandSurface, HookEntriesExitZeroUnderHostilePayloads) {
  expect_hooks_survive();  // a repository nothing was set up in
  // Set up for Claude Code and linked to a project, with a rules cache.
  fs::create_directories(base_ / "home" / ".claude" / "projects");
  ASSERT_EQ(trelbo({"setup"}).exit_code, 0);
  std::ofstream(repo_ / ".trelbo" / ".platform" / "config.yaml", std::ios::app) << "project_id: 42\n";
  std::ofstream(repo_ / ".trelbo" / ".platform" / "trelborules.yaml")
      << "process:\n  no-push:\n    command_pattern: 'git push'\n    enforcement: block\n";
  expect_hooks_survive();
}

}  // namespace
