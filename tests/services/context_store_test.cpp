/*
 * Exercises the on-disk cache of platform context under a repository's .trelbo folder, from the
 * request through the files to the readers. A hydrate first consults a marker of recent failed
 * attempts, then fetches, hands the content to the cache writer, and finally stamps or clears its
 * key. The writer produces the document, spec, doc and summary files and keeps etags and the sync
 * time in the local config, where the staleness check reads them. The fixtures share a scratch
 * repository and a clock that moves only on request. A test server counts requests, which shows
 * whether a suppressed hydrate stayed off the network.
 */
#include "services/context_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/local_config.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/yaml.hpp"
#include "services/identity_fixture.hpp"
#include "support/platform_server.hpp"

namespace trelbo::services::context_store {
namespace {

using core::Json;
using namespace std::chrono_literals;

// 2025-03-04T05:06:07Z
constexpr double kNow = 1741064767.0;

class ContextStore : public trelbo::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    root_ = make_repo("repo");
    clock_.set(core::from_unix_seconds(kNow));
    core::set_clock(&clock_);
  }
  void TearDown() override {
    // The global clock points at a member of this fixture, so it has to be reset before the
    // fixture goes away.
    core::set_clock(nullptr);
    IdentityTest::TearDown();
  }

  fs::path platform() const { return root_ / ".trelbo" / ".platform"; }
  fs::path marker() const { return root_ / ".trelbo" / ".hydrate-attempts.yaml"; }
  fs::path spec_file(const std::string& domain) const { return root_ / ".trelbo" / "specs" / domain / "spec.md"; }
  fs::path doc_file(const std::string& name) const { return root_ / ".trelbo" / "docs" / (name + ".md"); }

  // Sets a file's modification time far in the past, so any rewrite shows.
  static void age(const fs::path& path) {
    // Access and modification time both become 2001-09-09T01:46:40Z, and the tests compare against
    // 1000000000 to show that a file was left alone.
    struct utimbuf times {1000000000, 1000000000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  }
  // A missing file gives -1, so a deleted file cannot pass for an untouched one. The value is in
  // whole seconds, which is why files are aged far back instead of comparing two recent times.
  static long long mtime_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
  }

  // Signs in against the test platform and links the repository to project 42.
  void link(const support::PlatformServer& server) {
    core::setenv_value("TRELBO_API_KEY", "sk-test");
    core::setenv_value("TRELBO_API_URL", server.url());
    write_local_config(root_, "project_id: 42\n");
  }

  // Reads the config from disk on each call, so it shows what was really saved. A config without a
  // cache block gives null.
  Json cache_block() { return config::load_local_config(root_).value("cache", Json(nullptr)); }

  // The line is copied into a string because the view need not outlive the call. The sink refers
  // to this fixture, and its lines add up until a test clears them.
  WarningSink collect() {
    return [this](std::string_view line) { warnings_.emplace_back(line); };
  }

  fs::path root_;
  core::FixedClock clock_{core::TimePoint{}};
  std::vector<std::string> warnings_;
};

// ---------------------------------------------------------------------------------------
// The hydrate-attempt marker and the guard
// ---------------------------------------------------------------------------------------

TEST_F(ContextStore, FailedAttemptCreatesTheMarkerWithOneQuotedStamp) {
  int runs = 0;
  // The comma expression counts the run and then reports failure. The guard hands that result back
  // to its caller and stamps the key because it was false.
  EXPECT_FALSE(guarded_hydrate(root_, "declarative:trelbodiagram", false, [&] { return ++runs, false; }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_file(marker()), "declarative:trelbodiagram: '2025-03-04T05:06:07Z'\n");
  // The stamp reads back as text, not as a YAML timestamp.
  EXPECT_EQ(read_hydrate_attempts(root_), Json({{"declarative:trelbodiagram", "2025-03-04T05:06:07Z"}}));
}

// The window is sixty seconds with an open end: an attempt 59.5 seconds after the stamp is still
// held back, one at exactly 60 runs.
TEST_F(ContextStore, SuppressionWindowBoundaries) {
  struct Case {
    const char* name;
    double seconds_later;
    bool suppressed;
  };
  const Case cases[] = {
      {"ten seconds later", 10, true},
      {"59.5 seconds later", 59.5, true},
      {"exactly 60 seconds later", 60, false},
      {"two minutes later", 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the stamp of the previous case could suppress the first attempt of this one.
    clear_all_hydrate_attempts(root_);
    clock_.set(core::from_unix_seconds(kNow));
    guarded_hydrate(root_, "specs:payments", false, [] { return false; });
    const std::string before = read_file(marker());
    age(marker());

    clock_.set(core::from_unix_seconds(kNow + c.seconds_later));
    int runs = 0;
    guarded_hydrate(root_, "specs:payments", false, [&] { return ++runs, false; });
    EXPECT_EQ(runs, c.suppressed ? 0 : 1);
    // A suppressed call must not renew the stamp; if it did, a caller that asks every few seconds
    // would keep the key blocked for good.
    if (c.suppressed) {
      EXPECT_EQ(read_file(marker()), before);
      EXPECT_EQ(mtime_of(marker()), 1000000000);
    }
  }
}

// Force skips the window but not the bookkeeping. The forced failure twenty seconds later moves
// the stamp from 05:06:07 to 05:06:27, so the window starts again from there.
TEST_F(ContextStore, ForceRunsInsideTheWindowAndMovesTheStamp) {
  guarded_hydrate(root_, "specs:*", false, [] { return false; });
  clock_.advance(20s);
  int runs = 0;
  EXPECT_FALSE(guarded_hydrate(root_, "specs:*", true, [&] { return ++runs, false; }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_hydrate_attempts(root_)["specs:*"], "2025-03-04T05:06:27Z");
  // A forced success clears the key.
  EXPECT_TRUE(guarded_hydrate(root_, "specs:*", true, [] { return true; }));
  // Clearing the last key leaves an empty map in the file; the file itself is not deleted.
  EXPECT_EQ(read_file(marker()), "{}\n");
}

TEST_F(ContextStore, KeysAreIndependentAndSuccessClearsOnlyItsOwn) {
  guarded_hydrate(root_, "declarative:trelbodiagram", false, [] { return false; });
  guarded_hydrate(root_, "specs:*", false, [] { return false; });
  clock_.advance(5s);
  int runs = 0;
  EXPECT_TRUE(guarded_hydrate(root_, "declarative:trelbostate", false, [&] { return ++runs, true; }));
  // The star in "specs:*" is an ordinary character and no wildcard, so its fresh stamp does not
  // hold back "specs:payments".
  EXPECT_TRUE(guarded_hydrate(root_, "specs:payments", false, [&] { return ++runs, true; }));
  EXPECT_EQ(runs, 2);
  // Only five seconds have passed since this key failed, so the callback is not called, runs stays
  // at 2, and the guard returns false although the callback would have succeeded.
  EXPECT_FALSE(guarded_hydrate(root_, "specs:*", false, [&] { return ++runs, true; }));
  EXPECT_EQ(runs, 2);

  // Success of a key that was never stamped leaves the file alone.
  age(marker());
  guarded_hydrate(root_, "canonical_docs:api_catalog", false, [] { return true; });
  EXPECT_EQ(mtime_of(marker()), 1000000000);

  // Together with the earlier five seconds, both stamps are now 65 seconds old. The successful run
  // removes its own key, while the other stamp stays in the file although its window has also
  // ended.
  clock_.advance(60s);
  EXPECT_TRUE(guarded_hydrate(root_, "specs:*", false, [] { return true; }));
  EXPECT_EQ(read_hydrate_attempts(root_), Json({{"declarative:trelbodiagram", "2025-03-04T05:06:07Z"}}));
}

// The clock stands at 05:06:07Z. A stamp of 07:06:00+02:00 is 05:06:00Z, seven seconds ago, and
// suppresses; 05:06:00+02:00 is 03:06:00Z and does not. A bare date means midnight, which is hours
// past. The number lies only seven seconds back as a Unix time but is ignored because a stamp has
// to be text.
TEST_F(ContextStore, StampsThatAreOddlyWritten) {
  struct Case {
    const char* name;
    std::string marker_yaml;
    bool suppressed;
  };
  const Case cases[] = {
      {"offset two hours east, read in that offset", "k: '2025-03-04T07:06:00+02:00'\n", true},
      {"offset two hours east, long ago", "k: '2025-03-04T05:06:00+02:00'\n", false},
      {"fractional seconds", "k: '2025-03-04T05:06:00.250Z'\n", true},
      {"no offset is read as UTC", "k: '2025-03-04T05:06:00'\n", true},
      {"a bare date", "k: '2025-03-04'\n", false},
      // A clock that was set back must not silence a key for as long as it was wrong.
      {"ten minutes in the future", "k: '2025-03-04T05:16:07Z'\n", false},
      {"a year in the future", "k: '2026-03-04T05:06:07Z'\n", false},
      {"a number", "k: 1741064760\n", false},
      {"a list", "k: ['2025-03-04T05:06:00Z']\n", false},
      {"null", "k: null\n", false},
      {"not a date", "k: 'yesterday'\n", false},
      {"a lower-case z", "k: '2025-03-04T05:06:00z'\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(marker(), c.marker_yaml);
    // Asked before the guarded run, because that run's callback succeeds and would clear the key.
    EXPECT_EQ(recently_attempted(root_, "k"), c.suppressed);
    int runs = 0;
    guarded_hydrate(root_, "k", false, [&] { return ++runs, true; });
    EXPECT_EQ(runs, c.suppressed ? 0 : 1);
  }
}

// Broken syntax, a list at the top level, an empty file and bytes that are not UTF-8 are all read
// as no attempts. A damaged marker thus costs at most an extra request and does not block a
// hydrate.
TEST_F(ContextStore, BrokenMarkerNeverSuppresses) {
  const std::string broken = "k: [unclosed\n";
  for (const std::string& text : {broken, std::string("- a\n- b\n"), std::string(""), std::string("\xff\xfe: x\n")}) {
    write_file(marker(), text);
    EXPECT_EQ(read_hydrate_attempts(root_), Json::object());
    EXPECT_FALSE(recently_attempted(root_, "k"));
  }
  // Clearing an absent key leaves the broken file in place.
  write_file(marker(), broken);
  clear_hydrate_attempt(root_, "k");
  EXPECT_EQ(read_file(marker()), broken);
  // Marking replaces it with a valid file that holds only this key.
  mark_hydrate_attempt(root_, "other");
  EXPECT_EQ(read_file(marker()), "other: '2025-03-04T05:06:07Z'\n");
}

TEST_F(ContextStore, AttemptFailurePassesThroughAndLeavesTheMarker) {
  guarded_hydrate(root_, "a", false, [] { return false; });
  const std::string before = read_file(marker());
  // Moves past the window of "a", since a suppressed call would not reach the callback that
  // throws.
  clock_.advance(90s);
  EXPECT_THROW(guarded_hydrate(root_, "a", false, []() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(guarded_hydrate(root_, "b", false, []() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // An exception counts as neither success nor failure: "a" keeps its old stamp and "b" gets none.
  EXPECT_EQ(read_file(marker()), before);
}

TEST_F(ContextStore, MarkerWriteFailurePropagates) {
  // A plain file where the marker's directory should be.
  fs::remove_all(root_ / ".trelbo");
  write_file(root_ / ".trelbo", "not a directory");
  // The callback reports failure, so the guard tries to write a stamp, and the filesystem error
  // from that write reaches the caller.
  EXPECT_THROW(guarded_hydrate(root_, "a", false, [] { return false; }), fs::filesystem_error);
}

TEST_F(ContextStore, ClearAllDeletesTheMarkerOnly) {
  clear_all_hydrate_attempts(root_);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(marker()));
  mark_hydrate_attempt(root_, "a");
  write_file(platform() / "trelbostate.yaml", "a: 1\n");
  clear_all_hydrate_attempts(root_);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(platform() / "trelbostate.yaml"));
  EXPECT_FALSE(recently_attempted(root_, "a"));
}

// ---------------------------------------------------------------------------------------
// The cache writer
// ---------------------------------------------------------------------------------------

Json sample_context() {
  return Json::parse(R"({"architecture": {
      "elements": [{"name": "api", "type": "service", "description": "Public API"}],
      "connections": [{"source": "api", "target": "db", "label": "reads"}],
      "decisions": [{"title": "One database per service", "status": "accepted"}]}})");
}

TEST_F(ContextStore, RefreshWritesEveryFileAndTheCacheBlock) {
  // The old block is seeded to show what a write carries over: the threshold of 6 and the
  // trelbomap etag survive, while legacy_key is dropped.
  write_local_config(root_, "project_id: 42\ncache:\n  stale_after_hours: 6\n  legacy_key: x\n"
                            "  etags:\n    trelbomap: '\"m1\"'\n");
  CacheWriteOptions options;
  options.declarative_state = {{"trelbostate", "elements: {}\n"}, {"trelbomap", "a: 1\n"}};
  // The name "architecture" appears among the specs and the docs at once; the two land in separate
  // folders and do not overwrite each other.
  options.specs = {{"payments", "# Payments\n"}, {"architecture", "# Spec named like a doc\n"}};
  options.canonical_docs = {{"architecture", "# Doc\n"}, {"data_model_catalog", "# Catalog\n"}};
  options.etags = {{"trelbostate", "\"s1\""}};
  options.fetch_statuses = {{"trelbostate", 200}, {"trelbomap", 304}};
  CacheWriteResult result = write_cache_files(root_, sample_context(), options);

  // The summary is stored with console markup such as [bold], so the bracket in front of an
  // element's type is escaped to print as a bracket.
  EXPECT_EQ(read_file(platform() / "architecture.txt"),
            "Architecture Overview\n\n"
            "[bold]Elements:[/bold]\n"
            "  [dim]\\[service][/dim] api — Public API\n\n"
            "[bold]Connections:[/bold]\n"
            "  api -> db (reads)\n\n"
            "[bold]Decisions:[/bold]\n"
            "  - One database per service [accepted]\n");
  EXPECT_EQ(read_file(platform() / "trelbostate.yaml"), "elements: {}\n");
  EXPECT_EQ(read_file(platform() / "trelbomap.yaml"), "a: 1\n");
  EXPECT_EQ(read_file(spec_file("payments")), "# Payments\n");
  EXPECT_EQ(read_file(spec_file("architecture")), "# Spec named like a doc\n");
  EXPECT_EQ(read_file(doc_file("architecture")), "# Doc\n");
  EXPECT_EQ(read_file(doc_file("data_model_catalog")), "# Catalog\n");
  EXPECT_FALSE(fs::exists(platform() / "system-context.md"));
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.documents, (std::vector<std::string>{"trelbostate", "trelbomap"}));

  Json config = config::load_local_config(root_);
  EXPECT_EQ(config["project_id"], 42);
  // The text comparison fixes the key order as well. The new trelbostate etag joins the stored
  // one, and fetch_status records 304 for trelbomap next to 200 for trelbostate.
  EXPECT_EQ(config["cache"].dump(),
            R"({"last_synced":"2025-03-04T05:06:07Z","stale_after_hours":6,)"
            R"("etags":{"trelbomap":"\"m1\"","trelbostate":"\"s1\""},)"
            R"("fetch_status":{"trelbostate":200,"trelbomap":304}})");
}

// Writing the same content a second time must leave the files alone while still recording that a
// sync took place. An hour later the written list is empty and the old file times remain, but
// last_synced has moved from 05:06:07 to 06:06:07.
TEST_F(ContextStore, UnchangedRefetchTouchesNoCacheFile) {
  CacheWriteOptions options;
  options.system_context = Json::parse(R"({"systems": [{"name": "Shop", "id": "s1",
      "mappings": [{"elementAName": "api", "elementBName": "billing"}]}]})");
  options.declarative_state = {{"trelborules", "checks: {}\n"}};
  options.specs = {{"payments", "# P\n"}};
  options.canonical_docs = {{"api_catalog", "# A\n"}};
  write_cache_files(root_, sample_context(), options);

  std::vector<fs::path> files = {platform() / "architecture.txt", platform() / "system-context.md",
                                 platform() / "system-mappings.yaml", platform() / "trelborules.yaml",
                                 spec_file("payments"), doc_file("api_catalog")};
  for (const auto& file : files) age(file);
  clock_.advance(3600s);
  CacheWriteResult again = write_cache_files(root_, sample_context(), options);
  EXPECT_TRUE(again.written.empty());
  for (const auto& file : files) EXPECT_EQ(mtime_of(file), 1000000000) << file;
  EXPECT_EQ(cache_block()["last_synced"], "2025-03-04T06:06:07Z");
  // 24 is the threshold stored when the config does not name one.
  EXPECT_EQ(cache_block()["stale_after_hours"], 24);
}

// An empty object still counts as a context, so the summary and the sync stamp are written.
// Passing no context at all behaves differently and leaves both untouched.
TEST_F(ContextStore, EmptyContextWritesTheNoDataSummaryAndABareBlock) {
  write_cache_files(root_, Json::object());
  EXPECT_EQ(read_file(platform() / "architecture.txt"),
            "Architecture Overview\n\nNo architecture data available.\n");
  EXPECT_EQ(cache_block().dump(), R"({"last_synced":"2025-03-04T05:06:07Z","stale_after_hours":24})");
}

// A document that is not a single YAML mapping must not replace a usable file. Each case sends one
// bad document next to an empty one and a good one, so it also shows that one refusal does not
// stop the rest of the write.
TEST_F(ContextStore, BrokenDeclarativeDocumentsKeepThePreviousFile) {
  write_file(platform() / "trelborules.yaml", "checks: {old: 1}\n");
  write_file(platform() / "trelbodiagram.yaml", "nodes: {}\n");
  write_local_config(root_, "cache:\n  etags:\n    trelborules: '\"old\"'\n");
  const std::string advice =
      "  If this persists, re-run [bold]trelbo sync[/bold] or contact support@trelbo.dev.";

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a sequence", "- a\n- b\n",
       {"Skipping trelborules.yaml: expected a YAML mapping, got list",
        "  Previous trelborules.yaml preserved — your cache is still usable", advice}},
      {"a scalar", "just text\n",
       {"Skipping trelborules.yaml: expected a YAML mapping, got str",
        "  Previous trelborules.yaml preserved — your cache is still usable", advice}},
      {"only a comment", "# nothing\n",
       {"Skipping trelborules.yaml: expected a YAML mapping, got NoneType",
        "  Previous trelborules.yaml preserved — your cache is still usable", advice}},
      {"bad syntax", "checks: [unclosed\n",
       {"Skipping trelborules.yaml: server returned invalid YAML",
        "  Previous trelborules.yaml preserved — your cache is still usable", advice}},
      {"two documents", "a: 1\n---\nb: 2\n",
       {"Skipping trelborules.yaml: server returned invalid YAML",
        "  Previous trelborules.yaml preserved — your cache is still usable", advice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    CacheWriteOptions options;
    // The empty trelbodiagram text is passed over without a warning and its old file stays, while
    // the valid trelbostate is written in each case.
    options.declarative_state = {{"trelborules", c.text}, {"trelbodiagram", ""}, {"trelbostate", "a: 1\n"}};
    options.etags = {{"trelborules", "\"broken\""}, {"trelbostate", "\"s\""}};
    options.warn = collect();
    CacheWriteResult result = write_cache_files(root_, Json::object(), options);
    EXPECT_EQ(warnings_, c.warnings);
    EXPECT_EQ(result.warnings, c.warnings);
    EXPECT_EQ(read_file(platform() / "trelborules.yaml"), "checks: {old: 1}\n");
    EXPECT_EQ(read_file(platform() / "trelbodiagram.yaml"), "nodes: {}\n");
    EXPECT_EQ(read_file(platform() / "trelbostate.yaml"), "a: 1\n");
    // The list names the documents that were accepted, not just those rewritten: from the second
    // case on, trelbostate matches the file on disk and is still listed.
    EXPECT_EQ(result.documents, std::vector<std::string>{"trelbostate"});
    // The refused document's validator is not recorded: the block still describes the file on disk.
    EXPECT_EQ(cache_block()["etags"], Json({{"trelborules", "\"old\""}, {"trelbostate", "\"s\""}}));
    // One refused document does not hold back the sync stamp.
    EXPECT_EQ(cache_block()["last_synced"], "2025-03-04T05:06:07Z");
  }

  // Without an old file the "Previous" line is left out.
  warnings_.clear();
  CacheWriteOptions options;
  options.declarative_state = {{"trelbomap", "- x\n"}};
  options.warn = collect();
  write_cache_files(root_, Json::object(), options);
  EXPECT_EQ(warnings_, (std::vector<std::string>{"Skipping trelbomap.yaml: expected a YAML mapping, got list", advice}));
  EXPECT_FALSE(fs::exists(platform() / "trelbomap.yaml"));
}

TEST_F(ContextStore, HostileNamesNeverBecomePaths) {
  fs::create_directories(base_ / "outside");
  // These names cover relative and absolute paths, separators, dots, capitals, a leading dash, a
  // line break, an empty name and markup. The last one has 129 permitted letters, so it is refused
  // for its length alone.
  const std::vector<std::string> hostile = {"../../outside/x", "/tmp/abs", "a/b", "..", ".", "Upper",
                                            "-lead", "x\n", "", "[bold]x[/bold]", std::string(129, 'a')};
  CacheWriteOptions options;
  options.declarative_state = Json::object();
  options.specs = Json::object();
  options.canonical_docs = Json::object();
  for (const auto& name : hostile) {
    options.declarative_state[name] = "a: 1\n";
    options.specs[name] = "# spec\n";
    options.canonical_docs[name] = "# doc\n";
  }
  options.specs["good"] = "# good\n";
  options.warn = collect();
  CacheWriteResult result = write_cache_files(root_, Json::object(), options);

  EXPECT_EQ(result.specs, std::vector<std::string>{"good"});
  EXPECT_TRUE(result.canonical_docs.empty());
  EXPECT_TRUE(result.documents.empty());
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  std::vector<std::string> under_specs;
  // Lists the folder instead of probing for known names, so an entry created under an unexpected
  // name would show up too.
  for (const auto& entry : fs::directory_iterator(root_ / ".trelbo" / "specs"))
    under_specs.push_back(entry.path().filename().string());
  EXPECT_EQ(under_specs, std::vector<std::string>{"good"});
  // is_empty throws for a missing path, so this also shows that the docs folder is created even
  // when no doc is accepted.
  EXPECT_TRUE(fs::is_empty(root_ / ".trelbo" / "docs"));
  std::vector<std::string> in_platform;
  for (const auto& entry : fs::directory_iterator(platform()))
    in_platform.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(in_platform.begin(), in_platform.end());
  EXPECT_EQ(in_platform, (std::vector<std::string>{"architecture.txt", "config.yaml"}));

  // The warnings quote each name, and its brackets print as written.
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(),
                      "Skipping spec with unsafe domain: '../../outside/x'"), warnings_.end());
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(),
                      "Skipping canonical doc with unsafe name: 'x\\n'"), warnings_.end());
  EXPECT_NE(std::find(warnings_.begin(), warnings_.end(),
                      "Skipping declarative document with unsafe name: '\\[bold]x\\[/bold]'"), warnings_.end());
}

TEST_F(ContextStore, ALinkedSpecFolderCannotCarryTheWriteOutside) {
  fs::create_directories(base_ / "outside");
  fs::create_directories(root_ / ".trelbo" / "specs");
  // "payments" passes the name check, so only a look at where the folder really leads can stop
  // this write.
  fs::create_directory_symlink(base_ / "outside", root_ / ".trelbo" / "specs" / "payments");
  // Creates the docs folder so that the link below has a place to stand. The link's target does
  // not exist, so a write that followed it would create a file in the outside folder.
  write_file(root_ / ".trelbo" / "docs" / "placeholder.md", "");
  fs::create_symlink(base_ / "outside" / "target.md", doc_file("api_catalog"));

  CacheWriteOptions options;
  options.specs = {{"payments", "# evil\n"}, {"billing", "# B\n"}};
  options.canonical_docs = {{"api_catalog", "# A\n"}};
  options.warn = collect();
  CacheWriteResult result = write_cache_files(root_, std::nullopt, options);
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_EQ(result.specs, std::vector<std::string>{"billing"});
  EXPECT_EQ(warnings_, std::vector<std::string>{"Skipping spec 'payments': its folder leads outside the specs cache"});
  // A link at a cache file is replaced by the file, never written through.
  EXPECT_FALSE(fs::is_symlink(doc_file("api_catalog")));
  EXPECT_EQ(read_file(doc_file("api_catalog")), "# A\n");
}

TEST_F(ContextStore, CacheBlockMerging) {
  // Nothing stored and nothing given: no etags or fetch_status key.
  write_cache_files(root_, Json::object());
  EXPECT_FALSE(cache_block().contains("etags"));
  EXPECT_FALSE(cache_block().contains("fetch_status"));

  CacheWriteOptions first;
  first.etags = {{"a", "1"}, {"b", "2"}};
  write_cache_files(root_, Json::object(), first);
  // Omitted: unchanged. One key given: only it changes; new keys follow the old ones.
  write_cache_files(root_, Json::object());
  EXPECT_EQ(cache_block()["etags"], Json({{"a", "1"}, {"b", "2"}}));
  CacheWriteOptions second;
  second.etags = {{"c", "3"}, {"a", "9"}};
  write_cache_files(root_, Json::object(), second);
  // Compared as text because the order matters: c was given before a, yet a keeps its stored place
  // and c goes to the end.
  EXPECT_EQ(cache_block()["etags"].dump(), R"({"a":"9","b":"2","c":"3"})");
}

TEST_F(ContextStore, AWriteWithoutContextLeavesTheSummaryAndTheSyncStampAlone) {
  write_cache_files(root_, sample_context());
  const std::string summary = read_file(platform() / "architecture.txt");
  age(platform() / "config.yaml");
  clock_.advance(48h);

  CacheWriteOptions specs_only;
  specs_only.specs = {{"payments", "# P\n"}};
  // Passing no context means that only the given parts are written. The sync time stays where it
  // was, because refreshing one spec says nothing about the age of the rest.
  write_cache_files(root_, std::nullopt, specs_only);
  EXPECT_EQ(read_file(platform() / "architecture.txt"), summary);
  EXPECT_EQ(mtime_of(platform() / "config.yaml"), 1000000000);  // nothing to record: not saved
  EXPECT_EQ(cache_block()["last_synced"], "2025-03-04T05:06:07Z");
  // The clock has moved 48 hours and the stamp did not, so the cache is past its threshold of 24
  // even though a spec was just written.
  EXPECT_EQ(is_cache_stale(config::load_local_config(root_)), true);

  CacheWriteOptions with_etag;
  with_etag.declarative_state = {{"trelbodiagram", "nodes: {}\n"}};
  with_etag.etags = {{"trelbodiagram", "\"d\""}};
  // An etag gives the config something to save, but the save keeps the old last_synced value.
  write_cache_files(root_, std::nullopt, with_etag);
  EXPECT_EQ(cache_block().dump(),
            R"({"last_synced":"2025-03-04T05:06:07Z","stale_after_hours":24,"etags":{"trelbodiagram":"\"d\""}})");
}

TEST_F(ContextStore, SystemContextRenderings) {
  CacheWriteOptions options;
  options.system_context = Json::parse(R"({"systems": [
      {"name": "Shop", "id": "sys-1", "member_projects": ["web", 7, null],
       "context": "Shared checkout.  \n\n",
       "mappings": [
         {"elementAName": "api", "elementAId": "e1", "elementBId": "e2",
          "relationship": "calls", "protocol": "", "integrationDetail": "REST"},
         {"elementBName": "db"}]},
      {"id": "sys-2"},
      {"name": "Ops", "mappings": [{"elementAId": "x", "elementBName": "y", "protocol": "grpc"}]}]})");
  write_cache_files(root_, Json::object(), options);
  // A system without a name is titled Unknown, a null member prints as None, and trailing blanks
  // and line breaks after the context text are trimmed.
  EXPECT_EQ(read_file(platform() / "system-context.md"),
            "# System: Shop\n\n"
            "Member projects: web, 7, None\n\n"
            "Shared checkout.\n\n"
            "# System: Unknown\n\n"
            "# System: Ops\n\n");
  // Each side of a mapping prefers the name and falls back to the id: the first one shows api, not
  // e1, but e2 because no second name is given. An empty protocol is left out, a side with neither
  // name nor id stays blank, and the system without mappings gets no block.
  EXPECT_EQ(read_file(platform() / "system-mappings.yaml"),
            "system: Shop\n"
            "system_id: sys-1\n"
            "mappings:\n"
            "  - elementA: api\n"
            "    elementB: e2\n"
            "    relationship: calls\n"
            "    integrationDetail: REST\n"
            "  - elementA: \n"
            "    elementB: db\n"
            "\n"
            "system: Ops\n"
            "system_id: \n"
            "mappings:\n"
            "  - elementA: x\n"
            "    elementB: y\n"
            "    protocol: grpc\n"
            "\n");

  // No system with mappings: the mappings file is not touched; no systems: neither file is.
  age(platform() / "system-mappings.yaml");
  options.system_context = Json::parse(R"({"systems": [{"name": "Solo"}]})");
  write_cache_files(root_, Json::object(), options);
  EXPECT_EQ(read_file(platform() / "system-context.md"), "# System: Solo\n\n");
  EXPECT_EQ(mtime_of(platform() / "system-mappings.yaml"), 1000000000);
  age(platform() / "system-context.md");
  options.system_context = Json::parse(R"({"systems": []})");
  write_cache_files(root_, Json::object(), options);
  EXPECT_EQ(mtime_of(platform() / "system-context.md"), 1000000000);
}

TEST_F(ContextStore, WriteFailuresReachTheCallerBeforeTheStamp) {
  write_file(platform() / "config.yaml", "project_id: 1\n");
  fs::create_directories(root_ / ".trelbo");
  // A plain file stands where the specs folder belongs, so writing the spec has to fail.
  write_file(root_ / ".trelbo" / "specs", "a file in the way");
  CacheWriteOptions options;
  options.specs = {{"payments", "# P\n"}};
  EXPECT_THROW(write_cache_files(root_, Json::object(), options), fs::filesystem_error);
  // The cache block is saved after the files, so a write that fails midway leaves no sync stamp
  // that would make a partial cache look complete.
  EXPECT_FALSE(config::load_local_config(root_).contains("cache"));
}

// ---------------------------------------------------------------------------------------
// Hydrates against the test platform
// ---------------------------------------------------------------------------------------

class Hydrate : public ContextStore {
 protected:
  support::PlatformServer server_;

  // The handler runs after this function has returned, so it holds copies of the content and the
  // etag. The quotes in the default etag belong to its value and are stored with it in the config.
  void serve_document(const std::string& artifact, const Json& content, const std::string& etag = "\"e1\"") {
    server_.on("GET", "/api/agent/projects/42/declarative/" + artifact,
               [content, etag](const support::RecordedRequest&, httplib::Response& response) {
                 response.status = 200;
                 response.set_header("ETag", etag);
                 response.set_content(Json({{"content", content}}).dump(), "application/json");
               });
  }
  // Specs and canonical docs arrive in one answer from this endpoint, and each kind of hydrate
  // takes its own half.
  void serve_batch(const Json& batch) { server_.reply("GET", "/api/agent/projects/42/specs-batch", 200, batch); }
};

TEST_F(Hydrate, DeclarativeFirstFetchAndUnchangedRefetch) {
  link(server_);
  serve_document("trelbostate", "elements:\n  api: {}\n");
  EXPECT_TRUE(hydrate_declarative_cache(root_, "trelbostate"));

  ASSERT_EQ(server_.request_count(), 1u);
  auto request = server_.last_request();
  EXPECT_EQ(request.path, "/api/agent/projects/42/declarative/trelbostate");
  EXPECT_EQ(request.header("x-api-key"), "sk-test");
  EXPECT_EQ(read_file(platform() / "trelbostate.yaml"), "elements:\n  api: {}\n");
  // A hydrate writes what it fetched and nothing else.
  EXPECT_FALSE(fs::exists(platform() / "architecture.txt"));
  // Only the etag is recorded. There is no last_synced and no threshold, because one fetched
  // document does not amount to a sync.
  EXPECT_EQ(cache_block().dump(), R"({"etags":{"trelbostate":"\"e1\""}})");
  EXPECT_EQ(read_state_category(root_, "elements").value, Json({{"api", Json::object()}}));

  age(platform() / "trelbostate.yaml");
  age(platform() / "config.yaml");
  // The server sends the same body and etag again, so the document and the config both match what
  // is on disk and neither is rewritten. The hydrate still reports success.
  EXPECT_TRUE(hydrate_declarative_cache(root_, "trelbostate", {.force = true}));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(mtime_of(platform() / "trelbostate.yaml"), 1000000000);
  EXPECT_EQ(mtime_of(platform() / "config.yaml"), 1000000000);
  // No attempt has failed so far, so there was no reason to create the marker.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Hydrate, DeclarativeWithoutCredentialsOrLinkMakesNoRequest) {
  core::setenv_value("TRELBO_API_URL", server_.url());
  write_local_config(root_, "project_id: 42\n");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbostate"));
  // Missing credentials count as a failed attempt and are stamped like one from the network.
  EXPECT_TRUE(read_hydrate_attempts(root_).contains("declarative:trelbostate"));

  core::setenv_value("TRELBO_API_KEY", "sk-test");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbostate"));  // still inside the window
  // An empty project id counts as no link. Another artifact is used here because trelbostate is
  // still suppressed, which would hide the reason for the refusal.
  write_local_config(root_, "project_id: ''\n");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbomap"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Hydrate, MissingDiagramIsStampedWhileOtherDocumentsStillRun) {
  link(server_);
  server_.reply("GET", "/api/agent/projects/42/declarative/trelbodiagram", 404, {{"error", "not found"}});
  serve_document("trelbostate", "a: 1\n");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbodiagram"));
  clock_.advance(30s);
  // Thirty seconds after the 404 the key is still inside its window, so the request count stays at
  // one.
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbodiagram"));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(hydrate_declarative_cache(root_, "trelbostate"));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(read_diagram(root_), Json(nullptr));

  // A failing platform is stamped the same way.
  server_.reply("GET", "/api/agent/projects/42/declarative/trelbomap", 500, {{"error", "down"}});
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbomap"));
  EXPECT_TRUE(read_hydrate_attempts(root_).contains("declarative:trelbomap"));
}

TEST_F(Hydrate, EmptyOrInvalidDocumentIsNotASuccess) {
  link(server_);
  write_file(platform() / "trelborules.yaml", "checks: {old: 1}\n");
  serve_document("trelborules", "checks: [broken\n", "\"bad\"");
  HydrateOptions options{.warn = collect()};
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelborules", options));
  EXPECT_EQ(read_file(platform() / "trelborules.yaml"), "checks: {old: 1}\n");
  // The three lines are the refusal, the note that the previous file was kept, and the advice.
  EXPECT_EQ(warnings_.size(), 3u);
  EXPECT_TRUE(read_hydrate_attempts(root_).contains("declarative:trelborules"));
  // The refused document's etag is not saved and nothing else needed recording, so no cache block
  // appears.
  EXPECT_FALSE(config::load_local_config(root_).contains("cache"));

  serve_document("trelbodiagram", "");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "trelbodiagram"));
  EXPECT_FALSE(fs::exists(platform() / "trelbodiagram.yaml"));
  EXPECT_TRUE(read_hydrate_attempts(root_).contains("declarative:trelbodiagram"));

  // Once the platform serves a good document, a forced hydrate takes it and clears the key.
  serve_document("trelborules", "checks: {new: 1}\n", "\"good\"");
  // The clock has not moved since the failed attempt, so without force this call would be
  // suppressed.
  EXPECT_TRUE(hydrate_declarative_cache(root_, "trelborules", {.force = true}));
  EXPECT_EQ(read_file(platform() / "trelborules.yaml"), "checks: {new: 1}\n");
  EXPECT_FALSE(read_hydrate_attempts(root_).contains("declarative:trelborules"));
}

TEST_F(Hydrate, UnknownArtifactIsRefusedWithoutARequest) {
  link(server_);
  serve_document("..%2F..%2Fevil", "a: 1\n");
  EXPECT_FALSE(hydrate_declarative_cache(root_, "../../evil"));
  // "skills" contains nothing unsafe for a path and is still refused without a request, so the
  // check goes further than the spelling of the name.
  EXPECT_FALSE(hydrate_declarative_cache(root_, "skills"));
  EXPECT_EQ(server_.request_count(), 0u);
}

Json spec_row(const std::string& domain, const std::string& content) {
  return {{"domain", domain}, {"content", content}};
}

// A batch can hold usable specs and still lack the one that was asked for. What arrived is kept,
// but the hydrate reports failure and stamps the requested domain, so the next call inside the
// window sends nothing.
TEST_F(Hydrate, SpecsForAnotherDomainAreWrittenButTheTargetStaysStamped) {
  link(server_);
  serve_batch({{"specs", {spec_row("billing", "# B\n"), spec_row("checkout", "# C\n")}},
               {"canonical_docs", Json::array()}});
  EXPECT_FALSE(hydrate_specs_cache(root_, "payments"));
  EXPECT_EQ(read_file(spec_file("billing")), "# B\n");
  EXPECT_EQ(read_file(spec_file("checkout")), "# C\n");
  EXPECT_FALSE(hydrate_specs_cache(root_, "payments"));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(hydrate_specs_cache(root_, "payments", {.force = true}));
  EXPECT_EQ(server_.request_count(), 2u);
  // Another key is not affected.
  EXPECT_TRUE(hydrate_specs_cache(root_, "billing"));
  EXPECT_EQ(server_.request_count(), 3u);
  // A hydrate never claims the cache was synced.
  EXPECT_EQ(cache_block(), Json(nullptr));
  EXPECT_FALSE(fs::exists(platform() / "architecture.txt"));
}

TEST_F(Hydrate, SpecsRowsAreFilteredAndTheTargetClearsItsKey) {
  link(server_);
  mark_hydrate_attempt(root_, "specs:payments");
  // Goes one second past the window, so the hydrate runs without force and can clear the old
  // stamp.
  clock_.advance(61s);
  // A row needs a text domain that is a valid slug and a non-empty text content; the first six
  // rows each miss one of these. Of the two payments rows the later one wins. The doc with the
  // same name must not be taken for a spec.
  serve_batch({{"specs",
                {"not a map", spec_row("../escape", "# x\n"), spec_row("Upper", "# x\n"),
                 Json({{"domain", 7}, {"content", "# x\n"}}), spec_row("empty", ""),
                 Json({{"domain", "numeric"}, {"content", 5}}), spec_row("payments", "# first\n"),
                 spec_row("payments", "# second\n")}},
               {"canonical_docs", {{{"name", "payments"}, {"content", "# doc\n"}}}}});
  EXPECT_TRUE(hydrate_specs_cache(root_, "payments"));
  EXPECT_EQ(read_file(spec_file("payments")), "# second\n");
  std::vector<std::string> domains;
  for (const auto& entry : fs::directory_iterator(root_ / ".trelbo" / "specs"))
    domains.push_back(entry.path().filename().string());
  EXPECT_EQ(domains, std::vector<std::string>{"payments"});
  // A specs hydrate does not even create the docs folder, although the answer held a doc.
  EXPECT_FALSE(fs::exists(root_ / ".trelbo" / "docs"));
  EXPECT_EQ(read_file(marker()), "{}\n");
  EXPECT_EQ(read_cached_spec(root_, "payments").content, "# second\n");
}

TEST_F(Hydrate, SpecListAndDocHydrates) {
  link(server_);
  serve_batch({{"specs", {spec_row("architecture", "# spec\n")}},
               {"canonical_docs", {{{"name", "architecture"}, {"content", "# doc\n"}},
                                   {{"name", "data_trace"}, {"content", "# trace\n"}}}}});
  // An empty domain is no target.
  EXPECT_TRUE(hydrate_specs_cache(root_, ""));
  EXPECT_EQ(read_file(spec_file("architecture")), "# spec\n");
  EXPECT_FALSE(fs::exists(doc_file("architecture")));

  // The same answer now fills the docs folder, and the spec named architecture stays as it was.
  EXPECT_TRUE(hydrate_canonical_docs_cache(root_, "architecture"));
  EXPECT_EQ(read_file(doc_file("architecture")), "# doc\n");
  EXPECT_EQ(read_file(doc_file("data_trace")), "# trace\n");
  EXPECT_EQ(read_file(spec_file("architecture")), "# spec\n");
  // The batch holds docs but no glossary, so this call fails and stamps its key in the same way as
  // a missing spec.
  EXPECT_FALSE(hydrate_canonical_docs_cache(root_, "glossary"));
  EXPECT_TRUE(read_hydrate_attempts(root_).contains("canonical_docs:glossary"));
  EXPECT_EQ(read_cached_canonical_doc(root_, "data_trace").content, "# trace\n");
}

TEST_F(Hydrate, BatchFailuresGiveNothing) {
  struct Case {
    const char* name;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"server error", 500, {{"error", "down"}}},
      {"specs is a map", 200, {{"specs", {{"payments", "# P"}}}}},
      {"empty answer", 200, Json::object()},
      {"no usable row", 200, {{"specs", {spec_row("payments", "")}}}},
      {"an answer that is not a map", 200, Json::array({1, 2})},
  };
  link(server_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply("GET", "/api/agent/projects/42/specs-batch", c.status, c.body);
    // Force is needed because each case fails and stamps the same key, which would suppress the
    // next one.
    EXPECT_FALSE(hydrate_specs_cache(root_, std::nullopt, {.force = true}));
    // Nothing usable arrived, so the cache writer is not given a chance to create an empty folder.
    EXPECT_FALSE(fs::exists(root_ / ".trelbo" / "specs"));
    EXPECT_TRUE(read_hydrate_attempts(root_).contains("specs:*"));
  }
  // The server still gives the last case's list as its answer, which is no batch, so the direct
  // fetch yields nothing.
  EXPECT_EQ(fetch_specs_batch(root_), std::nullopt);

  core::unsetenv_value("TRELBO_API_KEY");
  // Resets the count, so the zero below speaks only for the fetch without a key.
  server_.clear_requests();
  EXPECT_EQ(fetch_specs_batch(root_), std::nullopt);
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------

TEST_F(ContextStore, ReadStateCategory) {
  // The present flag separates a file that is missing from one that has nothing usable in it. Just
  // the first case gives false; a damaged file or an absent category gives a null value with the
  // flag still true.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Json value;
    bool present;
  };
  const Case cases[] = {
      {"no file", std::nullopt, nullptr, false},
      {"a list", "- a\n", nullptr, true},
      {"not YAML", "a: [\n", nullptr, true},
      {"not UTF-8", "a: \xff\n", nullptr, true},
      {"empty", "", nullptr, true},
      {"without the category", "other: 1\n", nullptr, true},
      {"category null", "elements: null\n", nullptr, true},
      {"category a list", "elements: [x, y]\n", Json::array({"x", "y"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, as the first case needs it to be absent. Removing a
    // missing file is no error.
    fs::remove(platform() / "trelbostate.yaml");
    if (c.file) write_file(platform() / "trelbostate.yaml", *c.file);
    StateCategory got = read_state_category(root_, "elements");
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.cache_present, c.present);
  }
}

TEST_F(ContextStore, ReadDiagram) {
  EXPECT_EQ(read_diagram(root_), Json(nullptr));
  // An empty file, a list and broken YAML all give the same null as a missing file; this reader
  // has no flag to tell them apart.
  for (const char* text : {"", "- a\n", "a: [\n"}) {
    write_file(platform() / "trelbodiagram.yaml", text);
    EXPECT_EQ(read_diagram(root_), Json(nullptr)) << text;
  }
  write_file(platform() / "trelbodiagram.yaml", "nodes: {api: 1}\n");
  EXPECT_EQ(read_diagram(root_), Json({{"nodes", {{"api", 1}}}}));
}

TEST_F(ContextStore, CachedSpecAndDocReaders) {
  write_file(spec_file("payments"), "# Payments\n");
  struct utimbuf times {1714566896, 1714566896};  // 2024-05-01T12:34:56Z
  ASSERT_EQ(::utime(spec_file("payments").c_str(), &times), 0);
  CachedDocument spec = read_cached_spec(root_, "payments");
  EXPECT_EQ(spec.content, "# Payments\n");
  // The time is the file's modification time, written in UTC.
  EXPECT_EQ(spec.updated_at, "2024-05-01T12:34:56Z");
  EXPECT_EQ(read_cached_spec(root_, "billing").content, std::nullopt);

  // A domain or name from the command line that is not a slug never reaches a path.
  write_file(root_ / ".trelbo" / "outside" / "spec.md", "secret");
  write_file(root_ / ".trelbo" / "outside.md", "secret");
  // This file really exists under the name that is asked for, so an empty result shows that the
  // name was refused and not merely not found.
  write_file(root_ / ".trelbo" / "docs" / "Upper.md", "secret");
  // Joining an absolute path to a folder with the filesystem library discards the folder, so the
  // third name would lead straight to a real spec.md if it were not refused.
  const std::vector<std::string> hostile_names = {"../outside", "/etc", (root_ / ".trelbo" / "outside").string(),
                                                 "Upper", ""};
  for (const std::string& hostile : hostile_names) {
    CachedDocument got = read_cached_spec(root_, hostile);
    EXPECT_EQ(got.content, std::nullopt) << hostile;
    EXPECT_EQ(got.updated_at, std::nullopt);
    EXPECT_EQ(read_cached_canonical_doc(root_, hostile).content, std::nullopt) << hostile;
  }
  EXPECT_EQ(read_cached_canonical_doc(root_, "../outside").content, std::nullopt);

  // Bytes that are not UTF-8 read as not cached, so the next hydrate can replace them.
  write_file(doc_file("api_catalog"), "bad \xff bytes");
  EXPECT_EQ(read_cached_canonical_doc(root_, "api_catalog").content, std::nullopt);
}

TEST_F(ContextStore, ListCachedSpecs) {
  EXPECT_EQ(list_cached_specs(root_), Json::array());
  write_file(spec_file("payments"), "p");
  write_file(spec_file("api"), "a");
  write_file(spec_file("billing"), "b");
  // A domain folder without a spec.md and a loose file beside the folders are both left out of the
  // listing.
  fs::create_directories(root_ / ".trelbo" / "specs" / "empty");
  write_file(root_ / ".trelbo" / "specs" / "stray.md", "x");
  struct utimbuf newest {1714566896, 1714566896};
  ::utime(spec_file("api").c_str(), &newest);
  struct utimbuf oldest {1000000000, 1000000000};
  ::utime(spec_file("payments").c_str(), &oldest);
  // The entries are ordered by domain and not by time: billing has just been written and is the
  // newest of the three, yet it stands in the middle.
  Json listed = list_cached_specs(root_);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].dump(), R"({"domain":"api","updated_at":"2024-05-01T12:34:56Z"})");
  EXPECT_EQ(listed[1]["domain"], "billing");
  EXPECT_EQ(listed[2].dump(), R"({"domain":"payments","updated_at":"2001-09-09T01:46:40Z"})");
}

// ---------------------------------------------------------------------------------------
// Architecture summary
// ---------------------------------------------------------------------------------------

TEST(ArchitectureSummary, Lines) {
  // Each case fixes one fallback. A connection without a source shows "?", an empty label gives
  // way to the description, and an empty title to the name. A missing element name prints as
  // unnamed, while a null one prints as None. Sections left with no usable entries lose their
  // heading.
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"a plain list is the elements", R"([{"name": "a"}, {"name": "b", "type": "db"}])",
       "Architecture Overview\n\n[bold]Elements:[/bold]\n  a\n  [dim]\\[db][/dim] b\n"},
      {"null elements and nothing else", R"({"elements": null})",
       "Architecture Overview\n\nNo architecture data available.\n"},
      {"an empty list", "[]", "Architecture Overview\n\nNo architecture data available.\n"},
      {"connections only", R"({"connections": [{"target": "db"}, {"source": "a", "target": "b", "label": "", "description": "sync"}, {"source": "a", "target": "b", "label": null}]})",
       "Architecture Overview\n\n[bold]Connections:[/bold]\n  ? -> db\n  a -> b (sync)\n  a -> b\n"},
      {"element without name, empty type", R"({"elements": [{"type": "", "description": ""}]})",
       "Architecture Overview\n\n[bold]Elements:[/bold]\n  unnamed\n"},
      {"decisions", R"({"decisions": [{"title": "", "name": "N", "status": "open"}, {}, {"title": "T"}]})",
       "Architecture Overview\n\n[bold]Decisions:[/bold]\n  - N [open]\n  - unnamed\n  - T\n"},
      {"markup in a value is copied unchanged", R"([{"name": "x", "description": "see [docs] and [/red]"}])",
       "Architecture Overview\n\n[bold]Elements:[/bold]\n  x — see [docs] and [/red]\n"},
      {"values that are not text", R"([{"name": null, "type": 3, "description": true}])",
       "Architecture Overview\n\n[bold]Elements:[/bold]\n  [dim]\\[3][/dim] None — True\n"},
      {"entries that are not maps are passed over", R"({"elements": ["api", 3], "decisions": [{"title": "D"}]})",
       "Architecture Overview\n\n[bold]Decisions:[/bold]\n  - D\n"},
      {"neither a list nor a map", "null", "Architecture Overview\n\nNo architecture data available.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_architecture_txt(Json::parse(c.input)), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Staleness
// ---------------------------------------------------------------------------------------

TEST(CacheStaleness, Judgement) {
  // The clock is a local object that the global pointer refers to, so it has to be reset before
  // this function ends. The checks in the loop do not stop the test on failure, so the reset at
  // the end is still reached.
  core::FixedClock fixed(core::from_unix_seconds(kNow));  // 2025-03-04T05:06:07Z
  core::set_clock(&fixed);
  struct Case {
    const char* name;
    const char* config;
    // Empty means that no sync was recorded, which is different from a stale cache. A block that
    // is present but cannot be judged, such as one with a bad date or a threshold given as text,
    // counts as stale.
    std::optional<bool> stale;
  };
  // The age has to exceed the threshold, so exactly 24 hours is still fresh. Fractions count: 20
  // minutes is a third of an hour and stays below 0.5. The offset case is 03:30Z, about 96 minutes
  // ago and past one hour. A time without an offset is stale even six minutes later, although the
  // attempt marker reads such a time as UTC.
  const Case cases[] = {
      {"no cache key", "{}", std::nullopt},
      {"empty block", R"({"cache": {}})", std::nullopt},
      {"no last_synced", R"({"cache": {"stale_after_hours": 1}})", std::nullopt},
      {"null last_synced", R"({"cache": {"last_synced": null}})", std::nullopt},
      {"empty last_synced", R"({"cache": {"last_synced": ""}})", std::nullopt},
      {"25 hours ago", R"({"cache": {"last_synced": "2025-03-03T04:06:07Z"}})", true},
      {"23 hours ago", R"({"cache": {"last_synced": "2025-03-03T06:06:07Z"}})", false},
      {"exactly 24 hours ago", R"({"cache": {"last_synced": "2025-03-03T05:06:07Z"}})", false},
      {"90 minutes with a threshold of 1", R"({"cache": {"last_synced": "2025-03-04T03:36:07Z", "stale_after_hours": 1}})", true},
      {"20 minutes with a threshold of 0.5", R"({"cache": {"last_synced": "2025-03-04T04:46:07Z", "stale_after_hours": 0.5}})", false},
      {"in the future", R"({"cache": {"last_synced": "2025-03-05T05:06:07Z"}})", false},
      {"offset two hours east", R"({"cache": {"last_synced": "2025-03-04T05:30:00+02:00", "stale_after_hours": 1}})", true},
      {"no offset", R"({"cache": {"last_synced": "2025-03-04T05:00:00"}})", true},
      {"not a date", R"({"cache": {"last_synced": "yesterday"}})", true},
      {"threshold as text", R"({"cache": {"last_synced": "2025-03-04T05:00:00Z", "stale_after_hours": "24"}})", true},
      {"threshold null", R"({"cache": {"last_synced": "2025-03-04T05:00:00Z", "stale_after_hours": null}})", true},
      {"last_synced a number", R"({"cache": {"last_synced": 12}})", true},
      {"block not a map", R"({"cache": "yes"})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_cache_stale(Json::parse(c.config)), c.stale) << c.name;
  }
  core::set_clock(nullptr);
}

// Text stands bare at the top level but is quoted inside a list or map. Single quotes are used
// unless the text itself contains one, as in "it's". A whole number held as a double keeps its
// ".0".
TEST(PlainText, PythonForms) {
  EXPECT_EQ(core::py_str(Json("a b")), "a b");
  EXPECT_EQ(core::py_str(nullptr), "None");
  EXPECT_EQ(core::py_str(true), "True");
  EXPECT_EQ(core::py_str(7), "7");
  EXPECT_EQ(core::py_str(1.5), "1.5");
  EXPECT_EQ(core::py_str(2.0), "2.0");
  EXPECT_EQ(core::py_str(Json::parse(R"(["a", 1, null, {"k": "it's"}])")), "['a', 1, None, {'k': \"it's\"}]");
}

}  // namespace
}  // namespace trelbo::services::context_store
