#pragma once
// The key a named item is stored under (a personal rule, memory or skill): one
// rule for every kind, so that two items of different names never share a key
// unless the names differ only in what a key cannot hold (letter case, accents,
// punctuation, spacing), and a key shared anyway is caught by the writer.
#include <cstddef>
#include <string>
#include <string_view>

namespace trelbo::core {

struct ItemSlugRule {
  std::string_view kind;            // "rule", "memory", "skill": the prefix of a key made of a digest alone
  std::string_view keep = {};       // characters kept besides a-z and 0-9 ("-" always joins)
  std::size_t max_length = 0;       // 0: no limit
};

// The key of `name`: its letters folded to their base form (compatibility
// decomposition, accents dropped, case folded: "Ünïcödé" is "unicode", "Straße"
// "strasse"), every run of other characters a single "-", no "-" (or kept
// character) at either end. A letter or digit no key can hold (another script)
// adds a short digest of the name, as does a cut at `max_length`, so names that
// differ there still get keys of their own. A name that keeps nothing is the
// kind and a digest of the name ("rule-1a2b3c4d5e6f").
std::string item_slug(std::string_view name, const ItemSlugRule& rule);

}  // namespace trelbo::core
