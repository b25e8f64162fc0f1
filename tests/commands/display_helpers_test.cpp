/*
 * Checks how a command finds the project that a repository's config is linked to, and how rule
 * sections and statuses are classified. The first test puts each config through the quiet lookup
 * and then through the reporting one, with the console routed into string streams so that the
 * error text can be inspected. The second needs no console and compares plain answers.
 */
#include "commands/display_helpers.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli.hpp"
#include "display/output.hpp"

namespace {

using trelbo::core::Json;
namespace commands = trelbo::commands;

TEST(RequireProject, AnswersTheStoredIdOrReportsTheMissingLink) {
  struct Case {
    Json config;
    Json expected;  // null: not linked
  };
  // The number 0, an empty string, false and null all count as not linked, as does a config that
  // is no object. The string "0" is not empty, so it is a link, and an id keeps its JSON type: 42
  // stays a number, "17" a string.
  const std::vector<Case> cases = {
      {Json{{"project_id", 42}}, 42},   {Json{{"project_id", "17"}}, "17"},  {Json{{"project_id", "0"}}, "0"},
      {Json{{"project_id", 0}}, nullptr}, {Json{{"project_id", ""}}, nullptr}, {Json{{"project_id", false}}, nullptr},
      {Json{{"project_id", nullptr}}, nullptr}, {Json::object(), nullptr},     {Json(), nullptr},
      {Json::array({1}), nullptr},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    trelbo::display::Console console({.out = &out, .err = &err, .terminal = false, .echo_markup = true});
    trelbo::display::ConsoleOverride route(console);
    EXPECT_EQ(commands::linked_project_id(c.config), c.expected) << c.config.dump();
    EXPECT_EQ(commands::require_project(c.config, "Findings"), c.expected) << c.config.dump();
    EXPECT_EQ(err.str().empty(), !c.expected.is_null()) << c.config.dump();
    if (c.expected.is_null()) {
      EXPECT_TRUE(err.str().find("Findings: this repository is not linked") != std::string::npos) << err.str();
      bool ended = false;
      try {
        // With the third argument set, a missing link ends the command through cli::Exit with code
        // 1 instead of answering null.
        commands::require_project(c.config, "Findings", true);
      } catch (const trelbo::cli::Exit& e) {
        ended = e.code == 1;
      }
      EXPECT_TRUE(ended) << c.config.dump();
    }
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(RuleVocabulary, SectionsCarryTheirTypesAndRetiredStatusesAreKnown) {
  EXPECT_EQ(commands::rule_type_of_section("process"), "process");
  EXPECT_EQ(commands::rule_type_of_section("adrs"), "adr");
  EXPECT_EQ(commands::rule_type_of_section("invariants"), "check");
  EXPECT_EQ(commands::rule_type_of_section("metadata"), "");
  EXPECT_EQ(commands::RULE_SECTION_ORDER.front().first, "principles");
  for (const char* status : {"deprecated", "Superseded", "REJECTED"})
    EXPECT_TRUE(commands::is_inactive_rule_status(status)) << status;
  // A status that is no string counts as active and must not throw.
  for (Json status : {Json("active"), Json("draft"), Json(), Json(1)})
    EXPECT_FALSE(commands::is_inactive_rule_status(status)) << status.dump();
}

}  // namespace
