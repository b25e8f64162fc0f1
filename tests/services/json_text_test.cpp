#include "services/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelbo::services {
namespace {

using core::Json;

const Json kGroup = Json::parse(R"({"matcher": "Bash", "hooks": [{"type": "command", "command": "x"}]})");

// Each layout a person or a formatter may have given the file: adding a member and
// an element and then taking both out again must give back the same bytes.
TEST(JsonText, InsertThenEraseGivesBackTheBytesInEveryLayout) {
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

  JsonText compact(R"({"a": [1]})");
  compact.append({"a"}, Json::object({{"k", "v"}}));
  compact.set_member({}, "b", Json::array());
  EXPECT_EQ(compact.text(), R"({"a": [1, {"k": "v"}], "b": []})");
}

TEST(JsonText, EmptyContainersAndNewDocuments) {
  JsonText fresh;
  fresh.set_member({}, "hooks", Json::object({{"SessionStart", Json::array({Json::object({{"command", "é"}})})}}));
  EXPECT_EQ(fresh.text(),
            "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"command\": \"é\"\n      }\n    ]\n  }\n}\n");
  fresh.erase({"hooks"});
  EXPECT_EQ(fresh.text(), "{}\n");

  JsonText nested("{\n  \"hooks\": {},\n  \"x\": []\n}");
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
  doc.replace({"a"}, 3);
  EXPECT_EQ(doc.text(), R"({"a": 1, "a": 3})");
}

}  // namespace
}  // namespace trelbo::services
