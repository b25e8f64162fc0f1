#include "core/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trelbo::core {
namespace {

std::string repeated(const std::string& item, std::size_t count, const char* open = "[", const char* close = "]") {
  std::string text = open;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + close;
}

JsonLimitError::Kind limit_kind(std::string_view text, const JsonReadLimits& limits) {
  try {
    loads(text, limits);
  } catch (const JsonLimitError& error) {
    return error.kind;
  }
  ADD_FAILURE() << "read within its limits";
  return JsonLimitError::Kind::deadline;
}

// Dense texts take many times their size in memory: a memory cap stops them
// whatever their size, on every reader (small texts, large ones, and texts
// read in parts on several threads).
TEST(JsonLimits, MemoryCapStopsDenseTexts) {
  const struct {
    const char* name;
    std::string text;
  } dense[] = {
      {"small list of dicts", repeated("{}", 20'000)},
      {"large list of dicts", repeated("{}", 200'000)},
      {"list of dicts read in parts", repeated("{}", 2'000'000)},
      {"list of lists read in parts", repeated("[]", 2'000'000)},
      {"list of short texts", repeated("\"\"", 300'000)},
      {"many keys", [] {
         std::string text = "{";
         for (int i = 0; i < 100'000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
         return text + "}";
       }()},
  };
  for (const auto& [name, text] : dense) {
    SCOPED_TRACE(name);
    JsonReadLimits limits;
    limits.max_memory = text.size();  // far below what the value takes
    EXPECT_EQ(limit_kind(text, limits), JsonLimitError::Kind::memory);
    limits.max_memory = text.size() * 64;
    EXPECT_NO_THROW(loads(text, limits));
  }
}

// The cap bounds what the reading holds at every moment, the storage a list or
// dict grows into included: a list of one-digit numbers, whose items alone fill
// the cap of a platform answer, is refused while its storage grows, and so is
// every other dense text, at every size, while records of ordinary values are
// read in full.
TEST(JsonLimits, GrowingStorageCountsAgainstTheCap) {
  const auto answer_cap = [](const std::string& text) { return (std::size_t{1} << 20) + 8 * text.size(); };
  const std::string record = R"({"id":"rule-0001","title":"Keep the API stable","status":"active","tags":["api"]})";
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"one-digit numbers", repeated("1", 3'000'000), false},
      {"one-digit numbers in a dict", "{\"data\":" + repeated("1", 3'000'000) + "}", false},
      {"dicts", repeated("{}", 2'000'000), false},
      {"one-letter texts", repeated("\"a\"", 1'500'000), false},
      {"short lists", repeated("[1,2,3,4,5,6,7,8,9,10]", 300'000), false},
      {"one-digit numbers, a few", repeated("1", 50'000), true},
      {"records", repeated(record, 60'000), true},
      {"records in a dict", "{\"rules\":" + repeated(record, 60'000) + "}", true},
      {"nine-digit numbers", repeated("123456789", 600'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReadLimits limits;
    limits.max_memory = answer_cap(c.text);
    if (c.read) {
      EXPECT_EQ(loads(c.text, limits), loads(c.text));
    } else {
      EXPECT_EQ(limit_kind(c.text, limits), JsonLimitError::Kind::memory);
    }
  }
}

// A text read in parts whose last part simdjson cannot read (NaN) is read
// again by the other readers; what the refused reading took is not charged to
// them. The cap is about the least that lets the same text without the NaN
// through.
TEST(JsonLimits, ARefusedReadingIsNotChargedAgain) {
  const std::string items = repeated("\"" + std::string(1000, 'x') + "\"", 4400, "", "");
  const std::string without = "[" + items + ",0]";
  const std::string with = "[" + items + ",NaN]";
  const auto fits = [&](std::size_t cap) {
    JsonReadLimits limits;
    limits.max_memory = cap;
    try {
      loads(without, limits);
      return true;
    } catch (const JsonLimitError&) {
      return false;
    }
  };
  std::size_t low = without.size() / 4, high = without.size() * 16;
  ASSERT_FALSE(fits(low));
  ASSERT_TRUE(fits(high));
  while (high - low > without.size() / 16) {
    const std::size_t middle = low + (high - low) / 2;
    (fits(middle) ? high : low) = middle;
  }
  JsonReadLimits limits;
  limits.max_memory = high + high / 4;  // the NaN's own row may cost a little more
  EXPECT_EQ(loads(with, limits).size(), 4401u);
}

TEST(JsonLimits, DeadlineStopsTheReading) {
  JsonReadLimits limits;
  limits.deadline = JsonReadLimits::Clock::now() - std::chrono::seconds(1);
  for (const std::string& text : {repeated("1", 50'000), repeated("{\"a\":[1]}", 200'000), repeated("0", 3'000'000)}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(limit_kind(text, limits), JsonLimitError::Kind::deadline);
  }
  limits.deadline = JsonReadLimits::Clock::now() + std::chrono::hours(1);
  EXPECT_EQ(loads(repeated("1", 50'000), limits).size(), 50'000u);
}

TEST(JsonLimits, TextCapAndErrorsAreJsonErrors) {
  JsonReadLimits limits;
  limits.max_text_bytes = 10;
  EXPECT_EQ(limit_kind("[1, 2, 3, 4, 5]", limits), JsonLimitError::Kind::memory);
  EXPECT_EQ(loads("[1, 2]", limits), Json::array({1, 2}));
  EXPECT_THROW(loads("[1,", limits), JsonError);
  // Callers that only tell good text from bad catch a limit as a JsonError.
  EXPECT_THROW(loads("[1, 2, 3, 4, 5]", limits), JsonError);
}

}  // namespace
}  // namespace trelbo::core
