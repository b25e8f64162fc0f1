#include "utils/gate_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"

namespace fs = std::filesystem;
namespace record = trelbo::utils::gate_record;
using trelbo::core::Json;

namespace {

// A folder with a `.git` folder, as the record finds a repository, and one gate file.
class GateRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = trelbo::core::make_temp_dir("trelbo-gate-record-");
    fs::create_directories(root_ / ".git");
    file_ = root_ / "scripts" / "trelbo-attestation-check.sh";
    put("#!/bin/sh\ntrelbo attest check\n");
    record::update(root_, [&](Json& content) {
      record::accept_files(content, {file_, root_ / "absent.yaml"});
      return true;
    });
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  // The files the record finds changed now, saved as a hook's check saves them.
  std::vector<std::string> changed() {
    std::vector<std::string> names;
    record::update(root_, [&](Json& content) {
      bool touched = false;
      for (const record::ChangedFile& file : record::changed_files(content, touched))
        names.push_back(file.path.filename().string() + (file.missing ? " (missing)" : ""));
      return touched;
    });
    return names;
  }

  fs::path root_;
  fs::path file_;
};

TEST_F(GateRecord, OnlyBytesTrelboDidNotWriteCount) {
  EXPECT_TRUE(changed().empty());
  // A touch, and bytes put back as they were, are no change.
  fs::last_write_time(file_, fs::last_write_time(file_) + std::chrono::seconds(5));
  EXPECT_TRUE(changed().empty());
  put("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(changed(), std::vector<std::string>{"trelbo-attestation-check.sh"});
  put("#!/bin/sh\ntrelbo attest check\n");
  EXPECT_TRUE(changed().empty());
  // trelbo's own write, told first, is none either, whenever a reader looks.
  record::note_write(file_, "#!/bin/sh\ntrelbo attest check --new\n");
  EXPECT_TRUE(changed().empty()) << "the old bytes are still trelbo's until the write";
  put("#!/bin/sh\ntrelbo attest check --new\n");
  EXPECT_TRUE(changed().empty());
  // Removed, and a gate file that appears where there was none.
  fs::remove(file_);
  EXPECT_EQ(changed(), std::vector<std::string>{"trelbo-attestation-check.sh (missing)"});
  std::ofstream(root_ / "absent.yaml") << "harness: {enforcement: false}\n";
  EXPECT_EQ(changed().size(), 2u);
}

TEST_F(GateRecord, AChangeTrelboWritesOverStaysUntilAccepted) {
  put("#!/bin/sh\nexit 0\n");
  // A command that loads the changed file, edits it and saves it must not make the
  // change trelbo's.
  record::note_write(file_, "#!/bin/sh\nexit 0\n# saved\n");
  put("#!/bin/sh\nexit 0\n# saved\n");
  EXPECT_EQ(changed(), std::vector<std::string>{"trelbo-attestation-check.sh"});
  record::update(root_, [&](Json& content) {
    record::accept_files(content, {file_});
    return true;
  });
  EXPECT_TRUE(changed().empty());
}

TEST(GateRecordText, AHookCountsWhatDecidesWhetherTrelbosBlockRuns) {
  const std::string block = "# >>> trelbo pre-commit >>>\nrun\n# <<< trelbo pre-commit <<<\n";
  const std::string hook = "#!/bin/sh\n" + block;
  EXPECT_EQ(record::counted_text(hook + "npm test\n"), hook);
  EXPECT_EQ(record::counted_text("no block here\n"), "no block here\n");
  // The user's own commands before the block, as husky's scripts hold them: their
  // edits do not count.
  for (const std::string mine : {"npx lint-staged\n", "npm test && echo \"tests passed\"\n",
                                 "# run the linters first\npnpm run lint | tee lint.log\n\n"}) {
    SCOPED_TRACE(mine);
    EXPECT_EQ(record::counted_text(mine + block), block);
    EXPECT_EQ(record::counted_text("#!/bin/sh\n" + mine + block), hook);
  }
  // Lines that may end the script or change what the block runs: all before it counts.
  for (const std::string ending :
       {"exit 0\n", "[ -n \"$CI\" ] && exit 0\n", "exec true\n", "trap 'exit 0' EXIT\n", "PATH=/nowhere\n",
        "cd /tmp\n", ". ./other.sh\n", "if false; then\n", "alias bash=true\n", ": <<'SKIP'\n",
        "kill $$\n", "echo \"don't\"\n", "f() { :; }\n", "npm test \\\n"}) {
    SCOPED_TRACE(ending);
    EXPECT_EQ(record::counted_text("npx lint-staged\n" + ending + block), "npx lint-staged\n" + ending + block);
  }
}

}  // namespace
