#include "services/map_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <chrono>
#include <fstream>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/yaml.hpp"

namespace trelbo::services::map_index {
namespace {

namespace fs = std::filesystem;
using watch_data::FileToElements;

class MapIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::make_temp_dir("map_index_test-");
    map_ = dir_ / "trelbomap.yaml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the map and its index, as a view does after parsing it.
  FileToElements write_both(const std::string& text) {
    EXPECT_TRUE(core::atomic_write(map_, text));
    const core::Json document = core::yaml_load(text);
    const FileToElements index = watch_data::build_file_to_elements(document);
    EXPECT_TRUE(write_index(map_, text, document, index));
    return index;
  }

  fs::path dir_;
  fs::path map_;
};

// Keys in map order, an element listed twice when it names a path twice, texts of
// any bytes (a tab, a line feed, non-ASCII), directory entries, and lookups of
// every kind answered alike.
TEST_F(MapIndexTest, GivesBackTheIndexItWasWrittenWith) {
  const std::string text =
      "metadata: {version: 2}\n"
      "arch.api: [src/api/server.py, src/api/, src/api/server.py]\n"
      "arch.db: [{file: src/db.py}, \"src/odd\\tname\\n.py\", 'src/caf\xc3\xa9.py']\n"
      "arch.api.child: [src/api/server.py]\n";
  const FileToElements written = write_both(text);
  const std::optional<IndexedMap> read = read_index(map_, text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->has_entries);
  EXPECT_EQ(read->files.to_json(), written.to_json());
  for (const char* path : {"src/api/server.py", "server.py", "src/api/new.py", "db.py", "nowhere.py"}) {
    EXPECT_EQ(watch_data::lookup_elements(path, read->files), watch_data::lookup_elements(path, written)) << path;
  }
  EXPECT_EQ(index_path(map_), dir_ / "trelbomap.index");
}

TEST_F(MapIndexTest, AnIndexForOtherBytesOrDamagedIsNotUsed) {
  const std::string text = "arch.api: [src/api/server.py]\narch.db: [src/db.py]\n";
  write_both(text);
  const std::optional<std::string> bytes = core::read_file(index_path(map_));
  ASSERT_TRUE(bytes);
  // Another map of the same size, one byte apart.
  std::string other = text;
  other[other.find("db")] = 'x';
  EXPECT_FALSE(read_index(map_, other));
  EXPECT_FALSE(read_index(map_, text + "\n"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The index ends with the two paths' positions in suffix order, 32 bits each.
  const std::string order = bytes->substr(bytes->size() - 8);
  std::string swapped = bytes->substr(0, bytes->size() - 8) + order.substr(4) + order.substr(0, 4);
  std::string past_the_paths = *bytes;
  past_the_paths[past_the_paths.size() - 4] = 7;
  std::string repeated = bytes->substr(0, bytes->size() - 8) + order.substr(0, 4) + order.substr(0, 4);
  const std::vector<Case> damaged = {
      {"suffix order swapped", swapped},
      {"a position past the paths", past_the_paths},
      {"a position twice", repeated},
      {"cut short", bytes->substr(0, bytes->size() - 3)},
      {"cut after the stamp", bytes->substr(0, bytes->size() / 2)},
      {"text after the end", *bytes + "x"},
      {"another format", "trelbo map index 9\n" + bytes->substr(bytes->find('\n') + 1)},
      {"empty", ""},
      {"a YAML file", text},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::atomic_write(index_path(map_), c.bytes));
    EXPECT_FALSE(read_index(map_, text));
  }
  fs::remove(index_path(map_));
  EXPECT_FALSE(read_index(map_, text));
}

// A map with entries but no files is told apart from an empty one.
TEST_F(MapIndexTest, AMapWithoutFilesHasAnEmptyIndex) {
  for (const auto& [text, has_entries] : {std::pair<std::string, bool>{"metadata: {version: 1}\n", true},
                                          std::pair<std::string, bool>{"{}\n", false}}) {
    SCOPED_TRACE(text);
    write_both(text);
    const std::optional<IndexedMap> read = read_index(map_, text);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->files.empty());
    EXPECT_EQ(read->has_entries, has_entries);
  }
}

TEST_F(MapIndexTest, AFolderThatCannotBeWrittenLeavesNoIndex) {
  const fs::path missing = dir_ / "gone" / "trelbomap.yaml";
  const core::Json document = core::yaml_load("a: [b]\n");
  EXPECT_FALSE(write_index(missing, "a: [b]\n", document, watch_data::build_file_to_elements(document)));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// A stamp vouches for bytes read after it only when the file's last change lies a
// clock tick (whole seconds where the times say so) before the moment it was taken.
TEST(MapIndexStamp, IsSettledOnlyWellAfterTheLastChange) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kNs = 1'000'000'000;
  constexpr std::int64_t kMs = 1'000'000;
  const std::int64_t now_ns = 1'800'000'000 * kNs + 123 * kMs;
  const core::TimePoint now{std::chrono::duration_cast<core::TimePoint::duration>(std::chrono::nanoseconds(now_ns))};
  const auto stamp = [](std::int64_t modified, std::int64_t changed) {
    return core::FileStamp{.size = 10, .device = 1, .inode = 2, .modified_ns = modified, .changed_ns = changed};
  };
  struct Case {
    const char* name;
    core::FileStamp stamp;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"changed an hour ago", stamp(now_ns - 3600 * kNs, now_ns - 3600 * kNs), true},
      {"written 50 ms ago", stamp(now_ns - 50 * kMs, now_ns - 50 * kMs), false},
      {"an old time set back on a file written 50 ms ago", stamp(now_ns - 3600 * kNs, now_ns - 50 * kMs), false},
      {"written half a second ago", stamp(now_ns - 500 * kMs, now_ns - 500 * kMs), true},
      {"whole seconds, one second ago", stamp((now_ns / kNs - 1) * kNs, (now_ns / kNs - 1) * kNs), false},
      {"whole seconds, three seconds ago", stamp((now_ns / kNs - 3) * kNs, (now_ns / kNs - 3) * kNs), true},
      {"in the future", stamp(now_ns + 3600 * kNs, now_ns + 3600 * kNs), false},
  };
  for (const Case& c : cases) EXPECT_EQ(stamp_is_settled(c.stamp, now), c.settled) << c.name;
}

// With a clock well past the map's last change, the map's stamp is settled.
class StampedMapIndexTest : public MapIndexTest {
 protected:
  void SetUp() override {
    MapIndexTest::SetUp();
    core::set_clock(&clock_);
  }
  void TearDown() override {
    core::set_clock(nullptr);
    MapIndexTest::TearDown();
  }
  // Writes the map and its index with the stamp the map has now.
  void write_stamped(const std::string& text) {
    ASSERT_TRUE(core::atomic_write(map_, text));
    const std::optional<MapText> read = read_map(map_);
    ASSERT_TRUE(read && read->settled_stamp);
    const core::Json document = core::yaml_load(text);
    ASSERT_TRUE(write_index(map_, read->text, document, watch_data::build_file_to_elements(document),
                            read->settled_stamp));
  }

  core::FixedClock clock_{core::now() + std::chrono::hours(1)};
};

// While the stamp holds the index answers without the map being read; a map
// replaced (even by bytes of the same size), grown or removed is never taken for
// the indexed one, and its new bytes do not match the index either.
TEST_F(StampedMapIndexTest, AnIndexIsUsedByItsStampOnlyWhileTheMapIsUnchanged) {
  const std::string text = "arch.api: [src/api/server.py]\narch.db: [src/db.py]\n";
  write_stamped(text);
  const std::optional<IndexedMap> held = read_index_if_unchanged(map_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->files.to_json(), watch_data::build_file_to_elements(core::yaml_load(text)).to_json());
  std::string same_size = text;
  same_size[same_size.find("db:")] = 'x';
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"replaced by other bytes of the same size", [&] { ASSERT_TRUE(core::atomic_write(map_, same_size)); }},
      {"grown in place", [&] { std::ofstream(map_, std::ios::app) << "arch.x: [x.py]\n"; }},
      {"removed", [&] { fs::remove(map_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_stamped(text);
    ASSERT_TRUE(read_index_if_unchanged(map_));
    c.change();
    EXPECT_FALSE(read_index_if_unchanged(map_));
    if (const std::optional<std::string> now = core::read_file(map_)) EXPECT_FALSE(read_index(map_, *now));
  }
}

// An index written before the map settled is found by the map's bytes, and then
// stored again with the stamp, so the next run need not read the map.
TEST_F(StampedMapIndexTest, AnIndexFoundByTheBytesTakesTheSettledStamp) {
  const std::string text = "arch.api: [src/api/server.py, src/api/]\n";
  const FileToElements written = write_both(text);
  EXPECT_FALSE(read_index_if_unchanged(map_));
  const std::optional<MapText> map = read_map(map_);
  ASSERT_TRUE(map && map->settled_stamp);
  const std::optional<IndexedMap> found = read_index_for(map_, *map);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stamp, map->settled_stamp);
  const std::optional<IndexedMap> held = read_index_if_unchanged(map_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->files.to_json(), written.to_json());
  EXPECT_EQ(watch_data::lookup_elements("src/api/new.py", held->files), watch_data::lookup_elements("src/api/new.py", written));
}

}  // namespace
}  // namespace trelbo::services::map_index
