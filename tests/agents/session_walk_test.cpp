/*
 * Exercises the walk over session files from its smallest step up: splitting one line into texts,
 * delivering a file's lines whole or in parts, and scanning files for the sessions that mention a
 * hash. It also covers the choice of a failure reason and the fallback from an agent's own hook
 * answers to the base's. Tests that need real files share a fixture with a temporary directory,
 * and the rest run on literals. Many callbacks given to the walk record what they were handed, so
 * order and calls not made are checked as well as results.
 */
#include "agents/session_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace trelbo::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Each test gets a new fixture object, and so its own directory, which is why several tests can
// write the same "session.jsonl".
class SessionWalkFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode keeps "\n" as one byte on every platform, and the temporary stream closes at the
    // end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_ = core::make_temp_dir("trelbo-session-walk-");
};

std::vector<std::string> texts_of(std::string_view raw) {
  std::string scratch;
  std::vector<std::string> texts;
  // Texts are copied into strings because a view need not outlive the callback, and scratch ends
  // with this function.
  for_each_line_text(raw, raw.size(), scratch,
                     [&](std::string_view text, const char*) { texts.emplace_back(text); });
  return texts;
}

TEST(SessionWalk, ALineIsSplitAtLoneCarriageReturnsAndItsBlankPiecesPassedOver) {
  // Two adjacent returns leave an empty piece that must yield no text, and an empty line yields no
  // texts rather than one empty text.
  const struct {
    std::string_view raw;
    std::vector<std::string> texts;
  } cases[] = {
      {R"({"a":1})", {R"({"a":1})"}},
      {"{\"a\":1}\r{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
      {"{\"a\":1}\r\r{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(c.raw), c.texts) << c.raw;
}

// Keeps every line it is handed, in order.
struct LineKeeper {
  std::vector<std::string> lines;
  bool raw_line(std::string_view line, std::size_t) {
    lines.emplace_back(line);
    return true;
  }
};

TEST_F(SessionWalkFiles, ReadInPartsTheLinesReachTheWalkInFileOrderAsReadWhole) {
  std::string text;
  // Numbering the lines makes a lost, repeated or swapped line show up in the comparison below.
  for (int i = 0; i < 2000; ++i) text += R"({"n":)" + std::to_string(i) + "}\n";
  const fs::path path = write("session.jsonl", text);

  LineKeeper whole;
  read_session_lines(path, 1 << 20, core::SplitOptions{}, whole, [] { return LineKeeper(); },
                     [](LineKeeper&) { ADD_FAILURE() << "a file read whole has no parts"; });
  // Stops here on a short read, since two equally empty lists would pass the final comparison.
  ASSERT_EQ(whole.lines.size(), 2000u);

  LineKeeper unused;
  std::vector<std::string> in_parts;
  // Each part fills its own LineKeeper from the factory, and the last callback appends them in the
  // order it is called. The result equals the whole read only if parts are handed over in file
  // order.
  const core::JsonlStats stats = read_session_lines(
      path, 1 << 20, core::SplitOptions{4, 2}, unused, [] { return LineKeeper(); },
      [&](LineKeeper& part) { in_parts.insert(in_parts.end(), part.lines.begin(), part.lines.end()); });
  EXPECT_FALSE(stats.open_failed);
  EXPECT_THAT(unused.lines, IsEmpty());
  EXPECT_EQ(in_parts, whole.lines);
}

TEST_F(SessionWalkFiles, OnlyAFileWithinTheCapIsWalkable) {
  const fs::path path = write("session.jsonl", std::string(100, 'x'));
  const core::Logger logger = core::get_logger("trelbo.agents.test");
  // The cap is inclusive: 100 bytes pass under a cap of 100 and are refused under 99.
  EXPECT_EQ(walkable_size(path, {100, "over", "unreadable"}, logger), 100u);
  EXPECT_EQ(walkable_size(path, {99, "over", "unreadable"}, logger), std::nullopt);
  EXPECT_EQ(walkable_size(dir_ / "missing.jsonl", {100, "over", ""}, logger), std::nullopt);
}

TEST_F(SessionWalkFiles, TheScanCountsAFileForTheSessionItNamesAndPassesOverOneWithout) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // Only the first nine characters of the hash are written, so the scan must match an abbreviation
  // and still report the full hash.
  const fs::path named = write("named.jsonl", R"({"text":"made )" + sha.substr(0, 9) + "\"}\n");
  const fs::path nameless = write("nameless.jsonl", R"({"text":")" + sha + "\"}\n");
  const fs::path silent = write("silent.jsonl", "{\"text\":\"nothing\"}\n");
  std::vector<fs::path> asked;
  // The last callback names a file's session; returning nullopt leaves the file out of the result
  // even though it holds the full hash.
  const ShaSessions found = scan_session_files(
      ShaMatcher({sha}), {named, nameless, silent}, {}, [](std::string_view) { return std::nullopt; }, nullptr,
      [&](const fs::path& path) -> std::optional<std::string> {
        asked.push_back(path);
        if (path == nameless) return std::nullopt;
        return path.stem().string();
      });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, sha);
  EXPECT_THAT(found[0].second, ElementsAre("named"));
  // A file that mentions nothing is never asked for its session.
  EXPECT_THAT(asked, ElementsAre(named, nameless));
}

TEST(SessionWalk, TheNotesFailureReasonAsksForTheSessionOnlyWithAStore) {
  const struct {
    bool store;
    bool resolves;
    std::string reason;
    bool asked;
  } cases[] = {
      {false, true, "store-missing", false},
      {true, false, "session-missing", true},
      {true, true, "parse-error", true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The comma expression sets the flag before giving the row's answer, so asked stays false only
    // if the callback never ran.
    EXPECT_EQ(notes_failure_reason(c.store, [&] { return asked = true, c.resolves; }), c.reason);
    EXPECT_EQ(asked, c.asked) << c.reason;
  }
}

// An agent that answers two hooks of its own; every other hook is the base's.
class TwoHookAgent : public AdapterFor<TwoHookAgent> {
 public:
  std::string name() const override { return "aider"; }
  std::string provider() const override { return "aider"; }
  std::string id = "3f1c2b9a-0000-4000-8000-000000000001";
};

// The tag type in the first parameter selects the hook. The overloads stand in the agent's own
// namespace, where argument-dependent lookup can find them from a template declared earlier.
static bool answer(hook::detect, const TwoHookAgent&) { return true; }
static std::optional<std::string> answer(hook::session_id, const TwoHookAgent& agent, const fs::path&) {
  return agent.id;
}

TEST(AdapterFor, AnAgentsOwnAnswersAreUsedAndTheBaseAnswersTheRest) {
  const TwoHookAgent agent;
  EXPECT_TRUE(agent.detect());
  EXPECT_EQ(agent.get_session_id("/repo"), agent.id);
  EXPECT_THAT(agent.list_sessions("/repo"), IsEmpty());
  EXPECT_THAT(agent.get_hook_configs(), IsEmpty());
  EXPECT_FALSE(agent.session_store_busy());
  EXPECT_EQ(agent.get_telemetry_for_session("/repo"), std::nullopt);
}

}  // namespace
}  // namespace trelbo::agents
