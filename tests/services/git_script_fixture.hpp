#pragma once
// Repositories made the way people make them: a fresh one with one commit, then a
// shell script of git commands run in it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/process.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::services::testing {

class GitScriptTest : public tools::testing::ToolTest {
 protected:
  // A repository of its own in the test's folder, with one commit.
  void fresh_repo(const std::string& name) {
    root_ = base_ / name;
    std::filesystem::create_directories(root_);
    init_repo();
    commit_file("base.txt", "base\n", "base");
  }

  // Runs a shell script in the repository; `commit NAME` commits a change and tags it.
  void script(const std::string& text) {
    core::RunOptions options;
    options.cwd = root_;
    options.timeout = std::chrono::seconds(60);
    const std::string prelude =
        "set -e\ncommit() { echo \"$1 $RANDOM\" >> \"$1.txt\"; git add \"$1.txt\"; git commit -q -m \"$1\"; "
        "git tag \"$1\"; }\n";
    const core::RunResult result = core::run({"bash", "-c", prelude + text}, options);
    ASSERT_TRUE(result.ok()) << result.out << result.err;
  }
};

}  // namespace trelbo::services::testing
