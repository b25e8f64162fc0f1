/*
 * Exercises the constraint checker at two levels: whole rules go through evaluate_guardrails,
 * which picks the constraint rules, resolves their configuration and returns rows, while single
 * checks go straight to evaluate_check. Diff-based tests build their input as text with
 * new_file_diff and need no repository. The WorkingTree fixture creates a temporary git repository
 * with a sibling directory outside it, so that checks which look at files meet real links, pipes
 * and deleted paths. Most tests are tables of cases compared on exact message text, so rewording a
 * message in the checker means changing it here too. The last fixture test joins both halves by
 * feeding git's own staged diff and name list into evaluate_guardrails.
 */
#include "services/constraint_checker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace constraint_checker;

// Suffix that evaluate_guardrails puts on the message of an unevaluated row. The selection table
// below spells it out in full instead of using this constant.
constexpr const char* NOT_CHECKED = " — this constraint is not checked";

// A git-style diff adding `lines` to the new file `path`, with exact hunk counts.
std::string new_file_diff(const std::string& path, const std::vector<std::string>& lines) {
  // The header mirrors what git prints for a new file: /dev/null as the old side and a b/ prefix
  // on the new one. The new-side name is what file selection reads.
  std::string out = "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\n" +
                    "index 0000000..e69de29\n--- /dev/null\n+++ b/" + path + "\n";
  // The count matters because an entry such as "++ b/README.md" is written as "+++ b/README.md",
  // the same text as a file header. Only its place inside a hunk of known length tells the two
  // apart.
  out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  // An entry ending in a carriage return comes out as a CRLF line, which some cases rely on.
  for (const auto& line : lines) out += "+" + line + "\n";
  return out;
}

// Builds a minimal active constraint. The configuration is stored as JSON text rather than as a
// nested object, so each rule made here also passes through the decoding step of parse_config.
// Status and defaultSeverity are left out, so severity comes from the configuration or ends up as
// "warning".
Json constraint(const std::string& config_json, const std::string& name = "rule") {
  Json rule = {{"ruleType", "constraint"}, {"name", name}};
  rule["checkCondition"] = config_json;
  return rule;
}

// ---------------------------------------------------------------------------
// Rule selection, configuration and dispatch

struct RuleCase {
  // The fields after has_row have defaults, so a case that expects no row can stop there.
  const char* label;
  const char* rule;  // JSON
  // False means the rule is not selected at all, which differs from a selected rule that could not
  // be evaluated: that one still yields a row, with unevaluated set.
  bool has_row;
  const char* slug = "";
  bool passed = false;
  bool unevaluated = false;
  const char* severity = "";
  const char* message = "";
};

// Each case isolates one step of the resolution: is the rule selected, which field supplies the
// configuration, which supplies the check type, and which supplies the severity.
TEST(EvaluateGuardrails, SelectsRulesAndResolvesConfigurationTypeAndSeverity) {
  // The added text holds "hello", so a case looking for it passes and one looking for "nope"
  // fails. Configurations without patterns pass trivially, which is enough to show that the
  // configuration was found and run.
  const std::string diff = new_file_diff("app.py", {"hello world"});
  // The cases keep pointers into this string through c_str(), so it must be declared before the
  // table and stay unchanged while the table is in use.
  const std::string found = "All required patterns found";
  // The max_file_lines cases use the distinct limits 10, 7 and 3, so the limit in the message
  // shows which configuration was run. They look for app.py under ".", so they pass as long as the
  // directory the test runs in holds no app.py of more than 3 lines.
  const RuleCase cases[] = {
      {"no ruleType", R"({"name":"r","checkCondition":{"check_type":"diff_must_contain"}})", false},
      {"ruleType in other case",
       R"({"ruleType":"Constraint","name":"r","checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"other rule type",
       R"({"ruleType":"convention","name":"r","checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"status in other case",
       R"({"ruleType":"constraint","status":"Active","checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"empty status",
       R"({"ruleType":"constraint","status":"","checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"null status",
       R"({"ruleType":"constraint","status":null,"checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"draft status",
       R"({"ruleType":"constraint","status":"draft","checkCondition":{"check_type":"diff_must_contain"}})",
       false},
      {"guardrail without status, no name",
       R"({"ruleType":"guardrail","checkCondition":{"check_type":"diff_must_contain","patterns":["hello"]}})",
       true, "unknown", true, false, "warning", found.c_str()},
      {"accepted status",
       R"({"ruleType":"constraint","status":"accepted","name":"a","checkCondition":{"check_type":"diff_must_contain"}})",
       true, "a", true, false, "warning", found.c_str()},
      {"checkCondition as a JSON text",
       R"({"ruleType":"constraint","name":"t","checkCondition":"{\"check_type\":\"diff_must_contain\",\"patterns\":[\"hello\"]}"})",
       true, "t", true, false, "warning", found.c_str()},
      {"invariantCondition when checkCondition is absent",
       R"({"ruleType":"constraint","name":"i","invariantCondition":"{\"check_type\":\"diff_must_contain\",\"patterns\":[\"nope\"]}"})",
       true, "i", false, false, "warning", "Missing required patterns: nope"},
      {"invariantCondition when checkCondition is empty",
       R"({"ruleType":"constraint","name":"i","checkCondition":"","invariantCondition":{"check_type":"diff_must_contain"}})",
       true, "i", true, false, "warning", found.c_str()},
      {"invariantCondition when checkCondition is null",
       R"({"ruleType":"constraint","name":"i","checkCondition":null,"invariantCondition":{"check_type":"diff_must_contain"}})",
       true, "i", true, false, "warning", found.c_str()},
      {"condition text that is not JSON: no fallback to defaultConfig",
       R"({"ruleType":"constraint","name":"n","defaultSeverity":"error","checkCondition":"no secrets in code","defaultConfig":{"check_type":"diff_must_contain"}})",
       true, "n", false, true, "error", "no evaluable config — this constraint is not checked"},
      {"empty object text", R"({"ruleType":"constraint","name":"e","checkCondition":"{}"})", true, "e",
       false, true, "warning", "no evaluable config — this constraint is not checked"},
      {"null text", R"({"ruleType":"constraint","name":"e","checkCondition":"null"})", true, "e", false,
       true, "warning", "no evaluable config — this constraint is not checked"},
      {"empty array text", R"({"ruleType":"constraint","name":"e","checkCondition":"[]"})", true, "e",
       false, true, "warning", "no evaluable config — this constraint is not checked"},
      {"zero text", R"({"ruleType":"constraint","name":"e","checkCondition":"0"})", true, "e", false,
       true, "warning", "no evaluable config — this constraint is not checked"},
      {"false text", R"({"ruleType":"constraint","name":"e","checkCondition":"false"})", true, "e",
       false, true, "warning", "no evaluable config — this constraint is not checked"},
      {"non-empty array text is no configuration either",
       R"({"ruleType":"constraint","name":"e","checkCondition":"[1]"})", true, "e", false, true,
       "warning", "no evaluable config — this constraint is not checked"},
      {"nothing at all", R"({"ruleType":"constraint","name":"e"})", true, "e", false, true, "warning",
       "no evaluable config — this constraint is not checked"},
      {"defaultConfig when no condition",
       R"({"ruleType":"constraint","name":"d","defaultConfig":{"check_type":"diff_must_contain"}})",
       true, "d", true, false, "warning", found.c_str()},
      {"no-evaluable row keeps the rule's severity",
       R"({"ruleType":"constraint","name":"d","defaultSeverity":"info","checkCondition":"{}","defaultConfig":{"severity":"error"}})",
       true, "d", false, true, "info", "no evaluable config — this constraint is not checked"},
      {"configuration severity wins",
       R"({"ruleType":"constraint","name":"s","defaultSeverity":"warning","checkCondition":{"check_type":"diff_must_contain","severity":"error"}})",
       true, "s", true, false, "error", found.c_str()},
      {"empty configuration severity falls back",
       R"({"ruleType":"constraint","name":"s","defaultSeverity":"info","checkCondition":{"check_type":"diff_must_contain","severity":""}})",
       true, "s", true, false, "info", found.c_str()},
      {"checkType of the rule",
       R"({"ruleType":"constraint","name":"m","checkCondition":{"max_lines":10}})", true, "m", false,
       true, "warning", "missing check_type — this constraint is not checked"},
      {"checkType of the rule runs the line check",
       R"({"ruleType":"constraint","name":"m","checkType":"max_file_lines","checkCondition":{"max_lines":10}})",
       true, "m", true, false, "warning", "All files under 10 lines"},
      {"empty check_type in the configuration falls back to checkType",
       R"({"ruleType":"constraint","name":"m","checkType":"max_file_lines","checkCondition":{"check_type":"","max_lines":7}})",
       true, "m", true, false, "warning", "All files under 7 lines"},
      {"check_type of the rule, last choice",
       R"({"ruleType":"constraint","name":"m","check_type":"max_file_lines","checkCondition":{"max_lines":3}})",
       true, "m", true, false, "warning", "All files under 3 lines"},
      {"missing check_type carries the resolved severity",
       R"({"ruleType":"constraint","name":"m","checkCondition":{"severity":"error","patterns":["x"]}})",
       true, "m", false, true, "error", "missing check_type — this constraint is not checked"},
      {"hyphenated type is unknown",
       R"({"ruleType":"constraint","name":"u","checkCondition":{"check_type":"diff-must-contain"}})",
       true, "u", false, true, "warning",
       "unknown check_type 'diff-must-contain' — this constraint is not checked"},
      {"unknown type",
       R"({"ruleType":"constraint","name":"u","checkCondition":{"check_type":"max_lines"}})", true, "u",
       false, true, "warning", "unknown check_type 'max_lines' — this constraint is not checked"},
      {"non-text type is written as text",
       R"({"ruleType":"constraint","name":"u","checkCondition":{"check_type":5}})", true, "u", false,
       true, "warning", "unknown check_type '5' — this constraint is not checked"},
  };
  for (const auto& c : cases) {
    // Each rule is evaluated alone, so a row can come from no other case.
    const auto rows = evaluate_guardrails({core::loads(c.rule)}, diff, {"app.py"}, ".");
    if (!c.has_row) {
      EXPECT_TRUE(rows.empty()) << c.label;
      continue;
    }
    // The fatal form is needed here, since the lines below index rows[0]. A failure therefore ends
    // the whole table, not just this case.
    ASSERT_EQ(rows.size(), 1u) << c.label;
    EXPECT_EQ(rows[0].slug, c.slug) << c.label;
    EXPECT_EQ(rows[0].passed, c.passed) << c.label;
    EXPECT_EQ(rows[0].unevaluated, c.unevaluated) << c.label;
    EXPECT_EQ(rows[0].severity, c.severity) << c.label;
    EXPECT_EQ(rows[0].message, c.message) << c.label;
  }
}

// Rows are matched to rules by position, not by name: two rules called "same" give two rows, and
// rules that are not selected leave no gap.
TEST(EvaluateGuardrails, OneRowPerSelectedRuleInRuleOrder) {
  EXPECT_TRUE(evaluate_guardrails({}, "", {}, ".").empty());
  const std::string diff = new_file_diff("a.txt", {"TODO: later"});
  const std::vector<Json> rules = {
      constraint(R"({"check_type":"diff_must_not_contain","patterns":["TODO"]})", "same"),
      Json::array({1, 2}),  // not a mapping: not a constraint
      Json{{"ruleType", "convention"}, {"name", "skipped"}},
      constraint(R"({"check_type":"diff_must_contain","patterns":["TODO"]})", "same"),
      constraint("{}", "last"),
  };
  // Of the five rules, those at index 1 and 2 are not constraints, so rules 0, 3 and 4 become rows
  // 0, 1 and 2.
  const auto rows = evaluate_guardrails(rules, diff, {"a.txt"}, ".");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].slug, "same");
  EXPECT_EQ(rows[0].message, "Found forbidden patterns: TODO");
  EXPECT_EQ(rows[1].slug, "same");
  // This row comes from rules[3], which requires the very text that rules[0] forbids. The
  // differing messages prove that the order was kept although the slugs are equal.
  EXPECT_EQ(rows[1].message, "All required patterns found");
  EXPECT_EQ(rows[2].slug, "last");
  EXPECT_TRUE(rows[2].unevaluated);
}

// A configuration value of the wrong type must neither pass silently nor stop the run. It yields a
// failed, unevaluated row that names the offending key.
TEST(EvaluateGuardrails, AMalformedRuleIsReportedAloneAndTheOthersStillRun) {
  // The added line contains "password", so the well-formed rule at the end has something to find
  // after seven bad ones.
  const std::string diff = new_file_diff("a.py", {"password = 'x'"});
  const std::vector<Json> rules = {
      constraint(R"({"check_type":"diff_must_not_contain","patterns":"password","severity":"error"})", "text"),
      constraint(R"({"check_type":"diff_must_not_contain","patterns":[5]})", "number"),
      constraint(R"({"check_type":"paths_must_exist","paths":"README.md"})", "paths"),
      constraint(R"({"check_type":"max_file_lines","max_lines":"500"})", "limit"),
      constraint(R"({"check_type":"sibling_file_required","source_pattern":["*.py"],"sibling_pattern":"t"})", "source"),
      constraint(R"({"check_type":"file_must_exist_when","trigger":["*.py"],"required":[["x"]]})", "required"),
      constraint(R"({"check_type":"diff_must_not_contain","patterns":["password"],"file_patterns":"*.py"})", "files"),
      constraint(R"({"check_type":"diff_must_not_contain","patterns":["password"]})", "good"),
  };
  const auto rows = evaluate_guardrails(rules, diff, {"a.py"}, ".");
  ASSERT_EQ(rows.size(), 8u);
  // Holds the first seven rows in rule order. The eighth belongs to the valid rule and is checked
  // separately below.
  const std::pair<const char*, const char*> expected[] = {
      {"text", "invalid config: 'patterns' must be a list of texts"},
      {"number", "invalid config: 'patterns' must be a list of texts"},
      {"paths", "invalid config: 'paths' must be a list of texts"},
      {"limit", "invalid config: 'max_lines' must be a number"},
      {"source", "invalid config: 'source_pattern' must be a text"},
      {"required", "invalid config: 'required' must be a list of texts"},
      {"files", "invalid config: 'file_patterns' must be a list of texts"},
  };
  // Slug and index run in step, so a new malformed rule must be inserted at the same position in
  // both lists, and the row count and the index 7 below must follow.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(rows[i].slug, expected[i].first);
    EXPECT_FALSE(rows[i].passed) << expected[i].first;
    EXPECT_TRUE(rows[i].unevaluated) << expected[i].first;
    EXPECT_EQ(rows[i].message, std::string(expected[i].second) + NOT_CHECKED);
  }
  // Severity is resolved even though the rest of the configuration is rejected, so a broken rule
  // of severity "error" is still reported as an error.
  EXPECT_EQ(rows[0].severity, "error");
  EXPECT_FALSE(rows[7].passed);
  EXPECT_FALSE(rows[7].unevaluated);
  EXPECT_EQ(rows[7].message, "Found forbidden patterns: password");
}

TEST(ParseConfig, DecodesTextsKeepsMappingsAndFallsBack) {
  // The text is decoded as JSON despite the white space around it.
  EXPECT_EQ(parse_config(core::loads(R"({"checkCondition":" {\"a\": 1} "})")), core::loads(R"({"a":1})"));
  // Text that does not parse ends the search: the result is empty although a usable defaultConfig
  // is present.
  EXPECT_FALSE(parse_config(core::loads(R"({"checkCondition":"{oops","defaultConfig":{"a":1}})")));
  // A list given directly, not as text, is passed over, and the search goes on to defaultConfig.
  EXPECT_EQ(parse_config(core::loads(R"({"checkCondition":[1],"defaultConfig":{"b":2}})")),
            core::loads(R"({"b":2})"));
  // An empty mapping is returned as it is. Treating it as unusable is left to evaluate_guardrails,
  // which reports "no evaluable config" for the text "{}".
  EXPECT_EQ(parse_config(core::loads(R"({"invariantCondition":{}})")), Json::object());
  // Decoded text is returned whatever its JSON type, unlike the direct list above. A caller must
  // therefore still check that it got a mapping.
  EXPECT_EQ(parse_config(core::loads(R"({"checkCondition":"[1, 2]"})")), core::loads("[1,2]"));
}

// ---------------------------------------------------------------------------
// Added lines

TEST(AddedLines, TakesTheNewSideOfHunksAndNothingElse) {
  // A hunk with a removed line, context lines and three added lines: "int c;", "++count;" and an
  // empty one. The expected text ends in a line feed because joining those three puts a separator
  // before the empty last line.
  const std::string modified =
      "diff --git a/m.c b/m.c\nindex 1..2 100644\n--- a/m.c\n+++ b/m.c\n"
      "@@ -1,4 +1,5 @@\n int a;\n-int b;\n+int c;\n+++count;\n \n+\n int d;\n"
      "\\ No newline at end of file\n";
  // In the separator case the literal is split after \x1c because a hexadecimal escape would
  // otherwise take the following "c" as one more digit.
  struct Case {
    const char* label;
    std::string diff;
    // Added lines joined by line feeds, with none after the last, so "+a" and "+b" give "a\nb".
    std::string expected;
  } cases[] = {
      {"hunk content: removed and context lines are left out, an empty added line stays",
       modified, "int c;\n++count;\n"},
      {"bare fragment without headers", "+a\n+b\n c\n-d\n", "a\nb"},
      {"header lines outside hunks are never content", "+++ b/x\n--- a/x\n+kept\n", "kept"},
      {"CRLF lines lose the carriage return", new_file_diff("w.txt", {"one\r", "two\r"}), "one\ntwo"},
      {"form feed and other separators stay inside a line", new_file_diff("f.el", {"a\fb\x1c" "c", "d\u2028e"}),
       "a\fb\x1c" "c\nd\u2028e"},
      {"files follow one another", new_file_diff("a", {"1"}) + new_file_diff("b", {"2", "3"}), "1\n2\n3"},
      {"no added line", "diff --git a/x b/x\ndeleted file mode 100644\n--- a/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-gone\n",
       ""},
      {"invalid UTF-8 reads as replacement characters", new_file_diff("l.txt", {"caf\xe9 ok"}),
       "caf\xef\xbf\xbd ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(added_lines(c.diff), c.expected) << c.label;
}

TEST(AddedLines, FileSelectionFollowsTheNewFileHeaders) {
  // Six new files in one diff, each with content that identifies it. The last three have names
  // that git writes with a trailing tab or in quotes with escapes, and these must be decoded
  // before they can match the list of changed files.
  const std::string diff =
      new_file_diff("src/pkg/mod.py", {"py line"}) + new_file_diff("README.md", {"md line"}) +
      // Content that looks like a header must not move later lines to another file.
      new_file_diff("docs/a.py", {"++ b/README.md", "hidden in py"}) +
      // git ends the header with a tab when the name holds a space, and quotes odd names.
      "diff --git a/my file.py b/my file.py\n--- /dev/null\n+++ b/my file.py\t\n@@ -0,0 +1 @@\n+spaced\n" +
      "diff --git \"a/t\\tab.py\" \"b/t\\tab.py\"\n--- /dev/null\n+++ \"b/t\\tab.py\"\n@@ -0,0 +1 @@\n+tabbed\n" +
      "diff --git \"a/\\303\\251.py\" \"b/\\303\\251.py\"\n--- /dev/null\n+++ \"b/\\303\\251.py\"\n@@ -0,0 +1 @@\n+accented\n";
  // These are the plain names, as a changed-file list holds them. The octal \303\251 in the diff
  // header stands for the two bytes \xc3\xa9 here.
  const std::vector<std::string> files = {"src/pkg/mod.py", "README.md", "docs/a.py", "my file.py",
                                          "t\tab.py", "\xc3\xa9.py"};
  // The line "++ b/README.md" is returned as content of docs/a.py, and "hidden in py" after it
  // still counts as part of that file.
  EXPECT_EQ(added_lines_for_files(diff, files, {"*.py"}),
            "py line\n++ b/README.md\nhidden in py\nspaced\ntabbed\naccented");
  // Gives the counterpart: had the lookalike header been believed, "hidden in py" would appear
  // here as well.
  EXPECT_EQ(added_lines_for_files(diff, files, {"*.md"}), "md line");
  EXPECT_EQ(added_lines_for_files(diff, files, {"src/*.py"}), "py line");
  EXPECT_EQ(added_lines_for_files(diff, files, {"*.rs"}), "");
  // Only changed files are selected, whatever the diff holds.
  EXPECT_EQ(added_lines_for_files(diff, {"README.md"}, {"*"}), "md line");
  // A header with an empty name selects nothing.
  EXPECT_EQ(added_lines_for_files("+++ b/\n@@ -0,0 +1 @@\n+x\n", {"x"}, {"*"}), "");
}

// ---------------------------------------------------------------------------
// File patterns (the matcher itself is core::fnmatch)

TEST(Wildcard, AnyOfThePatternsSelectsAFile) {
  // The matcher itself selects nothing for an empty list. In a configuration, an empty
  // file_patterns means all files instead, so the checks have to handle that case before they ask
  // the matcher.
  EXPECT_FALSE(file_matches_patterns("a.py", {}));
  EXPECT_TRUE(file_matches_patterns("a.py", {"*.md", "*.py"}));
}

// ---------------------------------------------------------------------------
// Diff-content checks

struct DiffCase {
  const char* label;
  // An owned string, because the cases on pattern length assemble their JSON at run time.
  std::string config;  // JSON
  std::string diff;
  std::vector<std::string> files;
  bool passed;
  std::string message;
  // No case in the table sets this, so each one also asserts that the check really ran.
  bool unevaluated = false;
};

TEST(DiffChecks, MustContainAndMustNotContain) {
  // The third added line is empty on purpose: it is what "^$" finds in multi-line mode. The
  // unclosed parenthesis in the last line serves the cases where "(" is an invalid regex and is
  // searched for literally.
  const std::string code = new_file_diff("src/app.py", {"import os", "key = 'abc'  # TODO", "", "x = (1"});
  const std::vector<std::string> code_files = {"src/app.py"};
  // Has added lines but no visible character. The must-not-contain check reports "No added lines"
  // for it, even though the pattern \s would match.
  const std::string blank = new_file_diff("b.txt", {"   ", "\t"});
  // Together with the next two lines this pins the length limit. The text of 1001 letters contains
  // both patterns, so only the limit can explain that the 1001-character pattern is not found by
  // the must-not-contain check while the 1000-character one is.
  const std::string long_pattern(1001, 'z');
  const std::string pattern_1000(1000, 'z');
  const std::string zs = new_file_diff("z.txt", {std::string(1001, 'z')});
  // The added text of both files is joined to "first\nsecond", so a pattern with an explicit line
  // feed can match across the file boundary, while a dot cannot.
  const std::string hunks = new_file_diff("a.txt", {"first"}) + new_file_diff("b.txt", {"second"});
  const std::string crlf = new_file_diff("w.c", {"int a;\r"});
  // Backslashes are doubled for JSON inside the raw strings: "import \\w+" reaches the regex
  // engine as import \w+. Messages quote the decoded pattern, and a pattern listed twice is
  // reported twice.
  const DiffCase cases[] = {
      {"all found", R"({"check_type":"diff_must_contain","patterns":["import \\w+","TODO"]})", code,
       code_files, true, "All required patterns found"},
      {"missing listed in order, duplicates repeated",
       R"({"check_type":"diff_must_contain","patterns":["nope","import","nope"]})", code, code_files,
       false, "Missing required patterns: nope, nope"},
      {"no patterns and no added lines", R"({"check_type":"diff_must_contain","patterns":[]})", "",
       {}, true, "All required patterns found"},
      {"nothing added: every pattern is missing",
       R"({"check_type":"diff_must_contain","patterns":["a"]})", "", {}, false,
       "Missing required patterns: a"},
      {"invalid regex falls back to a literal test",
       R"({"check_type":"diff_must_contain","patterns":["("]})", code, code_files, true,
       "All required patterns found"},
      {"invalid regex literal absent", R"({"check_type":"diff_must_contain","patterns":["("]})",
       new_file_diff("a", {"x"}), {"a"}, false, "Missing required patterns: ("},
      {"multi-line mode: an added empty line", R"({"check_type":"diff_must_contain","patterns":["^$"]})",
       code, code_files, true, "All required patterns found"},
      {"anchors per line", R"({"check_type":"diff_must_contain","patterns":["^key = ", "TODO$"]})",
       code, code_files, true, "All required patterns found"},
      {"patterns match across files", R"({"check_type":"diff_must_contain","patterns":["first\\nsecond"]})",
       hunks, {"a.txt", "b.txt"}, true, "All required patterns found"},
      {"a dot never matches a line feed", R"({"check_type":"diff_must_contain","patterns":["first.second"]})",
       hunks, {"a.txt", "b.txt"}, false, "Missing required patterns: first.second"},
      {"CRLF: dollar right after the last visible character",
       R"({"check_type":"diff_must_contain","patterns":[";$"]})", crlf, {"w.c"}, true,
       "All required patterns found"},
      {"case-sensitive", R"({"check_type":"diff_must_contain","patterns":["IMPORT"]})", code,
       code_files, false, "Missing required patterns: IMPORT"},
      {"file patterns that select nothing",
       R"({"check_type":"diff_must_contain","patterns":["import"],"file_patterns":["*.rs"]})", code,
       code_files, false, "Missing required patterns: import"},
      {"file patterns present but empty: all files",
       R"({"check_type":"diff_must_contain","patterns":["import"],"file_patterns":[]})", code,
       code_files, true, "All required patterns found"},
      {"forbidden found", R"({"check_type":"diff_must_not_contain","patterns":["TODO","key\\s*=","absent","TODO"]})",
       code, code_files, false, "Found forbidden patterns: TODO, key\\s*=, TODO"},
      {"forbidden invalid regex as literal", R"({"check_type":"diff_must_not_contain","patterns":["("]})",
       code, code_files, false, "Found forbidden patterns: ("},
      {"nothing forbidden", R"({"check_type":"diff_must_not_contain","patterns":["eval\\("]})", code,
       code_files, true, "No forbidden patterns found"},
      {"no patterns", R"({"check_type":"diff_must_not_contain","patterns":[]})", code, code_files,
       true, "No forbidden patterns found"},
      {"no patterns, nothing added", R"({"check_type":"diff_must_not_contain"})", "", {}, true,
       "No added lines"},
      {"white space only", R"({"check_type":"diff_must_not_contain","patterns":["\\s"]})", blank,
       {"b.txt"}, true, "No added lines"},
      {"file patterns select nothing", R"({"check_type":"diff_must_not_contain","patterns":["TODO"],"file_patterns":["*.md"]})",
       code, code_files, true, "No added lines"},
      {"file patterns select the file", R"({"check_type":"diff_must_not_contain","patterns":["TODO"],"file_patterns":["src/*"]})",
       code, code_files, false, "Found forbidden patterns: TODO"},
      {"a pattern over 1000 characters is skipped",
       R"({"check_type":"diff_must_not_contain","patterns":[")" + long_pattern + R"("]})", zs,
       {"z.txt"}, true, "No forbidden patterns found"},
      {"a pattern of 1000 characters is examined",
       R"({"check_type":"diff_must_not_contain","patterns":[")" + pattern_1000 + R"("]})", zs,
       {"z.txt"}, false, "Found forbidden patterns: " + pattern_1000},
      {"must-contain has no length limit",
       R"({"check_type":"diff_must_contain","patterns":[")" + long_pattern + R"("]})", zs, {"z.txt"},
       true, "All required patterns found"},
  };
  for (const auto& c : cases) {
    // Calls the check directly, with the type read from the same configuration. Rule selection and
    // severity play no part, and messages carry no "not checked" suffix from evaluate_guardrails.
    const CheckResult r = evaluate_check(core::loads(c.config)["check_type"], core::loads(c.config),
                                         c.diff, c.files, ".");
    EXPECT_EQ(r.passed, c.passed) << c.label;
    EXPECT_EQ(r.unevaluated, c.unevaluated) << c.label;
    EXPECT_EQ(r.message, c.message) << c.label;
  }
}

TEST(DiffChecks, AddedLinesThatLookLikeHeadersCannotHideContent) {
  // "++count;" is written "+++count;" in the diff; "++ b/README.md" as "+++ b/README.md".
  const std::string diff = new_file_diff("src/a.c", {"++count;", "++ b/README.md", "secret = 1"});
  // README.md has to be in the list of changed files. Otherwise content wrongly assigned to it
  // would be filtered out and the last expectation below would pass for the wrong reason.
  const std::vector<std::string> files = {"src/a.c", "README.md"};
  auto check = [&](const std::string& config) {
    return evaluate_check("diff_must_not_contain", core::loads(config), diff, files, ".");
  };
  EXPECT_EQ(check(R"({"patterns":["count"]})").message, "Found forbidden patterns: count");
  // The secret comes after the line that looks like a header, so finding it shows that the line
  // did not end the section of src/a.c.
  EXPECT_EQ(check(R"({"patterns":["secret"],"file_patterns":["*.c"]})").message,
            "Found forbidden patterns: secret");
  // README.md matches the pattern but has no section in the diff, so there is nothing to examine.
  EXPECT_EQ(check(R"({"patterns":["secret"],"file_patterns":["*.md"]})").message, "No added lines");
}

TEST(DiffChecks, PathologicalPatternsAreReportedNotRunForever) {
  // Quadratic at each of many start positions: far below the per-position match
  // limit, but without a cap on the sum it runs for minutes.
  std::vector<std::string> lines(40, std::string(5000, 'a') + "c");
  const std::string diff = new_file_diff("big.txt", lines);
  const std::vector<std::string> files = {"big.txt"};
  // It can never match, as each line ends in "c" after 5000 letters "a". From each start the
  // engine takes all remaining letters and then gives them back one by one: 5000 + 4999 + ... + 1
  // is about 12.5 million steps a line, or some 500 million over 40 lines.
  const std::string evil = "(?:a|ab)+$";
  // The same costly pattern appears alone and next to a cheap one, for both kinds of check,
  // followed by a rule with only a cheap pattern.
  const auto rows = evaluate_guardrails(
      {
          constraint(R"({"check_type":"diff_must_not_contain","patterns":[")" + evil + R"("]})", "evil"),
          constraint(R"({"check_type":"diff_must_not_contain","patterns":[")" + evil + R"(","c$"]})", "found"),
          constraint(R"({"check_type":"diff_must_contain","patterns":[")" + evil + R"(","zzz"]})", "missing"),
          constraint(R"({"check_type":"diff_must_contain","patterns":[")" + evil + R"("]})", "costly"),
          constraint(R"({"check_type":"diff_must_contain","patterns":["ac$"]})", "fine"),
      },
      diff, files, ".");
  ASSERT_EQ(rows.size(), 5u);
  // A pattern that was given up on proves neither presence nor absence, so the row is unevaluated
  // and must not count as passed.
  EXPECT_TRUE(rows[0].unevaluated);
  EXPECT_FALSE(rows[0].passed);
  EXPECT_EQ(rows[0].message, "pattern too costly to run: " + evil + NOT_CHECKED);
  // A definite finding stands even when another pattern could not be run.
  EXPECT_FALSE(rows[1].unevaluated);
  EXPECT_EQ(rows[1].message, "Found forbidden patterns: c$");
  EXPECT_FALSE(rows[2].unevaluated);
  // "zzz" is certainly absent, which already decides the check. The costly pattern is not listed,
  // since nothing is known about it.
  EXPECT_EQ(rows[2].message, "Missing required patterns: zzz");
  // With no other pattern to settle the matter, must-contain also stays undecided instead of
  // reporting the pattern as missing.
  EXPECT_TRUE(rows[3].unevaluated);
  // The cost of earlier rules is not charged to this one: "ac$" on the same text still runs and
  // matches.
  EXPECT_TRUE(rows[4].passed);
}

// ---------------------------------------------------------------------------
// Working-tree checks, in a real repository

class WorkingTree : public ::testing::Test {
 protected:
  // The order matters: the directories come first, then the environment, then git init, so that
  // even the first git command runs with the isolated settings.
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-guardrail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path itself, as /tmp is a link on some systems. The tests
    // build absolute paths from it and expect them to be recognised as inside or outside the
    // repository.
    base_ = fs::canonical(tmpl);
    root_ = base_ / "repo";
    // A sibling of the repository, so "../outside" leads from the root to files that exist but
    // must not count.
    outside_ = base_ / "outside";
    fs::create_directories(base_ / "home");
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // Kept for TearDown. HOME then points to an empty directory and the system-wide git
    // configuration is switched off, so git's output depends on the repository's settings and not
    // on the machine's.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ASSERT_TRUE(git({"init", "-q"}).ok());
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ec;
    // Removes links without following them, which matters because tests link to places outside
    // base_, such as /dev/zero. With the error code, a failed removal does not throw out of the
    // teardown.
    fs::remove_all(base_, ec);
  }

  // Runs git in the test repository. It does not check the outcome, so callers assert ok()
  // themselves.
  core::RunResult git(const std::vector<std::string>& args) { return core::run_git(root_, args); }

  // Creates missing parent directories and replaces an existing file. An empty `under` means the
  // repository root. Nothing is staged, so tests that need the index run git add themselves.
  void write(const std::string& rel, const std::string& bytes, const fs::path& under = {}) {
    const fs::path file = (under.empty() ? root_ : under) / rel;
    fs::create_directories(file.parent_path());
    // Binary mode keeps CR, LF and invalid UTF-8 exactly as given. The temporary stream is closed
    // at the end of the statement, so the bytes are on file before a check reads them.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Yields n lines that each end in a line feed, so the expected line count is exactly n.
  static std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }
  // The diff is empty, so this helper suits checks that look at files. A path in `changed` that
  // has no file on disk plays the part of a deleted file.
  CheckResult check(const std::string& config, const std::vector<std::string>& changed = {}) {
    const Json parsed = core::loads(config);
    return evaluate_check(parsed["check_type"], parsed, "", changed, root_.string());
  }

  // base_ is the directory that TearDown deletes; the other two lie beneath it and need no removal
  // of their own.
  fs::path base_, root_, outside_;
  // Empty when HOME was not set at the start, which is distinct from HOME set to an empty text.
  std::optional<std::string> saved_home_;
};

TEST_F(WorkingTree, PathsMustExist) {
  write("README.md", "# r\n");
  fs::create_directories(root_ / "documentation");
  // The file does exist, so the failures expected for it come from its location and not from its
  // absence.
  write("secret.txt", "s", outside_);
  fs::create_symlink(outside_, root_ / "out_link");
  fs::create_symlink(root_ / "documentation", root_ / "doc_link");
  // The target is never created: a link that leads nowhere does not count as an existing path.
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  const std::string outside = outside_.string();
  const std::string inside_abs = (root_ / "README.md").string();
  // Within an entry, "|" separates alternatives, and one existing alternative is enough. White
  // space around them is ignored for the lookup but kept in the message, as in "doc | docs ". Only
  // the first unsatisfied entry is reported, so "also-nope" never shows up.
  struct Case {
    std::string paths;
    bool passed;
    std::string message;
  } cases[] = {
      {R"(["README.md", "docs|documentation"])", true, "All required paths exist"},
      {R"(["docs | documentation"])", true, "All required paths exist"},
      {R"(["doc | docs ", "nope", "also-nope"])", false, "Required path not found: doc | docs "},
      {R"([])", true, "All required paths exist"},
      {R"(["doc_link"])", true, "All required paths exist"},
      {R"(["nope|", " "])", true, "All required paths exist"},  // an empty one names the root
      {R"(["dangling"])", false, "Required path not found: dangling"},
      {R"([")" + inside_abs + R"("])", true, "All required paths exist"},
      // Nothing outside the repository is looked at, directly or through a link.
      {R"([")" + outside + R"("])", false, "Required path not found: " + outside},
      {R"(["../outside/secret.txt"])", false, "Required path not found: ../outside/secret.txt"},
      {R"(["out_link/secret.txt|README.md"])", true, "All required paths exist"},
      {R"(["out_link/secret.txt"])", false, "Required path not found: out_link/secret.txt"},
      {R"(["/etc/passwd"])", false, "Required path not found: /etc/passwd"},
  };
  for (const auto& c : cases) {
    const auto r = check(R"({"check_type":"paths_must_exist","paths":)" + c.paths + "}");
    EXPECT_EQ(r.passed, c.passed) << c.paths;
    EXPECT_EQ(r.message, c.message) << c.paths;
  }
  // A missing `paths` key behaves like an empty list.
  EXPECT_EQ(check(R"({"check_type":"paths_must_exist"})").message, "All required paths exist");
}

TEST_F(WorkingTree, SiblingFileRequired) {
  write("pkg/util.py", "");
  write("pkg/test_util.py", "");
  write("util.py", "");
  write("test_util.py", "");
  write("src/lib/parse.ts", "");
  write("src/lib/parse.test.ts", "");
  write("a/b.json", "");
  write("a/b.json.bak", "");
  // Has no companion, which makes it the source that fails in the cases below.
  write("lone.py", "");
  write("up.py", "");
  // A matching companion for up.py that exists outside the repository only, for the last case of
  // the table.
  write("test_up.py", "", outside_);
  // A fragment that is spliced into a full configuration by the loop below. {name} is the file
  // name without its extension, and the companion is sought in the source's own directory:
  // pkg/util.py needs pkg/test_util.py.
  const std::string py = R"("source_pattern":"*.py","sibling_pattern":"test_{name}.py")";
  // {ext} stands for the extension without its dot, so "{name}.{ext}.bak" turns a/b.json into
  // a/b.json.bak. A test file matches "*.py" as well, so test_util.py would need
  // test_test_util.py. The number 0 as a pattern counts as not configured, whereas a non-empty
  // list is a configuration error.
  struct Case {
    const char* label;
    std::string config;
    std::vector<std::string> changed;
    bool passed;
    std::string message;
  } cases[] = {
      {"in a directory and at the top", py, {"pkg/util.py", "util.py"}, true,
       "All source files have siblings"},
      {"placeholders", R"("source_pattern":"src/*.ts","sibling_pattern":"{name}.test.{ext}")",
       {"src/lib/parse.ts"}, true, "All source files have siblings"},
      {"ext carries no dot", R"("source_pattern":"*.json","sibling_pattern":"{name}.{ext}.bak")",
       {"a/b.json"}, true, "All source files have siblings"},
      {"a test is itself a source", py, {"test_util.py"}, false,
       "Missing sibling files for: test_util.py"},
      {"missing", py, {"lone.py", "pkg/util.py"}, false, "Missing sibling files for: lone.py"},
      {"a deleted source needs nothing", py, {"gone.py"}, true, "All source files have siblings"},
      // A companion the change deletes is gone: it cannot satisfy a source that stays.
      {"a deleted sibling does not count", py, {"lone.py", "test_lone.py"}, false,
       "Missing sibling files for: lone.py"},
      {"no source among the changes", py, {"README.md"}, true, "All source files have siblings"},
      {"empty sibling pattern", R"("source_pattern":"*.py","sibling_pattern":"")", {"lone.py"}, true,
       "No patterns configured"},
      {"zero counts as empty", R"("source_pattern":0,"sibling_pattern":"x")", {"lone.py"}, true,
       "No patterns configured"},
      {"a sibling outside the repository does not count",
       R"("source_pattern":"up.py","sibling_pattern":"../outside/test_{name}.py")", {"up.py"}, false,
       "Missing sibling files for: up.py"},
  };
  for (const auto& c : cases) {
    const auto r = check(R"({"check_type":"sibling_file_required",)" + c.config + "}", c.changed);
    EXPECT_EQ(r.passed, c.passed) << c.label;
    EXPECT_EQ(r.message, c.message) << c.label;
  }

  // All seven sources lack a companion, but the message names the first five in the order of the
  // changes and gives no sign of the rest.
  std::vector<std::string> seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back("m" + std::to_string(i) + ".py");
    write(seven.back(), "");
  }
  EXPECT_EQ(check(R"({"check_type":"sibling_file_required",)" + py + "}", seven).message,
            "Missing sibling files for: m0.py, m1.py, m2.py, m3.py, m4.py");
}

TEST_F(WorkingTree, MaxFileLinesCountsRegularFilesOfTheRepositoryOnly) {
  // Exactly at the default limit of 500 and therefore allowed; long.py, one line more, is the
  // smallest violation.
  write("ok.py", lines(500));
  write("long.py", lines(501));
  write("data.json", lines(900));
  // More than 500 lines, but the last one is not valid UTF-8. The file has no line count and is
  // left out of the result.
  write("latin1.py", lines(600) + "caf\xe9\n");
  // An ordinary directory stands in for a submodule, whose path git lists among the changes like a
  // file.
  fs::create_directories(root_ / "submodule");
  write("big.py", lines(2000), outside_);
  fs::create_symlink(outside_ / "big.py", root_ / "link_out.py");
  // Links are left out even when the target lies in the repository. The target, long.py, is
  // reported once under its own name.
  fs::create_symlink(root_ / "long.py", root_ / "link_in.py");
  // Reading this would never end, so the check must recognise the link before it opens anything.
  fs::create_symlink("/dev/zero", root_ / "zero.py");
  fs::create_symlink(outside_, root_ / "ext");
  // Opening a pipe for reading waits for a writer, and none ever comes. A check that opened it
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0644), 0);
  // Sparse, so it costs no disk; refused by its size before any read.
  { std::ofstream(root_ / "huge.py") << "x\n"; }
  // One byte over the limit, the smallest size that is refused.
  fs::resize_file(root_ / "huge.py", MAX_COUNTED_FILE_BYTES + 1);

  // Mixes the two countable offenders with everything that must be skipped: a directory, a deleted
  // path, links, a path through a linked directory, a pipe and an oversized file.
  const std::vector<std::string> all = {"ok.py",      "long.py",     "data.json", "latin1.py",
                                        "submodule",  "deleted.py",  "link_out.py", "link_in.py",
                                        "zero.py",    "ext/big.py",  "pipe.py",   "huge.py"};
  // No max_lines is given, so the default of 500 applies. Offenders are listed in the order of the
  // changed files, not by length.
  auto r = check(R"({"check_type":"max_file_lines"})", all);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.message, "Files exceed 500 lines: long.py (501 lines), data.json (900 lines)");

  r = check(R"({"check_type":"max_file_lines","file_patterns":["*.py"]})", all);
  EXPECT_EQ(r.message, "Files exceed 500 lines: long.py (501 lines)");
  // An empty pattern list selects every changed file, as it does in the diff checks.
  r = check(R"({"check_type":"max_file_lines","file_patterns":[]})", {"data.json"});
  EXPECT_EQ(r.message, "Files exceed 500 lines: data.json (900 lines)");
  // The longest countable file has 900 lines. The skipped ones do not turn the result into a
  // failure or an unevaluated row.
  r = check(R"({"check_type":"max_file_lines","max_lines":1000})", all);
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.message, "All files under 1000 lines");
  r = check(R"({"check_type":"max_file_lines","max_lines":300})", {"ok.py"});
  EXPECT_EQ(r.message, "Files exceed 300 lines: ok.py (500 lines)");
  // A fractional limit is compared and printed without rounding: 501 exceeds 500.5.
  r = check(R"({"check_type":"max_file_lines","max_lines":500.5})", {"long.py"});
  EXPECT_EQ(r.message, "Files exceed 500.5 lines: long.py (501 lines)");
  r = check(R"({"check_type":"max_file_lines","max_lines":300})", {"deleted.py", "submodule"});
  EXPECT_EQ(r.message, "All files under 300 lines");

  // As with missing siblings, only the first five of the seven offenders are named.
  std::vector<std::string> many;
  for (int i = 0; i < 7; ++i) {
    many.push_back("f" + std::to_string(i) + ".txt");
    write(many.back(), lines(3));
  }
  EXPECT_EQ(check(R"({"check_type":"max_file_lines","max_lines":2})", many).message,
            "Files exceed 2 lines: f0.txt (3 lines), f1.txt (3 lines), f2.txt (3 lines), "
            "f3.txt (3 lines), f4.txt (3 lines)");
}

TEST_F(WorkingTree, LineCountsFollowUniversalNewlines) {
  // LF, CR and CR LF each end one line, and a last line without an ending still counts. So
  // "a\r\r\n" has 2 lines: the first CR ends one, and the CR LF pair ends the other. A cut-off
  // character and an encoded surrogate both make the file uncountable.
  struct Case {
    std::string bytes;
    // No value means that the bytes are not valid UTF-8 text, which is distinct from an empty file
    // with 0 lines.
    std::optional<std::uint64_t> lines;
  } cases[] = {
      {"", 0},           {"a\nb\n", 2},     {"a\nb", 2},     {"a\r\nb\r\n", 2}, {"a\rb", 2},
      {"\n", 1},         {"\n\n", 2},       {"a\r\r\n", 2},  {"a\r", 1},        {"\xef\xbb\xbfx", 1},
      {"\xc3\xa9\n", 1}, {"\xc3", std::nullopt},          {"\xed\xa0\x80\n", std::nullopt},
      {"ok\n\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    write("f.txt", c.bytes);
    EXPECT_EQ(count_text_lines(root_ / "f.txt"), c.lines) << testing::PrintToString(c.bytes);
  }
  // Reads come in 64 KiB chunks: a CR LF pair and a three-byte character that
  // straddle chunk boundaries are still read whole.
  const std::size_t chunk = 64 * 1024;
  // With 65536-byte chunks, CR is the last byte of the first chunk (offset 65535) and LF the first
  // of the second. The 65533 letters "y" then bring the euro sign to offset 131070, so two of its
  // bytes fall in the second chunk and one in the third.
  const std::string straddling = std::string(chunk - 1, 'x') + "\r\n" +
                                 std::string(2 * chunk - 2 - (chunk + 1), 'y') + "\xe2\x82\xac\n";
  // Guards the arithmetic above: if the character did not start two bytes before the boundary, the
  // test would pass without testing anything.
  ASSERT_EQ(straddling.substr(2 * chunk - 2, 3), "\xe2\x82\xac");
  write("f.txt", straddling);
  // Counting CR and LF separately would give 3, and judging the character by its first two bytes
  // alone would give no value.
  EXPECT_EQ(count_text_lines(root_ / "f.txt"), 2u);
  write("f.txt", "x\n");
  // The second argument is the size limit in bytes. The file has 2 bytes, so it is refused
  // although its content is valid.
  EXPECT_EQ(count_text_lines(root_ / "f.txt", 1), std::nullopt);
}

TEST_F(WorkingTree, FileMustExistWhen) {
  write("docs/changes.md", "");
  write("CHANGELOG.txt", "");
  // One trigger paired with one required entry of two alternatives. Only docs/changes.md exists;
  // CHANGELOG.txt does not stand in for CHANGELOG.md.
  const std::string migrations =
      R"("trigger":["migrations/*"],"required":["CHANGELOG.md|docs/changes.md"])";
  struct Case {
    const char* label;
    std::string config;
    std::vector<std::string> changed;
    bool passed;
    std::string message;
  } cases[] = {
      {"satisfied by an existing path, changed or not", migrations, {"migrations/0007_add.sql"}, true,
       "All trigger conditions met"},
      {"not fired", migrations, {"src/app.py"}, true, "All trigger conditions met"},
      {"fired by a final component", R"("trigger":["package.json"],"required":["CHANGELOG.md"])",
       {"web/package.json"}, false, "Changed package.json but missing required: CHANGELOG.md"},
      {"misconfigured when fired", R"("trigger":["api/*","db/*"],"required":["CHANGELOG.txt"])",
       {"db/schema.sql"}, false,
       "Constraint misconfigured: trigger 'db/*' (index 1) has no corresponding required entry"},
      {"judged by its own entry", R"("trigger":["api/*","db/*"],"required":["CHANGELOG.txt"])",
       {"api/x.py"}, true, "All trigger conditions met"},
      {"first failing trigger only",
       R"("trigger":["a/*","b/*"],"required":["nope1","nope2"])", {"b/x", "a/y"}, false,
       "Changed a/* but missing required: nope1"},
      {"required empty", R"("trigger":["*"],"required":[])", {"x"}, true,
       "No trigger/required configured"},
      {"trigger null", R"("trigger":null,"required":["x"])", {"x"}, true,
       "No trigger/required configured"},
      {"required outside the repository does not count",
       R"("trigger":["*"],"required":["../outside"])", {"x"}, false,
       "Changed * but missing required: ../outside"},
  };
  for (const auto& c : cases) {
    const auto r = check(R"({"check_type":"file_must_exist_when",)" + c.config + "}", c.changed);
    EXPECT_EQ(r.passed, c.passed) << c.label;
    EXPECT_EQ(r.message, c.message) << c.label;
  }
  // The required group is quoted as written.
  fs::remove(root_ / "docs/changes.md");
  // With docs/changes.md gone, neither alternative exists, so the rule that passed in the first
  // case now fails.
  EXPECT_EQ(check(R"({"check_type":"file_must_exist_when",)" + migrations + "}",
                  {"migrations/0007_add.sql"})
                .message,
            "Changed migrations/* but missing required: CHANGELOG.md|docs/changes.md");
}

// The whole road the rules check takes: git's own output under a user
// configuration that changes prefixes, colour and quoting.
TEST_F(WorkingTree, ChecksTheStagedChangeAsGitPrintsIt) {
  // Each of these settings would change the text the checker parses: the first two alter the a/
  // and b/ prefixes, and the third adds colour codes. The shared argument lists have to override
  // them.
  ASSERT_TRUE(git({"config", "diff.noprefix", "true"}).ok());
  ASSERT_TRUE(git({"config", "diff.mnemonicPrefix", "true"}).ok());
  ASSERT_TRUE(git({"config", "color.diff", "always"}).ok());
  // The names and contents are chosen for what git does to them: a space brings a trailing tab in
  // the header, non-ASCII bytes are normally quoted, and "++count;" is printed as "+++count;".
  write("my notes.py", "API_KEY = 'x'\n");
  write("\xc3\xa9t\xc3\xa9.py", "a\nb\nc\n");
  write("src/count.c", "++count;\n");
  write("README.md", "API_KEY in docs is fine\n");
  ASSERT_TRUE(git({"add", "-A"}).ok());

  const auto diff = git(STAGED_DIFF_GIT_ARGS);
  const auto names = git(STAGED_NAMES_GIT_ARGS);
  ASSERT_TRUE(diff.ok()) << diff.err;
  ASSERT_TRUE(names.ok()) << names.err;
  // The list is separated by NUL bytes, so names with spaces or non-ASCII bytes arrive unquoted
  // and can be compared with the names from the diff.
  const std::vector<std::string> changed = split_nul_list(names.out);
  // Git lists paths in byte order: "R" before "m" and "s", and the byte \xc3 after all ASCII
  // letters.
  EXPECT_EQ(changed, (std::vector<std::string>{"README.md", "my notes.py", "src/count.c",
                                               "\xc3\xa9t\xc3\xa9.py"}));

  const auto rows = evaluate_guardrails(
      {
          constraint(R"({"check_type":"diff_must_not_contain","patterns":["API_KEY"],"file_patterns":["*.py"],"severity":"error"})", "keys"),
          constraint(R"({"check_type":"diff_must_not_contain","patterns":["count"],"file_patterns":["*.c"]})", "count"),
          constraint(R"({"check_type":"max_file_lines","max_lines":2,"file_patterns":["*.py"]})", "lines"),
          constraint(R"({"check_type":"sibling_file_required","source_pattern":"*.c","sibling_pattern":"{name}_test.c"})", "tests"),
      },
      diff.out, changed, root_.string());
  ASSERT_EQ(rows.size(), 4u);
  // The match comes from "my notes.py", so its header was read correctly. The same word in
  // README.md is outside the file patterns.
  EXPECT_EQ(rows[0].message, "Found forbidden patterns: API_KEY");
  EXPECT_EQ(rows[0].severity, "error");
  EXPECT_EQ(rows[1].message, "Found forbidden patterns: count");
  EXPECT_EQ(rows[2].message, "Files exceed 2 lines: \xc3\xa9t\xc3\xa9.py (3 lines)");
  // The companion sought is src/count_test.c, which was never written.
  EXPECT_EQ(rows[3].message, "Missing sibling files for: src/count.c");
  // A row passes this only if its check ran and found a violation, so a rule that was merely not
  // evaluated cannot slip through.
  for (const auto& r : rows) EXPECT_FALSE(r.passed || r.unevaluated) << r.slug;
}

TEST(SplitNulList, DropsEmptyEntries) {
  // The length of 7 is given because construction from a plain literal would stop at the first NUL
  // byte. The two NUL bytes at the end enclose an empty entry, which is dropped, while the space
  // stays part of its name.
  EXPECT_EQ(split_nul_list(std::string("a\0b c\0\0", 7)), (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(split_nul_list("").empty());
}

}  // namespace
}  // namespace trelbo::services
