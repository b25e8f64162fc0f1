#include "tools/search_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "tool_test_support.hpp"

namespace trelbo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::ToolTest;
namespace fs = std::filesystem;

// The files (display paths) that hold a match.
std::set<std::string> files_of(const ToolResult& result) {
  std::set<std::string> files;
  for (const auto& entry : result.items()) files.insert(entry.substr(0, entry.find(':')));
  return files;
}

class Grep : public ToolTest {
 protected:
  std::vector<std::string> found(const std::string& pattern, const std::string& path = ".",
                                 int max_results = 100) {
    ToolResult result = grep(pattern, root_, path, max_results);
    EXPECT_TRUE(result.success) << pattern << " in " << path << ": " << result.error.value_or("");
    EXPECT_EQ(result.error, std::nullopt);
    return result.items();
  }
};

TEST_F(Grep, WalksTheTreeSkippingHiddenAndListedDirectories) {
  for (const char* file :
       {"README.md", "src/main.py", ".env", "config/.env", "pkg.egg-info/x", "Build/x", ".github/ci.yml",
        ".github/.deep/y", "node_modules/pkg/z", "a/node_modules/z", "__pycache__/c", "venv/v", "dist/d",
        "build/b", "src/build/b", "*.egg-info/e", ".git/config"})
    write(file, "needle\n");

  ToolResult everything = grep("needle", root_);
  ASSERT_TRUE(everything.success);
  // Credential files (".env" at any depth) are never searched, like hidden folders.
  EXPECT_THAT(files_of(everything), UnorderedElementsAre("README.md", "src/main.py", "pkg.egg-info/x", "Build/x"));

  // Named directories are searched in full; components count from the searched one.
  ToolResult github = grep("needle", root_, ".github");
  EXPECT_THAT(files_of(github), UnorderedElementsAre(".github/ci.yml"));
  ToolResult modules = grep("needle", root_, "node_modules/pkg");
  EXPECT_THAT(files_of(modules), UnorderedElementsAre("node_modules/pkg/z"));
}

TEST_F(Grep, AnswersFileLineContentWithRootRelativePaths) {
  std::string main_py;
  for (int i = 1; i < 10; ++i) main_py += "# " + std::to_string(i) + "\n";
  main_py += "def hello():\n    return 1\n";
  write("src/main.py", main_py);
  write("README.md", "def  top():\n");

  EXPECT_THAT(found("def\\s+\\w+", "src"), ElementsAre("src/main.py:10:def hello():"));
  EXPECT_THAT(found("top", "."), ElementsAre("README.md:1:def  top():"));
  EXPECT_THAT(found("hello", (root_ / "src/main.py").string()), ElementsAre("src/main.py:10:def hello():"));
  EXPECT_THAT(found("(?i)HELLO", "src/main.py"), ElementsAre("src/main.py:10:def hello():"));
}

TEST_F(Grep, SplitsLinesLikeTheFileReader) {
  write("crlf.txt", "one\r\ntwo\r\n");
  write("ff.txt", "a\x0c" "b\nneedle\n");
  write("latin.txt", "caf\xe9\n");
  write("empty.txt", "");
  write("final.txt", "x\n");

  EXPECT_THAT(found("o$", "crlf.txt"), ElementsAre("crlf.txt:2:two"));
  EXPECT_THAT(found("needle", "ff.txt"), ElementsAre("ff.txt:3:needle"));
  EXPECT_THAT(found("caf\xc3\xa9$", "latin.txt"), ElementsAre("latin.txt:1:caf\xc3\xa9"));
  EXPECT_THAT(found("", "empty.txt"), IsEmpty());
  EXPECT_THAT(found("^$", "final.txt"), IsEmpty());
}

TEST_F(Grep, CapsResultsAndSizesAndSkipsBinaries) {
  write("two.txt", "hit 1\nhit 2\n");
  std::string exact(search_ops::MAX_FILE_SIZE, 'a');
  exact.replace(0, 4, "big\n");
  write("exact.txt", exact);
  write("over.txt", exact + "a");
  write("blob.bin", std::string("hit\0", 4));

  EXPECT_THAT(found("hit", "two.txt", 1), ElementsAre("two.txt:1:hit 1"));
  // In a file the cap is tested after an append; in a tree, before each entry.
  EXPECT_THAT(found("hit", "two.txt", 0), ElementsAre("two.txt:1:hit 1"));
  EXPECT_THAT(found("hit", ".", 0), IsEmpty());

  EXPECT_THAT(found("^big$", "exact.txt"), ElementsAre("exact.txt:1:big"));
  EXPECT_EQ(grep("big", root_, "over.txt").error, "File too large: over.txt");
  EXPECT_THAT(files_of(grep("^big$", root_)), UnorderedElementsAre("exact.txt"));

  EXPECT_THAT(found("hit", "blob.bin"), IsEmpty());
  EXPECT_THAT(files_of(grep("hit", root_)), UnorderedElementsAre("two.txt"));
}

TEST_F(Grep, ReportsBadInputWithExactMessages) {
  write("a.txt", "a\n");
  mkdir("dir");
  fifo("pipe");
  const std::string with_nul("x\0y", 3);
  struct Case {
    std::string pattern;
    std::string path;
    std::string error;
  } cases[] = {
      {"(unclosed", ".", "Invalid regex pattern: (unclosed"},
      {"a", "../x", "Path outside repository: ../x"},
      {"a", "/etc", "Absolute path outside repository: /etc"},
      {"a", "Error: /../../x", "Path outside repository: /../../x"},
      {"a", "nope", "Path not found: nope"},
      {"a", "pipe", "Invalid path type: pipe"},
  };
  for (const auto& c : cases) {
    ToolResult result = grep(c.pattern, root_, c.path);
    EXPECT_FALSE(result.success) << c.path;
    EXPECT_FALSE(result.has_data());
    EXPECT_EQ(result.error, c.error);
  }
  EXPECT_THAT(*grep("a", root_, with_nul).error, StartsWith("Invalid path '" + with_nul + "': "));
}

TEST_F(Grep, StaysInsideTheRepositoryThroughLinks) {
  write("../outside/secret.txt", "needle\n");
  write("real.txt", "needle\n");
  link("out_file.txt", base_ / "outside/secret.txt");
  link("out_dir", base_ / "outside");
  link("alias.txt", "real.txt");
  link("loop", "loop");
  fifo("pipe");  // met in the walk: passed over without blocking

  // In a walk a linked file keeps its own name; links leading outside are passed over.
  EXPECT_THAT(files_of(grep("needle", root_)), UnorderedElementsAre("real.txt", "alias.txt"));
  // Named directly, the confined (canonical) path is shown.
  EXPECT_THAT(found("needle", "alias.txt"), ElementsAre("real.txt:1:needle"));
  EXPECT_EQ(grep("needle", root_, "out_file.txt").error, "Path outside repository: out_file.txt");
  EXPECT_EQ(grep("needle", root_, "out_dir").error, "Path outside repository: out_dir");
}

TEST_F(Grep, BoundsHostilePatternsTimeAndAnswerSize) {
  write("a.txt", std::string(25, 'a') + "!\nplain\n");
  SearchLimits tight;
  tight.regex.match_limit = 1000;
  ToolResult redos = grep("(a+)+$", root_, ".", 100, tight);
  EXPECT_FALSE(redos.success);
  EXPECT_EQ(redos.error, "Regex pattern too complex: (a+)+$");

  SearchLimits no_time;
  no_time.time_budget = std::chrono::milliseconds(0);
  ToolResult late = grep("plain", root_, ".", 100, no_time);
  EXPECT_FALSE(late.success);
  EXPECT_THAT(*late.error, StartsWith("Search timed out after "));

  write("many.txt", "x\nx\nx\nx\n");
  SearchLimits small;
  small.max_results_ceiling = 2;
  EXPECT_EQ(grep("x", root_, "many.txt", 100, small).items().size(), 2u);
  small.max_results_ceiling = 100;
  small.max_total_bytes = 1;
  EXPECT_EQ(grep("x", root_, "many.txt", 100, small).items().size(), 1u);
}

TEST_F(Grep, UnreadableFilesFailAloneAndArePassedOverInAWalk) {
  write("open.txt", "needle\n");
  fs::permissions(write("locked.txt", "needle\n"), fs::perms::none);
  std::string answer = without_privileges([&] {
    return grep("needle", root_, "locked.txt").error.value_or("-") + "|" +
           core::join(grep("needle", root_).items(), ",");
  });
  EXPECT_EQ(answer, "Cannot read file: locked.txt|open.txt:1:needle");
}

// The one line scan of both searches: where lines end, and each way it ends.
TEST(ScanLines, SplitsStopsAndGivesUpAsAsked) {
  const auto regex = core::Regex::try_compile("x");
  ASSERT_TRUE(regex);
  struct Case {
    const char* name;
    std::string text;
    LineBreaks breaks;
    std::size_t keep;  // matches taken before on_match says stop (0: all)
    std::vector<std::string> seen;
    LineScan::End end;
  };
  const std::vector<Case> cases = {
      {"every break", "x1\fx2\r\nx3\n", LineBreaks::every, 0, {"1:x1", "2:x2", "3:x3"}, LineScan::End::done},
      {"newline only", "x1\fx2\nx3\n", LineBreaks::newline_only, 0, {"1:x1\fx2", "2:x3"}, LineScan::End::done},
      {"the last line without a break", "a\nx", LineBreaks::newline_only, 0, {"2:x"}, LineScan::End::done},
      {"stopped at the first", "x\nx\n", LineBreaks::every, 1, {"1:x"}, LineScan::End::stopped},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    const LineScan scan = scan_lines(
        c.text, *regex, c.breaks,
        [&](std::size_t number, std::string_view line) {
          seen.push_back(std::to_string(number) + ":" + std::string(line));
          return c.keep == 0 || seen.size() < c.keep;
        },
        [] { return false; });
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(scan.end, c.end) << c.name;
  }

  int asked = 0;
  const LineScan late = scan_lines("x\nx\nx", *regex, LineBreaks::every,
                                   [](std::size_t, std::string_view) { return true; }, [&] { return ++asked == 2; });
  EXPECT_EQ(late.end, LineScan::End::timed_out);
  EXPECT_EQ(late.line, 2u);

  const auto costly = core::Regex::try_compile("(a+)+$", {}, core::RegexLimits{.total_step_limit = 1000});
  ASSERT_TRUE(costly);
  const LineScan complex = scan_lines("ok\n" + std::string(40, 'a') + "!", *costly, LineBreaks::newline_only,
                                      [](std::size_t, std::string_view) { return true; }, [] { return false; });
  EXPECT_EQ(complex.end, LineScan::End::too_complex);
  EXPECT_EQ(complex.line, 2u);
}

TEST(ShouldSkipDir, HiddenAndListedNamesExactly) {
  for (const char* skip : {".git", ".github", "node_modules", "__pycache__", "venv", "dist", "build", "*.egg-info"})
    EXPECT_TRUE(should_skip_dir(skip)) << skip;
  for (const char* keep : {"Build", "pkg.egg-info", "src", "builds", "env"})
    EXPECT_FALSE(should_skip_dir(keep)) << keep;
}

}  // namespace
}  // namespace trelbo::tools
