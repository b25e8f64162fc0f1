/*
 * Builds Codex rollout files, one JSON record per line, in a temporary Codex home and checks what
 * CodexCliAdapter makes of them. Discovery chooses a file by the folder it records, its
 * modification time or its id; a walk then folds the records into a CodexSessionWalk, and
 * telemetry, session notes and the commit scan are checked on the same kind of file. The
 * environment and the sessions folder are shared state, so a test writes its files and sets their
 * times before it asks the adapter. Later tests cover name lookup, detection and skills.
 */
#include "agents/codex_cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "agents/registry.hpp"
#include "core/json.hpp"

namespace trelbo::testing {
namespace {

using agents::CodexCliAdapter;

// Trace row tool -> {label -> count}.
std::map<std::string, std::map<std::string, long long>> trace_of(const Json& rows) {
  // If a label came twice under one tool, the later count would replace the earlier, so the counts
  // compared here are those of single, already merged trace children.
  std::map<std::string, std::map<std::string, long long>> out;
  for (const Json& row : rows)
    for (const Json& child : row["children"]) out[row["tool"]][child["label"]] = child["count"];
  return out;
}

// --- Discovery ----------------------------------------------------------------------

class CodexDiscovery : public CodexHome {
 protected:
  // Two repositories, sessions over three days: an older session of the app, a
  // newer one of the other repository, a launch from a subfolder of the app and
  // one from a clone nested inside it.
  void SetUp() override {
    // The base fixture comes first: make_repo and the sessions folder belong to it.
    CodexHome::SetUp();
    app_ = make_repo("work/app");
    other_ = make_repo("work/other");
    fs::create_directories(app_ / "src" / "deep");
    // An empty .git folder is enough to make vendor/lib a repository of its own, so a session
    // launched there must not be taken for one of the app.
    fs::create_directories(app_ / "vendor" / "lib" / ".git");
  }

  // The same uuid goes into the file name and into the recorded metadata, so a lookup by name and
  // one by content agree. The modification time is given explicitly because discovery orders by
  // it, and write times within a test would be too close to tell apart.
  fs::path session(const std::string& day, int n, const fs::path& cwd, double mtime) {
    return rollout(day, session_uuid(n), jsonl({session_meta(session_uuid(n), cwd.string()), turn_context("gpt-5")}),
                   mtime);
  }

  fs::path app_;
  fs::path other_;
};

TEST_F(CodexDiscovery, BindsTheNewestRolloutThatBelongsToTheRepository) {
  // By time the order is other (4000), nested (3000), sub_app (2000), old_app (1000). For the app
  // the first two are passed over, which leaves sub_app ahead of old_app.
  const fs::path old_app = session("2025/09/08", 1, app_, 1000);
  const fs::path sub_app = session("2025/09/09", 2, app_ / "src", 2000);
  const fs::path nested = session("2025/09/10", 3, app_ / "vendor" / "lib", 3000);
  const fs::path newest_other = session("2025/09/10", 4, other_, 4000);

  // The launch from a subfolder binds; the nested clone and the other repository,
  // though newer, do not.
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(app_), sub_app);
  // The same four files give another answer for each repository asked about, the nested clone
  // included.
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(other_), newest_other);
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(app_ / "vendor" / "lib"), nested);
  // The id comes from the file that was bound, here the second session's, launched from src.
  EXPECT_EQ(adapter_.get_session_id(app_), session_uuid(2));

  // A repository named through a link, or with a trailing separator, is the same
  // repository.
  fs::create_symlink(base_ / "work", base_ / "linked");
  // The rollouts record the path without the link, so the match can't be a plain comparison of
  // path strings.
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(base_ / "linked" / "app"), sub_app);
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(fs::path(app_.string() + "/")), sub_app);

  // A session resumed later is appended to its old file: its modification time,
  // not its folder, makes it the newest.
  set_mtime(old_app, 5000);
  // At 5000 the old file is ahead of sub_app at 2000, although its day folder, 2025/09/08, is the
  // earlier one.
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(app_), old_app);
  const fs::path unrelated = make_repo("work/none");
  // With no rollout of its own the repository gets nullopt, not the newest session of some other
  // one.
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(unrelated), std::nullopt);
  EXPECT_EQ(adapter_.get_session_id(unrelated), std::nullopt);
}

TEST_F(CodexDiscovery, OnlyTheThreeHundredNewestRolloutsAreExamined) {
  // The app's rollout is the oldest of 301 files: its time is 100, the 300 others run from 1002 to
  // 1301. It is the 301st in order, so it lies past the limit and is not found.
  session("2025/01/01", 1, app_, 100);
  for (int n = 2; n <= 301; ++n) session("2025/02/01", n, other_, 1000 + n);
  EXPECT_EQ(CodexCliAdapter::find_most_recent_session_file(app_), std::nullopt);
  // Setting one of the others to 50 puts it behind the app's 100. The app's rollout is now the
  // 300th and is examined, which pins the limit from both sides.
  set_mtime(sessions_ / "2025/02/01" / ("rollout-2025-02-01T08-00-00-" + session_uuid(2) + ".jsonl"), 50);
  EXPECT_NE(CodexCliAdapter::find_most_recent_session_file(app_), std::nullopt);
}

// Lines that don't parse to an object are stepped over, and the first one that does settles the
// answer. If that object is another kind of record, or its cwd is not text, the result is nullopt
// even when usable metadata follows.
TEST_F(CodexDiscovery, RecordedFolderComesFromTheFirstObjectOnly) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> cwd;
  };
  // One metadata record serves several cases, so that what differs between them is just what
  // stands before it and how its line ends. A lone CR ends a line as well as LF does.
  const Json meta = session_meta(session_uuid(1), "/w/app");
  const std::vector<Case> cases = {
      {"blank, bad JSON, then metadata", "\n{not json\n" + core::dumps_compact(meta) + "\n", "/w/app"},
      {"another record first", jsonl({turn_context("m"), meta}), std::nullopt},
      {"a number as cwd", jsonl({rollout_entry("session_meta", Json{{"cwd", 7}})}), std::nullopt},
      {"a list as payload", jsonl({rollout_entry("session_meta", Json::array({1}))}), std::nullopt},
      {"a JSON array line is no object", "[1]\n" + core::dumps_compact(meta) + "\n", "/w/app"},
      {"CR line ends", core::dumps_compact(meta) + "\r" + core::dumps_compact(turn_context("m")) + "\r", "/w/app"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own file, numbered from 1, so that a failing case can't be hidden by what
    // an earlier one left behind.
    const fs::path file = write_at(base_ / ("cwd" + std::to_string(++n) + ".jsonl"), c.content);
    EXPECT_EQ(CodexCliAdapter::rollout_cwd(file), c.cwd) << c.name;
  }
  // A file that can't be opened gives the same nullopt as one without a folder; the log line is
  // what tells the two apart.
  EXPECT_EQ(CodexCliAdapter::rollout_cwd(base_ / "missing.jsonl"), std::nullopt);
  EXPECT_TRUE(logged("Codex session JSONL read failed"));
}

// Unlike the recorded folder, the id is searched for past other records: an empty id, a torn line
// or a different record moves on to the next line. A numeric id is taken in its text form, so 42
// becomes "42".
TEST_F(CodexDiscovery, SessionIdIsReadFromTheFirstUsableMetadata) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"first line", jsonl({session_meta("abc", "/w"), turn_context("m")}), "abc"},
      {"an empty id goes on", jsonl({session_meta("", "/w"), turn_context("m"), session_meta("later", "/w")}), "later"},
      {"a number in its text form", jsonl({rollout_entry("session_meta", Json{{"id", 42}})}), "42"},
      {"torn first line", "{\"type\": \"session_meta\", \"payl\n" + jsonl({session_meta("b", "/w")}), "b"},
      {"none at all", jsonl({turn_context("m")}), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = write_at(base_ / ("id" + std::to_string(++n) + ".jsonl"), c.content);
    EXPECT_EQ(CodexCliAdapter::extract_session_id_from_file(file), c.id) << c.name;
  }
  // A missing file is no error to the caller, just a session without an id.
  EXPECT_EQ(CodexCliAdapter::extract_session_id_from_file(base_ / "missing.jsonl"), std::nullopt);
}

TEST_F(CodexDiscovery, AnIdThatIsNoUuidNeverBecomesAPatternOrAnAnswer) {
  // A rollout that records an id with a wildcard and a line break in it.
  session("2025/09/10", 1, app_, 1000);
  // At 2000 this rollout is newer than the good one at 1000, so it is the file that gets bound.
  // Its id fails the check and the answer is nullopt: there is no fall back to the older session
  // with a usable id.
  rollout("2025/09/11", "x", jsonl({session_meta("*\nX-Injected: 1", app_.string())}), 2000);
  EXPECT_EQ(adapter_.get_session_id(app_), std::nullopt);
  // The line break is logged in its escaped form, so the id can't split the log entry in two.
  EXPECT_TRUE(logged("Rejecting non-UUID codex session_id: '*\\nX-Injected: 1'"));

  // These ids are turned down before any file name is compared. Used as a pattern, "*" would match
  // every rollout there is.
  EXPECT_EQ(CodexCliAdapter::find_session_file_by_id("abc"), std::nullopt);
  EXPECT_EQ(CodexCliAdapter::find_session_file_by_id("*"), std::nullopt);
  EXPECT_TRUE(logged("Rejecting non-UUID codex session_id: 'abc'"));
  // Upper case passes the check; the file name is compared as the platform does.
  const std::string lettered = "abcdef01-abcd-4abc-8abc-abcdefabcdef";
  // An id with letters in it is needed here, since digits are the same in either case.
  rollout("2025/09/12", lettered, jsonl({session_meta(lettered, app_.string())}), 500);
  std::string upper = lettered;
  // toupper takes a value in the range of unsigned char, so a plain char, which may be negative,
  // is converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Drops the rejections logged above. Otherwise the check that the upper case id is not rejected
  // would find them and fail.
  logs_.clear();
  EXPECT_EQ(CodexCliAdapter::find_session_file_by_id(upper), std::nullopt);
  EXPECT_FALSE(logged("Rejecting"));
  EXPECT_NE(CodexCliAdapter::find_session_file_by_id(lettered), std::nullopt);
  // An explicit id never falls back to the repository's own session.
  EXPECT_EQ(CodexCliAdapter::resolve_session_file(app_, session_uuid(9)), std::nullopt);
  // An empty id counts as no id given, so here the repository's newest rollout is the answer.
  EXPECT_NE(CodexCliAdapter::resolve_session_file(app_, std::string()), std::nullopt);
}

// The copy in 2025/09/10 is newer by time, 2000 against 1000, and yet the one in 2025/09/08 is
// returned. A lookup by id goes by folder order and not by modification time, unlike discovery for
// a repository.
TEST_F(CodexDiscovery, AnIdFiledTwiceIsTakenFromTheFirstDayFolder) {
  const fs::path first = session("2025/09/08", 1, app_, 1000);
  session("2025/09/10", 1, app_, 2000);
  EXPECT_EQ(CodexCliAdapter::find_session_file_by_id(session_uuid(1)), first);
}

TEST_F(CodexDiscovery, OnlyRegularFilesInsideTheSessionsFolderAreRollouts) {
  const fs::path inside = session("2025/09/10", 1, app_, 1000);
  // Rollouts are found at any depth tried here: directly in the sessions folder, three folders
  // down as Codex files them by day, and five folders down.
  const fs::path top = write_at(sessions_ / ("rollout-top-" + session_uuid(2) + ".jsonl"), "{}\n");
  const fs::path deep = write_at(sessions_ / "a/b/c/d/e" / ("rollout-deep-" + session_uuid(3) + ".jsonl"), "{}\n");
  // A folder whose name fits the pattern, to show that the name alone doesn't make a rollout.
  fs::create_directories(sessions_ / "rollout-dir.jsonl");
  const fs::path outside = write_at(base_ / "elsewhere" / "rollout-x.jsonl", "{}\n");
  // A link is judged by where it leads. This one ends outside the sessions folder and is left out;
  // the next ends at a rollout inside it and is kept.
  fs::create_symlink(outside, sessions_ / ("rollout-out-" + session_uuid(4) + ".jsonl"));
  fs::create_symlink(inside, sessions_ / ("rollout-link-" + session_uuid(5) + ".jsonl"));
  // A sibling whose name begins like the sessions folder, reached through a link.
  const fs::path sibling = write_at(codex_home_ / "sessions2" / "rollout-sib.jsonl", "{}\n");
  // The target's path starts with the same characters as the sessions folder, so a comparison of
  // string prefixes would wrongly count sessions2 as inside. The check has to respect whole path
  // components.
  fs::create_symlink(sibling, sessions_ / "rollout-sib.jsonl");
  write_at(sessions_ / "notes.jsonl", "{}\n");

  std::vector<fs::path> found;
  // The callback returns true to be given the next file. The order of the walk isn't part of this
  // test, so both lists are sorted before they are compared.
  CodexCliAdapter::for_each_rollout("rollout-*.jsonl", [&](const fs::path& path) {
    found.push_back(path);
    return true;
  });
  std::sort(found.begin(), found.end());
  // Four of the eight entries made above remain. The link is reported under its own path, not
  // under that of its target.
  std::vector<fs::path> expected = {inside, top, deep, sessions_ / ("rollout-link-" + session_uuid(5) + ".jsonl")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// The file at 3000 comes first though its day folder is the oldest. The two at 2000 stay in folder
// order, 09/10 before 09/11, so the sort by time has to keep equal elements in the order the walk
// met them.
TEST_F(CodexDiscovery, NewestFirstIsByModificationTimeWithTiesInWalkOrder) {
  const fs::path a = session("2025/09/10", 1, app_, 2000);
  const fs::path b = session("2025/09/11", 2, app_, 2000);
  const fs::path c = session("2025/01/01", 3, app_, 3000);
  EXPECT_EQ(CodexCliAdapter::rollouts_newest_first(), (std::vector<fs::path>{c, a, b}));
}

TEST_F(CodexDiscovery, SessionsFolderFollowsCodexHome) {
  // A rollout for the same repository in the default store. While CODEX_HOME points elsewhere it
  // must not be seen.
  const fs::path home_rollout =
      write_at(home_ / ".codex" / "sessions" / ("rollout-h-" + session_uuid(1) + ".jsonl"),
               jsonl({session_meta(session_uuid(1), app_.string())}));
  session("2025/09/10", 2, app_, 1000);
  EXPECT_EQ(CodexCliAdapter::sessions_dir(), sessions_);
  EXPECT_EQ(adapter_.get_session_id(app_), session_uuid(2));

  // Without the variable the store is .codex under HOME, so the answer changes from session 2 to
  // session 1 with no file touched.
  core::unsetenv_value("CODEX_HOME");
  EXPECT_EQ(CodexCliAdapter::sessions_dir(), home_ / ".codex" / "sessions");
  EXPECT_EQ(adapter_.get_session_id(app_), session_uuid(1));

  // An empty CODEX_HOME is no CODEX_HOME: a "sessions" folder in the repository the
  // process runs in is never read as the agent's store.
  core::setenv_value("CODEX_HOME", "");
  // Joining "sessions" to an empty base gives a relative path, which would lead to this file once
  // the process stands in the repository. The answer must stay session 1 from the home store, not
  // session 3.
  write_at(app_ / "sessions" / ("rollout-planted-" + session_uuid(3) + ".jsonl"),
           jsonl({session_meta(session_uuid(3), app_.string())}));
  fs::current_path(app_);
  EXPECT_EQ(CodexCliAdapter::sessions_dir(), home_ / ".codex" / "sessions");
  EXPECT_EQ(adapter_.get_session_id(app_), session_uuid(1));
  (void)home_rollout;
}

// --- The walk ------------------------------------------------------------------------

class CodexWalk : public CodexHome {
 protected:
  using WalkPtr = std::shared_ptr<std::optional<agents::CodexSessionWalk>>;
  // Writes the text to a new numbered file, so one test can walk several. The result has two
  // layers, hence the double dereference in the tests: the outer pointer is set here in any case,
  // the inner optional is empty when the file could not be walked.
  WalkPtr walk(const std::string& content) {
    const fs::path file = write_at(base_ / ("walk" + std::to_string(++files_) + ".jsonl"), content);
    return std::make_shared<std::optional<agents::CodexSessionWalk>>(CodexCliAdapter::walk_session(file));
  }
  int files_ = 0;
};

TEST_F(CodexWalk, ReadsARealisticSessionLineByLine) {
  // One record of each shape the walk tells apart, in the order a session would write them. Call
  // ids tie outputs to calls: c1 fails through its metadata, c5 succeeds through its text, p1 is a
  // patch that applied, p2 one that failed, and p3 is known just from its end event.
  std::string text = jsonl({
      session_meta(session_uuid(1), "/w/app"),
      turn_context("gpt-5"),
      turn_context("   "),
      rollout_entry("world_state", Json{{"full", true},
                                        {"state",
                                         {{"agents_md", {{"text", std::string(4000, 'a')}}},
                                          {"host_skills", {{"includeInstructions", true}, {"body", std::string(800, 'b')}}}}}}),
      // A shell call through a login shell, its output with the exit code in metadata.
      function_call("shell", Json{{"command", {"bash", "-lc", "npm test"}}, {"workdir", "/w/app"}}, "c1"),
      structured_output("c1", 1),
      function_call("shell_command", Json{{"command", "git status"}}, "c2"),
      call_output("c2", "Exit code: 0\nWall time: 0.1 seconds\nOutput:\n"),
      function_call("exec_command", Json{{"cmd", "trelbo mcp --help"}}, "c3"),
      response_item(Json{{"type", "local_shell_call"}, {"call_id", "c3b"}, {"command", "trelbo   sync"}}),
      function_call("mcp__trelbo__get_context", Json::object(), "c4"),
      response_item(Json{{"type", "local_shell_call"}, {"call_id", "c5"}, {"command", {"git", "push"}}}),
      call_output("c5", "Process exited with code 0\n", "local_shell_call_output"),
      custom_call("apply_patch",
                  "*** Begin Patch\n*** Add File: a.txt\n+x\n*** Update File: b.txt\r\n*** Delete File: c.txt\n*** "
                  "End Patch\n",
                  "p1"),
      call_output("p1", "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess.\n", "custom_tool_call_output"),
      custom_call("apply_patch", "*** Begin Patch\n*** Add File: failed.txt\n*** End Patch\n", "p2"),
      call_output("p2", "Exit code: 1\n", "custom_tool_call_output"),
      custom_call("exec", "print(1)", "e1"),
      custom_call("run", Json{{"command", {"git", "log"}}}, "r1"),
      rollout_entry("event_msg", Json{{"type", "patch_apply_end"},
                                      {"call_id", "p3"},
                                      {"success", true},
                                      {"changes",
                                       {{"old.py", {{"type", "update"}, {"move_path", "new.py"}}},
                                        {"b.txt", {{"type", "delete"}}}}}}),
      token_totals(12000, 9000, 800),
      token_count(nullptr),
      token_count(Json{{"last_token_usage", usage(5, nullptr, 1)}}),
  });
  // Bytes that are not UTF-8 inside a record, a line that is not JSON, and a torn
  // last line still being written.
  text += "{\"timestamp\":\"t\",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5\xff-codex\"}}\n";
  text += "not json at all\n";
  // No line end follows: this stands for a record still being written when the file is read. It
  // must neither count as a token record nor fail the walk.
  text += "{\"timestamp\":\"t\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_cou";

  const auto result = walk(text);
  ASSERT_TRUE(result->has_value());
  const agents::CodexSessionWalk& state = **result;
  // The last model named wins, and the blank one in between is ignored. The byte that is not UTF-8
  // becomes U+FFFD, the three bytes EF BF BD, and the rest of its record is still used.
  EXPECT_EQ(state.model, "gpt-5\xef\xbf\xbd-codex");
  ASSERT_TRUE(state.last_total_token_usage);
  EXPECT_EQ(state.last_total_token_usage->input_tokens, 12000);
  // Of the token records, just the one with a thread total is counted. The one without info and
  // the one with only the last turn's usage are not, though the latter does set last_turn_usage.
  EXPECT_EQ(state.token_count_entries, 1);
  ASSERT_TRUE(state.last_turn_usage);
  EXPECT_EQ(state.last_turn_usage->input_tokens, 5);
  EXPECT_EQ(state.last_context_window, std::nullopt);
  // Context sizes are estimated at four characters to a token: 4000 characters of instructions
  // give 1000, and 800 characters of skills give 200.
  EXPECT_EQ(state.context_instruction_tokens, 1000);
  EXPECT_EQ(state.context_skill_tokens, 200);
  EXPECT_TRUE(state.saw_tool_event);

  // The tally keys shell calls by the command they really ran.
  const Json breakdown = *state.histogram.result().tool_breakdown;
  // The two sh:git calls are "git status" and the custom tool run with "git log". The two local
  // shell calls are missing on purpose, as they aren't tallied. Both patches count, since the
  // tally is of calls made and not of calls that succeeded.
  EXPECT_EQ(breakdown, (Json{{"sh:npm", 1},
                             {"sh:git", 2},
                             {"trelbo:cli:mcp", 1},
                             {"trelbo:mcp:get_context", 1},
                             {"apply_patch", 2},
                             {"exec", 1}}))
      << breakdown.dump();

  const Json rows = state.trace_agg.finalize();
  SCOPED_TRACE(rows.dump());
  // Not const, because operator[] adds a zero for a label that isn't there. A lost row then shows
  // up as a failed comparison instead of an exception.
  auto trace = trace_of(rows);
  EXPECT_EQ(trace["Bash"]["npm"], 1);
  // The trace groups differently from the tally. Here the two git calls are "git status" and the
  // local shell's "git push", while the "git log" of the custom tool is listed under Other by the
  // tool's own name.
  EXPECT_EQ(trace["Bash"]["git"], 2);
  EXPECT_EQ(trace["trelbo"]["mcp"], 1);
  EXPECT_EQ(trace["trelbo"]["sync"], 1);
  EXPECT_EQ(trace["trelbo"]["get_context"], 1);
  EXPECT_EQ(trace["Exec"]["code-mode cell"], 1);
  EXPECT_EQ(trace["Other"]["run"], 1);

  std::vector<std::pair<std::string, std::string>> written;
  // The order is that of first mention. b.txt was updated by p1 and deleted by the later event, so
  // it keeps second place with the later change. A move gives two records, old.py deleted and
  // new.py added, and failed.txt is absent because its patch exited with 1.
  for (const Json& record : state.written.entries()) written.emplace_back(record["path"], record["change"]);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                         {"a.txt", "added"}, {"b.txt", "deleted"}, {"c.txt", "deleted"}, {"old.py", "deleted"},
                         {"new.py", "added"}}));
  // A patch waits here from its call until its outcome is known. Both p1 and p2 have had theirs,
  // and the failed one must be dropped too, not left waiting.
  EXPECT_TRUE(state.pending_patch_changes.empty());

  // The test run failed (metadata), the push succeeded ("Process exited with code 0").
  std::map<std::string, std::optional<bool>> outcome;
  // The last outcome is optional: nullopt would mean that no exit code was found. The lookups
  // below use at(), so a milestone that was not recognised fails the test as well.
  for (const auto& [category, entry] : state.milestones.summary()) outcome[category] = entry.last_failed;
  EXPECT_EQ(outcome.at("test"), true);
  EXPECT_EQ(outcome.at("push"), false);
}

// Everything a walk gathers, for comparing walks.
Json walk_summary(const agents::CodexSessionWalk& walk) {
  // An absent usage becomes null and not a row of zeros, so two walks differ if one saw a usage
  // record of zeros and the other saw none.
  const auto usage_of = [](const std::optional<agents::CodexTokenUsage>& usage) {
    return usage ? Json::array({usage->input_tokens, usage->cached_input_tokens, usage->output_tokens}) : Json(nullptr);
  };
  Json milestones = Json::array();
  for (const auto& [category, entry] : walk.milestones.summary()) {
    // The columns are category, count, last outcome, first sequence and last sequence. Cases that
    // spell out an expected milestone have to follow this order.
    milestones.push_back(Json::array({category, entry.count, entry.last_failed ? Json(*entry.last_failed) : Json(nullptr),
                                      entry.first_sequence, entry.last_sequence}));
  }
  Json pending = Json::array();
  // Patches still waiting are part of the summary. Without them, a walk in parts that lost a call
  // whose outcome never came would look the same as a full one.
  for (const auto& [call_id, changes] : walk.pending_patch_changes) pending.push_back(Json::array({call_id, changes}));
  const agents::ToolTally::Result tally = walk.histogram.result();
  return Json{{"model", walk.model ? Json(*walk.model) : Json(nullptr)},
              {"total", usage_of(walk.last_total_token_usage)},
              {"counts", walk.token_count_entries},
              {"requests", walk.request_count()},
              {"last", usage_of(walk.last_turn_usage)},
              {"window", walk.last_context_window ? *walk.last_context_window : Json(nullptr)},
              {"instructions", walk.context_instruction_tokens ? Json(*walk.context_instruction_tokens) : Json(nullptr)},
              {"skills", walk.context_skill_tokens ? Json(*walk.context_skill_tokens) : Json(nullptr)},
              {"tally", tally.tool_breakdown ? *tally.tool_breakdown : Json(nullptr)},
              {"trace", walk.trace_agg.finalize()},
              {"tool_event", walk.saw_tool_event},
              {"written", walk.written.entries()},
              {"milestones", milestones},
              {"pending", pending}};
}

TEST_F(CodexWalk, ReadingInPartsGathersWhatOneReadGathers) {
  // Records of every kind the walk treats apart, repeated past several MiB so
  // that part boundaries fall everywhere: outputs far from their calls (and some
  // in a later part), call ids used again, patches that end by event or by
  // output, bad and torn lines, CR LF and lone CR.
  std::string text = jsonl({session_meta(session_uuid(1), "/w/app")});
  // Grows by rounds until the text passes 6 MiB. The cycles of 9, 5 and 13 share no factor, so
  // calls, outputs and odd lines come in every combination before the pattern repeats.
  for (int n = 0; text.size() < (std::size_t{6} << 20); ++n) {
    // Rounds 409, 809 and so on use the id c9 again, so a later call takes over an id that may
    // first have been seen in another part.
    const std::string id = "c" + std::to_string(n % 400 == 9 ? 9 : n);
    // From round 301 on, the output belongs to the call 300 rounds back, far enough that a part
    // boundary can fall between the two.
    const std::string earlier = "c" + std::to_string(n > 300 ? n - 300 : n);
    const std::string out(1500 + n % 700, 'o');
    std::vector<Json> lines;
    switch (n % 9) {
      case 0: lines.push_back(function_call("shell", Json{{"command", {"bash", "-lc", "npm test -- " + std::to_string(n % 7)}}}, id)); break;
      case 1: lines.push_back(function_call("exec_command", Json{{"cmd", n % 2 ? "git push" : "git commit -m x"}}, id)); break;
      case 2: lines.push_back(response_item(Json{{"type", "local_shell_call"}, {"call_id", id}, {"command", {"trelbo", "sync"}}})); break;
      // The path cycles through 250 names, which is more than the limit on written files, so the
      // cut at that limit has to come out the same in parts as in one read.
      case 3: lines.push_back(custom_call("apply_patch", "*** Begin Patch\n*** Add File: f" + std::to_string(n % 250) + ".txt\n*** End Patch\n", "p" + std::to_string(n))); break;
      case 4: lines.push_back(function_call("mcp__trelbo__get_context", Json::object(), id)); break;
      case 5: lines.push_back(custom_call("run", Json{{"command", {"make", "build"}}}, id)); break;
      case 6: lines.push_back(turn_context(n % 50 == 6 ? "gpt-5-codex" : "gpt-5")); break;
      case 7: lines.push_back(token_totals(1000 + n, 900 + n, 10 + n)); break;
      default: lines.push_back(token_count(Json{{"last_token_usage", usage(n, nullptr, 1)}})); break;
    }
    switch (n % 5) {
      case 0: lines.push_back(structured_output(earlier, n % 3 == 0)); break;
      case 1:
        // Both wordings of an exit code occur, and the codes vary between zero and others, so that
        // outcomes change along the file and the last one matters.
        lines.push_back(call_output(earlier, n % 3 ? "Process exited with code " + std::to_string(n % 2) + "\n" + out
                                                   : "Chunk ID: 1\nWall time: 0.2 seconds\nExit code: " +
                                                         std::to_string(n % 4) + "\n" + out));
        break;
      // Closes the patch called five rounds earlier, if there was one. The patch of round 12 gets
      // its output in round 17: 17 % 4 is 1, so it is reported as applied. In round 2 the id is
      // p-3, which matches no call.
      case 2: lines.push_back(call_output("p" + std::to_string(n - 5), n % 4 ? "Exit code: 0\nSuccess.\n" + out : "Exit code: 1\n", "custom_tool_call_output")); break;
      case 3:
        // Closes the patch called ten rounds earlier by an event instead. The patch of round 48
        // gets its event in round 58, which is even and so a success; the one of round 3 gets a
        // failure in round 13. Patches of other rounds get no outcome and stay pending.
        lines.push_back(rollout_entry("event_msg", Json{{"type", "patch_apply_end"}, {"call_id", "p" + std::to_string(n - 10)},
                                                        {"success", n % 2 == 0}, {"changes", {{"g" + std::to_string(n % 90) + ".py", {{"type", "update"}}}}}}));
        break;
      default: lines.push_back(call_output(id, out, "local_shell_call_output")); break;
    }
    text += jsonl(lines);
    // Lines that need care at a boundary: a torn record with a line end, text that is no object,
    // blank lines, CR LF, and two records parted by a lone CR, both of which have to be read.
    switch (n % 13) {
      case 0: text += "{\"timestamp\":\"t\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_cou\n"; break;
      case 1: text += "not json\n[1, 2]\n\n   \n"; break;
      case 2: text += core::dumps_compact(turn_context("gpt-5-mini")) + "\r\n"; break;
      case 3: text += core::dumps_compact(token_totals(5, 4, 3)) + "\r" + core::dumps_compact(turn_context("gpt-5")) + "\n"; break;
      default: break;
    }
  }
  const fs::path file = write_at(base_ / "big.jsonl", text);
  // Read with default split options, as the reference for every split below.
  const std::optional<agents::CodexSessionWalk> whole = CodexCliAdapter::walk_session(file, core::SplitOptions{});
  ASSERT_TRUE(whole);
  const Json expected = walk_summary(*whole);
  // Guards against an empty comparison: if the generated text stopped producing milestones or
  // written files, equal summaries would prove little.
  ASSERT_GT(expected["milestones"].size(), 1u);
  ASSERT_GT(expected["written"].size(), 10u);
  // The pairs are parts and threads. There are cases with more parts than threads, and one that
  // asks for no threads at all; none of this may show in the result.
  for (const core::SplitOptions split : {core::SplitOptions{2, 2}, core::SplitOptions{7, 3}, core::SplitOptions{64, 8}, core::SplitOptions{5, 0}}) {
    SCOPED_TRACE(::testing::Message() << split.parts << " parts on " << split.threads << " threads");
    const std::optional<agents::CodexSessionWalk> parts = CodexCliAdapter::walk_session(file, split);
    ASSERT_TRUE(parts);
    EXPECT_EQ(walk_summary(*parts), expected);
  }
  // And as read by default.
  const std::optional<agents::CodexSessionWalk> by_default = CodexCliAdapter::walk_session(file);
  // The call that leaves the split to the adapter has to agree too, since that is the one other
  // callers get.
  ASSERT_TRUE(by_default);
  EXPECT_EQ(walk_summary(*by_default), expected);
}

TEST_F(CodexWalk, PartBoundariesChangeNoAnswer) {
  // Small rollouts read whole and in parts so small that a boundary falls between
  // any two lines (and inside them): what a record's rule needs from records in
  // earlier parts, and outputs whose text a part cannot know will be read.
  const std::string padding(300, 'x');
  // A record without effect on the fields checked here. Its 300 characters of padding take up
  // room, so that a call and its output land in different parts.
  const Json filler = rollout_entry("event_msg", Json{{"type", "agent_message"}, {"message", padding}});
  const Json npm_test = Json{{"command", {"bash", "-lc", "npm test"}}};
  // Leaves out the line end, so a case can choose LF, a lone CR or none at all.
  const auto line = [](const Json& record) { return core::dumps_compact(record); };
  // A single "test" milestone in walk_summary's column order: one run, the given outcome, and
  // first and last sequence both 1.
  const auto failed_test = [](std::optional<bool> failed) {
    return Json::array({Json::array({"test", 1, failed ? Json(*failed) : Json(nullptr), 1, 1})});
  };
  struct Case {
    const char* name;
    std::string text;
    const char* key;  // of the walk's summary
    Json expected;
  };
  const std::vector<Case> cases{
      {"a test run's output parts away from its call",
       jsonl({function_call("shell", npm_test, "t1"), filler, filler, filler, structured_output("t1", 1)}), "milestones",
       failed_test(true)},
      {"an output with its call id after its text",
       jsonl({function_call("shell", npm_test, "t1"),
              response_item(Json{{"type", "function_call_output"}, {"output", "Process exited with code 3"}, {"call_id", "t1"}})}),
       "milestones", failed_test(true)},
      {"an output after a lone CR, its call parts before",
       line(function_call("shell", npm_test, "t1")) + "\n" + line(filler) + "\n" + line(filler) + "\r" +
           line(call_output("t1", "Process exited with code 0\n")) + "\n",
       "milestones", failed_test(false)},
      {"a call id used again by a call that is no milestone",
       jsonl({function_call("shell", npm_test, "t1"), filler, filler,
              function_call("shell", Json{{"command", {"bash", "-lc", "ls"}}}, "t1"), call_output("t1", "Exit code: 0\nok")}),
       "milestones", failed_test(false)},
      {"a patch's output parts away from its call",
       jsonl({custom_call("apply_patch", "*** Begin Patch\n*** Add File: a.txt\n*** End Patch\n", "p1"), filler, filler,
              call_output("p1", "Exit code: 0\nSuccess.\n", "custom_tool_call_output")}),
       "written", Json::array({Json{{"path", "a.txt"}, {"change", "added"}}})},
      {"a patch that failed, parts away from its call",
       jsonl({custom_call("apply_patch", "*** Begin Patch\n*** Add File: a.txt\n*** End Patch\n", "p1"), filler, filler,
              call_output("p1", "Exit code: 1\n", "custom_tool_call_output")}),
       "written", Json::array()},
      {"the model changes parts later",
       jsonl({turn_context("gpt-5"), filler, filler, turn_context("gpt-5-codex"), filler}), "model", "gpt-5-codex"},
      {"a torn last line",
       jsonl({turn_context("gpt-5"), filler, filler}) + line(turn_context("gpt-5-mini")).substr(0, 60), "model",
       "gpt-5"},
      {"bad lines between a call and its output",
       jsonl({function_call("shell", npm_test, "t1")}) + "not json\n{\"type\": \"event_msg\", \"payl\n[1]\n" +
           jsonl({filler, structured_output("t1", 0)}),
       "milestones", failed_test(false)},
      {"escaped keys and texts",
       line(function_call("shell", npm_test, "t\u00e91")) + "\n" + line(filler) + "\n" + line(filler) + "\n" +
           R"({"timestamp":"t","\u0074ype":"response_item","payload":{"type":"function_call_output","call\u005fid":"t\u00e91","output":"Process exited with code 1"}})" +
           "\n",
       "milestones", failed_test(true)},
      {"a usage record without a thread total counts no request",
       jsonl({usage_record("r1", 100, 30, 20), filler,
              rollout_entry("token_usage_record", Json{{"thread_id", "t"}, {"response_id", "r2"}})}),
       "requests", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is written again for each case; the walks of one case are finished before the
    // next begins.
    const fs::path file = write_at(base_ / "parts.jsonl", c.text);
    const std::optional<agents::CodexSessionWalk> whole = CodexCliAdapter::walk_session(file, core::SplitOptions{});
    ASSERT_TRUE(whole);
    const Json expected = walk_summary(*whole);
    // First the whole read is held against an answer written by hand, then each split against the
    // whole read. Without this step both could be wrong in the same way.
    EXPECT_EQ(expected[c.key], c.expected);
    // 64 parts are more than any case has lines, so boundaries fall inside lines and some parts
    // hold no complete record.
    for (const core::SplitOptions split : {core::SplitOptions{2, 1}, core::SplitOptions{3, 2}, core::SplitOptions{9, 8},
                                           core::SplitOptions{64, 4}, core::SplitOptions{7, 0}}) {
      SCOPED_TRACE(::testing::Message() << split.parts << " parts on " << split.threads << " threads");
      const std::optional<agents::CodexSessionWalk> parts = CodexCliAdapter::walk_session(file, split);
      ASSERT_TRUE(parts);
      EXPECT_EQ(walk_summary(*parts), expected);
    }
  }
}

TEST_F(CodexWalk, CallsWithTheSameArgumentsCountByTheirOwnNameAndKind) {
  // One arguments text under a shell tool, one of our MCP tools and a local shell
  // call (never tallied): what a call stands for is kept per distinct text, so a
  // later call must not take an earlier one's answer, whichever comes first.
  const Json arguments{{"command", {"bash", "-lc", "npm test"}}, {"workdir", "/w/app"}};
  // The whole point is that this text is the same for each call, workdir included. A cache keyed
  // by the text alone would give all of them the first call's answer.
  const auto local_shell = [&](const std::string& call_id) {
    return response_item(Json{{"type", "local_shell_call"},
                              {"name", "shell"},
                              {"call_id", call_id},
                              {"arguments", core::dumps_compact(arguments)}});
  };
  // The position in this list is what the orders below refer to: 0 is the shell tool, 1 the MCP
  // tool, 2 the local shell call, 3 a call with its name removed and 4 one with an empty name.
  const std::vector<std::function<Json(const std::string&)>> calls{
      [&](const std::string& id) { return function_call("shell", arguments, id); },
      [&](const std::string& id) { return function_call("mcp__trelbo__get_context", arguments, id); },
      local_shell,
      // No name is the tool "tool"; an empty one is no tool at all.
      [&](const std::string& id) {
        Json call = function_call("", arguments, id);
        call["payload"].erase("name");
        return call;
      },
      [&](const std::string& id) { return function_call("", arguments, id); },
  };
  // The orders let a different kind of call be the first to meet the text, since the first one is
  // what would fill a cache.
  for (const std::vector<std::size_t>& order :
       {std::vector<std::size_t>{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 2, 0, 4, 3}, {2, 4, 3, 0, 1}}) {
    SCOPED_TRACE(::testing::Message() << "first " << order[0] << ", then " << order[1] << ", " << order[2]);
    std::vector<Json> lines;
    // In the second round each call finds the text already known. Round and position together make
    // the call id, such as c12, so all ten ids differ.
    for (int round = 0; round < 2; ++round)
      for (std::size_t which : order) lines.push_back(calls[which]("c" + std::to_string(round) + std::to_string(which)));
    const auto result = walk(jsonl(lines));
    ASSERT_TRUE(result->has_value());
    const agents::CodexSessionWalk& state = **result;
    const std::map<std::string, long long> tally = state.histogram.result().tool_breakdown->get<std::map<std::string, long long>>();
    // Six of the ten calls are tallied. The local shell calls and those with an empty name are
    // not, while a missing name counts as the tool "tool".
    EXPECT_EQ(tally, (std::map<std::string, long long>{{"sh:npm", 2}, {"trelbo:mcp:get_context", 2}, {"tool", 2}}));
    auto trace = trace_of(state.trace_agg.finalize());
    // Here the name matters less: four kinds of call in two rounds make 8 runs of npm, and just
    // the two MCP calls are filed elsewhere. The test milestone below counts the same 8.
    EXPECT_EQ(trace["Bash"], (std::map<std::string, long long>{{"npm", 8}}));
    EXPECT_EQ(trace["trelbo"], (std::map<std::string, long long>{{"get_context", 2}}));
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(state.milestones.summary().size(), 1u);
    EXPECT_EQ(state.milestones.summary()[0].first, "test");
    EXPECT_EQ(state.milestones.summary()[0].second.count, 8);
  }
}

TEST_F(CodexWalk, ATestRunFailsByTheExitCodeItsOutputReports) {
  // The output of a waited-for call as text: structured (JSON text with the exit
  // code in its metadata) only when the whole text is JSON, else read for the
  // exit code idioms.
  struct Case {
    const char* name;
    std::string output;
    // nullopt means that the run counts as a milestone but its outcome is unknown, which is not
    // the same as a pass.
    std::optional<bool> failed;
  };
  // Text that isn't valid JSON as a whole is searched for phrases such as "Process exited with
  // code 2". The key "exit_code":1 is no such phrase, so the broken JSON cases end with no outcome
  // and not with a failure. Where the metadata is repeated, the second one's 0 replaces the first
  // one's 1.
  const std::vector<Case> cases{
      {"structured, failed", R"({"output":"1 failing\n","metadata":{"exit_code":1,"duration_seconds":0.2}})", true},
      {"structured, passed", R"({"output":"ok","metadata":{"exit_code":0}})", false},
      {"white space first", " \n{\"metadata\":{\"exit_code\":3},\"output\":\"x\"}", true},
      {"the last metadata wins", R"({"metadata":{"exit_code":1},"output":"","metadata":{"exit_code":0}})", false},
      {"no exit code in the metadata: the text is read", R"({"output":"Process exited with code 4","metadata":{}})",
       true},
      {"a bad escape in the output text is no JSON",
       R"({"output":"bad \q escape","metadata":{"exit_code":1}})", std::nullopt},
      {"a raw line break in the output text is no JSON", "{\"output\":\"a\nb\",\"metadata\":{\"exit_code\":1}}",
       std::nullopt},
      {"text after the object is no JSON", R"({"output":"","metadata":{"exit_code":1}} and more)", std::nullopt},
      {"a lone surrogate is still JSON", R"({"output":"\ud800","metadata":{"exit_code":1}})", true},
      {"plain text", "Process exited with code 2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One call with one output under the same id, so the outcome can come from nowhere else.
    const auto result = walk(jsonl({function_call("shell", Json{{"command", {"bash", "-lc", "npm test"}}}, "t1"),
                                    call_output("t1", c.output)}));
    ASSERT_TRUE(result->has_value());
    const auto& summary = (*result)->milestones.summary();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].second.last_failed, c.failed);
  }
}

TEST_F(CodexWalk, AnEmptyFileGivesAnEmptyStateAndAMissingOneNothing) {
  // Blank lines are no records, but the file was read, so the result is a state with nothing in
  // it. A missing file gives no state at all, and callers can tell the two apart.
  const auto empty = walk("\n\n   \n");
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ((*empty)->model, std::nullopt);
  EXPECT_FALSE((*empty)->saw_tool_event);
  EXPECT_EQ(CodexCliAdapter::walk_session(base_ / "missing.jsonl"), std::nullopt);
  EXPECT_TRUE(logged("Codex session JSONL read failed"));
}

TEST_F(CodexWalk, RecordsThatTheFastReaderHandsOnAreReadAlike) {
  // The payload before the entry type, and a repeated payload key (the last wins).
  const std::string text =
      "{\"payload\":{\"model\":\"first\"},\"type\":\"turn_context\"}\n"
      "{\"type\":\"turn_context\",\"payload\":{\"model\":\"x\"},\"payload\":{\"model\":\" second \"}}\n";
  // The second line holds payload twice. By the usual JSON rule the later one counts, and its
  // model " second " is trimmed, so "x" must not appear.
  const auto result = walk(text);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->model, "second");
}

// Removes the wrapper of a shell started with -c, so that a command is classed by what it runs and
// not as "bash". A script file, or -lc with nothing after it, has no inner command, and the text
// is returned whole.
TEST(CodexShellCommand, TheInnerCommandOfAShellInvocationIsWhatRuns) {
  struct Case {
    const char* text;
    const char* inner;
  };
  // One layer of quoting is taken off as the shell would do it: inside double quotes, \" becomes a
  // plain quote. The options may be joined as -lc or given apart, and the shell may be named by
  // its full path.
  const Case cases[] = {
      {"bash -lc 'git commit -m x'", "git commit -m x"},
      {"bash -lc \"echo \\\"hi\\\" && git status\"", "echo \"hi\" && git status"},
      {"/bin/zsh -l -c pytest", "pytest"},
      {"  git status  ", "git status"},
      {"bash script.sh", "bash script.sh"},
      {"bash -lc", "bash -lc"},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::inner_shell_command(c.text), c.inner) << c.text;
  // The list form needs no unquoting, as the script is already a word of its own. Without a shell
  // in front the words are joined with spaces, and a word that isn't text makes the whole command
  // unknown instead of shortening it.
  EXPECT_EQ(agents::inner_shell_words(Json{"bash", "-lc", "git commit -m x"}), "git commit -m x");
  EXPECT_EQ(agents::inner_shell_words(Json{"git", "commit", "-m", "x"}), "git commit -m x");
  EXPECT_EQ(agents::inner_shell_words(Json{"git", 1}), std::nullopt);
}

TEST(CodexToolInput, CustomToolCommandReadsEveryInputShape) {
  struct Case {
    Json payload;
    std::optional<std::string> command;
  };
  // The input may be an object, JSON text of an object, or the bare command. An empty "command"
  // gives way to "cmd". Text that parses as JSON but is no object, such as "[1, 2]", is not taken
  // for a command.
  const std::vector<Case> cases = {
      {Json{{"input", R"({"command": "git status"})"}}, "git status"},
      {Json{{"input", {{"cmd", {"git", "status"}}}}}, "git status"},
      {Json{{"input", {{"command", ""}, {"cmd", "git status"}}}}, "git status"},
      {Json{{"input", "git status --short"}}, "git status --short"},
      {Json{{"input", ""}}, std::nullopt},
      {Json{{"input", "[1, 2]"}}, std::nullopt},
      {Json{{"input", {{"command", {"git", 1}}}}}, std::nullopt},
      {Json{{"input", 3}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexCliAdapter::custom_tool_command(c.payload), c.command) << c.payload;
}

TEST(CodexToolInput, PatchEventsAndPatchTextsBecomeChangeRecords) {
  // Turns a record into "path:change", so order and content are checked in one comparison.
  auto pairs = [](const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const Json& r : records) out.push_back(r["path"].get<std::string>() + ":" + r["change"].get<std::string>());
    return out;
  };
  using Strings = std::vector<std::string>;
  // An update with a move becomes a deletion and an addition. The move on x.py is ignored because
  // its type is add, and "Update" with a capital, a blank path and an entry that is no object give
  // nothing.
  EXPECT_EQ(pairs(CodexCliAdapter::structured_patch_changes(Json{
                {"success", true},
                {"changes",
                 {{"old.py", {{"type", "update"}, {"move_path", "new.py"}}},
                  {"Cap.py", {{"type", "Update"}}},
                  {"  ", {{"type", "add"}}},
                  {"x.py", {{"type", "add"}, {"move_path", "y.py"}}},
                  {"z.py", 3}}}})),
            (Strings{"old.py:deleted", "new.py:added", "x.py:added"}));
  // Success has to be the JSON value true; the text "true" and the number 1 don't count.
  for (const Json& success : {Json("true"), Json(1), Json(false)})
    EXPECT_TRUE(CodexCliAdapter::structured_patch_changes(
                    Json{{"success", success}, {"changes", {{"a", {{"type", "add"}}}}}})
                    .empty());

  std::string many = "*** Begin Patch\n";
  // More files than the limit, to show that the reader itself stops there and doesn't leave the
  // cut to whoever stores the records.
  for (int i = 0; i < 250; ++i) many += "*** Add File: f" + std::to_string(i) + "\n";
  EXPECT_EQ(CodexCliAdapter::raw_patch_changes(many).size(), agents::MAX_WRITTEN_FILES);
  // A header without a path is skipped, and so is one that doesn't stand at the start of its line.
  // The CR at the end is not part of the path, so the last header gives "d".
  EXPECT_EQ(pairs(CodexCliAdapter::raw_patch_changes("*** Update File:    \n x *** Add File: no\n*** Delete File: d\r")),
            (Strings{"d:deleted"}));
  const Json not_text = 5;
  // Input that is JSON but not text holds no patch.
  EXPECT_TRUE(CodexCliAdapter::raw_patch_changes(&not_text).empty());

  agents::PendingPatches pending;
  // Fills the list up to its limit of 200, in the order id0 to id199.
  for (int i = 0; i < 200; ++i) CodexCliAdapter::remember_pending(pending, "id" + std::to_string(i), {});
  // An id that is already waiting is replaced where it stands: the size stays 200 and the entry is
  // still at index 5, now with one change.
  CodexCliAdapter::remember_pending(pending, "id5", {Json{{"path", "p"}}});
  EXPECT_EQ(pending.size(), 200u);
  EXPECT_EQ(pending[5].second.size(), 1u);
  // A new id in a full list pushes out the oldest, id0, so the front becomes id1 and the new one
  // goes to the back.
  CodexCliAdapter::remember_pending(pending, "new", {});
  EXPECT_EQ(pending.size(), 200u);
  EXPECT_EQ(pending.front().first, "id1");
  EXPECT_EQ(pending.back().first, "new");
}

TEST(CodexToolInput, WrittenFilesKeepTheFirstPlaceAndTheLastChange) {
  agents::CodexSessionWalk state;
  std::vector<Json> changes;
  // One more than the limit of 200: f200 finds the list full and is dropped, which leaves f199 as
  // the last.
  for (int i = 0; i < 201; ++i) changes.push_back(Json{{"path", "f" + std::to_string(i)}, {"change", "added"}});
  // A path already listed can still change when the list is full, and it keeps its place.
  changes.push_back(Json{{"path", "f3"}, {"change", "deleted"}});
  CodexCliAdapter::record_written_changes(state, changes);
  ASSERT_EQ(state.written.size(), agents::MAX_WRITTEN_FILES);
  EXPECT_EQ(state.written.entries()[3], (Json{{"path", "f3"}, {"change", "deleted"}}));
  EXPECT_EQ(state.written.entries().back()["path"], "f199");
}

// --- Telemetry and notes ----------------------------------------------------------------

class CodexViews : public CodexHome {
 protected:
  void SetUp() override {
    CodexHome::SetUp();
    repo_ = make_repo("work/app");
  }
  // Puts the metadata record in front, so that each session here names repo_ and can be bound to
  // it. With the default time sessions tie, so tests that write several ask by id.
  fs::path session(int n, const std::vector<Json>& lines, double mtime = 1000) {
    std::vector<Json> all{session_meta(session_uuid(n), repo_.string())};
    all.insert(all.end(), lines.begin(), lines.end());
    return rollout("2025/09/10", session_uuid(n), jsonl(all), mtime);
  }
  fs::path repo_;
};

TEST_F(CodexViews, TelemetryTakesTheLastCumulativeUsage) {
  // Three records carry a thread total, hence three calls, and the last of them gives the tokens.
  // It reports 14000 cached out of 13000 input; the uncached count is held at 0 and doesn't become
  // -1000.
  session(1, {turn_context("gpt-5"), token_totals(100, 50, 10), token_count(Json{{"last_token_usage", usage(1, 0, 0)}}),
              function_call("shell", Json{{"command", {"bash", "-lc", "git status"}}}, "c1"), turn_context("gpt-5-codex"),
              token_totals(12000, 9000, 800), token_totals(13000, 14000, 900)});
  const std::optional<agents::AgentTelemetry> record = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->to_dict(), (Json{{"tokens",
                                      {{"input", 13000},
                                       {"output", 900},
                                       {"cache_read", 14000},
                                       {"cache_creation", 0},
                                       {"input_uncached", 0}}},
                                     {"model", "gpt-5-codex"},
                                     {"api_call_count", 3},
                                     {"completeness", "complete"},
                                     {"tool_breakdown", {{"sh:git", 1}}}}))
      << record->to_dict().dump();
}

// A session as Codex CLI 0.177 writes it: three responses of 100/30/20 tokens, the
// second of which issues `git commit`; each response's usage record comes before
// its tool runs, the token count after.
std::vector<Json> committing_session(bool usage_records, bool cut_at_commit) {
  // Has room for one digit, so the seconds must stay between 0 and 9.
  auto stamp = [](int second) { return "2025-09-10T08:00:0" + std::to_string(second) + ".250Z"; };
  std::vector<Json> lines{turn_context("gpt-test")};
  // The totals grow with n: response 2 reports 200, 60 and 40. The call is written before the
  // usage record, and the token count follows later in after_tool, once the tool has run.
  auto response = [&](int n, const std::optional<std::string>& command) {
    if (command) lines.push_back(function_call("exec_command", Json{{"cmd", *command}}, "call_" + std::to_string(n), stamp(n)));
    if (usage_records) lines.push_back(usage_record("resp_" + std::to_string(n), 100 * n, 30 * n, 20 * n, stamp(n)));
  };
  auto after_tool = [&](int n) {
    lines.push_back(call_output("call_" + std::to_string(n), "ok"));
    lines.push_back(token_totals(100 * n, 30 * n, 20 * n));
  };
  response(1, "git status");
  after_tool(1);
  response(2, "git commit -m first");
  // At this point the second response has its call and perhaps its usage record, but no token
  // count yet. Without usage records the newest total would still be the first response's 100.
  if (cut_at_commit) return lines;  // the moment git runs the commit
  after_tool(2);
  // The closing response runs no tool, so its token count is added by hand after it.
  response(3, std::nullopt);
  lines.push_back(token_totals(300, 90, 60));
  return lines;
}

TEST_F(CodexViews, TokensCountTheRequestThatIssuedTheCommit) {
  // Git keeps commit times in whole seconds, while the call is stamped 08:00:02.250. The call
  // therefore looks a quarter of a second later than the commit it made, and must still be matched
  // to it.
  const double commit_time = *agents::parse_iso_time("2025-09-10T08:00:02Z");
  struct Case {
    const char* name;
    bool usage_records;
    bool cut_at_commit;
    std::optional<double> commit_time;  // none: the session's whole telemetry
    long long input;
    long long requests;
  };
  // The commit belongs to response 2, so its tokens are 200 and its requests 2, even if the
  // session later reached 300. A time ten seconds earlier lies before every call; with nothing to
  // cut at, the whole session is reported.
  const std::vector<Case> cases = {
      {"read while the commit runs", true, true, std::nullopt, 200, 2},
      {"read while the commit runs, at its time", true, true, commit_time, 200, 2},
      {"the whole session", true, false, std::nullopt, 300, 3},
      {"caught up after the session went on", true, false, commit_time, 200, 2},
      {"an older rollout caught up", false, false, commit_time, 200, 2},
      {"no call before the commit time", true, false, commit_time - 10, 300, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    // Clears the earlier cases' rollouts, so that each lookup sees one file.
    fs::remove_all(sessions_);
    session(n, committing_session(c.usage_records, c.cut_at_commit));
    const std::optional<agents::AgentTelemetry> record =
        c.commit_time ? adapter_.get_telemetry_for_commit(repo_, session_uuid(n), *c.commit_time)
                      : adapter_.get_telemetry_for_session(repo_, session_uuid(n));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->tokens["input"], c.input) << c.name;
    // Each response is 30 percent cached input and 20 percent output, so 200 gives 60 and 40, and
    // 300 gives 90 and 60. This shows that all the counts are cut at the same response.
    EXPECT_EQ(record->tokens["cache_read"], c.input * 30 / 100) << c.name;
    EXPECT_EQ(record->tokens["output"], c.input * 20 / 100) << c.name;
    EXPECT_EQ(record->api_call_count, c.requests) << c.name;
  }
}

TEST_F(CodexViews, TelemetryShapesFollowWhatTheRolloutReported) {
  struct Case {
    const char* name;
    std::vector<Json> lines;
    Json expected;  // null: no record
  };
  // An empty total still counts as a report of zero tokens and is complete. Tool calls without any
  // total give a partial record that leaves out tokens and api_call_count instead of stating 0. A
  // model name alone is no measurement and gives no record.
  const std::vector<Case> cases = {
      {"absent counts are 0",
       {token_count(Json{{"total_token_usage", Json::object()}})},
       Json{{"tokens", {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_creation", 0}, {"input_uncached", 0}}},
            {"api_call_count", 1},
            {"completeness", "complete"}}},
      {"12000 in, 9000 cached, 800 out",
       {token_totals(12000, 9000, 800)},
       Json{{"tokens",
             {{"input", 12000}, {"output", 800}, {"cache_read", 9000}, {"cache_creation", 0}, {"input_uncached", 3000}}},
            {"api_call_count", 1},
            {"completeness", "complete"}}},
      {"tool calls without totals",
       {turn_context("gpt-5"), function_call("read_file", Json{{"path", "a"}}, "c")},
       Json{{"model", "gpt-5"}, {"completeness", "partial"}, {"tool_breakdown", {{"read_file", 1}}}}},
      {"nothing measured", {turn_context("gpt-5")}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    session(n, c.lines);
    const std::optional<agents::AgentTelemetry> record = adapter_.get_telemetry_for_session(repo_, session_uuid(n));
    if (c.expected.is_null())
      EXPECT_FALSE(record) << c.name;
    else
      EXPECT_EQ(record ? record->to_dict() : Json(nullptr), c.expected) << c.name;
  }
  // An id that isn't a UUID gives no record, although this repository has sessions that could be
  // bound.
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "not-a-uuid"));
}

// The cached count is believed if it is a whole number from 0 up to the 12000 input tokens; both
// ends are allowed. Otherwise the window is shown as one total, since a split would need a
// remainder that can't be known.
TEST_F(CodexViews, NotesSplitTheLastTurnOnlyOnAGenuineCachedCount) {
  struct Case {
    Json cached;
    Json segments;
  };
  // The fallback: a single segment holding all 12000 input tokens.
  const Json total = Json::array({{{"kind", "total"}, {"label", "Current window usage"}, {"tokens", 12000}}});
  auto split = [](long long cached, long long uncached) {
    return Json::array({{{"kind", "cache-read"}, {"label", "Cache read"}, {"tokens", cached}},
                        {{"kind", "uncached"}, {"label", "New input"}, {"tokens", uncached}}});
  };
  // 9000 leaves 3000 as new input. true, 9000.5, "9000", -1 and 12001 are refused and are neither
  // converted nor clamped.
  const std::vector<Case> cases = {
      {9000, split(9000, 3000)}, {12000, split(12000, 0)}, {0, split(0, 12000)}, {nullptr, total},
      {true, total},             {9000.5, total},          {-1, total},          {"9000", total},
      {12001, total},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    Json last{{"input_tokens", 12000}, {"output_tokens", 5}};
    // The null case leaves the field out altogether instead of writing a null.
    if (!c.cached.is_null()) last["cached_input_tokens"] = c.cached;
    session(n, {token_count(Json{{"last_token_usage", last}, {"model_context_window", 200000}})});
    const agents::SessionNotesPtr notes = adapter_.get_session_notes(repo_, session_uuid(n));
    ASSERT_TRUE(notes) << c.cached;
    // "used" is the 12000 of input; the 5 output tokens are not added.
    EXPECT_EQ(notes->context_window,
              (Json{{"used", 12000}, {"window", 200000}, {"segments", c.segments}}))
        << c.cached;
  }
}

TEST_F(CodexViews, NotesCarryTraceWritesStepsAndSources) {
  // A session with one of each thing the notes show: context, a failed test run, a patch that
  // applied and a total.
  session(1, {rollout_entry("world_state", Json{{"full", true},
                                                {"state",
                                                 {{"agents_md", {{"text", std::string(4000, 'a')}}},
                                                  {"host_skills", {{"includeInstructions", false}, {"body", "x"}}}}}}),
              function_call("shell", Json{{"command", {"bash", "-lc", "pytest -q"}}}, "c1"), structured_output("c1", 2),
              custom_call("apply_patch", "*** Begin Patch\n*** Add File: src/a.py\n*** End Patch\n", "p1"),
              call_output("p1", "Exit code: 0\n", "custom_tool_call_output"), token_totals(100, 40, 7)},
          1000);
  const agents::SessionNotesPtr notes = adapter_.get_session_notes(repo_);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->session_id, session_uuid(1));
  EXPECT_TRUE(notes->trace_supported);
  EXPECT_FALSE(notes->writes_in_trace);
  EXPECT_EQ(notes->first_stable_tokens, std::nullopt);
  EXPECT_EQ(notes->written_files, (Json::array({{{"path", "src/a.py"}, {"change", "added"}}})));
  // 100 input tokens less 40 cached.
  EXPECT_EQ(notes->tokens["input_uncached"], 60);
  // 4000 characters at four to a token make 1000, marked as approximate. The skills get no row
  // because includeInstructions is false, whatever their body holds.
  EXPECT_EQ(notes->context_sources,
            (Json{{"rows", Json::array({{{"kind", "instructions"},
                                          {"label", "Instructions"},
                                          {"tokens", 1000},
                                          {"confidence", "approx"}}})}}));
  bool failed_test = false;
  // Looks for any failed step instead of a fixed position, so other steps may be added around it.
  // pytest exited with 2, and any code but 0 is a failure.
  for (const Json& step : notes->steps)
    if (step.contains("failed") && step["failed"] == true) failed_test = true;
  EXPECT_TRUE(failed_test) << notes->steps.dump();
  EXPECT_EQ(adapter_.session_setting_capabilities().to_json(),
            (Json{{"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", false}}));

  // With an explicit id the notes carry it as given.
  EXPECT_EQ(adapter_.get_session_notes(repo_, session_uuid(1))->session_id, session_uuid(1));
}

TEST_F(CodexViews, AMissingNoteSaysWhy) {
  const fs::path other = make_repo("work/other");
  session(1, {turn_context("m")});
  struct Case {
    const char* name;
    fs::path repo;
    std::optional<std::string> id;
    std::optional<std::string> reason;  // nullopt: notes answered
  };
  // The reason and the facts exclude each other: either notes come back without a reason or a
  // reason comes back without notes. An unusable id is answered like an id that has no file.
  const std::vector<Case> cases = {
      {"bound", repo_, std::nullopt, std::nullopt},
      {"no rollout for the repository", other, std::nullopt, "session-missing"},
      {"an id that is no UUID", repo_, "abc", "session-missing"},
      {"an id without a rollout", repo_, session_uuid(7), "session-missing"},
  };
  for (const Case& c : cases) {
    const agents::SessionNotesResult result = adapter_.get_session_notes_result(c.repo, c.id);
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.facts != nullptr, !c.reason) << c.name;
  }
  // A rollout that is not walked (over the size cap): the reason says so.
  const fs::path huge = session(3, {turn_context("m")});
  // Growing the file this way sets its length without writing that much data. One byte over the
  // limit is enough to have it refused.
  fs::resize_file(huge, CodexCliAdapter::MAX_SESSION_BYTES + 1);
  EXPECT_EQ(adapter_.get_session_notes_result(repo_, session_uuid(3)).reason, "session-too-large");
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, session_uuid(3)));
  fs::remove_all(sessions_);
  // With the sessions folder gone the reason is another: nothing has been stored at all, as
  // opposed to a store without this session.
  EXPECT_EQ(adapter_.get_session_notes_result(repo_).reason, "store-missing");
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
}

// --- Commit-producer scan ------------------------------------------------------------------

TEST(CodexCommitCallTime, OnlyAFunctionCallThatCommitsIsDated) {
  struct Case {
    const char* name;
    std::string line;
    bool dated;
  };
  // The time each record is stamped with, and the one a dated line has to give back.
  const std::string at = "2025-09-10T08:00:05.000Z";
  auto call = [&](const Json& arguments) {
    return core::dumps_compact(function_call("shell", arguments, "c", at));
  };
  // A line must be a function call whose own arguments, given as JSON text, run git commit. The
  // others contain both "function_call" and "git commit" or nearly so, which shows that finding
  // the words in the line is not enough. Malformed lines and unexpected shapes give no time
  // instead of an error.
  const std::vector<Case> cases = {
      {"one text", call(Json{{"command", "git commit -m x"}}), true},
      {"a login shell script", call(Json{{"command", {"bash", "-lc", "git add . && git commit -m x"}}}), true},
      {"separate words", call(Json{{"command", {"git", "commit", "-m", "x"}}}), true},
      {"no commit", call(Json{{"command", {"bash", "-lc", "git status"}}}), false},
      {"the output echoing it",
       core::dumps_compact(rollout_entry("response_item",
                                         Json{{"type", "function_call_output"}, {"call_id", "c"}, {"output", "git commit -m x"}},
                                         at)),
       false},
      {"another record naming it",
       core::dumps_compact(rollout_entry("event_msg", Json{{"type", "agent_message"}, {"message", "\"function_call\" git commit"}}, at)),
       false},
      {"arguments as an object",
       core::dumps_compact(rollout_entry(
           "response_item", Json{{"type", "function_call"}, {"arguments", {{"command", "git commit"}}}}, at)),
       false},
      {"malformed", "{\"type\": \"function_call\", git commit", false},
      {"an array", "[\"function_call\", \"git commit\"]", false},
      {"payload as text", "{\"payload\": \"\\\"function_call\\\" git commit\"}", false},
  };
  for (const Case& c : cases) {
    const std::optional<double> time = agents::codex_commit_call_time(c.line);
    EXPECT_EQ(time.has_value(), c.dated) << c.name;
    // The time is the record's own timestamp, not the time of the scan or of the file.
    if (c.dated && time) EXPECT_DOUBLE_EQ(*time, *agents::parse_iso_time(at)) << c.name;
  }
}

TEST_F(CodexViews, TheScanFindsTheSessionThatMadeACommit) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // Five seconds after the call in session 1, which is therefore the call that can have made the
  // commit.
  const double commit_time = *agents::parse_iso_time("2025-09-10T08:00:10Z");
  session(1, {function_call("shell", Json{{"command", {"bash", "-lc", "git commit -m x"}}}, "c1",
                            "2025-09-10T08:00:05.000Z"),
              call_output("c1", "[main " + sha.substr(0, 7) + "] x")},
          2000);
  // Names the commit by nine digits in a message. It ran no commit, so talking about it must not
  // count.
  session(2, {response_item(Json{{"type", "message"}, {"content", "see " + sha.substr(0, 9)}})}, 1900);
  // A rollout that mentions it but records no usable session id.
  rollout("2025/09/10", "noid", jsonl({response_item(Json{{"type", "message"}, {"content", sha}})}), 1800);
  // An old one below the floor.
  session(4, {response_item(Json{{"type", "message"}, {"content", sha}})}, 10);
  // A session_meta line without its payload is stepped over, not read past.
  rollout("2025/09/10", "bare", jsonl({Json{{"type", "session_meta"}}, response_item(Json{{"type", "message"}, {"content", sha}})}),
          1700);

  agents::ScanOptions options;
  // The floor on modification times: the rollout at 10 is left out, while those from 1700 to 2000
  // are read.
  options.since = 1000;
  options.commit_times = agents::CommitTimes{{sha, commit_time}};
  const agents::ShaSessions found = adapter_.sessions_mentioning(repo_, {sha}, options);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second, (std::vector<std::string>{session_uuid(1)}));

  // Undated, the commit call's output names it; a session that only spoke of it
  // made nothing.
  options.commit_times.reset();
  const agents::ShaSessions mentions = adapter_.sessions_mentioning(repo_, {sha}, options);
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0].second, (std::vector<std::string>{session_uuid(1)}));
  // Text that isn't a hexadecimal sha matches nothing.
  EXPECT_TRUE(adapter_.sessions_mentioning(repo_, {"xyz"}, options).empty());
}

// Codex writes HEAD's sha into session_meta's git block as a session starts: the
// next session in the repository, even one that ran only `echo hi`, must not take a
// commit it found there, nor one older than its start that any output names.
TEST_F(CodexViews, ASessionIsNeverCreditedWithTheCommitItStartedAt) {
  const std::string head = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
  const std::string next = "f0e1d2c3b4a5968778695a4b3c2d1e0f98765432";
  // The commit is placed in the git block, as Codex does at the start. It is the mention that must
  // earn no credit.
  auto meta = [&](int n, const std::string& started, const std::string& at_commit) {
    return rollout_entry("session_meta",
                         Json{{"id", session_uuid(n)},
                              {"timestamp", started},
                              {"cwd", repo_.string()},
                              {"originator", "codex_cli_rs"},
                              {"cli_version", "0.177.3"},
                              {"git", {{"commit_hash", at_commit}, {"branch", "main"}}}},
                         started);
  };
  auto shell = [](const std::string& command, const std::string& id, const std::string& at) {
    return function_call("shell", Json{{"command", {"bash", "-lc", command}}}, id, at);
  };
  // The session that made HEAD, with hooks off: its call at 08:00:00, its output naming it.
  rollout("2025/09/10", session_uuid(1),
          jsonl({meta(1, "2025-09-10T07:59:00.000Z", "0000000"), shell("git commit -n -m x", "c1", "2025-09-10T08:00:00.000Z"),
                 call_output("c1", "[main " + head.substr(0, 7) + "] x")}),
          2000);
  // A session started after HEAD, at HEAD: it echoed, looked at the log, then made
  // the next commit; a commit call that only reports HEAD does not make it its own.
  rollout("2025/09/10", session_uuid(2),
          jsonl({meta(2, "2025-09-10T08:00:30.000Z", head), shell("echo hi", "c1", "2025-09-10T08:00:31.000Z"),
                 call_output("c1", "hi"), shell("git log -1", "c2", "2025-09-10T08:00:32.000Z"),
                 call_output("c2", "commit " + head), shell("git commit -m y", "c3", "2025-09-10T08:00:40.000Z"),
                 call_output("c3", "[main " + next.substr(0, 7) + "] y"),
                 shell("git commit -m z", "c4", "2025-09-10T08:00:50.000Z"),
                 call_output("c4", "nothing to commit; HEAD is " + next.substr(0, 7) + ", was " + head.substr(0, 9))}),
          2100);
  // A session that only ran `echo hi` in the repository after both.
  rollout("2025/09/10", session_uuid(3),
          jsonl({meta(3, "2025-09-10T08:01:00.000Z", next), shell("echo hi", "c1", "2025-09-10T08:01:01.000Z"),
                 call_output("c1", "hi")}),
          2200);

  const double head_time = *agents::parse_iso_time("2025-09-10T08:00:00Z");
  // Lies between session 2's commit calls at 08:00:40 and 08:00:50, so the first can have made the
  // commit and the second, which merely reports it, can't.
  const double next_time = *agents::parse_iso_time("2025-09-10T08:00:45Z");
  // Both ways of scanning run over the same three files, since they rest on different evidence.
  for (const bool dated : {true, false}) {
    SCOPED_TRACE(dated ? "with commit times" : "without commit times");
    agents::ScanOptions options;
    options.since = 1000;
    if (dated) options.commit_times = agents::CommitTimes{{head, head_time}, {next, next_time}};
    const agents::ShaSessions found = adapter_.sessions_mentioning(repo_, {head, next}, options);
    const std::vector<std::string>* head_sessions = agents::sessions_for(found, head);
    const std::vector<std::string>* next_sessions = agents::sessions_for(found, next);
    // Fatal, because both pointers are dereferenced below.
    ASSERT_TRUE(head_sessions && next_sessions);
    // Session 3 has this sha in its metadata and ran no commit, so session 2 stands alone with or
    // without times.
    EXPECT_EQ(*next_sessions, std::vector<std::string>{session_uuid(2)});
    // Undated, HEAD's age cannot be seen: a later commit call's output that names it
    // still lists that session beside its maker, and catch-up credits neither.
    if (dated) EXPECT_EQ(*head_sessions, std::vector<std::string>{session_uuid(1)});
    else EXPECT_EQ(std::count(head_sessions->begin(), head_sessions->end(), session_uuid(1)), 1);
    // Checked in both modes: a session that ran just an echo made no commit, whatever it started
    // at.
    EXPECT_EQ(std::count(head_sessions->begin(), head_sessions->end(), session_uuid(3)), 0);
  }
}

// --- Registry, detection and skills --------------------------------------------------------

TEST(CodexRegistry, CodexNamesResolveToTheAdapter) {
  // Case, hyphen and underscore make no difference to the lookup, and the short name works too.
  // Whatever spelling was used, the adapter gives its own name as "codex-cli".
  for (const char* name : {"codex", "codex-cli", "codex_cli", "CodexCLI"}) {
    const agents::AdapterPtr adapter = agents::get_adapter_by_name(name);
    ASSERT_TRUE(adapter) << name;
    EXPECT_EQ(adapter->name(), "codex-cli");
    EXPECT_EQ(adapter->provider(), "openai");
    EXPECT_EQ(adapter->session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
  }
}

TEST_F(CodexHome, DetectionIsTheThreadIdCodexExportsToItsCommands) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  fs::current_path(work);
  // Everything a machine with Codex installed holds, and no Codex running.
  write_at(home_ / ".codex" / "config.toml", "model = \"gpt-5\"\n");
  write_at(home_ / ".codex" / "sessions" / "2025/09/10" / "rollout-b.jsonl", "{}\n");
  write_at(sessions_ / "2025/09/10" / "rollout-a.jsonl", "{}\n");
  fs::create_directories(work / ".codex");
  // A variable with a similar name, set to show that it has no part in the answer.
  core::setenv_value("CODEX_CLI_SESSION", "1");
  EXPECT_FALSE(adapter_.detect());
  // Set but empty counts as not set.
  core::setenv_value("CODEX_THREAD_ID", "");
  EXPECT_FALSE(adapter_.detect());
  core::setenv_value("CODEX_THREAD_ID", "01a2b73b-89e8-7231-bbb5-2ddd5b397794");
  EXPECT_TRUE(adapter_.detect());
  // Removed again, so that a later test in this process doesn't appear to run under Codex.
  core::unsetenv_value("CODEX_THREAD_ID");
}

TEST_F(CodexHome, SkillsAreAddedBesideWhatIsThere) {
  const fs::path repo = make_repo("work/app");
  const fs::path stale = repo / ".agents" / "skills" / "trelbo-old";
  // A skill folder that is not in the list written below. It must survive, since writing skills
  // adds to the folder and doesn't clean it.
  write_at(stale / "SKILL.md", "old\n");
  adapter_.write_skills(repo, {Json{{"contextType", "skill:review"},
                                    {"content", "Review the change."},
                                    {"metadata", {{"name", "review"}, {"description", "Reviews"}}}}});
  EXPECT_TRUE(fs::is_regular_file(repo / ".agents" / "skills" / "trelbo-review" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(stale / "SKILL.md"));
  EXPECT_FALSE(adapter_.npx_covers_skills(repo));

  // A repository where nothing can be written: the failure is logged, not raised.
  const fs::path locked = make_repo("work/locked");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // A user such as root can write in spite of the permissions. The failure can't be provoked then,
  // so this part is skipped.
  if (::access(locked.c_str(), W_OK) != 0) {
    adapter_.write_skills(locked, {Json{{"contextType", "skill:review"}, {"content", "x"}, {"metadata", Json::object()}}});
    EXPECT_TRUE(logged("Skill distribution to Codex CLI failed (best-effort)"));
  }
}

}  // namespace
}  // namespace trelbo::testing
