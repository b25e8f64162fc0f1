// The data tree of a cloned repository that commits `.trelbo`, or a folder below
// it, as a link out of the repository: nothing trelbo writes may land where the
// link points.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "config/local_config.hpp"
#include "paths.hpp"
#include "services/identity_fixture.hpp"
#include "services/sync_run.hpp"

namespace trelbo::paths {
namespace {

namespace fs = std::filesystem;
using core::Json;

class PathsHostile : public trelbo::testing::IdentityTest {
 protected:
  // Every file below dir, as paths relative to it.
  static std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), dir).string());
    return found;
  }
};

TEST_F(PathsHostile, ALinkedDataFolderRefusesEveryWrite) {
  struct Layout {
    const char* name;
    std::string link;    // below the repository root
    std::string target;  // relative to the link's folder
    std::function<fs::path(const fs::path& root)> through;  // a location through the link
  };
  const std::vector<Layout> layouts = {
      {".trelbo itself", ".trelbo", "../out", example_attestation},
      {"the platform folder", ".trelbo/.platform", "../../out", config_yaml},
      {"the ledger folder", ".trelbo/ledger", "../../out", [](const fs::path& root) { return ledger_pointer(root, "k"); }},
      {"the attestation archive", ".trelbo/attestations", "../../out", attestations_dir},
      {"a change folder", ".trelbo/changes/add-login", "../../../out",
       [](const fs::path& root) { return change_dir(root, "add-login"); }},
      {"the log folder", ".trelbo/.platform/logs", "../../../out", sync_log},
  };
  struct Write {
    const char* name;
    std::function<void(const fs::path& root)> run;
  };
  const std::vector<Write> writes = {
      {"the MCP sync tool", [](const fs::path& root) { services::run_sync_tool(Json::object(), root); }},
      {"the local configuration",
       [](const fs::path& root) { config::save_local_config(root, Json{{"project_id", 7}}); }},
      {"the attestation log", [](const fs::path& root) { core::append_line(log_jsonl(root), "{}"); }},
      {"a ledger", [](const fs::path& root) { core::append_line(ledger_jsonl(root, "add-login"), "{}"); }},
      {"an archive", [](const fs::path& root) { core::atomic_write(archived_attestation(root, "HEAD"), "x: 1\n"); }},
      {"a change spec", [](const fs::path& root) { core::atomic_write(change_dir(root, "add-login") / "a.md", "#\n"); }},
      {"the sync log", [](const fs::path& root) { core::atomic_write(sync_log(root), "log\n"); }},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::path root = make_repo("repo" + std::to_string(n++));
    fs::path out = root.parent_path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_directories((root / layout.link).parent_path());
    fs::create_symlink(layout.target, root / layout.link);
    ASSERT_TRUE(fs::equivalent(root / layout.link, out));

    for (const Write& write : writes) {
      try {
        write.run(root);
      } catch (const std::exception&) {
        // Refused: what matters is that nothing went through the link.
      }
      EXPECT_EQ(files_below(out), std::vector<std::string>{}) << write.name;
    }
    EXPECT_THROW(layout.through(root), UnsafePathError);
    EXPECT_TRUE(fs::is_symlink(root / layout.link));
  }
}

// A file of the data tree committed as a link to a file of the user's: appends
// would grow that file, and the gate would read its rules, pointer or ledger.
TEST_F(PathsHostile, AFileLinkLeadingOutIsRefusedAndOneInsideIsNot) {
  struct File {
    const char* name;
    std::function<fs::path(const fs::path& root)> location;
    std::function<void(const fs::path& root)> write;
  };
  const std::vector<File> files = {
      {"the attestation log", log_jsonl, [](const fs::path& root) { core::append_line(log_jsonl(root), "{}"); }},
      {"a ledger", [](const fs::path& root) { return ledger_jsonl(root, "add-login"); },
       [](const fs::path& root) { core::append_line(ledger_jsonl(root, "add-login"), "{}"); }},
      {"a ledger pointer", [](const fs::path& root) { return ledger_pointer(root, "claude-code-s1"); },
       [](const fs::path& root) { core::append_line(ledger_pointer(root, "claude-code-s1"), "slug: x"); }},
      {"the rules cache", rules_yaml, [](const fs::path& root) { core::append_line(rules_yaml(root), "x: 1"); }},
      {"a cache file by name", [](const fs::path& root) { return resolve(root, "trelborules.index.json"); },
       [](const fs::path& root) { core::append_line(resolve(root, "trelborules.index.json"), "{}"); }},
      {"the local configuration", config_yaml,
       [](const fs::path& root) { config::save_local_config(root, Json{{"project_id", 7}}); }},
      {"the legacy log", legacy_log, [](const fs::path& root) { core::append_line(legacy_log(root), "{}"); }},
  };
  int n = 0;
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    const fs::path root = make_repo("repo" + std::to_string(n++));
    fs::create_directories(root / ".trelbo" / ".platform");
    fs::create_directories(root / ".trelbo" / "ledger");
    const fs::path out = root.parent_path() / ("outside-" + std::to_string(n));
    write_file(out, "the user's own file\n");
    const fs::path at = file.location(root);
    fs::create_symlink(out, at);
    try {
      file.location(root);
      ADD_FAILURE() << "a link leading out was handed out";
    } catch (const UnsafePathError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(at.string() + " is a symbolic link leading outside the repository"), std::string::npos)
          << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    try {
      file.write(root);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(core::read_file(out).value_or(""), "the user's own file\n");
    // A dangling link leading out would create the file out there.
    fs::remove(out);
    EXPECT_THROW(file.location(root), UnsafePathError);
    try {
      file.write(root);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(fs::exists(out));
    // A link to a file of the repository itself is the repository's own affair.
    fs::remove(at);
    write_file(root / "kept-here", "");
    fs::create_symlink(root / "kept-here", at);
    EXPECT_EQ(file.location(root), at);
  }
}

// From a linked working tree the log lies in the main tree's data folder: a link
// there that stays inside the main tree is its own affair, one leading out is not.
TEST_F(PathsHostile, ALinkedWorkingTreeJudgesTheSharedLogByTheMainTree) {
  const fs::path main_tree = make_repo("main");
  const fs::path linked = base_ / "linked";
  git(main_tree, {"worktree", "add", "-q", linked.string()});
  fs::create_directories(main_tree / ".trelbo" / ".platform");
  const fs::path log = main_tree / ".trelbo" / ".platform" / "log.jsonl";
  write_file(main_tree / "records.jsonl", "");
  fs::create_symlink(main_tree / "records.jsonl", log);
  EXPECT_EQ(log_jsonl(linked), log);
  fs::remove(log);
  write_file(base_ / "outside.jsonl", "");
  fs::create_symlink(base_ / "outside.jsonl", log);
  EXPECT_THROW(log_jsonl(linked), UnsafePathError);
  EXPECT_THROW(log_jsonl(main_tree), UnsafePathError);
}

TEST_F(PathsHostile, TheRefusalNamesTheLinkAndRealFoldersWorkAsBefore) {
  fs::path root = make_repo("repo");
  fs::create_directories(base_ / "elsewhere" / ".platform");
  write_file(base_ / "elsewhere" / ".platform" / "config.yaml", "project_id: 99\n");
  fs::create_symlink(base_ / "elsewhere", root / ".trelbo");
  try {
    config_yaml(root);
    ADD_FAILURE() << "a path through the link was handed out";
  } catch (const UnsafePathError& error) {
    EXPECT_NE(std::string(error.what()).find((root / ".trelbo").string() + " is a symbolic link"), std::string::npos)
        << error.what();
  }
  // Locations that do not lead through the data folder still work, and a real
  // folder is as before.
  EXPECT_EQ(legacy_log(root), root / ".trelbolog");
  fs::remove(root / ".trelbo");
  fs::create_directories(root / ".trelbo" / ".platform");
  EXPECT_EQ(config_yaml(root), root / ".trelbo" / ".platform" / "config.yaml");
  EXPECT_EQ(spec_md(root, "auth"), root / ".trelbo" / "specs" / "auth" / "spec.md");
}

}  // namespace
}  // namespace trelbo::paths
