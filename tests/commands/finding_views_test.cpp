/*
 * Checks the findings commands from the request they send to the text they print. Most tests link
 * a temporary repository to project 42, give a local platform server a canned answer, run the
 * command and then look at the recorded request, the exit code and the console or JSON output.
 * Others call the table and detail renderers directly with handmade rows, which needs neither a
 * repository nor a server. The expected layouts are compared byte for byte, so a change of spacing
 * in a renderer has to be made here as well.
 */
#include "commands/finding_views.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace trelbo::testing {
namespace {

using core::Json;

// GoogleTest builds a new fixture for each test, so the server's replies and recorded requests do
// not carry over from one test to the next.
class Findings : public CommandTest {
 protected:
  // Does all that a listing needs in order to succeed. The id 42 must agree with the path in
  // serve(), or the canned answer is not found. A test about a missing link or key has to take
  // these steps one by one instead.
  void linked(const std::string& config = "project_id: 42\n") {
    fs::path root = make_repo();
    write_local_config(root, config);
    sign_in(platform_);
  }
  // A later call replaces the earlier answer, which lets a loop change the reply between runs.
  void serve(const Json& answer) { platform_.reply("GET", "/api/agent/projects/42/findings", 200, answer); }
  // The console text of the listing for these rows, rendered plain.
  std::string listing(const Json& rows, const Json& drift = 0) {
    // With echo_markup on, tags such as [bold] stay in the text as written, so a test can look for
    // them; the width of 200 keeps long lines from wrapping.
    std::ostringstream out, err;
    display::Console console({.out = &out, .err = &err, .terminal = false, .width = 200, .echo_markup = true});
    display::ConsoleOverride route(console);
    commands::render_findings_table(rows, drift);
    return out.str();
  }
  support::PlatformServer platform_;
};

TEST_F(Findings, ListSendsTheFiltersAsGivenAndTheDefaults) {
  linked();
  serve(Json{{"findings", Json::array()}});
  // The query is an ordered list of pairs, so the check covers the order of the parameters as well
  // as their values.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> query;
  };
  // Category and severity are lowered before they are sent, and the order sent is fixed:
  // --category given first still goes after severity. The since and limit values are passed on
  // unjudged, so "abc" and -3 reach the platform, and the defaults 30d and 50 fill in only what
  // was not given.
  const std::vector<Case> cases = {
      {{}, {{"since", "30d"}, {"limit", "50"}}},
      {{"--category", "DRIFT", "--severity", "Warning"},
       {{"severity", "warning"}, {"category", "drift"}, {"since", "30d"}, {"limit", "50"}}},
      {{"--feature-slug", "auth", "--source", "drift-classifier", "--since", "abc", "--limit", "-3"},
       {{"featureSlug", "auth"}, {"source", "drift-classifier"}, {"since", "abc"}, {"limit", "-3"}}},
      {{"--limit", "500", "--since", "2w"}, {{"since", "2w"}, {"limit", "500"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"findings", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandOutcome outcome = run(args);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(platform_.last_request().query, c.query);
  }
  // These never become a request. "drift-classifier" is accepted as a source above but is no
  // category, "critical" is no known severity, and "ten" is not a number; each ends with the usage
  // code 2.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--category", "drift-classifier"}, {"--severity", "critical"}, {"--limit", "ten"}}) {
    std::vector<std::string> args = {"findings", "list"};
    args.insert(args.end(), bad.begin(), bad.end());
    CommandOutcome outcome = run(args);
    EXPECT_EQ(outcome.code, 2) << bad[0];
  }
  EXPECT_NE(run({"findings", "list", "--severity", "critical"}).err.find("'error', 'warning', 'info'"), std::string::npos);
}

TEST_F(Findings, TrailingSlashesOfTheUrlAreDropped) {
  linked();
  serve(Json{{"findings", Json::array()}});
  // If the slashes were kept, joining the path would ask for "///api/agent/projects/42/findings",
  // which is not the path served.
  core::setenv_value("TRELBO_API_URL", platform_.url() + "//");
  EXPECT_EQ(run({"findings", "list"}).code, 0);
  EXPECT_EQ(platform_.last_request().path, "/api/agent/projects/42/findings");
}

TEST_F(Findings, JsonPassesTheAnswerThroughInTheEnvelope) {
  linked();
  // The body is written as raw text so that no Json value reshapes it on the way. The output must
  // keep the key order with zeta first, 1.0 as 1.0 and the empty containers, and must write the
  // accented letter as an ASCII escape.
  platform_.on("GET", "/api/agent/projects/42/findings", [](const auto&, httplib::Response& r) {
    r.set_content(R"({"zeta":true,"findings":[],"extra":{"t":"caf\u00e9 [x]","n":1.0,"e":{},"l":[]}})", "application/json");
  });
  CommandOutcome outcome = run({"findings", "list", "--json"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out,
            "{\"v\":1,\"data\":{\"zeta\":true,\"findings\":[],\"extra\":{\"t\":\"caf\\u00e9 [x]\",\"n\":1.0,\"e\":{},"
            "\"l\":[]}}}\n");
  // Nothing else may be printed in JSON mode, or the output could no longer be parsed as one
  // document.
  EXPECT_TRUE(outcome.console.empty());
}

// The steps repair one cause at a time, which fixes the order of the checks: the link first, then
// the key, then the fetch.
TEST_F(Findings, FailuresBeforeAndAtTheFetch) {
  fs::path root = make_repo();
  // The address is set before there is a key, so that a request sent too early would reach this
  // server and show up in the count below.
  core::setenv_value("TRELBO_API_URL", platform_.url());
  CommandOutcome unlinked = run({"findings", "list"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_NE(unlinked.console_err.find("Findings: this repository is not linked"), std::string::npos);
  write_local_config(root, "project_id: 42\n");
  CommandOutcome no_key = run({"findings", "list", "--json"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(core::loads(no_key.out)["error"]["message"], "No API key found. Sign in with `trelbo auth login`.");
  // Even with --json the message also goes to the console's error side.
  EXPECT_EQ(no_key.console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  EXPECT_EQ(run({"findings", "show", "x"}).console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  // Three runs have failed so far, and none of them may have contacted the platform.
  EXPECT_EQ(platform_.request_count(), 0u);
  sign_in(platform_);
  platform_.reply("GET", "/api/agent/projects/42/findings", 500, Json{{"error", "down [now]"}});
  CommandOutcome refused = run({"findings", "list", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(core::loads(refused.out)["error"]["exit_code"], 1);
  EXPECT_TRUE(refused.console_err.starts_with(ERR + "Failed to fetch findings: ")) << refused.console_err;
  // Square brackets are markup to the console, so "[now]" from the platform must arrive with a
  // backslash before it, or it could be read as a tag.
  EXPECT_NE(refused.console_err.find("\\[now]"), std::string::npos) << "platform text is escaped";
}

TEST_F(Findings, ARefusedKeyIsNotReadAsAnyOtherFailure) {
  linked();
  // A 401 gets its own wording that points to TRELBO_API_KEY, since trying again with the same key
  // would not help.
  platform_.reply("GET", "/api/agent/projects/42/findings", 401, Json{{"error", "Invalid API key"}});
  CommandOutcome refused = run({"findings", "list"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.console_err, ERR + "Failed to fetch findings: trelbo refused the API key (HTTP 401: Invalid API "
                                       "key) \u2014 check TRELBO_API_KEY\n");
}

TEST_F(Findings, TableSortsBySeverityCategoryAndTimeStably) {
  // Rows sort by severity rank, then category, then time. A missing category sorts as empty, so e0
  // comes before e1. For w1 createdAt beats created_at, so 2024-01 counts and not 2099, which puts
  // it before w2. t1 ties with w1 and stays behind it as in the input. A missing severity and
  // "Error" both rank 99, so n1 and E1 come last, again in input order.
  Json rows = Json::array({
      Json{{"id", "n1"}, {"title", "no severity"}},
      Json{{"id", "i1"}, {"severity", "info"}, {"category", "rules"}, {"title", "info rules"}},
      Json{{"id", "w2"}, {"severity", "warning"}, {"category", "security"}, {"created_at", "2024-02"}, {"title", "w late"}},
      Json{{"id", "w1"}, {"severity", "warning"}, {"category", "security"}, {"createdAt", "2024-01"},
           {"created_at", "2099"}, {"title", "w early"}},
      Json{{"id", "E1"}, {"severity", "Error"}, {"title", "other case"}},
      Json{{"id", "e1"}, {"severity", "error"}, {"category", "quality"}, {"title", "e q"}},
      Json{{"id", "e0"}, {"severity", "error"}, {"title", "e none"}},
      Json{{"id", "t1"}, {"severity", "warning"}, {"category", "security"}, {"createdAt", "2024-01"}, {"title", "w tie"}},
  });
  std::string text = listing(rows, 3);
  std::vector<std::string> ids;
  // Each id is read from the 4 characters of "id: " up to the next bracket, which opens the
  // closing markup tag; this works only while the ids hold no bracket themselves.
  for (std::size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1))
    ids.push_back(text.substr(at + 4, text.find('[', at) - at - 4));
  EXPECT_EQ(ids, (std::vector<std::string>{"e0", "e1", "w1", "t1", "w2", "i1", "n1", "E1"}));
  EXPECT_NE(text.find("  [bold]Findings[/bold]  [dim](8 total)[/dim]  [dim](3 synthetic drift)[/dim]\n"),
            std::string::npos);
  EXPECT_EQ(rows[0]["id"], "n1") << "the caller's list keeps its order";
}

TEST_F(Findings, TableRowsGolden) {
  // These two titles sit on either side of the limit: 90 characters are kept whole, while 91 are
  // cut to 87 plus three dots, which makes 90 again.
  const std::string t90(90, 't');
  const std::string t91 = std::string(90, 'u') + "\u00fc";
  // featureSlug wins over feature_slug unless it is empty, so the second row shows "pay". The id 7
  // is printed although it is a number, while an id of 0 or none gets no id line.
  Json rows = Json::array({
      Json{{"id", "drift:42:element:api"}, {"severity", "warning"}, {"category", "security"}, {"title", "Short"},
           {"featureSlug", "auth"}, {"feature_slug", "other"}},
      Json{{"id", 7}, {"severity", "error"}, {"category", "architecture-review"}, {"title", t90}, {"featureSlug", ""},
           {"feature_slug", "pay"}},
      Json{{"id", 0}, {"severity", "info"}, {"title", t91}},
      Json{{"severity", "catastrophic"}, {"category", "[x]"}},
  });
  std::ostringstream out, err;
  // Unlike listing(), this console renders the markup, without colour, so the text is what a user
  // would read; 300 columns leave room for the long titles.
  display::Console console({.out = &out, .err = &err, .terminal = false, .width = 300, .no_color = true});
  display::ConsoleOverride route(console);
  commands::render_findings_table(rows, 0);
  // Severity is padded to 7 columns and category to 13, with two spaces after each. Longer values
  // such as "catastrophic" are not cut and push the rest of the line to the right. An unknown
  // severity is printed as given, after the known ones.
  EXPECT_EQ(out.str(),
            "\n"
            "  Findings  (4 total)\n"
            "\n"
            "  error    architecture-review  " + t90 + "  pay\n"
            "            id: 7\n"
            "  warning  security       Short  auth\n"
            "            id: drift:42:element:api\n"
            "  info                    " + std::string(87, 'u') + "...\n"
            "  catastrophic  [x]            (untitled)\n"
            "\n");
}

TEST_F(Findings, EmptyListingsSayNoFindingsOnly) {
  // The drift count of 5 is left out when there are no rows to list.
  EXPECT_EQ(listing(Json::array(), 5), OK + "No findings.\n");
  linked();
  // A missing list, a null and a value of the wrong type are all read as no findings, with exit
  // code 0 and not an error.
  for (Json answer : {Json::object(), Json{{"findings", nullptr}}, Json{{"findings", "x"}}}) {
    serve(answer);
    CommandOutcome outcome = run({"findings", "list"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.console, OK + "No findings.\n") << answer.dump();
  }
}

TEST_F(Findings, TheDriftCountComesFromEitherSpelling) {
  linked();
  // One row is needed here, because an empty listing prints no drift note.
  Json row = Json::array({Json{{"id", "a"}}});
  struct Case {
    Json answer;
    std::string note;  // "" when none
  };
  // The camel-case key decides as soon as it is present: with both keys, 2 is shown and not 9, and
  // a null there hides the note instead of falling back to 9. Feature slugs differ in this, as an
  // empty one does fall back.
  const std::vector<Case> cases = {
      {Json{{"findings", row}, {"syntheticDriftCount", 2}, {"synthetic_drift_count", 9}}, "(2 synthetic drift)"},
      {Json{{"findings", row}, {"synthetic_drift_count", 9}}, "(9 synthetic drift)"},
      {Json{{"findings", row}, {"syntheticDriftCount", nullptr}, {"synthetic_drift_count", 9}}, ""},
      {Json{{"findings", row}}, ""},
  };
  for (const Case& c : cases) {
    serve(c.answer);
    std::string console = run({"findings", "list"}).console;
    if (c.note.empty()) EXPECT_EQ(console.find("synthetic drift"), std::string::npos) << c.answer.dump();
    else EXPECT_NE(console.find(c.note), std::string::npos) << c.answer.dump();
  }
}

TEST_F(Findings, ATruncatedAnswerIsMarked) {
  linked();
  serve(Json{{"findings", Json::array({Json{{"id", "a"}}})}, {"truncated", true}});
  EXPECT_NE(run({"findings", "list"}).console.find("only part of the findings"), std::string::npos);
  // An answer without the flag counts as complete.
  serve(Json{{"findings", Json::array({Json{{"id", "a"}}})}});
  EXPECT_EQ(run({"findings", "list"}).console.find("only part of the findings"), std::string::npos);
}

// --- findings show ------------------------------------------------------------------------

TEST_F(Findings, ShowKeepsTheFindingsBytes) {
  linked();
  // Raw text again, so that the single finding's key order, escape and empty list can be compared
  // as they were sent.
  platform_.on("GET", "/api/agent/projects/42/findings", [](const auto&, httplib::Response& r) {
    r.set_content(R"({"findings":[{"id":"drift:42:element:auth","title":"T\u00e9","z":[]}]})", "application/json");
  });
  CommandOutcome outcome = run({"findings", "show", "drift:42:element:auth", "--json"});
  ASSERT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_EQ(outcome.out, "{\"v\":1,\"data\":{\"id\":\"drift:42:element:auth\",\"title\":\"T\\u00e9\",\"z\":[]}}\n");
}

// One listing call searched for the id; a drift id asks for the drift category.
TEST_F(Findings, ShowSearchesOneListing) {
  linked();
  // The number 7 and the string "7" both answer to the id 7, so the one listed first is shown.
  serve(Json{{"findings", Json::array({Json{{"id", 7}, {"title", "first"}}, Json{{"id", "7"}, {"title", "second"}},
                                       Json{{"id", "Drift:1"}, {"title", "case"}}})}});
  struct Case {
    std::string id;
    int code;
    std::string title;  // of the finding shown
  };
  // Ids are compared exactly: "drift:1" does not find "Drift:1", and the leading blank in " 7" is
  // not trimmed.
  const std::vector<Case> cases = {{"7", 0, "first"}, {"drift:1", 1, ""}, {"Drift:1", 0, "case"}, {" 7", 1, ""}};
  for (const Case& c : cases) {
    // Clearing the record before each run makes the count below belong to this id alone.
    platform_.clear_requests();
    CommandOutcome outcome = run({"findings", "show", c.id, "--json"});
    EXPECT_EQ(outcome.code, c.code) << c.id;
    if (c.code == 0) EXPECT_EQ(core::loads(outcome.out)["data"]["title"], c.title) << c.id;
    else EXPECT_EQ(outcome.console_err, WARN + "No finding with id '" + c.id + "' in the last 30 days.\n") << c.id;
    ASSERT_EQ(platform_.request_count(), 1u) << c.id;
    support::RecordedRequest listing = platform_.last_request();
    EXPECT_EQ(listing.path, "/api/agent/projects/42/findings");
    // The search asks for 100 rows, twice the default of the list command, to make a hit in the
    // single call more likely.
    EXPECT_EQ(listing.query_value("limit"), "100");
    // Only the lower-case prefix narrows the search to the drift category. "Drift:1" is sent
    // without a category and is still found.
    EXPECT_EQ(listing.query_value("category"),
              c.id.starts_with("drift:") ? std::optional<std::string>("drift") : std::nullopt);
    EXPECT_EQ(listing.query_value("since"), std::nullopt) << "no invented window";
  }
}

TEST_F(Findings, ShowReportsAFailedFetch) {
  linked();
  platform_.reply("GET", "/api/agent/projects/42/findings", 500, Json{{"error", "boom"}});
  CommandOutcome outcome = run({"findings", "show", "abc"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_TRUE(outcome.console_err.starts_with(ERR + "Failed to fetch findings: ")) << outcome.console_err;
}

TEST_F(Findings, DetailViewGolden) {
  struct Case {
    std::string name;
    Json finding;
    std::string expected;
  };
  // Twelve entries go in and ten come out: the detail view stops after e10 and prints no note
  // about the rest.
  Json evidence = Json::array();
  for (int i = 1; i <= 12; ++i) evidence.push_back("e" + std::to_string(i));
  const std::vector<Case> cases = {
      {"only an id", Json{{"id", "x"}}, "\n  (untitled)\n  info    source=(unknown)\n\n"},
      {"everything",
       Json{{"id", "x"}, {"title", "Leaky [auth]"}, {"severity", "warning"}, {"category", "security"},
            {"source", "rule-evaluator"}, {"featureSlug", ""}, {"feature_slug", "auth"}, {"primitiveType", "element"},
            {"primitiveKey", "api"}, {"synthetic", true}, {"detail", "Line one\n[/bold] raw"},
            {"suggestion", "Rotate [keys]"}, {"evidence", evidence}},
       "\n  Leaky [auth]\n  warning  security  source=rule-evaluator\n  feature_slug: auth\n  primitive: element / api\n"
       "  synthetic drift finding (computed from drift-classifier classification)\n\n"
       "Line one\n[/bold] raw\n\n  Suggestion: Rotate [keys]\n\n  Evidence:\n"
       "    - e1\n    - e2\n    - e3\n    - e4\n    - e5\n    - e6\n    - e7\n    - e8\n    - e9\n    - e10\n\n"},
      {"primitive type alone, evidence as text",
       Json{{"severity", "Error"}, {"primitiveType", "element"}, {"evidence", "text"}, {"detail", "\x1b]0;t\x07ok"}},
       "\n  (untitled)\n  Error    source=(unknown)\n\nok\n\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    display::Console console({.out = &out, .err = &err, .terminal = false, .width = 200, .no_color = true});
    display::ConsoleOverride route(console);
    commands::render_finding_detail(c.finding);
    EXPECT_EQ(out.str(), c.expected) << c.name;
  }
}

TEST(SeverityRank, TableThenEverythingElse) {
  EXPECT_EQ(commands::severity_rank("error"), 0);
  EXPECT_EQ(commands::severity_rank("warning"), 1);
  EXPECT_EQ(commands::severity_rank("info"), 2);
  // Matching is exact, so "Error" is unknown, and so are empty, null and numeric values. The rank
  // 99 places them after info in the table.
  for (Json other : {Json("Error"), Json(""), Json(), Json(0), Json("critical")})
    EXPECT_EQ(commands::severity_rank(other), 99) << other.dump();
}

}  // namespace
}  // namespace trelbo::testing
