/*
 * Exercises appending to and reading from the attention log, a file of one JSON object per line
 * below a repository's state directory. Each test gets its own temporary root, adds records
 * through append or plants raw text in the file, and then compares what read returns, or the bytes
 * on disk, with what is expected. The cases go from the exact form of one record, through defaults
 * and damaged lines, to errors that must be thrown and several processes writing at once.
 */
#include "services/attention_log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "services/identity_fixture.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;

class AttentionLog : public trelbo::testing::IdentityTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because base_ is used on the next line.
    IdentityTest::SetUp();
    root_ = base_ / "repo";
    fs::create_directories(root_);
  }
  // The path is spelled out here rather than asked of the log's code, so a change of location
  // shows up as a failure.
  fs::path file() const { return root_ / ".trelbo" / "state" / "attention.jsonl"; }
  fs::path root_;
};

TEST_F(AttentionLog, AppendWritesOneCompactAsciiRecord) {
  // The instant is 2025-03-04T05:06:07.5Z; created_at is expected to drop the half second.
  core::FixedClock fixed(core::from_unix_seconds(1741064767.5));
  core::set_clock(&fixed);
  Json record = attention_log::append(
      root_, {.kind = "permission", .text = "Allow «rm»?", .agent = "claude-code", .session_id = "s-1"});
  // The clock is a local reached through a pointer, so it is unset before the test's scope ends.
  core::set_clock(nullptr);

  // A vector, not a set, because the order of the keys is part of the format.
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "agent", "kind", "text", "created_at"}));
  // 12 + 1 + 3 + 1 + 15 gives 32 hex digits: a version 4 UUID without its dashes, with the version
  // and variant digits held in place.
  EXPECT_TRUE(core::Regex("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$").search(record["id"].get<std::string>()));
  EXPECT_EQ(record["kind"], "permission");
  EXPECT_EQ(record["created_at"], "2025-03-04T05:06:07Z");

  // The id differs on each run, so it is taken from the returned record; everything else is fixed,
  // including the escaped quotation marks and the single closing newline.
  std::string expected = R"({"id":")" + record["id"].get<std::string>() +
                         R"(","session_id":"s-1","agent":"claude-code","kind":"permission",)"
                         R"("text":"Allow \u00abrm\u00bb?","created_at":"2025-03-04T05:06:07Z"})" "\n";
  EXPECT_EQ(read_file(file()), expected);
}

TEST_F(AttentionLog, KindTextAndNulls) {
  // Kinds match by exact case: the capital P makes this an unknown kind, which falls back to
  // "question".
  Json unknown = attention_log::append(root_, {.kind = "Permission", .text = ""});
  EXPECT_EQ(unknown["kind"], "question");
  EXPECT_EQ(unknown["text"], "");
  EXPECT_TRUE(unknown["agent"].is_null());
  EXPECT_TRUE(unknown["session_id"].is_null());
  for (std::string_view kind : attention_log::KINDS) {
    EXPECT_EQ(attention_log::append(root_, {.kind = std::string(kind), .text = "x"})["kind"], kind);
  }
  // The cap counts characters, not bytes: 600 two-byte characters keep 500.
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "é";
  Json capped = attention_log::append(root_, {.kind = "task", .text = long_text});
  EXPECT_EQ(core::py_len(capped["text"].get<std::string>()), attention_log::TEXT_CAP);

  std::set<std::string> ids;
  for (const auto& r : attention_log::read(root_)) ids.insert(r["id"].get<std::string>());
  // One record of unknown kind, one for each entry of KINDS and the capped one: 1 + 4 + 1. A new
  // kind changes this number.
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(AttentionLog, ReadSkipsWhatIsNotARecordAndClosesATornTail) {
  // A log that does not exist yet reads as empty rather than as an error.
  EXPECT_EQ(attention_log::read(root_), Json::array());
  // Valid JSON that is not an object is skipped like broken text, while blanks and a carriage
  // return around an object are tolerated. The last line has no newline, as after an interrupted
  // write, so a record glued to it would be lost and leave two instead of three.
  write_file(file(),
             "{\"id\":\"a\",\"kind\":\"task\"}\n"
             "\n"
             "   \n"
             "not json\n"
             "[1,2]\n"
             "\"text\"\n"
             "  {\"id\":\"b\"}  \r\n"
             "{\"id\":\"torn\"");
  Json appended = attention_log::append(root_, {.kind = "review", .text = "look"});
  Json records = attention_log::read(root_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["id"], "a");
  EXPECT_EQ(records[1]["id"], "b");
  // The torn line stays torn, but the new record lands on a line of its own.
  EXPECT_EQ(records[2], appended);
}

TEST_F(AttentionLog, FailuresReachTheCaller) {
  // The byte 0xff never occurs in UTF-8. Unlike a line that is merely not JSON, it makes the whole
  // read throw.
  write_file(file(), std::string("{\"id\":\"\xff\"}\n"));
  EXPECT_THROW(attention_log::read(root_), std::runtime_error);

  // A file where the state directory should be.
  fs::path other = base_ / "other";
  write_file(other / ".trelbo" / "state", "not a directory");
  EXPECT_THROW(attention_log::append(other, {.kind = "task", .text = "x"}), std::system_error);
}

// Hooks of several agents can record at once; every record must stay whole.
TEST_F(AttentionLog, ConcurrentAppendersKeepEveryLine) {
  constexpr int kProcesses = 4;
  constexpr int kRecords = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process writes its own letter, 300 times per record, so the records are long enough
      // for interleaved writes to do visible damage.
      for (int i = 0; i < kRecords; ++i) {
        attention_log::append(root_, {.kind = "task", .text = std::string(300, 'a' + p),
                                      .agent = "p" + std::to_string(p)});
      }
      // _exit ends the child here; returning would let it run the fixture's teardown and the
      // remaining tests as a second copy of the runner.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Json records = attention_log::read(root_);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kRecords));
  // read skips broken lines, so its count alone would not show extra fragments. With 160 raw lines
  // as well as 160 records, every line is a whole record.
  auto lines = core::py_splitlines(read_file(file()));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kRecords));
}

}  // namespace
}  // namespace trelbo::services
