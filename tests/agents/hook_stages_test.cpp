/*
 * Checks how hook rows are assigned to phases. The phases stand in two tables, one declared and
 * one retired, and a phase in either is known. A third table lists old command texts with their
 * phases, so that a row without a usable phase can still be recognised by its command. The lookups
 * take Json as well as text, because rows come from settings files and may hold values of any
 * type. The expected totals are fixed numbers, so a change to the tables must change them here
 * too.
 */
#include "agents/hook_stages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using trelbo::core::Json;
namespace agents = trelbo::agents;

TEST(HookStages, DeclaredRetiredAndKnown) {
  EXPECT_TRUE(agents::is_declared("pre_commit"));
  EXPECT_FALSE(agents::is_declared("loop_status"));
  EXPECT_TRUE(agents::is_retired("loop_status"));
  EXPECT_FALSE(agents::is_retired("pre_commit"));
  for (const char* phase : {"pre_commit", "loop_status", "commit_capture", "auto_mark_tests_run"}) {
    EXPECT_TRUE(agents::is_known(phase)) << phase;
  }
  // Matching is exact: neither a capital letter nor a leading space is forgiven.
  for (const char* phase : {"explore", "", "Pre_commit", " pre_commit"}) {
    EXPECT_FALSE(agents::is_known(phase)) << phase;
  }
  // Values read from a file that are not text are never phases.
  for (const Json& value : {Json(nullptr), Json(3), Json::array({"pre_commit"}), Json(true)}) {
    EXPECT_FALSE(agents::is_declared(value));
    EXPECT_FALSE(agents::is_retired(value));
    EXPECT_FALSE(agents::is_known(value));
  }
  EXPECT_TRUE(agents::is_known(Json("stop_gate")));
}

TEST(HookStages, TablesAreDisjointAndEveryLegacyPhaseIsKnown) {
  std::set<std::string> phases;
  for (const auto& stage : agents::HOOK_STAGES) phases.insert(std::string(stage.phase));
  for (const auto& stage : agents::RETIRED_HOOK_STAGES) phases.insert(std::string(stage.phase));
  // The set drops repeats, so a phase that stood in both tables would count once and bring the
  // total below 11.
  EXPECT_EQ(phases.size(), 11u);
  std::set<std::string> with_legacy;
  std::set<std::string> commands;
  for (const auto& legacy : agents::LEGACY_COMMANDS) {
    EXPECT_TRUE(agents::is_known(legacy.phase)) << legacy.phase;
    with_legacy.insert(std::string(legacy.phase));
    commands.insert(std::string(legacy.command));
  }
  // Equality works in both directions: no old command has a phase outside the tables, and each
  // phase, declared or retired, has at least one old command.
  EXPECT_EQ(with_legacy, phases);
  EXPECT_EQ(commands.size(), 36u);
}

TEST(HookStages, HookFileFor) {
  const std::filesystem::path root = "/repo";
  EXPECT_EQ(agents::hook_file_for(root, "claude-code-hook"), root / ".claude" / "settings.json");
  EXPECT_EQ(agents::hook_file_for(root, "codex-hook"), root / ".codex" / "hooks.json");
  EXPECT_EQ(agents::hook_file_for(root, "devin-hook"), root / ".devin" / "config.json");
  // An unknown hook type gives no path, so callers must check the result before using it.
  EXPECT_EQ(agents::hook_file_for(root, "aider-hook"), std::nullopt);
  EXPECT_EQ(agents::hook_file_for(root, ""), std::nullopt);
}

TEST(HookStages, RowMatches) {
  struct Case {
    Json row_phase;
    Json command;
    const char* phase;
    bool matches;
  };
  // The same sync command is asked for session_sync, session_start and explore and matches only
  // the first, so a command stands for one phase. Adding "--agent cursor" to it breaks the match,
  // because the whole text is compared and not its beginning. A command that is a number matches
  // nothing.
  const Case cases[] = {
      // A declared phase decides alone, whatever the command says.
      {"pre_commit", "anything at all", "pre_commit", true},
      {"pre_commit", "trelbo rules context --phase pre_push --event PreToolUse", "pre_push", false},
      {"loop_status", nullptr, "loop_status", true},
      // No phase: the exact legacy command, surrounding white space ignored.
      {nullptr, "  trelbo sync --session-start \n", "session_sync", true},
      {nullptr, "trelbo sync --session-start --agent cursor", "session_sync", false},
      {nullptr, "trelbo sync --session-start", "session_start", false},
      {nullptr, "trelbo loop gate --agent cursor", "stop_gate", true},
      {nullptr, 42, "session_sync", false},
      {nullptr, "trelbo sync --session-start", "explore", false},
      // A phase value that is no known phase is judged by its command.
      {"my-own", "trelbo sync --session-start", "session_sync", true},
      {3, "trelbo sync --session-start", "session_sync", true},
      // Commands with quotes and shell punctuation match as whole texts.
      {nullptr,
       R"cmd(sh -c 'p=$(cat); case "$p" in *"git commit"*|*"git"*"commit"*) printf %s "$p" | trelbo attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac')cmd",
       "commit_capture", true},
      {nullptr,
       R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | trelbo ledger mark tests-run --from-hook || true')cmd",
       "auto_mark_tests_run", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents::row_matches(c.row_phase, c.command, c.phase), c.matches)
        << c.row_phase.dump() << " " << c.command.dump() << " " << c.phase;
  }
}
