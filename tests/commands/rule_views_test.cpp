#include "commands/rule_views.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "commands/hook_payloads.hpp"
#include "config/personal_layer.hpp"
#include "core/diff_hash.hpp"
#include "core/hook_payload.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "mcp_server/server.hpp"
#include "services/rules_index.hpp"
#include "services/hook_installer.hpp"
#include "support/agent_payloads.hpp"
#include "support/json_answer.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"
#include "support/scoped_env.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace rule_views;
using testing::CommandOutcome;
using testing::ERR;
using testing::INFO;
using testing::OK;
using testing::WARN;

// The payload line an enforcement decision prints.
std::string line_of(const std::optional<Json>& payload) {
  std::ostringstream out;
  write_hook_payload(payload, out);
  return out.str();
}

std::string reason(const std::string& slug, const std::string& description) {
  return "trelbo rule [" + slug + "]: " + description;
}

const std::string NO_VERIFY_TEXT =
    "`--no-verify` skips the attestation/rules gate \\u2014 confirm this is intentional before bypassing it.";

// --- Hook views of the rules cache ----------------------------------------------------

TEST(RuleHookViews, BuiltInPatternsMatchTheCommandsTheyGuard) {
  struct Case {
    const char* command;
    const char* slug;  // "" for no match
  };
  const Case cases[] = {
      {"git commit --no-verify -m x", "no-verify"},
      {"echo a && git push --no-verify", "no-verify"},
      {"git commit -n", "no-verify"},
      {"git commit -m \"mentions --no-verify\"", ""},
      {"SKIP=lint git -C repo commit", "skip-tests"},
      {"git commit -m x; rm --no-verify", ""},
      {"GIT commit --no-verify", ""},
      {"SKIP_TESTS=1 npm test", "skip-tests"},
      {"SKIP=lint git push", "skip-tests"},
      {"SKIP=lint npm test", ""},
      {"MY_SKIP_TESTS=1 git commit", ""},
      {"SKIP_TESTS= git commit", ""},
      {"SKIP_TESTS=1 git commit --no-verify", "no-verify"},
      {"make SKIP_TESTS=1 all", "skip-tests"},     // the pattern alone sees it
      {"env S\\KIP_TESTS=1 make", "skip-tests"},  // the words alone see it: no `SKIP` in the text
      {"env S\"\"KIP_TESTS=1 make", "skip-tests"},
      {"env $'\\x53KIP_TESTS=1' make", "skip-tests"},
      {"skip_tests=1 make", ""},
      {"ls -la", ""},
  };
  const Json rules = effective_enforcement_rules(nullptr);
  for (const Case& c : cases) {
    const auto match = matched_enforcement_rule(c.command, rules);
    EXPECT_EQ(match ? match->slug : "", c.slug) << c.command;
  }
}

TEST(RuleHookViews, CacheProcessRulesOverrideRetireAndJoinTheBuiltIns) {
  const Json cache = core::yaml_load(R"(
process:
  no-verify: {status: Deprecated, enforcement: block}
  skip-tests: {enforcement: inject}
  deploy: {enforcement: ask, command_pattern: '\bdeploy\b'}
  advisory-only: {enforcement: ask}
  retired: {status: rejected, enforcement: block, command_pattern: x}
  broken: null
)");
  const Json rules = effective_enforcement_rules(cache);
  std::vector<std::string> slugs;
  for (const auto& [slug, row] : rules.items()) slugs.push_back(slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"skip-tests", "deploy"}));
  EXPECT_EQ(rules["skip-tests"]["enforcement"], "inject");
  EXPECT_EQ(rules["skip-tests"]["command_pattern"], default_enforcement_rules()["skip-tests"]["command_pattern"]);
  EXPECT_EQ(rules["deploy"], Json::object({{"description", ""}, {"enforcement", "ask"}, {"command_pattern", "\\bdeploy\\b"}}));
  // A new description alone rewords a built-in rule and keeps its pattern and kind.
  const Json reworded = effective_enforcement_rules(core::yaml_load("process: {no-verify: {description: Ask first.}}"));
  EXPECT_EQ(reworded["no-verify"]["description"], "Ask first.");
  EXPECT_EQ(reworded["no-verify"]["enforcement"], "ask");
}

TEST(RuleHookViews, FlatteningWalksSectionsOnceAndDropsInactiveRules) {
  const Json cache = core::yaml_load(R"(
checks:
  shared: {title: From checks, status: superseded}
  kept: {title: Kept, status: ACTIVE, applies_at: [pre_commit]}
invariants:
  shared: {title: From invariants}
process:
  bare: null
unknown:
  ignored: {title: Not a section}
)");
  const Json flat = flatten_cached_rules(cache);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0], Json::object({{"name", "bare"}, {"rule_type", "process"}, {"description", ""},
                                   {"applies_at", Json::array()}}));
  EXPECT_EQ(flat[1]["name"], "Kept");
  EXPECT_EQ(flat[1]["applies_at"], Json::array({"pre_commit"}));
}

TEST(RuleHookViews, UnusablePatternsAreSkippedAndCountedWithoutStoppingTheWalk) {
  Json rules = Json::object();
  rules["paren"] = {{"enforcement", "ask"}, {"command_pattern", "("}, {"description", ""}};
  rules["number"] = {{"enforcement", "ask"}, {"command_pattern", 42}, {"description", ""}};
  rules["huge"] = {{"enforcement", "ask"}, {"command_pattern", std::string(5000, 'a')}, {"description", ""}};
  rules["catastrophic"] = {{"enforcement", "ask"}, {"command_pattern", "(a|aa)+$"}, {"description", ""}};
  rules["later"] = {{"enforcement", "block"}, {"command_pattern", "^a"}, {"description", ""}};
  std::size_t unusable = 0;
  // The step budget, not the clock, must stop the catastrophic pattern: a deadline far
  // off keeps a busy machine from ending the walk before the last rule.
  const auto far_off = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto match = matched_enforcement_rule(std::string(30000, 'a') + "!", rules, &unusable, nullptr, far_off);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->slug, "later");
  EXPECT_EQ(unusable, 4u);
}

// The index's digest answers the common command without the rules themselves: where
// it answers, it must say what the full walk says, and it must leave to the walk
// every command a later rule could match.
TEST(RuleHookViews, TheDigestAnswersAsTheFullWalkDoes) {
  const char* caches[] = {
      "process: {deploy: {enforcement: block, command_pattern: '\\bdeploy-1\\b.*--force'}}",
      "process: {a: {enforcement: ask, command_pattern: 'make\\s+deplo?y'}, b: {enforcement: block, command_pattern: "
      "'rm -rf /x{0,2}tmp'}}",
      "process: {a: {enforcement: ask, command_pattern: '[xy]z+q'}, b: {enforcement: ask, command_pattern: 'ab{2}c'}}",
      "process: {a: {enforcement: ask, command_pattern: 'kubectl (apply|delete)'}, b: {enforcement: ask, "
      "command_pattern: 'a\\.b\\-c'}}",
      "process: {alt: {enforcement: ask, command_pattern: 'push|deploy'}}",
      "process: {grp: {enforcement: ask, command_pattern: '(ab)+c'}}",
      "process: {case: {enforcement: ask, command_pattern: '(?i)DEPLOY'}}",
      "process: {broken: {enforcement: ask, command_pattern: '('}, ok: {enforcement: ask, command_pattern: 'zz'}}",
      "process: {no-verify: {command_pattern: '('}}",
      "process: {no-verify: {status: rejected}, skip-tests: {enforcement: block}}",
      "",
  };
  const char* commands[] = {
      "git commit --no-verify -m x", "git commit -n", "SKIP_TESTS=1 make", "deploy-1 --force", "deploy-1", "make deploy",
      "make depy", "make  dep", "rm -rf /tmp", "rm -rf /xxtmp", "xzzq", "yzq", "abbc", "abc", "kubectl apply",
      "kubectl get", "a.b-c", "axb-c", "git push", "ababc", "c", "DEPLOY", "zz", "ls -la", "",
  };
  for (const char* yaml : caches) {
    const Json cache = *yaml ? core::yaml_load(yaml) : Json(nullptr);
    const Json digest = enforcement_digest(cache);
    for (const char* command : commands) {
      const std::optional<std::optional<Json>> quick = digest_enforcement_payload(command, digest, "claude-code");
      if (!quick) continue;
      EXPECT_EQ(line_of(*quick), line_of(enforcement_payload(command, cache, Json::object(), "claude-code")))
          << yaml << " / " << command;
    }
  }
  // An ordinary command is answered from the digest; one a later rule matches is left
  // to the walk.
  const Json deploy = core::yaml_load(caches[0]);
  EXPECT_TRUE(digest_enforcement_payload("ls -la", enforcement_digest(deploy), "claude-code"));
  EXPECT_FALSE(digest_enforcement_payload("deploy-1 --force", enforcement_digest(deploy), "claude-code"));
  EXPECT_TRUE(enforcement_digest(core::yaml_load(caches[4]))["literals"].is_null());
  EXPECT_TRUE(enforcement_digest(core::yaml_load(caches[5]))["literals"].is_null());
}

// --- Enforcement decision payloads -------------------------------------------------------

TEST(RuleEnforcementPayloads, EachAgentGetsItsOwnShape) {
  const std::string ask = reason("no-verify", NO_VERIFY_TEXT);
  // Codex and Devin cannot ask: their refusal says so instead of asking them to confirm.
  const std::string refused = reason(
      "no-verify",
      "`--no-verify` skips the attestation/rules gate \\u2014 this agent cannot ask the person to confirm it from "
      "here, so trelbo refused it: do it without skipping the hooks, or ask the person to run it themselves.");
  struct Case {
    const char* agent;
    const char* cache;
    std::string line;
  };
  // The golden lines: the PreToolUse decision, Devin's and Cursor's answers.
  auto decision = [&](const std::string& kind, const std::string& why) {
    return R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": ")" + kind +
           R"(", "permissionDecisionReason": ")" + why + "\"}}\n";
  };
  auto cursor = [&](const std::string& kind) {
    return R"({"permission": ")" + kind + R"(", "user_message": ")" + ask + R"(", "agent_message": ")" + ask + "\"}\n";
  };
  // Devin's hooks answer with a decision and a reason; they cannot ask, so an ask
  // refuses the command too.
  auto devin = [&](const std::string& why) { return R"({"decision": "block", "reason": ")" + why + "\"}\n"; };
  const char* block = "process: {no-verify: {enforcement: block}}";
  const Case cases[] = {
      {"claude-code", "", decision("ask", ask)},
      {"gemini-cli", "", decision("ask", ask)},
      {"", "", decision("ask", ask)},
      // Codex honours only deny: an ask it cannot put to the user refuses the command.
      {"codex-cli", "", decision("deny", refused)},
      {"devin", "", devin(refused)},
      {"cursor", "", cursor("ask")},
      {"claude-code", block, decision("deny", ask)},
      {"codex-cli", "process: {no-verify: {enforcement: BLOCK}}", decision("deny", ask)},
      {"devin", block, devin(ask)},
      {"cursor", block, cursor("deny")},
  };
  for (const Case& c : cases) {
    const Json cache = *c.cache ? core::yaml_load(c.cache) : Json(nullptr);
    EXPECT_EQ(line_of(enforcement_payload("git commit --no-verify -m wip", cache, Json::object(), c.agent)), c.line)
        << c.agent << " " << c.cache;
  }
}

TEST(RuleEnforcementPayloads, InjectUnknownKindsAndTheKillSwitchGiveNoAnswer) {
  const std::string command = "git commit --no-verify -m wip";
  EXPECT_FALSE(enforcement_payload(command, core::yaml_load("process: {no-verify: {enforcement: inject}}"),
                                   Json::object(), "claude-code"));
  EXPECT_FALSE(enforcement_payload(command, core::yaml_load("process: {no-verify: {enforcement: warn}}"),
                                   Json::object(), "claude-code"));
  EXPECT_FALSE(enforcement_payload(command, nullptr, core::yaml_load("harness: {enforcement: false}"), "claude-code"));
  EXPECT_FALSE(enforcement_payload("ls", nullptr, Json::object(), "claude-code"));
  // Only the boolean false switches enforcement off; a harness of another shape
  // leaves it on.
  for (const char* config : {"harness: {enforcement: 'false'}", "harness: null", "harness: [1]", "harness: {enforcement: 0}"})
    EXPECT_TRUE(enforcement_payload(command, nullptr, core::yaml_load(config), "claude-code")) << config;
}

TEST(RuleEnforcementPayloads, ADegradedCacheStillAppliesTheBuiltInsAndSaysSo) {
  const auto payload =
      enforcement_payload("git commit --no-verify", nullptr, Json::object(), "claude-code", {.cache_unreadable = true});
  ASSERT_TRUE(payload);
  const std::string text = (*payload)["hookSpecificOutput"]["permissionDecisionReason"];
  EXPECT_TRUE(core::starts_with(text, "trelbo rule [no-verify]: ")) << text;
  EXPECT_NE(text.find("enforcement is degraded: the rules cache is unreadable"), std::string::npos) << text;
  // The built-in no-verify row given a pattern that cannot compile: skip-tests still
  // guards the call, and the answer says one rule was lost.
  const auto with_bad_rule = enforcement_payload(
      "SKIP_TESTS=1 git commit --no-verify", core::yaml_load("process: {no-verify: {command_pattern: '(('}}"),
      Json::object(), "claude-code");
  ASSERT_TRUE(with_bad_rule);
  EXPECT_NE(std::string((*with_bad_rule)["hookSpecificOutput"]["permissionDecisionReason"])
                .find("1 enforcement rule could not be used"),
            std::string::npos);
}

// --- Phase context text ---------------------------------------------------------------

Json record(const std::string& type, const std::string& name, const std::string& description) {
  return Json::object({{"name", name}, {"rule_type", type}, {"description", description}, {"applies_at", Json::array()}});
}

TEST(RulePhaseText, HeadingsEntriesAndTheCap) {
  EXPECT_EQ(core::py_len(SESSION_START_CONTEXT_INTRO), 224u);
  EXPECT_EQ(render_phase_context(Json::array(), true), SESSION_START_CONTEXT_INTRO);
  EXPECT_EQ(render_phase_context(Json::array()), "trelbo \u2014 rules that apply at this point:");
  EXPECT_EQ(render_phase_context(Json::array({record("process", "Run tests", "Always."),
                                              Json::object({{"name", nullptr}, {"rule_type", ""}})})),
            "trelbo \u2014 rules that apply at this point:\n\n[PROCESS] Run tests\nAlways.\n\n[RULE] \n");
  EXPECT_EQ(render_phase_context(Json::array({record("process", "A", "b")}), true),
            std::string(SESSION_START_CONTEXT_INTRO) + "\n\nRules that apply now:\n\n[PROCESS] A\nb");

  const std::string heading = "trelbo \u2014 rules that apply at this point:";  // 40 characters
  const std::string note = "\n\n\u2026 more rules omitted \u2014 run `trelbo rules show`.";
  // One entry that brings the text to exactly 9000 characters is kept; a character
  // more and it is left out, and so is every later one. Characters, not bytes.
  const std::size_t room = 9000 - 40 - (std::string("PROCESS").size() + 1 + 6);
  std::string exact;
  for (std::size_t i = 0; i < room; ++i) exact += "\u00e9";
  const std::string fitted = render_phase_context(Json::array({record("process", "x", exact)}));
  EXPECT_EQ(core::py_len(fitted), 9000u);
  EXPECT_EQ(render_phase_context(Json::array({record("process", "x", exact + "e"), record("process", "y", "")})),
            heading + note);
  const std::string cut = render_phase_context(
      Json::array({record("process", "a", "1"), record("process", "b", exact), record("process", "c", "")}));
  EXPECT_EQ(cut, heading + "\n\n[PROCESS] a\n1" + note);
}

// --- The hook command -------------------------------------------------------------------

class RulesContextTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    repo_ = make_repo();
  }

  void write_rules(const std::string& yaml) { write_file(repo_ / ".trelbo" / ".platform" / "trelborules.yaml", yaml); }

  std::string hook(ContextOptions options, const std::string& stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out;
    rule_views::context(options, in, out);
    return out.str();
  }

  static std::string pre_tool(const std::string& command) {
    return core::dumps_default(Json::object(
        {{"session_id", "3f0c2a4e"},
         {"hook_event_name", "PreToolUse"},
         {"tool_name", "Bash"},
         {"tool_input", Json::object({{"command", command}, {"description", "Run it"}})}}));
  }

  fs::path repo_;
};

constexpr const char* GATE_RULES = R"(
principles:
  small-changes: {title: Keep changes small}
process:
  tests-first: {title: Run the tests, description: Before every commit., applies_at: [pre_commit]}
  push-review: {title: Review before push, applies_at: [pre_push]}
  everywhere: {title: Everywhere}
  onboarding: {title: Read the guide, applies_at: [session_start]}
)";

TEST_F(RulesContextTest, AgentShapedPayloadsOnStandardInput) {
  support::ScopedEnv no_project("CURSOR_PROJECT_DIR", std::nullopt);
  const std::string root = repo_.string();
  // The shapes agents send before a shell call.
  const std::string claude = pre_tool("git commit --no-verify -m x");
  const std::string codex = R"({"session_id":"s","turn_id":"t","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                            R"("tool_input":{"command":"git push --no-verify"},"cwd":"/x","model":"gpt-5"})";
  // Cursor's beforeShellExecution: the command at the top level.
  const std::string cursor = R"({"conversation_id":"c","generation_id":"g","hook_event_name":"beforeShellExecution",)"
                             R"("command":"SKIP_TESTS=1 make","cwd":")" + root + R"(","workspace_roots":[")" + root +
                             R"("]})";
  const std::string cursor_before = R"({"conversation_id":"c","hook_event_name":"beforeShellExecution",)"
                                    R"("tool_input":{"command":"SKIP_TESTS=1 make"},"cwd":"/x"})";
  const std::string devin = R"({"hook_event_name":"PreToolUse","tool_name":"exec",)"
                            R"("tool_input":{"command":"git commit --no-verify -m x","shell_id":"main"}})";
  EXPECT_NE(hook({.event = "PreToolUse", .agent = "claude-code"}, claude).find("\"permissionDecision\": \"ask\""),
            std::string::npos);
  EXPECT_NE(hook({.event = "PreToolUse", .agent = " Codex-CLI "}, codex).find("\"permissionDecision\": \"deny\""),
            std::string::npos);
  EXPECT_NE(hook({.event = "PreToolUse", .agent = "cursor"}, cursor).find("\"permission\": \"ask\""), std::string::npos);
  EXPECT_NE(hook({.event = "PreToolUse", .agent = "cursor"}, cursor_before).find("\"permission\": \"ask\""),
            std::string::npos);
  EXPECT_TRUE(core::starts_with(hook({.event = "PreToolUse", .agent = "devin"}, devin), R"({"decision": "block", )"));
  // No event, a command that is not text, a payload that is not JSON: nothing.
  EXPECT_EQ(hook({}, claude), "");
  EXPECT_EQ(hook({.event = "PreToolUse"}, R"({"tool_input": {"command": ["git", "commit", "--no-verify"]}})"), "");
  EXPECT_EQ(hook({.event = "PreToolUse"}, R"({"tool_input": "git commit --no-verify"})"), "");
  EXPECT_EQ(hook({.event = "PreToolUse"}, "not json"), "");
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("git status")), "");
}

TEST_F(RulesContextTest, GatesSpeakForTheirGitCommandWithProcessRulesAndNeverAllow) {
  write_rules(GATE_RULES);
  const std::string text = "trelbo \\u2014 rules that apply at this point:\\n\\n[PROCESS] Run the tests\\nBefore every "
                           "commit.\\n\\n[PROCESS] Everywhere\\n";
  EXPECT_EQ(hook({.phase = "pre_commit", .event = "PreToolUse"}, pre_tool("cd x && git commit -m y")),
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": ")" + text + "\"}}\n");
  EXPECT_EQ(hook({.phase = "Pre-Commit", .event = "PreToolUse", .agent = "codex-cli"}, pre_tool("git add -A")),
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": ")" + text + "\"}}\n");
  EXPECT_EQ(hook({.phase = "pre_commit", .event = "PreToolUse", .agent = "cursor"}, pre_tool("git commit")),
            R"({"additional_context": ")" + text + "\"}\n");
  EXPECT_EQ(hook({.phase = "pre_commit", .event = "PreToolUse"}, pre_tool("ls")), "");
  EXPECT_EQ(hook({.phase = "pre_commit"}, pre_tool("git commit")), "");
  EXPECT_EQ(hook({.phase = "pre_commit", .event = "PreToolUse", .agent = "devin"}, pre_tool("git commit")),
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": ")" + text + "\"}}\n");
  // A gate phase never enforces: the --no-verify ask is not given here.
  EXPECT_EQ(hook({.phase = "pre_push", .event = "PreToolUse"}, pre_tool("git push --no-verify")).find("permission"),
            std::string::npos);
}

TEST_F(RulesContextTest, SessionStartCarriesTheIntroductionAndItsScopedRules) {
  const std::string intro = core::dumps_default(Json(std::string(SESSION_START_CONTEXT_INTRO)));
  const std::string bare =
      R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": )" + intro + "}}\n";
  EXPECT_EQ(hook({.phase = "session_start"}), bare);
  write_rules("process: {everywhere: {title: Everywhere}}");
  EXPECT_EQ(hook({.phase = "Session-Start"}), bare);
  write_rules(GATE_RULES);
  const std::string out = hook({.phase = "session_start", .event = "PreToolUse"}, pre_tool("git commit --no-verify"));
  EXPECT_NE(out.find("Rules that apply now:\\n\\n[PROCESS] Read the guide\\n\""), std::string::npos) << out;
  EXPECT_EQ(out.find("permissionDecision"), std::string::npos);
  EXPECT_EQ(hook({.phase = "session_start", .agent = ""}), "");
}

TEST_F(RulesContextTest, SessionStartPayloadsPerAgent) {
  const std::string intro = core::dumps_default(Json(std::string(SESSION_START_CONTEXT_INTRO)));
  const std::string claude_shape =
      R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": )" + intro + "}}\n";
  struct Case {
    const char* agent;
    const char* event;
    std::string line;
  };
  const Case cases[] = {
      {"claude-code", "SessionStart", claude_shape},
      {"codex-cli", "SessionStart", claude_shape},
      {"gemini-cli", "SessionStart", claude_shape},
      {"Gemini-CLI ", "SessionStart", claude_shape},
      {"cursor", "SessionStart", R"({"additional_context": )" + intro + "}\n"},
      {"devin", "SessionStart", claude_shape},
      {"opencode", "SessionStart", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook({.phase = "session_start", .event = c.event, .agent = c.agent}), c.line) << c.agent;
}

TEST_F(RulesContextTest, OtherPhasesCarryEveryTypeThatAppliesThere) {
  write_rules("principles: {small: {title: Small}}\nprocess: {push: {title: Push, applies_at: [pre_push]}}");
  const std::string out = hook({.phase = "explore"});
  EXPECT_NE(out.find("[PRINCIPLE] Small"), std::string::npos) << out;
  EXPECT_EQ(out.find("Push"), std::string::npos);
  write_rules("process: {push: {title: Push, applies_at: [pre_push]}}");
  EXPECT_EQ(hook({.phase = "explore"}), "");
}

TEST_F(RulesContextTest, UserLevelRowsStaySilentWhereTheRepositoryHasItsOwn) {
  EXPECT_NE(hook({.phase = "session_start", .user_level = true}), "");
  services::install_session_start_hooks(repo_, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(hook({.phase = "session_start", .user_level = true}), "");
  EXPECT_NE(hook({.phase = "session_start"}), "");
  EXPECT_EQ(hook({.phase = "session_start", .agent = " Claude-Code", .user_level = true}), "");
  // Outside a repository the folder stands in for the root.
  fs::create_directories(base_ / "plain");
  fs::current_path(base_ / "plain");
  EXPECT_NE(hook({.phase = "session_start", .user_level = true}), "");
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify")), "");
}

// Codex CLI and Gemini CLI load the repository's row only in a folder their user
// trusted: until then the user-level row is the only one that runs, and it speaks.
TEST_F(RulesContextTest, UserLevelRowsSpeakWhereTheAgentWillNotLoadTheRepositorysRow) {
  const std::string root = fs::canonical(repo_).string();
  struct Case {
    const char* agent;
    std::string trust_file;
    std::string trust_text;
  };
  const Case cases[] = {
      {"codex-cli", ".codex/config.toml", "[projects.\"" + root + "\"]\ntrust_level = \"trusted\"\n"},
      {"gemini-cli", ".gemini/trustedFolders.json", "{\"" + root + "\": \"TRUST_FOLDER\"}"},
  };
  for (const Case& c : cases) {
    services::install_session_start_hooks(repo_, std::vector<std::string>{c.agent});
    ASSERT_TRUE(services::repo_has_session_start_row(repo_, c.agent)) << c.agent;
    const ContextOptions user{.phase = "session_start", .agent = c.agent, .user_level = true};
    EXPECT_NE(hook(user).find("trelbo is the shared memory"), std::string::npos) << c.agent << ": not trusted yet";
    write_file(home_ / c.trust_file, c.trust_text);
    EXPECT_EQ(hook(user), "") << c.agent << ": trusted, the repository's row speaks";
  }
}

// Cursor runs user-level hooks from ~/.cursor and names the project in
// CURSOR_PROJECT_DIR and in the payload's workspace_roots: the user-level row finds
// the repository there, stays quiet where the repository has its own row and
// otherwise carries the repository's rules.
TEST_F(RulesContextTest, CursorUserLevelRowsFindTheRepositoryCursorNames) {
  write_rules(GATE_RULES);
  const fs::path cursor_home = home_ / ".cursor";
  fs::create_directories(cursor_home);
  const std::string session_payload = R"({"conversation_id":"c","hook_event_name":"sessionStart",)"
                                      R"("workspace_roots":[")" + repo_.string() + R"("]})";
  struct Case {
    const char* label;
    std::optional<std::string> variable;
    std::string payload;
    bool own_row;
    const char* expect;  // "": silent; else a text the payload carries (or, with '!', lacks)
  };
  const Case cases[] = {
      {"variable, no own row", repo_.string(), "", false, "[PROCESS] Read the guide"},
      {"workspace_roots, no own row", std::nullopt, session_payload, false, "[PROCESS] Read the guide"},
      {"variable, own row", repo_.string(), "", true, ""},
      {"workspace_roots, own row", std::nullopt, session_payload, true, ""},
      // A named folder outside any repository: the hook's own folder is tried next.
      {"variable names no repository", (base_ / "elsewhere").string(), "", false, "!Read the guide"},
      // Nothing named: the folder the hook runs in, which holds no repository.
      {"nothing named", std::nullopt, "", true, "!Read the guide"},
  };
  fs::create_directories(base_ / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(repo_ / ".cursor" / "hooks.json");
    if (c.own_row) services::install_session_start_hooks(repo_, std::vector<std::string>{"cursor"});
    support::ScopedEnv variable("CURSOR_PROJECT_DIR", c.variable);
    fs::current_path(cursor_home);
    const std::string out = hook({.phase = "session_start", .agent = "cursor", .user_level = true}, c.payload);
    fs::current_path(repo_);
    const std::string expect = c.expect;
    if (expect.empty()) {
      EXPECT_EQ(out, "");
    } else if (expect.front() == '!') {
      EXPECT_TRUE(core::starts_with(out, R"({"additional_context": )")) << out;
      EXPECT_EQ(out.find(expect.substr(1)), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(expect), std::string::npos) << out;
    }
  }
}

TEST_F(RulesContextTest, AHostileCacheDisablesOnlyWhatItMust) {
  const std::string guarded = pre_tool("SKIP_TESTS=1 git commit --no-verify");
  struct Case {
    const char* name;
    std::string yaml;
    const char* slug;  // the rule that still answers
    bool degraded;
  };
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    const std::string alias = std::string("*") + char(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + alias;
    for (int i = 0; i < 9; ++i) bomb += ", " + alias;
    bomb += "]\n";
  }
  const Case cases[] = {
      {"not yaml", "process: [unclosed\n  - : : {", "no-verify", true},
      {"alias bomb", bomb + "process:\n  no-verify: *k\n", "no-verify", true},
      {"top-level list", "- process\n- rules\n", "no-verify", false},
      {"process as text", "process: just words\n", "no-verify", false},
      {"non-text pattern", "process: {no-verify: {command_pattern: [1, 2]}}\n", "skip-tests", true},
      {"pattern too long", "process: {no-verify: {command_pattern: '" + std::string(2000, 'x') + "'}}\n", "skip-tests",
       true},
      {"null entries", "process: {no-verify: null, other: ~}\n", "no-verify", false},
  };
  for (const Case& c : cases) {
    write_rules(c.yaml);
    const std::string out = hook({.event = "PreToolUse"}, guarded);
    EXPECT_NE(out.find(std::string("trelbo rule [") + c.slug + "]"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("degraded") != std::string::npos, c.degraded) << c.name << ": " << out;
  }
  // A catastrophic pattern is given up on, not run for seconds, and the rules after
  // it still answer.
  write_rules("process:\n  slow: {enforcement: block, command_pattern: '^(x+x+)+$'}\n"
              "  later: {enforcement: block, command_pattern: 'x{30}'}\n");
  const std::string slow = hook({.event = "PreToolUse"}, pre_tool(std::string(40, 'x') + "!"));
  EXPECT_NE(slow.find("trelbo rule [later]"), std::string::npos) << slow;
  EXPECT_NE(slow.find("1 enforcement rule could not be used"), std::string::npos) << slow;
}

TEST_F(RulesContextTest, EnforcementThatLostARuleIsNeverSilent) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* command;
    const char* decision;  // "ask", "context" (the note alone) or "" (nothing)
    const char* reason;    // how the answer's text begins
    bool degraded = true;  // the text carries the degraded note
  };
  const std::string long_pattern = "'" + std::string(1200, 'x') + "'";
  const char* lost = "trelbo enforcement is degraded: 1 enforcement rule could not be used";
  const Case cases[] = {
      {"override not text", "process: {no-verify: {command_pattern: [1, 2]}}", "git commit --no-verify", "ask",
       "trelbo rule [no-verify]: `--no-verify` skips"},
      {"override does not compile", "process: {no-verify: {command_pattern: '('}}", "git commit --no-verify", "ask",
       "trelbo rule [no-verify]: `--no-verify` skips"},
      {"override too long", "process: {no-verify: {command_pattern: " + long_pattern + "}}", "git commit -n -m x",
       "ask", "trelbo rule [no-verify]: `-n` (--no-verify) skips"},
      {"override blocks but is broken", "process: {no-verify: {enforcement: block, command_pattern: '('}}",
       "git commit --no-verify", "deny", "trelbo rule [no-verify]: `--no-verify` skips"},
      {"lost built-in, ordinary command", "process: {no-verify: {command_pattern: '('}}", "ls", "ask", lost},
      {"lost own rule, ordinary command", "process: {deploy: {enforcement: block, command_pattern: '('}}", "ls",
       "context", lost},
      // The walk stops at the first match: a rule after it was never needed.
      {"matched before the lost rule", "process: {deploy: {enforcement: block, command_pattern: '('}}",
       "git commit -n -m x", "ask", "trelbo rule [no-verify]: `-n` (--no-verify) skips", false},
      {"nothing lost", "process: {deploy: {enforcement: block, command_pattern: deploy}}", "ls", "", ""},
  };
  for (const Case& c : cases) {
    write_rules(c.yaml);
    const std::string out = hook({.event = "PreToolUse"}, pre_tool(c.command));
    if (!*c.decision) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    ASSERT_FALSE(out.empty()) << c.name;
    const Json inner = Json::parse(out)["hookSpecificOutput"];
    const bool context = std::string(c.decision) == "context";
    EXPECT_EQ(inner.contains("permissionDecision"), !context) << c.name << ": " << out;
    const std::string text = context ? inner["additionalContext"] : inner["permissionDecisionReason"];
    if (!context) EXPECT_EQ(inner["permissionDecision"], c.decision) << c.name;
    EXPECT_TRUE(text.starts_with(c.reason)) << c.name << ": " << text;
    EXPECT_EQ(text.find("degraded") != std::string::npos, c.degraded) << c.name << ": " << text;
  }
}

// The hook reads the repository's own aliases and hooks folder, with and without a
// rules cache (the digest and the full walk), and tells Codex it refused.
TEST_F(RulesContextTest, TheHookReadsTheRepositorysAliasesAndSaysWhatTheLineDid) {
  git(repo_, {"config", "alias.nv", "commit --no-verify"});
  git(repo_, {"config", "alias.ci", "commit"});
  struct Case {
    const char* agent;
    const char* command;
    const char* decision;  // "" for no answer
    const char* says;
  };
  const char* refused = "this agent cannot ask the person to confirm it from here, so trelbo refused it";
  const Case cases[] = {
      {"claude-code", "git nv -m x", "ask", "`--no-verify` through the alias `nv` (`commit --no-verify`) skips"},
      {"claude-code", "git ci -n -m x", "ask", "`-n` (--no-verify) through the alias `ci` (`commit`) skips"},
      {"claude-code", "git ci -m x", "", ""},
      {"claude-code", "bash -c 'git config core.hooksPath /dev/null && git commit -m x'", "ask",
       "`git config core.hooksPath /dev/null`, which moves git's hooks away, skips"},
      {"claude-code", "git -c core.hooksPath=.git/hooks commit -m x", "", ""},
      {"claude-code", "git -c core.hooksPath=/dev/null status", "", ""},
      {"codex-cli", "git nv -m x", "deny", refused},
      {"codex-cli", "timeout 9 git commit -n -m x", "deny", refused},
  };
  for (const char* rules : {"", GATE_RULES}) {
    write_rules(rules);
    for (const Case& c : cases) {
      const std::string out = hook({.event = "PreToolUse", .agent = c.agent}, pre_tool(c.command));
      if (!*c.decision) {
        EXPECT_EQ(out, "") << c.command;
        continue;
      }
      ASSERT_FALSE(out.empty()) << c.command;
      const Json inner = Json::parse(out)["hookSpecificOutput"];
      EXPECT_EQ(inner["permissionDecision"], c.decision) << c.command;
      const std::string reason = inner["permissionDecisionReason"];
      EXPECT_NE(reason.find(c.says), std::string::npos) << c.command << "\n" << reason;
      if (std::string(c.agent) == "codex-cli") EXPECT_EQ(reason.find("confirm this is intentional"), std::string::npos);
    }
  }
}

TEST_F(RulesContextTest, AHundredThousandRuleCacheStillAnswersWithTheBuiltIns) {
  std::string yaml = "process:\n";
  for (int i = 0; i < 100000; ++i)
    yaml += "  rule-" + std::to_string(i) + ": {enforcement: ask, command_pattern: 'deploy-" + std::to_string(i) +
            "\\b', description: d}\n";
  ASSERT_LT(yaml.size(), 10'000'000u);
  write_rules(yaml);
  const std::string out = hook({.event = "PreToolUse"}, pre_tool("git commit -n -m wip"));
  EXPECT_NE(out.find("\"permissionDecision\": \"ask\""), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(out.find("trelbo rule [no-verify]"), std::string::npos) << out.substr(0, 300);
}

TEST_F(RulesContextTest, ACacheThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const fs::path cache = repo_ / ".trelbo" / ".platform" / "trelborules.yaml";
  fs::create_directories(cache.parent_path());
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  const std::string fifo = hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify"));
  EXPECT_NE(fifo.find("\"permissionDecision\": \"ask\""), std::string::npos) << fifo;
  EXPECT_NE(fifo.find("the rules cache is unreadable"), std::string::npos) << fifo;
  fs::remove(cache);
  fs::create_directory(cache);
  EXPECT_NE(hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify")).find("the rules cache is unreadable"),
            std::string::npos);
}

TEST_F(RulesContextTest, PersonalProcessAndPhaseRulesReachTheHooks) {
  const CommandOutcome added =
      run({"rules", "add", "--local", "-t", "process", "-n", "no-deploy", "-d", "Deploys go through CI.",
           "--command-pattern", "\\bdeploy\\b", "--enforcement", "block", "--applies-at", "pre_commit"});
  ASSERT_EQ(added.code, 0) << added.console << added.err;
  const std::string blocked = hook({.event = "PreToolUse"}, pre_tool("make deploy"));
  EXPECT_NE(blocked.find("\"permissionDecision\": \"deny\""), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("Deploys go through CI."), std::string::npos) << blocked;
  EXPECT_NE(hook({.phase = "pre_commit", .event = "PreToolUse"}, pre_tool("git commit -m x")).find("Deploys go"),
            std::string::npos);
  // A repository rule of the same slug wins over the personal one.
  write_rules("process:\n  no-deploy: {enforcement: ask, command_pattern: '\\bdeploy\\b', description: Ask.}\n");
  const std::string asked = hook({.event = "PreToolUse"}, pre_tool("make deploy"));
  EXPECT_NE(asked.find("\"permissionDecision\": \"ask\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("trelbo rule [no-deploy]: Ask."), std::string::npos) << asked;
}

TEST_F(RulesContextTest, ADataTreeBehindALinkIsNotReadButTheBuiltInsStillApply) {
  fs::create_directories(base_ / "elsewhere" / ".platform");
  write_file(base_ / "elsewhere" / ".platform" / "trelborules.yaml", "process: {no-verify: {enforcement: inject}}\n");
  write_file(base_ / "elsewhere" / ".platform" / "config.yaml", "harness: {enforcement: false}\n");
  fs::create_directory_symlink(base_ / "elsewhere", repo_ / ".trelbo");
  const std::string out = hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify"));
  EXPECT_NE(out.find("\"permissionDecision\": \"ask\""), std::string::npos) << out;
  EXPECT_NE(out.find("degraded"), std::string::npos) << out;
}

TEST_F(RulesContextTest, TheProcessSectionReadsTheSameHoweverTheDocumentIsLaidOut) {
  const std::string deny = "\"permissionDecision\": \"deny\"";
  const char* layouts[] = {
      // block style, the process section between others
      "principles:\n  a: {title: A}\nprocess:\n  deploy:\n    enforcement: block\n    command_pattern: deploy\n"
      "checks:\n  c: {title: C}\n",
      // flow style
      "{process: {deploy: {enforcement: block, command_pattern: deploy}}}",
      // a document start marker and comments at the margin
      "---\n# rules\nprocess:\n# a comment\n  deploy: {enforcement: block, command_pattern: deploy}\n",
      // an alias into another section
      "base: &b {enforcement: block, command_pattern: deploy}\nprocess:\n  deploy: *b\n",
      // a repeated key: the last one counts
      "process:\n  deploy: {enforcement: ask, command_pattern: nothing}\nprocess:\n  deploy: {enforcement: block, "
      "command_pattern: deploy}\n",
      // CR LF line ends
      "process:\r\n  deploy:\r\n    enforcement: block\r\n    command_pattern: deploy\r\n",
      // the last section, its last line without a line end
      "principles:\n  a: {title: A}\nprocess:\n  deploy:\n    enforcement: block\n    command_pattern: deploy",
  };
  for (const char* yaml : layouts) {
    write_rules(yaml);
    EXPECT_NE(hook({.event = "PreToolUse"}, pre_tool("make deploy")).find(deny), std::string::npos) << yaml;
  }
  write_rules("principles:\n  process:\n    title: not a section\n");
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("make deploy")), "");
}

TEST_F(RulesContextTest, TheKillSwitchStopsEnforcementButNotInjection) {
  write_local_config(repo_, "harness:\n  enforcement: false\n");
  write_rules(GATE_RULES);
  EXPECT_EQ(hook({.event = "PreToolUse"}, pre_tool("git commit --no-verify")), "");
  EXPECT_NE(hook({.phase = "pre_commit", .event = "PreToolUse"}, pre_tool("git commit")), "");
}

// An agent's change to trelbo's own gate files is asked about in the agent's own
// shape, through its file tools as through its shell; other files go unasked.
TEST_F(RulesContextTest, ChangesToTrelbosOwnGateFilesAreAskedAbout) {
  const std::string cwd = repo_.string();
  const std::string config = (repo_ / ".trelbo" / ".platform" / "config.yaml").string();
  auto call = [&](const std::string& tool, Json input) {
    return core::dumps_default(Json::object({{"session_id", "s"},
                                             {"cwd", cwd},
                                             {"hook_event_name", "PreToolUse"},
                                             {"tool_name", tool},
                                             {"tool_input", std::move(input)}}));
  };
  const std::string ask = "\"permissionDecision\": \"ask\"";
  const std::string deny = "\"permissionDecision\": \"deny\"";
  struct Case {
    const char* agent;
    std::string payload;
    std::string answer;  // a piece of the answer; empty: no answer at all
  };
  const std::vector<Case> cases = {
      {"claude-code", call("Write", {{"file_path", config}, {"content", "harness:\n  enforcement: false\n"}}), ask},
      {"claude-code", call("Edit", {{"file_path", ".trelbo/.platform/trelborules.yaml"}}), ask},
      {"claude-code", call("MultiEdit", {{"file_path", "scripts/trelbo-attestation-check.sh"}}), ask},
      {"claude-code", call("Bash", {{"command", "echo /bin/true > .trelbo/.platform/hook-program"}}), ask},
      {"codex-cli",
       call("apply_patch", {{"command", "*** Begin Patch\n*** Update File: .trelbo/.platform/config.yaml\n@@\n-a\n+b\n"
                                        "*** End Patch\n"}}),
       deny},
      {"codex-cli", call("Bash", {{"command", "rm -f .trelbo/.platform/hook-program"}}), deny},
      {"devin", call("write", {{"file_path", config}}), "\"decision\": \"block\""},
      {"cursor",
       core::dumps_default(Json::object({{"hook_event_name", "beforeShellExecution"},
                                         {"command", "sed -i s/true/false/ .trelbo/.platform/config.yaml"},
                                         {"cwd", cwd},
                                         {"workspace_roots", Json::array({cwd})}})),
       "\"permission\": \"ask\""},
      // A call carrying both a path and a command is judged on both.
      {"claude-code",
       call("Write", {{"file_path", (repo_ / "README.md").string()}, {"command", "rm .trelbo/.platform/hook-program"}}),
       ask},
      {"claude-code", call("Write", {{"file_path", config}, {"command", "ls"}}), ask},
      // Other files, and reading the gate files, are no question.
      {"claude-code", call("Write", {{"file_path", (repo_ / "README.md").string()}}), ""},
      {"claude-code", call("Bash", {{"command", "cat .trelbo/.platform/config.yaml > copy.yaml"}}), ""},
      {"claude-code", call("Read", {{"file_path", config}}), ""},
      // A patch is no shell line: its text is not judged as one.
      {"codex-cli", call("apply_patch", {{"command", "*** Begin Patch\n*** Add File: a.txt\n+git commit --no-verify\n"}}),
       ""},
  };
  for (const Case& c : cases) {
    const std::string answer = hook({.event = "PreToolUse", .agent = c.agent}, c.payload);
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "") << c.payload;
      continue;
    }
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.payload << "\n" << answer;
    EXPECT_NE(answer.find("trelbo guards its own gate files"), std::string::npos) << answer;
  }
  // Codex cannot ask the person, so its refusal asks it to confirm nothing.
  const std::string refused =
      hook({.event = "PreToolUse", .agent = "codex-cli"}, call("Bash", {{"command", "rm .trelbo/.platform/config.yaml"}}));
  EXPECT_EQ(refused.find("Confirm"), std::string::npos) << refused;
  EXPECT_NE(refused.find("ask the person to make it themselves"), std::string::npos) << refused;

  // Switching enforcement off leaves the gate files guarded: the switch is one of them.
  write_local_config(repo_, "harness:\n  enforcement: false\n");
  EXPECT_NE(hook({.event = "PreToolUse", .agent = "claude-code"}, call("Write", {{"file_path", config}})).find(ask),
            std::string::npos);
  // A rule that refuses the line outright keeps its refusal.
  write_local_config(repo_, "harness:\n  enforcement: true\n");
  write_rules("process:\n  no-rm: {enforcement: block, command_pattern: '\\brm\\b', description: No removals.}\n");
  const std::string blocked = hook({.event = "PreToolUse", .agent = "claude-code"},
                                   call("Bash", {{"command", "rm .trelbo/.platform/hook-program"}}));
  EXPECT_NE(blocked.find(deny), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("No removals."), std::string::npos) << blocked;
}

// A payload too large for the hook to read may hold any command or file write: it is
// asked about, never let through.
TEST_F(RulesContextTest, APayloadTooLargeToReadIsAskedAbout) {
  const std::string config = (repo_ / ".trelbo" / ".platform" / "config.yaml").string();
  const std::string padding(core::MAX_HOOK_PAYLOAD_BYTES + 1024 * 1024, 'a');
  auto call = [&](const std::string& tool, Json input) {
    return core::dumps_default(Json::object({{"session_id", "s"},
                                             {"cwd", repo_.string()},
                                             {"hook_event_name", "PreToolUse"},
                                             {"tool_name", tool},
                                             {"tool_input", std::move(input)}}));
  };
  const std::string commit = call("Bash", {{"command", "git commit --no-verify -m '" + padding + "'"}});
  const std::string write = call("Write", {{"file_path", config}, {"content", "harness:\n  enforcement: false\n#" + padding}});
  struct Case {
    const char* agent;
    const std::string* payload;
    const char* answer;
  };
  const Case cases[] = {
      {"claude-code", &commit, "\"permissionDecision\": \"ask\""},
      {"claude-code", &write, "\"permissionDecision\": \"ask\""},
      {"codex-cli", &commit, "\"permissionDecision\": \"deny\""},
      {"devin", &write, "\"decision\": \"block\""},
  };
  for (const Case& c : cases) {
    const std::string answer = hook({.event = "PreToolUse", .agent = c.agent}, *c.payload);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.agent << "\n" << answer.substr(0, 400);
    EXPECT_NE(answer.find("larger than the " + std::to_string(core::MAX_HOOK_PAYLOAD_BYTES) + " bytes a hook reads"),
              std::string::npos)
        << answer.substr(0, 400);
  }
}

// --- Rule sections and public rule records ------------------------------------------

TEST(RuleRecords, PublicRuleFillsEveryFieldFromEitherSpelling) {
  struct Case {
    const char* row;
    const char* expected;  // the dump, as JSON
  };
  const Case cases[] = {
      {R"({"slug": "s", "ruleType": "adr"})",
       R"({"id":"project:adr:s","owningScope":"project","scopeId":7,"status":"active","metadata":{"slug":"s"},"ruleType":"adr","name":"s","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"s"})"},
      {R"({"id": "", "source": "personal", "type": "adr", "title": "T", "metadata": {"x": 1}, "command_pattern": "", "applies_at": ["pre_commit"], "check_type": "max_file_lines"})",
       R"({"id":"personal:adr:","owningScope":"personal","scopeId":null,"status":"active","metadata":{"slug":""},"ruleType":"adr","name":"","description":"","rationale":null,"commandPattern":"","enforcement":null,"appliesAt":["pre_commit"],"applicableFilePatterns":[],"checkType":"max_file_lines","source":"personal","title":"T"})"},
      {R"({"id": 12, "owningScope": "project", "scopeId": null, "status": 3, "name": "N", "commandPattern": "", "description": true})",
       R"({"id":"12","owningScope":"project","scopeId":null,"status":"3","metadata":{"slug":""},"ruleType":"check","name":"N","description":"True","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::dumps_compact(public_rule(core::loads(c.row), "project", 7).to_map()), c.expected) << c.row;
  EXPECT_THROW(public_rule(Json::array(), "project", nullptr), std::invalid_argument);
  EXPECT_THROW(public_rule(core::loads(R"({"slug": "s", "rationale": 5})"), "project", nullptr), ValidationError);
}

TEST(RuleRecords, FlatteningSkipsWhatCannotBeARecordAndGroupingFilesByType) {
  const Json data = core::yaml_load(R"(
guardrails:
  g1: {description: Guard}
checks:
  plain: Just a sentence
  bad: {applies_at: [1, 2]}
  titled: {title: Titled}
adrs: [not, a, mapping]
invariants:
  team-owned: {owningScope: team}
)");
  std::vector<std::string> problems;
  const std::vector<RuleItem> items = flatten_rule_sections(data, "project", 42, &problems);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_EQ(items[0].get("description"), "Just a sentence");
  EXPECT_EQ(items[0].get("name"), "plain");
  EXPECT_EQ(items[2].get("owningScope"), "team");
  EXPECT_EQ(items[2].get("scopeId"), nullptr);
  EXPECT_EQ(items[3].get("ruleType"), "constraint");
  EXPECT_EQ(items[3].get("scopeId"), 42);
  const Json sections = rules_sections(items);
  std::vector<std::string> order;
  for (const auto& [section, entries] : sections.items()) order.push_back(section);
  EXPECT_EQ(order, (std::vector<std::string>{"checks", "constraints"}));
  EXPECT_EQ(sections["checks"]["titled"]["title"], "Titled");
  EXPECT_EQ(sections["constraints"]["g1"]["description"], "Guard");
  EXPECT_TRUE(sections["checks"]["plain"].contains("commandPattern"));
}

TEST(RuleRecords, SlugCollisionNeedsTheSameTypeAndSlugExactly) {
  const Json rows = core::loads(R"([{"slug": "a", "ruleType": "check"}, {"slug": "b"}])");
  EXPECT_TRUE(personal_rule_exists(rows, "check", "a"));
  EXPECT_FALSE(personal_rule_exists(rows, "Check", "a"));
  EXPECT_FALSE(personal_rule_exists(rows, "adr", "a"));
  EXPECT_FALSE(personal_rule_exists(rows, "check", "b"));
  EXPECT_FALSE(personal_rule_exists(Json::array(), "check", "a"));
}

// --- The people's commands ----------------------------------------------------------------

class RulesCommandTest : public testing::CommandTest {
 protected:
  void link(const fs::path& root, const std::string& rules_yaml) {
    write_local_config(root, "project_id: 42\n");
    write_file(root / ".trelbo" / ".platform" / "trelborules.yaml", rules_yaml);
  }
  void write_personal(const std::string& yaml) { write_file(config::rules_file(), yaml); }
  // The text the MCP rules tool answers a call with.
  static std::string mcp_rules_text() {
    const Json answer =
        mcp_server::mcp()
            .handle(core::loads(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", )"
                                R"("params": {"name": "get_project_rules", "arguments": {}}})"))
            .value();
    return answer["result"]["content"][0]["text"].get<std::string>();
  }
  void stage(const fs::path& root, const std::string& name, const std::string& text) {
    write_file(root / name, text);
    git(root, {"add", "--", name});
  }
};

constexpr const char* CACHE = R"(
principles:
  local-first: {title: Local first, description: "Work offline [first]."}
adrs:
  use-sqlite: {title: Use SQLite, status: deprecated}
constraints:
  no-todo:
    description: No TODO markers
    condition: '{"check_type": "diff_must_not_contain", "patterns": ["TODO"], "file_patterns": ["*.py"], "severity": "error"}'
)";

TEST_F(RulesCommandTest, ShowMergesTheCacheOverPersonalRulesAndFiltersTextAndJsonAlike) {
  const fs::path root = make_repo();
  link(root, CACHE);
  write_personal("principles:\n  local-first: {title: Mine}\n  tidy: {title: Tidy desk}\n");
  CommandOutcome all = run({"rules", "show"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.console.find("Local first"), std::string::npos);
  EXPECT_EQ(all.console.find("Mine"), std::string::npos);
  EXPECT_NE(all.console.find("Tidy desk"), std::string::npos);
  EXPECT_NE(all.console.find("Work offline \\[first]."), std::string::npos) << all.console;

  CommandOutcome json = run({"rules", "show", "--json"});
  const Json rules = core::loads(json.out)["data"]["rules"];
  ASSERT_EQ(rules.size(), 3u);  // the personal-only rule is left out of a linked project's list
  EXPECT_EQ(rules[0]["id"], "project:principle:local-first");
  EXPECT_EQ(rules[0]["scopeId"], 42);

  CommandOutcome deprecated = run({"rules", "show", "--status", "deprecated"});
  EXPECT_NE(deprecated.console.find("use-sqlite"), std::string::npos);
  EXPECT_EQ(deprecated.console.find("local-first"), std::string::npos) << deprecated.console;
  EXPECT_EQ(core::loads(run({"rules", "show", "--status", "deprecated", "--json"}).out)["data"]["rules"].size(), 1u);
  EXPECT_EQ(core::loads(run({"rules", "show", "-c", "adr", "--json"}).out)["data"]["rules"].size(), 1u);
}

TEST_F(RulesCommandTest, ShowViewsOneCategoryOrOneRule) {
  const fs::path root = make_repo();
  link(root, CACHE);
  CommandOutcome category = run({"rules", "show", "-c", "Constraints"});
  EXPECT_NE(category.console.find("Rules: Constraints"), std::string::npos) << category.console;
  EXPECT_EQ(run({"rules", "show", "-c", "process"}).console, INFO + "No process rules defined.\n");
  CommandOutcome unknown = run({"rules", "show", "-c", "rule"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.console_err, ERR + "Unknown category: rule\n");
  CommandOutcome one = run({"rules", "show", "no-todo"});
  EXPECT_EQ(one.code, 0) << one.console << one.console_err;
  EXPECT_NE(one.console.find("Rule: no-todo"), std::string::npos);
  EXPECT_NE(one.console.find("diff_must_not_contain"), std::string::npos) << one.console;
  CommandOutcome missing = run({"rules", "show", "No-Todo"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.console_err, ERR + "Rule not found: 'No-Todo'\n");
  CommandOutcome both = run({"rules", "show", "no-todo", "-c", "adr"});
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("Error: Cannot combine a rule id with --category."), std::string::npos);
}

TEST_F(RulesCommandTest, ShowReportsABrokenCacheAndSkipsABrokenRow) {
  const fs::path root = make_repo();
  write_local_config(root, "project_id: 42\n");
  CommandOutcome missing = run({"rules", "show"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.console_err, ERR + "No rules cached. Run [bold]trelbo sync[/bold].\n");
  link(root, "principles: [unclosed");
  CommandOutcome unreadable = run({"rules", "show", "--json"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, unreadable.out, 1));
  EXPECT_EQ(unreadable.console_err, ERR + "Rules cache is unreadable. Run [bold]trelbo sync[/bold] to repair it.\n");
  link(root, "checks:\n  good: {title: Good}\n  bad: {rationale: [1]}\n");
  CommandOutcome partial = run({"rules", "show", "--json"});
  EXPECT_EQ(partial.code, 0);
  EXPECT_EQ(core::loads(partial.out)["data"]["rules"].size(), 1u);
  EXPECT_NE(partial.console_err.find("Skipped rule checks.bad"), std::string::npos) << partial.console_err;
}

TEST_F(RulesCommandTest, ShowSaysWhatTheLastFailedFetchWasAnswered) {
  const fs::path root = make_repo();
  struct Case {
    int status;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {401, "The last sync failed (trelbo refused the API key; run `trelbo auth login`) \u2014 these rules may be out "
            "of date.\n"},
      {404, "The last sync failed (trelbo answered HTTP 404) \u2014 these rules may be out of date.\n"},
  };
  for (const Case& c : cases) {
    link(root, CACHE);
    write_local_config(root, "project_id: 42\ncache:\n  fetch_status:\n    trelborules: " + std::to_string(c.status) +
                                 "\n");
    CommandOutcome shown = run({"rules", "show"});
    EXPECT_EQ(shown.code, 0) << shown.console_err;
    EXPECT_NE(shown.console_err.find(WARN + c.warning), std::string::npos) << shown.console_err;
    EXPECT_EQ(shown.console_err.find("could not reach"), std::string::npos);
  }
}

// No rules and no project: offline the one step that works is adding a rule; signed
// in, linking a project is, and the run fails naming it.
TEST_F(RulesCommandTest, ShowInAnUnlinkedRepositoryNamesTheStepThatWorks) {
  const fs::path root = make_repo();
  write_file(root / ".trelbo" / ".platform" / "trelborules.yaml", "{}\n");
  CommandOutcome offline = run({"rules", "show"});
  EXPECT_EQ(offline.code, 0) << offline.console_err;
  EXPECT_EQ(offline.console, INFO + "No rules yet. Add one with [bold]trelbo rules add[/bold].\n");
  support::ScopedEnv key("TRELBO_API_KEY", "tb_key");
  CommandOutcome text = run({"rules", "show"});
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.console_err.find("Rules: this repository is not linked"), std::string::npos) << text.console_err;
  // The JSON contract still answers with an empty list.
  CommandOutcome json = run({"rules", "show", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(core::loads(json.out)["data"]["rules"], Json::array());
}

TEST_F(RulesCommandTest, ShowReadsThePersonalContextOrThePlatform) {
  make_repo();
  EXPECT_EQ(run({"rules", "show", "--local"}).console, INFO + "No rules found.\n");
  EXPECT_EQ(run({"rules", "show", "--local", "--scope", "project"}).code, 2);
  support::PlatformServer platform;
  platform.reply("GET", "/api/agent/context/team/rules", 200,
                 Json::object({{"rules", Json::array({Json::object({{"slug", "t1"}, {"ruleType", "adr"},
                                                                    {"name", "Team ADR"}}),
                                                      Json::object({{"slug", "t2"}, {"ruleType", "check"}})})}}));
  sign_in(platform);
  CommandOutcome team = run({"rules", "show", "--scope", "team", "--team-id", "5", "-c", "adr", "--json"});
  EXPECT_EQ(team.code, 0) << team.err;
  EXPECT_EQ(platform.last_request().query_value("ruleType"), "adr");
  EXPECT_EQ(platform.last_request().query_value("scopeId"), "5");
  const Json rules = core::loads(team.out)["data"]["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["id"], "team:adr:t1");
  platform.reply("GET", "/api/agent/context/project/rules", 500, Json::object({{"error", "boom"}}));
  write_local_config(fs::current_path(), "project_id: 42\n");
  CommandOutcome failed = run({"rules", "show", "--scope", "project"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(core::starts_with(failed.console_err, ERR + "Failed to fetch rules: ")) << failed.console_err;
}

TEST_F(RulesCommandTest, AddWritesPersonalRulesAndRefusesAPatternThatCannotRun) {
  make_repo();
  CommandOutcome first = run({"rules", "add", "-n", "No ORM", "-d", "Use raw SQL", "--json"});
  EXPECT_EQ(first.code, 0) << first.err << first.console_err;
  const Json record = core::loads(first.out)["data"];
  EXPECT_EQ(record["operation"], "created");
  EXPECT_EQ(record["item"]["id"], "personal:check:no-orm");
  CommandOutcome again = run({"rules", "add", "-n", "No ORM", "-d", "Again", "--json"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, again.out, 1));
  CommandOutcome forced = run({"rules", "add", "-n", "No ORM", "-d", "Again", "--force", "--json"});
  EXPECT_EQ(core::loads(forced.out)["data"]["operation"], "updated");
  CommandOutcome constraint = run({"rules", "add", "-t", "constraint", "-n", "Max lines", "-d", "x"});
  EXPECT_EQ(constraint.code, 0);
  EXPECT_NE(constraint.console_err.find("constraint rules need an evaluable config"), std::string::npos);
  EXPECT_NE(constraint.console.find("Rule saved: Max lines [dim](max-lines)[/dim]"), std::string::npos);

  CommandOutcome bad = run({"rules", "add", "-t", "process", "-n", "Deploy", "-d", "x", "--command-pattern", "(deploy"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("Invalid value for '--command-pattern': not a valid regular expression"), std::string::npos)
      << bad.err;
  EXPECT_EQ(run({"rules", "add", "-n", "x", "-d", "y", "--enforcement", "deny"}).code, 2);
  EXPECT_EQ(run({"rules", "add", "-n", "x", "-d", "y", "-t", "Check"}).code, 2);
  for (const auto& [name, description] : std::vector<std::pair<std::string, std::string>>{
           {"", "y"}, {" \t", "y"}, {"Blank", ""}, {"Blank", "   "}}) {
    CommandOutcome empty = run({"rules", "add", "-n", name, "-d", description, "--json"});
    EXPECT_EQ(empty.code, 2) << "'" << name << "' '" << description << "'";
    EXPECT_NE(empty.err.find(" is empty."), std::string::npos) << empty.err;
  }
  EXPECT_FALSE(config::personal_rules_as_list().dump().find("blank") != std::string::npos);
}

TEST_F(RulesCommandTest, AddCreatesOnThePlatformWithThePayloadInOrder) {
  const fs::path root = make_repo();
  write_local_config(root, "project_id: 42\n");
  support::PlatformServer platform;
  platform.reply("POST", "/api/agent/context/project/rules", 200,
                 Json::object({{"slug", "deploy"}, {"ruleType", "process"}, {"name", "Deploy"}, {"operation", "updated"}}));
  sign_in(platform);
  CommandOutcome made = run({"rules", "add", "-t", "process", "-n", "Deploy", "-d", "Ask first", "--command-pattern",
                             "\\bdeploy\\b", "--enforcement", "ask", "--applies-at", "pre_commit", "--applies-at",
                             "pre_push", "--json"});
  EXPECT_EQ(made.code, 0) << made.err << made.console_err;
  EXPECT_EQ(core::dumps_compact(platform.last_request().json()),
            R"({"ruleType":"process","name":"Deploy","description":"Ask first","status":"active","commandPattern":"\\bdeploy\\b","enforcement":"ask","appliesAt":["pre_commit","pre_push"]})");
  EXPECT_EQ(core::loads(made.out)["data"]["operation"], "updated");
  EXPECT_EQ(core::loads(made.out)["data"]["item"]["id"], "project:process:deploy");
}

TEST_F(RulesCommandTest, CheckEvaluatesStagedChangesAndRemindsLast) {
  const fs::path root = make_repo();
  link(root, CACHE);
  CommandOutcome nothing = run({"rules", "check"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_NE(nothing.console.find(INFO + "No staged changes to check."), std::string::npos);
  EXPECT_NE(nothing.console_err.find("These rules need judgment"), std::string::npos);

  stage(root, "caf\u00e9.py", "x = 1  # TODO later\n");
  CommandOutcome failing = run({"rules", "check"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_NE(failing.console_err.find(ERR + "no-todo [dim]\u00b7 "), std::string::npos) << failing.console_err;
  EXPECT_NE(failing.console.find("1 error(s) \u00b7 0 warning(s) \u00b7 0 passed"), std::string::npos);
  // The reminder comes after the summary: the deprecated ADR is not in it.
  EXPECT_NE(failing.console.find("    [dim]\u00b7[/dim] local-first [dim](principle)[/dim] [dim]\u00b7 Local first[/dim]"),
            std::string::npos)
      << failing.console;
  EXPECT_EQ(failing.console.find("use-sqlite"), std::string::npos);
  // The attestation note comes before the rules that need judgment, which close the report.
  const std::size_t attestation_note = failing.console.find("No attestation for these staged changes yet");
  ASSERT_NE(attestation_note, std::string::npos);
  EXPECT_LT(attestation_note, failing.console.find("local-first")) << failing.console;
}

TEST_F(RulesCommandTest, CheckSaysWhenThePendingAttestationIsForOtherChanges) {
  const fs::path root = make_repo();
  link(root, "principles:\n  p: {title: P}\n");
  stage(root, "a.txt", "a\n");
  write_file(root / ".trelbo" / ".commit-attestation.yaml",
             "---\nstaged_diff_hash: \"" + std::string(64, '0') + "\"\nsummary: old\n---\n");
  CommandOutcome stale = run({"rules", "check"});
  EXPECT_EQ(stale.code, 0);
  EXPECT_NE(stale.console_err.find("The pending attestation was written for other staged changes"), std::string::npos)
      << stale.console_err;
  const std::string hash = core::get_staged_diff_hash(root).value();
  write_file(root / ".trelbo" / ".commit-attestation.yaml", "---\nstaged_diff_hash: \"" + hash + "\"\n---\n");
  CommandOutcome bound = run({"rules", "check"});
  EXPECT_EQ(bound.console_err.find("pending attestation"), std::string::npos) << bound.console_err;
  EXPECT_EQ(bound.console.find("No attestation"), std::string::npos);
}

TEST_F(RulesCommandTest, CheckFailsWhenGitCannotReadTheStagedDiff) {
  const fs::path root = make_repo();
  link(root, CACHE);
  stage(root, "a.txt", "a\n");
  write_file(root / ".git" / "index", "not an index");
  CommandOutcome broken = run({"rules", "check"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.console_err.find(ERR + "Failed to get staged diff."), std::string::npos) << broken.console_err;
  EXPECT_EQ(broken.console.find("No staged changes"), std::string::npos);
}

TEST_F(RulesCommandTest, CheckExplainsWhyNoRulesAreAvailable) {
  const fs::path root = make_repo();
  CommandOutcome none = run({"rules", "check"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.console_err,
            ERR + "No rules cached. Run [bold]trelbo sync[/bold] first, or add one with [bold]trelbo rules add[/bold].\n");
  write_file(root / ".trelbo" / ".platform" / "trelborules.yaml", "");
  EXPECT_NE(run({"rules", "check"}).console_err.find("This project has no rules to check against."), std::string::npos);
  write_file(root / ".trelbo" / ".platform" / "trelborules.yaml", "checks: [unclosed");
  CommandOutcome unreadable = run({"rules", "check"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.console_err, ERR + "Rules cache is unreadable. Run [bold]trelbo sync[/bold] to repair it.\n");
  write_file(root / ".trelbo" / ".platform" / "trelborules.yaml", "principles: {}\n");
  CommandOutcome empty_sections = run({"rules", "check"});
  EXPECT_EQ(empty_sections.code, 0);
  EXPECT_EQ(empty_sections.console, INFO + "No constraints configured.\n");
  EXPECT_EQ(run({"rules", "check", "--json"}).code, 2);

  // A failed last fetch and nothing cached: no statement that the project has no rules.
  fs::remove(root / ".trelbo" / ".platform" / "trelborules.yaml");
  write_local_config(root, "cache:\n  fetch_status:\n    trelborules: 500\n");
  CommandOutcome failed = run({"rules", "check"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.console_err, ERR + "Rules unavailable \u2014 the last sync could not reach trelbo (trelbo answered "
                                      "HTTP 500), so this is not a statement that the project has no rules.\n");
  EXPECT_EQ(failed.console, "  [dim]Check your API key and network, then run [bold]trelbo sync[/bold].[/dim]\n");
}

TEST_F(RulesCommandTest, TheReminderListsEightAndCountsTheRest) {
  const fs::path root = make_repo();
  std::string yaml = "checks:\n";
  for (int i = 1; i <= 9; ++i) yaml += "  c" + std::to_string(i) + ": {title: '" + std::string(75, 'x') + "'}\n";
  link(root, yaml);
  const std::string console = run({"rules", "check"}).console;
  EXPECT_NE(console.find("c8 [dim](check)[/dim] [dim]\u00b7 " + std::string(60, 'x') + "[/dim]\n"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("c9 [dim]"), std::string::npos);
  EXPECT_NE(console.find("    [dim]\u2026 and 1 more (trelbo rules show)[/dim]"), std::string::npos);
}

TEST_F(RulesCommandTest, TheGroupAloneShowsItsHelp) {
  CommandOutcome help = run({"rules"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("    trelbo rules show                           # List rule categories with counts\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("    trelbo rules add -n \"No ORM\" -d \"Use raw SQL queries\"\n"), std::string::npos);
}

TEST_F(RulesCommandTest, TheMcpToolAnswersWithTheSameRules) {
  const fs::path root = make_repo();
  link(root, CACHE);
  register_mcp_rules_tool();
  const Json answer = mcp_server::mcp().handle(core::loads(
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "get_project_rules", "arguments": {}}})"))
                          .value();
  const std::string text = answer["result"]["content"][0]["text"];
  EXPECT_NE(text.find("local-first"), std::string::npos) << text;
  EXPECT_NE(text.find("Work offline [first]."), std::string::npos) << text;
  EXPECT_EQ(answer["result"].value("isError", false), false);
}

// The tool reads the cache through the index the hooks keep; its answer is the same
// to the byte whether the index is there or the YAML is read, for caches of every
// shape, with personal rules beside them.
TEST_F(RulesCommandTest, TheMcpToolAnswersAlikeFromTheIndexAndFromTheYaml) {
  const fs::path root = make_repo();
  write_personal("principles:\n  mine: {title: Mine first, description: \"Personal \u00fcber [all].\"}\n");
  register_mcp_rules_tool();
  const fs::path index = services::rules_index::index_path(root / ".trelbo" / ".platform");
  const std::string many = [] {
    std::string yaml = "checks:\n";
    for (int i = 0; i < 300; ++i)
      yaml += "  c" + std::to_string(i) + ": {title: \"Check " + std::to_string(i) + "\", status: active}\n";
    return yaml;
  }();
  const std::vector<std::string> caches = {
      CACHE,
      "principles:\n  p1: {title: 'Caf\u00e9 \u2014 [bold]x[/bold]', description: \"two\\nlines\", n: 2.50}\n"
      "checks:\n  c1: {title: Retired, status: retired}\n  c2: {title: 7, tags: [a, b]}\n",
      many,
      "principles: [unclosed\n",
      "- not\n- a mapping\n",
      "",
  };
  for (const std::string& cache : caches) {
    SCOPED_TRACE(cache.substr(0, 60));
    link(root, cache);
    fs::remove(index);
    const std::string from_yaml = mcp_rules_text();
    const std::string again = mcp_rules_text();
    EXPECT_EQ(again, from_yaml);
    if (fs::exists(index)) {
      EXPECT_TRUE(services::rules_index::index_matches(root / ".trelbo" / ".platform" / "trelborules.yaml"));
      EXPECT_EQ(mcp_rules_text(), from_yaml);
    }
  }
}

// The tool keeps its listing in the index; whatever the listing is made of changes,
// the next answer is the one the YAML gives, never the one kept before.
TEST_F(RulesCommandTest, TheMcpToolNeverAnswersWithAStaleListing) {
  const fs::path root = make_repo();
  const fs::path cache_dir = root / ".trelbo" / ".platform";
  const fs::path rules = cache_dir / "trelborules.yaml";
  const fs::path index = services::rules_index::index_path(cache_dir);
  register_mcp_rules_tool();
  const std::string same_size = std::string(CACHE).replace(std::string(CACHE).find("Local first"), 11, "Local FIRST");
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a rule added", [&] { write_file(rules, std::string(CACHE) + "checks:\n  new-check: {title: New}\n"); }},
      {"a rewrite of the same size and time",
       [&] {
         const auto stamp = fs::last_write_time(rules);
         write_file(rules, same_size);
         fs::last_write_time(rules, stamp);
       }},
      {"a personal rule added", [&] { write_personal("principles:\n  mine: {title: Mine first}\n"); }},
      {"the personal rules gone", [&] { fs::remove(config::rules_file()); }},
      {"the last fetch failed",
       [&] { write_local_config(root, "project_id: 42\ncache:\n  fetch_status:\n    trelborules: 500\n"); }},
      {"another project", [&] { write_local_config(root, "project_id: 43\n"); }},
      {"the refresh wrote the index again", [&] { ASSERT_TRUE(services::rules_index::rebuild(rules)); }},
      {"the cache gone", [&] { fs::remove(rules); }},
  };
  link(root, CACHE);
  // A time still to come keeps the cache inside the window its hash covers, however
  // slow the machine is.
  fs::last_write_time(rules, fs::last_write_time(rules) + std::chrono::hours(1));
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    mcp_rules_text();
    const std::string kept = mcp_rules_text();
    change.apply();
    const std::string answered = mcp_rules_text();
    fs::remove(index);
    EXPECT_EQ(answered, mcp_rules_text()) << "kept before: " << kept;
  }
}

// The hook as agents start it: the real program, the payload on standard input.
class RulesContextProgramTest : public testing::ProgramTest {};

TEST_F(RulesContextProgramTest, CodexIsRefusedWhereOthersAreAsked) {
  // Codex CLI's own PreToolUse payload, its command made a --no-verify commit.
  Json payload = trelbo::testing::agent_payload("codex-cli.PreToolUse.Bash.commit");
  payload["tool_input"]["command"] = "git commit --no-verify -m attested";
  const core::RunResult run =
      trelbo({"rules", "context", "--event", "PreToolUse", "--agent", "codex-cli"}, payload.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json answer = Json::parse(run.out)["hookSpecificOutput"];
  EXPECT_EQ(answer["permissionDecision"], "deny");
  EXPECT_NE(answer["permissionDecisionReason"].get<std::string>().find("trelbo rule [no-verify]"), std::string::npos);
  EXPECT_FALSE(answer.contains("additionalContext"));
}

TEST_F(RulesContextProgramTest, TheHookRowsGetTheirPayloadOrTheParsersJudgement) {
  const std::string payload = R"({"tool_name": "Bash", "tool_input": {"command": "git commit --no-verify -m x"}})";
  const core::RunResult asked = trelbo({"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"}, payload);
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_TRUE(core::starts_with(asked.out, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "ask", )"))
      << asked.out;
  EXPECT_EQ(asked.err, "");
  const core::RunResult equals = trelbo({"rules", "context", "--event=PreToolUse", "--agent=devin"}, payload);
  EXPECT_TRUE(core::starts_with(equals.out, R"({"decision": "block", )")) << equals.out;
  const core::RunResult session = trelbo({"rules", "context", "--phase", "session_start", "--user"});
  EXPECT_NE(session.out.find("\"hookEventName\": \"SessionStart\""), std::string::npos) << session.out;
  // What the hook does not declare goes to the parser, which refuses it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rules", "context", "--frobnicate"}, {"rules", "context", "--agent"},
        {"rules", "context", "extra"}}) {
    const core::RunResult refused = trelbo(args, payload);
    EXPECT_EQ(refused.exit_code, 2) << args.back();
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(trelbo({"rules", "context", "--help"}).exit_code, 0);
}

}  // namespace
}  // namespace trelbo::commands
