// scripts/check-floors run on small source trees: what it lets through and what it
// refuses, so a checker that passed everything would not go unnoticed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "support/build_paths.hpp"

namespace trelbo::testing {
namespace {

namespace fs = std::filesystem;

// A file below src/ and its text.
using SourceFile = std::pair<std::string, std::string>;

// One tree and the verdict expected for it. Paths in `files` are relative to the temporary
// directory that plays src/, so their first folder is the room, and a file with no folder is named
// by its stem, as "cli" is for cli.cpp.
struct FloorCase {
  std::string name;
  std::vector<SourceFile> files;
  bool passes;
  std::string reported;  // a line the refusal names; empty when it passes

  // GoogleTest finds this by argument-dependent lookup and shows the name in messages instead of
  // dumping the struct's bytes.
  friend void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }
};

class CheckFloors : public ::testing::TestWithParam<FloorCase> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/trelbo-check-floors-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    src_ = tmpl;
  }
  void TearDown() override { fs::remove_all(src_); }

  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the script starts. A top-level file such as cli.cpp has src_ itself as parent, which already
  // exists.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((src_ / relative).parent_path());
    std::ofstream(src_ / relative) << text;
  }

  fs::path src_;
};

TEST_P(CheckFloors, Tree) {
  const FloorCase& c = GetParam();
  for (const auto& [path, text] : c.files) write(path, text);
  const fs::path script = fs::path(TRELBO_SOURCE_DIR) / "scripts" / "check-floors";
  core::RunResult run = core::run({"python3", script.string(), src_.string()});
  // Stops here because the exit code and stderr mean nothing for a process that never started.
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_code == 0, c.passes) << run.err;
  // A substring match, so a case may leave out the leading "path:line:" when only the rooms
  // matter.
  if (!c.reported.empty()) EXPECT_NE(run.err.find(c.reported), std::string::npos) << run.err;
  // Exit code 0 is not enough for a passing tree: stderr must be silent too.
  if (c.passes) EXPECT_EQ(run.err, "");
}

// Case names become test names, so they must be unique and free of spaces and punctuation. In
// UpwardFromAFolder the include comes after a system include and a blank line, hence ":3:", and
// its blanks around the # check that loose spacing hides nothing.
INSTANTIATE_TEST_SUITE_P(
    Includes, CheckFloors,
    ::testing::Values(
        FloorCase{"DownwardAndOwnRoom",
                  {{"core/text.hpp", "#pragma once\n"},
                   {"agents/base.hpp", "#pragma once\n"},
                   {"agents/base.cpp", "#include \"agents/base.hpp\"\n#include \"core/text.hpp\"\n"},
                   {"cli.cpp", "#include \"core/text.hpp\"\n"}},
                  true,
                  ""},
        FloorCase{"UpwardFromAFolder",
                  {{"commands/mcp.hpp", "#pragma once\n"},
                   {"services/guardrails.cpp", "#include <vector>\n\n  #  include \"commands/mcp.hpp\"\n"}},
                  false,
                  "services/guardrails.cpp:3: services includes commands/mcp.hpp"},
        FloorCase{"UpwardFromATopLevelFile",
                  {{"commands/add.hpp", "#pragma once\n"}, {"cli.cpp", "#include \"commands/add.hpp\"\n"}},
                  false,
                  "cli.cpp:1: cli includes commands/add.hpp"},
        FloorCase{"SidewaysBetweenRoomsOfOneFloorHeight",
                  {{"display/markup.hpp", "#pragma once\n"},
                   {"protocol/http_client.cpp", "#include \"display/markup.hpp\"\n"}},
                  false,
                  "protocol includes display/markup.hpp"},
        FloorCase{"ARoomWithoutAFloor",
                  {{"extras/thing.cpp", "#include <string>\n"}},
                  false,
                  "room 'extras' has no floor"},
        FloorCase{"ALibraryHeaderIsOutsideTheMap",
                  {{"core/sqlite_ro.cpp", "#include \"sqlite3.h\"\n#include \"CLI/CLI.hpp\"\n"}},
                  true,
                  ""},
        FloorCase{"CommentedAndOtherFilesAreNotRead",
                  {{"commands/add.hpp", "#pragma once\n"},
                   {"core/notes.cpp", "// #include \"commands/add.hpp\"\n"},
                   {"core/notes.txt", "#include \"commands/add.hpp\"\n"}},
                  true,
                  ""}),
    [](const ::testing::TestParamInfo<FloorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace trelbo::testing
