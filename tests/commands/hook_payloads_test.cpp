#include "commands/hook_payloads.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using trelbo::commands::render_hook_context;
using trelbo::commands::write_hook_payload;

std::string line_for(std::string_view agent, std::string_view event, std::string_view text, bool gate) {
  std::ostringstream out;
  write_hook_payload(render_hook_context(agent, event, text, {.gate = gate}), out);
  return out.str();
}

TEST(HookPayloads, EachAgentGetsItsNativeLine) {
  struct Case {
    const char* agent;
    const char* event;
    const char* text;
    bool gate;
    const char* line;  // empty: no payload, nothing written
  };
  const std::vector<Case> cases = {
      {"claude-code", "SessionStart", "hi", false,
       R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": "hi"}})"},
      {"CLAUDE-CODE", "PreToolUse", "hi", true,
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "hi", "permissionDecision": "allow"}})"},
      {"gemini-cli", "BeforeTool", "hi", true,
       R"({"hookSpecificOutput": {"hookEventName": "BeforeTool", "additionalContext": "hi", "permissionDecision": "allow"}})"},
      {"gemini-cli", "SessionStart", "hi", false,
       R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": "hi"}})"},
      {"codex-cli", "PreToolUse", "hi", true,
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "hi"}})"},
      {"cursor", "SessionStart", "hi", false, R"({"additional_context": "hi"})"},
      {"  Cursor \t", "PreToolUse", "hi", true, R"({"additional_context": "hi"})"},
      {" claude-code\n", "PostToolUse", "", false,
       R"({"hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": ""}})"},
      // Text and event are placed as given: blanks kept, non-ASCII escaped.
      {"claude-code", " SessionStart ", " caf\xc3\xa9 \xf0\x9f\x98\x80\n\"x\" ", false,
       R"({"hookSpecificOutput": {"hookEventName": " SessionStart ", "additionalContext": " caf\u00e9 \ud83d\ude00\n\"x\" "}})"},
      {"devin", "SessionStart", "hi", true, ""},
      {"opencode", "SessionStart", "hi", false, ""},
      {"aider", "SessionStart", "hi", false, ""},
      {"codex", "SessionStart", "hi", false, ""},
      {"claude", "SessionStart", "hi", false, ""},
      {"", "SessionStart", "hi", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("agent '") + c.agent + "'");
    const std::string expected = *c.line ? std::string(c.line) + "\n" : "";
    EXPECT_EQ(line_for(c.agent, c.event, c.text, c.gate), expected);
  }
}

TEST(HookPayloads, NoPayloadIsNotAnEmptyMap) {
  EXPECT_FALSE(render_hook_context("devin", "SessionStart", "hi").has_value());
  auto payload = render_hook_context("cursor", "SessionStart", "");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 1u);
  EXPECT_EQ(payload->at("additional_context"), "");
}

TEST(HookPayloads, LongTextIsNotShortened) {
  const std::string text(20000, 'x');
  auto payload = render_hook_context("claude-code", "SessionStart", text);
  EXPECT_EQ(payload->at("hookSpecificOutput").at("additionalContext"), text);
}

}  // namespace
