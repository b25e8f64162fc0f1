#include "core/json_concat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trelbo::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> compact(std::string_view text) {
  std::vector<std::string> out;
  for (const Json& object : concatenated_json_objects(text)) out.push_back(dumps_compact(object));
  return out;
}

TEST(ConcatenatedJson, ObjectsInFileOrderWithDamageSteppedOver) {
  const struct {
    std::string text;
    std::vector<std::string> objects;
  } cases[] = {
      {"", {}},
      {" \n\t\r\n", {}},
      {"{\n  \"a\": 1\n}\n{\n  \"b\": {\n    \"c\": [1, 2]\n  }\n}\n", {R"({"a":1})", R"({"b":{"c":[1,2]}})"}},
      // Garbage between records: a stray line, a byte-order mark, commas.
      {"\xef\xbb\xbf{\"a\":1}\nnot json at all\n{\"b\":2},{\"c\":3}", {R"({"a":1})", R"({"b":2})", R"({"c":3})"}},
      // Top-level arrays, strings and numbers are decoded and dropped; what is
      // inside them is no record.
      {R"([{"in":"array"}] "{\"in\":\"string\"}" 42 true {"d":4})", {R"({"d":4})"}},
      // A record cut off in the middle gives the complete objects inside it.
      {"{\"a\":1}\n{\"resource\": {\"attributes\": {\"session.id\": \"s1\"}}, \"body\": \"cut",
       {R"({"a":1})", R"({"attributes":{"session.id":"s1"}})"}},
      // A record whose brackets balance but which does not decode gives its parts;
      // an array among them is decoded and dropped like a top-level one.
      {R"({"x": 1 "y": {"z": 2}, "w": [{"v": 3}], "u": [{"t": 4} 5]} {"after": true})",
       {R"({"z":2})", R"({"t":4})", R"({"after":true})"}},
      // A mismatched bracket ends the damaged value; the scan goes on after it.
      {R"({"a": [1, {"b": 2}} {"c": 3})", {R"({"b":2})", R"({"c":3})"}},
      // A raw line break inside a string is damage, as JSON allows none there.
      {"{\"a\": \"x\ny\"}\n{\"b\": 1}", {R"({"b":1})"}},
      // A stray quote in garbage does not swallow the record on the next line.
      {"junk \" junk\n{\"b\": 1}", {R"({"b":1})"}},
      // Brackets inside strings are text.
      {R"({"a": "}{]["} {"b": "\"{"})", {R"({"a":"}{]["})", R"({"b":"\"{"})"}},
      // Bytes that are not UTF-8 are read as U+FFFD.
      {"{\"a\": \"\xff\"}", {"{\"a\":\"\\ufffd\"}"}},
      // Python's extensions to JSON are accepted.
      {R"({"a": NaN})", {R"({"a":NaN})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.text), c.objects) << c.text;
}

TEST(ConcatenatedJson, NestingBeyondTheCapIsDamageAndTheScanGoesOn) {
  std::string deep;
  for (std::size_t i = 0; i < JSON_CONCAT_MAX_DEPTH + 1; ++i) deep += "{\"k\":";
  deep += "1";
  for (std::size_t i = 0; i < JSON_CONCAT_MAX_DEPTH + 1; ++i) deep += "}";
  std::vector<Json> objects = concatenated_json_objects(deep + "\n{\"after\": 1}");
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(dumps_compact(objects.back()), R"({"after":1})");
  // The outermost object, deeper than the cap, is never one of them.
  for (const Json& object : objects) EXPECT_NE(dumps_compact(object).size(), deep.size()) << dumps_compact(object);

  std::string at_cap;
  for (std::size_t i = 0; i < JSON_CONCAT_MAX_DEPTH; ++i) at_cap += "[";
  for (std::size_t i = 0; i < JSON_CONCAT_MAX_DEPTH; ++i) at_cap += "]";
  EXPECT_EQ(compact(at_cap + "{\"z\":0}"), std::vector<std::string>{R"({"z":0})"});
}

TEST(ConcatenatedJson, HostileTextEndsAndTheRecordAfterItIsFound) {
  // Texts that make a decoder retrying at every character rescan to the end each
  // time: unclosed brackets, unclosed strings full of escaped quotes, and keys
  // without values.
  const std::string tail = "\n{\"session\": \"found\"}";
  const std::string hostile[] = {
      std::string(400000, '['),
      std::string(400000, '{'),
      "[" + std::string(400000, '"'),
      "\"" + std::string(400000, '\\') ,
      [] {
        std::string text = "\"";
        for (int i = 0; i < 200000; ++i) text += "\\\"";
        return text;
      }(),
      [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += "{\"a\":";
        return text;
      }(),
  };
  for (const std::string& text : hostile) {
    std::vector<std::string> objects = compact(text + tail);
    ASSERT_FALSE(objects.empty()) << text.substr(0, 20);
    EXPECT_EQ(objects.back(), R"({"session":"found"})") << text.substr(0, 20);
  }
}

TEST(ConcatenatedJson, AnUnfinishedValueIsLeftForTheNextPiece) {
  std::vector<std::string> seen;
  auto sink = [&](Json&& object) {
    seen.push_back(dumps_compact(object));
    return true;
  };
  const std::string text = "{\"a\":1}  {\"b\": {\"c\": 2}";
  std::size_t settled = scan_concatenated_json(text, false, sink);
  EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1})"});
  EXPECT_EQ(settled, text.find("{\"b\""));
  scan_concatenated_json(text.substr(settled) + "}", true, sink);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"b":{"c":2}})"}));

  bool stopped = false;
  seen.clear();
  scan_concatenated_json("{\"a\":1}{\"b\":2}", true,
                         [&](Json&& object) {
                           seen.push_back(dumps_compact(object));
                           return false;
                         },
                         &stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1})"});
}

class ConcatenatedJsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-json-concat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& bytes) {
    fs::path file = dir_ / "out.json";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  fs::path dir_;
};

TEST_F(ConcatenatedJsonFile, StopsAtTheRecordWantedAndReadsNoFurther) {
  // A record larger than the first piece read, then far more text than that.
  const std::string big(200000, 'x');
  const std::string text = "{\"first\": \"" + big + "\"}\n{\"second\": 2}\n" + std::string(3000000, ' ') + "{}";
  const fs::path file = write(text);
  std::vector<std::string> keys;
  ConcatenatedFileScan scan = scan_concatenated_json_file(file, text.size() * 2, [&](Json&& object) {
    keys.push_back(object.begin().key());
    return keys.size() < 2;
  });
  EXPECT_TRUE(scan.stopped);
  EXPECT_FALSE(scan.capped);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "second"}));
  EXPECT_LT(scan.bytes_read, text.size());
}

TEST_F(ConcatenatedJsonFile, TheByteCapEndsTheText) {
  const std::string text = "{\"a\": 1}\n{\"b\": {\"c\": 2}, \"d\": 3}";
  const fs::path file = write(text);
  std::vector<std::string> seen;
  auto sink = [&](Json&& object) {
    seen.push_back(dumps_compact(object));
    return true;
  };
  // Cut inside the second record: its complete inner object still counts.
  ConcatenatedFileScan scan = scan_concatenated_json_file(file, text.find(", \"d\""), sink);
  EXPECT_TRUE(scan.capped);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"c":2})"}));

  seen.clear();
  scan = scan_concatenated_json_file(file, text.size(), sink);
  EXPECT_FALSE(scan.capped);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"b":{"c":2},"d":3})"}));

  EXPECT_THROW(scan_concatenated_json_file(dir_ / "missing", 100, sink), std::system_error);
}

}  // namespace
}  // namespace trelbo::core
