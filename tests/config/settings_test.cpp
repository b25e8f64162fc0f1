/*
 * Runs the configuration functions against a real YAML file under the fixture's home_ directory.
 * Tests typically write the file as raw text, call load_config, save_config or Settings::load,
 * then compare parsed values, exact bytes or permission bits. Settings::load sits above the file
 * and lets two environment variables win over it, so SetUp clears both before each test. The last
 * tests cover how repository paths are matched to projects and how folder names are normalized.
 */
#include "config/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The mask drops the file-type bits, so the result compares directly with values such as 0600.
// Setuid, setgid and sticky bits are kept and would make such a comparison fail. If stat fails,
// the failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SettingsTest : public tools::testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A key or address exported in the shell running the tests would otherwise override the file
    // and break every expectation about file values or defaults.
    core::unsetenv_value("TRELBO_API_KEY");
    core::unsetenv_value("TRELBO_API_URL");
  }
  fs::path file() const { return home_ / ".trelbo/config.yaml"; }
  void write_config(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call reads it. An ofstream does not create directories, hence the line above.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_config() const { return core::read_file(file()).value_or("<missing>"); }
};

TEST_F(SettingsTest, TheConfigurationLivesInTheHomeDirectory) {
  EXPECT_EQ(get_config_dir(), home_ / ".trelbo");
  EXPECT_EQ(get_config_path(), file());
}

TEST_F(SettingsTest, MissingOrEmptyConfigurationIsAnEmptyMapping) {
  EXPECT_EQ(load_config(), Json::object());
  write_config("");
  EXPECT_EQ(load_config(), Json::object());
  write_config("# only a comment\n");
  EXPECT_EQ(load_config(), Json::object());
}

TEST_F(SettingsTest, AConfigurationThatCannotBeReadIsReportedWithoutItsContent) {
  // The first text is a YAML syntax error. The other two parse, but as a list and a plain string,
  // and the top level has to be a mapping.
  for (std::string text : {"api_key: sk-secret\nprojects: [unclosed\n", "- sk-secret\n", "sk-secret\n"}) {
    write_config(text);
    try {
      load_config();
      ADD_FAILURE() << "accepted " << text;
    } catch (const SettingsError& error) {
      EXPECT_THAT(error.what(), HasSubstr(file().string()));
      EXPECT_THAT(error.what(), Not(HasSubstr("sk-secret")));
    }
    // Nobody may write over a file they could not read.
    EXPECT_THROW(save_config(Json{{"workspaces", Json::array()}}), SettingsError);
    EXPECT_EQ(read_config(), text);
  }
}

TEST_F(SettingsTest, SavingSomeKeysKeepsEveryOtherKeyInItsPlace) {
  write_config("api_key: sk-1\nprojects:\n  /r: '42'\ncustom:\n  a: 1\n");
  // `workspace add` hands over only the list it changed.
  save_config(Json{{"workspaces", Json::array({"/w"})}});
  // Bytes as Python's yaml.safe_dump(sort_keys=False) writes them.
  EXPECT_EQ(read_config(), "api_key: sk-1\nprojects:\n  /r: '42'\ncustom:\n  a: 1\nworkspaces:\n- /w\n");

  // The sign-in hands over the whole mapping it loaded, with its changes.
  Json config = load_config();
  config["api_key"] = "sk-2";
  config["credential_scope"] = "user";
  save_config(config);
  Json saved = load_config();
  EXPECT_EQ(saved["api_key"], "sk-2");
  EXPECT_EQ(saved["projects"]["/r"], "42");
  EXPECT_EQ(saved["custom"]["a"], 1);
  // Key order is checked as well as values: api_key is replaced in place and stays first, while
  // the new credential_scope goes to the end. Sorted keys would put workspaces last instead.
  EXPECT_EQ(saved.begin().key(), "api_key");
  EXPECT_EQ(std::prev(saved.end()).key(), "credential_scope");

  // A stale whole mapping, loaded before another writer added a key, does not drop it.
  Json stale = Json::parse(R"({"api_key": "sk-3"})");
  save_config(stale);
  EXPECT_EQ(load_config()["credential_scope"], "user");
  EXPECT_EQ(load_config()["api_key"], "sk-3");

  // A non-mapping argument is the caller's mistake and has its own exception type, distinct from
  // the SettingsError used for a file that cannot be read.
  EXPECT_THROW(save_config(Json::array()), std::invalid_argument);
}

TEST_F(SettingsTest, TheFileHoldingTheKeyIsPrivate) {
  EXPECT_TRUE(save_config(Json{{"api_key", "sk-1"}}));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(get_config_dir()), 0700u);

  // A file someone left readable becomes private on the next save.
  fs::permissions(file(), fs::perms(0644));
  save_config(Json{{"api_url", "https://x"}});
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_config()["api_key"], "sk-1");
}

// Setup names the user configuration on its line only when it wrote the file: a save
// of values the file already holds writes nothing, so the user's own layout and
// comments stay, and answers so.
TEST_F(SettingsTest, ASaveThatChangesNoValueLeavesTheFileAsTheUserWroteIt) {
  // The comments and uneven spacing would not survive being parsed and written out again, so equal
  // bytes show that the file was left alone.
  const std::string hand_written = "# mine\napi_url:   https://x   # where\nprojects:\n  /r: '42'\n";
  struct Case {
    const char* name;
    Json updates;
    bool written;
  };
  // Values are compared together with their type: the file's '42' is text, so the number 42 counts
  // as a change and is written.
  const std::vector<Case> cases = {
      {"the same address", Json{{"api_url", "https://x"}}, false},
      {"the same map", Json{{"projects", {{"/r", "42"}}}}, false},
      {"nothing at all", Json::object(), false},
      {"an id as a number where the file holds text", Json{{"projects", {{"/r", 42}}}}, true},
      {"a new key", Json{{"credential_scope", "user"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(hand_written);
    // Rewriting an existing file keeps its mode, and the previous round left it at 0600, so it has
    // to be loosened again for each case.
    fs::permissions(file(), fs::perms(0644));
    EXPECT_EQ(save_config(c.updates), c.written);
    if (!c.written) EXPECT_EQ(read_config(), hand_written);
    // Checked for every case: the mode is tightened even when the save answers false and leaves
    // the content untouched.
    EXPECT_EQ(mode_of(file()), 0600u);
  }

  fs::remove(file());
  // With no file present, an empty update must not create one.
  EXPECT_FALSE(save_config(Json::object()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(add_wired_repository(home_ / "repo"));
  const std::string listed = read_config();
  EXPECT_FALSE(add_wired_repository(home_ / "repo"));
  EXPECT_EQ(read_config(), listed);
}

TEST_F(SettingsTest, EffectiveSettingsPutTheEnvironmentOverTheFile) {
  Settings empty = Settings::load();
  EXPECT_EQ(empty.api_key, std::nullopt);
  EXPECT_EQ(empty.api_url, DEFAULT_API_URL);
  EXPECT_EQ(empty.projects, Json::object());

  // The quotes make the spaces part of the YAML value. Settings::load trims them to sk-file, while
  // load_config still returns them, as the end of this test shows.
  write_config("api_key: ' sk-file '\napi_url: https://self.example\ncredential_scope: user\n"
               "workspaces:\n- /w\n");
  Settings file_only = Settings::load();
  EXPECT_EQ(file_only.api_key, "sk-file");
  EXPECT_EQ(file_only.api_url, "https://self.example");
  EXPECT_EQ(file_only.credential_scope, "user");
  EXPECT_EQ(file_only.workspaces, Json::array({"/w"}));

  core::setenv_value("TRELBO_API_KEY", "sk-env");
  core::setenv_value("TRELBO_API_URL", "http://127.0.0.1:1");
  Settings both = Settings::load();
  EXPECT_EQ(both.api_key, "sk-env");
  EXPECT_EQ(both.api_url, "http://127.0.0.1:1");
  // The environment never reaches the file.
  EXPECT_EQ(load_config()["api_key"], " sk-file ");
}

TEST_F(SettingsTest, ProjectOfARepositoryFoundUnderEitherSpelling) {
  fs::path real = base_ / "code/app";
  fs::create_directories(real);
  fs::create_symlink(real, base_ / "alias");
  // The map is keyed by the real path, so a lookup through the symlink has to resolve it first.
  // The unquoted 7 comes back as the text "7", and the parent folder code matches nothing.
  write_config("projects:\n  " + real.string() + ": '42'\n  /other: 7\n");
  EXPECT_EQ(Settings::load_for_repo(real).project_id, "42");
  EXPECT_EQ(Settings::load_for_repo(base_ / "alias").project_id, "42");
  EXPECT_EQ(Settings::load_for_repo("/other").project_id, "7");
  EXPECT_EQ(Settings::load_for_repo(base_ / "code").project_id, std::nullopt);
}

TEST_F(SettingsTest, UnreadableConfigurationStillLetsCommandsRun) {
  write_config("api_key: [broken\n");
  core::setenv_value("TRELBO_API_KEY", "sk-env");
  Settings settings = Settings::load();
  EXPECT_EQ(settings.api_key, "sk-env");
  // The broken file costs one warning rather than an exception, and the key from the environment
  // still gets through.
  EXPECT_EQ(messages_at(core::LogLevel::warning).size(), 1u);
}

TEST_F(SettingsTest, FoldersAreNormalizedOneWay) {
  fs::path real = base_ / "code/app";
  fs::create_directories(real);
  fs::create_symlink(real, base_ / "alias");
  EXPECT_EQ(resolve_folder((base_ / "alias").string()), real.string());
  // Neither x nor, further down, missing/child exists, so normalizing must not depend on every
  // component being on disk.
  EXPECT_EQ(resolve_folder((base_ / "code/./x/../app/").string()), real.string());
  EXPECT_EQ(resolve_folder("~/projects/new"), (home_ / "projects/new").string());
  EXPECT_EQ(resolve_folder("~"), home_.string());
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // between use EXPECT, which lets a failed one still reach that restore.
  fs::path previous = fs::current_path();
  fs::current_path(real);
  EXPECT_EQ(resolve_folder("."), real.string());
  EXPECT_EQ(resolve_folder("missing/child"), (real / "missing/child").string());
  fs::current_path(previous);
}

}  // namespace
}  // namespace trelbo::config
