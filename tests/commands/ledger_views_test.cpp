/*
 * Checks the ledger commands on two levels. The helpers that turn typed evidence and hook payloads
 * into record data are called directly; the commands run as a program in the fixture's repository.
 * There a mark finds or opens a change and appends a record to its file under .trelbo/ledger, and
 * show and process read that file back. Records are linked by hashes, so many tests end with a
 * chain check. Marks that are typed and marks from a hook share the ledger but differ in
 * provenance and in how they fail: a refused typed mark reports an error, a hook run stays silent.
 */
#include "commands/ledger_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "agents/registry.hpp"
#include "cli.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/jsonl.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "services/process_ledger.hpp"
#include "support/json_answer.hpp"
#include "support/agent_payloads.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ledger_views::enrich_from_hook;
using ledger_views::parse_evidence;
using ledger_views::require_bypass_evidence;

// --- evidence and the bypass rule ---------------------------------------------------------

TEST(LedgerEvidence, ValuesKeepTheirFormUnlessTheyArePlainNumbers) {
  // Pairs as they follow --evidence, and the object they should become.
  struct Case {
    std::vector<std::string> pairs;
    Json expected;
  };
  // The first equals sign splits a pair, so "a=b=c" gives key a and value "b=c". An empty value is
  // kept as an empty string, and leading zeros drop out: 007 is the number 7.
  const std::vector<Case> cases = {
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"note="}, {{"note", ""}}},
      {{"exit=0"}, {{"exit", 0}}},
      {{"exit=12"}, {{"exit", 12}}},
      {{"exit=007"}, {{"exit", 7}}},
      // Signs, blanks, fractions and runs too long for an integer stay as typed.
      {{"exit=-1"}, {{"exit", "-1"}}},
      {{"exit= 1"}, {{"exit", " 1"}}},
      {{"exit=1.5"}, {{"exit", "1.5"}}},
      {{"n=99999999999999999999"}, {{"n", "99999999999999999999"}}},
      {{"n=\xd9\xa3"}, {{"n", "\xd9\xa3"}}},  // an Arabic-Indic digit is no ASCII digit
      // A repeated key keeps its first place and takes its last value.
      {{"exit=1", "cmd=make", "exit=0"}, Json::parse(R"({"exit":0,"cmd":"make"})")},
      {{}, Json::object()},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text also checks the order of keys and the type of each value: 12 and
    // "12" would print differently.
    EXPECT_EQ(parse_evidence(c.pairs).dump(), c.expected.dump()) << core::join(c.pairs, " ");
  }
}

TEST(LedgerEvidence, MalformedPairsAreBadParameters) {
  // A pair needs an equals sign with a key before it. The last row shows that the quotes in the
  // message turn double when the text itself holds a single quote.
  for (const auto& [pair, message] : std::vector<std::pair<std::string, std::string>>{
           {"foo", "evidence must be key=value, got 'foo'"},
           {"=x", "evidence must be key=value, got '=x'"},
           {"it's", "evidence must be key=value, got \"it's\""}}) {
    // The sound pair ok=1 stands first to show that one malformed pair refuses the whole list.
    try {
      parse_evidence({"ok=1", pair});
      // Reached only when nothing was thrown, which would otherwise pass unseen.
      ADD_FAILURE() << pair;
    } catch (const cli::BadParameter& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(LedgerEvidence, BypassNeedsControlAndReason) {
  const std::string example =
      "\n  e.g. trelbo ledger mark bypassed-control --evidence control=tests --evidence reason=\"flaky suite, tracked "
      "in #412\"";
  struct Case {
    std::string kind;
    Json evidence;
    std::string refusal;  // empty: accepted
  };
  // The message names just what is missing: both keys, or the reason alone. A reason of blanks
  // counts as missing, while the number 0 counts as a given control.
  const std::vector<Case> cases = {
      {"bypassed-control", Json::object(),
       "bypassed-control needs --evidence control=... and --evidence reason=..." + example},
      {"bypassed-control", {{"control", "tests"}}, "bypassed-control needs --evidence reason=..." + example},
      {"bypassed-control", {{"control", "tests"}, {"reason", "  "}},
       "bypassed-control needs --evidence reason=..." + example},
      {"bypassed-control", {{"control", 0}, {"reason", "flaky"}}, ""},
      {"Bypassed-Control", Json::object(), ""},  // another kind; the ledger refuses it later
      {"tests-run", Json::object(), ""},
  };
  for (const Case& c : cases) {
    try {
      // A return without an exception is right only for an empty refusal. A row that should be
      // accepted but throws fails as well, since the message then differs from the empty text.
      require_bypass_evidence(c.kind, c.evidence);
      EXPECT_EQ(c.refusal, "") << c.kind << " " << c.evidence.dump();
    } catch (const cli::Failure& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal) << c.evidence.dump();
    }
  }
}

// --- what a hook payload witnesses -----------------------------------------------------------

Json plan_payload(const Json& tool_name, const Json& tool_input) {
  // The session and the tool input are always present, even when the input is null.
  Json payload = {{"session_id", "s-1"}, {"tool_input", tool_input}};
  // A null name leaves the key out altogether, which gives the tests a payload that does not say
  // which tool ran.
  if (!tool_name.is_null()) payload["tool_name"] = tool_name;
  return payload;
}

TEST(LedgerHookEvidence, OnlyAPlanApprovalWithAPlanIsWitnessed) {
  const Json plan = {{"plan", "Step 1\n"}};
  struct Case {
    std::string kind;
    Json payload;
  };
  // The tool name must match in exact case, so "exitplanmode" is refused. The plan must be a
  // string with something other than white space in it; missing, null, numeric, list, empty and
  // blank plans all fail.
  const std::vector<Case> refused = {
      {"tests-run", plan_payload("ExitPlanMode", plan)},
      {"tests-run", Json::array()},  // not looked at for a kind hooks may not mark
      {"spec-approved", plan_payload("exitplanmode", plan)},
      {"spec-approved", plan_payload("Bash", plan)},
      {"spec-approved", plan_payload(nullptr, plan)},
      {"spec-approved", plan_payload("ExitPlanMode", nullptr)},
      {"spec-approved", plan_payload("ExitPlanMode", Json::object())},
      {"spec-approved", plan_payload("ExitPlanMode", {{"plan", nullptr}})},
      {"spec-approved", plan_payload("ExitPlanMode", {{"plan", 12}})},
      {"spec-approved", plan_payload("ExitPlanMode", {{"plan", Json::array({"x"})}})},
      {"spec-approved", plan_payload("ExitPlanMode", {{"plan", ""}})},
      {"spec-approved", plan_payload("ExitPlanMode", {{"plan", " \n\t "}})},
  };
  for (const Case& c : refused) {
    // A refusal is an empty optional and not an exception, so any throw fails the test.
    EXPECT_FALSE(enrich_from_hook(c.kind, c.payload, Json::object())) << c.kind << " " << c.payload.dump();
  }
}

TEST(LedgerHookEvidence, SourceAndPlanHashJoinACopyOfTheEvidence) {
  // The evidence already holds a plan_hash, to show which value wins when the payload brings a
  // plan of its own.
  const Json given = {{"plan_hash", "mine"}, {"by", "ana"}};
  const std::optional<Json> enriched =
      enrich_from_hook("spec-approved", plan_payload("ExitPlanMode", {{"plan", "Step 1\n"}}), given);
  ASSERT_TRUE(enriched);
  // The computed hash replaces "mine" but keeps the first place, the "by" entry stays, and the
  // source is added at the end. The text comparison would notice a changed order.
  EXPECT_EQ(enriched->dump(), Json({{"kind", "spec-approved"},
                                    {"evidence",
                                     {{"plan_hash", core::sha256_hex("Step 1\n")},
                                      {"by", "ana"},
                                      {"source", "ExitPlanMode"}}}})
                                  .dump());
  // The caller's object has to be unchanged; enriching it in place would show here.
  EXPECT_EQ(given.dump(), Json({{"plan_hash", "mine"}, {"by", "ana"}}).dump());
  // The plan is hashed with its final newline. Were these two hashes equal, the expectation above
  // could not tell a trimmed plan from an untrimmed one.
  EXPECT_NE(core::sha256_hex("Step 1\n"), core::sha256_hex("Step 1"));

  // Unlike plan_hash, a source that the evidence already names is kept, and the tool name does not
  // replace it.
  const Json own_source = {{"source", "design review"}};
  EXPECT_EQ((*enrich_from_hook("spec-approved", plan_payload("ExitPlanMode", {{"plan", "p"}}), own_source))["evidence"]
                ["source"],
            "design review");
}

TEST(LedgerHookEvidence, ThePlanIsReadFromTheToolResponseWhenTheInputHasNone) {
  // Claude Code's own payload: an empty tool_input, the plan in tool_response.
  const Json recorded = trelbo::testing::agent_payload("claude-code.PostToolUse.ExitPlanMode");
  // Taken from the recording and not typed out, so the expected hash follows the recorded payload.
  const std::string plan = recorded["tool_response"]["plan"];
  struct Case {
    std::string what;
    Json payload;
    // The plan text whose hash is expected, or nothing when the payload should witness no
    // approval.
    std::optional<std::string> hashed;
  };
  // Each variant is a copy of the recording with a single change, so a failure points to that
  // change.
  Json both = recorded;
  both["tool_input"] = {{"plan", "from the input"}};
  Json blank_input = recorded;
  // Blanks count as no plan, so the search has to go on to the response instead of stopping at the
  // key it found.
  blank_input["tool_input"] = {{"plan", "  "}};
  Json no_response_plan = recorded;
  no_response_plan["tool_response"].erase("plan");
  Json response_not_a_map = recorded;
  // A string where a mapping is expected must lead to "no plan" and not to an exception from the
  // lookup.
  response_not_a_map["tool_response"] = "plan";
  const std::vector<Case> cases = {
      {"as Claude Code sends it", recorded, plan},
      {"the input's plan wins", both, "from the input"},
      {"a blank input plan falls through", blank_input, plan},
      {"no plan anywhere", no_response_plan, std::nullopt},
      {"a response that is no mapping", response_not_a_map, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Json> enriched = enrich_from_hook("spec-approved", c.payload, Json::object());
    // Asserted and not merely expected, because the next line dereferences the result when a hash
    // is due.
    ASSERT_EQ(enriched.has_value(), c.hashed.has_value()) << c.what;
    if (c.hashed) EXPECT_EQ((*enriched)["evidence"]["plan_hash"], core::sha256_hex(*c.hashed)) << c.what;
  }
}

// An agent whose plan-approval row matches its own tool name.
class PlanAgent : public agents::AgentAdapter {
 public:
  std::string name() const override { return "devin"; }
  std::string provider() const override { return "cognition"; }

 protected:
  std::vector<Json> do_get_hook_configs() const override {
    // The matcher equals the tool name in the payload of the test below, and the command is a
    // spec-approved mark run from a hook.
    return {{{"type", "devin-hook"},
             {"event", "PostToolUse"},
             {"matcher", "exit_plan_mode"},
             {"command", "trelbo ledger mark spec-approved --from-hook --agent devin"},
             {"phase", "auto_mark_spec_approved"}}};
  }
};

TEST(LedgerHookEvidence, EachAgentsDeclaredApprovalToolCounts) {
  // The same payload is used with and without the adapter, so the set of adapters is the only
  // thing that changes the outcome.
  const Json payload = plan_payload("exit_plan_mode", {{"plan", "ship it"}});
  {
    // With no adapters the tool name is unknown and nothing is witnessed. The block ends this
    // scope before the other set is put in place.
    agents::ScopedAdapters none({});
    EXPECT_FALSE(enrich_from_hook("spec-approved", payload, Json::object()));
  }
  agents::ScopedAdapters devin({std::make_shared<PlanAgent>()});
  const std::optional<Json> enriched = enrich_from_hook("spec-approved", payload, Json::object());
  ASSERT_TRUE(enriched);
  // The source is the tool name of the payload, here the agent's own name for it.
  EXPECT_EQ((*enriched)["evidence"]["source"], "exit_plan_mode");
}

// --- the commands, run as a person or a hook row runs them --------------------------------

class LedgerCommand : public trelbo::testing::ProgramTest {
 protected:
  // Reads the ledger through the service and not through "ledger show", so a fault in the view
  // cannot hide one in the file.
  std::vector<Json> records(const std::string& slug) const { return services::read(repo_, slug); }
  fs::path ledger_dir() const { return paths::ledger_dir(repo_); }
  // The payload as text, the form in which a hook hands it over on standard input.
  static std::string plan_payload_text(const std::string& session, const std::string& plan) {
    return Json({{"session_id", session}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", plan}}}}).dump();
  }
};

TEST_F(LedgerCommand, ManualMarksOpenAnAdHocChangeAndFindItAgain) {
  const core::RunResult first = trelbo({"ledger", "mark", "review-clean", "--round", "2"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // No change existed before the first mark, so the one found here was opened by it.
  const std::vector<std::string> in_flight = services::in_flight_slugs(repo_);
  ASSERT_EQ(in_flight.size(), 1u);
  const std::string slug = in_flight.front();
  EXPECT_TRUE(core::starts_with(slug, "adhoc-")) << slug;
  EXPECT_EQ(first.out, "  \u2713 [" + slug + "] review-clean recorded (seq 1)\n");

  // No slug is passed. Sequence number 2 below shows that the mark went to the change the first
  // one opened and did not open another.
  const core::RunResult second =
      trelbo({"ledger", "mark", "tests-run", "--evidence", "cmd=make test", "--evidence", "exit=0", "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const Json answer = Json::parse(second.out);
  EXPECT_EQ(answer["v"], 1);
  const Json& printed = answer["data"];
  EXPECT_EQ(printed["seq"], 2);
  // A mark typed on the command line is recorded as "self"; one taken from a hook payload is
  // recorded as "harness".
  EXPECT_EQ(printed["provenance"], "self");
  // The exit status is the number 0 without quotes, as evidence made only of digits becomes an
  // integer.
  EXPECT_EQ(printed["data"].dump(), R"({"kind":"tests-run","evidence":{"cmd":"make test","exit":0}})");
  // The printed line is the envelope of the record the file holds.
  EXPECT_EQ(second.out, core::dumps_compact(answer) + "\n");
  // The compact text of the last stored record has to equal that of the printed one, so nothing is
  // added or reordered between file and answer.
  EXPECT_EQ(core::dumps_compact(records(slug).back()), core::dumps_compact(printed));
  EXPECT_TRUE(services::verify_chain(records(slug)).ok);
}

TEST_F(LedgerCommand, ARefusedMarkLeavesNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_part;
  };
  // Malformed evidence is a usage error with status 2; the other refusals end with 1. Round 0 is
  // refused on an empty ledger because the last round counts as 0 there and the next has to be
  // higher.
  const std::vector<Case> cases = {
      {{"ledger", "mark", "foo"}, 1, "ledger mark failed: unknown milestone kind 'foo' (valid: bypassed-control, "},
      {{"ledger", "mark", "spec-approved", "--ref", "missing.md"}, 1, "ledger mark failed: ref does not exist: missing.md"},
      {{"ledger", "mark", "spec-approved", "--ref", "../outside.md"}, 1, "ledger mark failed: invalid ref: "},
      {{"ledger", "mark", "review-round", "--round", "0"}, 1,
       "ledger mark failed: review round must be monotonic: got 0, last was 0"},
      {{"ledger", "mark", "bypassed-control"}, 1, "Error: bypassed-control needs --evidence control=..."},
      {{"ledger", "mark", "tests-run", "--evidence", "foo"}, 2, "evidence must be key=value, got 'foo'"},
      {{"ledger", "mark", "tests-run", "--slug", "../escape"}, 1, "ledger mark failed: invalid slug: '../escape'"},
  };
  for (const Case& c : cases) {
    const core::RunResult run = trelbo(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << core::join(c.args, " ") << "\n" << run.err;
    // Only a part is looked for, since some messages go on with a list of kinds or other detail.
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // Neither a change nor a session pointer came into being.
    EXPECT_FALSE(fs::exists(ledger_dir())) << core::join(c.args, " ");
  }
}

TEST_F(LedgerCommand, SeveralChangesInFlightNeedASlug) {
  // A folder under changes is enough to put a change in flight. They are made in the order beta,
  // alpha, while the messages list them sorted.
  for (const char* slug : {"beta", "alpha"}) fs::create_directories(repo_ / ".trelbo" / "changes" / slug);
  const core::RunResult run = trelbo({"ledger", "mark", "review-clean"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Error: multiple changes in flight (alpha, beta) \u2014 pass --slug\n");

  // One view runs in plain form and one with --json. Both put the same line on standard error, and
  // only the JSON run adds an error document on standard output.
  for (const auto& args : {std::vector<std::string>{"ledger", "show"}, {"ledger", "process", "--json"}}) {
    const core::RunResult view = trelbo(args);
    EXPECT_EQ(view.exit_code, 1);
    EXPECT_EQ(view.err, "  \u2717 no active change \u2014 in flight: alpha, beta\n");
    if (args.back() != "--json") {
      EXPECT_EQ(view.out, "");
      continue;
    }
    EXPECT_EQ(Json::parse(view.out)["error"]["message"], "no active change \u2014 in flight: alpha, beta");
  }
  // Naming the change settles the question. The sequence starts at 1 because the refused mark
  // before it wrote nothing.
  const core::RunResult named = trelbo({"ledger", "mark", "review-clean", "--slug", "beta"});
  EXPECT_EQ(named.out, "  \u2713 [beta] review-clean recorded (seq 1)\n");
}

// A ledger file something else stands in for is named as the cause, not taken for
// no change at all; looking never waits on a FIFO.
TEST_F(LedgerCommand, ALedgerThatIsNoFileIsNamed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string what;
  };
  // Nothing writes to the FIFO, so an ordinary blocking open for reading would hang the run
  // instead of failing it.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& file) { fs::create_directories(file); }, "Is a directory"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no folder for c1 under changes here; the entry in the ledger folder is all that
    // points to the change.
    const fs::path file = repo_ / ".trelbo" / "ledger" / "c1.jsonl";
    // Clears what the case before left, since mkfifo fails on a path that already exists.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make(file);
    const core::RunResult shown = trelbo({"ledger", "show"});
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_TRUE(shown.err.find(".trelbo/ledger/c1.jsonl is no ledger file (") != std::string::npos) << shown.err;
    EXPECT_TRUE(shown.err.find(c.what) != std::string::npos) << shown.err;
    // The hint for a repository without any change must not appear, as it would hide the real
    // cause.
    EXPECT_EQ(shown.err.find("A change starts with"), std::string::npos) << shown.err;
  }
}

TEST_F(LedgerCommand, ShowListsVerifiesAndCuts) {
  const core::RunResult nothing = trelbo({"ledger", "show"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(nothing.err,
            "  \u2717 no active change\n"
            "  A change starts with trelbo spec new, or at the first milestone an agent's hook records.\n");
  EXPECT_EQ(nothing.out, "");

  // A change without a ledger file is a valid empty ledger: it verifies with 0 records and is no
  // error.
  fs::create_directories(repo_ / ".trelbo" / "changes" / "c1");
  const core::RunResult empty = trelbo({"ledger", "show", "--verify"});
  EXPECT_EQ(empty.out, "  \u2713 [c1] chain verified (0 records)\n  (empty ledger)\n");
  EXPECT_EQ(trelbo({"ledger", "show"}).out, "  (empty ledger)\n");
  // Compared byte for byte: an empty ledger gives an empty list and not null, and the slug is
  // named all the same.
  EXPECT_EQ(trelbo({"ledger", "show", "--json"}).out, "{\"v\":1,\"data\":{\"slug\":\"c1\",\"records\":[]}}\n");

  // Rounds have to rise, so they are marked in order. Rounds 1 to 4 become records 1 to 4, and the
  // tests-run mark after them is record 5.
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(trelbo({"ledger", "mark", "review-round", "--round", std::to_string(round)}).ok());
  }
  ASSERT_TRUE(trelbo({"ledger", "mark", "tests-run", "--evidence", "cmd=ctest [x]", "--evidence", "exit=0"}).ok());

  // The limit cuts the listing only. The check still covers all 5 records, and the output is its
  // line plus records 4 and 5.
  const core::RunResult tail = trelbo({"ledger", "show", "--verify", "--limit", "2"});
  const std::vector<std::string> lines = core::py_splitlines(tail.out);
  ASSERT_EQ(lines.size(), 3u) << tail.out;
  EXPECT_EQ(lines[0], "  \u2713 [c1] chain verified (5 records)");
  EXPECT_TRUE(core::starts_with(lines[1], "  \u00b7 #4  ")) << lines[1];
  EXPECT_TRUE(core::ends_with(lines[1], "  review-round  round=4")) << lines[1];
  // Markup in a recorded value is shown as written.
  EXPECT_TRUE(core::ends_with(lines[2], "  tests-run  `ctest [x]`  exit=0")) << lines[2];

  // A limit of 0 means no limit, and one above the number of records lists them all.
  EXPECT_EQ(core::py_splitlines(trelbo({"ledger", "show", "--limit", "0"}).out).size(), 5u);
  EXPECT_EQ(core::py_splitlines(trelbo({"ledger", "show", "--limit", "50"}).out).size(), 5u);
  // A limit of -k lists every record after the first k.
  const std::vector<std::string> after_two = core::py_splitlines(trelbo({"ledger", "show", "--limit", "-2"}).out);
  // Leaving out the first 2 of 5 records gives 3 lines, starting with number 3. Below, -9 skips
  // more than there are and lists nothing.
  ASSERT_EQ(after_two.size(), 3u);
  EXPECT_TRUE(core::starts_with(after_two[0], "  \u00b7 #3  ")) << after_two[0];
  EXPECT_EQ(trelbo({"ledger", "show", "--limit", "-9"}).out, "");
  // A limit that is no number is a usage error, hence status 2.
  EXPECT_EQ(trelbo({"ledger", "show", "--limit", "x"}).exit_code, 2);

  // The limit applies to the JSON answer too: with 1 it holds just the newest record.
  const core::RunResult json = trelbo({"ledger", "show", "--json", "--limit", "1"});
  EXPECT_EQ(Json::parse(json.out)["data"]["records"], Json::array({records("c1").back()}));

  // A record changed in place breaks the chain from there on; the listing stays whole.
  const fs::path file = ledger_dir() / "c1.jsonl";
  std::string text = core::read_file(file).value();
  const std::size_t third = text.find("\"round\":3");
  ASSERT_NE(third, std::string::npos);
  // The 9 is the length of the searched text. The replacement is as long, so the line stays valid
  // JSON and only its content no longer fits its hash.
  text.replace(third, 9, "\"round\":9");
  ASSERT_TRUE(core::atomic_write(file, text));
  const core::RunResult broken = trelbo({"ledger", "show", "--verify"});
  // A broken chain is reported on standard error but leaves the status at 0, so a caller that
  // needs the verdict has to read the message.
  EXPECT_EQ(broken.exit_code, 0);
  EXPECT_EQ(broken.err, "  \u2717 [c1] chain BROKEN at seq 3\n");
  EXPECT_EQ(core::py_splitlines(broken.out).size(), 5u);
}

TEST_F(LedgerCommand, ShowSaysWhatItCannotFindOrRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A well-formed slug without a ledger and a slug that is a path out of the folder get different
  // messages, and both keep their text when --json is given.
  for (const Case& c : std::vector<Case>{
           {{"ledger", "show", "--slug", "nonexistent"}, "  \u2717 no ledger for change 'nonexistent'\n"},
           {{"ledger", "show", "--slug", "../../etc", "--json"}, "  \u2717 invalid slug: '../../etc'\n"},
           {{"ledger", "process", "--slug", "nonexistent"}, "  \u2717 no ledger for change 'nonexistent'\n"},
           {{"ledger", "process", "--slug", "nonexistent", "--json"}, "  \u2717 no ledger for change 'nonexistent'\n"},
       }) {
    const core::RunResult result = trelbo(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.args[3];
    EXPECT_TRUE(support::failed_run_output(c.args, result.out, 1)) << c.args[3];
    EXPECT_EQ(result.err, c.err) << c.args[3];
  }

  // The first record of a minted change releases the slug's reservation.
  ASSERT_TRUE(trelbo({"ledger", "mark", "review-clean"}).ok());
  const std::string slug = services::in_flight_slugs(repo_).at(0);
  for (const auto& entry : fs::directory_iterator(ledger_dir())) {
    EXPECT_FALSE(core::starts_with(entry.path().filename().string(), ".reserved-")) << entry.path();
  }

  const fs::path file = ledger_dir() / (slug + ".jsonl");
  const std::string good = core::read_file(file).value();
  ASSERT_TRUE(core::atomic_write(file, good + "{torn\n\n[1]\n"));
  const core::RunResult partly = trelbo({"ledger", "show", "--verify"});
  EXPECT_EQ(partly.exit_code, 0);
  EXPECT_EQ(partly.err, "  \u26a0 [" + slug + "] 2 lines cannot be read and are left out: line 2, 4\n");
  // The chain is checked over the lines that could be read, which leaves 1 record.
  EXPECT_TRUE(core::starts_with(partly.out, "  \u2713 [" + slug + "] chain verified (1 records)\n")) << partly.out;

  // Here not one line can be read. That must not pass for the empty ledger, which does verify, so
  // the view says that the chain was not checked.
  ASSERT_TRUE(core::atomic_write(file, "garbage\n"));
  const core::RunResult none = trelbo({"ledger", "show", "--verify"});
  EXPECT_EQ(none.out.find("chain verified"), std::string::npos) << none.out;
  EXPECT_NE(none.err.find("1 line cannot be read and is left out: line 1"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("chain not verified: no line of the ledger can be read"), std::string::npos) << none.err;
}

// A line past the limit is passed over as it is read and named in the warning as
// any other line that cannot be read, whatever ends it and wherever the reading cuts
// it; the lines after it keep their numbers.
TEST_F(LedgerCommand, ShowNamesLinesTooLongToRead) {
  ASSERT_TRUE(trelbo({"ledger", "mark", "review-clean"}).ok());
  const std::string slug = services::in_flight_slugs(repo_).at(0);
  ASSERT_TRUE(trelbo({"ledger", "mark", "review-round", "--round", "1"}).ok());
  const fs::path file = ledger_dir() / (slug + ".jsonl");
  // The real records are kept as text so that each case can place long lines around them without
  // touching their hashes.
  const std::vector<std::string> records = core::py_splitlines(core::read_file(file).value());
  ASSERT_EQ(records.size(), 2u);
  const std::string first = records[0] + "\n";
  const std::string second = records[1] + "\n";
  const std::size_t limit = core::STORE_LINE_MAX_BYTES;
  // A long line whose "\r\n" straddles two reads of 256 KiB, the size the ledger is read in.
  const std::size_t straddling = (limit / (1 << 18) + 2) * (1 << 18) - 1 - first.size();
  struct Case {
    std::string text;
    std::string warning;
    std::size_t records;
  };
  // The opening text is 7 bytes long, so the result has exactly the asked size. Its string is
  // never closed, so it would not parse even if it were read whole.
  const auto garbage = [](std::size_t size) { return "{\"x\": \"" + std::string(size - 7, 'x'); };
  // A size of limit + 1 is the shortest line that is too long. The rows end it with "\n", with the
  // end of the file, with "\r\n" and with a lone "\r". In the last row an empty line follows,
  // which is again not reported.
  const Case cases[] = {
      {first + garbage(limit + 1) + "\n" + second, "1 line cannot be read and is left out: line 2", 2},
      {first + second + garbage(limit + 1), "1 line cannot be read and is left out: line 3", 2},
      {first + garbage(straddling) + "\r\n{torn\n" + second, "2 lines cannot be read and are left out: line 2, 3", 2},
      {first + garbage(limit + 1) + "\r" + garbage(limit + 1) + "\n\n" + second,
       "2 lines cannot be read and are left out: line 2, 3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(core::atomic_write(file, c.text));
    const core::RunResult shown = trelbo({"ledger", "show", "--verify"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.err, "  \u26a0 [" + slug + "] " + c.warning + "\n");
    // The second record links to the first and not to the long line, so leaving that line out
    // keeps the chain whole with 2 records.
    EXPECT_TRUE(core::starts_with(shown.out, "  \u2713 [" + slug + "] chain verified (" + std::to_string(c.records) +
                                                 " records)\n"))
        << shown.out.substr(0, 200);
  }
}

// Writes a three-record chain the way a Python writer does: each hash is the
// SHA-256 of json.dumps(record, sort_keys=True, separators=(",", ":")), each
// line json.dumps(record, separators=(",", ":")). argv: the ledger file, record
// 2's data as Python source, and "tamper" to change record 2 after hashing.
constexpr const char* kPythonLedgerWriter = R"(
import hashlib, json, os, sys
path, data, mode = sys.argv[1], eval(sys.argv[2]), sys.argv[3]
prev, lines = "genesis", []
for seq, payload in enumerate([{"kind": "tests-run"}, data, {"kind": "review-clean"}], start=1):
    rec = {"seq": seq, "ts": "2025-01-01T00:00:00Z", "session_id": None, "agent": None,
           "event": "milestone", "data": payload, "provenance": "self", "prev_hash": prev}
    rec["hash"] = hashlib.sha256(json.dumps(rec, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    if mode == "tamper" and seq == 2:
        rec["agent"] = "someone"
    prev = rec["hash"]
    lines.append(json.dumps(rec, separators=(",", ":")))
with open(path, "w") as out:
    out.write("\n".join(lines) + "\n")
)";

// Records Python wrote with what the value model does not keep as Python does
// (a file name os.fsdecode gave a lone surrogate, integers past 64 bits, negative
// ones below the least 64-bit integer though they have only 19 digits) verify
// as Python's own check finds them, and a change to them is still found.
TEST_F(LedgerCommand, PythonWrittenChainsVerify) {
  if (!core::which("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    // Python source that the writer evaluates, so an expression such as 2**64 reaches the file as
    // 18446744073709551616, one more than an unsigned 64-bit integer holds.
    const char* data;
    const char* mode;
    const char* out;
    const char* err;
  };
  // In the tamper rows record 2 changes after its hash was taken, while record 3 still links to
  // that stored hash. The break is therefore found at 2, the changed record itself, and not at its
  // successor.
  const Case cases[] = {
      {R"({"kind": "tests-run", "files": [os.fsdecode(b"src/caf\xe9.txt")]})", "keep",
       "  \u2713 [c1] chain verified (3 records)\n", ""},
      {R"({"kind": "tests-run", "n": 2**64, "m": -2**70, "big": 10**40, "f": 1.5})", "keep",
       "  \u2713 [c1] chain verified (3 records)\n", ""},
      {R"({"kind": "tests-run", "low": -2**63 - 1, "lowest": -(10**19 - 1), "least": -2**63, "top": 2**64 - 1})",
       "keep", "  \u2713 [c1] chain verified (3 records)\n", ""},
      {R"({"kind": "tests-run", "low": [-9223372036854775809, 1.5]})", "tamper", "",
       "  \u2717 [c1] chain BROKEN at seq 2\n"},
      {R"({"kind": "tests-run", "\udce9": "\udc80x\ud83d", "z\U0001f600": "\ud83d\ude00", "a": 1})", "keep",
       "  \u2713 [c1] chain verified (3 records)\n", ""},
      {R"({"kind": "tests-run", "files": [os.fsdecode(b"src/caf\xe9.txt")], "n": 2**64})", "tamper", "",
       "  \u2717 [c1] chain BROKEN at seq 2\n"},
      // A record too long to hold is named as any line that cannot be read, and the
      // chain is found broken where it goes on without it.
      {R"({"kind": "tests-run", "pad": "x" * (16 << 20)})", "keep", "",
       "  \u26a0 [c1] 1 line cannot be read and is left out: line 2\n  \u2717 [c1] chain BROKEN at seq 3\n"},
  };
  // Puts c1 in flight, so that the ledger file written by the script belongs to a known change and
  // no slug has to be passed.
  fs::create_directories(repo_ / ".trelbo" / "changes" / "c1");
  const fs::path file = ledger_dir() / "c1.jsonl";
  fs::create_directories(file.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The writer opens the file for writing from scratch, so each case replaces the ledger of the
    // one before.
    const core::RunResult written = core::run({"python3", "-c", kPythonLedgerWriter, file.string(), c.data, c.mode});
    ASSERT_TRUE(written.ok()) << written.err;
    const core::RunResult shown = trelbo({"ledger", "show", "--verify", "--limit", "0"});
    const std::vector<std::string> lines = core::py_splitlines(shown.out);
    // Stops the test before lines[0] is read from an empty list. A case with no expected line
    // skips that read, so empty output is allowed there.
    ASSERT_FALSE(lines.empty() && *c.out) << shown.out << shown.err << shown.exit_code;
    // Only the verdict line is compared, as the listing follows it. With no expected verdict both
    // sides are empty, and the error text below decides the case.
    EXPECT_EQ(*c.out ? lines[0] + "\n" : std::string(), c.out);
    EXPECT_EQ(shown.err, c.err);
  }
}

TEST_F(LedgerCommand, ProcessSummarisesOrEmitsTheContract) {
  fs::create_directories(repo_ / ".trelbo" / "changes" / "c1");
  // The change exists but has no ledger yet. The plain form names it, while the JSON form keeps
  // every key, with null for what is unknown and an empty list for the milestones.
  EXPECT_EQ(trelbo({"ledger", "process"}).out, "  no ledger for c1\n");
  EXPECT_EQ(trelbo({"ledger", "process", "--json"}).out,
            R"({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,"milestones":[],)"
            R"("review_rounds":null,"tests":null,"spec":null}})"
            "\n");

  ASSERT_TRUE(trelbo({"ledger", "mark", "review-clean"}).ok());
  // A review-clean mark is a record but not a round, so the count of rounds stays at 0.
  EXPECT_EQ(trelbo({"ledger", "process"}).out, "  \u00b7 c1  records=1  chain=\u2713  review_rounds=0\n");
  ASSERT_TRUE(trelbo({"ledger", "mark", "review-round", "--round", "1"}).ok());
  ASSERT_TRUE(trelbo({"ledger", "mark", "review-round", "--round", "2"}).ok());
  const Json contract = Json::parse(trelbo({"ledger", "process", "--json"}).out);
  EXPECT_EQ(contract["data"]["has_ledger"], true);
  EXPECT_EQ(contract["data"]["slug"], "c1");
  // Two rounds were marked, while the records number 3 because review-clean counts among them.
  EXPECT_EQ(contract["data"]["review_rounds"], 2);
  EXPECT_EQ(contract["data"]["ledger"]["records"], 3);
  // The head is the hash of the last record, the one a further record would link to.
  EXPECT_EQ(contract["data"]["ledger"]["head"], records("c1").back()["hash"]);
  // No tests-run mark was made, so the key is there with null instead of being left out.
  EXPECT_TRUE(contract["data"]["tests"].is_null());
}

TEST_F(LedgerCommand, HookMarksOncePerApprovedPlan) {
  const std::string payload = plan_payload_text("s-1", "Step 1\n");
  // With --json a recorded mark prints its record and a mark that is skipped prints nothing, which
  // lets the test tell the two apart although both exit with 0.
  const std::vector<std::string> hook = {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code",
                                         "--json"};
  const core::RunResult first = trelbo(hook, payload);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  const Json record = Json::parse(first.out)["data"];
  EXPECT_EQ(record["provenance"], "harness");
  // The session comes from the payload, the agent from the command line.
  EXPECT_EQ(record["session_id"], "s-1");
  EXPECT_EQ(record["agent"], "claude-code");
  EXPECT_EQ(record["data"]["evidence"]["plan_hash"], core::sha256_hex("Step 1\n"));

  // The same plan again records nothing; a new plan does.
  EXPECT_EQ(trelbo(hook, payload).out, "");
  const std::string slug = services::in_flight_slugs(repo_).at(0);
  EXPECT_EQ(records(slug).size(), 1u);
  // Another plan has another hash and is recorded. Its number 2 shows that it joined the change
  // already opened for the session.
  EXPECT_EQ(Json::parse(trelbo(hook, plan_payload_text("s-1", "Step 2")).out)["data"]["seq"], 2);
}

TEST_F(LedgerCommand, ClaudeCodesRecordedPlanApprovalIsMarked) {
  const Json recording = trelbo::testing::agent_recording("claude-code.PostToolUse.ExitPlanMode");
  // The arguments are taken from the recording as well, so the test runs the very command line
  // that was recorded with this payload.
  std::vector<std::string> hook = recording["argv"];
  hook.push_back("--json");
  const core::RunResult run = trelbo(hook, recording["payload"].dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A hook that marks nothing also exits with 0, so the status alone proves nothing; the output
  // has to hold a record before it is parsed.
  ASSERT_FALSE(run.out.empty()) << "no spec-approved mark from Claude Code's payload";
  const Json record = Json::parse(run.out)["data"];
  EXPECT_EQ(record["data"]["kind"], "spec-approved");
  EXPECT_EQ(record["session_id"], recording["payload"]["session_id"]);
  // In this payload the plan stands in the tool response, so the hash shows that the mark found it
  // there.
  EXPECT_EQ(record["data"]["evidence"]["plan_hash"],
            core::sha256_hex(recording["payload"]["tool_response"]["plan"].get<std::string>()));
}

TEST_F(LedgerCommand, HookRunsAtOnceAppendOnce) {
  // The session is bound first, so every run finds the same change.
  ASSERT_TRUE(trelbo({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
                     plan_payload_text("s-2", "first plan"))
                  .ok());
  const std::string slug = services::in_flight_slugs(repo_).at(0);
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    // Each thread starts a process of its own, so the runs compete for the ledger file as separate
    // hook calls would.
    runs.emplace_back([&] {
      trelbo({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
             plan_payload_text("s-2", "second plan"));
    });
  }
  // All runs have to end before the file is read, or a late append would be missed.
  for (std::thread& run : runs) run.join();
  const std::vector<Json> written = records(slug);
  // One record for the first plan and one for the second: whichever run appends first, the other 7
  // must find its hash there and add nothing.
  ASSERT_EQ(written.size(), 2u);
  // Two appends made from the same last record would leave two records with one predecessor, which
  // the chain check finds.
  EXPECT_TRUE(services::verify_chain(written).ok);
}

TEST_F(LedgerCommand, FirstHookRunsOfOneSessionOpenOneChange) {
  // Nothing binds the session yet: the runs race for its first binding. Each plan
  // is another, so every run appends; all of them must land in the one change.
  constexpr int RUNS = 30;
  std::vector<std::thread> runs;
  for (int i = 0; i < RUNS; ++i) {
    // The number is captured by value, because the loop variable moves on while the threads start
    // and each run needs a plan of its own.
    runs.emplace_back([this, i] {
      trelbo({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
             plan_payload_text("s-burst", "plan " + std::to_string(i)));
    });
  }
  for (std::thread& run : runs) run.join();
  const std::vector<std::string> changes = services::in_flight_slugs(repo_);
  // Two runs that both saw no binding and each opened a change would give 2 here.
  ASSERT_EQ(changes.size(), 1u) << core::join(changes, ", ");
  const std::vector<Json> written = records(changes.front());
  // Every plan is different, so a smaller number means that an append was lost or overwritten.
  EXPECT_EQ(written.size(), static_cast<std::size_t>(RUNS));
  EXPECT_TRUE(services::verify_chain(written).ok);
  // The command is asked as well, without a slug, which works only while a single change is in
  // flight.
  const core::RunResult verify = trelbo({"ledger", "show", "--verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST_F(LedgerCommand, HookRunsEndQuietly) {
  const std::vector<std::string> hook = {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code",
                                         "--json"};
  // Inputs a hook may meet at its worst, from nothing at all to 20 MiB of opening brackets, which
  // would nest as deeply as they are many. None may end in an error status or a message, as the
  // hook runs inside an agent's work.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"no input", ""},
      {"not json", "{not json"},
      {"a list", "[1, 2]"},
      {"another tool", R"({"session_id":"s","tool_name":"Bash","tool_input":{"plan":"x"}})"},
      {"a tool_input list", R"({"session_id":"s","tool_name":"ExitPlanMode","tool_input":[1]})"},
      {"invalid UTF-8", std::string("{\"session_id\":\"s\",\"tool_name\":\"ExitPlanMode\",\"tool_input\":{\"plan\":\"") +
                            "\xff\xfe" + "\"}}"},
      {"huge", std::string(20 * 1024 * 1024, '[')},
  };
  for (const auto& [what, input] : inputs) {
    const core::RunResult run = trelbo(hook, input);
    EXPECT_EQ(run.exit_code, 0) << what;
    EXPECT_EQ(run.err, "") << what;
    // For invalid UTF-8 the output is left open; only the status and the silence on standard error
    // are held.
    if (what != "invalid UTF-8") EXPECT_EQ(run.out, "") << what;
  }
  // The payload is a proper plan approval, but a hook may not mark this kind, so nothing is
  // recorded. The next line does the same for bypassed-control, whose missing evidence is an error
  // when typed and is passed over here.
  EXPECT_EQ(trelbo({"ledger", "mark", "tests-run", "--from-hook", "--json"}, plan_payload_text("s", "p")).out, "");
  EXPECT_EQ(trelbo({"ledger", "mark", "bypassed-control", "--from-hook", "--json"}, "{}").out, "");
  // Outside a repository the hook still exits 0 without a word.
  core::RunOptions outside = options();
  // The options are a copy of the fixture's, so the rest of the environment stays the same and
  // just the folder and the input differ.
  outside.cwd = base_;
  outside.input = plan_payload_text("s", "p");
  const core::RunResult lone = core::run({TRELBO_BINARY, "ledger", "mark", "spec-approved", "--from-hook"}, outside);
  EXPECT_EQ(lone.exit_code, 0);
  // Both streams are joined, so a word on either of them fails the test.
  EXPECT_EQ(lone.out + lone.err, "");
}

TEST_F(LedgerCommand, LoopsSwitchedOffStopsHookMarksOnly) {
  const fs::path config = repo_ / ".trelbo" / ".platform" / "config.yaml";
  const std::vector<std::string> hook = {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"};
  // The rows share one repository and the counts add up. Only the boolean false stops the mark, so
  // the first row leaves 0 records; the quoted 'false' and the number 0 do not switch it off and
  // bring the count to 1 and 2, and true makes it 3.
  for (const auto& [loops, records_after] :
       std::vector<std::pair<std::string, std::size_t>>{{"false", 0}, {"'false'", 1}, {"0", 2}, {"true", 3}}) {
    // The whole file is replaced each time, so no setting of the row before remains.
    ASSERT_TRUE(core::atomic_write(config, "harness:\n  loops: " + loops + "\n"));
    // The plan text names the setting and so differs in each row; the same plan twice would be
    // recorded once and spoil the counts.
    trelbo(hook, plan_payload_text("s-3", "plan with loops " + loops));
    const std::vector<std::string> in_flight = services::in_flight_slugs(repo_);
    // After the first row no change exists at all, so the list is checked before its first entry
    // is taken.
    EXPECT_EQ(in_flight.empty() ? 0 : records(in_flight.at(0)).size(), records_after) << loops;
  }
}

}  // namespace
}  // namespace trelbo::commands
