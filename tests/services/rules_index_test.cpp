#include "services/rules_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "commands/rule_views.hpp"
#include "commands/command_fixture.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "services/health_checks.hpp"
#include "services/sync_state.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;

class RulesIndexTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    repo_ = make_repo();
    cache_dir_ = repo_ / ".trelbo" / ".platform";
    rules_ = cache_dir_ / "trelborules.yaml";
    index_ = rules_index::index_path(cache_dir_);
    fs::create_directories(cache_dir_);
  }

  static std::string pre_tool(const std::string& command) {
    return core::dumps_default(Json::object({{"tool_input", Json::object({{"command", command}})}}));
  }

  std::string hook(commands::rule_views::ContextOptions options, const std::string& stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out;
    commands::rule_views::context(options, in, out);
    return out.str();
  }

  // Everything the hooks answer from the rules cache, in one text.
  std::string answers() {
    return hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify -m x")) +
           hook({.event = "PreToolUse"}, pre_tool("make deploy")) +
           hook({.event = "PreToolUse"}, pre_tool("ls")) +
           hook({.event = "PreToolUse"}, pre_tool(std::string(40, 'x') + "!")) +
           hook({.event = "PreToolUse", .agent = "codex-cli"}, pre_tool("SKIP_TESTS=1 make deploy")) +
           hook({.phase = "pre_commit", .event = "PreToolUse"}, pre_tool("git commit -m x")) +
           hook({.phase = "session_start"}) + "rules: " + read_rules_cache_state(cache_dir_).describe() + "\n";
  }

  // Puts the cache's modification time an hour back, out of the window in which a
  // same-size rewrite could go unseen.
  void age(const fs::path& path) {
    const auto hour_ago = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, hour_ago);
  }

  fs::path repo_, cache_dir_, rules_, index_;
};

// A process section of `count` rules, each with a long text of its own, then a rule
// every "make deploy" meets: the index's header holds every one of the texts.
std::string many_rules(int count) {
  std::string yaml = "process:\n";
  for (int i = 0; i < count; ++i)
    yaml += "  r" + std::to_string(i) + ": {enforcement: ask, command_pattern: 'release-train-" + std::to_string(i) +
            "-of-the-long-named-pipeline'}\n";
  return yaml + "  deploy: {enforcement: block, command_pattern: deploy}\n";
}

TEST_F(RulesIndexTest, EveryAnswerIsTheSameWithAndWithoutTheIndex) {
  struct Case {
    const char* name;
    std::string yaml;
  };
  const Case cases[] = {
      {"rules of every kind",
       "principles:\n  small: {title: Small}\nprocess:\n  deploy: {enforcement: block, command_pattern: deploy, "
       "description: No deploys., applies_at: [pre_commit, session_start]}\n  tests: {title: Tests, applies_at: "
       "[pre_commit]}\nchecks:\n  c: {title: C}\n"},
      {"flow style", "{process: {deploy: {enforcement: ask, command_pattern: deploy}}}"},
      {"alias into another section", "base: &b {enforcement: block, command_pattern: deploy}\nprocess:\n  deploy: *b\n"},
      {"repeated key", "process:\n  a: {enforcement: ask, command_pattern: x}\nprocess:\n  deploy: {enforcement: block, "
                       "command_pattern: deploy}\n"},
      {"CR LF", "process:\r\n  deploy:\r\n    enforcement: block\r\n    command_pattern: deploy\r\n"},
      {"built-in retired and reworded",
       "process:\n  no-verify: {status: Deprecated}\n  skip-tests: {description: Ask first.}\n"},
      {"broken override", "process: {no-verify: {command_pattern: '('}}\n"},
      {"broken own rule", "process: {deploy: {enforcement: block, command_pattern: '('}, later: {enforcement: ask, "
                          "command_pattern: '\\bmake\\b'}}\n"},
      {"patterns that cannot be joined", "process: {a: {enforcement: block, command_pattern: '(?i)DEPLOY'}, b: "
                                         "{enforcement: ask, command_pattern: '(x)\\1'}}\n"},
      {"a quantified group", "process:\n  grouped: {enforcement: block, command_pattern: '^(xx)+!$'}\n  later: "
                             "{enforcement: block, command_pattern: 'x{30}'}\n"},
      {"inject only", "process: {deploy: {enforcement: inject, command_pattern: deploy}}\n"},
      {"values JSON has no word for", "process:\n  deploy: {enforcement: block, command_pattern: deploy, when: 2024-01-01, "
                                      "weight: .inf, ratio: 1.50}\n"},
      {"not yaml", "process: [unclosed\n  - : : {"},
      {"a later section broken", "process:\n  deploy: {enforcement: block, command_pattern: deploy}\nchecks: [unclosed\n"},
      {"top-level list", "- process\n- rules\n"},
      {"process as text", "process: just words\n"},
      {"no process section", "principles: {small: {title: Small}}\n"},
      {"empty document", ""},
      {"not UTF-8", "process:\n  deploy: {enforcement: block, command_pattern: deploy, description: \"\xff\"}\n"},
      {"a header longer than a page", many_rules(150)},
      {"a header longer than the reads of a header", many_rules(500)},
  };
  for (const Case& c : cases) {
    write_file(rules_, c.yaml);
    fs::remove(index_);
    const std::string from_yaml = answers();
    // The first reading wrote the index (unless the cache cannot be carried in it).
    EXPECT_EQ(answers(), from_yaml) << c.name << ", from the index";
    write_file(index_, "{\"format\": 1, \"size\": [\n");
    EXPECT_EQ(answers(), from_yaml) << c.name << ", a broken index";
    write_file(index_, "{\"format\": 99}\n{}\n");
    EXPECT_EQ(answers(), from_yaml) << c.name << ", an index of another format";
    fs::remove(index_);
    EXPECT_EQ(answers(), from_yaml) << c.name << ", no index";
  }
}

// The decision a hook's answer carries ("" for none).
std::string decision_in(const std::string& answer) {
  if (answer.empty()) return "";
  const Json parsed = core::loads(answer);
  return parsed["hookSpecificOutput"]["permissionDecision"].get<std::string>();
}

// Lines of a quoted text or a flow list may begin at the left margin, where a key
// would stand: the hook's reading of the process section, with or without the
// index, answers as the reading of the whole document does.
TEST_F(RulesIndexTest, TheFastPathAnswersAsTheWholeDocumentReads) {
  struct Case {
    const char* name;
    std::string yaml;
  };
  const Case cases[] = {
      {"a double-quoted description with a process line",
       "principles:\n  small:\n    description: \"first line\nprocess:\n  no-verify: {status: Deprecated}\n  \"\n"},
      {"escaped quotes before it, a real section after it",
       "principles:\n  small:\n    description: \"a \\\"quoted\\\" word\n      process:\n\"\nprocess:\n  deploy: "
       "{enforcement: block, command_pattern: deploy}\n"},
      {"a single-quoted text with a doubled quote and a tag",
       "checks:\n  c: !!str 'it''s\nprocess: {no-verify: {status: Deprecated}}'\nprocess:\n  deploy: "
       "{enforcement: block, command_pattern: deploy}\n"},
      {"a flow list over two lines", "checks:\n  c: [a, \"b\nprocess: {no-verify: {status: Deprecated}}\"]\n"},
      {"a quoted text inside the section goes on at the margin",
       "process:\n  deploy:\n    enforcement: block\n    command_pattern: deploy\n    description: \"No deploys\nplease.\"\n"
       "  tests: {enforcement: ask, command_pattern: pytest}\n"},
      {"quotes inside plain texts and comments",
       "principles:\n  small: {title: Don't}\n  big:\n    title: it's \"big # and 'more\nprocess:  # it's\n  deploy: "
       "{enforcement: block, command_pattern: deploy}\n"},
  };
  const std::vector<std::string> commands = {"git commit --no-verify -m x", "make deploy", "pytest -q", "ls"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json whole = core::yaml_load(c.yaml);
    write_file(rules_, c.yaml);
    for (const bool indexed : {false, true}) {
      if (!indexed) fs::remove(index_);
      for (const std::string& command : commands) {
        SCOPED_TRACE(command + (indexed ? ", from the index" : ", from the YAML"));
        const std::optional<Json> expected = commands::rule_views::enforcement_payload(command, whole, Json::object(), "");
        EXPECT_EQ(decision_in(hook({.event = "PreToolUse"}, pre_tool(command))),
                  expected ? (*expected)["hookSpecificOutput"]["permissionDecision"].get<std::string>() : "");
      }
    }
  }
}

TEST_F(RulesIndexTest, TheIndexIsTrustedOnlyWhileItsKeyMatchesTheCache) {
  const std::string deny = "\"permissionDecision\": \"deny\"";
  write_file(rules_, "process: {deploy: {enforcement: block, command_pattern: deploy}}\n");
  age(rules_);
  ASSERT_TRUE(rules_index::rebuild(rules_));
  ASSERT_TRUE(fs::is_regular_file(index_));
  // A rewrite that keeps the size and the time is not seen: the index answers.
  const auto stamp = fs::last_write_time(rules_);
  write_file(rules_, "process: {deploy: {enforcement: xlock, command_pattern: deploy}}\n");
  fs::last_write_time(rules_, stamp);
  EXPECT_NE(hook({.event = "PreToolUse"}, pre_tool("make deploy")).find(deny), std::string::npos);
  // Another time, or another size: the YAML decides, and the index follows it.
  fs::last_write_time(rules_, stamp + std::chrono::seconds(1));
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("make deploy")), "");
  write_file(rules_, "process: {deploy: {enforcement: block, command_pattern: deploy}}\n");
  // A time still to come is inside the window however slow the machine is.
  const auto fresh = fs::last_write_time(rules_) + std::chrono::hours(1);
  fs::last_write_time(rules_, fresh);
  EXPECT_NE(hook({.event = "PreToolUse"}, pre_tool("make deploy")).find(deny), std::string::npos);
  // Rewritten within the window, a same-size, same-time change is caught by the hash.
  write_file(rules_, "process: {deploy: {enforcement: xlock, command_pattern: deploy}}\n");
  fs::last_write_time(rules_, fresh);
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("make deploy")), "");
  // No cache: no index either.
  fs::remove(rules_);
  EXPECT_TRUE(rules_index::rebuild(rules_));
  EXPECT_FALSE(fs::exists(index_));
}

// An index that is a link (a clone can carry one, leading to a file made to match
// the cache's stamp) is not read: the YAML decides, and the refresh of the index
// replaces the link, leaving its target as it was.
TEST_F(RulesIndexTest, AnIndexThatIsALinkIsNotRead) {
  const std::string deny = "\"permissionDecision\": \"deny\"";
  write_file(rules_, "process: {deploy: {enforcement: xlock, command_pattern: deploy}}\n");
  age(rules_);
  ASSERT_TRUE(rules_index::rebuild(rules_));
  const fs::path planted = repo_.parent_path() / "planted-index.json";
  fs::rename(index_, planted);
  const std::string planted_bytes = read_file(planted);
  // The cache now blocks deploys, with the stamp the planted index names.
  const auto stamp = fs::last_write_time(rules_);
  write_file(rules_, "process: {deploy: {enforcement: block, command_pattern: deploy}}\n");
  fs::last_write_time(rules_, stamp);
  fs::create_symlink(planted, index_);
  EXPECT_NE(hook({.event = "PreToolUse"}, pre_tool("make deploy")).find(deny), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(index_));
  EXPECT_EQ(read_file(planted), planted_bytes);
}

// A cache larger than a hook reads itself: without an index a hook cannot decide
// and asks, naming the limit; the refresh's index carries its process rules, so
// what the cache denies is denied whatever its size.
TEST_F(RulesIndexTest, AnOversizeCacheIsDecidedThroughTheIndexAndAskedAboutWithoutIt) {
  std::string yaml = "process:\n  deploy: {enforcement: block, command_pattern: deploy, description: No deploys.}\n"
                     "principles:\n";
  for (int i = 0; yaml.size() <= rules_index::MAX_HOOK_DOCUMENT_BYTES; ++i)
    yaml += "  p" + std::to_string(i) + ": {title: Principle " + std::to_string(i) + ", description: " +
            std::string(200, 'x') + "}\n";
  write_file(rules_, yaml);
  age(rules_);
  fs::remove(index_);
  for (const char* command : {"make deploy", "ls"}) {
    SCOPED_TRACE(command);
    const std::string answer = hook({.event = "PreToolUse"}, pre_tool(command));
    EXPECT_EQ(decision_in(answer), "ask");
    EXPECT_NE(answer.find("larger than the 10000000 bytes a hook reads"), std::string::npos) << answer;
  }
  EXPECT_EQ(check_rules_cache(repo_).status, CheckStatus::FAIL);
  EXPECT_NE(check_rules_cache(repo_).detail.find("over the 10000000 bytes a hook reads itself"), std::string::npos);

  ASSERT_TRUE(rules_index::rebuild(rules_));
  EXPECT_EQ(decision_in(hook({.event = "PreToolUse"}, pre_tool("make deploy"))), "deny");
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("ls")), "");
  EXPECT_EQ(check_rules_cache(repo_).status, CheckStatus::WARN);
}

// A hook whose time ran out before it weighed the rules after the built-in ones
// asks, naming the time it had, rather than let the command through.
TEST_F(RulesIndexTest, AHookOutOfTimeAsks) {
  const Json cache = core::yaml_load("process: {deploy: {enforcement: block, command_pattern: deploy}}\n");
  const auto spent = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const char* command : {"make deploy", "ls"}) {
    SCOPED_TRACE(command);
    const std::optional<Json> answer =
        commands::rule_views::enforcement_payload(command, cache, Json::object(), "", {.deadline = spent});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["hookSpecificOutput"]["permissionDecision"], "ask");
    EXPECT_NE(core::py_str((*answer)["hookSpecificOutput"]["permissionDecisionReason"]).find("within the 500 ms a hook has"),
              std::string::npos);
  }
}

// A text made of the document is kept in the index under its maker's key and handed
// out as it was made while the key and the cache hold; whatever else changes, the
// maker makes it again, and what the hooks read is unchanged by it.
TEST_F(RulesIndexTest, AKeptTextIsHandedOutOnlyWhileItsKeyAndTheCacheHold) {
  int made = 0;
  const auto text = [&](const std::string& key) {
    return rules_index::document_text(rules_, key, [&](const rules_index::RulesDocument& read) {
      return "made " + std::to_string(++made) + ": " + core::dumps_compact(read.document);
    }).text;
  };
  const std::string yaml = "process: {deploy: {enforcement: block, command_pattern: deploy}}\nchecks: {c: {}}\n";
  // A time still to come keeps the cache inside the window its hash covers, however
  // slow the machine is.
  const auto future = fs::last_write_time(rules_.parent_path()) + std::chrono::hours(1);
  const std::string hooks_before = [&] {
    write_file(rules_, yaml);
    fs::last_write_time(rules_, future);
    fs::remove(index_);
    return answers();
  }();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string key;
    bool kept;
  };
  const Step steps[] = {
      {"the first call", [] {}, "a", false},
      {"the same key", [] {}, "a", true},
      {"another key", [] {}, "b", false},
      {"no key keeps nothing", [] {}, "", false},
      {"the hooks read the index", [&] { EXPECT_EQ(answers(), hooks_before); }, "b", true},
      {"a rewrite of the same size and time",
       [&] {
         write_file(rules_, "process: {deploy: {enforcement: xlock, command_pattern: deploy}}\nchecks: {c: {}}\n");
         fs::last_write_time(rules_, future);
       },
       "b", false},
      {"a larger cache", [&] { write_file(rules_, yaml + "principles: {p: {}}\n"); }, "b", false},
      {"the refresh writes the index again", [&] { ASSERT_TRUE(rules_index::rebuild(rules_)); }, "b", false},
      {"the hooks add their digest", [&] { answers(); }, "b", true},
      {"the index cut short in the text",
       [&] {
         const std::string index = read_file(index_);
         write_file(index_, index.substr(0, index.rfind("made ") + 3));
       },
       "b", false},
  };
  std::map<std::string, std::string> last;  // by key
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const int before = made;
    const std::string got = text(step.key);
    EXPECT_EQ(made, step.kept ? before : before + 1);
    if (step.kept) EXPECT_EQ(got, last[step.key]);
    EXPECT_NE(got.find(core::dumps_compact(core::yaml_load(read_file(rules_)))), std::string::npos) << got;
    last[step.key] = got;
  }
  write_file(rules_, yaml);
  EXPECT_EQ(answers(), hooks_before);
}

TEST_F(RulesIndexTest, TheSessionStartCountComesFromTheIndex) {
  write_file(rules_, "principles: {a: {}, b: {}}\nprocess: {c: {}}\nchecks: {d: {}}\n");
  age(rules_);
  ASSERT_TRUE(rules_index::rebuild(rules_));
  EXPECT_EQ(read_rules_cache_state(cache_dir_).describe(), "3");
  const std::string index = read_file(index_);
  EXPECT_NE(index.find("\"count\":3"), std::string::npos) << index;
  fs::remove(rules_);
  EXPECT_EQ(read_rules_cache_state(cache_dir_).describe(), "not cached \u2014 run 'trelbo sync'");
}

}  // namespace
}  // namespace trelbo::services
