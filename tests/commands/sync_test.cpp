/*
 * Checks the sync command at three depths: parsed in process through run(), by direct calls that
 * upload deltas or archive changes with the console captured, and as the real binary in a child
 * process. A test arranges a repository, its .trelbo folder and canned platform replies, runs the
 * command, then compares exit code, streams, log lines and received requests. Fixture state such
 * as root_, base_, platform_ and the environment is shared by the steps of a test, so loops over
 * case tables clear folders, replies or recorded requests between rounds. Replies have to be
 * registered before the run that asks for them.
 */
#include "commands/sync.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>

#include "../services/sync_core_fixture.hpp"
#include "config/local_config.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "services/spec_stubs.hpp"
#include "support/build_paths.hpp"
#include "support/closed_port.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_port.hpp"
#include "sync_fixture.hpp"

namespace trelbo::testing {
namespace {

using core::Json;

// Plain substring search: markup tags and escapes in the expected text have to match character for
// character. An empty part is found in any text, so a case that expects no message needs a check
// of its own.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Console lines of a direct call (not through the command line), markup as handed over.
struct Printed {
  std::string out, err;
};
// Runs the body while console output is routed into two string streams and returns what each one
// collected. The direct-call tests use it because they have no CommandOutcome to read.
template <class Body>
Printed printed(Body&& body) {
  std::ostringstream out, err;
  // With echo_markup the tags stay in the text, so a test can expect [bold] or [dim] literally;
  // terminal and colour handling are off to keep the strings exact.
  display::Console console({.out = &out, .err = &err, .terminal = false, .width = 100, .no_color = true,
                            .dumb = false, .echo_markup = true});
  // The override lasts for this scope. It is declared after the console and the streams, so it is
  // destroyed before them and never leaves a route to a dead console.
  display::ConsoleOverride route(console);
  body();
  return {out.str(), err.str()};
}

// --- The command line ------------------------------------------------------------------------

TEST_F(CommandTest, SyncRefusesBadOptionValuesBeforeRunning) {
  // The last case passes this name as a relative path, so the file has to exist in the folder the
  // command runs from.
  write_file(base_ / "notes.txt", "not a folder\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The choice is matched by case: 'Skipped' is refused although 'skipped' is one of the two
  // values the second message lists. That second case pins the list itself, the first the wording
  // in front of it.
  const std::vector<Case> cases = {
      {{"--record-commit", "Skipped"}, "Invalid value for '--record-commit': 'Skipped' is not one of"},
      {{"--record-commit", "later"}, "'later' is not one of 'unattested', 'skipped'."},
      {{"--record-commit"}, "Option '--record-commit' requires an argument."},
      {{"--team-id", "ten"}, "Invalid value for '--team-id': 'ten' is not a valid integer."},
      {{"now"}, "Got unexpected extra argument (now)"},
      // A mistyped folder is not created and seeded, and a file is no workspace.
      {{"--dir", "no-such-folder"}, "Invalid value for '--dir': Directory 'no-such-folder' does not exist."},
      {{"--dir", "notes.txt"}, "Invalid value for '--dir': Directory 'notes.txt' is a file."},
  };
  for (const Case& c : cases) {
    // Each case holds just the words after the subcommand: {"--team-id", "ten"} is run as sync
    // --team-id ten.
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandOutcome outcome = run(args);
    // Status 2 marks a usage error, apart from the 1 that other tests expect of a sync that ran
    // and failed. The message arrives on the parser's err stream, and an empty console shows that
    // the command body printed nothing.
    EXPECT_EQ(outcome.code, 2) << c.message;
    EXPECT_TRUE(has(outcome.err, c.message)) << outcome.err;
    EXPECT_EQ(outcome.console, "") << c.message;
  }
  EXPECT_FALSE(fs::exists(base_ / "no-such-folder"));
}

TEST_F(CommandTest, SyncHelpListsEveryOptionButTheInternalOne) {
  CommandOutcome outcome = run({"sync", "--help"});
  EXPECT_EQ(outcome.code, 0);
  for (const char* option : {"--session-start", "--record-commit", "--team-id", "--hook", "--dir", "--agent"})
    EXPECT_TRUE(has(outcome.out, option)) << option;
  // The option is accepted, as other tests pass it, but the help text must not name it.
  EXPECT_FALSE(has(outcome.out, "--catch-up"));
  // Searching with the indentation and the line end included also fails when the example is
  // wrapped or its comment is cut.
  EXPECT_TRUE(has(outcome.out, "    trelbo sync --record-commit unattested  # Record a commit that carried no "
                               "attestation (offline)\n"));
  EXPECT_TRUE(has(run({"--help"}).out, "  sync "));
}

// --- Offline roads ---------------------------------------------------------------------------

TEST_F(CommandTest, SyncHookRoadsOutsideARepositoryDoNothing) {
  const fs::path plain = base_ / "plain";
  fs::create_directories(plain);
  // No --dir is given below, so the current folder is what decides that there is no repository.
  fs::current_path(plain);
  // The first element spells out its type because the loop's list type is deduced from it; the
  // nested braces after it have no type of their own.
  for (std::vector<std::string> args : {std::vector<std::string>{"sync", "--catch-up"},
                                        {"sync", "--record-commit", "unattested"},
                                        {"sync", "--session-start"},
                                        {"sync", "--session-start", "--agent", "claude-code"}}) {
    CommandOutcome outcome = run(args);
    EXPECT_EQ(outcome.code, 0) << args[1];
    EXPECT_EQ(outcome.console + outcome.console_err + outcome.out + outcome.err, "") << args[1];
  }
  // Silence is not enough: an empty folder also rules out a .trelbo/ created on the way.
  EXPECT_TRUE(fs::is_empty(plain));
}

TEST_F(SyncCommandTest, RecordCommitRecordsHeadWithTheReasonsEventOnly) {
  struct Case {
    std::string reason, event;
  };
  // The reason given on the command line is not the event that is logged: skipped becomes
  // attestation_skipped and unattested becomes commit_unattested.
  for (const Case& c : {Case{"skipped", "attestation_skipped"}, Case{"unattested", "commit_unattested"}}) {
    // The reason doubles as the commit's text, so the second round has a new change to commit and
    // gets a hash of its own.
    const std::string sha = commit("f.txt", c.reason, c.reason);
    CommandOutcome outcome = run({"sync", "--record-commit", c.reason});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.console + outcome.console_err + outcome.out + outcome.err, "");
    // Stops the test here on an empty log, since back() on an empty list is undefined behaviour.
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines().back()["commit"], sha);
    EXPECT_EQ(log_lines().back()["event"], c.event);
  }
  EXPECT_EQ(platform_.request_count(), 0u);

  // With --catch-up as well only the walk runs, and it needs a set-up repository.
  commit("f.txt", "third", "third");
  EXPECT_EQ(run({"sync", "--catch-up", "--record-commit", "unattested"}).code, 0);
  // The loop left two lines. A third would mean that --record-commit had run as well, or that the
  // walk had run without a link.
  EXPECT_EQ(log_lines().size(), 2u);
}

// --- Folders without a project ---------------------------------------------------------------

TEST_F(SyncCommandTest, UnlinkedRepositoryExplainsWhatStaysLocal) {
  struct Case {
    std::string name;
    std::vector<std::string> events;  // one unsent log line each ("" for an attested one)
    std::string warning;
    std::string hint;
    std::string more = "";  // further lines as they stand
  };
  const std::string remedy = "Run `trelbo auth login` and they upload on the next `trelbo sync`.";
  // A grown log (sent records, damage, blank lines) whose only unattested record was sent.
  std::string grown =
      "{\"commit\": \"" + std::string(40, 'b') + "\", \"synced\": 1, \"event\": \"commit_unattested\"}\n";
  // Three kinds of damage a reader has to step over: an object cut off in mid string, a line that
  // is an array instead of an object, and a line of blanks.
  grown += "{\"commit\": \"torn\n[1]\n  \n";
  // The key appears twice, first false and then true. The case expects a count of 2, which its two
  // events already make up, so this record has to be taken as sent: the last value wins.
  grown += "{\"synced\": false, \"commit\": \"" + std::string(40, 'c') + "\", \"synced\": true}\n";
  // Filler to make the log large. One line is 12 + 40 + 15 + 200 + 19 = 286 bytes, so reaching 512
  // KiB (524288 bytes) takes roughly 1830 of them.
  const std::string sent = "{\"commit\": \"" + std::string(40, 'd') + "\", \"summary\": \"" + std::string(200, 's') +
                           "\", \"synced\": true}\n";
  while (grown.size() < (std::size_t{512} << 10)) grown += sent;
  // The message says "attestation(s)" while the log holds attested records alone and "commit
  // record(s)" once it holds an unattested one. The grown log expects the second wording although
  // its unattested record was sent, and it still counts just the two lines that wait.
  const std::vector<Case> cases = {
      {"attested", {"", "", ""},
       "3 attestation(s) recorded locally and not uploaded \u2014 could not resolve a project: not signed in.",
       "  [dim]They are kept in .trelbo/.platform/log.jsonl. " + remedy + "[/dim]"},
      {"one unattested", {"", "commit_unattested"},
       "2 commit record(s) recorded locally and not uploaded \u2014 could not resolve a project: not signed in.",
       "  [dim]They are kept in .trelbo/.platform/log.jsonl. " + remedy + "[/dim]"},
      {"nothing waiting", {}, "", ""},  // local use, nothing to say
      {"grown log", {"", ""},
       "2 commit record(s) recorded locally and not uploaded \u2014 could not resolve a project: not signed in.",
       "  [dim]They are kept in .trelbo/.platform/log.jsonl. " + remedy + "[/dim]", grown},
  };
  for (const Case& c : cases) {
    std::string log;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // 39 letters and one digit make a full 40-character hash. This holds for up to ten events;
      // index 10 would give 41 characters.
      Json line = {{"commit", std::string(39, 'a') + std::to_string(i)}, {"synced", false}};
      // An attested record is one without the key, so an empty event is left out and not written
      // as an empty string.
      if (!c.events[i].empty()) line["event"] = c.events[i];
      log += core::dumps_default(line) + "\n";
    }
    // The waiting lines come first and the filler after them, so for the grown log they lie half a
    // megabyte before the end of the file. Writing anew also drops the log of the case before.
    write_file(paths::log_jsonl(root_), log + c.more);
    CommandOutcome outcome = run({"sync"});
    // Records that wait because nobody is signed in are no failure, so each of these runs ends
    // with 0.
    EXPECT_EQ(outcome.code, 0) << c.name;
    // One message, in order, on one stream.
    if (c.warning.empty()) {
      EXPECT_FALSE(has(outcome.console_err, "could not resolve a project")) << c.name << "\n" << outcome.console_err;
      EXPECT_FALSE(has(outcome.console_err + outcome.console, remedy)) << c.name;
    } else {
      // Warning and hint are searched as one string, which proves that they follow each other
      // directly on the error stream.
      EXPECT_TRUE(has(outcome.console_err, WARN + c.warning + "\n" + c.hint + "\n"))
          << c.name << "\n" << outcome.console_err;
    }
    EXPECT_FALSE(has(outcome.console, "They are kept in")) << c.name << "\n" << outcome.console;
    // Then the folder is seeded; it names no agent, so only the hint to name one.
    EXPECT_TRUE(has(outcome.console_err, WARN + "No agent instruction files found in " + root_.string()));
    EXPECT_TRUE(has(outcome.console, "seed one explicitly, e.g. [bold]trelbo sync --agent claude-code[/bold]"));
  }
  // As a terminal shows both streams: the header opens the run, the message follows
  // it whole, and the header is printed once.
  write_file(paths::log_jsonl(root_), core::dumps_default({{"commit", std::string(40, 'a')}, {"synced", false}}) + "\n");
  // With this set, run() collects both streams in outcome.console in the order they were written.
  // It is fixture state that every later run() would see, so it is taken back right after this one
  // run.
  merge_streams_ = true;
  const std::string shown = run({"sync"}).console;
  merge_streams_ = false;
  const std::string header = "[/dim] [bold]sync[/bold]\n";
  const std::size_t message =
      shown.find(WARN + "1 attestation(s) recorded locally and not uploaded \u2014 could not resolve a project: not "
                        "signed in.\n  [dim]They are kept in .trelbo/.platform/log.jsonl. " + remedy + "[/dim]\n");
  // A missing message gives npos, the largest index, and the order check below would then pass for
  // nothing.
  ASSERT_NE(message, std::string::npos) << shown;
  EXPECT_LT(shown.find(header), message) << shown;
  // The search goes on one character past the first header, so npos here means that there is no
  // second one.
  EXPECT_EQ(shown.find(header, shown.find(header) + 1), std::string::npos) << shown;
  EXPECT_EQ(platform_.request_count(), 0u);
}

// Records a signed-in run could not upload because the platform failed are a
// failed sync whether or not the repository is linked yet; without a key the
// records wait by design and the run succeeds.
TEST_F(SyncCommandTest, AnUploadThePlatformFailedExitsOneLinkedOrNot) {
  struct Case {
    std::string name;
    bool linked;
    std::function<void()> arrange;
    int code;
  };
  // Nothing listens on this port, so the connection is refused at once and the test does not wait
  // for a timeout.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(support::closed_port());
  const std::vector<Case> cases = {
      {"unlinked, platform unreachable", false, [&] { core::setenv_value("TRELBO_API_URL", unreachable); }, 1},
      {"linked, platform unreachable", true, [&] { core::setenv_value("TRELBO_API_URL", unreachable); }, 1},
      {"unlinked, resolution answered 500", false,
       [&] { platform_.reply("POST", "/api/agent/projects/resolve", 500, {{"error", "down"}}); }, 1},
      {"unlinked, not signed in", false, [] { core::unsetenv_value("TRELBO_API_KEY"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the link and the log of the previous case, so that `linked` alone decides whether
    // this run starts with a project.
    fs::remove_all(root_ / ".trelbo");
    if (c.linked) link();
    // Signing in has to come before arrange(), because the cases then overwrite the URL or remove
    // the key it set. The other way round, the case without a key would run signed in.
    sign_in(platform_);
    c.arrange();
    write_file(paths::log_jsonl(root_), core::dumps_default({{"commit", std::string(40, 'a')}, {"synced", false}}) + "\n");
    CommandOutcome outcome = run({"sync"});
    EXPECT_EQ(outcome.code, c.code) << outcome.console << outcome.console_err;
    // Whatever the exit status, the record must stay marked as unsent, or the next sync would pass
    // over it.
    EXPECT_EQ(log_lines().at(0)["synced"], false);
  }
}

// A pending attestation no commit matched is named on every road, so the next
// commit's refusal is no surprise.
TEST_F(SyncCommandTest, APendingAttestationNoCommitMatchedIsNamedWithoutAKeyOrALink) {
  // There has to be a recent commit to compare the pending attestation with; its hash below is not
  // taken from this commit.
  commit("f.txt", "x", "x");
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "not linked");
    // The pending file lies under .trelbo as well, so the second round starts without the first
    // one's file and writes its own after the link is set up.
    fs::remove_all(root_ / ".trelbo");
    if (linked) link();
    write_file(paths::commit_attestation(root_), "staged_diff_hash: " + std::string(64, '0') + "\nsummary: s\n");
    CommandOutcome outcome = run({"sync"});
    EXPECT_TRUE(has(outcome.console_err, WARN + "No recent commit matches the pending attestation \u2014 it was kept "
                                                "for the change it describes\n"))
        << outcome.console_err;
    // Kept, not archived or dropped: the change it describes may still be committed.
    EXPECT_TRUE(fs::exists(paths::commit_attestation(root_)));
  }
}

// A log that cannot take the record is named as the cause, and nothing is left
// behind that would make the commit look recorded to the next try.
TEST_F(SyncCommandTest, ALogThatCannotBeWrittenIsNamedAndTheCommitStaysUnrecorded) {
  struct Case {
    std::string name;
    // Puts something at the log's path that cannot serve as a log. The path is passed in because
    // it is worked out anew in each round.
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  // Neither obstacle may stall the hook: opening a FIFO for writing normally blocks until a reader
  // comes. The ASSERT_EQ inside the second lambda leaves just that lambda, which therefore has to
  // return void.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& log) { fs::create_directories(log); }, "Is a directory"},
      {"a FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".trelbo");
    const std::string sha = commit("f.txt", c.name, c.name);
    const fs::path log = paths::log_jsonl(root_);
    // mkfifo does not create parent folders, so the log's folder is made before either obstacle is
    // put in place.
    fs::create_directories(log.parent_path());
    c.make(log);
    // The hash is computed from the commit just made, so the pending attestation does match and
    // the log is the one thing that keeps it from being filed.
    write_file(paths::commit_attestation(root_),
               "staged_diff_hash: " + core::commit_diff_hash(root_, sha).value() + "\nsummary: s\n");
    // The second round is the real check: had the first left an archive file or removed the
    // pending one, the hook would now act differently.
    for (int round = 0; round < 2; ++round) {
      // As git runs the hook: its own process, whose standard error the person sees.
      core::RunOptions hook;
      hook.cwd = root_;
      const core::RunResult outcome = core::run({TRELBO_BINARY, "sync", "--hook"}, hook);
      EXPECT_EQ(outcome.exit_code, 0);
      const std::string& said = outcome.err;
      // This has to hold for the once-only comparison after it to mean anything: with the phrase
      // missing, find and rfind would both return npos and compare equal.
      EXPECT_TRUE(has(said, "the attestation log could not be written (")) << said;
      // Said once, though the run tries the pending file and the commit's line apart.
      EXPECT_EQ(said.find("could not be written ("), said.rfind("could not be written (")) << said;
      EXPECT_TRUE(has(said, c.cause)) << said;
      EXPECT_TRUE(has(said, "so commit " + sha + " is not recorded")) << said;
      EXPECT_FALSE(has(said, "already has a record")) << said;
      // An archived copy without its log line would make the commit look recorded to the next try,
      // so the archive must not stay behind and the pending file must.
      EXPECT_FALSE(fs::exists(paths::attestations_dir(root_) / (sha + ".yaml")));
      EXPECT_TRUE(fs::exists(paths::commit_attestation(root_)));
    }
  }
}

TEST_F(SyncCommandTest, LocalRoadNoticesAndNoSeedingInHookMode) {
  // Two keys, one with a path and one empty. Hook mode prints the notice about such keys but
  // leaves out seeding, and with it the header and the warning about missing instruction files.
  write_local_config(root_, "local_rules_path: docs/rules\nlocal_arch_path: ''\n");
  CommandOutcome outcome = run({"sync", "--hook"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(has(outcome.console_err, WARN + "Local docs paths in .trelbo config are no longer read.\n"));
  EXPECT_TRUE(has(outcome.console, "and sync again to get rules and architecture from trelbo instead.[/dim]"));
  EXPECT_FALSE(has(outcome.console, "trelbo[/bold cyan]"));  // no seeding, so no header
  EXPECT_FALSE(has(outcome.console_err, "No agent instruction files"));

  // With the one remaining path empty the notice is gone: an empty value counts as not set.
  write_local_config(root_, "local_rules_path: ''\n");
  EXPECT_FALSE(has(run({"sync", "--hook"}).console_err, "no longer read"));
}

TEST_F(SyncCommandTest, DeclaredProjectThatCannotBeReached) {
  // The project is declared in the instruction file alone. There is no link under .trelbo and no
  // key, so the run knows the number 77 but cannot connect to it.
  write_file(root_ / "CLAUDE.md", "<!-- trelbo-start -->\nProject ID: 77\n<!-- trelbo-end -->\n");
  CommandOutcome quiet = run({"sync", "--hook"});
  EXPECT_EQ(quiet.console_err, "");  // nothing waits: no message at all
  // One waiting record is what turns the silent run above into one that warns.
  write_file(paths::log_jsonl(root_), core::dumps_default({{"commit", std::string(40, 'b')}, {"synced", false}}) + "\n");
  CommandOutcome outcome = run({"sync", "--hook"});
  // The warning and what to do, in order, on one stream.
  EXPECT_EQ(outcome.console_err,
            WARN + "1 attestation(s) recorded locally and not uploaded \u2014 cannot reach project 77 from this "
                   "checkout.\n  [dim]They are kept in .trelbo/.platform/log.jsonl. Run [bold]trelbo auth login[/bold], "
                   "then [bold]trelbo sync[/bold] again to restore the link.[/dim]\n");
  EXPECT_FALSE(has(outcome.console, "They are kept in"));
}

// --- Linking and the connected road ----------------------------------------------------------

TEST_F(SyncCommandTest, LinkingAnnouncesTheProjectAndRunsTheFullRoad) {
  struct Case {
    Json answer;
    std::string line;
  };
  // Square brackets are markup on the console, so the one in the title is expected as \[ and is
  // printed, not read as a tag. An empty title falls back to the project number, giving "project
  // 42".
  const std::vector<Case> cases = {
      {{{"projectId", 42}, {"title", "Acme [app]"}, {"created", true}},
       OK + "Created [bold]Acme \\[app][/bold] for this repository.\n"},
      {{{"projectId", 42}, {"title", ""}, {"created", false}}, OK + "Linked to [bold]project 42[/bold].\n"},
  };
  sign_in(platform_);
  serve_empty_project(platform_);
  for (const Case& c : cases) {
    // Removes the link that the round before has saved, so that this run has to resolve the
    // project again.
    fs::remove_all(root_ / ".trelbo");
    platform_.reply("POST", "/api/agent/projects/resolve", 200, c.answer);
    // Cleared so that requests().at(0) below is this round's first call, the one that resolves the
    // project and carries the team id.
    platform_.clear_requests();
    const std::string sha = commit("f.txt", c.line, "work");
    // The commit is recorded while the repository has no link. That leaves one waiting line, which
    // the linking run then reports as "Uploaded 1 attestation(s)".
    ASSERT_EQ(run({"sync", "--record-commit", "unattested"}).code, 0);
    CommandOutcome outcome = run({"sync", "--team-id", "7"});
    EXPECT_EQ(outcome.code, 0) << outcome.console << outcome.console_err;
    EXPECT_EQ(platform_.requests().at(0).json().value("teamId", Json()), 7);
    // Checked as a prefix: the project is announced before anything else the run prints.
    EXPECT_TRUE(core::starts_with(outcome.console, c.line)) << outcome.console;
    EXPECT_TRUE(has(outcome.console, OK + "Uploaded 1 attestation(s)\n"));
    EXPECT_TRUE(has(outcome.console, "  [dim]spend \u00b7 last 30 days[/dim]\n  0 sessions \u00b7 0 commits\n"
                                     "  [dim]trelbo spend show --json for the full payload[/dim]\n\n"));
    EXPECT_TRUE(has(outcome.console, OK + "Context refreshed\n"));
    // The link is stored in the local configuration, so a later sync finds project 42 without
    // resolving it again.
    EXPECT_EQ(config::load_local_config(root_)["project_id"], 42);
    ASSERT_FALSE(uploaded_commits(platform_).empty());
    EXPECT_EQ(uploaded_commits(platform_).back(), sha);
  }
}

// Filing the attestation needs no platform, so it happens before the key is looked for: the run
// ends with 1, yet the pending file is gone and the commit has its log line.
TEST_F(SyncCommandTest, LinkedRepositoryWithoutKeyArchivesThenFails) {
  link();
  const std::string sha = commit("f.txt", "x", "x");
  write_file(paths::commit_attestation(root_),
             "staged_diff_hash: " + core::commit_diff_hash(root_, sha).value() + "\nsummary: s\n");
  CommandOutcome outcome = run({"sync"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  EXPECT_FALSE(fs::exists(paths::commit_attestation(root_)));
  EXPECT_EQ(log_lines().at(0)["commit"], sha);
}

TEST_F(SyncCommandTest, UploadOutcomesAndTheSpendSummary) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  // Counts the calls behind the spend summary; each match adds 1 as a bool turned into a number.
  // It reads the current request list, so clear_requests() sets it back to zero.
  auto stats_requests = [&] {
    std::size_t n = 0;
    for (const auto& request : platform_.requests()) n += request.path == PROJECT + "/attestations/stats";
    return n;
  };

  CommandOutcome idle = run({"sync"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_TRUE(has(idle.console, OK + "All uploaded\n\n"));
  // Nothing was uploaded, so the summary is neither asked for nor shown; the linking test above
  // covers the run that does show it.
  EXPECT_EQ(stats_requests(), 0u);

  // The post-commit road: the hook records and asks nothing of the platform; the
  // run it starts for the network uploads, but never the spend summary, and the
  // refresh leaves the agents' files alone.
  commit("f.txt", "1", "one");
  run({"sync", "--record-commit", "unattested"});
  // The first sync may have created the file. Removing it here lets the check further down prove
  // that the run after a commit does not write it again.
  fs::remove(root_ / "CLAUDE.md");
  // From here the count covers the hook alone, which must make no request at all.
  platform_.clear_requests();
  CommandOutcome recorded = run({"sync", "--hook"});
  EXPECT_EQ(recorded.code, 0);
  EXPECT_EQ(recorded.console + recorded.console_err, "");
  EXPECT_EQ(platform_.request_count(), 0u);
  // The follow-up run of the hook is started by hand here, so that its output can be read.
  CommandOutcome hook = run({"sync", "--hook", "--after-commit"});
  EXPECT_EQ(hook.code, 0);
  // One string from the upload line to the context heading leaves no room for a spend summary in
  // between.
  EXPECT_TRUE(has(hook.console, OK + "Uploaded 1 attestation(s)\n\n  [dim]context[/dim]\n"));
  EXPECT_EQ(stats_requests(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "CLAUDE.md"));

  // A refused batch: saved locally, the rest of the road still runs, status 1.
  commit("f.txt", "2", "two");
  run({"sync", "--record-commit", "unattested"});
  // Adds a record whose commit is not a full hash. The log now holds the uploaded commit, the
  // waiting one and this one, which is why the check at the end looks at index 1.
  write_file(paths::log_jsonl(root_), read_file(paths::log_jsonl(root_)) +
                                          core::dumps_default({{"commit", "abc"}, {"synced", false}}) + "\n");
  // Takes the place of the good answer registered by serve_empty_project; the other replies stay,
  // so the refresh can still succeed.
  platform_.reply("POST", PROJECT + "/attestations", 500, {{"error", "store down"}});
  platform_.clear_requests();
  CommandOutcome failed = run({"sync"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(has(failed.console_err, WARN + "Upload failed: "));
  EXPECT_TRUE(has(failed.console_err, " \u2014 saved locally\n" + WARN +
                                          "Skipped 1 attestation(s) with invalid commit hashes\n"));
  EXPECT_TRUE(has(failed.console, OK + "Context refreshed\n"));
  EXPECT_EQ(stats_requests(), 0u);
  EXPECT_EQ(log_lines().at(1)["synced"], false);
}

TEST_F(SyncCommandTest, ABrokenArchiveIsNamedAndNeverCountedAsUploaded) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  const std::string sha = commit("f.txt", "1", "one");
  run({"sync", "--record-commit", "unattested"});
  const fs::path archive = paths::attestations_dir(root_) / (sha + ".yaml");
  // A flow list that is never closed, so the file exists but does not parse as YAML.
  write_file(archive, "summary: [unclosed\n");
  // The message names the file relative to the repository root, so the expected text is built the
  // same way.
  const std::string shown = fs::relative(archive, root_).string();

  // Run twice to show that the first attempt did not quietly mark the record as sent: the second
  // has to report it again.
  for (int round = 0; round < 2; ++round) {
    CommandOutcome held = run({"sync"});
    // A record held back for an unreadable archive does not fail the run, but neither may the run
    // claim that all was uploaded.
    EXPECT_EQ(held.code, 0);
    EXPECT_FALSE(has(held.console, "All uploaded"));
    EXPECT_FALSE(has(held.console, "Uploaded "));
    EXPECT_FALSE(has(held.console_err, "invalid commit hashes"));
    EXPECT_TRUE(has(held.console_err,
                    WARN + "1 attestation(s) not uploaded \u2014 the archived attestation cannot be read:\n"));
    EXPECT_TRUE(has(held.console, "    [dim]" + shown + ": ")) << held.console;
    EXPECT_TRUE(has(held.console, "  [dim]Repair the file, or delete it to upload the commit without its attestation, "
                                  "then run [bold]trelbo sync[/bold] again.[/dim]\n"));
  }
  EXPECT_TRUE(uploaded_commits(platform_).empty());

  // The way out the message names works.
  fs::remove(archive);
  CommandOutcome after = run({"sync"});
  EXPECT_TRUE(has(after.console, OK + "Uploaded 1 attestation(s)\n"));
  // Exactly one upload of this one commit over all the runs, so the held rounds sent nothing.
  EXPECT_EQ(uploaded_commits(platform_), std::vector<std::string>{sha});
}

// The real installer against an npm registry that refuses connections: the first
// sync says it failed and how to retry, the next holds off without starting it, and
// the retry the message names starts it again.
TEST_F(SyncCommandTest, AFailingSkillsInstallIsToldOnceAndHeldOff) {
  // Looked up before PATH is changed below, so this is the real program and not the wrapper.
  std::optional<fs::path> npx = core::which("npx");
  if (!npx) GTEST_SKIP() << "npx is not installed";
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  const fs::path bin = base_ / "bin";
  const fs::path calls = base_ / "npx-calls";
  // The wrapper notes its arguments as one line per call and then becomes the real npx. It uses
  // the full path, because a lookup by name would find the wrapper itself again.
  write_file(bin / "npx", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexec '" + npx->string() + "' \"$@\"\n");
  fs::permissions(bin / "npx", fs::perms::owner_all);
  support::ScopedEnv path("PATH", bin.string() + ":" + core::getenv_or("PATH"));
  // nullopt removes the variable for the length of the test, so that the install step does run.
  support::ScopedEnv install_on("TRELBO_SKIP_PLATFORM_SKILLS", std::nullopt);
  // The closed port refuses at once, the cache folder of its own keeps a package cached on this
  // machine from satisfying the install, and no retries keep the failure quick.
  support::ScopedEnv registry("npm_config_registry", "http://127.0.0.1:" + std::to_string(support::closed_port()) + "/");
  support::ScopedEnv cache("npm_config_cache", (base_ / "npm-cache").string());
  support::ScopedEnv retries("npm_config_fetch_retries", "0");
  support::ScopedEnv offline_notice("npm_config_update_notifier", "false");
  // The file appears with the first call, so a missing one stands for no calls.
  auto npx_calls = [&] { return core::py_splitlines(fs::exists(calls) ? read_file(calls) : ""); };
  const std::string retry = "[bold]TRELBO_RETRY_PLATFORM_SKILLS=1 trelbo sync[/bold]";

  CommandOutcome first = run({"sync"});
  EXPECT_EQ(first.code, 0);
  EXPECT_TRUE(has(first.console, OK + "Context refreshed\n"));
  EXPECT_TRUE(has(first.console_err, WARN + "Platform skills not installed \u2014 the installer ")) << first.console_err;
  EXPECT_TRUE(has(first.console_err, "; it is tried again in 24 h, or now with " + retry + "\n"));
  EXPECT_EQ(npx_calls(), std::vector<std::string>{"-y skills@1.7.4 add trelbo/engineering -y"});

  CommandOutcome second = run({"sync"});
  EXPECT_TRUE(has(second.console, "  [dim]Platform skills install skipped \u2014 it failed at ")) << second.console;
  EXPECT_TRUE(has(second.console, "; retry now with " + retry + "[/dim]\n"));
  EXPECT_FALSE(has(second.console_err, "Platform skills not installed"));
  // Still the single call of the first run: the installer was not started, not merely kept quiet.
  EXPECT_EQ(npx_calls().size(), 1u);

  // Set from here to the end of the test. It lifts the waiting time, so the third run starts the
  // installer again and reports its failure as a warning once more.
  support::ScopedEnv retry_now("TRELBO_RETRY_PLATFORM_SKILLS", "1");
  CommandOutcome third = run({"sync"});
  EXPECT_TRUE(has(third.console_err, WARN + "Platform skills not installed \u2014 the installer "));
  EXPECT_EQ(npx_calls().size(), 2u);
}

TEST_F(SyncCommandTest, RefreshFailureHints) {
  link();
  sign_in(platform_);
  // These two replies are all the platform has been given, so the upload and the change-spec query
  // work while the context fetch fails.
  platform_.reply("POST", PROJECT + "/attestations", 200, {{"inserted", 0}});
  platform_.reply("GET", PROJECT + "/change-specs", 200, Json::array());
  CommandOutcome outcome = run({"sync"});
  EXPECT_EQ(outcome.code, 1);  // nothing was sent and nothing refreshed
  EXPECT_TRUE(has(outcome.console_err, WARN + "Could not refresh context \u2014 fetch_context failed (HTTPError)\n"));
  EXPECT_TRUE(has(outcome.console,
                  "  [dim]for the full error, re-run with debug logging enabled:[/dim]\n"
                  "  [dim]    macOS/Linux:          TRELBO_DEBUG=1 trelbo sync[/dim]\n"
                  "  [dim]    Windows PowerShell:   $env:TRELBO_DEBUG=1; trelbo sync[/dim]\n"
                  "  [dim]    Windows cmd.exe:      set TRELBO_DEBUG=1 && trelbo sync[/dim]\n\n"));
}

// A refresh the platform answered only in part says which fetches failed, and
// claims no refresh for them.
TEST_F(SyncCommandTest, FetchesThatFailedAreNamedOnTheRefreshLine) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string named;
  };
  // A 404 for a declarative document means there is none and counts as no failure. The later cases
  // use it so that the list names just the fetches answered with 500, or with a body that cannot
  // be taken.
  const std::vector<Case> cases = {
      {"every declarative document",
       [&] { platform_.reply("GET", PROJECT + "/declarative/*", 500, {{"error", "down"}}); },
       "trelbostate (HTTP 500), trelbomap (HTTP 500), trelborules (HTTP 500), trelbodiagram (HTTP 500)"},
      {"the guardrails and the memories",
       [&] {
         platform_.reply("GET", PROJECT + "/declarative/*", 404, {{"error", "none"}});
         platform_.reply("GET", PROJECT + "/guardrails", 500, {{"error", "down"}});
         platform_.reply("GET", PROJECT + "/memories", 500, {{"error", "down"}});
       },
       "guardrails, memories"},
      {"a guardrails answer too dense to hold",
       [&] {
         platform_.reply("GET", PROJECT + "/declarative/*", 404, {{"error", "none"}});
         std::string ones = "{\"rules\":[1";
         // The loop adds 2,999,999 times ",1" to the opening text: three million values in about 6
         // MB. The text is modest in size; the number of parsed values is what is tested.
         for (int i = 1; i < 3'000'000; ++i) ones += ",1";
         // The handler owns its copy of the body, because the local string is gone once arrange()
         // returns and the request comes later.
         platform_.on("GET", PROJECT + "/guardrails", [ones = ones + "]}"](const support::RecordedRequest&,
                                                                           httplib::Response& response) {
           response.set_content(ones, "application/json");
         });
       },
       "guardrails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies stay registered from case to case. Setting the defaults again takes back the
    // failures of the case before, and has to come before arrange().
    serve_empty_project(platform_);
    c.arrange();
    CommandOutcome outcome = run({"sync"});
    // Part of the context did arrive and the cached copies were kept, so the run succeeds with a
    // warning.
    EXPECT_EQ(outcome.code, 0);
    EXPECT_FALSE(has(outcome.console, "Context refreshed\n")) << outcome.console;
    EXPECT_TRUE(has(outcome.console_err, WARN + "Context refreshed in part \u2014 these fetches failed: " + c.named +
                                             "; their cached copies were kept. Run [bold]trelbo sync[/bold] again "
                                             "later.\n"))
        << outcome.console_err;
  }
}

TEST_F(SyncCommandTest, TheChangeSpecQueryAndTheContextFetchGoOutTogether) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  // The platform is not asked about change specs when no change folder exists locally, so without
  // this file the handler below would never run.
  write_file(root_ / ".trelbo" / "changes" / "add-export" / "deltas" / "api.md", "## ADDED\n");
  bool together = false;
  // The query is answered only once the context fetch has come in too: run one
  // after the other, the two could never meet.
  platform_.on("GET", PROJECT + "/change-specs", [&](const support::RecordedRequest&, httplib::Response& response) {
    // Holds this answer until the other request is seen. PATIENCE limits the wait, so a run that
    // sends them one after the other fails the test and does not hang it.
    together = platform_.wait_for_request("GET", PROJECT + "/context", support::PATIENCE);
    response.set_content("[]", "application/json");
  });
  CommandOutcome outcome = run({"sync"});
  EXPECT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_TRUE(together);
  EXPECT_TRUE(has(outcome.console, OK + "Context refreshed\n"));
  // The query was answered with an empty list, so nothing counts as archived and the local change
  // stays.
  EXPECT_TRUE(fs::is_directory(root_ / ".trelbo" / "changes" / "add-export"));
}

TEST_F(SyncCommandTest, ARefusedKeyIsNamedNotReadAsAFailedStage) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  // Registered after the defaults so that it replaces the good context answer; every other request
  // is still accepted.
  platform_.reply("GET", PROJECT + "/context", 401, {{"error", "Invalid API key"}});
  CommandOutcome outcome = run({"sync"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_TRUE(has(outcome.console_err, WARN + "Could not refresh context \u2014 trelbo refused the API key (HTTP "
                                              "401); check TRELBO_API_KEY\n"))
      << outcome.console_err;
  // A refused key is cured by a new key, so the hint to run again with debug logging has to be
  // absent.
  EXPECT_FALSE(has(outcome.console, "TRELBO_DEBUG=1"));
}

TEST_F(SyncCommandTest, AMatchedAttestationUploadsTheDeltasOfItsChanges) {
  link();
  sign_in(platform_);
  serve_empty_project(platform_);
  platform_.reply("POST", PROJECT + "/change-specs/add-export/deltas", 200, {{"status", "active"}});
  const fs::path change = root_ / ".trelbo" / "changes" / "add-export";
  // The one file with real content. The architecture file next to it is an untouched scaffold and
  // is left out, which gives "uploaded 1 delta".
  write_file(change / "deltas" / "api.md", "# Api\n\nExports as CSV.\n");
  write_file(change / "deltas" / "architecture.md", std::string(services::ARCHITECTURE_DELTA_TEMPLATE));
  // Windows line ends on purpose: the request is expected to carry "Why\n".
  write_file(change / "proposal.md", "Why\r\n");
  write_file(root_ / "export.txt", "csv\n");
  git(root_, {"add", "export.txt"});
  // The hash has to be taken between add and commit. Afterwards the staged diff is empty and would
  // no longer describe this change.
  const std::string hash = core::get_staged_diff_hash(root_).value();
  git(root_, {"commit", "-q", "-m", "export"});
  // The provenance block ties the attestation to the change spec, which is how the hook learns
  // that add-export has deltas to send.
  write_file(paths::commit_attestation(root_),
             "staged_diff_hash: " + hash + "\nsummary: export\nprovenance:\n  type: spec\n  ref: add-export\n");

  // The hook files the attestation and hands the run it starts what it filed.
  CommandOutcome filed = run({"sync", "--hook"});
  EXPECT_EQ(filed.code, 0) << filed.console_err;
  EXPECT_FALSE(fs::exists(paths::commit_attestation(root_)));
  EXPECT_EQ(log_lines().back()["commit"], head());
  // Passes by hand what the hook filed: the commit and the change spec. The pending file is gone
  // by now, so this run has to be told both.
  CommandOutcome outcome =
      run({"sync", "--hook", "--after-commit", "--attested-commit", head(), "--change-spec", "add-export"});
  EXPECT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_TRUE(has(outcome.console, OK + "Matched to commit [bold]" + head().substr(0, 12) + "[/bold]\n"));
  EXPECT_TRUE(has(outcome.console, "  [dim]change specs[/dim]\n" + OK +
                                       "add-export \u2014 uploaded 1 delta (pending PR merge)\n\n"));
  std::vector<Json> sent;
  // Other requests go out in the same run, so just those to the delta address are kept before they
  // are counted.
  for (const auto& request : platform_.requests())
    if (request.path == PROJECT + "/change-specs/add-export/deltas") sent.push_back(request.json());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(core::dumps_default(sent[0]),
            core::dumps_default(Json{{"domain", "api"}, {"delta", "# Api\n\nExports as CSV.\n"},
                                     {"branch_name", "main"}, {"proposal", "Why\n"}}));
}

// A person's run on a platform that takes connections and never answers waits for it
// once, says what failed as ever, and then that trelbo is not answering; the
// requests after the first are not sent to wait again.
TEST_F(SyncCommandTest, APlatformThatNeverAnswersIsWaitedForOnceAndNamed) {
  // Accepts connections but never replies, unlike the closed port used elsewhere, so each request
  // sent to it costs a full timeout.
  support::SilentPlatform silent;
  support::ScopedEnv key("TRELBO_API_KEY", "test-key");
  support::ScopedEnv url("TRELBO_API_URL", silent.url());
  support::ScopedEnv quick("TRELBO_HTTP_TIMEOUT", "1");
  // Expected as the very last text on the error stream of all three runs, after the message that
  // says which step failed.
  const std::string not_answering = WARN + "trelbo is not answering: " + silent.origin() +
                                    " gave no answer in time, so nothing more was asked of it. Try again once the "
                                    "network is back.\n";
  commit("f.txt", "1", "one");
  // Leaves one waiting record, so that the linked run further down starts with an upload that can
  // time out.
  run({"sync", "--record-commit", "unattested"});

  CommandOutcome unlinked = run({"sync"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_TRUE(has(unlinked.console_err, "could not resolve a project: could not reach trelbo (Timeout).\n"))
      << unlinked.console_err;
  EXPECT_TRUE(core::ends_with(unlinked.console_err, not_answering)) << unlinked.console_err;

  link();
  CommandOutcome linked = run({"sync"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_TRUE(has(linked.console_err, WARN + "Upload failed: No answer from trelbo in time")) << linked.console_err;
  // The upload is the request that waited. What follows is answered from that result with "not
  // asked again", so one run pays for one timeout.
  EXPECT_TRUE(has(linked.console_err, "not asked again: " + silent.origin())) << linked.console_err;
  EXPECT_TRUE(core::ends_with(linked.console_err, not_answering)) << linked.console_err;
  EXPECT_EQ(log_lines().at(0)["synced"], false);

  // A different command against the same silent platform: the closing message is not special to
  // sync.
  CommandOutcome listed = run({"project", "list"});
  EXPECT_EQ(listed.code, 1);
  EXPECT_TRUE(listed.console_err.starts_with(ERR + "Could not fetch projects: ")) << listed.console_err;
  EXPECT_TRUE(has(listed.console_err, "Check the network and that " + silent.url() + " is trelbo's address"))
      << listed.console_err;
  EXPECT_TRUE(core::ends_with(listed.console_err, not_answering)) << listed.console_err;
}

// With nothing waiting to go, a run that could neither resolve the project nor
// refresh anything from a silent platform reached nothing it was asked to: it fails.
TEST_F(SyncCommandTest, NothingPendingOnASilentPlatformIsStillAFailure) {
  support::SilentPlatform silent;
  support::ScopedEnv key("TRELBO_API_KEY", "test-key");
  support::ScopedEnv url("TRELBO_API_URL", silent.url());
  support::ScopedEnv quick("TRELBO_HTTP_TIMEOUT", "1");
  CommandOutcome unlinked = run({"sync"});
  // No commit was recorded, so the log has nothing to upload; the failure comes from the project
  // that could not be resolved, and in the linked run from the refresh.
  EXPECT_EQ(unlinked.code, 1) << unlinked.console_err;
  EXPECT_TRUE(has(unlinked.console_err, "could not resolve a project")) << unlinked.console_err;
  link();
  CommandOutcome linked = run({"sync"});
  EXPECT_EQ(linked.code, 1) << linked.console_err;
  EXPECT_TRUE(has(linked.console_err, "Could not refresh context")) << linked.console_err;
}

// --- Delta upload ----------------------------------------------------------------------------

class DeltaUploadTest : public SyncCommandTest {
 protected:
  // Answers each delta with what `answers` holds for its domain (a status code
  // other than 200 under "http").
  void SetUp() override {
    // The base fixture has to be set up first, since the handler below is registered on its
    // platform_.
    SyncCommandTest::SetUp();
    platform_.on("POST", PROJECT + "/change-specs/*/deltas",
                 [this](const support::RecordedRequest& request, httplib::Response& response) {
                   // The handler is called on the server's side while the test body fills
                   // answers_, so both take the same mutex.
                   std::lock_guard<std::mutex> guard(mutex_);
                   const Json answer = answers_.value(request.json().at("domain").get<std::string>(), Json::object());
                   // A case can choose the status by adding "http" to its answer: {"http", 500}
                   // gives a 500, and without it the status is 200. The whole answer is also sent
                   // as the body.
                   response.status = answer.value("http", 200);
                   response.set_content(core::dumps_default(answer), "application/json");
                 });
  }
  // Calls the upload directly, without the command line, for project 42 and the given change
  // slugs.
  Printed upload(const std::vector<std::string>& slugs) {
    return printed([&] { commands::upload_pending_deltas("key", platform_.url(), root_, 42, slugs); });
  }
  void delta(const std::string& slug, const std::string& name, const std::string& text) {
    write_file(root_ / ".trelbo" / "changes" / slug / "deltas" / name, text);
  }
  // Lists the domains in the order of the requests. at() throws when a request has no domain, so
  // it fits tests whose only requests are delta uploads.
  std::vector<std::string> sent_domains() const {
    std::vector<std::string> domains;
    for (const auto& request : platform_.requests()) domains.push_back(request.json().at("domain"));
    return domains;
  }

  std::mutex mutex_;
  Json answers_ = Json::object();
};

TEST_F(DeltaUploadTest, AnswersAreTalliedPerChange) {
  struct Case {
    std::string name;
    Json answers;
    std::string out;
    std::string err;
  };
  // One answer can carry several signs, and they are ranked: archived before skipped before
  // active. In the mixed case merged and active both count as uploaded and the number 1 counts as
  // a true skipped, which makes "2 uploaded, 1 tracked".
  const std::vector<Case> cases = {
      {"active", {{"api", {{"status", "active"}}}}, OK + "c \u2014 uploaded 1 delta (pending PR merge)\n", ""},
      {"skipped wins over active", {{"api", {{"status", "active"}, {"skipped", true}}}}, OK + "c \u2014 1 delta tracked\n", ""},
      {"archived wins over skipped", {{"api", {{"status", "archived"}, {"skipped", true}}}},
       OK + "c \u2014 already merged (1 delta)\n", ""},
      {"mixed",
       {{"api", {{"merged", true}}}, {"db", {{"skipped", 1}}}, {"ui", {{"status", "active"}}}},
       OK + "c \u2014 2 uploaded, 1 tracked\n", ""},
      {"unknown answer", {{"api", Json::object()}}, "", WARN + "  c/api: unexpected response {}\n"},
      {"failed call", {{"api", {{"http", 500}, {"error", "boom"}}}}, "", WARN + "  c/api: upload failed \u2014 "},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / ".trelbo" / "changes");
    // The keys of the answer table double as file names, so {"api", "db", "ui"} creates three
    // deltas. The text is not a scaffold, or the files would be left out.
    for (const auto& [domain, answer] : c.answers.items()) delta("c", domain + ".md", "edited " + domain + "\n");
    {
      std::lock_guard<std::mutex> guard(mutex_);
      answers_ = c.answers;
    }
    Printed result = upload({"c"});
    // The heading and the closing blank line are printed even when no change has a result line of
    // its own.
    EXPECT_EQ(result.out, "  [dim]change specs[/dim]\n" + c.out + "\n") << c.name;
    EXPECT_TRUE(core::starts_with(result.err, c.err)) << c.name << "\n" << result.err;
    // Every text starts with an empty string, so the prefix check above proves nothing for cases
    // that expect no warning.
    if (c.err.empty()) EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST_F(DeltaUploadTest, FoldersThatCannotBeSentAreNamed) {
  const fs::path changes = root_ / ".trelbo" / "changes";
  EXPECT_EQ(upload({"x"}).out, "");  // no changes folder: nothing at all
  // The older folder name is still read: its delta is uploaded, along with the advice to rename
  // the folder.
  write_file(changes / "legacy" / "specs" / "api.md", "legacy edit\n");
  fs::create_directories(changes / "empty");
  // A file where the deltas folder should be; it gets a message other than the one for a change
  // without any deltas.
  write_file(changes / "plain" / "deltas", "not a folder");
  answers_ = {{"api", {{"status", "active"}}}};
  // The warnings come in the order of this list. The last name contains a path and is refused as a
  // slug before any folder is looked up.
  Printed result = upload({"gone", "legacy", "empty", "plain", "../escape"});
  EXPECT_EQ(result.out, "  [dim]change specs[/dim]\n" + OK + "legacy \u2014 uploaded 1 delta (pending PR merge)\n\n");
  EXPECT_EQ(result.err,
            WARN + "Referenced change spec 'gone' not found in .trelbo/changes/ \u2014 skipping\n" + WARN +
                "Change spec 'legacy' uses legacy 'specs/' folder \u2014 rename it to 'deltas/' (trelbo sync "
                "auto-migrates when no 'deltas/' folder already exists)\n" +
                WARN + "Change spec 'empty' has no delta specs \u2014 skipping\n" + WARN +
                "Change spec 'plain' has no delta specs in .trelbo/changes/plain/deltas \u2014 skipping\n" + WARN +
                "Referenced change spec '../escape' is not a change slug \u2014 skipping\n");
  EXPECT_EQ(sent_domains(), std::vector<std::string>{"api"});
}

TEST_F(DeltaUploadTest, ScaffoldsAndFilesFromOutsideAreNotSent) {
  answers_ = {{"notes", {{"status", "active"}}}, {"general", {{"status", "active"}}}};
  // Untouched scaffolds, whatever their line ends and surrounding blank lines.
  delta("c", "architecture.md",
        "\r\n" + core::replace_all(services::ARCHITECTURE_DELTA_TEMPLATE, "\n", "\r\n") + "\r\n\r\n");
  delta("c", "rules.md", services::capability_delta_for("rules"));  // an older scaffold under a technical name
  delta("c", "delta.md", std::string(services::DELTA_SPEC_TEMPLATE) + "  \n");
  delta("c", "billing.md", services::capability_delta_for("billing"));
  delta("c", "notes.md", "real notes\n");
  // A committed link may point anywhere: neither it nor a linked companion is read.
  write_file(base_ / "outside" / "secret.md", "secret\n");
  // A link among the deltas gives a failed upload under its own name, while the linked design.md
  // is left out and its change is still sent.
  fs::create_symlink(base_ / "outside" / "secret.md", root_ / ".trelbo" / "changes" / "c" / "deltas" / "leak.md");
  fs::create_symlink(base_ / "outside" / "secret.md", root_ / ".trelbo" / "changes" / "c" / "design.md");
  Printed result = upload({"c"});
  EXPECT_EQ(sent_domains(), std::vector<std::string>{"notes"});
  for (const auto& request : platform_.requests()) {
    // Looks through the raw body, so the outside text would be found in whichever field it was
    // carried.
    EXPECT_FALSE(has(request.body, "secret"));
    EXPECT_FALSE(request.json().contains("design"));
  }
  EXPECT_TRUE(has(result.out, OK + "c \u2014 uploaded 1 delta (pending PR merge)\n"));
  EXPECT_TRUE(has(result.err, "c/design.md: not sent"));
  EXPECT_TRUE(has(result.err, "  c/leak: upload failed \u2014 not sent: leak.md is not a readable UTF-8 file inside "
                              "the repository\n"));

  // Only stubs: no call and no line for the change.
  fs::remove_all(root_ / ".trelbo" / "changes" / "c");
  // The untouched template again, this time as the only file, so there is nothing to send for the
  // change.
  delta("c", "delta.md", std::string(services::DELTA_SPEC_TEMPLATE));
  platform_.clear_requests();
  EXPECT_EQ(upload({"c"}).out, "  [dim]change specs[/dim]\n\n");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST(SyncStubTest, OnlyUntouchedScaffoldsAreStubs) {
  using commands::is_stub_delta;
  const std::string architecture(services::ARCHITECTURE_DELTA_TEMPLATE);
  struct Case {
    std::string stem, text;
    bool stub;
  };
  // Line ends and blank space around the text do not matter, but one added line makes it real
  // work. The scaffold also has to belong to the file name: the architecture template under
  // data_model is no stub, nor is the payments text under billing, nor an empty file.
  const std::vector<Case> cases = {
      {"architecture", architecture, true},
      {"architecture", "\n\n" + architecture + "\n \t", true},
      {"architecture", core::replace_all(architecture, "\n", "\r\n"), true},
      {"architecture", core::replace_all(architecture, "## ADDED", "## ADDED\n- Cache"), false},
      {"architecture", services::capability_delta_for("architecture"), true},
      {"data_model", architecture, false},
      {"delta", std::string(services::DELTA_SPEC_TEMPLATE), true},
      {"delta", services::capability_delta_for("delta"), true},
      {"general", std::string(services::DELTA_SPEC_TEMPLATE), false},
      {"general", services::capability_delta_for("general"), true},
      {"billing", services::capability_delta_for("billing"), true},
      {"billing", services::capability_delta_for("payments"), false},
      {"billing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stub_delta(c.stem, c.text), c.stub) << c.stem << ": " << c.text;
}

// --- Archived change specs ---------------------------------------------------------------------

class ArchiveTest : public SyncCommandTest {
 protected:
  fs::path changes() const { return root_ / ".trelbo" / "changes"; }
  void change(const std::string& slug, const std::string& text = "work\n") {
    write_file(changes() / slug / "deltas" / "api.md", text);
  }
  // Registers the rows as the platform's answer and then runs the cleanup, so a reply set by a
  // test beforehand would be overwritten.
  Printed cleanup(const Json& rows) {
    platform_.reply("GET", PROJECT + "/change-specs", 200, rows);
    return printed([&] { commands::cleanup_archived_locals("key", platform_.url(), root_, 42); });
  }
  // Takes Json for both values so that a test can also build rows with a number or null in place
  // of the slug.
  static Json row(const Json& slug, const Json& status) { return {{"feature_slug", slug}, {"status", status}}; }
  // Resolved to the real path because that is the form the message prints. canonical() throws when
  // the changes folder does not exist, so the folder has to be there before this is called.
  fs::path archived(const std::string& slug) const { return fs::canonical(changes()) / ".archived" / slug; }
};

TEST_F(ArchiveTest, OnlyTerminallyArchivedChangesMove) {
  EXPECT_EQ(cleanup(Json::array()).out, "");
  // Neither a folder with a leading dot nor a loose file is a change, so the cleanup has no reason
  // to ask the platform.
  fs::create_directories(changes() / ".drafts");
  write_file(changes() / "notes.txt", "x");
  EXPECT_EQ(cleanup(Json::array({row("notes.txt", "archived")})).out, "");
  EXPECT_EQ(platform_.request_count(), 0u);  // nothing local: no query

  for (const char* slug : {"done", "reopened", "capital", "unknown", "numbered"}) change(slug);
  // One active row is enough to keep a change, even between two archived ones. "Archived" with a
  // capital is another status, "merged" has no local folder, and rows with a number, null or an
  // array in place of the expected shape are passed over.
  Printed result = cleanup(Json::array({row("done", "archived"), row("reopened", "archived"),
                                        row("reopened", "active"), row("reopened", "archived"),
                                        row("capital", "Archived"), row("merged", "archived"), row(7, "archived"),
                                        row(nullptr, "archived"), Json::array({"numbered"})}));
  // The query asks for all states, which is how an active row beside an archived one can be seen.
  EXPECT_EQ(platform_.last_request().query_value("status"), "all");
  EXPECT_EQ(result.out, OK + "done \u2014 merged upstream, moved local copy to " + archived("done").string() + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::exists(archived("done") / "deltas" / "api.md"));
  for (const char* slug : {"reopened", "capital", "unknown", "numbered"}) EXPECT_TRUE(fs::is_directory(changes() / slug));
}

TEST_F(ArchiveTest, AnEarlierArchivedCopyIsReplacedOnlyOnceTheNewOneIsIn) {
  write_file(changes() / ".archived" / "done" / "old.md", "old\n");
  change("done", "new\n");
  cleanup(Json::array({row("done", "archived")}));
  EXPECT_EQ(read_file(archived("done") / "deltas" / "api.md"), "new\n");
  EXPECT_FALSE(fs::exists(archived("done") / "old.md"));
  // Exactly one entry: neither a set-aside earlier copy nor a temporary folder is left next to the
  // new one.
  EXPECT_EQ(std::distance(fs::directory_iterator(changes() / ".archived"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(changes() / "done"));
}

TEST_F(ArchiveTest, AMoveThatFailsKeepsTheEarlierArchivedCopy) {
  write_file(changes() / ".archived" / "done" / "old.md", "old\n");
  change("done", "new\n");
  // An immutable folder cannot be moved, not even by root.
  struct Immutable {
    // Declared before `set`, whose initialiser runs chattr on this path; members are initialised
    // in the order of declaration.
    fs::path path;
    bool set = core::run({"chattr", "+i", path.string()}).ok();
    // Lifts the flag on every way out of the test, a skip or a failed check included, since
    // otherwise the folder could not be deleted afterwards.
    ~Immutable() {
      if (set) core::run({"chattr", "-i", path.string()});
    }
  } pinned{changes() / "done"};
  if (!pinned.set) GTEST_SKIP() << "no chattr +i on this file system";
  Printed result = cleanup(Json::array({row("done", "archived")}));
  EXPECT_TRUE(core::starts_with(result.err, WARN + "Could not archive 'done' locally: ")) << result.err;
  EXPECT_EQ(result.out, "");
  // Old copy in place, one entry in the archive and the local work untouched: a failed move must
  // leave all three as they were.
  EXPECT_EQ(read_file(archived("done") / "old.md"), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(changes() / ".archived"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(changes() / "done" / "deltas" / "api.md"), "new\n");
}

TEST_F(ArchiveTest, LinksAndBadNamesAreRefusedAndNothingOutsideIsTouched) {
  const fs::path outside = base_ / "outside";
  write_file(outside / "done" / "keep.md", "keep\n");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string slug;
    std::string warning;
  };
  // Each arrangement spoils a different point on the way: the target folder, the archive folder
  // itself, its creation, and the slug. The third message goes on with the system's reason, so the
  // texts are compared as prefixes.
  const std::vector<Case> cases = {
      {"linked destination", [&] { fs::create_directories(changes() / ".archived");
                                   fs::create_directory_symlink(outside / "done", changes() / ".archived" / "done"); },
       "done", "Refusing to archive 'done': destination escapes .archived/\n"},
      {"linked archive folder", [&] { fs::create_directory_symlink(outside, changes() / ".archived"); },
       "done", "Refusing to archive 'done': .archived/ is a link or lies outside the repository\n"},
      {"archive folder is a file", [&] { write_file(changes() / ".archived", "x"); },
       "done", "Could not create .archived/ directory: "},
      {"not a slug", [] {}, "Done", "Refusing to archive invalid slug: 'Done'\n"},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link itself and does not follow it, so clearing up after a linked case
    // leaves the outside folder alone.
    fs::remove_all(changes());
    // Creates the changes folder too, which arrange() needs in order to put an .archived entry
    // into it.
    change(c.slug);
    c.arrange();
    Printed result = cleanup(Json::array({row(c.slug, "archived")}));
    EXPECT_TRUE(core::starts_with(result.err, WARN + c.warning)) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(fs::is_directory(changes() / c.slug)) << c.name;
    EXPECT_EQ(read_file(outside / "done" / "keep.md"), "keep\n") << c.name;
  }

  // A linked change-spec folder is not worked through at all.
  fs::remove_all(root_ / ".trelbo");
  change("elsewhere");
  // Moves the real folder out of the repository and leaves a link in its place, so the path still
  // resolves but leads outside.
  fs::rename(changes(), outside / "changes");
  fs::create_directory_symlink(outside / "changes", changes());
  Printed result = cleanup(Json::array({row("elsewhere", "archived")}));
  EXPECT_TRUE(has(result.err, "is a symbolic link")) << result.err;
  EXPECT_TRUE(fs::is_directory(outside / "changes" / "elsewhere"));
}

TEST_F(ArchiveTest, AFailedQueryMovesNothing) {
  change("done");
  platform_.reply("GET", PROJECT + "/change-specs", 503, {{"error", "maintenance"}});
  // The function is called directly here because cleanup() would replace the 503 with a good
  // answer.
  Printed result = printed([&] { commands::cleanup_archived_locals("key", platform_.url(), root_, 42); });
  EXPECT_TRUE(core::starts_with(result.err, WARN + "Could not query change specs: ")) << result.err;
  EXPECT_TRUE(fs::is_directory(changes() / "done"));
}

// --- Seeding ---------------------------------------------------------------------------------

// A folder whose only instruction file holds trelbo's block (a setup outside a
// repository, a .trelbo/ that git clean took) has its file refreshed, not reported
// missing; a folder with none says so.
TEST_F(CommandTest, SyncRefreshesAFileThatHoldsOnlyTrelbosBlock) {
  const fs::path folder = base_ / "seeded";
  write_file(folder / "CLAUDE.md", "<!-- trelbo-start -->\nold\n<!-- trelbo-end -->\n");
  // The target is given with --dir, so the current folder is moved elsewhere to show that it plays
  // no part.
  fs::current_path(base_);
  CommandOutcome outcome = run({"sync", "--dir", folder.string()});
  EXPECT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_FALSE(has(outcome.console_err, "No agent instruction files found")) << outcome.console_err;
  EXPECT_TRUE(has(outcome.console, OK + "Seeded claude-code\n")) << outcome.console;
  // The old text between the markers has to be gone, which tells a refresh from a file that was
  // merely left alone.
  EXPECT_FALSE(has(read_file(folder / "CLAUDE.md"), "\nold\n"));

  const fs::path empty = base_ / "empty";
  fs::create_directories(empty);
  EXPECT_TRUE(has(run({"sync", "--dir", empty.string()}).console_err, "No agent instruction files found"));
}

// The saved list is the choice made: the folder's files stand in only without one.
TEST_F(CommandTest, SyncSeedsTheRequestedAndRegisteredAgentsOrElseTheDetectedOnes) {
  const fs::path folder = base_ / "workspace";
  write_file(folder / "AGENTS.md", "# Notes\n");
  // One known agent and one name that no agent has. Unlike an unknown name on the command line,
  // the saved one is dropped without a word: the successful run below expects an empty error
  // stream.
  write_local_config(folder, "agents:\n- claude-code\n- ghost\n");
  fs::current_path(base_);
  // A name no agent has is refused with the list, before anything is seeded.
  CommandOutcome unknown = run({"sync", "--dir", folder.string(), "--agent", "codex-cli", "--agent", "nobody,else"});
  // The valid codex-cli before it does not help: one unknown name refuses the whole run.
  // 'nobody,else' is reported as a single name, so a comma does not separate agents.
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(has(unknown.err, "Invalid value for '--agent': Unknown agent 'nobody,else'. Valid: aider, claude-code, "
                               "codex, copilot, cursor, devin, gemini-cli, opencode, windsurf\n"))
      << unknown.err;
  EXPECT_FALSE(fs::exists(folder / "CLAUDE.md"));
  // The requested agent is added to the saved one, and codex-cli is reported as codex, which gives
  // "Seeded claude-code, codex".
  CommandOutcome outcome = run({"sync", "--dir", folder.string(), "--agent", "codex-cli"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.console_err, "");
  EXPECT_TRUE(has(outcome.console, OK + "Seeded claude-code, codex\n"
                                        "  [dim]0 rules \u00b7 0 memories \u00b7 0 skills available to your agents "
                                        "here[/dim]\n"))
      << outcome.console;
  EXPECT_TRUE(has(read_file(folder / "CLAUDE.md"), "<!-- trelbo-start -->"));

  // CLAUDE.md now holds only trelbo's block: no sign of Claude Code.
  fs::remove_all(folder / ".trelbo");
  // With the saved list gone the files decide. AGENTS.md has text of its own and stands for these
  // four agents.
  outcome = run({"sync", "--dir", folder.string()});
  EXPECT_TRUE(has(outcome.console, OK + "Seeded codex, devin, opencode, windsurf\n")) << outcome.console;

  // aider alone was chosen: it takes no instruction file, and the folder's files are
  // no choice of their own.
  const fs::path aider_only = base_ / "aider-only";
  write_file(aider_only / "AGENTS.md", "# Notes\n");
  write_local_config(aider_only, "agents:\n- aider\n");
  outcome = run({"sync", "--dir", aider_only.string()});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_FALSE(has(outcome.console, "Seeded")) << outcome.console;
  EXPECT_EQ(read_file(aider_only / "AGENTS.md"), "# Notes\n");

  // An empty --dir is no --dir: the current folder is seeded.
  fs::current_path(folder);
  outcome = run({"sync", "--dir", ""});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_TRUE(has(outcome.console, OK + "Seeded codex, devin, opencode, windsurf\n")) << outcome.console;
}

// An agent asked for by name that cannot be seeded says why, once, and the run says
// it did not finish; the others are still seeded.
TEST_F(CommandTest, SyncNamesEachAgentItCouldNotSeed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string reason;
  };
  // The byte 0xE9 opens a three-byte sequence in UTF-8, so the line end right after it makes the
  // file invalid. The second case is a link whose target lies outside the workspace.
  const std::vector<Case> cases = {
      {"an instruction file that is not UTF-8",
       [](const fs::path& folder) { write_file(folder / "CLAUDE.md", "caf\xe9\n"); }, "CLAUDE.md is not valid UTF-8"},
      {"an instruction file that links out",
       [this](const fs::path& folder) {
         write_file(base_ / "outside.md", "mine\n");
         fs::create_symlink(base_ / "outside.md", folder / "CLAUDE.md");
       },
       "leads outside"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a file or link left by one cannot influence the next.
    const fs::path folder = base_ / ("workspace-" + std::to_string(n++));
    fs::create_directories(folder);
    c.arrange(folder);
    CommandOutcome alone = run({"sync", "--dir", folder.string(), "--agent", "claude-code"});
    // The agent was asked for by name, so failing to seed it fails the run. The general "Nothing
    // seeded" must not be added to the reason already given.
    EXPECT_EQ(alone.code, 1);
    EXPECT_TRUE(has(alone.console_err, WARN + "claude-code not seeded: ")) << alone.console_err;
    EXPECT_TRUE(has(alone.console_err, c.reason)) << alone.console_err;
    EXPECT_FALSE(has(alone.console_err, "Nothing seeded")) << alone.console_err;

    // The same folder with a second agent: that one is seeded, and the run still ends with 1
    // because of the first.
    CommandOutcome beside = run({"sync", "--dir", folder.string(), "--agent", "claude-code", "--agent", "gemini-cli"});
    EXPECT_EQ(beside.code, 1);
    EXPECT_TRUE(has(beside.console, OK + "Seeded gemini-cli\n")) << beside.console;
    EXPECT_TRUE(has(beside.console_err, WARN + "claude-code not seeded: ")) << beside.console_err;
  }
  // The link was not written through.
  EXPECT_EQ(read_file(base_ / "outside.md"), "mine\n");
}

TEST_F(CommandTest, SyncNeverSeedsTheUserConfigurationDirectory) {
  const fs::path inside = home_ / ".trelbo" / "user";
  write_file(inside / "CLAUDE.md", "mine\n");
  fs::create_directory_symlink(inside, base_ / "alias");
  // The data directory itself, a folder below it and a link that leads into it from elsewhere. All
  // three give the same warning, which names the data directory and not the path that was passed.
  for (const fs::path& target : {home_ / ".trelbo", inside, base_ / "alias"}) {
    CommandOutcome outcome = run({"sync", "--dir", target.string()});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.console_err,
              WARN + "Refusing to seed inside the trelbo data directory (" + (home_ / ".trelbo").string() + ")\n");
    EXPECT_EQ(read_file(inside / "CLAUDE.md"), "mine\n");
  }
  // Its parent, the home directory, is a workspace like any other.
  EXPECT_TRUE(has(run({"sync", "--dir", home_.string()}).console_err, "No agent instruction files found in"));
}

// --- Session start and the catch-up walk (the real program) ------------------------------------

class SyncProgramTest : public SyncCommandTest {
 protected:
  core::RunResult program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TRELBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    core::RunOptions options;
    // Started from a subfolder, so the program has to find the repository root by itself. The
    // folder is created first because a process cannot start in one that is missing.
    options.cwd = root_ / "src";
    fs::create_directories(options.cwd);
    options.env["NO_COLOR"] = "1";
    return core::run(argv, options);
  }
};

// The post-commit hook writes the commit's line and leaves the platform to a run of
// its own: whether the platform answers or not, the hook says nothing and the line
// is there when it returns; the detached run then uploads it.
TEST_F(SyncProgramTest, ThePostCommitRecordsFirstAndUploadsDetached) {
  link();
  support::SilentPlatform silent;
  support::ScopedEnv key("TRELBO_API_KEY", "test-key");
  // Shortens what a run spends waiting on the silent platform; it stays in force for the second
  // half as well.
  support::ScopedEnv quick("TRELBO_HTTP_TIMEOUT", "1");
  {
    // The block limits this address to the first half. The hook runs against a platform that never
    // answers and must still return 0 with nothing printed.
    support::ScopedEnv url("TRELBO_API_URL", silent.url());
    const std::string sha = commit("f.txt", "1", "one");
    const core::RunResult hook = program({"sync", "--hook"});
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_EQ(hook.err, "");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0]["commit"], sha);
    // The line exists as soon as the hook has returned, marked as unsent: recording does not
    // depend on the upload.
    EXPECT_EQ(log_lines()[0]["synced"], false);
  }
  serve_empty_project(platform_);
  platform_.reply("POST", PROJECT + "/attestations", 200, {{"uploaded", 1}});
  support::ScopedEnv url("TRELBO_API_URL", platform_.url());
  const std::string sha = commit("f.txt", "2", "two");
  const core::RunResult hook = program({"sync", "--hook"});
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.err, "");
  EXPECT_EQ(log_lines().back()["commit"], sha);
  // The upload happens after the hook has ended, in a process the test holds no handle to, so
  // waiting for the request is the way to see it. The two minutes are an upper limit, not a delay.
  ASSERT_TRUE(platform_.wait_for_request("POST", PROJECT + "/attestations", std::chrono::minutes(2)));
  // Every upload request is searched for the hash, since the test does not rely on which of them
  // carries it.
  bool sent = false;
  for (const auto& request : platform_.requests())
    if (request.method == "POST" && request.path == PROJECT + "/attestations") sent |= has(request.body, sha);
  EXPECT_TRUE(sent);
}

TEST_F(SyncProgramTest, SessionStartAnswersOneAsciiPayloadLine) {
  link();
  // A state document the summary cannot count does not break the session start.
  write_file(paths::platform_dir(root_) / "trelbostate.yaml", "- not\n- a mapping\n");
  core::RunResult result = program({"sync", "--session-start"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Stops the test on empty output. Without this, size() - 1 would wrap round to npos in the next
  // check and equal the result of the failed search.
  ASSERT_TRUE(core::ends_with(result.out, "}}\n")) << result.out;
  // The first line break is the last character, so the payload is one line; breaks within the
  // context are written as \n escapes.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
  EXPECT_TRUE(core::starts_with(result.out, "{\"hookSpecificOutput\": {\"hookEventName\": \"SessionStart\", "
                                            "\"additionalContext\": \"trelbo session context loaded\\n"))
      << result.out;
  EXPECT_TRUE(has(result.out, "  project: 42\\n"));
  // Read as unsigned because plain char can be signed: a byte such as 0xE2 would then be negative
  // and pass the comparison.
  for (unsigned char c : result.out) EXPECT_LT(c, 0x80);
  EXPECT_FALSE(has(result.out, "permissionDecision"));
}

TEST_F(SyncProgramTest, ASummaryThatCannotBeBuiltStillAnswersTheAgent) {
  // A platform folder reached through a link is refused as a whole.
  fs::create_directories(base_ / "elsewhere");
  fs::create_directories(root_ / ".trelbo");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / ".trelbo" / ".platform");
  core::RunResult result = program({"sync", "--session-start"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"hookSpecificOutput\": {\"hookEventName\": \"SessionStart\", \"additionalContext\": \"trelbo session "
            "context loaded\\n  cache: incomplete \\u2014 run 'trelbo sync' to refresh\"}}\n");
  // Nothing was created through the link, neither by the session start nor, as the last check
  // shows, by the commit hook's road.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  // The commit hook's road ends as quietly.
  commit("f.txt", "a", "a");
  core::RunResult record = program({"sync", "--record-commit", "unattested"});
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_EQ(record.out, "");
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(SyncProgramTest, SessionStartTakesPrecedenceOverTheOtherRoads) {
  // Gives --record-commit a HEAD it could record; in a repository without commits the missing log
  // would prove nothing.
  commit("f.txt", "a", "a");
  core::RunResult result = program({"sync", "--session-start", "--catch-up", "--record-commit", "unattested",
                                    "--hook", "--team-id", "3", "--dir", ".", "--agent", "claude-code"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(core::starts_with(result.out, "{\"hookSpecificOutput\": ")) << result.out;
  EXPECT_FALSE(fs::exists(paths::log_jsonl(root_)));  // HEAD was not recorded
  EXPECT_FALSE(fs::exists(root_ / "CLAUDE.md"));      // nor the folder seeded
}

TEST_F(SyncProgramTest, ACatchUpWalkNeverWaitsForOneThatRuns) {
  // A date long before both commits, so that the walk finds both of them made after the
  // installation.
  link("installed_at: '2000-01-01T00:00:00Z'\n");
  const std::string a = commit("f.txt", "a", "a");
  const std::string b = commit("f.txt", "b", "b");
  {
    // Stands in for a walk in progress by holding the lock on the log. It is released at the end
    // of the block, before the next run.
    services::testing::LockHolder walk(paths::log_jsonl(root_));
    ASSERT_TRUE(walk.held());
    core::RunResult second = program({"sync", "--catch-up"});
    EXPECT_EQ(second.exit_code, 0);
    // The second walk gives up quietly and with status 0. It records nothing, so both commits are
    // left for a later walk.
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_TRUE(log_lines().empty());
  }
  EXPECT_EQ(program({"sync", "--catch-up"}).exit_code, 0);
  std::vector<std::string> recorded;
  for (const Json& line : log_lines()) recorded.push_back(line["commit"]);
  // The walk records the newest commit first, so b comes before a. The extra parentheses keep the
  // macro from splitting the list at its comma.
  EXPECT_EQ(recorded, (std::vector<std::string>{b, a}));
}

}  // namespace
}  // namespace trelbo::testing
