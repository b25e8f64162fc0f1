// aider detection: its two variables, or its chat history file from the working
// directory up.
#include "agents/aider.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "core/env.hpp"

namespace trelbo::agents {
namespace {

namespace fs = std::filesystem;

using AiderHome = testing::AgentHome;

TEST_F(AiderHome, DetectionFromEitherVariable) {
  fs::current_path(make_dir("work"));
  AiderAdapter adapter;
  const struct {
    const char* model;
    const char* analytics;
    bool detected;
  } cases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"", "", false},
      {"gpt-4o", nullptr, true},
      {nullptr, "/does/not/exist.jsonl", true},
      {"", "x", true},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : {std::pair{"AIDER_MODEL", c.model}, std::pair{"AIDER_ANALYTICS_LOG", c.analytics}}) {
      if (value)
        core::setenv_value(name, value);
      else
        core::unsetenv_value(name);
    }
    EXPECT_EQ(adapter.detect(), c.detected) << (c.model ? c.model : "-") << " " << (c.analytics ? c.analytics : "-");
  }
}

TEST_F(AiderHome, TheNearestHistoryFileUpTheTree) {
  AiderAdapter adapter;
  fs::path project = make_dir("project");
  fs::path deep = make_dir("project/src/deep");
  fs::current_path(deep);
  EXPECT_FALSE(adapter.detect());
  EXPECT_EQ(AiderAdapter::find_history(), std::nullopt);

  // A folder of that name is no history file.
  fs::create_directories(deep / ".aider.chat.history.md");
  EXPECT_FALSE(adapter.detect());

  fs::path at_root = write_at(project / ".aider.chat.history.md", "# aider chat started\n");
  EXPECT_TRUE(adapter.detect());
  EXPECT_EQ(AiderAdapter::find_history(), at_root);

  fs::path src = project / "src";
  fs::create_symlink(at_root, src / ".aider.chat.history.md");
  EXPECT_EQ(AiderAdapter::find_history(), src / ".aider.chat.history.md");

  // The working directory is resolved before the walk.
  fs::path alias = base_ / "alias";
  fs::create_directory_symlink(deep, alias);
  fs::current_path(alias);
  EXPECT_EQ(AiderAdapter::find_history(), src / ".aider.chat.history.md");
  EXPECT_EQ(adapter.get_session_id(project), std::nullopt);
}

TEST_F(AiderHome, ARemovedWorkingDirectoryIsNoSignal) {
  AiderAdapter adapter;
  fs::path gone = make_dir("gone");
  write_at(gone / ".aider.chat.history.md", "x");
  fs::current_path(gone);
  fs::remove_all(gone);
  EXPECT_FALSE(adapter.detect());
  core::setenv_value("AIDER_MODEL", "sonnet");
  EXPECT_TRUE(adapter.detect());
}

}  // namespace
}  // namespace trelbo::agents
