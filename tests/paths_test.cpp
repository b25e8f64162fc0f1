/*
 * Pins how the path functions turn a repository root, and sometimes a name, into locations under
 * `.trelbo`. One group of tests compares results with literal paths or with each other, so moving
 * a file shows up here as a failure. Another feeds names that come from outside, such as slugs,
 * keys and commits, and expects `UnsafeNameError` before any path comes back. A further test uses
 * a real temporary folder to show that building a path creates nothing. The tests share only the
 * constant root and can run in any order.
 */
#include "paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace trelbo::paths {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// No test here creates this folder; comparisons against it are between path values, not files.
const fs::path kRoot = "/work/repo";

// Works on the text of the paths alone, without following links. From `/work/repo/.trelbo`,
// `/work/repo/.trelbo/docs` becomes `docs` and passes, while `/work/repo/.trelbolog` becomes
// `../.trelbolog` and fails.
bool inside(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_relative(dir);
  // An empty result means no relative path exists, for instance between an absolute and a relative
  // path, so it must be ruled out before `begin()` is dereferenced.
  return !rel.empty() && *rel.begin() != "..";
}

TEST(Paths, EveryLocationLiesInsideTheRepositoryDirectory) {
  // The list is kept by hand: a new location is covered only once it is added here. The label
  // beside each path identifies it in a failure message.
  const std::vector<std::pair<const char*, fs::path>> locations = {
      {"platform_dir", platform_dir(kRoot)},
      {"attestations_dir", attestations_dir(kRoot)},
      {"changes_dir", changes_dir(kRoot)},
      {"specs_dir", specs_dir(kRoot)},
      {"canonical_docs_dir", canonical_docs_dir(kRoot)},
      {"skills_dir", skills_dir(kRoot)},
      {"guidance_dir", guidance_dir(kRoot)},
      {"ledger_dir", ledger_dir(kRoot)},
      {"logs_dir", logs_dir(kRoot)},
      {"config_yaml", config_yaml(kRoot)},
      {"log_jsonl", log_jsonl(kRoot)},
      {"commit_attestation", commit_attestation(kRoot)},
      {"example_attestation", example_attestation(kRoot)},
      {"hydrate_attempts_yaml", hydrate_attempts_yaml(kRoot)},
      {"memories_file", memories_file(kRoot)},
      {"attention_jsonl", attention_jsonl(kRoot)},
      {"sync_log", sync_log(kRoot)},
      {"state_yaml", state_yaml(kRoot)},
      {"rules_yaml", rules_yaml(kRoot)},
      {"ledger_jsonl", ledger_jsonl(kRoot, "add-auth")},
      {"ledger_pointer", ledger_pointer(kRoot, "claude-code-7f3a-b-c")},
      {"archived_ledger", archived_ledger(kRoot, "HEAD")},
  };
  for (const auto& [name, path] : locations) {
    EXPECT_TRUE(inside(path, kRoot / ".trelbo")) << name << " = " << path;
  }
  // `inside` would accept the folder itself too, since its relative path is `.`, so the base needs
  // an exact comparison.
  EXPECT_EQ(repo_dir(kRoot), kRoot / ".trelbo");
}

TEST(Paths, FixedLocationsOthersRelyOn) {
  EXPECT_EQ(platform_dir(kRoot), kRoot / ".trelbo/.platform");
  EXPECT_EQ(config_yaml(kRoot), kRoot / ".trelbo/.platform/config.yaml");
  EXPECT_EQ(log_jsonl(kRoot), kRoot / ".trelbo/.platform/log.jsonl");
  EXPECT_EQ(commit_attestation(kRoot), kRoot / ".trelbo/.commit-attestation.yaml");
  EXPECT_EQ(changes_dir(kRoot), kRoot / ".trelbo/changes");
  EXPECT_EQ(specs_dir(kRoot), kRoot / ".trelbo/specs");
  EXPECT_EQ(canonical_docs_dir(kRoot), kRoot / ".trelbo/docs");
  EXPECT_EQ(attention_jsonl(kRoot), kRoot / ".trelbo/state/attention.jsonl");
  EXPECT_EQ(sync_log(kRoot), kRoot / ".trelbo/.platform/logs/sync.log");
  EXPECT_EQ(example_attestation(kRoot).filename(), "example-attestation.yaml");
  EXPECT_NE(example_attestation(kRoot), legacy_example_attestation(kRoot));
  EXPECT_EQ(legacy_example_attestation(kRoot), kRoot / ".trelbo/example-attestation.md");
  EXPECT_EQ(legacy_log(kRoot), kRoot / ".trelbolog");
  // The old layouts were a file or a flat directory called .trelbo.
  EXPECT_EQ(legacy_dir(kRoot), kRoot / ".trelbo");
}

TEST(Paths, CacheDocumentsAreTheFilesTheCacheWriterWrites) {
  // The named functions must agree with `resolve` given the bare file name; renaming a document on
  // one side alone breaks the match.
  EXPECT_EQ(state_yaml(kRoot), resolve(kRoot, "trelbostate.yaml"));
  EXPECT_EQ(map_yaml(kRoot), resolve(kRoot, "trelbomap.yaml"));
  EXPECT_EQ(rules_yaml(kRoot), resolve(kRoot, "trelborules.yaml"));
  EXPECT_EQ(diagram_yaml(kRoot), resolve(kRoot, "trelbodiagram.yaml"));
  // The equalities above would still hold if both sides moved together, so the parent folder is
  // checked separately.
  EXPECT_EQ(state_yaml(kRoot).parent_path(), platform_dir(kRoot));
  EXPECT_EQ(memories_file(kRoot).parent_path(), platform_dir(kRoot));
  EXPECT_EQ(spec_md(kRoot, "billing"), specs_dir(kRoot) / "billing" / "spec.md");
  EXPECT_EQ(canonical_doc(kRoot, "data_model_catalog"), canonical_docs_dir(kRoot) / "data_model_catalog.md");
}

TEST(Paths, LedgerFilesAndPointersShareOneDirectoryWithoutClashing) {
  fs::path ledger = ledger_jsonl(kRoot, "adhoc-20240102-10");
  fs::path pointer = ledger_pointer(kRoot, "claude-code-7f3a-b-c");
  EXPECT_EQ(ledger.parent_path(), ledger_dir(kRoot));
  EXPECT_EQ(pointer.parent_path(), ledger_dir(kRoot));
  EXPECT_EQ(ledger.filename(), "adhoc-20240102-10.jsonl");
  // Live ledgers are listed as "*.jsonl"; a pointer never looks like one.
  EXPECT_EQ(pointer.filename(), ".active-claude-code-7f3a-b-c");
  // The leading dot is the only one in this name, and std::filesystem does not count it as
  // starting an extension, so `extension()` is empty. Keys containing a dot, like `a.b`, are
  // refused, which keeps a key from adding a `.jsonl` ending.
  EXPECT_NE(pointer.extension(), ".jsonl");
  EXPECT_EQ(change_dir(kRoot, "add-auth"), changes_dir(kRoot) / "add-auth");
}

TEST(Paths, ArchivedLedgerLiesBesideTheCommitArchive) {
  const std::string sha1(40, 'a');
  const std::string sha256(64, '0');
  // Covers both full hash lengths, 40 and 64 digits, and the two words accepted in place of a
  // hash. For `HEAD` the pair is `HEAD.ledger.jsonl` and `HEAD.yaml`.
  for (const std::string& commit : {sha1, sha256, std::string("unknown"), std::string("HEAD")}) {
    EXPECT_EQ(archived_ledger(kRoot, commit).parent_path(), attestations_dir(kRoot));
    EXPECT_EQ(archived_ledger(kRoot, commit).filename(), commit + ".ledger.jsonl");
    EXPECT_EQ(archived_attestation(kRoot, commit).filename(), commit + ".yaml");
  }
}

TEST(Paths, NothingIsTouchedOnDisk) {
  const fs::path parent = trelbo::core::make_temp_dir("trelbo-paths-");
  // Stops here on failure, because an empty parent would turn the root below into a path relative
  // to the working directory.
  ASSERT_FALSE(parent.empty());
  // The parent really exists, so a stray attempt to create this folder could succeed and be
  // noticed.
  const fs::path root = parent / "never-created";
  (void)ledger_pointer(root, "key");
  (void)sync_log(root);
  (void)spec_md(root, "d");
  EXPECT_FALSE(fs::exists(root));
  fs::remove_all(parent);
}

// One row per function that takes a name: `refused` holds the names particular to that function,
// and the test adds the shared ones.
struct Refusal {
  const char* operation;
  std::function<fs::path(std::string_view)> build;
  std::vector<std::string> refused;
  std::vector<std::string> accepted;
};

TEST(Paths, OutsideNamesAreCheckedBeforeAPathIsBuilt) {
  // Names no builder may accept. The explicit length 3 keeps the embedded NUL; without it the
  // string would end at `x`, an ordinary name.
  const std::vector<std::string> traversal = {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd",
                                              std::string("x\0y", 3)};
  // Rows pair values on both sides of a limit: 128 characters pass and 129 fail for slugs and
  // keys, and a commit of 40 or 64 digits passes where 41 or 63 fails. Case counts as well: `HEAD`
  // is accepted, `head` is not.
  std::vector<Refusal> cases = {
      {"ledger_jsonl", [](std::string_view v) { return ledger_jsonl(kRoot, v); },
       {"Upper", "-lead", "_lead", "with space", "slug\n", std::string(129, 'a')},
       {"a", "add-auth", "data_trace", "adhoc-20240102-1", std::string(128, 'a')}},
      {"change_dir", [](std::string_view v) { return change_dir(kRoot, v); }, {"Add"}, {"add-auth"}},
      {"spec_md", [](std::string_view v) { return spec_md(kRoot, v); }, {"Billing"}, {"billing"}},
      {"canonical_doc", [](std::string_view v) { return canonical_doc(kRoot, v); }, {"API"}, {"api_catalog"}},
      {"ledger_pointer", [](std::string_view v) { return ledger_pointer(kRoot, v); },
       {"a.b", std::string(129, 'k'), "key\n"},
       {"default", "claude-code-7f3a-b-c", "codex-cli-\xc3\xa4\xc3\xb6", std::string(128, 'k')}},
      {"archived_ledger", [](std::string_view v) { return archived_ledger(kRoot, v); },
       {"abc1234", std::string(40, 'A'), std::string(41, 'a'), std::string(63, 'a'), "head"},
       {std::string(40, 'f'), std::string(64, 'f'), "unknown", "HEAD"}},
      {"archived_attestation", [](std::string_view v) { return archived_attestation(kRoot, v); },
       {"unknown.yaml"}, {"unknown"}},
      {"resolve", [](std::string_view v) { return resolve(kRoot, v); },
       {"C:evil"}, {"trelbostate.yaml", "architecture.txt", "system-context.md"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> refused = c.refused;
    // Each builder meets the eight shared names besides its own, so `ledger_jsonl` is tried with 6
    // + 8 = 14.
    refused.insert(refused.end(), traversal.begin(), traversal.end());
    for (const std::string& name : refused) {
      EXPECT_THROW(c.build(name), UnsafeNameError) << c.operation << "(" << name << ")";
    }
    // Without these, a check that refused everything would pass the test.
    for (const std::string& name : c.accepted) {
      EXPECT_NO_THROW(c.build(name)) << c.operation << "(" << name << ")";
    }
  }
}

TEST(Paths, RefusalNamesTheValue) {
  try {
    ledger_jsonl(kRoot, "../../etc");
    // Reached only when nothing was thrown; otherwise control goes straight to the handler.
    FAIL() << "accepted";
  } catch (const UnsafeNameError& error) {
    EXPECT_THAT(error.what(), HasSubstr("change slug"));
    // The message must say which kind of name was wrong and quote the value unchanged, slashes and
    // dots included.
    EXPECT_THAT(error.what(), HasSubstr("'../../etc'"));
  }
}

}  // namespace
}  // namespace trelbo::paths
