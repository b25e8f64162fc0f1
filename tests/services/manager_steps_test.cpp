/*
 * Installs hook steps into lefthook and pre-commit config files, takes them out again, and
 * compares the files byte by byte. Both tests are tables of cases run on real files in a temporary
 * folder that the fixture makes for each test. The first table holds layouts that accept the
 * steps: a check at pre-commit and a capture at post-commit go in, are looked up again, are
 * installed a second time, and are removed. The second holds files that an install must report on
 * without changing.
 */
#include "services/manager_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "services/hook_wiring.hpp"
#include "support/test_tree.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The lookups in the first test search for the script's file name alone, so a script renamed here
// must be renamed there too.
constexpr const char* kCheck = "bash scripts/trelbo-attestation-check.sh";
constexpr const char* kCapture = "bash scripts/trelbo-post-commit-upload.sh";

class ManagerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = fs::temp_directory_path() / ("trelbo-steps-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a run that ended before TearDown may have left a folder of this
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { support::remove_test_tree(dir_); }

  std::string read(const fs::path& path) const { return core::read_file(path).value_or("<missing>"); }
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on, already marked as
  // failed.
  void write(const fs::path& path, const std::string& text) const { ASSERT_TRUE(core::atomic_write(path, text)); }

  fs::path dir_;
};

// The pre-commit framework's name of a stage, as pre-commit before 3.2 reads it.
std::string word(std::string_view stage) { return stage == "pre-commit" ? "commit" : std::string(stage); }

// Layouts people write: the step goes in last in its hook's list, the file reads as
// before plus the step, installing again changes nothing, and removal gives back
// every byte (a file trelbo created goes again).
TEST_F(ManagerSteps, TheStepGoesLastAndRemovalGivesTheBytesBack) {
  struct Case {
    const char* name;
    ManagerKind kind;
    const char* file;
    std::optional<std::string> text;  // nullopt: no file yet
    const char* last_before;          // the step comes after this text ("" for none)
  };
  const std::vector<Case> cases = {
      {"lefthook, no file", ManagerKind::lefthook, "lefthook.yml", std::nullopt, ""},
      {"lefthook, other hooks only", ManagerKind::lefthook, "lefthook.yml",
       "pre-push:\n  commands:\n    test:\n      run: make test\n", "make test"},
      {"lefthook commands", ManagerKind::lefthook, "lefthook.yml",
       "pre-commit:\n  parallel: false\n  commands:\n    fmt:\n      run: cargo fmt --check\n      stage_fixed: true\n"
       "    # tests last\n    test:\n      run: cargo test\n\npost-merge:\n  commands:\n    deps:\n      run: npm ci\n",
       "cargo test"},
      {"lefthook jobs, list at the key's indentation", ManagerKind::lefthook, ".lefthook.yml",
       "pre-commit:\n  jobs:\n  - name: lint\n    run: npm run lint\n  - run: npx prettier --check .\n", "prettier"},
      {"lefthook jobs, indented list", ManagerKind::lefthook, "lefthook.yml",
       "pre-commit:\n  jobs:\n    - name: lint\n      run: npm run lint\n", "npm run lint"},
      {"lefthook section with no commands", ManagerKind::lefthook, "lefthook.yml", "pre-commit:\n  parallel: true\n",
       "parallel"},
      {"lefthook without a final line end", ManagerKind::lefthook, "lefthook.yml", "pre-push:\n  commands: {}", "{}"},
      {"pre-commit, compact list", ManagerKind::pre_commit_framework, ".pre-commit-config.yaml",
       "default_install_hook_types: [pre-commit]\nrepos:\n- repo: https://github.com/psf/black\n  rev: 24.1.0\n"
       "  hooks:\n  - id: black\n", "id: black"},
      {"pre-commit, indented list and a key after", ManagerKind::pre_commit_framework, ".pre-commit-config.yaml",
       "repos:\n  - repo: local\n    hooks:\n      - id: gofmt\n        name: gofmt\n        entry: gofmt -l .\n"
       "        language: system\nfail_fast: false\n", "gofmt -l"},
  };
  // The loop variable must stay a reference: its address minus cases.data() is the case's index,
  // so the third case runs in folder "2".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each in a folder of its own: lefthook reads only the first of its files it finds.
    const fs::path folder = dir_ / std::to_string(&c - cases.data());
    fs::create_directories(folder);
    const fs::path file = folder / c.file;
    // With no text only the folder exists, and the install has to create the file itself.
    if (c.text) write(file, *c.text);
    const Json before = c.text ? core::yaml_load(*c.text) : Json();
    // Both steps go into the same file, so the second install works on the first one's result. The
    // framework's stage word is "commit" for the first and plain "post-commit" for the second.
    for (const auto& [stage, command] : {std::pair{"pre-commit", kCheck}, {"post-commit", kCapture}}) {
      const StepEdit edit = install_manager_step(file, c.kind, stage, command, word(stage));
      EXPECT_TRUE(edit.placed) << edit.message << "\n" << read(file);
      EXPECT_TRUE(edit.changed);
    }
    const std::string installed = read(file);
    const Json after = core::yaml_load(installed);
    if (c.kind == ManagerKind::lefthook) {
      EXPECT_TRUE(lefthook_step_file(folder, "pre-commit", "trelbo-attestation-check.sh").has_value()) << installed;
      EXPECT_TRUE(lefthook_step_file(folder, "post-commit", "trelbo-post-commit-upload.sh").has_value()) << installed;
    } else {
      EXPECT_TRUE(pre_commit_config_runs(folder, "pre-commit", "trelbo-attestation-check.sh")) << installed;
      EXPECT_TRUE(pre_commit_config_runs(folder, "post-commit", "trelbo-post-commit-upload.sh")) << installed;
      // Post-commit was installed second, so its hook opens the last repo in the list.
      EXPECT_EQ(after["repos"].back()["hooks"][0]["id"], "trelbo-capture");
    }
    // An empty last_before has a zero first character, which skips the check. This compares order
    // only; that the step is there at all is shown by the lookups above.
    if (*c.last_before) EXPECT_LT(installed.find(c.last_before), installed.find(kCheck)) << installed;
    // The user's own keys are all there as they were.
    if (before.is_object())
      for (const auto& [key, value] : before.items())
        if (key != "pre-commit" && key != "repos") EXPECT_EQ(after[key], value) << key;

    for (const auto& [stage, command] : {std::pair{"pre-commit", kCheck}, {"post-commit", kCapture}})
      EXPECT_FALSE(install_manager_step(file, c.kind, stage, command, word(stage)).changed);
    // The flag is only the install's own report; the bytes show that the file really stayed the
    // same.
    EXPECT_EQ(read(file), installed);

    // One call takes out both steps, as it is given neither a stage nor a manager kind.
    EXPECT_TRUE(remove_manager_steps(file));
    if (c.text) EXPECT_EQ(read(file), *c.text);
    else EXPECT_FALSE(fs::exists(file));
    // With nothing left to remove the answer is false, also when the first removal deleted the
    // file.
    EXPECT_FALSE(remove_manager_steps(file));
  }
}

// A layout the edit cannot place the step in, and a step the user wrote, are left as
// they are; the answer says what to add.
TEST_F(ManagerSteps, WhatCannotTakeTheStepIsLeftAlone) {
  struct Case {
    const char* name;
    ManagerKind kind;
    const char* file;
    std::string text;
    // Tells whether the step is in the file after the call, whoever put it there: the user's own
    // command gives placed true with changed false.
    bool placed;
  };
  const std::vector<Case> cases = {
      {"lefthook flow style", ManagerKind::lefthook, "lefthook.yml", "pre-commit: {commands: {lint: {run: x}}}\n", false},
      {"pre-commit, empty flow list", ManagerKind::pre_commit_framework, ".pre-commit-config.yaml", "repos: []\n", false},
      {"not YAML", ManagerKind::lefthook, "lefthook.yml", "pre-commit:\n  commands: [\n", false},
      // trelbo's block is YAML, which lefthook's JSON reader refuses.
      {"lefthook's JSON", ManagerKind::lefthook, "lefthook.json",
       "{\n  \"pre-commit\": {\n    \"commands\": {\n      \"lint\": {\n        \"run\": \"x\"\n      }\n    }\n  }\n}\n", false},
      {"the user's own command", ManagerKind::lefthook, "lefthook.yml",
       std::string("pre-commit:\n  commands:\n    trelbo:\n      run: ") + kCheck + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    write(file, c.text);
    const StepEdit edit = install_manager_step(file, c.kind, "pre-commit", kCheck, "commit");
    EXPECT_EQ(edit.placed, c.placed) << edit.message;
    EXPECT_FALSE(edit.changed);
    // The words "by hand" are part of what is tested, so a reworded message must keep them.
    if (!c.placed) EXPECT_NE(edit.message.find("by hand"), std::string::npos) << edit.message;
    EXPECT_EQ(read(file), c.text);
    // The user's entry is named trelbo and runs the same command, yet removal must not take it for
    // an installed step.
    EXPECT_FALSE(remove_manager_steps(file));
    // These cases share one folder, so each file goes before the next is written, and no
    // lefthook.yml lies beside lefthook.json.
    fs::remove(file);
  }
}

}  // namespace
}  // namespace trelbo::services
