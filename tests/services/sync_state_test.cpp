/*
 * Checks how the cached rules and their last fetch status are read from disk, judged and put into
 * the text shown at session start. read_rules_cache_state turns trelborules.yaml and config.yaml
 * into a RulesCacheState, whose describe and trustworthy are tested on hand-built values first.
 * generate_session_summary is then run over the same directory with state, specs, log and config
 * files added step by step. Age matters to the cache line, so those tests pin both the files'
 * modification times and the global clock, which has to be reset afterwards.
 */
#include "services/sync_state.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>

#include "core/clock.hpp"
#include "services/sync_fixture.hpp"
#include "support/scoped_env.hpp"

namespace trelbo::services {
namespace {

using testing::SyncTest;

// The UTF-8 bytes of an em dash, written as escapes so the expected text does not depend on the
// source encoding.
const std::string DASH = "\xe2\x80\x94";

TEST(RulesCacheStateTest, DescribeNamesEachCase) {
  // The advice for a refused key depends on where the key comes from, so the variable must be
  // unset for the table below to expect `trelbo auth login`.
  support::ScopedEnv no_env_key("TRELBO_API_KEY", std::nullopt);
  struct Case {
    RulesCacheState state;
    std::string text;
    bool trustworthy;
  };
  // The constructor takes the rule count, the last HTTP status and an unreadable flag. A count is
  // trusted only with no recorded status or with 200 or 304: 12 with 304 reads "12", but 12 with
  // 500 is shown as stale. Zero is a real count, distinct from no count, and the unreadable flag
  // wins even over a 200.
  const std::vector<Case> cases = {
      {RulesCacheState(std::nullopt, std::nullopt), "not cached " + DASH + " run 'trelbo sync'", false},
      // A recorded status is the platform's answer: a refused key says so and how to mend it.
      {RulesCacheState(std::nullopt, 401),
       "unavailable " + DASH + " last sync: trelbo refused the API key; run `trelbo auth login`", false},
      {RulesCacheState(3, 403), "3 (stale " + DASH + " last sync: trelbo refused the API key; run `trelbo auth login`)",
       false},
      {RulesCacheState(3, 404), "3 (stale " + DASH + " last sync: trelbo answered HTTP 404)", false},
      {RulesCacheState(std::nullopt, 304), "not cached " + DASH + " run 'trelbo sync'", false},
      {RulesCacheState(0, 200), "0", true},
      {RulesCacheState(12, 500), "12 (stale " + DASH + " last sync: trelbo answered HTTP 500)", false},
      {RulesCacheState(12, 304), "12", true},
      {RulesCacheState(12, std::nullopt), "12", true},
      {RulesCacheState(std::nullopt, 200, true), "unreadable " + DASH + " run 'trelbo sync' to repair the cache", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.state.describe(), c.text);
    EXPECT_EQ(c.state.trustworthy(), c.trustworthy) << c.text;
  }
  // A key from the environment is mended there.
  support::ScopedEnv env_key("TRELBO_API_KEY", "tk_from_env");
  EXPECT_EQ(RulesCacheState(1, 401).fetch_failure(), "trelbo refused the API key; check TRELBO_API_KEY");
  EXPECT_EQ(RulesCacheState(1, 200).fetch_failure(), "");
  EXPECT_FALSE(RulesCacheState(1, 304).fetch_failed());
  EXPECT_TRUE(RulesCacheState(1, 404).fetch_failed());
}

class CacheState : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    dir_ = base_ / "repo" / ".trelbo" / ".platform";
    fs::create_directories(dir_);
  }
  // The value goes into the YAML unquoted, so "401" is read as a number. Each call rewrites the
  // whole config.yaml and drops whatever a test stored there before.
  void status(const std::string& value) {
    write_file(dir_ / "config.yaml", "cache:\n  fetch_status:\n    trelborules: " + value + "\n");
  }
  fs::path dir_;
};

TEST_F(CacheState, ReadsCountAndStatus) {
  EXPECT_EQ(read_rules_cache_state(dir_), RulesCacheState(std::nullopt, std::nullopt, false));
  status("401");
  EXPECT_EQ(read_rules_cache_state(dir_), RulesCacheState(std::nullopt, 401, false));

  // An empty document counts as zero rules, whereas a missing one, as above, gives no count.
  write_file(dir_ / "trelborules.yaml", "");
  status("200");
  EXPECT_EQ(read_rules_cache_state(dir_), RulesCacheState(0, 200, false));

  // The expected 4 is not the sum of all nested entries, which would be 4 + 3 + 2 = 9, and a null
  // section does not make the document unreadable.
  write_file(dir_ / "trelborules.yaml",
             "principles: {a: 1, b: 2, c: 3, d: 4}\nchecks: [x, y, z]\nextra: {e: 1, f: 2}\nconstraints: null\n");
  EXPECT_EQ(read_rules_cache_state(dir_).count(), 4);

  // Four ways to be unreadable: a list at the top, an unclosed bracket, a byte that is not valid
  // UTF-8, and a bare scalar.
  for (const std::string& bad : {std::string("- a\n- b\n"), std::string("principles: [\n"),
                                 std::string("principles: {a: \xff}\n"), std::string("just text\n")}) {
    write_file(dir_ / "trelborules.yaml", bad);
    RulesCacheState state = read_rules_cache_state(dir_);
    EXPECT_TRUE(state.unreadable()) << bad;
    EXPECT_FALSE(state.count().has_value());
    // The status still comes from the config.yaml written earlier, so a broken rules document must
    // not hide it.
    EXPECT_EQ(state.last_fetch_status(), 200);
  }
}

TEST_F(CacheState, StatusMustBeARecordedNumber) {
  write_file(dir_ / "trelborules.yaml", "principles: {a: 1}\n");
  // A quoted '200' is a string and is ignored, as are a list in place of the mapping, broken YAML
  // and a list at the top. In each case the count still comes from the intact rules document.
  for (const std::string& text : {std::string("cache:\n  fetch_status:\n    trelborules: '200'\n"),
                                  std::string("cache:\n  fetch_status: [200]\n"),
                                  std::string("cache: [\n"), std::string("- 1\n")}) {
    write_file(dir_ / "config.yaml", text);
    RulesCacheState state = read_rules_cache_state(dir_);
    EXPECT_EQ(state.last_fetch_status(), std::nullopt) << text;
    EXPECT_EQ(state.count(), 1);
  }
}

class Summary : public CacheState {
 protected:
  // The global clock points at an object owned by clock_, so it must be reset before the fixture
  // is destroyed, or later tests would read a dangling pointer.
  void TearDown() override {
    core::set_clock(nullptr);
    CacheState::TearDown();
  }
  // Sets the clock `age` seconds after the documents' modification time.
  void age_documents(double age) {
    const auto stamp = std::chrono::system_clock::from_time_t(1'700'000'000);
    for (const char* name : {"trelbostate.yaml", "trelborules.yaml"}) {
      // Tests may have only one of the two documents; the other is left absent instead of being
      // created.
      if (!fs::exists(dir_ / name)) continue;
      struct timeval times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
      ASSERT_EQ(::utimes((dir_ / name).c_str(), times), 0);
    }
    // The assignment destroys the previous clock while the global pointer still refers to it, so
    // the new one has to be set before anything asks for the time.
    clock_ = std::make_unique<core::FixedClock>(stamp + std::chrono::seconds(static_cast<long long>(age)));
    core::set_clock(clock_.get());
  }
  std::string summary(const Json& project = nullptr, const std::optional<std::string>& agent = std::nullopt) {
    return generate_session_summary(dir_, project, agent);
  }
  std::unique_ptr<core::FixedClock> clock_;
};

// With a project a sync fills the cache; without one, the personal rules are what is
// handed over, and linking a project is what would fill it.
TEST_F(Summary, EmptyCache) {
  EXPECT_EQ(summary(42), "trelbo session context loaded\n  project: 42\n  elements: 0\n  rules: not cached " + DASH +
                             " run 'trelbo sync'\n  specs: 0\n  cache: empty " + DASH + " run 'trelbo sync' to populate");
  EXPECT_EQ(summary(), "trelbo session context loaded\n  elements: 0\n  rules: 0 personal\n  specs: 0\n  cache: empty " +
                           DASH + " sign in with 'trelbo auth login' and link a project to fill it");
  std::string with = summary(42, "claude-code");
  EXPECT_EQ(with.substr(0, with.find("\n  elements")),
            "trelbo session context loaded\n  project: 42\n  agent: claude-code");
  // Project 0 and an empty agent name are treated as not given, so neither gets a line.
  EXPECT_EQ(summary(0, ""), summary());
}

TEST_F(Summary, ElementCounts) {
  auto elements = [&](const std::string& state) {
    write_file(dir_ / "trelbostate.yaml", state);
    std::string text = summary();
    std::size_t at = text.find("  elements: ");
    // The label "  elements: " is 12 characters long; skipping it leaves just the number up to the
    // end of the line.
    return text.substr(at + 12, text.find('\n', at) - at - 12);
  };
  // Only entries that are mappings count: a and b do, the text under c does not.
  EXPECT_EQ(elements("architecture:\n  elements:\n    a: {x: 1}\n    b: {y: 2}\n    c: text\n"), "2");
  // Without an elements key, the mappings directly under architecture are counted. An elements key
  // that holds a list or null gives 0 instead of falling back to this.
  EXPECT_EQ(elements("architecture:\n  a: {x: 1}\n  b: {y: 2}\n  c: [1]\n"), "2");
  EXPECT_EQ(elements("architecture:\n  elements: [a, b]\n"), "0");
  EXPECT_EQ(elements("architecture:\n  elements:\n"), "0");
  EXPECT_EQ(elements("architecture: [\n"), "0");
  EXPECT_EQ(elements("- a\n"), "0");
  // A broken state document still counts as present for the status line.
  EXPECT_NE(summary().find("  cache: fresh"), std::string::npos);
}

TEST_F(Summary, SpecCountIncludesTheRepositorysSpecCache) {
  for (const char* name : {"a.md", "b.yml", "c.yaml", "d.txt"}) write_file(dir_ / "specs" / name, "x");
  write_file(dir_ / "specs" / "sub" / "e.md", "x");
  // The 3 are a.md, b.yml and c.yaml; the .txt file and the file in the subdirectory are left out.
  EXPECT_NE(summary().find("  specs: 3\n"), std::string::npos);
  // The refresh keeps one directory per domain under .trelbo/specs.
  write_file(base_ / "repo" / ".trelbo" / "specs" / "api" / "spec.md", "x");
  write_file(base_ / "repo" / ".trelbo" / "specs" / "billing" / "spec.md", "x");
  fs::create_directories(base_ / "repo" / ".trelbo" / "specs" / "empty");
  // The 3 from before plus api and billing make 5; a domain directory without a spec adds nothing.
  EXPECT_NE(summary().find("  specs: 5\n"), std::string::npos);
}

TEST_F(Summary, CacheStatusLine) {
  auto status_line = [&] {
    std::string text = summary();
    std::size_t at = text.find("  cache: ");
    std::size_t end = text.find('\n', at);
    // The cache line can be the last one in the summary, in which case no newline follows and the
    // rest of the text is taken.
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  write_file(dir_ / "trelbostate.yaml", "architecture: {}\n");
  // The limit of one day is inclusive: at 86400 seconds the documents are fresh, one second later
  // they are stale.
  age_documents(86400);
  EXPECT_EQ(status_line(), "  cache: fresh");
  age_documents(86401);
  EXPECT_EQ(status_line(), "  cache: stale " + DASH + " run 'trelbo sync' to refresh");

  // Stale wins over a failed fetch; fresh files with a failed fetch are incomplete.
  status("500");
  EXPECT_EQ(status_line(), "  cache: stale " + DASH + " run 'trelbo sync' to refresh");
  age_documents(10);
  EXPECT_EQ(status_line(), "  cache: incomplete " + DASH + " run 'trelbo sync' to refresh");

  // Only the rules document, recently modified, fetched fine.
  fs::remove(dir_ / "trelbostate.yaml");
  write_file(dir_ / "trelborules.yaml", "principles: {}\n");
  status("304");
  age_documents(10);
  EXPECT_EQ(status_line(), "  cache: fresh");

  // Documents the cache writer left untouched because nothing changed are not stale
  // while the last refresh is recent.
  write_file(dir_ / "config.yaml", "cache:\n  last_synced: '2023-11-17T20:00:00Z'\n");
  age_documents(3 * 86400);
  EXPECT_EQ(status_line(), "  cache: fresh");
}

TEST_F(Summary, PendingUploads) {
  std::string lines;
  for (int i = 0; i < 3; ++i) lines += core::dumps_default(log_entry(sha(i))) + "\n";
  // The fourth entry is marked synced and must not be counted, hence 3 pending out of 4 lines.
  lines += core::dumps_default(log_entry(sha(9), {{"synced", true}})) + "\n";
  write_file(dir_ / "log.jsonl", lines);
  std::string linked = summary(42);
  // The pending line comes last with no newline after it, so everything past the final newline is
  // that line.
  EXPECT_EQ(linked.substr(linked.rfind('\n') + 1), "  3 attestation(s) pending upload " + DASH + " run 'trelbo sync'");
  std::string unlinked = summary();
  EXPECT_EQ(unlinked.substr(unlinked.rfind('\n') + 1),
            "  3 attestation(s) recorded locally, waiting for a project");
  EXPECT_NE(unlinked.back(), '\n');
}

}  // namespace
}  // namespace trelbo::services
