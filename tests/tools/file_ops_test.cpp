#include "tools/file_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "tool_test_support.hpp"

namespace trelbo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ToolTest;
using namespace file_ops;

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// read_file

using ReadFile = ToolTest;

TEST_F(ReadFile, ReadsATextFileWithNoNote) {
  write("src/app.py", "print('hi')\n");
  ToolResult relative = read_file("src/app.py", root_);
  ASSERT_TRUE(relative.success);
  EXPECT_EQ(relative.text(), "print('hi')\n");
  EXPECT_EQ(relative.error, std::nullopt);

  ToolResult absolute = read_file((root_ / "src/app.py").string(), root_);
  ASSERT_TRUE(absolute.success);
  EXPECT_EQ(absolute.text(), "print('hi')\n");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ReadFile, RefusesPathsOutsideTheRepositoryWithoutLogging) {
  write("../notes.txt", "outside\n");
  link("escape", base_ / "notes.txt");
  link("loop", "loop");
  const std::string outside = (base_ / "notes.txt").string();
  const std::string absolute_loop = (root_ / "loop").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"../notes.txt", "Path outside repository: ../notes.txt"},
      {"escape", "Path outside repository: escape"},
      {outside, "Absolute path outside repository: " + outside},
      {(root_ / "escape").string(), "Absolute path outside repository: " + (root_ / "escape").string()},
  };
  for (const auto& c : cases) {
    ToolResult result = read_file(c.path, root_);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.has_data());
    EXPECT_EQ(result.error, c.error);
  }
  // A link loop is a failed result, for an absolute path as for a relative one.
  EXPECT_THAT(*read_file("loop", root_).error, StartsWith("Invalid path 'loop': "));
  EXPECT_THAT(*read_file(absolute_loop, root_).error, StartsWith("Invalid path '" + absolute_loop + "': "));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ReadFile, RefusesWhatIsNotATextFileWithExactMessagesAndLogLevels) {
  mkdir("docs");
  write("logo.PNG", "not really a png");
  write("icon.svg", "<svg/>");
  write("blob.bin", std::string("ab\0cd", 5));
  fifo("pipe");
  struct Case {
    std::string path;
    std::string error;
    core::LogLevel level;
    std::string logged;
  } cases[] = {
      {"missing.txt", "File not found: missing.txt", core::LogLevel::warning, "File not found: missing.txt"},
      {"docs", "Not a file: docs", core::LogLevel::warning, "Not a file: docs"},
      {"", "Not a file: ", core::LogLevel::warning, "Not a file: "},
      {"pipe", "Not a file: pipe", core::LogLevel::warning, "Not a file: pipe"},
      {"logo.PNG", "Image file detected (use image handler): logo.PNG", core::LogLevel::info,
       "Image file detected: logo.PNG"},
      {"icon.svg", "Image file detected (use image handler): icon.svg", core::LogLevel::info,
       "Image file detected: icon.svg"},
      {"blob.bin", "Binary file detected: blob.bin", core::LogLevel::info, "Binary file detected: blob.bin"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    ToolResult result = read_file(c.path, root_);
    EXPECT_FALSE(result.success) << c.path;
    EXPECT_EQ(result.error, c.error);
    ASSERT_EQ(logs_.size(), 1u) << c.path;
    EXPECT_EQ(std::get<0>(logs_[0]), c.level) << c.path;
    EXPECT_EQ(std::get<1>(logs_[0]), "trelbo.tools.file_ops");
    EXPECT_EQ(std::get<2>(logs_[0]), c.logged);

    logs_.clear();
    ReadFileOptions quiet;
    quiet.silent = true;
    EXPECT_EQ(read_file(c.path, root_, quiet).error, c.error);
    EXPECT_TRUE(logs_.empty()) << c.path;
  }
}

TEST_F(ReadFile, PermissionProblemsAreResults) {
  fs::permissions(write("locked.txt", "x"), fs::perms::none);
  write("closed/inner.txt", "x");
  fs::permissions(root_ / "closed", fs::perms::none);
  std::string answer = without_privileges([&] {
    std::string out = read_file("locked.txt", root_).error.value_or("-") + "|";
    for (const auto& message : messages_at(core::LogLevel::warning)) out += message + "|";
    // A directory on the way that may not be searched.
    out += read_file("closed/inner.txt", root_).error.value_or("-");
    return out;
  });
  EXPECT_EQ(answer, "Permission denied: locked.txt|Permission denied: locked.txt|"
                    "Invalid path 'closed/inner.txt': [Errno 13] Permission denied");
}

TEST_F(ReadFile, HiddenFileNamesAreReadWithAWarning) {
  write(".editorconfig", "TOKEN=1\n");
  write(".env", "TOKEN=1\n");
  write("config/.hidden/settings.json", "{}");
  write("plain.txt", "plain");
  link(".alias", "plain.txt");

  ToolResult hidden = read_file(".editorconfig", root_);
  ASSERT_TRUE(hidden.success);
  EXPECT_EQ(hidden.text(), "TOKEN=1\n");
  EXPECT_THAT(messages_at(core::LogLevel::warning), ElementsAre("Reading hidden file: .editorconfig"));

  // A credential file is hidden too, but never read.
  logs_.clear();
  ToolResult env = read_file(".env", root_);
  EXPECT_FALSE(env.success);
  EXPECT_FALSE(env.has_data());
  EXPECT_EQ(env.error, "Protected file (never served): .env");

  logs_.clear();
  EXPECT_TRUE(read_file("config/.hidden/settings.json", root_).success);
  // The name tested is the link's target's.
  EXPECT_TRUE(read_file(".alias", root_).success);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ReadFile, DecodesInvalidUtf8AsLatin1AndNormalisesLineEnds) {
  write("latin.txt", "caf\xe9\n");
  write("crlf.txt", "a\r\nb\rc\n");
  write("bom.txt", "\xef\xbb\xbfhello");
  EXPECT_EQ(read_file("latin.txt", root_).text(), "caf\xc3\xa9\n");
  EXPECT_EQ(read_file("latin.txt", root_).error, std::nullopt);
  EXPECT_EQ(read_file("crlf.txt", root_).text(), "a\nb\nc\n");
  EXPECT_EQ(read_file("bom.txt", root_).text(), "\xef\xbb\xbfhello");

  ReadFileOptions latin;
  latin.encoding = "latin-1";
  write("utf8.txt", "\xc3\xa9");
  EXPECT_EQ(read_file("utf8.txt", root_, latin).text(), "\xc3\x83\xc2\xa9");
  ReadFileOptions ascii;
  ascii.encoding = "ASCII";
  EXPECT_EQ(read_file("utf8.txt", root_, ascii).text(), "\xc3\x83\xc2\xa9");

  // The binary sniff covers the first 8192 bytes; a NUL after them is text.
  std::string late_nul(9000, 'a');
  late_nul[8192] = '\0';
  write("late_nul.txt", late_nul);
  EXPECT_EQ(read_file("late_nul.txt", root_).text(), late_nul);
  std::string early_nul(8192, 'a');
  early_nul[8191] = '\0';
  write("early_nul.txt", early_nul);
  EXPECT_EQ(read_file("early_nul.txt", root_).error, "Binary file detected: early_nul.txt");

  ReadFileOptions unknown;
  unknown.encoding = "klingon";
  EXPECT_THROW(read_file("utf8.txt", root_, unknown), std::invalid_argument);
}

TEST_F(ReadFile, BoundsByCharactersThenByLines) {
  const std::string exact = std::string(MAX_CHARS, 'a');
  write("exact.txt", exact);
  write("over.txt", exact + "b");
  // CR LF counts as one character.
  write("crlf.txt", std::string(MAX_CHARS - 1, 'a') + "\r\n");
  // Four-byte characters: more than the bytes one read window may hold.
  write("emoji.txt", repeat("\xf0\x9f\x98\x80", MAX_CHARS + 50000));

  ToolResult whole = read_file("exact.txt", root_);
  EXPECT_EQ(whole.text(), exact);
  EXPECT_EQ(whole.error, std::nullopt);

  ToolResult cut = read_file("over.txt", root_);
  EXPECT_TRUE(cut.success);
  EXPECT_EQ(cut.text(), exact);
  EXPECT_EQ(cut.error, "Truncated at 100000 characters");

  ToolResult crlf = read_file("crlf.txt", root_);
  EXPECT_EQ(crlf.text(), std::string(MAX_CHARS - 1, 'a') + "\n");
  EXPECT_EQ(crlf.error, std::nullopt);

  ToolResult emoji = read_file("emoji.txt", root_);
  EXPECT_EQ(emoji.text(), repeat("\xf0\x9f\x98\x80", MAX_CHARS));
  EXPECT_EQ(emoji.error, "Truncated at 100000 characters");
}

TEST_F(ReadFile, LineBoundKeepsEachLineEnd) {
  write("three.txt", "a\nb\nc\n");
  write("three_open.txt", "a\nb\nc");
  write("separators.txt", "a\x0b" "b\x0c" "c\xc2\x85" "d\xe2\x80\xa8" "e");
  write("empty.txt", "");

  ReadFileOptions three;
  three.max_lines = 3;
  EXPECT_EQ(read_file("three.txt", root_, three).error, std::nullopt);
  EXPECT_EQ(read_file("three_open.txt", root_, three).error, std::nullopt);

  ReadFileOptions two;
  two.max_lines = 2;
  ToolResult cut = read_file("three.txt", root_, two);
  EXPECT_EQ(cut.text(), "a\nb\n");
  EXPECT_EQ(cut.error, "Truncated at 2 lines");
  EXPECT_EQ(read_file("separators.txt", root_, two).text(), "a\x0b" "b\x0c");

  ReadFileOptions none;
  none.max_lines = 0;
  ToolResult zero = read_file("three.txt", root_, none);
  EXPECT_TRUE(zero.success);
  EXPECT_EQ(zero.text(), "");
  EXPECT_EQ(zero.error, "Truncated at 0 lines");
  ToolResult empty = read_file("empty.txt", root_, none);
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.error, std::nullopt);

  // Both bounds cut: the line note wins.
  write("long.txt", repeat("x\n", 60000));
  ToolResult both = read_file("long.txt", root_);
  EXPECT_EQ(both.text(), repeat("x\n", DEFAULT_MAX_LINES));
  EXPECT_EQ(both.error, "Truncated at 500 lines");
}

// A sparse file far beyond the read window: text at the start, then zero bytes
// (valid UTF-8, and past the binary sniff). The answer is its first lines, and
// the process never holds the file.
TEST_F(ReadFile, HugeFilesAreReadAsAStream) {
  constexpr off_t huge = 256LL * 1024 * 1024;
  fs::path file = write("huge.log", numbered_lines(1000));
  ASSERT_EQ(::truncate(file.c_str(), huge), 0);

  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  ReadFileOptions ten;
  ten.max_lines = 10;
  ToolResult result = read_file("huge.log", root_, ten);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);

  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.text(), numbered_lines(10));
  EXPECT_EQ(result.error, "Truncated at 10 lines");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak memory grew";

  // One bad byte far beyond the read window still switches the whole text to Latin-1.
  write("late_bad.txt", "\xc3\xa9\n" + std::string(600000, 'a') + "\xff");
  ToolResult latin = read_file("late_bad.txt", root_, ten);
  EXPECT_EQ(latin.text(), "\xc3\x83\xc2\xa9\n" + std::string(MAX_CHARS - 3, 'a'));
  EXPECT_EQ(latin.error, "Truncated at 100000 characters");
}

// ---------------------------------------------------------------------------
// read_file_chunked

class ReadFileChunked : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write("notes.txt", "alpha\nbeta\ngamma\n");
  }
  const std::string sep = std::string(50, '=');
};

TEST_F(ReadFileChunked, FramesTheWindowWithHeaderAndNavigation) {
  ToolResult all = read_file_chunked("notes.txt", root_);
  ASSERT_TRUE(all.success);
  EXPECT_EQ(all.text(), "# File: notes.txt\n# Lines 1-3 of 3\n" + sep +
                            "\n     1| alpha\n     2| beta\n     3| gamma\n" + sep + "\n");
  EXPECT_EQ(all.error, std::nullopt);

  ChunkOptions middle;
  middle.start_line = 2;
  middle.max_lines = 1;
  EXPECT_EQ(read_file_chunked("notes.txt", root_, middle).text(),
            "# File: notes.txt\n# Lines 2-2 of 3\n" + sep + "\n     2| beta\n" + sep +
                "\nPrevious chunk: read_file_chunked('notes.txt', start_line=1, max_lines=1)\n"
                "Next chunk: read_file_chunked('notes.txt', start_line=3, max_lines=1)\n");

  ChunkOptions last;
  last.start_line = 3;
  EXPECT_EQ(read_file_chunked("notes.txt", root_, last).text(),
            "# File: notes.txt\n# Lines 3-3 of 3\n" + sep + "\n     3| gamma\n" + sep +
                "\nPrevious chunk: read_file_chunked('notes.txt', start_line=1, max_lines=100)\n");
}

TEST_F(ReadFileChunked, CorrectsOrRefusesTheStartLine) {
  for (std::int64_t start : {0, -5}) {
    ChunkOptions options;
    options.start_line = start;
    EXPECT_EQ(read_file_chunked("notes.txt", root_, options).text(),
              read_file_chunked("notes.txt", root_).text());
  }
  ChunkOptions beyond;
  beyond.start_line = 4;
  ToolResult refused = read_file_chunked("notes.txt", root_, beyond);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "start_line 4 is beyond file length (3 lines)");

  write("empty.txt", "");
  EXPECT_EQ(read_file_chunked("empty.txt", root_).error, "start_line 1 is beyond file length (0 lines)");
  EXPECT_EQ(read_file_chunked("missing.txt", root_).error, "File not found: missing.txt");
}

TEST_F(ReadFileChunked, CountsOnlyTheLinesReadAheadOfTheWindow) {
  write("src/app.py", numbered_lines(1000));
  ChunkOptions options;
  options.start_line = 301;
  ToolResult chunk = read_file_chunked("src/../src/app.py", root_, options);
  ASSERT_TRUE(chunk.success);
  const std::string& text = chunk.text();
  EXPECT_THAT(text, StartsWith("# File: src/../src/app.py\n# Lines 301-400 of 501\n"));
  EXPECT_NE(text.find("   301| line 301\n"), std::string::npos);
  EXPECT_NE(text.find("   400| line 400\n" + sep), std::string::npos);
  EXPECT_EQ(text.find("line 401"), std::string::npos);
  EXPECT_NE(text.find("Previous chunk: read_file_chunked('src/../src/app.py', start_line=201, max_lines=100)\n"
                      "Next chunk: read_file_chunked('src/../src/app.py', start_line=401, max_lines=100)\n"),
            std::string::npos);

  EXPECT_THAT(read_file_chunked("src/app.py", root_).text(), StartsWith("# File: src/app.py\n# Lines 1-100 of 201\n"));
}

TEST_F(ReadFileChunked, EmptyLinesAndAwkwardPathsAndCounts) {
  write("gaps.txt", "a\n\nb\n");
  EXPECT_NE(read_file_chunked("gaps.txt", root_).text().find("     2| \n"), std::string::npos);

  // A quote in the name cannot break the suggested call.
  write("it's.txt", "1\n2\n");
  ChunkOptions one;
  one.max_lines = 1;
  EXPECT_NE(read_file_chunked("it's.txt", root_, one)
                .text()
                .find("Next chunk: read_file_chunked(\"it's.txt\", start_line=2, max_lines=1)\n"),
            std::string::npos);

  // A window of no lines is widened to one, so "next" always moves on.
  ChunkOptions zero;
  zero.max_lines = 0;
  EXPECT_NE(read_file_chunked("notes.txt", root_, zero)
                .text()
                .find("# Lines 1-1 of 3\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// list_files

class ListFiles : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write("docs/b.txt", "b");
    write("docs/a.txt", "a");
    write("docs/.env", "e");
    write("docs/sub/c.txt", "c");
    write("README.md", "r");
  }
  std::vector<std::string> listed(const std::string& path, const std::string& pattern = "*") {
    ToolResult result = list_files(path, root_, pattern);
    EXPECT_TRUE(result.success) << path << " " << pattern << ": " << result.error.value_or("");
    return result.items();
  }
};

TEST_F(ListFiles, MatchesGlobsRelativeToTheRoot) {
  // docs/.env is there too, but a credential file is never named.
  EXPECT_THAT(listed("docs"), ElementsAre("docs/a.txt", "docs/b.txt"));
  EXPECT_THAT(listed("docs", "**/*.txt"), ElementsAre("docs/a.txt", "docs/b.txt", "docs/sub/c.txt"));
  EXPECT_THAT(listed("docs", "sub/*.txt"), ElementsAre("docs/sub/c.txt"));
  EXPECT_THAT(listed("docs", "./sub//c.txt"), ElementsAre("docs/sub/c.txt"));
  EXPECT_THAT(listed("docs", "?.txt"), ElementsAre("docs/a.txt", "docs/b.txt"));
  EXPECT_THAT(listed("docs", "[!a].txt"), ElementsAre("docs/b.txt"));
  EXPECT_THAT(listed("docs", "[a-a]*"), ElementsAre("docs/a.txt"));
  EXPECT_THAT(listed("docs", "*.TXT"), IsEmpty());
  EXPECT_THAT(listed("docs", "**"), IsEmpty());
  EXPECT_THAT(listed("docs", "sub/"), IsEmpty());
  EXPECT_THAT(listed("."), ElementsAre("README.md"));
  EXPECT_THAT(listed((root_ / "docs/sub").string()), ElementsAre("docs/sub/c.txt"));
}

TEST_F(ListFiles, DoubleStarReachesHiddenDirectoriesButNotThroughLinks) {
  init_repo();
  write(".github/workflows/ci.yml", "on: push\n");
  link("docs/again", ".");  // a loop through a directory link
  std::vector<std::string> all = listed(".", "**/*");
  EXPECT_NE(std::find(all.begin(), all.end(), ".github/workflows/ci.yml"), all.end());
  // The repository's own internals are reached but never named.
  EXPECT_EQ(std::find(all.begin(), all.end(), ".git/HEAD"), all.end());
  EXPECT_EQ(std::find_if(all.begin(), all.end(),
                         [](const std::string& p) { return p.find("again") != std::string::npos; }),
            all.end());
}

TEST_F(ListFiles, NeverListsOutsideTheRepository) {
  write("../outside/secret.txt", "s");
  link("docs/out", base_ / "outside");
  link("docs/out_file.txt", base_ / "outside/secret.txt");
  link("docs/in_file.txt", "a.txt");

  EXPECT_THAT(listed("docs", "out/*"), IsEmpty());
  EXPECT_THAT(listed("docs", "*/secret.txt"), IsEmpty());
  EXPECT_THAT(listed("docs", "*_file.txt"), ElementsAre("docs/in_file.txt"));
  EXPECT_EQ(list_files("docs/out", root_).error, "Path outside repository: docs/out");

  ToolResult climb = list_files("docs", root_, "../../outside/*");
  EXPECT_FALSE(climb.success);
  EXPECT_THAT(*climb.error, StartsWith("Cannot list directory 'docs': "));
}

TEST_F(ListFiles, ReportsBadPathsAndPatterns) {
  EXPECT_EQ(list_files("README.md", root_).error, "Not a directory: README.md");
  EXPECT_EQ(list_files("nope", root_).error, "Directory not found: nope");
  EXPECT_THAT(*list_files("../elsewhere", root_).error, StartsWith("Path outside repository: "));
  EXPECT_THAT(*list_files("/etc", root_).error, StartsWith("Absolute path outside repository: "));
  for (const char* pattern : {"", "/abs/*", "a**", "."}) {
    ToolResult result = list_files("docs", root_, pattern);
    EXPECT_FALSE(result.success) << pattern;
    EXPECT_THAT(*result.error, StartsWith("Cannot list directory 'docs': ")) << pattern;
  }
  mkdir("empty");
  EXPECT_THAT(listed("empty"), IsEmpty());
}

TEST_F(ListFiles, UnreadableDirectoriesListNothing) {
  write("closed/hidden.txt", "x");
  fs::permissions(root_ / "closed", fs::perms::none);
  std::string answer = without_privileges([&] {
    std::string out;
    for (const auto& pattern : {"*", "**/*.txt"}) {
      ToolResult result = list_files(pattern == std::string("*") ? "closed" : ".", root_, pattern);
      out += result.success ? core::join(result.items(), ",") : *result.error;
      out += "|";
    }
    return out;
  });
  EXPECT_EQ(answer, "|docs/a.txt,docs/b.txt,docs/sub/c.txt|");
}

TEST(IsImageFile, JudgesTheExtensionOfTheLastComponent) {
  for (const char* yes : {"screenshot.png", "PHOTO.JPG", "scan.TIFF", "icon.svg", "a/b.tar.png", "pics/x.avif/"})
    EXPECT_TRUE(is_image_file(yes)) << yes;
  for (const char* no : {"code.py", ".png", "archive.png.gz", "image.", "", "png", "dir.png/readme"})
    EXPECT_FALSE(is_image_file(no)) << no;
}

}  // namespace
}  // namespace trelbo::tools
