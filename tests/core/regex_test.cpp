/*
 * Holds Regex to the behaviour of Python's re through tables of patterns, subjects and expected
 * byte spans, then covers limits, deadlines, malformed UTF-8 and use from several threads. Matches
 * are turned into Span lists by spans_of, so a wrong result prints as offsets. A search that gives
 * up answers no match, just like one that finds nothing; the reason is read from the MatchStatus
 * handed to the call or from hit_limit() on the pattern. Since hit_limit() speaks of the latest
 * call, it has to be checked before the pattern is used again.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Expected spans were produced once with CPython 3.11's re (as byte offsets into
// the UTF-8 text) and are kept here as literals.

namespace trelbo::core {
namespace {

using namespace std::string_view_literals;

// Half-open byte range. The offsets are signed so that a group without a match stays distinct from
// one that matched empty text, such as {2, 2}.
struct Span {
  long begin, end;  // -1: the group did not take part
  // EXPECT_EQ on vectors of spans compares element by element and needs this.
  bool operator==(const Span&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Span; without it a failed comparison would print raw bytes.
void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.begin << "," << s.end << ")"; }

// Index 0 is the whole match, the rest are the capture groups in order. For "(a)|(b)" on "b" the
// result is {0,1}, {-1,-1}, {0,1}.
std::vector<Span> spans_of(const RegexMatch& m) {
  std::vector<Span> out;
  for (std::size_t g = 0; g < m.groups.size(); ++g) {
    if (m.has(g)) {
      out.push_back({static_cast<long>(m.begin(g)), static_cast<long>(m.end(g))});
    } else {
      out.push_back({-1, -1});
    }
  }
  return out;
}

TEST(Regex, SearchMatchesPythonRe) {
  struct Case {
    std::string_view pattern;
    // Filled by position in the rows: ignore case, multi-line, dot matches newline, verbose. The
    // rows that set a flag show which one it is.
    RegexFlags flags;
    // Non-ASCII text is written in octal because such an escape ends after three digits:
    // "\331\2445" is two bytes and then the digit 5, which a hex escape would swallow. Spans count
    // bytes, so the word in "le caf\303\251 noir" runs from 3 to 8, its last letter taking two.
    std::string_view subject;
    bool found;
    // Left empty in rows that expect no match.
    std::vector<Span> groups;
  };
  // Python's white space (\x1c-\x1f, \x85, U+3000, U+2028) for \s and \S, Unicode
  // \b \w \d, look-around, case-insensitive non-ASCII (ß, É, final sigma, Kelvin
  // sign), DOTALL, MULTILINE, VERBOSE, \Z, x{,n}, \uXXXX and patterns the program
  // itself uses.
  const Case cases[] = {
      {"\\s+"sv, {false, false, false, false}, "a\343\200\200\342\200\250\034\302\205b"sv, true, {{1, 10}}},
      {"\\S+"sv, {false, false, false, false}, "\037ab\302\240cd"sv, true, {{1, 3}}},
      {"[\\s,]+"sv, {false, false, false, false}, "a,\035 b"sv, true, {{1, 4}}},
      {"[^\\s]+"sv, {false, false, false, false}, "\302\205xy\302\205"sv, true, {{2, 4}}},
      {"[\\s-]+"sv, {false, false, false, false}, "a_-\343\200\200 \037-b"sv, true, {{2, 9}}},
      {"[\\s-]+"sv, {false, false, false, false}, "ab\302\205-"sv, true, {{2, 5}}},
      {"\\bcaf\303\251\\b"sv, {false, false, false, false}, "le caf\303\251 noir"sv, true, {{3, 8}}},
      {"\\bcaf\\b"sv, {false, false, false, false}, "le caf\303\251 noir"sv, false, {}},
      {"\\w+"sv, {false, false, false, false}, "na\303\257ve_\346\227\245\346\234\254\350\252\236 x"sv, true, {{0, 16}}},
      {"\\d+"sv, {false, false, false, false}, "abc \331\243\331\2445 x"sv, true, {{4, 9}}},
      {"[0-9]+"sv, {false, false, false, false}, "abc \331\243\331\2445 x"sv, true, {{8, 9}}},
      {"\\bgit\\s+commit(?=\\s|$|;|&|\\|)"sv, {false, false, false, false}, "cd x && git  commit; ls"sv, true, {{8, 19}}},
      {"\\bgit\\s+commit(?=\\s|$|;|&|\\|)"sv, {false, false, false, false}, "git commits"sv, false, {}},
      {"^mcp__?(trelbo(?:-[a-z0-9]+)*)__?(?!_)(.+)$"sv, {true, false, false, false}, "MCP__Trelbo-dev__get_rules"sv, true, {{0, 26}, {5, 15}, {17, 26}}},
      {"^mcp__?(trelbo(?:-[a-z0-9]+)*)__?(?!_)(.+)$"sv, {true, false, false, false}, "mcp__trelbo___x"sv, false, {}},
      {"stra\303\237e"sv, {true, false, false, false}, "STRA\303\237E"sv, true, {{0, 7}}},
      {"\303\211T\303\211"sv, {true, false, false, false}, "un \303\251t\303\251"sv, true, {{3, 8}}},
      {"\317\203+"sv, {true, false, false, false}, "\316\243\317\203\317\202\316\243"sv, true, {{0, 8}}},
      {"k"sv, {true, false, false, false}, "\342\204\252"sv, true, {{0, 3}}},
      {"<!--\\s*trelbo-start\\s*-->.*?<!--\\s*trelbo-end\\s*-->\\n?"sv, {true, false, true, false}, "x<!-- TRELBO-START -->\012body\012<!--trelbo-end-->\012y"sv, true, {{1, 46}}},
      {"## [Tt]relbo System-level Version Control.*?(?=\\n## (?![Tt]relbo)|\\Z)"sv, {false, false, true, false}, "# T\012## Trelbo System-level Version Control\012A\012## trelbo more\012B\012## Other\012C"sv, true, {{4, 61}}},
      {"## [Tt]relbo System-level Version Control.*?(?=\\n## (?![Tt]relbo)|\\Z)"sv, {false, false, true, false}, "## trelbo System-level Version Control\012A\012"sv, true, {{0, 41}}},
      {"^a$"sv, {false, true, false, false}, "x\012a\012y"sv, true, {{2, 3}}},
      {"a$"sv, {false, false, false, false}, "a\012"sv, true, {{0, 1}}},
      {"a\\Z"sv, {false, false, false, false}, "a\012"sv, false, {}},
      {"^(\\d+)([smhdw])$"sv, {false, false, false, false}, "15m\012"sv, true, {{0, 3}, {0, 2}, {2, 3}}},
      {"\\A---\\n.*?\\n---"sv, {false, false, true, false}, "---\012title: x\012---\012body"sv, true, {{0, 16}}},
      {"(?P<key>\\w+)=(?P<val>[^;]*)"sv, {false, false, false, false}, "a=1;b=;c=3"sv, true, {{0, 3}, {0, 1}, {2, 3}}},
      {"x{,2}"sv, {false, false, false, false}, "xxx"sv, true, {{0, 2}}},
      {"\\u00e9+"sv, {false, false, false, false}, "caf\303\251\303\251"sv, true, {{3, 7}}},
      {"\\U0001F600"sv, {false, false, false, false}, "smile \360\237\230\200"sv, true, {{6, 10}}},
      {"Project ID:\\s*(\\S+)"sv, {false, false, false, false}, "Project ID:\012  prj_42."sv, true, {{0, 21}, {14, 21}}},
      {"a # comment \\s\\n b"sv, {false, false, false, true}, "xab"sv, true, {{1, 2}}},
      {"(a)|(b)"sv, {false, false, false, false}, "b"sv, true, {{0, 1}, {-1, -1}, {0, 1}}},
      {"."sv, {false, false, false, false}, "\012"sv, false, {}},
      {".+"sv, {false, false, false, false}, "\303\251\012"sv, true, {{0, 2}}},
      {"\\Bb"sv, {false, false, false, false}, "ab b"sv, true, {{1, 2}}},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.flags);
    const auto m = re.search(c.subject);
    // A fatal check, because a row that wrongly matched would go on to read groups[0] from an
    // empty vector.
    ASSERT_EQ(m.has_value(), c.found) << c.pattern;
    if (m) {
      EXPECT_EQ(spans_of(*m), c.groups) << c.pattern;
      const auto whole = c.groups[0];
      EXPECT_EQ(m->group(), c.subject.substr(whole.begin, whole.end - whole.begin));
    }
    // A search cut short also answers no match, so without this check a row that expects none
    // could pass for the wrong reason.
    EXPECT_FALSE(re.hit_limit());
  }
}

// An empty match may directly follow a non-empty one, and after an empty match the same position
// is tried once more for a longer one: "(?=a)|a" on "aa" gives {0,0}, {0,1}, {1,1}, {1,2}. When
// nothing longer is there, the search moves on by a whole character, not a byte, so "" on
// "a\303\251" goes from 1 straight to 3.
TEST(Regex, FindAllAndReplaceStepOverEmptyMatchesAsPythonDoes) {
  struct Case {
    std::string_view pattern, subject;
    std::vector<Span> spans;
    std::string_view replaced;  // re.sub(pattern, "-", subject)
  };
  const Case cases[] = {
      {""sv, "a\303\251"sv, {{0, 0}, {1, 1}, {3, 3}}, "-a-\303\251-"sv},
      {"a*"sv, "baaa"sv, {{0, 0}, {1, 4}, {4, 4}}, "-b--"sv},
      {"x*"sv, "abxd"sv, {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}, "-a-b--d-"sv},
      {"\\b"sv, "ab cd"sv, {{0, 0}, {2, 2}, {3, 3}, {5, 5}}, "-ab- -cd-"sv},
      {"\\w*"sv, "ab cd"sv, {{0, 2}, {2, 2}, {3, 5}, {5, 5}}, "-- --"sv},
      {"(?=a)|a"sv, "aa"sv, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}, "----"sv},
      {"\\s*"sv, " a\343\200\200b"sv, {{0, 1}, {1, 1}, {2, 5}, {5, 5}, {6, 6}}, "--a--b-"sv},
      {"\\d"sv, "a1\331\2423"sv, {{1, 2}, {2, 4}, {4, 5}}, "a---"sv},
      {"(?:)"sv, "\360\237\230\200"sv, {{0, 0}, {4, 4}}, "-\360\237\230\200-"sv},
      {"$"sv, "a\012"sv, {{1, 1}, {2, 2}}, "a-\012-"sv},
      {"^"sv, "a\012b"sv, {{0, 0}}, "-a\012b"sv},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    std::vector<Span> got;
    for (const auto& m : re.find_all(c.subject)) got.push_back(spans_of(m)[0]);
    EXPECT_EQ(got, c.spans) << c.pattern;
    // Must agree with the spans: each one becomes a dash and the text between them is copied. For
    // "a*" on "baaa" that is a dash, the b, a dash for {1,4} and a dash for {4,4}.
    EXPECT_EQ(re.replace_all(c.subject, "-"), c.replaced) << c.pattern;
  }
}

// Fullmatch is more than a search whose result is measured afterwards: for "a|ab" on "ab" a search
// settles for "a", while fullmatch has to go back and take the second alternative.
TEST(Regex, FullmatchNeedsTheWholeSubject) {
  struct Case {
    std::string_view pattern, subject;
    bool matches;
  };
  // "$" passes before a final newline; fullmatch does not.
  const Case cases[] = {
      {"a\\n?"sv, "a\012"sv, true},
      {"a$"sv, "a\012"sv, false},
      {"a|ab"sv, "ab"sv, true},
      {"[a-z]+"sv, "abc\012"sv, false},
      {".*"sv, "abc"sv, true},
      {"(?:ab)+"sv, "abab"sv, true},
      {"\\w+"sv, "\303\251t\303\251"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).fullmatch(c.subject).has_value(), c.matches) << c.pattern;
  }
}

// match() tries the start offset alone, whereas search() moves on from it. The offset does not cut
// the subject, which is why the text before it still counts for "^" and look-behind.
TEST(Regex, MatchIsAnchoredAtStartAndCaretStaysAtTheSubjectStart) {
  const Regex word("\\w+");
  EXPECT_FALSE(word.match("  abc").has_value());
  const auto m = word.match("  abc", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(), "abc");
  // As with Python's pos argument, "^" does not match at a later start offset.
  EXPECT_FALSE(Regex("^abc").search("  abc", 2).has_value());
  // Look-behind sees the text before the start offset.
  EXPECT_FALSE(Regex("(?<!x)abc").search("xabc", 1).has_value());
  // A start beyond the end is clipped: only an empty match at the end remains.
  const auto end = Regex("$").search("ab", 99);
  ASSERT_TRUE(end.has_value());
  // 99 is brought back to 2, the length of "ab".
  EXPECT_EQ(end->begin(), 2u);
}

// Groups are numbered from 1 and the whole match is left out of group_count(), so the second name
// has index 2 and the count is 2 as well.
TEST(Regex, NamedGroupsAndUnmatchedGroups) {
  const Regex re("(?P<key>\\w+)=(?P<val>\\d+)?");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("val"), 2u);
  EXPECT_FALSE(re.group_index("nope").has_value());
  const auto m = re.search("k=");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "k");
  EXPECT_FALSE(m->has(2));
  // An unset group reads as empty text, so has() is needed to tell it from a group that matched
  // nothing.
  EXPECT_EQ(m->group(2), "");
  // An index past the last group answers false instead of failing.
  EXPECT_FALSE(m->has(7));
}

TEST(Regex, CatastrophicBacktrackingStopsAtTheLimitAndSaysSo) {
  const Regex re("(a+)+$");
  // The 40 letters can be shared out between the inner and the outer repeat in 2^39 ways, and the
  // final "b" keeps "$" from passing in any of them.
  const std::string subject = std::string(40, 'a') + "b";
  MatchStatus status;
  EXPECT_FALSE(re.search(subject, 0, &status).has_value());
  EXPECT_TRUE(status.hit_limit);
  EXPECT_TRUE(re.hit_limit());
  EXPECT_TRUE(Regex(re).hit_limit());  // copies share the pattern

  // The next call that finishes normally clears the mark.
  EXPECT_TRUE(re.search("aaa").has_value());
  EXPECT_FALSE(re.hit_limit());

  EXPECT_TRUE(re.find_all(subject, &status).empty());
  EXPECT_TRUE(status.hit_limit);
  // A replacement that runs into the limit hands the subject back unchanged.
  EXPECT_EQ(re.replace_all(subject, "-"), subject);
  EXPECT_TRUE(re.hit_limit());
}

TEST(Regex, DeepButLegitimateMatchesFitTheDefaultLimits) {
  // Each repetition of a group with alternatives is one level of backtracking.
  std::string subject;
  // Even indexes add "b" and odd ones "a", so the group has to switch alternatives at every step.
  for (int i = 0; i < 20000; ++i) subject += i % 2 ? 'a' : 'b';
  subject += 'c';
  const Regex re("(a|b)*c");
  MatchStatus status;
  const auto m = re.search(subject, 0, &status);
  ASSERT_TRUE(m.has_value());
  // The match has to take in all 20001 bytes, the closing "c" included.
  EXPECT_EQ(m->end(), subject.size());
  EXPECT_FALSE(status.hit_limit);
}

TEST(Regex, LimitsAreSetPerPattern) {
  RegexLimits tight;
  // Far too low even for the short subject below, although the same pattern gets through 20000
  // letters under the default limits.
  tight.match_limit = 10;
  const Regex re("(a|b)*c", {}, tight);
  EXPECT_FALSE(re.search("ababababababababababc").has_value());
  EXPECT_TRUE(re.hit_limit());
}

TEST(Regex, TotalStepLimitBoundsWorkSummedOverStartPositions) {
  // Each start position stays far below match_limit; only the sum is large.
  const std::string subject = std::string(2000, 'a') + "c";
  MatchStatus status;
  // From start i the pattern walks the 2000 - i letters that are left, fails at "c" and backs out.
  // Counting just those letters, the sum over the starts is 2000 + 1999 + ... + 1 = 2001000, well
  // above the budget of 100000 set below.
  EXPECT_FALSE(Regex("(?:a|ab)+$").search(subject, 0, &status).has_value());
  EXPECT_FALSE(status.hit_limit);

  RegexLimits budget;
  budget.total_step_limit = 100000;
  const Regex capped("(?:a|ab)+$", {}, budget);
  EXPECT_FALSE(capped.search(subject, 0, &status).has_value());
  EXPECT_TRUE(status.hit_limit);
  EXPECT_TRUE(capped.hit_limit());

  // Within the budget the answers are those of an uncapped pattern, and each match
  // find_all looks for has a budget of its own.
  const Regex digits("x(\\d+)y", {}, budget);
  const auto m = digits.search("..x42y..", 0, &status);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "42");
  EXPECT_FALSE(status.hit_limit);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "x1y ";
  // One budget shared by the whole call would leave 100000 / 5000 = 20 steps for each match.
  EXPECT_EQ(digits.find_all(many, &status).size(), 5000u);
  EXPECT_FALSE(status.hit_limit);
}

TEST(Regex, ADeadlineStopsAMatchInsideOneSubjectAndIsToldApart) {
  const std::string subject = std::string(2000, 'a') + "c";
  RegexLimits passed;
  // Already reached when the search begins, so the outcome does not depend on the speed of the
  // machine.
  passed.deadline = std::chrono::steady_clock::now();
  MatchStatus status;
  EXPECT_FALSE(Regex("(?:a|ab)+$", {}, passed).search(subject, 0, &status).has_value());
  EXPECT_TRUE(status.hit_limit);
  // Set together with hit_limit: that one says the answer is incomplete, this one says that time
  // was the cause.
  EXPECT_TRUE(status.timed_out);

  // The step limit is no time-out, and a far deadline changes no answer.
  RegexLimits steps;
  steps.total_step_limit = 1000;
  // Both limits are set, but an hour cannot pass before 1000 steps are used up, so the step limit
  // has to be the one reported.
  steps.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(Regex("(?:a|ab)+$", {}, steps).search(subject, 0, &status).has_value());
  EXPECT_TRUE(status.hit_limit);
  EXPECT_FALSE(status.timed_out);
  RegexLimits far;
  far.deadline = steps.deadline;
  const auto m = Regex("x(\\d+)y", {}, far).search("..x42y..", 0, &status);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "42");
  EXPECT_FALSE(status.hit_limit);
  EXPECT_FALSE(status.timed_out);
}

TEST(Regex, BadPatternsNameThePositionInTheCallersPattern) {
  try {
    Regex re("\\s+(abc");
    // Reached just when the constructor did not throw.
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("missing closing parenthesis"), std::string::npos) << what;
    // The pattern is seven characters long, the doubled backslash being one, so the error lies at
    // its end. The number must count the caller's characters even though \s is replaced by a
    // longer class before compiling.
    EXPECT_NE(what.find("position 7"), std::string::npos) << what;
  }
  std::string error;
  // try_compile reports through its result and the error string where the constructor throws. The
  // bounds are refused because the minimum 2 exceeds the maximum 1.
  EXPECT_FALSE(Regex::try_compile("a{2,1}", {}, {}, &error).has_value());
  EXPECT_NE(error.find("position"), std::string::npos);
  EXPECT_TRUE(Regex::try_compile("a{2}").has_value());
  // A class escape cannot start a range, even where Python's white space is spliced
  // into the class.
  EXPECT_FALSE(Regex::try_compile("[\\s-\\u0100]").has_value());
  // \C could split a UTF-8 character; it is refused.
  EXPECT_FALSE(Regex::try_compile("\\C").has_value());
}

TEST(Regex, InvalidSubjectsAnswerNoMatch) {
  const Regex re("b");
  // The literal is split because a hex escape has no length limit: "\xffb" would be read as a
  // single escape. The subject does contain a "b", so a missing match can come from the malformed
  // byte alone.
  const std::string_view bad = "a\xff" "b"sv;
  MatchStatus status;
  EXPECT_FALSE(re.search(bad, 0, &status).has_value());
  EXPECT_TRUE(status.invalid_subject);
  EXPECT_FALSE(status.hit_limit);
  EXPECT_TRUE(re.find_all(bad, &status).empty());
  EXPECT_TRUE(status.invalid_subject);
  EXPECT_EQ(re.replace_all(bad, "-"), bad);
  // A start offset inside a character.
  EXPECT_FALSE(Regex("x").search("\u00e9x", 1, &status).has_value());
  // The first letter takes two bytes in UTF-8, so offset 1 falls between them.
  EXPECT_TRUE(status.invalid_subject);
}

TEST(Regex, EscapedTextMatchesItself) {
  const std::string_view text = "a.b*c (x)? [y] {z} ^$|\\ #&~-\303\251"sv;
  // Blanks and "#" are escaped as well, though they are plain characters in a normal pattern,
  // while bytes outside ASCII stay as they are.
  EXPECT_EQ(regex_escape(text), "a\\.b\\*c\\ \\(x\\)\\?\\ \\[y\\]\\ \\{z\\}\\ \\^\\$\\|\\\\\\ \\#\\&\\~\\-\303\251"sv);
  EXPECT_TRUE(Regex(regex_escape(text)).fullmatch(text).has_value());
  // Verbose mode would drop bare blanks and take "#" as the start of a comment, so this passes
  // thanks to those extra escapes.
  EXPECT_TRUE(Regex(regex_escape(text), {.verbose = true}).fullmatch(text).has_value());
}

TEST(Regex, OnePatternServesManyThreads) {
  const Regex re("\\bgit\\s+(commit|push)(?=\\s|$)");
  RegexLimits tight;
  // Keeps each failing search short, as it is repeated 200 times by each odd thread.
  tight.match_limit = 5000;
  const Regex slow("(a+)+$", {}, tight);
  const std::string hostile = std::string(30, 'a') + "b";
  // Sized before the threads start. Each thread writes to its own element, so no lock is needed.
  std::vector<int> ok(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto m = re.search(i % 2 ? "x; git  push" : "git commit -m x");
        const bool good = m && m->group(1) == (i % 2 ? "push" : "commit");
        // Odd threads run into the limit on the shared pattern; the mark stays
        // with the thread that hit it.
        if (t % 2) slow.search(hostile);
        // Even threads do not search with the slow pattern, so they must see no mark although
        // others hit the limit at the same time.
        const bool mark = slow.hit_limit() == (t % 2 == 1);
        if (good && mark) ++ok[t];
      }
    });
  }
  // The counters may be read once the threads have ended.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 200) << t;
}

}  // namespace
}  // namespace trelbo::core
