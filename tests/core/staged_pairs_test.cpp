#include "core/staged_pairs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "commands/change_paths.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/git_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = trelbo::core;
using trelbo::commands::get_staged_files_with_status;
using trelbo::commands::status_map_of_pairs;

// A private git (no user or system settings) and a repository under a fresh folder.
class StagedPairsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = core::make_temp_dir("trelbo-staged-pairs-");
    fs::create_directories(base_ / "home");
    for (const char* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_AUTHOR_NAME",
                             "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_DIR",
                             "GIT_INDEX_FILE"}) {
      saved_.emplace_back(name, core::getenv_opt(name));
    }
    core::unsetenv_value("GIT_DIR");
    core::unsetenv_value("GIT_INDEX_FILE");
    trelbo::support::use_private_git(base_ / "home", base_);
    repo_ = base_ / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        core::setenv_value(name.c_str(), *value);
      } else {
        core::unsetenv_value(name.c_str());
      }
    }
    std::error_code error;
    fs::remove_all(base_, error);
  }

  void put(const std::string& relative, const std::string& text) {
    const fs::path path = repo_ / fs::u8path(relative);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(core::atomic_write(path, text));
  }

  std::string git(const std::vector<std::string>& args) {
    const core::RunResult result = core::run_git(repo_, args);
    EXPECT_TRUE(result.ok()) << "git " << args.front() << ": " << result.err;
    return result.out;
  }

  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "--no-verify", "--allow-empty", "-m", message});
  }

  // The bytes of the patch the attestation hashes.
  std::size_t staged_patch_size() {
    const core::RunResult result = core::run_git(repo_, core::staged_diff_command());
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out.size();
  }

  // Every kind of change git lists: edits, a rename, an added copy of an edited
  // file's old text, a deletion, a type and a mode change, names that git quotes,
  // and an addition that sorts last.
  void stage_every_kind_of_change() {
    std::string numbered;
    for (int i = 0; i < 30; ++i) numbered += "line " + std::to_string(i) + " of the text\n";
    put("kept.txt", "kept\n");
    put("edited.py", "def f():\n    return 1\n");
    put("moved.txt", numbered);
    put("copied_from.txt", "copy " + numbered);
    put("gone.txt", "gone\n");
    put("becomes_link", "a file\n");
    put("tool.sh", "echo hi\n");
    put("dir/caf\xc3\xa9 \"quoted\".txt", "old\n");
    commit_all("base");
    put("edited.py", "def f():\n    return 2\n");
    git({"mv", "moved.txt", "renamed.txt"});
    put("renamed.txt", numbered + "one more line\n");
    put("copy.txt", "copy " + numbered);
    put("copied_from.txt", "changed\n");
    fs::remove(repo_ / "gone.txt");
    fs::remove(repo_ / "becomes_link");
    fs::create_symlink("kept.txt", repo_ / "becomes_link");
    fs::permissions(repo_ / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    put("dir/caf\xc3\xa9 \"quoted\".txt", "new\n");
    put("zz_last.txt", "last\n");
    git({"add", "-A"});
  }

  // A submodule commit staged as a gitlink, and .gitmodules saying to ignore it.
  void stage_ignored_submodule() {
    const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);
    git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
    put(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = all\n");
    git({"add", ".gitmodules"});
  }

  fs::path base_;
  fs::path repo_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The raw listing stands for `git diff --name-status` only where the settings let
// both list the same pairs in the same order; where they would differ, the view
// must list again, and the cases below show that they do differ there.
TEST_F(StagedPairsTest, RawListingStandsForTheNameStatusListingOnlyUnderMatchingSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string config_text;  // appended to .git/config as it stands
    bool submodule;
    bool settings_match;
    bool listings_differ;  // when the settings do not match
  };
  const std::vector<Case> cases = {
      {"git's defaults", {}, "", false, true, false},
      {"renames on", {{"diff.renames", "true"}}, "", false, true, false},
      {"renames named bare", {}, "[diff]\n\trenames\n", false, true, false},
      {"renames spelled yes", {{"diff.renames", "Yes"}}, "", false, true, false},
      {"renames off", {{"diff.renames", "false"}}, "", false, false, true},
      {"renames off after on", {}, "[diff]\n\trenames = true\n[diff]\n\trenames = 0\n", false, false, true},
      {"copies", {{"diff.renames", "copies"}}, "", false, false, true},
      {"an order file", {{"diff.orderFile", "order.txt"}}, "", false, false, true},
      {"unquoted paths", {{"core.quotePath", "false"}}, "", false, true, false},
      {"colour always", {{"color.ui", "always"}, {"color.diff", "always"}}, "", false, true, false},
      {"relative diffs", {{"diff.relative", "true"}}, "", false, true, false},
      {"no prefixes", {{"diff.noprefix", "true"}, {"diff.mnemonicPrefix", "true"}}, "", false, true, false},
      {"a rename limit", {{"diff.renameLimit", "1"}}, "", false, false, true},
      {"an external diff", {{"diff.external", "/bin/false"}}, "", false, true, false},
      {"an ignored submodule", {{"diff.ignoreSubmodules", "all"}}, "", true, true, true},
  };
  stage_every_kind_of_change();
  put("order.txt", "zz_*\n");
  const std::string plain_config = *core::read_file(repo_ / ".git/config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::atomic_write(repo_ / ".git/config", plain_config + c.config_text));
    for (const auto& [key, value] : c.settings) git({"config", key, value});
    if (c.submodule) stage_ignored_submodule();

    const std::optional<std::vector<core::StagedPair>> pairs = core::read_staged_pairs(repo_);
    ASSERT_TRUE(pairs.has_value());
    const std::optional<std::vector<core::StagedPair>> from_below = core::read_staged_pairs(repo_ / "dir");
    ASSERT_TRUE(from_below.has_value());
    EXPECT_EQ(status_map_of_pairs(*from_below), status_map_of_pairs(*pairs));
    EXPECT_EQ(core::name_status_settings_match(repo_), c.settings_match);
    EXPECT_EQ(core::has_submodule(*pairs), c.submodule);

    const bool stands_for_listing = c.settings_match && !c.submodule;
    if (stands_for_listing || c.listings_differ) {
      EXPECT_EQ(status_map_of_pairs(*pairs) == get_staged_files_with_status(repo_), stands_for_listing);
    }
    EXPECT_EQ(core::classify_staged_diff(repo_, pairs).outcome, core::read_staged_diff(repo_).outcome);
  }
}

// The bound on the patch's bytes is never below what git writes, on the shapes
// that make git write the most per byte of the blobs.
TEST_F(StagedPairsTest, PatchBoundIsNeverBelowThePatchGitWrites) {
  std::string short_lines;
  for (int i = 0; i < 800; ++i) short_lines += "a\n";
  std::string every_eighth_changed = short_lines;
  for (std::size_t i = 8; i < every_eighth_changed.size(); i += 16) every_eighth_changed[i] = 'b';
  // Each hunk names the long line above it as its function.
  std::string functions;
  for (int i = 0; i < 100; ++i) functions += "function_" + std::string(120, 'f') + std::to_string(i) + "\n\n\n\n\nx\n\n\n";
  std::string functions_edited = functions;
  for (std::size_t at = functions_edited.find("\nx\n"); at != std::string::npos;
       at = functions_edited.find("\nx\n", at + 3)) {
    functions_edited[at + 1] = 'y';
  }
  std::string crlf;
  for (int i = 0; i < 50; ++i) crlf += "row " + std::to_string(i) + "\r\n";
  std::string deep_name;
  for (int i = 0; i < 12; ++i) deep_name += "\xc3\xa9\xc3\xa9\xc3\xa9 \"\\\t/";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> old_text;  // absent: the file is added
    std::optional<std::string> new_text;  // absent: the file is deleted
    std::string attributes;               // .gitattributes committed first
  };
  const std::vector<Case> cases = {
      {"one-byte lines, every eighth changed", "short.txt", short_lines, every_eighth_changed, ""},
      {"every line changed", "all.txt", short_lines, std::string(800, 'c') + "\n", ""},
      {"no newline at either end", "tail.txt", "first\nlast", "first\nother last", ""},
      {"function names on each hunk", "funcs.c", functions, functions_edited, ""},
      {"a driver naming every line", "lines.fn", functions, functions_edited, "*.fn diff=every\n"},
      {"binary", "blob.bin", std::string("\0\1\2", 3), std::string("\0\1\3", 3), ""},
      {"CR LF lines", "crlf.txt", crlf, crlf + "row end\r\n", ""},
      {"names quoted byte by byte", deep_name + "x.txt", "old\n", "new\n", ""},
      {"added", "added.txt", std::nullopt, short_lines, ""},
      {"deleted", "deleted.txt", short_lines, std::nullopt, ""},
      {"empty to text", "grown.txt", "", "text\n", ""},
      {"text to empty", "emptied.txt", "text\n", "", ""},
  };
  git({"config", "diff.every.xfuncname", "^(.*)$"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.attributes.empty()) put(".gitattributes", c.attributes);
    if (c.old_text) put(c.path, *c.old_text);
    commit_all(std::string("before ") + c.name);
    if (c.new_text) {
      put(c.path, *c.new_text);
    } else {
      fs::remove(repo_ / fs::u8path(c.path));
    }
    git({"add", "-A"});
    const std::optional<std::vector<core::StagedPair>> pairs = core::read_staged_pairs(repo_);
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size(), 1u);
    const std::optional<std::uint64_t> bound = core::staged_patch_bound(repo_, *pairs);
    ASSERT_TRUE(bound.has_value());
    EXPECT_GE(*bound, staged_patch_size());
    commit_all(std::string("after ") + c.name);
  }
  // A rename with an edit and a type change, each with its own headers.
  put("plain", std::string(400, 'p') + "\n");
  put("from.txt", short_lines);
  commit_all("before the rename");
  fs::remove(repo_ / "plain");
  fs::create_symlink(std::string(300, 'l'), repo_ / "plain");
  git({"mv", "from.txt", "to.txt"});
  put("to.txt", short_lines + "more\n");
  git({"add", "-A"});
  const std::optional<std::vector<core::StagedPair>> pairs = core::read_staged_pairs(repo_);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[1].paths, (std::vector<std::string>{"from.txt", "to.txt"}));
  EXPECT_GE(core::staged_patch_bound(repo_, *pairs).value_or(0), staged_patch_size());
}

// The size class told without the hash is read_staged_diff's, also where the
// bound cannot settle it and git's patch is read after all.
TEST_F(StagedPairsTest, SizeClassIsTheStagedDiffReadingsOwn) {
  using Outcome = core::StagedDiffReading::Outcome;
  put("big.txt", std::string(3 * 1024 * 1024 - 1, 'b') + "\n");
  put("small.txt", "small\n");
  commit_all("base");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> staged;  // path, new text
    bool submodule;
    Outcome outcome;
    bool bounded;  // the bound settles it without the patch
  };
  const std::vector<Case> cases = {
      {"nothing staged", {}, false, Outcome::nothing_staged, true},
      {"a small change", {{"small.txt", "smaller\n"}}, false, Outcome::hashed, true},
      {"a large file, one line changed", {{"big.txt", std::string(3 * 1024 * 1024 - 1, 'c') + "\n"}}, false,
       Outcome::hashed, false},
      {"a submodule", {}, true, Outcome::hashed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : c.staged) put(path, text);
    git({"add", "-A"});
    if (c.submodule) stage_ignored_submodule();
    const std::optional<std::vector<core::StagedPair>> pairs = core::read_staged_pairs(repo_);
    ASSERT_TRUE(pairs.has_value());
    const std::optional<std::uint64_t> bound = core::staged_patch_bound(repo_, *pairs);
    EXPECT_EQ(bound && *bound < core::MAX_HASHED_DIFF_BYTES, c.bounded);
    const core::StagedDiffReading reading = core::classify_staged_diff(repo_, pairs);
    EXPECT_EQ(reading.outcome, c.outcome);
    EXPECT_EQ(reading.outcome, core::read_staged_diff(repo_).outcome);
    EXPECT_FALSE(reading.hash.has_value());
    commit_all(std::string("after ") + c.name);
  }
  // Outside a repository git's own complaint is kept, as the patch's reading keeps it.
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  EXPECT_FALSE(core::read_staged_pairs(outside).has_value());
  const core::StagedDiffReading failed = core::classify_staged_diff(outside, std::nullopt);
  const core::StagedDiffReading patch = core::read_staged_diff(outside);
  EXPECT_EQ(failed.outcome, Outcome::git_failed);
  EXPECT_EQ(failed.outcome, patch.outcome);
  EXPECT_EQ(failed.git_error, patch.git_error);
  EXPECT_NE(failed.git_error, "");
}

}  // namespace
