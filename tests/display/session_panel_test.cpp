/*
 * Checks the session panel from the inside out: first the helpers that clip, rank and format, then
 * each section's renderer, then the whole view. Session data goes in as core::Json; helpers give
 * back strings or an optional Table, while renderers write to the console they are handed.
 * Recorder supplies that console, by default in echo mode, so expected strings show the markup
 * tags, and in rendering mode where the final plain text matters. Many inputs leave out, empty or
 * null a key, because a section must then print a placeholder or nothing at all.
 */
#include "display/session_panel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace trelbo::display::session_panel {
namespace {

using core::Json;

// A console that writes the markup texts it is handed (echo) or renders them as a
// pipe would (plain text, colour off).
struct Recorder {
  // Width, colour and terminal mode are all fixed here, so the environment has no say in the
  // result. With echo on, the text shows which tags a renderer wrote; with echo off, the tags are
  // interpreted and vanish.
  explicit Recorder(bool echo = true)
      : console({.out = &out, .err = &err, .terminal = false, .width = 100, .no_color = true, .dumb = false,
                 .echo_markup = echo}) {}
  std::string text() const { return out.str(); }
  std::ostringstream out;
  std::ostringstream err;
  // Must stay below the streams: members are built in declaration order and destroyed in reverse,
  // so out and err exist for as long as the console points at them.
  Console console;
};

// Repeats whole strings, not bytes, so a multi-byte character can be the piece.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Returns a copy, so indexing the result does not depend on the table.
std::vector<std::vector<std::string>> rows_of(const Table& table) { return table.rows(); }

TEST(SessionPanelHelpers, ClipKeepsTheFirstLineAndCountsCharacters) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
    std::string expected;
  };
  const std::string accented = repeat("\u00e9", 40);
  // Leading white space goes first and then the first line is taken, which is why "first  " keeps
  // the spaces before its newline. Carriage return, U+2028 and \x1c end a line as well. The limit
  // counts characters, so 40 accented letters (80 bytes) fit into 40. A longer text keeps the full
  // limit and gains the ellipsis on top of it.
  const std::vector<Case> cases = {
      {std::nullopt, 10, ""},
      {"", 10, ""},
      {" \t\n ", 10, ""},
      {"  A short sentence\nsecond line", 72, "A short sentence"},
      {"first  \nsecond", 72, "first  "},
      {"one\rtwo", 72, "one"},
      {"one\u2028two", 72, "one"},
      {"one\x1ctwo", 72, "one"},
      {repeat("a", 72), 72, repeat("a", 72)},
      {repeat("a", 73), 72, repeat("a", 72) + "\u2026"},
      {accented, 40, accented},
      {accented + "x", 40, accented + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.expected) << c.text.value_or("<none>");
}

TEST(SessionPanelHelpers, ShareRoundsHalvesToEvenAndHasNoCap) {
  struct Case {
    long long value;
    std::optional<long long> total;
    std::string expected;
  };
  // Exact halves go to the even neighbour: 1/8 is 12.5% and gives 12%, 3/8 is 37.5% and gives 38%.
  // A missing or zero total gives a dash, which differs from a real 0%. More than the total is not
  // capped, so 150 of 100 stays 150%.
  const std::vector<Case> cases = {
      {5, 0, "\u2014"}, {0, 0, "\u2014"}, {5, std::nullopt, "\u2014"}, {0, 10, "0%"},  {1, 3, "33%"},
      {2, 3, "67%"},    {1, 8, "12%"},    {3, 8, "38%"},                {150, 100, "150%"}, {1500, 200000, "1%"},
  };
  for (const Case& c : cases) EXPECT_EQ(share(c.value, c.total), c.expected) << c.value;
}

TEST(SessionPanelHelpers, TablesShareTheHouseStyle) {
  const Table empty = new_table({});
  EXPECT_TRUE(empty.columns().empty());
  const Table table = new_table({{"Tool", {.style = "bold"}}, {"Calls", {.justify = Justify::right}}});
  EXPECT_EQ(table.header_style, "bold cyan");
  EXPECT_TRUE(table.show_header);
  EXPECT_EQ(table.padding_left, 1);
  EXPECT_EQ(table.padding_right, 1);
  // ASSERT ends the test here on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(table.columns().size(), 2u);
  EXPECT_EQ(table.columns()[0].header, "Tool");
  EXPECT_EQ(table.columns()[0].options.style, "bold");
  EXPECT_EQ(table.columns()[1].options.justify, Justify::right);
}

TEST(SessionPanelHelpers, HintsCoverEveryReason) {
  std::vector<std::string> reasons;
  for (const auto& [reason, hint] : unavailable_hints()) reasons.push_back(reason);
  // The vectors are compared in order, so a hint that is added, removed or moved has to be changed
  // here too.
  EXPECT_EQ(reasons, (std::vector<std::string>{"no-agent", "unsupported", "store-missing", "session-missing",
                                               "store-busy", "parse-error", "session-too-large"}));
  EXPECT_EQ(hint_for("store-missing"), "no session store for this workspace");
  // An unknown reason gives no hint rather than an error, which lets the panel fall back to the
  // reason's own text, as the quota-exceeded case further down shows.
  EXPECT_EQ(hint_for("elsewhere"), std::nullopt);
}

TEST(SessionPanelTables, ToolsRankByCallsAndKeepTraceOrderOnTies) {
  const Json trace = Json::array({Json{{"tool", "read"}, {"count", 5}, {"children", Json::array()}},
                                  Json{{"tool", "grep"}, {"count", 9}}, Json{{"tool", "read-file"}, {"count", 5}},
                                  Json{{"tool", "edit-file"}, {"count", 1}}});
  const std::optional<Table> table = tools_table(trace);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->columns().size(), 3u);
  EXPECT_EQ(table->columns()[0].header, "Tool");
  EXPECT_EQ(table->columns()[2].header, "Share");
  // The counts add up to 20, so 9 calls are 45%. read and read-file tie at 5 and stay in trace
  // order, so the sort has to be stable. The children key has no effect on the row.
  EXPECT_EQ(rows_of(*table), (std::vector<std::vector<std::string>>{{"grep", "9", "45%"},
                                                                    {"read", "5", "25%"},
                                                                    {"read-file", "5", "25%"},
                                                                    {"edit-file", "1", "5%"}}));

  // Missing names and counts, big counts, and a total of zero.
  const std::optional<Table> odd =
      tools_table(Json::array({Json{{"count", 1234}}, Json{{"tool", "bash"}}, Json{{"tool", ""}, {"count", 999}}}));
  ASSERT_TRUE(odd);
  // A missing name and an empty one both become "?", and a missing count is 0. The total is 2,233,
  // so 1,234 is 55% and 999 is 45%. Rows with the same "?" are not merged.
  EXPECT_EQ(rows_of(*odd), (std::vector<std::vector<std::string>>{
                               {"?", "1,234", "55%"}, {"?", "999", "45%"}, {"bash", "0", "0%"}}));
  const std::optional<Table> idle = tools_table(Json::array({Json{{"tool", "a"}}, Json{{"tool", "b"}, {"count", 0}}}));
  ASSERT_TRUE(idle);
  // All counts are zero, so there is no total to divide by and each share is a dash.
  EXPECT_EQ(rows_of(*idle)[0][2], "\u2014");
  EXPECT_EQ(rows_of(*idle)[1][2], "\u2014");

  // No calls means no table at all, so the caller can leave out the whole section. Null is
  // accepted like an empty list.
  EXPECT_FALSE(tools_table(Json::array()));
  EXPECT_FALSE(tools_table(nullptr));
}

TEST(SessionPanelTables, MakeupRowsCloseWithTheirTotal) {
  const Json makeup = {{"rows", Json::array({
                                    Json{{"label", "Custom instructions, rules & memory"},
                                         {"kind", "instructions"},
                                         {"tokens", 1200},
                                         {"confidence", "approx"}},
                                    Json{{"label", "Skill menu"}, {"tokens", 300}, {"count", 7}, {"confidence", "approx"}},
                                    Json{{"label", "Tool schemas"}, {"tokens", 500}, {"count", 0}},
                                    Json{{"label", "System prompt & instructions"}, {"tokens", 8000}},
                                    Json{{"label", "Nothing"}, {"count", nullptr}},
                                })}};
  const std::optional<Table> table = makeup_table(makeup);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->columns().size(), 4u);
  EXPECT_EQ(table->columns()[3].header, "Confidence");
  // The tokens add up to 10,000, which makes 1,200 a 12% share. A count follows the label in
  // parentheses even when it is 0, but not when it is missing or null. The closing row carries the
  // sum and leaves share and confidence empty. Its tags are still visible because rows() gives the
  // cells before they are rendered.
  EXPECT_EQ(rows_of(*table), (std::vector<std::vector<std::string>>{
                                 {"Custom instructions, rules & memory", "1,200", "12%", "approx"},
                                 {"Skill menu (7)", "300", "3%", "approx"},
                                 {"Tool schemas (0)", "500", "5%", ""},
                                 {"System prompt & instructions", "8,000", "80%", ""},
                                 {"Nothing", "0", "0%", ""},
                                 {"[dim]static prefix[/dim]", "[bold]10,000[/bold]", "", ""},
                             }));
  // A null value, a missing rows key and an empty list each give no table.
  for (const Json& none : {Json(nullptr), Json::object(), Json{{"rows", Json::array()}}}) {
    EXPECT_FALSE(makeup_table(none)) << none.dump();
  }
}

TEST(SessionPanelProcess, MilestoneLinesShowWhenWhatAndEvidence) {
  const Json milestones = Json::array({
      Json{{"kind", "tests-run"}, {"ts", "2025-03-04T05:06:07Z"}, {"evidence", {{"cmd", "make test"}, {"exit", 0}}}},
      Json{{"kind", "spec-approved-by-the-whole-team"}, {"ts", "2025-03-04"}, {"evidence", Json::object()}},
      Json{{"evidence", "not a map"}},
      Json{{"kind", "dod-checked"},
           {"ts", "2025-03-04T05:06:07Z"},
           {"evidence", {{"long", repeat("x", 50)}, {"lines", "first\nsecond"}, {"blank", "   "}, {"ok", true},
                         {"none", nullptr}}}},
  });
  const std::vector<std::string> lines = milestone_lines(milestones);
  ASSERT_EQ(lines.size(), 4u);
  // A full timestamp is cut to month, day, hour and minute. The kind is padded to 14 characters so
  // that the evidence lines up.
  EXPECT_EQ(lines[0], "  [dim]03-04 05:06[/dim]  tests-run      [dim]cmd=make test \u00b7 exit=0[/dim]");
  // A date without a time is shown whole. A kind longer than 14 characters is not cut, it just
  // runs past the column.
  EXPECT_EQ(lines[1], "  [dim]2025-03-04[/dim]  spec-approved-by-the-whole-team");
  // Missing fields become "?", the padding still applies, and evidence that is not an object is
  // ignored.
  EXPECT_EQ(lines[2], "  [dim]?[/dim]  ?             ");
  // Each value is clipped to the first 40 characters of its first line. Booleans and null are
  // spelled True and None. The pairs keep the order in which they were written and are not sorted.
  EXPECT_EQ(lines[3], "  [dim]03-04 05:06[/dim]  dod-checked    [dim]long=" + repeat("x", 40) +
                          "\u2026 \u00b7 lines=first \u00b7 blank= \u00b7 ok=True \u00b7 none=None[/dim]");
}

TEST(SessionPanelProcess, TheTimelineShowsTheTwelveMostRecent) {
  // Numbers the kinds from k1 upwards, so the first kind on screen tells how many older entries
  // were dropped.
  auto process_with = [](int count) {
    Json milestones = Json::array();
    for (int i = 1; i <= count; ++i) milestones.push_back(Json{{"kind", "k" + std::to_string(i)}, {"ts", "x"}});
    return Json{{"slug", "my-change"}, {"milestones", milestones}};
  };
  struct Case {
    int count;
    std::string cut;  // empty: no cut note
    std::string first_kind;
  };
  // With 15 milestones the first three go and k4 leads; with 13 one goes and k2 leads. Exactly 12
  // is the edge where nothing is cut and no note appears.
  for (const Case& c : {Case{15, "3", "k4"}, Case{12, "", "k1"}, Case{13, "1", "k2"}}) {
    Recorder rec;
    render_process(Json::object(), process_with(c.count), rec.console);
    std::vector<std::string> lines = core::py_splitlines(rec.text());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "[bold]Process[/bold]");
    EXPECT_EQ(lines[2], "  [dim]change:[/dim] my-change");
    // Index of the first milestone line; it moves on by one when the cut note is there.
    std::size_t next = 3;
    if (!c.cut.empty()) {
      EXPECT_EQ(lines[next++], "  [dim]\u2026 " + c.cut + " earlier \u2014 see `trelbo ledger show`[/dim]");
    }
    EXPECT_EQ(lines.size() - next, 12u) << c.count;
    // Lines without evidence are padded to 14 too. The subtraction is unsigned, so a test kind
    // must not be longer than 14 characters.
    EXPECT_EQ(lines[next], "  [dim]x[/dim]  " + c.first_kind + std::string(14 - c.first_kind.size(), ' '));
  }
}

TEST(SessionPanelProcess, StepsAndTheBoundChangeEachShowOnlyWhenPresent) {
  Recorder nothing;
  render_process(Json::object(), Json::object(), nothing.console);
  // With neither steps nor a change, even the heading is left out.
  EXPECT_EQ(nothing.text(), "");

  Recorder steps;
  render_process(Json{{"steps", Json::array({Json{{"kind", "read"}, {"text", "Read 3 files"}}, Json{{"kind", "x"}}})}},
                 Json::object(), steps.console);
  // A step without text still takes up a line, made of the indentation alone.
  EXPECT_EQ(steps.text(), "\n[bold]Process[/bold]\n  Read 3 files\n  \n");

  Recorder unrecorded;
  render_process(Json::object(), Json{{"slug", "fresh"}, {"milestones", Json::array()}}, unrecorded.console);
  // A change without milestones shows its slug and nothing below it.
  EXPECT_EQ(unrecorded.text(), "\n[bold]Process[/bold]\n  [dim]change:[/dim] fresh\n");
}

TEST(SessionPanelPanels, FilesShowFiveAndCountTheRest) {
  auto facts_with = [](int count) {
    Json files = Json::array();
    for (int i = 1; i <= count; ++i) files.push_back(Json{{"change", "added"}, {"path", "f" + std::to_string(i)}});
    return Json{{"written_files", files}};
  };
  const std::string header = "\n[bold]Files written[/bold] [dim](via file tools \u2014 shell edits are not counted)[/dim]\n";
  Recorder none;
  // Both calls write to the same recorder, so the single check below covers the missing key and
  // the empty list together.
  render_files(Json::object(), none.console);
  render_files(facts_with(0), none.console);
  EXPECT_EQ(none.text(), "");

  Recorder five;
  render_files(facts_with(5), five.console);
  // Five files is the edge: all are listed and no "more" line follows.
  EXPECT_EQ(five.text(), header +
                             "  [dim]added[/dim]  f1\n  [dim]added[/dim]  f2\n  [dim]added[/dim]  f3\n"
                             "  [dim]added[/dim]  f4\n  [dim]added[/dim]  f5\n");
  Recorder seven;
  render_files(facts_with(7), seven.console);
  EXPECT_TRUE(seven.text().ends_with("  [dim]added[/dim]  f5\n  [dim]\u2026 and 2 more[/dim]\n")) << seven.text();
  // A list capped short of what was written: the hidden count is of every path,
  // and the cap is named.
  Recorder capped;
  Json capped_facts = facts_with(200);
  // The total outranks the list's length: 2133 written minus 5 shown leaves 2128, while the 200 in
  // the note is the length of the list itself.
  capped_facts["written_files_total"] = 2133;
  render_files(capped_facts, capped.console);
  EXPECT_TRUE(capped.text().ends_with("  [dim]added[/dim]  f5\n  [dim]\u2026 and 2128 more (the list keeps the first 200)[/dim]\n"))
      << capped.text();
  Recorder whole;
  Json whole_facts = facts_with(7);
  whole_facts["written_files_total"] = 7;
  render_files(whole_facts, whole.console);
  // A total equal to the list's length means nothing was cut off, so the output must match the one
  // without that key.
  EXPECT_EQ(whole.text(), seven.text());

  Recorder missing;
  render_files(Json{{"written_files", Json::array({Json{{"path", "src/a.cpp"}}, Json{{"change", "deleted"}}})}},
               missing.console);
  // Either field can be missing, and each one falls back to "?" on its own.
  EXPECT_EQ(missing.text(), header + "  [dim]?[/dim]  src/a.cpp\n  [dim]deleted[/dim]  ?\n");
}

TEST(SessionPanelPanels, ShippedShowsTheNewestEight) {
  Recorder none;
  render_shipped(Json::array(), none.console);
  EXPECT_EQ(none.text(), "");

  Recorder one;
  render_shipped(Json::array({Json{{"sha", std::string(40, 'a')},
                                   {"slug", "my-change"},
                                   {"summary", repeat("s", 100) + "\nsecond line"},
                                   {"timestamp", "t"}}}),
                 one.console);
  // The hash is cut to seven characters, and the summary to the first 72 of its first line plus
  // the ellipsis. One entry gives the singular "commit"; the timestamp is not shown.
  EXPECT_EQ(one.text(), "\n[bold]Shipped[/bold] [dim]1 commit[/dim]\n  [bold]aaaaaaa[/bold] [dim]my-change[/dim]  " +
                            repeat("s", 72) + "\u2026\n");

  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(Json{{"sha", "abcde" + std::to_string(i)}, {"summary", "s"}});
  // Replaces the second entry with one that has no hash, an empty slug and a null summary. It must
  // print as an empty row and still count among the eight shown.
  ten[1] = Json{{"slug", ""}, {"summary", nullptr}};
  Recorder many;
  render_shipped(ten, many.console);
  const std::vector<std::string> lines = core::py_splitlines(many.text());
  // An empty line, the heading, eight commits and the "more" line make 11.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1], "[bold]Shipped[/bold] [dim]10 commits[/dim]");
  // A hash shorter than seven characters is shown whole, and without a slug its dim part is left
  // out.
  EXPECT_EQ(lines[2], "  [bold]abcde0[/bold]  s");
  EXPECT_EQ(lines[3], "  [bold][/bold]  ");
  EXPECT_EQ(lines[10], "  [dim]\u2026 and 2 more[/dim]");
}

TEST(SessionPanelPanels, ImpactCountsFilesElementsAndRules) {
  Recorder none;
  render_impact(nullptr, none.console);
  render_impact(Json::object(), none.console);
  EXPECT_EQ(none.text(), "");

  // Nine elements with three files each, enough to pass the limit of six shown.
  Json elements = Json::object();
  for (int i = 1; i <= 9; ++i) elements["app.part" + std::to_string(i)] = Json::array({"a", "b", "c"});
  Recorder full;
  render_impact(Json{{"affected_elements", elements},
                     {"applicable_rules", {{"r1", {}}, {"r2", {}}, {"r3", {}}, {"r4", {}}}},
                     {"unmapped_files", Json::array()},
                     {"has_map", true},
                     {"staged_files", Json::array({"a"})}},
                full.console);
  const std::vector<std::string> lines = core::py_splitlines(full.text());
  // An empty line, the heading, six elements, the "more" line and the rules line make 10. The
  // empty unmapped list adds none.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "[bold]Staged impact[/bold] [dim]1 file[/dim]");
  EXPECT_EQ(lines[2], "  [dim]element[/dim] app.part1 [dim](3)[/dim]");
  EXPECT_EQ(lines[7], "  [dim]element[/dim] app.part6 [dim](3)[/dim]");
  EXPECT_EQ(lines[8], "  [dim]\u2026 and 3 more elements[/dim]");
  // Rules are counted by key; their values do not matter.
  EXPECT_EQ(lines[9], "  [dim]rules in play:[/dim] 4");

  Recorder unmapped;
  render_impact(Json{{"staged_files", Json::array()}, {"unmapped_files", Json::array({"x", "y"})}, {"has_map", false}},
                unmapped.console);
  // An empty staged list still prints the section with a count of 0, since the impact record
  // itself is not empty. Only null or an empty object, as above, prints nothing.
  EXPECT_EQ(unmapped.text(),
            "\n[bold]Staged impact[/bold] [dim]0 files[/dim]\n"
            "  [dim]2 file(s) not mapped \u2014 run `trelbo sync` for a blast radius[/dim]\n");
}

TEST(SessionPanelFrame, UnavailableRecordsPrintOneLine) {
  struct Case {
    Json data;
    std::string expected;
  };
  // A known reason is replaced by its hint and an unknown one is shown as it stands. no-agent has
  // a sentence of its own, as there is no agent to name. With no reason at all the line is just
  // "unknown". The whole output is compared, so no header may come before the line.
  const std::vector<Case> cases = {
      {{{"available", false}, {"agent", "claude-code"}, {"reason", "store-missing"}},
       "Session view is not available for claude-code: no session store for this workspace\n"},
      {{{"available", false}, {"agent", nullptr}, {"reason", "no-agent"}},
       "No coding agent detected \u2014 run this from inside an agent session.\n"},
      {{{"available", false}, {"agent", "codex-cli"}, {"reason", "quota-exceeded"}},
       "Session view is not available for codex-cli: quota-exceeded\n"},
      {{{"available", false}}, "unknown\n"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    render_session_panel(c.data, rec.console);
    EXPECT_EQ(rec.text(), c.expected) << c.data.dump();
  }
}

TEST(SessionPanelFrame, ContextLineAndTheNoAnchorNote) {
  struct Case {
    Json window;
    std::string occupancy;
  };
  // A share needs a window above zero: 1,500 of 200,000 is 0.75% and rounds to 1%, while a window
  // of 0 or none leaves just the used count. A used count of 0 reads as unknown, not as 0%.
  const std::vector<Case> cases = {
      {{{"used", 1500}, {"window", 200000}}, "1,500 / 200,000 used (1%)"},
      {{{"used", 1500}, {"window", 0}}, "1,500 used"},
      {{{"used", 1500}}, "1,500 used"},
      {{{"used", 0}, {"window", 200000}}, "occupancy unknown"},
      {nullptr, "occupancy unknown"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    render_context(Json{{"agent", "codex-cli"}}, Json{{"context_window", c.window}}, rec.console);
    // The facts hold no prefix_makeup here, so each case ends with the note that names the agent
    // in place of the table.
    EXPECT_EQ(rec.text(), "\n[bold]Context[/bold]  [dim]" + c.occupancy +
                              "[/dim]\n  [dim]no static-prefix anchor for codex-cli \u2014 breakdown unavailable[/dim]\n");
  }
}

// The whole view as a pipe shows it, colour off.
TEST(SessionPanelFrame, AFullViewRendersEverySectionInOrder) {
  // process comes before shipped and impact in this record but is drawn last, so the order on
  // screen is the renderer's and not that of the keys.
  const Json data = {
      {"available", true},
      {"agent", "claude-code"},
      {"session_id", "3f1c2b9a-0000-4000-8000-000000000001"},
      {"session_source", "bound"},
      {"facts",
       {{"context_window", {{"used", 45000}, {"window", 200000}}},
        {"trace", Json::array({Json{{"tool", "Read"}, {"count", 3}}, Json{{"tool", "Edit"}, {"count", 1}}})},
        {"written_files", Json::array({Json{{"path", "src/app.ts"}, {"change", "modified"}}})},
        {"steps", Json::array({Json{{"kind", "read"}, {"text", "Read 3 files"}}})},
        {"prefix_makeup",
         {{"rows", Json::array({Json{{"label", "Skill menu"}, {"tokens", 1840}, {"count", 7}, {"confidence", "approx"}},
                                Json{{"label", "System prompt & instructions"},
                                     {"tokens", 8160},
                                     {"confidence", "opaque"}}})}}}}},
      {"process",
       {{"slug", "my-change"},
        {"milestones", Json::array({Json{{"kind", "tests-run"},
                                         {"ts", "2025-03-04T05:06:07Z"},
                                         {"evidence", {{"cmd", "make test"}, {"exit", 0}}}}})}}},
      {"shipped", Json::array({Json{{"sha", "0123456789abcdef"}, {"slug", "my-change"}, {"summary", "Add the view"}}})},
      {"impact", {{"staged_files", Json::array({"src/app.ts"})}, {"affected_elements", {{"app.view", {"src/app.ts"}}}}}},
  };
  Recorder rec(false);
  render_session_panel(data, rec.console);
  // 45,000 of 200,000 is exactly 22.5% and rounds to the even 22. In the makeup table 1,840 and
  // 8,160 of 10,000 give 18% and 82%. The total row ends after its number, because the plain
  // layout drops the empty cells behind it.
  EXPECT_EQ(rec.text(),
            "  \u2726 trelbo \u00b7 session show\n"
            "\n"
            "claude-code \u00b7 3f1c2b9a-0000-4000-8000-000000000001 (bound)\n"
            "\n"
            "Context  45,000 / 200,000 used (22%)\n"
            "Category                      Tokens  Share  Confidence\n"
            "Skill menu (7)                 1,840    18%  approx\n"
            "System prompt & instructions   8,160    82%  opaque\n"
            "static prefix                 10,000\n"
            "\n"
            "Tools\n"
            "Tool  Calls  Share\n"
            "Read      3    75%\n"
            "Edit      1    25%\n"
            "\n"
            "Files written (via file tools \u2014 shell edits are not counted)\n"
            "  modified  src/app.ts\n"
            "\n"
            "Shipped 1 commit\n"
            "  0123456 my-change  Add the view\n"
            "\n"
            "Staged impact 1 file\n"
            "  element app.view (1)\n"
            "\n"
            "Process\n"
            "  Read 3 files\n"
            "  change: my-change\n"
            "  03-04 05:06  tests-run      cmd=make test \u00b7 exit=0\n");
}

TEST(SessionPanelFrame, AnAvailableRecordWithoutFactsStillDrawsItsFrame) {
  Recorder rec;
  render_session_panel(Json{{"available", true}, {"agent", "devin"}, {"session_id", nullptr},
                            {"session_source", "detected"}},
                       rec.console);
  const std::string text = rec.text();
  // A null session id prints as None, so the line keeps its shape.
  EXPECT_NE(text.find("[bold]devin[/bold] \u00b7 None [dim](detected)[/dim]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("occupancy unknown"), std::string::npos);
  EXPECT_NE(text.find("no static-prefix anchor for devin"), std::string::npos);
  // Sections without data leave no heading behind, while the context section above is drawn even
  // without facts.
  EXPECT_EQ(text.find("Tools"), std::string::npos);
  EXPECT_EQ(text.find("Process"), std::string::npos);
}

// Transcript text, paths, slugs and evidence print as written: markup in them
// stays text and terminal control sequences never reach the stream.
TEST(SessionPanelFrame, OutsideTextCannotStyleOrDriveTheTerminal) {
  // Holds a balanced tag pair, an OSC sequence ended by BEL and a link tag that is never closed,
  // so one string tries all three in each field it is put into.
  const std::string hostile = "[red]x[/red] \x1b]52;c;ZXZpbA==\x07 [link=http://evil]y";
  const Json data = {
      {"available", true},
      {"agent", "claude-code"},
      {"session_id", "[bold]id"},
      {"session_source", "bound"},
      {"facts",
       {{"trace", Json::array({Json{{"tool", hostile}, {"count", 1}}})},
        {"written_files", Json::array({Json{{"path", hostile}, {"change", "[/dim]added"}}})},
        {"steps", Json::array({Json{{"text", hostile}}})}}},
      {"process",
       {{"slug", "[red]"},
        {"milestones", Json::array({Json{{"kind", "[bold]k"}, {"ts", "t"}, {"evidence", {{"[x]", hostile}}}}})}}},
      {"shipped", Json::array({Json{{"sha", "[abc]"}, {"slug", "[dim]s"}, {"summary", hostile}}})},
      {"impact", {{"staged_files", Json::array({"a"})}, {"affected_elements", {{hostile, Json::array()}}}}},
  };
  // Echo is off so that the tags are really interpreted; in echo mode a tag taken as text and one
  // taken as a style would look alike.
  Recorder rec(false);
  render_session_panel(data, rec.console);
  const std::string text = rec.text();
  // A plain console writes no escape sequences of its own, so an ESC found here could only have
  // come from the data.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("[bold]id (bound)"), std::string::npos) << text;
  EXPECT_NE(text.find("[red]x[/red]"), std::string::npos) << text;
  EXPECT_NE(text.find("[link=http://evil]y"), std::string::npos) << text;
  // The closing tag inside the change field prints as text and does not end the dim style the
  // renderer opened around it.
  EXPECT_NE(text.find("[/dim]added  [red]x[/red]"), std::string::npos) << text;
  EXPECT_NE(text.find("change: [red]"), std::string::npos) << text;
  EXPECT_NE(text.find("[bold]k"), std::string::npos) << text;
  // Evidence keys are printed literally, just like their values.
  EXPECT_NE(text.find("[x]=[red]x[/red]"), std::string::npos) << text;
  // "[abc]" is shorter than the seven characters a hash is cut to, so both of its brackets
  // survive.
  EXPECT_NE(text.find("[abc] [dim]s  [red]x[/red]"), std::string::npos) << text;
}

}  // namespace
}  // namespace trelbo::display::session_panel
