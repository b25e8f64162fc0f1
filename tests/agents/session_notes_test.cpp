#include "agents/session_notes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"

namespace agents = trelbo::agents;
namespace core = trelbo::core;
using core::Json;

// --- The notes record ---------------------------------------------------------------

TEST(SessionNotes, EmptyRecordShape) {
  EXPECT_EQ(agents::SessionNotes::empty().to_dict().dump(),
            R"({"version":1,"session_id":null,"context_window":{"used":null,"window":null},)"
            R"("trace":[],"trace_supported":false,"written_files":[],"writes_in_trace":false,)"
            R"("first_stable_tokens":null,"steps":[],"tokens":null,"trelbo_usage":null,)"
            R"("prefix_makeup":null,"context_sources":null,"written_files_total":0})");
  Json with_id = agents::SessionNotes::empty("s-1").to_dict();
  Json without = agents::SessionNotes::empty().to_dict();
  EXPECT_EQ(with_id["session_id"], "s-1");
  with_id["session_id"] = nullptr;
  EXPECT_EQ(with_id, without);
}

// A session that wrote more paths than the list keeps: the list stops at the cap,
// the count and the edit step tell the true number.
TEST(SessionNotes, WrittenFilesCountPastTheList) {
  agents::WrittenFiles written;
  for (int i = 0; i < 2133; ++i) written.record("src/f" + std::to_string(i) + ".cpp", "added");
  written.record("src/f7.cpp", "modified");     // listed: takes the newer change
  written.record("src/f2000.cpp", "modified");  // beyond the list: counted once
  EXPECT_EQ(written.size(), agents::MAX_WRITTEN_FILES);
  EXPECT_EQ(written.total(), 2133u);
  EXPECT_EQ(written.entries()[7]["change"], "modified");

  agents::SessionNotes notes;
  notes.written_files = written.to_json();
  EXPECT_EQ(notes.to_dict()["written_files_total"], agents::MAX_WRITTEN_FILES);  // no count kept: the list
  notes.written_files_total = static_cast<long long>(written.total());
  const Json dict = notes.to_dict();
  EXPECT_EQ(dict["written_files"].size(), agents::MAX_WRITTEN_FILES);
  EXPECT_EQ(dict["written_files_total"], 2133);
  EXPECT_EQ(agents::derive_activity_steps(Json::array(), notes.written_files, nullptr, std::nullopt,
                                          agents::CLAUDE_VOCAB, 2133)[0]["text"],
            "Edited 2,133 files");
}

TEST(SessionNotes, ToDictCarriesWhatAdaptersPutIn) {
  agents::SessionNotes notes;
  notes.context_window["segments"] = Json::array({{{"name", "system"}}});
  notes.context_window["used"] = 1200;
  notes.first_stable_tokens = 900;
  notes.tokens = {{"input", 5}};
  Json dict = notes.to_dict();
  EXPECT_EQ(dict["context_window"].dump(),
            R"({"used":1200,"window":null,"segments":[{"name":"system"}]})");
  EXPECT_EQ(dict["first_stable_tokens"], 900);
  EXPECT_EQ(dict["tokens"], Json({{"input", 5}}));
  // The map is a copy: changing it leaves the record alone.
  dict["trace"].push_back(1);
  EXPECT_TRUE(notes.trace.empty());
}

TEST(SessionNotes, Vocabularies) {
  EXPECT_EQ(agents::CLAUDE_VOCAB, agents::ToolVocabulary{.name = "claude"});
  const agents::ToolVocabulary other{.name = "other"};
  EXPECT_EQ(other.read_tools, (agents::ToolSet{"Read", "Grep", "Glob"}));
  EXPECT_EQ(other.write_tools, (agents::ToolSet{"Edit", "Write", "NotebookEdit"}));
  EXPECT_TRUE(other.delete_tools.empty());
  EXPECT_EQ(other.read_path_keys, (agents::NameList{"file_path", "path"}));
  EXPECT_EQ(other.web_label_keys, (agents::NameList{"query", "url"}));
  EXPECT_FALSE(other.strip_cd);
  EXPECT_NE(other, agents::CLAUDE_VOCAB);
}

TEST(SessionNotes, ClaudeWindows) {
  struct Case {
    const char* model;
    std::optional<long long> window;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"claude-sonnet-4-6", 1000000},
      {"claude-sonnet-4-6-20260101", 1000000},
      {"claude-sonnet-4-60", std::nullopt},
      {"claude-opus-4-5", std::nullopt},
      {"claude-opus-4-6", 1000000},
      {"claude-opus-4-9-preview", 1000000},
      {"claude-haiku-4-5", 200000},
      {"claude-haiku-4-5-20251001", 200000},
      {"claude-fable-5-x", 1000000},
      {"claude-mythos-5", 1000000},
      {"claude-sonnet-5-1", 1000000},
      {"Claude-Sonnet-4-6", std::nullopt},
      {"us.claude-sonnet-4-6", std::nullopt},
      {"claude-3-5-sonnet", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::claude_window_for(c.model), c.window) << c.model;
  EXPECT_EQ(agents::claude_window_for(std::nullopt), std::nullopt);
}

// --- The trace ----------------------------------------------------------------------

TEST(TraceAgg, CapsOnToolsAndChildren) {
  agents::TraceAgg agg;
  for (int i = 0; i < 50; ++i) agg.add("t" + std::to_string(i), "x");
  agg.add("t50", "x");
  agg.add("t0", "y");
  for (int i = 0; i < 20; ++i) agg.add("t1", "c" + std::to_string(i));
  agg.add("t1", "c3");
  const Json rows = agg.finalize();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["count"], 2);
  EXPECT_EQ(rows[49]["tool"], "t49");
  // Every call counts on its tool; only the first fifteen labels are listed.
  EXPECT_EQ(rows[1]["count"], 22);
  ASSERT_EQ(rows[1]["children"].size(), 15u);
  EXPECT_EQ(rows[1]["children"][0], Json({{"label", "c3"}, {"count", 2}}));
  EXPECT_EQ(rows[1]["children"][1]["label"], "x");
  EXPECT_EQ(rows[1]["children"][14]["label"], "c13");
}

TEST(TraceAgg, ChildrenRankAndKeepTheirFirstPath) {
  agents::TraceAgg agg;
  agg.add("Read", "a.py", "/one/a.py");
  agg.add("Read", "b.py", "");
  agg.add("Read", "a.py", "/two/a.py");
  agg.add("Read", "c.py");
  agg.add("Read", "c.py");
  agg.add("Read", "c.py");
  EXPECT_EQ(agg.finalize().dump(),
            R"([{"tool":"Read","count":6,"children":[{"label":"c.py","count":3},)"
            R"({"label":"a.py","count":2,"fullPath":"/one/a.py"},{"label":"b.py","count":1}]}])");
}

TEST(TraceAgg, ClassifyToolWithClaudeVocabulary) {
  struct Call {
    const char* name;
    const char* input;
  };
  const Call calls[] = {
      {"Read", R"({"file_path": "/src/app/main.py"})"},
      {"Read", R"({"file_path": "", "path": "/src/lib/"})"},
      {"Grep", R"({"pattern": "TODO"})"},
      {"Glob", R"({})"},
      {"Edit", R"({"file_path": 7})"},
      {"NotebookEdit", R"({"notebook_path": "/n/x.ipynb"})"},
      {"Task", R"({"description": "Find the bug"})"},
      {"Agent", R"({})"},
      {"WebFetch", R"({"url": "https://example.com"})"},
      {"WebSearch", R"({"query": "", "url": "https://q"})"},
      {"mcp__trelbo__get_rules", R"({})"},
      {"Bash", R"({"command": "  trelbo sync  "})"},
      {"Bash", R"({"command": "trelbo"})"},
      {"Bash", R"({"command": "trelbo   "})"},
      {"Bash", R"({"command": ""})"},
      {"Bash", R"({})"},
      {"Bash", R"({"command": "cd /repo && trelbo sync"})"},
      {"Bash", R"({"command": "npm run build -- --watch"})"},
      {"Frobnicate", R"({"x": 1})"},
  };
  agents::TraceAgg agg;
  for (const Call& call : calls) agents::classify_tool(call.name, Json::parse(call.input), agg);
  EXPECT_EQ(
      agg.finalize().dump(),
      R"([{"tool":"Read","count":2,"children":[)"
      R"({"label":"main.py","count":1,"fullPath":"/src/app/main.py"},)"
      R"({"label":"/src/lib/","count":1,"fullPath":"/src/lib/"}]},)"
      R"({"tool":"Grep","count":1,"children":[{"label":"TODO","count":1}]},)"
      R"({"tool":"Glob","count":1,"children":[{"label":"Glob","count":1}]},)"
      R"({"tool":"Edit","count":1,"children":[{"label":"Edit","count":1}]},)"
      R"({"tool":"NotebookEdit","count":1,"children":[)"
      R"({"label":"x.ipynb","count":1,"fullPath":"/n/x.ipynb"}]},)"
      R"({"tool":"Agent","count":2,"children":[{"label":"Find the bug","count":1},)"
      R"({"label":"Agent","count":1}]},)"
      R"({"tool":"WebFetch","count":1,"children":[{"label":"https://example.com","count":1}]},)"
      R"({"tool":"WebSearch","count":1,"children":[{"label":"https://q","count":1}]},)"
      R"({"tool":"trelbo","count":2,"children":[{"label":"get_rules","count":1},)"
      R"({"label":"sync","count":1}]},)"
      R"({"tool":"Bash","count":6,"children":[{"label":"trelbo","count":2},)"
      R"({"label":"Bash","count":2},{"label":"cd","count":1},)"
      R"({"label":"npm run build","count":1}]},)"
      R"({"tool":"Other","count":1,"children":[{"label":"Frobnicate","count":1}]}])");
  EXPECT_THROW(agents::classify_tool("Read", Json::array(), agg), std::invalid_argument);
}

TEST(TraceAgg, VocabularyOfAnotherAgent) {
  const agents::ToolVocabulary vocab{.name = "devin",
                                     .read_tools = {"read"},
                                     .delete_tools = {"rm"},
                                     .shell_tools = {"Shell"},
                                     .read_path_keys = {"path"},
                                     .command_keys = {"cmd"},
                                     .strip_cd = true};
  agents::TraceAgg agg;
  agents::classify_tool("read", Json::parse(R"({"path": "a/b.txt"})"), agg, vocab);
  agents::classify_tool("rm", Json::parse(R"({"file_path": "gone.txt"})"), agg, vocab);
  agents::classify_tool("Shell", Json::parse(R"({"cmd": "cd 'My Dir' && trelbo rules"})"), agg,
                        vocab);
  agents::classify_tool("Bash", Json::parse(R"({"cmd": "ls"})"), agg, vocab);
  EXPECT_EQ(
      agg.finalize().dump(),
      R"([{"tool":"read","count":1,"children":[{"label":"b.txt","count":1,"fullPath":"a/b.txt"}]},)"
      R"({"tool":"rm","count":1,"children":[{"label":"gone.txt","count":1,"fullPath":"gone.txt"}]},)"
      R"({"tool":"trelbo","count":1,"children":[{"label":"rules","count":1}]},)"
      R"({"tool":"Other","count":1,"children":[{"label":"Bash","count":1}]}])");
  EXPECT_EQ(agents::classify_write("rm", "anything", vocab), "deleted");
}

TEST(TraceAgg, GenericTools) {
  agents::TraceAgg agg;
  agents::classify_generic_tool("mcp__trelbo__get_context", agg);
  agents::classify_generic_tool("edit_file", agg);
  EXPECT_EQ(agg.finalize().dump(),
            R"([{"tool":"trelbo","count":1,"children":[{"label":"get_context","count":1}]},)"
            R"({"tool":"edit_file","count":1,"children":[{"label":"edit_file","count":1}]}])");
}

TEST(TraceAgg, ClassifyWrite) {
  const std::filesystem::path dir = core::make_temp_dir("notes-");
  const std::filesystem::path present = dir / "present.txt";
  ASSERT_TRUE(core::atomic_write(present, "x"));
  EXPECT_EQ(agents::classify_write("Edit", (dir / "missing").string()), "modified");
  EXPECT_EQ(agents::classify_write("Write", present.string()), "added");
  EXPECT_EQ(agents::classify_write("Write", (dir / "missing").string()), "deleted");
  EXPECT_EQ(agents::classify_write("write", present.string()), "modified");
  std::filesystem::remove_all(dir);
}

TEST(TraceAgg, WrittenFileKinds) {
  struct Case {
    const char* path;
    const char* kind;
  };
  const Case cases[] = {
      {"src/a.test.ts", "test"},
      {"src/a.test.jsx", "test"},
      {"x.spec.js", "test"},
      {"x.spec.tsx", "test"},
      {"__tests__/a.py", "test"},
      {"pkg/__tests__/a.py", "test"},
      {"pkg/my__tests__/a.py", "-"},
      {"a.test.py", "-"},
      {"a.TEST.ts", "-"},
      {"migrations/001.sql", "migration"},
      {"db/migrations/001.sql", "migration"},
      {"mymigrations/001.sql", "-"},
      {"migrations/__tests__/x", "test"},
      {"a.test.ts.bak", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents::classify_written_file_kind(c.path).value_or("-"), c.kind) << c.path;
  }
}

TEST(TraceAgg, SmallHelpers) {
  EXPECT_EQ(agents::basename("a/b/c.txt"), "c.txt");
  EXPECT_EQ(agents::basename("a/b/"), "a/b/");
  EXPECT_EQ(agents::basename("plain"), "plain");
  EXPECT_EQ(agents::basename(""), "");
  const Json input = Json::parse(R"({"a": 1, "b": null, "c": [], "d": "", "e": "  ", "f": "x"})");
  EXPECT_EQ(agents::first_str(input, {"a", "b", "c", "d", "missing", "e", "f"}), "  ");
  EXPECT_EQ(agents::first_str(input, {"a", "d"}), std::nullopt);
}

// --- Milestone commands -------------------------------------------------------------

TEST(Milestones, Categories) {
  struct Case {
    const char* command;
    const char* category;
  };
  const Case cases[] = {
      {"  pytest -q  ", "test"},
      {"npm test", "test"},
      {"npm run test", "test"},
      {"npx vitest run", "test"},
      {"jest --watch", "test"},
      {"tsc --noEmit", "test"},
      {"tsc -p . --noEmit", "test"},
      {"tsc", "-"},
      {"tsc && eslint --noEmit", "lint"},
      {"git commit -m 'fix jest config'", "test"},
      {"GIT Commit -m x", "commit"},
      {"cd repo && git commit -m x", "commit"},
      {"git -C repo commit -m x", "commit"},
      {"echo git push", "-"},
      {"git push origin main", "push"},
      {"git pushx", "-"},
      {"npm install", "install"},
      {"pnpm install", "install"},
      {"yarn install", "install"},
      {"pip install numpy", "install"},
      {"uv pip install x", "install"},
      {"uv add x", "install"},
      {"yarn add x", "-"},
      {"pip3 install x", "-"},
      {"npm ci", "-"},
      {"sudo npm install", "install"},
      {"ruff check .", "lint"},
      {"npx eslint src", "lint"},
      {"prettier --check .", "lint"},
      {"black .", "-"},
      {"", "-"},
      {" \t ", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents::classify_milestone_command(c.command).value_or("-"), c.category) << c.command;
  }
}

TEST(Milestones, StripLeadingCd) {
  EXPECT_EQ(agents::strip_leading_cd("cd /repo && trelbo sync"), "trelbo sync");
  EXPECT_EQ(agents::strip_leading_cd("  cd 'My Dir' &&   ls -la  "), "ls -la");
  EXPECT_EQ(agents::strip_leading_cd(R"(cd "a b"&&ls)"), "ls");
  EXPECT_EQ(agents::strip_leading_cd("cd a && cd b && ls"), "cd b && ls");
  EXPECT_EQ(agents::strip_leading_cd(" CD a && ls "), "CD a && ls");
  EXPECT_EQ(agents::strip_leading_cd(" cd a; ls "), "cd a; ls");
}

TEST(Milestones, TrackerSequencesAndOutcomes) {
  agents::MilestoneTracker tracker(core::Regex(R"(Process exited with code (-?\d+))"));
  EXPECT_EQ(tracker.observe_command("ls -la", "x0"), std::nullopt);
  EXPECT_EQ(tracker.observe_command("pytest", "A"), "test");
  EXPECT_EQ(tracker.observe_command("echo hi"), std::nullopt);
  EXPECT_EQ(tracker.observe_command("pytest -k x", "B"), "test");
  EXPECT_EQ(tracker.observe_command("git commit -m x"), "commit");
  ASSERT_EQ(tracker.summary().size(), 2u);
  const auto& test = tracker.summary()[0].second;
  EXPECT_EQ(tracker.summary()[0].first, "test");
  EXPECT_EQ(test.count, 2);
  EXPECT_EQ(test.first_sequence, 1);
  EXPECT_EQ(test.last_sequence, 2);
  EXPECT_EQ(tracker.summary()[1].second.first_sequence, 3);

  // A superseded run's result does not set the outcome.
  tracker.resolve("A", "Process exited with code 1");
  EXPECT_EQ(test.last_failed, std::nullopt);
  tracker.resolve("B", "Process exited with code 0");
  EXPECT_EQ(test.last_failed, false);
  // A second result for the same call id changes nothing.
  tracker.resolve("B", "Process exited with code 2");
  EXPECT_EQ(test.last_failed, false);
  // A newer occurrence keeps the previous outcome until its own result arrives.
  tracker.observe_command("pytest", "C");
  EXPECT_EQ(test.last_failed, false);
  tracker.resolve("C", "no idiom here");
  tracker.resolve("C", "Process exited with code 3");  // consumed already
  EXPECT_EQ(test.last_failed, false);
  tracker.observe_command("pytest", "D");
  tracker.resolve("D", std::nullopt);
  tracker.resolve(std::nullopt, "Process exited with code 1");
  EXPECT_EQ(test.last_failed, false);
  tracker.observe_command("pytest", "E");
  tracker.resolve("E", "Process exited with code -9");
  EXPECT_EQ(test.last_failed, true);
}

TEST(Milestones, TrackerPendingCap) {
  agents::MilestoneTracker tracker(core::Regex(R"(Exit code: (\d+))"));
  for (int i = 0; i < 200; ++i) tracker.observe_command("pytest", "id" + std::to_string(i));
  // Re-observing a pending id drops nothing; a new id drops the oldest.
  tracker.observe_command("pytest", "id5");
  tracker.observe_command("pytest", "new");
  tracker.resolve("id0", "Exit code: 1");
  EXPECT_EQ(tracker.summary()[0].second.last_failed, std::nullopt);
  // id1 is still pending but not the latest occurrence.
  tracker.resolve("id1", "Exit code: 1");
  EXPECT_EQ(tracker.summary()[0].second.last_failed, std::nullopt);
  tracker.resolve("new", "Exit code: 0");
  EXPECT_EQ(tracker.summary()[0].second.last_failed, false);
}

TEST(Milestones, TrackerExitCodeMustBeAnInteger) {
  agents::MilestoneTracker tracker(core::Regex(R"(code (\S+))"));
  tracker.observe_command("pytest", "a");
  EXPECT_THROW(tracker.resolve("a", "code x1"), std::invalid_argument);
  // Digits of any script read as Python's int() reads them.
  tracker.observe_command("pytest", "b");
  tracker.resolve("b", "code \u0660");  // ARABIC-INDIC DIGIT ZERO
  EXPECT_EQ(tracker.summary()[0].second.last_failed, false);
  tracker.observe_command("pytest", "c");
  tracker.resolve("c", "code 1_0");
  EXPECT_EQ(tracker.summary()[0].second.last_failed, true);
  tracker.observe_command("pytest", "d");
  tracker.resolve("d", "code \U0001D7D8");  // MATHEMATICAL DOUBLE-STRUCK DIGIT ZERO
  EXPECT_EQ(tracker.summary()[0].second.last_failed, false);
  tracker.observe_command("pytest", "e");
  tracker.resolve("e", "code \U0001D7D9");  // ... DIGIT ONE
  EXPECT_EQ(tracker.summary()[0].second.last_failed, true);
}

// --- Activity steps -----------------------------------------------------------------

namespace {

Json steps_of(const Json& trace, const Json& files, const Json& commands = nullptr,
              const std::optional<agents::MilestoneSummary>& summary = std::nullopt) {
  return agents::derive_activity_steps(trace, files, commands, summary);
}

Json rows(std::initializer_list<std::pair<const char*, int>> tools) {
  Json out = Json::array();
  for (const auto& [tool, count] : tools) out.push_back({{"tool", tool}, {"count", count}});
  return out;
}

Json files(std::initializer_list<const char*> paths) {
  Json out = Json::array();
  for (const char* path : paths) out.push_back({{"path", path}, {"change", "modified"}});
  return out;
}

}  // namespace

TEST(ActivitySteps, NothingGivesNothing) {
  EXPECT_EQ(steps_of(Json::array(), Json::array()), Json::array());
}

TEST(ActivitySteps, FullSession) {
  const Json commands = Json::parse(
      R"([{"command": "npm test", "failed": true}, {"command": "git commit -m x"},
          {"command": "echo hi", "failed": true}])");
  const Json steps =
      steps_of(rows({{"Read", 3},
                     {"Grep", 2},
                     {"Edit", 4},
                     {"Agent", 1},
                     {"WebSearch", 2},
                     {"trelbo", 1},
                     {"Bash", 9}}),
               files({"src/a.ts", "src/b.ts", "src/a.test.ts", "db/migrations/001.sql"}), commands);
  EXPECT_EQ(steps, Json::parse(R"j([
      {"kind": "explore", "text": "Explored the codebase (5 reads)"},
      {"kind": "edit", "text": "Edited 2 files"},
      {"kind": "agent", "text": "Delegated to 1 subagent"},
      {"kind": "web", "text": "Searched the web (2\u00d7)"},
      {"kind": "trelbo", "text": "Checked trelbo rules/context (1\u00d7)"},
      {"kind": "test", "text": "Ran tests/checks (1\u00d7, last failed)", "failed": true},
      {"kind": "commit", "text": "Committed (1\u00d7)"},
      {"kind": "wrote-tests", "text": "Wrote tests (1 file)"},
      {"kind": "migrations", "text": "Edited migrations"}])j"));
  // The record keys stand in their order: kind, text, failed.
  EXPECT_EQ(core::dumps_compact(steps[5]),
            R"j({"kind":"test","text":"Ran tests/checks (1\u00d7, last failed)","failed":true})j");
}

TEST(ActivitySteps, CountsAndPlurals) {
  EXPECT_EQ(steps_of(rows({{"Read", 1}}), Json::array())[0]["text"],
            "Explored the codebase (1 read)");
  EXPECT_EQ(steps_of(Json::array(), files({"a.py"}))[0]["text"], "Edited 1 file");
  EXPECT_EQ(steps_of(rows({{"Agent", 2}}), Json::array())[0]["text"], "Delegated to 2 subagents");
  // An edit row without written files emits nothing for it.
  EXPECT_EQ(steps_of(rows({{"Edit", 3}}), Json::array()), Json::array());
  EXPECT_EQ(steps_of(Json::array(), files({"a.test.ts", "b.spec.js"})),
            Json::parse(R"j([{"kind": "wrote-tests", "text": "Wrote tests (2 files)"}])j"));
  // A row without a count adds nothing; one without a tool gives no kind.
  EXPECT_EQ(steps_of(Json::parse(R"([{"tool": "Read"}, {"count": 4}])"), Json::array()),
            Json::array());
}

TEST(ActivitySteps, TestOutcomes) {
  auto test_step = [](const char* commands) {
    return steps_of(Json::array(), Json::array(), Json::parse(commands))[0];
  };
  EXPECT_EQ(
      test_step(R"([{"command": "pytest", "failed": false}])"),
      Json::parse(R"j({"kind": "test", "text": "Ran tests/checks (1\u00d7)", "failed": false})j"));
  EXPECT_EQ(test_step(R"([{"command": "pytest"}])"),
            Json::parse(R"j({"kind": "test", "text": "Ran tests/checks (1\u00d7)"})j"));
  EXPECT_EQ(
      test_step(R"([{"command": "pytest", "failed": true}, {"command": "jest", "failed": null}])"),
      Json::parse(
          R"j({"kind": "test", "text": "Ran tests/checks (2\u00d7, last failed)", "failed": true})j"));
}

TEST(ActivitySteps, MilestoneSummaryOrderAndPrecedence) {
  const agents::MilestoneSummary summary{
      {"commit", {.count = 2, .first_sequence = 3, .last_sequence = 4}},
      {"test", {.count = 3, .last_failed = std::nullopt, .first_sequence = 1, .last_sequence = 5}},
      {"lint", {.count = 0, .first_sequence = 2}},
      {"push", {.count = 1, .first_sequence = 6}},
  };
  const Json commands = Json::parse(R"([{"command": "pytest", "failed": true}])");
  const Json steps = steps_of(Json::array(), files({"a.py"}), commands, summary);
  // The summary replaces what the commands said about "test"; a zero count emits
  // nothing; an edit step no trace row marked comes after the milestones.
  EXPECT_EQ(steps, Json::parse(R"j([
      {"kind": "test", "text": "Ran tests/checks (3\u00d7)"},
      {"kind": "commit", "text": "Committed (2\u00d7)"},
      {"kind": "push", "text": "Pushed"},
      {"kind": "edit", "text": "Edited 1 file"}])j"));

  agents::MilestoneTracker tracker(core::Regex(R"(Exit code: (\d+))"));
  tracker.observe_command("npm install", "1");
  tracker.observe_command("ruff check .", "2");
  EXPECT_EQ(steps_of(Json::array(), Json::array(), nullptr, tracker.summary()),
            Json::parse(R"j([{"kind": "install", "text": "Installed dependencies"},
                             {"kind": "lint", "text": "Linted"}])j"));
}

TEST(ActivitySteps, ForeignVocabularyAndBadInput) {
  const agents::ToolVocabulary vocab{.name = "x", .read_tools = {"view"}, .web_tools = {"browse"}};
  const Json steps = agents::derive_activity_steps(rows({{"Read", 2}, {"view", 1}, {"browse", 4}}),
                                                   Json::array(), nullptr, std::nullopt, vocab);
  EXPECT_EQ(steps, Json::parse(R"j([{"kind": "explore", "text": "Explored the codebase (1 read)"},
                                    {"kind": "web", "text": "Searched the web (4\u00d7)"}])j"));
  EXPECT_THROW(steps_of(Json::array({1}), Json::array()), std::invalid_argument);
  EXPECT_THROW(steps_of(Json::array(), Json::parse(R"([{"change": "added"}])")),
               std::invalid_argument);
  EXPECT_THROW(steps_of(Json::array(), Json::array(), Json::parse(R"([{"command": 3}])")),
               std::invalid_argument);
}
