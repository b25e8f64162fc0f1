#pragma once
// Small file helpers the end-to-end tests share: whole files in and out, and the
// set of paths under a folder.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/build_paths.hpp"

namespace trelbo::e2e {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every path under root, relative, git's own folder left out.
inline std::set<std::string> tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    found.insert(fs::relative(it->path(), root).string());
  }
  return found;
}

// Where scripts/test installs the real hook managers (husky, lefthook, lint-staged,
// prettier) for the tests that run them.
inline std::filesystem::path managers_bin() {
  return std::filesystem::path(TRELBO_BINARY).parent_path() / "hook-managers" / "node_modules" / ".bin";
}

}  // namespace trelbo::e2e
