/*
 * Checks that JsonText edits JSON by changing only the touched part of the text, so that layout,
 * comments and line ends elsewhere stay as they were. Tests build a document from text, change it
 * by path with append, set_member, replace, erase or erase_all, and mostly compare the whole text,
 * not only the parsed value. at and value give the parsed view of the same document. Bad text is
 * refused with JsonTextError in the constructor, and a path that does not fit an edit with
 * std::invalid_argument, which leaves the text unchanged.
 */
#include "services/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace trelbo::services {
namespace {

using core::Json;

const Json kGroup = Json::parse(R"({"matcher": "Bash", "hooks": [{"type": "command", "command": "x"}]})");

// Each layout a person or a formatter may have given the file: adding a member and
// an element and then taking both out again must give back the same bytes.
TEST(JsonText, InsertThenEraseGivesBackTheBytesInEveryLayout) {
  // Two spaces, four spaces, tabs, all on one line, and a byte-order mark with CR LF and a
  // comment; with and without a final line end.
  const std::vector<std::string> layouts = {
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Edit\"}\n    ]\n  },\n  \"model\": \"opus\"\n}\n",
      "{\n    \"hooks\": {\n        \"PreToolUse\": [\n            {\"matcher\": \"Edit\"}\n        ]\n    }\n}",
      "{\n\t\"hooks\": {\n\t\t\"PreToolUse\": [\n\t\t\t{\"matcher\": \"Edit\"}\n\t\t]\n\t}\n}\n",
      "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Edit\"}]}}",
      "\xEF\xBB\xBF{\r\n  \"hooks\": { \"PreToolUse\": [ {\"matcher\": \"Edit\"} ] } // mine\r\n}\r\n",
  };
  for (const std::string& original : layouts) {
    SCOPED_TRACE(original);
    JsonText doc(original);
    doc.append({"hooks", "PreToolUse"}, kGroup);
    doc.set_member({"hooks"}, "SessionStart", Json::array({kGroup}));
    EXPECT_EQ(doc.value()["hooks"]["PreToolUse"].size(), 2u);
    EXPECT_EQ(doc.value()["hooks"]["SessionStart"][0], kGroup);
    // What was there is still there.
    EXPECT_NE(doc.text().find("\"Edit\""), std::string::npos);
    doc.erase({"hooks", "SessionStart"});
    // Index 1 is the group appended above; the user's own element keeps index 0.
    doc.erase({"hooks", "PreToolUse", std::size_t{1}});
    EXPECT_EQ(doc.text(), original);
  }
}

TEST(JsonText, NewItemsFollowTheIndentationOfTheirNeighbours) {
  JsonText doc("{\n    \"a\": [\n        1\n    ]\n}\n");
  doc.append({"a"}, Json::object({{"k", Json::array({2, 3})}}));
  EXPECT_EQ(doc.text(),
            "{\n    \"a\": [\n        1,\n        {\n            \"k\": [\n                2,\n                3\n"
            "            ]\n        }\n    ]\n}\n");

  // In a container on one line new items stay on that line, with a comma and one blank between,
  // even when the value is itself an object.
  JsonText compact(R"({"a": [1]})");
  compact.append({"a"}, Json::object({{"k", "v"}}));
  compact.set_member({}, "b", Json::array());
  EXPECT_EQ(compact.text(), R"({"a": [1, {"k": "v"}], "b": []})");
}

TEST(JsonText, EmptyContainersAndNewDocuments) {
  // A document made from nothing uses two blanks per level and ends in a line end, and it falls
  // back to {} once its only member is gone.
  JsonText fresh;
  fresh.set_member({}, "hooks", Json::object({{"SessionStart", Json::array({Json::object({{"command", "é"}})})}}));
  EXPECT_EQ(fresh.text(),
            "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"command\": \"é\"\n      }\n    ]\n  }\n}\n");
  fresh.erase({"hooks"});
  EXPECT_EQ(fresh.text(), "{}\n");

  JsonText nested("{\n  \"hooks\": {},\n  \"x\": []\n}");
  // The [] is opened over lines because the document around it is laid out that way, and taking
  // the only element out closes it again.
  nested.append({"x"}, 1);
  EXPECT_EQ(nested.text(), "{\n  \"hooks\": {},\n  \"x\": [\n    1\n  ]\n}");
  nested.erase({"x", std::size_t{0}});
  EXPECT_EQ(nested.text(), "{\n  \"hooks\": {},\n  \"x\": []\n}");
}

TEST(JsonText, ReplaceAndEraseInTheMiddle) {
  JsonText doc("{\n  \"a\": 1,\n  \"b\": {\"c\": 2},\n  \"d\": 3\n}\n");
  doc.replace({"b"}, Json::object({{"c", 4}, {"e", true}}));
  EXPECT_EQ(doc.text(), "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": 4,\n    \"e\": true\n  },\n  \"d\": 3\n}\n");
  doc.erase({"a"});
  EXPECT_EQ(doc.text(), "{\n  \"b\": {\n    \"c\": 4,\n    \"e\": true\n  },\n  \"d\": 3\n}\n");
  doc.set_member({}, "d", "x");
  EXPECT_EQ(doc.value()["d"], "x");
  EXPECT_EQ(doc.at({"b", "c"})->get<int>(), 4);
  // A path that leads nowhere gives a null pointer, not an exception: zz is no member of b, and d
  // is by now the string "x", which has no elements.
  EXPECT_EQ(doc.at({"b", "zz"}), nullptr);
  EXPECT_EQ(doc.at({"d", std::size_t{0}}), nullptr);
}

TEST(JsonText, CommentsSurviveEdits) {
  const std::string original =
      "{\n  // the user's note\n  \"hooks\": {\n    /* block */ \"Stop\": [\"a\"] // tail\n  }\n}\n";
  JsonText doc(original);
  EXPECT_EQ(doc.value(), Json::parse(R"({"hooks": {"Stop": ["a"]}})"));
  doc.set_member({"hooks"}, "SessionStart", Json::array());
  EXPECT_NE(doc.text().find("// the user's note"), std::string::npos);
  EXPECT_NE(doc.text().find("/* block */"), std::string::npos);
  doc.erase({"hooks", "SessionStart"});
  EXPECT_EQ(doc.text(), original);
}

// Taking many items out in one pass gives what taking them out one at a time, from
// the last in the text to the first, gives: separators, blanks and comments alike.
TEST(JsonText, ErasingManyAtOnceMatchesErasingThemOneByOne) {
  // The indexes need the type std::size_t to become array steps in a JsonPath; a plain 1 would be
  // an int.
  const std::size_t zero = 0, one = 1, two = 2, three = 3;
  struct Case {
    std::string text;
    std::vector<JsonPath> paths;  // in text order
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[1, 2, 3, 4]", {{one}, {two}}, "[1, 4]"},
      {"[1, 2, 3, 4]", {{zero}, {two}, {three}}, "[2]"},
      {"[1, 2, 3]", {{zero}, {one}, {two}}, "[]"},
      {"{\n  \"a\": [\n    1,\n    2,\n    3\n  ],\n  \"b\": 4\n}\n", {{"a", one}, {"a", two}, {"b"}},
       "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"{\r\n  \"a\": 1,\r\n  \"b\": 2,\r\n  \"c\": 3\r\n}\r\n", {{"a"}, {"c"}}, "{\r\n  \"b\": 2\r\n}\r\n"},
      // Comments before a comma, after it, and on the line before an item.
      {"[\n  1 /* one */,\n  // two\n  2,\n  3 // three\n]", {{zero}, {one}, {two}},
       "[ /* one */\n  // two\n// three\n]"},
      {"[\n  1,\n  // last\n  2\n]", {{one}}, "[\n  1\n  // last\n]"},
      {"[\n  // only\n  1\n]", {{zero}}, "[\n  // only\n]"},
      {"{\"a\": 1, /* kept */ \"b\": 2, \"c\": 3}", {{"b"}, {"c"}}, "{\"a\": 1 /* kept */}"},
      // A path inside another one goes with it; a comment inside what goes, too.
      {"{\"l\": [{\"k\": [1 /* c */]}, 2]}", {{"l", zero}, {"l", zero, "k"}}, "{\"l\": [2]}"},
      {"{\"l\": [ {\"k\": [1 /* c */]} ]}", {{"l", zero}, {"l", zero, "k"}}, "{\"l\": []}"},
      {"{\"l\": [ {\"k\": [1 /* c */], \"m\": 2} ]}", {{"l", zero, "k"}}, "{\"l\": [ {\"m\": 2} ]}"},
      {"[1, 2, 3]", {{one}, {one}}, "[1, 3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonText one_by_one(c.text);
    std::vector<JsonPath> seen;
    // Goes from last to first because each erase shifts the indexes behind it. For {one}, {two} on
    // [1, 2, 3, 4] this gives [1, 4]; first to last would take out 2 and then 4, which leaves [1,
    // 3].
    for (auto path = c.paths.rbegin(); path != c.paths.rend(); ++path) {
      // A path given twice counts once. A second erase at index 1 of [1, 2, 3] would take the 3 as
      // well.
      if (std::find(seen.begin(), seen.end(), *path) != seen.end()) continue;
      seen.push_back(*path);
      one_by_one.erase(*path);
    }
    JsonText at_once(c.text);
    at_once.erase_all(c.paths);
    EXPECT_EQ(at_once.text(), c.expected);
    EXPECT_EQ(one_by_one.text(), c.expected);
    EXPECT_EQ(at_once.value(), one_by_one.value());
  }

  JsonText doc("[1, 2]");
  // The first path is valid, the second is not: a failing call must apply neither, as the check of
  // the text below shows. An empty path means the root, which cannot be erased.
  EXPECT_THROW(doc.erase_all({{zero}, {std::size_t{5}}}), std::invalid_argument);
  EXPECT_THROW(doc.erase_all({{zero}, {}}), std::invalid_argument);
  EXPECT_EQ(doc.text(), "[1, 2]");
  doc.erase_all({});
  EXPECT_EQ(doc.text(), "[1, 2]");
}

TEST(JsonText, RefusesWhatItCannotReadBack) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{\"a\": 1,}",
      "[1, 2,]",
      "{\"a\" 1}",
      "{\"a\": 1} trailing",
      "{\"a\": \"unterminated}",
      "{\"a\": \"tab\there\"}",
      "{\"a\": nope}",
      "{\"a\": \"\xff\"}",
      "/* open",
      "{'a': 1}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JsonText{text}, JsonTextError);
  }
  try {
    JsonText("{\n  \"a\": 1,\n}");
    FAIL();
  } catch (const JsonTextError& error) {
    EXPECT_NE(std::string(error.what()).find("line 3"), std::string::npos) << error.what();
  }
}

TEST(JsonText, PathErrorsAreArgumentErrors) {
  JsonText doc(R"({"a": [1], "s": "x"})");
  EXPECT_THROW(doc.append({"s"}, 1), std::invalid_argument);
  EXPECT_THROW(doc.set_member({"a"}, "k", 1), std::invalid_argument);
  EXPECT_THROW(doc.erase({"missing"}), std::invalid_argument);
  EXPECT_THROW(doc.erase({}), std::invalid_argument);
  EXPECT_THROW(doc.replace({"a", std::size_t{3}}, 1), std::invalid_argument);
  EXPECT_EQ(doc.text(), R"({"a": [1], "s": "x"})");
}

TEST(JsonText, DuplicateNamesReadAsTheLastOne) {
  JsonText doc(R"({"a": 1, "a": 2})");
  EXPECT_EQ(doc.value()["a"], 2);
  // Reads and edits must agree on the last of the equal names; the first stays in the text as it
  // was.
  doc.replace({"a"}, 3);
  EXPECT_EQ(doc.text(), R"({"a": 1, "a": 3})");
}

}  // namespace
}  // namespace trelbo::services
