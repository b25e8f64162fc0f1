// The two views of a Claude Code session (uploaded telemetry, local notes) and the
// machine-wide commit-producer scan, over a temporary HOME and real repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code.hpp"
#include "agents/claude_fixture.hpp"
#include "agents/prefix_makeup.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

namespace trelbo::agents {
namespace {

using testing::assistant;
using testing::AssistantLine;
using testing::call_started;
using testing::cwd_line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::jsonl;
using ::testing::Not;
using testing::session_uuid;
using testing::tool_result;
using testing::tool_use;
using testing::usage_block;
using testing::usage_line;
namespace fs = std::filesystem;

// An assistant response in one line: its own message id, a usage block and blocks.
Json response(int n, Json usage, Json blocks = Json::array(), const std::string& model = "claude-sonnet-4-5-20250929") {
  // Different values of n stand for different API responses, because both ids are derived from n.
  // A test that wants several lines of one response must set the ids itself, as the streaming test
  // does.
  AssistantLine a;
  a.message_id = "msg_" + std::to_string(n);
  a.request_id = "req_" + std::to_string(n);
  a.usage = std::move(usage);
  // An empty block list is replaced by one text block, so a response built just for its usage
  // still has content and adds no tool call to the breakdown.
  a.content = blocks.empty() ? Json::array({Json{{"type", "text"}, {"text", "ok"}}}) : std::move(blocks);
  a.model = model;
  return assistant(a);
}

// Fixture for tests about one session of one repository. Tests write the main transcript and
// subagent files under the same id_, then ask adapter_ about repo_, and the adapter has to find
// the session through the folder name derived from that path.
class ClaudeSession : public testing::ClaudeHome {
 protected:
  // The base SetUp has to run first, since make_repo and folder_for build on base_ and projects_.
  // The project folder is computed here but not created; it appears on disk with the first
  // transcript written into it.
  void SetUp() override {
    ClaudeHome::SetUp();
    repo_ = make_repo("dev/app");
    folder_ = folder_for(repo_);
    id_ = session_uuid(1);
  }
  // Puts a line recording repo_ as the working directory before the given lines. Each call
  // replaces the whole file under the same id_, which lets table-driven tests reuse one session
  // for case after case.
  fs::path main_transcript(const std::vector<Json>& lines) {
    return transcript(folder_, id_, jsonl({cwd_line(repo_.string())}) + jsonl(lines));
  }
  // Subagent files lie in a folder named after the session id, next to the main transcript. They
  // get no working-directory line, so they are tied to the session by their location alone.
  fs::path subagent(const std::string& file, const std::vector<Json>& lines) {
    return write_at(folder_ / id_ / "subagents" / file, jsonl(lines));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. When no record
  // is found the test is marked failed and an empty record is returned, so the caller can go on
  // without dereferencing an empty optional.
  AgentTelemetry telemetry() {
    std::optional<AgentTelemetry> record = adapter_.get_telemetry_for_session(repo_);
    EXPECT_TRUE(record);
    return record ? *record : AgentTelemetry{};
  }

  fs::path repo_;
  fs::path folder_;
  // Names both the main transcript file and the folder that holds its subagents.
  std::string id_;
};

// --- Telemetry ----------------------------------------------------------------------------

TEST_F(ClaudeSession, TelemetryOfMainSessionWithSubagentsKeptApart) {
  // Gives the repository a static prefix to describe; the makeup check further down looks for its
  // custom instructions.
  write_at(repo_ / "CLAUDE.md", std::string(320, 'x'));
  const Json skill_a = tool_use("s", "Skill", {{"skill", "trelbo-review"}});
  const Json skill_b = tool_use("t", "Skill", {{"skill", "pdf"}});
  // The three main calls differ in usage, tools and model, so a wrong sum or a model taken from
  // the wrong call shows up. The first response holds the same skill block twice, and both uses
  // are expected to count although they share an id.
  main_transcript({
      response(1, usage_block(10, 200, 5000, 40), Json::array({skill_a, skill_a})),
      response(2, usage_block(3, 0, 5200, 12), Json::array({tool_use("b", "Bash", {{"command", "git status"}})})),
      response(3, usage_block(1, 0, 5300, 7), Json::array(), "claude-opus-4-1"),
  });
  // The subagent runs on another model and has six calls, so any leak into the main counts would
  // change api_call_count, model or tokens. The sixth call has an output token but no input, which
  // is why output ends at 6 and input_uncached at 5.
  std::vector<Json> sub_lines;
  for (int i = 0; i < 5; ++i)
    sub_lines.push_back(response(100 + i, usage_block(1, 1, 1, 1), Json::array(), "claude-haiku-4-5"));
  sub_lines.push_back(response(200, usage_block(0, 0, 0, 1), Json::array({skill_a, skill_a, skill_a, skill_b})));
  subagent("agent-a1.jsonl", sub_lines);
  // Not subagent transcripts: another name, a link, a folder.
  subagent("notes.jsonl", {response(300, usage_block(1000, 0, 0, 1000))});
  // The link points at a transcript that is itself counted, so following it would read the same
  // calls under a second name.
  fs::create_symlink(folder_ / id_ / "subagents" / "agent-a1.jsonl", folder_ / id_ / "subagents" / "agent-link.jsonl");
  fs::create_directories(folder_ / id_ / "subagents" / "agent-dir.jsonl");

  const AgentTelemetry record = telemetry();
  EXPECT_EQ(record.api_call_count, 3);
  // The model is that of the last main call, not the one used by the two calls before it or by the
  // subagent.
  EXPECT_EQ(record.model, "claude-opus-4-1");
  EXPECT_EQ(record.completeness, "complete");
  // The uploaded record leaves the session id unset even though the session has one; the local
  // notes do carry it.
  EXPECT_EQ(record.session_id, std::nullopt);
  // Here input is the whole prompt: uncached, cache-creation and cache-read tokens together. The
  // calls give 5210 + 5203 + 5301 = 15714. Comparing the dumped text checks the key order as well
  // as the values.
  EXPECT_EQ(core::dumps_compact(record.tokens),
            R"({"input":15714,"output":59,"cache_read":15500,"cache_creation":200,"input_uncached":14})");
  EXPECT_EQ(core::dumps_compact(record.extra["subagent_tokens"]),
            R"({"input":15,"output":6,"cache_read":5,"cache_creation":5,"input_uncached":5})");
  // Unlike tokens, tool and skill counts merge the main session with its subagents: trelbo-review
  // is used 2 + 3 = 5 times and pdf once, which also gives the 6 Skill calls in the breakdown.
  EXPECT_EQ(record.skill_calls, (Json{{"trelbo-review", 5}, {"pdf", 1}}));
  EXPECT_EQ(record.extra["skills_used"], Json::array({"trelbo-review", "pdf"}));
  // Just the skill with the trelbo prefix is listed as the product's own; pdf stays in the general
  // skill counts.
  EXPECT_EQ(record.trelbo_tool_usage, (Json{{"skills", {"trelbo-review"}}}));
  EXPECT_EQ(record.tool_breakdown, (Json{{"Skill", 6}, {"sh:git", 1}}));
  EXPECT_EQ(record.memory_reads, Json::object());
  // The makeup is that of the repository's static prefix, anchored on the main
  // session's first stable prompt size.
  const std::optional<Json> makeup = prefix_makeup(repo_, 200, "claude-code");
  // The anchor of 200 is the first response's cache-creation count, not its full prompt of 5210.
  // The ASSERT protects the dereferences that follow.
  ASSERT_TRUE(makeup);
  EXPECT_EQ(record.extra["prefix_makeup"], *makeup);
  EXPECT_NE(core::dumps_compact(*makeup).find("Custom instructions"), std::string::npos);

  // Nothing is cached: a second call reads the files afresh.
  EXPECT_EQ(core::dumps_compact(adapter_.get_telemetry_for_session(repo_)->to_dict()),
            core::dumps_compact(record.to_dict()));
  // The old text is read while the arguments are evaluated, before write_at truncates the file, so
  // this amounts to appending a fourth response.
  write_at(folder_ / (id_ + ".jsonl"),
           *core::read_file(folder_ / (id_ + ".jsonl")) + jsonl({response(4, usage_block(1, 0, 0, 1))}));
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_)->api_call_count, 4);
}

// Claude Code writes a call's "call-started" line at once and the assistant entry that
// issued the call from a queue, later: until that entry is in the file, the sums lack
// its response.
TEST_F(ClaudeSession, ACallWhoseIssuingEntryIsNotWrittenYetMakesThePartTelemetryPartial) {
  // Each response has a prompt of 70 + 0 + 30 = 100 tokens, so the expected input is 100 times the
  // number of calls counted.
  const Json first =
      response(1, usage_block(70, 0, 30, 20), Json::array({tool_use("toolu_1", "Bash", {{"command", "ls"}})}));
  const Json answered = tool_result("toolu_1", false);
  const Json begun = call_started("toolu_2", "git commit -m x");
  const Json commit = tool_use("toolu_2", "Bash", {{"command", "git commit -m x"}});
  const Json second = response(2, usage_block(70, 0, 30, 20), Json::array({commit}));
  // Without an id the line cannot be matched to an issuing entry, so it must not leave the session
  // partial forever.
  Json nameless = call_started("toolu_9", "ls");
  nameless.erase("toolUseId");
  struct Case {
    const char* name;
    std::vector<Json> lines;
    const char* completeness;
    long long calls;
  };
  // Completeness depends on whether a begun call's id occurs in some assistant entry, not on which
  // line comes first. With begun present and second absent, toolu_2 has no issuer and the one
  // counted response is reported as partial.
  const std::vector<Case> cases = {
      {"the call begun, its entry still queued", {first, answered, begun}, "partial", 1},
      {"the entry written after the call began", {first, answered, begun, second}, "complete", 2},
      {"the entry written before", {first, answered, second, begun}, "complete", 2},
      {"no call-started lines (older versions)", {first, second}, "complete", 2},
      {"a call-started line without an id", {first, nameless}, "complete", 1},
  };
  // Each pass overwrites the same transcript, so a result kept from the previous case would fail
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_transcript(c.lines);
    const AgentTelemetry record = telemetry();
    EXPECT_EQ(record.completeness, c.completeness);
    EXPECT_EQ(record.api_call_count, c.calls);
    EXPECT_EQ(record.tokens["input"], 100 * c.calls);
  }
}

// A main session without a call has no token counts, whatever its subagents did: it
// is answered only when it names its model, and then without tokens.
TEST_F(ClaudeSession, TelemetryNeedsACallOrANamedModelInTheMainSession) {
  const Json bash = Json::array({tool_use("b", "Bash", {{"command", "git status"}})});
  struct Case {
    const char* name;
    std::vector<Json> lines;
    std::optional<std::string> model;  // nullopt: no record at all
  };
  // These assistant lines carry no usage, so none is an API call. An empty model and the synthetic
  // one do not name a model: in the second case the last line is synthetic and the line before it
  // decides.
  const std::vector<Case> cases = {
      {"a model, no usage", {assistant(AssistantLine{.content = bash})}, "claude-sonnet-4-5-20250929"},
      {"the last named model stands",
       {assistant(AssistantLine{.content = bash, .model = "claude-opus-4-1"}),
        assistant(AssistantLine{.content = bash}), assistant(AssistantLine{.content = bash, .model = "<synthetic>"})},
       "claude-sonnet-4-5-20250929"},
      {"no model", {assistant(AssistantLine{.content = bash, .model = ""})}, std::nullopt},
      {"only the synthetic model", {assistant(AssistantLine{.content = bash, .model = "<synthetic>"})}, std::nullopt},
  };
  // This subagent does have a call with tokens. It stays in place for all the cases to show that
  // its tokens neither create a record nor fill in the main session's missing counts.
  subagent("agent-a.jsonl", {response(1, usage_block(5, 5, 5, 5))});
  for (const Case& c : cases) {
    main_transcript(c.lines);
    const std::optional<AgentTelemetry> record = adapter_.get_telemetry_for_session(repo_);
    ASSERT_EQ(record.has_value(), c.model.has_value()) << c.name;
    // With no record expected and none returned, there are no fields left to check.
    if (!record) continue;
    EXPECT_EQ(record->model, c.model) << c.name;
    // Missing counts are null in the record and left out of the dictionary, so a reader can tell
    // unknown from zero.
    EXPECT_TRUE(record->tokens.is_null()) << c.name;
    EXPECT_EQ(record->api_call_count, std::nullopt) << c.name;
    EXPECT_FALSE(record->to_dict().contains("tokens")) << c.name;
    EXPECT_EQ(core::dumps_compact(record->extra["subagent_tokens"]),
              R"({"input":15,"output":5,"cache_read":5,"cache_creation":5,"input_uncached":5})")
        << c.name;
    // The lines have no message id and repeat the same tool id, yet each one's command counts. The
    // second case has three lines and so expects 3.
    EXPECT_EQ(record->tool_breakdown["sh:git"], static_cast<int>(c.lines.size())) << c.name;
  }
  // Neither a malformed id nor a well-formed id without a transcript falls back to the
  // repository's existing session.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, std::string("not-a-uuid")), std::nullopt);
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, session_uuid(99)), std::nullopt);
}

TEST_F(ClaudeSession, SubagentsWithoutCallsStillAddTheirToolUsage) {
  main_transcript({response(1, usage_block(1, 0, 0, 1))});
  // With no usage block this line is not a call, so no subagent token map appears, while its tool
  // use is still added to the breakdown.
  AssistantLine tools;
  tools.content = Json::array({tool_use("x", "WebSearch", {{"query", "q"}})});
  subagent("agent-a.jsonl", {assistant(tools)});
  const AgentTelemetry record = telemetry();
  EXPECT_FALSE(record.extra.contains("subagent_tokens"));
  EXPECT_EQ(record.tool_breakdown, (Json{{"WebSearch", 1}}));
  EXPECT_EQ(record.skill_calls, Json::object());
  EXPECT_EQ(record.extra["skills_used"], Json::array());
}

TEST_F(ClaudeSession, SubagentFoldersThatAreLinksOrFilesAreIgnored) {
  main_transcript({response(1, usage_block(1, 0, 0, 1))});
  // The transcript behind the link is valid and has usage, so following the link would produce
  // subagent tokens and fail the check.
  const fs::path elsewhere = make_repo("elsewhere/subagents");
  write_at(elsewhere / "agent-a.jsonl", jsonl({response(9, usage_block(7, 7, 7, 7))}));
  fs::create_directories(folder_ / id_);
  fs::create_directory_symlink(elsewhere, folder_ / id_ / "subagents");
  EXPECT_FALSE(telemetry().extra.contains("subagent_tokens"));

  // Removes the link and leaves its target alone. The name has to be free before an ordinary file
  // can take its place.
  fs::remove(folder_ / id_ / "subagents");
  write_at(folder_ / id_ / "subagents", "a file");
  EXPECT_FALSE(telemetry().extra.contains("subagent_tokens"));
}

TEST_F(ClaudeSession, GovernedMemoryReadsAcrossMainAndSubagents) {
  // Governed memories are the keys in this list. Reads of deploy in the main session and the
  // subagent add up to 2, while my-diary is not listed and its name must not appear in the result.
  write_at(repo_ / ".trelbo" / ".platform" / "memories.json", R"([{"key": "deploy"}, {"key": "style"}])");
  const Json read_deploy = tool_use("m", "mcp__trelbo__get_memories", {{"key", "deploy"}});
  const Json read_private = tool_use("p", "mcp__trelbo__get_memories", {{"key", "my-diary"}});
  main_transcript({response(1, usage_block(1, 0, 0, 1), Json::array({read_deploy, read_private}))});
  subagent("agent-a.jsonl", {response(2, usage_block(1, 0, 0, 1), Json::array({read_deploy}))});
  EXPECT_EQ(telemetry().memory_reads, (Json{{"deploy", 2}}));
}

TEST_F(ClaudeSession, TelemetryCarriesNoPathOrCommandText) {
  main_transcript(
      {response(1, usage_block(1, 0, 0, 1),
                Json::array({tool_use("w", "Write", {{"file_path", "/secret/plan.md"}, {"content", "hush"}}),
                             tool_use("b", "Bash", {{"command", "curl https://internal.example/token"}}),
                             tool_use("r", "Read", {{"file_path", "/etc/passwd-ish"}})}))});
  // Searches the whole serialized record, so a leak through a field added later is caught too.
  // What remains of a shell command is the program name, counted as sh:curl.
  const std::string uploaded = core::dumps_compact(telemetry().to_dict());
  for (const char* local : {"secret", "plan.md", "hush", "internal.example", "passwd"})
    EXPECT_THAT(uploaded, Not(HasSubstr(local)));
  EXPECT_THAT(uploaded, HasSubstr("\"sh:curl\":1"));
}

TEST_F(ClaudeSession, StreamedResponsesAreNotCountedPerLine) {
  // The fixture of a real multi-block response: four lines of one message.
  std::vector<Json> lines;
  // Output counts as they stand on successive lines of one response. They are running values, so
  // the last one, 254, is the result; adding them would give 289.
  const long long outputs[] = {2, 2, 31, 254};
  for (long long output : outputs) {
    AssistantLine a;
    // The shared message and request ids make the four lines one call. Its prompt of 3 + 4000 +
    // 11000 = 15003 must be counted once.
    a.message_id = "msg_01Lm";
    a.request_id = "req_01Lm";
    a.usage = usage_block(3, 4000, 11000, output);
    a.content = Json::array({Json{{"type", "text"}, {"text", "part"}}});
    lines.push_back(assistant(a));
  }
  main_transcript(lines);
  const AgentTelemetry record = telemetry();
  EXPECT_EQ(record.api_call_count, 1);
  EXPECT_EQ(core::dumps_compact(record.tokens),
            R"({"input":15003,"output":254,"cache_read":11000,"cache_creation":4000,"input_uncached":3})");
}

// --- Notes -----------------------------------------------------------------------------------

TEST_F(ClaudeSession, NotesOfASession) {
  // The edited file exists and lies outside the repository, so the notes are expected to report
  // written files by full path wherever they are.
  const fs::path written = write_at(base_ / "work" / "main.py", "print()");
  main_transcript({
      response(1, usage_block(5, 900, 100, 3),
               Json::array({tool_use("e", "Edit", {{"file_path", written.string()}}),
                            tool_use("b", "Bash", {{"command", "pytest -q"}})})),
      tool_result("b", true),
      response(2, usage_block(35, 1200, 0, 9), Json::array({tool_use("s", "Skill", {{"skill", "trelbo-plan"}})}),
               "claude-haiku-4-5-20251001"),
  });
  SessionNotesPtr notes = adapter_.get_session_notes(repo_);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->session_id, id_);
  EXPECT_EQ(notes->version, 1);
  // The window is looked up for the last call's model, which differs from the first call's default
  // model.
  const std::optional<long long> window = claude_window_for("claude-haiku-4-5-20251001");
  ASSERT_TRUE(window);
  // Context describes the last call alone, not the session total: 1200 + 35 = 1235. That call read
  // nothing from the cache, so no segment for cached tokens is listed.
  EXPECT_EQ(notes->context_window,
            (Json{{"used", 1235},
                  {"window", *window},
                  {"segments",
                   Json::array({Json{{"kind", "cache-write"}, {"label", "Newly cached this turn"}, {"tokens", 1200}},
                                Json{{"kind", "conversation"}, {"label", "New input this turn"}, {"tokens", 35}}})}}));
  EXPECT_TRUE(notes->trace_supported);
  EXPECT_TRUE(notes->writes_in_trace);
  EXPECT_EQ(notes->written_files, Json::array({Json{{"path", written.string()}, {"change", "modified"}}}));
  // Taken from the first call's cache creation. The second call wrote 1200, so this also shows
  // that a later value does not replace it.
  EXPECT_EQ(notes->first_stable_tokens, 900);
  // Tokens cover both calls, in contrast to the context window: prompts of 1005 and 1235 make
  // 2240.
  EXPECT_EQ(core::dumps_compact(notes->tokens),
            R"({"input":2240,"output":12,"cache_read":100,"cache_creation":2100,"input_uncached":40})");
  EXPECT_EQ(notes->trelbo_usage, (Json{{"skills", {"trelbo-plan"}}}));
  // If no makeup could be computed both sides would be null and still compare equal; the check
  // below rules that out.
  EXPECT_EQ(notes->prefix_makeup, prefix_makeup(repo_, 900, "claude-code").value_or(nullptr));
  EXPECT_FALSE(notes->prefix_makeup.is_null());
  EXPECT_TRUE(notes->context_sources.is_null());
  // The steps come from the trace, the written files and the commands with their outcome.
  const Json commands = Json::array({Json{{"command", "pytest -q"}, {"failed", true}}});
  EXPECT_EQ(notes->steps, derive_activity_steps(notes->trace, notes->written_files, commands));
  // Proves that the failed command really affects the steps. Without it, the equality above would
  // also hold if commands were ignored.
  EXPECT_NE(notes->steps, derive_activity_steps(notes->trace, notes->written_files, Json::array()));
}

TEST_F(ClaudeSession, NotesOfSessionsWithLittleInThem) {
  main_transcript({});  // only the line that records the directory
  SessionNotesPtr notes = adapter_.get_session_notes(repo_);
  ASSERT_NE(notes, nullptr);
  // No call was made, so usage is unknown and each part is null, unlike the zero and empty array
  // expected below after a call without tokens.
  EXPECT_EQ(notes->context_window, (Json{{"used", nullptr}, {"window", nullptr}, {"segments", nullptr}}));
  EXPECT_EQ(notes->trace, Json::array());
  EXPECT_EQ(notes->written_files, Json::array());
  EXPECT_TRUE(notes->tokens.is_null());

  // Calls that carried no tokens: no token map, "used" 0 and no segments.
  main_transcript({usage_line(0, 0, 0, 0)});
  notes = adapter_.get_session_notes(repo_);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->context_window["used"], 0);
  EXPECT_EQ(notes->context_window["segments"], Json::array());
  EXPECT_EQ(notes->tokens["input"], 0);  // one call was made
  EXPECT_EQ(notes->first_stable_tokens, std::nullopt);
  EXPECT_TRUE(notes->prefix_makeup.is_null());  // nothing to anchor it on
}

TEST_F(ClaudeSession, NotesFailureReasons) {
  // No folder for the repository: the store is missing, even for an id that exists elsewhere.
  transcript(folder_for(base_ / "other"), session_uuid(5), jsonl({usage_line(1, 0, 0, 1)}));
  // An explicit id is looked up across project folders, so facts are found although this
  // repository has no folder. The separate reason query looks at the repository's own folder, and
  // therefore reports a missing store for the same arguments.
  SessionNotesResult result = adapter_.get_session_notes_result(repo_, session_uuid(5));
  EXPECT_NE(result.facts, nullptr);  // the id names its session wherever it lives
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo_, session_uuid(5)), "store-missing");
  EXPECT_EQ(adapter_.get_session_notes_result(repo_).reason, "store-missing");

  // An existing but empty folder moves the reason from a missing store to a missing session,
  // whether a bad id or no id is given.
  fs::create_directories(folder_);
  EXPECT_EQ(adapter_.get_session_notes_result(repo_, std::string("abc")).reason, "session-missing");
  EXPECT_EQ(adapter_.get_session_notes_result(repo_).reason, "session-missing");

  // Only unreadable lines: the transcript is there, the notes are not.
  transcript(folder_, id_, "not json\n{\"torn\": \n");
  result = adapter_.get_session_notes_result(repo_);
  EXPECT_EQ(result.facts, nullptr);
  EXPECT_EQ(result.reason, "parse-error");

  // Over the cap (a sparse file: the size decides before anything is read): the
  // reason says so, not that the file is broken.
  fs::resize_file(folder_ / (id_ + ".jsonl"), ClaudeCodeAdapter::MAX_SESSION_BYTES + 1);
  // The file still begins with the two unreadable lines, so getting a size reason here shows that
  // the size check comes before parsing.
  result = adapter_.get_session_notes_result(repo_, id_);
  EXPECT_EQ(result.facts, nullptr);
  EXPECT_EQ(result.reason, "session-too-large");
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, id_), std::nullopt);
}

// --- The commit-producer scan -------------------------------------------------------------------

TEST(ClaudeCommitCallTime, WhichLinesDateACommit) {
  // Seconds since the epoch, with the milliseconds kept as the fraction.
  const double at = 1752138751.118;  // 2025-07-10T09:12:31.118Z
  // Builds one assistant line as raw text, which is what the function under test takes. A null
  // timestamp leaves the field out altogether.
  auto call = [](Json blocks, Json timestamp = "2025-07-10T09:12:31.118Z") {
    Json line{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}};
    if (!timestamp.is_null()) line["timestamp"] = std::move(timestamp);
    return core::dumps_compact(line);
  };
  const Json bash_commit = tool_use("a", "Bash", {{"command", "cd app && git commit -m x"}});
  // A line counts when an assistant tool_use block has a string command containing "git commit"
  // and the line has a usable time. The tool name does not matter and commit-tree matches too,
  // while "git -C app commit" does not. Numeric timestamps are read as epoch seconds, and a
  // trailing carriage return is tolerated.
  const struct {
    std::string line;
    std::optional<double> expected;
  } cases[] = {
      {R"({"type":"user","message":{"content":"please git commit"}})", std::nullopt},
      {core::dumps_compact(tool_result("a", false, "git commit done")), std::nullopt},
      {call(Json::array({Json{{"type", "text"}, {"text", "x"}}, bash_commit})), at},
      {call(Json::array({tool_use("a", "Bash", {{"command", "git commit --amend"}})})), at},
      {call(Json::array({tool_use("a", "Bash", {{"command", "git commit-tree abc"}})})), at},
      {call(Json::array({tool_use("a", "AnyTool", {{"command", "git commit"}})})), at},
      {call(Json::array({tool_use("a", "Bash", {{"command", "git -C app commit"}})})), std::nullopt},
      {call(Json::array({tool_use("a", "Bash", {{"description", "git commit"}})})), std::nullopt},
      {call(Json::array({tool_use("a", "Bash", {{"command", Json::array({"git commit"})}})})), std::nullopt},
      {R"({"type":"assistant","tool_use":"git commit","message":{"content":[{"type":"text","text":"git commit"}]},"timestamp":"2025-07-10T09:12:31Z"})",
       std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"command":"git commit")", std::nullopt},
      {R"([{"type":"tool_use","input":{"command":"git commit"}}])", std::nullopt},
      {R"({"message":"\"tool_use\" git commit","timestamp":"2025-07-10T09:12:31Z"})", std::nullopt},
      {call(Json::array({bash_commit}), nullptr), std::nullopt},
      {call(Json::array({bash_commit}), "yesterday"), std::nullopt},
      {call(Json::array({bash_commit}), 1752138751), 1752138751.0},
      {call(Json::array({bash_commit})) + "\r", at},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = commit_call_time(c.line);
    // The ASSERT stops at the first mismatch and prints the line, since the cases have no names.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) EXPECT_DOUBLE_EQ(*got, *c.expected) << c.line;
  }
}

using ClaudeScan = testing::ClaudeHome;

TEST_F(ClaudeScan, OlderThanFloor) {
  const fs::path file = write_at(base_ / "f.jsonl", "{}\n");
  set_mtime(file, 1000);
  // Without a floor nothing is too old, not even a missing file. With a floor, a missing file
  // counts as older and can be skipped like an old one.
  EXPECT_FALSE(older_than(file, std::nullopt));
  EXPECT_FALSE(older_than(base_ / "missing.jsonl", std::nullopt));
  EXPECT_TRUE(older_than(base_ / "missing.jsonl", 5.0));
  // The comparison is strict: a file modified exactly at the floor is kept, and half a second
  // later it is older.
  EXPECT_FALSE(older_than(file, 1000.0));
  EXPECT_TRUE(older_than(file, 1000.5));
  EXPECT_FALSE(older_than(file, 999.0));
}

// Runs git in the repository and returns its output without trailing line ends, so hashes can be
// compared and concatenated. A failure is recorded with git's error text, but the test continues.
std::string git_out(const fs::path& repo, const std::vector<std::string>& args) {
  core::RunResult result = core::run_git(repo, args);
  EXPECT_TRUE(result.ok()) << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(ClaudeScan, SessionsThatMadeOrMentionCommitsAcrossTheMachine) {
  const fs::path repo = make_repo("dev/app");
  git_out(repo, {"init", "-q"});
  git_out(repo, {"config", "user.email", "dev@example.com"});
  git_out(repo, {"config", "user.name", "Dev"});
  write_at(repo / "a.txt", "a");
  git_out(repo, {"add", "a.txt"});
  git_out(repo, {"commit", "-q", "-m", "first"});
  write_at(repo / "b.txt", "b");
  git_out(repo, {"add", "b.txt"});
  git_out(repo, {"commit", "-q", "-m", "second"});
  const std::string first = git_out(repo, {"rev-parse", "HEAD~1"});
  const std::string second = git_out(repo, {"rev-parse", "HEAD"});
  // The commit time is read back from git, because the session's call has to be dated relative to
  // it.
  const double second_time = std::stod(git_out(repo, {"log", "-1", "--format=%ct", "HEAD"}));

  // One mention uses a seven-character abbreviation and the other full hashes; both forms have to
  // be matched to the full hashes asked for.
  const std::string mention_first = core::dumps_compact(tool_result("x", false, "HEAD is " + first.substr(0, 7)));
  const std::string mention_both = core::dumps_compact(tool_result("y", false, first + " " + second));
  AssistantLine commit_call;
  commit_call.content = Json::array({tool_use("c", "Bash", {{"command", "git commit -m second"}})});
  char stamp[32];
  // The call is dated 30 seconds before the second commit. With the times passed in below, that is
  // 70 seconds after the first commit, so it can account for the second but not the first.
  const std::time_t call_at = static_cast<std::time_t>(second_time) - 30;
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&call_at));
  commit_call.timestamp = stamp;

  // The ids are chosen apart from the age order, which comes from the modification times given
  // below: newest is 3000 and producer 2000.
  const std::string newest = session_uuid(1);
  const std::string producer = session_uuid(2);
  const std::string unrelated = session_uuid(3);
  const std::string upper = "ABCDEF00-0000-4000-8000-0000000000FF";
  // Each session records where it works; only those working in the repository count.
  const auto works_in = [](const fs::path& folder) { return core::dumps_compact(cwd_line(folder.string())) + "\n"; };
  // Sessions in the repository or a folder below it count, as producer in src shows. The one
  // working in the parent folder dev does not, nor does the one in the right project folder that
  // records no directory.
  transcript(folder_for(repo), newest, works_in(repo) + mention_first + "\n", 3000);
  transcript(folder_for(repo), producer,
             works_in(repo / "src") + mention_both + "\n" + core::dumps_compact(assistant(commit_call)) + "\n", 2000);
  transcript(folder_for(base_ / "somewhere-else"), unrelated, works_in(base_ / "somewhere-else") + mention_both + "\n",
             1000);
  transcript(folder_for(base_ / "third"), upper, works_in(base_ / "third") + mention_first + "\n", 2500);
  transcript(folder_for(base_ / "dev"), session_uuid(4), works_in(base_ / "dev") + mention_both + "\n", 2600);
  transcript(folder_for(repo), session_uuid(5), mention_both + "\n", 2700);  // says nowhere where it works
  // Never read: another name, a subagent transcript.
  write_at(folder_for(repo) / "notes.jsonl", mention_both + "\n");
  write_at(folder_for(repo) / newest / "subagents" / "agent-1.jsonl", mention_both + "\n");

  ScanOptions options;
  // These times are set by hand for the first commit, since the two real commits may fall within
  // the same second.
  options.commit_times = CommitTimes{{first, second_time - 100}, {second, second_time}};
  ShaSessions found = adapter_.sessions_mentioning(repo, {first, second}, options);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, first);
  // No session has a commit call matching the first commit, so its mentions decide, ordered from
  // newest to oldest transcript.
  EXPECT_THAT(found[0].second, ElementsAre(newest, producer));
  EXPECT_EQ(found[1].first, second);
  EXPECT_THAT(found[1].second, ElementsAre(producer));  // the session that committed outvotes mentions

  // A floor: transcripts modified before it are not read; one exactly at it is.
  options.since = 2500;
  found = adapter_.sessions_mentioning(repo, {first, second}, options);
  // The producer's 2000 is below the floor, and nobody else in the repository mentions the second
  // commit. A commit without sessions is left out rather than returned with an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0].second, ElementsAre(newest));

  EXPECT_THAT(adapter_.sessions_mentioning(repo, {"not-a-sha"}), IsEmpty());
  EXPECT_THAT(adapter_.sessions_mentioning(repo, {}), IsEmpty());
  // A missing projects tree is a normal state: the result is empty and no scan failure is logged.
  fs::remove_all(projects_);
  EXPECT_THAT(adapter_.sessions_mentioning(repo, {first, second}, options), IsEmpty());
  EXPECT_FALSE(logged("Claude Code session scan failed"));
}

TEST_F(ClaudeScan, AtMostFiveHundredNewestTranscripts) {
  // Times run from 10000 to 10500 over seven folders, so neighbours in age lie in different
  // folders and the order has to be made across the whole machine.
  for (int i = 0; i < 501; ++i) {
    const fs::path folder = folder_for(base_ / ("repo" + std::to_string(i % 7)));
    transcript(folder, session_uuid(i), "{}\n", 10000 + i);
  }
  const std::vector<fs::path> files = adapter_.all_session_files(std::nullopt);
  ASSERT_EQ(files.size(), 500u);
  // The newest comes first, and session 0, the oldest of the 501, is the one dropped.
  EXPECT_EQ(files.front().stem().string(), session_uuid(500));
  EXPECT_EQ(files.back().stem().string(), session_uuid(1));
  // The floor is inclusive: 10490 up to 10500 makes 11 files.
  EXPECT_EQ(adapter_.all_session_files(10490.0).size(), 11u);
}

}  // namespace
}  // namespace trelbo::agents
