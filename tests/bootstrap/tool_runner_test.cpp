#include "bootstrap/tool_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "bootstrap/tool_runner_fixture.hpp"

namespace trelbo::bootstrap {
namespace {

using core::Json;
using testing::ToolRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string numbered_lines(int count, bool final_newline) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "line " + std::to_string(i);
    if (i < count || final_newline) out += "\n";
  }
  return out;
}


// --- Construction, dispatch and the prune set ---------------------------------------------

TEST_F(ToolRunner, ConstructionCreatesThePlatformDirectoryAndRefusesALinkedOne) {
  runner();
  EXPECT_TRUE(fs::is_directory(root_ / ".trelbo/.platform"));
  EXPECT_EQ(runner().repo_root(), root_);
  EXPECT_EQ(runner().cache_dir(), root_ / ".trelbo/.platform");

  fs::remove_all(root_ / ".trelbo");
  fs::create_directories(base_ / "elsewhere");
  link(".trelbo", base_ / "elsewhere");
  EXPECT_THROW(BootstrapToolRunner{root_}, paths::UnsafePathError);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/.platform"));
}

TEST_F(ToolRunner, DispatchAnswersEveryCallWithOneText) {
  write("a.txt", "one\ntwo\n");
  struct Case {
    Json name;
    Json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"read_file", Json::object(), "Missing required argument 'file_path' for tool 'read_file'"},
      {"read_file_chunked", {{"start_line", 2}}, "Missing required argument 'file_path' for tool 'read_file_chunked'"},
      {"grep_search", Json::object(), "Missing required argument 'pattern' for tool 'grep_search'"},
      {"search_files", {{"max_results", 3}}, "Missing required argument 'pattern' for tool 'search_files'"},
      {"write_map", Json::object(), "Missing required argument 'content' for tool 'write_map'"},
      {"Read_File", {{"file_path", "a.txt"}}, "Unknown tool: Read_File"},
      {"rm", Json::object(), "Unknown tool: rm"},
      {nullptr, Json::object(), "Unknown tool: None"},
      {3, Json::object(), "Unknown tool: 3"},
      {"read_file", {1, 2}, "Tool 'read_file' failed: the arguments must be an object, not list"},
      {"read_file", {{"file_path", "a.txt"}, {"extra", true}}, "one\ntwo\n"},
      {"read_file_chunked", {{"file_path", "a.txt"}, {"start_line", nullptr}},
       "Error reading file chunk 'a.txt': start_line must be an integer, not NoneType"},
      {"read_file_chunked", {{"file_path", "a.txt"}, {"max_lines", "5"}},
       "Error reading file chunk 'a.txt': max_lines must be an integer, not str"},
      {"read_file", {{"file_path", 5}}, "Error reading file '5': file_path must be text, not int"},
      {"search_files", {{"pattern", "*.txt"}, {"max_results", "5"}},
       "Tool 'search_files' failed: '>=' not supported between instances of 'int' and 'str'"},
      {"write_state", {{"content", 12}}, "Tool 'write_state' failed: content must be text, not int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump() + " " + c.args.dump());
    EXPECT_EQ(runner().execute_tool(c.name, c.args), c.answer);
  }
  EXPECT_THAT(call("list_directory"), StartsWith("Contents of '.':\n"));
}

TEST_F(ToolRunner, ThePruneSetHoldsExactlyItsNames) {
  const std::set<std::string_view> names(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end());
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(names.count(""), 0u);
  for (std::string_view name : {"node_modules", "log", ".git", "htmlcov", "vendor"}) {
    EXPECT_TRUE(BootstrapToolRunner::should_prune_dir(name)) << name;
  }
  for (std::string_view name : {"Node_Modules", ".github", "logs2", ".env", ".DS_Store"}) {
    EXPECT_FALSE(BootstrapToolRunner::should_prune_dir(name)) << name;
  }
}

// --- Paths -----------------------------------------------------------------------------

TEST_F(ToolRunner, PathsResolveInsideTheRootAndTheRootNameIsStrippedWhenOnlyThatExists) {
  // The fixture's root is named "repo".
  write("src/a.txt", "a");
  EXPECT_EQ(runner().resolve_path("repo/src/a.txt"), root_ / "src/a.txt");
  EXPECT_EQ(runner().resolve_path("repo"), root_);
  EXPECT_EQ(runner().resolve_path(""), root_);
  EXPECT_EQ(runner().resolve_path("."), root_);
  EXPECT_EQ(runner().resolve_path("./"), root_);
  EXPECT_EQ(runner().resolve_path((root_ / "src/a.txt").string()), root_ / "src/a.txt");
  EXPECT_EQ(runner().resolve_path("../repo/src/a.txt"), root_ / "src/a.txt");
  EXPECT_EQ(runner().resolve_path("src/new.txt"), root_ / "src/new.txt");

  write("repo/src/a.txt", "inner");
  EXPECT_EQ(runner().resolve_path("repo/src/a.txt"), root_ / "repo/src/a.txt");
}

TEST_F(ToolRunner, PathsThatLeaveTheRootAreRejectedWithoutProbingOutside) {
  write("../x", "exists outside");
  write("../repo2/x", "sibling");
  write("../outside/secret.txt", "secret");
  link("out", base_ / "outside");
  link("inner/up", "../..");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "../x"},
      {"../missing", "../missing"},
      {"../repo2/x", "../repo2/x"},
      {"/etc/passwd", "/etc/passwd"},
      {"out/secret.txt", "out/secret.txt"},
      {"inner/up/x", "inner/up/x"},
      // Whether ../../x exists outside must not show in the answer.
      {"repo/../../x", "repo/../../x"},
      {"repo/../../missing", "repo/../../missing"},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(path);
    EXPECT_THROW(runner().resolve_path(path), PathRejected);
    EXPECT_EQ(call("read_file", {{"file_path", path}}), "Error: Path traversal rejected: " + shown);
  }
  EXPECT_EQ(call("read_file", {{"file_path", std::string("a\0b", 3)}}), "Error: embedded null byte");
}

// --- read_file ---------------------------------------------------------------------------

TEST_F(ToolRunner, ReadFileAnswersTheDecodedTextOrAFixedRefusal) {
  write("crlf.txt", "a\r\nb\rc\n");
  write("bad.txt", "ok \xff\xfe end");
  write("late-zero.txt", std::string(8192, 'a') + std::string(1, '\0'));
  write("early-zero.txt", "ab" + std::string(1, '\0'));
  write("exact.txt", std::string(40003, 'x'));
  write("over.txt", std::string(40004, 'x'));
  write("big.txt", std::string(MAX_FILE_BYTES + 1, 'y'));
  mkdir("dir");
  write(".gitignore", "*.log\n");
  write("debug.log", "log");

  EXPECT_EQ(call("read_file", {{"file_path", "crlf.txt"}}), "a\nb\nc\n");
  EXPECT_EQ(call("read_file", {{"file_path", "bad.txt"}}), "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(call("read_file", {{"file_path", "late-zero.txt"}}).size(), 8193u);
  EXPECT_EQ(call("read_file", {{"file_path", "early-zero.txt"}}),
            "Error: File 'early-zero.txt' is a binary file and cannot be read as text");
  EXPECT_EQ(call("read_file", {{"file_path", "exact.txt"}}), std::string(40003, 'x'));
  EXPECT_EQ(call("read_file", {{"file_path", "over.txt"}}),
            "Warning: File 'over.txt' is large (~10001 tokens). Consider using read_file_chunked.\n\n" +
                std::string(40004, 'x'));
  EXPECT_EQ(call("read_file", {{"file_path", "big.txt"}}),
            "Error: File 'big.txt' is too large (5000001 bytes, max: 5000000). Use read_file_chunked instead.");
  EXPECT_EQ(call("read_file", {{"file_path", "dir"}}), "Error: 'dir' is not a file");
  EXPECT_EQ(call("read_file", {{"file_path", "."}}), "Error: '.' is not a file");
  EXPECT_EQ(call("read_file", {{"file_path", "nope"}}), "Error: File 'nope' does not exist");
  EXPECT_EQ(call("read_file", {{"file_path", "debug.log"}}),
            "Error: File 'debug.log' is excluded by .gitignore/.trelboignore or exclude patterns");
  EXPECT_EQ(call("read_file", {{"file_path", "repo/crlf.txt"}}), "a\nb\nc\n");
  EXPECT_THAT(call("read_file_chunked", {{"file_path", "big.txt"}}), StartsWith("File: big.txt\nLines: 1-1 of 1\n"));
}

// --- read_file_chunked ---------------------------------------------------------------------

TEST_F(ToolRunner, ChunksCarryAHeaderAndTheCallsForTheNeighbouringWindows) {
  write("src/notes.txt", numbered_lines(250, false));
  write("ten.txt", numbered_lines(10, true).substr(0, numbered_lines(10, true).size() - 1));
  write("two.txt", "a\nb\n");
  write("empty.txt", "");
  const std::string rule(50, '=');
  auto body = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + std::string("line ") + std::to_string(i);
    return out;
  };
  auto chunk = [&](const Json& start, const Json& max, const std::string& path = "src/notes.txt") {
    Json args = {{"file_path", path}};
    if (!start.is_null()) args["start_line"] = start;
    if (!max.is_null()) args["max_lines"] = max;
    return call("read_file_chunked", args);
  };

  std::string middle = chunk(101, 100);
  EXPECT_EQ(middle, "File: src/notes.txt\nLines: 101-200 of 250\nToken estimate: ~" +
                        std::to_string(body(101, 200).size() / 4) + "\n" + rule + "\n" + body(101, 200) + "\n" +
                        rule + "\nPrevious chunk: read_file_chunked('src/notes.txt', 1, 100)\n" +
                        "Next chunk: read_file_chunked('src/notes.txt', 201, 100)\n");
  EXPECT_THAT(chunk(nullptr, nullptr), HasSubstr("Lines: 1-100 of 250\n"));
  EXPECT_THAT(chunk(nullptr, nullptr), HasSubstr("Next chunk: read_file_chunked('src/notes.txt', 101, 100)\n"));
  EXPECT_EQ(chunk(nullptr, nullptr).find("Previous chunk"), std::string::npos);
  EXPECT_THAT(chunk(201, nullptr), HasSubstr("Lines: 201-250 of 250\n"));
  EXPECT_THAT(chunk(201, nullptr), HasSubstr("Previous chunk: read_file_chunked('src/notes.txt', 101, 100)\n"));
  EXPECT_EQ(chunk(201, nullptr).find("Next chunk"), std::string::npos);
  EXPECT_THAT(chunk(50, 100), HasSubstr("Previous chunk: read_file_chunked('src/notes.txt', 1, 100)\n"));
  EXPECT_THAT(chunk(1, 5000), HasSubstr("Lines: 1-250 of 250\n"));
  EXPECT_THAT(chunk(-4, nullptr), HasSubstr("Lines: 1-100 of 250\n"));
  EXPECT_EQ(chunk(251, nullptr), "Error: start_line 251 is beyond file length (250 lines)");
  EXPECT_THAT(chunk(true, nullptr), HasSubstr("Lines: 1-100 of 250\n"));

  EXPECT_EQ(chunk(5, 0, "ten.txt"), "File: ten.txt\nLines: 5-4 of 10\nToken estimate: ~0\n" + rule + "\n\n" + rule +
                                        "\nPrevious chunk: read_file_chunked('ten.txt', 5, 0)\n" +
                                        "Next chunk: read_file_chunked('ten.txt', 5, 0)\n");
  EXPECT_THAT(chunk(1, 2, "two.txt"), HasSubstr("Lines: 1-2 of 3\n"));
  EXPECT_THAT(chunk(1, 2, "two.txt"), HasSubstr("Next chunk: read_file_chunked('two.txt', 3, 2)\n"));
  EXPECT_EQ(chunk(nullptr, nullptr, "empty.txt"),
            "File: empty.txt\nLines: 1-1 of 1\nToken estimate: ~0\n" + rule + "\n\n" + rule + "\n");
  EXPECT_THAT(chunk(1, -5, "ten.txt"), HasSubstr("Lines: 1--5 of 10\n"));
}

// --- Listing and name search -----------------------------------------------------------------

TEST_F(ToolRunner, ListingsShowOneLevelSortedWithSizesAndLinkForms) {
  write("B.md", "12");
  write("a.md", "1");
  write("c", "");
  write("build", "a file named build");
  mkdir("node_modules/x");
  mkdir(".github");
  mkdir("docs");
  write("docs/guide.md", "g");
  write("../outside/f", "f");
  link("ext", base_ / "outside");
  link("docs-link", "docs");
  link("root-link", ".");
  link("broken", "nowhere");
  link("guide-link", "docs/guide.md");
  mkdir("empty");

  EXPECT_EQ(call("list_directory", {{"directory_path", "."}}),
            "Contents of '.':\n  .github/\n  .trelbo/\n  B.md (2 bytes)\n  a.md (1 bytes)\n  broken (0 bytes)\n"
            "  build (18 bytes)\n  c (0 bytes)\n  docs/\n  docs-link/\n  empty/\n  ext/ -> [external symlink]\n"
            "  guide-link (1 bytes)\n  root-link/ -> [external symlink]");
  EXPECT_EQ(call("list_directory", {{"directory_path", "repo/docs"}}), "Contents of 'repo/docs':\n  guide.md (1 bytes)");
  EXPECT_EQ(call("list_directory", {{"directory_path", "empty"}}), "Directory 'empty' is empty or all contents excluded");
  EXPECT_EQ(call("list_directory", {{"directory_path", "B.md"}}), "Error: 'B.md' is not a directory");
  EXPECT_EQ(call("list_directory", {{"directory_path", "nope"}}), "Error: Directory 'nope' does not exist");
  EXPECT_EQ(call("list_directory", {{"directory_path", "../outside"}}), "Error: Path traversal rejected: ../outside");
  EXPECT_EQ(call("list_directory", {{"directory_path", ""}}).substr(0, 16), "Contents of '':\n");
}

TEST_F(ToolRunner, ContentSearchReportsMatchingLinesUpToTheCap) {
  write("a.txt", "TIMEOUT one\n  x = 1   \nTimeout two\n");
  write("b.txt", "one\r\ntwo\n");
  write("bin.dat", std::string("timeout") + std::string(1, '\0'));
  write("node_modules/m.txt", "timeout\n");
  write("docs/n.md", "timeout\n");
  fifo("pipe");

  EXPECT_EQ(call("grep_search", {{"pattern", "timeout"}, {"file_pattern", "*.txt"}}),
            "Found 2 matches for 'timeout':\na.txt:1: TIMEOUT one\na.txt:3: Timeout two");
  EXPECT_EQ(call("grep_search", {{"pattern", "x = 1"}}), "Found 1 matches for 'x = 1':\na.txt:2:   x = 1");
  EXPECT_EQ(call("grep_search", {{"pattern", "^two$"}, {"file_pattern", "b.txt"}}),
            "Found 1 matches for '^two$':\nb.txt:2: two");
  EXPECT_EQ(call("grep_search", {{"pattern", "^$"}, {"file_pattern", "b.txt"}}),
            "Found 1 matches for '^$':\nb.txt:3: ");
  EXPECT_EQ(call("grep_search", {{"pattern", "timeout"}, {"file_pattern", "docs/*"}}),
            "Found 1 matches for 'timeout':\ndocs/n.md:1: timeout");
  EXPECT_EQ(call("grep_search", {{"pattern", "timeout"}, {"file_pattern", "a.txt"}, {"max_results", 2}}),
            "Found 2 matches for 'timeout':\na.txt:1: TIMEOUT one\na.txt:3: Timeout two\n(limited to 2)");
  EXPECT_EQ(call("grep_search", {{"pattern", "nothing here"}}), "No matches for 'nothing here'");
  EXPECT_THAT(call("grep_search", {{"pattern", "("}}), StartsWith("Invalid regex: "));
  EXPECT_EQ(call("grep_search", {{"pattern", std::string(1001, 'a')}}), "Error: Pattern too long (1001 chars, max 1000)");
  EXPECT_EQ(call("grep_search", {{"pattern", std::string(1000, 'a')}}), "No matches for '" + std::string(1000, 'a') + "'");
}

TEST_F(ToolRunner, ACatastrophicPatternOverALargeFileGivesUpWithAnErrorText) {
  std::string line = std::string(3000, 'a') + "!\n";
  std::string big;
  while (big.size() < 2'000'000) big += line;
  write("big.txt", big);
  for (std::string pattern : {"(a+)+$", "(?:a|aa)+$", "(\\w+\\s?)+$"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THAT(call("grep_search", {{"pattern", pattern}}),
                StartsWith("Tool 'grep_search' failed: the pattern needs more work than a search may spend on one line"));
  }
}

TEST_F(ToolRunner, ASearchStopsAtItsDeadlineOrWhenCancelled) {
  for (int i = 0; i < 50; ++i) write("d" + std::to_string(i) + "/f.txt", "needle\n");
  CallLimits past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string stopped = "failed: the call was stopped: its time limit was reached";
  EXPECT_THAT(call("grep_search", {{"pattern", "needle"}}, past), HasSubstr(stopped));
  EXPECT_THAT(call("search_files", {{"pattern", "*.txt"}}, past), HasSubstr(stopped));

  int polls = 0;
  CallLimits cancelling;
  cancelling.cancelled = [&] { return ++polls > 10; };
  EXPECT_THAT(call("grep_search", {{"pattern", "needle"}, {"max_results", 1000}}, cancelling), HasSubstr(stopped));
}

// --- Writers ----------------------------------------------------------------------------------

TEST_F(ToolRunner, WritersStoreTheDocumentsAtomicallyAndReportCharacters) {
  EXPECT_EQ(call("write_state", {{"content", ""}}), "Wrote 0 chars to .trelbo/.platform/trelbostate.yaml");
  EXPECT_EQ(call("write_rules", {{"content", "caf\xc3\xa9!"}}), "Wrote 5 chars to .trelbo/.platform/trelborules.yaml");
  EXPECT_EQ(core::file_size(root_ / ".trelbo/.platform/trelborules.yaml"), 6u);

  EXPECT_EQ(call("write_map", {{"content", "first"}}), "Wrote 5 chars to .trelbo/.platform/trelbomap.yaml");
  EXPECT_EQ(call("write_map", {{"content", "second"}}), "Wrote 6 chars to .trelbo/.platform/trelbomap.yaml");
  EXPECT_EQ(core::read_file(root_ / ".trelbo/.platform/trelbomap.yaml"), "second");

  EXPECT_EQ(call("write_map", {{"content", std::string(MAX_WRITE_BYTES + 1, 'x')}}),
            "Error: Content too large (10000001 bytes, max 10000000). Reduce output size.");
  std::string wide;
  for (int i = 0; i < 6'000'000; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(call("write_map", {{"content", wide}}),
            "Error: Content too large (12000000 bytes, max 10000000). Reduce output size.");
  EXPECT_EQ(call("write_map", {{"content", std::string(MAX_WRITE_BYTES, 'x')}}),
            "Wrote 10000000 chars to .trelbo/.platform/trelbomap.yaml");
  EXPECT_EQ(core::file_size(root_ / ".trelbo/.platform/trelbomap.yaml"), MAX_WRITE_BYTES);
}

TEST_F(ToolRunner, AReaderMeetsTheOldOrTheNewDocumentNeverAPartOfOne) {
  const std::string first = "rules:\n" + std::string(200000, 'a') + "\n";
  const std::string second = "rules:\n" + std::string(300000, 'b') + "\n";
  ASSERT_EQ(call("write_rules", {{"content", first}}), "Wrote 200008 chars to .trelbo/.platform/trelborules.yaml");
  const fs::path document = root_ / ".trelbo/.platform/trelborules.yaml";
  std::atomic<bool> writing{true};
  std::vector<std::string> odd_reads;
  std::thread reader([&] {
    while (writing) {
      auto text = core::read_file(document);
      if (!text || (*text != first && *text != second)) odd_reads.push_back(text ? text->substr(0, 20) : "(missing)");
    }
  });
  for (int i = 0; i < 100; ++i) call("write_rules", {{"content", i % 2 ? first : second}});
  writing = false;
  reader.join();
  EXPECT_TRUE(odd_reads.empty()) << odd_reads.size() << " reads saw a partial or missing document";
}

TEST_F(ToolRunner, AnAliasBombIsRefusedAndTheOldDocumentKept) {
  call("write_rules", {{"content", "rules: []\n"}});
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    char prev = static_cast<char>(level - 1);
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  EXPECT_THAT(call("write_rules", {{"content", bomb}}),
              StartsWith("Error writing trelborules.yaml: the YAML expands aliases beyond what readers accept"));
  EXPECT_EQ(core::read_file(root_ / ".trelbo/.platform/trelborules.yaml"), "rules: []\n");
  // Content that is not YAML at all is the platform's business and is stored.
  EXPECT_EQ(call("write_state", {{"content", "{unclosed"}}), "Wrote 9 chars to .trelbo/.platform/trelbostate.yaml");
}

TEST_F(ToolRunner, WritesNeverGoThroughAPlatformDirectoryThatVanishedOrBecameALink) {
  runner();
  fs::remove_all(root_ / ".trelbo/.platform");
  EXPECT_THAT(call("write_state", {{"content", "x"}}), StartsWith("Error writing trelbostate.yaml: "));
  EXPECT_FALSE(fs::exists(root_ / ".trelbo/.platform"));

  fs::create_directories(base_ / "elsewhere");
  link(".trelbo/.platform", base_ / "elsewhere");
  EXPECT_THAT(call("write_state", {{"content", "x"}}), StartsWith("Error writing trelbostate.yaml: "));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/trelbostate.yaml"));
}

// --- Ignore files ------------------------------------------------------------------------------

TEST_F(ToolRunner, IgnoreFilesAreReadOnceAndABadLineLosesOnlyItself) {
  write(".gitignore", "*.log\nsecret\xff.txt\nbuild-out/\n");
  write(".trelboignore", "!keep.log\n");
  runner();
  EXPECT_TRUE(runner().is_ignored("other.log"));
  EXPECT_FALSE(runner().is_ignored("keep.log"));
  EXPECT_TRUE(runner().is_ignored("build-out/x.o"));
  EXPECT_FALSE(runner().is_ignored("build-out"));
  EXPECT_FALSE(runner().is_ignored("a.txt"));

  write(".gitignore", "");
  EXPECT_TRUE(runner().is_ignored("other.log"));  // read at construction only
}

TEST_F(ToolRunner, IgnoreLinesComeFromBothFilesInOrderAndOnlyFromFilesInsideTheRoot) {
  write(".gitignore", "a\r\nb\x0c" "c\n");
  write("../outside", "x\n");
  link(".trelboignore", base_ / "outside");
  EXPECT_THAT(read_root_ignore_lines(root_), ElementsAre("a", "b", "c"));
  fs::remove(root_ / ".trelboignore");
  fifo(".trelboignore");
  EXPECT_THAT(read_root_ignore_lines(root_), ElementsAre("a", "b", "c"));
  fs::remove(root_ / ".trelboignore");
  write(".trelboignore", "d\n");
  EXPECT_THAT(read_root_ignore_lines(root_), ElementsAre("a", "b", "c", "d"));
}

// --- Module functions ----------------------------------------------------------------------------

TEST(TokenEstimate, CountsCharactersDividedByFour) {
  EXPECT_EQ(count_tokens_estimate("abc"), 0u);
  EXPECT_EQ(count_tokens_estimate("abcd"), 1u);
  EXPECT_EQ(count_tokens_estimate("abcdefg"), 1u);
  EXPECT_EQ(count_tokens_estimate("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 1u);
  EXPECT_EQ(count_tokens_estimate(std::string(40003, 'x')), 10000u);
}

}  // namespace
}  // namespace trelbo::bootstrap
