/*
 * Drives the JSONL line readers over files with known bytes and compares what the visitors saw,
 * together with the returned counters, against hand-worked values. The fixture gives a test its
 * own temporary directory, write() puts exact bytes there, and the path then goes to a raw, DOM,
 * simdjson or split reader. The simdjson reader is held to the same results as the DOM reader, and
 * the split reader to those of a plain whole-file read. Since the sequential reader is the
 * reference for the split one, a change in how it counts or trims lines also shifts what the split
 * tests expect.
 */
#include "core/jsonl.hpp"

#include <simdjson.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelbo::core {
namespace {

namespace fs = std::filesystem;

class JsonlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // std::string and not a literal. The finished name is read back from the same buffer
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "jsonl_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // reader can open the path as soon as write() returns. Binary mode keeps CR LF pairs and
    // invalid UTF-8 exactly as given, which the byte counts below depend on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

// Collects what for_each_line hands out. Each view is copied into a string because it is only used
// during the call, and the visitor returns true throughout so that nothing but the file and the
// options ends the read.
std::vector<std::string> lines_of(const fs::path& path, const JsonlOptions& options = {},
                                  JsonlStats* stats = nullptr) {
  std::vector<std::string> seen;
  const JsonlStats result = for_each_line(
      path, [&](std::string_view line) { seen.emplace_back(line); return true; }, options);
  if (stats != nullptr) *stats = result;
  return seen;
}

// One line of each kind a store can hold after crashes, hand edits and other writers.
const std::string MIXED =
    "{\"kind\": \"a\", \"n\": 1}\n"
    "\n"
    "   \t\n"
    "not json\n"
    "[1, 2]\n"
    "42\n"
    "{\"kind\": \"crlf\", \"n\": 2}\r\n"
    "{\"kind\": \"bad \xff utf8\", \"n\": 3}\n"
    "{\"kind\": \"trailing\"} x\n"
    "{\"kind\": \"b\", \"n\": 4}\n"
    "{\"kind\": \"torn\", \"n\": [5, ";

TEST_F(JsonlTest, LinesAreSplitRawWithoutLineEnds) {
  JsonlStats stats;
  // Blank lines, including those holding only spaces or a CR, are neither delivered nor counted,
  // which leaves 4 lines. A CR is dropped only directly before the LF, so the one inside
  // "three\rstill three" stays. bytes_read still covers the skipped parts: 5 + 2 + 4 + 1 + 3 + 18
  // + 4 = 37.
  const auto lines = lines_of(write("a.jsonl", "one\r\n\r\ntwo\n\n  \nthree\rstill three\nlast"), {},
                              &stats);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three\rstill three", "last"}));
  EXPECT_EQ(stats.lines, 4u);
  EXPECT_EQ(stats.records, 4u);
  EXPECT_EQ(stats.bad_lines, 0u);
  EXPECT_EQ(stats.bytes_read, 37u);
  EXPECT_FALSE(stats.truncated);
  EXPECT_TRUE(lines_of(write("empty.jsonl", "")).empty());
}

TEST_F(JsonlTest, ForEachJsonKeepsObjectsAndCountsTheRest) {
  std::vector<std::string> kinds;
  const JsonlStats stats = for_each_json(write("m.jsonl", MIXED), [&](const Json& record) {
    kinds.push_back(record["kind"].get<std::string>());
    return true;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "crlf", "b"}));
  // MIXED has 11 lines, two of them blank and so uncounted. Of the other 9, three are objects;
  // plain text, an array, a number, invalid UTF-8, trailing text and the torn last line make the 6
  // bad ones.
  EXPECT_EQ(stats.lines, 9u);
  EXPECT_EQ(stats.records, 3u);
  EXPECT_EQ(stats.bad_lines, 6u);
  EXPECT_FALSE(stats.open_failed);
}

TEST_F(JsonlTest, ForEachJsonTakesPythonsNonFiniteNumbers) {
  std::vector<double> values;
  const JsonlStats stats =
      for_each_json(write("nan.jsonl", "{\"v\": NaN}\n{\"v\": -Infinity}\n"), [&](const Json& r) {
        values.push_back(r["v"].get<double>());
        return true;
      });
  ASSERT_EQ(values.size(), 2u);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_TRUE(std::isinf(values[1]) && values[1] < 0);
  EXPECT_EQ(stats.bad_lines, 0u);
}

TEST_F(JsonlTest, ForEachObjectReadsThroughSimdjson) {
  ASSERT_TRUE(fast_json_available());
  // Numbers that take simdjson's slow path (many digits, large exponents), an
  // escaped non-ASCII character and nested values: each reads the library's tables.
  const std::string store =
      "{\"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"count\": 12345678901, \"ratio\": 0.25,"
      " \"big\": 1e300, \"long\": 3.14159265358979323846264338327950288,"
      " \"ok\": true, \"nested\": {\"inner\": [1, -2, 3]}}\n"
      "{\"name\": \"second\", \"count\": -7, \"ratio\": 2.5e-3, \"big\": 0, \"long\": 1,"
      " \"ok\": false, \"nested\": {\"inner\": []}}\r\n";
  struct Seen {
    std::string name;
    std::int64_t count;
    double ratio, big, longer;
    bool ok;
    std::int64_t inner_sum;
  };
  std::vector<Seen> seen;
  const JsonlStats stats =
      for_each_object(write("fast.jsonl", store), [&](simdjson::ondemand::object& record) {
        // Value initialisation sets inner_sum to 0 before the loop below adds to it; the second
        // record's empty array relies on that.
        Seen s{};
        // Copied into a std::string because the view simdjson returns points into the parser's own
        // buffer, which later parsing reuses.
        s.name = std::string(std::string_view(record["name"]));
        s.count = std::int64_t(record["count"]);
        s.ratio = double(record["ratio"]);
        s.big = double(record["big"]);
        s.longer = double(record["long"]);
        s.ok = bool(record["ok"]);
        // The conversions here throw on a missing key or a wrong type, so a failure drops the
        // record before push_back and shows up in the counters checked below.
        for (auto item : record["nested"]["inner"].get_array()) s.inner_sum += std::int64_t(item);
        seen.push_back(s);
        return true;
      });
  EXPECT_EQ(stats.records, 2u);
  EXPECT_EQ(stats.bad_lines, 0u);
  EXPECT_FALSE(stats.fast_unavailable);
  ASSERT_EQ(seen.size(), 2u);
  // The first escape becomes the two bytes C3 A9. The surrogate pair after the space is joined
  // into one code point of four bytes, not two separate characters.
  EXPECT_EQ(seen[0].name, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // Larger than 32 bits can hold, so a narrowing anywhere on the way would show.
  EXPECT_EQ(seen[0].count, 12345678901);
  EXPECT_EQ(seen[0].ratio, 0.25);
  EXPECT_EQ(seen[0].big, 1e300);
  // The 35-digit text has to round to the nearest double, which is the same one this 16-digit
  // literal gives.
  EXPECT_EQ(seen[0].longer, 3.141592653589793);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_EQ(seen[0].inner_sum, 2);
  EXPECT_EQ(seen[1].name, "second");
  EXPECT_EQ(seen[1].count, -7);
  EXPECT_EQ(seen[1].ratio, 2.5e-3);
  EXPECT_FALSE(seen[1].ok);
}

TEST_F(JsonlTest, ForEachObjectCountsBadLinesLikeForEachJson) {
  ASSERT_TRUE(fast_json_available());
  std::vector<std::string> kinds;
  const JsonlStats stats =
      for_each_object(write("m.jsonl", MIXED), [&](simdjson::ondemand::object& record) {
        kinds.emplace_back(std::string_view(record["kind"]));
        return true;
      });
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "crlf", "b"}));
  EXPECT_EQ(stats.lines, 9u);
  EXPECT_EQ(stats.records, 3u);
  EXPECT_EQ(stats.bad_lines, 6u);
}

// simdjson reads any depth; the line readers refuse what json.loads refuses.
TEST_F(JsonlTest, LinesNestedPastTheJsonDepthAreBadLines) {
  ASSERT_TRUE(fast_json_available());
  // Builds an object whose "x" holds the given number of nested arrays. The object is a level of
  // its own, so nested(999) is 1000 deep and accepted, while nested(1000) is 1001 deep and
  // refused.
  auto nested = [](std::size_t levels) {
    return "{\"kind\": \"k" + std::to_string(levels) + "\", \"x\": " + std::string(levels, '[') +
           std::string(levels, ']') + "}\n";
  };
  // Brackets inside a text are no nesting.
  const std::string quoted = "{\"kind\": \"quoted\", \"x\": \"" + std::string(5000, '[') + "\\\"{\"}\n";
  const fs::path path = write("deep.jsonl", nested(999) + nested(1000) + quoted + nested(100000));
  std::vector<std::string> kinds;
  const JsonlStats fast = for_each_object(path, [&](simdjson::ondemand::object& record) {
    kinds.emplace_back(std::string_view(record["kind"]));
    return true;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"k999", "quoted"}));
  EXPECT_EQ(fast.bad_lines, 2u);
  std::vector<std::string> slow;
  const JsonlStats stats = for_each_json(path, [&](const Json& record) {
    slow.push_back(record["kind"].get<std::string>());
    return true;
  });
  // Both readers must draw the depth limit at the same place, or a store would yield different
  // records depending on which one read it.
  EXPECT_EQ(slow, kinds);
  EXPECT_EQ(stats.bad_lines, 2u);
}

TEST_F(JsonlTest, ForEachObjectVisitorErrorsSkipTheLine) {
  ASSERT_TRUE(fast_json_available());
  std::vector<std::int64_t> values;
  const JsonlStats stats = for_each_object(
      write("e.jsonl", "{\"v\": 1}\n{\"v\": \"text\"}\n{\"w\": 2}\n{\"v\": 3}\n"),
      [&](simdjson::ondemand::object& record) {
        values.push_back(std::int64_t(record["v"]));  // throws for lines 2 and 3
        return true;
      });
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(stats.records, 2u);
  EXPECT_EQ(stats.bad_lines, 2u);
}

TEST_F(JsonlTest, MaxBytesDropsTheLineItCuts) {
  const std::string text = "{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n";  // lines of 9 bytes
  const fs::path path = write("cap.jsonl", text);
  struct Case {
    std::uint64_t max_bytes;
    std::vector<std::string> lines;
    bool truncated;
  };
  const Case cases[] = {
      {13, {"{\"n\": 1}"}, true},                                // inside line 2
      {18, {"{\"n\": 1}", "{\"n\": 2}"}, true},                  // right after a line end
      {17, {"{\"n\": 1}"}, true},                                // just before a line end
      {27, {"{\"n\": 1}", "{\"n\": 2}", "{\"n\": 3}"}, false},    // the whole file
      {26, {"{\"n\": 1}", "{\"n\": 2}"}, true},
      {1000, {"{\"n\": 1}", "{\"n\": 2}", "{\"n\": 3}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    JsonlOptions options;
    options.max_bytes = c.max_bytes;
    JsonlStats stats;
    EXPECT_EQ(lines_of(path, options, &stats), c.lines);
    EXPECT_EQ(stats.truncated, c.truncated);
    // A dropped line's bytes still count: with a cap of 13, bytes_read is 13 although only the
    // first 9 bytes gave a line.
    EXPECT_EQ(stats.bytes_read, std::min<std::uint64_t>(c.max_bytes, text.size()));
  }
  // A file without a final line end, read whole, keeps its last line.
  JsonlOptions options;
  // The cap equals the file size, so the missing line end means end of file and not a cut, unlike
  // the 26 case above.
  options.max_bytes = 8;
  EXPECT_EQ(lines_of(write("short.jsonl", "{\"n\": 1}"), options),
            (std::vector<std::string>{"{\"n\": 1}"}));
}

TEST_F(JsonlTest, LongLinesAreSkippedWithoutHoldingThem) {
  // Longer than the read chunk, so the reader must skip across reads.
  const std::string huge = "{\"pad\": \"" + std::string(3 << 20, 'x') + "\"}";
  const std::string at_limit = "{\"pad\": \"" + std::string(100, 'y') + "\"}";
  JsonlOptions options;
  // The limit is inclusive and leaves out the line end: at_limit is 9 + 100 + 2 = 111 bytes and
  // passes, even though a CR follows it in the file.
  options.max_line_bytes = at_limit.size();
  const fs::path path =
      write("long.jsonl", "{\"n\": 1}\n" + huge + "\n" + at_limit + "\r\n" + huge + "x\r\n{\"n\": 2}\n" + huge);
  JsonlStats stats;
  const auto lines = lines_of(path, options, &stats);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"n\": 1}", at_limit, "{\"n\": 2}"}));
  // Skipped lines still count as lines and as bad ones, including the last, which has no line end.
  // After each skip the reader must pick up again exactly at the next line.
  EXPECT_EQ(stats.lines, 6u);
  EXPECT_EQ(stats.bad_lines, 3u);
  EXPECT_EQ(stats.records, 3u);

  // Without a cap the long line is read whole.
  std::size_t longest = 0;
  for_each_line(path, [&](std::string_view line) {
    longest = std::max(longest, line.size());
    return true;
  });
  // The longest line is the one with the extra "x"; its CR is not part of the view.
  EXPECT_EQ(longest, huge.size() + 1);
}

TEST_F(JsonlTest, ManyLinesAcrossChunkBoundaries) {
  std::string text;
  std::int64_t expected = 0;
  for (int i = 0; i < 60000; ++i) {
    // The pad runs from 0 to 49 characters, so line lengths vary and chunk boundaries fall at
    // different places within lines.
    text += "{\"i\": " + std::to_string(i) + ", \"pad\": \"" + std::string(i % 50, 'p') + "\"}\n";
    expected += i;
  }
  // Guards the test itself: a shorter text might fit into too few reads to cross a boundary.
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  const fs::path path = write("many.jsonl", text);
  std::int64_t slow_sum = 0;
  const JsonlStats slow = for_each_json(path, [&](const Json& r) {
    slow_sum += r["i"].get<std::int64_t>();
    return true;
  });
  // The record count catches lost or doubled lines, and the sum catches lines joined or cut
  // wrongly whose count still happens to match.
  EXPECT_EQ(slow.records, 60000u);
  EXPECT_EQ(slow_sum, expected);
  std::int64_t fast_sum = 0;
  const JsonlStats fast = for_each_object(path, [&](simdjson::ondemand::object& r) {
    fast_sum += std::int64_t(r["i"]);
    return true;
  });
  EXPECT_EQ(fast.records, 60000u);
  EXPECT_EQ(fast.bad_lines, 0u);
  EXPECT_EQ(fast_sum, expected);
  EXPECT_EQ(fast.bytes_read, text.size());
}

TEST_F(JsonlTest, VisitorsStopEarly) {
  const fs::path path = write("stop.jsonl", "{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n");
  int calls = 0;
  // The line on which the visitor returns false has been visited and still counts: the second call
  // gives 2 < 2, which is false, and records is 2.
  const JsonlStats lines = for_each_line(path, [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lines.records, 2u);
  calls = 0;
  const JsonlStats json = for_each_json(path, [&](const Json&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(json.records, 1u);
  calls = 0;
  const JsonlStats fast =
      for_each_object(path, [&](simdjson::ondemand::object&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fast.records, 2u);
}

TEST_F(JsonlTest, UnreadableFiles) {
  // The directory itself is the second path. On POSIX systems opening a directory for reading can
  // succeed and only the read fails, yet it has to be reported as open_failed too.
  for (const fs::path& path : {dir_ / "missing.jsonl", dir_}) {
    SCOPED_TRACE(path.string());
    bool called = false;
    const JsonlStats stats = for_each_json(path, [&](const Json&) { return called = true; });
    EXPECT_TRUE(stats.open_failed);
    EXPECT_FALSE(called);
    EXPECT_TRUE(for_each_object(path, [&](simdjson::ondemand::object&) { return true; }).open_failed);
  }
}

// --- Reading a file in parts ---

struct SplitRun {
  std::vector<std::string> lines;  // every part's lines, parts in file order
  std::vector<std::size_t> done;   // part_done calls, in call order
  JsonlStats stats;
  bool offsets_name_lines = true;  // the file holds each line at its offset
};

// Runs the split reader and records its callbacks. Lines are gathered per part, since parts may be
// read at the same time and their lines interleave; joining the parts in index order afterwards
// restores file order. The file is also loaded separately, so that each reported offset can be
// checked against the real bytes.
SplitRun read_split(const fs::path& path, std::size_t parts, std::size_t threads, const JsonlOptions& options = {}) {
  std::vector<std::vector<std::string>> by_part(parts);
  std::vector<bool> finished(parts, false);
  SplitRun run;
  std::mutex mutex;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run.stats = for_each_padded_line_split(
      path, SplitOptions{parts, threads},
      [&](std::size_t part, std::string_view line, std::size_t readable, std::uint64_t offset) {
        // simdjson may load whole blocks past the end of its input, so that much memory after the
        // line must be readable.
        EXPECT_GE(readable, line.size() + simdjson::SIMDJSON_PADDING);
        // Visits can come from several reader threads at once. The lock covers the shared run as
        // well as finished, whose vector<bool> packs several parts into one word, so even writes
        // for different parts would collide.
        std::lock_guard lock(mutex);
        // substr throws when the offset lies past the end, so the range is tested first.
        if (offset > text.size() || std::string_view(text).substr(offset, line.size()) != line)
          run.offsets_name_lines = false;
        EXPECT_FALSE(finished[part]) << "a line of part " << part << " came after its part_done";
        by_part[part].emplace_back(line);
        return true;
      },
      [&](std::size_t part) {
        std::lock_guard lock(mutex);
        finished[part] = true;
        run.done.push_back(part);
      },
      options);
  // No lock is needed here, because the split call returns only after its readers have stopped.
  for (const auto& lines : by_part) run.lines.insert(run.lines.end(), lines.begin(), lines.end());
  return run;
}

// Lines of every shape a part boundary can cut: short and long ones, blank ones,
// CR LF (so a boundary can fall between the CR and the LF), runs of line ends, and
// lines longer than a read chunk.
std::string boundary_torture(unsigned seed, bool final_newline) {
  // The generator is seeded with a fixed number and its sequence is set by the standard, so a
  // failing seed gives the same text again.
  std::mt19937 rng(seed);
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    // Values 4 to 7 fall to default, so about half the lines are padded objects and each other
    // shape takes about an eighth.
    switch (rng() % 8) {
      case 0: text += "\n"; break;
      case 1: text += "  \r\n"; break;
      case 2: text += "{\"i\": " + std::to_string(i) + "}\r\n"; break;
      case 3: text += std::string(rng() % 40 == 0 ? 270000 : 2000, 'a' + i % 26) + "\n"; break;
      default: text += "{\"i\": " + std::to_string(i) + ", \"pad\": \"" + std::string(rng() % 200, 'p') + "\"}\n";
    }
  }
  // Without the final newline, this line ends at the end of the file, and the last part must still
  // deliver it.
  text += "{\"last\": true}";
  if (final_newline) text += "\n";
  return text;
}

TEST_F(JsonlTest, SplitReadingSeesEveryLineOnceInFileOrder) {
  struct Case {
    unsigned seed;
    bool final_newline;
    double cap;  // of the file's size, 0 for none
    std::size_t max_line_bytes;
  };
  const Case cases[] = {
      {1, true, 0, 0},
      {2, false, 0, 0},
      {3, true, 0.61, 0},     // the cap cuts a line
      {4, false, 0, 1000},    // long lines skipped and counted
      {5, true, 0.37, 250},
  };
  for (const Case& c : cases) {
    const std::string text = boundary_torture(c.seed, c.final_newline);
    const fs::path path = write("split.jsonl", text);
    JsonlOptions options;
    // A cap of 0 gives max_bytes 0, which means no limit. Otherwise the fraction scales with the
    // generated size, so the cut lands inside the text whatever the seed.
    options.max_bytes = static_cast<std::uint64_t>(c.cap * static_cast<double>(text.size()));
    options.max_line_bytes = c.max_line_bytes;
    JsonlStats whole;
    const auto expected = lines_of(path, options, &whole);
    // Keeps the comparison from passing on two nearly empty lists.
    ASSERT_GT(expected.size(), 200u);
    // Covers one part, more parts than threads, and 0 threads, where no reader threads are used.
    for (const auto& [parts, threads] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {2, 2}, {3, 1}, {7, 3}, {16, 8}, {64, 4}, {1, 0}, {9, 0}}) {
      SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << parts << " parts on " << threads << " threads");
      const SplitRun run = read_split(path, parts, threads, options);
      EXPECT_EQ(run.lines, expected);
      EXPECT_TRUE(run.offsets_name_lines);
      std::vector<std::size_t> in_order(parts);
      std::iota(in_order.begin(), in_order.end(), 0);
      // part_done must come once for each part in ascending order, even when a later part finishes
      // reading first.
      EXPECT_EQ(run.done, in_order);
      EXPECT_EQ(run.stats.lines, whole.lines);
      EXPECT_EQ(run.stats.records, whole.records);
      EXPECT_EQ(run.stats.bad_lines, whole.bad_lines);
      // A reader may have to read beyond its part to finish a line that starts in it. Those bytes
      // must not be counted twice, so the total has to match the sequential read.
      EXPECT_EQ(run.stats.bytes_read, whole.bytes_read);
      EXPECT_EQ(run.stats.truncated, whole.truncated);
    }
  }
}

TEST_F(JsonlTest, SplitReadingOfSmallAndOddFiles) {
  // More parts than bytes, a single line with no end, a file of line ends only.
  for (const std::string text : {std::string("{\"a\": 1}\n{\"b\": 2}\n"), std::string("{\"only\": 1}"),
                                 std::string("\n\n\r\n\n"), std::string()}) {
    SCOPED_TRACE(text);
    const fs::path path = write("small.jsonl", text);
    // The largest text here is 18 bytes, so with 40 parts many hold no line start. They still get
    // their part_done call, which is why done has 40 entries even for the empty file.
    const SplitRun run = read_split(path, 40, 4);
    EXPECT_EQ(run.lines, lines_of(path));
    EXPECT_TRUE(run.offsets_name_lines);
    EXPECT_EQ(run.done.size(), 40u);
  }
  EXPECT_TRUE(read_split(dir_ / "missing.jsonl", 4, 2).stats.open_failed);
}

// A failure in visit or in part_done reaches the caller once every reader has
// stopped. What a reader still does between the failure and its stop depends on
// the scheduler, so the checks are on what holds whatever it did: the failure is
// the one thrown, part_done ran for exactly the parts before the failing one,
// no line was visited twice or under the wrong part, and nothing ran after the
// call returned.
TEST_F(JsonlTest, SplitReadingPassesFailuresOnAfterTheReadersStop) {
  constexpr int kLines = 20000;
  std::string text;
  std::vector<std::uint64_t> starts;  // each line's first byte
  for (int i = 0; i < kLines; ++i) {
    starts.push_back(text.size());
    text += "{\"i\": " + std::to_string(i) + "}\n";
  }
  const fs::path path = write("fail.jsonl", text);
  // The part a line belongs to: the byte range it starts in.
  const auto part_of = [&](std::size_t line, std::size_t parts) {
    std::size_t part = 0;
    while (part + 1 < parts && starts[line] >= text.size() * (part + 1) / parts) ++part;
    return part;
  };
  const auto line_number = [](std::string_view line) {
    // Skips the 6 characters before the number; stoul stops at the closing brace.
    return static_cast<std::size_t>(std::stoul(std::string(line.substr(6))));
  };

  struct Case {
    const char* name;
    std::size_t parts;
    std::size_t threads;
    std::optional<std::size_t> failing_line;  // visit throws on this line
    std::optional<std::size_t> failing_done;  // part_done throws for this part
  };
  const Case cases[] = {
      {"visit fails", 8, 4, 12345, std::nullopt},
      {"visit fails in the first part", 16, 8, 3, std::nullopt},
      {"visit fails on one thread", 8, 1, 15000, std::nullopt},
      {"part_done fails", 64, 2, std::nullopt, 1},
      {"part_done fails for the last part", 8, 8, std::nullopt, 7},
      {"visit fails with no reader threads", 8, 0, 12345, std::nullopt},
      {"part_done fails with no reader threads", 8, 0, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<int> visits(kLines, 0);
    std::vector<std::size_t> done;
    // Atomic because reader threads and the calling thread may touch these flags at the same time.
    std::atomic<bool> returned = false;
    std::atomic<bool> misplaced = false;
    std::atomic<bool> ran_after_return = false;
    std::string message;
    try {
      for_each_padded_line_split(
          path, SplitOptions{c.parts, c.threads},
          [&](std::size_t part, std::string_view line, std::size_t, std::uint64_t) {
            if (returned) ran_after_return = true;
            const std::size_t n = line_number(line);
            if (part_of(n, c.parts) != part) misplaced = true;
            {
              std::lock_guard lock(mutex);
              ++visits[n];
            }
            // An empty optional never equals a number, so the cases without a failing line do not
            // throw here.
            if (c.failing_line == n) throw std::runtime_error("visit failed");
            return true;
          },
          [&](std::size_t part) {
            if (returned) ran_after_return = true;
            // Recorded before the throw, so a part whose part_done fails is itself in the list.
            done.push_back(part);
            if (c.failing_done == part) throw std::runtime_error("done failed");
          });
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    // Set once the call is over, whether it threw or not. A callback still running after this
    // point would raise ran_after_return.
    returned = true;

    EXPECT_EQ(message, c.failing_line ? "visit failed" : "done failed");
    const std::size_t failing_part = c.failing_line ? part_of(*c.failing_line, c.parts) : *c.failing_done;
    std::vector<std::size_t> expected_done(c.failing_line ? failing_part : failing_part + 1);
    std::iota(expected_done.begin(), expected_done.end(), 0);
    EXPECT_EQ(done, expected_done);
    EXPECT_FALSE(misplaced);
    EXPECT_FALSE(ran_after_return);
    for (std::size_t n = 0; n < visits.size(); ++n) {
      // Lines of later parts may or may not have been read when the failure stopped the readers,
      // so only a second visit is wrong.
      EXPECT_LE(visits[n], 1) << "line " << n;
      // A part handed to part_done was read whole.
      if (part_of(n, c.parts) < expected_done.size()) EXPECT_EQ(visits[n], 1) << "line " << n;
    }
  }
}

}  // namespace
}  // namespace trelbo::core
