// The README's main job: scripts/demo runs the offline road from start to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "support/build_paths.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Demo, TheOfflineRoadRunsToItsEnd) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path scratch = fs::temp_directory_path() / ("trelbo-demo-test-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  trelbo::core::RunOptions run;
  run.inherit_env = true;
  run.env["TRELBO_BUILD_DIR"] = fs::path(TRELBO_BINARY).parent_path().string();
  // Temporary files that honour TMPDIR land in scratch, so the one remove_all below takes them
  // too.
  run.env["TMPDIR"] = scratch.string();
  run.timeout = std::chrono::seconds(120);
  auto result = trelbo::core::run({"bash", (fs::path(TRELBO_SOURCE_DIR) / "scripts" / "demo").string()}, run);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Each text is looked for in both streams joined, so neither its stream nor its order matters.
  for (const char* expected : {"claude-code: instructions", "commit refused: no attestation",
                               "Created .trelbo/.commit-attestation.yaml", "\"summary\": \"Discounts in the cart\"",
                               "git hooks          PASS", "What to try next"}) {
    EXPECT_NE((result.out + result.err).find(expected), std::string::npos) << expected << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
  // Reached even after a failed check, since EXPECT, unlike ASSERT, lets the test go on.
  fs::remove_all(scratch);
}

}  // namespace
