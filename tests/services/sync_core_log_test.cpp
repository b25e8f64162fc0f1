// The attestation log file and git access: line format, append, in-place
// replacement, lookups, classification, commit naming and the staged-diff match.
#include "core/diff_hash.hpp"
#include "core/jsonl.hpp"
#include "services/sync_core_fixture.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services::testing {
namespace {

// Lowercase hex names of the two lengths that is_valid_commit_hash accepts, 40 and 64 characters,
// so records naming them count as addressable. The differing letters show which commit a lookup or
// rewrite has touched.
const std::string kSha1(40, 'a');
const std::string kSha2(40, 'b');
const std::string kSha256(64, 'c');

// Adds raw access to the log on top of CaptureTest: bytes go in through write_log without the
// appender, and records are built by line, so a test can set up damage that append_log_entry would
// not produce.
class AttestationLogTest : public CaptureTest {
 protected:
  // Replaces the whole log with exactly these bytes. No line feed is added, so a caller that wants
  // the last record ended must write the ending itself.
  void write_log(const std::string& bytes) { write(".trelbo/.platform/log.jsonl", bytes); }
  // Builds a record with the defaults first and then lets `extra` overwrite or add keys. For
  // example, {{"synced", true}} replaces the default false, while {{"event", ...}} adds a key the
  // defaults lack.
  static Json line(const std::string& commit, Json extra = Json::object()) {
    Json entry = {{"commit", commit}, {"branch", "main"}, {"timestamp", ""}, {"agent", ""}, {"summary", ""},
                  {"synced", false}};
    for (auto& [key, value] : extra.items()) entry[key] = value;
    return entry;
  }
};

// --- Serialization --------------------------------------------------------------------

TEST_F(AttestationLogTest, LineIsPythonsDefaultJsonForm) {
  Json entry = {{"commit", kSha1},
                {"branch", "main"},
                {"timestamp", "2024-01-02 03:04:05+00:00"},
                {"agent", "claude-code"},
                {"summary", "Fix caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ tab\t"},
                {"synced", false},
                {"event", "commit_unattested"},
                {"telemetry",
                 {{"tokens", {{"input", 12}, {"output", 3}}}, {"ratio", 0.5}, {"big", 1e16}, {"none", nullptr}}}};
  // json.dumps of the same dict, generated with python3.
  const std::string expected =
      R"({"commit": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "branch": "main", "timestamp": "2024-01-02 03:04:05+00:00", )"
      R"("agent": "claude-code", "summary": "Fix caf\u00e9 \ud83d\ude00 \"q\" \\ tab\t", "synced": false, )"
      R"("event": "commit_unattested", "telemetry": {"tokens": {"input": 12, "output": 3}, "ratio": 0.5, )"
      R"("big": 1e+16, "none": null}})";
  append_log_entry(log_path(), entry);
  EXPECT_EQ(log_text(), expected + "\n");
  // Read back through the lookup, the non-ASCII summary is the same text.
  std::optional<Json> back = logged_entry(log_path(), kSha1);
  // Stops the test here when the lookup found nothing, since the next line dereferences the
  // optional.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entry);
}

TEST(IsSet, FollowsPythonTruthiness) {
  EXPECT_FALSE(is_set(nullptr));
  // The values Python treats as false: None, False, both zeros, and the empty string, list and
  // dict.
  for (const Json& value : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(is_set(value)) << value.dump();
  // Only emptiness counts, not content: the text "false" is set because it has characters, and [0]
  // and {"a": null} are set because they have an element.
  for (const Json& value : {Json(true), Json(1), Json(-2), Json(0.1), Json("false"), Json::array({0}),
                            Json::object({{"a", nullptr}})})
    EXPECT_TRUE(is_set(value)) << value.dump();
}

// --- Append ---------------------------------------------------------------------------------

TEST_F(AttestationLogTest, AppendCreatesDirectoryAndEndsATornLastLine) {
  // Nothing has made the log's directory yet, so this append has to create it. The lock file stays
  // beside the log afterwards.
  append_log_entry(log_path(), line(kSha1));
  EXPECT_TRUE(fs::is_regular_file(log_path()));
  EXPECT_TRUE(fs::exists(fs::path(log_path().string() + ".lock")));

  // A last line left without its line feed (a legacy merge, a torn write) is ended
  // first, so the new record stays a line of its own.
  write_log(log_line(line(kSha1)));
  // The log holds one record without its ending, so the append has to write a line feed, then the
  // record, then its own line feed.
  append_log_entry(log_path(), line(kSha2));
  EXPECT_EQ(log_text(), log_line(line(kSha1)) + "\n" + log_line(line(kSha2)) + "\n");
  // Had the two records been glued together, they would parse as neither: one corrupt line and
  // nothing pending, instead of 0 and 2.
  EXPECT_EQ(read_attestation_log(log_path()).corrupt, 0);
  EXPECT_EQ(read_attestation_log(log_path()).size(), 2u);
}

// Appending goes ahead when the wait for the lock runs out, so the record is not lost. Replacement
// and amendment do the opposite and answer busy.
TEST_F(AttestationLogTest, AppendFailsOpenWhenTheLockIsHeldElsewhere) {
  // No log has been written yet, so the directory in which the lock file sits is made before the
  // child process takes the lock.
  fs::create_directories(log_path().parent_path());
  LockHolder holder(log_path());
  // Without this check a child that failed to get the lock would let the test pass with no
  // contention at all. The holder lives to the end of the test, so the lock is still held during
  // the append.
  ASSERT_TRUE(holder.held());
  // A short wait: how long the appender waits is not what is checked here.
  append_log_entry(log_path(), line(kSha1), 0.1);
  EXPECT_EQ(lines_for(kSha1).size(), 1u);
}

// --- Replacement ---------------------------------------------------------------------------------

TEST_F(AttestationLogTest, ReplacementRewritesOnlyTheFirstLineOfItsCommit) {
  const std::string first = log_line(line(kSha1, {{"summary", "old"}}));
  const std::string other = log_line(line(kSha2));
  const std::string duplicate = log_line(line(kSha1, {{"summary", "dup"}}));
  // Names the wanted commit and stands before the real record, but does not parse, so it must be
  // neither chosen as the line to replace nor dropped.
  const std::string broken = "{\"commit\": \"" + kSha1 + "\", torn";
  const std::string not_utf8 = "{\"summary\": \"\xff\xfe\"}";
  // Mixes the endings \r\n, \n and a lone \r, and leaves the last line unended. After the rewrite
  // each line ends in \n, while the text of the lines that were not replaced, blank and damaged
  // ones included, is unchanged.
  write_log("  \r\n" + other + "\r\n" + broken + "\n[1, 2]\n" + not_utf8 + "\n\n" + first + "\r" + duplicate);

  Json entry = line(kSha1, {{"summary", "new"}});
  EXPECT_EQ(replace_log_entry(log_path(), entry), ReplaceOutcome::replaced);
  EXPECT_EQ(log_text(), "  \n" + other + "\n" + broken + "\n[1, 2]\n" + not_utf8 + "\n\n" + log_line(entry) + "\n" +
                            duplicate + "\n");
  // The rewritten log is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& item : fs::directory_iterator(log_path().parent_path()))
    EXPECT_FALSE(core::ends_with(item.path().string(), ".tmp")) << item.path();
}

TEST_F(AttestationLogTest, ReplacementOfAMissingFileOrLineChangesNothing) {
  // A replacement aimed at a log that does not exist must not create anything, not even the
  // directory for its lock file.
  EXPECT_EQ(replace_log_entry(log_path(), line(kSha1)), ReplaceOutcome::not_found);
  EXPECT_FALSE(fs::exists(log_path().parent_path()));

  write_log(log_line(line(kSha2)) + "\n");
  // Equal bytes alone would not tell an untouched file from one rewritten with the same content,
  // so the modification time is compared as well.
  auto before = fs::last_write_time(log_path());
  EXPECT_EQ(replace_log_entry(log_path(), line(kSha1)), ReplaceOutcome::not_found);
  EXPECT_EQ(log_text(), log_line(line(kSha2)) + "\n");
  EXPECT_EQ(fs::last_write_time(log_path()), before);
}

// A rewrite puts a whole new file content in place, so running it beside another writer could drop
// a record appended in between. It therefore gives up with busy after the wait, here 0.1, and
// leaves the log as it was.
TEST_F(AttestationLogTest, ReplacementNeverRunsWithoutTheLock) {
  write_log(log_line(line(kSha1)) + "\n");
  LockHolder holder(log_path());
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(replace_log_entry(log_path(), line(kSha1, {{"summary", "new"}}), 0.1), ReplaceOutcome::busy);
  EXPECT_EQ(log_text(), log_line(line(kSha1)) + "\n");
}

TEST_F(AttestationLogTest, ReplacementThatCannotWriteLeavesTheOldLog) {
  write_log(log_line(line(kSha1)) + "\n");
  fs::path dir = log_path().parent_path();
  fs::path lock = fs::path(log_path().string() + ".lock");
  // The directory is about to become read-only, so the lock file is made beforehand. Otherwise the
  // call could already fail at creating the lock and never reach the writing of the new log.
  write(".trelbo/.platform/log.jsonl.lock", "");
  // Leaves the lock file readable and writable for everyone, so it can still be opened once the
  // privileges are dropped.
  fs::permissions(lock, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  // Takes write permission on the directory from everyone, so no file can be created, renamed or
  // removed in it.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root is not bound by permission bits, so the call has to run unprivileged for the write to
  // fail. The lambda turns the exception into text, which is what the checks below compare.
  std::string outcome = without_privileges([&] {
    try {
      replace_log_entry(log_path(), line(kSha1, {{"summary", "new"}}));
      return std::string("no error");
    } catch (const std::system_error&) {
      return std::string("error");
    }
  });
  // Write permission comes back before the checks, so a failed expectation cannot leave a
  // directory whose files cannot be removed.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(outcome, "error");
  EXPECT_EQ(log_text(), log_line(line(kSha1)) + "\n");
  for (const auto& item : fs::directory_iterator(dir))
    EXPECT_FALSE(core::ends_with(item.path().string(), ".tmp")) << item.path();
}

// An amendment changes the commit's first line only, and only when asked to; the
// other lines keep their bytes.
TEST_F(AttestationLogTest, AnAmendmentRewritesOnlyTheLineItChanged) {
  // The callback edits the parsed record in place, and its result decides whether the edit is
  // written back: true writes, false leaves the file alone.
  auto stamp = [](Json& entry) {
    entry["summary"] = "amended";
    return true;
  };
  auto decline = [](Json&) { return false; };
  EXPECT_EQ(amend_log_entry(log_path(), kSha1, stamp), ReplaceOutcome::not_found);
  EXPECT_FALSE(fs::exists(log_path()));

  // This line ends in \r\n on purpose: a rewrite turns that into \n, so the ending shows whether
  // the file was rewritten.
  const std::string other = log_line(line(kSha2)) + "\r\n";
  const std::string first = log_line(line(kSha1, {{"summary", "first"}}));
  const std::string second = log_line(line(kSha1, {{"summary", "second"}}));
  write_log(other + first + "\n" + second + "\n");
  const std::string before = log_text();
  EXPECT_EQ(amend_log_entry(log_path(), std::string(40, 'c'), stamp), ReplaceOutcome::not_found);
  // The answer is replaced even though the callback declined: it says that the commit's line was
  // found, not that bytes changed. The \r\n is still there afterwards, so nothing was rewritten.
  EXPECT_EQ(amend_log_entry(log_path(), kSha1, decline), ReplaceOutcome::replaced);
  EXPECT_EQ(log_text(), before);
  {
    // The inner scope releases the lock at its end, when the holder's destructor closes the pipe
    // and waits for the child. Without it the amendment below would find the lock still taken.
    LockHolder holder(log_path());
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(amend_log_entry(log_path(), kSha1, stamp, 0.1), ReplaceOutcome::busy);
    EXPECT_EQ(log_text(), before);
  }
  // Of the two records for this commit only the first is amended; the second keeps its summary.
  EXPECT_EQ(amend_log_entry(log_path(), kSha1, stamp), ReplaceOutcome::replaced);
  EXPECT_EQ(log_text(), log_line(line(kSha2)) + "\n" + log_line(line(kSha1, {{"summary", "amended"}})) + "\n" +
                            second + "\n");
}

// --- Lookups ------------------------------------------------------------------------------------

TEST_F(AttestationLogTest, LookupsAnswerTheFirstLineAndSkipDamage) {
  // A log that does not exist answers "not found" rather than raising an error.
  EXPECT_FALSE(logged_entry(log_path(), kSha1));
  EXPECT_FALSE(commit_already_logged(log_path(), kSha1));
  // Two lines that must be passed over come first: one that is not UTF-8, and an array that holds
  // the commit's name but is no object with a `commit` key.
  write_log("\xff\xfe garbage\n[\"" + kSha1 + "\"]\n" + log_line(line(kSha1, {{"summary", "first"}})) + "\n" +
            log_line(line(kSha1, {{"summary", "second"}})) + "\n");
  std::optional<Json> found = logged_entry(log_path(), kSha1);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["summary"], "first");
  EXPECT_TRUE(commit_already_logged(log_path(), kSha1));
  // Exact, case-sensitive comparison.
  EXPECT_FALSE(commit_already_logged(log_path(), core::py_upper(kSha1)));
}

// A line is found however JSON spells the commit: hand-written or other tools' lines
// may escape its characters.
TEST_F(AttestationLogTest, LookupsFindACommitHoweverItIsSpelled) {
  struct Case {
    std::string name;
    std::string line;
    bool found;
  };
  // The JSON escape for the letter a, as text in the file: a backslash, a u and four digits. A
  // parser gives back a, but a plain byte search for the name does not see it.
  const std::string escaped_a = "\\u0061";
  // The rows guard both directions. An escaped name must be found although its bytes differ,
  // whereas an escape that yields a capital A, or the name sitting in the summary of another
  // commit, must not match.
  const Case cases[] = {
      {"as written", R"({"commit": ")" + kSha1 + R"(", "summary": "s"})", true},
      {"one digit escaped", R"({"commit": ")" + escaped_a + kSha1.substr(1) + R"(", "summary": "s"})", true},
      {"every digit escaped",
       [&] {
         std::string all;
         for (std::size_t i = 0; i < kSha1.size(); ++i) all += escaped_a;
         return R"({"commit": ")" + all + R"("})";
       }(),
       true},
      {"upper-case escape", R"({"commit": "\u0041)" + kSha1.substr(1) + R"("})", false},
      {"the name only in the summary", R"({"commit": ")" + kSha2 + R"(", "summary": ")" + kSha1 + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary record precedes the special one, so the same pass also shows that the odd
    // spelling does not disturb its neighbour.
    write_log(log_line(line(kSha2)) + "\n" + c.line + "\n");
    EXPECT_EQ(logged_entry(log_path(), kSha1).has_value(), c.found);
    EXPECT_TRUE(logged_entry(log_path(), kSha2));
  }
}

// A line past the limit (a torn write, a tool's garbage) is passed over as it is
// read: never handed on, never found, and the lines around it are read as ever,
// each handed with the place it starts in the log.
TEST_F(AttestationLogTest, ALineTooLongToHoldIsPassedOver) {
  struct Case {
    std::size_t size;     // of the long line, without its end
    std::string ending;   // after it
    bool handed;          // whether its text reaches the reader
  };
  // The limit is inclusive and leaves out the line ending: a line of exactly this many bytes is
  // handed on, one byte more is not, whether it ends in \n, \r\n, \r or at the end of the file.
  const std::size_t limit = core::STORE_LINE_MAX_BYTES;
  const Case cases[] = {
      {limit, "\n", true},
      {limit + 1, "\n", false},
      {limit + 1, "\r\n", false},
      {3 * limit, "\r", false},
      {limit + 1, "", false},
  };
  const std::string before = log_line(line(kSha2)) + "\n";
  const std::string after = log_line(line(kSha1, {{"summary", "after"}})) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + ::testing::PrintToString(c.ending));
    // The long line is a record of the same commit, padded.
    const std::string head = log_line(line(kSha1, {{"summary", "long"}})).substr(0, 60);
    // The first 60 bytes of the record hold its complete commit name: 12 bytes of opening, 40 of
    // name and 8 more. The padding makes the line invalid JSON, so even the row that is handed on
    // is no match, and the lookup goes on to the record after it.
    std::string long_line = head + std::string(c.size - head.size(), 'x');
    // Without an ending, the following record would become part of the long line, so that row
    // stops at the long line.
    const std::string text = before + long_line + c.ending + (c.ending.empty() ? "" : after);
    write_log(text);

    std::string handed;
    // A piece may hold any run of the log's text, so the test joins the pieces and checks the
    // whole. The callback returns true each time to get the rest of the log too.
    const bool read = for_each_log_piece(log_path(), 0, [&](std::string_view piece, std::uint64_t offset) {
      // Offsets count from the start of the log, skipped bytes included. In the second row, the
      // record after the long line starts at before.size() + limit + 2: the long line plus its \n.
      EXPECT_EQ(piece, std::string_view(text).substr(offset, piece.size()));
      handed += piece;
      return true;
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(handed.find(long_line) != std::string::npos, c.handed);
    EXPECT_TRUE(core::starts_with(handed, before));
    if (!c.ending.empty()) {
      EXPECT_TRUE(core::ends_with(handed, after));
      const std::optional<Json> found = logged_entry(log_path(), kSha1);
      ASSERT_TRUE(found);
      EXPECT_EQ((*found)["summary"], "after");
    } else {
      // Only the oversized line names this commit in that row, so there is nothing left to find.
      EXPECT_FALSE(logged_entry(log_path(), kSha1));
    }
    EXPECT_TRUE(logged_entry(log_path(), kSha2));
  }
}

TEST_F(AttestationLogTest, AlreadyRecordedTrustsTheArchiveFirst) {
  EXPECT_FALSE(already_recorded(root_, kSha1));
  write(".trelbo/attestations/" + kSha1 + ".yaml", "summary: x\n");
  // The log is not even read: an unreadable log does not matter.
  write_log("\xff\n");
  EXPECT_TRUE(already_recorded(root_, kSha1));
  // There is no archive for the second commit, so the answer now has to come from its record in
  // the log.
  write_log(log_line(line(kSha2)) + "\n");
  EXPECT_TRUE(already_recorded(root_, kSha2));
}

// --- Classification --------------------------------------------------------------------------------

TEST_F(AttestationLogTest, ClassifierCountsEveryLineClass) {
  // A missing log and an empty one both give a default result, not an error.
  EXPECT_EQ(read_attestation_log(log_path()), AttestationLog{});
  write_log("");
  EXPECT_EQ(read_attestation_log(log_path()), AttestationLog{});

  struct Row {
    std::string text;
    const char* cls;  // pending, uploaded, unaddressable, corrupt
  };
  // Two rules are easy to miss. A commit name must be a lowercase full hash, so upper case,
  // "unknown", a number or no name at all cannot be addressed. And `synced` follows Python
  // truthiness, so the text "false" counts as uploaded.
  const std::vector<Row> rows = {
      {log_line(line(kSha1)), "pending"},
      {log_line(line(kSha256, {{"event", "commit_unattested"}})), "pending"},
      {log_line(line(kSha2, {{"event", "attestation_skipped"}})), "pending"},
      {log_line(line(kSha1, {{"synced", true}})), "uploaded"},
      {log_line(line(kSha1, {{"synced", false}, {"uploaded", true}})), "uploaded"},
      {log_line(line(kSha1, {{"synced", "false"}})), "uploaded"},
      {log_line(line(kSha2, {{"synced", true}, {"event", "attestation_skipped"}})), "uploaded"},
      {log_line(line(core::py_upper(kSha1))), "unaddressable"},
      {log_line(line("unknown", {{"event", "commit_unattested"}})), "unaddressable"},
      {R"({"branch": "main", "synced": false})", "unaddressable"},
      {log_line(line(kSha1, {{"commit", 42}})), "unaddressable"},
      {"{\"commit\": \"" + kSha1 + "\", torn", "corrupt"},
      {"[1, 2, 3]", "corrupt"},
      {"7", "corrupt"},
      {"{\"summary\": \"\xc3\x28\"}", "corrupt"},
      {"   ", "blank"},
  };
  std::string text;
  // Ends the rows in \r\n, and more empty lines follow; neither these nor the row of spaces may be
  // counted anywhere.
  for (const Row& row : rows) text += row.text + "\r\n";
  write_log(text + "\n\n");

  AttestationLog log = read_attestation_log(log_path());
  // size() counts the pending records alone: the plain one, the 64-character one and the skipped
  // one that is not yet synced.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.uploaded, 4);
  EXPECT_EQ(log.unaddressable, 4);
  EXPECT_EQ(log.corrupt, 4);
  // The next three counts sort the same parsed records by event, whatever their upload state. Of
  // the 11 records, 2 are skipped, one pending and one uploaded, 2 are unattested, one pending and
  // one unaddressable, and the other 7 are attested.
  EXPECT_EQ(log.skipped, 2);
  EXPECT_EQ(log.unattested, 2);
  EXPECT_EQ(log.attested, 7);
  // The invariants that the uploader, the sync command and the summary rely on.
  EXPECT_EQ(log.uploaded + log.unaddressable + static_cast<long long>(log.size()),
            log.skipped + log.unattested + log.attested);
  // 4 uploaded, 4 unaddressable, 3 pending and 4 corrupt make 15, which is the 16 rows less the
  // blank one.
  EXPECT_EQ(log.uploaded + log.unaddressable + static_cast<long long>(log.size()) + log.corrupt, 15);
  // Pending lines come as parsed, in file order, every key kept.
  EXPECT_EQ(log.pending[0], line(kSha1));
  EXPECT_EQ(log.pending[1]["commit"], kSha256);
  EXPECT_EQ(log.pending[2]["event"], "attestation_skipped");
}

// --- Git access ------------------------------------------------------------------------------------

TEST(LogLines, BreakAtLineFeedsCarriageReturnsAndTheirPairs) {
  // A terminator ends a line and does not open another, so "a\n" is one line and "\n\n" is two
  // empty ones. \r\n counts once, but \n\r is two breaks: "a\n\rb" gives a, an empty line and b.
  const struct {
    const char* text;
    std::vector<std::string_view> lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"\r", {""}},
      {"a\rb\rc\nd\re", {"a", "b", "c", "d", "e"}},
      {"a\tb\x0b\x0c\x1c\xe2\x80\xa8" "c\n", {"a\tb\x0b\x0c\x1c\xe2\x80\xa8" "c"}},
  };
  // The last row keeps its tab, control characters and multi-byte separator inside one line,
  // although Python's str.splitlines would break at all of them but the tab. Its literal is split
  // before the c because a hex escape would otherwise take that letter as another digit.
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.text)));
    EXPECT_EQ(split_log_lines(row.text), row.lines);
  }
}

TEST(CommitHash, FullHashesOnly) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Tries one character either side of both lengths, then a capital letter and a g, which are the
  // right length but not lowercase hex.
  for (const Case& c : std::vector<Case>{{std::string(40, 'a'), true},
                                         {std::string(64, '0'), true},
                                         {"0123456789abcdef0123456789abcdef01234567", true},
                                         {std::string(39, 'a'), false},
                                         {std::string(41, 'a'), false},
                                         {std::string(63, 'a'), false},
                                         {std::string(65, 'a'), false},
                                         {"A" + std::string(39, 'a'), false},
                                         {std::string(39, 'a') + "g", false},
                                         {"", false},
                                         {"unknown", false}})
    EXPECT_EQ(is_valid_commit_hash(c.value), c.valid) << c.value;
}

TEST_F(AttestationLogTest, GitQuestionsNeverFail) {
  // The working directory does not exist, so git cannot run there; the answer is empty text, not
  // an exception.
  EXPECT_EQ(git_output({"status"}, base_ / "missing"), "");
  init_repo();
  // A repository without commits has no HEAD to resolve, and each helper has its own way to say
  // so: empty text, "unknown" or no value. The classifier counts a record with "unknown" as its
  // commit as unaddressable.
  EXPECT_EQ(git_output({"rev-parse", "HEAD"}, root_), "");
  EXPECT_EQ(git_rev_parse({"HEAD"}, root_), "unknown");
  EXPECT_FALSE(resolve_full_sha(root_, "HEAD"));

  std::string first = commit("a.txt", "one\n", "first");
  std::string second = commit("a.txt", "two\n", "second");
  // An annotated tag is an object with a hash of its own, so resolving v1 has to follow it to the
  // commit it points at.
  git({"tag", "-a", "v1", "-m", "release", first});
  EXPECT_EQ(resolve_full_sha(root_, "HEAD"), second);
  EXPECT_EQ(resolve_full_sha(root_, second.substr(0, 9)), second);
  EXPECT_EQ(resolve_full_sha(root_, "v1"), first);
  // The tree's hash is full and exists in the repository, but it names no commit, so it must be
  // refused.
  EXPECT_FALSE(resolve_full_sha(root_, core::py_strip(git({"rev-parse", "HEAD^{tree}"}))));
  EXPECT_FALSE(resolve_full_sha(root_, "no-such-branch"));
  // Begins like an option: it has to be refused as a name instead of making git list every ref.
  EXPECT_FALSE(resolve_full_sha(root_, "--all"));
  EXPECT_FALSE(resolve_full_sha(root_, ""));
  EXPECT_EQ(git_rev_parse({"--abbrev-ref", "HEAD"}, root_), "main");
  // With no branch checked out git answers the word HEAD, so callers get that in place of a branch
  // name.
  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_rev_parse({"--abbrev-ref", "HEAD"}, root_), "HEAD");
}

// The staged-diff hash that `attest` stores finds the commit made from that staging.
class DiffHashTest : public AttestationLogTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Stages, hashes the staging, commits; answers (hash, commit).
  std::pair<std::string, std::string> staged_commit(const std::string& file, const std::string& bytes,
                                                     const std::string& message) {
    write(file, bytes);
    git({"add", file});
    // The hash has to be taken between the add and the commit: once committed, the index equals
    // HEAD and there is no staged difference left to hash.
    std::string hash = core::get_staged_diff_hash(root_).value_or("");
    git({"commit", "-q", "-m", message});
    return {hash, head()};
  }
};

TEST_P(DiffHashTest, FindsRootCommitsAndLaterCommitsInTheRepositoryRoot) {
  // Creates the repository directly so that the parameter can choose the object format, which sets
  // the length of the commit names checked below.
  git({"init", "-q", "-b", "main", std::string("--object-format=") + GetParam()});
  // The root commit has no parent to compare with, the second carries \r\n content, and the third
  // changes an existing file. A window of 2 reaches the third and the second, so the root is then
  // out of range.
  auto [root_hash, root_commit] = staged_commit("a.txt", "alpha\n", "root");
  auto [crlf_hash, crlf_commit] = staged_commit("dos.txt", "one\r\ntwo\r\n", "crlf");
  auto [third_hash, third_commit] = staged_commit("a.txt", "alpha\nbeta\n", "third");
  ASSERT_EQ(root_commit.size(), std::string(GetParam()) == "sha256" ? 64u : 40u);

  // Run from somewhere else entirely: the search must still ask this repository.
  fs::current_path(base_);
  EXPECT_EQ(find_commit_by_diff_hash(root_, root_hash), root_commit);
  EXPECT_EQ(find_commit_by_diff_hash(root_, crlf_hash), crlf_commit);
  EXPECT_EQ(find_commit_by_diff_hash(root_, third_hash), third_commit);
  // Hashes are compared exactly, so the right one in capitals finds nothing, and neither does an
  // empty one or one that no commit has.
  EXPECT_FALSE(find_commit_by_diff_hash(root_, core::py_upper(third_hash)));
  EXPECT_FALSE(find_commit_by_diff_hash(root_, ""));
  EXPECT_FALSE(find_commit_by_diff_hash(root_, std::string(64, '0')));
  // Outside the window.
  EXPECT_FALSE(find_commit_by_diff_hash(root_, root_hash, 2));
  fs::current_path(root_);
}

INSTANTIATE_TEST_SUITE_P(ObjectFormats, DiffHashTest, ::testing::Values("sha1", "sha256"));

// Runs once and without a parameter, so it must not call GetParam; init_repo sets up the
// repository instead.
TEST_F(DiffHashTest, SamePatchTwiceGivesTheNewerCommitAndMergesNeverMatch) {
  init_repo();
  commit("base.txt", "base\n", "base");
  auto [hash, older] = staged_commit("x.txt", "same\n", "add x");
  // Removing the file in a commit of its own lets the same addition be staged again, giving a
  // second commit with the same patch but another parent.
  git({"rm", "-q", "x.txt"});
  git({"commit", "-q", "-m", "drop x"});
  auto [again, newer] = staged_commit("x.txt", "same\n", "add x again");
  EXPECT_EQ(hash, again);
  // Two commits carry this hash, and the search answers the more recent one.
  EXPECT_EQ(find_commit_by_diff_hash(root_, hash), newer);
  EXPECT_NE(older, newer);

  // A merge has no patch of its own: its whole tree must not be taken for one.
  git({"checkout", "-q", "-b", "side"});
  commit("side.txt", "side\n", "side");
  git({"checkout", "-q", "main"});
  // Both branches now have a commit the other lacks. Without this one git would fast-forward, and
  // HEAD would be the ordinary side commit, not a merge.
  commit("main.txt", "main\n", "main");
  git({"merge", "-q", "--no-edit", "side"});
  std::string merge = head();
  EXPECT_FALSE(core::commit_diff_hash(root_, merge));
}

}  // namespace
}  // namespace trelbo::services::testing
