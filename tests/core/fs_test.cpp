#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace core = trelbo::core;
namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string get(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in a directory other than the given ones (left-over temporaries).
std::vector<std::string> strays(const fs::path& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
  }
  return out;
}

// Whether `write` reports its failure (true, with the cause set) when the file-size
// limit cuts it off half-way. Runs in a child so the limit stays there; root is not
// exempt from it, unlike from permission bits.
bool reports_a_cut_write(const std::function<bool(std::error_code&)>& write) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::error_code error;
    const bool reported = write(error);
    ::_exit(reported && error ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::make_temp_dir("trelbo-fs-test-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FsTest, AtomicWriteCreatesParentsReplacesAndLeavesNoTemporary) {
  fs::path target = dir_ / "a" / "b" / "file.yaml";
  ASSERT_TRUE(core::atomic_write(target, "first\n"));
  EXPECT_EQ(get(target), "first\n");
  ASSERT_TRUE(core::atomic_write(target, std::string("second\0bytes", 12), {.durable = true}));
  EXPECT_EQ(get(target), std::string("second\0bytes", 12));
  EXPECT_EQ(strays(target.parent_path(), {"file.yaml"}), std::vector<std::string>{});

  std::error_code error;
  EXPECT_FALSE(core::atomic_write(dir_ / "c" / "f", "x", {.make_parents = false}, &error));
  EXPECT_TRUE(error);
}

TEST_F(FsTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  put(dir_ / "outside", "keep");
  fs::create_symlink(dir_ / "outside", dir_ / "link");
  ASSERT_TRUE(core::atomic_write(dir_ / "link", "new"));
  EXPECT_FALSE(core::is_symlink(dir_ / "link"));
  EXPECT_EQ(get(dir_ / "link"), "new");
  EXPECT_EQ(get(dir_ / "outside"), "keep");
}

TEST_F(FsTest, AtomicWriteFailsWhenTheParentIsAFile) {
  put(dir_ / "plain", "old");
  std::error_code error;
  EXPECT_FALSE(core::atomic_write(dir_ / "plain" / "child", "x", {}, &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(core::atomic_write(dir_ / "plain" / "child", "x", {.make_parents = false}, &error));
  EXPECT_EQ(get(dir_ / "plain"), "old");
  EXPECT_EQ(strays(dir_, {"plain"}), std::vector<std::string>{});
}

// A write that fails half-way (the file-size limit cuts it off) must leave the old
// content and no temporary behind.
TEST_F(FsTest, AtomicWriteFailingMidWriteKeepsTheOldFile) {
  fs::path target = dir_ / "state.yaml";
  put(target, "old content\n");
  EXPECT_TRUE(reports_a_cut_write([&](std::error_code& error) {
    return !core::atomic_write(target, std::string(100000, 'x'), {}, &error);
  })) << "atomic_write did not report the failed write";
  EXPECT_EQ(get(target), "old content\n");
  EXPECT_EQ(strays(dir_, {"state.yaml"}), std::vector<std::string>{});
}

// A new file appears whole or not at all, is never replaced, and a failed write
// leaves nothing behind: neither the file nor a temporary.
TEST_F(FsTest, CreateNewFileWritesOnceWholeOrNotAtAll) {
  UmaskScope mask(022);
  const fs::path target = dir_ / "record.yaml";
  ASSERT_EQ(core::create_new_file(target, "first\n"), core::CreateOutcome::created);
  EXPECT_EQ(get(target), "first\n");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(core::create_new_file(target, "second\n"), core::CreateOutcome::exists);
  EXPECT_EQ(get(target), "first\n");

  std::error_code error;
  EXPECT_EQ(core::create_new_file(dir_ / "missing" / "f", "x", &error), core::CreateOutcome::failed);
  EXPECT_TRUE(error);

  EXPECT_TRUE(reports_a_cut_write([&](std::error_code& error) {
    return core::create_new_file(dir_ / "big.yaml", std::string(100000, 'x'), &error) == core::CreateOutcome::failed;
  })) << "create_new_file did not report the failed write";
  EXPECT_EQ(strays(dir_, {"record.yaml"}), std::vector<std::string>{});
}

TEST_F(FsTest, ModesAreExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  for (const Case& c : {Case{022, 0600}, Case{0, 0600}, Case{027, 0644}, Case{077, 0755}}) {
    UmaskScope scope(c.umask);
    fs::path target = dir_ / ("m" + std::to_string(c.umask) + "-" + std::to_string(c.mode));
    ASSERT_TRUE(core::atomic_write(target, "secret", {.mode = c.mode}));
    EXPECT_EQ(mode_of(target), c.mode) << "umask " << std::oct << c.umask;
    // The replacement of an existing file carries the requested mode too.
    ASSERT_TRUE(core::set_mode(target, 0666));
    ASSERT_TRUE(core::atomic_write(target, "again", {.mode = c.mode}));
    EXPECT_EQ(mode_of(target), c.mode);

    fs::path log = target.string() + ".jsonl";
    ASSERT_TRUE(core::append_line(log, "{}", c.mode));
    EXPECT_EQ(mode_of(log), c.mode);
  }
}

TEST_F(FsTest, WriteIfChangedLeavesAnEqualFileAlone) {
  fs::path target = dir_ / "cache.json";
  EXPECT_EQ(core::write_if_changed(target, "{}"), core::WriteOutcome::written);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(target, old_time);

  EXPECT_EQ(core::write_if_changed(target, "{}"), core::WriteOutcome::unchanged);
  EXPECT_EQ(core::mtime(target), old_time);

  // Same size, different bytes; then a different size.
  EXPECT_EQ(core::write_if_changed(target, "[]"), core::WriteOutcome::written);
  EXPECT_EQ(get(target), "[]");
  EXPECT_EQ(core::write_if_changed(target, "{\"a\": 1}"), core::WriteOutcome::written);
  EXPECT_EQ(get(target), "{\"a\": 1}");

  put(dir_ / "plain", "x");
  std::error_code error;
  EXPECT_EQ(core::write_if_changed(dir_ / "plain" / "f", "x", {}, &error),
            core::WriteOutcome::failed);
  EXPECT_TRUE(error);
}

TEST_F(FsTest, ReadFileHonoursTheCap) {
  put(dir_ / "ten", "0123456789");
  fs::create_directory(dir_ / "sub");
  struct Case {
    fs::path path;
    std::uint64_t cap;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {dir_ / "ten", 0, "0123456789"},
      {dir_ / "ten", 10, "0123456789"},
      {dir_ / "ten", 9, std::nullopt},
      {dir_ / "missing", 0, std::nullopt},
      {dir_ / "sub", 0, std::nullopt},
      // A stream with no size: the cap has to stop the read itself.
      {"/dev/zero", 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::read_file(c.path, c.cap), c.expected) << c.path << " cap " << c.cap;
  }
}

TEST_F(FsTest, ReadPrefixReadsAtMostTheCap) {
  put(dir_ / "ten", "0123456789");
  EXPECT_EQ(core::read_prefix(dir_ / "ten", 4), "0123");
  EXPECT_EQ(core::read_prefix(dir_ / "ten", 100), "0123456789");
  EXPECT_EQ(core::read_prefix(dir_ / "ten", 0), "");
  EXPECT_EQ(core::read_prefix(dir_ / "missing", 4), std::nullopt);
}

// A FIFO would hold the reader until a writer comes (and take an appender's
// records), and a device may never end: every reader and appender refuses them
// before opening, as it refuses a folder, and says what stands there.
TEST_F(FsTest, ReadersAndAppendersRefuseWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  put(dir_ / "ten", "0123456789");
  fs::create_symlink(dir_ / "ten", dir_ / "link");
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  struct Case {
    fs::path path;
    std::string refusal;  // empty: a regular file
  };
  const Case cases[] = {
      {dir_ / "fifo", "not a regular file (a FIFO)"},
      {dir_ / "fifo-link", "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a device)"},
      {"/dev/null", "not a regular file (a device)"},
      {dir_ / "folder", "Is a directory"},
      {dir_ / "link", ""},
      {dir_ / "ten", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const bool readable = c.refusal.empty();
    std::error_code read_error;
    EXPECT_EQ(core::read_file(c.path, 4096, &read_error).has_value(), readable);
    EXPECT_EQ(core::read_prefix(c.path, 3).has_value(), readable);
    const int fd = core::open_regular_for_reading(c.path);
    EXPECT_EQ(fd >= 0, readable);
    if (fd >= 0) ::close(fd);
    std::error_code append_error;
    EXPECT_EQ(core::append_line(c.path, "{}", 0644, &append_error), readable);
    if (!readable) {
      EXPECT_EQ(core::is_not_regular(read_error), c.refusal != "Is a directory");
      EXPECT_EQ(read_error.message(), c.refusal);
      EXPECT_EQ(append_error.message(), c.refusal);
      EXPECT_EQ(core::refusal_line(c.path, append_error).find('\n'), std::string::npos);
    }
  }
  // Its last line had no newline and held no record: the first append cut it off.
  EXPECT_EQ(get(dir_ / "ten"), "{}\n{}\n");
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
}

TEST_F(FsTest, AppendLineEndsEveryRecordAndMendsATornTail) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no file yet
    std::string line;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "{\"a\":1}", "{\"a\":1}\n"},
      {"", "x", "x\n"},
      {"{\"a\":1}\n", "{\"b\":2}", "{\"a\":1}\n{\"b\":2}\n"},
      // A torn last line is no record: it goes, so it never joins the new one.
      {"{\"a\":1}\n{\"b\":", "{\"c\":3}", "{\"a\":1}\n{\"c\":3}\n"},
      {"torn", "", "\n"},
      {"{\"a\":1}\n{\"b\":2} [", "{\"c\":3}", "{\"a\":1}\n{\"c\":3}\n"},
      // A whole record that lacks only its newline stays, and the new one gets a line of its own.
      {"{\"a\":1}\n{\"b\":2}", "{\"c\":3}", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n"},
      {"{\"b\": 2} ", "{\"c\":3}", "{\"b\": 2} \n{\"c\":3}\n"},
      {"done\n", "with newline\n", "done\nwith newline\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path target = dir_ / ("log" + std::to_string(n++) + ".jsonl");
    if (c.before) put(target, *c.before);
    ASSERT_TRUE(core::append_line(target, c.line));
    EXPECT_EQ(get(target), c.after);
  }
  // A text log's last line is no torn record: it stays, ended.
  const fs::path text = dir_ / "sync.log";
  put(text, "a report line");
  ASSERT_TRUE(core::append_line(text, "next", 0600, nullptr, nullptr, false));
  EXPECT_EQ(get(text), "a report line\nnext\n");
  std::error_code error;
  EXPECT_FALSE(core::append_line(dir_ / "nowhere" / "log.jsonl", "x", 0644, &error));
  EXPECT_TRUE(error);
}

// An append the file-size limit cuts off half-way is reported and cut back: the
// file is as it was, and one it created is gone again.
TEST_F(FsTest, AppendLineCutOffHalfWayLeavesTheFileAsItWas) {
  const fs::path log = dir_ / "log.jsonl";
  put(log, "{\"a\":1}\n");
  for (const fs::path& target : {log, dir_ / "new.jsonl"}) {
    SCOPED_TRACE(target.filename().string());
    EXPECT_TRUE(reports_a_cut_write([&](std::error_code& error) {
      return !core::append_line(target, "{\"b\":\"" + std::string(100, 'x') + "\"}", 0644, &error);
    })) << "append_line did not report the failed write";
  }
  EXPECT_EQ(get(log), "{\"a\":1}\n");
  EXPECT_FALSE(fs::exists(dir_ / "new.jsonl"));
}

TEST_F(FsTest, ConfinedJoinStaysInsideTheRoot) {
  fs::path real = dir_ / "root";
  fs::create_directories(real / "sub" / "deep");
  fs::create_directories(dir_ / "root-evil");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(real, dir_ / "root-link");                  // the root itself via a link
  fs::create_symlink("deep", real / "sub" / "in");               // stays inside
  fs::create_symlink(dir_ / "outside", real / "out");            // leaves
  fs::create_symlink("../root-evil", real / "sibling");          // a look-alike prefix
  fs::create_symlink(dir_ / "outside" / "gone", real / "dangling");  // dangling, outside
  fs::create_symlink("loop2", real / "loop1");
  fs::create_symlink("loop1", real / "loop2");

  const fs::path canonical_root = fs::canonical(real);
  struct Case {
    fs::path root;
    fs::path relative;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {real, "a/b.md", canonical_root / "a" / "b.md"},
      {dir_ / "root-link", "a.md", canonical_root / "a.md"},
      {real, "", canonical_root},
      {real, "sub/../x", canonical_root / "x"},
      {real, "sub/in/f", canonical_root / "sub" / "deep" / "f"},
      {real, "missing/../../x", std::nullopt},
      {real, "..", std::nullopt},
      {real, "../root-evil/x", std::nullopt},
      {real, "/etc/passwd", std::nullopt},
      {real, "out/f", std::nullopt},
      {real, "out/../root/f", canonical_root / "f"},  // physically back inside
      {real, "sibling/f", std::nullopt},
      {real, "dangling", std::nullopt},
      {real, "loop1/f", std::nullopt},
      {real, "../root/ok", canonical_root / "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::confined_join(c.root, c.relative), c.expected)
        << c.root << " + " << c.relative;
  }
}

TEST_F(FsTest, HomeDirPrefersHomeThenUserProfileThenThePasswordDatabase) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);
  EXPECT_EQ(core::home_dir(), dir_ / "home");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(core::home_dir(), dir_ / "profile");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  fs::path from_passwd = core::home_dir();
  EXPECT_TRUE(from_passwd.is_absolute()) << from_passwd;
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

TEST_F(FsTest, SmallHelpersAnswerWithoutThrowing) {
  put(dir_ / "f", "abc");
  fs::create_symlink("f", dir_ / "l");
  EXPECT_TRUE(core::is_file(dir_ / "f"));
  EXPECT_FALSE(core::is_file(dir_));
  EXPECT_TRUE(core::is_dir(dir_));
  EXPECT_TRUE(core::is_symlink(dir_ / "l"));
  EXPECT_FALSE(core::is_symlink(dir_ / "f"));
  EXPECT_EQ(core::file_size(dir_ / "f"), 3u);
  EXPECT_EQ(core::file_size(dir_ / "none"), std::nullopt);
  EXPECT_FALSE(core::exists(dir_ / "none"));

  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(core::mtime_seconds(dir_ / "f").value_or(0), 1700000000.25);
  EXPECT_EQ(core::mtime_seconds(dir_ / "none"), std::nullopt);

  EXPECT_TRUE(core::make_dirs(dir_ / "x" / "y" / "z", 0700));
  EXPECT_TRUE(core::is_dir(dir_ / "x" / "y" / "z"));
  EXPECT_FALSE(core::make_dirs(dir_ / "f" / "below"));

  EXPECT_TRUE(core::remove_file(dir_ / "l"));
  EXPECT_TRUE(core::is_file(dir_ / "f"));
  EXPECT_TRUE(core::remove_file(dir_ / "l"));
  EXPECT_FALSE(core::remove_file(dir_ / "x"));  // not empty

  fs::path temp = core::make_temp_dir("trelbo-probe-");
  ASSERT_TRUE(core::is_dir(temp));
  EXPECT_TRUE(temp.filename().string().starts_with("trelbo-probe-"));
  EXPECT_EQ(mode_of(temp), 0700u);
  fs::remove(temp);

  fs::path self = core::executable_path();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(core::is_file(self));
}

}  // namespace
