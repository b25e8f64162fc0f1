/*
 * Holds yaml_dump, yaml_load and yaml_load_all to the behaviour of PyYAML's safe functions, mostly
 * through tables of literal input and expected output. The dump table serves twice: once for the
 * exact text and once for a round trip through the loader under other options. Loaded values are
 * compared with same(), because plain equality fails on NaN; a null expectation in a table means
 * that YamlError must be thrown. Further tests cover alias limits, damaged text and very large
 * mappings. The last group has no expected values: it compares yaml_load, which may read a large
 * text in parts, with yaml_load_all reading the same text in one pass.
 */
#include "core/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace trelbo::core {
namespace {

// Expected values were produced once by PyYAML 6.0.3 (yaml.safe_dump /
// yaml.safe_load) and are kept here as literals.

// Json::parse with the spellings Python's json uses for the special floats.
Json expected_json(const char* text) {
  // A view makes the comparisons below look at the characters; == between two char pointers would
  // compare addresses.
  std::string_view t = text;
  // JSON has no spelling for the three special floats, so they are picked out before the parser
  // sees the text. They are recognised just as the whole text; a NaN inside an array or object
  // cannot be written in a table.
  if (t == "NaN") return std::nan("");
  if (t == "Infinity") return INFINITY;
  if (t == "-Infinity") return -INFINITY;
  // Everything else has to be valid JSON, so a string expectation needs its own quotes: "\"tRue\""
  // is the string tRue, while "true" is the boolean.
  return Json::parse(t);
}

// Equality in key order, NaN equal to NaN.
bool same(const Json& a, const Json& b) {
  // NaN is unequal to itself, so it is settled here. Testing a alone is enough: when a is an
  // ordinary float and b is NaN, control reaches the final ==, which says false.
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>())) {
    return std::isnan(b.get<double>());
  }
  // Arrays are walked by hand so that a NaN nested inside them still meets the check above;
  // comparing whole arrays with == would fail on it.
  if (a.is_array() && b.is_array()) {
    // Must come before the loop, which indexes b by a's length.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // Objects are walked in step, entry by entry, so {"a": 1, "b": 2} and {"b": 2, "a": 1} differ at
  // the first key. That is how the load tests notice a key in the wrong place.
  if (a.is_object() && b.is_object()) {
    // Equal sizes are what lets the loop below test just x for the end; y then runs out at the
    // same moment.
    if (a.size() != b.size()) return false;
    auto x = a.items().begin();
    auto y = b.items().begin();
    for (; x != a.items().end(); ++x, ++y) {
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    }
    return true;
  }
  // Reached by scalars and by values of different kinds, such as an array against an object, which
  // are unequal.
  return a == b;
}

// One dump to check: a value, the options to write it with and the exact text wanted. The same
// input appears several times with different options, so that one option's effect can be read off
// by comparing neighbouring entries.
struct DumpVector {
  const char* input;  // JSON
  // Empty braces mean the defaults, which the table itself pins down: keys sorted, block style, no
  // start marker and non-ASCII text escaped, so é comes out as "\xE9". An indent of 1 gives the
  // same text as the default, while indent 4 widens the dash to "-   " but leaves a sequence under
  // a key at that key's own column.
  YamlDumpOptions options;
  // The whole output, final newline included. A bare plain scalar at the root is followed by
  // "...", so "a" gives "a\n...\n", but a quoted one is not: "yes" gives "'yes'\n". An empty key,
  // a key with a line break and a very long key take the "? key" form with ": value" on the next
  // line.
  const char* expected;
};

// clang-format off
const DumpVector kDumpVectors[] = {
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {},
     "a:\n"
     "- - 1\n"
     "  - 2\n"
     "- []\n"
     "- {}\n"
     "b:\n"
     "  x: 1\n"
     "  y:\n"
     "  - 1\n"
     "  - 2\n"
     "  - w:\n"
     "    - 3\n"
     "    z: null\n"
     "c: {}\n"
     "d:\n"
     "- k: v\n"
     "  l:\n"
     "  - m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.sort_keys = false},
     "b:\n"
     "  x: 1\n"
     "  y:\n"
     "  - 1\n"
     "  - 2\n"
     "  - z: null\n"
     "    w:\n"
     "    - 3\n"
     "a:\n"
     "- - 1\n"
     "  - 2\n"
     "- []\n"
     "- {}\n"
     "c: {}\n"
     "d:\n"
     "- k: v\n"
     "  l:\n"
     "  - m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.indent = 4},
     "a:\n"
     "-   - 1\n"
     "    - 2\n"
     "- []\n"
     "- {}\n"
     "b:\n"
     "    x: 1\n"
     "    y:\n"
     "    - 1\n"
     "    - 2\n"
     "    -   w:\n"
     "        - 3\n"
     "        z: null\n"
     "c: {}\n"
     "d:\n"
     "-   k: v\n"
     "    l:\n"
     "    -   m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.indent = 3},
     "a:\n"
     "-  - 1\n"
     "   - 2\n"
     "- []\n"
     "- {}\n"
     "b:\n"
     "   x: 1\n"
     "   y:\n"
     "   - 1\n"
     "   - 2\n"
     "   -  w:\n"
     "      - 3\n"
     "      z: null\n"
     "c: {}\n"
     "d:\n"
     "-  k: v\n"
     "   l:\n"
     "   -  m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.indent = 1},
     "a:\n"
     "- - 1\n"
     "  - 2\n"
     "- []\n"
     "- {}\n"
     "b:\n"
     "  x: 1\n"
     "  y:\n"
     "  - 1\n"
     "  - 2\n"
     "  - w:\n"
     "    - 3\n"
     "    z: null\n"
     "c: {}\n"
     "d:\n"
     "- k: v\n"
     "  l:\n"
     "  - m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.explicit_start = true},
     "---\n"
     "a:\n"
     "- - 1\n"
     "  - 2\n"
     "- []\n"
     "- {}\n"
     "b:\n"
     "  x: 1\n"
     "  y:\n"
     "  - 1\n"
     "  - 2\n"
     "  - w:\n"
     "    - 3\n"
     "    z: null\n"
     "c: {}\n"
     "d:\n"
     "- k: v\n"
     "  l:\n"
     "  - m: 1\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.default_flow_style = true},
     "{a: [[1, 2], [], {}], b: {x: 1, y: [1, 2, {w: [3], z: null}]}, c: {}, d: [{k: v, l: [\n"
     "        {m: 1}]}]}\n"},
    {R"({"b": {"x": 1, "y": [1, 2, {"z": null, "w": [3]}]}, "a": [[1, 2], [], {}], "c": {}, "d": [{"k": "v", "l": [{"m": 1}]}]})",
     {.width = 20, .default_flow_style = true},
     "{a: [[1, 2], [], {}],\n"
     "  b: {x: 1, y: [1, 2,\n"
     "      {w: [3], z: null}]},\n"
     "  c: {}, d: [{k: v, l: [\n"
     "        {m: 1}]}]}\n"},
    {R"({"1": 1, "yes": 2, "": 3, "a b": 4, "-x": 5, "- x": 6, "key: v": 7, "#c": 8, "null": 9, "~": 10, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": 11, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": 12, "multi\nline": 13, "é": 14, "<<": 15, "=": 16, "? x": 17, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx": {"a": 1}, "m\nk": [1, 2], "e\u0007": 1})",
     {},
     "? ''\n"
     ": 3\n"
     "'#c': 8\n"
     "'- x': 6\n"
     "-x: 5\n"
     "'1': 1\n"
     "'<<': 15\n"
     "'=': 16\n"
     "'? x': 17\n"
     "a b: 4\n"
     "\"e\\a\": 1\n"
     "'key: v': 7\n"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk: 11\n"
     "? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
     ": 12\n"
     "? 'm\n"
     "\n"
     "  k'\n"
     ": - 1\n"
     "  - 2\n"
     "? 'multi\n"
     "\n"
     "  line'\n"
     ": 13\n"
     "'null': 9\n"
     "? xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     ": a: 1\n"
     "'yes': 2\n"
     "'~': 10\n"
     "\"\\xE9\": 14\n"},
    {R"({"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": [1, 2], "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": {"a": {"b": 1}}, "\n": "x"})",
     {.sort_keys = false},
     "? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
     ": - 1\n"
     "  - 2\n"
     "? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
     ": a:\n"
     "    b: 1\n"
     "? '\n"
     "\n"
     "  '\n"
     ": x\n"},
    {R"({"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": "v", "multi\nline": "w"})",
     {.default_flow_style = true},
     "{? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
     "  : v, ? 'multi\n"
     "\n"
     "    line' : w}\n"},
    {R"(["yes", "No", "ON", "off", "true", "False", "null", "Null", "~", "", "1", "-1", "+1", "0x1F", "0o17", "017", "0b101", "1_000", "190:20:30", "1.0", "1e3", "1.0e+3", "1.5e3", ".5", "-.5", ".inf", "-.Inf", ".NaN", "2024-01-01", "2024-1-1", "2024-01-01T10:00:00Z", "2024-01-01 10:00:00.5 +01:00", "12:30", "1:2", " lead", "trail ", "a: b", "a:b", "a #b", "a#b", "-", "-a", "- a", "?", "?a", "? a", ":", ":a", ": a", "[x", "]x", "{x", "}x", "!x", "&x", "*x", "'x", "\"x", "%x", "@x", "`x", "|x", ">x", ",x", "#x", "---", "--- a", "...", "... a", "x,y", "x[y]", "x{y}", "a?b", "---a", "<<", "=", "y", "n", "Y", "NO", "0", "00", "08", "1__", "+.inf", "-0", "0.", "1.2.3", "1,000", "a:", "a :", "http://x.y/z", "a\tb", "key: value", "- item", "x - y", "x #", "x#", "@", "a'b", "a\"b", "'", "\"", "a\\b", "\\", "0x", "0b", "1e+3", "._1", "1_0.5_5", "2024-13-45", "2024-01-01 ", "é", "aé", "%", "!", "&", "*", "|", ">", "`", "tab\t"])",
     {.default_flow_style = true},
     "['yes', 'No', 'ON', 'off', 'true', 'False', 'null', 'Null', '~', '', '1', '-1', '+1',\n"
     "  '0x1F', 0o17, '017', '0b101', '1_000', '190:20:30', '1.0', 1e3, '1.0e+3', 1.5e3,\n"
     "  '.5', -.5, '.inf', '-.Inf', '.NaN', '2024-01-01', 2024-1-1, '2024-01-01T10:00:00Z',\n"
     "  '2024-01-01 10:00:00.5 +01:00', '12:30', '1:2', ' lead', 'trail ', 'a: b', 'a:b',\n"
     "  'a #b', a#b, '-', -a, '- a', '?', '?a', '? a', ':', ':a', ': a', '[x', ']x', '{x',\n"
     "  '}x', '!x', '&x', '*x', '''x', '\"x', '%x', '@x', '`x', '|x', '>x', ',x', '#x', '---',\n"
     "  '--- a', '...', '... a', 'x,y', 'x[y]', 'x{y}', 'a?b', '---a', '<<', '=', y, n,\n"
     "  Y, 'NO', '0', '00', 08, '1__', '+.inf', '-0', '0.', 1.2.3, '1,000', 'a:', 'a :',\n"
     "  'http://x.y/z', \"a\\tb\", 'key: value', '- item', x - y, 'x #', x#, '@', a'b, a\"b,\n"
     "  '''', '\"', a\\b, \\, 0x, 0b, 1e+3, ._1, '1_0.5_5', '2024-13-45', '2024-01-01 ', \"\\xE9\",\n"
     "  \"a\\xE9\", '%', '!', '&', '*', '|', '>', '`', \"tab\\t\"]\n"},
    {R"({"s": "caf\u00e9", "e": "emoji \ud83d\ude00", "cjk": "\u65e5\u672c\u8a9e", "mix": "a\u00a0b", "bom": "\ufeffx", "nel": "a\u0085b", "ls": "a\u2028b", "ps": "\u2029", "private": "\ue000", "fffe": "\ufffe", "dash": "impact \u2014 summary", "\u00e9key": 1, "emoji\ud83d\ude00": "e\t\ud83d\ude00"})",
     {.allow_unicode = false},
     "bom: \"\\uFEFFx\"\n"
     "cjk: \"\\u65E5\\u672C\\u8A9E\"\n"
     "dash: \"impact \\u2014 summary\"\n"
     "e: \"emoji \\U0001F600\"\n"
     "\"emoji\\U0001F600\": \"e\\t\\U0001F600\"\n"
     "fffe: \"\\uFFFE\"\n"
     "ls: \"a\\Lb\"\n"
     "mix: \"a\\_b\"\n"
     "nel: \"a\\Nb\"\n"
     "private: \"\\uE000\"\n"
     "ps: \"\\P\"\n"
     "s: \"caf\\xE9\"\n"
     "\"\\xE9key\": 1\n"},
    {R"(["tab\there", "nul\u0000", "bell\u0007", "esc\u001b", "del\u007f", "\u0080c1", "a\u0085b", "a\u2028b", "\u2029", "\ufeffbom", "\ue000", "\ufffe", "\ud7ff", "emoji \ud83d\ude00", "cr\rlf", "\u000b\f", "nbsp\u00a0x", "\udbff\udfff", "\udbff\udffe"])",
     {.allow_unicode = false},
     "- \"tab\\there\"\n"
     "- \"nul\\0\"\n"
     "- \"bell\\a\"\n"
     "- \"esc\\e\"\n"
     "- \"del\\x7F\"\n"
     "- \"\\x80c1\"\n"
     "- \"a\\Nb\"\n"
     "- \"a\\Lb\"\n"
     "- \"\\P\"\n"
     "- \"\\uFEFFbom\"\n"
     "- \"\\uE000\"\n"
     "- \"\\uFFFE\"\n"
     "- \"\\uD7FF\"\n"
     "- \"emoji \\U0001F600\"\n"
     "- \"cr\\rlf\"\n"
     "- \"\\v\\f\"\n"
     "- \"nbsp\\_x\"\n"
     "- \"\\U0010FFFF\"\n"
     "- \"\\U0010FFFE\"\n"},
    {R"(["line1\nline2", "a\n\nb", "trailing\n", "\nleading", "a \nb", "a\n b", "a\n\n\n", "\n", "\n\n", "x\nx\nx\n", "one two three four five six seven eight nine ten eleven twelve thirteen\nfourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo", "it's\nnew", "tab\tand\nnewline"])",
     {.allow_unicode = false},
     "- 'line1\n"
     "\n"
     "  line2'\n"
     "- 'a\n"
     "\n"
     "\n"
     "  b'\n"
     "- 'trailing\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "  leading'\n"
     "- \"a \\n"
     "b\"\n"
     "- \"a\\n"
     " b\"\n"
     "- 'a\n"
     "\n"
     "\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "\n"
     "  '\n"
     "- 'x\n"
     "\n"
     "  x\n"
     "\n"
     "  x\n"
     "\n"
     "  '\n"
     "- 'one two three four five six seven eight nine ten eleven twelve thirteen\n"
     "\n"
     "  fourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo'\n"
     "- 'it''s\n"
     "\n"
     "  new'\n"
     "- \"tab\\tand\\n"
     "newline\"\n"},
    {R"("café")",
     {.allow_unicode = false},
     "\"caf\\xE9\"\n"},
    {R"({"s": "caf\u00e9", "e": "emoji \ud83d\ude00", "cjk": "\u65e5\u672c\u8a9e", "mix": "a\u00a0b", "bom": "\ufeffx", "nel": "a\u0085b", "ls": "a\u2028b", "ps": "\u2029", "private": "\ue000", "fffe": "\ufffe", "dash": "impact \u2014 summary", "\u00e9key": 1, "emoji\ud83d\ude00": "e\t\ud83d\ude00"})",
     {.allow_unicode = true},
     "bom: \"\\uFEFFx\"\n"
     "cjk: 日本語\n"
     "dash: impact \342\200\224 summary\n"
     "e: emoji \360\237\230\200\n"
     "emoji\360\237\230\200: \"e\\t\\U0001F600\"\n"
     "fffe: \"\\uFFFE\"\n"
     "ls: 'a\342\200\250  b'\n"
     "mix: a\302\240b\n"
     "nel: 'a\302\205  b'\n"
     "private: \356\200\200\n"
     "ps: '\342\200\251  '\n"
     "s: café\n"
     "ékey: 1\n"},
    {R"(["tab\there", "nul\u0000", "bell\u0007", "esc\u001b", "del\u007f", "\u0080c1", "a\u0085b", "a\u2028b", "\u2029", "\ufeffbom", "\ue000", "\ufffe", "\ud7ff", "emoji \ud83d\ude00", "cr\rlf", "\u000b\f", "nbsp\u00a0x", "\udbff\udfff", "\udbff\udffe"])",
     {.allow_unicode = true},
     "- \"tab\\there\"\n"
     "- \"nul\\0\"\n"
     "- \"bell\\a\"\n"
     "- \"esc\\e\"\n"
     "- \"del\\x7F\"\n"
     "- \"\\x80c1\"\n"
     "- 'a\302\205  b'\n"
     "- 'a\342\200\250  b'\n"
     "- '\342\200\251  '\n"
     "- \"\\uFEFFbom\"\n"
     "- \356\200\200\n"
     "- \"\\uFFFE\"\n"
     "- \355\237\277\n"
     "- emoji \360\237\230\200\n"
     "- \"cr\\rlf\"\n"
     "- \"\\v\\f\"\n"
     "- nbsp\302\240x\n"
     "- \"\\U0010FFFF\"\n"
     "- \364\217\277\276\n"},
    {R"(["line1\nline2", "a\n\nb", "trailing\n", "\nleading", "a \nb", "a\n b", "a\n\n\n", "\n", "\n\n", "x\nx\nx\n", "one two three four five six seven eight nine ten eleven twelve thirteen\nfourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo", "it's\nnew", "tab\tand\nnewline"])",
     {.allow_unicode = true},
     "- 'line1\n"
     "\n"
     "  line2'\n"
     "- 'a\n"
     "\n"
     "\n"
     "  b'\n"
     "- 'trailing\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "  leading'\n"
     "- \"a \\n"
     "b\"\n"
     "- \"a\\n"
     " b\"\n"
     "- 'a\n"
     "\n"
     "\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "  '\n"
     "- '\n"
     "\n"
     "\n"
     "  '\n"
     "- 'x\n"
     "\n"
     "  x\n"
     "\n"
     "  x\n"
     "\n"
     "  '\n"
     "- 'one two three four five six seven eight nine ten eleven twelve thirteen\n"
     "\n"
     "  fourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo'\n"
     "- 'it''s\n"
     "\n"
     "  new'\n"
     "- \"tab\\tand\\n"
     "newline\"\n"},
    {R"("café")",
     {.allow_unicode = true},
     "café\n"
     "...\n"},
    {R"({"long": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "list": ["The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"], "nested": {"deeper": {"text": "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"}}, "nospace": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "quoted": "'The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "double": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\t", "colon": "a: The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "multi": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\nword0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39", "spaces": "a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    ", "esc": "éééééééééééééééééééééééééééééé é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é "})",
     {.width = 80},
     "colon: 'a: The quick brown fox jumps over the lazy dog and keeps running far beyond\n"
     "  the edge of the known world, never stopping.'\n"
     "double: \"The quick brown fox jumps over the lazy dog and keeps running far beyond\\\n"
     "  \\ the edge of the known world, never stopping.\\t\"\n"
     "esc: \"\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \"\n"
     "list:\n"
     "- The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "- word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12\n"
     "  word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24\n"
     "  word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36\n"
     "  word37 word38 word39\n"
     "long: The quick brown fox jumps over the lazy dog and keeps running far beyond the\n"
     "  edge of the known world, never stopping.\n"
     "multi: 'The quick brown fox jumps over the lazy dog and keeps running far beyond the\n"
     "  edge of the known world, never stopping.\n"
     "\n"
     "  word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12\n"
     "  word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24\n"
     "  word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36\n"
     "  word37 word38 word39'\n"
     "nested:\n"
     "  deeper:\n"
     "    text: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11\n"
     "      word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22\n"
     "      word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33\n"
     "      word34 word35 word36 word37 word38 word39\n"
     "nospace: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "quoted: '''The quick brown fox jumps over the lazy dog and keeps running far beyond\n"
     "  the edge of the known world, never stopping.'\n"
     "spaces: 'a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    '\n"},
    {R"({"long": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "list": ["The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"], "nested": {"deeper": {"text": "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"}}, "nospace": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "quoted": "'The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "double": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\t", "colon": "a: The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "multi": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\nword0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39", "spaces": "a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    ", "esc": "éééééééééééééééééééééééééééééé é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é "})",
     {.width = 40},
     "colon: 'a: The quick brown fox jumps over\n"
     "  the lazy dog and keeps running far beyond\n"
     "  the edge of the known world, never stopping.'\n"
     "double: \"The quick brown fox jumps over the\\\n"
     "  \\ lazy dog and keeps running far beyond\\\n"
     "  \\ the edge of the known world, never stopping.\\t\"\n"
     "esc: \"\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \"\n"
     "list:\n"
     "- The quick brown fox jumps over the lazy\n"
     "  dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "- word0 word1 word2 word3 word4 word5 word6\n"
     "  word7 word8 word9 word10 word11 word12 word13\n"
     "  word14 word15 word16 word17 word18 word19\n"
     "  word20 word21 word22 word23 word24 word25\n"
     "  word26 word27 word28 word29 word30 word31\n"
     "  word32 word33 word34 word35 word36 word37\n"
     "  word38 word39\n"
     "long: The quick brown fox jumps over the lazy\n"
     "  dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "multi: 'The quick brown fox jumps over the\n"
     "  lazy dog and keeps running far beyond the\n"
     "  edge of the known world, never stopping.\n"
     "\n"
     "  word0 word1 word2 word3 word4 word5 word6\n"
     "  word7 word8 word9 word10 word11 word12 word13\n"
     "  word14 word15 word16 word17 word18 word19\n"
     "  word20 word21 word22 word23 word24 word25\n"
     "  word26 word27 word28 word29 word30 word31\n"
     "  word32 word33 word34 word35 word36 word37\n"
     "  word38 word39'\n"
     "nested:\n"
     "  deeper:\n"
     "    text: word0 word1 word2 word3 word4 word5\n"
     "      word6 word7 word8 word9 word10 word11\n"
     "      word12 word13 word14 word15 word16 word17\n"
     "      word18 word19 word20 word21 word22 word23\n"
     "      word24 word25 word26 word27 word28 word29\n"
     "      word30 word31 word32 word33 word34 word35\n"
     "      word36 word37 word38 word39\n"
     "nospace: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "quoted: '''The quick brown fox jumps over\n"
     "  the lazy dog and keeps running far beyond\n"
     "  the edge of the known world, never stopping.'\n"
     "spaces: 'a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    '\n"},
    {R"({"long": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "list": ["The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"], "nested": {"deeper": {"text": "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"}}, "nospace": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "quoted": "'The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "double": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\t", "colon": "a: The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", "multi": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.\nword0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39", "spaces": "a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    ", "esc": "éééééééééééééééééééééééééééééé é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é é "})",
     {.width = 17},
     "colon: 'a: The quick\n"
     "  brown fox jumps over\n"
     "  the lazy dog and\n"
     "  keeps running far\n"
     "  beyond the edge of\n"
     "  the known world,\n"
     "  never stopping.'\n"
     "double: \"The quick\\\n"
     "  \\ brown fox jumps\\\n"
     "  \\ over the lazy dog\\\n"
     "  \\ and keeps running\\\n"
     "  \\ far beyond the\\\n"
     "  \\ edge of the known\\\n"
     "  \\ world, never stopping.\\t\"\n"
     "esc: \"\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9\\xE9\\xE9\\xE9\\xE9\\\n"
     "  \\xE9 \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \\xE9 \\xE9\\\n"
     "  \\ \\xE9 \"\n"
     "list:\n"
     "- The quick brown fox\n"
     "  jumps over the lazy\n"
     "  dog and keeps running\n"
     "  far beyond the edge\n"
     "  of the known world,\n"
     "  never stopping.\n"
     "- word0 word1 word2\n"
     "  word3 word4 word5\n"
     "  word6 word7 word8\n"
     "  word9 word10 word11\n"
     "  word12 word13 word14\n"
     "  word15 word16 word17\n"
     "  word18 word19 word20\n"
     "  word21 word22 word23\n"
     "  word24 word25 word26\n"
     "  word27 word28 word29\n"
     "  word30 word31 word32\n"
     "  word33 word34 word35\n"
     "  word36 word37 word38\n"
     "  word39\n"
     "long: The quick brown\n"
     "  fox jumps over the\n"
     "  lazy dog and keeps\n"
     "  running far beyond\n"
     "  the edge of the known\n"
     "  world, never stopping.\n"
     "multi: 'The quick brown\n"
     "  fox jumps over the\n"
     "  lazy dog and keeps\n"
     "  running far beyond\n"
     "  the edge of the known\n"
     "  world, never stopping.\n"
     "\n"
     "  word0 word1 word2\n"
     "  word3 word4 word5\n"
     "  word6 word7 word8\n"
     "  word9 word10 word11\n"
     "  word12 word13 word14\n"
     "  word15 word16 word17\n"
     "  word18 word19 word20\n"
     "  word21 word22 word23\n"
     "  word24 word25 word26\n"
     "  word27 word28 word29\n"
     "  word30 word31 word32\n"
     "  word33 word34 word35\n"
     "  word36 word37 word38\n"
     "  word39'\n"
     "nested:\n"
     "  deeper:\n"
     "    text: word0 word1\n"
     "      word2 word3 word4\n"
     "      word5 word6 word7\n"
     "      word8 word9 word10\n"
     "      word11 word12\n"
     "      word13 word14\n"
     "      word15 word16\n"
     "      word17 word18\n"
     "      word19 word20\n"
     "      word21 word22\n"
     "      word23 word24\n"
     "      word25 word26\n"
     "      word27 word28\n"
     "      word29 word30\n"
     "      word31 word32\n"
     "      word33 word34\n"
     "      word35 word36\n"
     "      word37 word38\n"
     "      word39\n"
     "nospace: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "quoted: '''The quick\n"
     "  brown fox jumps over\n"
     "  the lazy dog and\n"
     "  keeps running far\n"
     "  beyond the edge of\n"
     "  the known world,\n"
     "  never stopping.'\n"
     "spaces: 'a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    a  b   c    '\n"},
    {R"("The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.")",
     {},
     "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "...\n"},
    {R"("word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39")",
     {.width = 30},
     "word0 word1 word2 word3 word4 word5\n"
     "  word6 word7 word8 word9 word10\n"
     "  word11 word12 word13 word14 word15\n"
     "  word16 word17 word18 word19 word20\n"
     "  word21 word22 word23 word24 word25\n"
     "  word26 word27 word28 word29 word30\n"
     "  word31 word32 word33 word34 word35\n"
     "  word36 word37 word38 word39\n"
     "...\n"},
    {R"("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx y")",
     {},
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "  y\n"
     "...\n"},
    {R"("'The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.")",
     {},
     "'''The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.'\n"},
    {R"({"k": "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping."})",
     {.indent = 4},
     "k: The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "    of the known world, never stopping.\n"},
    {R"(["word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"])",
     {.indent = 4, .width = 30},
     "- word0 word1 word2 word3 word4\n"
     "    word5 word6 word7 word8 word9\n"
     "    word10 word11 word12 word13\n"
     "    word14 word15 word16 word17\n"
     "    word18 word19 word20 word21\n"
     "    word22 word23 word24 word25\n"
     "    word26 word27 word28 word29\n"
     "    word30 word31 word32 word33\n"
     "    word34 word35 word36 word37\n"
     "    word38 word39\n"},
    {R"({})",
     {},
     "{}\n"},
    {R"([])",
     {},
     "[]\n"},
    {R"({"a": {}, "b": []})",
     {},
     "a: {}\n"
     "b: []\n"},
    {R"([[], {}])",
     {},
     "- []\n"
     "- {}\n"},
    {R"([[]])",
     {},
     "- []\n"},
    {R"({"a": [[]]})",
     {},
     "a:\n"
     "- []\n"},
    {R"([{}])",
     {},
     "- {}\n"},
    {R"({})",
     {.explicit_start = true},
     "--- {}\n"},
    {R"([])",
     {.default_flow_style = true},
     "[]\n"},
    {R"("a")",
     {},
     "a\n"
     "...\n"},
    {R"("a")",
     {.explicit_start = true},
     "--- a\n"
     "...\n"},
    {R"("yes")",
     {},
     "'yes'\n"},
    {R"("yes")",
     {.explicit_start = true},
     "--- 'yes'\n"},
    {R"(1)",
     {},
     "1\n"
     "...\n"},
    {R"(1)",
     {.explicit_start = true},
     "--- 1\n"
     "...\n"},
    {R"(null)",
     {},
     "null\n"
     "...\n"},
    {R"(null)",
     {.explicit_start = true},
     "--- null\n"
     "...\n"},
    {R"(1.5)",
     {},
     "1.5\n"
     "...\n"},
    {R"(1.5)",
     {.explicit_start = true},
     "--- 1.5\n"
     "...\n"},
    {R"(true)",
     {},
     "true\n"
     "...\n"},
    {R"(true)",
     {.explicit_start = true},
     "--- true\n"
     "...\n"},
    {R"("")",
     {},
     "''\n"},
    {R"("")",
     {.explicit_start = true},
     "--- ''\n"},
    {R"("multi\nline")",
     {},
     "'multi\n"
     "\n"
     "  line'\n"},
    {R"("multi\nline")",
     {.explicit_start = true},
     "--- 'multi\n"
     "\n"
     "  line'\n"},
    {R"("The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.")",
     {},
     "The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "...\n"},
    {R"("The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.")",
     {.explicit_start = true},
     "--- The quick brown fox jumps over the lazy dog and keeps running far beyond the edge\n"
     "  of the known world, never stopping.\n"
     "...\n"},
    {R"("é")",
     {},
     "\"\\xE9\"\n"},
    {R"("é")",
     {.explicit_start = true},
     "--- \"\\xE9\"\n"},
    {R"("  ")",
     {},
     "'  '\n"},
    {R"("  ")",
     {.explicit_start = true},
     "--- '  '\n"},
    {R"("-")",
     {},
     "'-'\n"},
    {R"("-")",
     {.explicit_start = true},
     "--- '-'\n"},
    {R"("a\u0000")",
     {},
     "\"a\\0\"\n"},
    {R"("a\u0000")",
     {.explicit_start = true},
     "--- \"a\\0\"\n"},
    {R"(1e+16)",
     {},
     "1.0e+16\n"
     "...\n"},
    {R"(1e+16)",
     {.explicit_start = true},
     "--- 1.0e+16\n"
     "...\n"},
    {R"({"a": 1})",
     {.explicit_start = true},
     "---\n"
     "a: 1\n"},
    {R"([1, 2])",
     {.explicit_start = true},
     "---\n"
     "- 1\n"
     "- 2\n"},
    {R"([1, [2, 3]])",
     {.explicit_start = true},
     "---\n"
     "- 1\n"
     "- - 2\n"
     "  - 3\n"},
    {R"({"items": [{"name": "x", "tags": ["a", "b"]}, {"name": "y", "sub": {"k": [1]}}, [1, [2, [3]]], [{"a": 1}], {"deep": [{"x": [{"y": []}]}]}]})",
     {},
     "items:\n"
     "- name: x\n"
     "  tags:\n"
     "  - a\n"
     "  - b\n"
     "- name: y\n"
     "  sub:\n"
     "    k:\n"
     "    - 1\n"
     "- - 1\n"
     "  - - 2\n"
     "    - - 3\n"
     "- - a: 1\n"
     "- deep:\n"
     "  - x:\n"
     "    - y: []\n"},
    {R"({"items": [{"name": "x", "tags": ["a", "b"]}, {"name": "y", "sub": {"k": [1]}}, [1, [2, [3]]], [{"a": 1}], {"deep": [{"x": [{"y": []}]}]}]})",
     {.indent = 4},
     "items:\n"
     "-   name: x\n"
     "    tags:\n"
     "    - a\n"
     "    - b\n"
     "-   name: y\n"
     "    sub:\n"
     "        k:\n"
     "        - 1\n"
     "-   - 1\n"
     "    -   - 2\n"
     "        -   - 3\n"
     "-   -   a: 1\n"
     "-   deep:\n"
     "    -   x:\n"
     "        -   y: []\n"},
    {R"({"items": [{"name": "x", "tags": ["a", "b"]}, {"name": "y", "sub": {"k": [1]}}, [1, [2, [3]]], [{"a": 1}], {"deep": [{"x": [{"y": []}]}]}]})",
     {.sort_keys = false, .indent = 3},
     "items:\n"
     "-  name: x\n"
     "   tags:\n"
     "   - a\n"
     "   - b\n"
     "-  name: y\n"
     "   sub:\n"
     "      k:\n"
     "      - 1\n"
     "-  - 1\n"
     "   -  - 2\n"
     "      -  - 3\n"
     "-  -  a: 1\n"
     "-  deep:\n"
     "   -  x:\n"
     "      -  y: []\n"},
    {R"({"items": [{"name": "x", "tags": ["a", "b"]}, {"name": "y", "sub": {"k": [1]}}, [1, [2, [3]]], [{"a": 1}], {"deep": [{"x": [{"y": []}]}]}]})",
     {.default_flow_style = true},
     "{items: [{name: x, tags: [a, b]}, {name: y, sub: {k: [1]}}, [1, [2, [3]]], [{a: 1}],\n"
     "    {deep: [{x: [{y: []}]}]}]}\n"},
    {R"({"staged_diff_hash": "0123456789", "timestamp": "2024-01-01T00:00:00Z", "agent_model": "claude-opus-4-6", "agent": "claude-code", "provenance": {"type": "spec", "ref": "change-1"}, "rules": {"checked": true, "applicable": []}, "changes": {"architecture": {"elements": [{"name": "api", "change": "added", "description": "New API", "fact_changes": {"add": ["a"], "update": [], "remove": []}}]}}, "summary": "Add thing \u2014 with dash"})",
     {.sort_keys = false},
     "staged_diff_hash: 0123456789\n"
     "timestamp: '2024-01-01T00:00:00Z'\n"
     "agent_model: claude-opus-4-6\n"
     "agent: claude-code\n"
     "provenance:\n"
     "  type: spec\n"
     "  ref: change-1\n"
     "rules:\n"
     "  checked: true\n"
     "  applicable: []\n"
     "changes:\n"
     "  architecture:\n"
     "    elements:\n"
     "    - name: api\n"
     "      change: added\n"
     "      description: New API\n"
     "      fact_changes:\n"
     "        add:\n"
     "        - a\n"
     "        update: []\n"
     "        remove: []\n"
     "summary: \"Add thing \\u2014 with dash\"\n"},
    {R"({"created_at": "2024-01-01T00:00:00Z", "session_id": null, "slug": "my-change"})",
     {},
     "created_at: '2024-01-01T00:00:00Z'\n"
     "session_id: null\n"
     "slug: my-change\n"},
    {R"({"it's": "it's", "q": "say \"hi\"", "both": "both ' and \"", "sq": "'", "dq": "\"", "bs": "a\\b", "x": "'quoted'", "y": "\"dq\""})",
     {},
     "both: both ' and \"\n"
     "bs: a\\b\n"
     "dq: '\"'\n"
     "it's: it's\n"
     "q: say \"hi\"\n"
     "sq: ''''\n"
     "x: '''quoted'''\n"
     "y: '\"dq\"'\n"},
    {R"({"a": ["The quick brown fox jumps over the lazy dog and keeps running far beyond the edge of the known world, never stopping.", {"b": "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39"}]})",
     {.width = 50},
     "a:\n"
     "- The quick brown fox jumps over the lazy dog and keeps\n"
     "  running far beyond the edge of the known world, never\n"
     "  stopping.\n"
     "- b: word0 word1 word2 word3 word4 word5 word6 word7\n"
     "    word8 word9 word10 word11 word12 word13 word14 word15\n"
     "    word16 word17 word18 word19 word20 word21 word22\n"
     "    word23 word24 word25 word26 word27 word28 word29\n"
     "    word30 word31 word32 word33 word34 word35 word36\n"
     "    word37 word38 word39\n"},
    {R"({"a": "x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x ", "b": " x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x", "c": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx y", "d": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx y", "e": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  bbbbb"})",
     {},
     "a: 'x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x\n"
     "  x x x x x x x x x x x x x x x x x x x x x '\n"
     "b: ' x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x\n"
     "  x x x x x x x x x x x x x x x x x x x x x'\n"
     "c: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "  y\n"
     "d: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
     "  y\n"
     "e: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  bbbbb\n"},
    {R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b c d e f g h", "aéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaéaé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé xé", "\"ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab "])",
     {},
     "- aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b c d e f\n"
     "  g h\n"
     "- \"a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9\\\n"
     "  a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9\\\n"
     "  a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9a\\xE9\\\n"
     "  a\\xE9a\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9\\\n"
     "  \\ x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9 x\\xE9\"\n"
     "- '\"ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab\n"
     "  ab ab ab ab ab ab ab ab ab ab ab ab ab ab '\n"},
    {R"({"x": {"y": {"z": {"w": [1, {"v": [2]}]}}}})",
     {.indent = 5},
     "x:\n"
     "     y:\n"
     "          z:\n"
     "               w:\n"
     "               - 1\n"
     "               -    v:\n"
     "                    - 2\n"},
    {R"([1, "two", 3.0, null, true, {"a": [1, 2]}])",
     {.width = 10, .default_flow_style = true},
     "[1, two, 3.0,\n"
     "  null, true,\n"
     "  {a: [1, 2]}]\n"},
    {R"({"a": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"})",
     {.default_flow_style = true},
     "{a: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy'}\n"},
    {R"({"a b": {"c d": "e f"}, "list": ["- a", "? b", ": c"]})",
     {.default_flow_style = true},
     "{a b: {c d: e f}, list: ['- a', '? b', ': c']}\n"},
    {R"({"deep": [[[[["x"]]]]]})",
     {},
     "deep:\n"
     "- - - - - x\n"},
    {R"([[1, 2], [3, [4, 5]], {"a": [6]}])",
     {},
     "- - 1\n"
     "  - 2\n"
     "- - 3\n"
     "  - - 4\n"
     "    - 5\n"
     "- a:\n"
     "  - 6\n"},
    {R"({"": ""})",
     {},
     "? ''\n"
     ": ''\n"},
    {R"({"": {}})",
     {},
     "? ''\n"
     ": {}\n"},
    {R"({"a": ""})",
     {},
     "a: ''\n"},
    {R"([""])",
     {},
     "- ''\n"},
};
// clang-format on

TEST(YamlDump, WritesWhatPyYamlSafeDumpWrites) {
  // The entries with sort_keys = false depend on Json keeping the order of the parsed text: their
  // input starts with b, and so must the output. In the entries without that setting the keys come
  // out sorted, whatever order the input had.
  for (const DumpVector& v : kDumpVectors) {
    // Names the input in a failure message; without it a mismatch would show two YAML texts and
    // not which entry they came from.
    SCOPED_TRACE(v.input);
    // Compared byte for byte, which also fixes where long text is folded. A line is broken at the
    // first space past the width, not before it: with width 17, "- word0 word1" is 13 characters
    // and goes on, and the break comes after "- word0 word1 word2" at 19. Text without a space is
    // left in one piece however long it is.
    EXPECT_EQ(yaml_dump(Json::parse(v.input), v.options), v.expected);
  }
}

// Special floats are built in code because the dump table is parsed as JSON, which cannot spell
// them. The expected text keeps what a YAML 1.1 reader needs to see a float: 1e16 is written
// 1.0e+16, with a dot and a signed exponent, because a plain 1e3 loads as a string in the scalar
// table below.
TEST(YamlDump, WritesSpecialFloatsAsPyYaml) {
  // The braces make an array of seven values, so one dump covers them and the expected text has
  // one line for each.
  Json values = {std::nan(""), INFINITY, -INFINITY, 1e16, 1e-05, -0.0, 2.5};
  EXPECT_EQ(yaml_dump(values), "- .nan\n- .inf\n- -.inf\n- 1.0e+16\n- 1.0e-05\n- -0.0\n- 2.5\n");
  // The flow writer has to give the same spelling, here without quotes around .nan.
  EXPECT_EQ(yaml_dump(Json{{"x", std::nan("")}}, {.default_flow_style = true}), "{x: .nan}\n");
}

// Text that is not UTF-8 must end in YamlError both as a value and as a key, since neither has a
// YAML spelling that would give the bytes back.
TEST(YamlDump, RefusesTextThatIsNotUtf8) {
  // The bytes 0xff and 0xfe do not occur in UTF-8, so this fails at the first byte.
  EXPECT_THROW(yaml_dump(Json{{"k", std::string("\xff\xfe")}}), YamlError);
  // Here the fault is at the end: 0xc3 opens a two-byte character and the text stops before the
  // second byte. A check that looks ahead must not read past the end to find that out.
  EXPECT_THROW(yaml_dump(Json{{std::string("bad\xc3"), 1}}), YamlError);
}

// Loading what was dumped must give the value back, for each input of the dump table under each
// option set below. The options stored in the table are not used here, so its entries with the
// same input repeat the same work.
TEST(YamlRoundTrip, LoadOfDumpGivesTheValueBack) {
  // Keys are left unsorted in each set because same() compares key order: a sorted dump would load
  // in sorted order and differ from the input. allow_unicode keeps its default, so characters such
  // as U+FFFE are written as escapes; written raw, the loader refuses them.
  const YamlDumpOptions option_sets[] = {
      {.sort_keys = false},
      {.sort_keys = false, .indent = 4},
      {.sort_keys = false, .width = 40},
      {.sort_keys = false, .default_flow_style = true},
      {.sort_keys = false, .explicit_start = true},
  };
  // The inputs include root scalars, empty containers, odd keys and text with line breaks, so
  // folding, quoting and the "? key" form are all read back.
  for (const DumpVector& v : kDumpVectors) {
    Json value = Json::parse(v.input);
    for (const YamlDumpOptions& options : option_sets) {
      // Dumped anew for each option set; width 40 folds long text that the default width leaves on
      // one line, and the loader has to join it again without gaining or losing a space.
      std::string text = yaml_dump(value, options);
      // Shows the generated YAML on failure, which is what the loader actually had to read.
      SCOPED_TRACE(text);
      // The loaded value goes first in same(), but the order does not matter: the comparison gives
      // the same answer either way round.
      EXPECT_TRUE(same(yaml_load(text), value));
    }
  }
  // Extremes of the double range as well as the special values: 5e-324 is the smallest positive
  // double and 1e300 is near the largest. 0.1 has no exact binary form, so enough digits must be
  // written to find the same double again.
  Json floats = {std::nan(""), INFINITY, -INFINITY, 1e300, 5e-324, -0.0, 0.1};
  // The default options are enough here, since an array has no keys to sort.
  EXPECT_TRUE(same(yaml_load(yaml_dump(floats)), floats));
}

// One unquoted word and what it becomes in the two places it can stand. Json keys are strings, so
// a key is first resolved to its type and then spelled out: yes becomes the boolean true as a
// value and the text "true" as a key.
struct ScalarVector {
  // The YAML text as it stands in the document, without quotes. Whether it is a number, a date, a
  // boolean or just text is decided by its form alone: 017 is octal and gives 15, while 08 is no
  // octal number and stays the text "08".
  const char* plain;
  // Needs the JSON spelling, with inner quotes for a string. Dates arrive as strings in a normal
  // form: an offset of +05:99 counts as 5 hours and 99 minutes and is written +06:39, and digits
  // past the microsecond are cut off, so .1234567 becomes .123456.
  const char* as_value;  // JSON of the loaded value; nullptr: YamlError
  // Plain text, not JSON, so it carries no inner quotes. The two columns can differ in whether
  // they fail at all: "=" is refused as a value but is an ordinary key, while "<<" fails in both,
  // as a key because "k" is nothing that can be merged.
  const char* as_key;    // the Json key it becomes; nullptr: YamlError
};

// Numbers whose size shows only past hundreds of digits, and integers past 64
// bits whose nearest float needs every bit (2^85 + 2^32 + 1 and 2^85 + 2^32, in
// each base PyYAML reads).
const std::string kTinyMantissa = "0." + std::string(324, '0') + "1";
// The magnitude is 10 to the power -325, less than half the smallest double, so it rounds to zero.
// These strings have to stay above the table: it stores their c_str() pointers, and objects of one
// source file are built in the order they are defined.
const std::string kNegativeTinyMantissa = "-" + kTinyMantissa;
// A one with 330 zeros, scaled by ten to the power -5, is 10 to the power 325. That is past the
// largest double, about 1.8e308, so the result is infinity even though the exponent looks small
// and negative.
const std::string kHugeMantissa = "1" + std::string(330, '0') + ".0e-5";
// The same number with an underscore after the first digit. Underscores are dropped before
// conversion, as in 1_0.5_5, which gives 10.55, so this has to overflow to infinity too.
const std::string kHugeMantissaUnderscored = "1_" + std::string(330, '0') + ".0e-5";

// clang-format off
const ScalarVector kScalarVectors[] = {
    {"yes", "true", "true"},
    {"No", "false", "false"},
    {"ON", "true", "true"},
    {"off", "false", "false"},
    {"true", "true", "true"},
    {"False", "false", "false"},
    {"TRUE", "true", "true"},
    {"tRue", "\"tRue\"", "tRue"},
    {"null", "null", "null"},
    {"Null", "null", "null"},
    {"NULL", "null", "null"},
    {"nULL", "\"nULL\"", "nULL"},
    {"~", "null", "null"},
    {"1", "1", "1"},
    {"-1", "-1", "-1"},
    {"+1", "1", "1"},
    {"0x1F", "31", "31"},
    {"-0x1f", "-31", "-31"},
    {"0xg", "\"0xg\"", "0xg"},
    {"0o17", "\"0o17\"", "0o17"},
    {"017", "15", "15"},
    {"-017", "-15", "-15"},
    {"08", "\"08\"", "08"},
    {"0b101", "5", "5"},
    {"-0b11", "-3", "-3"},
    {"0b2", "\"0b2\"", "0b2"},
    {"1_000", "1000", "1000"},
    {"1__0", "10", "10"},
    {"_1", "\"_1\"", "_1"},
    {"190:20:30", "685230", "685230"},
    // Past fourteen parts the place values are no longer floats exactly.
    {"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22.5", "2.268687799636894e+37", "2.268687799636894e+37"},
    {"59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59:59.5", "4.7383813383216164e+42",
     "4.7383813383216164e+42"},
    {"-1:30", "-90", "-90"},
    {"1:60", "\"1:60\"", "1:60"},
    {"1:5:7", "3907", "3907"},
    {"0:30", "\"0:30\"", "0:30"},
    {"1.0", "1.0", "1.0"},
    {"1e3", "\"1e3\"", "1e3"},
    {"1.0e3", "\"1.0e3\"", "1.0e3"},
    {"1.0e+3", "1000.0", "1000.0"},
    {"1.0E-3", "0.001", "0.001"},
    {"1.5e3", "\"1.5e3\"", "1.5e3"},
    {".5", "0.5", "0.5"},
    {"-.5", "\"-.5\"", "-.5"},
    {"+.5", "\"+.5\"", "+.5"},
    {"5.", "5.0", "5.0"},
    {".inf", "Infinity", "Infinity"},
    {"-.Inf", "-Infinity", "-Infinity"},
    {"+.INF", "Infinity", "Infinity"},
    {".NaN", "NaN", "NaN"},
    {"-.nan", "\"-.nan\"", "-.nan"},
    {".nAn", "\".nAn\"", ".nAn"},
    {"inf", "\"inf\"", "inf"},
    {"nan", "\"nan\"", "nan"},
    {"1_0.5_5", "10.55", "10.55"},
    {"1:30.5", "90.5", "90.5"},
    {"-1:30.5", "-90.5", "-90.5"},
    {"2024-01-01", "\"2024-01-01\"", "2024-01-01"},
    {"2024-1-1", "\"2024-1-1\"", "2024-1-1"},
    {"2024-01-01T10:00:00Z", "\"2024-01-01 10:00:00+00:00\"", "2024-01-01 10:00:00+00:00"},
    {"2024-01-01t10:00:00z", "\"2024-01-01t10:00:00z\"", "2024-01-01t10:00:00z"},
    {"2024-01-01 10:00:00.5 +01:00", "\"2024-01-01 10:00:00.500000+01:00\"", "2024-01-01 10:00:00.500000+01:00"},
    {"2024-1-1 1:00:00.1234567 -05:30", "\"2024-01-01 01:00:00.123456-05:30\"", "2024-01-01 01:00:00.123456-05:30"},
    {"2024-01-01T10:00:00", "\"2024-01-01 10:00:00\"", "2024-01-01 10:00:00"},
    {"2024-01-01T10:00:00.000", "\"2024-01-01 10:00:00\"", "2024-01-01 10:00:00"},
    {"2024-01-01T10:00:00.", "\"2024-01-01 10:00:00\"", "2024-01-01 10:00:00"},
    {"2024-01-01T10:00:00 Z", "\"2024-01-01 10:00:00+00:00\"", "2024-01-01 10:00:00+00:00"},
    {"2024-01-01T10:00:00+5", "\"2024-01-01 10:00:00+05:00\"", "2024-01-01 10:00:00+05:00"},
    {"2024-01-01T10:00:00-00:00", "\"2024-01-01 10:00:00+00:00\"", "2024-01-01 10:00:00+00:00"},
    {"2024-01-01T10:00:00+05:99", "\"2024-01-01 10:00:00+06:39\"", "2024-01-01 10:00:00+06:39"},
    {"0001-01-01", "\"0001-01-01\"", "0001-01-01"},
    {"9999-12-31T23:59:59.999999Z", "\"9999-12-31 23:59:59.999999+00:00\"", "9999-12-31 23:59:59.999999+00:00"},
    {"2024-02-29", "\"2024-02-29\"", "2024-02-29"},
    {"2023-02-29", nullptr, nullptr},
    {"2024-13-01", nullptr, nullptr},
    {"0000-01-01", nullptr, nullptr},
    {"2024-01-01T24:00:00", nullptr, nullptr},
    {"2024-01-01T10:61:00", nullptr, nullptr},
    {"2024-01-01T10:00:00+24:00", nullptr, nullptr},
    {"2024-01-01T10:00:00+23:59", "\"2024-01-01 10:00:00+23:59\"", "2024-01-01 10:00:00+23:59"},
    {"12:30", "750", "750"},
    {"1:2", "62", "62"},
    {"<<", nullptr, nullptr},
    {"=", nullptr, "="},
    {"y", "\"y\"", "y"},
    {"n", "\"n\"", "n"},
    {"Y", "\"Y\"", "Y"},
    {"0", "0", "0"},
    {"00", "0", "0"},
    {"-0", "0", "0"},
    {"+0", "0", "0"},
    {"0.", "0.0", "0.0"},
    {"1.2.3", "\"1.2.3\"", "1.2.3"},
    {"1,000", "\"1,000\"", "1,000"},
    {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
    {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
    {"0x_", nullptr, nullptr},
    {"0b_", nullptr, nullptr},
    {"1e400", "\"1e400\"", "1e400"},
    {"1.0e+400", "Infinity", "Infinity"},
    {"1.0e-400", "0.0", "0.0"},
    {kTinyMantissa.c_str(), "0.0", "0.0"},
    {kNegativeTinyMantissa.c_str(), "-0.0", "-0.0"},
    {kHugeMantissa.c_str(), "Infinity", "Infinity"},
    {kHugeMantissaUnderscored.c_str(), "Infinity", "Infinity"},
    {"0x2000000000000100000001", "3.868562622766814e+25", "3.868562622766814e+25"},
    {"-0x2000000000000100000001", "-3.868562622766814e+25", "-3.868562622766814e+25"},
    {"0x2000000000000100000000", "3.8685626227668134e+25", "3.8685626227668134e+25"},
    {"0x2000000000000300000000", "3.868562622766815e+25", "3.868562622766815e+25"},
    {"020000000000000000040000000001", "3.868562622766814e+25", "3.868562622766814e+25"},
    {"0b10000000000000000000000000000000000000000000000000000100000000000000000000000000000001", "3.868562622766814e+25", "3.868562622766814e+25"},
    {"4:56:11:55:52:50:26:50:18:10:54:7:59:8:49", "3.868562622766814e+25", "3.868562622766814e+25"},
    {"-4:56:11:55:52:50:26:50:18:10:54:7:59:8:49", "-3.868562622766814e+25", "-3.868562622766814e+25"},
};
// clang-format on

TEST(YamlLoad, ResolvesPlainScalarsAsPyYamlSafeLoad) {
  // The large integers at the end of the table test rounding. Near 2^85 doubles are 2^33 apart, so
  // 2^85 + 2^32 lies exactly halfway and goes to the even neighbour, 2^85, printed
  // 3.8685626227668134e+25. One more unit tips it up to the next double, 3.868562622766814e+25. A
  // conversion that drops the low digits early, or rounds after each digit, would miss that last
  // unit, whichever base the number is written in.
  for (const ScalarVector& v : kScalarVectors) {
    // The word alone identifies the entry, for the value document and the key document alike.
    SCOPED_TRACE(v.plain);
    // Puts the word after a key, where a plain scalar ends at the line break.
    std::string value_doc = std::string("v: ") + v.plain + "\n";
    // Some words have the form of a date but name no real one, such as 2023-02-29 or an hour of
    // 24. They are errors and do not fall back to text.
    if (v.as_value == nullptr) {
      EXPECT_THROW(yaml_load(value_doc), YamlError);
    } else {
      // same() is needed for .NaN. Colon-separated numbers are read in base 60: 190:20:30 is 190 *
      // 3600 + 20 * 60 + 30 = 685230, and 1:60 stays text because 60 is no base-60 digit.
      EXPECT_TRUE(same(yaml_load(value_doc), Json{{"v", expected_json(v.as_value)}}))
          << yaml_load(value_doc).dump();
    }
    // The same word in key position. Words that contain a colon, such as 12:30, still work, since
    // a colon ends a key here only when a space or the line's end follows.
    std::string key_doc = std::string(v.plain) + ": k\n";
    // Checked apart from as_value because a word may be refused in one place and accepted in the
    // other.
    if (v.as_key == nullptr) {
      EXPECT_THROW(yaml_load(key_doc), YamlError);
    } else {
      // Plain equality will do, as the value is the text "k" and a NaN key has already been turned
      // into a string. The spelling follows the resolved value and not the source: 1_000 gives the
      // key "1000", and 1.0e+3 gives "1000.0".
      EXPECT_EQ(yaml_load(key_doc), Json({{v.as_key, "k"}}));
    }
  }
}

// One whole document and the value it loads to. Both the main table and the table of reader
// differences use this type, and their tests judge an entry in the same way.
struct DocumentVector {
  // Passed on as a C string, so a text with a NUL byte in it would be cut short there; such a text
  // would need another type.
  const char* text;
  // A document that loads to null is written "null", which is not the same as a null pointer: the
  // first is a successful load, the second an expected error.
  const char* expected;  // JSON; nullptr: YamlError
};

// clang-format off
const DocumentVector kDocumentVectors[] = {
    {"",
     "null"},
    {"# only a comment\n",
     "null"},
    {"\n"
     "\n",
     "null"},
    {"---\n",
     "null"},
    {"---\n"
     "...\n",
     "null"},
    {"a\n"
     "---\n"
     "b\n",
     nullptr},
    {"--- a\n",
     "\"a\""},
    {"a: 1\n"
     "---\n",
     nullptr},
    {"x",
     "\"x\""},
    {"'x'",
     "\"x\""},
    {"\"1\"",
     "\"1\""},
    {"'yes'",
     "\"yes\""},
    {"!!str 1",
     "\"1\""},
    {"!!int '12'",
     "12"},
    {"!!int '0x1f'",
     "31"},
    {"!!float '1'",
     "1.0"},
    {"!!float '1e3'",
     "1000.0"},
    {"!!float nan",
     "NaN"},
    {"!!float inf",
     "Infinity"},
    {"!!float -Infinity",
     "-Infinity"},
    {"!!float 'infinity'",
     "Infinity"},
    {"!!float infinite",
     nullptr},
    {"!!bool 'yes'",
     "true"},
    {"!!bool 'maybe'",
     nullptr},
    {"!!null 'x'",
     "null"},
    {"!!timestamp '2024-1-1'",
     "\"2024-01-01\""},
    {"!!timestamp 'x'",
     nullptr},
    {"!!binary aGVsbG8=",
     nullptr},
    {"!!set {a, b}",
     nullptr},
    {"!!omap [a: 1]",
     nullptr},
    {"!foo x",
     nullptr},
    {"!!python/object:os.system x",
     nullptr},
    {"!!map {a: 1}",
     "{\"a\": 1}"},
    {"!!seq [1]",
     "[1]"},
    {"!!seq {a: 1}",
     nullptr},
    {"!!map [1]",
     nullptr},
    {"!!str [1]",
     nullptr},
    {"!<tag:yaml.org,2002:int> 7",
     "7"},
    {"a: 1\n"
     "b: [1, 2, {c: d}]\n"
     "c: {e: f, g: [h]}\n",
     "{\"a\": 1, \"b\": [1, 2, {\"c\": \"d\"}], \"c\": {\"e\": \"f\", \"g\": [\"h\"]}}"},
    {"- a\n"
     "- - b\n"
     "  - c\n"
     "- d: e\n"
     "  f: g\n",
     "[\"a\", [\"b\", \"c\"], {\"d\": \"e\", \"f\": \"g\"}]"},
    {"a:\n"
     "- 1\n"
     "- 2\n"
     "b:\n"
     "  c: 3\n",
     "{\"a\": [1, 2], \"b\": {\"c\": 3}}"},
    {"a: 1\n"
     "a: 2\n"
     "b: 3\n",
     "{\"a\": 2, \"b\": 3}"},
    {"1: a\n"
     "1.0: b\n"
     "true: c\n"
     "'1': d\n",
     "{\"1\": \"d\"}"},
    {"? [1, 2]\n"
     ": x\n",
     nullptr},
    {"? {a: 1}\n"
     ": x\n",
     nullptr},
    {"null: 1\n"
     "~: 2\n",
     "{\"null\": 2}"},
    {"1.5: x\n"
     ".inf: y\n"
     ".nan: z\n"
     "-.inf: w\n",
     "{\"1.5\": \"x\", \"Infinity\": \"y\", \"NaN\": \"z\", \"-Infinity\": \"w\"}"},
    {"2024-01-01: d\n",
     "{\"2024-01-01\": \"d\"}"},
    {"yes: 1\n"
     "no: 0\n"
     "on: 2\n",
     "{\"true\": 2, \"false\": 0}"},
    {"base: &b {x: 1, y: 2}\n"
     "der:\n"
     "  <<: *b\n"
     "  y: 3\n"
     "  z: 4\n",
     "{\"base\": {\"x\": 1, \"y\": 2}, \"der\": {\"x\": 1, \"y\": 3, \"z\": 4}}"},
    {"a: &a {x: 1}\n"
     "b: &b {x: 2, y: 3}\n"
     "c:\n"
     "  <<: [*a, *b]\n",
     "{\"a\": {\"x\": 1}, \"b\": {\"x\": 2, \"y\": 3}, \"c\": {\"x\": 1, \"y\": 3}}"},
    {"a: &a {x: 1}\n"
     "c:\n"
     "  y: 0\n"
     "  <<: *a\n"
     "  x: 5\n",
     "{\"a\": {\"x\": 1}, \"c\": {\"x\": 5, \"y\": 0}}"},
    {"c:\n"
     "  <<: {a: 1}\n"
     "  <<: {a: 2, b: 2}\n",
     "{\"c\": {\"a\": 2, \"b\": 2}}"},
    // Keys equal in Python (1, 1.0, true; 0, false; null, ~) are one key
    // whether they come in through a merge or not.
    {"b: &n {1: 6}\n"
     "m: {<<: *n, 1.0: 1}\n",
     "{\"b\": {\"1\": 6}, \"m\": {\"1\": 1}}"},
    {"b: &n {true: 6}\n"
     "m: {<<: *n, 1: 2}\n",
     "{\"b\": {\"true\": 6}, \"m\": {\"true\": 2}}"},
    {"a: &a {1: x, 2: y}\n"
     "b: &b {1.0: z, 3: w}\n"
     "m:\n"
     "  <<: [*a, *b]\n"
     "  true: own\n",
     "{\"a\": {\"1\": \"x\", \"2\": \"y\"}, \"b\": {\"1.0\": \"z\", \"3\": \"w\"}, \"m\": {\"1.0\": \"own\", \"3\": \"w\", \"2\": \"y\"}}"},
    {"base: &base {0: zero, null: n}\n"
     "mid: &mid {<<: *base, false: f, ~: m}\n"
     "m: {<<: *mid, 0.0: last}\n",
     "{\"base\": {\"0\": \"zero\", \"null\": \"n\"}, \"mid\": {\"0\": \"f\", \"null\": \"m\"}, \"m\": {\"0\": \"last\", \"null\": \"m\"}}"},
    {"m: {<<: {2.0: b}, 2: c}\n",
     "{\"m\": {\"2.0\": \"c\"}}"},
    {"c:\n"
     "  <<: 1\n",
     nullptr},
    {"c:\n"
     "  <<: [1]\n",
     nullptr},
    {"c:\n"
     "  '<<': {a: 1}\n",
     "{\"c\": {\"<<\": {\"a\": 1}}}"},
    {"a: &a {b: &b {c: 1}, <<: {z: 0}}\n"
     "d:\n"
     "  <<: *a\n"
     "  e: *b\n",
     "{\"a\": {\"z\": 0, \"b\": {\"c\": 1}}, \"d\": {\"z\": 0, \"b\": {\"c\": 1}, \"e\": {\"c\": 1}}}"},
    {"a: &a [1, 2]\n"
     "b: *a\n"
     "c: [*a, *a]\n",
     "{\"a\": [1, 2], \"b\": [1, 2], \"c\": [[1, 2], [1, 2]]}"},
    {"a: &x 1\n"
     "b: &x 2\n",
     nullptr},
    {"a: *x\n",
     nullptr},
    {"a: &a [*a]\n",
     nullptr},
    {"a: &a\n"
     "  b: *a\n",
     nullptr},
    {"- &k key\n"
     "- {*k : v}\n",
     "[\"key\", {\"key\": \"v\"}]"},
    {"=: 1\n",
     "{\"=\": 1}"},
    {"a: =\n",
     nullptr},
    {"- =\n",
     nullptr},
    {"a: b: c\n",
     nullptr},
    {"- [a\n",
     nullptr},
    {"{a: 1",
     nullptr},
    {"a:\n"
     "  - b\n"
     " c: d\n",
     nullptr},
    {"\"unterminated\n",
     nullptr},
    {"a: 'x\n",
     nullptr},
    {"\tkey: 1\n",
     nullptr},
    {"a: 1\n"
     "\tb: 2\n",
     nullptr},
    {"key: @x\n",
     nullptr},
    {"key: `x\n",
     nullptr},
    {"%YAML 1.1\n"
     "---\n"
     "x\n",
     "\"x\""},
    {"%YAML 2.0\n"
     "---\n"
     "x\n",
     nullptr},
    {"a: |\n"
     "  lit\n"
     "  text\n"
     "b: >\n"
     "  folded\n"
     "  text\n"
     "c: |-\n"
     "  strip\n"
     "d: |+\n"
     "  keep\n"
     "\n",
     "{\"a\": \"lit\\ntext\\n\", \"b\": \"folded text\\n\", \"c\": \"strip\", \"d\": \"keep\\n\\n\"}"},
    {"a: \"\\x41\\u00e9\\N\\_\\L\\P\\t\\e\\0\\a\\b\\v\\f\\r\\ \\/\\\\\\\"\\U0001F600\"\n",
     "{\"a\": \"Aé\302\205\302\240\342\200\250\342\200\251\\t\\u001b\\u0000\\u0007\\b\\u000b\\f\\r /\\\\\\\"\360\237\230\200\"}"},
    {"a: 'it''s'\n",
     "{\"a\": \"it's\"}"},
    {"a: \"x\\\n"
     "  y\"\n",
     "{\"a\": \"xy\"}"},
    {"a: plain\n"
     "  continued\n"
     "  lines\n",
     "{\"a\": \"plain continued lines\"}"},
    {"a: 'single\n"
     "\n"
     "  quoted'\n",
     "{\"a\": \"single\\nquoted\"}"},
    {"\357\273\277a: 1\n",
     "{\"a\": 1}"},
    {"a: \007\n",
     nullptr},
    {"a: \"\007\"\n",
     nullptr},
    {"a: b\177\n",
     nullptr},
    {"a: \357\277\276\n",
     nullptr},
    {"a: é\n",
     "{\"a\": \"é\"}"},
    {"a: \360\237\230\200\n",
     "{\"a\": \"\360\237\230\200\"}"},
    {"a: [1, 2, ]\n",
     "{\"a\": [1, 2]}"},
    {"[a, b]: c\n",
     nullptr},
    {"{a: 1, b: 2}\n",
     "{\"a\": 1, \"b\": 2}"},
    {"- 1\n"
     "- -2\n"
     "- - 3\n",
     "[1, -2, [3]]"},
    {"a:\n",
     "{\"a\": null}"},
    {"a: ~\n"
     "b:\n"
     "c: null\n",
     "{\"a\": null, \"b\": null, \"c\": null}"},
    {"? a\n",
     "{\"a\": null}"},
    {"- ? a\n"
     "  : b\n",
     "[{\"a\": \"b\"}]"},
    {"a: !!str\n"
     "b: !!null\n",
     "{\"a\": \"\", \"b\": null}"},
    {"a: &anch\n"
     "b: *anch\n",
     "{\"a\": null, \"b\": null}"},
    {"x: 1\n"
     "--- \n"
     "y: 2\n",
     nullptr},
    {"a: 1 # comment\n"
     "# another\n"
     "b: 2\n",
     "{\"a\": 1, \"b\": 2}"},
    {"a: '#not comment'\n",
     "{\"a\": \"#not comment\"}"},
    {"a: b #c\n",
     "{\"a\": \"b\"}"},
    {"a: b#c\n",
     "{\"a\": \"b#c\"}"},
    {"- a\n"
     "-\n"
     "- c\n",
     "[\"a\", null, \"c\"]"},
    {"a: -\n",
     nullptr},
    {"a: - b\n",
     nullptr},
    {"a: [b, c]: d\n",
     nullptr},
    {"a: {b: c}d\n",
     nullptr},
    {"'': 1\n",
     "{\"\": 1}"},
    {"\"\": 2\n",
     "{\"\": 2}"},
    {"? ''\n"
     ": 1\n",
     "{\"\": 1}"},
    {"key with spaces: value with spaces\n",
     "{\"key with spaces\": \"value with spaces\"}"},
    {"'quoted key': 1\n",
     "{\"quoted key\": 1}"},
    {"a:\n"
     "  b:\n"
     "    c:\n"
     "      d: [1, {e: f}]\n",
     "{\"a\": {\"b\": {\"c\": {\"d\": [1, {\"e\": \"f\"}]}}}}"},
    {"---\n"
     "a: 1\n"
     "...\n"
     "---\n"
     "b: 2\n",
     nullptr},
    {"--- >\n"
     "  folded root\n",
     "\"folded root\\n\""},
    {"--- |\n"
     "  literal root\n",
     "\"literal root\\n\""},
    {"- !!int 1\n"
     "- !!float 1\n"
     "- !!str 1.5\n"
     "- !!bool true\n",
     "[1, 1.0, \"1.5\", true]"},
    {"k: '\n"
     "\n"
     "  '\n",
     "{\"k\": \"\\n\"}"},
    {"k: 'x\n"
     "\n"
     "\n"
     "  '\n",
     "{\"k\": \"x\\n\\n\"}"},
    {"k: '\n"
     "\n"
     "\n"
     "'\n",
     "{\"k\": \"\\n\\n\"}"},
    {"- 'a\n"
     "  \n"
     "  \n"
     "  '\n"
     "- b\n",
     "[\"a\\n\\n\", \"b\"]"},
    {"k: \"x\n"
     "\n"
     "\n"
     "  \"\n",
     "{\"k\": \"x\\n\\n\"}"},
    {"k: \"a\\n"
     "\n"
     "\n"
     "  \"\n",
     "{\"k\": \"a\\n\\n\"}"},
    {"k: \"\n"
     "\n"
     "\"\n",
     "{\"k\": \"\\n\"}"},
    {"k: \"a\\\n"
     "\n"
     "\n"
     "  \"\n",
     "{\"k\": \"a\\n\\n\"}"},
    {"k: \"a\\ \n"
     "\n"
     "  \"\n",
     "{\"k\": \"a \\n\"}"},
    {"k: 'a''\n"
     "\n"
     "  '\n",
     "{\"k\": \"a'\\n\"}"},
    {"k: &x 'a\n"
     "\n"
     "\n"
     "  '\n"
     "j: *x\n",
     "{\"k\": \"a\\n\\n\", \"j\": \"a\\n\\n\"}"},
    {"k: !!str 'a\n"
     "\n"
     "\n"
     "  '\n",
     "{\"k\": \"a\\n\\n\"}"},
    {"k: !!str # c\n"
     "  'a\n"
     "\n"
     "\n"
     "  '\n",
     "{\"k\": \"a\\n\\n\"}"},
    {"k: 'a\015\n"
     "\015\n"
     "\015\n"
     "  '\n",
     "{\"k\": \"a\\n\\n\"}"},
    {"k: 'x \t\n"
     " \n"
     "\t\n"
     "  '\n",
     "{\"k\": \"x\\n\\n\"}"},
    {"'a\n"
     "\n"
     "\n"
     " ': 1\n",
     nullptr},
    {"['a\n"
     "\n"
     "\n"
     " ', 'b']\n",
     "[\"a\\n\\n\", \"b\"]"},
    {"{'a\n"
     "\n"
     "': 'b\n"
     "\n"
     "\n"
     "'}\n",
     nullptr},
};
// clang-format on

TEST(YamlLoad, LoadsDocumentsAsPyYamlSafeLoad) {
  // Keys that Python holds equal collapse into one, which keeps the first spelling and the last
  // value. In the entry with the keys 1, 1.0, true and '1', the first three are equal and are
  // stored as "1"; the quoted '1' is a different key in Python but has the same Json spelling, so
  // it overwrites the value too. The result is {"1": "d"}.
  for (const DocumentVector& v : kDocumentVectors) {
    // Prints the document on failure, since the entries have no names.
    SCOPED_TRACE(v.text);
    // Errors in the table include more than bad syntax: a second document, an anchor defined
    // twice, an alias inside its own anchor, a tag with no handler and a list or mapping used as a
    // key.
    if (v.expected == nullptr) {
      EXPECT_THROW(yaml_load(v.text), YamlError);
    } else {
      // Merged keys come before a mapping's own keys, and own values win. Under <<: [*a, *b] the
      // earlier mapping wins, yet the later one is laid down first. With a = {1: x, 2: y} and b =
      // {1.0: z, 3: w} the keys therefore arrive as 1.0, 3, 2, and a's x replaces z. The mapping's
      // own true equals 1.0 and replaces x in turn. When << itself is repeated, the later one
      // wins.
      Json loaded = yaml_load(v.text);
      // Key order is part of the check, so a merge that gives the right values in the wrong order
      // fails here. The loaded value is printed as well, because same() reports no more than true
      // or false.
      EXPECT_TRUE(same(loaded, expected_json(v.expected))) << loaded.dump();
    }
  }
}

// Documents where libyaml's parser, or the reader before it, departs from
// yaml.safe_load: what safe_dump writes (quoted breaks, NEL and U+2028, CR line
// ends), block scalars with properties and a tab after their indentation, tabs
// between tokens (refused by PyYAML), surrogate escapes, ':' before a flow
// indicator. Found by a differential run against PyYAML 6.0.3; a lone surrogate,
// which UTF-8 cannot hold, is U+FFFD here.
// clang-format off
const DocumentVector kReaderDifferenceVectors[] = {
    {"k: 'a\u2028  b'\n", "{\"k\": \"a\\u2028b\"}"},
    {"k: 'a''\n\n\n  '\n", "{\"k\": \"a'\\n\\n\"}"},
    {"k: \"a\t\n\n\n\"\n", "{\"k\": \"a\\n\\n\"}"},
    {"k: >+\n  x\n\n", "{\"k\": \"x\\n\\n\"}"},
    {"k: >\n  x\n  ", "{\"k\": \"x\\n\"}"},
    {"k: \"a\u0085b\"\n", "{\"k\": \"a b\"}"},
    {"- 662\r", "[662]"},
    {"a: 1\rb: 2\r", "{\"a\": 1, \"b\": 2}"},
    {"a: 1\r\nb: |\r\n  x\r\n  y\r\n", "{\"a\": 1, \"b\": \"x\\ny\\n\"}"},
    {"- a\u0085- b\u0085", "[\"a\", \"b\"]"},
    {"a: b\u2028c: d\u2028", "{\"a\": \"b\", \"c\": \"d\"}"},
    {"- !!str |\n  x", "[\"x\"]"},
    {"- &a |\n  x", "[\"x\"]"},
    {"k:\n  &a |\n  x", "{\"k\": \"x\"}"},
    {"- &a !!str >-\n  x\n  y\n\n", "[\"x y\"]"},
    {"&a: v", "{\"null\": \"v\"}"},
    {"- &a:b c", "[\":b c\"]"},
    {"a: ! 12", "{\"a\": 12}"},
    {"!!str", "\"\""},
    {"a: ! 'x'\nb: ! '12'\nc: !\n", "{\"a\": \"x\", \"b\": 12, \"c\": null}"},
    {"?\n: v", "{\"null\": \"v\"}"},
    {"!!int '0o17'", "15"},
    {"- !!int 0o7\n- !!int -0o10\n", "[7, -8]"},
    {"\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\""},
    {"- \"a\\ud83d\\ude00b\"\n- \"\\uDE00\"\n- \"\\uD83Dx\"\n", "[\"a\\ud83d\\ude00b\", \"\\ufffd\", \"\\ufffdx\"]"},
    {"{a:[]}", "{\"a\": []}"},
    {"[{a:{}}, {b:[1]}]", "[{\"a\": {}}, {\"b\": [1]}]"},
    {"{a:b}", "{\"a:b\": null}"},
    {"a:\t1", nullptr},
    {"k: a\tb", nullptr},
    {"k: a\t", nullptr},
    {"k: 1\t# c", nullptr},
    {"k: [a,\tb]", nullptr},
    {"a: 'x'\t", nullptr},
    {"\n! \t\n\"d\"", nullptr},
    {"k: |\n  a\tb\n", "{\"k\": \"a\\tb\\n\"}"},
    {"k: 1 # a\tb\n", "{\"k\": 1}"},
    {"k: 'a\tb'\n", "{\"k\": \"a\\tb\"}"},
    {"k: |\n  \tt\n  x\n", "{\"k\": \"\\tt\\nx\\n\"}"},
    {"- >-\n  \n  \tt\n", "[\"\\n\\tt\"]"},
    {"k:\n  - |+\n    \tx\n\n", "{\"k\": [\"\\tx\\n\\n\"]}"},
    {"k: >-\n    deeper\n  \tt\n", nullptr},
    {": v", nullptr},
    {"[a, , b]", nullptr},
    {"a b: c\nb", nullptr},
    {"!x", nullptr},
    {"a: &x 1\nb: &x 2\n", nullptr},
    {"%YAML 1.1\n--- x\n", "\"x\""},
    {"---\n...\n", "null"},
    {"? a\n? b\n: c\n", "{\"a\": null, \"b\": \"c\"}"},
};
// clang-format on

TEST(YamlLoad, ReadsAsPyYamlWhereParsersDiffer) {
  // Several entries come in pairs that mark a boundary. {a:[]} has the key a, because the colon
  // stands before a flow indicator, while {a:b} is the single key "a:b" with no value. A tab
  // between tokens is refused, but the same tab inside quotes, in a comment or in block text is
  // kept or ignored as usual.
  for (const DocumentVector& v : kReaderDifferenceVectors) {
    // Some of these texts differ just in tabs, CR or other invisible characters, so the input has
    // to be at hand when an entry fails.
    SCOPED_TRACE(v.text);
    // The expected errors matter as much as the values here: a parser that is more lenient than
    // PyYAML would load a document such as "a:\t1".
    if (v.expected == nullptr) {
      EXPECT_THROW(yaml_load(v.text), YamlError);
    } else {
      // Loaded once and kept, so that the comparison and the failure message speak of the same
      // value.
      Json loaded = yaml_load(v.text);
      EXPECT_TRUE(same(loaded, expected_json(v.expected))) << loaded.dump();
    }
  }
}

// A mapping with very many keys, some repeated: the last value wins at the first
// key's place.
// Characters PyYAML's reader refuses are found wherever they stand in a longer
// text (the check looks at eight bytes at a time); tab, CR and LF are fine.
TEST(YamlLoad, RefusesUnprintableCharactersAtAnyPlace) {
  // Each entry pairs bytes to insert with a part of the message they must cause. The last one, a
  // lone 0x80, is broken UTF-8; 0xc2 0x80 is the valid spelling of U+0080 and is refused as a
  // character instead. The two reasons must not be mixed up.
  const std::pair<const char*, const char*> refused[] = {
      {"\x01", "special characters are not allowed"}, {"\x1f", "special characters are not allowed"},
      {"\x7f", "special characters are not allowed"}, {"\xc2\x80", "special characters are not allowed"},
      {"\xef\xbf\xbe", "special characters are not allowed"}, {"\x80", "not valid UTF-8"}};
  // Twenty-four places are three times eight, so the inserted byte meets each position within an
  // eight-byte step, in more than one step. A check that is right for whole steps but wrong for
  // the bytes left over would show up here.
  for (std::size_t at = 0; at < 24; ++at) {
    for (const auto& [bad, message] : refused) {
      // Built afresh for each round, because the insertion changes it.
      std::string text = "k: \"" + std::string(24, 'x') + "\"\n";
      // The four characters k, colon, space and quote come first, so 4 + at lies within the quoted
      // text; at = 0 puts the bytes right after the opening quote. Being inside the quotes, they
      // are refused for what they are and not as bad syntax.
      text.insert(4 + at, bad);
      // PrintToString shows the raw bytes as escapes, which keeps control characters out of the
      // test log.
      SCOPED_TRACE(testing::Message() << at << " " << testing::PrintToString(std::string(bad)));
      try {
        yaml_load(text);
        // Does not stop the test, so the remaining places and byte sequences are still tried.
        ADD_FAILURE() << "loaded";
      } catch (const YamlError& error) {
        // Looks for the reason within the message, leaving room for whatever else the message says
        // around it.
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
      }
    }
    // The counterpart: allowed control characters at the same places must not trip the check.
    std::string fine = "k: \"" + std::string(24, 'x') + "\"\n";
    // Inside double quotes the line break is folded, and the space after it indents the line that
    // goes on.
    fine.insert(4 + at, "\t\r\n ");
    // Having loaded at all is the point; the size of one stands for the single key k.
    EXPECT_EQ(yaml_load(fine).size(), 1u) << at;
  }
}

// Tests that finding a repeated key does not get slow with size. Comparing each new key with the
// ones before it would take about 200000 * 200000 / 2, or 20 billion, comparisons.
TEST(YamlLoad, ManyKeysInOneMapping) {
  std::string text;
  // Makes a text of about 3 MB: some 2.2 MB of digits, since each number appears in both key and
  // value, and four more characters on each line.
  const int keys = 200000;
  for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // Repeats a key from near the start, as far as possible from its first appearance.
  text += "k7: last\n";
  Json loaded = yaml_load(text);
  // The repeated k7 must not add an entry. The checks after this one look into the mapping, so a
  // wrong size ends the test here.
  ASSERT_EQ(loaded.size(), static_cast<std::size_t>(keys));
  // The later value wins, although the key keeps its early place.
  EXPECT_EQ(loaded["k7"], "last");
  // Shows that the mapping keeps document order; sorted by text, k0 would also come first, so the
  // last key's value is looked up as well.
  EXPECT_EQ(loaded.items().begin().key(), "k0");
  // An integer, unlike the text that k7 now holds: repeating one key must not disturb the others.
  EXPECT_EQ(loaded["k199999"], 199999);
}

// Marks the exact edges between integer and float. The largest unsigned and the smallest signed
// 64-bit integers stay integers, and one step beyond either is a double.
TEST(YamlLoad, IntegersPast64BitsBecomeFloats) {
  // 2^64 is a power of two, so the double holds it exactly.
  EXPECT_TRUE(same(yaml_load("v: 18446744073709551616"), Json{{"v", 18446744073709551616.0}}));
  // The value is -2^63 - 1, which a double cannot hold; the text and the C++ literal both round to
  // -2^63, so they agree.
  EXPECT_TRUE(same(yaml_load("v: -9223372036854775809"), Json{{"v", -9223372036854775809.0}}));
  // Needs the unsigned type, as it is above the signed maximum of 9223372036854775807.
  EXPECT_EQ(yaml_load("v: 18446744073709551615"), Json({{"v", 18446744073709551615ULL}}));
  // INT64_MIN is used because C++ has no literal for this number: it would be read as a minus sign
  // before a value too large for the signed type.
  EXPECT_EQ(yaml_load("v: -9223372036854775808"), Json({{"v", INT64_MIN}}));
  // As a key the float is spelled the way Python prints it, with the fewest digits that lead back
  // to the same double.
  EXPECT_EQ(yaml_load("18446744073709551616: k"), Json({{"1.8446744073709552e+19", "k"}}));
}

// Covers where documents begin and end. A "---" opens a document even if nothing follows, while a
// stream without content or marker has none. That differs from yaml_load, which gives null for an
// empty text.
TEST(YamlLoadAll, ReturnsEveryDocument) {
  // Without a marker the first document is still counted; the "---" both ends it and opens the
  // second.
  EXPECT_EQ(yaml_load_all("a: 1\n---\nb: 2\n"), (std::vector<Json>{{{"a", 1}}, {{"b", 2}}}));
  // The marker after a opens a second, empty document, and an empty document is null.
  EXPECT_EQ(yaml_load_all("a\n---\n"), (std::vector<Json>{"a", nullptr}));
  // One marker, one document: nothing is counted for the empty space before it.
  EXPECT_EQ(yaml_load_all("---\n"), (std::vector<Json>{nullptr}));
  // Zero documents, as opposed to one document that is null.
  EXPECT_TRUE(yaml_load_all("").empty());
  // A comment is not content and does not start a document.
  EXPECT_TRUE(yaml_load_all("# nothing\n").empty());
  // An error in a later document fails the whole stream.
  EXPECT_THROW(yaml_load_all("a: 1\n---\nb: [\n"), YamlError);
  // yaml-cpp reports endless empty documents at one place for this stream.
  EXPECT_THROW(yaml_load_all("? 1 \015*a\n...\na\n*[1*\"\n#[*?<:][!!int ``\n, {>*{\\:- {"), YamlError);
  // Anchors belong to their document.
  EXPECT_THROW(yaml_load_all("a: &x 1\n---\nb: *x\n"), YamlError);
  // The same anchor name twice is an error within one document, as the document table shows, but
  // each document starts with a clean set of names.
  EXPECT_EQ(yaml_load_all("a: &x 1\n---\nb: &x 2\n").size(), 2u);
}

// A later document that needs one of the reader's mends: every document comes
// back once, as yaml.safe_load_all gives them.
TEST(YamlLoadAll, DeliversEachDocumentOnceWhenALaterOneIsMended) {
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\n---\n{b:[]}\n", "[{\"a\": 1}, {\"b\": []}]"},
      {"a: 1\n---\nb: 2\n---\nk: \"\\ud83d\\ude00\"\n", "[{\"a\": 1}, {\"b\": 2}, {\"k\": \"\\ud83d\\ude00\"}]"},
      {"- x\n---\nk: |\n  \tt\n---\n[{a:{}}, {b:[1]}]\n", "[[\"x\"], {\"k\": \"\\tt\\n\"}, [{\"a\": {}}, {\"b\": [1]}]]"},
      {"a\n---\n{a:[]}\n---\n{b:{}}\n", "[\"a\", {\"a\": []}, {\"b\": {}}]"},
  };
  // clang-format on
  for (const auto& [text, expected] : cases) {
    // The input text stands for the name of the case, as in the tables.
    SCOPED_TRACE(text);
    // The vector of documents turns into one Json array, so the whole stream can be compared with
    // a single JSON text.
    Json loaded = yaml_load_all(text);
    // The first document of each case loads without a mend. Should the reader start over after
    // having handed it out, it would appear twice, for example [{"a": 1}, {"a": 1}, {"b": []}],
    // and the comparison would fail on the length.
    EXPECT_EQ(loaded, Json::parse(expected)) << loaded.dump();
  }
}

// Builds a document in which each level is a list of aliases to the level below, so the text grows
// by a line while the expanded value grows by a factor. laughs(2, 2) gives "l0: &l0 x", "l1: &l1
// [*l0, *l0]" and "l2: &l2 [*l1, *l1]"; expanded, l2 holds four times x.
std::string laughs(int levels, int fan_out) {
  std::string text = "l0: &l0 x\n";
  // Starts at 1 because level 0 is the scalar above. Each level refers to the one written just
  // before it, as an alias must follow its anchor.
  for (int level = 1; level <= levels; ++level) {
    std::string name = "l" + std::to_string(level);
    text += name + ": &" + name + " [";
    // The comma goes in front of the second and later aliases, so the list does not end in one.
    for (int i = 0; i < fan_out; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

// Json has no references, so an alias is copied in full. Without limits a short text could fill
// the memory; these cases reach a limit in different ways: by number of copies, by size of the
// copies and by depth.
TEST(YamlLoad, BoundsAliasExpansion) {
  // Nine levels of ten aliases make l9 stand for 10^9 copies of x, from a text of a few hundred
  // characters. The load has to give up during the expansion and not after it.
  EXPECT_THROW(yaml_load(laughs(9, 10)), YamlError);  // a billion laughs
  // One large text copied through thousands of aliases.
  std::string repeated = "a: &a \"" + std::string(100000, 'x') + "\"\nb: [";
  // A thousand aliases are few in number, but each copies 100000 characters, 100 million in all.
  // Counting aliases alone would say little about that size.
  for (int i = 0; i < 1000; ++i) repeated += i ? ", *a" : "*a";
  EXPECT_THROW(yaml_load(repeated + "]\n"), YamlError);
  // A long chain of aliases to aliases.
  std::string chain = "c0: &c0 [1]\n";
  // Each entry wraps the one before in one more list, so c2999 is 3000 lists deep. With nested
  // aliases counted again, c2 costs 2, c3 costs 3 and the whole chain 1 + 2 + ... + 2999 = 4498500
  // expansions, although each line holds a single alias.
  for (int i = 1; i < 3000; ++i) {
    chain += "c" + std::to_string(i) + ": &c" + std::to_string(i) + " [*c" + std::to_string(i - 1) + "]\n";
  }
  // Must be an orderly YamlError: following the chain by unchecked recursion could exhaust the
  // stack.
  EXPECT_THROW(yaml_load(chain), YamlError);

  // The same shape in a small size loads under the default limits. This value is the reference for
  // the exact limit below.
  Json small = yaml_load(laughs(3, 3));
  // Index 2 picks the last alias to l2, and index 1 the middle alias to l1 within it, so the
  // result is a full copy of l1 two levels down.
  EXPECT_EQ(small["l3"][2][1], Json::array({"x", "x", "x"}));
  // 3 + 3 * (1 + 3) + 3 * (1 + 12) expansions; nested ones count again.
  EXPECT_THROW(yaml_load(laughs(3, 3), {.max_alias_expansions = 53}), YamlError);
  // The limit is inclusive: 3 + 12 + 39 = 54 expansions are allowed when the limit is 54, and 53
  // is one too few. The value must not be changed by running right up to the limit.
  EXPECT_EQ(yaml_load(laughs(3, 3), {.max_alias_expansions = 54}), small);
  // The copies of x are 3 + 9 + 27 = 39 one-byte texts, so a limit of 500 is passed only if the
  // count charges for more than the characters themselves.
  EXPECT_THROW(yaml_load(laughs(3, 3), {.max_alias_bytes = 500}), YamlError);
}

// Every prefix of a real document, and random texts of YAML punctuation, either
// load or throw YamlError: no other exception, no crash.
TEST(YamlLoad, MalformedTextOnlyEverThrowsYamlError) {
  // Brings many constructs together so that a cut can fall inside each of them: quotes of both
  // kinds, an escape, an anchor and its merge, a flow mapping, a literal block and the end marker.
  // It is pure ASCII, so no cut splits a character.
  const std::string document =
      "---\nstaged_diff_hash: '0123'\nprovenance: &p {type: spec, ref: \"a\\u00e9\"}\n"
      "rules:\n  checked: true\n  applicable:\n  - x\n  - <<: *p\n    extra: [1, 2.5, ~]\n"
      "summary: 'it''s\n\n  two lines'\nblock: |\n  text\n...\n";
  // Tries both loaders on the same text in separate try blocks, so a refusal by the first does not
  // skip the second. YamlError is swallowed; another exception type passes through and fails the
  // test.
  auto loads_or_refuses = [](const std::string& text) {
    try {
      // The value is dropped on purpose. A cut document may still be valid YAML, so the test does
      // not say which outcome is right.
      yaml_load(text);
    } catch (const YamlError&) {
    }
    try {
      // What loads is also dumped, so odd values from damaged text have to pass through the
      // writer. The vector lives until the loop ends, which makes the reference to its elements
      // valid.
      for (const Json& document : yaml_load_all(text)) yaml_dump(document);
    } catch (const YamlError&) {
    }
  };
  // The bound is inclusive: n = 0 gives the empty text, and n = document.size() gives the whole
  // document.
  for (std::size_t n = 0; n <= document.size(); ++n) loads_or_refuses(document.substr(0, n));

  // Besides punctuation it holds the two bytes of é, 0xff and a control character. Characters are
  // drawn one byte at a time, so the halves of é mostly land apart and make broken UTF-8.
  const std::string alphabet = "ab1 :-?,[]{}#&*!|>'\"%@`\\\n\t.~<=\xc3\xa9\xff\x01";
  // A fixed seed gives the same texts in each run, so a failure can be repeated. The standard
  // fixes the number sequence of mt19937, and % is used in place of a library distribution, whose
  // results may differ between implementations.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Gives 0 to 39 bytes, the empty text included. Short texts reach many different combinations
    // of markers within few rounds.
    std::size_t length = random() % 40;
    // Draws a byte for each position; a newline is one of them, so some texts have several lines,
    // with indentation and document markers made by chance.
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // There is nothing to compare: coming back from the call is the whole test.
    loads_or_refuses(text);
  }
}


// A large document is read in parts on several threads. Whatever its shape, the
// value, or the message, is the one a single pass over the text gives
// (yaml_load_all always reads in one pass). The documents here are small and
// read in parts of 4 KiB, so that many cuts fall in every text.
constexpr std::size_t kTestPartsFrom = 16u << 10;
// Gives the reference result as one string, either the value or "error: " and the message. That
// way success and failure can be compared with a single ==, and a changed message counts as a
// difference.
std::string one_pass_outcome(const std::string& text, const YamlLoadOptions& options) {
  try {
    // The same options go to both loaders, so that limits such as the number of aliases are equal
    // on both sides.
    std::vector<Json> documents = yaml_load_all(text, options);
    // yaml_load wants one document, so its refusal is rebuilt here word for word; rewording that
    // message means changing it here too. The texts passed in need at least one document, because
    // yaml_load turns an empty stream into null and this would report an error.
    if (documents.size() != 1) return "error: expected a single document in the stream";
    // Writing the value out as text brings key order into the comparison.
    return dumps(documents[0]);
  } catch (const YamlError& error) {
    // The same prefix as in outcome(); if the two differed, each case that fails on both sides
    // would look like a mismatch.
    return std::string("error: ") + error.what();
  }
}

// The side under test: the same steps as one_pass_outcome(), but through yaml_load, which reads in
// parts once the text reaches the size set in the options.
std::string outcome(const std::string& text, const YamlLoadOptions& options) {
  try {
    // No count of documents is needed here, since yaml_load itself refuses a second one.
    return dumps(yaml_load(text, options));
  } catch (const YamlError& error) {
    // The message is kept in full. If it names a place in the text, that has to be the place in
    // the whole document and not in the part where the fault was found.
    return std::string("error: ") + error.what();
  }
}

// About 40 KB of items; `item` writes the n-th, "- ..." and its lines.
std::string items(const std::function<std::string(int)>& item) {
  std::string text;
  // Adds whole items until the text has reached 40 * 1024 = 40960 bytes, so the last one may go a
  // little over but is not cut. That is well above the 16 KiB from which the tests read in parts,
  // and makes about ten parts of 4 KiB. item must not return an empty text, or the loop would not
  // end.
  for (int n = 0; text.size() < (40u << 10); ++n) text += item(n);
  return text;
}

// An item of fifteen lines full of places where a careless cut would go wrong. A dash stands
// inside the literal block, in front of a nested entry and alone on a line, but just the first
// line has it in column 0, where a new item of the outer list begins.
std::string rule_item(int n) {
  // The number in the id, the name and x makes each item different, so a lost, doubled or swapped
  // part shows in the result.
  const std::string id = std::to_string(n);
  // Mixes quoting, block and flow styles with words that are resolved by type, such as yes, ~ and
  // a date, so that a part read on its own has to treat them as the single pass does.
  return "- id: rule-" + id + "\n  name: \"Rule " + id + " with a \\\"quote\\\"\"\n  tags: [a, b, 'c']\n" +
         "  body: |\n    line one\n    - not an item\n  folded: >-\n    some folded\n    text\n" +
         "  nested:\n  - x: " + id + "\n    y: [1, 2.5, ~]\n  -\n    z: yes\n  when: 2024-01-02\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Goes on after the inserted text, not inside it. Turning "\n" into "\r\n" would otherwise find
  // the new "\n" again and not end. For the same reason from must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A named text for the comparison of the two ways of reading. There is no expected value: the
// single pass supplies it.
struct LargeCase {
  const char* name;
  // Owns its text, since the cases are put together at run time from generated items.
  std::string text;
  // Lowers the threshold so that a text of 40 KB is already read in parts. A case that gives its
  // own options replaces this whole default and has to set parts_from_bytes again, or it may be
  // read in one pass and compare that with itself.
  YamlLoadOptions options = {.parts_from_bytes = kTestPartsFrom};
};

// Runs the cases of both tests below. When both ways fail the case still passes, but just if the
// messages are identical.
void expect_one_pass_outcomes(const std::vector<LargeCase>& cases) {
  for (const LargeCase& c : cases) {
    // The name, and not the text, goes into the trace, as the texts run to 40 KB and more.
    SCOPED_TRACE(c.name);
    // The options are the same on both sides; what differs is the function called.
    EXPECT_EQ(outcome(c.text, c.options), one_pass_outcome(c.text, c.options));
  }
}

// Covers documents whose long sequence can be found and cut in different surroundings. Some must
// not simply be cut at a dash in column 0: the quoted text that goes on at the margin has lines
// beginning "- b" which are not items.
TEST(YamlLoadInParts, ShapesGiveWhatOnePassGives) {
  // Built once and shared, so the cases differ by what stands around the items.
  const std::string rules = items(rule_item);
  // Several cases need knowledge from outside a part. The alias *first at the end refers to an
  // anchor in the first part, *b to one before the sequence, and the list under << has to be
  // merged as a whole, with the mapping's own k1 winning. With CR LF ends the cut has to fall
  // after both characters.
  expect_one_pass_outcomes({
      {"a key's sequence with keys after it", "version: 1\nrules:\n" + rules + "count: 3\nlast: [1]\n"},
      {"the document is the sequence", rules},
      {"a dash alone on its line", items([](int n) { return "-\n  id: " + std::to_string(n) + "\n  on: off\n"; })},
      {"CR LF line ends", replace_all("version: 1\nrules:\n" + rules + "count: 3\n", "\n", "\r\n")},
      {"a byte order mark, comments and a start marker first", "\xEF\xBB\xBF# head\n\n---\nrules:\n" + rules},
      {"comments and blank lines between items",
       "rules:\n" + items([](int n) { return "# item " + std::to_string(n) + "\n\n- " + std::to_string(n) + "\n"; })},
      {"an anchor before, an alias and a merge after",
       "base: &b {x: 1, y: 2}\nrules:\n" + rules + "<<: *b\ny: 3\ncopy: *b\n"},
      {"an alias to an earlier part's anchor", "rules:\n- &first {a: 1}\n" + rules + "- *first\n"},
      {"quoted text going on at the margin",
       "rules:\n" + items([](int n) { return "- q: \"a\n- b " + std::to_string(n) + "\n  c\"\n"; })},
      {"sequences under two keys", "a:\n" + rules + "b:\n" + rules},
      {"a key's sequence under a merge key",
       "<<:\n" + items([](int n) { return "- {k" + std::to_string(n) + ": " + std::to_string(n) + "}\n"; }) + "k1: own\n"},
      {"an explicit document end", "rules:\n" + rules + "...\n"},
  });
}

// Failures have to look the same too. Each part may be fine on its own while the whole is not, as
// with an anchor given in two parts, or the fault may lie in a late part that is read at the same
// time as the earlier ones.
TEST(YamlLoadInParts, ErrorsAndLimitsAsInOnePass) {
  const std::string rules = items(rule_item);
  // A list item made of empty lists, one inside the other: nested(2) is "- [[]]". The levels
  // around it count as well. In a root sequence 1 + 999 = 1000 levels reach the limit; under a key
  // the mapping and the sequence add two, so 998 reach it. The cases one deeper show that a part
  // still counts the levels it was cut out of.
  auto nested = [](int depth) { return "- " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  // The "at the limit" cases have to load and the "past the limit" ones have to fail, on both
  // sides alike. In the cases with "..." a part may begin with what looks like good content,
  // although the document has already ended before it.
  expect_one_pass_outcomes({
      {"one anchor given in two parts", "rules:\n- &twice 1\n" + rules + "- &twice 2\n"},
      {"a second document", "rules:\n" + rules + "---\nx: 1\n"},
      // The first item holds more than half the text, so the first cut follows the "...".
      {"a document ended where the first part ends",
       "- |\n" + replace_all(std::string(4500, 'x'), "x", "  one line\n") + "...\n" + rules},
      {"a mapping of its own after the document end", "rules:\n" + rules + "...\nlast: 1\n"},
      {"a later item at the nesting limit", rules + nested(999)},
      {"a later item past the nesting limit", rules + nested(1000)},
      {"a key's later item at the nesting limit", "rules:\n" + rules + nested(998)},
      {"a key's later item past the nesting limit", "rules:\n" + rules + nested(999)},
      {"aliases within each part but too many in all",
       items([](int n) {
         // The number makes the anchor's name unique, so the case tests the alias limit and not a
         // repeated anchor.
         const std::string a = std::to_string(n);
         // One item in four is a short anchor with its alias, the others are full rule items of
         // about 220 bytes. That makes about 60 aliases in 40 KB but about 6 in a part of 4 KiB.
         // The limit of 40 is thus kept in each part and passed in the whole, so the parts' counts
         // have to be added up.
         return n % 4 == 0 ? "- &a" + a + " x\n- *a" + a + "\n" : rule_item(n);
       }),
       {.max_alias_expansions = 40, .parts_from_bytes = kTestPartsFrom}},
      {"a tab PyYAML refuses in a later part", "rules:\n" + rules + "- a:\t1\n" + rules},
      {"a control character in a later part", "rules:\n" + rules + "- \"\x01\"\n"},
  });
}

}  // namespace
}  // namespace trelbo::core
