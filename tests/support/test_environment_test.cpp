// The suite started from a shell that holds what a desktop, a signed-in user, an
// agent's shell or a git hook sets: the roads through git and its hooks, a hook
// manager, the demo script and a real agent still pass, and nothing reaches the
// folders and files those variables name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/test_tree.hpp"

namespace trelbo::support {
namespace {

namespace fs = std::filesystem;

// Roads that each run git, the program's hooks, a hook manager, a script or an agent.
constexpr const char* kRoads =
    "CommitRoadTest.EveryCommitReachesThePlatformExactlyOnce:HookManagerRoad.HuskyKeepsBothHooksAndGetsItsBytesBack:"
    "Demo.TheOfflineRoadRunsToItsEnd:RealAgentRoad.ClaudeCode";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every file under `folder`, by its path there.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), folder).string());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(TestEnvironment, AHostileCallerReachesNoProgramTheTestsStart) {
  const fs::path base = fs::temp_directory_path() / ("trelbo-hostile-caller-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path hostile = base / "hostile";
  // Git configuration that breaks every commit and moves the hooks away.
  const std::string git_config =
      "[core]\n\thooksPath = " + (hostile / "no-hooks").string() +
      "\n\teditor = false\n[alias]\n\tcommit = log\n[user]\n\tname = Hostile\n[commit]\n\tgpgsign = true\n"
      "[init]\n\tdefaultBranch = hostile\n";
  write(hostile / "xdg" / "git" / "config", git_config);
  write(hostile / "gitconfig", git_config);
  write(hostile / "xdg" / "trelbo" / "config.yaml", "api_key: tb_hostile\napi_url: http://hostile.invalid\n");
  write(hostile / "claude" / "settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://hostile.invalid"}})");
  fs::create_directories(hostile / "git-dir");
  const std::vector<std::string> made = files_under(hostile);

  const std::map<std::string, std::string> caller = {
      {"XDG_CONFIG_HOME", (hostile / "xdg").string()}, {"XDG_DATA_HOME", (hostile / "data").string()},
      {"XDG_CACHE_HOME", (hostile / "cache").string()}, {"XDG_STATE_HOME", (hostile / "state").string()},
      {"GIT_CONFIG_GLOBAL", (hostile / "gitconfig").string()}, {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", "/dev/null"},
      {"GIT_DIR", (hostile / "git-dir").string()}, {"GIT_WORK_TREE", hostile.string()},
      {"GIT_INDEX_FILE", (hostile / "index").string()}, {"GIT_AUTHOR_NAME", "x"}, {"GIT_COMMITTER_EMAIL", "y@y"},
      {"EDITOR", "false"}, {"GIT_EDITOR", "false"}, {"GIT_PAGER", "false"},
      {"TRELBO_API_URL", "http://hostile.invalid"}, {"TRELBO_API_KEY", "tb_hostile"}, {"TRELBO_HTTP_TIMEOUT", "1"},
      {"TRELBO_SKIP_ATTESTATION", "1"}, {"TRELBO_AGENT", "codex-cli"}, {"CLAUDECODE", "1"},
      {"CLAUDE_CONFIG_DIR", (hostile / "claude").string()}, {"ANTHROPIC_BASE_URL", "http://hostile.invalid"},
      {"CODEX_HOME", (hostile / "codex").string()}, {"HUSKY", "0"}, {"LEFTHOOK", "0"},
      {"https_proxy", "http://127.0.0.1:9"}, {"http_proxy", "http://127.0.0.1:9"}, {"DISPLAY", ":0"},
      {"NODE_OPTIONS", "--require=" + (hostile / "missing.js").string()}, {"FORCE_COLOR", "1"}, {"COLUMNS", "20"}};
  core::RunOptions run;
  for (const auto& [name, value] : caller) run.env[name] = value;
  run.env["HOME"] = (base / "home").string();
  run.timeout = std::chrono::seconds(100);
  // Through a shell, so the suite is not started by itself and builds its environment.
  const core::RunResult suite = core::run(
      {"sh", "-c", "\"$@\"; exit $?", "sh", core::executable_path().string(), std::string("--gtest_filter=") + kRoads},
      run);
  EXPECT_EQ(suite.exit_code, 0) << suite.out << suite.err;
  EXPECT_EQ(suite.out.find("[  FAILED  ]"), std::string::npos) << suite.out;
  EXPECT_EQ(files_under(hostile), made);
  EXPECT_FALSE(fs::exists(base / "home"));
  remove_test_tree(base);
}

}  // namespace
}  // namespace trelbo::support
