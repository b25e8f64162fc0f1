/*
 * Checks the spend report at two levels. The SpendSummary tests hand JSON straight to
 * render_spend_summary and compare the lines it returns, which still carry style tags such as
 * [dim]. The SpendShow tests run the spend command against a local PlatformServer and check exit
 * codes, printed text and the query the server received. Both levels use worked_example, so the
 * tagged lines and the console text describe the same statistics. A SpendShow run needs a
 * repository, a config with a project_id and a key before the platform is asked for anything.
 */
#include "commands/spend_report.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "support/json_answer.hpp"

namespace trelbo::testing {
namespace {

using commands::render_spend_summary;
using core::Json;
using Lines = std::vector<std::string>;

// The task rows are out of cost order, and docs has a null cost but a token count, so its row must
// show tokens instead of dollars. The three commits cover a summary that wins over its sha, a sha
// that stands in for a missing summary, and a third entry that the session line leaves out.
Json worked_example() {
  return Json{
      {"days", 7},
      {"totals", {{"sessions", 12}, {"commits", 30}, {"estimated_cost_usd", 1234.5}, {"backfilled", 4}}},
      {"by_task_type", Json::array({Json{{"task_type", "refactor"}, {"estimated_cost_usd", 200}, {"commits", 10}},
                                    Json{{"task_type", "feature"}, {"estimated_cost_usd", 1034.5}, {"commits", 18}},
                                    Json{{"task_type", "docs"}, {"estimated_cost_usd", nullptr}, {"commits", 2},
                                         {"tokens", {{"input", 45000}}}}})},
      {"most_expensive_session",
       {{"estimated_cost_usd", 310.2},
        {"model", "model-a"},
        {"commits", Json::array({Json{{"summary", "Add the export view"}, {"sha", "a1b2c3"}}, Json{{"sha", "d4e5f6"}},
                                 Json{{"summary", "third"}}})}}},
      {"pricing", {{"unpriced_models", Json::array({"model-b", "model-c"})}}},
  };
}

TEST(SpendSummary, TheWorkedExample) {
  // The shares are taken of the total: 1034.5 / 1234.5 is 83.8%, shown as 84%, and 200 / 1234.5 is
  // 16.2%, shown as 16%. Both 1234.5 and 1034.5 lie halfway and go down to the even dollar.
  EXPECT_EQ(render_spend_summary(worked_example()),
            (Lines{"  [dim]spend \u00b7 last 7 days[/dim]",
                   "  12 sessions \u00b7 30 commits \u00b7 est. $1,234 \u00b7 4 backfilled",
                   "    feature      $1,034 (84%) \u00b7 18 commits",
                   "    refactor       $200 (16%) \u00b7 10 commits",
                   "    docs       45,000 in \u00b7 2 commits",
                   "  most expensive session: $310 \u00b7 model-a \u00b7 Add the export view, d4e5f6",
                   "  [dim]token-only (no price table): model-b, model-c[/dim]"}));
}

TEST(SpendSummary, DollarAmountsRoundHalvesToEvenAndGroupDigits) {
  struct Case {
    double amount;
    std::string text;
  };
  // The halves here are exact in binary, so they really test the tie rule: 1.5 goes up to 2 and
  // 2.5 goes down to 2. Grouping has to follow rounding, as 999.5 gains its comma only once it has
  // become 1000.
  const std::vector<Case> cases = {{0.4, "$0"},       {0.5, "$0"},       {1.5, "$2"},           {2.5, "$2"},
                                   {3.5, "$4"},       {999.5, "$1,000"}, {1234.5, "$1,234"},    {1235.5, "$1,236"},
                                   {1e6, "$1,000,000"}, {0, "$0"},       {123456789.49, "$123,456,789"}};
  for (const Case& c : cases) EXPECT_EQ(commands::format_dollars(c.amount), c.text) << c.amount;
}

TEST(SpendSummary, EmptyStatisticsGiveTwoLines) {
  // Null and a list count as no statistics, just like an empty object. The heading then falls back
  // to 30 days, and the cost part is left out because no total was given.
  for (Json stats : {Json::object(), Json(), Json::array()}) {
    EXPECT_EQ(render_spend_summary(stats),
              (Lines{"  [dim]spend \u00b7 last 30 days[/dim]", "  0 sessions \u00b7 0 commits"}));
  }
}

TEST(SpendSummary, RowsRankByCostStablyAndShareOnlyWithATotal) {
  // The cost is a Json value so that a row can also carry null or a string, neither of which
  // counts as a price.
  auto row = [](const char* type, Json cost) {
    return Json{{"task_type", type}, {"estimated_cost_usd", cost}, {"commits", 1}};
  };
  struct Case {
    std::string name;
    Json rows;
    Lines expected;  // the row lines only
  };
  // No totals are passed in, so shares come from the sum of the rows: 5 of 2 + 5 + 2 is 56%. An
  // unpriced row ranks as zero and ties keep their input order, which is why b at $0 does not
  // overtake a. The expected text fits a name cell of 10 and a right-aligned cell of 8, and the
  // backslash that escapes [red] does not count towards the width.
  const std::vector<Case> cases = {
      {"stable order of equal and unpriced costs",
       Json::array({row("a", 2), row("b", nullptr), row("c", 5), row("d", 2)}),
       {"    c                $5 (56%) \u00b7 1 commits", "    a                $2 (22%) \u00b7 1 commits",
        "    d                $2 (22%) \u00b7 1 commits", "    b              0 in \u00b7 1 commits"}},
      {"no total, no shares", Json::array({row("a", nullptr), row("b", 0), row("c", nullptr)}),
       {"    a              0 in \u00b7 1 commits", "    b                $0 \u00b7 1 commits",
        "    c              0 in \u00b7 1 commits"}},
      {"zero cost with a total", Json::array({row("a", 0), row("b", 3)}),
       {"    b                $3 (100%) \u00b7 1 commits", "    a                $0 (0%) \u00b7 1 commits"}},
      {"long names are not cut", Json::array({row("infrastructure", 12345678)}),
       {"    infrastructure $12,345,678 (100%) \u00b7 1 commits"}},
      {"hostile task type and odd rows", Json::array({row("[red]x", 1), Json("text"), row("y", "12")}),
       {"    \\[red]x           $1 (100%) \u00b7 1 commits", "    ?              0 in \u00b7 0 commits",
        "    y              0 in \u00b7 1 commits"}},
  };
  for (const Case& c : cases) {
    // The first two lines are the heading and the session totals, which are there for any input,
    // so the rows start at index 2.
    Lines lines = render_spend_summary(Json{{"by_task_type", c.rows}});
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), c.expected) << c.name;
  }
}

TEST(SpendSummary, TotalsAndTheSessionLine) {
  // A total of 0 that is present prints as $0, unlike a missing one, while zero backfilled
  // sessions are not mentioned.
  EXPECT_EQ(render_spend_summary(Json{{"totals", {{"estimated_cost_usd", 0}, {"backfilled", 0}}}})[1],
            "  0 sessions \u00b7 0 commits \u00b7 est. $0");
  const std::string sixty(60, 's');
  struct Case {
    Json session;
    std::string line;  // "" when none
  };
  // At most two commits are named, so "late" never appears. An empty summary gives way to the sha,
  // and a commit with neither contributes empty text, which leaves "abc, " with its trailing
  // separator. If the joined text is empty altogether, the line says nothing shipped. A summary of
  // 60 characters is cut to 48.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {Json{{"model", "m"}}, "  most expensive session: unpriced \u00b7 m \u00b7 nothing shipped"},
      {Json{{"estimated_cost_usd", 2.5}, {"commits", Json::array({Json{{"summary", ""}, {"sha", "abc"}}, Json::object(),
                                                                  Json{{"summary", "late"}}})}},
       "  most expensive session: $2 \u00b7 ? \u00b7 abc, "},
      {Json{{"commits", Json::array({Json{{"summary", sixty}}})}},
       "  most expensive session: unpriced \u00b7 ? \u00b7 " + std::string(48, 's')},
      {Json{{"commits", Json::array({Json::object()})}}, "  most expensive session: unpriced \u00b7 ? \u00b7 nothing shipped"},
      {Json{{"commits", nullptr}, {"model", "[b]"}}, "  most expensive session: unpriced \u00b7 \\[b] \u00b7 nothing shipped"},
  };
  for (const Case& c : cases) {
    Lines lines = render_spend_summary(Json{{"most_expensive_session", c.session}});
    EXPECT_EQ(lines.size(), c.line.empty() ? 2u : 3u) << c.session.dump();
    if (!c.line.empty()) EXPECT_EQ(lines.back(), c.line) << c.session.dump();
  }
  EXPECT_EQ(render_spend_summary(Json{{"pricing", {{"unpriced_models", Json::array()}}}}).size(), 2u);
}

class SpendShow : public CommandTest {
 protected:
  // Supplies what a successful request needs; the project_id becomes the 42 in the paths the tests
  // answer. Tests about a missing link or key set up the pieces themselves instead.
  void linked() {
    fs::path root = make_repo();
    write_local_config(root, "project_id: 42\n");
    sign_in(platform_);
  }
  support::PlatformServer platform_;
};

TEST_F(SpendShow, HumanViewPrintsTheSummaryAndBareSpendIsTheSame) {
  linked();
  platform_.reply("GET", "/api/agent/projects/42/attestations/stats", 200, worked_example());
  CommandOutcome shown = run({"spend", "show"}, false);
  ASSERT_EQ(shown.code, 0) << shown.err << shown.console_err;
  // These are the lines of TheWorkedExample after the console has consumed the [dim] tags.
  EXPECT_EQ(shown.console,
            "  spend \u00b7 last 7 days\n"
            "  12 sessions \u00b7 30 commits \u00b7 est. $1,234 \u00b7 4 backfilled\n"
            "    feature      $1,034 (84%) \u00b7 18 commits\n"
            "    refactor       $200 (16%) \u00b7 10 commits\n"
            "    docs       45,000 in \u00b7 2 commits\n"
            "  most expensive session: $310 \u00b7 model-a \u00b7 Add the export view, d4e5f6\n"
            "  token-only (no price table): model-b, model-c\n");
  // The request asks for the default of 30 days, yet the heading says 7, because the heading takes
  // its number from the answer.
  EXPECT_EQ(platform_.last_request().query_value("days"), "30");
  CommandOutcome bare = run({"spend"}, false);
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.console, shown.console);
  EXPECT_EQ(platform_.last_request().query_value("days"), "30");
}

TEST_F(SpendShow, JsonCarriesTheStatisticsAsReceived) {
  linked();
  platform_.on("GET", "/api/agent/projects/42/attestations/stats", [](const auto&, httplib::Response& r) {
    r.set_content(R"({"zeta": 1, "days": 7, "ratio": 0.1, "note": "caf\u00e9 \ud83d\ude00", "totals": {"sessions": 2}})",
                  "application/json");
  });
  CommandOutcome outcome = run({"spend", "show", "--days", "7", "--json"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out,
            R"({"v":1,"data":{"zeta":1,"days":7,"ratio":0.1,"note":"caf\u00e9 \ud83d\ude00","totals":{"sessions":2}}})"
            "\n");
  EXPECT_EQ(platform_.last_request().query_value("days"), "7");
}

TEST_F(SpendShow, DaysOutsideTheRangeAreUsageErrors) {
  linked();
  platform_.reply("GET", "/api/agent/projects/42/attestations/stats", 200, Json::object());
  for (const char* days : {"1", "365"}) EXPECT_EQ(run({"spend", "show", "--days", days}).code, 0) << days;
  // Counted after the two accepted limits, 1 and 365, so the comparison at the end shows that the
  // refused values never led to a request. Bare spend takes no --days at all.
  std::size_t calls = platform_.request_count();
  for (const char* days : {"0", "366", "ten", "-1"}) EXPECT_EQ(run({"spend", "show", "--days", days}).code, 2) << days;
  EXPECT_EQ(run({"spend", "--days", "7"}).code, 2);
  EXPECT_EQ(platform_.request_count(), calls);
}

TEST_F(SpendShow, FailuresAreCommandErrors) {
  fs::path root = make_repo();
  core::setenv_value("TRELBO_API_URL", platform_.url());
  // Neither a link nor a key exists yet, and the link is what gets reported, so it is checked
  // first. The next run has the link and fails on the key; neither run reaches the platform.
  CommandOutcome unlinked = run({"spend", "show"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_NE(unlinked.console_err.find("Spend: this repository is not linked"), std::string::npos);
  write_local_config(root, "project_id: 42\n");
  CommandOutcome no_key = run({"spend", "show"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(no_key.err, "Error: Not signed in \u2014 run trelbo auth login\n");
  EXPECT_EQ(platform_.request_count(), 0u);
  sign_in(platform_);
  // The error text carries a terminal escape sequence. It comes from the server, so its ESC byte
  // must not reach the user's terminal through stderr.
  platform_.reply("GET", "/api/agent/projects/42/attestations/stats", 500, Json{{"error", "stats \x1b[31mdown"}});
  CommandOutcome refused = run({"spend", "show", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, refused.out, 1));
  EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos);
}

TEST_F(SpendShow, ARefusedKeyIsToldAsSuchWithItsRemedy) {
  fs::path root = make_repo();
  write_local_config(root, "project_id: 42\n");
  core::setenv_value("TRELBO_API_URL", platform_.url());
  struct Case {
    int status;
    Json answer;
    bool key_from_env;
    std::string err;
  };
  // The remedy depends on where the key came from: the variable is named for an environment key,
  // and signing in again is advised for one from the user config. A 401 quotes the platform's own
  // words, while a 403 gives only the status.
  const std::vector<Case> cases = {
      {401, {{"error", "Invalid API key"}}, true,
       "Error: trelbo refused the API key (HTTP 401: Invalid API key) \u2014 check TRELBO_API_KEY\n"},
      {401, {{"error", "Invalid API key"}}, false,
       "Error: trelbo refused the API key (HTTP 401: Invalid API key) \u2014 run `trelbo auth login`\n"},
      {403, {{"error", "forbidden"}}, false,
       "Error: trelbo refused the API key (HTTP 403) \u2014 run `trelbo auth login`\n"},
      // Any other status is what the platform answered, not a refused key.
      {404, {{"error", "no such project"}}, false, "Error: trelbo API error 404 on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The first case leaves TRELBO_API_KEY set in this process, so the later cases must remove it
    // before they rely on the key in the file.
    if (c.key_from_env) {
      core::setenv_value("TRELBO_API_KEY", "tk_env");
    } else {
      core::unsetenv_value("TRELBO_API_KEY");
      write_user_config("api_key: tk_file\n");
    }
    platform_.reply("GET", "/api/agent/projects/42/attestations/stats", c.status, c.answer);
    CommandOutcome outcome = run({"spend", "show"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
    if (c.status == 404) EXPECT_EQ(outcome.err.find("refused the API key"), std::string::npos);
  }
}

}  // namespace
}  // namespace trelbo::testing
