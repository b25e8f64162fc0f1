#include "services/map_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace trelbo::services::map_index
