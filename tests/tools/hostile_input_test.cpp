// The repository tools against input an attacker controls: patterns that make the
// regex engine backtrack over one long line, files that are huge or keep growing,
// and a folder swapped for a link out of the repository while it is listed. Every
// row must end with the tool's own answer (its budget error where it has one),
// never with a search that runs for minutes or a name from outside the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool_test_support.hpp"
#include "tools/file_ops.hpp"
#include "tools/search_ops.hpp"

namespace trelbo::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ToolTest;
using namespace std::chrono_literals;

using HostileInput = ToolTest;

// One line of minified code: digits everywhere, no line break for 40 KB.
std::string minified_line() {
  std::string line;
  while (line.size() < 40000) line += "var a1=b2+c3;f(x4,y5);";
  return line;
}

SearchLimits only_the_clock(std::chrono::milliseconds budget) {
  SearchLimits limits;
  limits.regex.total_step_limit = 0;
  limits.time_budget = budget;
  return limits;
}

SearchLimits only_the_steps() {
  SearchLimits limits;
  limits.time_budget = std::chrono::hours(1);
  return limits;
}

TEST_F(HostileInput, SearchesEndWithTheirBudgetErrorInsideOneLine) {
  write("min.js", minified_line() + "\n");
  write("letters.txt", std::string(20000, 'a') + "c\n");
  const std::string backtracking = R"(.+\d+[\x00\x01])";
  const std::string quadratic = "(?:a|ab)+$";
  struct Row {
    const char* what;
    std::string pattern;
    std::string path;
    SearchLimits limits;
    std::string error;
  };
  const Row rows[] = {
      // The time budget holds inside a line the pattern takes minutes over.
      {"walk, clock only", backtracking, ".", only_the_clock(200ms), "Search timed out after 200 ms: ."},
      {"one file, clock only", backtracking, "min.js", only_the_clock(200ms),
       "Search timed out after 200 ms: min.js"},
      // The step budget is on by default for every search.
      {"minified line, default steps", backtracking, "min.js", only_the_steps(),
       "Regex pattern too complex: " + backtracking},
      {"quadratic pattern, default steps", quadratic, "letters.txt", only_the_steps(),
       "Regex pattern too complex: " + quadratic},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ToolResult result = grep(row.pattern, root_, row.path, 100, row.limits);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, row.error);
  }
}

// A text head long enough to pass the binary sniff, with a character that reads
// differently as Latin-1, so the answer shows which decoding was used.
std::string text_head(std::size_t bytes) {
  std::string head = "caf\xc3\xa9\n";
  for (int i = 1; head.size() < bytes; ++i) head += "line " + std::to_string(i) + "\n";
  return head;
}

std::string first_lines(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count && end != std::string::npos; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// Appends bytes that are not UTF-8 to a file until stopped (or a cap is reached,
// so a reader that chases the end cannot fill the disk).
class Grower {
 public:
  explicit Grower(const fs::path& file) : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    grow();  // the file has grown before the reader opens it
    thread_ = std::thread([this] {
      for (std::uint64_t written = 0; !stop_ && written < (1ull << 30); written += kBlock.size()) grow();
    });
  }
  ~Grower() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void grow() { (void)!::write(fd_, kBlock.data(), kBlock.size()); }
  inline static const std::string kBlock = std::string(65536, '\xff');
  int fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(HostileInput, ReadFileReadsOnlyWhatItsAnswerNeeds) {
  struct Row {
    const char* what;
    std::string head;
    std::function<void(const fs::path&)> hostile;  // what is done to the file after the head
    bool grows = false;
  };
  const Row rows[] = {
      {"a 4 GiB sparse file whose last byte is not UTF-8", text_head(20000),
       [](const fs::path& file) {
         ASSERT_EQ(::truncate(file.c_str(), 4ll << 30), 0);
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "\xff", 1, (4ll << 30) - 1), 1);
         ::close(fd);
       }},
      {"a file that keeps growing with bytes that are not UTF-8", text_head(2 << 20), nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = write("hostile.log", row.head);
    if (row.hostile) row.hostile(file);
    ToolResult result;
    {
      std::optional<Grower> grower;
      if (row.grows) grower.emplace(file);
      result = read_file("hostile.log", root_);
    }
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.text(), first_lines(row.head, file_ops::DEFAULT_MAX_LINES));
    EXPECT_EQ(result.error, "Truncated at 500 lines");
    fs::remove(file);
  }
}

// Swaps `race` (a folder inside) and `race_link` (a link to a folder outside) back
// and forth until stopped.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b)
      : thread_([this, a, b] {
          while (!stop_) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(HostileInput, ListFilesNeverLeavesTheRootWhileAFolderIsSwappedForALink) {
  write("../outside/outside_only.txt", "secret\n");
  write("race/inside.txt", "x\n");
  link("race_link", base_ / "outside");
  struct Row {
    const char* what;
    std::string path;
    std::string pattern;
  };
  const Row rows[] = {
      {"the listed folder itself", "race", "*"},
      {"a folder named in the pattern", ".", "race/*"},
      {"a folder matched by a wildcard", ".", "rac?/*.txt"},
      {"a folder met below **", ".", "**/*.txt"},
  };
  Swapper swapper(root_ / "race", root_ / "race_link");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const ToolResult result = list_files(row.path, root_, row.pattern);
      if (!result.success) continue;  // the folder was a link when the path was checked
      for (const std::string& name : result.items()) ASSERT_THAT(name, Not(HasSubstr("outside_only"))) << attempt;
    }
  }
}

}  // namespace
}  // namespace trelbo::tools
