#include "tools/io_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tool_test_support.hpp"

namespace trelbo::tools {
namespace {

using testing::ToolTest;

class ResolveSafePath : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write("README.md", "readme\n");
    write("src/app.py", "print()\n");
    fs::create_directories(base_ / "repo2");
    write("../repo2/a.txt", "sibling\n");
    write("../secrets.txt", "secret\n");
  }
};

TEST_F(ResolveSafePath, AcceptsPathsThatStayInsideTheRoot) {
  struct Case {
    std::string path;
    fs::path expected;
  } cases[] = {
      {"", root_},
      {".", root_},
      {"src/../README.md", root_ / "README.md"},
      {"../repo/x", root_ / "x"},
      {"missing/file.txt", root_ / "missing/file.txt"},
      {"missing/../README.md", root_ / "README.md"},
      {(root_ / "src/app.py").string(), root_ / "src/app.py"},
      {(root_ / "src/../README.md").string(), root_ / "README.md"},
  };
  for (const auto& c : cases) {
    SafePath answer = resolve_safe_path(c.path, root_);
    ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error;
    EXPECT_EQ(*answer.path, c.expected) << c.path;
    EXPECT_EQ(answer.refusal, PathRefusal::none);
  }
}

TEST_F(ResolveSafePath, RefusesPathsThatLeaveTheRootWithExactTexts) {
  const std::string sibling = (base_ / "repo2/a.txt").string();
  struct Case {
    std::string path;
    PathRefusal refusal;
    std::string error;
  } cases[] = {
      {"../secrets.txt", PathRefusal::outside, "Error: Path outside repository: ../secrets.txt"},
      {"src/../../secrets.txt", PathRefusal::outside,
       "Error: Path outside repository: src/../../secrets.txt"},
      {"/etc/hosts", PathRefusal::absolute_outside,
       "Error: Absolute path outside repository: /etc/hosts"},
      // Containment is by components: /…/repo2 merely begins with the root's characters.
      {sibling, PathRefusal::absolute_outside, "Error: Absolute path outside repository: " + sibling},
  };
  for (const auto& c : cases) {
    SafePath answer = resolve_safe_path(c.path, root_);
    EXPECT_FALSE(answer.ok()) << c.path;
    EXPECT_EQ(answer.refusal, c.refusal) << c.path;
    EXPECT_EQ(answer.error, c.error);
  }
}

TEST_F(ResolveSafePath, FollowsSymbolicLinksBeforeTheContainmentTest) {
  link("out", base_ / "secrets.txt");
  link("outdir", base_);
  link("inside", "src/app.py");

  EXPECT_EQ(resolve_safe_path("out", root_).error, "Error: Path outside repository: out");
  EXPECT_EQ(resolve_safe_path("outdir/secrets.txt", root_).error,
            "Error: Path outside repository: outdir/secrets.txt");
  const std::string absolute = (root_ / "out").string();
  EXPECT_EQ(resolve_safe_path(absolute, root_).error,
            "Error: Absolute path outside repository: " + absolute);
  // A link met after a missing name and ".." is still resolved.
  EXPECT_EQ(resolve_safe_path("nothing/../out", root_).refusal, PathRefusal::outside);

  SafePath in = resolve_safe_path("inside", root_);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(*in.path, root_ / "src/app.py");
}

TEST_F(ResolveSafePath, ReportsUncanonicalisablePathsAsInvalid) {
  link("loop_a", "loop_b");
  link("loop_b", "loop_a");
  SafePath loop = resolve_safe_path("loop_a/x", root_);
  EXPECT_EQ(loop.refusal, PathRefusal::invalid);
  EXPECT_EQ(loop.error.rfind("Error: Invalid path 'loop_a/x': ", 0), 0u) << loop.error;

  const std::string with_nul("a\0b", 3);
  SafePath nul = resolve_safe_path(with_nul, root_);
  EXPECT_EQ(nul.refusal, PathRefusal::invalid);
  EXPECT_EQ(nul.error, "Error: Invalid path '" + with_nul + "': embedded null byte");

  const std::string absolute_loop = (root_ / "loop_a").string();
  EXPECT_EQ(resolve_safe_path(absolute_loop, root_).refusal, PathRefusal::invalid);
}

TEST_F(ResolveSafePath, CanonicalisesTheRootFirst) {
  fs::create_symlink(root_, base_ / "root-link");
  SafePath via_link = resolve_safe_path("README.md", base_ / "root-link");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(*via_link.path, root_ / "README.md");

  fs::path saved = fs::current_path();
  fs::current_path(base_);
  SafePath relative = resolve_safe_path("src/app.py", "repo");
  fs::current_path(saved);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative.path, root_ / "src/app.py");
}

TEST_F(ToolTest, BinarySniffLooksAtTheFirst8192BytesOnly) {
  std::string at_8191(8192, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(9000, 'a');
  at_8192[8192] = '\0';
  EXPECT_FALSE(is_binary_file(write("empty", "")));
  EXPECT_TRUE(is_binary_file(write("nul8191", at_8191)));
  EXPECT_FALSE(is_binary_file(write("nul8192", at_8192)));
  EXPECT_TRUE(is_binary_file(write("first", std::string("\0x", 2))));
  EXPECT_FALSE(is_binary_file(mkdir("dir")));
  EXPECT_FALSE(is_binary_file(root_ / "missing"));
  // A named pipe with no writer must not block the caller.
  fifo("pipe");
  EXPECT_FALSE(is_binary_file(root_ / "pipe"));
}

TEST_F(ToolTest, ReadsUtf8OrFallsBackToLatin1WithUniversalNewlines) {
  EXPECT_EQ(read_file_with_fallback(write("u.txt", "h\xc3\xa9llo\n")), "h\xc3\xa9llo\n");
  EXPECT_EQ(read_file_with_fallback(write("e9.txt", "\xe9")), "\xc3\xa9");
  EXPECT_EQ(read_file_with_fallback(write("nl.txt", "a\r\nb\rc\n")), "a\nb\nc\n");
  EXPECT_EQ(read_file_with_fallback(write("bom.txt", "\xef\xbb\xbfx")), "\xef\xbb\xbfx");
  // One bad byte anywhere switches the whole text to Latin-1.
  EXPECT_EQ(read_file_with_fallback(write("mixed.txt", "\xc3\xa9\xff")), "\xc3\x83\xc2\xa9\xc3\xbf");
  EXPECT_EQ(read_file_with_fallback(root_ / "missing"), std::nullopt);
  EXPECT_EQ(read_file_with_fallback(mkdir("dir")), std::nullopt);
  fifo("pipe");
  EXPECT_EQ(read_file_with_fallback(root_ / "pipe"), std::nullopt);
}

// The two rules differ only on bytes that are not UTF-8: the local tools read the
// whole text as Latin-1, what goes to a peer marks each bad sequence.
TEST(DecodeText, EachRuleOnValidAndInvalidBytes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::string latin1;
    std::string replaced;
  };
  const Case cases[] = {
      {"valid", "h\xc3\xa9llo\r\n", "h\xc3\xa9llo\n", "h\xc3\xa9llo\n"},
      {"one bad byte", "\xc3\xa9\xff\r", "\xc3\x83\xc2\xa9\xc3\xbf\n", "\xc3\xa9\xef\xbf\xbd\n"},
      {"a cut sequence", "ok \xe2\x82", "ok \xc3\xa2\xc2\x82", "ok \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, Decoding::latin1_fallback), c.latin1) << c.name;
    EXPECT_EQ(decode_with_fallback(c.bytes), c.latin1) << c.name;
    EXPECT_EQ(decode_text(c.bytes, Decoding::replace_invalid), c.replaced) << c.name;
  }
}

TEST_F(ToolTest, ConfinedFileRefusesWhatLeavesTheRootAfterTheCheck) {
  write("in/file.txt", "inside");
  write("../outside/file.txt", "outside");
  fs::path root = canonical_form(root_);

  ConfinedFile good = ConfinedFile::open(root / "in/file.txt", root);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.read_at(0, 100), "inside");
  EXPECT_EQ(good.size(), 6u);

  // A directory on the way swapped for a link to elsewhere.
  link("swapped", base_ / "outside");
  EXPECT_EQ(ConfinedFile::open(root / "swapped/file.txt", root).status(),
            ConfinedFile::Status::outside);
  // The last component swapped for a link.
  link("last", base_ / "outside/file.txt");
  EXPECT_EQ(ConfinedFile::open(root / "last", root).status(), ConfinedFile::Status::outside);

  fifo("pipe");
  EXPECT_EQ(ConfinedFile::open(root / "pipe", root).status(), ConfinedFile::Status::not_regular);
  EXPECT_EQ(ConfinedFile::open(root / "in", root).status(), ConfinedFile::Status::is_directory);
  EXPECT_EQ(ConfinedFile::open(root / "nope", root).status(), ConfinedFile::Status::not_found);
}

}  // namespace
}  // namespace trelbo::tools
