// The session-start catch-up walk, and many capture processes and walks at once
// against one repository.
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "config/local_config.hpp"
#include "core/clock.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "services/commit_matching.hpp"
#include "services/log_tally.hpp"
#include "services/sync_core_fixture.hpp"
#include "support/process_wait.hpp"

namespace trelbo::services::testing {
namespace {

using Adapter = std::shared_ptr<FakeAdapter>;

// Shares two fake adapters among the tests and adds two helpers: one makes commits with a chosen
// committer time, the other turns a walk's results into a list of commit ids. Repository, log and
// archive helpers come from CaptureTest, whose SetUp has to run before the adapters are put in
// place.
class CatchUpTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    claude_ = std::make_shared<FakeAdapter>("claude-code", "anthropic");
    codex_ = std::make_shared<FakeAdapter>("codex-cli", "openai");
    use_adapters({claude_, codex_});
  }
  // A commit whose committer time is `seconds` since the epoch.
  std::string commit_at(long long seconds, const std::string& message) {
    // The leading @ makes Git read the number as raw epoch seconds. Only the committer date is set
    // here, because that is the time the tests compare with the floor. The variable belongs to the
    // whole process, so it is removed straight after the commit; left in place, it would date
    // later commits too.
    core::setenv_value("GIT_COMMITTER_DATE", "@" + std::to_string(seconds) + " +0000");
    std::string sha = commit("f.txt", message + "\n", message);
    core::unsetenv_value("GIT_COMMITTER_DATE");
    return sha;
  }
  // Keeps the order in which the walk returned its results, so callers can check newest first. A
  // result that was not written fails the test with its reason but still enters the list, so the
  // later comparison shows the full picture.
  std::vector<std::string> captured(const std::vector<BackfillResult>& results) {
    std::vector<std::string> out;
    for (const BackfillResult& result : results) {
      EXPECT_TRUE(result.written) << result.commit << ": " << result.reason;
      out.push_back(result.commit);
    }
    return out;
  }
  Adapter claude_;
  Adapter codex_;
};

TEST_F(CatchUpTest, NothingHappensWithoutALocalConfiguration) {
  init_repo();
  commit("a.txt", "a\n", "a");
  // Without a configuration the walk must leave no trace: it returns nothing, does not create the
  // .trelbo directory and asks no adapter.
  EXPECT_TRUE(catch_up_commits(root_).empty());
  EXPECT_FALSE(fs::exists(root_ / ".trelbo"));
  EXPECT_EQ(claude_->scan_calls, 0);
}

TEST_F(CatchUpTest, NeverWalksWithoutTheLock) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  commit("a.txt", "a\n", "a");
  fs::create_directories(log_path().parent_path());
  LockHolder holder(log_path());
  ASSERT_TRUE(holder.held());
  // With the lock held elsewhere the walk gives up with an empty result instead of going on
  // unlocked. The checks below show that it stops before asking an adapter and before creating the
  // log.
  EXPECT_TRUE(catch_up_commits(root_, 50, 0.2).empty());
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(claude_->scan_calls, 0);
}

TEST_F(CatchUpTest, RecordsTheBacklogNewestFirstDownToTheFirstRecordedCommit) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::string c = commit("f.txt", "c\n", "c");
  std::string b = commit("f.txt", "b\n", "b");
  std::string a = commit("f.txt", "a\n", "a");
  ASSERT_TRUE(capture_commit(root_, c).written);
  // Something recorded already: no floor, and the walk stops at c.
  EXPECT_EQ(captured(catch_up_commits(root_)), (std::vector<std::string>{a, b}));
  // Both pending commits went to the adapter in a single scan, in walk order. Scanning once per
  // commit would make this count 2.
  EXPECT_EQ(claude_->scan_calls, 1);
  EXPECT_EQ(claude_->last_scan_shas, (std::vector<std::string>{a, b}));
  // No adapter mentions either commit, so the agent is "unknown" while the developer still comes
  // from the commit's own author.
  for (const std::string& sha : {a, b}) {
    Json record = archived(sha);
    EXPECT_EQ(record["source"], "catch_up");
    EXPECT_EQ(record["agent"], "unknown");
    EXPECT_EQ(record["developer"]["git_author_name"], "Test Author");
    EXPECT_EQ(lines_for(sha).size(), 1u);
  }
  // Nothing new: one listing, no adapter asked.
  EXPECT_TRUE(catch_up_commits(root_).empty());
  EXPECT_EQ(claude_->scan_calls, 1);
}

// The walk stops at a commit recorded long ago whose archive is gone: its line at the
// start of a grown log still says it was recorded.
TEST_F(CatchUpTest, AGrownLogStopsTheWalkAtACommitRecordedLongAgo) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  const std::string c = commit("f.txt", "c\n", "c");
  ASSERT_TRUE(capture_commit(root_, c).written);
  // Pads the log to twice the sum of both size limits, so that the line for c lies far from the
  // end and a look at the recent lines alone would not find it.
  grow_log(2 * (LOG_INDEX_FROM_BYTES + LOG_UNINDEXED_MAX_BYTES));
  // With the archive gone, the log line is the only remaining evidence that c was recorded.
  fs::remove(archive(c));
  const std::string b = commit("f.txt", "b\n", "b");
  const std::string a = commit("f.txt", "a\n", "a");
  EXPECT_EQ(captured(catch_up_commits(root_)), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(catch_up_commits(root_).empty());
  EXPECT_EQ(lines_for(c).size(), 1u);
}

TEST_F(CatchUpTest, ABacklogBeyondTheLimitKeepsItsOldestCommitsUnwalked) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::vector<std::string> shas;
  for (int i = 0; i < 5; ++i) shas.push_back(commit("f.txt", std::to_string(i), "c" + std::to_string(i)));
  // A limit of 0 walks nothing, rather than meaning "no limit".
  EXPECT_TRUE(catch_up_commits(root_, 0).empty());
  // With five commits c0 to c4 and a limit of 3, the walk takes c4, c3 and c2.
  EXPECT_EQ(captured(catch_up_commits(root_, 3)), (std::vector<std::string>{shas[4], shas[3], shas[2]}));
  // The second walk meets the recorded c4 at once and stops there. It never gets down to c1 and
  // c0, although the limit would leave room for them.
  EXPECT_TRUE(catch_up_commits(root_, 3).empty());
  EXPECT_FALSE(already_recorded(root_, shas[1]));
}

TEST_F(CatchUpTest, APendingAttestationIsNeverConsumed) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::string a = commit("f.txt", "a\n", "a");
  // The pending attestation belongs to a commit that does not exist yet. If the walk used it for
  // the older commit a, the coming commit would lose its summary.
  write_pending({{"summary", "for the commit being made"}});
  EXPECT_EQ(captured(catch_up_commits(root_)), std::vector<std::string>{a});
  EXPECT_TRUE(fs::exists(pending_file()));
}

TEST_F(CatchUpTest, FirstRunFloorFromTheInstallationStamp) {
  const long long stamp = 1700000000;
  // Three spellings of the same instant, 1700000000: quoted with Z, quoted without a zone, which
  // counts as UTC, and an unquoted YAML timestamp with a space and an offset.
  for (const std::string& written : {std::string("'2023-11-14T22:13:20Z'"), std::string("'2023-11-14T22:13:20'"),
                                     std::string("2023-11-14 22:13:20+00:00")}) {
    write(".trelbo/.platform/config.yaml", "installed_at: " + written + "\n");
    EXPECT_EQ(installed_at(root_), static_cast<double>(stamp)) << written;
  }
  write(".trelbo/.platform/config.yaml", "installed_at: '2023-11-14T22:13:20.5Z'\n");
  // The anchor keeps the fraction of a second, giving 1700000000.5 here.
  EXPECT_EQ(config_anchor(root_), stamp + 0.5);

  init_configured("installed_at: '2023-11-14T22:13:20Z'\n");
  // With the floor at 1700000000, the commits at -100 and -1 seconds fall below it, while the one
  // exactly on it and the one at +2 are kept, so the comparison includes equality. The skewed
  // commit sits between the two kept ones in history, which is what would expose a walk that ended
  // at the first commit below the floor.
  std::string oldest = commit_at(stamp - 100, "before setup");
  std::string tie = commit_at(stamp, "same second");
  std::string skewed = commit_at(stamp - 1, "skewed clock");  // newer by order, older by time
  std::string newest = commit_at(stamp + 2, "newest");
  EXPECT_TRUE(nothing_recorded_yet(root_));
  // Skipping a commit does not stop the walk: older lines are still read.
  EXPECT_EQ(captured(catch_up_commits(root_)), (std::vector<std::string>{newest, tie}));
  EXPECT_FALSE(already_recorded(root_, skewed));
  EXPECT_FALSE(already_recorded(root_, oldest));
  EXPECT_FALSE(nothing_recorded_yet(root_));
}

// The stamp keeps microseconds, commit times are whole seconds: setup names the
// commits of its own second (and any a clock ahead dated later) that exist already,
// so both walks record a commit made in that second after the setup and leave out one
// made before it. A configuration without that list keeps the stamp's strict floor.
TEST_F(CatchUpTest, ACommitOfTheSetupsOwnSecondCountsOnlyWhenMadeAfterTheSetup) {
  const long long stamp = 1700000000;
  // The clock stands half a second into second 1700000000. Commits made before and after the setup
  // in that second both carry the time 1700000000, below the stamp of 1700000000.5, so their times
  // alone cannot tell them apart.
  core::FixedClock clock(core::from_unix_seconds(stamp + 0.5));
  core::set_clock(&clock);
  using Walk = std::function<std::vector<BackfillResult>(const fs::path&)>;
  const std::pair<const char*, Walk> walks[] = {
      {"catch-up", [](const fs::path& root) { return catch_up_commits(root); }},
      {"reflog", [](const fs::path& root) { return record_hookless_commits(root); }},
  };
  // Two walks times two kinds of configuration give four runs. Each rebuilds the repository,
  // because records left by one run would end the next walk early or switch off its floor.
  for (const auto& [name, walk] : walks) {
    for (const bool lists_existing : {true, false}) {
      SCOPED_TRACE(std::string(name) + (lists_existing ? ", commits listed at setup" : ", an older configuration"));
      fs::remove_all(root_);
      fs::create_directories(root_);
      init_repo();
      const std::string before = commit_at(stamp, "before setup, same second");
      const std::string ahead = commit_at(stamp + 5, "before setup, clock ahead");
      Json config = Json::object();
      // Has to come after the commits "before" and "ahead" and before "same" and "later": the list
      // it puts in the configuration names the commits that exist at this moment.
      stamp_installation(root_, config);
      ASSERT_EQ(config["installed_at"], "2023-11-14T22:13:20.500000+00:00");
      // Erasing the list leaves the stamp as the only floor, as in a configuration that never had
      // one.
      if (!lists_existing) config.erase(std::string(COMMITS_AT_INSTALL_KEY));
      config::save_local_config(root_, config);
      const std::string same = commit_at(stamp, "after setup, same second");
      const std::string later = commit_at(stamp + 6, "after setup, later");

      std::vector<std::string> recorded = captured(walk(root_));
      std::sort(recorded.begin(), recorded.end());
      // With the list, "before" and "ahead" are left out by name, and "same" is recorded although
      // 1700000000 is less than 1700000000.5. Without it only time counts: "ahead" at 1700000005
      // and "later" at 1700000006 pass, while "before" and "same" drop out. Both lists are sorted
      // because only the set of commits matters here.
      std::vector<std::string> expected = lists_existing ? std::vector{same, later} : std::vector{ahead, later};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(recorded, expected);
      EXPECT_FALSE(already_recorded(root_, before));
    }
  }
  // The global clock points at a local object, so it is cleared before that object goes out of
  // scope.
  core::set_clock(nullptr);
}

// A hook killed between the archive and the line: the reflog walk writes the line
// from the archive, attested when the archive holds the commit's attestation.
TEST_F(CatchUpTest, AnArchiveWithoutItsLineGetsTheLine) {
  struct Case {
    const char* name;
    bool attestation;  // the archive holds the commit's own attestation
  };
  for (const Case& row : {Case{"the commit's attestation", true}, Case{"a record without one", false}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
    const std::string sha = commit("f.txt", "one\n", "one");
    // The hash of the commit's diff is what ties an archive to its commit as an attestation. An
    // empty hash leaves the staged_diff_hash key out of the file written below, which makes the
    // archive a record without an attestation.
    const std::string hash = row.attestation ? core::commit_diff_hash(root_, sha).value_or("") : "";
    fs::create_directories(archive(sha).parent_path());
    // Writing the archive by hand, with no log line, reproduces the state after the interruption.
    // The path is made relative because write() takes paths relative to the repository root.
    write(archive(sha).lexically_relative(root_).string(),
          "summary: one\nagent: claude-code\n" + (hash.empty() ? std::string() : "staged_diff_hash: " + hash + "\n"));
    EXPECT_EQ(captured(record_hookless_commits(root_)), std::vector<std::string>{sha});
    const std::vector<Json> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("commit", ""), sha);
    // An attested line has no "event" key; a line for a mere record has one. The key is therefore
    // expected exactly when the archive carried no hash.
    EXPECT_EQ(lines[0].contains("event"), !row.attestation) << lines[0].dump();
    EXPECT_TRUE(record_hookless_commits(root_).empty());
  }
}

// Many commits found at once, on two branches, beside one recorded already and one
// whose archive lost its line: each unrecorded one gets exactly one line, and a log
// that cannot take their lines leaves none of their archives behind.
TEST_F(CatchUpTest, CommitsFoundTogetherGetOneLineEach) {
  for (const bool log_writable : {true, false}) {
    SCOPED_TRACE(log_writable ? "the log takes the lines" : "the log cannot be written");
    fs::remove_all(root_);
    fs::create_directories(root_);
    init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
    const std::string recorded = commit("f.txt", "recorded\n", "recorded");
    ASSERT_TRUE(capture_commit(root_, recorded).written);
    const std::string lost_line = commit("f.txt", "lost line\n", "lost line");
    write(archive(lost_line).lexically_relative(root_).string(), "summary: lost line\nagent: claude-code\n");
    std::vector<std::string> found;
    for (int i = 0; i < 4; ++i) found.push_back(commit("f.txt", "main " + std::to_string(i) + "\n", "main"));
    // The topic branch starts from the last main commit and stays checked out, so the walk runs
    // with HEAD on topic and has to find the commits of both branches.
    git({"checkout", "-q", "-b", "topic"});
    for (int i = 0; i < 4; ++i) found.push_back(commit("g.txt", "topic " + std::to_string(i) + "\n", "topic"));
    if (!log_writable) {
      fs::remove(log_path());
      // A directory in the log's place makes writing fail for every user, whereas permission bits
      // would not stop root.
      fs::create_directories(log_path());
    }

    std::vector<BackfillResult> results = record_hookless_commits(root_);
    if (!log_writable) {
      // The commit with the lost line is exempt from this check and the next one, since its
      // archive was there before the walk. For the others, a line that cannot be written means the
      // archive must go too; one left behind would look like a finished record.
      for (const BackfillResult& result : results)
        if (result.commit != lost_line) EXPECT_FALSE(result.written) << result.commit << ": " << result.reason;
      for (const std::string& sha : found) EXPECT_FALSE(fs::exists(archive(sha))) << sha;
      continue;
    }
    std::vector<std::string> recorded_now = captured(results);
    // Nine commits are expected: four on main, four on topic and the one that lost its line. The
    // commit recorded beforehand must not come back, and its line count stays at one.
    std::vector<std::string> expected = found;
    expected.push_back(lost_line);
    std::sort(recorded_now.begin(), recorded_now.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded_now, expected);
    for (const std::string& sha : expected) EXPECT_EQ(lines_for(sha).size(), 1u) << sha;
    EXPECT_EQ(lines_for(recorded).size(), 1u);
    EXPECT_EQ(lines_for(found.back()).front().value("branch", ""), "topic");
    EXPECT_TRUE(record_hookless_commits(root_).empty());
  }
}

TEST_F(CatchUpTest, FirstRunFloorFromTheConfigurationFileTime) {
  // A stamp that cannot be read as a time falls through to the modification time of the
  // configuration file.
  init_configured("installed_at: not a time\n");
  const long long stamp = 1700000000;
  std::string before = commit_at(stamp - 1, "before");
  std::string same = commit_at(stamp, "same second");
  // The file clock may count from another epoch than the system clock. The target is therefore
  // expressed as a distance from the system clock's now and added to the file clock's now.
  fs::last_write_time(paths::config_yaml(root_),
                      fs::file_time_type::clock::now() +
                          (std::chrono::system_clock::from_time_t(stamp) + std::chrono::milliseconds(900) -
                           std::chrono::system_clock::now()));
  // The file time of 1700000000.9 is cut to the whole second, unlike a written stamp, which keeps
  // its fraction. Uncut, it would shut out the commit made at 1700000000.
  EXPECT_EQ(config_anchor(root_), static_cast<double>(stamp));
  EXPECT_EQ(captured(catch_up_commits(root_)), std::vector<std::string>{same});
  EXPECT_FALSE(already_recorded(root_, before));
}

TEST_F(CatchUpTest, LegacyConfigurationAnchorsToo) {
  init_repo();
  // Only the old config.json exists here, with no config.yaml, so its modification time has to
  // supply the floor: the commit 10 seconds before it is skipped and the one 10 seconds after it
  // is recorded.
  write(".trelbo/config.json", "{}");
  const long long stamp = 1700000000;
  fs::last_write_time(root_ / ".trelbo/config.json",
                      fs::file_time_type::clock::now() +
                          (std::chrono::system_clock::from_time_t(stamp) - std::chrono::system_clock::now()));
  EXPECT_EQ(config_anchor(root_), static_cast<double>(stamp));
  std::string before = commit_at(stamp - 10, "before");
  std::string after = commit_at(stamp + 10, "after");
  EXPECT_EQ(captured(catch_up_commits(root_)), std::vector<std::string>{after});
}

TEST_F(CatchUpTest, NoFloorOnceAnythingWasRecorded) {
  // A stamp in 2099 would put every commit of this test below the floor. The commit from
  // 1600000000 can be recorded only because the floor no longer applies.
  init_configured("installed_at: '2099-01-01T00:00:00Z'\n");
  std::string a = commit_at(1600000000, "a");
  write(".trelbo/.platform/log.jsonl", "\n");  // one byte: not a first run
  EXPECT_FALSE(nothing_recorded_yet(root_));
  EXPECT_EQ(captured(catch_up_commits(root_)), std::vector<std::string>{a});

  fs::remove(log_path());
  fs::remove(archive(a));
  // The log is not the only evidence: with it gone, a single file among the attestations, even an
  // empty one for no known commit, is enough to end the first run. Once that file is removed too,
  // the repository counts as fresh again.
  write(".trelbo/attestations/other.yaml", "");
  EXPECT_FALSE(nothing_recorded_yet(root_));
  fs::remove(root_ / ".trelbo/attestations/other.yaml");
  EXPECT_TRUE(nothing_recorded_yet(root_));
}

TEST_F(CatchUpTest, AttributionNeedsExactlyOneSession) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::string d = commit_at(1700000100, "d");
  std::string c = commit_at(1700000200, "c");
  std::string b = commit_at(1700000300, "b");
  std::string a = commit_at(1700000400, "a");
  claude_->telemetry["claude-a"] = FakeAdapter::make_telemetry("opus");
  // Commit a has one session and gets the credit. Commit b has one session from each adapter,
  // which is ambiguous. Commit c lists the same session twice, and that still does not count as
  // exactly one. Commit d has no mention at all. The entry for "elsewhere" names a commit outside
  // the walk and must do no harm.
  claude_->mentions = {{a, {"claude-a"}}, {b, {"claude-b"}}, {c, {"claude-c", "claude-c"}}, {"elsewhere", {"x"}}};
  codex_->mentions = {{b, {"codex-b"}}};
  codex_->active = true;  // ambient, and still given no credit
  codex_->current_session = "codex-now";
  EXPECT_EQ(captured(catch_up_commits(root_)), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(archived(a)["agent"], "claude-code");
  EXPECT_EQ(archived(a)["agent_session_id"], "claude-a");
  EXPECT_EQ(archived(a)["agent_model"], "opus");
  for (const std::string& sha : {b, c, d}) {
    EXPECT_EQ(archived(sha)["agent"], "unknown") << sha;
    EXPECT_FALSE(archived(sha).contains("agent_session_id"));
  }
  // One query per adapter, with the oldest pending commit's time and every commit's.
  EXPECT_EQ(codex_->scan_calls, 1);
  EXPECT_EQ(codex_->last_scan.since, 1700000100.0);
  ASSERT_TRUE(codex_->last_scan.commit_times);
  EXPECT_EQ(*codex_->last_scan.commit_times,
            (agents::CommitTimes{{a, 1700000400.0}, {b, 1700000300.0}, {c, 1700000200.0}, {d, 1700000100.0}}));
}

TEST_F(CatchUpTest, AFailingAdapterLeavesTheOthersToDecide) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::string a = commit("f.txt", "a\n", "a");
  // The exception must stay inside the walk: the commit is still recorded, and the other adapter's
  // single session decides as if the failing one had found nothing.
  claude_->scan_throws = true;
  codex_->mentions = {{a, {"codex-a"}}};
  EXPECT_EQ(captured(catch_up_commits(root_)), std::vector<std::string>{a});
  EXPECT_EQ(archived(a)["agent"], "codex-cli");
  EXPECT_EQ(archived(a)["agent_session_id"], "codex-a");
}

TEST_F(CatchUpTest, StartsItselfDetached) {
  init_configured();
  // The script reports its working directory and its arguments. The braces put both under one
  // redirection, so the output is opened and closed once; with two separate redirections the
  // reader could see the end after the first. The path leads out of the repository, so the script
  // is not part of it.
  fs::path script = write("../fake-trelbo", "#!/bin/sh\n{ pwd; echo \"$@\"; } > \"$0.out\"\n");
  fs::permissions(script, fs::perms::owner_all);
  // The detached program reports into a FIFO, read once it has closed it.
  support::ReportFifo out(script.string() + ".out");
  // The FIFO is created before the start, since otherwise the script's redirection would make an
  // ordinary file of that name. The report then shows that the program runs in the repository root
  // with the arguments "sync --catch-up".
  ASSERT_TRUE(start_catch_up_detached(root_, script));
  EXPECT_EQ(out.text(), root_.string() + "\nsync --catch-up\n");
  ::waitpid(-1, nullptr, 0);  // the walk is this process's child until it ends
  // A program that cannot be started is reported to the caller as false, even though the walk runs
  // detached.
  EXPECT_FALSE(start_catch_up_detached(root_, base_ / "missing-program"));
}

// --- Many processes at once ------------------------------------------------------------------------

// The body of one child process of the test below; skipped when run as a test.
TEST(CaptureChild, Run) {
  // The environment variable is the switch: the parent test sets it for its children, and an
  // ordinary run of the whole suite finds it unset and skips.
  std::optional<std::string> role = core::getenv_opt("TRELBO_CAPTURE_CHILD");
  if (!role) GTEST_SKIP() << "runs only as a child of ManyWritersRecordEveryCommitOnce";
  fs::path repo = core::getenv_opt("TRELBO_CAPTURE_REPO").value_or("");
  if (*role == "walk") {
    catch_up_commits(repo);
    return;
  }
  std::string listing = git_output({"log", "--format=%H"}, repo);
  std::vector<std::string> shas = core::py_split(listing, "\n");
  // The seed is the child's index, so the children go through the commits in different orders and
  // collide at different points, while each child's order stays the same from run to run.
  std::mt19937 order(static_cast<unsigned>(std::stoul(core::getenv_opt("TRELBO_CAPTURE_SEED").value_or("1"))));
  std::shuffle(shas.begin(), shas.end(), order);
  for (const std::string& sha : shas) {
    CaptureOptions options;
    options.source = "post_commit";
    BackfillResult result = capture_commit(repo, sha, options);
    // Losing the race to another process is a normal outcome and shows up as "already recorded".
    // Any other reason fails this child, whose exit status then fails the parent test.
    EXPECT_TRUE(result.written || result.reason == "already recorded") << sha << ": " << result.reason;
  }
  // Every listed commit has been recorded by now, so this call must not add a line; the parent's
  // counts would reveal a second one.
  record_commit(repo);
}

TEST_F(CatchUpTest, ManyWritersRecordEveryCommitOnce) {
  init_configured("installed_at: '2000-01-01T00:00:00Z'\n");
  std::vector<std::string> shas;
  for (int i = 0; i < 24; ++i) shas.push_back(commit("f.txt", std::to_string(i), "commit " + std::to_string(i)));

  // The test binary starts itself again with a filter, so the writers are real processes that meet
  // only in the repository's files, not threads sharing memory.
  const fs::path self = core::executable_path();
  ASSERT_FALSE(self.empty());
  std::vector<std::thread> children;
  // Sized in advance so that each thread writes to its own element. The vector never grows while
  // threads hold a reference to it, and no lock is needed.
  std::vector<core::RunResult> results(14);
  for (int i = 0; i < 14; ++i) {
    core::RunOptions options;
    // Even indexes walk and odd ones capture, which gives seven of each running against each
    // other.
    options.env["TRELBO_CAPTURE_CHILD"] = i % 2 == 0 ? "walk" : "capture";
    options.env["TRELBO_CAPTURE_REPO"] = root_.string();
    options.env["TRELBO_CAPTURE_SEED"] = std::to_string(i);
    options.timeout = std::chrono::seconds(100);
    // The index and the options are captured by copy because they change or end with each pass of
    // the loop while the thread is still running. Only the results are shared by reference.
    children.emplace_back([&results, i, self, options] {
      results[i] = core::run({self.string(), "--gtest_filter=CaptureChild.Run"}, options);
    });
  }
  // All threads must be joined before the results are read and before the vector they write to
  // goes away.
  for (std::thread& child : children) child.join();
  for (const core::RunResult& result : results) EXPECT_TRUE(result.ok()) << result.out << result.err;

  AttestationLog log = read_attestation_log(log_path());
  // A corrupt line would mean that two writers had mixed their output.
  EXPECT_EQ(log.corrupt, 0);
  EXPECT_EQ(log.size(), shas.size());
  // A multiset keeps duplicates, so a commit logged twice counts as 2; a plain set would hide it.
  // Together with the total of 24 this also rules out lines for other commits.
  std::multiset<std::string> logged_commits;
  for (const Json& line : log_lines()) logged_commits.insert(line.value("commit", ""));
  for (const std::string& sha : shas) {
    EXPECT_EQ(logged_commits.count(sha), 1u) << sha;
    EXPECT_TRUE(fs::exists(archive(sha))) << sha;
  }
  EXPECT_EQ(logged_commits.size(), shas.size());
  // A leftover .tmp file would mean that some writer neither finished nor removed a file it had
  // begun.
  for (const auto& item : fs::directory_iterator(paths::attestations_dir(root_)))
    EXPECT_FALSE(core::ends_with(item.path().string(), ".tmp")) << item.path();
}

}  // namespace
}  // namespace trelbo::services::testing
