// Filing records: the archive and log-line writer, pending attestations, enrichment,
// unattested records, capture, attach and backfill, against real repositories.
#include "agents/aider.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "services/log_tally.hpp"
#include "services/process_ledger.hpp"
#include "services/sync_core_fixture.hpp"

namespace trelbo::services::testing {
namespace {

using Adapter = std::shared_ptr<FakeAdapter>;

// The shared pointer lets a test hand the adapter to use_adapters and still change it afterwards.
// The code under test and the test hold the same object, so a flag, session or telemetry entry set
// later takes effect at once.
Adapter fake(const std::string& name, const std::string& provider) {
  return std::make_shared<FakeAdapter>(name, provider);
}

// --- The archive and log-line writer ------------------------------------------------------------

class WriterTest : public CaptureTest {
 protected:
  // Leaves first_ as HEAD, so a filing without commit_override has a commit to go under. Nothing
  // is filed yet: the archive directory and the log do not exist when a test body starts.
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
    first_ = commit("a.txt", "one\n", "first");
  }
  // Fills in repo_root only where the caller left it unset. The options are taken by value, so a
  // test can pass a braced list naming just the fields it is about, and the default added here
  // stays local to the call.
  LogOutcome file(const Json& record, LogAttestationOptions options = {}) {
    if (!options.repo_root) options.repo_root = root_;
    return log_attestation(log_path(), paths::attestations_dir(root_), record, options);
  }
  // Full name of the commit made in SetUp. It is HEAD only until a test commits again; from then
  // on a filing meant for it has to name it through commit_override.
  std::string first_;
};

TEST_F(WriterTest, ArchivesTheRecordAndAppendsItsLine) {
  // The record holds more than the line may carry. The diff hash, agent_model, rules, the empty
  // agent_id and the empty telemetry map must reach the archive and yet be missing from the log
  // line compared below.
  Json record = {{"staged_diff_hash", std::string(64, 'e')}, {"timestamp", "2024-05-01T10:00:00Z"},
                 {"agent_model", "m"}, {"agent", "claude-code"}, {"agent_id", ""}, {"summary", "Add a"},
                 {"developer", {{"git_author_name", "D"}}}, {"telemetry", Json::object()},
                 {"rules", {{"available", nullptr}}}};
  EXPECT_EQ(file(record), LogOutcome::written);
  // The whole record, keys in its own order, no document-start line.
  std::string yaml = read(archive(first_));
  EXPECT_TRUE(core::starts_with(yaml, "staged_diff_hash: ")) << yaml;
  EXPECT_EQ(archived(first_), record);
  // Compared as text rather than as parsed JSON, so the order of the keys, the spacing and the
  // final line feed are checked too. Commit and branch are not in the record; the writer adds them
  // from the repository, and it adds "synced": false itself.
  EXPECT_EQ(log_text(), R"({"commit": ")" + first_ +
                            R"(", "branch": "main", "timestamp": "2024-05-01T10:00:00Z", "agent": "claude-code", )"
                            R"("summary": "Add a", "synced": false, "developer": {"git_author_name": "D"}})"
                            "\n");
}

TEST_F(WriterTest, NeverFilesACommitTwiceWithoutARewrite) {
  EXPECT_EQ(file({{"summary", "first filing"}}, {.commit_override = first_}), LogOutcome::written);
  // The refusal has to come before the archive is touched. If only the log were guarded, the
  // summary read back below would be that of the second filing.
  EXPECT_EQ(file({{"summary", "second filing"}}, {.commit_override = first_}), LogOutcome::already_recorded);
  EXPECT_EQ(archived(first_)["summary"], "first filing");
  EXPECT_EQ(lines_for(first_).size(), 1u);

  // A log line without an archive (a fresh clone, the hook script's fallback) counts too.
  std::string second = commit("a.txt", "two\n", "second");
  // The line is appended directly, past the writer, so this commit has a line and no archive. The
  // line alone is enough for a refusal, and the refused filing must not create the archive either.
  append_log_entry(log_path(), {{"commit", second}, {"synced", true}});
  EXPECT_EQ(file({{"summary", "x"}}, {.commit_override = second}), LogOutcome::already_recorded);
  EXPECT_FALSE(fs::exists(archive(second)));
}

TEST_F(WriterTest, RewriteReplacesTheLineInPlaceAndKeepsItsBranch) {
  // No commit_override is given, so this goes under HEAD, which is still first_. The event it sets
  // is what the later rewrite has to get rid of.
  file({{"summary", "unattested"}, {"agent", "unknown"}}, {.event = "commit_unattested"});
  std::string second = commit("a.txt", "two\n", "second");
  // A second line after the first one is what makes "in place" testable. Were the rewrite to
  // remove the old line and append a new one, first_ would end up at index 1 and not at index 0.
  file({{"summary", "other"}}, {.commit_override = second});

  file({{"summary", "attested"}, {"agent", "codex-cli"}},
       {.commit_override = first_, .replace_existing = true, .branch = "feature/x"});
  std::vector<Json> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["commit"], first_);
  EXPECT_EQ(lines[0]["summary"], "attested");
  EXPECT_EQ(lines[0]["branch"], "feature/x");
  // The rewrite passed no event, so the marker left by the unattested filing must not survive in
  // the new line.
  EXPECT_FALSE(lines[0].contains("event"));
  EXPECT_EQ(lines[0]["synced"], false);
  EXPECT_EQ(archived(first_)["summary"], "attested");

  // A rewrite of a commit without a line appends one.
  std::string third = commit("a.txt", "three\n", "third");
  file({{"summary", "late"}}, {.commit_override = third, .replace_existing = true});
  EXPECT_EQ(lines_for(third).size(), 1u);
}

TEST_F(WriterTest, WhatTheLineCarries) {
  // Two kinds of absence meet here. Timestamp, agent and summary are missing from the record and
  // still appear in the line as empty strings. An empty event is left out altogether, and an empty
  // branch counts as not given, so the checked-out branch, main, is used.
  file({{"agent_provider", "anthropic"}, {"agent_session_id", "s-1"}, {"telemetry", {{"model", "m"}}}},
       {.commit_override = first_, .event = "", .branch = ""});
  Json line = lines_for(first_).at(0);
  EXPECT_EQ(line["timestamp"], "");
  EXPECT_EQ(line["agent"], "");
  EXPECT_EQ(line["summary"], "");
  EXPECT_EQ(line["branch"], "main");
  EXPECT_FALSE(line.contains("event"));
  EXPECT_EQ(line["agent_provider"], "anthropic");
  EXPECT_EQ(line["agent_session_id"], "s-1");
  EXPECT_EQ(line["telemetry"], (Json{{"model", "m"}}));
}

TEST_F(WriterTest, NothingIsFiledUnderACommitGitCannotName) {
  fs::path empty = base_ / "empty";
  fs::create_directories(empty);
  git({"init", "-q"}, empty);
  // The new repository has no commit, so its HEAD resolves to nothing. The log and archive paths
  // still point into root_, where a half-done filing would leave something behind, and the two
  // checks below look for exactly that.
  EXPECT_THROW(log_attestation(log_path(), paths::attestations_dir(root_), Json{{"summary", "x"}},
                               {.repo_root = empty}),
               LogWriteError);
  EXPECT_FALSE(fs::exists(paths::attestations_dir(root_)));
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(WriterTest, ARewriteRunsOnlyUnderTheLock) {
  file({{"summary", "old"}});
  {
    // The lock's holder re-enters it: the catch-up walk's own writes go through.
    utils::SidecarLock held(log_path());
    ASSERT_TRUE(held);
    // The rewrite takes the log's lock itself while this test already holds it. Without re-entry
    // the call would wait for its own caller until the timeout.
    EXPECT_EQ(file({{"summary", "new"}}, {.commit_override = first_, .replace_existing = true}), LogOutcome::written);
  }
  // The block above has ended, so its lock is released. That has to happen before LockHolder is
  // created, or the holder could not get the lock.
  EXPECT_EQ(lines_for(first_).at(0)["summary"], "new");
  // Another process holds it: nothing is rewritten, and the caller hears why.
  LockHolder holder(log_path());
  ASSERT_TRUE(holder.held());
  // The short lock_timeout keeps the test quick, since the holder does not let go while the call
  // waits. Line and archive are both checked afterwards, because changing just one of them would
  // leave the two disagreeing.
  EXPECT_THROW(file({{"summary", "newer"}},
                    {.commit_override = first_, .replace_existing = true, .lock_timeout = 0.1}),
               LogWriteError);
  EXPECT_EQ(lines_for(first_).at(0)["summary"], "new");
  EXPECT_EQ(archived(first_)["summary"], "new");
}

TEST_F(WriterTest, TheFinishedChangesLedgerMovesBesideTheArchive) {
  const std::string slug = "add-login";
  mark_milestone(root_, slug, "spec-approved");
  // Two active markers, one naming the finished change and one naming another. Cleaning up goes by
  // the slug inside the marker, not by its file name, so s1 must disappear while s2 stays.
  write(".trelbo/ledger/.active-s1", "slug: add-login\n");
  write(".trelbo/ledger/.active-s2", "slug: other\n");
  write(".trelbo/ledger/other.jsonl", "{}\n");
  ASSERT_TRUE(fs::exists(paths::ledger_jsonl(root_, slug)));

  // The slug in the process section ties the commit to its ledger. Filing the record is then what
  // closes the ledger and moves it to the path that belongs to the commit.
  file({{"summary", "done"}, {"process", {{"slug", slug}}}}, {.commit_override = first_});
  fs::path moved = paths::archived_ledger(root_, first_);
  ASSERT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(paths::ledger_jsonl(root_, slug)));
  std::string ledger = read(moved);
  // The moved file is more than a copy: an entry with "sealed" and the commit's full name have
  // been added, so the ledger itself says which commit ended it.
  EXPECT_NE(ledger.find("\"sealed\""), std::string::npos);
  EXPECT_NE(ledger.find(first_), std::string::npos);
  // The lock file stays for whoever holds or waits for it.
  EXPECT_TRUE(fs::exists(fs::path(paths::ledger_jsonl(root_, slug).string() + ".lock")));
  EXPECT_FALSE(fs::exists(root_ / ".trelbo/ledger/.active-s1"));
  EXPECT_TRUE(fs::exists(root_ / ".trelbo/ledger/.active-s2"));
  EXPECT_TRUE(fs::exists(root_ / ".trelbo/ledger/other.jsonl"));
}

TEST_F(WriterTest, LedgerArchivalIsSkippedWhenNotAsked) {
  mark_milestone(root_, "a-change", "spec-approved");
  // With archive_ledger off, the record is filed as usual and the ledger stays where it was,
  // although the record names its slug.
  file({{"process", {{"slug", "a-change"}}}}, {.commit_override = first_, .archive_ledger = false});
  EXPECT_TRUE(fs::exists(paths::ledger_jsonl(root_, "a-change")));
  // A hostile slug never becomes a path.
  std::string second = commit("a.txt", "two\n", "second");
  // The slug climbs out of the ledger directory by its "../" parts. Moving the ledger is best
  // effort: the refusal is logged and the commit still gets its line, so a bad slug does not cost
  // the record.
  file({{"process", {{"slug", "../../escape"}}}}, {.commit_override = second});
  EXPECT_EQ(lines_for(second).size(), 1u);
  EXPECT_TRUE(logged("Ledger segment archival skipped (best-effort)"));
}

// --- Pending attestation -------------------------------------------------------------------------

class PendingTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
    // Gives tests a commit that is neither matched by a pending hash nor recorded yet, to pass as
    // the caller's commit.
    base_commit_ = commit("base.txt", "base\n", "base");
  }
  // Stages a change, writes its attestation and commits it; answers the commit.
  std::string attested_commit(const std::string& file, const std::string& bytes, const std::string& summary) {
    write(file, bytes);
    git({"add", file});
    // This has to stand between the add and the commit. The attestation is made from the staged
    // change, and once the commit is made the index no longer differs from HEAD, so there would be
    // no staged diff left to describe.
    write_pending(attestation_for_staged(summary));
    git({"commit", "-q", "-m", summary});
    return head();
  }
  std::string base_commit_;
};

TEST_F(PendingTest, NoPendingFileDoesNothing) {
  // An old log on its own does not start a merge. Without a pending file the call returns a
  // default result, leaves .trelbolog alone and does not create the new log.
  write(".trelbolog", "{\"commit\": \"x\"}\n");
  EXPECT_EQ(process_pending_attestation(root_), AttestationResult{});
  EXPECT_TRUE(fs::exists(root_ / ".trelbolog"));
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(PendingTest, FilesUnderTheHashMatchedCommitAndConsumesTheFile) {
  std::string matched = attested_commit("a.txt", "a\n", "Add a");
  std::string later = commit("b.txt", "b\n", "unrelated");
  // The caller names the later commit, which is also HEAD. The hash in the file fits the earlier
  // one, and that match outranks both, so the record goes to matched and later gets no line.
  AttestationResult result = process_pending_attestation(root_, later);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.matched_commit, matched);
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(fs::exists(pending_file()));
  Json record = archived(matched);
  EXPECT_EQ(record["summary"], "Add a");
  // The developer is the identity configured for the repository, Config Dev, although the commits
  // are authored by Test Author. The file itself names no developer, so enrichment supplies it.
  EXPECT_EQ(record["developer"], (Json{{"git_author_name", "Config Dev"}, {"git_author_email", "config.dev@example.com"}}));
  EXPECT_EQ(record["rules"], (Json{{"available", nullptr}}));
  EXPECT_EQ(lines_for(matched).size(), 1u);
  EXPECT_TRUE(lines_for(later).empty());
}

TEST_F(PendingTest, OlderKeyAndFallbacks) {
  // diff_hash stands in for a missing staged_diff_hash.
  write("a.txt", "a\n");
  git({"add", "a.txt"});
  // Taken before the commit, because the staged diff is gone afterwards. The same hash must later
  // be found again from the finished commit.
  std::string hash = core::get_staged_diff_hash(root_).value();
  git({"commit", "-q", "-m", "a"});
  std::string a = head();
  std::string b = commit("b.txt", "b\n", "b");
  // An empty staged_diff_hash is treated like a missing one, so diff_hash is used. Passing b as
  // the caller's commit shows that the match to a came from the hash and not from the fallback.
  write_pending({{"staged_diff_hash", ""}, {"diff_hash", hash}, {"summary", "old key"}});
  EXPECT_EQ(process_pending_attestation(root_, b).matched_commit, a);

  // No match: the caller's commit.
  std::string c = commit("c.txt", "c\n", "c");
  write_pending({{"staged_diff_hash", std::string(64, '0')}, {"summary", "to override"}});
  EXPECT_EQ(process_pending_attestation(root_, c).matched_commit, c);
  EXPECT_EQ(archived(c)["summary"], "to override");

  // No match and no commit named: it belongs to a change still to be committed, so
  // HEAD is left alone and the file stays.
  std::string d = commit("d.txt", "d\n", "d");
  write_pending({{"summary", "not for head"}});
  AttestationResult result = process_pending_attestation(root_);
  EXPECT_FALSE(result.matched_commit);
  EXPECT_FALSE(result.error);
  // Having no target is reported through its own flag and not as an error, so a caller can tell
  // "not yet" from "failed".
  EXPECT_TRUE(result.unmatched);
  EXPECT_FALSE(fs::exists(archive(d)));
  EXPECT_TRUE(fs::exists(pending_file()));
}

TEST_F(PendingTest, EmptyDocumentsAreFiledAsEmptyAttestations) {
  // Three spellings of nothing: no bytes, a bare document start, and an explicit null. Each parses
  // without error, so each is filed as an attestation without entries, unlike the broken texts in
  // the next test.
  for (const std::string& text : {std::string(""), std::string("---\n"), std::string("---\n~\n")}) {
    // The counter makes the file's content differ in each round. With equal content git would have
    // nothing to commit, and with the same commit the second round would meet an existing record.
    std::string sha = commit("n.txt", text + std::to_string(sha_counter_++), "n");
    write(".trelbo/.commit-attestation.yaml", text);
    AttestationResult result = process_pending_attestation(root_, sha);
    EXPECT_TRUE(result.found);
    EXPECT_FALSE(result.error) << text;
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_EQ(lines_for(sha).size(), 1u);
    // The document held no rules, so this key proves that enrichment ran on the empty attestation
    // as well.
    EXPECT_TRUE(archived(sha).contains("rules"));
  }
}

TEST_F(PendingTest, AFileThatDoesNotParseIsSetAsideNeverFiledEmpty) {
  // One text for each way to be unusable: an unclosed list, a list where a map is needed, two
  // documents in one file, and a byte that is not valid UTF-8.
  for (const std::string& text : {std::string("summary: [unclosed\n"), std::string("- a\n- b\n"),
                                  std::string("a: 1\n...\nb: 2\n"), std::string("summary: \"\xff\"\n")}) {
    write(".trelbo/.commit-attestation.yaml", text);
    AttestationResult result = process_pending_attestation(root_, base_commit_);
    EXPECT_TRUE(result.found);
    ASSERT_TRUE(result.error) << text;
    ASSERT_TRUE(result.set_aside) << text;
    EXPECT_FALSE(fs::exists(pending_file()));
    // The kept file has the same bytes as the rejected one, so the person can repair what was
    // written. The error message names where it is kept.
    EXPECT_EQ(read(*result.set_aside), text);
    EXPECT_NE(result.error->find("kept as"), std::string::npos);
    // A commit was passed and could have taken the record, yet neither archive nor line exists. An
    // attestation that cannot be read must not turn into an empty one under that commit.
    EXPECT_FALSE(fs::exists(archive(base_commit_)));
    EXPECT_FALSE(fs::exists(log_path()));
  }
}

TEST_F(PendingTest, LegacyLogIsMergedOnceWithLineBreaksAround) {
  write(".trelbo/.platform/log.jsonl", "{\"commit\": \"one\"}");  // no final line feed
  // The line break is CR LF here and the last line has none. In the expected log the CR is gone
  // and each line ends in a line feed. Without the one inserted after "one", the first legacy
  // entry would run into the line before it.
  write(".trelbolog", "{\"commit\": \"legacy-1\", \"uploaded\": true}\r\n{\"commit\": \"legacy-2\"}");
  fs::create_directories(pending_file());  // unreadable as a file: the merge still happened
  AttestationResult result = process_pending_attestation(root_);
  EXPECT_TRUE(result.found);
  EXPECT_TRUE(result.error);
  // The pending path is a directory, so reading fails in the file system rather than in the
  // parser. Such a file is left in place for another try instead of being set aside.
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_FALSE(fs::exists(root_ / ".trelbolog"));
  EXPECT_EQ(log_text(),
            "{\"commit\": \"one\"}\n{\"commit\": \"legacy-1\", \"uploaded\": true}\n{\"commit\": \"legacy-2\"}\n");
  EXPECT_TRUE(logged("Could not read attestation file: "));
}

// A clone can carry .trelbolog as a link to a file of the user's: its text never
// joins the log that gets uploaded, and the commit is recorded all the same.
TEST_F(PendingTest, ALegacyLogLinkedOutOfTheRepositoryIsNotMerged) {
  // Lies beside the repository rather than in it, so the link created below really leads out of
  // root_.
  const fs::path outside = root_.parent_path() / "users-own.jsonl";
  ASSERT_TRUE(core::atomic_write(outside, "{\"commit\": \"from-outside\"}\n"));
  fs::create_symlink(outside, root_ / ".trelbolog");
  std::string a = commit("a.txt", "a\n", "a");
  write_pending({{"summary", "a"}});
  AttestationResult result = process_pending_attestation(root_, a);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(log_text().find("from-outside"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(a), std::string::npos) << log_text();
  EXPECT_TRUE(logged("is a symbolic link leading outside the repository"));
  // A merged legacy log is removed afterwards. The link's target must be neither emptied nor
  // deleted, whatever becomes of the link.
  EXPECT_EQ(read(outside), "{\"commit\": \"from-outside\"}\n");
}

TEST_F(PendingTest, ProcessSectionComesFromTheLedgerOnly) {
  // A change with a ledger: the derived section replaces what the agent wrote.
  mark_milestone(root_, "with-ledger", "spec-approved");
  std::string a = commit("a.txt", "a\n", "a");
  // The change is named through its spec path: ".trelbo/changes/with-ledger/spec.md" yields the
  // slug "with-ledger". A bare name works as a ref too, as the writer failure test below shows
  // with "my-change".
  write_pending({{"summary", "a"},
                 {"provenance", {{"type", "spec"}, {"ref", ".trelbo/changes/with-ledger/spec.md"}}},
                 {"process", {{"tier", "made-up"}}}});
  AttestationResult result = process_pending_attestation(root_, a);
  EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"with-ledger"});
  Json process = archived(a)["process"];
  EXPECT_EQ(process["slug"], "with-ledger");
  EXPECT_NE(process["tier"], "made-up");
  // Filing through the pending path moves the ledger too, so the process section must be derived
  // from it before the writer takes it away.
  EXPECT_TRUE(fs::exists(paths::archived_ledger(root_, a)));

  // A named change without a ledger: the claim is dropped.
  std::string b = commit("b.txt", "b\n", "b");
  // Here the change is named by process.slug and not by provenance. Naming a change is what makes
  // the section subject to its ledger; with no ledger to derive it from, the whole section goes,
  // the slug included.
  write_pending({{"summary", "b"}, {"process", {{"slug", "no-ledger"}, {"tier", "made-up"}}}});
  process_pending_attestation(root_, b);
  EXPECT_FALSE(archived(b).contains("process"));

  // No change named at all: an agent-written section stays as it is.
  std::string c = commit("c.txt", "c\n", "c");
  write_pending({{"summary", "c"}, {"process", {{"tier", "free-form"}}}});
  process_pending_attestation(root_, c);
  EXPECT_EQ(archived(c)["process"], (Json{{"tier", "free-form"}}));
}

TEST_F(PendingTest, AWriterFailureKeepsThePendingFile) {
  // A regular file where the directory belongs makes the archive write fail on each platform user,
  // without relying on permissions.
  write(".trelbo/attestations", "not a directory");
  write_pending({{"summary", "keep me"}, {"provenance", {{"type", "spec"}, {"ref", "my-change"}}}});
  AttestationResult result = process_pending_attestation(root_, base_commit_);
  EXPECT_TRUE(result.found);
  ASSERT_TRUE(result.error);
  // The slugs are worked out before the writing is tried, so the caller learns which changes were
  // meant even when the filing fails.
  EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"my-change"});
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_TRUE(logged("Could not archive attestation: "));
}

TEST_F(PendingTest, AnAttestedCommitIsNeverOverwritten) {
  // This one carries no hash either, but the call names a commit, so it is filed there. The stale
  // one below differs just in that no commit is named.
  write_pending({{"summary", "the real one"}});
  process_pending_attestation(root_, base_commit_);
  // A stale pending file with no hash match, processed by a sync: it belongs to no
  // commit yet, so it stays and HEAD keeps its record.
  write_pending({{"summary", "stale"}});
  AttestationResult result = process_pending_attestation(root_);
  EXPECT_TRUE(result.unmatched);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_EQ(archived(base_commit_)["summary"], "the real one");
  EXPECT_EQ(lines_for(base_commit_).size(), 1u);
}

TEST_F(PendingTest, AHashMatchedCommitRecordedWithoutItIsUpgradedInPlace) {
  // Leaves a pending file whose hash fits the new commit, the state in which a walk may reach the
  // commit before the attestation is processed.
  std::string matched = attested_commit("a.txt", "a\n", "Add a");
  // The catch-up walk got there first (it never consumes a pending attestation).
  CaptureOptions walk;
  walk.source = "catch_up";
  walk.consume_pending = false;
  walk.attribute_ambient = false;
  ASSERT_TRUE(capture_commit(root_, matched, walk).written);
  ASSERT_EQ(lines_for(matched).at(0)["event"], "commit_unattested");
  ASSERT_TRUE(fs::exists(pending_file()));

  // The hash leads to a commit that already has a record. Since that record is an unattested one,
  // it is replaced instead of refused: still one line, without the event, and the pending file is
  // used up.
  AttestationResult result = process_pending_attestation(root_);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.matched_commit, matched);
  std::vector<Json> lines = lines_for(matched);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("event"));
  EXPECT_EQ(lines[0]["summary"], "Add a");
  EXPECT_EQ(archived(matched)["summary"], "Add a");
  EXPECT_FALSE(fs::exists(pending_file()));
}

// --- Enrichment ------------------------------------------------------------------------------------

class EnrichTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
  }
  // enrich_attestation changes its argument in place. Taking the record by value and returning it
  // lets the tests pass literals and compare the result directly.
  Json enriched(Json record) {
    enrich_attestation(record, root_);
    return record;
  }
};

TEST_F(EnrichTest, RulesAvailableOnlyWhenTheCacheCanBeTrusted) {
  struct Case {
    const char* rules;   // nullptr: no rules document
    const char* status;  // nullptr: none recorded
    Json expected;
  };
  // Counts to 3: two principles and one check. The adrs section is a list and not a map and adds
  // nothing, and neither does the section called other.
  const std::string three_rules = "principles:\n  a: {}\n  b: {}\nchecks:\n  c: {}\nadrs: [1, 2]\nother:\n  d: {}\n";
  // An unknown count is null and differs from 0: an empty rules document fetched with status 200
  // has zero rules, while a missing or broken one, or one whose last fetch gave 500, has no known
  // number. A 304 means the cached copy is still current, and a status never recorded does not
  // disqualify the file.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr},       {"rules: [unclosed\n", nullptr, nullptr},
      {"- a\n", nullptr, nullptr},       {three_rules.c_str(), "500", nullptr},
      {three_rules.c_str(), "304", 3},   {three_rules.c_str(), "200", 3},
      {three_rules.c_str(), nullptr, 3}, {"", "200", 0},
  };
  for (const Case& c : cases) {
    // The rules file of the previous round has to go first, or the cases without one would count
    // the rules left over from it.
    fs::remove(paths::rules_yaml(root_));
    if (c.rules) write(".trelbo/.platform/trelborules.yaml", c.rules);
    std::string config = "project_id: 7\n";
    if (c.status) config += std::string("cache:\n  fetch_status:\n    trelborules: ") + c.status + "\n";
    write(".trelbo/.platform/config.yaml", config);
    EXPECT_EQ(enriched(Json::object())["rules"], (Json{{"available", c.expected}}))
        << (c.rules ? c.rules : "none") << " / " << (c.status ? c.status : "none");
  }
  fs::remove(paths::rules_yaml(root_));
  // A list or text is replaced; a map keeps its other entries.
  EXPECT_EQ(enriched({{"rules", Json::array({"x"})}})["rules"], (Json{{"available", nullptr}}));
  EXPECT_EQ(enriched({{"rules", "text"}})["rules"], (Json{{"available", nullptr}}));
  // The agent's own figure of 9 is overwritten with null, because the rules file was just removed.
  // What the agent may report itself, checked and applicable, is kept.
  EXPECT_EQ(enriched({{"rules", {{"checked", 2}, {"applicable", 3}, {"available", 9}}}})["rules"],
            (Json{{"checked", 2}, {"applicable", 3}, {"available", nullptr}}));
}

TEST_F(EnrichTest, NoActiveAgentFillsOnlyRulesAndDeveloper) {
  Json record = enriched({{"agent", "Codex"}, {"developer", "kept"}});
  // Stays "Codex" as written. Agent names are normalised only when an adapter is active; the next
  // test shows the same name becoming "codex-cli".
  EXPECT_EQ(record["agent"], "Codex");
  EXPECT_EQ(record["developer"], "kept");
  Json filled = enriched(Json::object());
  EXPECT_EQ(filled["developer"]["git_author_name"], "Config Dev");
  EXPECT_FALSE(filled.contains("agent"));
  // With no agent running, telemetry is not expected, so its absence must not produce a warning.
  EXPECT_TRUE(messages_at(core::LogLevel::warning).empty());
}

TEST_F(EnrichTest, TheActiveAdapterFillsAgentSessionAndTelemetry) {
  Adapter cursor = fake("cursor", "anysphere");
  cursor->active = true;
  cursor->current_session = "cur-1";
  // Telemetry is keyed by session id, so the model shows which session was asked for: "cur-1" when
  // the attestation names none, and "named" further down when it does.
  cursor->telemetry["cur-1"] = FakeAdapter::make_telemetry("gpt-x");
  use_adapters({cursor});

  Json record = enriched(Json::object());
  EXPECT_EQ(record["agent"], "cursor");
  EXPECT_EQ(record["agent_provider"], "anysphere");
  EXPECT_EQ(record["agent_session_id"], "cur-1");
  Json telemetry = record["telemetry"];
  EXPECT_EQ(telemetry["model"], "gpt-x");
  // Walks backwards from the end to check the order as well: source and then agent_runtime come
  // after what the adapter itself supplied.
  auto it = telemetry.end();
  EXPECT_EQ((--it).key(), "agent_runtime");
  EXPECT_EQ(it.value(), "cursor");
  EXPECT_EQ((--it).key(), "source");
  EXPECT_EQ(it.value(), "adapter_direct");

  // An agent that named itself is only normalised, and gets no provider.
  Json named = enriched({{"agent", "Codex"}, {"agent_provider", "kept"}});
  EXPECT_EQ(named["agent"], "codex-cli");
  EXPECT_EQ(named["agent_provider"], "kept");
  EXPECT_FALSE(enriched({{"agent", "codex"}}).contains("agent_provider"));

  // The session the attestation names is the one asked for.
  cursor->telemetry["named"] = FakeAdapter::make_telemetry("named-model");
  EXPECT_EQ(enriched({{"agent_session_id", "named"}})["telemetry"]["model"], "named-model");

  // Both present: the adapter is not asked at all.
  int calls = cursor->telemetry_calls;
  // The count was taken just before, so an unchanged number proves that no question was asked,
  // which the resulting record alone would not show.
  enriched({{"agent_session_id", "x"}, {"telemetry", {{"model", "own"}}}});
  EXPECT_EQ(cursor->telemetry_calls, calls);
}

TEST_F(EnrichTest, MissingOrFailingTelemetryIsAWarningNotAFailure) {
  Adapter claude = fake("claude-code", "anthropic");
  claude->active = true;
  use_adapters({claude});
  Json record = enriched({{"summary", "x"}});
  EXPECT_FALSE(record.contains("telemetry"));
  EXPECT_EQ(messages_at(core::LogLevel::warning), std::vector<std::string>{"No telemetry source for claude-code"});
  // An exception thrown by the adapter must stay inside the enrichment. The record comes back
  // without telemetry, as if none had been found.
  claude->telemetry_throws = true;
  EXPECT_FALSE(enriched({{"summary", "x"}}).contains("telemetry"));
}

TEST_F(EnrichTest, UnsafeSessionIdsNeverReachAnAdapter) {
  Adapter claude = fake("claude-code", "anthropic");
  claude->active = true;
  // The fake would answer for this id if it were asked. The missing telemetry therefore shows that
  // the id was stopped earlier, which the count of 0 calls confirms.
  claude->telemetry["../../etc/passwd"] = FakeAdapter::make_telemetry("m");
  use_adapters({claude});
  EXPECT_FALSE(enriched({{"agent_session_id", "../../etc/passwd"}}).contains("telemetry"));
  EXPECT_EQ(claude->telemetry_calls, 0);
}

// --- Task types and unattested records ---------------------------------------------------------------

TEST(TaskType, SubjectPrefixThenBranch) {
  struct Case {
    std::optional<std::string> subject;
    std::optional<std::string> branch;
    std::optional<std::string> expected;
  };
  // The subject is tried first: leading whitespace is skipped, case is ignored, one scope in
  // parentheses and a "!" may follow, and the colon must come directly after. "fix : typo" and
  // "fix(a)(b): x" therefore fail. With no known prefix, as in "wip: spike", the branch part
  // before its first slash decides, so "hotfix/crash" gives bug-fix, while "feat-login" has no
  // slash and "users/bob/fix" starts with users.
  const std::vector<Case> cases = {
      {"feat(auth)!: add login", std::nullopt, "feature"},
      {"  fix: typo", std::nullopt, "bug-fix"},
      {"Docs: readme", std::nullopt, "docs"},
      {"PERF: faster", std::nullopt, "chore"},
      {"fix : typo", std::nullopt, std::nullopt},
      {"fix(a)(b): x", std::nullopt, std::nullopt},
      {"release-1: x", std::nullopt, std::nullopt},
      {"feat", std::nullopt, std::nullopt},
      {"wip: spike", "hotfix/crash", "bug-fix"},
      {"feat: x", "chore/deps", "feature"},
      {"update", "Feature/login", "feature"},
      {"update", "feat-login", std::nullopt},
      {"update", "users/bob/fix", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"\xe2\x80\x83test: em-space lead", std::nullopt, "test"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(infer_task_type(c.subject, c.branch), c.expected)
        << c.subject.value_or("<none>") << " on " << c.branch.value_or("<none>");
}

class RecordTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
  }
};

TEST_F(RecordTest, UnattestedRecordShape) {
  // Blanks the configured address, so the one expected in the record can come from the commit
  // alone.
  git({"config", "user.email", ""});
  std::string sha = commit("a.txt", "a\n", "feat: the thing\n\nbody");
  // The telemetry brings its own session_id, which differs from the "s-9" in the options. The
  // writer fills that field only where it is missing, so "own" must survive.
  Json telemetry = {{"session_id", "own"}, {"model", "m1"}, {"tokens", {{"input", 1}}}};
  CommitRecordOptions options;
  options.source = "backfill";
  options.agent_name = "codex-cli";
  options.agent_provider = "openai";
  options.session_id = "s-9";
  options.telemetry = telemetry;
  // developer_from_commit takes precedence over a developer that is passed in. Were it the other
  // way round, the record would hold this text instead of the author's name and address.
  options.developer = Json("ignored");
  options.developer_from_commit = true;
  BackfillResult result = write_commit_record(root_, sha, options);
  EXPECT_EQ(result, (BackfillResult{sha, true, "", true}));
  Json record = archived(sha);
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  // The order is part of what is checked, because the archive is written in the record's own key
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "timestamp", "agent", "agent_provider", "agent_model",
                                            "agent_session_id", "developer", "provenance", "task_type",
                                            "task_type_source", "summary", "telemetry"}));
  // The timestamp is the author date in strict ISO form. It is read back from git, as the time of
  // the commit differs on each run.
  EXPECT_EQ(record["timestamp"], core::py_strip(git({"show", "-s", "--format=%aI", sha})));
  EXPECT_EQ(record["developer"], (Json{{"git_author_name", "Test Author"}, {"git_author_email", "author@example.com"}}));
  EXPECT_EQ(record["provenance"], (Json{{"type", "ad-hoc"}, {"ref", "backfill"}}));
  EXPECT_EQ(record["task_type"], "feature");
  EXPECT_EQ(record["task_type_source"], "inferred");
  EXPECT_EQ(record["summary"], "feat: the thing");
  EXPECT_EQ(record["telemetry"]["session_id"], "own");
  EXPECT_FALSE(lines_for(sha).at(0).contains("event"));
}

TEST_F(RecordTest, DeclaredTaskTypeAndGitSilence) {
  std::string sha = commit("a.txt", "a\n", "fix: x");
  CommitRecordOptions options;
  options.source = "harness";
  options.agent_name = "unknown";
  options.task_type = "docs";
  options.branch = "feat/y";
  // A tokens entry that is an empty map does not count as usage, so result.tokens is false
  // although telemetry was passed.
  options.telemetry = Json{{"tokens", Json::object()}};
  options.event = "commit_unattested";
  BackfillResult result = write_commit_record(root_, sha, options);
  EXPECT_FALSE(result.tokens);
  Json record = archived(sha);
  // Three sources disagree: the subject says bug-fix, the branch says feature, and the option says
  // docs. The declared type wins and is marked as declared, so it can be told from an inferred
  // one.
  EXPECT_EQ(record["task_type"], "docs");
  EXPECT_EQ(record["task_type_source"], "declared");
  EXPECT_FALSE(record.contains("agent_model"));
  EXPECT_FALSE(record.contains("provenance"));
  EXPECT_EQ(lines_for(sha).at(0)["event"], "commit_unattested");

  // A commit git does not know still gets its record, empty where git was silent;
  // recording the same commit again is refused.
  std::string ghost(40, '7');
  CommitRecordOptions plain;
  plain.source = "harness";
  plain.agent_name = "unknown";
  plain.branch = "fix/z";
  EXPECT_TRUE(write_commit_record(root_, ghost, plain).written);
  EXPECT_EQ(archived(ghost)["timestamp"], "");
  EXPECT_EQ(archived(ghost)["summary"], "");
  // There is no subject to read from an unknown commit, so the type comes from the branch in the
  // options, "fix/z".
  EXPECT_EQ(archived(ghost)["task_type"], "bug-fix");
  EXPECT_EQ(write_commit_record(root_, ghost, plain), (BackfillResult{ghost, false, "already recorded"}));
}

// --- Capture -----------------------------------------------------------------------------------------

class CaptureCommitTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
    claude_ = fake("claude-code", "anthropic");
    codex_ = fake("codex-cli", "openai");
    // Neither adapter is made active here, so a capture finds no ambient agent unless a test
    // switches one on.
    use_adapters({claude_, codex_});
  }
  Adapter claude_;
  Adapter codex_;
};

TEST_F(CaptureCommitTest, TheSameCommitIsRecordedOnce) {
  std::string sha = commit("a.txt", "a\n", "a");
  BackfillResult first = capture_commit(root_, "HEAD");
  EXPECT_TRUE(first.written);
  EXPECT_EQ(first.commit, sha);
  // Written after the commit was recorded. The second capture must stop at the existing record
  // before it looks at the pending file, or this attestation would be used up for a commit that
  // needs none.
  write_pending({{"summary", "late"}});
  EXPECT_EQ(capture_commit(root_, "HEAD"), (BackfillResult{sha, false, "already recorded"}));
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_EQ(lines_for(sha).size(), 1u);
  // A revision that cannot be resolved is handed back as it was given, since there is no full name
  // to answer with.
  EXPECT_EQ(capture_commit(root_, "nope"), (BackfillResult{"nope", false, "no such commit in this repo"}));
}

TEST_F(CaptureCommitTest, NoCommitsYet) {
  fs::path empty = base_ / "empty";
  fs::create_directories(empty);
  git({"init", "-q"}, empty);
  EXPECT_EQ(capture_commit(empty, "HEAD"), (BackfillResult{"HEAD", false, "no such commit in this repo"}));
  EXPECT_FALSE(record_commit(empty));
}

TEST_F(CaptureCommitTest, APendingAttestationRecordsTheCommit) {
  write("a.txt", "a\n");
  git({"add", "a.txt"});
  write_pending(attestation_for_staged("Add a"));
  git({"commit", "-q", "-m", "a"});
  BackfillResult result = capture_commit(root_, "HEAD");
  EXPECT_TRUE(result.written);
  // Separates a commit recorded from its attestation from one recorded without; written is true in
  // both cases.
  EXPECT_TRUE(result.attested);
  EXPECT_EQ(archived(head())["summary"], "Add a");
  EXPECT_FALSE(fs::exists(pending_file()));
}

TEST_F(CaptureCommitTest, AnAttestationForAnEarlierCommitIsFiledThereAndThisOneRecordedToo) {
  write("a.txt", "a\n");
  git({"add", "a.txt"});
  write_pending(attestation_for_staged("Add a"));
  git({"commit", "-q", "-m", "a"});
  std::string a = head();
  std::string b = commit("b.txt", "b\n", "b");
  // Consuming the pending file and recording the commit are two steps. The hash sends the
  // attestation to a, which leaves b without a record, so b gets an unattested one; written is
  // true for b and attested is false.
  BackfillResult result = capture_commit(root_, b);
  EXPECT_TRUE(result.written);
  EXPECT_FALSE(result.attested);
  EXPECT_EQ(archived(a)["summary"], "Add a");
  EXPECT_EQ(lines_for(b).at(0)["event"], "commit_unattested");
}

TEST_F(CaptureCommitTest, PendingLeftAloneWhenNotToBeConsumed) {
  std::string sha = commit("a.txt", "a\n", "a");
  write_pending({{"summary", "for the next commit"}});
  CaptureOptions options;
  options.consume_pending = false;
  EXPECT_TRUE(capture_commit(root_, sha, options).written);
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_EQ(lines_for(sha).at(0)["event"], "commit_unattested");
}

TEST_F(CaptureCommitTest, APendingFileThatCannotBeReadStopsTheCaptureForARetry) {
  std::string sha = commit("a.txt", "a\n", "a");
  // A directory at the pending path fails on reading, which may pass. Recording the commit as
  // unattested now would be premature, so the capture ends with the system's error as its reason
  // and the commit stays unrecorded.
  fs::create_directories(pending_file());
  BackfillResult result = capture_commit(root_, sha);
  EXPECT_FALSE(result.written);
  EXPECT_NE(result.reason.find("[Errno"), std::string::npos) << result.reason;
  EXPECT_FALSE(already_recorded(root_, sha));
}

TEST_F(CaptureCommitTest, ARejectedPendingFileDoesNotCostTheCommitItsRecord) {
  std::string sha = commit("a.txt", "a\n", "a");
  // This file can be read but not parsed, and trying again would not help. It is moved out of the
  // way and the commit is recorded without it, in contrast to the unreadable file of the previous
  // test.
  write(".trelbo/.commit-attestation.yaml", "summary: [broken\n");
  BackfillResult result = capture_commit(root_, sha);
  EXPECT_TRUE(result.written);
  EXPECT_FALSE(result.attested);
  EXPECT_FALSE(fs::exists(pending_file()));
}

TEST_F(CaptureCommitTest, SessionAttribution) {
  claude_->telemetry["sess-b"] = FakeAdapter::make_telemetry("claude-model");
  struct Case {
    std::optional<std::string> session;
    std::optional<std::string> agent;
    std::string expected_agent;
    // Empty when the record must not have a session id at all. An id no adapter knows is kept only
    // together with a declared agent that the registry knows.
    std::optional<std::string> expected_session;
    bool telemetry;
  };
  const std::vector<Case> cases = {
      // The declared agent does not know the session, another adapter does: that one wins.
      {"sess-b", "codex", "claude-code", "sess-b", true},
      // Nobody knows it: the declared agent with the session, without telemetry.
      {"unknown-session", "codex-cli", "codex-cli", "unknown-session", false},
      // Nobody knows it and nothing was declared (or a name the registry lacks).
      {"unknown-session", std::nullopt, "unknown", std::nullopt, false},
      {"unknown-session", "vim", "unknown", std::nullopt, false},
      // No session and no ambient agent.
      {"", std::nullopt, "unknown", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The counter gives each case a change of its own and so a commit of its own; a repeated
    // commit would be answered with "already recorded".
    std::string sha = commit("f.txt", std::to_string(sha_counter_++), "change");
    CaptureOptions options;
    options.session_id = c.session;
    options.agent = c.agent;
    BackfillResult result = capture_commit(root_, sha, options);
    ASSERT_TRUE(result.written) << result.reason;
    EXPECT_EQ(result.tokens, c.telemetry);
    Json record = archived(sha);
    EXPECT_EQ(record["agent"], c.expected_agent) << c.session.value_or("") << "/" << c.agent.value_or("");
    EXPECT_EQ(record.contains("agent_session_id") ? std::optional<std::string>(record["agent_session_id"]) : std::nullopt,
              c.expected_session);
    EXPECT_EQ(record.contains("telemetry"), c.telemetry);
    EXPECT_EQ(record["source"], "harness");
    EXPECT_EQ(record["developer"]["git_author_name"], "Config Dev");
  }
  std::string sha = commit("f.txt", "hinted", "change");
  CaptureOptions options;
  options.session_id = "sess-b";
  options.agent = "claude-code";
  capture_commit(root_, sha, options);
  // No source was set in the options, so this is the capture's default, the same "harness" that
  // the records above carry, and it is written into the telemetry too.
  EXPECT_EQ(archived(sha)["telemetry"]["source"], "harness");
  EXPECT_EQ(archived(sha)["telemetry"]["session_id"], "sess-b");
}

TEST_F(CaptureCommitTest, AmbientAgentOrNone) {
  codex_->active = true;
  codex_->current_session = "codex-now";
  codex_->telemetry["codex-now"] = FakeAdapter::make_telemetry("gpt");
  git({"checkout", "-q", "-b", "fix/login"});
  // The subject has no type prefix, so the branch checked out above decides the task type.
  std::string a = commit("a.txt", "a\n", "tidy things");
  BackfillResult result = capture_commit(root_, a);
  EXPECT_TRUE(result.tokens);
  Json record = archived(a);
  EXPECT_EQ(record["agent"], "codex-cli");
  EXPECT_EQ(record["agent_provider"], "openai");
  EXPECT_EQ(record["agent_session_id"], "codex-now");
  EXPECT_EQ(record["agent_model"], "gpt");
  EXPECT_EQ(record["task_type"], "bug-fix");  // from the checked-out branch
  EXPECT_EQ(lines_for(a).at(0)["branch"], "fix/login");

  // Not ambient: the running agent gets no credit and the developer is the author.
  std::string b = commit("b.txt", "b\n", "tidy more");
  CaptureOptions options;
  // A walk over older commits must not credit them to whatever runs now. The codex adapter is
  // still active at this point, so "unknown" can come only from this switch.
  options.attribute_ambient = false;
  options.source = "catch_up";
  capture_commit(root_, b, options);
  Json other = archived(b);
  EXPECT_EQ(other["agent"], "unknown");
  // The branch fix/login is still checked out and gave the first commit its type. For a commit
  // found by a walk the current branch says nothing about where it was made, so no type is derived
  // from it.
  EXPECT_FALSE(other.contains("task_type"));
  EXPECT_EQ(other["developer"], (Json{{"git_author_name", "Test Author"}, {"git_author_email", "author@example.com"}}));
  EXPECT_EQ(other["source"], "catch_up");
}

// Without a running agent, the commit itself says who made it: aider signs its
// commits by name or trailer. Its subject and author date are the record's summary
// and timestamp, as git shows them.
TEST_F(CaptureCommitTest, WhatTheCommitItselfSays) {
  struct Case {
    std::string author;
    std::string committer;
    std::string message;
    std::string agent;
    std::string summary;
  };
  // The first three cases are signatures: "(aider)" after the committer's name, after the author's
  // name, and a co-author trailer. Naming aider in the body is not one. The last two pin the
  // summary: leading spaces are kept, and the lines before the first blank line are joined with a
  // space.
  const Case cases[] = {
      {"Ann Dev <ann@example.com>", "Ann Dev (aider)", "feat: add parser", "aider", "feat: add parser"},
      {"Ann Dev (aider) <ann@example.com>", "Ann Dev", "fix: parser", "aider", "fix: parser"},
      {"Ann Dev <ann@example.com>", "Ann Dev", "add parser\n\nCo-authored-by: aider (gpt-4o) <noreply@aider.chat>",
       "aider", "add parser"},
      {"Ann Dev <ann@example.com>", "Ann Dev", "  indented subject\n\nbody about aider (not signed)", "unknown",
       "  indented subject"},
      {"Ann Dev <ann@example.com>", "Ann Dev", "one line\nand its second line\n\nbody", "unknown",
       "one line and its second line"},
  };
  // The registry as shipped holds aider, which no variable announces.
  agents::ScopedAdapters with_aider({claude_, codex_, std::make_shared<agents::AiderAdapter>()});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The committer can be set through the environment only, while the author has an option of its
    // own. The variable holds for the whole process, so the usual name is put back right after the
    // commit.
    core::setenv_value("GIT_COMMITTER_NAME", c.committer);
    write("f" + std::to_string(++n) + ".txt", c.message);
    git({"add", "-A"});
    // The date option sets the author date and leaves the commit date at the present, so the
    // timestamp checked below shows which of the two is recorded. The +02:00 offset must survive
    // as well.
    git({"commit", "-q", "--author", c.author, "--date", "2024-05-01T10:00:00+02:00", "-m", c.message});
    core::setenv_value("GIT_COMMITTER_NAME", "Test Author");
    const std::string sha = head();
    ASSERT_TRUE(capture_commit(root_, sha).written);
    Json record = archived(sha);
    EXPECT_EQ(record["agent"], c.agent);
    EXPECT_EQ(record["summary"], c.summary);
    EXPECT_EQ(record["timestamp"], "2024-05-01T10:00:00+02:00");
    EXPECT_EQ(record["developer"],
              (Json{{"git_author_name", "Config Dev"}, {"git_author_email", "config.dev@example.com"}}));
  }
}

// A commit is named as git names revisions; what names no commit is refused.
TEST_F(CaptureCommitTest, TheRevisionNamesTheCommit) {
  const std::string sha = commit("a.txt", "a\n", "first");
  // An annotated tag is an object of its own. "v1" names the tag first and has to be followed to
  // the commit it points at.
  git({"tag", "-a", "-m", "release", "v1"});
  // A tree exists in the repository and can be resolved, yet it is no commit. Checking just that
  // the name resolves would let it through.
  const std::string tree = core::py_strip(git({"rev-parse", "HEAD^{tree}"}));
  struct Case {
    std::string revision;
    std::optional<std::string> recorded;  // the full name recorded, or refused
  };
  // "--all" looks like an option to git and must be refused as a revision, not obeyed. The first
  // four rows name the same commit and differ only in how.
  const Case cases[] = {
      {sha.substr(0, 10), sha}, {"v1", sha}, {"main", sha}, {tree, std::nullopt}, {"--all", std::nullopt},
      {"no-such-branch", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    // All cases concern one commit, so the archive and the log of the previous round are removed.
    // Otherwise the second case would be refused as already recorded.
    fs::remove_all(root_ / ".trelbo" / "attestations");
    fs::remove(log_path());
    BackfillResult result = capture_commit(root_, c.revision);
    if (c.recorded) {
      EXPECT_EQ(result, (BackfillResult{*c.recorded, true}));
      EXPECT_EQ(archived(*c.recorded)["summary"], "first");
    } else {
      EXPECT_EQ(result, (BackfillResult{c.revision, false, std::string(REASON_NO_SUCH_COMMIT)}));
    }
  }
}

TEST_F(CaptureCommitTest, FailuresBecomeReasons) {
  std::string sha = commit("a.txt", "a\n", "a");
  write(".trelbo/attestations", "not a directory");
  BackfillResult result = capture_commit(root_, "HEAD");
  EXPECT_FALSE(result.written);
  // On a failure the result carries the revision as the caller gave it, not the resolved commit.
  EXPECT_EQ(result.commit, "HEAD");
  EXPECT_TRUE(core::starts_with(result.reason, "OSError: [Errno")) << result.reason;
  EXPECT_TRUE(logged("capture_commit failed for HEAD (best-effort)"));
  // The same failure reaches this caller as an empty answer instead of an exception, so a hook
  // that calls it is not brought down.
  EXPECT_FALSE(record_commit(root_));
}

TEST_F(CaptureCommitTest, RecordCommitAnswersHeadWhenRecorded) {
  std::string sha = commit("a.txt", "a\n", "a");
  EXPECT_EQ(record_commit(root_, "attestation_skipped"), sha);
  // Being recorded already counts as success here, so the commit is answered again. The event
  // checked below is still that of the first call, since the second one wrote nothing.
  EXPECT_EQ(record_commit(root_), sha);
  Json line = lines_for(sha).at(0);
  EXPECT_EQ(line["event"], "attestation_skipped");
  EXPECT_EQ(archived(sha)["source"], "post_commit");
  // Maps the short reason word to the event written in the line. An unknown word gives no event
  // rather than passing through as one.
  EXPECT_EQ(record_reason_event("skipped"), "attestation_skipped");
  EXPECT_EQ(record_reason_event("unattested"), "commit_unattested");
  EXPECT_FALSE(record_reason_event("other"));
}

// A grown log still knows the commits it recorded: one recorded long ago (before the
// log had an index), one in the middle and the newest (in the part appended since the
// index was brought up) are never recorded again, even with their archives gone, as
// the upload's remedy for a broken archive has it; a new commit is recorded once.
TEST_F(CaptureCommitTest, AGrownLogKnowsTheCommitsItRecordedLongAgo) {
  std::vector<std::pair<std::string, std::string>> recorded;
  for (const char* when : {"long ago", "in the middle", "the newest"}) {
    // Each growth exceeds the size from which an index is kept and the part that may stay
    // unindexed, taken together. It is skipped before the first commit, so that one is recorded
    // while the log is still small.
    if (!recorded.empty()) grow_log(LOG_INDEX_FROM_BYTES + LOG_UNINDEXED_MAX_BYTES);
    const std::string sha = commit("a.txt", std::string(when) + "\n", when);
    ASSERT_EQ(record_commit(root_), sha);
    recorded.emplace_back(when, sha);
  }
  EXPECT_TRUE(fs::is_regular_file(log_path().string() + ".commits"));
  for (const auto& [when, sha] : recorded) {
    SCOPED_TRACE(when);
    // Without the archive the log is the only place left that knows the commit, so the answers
    // below cannot come from a look at the archive directory.
    fs::remove(archive(sha));
    EXPECT_TRUE(already_recorded(root_, sha));
    EXPECT_EQ(capture_commit(root_, sha), (BackfillResult{sha, false, "already recorded"}));
    EXPECT_EQ(record_backfill(root_, sha, "session-1", std::nullopt), (BackfillResult{sha, false, "already recorded"}));
    EXPECT_EQ(lines_for(sha).size(), 1u);
  }
  const std::string fresh = commit("a.txt", "fresh\n", "fresh");
  // The lookup must also say no. A commit the log lacks is not mistaken for a recorded one, and
  // the next call then records it.
  EXPECT_FALSE(already_recorded(root_, fresh));
  EXPECT_EQ(record_commit(root_), fresh);
  fs::remove(archive(fresh));
  EXPECT_EQ(record_commit(root_), fresh);  // its line, the log's last, is found
  EXPECT_EQ(lines_for(fresh).size(), 1u);
}

TEST_F(CaptureCommitTest, RecordCommitLeavesAnAttestationWrittenForOtherChanges) {
  // The hook records HEAD as unattested; a pending attestation written meanwhile for
  // the next change (its hash matches no commit) stays for that change.
  std::string first = commit("a.txt", "a\n", "a");
  write_pending({{"staged_diff_hash", std::string(64, 'f')}, {"summary", "the next change"}});
  EXPECT_EQ(record_commit(root_), first);
  EXPECT_EQ(lines_for(first).at(0)["event"], "commit_unattested");
  // An unattested record may lack a summary, so a null default is given; the point is merely that
  // the other change's text did not end up here.
  EXPECT_NE(archived(first).value("summary", Json()), "the next change");
  EXPECT_TRUE(fs::exists(root_ / ".trelbo" / ".commit-attestation.yaml"));

  // One whose hash matches HEAD's diff was written for HEAD: it is filed there.
  std::string second = commit("b.txt", "b\n", "b");
  write_pending({{"staged_diff_hash", core::commit_diff_hash(root_, second).value()}, {"summary", "for b"}});
  EXPECT_EQ(record_commit(root_), second);
  EXPECT_EQ(lines_for(second).at(0)["summary"], "for b");
  EXPECT_FALSE(lines_for(second).at(0).contains("event"));
  EXPECT_FALSE(fs::exists(root_ / ".trelbo" / ".commit-attestation.yaml"));
}

TEST_F(CaptureCommitTest, AttachUpgradesAnUnattestedRecord) {
  std::string sha = commit("a.txt", "a\n", "a");
  EXPECT_EQ(attach_pending_attestation(root_, sha), (BackfillResult{sha, false, "no pending attestation file"}));
  EXPECT_EQ(attach_pending_attestation(root_, "zzz").reason, "no such commit in this repo");
  // Both commits get unattested lines, with this one first. That order is what the checks on
  // lines[0] and lines[1] rely on after the upgrade.
  capture_commit(root_, sha);
  std::string other = commit("b.txt", "b\n", "b");
  capture_commit(root_, other);
  // An attestation that cannot show it is of this commit's change is not attached.
  const std::string own = core::commit_diff_hash(root_, sha).value();
  // Two ways to fail the check: no hash at all, and a hash of some other change. Naming the commit
  // does not make up for either, so the file stays and the line keeps its event.
  for (const Json& foreign : {Json{{"summary", "explained"}}, Json{{"staged_diff_hash", std::string(64, 'a')}}}) {
    write_pending(foreign);
    EXPECT_EQ(attach_pending_attestation(root_, sha), (BackfillResult{sha, false, "written for other changes"}))
        << foreign.dump();
    EXPECT_TRUE(fs::exists(root_ / ".trelbo" / ".commit-attestation.yaml"));
    EXPECT_EQ(log_lines().at(0).value("event", ""), "commit_unattested");
  }
  write_pending({{"staged_diff_hash", own}, {"summary", "explained"}, {"agent", "codex"}});
  // The shortened name is resolved first, and the result carries the full one.
  BackfillResult result = attach_pending_attestation(root_, sha.substr(0, 10));
  EXPECT_EQ(result.commit, sha);
  EXPECT_TRUE(result.written);
  EXPECT_TRUE(result.attested);
  std::vector<Json> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["commit"], sha);
  EXPECT_EQ(lines[0]["summary"], "explained");
  EXPECT_FALSE(lines[0].contains("event"));
  EXPECT_EQ(lines[1]["commit"], other);
}

// A change made twice (removed and made again, or picked onto another branch): the
// attestation a person attaches goes to the commit they name, whose patch it is, not to
// the other commit of the same patch the hash finds first.
TEST_F(CaptureCommitTest, AttachGoesToTheNamedCommitOfTwoWithTheSamePatch) {
  const std::string named = commit("c.txt", "c\n", "c");
  capture_commit(root_, named);
  // Removing the file brings back the state before the first commit. Adding the same content again
  // then gives the same patch, and with it the same hash, under a different commit.
  git({"rm", "-q", "c.txt"});
  git({"commit", "-q", "-m", "no c"});
  capture_commit(root_, "HEAD");
  const std::string again = commit("c.txt", "c\n", "c again");
  capture_commit(root_, again);
  const std::optional<std::string> hash = core::commit_diff_hash(root_, named);
  ASSERT_TRUE(hash);
  // The precondition of the whole test. If the hashes differed, the attestation would fit one
  // commit only and nothing would be decided here.
  ASSERT_EQ(core::commit_diff_hash(root_, again), hash);

  write_pending({{"staged_diff_hash", *hash}, {"summary", "the first c"}});
  const BackfillResult result = attach_pending_attestation(root_, named);
  EXPECT_EQ(result.commit, named);
  EXPECT_TRUE(result.written);
  EXPECT_TRUE(result.attested);
  EXPECT_EQ(lines_for(named).at(0)["summary"], "the first c");
  EXPECT_FALSE(lines_for(named).at(0).contains("event"));
  // The twin keeps its unattested line, so the hash was used to confirm the named commit and not
  // to choose one.
  EXPECT_EQ(lines_for(again).at(0)["event"], "commit_unattested");
  EXPECT_FALSE(fs::exists(root_ / ".trelbo" / ".commit-attestation.yaml"));
}

// A commit recorded on a side branch and attached to from another branch keeps its
// branch: the label says where the commit was made, not what is checked out when the
// person attaches.
TEST_F(CaptureCommitTest, AttachKeepsTheBranchTheLineWasRecordedOn) {
  commit("base.txt", "base\n", "base");
  const std::string home_branch = git({"symbolic-ref", "--short", "HEAD"});
  git({"checkout", "-q", "-b", "side"});
  const std::string on_side = commit("s.txt", "s\n", "s");
  capture_commit(root_, on_side);
  ASSERT_EQ(lines_for(on_side).at(0)["branch"], "side");
  // Git ends the branch name with a line feed, which checkout would take as part of the name. For
  // "main\n" the last other character is at index 3, so 4 characters are kept.
  git({"checkout", "-q", home_branch.substr(0, home_branch.find_last_not_of("\n") + 1)});
  const std::optional<std::string> hash = core::commit_diff_hash(root_, on_side);
  ASSERT_TRUE(hash);

  write_pending({{"staged_diff_hash", *hash}, {"summary", "the side change"}});
  const BackfillResult result = attach_pending_attestation(root_, on_side);
  EXPECT_TRUE(result.attested);
  EXPECT_EQ(lines_for(on_side).at(0)["summary"], "the side change");
  EXPECT_EQ(lines_for(on_side).at(0)["branch"], "side");
}

// --- Backfill ------------------------------------------------------------------------------------------

class BackfillTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    init_configured();
    devin_ = fake("devin", "cognition");
    claude_ = fake("claude-code", "anthropic");
    // The devin adapter comes first and knows no session. Finding "past" means going on to the
    // next adapter, and the records must name claude-code.
    use_adapters({devin_, claude_});
    claude_->telemetry["past"] = FakeAdapter::make_telemetry("opus");
  }
  Adapter devin_;
  Adapter claude_;
};

TEST_F(BackfillTest, NewRecordFromTheRecognisingAdapter) {
  std::string sha = commit("a.txt", "a\n", "refactor: split");
  BackfillResult result = record_backfill(root_, sha.substr(0, 8), "past", std::nullopt);
  EXPECT_EQ(result, (BackfillResult{sha, true, "", true}));
  Json record = archived(sha);
  EXPECT_EQ(record["agent"], "claude-code");
  EXPECT_EQ(record["agent_provider"], "anthropic");
  EXPECT_EQ(record["agent_model"], "opus");
  EXPECT_EQ(record["source"], "backfill");
  EXPECT_EQ(record["task_type"], "refactor");
  // Unlike a capture, a backfill is given no developer, and none is filled in from the
  // configuration.
  EXPECT_FALSE(record.contains("developer"));
  EXPECT_EQ(record["telemetry"]["source"], "backfill");
  EXPECT_EQ(record["telemetry"]["session_id"], "past");
  EXPECT_FALSE(lines_for(sha).at(0).contains("event"));
  // The check goes by the commit. A different session and a declared type do not open a record
  // that already has telemetry.
  EXPECT_EQ(record_backfill(root_, sha, "other", "docs"), (BackfillResult{sha, false, "already recorded"}));
}

TEST_F(BackfillTest, Refusals) {
  std::string sha = commit("a.txt", "a\n", "a");
  EXPECT_EQ(record_backfill(root_, "nope", "past", std::nullopt),
            (BackfillResult{"nope", false, "no such commit in this repo"}));
  EXPECT_EQ(record_backfill(root_, sha, "who", std::nullopt).reason, "no agent transcript found for session who");
  claude_->telemetry["modelless"] = FakeAdapter::make_telemetry("");
  // The transcript exists but has no model, which differs from a session nobody knows and gets a
  // reason of its own.
  claude_->telemetry["modelless"].model.reset();
  EXPECT_EQ(record_backfill(root_, sha, "modelless", std::nullopt).reason,
            "transcript for session modelless names no model");
  // None of the refusals above may leave a trace, or a later backfill with the right session would
  // be turned away.
  EXPECT_FALSE(already_recorded(root_, sha));
}

TEST_F(BackfillTest, AnUnattributedCaptureIsEnrichedInPlace) {
  git({"checkout", "-q", "-b", "old-work"});
  std::string sha = commit("a.txt", "a\n", "update things");
  capture_commit(root_, sha);
  ASSERT_EQ(archived(sha)["agent"], "unknown");
  // Moves off the branch the commit was recorded on. The line has to keep "old-work", which it
  // would lose if the rewrite asked git for the current branch.
  git({"checkout", "-q", "-b", "elsewhere"});

  BackfillResult result = record_backfill(root_, sha, "past", "test");
  EXPECT_TRUE(result.written);
  EXPECT_TRUE(result.enriched);
  EXPECT_TRUE(result.tokens);
  Json record = archived(sha);
  EXPECT_EQ(record["agent"], "claude-code");
  EXPECT_EQ(record["agent_provider"], "anthropic");
  EXPECT_EQ(record["agent_model"], "opus");
  EXPECT_EQ(record["agent_session_id"], "past");
  EXPECT_EQ(record["task_type"], "test");
  EXPECT_EQ(record["task_type_source"], "declared");
  std::vector<Json> lines = lines_for(sha);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["branch"], "old-work");
  // The event stays, because a transcript shows which agent worked but is not an attestation.
  // Attaching a pending attestation is what removes it.
  EXPECT_EQ(lines[0]["event"], "commit_unattested");
  EXPECT_EQ(lines[0]["synced"], false);
  // Now it carries telemetry: any further backfill is "already recorded".
  EXPECT_EQ(record_backfill(root_, sha, "past", std::nullopt).reason, "already recorded");
}

TEST_F(BackfillTest, EnrichmentKeepsWhatTheRecordAnswered) {
  std::string sha = commit("a.txt", "a\n", "docs: explain");
  // A telemetry entry of null counts as missing, so this attested record may still be enriched.
  // Agent, summary and task type are answered and must stay as they are.
  write_pending({{"summary", "attested"}, {"agent", "codex-cli"}, {"task_type", "feature"}, {"telemetry", nullptr}});
  process_pending_attestation(root_, sha);
  BackfillResult result = record_backfill(root_, sha, "past", "test");
  EXPECT_TRUE(result.enriched);
  Json record = archived(sha);
  EXPECT_EQ(record["agent"], "codex-cli");
  EXPECT_EQ(record["summary"], "attested");
  // Neither the declared "test" nor the "docs" of the subject replaces the type in the record. As
  // nothing was filled in, no task_type_source appears.
  EXPECT_EQ(record["task_type"], "feature");
  EXPECT_FALSE(record.contains("task_type_source"));
  EXPECT_EQ(record["telemetry"]["model"], "opus");
}

TEST_F(BackfillTest, WhatIsNotEnrichable) {
  std::string sha = commit("a.txt", "a\n", "a");
  EXPECT_FALSE(enrichable_record(root_, sha));
  // A log line without an archive (a fresh clone).
  append_log_entry(log_path(), {{"commit", sha}, {"synced", false}});
  EXPECT_FALSE(enrichable_record(root_, sha));
  EXPECT_EQ(record_backfill(root_, sha, "past", std::nullopt).reason, "already recorded");
  // The refusal comes before the search for the session, so no adapter had to read a transcript
  // for nothing.
  EXPECT_EQ(claude_->telemetry_calls, 0);
  // Archives that must not be rewritten: an empty one, a list, one that already has telemetry, one
  // that does not parse, and one that is not valid UTF-8.
  for (const std::string& text : {std::string(""), std::string("- a\n"), std::string("telemetry: {model: x}\n"),
                                  std::string("a: [\n"), std::string("a: \"\xff\"\n")}) {
    write(".trelbo/attestations/" + sha + ".yaml", text);
    EXPECT_FALSE(enrichable_record(root_, sha)) << text;
  }
  // An empty map and a null both mean that telemetry is still missing, so these two records are
  // open to a backfill. The agent need not be present.
  for (const std::string& text : {std::string("telemetry: {}\n"), std::string("telemetry: null\nagent: unknown\n")}) {
    write(".trelbo/attestations/" + sha + ".yaml", text);
    EXPECT_TRUE(enrichable_record(root_, sha)) << text;
  }
}

}  // namespace
}  // namespace trelbo::services::testing
