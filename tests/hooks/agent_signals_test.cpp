#include "hooks/agent_signals.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/env.hpp"

namespace core = trelbo::core;
using trelbo::hooks::AGENT_ENV_VARS;
using trelbo::hooks::is_agent_environment;

namespace {

class AgentSignals : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override {
    clear();
    core::unsetenv_value("CLAUDE_CODE_SESSION_ID");
    core::unsetenv_value("CODEX_THREAD_ID");
  }
  static void clear() {
    for (std::string_view name : AGENT_ENV_VARS) core::unsetenv_value(std::string(name).c_str());
  }
};

}  // namespace

TEST_F(AgentSignals, NothingSetIsNoAgent) { EXPECT_FALSE(is_agent_environment()); }

TEST_F(AgentSignals, AnyListedVariableWithAnyNonEmptyValue) {
  for (std::string_view name : AGENT_ENV_VARS) {
    for (const char* value : {"1", "0", "false", " "}) {
      core::setenv_value(std::string(name).c_str(), value);
      EXPECT_TRUE(is_agent_environment()) << name << "=" << value;
      core::unsetenv_value(std::string(name).c_str());
    }
  }
}

TEST_F(AgentSignals, EmptyValuesAndSessionVariablesDoNotCount) {
  core::setenv_value("CLAUDECODE", "");
  core::setenv_value("CLAUDE_CODE_SESSION_ID", "abc");
  core::setenv_value("CODEX_THREAD_ID", "t1");
  EXPECT_FALSE(is_agent_environment());
}
