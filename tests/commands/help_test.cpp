/*
 * Checks the help command by building the whole command line in-process and running it with
 * captured streams. Help topics are printed through the console, while the parser's own --help
 * text and usage errors go to separate out and err streams, so each test can also assert that the
 * other channels stayed empty. Further tests look at the two help texts themselves, so that they
 * keep their shape and name each rule type that can be added.
 */
#include "commands/help.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "commands/command_table.hpp"
#include "config/personal_layer.hpp"
#include "display/output.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using trelbo::commands::CONCEPTS_TEXT;
using trelbo::commands::RULES_TEXT;

// Keeps the channels apart: a topic shows up in console, the parser's help in out and its usage
// errors in err.
struct Outcome {
  int code;
  std::string console;  // what reached the console, markup as handed over
  std::string out;
  std::string err;
};

// With echo_markup false the console acts as a colour terminal and writes real escape sequences,
// which only the colour test needs. The command tree is built anew on each call, so no parse state
// is left over from an earlier run.
Outcome run(std::vector<std::string> args, bool echo_markup = true) {
  std::ostringstream console_out, console_err, out, err;
  trelbo::display::Console console({.out = &console_out, .err = &console_err, .terminal = !echo_markup,
                                    .width = 100, .no_color = false, .dumb = false, .echo_markup = echo_markup});
  trelbo::display::ConsoleOverride route(console);
  CLI::App root{"trelbo"};
  trelbo::cli::build_root(root, trelbo::commands::command_table());
  // The program name has to go in before the pointers are collected. argv only borrows the strings
  // in args, so changing args after that could leave it pointing at freed memory.
  args.insert(args.begin(), "trelbo");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  int code = trelbo::cli::run_app(root, static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, console_out.str(), out.str(), err.str()};
}

// The search resumes one character after each hit, so overlapping matches are counted too; an
// empty part must not be passed.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The line character takes three bytes in UTF-8, so it is appended as a string once per column.
// The width is the title's length: "trelbo concepts" has 15 characters and "Rules" has 5.
std::string rule_of(int width) {
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "\u2500";
  return rule;
}

TEST(HelpCommand, BareHelpPrintsTheConceptsSectionOnce) {
  Outcome outcome = run({"help"});
  EXPECT_EQ(outcome.code, 0);
  // The blank line, the title, its rule, then the text as handed to the Markdown
  // renderer (which shows the final line break as one more, empty, line).
  EXPECT_EQ(outcome.console, "\ntrelbo concepts\n" + rule_of(15) + "\n" + std::string(CONCEPTS_TEXT) + "\n");
  EXPECT_EQ(count(outcome.console, "trelbo concepts"), 1u);
  EXPECT_EQ(outcome.console.find("Rule types"), std::string::npos);
  EXPECT_TRUE(outcome.out.empty());
  EXPECT_TRUE(outcome.err.empty());
}

// The concepts name every rule type `rules add -t` takes.
TEST(HelpCommand, HelpRulesNamesEveryRuleTypeThatCanBeAdded) {
  const std::string text(RULES_TEXT);
  // The types come from the configuration's own list, so a type added there without a bold entry
  // in the help text fails here.
  for (std::string_view type : trelbo::config::PERSONAL_RULE_TYPES)
    EXPECT_NE(text.find("**" + std::string(type) + "**"), std::string::npos) << type;
}

TEST(HelpCommand, HelpRulesPrintsOnlyTheRulesSection) {
  Outcome outcome = run({"help", "rules"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.console, "\nRules\n" + rule_of(5) + "\n" + std::string(RULES_TEXT) + "\n");
  EXPECT_EQ(outcome.console.find("trelbo concepts"), std::string::npos);
}

TEST(HelpCommand, SectionsUseTheirColours) {
  // On a colour terminal the title carries the section's colour: blue, then purple.
  EXPECT_NE(run({"help"}, false).console.find("\x1b[1;34mtrelbo concepts"), std::string::npos);
  EXPECT_NE(run({"help", "rules"}, false).console.find("\x1b[1;38;5;129mRules"), std::string::npos);
}

TEST(HelpCommand, TextsKeepTheirLinesAndEndWithABreak) {
  // This counts line breaks, which equals the number of lines only because both texts end with a
  // break, as checked below.
  auto lines = [](std::string_view text) { return count(std::string(text), "\n"); };
  EXPECT_EQ(lines(CONCEPTS_TEXT), 15u);
  EXPECT_EQ(lines(RULES_TEXT), 25u);
  EXPECT_EQ(CONCEPTS_TEXT.back(), '\n');
  EXPECT_EQ(RULES_TEXT.back(), '\n');
  // Only fences with nothing after them on the line are counted; one that names a language would
  // not match.
  EXPECT_EQ(count(std::string(RULES_TEXT), "```\n"), 4u);
  EXPECT_NE(RULES_TEXT.find("trelbo rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"),
            std::string_view::npos);
}

TEST(HelpCommand, WorkflowLinesSayWhatEachCommandDoes) {
  // sync uploads the recorded commits as well as refreshing: a line that only
  // says "pull" sends a user elsewhere to upload.
  const std::string text(CONCEPTS_TEXT);
  EXPECT_NE(text.find("`trelbo sync` \u2014 upload recorded commits and refresh the cached rules and context\n"),
            std::string::npos);
  EXPECT_EQ(text.find("pull latest"), std::string::npos);
}

TEST(HelpCommand, UnknownTopicIsAUsageError) {
  // The topic is refused while the arguments are parsed, so no section reaches the console and the
  // exit code is 2.
  Outcome outcome = run({"help", "memories"});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_NE(outcome.err.find("Error: No such command 'memories'."), std::string::npos) << outcome.err;
  EXPECT_TRUE(outcome.console.empty());
}

TEST(HelpCommand, GroupHelpListsTheTopic) {
  // The parser writes this text itself, which is why it is looked for in out and the console stays
  // empty.
  Outcome outcome = run({"help", "--help"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.out.find("Learn about trelbo concepts."), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("rules  Learn about rules \u2014 processes, patterns, and principles."),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.console.empty());
}

}  // namespace
