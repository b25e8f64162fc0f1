/*
 * Checks how the registered `workspaces` list and the `projects` map of the config merge into one
 * listing, and how the `workspace` command reads and extends it. The first test calls the merge
 * directly on parsed YAML. The others run the whole program through the fixture and then read its
 * output, its exit code and the config file it leaves in the fixture's home folder.
 */
#include "commands/workspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(WorkspaceUnion, RegisteredFirstThenMappedEachPathOnce) {
  // The second /a is dropped and 7 is skipped because it is not a path string. /b is both
  // registered and mapped, so it keeps its registered place and takes id 5. Paths are compared as
  // text here, so "/a/" is a separate entry from "/a".
  const Json config = core::yaml_load(
      "workspaces: [/a, /b, /a, 7]\n"
      "projects:\n"
      "  /c: '12'\n"
      "  /b: '5'\n"
      "  /a/: '9'\n");
  EXPECT_EQ(workspace::union_of(config).dump(),
            R"([{"path":"/a","project_id":null},{"path":"/b","project_id":"5"},{"path":"/c","project_id":"12"},)"
            R"({"path":"/a/","project_id":"9"}])");
  EXPECT_EQ(workspace::union_of(Json::object()), Json::array());
  // Keys that are present without a value read as null and count as empty.
  EXPECT_EQ(workspace::union_of(core::yaml_load("workspaces:\nprojects:\n")), Json::array());
}

class WorkspaceCommand : public trelbo::testing::ProgramTest {
 protected:
  fs::path config_file() const { return base_ / "home" / ".trelbo" / "config.yaml"; }
};

TEST_F(WorkspaceCommand, EmptyThenRegisteredOnceInNormalForm) {
  const std::string empty = "No workspaces yet. Add one with trelbo workspace add <path>.\n";
  EXPECT_EQ(trelbo({"workspace"}).out, empty);
  EXPECT_EQ(trelbo({"workspace", "show"}).out, empty);
  EXPECT_EQ(trelbo({"workspace", "show", "--json"}).out, "{\"v\":1,\"data\":{\"workspaces\":[]}}\n");

  // An existing key and mapping are seeded so that the later reads can show that an add keeps the
  // rest of the file.
  ASSERT_TRUE(core::atomic_write(config_file(), "api_key: tb_secret\nprojects:\n  /elsewhere: '12'\n"));
  const std::string real = fs::canonical(repo_).string();
  fs::create_symlink(repo_, base_ / "link");
  const core::RunResult first = trelbo({"workspace", "add", "."});
  EXPECT_EQ(first.out, "  \u2713 Workspace registered: " + real + "\n");
  // Three spellings of the folder that is already registered: a trailing slash, a symlink and a
  // relative path. Each must resolve to the same canonical path and add no second entry.
  for (const std::string& form : {real + "/", (base_ / "link").string(), std::string("../repo")}) {
    const core::RunResult again = trelbo({"workspace", "add", form, "--json"});
    EXPECT_EQ(again.out, R"({"v":1,"data":{"workspaces":[{"path":")" + real +
                             R"(","project_id":null},{"path":"/elsewhere","project_id":"12"}]}})" "\n")
        << form;
  }
  const Json stored = core::yaml_load(core::read_file(config_file()).value());
  EXPECT_EQ(stored["api_key"], "tb_secret");
  EXPECT_EQ(stored["projects"].dump(), R"({"/elsewhere":"12"})");
  EXPECT_EQ(stored["workspaces"].dump(), "[\"" + real + "\"]");

  const std::vector<std::string> table = core::py_splitlines(trelbo({"workspace"}).out);
  // The title, one line that is not checked, then one row for each of the two workspaces.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(core::py_strip(table[0]), "Workspaces");
  EXPECT_TRUE(core::starts_with(table[2], real)) << table[2];
  EXPECT_TRUE(core::ends_with(table[3], "12")) << table[3];
}

TEST_F(WorkspaceCommand, OnlyExistingFoldersAreTaken) {
  ASSERT_TRUE(core::atomic_write(base_ / "file.txt", "x"));
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {(base_ / "missing").string(), "does not exist."}, {(base_ / "file.txt").string(), "is a file."}}) {
    const core::RunResult run = trelbo({"workspace", "add", path});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("Invalid value for 'PATH': Directory '" + path + "' " + message), std::string::npos) << run.err;
  }
  // A refused add must not even create the config file.
  EXPECT_FALSE(fs::exists(config_file()));
  // The bare command takes no --json, although `workspace show` does.
  EXPECT_EQ(trelbo({"workspace", "--json"}).exit_code, 2);
}

TEST_F(WorkspaceCommand, RegistrationsAtOnceAllStay) {
  std::vector<std::string> folders;
  for (int i = 0; i < 6; ++i) {
    folders.push_back(fs::weakly_canonical(base_ / ("w" + std::to_string(i))).string());
    fs::create_directories(folders.back());
  }
  std::vector<std::thread> runs;
  // Each thread holds its own copy of the folder, while the fixture is shared by all of them.
  for (const std::string& folder : folders) runs.emplace_back([&, folder] { trelbo({"workspace", "add", folder}); });
  for (std::thread& run : runs) run.join();
  const Json stored = core::yaml_load(core::read_file(config_file()).value());
  // Each run reads, changes and rewrites the same file, so one overwritten update would leave
  // fewer than six entries.
  EXPECT_EQ(stored["workspaces"].size(), folders.size()) << stored.dump();
}

}  // namespace
}  // namespace trelbo::commands
