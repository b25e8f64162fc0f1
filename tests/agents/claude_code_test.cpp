/*
 * Checks how the adapter ties a repository to a Claude Code session and what it gathers from that
 * session's JSONL transcript. The binding tests lay out repositories and project folders under the
 * fixture's temporary tree, write transcripts with chosen modification times, then ask the adapter
 * which session belongs to a path. The walk tests write one transcript at a time and compare the
 * counts, token totals, tool tallies, written files and commands that come out of it. Files
 * written earlier in a binding test stay in place, so later expectations there rest on everything
 * written above them, and the order of the steps matters. Failure paths are checked by an empty
 * result, in some cases together with a captured log message.
 */
#include "agents/claude_code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_fixture.hpp"
#include "agents/registry.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace trelbo::agents {
namespace {

using testing::assistant;
using testing::AssistantLine;
using testing::cwd_line;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::jsonl;
using testing::session_uuid;
using testing::tool_result;
using testing::tool_use;
using testing::usage_block;
using testing::usage_line;
namespace fs = std::filesystem;

using ClaudeBinding = testing::ClaudeHome;

TEST(ClaudeCodeIdentity, NameProviderVariablesAndRegistry) {
  ClaudeCodeAdapter adapter;
  EXPECT_EQ(adapter.name(), "claude-code");
  EXPECT_EQ(adapter.provider(), "anthropic");
  EXPECT_THAT(adapter.session_id_env_vars(), ElementsAre("CLAUDE_CODE_SESSION_ID"));
  // The comparison is on serialized text, so it pins the order of the keys as well as their
  // values.
  EXPECT_EQ(core::dumps_compact(adapter.session_setting_capabilities().to_json()),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})");
  // The registry is asked for "claude" while the adapter calls itself "claude-code", so the short
  // name has to keep resolving. The cast below proves that the concrete adapter came back, not
  // just some non-null one.
  AdapterPtr registered = get_adapter_by_name("claude");
  ASSERT_NE(registered, nullptr);
  EXPECT_NE(dynamic_cast<const ClaudeCodeAdapter*>(registered.get()), nullptr);
}

TEST(ClaudeProjectKey, FoldsEveryCharacterButAsciiLettersAndDigits) {
  // Folding loses information: "/", ".", "_", ":" and "\" all turn into "-", so different paths
  // can share one key, and a folder name alone cannot say which path it came from. Folding a key
  // again changes nothing further, as the second case shows. In "/tmp/\xff\xfe" the two slashes
  // and the two stray bytes give four dashes in all, three of them at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/dev/my.repo_x", "-home-dev-my-repo-x"},
      {"-home-dev-my-repo_x", "-home-dev-my-repo-x"},
      {"C:\\Users\\Dev\\App", "C--Users-Dev-App"},
      {"/a//b", "-a--b"},                 // runs are not collapsed
      {"/tmp/caf\xc3\xa9", "-tmp-caf-"},  // one "-" per character, not per byte
      {"/tmp/\xff\xfe", "-tmp---"},       // undecodable bytes one by one
      {"", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(ClaudeCodeAdapter::project_key(text), key) << text;
}

TEST(ClaudeSessionUuid, ShapeAndLetterCase) {
  EXPECT_TRUE(ClaudeCodeAdapter::is_session_uuid("0a1b2c3d-0000-4000-8000-00000000abcd"));
  EXPECT_TRUE(ClaudeCodeAdapter::is_session_uuid("0A1B2C3D-0000-4000-8000-00000000ABCD"));
  // Each string fails for its own reason: too short, empty, no hyphens, a "g" that is no hex
  // digit, a trailing newline, and a leading space. The last one is exactly 36 characters long, so
  // a check of length alone would let it through, and the one with the newline would pass a
  // pattern that tolerates a final line break.
  for (const char* bad : {"abc", "", "0a1b2c3d00004000800000000000abcd", "0a1b2c3d-0000-4000-8000-00000000abcg",
                          "0a1b2c3d-0000-4000-8000-00000000abcd\n", " 0a1b2c3d-0000-4000-8000-00000000abc"})
    EXPECT_FALSE(ClaudeCodeAdapter::is_session_uuid(bad)) << bad;
}

TEST_F(ClaudeBinding, CandidateFoldersByKeyInsideTheProjectsFolderOnly) {
  const fs::path app = make_repo("dev/app");
  // The exact folder, and one for a directory below the repository whose key continues with
  // "-packages-web". Both have to be offered, since a session may have been launched from a
  // subdirectory.
  fs::create_directories(folder_for(app));
  fs::create_directories(folder_for(app / "packages" / "web"));
  fs::create_directories(folder_for(base_ / "dev" / "app-web"));  // a sibling: a candidate, never proof
  // This key continues with "le" rather than "-", so it must not be taken for a folder below the
  // repository, although the repository's key is a plain prefix of it.
  fs::create_directories(folder_for(base_ / "dev" / "apple"));
  // The name fits the pattern, but a regular file holds no transcripts and has to be left out.
  write_at(projects_ / (ClaudeCodeAdapter::project_key(app.string()) + "-file"), "not a folder");
  // A link named like the repository's folder but leading out of the projects folder.
  const fs::path outside = make_repo("outside");
  fs::create_directory_symlink(outside, projects_ / (ClaudeCodeAdapter::project_key(app.string()) + "-linked"));
  // A link to a real project folder inside counts.
  fs::create_directory_symlink(folder_for(app), projects_ / (ClaudeCodeAdapter::project_key(app.string()) + "-alias"));

  std::vector<std::string> names;
  for (const fs::path& folder : ClaudeCodeAdapter::candidate_project_dirs(app)) {
    // Candidates are returned under the name found in the projects folder, not under a link's
    // target. That is why the alias shows up below as its own entry beside the folder it points
    // to.
    EXPECT_EQ(folder.parent_path(), projects_);
    names.push_back(folder.filename().string());
  }
  const std::string key = ClaudeCodeAdapter::project_key(app.string());
  // Four of the seven entries remain: the "apple" folder, the plain file and the link leading
  // outside are gone. The matcher ignores order, so this test promises nothing about the sequence
  // of the candidates.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(key, key + "-alias", key + "-packages-web", key + "-web"));

  // With the projects folder gone, the listing has to be empty instead of throwing.
  fs::remove_all(projects_);
  EXPECT_THAT(ClaudeCodeAdapter::candidate_project_dirs(app), IsEmpty());
}

TEST_F(ClaudeBinding, BelongingByRecordedDirectoryOrExactFolder) {
  // Each case gets its own repository; the folder and the transcript's first lines
  // decide whether the session is bound.
  struct Case {
    const char* name;
    const char* folder;            // launch directory the folder is named after, relative to the repository
    std::vector<std::string> cwd;  // recorded directories, "<repo>" replaced; empty: none recorded
    bool belongs;
  };
  // A recorded directory outranks the folder name. Without one, only the folder named exactly
  // after the repository is proof. Once a usable text is recorded it decides alone: "relative/dir"
  // is refused although its transcript lies in the exact folder. Being below the repository is not
  // enough either, because a directory inside a nested clone or worktree belongs to that inner
  // repository, and one that no longer exists is not accepted.
  const Case cases[] = {
      {"exact folder without cwd", ".", {}, true},
      {"extending folder without cwd", "packages/web", {}, false},
      {"cwd is the repository", ".", {"<repo>"}, true},
      {"cwd inside the repository", "packages/web", {"<repo>/packages/web"}, true},
      {"cwd of a sibling repository", "../<name>-web", {"<repo>-web"}, false},
      {"cwd in a nested clone", "vendor/lib", {"<repo>/vendor/lib"}, false},
      {"cwd below a nested worktree", "vendor2/lib", {"<repo>/vendor2/lib"}, false},
      {"cwd deleted since", "gone", {"<repo>/gone"}, false},
      {"relative cwd", ".", {"relative/dir"}, false},
      {"non-text and empty cwd passed over", ".", {"", "#number", "<repo>/packages/web"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string name = "case" + std::to_string(n);
    // The name is used twice, as in case5/case5, so that the sibling case5/case5-web sits in a
    // parent no other case shares. The running number also gives each case its own session id,
    // which keeps a match from leaking between cases.
    const fs::path repo = make_repo(name + "/" + name);
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "packages" / "web");
    // Two kinds of nested repository are set up: a clone has a .git folder, while a worktree has a
    // .git file with a "gitdir:" line. Detection has to accept both, and the second marker lies
    // one level above the recorded directory.
    fs::create_directories(repo / "vendor" / "lib" / ".git");
    fs::create_directories(repo / "vendor2" / "lib");
    write_at(repo / "vendor2" / ".git", "gitdir: /elsewhere\n");
    // The sibling really exists on disk, so its case is refused for being outside the repository
    // and not for being a missing directory.
    fs::create_directories(base_ / (name + "/" + name + "-web"));
    std::string folder = c.folder;
    // Both placeholders, "<name>" and "<repo>", are six characters long, hence the fixed 6 in the
    // two replace calls.
    if (const auto at = folder.find("<name>"); at != std::string::npos) folder.replace(at, 6, name);
    std::vector<Json> lines;
    for (std::string cwd : c.cwd) {
      if (cwd == "#number") {
        // A number in place of the path must be passed over without ending the search, so a usable
        // directory on a later line can still decide.
        lines.push_back(Json{{"type", "user"}, {"cwd", 7}});
        continue;
      }
      if (const auto at = cwd.find("<repo>"); at != std::string::npos) cwd.replace(at, 6, repo.string());
      lines.push_back(cwd_line(cwd));
    }
    lines.push_back(usage_line(1, 0, 0, 1));
    const std::string id = session_uuid(n);
    // Normalizing repo / "." leaves a trailing separator and an empty file name. Taking the parent
    // strips it, since otherwise the separator would fold into an extra "-" and the folder would
    // no longer be the exact one. For "../case5-web" the normalized path already ends in a name
    // and is kept.
    fs::path launch = (repo / folder).lexically_normal();
    if (!launch.has_filename()) launch = launch.parent_path();
    transcript(folder_for(launch), id, jsonl(lines));
    EXPECT_EQ(adapter_.get_session_id(repo), c.belongs ? std::optional<std::string>(id) : std::nullopt) << c.name;
  }
}

TEST_F(ClaudeBinding, OnlyTheFirstFiftyLinesAreExaminedBlankOnesIncluded) {
  const fs::path repo = make_repo("dev/app");
  const fs::path elsewhere = make_repo("dev/other");
  // The folder extends the key, so only a recorded directory can prove the session.
  const fs::path folder = folder_for(repo / "sub");
  std::string early = "\n\n";  // blank lines count
  for (int i = 0; i < 48; ++i) early += "{\"type\": \"progress\"}\n";
  transcript(folder, session_uuid(1), early + core::dumps_compact(cwd_line(repo.string())) + "\n", 100);
  EXPECT_EQ(adapter_.get_session_id(repo), std::nullopt);  // cwd on line 51

  std::string within = "{\"type\": \"progress\"}\r{\"cwd\": 5}\r\n\n";  // a lone CR ends a line too
  for (int i = 0; i < 46; ++i) within += "not json\n";
  transcript(folder, session_uuid(2), within + core::dumps_compact(cwd_line(repo.string())) + "\n", 200);
  EXPECT_EQ(adapter_.get_session_id(repo), session_uuid(2));  // cwd on line 50
  EXPECT_EQ(ClaudeCodeAdapter::session_cwd(folder / (session_uuid(2) + ".jsonl")), repo.string());

  // The first usable cwd decides; a later one is never looked at.
  transcript(folder, session_uuid(3), jsonl({cwd_line(elsewhere.string()), cwd_line(repo.string())}), 300);
  // Session 3 is newer, with time 300 against 200, but its first directory points to the other
  // repository. It is refused and the search goes on to the next older transcript.
  EXPECT_EQ(adapter_.get_session_id(repo), session_uuid(2));
}

TEST_F(ClaudeBinding, NewestVerifiedAmongTheTwentyFiveNewest) {
  const fs::path repo = make_repo("dev/app");
  const fs::path own_folder = folder_for(repo);
  const fs::path sibling_folder = folder_for(base_ / "dev" / "app-web");
  const std::string own = session_uuid(1000);
  // Time 1000 makes this the oldest transcript of the test, so each sibling transcript added below
  // pushes it one place further down the ranking.
  transcript(own_folder, own, jsonl({cwd_line(repo.string())}), 1000);
  // Newer transcripts of a sibling repository, which never verify.
  for (int i = 0; i < 10; ++i)
    transcript(sibling_folder, session_uuid(i), jsonl({cwd_line((base_ / "dev" / "app-web").string())}), 2000 + i);
  // Ten newer siblings put the repository's own session in eleventh place, still among the 25
  // examined. Refused candidates are skipped rather than ending the search.
  EXPECT_EQ(adapter_.get_session_id(repo), own);
  EXPECT_FALSE(logged("No session verified"));

  for (int i = 10; i < 30; ++i)
    transcript(sibling_folder, session_uuid(i), jsonl({cwd_line((base_ / "dev" / "app-web").string())}), 2000 + i);
  // Thirty newer siblings put it in place 31, beyond the limit, so no session is found although a
  // fitting one exists. The message gives both numbers, which shows that the limit and not an
  // absent session may explain the empty answer.
  EXPECT_EQ(adapter_.get_session_id(repo), std::nullopt);
  EXPECT_TRUE(logged("No session verified in the 25 newest of 31 candidates for " + repo.string()));

  // Two sessions of the repository: whichever asks, the one written last.
  const std::string second = session_uuid(2000);
  transcript(own_folder, second, jsonl({cwd_line(repo.string())}), 5000);
  // At time 5000 this session ranks first, ahead of the thirty siblings that end at 2029, so the
  // limit no longer hides it.
  EXPECT_EQ(adapter_.get_session_id(repo), second);
  // Only the modification time changes here, not the content. The answer has to follow it, so the
  // ranking must be taken afresh on each call.
  set_mtime(own_folder / (own + ".jsonl"), 6000);
  EXPECT_EQ(adapter_.get_session_id(repo), own);
}

TEST_F(ClaudeBinding, FewCandidatesNoneVerifiedIsQuiet) {
  const fs::path repo = make_repo("dev/app");
  // The folder extends the repository's key, so these three are candidates, but their recorded
  // directory does not lie in the repository.
  for (int i = 0; i < 3; ++i) transcript(folder_for(repo / "x"), session_uuid(i), jsonl({cwd_line("/nowhere/at/all")}));
  EXPECT_EQ(adapter_.get_session_id(repo), std::nullopt);
  // All three candidates fit within the limit of 25, so nothing was left unexamined and the empty
  // answer needs no message.
  EXPECT_FALSE(logged("No session verified"));
}

TEST_F(ClaudeBinding, EqualTimesKeepDiscoveryOrder) {
  const fs::path repo = make_repo("dev/app");
  // Without a recorded directory only the exact folder verifies; both are in it.
  transcript(folder_for(repo), session_uuid(2), "{}\n", 500);
  // Written second on purpose: if ties went by order of creation, session 2 would win.
  transcript(folder_for(repo), session_uuid(1), "{}\n", 500);
  // Listings are taken in name order, so the first by name wins the tie.
  EXPECT_EQ(adapter_.get_session_id(repo), session_uuid(1));
}

TEST_F(ClaudeBinding, TranscriptNamesAndExplicitIds) {
  const fs::path repo = make_repo("dev/app");
  const fs::path folder = folder_for(repo);
  // Both files record the right directory and lie in the exact folder, so their names alone rule
  // them out: a transcript has to be named after a session UUID.
  write_at(folder / "notes.jsonl", jsonl({cwd_line(repo.string())}));
  write_at(folder / "agent-1.jsonl", jsonl({cwd_line(repo.string())}));
  fs::create_directories(folder / (session_uuid(9) + ".jsonl"));  // a folder, not a transcript
  EXPECT_EQ(adapter_.get_session_id(repo), std::nullopt);

  // The id comes back in the letter case of the file name. Lowering it would yield a name that
  // does not exist on a case-sensitive file system.
  const std::string upper = "ABCDEF01-0000-4000-8000-0000000000AA";
  transcript(folder, upper, jsonl({cwd_line(repo.string())}));
  EXPECT_EQ(adapter_.get_session_id(repo), upper);

  // An explicit id names its session wherever it lives.
  const fs::path other_folder = folder_for(base_ / "elsewhere");
  // This transcript would never bind to the repository, neither by folder nor by directory. An
  // explicit id skips that proof and is looked up across the project folders.
  const fs::path foreign = transcript(other_folder, session_uuid(7), jsonl({cwd_line("/elsewhere")}));
  EXPECT_EQ(adapter_.resolve_session_file(repo, session_uuid(7)), foreign);
  EXPECT_EQ(adapter_.resolve_session_file(repo, upper), folder / (upper + ".jsonl"));
  // A well-formed id without a transcript gives nothing. It must not fall back to the uppercase
  // session, which does belong to this repository and would be found without an id.
  EXPECT_EQ(adapter_.resolve_session_file(repo, session_uuid(8)), std::nullopt);

  // Text that is not a UUID is refused before it can become part of a path. An empty string is
  // treated the same way, as a wrong id and not as no id given.
  EXPECT_EQ(adapter_.resolve_session_file(repo, std::string("abc")), std::nullopt);
  EXPECT_TRUE(logged("Rejecting non-UUID session_id: 'abc'"));
  EXPECT_EQ(adapter_.resolve_session_file(repo, std::string("")), std::nullopt);
  EXPECT_TRUE(logged("Rejecting non-UUID session_id: ''"));
  EXPECT_EQ(adapter_.resolve_session_file(repo, std::string(200, 'x')), std::nullopt);
  EXPECT_TRUE(logged("Rejecting non-UUID session_id: '" + std::string(50, 'x') + "'"));
  // The log quotes at most the first 50 characters of a refused id. Searching for 51 in a row
  // proves that the full 200 were not written anywhere.
  EXPECT_FALSE(logged(std::string(51, 'x')));
}

TEST_F(ClaudeBinding, NoProjectsFolder) {
  const fs::path repo = make_repo("dev/app");
  // Removing the whole .claude folder models a machine without any project folders: all three
  // lookups have to answer with nothing instead of failing on the missing directory.
  fs::remove_all(home_ / ".claude");
  EXPECT_THAT(ClaudeCodeAdapter::candidate_project_dirs(repo), IsEmpty());
  EXPECT_EQ(adapter_.get_session_id(repo), std::nullopt);
  EXPECT_EQ(adapter_.resolve_session_file(repo, session_uuid(1)), std::nullopt);
}

TEST_F(ClaudeBinding, RepositoryReachedThroughALink) {
  const fs::path repo = make_repo("dev/app");
  const fs::path link = base_ / "link-to-app";
  fs::create_directory_symlink(repo, link);
  transcript(folder_for(repo), session_uuid(1), jsonl({cwd_line(repo.string())}));
  // The transcript's folder is named after the real path, so the link has to be resolved before
  // the key is formed, or "link-to-app" would yield a different key.
  EXPECT_EQ(adapter_.get_session_id(link), session_uuid(1));
  // Joining an empty name adds a trailing separator, which must not become an extra "-" at the end
  // of the key.
  EXPECT_EQ(adapter_.get_session_id(repo / ""), session_uuid(1));
}

// --- The walk ------------------------------------------------------------------------------

using ClaudeWalk = testing::ClaudeHome;

TEST_F(ClaudeWalk, SizeCapIsInclusive) {
  const std::string line = core::dumps_compact(usage_line(1, 2, 3, 4)) + "\n";
  const fs::path file = base_ / "big.jsonl";
  {
    // The inner scope closes the stream, so all bytes have reached the file before its size is
    // taken below.
    std::ofstream out(file, std::ios::binary);
    out << line;
    // The rest of the file is one enormous line that is not JSON: skipped and counted.
    out << std::string(ClaudeCodeAdapter::MAX_SESSION_BYTES - line.size() - 1, 'x') << "\n";
  }
  // The good line, the filler and its newline add up to exactly the cap: the filler is the cap
  // less the line and less one byte. Asserting this first keeps the test honest, since a file one
  // byte off would no longer probe the boundary.
  ASSERT_EQ(fs::file_size(file), ClaudeCodeAdapter::MAX_SESSION_BYTES);
  std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(file);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->valid_entries, 1);
  EXPECT_EQ(walk->invalid_entries, 1);
  EXPECT_EQ(walk->totals.api_calls, 1);

  { std::ofstream(file, std::ios::binary | std::ios::app) << "\n"; }
  // One more newline carries the file past the cap, and then the whole walk is refused rather than
  // cut short, even though the added line is blank. The message names the file without its
  // directory.
  EXPECT_EQ(ClaudeCodeAdapter::walk_session(file), std::nullopt);
  EXPECT_TRUE(logged("Session JSONL exceeds 50 MB cap: big.jsonl"));

  EXPECT_EQ(ClaudeCodeAdapter::walk_session(base_ / "missing.jsonl"), std::nullopt);
  EXPECT_EQ(ClaudeCodeAdapter::walk_session(base_), std::nullopt);  // a folder cannot be read
}

TEST_F(ClaudeWalk, EmptyAndBlankFiles) {
  // Blank lines, including those with only spaces, tabs or a CR, count neither as valid nor as
  // invalid. A readable file without entries still yields a walk, which callers can tell apart
  // from the empty optional given for a file that is too large or unreadable.
  for (const char* text : {"", "\n\n  \t\n\r\n"}) {
    const fs::path file = write_at(base_ / "t.jsonl", text);
    std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(file);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->valid_entries + walk->invalid_entries, 0);
    EXPECT_EQ(core::dumps_compact(walk->totals.to_json()),
              R"({"input_uncached":0,"cache_creation":0,"cache_read":0,"output":0,"api_calls":0})");
    EXPECT_EQ(walk->latest_usage, std::nullopt);
    EXPECT_EQ(walk->latest_model, std::nullopt);
    EXPECT_EQ(walk->first_stable_tokens, std::nullopt);
    EXPECT_THAT(walk->written, IsEmpty());
    EXPECT_THAT(walk->commands_by_id, IsEmpty());
    EXPECT_EQ(walk->trace_agg.finalize(), Json::array());
  }
}

// A usage line with a field of `levels` nested lists beside the record's own level.
std::string nested_usage_line(std::size_t levels) {
  // The lists sit in a field directly inside the record, so the total depth is levels + 1: 999
  // lists reach depth 1000, which is still read, and 1000 lists reach 1001, which is refused.
  return R"({"type": "assistant", "message": {"usage": {"output_tokens": 2}}, "x": )" + std::string(levels, '[') +
         std::string(levels, ']') + "}\n";
}

TEST_F(ClaudeWalk, BadLinesAreSkippedAndCounted) {
  // The line carries no line ending, so each case below can add its own terminator, garbage or
  // second value.
  const std::string good = core::dumps_compact(usage_line(10, 0, 0, 5));
  struct Case {
    const char* name;
    std::string text;
    long long valid;
    long long invalid;
    long long api_calls;
  };
  const Case cases[] = {
      {"truncated last line", good + "\n" + good.substr(0, good.size() / 2), 1, 1, 1},
      {"not JSON", "hello world\n" + good + "\n", 1, 1, 1},
      {"array and number", "[1, 2]\n42\n\"text\"\nnull\n", 0, 4, 0},
      {"empty object", "{}\n", 1, 0, 0},
      {"two values on a line", good + " " + good + "\n", 0, 1, 0},
      {"trailing garbage", good + " x\n", 0, 1, 0},
      {"byte-order mark", "\xEF\xBB\xBF" + good + "\n", 0, 1, 0},
      {"CR LF and a lone CR end lines", good + "\r\n" + good + "\r" + good, 3, 0, 3},
      {"Unicode white space around", "\xC2\xA0" + good + "\xE2\x80\x83\n", 1, 0, 1},
      {"undecodable bytes inside a string",
       R"({"type": "assistant", "message": {"model": "m)"
       "\xff"
       R"(", "usage": {"output_tokens": 3}}})"
       "\n",
       1, 0, 1},
      {"NaN as json.loads reads it",
       R"({"type": "assistant", "message": {"usage": {"output_tokens": 2, "x": NaN}}})"
       "\n",
       1, 0, 1},
      {"escaped key",
       R"({"typ\u0065": "assistant", "message": {"usage": {"output_tokens": 2}}})"
       "\n",
       1, 0, 1},
      {"deep nesting", std::string(5000, '[') + "\n", 0, 1, 0},
      {"a field nested as deep as json.loads reads", nested_usage_line(999), 1, 0, 1},
      {"a field nested one level deeper", nested_usage_line(1000), 0, 1, 0},
      {"a field nested a hundred thousand levels", nested_usage_line(100000), 0, 1, 0},
  };
  // Each case replaces the same file, so the counts belong to that case alone.
  for (const Case& c : cases) {
    const fs::path file = write_at(base_ / "t.jsonl", c.text);
    std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(file);
    ASSERT_TRUE(walk) << c.name;
    EXPECT_EQ(walk->valid_entries, c.valid) << c.name;
    EXPECT_EQ(walk->invalid_entries, c.invalid) << c.name;
    EXPECT_EQ(walk->totals.api_calls, c.api_calls) << c.name;
  }
}

TEST_F(ClaudeWalk, UsageFieldsOfTheWrongKind) {
  // Only the third, fourth and fifth records count as calls. The first two have no usage object,
  // and the last two are not of type "assistant", so their 100 output tokens must not appear in
  // the totals. An empty usage object still counts as a call, and content that is not a list does
  // no harm to it.
  const std::vector<Json> lines = {
      Json{{"type", "assistant"}, {"message", "text"}},
      Json{{"type", "assistant"}, {"message", {{"usage", "lots"}}}},
      Json{{"type", "assistant"}, {"message", {{"usage", {{"input_tokens", "12"}, {"output_tokens", "many"}}}}}},
      Json{{"type", "assistant"},
           {"message",
            {{"usage", {{"input_tokens", nullptr}, {"cache_read_input_tokens", 2.9}, {"output_tokens", true}}}}}},
      Json{{"type", "assistant"}, {"message", {{"content", "not a list"}, {"usage", Json::object()}}}},
      Json{{"type", 7}, {"message", {{"usage", {{"output_tokens", 100}}}}}},
      Json{{"type", "system"}, {"message", {{"usage", {{"output_tokens", 100}}}}}},
  };
  std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", jsonl(lines)));
  ASSERT_TRUE(walk);
  // A field of the wrong kind does not make an entry invalid: all seven lines are JSON objects,
  // and validity is judged on that alone.
  EXPECT_EQ(walk->valid_entries, 7);
  EXPECT_EQ(walk->invalid_entries, 0);
  // Text holding an integer counts, as int() reads it; floats are cut; true is 1.
  EXPECT_EQ(core::dumps_compact(walk->totals.to_json()),
            R"({"input_uncached":12,"cache_creation":0,"cache_read":2,"output":1,"api_calls":3})");
  // The fifth record's empty object is the last usage seen. It is kept as an empty object,
  // distinct from the missing value of a transcript without any usage.
  EXPECT_EQ(walk->latest_usage, Json::object());
}

TEST_F(ClaudeWalk, StreamedResponseIsCountedOnceWithItsLastUsage) {
  // One API response written as three lines (thinking, text, tool use), each
  // repeating the message's usage with output_tokens growing, then the tool result,
  // then a second response in one line and a line without a message id.
  AssistantLine a;
  // Message id and request id together identify a response. They stay the same through the three
  // lines built from this one object, while content and usage are changed between the calls.
  a.message_id = "msg_01XFDUDYJgAACzvnptvVoYEL";
  a.request_id = "req_011CRB8eFAkJ7xz7PwpjScQr";
  a.content = Json::array({Json{{"type", "thinking"}, {"thinking", "Let me look."}, {"signature", "EqQB"}}});
  a.usage = usage_block(4, 1843, 13521, 3);
  const Json first = assistant(a);
  a.content = Json::array({Json{{"type", "text"}, {"text", "Running the tests."}}});
  a.usage = usage_block(4, 1843, 13521, 9);
  const Json second = assistant(a);
  a.content = Json::array({tool_use("toolu_01", "Bash", {{"command", "npm test"}, {"description", "Run tests"}})});
  a.usage = usage_block(4, 1843, 13521, 187);
  const Json third = assistant(a);

  AssistantLine b;
  b.message_id = "msg_02";
  b.request_id = "req_02";
  b.usage = usage_block(1, 0, 15364, 40);
  b.content = Json::array({Json{{"type", "text"}, {"text", "All green."}}});

  AssistantLine c;  // no message id: a response of its own
  c.usage = usage_block(2, 0, 0, 1);
  c.content = Json::array({Json{{"type", "text"}, {"text", "?"}}});

  AssistantLine retry = b;  // same message id under another request: another response
  retry.request_id = "req_03";

  // Eight lines, seven of them with usage. The three lines of the first response collapse into
  // one, and the two identical lines without a message id stay separate, because nothing shows
  // that they belong together.
  const std::string text = jsonl({first, second, third, tool_result("toolu_01", false), assistant(b), assistant(c),
                                  assistant(c), assistant(retry)});
  std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", text));
  ASSERT_TRUE(walk);
  // The five are the streamed response, b, c twice and the retry. The two repeated lines are the
  // streamed response's second and third.
  EXPECT_EQ(walk->totals.api_calls, 5);
  EXPECT_EQ(walk->repeated_usage_lines, 2);
  EXPECT_EQ(walk->totals.input_uncached, 4 + 1 + 2 + 2 + 1);
  EXPECT_EQ(walk->totals.cache_creation, 1843);
  EXPECT_EQ(walk->totals.cache_read, 13521 + 15364 * 2);
  // The streamed response adds 187, its last figure. Summing its lines would give 3 + 9 + 187 =
  // 199, and keeping the first would give 3.
  EXPECT_EQ(walk->totals.output, 187 + 40 + 1 + 1 + 40);
  EXPECT_EQ(walk->first_stable_tokens, 1843);
  // The usage of the retry, the last line in the file. It equals that of b, so this check alone
  // does not tell the two apart.
  EXPECT_EQ(walk->latest_usage, (Json{{"input_tokens", 1},
                                      {"cache_creation_input_tokens", 0},
                                      {"cache_read_input_tokens", 15364},
                                      {"output_tokens", 40}}));
  ASSERT_EQ(walk->commands_by_id.size(), 1u);
  EXPECT_EQ(walk->commands_by_id[0].second.command, "npm test");
  // The result recorded false for its error flag, so the command is known to have succeeded.
  // Without a result the field would hold no value at all.
  EXPECT_EQ(walk->commands_by_id[0].second.failed, false);
}

TEST_F(ClaudeWalk, ModelAndFirstStablePrefix) {
  std::vector<Json> lines = {
      usage_line(0, 0, 0, 0, "claude-opus-4-1"),  // no tokens: counted, but decides nothing
      usage_line(5, 1234, 0, 1, "<synthetic>"),   // tokens, but never the session's model
      usage_line(5, 999, 0, 1, "claude-haiku-4-5"),
  };
  std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", jsonl(lines)));
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->totals.api_calls, 3);
  EXPECT_EQ(walk->latest_model, "claude-haiku-4-5");
  // The synthetic entry is barred from naming the model but not from setting the first stable
  // prefix: its 1234 wins over the 999 of the later real one.
  EXPECT_EQ(walk->first_stable_tokens, 1234);

  // The first block with tokens decides, even when its value is no number.
  const std::pair<Json, std::optional<long long>> firsts[] = {
      {1234.9, 1234}, {"1234", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}};
  // Reading is stricter here than in the totals: the text "1234" and true give no value, whereas
  // the totals would take them as numbers. The search does not move on either. The leading line
  // without tokens is passed over, the second line decides, and the 777 of the third must never
  // show up.
  for (const auto& [value, expected] : firsts) {
    Json line = usage_line(5, 0, 0, 1);
    line["message"]["usage"]["cache_creation_input_tokens"] = value;
    const std::string text = jsonl({usage_line(0, 0, 0, 0), line, usage_line(1, 777, 0, 1)});
    walk = ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", text));
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->first_stable_tokens, expected) << value.dump();
  }

  // A synthetic entry replaces the last usage but not the model.
  lines = {usage_line(5, 0, 0, 1, "claude-haiku-4-5"), usage_line(9, 0, 0, 9, "<synthetic>")};
  walk = ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", jsonl(lines)));
  EXPECT_EQ(walk->latest_model, "claude-haiku-4-5");
  // The 9 comes from the synthetic entry, so the last usage and the last model may stem from
  // different lines.
  EXPECT_EQ(safe_int(core::find(*walk->latest_usage, "input_tokens")), 9);
}

TEST_F(ClaudeWalk, ToolCallsFillTallyTraceWrittenFilesAndCommands) {
  // This file is on disk while the walk runs, and missing.txt below never is. The difference
  // decides between "added" and "deleted" for the two Write calls.
  const fs::path existing = write_at(base_ / "exists.txt", "x");
  auto call = [](Json blocks) {
    AssistantLine a;
    a.content = std::move(blocks);
    return assistant(a);  // no usage block: tool calls still count
  };
  // The order of the entries matters. Results attach only to calls already seen, so the first line
  // is lost and the one for the unknown id "zz" has no effect. The final line issues "b1" again,
  // which replaces the command and drops the outcome it had received.
  std::vector<Json> lines = {
      tool_result("b1", true),  // before its call: changes nothing
      call(Json::array({tool_use("w1", "Write", {{"file_path", existing.string()}, {"content", "x"}}),
                        tool_use("w2", "Write", {{"file_path", ""}, {"notebook_path", "/nb.ipynb"}}),
                        tool_use("e1", "Edit", {{"notebook_path", "/only-notebook.ipynb"}}),
                        tool_use("e2", "Edit", {{"file_path", existing.string()}}),
                        tool_use("w3", "Write", {{"file_path", (base_ / "missing.txt").string()}})})),
      call(Json::array(
          {tool_use("b1", "Bash", {{"command", "  npm test  "}}), tool_use("b2", "Bash", {{"command", " trelbo sync"}}),
           tool_use("b3", "Bash", {{"command", "trelbo"}}), tool_use("b4", "Bash", {{"command", "trelbox run"}}),
           tool_use("b5", "Bash", {{"command", "   "}}), tool_use("b6", "Bash", {{"command", 12}}),
           Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "git status"}}}},
           Json{{"type", "tool_use"}, {"id", "x"}, {"name", 5}, {"input", {{"command", "ls"}}}},
           tool_use("s1", "Skill", {{"skill", "trelbo-review"}}),
           tool_use("m1", "mcp__trelbo__get_memories", {{"key", "deploy"}}), tool_use("r1", "Read", "not an object")})),
      tool_result("b1", true),
      tool_result("b3", "yes"),  // not a boolean: no outcome
      tool_result("b4", false),
      tool_result("b4", true),  // a later result wins
      tool_result("zz", false),
      call(Json::array({tool_use("b1", "Bash", {{"command", "npm run build"}})})),  // same id: replaced in place
  };
  std::optional<ClaudeSessionWalk> walk =
      ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", jsonl(lines)), ToolSet{"deploy"});
  ASSERT_TRUE(walk);

  Json written = Json::array();
  for (const Json& record : walk->written) written.push_back(record);
  // Five calls give three records in order of first appearance. The later Edit of the existing
  // file adds none and leaves "added" standing. The Write with an empty file_path is left out, as
  // its notebook_path is not used instead, while an Edit with only a notebook_path is recorded.
  EXPECT_EQ(written, (Json::array({Json{{"path", existing.string()}, {"change", "added"}},
                                   Json{{"path", "/only-notebook.ipynb"}, {"change", "modified"}},
                                   Json{{"path", (base_ / "missing.txt").string()}, {"change", "deleted"}}})));

  std::vector<std::string> commands;
  for (const auto& [id, record] : walk->commands_by_id)
    commands.push_back(id + "=" + record.command + ":" + (record.failed ? (*record.failed ? "failed" : "ok") : "?"));
  // "b1" keeps its first place but has the new command and no outcome. "trelbo sync" is left out
  // as the program's own command, while the bare "trelbo" and the similar "trelbox run" stay.
  // Blank, non-text and id-less commands are missing too. For "b4" the later result, a failure,
  // overrides the earlier success.
  EXPECT_THAT(commands, ElementsAre("b1=npm run build:?", "b3=trelbo:?", "b4=trelbox run:failed"));

  const Json breakdown = *walk->histogram.result().tool_breakdown;
  EXPECT_EQ(breakdown["Write"], 3);
  EXPECT_EQ(breakdown["Edit"], 2);
  EXPECT_EQ(breakdown["Skill"], 1);
  EXPECT_EQ(breakdown["Read"], 1);
  EXPECT_FALSE(breakdown.contains("5"));  // a call whose name is not text is skipped entirely
  // Shell calls may be filed under several keys, by command or as the program's own, so the sum
  // over all of them is checked rather than how they are divided.
  long long shell = 0;
  for (const auto& item : breakdown.items())
    if (item.key() == "Bash" || item.key().rfind("sh:", 0) == 0 || item.key().rfind("trelbo:cli:", 0) == 0)
      shell += item.value().get<long long>();
  // The eight are b1 to b6, the call without an id and the second b1. The tally counts calls, so a
  // reused id counts twice here although the command list holds it once.
  EXPECT_EQ(shell, 8);  // every Bash call, the program's own and the id-less one included
  EXPECT_EQ(breakdown["trelbo:mcp:get_memories"], 1);
  EXPECT_EQ(walk->histogram.skill_calls(), (Json{{"trelbo-review", 1}}));
  EXPECT_EQ(walk->histogram.memory_reads(), (Json{{"deploy", 1}}));

  long long traced = 0;
  for (const Json& row : walk->trace_agg.finalize()) traced += row["count"].get<long long>();
  // The trace has to agree with the tally: 3 Write, 2 Edit, 1 Skill, 1 Read, 8 shell and 1 memory
  // call make 16.
  EXPECT_EQ(traced, 16);
}

// Everything a walk gathers, for comparing two walks of one file.
Json walk_summary(const ClaudeSessionWalk& walk) {
  // Commands go into an array of pairs instead of an object keyed by id, so two walks that found
  // them in a different order compare as different. A field added to the walk has to be added to
  // this summary too, or reading in parts could get it wrong unnoticed.
  Json commands = Json::array();
  for (const auto& [id, record] : walk.commands_by_id) commands.push_back(Json::array({id, record.to_json()}));
  const ToolTally::Result tally = walk.histogram.result();
  return Json{{"totals", walk.totals.to_json()},
              {"breakdown", tally.tool_breakdown.value_or(nullptr)},
              {"usage", tally.trelbo_tool_usage.value_or(nullptr)},
              {"skills", walk.histogram.skill_calls()},
              {"memory", walk.histogram.memory_reads()},
              {"trace", walk.trace_agg.finalize()},
              {"written", walk.written},
              {"commands", commands},
              {"latest_usage", walk.latest_usage.value_or(nullptr)},
              {"latest_model", walk.latest_model ? Json(*walk.latest_model) : Json(nullptr)},
              {"first_stable", walk.first_stable_tokens ? Json(*walk.first_stable_tokens) : Json(nullptr)},
              {"valid", walk.valid_entries},
              {"invalid", walk.invalid_entries},
              {"repeated", walk.repeated_usage_lines},
              {"unissued", walk.unissued_calls}};
}

TEST_F(ClaudeWalk, ReadingInPartsGathersWhatOneReadGathers) {
  // Lines of every kind the walk treats apart, repeated past several MiB so that
  // part boundaries fall everywhere: a response streamed over lines that two parts
  // may share, tool results far from their calls, a response id that comes back
  // much later, bad lines, CR LF and lone CR, non-ASCII white space around a line.
  std::string text;
  for (int n = 0; text.size() < (std::size_t{6} << 20); ++n) {
    // Response 507 takes the ids of response 7, so one response is spread over distant places.
    // Whoever joins the parts has to recognise it as already counted and let the later usage
    // replace the earlier one.
    const std::string id = "msg_" + std::to_string(n % 500 == 7 ? 7 : n);
    const std::string request = "req_" + std::to_string(n % 500 == 7 ? 7 : n);
    const std::string tool = "toolu_" + std::to_string(n);
    std::vector<Json> lines;
    for (int block = 0; block < 3; ++block) {
      AssistantLine a;
      a.message_id = id;
      a.request_id = request;
      a.model = n % 300 == 0 ? "claude-opus-4-1" : "claude-sonnet-4-5-20250929";
      // Output grows 10, 20, 30 over the three lines, so a part boundary between them shows up as
      // a wrong total if both sides are simply added.
      a.usage = usage_block(n % 5, 1000 + n, 40000 + n, 10 * (block + 1));
      if (block == 0) a.content = Json::array({Json{{"type", "thinking"}, {"thinking", std::string(900, 't')}}});
      // Only the third line of a response carries a tool call, and n % 5 picks its kind, so every
      // multiple of five issues a shell command.
      if (block == 2) {
        switch (n % 5) {
          case 0: a.content = Json::array({tool_use(tool, "Bash", {{"command", "npm test -- " + std::to_string(n % 9)}})}); break;
          case 1: a.content = Json::array({tool_use(tool, "Write", {{"file_path", "/app/f" + std::to_string(n % 300)}})}); break;
          case 2: a.content = Json::array({tool_use(tool, "Skill", {{"skill", "trelbo-review"}})}); break;
          case 3: a.content = Json::array({tool_use(tool, "mcp__trelbo__get_memories", {{"key", "deploy"}})}); break;
          default: a.content = Json::array({tool_use(tool, "Read", {{"file_path", "/app/r" + std::to_string(n % 70)}})});
        }
      }
      lines.push_back(assistant(a));
    }
    // Multiples of five answer their own command, while the others answer the call at half their
    // number. At n = 21 the result goes to toolu_10 and marks it failed, although its own result
    // at n = 10 was a success. The later one has to win even when it is read in another part than
    // the call.
    lines.push_back(tool_result(n % 5 == 0 ? tool : "toolu_" + std::to_string(n / 2), n % 3 == 0, std::string(2500, 'r')));
    // Calls begun before or after the entry that issued them, and some never issued.
    if (n % 4 == 0) lines.insert(lines.begin(), testing::call_started(tool, "npm test"));
    // No entry ever issues these ids. A start alone does not settle that, because other starts
    // come before the entry that issues them, possibly in the next part.
    if (n % 13 == 0) lines.push_back(testing::call_started("toolu_never_" + std::to_string(n), "ls"));
    text += jsonl(lines);
    // These extras put invalid, blank and oddly terminated lines among the good ones. A boundary
    // that splits a CR LF pair or a lone CR wrongly would change the valid or invalid count.
    switch (n % 11) {
      case 0: text += "{\"type\": \"assistant\", \"message\": {\"id\": \"torn\n"; break;
      case 1: text += "not json\n[1, 2]\n\n   \n"; break;
      case 2: text += core::dumps_compact(usage_line(1, 2, 3, 4)) + "\r\n"; break;
      case 3: text += "{\"type\": \"user\"}\r{\"type\": \"user\"}\n"; break;
      case 4: text += "\xC2\xA0" + core::dumps_compact(usage_line(5, 0, 0, 1)) + "\xE2\x80\x83\n"; break;
      default: break;
    }
  }
  const fs::path file = write_at(base_ / "big.jsonl", text);
  // Passing the default-built options explicitly gives the single read that serves as the
  // reference. Leaving the argument out is a different case, tested at the end.
  std::optional<ClaudeSessionWalk> whole = ClaudeCodeAdapter::walk_session(file, ToolSet{"deploy"}, core::SplitOptions{});
  ASSERT_TRUE(whole);
  // These minimums show that the generated text really holds enough bad lines, repeated usage and
  // unissued calls. Without them the comparisons below could pass by comparing zeros.
  ASSERT_GT(whole->invalid_entries, 100);
  ASSERT_GT(whole->repeated_usage_lines, 1000);
  ASSERT_GT(whole->unissued_calls, 20);
  const Json expected = walk_summary(*whole);
  // The splits place the boundaries at different spots in the same text. The last pair has 0 as
  // its second number and must still yield the full summary.
  for (const core::SplitOptions split : {core::SplitOptions{2, 2}, core::SplitOptions{7, 3}, core::SplitOptions{64, 8}, core::SplitOptions{5, 0}}) {
    SCOPED_TRACE(::testing::Message() << split.parts << " parts on " << split.threads << " threads");
    std::optional<ClaudeSessionWalk> parts = ClaudeCodeAdapter::walk_session(file, ToolSet{"deploy"}, split);
    ASSERT_TRUE(parts);
    EXPECT_EQ(walk_summary(*parts), expected);
  }
  // A file of this size is read in parts by default.
  std::optional<ClaudeSessionWalk> by_default = ClaudeCodeAdapter::walk_session(file, ToolSet{"deploy"});
  ASSERT_TRUE(by_default);
  EXPECT_EQ(walk_summary(*by_default), expected);
}

TEST_F(ClaudeWalk, WrittenFilesStopAtTwoHundred) {
  Json blocks = Json::array();
  for (int i = 0; i < 205; ++i)
    blocks.push_back(tool_use("e" + std::to_string(i), "Edit", {{"file_path", "/f" + std::to_string(i)}}));
  // A repeat of the first path after the list is full. It must neither add a record nor move "/f0"
  // from the front.
  blocks.push_back(tool_use("again", "Edit", {{"file_path", "/f0"}}));
  AssistantLine a;
  a.content = blocks;
  std::optional<ClaudeSessionWalk> walk =
      ClaudeCodeAdapter::walk_session(write_at(base_ / "t.jsonl", jsonl({assistant(a)})));
  ASSERT_TRUE(walk);
  // The first 200 distinct paths are kept and "/f200" to "/f204" are dropped without failing the
  // walk, so the list may be incomplete once it has reached this length.
  ASSERT_EQ(walk->written.size(), MAX_WRITTEN_FILES);
  EXPECT_EQ(walk->written.front()["path"], "/f0");
  EXPECT_EQ(walk->written.back()["path"], "/f199");
}

}  // namespace
}  // namespace trelbo::agents
