/*
 * Pins down the behaviour of an append-only ledger kept as one JSON line per record, in which each
 * record names the hash of the one before it. The tests cover the exact bytes and hashes, damaged
 * files, refused input, milestones with the summary drawn from them, and the pointer files that
 * bind a session to a change. A shared fixture freezes the clock, clears the environment variables
 * that identify agent and session, and works in a temporary repository, so timestamps, hashes and
 * minted names can be written out literally. Two tests fork real processes to check that appends
 * and bindings from several processes stay consistent.
 */
#include "services/process_ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agents/registry.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "paths.hpp"

namespace core = trelbo::core;
namespace ledger = trelbo::services;
namespace paths = trelbo::paths;
using core::Json;
namespace fs = std::filesystem;

namespace {

// These are cleared before and after each fixture test, because a value from the shell that runs
// the tests would change the detected agent or session.
constexpr const char* ENV_VARS[] = {"TRELBO_AGENT", "TRELBO_SESSION_ID", "TRELBO_LOOP_SESSION_ID",
                                    "LEDGER_TEST_SESSION"};

// An agent whose own session variable the tests control.
class EnvAdapter : public trelbo::agents::AgentAdapter {
 public:
  std::string name() const override { return "claude-code"; }
  std::string provider() const override { return "anthropic"; }
  // Naming a variable of the tests' own keeps a real agent session around the test run from being
  // picked up as the session id.
  std::vector<std::string> session_id_env_vars() const override { return {"LEDGER_TEST_SESSION"}; }
};

// Gives each test a repository, a fixed clock and a known agent. Tests reach the ledger through
// root_, and time moves just when a test advances clock_.
class Ledger : public ::testing::Test {
 protected:
  Ledger()
      : clock_(*core::parse_iso8601("2025-01-31T09:05:00Z")),
        adapters_({std::make_shared<EnvAdapter>()}) {}

  void SetUp() override {
    // The repository sits in a folder of its own, so what a test puts beside it
    // is its own too.
    base_ = core::make_temp_dir("ledger-");
    root_ = base_ / "repo";
    fs::create_directories(root_);
    home_ = core::getenv_opt("HOME");
    // Lookups under HOME then land in the temporary tree, which TearDown deletes.
    core::setenv_value("HOME", root_.string());
    for (const char* name : ENV_VARS) core::unsetenv_value(name);
    core::set_clock(&clock_);
  }
  void TearDown() override {
    // The global clock points into this fixture, so it must be reset before the object is
    // destroyed.
    core::set_clock(nullptr);
    // A test's log sink captures a local variable of the test body by reference and must not be
    // kept for later tests.
    core::set_log_sink(nullptr);
    for (const char* name : ENV_VARS) core::unsetenv_value(name);
    if (home_) core::setenv_value("HOME", *home_);
    fs::remove_all(base_);
  }

  fs::path ledger_file(const std::string& slug) const { return paths::ledger_jsonl(root_, slug); }
  std::string contents(const fs::path& file) const {
    return core::read_file(file).value_or("<none>");
  }
  void write(const fs::path& file, std::string_view text) const {
    ASSERT_TRUE(core::atomic_write(file, text));
  }
  Json mark(const std::string& slug, const std::string& kind, ledger::MarkOptions options = {}) {
    return ledger::mark_milestone(root_, slug, kind, options);
  }
  // Sets the file's modification time to `age` seconds before the test clock.
  void age(const fs::path& file, double age_seconds) const {
    // Works from the test clock and not from the real time, since freshness is judged against the
    // former. An age of 21600 with the clock at 09:05:00 gives 03:05:00. The cast drops fractions,
    // because utime takes whole seconds.
    const double when = core::unix_seconds(core::now()) - age_seconds;
    struct utimbuf times {
      static_cast<time_t>(when), static_cast<time_t>(when)
    };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
  }

  core::FixedClock clock_;
  trelbo::agents::ScopedAdapters adapters_;
  fs::path base_;
  fs::path root_;
  std::optional<std::string> home_;
};

// Catches the ledger's own validation error and nothing else. An exception of another type escapes
// and fails the test, and a body that does not throw gives a marker text that matches no expected
// message.
std::string validation_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const ledger::LedgerValidationError& error) {
    return error.what();
  }
  return "<no error>";
}

}  // namespace

// --- Canonical text and hashes (expected values computed with Python's json and hashlib) ---

TEST_F(Ledger, CanonicalTextAndHashMatchPython) {
  const Json first = core::loads(
      R"({"seq":1,"ts":"2025-01-31T09:05:00Z","session_id":null,"agent":"claude-code",)"
      R"("event":"milestone","data":{"kind":"tests-run"},"provenance":"self","prev_hash":"genesis"})");
  // The canonical text sorts the keys and has no blanks between tokens, so it does not depend on
  // the order in which the record was built.
  EXPECT_EQ(ledger::canonical_text(first),
            R"({"agent":"claude-code","data":{"kind":"tests-run"},"event":"milestone",)"
            R"("prev_hash":"genesis","provenance":"self","seq":1,"session_id":null,)"
            R"("ts":"2025-01-31T09:05:00Z"})");
  // The same digest returns below as the stored hash of an equal record and as the prev_hash of
  // the second one. A change to the canonical form breaks all of these places together.
  EXPECT_EQ(ledger::record_hash(first),
            "6bd1910b65e4d45ab87ad72d1b21b336f3e3c64f412ecca8aa2aa39fa3a58e6a");

  // Floats at the notation boundaries, NaN and the infinities, non-BMP text in values
  // and keys, DEL, control characters, nesting and code-point key order.
  const std::string canonical =
      R"({"agent":null,"data":{"evidence":{"Z":3,"a":4,"big":1000000000000000.0,"bigger":1e+16,)"
      R"("ctl":"\u0001\b\f\n\r\t","del":"\u007f","emoji":"\ud83d\ude00","half":1.5,)"
      R"("inf":Infinity,"nan":NaN,"neg":-0.0,"nested":[{"a":[true,false,null],"z":1},[]],)"
      R"("ninf":-Infinity,"quote":"\"\\/","small":1e-05,"tiny":0.0001,"whole":2.0,"\u00e9":5,)"
      R"("\uffff":1,"\ud83d\ude00":2},"kind":"tests-run"},"event":"milestone",)"
      R"("prev_hash":"6bd1910b65e4d45ab87ad72d1b21b336f3e3c64f412ecca8aa2aa39fa3a58e6a",)"
      R"("provenance":"harness","seq":2,"session_id":"s\u00e9","ts":"2025-01-31T09:06:00Z"})";
  // Parsing the expected text and writing it again must give the same text. It holds the points
  // where the float notation switches: 1e15 is written out in full while 1e16 has an exponent, and
  // 0.0001 is written out while 1e-05 is not. Keys are ordered by code point, so U+FFFF comes
  // before U+1F600; ordered by UTF-16 units, the surrogate d83d would come first.
  Json second = core::loads(canonical);
  // The hash member is left out of the canonical text, because a record cannot contain a digest of
  // itself. Whatever stands there has no effect on the result.
  second["hash"] = "ignored";
  EXPECT_EQ(ledger::canonical_text(second), canonical);
  EXPECT_EQ(ledger::record_hash(second),
            "5f83bec3aaa82b416c97104e218f252dfcdefe75aa199c9d4abe32debbd29651");
}

TEST_F(Ledger, StoredLineIsThePythonLine) {
  const Json record = ledger::append(root_, "my-change", "milestone", Json{{"kind", "tests-run"}},
                                     {.agent = "claude-code"});
  // The stored line keeps the order in which the members are added, with the hash last, while the
  // digest is taken over the sorted canonical text. The two forms must not be mixed up when the
  // hash is checked.
  EXPECT_EQ(
      contents(ledger_file("my-change")),
      R"({"seq":1,"ts":"2025-01-31T09:05:00Z","session_id":null,"agent":"claude-code",)"
      R"("event":"milestone","data":{"kind":"tests-run"},"provenance":"self",)"
      R"("prev_hash":"genesis","hash":"6bd1910b65e4d45ab87ad72d1b21b336f3e3c64f412ecca8aa2aa39fa3a58e6a"})"
      "\n");
  EXPECT_EQ(record["hash"], "6bd1910b65e4d45ab87ad72d1b21b336f3e3c64f412ecca8aa2aa39fa3a58e6a");
  // The lock lives in a file of its own beside the ledger and is still there after the append.
  EXPECT_TRUE(fs::exists(ledger_file("my-change").string() + ".lock"));
  // Non-ASCII text is stored as \u escapes too.
  ledger::append(root_, "my-change", "note", Json{{"text", "caf\u00e9 \U0001F600"}});
  // The raw string holds the escapes as plain characters, which is how they stand in the file.
  // U+1F600 is stored as the surrogate pair d83d de00.
  EXPECT_NE(contents(ledger_file("my-change")).find(R"("text":"caf\u00e9 \ud83d\ude00")"),
            std::string::npos);
}

// --- Append, read, verify -------------------------------------------------------------

TEST_F(Ledger, ChainGrowsAndVerifies) {
  // A change without a ledger reads as an empty list, and an empty chain counts as intact.
  EXPECT_TRUE(ledger::read(root_, "c1").empty());
  EXPECT_EQ(ledger::verify_chain({}), (ledger::ChainCheck{true, std::nullopt}));
  const Json a = ledger::append(root_, "c1", "milestone", Json{{"kind", "spec-approved"}},
                                {.session_id = "s1", .provenance = "harness"});
  // The clock moves 61 seconds, from 09:05:00 to 09:06:01, so the second timestamp shows that the
  // time is taken afresh at each append.
  clock_.advance(std::chrono::seconds(61));
  // The data may be any JSON value, here an array; it need not be an object.
  const Json b = ledger::append(root_, "c1", "note", Json::array({1, 2.5}));
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(a["prev_hash"], "genesis");
  EXPECT_EQ(b["seq"], 2);
  // This link is what verification follows: each record repeats the hash of its predecessor, and
  // the first one says genesis.
  EXPECT_EQ(b["prev_hash"], a["hash"]);
  EXPECT_EQ(b["ts"], "2025-01-31T09:06:01Z");
  EXPECT_EQ(b["agent"], nullptr);  // no agent given and none detected
  const auto records = ledger::read(root_, "c1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], a);
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{true, std::nullopt}));
  // The agent comes from detection when none (or an empty one) is given.
  core::setenv_value("TRELBO_AGENT", "claude-code");
  EXPECT_EQ(ledger::append(root_, "c1", "note", nullptr, {.agent = ""})["agent"], "claude-code");
}

TEST_F(Ledger, TamperingIsFound) {
  for (int i = 0; i < 3; ++i) ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  std::vector<Json> records = ledger::read(root_, "c");
  // The content changes but the stored hash does not, so record 2 no longer matches its own digest
  // and is reported by its number.
  records[1]["data"]["kind"] = "sealed";
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{false, 2}));
  // With its hash recomputed, record 2 is consistent in itself. Record 3 still names the old hash
  // as its predecessor, so the break moves on to 3.
  records[1]["hash"] = ledger::record_hash(records[1]);
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{false, 3}));
  // Rewriting the last record with its hash recomputed is not found.
  records = ledger::read(root_, "c");
  records[2]["provenance"] = "harness";
  records[2]["hash"] = ledger::record_hash(records[2]);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
  // A bad seq that is no integer reports the position it should have had.
  records[2]["seq"] = "3";
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{false, 3}));
  // A float of integral value is accepted as a seq. The hash has to be computed again, because the
  // canonical text now says 3.0 instead of 3.
  records[2]["seq"] = 3.0;
  records[2]["hash"] = ledger::record_hash(records[2]);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
  // Without a seq there is no number to report either, so the position in the list is used.
  records[2].erase("seq");
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{false, 3}));
}

TEST_F(Ledger, KeyOrderSpacingAndMembersDoNotMatter) {
  const Json first = ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  // The same record written with other key order and spacing, a record without
  // provenance and one with an extra member, each hashed over what it holds.
  Json old_style = {{"seq", 2},
                    {"ts", "2024-01-01T00:00:00Z"},
                    {"session_id", nullptr},
                    {"agent", nullptr},
                    {"event", "milestone"},
                    {"data", {{"kind", "tests-run"}}},
                    {"prev_hash", first["hash"]}};
  old_style["hash"] = ledger::record_hash(old_style);
  // Four members are enough for a record to verify: a seq, the link to its predecessor, anything
  // extra, and a hash over what is there. The event and the timestamp play no part in the check.
  Json extra = {{"seq", 3}, {"prev_hash", old_style["hash"]}, {"extra", {1, 2}}};
  extra["hash"] = ledger::record_hash(extra);
  // The first two lines have blanks after the separators, the second ends in a carriage return and
  // line feed, and the third is compact. The hashes still fit, because they are taken over the
  // parsed values and not over the stored bytes.
  write(ledger_file("c"), core::dumps_default(first) + "\n" + core::dumps_default(old_style) +
                              "\r\n" + core::dumps_compact(extra) + "\n");
  const auto records = ledger::read(root_, "c");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
  // Appending goes on from the hand-written last record: its seq 3 leads to 4, and its hash
  // becomes the next prev_hash.
  const Json next = ledger::append(root_, "c", "milestone", Json{{"kind", "sealed"}});
  EXPECT_EQ(next["seq"], 4);
  EXPECT_TRUE(ledger::verify_chain(ledger::read(root_, "c")).ok);
}

TEST_F(Ledger, CorruptLinesAreSkippedAndShowAsBreaks) {
  for (int i = 0; i < 3; ++i) ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  std::string text = contents(ledger_file("c"));
  // The ends of the first two lines are needed to aim the edits below. Replacing one byte by one
  // byte leaves the second position valid for the insertion.
  const auto first_end = text.find('\n');
  const auto second_end = text.find('\n', first_end + 1);
  // The second record gets a byte that is not UTF-8; blank lines and non-objects too.
  text.replace(first_end + 5, 1, "\xff");
  text.insert(second_end + 1, "\n   \n[1, 2]\n\"text\"\n42\nnull\n{\"a\": 1} trailing\n");
  write(ledger_file("c"), text);
  const auto records = ledger::read(root_, "c");
  // Of the three records the first and the third are left. The inserted lines give none: a blank
  // line, an array, a text, a number, null, and an object with text behind it.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["seq"], 3);
  // Record 3 names the hash of the lost record 2, while the one now before it is record 1. The gap
  // shows as a break at 3, although the damaged line itself was skipped without an error.
  EXPECT_EQ(ledger::verify_chain(records), (ledger::ChainCheck{false, 3}));
  // The ledger stays writable: the next record continues from the last readable one.
  const Json next = ledger::append(root_, "c", "milestone", Json{{"kind", "sealed"}});
  EXPECT_EQ(next["seq"], 4);
  // The link points to the last readable record, so a damaged line in the middle does not keep
  // later records from joining on.
  EXPECT_EQ(next["prev_hash"], records[1]["hash"]);
  EXPECT_TRUE(ledger::is_sealed(root_, "c"));
}

TEST_F(Ledger, ControlCharactersAndUnicodeLineBreaks) {
  ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  std::string text = contents(ledger_file("c"));
  // A raw control character inside a string is refused; a U+2028 inside a line
  // splits it as every Unicode line boundary does.
  text +=
      "{\"seq\": 2, \"data\": \"a\tb\"}\n{\"seq\": 3, \"x\": \"a\u2028b\"}\n{\"seq\": "
      "4}\x0b{\"seq\": 5}\n";
  write(ledger_file("c"), text);
  const auto records = ledger::read(root_, "c");
  // The original record is left, together with seq 4 and seq 5, which the vertical tab separates
  // into two complete objects. The line with seq 3 is cut at U+2028 into two halves, and neither
  // of them parses.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], Json({{"seq", 4}}));
  EXPECT_EQ(records[2], Json({{"seq", 5}}));
}

TEST_F(Ledger, TornLastLineIsEndedBeforeTheNextRecord) {
  ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  const Json second = ledger::append(root_, "c", "milestone", Json{{"kind", "tests-run"}});
  // An interrupted write left half a record and no line break.
  std::string text = contents(ledger_file("c"));
  // Written without a line break at the end, as when a process dies halfway through its write.
  write(ledger_file("c"), text + R"({"seq":3,"ts":"2025-01-)");
  // The append has to end the torn line first. Without that, the new record would be glued to the
  // half one and both would be unreadable.
  const Json third = ledger::append(root_, "c", "milestone", Json{{"kind", "sealed"}});
  // The half record claimed seq 3 but cannot be read, so the last readable record, number 2, sets
  // the next number and the link.
  EXPECT_EQ(third["seq"], 3);
  EXPECT_EQ(third["prev_hash"], second["hash"]);
  const auto records = ledger::read(root_, "c");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], third);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
  // An unparseable last line that was ended keeps the chain verifying as well.
  write(ledger_file("c"), contents(ledger_file("c")) + "garbage\n");
  EXPECT_EQ(ledger::append(root_, "c", "note", nullptr)["seq"], 4);
  EXPECT_TRUE(ledger::verify_chain(ledger::read(root_, "c")).ok);
}

TEST_F(Ledger, ChainFallbacksOnOddLastRecords) {
  // The seq of the single record is no number. The next record gets 2, as if this one had been
  // number 1.
  write(ledger_file("c"), R"({"seq": "x", "hash": "abc"})"
                          "\n");
  EXPECT_EQ(ledger::append(root_, "c", "note", nullptr)["seq"], 2);
  // The last record has a seq but no hash. The numbering goes on from 8 to 9, while the link falls
  // back to genesis.
  write(ledger_file("d"), R"({"seq": 7, "hash": ""})"
                          "\n"
                          R"({"seq": 8})"
                          "\n");
  const Json record = ledger::append(root_, "d", "note", nullptr);
  EXPECT_EQ(record["seq"], 9);
  EXPECT_EQ(record["prev_hash"], "genesis");
}

// Slugs and provenance values are checked before anything is created. Messages quote the bad value
// with line breaks escaped, and with double quotes around a value that itself holds an apostrophe.
// The provenance is compared with its case, so Self is refused.
TEST_F(Ledger, RefusedWritesTouchNothing) {
  const Json data = {{"kind", "tests-run"}};
  EXPECT_EQ(validation_message([&] { ledger::append(root_, "a/../../x", "e", data); }),
            "invalid slug: 'a/../../x'");
  EXPECT_EQ(validation_message([&] { ledger::append(root_, "slug\n", "e", data); }),
            "invalid slug: 'slug\\n'");
  EXPECT_EQ(validation_message([&] { ledger::append(root_, "Upper", "e", data); }),
            "invalid slug: 'Upper'");
  EXPECT_EQ(validation_message([&] { ledger::append(root_, "it's", "e", data); }),
            "invalid slug: \"it's\"");
  EXPECT_EQ(validation_message(
                [&] { ledger::append(root_, "ok", "e", data, {.provenance = "witness"}); }),
            "unknown provenance 'witness' (valid: harness, platform, self)");
  EXPECT_EQ(
      validation_message([&] { ledger::append(root_, "ok", "e", data, {.provenance = "Self"}); }),
      "unknown provenance 'Self' (valid: harness, platform, self)");
  // Not even the ledger folder was made by the refused calls.
  EXPECT_FALSE(fs::exists(paths::ledger_dir(root_)));
  EXPECT_EQ(ledger::append(root_, "ok", "e", data, {.provenance = "platform"})["provenance"],
            "platform");
  // Reading with an invalid slug gives an empty list, whereas appending with one raises an error.
  EXPECT_TRUE(ledger::read(root_, "../ok").empty());
  EXPECT_TRUE(ledger::read(root_, "ok\n").empty());
}

TEST_F(Ledger, ConcurrentAppendersKeepOneChain) {
  constexpr int CHILDREN = 4;
  constexpr int EACH = 25;
  ledger::append(root_, "shared", "note", nullptr);  // the directory exists before the race
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    // Separate processes are used because the ledger's lock has to work between processes and not
    // just between threads of one.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A test failure recorded in the child would not reach the parent, so any exception is
      // turned into an exit status. The child leaves through _exit, which skips the rest of the
      // test run, including the TearDown that would delete the repository under its siblings.
      int status = 0;
      try {
        for (int i = 0; i < EACH; ++i) {
          ledger::append(root_, "shared", "milestone", Json{{"kind", "tests-run"}, {"n", i}});
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto records = ledger::read(root_, "shared");
  // One record from before the race and 4 times 25 from the children make 101. A lost or
  // overwritten append would lower the count.
  EXPECT_EQ(records.size(), 1u + CHILDREN * EACH);
  // Two writers that read the same last record would produce a repeated seq and prev_hash, which
  // this check reports even when the count is right.
  EXPECT_TRUE(ledger::verify_chain(records).ok);
}

// --- Milestones ----------------------------------------------------------------------

TEST_F(Ledger, MilestoneKindsAndReferences) {
  // Kinds are matched with their case, and the message lists the valid ones in alphabetical order.
  EXPECT_EQ(validation_message([&] { mark("c", "Sealed"); }),
            "unknown milestone kind 'Sealed' (valid: bypassed-control, dod-checked, gate-yield, "
            "human-approved, released, review-clean, review-round, rules-evaluated, scope-changed, "
            "sealed, spec-approved, tests-run, wave-verified)");
  write(root_ / "docs" / "plan.md", "the plan");
  fs::create_directories(base_ / "outside-dir");
  // The link itself lies inside the repository but leads out of it. It is refused all the same, so
  // the target of a link decides and not the place where it stands.
  fs::create_symlink("/etc/hostname", root_ / "docs" / "escape");
  EXPECT_EQ(validation_message([&] { mark("c", "spec-approved", {.ref = "../notes.md"}); }),
            "invalid ref: Error: Path outside repository: ../notes.md");
  EXPECT_EQ(validation_message([&] { mark("c", "spec-approved", {.ref = "/etc/hostname"}); }),
            "invalid ref: Error: Absolute path outside repository: /etc/hostname");
  EXPECT_EQ(validation_message([&] { mark("c", "spec-approved", {.ref = "docs/escape"}); }),
            "invalid ref: Error: Path outside repository: docs/escape");
  EXPECT_EQ(validation_message([&] { mark("c", "spec-approved", {.ref = "docs/missing.md"}); }),
            "ref does not exist: docs/missing.md");
  // All refused references were caught before the append, so no ledger came into being.
  EXPECT_FALSE(fs::exists(ledger_file("c")));

  // The hash is taken from the file's content at the time of the milestone and stored with it. A
  // later edit of the file leaves the stored value alone, so the record still says which text was
  // approved.
  const Json record = mark("c", "spec-approved", {.ref = "docs/plan.md", .round = 2});
  // sha256("the plan")
  EXPECT_EQ(
      core::dumps_compact(record["data"]),
      R"({"kind":"spec-approved","ref":"docs/plan.md",)"
      R"("ref_hash":"aab8f06fecd1c041e9a3d5a86114f9e522b546918db8503a045fe4a423b3642a","round":2})");
  write(root_ / "docs" / "plan.md", "changed");
  EXPECT_EQ(ledger::read(root_, "c")[0]["data"]["ref_hash"], record["data"]["ref_hash"]);
  // An absolute path is accepted when it lies inside the repository, and it is stored as given,
  // not made relative.
  const std::string absolute = (root_ / "docs" / "plan.md").string();
  EXPECT_EQ(mark("c", "spec-approved", {.ref = absolute})["data"]["ref"], absolute);
}

TEST_F(Ledger, ReferencesThatCannotBeHashed) {
  fs::create_directories(root_ / "docs");
  // Opening a FIFO for reading waits until someone opens it for writing. The file type therefore
  // has to be checked before the file is opened, or this test would hang.
  ASSERT_EQ(::mkfifo((root_ / "docs" / "pipe").c_str(), 0600), 0);
  // A directory (the empty reference is the root itself) and a FIFO fail with a file
  // error, not a validation error; a FIFO must never block the hook.
  for (const char* ref : {"docs", "", "docs/pipe"}) {
    EXPECT_THROW(mark("c", "spec-approved", {.ref = ref}), fs::filesystem_error) << ref;
  }
  EXPECT_FALSE(fs::exists(ledger_file("c")));
}

TEST_F(Ledger, ReviewRoundsMustIncrease) {
  // Without an earlier round the last one counts as 0, so the first accepted number is 1.
  EXPECT_EQ(validation_message([&] { mark("c", "review-round", {.round = 0}); }),
            "review round must be monotonic: got 0, last was 0");
  EXPECT_EQ(validation_message([&] { mark("c", "review-round", {.round = -1}); }),
            "review round must be monotonic: got -1, last was 0");
  mark("c", "review-round", {.round = 1});
  // Rounds have to rise but may leave gaps: 3 may follow 1, and after that both 2 and 3 are
  // refused.
  mark("c", "review-round", {.round = 3});
  EXPECT_EQ(validation_message([&] { mark("c", "review-round", {.round = 2}); }),
            "review round must be monotonic: got 2, last was 3");
  EXPECT_EQ(validation_message([&] { mark("c", "review-round", {.round = 3}); }),
            "review round must be monotonic: got 3, last was 3");
  // Another kind with a round is stored and does not count toward the rounds.
  EXPECT_EQ(mark("c", "review-clean", {.round = 1})["data"]["round"], 1);
  // The round is optional, and a milestone marked without one stores no such member.
  EXPECT_FALSE(mark("c", "review-round")["data"].contains("round"));
  // Stored rounds that are no integers are ignored; so is an earlier record whose
  // data is hand-edited into something that is no map.
  std::string text = contents(ledger_file("c"));
  text += R"({"event": "milestone", "data": {"kind": "review-round", "round": "9"}})"
          "\n";
  text += R"({"event": "milestone", "data": {"kind": "review-round", "round": 8.5}})"
          "\n";
  text += R"({"event": "milestone", "data": "corrupted"})"
          "\n";
  text += R"({"event": "milestone", "data": [1]})"
          "\n";
  write(ledger_file("c"), text);
  // Had the text "9" or the float 8.5 counted, round 4 would be refused. The last round that
  // counts is still 3.
  EXPECT_EQ(mark("c", "review-round", {.round = 4})["data"]["round"], 4);
}

TEST_F(Ledger, EvidenceAndInvalidSlugOrder) {
  // Empty evidence is left out of the data instead of being stored as an empty object.
  EXPECT_FALSE(mark("c", "tests-run", {.evidence = Json::object()})["data"].contains("evidence"));
  const Json evidence = {{"cmd", "pytest"}, {"exit", 0}, {"a", "b"}};
  // The evidence keeps its own member order, with a after exit; sorting happens in the canonical
  // text and not in the stored record.
  EXPECT_EQ(core::dumps_compact(mark("c", "tests-run", {.evidence = evidence})["data"]),
            R"({"kind":"tests-run","evidence":{"cmd":"pytest","exit":0,"a":"b"}})");
  // The slug is checked by the append, after the milestone's own checks.
  EXPECT_EQ(validation_message([&] { mark("../x", "tests-run"); }), "invalid slug: '../x'");
  // Both the slug and the kind are wrong here, and the kind is the one reported. The comparison
  // covers the first 22 characters, which are the words before the quoted value.
  EXPECT_EQ(validation_message([&] { mark("../x", "nope"); }).substr(0, 22),
            "unknown milestone kind");
}

TEST_F(Ledger, MilestoneRows) {
  std::vector<std::string> debug;
  // Debug messages alone are collected, since dropped records are reported at that level and not
  // as errors.
  core::set_log_sink([&](core::LogLevel level, std::string_view, std::string_view message) {
    if (level == core::LogLevel::debug) debug.emplace_back(message);
  });
  const std::vector<Json> records = {
      Json::parse(R"({"seq": 1, "event": "note", "data": {"kind": "sealed"}})"),
      Json::parse(R"({"seq": 2, "event": "milestone", "data": [1]})"),
      Json::parse(R"({"seq": 3, "event": "milestone", "data": {"kind": 5}})"),
      Json::parse(
          R"({"seq": 4, "ts": "t", "session_id": "s", "provenance": null, "event": "milestone",
                      "data": {"kind": null, "evidence": "text", "ts": "data-ts", "x": 1}})"),
      Json::parse(R"({"event": "milestone"})"),
      Json::parse(
          R"({"seq": 6, "event": "milestone", "provenance": "harness", "data": {"kind": "tests-run", "evidence": {"exit": 1}}})"),
      Json::parse(R"({"event": "milestone", "data": "x"})"),
  };
  const auto rows = ledger::milestones(records);
  // Three of the seven records become rows: seq 4, the one without data, and seq 6. The note is
  // passed over silently, and three milestones are dropped with a message, two because their data
  // is no object and one because its kind is a number.
  ASSERT_EQ(rows.size(), 3u);
  // The record's own ts replaces the one in the data but keeps its place in the member order.
  // Evidence that is no object becomes an empty one, while a null kind is kept.
  EXPECT_EQ(
      core::dumps_compact(rows[0]),
      R"({"kind":null,"evidence":{},"ts":"t","x":1,"seq":4,"session_id":"s","provenance":null})");
  // A record without a provenance is given self, whereas the explicit null in the row above stays
  // null. The other absent members come out as null.
  EXPECT_EQ(core::dumps_compact(rows[1]),
            R"({"evidence":{},"ts":null,"seq":null,"session_id":null,"provenance":"self"})");
  EXPECT_EQ(rows[2]["provenance"], "harness");
  EXPECT_EQ(debug,
            (std::vector<std::string>{"Ledger record seq=2 dropped: data is not an object",
                                      "Ledger record seq=3 dropped: non-string kind",
                                      "Ledger record seq=None dropped: data is not an object"}));
  EXPECT_EQ(ledger::evidence_of(Json{{"evidence", {1}}}), Json::object());
  EXPECT_EQ(ledger::evidence_of(Json{{"evidence", {{"a", 1}}}}), Json({{"a", 1}}));
}

TEST_F(Ledger, SealedAndInFlight) {
  EXPECT_TRUE(ledger::in_flight_slugs(root_).empty());
  // Two of these names cannot be slugs: one starts with a dot, the other has capitals and an
  // underscore. They must be missing from the list below, and so must the plain file.
  for (const char* dir : {"change-2", "change-10", ".hidden", "Bad_Name", "both"}) {
    fs::create_directories(paths::changes_dir(root_) / dir);
  }
  write(paths::changes_dir(root_) / "plain-file", "x");
  mark("ledger-only", "tests-run");
  mark("both", "spec-approved");
  mark("done", "sealed");
  mark("done-early", "sealed");
  // A seal holds even when another milestone follows it.
  mark("done-early", "tests-run");
  // The kind sealed inside a note does not seal anything; the event has to be a milestone.
  ledger::append(root_, "note-sealed", "note", Json{{"kind", "sealed"}});
  // This change still has its folder, but its ledger is sealed, so it is not in flight.
  fs::create_directories(paths::changes_dir(root_) / "done");
  ledger::write_pointer(root_, "default", "both", std::nullopt);
  EXPECT_TRUE(ledger::is_sealed(root_, "done-early"));
  EXPECT_FALSE(ledger::is_sealed(root_, "note-sealed"));
  EXPECT_FALSE(ledger::is_sealed(root_, "missing"));
  // The list merges change folders with unsealed ledgers. The name both, present as each, appears
  // once. The order is that of plain text, which puts change-10 before change-2, and the pointer
  // named default does not show up.
  EXPECT_EQ(
      ledger::in_flight_slugs(root_),
      (std::vector<std::string>{"both", "change-10", "change-2", "ledger-only", "note-sealed"}));
}

// --- Crediting and the process section -------------------------------------------------

TEST(Crediting, TestRunsAndOtherKinds) {
  // The reason field has three forms: null stands for the long harness text, a text starting with
  // "it " is the whole reason, and anything else is the exit value to be placed in the
  // failing-exit message.
  struct Case {
    const char* row;
    bool credited;
    const char* reason;
  };
  const std::string failing = "it reported a failing exit (";
  const std::string harness =
      "it was auto-marked by a hook that guessed from the command text, which trelbo no longer "
      "treats as evidence";
  // Kinds other than tests-run are credited as soon as they have a name. A test run is refused
  // when it comes from the harness or when its exit reads as a nonzero integer. Floats lose their
  // fraction, so 0.5 and -0.9 count as 0, but -1.5 does not. Texts may have blanks, a sign and
  // single underscores, so " +1_0 " is 10, whereas 1.0, 0x1 and 1__0 are no integers and do not
  // count as failing. The same holds for lists, NaN and the longer zero-padded text.
  const Case cases[] = {
      {R"({"kind": "spec-approved", "provenance": "harness"})", true, ""},
      {R"({"kind": "made-up-kind"})", true, ""},
      {R"({"evidence": {}})", false, "it did not meet the evidence bar"},
      {R"({"kind": null})", false, "it did not meet the evidence bar"},
      {R"({"kind": ""})", false, "it did not meet the evidence bar"},
      {R"({"kind": "tests-run", "provenance": "harness", "evidence": {"exit": 0}})", false,
       nullptr},
      {R"({"kind": "tests-run", "provenance": "platform", "evidence": {"exit": 0}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": 1}})", false, "1"},
      {R"({"kind": "tests-run", "evidence": {"exit": "-1"}})", false, "-1"},
      {R"({"kind": "tests-run", "evidence": {"exit": true}})", false, "True"},
      {R"({"kind": "tests-run", "evidence": {"exit": "1"}})", false, "1"},
      {R"({"kind": "tests-run", "evidence": {"exit": 2.0}})", false, "2.0"},
      {R"({"kind": "tests-run", "evidence": {"exit": -1.5}})", false, "-1.5"},
      {R"({"kind": "tests-run", "evidence": {"exit": 1e16}})", false, "1e+16"},
      {R"({"kind": "tests-run", "evidence": {"exit": " +1_0 "}})", false, " +1_0 "},
      {R"({"kind": "tests-run", "evidence": {"exit": "00000000000000000000000000000001"}})", false,
       "00000000000000000000000000000001"},
      {R"({"kind": "tests-run", "evidence": {"exit": 0}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": false}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": " 0 "}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "-0_0"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "\u0660"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": 0.5}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": -0.9}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": null}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "fail"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "1.0"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "1__0"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "0x1"}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": "000000000000000000000000000000001"}})", true,
       ""},
      {R"({"kind": "tests-run", "evidence": {"exit": [1]}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": {"a": 1}}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": NaN}})", true, ""},
      {R"({"kind": "tests-run", "evidence": {"exit": -Infinity}})", true, ""},
      {R"({"kind": "tests-run", "evidence": "exit 1", "exit": 1})", true, ""},
  };
  for (const Case& c : cases) {
    // The rows are read with the project's own loader, because NaN and -Infinity in the table are
    // not valid in standard JSON.
    const Json row = core::loads(c.row);
    EXPECT_EQ(ledger::is_credited(row), c.credited) << c.row;
    const std::string reason = c.reason == nullptr ? harness
                               : c.credited || std::string_view(c.reason).starts_with("it ")
                                   ? c.reason
                                   : failing + c.reason + ")";
    EXPECT_EQ(ledger::why_uncredited(row), reason) << c.row;
  }
  // A row that is no object is not credited, and it raises no error.
  EXPECT_FALSE(ledger::is_credited(Json::array()));
}

TEST(Crediting, KindsAndUncredited) {
  // The last row is a bare number, which both functions must pass over.
  const std::vector<Json> rows = {
      Json::parse(R"({"kind": "spec-approved"})"),
      Json::parse(R"({"kind": "tests-run", "evidence": {"exit": 1}})"),
      Json::parse(R"({"kind": "review-round"})"),
      Json(5),
  };
  // The failing test run adds nothing to the set, so its kind is missing although a row of that
  // kind exists.
  EXPECT_EQ(ledger::credited_kinds(rows), (std::set<std::string>{"spec-approved", "review-round"}));
  // Gives back the rows that were refused for this kind, so that a caller can explain them one by
  // one. A kind whose rows are all credited gives an empty list.
  EXPECT_EQ(ledger::uncredited(rows, "tests-run"), std::vector<Json>{rows[1]});
  EXPECT_TRUE(ledger::uncredited(rows, "spec-approved").empty());
}

TEST_F(Ledger, ProcessSection) {
  // A change without a ledger and a slug that is not valid both give no section, and neither
  // raises an error.
  EXPECT_EQ(ledger::derive_process_section(root_, "none"), std::nullopt);
  EXPECT_EQ(ledger::derive_process_section(root_, "../x"), std::nullopt);
  write(root_ / "docs" / "plan.md", "the plan");
  mark("c", "spec-approved",
       {.ref = "docs/plan.md", .evidence = Json{{"source", "ExitPlanMode"}}, .session_id = "s1"});
  mark("c", "tests-run", {.evidence = Json{{"cmd", "pytest -q"}, {"exit", 0}}});
  // This run has a failing exit and the next one comes from the harness. Both are listed under
  // milestones but are missing from tests, where just credited runs appear.
  mark("c", "tests-run", {.evidence = Json{{"cmd", "pytest"}, {"exit", 1}}});
  mark("c", "tests-run", {.evidence = Json{{"exit", 0}}, .provenance = "harness"});
  mark("c", "review-round", {.round = 1});
  mark("c", "review-round", {.round = 2});
  // The later approval has no reference, so the section shows a null path and hash instead of
  // falling back to the first approval.
  mark("c", "spec-approved");
  // A note with this kind is no milestone and does not count as a round. It is still a record, so
  // it makes the total 8 and its hash is the head.
  ledger::append(root_, "c", "note", Json{{"kind", "review-round"}});
  const auto section = ledger::derive_process_section(root_, "c");
  ASSERT_TRUE(section);
  const auto records = ledger::read(root_, "c");
  const std::string head = records.back()["hash"];
  EXPECT_EQ(
      core::dumps_compact(*section),
      R"({"tier":"milestone","slug":"c","ledger":{"records":8,"head":")" + head +
          R"(","chain_verified":true},"milestones":[)"
          R"({"kind":"spec-approved","ref":"docs/plan.md","ref_hash":"aab8f06fecd1c041e9a3d5a86114f9e522b546918db8503a045fe4a423b3642a",)"
          R"("evidence":{"source":"ExitPlanMode"},"ts":"2025-01-31T09:05:00Z","seq":1,"provenance":"self"},)"
          R"({"kind":"tests-run","evidence":{"cmd":"pytest -q","exit":0},"ts":"2025-01-31T09:05:00Z","seq":2,"provenance":"self"},)"
          R"({"kind":"tests-run","evidence":{"cmd":"pytest","exit":1},"ts":"2025-01-31T09:05:00Z","seq":3,"provenance":"self"},)"
          R"({"kind":"tests-run","evidence":{"exit":0},"ts":"2025-01-31T09:05:00Z","seq":4,"provenance":"harness"},)"
          R"({"kind":"review-round","round":1,"evidence":{},"ts":"2025-01-31T09:05:00Z","seq":5,"provenance":"self"},)"
          R"({"kind":"review-round","round":2,"evidence":{},"ts":"2025-01-31T09:05:00Z","seq":6,"provenance":"self"},)"
          R"({"kind":"spec-approved","evidence":{},"ts":"2025-01-31T09:05:00Z","seq":7,"provenance":"self"}],)"
          R"("review_rounds":2,"tests":[{"cmd":"pytest -q","exit":0,"ts":"2025-01-31T09:05:00Z"}],)"
          R"("spec":{"path":null,"hash":null,"approved_at":"2025-01-31T09:05:00Z"}})");
}

TEST_F(Ledger, ProcessSectionEdgeCases) {
  // Only other events: no milestones, no tests, no spec; a missing head hash is null.
  write(ledger_file("n"), R"({"seq": 1, "event": "note"})"
                          "\n");
  // The record has no hash, so the head is null and the chain does not verify. The tests and spec
  // members are left out altogether, while milestones and review_rounds stay with empty values.
  EXPECT_EQ(
      core::dumps_compact(*ledger::derive_process_section(root_, "n")),
      R"({"tier":"milestone","slug":"n","ledger":{"records":1,"head":null,"chain_verified":false},)"
      R"("milestones":[],"review_rounds":0})");
  // Test entries fall back to the row's own members and keep an explicit null exit.
  write(
      ledger_file("t"),
      R"({"event": "milestone", "data": {"kind": "tests-run", "evidence": "not a map", "cmd": "make", "exit": 1}})"
      "\n"
      R"({"event": "milestone", "data": {"kind": "tests-run", "evidence": {"cmd": "", "exit": null}, "cmd": "own", "exit": 3}})"
      "\n"
      R"({"event": "milestone", "data": {"kind": "tests-run", "evidence": {}}})"
      "\n");
  // In the first row the evidence is no map, so cmd and exit are taken from the row itself. That
  // exit is shown but was not used for crediting, which is why a run with exit 1 is listed. In the
  // second row the empty cmd gives way to the row's own, yet the explicit null exit is kept and
  // not replaced by 3.
  const Json tests = (*ledger::derive_process_section(root_, "t"))["tests"];
  EXPECT_EQ(core::dumps_compact(tests),
            R"([{"cmd":"make","exit":1,"ts":null},{"cmd":"own","exit":null,"ts":null},)"
            R"({"cmd":null,"exit":null,"ts":null}])");
}

// --- Session identity and pointers ------------------------------------------------------

TEST_F(Ledger, SessionIdentity) {
  using Identity = ledger::SessionIdentity;
  // A session id alone is no identity; an agent has to be known as well. Without one, the pointer
  // key falls back to default.
  core::setenv_value("TRELBO_SESSION_ID", "bound");
  EXPECT_EQ(ledger::session_identity(), std::nullopt);  // no agent at all
  EXPECT_EQ(ledger::resolve_pointer_key(), "default");
  // The agent's name is brought to its standard form, so Claude and, further down, claude_code
  // both lead to claude-code.
  EXPECT_EQ(ledger::session_identity("Claude"), (Identity{"claude-code", "bound"}));
  EXPECT_EQ(ledger::session_identity("claude-code", "arg"), (Identity{"claude-code", "arg"}));
  core::setenv_value("TRELBO_LOOP_SESSION_ID", "loop");
  // The order of precedence shows here: the loop variable beats the argument, and the argument
  // beats TRELBO_SESSION_ID. The agent's own variable is read when none of the others is set.
  EXPECT_EQ(ledger::session_identity("claude-code", "arg"), (Identity{"claude-code", "loop"}));
  core::unsetenv_value("TRELBO_LOOP_SESSION_ID");
  core::unsetenv_value("TRELBO_SESSION_ID");
  core::setenv_value("TRELBO_AGENT", "claude_code");
  EXPECT_EQ(ledger::session_identity(), std::nullopt);
  core::setenv_value("LEDGER_TEST_SESSION", " native ");
  // Blanks around the agent's own session id are trimmed.
  EXPECT_EQ(ledger::session_identity(), (Identity{"claude-code", "native"}));
  EXPECT_EQ(ledger::session_identity("devin"), std::nullopt);  // devin declares no variable here
}

TEST_F(Ledger, PointerKeys) {
  // Characters that are no letters, digits or underscores become dashes, so an id holding a slash
  // cannot point into another folder. Letters and digits of other scripts are kept, as the next
  // check shows.
  EXPECT_EQ(ledger::resolve_pointer_key("7f3a/b:c", "claude-code"), "claude-code-7f3a-b-c");
  EXPECT_EQ(ledger::resolve_pointer_key("\u00e9t\u00e9_\u0661 x.y", "claude-code"),
            "claude-code-\u00e9t\u00e9_\u0661-x-y");
  const std::string long_id(200, 'a');
  const std::string key = ledger::resolve_pointer_key(long_id, "claude-code");
  // The agent's name and its dash take up 12 of the 128 characters, which leaves 116 for the id.
  // Whatever follows is cut off, so a longer id with the same start gives the same key.
  EXPECT_EQ(key.size(), 128u);
  EXPECT_EQ(key, ledger::resolve_pointer_key(long_id + "different tail", "claude-code"));
  // 128 characters of four bytes each would not fit a file name.
  std::string wide;
  // Each of these characters takes four bytes in UTF-8. With a limit on characters alone the key
  // could reach 12 + 116 * 4 = 476 bytes, so the bytes have to be limited too.
  for (int i = 0; i < 130; ++i) wide += "\U00010400";  // DESERET CAPITAL LONG I
  const std::string wide_key = ledger::resolve_pointer_key(wide, "claude-code");
  EXPECT_LE(wide_key.size() + 26, 255u);
  EXPECT_TRUE(paths::is_pointer_key(wide_key));
  // Writing and reading a real pointer shows that the file system takes the shortened name.
  ledger::write_pointer(root_, wide_key, "adhoc-x", "s");
  EXPECT_TRUE(ledger::read_pointer(root_, wide_key));
}

TEST_F(Ledger, PointerFilesAndFreshness) {
  ledger::write_pointer(root_, "claude-code-s1", "my-change", "s1");
  const fs::path file = paths::ledger_pointer(root_, "claude-code-s1");
  // The members are written in alphabetical order, and the timestamp is quoted so that a YAML
  // reader takes it as text. A pointer without a session says null.
  EXPECT_EQ(contents(file),
            "created_at: '2025-01-31T09:05:00Z'\nsession_id: s1\nslug: my-change\n");
  ledger::write_pointer(root_, "default", "other", std::nullopt);
  EXPECT_EQ(contents(paths::ledger_pointer(root_, "default")),
            "created_at: '2025-01-31T09:05:00Z'\nsession_id: null\nslug: other\n");
  EXPECT_EQ((*ledger::read_pointer(root_, "claude-code-s1"))["slug"], "my-change");

  // A pointer is good for six hours, the limit included: 21600 seconds is still fresh, and 21601
  // is stale.
  age(file, 21600);
  EXPECT_TRUE(ledger::read_pointer(root_, "claude-code-s1"));
  age(file, 21601);
  EXPECT_EQ(ledger::read_pointer(root_, "claude-code-s1"), std::nullopt);
  // Reading a stale pointer also deletes its file, so the read is not free of side effects.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ledger::read_pointer(root_, "missing"), std::nullopt);
}

TEST_F(Ledger, PointersThatCountAsAbsent) {
  // These are an empty slug, a list instead of a map, broken YAML, a number, a slug with path
  // parts, a map without a slug, and bytes that are not UTF-8.
  const char* bodies[] = {"slug: ''\n",        "- slug: x\n", "slug: [unclosed\n", "slug: 5\n",
                          "slug: ../../etc\n", "other: x\n",  "\xff\xfe"};
  for (const char* body : bodies) {
    const fs::path file = paths::ledger_pointer(root_, "k");
    write(file, body);
    EXPECT_EQ(ledger::read_pointer(root_, "k"), std::nullopt) << body;
    // Unlike a stale pointer, an unreadable one stays on disk, and clearing the pointers for x
    // leaves it as well, even where the text mentions x.
    EXPECT_TRUE(fs::exists(file)) << body;
    ledger::clear_pointers_for_slug(root_, "x");
    EXPECT_TRUE(fs::exists(file)) << body;
  }
  // An invalid key raises an error, in contrast to invalid file content, which counts as no
  // pointer.
  EXPECT_THROW(ledger::read_pointer(root_, "../escape"), paths::UnsafeNameError);
}

TEST_F(Ledger, ResolveSlugOrder) {
  // Explicit slugs come back untouched, but must be valid slugs.
  EXPECT_EQ(ledger::resolve_slug(root_, {.explicit_slug = "no-such-change"}), "no-such-change");
  EXPECT_EQ(validation_message([&] { ledger::resolve_slug(root_, {.explicit_slug = "../x"}); }),
            "invalid slug: '../x'");
  EXPECT_EQ(
      validation_message([&] { ledger::resolve_session_slug(root_, {.explicit_slug = "a\n"}); }),
      "invalid slug: 'a\\n'");

  // Two changes in flight and no pointer: nothing without minting.
  fs::create_directories(paths::changes_dir(root_) / "one");
  fs::create_directories(paths::changes_dir(root_) / "two");
  // Minting is switched off, so the lookups below show what can be found without making up a new
  // slug.
  const ledger::ResolveOptions session{
      .session_id = "s1", .agent = "claude-code", .allow_mint = false};
  EXPECT_EQ(ledger::resolve_slug(root_, session), std::nullopt);
  EXPECT_FALSE(fs::exists(paths::ledger_dir(root_)));  // nothing was written
  // The single change in flight.
  fs::remove(paths::changes_dir(root_) / "two");
  EXPECT_EQ(ledger::resolve_slug(root_, session), "one");
  // The default pointer, then the session's own pointer.
  ledger::write_pointer(root_, "default", "from-default", std::nullopt);
  // The default pointer is preferred to the single change in flight, which is still there.
  EXPECT_EQ(ledger::resolve_slug(root_, session), "from-default");
  ledger::write_pointer(root_, "claude-code-s1", "from-session", "s1");
  EXPECT_EQ(ledger::resolve_slug(root_, session), "from-session");
  // Without an agent or a session there is no pointer of its own to look for, so the default one
  // answers.
  EXPECT_EQ(ledger::resolve_slug(root_, {.allow_mint = false}), "from-default");
  // The session view only ever sees the exact binding.
  EXPECT_EQ(ledger::resolve_session_slug(root_, session), "from-session");
  // Session s2 has no pointer and gets nothing, although the default pointer exists. The line
  // after it has an id but no agent, so it has no identity to look up.
  EXPECT_EQ(ledger::resolve_session_slug(root_, {.session_id = "s2", .agent = "claude-code"}),
            std::nullopt);
  EXPECT_EQ(ledger::resolve_session_slug(root_, {.session_id = "s1"}), std::nullopt);
}

TEST_F(Ledger, MintingAndBinding) {
  // Two open changes rule out the choice of a single one in flight, which would otherwise be
  // returned before anything is minted.
  fs::create_directories(paths::changes_dir(root_) / "a");
  fs::create_directories(paths::changes_dir(root_) / "b");
  // Without an identity, minting binds the repository-wide default pointer.
  EXPECT_EQ(ledger::resolve_slug(root_), "adhoc-20250131-1");
  EXPECT_EQ((*ledger::read_pointer(root_, "default"))["session_id"], nullptr);
  // Binding without an identity writes nothing.
  EXPECT_EQ(ledger::bind_session_slug(root_, {.session_id = "s9"}), std::nullopt);
  // A bound session keeps its session id in the pointer.
  EXPECT_EQ(ledger::bind_session_slug(root_, {.session_id = "s1", .agent = "claude-code"}),
            "adhoc-20250131-2");
  EXPECT_EQ((*ledger::read_pointer(root_, "claude-code-s1"))["session_id"], "s1");
  // A session bound already keeps its change: a second binding (a hook that found
  // it unbound a moment before the first one bound it) answers that change.
  EXPECT_EQ(ledger::bind_session_slug(root_, {.session_id = "s1", .agent = "claude-code"}),
            "adhoc-20250131-2");
  // Minted slugs are reserved at once: another session binding before anything was
  // recorded gets a new slug, never the other session's.
  EXPECT_EQ(ledger::bind_session_slug(root_, {.session_id = "s2", .agent = "claude-code"}),
            "adhoc-20250131-3");
  EXPECT_EQ(ledger::resolve_session_slug(root_, {.session_id = "s2", .agent = "claude-code"}),
            "adhoc-20250131-3");
  // Minted slugs are not in flight until they hold a record.
  EXPECT_EQ(ledger::in_flight_slugs(root_), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Ledger, MintingSkipsLedgersOnDiskAndCountsPastNine) {
  // A sealed ledger that was never archived still takes its slug.
  mark("adhoc-20250131-1", "sealed");
  // Together with the sealed one, the numbers 1 to 9 are now taken by ledgers on disk.
  for (int n = 2; n <= 9; ++n) mark("adhoc-20250131-" + std::to_string(n), "tests-run");
  // The number is compared as a number: after 9 comes 10, which as text would sort in front of 2.
  EXPECT_EQ(ledger::mint_adhoc_slug(root_), "adhoc-20250131-10");
  // A new UTC day starts at 1 again, and yesterday's reservations go.
  clock_.advance(std::chrono::hours(24));
  EXPECT_EQ(ledger::mint_adhoc_slug(root_), "adhoc-20250201-1");
  // The reservation made by the first mint is a hidden file in the ledger folder. Minting on the
  // next day clears it away, because names of a past date are not handed out any more.
  EXPECT_FALSE(fs::exists(paths::ledger_dir(root_) / ".reserved-adhoc-20250131-10"));
}

TEST_F(Ledger, ConcurrentBindingsNeverShareASlug) {
  constexpr int CHILDREN = 8;
  // Each child sends its slug back through a pipe of its own, since changes to its memory are not
  // seen by the parent.
  int pipes[CHILDREN][2];
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    ASSERT_EQ(::pipe(pipes[c]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Stays empty when binding fails or throws. The child then writes nothing, and the parent
      // notices by reading zero bytes.
      std::string slug;
      try {
        slug = ledger::bind_session_slug(
                   root_, {.session_id = "s" + std::to_string(c), .agent = "claude-code"})
                   .value_or("");
      } catch (...) {
      }
      (void)!::write(pipes[c][1], slug.data(), slug.size());
      ::_exit(0);
    }
    ::close(pipes[c][1]);
    children.push_back(pid);
  }
  std::set<std::string> slugs;
  for (int c = 0; c < CHILDREN; ++c) {
    char buffer[64] = {};
    // The parent closed its copy of the writing end right after the fork. The read can therefore
    // end with 0 when the child exits without writing, instead of waiting forever.
    const ssize_t n = ::read(pipes[c][0], buffer, sizeof buffer);
    ::close(pipes[c][0]);
    ::waitpid(children[c], nullptr, 0);
    ASSERT_GT(n, 0);
    slugs.insert(std::string(buffer, static_cast<std::size_t>(n)));
  }
  // The set drops duplicates, so a size of eight proves that no two sessions were given the same
  // slug.
  EXPECT_EQ(slugs.size(), static_cast<std::size_t>(CHILDREN));
}

TEST_F(Ledger, ClearPointersForSlug) {
  ledger::clear_pointers_for_slug(root_, "x");  // no ledger directory: nothing to do
  ledger::write_pointer(root_, "default", "done", std::nullopt);
  ledger::write_pointer(root_, "claude-code-s1", "done", "s1");
  ledger::write_pointer(root_, "claude-code-s2", "other", "s2");
  // Far beyond the six hours of freshness. Clearing must compare the slug in the file and not go
  // through the freshness check alone.
  age(paths::ledger_pointer(root_, "claude-code-s1"), 100000);  // stale ones go too
  mark("done", "sealed");
  ledger::clear_pointers_for_slug(root_, "done");
  EXPECT_FALSE(fs::exists(paths::ledger_pointer(root_, "default")));
  EXPECT_FALSE(fs::exists(paths::ledger_pointer(root_, "claude-code-s1")));
  // The pointer to the other change is untouched; pointers are picked by the slug they hold and
  // not by their key.
  EXPECT_TRUE(fs::exists(paths::ledger_pointer(root_, "claude-code-s2")));
  // Clearing pointers leaves the ledger of the finished change in place.
  EXPECT_TRUE(fs::exists(ledger_file("done")));
}
