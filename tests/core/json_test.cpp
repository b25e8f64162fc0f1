// Expected texts below were produced once with CPython 3.11's json module
// (json.dumps / json.loads) and repr(float); the test itself needs no Python.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace trelbo::core {
namespace {

// One input text with its seven written forms. MatchesPythonForEveryForm reads the forms by index,
// so their order is part of the contract: swapping two columns breaks each row that writes them
// differently. A row with fewer than seven texts still compiles, because the missing entries of
// the std::array become null pointers, so a new form needs a text in every row as well as a check
// in the loop.
struct DocumentCase {
  const char* input;
  // default, compact, canonical, indent=2, indent=4 + sort_keys, ensure_ascii=False, indent=0
  std::array<const char*, 7> expected;
};

const DocumentCase DOCUMENT_CASES[] = {
    {"{\"name\": \"trelbo\", \"n\": 3, \"f\": 1.5, \"ok\": true, \"none\": null, \"list\": [1, 2.0, \"x\", [], {}], \"nested\": {\"b\": [{\"c\": {}}], \"a\": -0.0}}",
     {"{\"name\": \"trelbo\", \"n\": 3, \"f\": 1.5, \"ok\": true, \"none\": null, \"list\": [1, 2.0, \"x\", [], {}], \"nested\": {\"b\": [{\"c\": {}}], \"a\": -0.0}}",
      "{\"name\":\"trelbo\",\"n\":3,\"f\":1.5,\"ok\":true,\"none\":null,\"list\":[1,2.0,\"x\",[],{}],\"nested\":{\"b\":[{\"c\":{}}],\"a\":-0.0}}",
      "{\"f\":1.5,\"list\":[1,2.0,\"x\",[],{}],\"n\":3,\"name\":\"trelbo\",\"nested\":{\"a\":-0.0,\"b\":[{\"c\":{}}]},\"none\":null,\"ok\":true}",
      "{\n  \"name\": \"trelbo\",\n  \"n\": 3,\n  \"f\": 1.5,\n  \"ok\": true,\n  \"none\": null,\n  \"list\": [\n    1,\n    2.0,\n    \"x\",\n    [],\n    {}\n  ],\n  \"nested\": {\n    \"b\": [\n      {\n        \"c\": {}\n      }\n    ],\n    \"a\": -0.0\n  }\n}",
      "{\n    \"f\": 1.5,\n    \"list\": [\n        1,\n        2.0,\n        \"x\",\n        [],\n        {}\n    ],\n    \"n\": 3,\n    \"name\": \"trelbo\",\n    \"nested\": {\n        \"a\": -0.0,\n        \"b\": [\n            {\n                \"c\": {}\n            }\n        ]\n    },\n    \"none\": null,\n    \"ok\": true\n}",
      "{\"name\": \"trelbo\", \"n\": 3, \"f\": 1.5, \"ok\": true, \"none\": null, \"list\": [1, 2.0, \"x\", [], {}], \"nested\": {\"b\": [{\"c\": {}}], \"a\": -0.0}}",
      "{\n\"name\": \"trelbo\",\n\"n\": 3,\n\"f\": 1.5,\n\"ok\": true,\n\"none\": null,\n\"list\": [\n1,\n2.0,\n\"x\",\n[],\n{}\n],\n\"nested\": {\n\"b\": [\n{\n\"c\": {}\n}\n],\n\"a\": -0.0\n}\n}"}},
    {"0",
     {"0",
      "0",
      "0",
      "0",
      "0",
      "0",
      "0"}},
    {"-0.0",
     {"-0.0",
      "-0.0",
      "-0.0",
      "-0.0",
      "-0.0",
      "-0.0",
      "-0.0"}},
    {"1e16",
     {"1e+16",
      "1e+16",
      "1e+16",
      "1e+16",
      "1e+16",
      "1e+16",
      "1e+16"}},
    {"\"\\ud83d\\ude00\"",
     {"\"\\ud83d\\ude00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\ude00\"",
      "\"\360\237\230\200\"",
      "\"\\ud83d\\ude00\""}},
    {"[[], [[]], {\"a\": []}, {\"b\": {}}]",
     {"[[], [[]], {\"a\": []}, {\"b\": {}}]",
      "[[],[[]],{\"a\":[]},{\"b\":{}}]",
      "[[],[[]],{\"a\":[]},{\"b\":{}}]",
      "[\n  [],\n  [\n    []\n  ],\n  {\n    \"a\": []\n  },\n  {\n    \"b\": {}\n  }\n]",
      "[\n    [],\n    [\n        []\n    ],\n    {\n        \"a\": []\n    },\n    {\n        \"b\": {}\n    }\n]",
      "[[], [[]], {\"a\": []}, {\"b\": {}}]",
      "[\n[],\n[\n[]\n],\n{\n\"a\": []\n},\n{\n\"b\": {}\n}\n]"}},
    {"{\"z\": 1, \"a\": {\"y\": [3, 2, 1], \"b\": null}, \"m\": \"\\u00e9\\ud83d\\ude00\"}",
     {"{\"z\": 1, \"a\": {\"y\": [3, 2, 1], \"b\": null}, \"m\": \"\\u00e9\\ud83d\\ude00\"}",
      "{\"z\":1,\"a\":{\"y\":[3,2,1],\"b\":null},\"m\":\"\\u00e9\\ud83d\\ude00\"}",
      "{\"a\":{\"b\":null,\"y\":[3,2,1]},\"m\":\"\\u00e9\\ud83d\\ude00\",\"z\":1}",
      "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [\n      3,\n      2,\n      1\n    ],\n    \"b\": null\n  },\n  \"m\": \"\\u00e9\\ud83d\\ude00\"\n}",
      "{\n    \"a\": {\n        \"b\": null,\n        \"y\": [\n            3,\n            2,\n            1\n        ]\n    },\n    \"m\": \"\\u00e9\\ud83d\\ude00\",\n    \"z\": 1\n}",
      "{\"z\": 1, \"a\": {\"y\": [3, 2, 1], \"b\": null}, \"m\": \"\303\251\360\237\230\200\"}",
      "{\n\"z\": 1,\n\"a\": {\n\"y\": [\n3,\n2,\n1\n],\n\"b\": null\n},\n\"m\": \"\\u00e9\\ud83d\\ude00\"\n}"}},
    {"{\"b\": 1, \"a\": 2, \"\\u00e9\": 3, \"Z\": 4, \"\\ud83d\\ude00\": 5, \"\\uffff\": 6, \"aa\": 7, \"\": 8, \"\\u0100\": 9, \"a\\u0000\": 10}",
     {"{\"b\": 1, \"a\": 2, \"\\u00e9\": 3, \"Z\": 4, \"\\ud83d\\ude00\": 5, \"\\uffff\": 6, \"aa\": 7, \"\": 8, \"\\u0100\": 9, \"a\\u0000\": 10}",
      "{\"b\":1,\"a\":2,\"\\u00e9\":3,\"Z\":4,\"\\ud83d\\ude00\":5,\"\\uffff\":6,\"aa\":7,\"\":8,\"\\u0100\":9,\"a\\u0000\":10}",
      "{\"\":8,\"Z\":4,\"a\":2,\"a\\u0000\":10,\"aa\":7,\"b\":1,\"\\u00e9\":3,\"\\u0100\":9,\"\\uffff\":6,\"\\ud83d\\ude00\":5}",
      "{\n  \"b\": 1,\n  \"a\": 2,\n  \"\\u00e9\": 3,\n  \"Z\": 4,\n  \"\\ud83d\\ude00\": 5,\n  \"\\uffff\": 6,\n  \"aa\": 7,\n  \"\": 8,\n  \"\\u0100\": 9,\n  \"a\\u0000\": 10\n}",
      "{\n    \"\": 8,\n    \"Z\": 4,\n    \"a\": 2,\n    \"a\\u0000\": 10,\n    \"aa\": 7,\n    \"b\": 1,\n    \"\\u00e9\": 3,\n    \"\\u0100\": 9,\n    \"\\uffff\": 6,\n    \"\\ud83d\\ude00\": 5\n}",
      "{\"b\": 1, \"a\": 2, \"\303\251\": 3, \"Z\": 4, \"\360\237\230\200\": 5, \"\357\277\277\": 6, \"aa\": 7, \"\": 8, \"\304\200\": 9, \"a\\u0000\": 10}",
      "{\n\"b\": 1,\n\"a\": 2,\n\"\\u00e9\": 3,\n\"Z\": 4,\n\"\\ud83d\\ude00\": 5,\n\"\\uffff\": 6,\n\"aa\": 7,\n\"\": 8,\n\"\\u0100\": 9,\n\"a\\u0000\": 10\n}"}},
    {"[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400]",
     {"[NaN, Infinity, -Infinity, Infinity, -Infinity, 0.0]",
      "[NaN,Infinity,-Infinity,Infinity,-Infinity,0.0]",
      "[NaN,Infinity,-Infinity,Infinity,-Infinity,0.0]",
      "[\n  NaN,\n  Infinity,\n  -Infinity,\n  Infinity,\n  -Infinity,\n  0.0\n]",
      "[\n    NaN,\n    Infinity,\n    -Infinity,\n    Infinity,\n    -Infinity,\n    0.0\n]",
      "[NaN, Infinity, -Infinity, Infinity, -Infinity, 0.0]",
      "[\nNaN,\nInfinity,\n-Infinity,\nInfinity,\n-Infinity,\n0.0\n]"}},
    {"{\"big\": 18446744073709551615, \"min\": -9223372036854775808, \"max\": 9223372036854775807, \"f\": 1e300, \"tiny\": 5e-324}",
     {"{\"big\": 18446744073709551615, \"min\": -9223372036854775808, \"max\": 9223372036854775807, \"f\": 1e+300, \"tiny\": 5e-324}",
      "{\"big\":18446744073709551615,\"min\":-9223372036854775808,\"max\":9223372036854775807,\"f\":1e+300,\"tiny\":5e-324}",
      "{\"big\":18446744073709551615,\"f\":1e+300,\"max\":9223372036854775807,\"min\":-9223372036854775808,\"tiny\":5e-324}",
      "{\n  \"big\": 18446744073709551615,\n  \"min\": -9223372036854775808,\n  \"max\": 9223372036854775807,\n  \"f\": 1e+300,\n  \"tiny\": 5e-324\n}",
      "{\n    \"big\": 18446744073709551615,\n    \"f\": 1e+300,\n    \"max\": 9223372036854775807,\n    \"min\": -9223372036854775808,\n    \"tiny\": 5e-324\n}",
      "{\"big\": 18446744073709551615, \"min\": -9223372036854775808, \"max\": 9223372036854775807, \"f\": 1e+300, \"tiny\": 5e-324}",
      "{\n\"big\": 18446744073709551615,\n\"min\": -9223372036854775808,\n\"max\": 9223372036854775807,\n\"f\": 1e+300,\n\"tiny\": 5e-324\n}"}},
    {"{\"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\", \"uni\": \"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"}",
     {"{\"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\", \"uni\": \"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"}",
      "{\"ctl\":\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\",\"uni\":\"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"}",
      "{\"ctl\":\"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\",\"uni\":\"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"}",
      "{\n  \"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\",\n  \"uni\": \"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"\n}",
      "{\n    \"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\",\n    \"uni\": \"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"\n}",
      "{\"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\177 /\\\"\\\\\", \"uni\": \"caf\303\251 \342\200\250 \357\273\277 \357\277\277 \360\220\200\200 \364\217\277\277\"}",
      "{\n\"ctl\": \"\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f /\\\"\\\\\",\n\"uni\": \"caf\\u00e9 \\u2028 \\ufeff \\uffff \\ud800\\udc00 \\udbff\\udfff\"\n}"}},
    {"{\"a\": [1, [2, [3, {\"b\": [4, {\"c\": 5}]}]]], \"d\": {\"e\": {\"f\": {}}}}",
     {"{\"a\": [1, [2, [3, {\"b\": [4, {\"c\": 5}]}]]], \"d\": {\"e\": {\"f\": {}}}}",
      "{\"a\":[1,[2,[3,{\"b\":[4,{\"c\":5}]}]]],\"d\":{\"e\":{\"f\":{}}}}",
      "{\"a\":[1,[2,[3,{\"b\":[4,{\"c\":5}]}]]],\"d\":{\"e\":{\"f\":{}}}}",
      "{\n  \"a\": [\n    1,\n    [\n      2,\n      [\n        3,\n        {\n          \"b\": [\n            4,\n            {\n              \"c\": 5\n            }\n          ]\n        }\n      ]\n    ]\n  ],\n  \"d\": {\n    \"e\": {\n      \"f\": {}\n    }\n  }\n}",
      "{\n    \"a\": [\n        1,\n        [\n            2,\n            [\n                3,\n                {\n                    \"b\": [\n                        4,\n                        {\n                            \"c\": 5\n                        }\n                    ]\n                }\n            ]\n        ]\n    ],\n    \"d\": {\n        \"e\": {\n            \"f\": {}\n        }\n    }\n}",
      "{\"a\": [1, [2, [3, {\"b\": [4, {\"c\": 5}]}]]], \"d\": {\"e\": {\"f\": {}}}}",
      "{\n\"a\": [\n1,\n[\n2,\n[\n3,\n{\n\"b\": [\n4,\n{\n\"c\": 5\n}\n]\n}\n]\n]\n],\n\"d\": {\n\"e\": {\n\"f\": {}\n}\n}\n}"}},
};

// Each input is read once and the same value goes through all seven writers, so a difference
// between columns comes from the writer's options and not from the reading. The last check feeds
// the default form back through the reader, which shows that nothing is lost on the way out and
// in.
TEST(JsonDumps, MatchesPythonForEveryForm) {
  for (const auto& c : DOCUMENT_CASES) {
    SCOPED_TRACE(c.input);
    const Json value = loads(c.input);
    EXPECT_EQ(dumps_default(value), c.expected[0]);
    EXPECT_EQ(dumps_compact(value), c.expected[1]);
    EXPECT_EQ(dumps_canonical(value), c.expected[2]);
    EXPECT_EQ(dumps_indented(value), c.expected[3]);
    // The second argument is the indent and the third sorts the keys. Sorting reaches nested dicts
    // too: in the first row the inner "a" moves before the inner "b".
    EXPECT_EQ(dumps_indented(value, 4, true), c.expected[4]);
    JsonDumpOptions utf8;
    utf8.ensure_ascii = false;
    EXPECT_EQ(dumps(value, utf8), c.expected[5]);
    // An indent of 0 is not the same as no indent: each item still gets its own line, with nothing
    // in front of it. A writer that tested the indent for being non-zero would put everything on
    // one line and fail here.
    EXPECT_EQ(dumps_indented(value, 0), c.expected[6]);
    // What was written reads back to the same text.
    EXPECT_EQ(dumps_default(loads(c.expected[0])), c.expected[0]);
  }
}

// Separators and indent are set independently of each other, and the value holds a nested dict, a
// nested list and an empty dict so that each level shows both. The empty dict stays {} in every
// form, with no line break or separator inside it.
TEST(JsonDumps, ExplicitSeparatorsAndIndentFollowPython) {
  const Json value = loads(R"([1, {"a": [2, {}], "b": "x"}])");
  JsonDumpOptions spaced;
  // With an indent, the item separator is written as given and the line break follows it. The
  // space of ", " therefore stays at the end of the line, as the expected "1, \n" shows; the
  // writer must not trim it.
  spaced.indent = 2;
  spaced.item_separator = ", ";
  EXPECT_EQ(dumps(value, spaced), "[\n  1, \n  {\n    \"a\": [\n      2, \n      {}\n    ], \n    \"b\": \"x\"\n  }\n]");
  // Separators that are not JSON show that the writer copies them as they are. Three spaces a
  // level put "a" at six columns and its items at nine.
  JsonDumpOptions odd;
  odd.indent = 3;
  odd.item_separator = ";";
  odd.key_separator = "=";
  EXPECT_EQ(dumps(value, odd), "[\n   1;\n   {\n      \"a\"=[\n         2;\n         {}\n      ];\n      \"b\"=\"x\"\n   }\n]");
  // No indent is set, so everything stays on one line, and the spaces come from the two separators
  // alone.
  JsonDumpOptions wide;
  wide.item_separator = " , ";
  wide.key_separator = " : ";
  EXPECT_EQ(dumps(value, wide), "[1 , {\"a\" : [2 , {}] , \"b\" : \"x\"}]");
  // The keys already stand in sorted order, so sorting moves nothing here; what the expected text
  // shows is one space for each level.
  EXPECT_EQ(dumps_indented(value, 1, true, false), "[\n 1,\n {\n  \"a\": [\n   2,\n   {}\n  ],\n  \"b\": \"x\"\n }\n]");
}

// A double and the text Python's repr gives it. The rows feed both float_repr and the JSON writer,
// which must agree for finite numbers.
struct FloatCase {
  // Written in hexadecimal, so that a row names one exact double and does not lean on how a
  // decimal literal is rounded. For example 0x1.999999999999ap-4 is the double nearest to 0.1.
  double value;
  // The shortest digits that read back as the same double. Plain notation holds from 0.0001 up to
  // just below 1e16, so 9999999999999998.0 is written out while the next double, 1e+16, takes an
  // exponent; on the small side 0.0001 is plain and 1e-05 is not. An exponent has a sign and at
  // least two digits, and a whole number in plain notation keeps its ".0".
  const char* repr;
};

// Hand-picked edges of the notation switch, then random bit patterns and random
// decimals (Python's random, fixed seed).
const FloatCase FLOAT_CASES[] = {
    {0x0.0p+0, "0.0"},
    {-0x0.0p+0, "-0.0"},
    {0x1.0000000000000p+0, "1.0"},
    {-0x1.0000000000000p+0, "-1.0"},
    {0x1.999999999999ap-4, "0.1"},
    {0x1.999999999999ap-3, "0.2"},
    {0x1.3333333333333p-2, "0.3"},
    {0x1.5555555555555p-2, "0.3333333333333333"},
    {0x1.5555555555555p-1, "0.6666666666666666"},
    {0x1.9000000000000p+6, "100.0"},
    {0x1.c6bf526340000p+49, "1000000000000000.0"},
    {0x1.1c37937e08000p+53, "1e+16"},
    {0x1.6345785d8a000p+56, "1e+17"},
    {0x1.1c37937e07fffp+53, "9999999999999998.0"},
    {0x1.a36e2eb1c432dp-14, "0.0001"},
    {0x1.4f8b588e368f1p-17, "1e-05"},
    {0x1.02c9dedbc309dp-13, "0.0001234"},
    {0x1.9e0fcaf9380fcp-17, "1.234e-05"},
    {0x1.b69b4ba630f35p+56, "1.2345678901234568e+17"},
    {0x1.18b54f22aeb03p+50, "1234567890123456.8"},
    {0x1.0f0cf064dd592p+73, "1e+22"},
    {0x1.b1ae4d6e2ef50p+69, "1e+21"},
    {0x1.52d02c7e14af6p+76, "1e+23"},
    {0x1.0000000000000p+53, "9007199254740992.0"},
    {0x1.0000000000001p+53, "9007199254740994.0"},
    {0x1.0000000000000p+63, "9.223372036854776e+18"},
    {0x1.0000000000000p+64, "1.8446744073709552e+19"},
    {0x0.0000000000001p-1022, "5e-324"},
    {0x0.0000000000002p-1022, "1e-323"},
    {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
    {0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
    {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
    {0x1.7e43c8800759cp+996, "1e+300"},
    {0x1.56e1fc2f8f359p-997, "1e-300"},
    {0x1.921fb54442d18p+1, "3.141592653589793"},
    {0x1.5bf0a8b145769p+1, "2.718281828459045"},
    {0x1.8000000000000p+0, "1.5"},
    {0x1.81cd6c8b43958p+13, "12345.678"},
    {0x1.0000000000000p-1, "0.5"},
    {0x1.0000000000000p-2, "0.25"},
    {0x1.ad7f29abcaf48p-24, "1e-07"},
    {0x1.1666666666666p+2, "4.35"},
    {0x1.3e66666666666p+3, "9.95"},
    {0x1.249ad2594c37dp+332, "1e+100"},
    {0x1.38a388a43c000p+53, "1.1e+16"},
    {0x1.6b082c2148b8ep-60, "1.23e-18"},
    {0x1.fe185ca57c517p+78, "6.02214076e+23"},
    {0x1.1de784a000000p+28, "299792458.0"},
    {0x1.b7cdfd9d7bdbbp-34, "1e-10"},
    {0x1.01f31f46ed246p-13, "0.000123"},
    {-0x1.6e55e9b9b1325p+283, "-2.2239649050108196e+85"},
    {0x1.bf9d7c55a45f8p+359, "2.0532095845172635e+108"},
    {-0x1.c26ef4243ed52p+241, "-6.217554322597633e+72"},
    {0x1.6cf7f265beda9p+474, "6.953979603744903e+142"},
    {-0x1.77cffb7decc0cp+30, "-1576271583.481204"},
    {0x1.a0a2edd70e34dp+487, "6.503171038669016e+146"},
    {0x1.3513755ac0ecdp-953, "1.5857673189191353e-287"},
    {-0x1.523a53b4a3ee2p-200, "-8.221863336486e-61"},
    {0x1.45321ad915a36p+223, "1.7123553371149197e+67"},
    {-0x1.3beb1e6ba3ad7p-637, "-2.1638530463091063e-192"},
    {-0x1.eabbd1fcfb980p+469, "-2.9219572677923937e+141"},
    {0x1.447c10cc8af11p+644, "9.252761636154696e+193"},
    {-0x1.637dd5bae2d26p-4, "-0.08678992737093391"},
    {-0x1.09b824ca87fc2p-274, "-3.419513645011445e-83"},
    {0x1.d003d9a0b2361p-679, "7.226450560613817e-205"},
    {0x1.135342e825ce1p-512, "8.021365036472743e-155"},
    {0x1.5f28807f0cbd4p-192, "2.1852629101185172e-58"},
    {0x1.9f4ad53a2f2b6p-1010, "1.4784897218736648e-304"},
    {0x1.346363c234038p+205, "6.194509959718476e+61"},
    {-0x1.0a5494d14cf1ap+308, "-5.425245977872505e+92"},
    {0x1.dc8f46a423cf9p+617, "1.0124757898277046e+186"},
    {-0x1.8403035c9a8c4p+280, "-2.944446857366267e+84"},
    {0x1.890e0f94855d0p+870, "1.2086749044087354e+262"},
    {-0x1.d8bb09f2e9ea4p-266, "-1.5573811799210805e-80"},
    {-0x1.fdec6baecde5bp-354, "-5.42808465396562e-107"},
    {0x1.f071a5fd8e665p+666, "5.937551093150185e+200"},
    {-0x1.d5644ef7d9967p+899, "-7.749285522714588e+270"},
    {-0x1.b462fd6fad8dbp+992, "-7.134888966143026e+298"},
    {-0x1.8bd763f20134cp+434, "-6.859608543352666e+130"},
    {0x1.6c215b5fa5b0cp-795, "6.826063143799301e-240"},
    {-0x1.16c30f1f0742ap-11, "-0.0005316962232232482"},
    {0x1.acab59248b974p+35, "57535023396.36221"},
    {0x1.354b65ed08d6bp+119, "8.02974492705291e+35"},
    {0x1.cfb366088155fp-88, "5.852726618138463e-27"},
    {0x1.990fad57dcafdp-131, "5.869740909421409e-40"},
    {0x1.d41ef88c279d9p-405, "2.2129413115836295e-122"},
    {0x1.b8cb8ef65ed78p+732, "3.8900364282728575e+220"},
    {0x1.bc896afbec9a6p-799, "5.2083625442892846e-241"},
    {-0x1.3d2a5d1764460p+471, "-7.553946583906249e+141"},
    {-0x1.aea0eaa72870bp+417, "-5.693391869688787e+125"},
    {0x1.da21c604af42ap-900, "2.1911047409340847e-271"},
    {-0x1.737815438a5b5p+280, "-2.818911778819916e+84"},
    {-0x1.45145f585675fp+751, "-1.5040991579148302e+226"},
    {-0x1.0c3f0b2e73ae0p-946, "-1.761642662237934e-285"},
    {0x1.0f9be67fd4c1ep+457, "3.948318576242007e+137"},
    {-0x1.bf36518677db7p-346, "-1.2186953655621338e-104"},
    {-0x1.94aba6a42ed19p+676, "-4.956084037695639e+203"},
    {0x1.af36fb78eda4fp+784, "1.7138399726928506e+236"},
    {-0x1.ab21554c6c4b3p+162, "-9.753929657132168e+48"},
    {0x1.bf777e1030fe1p-779, "5.49736026339521e-235"},
    {-0x1.a3e291dd257d5p-759, "-5.409083994422672e-229"},
    {0x1.126319a72180dp-287, "4.310374302572617e-87"},
    {-0x1.5ce26af1ac6dap+1006, "-9.345817125499125e+302"},
    {-0x1.1d7b90ff191f0p+196, "-1.1200023960706483e+59"},
    {-0x1.8f221a91b4e9dp+887, "-1.608733339066941e+267"},
    {0x1.6b263ab8474ccp+167, "2.6537167274827663e+50"},
    {-0x1.9c846b6b81ec6p+105, "-6.53659696798518e+31"},
    {0x1.f2002b9f7f89ep+310, "4.0577810885461344e+93"},
    {0x1.cca5db3c7b88ep-170, "1.2023470587576948e-51"},
    {-0x1.ce06bf9a21be1p-936, "-3.107068645161848e-282"},
    {0x1.89680e98c5884p-979, "3.0077087603228884e-295"},
    {-0x1.42260559d7e79p+357, "-3.6942359140577326e+107"},
    {0x1.3b8248ac03649p-952, "3.2375449474128926e-287"},
    {0x1.89b41f339a684p-51, "6.8296687940174e-16"},
    {-0x1.c20053f91ed95p+361, "-8.256618527360458e+108"},
    {0x1.e45815c00d3d2p+501, "1.2386307567357675e+151"},
    {-0x1.4f14cc599fac7p-912, "-3.7805423472813974e-275"},
    {-0x1.06b36b9ea43d4p+303, "-1.6722847020612747e+91"},
    {-0x1.57e606d09cf94p-213, "-1.0204724682369557e-64"},
    {-0x1.eac030bab1534p-814, "-1.7547066843945634e-245"},
    {0x1.09be3c444a62ep-425, "1.1980470828406925e-128"},
    {-0x1.0eb98ea70df2dp+723, "-4.666325117398886e+217"},
    {0x1.945bae4114d10p-716, "4.581939138498141e-216"},
    {0x1.a6f09be38fcbbp+12, "6767.038058816625"},
    {-0x1.f0231deef4351p+306, "-2.52662318921421e+92"},
    {-0x1.d442ec56309d2p+144, "-4.0791322597611117e+43"},
    {0x1.6ecec43432c6bp-983, "1.7527207115595254e-296"},
    {-0x1.458d39fd583ebp-68, "-4.308640425335931e-21"},
    {0x1.94334742de49bp+63, "1.4562850783828957e+19"},
    {-0x1.d8eca9f374cd6p+876, "-9.307392322080416e+263"},
    {-0x1.0985e42a7a000p+46, "-72986410000000.0"},
    {-0x1.9788996f2fc5ep-19, "-3.0363618673530604e-06"},
    {-0x1.71e790c4f5174p-4, "-0.09030872870000001"},
    {-0x1.e1424772e9409p-38, "-6.839100346997799e-12"},
    {-0x1.c5f67cd792795p-48, "-6.3e-15"},
    {0x1.a16af753a6cbdp+72, "7.7e+21"},
    {-0x1.2f596eeaff0f3p+63, "-1.0929312111e+19"},
    {0x1.589cfc6f36800p+58, "3.88e+17"},
    {-0x1.a53b302d19c82p-6, "-0.025709912344976"},
    {0x1.a35e51256dbe0p-64, "8.88047184e-20"},
    {-0x1.133e75c43f1b8p-85, "-2.779254e-26"},
    {-0x1.466eb3befc43dp-51, "-5.662700000000001e-16"},
    {0x1.5ae147ae147aep+2, "5.42"},
    {0x1.90ab4e79d959cp-13, "0.00019105394658962"},
    {0x1.aeed92305be8bp+82, "8.14e+24"},
    {0x1.68665c3d35340p+46, "99065955044685.0"},
    {-0x1.2c81876000000p+32, "-5041653600.0"},
    {0x1.32323ad0ec256p-21, "5.703348851995799e-07"},
    {0x1.d7d843dc3b481p+62, "8.500000000000001e+18"},
    {0x1.8c6c441ebc293p-21, "7.383952186063029e-07"},
    {-0x1.cbeba99e48ceap-38, "-6.5358642149225996e-12"},
    {-0x1.a4c2d8015e4efp-6, "-0.02568122"},
    {0x1.a6784c0adab88p+79, "9.97528872246109e+23"},
    {-0x1.e7e4171bf4d3ap+72, "-9e+21"},
    {0x1.40af3c1ff1ee5p-64, "6.79075866612e-20"},
    {0x1.2ec271df84ce5p+80, "1.4297415516000002e+24"},
    {-0x1.6b3497ebe0000p+41, "-3119911000000.0"},
    {-0x1.1876a363634dbp+23, "-9190225.694117"},
    {-0x1.6e36000000000p+26, "-96000000.0"},
    {0x1.117aa9f7810aap+69, "6.306e+20"},
    {-0x1.2c00000000000p+9, "-600.0"},
    {0x1.4a9e10efa1f1ap-77, "8.546260669999999e-24"},
    {0x1.3be17ad1b374dp-74, "6.532261434e-23"},
    {0x1.022c3c95494bcp-44, "5.73258772508248e-14"},
    {-0x1.0f97d7e2003bap-24, "-6.32352051e-08"},
    {-0x1.7715e112d4eeep-4, "-0.0915736"},
    {0x1.476b081e80000p+46, "90000000000000.0"},
    {0x1.cb09c335462cep+75, "6.774207195500001e+22"},
    {-0x1.8b158c4bb75d1p-55, "-4.2835111758999996e-17"},
    {-0x1.f998698359bc3p+17, "-258864.824321"},
    {-0x1.a200c7fb2c9dap+78, "-4.934909e+23"},
    {0x1.3e9e7b6ff181dp-57, "8.63618722443e-18"},
    {-0x1.3078bacd615e4p+59, "-6.85609093e+17"},
    {-0x1.142aa6ca596eep-88, "-3.48571264e-27"},
    {0x1.9670e5705cb46p-1, "0.79383008"},
    {0x1.2db64e3bc015cp+52, "5307775944753500.0"},
    {0x1.c821c5f1f24e0p-31, "8.296991412e-10"},
    {-0x1.1e4641d1659aap-24, "-6.665346254648556e-08"},
    {0x1.9945f2e8f5f85p+10, "1637.0929510500002"},
    {0x1.cb74327ffc5aep-18, "6.846396559e-06"},
    {0x1.3fd58d617bf6bp-84, "6.459000000000001e-26"},
    {0x1.a71fc0e147308p-71, "6.999999999999999e-22"},
    {0x1.84773d79f60ddp-51, "6.738807113118301e-16"},
    {-0x1.b48c6ecbb0d16p+59, "-9.830199787e+17"},
    {0x1.d923d66b53828p-3, "0.231025386"},
    {-0x1.19d4dd5a631c4p+65, "-4.06162e+19"},
    {0x1.e384ffc56b209p-82, "3.9058396401604997e-25"},
    {-0x1.9a045dd8dbd55p-74, "-8.47895400902e-23"},
    {-0x1.8c6260e7375cbp-58, "-5.372008869714887e-18"},
    {0x1.38ac724df60e3p-18, "4.6592e-06"},
};

// Runs each row through float_repr and then through a whole dump, so a writer that formatted
// numbers by a path of its own would be caught. The expected text goes into the failure message,
// as the bare double would be hard to find in the table.
TEST(JsonFloatRepr, MatchesPythonRepr) {
  for (const auto& c : FLOAT_CASES) {
    EXPECT_EQ(float_repr(c.value), c.repr) << "bits of " << c.repr;
    EXPECT_EQ(dumps_default(Json(c.value)), c.repr);
  }
  // float_repr gives Python's repr spellings, which are not those of JSON output: the writer has
  // NaN, Infinity and -Infinity for the same values, as the NonFiniteFloats test shows. The writer
  // therefore cannot pass these three on from float_repr unchanged.
  EXPECT_EQ(float_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

// By default the writer gives out Python's three extra constants; with allow_nan off it throws
// instead of writing them.
TEST(JsonDumps, NonFiniteFloats) {
  Json value = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dumps_compact(value), "[NaN,Infinity,-Infinity]");
  JsonDumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(dumps(value, strict), JsonError);
  // The NaN lies inside a dict within a dict, so the check has to happen wherever a number is
  // written and not just at the top of the value.
  EXPECT_THROW(dumps(Json{{"a", {{"b", std::nan("")}}}}, strict), JsonError);
  // Strict mode refuses the non-finite values alone; an ordinary float must still come out as
  // before.
  EXPECT_EQ(dumps(Json{{"a", 1.5}}, strict), R"({"a": 1.5})");
}

// The limits of 64 bits lie far beyond 2^53, above which a double cannot hold every integer. Were
// they written by way of a double, 9223372036854775807 would come out as 9223372036854775808. The
// unsigned maximum also needs a path of its own, since it does not fit a signed 64-bit integer.
TEST(JsonDumps, IntegersAreExact) {
  EXPECT_EQ(dumps_compact(Json::array({std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max(), 0, -1})),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
  // A bool must be written as a word and not as the number 1.
  EXPECT_EQ(dumps_default(Json(true)), "true");
  EXPECT_EQ(dumps_default(Json(nullptr)), "null");
}

// A text as raw bytes with its two written forms. STRING_CASES holds valid UTF-8 and
// INVALID_UTF8_CASES holds damaged bytes, and both go through the same two writer calls.
struct StringCase {
  const char* text;
  const char* ascii;  // json.dumps(s)
  const char* utf8;   // json.dumps(s, ensure_ascii=False)
};

const StringCase STRING_CASES[] = {
    {"\001\002\003\004\005\006\007\010\011\n\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037", "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"", "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\""},
    {"\177", "\"\\u007f\"", "\"\177\""},
    {"/ \" \\ ' ~", "\"/ \\\" \\\\ ' ~\"", "\"/ \\\" \\\\ ' ~\""},
    {"\303\251 \303\237 \342\200\250 \357\277\277 \360\220\200\200 \360\237\230\200 \364\217\277\277", "\"\\u00e9 \\u00df \\u2028 \\uffff \\ud800\\udc00 \\ud83d\\ude00 \\udbff\\udfff\"", "\"\303\251 \303\237 \342\200\250 \357\277\277 \360\220\200\200 \360\237\230\200 \364\217\277\277\""},
    {"plain ascii", "\"plain ascii\"", "\"plain ascii\""},
    {"", "\"\"", "\"\""},
    {"\303\251\303\251\303\251", "\"\\u00e9\\u00e9\\u00e9\"", "\"\303\251\303\251\303\251\""},
    {"tab\011here", "\"tab\\there\"", "\"tab\\there\""},
};

// Python has no invalid UTF-8 in a str; the expected texts are those of
// bytes.decode("utf-8", errors="replace"), which is what the writer assumes.
const StringCase INVALID_UTF8_CASES[] = {
    {"a\377b", "\"a\\ufffdb\"", "\"a\357\277\275b\""},
    {"\303", "\"\\ufffd\"", "\"\357\277\275\""},
    {"\303(", "\"\\ufffd(\"", "\"\357\277\275(\""},
    {"\342\202", "\"\\ufffd\"", "\"\357\277\275\""},
    {"\342\202(", "\"\\ufffd(\"", "\"\357\277\275(\""},
    {"\355\240\200", "\"\\ufffd\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\357\277\275\""},
    {"\360\237\230", "\"\\ufffd\"", "\"\357\277\275\""},
    {"\364\220\200\200", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\357\277\275\357\277\275\""},
    {"\300\257", "\"\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\""},
    {"\200\200", "\"\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\""},
    {"\340\200\257", "\"\\ufffd\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\357\277\275\""},
    {"ok\360\237\230\200\376", "\"ok\\ud83d\\ude00\\ufffd\"", "\"ok\360\237\230\200\357\277\275\""},
    {"\370\210\200\200\200", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\357\277\275\357\277\275\357\277\275\""},
};

// Each text is written with and without ASCII escaping. The second form leaves valid UTF-8 as it
// is, including U+2028 and U+FFFF, and still escapes control characters, quotes and backslashes.
TEST(JsonDumps, StringEscapes) {
  JsonDumpOptions utf8;
  utf8.ensure_ascii = false;
  for (const auto& c : STRING_CASES) {
    // The trace shows the escaped form, which is readable in a test log where the raw text would
    // put control characters.
    SCOPED_TRACE(c.ascii);
    EXPECT_EQ(dumps_default(Json(std::string(c.text))), c.ascii);
    EXPECT_EQ(dumps(Json(std::string(c.text)), utf8), c.utf8);
  }
  // A C string cannot carry NUL; check it on its own.
  EXPECT_EQ(dumps_default(Json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

// The number of replacement characters matters, not just their presence. A sequence that begins
// well and is cut off counts once, so E2 82 gives one U+FFFD. Where the second byte can never
// follow the first, each byte counts alone: ED A0 80 would be a surrogate and gives three, and F4
// 90 80 80 lies beyond U+10FFFF and gives four. A valid byte after the damage is kept, as the "("
// after C3 shows.
TEST(JsonDumps, InvalidUtf8BecomesReplacementCharacter) {
  JsonDumpOptions utf8;
  utf8.ensure_ascii = false;
  for (const auto& c : INVALID_UTF8_CASES) {
    SCOPED_TRACE(c.ascii);
    EXPECT_EQ(dumps_default(Json(std::string(c.text))), c.ascii);
    EXPECT_EQ(dumps(Json(std::string(c.text)), utf8), c.utf8);
  }
  // In keys too, and the canonical form still sorts.
  Json object = Json::object();
  // This key is added before "a", so the expected order shows that sorting took place even with a
  // byte in the object that is not UTF-8.
  object["b\xff"] = 1;
  object["a"] = 2;
  EXPECT_EQ(dumps_canonical(object), R"({"a":2,"b\ufffd":1})");
}

// The value keeps its keys in the order they were added, and sorting is a matter of the written
// form alone. The compact form is written first and the canonical one after it from the same
// object.
TEST(JsonDumps, KeepsInsertionOrderUnlessSorted) {
  Json object = Json::object();
  object["zeta"] = 1;
  object["alpha"] = 2;
  // The inner keys are out of order as well, so the canonical form has to sort at each level and
  // the compact form has to leave them alone.
  object["mid"] = Json::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(dumps_compact(object), R"({"zeta":1,"alpha":2,"mid":{"y":1,"x":2}})");
  EXPECT_EQ(dumps_canonical(object), R"({"alpha":2,"mid":{"x":2,"y":1},"zeta":1})");
}

// The depth is counted in containers, and the outermost array is the first level. The value is
// built by hand because the reader refuses such a text itself, so the writer's own limit could not
// be reached through loads.
TEST(JsonDumps, RefusesNestingBeyondTheLimit) {
  Json deep = Json::array();
  Json* innermost = &deep;
  // Starting at 1 counts the outer array, so the loop adds JSON_MAX_DEPTH - 1 arrays and ends
  // exactly at the limit.
  for (std::size_t i = 1; i < JSON_MAX_DEPTH; ++i) {
    innermost->push_back(Json::array());
    // The pointer moves down into the array just added. It stays valid because the parent is not
    // touched again: each array gets a single item, so its storage does not grow and move the
    // child.
    innermost = &innermost->back();
  }
  EXPECT_NO_THROW(dumps_compact(deep));
  // One more level makes JSON_MAX_DEPTH + 1, the smallest depth that has to be refused.
  innermost->push_back(Json::array());
  EXPECT_THROW(dumps_compact(deep), JsonError);
}

// NaN, Infinity and -Infinity are read as values only where a value may stand. The same words
// inside quotes, as a key or as a string, must stay text, which a reader that replaced the words
// in the text beforehand would get wrong.
TEST(JsonLoads, PythonExtensions) {
  const Json value = loads(" \t\n[NaN, Infinity, -Infinity, {\"NaN\": \"Infinity\", \"x\": NaN}, 1, 2.5]\r\n ");
  ASSERT_TRUE(value.is_array());
  ASSERT_EQ(value.size(), 6u);
  // NaN is unequal to itself, so it has to be tested with isnan and not with an equality check.
  EXPECT_TRUE(std::isnan(value[0].get<double>()));
  EXPECT_EQ(value[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(value[3]["NaN"], "Infinity");
  EXPECT_TRUE(std::isnan(value[3]["x"].get<double>()));
  EXPECT_EQ(value[4], 1);
  // The kind is checked apart from the value: an integer must stay one even when constants and
  // floats stand beside it in the same list.
  EXPECT_TRUE(value[4].is_number_integer());
  EXPECT_EQ(value[5], 2.5);

  // The constants are also allowed as the whole text, with no list or dict around them.
  EXPECT_TRUE(std::isnan(loads("NaN").get<double>()));
  EXPECT_EQ(loads("-Infinity").get<double>(), -std::numeric_limits<double>::infinity());
  // Numbers past the double range are infinite or zero by their size, as
  // float() makes them, however many digits show it.
  const std::string tiny = "0." + std::string(324, '0') + "1";
  // The digits alone show 1e330, and the exponent brings it down to 1e325, still above the largest
  // double of about 1.8e308. Size has to be judged from digits and exponent together.
  const std::string huge = "1" + std::string(330, '0') + ".0e-5";
  // The text named tiny is 1e-325, less than half of the smallest double, so it rounds to zero and
  // keeps its sign; with e+1 it is 1e-324 and still rounds to zero. The last row has 400 extra
  // zeros that its exponent takes away again, which leaves 2^53 + 1. That lies midway between two
  // doubles and goes to the even one, 9007199254740992, and the long digits must not make it
  // infinite on the way.
  const struct {
    std::string text;
    const char* python;  // json.dumps(json.loads(text), separators=(",", ":"))
  } numbers[] = {
      {"[1e400,-1e400,1e-400,123456789012345678901234567890]", "[Infinity,-Infinity,0.0,1.2345678901234568e+29]"},
      {tiny, "0.0"},
      {"-" + tiny, "-0.0"},
      {huge, "Infinity"},
      {"-" + huge, "-Infinity"},
      {"[" + tiny + "e+1," + huge + "]", "[0.0,Infinity]"},
      {"9007199254740993" + std::string(400, '0') + "e-400", "9007199254740992.0"},
  };
  for (const auto& number : numbers) {
    SCOPED_TRACE(number.text);
    // The written text is compared because it tells -0.0 from 0.0, which are equal as numbers.
    EXPECT_EQ(dumps_compact(loads(number.text)), number.python);
  }
}

// Fixes what the value model can hold and what happens to the rest. Integers from -2^63 to 2^64 -
// 1 stay exact; one step further, 2^64 turns into a float.
TEST(JsonLoads, ValueModel) {
  EXPECT_TRUE(loads("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(loads("-9223372036854775808").is_number_integer());
  // Beyond 64 bits: a float (Python would keep an int).
  EXPECT_TRUE(loads("18446744073709551616").is_number_float());
  // A number written with a point stays a float even when it is whole, so it is written back as
  // 1.0.
  EXPECT_TRUE(loads("1.0").is_number_float());
  // Without a point this is the integer zero, which has no sign, so the minus is dropped. Written
  // as -0.0 it would be a float and keep it.
  EXPECT_EQ(dumps_default(loads("-0")), "0");
  // Duplicate keys: the last value wins, at the place of the first.
  EXPECT_EQ(dumps_compact(loads(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // The two escapes of a pair join into one character of four UTF-8 bytes; they are not turned
  // into three bytes each.
  EXPECT_EQ(loads(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  // An unpaired surrogate escape cannot live in UTF-8 text.
  EXPECT_EQ(loads(R"("a\ud83db")"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(loads(R"(["\ude00", "\ud83d\u0041"])"), Json::array({"\xEF\xBF\xBD", "\xEF\xBF\xBD" "A"}));
  // The length is given because a std::string made from the bare literal would end at the NUL and
  // be empty.
  EXPECT_EQ(loads(R"("\u0000")"), std::string("\0", 1));
}

// Each text goes through both entry points, which must agree on what is bad: loads throws a
// JsonError and try_loads returns an empty optional.
TEST(JsonLoads, RefusesWhatPythonRefuses) {
  // The faults are of several kinds: nothing to read, text after the value, near misses of the
  // constants such as "-NaN" and "nan", number forms that JSON lacks, brackets left open or commas
  // left over, raw control bytes or broken UTF-8 in a string, a byte-order mark, and a comment.
  const char* const bad[] = {
      "", " ", "1 2", "[1,]", "{\"a\":1}x", "[1]\x01", "NaNx", "-NaN", "nan", "infinity",
      "--Infinity", "+1", "01", "1.", ".5", "[1", "{\"a\" 1}", "{'a': 1}", "\"a\x01\"", "\"\xff\"",
      "\xEF\xBB\xBF{}", "[Infinity1]", "tru", "[true false]", "{\"a\":1,}", "// c\n1",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(loads(text), JsonError);
    EXPECT_FALSE(try_loads(text).has_value());
  }
  // A good text has to give a value; without this check a try_loads that was empty for every text
  // would pass.
  EXPECT_EQ(try_loads("[1]").value(), Json::array({1}));
}

// Strings are scanned several bytes at a time: each kind of byte the scan
// must stop at reads the same wherever it falls among its neighbours.
TEST(JsonLoads, StringsReadTheSameWhereverTheirEscapesFall) {
  const struct {
    const char* written;  // between the quotes
    const char* read;     // nullptr: refused
  } pieces[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ud83d", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x7F", "\x7F"},
      {"\x01", nullptr},
      {"\x1F", nullptr},
      {"\t", nullptr},
      {"\xFF", nullptr},
      {"\xC3", nullptr},
      {"\xED\xA0\x80", nullptr},
      {"\xC0\xAF", nullptr},
      {"\\x", nullptr},
      {"\\u12", nullptr},
  };
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece.written);
    // Twenty starting offsets move the piece through each position of an eight-byte and of a
    // sixteen-byte step, and over the border into the next one.
    for (std::size_t before = 0; before < 20; ++before) {
      // With 0 the closing quote follows at once, while 7, 8 and 9 put it just before, at and just
      // after an eight-byte step. Together with the twenty offsets that is 100 texts for each
      // piece.
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = "\"" + std::string(before, 'a') + piece.written + std::string(after, 'z') + "\"";
        if (piece.read == nullptr) {
          EXPECT_THROW(loads(text), JsonError) << before << " " << after;
        } else {
          EXPECT_EQ(loads(text), std::string(before, 'a') + piece.read + std::string(after, 'z')) << before << " " << after;
        }
      }
    }
  }
}

TEST(JsonLoads, ShortErrorMessageWithPosition) {
  try {
    loads("{\n  \"a\": 1,\n  oops\n}");
    // Reached just when loads returns. FAIL leaves the test through a return and not an exception,
    // so the handler below does not see it.
    FAIL() << "no error";
  } catch (const JsonError& error) {
    EXPECT_EQ(std::string(error.what()), "invalid JSON: line 3 column 3");
  }
}

// The reader counts depth as the writer does and has the same limit, so a text of JSON_MAX_DEPTH
// brackets is read and one more is refused. What the reader accepts is therefore not too deep to
// be written again.
TEST(JsonLoads, NestingLimit) {
  const std::size_t limit = JSON_MAX_DEPTH;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_NO_THROW(loads(ok));
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_THROW(loads(deep), JsonError);
  // Far too deep must fail cleanly as well, not exhaust the stack.
  EXPECT_THROW(loads(std::string(1'000'000, '[')), JsonError);
}

// Rows where the reader once departed from json.loads (Python refuses them all).
TEST(JsonLoads, RefusesNulsAndTruncatedNumbers) {
  // The lengths are given so that the NUL and what follows it belong to the text: "[1]", a NUL and
  // "xyz" make 7 bytes. A reader that took the NUL for the end would see a good "[1]" and accept
  // it. The other rows join a number past the double range with bad grammar, so the path that
  // turns 1e400 into Infinity must still check the digits, the point and what comes next.
  const std::string bad[] = {
      std::string("[1]\0xyz", 7), std::string("\"a\"\0\"b\"", 7), std::string("\0", 1),
      "1e400x", "[1e400e5]", "[1.e400]", "01e400", "-.5e400", "[1e400,]",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(loads(text), JsonError);
  }
  // The well-formed counterparts must still be read, with a capital E and with a plus sign in the
  // exponent.
  EXPECT_EQ(dumps_compact(loads("[1E400, -1e+400]")), "[Infinity,-Infinity]");
}

// Large texts take the simdjson reader, and the largest are read in parts on
// several threads; every answer must be the general reader's, and what simdjson
// cannot read (NaN, lone surrogates, integers past 64 bits) must still read as
// Python reads it. Each item is read alone, beside text that sends it to the
// whole-text simdjson reader, and as the last item or member of a text read in
// parts.
TEST(JsonLoads, LargeTextsReadAsSmallOnes) {
  // The string of 70000 letters makes a text large while adding nothing that needs special
  // reading, so a failure points to the item beside it.
  const std::string filler = "\"" + std::string(70000, 'x') + "\"";
  // A single string of 4 MiB and 100 letters. Shapes that use it put the item behind it, far from
  // the start of the text.
  const std::string part = "\"" + std::string((4 << 20) + 100, 'y') + "\"";
  // A way to hide a small item in a large text. wrap builds the text around the item, and unwrap
  // takes the item's value out of the result again, so the two must name the same place. When the
  // number of members is not as expected, unwrap returns the string "wrong size", which then shows
  // up in the failed comparison instead of an access out of range.
  struct Shape {
    const char* name;
    std::function<std::string(const std::string&)> wrap;
    std::function<Json(Json)> unwrap;
  };
  // The lambdas that use filler and part hold them by reference, so both must stay declared before
  // this table and outlive it. The shapes differ in where the long member stands: beside the item,
  // in a list or dict one level down, before or after small members, or behind a key written with
  // an escape.
  const Shape shapes[] = {
      {"whole", [&](const std::string& item) { return "[" + item + ", " + filler + "]"; },
       [](Json value) { return value.size() == 2 ? value[0] : Json("wrong size"); }},
      {"list in parts", [&](const std::string& item) { return "[" + part + ",\n " + item + "]"; },
       [](Json value) { return value.size() == 2 ? value[1] : Json("wrong size"); }},
      {"dict in parts", [&](const std::string& item) { return "{\"f\": " + part + ", \"k\" : " + item + " }"; },
       [](Json value) { return value.size() == 2 ? value["k"] : Json("wrong size"); }},
      // Stretches that lie wholly inside one long member cut nothing.
      {"answer shape", [&](const std::string& item) { return "{\"meta\": {\"v\": 1}, \"records\": [" + part + ", " + part + ", " + item + "]}"; },
       [](Json value) { return value.size() == 2 && value["records"].size() == 3 ? value["records"][2] : Json("wrong size"); }},
      // A large list or dict that is one member of a dict is read in parts of its own.
      {"records after small members", [&](const std::string& item) { return "{\"meta\": {\"v\": 1}, \"page\": 2,\n \"records\" :\t[" + part + ", " + item + "]}"; },
       [](Json value) { return value.size() == 3 && value["records"].size() == 2 ? value["records"][1] : Json("wrong size"); }},
      // First members longer than the first window the records are looked for in.
      {"records after a long dict", [&](const std::string& item) { return "{\"meta\": {\"pad\": " + filler + "}, \"records\": [" + part + ", " + item + "]}"; },
       [](Json value) { return value.size() == 2 && value["records"].size() == 2 ? value["records"][1] : Json("wrong size"); }},
      {"records after a long list", [&](const std::string& item) { return "{\"meta\": [" + filler + ", 1], \"records\": [" + part + ", " + item + "]}"; },
       [](Json value) { return value.size() == 2 && value["records"].size() == 2 ? value["records"][1] : Json("wrong size"); }},
      {"records alone", [&](const std::string& item) { return "{\"rec\\u00e9rds\": [" + part + ", " + item + "]}"; },
       [](Json value) { return value.size() == 1 && value["rec\xC3\xA9rds"].size() == 2 ? value["rec\xC3\xA9rds"][1] : Json("wrong size"); }},
      {"records before a member", [&](const std::string& item) { return "{\"meta\": 1, \"records\": [" + part + ", " + item + "], \"next\": null}"; },
       [](Json value) { return value.size() == 3 && value["records"].size() == 2 ? value["records"][1] : Json("wrong size"); }},
      {"records before a list", [&](const std::string& item) { return "{\"meta\": 1, \"records\": [" + part + ", " + item + "], \"more\": [2]}"; },
       [](Json value) { return value.size() == 3 && value["records"].size() == 2 ? value["records"][1] : Json("wrong size"); }},
      {"a dict in a dict", [&](const std::string& item) { return "{\"meta\": 1, \"by_id\": {\"f\": " + part + ", \"k\": " + item + "}}"; },
       [](Json value) { return value.size() == 2 && value["by_id"].size() == 2 ? value["by_id"]["k"] : Json("wrong size"); }},
  };
  // Each item has something a faster reader might read otherwise: a repeated key, surrogates, the
  // constants, a signed zero, or integers at and past the 64-bit limits. The last one holds
  // quotes, commas and brackets inside strings, which must not be taken for places to cut. In the
  // item before it both keys read as U+FFFD and so become one key.
  const char* const readable[] = {
      R"({"a":1,"b":2,"a":3})", R"("\ud83d\ude00")", R"("a\ud83db")", "NaN", "-Infinity", "-0", "0",
      "18446744073709551616", "18446744073709551615", "-9223372036854775808", "1e400", "2.5",
      R"("\u0000")", R"({"x":[1,2.5,true,null,"s",{}],"y":{"z":[]}})", "\"caf\xc3\xa9\"",
      "100000000000000000000.0", "12345678901234567890.5", "1e-400", "-1e-400", R"({"\ud83d":1,"\ufffd":2})",
      R"(["a,\"b\\", "]", {"[": "{"}])",
  };
  // Some of these become faults through what stands around them. In "list in parts" the empty item
  // and "1," both leave a comma before the closing bracket, and "]" closes the list too early. The
  // two with a NUL need their length given, as the literal alone would end there.
  const std::string refused[] = {"\"a\x01\"", "\"a\tb\"", "\"\xff\"", "01", "[1 2]", "tru", "", "1,", "]",
                                 std::string("\"a\0b\"", 5), std::string("1\0", 2)};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const char* item : readable) {
      SCOPED_TRACE(item);
      // The expected value comes from the same loads on a text of a few bytes, so this test asks
      // for agreement between readers; the tests above check the answers themselves.
      const Json small = loads(std::string("[") + item + "]")[0];
      const Json large = shape.unwrap(loads(shape.wrap(item)));
      // Texts are compared and not values, since NaN is unequal to itself and -0.0 equals 0.0.
      EXPECT_EQ(dumps_compact(large), dumps_compact(small));
      // The type is compared too, because the written text cannot show it: a signed and an
      // unsigned zero are both written as 0.
      EXPECT_EQ(large.type(), small.type());
    }
    for (const std::string& item : refused) {
      SCOPED_TRACE(item);
      EXPECT_THROW(loads(shape.wrap(item)), JsonError);
    }
  }
  // Each text has one fault in its structure, and in most of them it stands after the long string.
  // Among them are text after the end, a doubled or trailing comma, a missing comma or colon, a
  // control byte in a key, a dict holding a bare string, and a closing bracket of the wrong kind.
  // A reader that works on parts has to check the joints between them as strictly as the parts.
  for (const std::string& text : {"[" + filler + "] x", "[" + part + "] x", "[" + part + ",, 1]", "[" + part + "]]",
                                  "[" + part + ", 1,]", "{\"a\": " + part + ",}", "[" + part + ", 1}",
                                  "{\"m\": 1, \"r\x01\": [" + part + ", 1]}", "{\"m\": 1, \"r\": [" + part + ", 1] [1]}",
                                  "{\"m\": 1, \"r\": [" + part + ", 1], }", "{\"m\": 1, \"r\": [" + part + ", 1]]}",
                                  "{\"m\": 1 \"r\": [" + part + ", 1]}", "{\"m\": 1, \"r\": [" + part + ", 1], \"r\" 2}",
                                  "{\"m\": 1, \"r\": {" + part + "}}", "{\"m\": 1, \"r\": [" + part + ", 1}}"}) {
    // Only the first and last twelve characters go into the trace, as the texts run to megabytes;
    // the two ends together show which row failed.
    SCOPED_TRACE(text.substr(0, 12) + "..." + text.substr(text.size() - 12));
    EXPECT_THROW(loads(text), JsonError);
  }
  // Depth counts from the top of the whole text, in a member read in parts as well.
  const auto nested_deep = [&](std::size_t levels) {
    // The outer dict and the list under "r" are two levels already, so the brackets added here
    // begin at level three.
    return "{\"m\": 1, \"r\": [" + part + ", " + std::string(levels, '[') + std::string(levels, ']') + "]}";
  };
  // Two levels outside and JSON_MAX_DEPTH - 2 inside come to exactly the limit. One more is
  // refused on the next line, which would not happen if the count began anew inside the member.
  EXPECT_NO_THROW(loads(nested_deep(JSON_MAX_DEPTH - 2)));
  EXPECT_THROW(loads(nested_deep(JSON_MAX_DEPTH - 1)), JsonError);
  EXPECT_THROW(loads(std::string(JSON_MAX_DEPTH + 1, '[') + filler + std::string(JSON_MAX_DEPTH + 1, ']')),
               JsonError);
  // The brackets before the long string reach the limit by themselves, and the short list after it
  // is the one level too many.
  EXPECT_THROW(loads(std::string(JSON_MAX_DEPTH, '[') + part + ", [1]" + std::string(JSON_MAX_DEPTH, ']')),
               JsonError);
}

// A key met again in a later part of a text read in parts replaces the value at
// the key's first place, as one reading of the whole text does.
TEST(JsonLoads, PartsJoinAsOneReading) {
  // Two of these strings in one text put more than 8 MiB between its first and its last member.
  const std::string part = "\"" + std::string((4 << 20) + 100, 'y') + "\"";
  // The key "a" opens the dict and comes again after both long strings. Joining the parts has to
  // find the earlier entry: the result has three members and not four, "a" is still the first of
  // them, and its value is the later one.
  const Json value = loads("{\"a\": 1, \"f\": " + part + ", \"g\": " + part + ", \"a\": [2]}");
  ASSERT_EQ(value.size(), 3u);
  EXPECT_EQ(value.items().begin().key(), "a");
  EXPECT_EQ(value["a"], Json::array({2}));
  // The numbers equal their own positions, so a part joined in the wrong order, lost or doubled
  // would show in the size or in the last item.
  const Json list = loads("[0, " + part + ", 2, " + part + ", 4]");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4], 4);
}

// A text read in parts is cut at places that a scan of strings and brackets
// finds, and the scan of each stretch of the text begins wherever the stretch
// does: in a string, after backslashes, between brackets. Items full of such
// characters, shifted by a few bytes at a time so that the stretches begin at
// other places, must read back as the value that was written.
TEST(JsonLoads, PartsCutAnywhereReadAsWritten) {
  Json list = Json::array();
  // The length of the list sets the end, and i gives each item its own number, so an item that was
  // lost or moved cannot pass for its neighbour.
  for (int i = 0; list.size() < 110000; ++i) {
    // Runs of nought to four backslashes. The writer doubles each one and adds another to escape
    // the quote that follows, so the text holds runs of 1, 3, 5, 7 and 9 before a quote. A scan
    // that begins inside such a run has to work out whether the quote ends the string.
    const std::string tail(static_cast<std::size_t>(i % 5), '\\');
    list.push_back(Json{{"s", "a" + tail + "\"],{[" + tail + "\","},
                        {"n", Json::array({Json::array({i, Json{{"t", "}\"" + tail}}}), "x\"y,[" + std::to_string(i)})},
                        {"e", Json::object()}});
  }
  const std::string items = dumps_default(list);
  // Guards the test itself: 110000 items must come to more than 8 MiB, about 77 bytes each.
  // Shortening the items would otherwise leave a text that may no longer be read in parts, and the
  // test would pass without testing it.
  ASSERT_GT(items.size(), std::size_t{8} << 20);
  // White space in front shifts the whole text by 0, 1, 4 or 5 bytes, so fixed stretches of it
  // begin at other characters of the items.
  for (const std::string& pad : {"", " ", "\n   ", "\t\t\t\t\t"}) {
    SCOPED_TRACE(pad.size());
    EXPECT_EQ(loads(pad + items), list);
  }
  // Here the padding goes between each key and its colon, so the shift grows by three bytes with
  // every member instead of being the same throughout.
  for (const std::string& pad : {"", "\n  "}) {
    SCOPED_TRACE(pad.size());
    // Collects the expected dict in step with the text. The builder gets the raw key, and the text
    // gets the same key as the writer escapes it.
    JsonObjectBuilder members;
    std::string text = "{";
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The key is the letter k, a backslash, a quote and the number, so keys as well as values
      // have characters that could mislead the scan.
      const std::string key = "k\\\"" + std::to_string(i);
      members.set(key, list[i]);
      text += (i ? ", " : "") + dumps_default(Json(key)) + pad + ": " + dumps_default(list[i]);
    }
    // take hands over the finished dict, so it comes after the last set. The closing brace is
    // added here because the loop leaves the text open.
    EXPECT_EQ(loads(text + "}"), members.take());
  }
}

// An object with very many keys, some repeated: the last value wins at the
// first key's place, whichever reader reads it.
TEST(JsonLoads, ManyKeysInOneObject) {
  // The three counts give texts of roughly 43 KB, 3.6 MB and 7.4 MB, which spreads them over the
  // sizes at which the readers change.
  for (const int keys : {3000, 200000, 400000}) {
    SCOPED_TRACE(keys);
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Each member in the loop ends with a comma, so this one also closes the dict properly. It
    // repeats a key from the very beginning, as far from its first place as the text allows.
    text += "\"k7\": \"last\"}";
    const Json value = loads(text);
    // One fewer than the number of members written, as the repeated "k7" must not add an entry.
    ASSERT_EQ(value.size(), static_cast<std::size_t>(keys));
    EXPECT_EQ(value.items().begin().key(), "k0");
    EXPECT_EQ(value["k7"], "last");
    // Looks up the last new key, so an index over the keys that went wrong as it grew would be
    // noticed.
    EXPECT_EQ(value["k" + std::to_string(keys - 1)], keys - 1);
  }
}

// Python holds keys as text: keys with undecodable bytes are their U+FFFD form,
// and two that read the same are one key (the first place, the last value).
TEST(JsonDumps, KeysWithUndecodableBytesAreOneTextKey) {
  // In the value the bytes FF and FE are two different keys; when written both become U+FFFD. The
  // output has to hold that key once, at the place of the first and with the 3 of the second, or
  // it would contain a repeated key.
  Json object = Json::object();
  object["\xF0\x9F\x98\x80"] = 2;
  object["\xff"] = 1;
  object["\xfe"] = 3;
  EXPECT_EQ(dumps_default(object), R"({"\ud83d\ude00": 2, "\ufffd": 3})");
  // Sorting has to use the replaced form of the key. U+FFFD comes before U+1F600, but the raw byte
  // FF is greater than F0, the first byte of the emoji, and would put the two the other way round.
  EXPECT_EQ(dumps(object, {.sort_keys = true}), R"({"\ufffd": 3, "\ud83d\ude00": 2})");
}

// The lookups do not throw and do not convert: a missing key and a value of another type both give
// the fallback, which is empty, zero or false when none is passed.
TEST(JsonAccessors, TypedLookups) {
  const Json doc = loads(R"({"s": "text", "i": 7, "u": 18446744073709551615, "f": 2.5,
                            "b": true, "n": null, "neg": -3})");
  EXPECT_EQ(get_string(doc, "s"), "text");
  EXPECT_EQ(get_string(doc, "i", "fb"), "fb");
  EXPECT_EQ(get_string(doc, "missing"), "");
  EXPECT_EQ(get_int(doc, "i"), 7);
  EXPECT_EQ(get_int(doc, "neg"), -3);
  // A float is not cut down to an integer. The two lines after it show that a bool is no integer
  // here, and that 2^64 - 1, which does not fit a signed 64-bit result, gives the fallback instead
  // of wrapping round to -1 through a cast; since the fallback is also -1, it is the choice of
  // value that matters when editing these rows.
  EXPECT_EQ(get_int(doc, "f", -1), -1);
  EXPECT_EQ(get_int(doc, "b", -1), -1);
  EXPECT_EQ(get_int(doc, "u", -1), -1);
  // get_number takes integers and floats alike, unlike get_int, which refuses a float.
  EXPECT_EQ(get_number(doc, "i"), 7.0);
  EXPECT_EQ(get_number(doc, "f"), 2.5);
  EXPECT_EQ(get_number(doc, "s", 9.0), 9.0);
  EXPECT_TRUE(get_bool(doc, "b"));
  EXPECT_TRUE(get_bool(doc, "i", true));
  EXPECT_FALSE(get_bool(doc, "n"));
  // find tells a member that is null from one that is absent: the first gives a pointer to a null
  // value and the second a null pointer. The typed lookups give the fallback for both.
  ASSERT_NE(find(doc, "n"), nullptr);
  EXPECT_TRUE(find(doc, "n")->is_null());
  EXPECT_EQ(find(doc, "zz"), nullptr);
  const Json array = Json::array({1});
  // A key that looks like an index does not reach into an array; anything looked up by name in a
  // list counts as missing.
  EXPECT_EQ(find(array, "0"), nullptr);
  EXPECT_EQ(get_int(array, "0", 5), 5);
}

// str() and bool() of json.loads(input), as CPython 3.11 gives them.
TEST(JsonPython, StrTruthAndTypeName) {
  struct Case {
    const char* input;
    const char* str;
    bool truthy;
    const char* type;
  };
  // A string at the top is given bare, while one inside a list or dict is quoted as repr does it:
  // in single quotes, or in double quotes when it holds a single quote and no double one. Hence
  // 'k': "it's", but 'q"é' stays in single quotes. Control characters in there are escaped and é
  // is not. Zero is false in each of its forms, -0.0 included, while NaN is true because it is not
  // equal to zero.
  const Case cases[] = {
      {R"("a b")", "a b", true, "str"},
      {R"("")", "", false, "str"},
      {R"("it's")", "it's", true, "str"},
      {"null", "None", false, "NoneType"},
      {"true", "True", true, "bool"},
      {"false", "False", false, "bool"},
      {"0", "0", false, "int"},
      {"-42", "-42", true, "int"},
      {"18446744073709551615", "18446744073709551615", true, "int"},
      {"1.5", "1.5", true, "float"},
      {"2.0", "2.0", true, "float"},
      {"1e16", "1e+16", true, "float"},
      {"1e-05", "1e-05", true, "float"},
      {"-0.0", "-0.0", false, "float"},
      {"NaN", "nan", true, "float"},
      {"[]", "[]", false, "list"},
      {"{}", "{}", false, "dict"},
      {R"(["a", 1, null, {"k": "it's"}])", R"(['a', 1, None, {'k': "it's"}])", true, "list"},
      {R"({"x": [true, 2.5], "y\n": "q\"\u00e9"})", "{'x': [True, 2.5], 'y\\n': 'q\"\xc3\xa9'}", true, "dict"},
      {R"([["nested"], "\t"])", R"([['nested'], '\t'])", true, "list"},
  };
  for (const Case& c : cases) {
    const Json value = loads(c.input);
    EXPECT_EQ(py_str(value), c.str) << c.input;
    EXPECT_EQ(py_truthy(value), c.truthy) << c.input;
    EXPECT_EQ(py_type_name(value), c.type) << c.input;
  }
}

}  // namespace
}  // namespace trelbo::core
