/*
 * Checks the change log at three levels: pure formatting and gate helpers called directly, the
 * timeline renderer captured as text, and the built program run as a child process. The helper
 * tests feed tables of JSON values through one function. The renderer tests go through rendered(),
 * which swaps in a console that writes to a string and keeps markup tags visible. The command
 * tests use a local platform server: a reply is registered first, the program runs, then exit
 * code, output and recorded requests are checked. sample_answer() feeds both the renderer and the
 * command tests, so changing it shifts expectations in both.
 */
#include "commands/change_history.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

using core::Json;
namespace ch = change_history;

TEST(ChangeLogFormat, Dates) {
  // Null and empty input give a dash, and text that parses as a date gives the day. Anything else
  // is cut to ten characters, counted as characters and not bytes: twelve two-byte letters come
  // back as ten letters, not five. The week form is parsed, so week 1, day 2 becomes the second of
  // January, while the day-of-year form is passed through. A leading space also stops the parse,
  // and the space then uses up one of the ten characters.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "\u2014"},
      {"", "\u2014"},
      {"2024-05-01T10:00:00Z", "2024-05-01"},
      {"2024-05-01", "2024-05-01"},
      {"2024-05-01T10:00:00.123456+00:00", "2024-05-01"},
      {"2024-05-01 10:00:00", "2024-05-01"},
      {"20240501T100000", "2024-05-01"},
      {"2024-05-01T23:30:00-05:00", "2024-05-01"},  // as written, never moved to UTC
      {"2024-W01-2", "2024-01-02"},
      {"not-a-timestamp", "not-a-time"},
      {"2024-13-01", "2024-13-01"},
      {"2024-001", "2024-001"},
      {" 2024-05-01", " 2024-05-0"},
      {"ZZZ", "ZZZ"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(ch::fmt_date(input), expected) << input.dump();
}

TEST(ChangeLogFormat, PluralsAndFilters) {
  // Just the count 1 takes the singular here; 0 and -1 both take the plural. Underscores turn into
  // spaces, a final y becomes ies, and a type such as "unknown" simply gains an s.
  const std::vector<std::tuple<std::string, long long, std::string>> words = {
      {"data_flow", 1, "data flow"},         {"data_flow", 2, "data flows"},
      {"capability", 3, "capabilities"},     {"tech_stack_entry", 1, "tech stack entry"},
      {"rule", 2, "rules"},                  {"unknown", 2, "unknowns"},
      {"element", 0, "elements"},            {"surface_entry", -1, "surface entries"},
  };
  for (const auto& [type, count, word] : words) EXPECT_EQ(ch::plural(type, count), word) << type << count;

  EXPECT_EQ(ch::format_filters(Json::object()), "");
  // An empty list, a null and an empty string all count as no filter, so no dangling "type=" is
  // printed.
  EXPECT_EQ(ch::format_filters({{"primitive_types", Json::array()}, {"severity", nullptr}, {"commit_sha", ""}}), "");
  // The output order is fixed by the formatter. The keys are given here in an order that matches
  // neither the expected text nor the alphabet, so iterating over the object would fail. The
  // unrecognised key "other" is dropped.
  EXPECT_EQ(ch::format_filters({{"severity", "warning"},
                                {"commit_sha", "9f2c1e7"},
                                {"primitive_types", {"element", "data_flow"}},
                                {"other", "x"}}),
            "type=element,data_flow \u00b7 commit=9f2c1e7 \u00b7 severity=warning");
  EXPECT_EQ(ch::format_filters({{"sources", {"live"}}, {"primitive_key", "rule.x"}, {"categories", {"security"}}}),
            "element=rule.x \u00b7 source=live \u00b7 category=security");
}

TEST(ChangeLogFormat, Labels) {
  const std::string full = R"({"name": "web-api", "description": "Public API"})";
  // key and name are Json rather than strings so that a case can pass null or an object, both of
  // which occur below.
  struct Case {
    Json key;
    Json name;
    std::string label;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"cap-project-002", nullptr, "cap-project-002", ""},
      {nullptr, nullptr, "<unknown>", ""},
      {"el-1", "unknown", "el-1", ""},
      {"", "unknown", "<unknown>", ""},
      {"el-1", "Unknown", "Unknown", ""},
      {"el-1", "Web API", "Web API", ""},
      {full, nullptr, "web-api", "Public API"},
      {R"({"name": "web-api", "description": "Pub)", nullptr, "web-api", ""},
      {R"({"name": "web-a)", "Plain", "Plain", ""},
      {R"({"name": "web-a)", nullptr, R"({"name": "web-a)", ""},
      {R"({"kind": "x", "description": "d"})", nullptr, R"({"kind": "x", "description": "d"})", "d"},
      {R"({"name": null, "primitive_key": "pk-7"})", nullptr, "pk-7", ""},
      {R"({"name": "", "descr)", nullptr, "", ""},
      {R"({"name": "a\"b", "x)", nullptr, "a\\", ""},
      {"el-9", Json{{"name", "from-map"}}, "from-map", ""},
      {R"( {"name": "x"})", nullptr, R"( {"name": "x"})", ""},
      {R"({"name": "x"} trailing)", nullptr, "x", ""},
      {R"({"outer": {"name": "inner"}, "name": "outer)", nullptr, "inner", ""},
  };
  for (const Case& c : cases) {
    const auto [label, description] = ch::extract_label({{"primitive_key", c.key}, {"primitive_name", c.name}});
    EXPECT_EQ(label, c.label) << c.key.dump() << " " << c.name.dump();
    EXPECT_EQ(description, c.description) << c.key.dump();
  }
  // Of two JSON texts the longer is tried first; at equal length the key comes first.
  const auto [longer, _] = ch::extract_label({{"primitive_key", R"({"name":"k"})"}, {"primitive_name", R"({"name":"nn"})"}});
  // The name text has 13 characters and the key text 12, so the name is tried first and wins.
  EXPECT_EQ(longer, "nn");
  const auto [tie, __] = ch::extract_label({{"primitive_key", R"({"name":"k"})"}, {"primitive_name", R"({"name":"n"})"}});
  // Both texts have 12 characters here, so the key wins the tie.
  EXPECT_EQ(tie, "k");
}

TEST(ChangeLogFindings, Counter) {
  // Counts are summed over the categories of the summary: one error under rules plus one under
  // security gives 2E. The individual findings are not consulted, so a null summary gives a dash
  // even beside an error finding. Info counts and zeros are left out, category values that are not
  // objects are skipped, and a count may arrive as 2.0 or "3", while "lots" adds nothing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "\u2014"},
      {{{"findings_summary", nullptr}, {"findings", {{{"severity", "error"}}}}}, "\u2014"},
      {{{"findings_summary", {{"rules", {{"info", 4}, {"error", 0}}}}}}, "\u2014"},
      {{{"findings_summary", {{"rules", {{"error", 1}}}, {"security", {{"error", 1}, {"warning", 1}}}}}},
       "[red]2E[/red] [yellow]1W[/yellow]"},
      {{{"findings_summary", {{"rules", {{"warning", 3}}}}}}, "[yellow]3W[/yellow]"},
      {{{"findings_summary", {{"rules", {{"error", 2.0}}}, {"x", Json::array({1})}, {"y", 5}}}}, "[red]2E[/red]"},
      {{{"findings_summary", {{"rules", {{"error", "3"}, {"warning", "lots"}}}}}}, "[red]3E[/red]"},
  };
  // The run is passed by pointer, and a null pointer stands for a commit without a run.
  EXPECT_EQ(ch::format_findings_counter(nullptr), "\u2014");
  for (const auto& [run, expected] : cases) EXPECT_EQ(ch::format_findings_counter(&run), expected) << run.dump();
}

TEST(ChangeLogFindings, Gate) {
  auto summary_run = [](const Json& counts) { return Json{{"runs", {{{"findings_summary", {{"security", counts}}}}}}}; };
  // The summary says zero errors, so a blocking verdict can come only from the single finding. A
  // null severity leaves the key out entirely, which is a different case from an empty string.
  auto finding_run = [](const Json& severity) {
    Json finding = Json::object();
    if (!severity.is_null()) finding["severity"] = severity;
    return Json{{"runs", {{{"findings_summary", {{"rules", {{"error", 0}}}}}, {"findings", {finding}}}}}};
  };
  struct Case {
    Json response;
    std::string threshold;
    bool blocks;
  };
  // The threshold is inclusive: two warnings pass at "error" but block at "warning". A missing,
  // empty or unlisted severity such as "critical" does not block even at "info". In the last case
  // the first run has an unusable summary and the second has findings alone, so the scan has to
  // carry on past the first run and past the summaries.
  const std::vector<Case> cases = {
      {Json::object(), "error", false},
      {{{"runs", Json::array()}}, "warning", false},
      {summary_run({{"error", 0}, {"warning", 2}}), "error", false},
      {summary_run({{"error", 0}, {"warning", 2}}), "warning", true},
      {summary_run({{"Error", 3}}), "error", false},  // summary names are matched as written
      {finding_run("Error"), "error", true},          // finding severities are folded
      {finding_run("error"), "error", true},
      {finding_run("warning"), "error", false},
      {finding_run(nullptr), "info", false},
      {finding_run(""), "info", false},
      {finding_run("critical"), "info", false},
      {summary_run({{"error", 1}}), "ERROR", true},  // an unknown threshold means "error"
      {{{"runs", {{{"findings_summary", {{"x", 5}}}}, {{"findings", {{{"severity", "error"}}}}}}}}, "error", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ch::has_blocking_finding(c.response, c.threshold), c.blocks) << c.response.dump() << " " << c.threshold;
  }
}

// --- the timeline -------------------------------------------------------------------------

std::string rendered(const Json& answer, const Json& id, const Json& name, const ch::RenderOptions& options) {
  // Declared before the console, which keeps a pointer to it; destruction runs in reverse order,
  // so the stream outlives its user.
  std::ostringstream out;
  display::ConsoleOptions console_options;
  console_options.out = &out;
  // Errors share the buffer with normal output, so a stray error message would break the exact
  // comparisons.
  console_options.err = &out;
  console_options.terminal = false;
  // Tags such as [dim] stay in the text, which lets the tests check styling and escaping without
  // terminal codes.
  console_options.echo_markup = true;
  display::Console console(console_options);
  // render() takes no console argument, so this override must be alive during the call for the
  // output to land in the buffer.
  display::ConsoleOverride use(console);
  ch::render(answer, id, name, options);
  return out.str();
}

Json sample_answer() {
  const std::string sha_a = "a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0";
  const std::string sha_b = "b1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0";
  Json change = {{"commit_sha", sha_a}, {"created_at", "2026-03-02T10:00:00Z"}, {"source", "attestation"},
                 {"attestation", {{"agent", "claude-code"}, {"git_author_email", "dev@example.com"}}}};
  Json answer = Json::object();
  answer["window"] = {{"since", "2026-03-01T00:00:00Z"}, {"until", "2026-03-08T00:00:00Z"}};
  answer["filters"] = {{"primitive_types", {"element", "connection"}}};
  answer["changes"] = Json::array();
  // Four changes share the first commit and must collapse into one timeline entry. Two elements
  // make a plural count, and the rule is what separates the compact view from the detailed one.
  for (const auto& [type, key] : std::vector<std::pair<std::string, std::string>>{
           {"element", "web-api"}, {"connection", "api-db"}, {"element", "worker"}, {"rule", "no-secrets"}}) {
    Json each = change;
    each["primitive_type"] = type;
    each["change_type"] = "added";
    each["primitive_key"] = key;
    answer["changes"].push_back(each);
  }
  // A second commit without a run. Its key is JSON text with markup inside the name, to exercise
  // label extraction and escaping together, and "Modified" is capitalised to show that the change
  // type is matched without case but printed as received.
  answer["changes"].push_back({{"commit_sha", sha_b},
                               {"created_at", "2026-03-03T09:00:00Z"},
                               {"source", "pr"},
                               {"primitive_type", "capability"},
                               {"change_type", "Modified"},
                               {"primitive_key", R"({"name": "[bold]login[/bold]", "description": "Sign in"})"}});
  // The one run belongs to the first commit. Its findings are out of display order, warning before
  // error, and two lack a title or a category, so that sorting and fallbacks show in the output.
  answer["runs"] = {{{"commit_sha", sha_a},
                     {"findings_summary", {{"security", {{"error", 1}, {"warning", 1}}}}},
                     {"findings",
                      {{{"category", "security"}, {"severity", "warning"}, {"title", "Weak hash"}},
                       {{"category", "security"},
                        {"severity", "error"},
                        {"title", "Secret in code"},
                        {"evidence", {{"file", "app.py"}, {"line", 12}}},
                        {"suggestion", "Use the vault"}},
                       {{"category", "zeta"}, {"severity", "info"}, {"rule_name", "style"}},
                       {{"severity", "info"}}}},
                     {"findings_truncated", true},
                     {"attestation",
                      {{"agent", "claude-code"}, {"agent_provider", "anthropic"}, {"agent_model", "opus"}}}}};
  answer["truncated"] = false;
  return answer;
}

TEST(ChangeLogTimeline, CompactByDefault) {
  // With nothing to show, the hint stands alone; the project header is not printed even though an
  // id was given.
  EXPECT_EQ(rendered(Json::object(), 42, nullptr, {}), "[dim]No semantic changes in window. Try `--since 30d`.[/dim]\n");
  const std::string out = rendered(sample_answer(), 42, "web-app", {});
  // The rule change is missing from the counts line, yet the footer still counts it: 2 elements, 1
  // connection, 1 rule and 1 capability make 5. The findings counter is a dash although the answer
  // holds a run with an error and a warning. Commit hashes are cut to seven characters.
  EXPECT_EQ(out,
            "\n"
            "[bold]PROJECT[/bold]  web-app  #42\n"
            "[bold]WINDOW[/bold]   2026-03-01 \u2192 2026-03-08\n"
            "[bold]FILTERS[/bold]  type=element,connection\n"
            "2026-03-02  a1b2c3d  agent commit attestation  [cyan]dev@example.com[/cyan]  [dim](claude-code)[/dim]\n"
            "    [bold]2[/bold] elements  [bold]1[/bold] connection    [dim]findings:[/dim] \u2014\n"
            "2026-03-03  b1b2c3d  pr review\n"
            "    [bold]1[/bold] capability    [dim]findings:[/dim] \u2014\n"
            "\n"
            "[dim](showing 5 of 5 changes)[/dim]\n"
            "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]\n");
}

TEST(ChangeLogTimeline, EveryDetailLayered) {
  const std::string out = rendered(sample_answer(), 42, nullptr,
                                   {.show_findings = true, .show_changes = true, .show_attestations = true});
  // Labels are padded to 45 columns. "web-api" takes 7 and leaves 38 spaces; the six-letter labels
  // below add one more space by hand, and "no-secrets" takes 10 and leaves 35.
  const std::string label_pad(45 - 7, ' ');
  // Categories come out in alphabetical order, with a missing one filed under "unknown", and
  // errors precede warnings within a category. A finding without a title shows its rule name, or a
  // fixed text if that is missing too. The escaped capability label is padded by its visible width
  // of 18, so the backslashes do not shift the columns. The hint about the detail options
  // disappears once they are on.
  EXPECT_EQ(out,
            "\n"
            "[bold]PROJECT[/bold]  #42\n"
            "[bold]WINDOW[/bold]   2026-03-01 \u2192 2026-03-08\n"
            "[bold]FILTERS[/bold]  type=element,connection\n"
            "2026-03-02  a1b2c3d  agent commit attestation\n"
            "    [bold]2[/bold] elements  [bold]1[/bold] connection  [bold]1[/bold] rule    [dim]findings:[/dim] "
            "[red]1E[/red] [yellow]1W[/yellow]\n"
            "  [green]+[/green] [dim]\\[element][/dim] web-api" + label_pad + " [dim]added[/dim]\n"
            "  [green]+[/green] [dim]\\[connection][/dim] api-db " + label_pad + " [dim]added[/dim]\n"
            "  [green]+[/green] [dim]\\[element][/dim] worker " + label_pad + " [dim]added[/dim]\n"
            "  [green]+[/green] [dim]\\[rule][/dim] no-secrets" + std::string(35, ' ') + " [dim]added[/dim]\n"
            "    [bold]security[/bold]\n"
            "      [red]\u2717[/red] Secret in code  [dim]app.py:12[/dim]\n"
            "        [dim]\u2192 Use the vault[/dim]\n"
            "      [yellow]![/yellow] Weak hash\n"
            "    [bold]unknown[/bold]\n"
            "      [blue]\u00b7[/blue] (untitled finding)\n"
            "    [bold]zeta[/bold]\n"
            "      [blue]\u00b7[/blue] style\n"
            "    [dim](finding list truncated by server \u2014 re-query with tighter filters to see more)[/dim]\n"
            "    [dim]attestation:[/dim] [cyan]\u2014[/cyan] \u00b7 claude-code (anthropic/opus)\n"
            "2026-03-03  b1b2c3d  pr review\n"
            "    [bold]1[/bold] capability    [dim]findings:[/dim] \u2014\n"
            // Platform text never turns into markup.
            "  [yellow]~[/yellow] [dim]\\[capability][/dim] \\[bold]login\\[/bold]" + std::string(45 - 18, ' ') +
            " [dim]Modified[/dim]  [dim]Sign in[/dim]\n"
            "\n"
            "[dim](showing 5 of 5 changes)[/dim]\n");
}

TEST(ChangeLogTimeline, RuleOnlyAndRunOnlyAnswers) {
  // The single change is a rule check, which the compact view hides, so a message explains the
  // otherwise empty timeline.
  Json rules = {{"changes", {{{"primitive_type", "rule"}, {"commit_sha", "c1"}}}}};
  EXPECT_EQ(rendered(rules, 1, nullptr, {}),
            "\n[bold]PROJECT[/bold]  #1\n"
            "[dim]No system state changes in window (only rule checks). Try --findings or --changes to see all.[/dim]\n");
  // Runs produce entries of their own even when no visible change belongs to them. The second one
  // has neither commit nor source, and each gap is filled with a dash.
  rules["runs"] = {{{"commit_sha", "c1"}, {"created_at", "2026-01-01T00:00:00Z"}, {"source", "pr"}},
                   {{"created_at", "2026-01-02T00:00:00Z"}}};
  // Truncation switches the footer to the "showing first" wording. Its number counts changes, not
  // entries: two runs are listed, but it says 1.
  rules["truncated"] = true;
  EXPECT_EQ(rendered(rules, 1, nullptr, {}),
            "\n[bold]PROJECT[/bold]  #1\n"
            "2026-01-01  c1  pr review\n"
            "2026-01-02  \u2014  \u2014\n"
            "\n[dim](showing first 1 \u2014 more results exist; use --limit to see more)[/dim]\n"
            "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]\n");
}

TEST(ChangeLogTimeline, SystemModeGroupsByProject) {
  // The three surface values cover separate cases: five entries show three names and "+2 more", an
  // empty object says that no surface is recorded, and null prints no line for that project. It
  // still counts towards the 3 projects in the header. The two changes share a commit but not a
  // project, so they must stay separate entries.
  Json answer = {{"projects",
                  {{{"project_id", 1}, {"title", "api"}, {"surface_area", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}}},
                   {{"project_id", 2}, {"title", "web"}, {"surface_area", Json::object()}},
                   {{"project_id", 3}, {"title", "docs"}, {"surface_area", nullptr}}}},
                 {"changes",
                  {{{"commit_sha", "abc"}, {"project_id", 1}, {"primitive_type", "element"}},
                   {{"commit_sha", "abc"}, {"project_id", 2}, {"primitive_type", "element"}}}}};
  // Keyed by the project id as a string, since JSON object keys cannot be numbers, whereas the
  // changes carry numeric ids.
  const Json map = {{"1", "api"}, {"2", "web"}, {"3", "docs"}};
  EXPECT_EQ(rendered(answer, 7, nullptr, {.project_map = map}),
            "\n[bold]SYSTEM[/bold]   #7  [dim](3 projects)[/dim]\n"
            "  [bold]api[/bold]  a  b  c  [dim](+2 more)[/dim]\n"
            "  [bold]web[/bold]  [dim]no surface recorded[/dim]\n"
            "\n"
            "\u2014  abc  [bold]api[/bold]  \u2014\n"
            "    [bold]1[/bold] element    [dim]findings:[/dim] \u2014\n"
            "\u2014  abc  [bold]web[/bold]  \u2014\n"
            "    [bold]1[/bold] element    [dim]findings:[/dim] \u2014\n"
            "\n[dim](showing 2 of 2 changes)[/dim]\n"
            "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]\n");
}

// --- the command against the platform -------------------------------------------------------

class LogCommand : public trelbo::testing::ProgramTest {
 protected:
  // The base set-up runs before anything is written under the inherited repo_. The id 42 in this
  // configuration decides which project path the program requests, so the routes registered in the
  // tests must match it. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(core::atomic_write(repo_ / ".trelbo" / ".platform" / "config.yaml",
                                   "project_id: 42\nproject_name: web-app\n"));
  }
  // Runs the built program with the log subcommand in front of the given arguments, signed in and
  // pointed at the local server. The environment changes go into a local set of options, so one
  // call does not affect the next.
  core::RunResult log(std::vector<std::string> args) {
    core::RunOptions run = options();
    run.env["TRELBO_API_KEY"] = "tb_key";
    // The trailing slash is deliberate: the registered routes match only if the program joins base
    // address and path without doubling it.
    run.env["TRELBO_API_URL"] = platform_.url() + "/";
    args.insert(args.begin(), {TRELBO_BINARY, "log"});
    return core::run(args, run);
  }
  // GoogleTest builds a new fixture object for each test, so replies and recorded requests do not
  // carry over between tests.
  support::PlatformServer platform_;
};

TEST_F(LogCommand, ProjectTimelineAndJson) {
  platform_.reply("GET", "/api/agent/projects/42/changes", 200, sample_answer());
  const core::RunResult plain = log({});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Output captured from the real program carries no markup tags, unlike the text that rendered()
  // returns.
  EXPECT_NE(plain.out.find("PROJECT  web-app  #42\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("    2 elements  1 connection    findings: \u2014\n"), std::string::npos) << plain.out;
  const support::RecordedRequest request = platform_.last_request();
  EXPECT_EQ(request.header("x-api-key"), "tb_key");
  EXPECT_EQ(request.query_value("limit"), "50");
  EXPECT_EQ(request.query_value("includeFindings"), "true");
  // No --since was given, so this checks the default window, which must be sent with an explicit
  // UTC offset.
  EXPECT_TRUE(core::ends_with(request.query_value("since").value_or(""), "+00:00"));

  const core::RunResult json = log({"--json", "--pr", "7", "--type", "rule", "--type", "element"});
  // JSON mode wraps the platform's answer unchanged in a versioned envelope on one line; the
  // filters affect the request, not the printed data.
  EXPECT_EQ(json.out, core::dumps_compact(Json{{"v", 1}, {"data", sample_answer()}}) + "\n");
  const support::RecordedRequest filtered = platform_.last_request();
  EXPECT_FALSE(filtered.query_value("pr").has_value());  // --pr only opens the scopes; it is not sent
  // Repeated options become repeated query parameters in the order they were typed.
  EXPECT_EQ(filtered.query_values("primitiveType"), (std::vector<std::string>{"rule", "element"}));
  EXPECT_EQ(filtered.query_value("includeAttestations"), "true");  // --pr opens every scope
}

TEST_F(LogCommand, OptionChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_part;
  };
  // Exit code 2 marks a usage error. The twenty-digit numbers exceed the 64-bit range, so they
  // must be rejected rather than wrapped or clamped. Words are matched with case, hence "AUTO" and
  // "Live" fail. "info" is refused as a gate level here although has_blocking_finding() accepts
  // it.
  const std::vector<Case> cases = {
      {{"--system", "--project-id", "3"}, 2, "--system and --project-id are mutually exclusive."},
      {{"--system", "5", "--fail-on", "error"}, 2, "--fail-on is not supported with --system"},
      {{"--system", "AUTO"}, 2, "got 'AUTO'."},
      {{"--system", "99999999999999999999"}, 2, "got '99999999999999999999'."},
      {{"--since", "1y"}, 2, "Invalid duration"},
      {{"--since", "99999999999999999999d"}, 2, "too large"},
      {{"--limit", "99999999999999999999"}, 2, "is not a valid integer"},
      {{"--source", "Live"}, 2, "'Live' is not one of 'live', 'attestation'."},
      {{"--fail-on", "info"}, 2, "'info' is not one of"},
  };
  for (const Case& c : cases) {
    const core::RunResult run = log(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << core::join(c.args, " ") << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
  // No reply was registered in this test; a count of zero proves that each case stopped before
  // contacting the platform.
  EXPECT_EQ(platform_.request_count(), 0u);

  // Built without log(), because that helper supplies the key. Being signed out is a command
  // failure with exit code 1, not a usage error.
  core::RunOptions signed_out = options();
  signed_out.env["TRELBO_API_URL"] = platform_.url();
  const core::RunResult anonymous = core::run({TRELBO_BINARY, "log"}, signed_out);
  EXPECT_EQ(anonymous.exit_code, 1);
  EXPECT_EQ(anonymous.err, "Error: This command requires authentication. Run `trelbo auth login`.\n");
}

TEST_F(LogCommand, FailOnGate) {
  // The changes are left empty on purpose, so the exit code can depend only on the run and the
  // truncation flag.
  auto answer_with = [](const Json& run, bool truncated) {
    return Json{{"changes", Json::array()}, {"runs", {run}}, {"truncated", truncated}};
  };
  const Json warning_run = {{"findings_summary", {{"rules", {{"warning", 1}}}}}};
  const Json clean_run = {{"findings_summary", {{"rules", {{"info", 2}}}}}};
  struct Case {
    Json answer;
    std::vector<std::string> args;
    int exit_code;
  };
  // The same warning passes at "error" and fails at "warning", and --json does not switch the gate
  // off. The last two cases contain no blocking finding at all; one is cut short in the answer,
  // the other in the run's finding list.
  const std::vector<Case> cases = {
      {answer_with(warning_run, false), {"--fail-on", "error"}, 0},
      {answer_with(warning_run, false), {"--fail-on", "warning"}, 1},
      {answer_with(warning_run, false), {"--fail-on", "warning", "--json"}, 1},
      {answer_with(clean_run, false), {"--fail-on", "warning"}, 0},
      // What the platform held back could block: fail closed.
      {answer_with(clean_run, true), {"--fail-on", "error"}, 1},
      {answer_with(Json{{"findings_truncated", true}}, false), {"--fail-on", "error"}, 1},
  };
  for (const Case& c : cases) {
    // Each case puts its own answer on the same path just before the program runs.
    platform_.reply("GET", "/api/agent/projects/42/changes", 200, c.answer);
    const core::RunResult run = log(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.answer.dump() << " " << core::join(c.args, " ") << "\n" << run.err;
  }
}

TEST_F(LogCommand, GateJudgesWithoutTheDisplaysSeverityFilter) {
  // Acts like a platform that filters: a request with a severity sees just the info count, and one
  // without it also sees the error. Exit code 1 below is therefore reachable only if the gate
  // looks at unfiltered data.
  platform_.on("GET", "/api/agent/projects/42/changes", [](const support::RecordedRequest& request, httplib::Response& res) {
    const Json counts = request.query_value("severity") ? Json{{"info", 1}} : Json{{"error", 1}, {"info", 1}};
    res.set_content(Json{{"runs", {{{"findings_summary", {{"rules", counts}}}}}}}.dump(), "application/json");
  });
  EXPECT_EQ(log({"--severity", "info", "--fail-on", "error"}).exit_code, 1);
  const std::vector<support::RecordedRequest> requests = platform_.requests();
  // A fatal check, because the next lines index both requests. The filtered request for the
  // display comes first, and the unfiltered one for the gate follows.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("severity"), "info");
  EXPECT_FALSE(requests[1].query_value("severity"));
}

TEST_F(LogCommand, SystemModeAndAmbiguity) {
  // With no id after --system the program asks for "auto". The second candidate has no id and a
  // null name, which must print as "None: ?" instead of breaking the list.
  platform_.reply("GET", "/api/agent/systems/auto/changes", 409,
                  {{"detail", "Project belongs to several systems"},
                   {"candidate_systems",
                    {{{"id", 3}, {"name", "Payments"}, {"description", "card flows"}}, {{"name", nullptr}}}}});
  const core::RunResult ambiguous = log({"--system"});
  EXPECT_EQ(ambiguous.exit_code, 1);
  EXPECT_NE(ambiguous.err.find("Candidates:\n  3: Payments \u2014 card flows\n  None: ?\nPass --system <id> to disambiguate.\n"),
            std::string::npos)
      << ambiguous.err;
  // The configured project id goes along so that the platform can work out which system is meant.
  EXPECT_EQ(platform_.last_request().query_value("projectId"), "42");

  // The system name carries a terminal control sequence that clears the screen; the expected
  // message shows plain "Core", so it has to be removed before printing.
  platform_.reply("GET", "/api/agent/systems/7/changes", 200,
                  {{"resolved_system", {{"id", 7}, {"name", "Core\x1b[2J"}}},
                   {"projects", {{{"project_id", 1}, {"title", "api"}}}},
                   {"changes", {{{"commit_sha", "abc1234567"}, {"project_id", 1}, {"primitive_type", "element"}}}}});
  // "007" is read as a number, so the request goes to the path for system 7.
  const core::RunResult system = log({"--system", "007", "--interop"});
  ASSERT_EQ(system.exit_code, 0) << system.err;
  // The notice goes to the error stream, which keeps standard output to the timeline itself.
  EXPECT_EQ(system.err, "Showing changes for system: Core (id=7)\n");
  EXPECT_NE(system.out.find("SYSTEM   #7  (1 project)\n"), std::string::npos) << system.out;
  EXPECT_NE(system.out.find("\u2014  abc1234  api  \u2014\n"), std::string::npos) << system.out;
  // --interop is shorthand for these two types, sent in this order.
  EXPECT_EQ(platform_.last_request().query_values("primitiveType"),
            (std::vector<std::string>{"surface_entry", "external_service"}));
  EXPECT_EQ(platform_.last_request().query_value("includeSurface"), "true");

  const core::RunResult json = log({"--system", "7", "--json"});
  // In JSON mode the notice about the resolved system is suppressed as well.
  EXPECT_EQ(json.err, "");
}

TEST_F(LogCommand, PlatformFailureIsACommandFailure) {
  platform_.reply("GET", "/api/agent/projects/42/changes", 500, {{"detail", "boom"}});
  const core::RunResult run = log({});
  EXPECT_EQ(run.exit_code, 1);
  // Only the prefix is fixed, leaving the wording of the platform error free to change.
  EXPECT_TRUE(core::starts_with(run.err, "Error: ")) << run.err;
  // The API key was in the environment and sent with the request, so the error text is checked for
  // not repeating it.
  EXPECT_EQ(run.err.find("tb_key"), std::string::npos);
}

}  // namespace
}  // namespace trelbo::commands
