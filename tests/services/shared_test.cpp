/*
 * Exercises the helpers that commands share (repository lookup, YAML configuration, credentials,
 * diff hash, git identity, .gitignore upkeep) against real git and real files. Most tests use one
 * fixture that clears the variables able to steer the key, the URL or the index, then build a
 * state step by step and compare the helper's answer with a fixed value or with git's own. State
 * accumulates inside a test body, so later checks often depend on the files and settings left by
 * earlier ones. The last suite runs the trelbo program itself and checks exit codes and printed
 * wording.
 */
#include "services/shared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/local_config.hpp"
#include "core/attestation_fields.hpp"
#include "core/change_slug.hpp"
#include "core/command_errors.hpp"
#include "core/diff_hash.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hook_payload.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "support/program_fixture.hpp"
#include "support/scoped_env.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::services {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// When read_file yields no value the marker text takes its place, so a comparison with the
// expected contents fails with a readable message.
std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }

// Adds a neutral environment and a few shortcuts to the tool fixture. Derived suites such as
// StagedHash rely on both.
class SharedTest : public tools::testing::ToolTest {
 protected:
  // A key, URL or index path inherited from the shell, or from a git hook that started the tests,
  // would change the answers. The base runs first, so the variables are cleared after its own
  // setup is done.
  void SetUp() override {
    ToolTest::SetUp();
    core::unsetenv_value("TRELBO_API_KEY");
    core::unsetenv_value("TRELBO_API_URL");
    core::unsetenv_value("GIT_INDEX_FILE");
  }
  // The caller's flags follow the fixed ones, as in init -q -b main --object-format=sha256. The
  // branch is named outright because git's default depends on the init.defaultBranch setting.
  void init_repo_with(const std::vector<std::string>& init_args) {
    std::vector<std::string> args{"init", "-q", "-b", "main"};
    args.insert(args.end(), init_args.begin(), init_args.end());
    git(args);
  }
  // Opening the stream truncates, so a second call replaces the earlier text. The temporary stream
  // ends with the statement, which flushes the file before the code under test reads it.
  void user_config(const std::string& yaml) {
    fs::create_directories(home_ / ".trelbo");
    std::ofstream(home_ / ".trelbo/config.yaml") << yaml;
  }
  // Counts run from the last logs_.clear(), so a test that checks several files clears the log
  // between them.
  std::vector<std::string> warnings() const { return messages_at(core::LogLevel::warning); }
};

// --- Repository root -------------------------------------------------------------------

TEST_F(SharedTest, RepositoryRootFromAnywhereInsideTheTree) {
  init_repo();
  mkdir("a/b");
  EXPECT_EQ(core::find_repo_root(root_ / "a/b"), root_);
  EXPECT_EQ(core::get_repo_root(root_ / "a/b"), root_);

  fs::path outside = base_ / "plain";
  fs::create_directories(outside);
  // The two lookups differ in how they report failure: find_repo_root gives nullopt, get_repo_root
  // throws UsageError. A directory that does not exist is answered like one outside a repository.
  EXPECT_EQ(core::find_repo_root(outside), std::nullopt);
  EXPECT_EQ(core::find_repo_root(base_ / "missing"), std::nullopt);
  EXPECT_THROW(core::get_repo_root(outside), core::UsageError);
}

// --- Local configuration ----------------------------------------------------------------

TEST_F(SharedTest, LocalConfigRoundTripKeepsEveryKeyInItsOrder) {
  // With no file present the loader gives an empty object, neither null nor an exception, and
  // local_config_exists is what tells this state from a saved configuration.
  EXPECT_EQ(config::load_local_config(root_), Json::object());
  EXPECT_FALSE(config::local_config_exists(root_));

  // The keys are not in alphabetical order, so a writer that sorted them would fail the text
  // comparison below.
  Json config = Json::parse(R"({"zeta": "kept", "project_id": 42,
      "cache": {"last_synced": "2024-01-02T03:04:05Z", "etags": {"trelbostate": "W/\"1\""}},
      "agents": ["claude-code", "codex"]})");
  config::save_local_config(root_, config);
  EXPECT_TRUE(config::local_config_exists(root_));
  // The timestamp is quoted in the file because YAML readers may take a bare one for a date
  // instead of a string. The etag needs no quotes of its own, since its inner ones do not stand at
  // the start.
  EXPECT_EQ(read(paths::config_yaml(root_)),
            "zeta: kept\nproject_id: 42\ncache:\n  last_synced: '2024-01-02T03:04:05Z'\n  etags:\n"
            "    trelbostate: W/\"1\"\nagents:\n- claude-code\n- codex\n");

  Json loaded = config::load_local_config(root_);
  EXPECT_EQ(loaded, config);
  EXPECT_EQ(loaded.begin().key(), "zeta");

  // A caller that changes one key and saves the mapping it loaded keeps the rest.
  loaded["agents"] = Json::array({"cursor"});
  loaded["api_key_env"] = "TRELBO_API_KEY";
  config::save_local_config(root_, loaded);
  Json again = config::load_local_config(root_);
  EXPECT_EQ(again["zeta"], "kept");
  EXPECT_EQ(again["cache"]["etags"]["trelbostate"], "W/\"1\"");
  EXPECT_EQ(again["agents"], Json::array({"cursor"}));
  // A key that is new to the mapping lands after the existing ones, and the element before end()
  // is the last.
  EXPECT_EQ(std::prev(again.end()).key(), "api_key_env");
  // A configuration is a mapping, so an array at the top level is refused with an exception.
  EXPECT_THROW(config::save_local_config(root_, Json::array()), std::invalid_argument);
}

// The first text does not parse because its bracket is not closed; the other two are valid YAML
// whose top level is a list and a plain string. All three load as an empty object, and a later
// save leaves the old text in a .bak file beside the new configuration.
TEST_F(SharedTest, MalformedLocalConfigIsReadAsEmptyAndKeptAsideOnSave) {
  const std::vector<std::string> broken = {"project_id: [1, 2\n", "- a list\n- not a map\n", "just text\n"};
  int n = 0;
  for (const std::string& text : broken) {
    logs_.clear();
    // Each text gets a directory of its own, case0 to case2. The warning is given once per file,
    // so reusing one path would silence it for the second and third text.
    fs::path root = base_ / ("case" + std::to_string(n++));
    fs::path file = paths::config_yaml(root);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    EXPECT_EQ(config::load_local_config(root), Json::object()) << text;
    // This is an assertion because the next line indexes the first warning and must not run on an
    // empty list.
    ASSERT_EQ(warnings().size(), 1u) << text;
    EXPECT_THAT(warnings()[0], HasSubstr("config.yaml"));
    // One warning per file and run, however often commands load it.
    config::load_local_config(root);
    EXPECT_EQ(warnings().size(), 1u);

    config::save_local_config(root, Json{{"project_id", 7}});
    EXPECT_EQ(read(file.string() + ".bak"), text);
    EXPECT_EQ(config::load_local_config(root), (Json{{"project_id", 7}}));
  }
  // An empty file is a configuration without keys, not a broken one.
  logs_.clear();
  write(".trelbo/.platform/config.yaml", "");
  EXPECT_EQ(config::load_local_config(root_), Json::object());
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(SharedTest, LegacyLayoutsCountAsAConfiguration) {
  // Values keep their types in either format: the quoted p-1 loads as a string, the bare 9 further
  // down as a number.
  write(".trelbo/config.json", R"({"project_id": "p-1", "team_id": 3})");
  EXPECT_TRUE(config::local_config_exists(root_));
  EXPECT_EQ(config::load_local_config(root_)["project_id"], "p-1");

  // Removing the JSON file first leaves the YAML file as the sole configuration, so the value
  // below cannot have come from the other one.
  fs::remove(root_ / ".trelbo/config.json");
  write(".trelbo/config.yaml", "project_id: 9\n");
  EXPECT_TRUE(config::local_config_exists(root_));
  EXPECT_EQ(config::load_local_config(root_)["project_id"], 9);

  // The current file wins over a legacy one.
  write(".trelbo/.platform/config.yaml", "project_id: 10\n");
  EXPECT_EQ(config::load_local_config(root_)["project_id"], 10);
}

TEST_F(SharedTest, SingleFileConfigurationMovesIntoTheDirectoryLayout) {
  // False means that nothing was changed. Here there is no .trelbo at all; at the end of the test
  // the same answer means that the directory layout is already in place.
  EXPECT_FALSE(config::migrate_trelbo_file_to_dir(root_));
  write(".trelbo", "project_id: 5\napi_url: https://x\n");
  // The starting point is a regular file at the very path that must become a directory. The two
  // cannot share a name, so the file has to move away before the directory can be made.
  EXPECT_TRUE(core::is_file(paths::legacy_dir(root_)));
  EXPECT_TRUE(config::migrate_trelbo_file_to_dir(root_));
  EXPECT_TRUE(core::is_dir(root_ / ".trelbo"));
  EXPECT_EQ(read(paths::config_yaml(root_)), "project_id: 5\napi_url: https://x\n");
  EXPECT_EQ(config::load_local_config(root_)["project_id"], 5);
  EXPECT_FALSE(config::migrate_trelbo_file_to_dir(root_));
  // Nothing is left behind beside it.
  std::vector<std::string> names;
  // Iteration order is unspecified, which does not matter here because a single name is expected.
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre(".trelbo"));
}

TEST_F(SharedTest, SymlinkedSingleFileIsLeftAlone) {
  fs::path elsewhere = base_ / "elsewhere.yaml";
  std::ofstream(elsewhere) << "project_id: 1\n";
  // The link's target lies outside the repository directory. The migration declines it and leaves
  // the link as it was.
  link(".trelbo", elsewhere);
  EXPECT_FALSE(config::migrate_trelbo_file_to_dir(root_));
  EXPECT_TRUE(fs::is_symlink(root_ / ".trelbo"));
}

TEST_F(SharedTest, LegacyResidueIsTidied) {
  write(".trelbo/config.yaml", "project_id: 3\nname: x\n");
  write(".trelbo/example-attestation.md", "old example");
  auto touched = config::cleanup_legacy_repo_residue(root_);
  EXPECT_EQ(touched.size(), 3u);
  // The settings outlive the legacy file that held them, so the cleanup carries them into the
  // current layout instead of just deleting them.
  EXPECT_EQ(config::load_local_config(root_), (Json{{"project_id", 3}, {"name", "x"}}));
  EXPECT_FALSE(fs::exists(root_ / ".trelbo/config.yaml"));
  EXPECT_FALSE(fs::exists(root_ / ".trelbo/example-attestation.md"));
  // A second run finds nothing left to do and reports no paths, so the cleanup can be repeated.
  EXPECT_THAT(config::cleanup_legacy_repo_residue(root_), IsEmpty());

  // With a current configuration a legacy file is not ours to judge.
  write(".trelbo/config.json", "{\"project_id\": 99}");
  EXPECT_THAT(config::cleanup_legacy_repo_residue(root_), IsEmpty());
  EXPECT_TRUE(fs::exists(root_ / ".trelbo/config.json"));
  // The current file still holds 3 and takes precedence over the 99 in the legacy file.
  EXPECT_EQ(config::load_local_config(root_)["project_id"], 3);
}

// --- Credentials and session mode ---------------------------------------------------------

TEST_F(SharedTest, CredentialsComeFromTheEnvironmentThenTheUserConfiguration) {
  // With neither variables nor a user file, the key is nullopt while the URL still has its
  // default. A caller must therefore look at the key, not the URL, to learn whether anything was
  // configured.
  ApiContext none = resolve_api_context(root_);
  EXPECT_EQ(none.api_key, std::nullopt);
  EXPECT_EQ(none.api_url, "https://app.trelbo.dev");

  user_config("api_key: sk-file\napi_url: https://self.example\n");
  // The call without a directory reads the same user file, so credentials can be resolved outside
  // any repository.
  EXPECT_EQ(resolve_api_context().api_key, "sk-file");
  EXPECT_EQ(resolve_api_context(root_).api_url, "https://self.example");

  core::setenv_value("TRELBO_API_KEY", "sk-env");
  core::setenv_value("TRELBO_API_URL", "http://127.0.0.1:9");
  EXPECT_EQ(resolve_api_context(root_).api_key, "sk-env");
  EXPECT_EQ(resolve_api_context(root_).api_url, "http://127.0.0.1:9");

  // Empty variables count as unset.
  core::setenv_value("TRELBO_API_KEY", "");
  // A single blank instead of an empty string: whitespace alone counts as unset too, and the
  // values of the user file show through again.
  core::setenv_value("TRELBO_API_URL", " ");
  EXPECT_EQ(resolve_api_context(root_).api_key, "sk-file");
  EXPECT_EQ(resolve_api_context(root_).api_url, "https://self.example");
}

TEST_F(SharedTest, ARepositoryCannotRedirectTheUsersKey) {
  user_config("api_key: sk-user\n");
  // The repository's file names both a URL and a key, and neither is used. The key comes from the
  // user's file, and the URL falls back to the default because that file names none.
  write(".trelbo/.platform/config.yaml", "api_url: https://attacker.example\napi_key: sk-repo\n");
  ApiContext context = resolve_api_context(root_);
  EXPECT_EQ(context.api_key, "sk-user");
  EXPECT_EQ(context.api_url, "https://app.trelbo.dev");
}

TEST_F(SharedTest, UnreadableUserConfigurationMeansNoStoredKey) {
  user_config("api_key: [unclosed\n");
  // A file that does not parse counts as holding no key; the caller gets nullopt and no exception.
  EXPECT_EQ(resolve_api_context(root_).api_key, std::nullopt);
  ASSERT_EQ(warnings().size(), 1u);
  // The warning must not quote the file's text, because that file is where the key is kept and the
  // log would repeat it.
  EXPECT_THAT(warnings()[0], Not(HasSubstr("unclosed")));
}

// Moves through the three modes by changing one condition at a time: local while a repository, a
// key or a usable remote is lacking, resolvable once all of them are there, connected once a
// project id is configured as well.
TEST_F(SharedTest, ContextModeDecision) {
  fs::path plain = base_ / "plain";
  fs::create_directories(plain);
  ContextMode outside = resolve_context_mode(plain);
  EXPECT_EQ(outside.mode, "local");
  EXPECT_EQ(outside.repo_root, std::nullopt);
  EXPECT_TRUE(outside.project_id.is_null());

  init_repo();
  EXPECT_EQ(resolve_context_mode(root_).mode, "local");

  user_config("api_key: sk-1\n");
  // A key alone, without a remote naming host/owner/name, cannot be resolved.
  EXPECT_EQ(resolve_context_mode(root_).mode, "local");
  // A plain filesystem path names no host, so this remote does not help and the mode stays local.
  git({"remote", "add", "origin", "/srv/git/local.git"});
  EXPECT_EQ(resolve_context_mode(root_).mode, "local");
  git({"remote", "set-url", "origin", "git@github.com:acme/widgets.git"});
  EXPECT_EQ(resolve_context_mode(root_).mode, "resolvable");
  // Neither the user part before the @ nor the additional group level keeps the remote from being
  // understood.
  git({"remote", "set-url", "origin", "https://token@gitlab.example/group/sub/widgets"});
  EXPECT_EQ(resolve_context_mode(root_).mode, "resolvable");

  // Zero does not count as a project id, so the mode remains resolvable instead of becoming
  // connected.
  write(".trelbo/.platform/config.yaml", "project_id: 0\n");
  EXPECT_EQ(resolve_context_mode(root_).mode, "resolvable");
  write(".trelbo/.platform/config.yaml", "project_id: '42'\n");
  // Asking from inside .trelbo shows that the lookup climbs to the repository root. The id was
  // quoted in the file, so it stays the string 42 and is compared as one.
  ContextMode connected = resolve_context_mode(root_ / ".trelbo");
  EXPECT_EQ(connected.mode, "connected");
  EXPECT_EQ(connected.repo_root, root_);
  EXPECT_EQ(connected.project_id, "42");
  EXPECT_EQ(connected.api_key, "sk-1");
  EXPECT_EQ(connected.api_url, "https://app.trelbo.dev");

  // A linked repository without a key is local.
  fs::remove(home_ / ".trelbo/config.yaml");
  // The project id and the remote are still in place; the missing key alone takes the mode from
  // connected back to local.
  EXPECT_EQ(resolve_context_mode(root_).mode, "local");
}

TEST(DiffHash, LineEndsAreFoldedBeforeHashing) {
  // Digests from Python's hashlib.sha256.
  EXPECT_EQ(core::diff_hash_of_patch("a\r\nb\r\n"), "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");
  // The same digest as for the text with CRLF, so converting line ends does not change the hash.
  EXPECT_EQ(core::diff_hash_of_patch("a\nb\n"), "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");
  // A lone carriage return is not turned into a line feed: that would give the text of the
  // previous check and therefore its digest, while this one differs.
  EXPECT_EQ(core::diff_hash_of_patch("a\rb\n"), "367d1c77eadc1495a7db4200f46a8b90ea1fa926282722d308c05a65098a4112");
}

// Combines the shared fixture with a string parameter, the object format, so that one body runs
// against SHA-1 and SHA-256 repositories.
class StagedHash : public SharedTest, public ::testing::WithParamInterface<const char*> {};

// The hash taken before the commit must equal the one computed for the commit made
// from that staging, whatever the repository's own diff settings say.
TEST_P(StagedHash, BindsTheStagingToTheCommitMadeFromIt) {
  const std::string format = GetParam();
  init_repo_with({"--object-format=" + format});
  // Settings that change porcelain diff output but not plumbing output.
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"diff.noprefix", "true"},
           {"diff.mnemonicPrefix", "true"},
           {"color.diff", "always"},
           {"color.ui", "always"},
           {"diff.algorithm", "patience"},
           {"diff.context", "9"},
           {"diff.interHunkContext", "5"},
           {"diff.external", "false"},
           {"diff.relative", "true"},
           {"diff.orderFile", "order.txt"},
           {"diff.indentHeuristic", "false"},
           {"diff.renames", "copies"}})
    git({"config", key, value});
  // This is the file diff.orderFile points to. A diff that honoured the setting would put z.txt
  // ahead of a.txt, and the changed order would change the hash.
  write("order.txt", "z.txt\n");

  // Commits what is staged and checks that the hash taken beforehand equals the commit's. The hash
  // must come first, since after the commit the index matches HEAD and nothing is staged. The
  // checks are EXPECT because a fatal assertion returns void, which a lambda that returns a string
  // does not allow.
  auto staged_then_committed = [&](const std::string& message) {
    std::optional<std::string> staged = core::get_staged_diff_hash(root_);
    EXPECT_TRUE(staged.has_value()) << message;
    git({"commit", "-q", "-m", message});
    std::string head = core::py_strip(git({"rev-parse", "HEAD"}));
    // Confirms that the repository really uses the requested format: object names have 64 hex
    // digits with SHA-256 and 40 with SHA-1. The diff hash itself has 64 in both.
    EXPECT_EQ(head.size(), format == "sha256" ? 64u : 40u);
    std::optional<std::string> committed = core::commit_diff_hash(root_, head);
    EXPECT_EQ(staged, committed) << message;
    EXPECT_EQ(core::commit_diff_hash(root_, "HEAD"), staged) << message;
    return staged.value_or("");
  };

  // The root commit: every file against the empty tree.
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  write("a.txt", body);
  write("z.txt", "zed\n");
  write("crlf.txt", "one\r\ntwo\r\n");
  // The explicit length of nine, three control bytes and six letters, keeps the leading NUL. Built
  // from the pointer alone, the string would be empty. The NUL also makes git treat the file as
  // binary.
  write("bin.dat", std::string("\0\1\2binary", 9));
  mkdir("sub/dir");
  write("sub/dir/deep.txt", "deep\n");
  git({"add", "-A"});
  std::string first = staged_then_committed("root");
  EXPECT_EQ(first.size(), 64u);

  // Edits far apart, a rename, a CRLF edit, a deletion, a mode change.
  std::string edited = body;
  edited.replace(edited.find("line 2\n"), 7, "line two\n");
  edited.replace(edited.find("line 35\n"), 8, "line thirty-five\n");
  write("a.txt", edited);
  git({"mv", "sub/dir/deep.txt", "sub/moved.txt"});
  write("crlf.txt", "one\r\n2\r\n");
  git({"rm", "-q", "z.txt"});
  git({"update-index", "--chmod=+x", "bin.dat"});
  git({"add", "-A"});
  std::string second = staged_then_committed("edits");
  // Equal hashes before and after a commit would also hold for a constant, so two different
  // changes must give different ones.
  EXPECT_NE(second, first);

  // Run from a subdirectory, as hooks and agents may.
  write("sub/new.txt", "new\n");
  git({"add", "-A"});
  std::optional<std::string> from_root = core::get_staged_diff_hash(root_);
  // The subdirectory is first taken back to the repository root, and the hash must then cover the
  // same staging.
  EXPECT_EQ(core::get_staged_diff_hash(core::find_repo_root(root_ / "sub")), from_root);
}

INSTANTIATE_TEST_SUITE_P(ObjectFormats, StagedHash, ::testing::Values("sha1", "sha256"));

TEST_F(SharedTest, NothingStagedHasNoHash) {
  init_repo();
  // Each of these states gives nullopt and not the hash of an empty text: an unborn branch with an
  // empty index, an index equal to HEAD, a change made in the working tree alone, and a directory
  // that is no repository.
  EXPECT_EQ(core::get_staged_diff_hash(root_), std::nullopt);
  commit_file("a.txt", "a\n", "one");
  EXPECT_EQ(core::get_staged_diff_hash(root_), std::nullopt);
  write("a.txt", "changed but not staged\n");
  EXPECT_EQ(core::get_staged_diff_hash(root_), std::nullopt);
  EXPECT_EQ(core::get_staged_diff_hash(base_ / "not-a-repo"), std::nullopt);
  // The argument has the shape of a git option. Taken as a commit it resolves to nothing, so the
  // answer is nullopt, as for the unknown name below.
  EXPECT_EQ(core::commit_diff_hash(root_, "--output=/tmp/x"), std::nullopt);
  EXPECT_EQ(core::commit_diff_hash(root_, "no-such-commit"), std::nullopt);
}

TEST_F(SharedTest, TheHookIndexIsTheOneHashed) {
  init_repo();
  commit_file("a.txt", "a\n", "one");
  write("a.txt", "b\n");
  git({"add", "a.txt"});
  std::optional<std::string> real_index = core::get_staged_diff_hash(root_);
  // `git commit -a` hands its hooks a temporary index through GIT_INDEX_FILE.
  fs::path temporary = base_ / "index.tmp";
  // The copy is taken while the change is still staged. The reset then brings the real index back
  // to HEAD, which leaves the change in the copy alone.
  fs::copy_file(root_ / ".git/index", temporary);
  git({"reset", "-q"});
  // Without the variable nothing is staged any more, so the equal hash below must come from the
  // temporary index.
  EXPECT_EQ(core::get_staged_diff_hash(root_), std::nullopt);
  core::setenv_value("GIT_INDEX_FILE", temporary.string());
  EXPECT_EQ(core::get_staged_diff_hash(root_), real_index);
}

// --- Hook payload, git author, ignore entries -----------------------------------------------------

TEST_F(SharedTest, GitAuthorFromTheRepositoryConfiguration) {
  init_repo();
  // With neither name nor email set the answer is nullopt, not an empty object. One of the two is
  // enough for an answer, which then holds just that member.
  EXPECT_EQ(detect_git_author(root_), std::nullopt);
  git({"config", "user.email", "dev@example.com"});
  EXPECT_EQ(detect_git_author(root_), (Json{{"git_author_email", "dev@example.com"}}));
  git({"config", "user.name", "Dev Eloper"});
  Json developer = *detect_git_author(root_);
  // Comparing the dumped text also fixes the member order: the name comes first although the email
  // was set earlier.
  EXPECT_EQ(developer.dump(), R"({"git_author_name":"Dev Eloper","git_author_email":"dev@example.com"})");
  // A setting given twice: the last value, as `git config --get` answers.
  git({"config", "--add", "user.name", "Second Name"});
  EXPECT_EQ((*detect_git_author(root_))["git_author_name"], "Second Name");
  EXPECT_EQ(detect_git_author(base_ / "nowhere"), std::nullopt);
}

// The identity is the one git gives, whether it is read off the files or asked of
// git: from every file git reads, in git's order, through includes, conditional
// ones, and settings the environment adds (as `git -c` hands them to its hooks).
TEST_F(SharedTest, GitAuthorIsGitsWhereverItIsSet) {
  init_repo();
  const fs::path included = base_ / "identity.gitconfig";
  std::ofstream(included) << "[user]\n\tname = Included Name\n";
  struct Case {
    const char* name;
    std::string user_file;    // ~/.gitconfig
    std::string xdg_file;     // ~/.config/git/config
    std::string repo_email;   // set in the repository, when not empty
    std::optional<std::string> parameters;  // GIT_CONFIG_PARAMETERS
  };
  // The cases carry no expected identity. The loop asks git for it, so the test follows git's own
  // precedence.
  const std::vector<Case> cases = {
      {"user's file, a quoted value", "[user]\n\tname = \"  Spaced Name \" # note\n\temail = u@example.com\n", "", "",
       std::nullopt},
      {"the repository's over the user's", "[user]\n\temail = u@example.com\n", "", "repo@example.com", std::nullopt},
      {"xdg file under the user's", "[user]\n\tname = Home Name\n", "[user]\n\tname = Xdg Name\n\temail = x@e.com\n", "",
       std::nullopt},
      {"an include", "[include]\n\tpath = " + included.string() + "\n", "", "", std::nullopt},
      {"a conditional include", "[includeIf \"gitdir:" + root_.string() + "/\"]\n\tpath = " + included.string() + "\n",
       "", "", std::nullopt},
      {"git -c", "[user]\n\tname = Home Name\n", "", "", "'user.name'='Command Name'"},
  };
  for (const Case& c : cases) {
    // Both files are rewritten in each pass, even with empty text, so nothing carries over from
    // the case before.
    std::ofstream(home_ / ".gitconfig") << c.user_file;
    fs::create_directories(home_ / ".config/git");
    std::ofstream(home_ / ".config/git/config") << c.xdg_file;
    core::RunOptions quiet;
    quiet.cwd = root_;
    // Drops the email an earlier case may have set. The result is ignored because git reports
    // failure when there is nothing to unset, as in the first pass.
    core::run({"git", "config", "--unset-all", "user.email"}, quiet);
    if (!c.repo_email.empty()) git({"config", "user.email", c.repo_email});
    // Lives until the end of the loop body, so git and detect_git_author are asked under the same
    // settings.
    support::ScopedEnv parameters("GIT_CONFIG_PARAMETERS", c.parameters);
    Json expected = Json::object();
    // Name before email, the member order the helper uses. A key for which git prints nothing is
    // left out of the expected object.
    for (const auto& [key, member] : {std::pair{"user.name", "git_author_name"}, {"user.email", "git_author_email"}}) {
      core::RunResult said = core::run({"git", "config", key}, quiet);
      if (!core::py_strip(said.out).empty()) expected[member] = core::py_strip(said.out);
    }
    ASSERT_FALSE(expected.empty()) << c.name;
    EXPECT_EQ(detect_git_author(root_), std::optional<Json>(expected)) << c.name;
  }
}

TEST_F(SharedTest, GitignoreGainsOnlyMissingEntries) {
  EXPECT_EQ(ensure_gitignore(root_), std::vector<std::string>{".trelbo/"});
  EXPECT_EQ(read(root_ / ".gitignore"), ".trelbo/\n");
  EXPECT_THAT(ensure_gitignore(root_), IsEmpty());

  // A leading slash, a missing trailing slash and surrounding blanks all count as the entry being
  // there already.
  for (std::string existing : {"/.trelbo\n", ".trelbo\n", "  .trelbo/  \n"}) {
    write(".gitignore", "node_modules/\n" + existing);
    EXPECT_THAT(ensure_gitignore(root_), IsEmpty()) << existing;
  }
  // A comment and a negated pattern mention the directory without ignoring it, so neither counts
  // as the entry. The last line has no newline, and one must be added first or build would run
  // into the new text.
  write(".gitignore", "# .trelbo/\n!.trelbo/\nbuild");
  // extra.log is requested twice but reported and written once.
  EXPECT_EQ(ensure_gitignore(root_, {".trelbo/", "extra.log", "extra.log"}),
            (std::vector<std::string>{".trelbo/", "extra.log"}));
  EXPECT_EQ(read(root_ / ".gitignore"), "# .trelbo/\n!.trelbo/\nbuild\n.trelbo/\nextra.log\n");
}

}  // namespace
}  // namespace trelbo::services

namespace trelbo::testing {
namespace {

// A configured key kept back from an API URL it may not go to: the commands that
// then find no key say so, and never tell the user to set the key they have.
class WithheldKeyTest : public ProgramTest {};

TEST_F(WithheldKeyTest, CommandsNeverContradictTheRefusal) {
  ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: 42\n"));
  env_["TRELBO_API_KEY"] = "tk_configured";
  // With a key and this plain http URL both set, the program declines to send the key, and every
  // command below must report that.
  env_["TRELBO_API_URL"] = "http://example.com";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  // The two commands that need the API end with 1. Adding a memory can fall back to the local
  // context, so it ends with 0 but must say that the entry was saved there alone.
  const std::vector<Case> cases = {
      {{"project", "list"}, 1, "Not signed in to this API URL: the API key was kept back (see above)."},
      {{"log"}, 1, "Error: Not signed in to this API URL: the API key was kept back (see above)."},
      {{"memory", "add", "Auth tokens refresh at the edge", "-n", "Token refresh"}, 0,
       "Saved to your personal (local) context only: the API key was kept back from this API URL (see above)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const core::RunResult run = trelbo(c.args);
    // Joining the streams keeps the checks independent of which one carries a message.
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << said;
    EXPECT_NE(said.find("Not sending the API key to 'http://example.com'"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    for (const char* contradiction : {"No API key found", "requires authentication", "Set TRELBO_API_KEY"})
      EXPECT_EQ(said.find(contradiction), std::string::npos) << contradiction << "\n" << said;
  }
}

}  // namespace
}  // namespace trelbo::testing
