#include "agents/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/env.hpp"

namespace trelbo::agents {
namespace {

using ::testing::IsEmpty;

// An adapter whose identity and detection the test decides.
class FakeAdapter : public AgentAdapter {
 public:
  FakeAdapter(std::string name, bool detects, bool detect_throws = false)
      : name_(std::move(name)), detects_(detects), detect_throws_(detect_throws) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "provider-of-" + name_; }
  mutable int detect_calls = 0;

 protected:
  bool do_detect() const override {
    ++detect_calls;
    if (detect_throws_) throw std::runtime_error("store locked");
    return detects_;
  }

 private:
  std::string name_;
  bool detects_;
  bool detect_throws_;
};

std::shared_ptr<FakeAdapter> fake(std::string name, bool detects = false, bool detect_throws = false) {
  return std::make_shared<FakeAdapter>(std::move(name), detects, detect_throws);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { core::unsetenv_value("TRELBO_AGENT"); }
  void TearDown() override { core::unsetenv_value("TRELBO_AGENT"); }
};

TEST_F(Registry, NamesAreNormalizedToTheirCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-code", "claude-code"}, {"Claude_Code", "claude-code"}, {"claude", "claude-code"},
      {"claudecode", "claude-code"},  {"codex", "codex-cli"},         {"codexcli", "codex-cli"},
      {"codex_cli", "codex-cli"},     {" CODEX-CLI ", "codex-cli"},   {"gemini", "gemini-cli"},
      {"gemini cli", "gemini-cli"},   {"open-code", "opencode"},      {"cursor-agent", "cursor"},
      {"devin", "devin"},             {"aider", "aider"},             {"windsurf", "windsurf"},
      {"Some_Tool", "some-tool"},     {"", ""},
  };
  for (const auto& [raw, canonical] : cases) EXPECT_EQ(normalize_agent_name(raw), canonical) << raw;
}

TEST_F(Registry, WorksWithNoAdapterRegistered) {
  ScopedAdapters none({});
  EXPECT_THAT(iter_adapters(), IsEmpty());
  EXPECT_EQ(get_adapter_by_name("claude-code"), nullptr);
  EXPECT_EQ(detect_active_agent(), nullptr);
  EXPECT_EQ(detect_source_agent_name(), "unknown");
  core::setenv_value("TRELBO_AGENT", "claude-code");
  EXPECT_EQ(detect_active_agent(), nullptr);
}

TEST_F(Registry, LookupByAnySpellingOfTheName) {
  auto claude = fake("claude-code");
  auto codex = fake("codex-cli");
  ScopedAdapters scope({claude, codex});
  EXPECT_EQ(get_adapter_by_name("claude-code"), claude);
  // The instruction-file key and raw --agent values name the same adapter.
  EXPECT_EQ(get_adapter_by_name("codex"), codex);
  EXPECT_EQ(get_adapter_by_name("Codex_CLI"), codex);
  EXPECT_EQ(get_adapter_by_name("windsurf"), nullptr);
  EXPECT_EQ(get_adapter_by_name(""), nullptr);
}

TEST_F(Registry, OrderIsFixedAcrossCalls) {
  auto a = fake("claude-code");
  auto b = fake("cursor");
  auto c = fake("codex-cli");
  ScopedAdapters scope({a, b, c});
  std::vector<AdapterPtr> expected{a, b, c};
  EXPECT_EQ(iter_adapters(), expected);
  EXPECT_EQ(iter_adapters(), expected);
}

TEST_F(Registry, ActiveAgentIsTheFirstThatDetectsItself) {
  auto quiet = fake("claude-code", false);
  auto broken = fake("cursor", false, /*detect_throws=*/true);
  auto active = fake("devin", true);
  auto installed = fake("codex-cli", true);
  ScopedAdapters scope({quiet, broken, active, installed});
  EXPECT_EQ(detect_active_agent(), active);
  EXPECT_EQ(detect_source_agent_name(), "devin");
  // A failing detection is skipped; the later, broader one is never asked.
  EXPECT_EQ(broken->detect_calls, 2);
  EXPECT_EQ(installed->detect_calls, 0);
}

TEST_F(Registry, TheHarnessNamesTheAgent) {
  auto claude = fake("claude-code", true);
  auto codex = fake("codex-cli", false);
  ScopedAdapters scope({claude, codex});
  core::setenv_value("TRELBO_AGENT", "codex");
  EXPECT_EQ(detect_active_agent(), codex);
  // A name without an adapter falls back to detection.
  core::setenv_value("TRELBO_AGENT", "windsurf");
  EXPECT_EQ(detect_active_agent(), claude);
  core::setenv_value("TRELBO_AGENT", "");
  EXPECT_EQ(detect_active_agent(), claude);
}

TEST_F(Registry, OverridesNest) {
  auto outer = fake("claude-code");
  auto inner = fake("cursor");
  ScopedAdapters first({outer});
  {
    ScopedAdapters second({inner});
    EXPECT_EQ(get_adapter_by_name("cursor"), inner);
    EXPECT_EQ(get_adapter_by_name("claude-code"), nullptr);
  }
  EXPECT_EQ(get_adapter_by_name("claude-code"), outer);
}

TEST_F(Registry, RegisteredAdaptersCarryTheNamesCallersExpect) {
  // Whatever adapters have landed: canonical names, each once, with a provider.
  const std::vector<std::string> known = {"claude-code", "codex-cli", "devin", "opencode",
                                          "gemini-cli",  "cursor",    "aider"};
  std::vector<std::string> seen;
  for (const AdapterPtr& adapter : iter_adapters()) {
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(std::find(known.begin(), known.end(), adapter->name()), known.end()) << adapter->name();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), adapter->name()), seen.end()) << adapter->name();
    EXPECT_FALSE(adapter->provider().empty());
    EXPECT_EQ(get_adapter_by_name(adapter->name()), adapter);
    seen.push_back(adapter->name());
  }
}

}  // namespace
}  // namespace trelbo::agents
