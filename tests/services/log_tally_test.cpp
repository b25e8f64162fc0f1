// The cheap count of the attestation log against the full reader, on every kind of
// line the full reader takes or skips.
#include "services/log_tally.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

// Failures name each count.
void PrintTo(const AttestationLogCounts& counts, std::ostream* out) {
  *out << "{waiting " << counts.waiting << ", uploaded " << counts.uploaded << ", skipped " << counts.skipped
       << ", unaddressable " << counts.unaddressable << ", corrupt " << counts.corrupt << ", attested "
       << counts.attested << ", unattested " << counts.unattested << "}";
}

namespace {

namespace fs = std::filesystem;

const std::string SHA1(40, 'a');
const std::string SHA256(64, 'c');

// Puts members behind the commit inside the object, so the text has to begin with its own comma;
// entry("") is a complete record with a commit only.
std::string entry(const std::string& members) { return "{\"commit\": \"" + SHA1 + "\"" + members + "}"; }

// A record whose telemetry is `depth` lists deep.
std::string nested(std::size_t depth) {
  // The record's own braces are one level more: nested(999) is 1000 levels deep and is still read,
  // nested(1000) is 1001 deep and counts as corrupt.
  return entry(", \"telemetry\": " + std::string(depth, '[') + std::string(depth, ']'));
}

// Brings the full reader's result into the form of the cheap count, so one == compares the two.
// The entries the log holds are the waiting ones, so their number comes from size() and the others
// from its counters.
AttestationLogCounts counts_of(const AttestationLog& log) {
  return {.waiting = static_cast<long long>(log.size()),
          .uploaded = log.uploaded,
          .skipped = log.skipped,
          .unaddressable = log.unaddressable,
          .corrupt = log.corrupt,
          .attested = log.attested,
          .unattested = log.unattested};
}

// What a one-line log holds, in words.
std::string described(const AttestationLogCounts& counts) {
  // Blank has to be asked first, as all zeros would otherwise run through to "unaddressable
  // attested".
  if (counts == AttestationLogCounts{}) return "blank";
  if (counts.corrupt > 0) return "corrupt";
  // Waiting is asked before uploaded, and what is neither was a record without a usable commit. A
  // sent record stays "sent" even if its commit is bad, as in the row with commit x and synced
  // true.
  const std::string state = counts.waiting > 0 ? "waiting" : counts.uploaded > 0 ? "sent" : "unaddressable";
  const std::string event = counts.unattested > 0 ? "unattested" : counts.skipped > 0 ? "skipped" : "attested";
  return state + " " + event;
}

struct LineCase {
  const char* name;
  std::string line;
  const char* expected;
};

// A table of single lines with the answer for each, in the words of described(). The rows carry no
// line end; the tests add it, so the same rows serve for LF, CR LF and CR.
std::vector<LineCase> line_cases() {
  // The synced and uploaded rows follow one rule: a value counts as sent unless it is null, false,
  // zero, or an empty text, list or map. 1e-400 underflows to zero as a double and is waiting,
  // while 5e-324, the smallest double above zero, is sent. Of blanks, a wide Unicode set is taken
  // off around a line, but between members a form feed already makes the line corrupt.
  return {
      // Records as they are written.
      {"attested record", entry(", \"branch\": \"main\", \"synced\": false"), "waiting attested"},
      {"sha256 commit", "{\"commit\": \"" + SHA256 + "\"}", "waiting attested"},
      {"unattested record", entry(", \"event\": \"commit_unattested\""), "waiting unattested"},
      {"skipped record", entry(", \"event\": \"attestation_skipped\""), "waiting skipped"},
      {"other event", entry(", \"event\": \"commit_unattested \""), "waiting attested"},
      {"event not text", entry(", \"event\": [\"commit_unattested\"]"), "waiting attested"},
      {"empty object", "{}", "unaddressable attested"},
      {"commit missing", "{\"synced\": false}", "unaddressable attested"},
      {"commit upper case", "{\"commit\": \"" + std::string(40, 'A') + "\"}", "unaddressable attested"},
      {"commit short", "{\"commit\": \"" + std::string(39, 'a') + "\"}", "unaddressable attested"},
      {"commit a number", "{\"commit\": 1234}", "unaddressable attested"},
      {"sent but unaddressable", "{\"commit\": \"x\", \"synced\": true}", "sent attested"},
      // What counts as sent.
      {"synced true", entry(", \"synced\": true"), "sent attested"},
      {"uploaded text", entry(", \"synced\": false, \"uploaded\": \"2024\""), "sent attested"},
      {"synced one", entry(", \"synced\": 1"), "sent attested"},
      {"synced minus one", entry(", \"synced\": -1"), "sent attested"},
      {"synced zero", entry(", \"synced\": 0"), "waiting attested"},
      {"synced minus zero", entry(", \"synced\": -0"), "waiting attested"},
      {"synced zero float", entry(", \"synced\": 0.0e5"), "waiting attested"},
      {"synced minus zero float", entry(", \"synced\": -0.0"), "waiting attested"},
      {"synced tiny float", entry(", \"synced\": 5e-324"), "sent attested"},
      {"synced underflow", entry(", \"synced\": 1e-400"), "waiting attested"},
      {"synced overflow", entry(", \"synced\": 1e400"), "sent attested"},
      {"synced past 64 bits", entry(", \"synced\": 123456789012345678901234567890"), "sent attested"},
      {"synced past 64 bits negative", entry(", \"synced\": -123456789012345678901234567890"), "sent attested"},
      {"synced largest unsigned", entry(", \"synced\": 18446744073709551615"), "sent attested"},
      {"synced NaN", entry(", \"synced\": NaN"), "sent attested"},
      {"synced minus Infinity", entry(", \"synced\": -Infinity"), "sent attested"},
      {"synced empty text", entry(", \"synced\": \"\""), "waiting attested"},
      {"synced escaped NUL", entry(", \"synced\": \"\\u0000\""), "sent attested"},
      {"synced empty list", entry(", \"synced\": []"), "waiting attested"},
      {"synced list of zero", entry(", \"synced\": [0]"), "sent attested"},
      {"synced empty map", entry(", \"synced\": {}"), "waiting attested"},
      {"synced map of null", entry(", \"synced\": {\"a\": null}"), "sent attested"},
      {"synced null", entry(", \"synced\": null"), "waiting attested"},
      // Repeated keys: the later one counts.
      {"synced then unsynced", entry(", \"synced\": true, \"synced\": false"), "waiting attested"},
      {"unsynced then synced", entry(", \"synced\": false, \"synced\": true"), "sent attested"},
      {"event then another", entry(", \"event\": \"commit_unattested\", \"event\": \"x\""), "waiting attested"},
      {"another then event", entry(", \"event\": 1, \"event\": \"attestation_skipped\""), "waiting skipped"},
      {"bad commit then good", "{\"commit\": \"x\", \"commit\": \"" + SHA1 + "\"}", "waiting attested"},
      {"good commit then bad", entry(", \"commit\": null"), "unaddressable attested"},
      // Escapes in keys and values.
      {"escaped key", entry(", \"ev\\u0065nt\": \"commit_unattested\""), "waiting unattested"},
      {"escaped sent key", entry(", \"s\\u0079nced\": true"), "sent attested"},
      {"escaped event", entry(", \"event\": \"commit_un\\u0061ttested\""), "waiting unattested"},
      {"escaped commit", "{\"commit\": \"\\u0061" + std::string(39, 'a') + "\"}", "waiting attested"},
      {"escaped solidus and quote", entry(", \"summary\": \"a\\/b \\\"c\\\" \\\\ \\b\\f\\n\\r\\t\""),
       "waiting attested"},
      {"surrogate pair", entry(", \"summary\": \"\\ud83d\\ude00\""), "waiting attested"},
      {"lone surrogate", entry(", \"summary\": \"\\ud800\""), "waiting attested"},
      {"lone low surrogate", entry(", \"summary\": \"\\udc00x\""), "waiting attested"},
      {"lone surrogate in key", entry(", \"\\ud800\": 1"), "waiting attested"},
      {"lone surrogate in event", entry(", \"event\": \"\\ud800\""), "waiting attested"},
      {"text beyond ASCII", entry(", \"summary\": \"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\""), "waiting attested"},
      // Damaged lines.
      {"torn", "{\"commit\": \"" + SHA1 + "\", \"synced\": fal", "corrupt"},
      {"unclosed", "{\"commit\": \"" + SHA1 + "\"", "corrupt"},
      {"text after the object", entry("") + " x", "corrupt"},
      {"two objects", entry("") + entry(""), "corrupt"},
      {"trailing comma", entry(","), "corrupt"},
      {"single quotes", "{'commit': 'x'}", "corrupt"},
      {"bare key", "{commit: 1}", "corrupt"},
      {"missing colon", "{\"commit\" \"x\"}", "corrupt"},
      {"bad escape elsewhere", entry(", \"summary\": \"\\q\""), "corrupt"},
      {"short unicode escape", entry(", \"summary\": \"\\u12\""), "corrupt"},
      {"leading zero elsewhere", entry(", \"n\": 01"), "corrupt"},
      {"bare point elsewhere", entry(", \"n\": 1."), "corrupt"},
      {"lone minus elsewhere", entry(", \"n\": -"), "corrupt"},
      {"leading point elsewhere", entry(", \"n\": .5"), "corrupt"},
      {"plus sign elsewhere", entry(", \"n\": +1"), "corrupt"},
      {"hex elsewhere", entry(", \"n\": 0x10"), "corrupt"},
      {"broken word elsewhere", entry(", \"t\": tru"), "corrupt"},
      {"broken null elsewhere", entry(", \"t\": nul"), "corrupt"},
      {"longer null elsewhere", entry(", \"t\": nullx"), "corrupt"},
      {"nan in lower case", entry(", \"t\": nan"), "corrupt"},
      {"damage nested deep", entry(", \"telemetry\": {\"a\": [1, {\"b\": tru}]}"), "corrupt"},
      {"tab inside text", entry(", \"summary\": \"a\tb\""), "corrupt"},
      {"control byte inside text", entry(", \"summary\": \"a\x01" "b\""), "corrupt"},
      {"control byte inside key", entry(", \"a\x1f\": 1"), "corrupt"},
      {"NUL inside text", entry(", \"summary\": \"a" + std::string(1, '\0') + "b\""), "corrupt"},
      {"NUL between members", entry(std::string(1, '\0') + ", \"n\": 1"), "corrupt"},
      {"form feed between members", entry(",\f\"n\": 1"), "corrupt"},
      {"byte-order mark", "\xef\xbb\xbf" + entry(""), "corrupt"},
      // Not UTF-8.
      {"bad byte in text", entry(", \"summary\": \"\xc3\x28\""), "corrupt"},
      {"bad byte in key", entry(", \"\xff\": 1"), "corrupt"},
      {"overlong form", entry(", \"summary\": \"\xc0\xaf\""), "corrupt"},
      {"encoded surrogate", entry(", \"summary\": \"\xed\xa0\x80\""), "corrupt"},
      {"past U+10FFFF", entry(", \"summary\": \"\xf4\x90\x80\x80\""), "corrupt"},
      {"cut sequence at the end", entry("") + "\xe2\x82", "corrupt"},
      {"Latin-1 after the object", entry("") + " \xa0", "corrupt"},
      // Valid JSON that is no object.
      {"list", "[1, 2]", "corrupt"},
      {"list of a record", "[" + entry("") + "]", "corrupt"},
      {"text", "\"{}\"", "corrupt"},
      {"number", "7", "corrupt"},
      {"null", "null", "corrupt"},
      {"true", "true", "corrupt"},
      // White space.
      {"empty", "", "blank"},
      {"blanks", "  \t ", "blank"},
      {"form feed and vertical tab", "\f\v", "blank"},
      {"separator controls", "\x1c\x1d\x1e\x1f", "blank"},
      {"no-break space", "\xc2\xa0", "blank"},
      {"ideographic space", "\xe3\x80\x80", "blank"},
      {"blanks around", "  \t" + entry("") + " \t", "waiting attested"},
      {"separator control before", "\x1c" + entry(""), "waiting attested"},
      {"vertical tab after", entry("") + "\v", "waiting attested"},
      {"no-break spaces around", "\xc2\xa0" + entry("") + "\xe2\x80\x83", "waiting attested"},
      {"blanks inside", "{ \"commit\" :\t\"" + SHA1 + "\" , \"synced\" : true }", "sent attested"},
      // Nesting: the full reader refuses past its depth limit.
      {"nested a little", nested(3), "waiting attested"},
      {"nested 63", nested(63), "waiting attested"},
      {"nested 64", nested(64), "waiting attested"},
      {"nested 200", nested(200), "waiting attested"},
      {"nested 998", nested(998), "waiting attested"},
      {"nested 999", nested(999), "waiting attested"},
      {"nested 1000", nested(1000), "corrupt"},
      {"nested 1030", nested(1030), "corrupt"},
      {"nested under sent", entry(", \"synced\": " + std::string(100, '[') + std::string(100, ']')), "sent attested"},
  };
}

// Gives each test a folder of its own for logs and the files kept beside them, .counts and
// .commits, and removes it whole at the end.
class LogTallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelbo-log-tally-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a log under a name not used before in this test, so no kept counts or index of an
  // earlier log lie beside it.
  fs::path log_with(const std::string& bytes) {
    const fs::path path = dir_ / ("log" + std::to_string(++logs_) + ".jsonl");
    // The stream is a temporary that ends with the statement, so the bytes are flushed and the
    // file closed before a reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The three ways a log changes under its kept counts and index: grown at its end,
  // written again in place (same file), or replaced by another file renamed in.
  static void append_to(const fs::path& log, const std::string& bytes) {
    std::ofstream(log, std::ios::binary | std::ios::app) << bytes;
  }
  // Opening without app cuts the file to nothing and writes it anew, but the file itself, and with
  // it its inode, stays the same.
  static void rewrite(const fs::path& log, const std::string& bytes) {
    std::ofstream(log, std::ios::binary) << bytes;
  }
  // The new log is written under another name and then renamed over the old one, so the path leads
  // to a different file from one moment to the next. next.jsonl is gone afterwards and can be used
  // again.
  void rename_in(const fs::path& log, const std::string& bytes) const {
    const fs::path next = dir_ / "next.jsonl";
    std::ofstream(next, std::ios::binary) << bytes;
    fs::rename(next, log);
  }

  fs::path dir_;
  int logs_ = 0;
};

// A short log is read line by line by the full reader; a long blank line makes the
// log as large as a grown one, which is skimmed.
const std::string GROWN = std::string(LOG_SKIM_FROM_BYTES, ' ') + "\n";

TEST_F(LogTallyTest, EachLineCountsAsTheFullReaderCountsIt) {
  for (const std::string& filler : {std::string(), GROWN}) {
    for (const LineCase& row : line_cases()) {
      SCOPED_TRACE(std::string(row.name) + (filler.empty() ? "" : ", grown log"));
      // The filler is a single blank line, which counts for nothing, so the expected words hold
      // for both sizes of log.
      const fs::path log = log_with(row.line + "\n" + filler);
      const AttestationLogCounts full = counts_of(read_attestation_log(log));
      // The table pins the full reader's own answer, and then the cheap count must agree with it.
      // Without the first check, both could go wrong alike.
      EXPECT_EQ(described(full), row.expected);
      EXPECT_EQ(count_attestation_log(log), full);
    }
  }
}

TEST_F(LogTallyTest, AWholeLogCountsAsTheFullReaderCountsIt) {
  const std::vector<LineCase> rows = line_cases();
  // A lone CR is tried as a line end as well; whatever the full reader makes of it, the cheap
  // count has to split at the same places.
  for (const char* line_end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(line_end));
    std::string bytes;
    for (const LineCase& row : rows) bytes += row.line + line_end;
    bytes += GROWN;
    bytes += entry(", \"event\": \"commit_unattested\"");  // a last line left without its end
    const fs::path log = log_with(bytes);
    const AttestationLogCounts full = counts_of(read_attestation_log(log));
    // Shows that the log was really read; two counts of nothing would be equal as well.
    EXPECT_GT(full.unattested, 0);
    EXPECT_GT(full.corrupt, 0);
    EXPECT_EQ(count_attestation_log(log), full);
  }
}

// The counts are kept beside the log and a later count reads only what was
// appended since; whatever else happens to the log, a count is the full reader's.
TEST_F(LogTallyTest, KeptCountsFollowTheLogThroughAppendsAndRewrites) {
  const fs::path log = log_with("");
  auto append = [&](const std::string& bytes) { append_to(log, bytes); };
  auto rewrite_in_place = [&](const std::string& bytes) { rewrite(log, bytes); };
  auto replace_by_rename = [&](const std::string& bytes) { rename_in(log, bytes); };
  // Each of these is a whole line with its end, so pieces can be joined, and a cut one such as
  // substr(0, 20) leaves a torn line that substr(20) completes.
  const std::string waiting = entry(", \"synced\": false") + "\n";
  const std::string unattested = entry(", \"synced\": false, \"event\": \"commit_unattested\"") + "\n";
  const std::string sent = entry(", \"synced\": true") + "\n";
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The order matters, as each change works on what the step before left. The longer rewrite in
  // place follows the cut to one line, so the file has grown just as after an append, yet its
  // first line is another: size alone cannot tell the two apart.
  const std::vector<Step> steps = {
      {"first lines", [&] { append(waiting + waiting); }},
      {"an append", [&] { append(unattested); }},
      {"a grown log", [&] { append(GROWN + waiting); }},
      {"a torn last line", [&] { append(waiting.substr(0, 20)); }},
      {"the torn line ended", [&] { append(waiting.substr(20)); }},
      {"sent lines, renamed in", [&] { replace_by_rename(sent + sent + waiting + unattested); }},
      {"an append after the rename", [&] { append(waiting); }},
      {"cut short", [&] { rewrite_in_place(waiting); }},
      {"rewritten in place, longer", [&] { rewrite_in_place(sent + unattested + "not json\n" + waiting); }},
      {"emptied", [&] { rewrite_in_place(""); }},
      {"again from nothing", [&] { append(unattested); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const AttestationLogCounts full = counts_of(read_attestation_log(log));
    // From the second step on, this call can find counts kept before the change and has to notice
    // what happened since.
    EXPECT_EQ(count_attestation_log(log), full);
    EXPECT_EQ(count_attestation_log(log), full);  // from the kept counts
  }
  // The counts lie beside the log, out of the way of scans for "*.jsonl".
  EXPECT_TRUE(fs::exists(dir_ / (log.filename().string() + ".counts")));
}

TEST_F(LogTallyTest, NoLogCountsNothing) {
  EXPECT_EQ(count_attestation_log(dir_ / "missing.jsonl"), AttestationLogCounts{});
  fs::create_directory(dir_ / "folder.jsonl");
  EXPECT_EQ(count_attestation_log(dir_ / "folder.jsonl"), AttestationLogCounts{});
  EXPECT_EQ(count_attestation_log(log_with("")), AttestationLogCounts{});
}

// --- The index of logged commits ---------------------------------------------------------

// A commit name of its own for every number.
std::string name_of(const std::string& what, std::size_t digits = 40) {
  // The hash makes the same label give the same name each time, so a test can ask for a commit it
  // wrote earlier. 64 digits are the whole hash, 40 its beginning.
  return core::sha256_hex(what).substr(0, digits);
}

std::string record_of(const std::string& commit) {
  return "{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"summary\": \"Change " + commit.substr(0, 8) +
         ": adjust the parser\", \"synced\": false}\n";
}

// Records of other commits, at least `bytes` of them.
std::string other_records(const std::string& tag, std::uint64_t bytes) {
  // The size is checked before each record, so the text passes bytes by less than one record and
  // is empty for 0. The tag keeps the names of one block apart from those of another.
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += record_of(name_of(tag + std::to_string(i)));
  return out;
}

// Where the first line naming each commit starts and what it holds, found by
// reading every line: the answers a search of the whole log gives.
struct FirstLine {
  std::uint64_t offset = 0;
  core::Json entry;
};
// Reads the log from start to end on each call and keeps nothing, so a result is about the log as
// it is at that moment.
std::map<std::string, FirstLine> first_lines(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  // The lines below are views into this string, so it must outlive the loop, and the distance from
  // its start to a view's is the line's byte offset in the file.
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::map<std::string, FirstLine> out;
  for (std::string_view raw : split_log_lines(text)) {
    std::optional<core::Json> line = read_logged_line(raw);
    const core::Json* named = line ? core::find(*line, "commit") : nullptr;
    // try_emplace leaves an entry that is there alone, so of several lines with one commit the
    // first stays.
    if (named != nullptr && named->is_string())
      out.try_emplace(named->get<std::string>(),
                      FirstLine{static_cast<std::uint64_t>(raw.data() - text.data()), std::move(*line)});
  }
  return out;
}

// Whatever happens to a grown log and to the index kept beside it, a lookup answers
// what a search of the whole log answers, and the index never starts a search past
// the first line of the commit asked for; a commit the log does not name starts the
// search past what the index holds.
TEST_F(LogTallyTest, TheCommitIndexNeverStartsASearchPastItsCommitsLine) {
  const fs::path log = log_with("");
  const fs::path index = dir_ / (log.filename().string() + ".commits");
  auto append = [&](const std::string& bytes) { append_to(log, bytes); };
  auto rewrite_in_place = [&](const std::string& bytes) { rewrite(log, bytes); };
  auto replace_by_rename = [&](const std::string& bytes) { rename_in(log, bytes); };
  // Filled to twice LOG_INDEX_FROM_BYTES, since the last two steps need the index file of a second
  // log.
  const fs::path other_log = log_with(other_records("other", 2 * LOG_INDEX_FROM_BYTES));
  const std::uint64_t grown = LOG_INDEX_FROM_BYTES + LOG_UNINDEXED_MAX_BYTES;
  const std::string first = name_of("first");
  const std::string middle = name_of("middle", 64);
  const std::string last = name_of("last");
  const std::string appended = name_of("appended");
  const std::string escaped = name_of("escaped");
  // Cut at 30 characters, its record ends inside the hash: 12 stand before the name, so 18 of its
  // 40 digits are left and the line names no commit until the rest is appended.
  const std::string torn = name_of("torn");
  const std::string rewritten = name_of("rewritten");
  const std::string renamed = name_of("renamed");
  const std::string edited = name_of("edited");
  const std::string never = name_of("never");
  std::string escaped_line = record_of(escaped);
  escaped_line.replace(escaped_line.find(escaped), 1, fmt::format("\\u{:04x}", static_cast<int>(escaped[0])));
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Each step works on the log and index the one before left. Names wander: first opens the grown
  // log, stands at the end of the one renamed in, and is gone once the log is cut, so an offset
  // kept too long would be wrong.
  const std::vector<Step> steps = {
      {"a grown log",
       [&] { append(record_of(first) + other_records("a", grown) + record_of(middle) + other_records("b", grown) +
                    record_of(last)); }},
      {"a line appended", [&] { append(record_of(appended)); }},
      {"a name escaped, then grown past the unindexed end",
       [&] { append(escaped_line + other_records("c", 2 * LOG_UNINDEXED_MAX_BYTES)); }},
      {"a torn last line", [&] { append(record_of(torn).substr(0, 30)); }},
      {"the torn line ended", [&] { append(record_of(torn).substr(30)); }},
      {"replaced by the log's own rewrite, which makes the index", [&] {
         // Taken away first, so the check below proves that replace_attestation_log made a new
         // index and not that the old one was still there.
         fs::remove(index);
         std::ifstream in(log, std::ios::binary);
         // The old text is read whole to build the argument, before the log is replaced. The new
         // record goes in front, which moves each older line's offset.
         replace_attestation_log(log, record_of(rewritten) + std::string(std::istreambuf_iterator<char>(in), {}));
         EXPECT_TRUE(fs::is_regular_file(index));
       }},
      {"another log renamed in",
       [&] { replace_by_rename(record_of(renamed) + other_records("d", grown) + record_of(first)); }},
      {"rewritten in place, longer",
       [&] { rewrite_in_place(record_of(edited) + record_of(renamed) + other_records("d", grown) + record_of(first) +
                              other_records("e", LOG_UNINDEXED_MAX_BYTES)); }},
      {"cut short, then grown again", [&] {
         // Cut and growth are one step, so no lookup runs on the short log in between and the
         // index left from before meets a grown log with other contents.
         rewrite_in_place(record_of(last));
         append(other_records("f", grown) + record_of(appended));
       }},
      {"the index damaged", [&] { std::ofstream(index, std::ios::binary) << "{\"size\": 1}\n\x01"; }},
      {"another log's index copied in", [&] {
         log_search_start(other_log, never);
         fs::copy_file(fs::path(other_log.string() + ".commits"), index, fs::copy_options::overwrite_existing);
       }},
      {"the index a link to another log's", [&] {
         fs::remove(index);
         fs::create_symlink(fs::path(other_log.string() + ".commits"), index);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::map<std::string, FirstLine> expected = first_lines(log);
    // All names are asked for after each step, also those not yet or no longer in the log, so
    // wrong hits show as well as misses.
    for (const std::string& commit : {first, middle, last, appended, escaped, torn, rewritten, renamed, edited, never}) {
      SCOPED_TRACE(commit);
      const auto line = expected.find(commit);
      const std::optional<core::Json> found = logged_entry(log, commit);
      // Must stop here on a mismatch, since line is read below and could be the end of the map.
      ASSERT_EQ(found.has_value(), line != expected.end());
      if (found) {
        EXPECT_EQ(*found, line->second.entry);
        // An earlier start costs only time, a later one would miss the line, so the start may be
        // at or before the offset but not behind it.
        EXPECT_LE(log_search_start(log, commit), line->second.offset);
      }
    }
    // A start of 0 would pass the check above for each commit, so this one keeps the index from
    // being left out unseen.
    EXPECT_GT(log_search_start(log, never), 0u) << "the index is in use";
  }
  // The index lies beside the log, out of the way of scans for "*.jsonl".
  EXPECT_TRUE(fs::is_regular_file(index));
}

// A short log is searched whole; so is one for a name that is no full commit hash.
TEST_F(LogTallyTest, AShortLogOrANameNoHashIsSearchedWhole) {
  const std::string commit = name_of("short");
  const fs::path short_log = log_with(other_records("s", LOG_INDEX_FROM_BYTES / 2) + record_of(commit));
  const fs::path grown_log = log_with(other_records("g", 2 * LOG_INDEX_FROM_BYTES));
  for (const std::string& name : {commit, name_of("absent"), core::py_upper(commit), commit.substr(0, 12)})
    EXPECT_EQ(log_search_start(short_log, name), 0u) << name;
  EXPECT_FALSE(fs::exists(short_log.string() + ".commits"));
  // This log is large enough for an index, so here it is the name that decides: an upper-case
  // hash, one cut to 12 digits and HEAD all fall back to the whole log.
  for (const std::string& name : {core::py_upper(commit), commit.substr(0, 12), std::string("HEAD")})
    EXPECT_EQ(log_search_start(grown_log, name), 0u) << name;
  EXPECT_EQ(log_search_start(dir_ / "missing.jsonl", commit), 0u);
}

}  // namespace
}  // namespace trelbo::services
