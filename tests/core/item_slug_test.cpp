#include "core/item_slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace trelbo::core {
namespace {

constexpr ItemSlugRule RULE{.kind = "rule"};
constexpr ItemSlugRule MEMORY{.kind = "memory", .keep = "_", .max_length = 40};

// Names that differ only in what a key cannot hold (case, accents, compatibility
// forms, punctuation and spacing) share one key; the writer refuses the second.
TEST(ItemSlug, NamesThatFoldAlikeShareAKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u00dcn\u00efc\u00f6d\u00e9 rule", "unicode-rule"},
      {"Unicode Rule", "unicode-rule"},
      {"  unicode &  rule!  ", "unicode-rule"},
      {"U\u0308nicode rule", "unicode-rule"},           // a combining mark, not a precomposed letter
      {"\uff35nicode rule", "unicode-rule"},            // a fullwidth letter
      {"Stra\u00dfe", "strasse"},
      {"Strasse", "strasse"},
      {"\ufb01le check", "file-check"},                 // the "fi" ligature
      {"Caf\u00e9 \U0001F389", "cafe"},                 // a symbol is no letter: nothing is lost
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(item_slug(name, RULE), key) << name;
}

// Names whose letters a key cannot hold, or which a cut would make equal, keep
// keys of their own.
TEST(ItemSlug, NamesThatMustStayApart) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\u00dcn\u00efc\u00f6d\u00e9 rule", "\u00c4n\u00e4c\u00e4d\u00e4 rule"},
      {"\u03a9\u03bc\u03ad\u03b3\u03b1 rule", "\u0386\u03bb\u03c6\u03b1 rule"},  // Greek words beside a Latin one
      {"\u65e5\u672c", "\u4e2d\u6587"},
      {"\u041f\u0440\u0430\u0432\u0438\u043b\u043e", "\u0417\u0430\u043a\u043e\u043d"},
      {"---", "!!!"},
      {std::string(40, 'a') + " one", std::string(40, 'a') + " two"},
      {std::string(38, 'a') + "_x_1", std::string(38, 'a') + "_x_2"},
  };
  for (const ItemSlugRule& rule : {RULE, MEMORY}) {
    for (const auto& [first, second] : pairs) {
      EXPECT_NE(item_slug(first, rule), item_slug(second, rule)) << first << " / " << second;
      EXPECT_EQ(item_slug(first, rule), item_slug(first, rule));
    }
  }
}

TEST(ItemSlug, KeysStayWithinTheirLimitAndKeepTheirCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Token refresh", "token-refresh"},
      {"snake_case_Name", "snake_case_name"},
      {"__init__", "init"},
      {std::string(40, 'x'), std::string(40, 'x')},  // at the limit: nothing cut, no digest
      {"\u65e5\u672c\u8a9e", "memory-77710aedc74e"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(item_slug(name, MEMORY), key) << name;
  for (const std::string& name : std::vector<std::string>{std::string(41, 'x'), std::string(39, 'x') + "- y", "\u03a9 " + std::string(60, 'b')}) {
    const std::string key = item_slug(name, MEMORY);
    EXPECT_LE(key.size(), 40u) << key;
    EXPECT_NE(key.back(), '-') << key;
    EXPECT_NE(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), 0u) << key;
  }
  EXPECT_EQ(item_slug(std::string(60, 'b'), RULE), std::string(60, 'b'));
}

}  // namespace
}  // namespace trelbo::core
