#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Expected values were produced once with CPython 3.11 (Unicode 14) and are kept
// here as literals.

namespace trelbo::core {
namespace {

using namespace std::string_view_literals;

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(TextCase, LowerUpperTitleMatchPython) {
  struct Case {
    std::string_view input, lower, upper, title;
  };
  // Final sigma, U+0130, SpecialCasing expansions (ß, ligatures, ŉ, ǰ, iota
  // subscript), digraph title case and Other_Lowercase characters as "cased".
  const Case cases[] = {
      {"Hello World"sv, "hello world"sv, "HELLO WORLD"sv, "Hello World"sv},
      {"\316\221\316\243"sv, "\316\261\317\202"sv, "\316\221\316\243"sv, "\316\221\317\202"sv},
      {"\316\221\316\243."sv, "\316\261\317\202."sv, "\316\221\316\243."sv, "\316\221\317\202."sv},
      {"\316\221\316\243 \316\221"sv, "\316\261\317\202 \316\261"sv, "\316\221\316\243 \316\221"sv, "\316\221\317\202 \316\221"sv},
      {"\316\243"sv, "\317\203"sv, "\316\243"sv, "\316\243"sv},
      {"\316\243\316\221"sv, "\317\203\316\261"sv, "\316\243\316\221"sv, "\316\243\316\261"sv},
      {"\341\275\210\316\224\316\245\316\243\316\243\316\225\316\216\316\243"sv, "\341\275\200\316\264\317\205\317\203\317\203\316\265\317\215\317\202"sv, "\341\275\210\316\224\316\245\316\243\316\243\316\225\316\216\316\243"sv, "\341\275\210\316\264\317\205\317\203\317\203\316\265\317\215\317\202"sv},
      {"\304\260stanbul"sv, "i\314\207stanbul"sv, "\304\260STANBUL"sv, "\304\260stanbul"sv},
      {"stra\303\237e"sv, "stra\303\237e"sv, "STRASSE"sv, "Stra\303\237e"sv},
      {"\357\254\201re \357\254\202y"sv, "\357\254\201re \357\254\202y"sv, "FIRE FLY"sv, "Fire Fly"sv},
      {"\307\206emal"sv, "\307\206emal"sv, "\307\204EMAL"sv, "\307\205emal"sv},
      {"\307\205"sv, "\307\206"sv, "\307\204"sv, "\307\205"sv},
      {"\305\211"sv, "\305\211"sv, "\312\274N"sv, "\312\274N"sv},
      {"they're bill's"sv, "they're bill's"sv, "THEY'RE BILL'S"sv, "They'Re Bill'S"sv},
      {"api-server"sv, "api-server"sv, "API-SERVER"sv, "Api-Server"sv},
      {"hello_world 3rd"sv, "hello_world 3rd"sv, "HELLO_WORLD 3RD"sv, "Hello_World 3Rd"sv},
      {"\316\221\316\243'\316\221"sv, "\316\261\317\203'\316\261"sv, "\316\221\316\243'\316\221"sv, "\316\221\317\203'\316\221"sv},
      {"\341\276\263"sv, "\341\276\263"sv, "\316\221\316\231"sv, "\341\276\274"sv},
      {"\342\205\253"sv, "\342\205\273"sv, "\342\205\253"sv, "\342\205\253"sv},
      {"\342\223\220\342\223\221"sv, "\342\223\220\342\223\221"sv, "\342\222\266\342\222\267"sv, "\342\222\266\342\223\221"sv},
      {"\307\260"sv, "\307\260"sv, "J\314\214"sv, "J\314\214"sv},
      {"123abc"sv, "123abc"sv, "123ABC"sv, "123Abc"sv},
      {"Deploy-ASK 3\tZ@["sv, "deploy-ask 3\tz@["sv, "DEPLOY-ASK 3\tZ@["sv, "Deploy-Ask 3\tZ@["sv},
      {"\307\210ubo\305\241"sv, "\307\211ubo\305\241"sv, "\307\207UBO\305\240"sv, "\307\210ubo\305\241"sv},
      {"a\316\243\314\201"sv, "a\317\202\314\201"sv, "A\316\243\314\201"sv, "A\317\202\314\201"sv},
      {"x\315\205"sv, "x\315\205"sv, "X\316\231"sv, "X\315\205"sv},
      {"\316\221\316\243\315\205"sv, "\316\261\317\202\315\205"sv, "\316\221\316\243\316\231"sv, "\316\221\317\202\315\205"sv},
      {"\316\221\316\243\315\205\316\221"sv, "\316\261\317\203\315\205\316\261"sv, "\316\221\316\243\316\231\316\221"sv, "\316\221\317\203\315\205\316\261"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_lower(c.input), c.lower) << py_repr(c.input);
    EXPECT_EQ(py_upper(c.input), c.upper) << py_repr(c.input);
    EXPECT_EQ(py_title(c.input), c.title) << py_repr(c.input);
  }
}

TEST(TextClasses, IsSpaceIsExactlyPythonsSet) {
  const std::vector<char32_t> expected = {0x9, 0xA, 0xB, 0xC, 0xD, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> got;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (py_isspace(c)) got.push_back(c);
  }
  EXPECT_EQ(got, expected);
}

TEST(TextClasses, DigitsAndLettersOfAnyScript) {
  EXPECT_TRUE(py_isdecimal(U'\u0663'));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(py_isdecimal(U'\u00B2'));  // superscript two: numeric, not decimal
  EXPECT_TRUE(py_isalnum(U'\u00B2'));
  EXPECT_TRUE(py_isalpha(U'\u00E9'));
  EXPECT_FALSE(py_isalnum(U'_'));
  EXPECT_FALSE(py_isprintable(U'\u200B'));
  EXPECT_TRUE(py_isprintable(U' '));
  EXPECT_FALSE(py_isprintable(U'\u00A0'));
}

TEST(TextStrip, StripAndSplitOnPythonWhiteSpace) {
  struct Case {
    std::string_view input, strip, lstrip, rstrip;
    std::vector<std::string_view> split;
  };
  const Case cases[] = {
      {""sv, ""sv, ""sv, ""sv, {}},
      {"   "sv, ""sv, ""sv, ""sv, {}},
      {" a b "sv, "a b"sv, "a b "sv, " a b"sv, {"a"sv, "b"sv}},
      {"\343\200\200x\302\240y\342\200\211"sv, "x\302\240y"sv, "x\302\240y\342\200\211"sv, "\343\200\200x\302\240y"sv, {"x"sv, "y"sv}},
      {"\034\037 a \302\205"sv, "a"sv, "a \302\205"sv, "\034\037 a"sv, {"a"sv}},
      {"a\342\200\213b"sv, "a\342\200\213b"sv, "a\342\200\213b"sv, "a\342\200\213b"sv, {"a\342\200\213b"sv}},
      {"\011\012\013\014\015"sv, ""sv, ""sv, ""sv, {}},
      {"x\342\200\200y"sv, "x\342\200\200y"sv, "x\342\200\200y"sv, "x\342\200\200y"sv, {"x"sv, "y"sv}},
      {"\034 a\tb \037"sv, "a\tb"sv, "a\tb \037"sv, "\034 a\tb"sv, {"a"sv, "b"sv}},
      {" \303\251 x \303\251\t"sv, "\303\251 x \303\251"sv, "\303\251 x \303\251\t"sv, " \303\251 x \303\251"sv,
       {"\303\251"sv, "x"sv, "\303\251"sv}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_strip(c.input), c.strip) << py_repr(c.input);
    EXPECT_EQ(py_lstrip(c.input), c.lstrip) << py_repr(c.input);
    EXPECT_EQ(py_rstrip(c.input), c.rstrip) << py_repr(c.input);
    EXPECT_EQ(py_split_ws(c.input), strings(c.split)) << py_repr(c.input);
  }
}

TEST(TextStrip, StripChars) {
  struct Case {
    std::string_view input, chars, strip, lstrip, rstrip;
  };
  const Case cases[] = {
      {"xxhixx"sv, "x"sv, "hi"sv, "hixx"sv, "xxhi"sv},
      {"--a-b--"sv, "-"sv, "a-b"sv, "a-b--"sv, "--a-b"sv},
      {"\303\251\303\251a\303\251"sv, "\303\251"sv, "a"sv, "a\303\251"sv, "\303\251\303\251a"sv},
      {"abc"sv, ""sv, "abc"sv, "abc"sv, "abc"sv},
      {"  a  "sv, " "sv, "a"sv, "a  "sv, "  a"sv},
      {"<<a>>"sv, "<>"sv, "a"sv, "a>>"sv, "<<a"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_strip_chars(c.input, c.chars), c.strip) << py_repr(c.input);
    EXPECT_EQ(py_lstrip_chars(c.input, c.chars), c.lstrip) << py_repr(c.input);
    EXPECT_EQ(py_rstrip_chars(c.input, c.chars), c.rstrip) << py_repr(c.input);
  }
}

TEST(TextSplit, SplitWithSeparatorAndLimit) {
  struct Case {
    std::string_view input, sep;
    int maxsplit;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"a,b,,c"sv, ","sv, -1, {"a"sv, "b"sv, ""sv, "c"sv}},
      {"a,b,,c"sv, ","sv, 1, {"a"sv, "b,,c"sv}},
      {"a,b,,c"sv, ","sv, 0, {"a,b,,c"sv}},
      {""sv, ","sv, -1, {""sv}},
      {"a::b::"sv, "::"sv, -1, {"a"sv, "b"sv, ""sv}},
      {",a,"sv, ","sv, -1, {""sv, "a"sv, ""sv}},
      {"abc"sv, "x"sv, -1, {"abc"sv}},
      {"a,b,c"sv, ","sv, 5, {"a"sv, "b"sv, "c"sv}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_split(c.input, c.sep, c.maxsplit), strings(c.parts))
        << py_repr(c.input) << " " << c.maxsplit;
  }
  EXPECT_THROW(py_split("abc", ""), std::invalid_argument);
}

TEST(TextLines, SplitlinesBreaksWherePythonDoes) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> lines, with_ends;
  };
  // \x1f is white space but not a line boundary.
  const Case cases[] = {
      {""sv, {}, {}},
      {"a"sv, {"a"sv}, {"a"sv}},
      {"a\012"sv, {"a"sv}, {"a\012"sv}},
      {"a\012b"sv, {"a"sv, "b"sv}, {"a\012"sv, "b"sv}},
      {"a\015\012b\015c\012"sv, {"a"sv, "b"sv, "c"sv}, {"a\015\012"sv, "b\015"sv, "c\012"sv}},
      {"\012\012"sv, {""sv, ""sv}, {"\012"sv, "\012"sv}},
      {"a\013b\014c\034d\035e\036f\037g"sv, {"a"sv, "b"sv, "c"sv, "d"sv, "e"sv, "f\037g"sv}, {"a\013"sv, "b\014"sv, "c\034"sv, "d\035"sv, "e\036"sv, "f\037g"sv}},
      {"x\302\205y\342\200\250z\342\200\251w"sv, {"x"sv, "y"sv, "z"sv, "w"sv}, {"x\302\205"sv, "y\342\200\250"sv, "z\342\200\251"sv, "w"sv}},
      {"\015\012\015"sv, {""sv, ""sv}, {"\015\012"sv, "\015"sv}},
      {"end\015"sv, {"end"sv}, {"end\015"sv}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_splitlines(c.input), strings(c.lines)) << py_repr(c.input);
    EXPECT_EQ(py_splitlines(c.input, true), strings(c.with_ends)) << py_repr(c.input);
  }
}

TEST(TextLines, UniversalNewlines) {
  EXPECT_EQ(universal_newlines("a\r\nb\rc\nd\r"), "a\nb\nc\nd\n");
  EXPECT_EQ(universal_newlines("\r\r\n"), "\n\n");
  // Only CR and LF take part: other Unicode boundaries stay.
  EXPECT_EQ(universal_newlines("a\u2028b"), "a\u2028b");
}

TEST(TextUtf8, DecodeReplaceAndValidity) {
  struct Case {
    std::string_view bytes, decoded;
    bool valid;
  };
  // One U+FFFD per maximal invalid subpart: truncated sequences give one,
  // overlongs, surrogates and bytes beyond U+10FFFF one per byte.
  const Case cases[] = {
      {""sv, ""sv, true},
      {"abc"sv, "abc"sv, true},
      {"\200"sv, "\357\277\275"sv, false},
      {"\277\200"sv, "\357\277\275\357\277\275"sv, false},
      {"\300\257"sv, "\357\277\275\357\277\275"sv, false},
      {"\301\277"sv, "\357\277\275\357\277\275"sv, false},
      {"\302"sv, "\357\277\275"sv, false},
      {"\302A"sv, "\357\277\275A"sv, false},
      {"\342\202"sv, "\357\277\275"sv, false},
      {"\342\202\254"sv, "\342\202\254"sv, true},
      {"\342\202A"sv, "\357\277\275A"sv, false},
      {"\340\200\200"sv, "\357\277\275\357\277\275\357\277\275"sv, false},
      {"\340\240"sv, "\357\277\275"sv, false},
      {"\355\240\200"sv, "\357\277\275\357\277\275\357\277\275"sv, false},
      {"\355\237\277"sv, "\355\237\277"sv, true},
      {"\357\277\277"sv, "\357\277\277"sv, true},
      {"\360\200\200\200"sv, "\357\277\275\357\277\275\357\277\275\357\277\275"sv, false},
      {"\360\220\200"sv, "\357\277\275"sv, false},
      {"\360\237\230\200"sv, "\360\237\230\200"sv, true},
      {"\364\217\277\277"sv, "\364\217\277\277"sv, true},
      {"\364\220\200\200"sv, "\357\277\275\357\277\275\357\277\275\357\277\275"sv, false},
      {"\365\200"sv, "\357\277\275\357\277\275"sv, false},
      {"\377\376"sv, "\357\277\275\357\277\275"sv, false},
      {"a\342\202\342\202\254b"sv, "a\357\277\275\342\202\254b"sv, false},
      {"\361\200\200\341\200\302"sv, "\357\277\275\357\277\275\357\277\275"sv, false},
      {"\303\251\351"sv, "\303\251\357\277\275"sv, false},
      {"\000"sv, "\000"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.bytes), c.decoded) << py_repr(decode_utf8_replace(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << py_repr(decode_utf8_replace(c.bytes));
  }
}

TEST(TextUtf8, Latin1AndCodePoints) {
  EXPECT_EQ(decode_latin1("caf\xe9 \xff\x00"sv), "caf\u00e9 \u00ff\0"sv);
  EXPECT_EQ(to_u32("a\u00e9\U0001F600"), U"a\u00e9\U0001F600");
  EXPECT_EQ(to_utf8(U"a\u00e9\U0001F600"), "a\u00e9\U0001F600");
  // Lone surrogates and out-of-range values cannot be encoded.
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
  // Invalid input counts one code point per replaced subpart.
  EXPECT_EQ(to_u32("a\xe2\x82" "b"), U"a\uFFFDb");
}

TEST(TextUtf8, LengthsAndSlicesCountCodePoints) {
  const std::string_view s = "a\303\251\344\270\255\360\237\230\200b"sv;
  EXPECT_EQ(py_len(s), 5u);
  EXPECT_EQ(py_len(""), 0u);
  struct Case {
    std::size_t start, end;
    std::string_view slice;
  };
  const Case cases[] = {
      {0, 0, ""sv},
      {0, 1, "a"sv},
      {0, 2, "a\303\251"sv},
      {1, 4, "\303\251\344\270\255\360\237\230\200"sv},
      {2, 10, "\344\270\255\360\237\230\200b"sv},
      {5, 6, ""sv},
      {3, 2, ""sv},
      {0, 5, "a\303\251\344\270\255\360\237\230\200b"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_slice(s, c.start, c.end), c.slice) << c.start << ":" << c.end;
    if (c.start == 0) EXPECT_EQ(py_prefix(s, c.end), c.slice) << c.end;
  }
  // Cutting keeps the bytes as they are, invalid ones included.
  EXPECT_EQ(py_prefix("\xff\xfe" "abc"sv, 2), "\xff\xfe"sv);
}

TEST(TextRepr, ReprMatchesPython) {
  struct Case {
    std::string_view input, repr;
  };
  const Case cases[] = {
      {""sv, "''"sv},
      {"abc"sv, "'abc'"sv},
      {"it's"sv, "\"it's\""sv},
      {"say \"hi\""sv, "'say \"hi\"'"sv},
      {"both ' and \""sv, "'both \\' and \"'"sv},
      {"back\\slash"sv, "'back\\\\slash'"sv},
      {"tab\011nl\012cr\015"sv, "'tab\\tnl\\ncr\\r'"sv},
      {"\000\037\177"sv, "'\\x00\\x1f\\x7f'"sv},
      {"\302\200\302\237\302\240\302\255"sv, "'\\x80\\x9f\\xa0\\xad'"sv},
      {"\303\251 \303\274 \344\270\255\346\226\207"sv, "'\303\251 \303\274 \344\270\255\346\226\207'"sv},
      {"\342\200\213\342\200\250\343\200\200"sv, "'\\u200b\\u2028\\u3000'"sv},
      {"\355\237\277\356\200\200"sv, "'\\ud7ff\\ue000'"sv},
      {"\360\237\230\200"sv, "'\360\237\230\200'"sv},
      {"\363\240\200\201"sv, "'\\U000e0001'"sv},
      {"\364\217\277\277"sv, "'\\U0010ffff'"sv},
      {"\315\270"sv, "'\\u0378'"sv},
      {"a\314\201"sv, "'a\314\201'"sv},
      {"\033[31m"sv, "'\\x1b[31m'"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.input), c.repr) << c.repr;
}

TEST(TextRepr, FloatStrMatchesPython) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"sv},
      {-0.0, "-0.0"sv},
      {1.0, "1.0"sv},
      {0.1, "0.1"sv},
      {1.5, "1.5"sv},
      {100.0, "100.0"sv},
      {1e+16, "1e+16"sv},
      {1000000000000000.0, "1000000000000000.0"sv},
      {1234567890123456.0, "1234567890123456.0"sv},
      {1.2345678901234568e+16, "1.2345678901234568e+16"sv},
      {0.0001, "0.0001"sv},
      {1e-05, "1e-05"sv},
      {0.00012, "0.00012"sv},
      {1.5e-07, "1.5e-07"sv},
      {1e+22, "1e+22"sv},
      {1.7976931348623157e+308, "1.7976931348623157e+308"sv},
      {5e-324, "5e-324"sv},
      {-2.5, "-2.5"sv},
      {123.456, "123.456"sv},
      {3.141592653589793, "3.141592653589793"sv},
      {9007199254740992.0, "9007199254740992.0"sv},
      {1e+100, "1e+100"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_str(c.value), c.text);
  EXPECT_EQ(py_float_str(1.0 / 0.0), "inf");
  EXPECT_EQ(py_float_str(-1.0 / 0.0), "-inf");
  EXPECT_EQ(py_float_str(0.0 / 0.0), "nan");
}

TEST(TextControl, StripControlRemovesWhatATerminalWouldObey) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"plain text\n\tkept", "plain text\n\tkept"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[?1049h\x1b[2J\x1b[1;1Hscreen", "screen"},
      {"a\x1b]0;evil title\x07" "b", "ab"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"a\x1b]52;c;Y2xpcA==", "a"},  // unterminated: the rest would be swallowed
      {"a\x1bPq#0;2\x1b\\b", "ab"},  // DCS string
      {"a\x1b" "cb", "ab"},          // reset
      {"a\x1b(Bb", "ab"},            // character-set selection
      {"a\x1b", "a"},
      {"bell\x07 bs\x08 cr\r nul\0 del\x7f"sv, "bell bs cr nul del"},
      {"c1\u0085\u009b31m\u009dtext", "c131mtext"},
      {"\x1b[31\nm", "\nm"},  // a broken CSI ends at the first foreign byte
      {"caf\u00e9 \u4e2d \U0001F600", "caf\u00e9 \u4e2d \U0001F600"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"\u00a0kept \u00bf\u0080\u009f", "\u00a0kept \u00bf"},  // C1 ends at U+009F
      {"\u2014 \u00b7 \u2726 plain \u0100", "\u2014 \u00b7 \u2726 plain \u0100"},
      {"cut \xc2", "cut \uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_control(c.input), c.expected) << py_repr(decode_utf8_replace(c.input));
  }
}

TEST(TextHelpers, ReplaceAllAndJoin) {
  EXPECT_EQ(replace_all("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("ab", "", "-"), "-a-b-"sv);
  EXPECT_EQ(replace_all("a\u00e9", "", "-"), "-a-\303\251-"sv);
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_FALSE(ends_with("c", "abc"));
}

}  // namespace
}  // namespace trelbo::core

namespace {

TEST(PyIntIsZero, FollowsWhatPythonsIntAccepts) {
  struct Case {
    const char* text;
    std::optional<bool> zero;
  };
  const Case cases[] = {
      {"0", true},          {" -0 \n", true},      {"+0_0", true},   {"000", true},
      {"1", false},         {"-12", false},        {"1_000", false}, {"\xd9\xa0", true},
      {"\xd9\xa1\xd9\xa0", false}, {"", std::nullopt}, {"+", std::nullopt},
      {"_0", std::nullopt}, {"0_", std::nullopt},  {"1__0", std::nullopt},
      {"0x0", std::nullopt}, {"1.0", std::nullopt}, {"abc", std::nullopt},
      // int() strips what str.isspace() counts, except U+001C..U+001F.
      {"\x1e" "6", std::nullopt}, {"0\x1c", std::nullopt}, {"\x1f" "0", std::nullopt},
      {"\x0b" "0\x0c", true}, {"\xc2\x85" "0\xe3\x80\x80", true}, {"\xe2\x80\xa8" "7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trelbo::core::py_int_is_zero(c.text), c.zero) << c.text;
  }
}

}  // namespace

namespace {

TEST(StripUrlCredentials, RemovesUserInfoAndQueryTokensAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://alice:s3cret@example.com/o/r.git", "https://example.com/o/r.git"},
      {"https://ghp_token@github.com/o/r", "https://github.com/o/r"},
      {"HTTP://u:p@host:8080/x", "HTTP://host:8080/x"},
      {"https://example.com/o/r.git", "https://example.com/o/r.git"},
      {"https://host/path@with-at", "https://host/path@with-at"},
      {"ssh://git:pw@host/o/r.git", "ssh://host/o/r.git"},
      {"ssh://git@host/o/r.git", "ssh://host/o/r.git"},
      {"git@github.com:owner/repo.git", "git@github.com:owner/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"codecommit::https://user:pw@host/r", "codecommit::https://host/r"},
      {"git+https://TOKEN@host/o/r.git", "git+https://host/o/r.git"},
      {"https://host/o/r.git?access_token=TOKEN", "https://host/o/r.git"},
      {"https://host/o/r.git#TOKEN", "https://host/o/r.git"},
      {"https://a@b:c@host/x", "https://host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trelbo::core::strip_url_credentials(c.url), c.expected) << c.url;
}

}  // namespace
