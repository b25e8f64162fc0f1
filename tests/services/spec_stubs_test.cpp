/*
 * Checks the document templates as plain text, without touching any files: placeholders, final
 * newline, order, distinctness and headings, then what the filling functions make of them. Several
 * tests loop over TECHNICAL_DELTA_TEMPLATES, so a stub added to that table is covered by the brace
 * and distinctness checks, but its key must also be entered in the order test.
 */
#include "services/spec_stubs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace trelbo::services {
namespace {

// Moves on by one character and not by the length of the match, so overlapping matches count: aa
// is found twice in aaa. An empty search text would match at every position, which is why the
// caller skips it.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Callers fill the templates by plain replacement and the sync compares files with
// them, so a stray brace would leak into a written file or break a comparison.
TEST(SpecStubs, BracesAreOnlyTheDeclaredPlaceholders) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view placeholder;
    std::size_t occurrences;
  };
  std::vector<Case> cases = {
      {"proposal", PROPOSAL_TEMPLATE, "", 0},
      {"design", DESIGN_TEMPLATE, "{affected_elements}", 1},
      {"design without context", DESIGN_TEMPLATE_NO_CONTEXT, "", 0},
      {"tasks", TASKS_TEMPLATE, "", 0},
      {"delta", DELTA_SPEC_TEMPLATE, "", 0},
      {"capability", CAPABILITY_DELTA_TEMPLATE, "{domain}", 2},
  };
  for (const auto& [key, text] : TECHNICAL_DELTA_TEMPLATES) cases.push_back({key, text, "", 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(c.text.empty());
    EXPECT_EQ(c.text.back(), '\n');
    std::size_t expected = c.placeholder.empty() ? 0 : c.occurrences;
    // Single braces are counted, not just whole placeholders, so a stray or misspelled one shows
    // up. For capability, two {domain} allow exactly two of each brace.
    EXPECT_EQ(count(c.text, "{"), expected);
    EXPECT_EQ(count(c.text, "}"), expected);
    if (!c.placeholder.empty()) EXPECT_EQ(count(c.text, c.placeholder), c.occurrences);
  }
}

TEST(SpecStubs, TechnicalDeltasInWriteOrder) {
  std::vector<std::string_view> keys;
  for (const auto& entry : TECHNICAL_DELTA_TEMPLATES) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"architecture", "data_model", "surface_area",
                                                  "data_flows", "external_services", "tech_stack",
                                                  "rules"}));
  EXPECT_EQ(TECHNICAL_DELTA_TEMPLATES[0].second, ARCHITECTURE_DELTA_TEMPLATE);
  // Index 6 is the last of the seven keys listed above.
  EXPECT_EQ(TECHNICAL_DELTA_TEMPLATES[6].second, RULES_DELTA_TEMPLATE);
  ASSERT_NE(technical_delta_template("tech_stack"), nullptr);
  EXPECT_EQ(*technical_delta_template("tech_stack"), TECH_STACK_DELTA_TEMPLATE);
  // The general delta has a template of its own but is not a technical one, so the lookup gives a
  // null pointer for its key.
  EXPECT_EQ(technical_delta_template("capabilities"), nullptr);
  EXPECT_EQ(technical_delta_template("delta"), nullptr);
}

// The stub test of the sync tells the files apart by their text, so no two stubs may
// be equal (a technical file holding another file's stub must count as edited).
TEST(SpecStubs, StubsAreDistinct) {
  std::vector<std::string_view> texts = {DELTA_SPEC_TEMPLATE, CAPABILITY_DELTA_TEMPLATE};
  for (const auto& entry : TECHNICAL_DELTA_TEMPLATES) texts.push_back(entry.second);
  // Starting j after i compares each pair once: two texts plus seven make nine, hence 36
  // comparisons.
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]) << i << " " << j;
}

TEST(SpecStubs, SectionsThatCallersRelyOn) {
  for (std::string_view heading : {"## ADDED", "## MODIFIED", "## REMOVED"}) {
    EXPECT_NE(DELTA_SPEC_TEMPLATE.find(std::string(heading) + "\n<!--"), std::string_view::npos) << heading;
  }
  EXPECT_NE(DESIGN_TEMPLATE.find("### Affected Elements\n{affected_elements}"), std::string_view::npos);
  EXPECT_EQ(DESIGN_TEMPLATE_NO_CONTEXT.find("Affected Elements"), std::string_view::npos);
  // The design without context is the design with the affected-elements section taken out.
  std::string without = design_with_context("");
  // Of the three newlines, one ends the heading, one ends the emptied placeholder line and one is
  // the blank line after it.
  auto at = without.find("### Affected Elements\n\n\n");
  ASSERT_NE(at, std::string::npos);
  without.erase(at, std::string_view("### Affected Elements\n\n\n").size());
  EXPECT_EQ(without, DESIGN_TEMPLATE_NO_CONTEXT);
}

TEST(SpecStubs, Filling) {
  std::string capability = capability_delta_for("billing-export");
  EXPECT_EQ(capability.find("{"), std::string::npos);
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(capability.rfind("# Capability Delta: billing-export\n", 0), 0u);
  EXPECT_NE(capability.find("deltas/billing-export.md"), std::string::npos);
  // The inserted text brings its own newline and lands directly under the heading.
  std::string design = design_with_context("- api (service): the public API\n");
  EXPECT_NE(design.find("### Affected Elements\n- api (service): the public API\n"), std::string::npos);
  EXPECT_EQ(design.find("{"), std::string::npos);
}

}  // namespace
}  // namespace trelbo::services
