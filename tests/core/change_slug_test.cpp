/*
 * Tests which strings count as change slugs and how slugs are drawn from the provenance of an
 * attestation. Both matter for paths, since separators and dots must never pass as a slug.
 */
#include "core/change_slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelbo::core {
namespace {

// --- Change slugs and provenance -------------------------------------------------------------

TEST(ChangeSlug, PatternAdmitsLowercaseDigitsHyphensAndUnderscores) {
  for (std::string slug : {"a", "0", "add-auth", "data_trace", "adhoc-20240102-3", "x-_-y"})
    EXPECT_TRUE(is_change_slug(slug)) << slug;
  EXPECT_TRUE(is_change_slug(std::string(128, 'a')));
  // Hyphens and underscores are allowed inside a slug but not as its first character. The newline
  // cases matter because in many regex dialects $ also matches just before a final newline.
  for (std::string slug : {"", "Add", "-x", "_x", "a b", "a/b", "..", "a.b", "é", "slug\n", "slug\n\n"})
    EXPECT_FALSE(is_change_slug(slug)) << slug;
  // Together with the 128-character slug accepted above, this fixes the length limit from both
  // sides.
  EXPECT_FALSE(is_change_slug(std::string(129, 'a')));
  // Callers that only match at the start get a full match all the same.
  EXPECT_FALSE(change_spec_slug_re().match("good\n"));
  EXPECT_FALSE(change_spec_slug_re().match("good/../../etc"));
  EXPECT_TRUE(change_spec_slug_re().match("good"));
}

TEST(ChangeSlug, ProvenanceNamesItsChangeSpecs) {
  struct Case {
    const char* attestation;
    std::vector<std::string> slugs;
  };
  // Slugs keep the order of first appearance, ref before refs: b, a, b and then c gives b, a, c.
  // Entries of another type are skipped, and malformed values give an empty list rather than an
  // exception.
  const std::vector<Case> cases = {
      {R"({"provenance": {"type": "spec", "ref": "add-auth"}})", {"add-auth"}},
      {R"({"provenance": {"type": "spec", "ref": ".trelbo/changes/add-auth/proposal.md"}})", {"add-auth"}},
      {R"({"provenance": {"type": "spec", "ref": "add-auth/"}})", {"add-auth"}},
      {R"({"provenance": {"type": "spec", "ref": ["b", "a", "b"], "refs": ["c"]}})", {"b", "a", "c"}},
      {R"({"provenance": [{"type": "spec", "ref": "one"}, {"type": "ticket", "ref": "two"}]})", {"one"}},
      {R"({"provenance": {"type": "ticket", "ref": "jira-12"}})", {}},
      {R"({"provenance": {"type": "spec", "ref": "../../etc/passwd"}})", {}},
      {R"({"provenance": {"type": "spec", "ref": "Not A Slug"}})", {}},
      {R"({"provenance": {"type": "spec", "ref": 7}})", {}},
      {R"({"provenance": "spec"})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_change_spec_slugs(Json::parse(c.attestation)), c.slugs) << c.attestation;
}

}  // namespace
}  // namespace trelbo::core
