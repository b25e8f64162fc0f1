/*
 * Tests the session subcommands list, context, ids, show and status. Most tests seed a repository
 * and home folder on disk with ledger records, transcripts, SQLite stores or archives, then run
 * the built program as a child process and compare exit code, standard output and standard error.
 * Others call session_board functions in-process, with a scripted adapter whose answers the test
 * sets. Seeding has to be finished, with files flushed and database writers closed, before the
 * child starts, except where a held lock is the point. Many expected strings are exact to the
 * byte, so key order, spacing and escapes are part of the contract.
 */
#include "commands/session_board.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "agents/session_notes.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "services/process_ledger.hpp"
#include "support/program_fixture.hpp"
#include "support/sqlite_store.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using trelbo::testing::assistant;
using trelbo::testing::AssistantLine;
using trelbo::testing::cwd_line;
using trelbo::testing::jsonl;
using trelbo::testing::session_uuid;
using trelbo::testing::tool_result;
using trelbo::testing::tool_use;
using trelbo::testing::usage_block;

using Env = std::map<std::string, std::optional<std::string>>;

// Shared fixture for the tests that run the program. Its helpers are const and keep no state of
// their own, so what links two runs within a test is the content of the repository and home
// folders.
class SessionCommand : public trelbo::testing::ProgramTest {
 protected:
  // Stores seeded below this folder are found by the child, so it has to stay the same home folder
  // that the fixture's options give the program.
  fs::path home() const { return base_ / "home"; }

  // The program with extra environment, from `cwd` (the repository by default).
  core::RunResult run(const std::vector<std::string>& args, const Env& env = {},
                      std::optional<fs::path> cwd = std::nullopt) const {
    // Takes a copy, so the extra environment and folder of one call do not leak into the next. The
    // this-> is needed because the local variable hides the method of the same name, even in its
    // own initializer.
    core::RunOptions options = this->options();
    for (const auto& [name, value] : env) options.env[name] = value;
    if (cwd) options.cwd = *cwd;
    std::vector<std::string> argv{TRELBO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return core::run(argv, options);
  }

  // Replaces the whole file. The stream is a temporary that is destroyed at the end of the
  // statement, so the bytes are flushed and the file closed before a child process is started.
  // Binary mode keeps invalid UTF-8 and line ends as given.
  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A file that cannot be read counts as empty text, so a missing status file shows up as a wrong
  // line count in the calling test and not as an exception.
  static std::string read(const fs::path& file) { return core::read_file(file).value_or(""); }

  // A Claude Code transcript of this repository: one written file, one test run.
  std::string claude_transcript(const std::string& extra_text = "ok") const {
    // The two calls carry different message and request ids and different usage figures. Tests
    // rely on the figures of the second call: 5, 0 and 32000 add up to the 32005 expected as the
    // used context window.
    AssistantLine write_call;
    write_call.message_id = "msg_1";
    write_call.request_id = "req_1";
    write_call.usage = usage_block(10, 2000, 30000, 50);
    // The caller's text goes into a text block beside the Write call, which lets a test put
    // awkward characters in a transcript that is otherwise sound. The accented file name is there
    // for the tests of non-ASCII output.
    write_call.content = Json::array(
        {Json{{"type", "text"}, {"text", extra_text}},
         tool_use("t1", "Write", Json{{"file_path", (repo_ / "src" / "caf\u00e9.ts").string()}, {"content", "x"}})});
    AssistantLine bash_call;
    bash_call.message_id = "msg_2";
    bash_call.request_id = "req_2";
    bash_call.usage = usage_block(5, 0, 32000, 20);
    bash_call.content = Json::array({tool_use("t2", "Bash", Json{{"command", "npm test"}})});
    // Each tool result directly follows the assistant line that made the call and refers to it by
    // id, t1 and then t2. Keep the ids paired when adding calls.
    std::string text = jsonl({cwd_line(repo_.string()), assistant(write_call), tool_result("t1", false),
                              assistant(bash_call), tool_result("t2", false)});
    return text;
  }
  // The folder name comes from the adapter's own project_key for the repository path, so the
  // seeded file lies where the adapter looks when asked about that working directory.
  fs::path claude_file(const std::string& id) const {
    return home() / ".claude" / "projects" / agents::ClaudeCodeAdapter::project_key(repo_.string()) / (id + ".jsonl");
  }

  // Runs session context and checks the output contract on each call before handing back the
  // parsed value: status 0, silent standard error, one line, ASCII only. The checks are EXPECT and
  // not ASSERT because a fatal assertion returns without a value and so cannot be used in a
  // function that returns Json.
  Json context(const std::vector<std::string>& extra, const Env& env = {},
               std::optional<fs::path> cwd = std::nullopt) const {
    std::vector<std::string> args{"session", "context"};
    args.insert(args.end(), extra.begin(), extra.end());
    const core::RunResult result = run(args, env, cwd);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
    // The first newline must also be the last byte, which together with the check above proves
    // that the output is exactly one line.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xC3 would be
    // negative and pass the comparison.
    for (unsigned char c : result.out) EXPECT_LT(c, 0x80) << result.out;
    return Json::parse(result.out);
  }

  // Adds the record through the ledger service in the test process, so it carries the hash and
  // time that later assertions read back through services::read.
  void mark(const std::string& slug, const std::string& kind, const std::string& agent, const std::string& session) {
    services::MarkOptions options;
    options.agent = agent;
    options.session_id = session;
    services::mark_milestone(repo_, slug, kind, options);
  }
};

// The capability map reported when no adapter's own map is available. It is spliced into exact
// expected strings, so the order of its keys matters as much as the values.
const char* const kBaseCapabilities =
    R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})";

// --- list -----------------------------------------------------------------------------

TEST_F(SessionCommand, AnEmptyRepositoryListsNothing) {
  const core::RunResult human = run({"session", "list"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_EQ(human.out, "No in-flight sessions.\n");
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(run({"session", "list", "--json"}).out, "{\"v\":1,\"data\":{\"sessions\":[]}}\n");
}

// Seeds one change for each way a row is built or left out. a-shared has two records and the later
// one decides its agent and session; b-fresh has a folder but no ledger; c-sealed ends in a sealed
// record and gets no row; the hidden folder and the file whose name is no slug are passed over.
// Three rows remain, in slug order.
TEST_F(SessionCommand, ListShowsOneRowPerChangeFromItsLastRecord) {
  fs::create_directories(repo_ / ".trelbo" / "changes" / "b-fresh");
  fs::create_directories(repo_ / ".trelbo" / "changes" / ".hidden");
  mark("a-shared", "review-round", "claude-code", "s-1");
  mark("a-shared", "tests-run", "codex-cli", "s-2");
  mark("c-sealed", "sealed", "claude-code", "s-3");
  mark("d-tampered", "review-clean", "devin", "s-4");
  const fs::path tampered = paths::ledger_jsonl(repo_, "d-tampered");
  // Changes the kind inside a record already written while its stored hash stays the same, so the
  // chain no longer verifies. The row must still appear, with its agent taken from the altered
  // record.
  write(tampered, core::replace_all(read(tampered), "review-clean", "review-round"));
  write(paths::ledger_dir(repo_) / "Not_A_Slug.jsonl", "");

  const core::RunResult json = run({"session", "list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json rows = Json::parse(json.out)["data"]["sessions"];
  ASSERT_EQ(rows.size(), 3u) << json.out;
  const std::vector<Json> records = services::read(repo_, "a-shared");
  // The head is the hash of the last record and updated_at is its time. Comparing the dumped text
  // also fixes the order of the keys.
  EXPECT_EQ(rows[0].dump(), Json({{"slug", "a-shared"},
                                  {"agent", "codex-cli"},
                                  {"session_id", "s-2"},
                                  {"head", records.back()["hash"]},
                                  {"chain_verified", true},
                                  {"updated_at", records.back()["ts"]}})
                                .dump());
  // A change without records has nothing to take values from, so the fields are null, yet the
  // chain counts as verified because there is no record that could break it.
  EXPECT_EQ(rows[1].dump(), R"({"slug":"b-fresh","agent":null,"session_id":null,"head":null,"chain_verified":true,"updated_at":null})");
  EXPECT_EQ(rows[2]["slug"], "d-tampered");
  EXPECT_EQ(rows[2]["chain_verified"], false);
  EXPECT_EQ(rows[2]["agent"], "devin");

  const core::RunResult human = run({"session", "list"});
  EXPECT_EQ(human.exit_code, 0);
  // In the human view a check mark or a cross stands for the chain state and a question mark for
  // an unknown agent. A row without a time still ends in the two separating spaces.
  EXPECT_EQ(human.out, "  \u2713 a-shared  codex-cli  " + records.back()["ts"].get<std::string>() +
                           "\n  \u2713 b-fresh  ?  \n  \u2717 d-tampered  devin  " +
                           services::read(repo_, "d-tampered").back()["ts"].get<std::string>() + "\n");
}

TEST_F(SessionCommand, ListSurvivesRecordsItCannotUse) {
  mark("odd", "review-round", "claude-code", "s-1");
  const fs::path ledger = paths::ledger_jsonl(repo_, "odd");
  Json last = services::read(repo_, "odd").back();
  // Gives three fields of a copied record awkward values: a number as agent, a list as time, and a
  // session id with brackets. The first two have the wrong type and must come out as null; the id
  // is a valid string and must come out unchanged.
  last["agent"] = 7;
  last["ts"] = Json::array({"2025"});
  last["session_id"] = "[red]s";
  // The copy is appended after a line that is not JSON, so the reader has to get past that line to
  // reach the record from which the row is built.
  write(ledger, read(ledger) + "not json\n" + core::dumps_compact(last) + "\n");
  const core::RunResult json = run({"session", "list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json row = Json::parse(json.out)["data"]["sessions"][0];
  EXPECT_TRUE(row["agent"].is_null());
  EXPECT_TRUE(row["updated_at"].is_null());
  EXPECT_EQ(row["session_id"], "[red]s");
  EXPECT_EQ(row["chain_verified"], false);
  EXPECT_EQ(run({"session", "list"}).out, "  \u2717 odd  ?  \n");

  // Lines of which none can be read are no verified chain, as ledger show says too.
  write(ledger, "not json\n");
  EXPECT_EQ(Json::parse(run({"session", "list", "--json"}).out)["data"]["sessions"][0]["chain_verified"], false);
  EXPECT_EQ(run({"session", "list"}).out, "  \u2717 odd  ?  \n");

  // A ledger that cannot be read still has its row.
  ::chmod(ledger.c_str(), 0);
  // Taking away the permission bits does not stop a privileged user from reading, so the
  // assertions run only if the file really cannot be read. Without this condition the test would
  // fail when run as root.
  if (!core::read_file(ledger)) {
    const Json unreadable = Json::parse(run({"session", "list", "--json"}).out)["data"]["sessions"][0];
    EXPECT_EQ(unreadable["slug"], "odd");
    EXPECT_EQ(unreadable["chain_verified"], false);
  }
  ::chmod(ledger.c_str(), 0644);
}

// --- context ----------------------------------------------------------------------------

TEST_F(SessionCommand, ContextForAnAgentWithoutAdapterIsUnsupported) {
  // An agent that has no adapter is an ordinary answer here: status 0 and a complete object with
  // the base capability map and the reason unsupported.
  const core::RunResult result = run({"session", "context", "--agent", "windsurf", "--session", "abc"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string(R"({"version":2,"status":"unavailable","capabilities":)") + kBaseCapabilities +
                            R"(,"facts":null,"reason":"unsupported"})" + "\n");
  // The command prints JSON with or without --json, so the flag must not change a byte.
  EXPECT_EQ(run({"session", "context", "--agent", "windsurf", "--session", "abc", "--json"}).out, result.out);
}

TEST_F(SessionCommand, ContextReadsAClaudeCodeTranscript) {
  const std::string id = session_uuid(1);
  write(claude_file(id), claude_transcript());
  // The agent is given as Claude, not as claude-code, so this call also covers the mapping of
  // other spellings to the adapter's name. The calls further down use the exact name and must give
  // the same result.
  const Json result = context({"--agent", "Claude", "--session", id, "--cwd", repo_.string()});
  EXPECT_EQ(result["version"], 2);
  EXPECT_EQ(result["status"], "ready");
  EXPECT_TRUE(result["reason"].is_null());
  EXPECT_EQ(result["capabilities"].dump(),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})");
  const Json& facts = result["facts"];
  // Keys are collected in the order the program wrote them, so the comparison fixes their order as
  // well as the set. A new fact has to be added here at its own position.
  std::vector<std::string> keys;
  for (const auto& item : facts.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "session_id", "context_window", "trace", "trace_supported",
                                            "written_files", "writes_in_trace", "first_stable_tokens", "steps",
                                            "tokens", "trelbo_usage", "prefix_makeup", "context_sources",
                                            "written_files_total"}));
  EXPECT_EQ(facts["session_id"], id);
  EXPECT_EQ(facts["written_files"][0]["path"], (repo_ / "src" / "caf\u00e9.ts").string());
  // Comes from the last assistant line alone: 5 + 0 + 32000. Its fourth figure, 20, is not part of
  // the sum, and neither are the figures of the first call.
  EXPECT_EQ(facts["context_window"]["used"], 32005);
  // The same from inside the repository without --cwd, or with an empty one.
  EXPECT_EQ(context({"--agent", "claude-code", "--session", id}), result);
  EXPECT_EQ(context({"--agent", "claude-code", "--session", id, "--cwd", ""}), result);
  // A relative --cwd is taken from where the command runs.
  EXPECT_EQ(context({"--agent", "claude-code", "--session", id, "--cwd", "repo"}, {}, base_), result);
}

TEST_F(SessionCommand, ContextWritesNonAsciiAsEscapes) {
  const std::string id = session_uuid(2);
  write(claude_file(id), claude_transcript());
  const core::RunResult result = run({"session", "context", "--agent", "claude-code", "--session", id});
  // The doubled backslash makes this search for the six characters of the escape sequence itself,
  // not for the accented letter.
  EXPECT_NE(result.out.find("caf\\u00e9.ts"), std::string::npos) << result.out;
  // Compact: the line is exactly what the compact writer makes of its own value.
  EXPECT_EQ(result.out, core::dumps_compact(Json::parse(result.out)) + "\n");
}

TEST_F(SessionCommand, ContextSaysHowCompleteTheAnswerIs) {
  // Codex CLI measures no static-prefix makeup: its facts are partial.
  const std::string codex_id = session_uuid(3);
  // The rollout file sits in folders for year, month and day, and the session id is both in the
  // file name and in the session_meta line. Keep the two the same when changing the seed.
  write(home() / ".codex" / "sessions" / "2025" / "09" / "10" / ("rollout-2025-09-10T08-00-00-" + codex_id + ".jsonl"),
        jsonl({trelbo::testing::session_meta(codex_id, repo_.string()), trelbo::testing::turn_context("gpt-5"),
               trelbo::testing::token_totals(100, 40, 7)}));
  const Json codex = context({"--agent", "codex", "--session", codex_id});
  EXPECT_EQ(codex["status"], "partial");
  EXPECT_EQ(codex["capabilities"]["makeup"], false);
  EXPECT_EQ(codex["facts"]["session_id"], codex_id);

  struct Case {
    const char* name;
    std::string session;
    std::string status;
    std::string reason;
  };
  // Creates a transcript of which no line parses. It also makes the store folder for this
  // repository exist, which is why the sessions without a file below are reported as
  // session-missing and not as store-missing.
  write(claude_file(session_uuid(4)), "not json\n{\"torn\":\n");
  // Separates a transcript that is there but unusable, which is failed, from ids that lead to no
  // transcript, which are unavailable. The two ids with a slash end in the id of the broken
  // transcript, so an answer drawn from that file would show up as failed with parse-error.
  const std::vector<Case> cases = {
      {"a transcript that does not parse", session_uuid(4), "failed", "parse-error"},
      {"a session without transcript", session_uuid(5), "unavailable", "session-missing"},
      {"an id that names a parent directory", "../" + session_uuid(4), "unavailable", "session-missing"},
      {"an id with a separator", "x/" + session_uuid(4), "unavailable", "session-missing"},
      {"an id too long for any store", std::string(201, 'a'), "unavailable", "session-missing"},
  };
  for (const Case& c : cases) {
    const Json result = context({"--agent", "claude-code", "--session", c.session});
    EXPECT_EQ(result["status"], c.status) << c.name;
    EXPECT_EQ(result["reason"], c.reason) << c.name;
    EXPECT_TRUE(result["facts"].is_null()) << c.name;
    // The capabilities describe the agent and not the session, so they are the adapter's own even
    // when no facts were found.
    EXPECT_EQ(result["capabilities"]["makeup"], true) << c.name;
  }
  // No Claude Code store at all for another folder.
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Until here the broken transcript kept a store in place. With the whole folder gone the answer
  // has to change from session-missing to store-missing.
  fs::remove_all(home() / ".claude");
  EXPECT_EQ(context({"--agent", "claude-code", "--session", session_uuid(1), "--cwd", elsewhere.string()})["reason"],
            "store-missing");
}

// Every registered agent answers through its own adapter, with its own capability
// map, even in a home where none of them has ever run.
TEST_F(SessionCommand, EveryAgentAnswersWithItsOwnCapabilities) {
  const std::vector<agents::AdapterPtr> adapters = agents::iter_adapters();
  // Fixes the number of registered adapters, so adding or removing one fails here first. The loop
  // then covers a new adapter without further changes.
  ASSERT_EQ(adapters.size(), 7u);
  for (const agents::AdapterPtr& adapter : adapters) {
    const Json result = context({"--agent", adapter->name(), "--session", session_uuid(11)});
    EXPECT_EQ(result["version"], 2) << adapter->name();
    // The expected map is asked from the same adapter in the test process, so the check follows
    // each adapter's declaration and needs no table of its own.
    EXPECT_EQ(result["capabilities"], adapter->session_setting_capabilities().to_json()) << adapter->name();
    EXPECT_TRUE(result["facts"].is_null()) << adapter->name();
    // Which of the two it is depends on how the agent's store reacts to being absent, so both are
    // accepted. An answer of ready or partial would mean facts were reported for a session that
    // does not exist.
    EXPECT_TRUE(result["status"] == "unavailable" || result["status"] == "failed") << result.dump();

    const core::RunResult ids = run({"session", "ids", "--agent", adapter->name(), "--cwd", repo_.string()});
    EXPECT_EQ(ids.exit_code, 0) << adapter->name();
    EXPECT_EQ(ids.out, "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n") << adapter->name();
  }
}

TEST_F(SessionCommand, ContextOfAHostileTranscriptIsStillOneLine) {
  const std::string id = session_uuid(6);
  // The first transcript line holds quotes, brackets, a raw escape character, a backslash followed
  // by u0000 as plain text, and an emoji of four UTF-8 bytes. The context helper still demands a
  // single ASCII line.
  std::string text = claude_transcript("say \"[bold]\" \x1b[31m\\u0000 \xf0\x9f\x98\x80");
  text += "{\"type\":\"assistant\",\"message\":{\"content\":\"caf\xff\xfe\"}}\n";  // invalid UTF-8
  // 1 << 20 gives 1048576 opening braces on one line. A parser that recurses once per level could
  // exhaust its stack here, so the line has to be given up without ending the process.
  text += std::string(1 << 20, '{') + "\n";                                       // deep nesting
  // Adds lines that are valid JSON but not objects, an empty line, and an object cut off without a
  // newline, the way a file looks while it is still being written. The sound lines before them are
  // enough for the status to stay ready.
  text += "[1,2,3]\n\"text\"\n\n{\"torn\":";
  write(claude_file(id), text);
  const Json result = context({"--agent", "claude-code", "--session", id});
  EXPECT_EQ(result["status"], "ready");
  EXPECT_EQ(result["facts"]["session_id"], id);
}

TEST_F(SessionCommand, ContextWithoutAnAgentOrASessionStillAnswersWithTheReason) {
  // The cockpit polls this command: even a call that leaves out an option gets one
  // well-formed result, status 0 and nothing on standard error.
  const Json claude_capabilities = context({"--agent", "claude-code", "--session", "abc"})["capabilities"];
  const Json base_capabilities = Json::parse(kBaseCapabilities);
  struct Case {
    std::vector<std::string> args;
    Json capabilities;
    std::string reason;
  };
  // The agent is looked at before the session. With a known agent, a missing or empty session id
  // gives session-missing and the adapter's capabilities; without an agent the reason is
  // unsupported and the map is the base one, whether or not a session was given.
  const std::vector<Case> cases = {
      {{"--agent", "claude-code"}, claude_capabilities, "session-missing"},
      {{"--agent", "claude-code", "--session", ""}, claude_capabilities, "session-missing"},
      {{"--session", "abc"}, base_capabilities, "unsupported"},
      {{}, base_capabilities, "unsupported"},
      {{"--json"}, base_capabilities, "unsupported"},
  };
  for (const Case& c : cases) {
    const Json result = context(c.args);
    EXPECT_EQ(result, (Json{{"version", 2}, {"status", "unavailable"}, {"capabilities", c.capabilities},
                            {"facts", nullptr}, {"reason", c.reason}}))
        << core::join(c.args, " ");
  }
}

TEST_F(SessionCommand, ContextOfAVanishedWorkingDirectoryFailsSafely) {
  const fs::path gone = base_ / "gone";
  fs::create_directories(gone);
  core::RunOptions options = this->options();
  // The child starts in this empty folder, which rmdir can then remove. In the script $0 is
  // TRELBO_BINARY, the first argument after the script text, and exec replaces the shell with the
  // program, so the exit code seen below is the program's own.
  options.cwd = gone;
  // The shell removes the folder it stands in before the program starts.
  const core::RunResult result =
      core::run({"sh", "-c", "rmdir \"$PWD\" && exec \"$0\" session context --agent claude-code --session abc",
                 TRELBO_BINARY},
                options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The agent does have an adapter, but the answer is the general fallback object, so the base
  // capability map appears in place of that of Claude Code.
  EXPECT_EQ(result.out, std::string(R"({"version":2,"status":"failed","capabilities":)") + kBaseCapabilities +
                            R"(,"facts":null,"reason":"parse-error"})" + "\n");
}

// An adapter whose every answer the test chooses.
class ScriptedAdapter : public agents::AgentAdapter {
 public:
  std::string name() const override { return "scripted"; }
  std::string provider() const override { return "tests"; }
  agents::SessionCapabilities session_setting_capabilities() const override {
    // Lets a test make the adapter fail at the point where the capability map is fetched, to see
    // that the exception does not reach the caller.
    if (capabilities_fail) throw std::runtime_error("capabilities unavailable");
    return capabilities;
  }

  agents::SessionCapabilities capabilities{true, true, true, true, true};
  bool capabilities_fail = false;
  // A null pointer means that the adapter found no facts. In that case the reason below decides
  // between failed and unavailable.
  agents::SessionNotesPtr notes;
  std::optional<std::string> reason;
  std::vector<Json> rows;
  // Logs each id that reaches the adapter, so a test can prove that a refused id was not handed
  // over. It is mutable because the overridden method that fills it is const.
  mutable std::vector<std::optional<std::string>> asked;

 protected:
  agents::SessionNotesPtr do_get_session_notes(const fs::path&, const std::optional<std::string>& id) const override {
    asked.push_back(id);
    return notes;
  }
  std::optional<std::string> do_session_notes_failure_reason(const fs::path&,
                                                             const std::optional<std::string>&) const override {
    return reason;
  }
  // Hands back the rows as the test set them, whatever the folder, so malformed rows reach the
  // code that builds the ids record.
  std::vector<Json> do_list_sessions(const fs::path&) const override { return rows; }
};

TEST(SessionContextResult, EveryOutcomeIsAWellFormedObject) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  // The name scripted resolves to this adapter while the object lives. It needs a name of its own,
  // since a temporary would be destroyed at the end of the statement, before the first lookup.
  agents::ScopedAdapters only({adapter});
  auto notes = std::make_shared<agents::SessionNotes>();
  notes->session_id = "s1";
  // The text ends in two bytes that are not valid UTF-8. They are put in as they are, to be dealt
  // with when the result is written.
  notes->steps = Json::array({Json{{"kind", "read"}, {"text", std::string("caf\xff\xfe")}}});

  struct Case {
    const char* name;
    agents::SessionNotesPtr notes;
    std::optional<std::string> reason;
    agents::SessionCapabilities capabilities;
    std::string status;
    Json expected_reason;
  };
  const agents::SessionCapabilities all{true, true, true, true, true};
  // With notes, the status is ready only if all five capabilities are set, and partial otherwise.
  // Without notes, parse-error gives failed, while other reasons, including one unknown to the
  // board or none at all, give unavailable and are passed on as they are.
  const std::vector<Case> cases = {
      {"all capabilities", notes, std::nullopt, all, "ready", nullptr},
      {"one capability missing", notes, std::nullopt, {true, true, false, true, true}, "partial", nullptr},
      {"no capabilities declared", notes, std::nullopt, {}, "partial", nullptr},
      {"unparseable", nullptr, "parse-error", all, "failed", "parse-error"},
      {"no store", nullptr, "store-missing", all, "unavailable", "store-missing"},
      {"no reason", nullptr, std::nullopt, all, "unavailable", nullptr},
      {"an adapter's own reason", nullptr, "quota", all, "unavailable", "quota"},
  };
  for (const Case& c : cases) {
    // The scoped registration shares this object through its pointer, so changing the fields here
    // changes what the next lookup answers.
    adapter->notes = c.notes;
    adapter->reason = c.reason;
    adapter->capabilities = c.capabilities;
    const Json result = session_board::context_result("scripted", "s1", std::nullopt);
    EXPECT_EQ(result["status"], c.status) << c.name;
    EXPECT_EQ(result["reason"], c.expected_reason) << c.name;
    EXPECT_EQ(result["capabilities"], c.capabilities.to_json()) << c.name;
    EXPECT_EQ(result["facts"].is_null(), c.notes == nullptr) << c.name;
  }
  // Text the adapter took from a transcript as it was is written with replacements.
  adapter->notes = notes;
  adapter->capabilities = all;
  const std::string line = core::dumps_compact(session_board::context_result("scripted", "s1", std::nullopt));
  // Each of the bytes 0xFF and 0xFE becomes one replacement character, and that character is in
  // turn written as an escape, so the line stays ASCII.
  EXPECT_NE(line.find(R"("text":"caf\ufffd\ufffd")"), std::string::npos) << line;

  // A capability map that cannot be read falls back to the failed object.
  adapter->capabilities_fail = true;
  // The exception gives up the whole result: notes are available at this point, yet the answer is
  // the fixed failed object without facts.
  EXPECT_EQ(session_board::context_result("scripted", "s1", std::nullopt), session_board::failed_context_result());
  EXPECT_EQ(core::dumps_compact(session_board::failed_context_result()),
            std::string(R"({"version":2,"status":"failed","capabilities":)") + kBaseCapabilities +
                R"(,"facts":null,"reason":"parse-error"})");

  // Ids that could name a path are never handed over.
  adapter->capabilities_fail = false;
  // The calls above have logged the id s1, so the log is emptied before it is used as proof.
  adapter->asked.clear();
  // Covers the parent folder, both kinds of separator, the empty id, a leading dot or dash, a line
  // break, and two dots inside a name. The adapter still holds notes and all capabilities, so an
  // id that got through would come back as ready and not as session-missing.
  for (const char* id : {"..", "a/b", "a\\b", "", ".hidden", "-flag", "a\nb", "a..b"}) {
    EXPECT_EQ(session_board::context_result("scripted", id, std::nullopt)["reason"], "session-missing") << id;
  }
  EXPECT_TRUE(adapter->asked.empty());
  // Underscore, colon and at sign are allowed inside an id, and the adapter must receive the text
  // unchanged and exactly once.
  session_board::context_result("scripted", "ses_01:x@y", std::nullopt);
  EXPECT_EQ(adapter->asked, (std::vector<std::optional<std::string>>{"ses_01:x@y"}));
}

TEST(SessionIdsRecord, OneBadRowEmptiesBothLists) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  agents::ScopedAdapters only({adapter});
  // An id need not be text: the number 2 is kept as a number in both lists. Keys beside the id are
  // carried over as they are.
  adapter->rows = {Json{{"id", "a"}, {"title", "first"}}, Json{{"id", 2}}};
  EXPECT_EQ(core::dumps_compact(session_board::ids_record("scripted", "/w")),
            R"({"version":1,"session_ids":["a",2],"sessions":[{"id":"a","title":"first"},{"id":2}]})");
  for (const Json& bad : {Json{{"title", "no id"}}, Json(nullptr), Json("a")}) {
    // A good row comes first, so an empty result shows that the bad row voids the whole record and
    // is not just skipped. This way the two lists cannot disagree with each other.
    adapter->rows = {Json{{"id", "a"}}, bad};
    EXPECT_EQ(core::dumps_compact(session_board::ids_record("scripted", "/w")),
              R"({"version":1,"session_ids":[],"sessions":[]})")
        << bad.dump();
  }
}

// --- ids -----------------------------------------------------------------------------------

TEST_F(SessionCommand, IdsListTheAgentsSessionsOfOneWorkspace) {
  // An agent without an adapter and an agent without a store give the same empty record, and
  // neither adds a reason.
  EXPECT_EQ(run({"session", "ids", "--agent", "windsurf", "--cwd", repo_.string()}).out,
            "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  EXPECT_EQ(run({"session", "ids", "--agent", "claude-code", "--cwd", repo_.string()}).out,
            "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");

  const fs::path store = home() / ".local" / "share" / "opencode" / "opencode.db";
  fs::create_directories(store.parent_path());
  {
    // The inner block closes the database before the program is started, so the reader meets a
    // finished store and no open writer.
    support::SqliteWriter writer(store);
    writer.exec(
        "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, directory TEXT NOT NULL, title TEXT, "
        "time_created INTEGER, time_updated INTEGER, tokens_input INTEGER, tokens_output INTEGER, "
        "tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT);"
        "CREATE TABLE part (id INTEGER PRIMARY KEY, message_id TEXT, session_id TEXT, data);");
    // The session of the other folder has the highest time, 50, so it would come first if the
    // folder filter failed. The repository strings are temporaries that live until this statement
    // ends, which is long enough for the bound views.
    writer.run("INSERT INTO session (id, directory, title, time_updated) VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)",
               {std::string_view("ses_old"), std::string_view(repo_.string()), std::string_view("Old caf\u00e9"),
                std::int64_t{10}, std::string_view("ses_new"), std::string_view(repo_.string()),
                std::string_view("New"), std::int64_t{30}, std::string_view("ses_other"),
                std::string_view("/elsewhere"), std::string_view("Other"), std::int64_t{50}});
  }
  const core::RunResult result = run({"session", "ids", "--agent", "open-code", "--cwd", repo_.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Newest first: the time 30 comes before 10, although the older session was inserted first.
  EXPECT_EQ(result.out,
            "{\"version\":1,\"session_ids\":[\"ses_new\",\"ses_old\"],\"sessions\":["
            "{\"id\":\"ses_new\",\"title\":\"New\",\"updated_at\":30},"
            "{\"id\":\"ses_old\",\"title\":\"Old caf\\u00e9\",\"updated_at\":10}]}\n");

  // The same store answers for one session's facts; an id shaped like a query
  // never reaches it.
  const Json facts = context({"--agent", "opencode", "--session", "ses_new", "--cwd", repo_.string()});
  EXPECT_EQ(facts["status"], "partial") << facts.dump();
  EXPECT_EQ(facts["facts"]["session_id"], "ses_new");
  const Json injected = context({"--agent", "opencode", "--session", "x' OR '1'='1", "--cwd", repo_.string()});
  EXPECT_EQ(injected["status"], "unavailable");
  EXPECT_EQ(injected["reason"], "session-missing");

  const core::RunResult missing = run({"session", "ids", "--agent", "opencode"});
  // Unlike context, which answers a missing option with status 0 and a reason, ids treats a
  // missing --cwd as a usage error.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("Missing option '--cwd'"), std::string::npos) << missing.err;
}

// Devin writing to its store holds it locked against readers: each view says the
// store was busy, not that the session or the workspace's sessions are missing.
TEST_F(SessionCommand, AStoreDevinHoldsLockedIsReportedBusy) {
  struct Case {
    const char* name;
    bool wal;
    const char* hold;
  };
  // In rollback journal mode an exclusive transaction is enough to shut out readers. With a
  // write-ahead log readers normally go on beside a writer, so that case also needs exclusive
  // locking mode and a write inside the transaction.
  const Case cases[] = {
      {"rollback journal, exclusive transaction", false, "BEGIN EXCLUSIVE"},
      {"write-ahead log, exclusive locking", true,
       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE sessions SET last_activity_at = 2.0"},
  };
  for (const Case& c : cases) {
    // Each case has a folder of its own, so the two journal modes do not meet in one database
    // file.
    const fs::path store = base_ / (std::string("devin-") + (c.wal ? "wal" : "journal")) / "sessions.db";
    fs::create_directories(store.parent_path());
    support::SqliteWriter devin(store, c.wal);
    devin.exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT NOT NULL, last_activity_at REAL, "
        "model TEXT);"
        "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
        "chat_message TEXT, created_at REAL NOT NULL);");
    devin.run("INSERT INTO sessions (id, working_directory, last_activity_at, model) VALUES (?, ?, 1.0, 'gpt-5')",
              {std::string_view("s1"), std::string_view(repo_.string())});
    // The first variable leads the adapter to this database. The other two bind the session for
    // show, which is run below without --agent or --session.
    const Env env{{"VORAZO_SESSION_DB", store.string()}, {"TRELBO_AGENT", "devin"}, {"TRELBO_SESSION_ID", "s1"}};
    const std::vector<std::string> ids_args{"session", "ids", "--agent", "devin", "--cwd", repo_.string()};
    const std::vector<std::string> context_args{"--agent", "devin", "--session", "s1", "--cwd", repo_.string()};
    // The transaction is left open and the connection stays alive, so the lock is held while the
    // child processes below try to read.
    devin.exec(c.hold);

    // The reason key is present only because the store was busy; the plain empty record in the
    // other tests does not have it. It tells a caller that the empty lists are not a final answer.
    EXPECT_EQ(run(ids_args, env).out,
              "{\"version\":1,\"session_ids\":[],\"sessions\":[],\"reason\":\"store-busy\"}\n")
        << c.name;
    const Json busy = context(context_args, env);
    EXPECT_EQ(busy["status"], "unavailable") << c.name;
    EXPECT_EQ(busy["reason"], "store-busy") << c.name;
    const Json shown = Json::parse(run({"session", "show", "--json"}, env).out)["data"];
    EXPECT_EQ(shown["reason"], "store-busy") << c.name;
    // The session id comes from the environment and not from the store, so it is known even while
    // the store cannot be read.
    EXPECT_EQ(shown["session_id"], "s1") << c.name;
    EXPECT_EQ(run({"session", "show"}, env).out,
              "Session view is not available for devin: the agent is writing to its session store \u2014 try "
              "again in a moment\n")
        << c.name;

    // Closing the connection ends the open transaction and releases the lock. The same arguments
    // must then find the session.
    devin.close();
    EXPECT_EQ(run(ids_args, env).out, "{\"version\":1,\"session_ids\":[\"s1\"],\"sessions\":[{\"id\":\"s1\"}]}\n")
        << c.name;
    const Json released = context(context_args, env);
    // Asks only that the busy reason is gone, and leaves open how complete the facts of a session
    // without messages are.
    EXPECT_NE(released["reason"], "store-busy") << c.name << released.dump();
    // Shows that missing and busy are kept apart: with the lock released, an unknown session in
    // the same store is reported as missing.
    EXPECT_EQ(context({"--agent", "devin", "--session", "s2", "--cwd", repo_.string()}, env)["reason"],
              "session-missing")
        << c.name;
  }
}

// --- show ----------------------------------------------------------------------------------

TEST_F(SessionCommand, ShowWithoutAnAgentSaysSo) {
  // Having no agent is not an error. The status is 0 and the full set of keys is present, with
  // null or an empty list where nothing is known.
  const core::RunResult json = run({"session", "show", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            "{\"v\":1,\"data\":{\"available\":false,\"agent\":null,\"session_id\":null,\"session_source\":"
            "\"unresolved\",\"facts\":null,\"process\":null,\"shipped\":[],\"impact\":null,\"reason\":\"no-agent\"}}\n");
  const std::string line = "No coding agent detected \u2014 run this from inside an agent session.\n";
  EXPECT_EQ(run({"session", "show"}).out, line);
  // The command without a subcommand behaves like show.
  const core::RunResult bare = run({"session"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, line);
}

TEST_F(SessionCommand, ShowGathersTheBoundSessionOfTheAgent) {
  const std::string id = session_uuid(7);
  write(claude_file(id), claude_transcript());
  // The change this session bound, with one milestone.
  const std::string key = services::resolve_pointer_key(id, std::string("claude-code"));
  // The pointer is filed under a key made from the session id and the agent. The program gets the
  // same two values through the environment below and has to arrive at the same key to find
  // my-change.
  services::write_pointer(repo_, key, "my-change", id);
  mark("my-change", "tests-run", "claude-code", id);
  // Another change in flight and a default pointer are not this session's.
  mark("other-change", "review-round", "codex-cli", "s-9");
  // The commit is named by the file name without .yaml, and the agent_session_id inside ties it to
  // this session.
  write(paths::attestations_dir(repo_) / "abc1234def.yaml",
        "agent_session_id: " + id + "\nslug: my-change\nsummary: Add the view\ntimestamp: '2025-06-01T12:00:00+00:00'\n");

  const Env env = {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", id}};
  const core::RunResult json = run({"session", "show", "--json"}, env);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json data = Json::parse(json.out)["data"];
  EXPECT_EQ(data["available"], true);
  EXPECT_EQ(data["agent"], "claude-code");
  EXPECT_EQ(data["session_id"], id);
  EXPECT_EQ(data["session_source"], "bound");
  EXPECT_EQ(data["facts"]["session_id"], id);
  EXPECT_EQ(data["process"]["slug"], "my-change");
  EXPECT_EQ(data["process"]["milestones"][0]["kind"], "tests-run");
  EXPECT_EQ(data["shipped"].dump(),
            R"([{"sha":"abc1234def","slug":"my-change","summary":"Add the view","timestamp":"2025-06-01T12:00:00+00:00"}])");
  // Nothing is staged in the repository, so there is no impact to report.
  EXPECT_TRUE(data["impact"].is_null());
  EXPECT_TRUE(data["reason"].is_null());

  const core::RunResult human = run({"session", "show"}, env);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // The commit abc1234def is shortened to its first seven characters for the human view, while the
  // JSON keeps it whole. Only fragments are checked here, so the layout between them may change.
  for (const std::string& piece :
       {std::string("claude-code \u00b7 ") + id + " (bound)", std::string("Files written"),
        std::string("Shipped 1 commit\n  abc1234 my-change  Add the view"), std::string("change: my-change"),
        std::string("tests-run")}) {
    EXPECT_NE(human.out.find(piece), std::string::npos) << piece << "\n" << human.out;
  }

  // Bound to a change without records yet, and bound to nothing at all.
  services::write_pointer(repo_, key, "fresh-change", id);
  // A bound change without a ledger still gives a process object, with an empty list of
  // milestones. Null is kept for a session that is bound to no change.
  EXPECT_EQ(Json::parse(run({"session", "show", "--json"}, env).out)["data"]["process"].dump(),
            R"({"slug":"fresh-change","milestones":[]})");
  // With its own pointer gone only the default one is left, and it names other-change. The session
  // must not take it over, so its process is null.
  fs::remove(paths::ledger_pointer(repo_, key));
  services::write_pointer(repo_, "default", "other-change", std::nullopt);
  EXPECT_TRUE(Json::parse(run({"session", "show", "--json"}, env).out)["data"]["process"].is_null());
}

TEST_F(SessionCommand, ShowCarriesWhatIsStaged) {
  const std::string id = session_uuid(10);
  write(claude_file(id), claude_transcript());
  const Env env = {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", id}};
  // Runs the program anew on each call, so the result reflects the index and the map file as they
  // are at that moment.
  auto impact = [&] { return Json::parse(run({"session", "show", "--json"}, env).out)["data"]["impact"]; };
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", repo_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A fatal assertion inside a lambda returns from the lambda only. After a failed git command
    // the test goes on, and the later checks fail as well.
    ASSERT_TRUE(core::run(argv, options()).ok());
  };
  EXPECT_TRUE(impact().is_null());  // nothing staged

  write(repo_ / "src" / "b.py", "b\n");
  write(repo_ / "src" / "a.py", "a\n");
  write(repo_ / "notes.txt", "n\n");
  git({"add", "src", "notes.txt"});
  const Json unmapped = impact();
  // Without a map the staged files and the hash of the diff are still reported; only the
  // assignment to elements and rules stays empty.
  EXPECT_EQ(unmapped["has_map"], false);
  EXPECT_EQ(unmapped["affected_elements"], Json::object());
  EXPECT_EQ(unmapped["applicable_rules"], Json::object());
  EXPECT_EQ(unmapped["staged_files"], Json::array({"notes.txt", "src/a.py", "src/b.py"}));
  // 64 characters is the length of a SHA-256 digest in hexadecimal.
  EXPECT_EQ(unmapped["staged_diff_hash"].get<std::string>().size(), 64u);

  // The map file is written but not staged, so the number of staged files stays at three. It lists
  // b.py before a.py, and the expected output has them the other way round, so the order does not
  // come from the map.
  write(paths::map_yaml(repo_), "app.core: [src/b.py, src/a.py]\n");
  const Json mapped = impact();
  EXPECT_EQ(mapped["has_map"], true);
  EXPECT_EQ(mapped["affected_elements"].dump(), R"({"app.core":["src/a.py","src/b.py"]})");
  EXPECT_EQ(mapped["unmapped_files"], Json::array({"notes.txt"}));
  const std::string human = run({"session", "show"}, env).out;
  // The 3 counts the staged files including the unmapped notes.txt, and the 2 counts those that
  // belong to the element.
  EXPECT_NE(human.find("\nStaged impact 3 files\n  element app.core (2)\n"), std::string::npos) << human;
}

TEST_F(SessionCommand, ShowWithoutFactsSaysWhy) {
  struct Case {
    const char* name;
    Env env;
    std::string reason;
    Json session_id;
    std::string source;
  };
  // In the first case the id is acceptable, so it is kept and marked as bound although no store
  // exists. In the other two the id is refused: it is not repeated in the output, the source
  // becomes unresolved, and the reason is session-missing even though there is no store either.
  // The agent is recognised in all three.
  const std::vector<Case> cases = {
      {"no transcript of the bound session",
       {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", session_uuid(8)}},
       "store-missing",
       session_uuid(8),
       "bound"},
      {"a bound id that could name a path", {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", "../../etc"}},
       "session-missing",
       nullptr,
       "unresolved"},
      {"a refused id under Claude Code's own variable",
       {{"CLAUDECODE", "1"}, {"TRELBO_SESSION_ID", "../../etc/passwd"}},
       "session-missing",
       nullptr,
       "unresolved"},
  };
  for (const Case& c : cases) {
    const Json data = Json::parse(run({"session", "show", "--json"}, c.env).out)["data"];
    EXPECT_EQ(data["available"], false) << c.name;
    EXPECT_EQ(data["agent"], "claude-code") << c.name;
    EXPECT_EQ(data["reason"], c.reason) << c.name;
    EXPECT_EQ(data["session_id"], c.session_id) << c.name;
    EXPECT_EQ(data["session_source"], c.source) << c.name;
  }
  const core::RunResult human =
      run({"session", "show"}, {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", session_uuid(8)}});
  // The human view turns the reason code store-missing into words instead of printing the code.
  EXPECT_EQ(human.out, "Session view is not available for claude-code: no session store for this workspace\n");
}

TEST_F(SessionCommand, ShowOutsideARepositoryLooksUnderTheCurrentFolder) {
  const fs::path folder = base_ / "plain";
  fs::create_directories(folder);
  // The folder is passed as the working directory of the child. Having no repository there must
  // not fail the command; the missing store is still reported with status 0.
  const core::RunResult result =
      run({"session", "show", "--json"}, {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", session_uuid(9)}},
          folder);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(Json::parse(result.out)["data"]["reason"], "store-missing");
}

// --- shipped commits -------------------------------------------------------------------------

class ShippedCommits : public trelbo::testing::ProgramTest {
 protected:
  // Writes the text byte for byte, so a test can seed archives that are not valid UTF-8 or not
  // valid YAML.
  void archive(const std::string& name, const std::string& text) const {
    const fs::path file = paths::attestations_dir(repo_) / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Keeps the order in which shipped_commits returned the items, since the tests check the sorting
  // as well as the selection.
  std::vector<std::string> shas(const std::string& session) const {
    std::vector<std::string> out;
    for (const Json& item : session_board::shipped_commits(repo_, session)) out.push_back(item["sha"]);
    return out;
  }
};

TEST_F(ShippedCommits, OnlyArchivesThatRecordTheSessionAtTheirTopLevelCount) {
  const std::string me = "sess-1";
  // All lines are indented by the same amount, so the key is still at the top level in YAML, and
  // the spaces after the value do not belong to it. This archive counts.
  archive("a1.yaml", "  agent_session_id: sess-1   \n  summary: indented needle\n");
  // The wanted id is only the beginning of this one, so a plain text search would match where a
  // comparison of values does not.
  archive("a2.yaml", "agent_session_id: sess-1x\n");
  // Without a space after the colon YAML reads the line as one plain string and not as a key with
  // a value.
  archive("a3.yaml", "agent_session_id:sess-1\n");
  archive("a4.yaml", "agent_session_id: 'sess-1'\ntimestamp: '2025-01-01T00:00:00Z'\n");
  // This file and the next two have the right content under a name that does not qualify: a
  // .loop.yaml, a .yml and a ledger file.
  archive("a5.loop.yaml", "agent_session_id: sess-1\n");
  archive("a6.yml", "agent_session_id: sess-1\n");
  archive("a7.ledger.jsonl", "agent_session_id: sess-1\n");
  // This archive and the next name the session but cannot be read as a whole, one for an invalid
  // byte and one for an unclosed list. They are left out without disturbing the others.
  archive("a8.yaml", "agent_session_id: sess-1\nsummary: \"caf\xff\"\n");
  archive("a9.yaml", "agent_session_id: sess-1\nsummary: [unclosed\n");
  // In this archive and the two after it the needle is present but not as a top-level key: once
  // nested, once inside a block of text, and once in a list item.
  archive("b1.yaml", "agent_session_id: other\nnested:\n  agent_session_id: sess-1\n");
  archive("b2.yaml", "agent_session_id: other\nsummary: |\n  agent_session_id: sess-1\n");
  archive("b3.yaml", "- agent_session_id: sess-1\n");
  // Only the final .yaml is removed from the name, so the dots inside it stay and the result is
  // c1.d.e.
  archive("c1.d.e.yaml", "agent_session_id: sess-1\ntimestamp: '2025-01-02T00:00:00Z'\n");
  std::vector<std::string> found = shas(me);
  EXPECT_EQ(found, (std::vector<std::string>{"c1.d.e", "a4", "a1"}));

  const std::vector<Json> items = session_board::shipped_commits(repo_, me);
  // A missing slug becomes null, while a missing timestamp becomes an empty string, and so does a
  // missing summary, as the next check shows. The undated archive sorts last.
  EXPECT_EQ(items.back().dump(), R"({"sha":"a1","slug":null,"summary":"indented needle","timestamp":""})");
  EXPECT_EQ(items[1]["summary"], "");

  // Without a session id nothing can match, and an archive folder that does not exist gives an
  // empty list and no error.
  EXPECT_TRUE(session_board::shipped_commits(repo_, std::nullopt).empty());
  EXPECT_TRUE(session_board::shipped_commits(repo_, "").empty());
  EXPECT_TRUE(session_board::shipped_commits(base_ / "nowhere", me).empty());
}

TEST_F(ShippedCommits, NewestFirstByTheInstantEachTimestampNames) {
  // As text 12:00:00+02:00 sorts after 11:00:00+00:00, but it names an earlier moment. Sorting
  // newest first by text would therefore put early before late, and the expected order is the
  // reverse.
  archive("early.yaml", "agent_session_id: s\ntimestamp: '2025-06-01T12:00:00+02:00'\n");  // 10:00 UTC
  archive("late.yaml", "agent_session_id: s\ntimestamp: '2025-06-01T11:00:00+00:00'\n");   // 11:00 UTC
  archive("next-day.yaml", "agent_session_id: s\ntimestamp: '2025-06-02T11:00:00+00:00'\n");
  archive("undated.yaml", "agent_session_id: s\nslug: x\n");
  archive("odd.yaml", "agent_session_id: s\ntimestamp: yesterday\n");
  // The two archives without a usable time come after the dated ones, in the order given here.
  EXPECT_EQ(shas("s"), (std::vector<std::string>{"next-day", "late", "early", "odd", "undated"}));
}

// --- status ----------------------------------------------------------------------------------

class SessionStatus : public SessionCommand {
 protected:
  fs::path status_dir() const { return home() / ".trelbo" / "user" / "session-status"; }
  // Sorted because a directory iterator gives no fixed order. A folder that does not exist yet
  // counts as holding no files.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!fs::is_directory(status_dir())) return names;
    for (const auto& entry : fs::directory_iterator(status_dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Repeats how the program names the file of an unbound folder: the path with symbolic links
  // resolved, hashed with SHA-256 and cut to 12 hexadecimal digits. A change of that rule in the
  // program has to be made here too.
  std::string cwd_hash_of(const fs::path& dir) const {
    return core::sha256_hex(fs::canonical(dir).string()).substr(0, 12);
  }
};

TEST_F(SessionStatus, ABoundSessionAppendsToItsOwnFile) {
  const Env env = {{"TRELBO_AGENT", "claude"}, {"TRELBO_SESSION_ID", "abc"}};
  const core::RunResult first = run({"session", "status", "done"}, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "  \u2713 status recorded: done\n");
  // The note contains a bell character and a line break. Both are dropped without a replacement,
  // so ok and next are joined in the stored text, and the record stays on one line.
  ASSERT_TRUE(run({"session", "status", "needs-human", "--note", "caf\u00e9 \u0007ok\nnext"}, env).ok());
  EXPECT_EQ(files(), (std::vector<std::string>{"claude-code-abc.jsonl"}));
  const fs::path file = status_dir() / "claude-code-abc.jsonl";
  // Two runs have to leave two lines, which shows that the second call appended to the file and
  // did not replace it.
  const std::vector<std::string> lines = core::py_splitlines(read(file));
  ASSERT_EQ(lines.size(), 2u);
  const Json done = Json::parse(lines[0]);
  // Just the time and the status: the note key is left out when no note was given.
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(done["status"], "done");
  EXPECT_TRUE(core::parse_iso8601(done["ts"].get<std::string>())) << lines[0];
  // Twenty characters fit a time in whole seconds with a Z at the end, such as
  // 2025-01-01T00:00:00Z.
  EXPECT_EQ(done["ts"].get<std::string>().size(), 20u);
  // In a raw string the escape is not translated, so this looks for the sequence itself in the
  // file. The closing brace in the needle also fixes the note as the last key.
  EXPECT_NE(lines[1].find(R"("status":"needs-human","note":"caf\u00e9 oknext"})"), std::string::npos) << lines[1];
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read and write the file, since notes may hold private text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SessionStatus, NotesAreCleanedAndCapped) {
  struct Case {
    std::optional<std::string> note;
    Json stored;  // null: no note key
  };
  // Control characters go first and the limit of 500 applies afterwards. In the last case,
  // dropping U+0085 and U+009F leaves 1 + 499 + 1 = 501 characters, so only the exclamation mark
  // is cut. The limit counts characters and not bytes, as the accented letter alone takes two
  // bytes. A note with nothing left is not stored, but one made of spaces is kept.
  const std::vector<Case> cases = {
      {"first\nsecond", "firstsecond"},
      {std::string(600, 'n'), std::string(500, 'n')},
      {"\x01\x02\x1b", nullptr},
      {"", nullptr},
      {"   ", "   "},
      {"\u00e9\u0085\u009f" + std::string(499, 'z') + "!", "\u00e9" + std::string(499, 'z')},
  };
  const Env env = {{"TRELBO_AGENT", "codex-cli"}, {"TRELBO_SESSION_ID", "n1"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args{"session", "status", "done"};
    if (cases[i].note) {
      args.push_back("--note");
      args.push_back(*cases[i].note);
    }
    ASSERT_TRUE(run(args, env).ok());
    const std::vector<std::string> lines = core::py_splitlines(read(status_dir() / "codex-cli-n1.jsonl"));
    // All cases write to the same file, so the line count has to grow by one per run and the last
    // line belongs to the current case.
    ASSERT_EQ(lines.size(), i + 1);
    const Json line = Json::parse(lines.back());
    if (cases[i].stored.is_null()) {
      EXPECT_FALSE(line.contains("note")) << i;
    } else {
      EXPECT_EQ(line["note"], cases[i].stored) << i;
    }
  }
}

TEST_F(SessionStatus, UnboundStatusesGoToOneFilePerFolder) {
  ASSERT_TRUE(run({"session", "status", "done"}).ok());
  // The session id alone does not bind: the agent is missing.
  ASSERT_TRUE(run({"session", "status", "done"}, {{"TRELBO_SESSION_ID", "abc"}}).ok());
  // Reaches the repository by another path. The link is resolved before the folder name is hashed,
  // so this run adds to the repository's own file.
  fs::create_symlink(repo_, base_ / "link");
  ASSERT_TRUE(run({"session", "status", "done"}, {}, base_ / "link").ok());
  const fs::path other = base_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(run({"session", "status", "done"}, {}, other).ok());
  // The agent is known, but three slashes make no usable session id. The file therefore carries
  // the agent's name together with the folder hash.
  ASSERT_TRUE(run({"session", "status", "done"}, {{"TRELBO_AGENT", "Gemini"}, {"TRELBO_SESSION_ID", "///"}}).ok());
  const std::string repo_file = "unknown-unbound-" + cwd_hash_of(repo_) + ".jsonl";
  std::vector<std::string> expected = {"gemini-cli-unbound-" + cwd_hash_of(repo_) + ".jsonl",
                                       "unknown-unbound-" + cwd_hash_of(other) + ".jsonl", repo_file};
  // The order of the two unknown names depends on the hashes of temporary paths, so the expected
  // list is sorted the same way as files().
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  // The plain run, the run with only a session id and the run through the link all land here; the
  // other two of the five runs have files of their own.
  EXPECT_EQ(core::py_splitlines(read(status_dir() / repo_file)).size(), 3u);
}

// The file is named by the cleaned session id alone, where the harness looks for it;
// ids that clean to the same text share that file.
TEST_F(SessionStatus, FilesAreNamedByTheCleanedSessionId) {
  struct Case {
    std::string raw;
    std::string file;
  };
  // Spaces around the id are trimmed, and slash and colon become a dash, while dots stay. So ../x
  // turns into ..-x, which is a plain file name and does not lead out of the status folder.
  const std::vector<Case> cases = {
      {"abc", "claude-code-abc.jsonl"},
      {"  abc  ", "claude-code-abc.jsonl"},
      {" a/b:c ", "claude-code-a-b-c.jsonl"},
      {"a-b-c", "claude-code-a-b-c.jsonl"},
      {"../x", "claude-code-..-x.jsonl"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run({"session", "status", "done"}, {{"TRELBO_AGENT", "claude-code"}, {"TRELBO_SESSION_ID", c.raw}})
                    .ok());
    EXPECT_TRUE(fs::exists(status_dir() / c.file)) << c.raw << " -> " << c.file;
  }
  for (const std::string& name : files()) EXPECT_EQ(name.find('/'), std::string::npos);
  // Both the id with a slash and a colon and the id already written with dashes were cleaned to
  // a-b-c, so the shared file holds one line from each.
  EXPECT_EQ(core::py_splitlines(read(status_dir() / "claude-code-a-b-c.jsonl")).size(), 2u);
}

TEST_F(SessionStatus, AnInvalidStatusWritesNothing) {
  // The status words are compared with their case, so Done is refused although done is valid. A
  // wrong word exits with 1, while leaving the word out, checked at the end, is a usage error with
  // 2.
  const core::RunResult result = run({"session", "status", "Done"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "  \u2717 invalid status 'Done' \u2014 must be one of: done, needs-human, needs-another-agent\n");
  // The quotes around the refused word change to double quotes when the word itself contains a
  // single quote.
  EXPECT_EQ(run({"session", "status", "it's"}).err,
            "  \u2717 invalid status \"it's\" \u2014 must be one of: done, needs-human, needs-another-agent\n");
  // Looks at the parent folder and not only at the file, so the check on the word has to come
  // before any folder is created.
  EXPECT_FALSE(fs::exists(home() / ".trelbo" / "user"));
  EXPECT_EQ(run({"session", "status"}).exit_code, 2);
}

}  // namespace
}  // namespace trelbo::commands
