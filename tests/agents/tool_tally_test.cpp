/*
 * Pins how a tool call becomes a histogram key and how a tally gathers, merges and caps those
 * keys. The first tests pass names and commands to the free functions, and one compares the known
 * subcommands with the program's real command tree. The tally tests then call observe with a tool
 * name, command, skill name and memory key, in that order, and read the outcome back as JSON. Some
 * of them check the first key or the dumped text, so they rely on that JSON keeping insertion
 * order.
 */
#include "agents/tool_tally.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>

#include "cli.hpp"
#include "commands/command_table.hpp"
#include "core/fs.hpp"

namespace agents = trelbo::agents;
namespace core = trelbo::core;
using core::Json;

namespace {

std::string key_of(std::optional<std::string_view> name,
                   std::optional<std::string_view> command = std::nullopt,
                   const agents::ToolSet& shell_tools = agents::DEFAULT_SHELL_TOOLS) {
  return agents::histogram_key_for_tool_call(name, command, shell_tools).value_or("<none>");
}

// Every command path of a command tree, as the parser lists them.
agents::SubcommandSet paths_of(const CLI::App& root) {
  const std::vector<std::string> paths = trelbo::cli::command_paths(root);
  return agents::SubcommandSet(paths.begin(), paths.end());
}

}  // namespace

TEST(ToolUsageKeys, McpNames) {
  struct Case {
    const char* name;
    const char* key;
  };
  // The server part matches in any case and may carry a suffix such as "-dev", while the tool part
  // keeps its own case: "Get_Context" and "get_context" are two keys. Other servers' tools key as
  // their whole name, and "trelbox" shows that sharing a prefix is not enough.
  const Case cases[] = {
      {"mcp__trelbo__get_context", "trelbo:mcp:get_context"},
      {"MCP__TRELBO__get_context", "trelbo:mcp:get_context"},
      {"mcp__trelbo__Get_Context", "trelbo:mcp:Get_Context"},
      {"mcp_trelbo_get_context", "trelbo:mcp:get_context"},
      {"mcp__trelbo-dev__get_context", "trelbo:mcp:get_context"},
      {"mcp__trelbo-a1-b2__x", "trelbo:mcp:x"},
      // Our own server in a shape the pattern refuses: never counted.
      {"mcp__trelbo___x", "<none>"},
      {"mcp__trelbo__", "<none>"},
      {"mcp__trelbo-x__", "<none>"},
      // Only two pieces: no server, so the name keys as itself.
      {"mcp__trelbo", "mcp__trelbo"},
      // The server test after the pattern is case-sensitive.
      {"mcp__Trelbo___x", "mcp__Trelbo___x"},
      {"mcp__github__create_issue", "mcp__github__create_issue"},
      {"mcp__trelbox__get", "mcp__trelbox__get"},
      {"Skill", "Skill"},
      {"Read", "Read"},
      {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(c.name), c.key) << c.name;
  EXPECT_EQ(key_of(std::nullopt), "<none>");
  // The command counts only for shell tools, so this call does not become a "trelbo:cli:" key.
  EXPECT_EQ(key_of("Skill", "trelbo sync"), "Skill");
  // A line break is no tool character.
  EXPECT_EQ(agents::trelbo_mcp_tool("mcp__trelbo__x\n"), std::nullopt);
}

TEST(ToolUsageKeys, ShellCommands) {
  // A one-word command of the program's own tree, whatever the tree holds today.
  std::string known;
  for (const std::string& path : agents::known_trelbo_subcommands()) {
    if (path.find(' ') == std::string::npos) {
      known = path;
      break;
    }
  }
  // With an empty name the rows below would test a bare "trelbo" instead of a known command.
  ASSERT_FALSE(known.empty());
  const std::string product_key = "trelbo:cli:" + known;
  struct Case {
    std::string command;
    std::string key;
  };
  // The first word decides the key. A known subcommand right after "trelbo" is kept and its
  // arguments are dropped, so "/private/path" does not reach the key. Paths, assignments, "cd",
  // "Git" and unknown subcommands fall back to the tool's name.
  const Case cases[] = {
      {"trelbo " + known, product_key},
      {"trelbo " + known + " /private/path", product_key},
      {"trelbo  " + known + "   --hook", product_key},
      {"trelbo --json " + known, "Bash"},
      {"trelbo frobnicate", "Bash"},
      {"trelbo", "Bash"},
      {"cd .. && trelbo " + known, "Bash"},
      {"/usr/bin/git status", "Bash"},
      {"FOO=1 pytest", "Bash"},
      {"./private-tool --token abc", "Bash"},
      {"npm run build", "sh:npm"},
      {"python3 -m pytest", "sh:python3"},
      {"  git   status ", "sh:git"},
      {"Git status", "Bash"},
      {"", "Bash"},
      {"   ", "Bash"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of("Bash", c.command), c.key) << c.command;
  EXPECT_EQ(key_of("Bash"), "Bash");
  // A shell tool outside the set keys as its name, whatever it ran.
  EXPECT_EQ(key_of("Shell", "git status"), "Shell");
  // The set passed in decides whose commands are examined: with "Shell" in it, the same call now
  // keys by its program.
  EXPECT_EQ(key_of("Shell", "git status", agents::ToolSet{"Shell"}), "sh:git");
}

TEST(ToolUsageKeys, BashFirstTokens) {
  // "npm run" and "pnpm run" keep the script name as a third word, but fall back to the first word
  // when it is missing. Other programs, npx included, give one word. Quotes are not parsed, so
  // "'quoted word'" is cut at its space.
  EXPECT_EQ(agents::bash_first_tokens("npm run build"), "npm run build");
  EXPECT_EQ(agents::bash_first_tokens("pnpm run test --watch"), "pnpm run test");
  EXPECT_EQ(agents::bash_first_tokens("npm run"), "npm");
  EXPECT_EQ(agents::bash_first_tokens("npx run x"), "npx");
  EXPECT_EQ(agents::bash_first_tokens("  git \t status  "), "git");
  EXPECT_EQ(agents::bash_first_tokens("'quoted word' x"), "'quoted");
  EXPECT_EQ(agents::bash_first_tokens(""), "");
}

TEST(ToolUsageKeys, SubcommandsFromACommandTree) {
  CLI::App root;
  root.add_subcommand("sync");
  CLI::App* rules = root.add_subcommand("rules");
  rules->add_subcommand("context");
  CLI::App* deep = rules->add_subcommand("show");
  deep->add_subcommand("all");
  const agents::SubcommandSet known = paths_of(root);
  // Inner commands are listed as well as leaves, each by its path below the root.
  EXPECT_EQ(known, (agents::SubcommandSet{"sync", "rules", "rules context", "rules show",
                                          "rules show all"}));

  struct Case {
    const char* command;
    const char* sub;
  };
  // At most two words are taken, and the pair must be known: "rules show all" gives "rules show"
  // although the longer path exists, and "rules unknown" falls back to "rules". An operator or a
  // flag ends the search. The text must begin with exactly "trelbo" and a space, so a leading
  // blank, a tab or a capital gives nothing.
  const Case cases[] = {
      {"trelbo rules context --phase pre_commit", "rules context"},
      {"trelbo rules unknown", "rules"},
      {"trelbo rules show all", "rules show"},
      {"trelbo rules && trelbo sync", "rules"},
      {"trelbo rules | context", "rules"},
      {"trelbo rules -x context", "rules"},
      // A line break is white space, not a stop.
      {"trelbo rules\ncontext", "rules context"},
      {"trelbo sync context", "sync"},
      {"trelbo context", "<none>"},
      {"trelbo\tsync", "<none>"},
      {" trelbo sync", "<none>"},
      {"Trelbo sync", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents::extract_trelbo_subcommand(c.command, known).value_or("<none>"), c.sub)
        << c.command;
  }
}

TEST(ToolUsageKeys, KnownSubcommandsFollowTheProgramsTree) {
  CLI::App root;
  trelbo::cli::build_root(root, trelbo::commands::command_table());
  const agents::SubcommandSet from_tree = paths_of(root);
  const agents::SubcommandSet& known = agents::known_trelbo_subcommands();
  // Keeps the comparison below from passing on two empty sets.
  ASSERT_FALSE(from_tree.empty());
  // A command added to or dropped from the tree must be added to or dropped from
  // the table beside the tally.
  EXPECT_EQ(known, from_tree);
  // Both calls must return the same object, not merely equal sets.
  EXPECT_EQ(&known, &agents::known_trelbo_subcommands());
}

TEST(ToolUsageKeys, MemoryTool) {
  // Only the server part ignores case; the tool part must match exactly, and a bare "get_memories"
  // without a server is refused.
  EXPECT_TRUE(agents::is_trelbo_memory_tool("mcp__trelbo__get_memories"));
  EXPECT_TRUE(agents::is_trelbo_memory_tool("MCP__TRELBO__get_memories"));
  EXPECT_FALSE(agents::is_trelbo_memory_tool("mcp__trelbo__Get_Memories"));
  EXPECT_FALSE(agents::is_trelbo_memory_tool("mcp__other__get_memories"));
  EXPECT_FALSE(agents::is_trelbo_memory_tool("get_memories"));
}

class GovernedMemoryKeys : public ::testing::Test {
 protected:
  void SetUp() override { root_ = core::make_temp_dir("tally-"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write_cache(std::string_view text) {
    // ASSERT_TRUE returns only from this helper, so after a failed write the failure is recorded
    // but the calling test goes on. Nothing in the fixture creates the two nested directories, so
    // the write is relied on for that.
    ASSERT_TRUE(core::atomic_write(root_ / ".trelbo" / ".platform" / "memories.json", text));
  }
  std::filesystem::path root_;
};

TEST_F(GovernedMemoryKeys, CanonicalAndLegacyForms) {
  // Unusable rows are skipped one by one without spoiling the list: the blank key, the number and
  // the bare string drop out, and the second "a" merges with the first.
  write_cache(R"([{"key": "a"}, {"key": ""}, {"key": 3}, "row", {"key": "b"}, {"key": "a"}])");
  EXPECT_EQ(agents::governed_memory_keys(root_), (agents::ToolSet{"a", "b"}));
  write_cache(R"({"memories": [{"key": "legacy"}]})");
  EXPECT_EQ(agents::governed_memory_keys(root_), (agents::ToolSet{"legacy"}));
}

TEST_F(GovernedMemoryKeys, NothingUsable) {
  EXPECT_EQ(agents::governed_memory_keys(root_), std::nullopt);  // no file
  // Valid JSON without a usable key gives nullopt just as broken text does, not an empty set.
  for (const char* text :
       {"[]", "{}", "{\"memories\": []}", "[{\"id\": 1}]", "42", "not json", "\xff\xfe"}) {
    write_cache(text);
    EXPECT_EQ(agents::governed_memory_keys(root_), std::nullopt) << text;
  }
}

TEST(ToolTally, EmptyTally) {
  const agents::ToolTally tally;
  const auto result = tally.result();
  // The result's fields are absent when nothing was observed, whereas the two accessors below give
  // empty objects.
  EXPECT_EQ(result.tool_breakdown, std::nullopt);
  EXPECT_EQ(result.trelbo_tool_usage, std::nullopt);
  EXPECT_EQ(tally.skill_calls(), Json::object());
  EXPECT_EQ(tally.memory_reads(), Json::object());
}

TEST(ToolTally, BreakdownOverflowsIntoOther) {
  agents::ToolTally tally;
  // The first 49 names, tool0 to tool48, get their own entries; tool49 to tool59 share "other",
  // which makes 50 keys. The later tool0 call still lands in its own entry although the cap is
  // reached.
  for (int i = 0; i < 60; ++i) tally.observe("tool" + std::to_string(i));
  tally.observe("tool0");
  tally.observe("other");
  const Json breakdown = *tally.result().tool_breakdown;
  EXPECT_EQ(breakdown.size(), 50u);
  EXPECT_EQ(breakdown["tool0"], 2);
  EXPECT_EQ(breakdown["tool48"], 1);
  EXPECT_FALSE(breakdown.contains("tool49"));
  // Eleven overflow calls plus the tool literally named "other".
  EXPECT_EQ(breakdown["other"], 12);
  long long total = 0;
  for (const auto& item : breakdown.items()) total += item.value().get<long long>();
  // Capping loses no calls: 60 in the loop plus the two after it.
  EXPECT_EQ(total, 62);
  EXPECT_EQ(breakdown.items().begin().key(), "tool0");
}

TEST(ToolTally, SkillsAndMemoryReads) {
  agents::ToolTally tally(agents::ToolSet{"team-style"});
  for (int i = 0; i < 3; ++i) tally.observe("Skill", std::nullopt, "trelbo-review");
  // A call without a skill name still counts towards the "Skill" tool but adds nothing to the
  // skill counts.
  tally.observe("Skill");
  tally.observe("Skill", std::nullopt, "Trelbo-upper");
  tally.observe("Skill", std::nullopt, "pdf");
  tally.observe("mcp__trelbo__get_memories", std::nullopt, std::nullopt, "team-style");
  tally.observe("mcp__trelbo__get_memories", std::nullopt, std::nullopt, "team-style");
  tally.observe("mcp__trelbo__get_memories", std::nullopt, std::nullopt, "someone-private");
  // The memory step does not depend on the tool's key.
  tally.observe(std::nullopt, std::nullopt, std::nullopt, "team-style");

  const auto result = tally.result();
  EXPECT_EQ(result.tool_breakdown, Json::parse(R"({"Skill": 6, "trelbo:mcp:get_memories": 3})"));
  // Only names starting with lower-case "trelbo-" are listed here; "Trelbo-upper" and "pdf" show
  // up in skill_calls alone.
  EXPECT_EQ(result.trelbo_tool_usage, Json::parse(R"({"skills": ["trelbo-review"]})"));
  EXPECT_EQ(tally.skill_calls(),
            Json::parse(R"({"trelbo-review": 3, "Trelbo-upper": 1, "pdf": 1})"));
  // Two named calls and the nameless one make three. "someone-private" is not on the allow list,
  // so its call is counted in the breakdown but its key is not recorded.
  EXPECT_EQ(tally.memory_reads().dump(), R"({"team-style":3})");
}

TEST(ToolTally, NoAllowListRecordsNoMemoryReads) {
  agents::ToolTally tally;
  tally.observe("mcp__trelbo__get_memories", std::nullopt, std::nullopt, "team-style");
  EXPECT_EQ(tally.memory_reads(), Json::object());
  // An empty allow list admits nothing, the same as having no list.
  agents::ToolTally empty_list(agents::ToolSet{});
  empty_list.observe_memory_read("x");
  EXPECT_EQ(empty_list.memory_reads(), Json::object());
}

TEST(ToolTally, SkillCapsAndRanking) {
  agents::ToolTally tally;
  for (int i = 0; i < 51; ++i) tally.observe("Skill", std::nullopt, "trelbo-s" + std::to_string(i));
  // Brings trelbo-s50 to six calls, which separates the two caps. The product list keeps the first
  // 50 names seen, so it ends at s49 without the most called skill. The call counts keep the 30
  // highest ranked: s50, then the ties s0 to s28.
  for (int i = 0; i < 5; ++i) tally.observe("Skill", std::nullopt, "trelbo-s50");
  const Json usage = *tally.result().trelbo_tool_usage;
  EXPECT_EQ(usage["skills"].size(), 50u);
  EXPECT_EQ(usage["skills"].back(), "trelbo-s49");
  const Json calls = tally.skill_calls();
  EXPECT_EQ(calls.size(), 30u);
  // The most called first, then ties in first-seen order; the 31st by rank is dropped.
  auto it = calls.items().begin();
  EXPECT_EQ(it.key(), "trelbo-s50");
  ++it;
  EXPECT_EQ(it.key(), "trelbo-s0");
  EXPECT_TRUE(calls.contains("trelbo-s28"));
  EXPECT_FALSE(calls.contains("trelbo-s29"));
}

TEST(ToolTally, CapHistogram) {
  agents::Counter fifty;
  // Exactly 50 keys pass through unchanged and in insertion order, so k0 comes first although it
  // has the lowest count.
  for (int i = 0; i < 50; ++i) fifty.add("k" + std::to_string(i), i + 1);
  const Json same = agents::cap_histogram(fifty);
  EXPECT_EQ(same.size(), 50u);
  EXPECT_FALSE(same.contains("other"));
  EXPECT_EQ(same.items().begin().key(), "k0");

  agents::Counter many;
  // Counts run from 1 to 55. The 50 largest, k54 down to k5, are kept in descending order, and k0
  // to k4 fold into an added "other" of 15, which comes last and makes 51 keys.
  for (int i = 0; i < 55; ++i) many.add("k" + std::to_string(i), i + 1);
  const Json capped = agents::cap_histogram(many);
  EXPECT_EQ(capped.size(), 51u);
  EXPECT_EQ(capped.items().begin().key(), "k54");
  EXPECT_EQ(capped["other"], 1 + 2 + 3 + 4 + 5);
  EXPECT_EQ(capped.dump().substr(capped.dump().rfind(",") + 1), R"("other":15})");

  agents::Counter with_other;
  for (int i = 0; i < 55; ++i) with_other.add("k" + std::to_string(i), i + 1);
  // An existing "other" is ranked like any key and takes one of the 50 places. That leaves room
  // for k54 to k6, so k0 to k5 add 21 to its 100 and no 51st key appears.
  with_other.add("other", 100);
  const Json folded = agents::cap_histogram(with_other);
  EXPECT_EQ(folded.size(), 50u);
  EXPECT_EQ(folded.items().begin().key(), "other");
  EXPECT_EQ(folded["other"], 100 + 1 + 2 + 3 + 4 + 5 + 6);
}

TEST(ToolTally, MergeSubagent) {
  agents::ToolTally parent(agents::ToolSet{"m"});
  parent.observe("Read");
  parent.observe("Skill", std::nullopt, "trelbo-a");
  agents::ToolTally sub(agents::ToolSet{"m"});
  sub.observe("Read");
  sub.observe("Bash", "git status");
  sub.observe("Skill", std::nullopt, "trelbo-b");
  sub.observe("Skill", std::nullopt, "trelbo-a");
  sub.observe("mcp__trelbo__get_memories", std::nullopt, std::nullopt, "m");
  // Counts are added key by key, as in "Skill" with 1 + 2 = 3, and the subagent's shell call
  // arrives under its finished key "sh:git". A skill both sides used is listed once, with the
  // parent's names first.
  parent.merge_subagent(sub);
  const auto result = parent.result();
  EXPECT_EQ(result.tool_breakdown,
            Json::parse(R"({"Read": 2, "Skill": 3, "sh:git": 1, "trelbo:mcp:get_memories": 1})"));
  EXPECT_EQ(result.trelbo_tool_usage, Json::parse(R"({"skills": ["trelbo-a", "trelbo-b"]})"));
  EXPECT_EQ(parent.skill_calls(), Json::parse(R"({"trelbo-a": 2, "trelbo-b": 1})"));
  EXPECT_EQ(parent.memory_reads(), Json::parse(R"({"m": 1})"));
}

TEST(ToolTally, FoldedProductSkillsStayBoundedInTheUpload) {
  agents::ToolTally parent;
  // Each subagent stays within the cap of 50, and the round number keeps their names apart, so
  // only the merge can take the parent past it.
  for (int round = 0; round < 2; ++round) {
    agents::ToolTally sub;
    for (int i = 0; i < 50; ++i) {
      sub.observe("Skill", std::nullopt,
                  "trelbo-r" + std::to_string(round) + "-" + std::to_string(i));
    }
    parent.merge_subagent(sub);
  }
  EXPECT_EQ(parent.trelbo_skills().size(), 100u);
  // The cap is applied when the result is built, not while merging, so trelbo_skills() can hold
  // more names than the result shows.
  EXPECT_EQ((*parent.result().trelbo_tool_usage)["skills"].size(), agents::TRELBO_SKILL_CAP);
}
