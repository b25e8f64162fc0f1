/*
 * Checks that changes made through the core file functions while an UndoRecord is open can be put
 * back, bytes and modes alike. Each test gets its own folder, fills it with put(), opens a record,
 * changes files and then calls give_back(). The result is judged by its return value, by the
 * report on stderr and by the files left behind. Order matters: the record has to be open before
 * the change, and stderr is captured around give_back() where the report is compared.
 */
#include "core/undo_record.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace {

namespace core = trelbo::core;
namespace fs = std::filesystem;

class UndoRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of the same test at once out of each other's folder.
    root_ = fs::temp_directory_path() / ("trelbo-undo-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Written without the seam: the state a run finds.
  void put(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms(0644)) const {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << bytes;
    // Set explicitly because the umask may narrow the mode a new file gets, and tree() compares
    // modes. The unnamed stream above is already closed here.
    fs::permissions(root_ / name, mode);
  }

  // Every entry under the root: its mode and bytes, a link's target, "<folder>".
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Asks about the entry itself, so a link shows as a link and not as the file it points to.
      const fs::file_status status = fs::symlink_status(entry.path());
      std::string& shown = out[entry.path().lexically_relative(root_).string()];
      // The mode is printed in decimal: 0644 shows as "420 ".
      shown = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
      if (fs::is_symlink(status)) shown += "-> " + fs::read_symlink(entry.path()).string();
      else if (fs::is_directory(status)) shown += "<folder>";
      else shown += core::read_file(entry.path()).value_or("<unreadable>");
    }
    return out;
  }

  std::function<std::string(const fs::path&)> relative() const {
    // Copies the root, so the returned function does not depend on the fixture.
    return [root = root_](const fs::path& path) { return path.lexically_relative(root).string(); };
  }

  fs::path root_;
};

// Whatever the seam did, giving back leaves the tree as it was and names the places
// that had changed, oldest first.
TEST_F(UndoRecordTest, GivingBackPutsEveryChangeOfTheSeamBack) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
    std::string line;  // what the give-back line names
  };
  const std::vector<Case> cases{
      {"a file rewritten, its mode too",
       [](const fs::path& root) {
         ASSERT_TRUE(core::atomic_write(root / "settings.json", "{\"trelbo\": 1}\n", {.mode = 0600}));
       },
       "settings.json"},
      {"a file made beside others",
       [](const fs::path& root) { ASSERT_TRUE(core::atomic_write(root / ".gitignore", ".trelbo/\n")); },
       ".gitignore"},
      {"folders made, with what anyone put in them",
       [](const fs::path& root) {
         ASSERT_TRUE(core::atomic_write(root / ".trelbo/.platform/config.yaml", "api_url: x\n"));
         // Written past the core functions, so it must go with the folder around it, which was
         // made while the record was open.
         std::ofstream(root / ".trelbo/.platform/cache.db") << "written by another hand";
         ASSERT_TRUE(core::make_dirs(root / "scripts/deep/er"));
       },
       ".trelbo/, scripts/"},
      {"a mode changed, then appended to",
       [](const fs::path& root) {
         ASSERT_TRUE(core::set_mode(root / "hook", 0755));
         ASSERT_TRUE(core::append_line(root / "hook", "trelbo run"));
       },
       "hook"},
      {"removed, and a link replaced by a file",
       [](const fs::path& root) {
         ASSERT_TRUE(core::remove_file(root / "settings.json"));
         ASSERT_TRUE(core::atomic_write(root / "link", "now a file\n"));
       },
       "settings.json, link"},
      {"renamed, then one folder made where the file stood",
       [](const fs::path& root) {
         // Both ends of the rename are reported, the old name first, and the folder now at
         // settings.json has to give way to the file.
         ASSERT_TRUE(core::rename_path(root / "settings.json", root / "parked"));
         ASSERT_TRUE(core::make_dir(root / "settings.json"));
       },
       "settings.json, parked"},
  };
  put("settings.json", "{\"theme\": \"dark\"}\n");
  // Without a final newline, giving back has to restore the exact bytes and not just the lines.
  put("hook", "#!/bin/sh\necho mine", fs::perms(0644));
  fs::create_symlink("settings.json", root_ / "link");
  const auto before = tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::UndoRecord record("gave back: ", relative());
    c.change(root_);
    // Keeps a case that changes nothing from passing for free.
    ASSERT_NE(tree(), before);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(record.give_back());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\ngave back: " + c.line + "\n");
    // The next case starts from this tree, so leftovers here would spoil it too.
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(UndoRecordTest, WhatIsKeptOrUnchangedStaysAndIsNotNamed) {
  put("same", "bytes\n");
  {
    // Written with the bytes it had: nothing to put back, nothing said.
    core::UndoRecord record("gave back: ", relative());
    ASSERT_EQ(core::write_if_changed(root_ / "same", "bytes\n"), core::WriteOutcome::unchanged);
    ASSERT_TRUE(core::atomic_write(root_ / "same", "bytes\n"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(record.give_back());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    core::UndoRecord record("gave back: ", relative());
    ASSERT_TRUE(core::atomic_write(root_ / "kept", "kept\n"));
    record.keep();
    // keep() has ended the noting, so this later write stays as well.
    ASSERT_TRUE(core::atomic_write(root_ / "after", "after\n"));
    EXPECT_FALSE(record.give_back());
  }
  EXPECT_EQ(core::read_file(root_ / "kept"), "kept\n");
  EXPECT_EQ(core::read_file(root_ / "after"), "after\n");

  // A second record while one is open notes nothing; the first gives back all.
  core::UndoRecord outer("gave back: ", relative());
  {
    // Leaves its scope before the outer record gives back, so its end must not close the outer
    // one.
    core::UndoRecord inner("inner: ", relative());
    ASSERT_TRUE(core::atomic_write(root_ / "kept", "changed\n"));
    EXPECT_FALSE(inner.give_back());
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(outer.give_back());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\ngave back: kept\n");
  EXPECT_EQ(core::read_file(root_ / "kept"), "kept\n");
}

}  // namespace
