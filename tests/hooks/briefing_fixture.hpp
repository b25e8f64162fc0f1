#pragma once
// A scratch folder and a private HOME for the agent-guidance tests, helpers to
// write files and links, file identities to prove a file was not rewritten, and
// the captured log records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;

// A skill record as the platform serves it.
inline core::Json skill(const std::string& slug, const std::string& name, const std::string& description,
                        const std::string& content = "Body", const std::string& source = "platform") {
  core::Json record = core::Json::object();
  record["contextType"] = "skill:" + slug;
  record["content"] = content;
  record["source"] = source;
  record["metadata"] = {{"name", name}, {"description", description}, {"category", "skill"}};
  return record;
}

class BriefingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-briefing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    root_ = base_ / "repo";
    outside_ = base_ / "outside";
    fs::create_directories(home_);
    fs::create_directories(root_);
    fs::create_directories(outside_);
    for (const char* name : {"HOME", "USERPROFILE", "TRELBO_AGENT"}) saved_env_.emplace_back(name, core::getenv_opt(name));
    core::setenv_value("HOME", home_.string());
    core::unsetenv_value("USERPROFILE");
    core::unsetenv_value("TRELBO_AGENT");
    core::set_log_sink([this](core::LogLevel level, std::string_view logger, std::string_view message) {
      logs_.emplace_back(level, std::string(logger), std::string(message));
    });
    core::set_stderr_writer([](std::string_view) {});
  }

  void TearDown() override {
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name, *value);
      else core::unsetenv_value(name);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static fs::path write_at(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  fs::path write(const std::string& rel, const std::string& bytes) { return write_at(root_ / rel, bytes); }
  static std::optional<std::string> read_at(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string read(const std::string& rel) const { return read_at(root_ / rel).value_or("<missing>"); }
  fs::path mkdir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

  // Inode and modification time: unchanged exactly when the file was not replaced
  // or rewritten.
  static std::pair<ino_t, long long> identity(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  }

  std::vector<std::string> messages_at(core::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& [lvl, logger, message] : logs_)
      if (lvl == level) out.push_back(message);
    return out;
  }

  fs::path base_, home_, root_, outside_;
  std::vector<std::tuple<core::LogLevel, std::string, std::string>> logs_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
};

}  // namespace trelbo::testing
