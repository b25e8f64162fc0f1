#pragma once
// Small file helpers the end-to-end tests share: whole files in and out, and the
// set of paths under a folder.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace trelbo::e2e
